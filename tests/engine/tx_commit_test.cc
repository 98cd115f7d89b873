// Transaction commit: outcomes over two collections in both store layouts, the record flags, the
// pending count while the commit is not settled, commit order under concurrent commits,
// geographic indexes, the failures after application, a store that falls behind its log, and
// commits killed at random moments.
#include "engine/tx_commit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "crash_child.h"
#include "engine/engine.h"
#include "engine_test_util.h"
#include "file_faults.h"
#include "index/geo_index.h"
#include "storage/record_file.h"
#include "util/bytes.h"

namespace talvo {
namespace {

using std::chrono::nanoseconds;
using testing::EnvGuard;
using testing::json;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
namespace stdfs = std::filesystem;

constexpr const char* kLayouts[] = {R"({"disk_first": false})", R"({"disk_first": true})"};
constexpr const char* kFailed =
    "io error: a transaction commit failed after applying its writes; reopen the database";

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

// Two collections "a" and "b" in one layout, each holding documents 1 to 10 ({"k": i}); document
// 7 of "a" is at version 2. The idle rule reads a clock the test moves.
struct Db {
  TempDir tmp;
  const char* layout;
  const char* idle;
  std::shared_ptr<Engine> engine;
  Transaction::Clock::time_point start = Transaction::Clock::now();
  std::shared_ptr<std::atomic<int64_t>> offset = std::make_shared<std::atomic<int64_t>>(0);

  explicit Db(const char* layout_json, const char* idle_secs = "0")
      : layout(layout_json), idle(idle_secs) {
    for (const char* name : {"a", "b"}) write_bytes(tmp / (std::string(name) + ".bopts"), layout);
    open();
    for (const char* name : {"a", "b"}) {
      for (int i = 1; i <= 10; ++i) {
        EXPECT_TRUE(engine->insert(name, json(fmt::format(R"({{"k": {}}})", i))).has_value());
      }
    }
    EXPECT_EQ(engine->update("a", json(R"({"_id": 7})"), json(R"({"$set": {"seen": 1}})")), 1u);
  }
  ~Db() {
    if (engine) engine->set_tx_clock_for_testing(nullptr);
  }

  void open() {
    EnvGuard env("TALVO_TX_MAX_IDLE_SECS", idle);
    engine = testing::open_engine(tmp.path());
    ASSERT_TRUE(engine);
    engine->set_tx_clock_for_testing(
        [start = start, offset = offset] { return start + nanoseconds(offset->load()); });
  }
  void reopen() {
    engine->set_tx_clock_for_testing(nullptr);
    engine.reset();
    open();
  }
  bool disk_first() const { return std::string_view(layout).find("true") != std::string::npos; }

  // Every document of `name` as compact JSON, by id.
  std::map<uint64_t, std::string> docs(const char* name) {
    std::map<uint64_t, std::string> out;
    auto found = engine->find(name, json("{}"), {});
    EXPECT_TRUE(found.has_value()) << outcome(found);
    if (!found) return out;
    for (const JsonValue& d : *found) out[*d.get("_id")->as_u64()] = to_json_compact(d);
    return out;
  }
  CommittedTxIds committed() { return commit_log_sync(*engine->commit_log()).value(); }
  uint64_t wal_size(const char* name) {
    return stdfs::file_size(tmp / (std::string(name) + ".wal"));
  }
  std::shared_ptr<Collection> coll(const char* name) {
    return engine->get_or_open_collection(name).value();
  }
};

// The record flags of a `.bdat` file, in file order, with each record's "_id".
std::vector<std::pair<uint8_t, uint64_t>> record_flags(const stdfs::path& file) {
  const std::string bytes = read_bytes(file);
  std::vector<std::pair<uint8_t, uint64_t>> out;
  size_t p = 0;
  while (p + kRecordHeaderBytes <= bytes.size()) {
    const uint32_t n = load_le<uint32_t>(bytes.data() + p + 1);
    auto doc = decode_document(BinaryJson(bytes.substr(p + kRecordHeaderBytes, n)));
    out.emplace_back(static_cast<uint8_t>(bytes[p]), doc ? *doc->get("_id")->as_u64() : 0);
    p += kRecordHeaderBytes + n;
  }
  return out;
}

// ---- Outcomes ---------------------------------------------------------------------------------

// What a commit gives, and what it leaves, for each case, in each layout over two collections.
// A case returns the commit's outcome and may check more itself; `writes` says whether the
// transaction's writes must be there afterwards, where each case wrote {"tx": 1} documents.
TEST(TxCommit, OutcomesTable) {
  struct Case {
    const char* name;
    std::function<std::string(Db&)> run;
    std::string want;
    bool writes;
  };
  const Case cases[] = {
      {"read-only: a ticket, its id in the commit log, no log written",
       [](Db& db) {
         const uint64_t a = db.wal_size("a"), b = db.wal_size("b");
         const uint64_t tx = db.engine->begin_transaction();
         EXPECT_EQ(db.engine->tx_find(tx, "a", json(R"({"k": 3})")).value().size(), 1u);
         EXPECT_EQ(db.engine->tx_find(tx, "b", json("{}")).value().size(), 10u);
         const std::string r = outcome(db.engine->commit_and_release_locks(tx));
         EXPECT_TRUE(db.committed().contains(tx));
         EXPECT_EQ(db.wal_size("a"), a);
         EXPECT_EQ(db.wal_size("b"), b);
         return r;
       },
       "ok", false},
      {"begun and committed at once",
       [](Db& db) {
         const uint64_t tx = db.engine->begin_transaction();
         const std::string r = outcome(db.engine->commit_transaction(tx));
         EXPECT_TRUE(db.committed().contains(tx));
         return r;
       },
       "ok", false},
      {"committed twice",
       [](Db& db) {
         const uint64_t tx = db.engine->begin_transaction();
         EXPECT_TRUE(db.engine->tx_insert(tx, "a", json(R"({"tx": 1})")).has_value());
         EXPECT_TRUE(db.engine->tx_insert(tx, "b", json(R"({"tx": 1})")).has_value());
         EXPECT_EQ(outcome(db.engine->commit_transaction(tx)), "ok");
         return outcome(db.engine->commit_transaction(tx));
       },
       "transaction not found: 1", true},
      {"a read document updated meanwhile",
       [](Db& db) {
         const uint64_t tx = db.engine->begin_transaction();
         EXPECT_EQ(db.engine->tx_find(tx, "a", json(R"({"_id": 7})")).value().size(), 1u);
         EXPECT_TRUE(db.engine->tx_insert(tx, "b", json(R"({"tx": 1})")).has_value());
         EXPECT_TRUE(
             db.engine->tx_update(tx, "a", json(R"({"_id": 7})"), json(R"({"$set": {"tx": 1}})")));
         EXPECT_EQ(db.engine->update("a", json(R"({"_id": 7})"), json(R"({"$inc": {"k": 1}})")),
                   1u);
         return outcome(db.engine->commit_transaction(tx));
       },
       "transaction conflict on 'a' doc 7: expected version 2, found 3", false},
      {"a read document deleted meanwhile",
       [](Db& db) {
         const uint64_t tx = db.engine->begin_transaction();
         EXPECT_TRUE(db.engine->tx_delete(tx, "b", json(R"({"k": 2})")));
         EXPECT_TRUE(db.engine->tx_insert(tx, "a", json(R"({"tx": 1})")).has_value());
         EXPECT_EQ(db.engine->remove("b", json(R"({"k": 2})"), false), 1u);
         return outcome(db.engine->commit_transaction(tx));
       },
       "transaction conflict on 'b' doc 2: expected version 1, found 0", false},
      {"idle past the limit at commit, twice",
       [](Db& db) {
         const uint64_t tx = db.engine->begin_transaction();
         EXPECT_TRUE(db.engine->tx_insert(tx, "a", json(R"({"tx": 1})")).has_value());
         *db.offset += 1'500'000'000;
         const std::string first = outcome(db.engine->commit_transaction(tx));
         EXPECT_EQ(first, outcome(db.engine->commit_transaction(tx)));
         return first;
       },
       "transaction 1 expired: idle past the transaction idle timeout and rolled back", false},
      {"inserts only, while everything else changes",
       [](Db& db) {
         const uint64_t tx = db.engine->begin_transaction();
         EXPECT_TRUE(db.engine->tx_insert(tx, "a", json(R"({"tx": 1})")).has_value());
         EXPECT_TRUE(db.engine->tx_insert(tx, "b", json(R"({"tx": 1})")).has_value());
         EXPECT_EQ(db.engine->update("a", json("{}"), json(R"({"$inc": {"k": 100}})")), 10u);
         EXPECT_EQ(db.engine->remove("b", json("{}"), false), 10u);
         return outcome(db.engine->commit_and_release_locks(tx));
       },
       "ok", true},
  };
  for (const char* layout : kLayouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} / {}", layout, c.name));
      Db db(layout, "1");
      EXPECT_EQ(c.run(db), c.want);
      // Whatever the outcome, the transaction is no longer open.
      EXPECT_EQ(db.engine->open_transaction(1), nullptr);
      auto with_tx = [&](const char* name) {
        return db.engine->count(name, json(R"({"tx": 1})")).value();
      };
      const uint64_t want = c.writes ? 1 : 0;
      EXPECT_EQ(with_tx("a") + with_tx("b"), 2 * want);
      db.reopen();
      EXPECT_EQ(with_tx("a") + with_tx("b"), 2 * want) << "after reopening";
    }
  }
}

// ---- Record flags -----------------------------------------------------------------------------

// Disk-first: after a commit the commit log acknowledged, the commit's records are live and the
// records they replaced deleted; after one whose commit-log persist failed, its records are still
// pending and the old ones live.
TEST(TxCommit, RecordFlagsAfterSuccessAndAfterFailure) {
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed ? "acknowledged" : "persist failed");
    Db db(kLayouts[1]);
    const auto before = record_flags(db.tmp / "a.bdat");
    const uint64_t tx = db.engine->begin_transaction();
    ASSERT_TRUE(
        db.engine->tx_update(tx, "a", json(R"({"_id": 3})"), json(R"({"$set": {"t": 1}})")));
    const uint64_t id = db.engine->tx_insert(tx, "a", json(R"({"t": 2})")).value();
    auto fault = std::make_shared<fs::FaultFs>();
    if (!succeed) fault->fail_nth(fs::FaultFs::Op::Rename, 1, EIO);  // the commit log's rewrite
    fs::install(fault);
    auto r = db.engine->commit_transaction(tx);
    fs::install(nullptr);
    EXPECT_EQ(r.has_value(), succeed) << outcome(r);
    const auto after = record_flags(db.tmp / "a.bdat");
    ASSERT_EQ(after.size(), before.size() + 2);
    const uint8_t written = succeed ? 0 : 2;
    EXPECT_EQ(after[before.size()], std::make_pair(written, uint64_t{3}));
    EXPECT_EQ(after[before.size() + 1], std::make_pair(written, id));
    for (size_t i = 0; i < before.size(); ++i) {
      const bool replaced = before[i].second == 3 && before[i].first == 0;
      EXPECT_EQ(after[i].first, replaced && succeed ? 1 : before[i].first) << "record " << i;
    }
  }
}

// ---- Pending commits --------------------------------------------------------------------------

// While the commit waits for its group's flush, both written stores count the commit as pending
// and compaction rewrites nothing; once it is settled, the count is back to 0 and compaction runs.
TEST(TxCommit, PendingWhileTheReplyIsHeld) {
  for (const char* layout : kLayouts) {
    SCOPED_TRACE(layout);
    Db db(layout);
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    set_commit_seams_for_testing({.persist = {},
                                  .queued =
                                      [&](uint64_t) {
                                        held.set_value();
                                        released.wait();
                                      },
                                  .before_gate = {},
                                  .settled = {},
                                  .waits_for_finish = {}});
    const uint64_t tx = db.engine->begin_transaction();
    ASSERT_TRUE(
        db.engine->tx_update(tx, "a", json(R"({"_id": 1})"), json(R"({"$set": {"t": 1}})")));
    ASSERT_TRUE(db.engine->tx_delete(tx, "b", json(R"({"_id": 1})")));
    auto commit = std::async(std::launch::async, [&] { return db.engine->commit_transaction(tx); });
    held.get_future().wait();
    for (const char* name : {"a", "b"}) {
      EXPECT_EQ(db.coll(name)->store().pending_commits().load(), 1u) << name;
      auto r = db.engine->compact(name);
      ASSERT_TRUE(r.has_value()) << outcome(r);
      EXPECT_EQ(r->old_size, 0u) << name;
      EXPECT_EQ(r->new_size, 0u) << name;
    }
    release.set_value();
    EXPECT_EQ(outcome(commit.get()), "ok");
    set_commit_seams_for_testing({});
    for (const char* name : {"a", "b"}) {
      EXPECT_EQ(db.coll(name)->store().pending_commits().load(), 0u) << name;
      auto r = db.engine->compact(name);
      ASSERT_TRUE(r.has_value()) << outcome(r);
      EXPECT_GT(r->old_size, 0u) << name;
    }
  }
}

// ---- Ticket order -----------------------------------------------------------------------------

// Eight threads commit at once, each transaction writing both collections: the ids reach the
// commit log in the order in which the commits logged (and so applied) their writes.
TEST(TxCommit, ConcurrentCommitsReachTheCommitLogInTicketOrder) {
  Db db(kLayouts[1]);
  std::mutex mu;
  std::vector<uint64_t> arrived;
  set_commit_seams_for_testing({.persist =
                                    [&](CommitLog& log, std::span<const uint64_t> ids) {
                                      {
                                        std::lock_guard hold(mu);
                                        arrived.insert(arrived.end(), ids.begin(), ids.end());
                                      }
                                      return commit_log_append(log, ids);
                                    },
                                .queued = {},
                                .before_gate = {},
                                .settled = {},
                                .waits_for_finish = {}});
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const uint64_t tx = db.engine->begin_transaction();
        const std::string d = fmt::format(R"({{"t": {}, "i": {}}})", t, i);
        if (!db.engine->tx_insert(tx, "a", json(d)) || !db.engine->tx_insert(tx, "b", json(d)) ||
            !db.engine->commit_and_release_locks(tx)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  set_commit_seams_for_testing({});
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(arrived.size(), size_t{kThreads * kEach});
  // Ids taken in commit order: each batch is appended to the commit log, never rewritten.
  EXPECT_TRUE(std::adjacent_find(arrived.begin(), arrived.end(), std::greater_equal<>()) ==
              arrived.end());
  EXPECT_EQ(db.committed().size(), arrived.size());
  // The live logs hold the batches in the order the commits applied them.
  for (const char* name : {"a", "b"}) {
    Wal* wal = db.coll(name)->wal();
    ASSERT_NE(wal, nullptr);
    std::vector<uint64_t> logged;
    const std::vector<WalEntry> entries = wal->read_entries().value();
    for (const WalEntry& e : entries) {
      if (e.op.tx_id != 0) logged.push_back(e.op.tx_id);
    }
    EXPECT_EQ(logged, arrived) << name;
  }
}

// ---- Geographic indexes -----------------------------------------------------------------------

// A geographic query answered from the index finds a committed insert and update and not a
// committed delete, in both layouts.
TEST(TxCommit, GeoIndexFollowsTheCommit) {
  for (const char* layout : kLayouts) {
    SCOPED_TRACE(layout);
    Db db(layout);
    auto a = db.coll("a");
    {
      IndexLocks locks = a->lock_indexes({.geo = Hold::Exclusive});
      locks.geo_mut().insert_or_assign("loc", geo_index_empty());
    }
    ASSERT_TRUE(db.engine->insert("a", json(R"({"name": "gone", "loc": [1, 1]})")).has_value());
    ASSERT_TRUE(db.engine->insert("a", json(R"({"name": "moves", "loc": [50, 50]})")).has_value());
    const uint64_t tx = db.engine->begin_transaction();
    ASSERT_TRUE(db.engine->tx_insert(tx, "a", json(R"({"name": "new", "loc": [2, 2]})")));
    ASSERT_TRUE(db.engine->tx_delete(tx, "a", json(R"({"name": "gone"})")));
    ASSERT_TRUE(db.engine->tx_update(tx, "a", json(R"({"name": "moves"})"),
                                     json(R"({"$set": {"loc": [3, 3]}})")));
    ASSERT_EQ(outcome(db.engine->commit_transaction(tx)), "ok");
    FindPlan plan;
    auto found =
        a->find_shared(json(R"({"loc": {"$geoWithin": {"$box": [[0, 0], [5, 5]]}}})"), {}, &plan);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(plan, FindPlan::CandidateScan);
    std::set<std::string> names;
    for (const auto& d : *found) names.insert(std::string(d->get("name")->as_string()));
    EXPECT_EQ(names, (std::set<std::string>{"moves", "new"}));
    IndexLocks locks = a->lock_indexes({.geo = Hold::Shared});
    EXPECT_EQ(locks.geo().at("loc").cell_of.size(), 2u);  // "gone" left the index
  }
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

using testing::json;
using testing::TempDir;

// ---- Failures after application ---------------------------------------------------------------

// A commit that fails once its writes are applied, through the file gate or a stopped writer:
// the exact text; the reads of the collections it wrote are refused and every later write is
// refused with one text; after reopening neither layout holds any of its writes, and the index
// on "k", whose snapshot must not have been written with them, answers as the stores do.
TEST(TxCommit, FailuresAfterApplication) {
  struct Case {
    const char* name;
    // Arms the failure; returns what to undo before reopening.
    std::function<void(Db&, std::shared_ptr<fs::FaultFs>&)> arm;
    std::string want;  // "{dir}" stands for the database folder
  };
  const Case cases[] = {
      {"the log flush fails",
       [](Db&, std::shared_ptr<fs::FaultFs>& fault) {
         fault = std::make_shared<fs::FaultFs>();
         fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
         fs::install(fault);
       },
       "io error: {dir}/a.wal: Input/output error (os error 5)"},
      // The logs are flushed whole, marks and all: only the revoking marks keep it out.
      {"the commit log's append fails",
       [](Db&, std::shared_ptr<fs::FaultFs>& fault) {
         auto faults = std::make_shared<testing::FileFaults>();
         faults->fail_file(testing::FileFaults::Call::Write, "_tx_commit_log", 1, true, EIO);
         fault = faults;
         fs::install(fault);
       },
       "io error: tx_log persist: {dir}/_tx_commit_log: Input/output error (os error 5)"},
      {"the commit-log writer is gone",
       [](Db& db, std::shared_ptr<fs::FaultFs>&) { commit_log_shutdown(*db.engine->commit_log()); },
       "io error: tx_log committer thread is gone"},
  };
  for (const char* layout : kLayouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} / {}", layout, c.name));
      Db db(layout);
      ASSERT_TRUE(db.engine->create_index("a", "k"));
      // Committed first, and so kept.
      const uint64_t kept = db.engine->begin_transaction();
      ASSERT_TRUE(db.engine->tx_insert(kept, "a", json(R"({"kept": 1})")));
      ASSERT_TRUE(db.engine->tx_insert(kept, "b", json(R"({"kept": 1})")));
      ASSERT_EQ(outcome(db.engine->commit_transaction(kept)), "ok");
      // A clean close: the logs then hold nothing but the failing commit's records, which the
      // next open skips, so nothing there tells the open not to trust an index snapshot.
      db.reopen();
      const auto a_before = db.docs("a");
      const auto b_before = db.docs("b");

      // Updates only: the stores keep their counts, so only the index snapshot could tell.
      const uint64_t tx = db.engine->begin_transaction();
      ASSERT_TRUE(db.engine->tx_update(tx, "a", json(R"({"k": 1})"),
                                       json(R"({"$set": {"k": 100, "tx": 1}})")));
      ASSERT_TRUE(
          db.engine->tx_update(tx, "b", json(R"({"k": 2})"), json(R"({"$set": {"tx": 1}})")));
      std::shared_ptr<fs::FaultFs> fault;
      c.arm(db, fault);
      auto r = db.engine->commit_and_release_locks(tx);
      fs::install(nullptr);
      set_commit_seams_for_testing({});
      std::string want = c.want;
      for (size_t at; (at = want.find("{dir}")) != std::string::npos;) {
        want.replace(at, 5, db.tmp.path().string());
      }
      EXPECT_EQ(outcome(r), want);

      // Never readable: the reads of both collections are refused until the reopen.
      for (const char* name : {"a", "b"}) {
        EXPECT_EQ(outcome(db.engine->count(name, json(R"({"tx": 1})"))),
                  fmt::format("io error: collection '{}': a transaction commit failed after "
                              "applying its writes here; reads are refused until the database "
                              "is reopened",
                              name));
      }
      EXPECT_FALSE(db.engine->find("b", json("{}"), {}).has_value());
      EXPECT_FALSE(db.engine->tx_insert(db.engine->begin_transaction(), "a", json("{}")));
      // Every write is refused.
      const uint64_t next = db.engine->begin_transaction();
      ASSERT_TRUE(db.engine->tx_insert(next, "c", json("{}")));
      const std::string refusals[] = {
          outcome(db.engine->insert("a", json("{}"))),
          outcome(db.engine->insert_many("b", {json("{}"), json("{}")})),
          outcome(db.engine->update("a", json("{}"), json(R"({"$set": {"z": 1}})"))),
          outcome(db.engine->update_one("b", json("{}"), json(R"({"$set": {"z": 1}})"))),
          outcome(db.engine->remove("a", json("{}"), false)),
          outcome(db.engine->commit_transaction(next)),
          outcome(db.engine->create_index("b", "k")),
          outcome(db.engine->create_unique_index("b", "u")),
          outcome(db.engine->create_composite_index("b", {"k", "tx"})),
          outcome(db.engine->create_text_index("b", {"t"})),
          outcome(db.engine->create_vector_index("b", "v", 2, VectorMetric::Cosine)),
          outcome(db.engine->drop_index("a", "k")),
          outcome(db.engine->compact("a")),
          outcome(db.engine->compact("b")),
          outcome(db.engine->create_collection("z")),
          outcome(db.engine->drop_collection("b")),
      };
      for (const std::string& refused : refusals) EXPECT_EQ(refused, kFailed);

      db.reopen();
      EXPECT_EQ(db.docs("a"), a_before);
      EXPECT_EQ(db.docs("b"), b_before);
      EXPECT_EQ(db.engine->find("a", json(R"({"k": 1})"), {}).value().size(), 1u);
      EXPECT_EQ(db.engine->count("a", json(R"({"k": 100})")).value(), 0u);
      // The reopened engine writes again.
      EXPECT_TRUE(db.engine->insert("a", json("{}")).has_value());
    }
  }
}

// A commit whose logs flushed whole and whose ids could not be written fails; when every write of
// the folder fails from then on, its revoking marks cannot be written either, and standard error
// says so: the next open may find it whole in its logs.
TEST(TxCommit, RevokeThatCannotBeWrittenIsReported) {
  Db db(kLayouts[0]);
  const uint64_t tx = db.engine->begin_transaction();
  ASSERT_TRUE(db.engine->tx_insert(tx, "a", json(R"({"m": 2})")));
  ASSERT_TRUE(db.engine->tx_insert(tx, "b", json(R"({"m": 2})")));
  auto faults = std::make_shared<testing::FileFaults>();
  const std::string folder = db.tmp.path().string();
  set_commit_seams_for_testing({.persist = {},
                                .queued =
                                    [&](uint64_t) {
                                      // The logs hold the batches already; flushes still work.
                                      faults->fail_file(testing::FileFaults::Call::Write, folder, 1,
                                                        true, EIO);
                                      fs::install(faults);
                                    },
                                .before_gate = {},
                                .settled = {},
                                .waits_for_finish = {}});
  ::testing::internal::CaptureStderr();
  auto r = db.engine->commit_and_release_locks(tx);
  const std::string said = ::testing::internal::GetCapturedStderr();
  set_commit_seams_for_testing({});
  fs::install(nullptr);
  EXPECT_TRUE(outcome(r).starts_with("io error: tx_log persist: " + folder + "/_tx_commit_log"))
      << outcome(r);
  for (const char* name : {"a", "b"}) {
    const std::string notice = fmt::format(
        "[talvo] failed commits could not be marked revoked in {}/{}.wal", folder, name);
    EXPECT_NE(said.find(notice), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

using testing::json;

// ---- A store that falls behind its log --------------------------------------------------------

// Disk-first: the commit's record write, or the flag that makes its record live, fails through
// the file gate after the commit was logged. A record write fails the commit before any of it is
// applied (its log batch taken back), and writes go on. A flag write fails once the commit log
// holds the id: the commit succeeds and reads back; the collection is marked degraded, so the
// shutdown keeps its log instead of emptying it, and the next open replays the committed write.
TEST(TxCommit, StoreThatMissesACommittedWriteKeepsItsLog) {
  for (const char* step : {"record write", "record flag write"}) {
    SCOPED_TRACE(step);
    Db db(kLayouts[1]);
    auto commit_update = [&](uint64_t id, int t) {
      const uint64_t tx = db.engine->begin_transaction();
      EXPECT_TRUE(db.engine->tx_update(tx, "a", json(fmt::format(R"({{"_id": {}}})", id)),
                                       json(fmt::format(R"({{"$set": {{"t": {}}}}})", t))));
      return db.engine->commit_transaction(tx);
    };
    auto fault = std::make_shared<fs::FaultFs>();
    fs::install(fault);
    if (std::string_view(step) == "record write") {
      // The writes a commit of this shape makes before its first flush: its log append, then
      // its record; the next such commit's record write fails.
      std::atomic<uint64_t> before_flush{0};
      fault->on_fsync([&] {
        if (before_flush == 0) before_flush = fault->count(fs::FaultFs::Op::Write);
      });
      ASSERT_EQ(outcome(commit_update(4, 1)), "ok");
      fault->on_fsync(nullptr);
      fault->fail_nth(fs::FaultFs::Op::Write, before_flush.load(), EIO);
    } else {
      // Once the commit log has answered, every write fails: the flags.
      set_commit_seams_for_testing(
          {.persist = [&](CommitLog& log, std::span<const uint64_t> ids) -> Result<void> {
             auto persisted = commit_log_append(log, ids);
             fault->fail_from(fs::FaultFs::Op::Write, 1, EIO);
             return persisted;
           },
           .queued = {},
           .before_gate = {},
           .settled = {},
           .waits_for_finish = {}});
    }
    const std::string doc3 = db.docs("a")[3];
    ::testing::internal::CaptureStderr();
    auto r = commit_update(3, 2);
    const std::string said = ::testing::internal::GetCapturedStderr();
    fault->clear_failures();
    fs::install(nullptr);
    set_commit_seams_for_testing({});
    if (std::string_view(step) == "record write") {
      EXPECT_EQ(outcome(r), fmt::format("io error: {}/a.bdat: Input/output error (os error 5)",
                                        db.tmp.path().string()));
      EXPECT_EQ(db.docs("a")[3], doc3);
      EXPECT_FALSE(db.coll("a")->degraded());
      EXPECT_TRUE(db.engine->insert("a", json(R"({"after": 1})")).has_value());
      db.reopen();
      EXPECT_EQ(db.docs("a")[3], doc3);
      EXPECT_EQ(db.engine->count("a", json(R"({"after": 1})")).value(), 1u);
      continue;
    }
    EXPECT_EQ(outcome(r), "ok");
    EXPECT_EQ(to_json_compact(*db.engine->find_one("a", json(R"({"_id": 3})")).value()->get("t")),
              "2");
    EXPECT_NE(said.find(fmt::format("[talvo] collection 'a': a transaction's {} failed", step)),
              std::string::npos)
        << said;
    EXPECT_TRUE(db.coll("a")->degraded());
    // Other writes go on.
    EXPECT_TRUE(db.engine->insert("a", json(R"({"after": 1})")).has_value());

    ::testing::internal::CaptureStderr();
    db.reopen();
    const std::string shutdown = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(shutdown.find("[talvo] checkpoint of collection 'a' failed: io error: collection "
                            "'a': a logged write did not reach its record store; its write-ahead "
                            "log is kept for the next open\n"),
              std::string::npos)
        << shutdown;
    auto doc = db.engine->find_one("a", json(R"({"_id": 3})")).value();
    ASSERT_TRUE(doc.has_value());
    const JsonValue* t = doc->get("t");
    ASSERT_NE(t, nullptr) << "the committed write is lost";
    EXPECT_EQ(to_json_compact(*t), "2");
    EXPECT_EQ(db.engine->count("a", json(R"({"after": 1})")).value(), 1u);
    EXPECT_FALSE(db.coll("a")->degraded());
  }
}

}  // namespace
}  // namespace talvo

// ---- Crash: acknowledged commits survive a SIGKILL whole -----------------------------------

namespace talvo {
namespace {

using testing::CrashChild;
using testing::exec_self;
using testing::json;
using testing::TempDir;

constexpr const char* kCrashDirVar = "TALVO_TX_CRASH_DIR";
constexpr const char* kCrashFdVar = "TALVO_TX_CRASH_FD";
constexpr const char* kCrashBaseVar = "TALVO_TX_CRASH_BASE";
constexpr int kCrashThreads = 3;

// The committer of the crash test, run as a process of its own (this binary started again with
// the variables set): each thread keeps a counter document {"counter": t, "n": ...} in "a" and
// commits transactions that insert a marker {"m": s, "t": t} into "a" and into "b" and raise its
// counter, until the process is killed; each acknowledged marker goes down the pipe.
TEST(TxCommitCrash, Committer) {
  const char* dir = std::getenv(kCrashDirVar);
  if (dir == nullptr) GTEST_SKIP() << "the committer process of TxCommitCrash.AcknowledgedWhole";
  const int fd = std::atoi(std::getenv(kCrashFdVar));
  std::atomic<uint64_t> seq = std::strtoull(std::getenv(kCrashBaseVar), nullptr, 10);
  auto opened = Engine::open(dir, nullptr);
  if (!opened) ::_exit(2);
  std::shared_ptr<Engine> engine = *opened;
  std::vector<std::thread> threads;
  for (int t = 0; t < kCrashThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine = fmt::format(R"({{"counter": {}}})", t);
      auto found = engine->count("a", json(mine));
      if (!found) ::_exit(3);
      if (*found == 0 && !engine->insert("a", json(fmt::format(R"({{"counter": {}, "n": 0}})", t))))
        ::_exit(4);
      std::mt19937_64 rng(seq.load() + t);
      for (;;) {
        const uint64_t s = seq++;
        const std::string marker = fmt::format(R"({{"m": {}, "t": {}, "pad": "{}"}})", s, t,
                                               std::string(rng() % 2000, 'p'));
        const uint64_t tx = engine->begin_transaction();
        if (!engine->tx_insert(tx, "a", json(marker)) ||
            !engine->tx_insert(tx, "b", json(marker)) ||
            !engine->tx_update(tx, "a", json(mine), json(R"({"$inc": {"n": 1}})"))) {
          ::_exit(5);
        }
        if (auto r = engine->commit_and_release_locks(tx); !r) ::_exit(6);
        if (::write(fd, &s, sizeof s) != sizeof s) ::_exit(7);
      }
    });
  }
  for (auto& th : threads) th.join();
}

// The committer killed at a random moment, many times over one database, in each store layout:
// after each reopen every acknowledged marker is in both collections, every marker in one is in
// the other (each once), and each counter equals the number of its thread's markers.
// `segment` and `pitr` set the committer's log segment size and point-in-time recovery ("" for
// the defaults): a small segment makes it checkpoint its logs while it runs.
void crash_rounds(const char* layout, const std::string& segment, const std::string& pitr) {
  {
    SCOPED_TRACE(layout);
    TempDir dir;
    for (const char* name : {"a", "b"}) {
      testing::write_bytes(dir / (std::string(name) + ".bopts"), layout);
    }
    std::mt19937_64 rng(std::random_device{}());
    std::set<uint64_t> acked;
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      const std::string base = std::to_string(uint64_t(round) * 1000000 + 1);
      CrashChild committer([&](int fd) {
        exec_self("TxCommitCrash.Committer", {{kCrashDirVar, dir.path().string()},
                                              {kCrashFdVar, std::to_string(fd)},
                                              {kCrashBaseVar, base},
                                              {"TALVO_WAL_SEGMENT_BYTES", segment},
                                              {"TALVO_PITR", pitr}});
      });
      ASSERT_TRUE(committer.started());
      uint64_t s = 0;
      auto read_ack = [&] {
        if (!committer.read(s)) return false;
        acked.insert(s);
        return true;
      };
      ASSERT_TRUE(read_ack()) << "the committer acknowledged nothing";
      ASSERT_TRUE(read_ack()) << "the committer acknowledged one commit only";
      const int status = committer.kill_after(std::chrono::microseconds(rng() % 50000));
      ASSERT_TRUE(WIFSIGNALED(status)) << "committer exited with " << WEXITSTATUS(status);
      while (read_ack()) {
      }
      // A commit returns once its logs are flushed, before its id is on stable storage in the
      // commit log: in half the rounds the commit log keeps only its header, as a power loss can
      // leave it, and the commits' marks in the logs alone must bring every one of them back.
      if (round % 4 >= 2) {
        std::ofstream lost(dir / "_tx_commit_log", std::ios::binary | std::ios::trunc);
        lost.write("TLTX\x01\x00\x00\x00", 8);
      }
      // Every other round, the commit log's last append is torn as a crash can leave it: part
      // of an id, or a length that grew without its data. Neither may count as a commit, nor
      // hide the commits of the next round.
      if (round % 2 == 1) {
        std::ofstream tail(dir / "_tx_commit_log", std::ios::binary | std::ios::app);
        const std::string torn =
            round % 4 == 1 ? std::string("\x05\x00\x00", 3) : std::string(8, '\0');
        tail.write(torn.data(), static_cast<std::streamsize>(torn.size()));
      }

      ::testing::internal::CaptureStderr();  // a torn tail may be reported
      auto engine = Engine::open(dir.path(), nullptr);
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(engine.has_value()) << engine.error().display();
      std::map<std::string, std::multiset<uint64_t>> markers;
      std::map<uint64_t, uint64_t> per_thread;  // thread -> markers in "a"
      std::map<uint64_t, uint64_t> counters;    // thread -> its counter
      for (const char* name : {"a", "b"}) {
        auto docs = (*engine)->find(name, json("{}"), {});
        ASSERT_TRUE(docs.has_value()) << docs.error().display();
        for (const JsonValue& d : *docs) {
          if (const JsonValue* c = d.get("counter")) {
            EXPECT_TRUE(counters.emplace(*c->as_u64(), *d.get("n")->as_u64()).second)
                << "two counters of thread " << to_json_compact(*c);
            continue;
          }
          markers[name].insert(*d.get("m")->as_u64());
          if (std::string_view(name) == "a") ++per_thread[*d.get("t")->as_u64()];
        }
      }
      // Named one by one: the sets are too long for the failure to show where they differ.
      std::string part;
      for (uint64_t m : markers["a"]) {
        if (!markers["b"].contains(m)) part += fmt::format(" {} in a only;", m);
      }
      for (uint64_t m : markers["b"]) {
        if (!markers["a"].contains(m)) part += fmt::format(" {} in b only;", m);
      }
      EXPECT_EQ(markers["a"], markers["b"]) << "a commit is there in part:" << part;
      for (uint64_t m : acked) {
        EXPECT_EQ(markers["a"].count(m), 1u) << "acknowledged marker " << m;
      }
      for (const auto& [t, n] : counters) {
        EXPECT_EQ(n, per_thread[t]) << "counter of thread " << t;
      }
      for (const auto& [t, n] : per_thread) EXPECT_TRUE(counters.contains(t)) << t;
    }
    EXPECT_GT(acked.size(), 16u);
  }
}

TEST(TxCommitCrash, AcknowledgedWhole) {
  for (const char* layout : kLayouts) crash_rounds(layout, "", "");
}

// The same while the committer's logs are checkpointed every few commits, with point-in-time
// recovery off and on: a kill in the middle of a checkpoint loses and tears nothing.
TEST(TxCommitCrash, AcknowledgedWholeAcrossCheckpoints) {
  for (const char* layout : kLayouts) {
    for (const char* pitr : {"", "1"}) {
      SCOPED_TRACE(*pitr ? "point-in-time recovery on" : "point-in-time recovery off");
      crash_rounds(layout, "16384", pitr);
    }
  }
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

using testing::json;

// ---- A commit behind a failed one ---------------------------------------------------------------

// A commit that applied its writes after another one, which then fails its log flush, may have
// built on that one's writes: it persists nothing and fails, and neither commit's id reaches the
// commit log or its writes a reopened database.
TEST(TxCommit, CommitBehindAFailedOneSubmitsNothing) {
  for (const char* layout : kLayouts) {
    SCOPED_TRACE(layout);
    Db db(layout);
    const auto a_before = db.docs("a");
    const auto b_before = db.docs("b");
    const uint64_t first = db.engine->begin_transaction();
    ASSERT_TRUE(
        db.engine->tx_update(first, "a", json(R"({"_id": 1})"), json(R"({"$set": {"t": 1}})")));
    const uint64_t second = db.engine->begin_transaction();
    ASSERT_TRUE(
        db.engine->tx_update(second, "b", json(R"({"_id": 1})"), json(R"({"$set": {"t": 2}})")));

    auto fault = std::make_shared<fs::FaultFs>();
    fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);  // the first commit's log flush
    std::atomic<bool> started{false};
    std::atomic<bool> second_queued{false};
    std::future<Result<void>> behind;
    fault->on_fsync([&] {
      if (started.exchange(true)) return;
      // The second commit applies now (the gate is free) and queues behind the first, whose
      // flush fails only after that.
      behind = std::async(std::launch::async,
                          [&] { return db.engine->commit_and_release_locks(second); });
      while (!second_queued) std::this_thread::yield();
    });
    set_commit_seams_for_testing({.persist = {},
                                  .queued =
                                      [&](uint64_t id) {
                                        if (id == second) second_queued = true;
                                      },
                                  .before_gate = {},
                                  .settled = {},
                                  .waits_for_finish = {}});
    fs::install(fault);
    auto r = db.engine->commit_and_release_locks(first);
    const std::string second_outcome = outcome(behind.get());
    set_commit_seams_for_testing({});
    fault->on_fsync(nullptr);
    fs::install(nullptr);
    EXPECT_EQ(outcome(r), fmt::format("io error: {}/a.wal: Input/output error (os error 5)",
                                      db.tmp.path().string()));
    EXPECT_EQ(second_outcome, kFailed);
    const CommittedTxIds committed = db.committed();
    EXPECT_FALSE(committed.contains(first));
    EXPECT_FALSE(committed.contains(second));
    db.reopen();
    EXPECT_EQ(db.docs("a"), a_before);
    EXPECT_EQ(db.docs("b"), b_before);
  }
}

// ---- Commits settled together, one failure in the middle ---------------------------------------

// Three commits queued while a leader holds the commit log, in the order they applied: "ahead"
// (writes "a") persists, "failing" (writes "b", whose log flush fails) gets the flush error, and
// "behind" (writes "a", its records flushed) fails after it. The ids reach the commit log in
// commit order once the group's logs are flushed, and only those before the failure do; after
// reopening only the commits that succeeded are there.
TEST(TxCommit, GroupSettlesEachCommitInOrder) {
  for (const char* layout : kLayouts) {
    SCOPED_TRACE(layout);
    Db db(layout);
    auto update = [&](const char* name, int id, int t) {
      const uint64_t tx = db.engine->begin_transaction();
      EXPECT_TRUE(db.engine->tx_update(tx, name, json(fmt::format(R"({{"_id": {}}})", id)),
                                       json(fmt::format(R"({{"$set": {{"t": {}}}}})", t))));
      return tx;
    };
    const uint64_t leader = update("a", 3, 10);
    const uint64_t ahead = update("a", 1, 11);
    const uint64_t failing = update("b", 1, 12);
    const uint64_t behind = update("a", 2, 13);

    std::atomic<int> queued{0};
    std::atomic<bool> leading{false};
    std::mutex mu;
    std::vector<std::vector<uint64_t>> persists;
    // The first persist is the leader's own; it goes on once the three others are queued.
    set_commit_seams_for_testing({.persist =
                                      [&](CommitLog& log, std::span<const uint64_t> ids) {
                                        leading = true;
                                        while (queued < 4) std::this_thread::yield();
                                        {
                                          std::lock_guard hold(mu);
                                          persists.emplace_back(ids.begin(), ids.end());
                                        }
                                        return commit_log_append(log, ids);
                                      },
                                  .queued = [&](uint64_t) { ++queued; },
                                  .before_gate = {},
                                  .settled = {},
                                  .waits_for_finish = {}});
    auto faults = std::make_shared<testing::FileFaults>();
    faults->fail_file(testing::FileFaults::Call::Flush, "b.wal", 1, false, EIO);
    fs::install(faults);
    auto commit = [&](uint64_t tx) {
      return std::async(std::launch::async,
                        [&, tx] { return db.engine->commit_and_release_locks(tx); });
    };
    auto f_leader = commit(leader);
    while (!leading) std::this_thread::yield();
    // One at a time, so that they queue in this order.
    auto queue = [&](uint64_t tx, int before) {
      auto f = commit(tx);
      while (queued < before + 1) std::this_thread::yield();
      return f;
    };
    auto f_ahead = queue(ahead, 1);
    auto f_failing = queue(failing, 2);
    auto f_behind = queue(behind, 3);
    const std::string outcomes[] = {outcome(f_leader.get()), outcome(f_ahead.get()),
                                    outcome(f_failing.get()), outcome(f_behind.get())};
    fs::install(nullptr);
    set_commit_seams_for_testing({});
    EXPECT_EQ(outcomes[0], "ok");
    EXPECT_EQ(outcomes[1], "ok");
    EXPECT_EQ(outcomes[2], fmt::format("io error: {}/b.wal: Input/output error (os error 5)",
                                       db.tmp.path().string()));
    EXPECT_EQ(outcomes[3], kFailed);
    // Of the three, only the one before the failure persists.
    ASSERT_EQ(persists.size(), 2u);
    EXPECT_EQ(persists[0].size(), 1u);
    ASSERT_EQ(persists[1].size(), 1u);
    EXPECT_GT(persists[1][0], persists[0][0]);
    EXPECT_EQ(db.committed(), (CommittedTxIds{persists[0][0], persists[1][0]}));

    db.reopen();
    auto t_of = [&](const char* name, int id) -> std::string {
      auto doc = db.engine->find_one(name, json(fmt::format(R"({{"_id": {}}})", id))).value();
      if (!doc) return "missing";
      const JsonValue* t = doc->get("t");
      return t ? to_json_compact(*t) : "none";
    };
    EXPECT_EQ(t_of("a", 3), "10");
    EXPECT_EQ(t_of("a", 1), "11");
    EXPECT_EQ(t_of("b", 1), "none");
    EXPECT_EQ(t_of("a", 2), "none");
  }
}

}  // namespace
}  // namespace talvo
