// ValueReads: a reader without an index is read once per stage run and its table answers every
// level with what the level's read would have given, in the same order; a reader with one is
// read level by level. Checked through both traversal stages over one in-memory collection.
#include "aggregate/value_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aggregate/graph_lookup_stage.h"
#include "aggregate/pipeline.h"
#include "aggregate/shortest_path_stage.h"
#include "memory_reader.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;
using talvo::testing::MemoryReader;

// A MemoryReader that reports no index: the stages then read it whole.
class ScanReader : public MemoryReader {
 public:
  using MemoryReader::MemoryReader;
  bool reads_by_value(std::string_view, std::string_view) override { return false; }
};

std::vector<JsonValue> edges() {
  return json(R"([
    {"_id":1,"a":1,"b":2,"w":1},{"_id":2,"a":2,"b":3,"w":1},{"_id":3,"a":1,"b":3,"w":3},
    {"_id":4,"a":3,"b":1,"w":1},{"_id":5,"a":3.0,"b":4,"w":1,"k":"x"},{"_id":6,"b":1,"w":1},
    {"_id":7,"a":null,"b":5,"w":1},{"_id":8,"a":[1,2],"b":6,"w":1},{"_id":9,"a":"[1,2]","b":7},
    {"_id":10,"a":{"p":1},"b":8,"w":1},{"_id":11,"a":4,"b":[2,3],"w":1}
  ])")
      .as_array();
}

std::vector<JsonValue> inputs() {
  return json(R"([{"s":1,"t":4},{"s":[1,2],"t":3},{"s":null,"t":1},{"s":[[1,2]],"t":7},
                  {"s":{"p":1},"t":8},{"s":"x","t":"x"},{"s":4,"t":2}])")
      .as_array();
}

Stage stage_of(const std::string& text) {
  auto p = parse_pipeline(json(text));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().display());
  return p ? (*p)[0] : Stage{};
}

TEST(ValueReads, OneReadAnswersEveryLevelAsTheLevelReadsWould) {
  const std::vector<std::string> graphs = {
      R"([{"$graphLookup":{"from":"g","startWith":"$s","connectFromField":"b",)"
      R"("connectToField":"a","as":"r","depthField":"d"}}])",
      R"([{"$graphLookup":{"from":"g","startWith":"$s","connectFromField":"b",)"
      R"("connectToField":"a","as":"r","maxDepth":1,"restrictSearchWithMatch":{"w":1}}}])",
  };
  for (const std::string& text : graphs) {
    SCOPED_TRACE(text);
    const Stage stage = stage_of(text);
    const auto& spec = std::get<GraphLookupSpec>(stage.payload);
    MemoryReader levels(edges());
    ScanReader once(edges());
    auto want = exec_graph_lookup(inputs(), spec, levels);
    auto got = exec_graph_lookup(inputs(), spec, once);
    ASSERT_TRUE(want.has_value() && got.has_value());
    EXPECT_EQ(to_json_compact(JsonValue(*got)), to_json_compact(JsonValue(*want)));
    EXPECT_GT(levels.finds, 7u);
    EXPECT_EQ(once.finds, 1u);
  }
  const std::vector<std::pair<std::string, size_t>> paths = {
      {R"([{"$shortestPath":{"from":"g","source":"$s","target":"$t","edgeFrom":"a","edgeTo":"b",)"
       R"("weight":"w","as":"p","costField":"c"}}])",
       1},
      {R"([{"$shortestPath":{"from":"g","source":"$s","target":"$t","edgeFrom":"a","edgeTo":"b",)"
       R"("as":"p","undirected":true,"restrictSearchWithMatch":{"k":{"$exists":false}}}}])",
       2},
  };
  for (const auto& [text, reads] : paths) {
    SCOPED_TRACE(text);
    const Stage stage = stage_of(text);
    const auto& spec = std::get<ShortestPathSpec>(stage.payload);
    MemoryReader levels(edges());
    ScanReader once(edges());
    auto want = exec_shortest_path(inputs(), spec, levels);
    auto got = exec_shortest_path(inputs(), spec, once);
    ASSERT_EQ(want.has_value(), got.has_value());
    if (!want) {
      EXPECT_EQ(got.error().display(), want.error().display());
      continue;
    }
    EXPECT_EQ(to_json_compact(JsonValue(*got)), to_json_compact(JsonValue(*want)));
    EXPECT_EQ(once.finds, reads);
  }
}

// The table is charged to the run's budget while the stage runs, and refused past it.
TEST(ValueReads, TheTableCountsAgainstTheBudget) {
  const Stage stage =
      stage_of(R"([{"$graphLookup":{"from":"g","startWith":"$s","connectFromField":"b",)"
               R"("connectToField":"a","as":"r"}}])");
  const auto& spec = std::get<GraphLookupSpec>(stage.payload);
  {
    ScanReader once(edges());
    MemoryBudget budget(1 << 20);
    once.use_budget(budget);
    ASSERT_TRUE(exec_graph_lookup(inputs(), spec, once).has_value());
    // What stays counted is the documents found; the table's share went with the stage.
    uint64_t found = 0;
    const auto second = exec_graph_lookup(inputs(), spec, once);
    ASSERT_TRUE(second.has_value());
    for (const JsonValue& d : *second) {
      for (const JsonValue& f : d.get("r")->as_array()) found += approx_json_bytes(f);
    }
    EXPECT_EQ(budget.used(), 2 * found);
  }
  ScanReader once(edges());
  MemoryBudget budget(512);
  once.use_budget(budget);
  auto r = exec_graph_lookup(inputs(), spec, once);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "invalid query: $graphLookup needs more memory than the query memory budget of 512 "
            "bytes allows; narrow the query or raise TALVO_QUERY_MEMORY_BYTES");
}

}  // namespace
}  // namespace talvo
