// Transaction records, the idle rule, the document lock table, and the engine's transaction
// operations (the `Engine` members declared in engine.h: begin, queued insert, update and delete,
// reads that record the versions they saw, rollback and idle expiry).
//
// `Transaction` is one open transaction: its queued writes (`TxOp`), the document versions its
// reads saw (`TxRead`), the collections it touched and the time of its last operation. The
// engine's transaction table holds each one behind a shared handle; its fields are guarded by
// its own mutex `mu`, which the transaction operations and the commit take.
//
// `DocLockTable` maps documents to the transaction that holds a lock on them. Commit, rollback
// and expiry release a transaction's entries with `release_tx_locks`; no operation takes a
// document lock today, so the table stays empty. Its two maps are guarded by one mutex; any
// thread may call in at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "collection/collection.h"
#include "util/json.h"

namespace talvo {

// One queued write of a transaction.
struct TxOp {
  struct Insert {
    std::string collection;
    JsonValue document;  // as the caller gave it, without "_id" or "_version"
    std::optional<uint64_t> reserved_id;
  };
  struct Update {
    std::string collection;
    JsonValue query;
    JsonValue update;
  };
  struct Delete {
    std::string collection;
    JsonValue query;
  };

  std::variant<Insert, Update, Delete> op;

  const std::string& collection() const {
    return std::visit([](const auto& o) -> const std::string& { return o.collection; }, op);
  }
};

// One read-set entry: the "_version" document `doc_id` had when the transaction read it (0 when
// it was absent or its "_version" was missing or unreadable).
struct TxRead {
  std::string collection;
  uint64_t doc_id = 0;
  uint64_t version = 0;
};

// One open transaction. Every field but `id` is guarded by `mu`.
struct Transaction {
  using Clock = std::chrono::steady_clock;

  explicit Transaction(uint64_t tx_id) : id(tx_id), last_activity(Clock::now()) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  mutable std::mutex mu;
  const uint64_t id;
  std::vector<TxOp> ops;              // in call order
  std::vector<TxRead> reads;          // in the order they were recorded
  std::set<std::string> collections;  // touched collections, ascending byte order
  Clock::time_point last_activity;    // set at begin, refreshed by every operation
};

// What a commit takes out of a transaction: its queued writes, its reads and the collections it
// touched.
struct TxCommitInput {
  std::vector<TxOp> ops;
  std::vector<TxRead> reads;
  std::set<std::string> collections;
};

// Whether a transaction whose last operation lies `elapsed` back is idle past the limit of
// `limit_ms` milliseconds: never for the limit 0, else when `elapsed` (a negative one counts as
// zero) is at least the limit, exact to the nanosecond for every limit up to 2^64 - 1 ms.
bool tx_idle_past(std::chrono::nanoseconds elapsed, uint64_t limit_ms);

// The value of member `key` of `doc` when `doc` is an object and the member a JSON number whose
// text is an unsigned 64-bit integer in decimal digits alone ("5", not "5.0", "-0" or "5e0");
// else nothing.
std::optional<uint64_t> unsigned_member(const JsonValue& doc, std::string_view key);

// The current "_version" of document `id` of `c` (`unsigned_member`): from the document cache
// when it holds it (counted as a hit), else decoded from the stored bytes without filling the
// cache (counted as a miss). 0 when the document is absent, does not decode or has no such
// "_version". Never fails.
uint64_t doc_version(const Collection& c, uint64_t id);

// A document held by a transaction's lock.
struct DocKey {
  std::string collection;
  uint64_t doc_id = 0;
  bool operator==(const DocKey&) const = default;
};

struct DocKeyHash {
  size_t operator()(const DocKey& k) const;
};

class DocLockTable {
 public:
  DocLockTable() = default;
  DocLockTable(const DocLockTable&) = delete;
  DocLockTable& operator=(const DocLockTable&) = delete;

  // Removes every entry of transaction `tx_id` and wakes the waiters for a lock when it had any.
  // A transaction that holds nothing changes nothing and wakes nobody.
  void release_tx_locks(uint64_t tx_id);

  // Documents locked now.
  size_t held_count() const;

 private:
  friend struct DocLockTablePeer;  // tests

  mutable std::mutex mu_;
  std::unordered_map<DocKey, uint64_t, DocKeyHash> holders_;
  std::unordered_map<uint64_t, std::vector<DocKey>> held_;
  std::condition_variable released_;
};

}  // namespace talvo
