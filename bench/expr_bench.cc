// Expression evaluation over decoded documents, against SQLite computing the same from the same
// documents held as JSON text.
//
// Data: 1M documents {"_id": i, "a": <integer>, "b": <half-integer float>, "t": "<RFC 3339 UTC
// date-time in 2024>"}; talvo holds them decoded (JsonValue), SQLite as rows of a table
// (id INTEGER PRIMARY KEY, body TEXT) with a page cache large enough to keep every row in memory,
// warmed before timing.
//
// Arithmetic: eval_expression of {"$add": ["$a", {"$multiply": ["$b", 2]}]} on every document,
// against `SELECT json_extract(body, '$.a') + json_extract(body, '$.b') * 2 FROM docs`, each
// value read out.
//
// One-day buckets: eval_expression of the DateBucket node (one day, input "$t"), which gives the
// label "YYYY-MM-DDT00:00:00Z", against
// `SELECT strftime('%Y-%m-%dT00:00:00Z', json_extract(body, '$.t')) FROM docs`, each text read out.
//
// Before timing, the first 10,000 results of each pair are compared, so both sides compute the
// same thing. One thread each; report CPU time (the machine is shared).
//
// Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "query/expr.h"
#include "util/json.h"

namespace talvo {
namespace {

constexpr int64_t kDocs = 1000000;
constexpr int64_t kChecked = 10000;

std::string doc_text(int64_t id) {
  // Spread over the year 2024 (1704067200 is 2024-01-01T00:00:00Z), about 31 s apart.
  const int64_t secs = 1704067200 + id * 31 + id % 7;
  const int64_t days = secs / 86400;
  const int64_t sod = secs % 86400;
  // Civil date within 2024 (a leap year).
  static constexpr int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t day_of_year = days - 19723;  // 19723 = days from 1970-01-01 to 2024-01-01
  int month = 0;
  while (day_of_year >= kMonthDays[month]) day_of_year -= kMonthDays[month++];
  char t[64];
  std::snprintf(t, sizeof t, "2024-%02d-%02dT%02d:%02d:%02dZ", month + 1,
                static_cast<int>(day_of_year) + 1, static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  return "{\"_id\":" + std::to_string(id) + ",\"a\":" + std::to_string(id % 1000 - 500) +
         ",\"b\":" + std::to_string(id % 97) + ".5,\"t\":\"" + t + "\"}";
}

DecodedDocsAndPeer& data() {
  static DecodedDocsAndPeer d("talvo-expr-bench", kDocs, doc_text);
  return d;
}

constexpr const char* kArithSql =
    "SELECT json_extract(body, '$.a') + json_extract(body, '$.b') * 2 FROM docs ORDER BY id";
constexpr const char* kBucketSql =
    "SELECT strftime('%Y-%m-%dT00:00:00Z', json_extract(body, '$.t')) FROM docs ORDER BY id";

Expr arith_expr() {
  return *parse_expression(*parse_json(R"({"$add": ["$a", {"$multiply": ["$b", 2]}]})"));
}

Expr bucket_expr() { return Expr::date_bucket(TimeInterval::fixed(86400), Expr::field_path("t")); }

// Both sides give the same values on the first rows.
void check_same_results() {
  static const bool checked = [] {
    const Expr arith = arith_expr();
    const Expr bucket = bucket_expr();
    sqlite3_stmt* a = data().peer.prepare(kArithSql);
    sqlite3_stmt* b = data().peer.prepare(kBucketSql);
    for (int64_t i = 0; i < kChecked; ++i) {
      if (sqlite3_step(a) != SQLITE_ROW || sqlite3_step(b) != SQLITE_ROW) std::abort();
      const JsonValue x = eval_expression(arith, data().docs[i]);
      if (x.as_f64() != sqlite3_column_double(a, 0)) {
        std::fprintf(stderr, "row %lld: %s against %f\n", static_cast<long long>(i),
                     to_json_compact(x).c_str(), sqlite3_column_double(a, 0));
        std::abort();
      }
      const JsonValue label = eval_expression(bucket, data().docs[i]);
      const char* peer = reinterpret_cast<const char*>(sqlite3_column_text(b, 0));
      if (!label.is_string() || peer == nullptr || label.as_string() != peer) {
        std::fprintf(stderr, "row %lld: %s against %s\n", static_cast<long long>(i),
                     to_json_compact(label).c_str(), peer ? peer : "NULL");
        std::abort();
      }
    }
    sqlite3_finalize(a);
    sqlite3_finalize(b);
    return true;
  }();
  (void)checked;
}

void run_talvo(benchmark::State& state, const Expr& e) {
  check_same_results();
  const auto& docs = data().docs;
  for (auto _ : state) {
    size_t nulls = 0;
    for (const JsonValue& doc : docs) {
      JsonValue v = eval_expression(e, doc);
      nulls += v.is_null();
      benchmark::DoNotOptimize(v);
    }
    if (nulls != 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void run_sqlite(benchmark::State& state, const char* sql, bool text) {
  check_same_results();
  sqlite3_stmt* st = data().peer.prepare(sql);
  for (auto _ : state) {
    const int64_t rows = step_rows(st, [&](sqlite3_stmt* row) {
      if (text) {
        benchmark::DoNotOptimize(sqlite3_column_text(row, 0));
      } else {
        benchmark::DoNotOptimize(sqlite3_column_double(row, 0));
      }
    });
    check(rows == kDocs, "every row");
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_Arithmetic_Talvo(benchmark::State& state) { run_talvo(state, arith_expr()); }
void BM_Arithmetic_Sqlite(benchmark::State& state) { run_sqlite(state, kArithSql, false); }
void BM_DayBucket_Talvo(benchmark::State& state) { run_talvo(state, bucket_expr()); }
void BM_DayBucket_Sqlite(benchmark::State& state) { run_sqlite(state, kBucketSql, true); }

BENCHMARK(BM_Arithmetic_Talvo)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Arithmetic_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_DayBucket_Talvo)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_DayBucket_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace
}  // namespace talvo
