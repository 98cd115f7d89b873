// Finds and counts over 1,000,000 disk-first documents of about 300 bytes, against SQLite on the
// same documents in the same program: JSON text in `docs(id INTEGER PRIMARY KEY, body TEXT)`,
// journal_mode WAL, synchronous NORMAL, with `json_extract` expression indexes on the fields
// talvo indexes (age, city). Each SQLite query is a prepared statement whose rows' text is copied
// out (talvo hands back decoded documents).
//
// - Full-scan filter (unindexed field, about 1 % match): the parallel scan (plan 9) against
//   SQLite's `json_extract` scan, beside a single-threaded decode-and-test loop.
// - Top-K 10 by an unindexed field (plan 8) against `ORDER BY json_extract(...) LIMIT 10`, beside
//   a single-threaded decode-and-select loop.
// - Indexed equality with limit 10 (plan 4), indexed range with limit 100 (plan 4), sorted by an
//   indexed field with limit 10 (plan 2), an indexed count and an unindexed count.
// - By "_id" (the id route): one random id against SQLite's rowid SELECT, beside the same filter
//   wrapped in a one-member $or (which the route does not take: the scan it replaces); 100
//   random ids by $in, found and counted, against `id IN (...)`.
// - Large and point finds that hand back owned documents (`Collection::find`, the engine's
//   `find`, and `collection_find_one`, the engine's `find_one`): an indexed range returning
//   10,000 documents (1 %), all of them, and an indexed equality on a unique field returning one.
//   "rank" is a permutation of the ids (not drawn from the generator, so the other fields keep
//   their values), indexed on both sides.
//
// The machine is shared: every benchmark also reports `cpu_ms`, the process CPU time per
// iteration, beside the wall time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "collection/collection.h"
#include "collection/find_one_delete.h"
#include "fixture.h"
#include "storage/document.h"
#include "util/json.h"

namespace talvo {
namespace {

// TALVO_FIND_BENCH_DOCS sets a smaller count, for runs under an instruction counter.
uint64_t docs_from_environment() {
  const char* v = std::getenv("TALVO_FIND_BENCH_DOCS");
  const uint64_t n = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
  return n >= 1000 ? n : 1000000;
}
const uint64_t kDocs = docs_from_environment();
// rank = id * kRankFactor mod kDocs: a permutation of 0..kDocs-1 when the factor is prime to
// kDocs (it is prime, and larger than any count used here).
constexpr uint64_t kRankFactor = 1000003;
const uint64_t kRangeWidth = kDocs / 100;
const std::unordered_set<uint64_t> kNoTx;
const char* const kCities[] = {"Oslo", "Lisbon", "Tallinn", "Porto", "Kyoto", "Quito"};

JsonValue make_document(uint64_t id, std::mt19937_64& rng) {
  static const char* kWords[] = {"alpha", "bravo", "delta", "omega", "sigma", "kappa", "gamma"};
  JsonValue doc = JsonValue::object();
  auto& o = doc.as_object();
  o.set("_id", id);
  o.set("_version", 1);
  o.set("name", std::string(kWords[rng() % 7]) + " " + kCities[rng() % 6]);
  o.set("email", "user" + std::to_string(id) + "@example.org");
  o.set("age", static_cast<int64_t>(18 + rng() % 70));
  o.set("score", static_cast<double>(rng() % 100000) / 100.0);
  o.set("city", kCities[rng() % 6]);
  o.set("active", rng() % 2 == 0);
  JsonValue tags = JsonValue::array();
  for (int i = 0; i < 4; ++i) tags.as_array().push_back(kWords[rng() % 7]);
  o.set("tags", std::move(tags));
  JsonValue address = JsonValue::object();
  address.as_object().set("street", std::to_string(rng() % 999) + " Harbour Road");
  address.as_object().set("zip", std::to_string(10000 + rng() % 89999));
  o.set("address", std::move(address));
  o.set("note", std::string(60 + rng() % 40, 'n'));
  o.set("rank", (id * kRankFactor) % kDocs);
  return doc;
}

struct DataSet {
  TempDir dir{"talvo-bench-find"};
  SqlitePeer peer{dir, {.cache_every_page = false}};
  std::shared_ptr<Collection> c;

  DataSet() {
    StorageOptions o;  // disk-first, no compression
    auto store = need(open_btree_store("c", dir, nullptr, o), "store open");
    std::mt19937_64 rng(42);
    const uint64_t bytes = load_with_peer(
        peer.db(), kDocs, [&](uint64_t id) { return make_document(id, rng); },
        [&](uint64_t id, BinaryJson stored) { store->put(id, *store->encode(std::move(stored))); });
    peer.exec(
        "CREATE INDEX idx_age ON docs(json_extract(body, '$.age'));"
        "CREATE INDEX idx_city ON docs(json_extract(body, '$.city'));"
        "CREATE INDEX idx_rank ON docs(json_extract(body, '$.rank'));"
        "ANALYZE;");
    std::fprintf(stderr, "find_bench: %llu documents, %.0f stored bytes each\n",
                 static_cast<unsigned long long>(kDocs), static_cast<double>(bytes) / kDocs);
    check(store->flush().has_value(), "flush");
    write_field_catalogue(dir, "c", {"age", "city", "rank"});
    store.reset();
    c = need(open_collection("c", dir, nullptr, nullptr, std::nullopt, kNoTx), "open");
  }
};

DataSet& data() {
  static DataSet d;
  return d;
}

// Runs a prepared statement to its end, copying every row's first column; returns the rows.
uint64_t sqlite_rows(sqlite3_stmt* stmt) {
  std::string copy;
  return static_cast<uint64_t>(step_rows(stmt, [&](sqlite3_stmt* row) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
    copy.assign(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(row, 0)));
    benchmark::DoNotOptimize(copy);
  }));
}

sqlite3_stmt* prepare(const char* sql) { return data().peer.prepare(sql); }

// Times a body returning the number of rows found; reports rows and CPU per iteration.
template <class F>
void timed(benchmark::State& state, F&& body) {
  uint64_t rows = 0;
  cpu_timed(state, [&] { rows = body(); });
  state.counters["rows"] = static_cast<double>(rows);
}

uint64_t talvo_find(const char* query, const FindOptions& o, FindPlan want) {
  FindPlan plan{};
  auto r = data().c->find_shared(*parse_json(query), o, &plan);
  check(r.has_value() && plan == want, query);
  return r->size();
}

FindOptions sorted(const char* path, std::optional<uint64_t> limit) {
  return FindOptions{SortSpec{SortField{path, false}}, std::nullopt, limit};
}

// ---- Full-scan filter ---------------------------------------------------------------------

constexpr const char* kScanQuery = R"({"score": {"$gt": 990}})";

void BM_ScanFilter_Talvo(benchmark::State& state) {
  data();
  timed(state, [] { return talvo_find(kScanQuery, {}, FindPlan::ParallelScan); });
}
BENCHMARK(BM_ScanFilter_Talvo)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ScanFilter_SingleThreadLoop(benchmark::State& state) {
  const Filter filter = *compile_filter(*parse_json(kScanQuery));
  const BTreeStore& store = data().c->store();
  timed(state, [&] {
    uint64_t n = 0;
    for (uint64_t id : store.list_ids()) {
      auto bytes = store.get_bytes(id);
      if (!bytes) continue;
      auto doc = decode_document(*bytes);
      n += doc && filter_matches(filter, *doc);
    }
    return n;
  });
}
BENCHMARK(BM_ScanFilter_SingleThreadLoop)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ScanFilter_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt = prepare("SELECT body FROM docs WHERE json_extract(body, '$.score') > 990");
  timed(state, [&] { return sqlite_rows(stmt); });
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_ScanFilter_Sqlite)->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- Top-K by an unindexed field ----------------------------------------------------------

void BM_TopK10_Talvo(benchmark::State& state) {
  data();
  timed(state, [] { return talvo_find("{}", sorted("score", 10), FindPlan::ParallelTopK); });
}
BENCHMARK(BM_TopK10_Talvo)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_TopK10_SingleThreadLoop(benchmark::State& state) {
  const BTreeStore& store = data().c->store();
  timed(state, [&] {
    std::vector<std::pair<double, uint64_t>> best;  // a max-heap of the 10 smallest
    for (uint64_t id : store.list_ids()) {
      auto bytes = store.get_bytes(id);
      if (!bytes) continue;
      auto doc = decode_document(*bytes);
      if (!doc) continue;
      const JsonValue* v = doc->get("score");
      const double s = v ? v->as_f64().value_or(0) : 0;
      if (best.size() < 10 || std::pair(s, id) < best.front()) {
        best.emplace_back(s, id);
        std::push_heap(best.begin(), best.end());
        if (best.size() > 10) {
          std::pop_heap(best.begin(), best.end());
          best.pop_back();
        }
      }
    }
    return best.size();
  });
}
BENCHMARK(BM_TopK10_SingleThreadLoop)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_TopK10_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt =
      prepare("SELECT body FROM docs ORDER BY json_extract(body, '$.score') LIMIT 10");
  timed(state, [&] { return sqlite_rows(stmt); });
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_TopK10_Sqlite)->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- Indexed finds ------------------------------------------------------------------------

void BM_EqLimit10_Talvo(benchmark::State& state) {
  data();
  size_t i = 0;
  timed(state, [&] {
    const std::string q = std::string(R"({"city": ")") + kCities[i++ % 6] + "\"}";
    return talvo_find(q.c_str(), FindOptions{std::nullopt, std::nullopt, 10},
                      FindPlan::IndexStream);
  });
}
BENCHMARK(BM_EqLimit10_Talvo)->Unit(benchmark::kMicrosecond);

void BM_EqLimit10_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt =
      prepare("SELECT body FROM docs WHERE json_extract(body, '$.city') = ? LIMIT 10");
  size_t i = 0;
  timed(state, [&] {
    sqlite3_bind_text(stmt, 1, kCities[i++ % 6], -1, SQLITE_STATIC);
    return sqlite_rows(stmt);
  });
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_EqLimit10_Sqlite)->Unit(benchmark::kMicrosecond);

void BM_RangeLimit100_Talvo(benchmark::State& state) {
  data();
  int64_t i = 0;
  timed(state, [&] {
    const int64_t lo = 18 + (i++ % 60);
    const std::string q = R"({"age": {"$gte": )" + std::to_string(lo) + R"(, "$lt": )" +
                          std::to_string(lo + 10) + "}}";
    return talvo_find(q.c_str(), FindOptions{std::nullopt, std::nullopt, 100},
                      FindPlan::IndexStream);
  });
}
BENCHMARK(BM_RangeLimit100_Talvo)->Unit(benchmark::kMicrosecond);

void BM_RangeLimit100_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt = prepare(
      "SELECT body FROM docs WHERE json_extract(body, '$.age') >= ?1 AND "
      "json_extract(body, '$.age') < ?2 LIMIT 100");
  int64_t i = 0;
  timed(state, [&] {
    const int64_t lo = 18 + (i++ % 60);
    sqlite3_bind_int64(stmt, 1, lo);
    sqlite3_bind_int64(stmt, 2, lo + 10);
    return sqlite_rows(stmt);
  });
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_RangeLimit100_Sqlite)->Unit(benchmark::kMicrosecond);

void BM_SortedByIndexLimit10_Talvo(benchmark::State& state) {
  data();
  timed(state, [] { return talvo_find("{}", sorted("age", 10), FindPlan::IndexOrder); });
}
BENCHMARK(BM_SortedByIndexLimit10_Talvo)->Unit(benchmark::kMicrosecond);

void BM_SortedByIndexLimit10_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt =
      prepare("SELECT body FROM docs ORDER BY json_extract(body, '$.age') LIMIT 10");
  timed(state, [&] { return sqlite_rows(stmt); });
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_SortedByIndexLimit10_Sqlite)->Unit(benchmark::kMicrosecond);

// ---- Large and point finds returning owned documents -------------------------------------

// The low end of the i-th range: spread over the ranks, each range 1 % of the documents.
int64_t range_low(uint64_t i) {
  return static_cast<int64_t>((i * 7919 * kRangeWidth) % (kDocs - kRangeWidth));
}

// Queries are built as values, as an embedder hands them to the engine (no JSON text parsed).
JsonValue rank_range_query(int64_t lo) {
  JsonValue range = JsonValue::object();
  range.as_object().set("$gte", lo);
  range.as_object().set("$lt", lo + static_cast<int64_t>(kRangeWidth));
  JsonValue q = JsonValue::object();
  q.as_object().set("rank", std::move(range));
  return q;
}

JsonValue rank_query(uint64_t rank) {
  JsonValue q = JsonValue::object();
  q.as_object().set("rank", rank);
  return q;
}

// Copies every document's first member name out, so that the documents are touched as a caller
// would, on both sides alike (SQLite's rows are copied out as text).
void touch(const std::vector<JsonValue>& docs) {
  for (const JsonValue& d : docs) benchmark::DoNotOptimize(d.as_object().size());
}

void BM_Range10kAll_Talvo(benchmark::State& state) {
  data();
  uint64_t i = 0;
  timed(state, [&] {
    const JsonValue q = rank_range_query(range_low(i++));
    auto r = data().c->find(q, FindOptions{});
    check(r.has_value() && r->size() == kRangeWidth, "range find");
    touch(*r);
    return r->size();
  });
}
BENCHMARK(BM_Range10kAll_Talvo)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Range10kAll_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt = prepare(
      "SELECT body FROM docs WHERE json_extract(body, '$.rank') >= ?1 AND "
      "json_extract(body, '$.rank') < ?2");
  uint64_t i = 0;
  timed(state, [&] {
    const int64_t lo = range_low(i++);
    sqlite3_bind_int64(stmt, 1, lo);
    sqlite3_bind_int64(stmt, 2, lo + static_cast<int64_t>(kRangeWidth));
    const uint64_t n = sqlite_rows(stmt);
    check(n == kRangeWidth, "sqlite range");
    return n;
  });
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_Range10kAll_Sqlite)->Unit(benchmark::kMillisecond)->MinTime(2);

// Random ranks: with a million documents and the default cache, nearly every find is a miss.
uint64_t random_rank(std::mt19937_64& rng) { return rng() % kDocs; }

void BM_PointFindOne_Talvo(benchmark::State& state) {
  data();
  std::mt19937_64 rng(7);
  timed(state, [&] {
    const JsonValue q = rank_query(random_rank(rng));
    auto r = collection_find_one(*data().c, q);
    check(r.has_value() && r->has_value(), "find_one");
    return uint64_t{1};
  });
}
BENCHMARK(BM_PointFindOne_Talvo)->Unit(benchmark::kMicrosecond);

void BM_PointFind_Talvo(benchmark::State& state) {
  data();
  std::mt19937_64 rng(7);
  timed(state, [&] {
    const JsonValue q = rank_query(random_rank(rng));
    auto r = data().c->find(q, FindOptions{});
    check(r.has_value() && r->size() == 1, "point find");
    return r->size();
  });
}
BENCHMARK(BM_PointFind_Talvo)->Unit(benchmark::kMicrosecond);

void BM_PointFind_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt = prepare("SELECT body FROM docs WHERE json_extract(body, '$.rank') = ?");
  std::mt19937_64 rng(7);
  timed(state, [&] {
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(random_rank(rng)));
    const uint64_t n = sqlite_rows(stmt);
    check(n == 1, "sqlite point find");
    return n;
  });
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_PointFind_Sqlite)->Unit(benchmark::kMicrosecond);

// ---- Counts -------------------------------------------------------------------------------

uint64_t talvo_count(const std::string& query, CountRoute want) {
  CountRoute route{};
  auto n = count_matching(*data().c, *parse_json(query), &route);
  check(n.has_value() && route == want, query.c_str());
  return *n;
}

void BM_IndexedCount_Talvo(benchmark::State& state) {
  data();
  int64_t i = 0;
  timed(state, [&] {
    const int64_t lo = 18 + (i++ % 60);
    return talvo_count(R"({"age": {"$gte": )" + std::to_string(lo) + R"(, "$lt": )" +
                           std::to_string(lo + 10) + "}}",
                       CountRoute::FieldRange);
  });
}
BENCHMARK(BM_IndexedCount_Talvo)->Unit(benchmark::kMicrosecond);

void BM_IndexedCount_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt = prepare(
      "SELECT COUNT(*) FROM docs WHERE json_extract(body, '$.age') >= ?1 AND "
      "json_extract(body, '$.age') < ?2");
  int64_t i = 0;
  timed(state, [&] {
    const int64_t lo = 18 + (i++ % 60);
    sqlite3_bind_int64(stmt, 1, lo);
    sqlite3_bind_int64(stmt, 2, lo + 10);
    check(sqlite3_step(stmt) == SQLITE_ROW, "count");
    const auto n = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    return n;
  });
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_IndexedCount_Sqlite)->Unit(benchmark::kMicrosecond);

void BM_UnindexedCount_Talvo(benchmark::State& state) {
  data();
  timed(state, [] { return talvo_count(R"({"score": {"$gt": 500}})", CountRoute::ParallelScan); });
}
BENCHMARK(BM_UnindexedCount_Talvo)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_UnindexedCount_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt =
      prepare("SELECT COUNT(*) FROM docs WHERE json_extract(body, '$.score') > 500");
  timed(state, [&] {
    check(sqlite3_step(stmt) == SQLITE_ROW, "count");
    const auto n = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    return n;
  });
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_UnindexedCount_Sqlite)->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- By _id (the id route) ------------------------------------------------------------------

// Random existing ids, the same sequence for talvo and SQLite.
struct RandomIds {
  std::mt19937_64 rng{7};
  uint64_t next() { return 1 + rng() % kDocs; }
};

void BM_FindById_Talvo(benchmark::State& state) {
  data();
  RandomIds ids;
  timed(state, [&] {
    const std::string q = R"({"_id": )" + std::to_string(ids.next()) + "}";
    return talvo_find(q.c_str(), {}, FindPlan::IdRoute);
  });
}
BENCHMARK(BM_FindById_Talvo)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_FindById_Scan(benchmark::State& state) {
  data();
  RandomIds ids;
  timed(state, [&] {
    const std::string q = R"({"$or": [{"_id": )" + std::to_string(ids.next()) + "}]}";
    return talvo_find(q.c_str(), {}, FindPlan::ParallelScan);
  });
}
BENCHMARK(BM_FindById_Scan)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_FindById_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt = prepare("SELECT body FROM docs WHERE id = ?");
  RandomIds ids;
  timed(state, [&] {
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(ids.next()));
    return sqlite_rows(stmt);
  });
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_FindById_Sqlite)->Unit(benchmark::kMicrosecond)->MinTime(2);

constexpr int kInIds = 100;

std::string id_in_query(RandomIds& ids) {
  std::string q = R"({"_id": {"$in": [)";
  for (int i = 0; i < kInIds; ++i) q += (i ? "," : "") + std::to_string(ids.next());
  return q + "]}}";
}

void BM_FindIdIn100_Talvo(benchmark::State& state) {
  data();
  RandomIds ids;
  timed(state, [&] { return talvo_find(id_in_query(ids).c_str(), {}, FindPlan::IdRoute); });
}
BENCHMARK(BM_FindIdIn100_Talvo)->Unit(benchmark::kMicrosecond);

void BM_CountIdIn100_Talvo(benchmark::State& state) {
  data();
  RandomIds ids;
  timed(state, [&] { return talvo_count(id_in_query(ids), CountRoute::IdRoute); });
}
BENCHMARK(BM_CountIdIn100_Talvo)->Unit(benchmark::kMicrosecond);

sqlite3_stmt* prepare_id_in() {
  std::string sql = "SELECT body FROM docs WHERE id IN (";
  for (int i = 0; i < kInIds; ++i) sql += i ? ",?" : "?";
  return prepare((sql + ")").c_str());
}

void BM_FindIdIn100_Sqlite(benchmark::State& state) {
  sqlite3_stmt* stmt = prepare_id_in();
  RandomIds ids;
  timed(state, [&] {
    for (int i = 1; i <= kInIds; ++i) {
      sqlite3_bind_int64(stmt, i, static_cast<int64_t>(ids.next()));
    }
    return sqlite_rows(stmt);
  });
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_FindIdIn100_Sqlite)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvo
