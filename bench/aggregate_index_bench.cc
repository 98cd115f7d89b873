// Aggregations that indexes answer, through Engine::aggregate, against SQLite with indexes on
// virtual generated columns over the same documents in the same program.
//
// Data: 1,000,000 documents {"age": 18..87, "grp": "g00".."g99", "score": a float with two
// decimals in [0, 1000), "name": "user <i>", "note": 40-59 bytes} loaded through the engine
// (insert_many_text, batches of 1,000; the default layout) with a field index on age and a
// composite index on (grp, score, age), then reopened. SQLite 3.40 holds the same JSON texts in
// docs(id INTEGER PRIMARY KEY, body TEXT) (WAL, synchronous=NORMAL, every page cached) with the
// virtual generated columns age, grp and score (json_extract of the member) and the indexes
// docs_age (age) and docs_gsa (grp, score, age). SQLite 3.40 does not read an index on generated
// columns as covering (each group reads its rows), so the same queries also run over plain columns
// age_c, grp_c and score_c filled once with the same json_extract values and indexed alike
// (covering indexes: the fastest SQLite gets here, though its columns are not kept in step with
// the documents).
//
// - count: [{$match: {age: {$gte: 30, $lt: 42}}}, {$count: "n"}] (12 of 70 ages, about 1/6)
//   against `SELECT count(*) FROM docs WHERE age >= 30 AND age < 42`.
// - group: [{$group: {_id: "$grp", s: {$sum: "$score"}, a: {$avg: "$age"}, n: {$count: {}}}}]
//   (100 groups) against `SELECT grp, sum(score), avg(age), count(*) FROM docs GROUP BY grp`.
//
// Before timing, both sides' answers are compared (the count; per group the count, the average
// and the sum, sums to a relative 1e-9 since the two sides add in other orders) and talvo's route
// is checked to be the index one (AggregateTrace through aggregate_collection). `cpu_ms` is the
// process CPU time per iteration (the machine is shared).
//
// TALVO_AGG_BENCH_DOCS sets a smaller count. Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "aggregate/aggregate_entry.h"
#include "engine/engine.h"
#include "engine/pipeline_context.h"
#include "fixture.h"

namespace talvo {
namespace {

constexpr const char* kCountPipeline =
    R"([{"$match":{"age":{"$gte":30,"$lt":42}}},{"$count":"n"}])";
constexpr const char* kCountSql = "SELECT count(*) FROM docs WHERE age >= 30 AND age < 42";
constexpr const char* kGroupPipeline =
    R"([{"$group":{"_id":"$grp","s":{"$sum":"$score"},"a":{"$avg":"$age"},"n":{"$count":{}}}}])";
constexpr const char* kGroupSql =
    "SELECT grp, sum(score), avg(age), count(*) FROM docs GROUP BY grp";
constexpr const char* kCountColumnsSql =
    "SELECT count(*) FROM docs WHERE age_c >= 30 AND age_c < 42";
constexpr const char* kGroupColumnsSql =
    "SELECT grp_c, sum(score_c), avg(age_c), count(*) FROM docs GROUP BY grp_c";

int64_t doc_count() { return count_from_environment("TALVO_AGG_BENCH_DOCS", 1000000); }

std::string doc_text(int64_t i) {
  const uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  const uint64_t g = (h >> 40) % 100;
  std::string note(40 + (h >> 12) % 20, 'n');
  const uint64_t cents = (h >> 16) % 100000;
  std::string score = std::to_string(cents / 100) + "." + std::to_string(10 + cents % 90);
  return "{\"age\":" + std::to_string(18 + (h >> 8) % 70) + ",\"grp\":\"g" + (g < 10 ? "0" : "") +
         std::to_string(g) + "\",\"score\":" + score + ",\"name\":\"user " + std::to_string(i) +
         "\",\"note\":\"" + note + "\"}";
}

struct Data {
  TempDir root{"talvo-agg-index-bench"};
  std::shared_ptr<Engine> engine = reopened_engine(root / "db", [](Engine& e) {
    insert_texts(e, "docs", doc_count(), doc_text);
    need(e.create_index("docs", "age"), "create_index");
    need(e.create_composite_index("docs", {"grp", "score", "age"}), "create_composite_index");
  });
  std::shared_ptr<Collection> docs = need(engine->get_or_open_collection("docs"), "open docs");
  SqlitePeer peer{root};

  Data() {
    peer.load(doc_count(), doc_text);
    peer.exec(
        "ALTER TABLE docs ADD COLUMN age INTEGER "
        "GENERATED ALWAYS AS (json_extract(body, '$.age')) VIRTUAL");
    peer.exec(
        "ALTER TABLE docs ADD COLUMN grp TEXT "
        "GENERATED ALWAYS AS (json_extract(body, '$.grp')) VIRTUAL");
    peer.exec(
        "ALTER TABLE docs ADD COLUMN score REAL "
        "GENERATED ALWAYS AS (json_extract(body, '$.score')) VIRTUAL");
    peer.exec("CREATE INDEX docs_age ON docs (age)");
    peer.exec("CREATE INDEX docs_gsa ON docs (grp, score, age)");
    peer.exec("ALTER TABLE docs ADD COLUMN age_c INTEGER");
    peer.exec("ALTER TABLE docs ADD COLUMN grp_c TEXT");
    peer.exec("ALTER TABLE docs ADD COLUMN score_c REAL");
    peer.exec("UPDATE docs SET age_c = age, grp_c = grp, score_c = score");
    peer.exec("CREATE INDEX docs_age_c ON docs (age_c)");
    peer.exec("CREATE INDEX docs_gsa_c ON docs (grp_c, score_c, age_c)");
    peer.exec("ANALYZE");
    peer.warm();
  }
};

Data& data() {
  static Data d;
  return d;
}

struct Group {
  int64_t n = 0;
  double sum = 0, avg = 0;
};

std::vector<JsonValue> run(const char* pipeline) {
  static const JsonValue count = *parse_json(kCountPipeline);
  static const JsonValue group = *parse_json(kGroupPipeline);
  return need(data().engine->aggregate("docs", pipeline == kCountPipeline ? count : group),
              "aggregate");
}

void check_same_results() {
  static const bool checked = [] {
    Data& d = data();
    for (const char* sql : {kCountSql, kGroupSql, kCountColumnsSql, kGroupColumnsSql})
      std::fprintf(stderr, "SQLite plan of %s: %s\n", sql, d.peer.plan(sql).c_str());
    // The routes taken.
    ReadSet reads{"docs"};
    PipelineContext context(*d.engine, &reads);
    for (const char* p : {kCountPipeline, kGroupPipeline}) {
      AggregateTrace trace;
      need(aggregate_collection(*d.docs, *parse_json(p), context, &trace), "aggregate_collection");
      const AggregateRoute want =
          p == kCountPipeline ? AggregateRoute::Count : AggregateRoute::CompositeIndexGroup;
      if (trace.route != want) {
        std::fprintf(stderr, "talvo took another route for %s\n", p);
        std::abort();
      }
    }
    const auto counted = run(kCountPipeline);
    const auto groups = run(kGroupPipeline);
    for (const auto& [count_sql, group_sql] :
         {std::pair{kCountSql, kGroupSql}, std::pair{kCountColumnsSql, kGroupColumnsSql}}) {
      sqlite3_stmt* st = d.peer.prepare(count_sql);
      if (sqlite3_step(st) != SQLITE_ROW) std::abort();
      const int64_t peer_count = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
      if (counted.size() != 1 || *counted[0].get("n")->as_i64() != peer_count) {
        std::fprintf(stderr, "the counts differ\n");
        std::abort();
      }
      std::map<std::string, Group> peer;
      st = d.peer.prepare(group_sql);
      while (sqlite3_step(st) == SQLITE_ROW) {
        peer[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = {
            sqlite3_column_int64(st, 3), sqlite3_column_double(st, 1),
            sqlite3_column_double(st, 2)};
      }
      sqlite3_finalize(st);
      bool same = groups.size() == peer.size() && peer.size() == 100;
      for (const JsonValue& g : groups) {
        const auto it = peer.find(std::string(g.get("_id")->as_string()));
        same = same && it != peer.end() && *g.get("n")->as_i64() == it->second.n &&
               relative_close(*g.get("s")->as_f64(), it->second.sum) &&
               relative_close(*g.get("a")->as_f64(), it->second.avg);
      }
      if (!same) {
        std::fprintf(stderr, "the groups differ\n");
        std::abort();
      }
      std::fprintf(stderr, "count %lld; %zu groups\n", static_cast<long long>(peer_count),
                   groups.size());
    }
    return true;
  }();
  (void)checked;
}

template <class Body>
void timed(benchmark::State& state, Body&& body) {
  check_same_results();
  cpu_timed(state, body);
}

void talvo_bench(benchmark::State& state, const char* pipeline, size_t rows) {
  timed(state, [&] {
    auto out = run(pipeline);
    check(out.size() == rows, "result size");
    benchmark::DoNotOptimize(out.data());
  });
}

void sqlite_bench(benchmark::State& state, const char* sql, int64_t rows) {
  sqlite3_stmt* st = data().peer.prepare(sql);
  timed(state, [&] {
    double total = 0;
    const int64_t seen = step_rows(st, [&](sqlite3_stmt* row) {
      for (int col = 0; col < sqlite3_column_count(row); ++col)
        total += sqlite3_column_double(row, col);
    });
    check(seen == rows, "result rows");
    benchmark::DoNotOptimize(total);
  });
  sqlite3_finalize(st);
}

void BM_MatchRangeCount_Talvo(benchmark::State& state) { talvo_bench(state, kCountPipeline, 1); }
void BM_MatchRangeCount_Sqlite(benchmark::State& state) { sqlite_bench(state, kCountSql, 1); }
void BM_GroupSumAvgCount_Talvo(benchmark::State& state) { talvo_bench(state, kGroupPipeline, 100); }
void BM_GroupSumAvgCount_Sqlite(benchmark::State& state) { sqlite_bench(state, kGroupSql, 100); }
void BM_MatchRangeCount_SqliteColumns(benchmark::State& state) {
  sqlite_bench(state, kCountColumnsSql, 1);
}
void BM_GroupSumAvgCount_SqliteColumns(benchmark::State& state) {
  sqlite_bench(state, kGroupColumnsSql, 100);
}

BENCHMARK(BM_MatchRangeCount_Talvo)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_MatchRangeCount_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_MatchRangeCount_SqliteColumns)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_GroupSumAvgCount_Talvo)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_GroupSumAvgCount_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_GroupSumAvgCount_SqliteColumns)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace
}  // namespace talvo
