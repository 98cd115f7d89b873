// Composite index prefix scans with a limit, as a sorted find with equality on the leading field
// runs them: 1M entries over (customer, day), 1000 customers of 1000 days each, one id per key.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/composite_index.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;

constexpr uint64_t kCustomers = 1000;
constexpr uint64_t kDays = 1000;

// The values are used both as positions in Fixture::index and as the benchmark's first argument,
// so they must stay 0 to 3.
enum Mode { kMemory = 0, kMapped = 1, kMappedWithDelta = 2, kResident = 3 };

// The customer changes fastest: i = 2005 gives customer-5, day 2. Every i below kCustomers * kDays
// therefore has its own key.
KeyTuple key_of(uint64_t i) {
  return {IndexValue::string("customer-" + std::to_string(i % kCustomers)),
          IndexValue::integer(static_cast<int64_t>(i / kCustomers))};
}

struct Fixture {
  stdfs::path dir;
  CompositeIndex index[4] = {
      CompositeIndex::create({"customer", "day"}, ""),
      CompositeIndex::create({"customer", "day"}, ""),
      CompositeIndex::create({"customer", "day"}, ""),
      CompositeIndex::create({"customer", "day"}, ""),
  };

  Fixture() {
    dir = stdfs::temp_directory_path() / ("talvo-bench-" + std::to_string(std::random_device{}()));
    stdfs::create_directories(dir);
    std::vector<std::string> fields = {"customer", "day"};
    CompositeMap map;
    for (uint64_t i = 0; i < kCustomers * kDays; ++i) {
      index[kMemory].insert_key(key_of(i), i + 1);
      composite_tree_entry(map, key_of(i)).insert(i + 1);
    }
    index[kResident] = CompositeIndex::create_resident(fields, std::move(map));
    for (Mode m : {kMapped, kMappedWithDelta}) {
      // The mode number in the name keeps the two file-backed indexes from sharing a file.
      index[m] = CompositeIndex::create(fields, dir / ("c" + std::to_string(m) + ".customer_day.mcidx"));
      for (uint64_t i = 0; i < kCustomers * kDays; ++i) index[m].insert_key(key_of(i), i + 1);
      if (!index[m].persist_mapped()) std::abort();
    }
    // 1% of the pairs moved since the file was written: tombstones in the base, pairs in the delta.
    for (uint64_t i = 0; i < kCustomers * kDays; i += 100) {
      // The id moves to the next customer on the same day. Since i steps by 100, customers 0, 100,
      // ..., 900 lose all their entries, while 1, 101, ..., 901 end with two ids per day.
      index[kMappedWithDelta].remove_key(key_of(i), i + 1);
      index[kMappedWithDelta].insert_key(key_of(i + 1), i + 1);
    }
  }
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

// Built on the first call and shared by all later runs, so the benchmark must leave the indexes
// unchanged.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PrefixScan(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const auto dir = state.range(1) == 0 ? ScanDirection::Ascending : ScanDirection::Descending;
  const auto limit = static_cast<uint64_t>(state.range(2));
  const CompositeIndex& idx = fixture().index[mode];
  // A fixed seed gives every mode, direction and limit the same sequence of prefixes.
  std::mt19937_64 rng(7);
  std::vector<KeyTuple> prefixes;
  for (int i = 0; i < 1024; ++i)
    prefixes.push_back({IndexValue::string("customer-" + std::to_string(rng() % kCustomers))});
  size_t p = 0;
  uint64_t offered = 0;
  for (auto _ : state) {
    uint64_t got = 0;
    // The mask wraps p over the 1024 prefixes. With limit 10 the tenth id makes the callback
    // return false, leaving got at 10.
    idx.scan(prefixes[p++ & 1023], dir, [&](uint64_t) { return ++got < limit; });
    offered += got;
    benchmark::DoNotOptimize(got);
  }
  // Counts ids rather than scans, so rates compare across limits.
  state.SetItemsProcessed(static_cast<int64_t>(offered));
}

// Registers 4 * 2 * 2 = 16 combinations, in the order BM_PrefixScan reads its ranges.
void Args(benchmark::internal::Benchmark* b) {
  for (int mode : {kMemory, kMapped, kMappedWithDelta, kResident})
    for (int dir : {0, 1})
      for (int limit : {10, 1000}) b->Args({mode, dir, limit});
  b->ArgNames({"mode", "desc", "limit"});
}

BENCHMARK(BM_PrefixScan)->Apply(Args);

}  // namespace
}  // namespace talvo
