// Checkpoints while the engine runs: under a steady load of updates and transactions each
// collection's live log comes back under the segment size by itself, with point-in-time recovery
// on and off and in both store layouts, and what the checkpoints wrote opens right: every update
// there, the indexes answering for the values the documents hold now, the unique index holding.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine_test_util.h"
#include "file_faults.h"

namespace talvo {
namespace {

using testing::copy_folder;
using testing::EnvGuard;
using testing::json;
using testing::TempDir;
namespace stdfs = std::filesystem;

constexpr uint64_t kSegment = 256 * 1024;
constexpr int kDocs = 400;
constexpr int kRounds = 40;

uint64_t live_log_size(const stdfs::path& dir, const std::string& name) {
  std::error_code ec;
  const auto size = stdfs::file_size(dir / (name + ".wal"), ec);
  return ec ? 0 : size;
}

// Waits until `name`'s live log file (with the zeros the log writes ahead of its appends) is
// under twice the segment size again; false when it is not within a generous while (the
// checkpoint thread looks a few times a second).
bool log_comes_back(const stdfs::path& dir, const std::string& name) {
  for (int i = 0; i < 600; ++i) {
    if (live_log_size(dir, name) < 2 * kSegment) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Case {
  const char* layout;
  bool pitr;
};

TEST(LogCheckpoint, LogStaysBoundedWhileRunning) {
  EnvGuard segment("TALVO_WAL_SEGMENT_BYTES", std::to_string(kSegment).c_str());
  for (const Case& c :
       {Case{R"({"disk_first": false})", false}, Case{R"({"disk_first": true})", false},
        Case{R"({"disk_first": false})", true}, Case{R"({"disk_first": true})", true}}) {
    SCOPED_TRACE(fmt::format("{}, point-in-time recovery {}", c.layout, c.pitr ? "on" : "off"));
    EnvGuard pitr("TALVO_PITR", c.pitr ? "1" : nullptr);
    TempDir dir;
    for (const char* name : {"o", "t"})
      testing::write_bytes(dir / (std::string(name) + ".bopts"), c.layout);
    TempDir crashed_empty;  // a crash just after a checkpoint, with the logs empty
    TempDir crashed;        // a crash with writes in the logs since the last checkpoint
    {
      auto engine = testing::open_engine(dir.path());
      ASSERT_TRUE(engine);
      ASSERT_TRUE(engine->create_unique_index("o", "k").has_value());
      ASSERT_TRUE(engine->create_index("o", "n").has_value());
      ASSERT_TRUE(engine->insert("t", json(R"({"_id": 1, "bal": 0})")).has_value());
      for (int k = 0; k < kDocs; ++k) {
        ASSERT_TRUE(engine
                        ->insert("o", json(fmt::format(R"({{"k": {}, "n": 0, "pad": "{}"}})", k,
                                                       std::string(100, 'p'))))
                        .has_value());
      }
      for (int round = 1; round <= kRounds; ++round) {
        ASSERT_TRUE(engine->update("o", json("{}"), json(R"({"$inc": {"n": 1}})")).has_value());
        // A transaction over both collections, so that the logs carry commit marks.
        const uint64_t tx = engine->begin_transaction();
        ASSERT_TRUE(engine->tx_update(tx, "o", json(R"({"k": 0})"), json(R"({"$inc": {"tx": 1}})"))
                        .has_value());
        ASSERT_TRUE(
            engine->tx_update(tx, "t", json(R"({"_id": 1})"), json(R"({"$inc": {"bal": 1}})"))
                .has_value());
        ASSERT_TRUE(engine->commit_and_release_locks(tx).has_value());
        ASSERT_TRUE(log_comes_back(dir.path(), "o")) << "round " << round << ": o's log stays at "
                                                     << live_log_size(dir.path(), "o") << " bytes";
      }
      EXPECT_EQ(engine->count("o", json(fmt::format(R"({{"n": {}}})", kRounds))).value(),
                uint64_t(kDocs));
      // A write the unique index must refuse, after the checkpoints.
      EXPECT_FALSE(engine->insert("o", json(R"({"k": 7})")).has_value());
      // The folder as a crash leaves it: taken while no checkpoint is due, so that none runs
      // while it is copied, with the last round's writes in the log only.
      engine->checkpoint_logs_for_testing();
      copy_folder(dir.path(), crashed_empty.path());
      ASSERT_TRUE(
          engine->update("o", json(R"({"k": {"$lt": 10}})"), json(R"({"$set": {"last": 1}})"))
              .has_value());
      copy_folder(dir.path(), crashed.path());
    }
    // The rounds logged several times the bound in all, so the log was emptied while running.
    ASSERT_GT(uint64_t(kRounds) * kDocs * 100, 4 * kSegment);
    for (const stdfs::path& folder : {dir.path(), crashed_empty.path(), crashed.path()}) {
      SCOPED_TRACE(folder.string());
      const bool last_there = folder != crashed_empty.path();
      auto engine = testing::open_engine(folder);
      ASSERT_TRUE(engine);
      // The index on n answers for the value the documents hold now, not the one a checkpoint
      // or the last close saw.
      EXPECT_EQ(engine->count("o", json(fmt::format(R"({{"n": {}}})", kRounds))).value(),
                uint64_t(kDocs));
      EXPECT_EQ(engine->count("o", json(R"({"n": {"$lt": 40}})")).value(), 0u);
      auto k0 = engine->find_one("o", json(R"({"k": 0})"));
      ASSERT_TRUE(k0 && *k0);
      EXPECT_EQ(*(*k0)->get("tx")->as_i64(), kRounds);
      auto t = engine->find_one("t", json(R"({"_id": 1})"));
      ASSERT_TRUE(t && *t);
      EXPECT_EQ(*(*t)->get("bal")->as_i64(), kRounds);
      EXPECT_EQ(engine->count("o", json(R"({"last": 1})")).value(), last_there ? 10u : 0u);
      EXPECT_FALSE(engine->insert("o", json(R"({"k": 7})")).has_value());
    }
  }
}

// With point-in-time recovery on, a disk whose renames fail, then one whose replay checkpoint
// cannot be flushed, over many rounds: each failure is reported once, not at each append past
// the segment or at each checkpoint attempt; no failed rotation takes a number, so once the disk
// recovers the rotated logs are numbered on without a gap; nothing written is lost.
TEST(LogCheckpoint, FailuresWhileRunningAreReportedOncePerSpell) {
  EnvGuard segment("TALVO_WAL_SEGMENT_BYTES", "4096");
  EnvGuard pitr("TALVO_PITR", "1");
  TempDir dir;
  auto engine = testing::open_engine(dir.path());
  ASSERT_TRUE(engine);
  int inserted = 0;
  // Past the segment at least once, then a checkpoint pass.
  const auto round = [&] {
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(engine
                      ->insert("c", json(fmt::format(R"({{"k": {}, "pad": "{}"}})", inserted++,
                                                     std::string(200, 'p'))))
                      .has_value());
    }
    engine->checkpoint_logs_for_testing();
  };
  round();
  auto gate = std::make_shared<testing::FileFaults>();
  fs::install(gate);
  ::testing::internal::CaptureStderr();
  gate->fail_from(fs::FaultFs::Op::Rename, 1, EIO);
  for (int r = 0; r < 12; ++r) round();
  gate->clear_failures();
  gate->fail_file(testing::FileFaults::Call::Flush, "c.ckpt", 1, true, EIO);
  for (int r = 0; r < 12; ++r) round();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("[wal] rotation of "), std::string::npos) << err;
  EXPECT_NE(err.find("checkpoint of collection 'c' while running failed"), std::string::npos)
      << err;

  gate->clear_file_failures();
  for (int r = 0; r < 3; ++r) round();
  fs::install(nullptr);
  std::set<uint64_t> numbers;
  for (const auto& [n, path] : wal_list_rotated(dir / "c.wal")) numbers.insert(n);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(*numbers.rbegin() - *numbers.begin() + 1, numbers.size()) << "a rotation number gap";
  engine.reset();
  engine = testing::open_engine(dir.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->count("c", json("{}")).value(), uint64_t(inserted));
}

}  // namespace
}  // namespace talvo
