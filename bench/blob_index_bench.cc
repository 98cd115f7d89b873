// The blob search index's flush: from scratch (100,000 objects of ~1 KB of English text, all in
// the delta), and over a 100,000-object base with 1,000 objects changed (re-indexed with other
// text). Figures are the flush alone (indexing excluded), with the MB/s of the file written.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "text/fts.h"
#include "text_corpus.h"

namespace {

using namespace talvo;

// Times the flush of a blob text index with Google Benchmark, once from an empty index and once
// over an already written file. Both cases draw on one shared text list and one temporary folder,
// but write to separate files. Indexing, opening and file sizing run with the timer paused, and a
// failed step goes to check().
constexpr size_t kObjects = 100000;
constexpr size_t kChanged = 1000;

const TempDir& dir() {
  static const TempDir d{"talvo-blobbench"};
  return d;
}

const std::vector<std::string>& texts() {
  // Built on the first call, which both benchmarks make before their timed loops. Indexes from
  // kObjects up are the replacement texts.
  static const std::vector<std::string> t = bench::kjv_documents(kObjects + kChanged, 1000);
  return t;
}

std::string bucket_of(size_t i) { return "bucket-" + std::to_string(i % 10); }
std::string key_of(size_t i) { return "objects/" + std::to_string(i) + ".txt"; }

BlobTextIndex fresh(const std::filesystem::path& file) {
  return BlobTextIndex(std::nullopt, dir() / "index.json", file, IndexData{});
}

void BM_BlobFlushFromScratch(benchmark::State& state) {
  const auto& t = texts();
  const auto file = dir() / "scratch.mtidx";
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BlobTextIndex index = fresh(file);
    index.set_deferred_flush(true);
    for (size_t i = 0; i < kObjects; ++i)
      check(index.index_document(bucket_of(i), key_of(i), t[i]).has_value(), "index");
    state.ResumeTiming();
    check(index.flush().has_value(), "flush");
    state.PauseTiming();
    bytes += std::filesystem::file_size(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["file_MB"] = static_cast<double>(bytes) / state.iterations() / 1e6;
}
BENCHMARK(BM_BlobFlushFromScratch)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BlobFlushChanged(benchmark::State& state) {
  const auto& t = texts();
  const auto file = dir() / "changed.mtidx";
  {
    // Scoped so that this index is destroyed before the loop maps its file.
    BlobTextIndex index = fresh(file);
    index.set_deferred_flush(true);
    for (size_t i = 0; i < kObjects; ++i)
      check(index.index_document(bucket_of(i), key_of(i), t[i]).has_value(), "index");
    check(index.flush().has_value(), "flush");
  }
  uint64_t bytes = 0;
  size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Reopened every round, so the base includes what earlier rounds flushed.
    auto base = MmapBlobIndex::open(file);
    check(base.has_value(), "open");
    BlobTextIndex index(std::move(*base), dir() / "index.json", file, IndexData{});
    index.set_deferred_flush(true);
    for (size_t c = 0; c < kChanged; ++c) {
      // Gives 1,000 different objects per round: round 0 takes 0, 97, up to 96,903, and round 1
      // takes 13, 110, up to 96,916. Over the five rounds no object repeats, so each replacement
      // text meets an object still holding its original one.
      const size_t i = (c * 97 + round * 13) % kObjects;
      check(index.index_document(bucket_of(i), key_of(i), t[kObjects + c]).has_value(), "index");
    }
    ++round;
    state.ResumeTiming();
    check(index.flush().has_value(), "flush");
    state.PauseTiming();
    bytes += std::filesystem::file_size(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Mean file size per round in units of 10^6 bytes, whereas SetBytesProcessed needs the total
  // over all rounds.
  state.counters["file_MB"] = static_cast<double>(bytes) / state.iterations() / 1e6;
}
BENCHMARK(BM_BlobFlushChanged)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
