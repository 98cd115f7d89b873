// Checkpoints while the engine runs: under a steady load of updates and transactions each
// collection's live log comes back under the segment size by itself, with point-in-time recovery
// on and off and in both store layouts, and what the checkpoints wrote opens right: every update
// there, the indexes answering for the values the documents hold now, the unique index holding.
// A checkpoint that cannot make an index file durable (a failed flush at any point, a rename and
// a removal that both fail) keeps its log, so that no older index file is trusted after a crash.
// A torn power cut inside a checkpoint brings back no older part of the log it emptied.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <sys/stat.h>

#include "collection/saved_files.h"
#include "engine/engine.h"
#include "engine_test_util.h"
#include "file_faults.h"
#include "storage/file_stamp.h"
#include "util/fs_fault.h"
#include "util/yield_point.h"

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

// What `name`'s live log holds: where its frames end.
uint64_t live_log_size(const stdfs::path& dir, const std::string& name) {
  return wal_frames_end(dir / (name + ".wal")).value_or(0);
}

uint64_t log_file_size(const stdfs::path& dir, const std::string& name) {
  std::error_code ec;
  const auto size = stdfs::file_size(dir / (name + ".wal"), ec);
  return ec ? 0 : size;
}

// Waits until `name`'s live log holds under twice the segment size again, and its file (with the
// zeros written ahead of the appends, or the older frames of a recycled file) is under four
// times; false when it is not within a generous while (the checkpoint thread looks a few times
// a second).
bool log_comes_back(const stdfs::path& dir, const std::string& name) {
  for (int i = 0; i < 600; ++i) {
    if (live_log_size(dir, name) < 2 * kSegment && log_file_size(dir, name) < 4 * kSegment) {
      return true;
    }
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
        ASSERT_TRUE(log_comes_back(dir.path(), "o"))
            << "round " << round << ": o's log stays at " << live_log_size(dir.path(), "o")
            << " bytes in a file of " << log_file_size(dir.path(), "o");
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
    // A clean close leaves no spare log behind (a copy taken while running may hold one).
    EXPECT_FALSE(stdfs::exists(dir / "o.wal.spare"));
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

// ---- Index files a checkpoint cannot make durable ------------------------------------------

// Two accounts of 1000, "a" and "b", each under an index on "bal", and "u" with a unique index on
// "k" over k = 0..3, closed cleanly: every index file is written.
void make_indexed_folder(const stdfs::path& dir, const char* layout) {
  for (const char* name : {"a", "b", "u"})
    testing::write_bytes(dir / (std::string(name) + ".bopts"), layout);
  auto engine = testing::open_engine(dir);
  ASSERT_TRUE(engine);
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(engine->create_index(name, "bal").has_value());
    ASSERT_TRUE(engine->insert(name, json(R"({"bal": 1000})")).has_value());
  }
  ASSERT_TRUE(engine->create_unique_index("u", "k").has_value());
  for (int k = 0; k < 4; ++k)
    ASSERT_TRUE(engine->insert("u", json(fmt::format(R"({{"k": {}}})", k))).has_value());
}

// Writes that every index file saved so far misses: a pays b 20, and k 1 becomes 10.
void change_indexed_values(Engine& engine) {
  const uint64_t tx = engine.begin_transaction();
  ASSERT_TRUE(engine.tx_update(tx, "a", json("{}"), json(R"({"$inc": {"bal": -20}})")));
  ASSERT_TRUE(engine.tx_update(tx, "b", json("{}"), json(R"({"$inc": {"bal": 20}})")));
  ASSERT_TRUE(engine.commit_and_release_locks(tx).has_value());
  ASSERT_TRUE(engine.update("u", json(R"({"k": 1})"), json(R"({"$set": {"k": 10}})")).has_value());
}

// The changed values, as the indexes answer for them and as a scan does: each index finds the
// value the document holds and not the one it held, and the unique index refuses the live value
// and takes the one given up.
void check_indexes_answer_for_the_data(Engine& engine) {
  for (const auto& [name, now, before] :
       {std::tuple{"a", 980, 1000}, std::tuple{"b", 1020, 1000}}) {
    SCOPED_TRACE(name);
    auto docs = engine.find(name, json("{}"), {}).value();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(*docs[0].get("bal")->as_i64(), now) << "an acknowledged commit is lost";
    EXPECT_EQ(engine.count(name, json(fmt::format(R"({{"bal": {}}})", now))).value(), 1u)
        << "the index misses the value the document holds";
    EXPECT_EQ(engine.count(name, json(fmt::format(R"({{"bal": {}}})", before))).value(), 0u)
        << "the index finds a value the document no longer holds";
  }
  EXPECT_EQ(engine.count("u", json(R"({"k": 10})")).value(), 1u);
  EXPECT_EQ(engine.count("u", json(R"({"k": 1})")).value(), 0u);
  EXPECT_FALSE(engine.insert("u", json(R"({"k": 10})")).has_value())
      << "the unique index took a live value a second time";
  EXPECT_TRUE(engine.insert("u", json(R"({"k": 1})")).has_value())
      << "the unique index refused a value given up";
}

// In a copy of `base`: open, change the indexed values, install `gate` and checkpoint every log
// under it, then the process dies (`power_loss`: with the power, so that only what was flushed
// stays). Returns the folder opened again.
std::shared_ptr<Engine> checkpoint_under(const stdfs::path& base, const stdfs::path& dir,
                                         const std::shared_ptr<fs::FaultFs>& gate,
                                         bool power_loss) {
  copy_folder(base, dir);
  auto engine = testing::open_engine(dir);
  if (!engine) return nullptr;
  change_indexed_values(*engine);
  fs::install(gate);
  ::testing::internal::CaptureStderr();  // the failed checkpoint says so
  engine->checkpoint_logs_for_testing();
  gate->simulate_crash();
  engine.reset();
  ::testing::internal::GetCapturedStderr();
  if (power_loss) gate->simulate_power_loss();
  fs::install(nullptr);
  ::testing::internal::CaptureStderr();  // the open may rebuild indexes
  auto opened = Engine::open(dir, nullptr);
  ::testing::internal::GetCapturedStderr();
  return opened ? *opened : nullptr;
}

constexpr const char* kIndexLayouts[] = {R"({"disk_first": false})", R"({"disk_first": true})"};

// A failed flush at each flush point of a checkpoint, then a power cut.
TEST(LogCheckpoint, FailedFlushThenPowerCutTrustsNoOlderIndexFile) {
  for (const char* layout : kIndexLayouts) {
    SCOPED_TRACE(layout);
    TempDir base;
    make_indexed_folder(base.path(), layout);
    for (uint64_t at = 1;; ++at) {
      SCOPED_TRACE(fmt::format("failed flush {} of the checkpoint", at));
      TempDir dir;
      auto gate = std::make_shared<fs::FaultFs>();
      gate->fail_nth(fs::FaultFs::Op::Fsync, at, EIO);
      auto engine = checkpoint_under(base.path(), dir.path(), gate, true);
      ASSERT_TRUE(engine) << "the folder does not open";
      check_indexes_answer_for_the_data(*engine);
      if (gate->count(fs::FaultFs::Op::Fsync) < at) break;
      ASSERT_LT(at, 200u);
    }
  }
}

// The new index file cannot take the old one's name and the old one cannot be removed (a disk
// whose metadata space is full), then the process is killed.
TEST(LogCheckpoint, IndexFileThatCanBeNeitherReplacedNorRemovedKeepsTheLog) {
  for (const char* layout : kIndexLayouts) {
    SCOPED_TRACE(layout);
    TempDir base, dir;
    make_indexed_folder(base.path(), layout);
    auto gate = std::make_shared<testing::FileFaults>();
    gate->fail_file(testing::FileFaults::Call::Rename, "fidx", 1, true, ENOSPC);
    gate->fail_file(testing::FileFaults::Call::Remove, "fidx", 1, true, ENOSPC);
    auto engine = checkpoint_under(base.path(), dir.path(), gate, false);
    ASSERT_TRUE(engine) << "the folder does not open";
    check_indexes_answer_for_the_data(*engine);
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

// ---- Index files a checkpoint leaves as they are ------------------------------------------

// Each index file of the folder by the stamp it ends in.
std::map<std::string, uint64_t> index_file_stamps(const stdfs::path& dir) {
  std::map<std::string, uint64_t> out;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".fidx" && ext != ".cidx" && ext != ".mfidx" && ext != ".mcidx") continue;
    auto stamp = read_file_stamp(entry.path());
    if (stamp && *stamp) out[entry.path().filename().string()] = **stamp;
  }
  return out;
}

// A checkpoint rewrites only the index files whose indexes changed since they were written, in
// both layouts; the files it leaves stay named in the record of saved files, so an open after a
// crash takes them, and they answer for the data.
TEST(LogCheckpoint, UnchangedIndexFilesStayAsTheyAre) {
  for (const char* layout : kIndexLayouts) {
    SCOPED_TRACE(layout);
    TempDir dir, crashed;
    testing::write_bytes(dir.path() / "o.bopts", layout);
    auto engine = testing::open_engine(dir.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->create_index("o", "a").has_value());
    ASSERT_TRUE(engine->create_composite_index("o", {"b", "c"}).has_value());
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(engine->insert("o", json(fmt::format(R"({{"a": {0}, "b": {0}, "c": 0}})", i)))
                      .has_value());
    }
    engine->checkpoint_logs_for_testing();
    const auto first = index_file_stamps(dir.path());
    // The field indexes' snapshot, the disk-first field index file, the composite's file.
    const bool disk_first = std::string_view(layout).find("true") != std::string_view::npos;
    ASSERT_EQ(first.size(), disk_first ? 3u : 2u);
    const auto composite_file = [](const std::string& name) { return name.ends_with("cidx"); };

    // Only the composite index changes: only its file is written again.
    ASSERT_TRUE(engine->update("o", json("{}"), json(R"({"$inc": {"c": 1}})")).has_value());
    engine->checkpoint_logs_for_testing();
    const auto second = index_file_stamps(dir.path());
    ASSERT_EQ(second.size(), first.size());
    for (const auto& [name, stamp] : second) {
      if (!composite_file(name)) {
        EXPECT_EQ(stamp, first.at(name)) << name << " was written again, unchanged";
      } else {
        EXPECT_NE(stamp, first.at(name)) << name << " changed and was not written";
      }
    }

    // No index changes: no file is written.
    ASSERT_TRUE(engine->update("o", json("{}"), json(R"({"$set": {"z": 1}})")).has_value());
    engine->checkpoint_logs_for_testing();
    EXPECT_EQ(index_file_stamps(dir.path()), second);
    const SavedFiles saved = read_saved_files(saved_files_path(dir.path(), "o"));
    for (const auto& [name, stamp] : second) {
      EXPECT_TRUE(saved.vouches_for(dir.path() / name)) << name << " is no longer vouched for";
    }

    // A crash now: the open takes the files as they are, and they answer for the data.
    copy_folder(dir.path(), crashed.path());
    engine.reset();
    engine = testing::open_engine(crashed.path());
    ASSERT_TRUE(engine);
    EXPECT_EQ(index_file_stamps(crashed.path()), second) << "the open did not trust the files";
    EXPECT_EQ(engine->count("o", json(R"({"a": 7})")).value(), 1u);
    EXPECT_EQ(engine->count("o", json(R"({"b": 7, "c": 1})")).value(), 1u);
    EXPECT_EQ(engine->count("o", json(R"({"b": 7, "c": 0})")).value(), 0u);
  }
}

// Writes between a disk-first checkpoint's copies of the indexes and its files: inserts, updates
// of indexed values (a unique one too) and a delete, in the seam where the writers go on. The
// indexes (field and composite) then answer for the data at once (the new files hold the
// copies, the writes are applied over them again), after a second checkpoint, and after a crash;
// the composite index's file is still the old one while the writers go on.
TEST(LogCheckpoint, WritesBetweenCopyAndFilesStayInTheIndexes) {
  for (const bool pitr : {false, true}) {
    SCOPED_TRACE(pitr ? "point-in-time recovery on" : "point-in-time recovery off");
    EnvGuard pitr_env("TALVO_PITR", pitr ? "1" : nullptr);
    TempDir dir, crashed;
    testing::write_bytes(dir.path() / "o.bopts", R"({"disk_first": true})");
    auto engine = testing::open_engine(dir.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->create_unique_index("o", "k").has_value());
    ASSERT_TRUE(engine->create_index("o", "n").has_value());
    ASSERT_TRUE(engine->create_composite_index("o", {"g", "h"}).has_value());
    for (int k = 0; k < 20; ++k) {
      ASSERT_TRUE(engine
                      ->insert("o", json(fmt::format(R"({{"k": {}, "n": 0, "g": {}, "h": 0}})", k,
                                                     k % 2)))
                      .has_value());
    }
    engine->checkpoint_logs_for_testing();
    const auto composite_stamp = [&] {
      for (const auto& [name, stamp] : index_file_stamps(dir.path()))
        if (name.ends_with(".mcidx")) return stamp;
      return uint64_t(0);
    };
    const uint64_t composite_before = composite_stamp();
    ASSERT_NE(composite_before, 0u);
    // Changes the copies take, then changes made while the files are written.
    ASSERT_TRUE(engine
                    ->update("o", json(R"({"k": {"$lt": 10}})"),
                             json(R"({"$set": {"n": 1, "h": 1}})"))
                    .has_value());
    int seams = 0;
    engine->set_checkpoint_seam_for_testing([&] {
      ++seams;
      EXPECT_EQ(composite_stamp(), composite_before)
          << "the composite index file was written with the writers stopped";
      ASSERT_TRUE(engine->update("o", json(R"({"k": {"$lt": 5}})"),
                                 json(R"({"$set": {"n": 2, "h": 2}})")));
      ASSERT_TRUE(engine->update("o", json(R"({"k": 1})"), json(R"({"$set": {"k": 100}})")));
      ASSERT_TRUE(engine->remove("o", json(R"({"k": 19})"), false));
      ASSERT_TRUE(engine->insert("o", json(R"({"k": 20, "n": 2, "g": 0, "h": 2})")));
    });
    engine->checkpoint_logs_for_testing();
    engine->set_checkpoint_seam_for_testing(nullptr);
    ASSERT_EQ(seams, 1);
    EXPECT_NE(composite_stamp(), composite_before) << "the changed composite file was not written";
    const auto check = [](Engine& e) {
      EXPECT_EQ(e.count("o", json(R"({"n": 2})")).value(), 6u);
      EXPECT_EQ(e.count("o", json(R"({"n": 1})")).value(), 5u);
      EXPECT_EQ(e.count("o", json(R"({"n": 0})")).value(), 9u);
      // A find on g sorted by h walks the composite index: each document once, by its h now.
      for (const auto& [g, want] : std::vector<std::pair<int, std::vector<int64_t>>>{
               {0, {0, 0, 0, 0, 0, 1, 1, 2, 2, 2, 2}}, {1, {0, 0, 0, 0, 1, 1, 1, 2, 2}}}) {
        auto options = FindOptions::from_json(json(R"({"sort": {"h": 1}})"));
        ASSERT_TRUE(options);
        auto found = e.find("o", json(fmt::format(R"({{"g": {}}})", g)), *options);
        ASSERT_TRUE(found);
        std::vector<int64_t> hs;
        for (const JsonValue& d : *found) hs.push_back(*d.get("h")->as_i64());
        EXPECT_EQ(hs, want) << "g " << g;
      }
      EXPECT_EQ(e.count("o", json(R"({"k": 19})")).value(), 0u);
      EXPECT_EQ(e.count("o", json(R"({"k": 1})")).value(), 0u);
      EXPECT_EQ(e.count("o", json(R"({"k": {"$gte": 0}})")).value(), 20u);
      EXPECT_FALSE(e.insert("o", json(R"({"k": 100})")).has_value())
          << "the unique index took a live value a second time";
      EXPECT_FALSE(e.insert("o", json(R"({"k": 20})")).has_value());
    };
    {
      SCOPED_TRACE("right after the checkpoint");
      check(*engine);
    }
    // Nothing changes, and a second checkpoint writes the files from the new bases.
    ASSERT_TRUE(engine->update("o", json(R"({"k": 0})"), json(R"({"$set": {"z": 1}})")));
    engine->checkpoint_logs_for_testing();
    {
      SCOPED_TRACE("after a second checkpoint");
      check(*engine);
    }
    copy_folder(dir.path(), crashed.path());
    engine.reset();
    for (const stdfs::path& folder : {dir.path(), crashed.path()}) {
      SCOPED_TRACE(folder == dir.path() ? "after a clean close" : "after a crash");
      auto opened = testing::open_engine(folder);
      ASSERT_TRUE(opened);
      check(*opened);
      EXPECT_TRUE(opened->insert("o", json(R"({"k": 1})")).has_value())
          << "the unique index refused a value given up";
    }
  }
}

// A torn power cut at each flush of a checkpoint, in both layouts: the log the checkpoint empties
// comes back whole or not at all, never as an older part of itself replayed over the newer store,
// which would take back the last updates.
TEST(LogCheckpoint, TornCutAtEveryFlushKeepsTheLastUpdate) {
  constexpr int kUpdates = 30;  // a log of a few pages, so that a tear can fall inside it
  for (const char* layout : kIndexLayouts) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE(fmt::format("{}, tearing seed {}, cut at flush {}", layout, seed, at));
        TempDir dir;
        testing::write_bytes(dir / "d.bopts", layout);
        auto engine = testing::open_engine(dir.path());
        ASSERT_TRUE(engine);
        ASSERT_TRUE(engine->insert(
            "d", json(fmt::format(R"({{"_id": 1, "v": 0, "pad": "{}"}})", std::string(300, 'p')))));
        for (int v = 1; v <= kUpdates; ++v) {
          ASSERT_TRUE(engine->update("d", json(R"({"_id": 1})"),
                                     json(fmt::format(R"({{"$set": {{"v": {}}}}})", v))));
        }
        auto gate = std::make_shared<fs::FaultFs>();
        fs::install(gate);
        gate->tear_unflushed_writes(seed);
        uint64_t flushes = 0;
        gate->on_fsync([&] {
          if (++flushes == at) gate->simulate_kill();
        });
        ::testing::internal::CaptureStderr();  // the failed checkpoint says so
        engine->checkpoint_logs_for_testing();
        gate->on_fsync(nullptr);
        gate->simulate_kill();
        engine.reset();
        ::testing::internal::GetCapturedStderr();
        gate->simulate_power_loss();
        fs::install(nullptr);
        ::testing::internal::CaptureStderr();  // a torn log is reported
        auto opened = Engine::open(dir.path(), nullptr);
        const std::string reported = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(opened) << opened.error();
        auto d = (*opened)->find_one("d", json(R"({"_id": 1})"));
        ASSERT_TRUE(d && *d);
        EXPECT_EQ(*(*d)->get("v")->as_i64(), kUpdates) << reported;
        if (flushes < at) break;
        ASSERT_LT(at, 100u);
      }
    }
  }
}

// ---- The rotated logs a checkpoint covered ---------------------------------------------------

// Set by the hook below when the checkpoint thread reaches the removal of the rotated logs, which
// then waits (for a few seconds at most) for the test to say a write went through meanwhile.
std::atomic<bool> g_at_removal{false};
std::atomic<bool> g_written{false};
std::atomic<bool> g_removal_waited_out{false};

// The bytes of `name`'s rotated logs in `dir`.
uint64_t rotated_log_bytes(const stdfs::path& dir, const std::string& name) {
  uint64_t bytes = 0;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    const std::string prefix = name + ".wal.";
    if (file.starts_with(prefix) && file.find_first_not_of("0123456789", prefix.size()) ==
                                        std::string::npos) {
      bytes += entry.file_size();
    }
  }
  return bytes;
}

void hold_at_removal(const char* point) {
  if (std::string_view(point) != "checkpoint.rotated_logs_go") return;
  g_at_removal = true;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_written && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!g_written) g_removal_waited_out = true;
}

// Freeing the blocks of the logs a checkpoint covered takes a while: it happens with the writers
// going on. A crash just before leaves those logs in the folder, and the open replays them over a
// store that already holds them without losing or doubling a document.
TEST(LogCheckpoint, RotatedLogsGoWithTheWritersGoingOn) {
  TempDir dir, crashed;
  testing::write_bytes(dir / "d.bopts", R"({"disk_first": true})");
  auto engine = testing::open_engine(dir.path());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->create_index("d", "n").has_value());
  const auto doc = [](int k) {
    return json(fmt::format(R"({{"k": {}, "n": {}, "pad": "{}"}})", k, k % 7,
                            std::string(200, 'a' + k % 26)));
  };
  for (int k = 0; k < 100; ++k) ASSERT_TRUE(engine->insert("d", doc(k)));
  ASSERT_TRUE(engine->update("d", json(R"({"k": {"$lt": 10}})"), json(R"({"$set": {"u": 1}})")));
  g_at_removal = g_written = g_removal_waited_out = false;
  set_yield_hook_for_testing(&hold_at_removal);
  std::thread checkpoint([&] { engine->checkpoint_logs_for_testing(); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!g_at_removal && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(g_at_removal) << "the checkpoint never came to the removal of its rotated logs";
  EXPECT_TRUE(engine->insert("d", doc(100)).has_value());
  EXPECT_TRUE(engine->update("d", json(R"({"k": 0})"), json(R"({"$set": {"u": 2}})")));
  // The rotated log is still there, and the writes just made are in the live log.
  EXPECT_GT(rotated_log_bytes(dir.path(), "d"), 0u);
  copy_folder(dir.path(), crashed.path());
  g_written = true;
  checkpoint.join();
  set_yield_hook_for_testing(nullptr);
  EXPECT_FALSE(g_removal_waited_out) << "the writes waited for the rotated logs to go";
  EXPECT_EQ(rotated_log_bytes(dir.path(), "d"), 0u) << "the covered log stayed";
  engine.reset();
  for (const stdfs::path& folder : {dir.path(), crashed.path()}) {
    SCOPED_TRACE(folder == dir.path() ? "after a clean close" : "after a crash");
    auto opened = testing::open_engine(folder);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->count("d", json("{}")).value(), 101u);
    EXPECT_EQ(opened->count("d", json(R"({"u": 1})")).value(), 9u);
    EXPECT_EQ(opened->count("d", json(R"({"u": 2})")).value(), 1u);
    EXPECT_EQ(opened->count("d", json(R"({"n": 2})")).value(), 15u);
  }
}

uint64_t inode_of(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

uint64_t file_size_or_0(const stdfs::path& path) {
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  return ec ? 0 : size;
}

// A checkpoint that rewrites files whole however few the changes (a changed field index of a
// disk-first collection, the memory layout's store image) waits for a log twice as long as those
// files, so that its cost per logged byte does not grow with the collection: a log past the
// segment size but short of that is kept (and replays right after a crash), a longer one is
// checkpointed.
TEST(LogCheckpoint, WaitsForALogTwiceWhatItRewritesWhole) {
  constexpr uint64_t kSmallSegment = 32 * 1024;
  constexpr int kBig = 10;        // the documents each call updates
  constexpr size_t kPad = 4096;   // each logs at least this much per update
  constexpr uint64_t kPerCall = kBig * kPad;
  EnvGuard segment("TALVO_WAL_SEGMENT_BYTES", std::to_string(kSmallSegment).c_str());
  for (const char* layout : kIndexLayouts) {
    SCOPED_TRACE(layout);
    const bool disk_first = std::string_view(layout).find("true") != std::string_view::npos;
    TempDir dir, crashed;
    testing::write_bytes(dir.path() / "o.bopts", layout);
    auto engine = testing::open_engine(dir.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->create_index("o", "n").has_value());
    // Many small documents make the files a checkpoint rewrites large; a few large ones make
    // each update call log a known amount.
    for (int batch = 0; batch < 20; ++batch) {
      std::vector<JsonValue> docs;
      for (int i = 0; i < 1000; ++i) docs.push_back(json(fmt::format(R"({{"n": {}}})", i % 5)));
      ASSERT_TRUE(engine->insert_many("o", std::move(docs)).has_value());
    }
    for (int i = 0; i < kBig; ++i) {
      ASSERT_TRUE(engine
                      ->insert("o", json(fmt::format(R"({{"big": {}, "n": 100, "pad": "{}"}})", i,
                                                     std::string(kPad, 'p'))))
                      .has_value());
    }
    engine->checkpoint_logs_for_testing();
    // What the next checkpoint rewrites whole once "n" changes, and the file that tells it ran.
    const stdfs::path watched = dir.path() / (disk_first ? "o.n.mfidx" : "o.btree");
    const uint64_t rewritten =
        disk_first ? file_size_or_0(watched)
                   : file_size_or_0(watched) + file_size_or_0(dir.path() / "o.fidx");
    ASSERT_GT(rewritten, 4 * kSmallSegment);
    const uint64_t before = inode_of(watched);
    ASSERT_NE(before, 0u);
    auto update_calls = [&](uint64_t calls) {
      for (uint64_t i = 0; i < calls; ++i) {
        ASSERT_TRUE(engine
                        ->update("o", json(R"({"big": {"$exists": true}})"),
                                 json(R"({"$inc": {"n": 1}})"))
                        .has_value());
      }
    };

    // Past the segment size, well short of twice the rewrite: no checkpoint over many looks.
    const uint64_t short_calls = rewritten / kPerCall;
    ASSERT_GT(short_calls * kPerCall, 2 * kSmallSegment);
    update_calls(short_calls);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(inode_of(watched), before) << "a checkpoint ran after about "
                                         << short_calls * kPerCall << " bytes of log against "
                                         << rewritten << " bytes it rewrites whole";
    // A crash now: the open replays the long log, and the index answers for what it holds.
    copy_folder(dir.path(), crashed.path());

    // Past twice the rewrite: the checkpoint comes.
    update_calls(2 * rewritten / kPerCall + 2 - short_calls);
    bool ran = false;
    for (int i = 0; i < 600 && !ran; ++i) {
      ran = inode_of(watched) != before;
      if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ran) << "no checkpoint after twice the bytes it rewrites whole";
    const uint64_t total_calls = 2 * rewritten / kPerCall + 2;
    EXPECT_EQ(engine->count("o", json(fmt::format(R"({{"n": {}}})", 100 + total_calls))).value(),
              uint64_t(kBig));
    engine.reset();

    auto reopened = testing::open_engine(crashed.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->count("o", json(fmt::format(R"({{"n": {}}})", 100 + short_calls))).value(),
              uint64_t(kBig));
    EXPECT_EQ(reopened->count("o", json(R"({"n": 100})")).value(), 0u);
    EXPECT_EQ(reopened->count("o", json(R"({"n": 3})")).value(), 4000u);
  }
}


// Runs `act` with the process killed at the `at`-th flush from here (none when fewer come; `cut`
// says whether it came), then cuts the power, lets `engine` go and opens `dir` again.
Result<std::shared_ptr<Engine>> power_cut_at_flush(std::shared_ptr<Engine>& engine,
                                                   const stdfs::path& dir, uint64_t at,
                                                   const std::function<void()>& act, bool& cut) {
  auto gate = std::make_shared<fs::FaultFs>();
  fs::install(gate);
  uint64_t flushes = 0;
  gate->on_fsync([&] {
    if (++flushes == at) gate->simulate_kill();
  });
  ::testing::internal::CaptureStderr();  // a failed checkpoint says so
  act();
  gate->on_fsync(nullptr);
  cut = flushes >= at;
  gate->simulate_kill();
  engine.reset();
  ::testing::internal::GetCapturedStderr();
  gate->simulate_power_loss();
  fs::install(nullptr);
  ::testing::internal::CaptureStderr();
  auto opened = Engine::open(dir, nullptr);
  ::testing::internal::GetCapturedStderr();
  return opened;
}

// The checkpoint that a long log makes due, cut by a power loss at each of its flushes: every
// update acknowledged before it is there after the cut, the index answers for the values the
// documents hold, and the pass that ran uncut did checkpoint.
TEST(LogCheckpoint, PowerCutAtEveryFlushOfACheckpointALongLogMadeDue) {
  constexpr uint64_t kSmallSegment = 16 * 1024;
  constexpr int kBig = 5;
  constexpr size_t kPad = 2048;
  EnvGuard segment("TALVO_WAL_SEGMENT_BYTES", std::to_string(kSmallSegment).c_str());
  for (const char* layout : kIndexLayouts) {
    const bool disk_first = std::string_view(layout).find("true") != std::string_view::npos;
    TempDir base;
    testing::write_bytes(base.path() / "o.bopts", layout);
    {
      auto engine = testing::open_engine(base.path());
      ASSERT_TRUE(engine);
      ASSERT_TRUE(engine->create_index("o", "n").has_value());
      std::vector<JsonValue> docs;
      for (int i = 0; i < 3000; ++i) docs.push_back(json(fmt::format(R"({{"n": {}}})", i % 5)));
      ASSERT_TRUE(engine->insert_many("o", std::move(docs)).has_value());
      for (int i = 0; i < kBig; ++i) {
        ASSERT_TRUE(engine
                        ->insert("o", json(fmt::format(R"({{"big": {}, "n": 100, "pad": "{}"}})",
                                                       i, std::string(kPad, 'p'))))
                        .has_value());
      }
    }
    const stdfs::path watched_name = disk_first ? "o.n.mfidx" : "o.btree";
    const uint64_t rewritten = file_size_or_0(base.path() / watched_name);
    ASSERT_GT(rewritten, kSmallSegment);
    // Enough updates for a log past twice the files the checkpoint rewrites whole.
    const int calls = int(4 * rewritten / (kBig * kPad)) + 2;
    for (uint64_t at = 1;; ++at) {
      SCOPED_TRACE(fmt::format("{}, power cut at flush {}", layout, at));
      TempDir dir;
      copy_folder(base.path(), dir.path());
      auto engine = testing::open_engine(dir.path());
      ASSERT_TRUE(engine);
      engine->stop_log_checkpoints_for_testing();
      for (int i = 0; i < calls; ++i) {
        ASSERT_TRUE(engine
                        ->update("o", json(R"({"big": {"$exists": true}})"),
                                 json(R"({"$inc": {"n": 1}})"))
                        .has_value());
      }
      const uint64_t before = inode_of(dir.path() / watched_name);
      uint64_t after = before;
      bool cut = false;
      auto opened = power_cut_at_flush(
          engine, dir.path(), at,
          [&] {
            engine->checkpoint_due_logs_for_testing();
            after = inode_of(dir.path() / watched_name);
          },
          cut);
      if (!cut) EXPECT_NE(after, before) << "the long log made no checkpoint";
      ASSERT_TRUE(opened) << opened.error();
      auto& e = **opened;
      EXPECT_EQ(e.count("o", json(fmt::format(R"({{"n": {}}})", 100 + calls))).value(),
                uint64_t(kBig));
      EXPECT_EQ(e.count("o", json(R"({"n": {"$gte": 100, "$lt": 1000}})")).value(),
                uint64_t(kBig));
      EXPECT_EQ(e.count("o", json(R"({"n": 2})")).value(), 600u);
      if (!cut) break;
      ASSERT_LT(at, 200u);
    }
  }
}


// The h values of `name`'s documents whose g is `g`, walked through the composite index on
// (g, h) by a find sorted on h, and read by a plain scan, sorted.
std::pair<std::vector<int64_t>, std::vector<int64_t>> composite_and_scan(Engine& e, int g) {
  std::pair<std::vector<int64_t>, std::vector<int64_t>> out;
  auto sorted = FindOptions::from_json(json(R"({"sort": {"h": 1}})"));
  auto walked = e.find("o", json(fmt::format(R"({{"g": {}}})", g)), *sorted);
  auto all = e.find("o", json("{}"), FindOptions{});
  EXPECT_TRUE(walked && all);
  if (!walked || !all) return out;
  for (const JsonValue& d : *walked) out.first.push_back(*d.get("h")->as_i64());
  for (const JsonValue& d : *all) {
    if (*d.get("g")->as_i64() == g) out.second.push_back(*d.get("h")->as_i64());
  }
  std::sort(out.second.begin(), out.second.end());
  return out;
}

// A power cut at each flush of a disk-first checkpoint whose composite index file is written
// with the writers going on, an update made meanwhile: after the cut every acknowledged update
// is there, and the composite index lists each document once, under the value it holds.
TEST(LogCheckpoint, PowerCutAtEveryFlushOfACompositeFileWrittenWithWritesGoingOn) {
  constexpr int kDocs = 200;
  TempDir base;
  testing::write_bytes(base.path() / "o.bopts", R"({"disk_first": true})");
  {
    auto engine = testing::open_engine(base.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->create_composite_index("o", {"g", "h"}).has_value());
    std::vector<JsonValue> docs;
    for (int k = 0; k < kDocs; ++k) {
      docs.push_back(json(fmt::format(R"({{"k": {}, "g": {}, "h": 0}})", k, k % 2)));
    }
    ASSERT_TRUE(engine->insert_many("o", std::move(docs)).has_value());
  }
  // Without a write between, an open after the checkpoint takes the new file as it is.
  for (uint64_t at = 1, write_between = 0; write_between < 2; ++at) {
    SCOPED_TRACE(fmt::format("power cut at flush {}, {} write between", at,
                             write_between ? "a" : "no"));
    TempDir dir;
    copy_folder(base.path(), dir.path());
    auto engine = testing::open_engine(dir.path());
    ASSERT_TRUE(engine);
    engine->stop_log_checkpoints_for_testing();
    ASSERT_TRUE(
        engine->update("o", json(R"({"k": {"$lt": 50}})"), json(R"({"$inc": {"h": 1}})")));
    bool between = false;  // the update made while the files were written was acknowledged
    engine->set_checkpoint_seam_for_testing([&] {
      if (!write_between) return;
      between =
          engine->update("o", json(R"({"k": {"$lt": 10}})"), json(R"({"$inc": {"h": 1}})"))
              .has_value();
    });
    bool cut = false;
    auto opened = power_cut_at_flush(
        engine, dir.path(), at,
        [&] {
          engine->checkpoint_logs_for_testing();
          engine->set_checkpoint_seam_for_testing(nullptr);
        },
        cut);
    ASSERT_TRUE(opened) << opened.error();
    auto& e = **opened;
    EXPECT_EQ(e.count("o", json(R"({"h": 0})")).value(), uint64_t(kDocs - 50));
    const uint64_t twice = e.count("o", json(R"({"h": 2})")).value();
    EXPECT_EQ(twice, between ? 10u : twice) << "an acknowledged update is lost";
    EXPECT_TRUE(twice == 0 || twice == 10) << "an update is torn";
    EXPECT_EQ(e.count("o", json(R"({"h": 1})")).value(), 50u - twice);
    for (int g : {0, 1}) {
      const auto [walked, scanned] = composite_and_scan(e, g);
      EXPECT_EQ(walked, scanned) << "the composite index of g " << g << " differs from a scan";
    }
    if (!cut) {
      ++write_between;
      at = 0;
    }
    ASSERT_LT(at, 200u);
  }
}

}  // namespace
}  // namespace talvo
