// ChangeHub: the engine's point for reporting data changes to subscribers.
//
// Every write path (single and batch insert, update and delete by name, transaction commit)
// reads `subscriber_count` once per operation, and only when it is not 0 copies the affected
// documents into `ChangeEvent`s and hands them to `publish`. No operation registers a
// subscriber, so the count stays 0 and the hub costs each write one atomic load.
//
// The engine owns one hub. Concurrency: `subscriber_count` is a lock-free read; `publish` may
// run on any thread at once (the replay buffer has its own reader-writer lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>

#include "util/json.h"

namespace talvo {

enum class ChangeOp : uint8_t { Insert = 0, Update = 1, Delete = 2 };

// One change to one document.
struct ChangeEvent {
  std::optional<uint64_t> tx_id;  // the committing transaction, for changes of a commit
  std::string collection;
  std::optional<JsonValue> document;  // a copy of the document, when the change has one
  uint64_t seq = 0;                   // set by `publish`
  uint64_t doc_id = 0;
  ChangeOp op = ChangeOp::Insert;
};

class ChangeHub {
 public:
  // An empty hub keeping at most `replay_capacity` events (at least 1) for replay.
  explicit ChangeHub(uint64_t replay_capacity);
  // An empty hub with the replay capacity from TALVO_CHANGE_REPLAY_EVENTS.
  ChangeHub();

  ChangeHub(const ChangeHub&) = delete;
  ChangeHub& operator=(const ChangeHub&) = delete;

  // The number of subscribers: one atomic load, no lock. Write paths build no event while it
  // is 0.
  uint64_t subscriber_count() const { return subscriber_count_.load(std::memory_order_relaxed); }

  // Numbers `event` from the hub's sequence and keeps it in the replay buffer, dropping the
  // oldest event beyond the capacity.
  void publish(ChangeEvent event);

  uint64_t replay_capacity() const { return replay_capacity_; }
  // The number the next published event gets (1 for a hub that has published nothing).
  uint64_t next_seq() const { return next_seq_.load(std::memory_order_relaxed); }
  // Events held for replay, oldest first.
  std::deque<ChangeEvent> replay_events() const;

 private:
  std::atomic<uint64_t> subscriber_count_{0};
  const uint64_t replay_capacity_;
  std::atomic<uint64_t> next_seq_{1};
  mutable std::shared_mutex replay_mu_;
  std::deque<ChangeEvent> replay_;
};

}  // namespace talvo
