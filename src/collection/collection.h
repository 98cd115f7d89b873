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
#include <functional>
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
#include <utility>
#include <vector>

#include "collection/record_store.h"
#include "collection/saved_files.h"
#include "error.h"
#include "index/composite_index.h"
#include "index/field_index.h"
#include "index/geo_index.h"
#include "index/index_persist.h"
#include "index/planner.h"
#include "index/vector_index.h"
#include "query/find_options.h"
#include "query/query.h"
#include "query/update.h"
#include "storage/doc_bytes_cache.h"
#include "storage/doc_cache.h"
#include "storage/gsn.h"
#include "storage/wal.h"
#include "text/fts.h"
#include "util/fs.h"
#include "util/memory_budget.h"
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
  // The smallest id locked at `now_micros` (see `worm_is_locked`), or nothing.
  std::optional<uint64_t> first_locked(uint64_t now_micros) const;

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
enum class FindPlan : uint8_t;  // the reads block below the class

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

// ---- Compaction results ---------------------------------------------------------------------

// What `Collection::compact` did: the record file's length before and after (memory layout: the
// stored bytes of the documents, twice; both 0 when a pending commit made it skip the rewrite)
// and the number of documents afterwards.
struct CompactResult {
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  uint64_t docs_kept = 0;
};

// ---- Update results (the update block below the class has the functions) ------------------

// What `Collection::apply_update` wrote: the ids in write order and, when asked for, the new
// documents in the same order.
struct UpdateOutcome {
  std::vector<uint64_t> modified_ids;
  std::vector<SharedDocument> new_documents;
};

// The documents a committing transaction wrote in one collection, by id: the latest version of
// each, as the transaction's later operations must see it, or nothing for a document an earlier
// delete of the commit removed (later operations skip it although it is still stored).
using TxOverlay = std::unordered_map<uint64_t, std::optional<JsonValue>>;

// The unique check of a transaction commit in one collection, shared by every write the commit
// resolves there. A unique key counts as taken when an overlay document of another id holds it,
// or when a stored document of another id holds it and the commit has neither deleted nor
// rewritten that document (it has no overlay entry). Keeps the overlay's keys per unique field;
// whoever changes the overlay tells it through `replace`. Built over the unique fields of the
// field-index map it is given; `check` takes the map again, read-locked by the caller.
class CommitUniqueCheck {
 public:
  CommitUniqueCheck(const FieldIndexMap& fields, const TxOverlay& overlay);

  // Whether the unique fields of `fields` are the ones this was built over.
  bool covers(const FieldIndexMap& fields) const;
  // Fails with `EngineError::UniqueViolation` naming the first unique index (map order) whose
  // key `doc`, about to be written under `id`, is taken (see above). `overlay` is the one this
  // was built over.
  Result<void> check(const FieldIndexMap& fields, const TxOverlay& overlay, uint64_t id,
                     const JsonValue& doc) const;
  // `id`'s overlay document changes from `before` to `after` (null: none, or deleted).
  void replace(uint64_t id, const JsonValue* before, const JsonValue* after);

 private:
  using Holders = std::unordered_map<IndexValue, std::vector<uint64_t>, IndexValueHash>;
  void add(uint64_t id, const JsonValue& doc);
  void remove(uint64_t id, const JsonValue& doc);

  std::map<std::string, Holders, std::less<>> fields_;
};

// One document change a transaction commit logs and applies: an Update (or Delete) of `doc_id`
// by transaction `tx_id`. `bytes` is the stored form of `new_document`, both the log record's
// payload and the record store's bytes (empty for a delete).
struct PreparedWrite {
  WalOpKind kind = WalOpKind::Update;
  uint64_t doc_id = 0;
  uint64_t tx_id = 0;
  BinaryJson bytes;
  // The document as written (normalised, as reading it back gives it); null for a delete.
  JsonValue new_document;
  // The document the write replaces, as the commit matched it; the commit takes its old index
  // entries out with it.
  std::optional<JsonValue> old_document;
  bool is_delete = false;
  // `bytes` as the record store takes them (`BTreeStore::encode`), made when the commit resolves
  // the write so that a record the store cannot hold fails it before anything is logged; nothing
  // for a delete.
  std::optional<EncodedRecord> record;
  // Where `Collection::stage_commit_writes` wrote `record` ahead of the application.
  RecordLocation staged{};

  // The log record of this write (a copy of the bytes).
  WalOp wal_op() const { return WalOp{kind, doc_id, tx_id, bytes}; }
};

// ---- Inserts (insert.cc) ------------------------------------------------------------------

// One prepared document of a bulk insert: its id (fresh from the collection's counter), its
// stored form, and the document itself with "_id" and "_version" set (nothing when the caller
// did not keep it; the batch then decodes the bytes where it needs the document).
struct BatchRecord {
  uint64_t doc_id = 0;
  BinaryJson bytes;
  std::optional<JsonValue> document;
  // Set when `document` was normalised before encoding (as it reads back), so the batch does
  // not normalise it again.
  bool normalised = false;
};

// Gives a new document its members: "_id" set to `id`, then "_version" to 1. A member already
// there keeps its place and takes the new value; a missing one is appended.
void set_insert_members(JsonObject& doc, uint64_t id);

// The unique checks of a write of several documents, fed one document at a time: each against
// the unique indexes of `fields` as they stand (its own id excluded) and against the documents
// fed before it. Keys compare as index values (1 and 1.0 are one key); a null is a value, a
// missing field is none. The caller holds the field-index lock for as long as it lives.
class UniqueBatchCheck {
 public:
  explicit UniqueBatchCheck(const FieldIndexMap& fields);
  // Whether any field index is unique (when not, `add` always succeeds).
  bool active() const { return active_; }
  // Fails with `EngineError::UniqueViolation` naming the field of the first index (in map
  // order) whose key `doc` holds in the index for another id or in an earlier document.
  Result<void> add(uint64_t id, const JsonValue& doc);

 private:
  const FieldIndexMap& fields_;
  bool active_ = false;
  std::map<std::string_view, std::unordered_map<IndexValue, uint64_t, IndexValueHash>> taken_;
};

// ---- Applying writes (apply_writes.cc) -----------------------------------------------------

// One document change as the indexes take it (`Collection::file_change`).
struct DocumentChange {
  uint64_t id = 0;
  // The version the indexes hold; null when none is filed or it is not known (field and
  // composite entries are then only added, or left as they are for a delete).
  const JsonValue* before = nullptr;
  // The new version; null when the document is deleted.
  const JsonValue* after = nullptr;
  // The id has never been filed (a plain insert): no vector entry needs taking out first.
  bool fresh = false;
  // The paths the write may have changed (`touched_update_paths`); null or nothing: any path.
  // Field and composite indexes on other paths are left alone.
  const std::optional<std::vector<std::string>>* touched = nullptr;
};

// What a write needs to know of a collection's indexes before it takes their locks.
struct IndexSurvey {
  bool any_unique = false;  // a field index is unique
  bool any_index = false;   // any index of any kind exists
};

// ---- Collection ---------------------------------------------------------------------------

// Whether `name` can name a collection: its files are the name plus an extension in the database
// directory, so "/", "\", NUL, "." and ".." are refused, and so is "" (hidden files that no
// listing could show).
bool is_plain_collection_name(std::string_view name);

// Whether `name` may be given to a collection that does not exist yet: a plain name without '.'
// (which separates a collection's name from its field paths in index file names, so "c.g" with
// an index on "x" and "c" with one on "g.x" would share a file) that does not start with '_'
// (the database's own files and folders do).
bool is_new_collection_name(std::string_view name);

// Whether `dir` holds files of collection `name` (its log, record file, image or legacy data
// file). False for a name that is not plain. Fails with the file gate's error.
Result<bool> collection_files_present(const fs::Path& dir, std::string_view name);

// Whether a collection named `name` may be opened in `dir`: a name that is not plain fails with
// `EngineError::CollectionNotFound`; one that only existing collections may have (see
// `is_new_collection_name`) fails, unless the collection's files are in `dir`, with
// `EngineError::InvalidName` (as a bucket name does) saying why. Creates nothing.
Result<void> check_collection_name(const fs::Path& dir, std::string_view name);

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
  // The number of documents stored.
  uint64_t document_count() const { return store_->len(); }
  // The stored bytes of `id`, or nothing (see `BTreeStore::get_bytes`).
  std::optional<BinaryJson> stored_bytes(uint64_t id) const { return store_->get_bytes(id); }
  // One page of stored ids (see `BTreeStore::scan_id_batch`).
  IdBatch scan_id_batch(std::optional<uint64_t> cursor, std::optional<uint64_t> bound,
                        size_t limit) const {
    return store_->scan_id_batch(cursor, bound, limit);
  }
  // `bytes` as the store takes them, so a record it cannot hold fails before anything is logged
  // (see `BTreeStore::encode`).
  Result<EncodedRecord> encode_record(BinaryJson bytes) const {
    return store_->encode(std::move(bytes));
  }
  // Fills the store's snapshot registry slot; only the first call has an effect.
  void set_snapshot_registry(std::shared_ptr<SnapshotPreImageSink> registry) {
    store_->set_snapshot_registry(std::move(registry));
  }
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
  // Hands the ids first .. first + count - 1 back to the counter when they are still the last
  // ones taken, so that a write refused before it used them leaves no gap (the next insert gets
  // `first`); does nothing when another id was taken since. Only for ids that nothing was logged
  // or stored under.
  void give_back_ids(uint64_t first, uint64_t count) {
    uint64_t taken_to = first + count;
    next_id_.compare_exchange_strong(taken_to, first, std::memory_order_acq_rel);
  }

  // While off (the default) every log append is flushed before the write returns.
  bool wal_no_sync() const { return wal_no_sync_.load(std::memory_order_relaxed); }
  void set_wal_no_sync(bool on) { wal_no_sync_.store(on, std::memory_order_relaxed); }

  // The id the engine gave the last transaction commit applied here (0: none since the open). The
  // commit sets it while it applies, under the engine's write gate held exclusively; a write that
  // holds that gate shared reads it to learn which commits it may have built on.
  uint64_t last_commit_id() const { return last_commit_id_.load(std::memory_order_acquire); }
  void note_commit(uint64_t log_id) { last_commit_id_.store(log_id, std::memory_order_release); }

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
  // again; the record of saved files goes first (durably), since the index files may miss what
  // the next open then skips. Fails with the flush's, the record's or the checkpoint's error, or
  // while the store is degraded (nothing is flushed then): the caller must then keep the log.
  Result<void> flush_store();

  // What a checkpoint did: the first failure among its steps, and whether the log still holds
  // everything it held (emptied or covered by "<name>.ckpt" otherwise).
  struct CheckpointOutcome {
    std::optional<EngineError> first;
    bool log_kept = true;
    // The checkpoint while running of a disk-first collection without point-in-time recovery:
    // the rotated logs it covered are still there, for the caller to remove once the writers
    // go on (`Wal::remove_rotated`); freeing their blocks takes as long as the rest together.
    bool rotated_owed = false;
  };
  // Writes what the log covers into the collection's own files while no write is in flight
  // (takes the write gate exclusively): the store made durable, then the index files, then, at
  // the close (`at_close`), the id map; only after those does the log let go of it, because an
  // open that replays nothing trusts those files. With point-in-time recovery on, "<name>.ckpt"
  // then records that the durable store holds every entry stamped so far; the live log is
  // emptied at the close, and while running only without point-in-time recovery (with it, its
  // rotation bounds it). A store that cannot be flushed (or is degraded) keeps its log and
  // writes nothing else; an index file that cannot be made durable under its name keeps the log
  // too. Never fails as a whole: see the outcome, whose `first` set means the log is kept.
  CheckpointOutcome checkpoint(bool at_close);

  // The checkpoint while running of a disk-first collection with files, in three steps so that
  // the writers are stopped only for work that grows with the changes, not with the collection
  // (checkpoint_running.cc). `begin_running_checkpoint` (the caller holds the engine's write
  // gate, every commit finished) takes the collection's write gate: it makes the store durable,
  // writes the other index files as `checkpoint` does, copies each changed mapped field and
  // composite index at this mark and starts journaling its edits, notes the stamps of the files it leaves as they
  // are and, without point-in-time recovery, rotates the log, so that the records after the mark
  // go to a fresh live log. `write_running_checkpoint` (no lock; writers go on) writes each copy
  // to a flushed temporary file. `finish_running_checkpoint` (the engine's write gate held
  // again) takes the collection's write gate: renames the files into place and flushes the
  // folder, installs each as its index's base with the journal applied over it, records the
  // files whose stamps still stand as they stood at the mark, and only then lets the log go of
  // what the mark covers (the replay checkpoint at the mark, or the rotated log removed). An
  // open after a crash at any point replays every record after the mark, and then trusts no
  // index file. `abandon_running_checkpoint` drops the temporary files and the journals (the
  // collection was dropped meanwhile); the log is kept.
  struct RunningCheckpoint {
    struct FieldWrite {
      std::string field;  // its key in the field-index map
      uint64_t journal = 0;
      std::optional<FieldIndex> copy;  // the content at the mark, dropped once written
      fs::Path path;
      fs::Path tmp;
      std::shared_ptr<MfidxBase> base;  // the written file, mapped
      uint64_t pairs = 0;
      uint64_t stamp = 0;
    };
    struct CompositeWrite {
      uint64_t journal = 0;  // the index's journal token: it is still the one copied
      std::optional<CompositeIndex> copy;
      fs::Path path;
      fs::Path tmp;
      std::shared_ptr<McidxBase> base;
      uint64_t stamp = 0;
    };
    uint64_t mark = 0;
    std::vector<FieldWrite> fields;
    std::vector<CompositeWrite> composites;
    SavedFiles at_mark;  // the other saved files, by their stamps at the mark
    std::optional<EngineError> first;
    bool began = false;
  };
  // The bytes the next checkpoint writes whole however few the changes: the memory layout's
  // store image and index snapshots; a disk-first collection's changed index files (its record
  // file takes only the changed pages). An estimate from the current sizes, under the index locks
  // held shared for a moment.
  uint64_t checkpoint_rewrite_bytes() const;
  RunningCheckpoint begin_running_checkpoint();
  void write_running_checkpoint(RunningCheckpoint& cp);
  CheckpointOutcome finish_running_checkpoint(RunningCheckpoint& cp);
  void abandon_running_checkpoint(RunningCheckpoint& cp);

  // Marks the store degraded: a logged write that must not be lost (a transaction's, whose
  // commit goes on) did not reach the record file, or its record flag could not be written.
  // Only the log holds it now, so from then on `flush_store` fails and the log is kept for the
  // next open to repair the store. Never cleared while the collection is open.
  void mark_degraded() { degraded_.store(true, std::memory_order_release); }
  bool degraded() const { return degraded_.load(std::memory_order_acquire); }
  // What `flush_store` and `checkpoint` fail with while the store is degraded.
  EngineError degraded_error() const;

  // Refuses every later write: the log holds a write that the collection in memory lacks and
  // the next open will apply (one whose batch could not be taken back after its store write
  // failed). A write checked against the memory state now (a unique value, a version) could
  // contradict it once replayed. Never cleared while the collection is open.
  void refuse_writes() { writes_refused_.store(true, std::memory_order_release); }
  // Success unless `refuse_writes` was called; then an Io error naming the collection.
  Result<void> check_writes_taken() const;
  // Refuses every later read: a transaction commit applied its writes here and then failed, so
  // what memory holds will never be durable and no reader may take it for committed data.
  // Never cleared while the collection is open.
  void refuse_reads() { reads_refused_.store(true, std::memory_order_release); }
  // Success unless `refuse_reads` was called; then an Io error naming the collection.
  Result<void> check_readable() const;

  // For a write that failed after its log append: takes its batch back from the log
  // (`Wal::retract`) so that no replay applies it, and returns `error`, which the caller
  // returns. When the batch cannot be taken back, one "[talvo] " line on standard error says so
  // (a replay may then apply the write).
  std::unexpected<EngineError> fail_logged_write(const WalBatchPlace& batch, EngineError error);

  // The WORM check of update and delete over `ids` at the current time.
  Result<void> check_worm(std::span<const uint64_t> ids) const;

  // ---- Index questions of the layers above ------------------------------------------------

  // Which indexes exist, read under every index lock held shared. Index builds hold the write
  // gate exclusively, so the answer holds for a writer that shares the gate.
  IndexSurvey survey_indexes() const;
  // Whether `path` has a published field index (takes the field-index lock shared).
  bool has_field_index(std::string_view path) const;
  // The planner's candidate ids for `filter` (`plan_filter_candidates`), taking the field and
  // composite locks shared for the planning only.
  CandidateSet filter_candidates(const Filter& filter) const;

  // ---- Applying writes (apply_writes.cc) ---------------------------------------------------
  //
  // The one step that files a write in the indexes: inserts, bulk inserts, updates, deletes and
  // transaction commits all go through `file_change`, so an index kind is maintained in one
  // place.

  // Files `change` in every index kind. The caller holds the field lock exclusively in
  // `field_lock` and the composite, text and vector locks exclusively in `others` (the same
  // object when one hold covers them); the geo lock is taken here unless `others` holds it
  // exclusively too. Never fails: a vector of the wrong size is left out of that index.
  void file_change(IndexLocks& field_lock, IndexLocks& others, const DocumentChange& change) const;
  void file_change(IndexLocks& locks, const DocumentChange& change) const {
    file_change(locks, locks, change);
  }
  // `file_change` of each change, all under `locks` (the field lock exclusively among them), for
  // changes that each name a different document: the same outcome, with each field index taking
  // the batch grouped by key.
  void file_changes(IndexLocks& locks, std::span<const DocumentChange> changes) const;

  // Writes a committing transaction's records ahead of its application (`BTreeStore::stage_put`
  // and `stage_remove`), so that a store that cannot take them fails the commit before any of it
  // is visible. Fails with the first failure (naming the file): nothing a read sees has changed,
  // and the records written before it are pending ones no open takes. Precondition: as for
  // `apply_commit_writes`, with the commit's `PendingCommit` held until it finishes.
  Result<void> stage_commit_writes(std::span<PreparedWrite> writes);
  // Applies a committing transaction's staged writes in order to the store (each recorded in
  // `journal`), every index and the caches, with every index lock held exclusively. Fails only
  // when the store refuses a staged write (it was replaced meanwhile, which the pending commit
  // rules out): the other writes are applied and the commit must fail with the error returned.
  // Precondition: `stage_commit_writes` succeeded on `writes`; the caller holds the collection's
  // write gate shared, and the engine's exclusively.
  Result<void> apply_commit_writes(std::span<PreparedWrite> writes, WriteJournal& journal);
  // Makes a committed transaction's pending records live (`BTreeStore::finish_journal`); a
  // failure is reported through `commit_store_failed`. Never fails: the commit is whole in
  // memory and in its log, which the store then needs at the next open.
  void finish_commit(const WriteJournal& journal);
  // A store step of a committed commit failed: the log still holds the write,
  // so the collection is marked degraded (its log is kept for the next open to repair the
  // store) and one "[talvo] " line names the step and the error.
  void commit_store_failed(std::string_view step, const EngineError& e);
  // Whether a commit that applied writes here has not finished yet (compaction waits for none).
  bool commit_pending() const {
    return store_->pending_commits().load(std::memory_order_seq_cst) != 0;
  }

  // The unique check of a commit's write of `doc` under `id` (`CommitUniqueCheck::check`),
  // taking the field-index lock shared. `check` is (re)built over the overlay when it is empty
  // or the unique fields changed since it was built.
  Result<void> check_commit_unique(std::optional<CommitUniqueCheck>& check,
                                   const TxOverlay& overlay, uint64_t id,
                                   const JsonValue& doc) const;

  // ---- Inserts (insert.cc) ----------------------------------------------------------------

  // Inserts one document and returns its id. A non-object fails with `EngineError::NotAnObject`
  // before an id is taken. Otherwise takes the next id, sets the members (`set_insert_members`),
  // encodes the document and its record, checks the unique indexes, logs the insert (flushed
  // unless `wal_no_sync`), stores it, files it in every index and caches it as it reads back.
  // Holds the write gate shared. Fails, with nothing logged and the id handed back
  // (`give_back_ids`), with the encoding's error (`Codec`; a disk-first record of 16 MiB or more:
  // `document_too_large`) or `UniqueViolation`; with the id used up, with the log append's error
  // (nothing stored then). A record-file write that fails after the log append takes the log
  // record back and fails the insert with the file's error (the id stays used; nothing is filed
  // or cached).
  Result<uint64_t> insert(JsonValue doc);

  // Inserts prepared documents as one batch and returns their ids in input order (empty, with
  // nothing written, for an empty batch). Holds the write gate shared and the field, composite,
  // text and vector index locks exclusively throughout. Checks the unique indexes against the
  // store and within the batch, encodes every record, then logs the batch with one append and at
  // most one flush, stores it with one record-file write, files every document in the indexes
  // and, for batches of 1000 or fewer, caches them as they read back. Fails, with nothing logged
  // or stored, with `UniqueViolation`, the encoding's error (a disk-first record of 16 MiB or
  // more: `document_too_large`; one that would start at 1 TiB: the record file's invalid-data
  // `Io`; a bad stored form: `Codec`) or the log append's error. A record-file write that fails
  // after the append takes the batch back from the log and fails with the file's error, leaving
  // nothing stored, filed or cached. The ids of a batch refused before its log append are handed
  // back (`give_back_ids`, when the records' ids are consecutive); after it they stay used up.
  // With `cache_documents` false no document goes into
  // the cache, and records without a document are decoded only when an index needs them.
  Result<std::vector<uint64_t>> insert_batch(std::vector<BatchRecord> records,
                                             bool cache_documents = true);

  // ---- Update (update.cc, prepare_update.cc; the update block below the class has the rest) --

  // Changes the documents that match `filter` (all of them, or only the first when `one`) by
  // `update`: an object of update operators, or an array taken as a pipeline update. A
  // "$setOnInsert" member is dropped; nothing is ever inserted. Holds the write gate shared. A
  // document the update leaves equal is neither written nor counted and keeps its "_version";
  // every other one gets "_version" + 1 and is logged (one batch for the whole update), stored,
  // re-filed in the indexes whose keys changed and refreshed in the caches. The outcome lists
  // the written ids in selection order and, when `collect_events`, their new documents.
  // Fails with InvalidQuery ("update must be an object", "update must contain at least one
  // operator", the filter's or an operator's error), Codec (a stored document that does not
  // decode), WormLocked (a write-once locked match), UniqueViolation (against the index or
  // another document of the same update) or the log append's error; every failure comes before
  // the log append and leaves the collection as it was, except the record-file write of the new
  // versions (one append for all), which, when it fails, takes the log batch back and fails
  // with the file's error, the collection again as it was. A pipeline-style update runs under
  // `budget` when one is given (apply_pipeline_update), which also counts each new version the
  // update holds until its write; past it the update fails with the budget's InvalidQuery error,
  // before the log append.
  Result<UpdateOutcome> apply_update(const JsonValue& filter, const JsonValue& update, bool one,
                                     bool collect_events, MemoryBudget* budget = nullptr);

  // A transaction commit's preparation of one queued update (the caller holds the engine's
  // write gate exclusively, so nothing else writes meanwhile). Matches `filter` against the
  // stored documents as `overlay` shows them (a document the transaction already wrote is seen
  // in that version, one it deleted not at all) and against the overlay's documents that are
  // not stored yet; applies `update` to each match, sets its "_version" to the updated
  // document's "_version" + 1, checks the unique keys (`CommitUniqueCheck`: the indexes, the
  // other documents of this update and the overlay) and write-once locks, records the new
  // version in `overlay` and returns one Update write per match: stored matches in ascending id
  // order, then overlay-only ones in ascending id order. Writes nothing else. Fails as
  // `apply_update` does before its log append; the overlay may then hold some of the new
  // versions (the commit drops it). A pipeline-style update runs under `budget` when one is
  // given, which also counts each new version it keeps, as `apply_update` does.
  Result<std::vector<PreparedWrite>> prepare_update(const JsonValue& filter,
                                                    const JsonValue& update, uint64_t tx_id,
                                                    TxOverlay& overlay,
                                                    MemoryBudget* budget = nullptr) const;

  // An owned copy of the document `get_doc` gives, or nothing.
  std::optional<JsonValue> get_doc_owned(uint64_t id) const;

  // Writes the `.fidx` snapshot (field indexes, staging ones left out) and, for a memory-layout
  // store, the `.cidx` snapshot (composite indexes), stamped with the document count and the id
  // counter. Nothing for a collection without files. A snapshot that cannot be written is
  // removed (a missing snapshot only costs a rebuild at the next open) and the first such
  // failure returned, naming its file.
  Result<void> persist_indexes();
  // For a disk-first store only: rewrites the changed memory-mapped index files (field `.mfidx`
  // without staging ones, the text index, composite `.mcidx`, geo `.geoidx`), each under its
  // index lock held exclusively, in the lock order. A file that cannot be written is removed
  // (the next open rebuilds it), the others are still written, and the first failure is
  // returned, naming its file.
  // `with_fields` and `with_composites` false leave the mapped field and composite indexes out
  // (a checkpoint while running writes them itself).
  Result<void> persist_mapped_indexes(bool with_fields = true, bool with_composites = true);
  // For a disk-first store at a clean close, after `flush_store` and before the log is emptied:
  // saves the store's id map (`BTreeStore::save_id_map`) with the write gate held, so that the
  // next open need not read the record file. Nothing for other collections. Fails as
  // `save_id_map`; a failure only costs the next open its read of the record file.
  Result<void> persist_id_map();

  // ---- Compaction (compact.cc) -------------------------------------------------------------

  // Gives back the room of replaced and deleted records. Disk-first: rewrites the record file
  // with only the live records (`BTreeStore::compact_record_file`, whose failures it returns);
  // memory layout: rewrites the store's image (`BTreeStore::flush`; an in-memory collection
  // writes nothing). While a transaction commit is pending nothing is rewritten and both sizes
  // are 0. Then, in every case, rewrites the changed memory-mapped index files (their failures
  // are dropped) and counts the documents, with no store lock held, so the count includes writes
  // that landed meanwhile. Takes neither the write gate nor an index lock for the rewrite;
  // documents, versions, the log, indexes and caches are left as they are. `may_write`, when
  // given, is asked before the rewrite (once no commit is pending) and again before the index
  // files: its failure is returned and that step and the ones after it are not made.
  Result<CompactResult> compact(const std::function<Result<void>()>& may_write = {});

  // ---- Reads (fetch.cc, find.cc; the reads block below the class has the rest) -------------

  // The document under `id`: the cached one, else the stored bytes decoded (and cached). Null
  // when the id is absent or its bytes cannot be read or decoded. Never fails.
  SharedDocument get_doc(uint64_t id) const;
  // `get_doc` of each id, at the id's position (null where `get_doc` gives null). The misses are
  // read in one pass with the store's locks taken once and decoded from the bytes the store
  // lends (no copy of them up to 64 KiB), then cached as `get_doc` caches them. Never fails.
  std::vector<SharedDocument> get_docs(std::span<const uint64_t> ids) const;
  // The documents that match `query`, sorted, skipped and limited by `options`, found by one of
  // the `FindPlan`s (written to `plan` when given). Reads only; the document cache may gain
  // entries. Fails with the error of `compile_filter`, or, on the page scans (plans 1 and 7),
  // with the decoding error of a stored document that does not decode (every other plan leaves
  // such a document out).
  // With `charge` (a query's read), every document returned is charged to its budget, the large
  // scans charging as they read: once the budget refuses, the read stops and fails with the
  // budget's error.
  Result<std::vector<SharedDocument>> find_shared(const JsonValue& query,
                                                  const FindOptions& options,
                                                  FindPlan* plan = nullptr,
                                                  ReadCharge* charge = nullptr) const;
  // `find_shared` as owned documents, in the same order: a document whose handle is the last
  // reference is moved out, any other copied.
  Result<std::vector<JsonValue>> find(const JsonValue& query, const FindOptions& options,
                                      ReadCharge* charge = nullptr) const;

  struct Made {
    explicit Made() = default;
  };
  Collection(Made, Parts parts);

 private:
  friend class IndexLocks;

  // Ends the journals of the indexes `cp` copied (those still the ones copied) and forgets the
  // copies.
  void end_running_journals(RunningCheckpoint& cp);
  // `file_change` for the text, vector and geo indexes.
  void file_change_in_the_rest(IndexLocks& locks, const DocumentChange& change) const;

  // find_shared's plans; with `charge`, the large scans charge as they read.
  Result<std::vector<SharedDocument>> find_planned(const JsonValue& query,
                                                   const FindOptions& options, FindPlan* plan,
                                                   ReadCharge* charge) const;

  // Records the collection's saved index files (and, with `with_id_map`, its id map) that exist
  // now, each by its stamp, as the files the next open may take as they are
  // (collection/saved_files.h); the caller holds the write gate exclusively, after making them
  // all durable. Nothing for a collection without files, or when the record on disk says the
  // same already. Fails with the record's write error.
  Result<void> record_saved_files(bool with_id_map);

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
  std::atomic<uint64_t> last_commit_id_{0};
  std::atomic<bool> degraded_{false};
  std::atomic<bool> writes_refused_{false};
  std::atomic<bool> reads_refused_{false};
  IndexCatalogueFile catalogue_;
  // The record of saved files as last written durably; nothing when unknown. Guarded by
  // write_gate_ held exclusively.
  std::optional<SavedFiles> saved_files_written_;
  // Snapshot writes share one temporary file: one `persist_indexes` at a time.
  std::mutex persist_mu_;
  // What the `.fidx` and `.cidx` snapshots were last written from: the document count, the id
  // counter and each index's serial and edit count (and staging flag); empty when unknown.
  // Guarded by persist_mu_.
  std::vector<uint64_t> fidx_written_from_;
  std::vector<uint64_t> cidx_written_from_;
};

// Raises a collection's count of unfinished commits (`Collection::commit_pending`) for as long
// as it lives, so compaction leaves the store alone until the commit finishes or gives up.
class PendingCommit {
 public:
  explicit PendingCommit(Collection& c) : store_(&c.store()) {
    store_->pending_commits().fetch_add(1, std::memory_order_seq_cst);
  }
  PendingCommit(PendingCommit&& o) noexcept : store_(std::exchange(o.store_, nullptr)) {}
  PendingCommit(const PendingCommit&) = delete;
  PendingCommit& operator=(const PendingCommit&) = delete;
  PendingCommit& operator=(PendingCommit&&) = delete;
  ~PendingCommit() {
    if (store_ != nullptr) store_->pending_commits().fetch_sub(1, std::memory_order_seq_cst);
  }

 private:
  BTreeStore* store_;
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

// ==== Reads: document fetch, scans, index-driven find paths, find and count ================
// (fetch.cc, scan.cc, find_paths.cc, find.cc, count.cc)
//
// Every read takes only read locks of the collection, in the lock order, and holds none while
// work runs on the process-wide pool. A document that is absent, unreadable or undecodable is
// left out by every read that goes through `Collection::get_doc` or `fetch_filtered_record`.

// -- Document fetch (fetch.cc) --

// The document under `id` when it exists, decodes and matches `filter`. The stored bytes are
// read and tested first (a raw no-match is neither decoded nor cached); a document decoded
// here is cached. Never fails.
SharedDocument fetch_filtered_record(const Collection& c, const Filter& filter, uint64_t id);
// What a scan that needs no document may do with a record the raw test matches outright:
// `take(i, stored)` sees the stored bytes of position i (borrowed under the store's read locks:
// short, no calls into the store) and returns true when it used them as they are, false to have
// the document fetched as usual.
using RawTake = std::function<bool(size_t i, std::string_view stored)>;

// Positions [from, from + n) of a store listing (`BTreeStore::list_records`) that hold a
// batch's ids; no listing: the ids are looked up.
struct ListedBatch {
  const StoreListing* listing = nullptr;
  size_t from = 0;
};

// How a fetch uses the document cache. `Fill`: a cached document is used (tested against the
// stored bytes) and a decoded one is cached, as single reads do. `Bypass`: every document is
// decoded once from the stored bytes the store lends (in place, no copy of them for records up to
// 64 KiB) and is neither looked up nor cached; each returned handle is then the document's only
// reference. Scans and large results bypass, so they never push the working set out.
enum class CacheUse : uint8_t { Fill, Bypass };

// `fetch_filtered_record` of each id, into `out` at the id's position (null where there is no
// such document); the store's locks are taken once for the batch. A record that `take` (when
// given) used is left null in `out`. With `listed`, records are first read where the listing
// found them: those the raw test rejects or `take` uses cost no lookup, and the others are
// fetched by id as usual (so no document is made from bytes replaced since the listing).
// `cache` says whether the cache is used (see CacheUse).
void fetch_filtered_batch(const Collection& c, const Filter& filter, std::span<const uint64_t> ids,
                          std::vector<SharedDocument>& out, const RawTake& take = {},
                          ListedBatch listed = {}, CacheUse cache = CacheUse::Fill);

// Candidate sets up to this size are fetched through the cache by `fetch_candidates`.
inline constexpr size_t kCachedFetchMax = 32;

// The documents of candidate `ids` that exist, decode and match `filter` (not tested again when
// `covered` and the set is small), in the order of the ids, appended to `out` until it holds
// `limit`. Up to kCachedFetchMax ids are read through `Collection::get_doc` (the cache's working
// set of point reads); more are decoded from their stored bytes, tested there, and bypass the
// cache (CacheUse::Bypass). Never fails.
void fetch_candidates(const Collection& c, const Filter& filter, bool covered,
                      std::span<const uint64_t> ids, uint64_t limit,
                      std::vector<SharedDocument>& out);

// The cached document of `id`, or null; counted in the collection's cache statistics.
SharedDocument cached_doc(const Collection& c, uint64_t id);

// `docs` without its first `n` documents (all of them when `n` is at least their number), the
// rest in order; the dropped handles are released.
std::vector<SharedDocument> skip_shared_docs(std::vector<SharedDocument> docs, uint64_t n);

// Tests only: called by every cache fill of `Collection::get_doc` and `fetch_filtered_record`
// with the id after the stored bytes were read and before the cache is filled, and for each
// document a `CacheUse::Bypass` batch decoded, after the batch's reads (nothing: no hook). It
// runs with no store lock held. Set it while no read runs.
void set_fetch_fill_hook_for_testing(std::function<void(uint64_t)> hook);

// Tests only: called on the work pool's side task of an unindexed batch insert after it takes a
// shard of the batch's cache fill and before it fills it (nothing: no hook). Set it while no
// insert runs.
void set_batch_side_fill_hook_for_testing(std::function<void()> hook);

// -- Parallel scans, sort comparator and top-K (scan.cc) --

// The documents `fetch_filtered_record` gives for `ids`, in the order of the ids, fetched in
// parallel on the work pool without the cache (CacheUse::Bypass). With `charge`, each document is
// charged as it is fetched, and once the budget refuses the fetch stops: the documents are then
// some of them only, and the charge's budget says so. Never fails.
std::vector<SharedDocument> parallel_fetch_filtered(const Collection& c, const Filter& filter,
                                                    std::span<const uint64_t> ids,
                                                    ReadCharge* charge = nullptr);
// The same over every document of a store listing (`BTreeStore::list_records`), reading the
// records where the listing found them (see `fetch_filtered_batch`).
std::vector<SharedDocument> parallel_fetch_filtered(const Collection& c, const Filter& filter,
                                                    const StoreListing& listing,
                                                    ReadCharge* charge = nullptr);

// The number of `ids` whose documents exist, decode and match `filter`, counted in parallel on
// the work pool (what `fetch_filtered_record` returns). A record the raw test matches is counted
// when it decodes, without being decoded; nothing is cached. Never fails.
uint64_t parallel_count_filtered(const Collection& c, const Filter& filter,
                                 std::span<const uint64_t> ids);
// The same over every document of a store listing.
uint64_t parallel_count_filtered(const Collection& c, const Filter& filter,
                                 const StoreListing& listing);

// One candidate of a top-K selection: its sort keys, its id and the sort the keys were made
// under (shared by every entry of one selection; it must outlive their comparisons).
struct TopKEntry {
  SortKey keys;
  uint64_t id = 0;
  const SortSpec* sort = nullptr;
};

// True when `a` comes before `b` in the result: `compare_sort_keys` of their keys decides, then
// fewer keys, then the id (smaller first when the first key is ascending, larger first
// otherwise). Both entries must carry the same sort.
bool top_k_better(const TopKEntry& a, const TopKEntry& b);

// A binary max-heap of at most K entries under `top_k_better`: the worst kept entry on top.
using TopKHeap = std::vector<TopKEntry>;

// The sort keys of `doc` for a top-K selection: each path walks object members only ('.'
// splits it, empty segments included), a missing value is Null.
SortKey top_k_sort_keys(const JsonValue& doc, const SortSpec& sort);
// Adds `entry` when the heap holds fewer than `k` entries or `entry` is better than the top
// (which then leaves); otherwise drops it.
void top_k_push(TopKHeap& heap, TopKEntry entry, uint64_t k);
// Moves the entry at `pos` up while it is worse than its parent.
void top_k_sift_up(std::span<TopKEntry> heap, size_t pos);
// The heap's entries, best first.
std::vector<TopKEntry> top_k_into_sorted(TopKHeap heap);
// How many documents a find needs before it applies skip and limit: skip + limit (absent skip 0,
// absent limit 2^64 - 1), saturating at 2^64 - 1.
uint64_t find_budget(std::optional<uint64_t> skip, std::optional<uint64_t> limit);
// K of a top-K selection: `find_budget`, at least 1.
uint64_t top_k_size(std::optional<uint64_t> skip, std::optional<uint64_t> limit);

// The best `k` entries of the documents of `ids` that exist and match `filter`, selected in
// parallel on the work pool; each part keeps its own heap of at most `k` entries. A record the
// raw test matches gives its sort keys from its stored bytes when it decodes, without being
// decoded or cached. Never fails.
TopKHeap parallel_top_k_scan(const Collection& c, const Filter& filter, const SortSpec& sort,
                             uint64_t k, std::span<const uint64_t> ids);
// The same over every document of a store listing.
TopKHeap parallel_top_k_scan(const Collection& c, const Filter& filter, const SortSpec& sort,
                             uint64_t k, const StoreListing& listing);

// The full sort's order: true when `a` sorts strictly before `b`. Each path becomes a JSON
// pointer ("a.b" is "/a/b") resolved through objects and arrays; missing values are Null; the
// keys are ordered by `compare_sort_keys`. Neither handle may be null.
bool document_sort_less(const SortSpec& sort, const SharedDocument& a, const SharedDocument& b);

// Stable-sorts `docs` in the order of `document_sort_less`, computing each document's keys once.
void sort_documents(const SortSpec& sort, std::vector<SharedDocument>& docs);

// The last step of a find that holds every match: `docs` stable-sorted by `options.sort` (when
// there is one), then skipped and limited as `options` say.
std::vector<SharedDocument> sort_skip_limit(std::vector<SharedDocument> docs,
                                            const FindOptions& options);

// -- Index-driven find paths (find_paths.cc) --

// The operand of a $near or $nearSphere condition and the path it stands on.
struct NearCondition {
  std::string path;
  Condition::Near near;
};

// The filter's first $near/$nearSphere condition: the filter itself, or searched depth first
// through And nodes only.
std::optional<NearCondition> find_near_condition(const Filter& filter);

// Path -> value of the $eq conditions of the filter itself or of the direct children of a
// top-level And (a later condition on a path replaces an earlier one); nothing when none.
using EqualityMap = std::unordered_map<std::string, IndexValue>;
std::optional<EqualityMap> collect_equality_conditions(const Filter& filter);

// The entries of `equalities` whose path has a field index and is not `sort_path`.
using EqualityChecks = std::vector<std::pair<std::string, IndexValue>>;
EqualityChecks select_indexed_equalities(const EqualityMap& equalities,
                                         const FieldIndexMap& indexes, std::string_view sort_path);

// True when `checks` alone decide `filter`: it is made only of And nodes and $eq conditions each
// equal to one of the checks (false when there are no checks).
bool filter_is_equality_only(const Filter& filter, const EqualityChecks& checks);

// The values `equalities` holds for `paths`, in order. Precondition: every path is in the map.
std::vector<IndexValue> composite_prefix_values(std::span<const std::string> paths,
                                                const EqualityMap& equalities);

// The number of ids a field index files, and the set of them.
uint64_t field_index_id_count(const FieldIndex& index);
std::unordered_set<uint64_t> field_index_id_set(const FieldIndex& index);
// The store's ids (ascending) that are not in `indexed`.
std::vector<uint64_t> collect_unindexed_ids(const BTreeStore& store,
                                            const std::unordered_set<uint64_t>& indexed);
// Offers every id of the index in ascending key order, ids ascending within a key, until
// `visit` answers false.
void field_index_scan_ascending(const FieldIndex& index, IdVisitor visit);

// A find sorted on the single field `sort` by walking its index `sort_index` in key order
// (documents lacking the field first when ascending, last when descending, ascending ids among
// themselves), with the filter's equalities on other indexed fields checked in their indexes
// before a document is read. Skip and limit are applied. The caller holds the field-index read
// lock (`indexes` is the map it guards).
std::vector<SharedDocument> index_order_find(const Collection& c, const FieldIndexMap& indexes,
                                             const Filter& filter, const SortField& sort,
                                             const FieldIndex& sort_index,
                                             std::optional<uint64_t> skip,
                                             std::optional<uint64_t> limit);

// A find sorted on the last field of `index` whose other fields `equalities` pins: walks the
// index from that prefix in the sort's direction and collects matching documents until skip +
// limit are held (at least one); skip and limit are left to the caller. The caller holds the
// composite-index read lock.
std::vector<SharedDocument> composite_order_find(const Collection& c, const Filter& filter,
                                                 const CompositeIndex& index, bool descending,
                                                 const EqualityMap& equalities,
                                                 std::optional<uint64_t> skip,
                                                 std::optional<uint64_t> limit);

// What the index-stream visitors share during one walk; `Item` is what they collect.
template <class Item>
struct StreamContext {
  const Collection& collection;
  // The index answers the filter exactly: candidates are collected without testing it.
  bool covered = false;
  const Filter& filter;
  std::vector<Item>& out;
  uint64_t limit = 0;
};
using StreamCollector = StreamContext<SharedDocument>;
// The update-one stream's: candidates carry the stored bytes they were read from.
using UpdateStreamCollector = StreamContext<UpdateCandidate>;

// Visitors: each collects the document of `id` when it exists and matches (`_prefiltered` and
// the update candidate: unless the index covers the filter), and answers whether fewer than the
// limit are now held. They append before they compare, so a walk started with limit 0 still
// collects one.
bool collect_until_limit(StreamCollector& ctx, uint64_t id);
bool collect_until_limit_prefiltered(StreamCollector& ctx, uint64_t id);
bool collect_update_candidate(UpdateStreamCollector& ctx, uint64_t id);

// -- Find (find.cc) --

// The access path of one find, in the order the plans are tried.
enum class FindPlan : uint8_t {
  MatchAllPageScan = 1,
  IndexOrder = 2,
  CompositeOrder = 3,
  IndexStream = 4,
  NearExpansion = 5,
  CandidateScan = 6,
  FilteredPageScan = 7,
  ParallelTopK = 8,
  ParallelScan = 9,
  IdRoute = 10,  // tried before all of them: the filter fixes "_id" (id_route.h)
};

// -- Count (count.cc) --

// How a count was answered.
enum class CountRoute : uint8_t {
  Field,                // one condition on an indexed field, from the index
  FieldRange,           // conditions on one indexed field folded into one value or range
  Contradiction,        // two different $eq values on one field: 0 without any index
  PagedIntersection,    // $eq on several Paged indexes, their id sets intersected
  PostingIntersection,  // $eq on several Memory/Mapped indexes, mapped postings intersected
  CoveredCandidates,    // the size of a candidate set that answers the filter exactly
  Candidates,           // candidate documents read and tested
  ParallelScan,         // every document read and tested on the work pool
  IdRoute,              // the filter fixes "_id": its ids looked up (id_route.h), tried first
};

// The number of documents that match `query` (the engine answers the empty filter itself).
// Reads only; the document cache may gain entries. Fails with the error of `compile_filter`.
// `route`, when given, receives how the answer was found.
Result<uint64_t> count_matching(const Collection& c, const JsonValue& query,
                                CountRoute* route = nullptr);

// ==== Update: the update checks and the commit's scan callbacks ===========================
// (update.cc, prepare_update.cc)

// An update document checked as both update routines check it before anything else: an array is
// a pipeline update; an object must have members, and its "$setOnInsert" member is dropped from
// a copy (an update left empty becomes {"$set": {}}).
struct CheckedUpdate {
  bool pipeline = false;
  // Set when the update had to be copied.
  std::optional<JsonValue> copy;
  const JsonValue* original = nullptr;

  const JsonValue& value() const { return copy ? *copy : *original; }
};
// Fails with InvalidQuery "update must be an object" (neither object nor array), "update must
// contain at least one operator" (an empty object) or check_update_operator_names' failure (a
// replacement document), and with check_pipeline_update's failure for a pipeline that cannot
// run: so a mistaken update is refused even when no document matches. `update` must outlive the
// result.
Result<CheckedUpdate> check_update_document(const JsonValue& update);

// The dotted paths a checked update may change: "_version", then the member names of every
// operator's object ("$rename": also its string values, the new names). Nothing (any path may
// change) for a pipeline update, an unknown operator or an operator whose value is not an object.
std::optional<std::vector<std::string>> touched_update_paths(const CheckedUpdate& update);

// Whether a change at one path can change the value at the other: equal paths, or one is the
// other followed by '.' and more.
bool paths_related(std::string_view a, std::string_view b);

// Scan callbacks of a transaction commit's delete preparation and of the engine's find-one.
// Appends (id, a copy of `doc`); the scan goes on.
void commit_collect_match(std::vector<std::pair<uint64_t, JsonValue>>& out, uint64_t id,
                          const JsonValue& doc);
// When `doc` matches, appends a Delete write of `id` by `tx_id` (no bytes, new document null,
// old document a copy of `doc`).
void commit_check_candidate(const Filter& filter, uint64_t tx_id, uint64_t id, const JsonValue& doc,
                            std::vector<PreparedWrite>& out);
// When `doc` matches, puts a copy into `slot` and answers false (stop); else true.
bool find_one_check_match(const Filter& filter, std::optional<JsonValue>& slot,
                          const JsonValue& doc);
// An `IdVisitor` step of find-one over an index stream: when the document of `id` exists and
// matches (or `covered`), puts a copy into `slot` and answers false (stop); else true.
bool find_one_collect_candidate(const Collection& c, bool covered, const Filter& filter,
                                std::optional<JsonValue>& slot, uint64_t id);

// ==== Index commands: catalogue, creation, removal, text and vector search ===================
// (index_create.cc, index_drop.cc, text_search.cc, vector_search.cc)
//
// Each command takes an open collection (the engine resolves the name first). Builds hold the
// write gate exclusively (the plain field index: one chunk at a time), then the index locks in
// the lock order. Every command that changes which indexes exist rewrites the `.idx` catalogue
// while it still holds the index locks, so no other change slips in between the change and its
// rewrite; a failed rewrite takes the change back and fails the command, so memory and the
// catalogue always agree. Searches hold their index kind's lock shared until their documents
// are fetched.

// The catalogue of the live indexes, in six groups: published field indexes (map order),
// composite indexes (creation order), the text index, vector indexes, geo indexes, TTL
// definitions. Takes the index locks shared. Never fails.
std::vector<IndexInfo> index_catalogue(const Collection& c);
// Rewrites the `.idx` file with `index_catalogue` (durably; nothing for a collection without
// files). Fails with the file gate's error; the old file is then intact.
Result<void> write_index_metadata(Collection& c);

// The number of documents the plain field-index build files under one hold of the write gate.
inline constexpr size_t kIndexBuildChunk = 4096;
// Tests only: the chunk size of the plain field-index build (0 restores kIndexBuildChunk) and a
// hook it calls with no lock of the collection held: once the staging index is registered and
// after every chunk. Set it while no build runs.
void set_index_build_chunk_for_testing(size_t chunk, std::function<void()> between_chunks);

// Builds a plain field index over `field` while writes go on: it is registered at once under a
// hidden staging key (maintained by every write, invisible to lookups, the catalogue and the
// index files), the stored documents are filed in chunks, then it is published under `field`.
// Success without change when `field` already has an index (plain or unique). Fails with
// `InvalidQuery` "index field names may not contain NUL", or with the catalogue rewrite's error
// (the index is then withdrawn).
Result<void> create_index(Collection& c, std::string_view field);
// Builds a unique field index, all writes held off. Success without change when `field` has a
// unique index already; `IndexExists` when it has a plain one (which enforces nothing). Fails
// with `UniqueViolation` at the first duplicate key (two nulls included) or with the first
// JSON-text document that does not decode, leaving no index and no file; with the NUL refusal
// of `create_index`; or with the catalogue rewrite's error (the index is then withdrawn).
Result<void> create_unique_index(Collection& c, std::string_view field);
// Builds a composite index over `fields` (any number, used as given), all writes held off, and
// returns its name (the fields joined with "_"). An index of the same name over the same fields
// answers that name without change; one of that name over other fields ([a_b, c] against
// [a, b_c]) fails with `IndexExists`. Fails with the decoding error of a stored document or the
// catalogue rewrite's error, leaving no index.
Result<std::string> create_composite_index(Collection& c, std::vector<std::string> fields);

// Removes the index named `name` (catalogue names, tried by kind: field, composite, "_text",
// "_vec_" + field, "_geo_" + field, field + "_ttl") and then its own file, never following a
// link. Fails with `IndexNotFound` when nothing has that name, or with the catalogue rewrite's
// error (the index is then put back, files untouched).
Result<void> drop_index(Collection& c, std::string_view name);

// Builds the collection's text index over `fields`, all writes held off, saving its file every
// 200,000 documents (disk-first) and at the end. Success without change when an index over the
// same fields exists; `IndexExists` "_text" when one over other fields does. Fails with the
// decoding error of a stored document (nothing installed, a partly written file removed) or
// the catalogue rewrite's error (the index is then withdrawn).
Result<void> create_text_index(Collection& c, std::vector<std::string> fields);
// The best `limit` documents for `query` by BM25 over the text index, each with "_score" set
// (replaced in place, or appended). A document gone since it was indexed is left out. Fails with
// `InvalidQuery` when the collection has no text index.
Result<std::vector<JsonValue>> text_search(const Collection& c, std::string_view query,
                                           uint64_t limit);

// Builds a vector index over `field`, all writes held off; it lives in memory only. Success
// without change when the field has an index of the same dimension and metric; `IndexExists`
// "_vec_<field>" when it has one of another. Fails with the decoding error of a stored document
// (nothing installed).
Result<void> create_vector_index(Collection& c, std::string_view field, uint64_t dimension,
                                 VectorMetric metric);
// The `limit` documents nearest to `query` by the index of `field` (exact below 1000 vectors,
// through the graph above), nearest first, each with "_similarity" then "_distance" set as
// 32-bit float texts (null when not finite). Fails with `InvalidQuery` when the field has no
// index or the query's length differs from its dimension.
Result<std::vector<JsonValue>> vector_search(const Collection& c, std::string_view field,
                                             std::span<const float> query, uint64_t limit);

}  // namespace talvo
