// $graphLookup to depth 5 over a 1,000,000-edge collection, against SQLite's WITH RECURSIVE over
// the same edges in the same program.
//
// Data: 333,334 nodes, each with 3 edges {"_id", "_version", "from": u, "to": v, "w": weight} to
// random nodes (1,000,002 edges). talvo holds them in one disk-first collection with a field
// index on "from", opened directly (no engine) and read by the executor through a ForeignReader
// over `Collection::find`; SQLite holds the JSON texts in docs(id INTEGER PRIMARY KEY, body TEXT),
// WAL mode, synchronous=NORMAL, with an index on json_extract(body, '$.from').
//
// One iteration: one input document whose start node is drawn at random (the same sequence on
// both sides); talvo runs `exec_graph_lookup` with connectFromField "to", connectToField "from",
// maxDepth 5 (six reads, about 1,100 edges found); SQLite runs
//   WITH RECURSIVE walk(node, depth) AS (SELECT ?, 0 UNION SELECT json_extract(e.body, '$.to'),
//     w.depth + 1 FROM walk w JOIN docs e ON json_extract(e.body, '$.from') = w.node
//     WHERE w.depth < 5)
//   SELECT DISTINCT e.body FROM walk w JOIN docs e ON json_extract(e.body, '$.from') = w.node
// and copies every row's text out (talvo hands back decoded documents). Both find the same
// edges (checked before timing on the first starts). Each benchmark reports `rows` (edges found
// in the last iteration) and `cpu_ms`, the process CPU time per iteration, since the machine is
// shared.
//
// TALVO_GRAPH_BENCH_EDGES sets a smaller edge count. Files live under TMPDIR (default /tmp).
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

#include "aggregate/foreign_reader.h"
#include "aggregate/graph_lookup_stage.h"
#include "aggregate/pipeline.h"
#include "collection/collection.h"
#include "fixture.h"
#include "storage/document.h"
#include "util/json.h"

namespace talvo {
namespace {

constexpr uint64_t kFanOut = 3;

uint64_t edges_from_environment() {
  const char* v = std::getenv("TALVO_GRAPH_BENCH_EDGES");
  const uint64_t n = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
  return n >= 1000 ? n : 1000000;
}
const uint64_t kNodes = (edges_from_environment() + kFanOut - 1) / kFanOut;
const uint64_t kEdges = kNodes * kFanOut;
const std::unordered_set<uint64_t> kNoTx;

// Reads one collection through its own find, as the engine's live reader does after recording
// the name.
class CollectionReader : public ForeignReader {
 public:
  explicit CollectionReader(std::shared_ptr<Collection> c) : c_(std::move(c)) {}
  Result<std::vector<JsonValue>> find(std::string_view, const JsonValue& filter) override {
    return c_->find(filter, FindOptions{});
  }

 private:
  std::shared_ptr<Collection> c_;
};

struct DataSet {
  TempDir dir{"talvo-graph-bench"};
  SqlitePeer peer{dir, {.cache_every_page = false}};
  std::shared_ptr<Collection> c;

  DataSet() {
    auto store = need(open_btree_store("edges", dir, nullptr, StorageOptions{}), "store open");
    std::mt19937_64 rng(7);
    // Edge id i leaves node (i - 1) / kFanOut: kFanOut edges per node, in node order.
    load_with_peer(
        peer.db(), kEdges,
        [&](uint64_t id) {
          JsonValue doc = JsonValue::object();
          auto& o = doc.as_object();
          o.set("_id", id);
          o.set("_version", 1);
          o.set("from", (id - 1) / kFanOut);
          o.set("to", rng() % kNodes);
          o.set("w", static_cast<double>(1 + rng() % 100) / 10.0);
          return doc;
        },
        [&](uint64_t id, BinaryJson stored) { store->put(id, *store->encode(std::move(stored))); });
    peer.exec("CREATE INDEX docs_from ON docs (json_extract(body, '$.from')); ANALYZE;");
    check(store->flush().has_value(), "flush");
    write_field_catalogue(dir, "edges", {"from"});
    store.reset();
    c = need(open_collection("edges", dir, nullptr, nullptr, std::nullopt, kNoTx), "open");
  }
};

DataSet& data() {
  static DataSet d;
  return d;
}

const GraphLookupSpec& spec() {
  static const GraphLookupSpec s = [] {
    auto p = parse_pipeline(*parse_json(
        R"([{"$graphLookup":{"from":"edges","startWith":"$start","connectFromField":"to",)"
        R"("connectToField":"from","as":"reached","maxDepth":5}}])"));
    check(p.has_value(), "parse");
    return std::get<GraphLookupSpec>((*p)[0].payload);
  }();
  return s;
}

const char* const kRecursive =
    "WITH RECURSIVE walk(node, depth) AS (SELECT ?, 0 UNION SELECT json_extract(e.body, '$.to'), "
    "w.depth + 1 FROM walk w JOIN docs e ON json_extract(e.body, '$.from') = w.node "
    "WHERE w.depth < 5) "
    "SELECT DISTINCT e.body FROM walk w JOIN docs e ON json_extract(e.body, '$.from') = w.node";

// The edges talvo finds from `start`: their ids.
std::vector<uint64_t> talvo_walk(CollectionReader& reader, uint64_t start) {
  JsonValue input = JsonValue::object();
  input.as_object().set("start", start);
  auto out = exec_graph_lookup({std::move(input)}, spec(), reader);
  check(out.has_value(), "exec_graph_lookup");
  std::vector<uint64_t> ids;
  for (const JsonValue& d : (*out)[0].get("reached")->as_array()) {
    ids.push_back(*d.get("_id")->as_u64());
  }
  return ids;
}

// The edges SQLite finds from `start`: their texts copied out, ids returned when asked.
uint64_t sqlite_walk(sqlite3_stmt* q, uint64_t start, std::vector<uint64_t>* ids) {
  sqlite3_bind_int64(q, 1, static_cast<int64_t>(start));
  uint64_t n = 0;
  std::string copy;
  while (sqlite3_step(q) == SQLITE_ROW) {
    copy.assign(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                static_cast<size_t>(sqlite3_column_bytes(q, 0)));
    benchmark::DoNotOptimize(copy);
    if (ids != nullptr) ids->push_back(*(*parse_json(copy)).get("_id")->as_u64());
    ++n;
  }
  sqlite3_reset(q);
  return n;
}

sqlite3_stmt* prepare_recursive() {
  sqlite3_stmt* q = nullptr;
  check(sqlite3_prepare_v2(data().peer.db(), kRecursive, -1, &q, nullptr) == SQLITE_OK, "prepare");
  return q;
}

// Before any timing: both sides find the same edges from the first starts.
void check_same_edges() {
  static bool done = false;
  if (done) return;
  done = true;
  CollectionReader reader(data().c);
  sqlite3_stmt* q = prepare_recursive();
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20; ++i) {
    const uint64_t start = rng() % kNodes;
    std::vector<uint64_t> a = talvo_walk(reader, start);
    std::vector<uint64_t> b;
    sqlite_walk(q, start, &b);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    check(a == b, "same edges on both sides");
  }
  sqlite3_finalize(q);
}

template <class F>
void timed(benchmark::State& state, F&& body) {
  check_same_edges();
  std::mt19937_64 rng(1);
  double cpu = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_ms();
    rows = body(rng() % kNodes);
    cpu += process_cpu_ms() - c0;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_GraphLookupDepth5_Talvo(benchmark::State& state) {
  CollectionReader reader(data().c);
  timed(state, [&](uint64_t start) { return talvo_walk(reader, start).size(); });
}
BENCHMARK(BM_GraphLookupDepth5_Talvo)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_GraphLookupDepth5_SqliteRecursive(benchmark::State& state) {
  sqlite3_stmt* q = prepare_recursive();
  timed(state, [&](uint64_t start) { return sqlite_walk(q, start, nullptr); });
  sqlite3_finalize(q);
}
BENCHMARK(BM_GraphLookupDepth5_SqliteRecursive)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace talvo
