// JSON reader and writer throughput over realistic documents.
#include <benchmark/benchmark.h>

#include <random>

#include "util/json.h"

namespace {

// Builds one JSON array of similar objects with ids from 1. The size is tested before each append,
// so the result passes target_bytes by at most about one object and the closing bracket.
std::string make_corpus(size_t target_bytes) {
  std::mt19937 rng(1);
  const char* names[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
  // These pieces are pasted into JSON text unescaped, so they must already be valid inside a JSON
  // string. The third from last holds accented letters themselves, not JSON escapes; the next is
  // x\"y in the text, which parses to x"y.
  const char* tags[] = {"red", "green", "blue", "\u00e9t\u00e9", "x\\\"y", "long tag value here"};
  std::string out = "[";
  size_t id = 0;
  while (out.size() < target_bytes) {
    // id is still 0 for the first object, so commas fall only between objects.
    if (id) out += ",";
    // std::to_string writes six decimals, so a draw of 12345 gives a score of 123.450000.
    out += "{\"_id\":" + std::to_string(++id) + ",\"_version\":1,\"name\":\"" + names[rng() % 8] +
           "\",\"age\":" + std::to_string(18 + rng() % 60) + ",\"score\":" +
           std::to_string((rng() % 100000) / 100.0) + ",\"active\":" + (rng() % 2 ? "true" : "false") +
           ",\"address\":{\"city\":\"Helsinki\",\"zip\":\"00" + std::to_string(100 + rng() % 900) +
           "\",\"geo\":[24.94,60.17]},\"tags\":[\"" + tags[rng() % 6] + "\",\"" + tags[rng() % 6] +
           "\"],\"note\":null}";
  }
  return out + "]";
}

// 4 << 20 is 4 MiB; the text is made once and shared by the benchmarks.
const std::string& corpus() {
  static const std::string c = make_corpus(4 << 20);
  return c;
}

// The corpus as one text per document: the engine parses and writes documents one at a time.
const std::vector<std::string>& documents() {
  // Splits the corpus by parsing it whole and writing each element again, so these texts are the
  // compact writer's output, not slices of the corpus.
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> out;
    auto v = talvo::parse_json(corpus());
    for (const auto& d : v->as_array()) out.push_back(talvo::to_json_compact(d));
    return out;
  }();
  return docs;
}

void BM_ParseDocuments(benchmark::State& state) {
  const auto& docs = documents();
  // One iteration goes through all the documents, so the sizes are summed beforehand and
  // multiplied by the iteration count at the end.
  size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  for (auto _ : state) {
    for (const auto& d : docs) {
      auto v = talvo::parse_json(d);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_ParseDocuments)->Unit(benchmark::kMillisecond);

void BM_WriteDocuments(benchmark::State& state) {
  std::vector<talvo::JsonValue> values;
  size_t bytes = 0;
  for (const auto& d : documents()) {
    // Parsing happens here, outside the loop, which leaves only writing to be timed.
    values.push_back(*talvo::parse_json(d));
    bytes += d.size();
  }
  std::string out;
  for (auto _ : state) {
    for (const auto& v : values) {
      // The buffer is reused and keeps its capacity, so growing it stops once it has held the
      // longest document. BM_WriteCompact instead pays for a new string each iteration.
      out.clear();
      talvo::append_json_compact(out, v);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_WriteDocuments)->Unit(benchmark::kMillisecond);

void BM_ParseJson(benchmark::State& state) {
  const std::string& text = corpus();
  // Checked once up front, because the timed loop does not look at the result.
  if (!talvo::parse_json(text)) state.SkipWithError("corpus does not parse");
  for (auto _ : state) {
    auto v = talvo::parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
  auto v = talvo::parse_json(corpus());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = talvo::to_json_compact(*v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_WritePretty(benchmark::State& state) {
  auto v = talvo::parse_json(corpus());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = talvo::to_json_pretty(*v);
    // The rate is based on the indented output, so its bytes per second do not compare directly
    // with the compact figure.
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);

void BM_FormatFloat(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::vector<double> xs(4096);
  // Scales an integer below 1,000,000 by a power of two from -40 to 39, covering small fractions
  // and large values. For example, 3 with a second draw of 41 gives 3 * 2^1 = 6.
  for (auto& x : xs) x = std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 80) - 40);
  size_t i = 0;
  for (auto _ : state) {
    // The mask stands in for a modulo and needs the size of xs to stay a power of two: index 4096
    // wraps to 0.
    std::string s = talvo::format_float(xs[i++ & 4095]);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatFloat);

}  // namespace
