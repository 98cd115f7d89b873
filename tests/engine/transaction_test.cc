// Transaction records, the idle rule, and the engine's transaction operations: lookup, expiry,
// rollback, queued writes and the reads they record.
#include "engine/transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/engine.h"
#include "engine_test_util.h"

namespace talvo {

// Fills the table the way a lock acquisition would, which no operation does yet.
struct DocLockTablePeer {
  static void hold(DocLockTable& t, uint64_t tx, DocKey key) {
    std::lock_guard lock(t.mu_);
    t.holders_[key] = tx;
    t.held_[tx].push_back(std::move(key));
  }
  static bool holds(DocLockTable& t, const DocKey& key) {
    std::lock_guard lock(t.mu_);
    return t.holders_.contains(key);
  }
  // Waits, as a lock waiter would, until `key` is free.
  static void wait_free(DocLockTable& t, const DocKey& key) {
    std::unique_lock lock(t.mu_);
    t.released_.wait(lock, [&] { return !t.holders_.contains(key); });
  }
};

namespace {

TEST(DocLockTable, ReleaseRemovesTheTransactionsEntriesAndWakesWaiters) {
  DocLockTable table;
  table.release_tx_locks(1);  // holds nothing: no change
  EXPECT_EQ(table.held_count(), 0u);

  DocLockTablePeer::hold(table, 1, {"a", 1});
  DocLockTablePeer::hold(table, 1, {"a", 2});
  DocLockTablePeer::hold(table, 2, {"b", 1});
  // Key ("a", 2) now names transaction 2; releasing 1 still removes it.
  DocLockTablePeer::hold(table, 2, {"a", 2});
  EXPECT_EQ(table.held_count(), 3u);

  std::thread waiter([&] { DocLockTablePeer::wait_free(table, {"a", 1}); });
  table.release_tx_locks(9);
  EXPECT_EQ(table.held_count(), 3u);
  table.release_tx_locks(1);
  waiter.join();
  EXPECT_FALSE(DocLockTablePeer::holds(table, {"a", 1}));
  EXPECT_FALSE(DocLockTablePeer::holds(table, {"a", 2}));
  EXPECT_TRUE(DocLockTablePeer::holds(table, {"b", 1}));
  EXPECT_EQ(table.held_count(), 1u);
  table.release_tx_locks(2);
  EXPECT_EQ(table.held_count(), 0u);
}

}  // namespace
}  // namespace talvo

// ---- The idle rule
// -------------------------------------------------------------------------------

namespace talvo {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TxIdleRule, ExactToTheNanosecond) {
  struct Case {
    uint64_t limit_ms;
    nanoseconds elapsed;
    bool idle;
  } cases[] = {
      {0, seconds(1'000'000'000), false},  // no limit
      {1500, nanoseconds(1'499'999'999), false},
      {1500, nanoseconds(1'500'000'000), true},
      {1500, nanoseconds(1'500'000'001), true},
      {1000, nanoseconds(999'999'999), false},
      {1000, seconds(1), true},
      {1, nanoseconds(999'999), false},
      {1, nanoseconds(1'000'000), true},
      {1000, nanoseconds(-5), false},  // a clock read earlier than the last activity
      {0, nanoseconds(-5), false},
      // Beyond what nanoseconds can count.
      {UINT64_MAX, nanoseconds::max(), false},
      {9'223'372'036'854, nanoseconds(9'223'372'036'853'999'999), false},
      {9'223'372'036'854, nanoseconds::max(), true},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(tx_idle_past(t.elapsed, t.limit_ms), t.idle)
        << t.limit_ms << " ms after " << t.elapsed.count() << " ns";
  }
}

TEST(TxUnsignedMember, DecimalDigitsWithinRange) {
  struct Case {
    const char* doc;
    std::optional<uint64_t> want;
  } cases[] = {
      {R"({"_id":5})", 5},
      {R"({"_id":0})", 0},
      {R"({"_id":18446744073709551615})", UINT64_MAX},
      {R"({"_id":18446744073709551616})", std::nullopt},
      {R"({"_id":5.0})", std::nullopt},
      {R"({"_id":5e0})", std::nullopt},
      {R"({"_id":-0})", std::nullopt},
      {R"({"_id":-5})", std::nullopt},
      {R"({"_id":"5"})", std::nullopt},
      {R"({"id":5})", std::nullopt},
      {R"([5])", std::nullopt},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(unsigned_member(testing::json(t.doc), "_id"), t.want) << t.doc;
  }
}

}  // namespace
}  // namespace talvo

// ---- The engine's transaction operations --------------------------------------------------------

namespace talvo {
namespace {

using std::chrono::nanoseconds;
using testing::EnvGuard;
using testing::json;
using testing::TempDir;

bool is_expired(const Result<std::vector<JsonValue>>& r, uint64_t id) {
  if (r) return false;
  const auto* e = r.error().get_if<EngineError::TxExpired>();
  return e != nullptr && e->tx_id == id;
}

bool is_not_found(const Result<std::vector<JsonValue>>& r, uint64_t id) {
  if (r) return false;
  const auto* e = r.error().get_if<EngineError::TxNotFound>();
  return e != nullptr && e->tx_id == id;
}

// An engine whose idle rule reads a clock the test moves; `idle_secs` is the setting's text.
struct TxEngine {
  TempDir dir;
  std::shared_ptr<Engine> engine;
  Transaction::Clock::time_point start = Transaction::Clock::now();
  std::shared_ptr<std::atomic<int64_t>> offset = std::make_shared<std::atomic<int64_t>>(0);

  explicit TxEngine(const char* idle_secs = nullptr) {
    EnvGuard env("TALVO_TX_MAX_IDLE_SECS", idle_secs);
    engine = testing::open_engine(dir.path());
    engine->set_tx_clock_for_testing(
        [start = start, offset = offset] { return start + nanoseconds(offset->load()); });
  }
  ~TxEngine() { engine->set_tx_clock_for_testing(nullptr); }

  void advance(nanoseconds by) { *offset += by.count(); }
  Transaction::Clock::time_point now() const { return start + nanoseconds(offset->load()); }

  Result<std::vector<JsonValue>> find(uint64_t tx, std::string_view filter = "{}") {
    return engine->tx_find(tx, "c", json(filter));
  }
  Transaction::Clock::time_point last_activity(uint64_t tx) {
    auto t = engine->open_transaction(tx);
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    std::lock_guard lock(t->mu);
    return t->last_activity;
  }
};

TEST(EngineTransactions, IdleLimitExpiresToTheNanosecond) {
  TxEngine f("1");
  ASSERT_EQ(f.engine->tx_max_idle_ms(), 1000u);
  const uint64_t tx = f.engine->begin_transaction();
  EXPECT_EQ(f.last_activity(tx), f.now());
  f.advance(nanoseconds(999'999'999));
  ASSERT_TRUE(f.find(tx).has_value());  // just below the limit: refreshed
  EXPECT_EQ(f.last_activity(tx), f.now());
  f.advance(nanoseconds(1'000'000'000));
  EXPECT_TRUE(is_expired(f.find(tx), tx));  // at the limit
  EXPECT_EQ(f.engine->open_transaction(tx), nullptr);
  EXPECT_TRUE(is_expired(f.find(tx), tx));  // remembered

  // Above the limit, through the other operations.
  const uint64_t tx2 = f.engine->begin_transaction();
  f.advance(nanoseconds(1'000'000'001));
  auto inserted = f.engine->tx_insert(tx2, "c", json("{}"));
  ASSERT_FALSE(inserted.has_value());
  EXPECT_NE(inserted.error().get_if<EngineError::TxExpired>(), nullptr);
  // An expired id is the commit's business too: rolling it back still succeeds.
  EXPECT_TRUE(f.engine->rollback_transaction(tx2).has_value());
  EXPECT_TRUE(is_expired(f.find(tx2), tx2));
}

TEST(EngineTransactions, BeginSweepsIdleTransactions) {
  TxEngine f("1");
  const uint64_t idle = f.engine->begin_transaction();
  f.advance(nanoseconds(600'000'000));
  const uint64_t busy = f.engine->begin_transaction();
  f.advance(nanoseconds(400'000'000));
  const uint64_t third = f.engine->begin_transaction();  // `idle` is now 1 s old
  EXPECT_EQ(f.engine->open_transaction(idle), nullptr);
  EXPECT_NE(f.engine->open_transaction(busy), nullptr);
  EXPECT_NE(f.engine->open_transaction(third), nullptr);
  EXPECT_TRUE(is_expired(f.find(idle), idle));
  // A transaction in use during the sweep is left alone, however old.
  f.advance(nanoseconds(5'000'000'000));
  {
    // Held by another thread: a mutex's owner may not try to lock it again.
    auto t = f.engine->open_transaction(busy);
    std::promise<void> held;
    std::promise<void> done;
    std::thread user([&] {
      std::lock_guard in_use(t->mu);
      held.set_value();
      done.get_future().wait();
    });
    held.get_future().wait();
    f.engine->begin_transaction();
    done.set_value();
    user.join();
  }
  EXPECT_NE(f.engine->open_transaction(busy), nullptr);
  EXPECT_EQ(f.engine->open_transaction(third), nullptr);
}

TEST(EngineTransactions, NoLimitNeverExpires) {
  TxEngine f("0");
  const uint64_t tx = f.engine->begin_transaction();
  f.advance(std::chrono::hours(24 * 365 * 100));
  f.engine->begin_transaction();
  EXPECT_TRUE(f.find(tx).has_value());
}

TEST(EngineTransactions, ExpiredIdsAreKeptUntil1024LargerOnesExpire) {
  TxEngine f("1");
  const uint64_t first = f.engine->begin_transaction();
  f.advance(nanoseconds(1'000'000'000));
  EXPECT_TRUE(is_expired(f.find(first), first));
  uint64_t last = first;
  for (int i = 0; i < 1023; ++i) {
    last = f.engine->begin_transaction();
    f.engine->expire_transaction(last);
  }
  EXPECT_TRUE(is_expired(f.find(first), first));
  last = f.engine->begin_transaction();
  f.engine->expire_transaction(last);
  EXPECT_TRUE(is_not_found(f.find(first), first));
  EXPECT_TRUE(is_expired(f.find(first + 1), first + 1));
  EXPECT_TRUE(is_expired(f.find(last), last));
  // Expiring an id that is gone changes nothing.
  f.engine->expire_transaction(first);
  EXPECT_TRUE(is_not_found(f.find(first), first));
}

TEST(EngineTransactions, RollbackAndUnknownIds) {
  TxEngine f;
  EXPECT_TRUE(is_not_found(f.find(77), 77));
  EXPECT_TRUE(f.engine->rollback_transaction(77).has_value());  // never issued
  const uint64_t tx = f.engine->begin_transaction();
  ASSERT_TRUE(f.engine->tx_insert(tx, "c", json(R"({"a":1})")).has_value());
  EXPECT_TRUE(f.engine->rollback_transaction(tx).has_value());
  EXPECT_EQ(f.engine->open_transaction(tx), nullptr);
  EXPECT_TRUE(f.engine->rollback_transaction(tx).has_value());  // finished already
  // A rolled-back id is not remembered as expired.
  EXPECT_TRUE(is_not_found(f.find(tx), tx));
  // Nothing queued reached the collection.
  EXPECT_EQ(*f.engine->count("c", json("{}")), 0u);
}

TEST(EngineTransactions, FailedFindLeavesTheTransactionAlone) {
  TxEngine f("1");
  const uint64_t tx = f.engine->begin_transaction();
  const auto begun = f.last_activity(tx);
  f.advance(nanoseconds(600'000'000));
  auto bad_filter = f.engine->tx_find(tx, "c", json(R"({"a":{"$nope":1}})"));
  ASSERT_FALSE(bad_filter.has_value());
  EXPECT_NE(bad_filter.error().get_if<EngineError::InvalidQuery>(), nullptr);
  auto bad_name = f.engine->tx_update(tx, "a/b", json("{}"), json(R"({"$set":{"x":1}})"));
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_NE(bad_name.error().get_if<EngineError::CollectionNotFound>(), nullptr);
  EXPECT_FALSE(f.engine->tx_delete(tx, "c", json(R"({"a":{"$nope":1}})")).has_value());
  // An update the commit could not apply is refused when queued, not at the commit, where it
  // would take the transaction's other writes down with it.
  for (const char* update : {R"({"qty":9})", R"([{"$set":{"y":{"$mulitply":["$p",2]}}}])"}) {
    auto bad_update = f.engine->tx_update(tx, "c", json("{}"), json(update));
    ASSERT_FALSE(bad_update.has_value()) << update;
    EXPECT_TRUE(bad_update.error().is<EngineError::InvalidQuery>() ||
                bad_update.error().is<EngineError::InvalidPipeline>())
        << bad_update.error();
  }
  EXPECT_EQ(f.last_activity(tx), begun);
  {
    auto t = f.engine->open_transaction(tx);
    std::lock_guard lock(t->mu);
    EXPECT_TRUE(t->ops.empty());
    EXPECT_TRUE(t->reads.empty());
    EXPECT_TRUE(t->collections.empty());
  }
  // So the failed calls did not keep it alive.
  f.advance(nanoseconds(400'000'000));
  EXPECT_TRUE(is_expired(f.find(tx), tx));
}

TEST(EngineTransactions, ReadsRecordTheVersionOfEachUnsignedId) {
  TxEngine f;
  auto c = f.engine->get_or_open_collection("c");
  ASSERT_TRUE(c.has_value());
  // Stored under these keys, each document carrying an "_id" of its own.
  const std::pair<uint64_t, const char*> docs[] = {
      {1, R"({"_id":1,"_version":3,"k":1})"},
      {2, R"({"_id":5.0,"_version":1,"k":1})"},
      {3, R"({"_id":"5","_version":1,"k":1})"},
      {4, R"({"_id":18446744073709551616,"_version":1,"k":1})"},
      {5, R"({"_id":5,"_version":7,"k":1})"},
      {6, R"({"_id":6,"_version":"x","k":1})"},
      {7, R"({"_id":7,"_version":1,"k":2})"},
  };
  for (const auto& [key, text] : docs) {
    auto record = (*c)->store().encode(testing::stored(text));
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE((*c)->store().put(key, std::move(*record)).has_value());
  }
  const uint64_t tx = f.engine->begin_transaction();
  auto found = f.find(tx, R"({"k":1})");
  ASSERT_TRUE(found.has_value());
  auto plain = f.engine->find("c", json(R"({"k":1})"), FindOptions{});
  EXPECT_EQ(*found, *plain);
  ASSERT_TRUE(f.find(tx, R"({"_id":5})").has_value());  // read again
  // An update that matches nothing records nothing, and is queued all the same.
  ASSERT_TRUE(
      f.engine->tx_update(tx, "c", json(R"({"k":9})"), json(R"({"$set":{"k":3}})")).has_value());
  ASSERT_TRUE(f.engine->tx_delete(tx, "c", json(R"({"k":2})")).has_value());

  auto t = f.engine->open_transaction(tx);
  std::lock_guard lock(t->mu);
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> reads;
  for (const TxRead& r : t->reads) reads.emplace_back(r.collection, r.doc_id, r.version);
  const std::vector<std::tuple<std::string, uint64_t, uint64_t>> want = {
      {"c", 1, 3}, {"c", 5, 7}, {"c", 6, 0}, {"c", 5, 7}, {"c", 7, 1}};
  EXPECT_EQ(reads, want);
  ASSERT_EQ(t->ops.size(), 2u);
  const auto* update = std::get_if<TxOp::Update>(&t->ops[0].op);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->query, json(R"({"k":9})"));
  EXPECT_EQ(update->update, json(R"({"$set":{"k":3}})"));
  const auto* del = std::get_if<TxOp::Delete>(&t->ops[1].op);
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->query, json(R"({"k":2})"));
}

// A find in a transaction sorts, skips and limits what it returns, and its read set still holds
// every match: a change to a document the limit left out could change the answer, so it is a
// conflict at the commit.
TEST(EngineTransactions, FindAppliesItsOptionsAfterRecordingEveryMatch) {
  TxEngine f;
  for (int n : {3, 1, 5, 2, 4}) {  // ids 1 to 5
    ASSERT_TRUE(f.engine->insert("c", json(R"({"n":)" + std::to_string(n) + "}")).has_value());
  }
  struct Case {
    const char* filter;
    const char* options;
    std::vector<uint64_t> ids;
    size_t reads;  // the matches
  };
  const Case cases[] = {
      {"{}", "{}", {1, 2, 3, 4, 5}, 5},
      {"{}", R"({"sort":{"n":-1}})", {3, 5, 1, 4, 2}, 5},
      {"{}", R"({"sort":{"n":-1},"limit":1})", {3}, 5},
      {"{}", R"({"skip":2})", {3, 4, 5}, 5},
      {"{}", R"({"sort":{"n":1},"skip":1,"limit":2})", {4, 1}, 5},
      {"{}", R"({"limit":0})", {}, 5},
      {"{}", R"({"skip":10})", {}, 5},
      {R"({"n":{"$gte":3}})", R"({"sort":{"n":1},"skip":1})", {5, 3}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + c.options);
    auto options = FindOptions::from_json(json(c.options));
    ASSERT_TRUE(options.has_value());
    const uint64_t tx = f.engine->begin_transaction();
    auto found = f.engine->tx_find(tx, "c", json(c.filter), *options);
    ASSERT_TRUE(found.has_value()) << found.error();
    std::vector<uint64_t> ids;
    for (const JsonValue& doc : *found) ids.push_back(unsigned_member(doc, "_id").value_or(0));
    EXPECT_EQ(ids, c.ids);
    // The same answer as a find outside a transaction.
    EXPECT_EQ(*found, *f.engine->find("c", json(c.filter), *options));
    {
      auto t = f.engine->open_transaction(tx);
      std::lock_guard lock(t->mu);
      EXPECT_EQ(t->reads.size(), c.reads);
    }
    ASSERT_TRUE(f.engine->rollback_transaction(tx).has_value());
  }

  // The top document by n is id 3; id 2, left out by the limit, changes before the commit.
  const uint64_t tx = f.engine->begin_transaction();
  auto top = f.engine->tx_find(tx, "c", json("{}"),
                               *FindOptions::from_json(json(R"({"sort":{"n":-1},"limit":1})")));
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->size(), 1u);
  ASSERT_TRUE(f.engine->tx_update(tx, "c", json(R"({"_id":3})"), json(R"({"$set":{"top":true}})"))
                  .has_value());
  ASSERT_TRUE(f.engine->update("c", json(R"({"_id":2})"), json(R"({"$set":{"n":9}})")).has_value());
  auto committed = f.engine->commit_and_release_locks(tx);
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(committed.error().is<EngineError::TxConflict>()) << committed.error();
  EXPECT_EQ(*f.engine->count("c", json(R"({"top":true})")), 0u);
}

TEST(EngineTransactions, VersionsComeFromTheCacheOrTheStoreWithoutFillingTheCache) {
  TxEngine f;
  ASSERT_TRUE(f.engine->insert("c", json(R"({"a":1})")).has_value());  // cached as written
  auto c = *f.engine->get_or_open_collection("c");
  auto record = c->store().encode(testing::stored(R"({"_id":2,"_version":4})"));
  ASSERT_TRUE(c->store().put(2, std::move(*record)).has_value());  // not cached
  const uint64_t hits = c->doc_cache().hits.load();
  const uint64_t misses = c->doc_cache().misses.load();
  EXPECT_EQ(doc_version(*c, 1), 1u);
  EXPECT_EQ(doc_version(*c, 2), 4u);
  EXPECT_EQ(doc_version(*c, 2), 4u);
  EXPECT_EQ(doc_version(*c, 3), 0u);  // absent
  EXPECT_EQ(c->doc_cache().hits.load() - hits, 1u);
  EXPECT_EQ(c->doc_cache().misses.load() - misses, 3u);
}

TEST(EngineTransactions, InsertsReserveIdsAndCollectionsKeepByteOrder) {
  TxEngine f;
  const uint64_t tx = f.engine->begin_transaction();
  EXPECT_EQ(tx, 1u);
  ASSERT_TRUE(f.engine->tx_find(tx, "beta", json("{}")).has_value());
  auto a = f.engine->tx_insert(tx, "alpha", json(R"({"x":1,"_id":40})"));
  auto b = f.engine->tx_insert(tx, "alpha", json("[1]"));  // checked at commit
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*b, *a + 1);
  // An id that names no transaction still uses one up.
  auto lost = f.engine->tx_insert(999, "alpha", json("{}"));
  ASSERT_FALSE(lost.has_value());
  EXPECT_NE(lost.error().get_if<EngineError::TxNotFound>(), nullptr);
  auto after = f.engine->tx_insert(tx, "alpha", json("{}"));
  EXPECT_EQ(*after, *b + 2);
  ASSERT_TRUE(f.engine->tx_delete(tx, "Zeta", json("{}")).has_value());
  // Nothing is written before the commit.
  EXPECT_EQ(*f.engine->count("alpha", json("{}")), 0u);

  auto t = f.engine->open_transaction(tx);
  std::lock_guard lock(t->mu);
  EXPECT_EQ(t->collections, (std::set<std::string>{"Zeta", "alpha", "beta"}));
  ASSERT_EQ(t->ops.size(), 4u);
  const auto& first = std::get<TxOp::Insert>(t->ops[0].op);
  EXPECT_EQ(first.collection, "alpha");
  EXPECT_EQ(first.document, json(R"({"x":1,"_id":40})"));  // as given
  EXPECT_EQ(first.reserved_id, *a);
  EXPECT_EQ(std::get<TxOp::Insert>(t->ops[1].op).document, json("[1]"));
}

TEST(EngineTransactions, IdsStartAtOneAfterEveryOpen) {
  TempDir dir;
  for (int run = 0; run < 2; ++run) {
    auto engine = testing::open_engine(dir.path());
    EXPECT_EQ(engine->begin_transaction(), 1u);
    EXPECT_EQ(engine->begin_transaction(), 2u);
  }
}

}  // namespace
}  // namespace talvo
