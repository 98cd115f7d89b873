#include "text/fts_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <new>

#include "settings.h"
#include "util/strings.h"
#include "util/thread.h"

namespace talvo {

namespace {

constexpr std::string_view kClosedChannel = "sending on a closed channel";

uint64_t unsigned_setting(std::optional<std::string_view> value, uint64_t fallback) {
  const auto n = value ? parse_unsigned(*value) : std::nullopt;
  return n.value_or(fallback);
}

// The worker of an object: every job of one object goes to the same worker, so they run in
// the order they were queued.
size_t worker_of(const FtsJob& job, size_t workers) {
  const size_t h = std::hash<std::string>{}(blob_document_key(job.bucket, job.key));
  return h % workers;
}

EngineError spawn_error(std::string_view name, const EngineError& e) {
  const auto* io = e.get_if<EngineError::Io>();
  return IoError::other(
      fmt::format("failed to spawn {} thread: {}", name, io ? io->error.display() : e.display()));
}

}  // namespace

uint64_t fts_workers_from(std::optional<std::string_view> value) {
  return std::max<uint64_t>(unsigned_setting(value, kDefaultFtsWorkers), 1);
}

uint64_t fts_flush_interval_ms_from(std::optional<std::string_view> value) {
  return unsigned_setting(value, kDefaultFtsFlushIntervalMs);
}

FtsPoolOptions FtsPoolOptions::from_env() {
  static const uint64_t workers = [] {
    const auto v = read_env("TALVO_FTS_WORKERS");
    return fts_workers_from(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }();
  static const uint64_t interval = [] {
    const auto v = read_env("TALVO_FTS_FLUSH_INTERVAL_MS");
    return fts_flush_interval_ms_from(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }();
  return FtsPoolOptions{workers, interval, nullptr};
}

// ---- Jobs --------------------------------------------------------------------------------------

void fts_run_job(const FtsJob& job, BlobStore& store, BlobSearchIndex& index,
                 const TextExtractor& extractor) {
  if (job.kind == FtsJob::Kind::Remove) {
    // The object was stored again after the deletion that queued this job: that put's Index job
    // has replaced the entry or comes later on this worker. Removing now would undo it when the
    // deletion's job was queued behind the put's (their commands queue without a common lock).
    if (store.has_object(job.bucket, job.key)) return;
    std::unique_lock lock(index.lock);
    (void)index.index.remove_document(job.bucket, job.key);  // immediate-flush errors are dropped
    return;
  }
  auto object = store.read_object(job.bucket, job.key);
  if (!object) return;  // deleted meanwhile, or unreadable: its Remove job (if any) follows
  const Extraction text =
      extractor.extract_object(job.bucket, job.key, job.content_type, object->second);
  object->second.clear();
  object->second.shrink_to_fit();
  switch (text.status) {
    case ExtractStatus::Aborted:
      return;  // the guard line is printed; the index keeps what it had
    case ExtractStatus::Text: {
      std::unique_lock lock(index.lock);
      (void)index.index.index_document(job.bucket, job.key, text.text);
      return;
    }
    case ExtractStatus::NoText: {
      // The object's current content has no text: an entry from an earlier content must not
      // stay searchable.
      std::unique_lock lock(index.lock);
      (void)index.index.remove_document(job.bucket, job.key);
      return;
    }
  }
}

void fts_worker(Receiver<FtsJob> jobs, BlobStore& store, BlobSearchIndex& index,
                const TextExtractor& extractor, std::atomic<uint64_t>* done) {
  while (true) {
    auto job = jobs.recv();
    if (!job) return;  // closed and drained
    try {
      fts_run_job(*job, store, index, extractor);
    } catch (const std::bad_alloc&) {
      // The job is dropped as an unreadable object's is; the thread goes on with the next.
      std::fprintf(stderr,
                   "[fts] out of memory while indexing '%s/%s'; its search entry is left as it "
                   "was\n",
                   job->bucket.c_str(), job->key.c_str());
    }
    if (done != nullptr) done->fetch_sub(1, std::memory_order_relaxed);
  }
}

Result<void> fts_flush_if_dirty(BlobSearchIndex& index) {
  std::unique_lock lock(index.lock);
  if (!index.index.dirty()) return {};
  try {
    if (auto r = index.index.flush(); !r) return r;
  } catch (const std::bad_alloc&) {
    // The index stays dirty: the next flush (or the next open's rebuild) writes it.
    return fail(EngineError::Io{IoError::with_message(
        IoError::Kind::OutOfMemory, "out of memory while writing the blob search index")});
  }
  index.index.clear_dirty();
  return {};
}

void fts_flusher(BlobSearchIndex& index, std::chrono::duration<double, std::milli> period,
                 Receiver<bool> stop) {
  while (true) {
    const auto r = stop.recv_timeout(period);
    if (r || r.error() == RecvFail::Closed) return;
    (void)fts_flush_if_dirty(index);  // a failure leaves the index dirty: the next period retries
  }
}

// ---- The pool ----------------------------------------------------------------------------------

Result<std::unique_ptr<FtsWorkerPool>> FtsWorkerPool::start(std::shared_ptr<BlobSearchIndex> index,
                                                            std::shared_ptr<BlobStore> store,
                                                            FtsPoolOptions options) {
  auto pool = std::make_unique<FtsWorkerPool>(Private{});
  pool->index_ = std::move(index);
  pool->store_ = std::move(store);
  pool->extractor_ = options.extractor
                         ? std::move(options.extractor)
                         : std::make_shared<const TextExtractor>(TextExtractorOptions::from_env());
  pool->worker_count_ = static_cast<size_t>(std::max<uint64_t>(options.workers, 1));
  pool->flush_interval_ms_ = options.flush_interval_ms;
  if (pool->flush_interval_ms_ != 0) {
    std::unique_lock lock(pool->index_->lock);
    pool->index_->index.set_deferred_flush(true);
  }
  // The pool outlives its threads (they are joined before it goes), so they use its members.
  FtsWorkerPool& p = *pool;
  for (size_t i = 0; i < p.worker_count_; ++i) {
    auto [tx, rx] = Channel<FtsJob>::bounded(kFtsJobChannelCapacity);
    const std::string name = fmt::format("fts-worker-{}", i);
    auto thread = spawn_thread(name, [&p, rx = std::make_shared<Receiver<FtsJob>>(std::move(rx))] {
      fts_worker(std::move(*rx), *p.store_, *p.index_, *p.extractor_, &p.queued_);
    });
    if (!thread) {
      (void)p.shutdown();
      return fail(spawn_error(name, thread.error()));
    }
    p.senders_.push_back(std::move(tx));
    p.workers_.push_back(std::move(*thread));
  }
  if (p.flush_interval_ms_ != 0) {
    auto [tx, rx] = Channel<bool>::bounded(1);
    const std::chrono::duration<double, std::milli> period(
        static_cast<double>(p.flush_interval_ms_));
    auto thread = spawn_thread("fts-flusher",
                               [&p, period, rx = std::make_shared<Receiver<bool>>(std::move(rx))] {
                                 fts_flusher(*p.index_, period, std::move(*rx));
                               });
    if (!thread) {
      (void)p.shutdown();
      return fail(spawn_error("fts-flusher", thread.error()));
    }
    p.flusher_stop_ = std::move(tx);
    p.flusher_ = std::move(*thread);
  }
  return pool;
}

FtsWorkerPool::~FtsWorkerPool() { (void)shutdown(); }

std::expected<void, std::string> FtsWorkerPool::enqueue(FtsJob job) {
  queued_.fetch_add(1, std::memory_order_relaxed);
  // Checked before the lock so that a stream of producers cannot keep a shutdown from taking it.
  if (!closing_.load(std::memory_order_acquire)) {
    std::shared_lock lock(senders_mu_);
    if (!senders_.empty()) {
      // `send` waits for room; the worker keeps draining, so a shutdown waiting for this lock
      // waits at most until the job is in.
      if (senders_[worker_of(job, senders_.size())].send(std::move(job))) return {};
    }
  }
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return std::unexpected(std::string(kClosedChannel));
}

Result<void> FtsWorkerPool::shutdown() {
  std::lock_guard guard(shutdown_mu_);
  if (shut_down_) return {};
  shut_down_ = true;
  closing_.store(true, std::memory_order_release);
  {
    std::unique_lock lock(senders_mu_);
    senders_.clear();  // each worker finishes what its channel holds, then ends
  }
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  Result<void> flushed = index_ ? fts_flush_if_dirty(*index_) : Result<void>{};
  flusher_stop_.reset();
  if (flusher_.joinable()) flusher_.join();
  return flushed;
}

// ---- Rebuild
// -------------------------------------------------------------------------------------

uint64_t blob_index_rebuild(BlobStore& store, FtsJobQueue& jobs) {
  uint64_t queued = 0;
  for (const std::string& bucket : store.list_buckets()) {
    const std::shared_ptr<Bucket> b = store.find_bucket(bucket);
    if (!b) continue;  // removed meanwhile
    std::vector<std::string> keys;
    {
      std::shared_lock lock(b->mu);
      keys.reserve(b->state.keys.size());
      for (const auto& [key, id] : b->state.keys) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    for (std::string& key : keys) {
      auto meta = store.head_object(bucket, key);
      if (!meta) continue;  // deleted meanwhile, or its metadata cannot be read
      const JsonValue* type = meta->get("content_type");
      std::string content_type = type != nullptr && type->is_string() ? type->as_string() : "";
      auto r = jobs.enqueue(FtsJob::index(std::move(content_type), bucket, std::move(key)));
      if (!r) {
        fmt::print(stderr, "[fts] failed to queue index job: {}\n", r.error());
        return queued;
      }
      ++queued;
    }
  }
  return queued;
}

}  // namespace talvo
