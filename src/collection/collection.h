// Collection: one named collection of JSON documents over its record store, with its write-ahead
// log, its write-once (WORM) lock table, its secondary indexes of five kinds, its id counter, its
// TTL index definitions and its handles on the process-wide document caches.
//
// Ownership: a collection lives behind a `std::shared_ptr`; the engine keeps one handle per open
// name and every running operation holds its own, so a collection outlives its removal from the
// engine's map until the last operation ends. The collection owns its store, log, WORM table,
// indexes and cache handles; dropping the last handle closes its files. Saving store images,
// index files and logs is the engine shutdown's job.
//
// Concurrency. Any number of threads use one collection at once. Locks, in the one order in
// which they are taken when several are held:
//   1. the write gate: shared by every write (insert, bulk insert, update, delete, a commit's
//      writes), exclusive while an index is built;
//   2. field indexes, 3. composite indexes, 4. the text index, 5. vector indexes, 6. geo indexes:
//      one reader-writer lock per kind, shared to read an index's contents, exclusive to change
//      them.
// The store, the log, the WORM table and the caches lock inside their own operations (innermost).
// Index locks are only reachable through `lock_indexes`, which takes the requested ones in that
// order and releases them in reverse; a thread that already holds the field-index lock shared may
// take it shared again (an aggregation's lookup on its own collection) without waiting behind a
// writer. Finds and counts take read locks only and release them before any parallel phase. The
// id counter is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "collection/record_store.h"
#include "error.h"
#include "index/composite_index.h"
#include "index/field_index.h"
#include "index/geo_index.h"
#include "index/index_persist.h"
#include "index/vector_index.h"
#include "storage/doc_bytes_cache.h"
#include "storage/doc_cache.h"
#include "storage/gsn.h"
#include "storage/wal.h"
#include "text/fts.h"
#include "util/fs.h"
#include "util/nestable_shared_mutex.h"

namespace talvo {

// ---- Write-once locks ---------------------------------------------------------------------

// A lock-until value meaning "for ever".
inline constexpr uint64_t kWormForever = UINT64_MAX;
inline constexpr size_t kWormRecordBytes = 17;

// A collection's write-once lock table, read once from "<name>.worm" (17-byte records: kind 1
// sets an id's lock-until time in microseconds since the Unix epoch, kind 2 clears it; later
// records win) and never changed afterwards. Lookups may run on any number of threads at once.
// The file stays open for the collection's life.
class WormLog {
 public:
  // Loads "<base_path>.worm", creating it empty when it does not exist. A file that exists but
  // cannot be opened or read fails with its `EngineError::Io` and one "[talvo] " line: opening
  // the collection without its locks would let locked documents change. A record of an unknown
  // kind is skipped with one "[talvo] " line (the locks after it stay in force); a partial last
  // record is ignored.
  static Result<WormLog> open(const fs::Path& base_path);

  WormLog(WormLog&&) noexcept;
  WormLog& operator=(WormLog&&) noexcept;
  WormLog(const WormLog&) = delete;
  WormLog& operator=(const WormLog&) = delete;
  ~WormLog();

  const fs::Path& path() const { return path_; }

  // The stored lock-until value of the id (0 when it has none).
  uint64_t value(uint64_t id) const;

 private:
  WormLog() = default;
  fs::Path path_;
  fs::File file_;
  std::unordered_map<uint64_t, uint64_t> table_;
};

// True when the id's lock is for ever, or its lock-until value is later than `now_micros`.
bool worm_is_locked(const WormLog& log, uint64_t id, uint64_t now_micros);
// The id's lock-until value, or nothing when it has none or it is 0.
std::optional<uint64_t> worm_locked_until(const WormLog& log, uint64_t id);
// The system clock in microseconds since the Unix epoch; 0 when it reads earlier.
uint64_t worm_now_micros();
// The check update and delete make once, after choosing their targets and before logging or
// changing anything: fails with `EngineError::WormLocked` (collection, id, lock-until value,
// now) at the first target, in the order given, that is locked at `now_micros`. No table
// (`log` null): nothing is locked.
Result<void> worm_check(const WormLog* log, std::string_view collection,
                        std::span<const uint64_t> ids, uint64_t now_micros);

// ---- Index containers and their locks -----------------------------------------------------

// One TTL index definition: a field path and its expiry in seconds.
struct TtlSpec {
  std::string field;
  uint64_t expire_after_seconds = 0;
  bool operator==(const TtlSpec&) const = default;
};

// Field path -> index; looked up by `std::string_view` (the planner's `FieldIndexLookup`).
using FieldIndexMap = std::map<std::string, FieldIndex, std::less<>>;
using CompositeIndexList = std::vector<CompositeIndex>;
using VectorIndexMap = std::map<std::string, VectorIndex, std::less<>>;
using GeoIndexes = std::map<std::string, GeoIndex, std::less<>>;

enum class Hold : uint8_t { None, Shared, Exclusive };

// Which index locks to take, and how.
struct IndexLockPlan {
  Hold field = Hold::None;
  Hold composite = Hold::None;
  Hold text = Hold::None;
  Hold vector = Hold::None;
  Hold geo = Hold::None;
};

class Collection;

// The index locks of one collection, taken in the lock order by `Collection::lock_indexes` and
// released in reverse order when this is destroyed. Gives access to the containers it holds:
// read access for a shared or exclusive hold, write access for an exclusive one. Not movable; it
// lives on the stack of the thread that took it.
class IndexLocks {
 public:
  IndexLocks(const IndexLocks&) = delete;
  IndexLocks& operator=(const IndexLocks&) = delete;
  ~IndexLocks();

  const FieldIndexMap& fields() const;
  FieldIndexMap& fields_mut();
  const CompositeIndexList& composites() const;
  CompositeIndexList& composites_mut();
  const std::optional<TextIndex>& text() const;
  std::optional<TextIndex>& text_mut();
  const VectorIndexMap& vectors() const;
  VectorIndexMap& vectors_mut();
  const GeoIndexes& geo() const;
  GeoIndexes& geo_mut();

 private:
  friend class Collection;
  IndexLocks(Collection& c, IndexLockPlan plan);
  void release();

  Collection& c_;
  IndexLockPlan plan_;
};

// ---- Collection ---------------------------------------------------------------------------

// Whether `name` can name a collection: its files are the name plus an extension in the database
// directory, so "/", "\", NUL, "." and ".." are refused.
bool is_plain_collection_name(std::string_view name);

class Collection {
 public:
  // The parts an open assembles; the rest starts empty.
  struct Parts {
    std::unique_ptr<BTreeStore> store;
    std::string name;
    fs::Path data_dir;  // empty for an in-memory collection
    std::optional<Wal> wal;
    std::optional<WormLog> worm;
    // Present exactly when point-in-time recovery is on.
    std::shared_ptr<GsnAllocator> gsn;
    bool in_memory = false;
  };

  // An in-memory collection: a memory-layout store without files, no log, no WORM table, empty
  // indexes, next id 1. Touches no file and reads no environment variable. Never fails.
  static std::shared_ptr<Collection> new_in_memory(std::string name);
  // A collection over `parts`, with fresh cache handles (a DocCache key, then a DocBytesCache
  // key), empty indexes and next id 1.
  static std::shared_ptr<Collection> assemble(Parts parts);

  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  ~Collection();

  const std::string& name() const { return name_; }
  // The database directory; empty for an in-memory collection.
  const fs::Path& data_dir() const { return data_dir_; }
  bool in_memory() const { return in_memory_; }

  BTreeStore& store() { return *store_; }
  const BTreeStore& store() const { return *store_; }
  // The write-ahead log; null for an in-memory collection (its writes are not logged).
  Wal* wal() { return wal_ ? &*wal_ : nullptr; }
  // The WORM table; null when the collection has none (nothing is locked).
  const WormLog* worm() const { return worm_ ? &*worm_ : nullptr; }

  DocCacheHandle& doc_cache() { return doc_cache_; }
  DocBytesCacheHandle& doc_bytes_cache() { return doc_bytes_cache_; }
  const DocCacheHandle& doc_cache() const { return doc_cache_; }
  const DocBytesCacheHandle& doc_bytes_cache() const { return doc_bytes_cache_; }

  // The id counter: the id the next insert takes.
  std::atomic<uint64_t>& next_id() { return next_id_; }
  uint64_t next_id_value() const { return next_id_.load(std::memory_order_acquire); }

  // While off (the default) every log append is flushed before the write returns.
  bool wal_no_sync() const { return wal_no_sync_.load(std::memory_order_relaxed); }
  void set_wal_no_sync(bool on) { wal_no_sync_.store(on, std::memory_order_relaxed); }

  // The `.idx` file and the lock that orders its rewrites.
  IndexCatalogueFile& catalogue() { return catalogue_; }
  // Serialises field- and unique-index builds.
  std::mutex& index_build_lock() { return index_build_lock_; }

  // The write gate (taken before any index lock).
  std::shared_lock<std::shared_mutex> share_write_gate() const {
    return std::shared_lock(write_gate_);
  }
  std::unique_lock<std::shared_mutex> lock_write_gate() const {
    return std::unique_lock(write_gate_);
  }

  // Takes the planned index locks in the lock order. Taking a lock this thread already holds, or
  // one that comes before a lock it holds, is a programming fault (checked in debug builds); the
  // one exception is the field-index lock taken shared again while held shared.
  IndexLocks lock_indexes(IndexLockPlan plan) const;

  // The geo index map for the planner, which takes the map's read lock itself.
  const GeoIndexMap& geo_index_map() const { return geo_indexes_; }

  // The TTL index definitions, in order.
  std::vector<TtlSpec> ttl_specs() const;
  void set_ttl_specs(std::vector<TtlSpec> specs);

  // Makes the store durable while no write is in flight (takes the write gate exclusively) and,
  // with point-in-time recovery on, records in "<name>.ckpt" that the durable store holds every
  // entry stamped so far, so the next open does not apply the rotated logs over newer data
  // again. Fails with the flush's or the checkpoint's error: the caller must then keep the log.
  Result<void> flush_store();

  // The WORM check of update and delete over `ids` at the current time.
  Result<void> check_worm(std::span<const uint64_t> ids) const;

  // Writes the `.fidx` snapshot (field indexes, staging ones left out) and, for a memory-layout
  // store, the `.cidx` snapshot (composite indexes), stamped with the document count and the id
  // counter. Nothing for a collection without files. Failures are dropped: a missing or stale
  // snapshot only costs a rebuild at the next open.
  void persist_indexes();
  // For a disk-first store only: rewrites the changed memory-mapped index files (field `.mfidx`
  // without staging ones, the text index, composite `.mcidx`, geo `.geoidx`), each under its
  // index lock held exclusively, in the lock order. Failures are dropped.
  void persist_mapped_indexes();

  struct Made {
    explicit Made() = default;
  };
  Collection(Made, Parts parts);

 private:
  friend class IndexLocks;

  // Fields in the order of the collection's data model.
  std::unique_ptr<BTreeStore> store_;
  std::string name_;
  fs::Path data_dir_;
  std::optional<Wal> wal_;
  std::optional<WormLog> worm_;
  std::shared_ptr<GsnAllocator> gsn_;
  DocCacheHandle doc_cache_;
  DocBytesCacheHandle doc_bytes_cache_;
  mutable NestableSharedMutex field_mu_;
  FieldIndexMap field_indexes_;
  mutable std::shared_mutex composite_mu_;
  CompositeIndexList composite_indexes_;
  mutable std::shared_mutex text_mu_;
  std::optional<TextIndex> text_index_;
  mutable std::shared_mutex vector_mu_;
  VectorIndexMap vector_indexes_;
  mutable GeoIndexMap geo_indexes_;  // holds its own lock
  std::atomic<uint64_t> next_id_{1};
  mutable std::shared_mutex ttl_mu_;
  std::vector<TtlSpec> ttl_specs_;
  mutable std::shared_mutex write_gate_;
  const bool in_memory_;
  std::mutex index_build_lock_;
  std::atomic<bool> wal_no_sync_{false};
  IndexCatalogueFile catalogue_;
  // Snapshot writes share one temporary file: one `persist_indexes` at a time.
  std::mutex persist_mu_;
};

// Opens collection `name` from its files in `data_dir`, creating the files of a new one, and
// recovers it: chooses the storage options (`options`, else the ".bopts" file or the
// environment), opens the record store, replays the rotated logs (in rotation order) and the live
// log into it (a transactional entry only when its id is in `committed_tx_ids`; with `gsn`
// attached, entries the replay checkpoint covers are skipped), flushes the store, removes the
// rotated logs (point-in-time recovery off) and empties the live log, sets the id counter above
// every mapped and logged id, reads the catalogue and loads or rebuilds every index, and opens
// the WORM table. Fails with the error of the first step that fails; nothing is emptied or
// removed after a failed step, so the next open recovers the same way. A name that is not plain
// fails with `EngineError::CollectionNotFound`. Runs on the caller's thread; the caller keeps
// two opens of one name apart.
Result<std::shared_ptr<Collection>> open_collection(
    std::string_view name, const fs::Path& data_dir, EncryptionKeyPtr key,
    std::shared_ptr<GsnAllocator> gsn, std::optional<StorageOptions> options,
    const std::unordered_set<uint64_t>& committed_tx_ids);

}  // namespace talvo
