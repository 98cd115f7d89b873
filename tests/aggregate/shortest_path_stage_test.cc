// $shortestPath: options parsed by the pipeline parser, then the executor over input documents,
// reading edge collections through an in-memory reader that counts its reads; a randomized
// comparison against a plain Dijkstra; the settled-node budget.
#include "aggregate/shortest_path_stage.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "aggregate/pipeline.h"
#include "memory_reader.h"
#include "query/index_value.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;
using talvo::testing::MemoryReader;

ShortestPathSpec spec_of(const std::string& options) {
  auto p = parse_pipeline(json("[{\"$shortestPath\":" + options + "}]"));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().display());
  if (!p) return {};
  return std::get<ShortestPathSpec>((*p)[0].payload);
}

std::vector<JsonValue> edges(const char* text) { return json(text).as_array(); }

// The "_id"s of the path's edges, blank-separated, then " cost=" and the cost member's text.
std::string outcome_of(const JsonValue& doc) {
  std::string out;
  const JsonValue* path = doc.get("p");
  if (path == nullptr || !path->is_array()) return "<no path member>";
  for (const JsonValue& e : path->as_array()) {
    if (!out.empty()) out += ' ';
    out += to_json_compact(*e.get("_id"));
  }
  const JsonValue* cost = doc.get("c");
  return out + " cost=" + (cost != nullptr ? to_json_compact(*cost) : "<none>");
}

// 1 -> 2 -> 3 at weight 1 each, and 1 -> 3 directly at 5.
constexpr const char* kTriangle =
    R"([{"_id":1,"a":1,"b":2,"w":1},{"_id":2,"a":2,"b":3,"w":1},{"_id":3,"a":1,"b":3,"w":5}])";

TEST(ShortestPathStage, Searches) {
  struct Case {
    const char* edges;
    const char* extra;  // further options, each followed by a comma
    const char* input;
    const char* want;  // outcome_of the output
    size_t finds;
    std::vector<std::string> filters;  // checked when not empty
  };
  const Case cases[] = {
      // The cheaper path of two edges; node 3, queued unloaded, joins node 2's batch.
      {kTriangle,
       R"("weight":"w",)",
       R"({"s":1,"t":3})",
       "1 2 cost=2.0",
       2,
       {R"({"a":{"$in":[1]}})", R"({"a":{"$in":[2,3]}})"}},
      // Without a weight each edge costs 1: the fewest edges win.
      {kTriangle, "", R"({"s":1,"t":3})", "3 cost=1.0", 2, {}},
      // maxCost: a target at exactly the limit is found, one above it is not.
      {kTriangle, R"("weight":"w","maxCost":2,)", R"({"s":1,"t":3})", "1 2 cost=2.0", 2, {}},
      {kTriangle, R"("weight":"w","maxCost":1.5,)", R"({"s":1,"t":3})", " cost=null", 2, {}},
      // Directed: no way back from 3; the reachable graph is exhausted after one find.
      {kTriangle, R"("weight":"w",)", R"({"s":3,"t":1})", " cost=null", 1, {}},
      // Undirected: two finds per batch; the path holds the stored edges unchanged.
      {kTriangle,
       R"("weight":"w","undirected":true,)",
       R"({"s":3,"t":1})",
       "2 1 cost=2.0",
       4,
       {R"({"a":{"$in":[3]}})", R"({"b":{"$in":[3]}})", R"({"a":{"$in":[2,1]}})",
        R"({"b":{"$in":[2,1]}})"}},
      // Source and target one node (2 and 2.0): no find, an empty path costing 0.
      {kTriangle, R"("weight":"w",)", R"({"s":2,"t":2.0})", " cost=0.0", 0, {}},
      // A null or missing end: no find, no path.
      {kTriangle, "", R"({"t":3})", " cost=null", 0, {}},
      {kTriangle, "", R"({"s":1,"t":null})", " cost=null", 0, {}},
      {kTriangle, "", R"({"s":null,"t":null})", " cost=null", 0, {}},
      // 1.0 and 1, 2.0 and 2 are one node; a node is looked up under the value it was met by.
      {R"([{"_id":1,"a":1,"b":2.0},{"_id":2,"a":2,"b":3}])",
       "",
       R"({"s":1.0,"t":3})",
       "1 2 cost=2.0",
       2,
       {R"({"a":{"$in":[1.0]}})", R"({"a":{"$in":[2.0]}})"}},
      // Equal costs: the path whose last edge was relaxed first wins.
      {R"([{"_id":1,"a":1,"b":2},{"_id":2,"a":1,"b":3},{"_id":3,"a":3,"b":4},)"
       R"({"_id":4,"a":2,"b":4}])",
       "",
       R"({"s":1,"t":4})",
       "1 4 cost=2.0",
       2,
       {}},
      // Parallel edges: the cheaper one; with equal weights the one read first.
      {R"([{"_id":1,"a":1,"b":2,"w":3},{"_id":2,"a":1,"b":2,"w":2.5},{"_id":3,"a":1,"b":2,"w":2.5}])",
       R"("weight":"w",)",
       R"({"s":1,"t":2})",
       "2 cost=2.5",
       1,
       {}},
      // Weights of 0 and -0 are accepted.
      {R"([{"_id":1,"a":1,"b":2,"w":0},{"_id":2,"a":2,"b":3,"w":-0.0}])",
       R"("weight":"w",)",
       R"({"s":1,"t":3})",
       "1 2 cost=0.0",
       2,
       {}},
      // A cost past the float range is written as null.
      {R"([{"_id":1,"a":1,"b":2,"w":1e308},{"_id":2,"a":2,"b":3,"w":1e308}])",
       R"("weight":"w",)",
       R"({"s":1,"t":3})",
       "1 2 cost=null",
       2,
       {}},
      // The restriction is ANDed into every find.
      {kTriangle,
       R"("weight":"w","restrictSearchWithMatch":{"w":{"$lt":5}},)",
       R"({"s":1,"t":3})",
       "1 2 cost=2.0",
       2,
       {R"({"$and":[{"a":{"$in":[1]}},{"w":{"$lt":5}}]})",
        R"({"$and":[{"a":{"$in":[2]}},{"w":{"$lt":5}}]})"}},
      // Nested paths for the edge fields and the weight.
      {R"([{"_id":1,"e":{"from":"x","to":"y"},"m":{"w":4}}])",
       R"("weight":"m.w",)",
       R"({"s":"x","t":"y"})",
       "1 cost=4.0",
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.edges) + c.extra + c.input);
    MemoryReader reader(edges(c.edges), "e");
    std::string options = std::string("{") + c.extra +
                          R"("from":"e","source":"$s","target":"$t","as":"p","costField":"c",)";
    options += std::string(c.edges).find("\"e\":{") != std::string::npos
                   ? R"("edgeFrom":"e.from","edgeTo":"e.to"})"
                   : R"("edgeFrom":"a","edgeTo":"b"})";
    const ShortestPathSpec spec = spec_of(options);
    auto out = exec_shortest_path({json(c.input)}, spec, reader);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(outcome_of((*out)[0]), c.want);
    EXPECT_EQ(reader.finds, c.finds);
    if (!c.filters.empty()) {
      EXPECT_EQ(reader.filters, c.filters);
    }
    EXPECT_EQ(reader.collections, std::vector<std::string>(c.finds, "e"));
  }
}

TEST(ShortestPathStage, BadWeights) {
  struct Case {
    const char* edges;
    const char* want;
  };
  const Case cases[] = {
      {R"([{"_id":1,"a":1,"b":2}])",
       R"(invalid pipeline: $shortestPath: edge has no numeric 'w' weight: {"_id":1,"a":1,"b":2})"},
      {R"([{"_id":1,"a":1,"b":2,"w":"5"}])",
       R"(invalid pipeline: $shortestPath: edge has no numeric 'w' weight: {"_id":1,"a":1,"b":2,"w":"5"})"},
      {R"([{"_id":1,"a":1,"b":2,"w":null}])",
       R"(invalid pipeline: $shortestPath: edge has no numeric 'w' weight: {"_id":1,"a":1,"b":2,"w":null})"},
      {R"([{"_id":1,"a":1,"b":2,"w":1e400}])",
       R"(invalid pipeline: $shortestPath: edge has no numeric 'w' weight: {"_id":1,"a":1,"b":2,"w":1e400})"},
      {R"([{"_id":1,"a":1,"b":2,"w":-0.5}])",
       "invalid pipeline: $shortestPath: negative or non-finite weight -0.5 \u2014 Dijkstra "
       "requires non-negative weights"},
      {R"([{"_id":1,"a":1,"b":2,"w":-1E2}])",
       "invalid pipeline: $shortestPath: negative or non-finite weight -100 \u2014 Dijkstra "
       "requires non-negative weights"},
      // A bad edge fails the stage when it is loaded, although the target is reached without it.
      {R"([{"_id":1,"a":1,"b":2,"w":1},{"_id":2,"a":1,"b":3,"w":-2}])",
       "invalid pipeline: $shortestPath: negative or non-finite weight -2 \u2014 Dijkstra "
       "requires non-negative weights"},
  };
  const ShortestPathSpec spec =
      spec_of(R"({"from":"e","source":"$s","target":"$t","edgeFrom":"a","edgeTo":"b","weight":"w",)"
              R"("as":"p","costField":"c"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edges);
    MemoryReader reader(edges(c.edges), "e");
    auto out = exec_shortest_path({json(R"({"s":1,"t":2})")}, spec, reader);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), c.want);
  }
}

// One output per input, in order; a non-object passes unchanged; each input searches afresh
// (its edges are read again); a read error ends the stage with nothing returned.
TEST(ShortestPathStage, SeveralInputsAndErrors) {
  const ShortestPathSpec spec =
      spec_of(R"({"from":"e","source":"$s","target":"$t","edgeFrom":"a","edgeTo":"b","weight":"w",)"
              R"("as":"p","costField":"c"})");
  {
    MemoryReader reader(edges(kTriangle), "e");
    auto out = exec_shortest_path(
        json(R"([{"s":1,"t":3},7,{"p":"old","s":1,"t":2,"c":1}])").as_array(), spec, reader);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ(outcome_of((*out)[0]), "1 2 cost=2.0");
    EXPECT_EQ(to_json_compact((*out)[1]), "7");
    EXPECT_EQ(to_json_compact((*out)[2]),
              R"({"p":[{"_id":1,"a":1,"b":2,"w":1}],"s":1,"t":2,"c":1.0})");
    EXPECT_EQ(reader.finds, 3u);
  }
  MemoryReader reader(edges(kTriangle), "e");
  reader.fail_at(3);
  auto out = exec_shortest_path(json(R"([{"s":1,"t":3},{"s":1,"t":3}])").as_array(), spec, reader);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "io error: edge store unreadable");
}

// Without costField only the path is written.
TEST(ShortestPathStage, NoCostField) {
  const ShortestPathSpec spec =
      spec_of(R"({"from":"e","source":1,"target":3,"edgeFrom":"a","edgeTo":"b","as":"p"})");
  MemoryReader reader(edges(kTriangle), "e");
  auto out = exec_shortest_path({json(R"({"x":0})")}, spec, reader);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(to_json_compact((*out)[0]), R"({"x":0,"p":[{"_id":3,"a":1,"b":3,"w":5}]})");
}

// Random small graphs, directed and undirected, against an O(n^2) Dijkstra over the same edges:
// the same cost (weights are quarters, so every sum is exact), and a path that runs edge by edge
// from the source to the target and adds up to that cost. Node values are sometimes written as
// floats (3.0) to exercise node identity.
TEST(ShortestPathStage, MatchesPlainDijkstraOnRandomGraphs) {
  std::mt19937_64 rng(20240611);
  const double inf = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 300; ++round) {
    const int n = 2 + static_cast<int>(rng() % 30);
    const int m = static_cast<int>(rng() % (3 * n + 1));
    const bool undirected = rng() % 2 == 0;
    struct E {
      int a, b;
      double w;
    };
    std::vector<E> list;
    std::vector<JsonValue> docs;
    auto node_json = [&](int v) {
      return rng() % 4 == 0 ? JsonValue::number(std::to_string(v) + ".0") : JsonValue(v);
    };
    for (int i = 0; i < m; ++i) {
      E e{static_cast<int>(rng() % n), static_cast<int>(rng() % n),
          static_cast<double>(rng() % 40) / 4.0};
      list.push_back(e);
      JsonValue d = JsonValue::object();
      d.as_object().push_back_unchecked("_id", JsonValue(i));
      d.as_object().push_back_unchecked("a", node_json(e.a));
      d.as_object().push_back_unchecked("b", node_json(e.b));
      d.as_object().push_back_unchecked("w", JsonValue(e.w));
      docs.push_back(std::move(d));
    }
    const int s = static_cast<int>(rng() % n);
    const int t = static_cast<int>(rng() % n);

    std::vector<double> dist(n, inf);
    std::vector<bool> done(n, false);
    dist[s] = 0;
    for (int k = 0; k < n; ++k) {
      int u = -1;
      for (int v = 0; v < n; ++v) {
        if (!done[v] && dist[v] < inf && (u < 0 || dist[v] < dist[u])) u = v;
      }
      if (u < 0) break;
      done[u] = true;
      for (const E& e : list) {
        if (e.a == u && dist[u] + e.w < dist[e.b]) dist[e.b] = dist[u] + e.w;
        if (undirected && e.b == u && dist[u] + e.w < dist[e.a]) dist[e.a] = dist[u] + e.w;
      }
    }

    MemoryReader reader(docs, "e");
    const ShortestPathSpec spec =
        spec_of(std::string(R"({"from":"e","source":"$s","target":"$t","edgeFrom":"a",)") +
                R"("edgeTo":"b","weight":"w","as":"p","costField":"c","undirected":)" +
                (undirected ? "true" : "false") + "}");
    JsonValue input = JsonValue::object();
    input.as_object().push_back_unchecked("s", node_json(s));
    input.as_object().push_back_unchecked("t", node_json(t));
    auto out = exec_shortest_path({input}, spec, reader);
    SCOPED_TRACE("round " + std::to_string(round) + " s=" + std::to_string(s) +
                 " t=" + std::to_string(t) + (undirected ? " undirected" : " directed"));
    ASSERT_TRUE(out.has_value()) << out.error();
    const JsonValue& doc = (*out)[0];
    const JsonValue* cost = doc.get("c");
    ASSERT_NE(cost, nullptr);
    if (dist[t] == inf) {
      EXPECT_TRUE(cost->is_null());
      EXPECT_TRUE(doc.get("p")->as_array().empty());
      continue;
    }
    ASSERT_TRUE(cost->is_number()) << to_json_compact(doc);
    EXPECT_EQ(*cost->as_f64(), dist[t]);
    // Walk the path.
    int at = s;
    double sum = 0;
    for (const JsonValue& e : doc.get("p")->as_array()) {
      const E& edge = list[static_cast<size_t>(*e.get("_id")->as_i64())];
      if (edge.a == at) {
        at = edge.b;
      } else {
        ASSERT_TRUE(undirected && edge.b == at) << to_json_compact(doc);
        at = edge.a;
      }
      sum += edge.w;
    }
    EXPECT_EQ(at, t) << to_json_compact(doc);
    EXPECT_EQ(sum, dist[t]);
    // Batching: never more reads than settled nodes allow.
    EXPECT_LE(reader.finds, static_cast<size_t>(undirected ? 2 * n : n));
  }
}

// A star: node 0 with an edge to each of `leaves` nodes, none leading on, and a target that is
// never reached, so every node is settled.
std::vector<JsonValue> star(size_t leaves) {
  std::vector<JsonValue> docs;
  docs.reserve(leaves);
  for (size_t i = 1; i <= leaves; ++i) {
    JsonValue d = JsonValue::object();
    d.as_object().push_back_unchecked("_id", JsonValue(static_cast<uint64_t>(i)));
    d.as_object().push_back_unchecked("a", JsonValue(0));
    d.as_object().push_back_unchecked("b", JsonValue(static_cast<uint64_t>(i)));
    docs.push_back(std::move(d));
  }
  return docs;
}

TEST(ShortestPathStage, SettledNodeBudget) {
  const ShortestPathSpec spec = spec_of(
      R"({"from":"e","source":0,"target":-1,"edgeFrom":"a","edgeTo":"b","as":"p","costField":"c"})");
  {
    MemoryReader reader(star(kShortestPathMaxSettled - 1), "e");  // the centre makes 500000
    reader.index_on("a");
    auto out = exec_shortest_path({JsonValue::object()}, spec, reader);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(to_json_compact((*out)[0]), R"({"p":[],"c":null})");
    // The leaves are loaded 64 to a read: the centre alone, then batches of 64.
    EXPECT_EQ(reader.finds, 1 + (kShortestPathMaxSettled - 1 + 63) / 64);
  }
  MemoryReader reader(star(kShortestPathMaxSettled), "e");
  reader.index_on("a");
  auto out = exec_shortest_path({JsonValue::object()}, spec, reader);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(),
            "invalid pipeline: $shortestPath settled more than 500000 nodes \u2014 bound the "
            "search with maxCost or restrictSearchWithMatch");
}

}  // namespace
}  // namespace talvo
