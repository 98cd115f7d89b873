// Live aggregation over a collection (`aggregate_collection`, the find route and the in-place
// stages on the find's shared documents) against SQLite on the same documents in the same run.
//
// Data: 1,000,000 disk-first documents {"_id", "_version", "name", "age" (18..87), "score" (two
// decimals), "city" (one of six), "active", "note" (40-80 bytes)}, about 200 stored bytes each, no
// index on either side. SQLite 3.40 holds the same documents as JSON text in
// `docs(id INTEGER PRIMARY KEY, body TEXT)` (WAL, synchronous=NORMAL), pages cached, one
// connection; every row's text is copied out.
//
// - [{$match: {age: {$gte: 80}}}, {$sort: {score: -1}}, {$limit: 10}] (about 11 % match) against
//   `SELECT body FROM docs WHERE json_extract(body, '$.age') >= 80
//    ORDER BY json_extract(body, '$.score') DESC LIMIT 10`.
// - [{$match: {city: "Oslo"}}, {$count: "n"}] (about 17 % match) against
//   `SELECT count(*) FROM docs WHERE json_extract(body, '$.city') = 'Oslo'`.
//
// Before timing, both sides' answers are compared (the ten ids in order; the count). The machine
// is shared: every benchmark also reports `cpu_ms`, the process CPU time per iteration (talvo's
// find scans on the work pool), beside the wall time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "aggregate/aggregate_entry.h"
#include "collection/collection.h"
#include "fixture.h"
#include "storage/document.h"
#include "util/json.h"

namespace talvo {
namespace {

constexpr uint64_t kDocs = 1000000;
const char* const kCities[] = {"Oslo", "Lisbon", "Tallinn", "Porto", "Kyoto", "Quito"};

JsonValue make_document(uint64_t id, std::mt19937_64& rng) {
  static const char* kWords[] = {"alpha", "bravo", "delta", "omega", "sigma", "kappa", "gamma"};
  JsonValue doc = JsonValue::object();
  auto& o = doc.as_object();
  o.set("_id", id);
  o.set("_version", 1);
  o.set("name", std::string(kWords[rng() % 7]) + " " + std::to_string(id));
  o.set("age", static_cast<int64_t>(18 + rng() % 70));
  // Distinct scores, so the top ten have one order on both sides.
  o.set("score", static_cast<double>(id * 7919 % kDocs) / 100.0 + 0.005);
  o.set("city", kCities[rng() % 6]);
  o.set("active", rng() % 2 == 0);
  o.set("note", std::string(40 + rng() % 40, 'n'));
  return doc;
}

// Reads nothing: the pipelines here name no other collection.
class NoForeign : public ForeignReader {
 public:
  Result<std::vector<JsonValue>> find(std::string_view, const JsonValue&) override {
    return std::vector<JsonValue>{};
  }
};

struct DataSet {
  TempDir dir{"talvo-aggregate-entry-bench"};
  SqlitePeer peer{dir, {.sorter_in_memory = true}};
  std::shared_ptr<Collection> c;

  DataSet() {
    StorageOptions o;  // disk-first, no compression
    auto store = need(open_btree_store("c", dir, nullptr, o), "store open");
    std::mt19937_64 rng(42);
    const uint64_t bytes = load_with_peer(
        peer.db(), kDocs, [&](uint64_t id) { return make_document(id, rng); },
        [&](uint64_t id, BinaryJson stored) { store->put(id, *store->encode(std::move(stored))); });
    std::fprintf(stderr, "aggregate_entry_bench: %llu documents, %.0f stored bytes each\n",
                 static_cast<unsigned long long>(kDocs), static_cast<double>(bytes) / kDocs);
    check(store->flush().has_value(), "flush");
    store.reset();
    c = need(open_collection("c", dir, nullptr, nullptr, std::nullopt, {}), "open");
    peer.warm();
  }
};

DataSet& data() {
  static DataSet d;
  return d;
}

const char* kTopPipeline =
    R"([{"$match": {"age": {"$gte": 80}}}, {"$sort": {"score": -1}}, {"$limit": 10}])";
const char* kTopSql =
    "SELECT body FROM docs WHERE json_extract(body, '$.age') >= 80 "
    "ORDER BY json_extract(body, '$.score') DESC LIMIT 10";
const char* kCountPipeline = R"([{"$match": {"city": "Oslo"}}, {"$count": "n"}])";
const char* kCountSql = "SELECT count(*) FROM docs WHERE json_extract(body, '$.city') = 'Oslo'";

std::vector<JsonValue> talvo_run(const char* pipeline) {
  static NoForeign reader;
  auto out = aggregate_collection(*data().c, *parse_json(pipeline), reader);
  check(out.has_value(), pipeline);
  return std::move(*out);
}

// The ids of the SQLite rows (the first column holds the JSON text), in order.
std::vector<int64_t> sqlite_ids(sqlite3_stmt* stmt) {
  std::vector<int64_t> ids;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    auto doc =
        parse_json(std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0))));
    ids.push_back(*doc->get("_id")->as_i64());
  }
  sqlite3_reset(stmt);
  return ids;
}

void check_same_results() {
  static const bool checked = [] {
    std::vector<int64_t> ours;
    for (const JsonValue& d : talvo_run(kTopPipeline)) ours.push_back(*d.get("_id")->as_i64());
    sqlite3_stmt* top = data().peer.prepare(kTopSql);
    check(ours.size() == 10 && ours == sqlite_ids(top), "same top ten");
    sqlite3_finalize(top);
    const auto counted = talvo_run(kCountPipeline);
    sqlite3_stmt* count = data().peer.prepare(kCountSql);
    check(sqlite3_step(count) == SQLITE_ROW, "sqlite count");
    check(counted.size() == 1 && *counted[0].get("n")->as_i64() == sqlite3_column_int64(count, 0),
          "same count");
    sqlite3_finalize(count);
    return true;
  }();
  (void)checked;
}

template <class F>
void timed(benchmark::State& state, F&& body) {
  check_same_results();
  cpu_timed(state, body);
}

void BM_MatchSortLimit_Talvo(benchmark::State& state) {
  timed(state, [] {
    auto out = talvo_run(kTopPipeline);
    check(out.size() == 10, "ten documents");
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_MatchSortLimit_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt = data().peer.prepare(kTopSql);
  timed(state, [&] {
    std::string copy;
    const int64_t n = step_rows(stmt, [&](sqlite3_stmt* row) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
      copy.assign(text, static_cast<size_t>(sqlite3_column_bytes(row, 0)));
      benchmark::DoNotOptimize(copy);
    });
    check(n == 10, "ten rows");
  });
  sqlite3_finalize(stmt);
}

void BM_MatchCount_Talvo(benchmark::State& state) {
  timed(state, [] {
    auto out = talvo_run(kCountPipeline);
    check(out.size() == 1, "one count");
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_MatchCount_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt = data().peer.prepare(kCountSql);
  timed(state, [&] {
    check(sqlite3_step(stmt) == SQLITE_ROW, "count row");
    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
  });
  sqlite3_finalize(stmt);
}

BENCHMARK(BM_MatchSortLimit_Talvo)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_MatchSortLimit_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_MatchCount_Talvo)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_MatchCount_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace
}  // namespace talvo
