#include "blob/blob_threads.h"

#include <map>
#include <mutex>
#include <vector>

namespace talvo {

void blob_gc_loop(Receiver<GcEntry> rx) {
  while (true) {
    auto entry = rx.recv();
    if (!entry) return;  // closed and drained
    std::shared_ptr<BucketFiles> bucket = entry->bucket.lock();
    if (!bucket) continue;
    // Held shared across the check and the removal: the bucket's removal (and so any bucket of
    // the same name created after it) cannot start until this removal is done.
    std::shared_lock lock(bucket->files_mu);
    if (bucket->removed) continue;
    (void)fs::remove(entry->path);
  }
}

void blob_sync_loop(fs::Path root, Receiver<int> stop, std::chrono::milliseconds period) {
  while (true) {
    auto signal = stop.recv_timeout(period);
    if (signal || signal.error() == RecvFail::Closed) return;
    (void)fs::sync_dir(root);
    auto names = fs::list(root);
    if (!names) continue;
    for (const std::string& name : *names) {
      const fs::Path dir = root / name;
      auto kind = fs::entry_kind(dir);
      if (!kind || *kind != fs::EntryKind::Dir) continue;
      (void)fs::sync_dir(dir);
    }
  }
}

void blob_dir_sync_loop(Receiver<DirSyncRequest> rx) {
  std::vector<DirSyncRequest> batch;
  batch.reserve(kDirSyncBatch);
  while (true) {
    auto first = rx.recv();
    if (!first) return;  // closed and drained
    batch.push_back(std::move(*first));
    while (batch.size() < kDirSyncBatch) {
      auto more = rx.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    std::map<fs::Path, Result<void>> outcome;
    for (const DirSyncRequest& req : batch) {
      if (outcome.contains(req.dir)) continue;
      outcome.emplace(req.dir, fs::sync_dir(req.dir));
    }
    for (DirSyncRequest& req : batch) (void)req.reply.try_send(outcome.at(req.dir));
    batch.clear();
  }
}

}  // namespace talvo
