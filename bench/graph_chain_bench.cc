// The traversal stages over a chain without an index on the path they read, against the same
// chain with one, through Engine::aggregate.
//
// Data: chains of 5,000, 10,000 and 20,000 links {"from": i, "to": i + 1}, each in two
// collections: "plain_<n>" with no index, "indexed_<n>" with a field index on "from". One
// document {"s": 0} in "start".
//
// - graph_lookup: {$graphLookup: {from, startWith: "$s", connectFromField: "to",
//   connectToField: "from", as: "r"}} then {$project: {n: {$size: "$r"}}}: every link found, one
//   level per link.
// - shortest_path: {$shortestPath: {from, source: 0, target: n, edgeFrom: "from", edgeTo: "to",
//   as: "p"}} then the path's length.
// Without the index the stage reads the collection once and answers every level from a table of
// it; with it, each level (each batch of nodes) is one indexed read. Both answers are checked
// before timing. `cpu_ms` is the process CPU time per iteration (the machine is shared).
//
// Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fixture.h"

namespace talvo {
namespace {

struct Data {
  TempDir root{"talvo-graph-chain-bench"};
  std::shared_ptr<Engine> engine = need(Engine::open(root / "db", nullptr), "Engine::open");
  std::map<int64_t, bool> built;

  Data() { need(engine->insert("start", *parse_json(R"({"s":0})")), "insert start"); }

  void build(int64_t n) {
    if (built[n]) return;
    built[n] = true;
    need(engine->create_index("indexed_" + std::to_string(n), "from"), "create_index");
    for (const char* kind : {"plain_", "indexed_"}) {
      std::vector<JsonValue> links;
      links.reserve(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        links.push_back(*parse_json("{\"from\":" + std::to_string(i) +
                                    ",\"to\":" + std::to_string(i + 1) + "}"));
      }
      need(engine->insert_many(kind + std::to_string(n), std::move(links)), "insert_many");
    }
  }
};

Data& data() {
  static Data d;
  return d;
}

JsonValue graph_pipeline(const std::string& from) {
  return *parse_json(R"([{"$graphLookup":{"from":")" + from +
                     R"(","startWith":"$s","connectFromField":"to","connectToField":"from",)"
                     R"("as":"r"}},{"$project":{"_id":0,"n":{"$size":"$r"}}}])");
}

JsonValue path_pipeline(const std::string& from, int64_t n) {
  return *parse_json(R"([{"$shortestPath":{"from":")" + from + R"(","source":0,"target":)" +
                     std::to_string(n) +
                     R"(,"edgeFrom":"from","edgeTo":"to","as":"p"}},{"$project":{"_id":0,)"
                     R"("n":{"$size":"$p"}}}])");
}

void run(benchmark::State& state, bool indexed, bool shortest) {
  const int64_t n = state.range(0);
  Data& d = data();
  d.build(n);
  const std::string from = (indexed ? "indexed_" : "plain_") + std::to_string(n);
  const JsonValue pipeline = shortest ? path_pipeline(from, n) : graph_pipeline(from);
  const std::string want = "[{\"n\":" + std::to_string(n) + "}]";
  const std::string got =
      to_json_compact(JsonValue(need(d.engine->aggregate("start", pipeline), "aggregate")));
  if (got != want) {
    std::fprintf(stderr, "%s over %s: %s, expected %s\n", shortest ? "path" : "graph", from.c_str(),
                 got.c_str(), want.c_str());
    std::abort();
  }
  cpu_timed(state, [&] { return need(d.engine->aggregate("start", pipeline), "aggregate"); });
}

void BM_graph_lookup_unindexed(benchmark::State& s) { run(s, false, false); }
void BM_graph_lookup_indexed(benchmark::State& s) { run(s, true, false); }
void BM_shortest_path_unindexed(benchmark::State& s) { run(s, false, true); }
void BM_shortest_path_indexed(benchmark::State& s) { run(s, true, true); }

BENCHMARK(BM_graph_lookup_unindexed)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_graph_lookup_indexed)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_shortest_path_unindexed)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_shortest_path_indexed)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvo
