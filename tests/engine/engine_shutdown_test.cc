// Engine shutdown: what the directory holds after a clean release (logs emptied, rotated logs
// as their removal leaves them, the commit log cleared), after a collection whose store cannot
// be flushed (its log and the commit log kept, the others checkpointed), and with point-in-time
// recovery (logs rotated and archived, the archive folder's default, a failing archive pass).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>

#include "crash_child.h"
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

// The bytes the rotated logs hold in the folder `dir`.
uint64_t rotated_bytes(const stdfs::path& dir) {
  uint64_t total = 0;
  for (const std::string& f : listing(dir)) {
    if (f.find(".wal.") != std::string::npos && !f.ends_with(".corrupt")) {
      total += stdfs::file_size(dir / f);
    }
  }
  return total;
}

size_t segment_count(const stdfs::path& archive) {
  size_t n = 0;
  for (const std::string& f : listing(archive / "segments")) n += f.ends_with(".seg") ? 1 : 0;
  return n;
}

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

// The engine of the child below, kept in a static object as a program may keep it: it is
// released when the process exits, after the main thread's thread_local objects are destroyed.
std::shared_ptr<Engine>& static_engine() {
  static std::shared_ptr<Engine> engine;
  return engine;
}

constexpr const char* kStaticEngineDirVar = "TALVO_TEST_STATIC_ENGINE_DIR";

// The child of EngineInAStaticObjectClosesAtExit, run as a process of its own (this binary
// started again with the variable set): writes and returns, leaving the release to the exit.
TEST(EngineShutdown, StaticEngineChild) {
  const char* dir = std::getenv(kStaticEngineDirVar);
  if (dir == nullptr) GTEST_SKIP() << "the child process of EngineInAStaticObjectClosesAtExit";
  static_engine() = open_engine(dir);
  ASSERT_TRUE(static_engine());
  ASSERT_TRUE(static_engine()->create_index("users", "name").has_value());
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(static_engine()
                    ->insert("users", json(fmt::format(R"({{"name": "user {}", "tags": ["a", "b"],
                                                           "n": {{"i": {}}}}})",
                                                       i, i)))
                    .has_value());
  }
}

// A program whose engine lives in a static object ends with a whole close: the process exits
// cleanly, the log is checkpointed and every document is there at the next open.
TEST(EngineShutdown, EngineInAStaticObjectClosesAtExit) {
  TempDir tmp;
  CrashChild child([&](int) {
    exec_self("EngineShutdown.StaticEngineChild", {{kStaticEngineDirVar, tmp.path().string()}},
              /*quiet=*/true);
  });
  ASSERT_TRUE(child.started());
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stdfs::file_size(tmp / "users.wal"), 0u);
  EXPECT_EQ(read_bytes(tmp / "_tx_commit_log"), kHeaderOnly);
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->count("users", json("{}")).value(), 50u);
  EXPECT_EQ(engine->count("users", json(R"({"name": "user 37", "n.i": 37})")).value(), 1u);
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
    // The live log was rotated and emptied; the rotated logs went into the archive and, covered
    // by the replay checkpoint, left the folder (number 0 stays, empty, for the numbering).
    EXPECT_EQ(stdfs::file_size(tmp / "users.wal"), 0u);
    EXPECT_EQ(rotated_bytes(tmp.path()), 0u);
    EXPECT_TRUE(stdfs::exists(tmp / "_archive/manifest.json"));
    const size_t segments = segment_count(tmp / "_archive");
    EXPECT_GT(segments, 0u);
    // A second session keeps one copy too, and the archive keeps the first one's segments.
    {
      auto engine = open_engine(tmp.path());
      ASSERT_TRUE(engine);
      EXPECT_EQ(engine->count("users", json("{}")).value(), 2u);
      ASSERT_TRUE(engine->insert("users", json(R"({"_id": 4})")).has_value());
      ::testing::internal::CaptureStderr();
      engine.reset();
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(rotated_bytes(tmp.path()), 0u);
    EXPECT_GT(segment_count(tmp / "_archive"), segments);
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->count("users", json("{}")).value(), 3u);
  }
}

// A power cut at each flush of a shutdown with point-in-time recovery, which archives the rotated
// logs and then lets them go: whatever flush it hits, the folder opens with every write.
TEST(EngineShutdown, EveryFlushOfAShutdownThatArchives) {
  EnvGuard pitr("TALVO_PITR", "1");
  EnvGuard segment("TALVO_WAL_SEGMENT_BYTES", "2048");
  constexpr int kDocs = 40;
  bool reached_the_end = false;
  for (uint64_t at = 1; !reached_the_end; ++at) {
    SCOPED_TRACE(fmt::format("power cut at flush {}", at));
    ASSERT_LT(at, 500u);
    TempDir tmp;
    {
      auto engine = open_engine(tmp.path());
      ASSERT_TRUE(engine);
      for (int k = 0; k < kDocs; ++k) {
        ASSERT_TRUE(engine
                        ->insert("users", json(fmt::format(R"({{"_id": {}, "n": 0, "pad": "{}"}})",
                                                           k + 1, std::string(100, 'p'))))
                        .has_value());
      }
      ASSERT_TRUE(engine->update("users", json("{}"), json(R"({"$set": {"n": 1}})")).has_value());
      ASSERT_GT(rotated_bytes(tmp.path()), 0u);
      auto gate = std::make_shared<fs::FaultFs>();
      fs::install(gate);
      std::atomic<uint64_t> flushes{0};
      gate->on_fsync([&] {
        if (++flushes == at) gate->simulate_crash();
      });
      ::testing::internal::CaptureStderr();
      engine.reset();
      ::testing::internal::GetCapturedStderr();
      reached_the_end = flushes.load() < at;
      gate->on_fsync(nullptr);
      gate->simulate_power_loss();
      fs::install(nullptr);
    }
    ::testing::internal::CaptureStderr();  // a torn tail or a kept copy may be reported
    auto engine = Engine::open(tmp.path(), nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    EXPECT_EQ((*engine)->count("users", json("{}")).value(), uint64_t(kDocs));
    EXPECT_EQ((*engine)->count("users", json(R"({"n": 1})")).value(), uint64_t(kDocs));
    if (reached_the_end) {
      EXPECT_EQ(rotated_bytes(tmp.path()), 0u);
    }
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
