// $ohlcv against SQLite computing the same 1-minute candles over the same ticks held as JSON text.
//
// Data: 1M ticks {"_id": i, "s": "S<i % 100>", "t": <ms>, "p": <price>, "v": <volume>}: 100
// symbols, distinct millisecond times over one day that come in scrambled order, prices with two
// decimals, whole volumes. talvo holds them decoded (JsonValue, the input a stage receives);
// SQLite as rows of a table (id INTEGER PRIMARY KEY, body TEXT) whose pages all sit in its cache,
// with its sorter in memory, warmed before timing.
//
// talvo: exec_ohlcv of {time: "t", price: "p", volume: "v", symbol: "s", interval: "1m"}.
// SQLite: the ticks through json_extract; open and close as first_value and last_value over a
// window per symbol and minute ordered by time (then id, the input order talvo breaks ties by),
// then GROUP BY symbol and minute with min, max, sum and count, ordered as talvo's output is.
//
// Each talvo iteration copies the input with the timer paused (the stage takes its documents
// over); freeing the bars is not timed and is reported as the counter free_ms. SQLite reads out
// every candle's columns. Before timing, every candle is compared field by field. One thread
// each; CPU time is reported (the machine is shared).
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

#include "aggregate/ohlcv_stage.h"
#include "fixture.h"
#include "query/timestamp.h"
#include "util/json.h"

namespace talvo {
namespace {

constexpr int64_t kTicks = 1000000;
constexpr int64_t kBase = 1704067200000;  // 2024-01-01T00:00:00Z

std::string doc_text(int64_t id) {
  // 1000003 is prime, so the times are distinct and scrambled against the ids; 86 ms apart,
  // they span just under one day.
  const int64_t t = kBase + id * 7919 % 1000003 * 86;
  char buf[160];
  std::snprintf(buf, sizeof buf, R"({"_id":%lld,"s":"S%02lld","t":%lld,"p":%lld.%02lld,"v":%lld})",
                static_cast<long long>(id), static_cast<long long>(id % 100),
                static_cast<long long>(t), static_cast<long long>(100 + id * 37 % 50),
                static_cast<long long>(id * 13 % 100), static_cast<long long>(id % 50 + 1));
  return buf;
}

DecodedDocsAndPeer& data() {
  static DecodedDocsAndPeer d("talvo-ohlcv-bench", kTicks, doc_text, {.sorter_in_memory = true});
  return d;
}

constexpr const char* kCandlesSql =
    "WITH ticks AS (SELECT id, json_extract(body, '$.s') AS s, json_extract(body, '$.t') AS t, "
    "json_extract(body, '$.p') AS p, json_extract(body, '$.v') AS v FROM docs), "
    "w AS (SELECT s, t / 60000 * 60000 AS m, p, v, "
    "first_value(p) OVER (PARTITION BY s, t / 60000 ORDER BY t, id) AS o, "
    "last_value(p) OVER (PARTITION BY s, t / 60000 ORDER BY t, id "
    "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) AS c FROM ticks) "
    "SELECT s, m, min(o), max(p), min(p), min(c), sum(v), count(*) FROM w "
    "GROUP BY s, m ORDER BY s, m";

const OhlcvSpec& spec() {
  static const OhlcvSpec s = *parse_ohlcv_spec(*parse_json(
      R"({"time": "t", "price": "p", "volume": "v", "symbol": "s", "interval": "1m"})"));
  return s;
}

void mismatch(size_t row, const char* what) {
  std::fprintf(stderr, "candle %zu differs in %s\n", row, what);
  std::abort();
}

// Every candle from talvo equals SQLite's at the same position, and both have the same number.
void check_same_results() {
  static const bool checked = [] {
    auto out = exec_ohlcv(data().docs, spec());
    if (!out) std::abort();
    sqlite3_stmt* st = data().peer.prepare(kCandlesSql);
    size_t row = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (row >= out->size()) mismatch(row, "count of candles");
      const JsonValue& bar = (*out)[row];
      const auto* symbol = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      if (bar.get("symbol")->as_string() != symbol) mismatch(row, "symbol");
      const auto label = bucket_start_label(sqlite3_column_int64(st, 1), spec().interval);
      if (bar.get("time")->as_string() != *label) mismatch(row, "time");
      const char* fields[] = {"open", "high", "low", "close", "volume"};
      for (int i = 0; i < 5; ++i) {
        if (*bar.get(fields[i])->as_f64() != sqlite3_column_double(st, 2 + i)) {
          mismatch(row, fields[i]);
        }
      }
      if (*bar.get("count")->as_i64() != sqlite3_column_int64(st, 7)) mismatch(row, "count");
      ++row;
    }
    sqlite3_finalize(st);
    if (row != out->size()) mismatch(row, "count of candles");
    std::fprintf(stderr, "%zu candles agree\n", row);
    return true;
  }();
  (void)checked;
}

void BM_Ohlcv1m_Talvo(benchmark::State& state) {
  check_same_results();
  const size_t bars = run_stage_on_copies(state, data().docs, [](std::vector<JsonValue> input) {
    return need(exec_ohlcv(std::move(input), spec()), "exec_ohlcv");
  });
  state.SetItemsProcessed(state.iterations() * kTicks);
  state.counters["candles"] = static_cast<double>(bars);
}

void BM_Ohlcv1m_Sqlite(benchmark::State& state) {
  check_same_results();
  sqlite3_stmt* st = data().peer.prepare(kCandlesSql);
  int64_t bars = 0;
  for (auto _ : state) {
    bars = step_rows(st, [](sqlite3_stmt* row) {
      benchmark::DoNotOptimize(sqlite3_column_text(row, 0));
      for (int i = 1; i < 8; ++i) benchmark::DoNotOptimize(sqlite3_column_double(row, i));
    });
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kTicks);
  state.counters["candles"] = static_cast<double>(bars);
}

BENCHMARK(BM_Ohlcv1m_Talvo)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Ohlcv1m_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace
}  // namespace talvo
