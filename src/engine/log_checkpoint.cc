// Checkpoints while the engine runs, so that a collection's log stays near the segment size (or
// twice the files a checkpoint rewrites whole, when those are larger) under a steady load and the
// open after a crash replays at most about that much, whatever the session's length.
//
// A collection's log may hold the commit marks of transactions that also wrote other logs. Once
// its log is emptied those marks are gone, and an open that counted marks would take such a
// commit for a torn one. So the checkpoint runs where the shutdown's does: under the write gate
// held exclusively, after every commit queued so far has finished, and after every open log
// states (flushed) the highest commit known whole. Settled is not enough: a settled commit's
// records stay pending in the stores until it finishes, and a store made durable with them
// pending, its log emptied, would lose its part of a commit the other logs still replay. The
// collection's own files are then written in the order the shutdown writes them
// (`Collection::checkpoint`). For a disk-first collection the gate is let go while the files of
// its changed field and composite indexes, each rewritten whole, are written from copies taken
// under it: that work grows with the collection, the rest with the changes
// (`begin_running_checkpoint`).
#include <chrono>
#include <cstdio>
#include <new>

#include "engine/engine.h"
#include "util/file_error.h"
#include "util/thread.h"
#include "util/yield_point.h"

namespace talvo {

namespace {

// How often the thread looks at the logs: often enough that a log passes the segment size by
// little more than what a fast writer logs in that time.
constexpr std::chrono::milliseconds kLogLookPeriod{50};

// A checkpoint rewrites some files whole however few the changes (a changed field index of a
// disk-first collection, the memory layout's store image). It waits for a log at least this many
// times as long as those files, so that their cost per logged byte stays the same as the
// collection grows; the log then stays within this multiple of them, or of the segment size.
constexpr uint64_t kLogPerRewrite = 2;

// Whether `logged` bytes of log since the last checkpoint pay for what a checkpoint of `c` would
// rewrite whole.
bool logged_enough(const Collection& c, uint64_t logged) {
  return logged / kLogPerRewrite >= c.checkpoint_rewrite_bytes();
}

}  // namespace

void Engine::run_log_checkpoints() {
  std::unique_lock lock(checkpoint_thread_mu_);
  while (!checkpoint_thread_stop_) {
    checkpoint_thread_wake_.wait_for(lock, kLogLookPeriod, [&] { return checkpoint_thread_stop_; });
    if (checkpoint_thread_stop_) break;
    lock.unlock();
    try {
      checkpoint_pass(false);
    } catch (const std::bad_alloc&) {
      // The logs stay as they are; the next look tries again.
    }
    lock.lock();
  }
}

void Engine::stop_log_checkpoints() {
  {
    std::lock_guard lock(checkpoint_thread_mu_);
    checkpoint_thread_stop_ = true;
  }
  checkpoint_thread_wake_.notify_all();
  if (checkpoint_thread_.joinable()) checkpoint_thread_.join();
}

void Engine::checkpoint_pass(bool every_log, std::string_view only) {
  std::lock_guard pass(checkpoint_pass_mu_);
  if (commit_failed_.load(std::memory_order_acquire)) return;
  const std::vector<std::shared_ptr<Collection>> collections = open_handles();
  for (const auto& c : collections) {
    Wal* wal = c->wal();
    if (wal == nullptr || (!only.empty() && c->name() != only)) continue;
    const uint64_t size = wal->live_bytes();
    auto [seen, first_look] = log_watch_.try_emplace(c->name());
    LogWatch& watch = seen->second;
    // A log first seen counts its rotations from here.
    if (first_look) watch.rotation = wal->next_rotation();
    bool due;
    if (every_log) {
      due =
          size > wal->frames_start() || (gsn_allocator_ && wal->next_rotation() != watch.rotation);
    } else if (gsn_allocator_) {
      // The live log rotates at the segment size by itself: the store catches up after each
      // rotation, so the next open skips what the rotated logs hold.
      due = wal->next_rotation() != watch.rotation &&
            logged_enough(*c, (wal->next_rotation() - watch.rotation) * log_checkpoint_bytes_ + size);
    } else {
      due = size >= std::max(log_checkpoint_bytes_, watch.retry_above) && logged_enough(*c, size);
    }
    if (!due) continue;
    watch.rotation = wal->next_rotation();
    checkpoint_while_running(c);
    if (commit_failed_.load(std::memory_order_acquire)) return;
  }
}

void Engine::checkpoint_while_running(const std::shared_ptr<Collection>& c) {
  // Every commit queued so far must have finished, with the gate held so that none queues
  // meanwhile. The wait itself runs without the gate: a queued commit may be waiting on one
  // that has yet to take it. A stream of commits that never leaves a moment free puts the
  // checkpoint off to a later look.
  std::unique_lock gate(write_gate_, std::defer_lock);
  for (int attempt = 0;; ++attempt) {
    uint64_t queued = 0;
    {
      std::lock_guard lock(commit_queue_mu_);
      queued = last_queued_log_id_;
    }
    wait_commits_finished(queued);
    if (commit_failed_.load(std::memory_order_acquire)) return;
    yield_point("checkpoint.finished_wait");
    gate.lock();
    {
      std::lock_guard lock(commit_queue_mu_);
      if (unfinished_commits_.empty()) break;
    }
    gate.unlock();
    if (attempt == 100) return;
  }
  yield_point("checkpoint.gate_taken");
  // A commit that failed left writes in the stores that only the logs may undo.
  if (commit_failed_.load(std::memory_order_acquire)) return;
  // Dropped meanwhile: its files are gone.
  if (lookup_open(c->name()) != c) return;
  // A failed write its log could not take back stays there for the next open to judge.
  if (!c->check_writes_taken()) return;
  Wal* wal = c->wal();
  LogWatch& watch = log_watch_[c->name()];
  auto failed = [&](const EngineError& error, std::string_view what) {
    // Once per failing spell: a disk that keeps failing would otherwise fill standard error.
    if (!watch.failing) {
      std::fprintf(stderr, "[talvo] checkpoint of collection '%s' while running failed: %s; %s\n",
                   c->name().c_str(), error.display().c_str(), std::string(what).c_str());
    }
    watch.failing = true;
    // With point-in-time recovery the next rotation tries again.
    if (!gsn_allocator_) watch.retry_above = wal->live_bytes() + log_checkpoint_bytes_;
  };
  if (auto r = write_settled_marks(open_handles()); !r) {
    failed(r.error(), "its write-ahead log is kept");
    return;
  }
  yield_point("checkpoint.marks_written");
  Collection::CheckpointOutcome done;
  if (c->store().disk_first() && !c->data_dir().empty()) {
    // The changed field and composite index files are written with the gates let go; the log
    // lets go of the mark only once they are in place (`Collection::begin_running_checkpoint`).
    Collection::RunningCheckpoint cp = c->begin_running_checkpoint();
    if (cp.first) {
      failed(*cp.first, "its write-ahead log is kept");
      return;
    }
    gate.unlock();
    yield_point("checkpoint.files_outside_gate");
    if (checkpoint_seam_) checkpoint_seam_();
    c->write_running_checkpoint(cp);
    gate.lock();
    if (lookup_open(c->name()) != c || commit_failed_.load(std::memory_order_acquire)) {
      c->abandon_running_checkpoint(cp);
      return;
    }
    done = c->finish_running_checkpoint(cp);
    if (!done.first && done.rotated_owed) {
      // Writers go on meanwhile; a drop waits, since it removes the same files.
      gate.unlock();
      std::shared_lock shared(write_gate_);
      if (lookup_open(c->name()) != c) return;
      yield_point("checkpoint.rotated_logs_go");
      if (auto r = wal->remove_rotated(); !r) {
        done.first = name_file(r.error(), wal->path());
      } else {
        done.log_kept = false;
      }
    }
  } else {
    done = c->checkpoint(false);
  }
  yield_point("checkpoint.done");
  if (done.first) {
    failed(*done.first, "its write-ahead log is kept");
    return;
  }
  watch.retry_above = 0;
  watch.failing = false;
}

}  // namespace talvo
