// The storage-scan route of a leading $group (aggregate_group_scan) over 1M stored documents,
// against SQLite grouping the same documents held as JSON text in a file database, in the same
// program.
//
// Data: 1M documents {"_id": i, "k": <one of 100 integer keys>, "v": <an integer or a quarter>,
// "name": "user-<i>"}, the keys spread by a multiplicative step. talvo keeps them in a disk-first
// collection (uncompressed, unsealed: the scan reads the mapped record file in place), opened
// again from its files before timing. SQLite keeps them as rows of docs(id INTEGER PRIMARY KEY,
// body TEXT) with a page cache large enough to hold every row, warmed before timing.
//
// talvo: {"$group": {"_id": "$k", "s": {"$sum": "$v"}, "a": {"$avg": "$v"}, "n": {"$count": {}}}}
// through aggregate_group_scan, cold (no document cached: every record folded from its bytes)
// and warm (every document in the document cache, which the run makes large enough). SQLite:
// `SELECT json_extract(body, '$.k'), sum(json_extract(body, '$.v')), avg(json_extract(body,
// '$.v')), count(*) FROM docs GROUP BY json_extract(body, '$.k')`, every row read out.
//
// Before timing, both sides' groups are compared (keys, sums, averages and counts). One thread
// each; the machine is shared, so each benchmark also reports `cpu_ms`, the process CPU time per
// iteration. Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "aggregate/group_scan.h"
#include "collection/collection.h"
#include "fixture.h"
#include "storage/document.h"
#include "util/json.h"

namespace talvo {
namespace {

constexpr int64_t kDocs = 1000000;
constexpr int64_t kKeys = 100;
const std::unordered_set<uint64_t> kNoTx;

std::string doc_text(int64_t id) {
  const int64_t k = (id * 7919) % kKeys;
  std::string v = id % 2 == 0 ? std::to_string(id % 1000) : std::to_string(id % 997) + ".25";
  return "{\"_id\":" + std::to_string(id) + ",\"k\":" + std::to_string(k) + ",\"v\":" + v +
         ",\"name\":\"user-" + std::to_string(id) + "\"}";
}

struct Data {
  TempDir dir{"talvo-group-scan-bench"};
  std::shared_ptr<Collection> c;
  SqlitePeer peer{dir};

  Data() {
    StorageOptions o;
    o.disk_first = true;
    o.compress = false;
    put_texts(*need(open_btree_store("c", dir, nullptr, o), "store open"), kDocs, doc_text);
    c = need(open_collection("c", dir, nullptr, nullptr, o, kNoTx), "collection open");
    check(c->store().len() == static_cast<uint64_t>(kDocs), "document count");
    peer.load(kDocs, doc_text);
    peer.warm();
  }
};

Data& data() {
  static Data d;
  return d;
}

const GroupSpec& spec() {
  static const GroupSpec s = *parse_group_spec(*parse_json(
      R"({"_id": "$k", "s": {"$sum": "$v"}, "a": {"$avg": "$v"}, "n": {"$count": {}}})"));
  return s;
}

constexpr const char* kSql =
    "SELECT json_extract(body, '$.k'), sum(json_extract(body, '$.v')), "
    "avg(json_extract(body, '$.v')), count(*) FROM docs GROUP BY json_extract(body, '$.k')";

std::vector<JsonValue> talvo_groups(const Collection& c) {
  auto out = aggregate_group_scan(c, nullptr, spec().id, spec().accumulators);
  check(out.has_value(), "aggregate_group_scan");
  return std::move(*out);
}

// Both sides give the same groups with the same values.
void check_same_results(Data& d) {
  static bool checked = false;
  if (checked) return;
  check_same_groups(d.peer, kSql, talvo_groups(*d.c), kKeys);
  checked = true;
}

template <class F>
void timed(benchmark::State& state, F&& body) {
  cpu_timed(state, body);
  state.SetItemsProcessed(state.iterations() * kDocs);
}

// Every record folded from its stored bytes: the scan caches nothing, so each run is cold.
void BM_GroupScan_Cold(benchmark::State& state) {
  Data& d = data();
  check_same_results(d);
  const uint64_t hits = d.c->doc_cache().hits.load();
  timed(state, [&] {
    auto out = talvo_groups(*d.c);
    check(static_cast<int64_t>(out.size()) == kKeys, "groups");
    benchmark::DoNotOptimize(out);
  });
  check(d.c->doc_cache().hits.load() == hits, "a cold run met no cached document");
}

// Every document cached first, as reads would leave them.
void BM_GroupScan_Warm(benchmark::State& state) {
  Data& d = data();
  check_same_results(d);
  for (uint64_t id = 1; id <= static_cast<uint64_t>(kDocs); ++id) {
    check(d.c->get_doc(id) != nullptr, "get_doc");
  }
  const uint64_t misses = d.c->doc_cache().misses.load();
  timed(state, [&] {
    auto out = talvo_groups(*d.c);
    check(static_cast<int64_t>(out.size()) == kKeys, "groups");
    benchmark::DoNotOptimize(out);
  });
  check(d.c->doc_cache().misses.load() == misses, "a warm run met every document cached");
  // Later benchmarks of this run start cold again.
  for (uint64_t id = 1; id <= static_cast<uint64_t>(kDocs); ++id) {
    d.c->doc_cache().cache->remove(id, d.c->doc_cache().collection_key);
  }
}

void BM_GroupScan_Sqlite(benchmark::State& state) {
  Data& d = data();
  check_same_results(d);
  sqlite3_stmt* st = d.peer.prepare(kSql);
  timed(state, [&] {
    const int64_t rows = step_rows(
        st, [](sqlite3_stmt* row) { benchmark::DoNotOptimize(sqlite3_column_double(row, 1)); });
    check(rows == kKeys, "sqlite groups");
  });
  sqlite3_finalize(st);
}

BENCHMARK(BM_GroupScan_Cold)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GroupScan_Warm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GroupScan_Sqlite)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
  // The warm run needs every document cached: a cache of 2M entries and 4 GiB. Read once, when
  // the process-wide cache is first made, so set before anything opens a collection.
  setenv("TALVO_DOC_CACHE_SIZE", "2000000", 0);
  setenv("TALVO_DOC_CACHE_BYTES", "4294967296", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
