// A std::bad_alloc inside one command: the engine turns it into that command's error and goes on
// answering, with nothing written lost. The allocation failure is real: this program's operator
// new refuses large requests (refusing_allocator.h) while the command runs, with the query
// memory budget set out of the way so that nothing stops the command before the allocator does.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "refusing_allocator.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

std::string doubling(int stages) {
  std::string p = "[";
  for (int i = 0; i < stages; ++i) {
    p += std::string(i ? "," : "") + R"({"$addFields":{"s":{"$concat":["$s","$s"]}}})";
  }
  return p + "]";
}

TEST(OutOfMemory, ACommandThatRunsOutFailsAndTheEngineGoesOn) {
  TempDir tmp;
  {
    auto engine = open_engine(tmp.path());
    engine->set_query_memory_bytes(std::numeric_limits<uint64_t>::max());
    ASSERT_TRUE(engine->insert("t", json(R"({"s":"ab"})")).has_value());
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(engine->insert("c", json("{\"i\":" + std::to_string(i) + "}")).has_value());
    }
    {
      RefuseAllocationsAbove refuse(8 << 20);
      // 2 << 22 bytes fit; the next doubling asks for 32 MiB.
      auto r = engine->aggregate("t", json(doubling(30)));
      ASSERT_FALSE(r.has_value());
      // The stage that ran out is named.
      EXPECT_EQ(r.error().display(),
                "io error: out of memory while running $addFields; the command was abandoned");
      // Small requests still succeed meanwhile.
      auto f = engine->find("c", json("{}"), FindOptions{});
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->size(), 100u);
    }
    // The next commands are answered, reads and writes alike.
    auto n = engine->count("c", json("{}"));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 100u);
    ASSERT_TRUE(engine->insert("c", json(R"({"i":100})")).has_value());
    auto again = engine->aggregate("t", json(doubling(3)));
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ((*again)[0].get("s")->as_string(), "abababababababab");
  }
  // Reopened, everything written is there.
  auto engine = open_engine(tmp.path());
  auto n = engine->count("c", json("{}"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 101u);
  auto t = engine->find("t", json("{}"), FindOptions{});
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].get("s")->as_string(), "ab");
}

// A stage that runs out of memory in its read of another collection is named, not the read: a
// $lookup whose foreign read needs a block larger than any one allocation may be, and a
// $graphLookup whose table of the collection does.
TEST(OutOfMemory, AStageThatRunsOutInItsReadIsNamed) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  engine->set_query_memory_bytes(std::numeric_limits<uint64_t>::max());
  std::vector<JsonValue> docs;
  for (int i = 0; i < 50000; ++i) {
    docs.push_back(json("{\"i\":" + std::to_string(i) + ",\"k\":" + std::to_string(i % 2) + "}"));
  }
  ASSERT_TRUE(engine->insert_many("c", std::move(docs)).has_value());
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"$lookup", R"([{"$match":{"i":{"$lt":3}}},{"$lookup":{"from":"c","localField":"k",)"
                  R"("foreignField":"k","as":"m"}}])"},
      {"$graphLookup", R"([{"$match":{"i":{"$lt":1}}},{"$graphLookup":{"from":"c",)"
                       R"("startWith":"$i","connectFromField":"k","connectToField":"i",)"
                       R"("as":"r"}}])"},
  };
  for (const auto& [stage, pipeline] : rows) {
    SCOPED_TRACE(stage);
    {
      // The 50,000 documents' list alone is past 1 MiB.
      RefuseAllocationsAbove refuse(1 << 20);
      auto r = engine->aggregate("c", json(pipeline));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(),
                "io error: out of memory while running " + stage + "; the command was abandoned");
    }
    auto n = engine->count("c", json("{}"));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 50000u);
  }
}

// A batch whose log append cannot get its frame (the batch is larger than any one allocation may
// be, each document is not): the batch fails with nothing written, and the engine goes on. The
// unindexed batch overlaps its steps with a side task on the work pool, which must not be left
// waiting for a step that never comes.
TEST(OutOfMemory, ABatchThatRunsOutAtItsLogAppendFailsWhole) {
  TempDir tmp;
  const std::string pad(4000, 'p');
  auto batch = [&](int from) {
    std::vector<JsonValue> docs;
    for (int i = from; i < from + 600; ++i) {
      docs.push_back(json("{\"i\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}"));
    }
    return docs;
  };
  {
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine->insert_many("c", batch(0)).has_value());
    {
      RefuseAllocationsAbove refuse(1 << 20);
      auto r = engine->insert_many("c", batch(600));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(),
                "io error: out of memory while running insert_many; the command was abandoned");
    }
    auto n = engine->count("c", json("{}"));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 600u);
    ASSERT_TRUE(engine->insert_many("c", batch(1200)).has_value());
  }
  auto engine = open_engine(tmp.path());
  auto n = engine->count("c", json("{}"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1200u);
  auto missing = engine->count("c", json(R"({"i":{"$gte":600,"$lt":1200}})"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, 0u);
}

}  // namespace
}  // namespace talvo
