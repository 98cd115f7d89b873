// Engine::aggregate (snapshot registration, live run, change check) against the aggregate entry
// alone and against SQLite, and the run as of the snapshot that a change forces.
//
// Data: 1,000,000 documents {"age": 18..87, "score": two decimals, "city": one of six, "note":
// 40-60 bytes} loaded through the engine (insert_many_text, batches of 1,000; default layout) and
// reopened; SQLite 3.40 holds the same JSON texts in docs(id INTEGER PRIMARY KEY, body TEXT)
// (WAL, synchronous=NORMAL, every page cached). No index on either side.
//
// Pipeline: [{$match: {city: "Oslo"}}, {$group: {_id: "$age", n: {$sum: 1}, s: {$sum: "$score"}}}]
// (about 1/6 match, 70 groups), against
//   SELECT json_extract(body, '$.age'), count(*), sum(json_extract(body, '$.score')) FROM docs
//   WHERE json_extract(body, '$.city') = 'Oslo' GROUP BY 1
// with every row read out.
//
// - engine_aggregate: `Engine::aggregate`, no concurrent writes (one live run).
// - aggregate_collection: the aggregate entry alone over the open collection with the engine's
//   live reader (no registration, no check).
// - forced_snapshot: `Engine::aggregate` with the test seam inserting one document into the
//   collection between the live run and the check, so every call also runs as of the snapshot.
// - at_snapshot: `aggregate_at_snapshot` alone at a snapshot registered before the loop.
// - sqlite_group: the query above.
// Before timing, the groups of all four talvo runs and SQLite's are compared. `cpu_ms` is the
// process CPU time per iteration (the machine is shared; talvo's find uses the work pool).
//
// TALVO_AGG_BENCH_DOCS sets a smaller count. Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "aggregate/aggregate_entry.h"
#include "engine/engine.h"
#include "engine/pipeline_context.h"
#include "fixture.h"

namespace talvo {
namespace {

const char* const kCities[] = {"Oslo", "Lisbon", "Tallinn", "Porto", "Kyoto", "Quito"};
constexpr const char* kPipeline =
    R"([{"$match":{"city":"Oslo"}},
        {"$group":{"_id":"$age","n":{"$sum":1},"s":{"$sum":"$score"}}}])";
constexpr const char* kSql =
    "SELECT json_extract(body, '$.age'), count(*), sum(json_extract(body, '$.score')) FROM docs "
    "WHERE json_extract(body, '$.city') = 'Oslo' GROUP BY 1";

int64_t doc_count() { return count_from_environment("TALVO_AGG_BENCH_DOCS", 1000000); }

std::string doc_text(int64_t i) {
  const uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  std::string note = "note " + std::to_string(h % 1000000007) + " ";
  note.append(20 + h % 20, 'x');
  return "{\"age\":" + std::to_string(18 + (h >> 8) % 70) +
         ",\"score\":" + std::to_string((h >> 16) % 100) + "." +
         std::to_string(10 + (h >> 24) % 90) + ",\"city\":\"" + kCities[(h >> 32) % 6] +
         "\",\"note\":\"" + note + "\"}";
}

struct Data {
  TempDir root{"talvo-engine-agg-bench"};
  std::shared_ptr<Engine> engine = reopened_engine(
      root / "db", [](Engine& e) { insert_texts(e, "docs", doc_count(), doc_text); });
  std::shared_ptr<Collection> docs = need(engine->get_or_open_collection("docs"), "open docs");
  JsonValue pipeline = *parse_json(kPipeline);
  SqlitePeer peer{root};

  Data() {
    peer.load(doc_count(), doc_text);
    peer.warm();
  }
};

Data& data() {
  static Data d;
  return d;
}

// "age:n:s" per group, sorted; sums rounded to cents (the two sides add in other orders).
using Groups = std::vector<std::string>;
std::string group_line(int64_t age, int64_t n, double s) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%lld:%lld:%.2f", static_cast<long long>(age),
                static_cast<long long>(n), s);
  return buf;
}
Groups groups_of(const std::vector<JsonValue>& out) {
  Groups g;
  for (const JsonValue& d : out) {
    g.push_back(group_line(*d.get("_id")->as_i64(), *d.get("n")->as_i64(), *d.get("s")->as_f64()));
  }
  std::sort(g.begin(), g.end());
  return g;
}

std::vector<JsonValue> entry_alone() {
  Data& d = data();
  ReadSet reads{"docs"};
  PipelineContext context(*d.engine, &reads);
  return need(aggregate_collection(*d.docs, d.pipeline, context), "aggregate_collection");
}

void insert_one_through_seam(bool on) {
  Engine& e = *data().engine;
  if (!on) {
    e.set_aggregate_seam_for_testing(nullptr);
    return;
  }
  // A city no $match keeps, so the groups stay the same.
  e.set_aggregate_seam_for_testing([&e] {
    need(e.insert("docs", *parse_json(R"({"age":20,"score":1.5,"city":"Nowhere"})")), "insert");
  });
}

void check_same_results() {
  static const bool checked = [] {
    Data& d = data();
    Groups peer;
    sqlite3_stmt* st = d.peer.prepare(kSql);
    step_rows(st, [&](sqlite3_stmt* row) {
      peer.push_back(group_line(sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1),
                                sqlite3_column_double(row, 2)));
    });
    sqlite3_finalize(st);
    std::sort(peer.begin(), peer.end());
    if (groups_of(need(d.engine->aggregate("docs", d.pipeline), "aggregate")) != peer ||
        groups_of(entry_alone()) != peer) {
      std::fprintf(stderr, "the live groups differ from SQLite's\n");
      std::abort();
    }
    const uint64_t runs = d.engine->snapshot_aggregation_runs();
    insert_one_through_seam(true);
    const Groups forced = groups_of(need(d.engine->aggregate("docs", d.pipeline), "forced"));
    insert_one_through_seam(false);
    if (forced != peer || d.engine->snapshot_aggregation_runs() != runs + 1) {
      std::fprintf(stderr, "the forced snapshot run differs or did not run\n");
      std::abort();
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

void BM_engine_aggregate(benchmark::State& state) {
  timed(state, [] { return need(data().engine->aggregate("docs", data().pipeline), "aggregate"); });
}

void BM_aggregate_collection(benchmark::State& state) { timed(state, entry_alone); }

void BM_forced_snapshot(benchmark::State& state) {
  check_same_results();
  insert_one_through_seam(true);
  timed(state, [] { return need(data().engine->aggregate("docs", data().pipeline), "forced"); });
  insert_one_through_seam(false);
}

void BM_at_snapshot(benchmark::State& state) {
  check_same_results();
  Engine& e = *data().engine;
  uint64_t snap;
  {
    std::unique_lock gate(e.write_gate());
    snap = e.snapshot_registry()->snapshot_register();
  }
  timed(state, [&] {
    return need(e.aggregate_at_snapshot("docs", data().pipeline, snap), "aggregate_at_snapshot");
  });
  e.snapshot_registry()->snapshot_release(snap);
}

void BM_sqlite_group(benchmark::State& state) {
  check_same_results();
  sqlite3_stmt* st = data().peer.prepare(kSql);
  cpu_timed(state, [&] {
    double total = 0;
    step_rows(st, [&](sqlite3_stmt* row) {
      total += static_cast<double>(sqlite3_column_int64(row, 0) + sqlite3_column_int64(row, 1)) +
               sqlite3_column_double(row, 2);
    });
    return total;
  });
  sqlite3_finalize(st);
}

BENCHMARK(BM_engine_aggregate)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_aggregate_collection)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_forced_snapshot)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_at_snapshot)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_sqlite_group)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
