// The traversal stages over a collection without an index on the path they read: one read of the
// collection filed by that path answers every level, and the answers are those of the same
// pipeline over the same documents with an index (which reads level by level), live and as of a
// snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/snapshot_read.h"
#include "engine_test_util.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

std::string text_of(const Result<std::vector<JsonValue>>& r) {
  if (!r) return "error: " + r.error().display();
  return to_json_compact(JsonValue(*r));
}

// Graphs with cycles, arrays of next values, missing and null fields, arrays and mixed number
// forms in the connect-to field, and documents the restriction drops.
constexpr const char* kNodes = R"([
  {"name":"a","to":"b","from":"a","kind":"x"},
  {"name":"b","to":["c","d"],"from":"b","kind":"x"},
  {"name":"c","to":"a","from":"c","kind":"y"},
  {"name":"d","to":["e",null],"from":"d"},
  {"name":"e","from":"e","kind":"x"},
  {"name":"f","to":"g","kind":"x"},
  {"name":"n","to":1,"from":null},
  {"name":"one","to":"z","from":1.0},
  {"name":"one-int","to":"a","from":1},
  {"name":"arr","to":"a","from":["b","c"]},
  {"name":"arr-text","to":"b","from":"[\"b\",\"c\"]"},
  {"name":"b2","to":"d","from":"b","kind":"y"},
  {"name":"deep","to":"a","from":{"x":1}},
  {"name":"obj","to":{"x":1},"from":"o"}
])";

constexpr const char* kEdges = R"([
  {"s":1,"t":2,"w":1},{"s":2,"t":3,"w":1},{"s":1,"t":3,"w":5},{"s":3,"t":4,"w":1},
  {"s":4,"t":1,"w":1},{"s":2,"t":5,"w":0.5},{"s":5,"t":4,"w":0.5},{"s":6,"t":7,"w":1},
  {"s":4.0,"t":8,"w":2},{"s":8,"w":1},{"t":9,"w":1}
])";

struct Db {
  TempDir tmp;
  std::shared_ptr<Engine> engine = open_engine(tmp.path());

  explicit Db(bool indexed) {
    if (indexed) {
      for (const char* field : {"from", "s", "t"}) {
        const char* collection = field[0] == 'f' ? "nodes" : "edges";
        auto r = engine->create_index(collection, field);
        EXPECT_TRUE(r.has_value()) << r.error().display();
      }
    }
    fill("nodes", kNodes);
    fill("edges", kEdges);
    engine->insert("starts", json(R"({"start":"a","src":1,"dst":4})"));
    engine->insert("starts", json(R"({"start":["b","e"],"src":2,"dst":1})"));
    engine->insert("starts", json(R"({"start":null,"src":6,"dst":6})"));
    engine->insert("starts", json(R"({"start":1,"src":9,"dst":7})"));
    engine->insert("starts", json(R"({"start":["b","c"],"src":1,"dst":8})"));
    engine->insert("starts", json(R"({"start":{"x":1},"src":4,"dst":9})"));
  }
  void fill(const char* collection, const char* docs) {
    const JsonValue all = json(docs);
    for (const JsonValue& d : all.as_array()) {
      auto id = engine->insert(collection, d);
      ASSERT_TRUE(id.has_value()) << id.error().display();
    }
  }
};

TEST(GraphReads, SameAnswersWithAndWithoutAnIndex) {
  const std::vector<std::string> pipelines = {
      R"([{"$graphLookup":{"from":"nodes","startWith":"$start","connectFromField":"to",
          "connectToField":"from","as":"r"}}])",
      R"([{"$graphLookup":{"from":"nodes","startWith":"$start","connectFromField":"to",
          "connectToField":"from","as":"r","depthField":"d","maxDepth":1}}])",
      R"([{"$graphLookup":{"from":"nodes","startWith":"$start","connectFromField":"to",
          "connectToField":"from","as":"r","depthField":"d","maxDepth":0}}])",
      R"([{"$graphLookup":{"from":"nodes","startWith":"$start","connectFromField":"to",
          "connectToField":"from","as":"r","restrictSearchWithMatch":{"kind":"x"}}}])",
      R"([{"$graphLookup":{"from":"nodes","startWith":"$start","connectFromField":"to",
          "connectToField":"from","as":"r","restrictSearchWithMatch":{"kind":{"$ne":"y"}},
          "depthField":"d"}},{"$graphLookup":{"from":"nodes","startWith":"$start",
          "connectFromField":"from","connectToField":"to","as":"back"}}])",
      R"([{"$shortestPath":{"from":"edges","source":"$src","target":"$dst","edgeFrom":"s",
          "edgeTo":"t","weight":"w","as":"p","costField":"c"}}])",
      R"([{"$shortestPath":{"from":"edges","source":"$src","target":"$dst","edgeFrom":"s",
          "edgeTo":"t","as":"p","costField":"c","undirected":true}}])",
      R"([{"$shortestPath":{"from":"edges","source":"$src","target":"$dst","edgeFrom":"s",
          "edgeTo":"t","weight":"w","as":"p","restrictSearchWithMatch":{"w":{"$lt":2}},
          "maxCost":3}}])",
      // A restriction that does not compile fails alike, on the first read.
      R"([{"$graphLookup":{"from":"nodes","startWith":"$start","connectFromField":"to",
          "connectToField":"from","as":"r","restrictSearchWithMatch":{"kind":{"$regex":"("}}}}])",
  };
  Db indexed(true), plain(false);
  for (const std::string& text : pipelines) {
    SCOPED_TRACE(text);
    const JsonValue p = json(text);
    const std::string want = text_of(indexed.engine->aggregate("starts", p));
    EXPECT_EQ(text_of(plain.engine->aggregate("starts", p)), want);
    // As of a snapshot, through the snapshot reader.
    const uint64_t id = plain.engine->snapshot_registry()->snapshot_register();
    EXPECT_EQ(text_of(plain.engine->aggregate_at_snapshot("starts", p, id)), want);
    plain.engine->snapshot_registry()->snapshot_release(id);
  }
  // The answers are not all empty: the traversals found something.
  const std::string first = text_of(plain.engine->aggregate("starts", json(pipelines[0])));
  EXPECT_NE(first.find(R"("name":"c")"), std::string::npos) << first;
}

// A chain long enough that a read per level over the whole collection would take minutes here:
// the table answers it, and the traversal finds every link.
TEST(GraphReads, LongUnindexedChainIsTraversed) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  constexpr int kLinks = 20000;
  std::vector<JsonValue> docs;
  docs.reserve(kLinks);
  for (int i = 0; i < kLinks; ++i) {
    docs.push_back(json("{\"from\":" + std::to_string(i) + ",\"to\":" + std::to_string(i + 1) +
                        "}"));
  }
  ASSERT_TRUE(engine->insert_many("chain", std::move(docs)).has_value());
  engine->insert("start", json(R"({"s":0})"));
  auto r = engine->aggregate(
      "start", json(R"([{"$graphLookup":{"from":"chain","startWith":"$s","connectFromField":"to",
                     "connectToField":"from","as":"r","depthField":"d"}},
                     {"$project":{"n":{"$size":"$r"}}}])"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(to_json_compact((*r)[0].as_object().find("n") ? *(*r)[0].as_object().find("n")
                                                          : JsonValue()),
            std::to_string(kLinks));
}

}  // namespace
}  // namespace talvo
