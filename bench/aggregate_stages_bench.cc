// The $sort and $project stages over decoded documents, against SQLite doing the same from the
// same documents held as JSON text.
//
// Data: 1M documents {"_id": i, "_version": 1, "n": <distinct integer>, "name": "user <i>",
// "grp": i % 10, "score": <float>, "tags": ["red", "blue"]} (~110 bytes); talvo holds them
// decoded (JsonValue, the input a stage receives), SQLite as rows of a table
// (id INTEGER PRIMARY KEY, body TEXT) with a page cache large enough to keep every row in memory
// and its sorter in memory, warmed before timing.
//
// $sort: exec_sort of {"n": 1} over the 1M documents, against
// `SELECT body FROM docs ORDER BY json_extract(body, '$.n')`, each body read out.
//
// $project: exec_project of {"_id": 0, "n": 1, "name": 1, "grp": 1}, against
// `SELECT json_extract(body, '$.n'), json_extract(body, '$.name'), json_extract(body, '$.grp')
// FROM docs`, each value read out.
//
// talvo's stages take their documents over, so each iteration first copies the input with the
// timer paused. Freeing the stage's result (the pipeline's later work, not the stage's) is not
// timed either; its wall time is reported as the counter free_ms. Before timing, the first 10,000
// results of each pair are compared. One thread each; report CPU time (the machine is shared).
//
// Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "aggregate/project_stage.h"
#include "aggregate/sort_stage.h"
#include "fixture.h"
#include "util/json.h"

namespace talvo {
namespace {

constexpr int64_t kDocs = 1000000;
constexpr int64_t kChecked = 10000;

std::string doc_text(int64_t id) {
  // 1000003 is prime, so n is distinct for every id and the sorted order has no ties.
  const int64_t n = id * 7919 % 1000003;
  return "{\"_id\":" + std::to_string(id) + ",\"_version\":1,\"n\":" + std::to_string(n) +
         ",\"name\":\"user " + std::to_string(id) + "\",\"grp\":" + std::to_string(id % 10) +
         ",\"score\":" + std::to_string(id % 1000) + ".25,\"tags\":[\"red\",\"blue\"]}";
}

DecodedDocsAndPeer& data() {
  static DecodedDocsAndPeer d("talvo-stages-bench", kDocs, doc_text, {.sorter_in_memory = true});
  return d;
}

constexpr const char* kSortSql = "SELECT body FROM docs ORDER BY json_extract(body, '$.n')";
constexpr const char* kProjectSql =
    "SELECT json_extract(body, '$.n'), json_extract(body, '$.name'), json_extract(body, '$.grp') "
    "FROM docs ORDER BY id";

const SortSpec& sort_spec() {
  static const SortSpec spec = *parse_sort_spec(*parse_json(R"({"n": 1})"));
  return spec;
}

const ProjectSpec& project_spec() {
  static const ProjectSpec spec =
      *parse_project_spec(*parse_json(R"({"_id": 0, "n": 1, "name": 1, "grp": 1})"));
  return spec;
}

[[noreturn]] void mismatch(int64_t row, const std::string& ours, const char* peer) {
  std::fprintf(stderr, "row %lld: %s against %s\n", static_cast<long long>(row), ours.c_str(),
               peer ? peer : "NULL");
  std::abort();
}

// Both sides give the same documents and values on the first rows.
void check_same_results() {
  static const bool checked = [] {
    const std::vector<JsonValue> sorted = exec_sort(data().docs, sort_spec());
    const std::vector<JsonValue> projected =
        exec_project(std::vector<JsonValue>(data().docs.begin(), data().docs.begin() + kChecked),
                     project_spec());
    sqlite3_stmt* s = data().peer.prepare(kSortSql);
    sqlite3_stmt* p = data().peer.prepare(kProjectSql);
    for (int64_t i = 0; i < kChecked; ++i) {
      if (sqlite3_step(s) != SQLITE_ROW || sqlite3_step(p) != SQLITE_ROW) std::abort();
      const char* body = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      const std::string ours = to_json_compact(sorted[i]);
      if (body == nullptr || ours != body) mismatch(i, ours, body);
      const std::string want = to_json_compact(projected[i]);
      const std::string peer = "{\"n\":" + std::to_string(sqlite3_column_int64(p, 0)) +
                               ",\"name\":\"" +
                               reinterpret_cast<const char*>(sqlite3_column_text(p, 1)) +
                               "\",\"grp\":" + std::to_string(sqlite3_column_int64(p, 2)) + "}";
      if (want != peer) mismatch(i, want, peer.c_str());
    }
    sqlite3_finalize(s);
    sqlite3_finalize(p);
    return true;
  }();
  (void)checked;
}

template <class Stage>
void run_talvo(benchmark::State& state, Stage&& stage) {
  check_same_results();
  run_stage_on_copies(state, data().docs, stage, kDocs);
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void run_sqlite(benchmark::State& state, const char* sql, int columns) {
  check_same_results();
  sqlite3_stmt* st = data().peer.prepare(sql);
  for (auto _ : state) {
    const int64_t rows = step_rows(st, [&](sqlite3_stmt* row) {
      for (int c = 0; c < columns; ++c) benchmark::DoNotOptimize(sqlite3_column_text(row, c));
    });
    check(rows == kDocs, "every row");
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_Sort_Talvo(benchmark::State& state) {
  run_talvo(state, [](std::vector<JsonValue> d) { return exec_sort(std::move(d), sort_spec()); });
}
void BM_Sort_Sqlite(benchmark::State& state) { run_sqlite(state, kSortSql, 1); }
void BM_Project_Talvo(benchmark::State& state) {
  run_talvo(state,
            [](std::vector<JsonValue> d) { return exec_project(std::move(d), project_spec()); });
}
void BM_Project_Sqlite(benchmark::State& state) { run_sqlite(state, kProjectSql, 3); }

BENCHMARK(BM_Sort_Talvo)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Sort_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Project_Talvo)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Project_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace
}  // namespace talvo
