// Field index lookups, counts and scans on a 1M-entry index in each mode, and building and
// persisting a 1M-entry mapped file.
//
// Each index files ids 1..1M under Int keys 0..1M-1 (one id per key, as a unique field), and a
// second "low cardinality" index files the same ids under 100 String keys.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "fixture.h"
#include "index/field_index.h"

namespace {

using namespace talvo;

constexpr int64_t kEntries = 1'000'000;

const fs::Path& bench_dir() {
  static const TempDir dir{"talvo-index-bench"};
  return dir.path();
}

std::string label(int64_t i) { return "status-" + std::to_string(i % 100); }

// The index of a mode: 0 Memory, 1 Mapped (persisted, empty delta), 2 Paged. `low`: 100 keys.
FieldIndex& index_of(int mode, bool low) {
  static std::unique_ptr<FieldIndex> cache[3][2];
  auto& slot = cache[mode][low ? 1 : 0];
  if (slot) return *slot;
  const auto key = [low](int64_t i) {
    return low ? IndexValue::string(label(i)) : IndexValue::integer(i);
  };
  if (mode == 2) {
    std::vector<std::pair<IndexValue, uint64_t>> pairs;
    pairs.reserve(kEntries);
    for (int64_t i = 0; i < kEntries; ++i) pairs.emplace_back(key(i), static_cast<uint64_t>(i + 1));
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      return IndexValue::compare(a.first, b.first) < 0;
    });
    slot = std::make_unique<FieldIndex>(FieldIndex::create_paged("f", false));
    slot->bulk_load(std::move(pairs));
    return *slot;
  }
  const fs::Path path = bench_dir() / (low ? "c.low.mfidx" : "c.f.mfidx");
  slot = std::make_unique<FieldIndex>(FieldIndex::create("f", false, mode == 1 ? path : ""));
  for (int64_t i = 0; i < kEntries; ++i) slot->insert_key(static_cast<uint64_t>(i + 1), key(i));
  if (mode == 1 && !slot->persist_mapped()) std::abort();
  return *slot;
}

const char* mode_name(int mode) { return mode == 0 ? "memory" : mode == 1 ? "mapped" : "paged"; }

void BM_EqIds(benchmark::State& state) {
  const FieldIndex& idx = index_of(static_cast<int>(state.range(0)), false);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto ids = idx.eq_ids(IndexValue::integer(static_cast<int64_t>(rng() % kEntries)));
    benchmark::DoNotOptimize(ids);
  }
  state.SetLabel(mode_name(static_cast<int>(state.range(0))));
}

void BM_CountEq(benchmark::State& state) {
  const FieldIndex& idx = index_of(static_cast<int>(state.range(0)), false);
  std::mt19937_64 rng(2);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        idx.count_eq(IndexValue::integer(static_cast<int64_t>(rng() % kEntries))));
  state.SetLabel(mode_name(static_cast<int>(state.range(0))));
}

// A low-cardinality key: 10000 ids under one of 100 keys.
void BM_CountEqLowCardinality(benchmark::State& state) {
  const FieldIndex& idx = index_of(static_cast<int>(state.range(0)), true);
  std::mt19937_64 rng(3);
  for (auto _ : state) benchmark::DoNotOptimize(idx.count_eq(IndexValue::string(label(rng()))));
  state.SetLabel(mode_name(static_cast<int>(state.range(0))));
}

void BM_EqIdsLowCardinality(benchmark::State& state) {
  const FieldIndex& idx = index_of(static_cast<int>(state.range(0)), true);
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    auto ids = idx.eq_ids(IndexValue::string(label(rng())));
    benchmark::DoNotOptimize(ids);
  }
  state.SetLabel(mode_name(static_cast<int>(state.range(0))));
}

// range_ids over 100 consecutive keys.
void BM_RangeIds100(benchmark::State& state) {
  const FieldIndex& idx = index_of(static_cast<int>(state.range(0)), false);
  std::mt19937_64 rng(4);
  for (auto _ : state) {
    const int64_t lo = static_cast<int64_t>(rng() % (kEntries - 100));
    auto ids = idx.range_ids(RangeBound::inclusive(IndexValue::integer(lo)),
                             RangeBound::exclusive(IndexValue::integer(lo + 100)));
    benchmark::DoNotOptimize(ids);
  }
  state.SetLabel(mode_name(static_cast<int>(state.range(0))));
}

// count_range over 100000 consecutive keys.
void BM_CountRange100k(benchmark::State& state) {
  const FieldIndex& idx = index_of(static_cast<int>(state.range(0)), false);
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    const int64_t lo = static_cast<int64_t>(rng() % (kEntries - 100000));
    benchmark::DoNotOptimize(
        idx.count_range(RangeBound::inclusive(IndexValue::integer(lo)),
                        RangeBound::exclusive(IndexValue::integer(lo + 100000))));
  }
  state.SetLabel(mode_name(static_cast<int>(state.range(0))));
}

// for_each_gte from a random key, stopped after 10 ids (a find with a limit).
void BM_ForEachGteLimit10(benchmark::State& state) {
  const FieldIndex& idx = index_of(static_cast<int>(state.range(0)), false);
  std::mt19937_64 rng(6);
  for (auto _ : state) {
    int n = 0;
    idx.for_each_gte(IndexValue::integer(static_cast<int64_t>(rng() % kEntries)),
                     [&](uint64_t) { return ++n < 10; });
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(mode_name(static_cast<int>(state.range(0))));
}

// The descending walk of a sorted find, stopped after 10 ids.
void BM_ScanOrderedLimit10(benchmark::State& state) {
  const FieldIndex& idx = index_of(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    int n = 0;
    idx.scan_ordered([&](uint64_t) { return ++n < 10; });
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(mode_name(static_cast<int>(state.range(0))));
}

// Filing 1M ids in a Memory index, then writing and mapping its file.
void BM_BuildAndPersistMapped(benchmark::State& state) {
  const fs::Path path = bench_dir() / "c.build.mfidx";
  for (auto _ : state) {
    FieldIndex idx = FieldIndex::create("f", false, path);
    for (int64_t i = 0; i < kEntries; ++i)
      idx.insert_key(static_cast<uint64_t>(i + 1), IndexValue::integer(i));
    if (!idx.persist_mapped()) std::abort();
    benchmark::DoNotOptimize(idx.base_entry_count());
  }
}

// Writing and mapping the file of a Mapped index with 1000 changes in its delta.
void BM_PersistMappedAfterEdits(benchmark::State& state) {
  const fs::Path path = bench_dir() / "c.edit.mfidx";
  FieldIndex idx = FieldIndex::create("f", false, path);
  for (int64_t i = 0; i < kEntries; ++i)
    idx.insert_key(static_cast<uint64_t>(i + 1), IndexValue::integer(i));
  if (!idx.persist_mapped()) std::abort();
  uint64_t next = kEntries + 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i, ++next)
      idx.insert_key(next, IndexValue::integer(static_cast<int64_t>(next % kEntries)));
    state.ResumeTiming();
    if (!idx.persist_mapped()) std::abort();
  }
}

#define MODES ->Arg(0)->Arg(1)->Arg(2)
BENCHMARK(BM_EqIds) MODES;
BENCHMARK(BM_CountEq) MODES;
BENCHMARK(BM_EqIdsLowCardinality) MODES;
BENCHMARK(BM_CountEqLowCardinality) MODES;
BENCHMARK(BM_RangeIds100) MODES;
BENCHMARK(BM_CountRange100k) MODES;
BENCHMARK(BM_ForEachGteLimit10) MODES;
BENCHMARK(BM_ScanOrderedLimit10) MODES;
BENCHMARK(BM_BuildAndPersistMapped)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PersistMappedAfterEdits)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
