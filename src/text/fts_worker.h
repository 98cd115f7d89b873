// The full-text worker pool: the threads that keep the blob search index in step with the
// stored objects, and the flusher that writes it to its file.
//
// The engine starts one pool at open, after the blob store and the blob search index exist:
//
//   auto pool = FtsWorkerPool::start(search_index, blob_store);   // Result<unique_ptr<...>>
//   ... blob_put_object(*blob_store, **pool, ...) queues jobs through `FtsJobQueue` ...
//   (*pool)->shutdown();                                          // at close
//
// Each job goes to worker hash(bucket, key) mod N, whose channel holds at most 256 jobs, so the
// jobs of one object run one after another in the order they were queued. A worker reads the
// object back, extracts its text outside the index lock and replaces (or, without text, drops)
// the object's entry under the exclusive lock. With a flush period (TALVO_FTS_FLUSH_INTERVAL_MS,
// default 1000) the index defers its flushes to the `fts-flusher` thread, which writes it when
// it changed; a period of 0 starts no flusher and leaves the index flushing after every change.
// Shutdown closes the channels, lets the workers finish the jobs already queued and joins them,
// flushes once, then stops and joins the flusher: nothing queued is lost at close.
//
// Threads: `fts-worker-0` ... `fts-worker-<N-1>` and `fts-flusher`, owned by the pool and joined
// by `shutdown` (or the destructor). `enqueue` may be called from any number of threads at once,
// also during `shutdown` (it fails once the channels are closed).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blob/blob_store.h"
#include "error.h"
#include "text/blob_search.h"
#include "text/extract.h"
#include "text/fts_job.h"
#include "util/channel.h"

namespace talvo {

inline constexpr uint64_t kDefaultFtsWorkers = 1;
inline constexpr uint64_t kDefaultFtsFlushIntervalMs = 1000;
// Jobs one worker's channel holds before `enqueue` waits for room.
inline constexpr size_t kFtsJobChannelCapacity = 256;

// TALVO_FTS_WORKERS: an optional '+' then digits within 64 bits; anything else (unset included)
// gives 1, and 0 counts as 1.
uint64_t fts_workers_from(std::optional<std::string_view> value);
// TALVO_FTS_FLUSH_INTERVAL_MS: the same form; anything else gives 1000. 0 means no flusher.
uint64_t fts_flush_interval_ms_from(std::optional<std::string_view> value);

struct FtsPoolOptions {
  uint64_t workers = kDefaultFtsWorkers;
  uint64_t flush_interval_ms = kDefaultFtsFlushIntervalMs;
  // Shared by every worker; `start` makes one from the process's settings when none is given.
  std::shared_ptr<const TextExtractor> extractor;

  // The two settings, read from the environment once per process.
  static FtsPoolOptions from_env();
};

// Runs one job to its end. Index: reads the object (any error ends the job, the index is not
// touched), extracts its text under the guard (an abnormal end prints the guard line and leaves
// the index), then, under the index's exclusive lock, replaces the object's entry with the text,
// or removes the entry when the content yields no text. Remove: removes the entry under the
// lock, unless the object has been stored again since (its put's Index job sees to the entry).
// Errors of an immediate flush are dropped (the change stays and the index stays dirty).
void fts_run_job(const FtsJob& job, BlobStore& store, BlobSearchIndex& index,
                 const TextExtractor& extractor);

// A worker thread's body: runs the jobs of `jobs` in order until the channel is closed and
// empty. `done`, when given, is decreased by one after each job.
void fts_worker(Receiver<FtsJob> jobs, BlobStore& store, BlobSearchIndex& index,
                const TextExtractor& extractor, std::atomic<uint64_t>* done = nullptr);

// Under the exclusive lock: flushes the index when it is dirty and clears the flag on success.
// Returns the flush's error (the flag then stays set); nothing to do is success.
Result<void> fts_flush_if_dirty(BlobSearchIndex& index);

// The flusher thread's body: every `period`, flushes the index when it is dirty (a failure is
// dropped and retried at the next period). Returns when `stop` receives a value or is closed.
void fts_flusher(BlobSearchIndex& index, std::chrono::duration<double, std::milli> period,
                 Receiver<bool> stop);

class FtsWorkerPool final : public FtsJobQueue {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Starts the pool over the engine's blob search index and blob store: switches the index to
  // deferred flushing when the period is not 0 (under its exclusive lock), then starts the
  // workers and the flusher. Fails with Io "failed to spawn <thread> thread: <reason>" when a
  // thread cannot start; the threads already started are then stopped and joined.
  static Result<std::unique_ptr<FtsWorkerPool>> start(
      std::shared_ptr<BlobSearchIndex> index, std::shared_ptr<BlobStore> store,
      FtsPoolOptions options = FtsPoolOptions::from_env());

  explicit FtsWorkerPool(Private) {}
  FtsWorkerPool(const FtsWorkerPool&) = delete;
  FtsWorkerPool& operator=(const FtsWorkerPool&) = delete;
  // Shuts down when `shutdown` was not called (its flush error is dropped).
  ~FtsWorkerPool() override;

  // Counts the job as queued and sends it to worker hash(bucket, key) mod N, waiting while that
  // worker's channel is full. Fails after `shutdown` began, with "sending on a closed channel";
  // the count is then taken back.
  std::expected<void, std::string> enqueue(FtsJob job) override;

  // Closes the job channels, joins the workers once they finished every queued job, flushes the
  // index once when it is dirty, then stops and joins the flusher. Returns that flush's error.
  // Later calls do nothing and succeed.
  Result<void> shutdown();

  // Jobs queued and not yet finished (waiting or running).
  uint64_t queued_jobs() const { return queued_.load(std::memory_order_relaxed); }
  size_t worker_count() const { return worker_count_; }
  uint64_t flush_interval_ms() const { return flush_interval_ms_; }

 private:
  // Joins every thread started so far (channels already closed).
  void stop_threads();

  std::shared_ptr<BlobSearchIndex> index_;
  std::shared_ptr<BlobStore> store_;
  std::shared_ptr<const TextExtractor> extractor_;
  size_t worker_count_ = 0;
  uint64_t flush_interval_ms_ = 0;

  // Shared by `enqueue` while it sends; exclusive while `shutdown` closes the channels.
  std::shared_mutex senders_mu_;
  std::vector<Sender<FtsJob>> senders_;  // worker i's channel at i; empty once closed
  std::atomic<bool> closing_{false};     // set when `shutdown` begins
  std::atomic<uint64_t> queued_{0};

  std::mutex shutdown_mu_;  // one shutdown at a time; guards the members below
  bool shut_down_ = false;
  std::vector<std::thread> workers_;
  Sender<bool> flusher_stop_;
  std::thread flusher_;
};

// Queues an Index job (with the stored content type) for every object of every bucket, in
// bucket then key order, so objects stored before the blob search index was lost become
// searchable again. The engine's open calls it after starting the pool when "_fts/index.mtidx"
// was missing or refused and no legacy file took its place. Objects whose metadata cannot be
// read are skipped. Waits for room like any producer. Stops at the first job that cannot be
// queued, printing "[fts] failed to queue index job: <reason>". Returns the jobs queued.
uint64_t blob_index_rebuild(BlobStore& store, FtsJobQueue& jobs);

}  // namespace talvo
