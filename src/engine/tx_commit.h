// Transaction commit: what the engine's `commit_transaction` (engine.h, engine_commit.cc) shares
// with its tests.
//
// A commit validates its reads and resolves, logs and applies its queued writes while it holds
// the engine's write gate exclusively, takes a commit ticket, releases the gate, flushes the
// logs it wrote, hands its id to the commit log in ticket order and, once the commit log has
// persisted it, makes its pending records live. The seams below let a test stand in for the
// commit log's answer; they are process-wide, set while no commit runs.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/commit_log.h"
#include "error.h"
#include "util/channel.h"

namespace talvo {

// The text of the error every write gives once a commit failed after applying its writes.
inline constexpr char kCommitFailedMessage[] =
    "a transaction commit failed after applying its writes; reopen the database";

// "io error: tx commit-log writer thread is gone": the commit log's reply channel closed
// without an answer.
EngineError commit_reply_gone_error();

// Test seams of the commit (each empty: no seam).
struct CommitSeams {
  // Stands in for `submit_commit` during the commit's turn.
  std::function<Result<Receiver<Result<void>>>(CommitLog&, uint64_t tx_id)> submit;
  // Called once the commit has passed the turn on, before it looks at how its flush and its
  // submission went and waits for the commit log's reply.
  std::function<void(uint64_t tx_id)> after_turn;
};
void set_commit_seams_for_testing(CommitSeams seams);

}  // namespace talvo
