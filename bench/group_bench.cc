// $group over decoded documents, against SQLite grouping the same documents held as JSON text.
//
// Data: 1M documents {"_id": i, "k": <integer key>, "v": <number, an integer or a quarter>}, with
// 100 or 100,000 distinct keys spread evenly; talvo holds them decoded (JsonValue), SQLite as rows
// of a table (id INTEGER PRIMARY KEY, body TEXT) with a page cache large enough to keep every row
// in memory, warmed before timing.
//
// talvo: exec_group with {"_id": "$k", "s": {"$sum": "$v"}, "a": {"$avg": "$v"},
// "n": {"$count": {}}} over the documents (a copy made outside the timing, since the executor
// consumes its input; freeing the consumed documents is timed). SQLite:
// `SELECT json_extract(body, '$.k'), sum(json_extract(body, '$.v')), avg(json_extract(body,
// '$.v')), count(*) FROM docs GROUP BY json_extract(body, '$.k')`, every row read out.
//
// Before timing, both sides' groups are compared (keys, sums, averages and counts). One thread
// each; report CPU time (the machine is shared).
//
// Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "aggregate/group.h"
#include "sqlite_peer.h"
#include "util/json.h"

namespace talvo {
namespace {

constexpr int64_t kDocs = 1000000;

std::string doc_text(int64_t id, int64_t keys) {
  // Keys spread by a multiplicative step, so neighbouring documents rarely share a group.
  const int64_t k = (id * 7919) % keys;
  std::string v = id % 2 == 0 ? std::to_string(id % 1000) : std::to_string(id % 997) + ".25";
  return "{\"_id\":" + std::to_string(id) + ",\"k\":" + std::to_string(k) + ",\"v\":" + v + "}";
}

struct Data {
  int64_t keys;
  std::vector<JsonValue> docs;
  sqlite3* db = nullptr;
  std::filesystem::path dir = make_temp_dir("talvo-group-bench");

  explicit Data(int64_t k) : keys(k) {
    docs.reserve(kDocs);
    for (int64_t id = 1; id <= kDocs; ++id) docs.push_back(*parse_json(doc_text(id, keys)));
    db = open_sqlite_docs(dir);
    sqlite_exec(db, "PRAGMA cache_size=-1000000");  // 1 GB: every page stays cached
    sqlite_load_docs(db, kDocs, [this](int64_t id) { return doc_text(id, keys); });
    sqlite_exec(db, "SELECT count(*), sum(length(body)) FROM docs");
  }
  ~Data() {
    sqlite3_close(db);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One data set at a time: the two sizes are not held together.
Data& data(int64_t keys) {
  static std::unique_ptr<Data> d;
  if (!d || d->keys != keys) {
    d.reset();
    d = std::make_unique<Data>(keys);
  }
  return *d;
}

constexpr const char* kSql =
    "SELECT json_extract(body, '$.k'), sum(json_extract(body, '$.v')), "
    "avg(json_extract(body, '$.v')), count(*) FROM docs GROUP BY json_extract(body, '$.k')";

const GroupSpec& spec() {
  static const GroupSpec s = *parse_group_spec(*parse_json(
      R"({"_id": "$k", "s": {"$sum": "$v"}, "a": {"$avg": "$v"}, "n": {"$count": {}}})"));
  return s;
}

sqlite3_stmt* prepare(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kSql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  return st;
}

bool close(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

// Both sides give the same groups with the same values.
void check_same_results(Data& d) {
  static int64_t checked_keys = 0;
  if (checked_keys == d.keys) return;
  const auto ours = exec_group(d.docs, spec());
  struct Row {
    double sum, avg;
    int64_t count;
  };
  std::map<int64_t, Row> peer;
  sqlite3_stmt* st = prepare(d.db);
  while (sqlite3_step(st) == SQLITE_ROW)
    peer[sqlite3_column_int64(st, 0)] = {sqlite3_column_double(st, 1), sqlite3_column_double(st, 2),
                                         sqlite3_column_int64(st, 3)};
  sqlite3_finalize(st);
  if (ours.size() != peer.size() || static_cast<int64_t>(ours.size()) != d.keys) std::abort();
  for (const JsonValue& g : ours) {
    const auto it = peer.find(*g.get("_id")->as_i64());
    if (it == peer.end() || !close(*g.get("s")->as_f64(), it->second.sum) ||
        !close(*g.get("a")->as_f64(), it->second.avg) || g.get("n")->as_i64() != it->second.count) {
      std::fprintf(stderr, "group %s differs\n", to_json_compact(g).c_str());
      std::abort();
    }
  }
  checked_keys = d.keys;
}

void BM_Group_Talvo(benchmark::State& state) {
  Data& d = data(state.range(0));
  check_same_results(d);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<JsonValue> input = d.docs;
    state.ResumeTiming();
    auto out = exec_group(std::move(input), spec());
    if (static_cast<int64_t>(out.size()) != d.keys) std::abort();
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    out.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_Group_Sqlite(benchmark::State& state) {
  Data& d = data(state.range(0));
  check_same_results(d);
  sqlite3_stmt* st = prepare(d.db);
  for (auto _ : state) {
    int64_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_double(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_double(st, 2));
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 3));
      ++rows;
    }
    sqlite3_reset(st);
    if (rows != d.keys) std::abort();
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kDocs);
}

BENCHMARK(BM_Group_Talvo)->Arg(100)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Group_Sqlite)->Arg(100)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Group_Talvo)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Group_Sqlite)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace
}  // namespace talvo
