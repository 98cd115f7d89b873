#include "engine/commit_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using testing::TempDir;

std::string header(uint16_t version = 1, uint16_t reserved = 0) {
  std::string b = "TLTX";
  append_le<uint16_t>(b, version);
  append_le<uint16_t>(b, reserved);
  return b;
}

std::string image(const std::vector<uint64_t>& ids, std::string prefix = header()) {
  for (uint64_t id : ids) append_le<uint64_t>(prefix, id);
  return prefix;
}

std::set<uint64_t> sorted(const CommittedTxIds& ids) { return {ids.begin(), ids.end()}; }

// A log's bytes without the zeros written ahead of its appends. Ids are never 0, so whole zero
// words after the header are that stretch; anything else stays and fails the comparison.
std::string without_zeroed_tail(std::string bytes) {
  while (bytes.size() >= 16 && bytes.size() % 8 == 0 &&
         bytes.compare(bytes.size() - 8, 8, std::string(8, '\0')) == 0) {
    bytes.resize(bytes.size() - 8);
  }
  return bytes;
}

class CommitLogTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::install(nullptr); }

  fs::Path log_path() const { return dir_ / kCommitLogFileName; }
  void write_log(const std::string& bytes) {
    ASSERT_TRUE(fs::write_file_durable(log_path(), bytes));
  }
  std::string log_bytes() const {
    auto b = fs::read_file(log_path());
    EXPECT_TRUE(b) << b.error();
    return b ? without_zeroed_tail(*b) : "";
  }
  std::shared_ptr<fs::FaultFs> install_fault() {
    auto fault = std::make_shared<fs::FaultFs>();
    fs::install(fault);
    return fault;
  }

  TempDir dir_;
};

TEST_F(CommitLogTest, ReadingAtOpen) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no file
    std::set<uint64_t> ids;
  };
  std::string twenty = image({77}) + "tail";
  const Case cases[] = {
      {"missing", std::nullopt, {}},
      {"empty", "", {}},
      {"one byte", "\x01", {}},
      {"seven bytes", "TLTX\x01\x00\x00", {}},
      {"header only", header(), {}},
      {"reserved bytes ignored", image({5}, header(1, 0xBEEF)), {5}},
      {"20 bytes: one id and a torn tail", twenty, {77}},
      {"headerless 16 bytes", image({11, 12}, ""), {11, 12}},
      {"headerless 8 bytes", image({1ull << 40}, ""), {1ull << 40}},
      {"headerless ids in any order", image({12, 11, 12}, ""), {11, 12}},
      // 0 is never an id: a torn append leaves zeros where its ids were to go.
      {"headerless zeros", std::string(8, '\0'), {}},
      {"headerless id, then zeros", image({5, 0}, ""), {5}},
      {"headerless zeros, then an id", image({0, 5}, ""), {5}},
      // An id reaches the file only once its commit is whole in the logs, so every whole id
      // stays, in whatever order or place a torn write left it.
      {"a repeated id", image({2, 4, 4, 9}), {2, 4, 9}},
      {"a descent", image({2, 4, 3, 9}), {2, 3, 4, 9}},
      // Zeros after the ids were written ahead of the appends: appending overwrites them.
      {"a zeroed tail", image({3, 5}) + std::string(16, '\0'), {3, 5}},
      {"a zeroed tail of part of a word", image({3}) + std::string(5, '\0'), {3}},
      {"an id after the zeros", image({3}) + std::string(8, '\0') + image({9}, ""), {3, 9}},
      {"a zero first id", image({0, 1}), {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::Path db = dir / "db";
    if (c.bytes) {
      ASSERT_TRUE(fs::create_dirs(db));
      ASSERT_TRUE(fs::write_file_durable(db / kCommitLogFileName, *c.bytes));
    }
    auto state = read_commit_log(db);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(sorted(state->ids), c.ids);
    // Appending goes on only after a file that is exactly a header and ascending ids, then
    // nothing but zeros.
    const std::string bytes = c.bytes.value_or("");
    const size_t ids_end = 8 + 8 * c.ids.size();
    const bool whole = bytes.starts_with("TLTX") && bytes.size() >= ids_end &&
                       bytes.substr(8, ids_end - 8) ==
                           image({c.ids.begin(), c.ids.end()}, "") &&
                       bytes.find_first_not_of('\0', ids_end) == std::string::npos;
    EXPECT_EQ(state->append_at, whole ? ids_end : 0);
    EXPECT_EQ(state->zeroed_end, whole ? bytes.size() : 0);
    EXPECT_EQ(state->last_id, whole && !c.ids.empty() ? *c.ids.rbegin() : 0);
    // The log is there afterwards, unchanged (created empty when missing).
    auto after = fs::read_file(db / kCommitLogFileName);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, c.bytes.value_or(""));
  }
}

TEST_F(CommitLogTest, OtherVersionRefusesToOpenAndLeftoverTmpIsRemoved) {
  write_log(image({1}, header(2)));
  auto r = read_commit_log(dir_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "io error: unsupported _tx_commit_log format version 2; this binary understands "
            "version 1");
  EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::InvalidData);

  write_log(image({1}));
  { std::ofstream(dir_ / kCommitLogTmpFileName) << "half a rewrite"; }
  ASSERT_TRUE(read_commit_log(dir_.path()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / kCommitLogTmpFileName));
}

// One scripted batch: every request is queued before the writer runs, so they all land in the
// writer's first batch (or batches of 512), exactly as concurrent requesters would.
struct Script {
  enum class Kind { Commit, Sync, Clear, Shutdown };
  struct Step {
    Kind kind;
    uint64_t id = 0;
  };
  std::vector<Step> steps;
  bool keep_sender = false;  // true: only a Shutdown can end the writer
};

struct Outcome {
  std::vector<std::optional<Result<void>>> acks;         // per Commit/Clear: nothing = no reply
  std::vector<std::optional<std::set<uint64_t>>> syncs;  // per Sync
  std::optional<bool> shutdown_acked;
};

Outcome run_script(const fs::Path& db, const Script& script) {
  auto state = read_commit_log(db);
  EXPECT_TRUE(state);
  auto [tx, rx] = Channel<CommitLogRequest>::unbounded();
  std::vector<Receiver<Result<void>>> acks;
  std::vector<Receiver<CommittedTxIds>> syncs;
  std::optional<Receiver<std::monostate>> shutdown;
  for (const auto& s : script.steps) {
    switch (s.kind) {
      case Script::Kind::Commit:
      case Script::Kind::Clear: {
        auto [rtx, rrx] = make_reply_channel<Result<void>>();
        CommitLogRequest req =
            s.kind == Script::Kind::Commit
                ? CommitLogRequest{CommitLogRequest::Commit{s.id, std::move(rtx)}}
                : CommitLogRequest{CommitLogRequest::Clear{std::move(rtx)}};
        EXPECT_TRUE(tx.send(std::move(req)));
        acks.push_back(std::move(rrx));
        break;
      }
      case Script::Kind::Sync: {
        auto [rtx, rrx] = make_reply_channel<CommittedTxIds>();
        EXPECT_TRUE(tx.send(CommitLogRequest{CommitLogRequest::Sync{std::move(rtx)}}));
        syncs.push_back(std::move(rrx));
        break;
      }
      case Script::Kind::Shutdown: {
        auto [rtx, rrx] = make_reply_channel<std::monostate>();
        EXPECT_TRUE(tx.send(CommitLogRequest{CommitLogRequest::Shutdown{std::move(rtx)}}));
        shutdown = std::move(rrx);
        break;
      }
    }
  }
  if (!script.keep_sender) tx.reset();
  commit_log_writer(std::move(rx), db / kCommitLogFileName, std::move(*state));

  Outcome out;
  for (auto& a : acks) {
    auto r = a.try_recv();
    out.acks.push_back(r ? std::optional<Result<void>>(std::move(*r)) : std::nullopt);
  }
  for (auto& s : syncs) {
    auto r = s.try_recv();
    out.syncs.push_back(r ? std::optional(sorted(*r)) : std::nullopt);
  }
  if (shutdown) out.shutdown_acked = shutdown->try_recv().has_value();
  return out;
}

TEST_F(CommitLogTest, WriterBatches) {
  using K = Script::Kind;
  struct Case {
    const char* name;
    std::string before;  // log bytes at open
    Script script;
    uint64_t persists;           // renames of the log
    uint64_t flushes;            // file and folder flushes
    std::string after;           // log bytes at the end
    std::vector<bool> answered;  // per Commit/Clear, all answered ones succeed
    std::vector<std::set<uint64_t>> syncs;
    std::optional<bool> shutdown_acked;
  };
  Script many;
  for (uint64_t i = 1; i <= 600; ++i) many.steps.push_back({K::Commit, i});
  std::vector<uint64_t> all600;
  for (uint64_t i = 1; i <= 600; ++i) all600.push_back(i);

  const Case cases[] = {
      {"two commits into a new file: one rewrite in ascending order",
       "",
       {{{K::Commit, 9}, {K::Commit, 3}}},
       1,
       2,
       image({3, 9}),
       {true, true},
       {},
       std::nullopt},
      {"sync sees the whole batch",
       "",
       {{{K::Commit, 5}, {K::Sync}, {K::Commit, 6}}},
       1,
       2,
       image({5, 6}),
       {true, true},
       {{5, 6}},
       std::nullopt},
      {"requests after a shutdown go unanswered",
       "",
       {{{K::Commit, 7}, {K::Shutdown}, {K::Commit, 8}}, /*keep_sender=*/true},
       1,
       2,
       image({7}),
       {true, false},
       {},
       true},
      {"a sync alone writes nothing",
       image({1}),
       {{{K::Sync}}},
       0,
       0,
       image({1}),
       {},
       {{1}},
       std::nullopt},
      {"clear on an empty set writes the header",
       "",
       {{{K::Clear}}},
       1,
       2,
       header(),
       {true},
       {},
       std::nullopt},
      {"clear after commits in one batch",
       image({1, 2}),
       {{{K::Commit, 3}, {K::Clear}, {K::Commit, 4}, {K::Sync}}},
       1,
       2,
       image({4}),
       {true, true, true},
       {{4}},
       std::nullopt},
      {"a shutdown first: no persist",
       image({1}),
       {{{K::Shutdown}, {K::Commit, 2}}, true},
       0,
       0,
       image({1}),
       {false},
       {},
       true},
      {"at most 512 requests per batch: a rewrite, then an append",
       "",
       many,
       1,
       3,
       image(all600),
       std::vector<bool>(600, true),
       {},
       std::nullopt},
      {"ids above the last are appended with one flush",
       image({1, 2}),
       {{{K::Commit, 7}, {K::Commit, 3}}},
       0,
       1,
       image({1, 2, 3, 7}),
       {true, true},
       {},
       std::nullopt},
      {"the header alone takes appends",
       header(),
       {{{K::Commit, 1}}},
       0,
       1,
       image({1}),
       {true},
       {},
       std::nullopt},
      {"an id below the last rewrites",
       image({1, 5}),
       {{{K::Commit, 3}, {K::Commit, 8}}},
       1,
       2,
       image({1, 3, 5, 8}),
       {true, true},
       {},
       std::nullopt},
      {"an id held already writes nothing",
       image({1, 2}),
       {{{K::Commit, 2}}},
       0,
       0,
       image({1, 2}),
       {true},
       {},
       std::nullopt},
      {"a torn id at the end is rewritten away first",
       image({1, 2}) + "\x07\x00\x00",
       {{{K::Commit, 3}, {K::Commit, 4}}},
       1,
       2,
       image({1, 2, 3, 4}),
       {true, true},
       {},
       std::nullopt},
      {"a zeroed tail is overwritten in place",
       image({1, 2}) + std::string(8, '\0'),
       {{{K::Commit, 3}}},
       0,
       1,
       image({1, 2, 3}),
       {true},
       {},
       std::nullopt},
      {"the headerless form is rewritten with the header",
       image({4, 1}, ""),
       {{{K::Commit, 6}}},
       1,
       2,
       image({1, 4, 6}),
       {true},
       {},
       std::nullopt},
      {"a headerless zero is no id: the rewrite leaves it out",
       image({5, 0}, ""),
       {{{K::Commit, 6}}},
       1,
       2,
       image({5, 6}),
       {true},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(fs::write_file_durable(dir / kCommitLogFileName, c.before));
    auto fault = install_fault();
    Outcome out = run_script(dir.path(), c.script);
    EXPECT_EQ(fault->count(fs::FaultFs::Op::Rename), c.persists);
    EXPECT_EQ(fault->count(fs::FaultFs::Op::Fsync), c.flushes);
    fs::install(nullptr);
    auto after = fs::read_file(dir / kCommitLogFileName);
    ASSERT_TRUE(after);
    EXPECT_EQ(without_zeroed_tail(*after), c.after);
    ASSERT_EQ(out.acks.size(), c.answered.size());
    for (size_t i = 0; i < c.answered.size(); ++i) {
      EXPECT_EQ(out.acks[i].has_value(), c.answered[i]) << "request " << i;
      if (out.acks[i]) {
        EXPECT_TRUE(out.acks[i]->has_value()) << out.acks[i]->error();
      }
    }
    ASSERT_EQ(out.syncs.size(), c.syncs.size());
    for (size_t i = 0; i < c.syncs.size(); ++i) {
      ASSERT_TRUE(out.syncs[i]);
      EXPECT_EQ(*out.syncs[i], c.syncs[i]);
    }
    EXPECT_EQ(out.shutdown_acked, c.shutdown_acked);
    EXPECT_FALSE(std::filesystem::exists(dir / kCommitLogTmpFileName));
  }
}

TEST_F(CommitLogTest, FailedPersistFailsItsBatchAndForgetsItsChanges) {
  write_log(image({42}));
  auto fault = install_fault();
  auto log = CommitLog::open(dir_.path());
  ASSERT_TRUE(log) << log.error();

  // The temporary file cannot be created: the folder has become unwritable.
  fault->fail_nth(fs::FaultFs::Op::Open, 1, EACCES);
  auto reply = submit_commit(*log, 1);
  ASSERT_TRUE(reply);
  auto r = reply->recv();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().display(),
            "io error: tx_log persist: " + (dir_.path() / kCommitLogTmpFileName).string() +
                ": Permission denied (os error 13)");
  EXPECT_EQ(r->error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::PermissionDenied);
  EXPECT_EQ(log_bytes(), image({42}));  // the old log stays in place
  // The failed id is not committed: neither the writer's set nor a later persist holds it.
  EXPECT_EQ(sorted(*commit_log_sync(*log)), (std::set<uint64_t>{42}));

  // A failed rename, the same; a failed folder flush after the rename still counts as done.
  fault->fail_nth(fs::FaultFs::Op::Rename, 1, EIO);
  EXPECT_FALSE(*submit_commit(*log, 2)->recv());
  uint64_t syncs = fault->count(fs::FaultFs::Op::Fsync);
  fault->fail_nth(fs::FaultFs::Op::Fsync, 2,
                  EIO);  // the first flush is the file's, then the folder's
  auto ok = submit_commit(*log, 3)->recv();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok) << ok->error();
  EXPECT_EQ(fault->count(fs::FaultFs::Op::Fsync), syncs + 2);
  EXPECT_EQ(log_bytes(), image({3, 42}));
  EXPECT_EQ(sorted(*commit_log_sync(*log)), (std::set<uint64_t>{3, 42}));
}

// A failed append fails its batch, and its bytes are cut back before the next batch appends:
// neither the set nor the file, even after a power loss, holds an id whose commit failed. When
// the bytes cannot be cut back either, the next persist rewrites the file.
TEST_F(CommitLogTest, FailedAppendIsCutBack) {
  write_log(image({1}));
  auto fault = install_fault();
  auto log = CommitLog::open(dir_.path());
  ASSERT_TRUE(log) << log.error();
  ASSERT_TRUE(*submit_commit(*log, 2)->recv());

  // The write lands, its flush fails.
  fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  auto failed = submit_commit(*log, 3)->recv();
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().display(), "io error: tx_log persist: " + log_path().string() +
                                           ": Input/output error (os error 5)");
  EXPECT_EQ(log_bytes(), image({1, 2}));
  // The write with zeros behind the id fails, for want of room, and the id alone goes in.
  fault->fail_nth(fs::FaultFs::Op::Write, 1, ENOSPC);
  ASSERT_TRUE(*submit_commit(*log, 4)->recv());
  EXPECT_EQ(log_bytes(), image({1, 2, 4}));
  EXPECT_EQ(std::filesystem::file_size(log_path()), image({1, 2, 4}).size());
  // The write itself fails, zeros or not.
  fault->fail_from(fs::FaultFs::Op::Write, 1, ENOSPC);
  EXPECT_FALSE(*submit_commit(*log, 9)->recv());
  fault->clear_failures();
  EXPECT_EQ(log_bytes(), image({1, 2, 4}));

  const uint64_t renames = fault->count(fs::FaultFs::Op::Rename);
  ASSERT_TRUE(*submit_commit(*log, 10)->recv());
  EXPECT_EQ(fault->count(fs::FaultFs::Op::Rename), renames);  // appended
  EXPECT_EQ(log_bytes(), image({1, 2, 4, 10}));
  EXPECT_EQ(sorted(*commit_log_sync(*log)), (std::set<uint64_t>{1, 2, 4, 10}));

  // The flush fails and so does the cut: the next batch rewrites the file without the id.
  fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  fault->fail_nth(fs::FaultFs::Op::Truncate, 1, EIO);
  EXPECT_FALSE(*submit_commit(*log, 11)->recv());
  ASSERT_TRUE(*submit_commit(*log, 12)->recv());
  EXPECT_EQ(fault->count(fs::FaultFs::Op::Rename), renames + 1);
  EXPECT_EQ(log_bytes(), image({1, 2, 4, 10, 12}));
  ASSERT_TRUE(*submit_commit(*log, 13)->recv());
  EXPECT_EQ(fault->count(fs::FaultFs::Op::Rename), renames + 1);  // appending again

  // Acknowledged appends survive a power loss.
  commit_log_shutdown(*log);
  fault->simulate_power_loss();
  fs::install(nullptr);
  EXPECT_EQ(log_bytes(), image({1, 2, 4, 10, 12, 13}));
}

// A commit group's ids persisted on the calling thread share the set and the file with the
// writer: ascending appends with one flush, a failed flush taking its ids back, the writer's next
// batch appending after them, and nothing persisted once the writer has ended.
TEST_F(CommitLogTest, AppendOnTheCallingThread) {
  write_log(image({1}));
  auto fault = install_fault();
  auto log = CommitLog::open(dir_.path());
  ASSERT_TRUE(log) << log.error();
  const uint64_t renames = fault->count(fs::FaultFs::Op::Rename);
  const std::vector<uint64_t> group = {3, 2};
  ASSERT_TRUE(commit_log_append(*log, group));
  EXPECT_EQ(log_bytes(), image({1, 2, 3}));

  fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  const std::vector<uint64_t> failing = {4};
  auto failed = commit_log_append(*log, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "io error: tx_log persist: " + log_path().string() +
                                          ": Input/output error (os error 5)");
  EXPECT_EQ(log_bytes(), image({1, 2, 3}));
  EXPECT_EQ(sorted(*commit_log_sync(*log)), (std::set<uint64_t>{1, 2, 3}));

  const std::vector<uint64_t> next = {6};
  ASSERT_TRUE(commit_log_append(*log, next));
  ASSERT_TRUE(*submit_commit(*log, 7)->recv());
  EXPECT_EQ(fault->count(fs::FaultFs::Op::Rename), renames);  // appended every time
  EXPECT_EQ(log_bytes(), image({1, 2, 3, 6, 7}));

  commit_log_shutdown(*log);
  const std::vector<uint64_t> late = {8};
  EXPECT_EQ(commit_log_append(*log, late).error().display(), commit_log_gone_error().display());
  fault->simulate_power_loss();
  fs::install(nullptr);
  EXPECT_EQ(log_bytes(), image({1, 2, 3, 6, 7}));
}

// Ids appended without a flush are in the file at once but reach stable storage only with a
// later flush: `commit_log_flush`, or the next flushed append.
TEST_F(CommitLogTest, AppendWithoutFlushWaitsForALaterOne) {
  write_log(image({1}));
  auto fault = install_fault();
  auto log = CommitLog::open(dir_.path());
  ASSERT_TRUE(log) << log.error();
  const uint64_t flushes = fault->count(fs::FaultFs::Op::Fsync);
  const std::vector<uint64_t> group = {2, 3};
  ASSERT_TRUE(commit_log_append(*log, group, false));
  EXPECT_EQ(fault->count(fs::FaultFs::Op::Fsync), flushes);
  EXPECT_EQ(log_bytes(), image({1, 2, 3}));
  EXPECT_EQ(sorted(*commit_log_sync(*log)), (std::set<uint64_t>{1, 2, 3}));

  fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  auto failed = commit_log_flush(*log);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "io error: tx_log persist: " + log_path().string() +
                                          ": Input/output error (os error 5)");
  ASSERT_TRUE(commit_log_flush(*log));
  const std::vector<uint64_t> unflushed = {4};
  ASSERT_TRUE(commit_log_append(*log, unflushed, false));

  commit_log_shutdown(*log);
  EXPECT_EQ(commit_log_flush(*log).error().display(), commit_log_gone_error().display());
  fault->simulate_power_loss();
  fs::install(nullptr);
  EXPECT_EQ(log_bytes(), image({1, 2, 3}));
}

// Appends write zeros ahead of them and then overwrite those in place, so that most flushes
// record no new file length. The zeros never read as ids: reopened, the log appends after its
// last id, and a power loss keeps every acknowledged id.
TEST_F(CommitLogTest, AppendsOverwriteZerosWrittenAhead) {
  write_log(image({1}));
  auto fault = install_fault();
  auto log = CommitLog::open(dir_.path());
  ASSERT_TRUE(log) << log.error();
  std::vector<uint64_t> ids = {1};
  std::set<uint64_t> lengths;
  for (uint64_t id = 2; id <= 1200; ++id) {
    const std::vector<uint64_t> one = {id};
    ASSERT_TRUE(commit_log_append(*log, one)) << id;
    ids.push_back(id);
    lengths.insert(std::filesystem::file_size(log_path()));
  }
  // The file grew by whole stretches of zeros, a few times for 1,199 appends.
  EXPECT_LE(lengths.size(), 4u);
  EXPECT_GT(*lengths.begin(), image({1, 2}).size());
  EXPECT_EQ(log_bytes(), image(ids));
  EXPECT_EQ(fault->count(fs::FaultFs::Op::Rename), 0u);

  commit_log_shutdown(*log);
  fault->simulate_power_loss();
  EXPECT_EQ(log_bytes(), image(ids));
  auto state = read_commit_log(dir_.path());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->ids.size(), ids.size());
  EXPECT_EQ(state->append_at, image(ids).size());
  EXPECT_EQ(state->last_id, 1200u);

  auto reopened = CommitLog::open(dir_.path());
  ASSERT_TRUE(reopened) << reopened.error();
  ASSERT_TRUE(*submit_commit(*reopened, 1300)->recv());
  ids.push_back(1300);
  EXPECT_EQ(log_bytes(), image(ids));
  EXPECT_EQ(fault->count(fs::FaultFs::Op::Rename), 0u);  // appended, not rewritten
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

TEST_F(CommitLogTest, HandleLifecycle) {
  fs::Path db = dir_ / "a" / "b";  // the folder and its parents are created
  {
    auto log = CommitLog::open(db);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(thread_names().count("talvo-tx-commit"), 1u);
    EXPECT_TRUE(commit_log_sync(*log)->empty());

    // Several commits in flight at once, answered in any grouping.
    std::vector<Receiver<Result<void>>> replies;
    for (uint64_t id : {30, 10, 20}) replies.push_back(*submit_commit(*log, id));
    for (auto& r : replies) EXPECT_TRUE(*r.recv());
    EXPECT_EQ(without_zeroed_tail(*fs::read_file(db / kCommitLogFileName)), image({10, 20, 30}));

    ASSERT_TRUE(commit_log_clear(*log));
    EXPECT_EQ(*fs::read_file(db / kCommitLogFileName), header());
    ASSERT_TRUE(*submit_commit(*log, 5)->recv());

    commit_log_shutdown(*log);
    EXPECT_EQ(thread_names().count("talvo-tx-commit"), 0u);
    commit_log_shutdown(*log);  // nothing left to stop: returns at once
    EXPECT_EQ(submit_commit(*log, 6).error().display(),
              "io error: tx_log committer thread is gone");
    EXPECT_EQ(commit_log_clear(*log).error().display(), commit_log_gone_error().display());
    EXPECT_FALSE(commit_log_sync(*log));
  }
  // Dropping a handle that is still running stops its thread too.
  {
    auto log = CommitLog::open(db);
    ASSERT_TRUE(log);
    EXPECT_EQ(sorted(*commit_log_sync(*log)), (std::set<uint64_t>{5}));
    CommitLog moved = std::move(*log);
    EXPECT_TRUE(*submit_commit(moved, 7)->recv());
  }
  EXPECT_EQ(thread_names().count("talvo-tx-commit"), 0u);
  EXPECT_EQ(without_zeroed_tail(*fs::read_file(db / kCommitLogFileName)), image({5, 7}));
}

}  // namespace
}  // namespace talvo
