// Engine shutdown: what the directory holds after a clean release (logs emptied, rotated logs
// as their removal leaves them, the commit log cleared), after a collection whose store cannot
// be flushed (its log and the commit log kept, the others checkpointed), and with point-in-time
// recovery (logs rotated and archived, the archive folder's default, a failing archive pass).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "file_faults.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

void log_three(const stdfs::path& dir, const std::string& name) {
  log_ops(dir, name,
          {WalOp::insert(1, stored(R"({"_id":1,"_version":1})")),
           WalOp::insert(2, stored(R"({"_id":2,"_version":1})")),
           WalOp::insert(3, stored(R"({"_id":3,"_version":1})"))});
}

// Adds `tx_id` to the commit log, as a committing transaction does.
void commit(Engine& e, uint64_t tx_id) {
  auto reply = submit_commit(*e.commit_log(), tx_id);
  ASSERT_TRUE(reply.has_value());
  auto done = reply->recv();
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value());
}

const std::string kHeaderOnly("TLTX\x01\x00\x00\x00", 8);

TEST(EngineShutdown, CleanReleaseLeavesEmptyLogs) {
  TempDir tmp;
  {
    // A rotated log left by an earlier run, replayed at open.
    auto rotated = Wal::open(tmp / "users.wal.1");
    ASSERT_TRUE(rotated.has_value());
    ASSERT_TRUE(
        rotated->append_batch({WalOp::insert(1, stored(R"({"_id":1,"_version":1})"))}, true));
  }
  log_three(tmp.path(), "users");
  {
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->remove("users", json(R"({"_id": 2})"), false).value(), 1u);
    EXPECT_GT(stdfs::file_size(tmp / "users.wal"), 8u);
    commit(*engine, 42);
    EXPECT_GT(stdfs::file_size(tmp / "_tx_commit_log"), 8u);
    ::testing::internal::CaptureStderr();
    engine.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no archive pass, no line
  }
  EXPECT_EQ(stdfs::file_size(tmp / "users.wal"), 0u);
  EXPECT_EQ(read_bytes(tmp / "_tx_commit_log"), kHeaderOnly);
  // As the rotated-log removal leaves them: number 0 emptied, the others gone.
  EXPECT_TRUE(stdfs::exists(tmp / "users.wal.0"));
  EXPECT_EQ(stdfs::file_size(tmp / "users.wal.0"), 0u);
  EXPECT_FALSE(stdfs::exists(tmp / "users.wal.1"));
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->count("users", json("{}")).value(), 2u);
}

// One collection's store cannot be flushed (its record file's flush fails at the shutdown):
// the others are still checkpointed, its log keeps its records, the commit log keeps its ids,
// and one line names the collection, the file and the reason.
TEST(EngineShutdown, FailedFlushKeepsThatLogAndTheCommitLog) {
  TempDir tmp;
  log_three(tmp.path(), "a");
  log_three(tmp.path(), "b");
  {
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->remove("a", json(R"({"_id": 1})"), false).value(), 1u);
    ASSERT_EQ(engine->remove("b", json(R"({"_id": 1})"), false).value(), 1u);
    commit(*engine, 42);
    auto fault = std::make_shared<FileFaults>();
    fs::install(fault);
    fault->fail_file(FileFaults::Call::Flush, "a.bdat", 1, /*every_later=*/true, EIO);
    ::testing::internal::CaptureStderr();
    engine.reset();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    fs::install(nullptr);
    EXPECT_EQ(printed, fmt::format("[talvo] checkpoint of collection 'a' failed: io error: {}: "
                                   "Input/output error (os error 5); its write-ahead log is kept "
                                   "for the next open\n",
                                   (tmp / "a.bdat").string()));
  }
  EXPECT_GT(stdfs::file_size(tmp / "a.wal"), 8u);
  EXPECT_EQ(stdfs::file_size(tmp / "b.wal"), 0u);
  EXPECT_GT(stdfs::file_size(tmp / "_tx_commit_log"), 8u);
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->committed_tx_ids(), (CommittedTxIds{42}));
  EXPECT_EQ(engine->count("a", json("{}")).value(), 2u);
  EXPECT_EQ(engine->count("b", json("{}")).value(), 2u);
}

// Power lost at each flush of a shutdown after an update of an indexed field: the next open
// sees the update through the index. The index files are written before any log is emptied, so
// no crash point leaves an emptied log beside an index file of the older values (updates leave
// the file's stamps as they were, so such a file would be trusted).
TEST(EngineShutdown, IndexFilesAreWrittenBeforeTheLogsAreEmptied) {
  for (const char* layout : {R"({"disk_first": false})", R"({"disk_first": true})"})
    for (uint64_t crash_at = 1;; ++crash_at) {
      SCOPED_TRACE(std::string(layout) + ", power lost at flush " + std::to_string(crash_at));
      TempDir tmp;
      write_bytes(tmp / "users.bopts", layout);
      log_ops(tmp.path(), "users",
              {WalOp::insert(1, stored(R"({"_id":1,"_version":1,"n":1})")),
               WalOp::insert(2, stored(R"({"_id":2,"_version":1,"n":2})")),
               WalOp::insert(3, stored(R"({"_id":3,"_version":1,"n":3})"))});
      {
        auto engine = open_engine(tmp.path());
        ASSERT_TRUE(engine);
        auto c = engine->get_or_open_collection("users");
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(create_index(**c, "n").has_value());
      }
      ASSERT_TRUE(stdfs::exists(tmp / "users.fidx"));
      ASSERT_EQ(stdfs::file_size(tmp / "users.wal"), 0u);
      auto fault = std::make_shared<fs::FaultFs>();
      {
        auto engine = open_engine(tmp.path());
        ASSERT_TRUE(engine);
        ASSERT_EQ(
            engine->update("users", json(R"({"_id": 2})"), json(R"({"$set": {"n": 20}})")).value(),
            1u);
        fs::install(fault);
        uint64_t flushes = 0;
        fault->on_fsync([&] {
          if (++flushes == crash_at) fault->simulate_crash();
        });
        ::testing::internal::CaptureStderr();
        engine.reset();
        ::testing::internal::GetCapturedStderr();
      }
      const bool crashed = fault->count(fs::FaultFs::Op::Fsync) >= crash_at;
      fault->on_fsync(nullptr);
      fault->simulate_power_loss();
      fs::install(nullptr);
      auto engine = open_engine(tmp.path());
      ASSERT_TRUE(engine);
      auto found = engine->find("users", json(R"({"n": 20})"), {});
      ASSERT_TRUE(found.has_value());
      ASSERT_EQ(found->size(), 1u);
      EXPECT_EQ(*(*found)[0].get("_id"), json("2"));
      EXPECT_TRUE(engine->find("users", json(R"({"n": 2})"), {}).value().empty());
      if (!crashed) break;
      ASSERT_LT(crash_at, 200u);
    }
}

TEST(EngineShutdown, PointInTimeRecoveryRotatesAndArchives) {
  EnvGuard pitr("TALVO_PITR", "1");
  for (bool empty_setting : {false, true}) {
    SCOPED_TRACE(empty_setting ? "TALVO_ARCHIVE_DIR empty" : "TALVO_ARCHIVE_DIR unset");
    EnvGuard archive("TALVO_ARCHIVE_DIR", empty_setting ? "" : nullptr);
    TempDir tmp;
    log_three(tmp.path(), "users");
    {
      auto engine = open_engine(tmp.path());
      ASSERT_TRUE(engine);
      ASSERT_EQ(engine->remove("users", json(R"({"_id": 2})"), false).value(), 1u);
      ::testing::internal::CaptureStderr();
      engine.reset();
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    // The live log was rotated and emptied; the rotated logs stay beside it and in the archive.
    EXPECT_EQ(stdfs::file_size(tmp / "users.wal"), 0u);
    bool rotated = false;
    for (const std::string& f : listing(tmp.path())) rotated |= f.starts_with("users.wal.");
    EXPECT_TRUE(rotated);
    EXPECT_TRUE(stdfs::exists(tmp / "_archive/manifest.json"));
    EXPECT_FALSE(stdfs::is_empty(tmp / "_archive/segments"));
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->count("users", json("{}")).value(), 2u);
  }
}

TEST(EngineShutdown, FailingArchivePassPrintsOneLine) {
  EnvGuard pitr("TALVO_PITR", "1");
  TempDir tmp;
  write_bytes(tmp / "blocker", "x");
  EnvGuard archive("TALVO_ARCHIVE_DIR", (tmp / "blocker/archive").c_str());
  const stdfs::path db = tmp / "db";
  stdfs::create_directories(db);
  log_three(db, "users");
  auto engine = open_engine(db);
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->remove("users", json(R"({"_id": 2})"), false).value(), 1u);
  ::testing::internal::CaptureStderr();
  engine.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[archiver] shutdown pass failed: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The shutdown went on: the store was checkpointed and the live log emptied.
  EXPECT_EQ(stdfs::file_size(db / "users.wal"), 0u);
}

}  // namespace
}  // namespace talvo
