// Compaction by collection name: the name is resolved (refused, opened or created) first, the
// answer counts what a find returns, a clean close keeps the compacted collection, and a drop
// neither races a compaction nor leaves its file behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine_test_util.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

TEST(EngineCompact, ByName) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);

  auto bad = engine->compact("a/b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "collection not found: a/b");

  // Neither open nor on disk: created, and compacted to an empty record file.
  auto fresh = engine->compact("fresh");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_EQ(fresh->old_size, 0u);
  EXPECT_EQ(fresh->new_size, 0u);
  EXPECT_EQ(fresh->docs_kept, 0u);
  EXPECT_TRUE(stdfs::exists(tmp / "fresh.bdat"));
  EXPECT_EQ(stdfs::file_size(tmp / "fresh.bdat"), 0u);

  std::vector<JsonValue> docs;
  for (int i = 0; i < 500; ++i)
    docs.push_back(json(fmt::format(R"({{"n": {}, "k": {}}})", i, i % 4)));
  ASSERT_TRUE(engine->insert_many("c", std::move(docs)));
  ASSERT_TRUE(engine->update("c", json("{}"), json(R"({"$inc": {"n": 1000}})")));
  ASSERT_TRUE(engine->remove("c", json(R"({"k": 3})"), false));
  auto before = engine->find("c", json("{}"), {});
  ASSERT_TRUE(before.has_value());

  auto r = engine->compact("c");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->docs_kept, before->size());
  EXPECT_EQ(r->new_size, stdfs::file_size(tmp / "c.bdat"));
  EXPECT_LT(2 * r->new_size, r->old_size);
  EXPECT_EQ(*engine->count("c", json("{}")), before->size());

  engine.reset();  // a clean close
  engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  auto after = engine->find("c", json("{}"), {});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(JsonValue(std::move(*after)), JsonValue(std::move(*before)));
}

// A drop asked for while a compaction runs waits for it, so the compacted file, renamed into
// place at the end, does not bring the dropped documents back. A leftover compaction file goes
// with the collection's other files.
TEST(EngineCompact, DropWaitsForTheCompactionAndRemovesItsFile) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  std::vector<JsonValue> docs;
  for (int i = 0; i < 50; ++i) docs.push_back(json(fmt::format(R"({{"n": {}}})", i)));
  ASSERT_TRUE(engine->insert_many("c", std::move(docs)));

  auto fault = std::make_shared<fs::FaultFs>();
  std::atomic<bool> armed{true};
  std::atomic<bool> dropped{false};
  std::thread dropper;
  // Inside the compaction's first flush: a drop starts and is given time to finish.
  fault->on_fsync([&] {
    if (!armed.exchange(false)) return;
    dropper = std::thread([&] {
      EXPECT_TRUE(engine->drop_collection("c"));
      dropped = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!dropped && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  fs::install(fault);
  auto r = engine->compact("c");
  if (dropper.joinable()) dropper.join();
  fault->on_fsync(nullptr);
  fs::install(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->docs_kept, 50u);
  EXPECT_FALSE(stdfs::exists(tmp / "c.bdat"));
  EXPECT_EQ(*engine->count("c", json("{}")), 0u);

  write_bytes(tmp / "c.bdat.compact", "left over");
  ASSERT_TRUE(engine->drop_collection("c"));
  EXPECT_FALSE(stdfs::exists(tmp / "c.bdat.compact"));
}

}  // namespace
}  // namespace talvo
