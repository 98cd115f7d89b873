// A disk that fills in the middle of a write, through the file gate: a transaction over two
// collections, one with a unique index, whose Nth file write fails with ENOSPC (once, or from then
// on), at every write it makes; and a plain write whose store write fails after its log took it
// and whose batch cannot be taken back. A commit answers an error with nothing of it readable, or
// answers committed and reads back whole; no unique value is ever held twice, and no document is
// answered twice, in the session or after the reopen.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "engine/engine.h"
#include "engine/tx_commit.h"
#include "engine_test_util.h"
#include "file_faults.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using testing::FileFaults;
using testing::json;
using testing::TempDir;
using testing::write_bytes;

constexpr const char* kLayouts[] = {R"({"disk_first": true})", R"({"disk_first": false})"};
constexpr const char* kFailed =
    "io error: a transaction commit failed after applying its writes; reopen the database";
constexpr const char* kReadsRefused = "reads are refused until the database is reopened";

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

// "ta" (a unique index on "k") and "tb" in one layout, each holding {"k": 1} from a committed
// transaction.
struct Db {
  TempDir tmp;
  std::shared_ptr<Engine> engine;

  explicit Db(const char* layout) {
    for (const char* name : {"ta", "tb"}) write_bytes(tmp / (std::string(name) + ".bopts"), layout);
    engine = testing::open_engine(tmp.path());
    EXPECT_TRUE(engine->create_unique_index("ta", "k").has_value());
    const uint64_t tx = engine->begin_transaction();
    EXPECT_TRUE(engine->tx_insert(tx, "ta", json(R"({"k": 1})")).has_value());
    EXPECT_TRUE(engine->tx_insert(tx, "tb", json(R"({"k": 1})")).has_value());
    EXPECT_EQ(outcome(engine->commit_and_release_locks(tx)), "ok");
  }
  void reopen() {
    engine.reset();
    engine = testing::open_engine(tmp.path());
  }
  // As if the process were killed now: the shutdown writes nothing.
  void crash_reopen() {
    auto gate = std::make_shared<fs::FaultFs>();
    fs::install(gate);
    gate->simulate_crash();
    ::testing::internal::CaptureStderr();
    engine.reset();
    (void)::testing::internal::GetCapturedStderr();
    fs::install(nullptr);
    engine = testing::open_engine(tmp.path());
  }

  // The transaction under test: {"k": 2, "tx": 2} into both, and tb's first document updated.
  Result<void> commit_second() {
    const uint64_t tx = engine->begin_transaction();
    EXPECT_TRUE(engine->tx_insert(tx, "ta", json(R"({"k": 2, "tx": 2})")).has_value());
    EXPECT_TRUE(engine->tx_insert(tx, "tb", json(R"({"k": 2, "tx": 2})")).has_value());
    EXPECT_TRUE(engine->tx_update(tx, "tb", json(R"({"k": 1})"), json(R"({"$set": {"tx": 2}})")));
    return engine->commit_and_release_locks(tx);
  }

  // Documents of `name` holding {"tx": 2}, or nothing when reads of it are refused (checked to
  // say so clearly).
  std::optional<uint64_t> second_in(const char* name) {
    auto n = engine->count(name, json(R"({"tx": 2})"));
    if (n) return *n;
    EXPECT_NE(n.error().display().find(kReadsRefused), std::string::npos) << n.error().display();
    EXPECT_NE(n.error().display().find(fmt::format("collection '{}'", name)), std::string::npos);
    return std::nullopt;
  }

  // Every document of `name` is answered once, and the count agrees.
  void expect_each_once(const char* name) {
    auto docs = engine->find(name, json("{}"), {});
    ASSERT_TRUE(docs.has_value()) << outcome(docs);
    std::set<uint64_t> ids;
    for (const JsonValue& d : *docs) ids.insert(*d.get("_id")->as_u64());
    EXPECT_EQ(ids.size(), docs->size()) << name << ": a document answered twice";
    EXPECT_EQ(engine->count(name, json("{}")).value(), docs->size()) << name;
  }
};

// The writes a fault-free run of the transaction under test makes.
uint64_t writes_of_the_commit(const char* layout) {
  Db db(layout);
  auto counter = std::make_shared<FileFaults>();
  fs::install(counter);
  EXPECT_EQ(outcome(db.commit_second()), "ok");
  fs::install(nullptr);
  return counter->count(fs::FaultFs::Op::Write);
}

TEST(CommitFullDisk, EveryWriteOfATransactionFails) {
  for (const char* layout : kLayouts) {
    const uint64_t writes = writes_of_the_commit(layout);
    ASSERT_GE(writes, 3u) << layout;  // at least the two logs and the commit log
    for (const bool full : {true, false}) {
      for (uint64_t nth = 1; nth <= writes; ++nth) {
        SCOPED_TRACE(fmt::format("{}, write {} of {} fails{}", layout, nth, writes,
                                 full ? " and every one after it" : ""));
        Db db(layout);
        auto faults = std::make_shared<FileFaults>();
        faults->fail_file(FileFaults::Call::Write, db.tmp.path().string(), nth, full, ENOSPC);
        fs::install(faults);
        ::testing::internal::CaptureStderr();
        const auto r = db.commit_second();
        const std::optional<uint64_t> in_a = db.second_in("ta");
        const std::optional<uint64_t> in_b = db.second_in("tb");
        fs::install(nullptr);  // room again
        (void)::testing::internal::GetCapturedStderr();

        bool applied_and_failed = false;
        if (r) {
          // Committed: read back whole in this session.
          EXPECT_EQ(in_a, std::optional<uint64_t>(1));
          EXPECT_EQ(in_b, std::optional<uint64_t>(2));
        } else {
          EXPECT_NE(outcome(r).find("No space left on device"), std::string::npos) << outcome(r);
          // Nothing of it readable: both refused, or neither holds any of it.
          EXPECT_EQ(in_a.has_value(), in_b.has_value());
          if (in_a) {
            EXPECT_EQ(*in_a, 0u);
          }
          if (in_b) {
            EXPECT_EQ(*in_b, 0u);
          }
          applied_and_failed = !in_a.has_value();
        }
        // The unique value cannot be taken again: held by the commit, or refused until reopen
        // when the commit failed after it was applied.
        const auto again = db.engine->insert("ta", json(R"({"k": 2})"));
        if (r) {
          EXPECT_FALSE(again.has_value());
        } else if (applied_and_failed) {
          EXPECT_EQ(outcome(again), kFailed);
          EXPECT_EQ(outcome(db.engine->insert("tb", json("{}"))), kFailed);
        }
        // Killed, then closed cleanly: the same each time.
        for (const bool killed : {true, false}) {
          SCOPED_TRACE(killed ? "after a kill" : "after a clean close");
          if (killed) {
            db.crash_reopen();
          } else {
            db.reopen();
          }
          ASSERT_TRUE(db.engine);
          for (const char* name : {"ta", "tb"}) db.expect_each_once(name);
          EXPECT_EQ(db.engine->count("ta", json(R"({"k": 1})")).value(), 1u);
          EXPECT_EQ(db.engine->count("tb", json(R"({"k": 1})")).value(), 1u);
          const uint64_t k2 = db.engine->count("ta", json(R"({"k": 2})")).value();
          EXPECT_LE(k2, 1u) << "the unique value held twice";
          if (r || again) {
            EXPECT_EQ(k2, 1u);
          }
          // The transaction whole or absent; whole when acknowledged.
          const uint64_t a = db.engine->count("ta", json(R"({"tx": 2})")).value();
          const uint64_t b = db.engine->count("tb", json(R"({"tx": 2})")).value();
          EXPECT_EQ(b, 2 * a) << "a transaction torn after the reopen";
          if (r) {
            EXPECT_EQ(a, 1u);
          }
        }
        // The reopened engine writes again.
        EXPECT_TRUE(db.engine->insert("tb", json("{}")).has_value());
      }
    }
  }
}

// Disk-first: a plain write whose record write fails after its log was flushed, and whose log
// batch cannot be taken back (the log cannot be cut): the next open may apply it, so the
// collection takes no more writes, and after the reopen the unique value is held once.
TEST(CommitFullDisk, PlainWriteLeftInTheLogStopsWrites) {
  struct Case {
    const char* name;
    std::function<bool(Engine&)> write;  // true when answered
  };
  const Case cases[] = {
      {"insert", [](Engine& e) { return e.insert("ta", json(R"({"k": 2})")).has_value(); }},
      {"insert_many",
       [](Engine& e) {
         return e.insert_many("ta", {json(R"({"k": 2})"), json(R"({"k": 3})")}).has_value();
       }},
      {"update",
       [](Engine& e) {
         return e.update("ta", json(R"({"k": 1})"), json(R"({"$set": {"k": 2}})")).has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db(kLayouts[0]);
    auto faults = std::make_shared<FileFaults>();
    faults->fail_file(FileFaults::Call::Write, "ta.bdat", 1, true, ENOSPC);
    faults->fail_from(fs::FaultFs::Op::Truncate, 1, ENOSPC);
    fs::install(faults);
    ::testing::internal::CaptureStderr();
    const bool answered = c.write(*db.engine);
    const std::string said = ::testing::internal::GetCapturedStderr();
    fs::install(nullptr);
    EXPECT_FALSE(answered);
    EXPECT_NE(said.find("[talvo] collection 'ta': a failed write could not be taken back"),
              std::string::npos)
        << said;
    // Reads go on; writes to "ta" are refused, whatever their kind.
    EXPECT_EQ(db.engine->count("ta", json(R"({"k": 1})")).value(), 1u);
    const std::string refused =
        "io error: collection 'ta': a failed write is still in its write-ahead log and the next "
        "open applies it; no more writes are taken until the database is reopened";
    EXPECT_EQ(outcome(db.engine->insert("ta", json(R"({"k": 2})"))), refused);
    EXPECT_EQ(outcome(db.engine->update("ta", json("{}"), json(R"({"$set": {"z": 1}})"))), refused);
    EXPECT_EQ(outcome(db.engine->create_unique_index("ta", "z")), refused);
    const uint64_t tx = db.engine->begin_transaction();
    ASSERT_TRUE(db.engine->tx_insert(tx, "ta", json(R"({"k": 2})")).has_value());
    EXPECT_EQ(outcome(db.engine->commit_and_release_locks(tx)), refused);
    // Other collections still take writes.
    EXPECT_TRUE(db.engine->insert("tb", json(R"({"k": 2})")).has_value());

    db.crash_reopen();
    ASSERT_TRUE(db.engine);
    db.expect_each_once("ta");
    EXPECT_LE(db.engine->count("ta", json(R"({"k": 2})")).value(), 1u);
    EXPECT_TRUE(db.engine->insert("ta", json(R"({"k": 9})")).has_value());
  }
}

}  // namespace
}  // namespace talvo
