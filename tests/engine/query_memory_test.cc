// The query memory budget through the engine: every stage that holds growing memory, and the
// operators that build large values, fail with the budget's invalid-query error once the run
// goes past it (naming the budget, its setting and what went past it), the engine answers the
// next command, and a run within the budget is untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_util.h"
#include "settings.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

constexpr uint64_t kBudget = 256 << 10;
constexpr int kDocs = 4000;

// "c": kDocs documents {"i", "k" (two values), "next" (a chain), "s" (unique, ~300 bytes),
// "arr" (50 numbers)}, and one document in "one".
struct Db {
  TempDir tmp;
  std::shared_ptr<Engine> engine = open_engine(tmp.path());

  Db() {
    const std::string pad(300, 'x');
    std::string arr = "[";
    for (int j = 0; j < 50; ++j) arr += (j ? "," : "") + std::to_string(j);
    arr += "]";
    std::vector<JsonValue> docs;
    for (int i = 0; i < kDocs; ++i) {
      docs.push_back(json("{\"i\":" + std::to_string(i) + ",\"k\":" + std::to_string(i % 2) +
                          ",\"next\":" + std::to_string(i + 1) + ",\"s\":\"" + pad +
                          std::to_string(i) + "\",\"arr\":" + arr + "}"));
    }
    EXPECT_TRUE(engine->insert_many("c", std::move(docs)).has_value());
    EXPECT_TRUE(engine->insert("one", json(R"({"s":"ab","i":0})")).has_value());
  }
};

std::string doubling(int stages) {
  std::string p = "[";
  for (int i = 0; i < stages; ++i) {
    p += std::string(i ? "," : "") + R"({"$addFields":{"s":{"$concat":["$s","$s"]}}})";
  }
  return p + "]";
}

TEST(QueryMemory, EachGrowingStageFailsPastTheBudget) {
  // Small enough for the pipeline itself to fit, large enough that its pieces do not.
  const std::string big(60000, 'y');
  struct Row {
    const char* what;  // the stage or operator the error names
    const char* collection;
    std::string pipeline;
  };
  // The documents a run reads are charged to the stage that takes them (the whole collection is
  // many times the budget): the rows that test a later stage's own growth read a few only.
  const std::string few = R"({"$match":{"i":{"$lt":30}}},)";
  // Four arrays kept per document: more than each document itself.
  const std::string pushes =
      R"("a":{"$push":"$arr"},"b":{"$push":"$arr"},"c":{"$push":"$arr"},"d":{"$push":"$arr"})";
  const std::vector<Row> rows = {
      {"$lookup", "c",
       "[" + few + R"({"$lookup":{"from":"c","localField":"k","foreignField":"k","as":"m"}}])"},
      // The same behind a stage that reads nothing, so the stage runner runs it.
      {"$lookup", "c",
       "[" + few +
           R"({"$addFields":{"z":1}},{"$lookup":{"from":"c","localField":"k","foreignField":"k",)"
           R"("as":"m"}},{"$limit":3}])"},
      {"$unwind", "c", "[" + few + R"({"$unwind":"$arr"}])"},
      // A leading $group (the storage scan), one after a $match, one in the stage runner, one
      // over the shared documents of a find.
      {"$group", "c", R"([{"$group":{"_id":null,"all":{"$push":"$arr"}}}])"},
      {"$group", "c",
       R"([{"$match":{"i":{"$gte":0}}},{"$group":{"_id":"$k","s":{"$addToSet":"$s"}}}])"},
      {"$group", "c",
       "[" + few + R"({"$addFields":{"z":1}},{"$group":{"_id":"$k",)" + pushes + "}}]"},
      {"$group", "c", "[" + few + R"({"$sort":{"i":1}},{"$group":{"_id":null,)" + pushes + "}}]"},
      // The whole collection read for the stages: refused under the first stage's name.
      {"$addFields", "c", R"([{"$addFields":{"z":1}},{"$group":{"_id":"$k","n":{"$sum":1}}}])"},
      {"$sort", "c", R"([{"$sort":{"i":1}},{"$group":{"_id":null,"n":{"$sum":1}}}])"},
      {"$facet", "c", R"([{"$facet":{"a":[{"$count":"n"}],"b":[{"$count":"n"}]}}])"},
      {"$setWindowFields", "c",
       R"([{"$setWindowFields":{"sortBy":{"i":1},"output":{"w":{"$push":"$s",)"
       R"("window":{"documents":[-20,0]}}}}}])"},
      {"$sort", "c", R"([{"$sort":{"k":1,"i":-1,"next":1}}])"},
      {"$graphLookup", "one",
       R"([{"$graphLookup":{"from":"c","startWith":"$i","connectFromField":"next",)"
       R"("connectToField":"i","as":"r"}}])"},
      {"$shortestPath", "one",
       R"([{"$shortestPath":{"from":"c","source":0,"target":3999,"edgeFrom":"i","edgeTo":"next",)"
       R"("as":"p"}}])"},
      {"$concat", "one", doubling(40)},
      {"$split", "one", R"([{"$project":{"p":{"$split":[")" + big + R"(",""]}}}])"},
      {"$project", "c", R"([{"$project":{"a":"$arr","b":"$s"}}])"},
      {"$addFields", "c", R"([{"$addFields":{"copy":"$arr"}}])"},
  };
  Db db;
  db.engine->set_query_memory_bytes(kBudget);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pipeline.substr(0, 200));
    auto r = db.engine->aggregate(row.collection, json(row.pipeline));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<EngineError::InvalidQuery>()) << r.error().display();
    EXPECT_EQ(r.error().display(),
              "invalid query: " + std::string(row.what) +
                  " needs more memory than the query memory budget of 262144 bytes allows; "
                  "narrow the query or raise TALVO_QUERY_MEMORY_BYTES");
    // The engine answers the next command.
    auto n = db.engine->count("c", json("{}"));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, static_cast<uint64_t>(kDocs));
  }
}

// What a query builds is counted where it grows, whatever builds it: the value a $group holds
// per group, a window's outputs, the keys of the groups, a literal of the pipeline itself, the
// versions a pipeline update holds until it writes them. Each case here grows to many times the
// budget unless it is refused, is refused with the budget's error, writes nothing, and the engine
// answers the next command.
TEST(QueryMemory, EveryGrowingStateIsRefused) {
  constexpr uint64_t kSmallBudget = 2 << 20;
  constexpr int kRows = 400;
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  std::vector<JsonValue> docs;
  for (int i = 0; i < kRows; ++i) {
    // "s" about 1 KB, different in every document.
    std::string s;
    while (s.size() < 1000) s += std::to_string(1000000 + i);
    docs.push_back(json("{\"i\":" + std::to_string(i) + ",\"s\":\"" + s + "\"}"));
  }
  ASSERT_TRUE(engine->insert_many("t", std::move(docs)).has_value());
  // A value of about 100 KB built from "s".
  std::string built = R"({"$concat":[)";
  for (int i = 0; i < 100; ++i) built += std::string(i ? "," : "") + "\"$s\"";
  built += "]}";
  std::string doubling = "[";
  for (int i = 0; i < 18; ++i) {
    doubling += std::string(i ? "," : "") + R"({"$set":{"s":{"$concat":["$s","$s"]}}})";
  }
  doubling += "]";
  const std::string window = R"({"$setWindowFields":{"sortBy":{"i":1},"output":{"w":{"$push":"$s",)"
                             R"("window":{"documents":["unbounded","unbounded"]}}}}})";
  const std::string literal(3 << 19, 'y');  // 1.5 MiB, alone within the budget

  struct Row {
    const char* what;
    std::string pipeline;
    const char* update_filter;  // a pipeline update of the documents it selects, else nullptr
  };
  const std::vector<Row> rows = {
      {"$group by _id, $max of a built value",
       R"([{"$group":{"_id":"$_id","m":{"$max":)" + built + "}}}]", nullptr},
      {"$group by _id, $first of a built value",
       R"([{"$group":{"_id":"$_id","m":{"$first":)" + built + "}}}]", nullptr},
      {"$setWindowFields $push over an unbounded window of 60 documents",
       R"([{"$match":{"i":{"$lt":60}}},)" + window + "]", nullptr},
      {"the same window over every document", "[" + window + "]", nullptr},
      {"$group with 100 KB keys", R"([{"$group":{"_id":)" + built + R"(,"n":{"$sum":1}}}])",
       nullptr},
      {"a large literal in $project", R"([{"$project":{"x":{"$literal":")" + literal + "\"}}}]",
       nullptr},
      {"a pipeline update doubling a field 18 times", doubling, "{}"},
      {"a pipeline update with a built value over 20 documents",
       R"([{"$set":{"t":)" + built + "}}]", R"({"i":{"$lt":20}})"},
  };
  engine->set_query_memory_bytes(kSmallBudget);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const JsonValue pipeline = json(row.pipeline);
    const EngineError error = [&] {
      if (row.update_filter != nullptr) {
        auto r = engine->update("t", json(row.update_filter), pipeline);
        return r ? EngineError(EngineError::NotAnObject{}) : r.error();
      }
      auto r = engine->aggregate("t", pipeline);
      return r ? EngineError(EngineError::NotAnObject{}) : r.error();
    }();
    ASSERT_TRUE(error.is<EngineError::InvalidQuery>()) << error.display();
    EXPECT_NE(error.display().find("needs more memory than the query memory budget of 2097152 "
                                   "bytes allows; narrow the query or raise "
                                   "TALVO_QUERY_MEMORY_BYTES"),
              std::string::npos)
        << error.display();
    // Nothing was written, and the engine answers.
    auto changed = engine->count("t", json(R"({"t":{"$exists":true}})"));
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(*changed, 0u);
    auto first = engine->find("t", json(R"({"i":0})"), FindOptions{});
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 1u);
    EXPECT_LT((*first)[0].get("s")->as_string().size(), 1100u);
  }
}

// A pipeline update queued in a transaction runs at its commit under the same budget: the
// commit fails with the budget's error before anything is applied, and the engine takes writes.
TEST(QueryMemory, TransactionalPipelineUpdateIsUnderTheBudget) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  std::vector<JsonValue> docs;
  for (int i = 0; i < 50; ++i) {
    docs.push_back(
        json("{\"i\":" + std::to_string(i) + ",\"s\":\"" + std::string(1000, 'a') + "\"}"));
  }
  ASSERT_TRUE(engine->insert_many("t", std::move(docs)).has_value());
  std::string doubling = "[";
  for (int i = 0; i < 12; ++i) {
    doubling += std::string(i ? "," : "") + R"({"$set":{"s":{"$concat":["$s","$s"]}}})";
  }
  doubling += "]";
  engine->set_query_memory_bytes(2 << 20);
  const uint64_t tx = engine->begin_transaction();
  ASSERT_TRUE(engine->tx_update(tx, "t", json("{}"), json(doubling)).has_value());
  auto committed = engine->commit_and_release_locks(tx);
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(committed.error().is<EngineError::InvalidQuery>()) << committed.error().display();
  EXPECT_NE(committed.error().display().find("query memory budget"), std::string::npos)
      << committed.error().display();
  auto first = engine->find("t", json(R"({"i":0})"), FindOptions{});
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].get("s")->as_string().size(), 1000u);
  EXPECT_TRUE(engine->insert("t", json(R"({"i":50})")).has_value());
}

// Runs within the budget answer as before; the budget of one run does not carry into the next.
TEST(QueryMemory, RunsWithinTheBudgetAnswer) {
  Db db;
  db.engine->set_query_memory_bytes(kBudget);
  for (int round = 0; round < 3; ++round) {
    auto r = db.engine->aggregate(
        "c", json(R"([{"$match":{"i":{"$lt":10}}},{"$project":{"k":1,"arr":1}},)"
                  R"({"$unwind":"$arr"},{"$group":{"_id":"$k",)"
                  R"("n":{"$sum":1},"v":{"$addToSet":"$arr"}}},{"$sort":{"_id":1}},)"
                  R"({"$project":{"n":1,"m":{"$size":"$v"}}}])"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(to_json_compact(JsonValue(*r)),
              R"([{"_id":0,"n":250,"m":50},{"_id":1,"n":250,"m":50}])");
  }
  // Twelve doublings of "ab" (8 KiB) fit; the default budget runs a lookup of 8,000 matches.
  auto small = db.engine->aggregate("one", json(doubling(12)));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ((*small)[0].get("s")->as_string().size(), size_t{2} << 12);
  db.engine->set_query_memory_bytes(query_memory_bytes_from(std::nullopt, usable_memory_bytes()));
  auto lookup = db.engine->aggregate(
      "c", json(R"([{"$match":{"i":{"$lt":4}}},{"$lookup":{"from":"c","localField":"k",)"
                R"("foreignField":"k","as":"m"}},{"$project":{"n":{"$size":"$m"}}},)"
                R"({"$group":{"_id":"$n","c":{"$sum":1}}}])"));
  ASSERT_TRUE(lookup.has_value()) << lookup.error().display();
  EXPECT_EQ(to_json_compact(JsonValue(*lookup)), R"([{"_id":2000,"c":4}])");
}

TEST(QueryMemory, SettingReadsBytesOrGivesAQuarterOfMemory) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  EXPECT_EQ(query_memory_bytes_from(std::nullopt, 16 * kGiB), 4 * kGiB);
  EXPECT_EQ(query_memory_bytes_from("1048576", 16 * kGiB), 1048576u);
  EXPECT_EQ(query_memory_bytes_from(" 4096 ", 16 * kGiB), 4096u);
  for (const char* bad : {"", "0", "-1", "1e6", "12MB", "99999999999999999999999"}) {
    EXPECT_EQ(query_memory_bytes_from(bad, 16 * kGiB), 4 * kGiB) << bad;
  }
  // Small machines still get a budget a query can work in.
  EXPECT_EQ(query_memory_bytes_from(std::nullopt, 512 << 20), kMinDefaultQueryMemoryBytes);
  EXPECT_GT(usable_memory_bytes(), 0u);
}

}  // namespace
}  // namespace talvo
