// Index snapshots: encoding and decoding the `.fidx` payload of a 1M-entry Paged index, the
// envelope check, a whole write-then-load of the snapshot file, and the catalogue's text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "index/index_persist.h"

namespace {

using namespace talvo;

constexpr int64_t kEntries = 1'000'000;

// The index is built once, on the first call, and then shared read-only. Each benchmark calls this
// before its timing loop, so the build cost never lands in a measured iteration.
const FieldIndex& big_index() {
  static const FieldIndex idx = [] {
    std::vector<std::pair<IndexValue, uint64_t>> pairs;
    pairs.reserve(kEntries);
    // Keys are distinct and already ascending, and ids start one above them: key 0 goes with id 1,
    // key 999,999 with id 1,000,000.
    for (int64_t i = 0; i < kEntries; ++i)
      pairs.emplace_back(IndexValue::from_json(JsonValue(i)), static_cast<uint64_t>(i) + 1);
    FieldIndex f = FieldIndex::create_paged("n", true);
    f.bulk_load(std::move(pairs));
    return f;
  }();
  return idx;
}

void BM_FidxEncode1M(benchmark::State& state) {
  const FieldIndex* list[] = {&big_index()};
  for (auto _ : state) benchmark::DoNotOptimize(encode_field_snapshot(list));
  // Counting entries rather than passes makes the reported rate entries per second.
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_FidxEncode1M)->Unit(benchmark::kMillisecond);

void BM_FidxDecode1M(benchmark::State& state) {
  const FieldIndex* list[] = {&big_index()};
  // Encoded ahead of the loop so that only decoding is timed.
  const std::string payload = encode_field_snapshot(list);
  for (auto _ : state) benchmark::DoNotOptimize(decode_field_snapshot(payload));
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_FidxDecode1M)->Unit(benchmark::kMillisecond);

void BM_EnvelopeRead1M(benchmark::State& state) {
  const FieldIndex* list[] = {&big_index()};
  // The trailing 1 and 2 are given again to index_envelope_read below; change both calls together.
  const std::string image = index_envelope_image(encode_field_snapshot(list), 1, 2);
  for (auto _ : state) benchmark::DoNotOptimize(index_envelope_read(image, 1, 2));
  // The rate covers the whole image, envelope included, not just the payload.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_EnvelopeRead1M)->Unit(benchmark::kMillisecond);

// Every iteration writes the same c.fidx in a temporary directory and reads it back, so the figure
// is the sum of both halves.
void BM_FidxPersistAndLoad1M(benchmark::State& state) {
  TempDir dir{"talvo-persist-bench"};
  const FieldIndex* list[] = {&big_index()};
  for (auto _ : state) {
    persist_field_snapshot(dir.path(), "c", list, kEntries, kEntries + 1);
    // The expected numbers repeat those just persisted, 1,000,000 and 1,000,001.
    auto loaded = load_field_indexes(dir / "c.fidx", {kEntries, kEntries + 1, false});
    if (!loaded) state.SkipWithError("snapshot did not load");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_FidxPersistAndLoad1M)->Unit(benchmark::kMillisecond);

void BM_CatalogueParse100(benchmark::State& state) {
  std::vector<IndexInfo> list;
  for (int i = 0; i < 100; ++i) list.push_back(ttl_index_info("field_" + std::to_string(i), 60));
  const std::string text = index_metadata_json(list);
  for (auto _ : state) benchmark::DoNotOptimize(parse_index_metadata(text));
  // One iteration parses a catalogue of 100 entries, so the item rate is per entry, not per text.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_CatalogueParse100);

}  // namespace

BENCHMARK_MAIN();
