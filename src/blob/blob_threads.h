// The bodies of the blob store's three background threads, and what travels on their channels.
//
//   - "blob-gc" removes the data files of deleted objects, in the order they are handed over,
//     so a delete never waits for a removal;
//   - "blob-sync" flushes the blob root and every bucket folder to stable storage once a period
//     (a second in the store), whatever the sync setting;
//   - "blob-dir-sync" (only with TALVO_BLOB_SYNC on) flushes folders on request, gathering the
//     requests that wait into batches so concurrent writers share one flush per folder.
//
// The `BlobStore` starts the three threads, owns the only sending end of each channel and joins
// the threads when it is closed. The loops see nothing of the store but their channels and paths,
// except that a gc entry carries a weak handle on its bucket's state, so a removal queued for a
// bucket that has since been deleted (and perhaps created again) is dropped and never touches the
// new bucket's files. Every function here may run on any thread.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>

#include "error.h"
#include "util/channel.h"
#include "util/fs.h"

namespace talvo {

// The part of a bucket's state that outlives its map entry for the sake of its files: writers
// hold `files_mu` shared for as long as they change files of the bucket, and the bucket's removal
// holds it exclusively while it marks the bucket removed and removes its folder.
struct BucketFiles {
  std::shared_mutex files_mu;
  bool removed = false;  // guarded by files_mu
};

// One data file to remove, with the bucket it belongs to.
struct GcEntry {
  std::weak_ptr<BucketFiles> bucket;
  fs::Path path;
};

// One folder flush request; the answer goes to `reply` (a one-slot channel).
struct DirSyncRequest {
  fs::Path dir;
  Sender<Result<void>> reply;
};

// Requests the folder sync service takes into one batch at most.
inline constexpr size_t kDirSyncBatch = 512;

// Removes each entry's file in arrival order, unless its bucket is gone or removed; every error
// is dropped. Returns when the channel is closed and drained.
void blob_gc_loop(Receiver<GcEntry> rx);

// Every `period` (the wait comes first): flushes `root`, then each folder directly inside it
// (symbolic links and plain files are skipped); every error is dropped. Returns as soon as
// `stop` closes (its sender dropped) or yields a value.
void blob_sync_loop(fs::Path root, Receiver<int> stop, std::chrono::milliseconds period);

// Takes a request, then up to kDirSyncBatch - 1 more that are already waiting; flushes each
// distinct folder of the batch once (paths compared component by component) and answers every
// request of the batch with its folder's outcome. A requester that has gone is skipped. Returns
// when the channel is closed and drained.
void blob_dir_sync_loop(Receiver<DirSyncRequest> rx);

}  // namespace talvo
