// Inserts: one document (`Collection::insert`) and a prepared batch (`Collection::insert_batch`).
//
// Everything that can fail before the log append (encoding, the record limits, the unique
// checks) runs before it. After it only the record-file write can fail: the write then takes its
// log batch back and fails, with nothing filed in an index or left in the cache. Indexes and the
// document cache receive each document as it reads back from the store (normalised), so no read
// depends on whether the document was cached.

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <span>
#include <thread>
#include <tuple>
#include <utility>

#include "collection/collection.h"
#include "storage/document.h"
#include "util/file_error.h"
#include "util/pool.h"

namespace talvo {

namespace {

// Batches of up to this many documents go into the document cache; larger ones would only
// flood it.
constexpr size_t kCachedBatch = 1000;
// From this many documents a batch prepares its documents on the work pool.
constexpr size_t kParallelPrepare = 1001;

// Tests only: run by the side task of an unindexed batch after each cache shard it takes.
std::function<void()> g_side_fill_hook;

}  // namespace

void set_batch_side_fill_hook_for_testing(std::function<void()> hook) {
  g_side_fill_hook = std::move(hook);
}

void set_insert_members(JsonObject& doc, uint64_t id) {
  doc.set("_id", JsonValue(id));
  doc.set("_version", JsonValue(1));
}

// ---- Unique checks of a multi-document write ------------------------------------------------

UniqueBatchCheck::UniqueBatchCheck(const FieldIndexMap& fields) : fields_(fields) {
  active_ =
      std::any_of(fields.begin(), fields.end(), [](const auto& e) { return e.second.unique(); });
}

Result<void> UniqueBatchCheck::add(uint64_t id, const JsonValue& doc) {
  if (!active_) return {};
  if (auto r = check_unique_constraints(fields_, doc, id); !r) return r;
  for (const auto& [path, index] : fields_) {
    if (!index.unique()) continue;
    auto key = FieldIndex::key_of(doc, index.field());
    if (!key) continue;
    auto [it, inserted] = taken_[index.field()].try_emplace(std::move(*key), id);
    if (!inserted && it->second != id) return fail(EngineError::UniqueViolation{index.field()});
  }
  return {};
}

// ---- Collection::insert -----------------------------------------------------------------------

Result<uint64_t> Collection::insert(JsonValue doc) {
  JsonObject* obj = doc.if_object();
  if (obj == nullptr) return fail(EngineError::NotAnObject{});
  const uint64_t id = next_id_.fetch_add(1, std::memory_order_acq_rel);
  // Until the log append nothing holds the id: a refusal before it hands the id back.
  auto refuse = [&](EngineError e) {
    give_back_ids(id, 1);
    return fail(std::move(e));
  };
  set_insert_members(*obj, id);
  // Normalised first: the encoder then finds every object already in key order.
  if (auto r = normalise(doc); !r) return refuse(r.error());
  auto bytes = encode_document(doc);
  if (!bytes) return refuse(bytes.error());
  std::vector<WalOp> ops;
  if (wal_) ops.push_back(WalOp::insert(id, *bytes));
  auto record = store_->encode(std::move(*bytes));
  if (!record) return refuse(record.error());

  auto gate = share_write_gate();
  bool any_unique = false;
  {
    IndexLocks fields = lock_indexes({.field = Hold::Shared});
    any_unique = UniqueBatchCheck(fields.fields()).active();
  }
  WalBatchPlace logged;
  auto log = [&]() -> Result<void> {
    if (!wal_) return {};
    auto r = wal_->append_batch(ops, !wal_no_sync(), &logged);
    // A failed flush cut the batch back; `fail_logged_write` learns whether that cut holds.
    if (!r) return fail_logged_write(logged, name_file(r.error(), wal_->path()));
    return {};
  };
  // Without a unique index nothing needs the field lock before the log, so concurrent inserts
  // share their log flushes; with one, check and append must not be split (index builds hold the
  // write gate exclusively, so a unique index cannot appear in between).
  if (!any_unique) {
    if (auto r = log(); !r) return fail(r.error());
  }
  IndexLocks field_lock = lock_indexes({.field = Hold::Exclusive});
  if (any_unique) {
    if (auto r = check_unique_constraints(field_lock.fields(), doc, std::nullopt); !r) {
      return refuse(r.error());
    }
    if (auto r = log(); !r) return fail(r.error());
  }

  if (auto r = store_->put(id, std::move(*record)); !r) return fail_logged_write(logged, r.error());
  auto shared = std::make_shared<const JsonValue>(std::move(doc));
  {
    IndexLocks others = lock_indexes(
        {.composite = Hold::Exclusive, .text = Hold::Exclusive, .vector = Hold::Exclusive});
    file_change(field_lock, others, DocumentChange{.id = id, .after = &*shared, .fresh = true});
  }
  doc_cache_.cache->put(id, doc_cache_.collection_key, std::move(shared));
  return id;
}

// ---- Collection::insert_batch -----------------------------------------------------------------
//
// Steps: survey the indexes, prepare the documents as they read back, then one of two writes:
// without indexes the store, log and cache work overlap on the work pool; with indexes the
// documents are checked and filed under the index locks.

namespace {

// Documents as they read back: the kept ones normalised, missing ones decoded from their bytes;
// dropped when nothing needs them (`retained` false).
Result<void> prepare_batch_documents(std::vector<BatchRecord>& records, bool retained) {
  const size_t n = records.size();
  return for_each_index(n, n >= kParallelPrepare, [&](size_t i) -> Result<void> {
    std::optional<JsonValue>& doc = records[i].document;
    if (!retained) {
      doc.reset();
      return {};
    }
    if (doc) return records[i].normalised ? Result<void>{} : normalise(*doc);
    auto decoded = decode_document(records[i].bytes);
    if (!decoded) return fail(decoded.error());
    doc = std::move(*decoded);
    return {};
  });
}

// One bulk insert between its steps: the records' ids and logged bytes side by side, the
// documents' shared handles once made, and where the log holds the batch.
struct BatchWrite {
  BatchWrite(Collection& c, std::vector<BatchRecord>& records, bool cache)
      : c(c), records(records), n(records.size()), cache(cache) {
    ids.reserve(n);
    raw.reserve(n);
    for (BatchRecord& r : records) {
      ids.push_back(r.doc_id);
      raw.push_back(std::move(r.bytes));
    }
  }

  // The documents' shared handles, in `docs` (kept in place: a batch fill may already point at
  // it).
  void share_documents() {
    docs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      docs.push_back(std::make_shared<const JsonValue>(std::move(*records[i].document)));
      records[i].document.reset();
    }
  }

  // The log append; after it only the record write can fail, and then takes the batch back.
  Result<void> log() {
    log_reached = true;
    Wal* wal = c.wal();
    if (wal == nullptr) return {};
    std::vector<WalOpRef> ops;
    ops.reserve(n);
    for (size_t i = 0; i < n; ++i) ops.push_back({WalOpKind::Insert, ids[i], 0, raw[i]});
    auto r = wal->append_batch(std::span<const WalOpRef>(ops), !c.wal_no_sync(), &logged);
    if (!r) return c.fail_logged_write(logged, name_file(r.error(), wal->path()));
    return {};
  }

  Collection& c;
  std::vector<BatchRecord>& records;
  const size_t n;
  const bool cache;  // the documents go into the document cache
  std::vector<uint64_t> ids;
  std::vector<BinaryJson> raw;
  std::vector<SharedDocument> docs;
  WalBatchPlace logged;
  // Set once the log append starts; every write to a file comes after it.
  bool log_reached = false;
};

// The words of the unindexed write usually come within a few hundred microseconds: spin that
// long (a sleep would cost the waker a wake-up), then sleep (a flushed log may take much longer).
int wait_beyond(std::atomic<int>& word, int at) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
  int now = word.load(std::memory_order_acquire);
  for (int spins = 1; now == at; ++spins) {
    if (spins % 64 == 0 && std::chrono::steady_clock::now() > give_up) {
      word.wait(at, std::memory_order_acquire);
    } else {
      std::this_thread::yield();
    }
    now = word.load(std::memory_order_acquire);
  }
  return now;
}

void say(std::atomic<int>& word, int value) {
  word.store(value, std::memory_order_release);
  word.notify_all();
}

// Without indexes the batch overlaps with one side task on the work pool. It makes the
// documents' shared handles while this thread checks the records (nothing sees them before the
// log holds the batch); then, once this thread says the records are checked, it copies them into
// the store's write buffer while this thread logs the batch; once logged, it fills the cache
// while this thread writes the records, and this thread joins the fill when done (the fill takes
// whole shards, so either may take any). A batch not cached only overlaps the copy with the log
// append. Whichever thread comes to the copy first makes it, so this thread never waits for a
// side task that has not started. Waiting in the one task spares a second task start, whose
// wake-up costs more than it overlaps.
Result<void> write_unindexed_batch(BatchWrite& b) {
  enum : int { kStarted, kChecked, kLogged, kFailed };
  enum : int { kNotCopied, kCopying, kCopied };
  Collection& c = b.c;
  BTreeStore& store = c.store();
  DocCacheHandle& doc_cache = c.doc_cache();
  const bool cache = b.cache;
  Result<void> outcome;
  Result<void> stored;
  std::optional<EncodedBatch> encoded;
  std::atomic<int> stage{kStarted};
  std::atomic<int> copy{kNotCopied};
  std::atomic<bool> shared{false};
  bool borrowed = false;
  std::unique_ptr<DocCache::BatchPut> fill;
  if (cache) {
    b.docs.reserve(b.n);
    fill = doc_cache.cache->batch_put(b.ids, doc_cache.collection_key,
                                      std::span<SharedDocument>(b.docs.data(), b.n));
  }
  std::vector<SharedDocument> released_here, released_side;
  // Either thread may run out of memory at any step. Neither may then leave the other waiting
  // for a word it will never say: the failure is noted, the words are said, and it is raised
  // again once the side task is done.
  std::atomic<bool> copy_failed{false};
  bool out_of_memory = false;
  auto try_copy = [&] {
    int expected = kNotCopied;
    if (!copy.compare_exchange_strong(expected, kCopying, std::memory_order_acq_rel)) {
      return false;
    }
    try {
      store.lay_out(*encoded);
    } catch (const std::bad_alloc&) {
      copy_failed.store(true, std::memory_order_release);
    }
    say(copy, kCopied);
    return true;
  };
  run_on_pool([&] {
    tbb::task_group side;
    side.run([&] {
      try {
        if (cache) b.share_documents();
        shared.store(true, std::memory_order_release);
      } catch (const std::bad_alloc&) {
        // Not shared: the batch is written without filling the cache.
      }
      int now = wait_beyond(stage, kStarted);
      if (now == kFailed) return;
      try_copy();
      if (now == kChecked) now = wait_beyond(stage, kChecked);
      if (now == kLogged && cache && shared.load(std::memory_order_acquire)) {
        try {
          fill->run(released_side, g_side_fill_hook);
        } catch (const std::bad_alloc&) {
          // The documents put so far are the batch's own; the rest are read from the store.
        }
      }
    });
    try {
      auto checked = store.encode_batch(b.raw, c.wal() != nullptr, /*defer_layout=*/true);
      if (!checked) {
        outcome = fail(checked.error());
        say(stage, kFailed);
        side.wait();
        return;
      }
      encoded = std::move(*checked);
      borrowed = encoded->borrows();
      say(stage, kChecked);
      outcome = b.log();
      if (!outcome) {
        say(stage, kFailed);
        side.wait();
        return;
      }
      // Held until the documents are in the store and the cache, so that a delete or update
      // that finds one in the store cannot finish its write (under the field lock held
      // exclusively) before the cache has it. Shared: concurrent batches need not wait on each
      // other, as nothing here changes an index.
      IndexLocks locks = c.lock_indexes({.field = Hold::Shared});
      say(stage, kLogged);
      if (!try_copy()) wait_beyond(copy, kCopying);  // the side task is making it
      if (copy_failed.load(std::memory_order_acquire)) throw std::bad_alloc();
      stored = store.put_batch(b.ids, std::move(*encoded));
      if (cache && stored && shared.load(std::memory_order_acquire)) {
        fill->run(released_here);
      }
      // The side task may still be putting the last shard it took: the locks stay until it is
      // done, or an update made meanwhile could find its newer document replaced in the cache.
      side.wait();
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      if (stage.load(std::memory_order_acquire) == kStarted ||
          stage.load(std::memory_order_acquire) == kChecked) {
        say(stage, kFailed);
      }
    }
    side.wait();
    if ((!stored || out_of_memory) && cache) {
      // The side task may have filled the cache already: no document of the batch stays.
      for (uint64_t id : b.ids) doc_cache.cache->remove(id, doc_cache.collection_key);
    }
  });
  // The caller hears of it as of any allocation that fails; a batch the log holds by then is
  // the caller's to account for (the engine keeps the log for the next open).
  if (out_of_memory) throw std::bad_alloc();
  if (!outcome) return fail(outcome.error());
  if (!stored) return c.fail_logged_write(b.logged, stored.error());
  // What left the cache and the logged bytes (spent once the store holds its own copy) are
  // freed on the pool.
  std::vector<BinaryJson> spent;
  if (!borrowed) spent = std::move(b.raw);
  release_on_pool(
      std::make_tuple(std::move(released_here), std::move(released_side), std::move(spent)));
  return {};
}

// With indexes: the unique checks run under the exclusive field lock held until the documents
// are filed, so a concurrent write with the same key cannot pass in between; check and append
// must then not be split. Without a unique index nothing needs the index locks before the log,
// so concurrent batches share their log flushes (index builds hold the write gate exclusively,
// so no index appears in between). The records are stored under the locks either way, so a
// write that finds a new document in the store waits until it is filed.
Result<void> write_indexed_batch(BatchWrite& b, bool any_unique) {
  Collection& c = b.c;
  BTreeStore& store = c.store();
  auto encoded = store.encode_batch(b.raw, c.wal() != nullptr);
  if (!encoded) return fail(encoded.error());
  if (!any_unique) {
    if (auto r = b.log(); !r) return fail(r.error());
  }
  IndexLocks locks = c.lock_indexes({.field = Hold::Exclusive,
                                     .composite = Hold::Exclusive,
                                     .text = Hold::Exclusive,
                                     .vector = Hold::Exclusive});
  if (any_unique) {
    UniqueBatchCheck unique(locks.fields());
    for (size_t i = 0; i < b.n; ++i) {
      if (auto r = unique.add(b.ids[i], *b.records[i].document); !r) return fail(r.error());
    }
    if (auto r = b.log(); !r) return fail(r.error());
  }
  if (auto r = store.put_batch(b.ids, std::move(*encoded)); !r) {
    return c.fail_logged_write(b.logged, r.error());
  }
  b.raw = {};
  b.share_documents();
  for (size_t i = 0; i < b.n; ++i) {
    c.file_change(locks, DocumentChange{.id = b.ids[i], .after = &*b.docs[i], .fresh = true});
  }
  if (b.cache) {
    std::vector<SharedDocument> released;
    DocCacheHandle& doc_cache = c.doc_cache();
    doc_cache.cache->put_batch(b.ids, doc_cache.collection_key, b.docs, released);
    release_on_pool(std::move(released));
  }
  return {};
}

}  // namespace

Result<std::vector<uint64_t>> Collection::insert_batch(std::vector<BatchRecord> records,
                                                       bool cache_documents) {
  auto gate = share_write_gate();
  const size_t n = records.size();
  if (n == 0) return std::vector<uint64_t>{};
  // Index builds hold the write gate exclusively, so no index appears while this batch runs.
  const IndexSurvey survey = survey_indexes();
  const bool cached_size = cache_documents && n <= kCachedBatch;
  const bool retained = survey.any_index || cached_size;
  // Ids taken as one range (as the engine takes them) go back when nothing was written.
  const uint64_t first = records.front().doc_id;
  bool one_range = true;
  for (size_t i = 1; i < n && one_range; ++i) one_range = records[i].doc_id == first + i;
  if (auto r = prepare_batch_documents(records, retained); !r) {
    if (one_range) give_back_ids(first, n);
    return fail(r.error());
  }
  BatchWrite batch(*this, records, retained && cached_size);
  auto written = survey.any_index ? write_indexed_batch(batch, survey.any_unique)
                                  : write_unindexed_batch(batch);
  if (!written) {
    if (one_range && !batch.log_reached) give_back_ids(first, n);
    return fail(written.error());
  }
  return std::move(batch.ids);
}

}  // namespace talvo
