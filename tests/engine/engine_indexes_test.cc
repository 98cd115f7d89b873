// Index commands by collection name: every command resolves the name first (refusing names that
// cannot name a collection, creating new collections), then runs on the collection; what a
// reopened engine keeps of the indexes.
#include <gtest/gtest.h>

#include <functional>

#include "engine_test_util.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

std::vector<std::string> names_of(const std::vector<IndexInfo>& list) {
  std::vector<std::string> out;
  for (const IndexInfo& info : list) out.push_back(info.name + ":" + info.index_type);
  return out;
}

std::vector<uint64_t> ids_of(const std::vector<JsonValue>& docs) {
  std::vector<uint64_t> out;
  for (const JsonValue& d : docs) out.push_back(*d.get("_id")->as_u64());
  return out;
}

TEST(EngineIndexes, CommandsByNameAndWhatAReopenKeeps) {
  TempDir tmp;
  log_ops(
      tmp.path(), "docs",
      {WalOp::insert(1, stored(R"({"_id":1,"_version":1,"n":1,"body":"red apples","v":[0,0]})")),
       WalOp::insert(2, stored(R"({"_id":2,"_version":1,"n":2,"body":"green apples and red)"
                               R"( pears","v":[3,4]})")),
       WalOp::insert(3, stored(R"({"_id":3,"_version":1,"n":3,"body":"blue sky","v":[1,1]})"))});
  {
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->create_index("docs", "n"));
    ASSERT_TRUE(engine->create_unique_index("docs", "body"));
    EXPECT_EQ(engine->create_composite_index("docs", {"n", "body"}).value(), "n_body");
    ASSERT_TRUE(engine->create_text_index("docs", {"body"}));
    ASSERT_TRUE(engine->create_vector_index("docs", "v", 2, VectorMetric::Euclidean));
    EXPECT_EQ(names_of(engine->list_indexes("docs").value()),
              (std::vector<std::string>{"body:unique", "n:field", "n_body:composite", "_text:text",
                                        "_vec_v:vector"}));

    // The search results come from the collection, with their members.
    auto hits = engine->text_search("docs", "red apples", 10);
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_EQ(ids_of(*hits), (std::vector<uint64_t>{1, 2}));
    EXPECT_NE(hits->front().get("_score"), nullptr);
    const std::vector<float> q = {1, 1};
    auto near = engine->vector_search("docs", "v", q, 2);
    ASSERT_TRUE(near) << near.error().display();
    EXPECT_EQ(ids_of(*near), (std::vector<uint64_t>{3, 1}));
    EXPECT_EQ(near->front().get("_distance")->number_text(), "0.0");

    ASSERT_TRUE(engine->drop_index("docs", "n"));
    EXPECT_EQ(engine->drop_index("docs", "n").error().display(), "index not found: n");
  }

  // Field, unique, composite and text indexes come back from the catalogue; the vector index
  // lives in memory only.
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(names_of(engine->list_indexes("docs").value()),
            (std::vector<std::string>{"body:unique", "n_body:composite", "_text:text"}));
  EXPECT_EQ(ids_of(engine->text_search("docs", "pears", 10).value()), std::vector<uint64_t>{2});
  const std::vector<float> q = {1, 1};
  EXPECT_EQ(engine->vector_search("docs", "v", q, 2).error().display(),
            "invalid query: no vector index on field 'v'; create one with create_vector_index");
}

TEST(EngineIndexes, NamesAreResolvedFirst) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  const std::vector<float> q = {1};
  const std::vector<std::pair<std::string, std::function<std::string(std::string_view)>>> commands =
      {
          {"create_index", [&](auto n) { return engine->create_index(n, "a").error().display(); }},
          {"create_unique_index",
           [&](auto n) { return engine->create_unique_index(n, "a").error().display(); }},
          {"create_composite_index",
           [&](auto n) { return engine->create_composite_index(n, {"a"}).error().display(); }},
          {"create_text_index",
           [&](auto n) { return engine->create_text_index(n, {"a"}).error().display(); }},
          {"create_vector_index",
           [&](auto n) {
             return engine->create_vector_index(n, "a", 1, VectorMetric::Cosine).error().display();
           }},
          {"list_indexes", [&](auto n) { return engine->list_indexes(n).error().display(); }},
          {"drop_index", [&](auto n) { return engine->drop_index(n, "a").error().display(); }},
          {"text_search", [&](auto n) { return engine->text_search(n, "x", 1).error().display(); }},
          {"vector_search",
           [&](auto n) { return engine->vector_search(n, "a", q, 1).error().display(); }},
      };
  for (const auto& [cmd, run] : commands) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(run("a/b"), "collection not found: a/b");
    EXPECT_EQ(run(".."), "collection not found: ..");
  }
  EXPECT_EQ(listing(tmp.path()).count("a"), 0u);

  // A name never used is created, then the command runs on the empty collection.
  EXPECT_TRUE(engine->list_indexes("fresh").value().empty());
  EXPECT_TRUE(stdfs::exists(tmp / "fresh.wal"));
  EXPECT_EQ(engine->drop_index("other", "x").error().display(), "index not found: x");
  EXPECT_TRUE(stdfs::exists(tmp / "other.wal"));
  EXPECT_EQ(engine->text_search("third", "x", 5).error().display(),
            "invalid query: no text index on this collection; create one with create_text_index");
  ASSERT_TRUE(engine->create_text_index("third", {"t"}));
  EXPECT_TRUE(engine->text_search("third", "x", 5).value().empty());
}

}  // namespace
}  // namespace talvo
