// Text analysis throughput on English prose (the King James Version), single thread: the whole
// analysis (`fts_tokenize`) of ~1 KB documents, and its parts.
#include <benchmark/benchmark.h>

#include "text/fts.h"
#include "text_corpus.h"

namespace {

using namespace talvo;

const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = bench::kjv_documents(4000, 1000);  // ~4 MB
  return docs;
}

size_t total_bytes(const std::vector<std::string>& docs) {
  size_t n = 0;
  for (const auto& d : docs) n += d.size();
  return n;
}

void BM_Tokenize(benchmark::State& state) {
  const auto& docs = documents();
  size_t terms = 0;
  for (auto _ : state) {
    for (const auto& d : docs) {
      auto t = fts_tokenize(d);
      terms += t.size();
      benchmark::DoNotOptimize(t.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(docs)));
  state.counters["terms/s"] =
      benchmark::Counter(static_cast<double>(terms), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

// Lower-casing and folding only.
void BM_FoldText(benchmark::State& state) {
  const auto& docs = documents();
  for (auto _ : state)
    for (const auto& d : docs) benchmark::DoNotOptimize(fts_fold_text(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(docs)));
}
BENCHMARK(BM_FoldText)->Unit(benchmark::kMillisecond);

// Non-ASCII prose: the same text with accented letters, through ICU's normalisation and
// case mapping.
void BM_TokenizeAccented(benchmark::State& state) {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> out = documents();
    for (auto& d : out) {
      std::string r;
      for (char c : d) {
        if (c == 'e')
          r += "\xC3\xA9";  // é
        else if (c == 'A')
          r += "\xC3\x84";  // Ä
        else
          r.push_back(c);
      }
      d = std::move(r);
    }
    return out;
  }();
  for (auto _ : state)
    for (const auto& d : docs) benchmark::DoNotOptimize(fts_tokenize(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(docs)));
}
BENCHMARK(BM_TokenizeAccented)->Unit(benchmark::kMillisecond);

}  // namespace
