// Transactions under power loss, through the fault gate: a power cut at each flush of a commit
// group, of an opening and of a drop (and a failed flush in place of the cut, or a failed removal
// in the drop), over two and three collections, in both store layouts, with point-in-time
// recovery on and off. After each the folder opens, no commit is there in part, none is there
// without the commits it was built on, every acknowledged write is there, no write reported
// failed is, and the accounts still hold what they held in all.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/tx_commit.h"
#include "engine_test_util.h"
#include "file_faults.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using testing::copy_folder;
using testing::EnvGuard;
using testing::json;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
namespace stdfs = std::filesystem;

constexpr int64_t kStart = 1000;
constexpr int64_t kPay = 10;

struct Config {
  int n;  // the collections c0 .. c<n-1>
  const char* layout;
  bool pitr;
  std::string name() const {
    return fmt::format("{} collections, {}, point-in-time recovery {}", n, layout,
                       pitr ? "on" : "off");
  }
};

std::vector<Config> configs() {
  std::vector<Config> out;
  for (int n : {2, 3}) {
    for (const char* layout : {R"({"disk_first": false})", R"({"disk_first": true})"}) {
      for (bool pitr : {false, true}) out.push_back({n, layout, pitr});
    }
  }
  return out;
}

std::string coll(int i) { return "c" + std::to_string(i); }

std::shared_ptr<Engine> open_quietly(const stdfs::path& dir) {
  auto e = Engine::open(dir, nullptr);
  return e ? *e : nullptr;
}

// Releases an engine, with whatever it says on standard error (a checkpoint that cannot be
// written after a power cut) left unshown.
void release(std::shared_ptr<Engine>& engine) {
  ::testing::internal::CaptureStderr();
  engine.reset();
  ::testing::internal::GetCapturedStderr();
}

// A fault gate on which the `at`th flush (of a file or a folder) fails: as a power cut that takes
// the process with it, or, with `fail_only`, as that one flush failing with EIO.
class FlushFault {
 public:
  // With `tear_seed`, a power loss keeps part of the unflushed writes (seeded).
  FlushFault(uint64_t at, bool fail_only, std::optional<uint64_t> tear_seed = std::nullopt)
      : at_(at) {
    fs::install(gate_);
    if (tear_seed) gate_->tear_unflushed_writes(*tear_seed);
    if (fail_only) {
      gate_->fail_nth(fs::FaultFs::Op::Fsync, at, EIO);
    } else {
      gate_->on_fsync([this] {
        if (++flushes_ == at_) gate_->simulate_crash();
      });
    }
  }
  ~FlushFault() { fs::install(nullptr); }
  // Whether the planned flush came.
  bool hit() const { return gate_->count(fs::FaultFs::Op::Fsync) >= at_; }
  // The power goes (again): what was not flushed is lost; the real file system comes back.
  void power_loss() {
    gate_->on_fsync(nullptr);
    gate_->simulate_power_loss();
    fs::install(nullptr);
  }

 private:
  std::shared_ptr<fs::FaultFs> gate_ = std::make_shared<fs::FaultFs>();
  uint64_t at_;
  std::atomic<uint64_t> flushes_{0};
};

// What the accounts show: each collection's balance, and what c0's account gained besides.
struct Accounts {
  std::vector<int64_t> bal;
  std::optional<int64_t> seen;   // set by the commit built on the transfer
  std::optional<int64_t> plain;  // set by the write outside a transaction after it
  int64_t sum() const {
    int64_t s = 0;
    for (int64_t b : bal) s += b;
    return s;
  }
};

Accounts read_accounts(Engine& engine, int n) {
  Accounts out;
  for (int i = 0; i < n; ++i) {
    auto doc = engine.find_one(coll(i), json(R"({"_id": 1})"));
    EXPECT_TRUE(doc.has_value() && doc->has_value()) << coll(i) << " lost its account";
    if (!doc || !*doc) {
      out.bal.push_back(0);
      continue;
    }
    out.bal.push_back(*(*doc)->get("bal")->as_i64());
    if (i != 0) continue;
    if (const JsonValue* v = (*doc)->get("seen")) out.seen = *v->as_i64();
    if (const JsonValue* v = (*doc)->get("plain")) out.plain = *v->as_i64();
  }
  return out;
}

// How many transfers (c0 pays each other collection) the accounts hold; fails the test when the
// money does not add up or an account holds a transfer in part.
int64_t whole_transfers(const Accounts& a, int n) {
  EXPECT_EQ(a.sum(), kStart * n);
  const int64_t paid = (kStart - a.bal[0]) / (kPay * (n - 1));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(a.bal[i], i == 0 ? kStart - paid * kPay * (n - 1) : kStart + paid * kPay)
        << coll(i) << " holds a torn transfer";
  }
  return paid;
}

// Whether the transfer (c0 pays each other collection) is there, wholly; fails the test when it
// is there in part.
bool transfer_there(const Accounts& a, int n) {
  const bool paid = a.bal[0] == kStart - kPay * (n - 1);
  for (int i = 1; i < n; ++i) {
    EXPECT_EQ(a.bal[i], paid ? kStart + kPay : kStart) << "the transfer is torn at " << coll(i);
  }
  if (!paid) {
    EXPECT_EQ(a.bal[0], kStart) << "the transfer is torn at c0";
  }
  EXPECT_EQ(a.sum(), kStart * n);
  return paid;
}

// Queues, in transaction `tx`, the payment of `kPay` from `from` to each of `to`. False when an
// update (which reads the account) failed.
bool queue_transfer(Engine& engine, uint64_t tx, const std::string& from,
                    const std::vector<std::string>& to) {
  const auto inc = [&](const std::string& name, int64_t by) {
    return engine
        .tx_update(tx, name, json(R"({"_id": 1})"),
                   json(fmt::format(R"({{"$inc": {{"bal": {}}}}})", by)))
        .has_value();
  };
  if (!inc(from, -kPay * static_cast<int64_t>(to.size()))) return false;
  for (const std::string& name : to) {
    if (!inc(name, kPay)) return false;
  }
  return true;
}

// A transfer of its own transaction, committed.
Result<void> transfer(Engine& engine, const std::string& from, const std::vector<std::string>& to) {
  const uint64_t tx = engine.begin_transaction();
  if (!queue_transfer(engine, tx, from, to)) {
    return fail(EngineError::io_other("the transfer's accounts cannot be read"));
  }
  return engine.commit_and_release_locks(tx);
}

// c1 .. c<n-1>: the collections c0 pays in a transfer.
std::vector<std::string> payees(int n) {
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(coll(i));
  return out;
}

// A folder in `dir` holding the accounts {"_id": 1, "bal": 1000} in c0 .. c<n-1> and in "w" (or,
// for the drop, in "z"), closed cleanly.
void make_bank(const stdfs::path& dir, const Config& c, bool with_z = false) {
  std::vector<std::string> names;
  for (int i = 0; i < c.n; ++i) names.push_back(coll(i));
  names.push_back(with_z ? "z" : "w");
  for (const std::string& name : names) write_bytes(dir / (name + ".bopts"), c.layout);
  auto engine = testing::open_engine(dir);
  ASSERT_TRUE(engine);
  for (const std::string& name : names) {
    ASSERT_TRUE(engine->insert(name, json(fmt::format(R"({{"bal": {}}})", kStart))).has_value());
  }
}

// In `crashed`, the folder as a crash leaves it after `count` transfers from c0 to the other
// collections, all acknowledged.
void crash_after_transfers(const Config& c, int count, const stdfs::path& crashed) {
  TempDir base;
  make_bank(base.path(), c);
  auto engine = testing::open_engine(base.path());
  ASSERT_TRUE(engine);
  for (int k = 0; k < count; ++k) ASSERT_TRUE(transfer(*engine, "c0", payees(c.n)).has_value());
  copy_folder(base.path(), crashed);
  release(engine);
}

// Clears the commit seams when a test leaves.
struct SeamsGuard {
  ~SeamsGuard() { set_commit_seams_for_testing({}); }
};

// What the writes of `run_group` were told.
struct Acks {
  bool transfer = false;
  bool built_on = false;
  bool read_only = false;
  bool plain = false;
};

// One commit group of three: the transfer (c0 pays 10 to each other collection), a commit that
// reads c0's account after the transfer applied and records the balance it saw in that account
// and in a new document of "w" (a log the transfer does not write), and a read-only commit; then
// a write outside any transaction that adds to c0's account. The two other commits queue while
// the transfer is queued, so the three settle in one round; the plain write follows them.
// `others_wait`, when set, runs in the two other commits once all three are queued, before they
// go on to the group: a test can hold them back until the round has begun, so that they take a
// share of its flushes.
Acks run_group(Engine& engine, int n, const std::function<void()>& others_wait = {}) {
  SeamsGuard seams;
  Acks acks;
  // The queued updates read the accounts: under a fault that read may fail, and the transfer is
  // then not committed at all.
  const uint64_t transfer = engine.begin_transaction();
  if (!queue_transfer(engine, transfer, "c0", payees(n))) return acks;
  std::mutex mu;
  std::condition_variable cv;
  std::set<uint64_t> arrived;  // the other two commits, once queued (or given up)
  const auto arrive = [&](uint64_t tx) {
    {
      std::lock_guard lock(mu);
      arrived.insert(tx);
    }
    cv.notify_all();
  };
  const auto wait_both = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived.size() >= 2; });
  };
  std::vector<std::thread> threads;
  CommitSeams s;
  s.queued = [&](uint64_t tx) {
    if (tx != transfer) {
      // The other two wait for each other, so that neither starts a round without the other.
      arrive(tx);
      wait_both();
      if (others_wait) others_wait();
      return;
    }
    threads.emplace_back([&] {
      const uint64_t tx = engine.begin_transaction();
      auto seen = engine.tx_find(tx, "c0", json(R"({"_id": 1})"));
      bool ok = seen && seen->size() == 1;
      if (ok) {
        const int64_t bal = *(*seen)[0].get("bal")->as_i64();
        ok = engine
                 .tx_update(tx, "c0", json(R"({"_id": 1})"),
                            json(fmt::format(R"({{"$set": {{"seen": {}}}}})", bal)))
                 .has_value() &&
             engine.tx_insert(tx, "w", json(fmt::format(R"({{"seen": {}}})", bal))).has_value();
      }
      // A read that the fault failed leaves this commit unmade.
      if (ok) acks.built_on = engine.commit_and_release_locks(tx).has_value();
      arrive(tx);  // a commit that failed before it queued is not waited for
    });
    threads.emplace_back([&] {
      const uint64_t tx = engine.begin_transaction();
      (void)engine.tx_find(tx, "c1", json("{}"));
      acks.read_only = engine.commit_and_release_locks(tx).has_value();
      arrive(tx);
    });
    wait_both();
    threads.emplace_back([&] {
      acks.plain =
          engine.update("c0", json(R"({"_id": 1})"), json(R"({"$inc": {"plain": 1}})")).has_value();
    });
  };
  set_commit_seams_for_testing(s);
  acks.transfer = engine.commit_and_release_locks(transfer).has_value();
  for (std::thread& t : threads) t.join();
  return acks;
}

// Checks a folder reopened after `run_group`: all or nothing of each write, nothing built on a
// write that is not there, every acknowledged write there and, when the fault was a failed flush
// and not a power cut, no write there that was reported failed.
void check_group(Engine& engine, int n, const Acks& acks, bool fail_only) {
  const Accounts a = read_accounts(engine, n);
  const bool transfer = transfer_there(a, n);
  auto witness = engine.find("w", json(R"({"seen": {"$exists": true}})"), {});
  ASSERT_TRUE(witness.has_value());
  EXPECT_EQ(witness->size(), a.seen ? 1u : 0u) << "the commit built on the transfer is torn";
  if (a.seen) {
    EXPECT_TRUE(transfer) << "a commit built on the transfer is there without it";
    EXPECT_EQ(*a.seen, kStart - kPay * (n - 1));
  }
  if (a.plain) {
    EXPECT_TRUE(transfer) << "a write that followed the transfer is there without it";
    EXPECT_EQ(*a.plain, 1);
  }
  if (acks.transfer) {
    EXPECT_TRUE(transfer) << "an acknowledged transfer is lost";
  }
  if (acks.built_on) {
    EXPECT_TRUE(a.seen.has_value()) << "an acknowledged commit is lost";
  }
  if (acks.plain) {
    EXPECT_TRUE(a.plain.has_value()) << "an acknowledged write is lost";
  }
  if (!fail_only) return;
  if (!acks.transfer) {
    EXPECT_FALSE(transfer) << "a failed transfer came back";
  }
  if (!acks.built_on) {
    EXPECT_FALSE(a.seen.has_value()) << "a failed commit came back";
  }
  if (!acks.plain) {
    EXPECT_FALSE(a.plain.has_value()) << "a failed write came back";
  }
}

// A power cut (or a failed flush) at each flush of a commit group, its dependent commit and the
// write after it.
TEST(CommitPowerLoss, EveryFlushOfACommitGroup) {
  for (const Config& c : configs()) {
    SCOPED_TRACE(c.name());
    EnvGuard pitr("TALVO_PITR", c.pitr ? "1" : nullptr);
    TempDir base;
    make_bank(base.path(), c);
    for (const bool fail_only : {false, true}) {
      for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE(fmt::format("{} at flush {}", fail_only ? "a failed flush" : "power cut", at));
        TempDir dir;
        copy_folder(base.path(), dir.path());
        Acks acks;
        bool hit = false;
        {
          auto engine = testing::open_engine(dir.path());
          ASSERT_TRUE(engine);
          FlushFault fault(at, fail_only);
          acks = run_group(*engine, c.n);
          hit = fault.hit();
          // After a failed flush the process goes on to its close; after a power cut nothing it
          // does reaches the disk. Then the power goes.
          release(engine);
          fault.power_loss();
        }
        auto engine = open_quietly(dir.path());
        ASSERT_TRUE(engine) << "the folder does not open";
        check_group(*engine, c.n, acks, fail_only);
        if (!hit) {
          EXPECT_TRUE(acks.transfer && acks.built_on && acks.read_only && acks.plain);
          break;
        }
        ASSERT_LT(at, 200u);
      }
    }
  }
}

// Commits too large for the zeros a log writes ahead of its appends: each transfer also files 40
// receipts of 4 KB in every account's collection (about 160 KB a log), then a plain batch as
// large goes to "w"; the logs take them by extending their files. A power cut at each flush
// leaves each transfer whole with its receipts or not there at all, every acknowledged one there,
// and the batch there whole when acknowledged.
TEST(CommitPowerLoss, EveryFlushOfLargeCommits) {
  constexpr int kReceipts = 40;
  const std::string pad(4000, 'r');
  const auto receipt = [&](int t, const char* key) {
    return json(fmt::format(R"({{"{}": {}, "pad": "{}"}})", key, t, pad));
  };
  for (const Config& c : configs()) {
    SCOPED_TRACE(c.name());
    EnvGuard pitr("TALVO_PITR", c.pitr ? "1" : nullptr);
    TempDir base;
    make_bank(base.path(), c);
    for (uint64_t at = 1;; ++at) {
      SCOPED_TRACE(fmt::format("power cut at flush {}", at));
      TempDir dir;
      copy_folder(base.path(), dir.path());
      int acked = 0;
      bool batch_acked = false;
      bool hit = false;
      {
        auto engine = testing::open_engine(dir.path());
        ASSERT_TRUE(engine);
        FlushFault fault(at, false);
        for (int t = 1; t <= 2 && acked == t - 1; ++t) {
          const uint64_t tx = engine->begin_transaction();
          bool queued = queue_transfer(*engine, tx, "c0", payees(c.n));
          for (int i = 0; i < c.n && queued; ++i) {
            for (int r = 0; r < kReceipts && queued; ++r) {
              queued = engine->tx_insert(tx, coll(i), receipt(t, "receipt")).has_value();
            }
          }
          if (queued && engine->commit_and_release_locks(tx).has_value()) {
            acked = t;
          } else if (!queued) {
            (void)engine->rollback_transaction(tx);
          }
        }
        std::vector<JsonValue> batch;
        for (int r = 0; r < kReceipts; ++r) batch.push_back(receipt(1, "plain"));
        batch_acked = engine->insert_many("w", std::move(batch)).has_value();
        hit = fault.hit();
        release(engine);
        fault.power_loss();
      }
      auto engine = open_quietly(dir.path());
      ASSERT_TRUE(engine) << "the folder does not open";
      const int64_t paid = whole_transfers(read_accounts(*engine, c.n), c.n);
      EXPECT_GE(paid, acked) << "an acknowledged transfer is lost";
      EXPECT_LE(paid, 2);
      for (int i = 0; i < c.n; ++i) {
        for (int t = 1; t <= 2; ++t) {
          auto found = engine->count(coll(i), json(fmt::format(R"({{"receipt": {}}})", t)));
          ASSERT_TRUE(found.has_value());
          EXPECT_EQ(*found, t <= paid ? uint64_t(kReceipts) : 0u)
              << coll(i) << " holds transfer " << t << "'s receipts in part or without it";
        }
      }
      auto plain = engine->count("w", json(R"({"plain": 1})"));
      ASSERT_TRUE(plain.has_value());
      if (batch_acked) {
        EXPECT_EQ(*plain, uint64_t(kReceipts)) << "the acknowledged batch is lost";
      } else {
        EXPECT_TRUE(*plain == 0 || *plain == uint64_t(kReceipts)) << "a batch came back in part";
      }
      if (!hit) {
        EXPECT_EQ(acked, 2);
        EXPECT_TRUE(batch_acked);
        break;
      }
      ASSERT_LT(at, 300u);
    }
  }
}

// A power cut in the middle of one log's flush, once the other logs of the round flushed: the
// flush of the file whose path ends in `part` waits until `others` other logs have flushed (or
// half a second has passed), then the power goes.
class CutDuringFlush : public fs::FaultFs {
 public:
  CutDuringFlush(std::string part, int others) : part_(std::move(part)), others_(others) {}
  // Returns once a log's flush has begun (or a second has passed).
  void wait_for_a_flush() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!begun_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Result<void> fsync(int fd, bool data_only) override {
    const std::string path = path_of(fd);
    if (path.ends_with(".wal")) begun_ = true;
    if (path.ends_with(part_) && !cut_.exchange(true)) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (flushed_ < others_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      simulate_crash();
      return fail(EngineError::io_errno(EIO));
    }
    auto r = FaultFs::fsync(fd, data_only);
    if (r && path.ends_with(".wal")) ++flushed_;
    return r;
  }

 private:
  static std::string path_of(int fd) {
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
  }
  std::string part_;
  int others_;
  std::atomic<bool> begun_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> flushed_{0};
};

// The power goes while one log of the group flushes, after all the others did: the case where
// a commit's marks are all on disk (the one built on the transfer) while the transfer's are not.
TEST(CommitPowerLoss, CutWhileOneLogOfTheGroupFlushes) {
  for (const Config& c : configs()) {
    SCOPED_TRACE(c.name());
    EnvGuard pitr("TALVO_PITR", c.pitr ? "1" : nullptr);
    TempDir base;
    make_bank(base.path(), c);
    std::vector<std::string> logs{"w"};
    for (int i = 0; i < c.n; ++i) logs.push_back(coll(i));
    for (const std::string& cut : logs) {
      SCOPED_TRACE("power cut while " + cut + "'s log flushes");
      TempDir dir;
      copy_folder(base.path(), dir.path());
      Acks acks;
      {
        auto engine = testing::open_engine(dir.path());
        ASSERT_TRUE(engine);
        auto gate = std::make_shared<CutDuringFlush>("/" + cut + ".wal", c.n);
        fs::install(gate);
        // The commits of a round do not flush for it: a commit queued once the round has begun
        // takes the flushes the leader has not claimed, so another log can finish while the cut
        // one is still flushing.
        std::once_flag once;
        std::thread helper;
        acks = run_group(*engine, c.n, [&] {
          gate->wait_for_a_flush();
          std::call_once(once, [&] {
            helper = std::thread([&] {
              const uint64_t tx = engine->begin_transaction();
              (void)engine->tx_insert(tx, "h", json(R"({"helper": 1})"));
              (void)engine->commit_and_release_locks(tx);
            });
          });
        });
        if (helper.joinable()) helper.join();
        release(engine);
        gate->simulate_power_loss();
        fs::install(nullptr);
      }
      auto engine = open_quietly(dir.path());
      ASSERT_TRUE(engine) << "the folder does not open";
      check_group(*engine, c.n, acks, false);
    }
  }
}

// The end of the frames of a log file: where a torn append left its bytes.
size_t frames_end(const std::string& log) {
  size_t at = kWalHeaderBytes;
  while (at + kWalFrameHeaderBytes <= log.size()) {
    const uint32_t len = load_le<uint32_t>(log.data() + at + 4);
    if (len == 0) break;
    at += kWalFrameHeaderBytes + len;
  }
  return at;
}

// Two transfers acknowledged, then the process dies with the last log ending in a torn append
// (a frame whose length is whole and whose checksum is not). A power cut at each flush of the
// opening that follows must not lose either transfer, however far the opening got.
TEST(CommitPowerLoss, EveryFlushOfAnOpeningOverATornTail) {
  for (const Config& c : configs()) {
    SCOPED_TRACE(c.name());
    EnvGuard pitr("TALVO_PITR", c.pitr ? "1" : nullptr);
    TempDir crashed;
    crash_after_transfers(c, 2, crashed.path());
    const stdfs::path last = crashed / (coll(c.n - 1) + ".wal");
    std::string log = read_bytes(last);
    std::string torn = wal_frame(std::string(40, 'x'));
    torn[0] ^= 0x5a;
    log.replace(frames_end(log), torn.size(), torn);
    if (log.back() != '\0') log.append(16, '\0');
    write_bytes(last, log);

    const auto check = [&](Engine& engine) {
      const Accounts a = read_accounts(engine, c.n);
      EXPECT_EQ(a.bal[0], kStart - 2 * kPay * (c.n - 1)) << "an acknowledged transfer is lost";
      for (int i = 1; i < c.n; ++i) EXPECT_EQ(a.bal[i], kStart + 2 * kPay);
    };
    for (uint64_t at = 1;; ++at) {
      SCOPED_TRACE(fmt::format("power cut at flush {} of the opening", at));
      TempDir dir;
      copy_folder(crashed.path(), dir.path());
      bool hit = false;
      {
        FlushFault fault(at, false);
        ::testing::internal::CaptureStderr();
        auto engine = open_quietly(dir.path());
        ::testing::internal::GetCapturedStderr();
        hit = fault.hit();
        if (engine) release(engine);
        fault.power_loss();
      }
      ::testing::internal::CaptureStderr();
      auto engine = open_quietly(dir.path());
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(engine) << "the folder does not open";
      check(*engine);
      release(engine);
      if (!hit) break;
      ASSERT_LT(at, 400u);
    }
  }
}

// A commit over c0 and "z", then the drop of "z" with a power cut at each of its flushes: c0
// keeps its part whatever the drop got to, and once the drop answered, "z" stays dropped.
TEST(CommitPowerLoss, EveryFlushOfADrop) {
  for (const Config& c : configs()) {
    SCOPED_TRACE(c.name());
    EnvGuard pitr("TALVO_PITR", c.pitr ? "1" : nullptr);
    TempDir base;
    make_bank(base.path(), c, true);
    for (uint64_t at = 1;; ++at) {
      SCOPED_TRACE(fmt::format("power cut at flush {} of the drop", at));
      TempDir dir;
      copy_folder(base.path(), dir.path());
      bool hit = false;
      bool dropped = false;
      {
        auto engine = testing::open_engine(dir.path());
        ASSERT_TRUE(engine);
        ASSERT_TRUE(transfer(*engine, "c0", {"z"}).has_value());
        FlushFault fault(at, false);
        dropped = engine->drop_collection("z").has_value();
        hit = fault.hit();
        release(engine);
        fault.power_loss();
      }
      auto engine = open_quietly(dir.path());
      ASSERT_TRUE(engine) << "the folder does not open";
      const Accounts a = read_accounts(*engine, 1);
      EXPECT_EQ(a.bal[0], kStart - kPay) << "c0's part of the commit is lost";
      auto z = engine->find("z", json("{}"), {});
      ASSERT_TRUE(z.has_value());
      if (dropped) {
        EXPECT_TRUE(z->empty()) << "an acknowledged drop came back";
      } else if (!z->empty()) {
        EXPECT_EQ(*(*z)[0].get("bal")->as_i64(), kStart + kPay) << "z's part of the commit is lost";
      }
      if (!hit) {
        EXPECT_TRUE(dropped);
        break;
      }
      ASSERT_LT(at, 200u);
    }
  }
}

// A drop whose removal of one of the collection's files fails, at each of its removals: the
// collection is there whole or gone, never with part of its documents (with its log removed and
// its record file left, those only the log held would be lost). Checked in the engine that ran
// the drop, and after another drop flushed the folder (so what this one removed stays removed)
// and the power went.
TEST(CommitPowerLoss, EveryRemovalOfADropFailing) {
  for (const Config& c : configs()) {
    if (c.n != 2) continue;
    SCOPED_TRACE(c.name());
    EnvGuard pitr("TALVO_PITR", c.pitr ? "1" : nullptr);
    TempDir base;
    make_bank(base.path(), c, true);
    auto whole_or_gone = [](Engine& engine, bool dropped) {
      auto z = engine.find("z", json("{}"), {});
      ASSERT_TRUE(z.has_value()) << z.error().display();
      if (dropped) {
        EXPECT_TRUE(z->empty()) << "an acknowledged drop came back";
      } else {
        EXPECT_TRUE(z->empty() || z->size() == 2) << z->size() << " of z's 2 documents are left";
      }
    };
    for (uint64_t at = 1;; ++at) {
      SCOPED_TRACE(fmt::format("removal {} of the drop fails", at));
      TempDir dir;
      copy_folder(base.path(), dir.path());
      auto gate = std::make_shared<fs::FaultFs>();
      bool dropped = false;
      uint64_t removals = 0;
      {
        auto engine = testing::open_engine(dir.path());
        ASSERT_TRUE(engine);
        // z's first document is in its record file, this one in its log only.
        ASSERT_TRUE(engine->insert("z", json(R"({"bal": 1})")).has_value());
        fs::install(gate);
        gate->fail_nth(fs::FaultFs::Op::Remove, at, EIO);
        dropped = engine->drop_collection("z").has_value();
        removals = gate->count(fs::FaultFs::Op::Remove);
        gate->clear_failures();
        whole_or_gone(*engine, dropped);
        ASSERT_TRUE(engine->drop_collection("c1").has_value());
        release(engine);
        gate->simulate_power_loss();
        fs::install(nullptr);
      }
      auto engine = open_quietly(dir.path());
      ASSERT_TRUE(engine) << "the folder does not open";
      whole_or_gone(*engine, dropped);
      if (removals < at) {
        EXPECT_TRUE(dropped);
        break;
      }
      ASSERT_LT(at, 100u);
    }
  }
}

// A power cut (or a failed flush) at each flush of a checkpoint while running, between
// transfers: the transfers acknowledged before it are there, the one after it is there whole or
// not at all (and there when acknowledged), and the index on the balance answers for the balance
// each account holds, so no index file the checkpoint left is trusted for older documents.
// Power cuts and failed flushes are two tests, so that the two halves run side by side. With
// `writes_between` (disk-first, where the index files are written while the writers go on),
// one more transfer is made once the checkpoint has copied the indexes and before it writes
// them: acknowledged, it is there after the cut too.
void every_flush_of_a_checkpoint(bool fail_only, bool writes_between = false) {
  for (const Config& c : configs()) {
    if (writes_between && std::string_view(c.layout).find("true") == std::string_view::npos) {
      continue;
    }
    SCOPED_TRACE(c.name());
    EnvGuard pitr("TALVO_PITR", c.pitr ? "1" : nullptr);
    TempDir base;
    make_bank(base.path(), c);
    {
      auto engine = testing::open_engine(base.path());
      ASSERT_TRUE(engine);
      for (int i = 0; i < c.n; ++i) ASSERT_TRUE(engine->create_index(coll(i), "bal").has_value());
    }
    for (uint64_t at = 1;; ++at) {
      SCOPED_TRACE(fmt::format("{} at flush {} of the checkpoint",
                               fail_only ? "failed flush" : "power cut", at));
      TempDir dir;
      copy_folder(base.path(), dir.path());
      bool hit = false;
      bool after = false;
      int between = 0;  // transfers made and acknowledged between a copy and its files
      int tried_between = 0;
      {
        auto engine = testing::open_engine(dir.path());
        ASSERT_TRUE(engine);
        for (int k = 0; k < 2; ++k) {
          ASSERT_TRUE(transfer(*engine, "c0", payees(c.n)).has_value());
        }
        if (writes_between) {
          engine->set_checkpoint_seam_for_testing([&] {
            // Once per pass: the pass checkpoints each collection in turn.
            if (tried_between > 0) return;
            ++tried_between;
            if (transfer(*engine, "c0", payees(c.n)).has_value()) ++between;
          });
        }
        FlushFault fault(at, fail_only);
        ::testing::internal::CaptureStderr();  // the failed checkpoint says so
        engine->checkpoint_logs_for_testing();
        ::testing::internal::GetCapturedStderr();
        engine->set_checkpoint_seam_for_testing(nullptr);
        hit = fault.hit();
        after = transfer(*engine, "c0", payees(c.n)).has_value();
        release(engine);
        if (!fail_only) fault.power_loss();
      }
      auto engine = open_quietly(dir.path());
      ASSERT_TRUE(engine) << "the folder does not open";
      const Accounts a = read_accounts(*engine, c.n);
      const int64_t paid = whole_transfers(a, c.n);
      EXPECT_GE(paid, 2 + between) << "an acknowledged transfer is lost";
      EXPECT_LE(paid, 3 + tried_between);
      if (after) {
        EXPECT_EQ(paid, 3 + between) << "the acknowledged transfer after the checkpoint is lost";
      } else if (fail_only) {
        EXPECT_EQ(paid, 2 + between) << "a failed transfer came back";
      }
      for (int i = 0; i < c.n; ++i) {
        auto found = engine->count(coll(i), json(fmt::format(R"({{"bal": {}}})", a.bal[i])));
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, 1u) << "the index of " << coll(i) << " misses its account";
      }
      if (!hit) break;
      ASSERT_LT(at, 200u);
    }
  }
}

TEST(CommitPowerLoss, EveryFlushOfACheckpointWhileRunning) { every_flush_of_a_checkpoint(false); }

TEST(CommitPowerLoss, EveryFailedFlushOfACheckpointWhileRunning) {
  every_flush_of_a_checkpoint(true);
}

TEST(CommitPowerLoss, EveryFlushOfACheckpointWithWritesBetweenCopyAndFiles) {
  every_flush_of_a_checkpoint(false, true);
}

TEST(CommitPowerLoss, EveryFailedFlushOfACheckpointWithWritesBetweenCopyAndFiles) {
  every_flush_of_a_checkpoint(true, true);
}

// A checkpoint while running leaves each log to be written over in place (a disk-first
// collection's checkpoint rotates its log, and the next one recycles the file the first let go
// of). A power cut, its writes torn, at each flush from the second checkpoint on: every
// acknowledged transfer is there, the one cut is there whole or not at all, and nothing the logs
// held before a checkpoint is applied again (the balances would move back).
TEST(CommitPowerLoss, EveryFlushOverLogsWrittenInPlace) {
  for (const Config& c : configs()) {
    if (c.pitr) continue;  // with point-in-time recovery the log rotates instead
    SCOPED_TRACE(c.name());
    TempDir base;
    make_bank(base.path(), c);
    for (uint64_t at = 1;; ++at) {
      SCOPED_TRACE(fmt::format("power cut at flush {} from the second checkpoint on", at));
      TempDir dir;
      copy_folder(base.path(), dir.path());
      bool hit = false;
      int acknowledged = 0;
      int tried = 0;
      {
        auto engine = testing::open_engine(dir.path());
        ASSERT_TRUE(engine);
        for (int k = 0; k < 3; ++k) {
          ASSERT_TRUE(transfer(*engine, "c0", payees(c.n)).has_value());
        }
        engine->checkpoint_logs_for_testing();
        for (int k = 0; k < 3; ++k) {
          ASSERT_TRUE(transfer(*engine, "c0", payees(c.n)).has_value());
        }
        FlushFault fault(at, false, at * 7919);
        ::testing::internal::CaptureStderr();  // a failed checkpoint says so
        engine->checkpoint_logs_for_testing();
        ::testing::internal::GetCapturedStderr();
        for (int k = 0; k < 3; ++k) {
          ++tried;
          if (!transfer(*engine, "c0", payees(c.n)).has_value()) break;
          ++acknowledged;
        }
        hit = fault.hit();
        if (!hit) {
          // The run the cut never reached: the transfers after the checkpoint went over older
          // frames.
          for (int i = 0; i < c.n; ++i) {
            const std::string log = read_bytes(dir / (coll(i) + ".wal"));
            ASSERT_GE(log.size(), kWalRecycledHeaderBytes);
            EXPECT_EQ(load_le<uint16_t>(log.data() + 4), kWalRecycledVersion) << coll(i);
          }
        }
        release(engine);
        fault.power_loss();
      }
      auto engine = open_quietly(dir.path());
      ASSERT_TRUE(engine) << "the folder does not open";
      const int64_t paid = whole_transfers(read_accounts(*engine, c.n), c.n);
      EXPECT_GE(paid, 6 + acknowledged) << "an acknowledged transfer is lost";
      EXPECT_LE(paid, 6 + tried);
      if (!hit) {
        EXPECT_GT(at, 3u) << "the checkpoint and the transfers after it flushed nothing";
        break;
      }
      ASSERT_LT(at, 300u);
    }
  }
}

// Runs `act` on a thread of its own once commit `tx` has settled (its logs flushed, its id in the
// commit log) and before it makes its records live; the commit goes on once `act` has returned or
// is waiting for the commit to finish. `join` waits for `act`.
class BetweenSettleAndFinish {
 public:
  BetweenSettleAndFinish(uint64_t tx, std::function<void()> act) : act_(std::move(act)) {
    CommitSeams s;
    s.settled = [this, tx](uint64_t id) {
      if (id != tx) return;
      thread_ = std::thread([this] {
        act_();
        signal(done_);
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_ || waiting_; });
    };
    s.waits_for_finish = [this] { signal(waiting_); };
    set_commit_seams_for_testing(s);
  }
  ~BetweenSettleAndFinish() {
    join();
    set_commit_seams_for_testing({});
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void signal(bool& flag) {
    {
      std::lock_guard lock(mu_);
      flag = true;
    }
    cv_.notify_all();
  }
  std::function<void()> act_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool waiting_ = false;
  std::thread thread_;
};

// The power goes with everything the engine flushed so far kept and nothing else; the folder is
// opened again.
std::shared_ptr<Engine> cut_power_and_reopen(std::shared_ptr<Engine>& engine, fs::FaultFs& gate,
                                             const stdfs::path& dir) {
  gate.simulate_crash();
  release(engine);
  gate.simulate_power_loss();
  fs::install(nullptr);
  return open_quietly(dir);
}

// Between a transfer's settle and its finish (its records still pending): a checkpoint of the
// paying side alone, or a plain delete of the paying account followed by a checkpoint of every
// log. After a power cut the acknowledged transfer is there on both sides, and the deleted
// account stays deleted.
TEST(CommitPowerLoss, CheckpointOrDeleteBetweenSettleAndFinish) {
  for (const Config& c : configs()) {
    if (c.n != 2) continue;
    for (const bool delete_in_gap : {false, true}) {
      SCOPED_TRACE(c.name() + (delete_in_gap ? ", a delete" : ", a checkpoint of c0"));
      EnvGuard pitr("TALVO_PITR", c.pitr ? "1" : nullptr);
      TempDir dir;
      make_bank(dir.path(), c);
      auto engine = testing::open_engine(dir.path());
      ASSERT_TRUE(engine);
      auto gate = std::make_shared<fs::FaultFs>();
      fs::install(gate);
      const uint64_t tx = engine->begin_transaction();
      ASSERT_TRUE(queue_transfer(*engine, tx, "c0", {"c1"}));
      Result<uint64_t> deleted = 0;
      {
        BetweenSettleAndFinish gap(tx, [&] {
          if (delete_in_gap) {
            deleted = engine->remove("c0", json(R"({"_id": 1})"), false);
          } else {
            engine->checkpoint_logs_for_testing("c0");
          }
        });
        ASSERT_TRUE(engine->commit_and_release_locks(tx).has_value());
      }
      if (delete_in_gap) {
        ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
        EXPECT_EQ(*deleted, 1u);
        engine->checkpoint_logs_for_testing();
      }
      engine = cut_power_and_reopen(engine, *gate, dir.path());
      ASSERT_TRUE(engine) << "the folder does not open";
      const auto holds = [&](const char* name, int64_t bal) {
        return engine->count(name, json(fmt::format(R"({{"bal": {}}})", bal))).value() == 1;
      };
      EXPECT_TRUE(holds("c1", kStart + kPay))
          << "the acknowledged transfer is lost where it received";
      if (delete_in_gap) {
        EXPECT_EQ(engine->count("c0", json("{}")).value(), 0u) << "the deleted account came back";
      } else {
        EXPECT_TRUE(holds("c0", kStart - kPay)) << "the acknowledged transfer is lost where it paid";
      }
    }
  }
}

// A drop that takes the write gate after a commit opened the collection and before it applied:
// the commit writes into the collection of that name as it is after the drop, never into the
// dropped files (whose log no opening reads), and a transaction that read the dropped collection
// conflicts.
TEST(CommitPowerLoss, DropThatWinsTheGateOverACommit) {
  for (const Config& c : configs()) {
    if (c.n != 2) continue;
    SCOPED_TRACE(c.name());
    EnvGuard pitr("TALVO_PITR", c.pitr ? "1" : nullptr);
    TempDir dir;
    make_bank(dir.path(), c, true);
    auto engine = testing::open_engine(dir.path());
    ASSERT_TRUE(engine);
    SeamsGuard seams;
    CommitSeams s;
    s.before_gate = [&](uint64_t) { EXPECT_TRUE(engine->drop_collection("z").has_value()); };
    set_commit_seams_for_testing(s);
    auto gate = std::make_shared<fs::FaultFs>();
    fs::install(gate);
    const uint64_t tx = engine->begin_transaction();
    ASSERT_TRUE(engine->tx_update(tx, "c0", json(R"({"_id": 1})"),
                                  json(fmt::format(R"({{"$inc": {{"bal": {}}}}})", -kPay))));
    ASSERT_TRUE(engine->tx_insert(tx, "z", json(R"({"bal": 10})")));
    ASSERT_TRUE(engine->commit_and_release_locks(tx).has_value());
    // Everything acknowledged was flushed: a power cut now loses none of it.
    gate->simulate_crash();
    release(engine);
    fs::install(nullptr);
    engine = open_quietly(dir.path());
    ASSERT_TRUE(engine);
    EXPECT_EQ(read_accounts(*engine, 1).bal[0], kStart - kPay);
    auto z = engine->find("z", json("{}"), {}).value();
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(*z[0].get("bal")->as_i64(), 10);

    const uint64_t reader = engine->begin_transaction();
    ASSERT_EQ(engine->tx_find(reader, "z", json("{}")).value().size(), 1u);
    ASSERT_TRUE(engine->tx_insert(reader, "c0", json(R"({"bal": 0})")));
    auto r = engine->commit_and_release_locks(reader);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("transaction conflict on 'z'"), std::string::npos)
        << r.error().display();
    EXPECT_EQ(engine->count("c0", json(R"({"bal": 0})")).value(), 0u);
  }
}

// A commit refused because one of its logs refused its batch (before anything applied) leaves
// nothing that tears it: the commits after it are acknowledged and, after a power cut, replayed.
TEST(CommitPowerLoss, CommitRefusedByOneLogDoesNotHoldBackLaterOnes) {
  for (const Config& c : configs()) {
    SCOPED_TRACE(c.name());
    EnvGuard pitr("TALVO_PITR", c.pitr ? "1" : nullptr);
    TempDir dir;
    make_bank(dir.path(), c);
    auto engine = testing::open_engine(dir.path());
    ASSERT_TRUE(engine);
    auto gate = std::make_shared<testing::FileFaults>();
    fs::install(gate);
    const std::string last = coll(c.n - 1);
    gate->fail_file(testing::FileFaults::Call::Write, "/" + last + ".wal", 1, false, ENOSPC);
    EXPECT_FALSE(transfer(*engine, "c0", {last}).has_value());
    EXPECT_TRUE(transfer(*engine, "c0", {last}).has_value());
    EXPECT_TRUE(transfer(*engine, "c0", {last}).has_value());
    gate->simulate_crash();
    release(engine);
    fs::install(nullptr);
    engine = open_quietly(dir.path());
    ASSERT_TRUE(engine);
    const Accounts a = read_accounts(*engine, c.n);
    EXPECT_EQ(a.bal[0], kStart - 2 * kPay);
    EXPECT_EQ(a.bal[c.n - 1], kStart + 2 * kPay);
  }
}

// Transfers made with point-in-time recovery on, then the folder opened with it off, after a
// clean close and after a crash: the rotated logs are read as the replay checkpoint says, so no
// transfer is undone by the documents logged before it.
TEST(CommitPowerLoss, PointInTimeRecoveryTurnedOff) {
  for (const char* layout : {R"({"disk_first": false})", R"({"disk_first": true})"}) {
    for (const bool crash : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", layout, crash ? "crashed" : "closed"));
      const Config c{2, layout, true};
      TempDir base, crashed;
      {
        EnvGuard pitr("TALVO_PITR", "1");
        make_bank(base.path(), c);
        auto engine = testing::open_engine(base.path());
        ASSERT_TRUE(engine);
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(transfer(*engine, "c0", {"c1"}).has_value());
        if (crash) copy_folder(base.path(), crashed.path());
      }
      auto engine = testing::open_engine(crash ? crashed.path() : base.path());
      ASSERT_TRUE(engine);
      const Accounts a = read_accounts(*engine, 2);
      EXPECT_EQ(a.bal[0], kStart - 3 * kPay);
      EXPECT_EQ(a.bal[1], kStart + 3 * kPay);
    }
  }
}

// A damaged replay checkpoint counts only where the replay reads it: with point-in-time recovery
// off and no rotated log left, a crashed folder opens; with rotated logs left, the open refuses
// rather than replay them all.
TEST(CommitPowerLoss, DamagedReplayCheckpointCountsWhereItIsRead) {
  for (const bool rotated : {false, true}) {
    SCOPED_TRACE(rotated ? "rotated logs left" : "no rotated log");
    const Config c{2, R"({"disk_first": true})", false};
    TempDir crashed;
    crash_after_transfers(c, 1, crashed.path());
    write_bytes(crashed / "c0.ckpt", "not a checkpoint");
    if (rotated) stdfs::copy_file(crashed / "c0.wal", crashed / "c0.wal.1");
    auto engine = Engine::open(crashed.path(), nullptr);
    if (rotated) {
      ASSERT_FALSE(engine.has_value());
      EXPECT_NE(engine.error().display().find("c0.ckpt is damaged"), std::string::npos)
          << engine.error().display();
      continue;
    }
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    const Accounts a = read_accounts(**engine, 2);
    EXPECT_EQ(a.bal[0], kStart - kPay);
    EXPECT_EQ(a.bal[1], kStart + kPay);
  }
}

// A folder whose log is of a later format than this build reads, as this build's logs are to a
// build before them: the open refuses and leaves the log as it is, rather than take what it
// cannot read for damage and cut it. This build writes its logs in that later format.
TEST(CommitPowerLoss, LogOfALaterFormatIsRefusedWhole) {
  const Config c{2, R"({"disk_first": true})", false};
  TempDir crashed;
  crash_after_transfers(c, 1, crashed.path());
  std::string log = read_bytes(crashed / "c0.wal");
  ASSERT_EQ(load_le<uint16_t>(log.data() + 4), kWalVersion);
  EXPECT_EQ(kWalRecycledVersion, 3);
  store_le<uint16_t>(log.data() + 4, kWalRecycledVersion + 1);
  write_bytes(crashed / "c0.wal", log);
  auto engine = Engine::open(crashed.path(), nullptr);
  ASSERT_FALSE(engine.has_value());
  EXPECT_NE(engine.error().display().find("unsupported WAL format version 4"), std::string::npos)
      << engine.error().display();
  EXPECT_EQ(read_bytes(crashed / "c0.wal"), log);
  EXPECT_FALSE(stdfs::exists(crashed / "c0.wal.corrupt"));
}

}  // namespace
}  // namespace talvo
