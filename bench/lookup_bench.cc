// $lookup of 100,000 documents into a 1,000,000-document collection with a field index on the
// foreign field, against SQLite joining the same data on an index over json_extract of that field,
// in the same program.
//
// Data: "items" holds 1M documents {"sku": i, "name": "item <i>", "price": i % 1000} (i = 1..1M)
// with a field index on "sku"; "orders" holds 100k documents {"o": j, "sku": s(j), "qty": j % 10}
// whose skus are distinct and spread over the items (s(j) = j * 7919 % 1000003, so one item per
// order, a few orders pointing past the last item). talvo loads both through the engine
// (insert_many_text, batches of 1,000) and reopens it; SQLite holds the same JSON texts in two
// tables (id INTEGER PRIMARY KEY, body TEXT), WAL, synchronous=NORMAL, with an index on
// json_extract(body, '$.sku') of the items and a page cache that holds every page, warmed before
// timing.
//
// - lookup_stage: the $lookup stage alone (`exec_lookup` through the engine's live reader) over
//   the 100k orders already decoded (copied in with the timer paused): one find with a 100k-value
//   $in list, then the join.
// - find_and_lookup: the whole read as a user runs it: the find of every order, then the stage.
// - sqlite_join: SELECT o.body, i.body FROM orders o LEFT JOIN items i
//     ON json_extract(i.body, '$.sku') = json_extract(o.body, '$.sku') ORDER BY o.id
//   copying both texts out of every row (talvo hands back decoded documents).
// - aggregate_lookup: Engine::aggregate("orders", [$lookup]) as an application calls it: the
//   find of the orders, the stage, and the free of the 100k joined documents, all timed.
// - sqlite_join_generated: SQLite's best setup for the same join: a virtual generated column
//     sku AS (json_extract(body, '$.sku')) on both tables, an index on the items' column, and
//     SELECT o.body, i.body FROM orders o LEFT JOIN docs i ON i.sku = o.sku ORDER BY o.id
// Both sides are checked to join the same item to the same order before timing. One thread
// each; `cpu_ms` is the process CPU time per iteration, since the machine is shared.
//
// TALVO_LOOKUP_BENCH_ITEMS sets a smaller item count. Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "aggregate/pipeline.h"
#include "aggregate/stage_runner.h"
#include "engine/engine.h"
#include "engine/pipeline_context.h"
#include "fixture.h"

namespace talvo {
namespace {

constexpr int64_t kOrders = 100000;

int64_t item_count() { return count_from_environment("TALVO_LOOKUP_BENCH_ITEMS", 1000000); }

std::string item_text(int64_t i) {
  return "{\"sku\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
         "\",\"price\":" + std::to_string(i % 1000) + "}";
}
std::string order_text(int64_t j) {
  return "{\"o\":" + std::to_string(j) + ",\"sku\":" + std::to_string(j * 7919 % 1000003) +
         ",\"qty\":" + std::to_string(j % 10) + "}";
}

struct Data {
  TempDir root{"talvo-lookup-bench"};
  std::shared_ptr<Engine> engine = reopened_engine(root / "db", [](Engine& e) {
    insert_texts(e, "items", item_count(), item_text);
    insert_texts(e, "orders", kOrders, order_text);
    need(e.create_index("items", "sku"), "create_index");
  });
  std::vector<JsonValue> orders =
      need(engine->find_matching("orders", *parse_json("{}")), "find orders");
  Pipeline lookup = need(parse_pipeline(*parse_json(
                             R"([{"$lookup":{"from":"items","localField":"sku","foreignField":"sku",
                                            "as":"item"}}])")),
                         "parse_pipeline");
  SqlitePeer peer{root};

  Data() {
    peer.exec("CREATE TABLE orders (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    peer.load(item_count(), item_text);  // "docs" holds the items
    peer.exec("BEGIN");
    sqlite3_stmt* ins = peer.prepare("INSERT INTO orders (id, body) VALUES (?, ?)");
    for (int64_t j = 1; j <= kOrders; ++j) sqlite_insert(ins, j, order_text(j));
    sqlite3_finalize(ins);
    peer.exec("COMMIT");
    peer.exec("CREATE INDEX docs_sku ON docs (json_extract(body, '$.sku'))");
    peer.exec(
        "ALTER TABLE docs ADD COLUMN sku INTEGER "
        "GENERATED ALWAYS AS (json_extract(body, '$.sku')) VIRTUAL");
    peer.exec(
        "ALTER TABLE orders ADD COLUMN sku INTEGER "
        "GENERATED ALWAYS AS (json_extract(body, '$.sku')) VIRTUAL");
    peer.exec("CREATE INDEX docs_sku_column ON docs (sku)");
    peer.warm();
  }
};

Data& data() {
  static Data d;
  return d;
}

constexpr const char* kJoinSql =
    "SELECT o.body, i.body FROM orders o LEFT JOIN docs i "
    "ON json_extract(i.body, '$.sku') = json_extract(o.body, '$.sku') ORDER BY o.id";
constexpr const char* kGeneratedJoinSql =
    "SELECT o.body, i.body FROM orders o LEFT JOIN docs i ON i.sku = o.sku ORDER BY o.id";

const JsonValue& lookup_pipeline() {
  static const JsonValue p = *parse_json(
      R"([{"$lookup":{"from":"items","localField":"sku","foreignField":"sku","as":"item"}}])");
  return p;
}

std::vector<JsonValue> run_lookup(std::vector<JsonValue> input) {
  Data& d = data();
  ReadSet reads{"orders"};
  PipelineContext context(*d.engine, &reads);
  return need(run_stages(d.lookup, 0, std::move(input), context), "$lookup");
}

// The item name each order got, in order, "-" for none; the same from both sides.
void check_same_as(const std::vector<JsonValue>& ours, const char* sql) {
  {
    sqlite3_stmt* st = data().peer.prepare(sql);
    size_t row = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (row >= ours.size()) std::abort();
      const JsonValue& doc = ours[row++];
      const JsonValue::Array& found = doc.get("item")->as_array();
      const char* peer = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      const std::string mine = found.empty() ? "-" : to_json_compact(*found[0].get("name"));
      const std::string theirs =
          peer == nullptr ? "-" : to_json_compact(*parse_json(peer)->get("name"));
      if (found.size() > 1 || mine != theirs) {
        std::fprintf(stderr, "order %zu: %s against %s\n", row, mine.c_str(), theirs.c_str());
        std::abort();
      }
    }
    sqlite3_finalize(st);
    if (row != ours.size()) std::abort();
  }
}

void check_same_results() {
  static const bool checked = [] {
    const std::vector<JsonValue> ours = run_lookup(data().orders);
    check_same_as(ours, kJoinSql);
    check_same_as(ours, kGeneratedJoinSql);
    check_same_as(need(data().engine->aggregate("orders", lookup_pipeline()), "aggregate"),
                  kGeneratedJoinSql);
    return true;
  }();
  (void)checked;
}

void BM_lookup_stage(benchmark::State& state) {
  check_same_results();
  run_stage_on_copies(state, data().orders, run_lookup);
}

void BM_find_and_lookup(benchmark::State& state) {
  check_same_results();
  cpu_timed(state, [] {
    return run_lookup(need(data().engine->find_matching("orders", *parse_json("{}")), "find"));
  });
}

void BM_aggregate_lookup(benchmark::State& state) {
  check_same_results();
  // The free of the joined documents is part of the call an application makes, so it is timed.
  cpu_timed(state, [] {
    std::vector<JsonValue> out =
        need(data().engine->aggregate("orders", lookup_pipeline()), "aggregate");
    benchmark::DoNotOptimize(out.data());
  });
}

void sqlite_join(benchmark::State& state, const char* sql) {
  check_same_results();
  sqlite3_stmt* st = data().peer.prepare(sql);
  cpu_timed(state, [&] {
    std::vector<std::string> rows;
    rows.reserve(kOrders * 2);
    step_rows(st, [&](sqlite3_stmt* row) {
      for (int c = 0; c < 2; ++c) {
        const char* t = reinterpret_cast<const char*>(sqlite3_column_text(row, c));
        rows.emplace_back(t != nullptr ? t : "");
      }
    });
    return rows;
  });
  sqlite3_finalize(st);
}

void BM_sqlite_join(benchmark::State& state) { sqlite_join(state, kJoinSql); }
void BM_sqlite_join_generated(benchmark::State& state) { sqlite_join(state, kGeneratedJoinSql); }

BENCHMARK(BM_lookup_stage)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_find_and_lookup)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_aggregate_lookup)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_sqlite_join)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_sqlite_join_generated)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
