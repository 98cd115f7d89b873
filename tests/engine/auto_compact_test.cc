// Compaction by itself: a collection whose record file is mostly dead is compacted in the
// background, only as its options say; and a power cut at each flush, or a SIGKILL at a random
// moment, around such a compaction loses nothing acknowledged, tears nothing and keeps a unique
// index whole.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash_child.h"
#include "engine/engine.h"
#include "engine_test_util.h"
#include "file_faults.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using testing::CrashChild;
using testing::exec_self;
using testing::json;
using testing::TempDir;
using testing::write_bytes;
namespace stdfs = std::filesystem;

constexpr uint64_t kSmallMin = 64 << 10;

void write_options(const stdfs::path& dir, const std::string& name, bool auto_compact,
                   uint64_t min_bytes) {
  stdfs::create_directories(dir);
  write_bytes(dir / (name + ".bopts"),
              fmt::format(R"({{"disk_first": true, "auto_compact": {}, "compact_min_bytes": {}, )"
                          R"("compact_dead_ratio": 0.5}})",
                          auto_compact, min_bytes));
}

uint64_t bdat_size(const stdfs::path& dir, const std::string& name) {
  return stdfs::file_size(dir / (name + ".bdat"));
}

// Polls `done` every few milliseconds for up to a minute (a loaded machine may take long; the
// test asserts the outcome, never the time).
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string pad(uint64_t k) { return std::string(150 + k % 7, 'p'); }

void insert_docs(Engine& engine, const std::string& name, uint64_t first, uint64_t n) {
  std::vector<JsonValue> docs;
  for (uint64_t k = first; k < first + n; ++k) {
    docs.push_back(json(fmt::format(R"({{"k": {}, "n": 0, "pad": "{}"}})", k, pad(k))));
  }
  ASSERT_TRUE(engine.insert_many(name, std::move(docs)));
}

void update_all(Engine& engine, const std::string& name, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    auto u = engine.update(name, json("{}"), json(R"({"$inc": {"n": 1}})"));
    ASSERT_TRUE(u.has_value()) << u.error().display();
  }
}

// The same load on a collection whose options allow it and on ones whose options do not: only
// the first is compacted, down to about its live size, without a call. For the others a probe
// collection in the same engine, loaded after them, is compacted first: the one thread takes
// requests in order, so one they had made would have been served by then.
TEST(AutoCompact, RunsOnlyWhenItsOptionsSaySo) {
  struct Case {
    const char* name;
    bool auto_compact;
    uint64_t min_bytes;
    bool compacted;
  };
  const Case cases[] = {
      {"on, past the minimum", true, kSmallMin, true},
      {"auto_compact false", false, kSmallMin, false},
      {"below compact_min_bytes", true, 64 << 20, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    write_options(tmp.path(), "c", k.auto_compact, k.min_bytes);
    write_options(tmp.path(), "probe", true, kSmallMin);
    auto engine = testing::open_engine(tmp.path());
    ASSERT_TRUE(engine);
    insert_docs(*engine, "c", 0, 1000);
    const uint64_t live = bdat_size(tmp.path(), "c");
    update_all(*engine, "c", 10);
    const uint64_t loaded = bdat_size(tmp.path(), "c");
    if (!k.compacted) {
      EXPECT_GT(loaded, 8 * live);
    }

    if (k.compacted) {
      // Each compaction brings the file under half dead; the updates after the last one may
      // leave less than half of it dead again.
      ASSERT_TRUE(eventually([&] { return bdat_size(tmp.path(), "c") < 2 * live + 4096; }))
          << bdat_size(tmp.path(), "c") << " bytes for " << live << " live";
      EXPECT_GE(engine->auto_compactions_done(), 1u);
    } else {
      insert_docs(*engine, "probe", 0, 1000);
      update_all(*engine, "probe", 10);
      ASSERT_TRUE(eventually([&] { return engine->auto_compactions_done() >= 1; }));
      EXPECT_EQ(bdat_size(tmp.path(), "c"), loaded);
      EXPECT_FALSE((*engine->get_or_open_collection("c"))->store().compaction_due());
    }
    EXPECT_EQ(*engine->count("c", json(R"({"n": 10})")), 1000u);

    // The close waits for a compaction under way.
    engine.reset();
    EXPECT_FALSE(stdfs::exists(tmp / "c.bdat.compact"));
    auto again = testing::open_engine(tmp.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->count("c", json(R"({"n": 10})")), 1000u);
    EXPECT_EQ(*again->count("c", json("{}")), 1000u);
  }
}

// A collection left mostly dead by a run whose compaction could not be made (here: switched
// off) is compacted once it opens with compaction by itself on.
TEST(AutoCompact, RunsForAFileMostlyDeadAtOpen) {
  TempDir tmp;
  write_options(tmp.path(), "c", false, kSmallMin);
  uint64_t live = 0;
  {
    auto engine = testing::open_engine(tmp.path());
    ASSERT_TRUE(engine);
    insert_docs(*engine, "c", 0, 1000);
    live = bdat_size(tmp.path(), "c");
    update_all(*engine, "c", 10);
  }
  ASSERT_GT(bdat_size(tmp.path(), "c"), 8 * live);
  write_options(tmp.path(), "c", true, kSmallMin);
  auto engine = testing::open_engine(tmp.path());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->count("c", json("{}")));  // opens it
  ASSERT_TRUE(eventually([&] { return engine->auto_compactions_done() >= 1; }));
  EXPECT_LT(bdat_size(tmp.path(), "c"), 2 * live);
  EXPECT_EQ(*engine->count("c", json(R"({"n": 10})")), 1000u);
}

// A compaction by itself that fails (a full disk while the copy is written) says so once,
// leaves the collection and its file as they were and no compaction file behind, and writes go
// on. It is not tried again at every write after it: only once the file has grown by a quarter.
TEST(AutoCompact, FailureIsReportedOnceAndChangesNothing) {
  TempDir tmp;
  write_options(tmp.path(), "c", true, kSmallMin);
  auto engine = testing::open_engine(tmp.path());
  ASSERT_TRUE(engine);
  insert_docs(*engine, "c", 0, 1000);
  auto gate = std::make_shared<testing::FileFaults>();
  // Every write of the compaction file fails, as on a full disk.
  gate->fail_file(testing::FileFaults::Call::Write, "c.bdat.compact", 1, true, ENOSPC);
  fs::install(gate);
  ::testing::internal::CaptureStderr();
  update_all(*engine, "c", 10);
  const bool failed = eventually([&] { return engine->auto_compactions_failed() >= 1; });
  // The failure of the last request, if one is under way, before the gate goes.
  const bool settled = eventually([&] {
    auto c = engine->get_or_open_collection("c");
    return !(*c)->store().compaction_due();
  });
  const std::string said = ::testing::internal::GetCapturedStderr();
  fs::install(nullptr);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(settled);
  EXPECT_EQ(engine->auto_compactions_done(), 0u);
  // From twice its live size to eleven times, the file grows by a quarter fewer than ten times;
  // each of the 10,000 document writes would otherwise try again.
  EXPECT_LT(engine->auto_compactions_failed(), 12u);
  const std::string line = "compaction by itself of collection 'c' failed";
  ASSERT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;
  EXPECT_FALSE(stdfs::exists(tmp / "c.bdat.compact"));
  EXPECT_EQ(*engine->count("c", json(R"({"n": 10})")), 1000u);
  engine.reset();
  auto again = testing::open_engine(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->count("c", json(R"({"n": 10})")), 1000u);
}

// ---- Power loss ---------------------------------------------------------------------------

// A power cut at each flush of a run whose updates make a collection mostly dead and whose
// compaction by itself follows: the folder opens with every acknowledged update, no document
// torn or doubled, and the unique index whole.
TEST(AutoCompactPowerLoss, EveryFlush) {
  TempDir base;
  write_options(base.path(), "c", true, kSmallMin);
  {
    auto engine = testing::open_engine(base.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->create_unique_index("c", "k"));
    insert_docs(*engine, "c", 0, 600);
  }
  bool compacted_once = false;
  for (uint64_t at = 1;; ++at) {
    SCOPED_TRACE(fmt::format("power cut at flush {}", at));
    TempDir dir;
    for (const auto& e : stdfs::directory_iterator(base.path())) {
      if (e.path().filename() != "_lock") stdfs::copy(e.path(), dir / e.path().filename());
    }
    int acked = 0;  // update rounds acknowledged (each changes every document)
    bool hit = false;
    {
      auto engine = testing::open_engine(dir.path());
      ASSERT_TRUE(engine);
      // The power goes at flush `at`: that flush and every later one fail, so nothing from then
      // on reaches stable storage while the process runs on to its close (a cut taken at once
      // would pull the record file from under its map); then what was not flushed is dropped.
      auto gate = std::make_shared<fs::FaultFs>();
      gate->fail_from(fs::FaultFs::Op::Fsync, at, EIO);
      fs::install(gate);
      ::testing::internal::CaptureStderr();
      for (int r = 0; r < 6; ++r) {
        if (!engine->update("c", json("{}"), json(R"({"$inc": {"n": 1}})"))) break;
        ++acked;
      }
      // The compaction the updates asked for, made or failed; none is made once a failed write
      // stopped the engine's writes.
      EXPECT_TRUE(eventually([&] {
        auto c = engine->get_or_open_collection("c");
        return !c || !(*c)->store().compaction_due() || !engine->check_writable();
      }));
      // The power went while a compaction by itself was asked for or under way.
      if (gate->count(fs::FaultFs::Op::Fsync) >= at && engine->auto_compactions_failed() > 0) {
        compacted_once = true;
      }
      engine.reset();
      ::testing::internal::GetCapturedStderr();
      hit = gate->count(fs::FaultFs::Op::Fsync) >= at;
      gate->simulate_power_loss();
      fs::install(nullptr);
    }
    auto engine = Engine::open(dir.path(), nullptr);
    ASSERT_TRUE(engine) << engine.error().display();
    auto docs = (*engine)->find_matching("c", json("{}"));
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), 600u);
    std::set<uint64_t> keys;
    for (const JsonValue& d : *docs) {
      const uint64_t k = *d.get("k")->as_u64();
      keys.insert(k);
      EXPECT_EQ(d.get("pad")->as_string(), pad(k));
      // An update round cut by the power may have reached some documents and not others.
      const uint64_t n = *d.get("n")->as_u64();
      EXPECT_TRUE(n == static_cast<uint64_t>(acked) || n == static_cast<uint64_t>(acked) + 1)
          << "k " << k << ": n " << n << " after " << acked << " acknowledged rounds";
    }
    EXPECT_EQ(keys.size(), 600u);
    EXPECT_FALSE((*engine)->insert("c", json(R"({"k": 7})")).has_value());
    if (!hit) break;
    ASSERT_LT(at, 400u);
  }
  // Otherwise no cut ever struck a compaction by itself.
  EXPECT_TRUE(compacted_once);
}

// ---- SIGKILL ------------------------------------------------------------------------------

constexpr const char* kKillDirVar = "TALVO_AUTO_COMPACT_KILL_DIR";
constexpr const char* kKillFdVar = "TALVO_AUTO_COMPACT_KILL_FD";
constexpr const char* kKillNextVar = "TALVO_AUTO_COMPACT_KILL_NEXT";
constexpr uint64_t kKillDocs = 2000;
constexpr uint64_t kRange = 50;

enum KillOp : uint64_t { kUpdateRange = 1, kInsert = 2 };

// One message on the pipe: before an operation (`done` 0) and after its acknowledgement (1).
struct KillNote {
  uint64_t done;
  uint64_t op;
  uint64_t k;  // the inserted key, or the first of the updated range
  uint64_t compactions;
};

// The writer of the kill test, run as a process of its own: updates ranges of documents and
// inserts new keys under a unique index, announcing each operation before it starts and once
// it is acknowledged, with the compactions by itself made so far.
TEST(AutoCompactKill, Writer) {
  const char* dir = std::getenv(kKillDirVar);
  if (dir == nullptr) GTEST_SKIP() << "the writer process of AutoCompactKill.NothingLostOrTorn";
  const int fd = std::atoi(std::getenv(kKillFdVar));
  uint64_t next = std::strtoull(std::getenv(kKillNextVar), nullptr, 10);
  auto opened = Engine::open(dir, nullptr);
  if (!opened) ::_exit(2);
  std::shared_ptr<Engine> engine = *opened;
  std::mt19937_64 rng(next);
  auto note = [&](uint64_t done, uint64_t op, uint64_t k) {
    KillNote n{done, op, k, engine->auto_compactions_done()};
    if (::write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(4);
  };
  for (;;) {
    if (rng() % 10 == 0) {
      note(0, kInsert, next);
      auto id = engine->insert(
          "c", json(fmt::format(R"({{"k": {}, "n": 0, "pad": "{}"}})", next, pad(next))));
      if (!id) ::_exit(5);
      note(1, kInsert, next);
      ++next;
      continue;
    }
    const uint64_t first = rng() % (next - kRange);
    note(0, kUpdateRange, first);
    auto u = engine->update(
        "c", json(fmt::format(R"({{"k": {{"$gte": {}, "$lt": {}}}}})", first, first + kRange)),
        json(R"({"$inc": {"n": 1}})"));
    if (!u) ::_exit(6);
    note(1, kUpdateRange, first);
  }
}

// The writer killed at random moments, five times over, while its updates keep asking for
// compactions by itself: after each kill the folder opens with every acknowledged write (the
// operation under way may or may not have happened, in part for an update of a range), no
// document torn or doubled, and the unique index refusing a key it holds.
TEST(AutoCompactKill, NothingLostOrTorn) {
  TempDir tmp;
  write_options(tmp.path(), "c", true, kSmallMin);
  std::map<uint64_t, uint64_t> acked;  // key -> n
  {
    auto engine = testing::open_engine(tmp.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->create_unique_index("c", "k"));
    insert_docs(*engine, "c", 0, kKillDocs);
    for (uint64_t k = 0; k < kKillDocs; ++k) acked[k] = 0;
  }
  std::mt19937_64 rng(std::random_device{}());
  uint64_t next = kKillDocs;
  uint64_t killed_after_compaction = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    CrashChild writer([&](int fd) {
      exec_self("AutoCompactKill.Writer", {{kKillDirVar, tmp.path().string()},
                                           {kKillFdVar, std::to_string(fd)},
                                           {kKillNextVar, std::to_string(next)}});
    });
    ASSERT_TRUE(writer.started());
    std::optional<KillNote> pending;
    uint64_t acknowledged = 0;
    uint64_t compactions = 0;
    auto read_note = [&] {
      KillNote n;
      if (!writer.read(n)) return false;
      compactions = std::max(compactions, n.compactions);
      if (n.done == 0) {
        pending = n;
        return true;
      }
      pending.reset();
      ++acknowledged;
      if (n.op == kInsert) {
        acked[n.k] = 0;
        next = std::max(next, n.k + 1);
      } else {
        for (uint64_t k = n.k; k < n.k + kRange; ++k) {
          if (acked.contains(k)) ++acked[k];
        }
      }
      return true;
    };
    while (acknowledged < 20) ASSERT_TRUE(read_note()) << "the writer stopped";
    const int status = writer.kill_after(std::chrono::microseconds(rng() % 1500000));
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    while (read_note()) {
    }
    if (compactions > 0) ++killed_after_compaction;

    ::testing::internal::CaptureStderr();  // a torn tail may be reported
    auto opened = Engine::open(tmp.path(), nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << opened.error().display();
    std::shared_ptr<Engine> engine = *opened;
    auto docs = engine->find_matching("c", json("{}"));
    ASSERT_TRUE(docs);
    std::map<uint64_t, uint64_t> found;
    for (const JsonValue& d : *docs) {
      const uint64_t k = *d.get("k")->as_u64();
      EXPECT_FALSE(found.contains(k)) << "key " << k << " twice";
      found[k] = *d.get("n")->as_u64();
      EXPECT_EQ(d.get("pad")->as_string(), pad(k)) << "key " << k;
    }
    if (pending && pending->op == kInsert && found.contains(pending->k)) {
      acked[pending->k] = 0;  // the insert under way happened
      next = std::max(next, pending->k + 1);
    }
    for (auto& [k, n] : acked) {
      ASSERT_TRUE(found.contains(k)) << "key " << k << " lost";
      const bool under_way =
          pending && pending->op == kUpdateRange && k >= pending->k && k < pending->k + kRange;
      if (under_way && found[k] == n + 1) {
        n = found[k];
        continue;
      }
      EXPECT_EQ(found[k], n) << "key " << k;
    }
    EXPECT_EQ(found.size(), acked.size());
    auto dup = engine->insert("c", json(R"({"k": 3})"));
    EXPECT_FALSE(dup.has_value());
  }
  // Otherwise no kill struck once compactions by itself had begun.
  EXPECT_GT(killed_after_compaction, 0u);
}

}  // namespace
}  // namespace talvo
