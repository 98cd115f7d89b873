// Engine shutdown: runs when the last handle on the engine goes. It leaves the directory as the
// next open expects it (stores and index files written, logs emptied, the commit log cleared),
// then releases the engine's parts in a fixed order, the commit-log writer last and the folder's
// lock after everything.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "collection/open_steps.h"
#include "engine/engine.h"
#include "settings.h"
#include "storage/archive.h"
#include "util/thread.h"

namespace talvo {

namespace {

// Point-in-time recovery keeps one copy of a rotated log: once the archive holds it durably
// (`archived`) and the collection's replay checkpoint, flushed, covers every record in it, no
// opening needs it any more and it leaves the folder. The checkpoint's name is made durable
// first, so that a power loss cannot take it back behind a removal.
void release_archived_logs(const fs::Path& data_dir,
                           const std::vector<std::shared_ptr<Collection>>& collections,
                           const std::vector<ArchivedLog>& archived) {
  if (archived.empty()) return;
  if (auto r = fs::sync_dir(data_dir); !r) {
    std::fprintf(stderr, "[archiver] the archived logs stay in the folder: %s\n",
                 r.error().display().c_str());
    return;
  }
  for (const auto& c : collections) {
    Wal* wal = c->wal();
    if (wal == nullptr) continue;
    auto covered = read_replay_checkpoint(replay_checkpoint_path(data_dir, c->name()));
    if (!covered || !*covered) continue;
    const uint64_t gsn = **covered;
    auto released = wal->remove_rotated_if([&](uint64_t, const fs::Path& path) {
      const auto it = std::find_if(archived.begin(), archived.end(),
                                   [&](const ArchivedLog& a) { return a.path == path; });
      return it != archived.end() && archived_log_releasable(*it, gsn);
    });
    if (!released) {
      std::fprintf(stderr,
                   "[archiver] the archived logs of collection '%s' stay in the folder: %s\n",
                   c->name().c_str(), released.error().display().c_str());
    }
  }
}

}  // namespace

std::vector<std::shared_ptr<Collection>> Engine::open_handles() const {
  std::shared_lock lock(open_collections_mu_);
  std::vector<std::shared_ptr<Collection>> out;
  out.reserve(open_collections_.size());
  for (const auto& [name, c] : open_collections_) out.push_back(c);
  return out;
}

void Engine::shutdown() {
  // Every open collection; nothing else can reach the engine any more.
  const std::vector<std::shared_ptr<Collection>> collections = open_handles();

  // Point-in-time recovery: close the current segment of every log and archive them all.
  std::vector<ArchivedLog> archived;
  if (gsn_allocator_) {
    for (const auto& c : collections) {
      if (Wal* wal = c->wal()) (void)wal->rotate();
    }
    if (auto r = archive_pass(data_dir_, archive_dir(data_dir_), encryption_key_, &archived); !r) {
      std::fprintf(stderr, "[archiver] shutdown pass failed: %s\n", r.error().display().c_str());
    }
  }

  // Commits already queued reach the commit log and make their records live (or give up)
  // before anything is emptied.
  {
    std::unique_lock lock(commit_queue_mu_);
    commit_progress_signal_.wait(lock, [&] { return unfinished_commits_.empty(); });
  }

  // Checkpoint. After a commit that failed once it had applied its writes, the stores and the
  // indexes in memory hold writes whose id never reached the commit log: nothing of them is
  // written (no store image, no index file), every log stays, and the next open replays only
  // what was committed. Otherwise the snapshots go before any log is emptied: a crash in between
  // then replays the log, and the open never trusts a snapshot after a replay.
  // Nobody is left to return an error to: a collection whose checkpoint failed says so in one
  // line, with the first failure.
  bool checkpoint = !commit_failed_.load(std::memory_order_acquire);
  // Emptying a log loses its commit marks: first every log states which commits are whole, so
  // that a crash half way through the checkpoint does not make the next open take a whole
  // commit for a torn one. Without that statement no log is emptied.
  if (checkpoint) {
    if (auto r = write_settled_marks(collections); !r) {
      std::fprintf(stderr,
                   "[talvo] checkpoint skipped: %s; every write-ahead log is kept for the next "
                   "open\n",
                   r.error().display().c_str());
      checkpoint = false;
    }
  }
  bool all_checkpointed = true;
  for (const auto& c : collections) {
    if (!checkpoint) break;  // nothing is written for any collection
    const Collection::CheckpointOutcome done = c->checkpoint(true);
    if (done.log_kept) all_checkpointed = false;
    if (done.first) {
      std::fprintf(stderr,
                   "[talvo] checkpoint of collection '%s' failed: %s; its write-ahead log is "
                   "kept for the next open\n",
                   c->name().c_str(), done.first->display().c_str());
    }
  }
  if (checkpoint) release_archived_logs(data_dir_, collections, archived);
  // Clearing the commit log is safe only once every transactional record is in its store; a
  // failed opening keeps it for the collections that did not open.
  if (checkpoint && all_checkpointed && !opening_failed_ && commit_log_) {
    (void)commit_log_clear(*commit_log_);
  }
}

Engine::~Engine() {
  // The close runs on a thread of its own, whose thread_local objects (lock bookkeeping, encoders'
  // scratch) are all fresh: the caller's may already be destroyed. An engine kept in a static
  // object is released by exit() after the main thread's thread_local objects are gone, and one
  // kept in a thread_local object after some of its thread's. A thread that cannot be started
  // leaves the close to the calling thread.
  if (auto t = spawn_thread("talvo-close", [this] { close(); })) {
    t->join();
  } else {
    close();
  }
  // The folder's lock: declared first, it is released by the member destructors after every
  // other part, so the next engine on the folder finds every file written.
}

void Engine::close() {
  // The checkpoints while running stop before the shutdown's own.
  stop_log_checkpoints();
  // Compaction by itself ends first: a compaction under way finishes before the checkpoint.
  auto_compactor_.stop();
  // An engine whose opening failed before it was assembled has no commit log and nothing open.
  // A checkpoint that cannot get memory stops where it is: every log not emptied yet (and the
  // commit log) stays for the next open to replay, as after a failed write.
  if (commit_log_) {
    try {
      shutdown();
    } catch (const std::bad_alloc&) {
      std::fputs(
          "[talvo] checkpoint stopped: out of memory; every write-ahead log not yet "
          "emptied is kept for the next open\n",
          stderr);
    }
  }

  // 1. The collections: each closes its files when its last handle goes.
  {
    std::unique_lock lock(open_collections_mu_);
    open_collections_.clear();
  }
  // 2. The full-text side: the workers finish the jobs already queued and the index is written
  // once more, before the blob store they read from closes (and joins its threads).
  if (fts_pool_) (void)fts_pool_->shutdown();
  fts_pool_.reset();
  blob_search_index_.reset();
  blob_store_.reset();
  // 3. The commit-log writer: stopped, acknowledged (at most 5 seconds) and joined.
  if (commit_log_) commit_log_shutdown(*commit_log_);
  commit_log_.reset();
  // 4. The rest.
  committed_tx_ids_.clear();
  gsn_allocator_.reset();
  transactions_.clear();
  expired_tx_ids_.clear();
  encryption_key_.reset();
  change_hub_.reset();
  snapshot_registry_.reset();
  doc_locks_.reset();
  collection_open_locks_.clear();
  links_.reset();
}

}  // namespace talvo
