// $setWindowFields against SQLite window functions over the same documents held as JSON text.
//
// Data: 1M documents {"_id": i, "p": i % 1000, "t": "<date-time>", "x": i % 100}: 1,000
// partitions of 1,000 documents whose times (distinct, second resolution, fixed-width UTC texts)
// come in scrambled order. talvo holds them decoded (JsonValue, the input a stage receives);
// SQLite as rows of a table (id INTEGER PRIMARY KEY, body TEXT) whose pages all sit in its cache,
// with its sorter in memory, warmed before timing.
//
// Running sum: exec_set_window_fields of {partitionBy: "$p", sortBy: {t: 1}, output: {run:
// {$sum: "$x", window: {documents: ["unbounded", "current"]}}}}, against
// `SELECT id, SUM(json_extract(body, '$.x')) OVER (PARTITION BY json_extract(body, '$.p')
// ORDER BY json_extract(body, '$.t') ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM docs`.
//
// Moving average: the same with {avg: {$avg: "$x", window: {documents: [-6, 0]}}}, against
// AVG(...) OVER (... ROWS BETWEEN 6 PRECEDING AND CURRENT ROW).
//
// Through the engine (aggregate_running): the same documents loaded into collection "w" of an
// engine (insert_many_text, batches of 1,000; closed and opened again), and
// Engine::aggregate("w", [{$setWindowFields: <running sum>}]) as an application calls it: the
// read of the collection, the stage and the free of the 1M result, all timed. Its peer is SQLite's
// best setup: virtual generated columns p, t, x over json_extract of the body, an index on (p, t),
// and SUM(x) OVER (PARTITION BY p ORDER BY t ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW).
//
// Each talvo iteration copies the input with the timer paused (the stage takes its documents
// over); freeing the stage's result is not timed and is reported as the counter free_ms. SQLite
// reads out every row's id and value. Before timing, every document's value on both sides is
// compared. One thread each; CPU time is reported (the machine is shared).
//
// Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "aggregate/window_stage.h"
#include "engine/engine.h"
#include "fixture.h"
#include "util/json.h"

namespace talvo {
namespace {

constexpr int64_t kDocs = 1000000;

// A fixed-width UTC date-time text `seconds` after 2024-01-01T00:00:00Z (under 28 days), so the
// texts sort as the instants do on both sides.
std::string time_text(int64_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-01-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(1 + seconds / 86400),
                static_cast<long long>(seconds / 3600 % 24),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return buf;
}

std::string doc_text(int64_t id) {
  // 1000003 is prime, so the times are distinct and scrambled against the ids.
  const int64_t seconds = id * 7919 % 1000003;
  return "{\"_id\":" + std::to_string(id) + ",\"p\":" + std::to_string(id % 1000) + ",\"t\":\"" +
         time_text(seconds) + "\",\"x\":" + std::to_string(id % 100) + "}";
}

// The stored form of document `id` for the engine, which assigns "_id" itself (the same ids,
// 1..N in insertion order).
std::string engine_doc_text(int64_t id) {
  const std::string full = doc_text(id);
  return "{" + full.substr(full.find(",\"p\"") + 1);
}

struct Data : DecodedDocsAndPeer {
  std::shared_ptr<Engine> engine =
      reopened_engine(dir / "db", [](Engine& e) { insert_texts(e, "w", kDocs, engine_doc_text); });

  Data() : DecodedDocsAndPeer("talvo-window-bench", kDocs, doc_text, {.sorter_in_memory = true}) {
    for (const char* col : {"p INTEGER GENERATED ALWAYS AS (json_extract(body, '$.p')) VIRTUAL",
                            "t TEXT GENERATED ALWAYS AS (json_extract(body, '$.t')) VIRTUAL",
                            "x INTEGER GENERATED ALWAYS AS (json_extract(body, '$.x')) VIRTUAL"}) {
      peer.exec((std::string("ALTER TABLE docs ADD COLUMN ") + col).c_str());
    }
    peer.exec("CREATE INDEX docs_p_t ON docs (p, t)");
  }
};

Data& data() {
  static Data d;
  return d;
}

constexpr const char* kRunningSql =
    "SELECT id, SUM(json_extract(body, '$.x')) OVER (PARTITION BY json_extract(body, '$.p') "
    "ORDER BY json_extract(body, '$.t') ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) "
    "FROM docs";
constexpr const char* kMovingSql =
    "SELECT id, AVG(json_extract(body, '$.x')) OVER (PARTITION BY json_extract(body, '$.p') "
    "ORDER BY json_extract(body, '$.t') ROWS BETWEEN 6 PRECEDING AND CURRENT ROW) FROM docs";

constexpr const char* kRunningGeneratedSql =
    "SELECT id, SUM(x) OVER (PARTITION BY p ORDER BY t "
    "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM docs";

const JsonValue& running_pipeline() {
  static const JsonValue p = *parse_json(
      R"([{"$setWindowFields": {"partitionBy": "$p", "sortBy": {"t": 1},
          "output": {"run": {"$sum": "$x",
                             "window": {"documents": ["unbounded", "current"]}}}}}])");
  return p;
}

const SetWindowFieldsSpec& running_spec() {
  static const SetWindowFieldsSpec spec = *parse_set_window_fields(*parse_json(
      R"({"partitionBy": "$p", "sortBy": {"t": 1},
          "output": {"run": {"$sum": "$x", "window": {"documents": ["unbounded", "current"]}}}})"));
  return spec;
}

const SetWindowFieldsSpec& moving_spec() {
  static const SetWindowFieldsSpec spec = *parse_set_window_fields(*parse_json(
      R"({"partitionBy": "$p", "sortBy": {"t": 1},
          "output": {"avg": {"$avg": "$x", "window": {"documents": [-6, 0]}}}})"));
  return spec;
}

// Every document's value from talvo equals SQLite's for the same id, and both cover every id.
void check_same_docs(const std::vector<JsonValue>& out, const char* field, const char* sql) {
  if (out.size() != static_cast<size_t>(kDocs)) std::abort();
  std::vector<double> ours(kDocs + 1, -1);
  for (const JsonValue& doc : out) {
    ours[*doc.get("_id")->as_i64()] = *doc.get(field)->as_f64();
  }
  sqlite3_stmt* st = data().peer.prepare(sql);
  int64_t rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(st, 0);
    const double peer = sqlite3_column_double(st, 1);
    if (ours[id] != peer) {
      std::fprintf(stderr, "%s of id %lld: %.17g against %.17g\n", field,
                   static_cast<long long>(id), ours[id], peer);
      std::abort();
    }
    ++rows;
  }
  sqlite3_finalize(st);
  if (rows != kDocs) std::abort();
}

void check_same(const SetWindowFieldsSpec& spec, const char* field, const char* sql) {
  auto out = exec_set_window_fields(data().docs, spec);
  if (!out) std::abort();
  check_same_docs(*out, field, sql);
}

void check_same_results() {
  static const bool checked = [] {
    check_same(running_spec(), "run", kRunningGeneratedSql);
    auto through_engine = data().engine->aggregate("w", running_pipeline());
    if (!through_engine) std::abort();
    check_same_docs(*through_engine, "run", kRunningGeneratedSql);
    check_same(running_spec(), "run", kRunningSql);
    check_same(moving_spec(), "avg", kMovingSql);
    return true;
  }();
  (void)checked;
}

void run_talvo(benchmark::State& state, const SetWindowFieldsSpec& spec) {
  check_same_results();
  run_stage_on_copies(
      state, data().docs,
      [&](std::vector<JsonValue> input) {
        return need(exec_set_window_fields(std::move(input), spec), "exec_set_window_fields");
      },
      kDocs);
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void run_sqlite(benchmark::State& state, const char* sql) {
  check_same_results();
  sqlite3_stmt* st = data().peer.prepare(sql);
  for (auto _ : state) {
    const int64_t rows = step_rows(st, [](sqlite3_stmt* row) {
      benchmark::DoNotOptimize(sqlite3_column_int64(row, 0));
      benchmark::DoNotOptimize(sqlite3_column_double(row, 1));
    });
    check(rows == kDocs, "every row");
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_RunningSumAggregate_Talvo(benchmark::State& state) {
  check_same_results();
  // The free of the 1M result is part of the call an application makes, so it is timed.
  cpu_timed(state, [] {
    auto out = need(data().engine->aggregate("w", running_pipeline()), "aggregate");
    check(out.size() == static_cast<size_t>(kDocs), "every document");
    benchmark::DoNotOptimize(out.data());
  });
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_RunningSumGenerated_Sqlite(benchmark::State& state) {
  check_same_results();
  const double c0 = process_cpu_ms();
  run_sqlite(state, kRunningGeneratedSql);
  state.counters["cpu_ms"] = (process_cpu_ms() - c0) / static_cast<double>(state.iterations());
}

void BM_RunningSum_Talvo(benchmark::State& state) { run_talvo(state, running_spec()); }
void BM_RunningSum_Sqlite(benchmark::State& state) { run_sqlite(state, kRunningSql); }
void BM_MovingAvg7_Talvo(benchmark::State& state) { run_talvo(state, moving_spec()); }
void BM_MovingAvg7_Sqlite(benchmark::State& state) { run_sqlite(state, kMovingSql); }

BENCHMARK(BM_RunningSumAggregate_Talvo)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_RunningSumGenerated_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_RunningSum_Talvo)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_RunningSum_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_MovingAvg7_Talvo)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_MovingAvg7_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace
}  // namespace talvo
