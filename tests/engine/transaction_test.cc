#include "engine/transaction.h"

#include <gtest/gtest.h>

#include <thread>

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
