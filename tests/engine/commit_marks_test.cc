// Commit marks: the opening keeps a commit-log id only when every log its commit flushed shows the
// commit's mark, so a commit that reached only some of its logs before a crash is replayed
// nowhere; marks that state which commits are whole keep a commit whose marks were later emptied
// or dropped with a log.
#include "engine/commit_marks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "collection/open_steps.h"
#include "engine/engine.h"
#include "storage/gsn.h"
#include "engine_test_util.h"

namespace talvo {
namespace {

using testing::json;
using testing::log_ops;
using testing::stored;
using testing::TempDir;
using testing::write_commit_log;
namespace stdfs = std::filesystem;

// The "m" values of the documents of `name`.
std::vector<int64_t> markers(Engine& engine, const char* name) {
  std::vector<int64_t> out;
  auto docs = engine.find(name, json("{}"), {});
  EXPECT_TRUE(docs.has_value());
  if (!docs) return out;
  for (const JsonValue& d : *docs) {
    if (const JsonValue* m = d.get("m")) out.push_back(*m->as_i64());
  }
  return out;
}

WalOp tagged(uint64_t doc_id, int m, uint64_t tx) {
  return WalOp::insert(doc_id, stored(fmt::format(R"({{"_id": {}, "m": {}}})", doc_id, m)), tx);
}

TEST(CommitMarks, JudgeTable) {
  struct Case {
    const char* name;
    CommittedTxIds ids;
    std::vector<WalMark> marks;
    std::vector<uint64_t> torn;
    std::vector<uint64_t> whole;
    std::vector<uint64_t> unmarked = {};
    uint64_t cut_from = 0;
  };
  constexpr uint64_t kRevoked = kCommitMarkRevoked;
  const Case cases[] = {
      {"no marks", {4, 5}, {}, {}, {}},
      {"every mark found", {5}, {{5, 2, 0, 0}, {5, 2, 0, 0}}, {}, {}},
      {"one of two marks", {5}, {{5, 2, 0, 0}}, {5}, {}, {}, 5},
      {"one of three, settled below; the commit after it is cut too", {5, 6},
       {{5, 3, 0, 0}, {6, 1, 4, 0}}, {5, 6}, {}, {}, 5},
      {"settled at the id", {5}, {{5, 2, 0, 0}, {0, 0, 5, 0}}, {}, {}},
      {"settled by a later commit's mark", {5, 9}, {{5, 2, 0, 0}, {9, 1, 5, 0}}, {}, {}},
      {"missing from the commit log, one of two marks", {4}, {{5, 2, 0, 0}}, {}, {}, {}, 5},
      // The other mark went with a log a checkpoint emptied after settling the commit.
      {"missing from the commit log, one of two marks, settled above", {}, {{5, 2, 0, 0},
       {0, 0, 7, 0}}, {}, {5}},
      {"missing from the commit log, every mark found", {4},
       {{6, 1, 0, 0}, {5, 2, 0, 0}, {5, 2, 0, 0}}, {}, {5, 6}},
      {"taken back", {5}, {{kWalVoidTxId, 2, 0, 0}}, {}, {}},
      {"revoked", {5}, {{5, 2, 0, 0}, {5, 2, 0, 0}, {5, kRevoked, 0, 0}}, {5}, {}, {}, 5},
      {"revoked, settled above", {5}, {{5, 1, 0, 0}, {5, kRevoked, 0, 0}, {0, 0, 9, 0}}, {5}, {}},
      {"revoked, missing from the commit log", {}, {{5, 1, 0, 0}, {5, kRevoked, 0, 0}}, {}, {},
       {}, 5},
      {"torn ids ascending", {3, 7, 8}, {{8, 2, 0, 0}, {7, 2, 0, 0}, {3, 1, 0, 0}}, {7, 8}, {}, {},
       7},
      // A commit built on one that reached only some of its logs is not replayed, although its
      // own marks are all there, whether or not the commit log holds either id.
      {"whole commit after a torn one", {}, {{5, 2, 0, 0}, {6, 1, 0, 0}}, {}, {}, {}, 5},
      {"whole commit after a torn one, both in the commit log", {5, 6},
       {{5, 2, 0, 0}, {6, 1, 0, 0}}, {5, 6}, {}, {}, 5},
      {"whole commits before a torn one stay", {4}, {{4, 2, 0, 0}, {4, 2, 0, 0}, {3, 1, 0, 0},
       {5, 2, 0, 0}, {6, 1, 0, 0}}, {}, {3}, {}, 5},
      // Records a log that marks every commit holds without their mark: the batch was cut.
      {"records without their mark", {5}, {}, {5}, {}, {5}, 5},
      {"records without their mark, a later commit whole", {}, {{6, 1, 0, 0}}, {}, {}, {5}, 5},
      {"records without their mark, settled above", {5}, {{0, 0, 5, 0}}, {}, {}, {5}},
      // An earlier opening's cut stands once the marks that made it are gone.
      {"cut stated by an opening", {3}, {{0, 5, 3, 0}, {6, 1, 0, 0}}, {}, {}, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommitMarkVerdict v = judge_commit_marks(c.ids, CommitTraces{c.marks, c.unmarked});
    EXPECT_EQ(v.torn, c.torn);
    EXPECT_EQ(v.whole, c.whole);
    EXPECT_EQ(v.cut_from, c.cut_from);
    EXPECT_EQ(v.marks_found, !c.marks.empty() || !c.unmarked.empty());
  }
}

// Logs and commit logs as a crash leaves them, opened: what each collection shows.
TEST(CommitMarks, OpeningReplaysACommitWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::vector<uint64_t> committed;
    std::vector<WalOp> a, b;
    std::vector<int64_t> want_a, want_b;
    // The logs as a build before version 2 wrote them.
    bool version_1 = false;
    std::vector<WalOp> c = {};
    std::vector<int64_t> want_c = {};
  };
  const Case cases[] = {
      {"both marks", {5}, {tagged(1, 1, 5), WalOp::mark(5, 2, 0)},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0)}, {1}, {1}},
      {"the second log lost its batch", {5}, {tagged(1, 1, 5), WalOp::mark(5, 2, 0)}, {}, {}, {}},
      {"the second log lost its batch, a settled mark covers it", {5},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0)}, {WalOp::mark(0, 0, 5)}, {1}, {}},
      {"missing from the commit log", {}, {tagged(1, 1, 5), WalOp::mark(5, 2, 0)},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0)}, {1}, {1}},
      {"missing from the commit log, one mark", {}, {tagged(1, 1, 5), WalOp::mark(5, 2, 0)},
       {tagged(1, 1, 5)}, {}, {}},
      // The commit log lost the id it was given before a checkpoint emptied the log of "b"
      // (whose store holds its part): the settled mark that checkpoint left in "a" vouches for it.
      {"missing from the commit log, the other log emptied after a settled mark", {},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0), WalOp::mark(0, 0, 5)}, {}, {1}, {}},
      {"revoked", {}, {tagged(1, 1, 5), WalOp::mark(5, 2, 0)},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0), WalOp::mark(5, kCommitMarkRevoked, 0)}, {}, {}},
      {"revoked, in the commit log", {5}, {tagged(1, 1, 5), WalOp::mark(5, 2, 0)},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0), WalOp::mark(5, kCommitMarkRevoked, 0)}, {}, {}},
      {"one missing from the commit log behind one in it", {5},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0), tagged(2, 2, 6), WalOp::mark(6, 2, 5)},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0), tagged(2, 2, 6), WalOp::mark(6, 2, 5)}, {1, 2},
       {1, 2}},
      {"records without marks, version 1", {5}, {tagged(1, 1, 5)}, {tagged(1, 1, 5)}, {1}, {1},
       true},
      // Version 1 did not order its acknowledgements by commit: each commit is judged by its own
      // marks, and what follows one that is not replayed still is.
      {"version 1: a torn commit, then a plain insert", {5},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0), tagged(2, 2, 0)}, {}, {2}, {}, true},
      {"version 1: a commit refused by one log, then a whole one", {6},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0), WalOp::mark(5, kCommitMarkRevoked, 0),
        tagged(2, 2, 6), WalOp::mark(6, 2, 0)},
       {tagged(2, 2, 6), WalOp::mark(6, 2, 0)}, {2}, {2}, true},
      // Version 2 marks every commit: records without their mark are a batch cut short.
      {"records without marks", {5}, {tagged(1, 1, 5)}, {tagged(1, 1, 5)}, {}, {}},
      {"records without marks in one log", {5}, {tagged(1, 1, 5), WalOp::mark(5, 2, 0)},
       {tagged(1, 1, 5)}, {}, {}},
      // A commit whose marks are all there, applied after one that reached only one of its logs:
      // it may carry what that one wrote (here document 1 of "a" again), so neither is replayed,
      // and neither is what the log holds after them.
      {"whole commit after a torn one", {},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0), tagged(1, 2, 6), WalOp::mark(6, 1, 0),
        tagged(2, 3, 0)},
       {}, {}, {}},
      {"whole commit after a torn one, a commit before both", {4},
       {tagged(1, 1, 4), WalOp::mark(4, 1, 0), tagged(1, 2, 5), WalOp::mark(5, 2, 4),
        tagged(1, 3, 6), WalOp::mark(6, 1, 4)},
       {}, {1}, {}},
      // The same with the later commit in a log of its own: the order of the commits, not the
      // logs they share, decides.
      {"whole commit in another log after a torn one", {}, {tagged(1, 1, 5), WalOp::mark(5, 2, 0)},
       {}, {}, {}, false, {tagged(1, 2, 6), WalOp::mark(6, 1, 0)}, {}},
      {"whole commit in another log before a torn one", {}, {tagged(1, 2, 6), WalOp::mark(6, 2, 0)},
       {}, {}, {}, false, {tagged(1, 1, 5), WalOp::mark(5, 1, 0)}, {1}},
      // Only one log holds the batch of a commit the commit log names, and without its mark.
      {"one log holds the batch without its mark", {5}, {tagged(1, 1, 5)}, {}, {}, {}, false,
       {}, {}},
      {"one whole, one torn", {5, 6},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0), tagged(2, 2, 6), WalOp::mark(6, 2, 5)},
       {tagged(1, 1, 5), WalOp::mark(5, 2, 0)}, {1}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_commit_log(dir.path(), c.committed);
    for (const auto& [name, ops] :
         {std::pair{"a", &c.a}, std::pair{"b", &c.b}, std::pair{"c", &c.c}}) {
      if (ops->empty()) continue;
      log_ops(dir.path(), name, *ops, c.version_1 ? 1 : kWalVersion);
    }
    auto engine = testing::open_engine(dir.path());
    ASSERT_TRUE(engine);
    EXPECT_EQ(markers(*engine, "a"), c.want_a);
    EXPECT_EQ(markers(*engine, "b"), c.want_b);
    EXPECT_EQ(markers(*engine, "c"), c.want_c);
    engine.reset();
    // The opening's verdict stands after a clean close.
    engine = testing::open_engine(dir.path());
    ASSERT_TRUE(engine);
    EXPECT_EQ(markers(*engine, "a"), c.want_a);
    EXPECT_EQ(markers(*engine, "b"), c.want_b);
    EXPECT_EQ(markers(*engine, "c"), c.want_c);
  }
}

// Logs that point-in-time recovery kept from an earlier session hold marks of ids that start again
// at 1 in this one: marks the replay checkpoint covers are left out, with the mode on or off.
TEST(CommitMarks, MarksTheReplayCheckpointCoversAreLeftOut) {
  TempDir dir;
  auto allocator = GsnAllocator::open(dir.path());
  ASSERT_TRUE(allocator.has_value());
  auto gsn = std::make_shared<GsnAllocator>(std::move(*allocator));
  auto append = [&](const std::vector<WalOp>& ops) {
    auto wal = Wal::open(dir / "a.wal", nullptr);
    ASSERT_TRUE(wal.has_value());
    wal->set_allocator(gsn);
    ASSERT_TRUE(wal->append_batch(ops, true).has_value());
  };
  // The earlier session's commit 1, torn: it named two logs.
  append({tagged(1, 1, 1), WalOp::mark(1, 2, 0)});
  ASSERT_TRUE(write_replay_checkpoint(replay_checkpoint_path(dir.path(), "a"), gsn->next() - 1));
  // This session's commit 1, whole in this log alone.
  append({tagged(2, 2, 1), WalOp::mark(1, 1, 0)});
  const std::vector<std::string> names{"a"};
  auto traces = read_commit_marks(dir.path(), names, true);
  ASSERT_TRUE(traces.has_value());
  const std::vector<WalMark>& marks = traces->marks;
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].tx_id, 1u);
  EXPECT_EQ(marks[0].logs, 1u);
}

// An opening that stops after replaying and emptying some logs: the next one must not take a
// whole commit for a torn one on the marks that are left. Logs of version 1 (the previous
// build's) keep their version until they are replayed, so that they are still read by their own
// rules, with the settled mark in them.
TEST(CommitMarks, SettledMarksOutliveAnOpeningCutShort) {
  for (const uint16_t version : {uint16_t{1}, kWalVersion}) {
    for (const bool settled_first : {true, false}) {
      SCOPED_TRACE(fmt::format("version {}, {}", version,
                               settled_first ? "marks settled first" : "no settled marks"));
      TempDir dir;
      write_commit_log(dir.path(), {5});
      log_ops(dir.path(), "a", {tagged(1, 1, 5), WalOp::mark(5, 2, 0)}, version);
      log_ops(dir.path(), "b", {tagged(1, 1, 5), WalOp::mark(5, 2, 0)}, version);
      if (settled_first) {
        auto log = CommitLog::open(dir.path());
        ASSERT_TRUE(log.has_value());
        CommittedTxIds ids{5};
        const std::vector<std::string> names{"a", "b"};
        ASSERT_TRUE(
            settle_commit_marks(dir.path(), names, nullptr, nullptr, *log, ids).has_value());
        EXPECT_EQ(ids, CommittedTxIds{5});
        const std::string b = testing::read_bytes(dir / "b.wal");
        ASSERT_GE(b.size(), kWalHeaderBytes);
        EXPECT_EQ(load_le<uint16_t>(b.data() + 4), version);
      }
      // "a" replayed and its log emptied, then the opening stopped.
      std::string emptied("TLWA\x00\x00\x00\x00", 8);
      store_le<uint16_t>(emptied.data() + 4, version);
      testing::write_bytes(dir / "a.wal", emptied);
      auto engine = testing::open_engine(dir.path());
      ASSERT_TRUE(engine);
      EXPECT_EQ(markers(*engine, "b"), settled_first ? std::vector<int64_t>{1}
                                                     : std::vector<int64_t>{});
    }
  }
}

// The same for a cut: once the log that held the torn commit's marks is emptied, the commit
// after it must stay out all the same.
TEST(CommitMarks, CutOutlivesAnOpeningCutShort) {
  TempDir dir;
  write_commit_log(dir.path(), {});
  log_ops(dir.path(), "a", {tagged(1, 1, 5), WalOp::mark(5, 2, 0)});
  log_ops(dir.path(), "c", {tagged(1, 2, 6), WalOp::mark(6, 1, 0)});
  {
    auto log = CommitLog::open(dir.path());
    ASSERT_TRUE(log.has_value());
    CommittedTxIds ids;
    const std::vector<std::string> names{"a", "c"};
    ASSERT_TRUE(settle_commit_marks(dir.path(), names, nullptr, nullptr, *log, ids).has_value());
    EXPECT_TRUE(ids.empty());
  }
  // "a" replayed and its log emptied, then the opening stopped.
  testing::write_bytes(dir / "a.wal", std::string("TLWA\x02\x00\x00\x00", 8));
  auto engine = testing::open_engine(dir.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(markers(*engine, "c"), std::vector<int64_t>{});
}

// The folder as a crash would leave it now: every file copied (the engine's lock aside).
void copy_as_crashed(const stdfs::path& from, const stdfs::path& to) {
  for (const auto& e : stdfs::directory_iterator(from)) {
    if (e.path().filename() == "_lock") continue;
    stdfs::copy(e.path(), to / e.path().filename(), stdfs::copy_options::recursive);
  }
}

// A commit over "a" and "b", one of whose logs then loses its batch before the crash: neither
// collection shows it. Without the loss both do, even when the commit log lost the id (it is
// not flushed before the commit returns).
TEST(CommitMarks, CommitThatReachedOneLogIsReplayedNowhere) {
  struct Case {
    const char* name;
    bool cut;
    bool id_lost;
  };
  for (const Case c : {Case{"both batches kept", false, false}, Case{"b's batch lost", true, false},
                       Case{"the commit log lost the id", false, true},
                       Case{"the commit log lost the id, b's batch lost", true, true}}) {
    SCOPED_TRACE(c.name);
    const bool cut = c.cut;
    TempDir dir;
    // The layout whose stores take nothing before a checkpoint: the logs alone hold the commit.
    for (const char* name : {"a", "b"}) {
      testing::write_bytes(dir / (std::string(name) + ".bopts"), R"({"disk_first": false})");
    }
    auto engine = testing::open_engine(dir.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->insert("a", json(R"({"m": 1})")).has_value());
    ASSERT_TRUE(engine->insert("b", json(R"({"m": 1})")).has_value());
    const std::string b_before = testing::read_bytes(dir / "b.wal");
    const uint64_t tx = engine->begin_transaction();
    ASSERT_TRUE(engine->tx_insert(tx, "a", json(R"({"m": 2})")));
    ASSERT_TRUE(engine->tx_insert(tx, "b", json(R"({"m": 2})")));
    ASSERT_TRUE(engine->commit_and_release_locks(tx).has_value());
    TempDir crashed;
    copy_as_crashed(dir.path(), crashed.path());
    if (cut) testing::write_bytes(crashed / "b.wal", b_before);
    if (c.id_lost) write_commit_log(crashed.path(), {});
    auto reopened = testing::open_engine(crashed.path());
    ASSERT_TRUE(reopened);
    const std::vector<int64_t> want = cut ? std::vector<int64_t>{1} : std::vector<int64_t>{1, 2};
    EXPECT_EQ(markers(*reopened, "a"), want);
    EXPECT_EQ(markers(*reopened, "b"), want);
  }
}

// A collection dropped after a commit that also wrote another: the other keeps its part after a
// crash, although the dropped log took its mark along.
TEST(CommitMarks, DroppedLogDoesNotTearACommit) {
  TempDir dir;
  for (const char* name : {"a", "b"}) {
    testing::write_bytes(dir / (std::string(name) + ".bopts"), R"({"disk_first": false})");
  }
  auto engine = testing::open_engine(dir.path());
  ASSERT_TRUE(engine);
  const uint64_t tx = engine->begin_transaction();
  ASSERT_TRUE(engine->tx_insert(tx, "a", json(R"({"m": 1})")));
  ASSERT_TRUE(engine->tx_insert(tx, "b", json(R"({"m": 1})")));
  ASSERT_TRUE(engine->commit_and_release_locks(tx).has_value());
  ASSERT_TRUE(engine->drop_collection("a").has_value());
  TempDir crashed;
  copy_as_crashed(dir.path(), crashed.path());
  auto reopened = testing::open_engine(crashed.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(markers(*reopened, "b"), std::vector<int64_t>{1});
  EXPECT_EQ(markers(*reopened, "a"), std::vector<int64_t>{});
}

}  // namespace
}  // namespace talvo
