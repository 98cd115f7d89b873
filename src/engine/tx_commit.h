// Transaction commit: what the engine's `commit_transaction` (engine.h, engine_commit.cc) shares
// with its tests.
//
// A commit validates its reads and resolves, logs and applies its queued writes while it holds
// the engine's write gate exclusively, queues itself for the group commit, releases the gate and
// waits until a leader (perhaps itself) has flushed the logs it wrote and then written its id
// into the commit log; it then makes its pending records live. The seams below let a test stand
// in for the commit log's persist and act at given points of a commit; they are process-wide, set
// while no commit runs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "engine/commit_log.h"
#include "error.h"

namespace talvo {

// The text of the error every write gives once a commit failed after applying its writes.
inline constexpr char kCommitFailedMessage[] =
    "a transaction commit failed after applying its writes; reopen the database";

// Test seams of the commit (each empty: no seam).
struct CommitSeams {
  // Stands in for `commit_log_append` when a group leader persists its group's ids.
  std::function<Result<void>(CommitLog&, std::span<const uint64_t> log_ids)> persist;
  // Called once the commit is queued and has released the write gate, before it leads a group or
  // waits for one.
  std::function<void(uint64_t tx_id)> queued;
  // Called once the commit has opened the collections it touched, before it takes the write gate.
  std::function<void(uint64_t tx_id)> before_gate;
  // Called once the commit is settled (its logs flushed, its id handed to the commit log), before
  // its pending records are made live.
  std::function<void(uint64_t tx_id)> settled;
  // Called by a write or a checkpoint that is about to wait for earlier commits to finish.
  std::function<void()> waits_for_finish;
};
void set_commit_seams_for_testing(CommitSeams seams);

}  // namespace talvo
