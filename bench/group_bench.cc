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
#include "fixture.h"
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

struct Data : DecodedDocsAndPeer {
  int64_t keys;
  explicit Data(int64_t k)
      : DecodedDocsAndPeer("talvo-group-bench", kDocs, [k](int64_t id) { return doc_text(id, k); }),
        keys(k) {}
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

// Both sides give the same groups with the same values.
void check_same_results(Data& d) {
  static int64_t checked_keys = 0;
  if (checked_keys == d.keys) return;
  check_same_groups(d.peer, kSql, exec_group(d.docs, spec()), d.keys);
  checked_keys = d.keys;
}

void BM_Group_Talvo(benchmark::State& state) {
  Data& d = data(state.range(0));
  check_same_results(d);
  run_stage_on_copies(
      state, d.docs,
      [](std::vector<JsonValue> input) { return exec_group(std::move(input), spec()); },
      static_cast<size_t>(d.keys));
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_Group_Sqlite(benchmark::State& state) {
  Data& d = data(state.range(0));
  check_same_results(d);
  sqlite3_stmt* st = d.peer.prepare(kSql);
  for (auto _ : state) {
    const int64_t rows = step_rows(st, [](sqlite3_stmt* row) {
      benchmark::DoNotOptimize(sqlite3_column_int64(row, 0));
      benchmark::DoNotOptimize(sqlite3_column_double(row, 1));
      benchmark::DoNotOptimize(sqlite3_column_double(row, 2));
      benchmark::DoNotOptimize(sqlite3_column_int64(row, 3));
    });
    check(rows == d.keys, "every group");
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
