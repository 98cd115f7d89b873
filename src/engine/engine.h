// Engine: one open database directory and everything in it.
//
// `Engine::open` builds the engine and recovers the database: it takes the folder's lock (one
// engine at a time per folder, across processes and within one), refuses collection files of the
// older `.dat` layout, opens the blob store and the blob search index, reads the commit log and
// starts its writer, and opens every collection whose write-ahead log still holds records (so
// they are replayed before any command runs). Any other collection is opened on its first use by
// `get_or_open_collection`, the only way from a collection name to a `Collection`.
//
// Ownership: the engine lives behind a `std::shared_ptr`; it owns the map of open collections
// (one shared handle per name), the blob store and blob search index, the commit-log writer, the
// snapshot registry, the change hub, the transaction tables and, with point-in-time recovery on,
// the sequence allocator. Dropping the last handle runs the shutdown (checkpoint every
// collection, clear the commit log) and then releases the parts in a fixed order, the commit-log
// writer last of the parts and the folder's lock after everything.
//
// Concurrency: every operation may run on any thread at once. Locks, in the order they are
// taken: a name's opening lock, then the open-collection map's reader-writer lock (the mutex of
// the opening-lock table is taken alone, for its lookup only); the engine's write gate (shared
// by every write, exclusive while a snapshot is registered, while a commit validates, resolves,
// logs and applies, and while a backup writes its archive), then a collection's own locks; a
// commit's turn lock after the gate is let go. A backup takes the map's read lock while it holds
// the gate; nothing takes the gate while it holds the map's lock. The transaction map's
// reader-writer lock (shared by the operations on a transaction, exclusive to add or remove one)
// comes before one transaction's own mutex; the expired-id set's mutex and the document lock
// table's are taken with no transaction lock held, one at a time.
//
// Where the members live, one concern a file: engine_open.cc (`open`; the opening steps stand
// alone in open_folder.h), engine_collections.cc (routing and collection commands),
// engine_documents.cc (reads, updates and deletes by name), engine_insert.cc (inserts),
// engine_indexes.cc (index commands and compaction, by name and by itself), engine_transactions.cc
// (open transactions), engine_commit.cc (the commit), engine_aggregate.cc (pipelines),
// engine_shutdown.cc (the shutdown).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "blob/blob_store.h"
#include "collection/collection.h"
#include "engine/auto_compact.h"
#include "engine/change_stream.h"
#include "engine/commit_log.h"
#include "engine/links.h"
#include "engine/open_folder.h"
#include "engine/snapshot.h"
#include "engine/transaction.h"
#include "error.h"
#include "index/index_persist.h"
#include "query/find_options.h"
#include "settings.h"
#include "storage/crypto.h"
#include "storage/gsn.h"
#include "text/blob_search.h"
#include "text/fts.h"
#include "text/fts_worker.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/nestable_shared_mutex.h"

namespace talvo {

// A commit waiting in the group commit's queue (engine_commit.cc).
struct CommitSlot;
struct LogFlushRound;

// The choices of the program that opens an engine; everything else comes from the settings.
struct EngineOptions {
  // The PDF text helper program `talvo-extract`; empty: `default_extract_program()`.
  std::string extract_program;
};

// ---- The engine --------------------------------------------------------------------------------

class Engine {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Opens the database directory `data_dir` (created with its parents when missing; kept as
  // given, not made absolute) with the optional key. Runs the opening steps in order on the
  // caller's thread and returns at the first failure with its error, after releasing what it
  // built (a failure after the engine is assembled leaves `_tx_commit_log` as it was). The
  // folder's lock is taken before anything in it is read or written: while another engine (in
  // any process) has the folder open, this fails at once with `lock_database_folder`'s error and
  // changes nothing.
  static Result<std::shared_ptr<Engine>> open(const fs::Path& data_dir, EncryptionKeyPtr key,
                                              const EngineOptions& options = {});

  explicit Engine(Private);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Runs the shutdown, then releases the parts in the fixed order.
  ~Engine();

  // ---- Routing and collection commands (engine_collections.cc) ----
  //
  // Take a name's opening lock, then the open-collection map's lock; none takes the write gate.

  // The open collection `name`, opening (and so recovering, or creating) it on first use. Fails
  // with `CollectionNotFound` for a name that cannot name a collection (nothing is touched),
  // with the opening's error (nothing is registered; a later call tries again), or with
  // `Collection::check_readable`'s error once a failed commit applied writes to it.
  Result<std::shared_ptr<Collection>> get_or_open_collection(std::string_view name);
  // The lock that serialises opening, creating and dropping `name`.
  std::shared_ptr<std::mutex> collection_open_lock(std::string_view name);
  // Success unless a collection limit is set and a new collection would pass it.
  Result<void> check_collection_limit(std::string_view name);
  // Success unless a document limit is set and `incoming` more documents would pass it.
  Result<void> check_document_limit(const Collection& collection, uint64_t incoming);

  // The open names and the collections found in the folder, sorted by bytes, each once.
  std::vector<std::string> list_collections();

  // The open collections in name order, with the open-collection map's read lock: for as long as
  // the result lives no collection is opened, created or dropped (those wait). The caller must not
  // open, create or drop a collection while holding it.
  struct OpenCollections {
    std::shared_lock<std::shared_mutex> lock;
    std::vector<std::shared_ptr<Collection>> collections;
  };
  OpenCollections hold_open_collections() const;
  // Opens (recovering) or creates `name`; fails with `CollectionExists` when it is open already.
  Result<void> create_collection(std::string_view name);
  // Closes `name` and removes its files. Refused with `WormLocked` while a document of it holds
  // a write-once lock. A name neither open nor on disk succeeds.
  Result<void> drop_collection(std::string_view name);

  // ---- Reads by name (engine_documents.cc) ----
  //
  // Resolve the name (its error is returned unchanged) and take only the collection's read locks.

  // The matching documents after sort, skip and limit (`Collection::find`).
  Result<std::vector<JsonValue>> find(std::string_view name, const JsonValue& query,
                                      const FindOptions& options);
  // Every matching document, in the order of the collection's plan. With `charge` (a read of a
  // query run), the documents are charged as they are read and the read stops with the budget's
  // error once it passes it; an allocation failure is then left to the run, which names the stage
  // that read.
  Result<std::vector<JsonValue>> find_matching(std::string_view name, const JsonValue& query,
                                               ReadCharge* charge = nullptr);
  // The number of matching documents; an empty query object answers the store's document count
  // without compiling a filter. A query that is not an object fails with `InvalidQuery`.
  Result<uint64_t> count(std::string_view name, const JsonValue& query);
  // The collection's index definitions, in the order its catalogue file lists them.
  Result<std::vector<IndexInfo>> list_indexes(std::string_view name);

  // ---- Documents by name (engine_insert.cc; find-one, delete and update: engine_documents.cc) --
  //
  // Every write checks `check_writable` first and holds the write gate shared while it changes
  // the collection, whose own locks it then takes.

  // Inserts `document` (an object) and returns its id, holding the write gate shared. Fails
  // with the name's, the document limit's or `Collection::insert`'s error.
  Result<uint64_t> insert(std::string_view name, JsonValue document);
  // Inserts `documents` as one batch and returns their ids in input order: one reserved id
  // range, "_id"/"_version" set, the documents encoded (on the work pool from 501 when the
  // collection has no unique index) and written by one `Collection::insert_batch`. An empty list
  // answers at once without touching the collection. A non-object fails the batch with
  // `NotAnObject` before ids are reserved; any failure writes nothing, and one met before the
  // log append (an encoding error, a record over the limit, a unique violation) hands the ids
  // back when no other insert took one since.
  Result<std::vector<uint64_t>> insert_many(std::string_view name,
                                            std::vector<JsonValue> documents);
  // `insert_many` of documents given as JSON text, each read straight into its stored form
  // (no value tree is built unless an index or a change-event subscriber needs the documents).
  // The outcome is that of `parse_json` of every text and then `insert_many`: the same stored
  // bytes, and on failure the same error — the first text the reader refuses (its message), else
  // the name's or the document limit's error, else `NotAnObject`, else the first document's
  // encoding error. As with `insert_many`, a batch that fails writes nothing, and one refused
  // before the log append (a text refused included) hands its ids back. Documents loaded this way
  // are not put into the document cache (a bulk load would only flood it).
  Result<std::vector<uint64_t>> insert_many_text(std::string_view name,
                                                 std::span<const std::string_view> texts);

  // The first matching document (see `collection_find_one`), or nothing.
  Result<std::optional<JsonValue>> find_one(std::string_view name, const JsonValue& query);
  // Deletes the matching documents (with `only_first`, at most one) and returns how many went,
  // holding the write gate shared. See `collection_delete` for the order and the failures.
  Result<uint64_t> remove(std::string_view name, const JsonValue& query, bool only_first);
  // Changes the matching documents by `update` (see `Collection::apply_update`) holding the
  // write gate shared; returns how many were written. `update_one` changes at most one.
  Result<uint64_t> update(std::string_view name, const JsonValue& query, const JsonValue& update);
  Result<uint64_t> update_one(std::string_view name, const JsonValue& query,
                              const JsonValue& update);

  // ---- Transactions (engine_transactions.cc) ----
  //
  // Optimistic: writes are queued as `TxOp`s and reads record the "_version" they saw; nothing
  // is locked between the operations of a transaction, and the commit finds the conflicts. Each
  // operation on a transaction first resolves its collection (and runs its find) and only then
  // looks the transaction up, so their failures come first and leave the transaction as it
  // was. An id that names no open transaction fails with `TxExpired` while it is among the 1024
  // largest expired ids, else with `TxNotFound`; a transaction idle for at least
  // `tx_max_idle_ms` (0: no limit) is expired by the lookup, which then fails with `TxExpired`.

  // Registers an empty transaction and returns its id (ids count from 1 at every open). With an
  // idle limit, first expires the idle transactions that no operation is using at that moment.
  uint64_t begin_transaction();
  // The documents `find` gives, sorted, skipped and limited by `options`. Every match, before
  // the skip and the limit, with an unsigned "_id" records a read of that id's current
  // "_version".
  Result<std::vector<JsonValue>> tx_find(uint64_t tx_id, std::string_view name,
                                         const JsonValue& query, const FindOptions& options = {});
  // Reserves an id from the collection's counter (used up even when the lookup then fails) and
  // queues the insert of `document` as given (checked at commit); returns the id.
  Result<uint64_t> tx_insert(uint64_t tx_id, std::string_view name, JsonValue document);
  // Records the reads of the matches of `query` as `tx_find` does and queues the update or the
  // delete. An update that `check_update_document` refuses is refused here, before anything is
  // read or queued; the rest of what an update does is checked at commit.
  Result<void> tx_update(uint64_t tx_id, std::string_view name, const JsonValue& query,
                         const JsonValue& update);
  Result<void> tx_delete(uint64_t tx_id, std::string_view name, const JsonValue& query);
  // Discards the transaction with its queued writes; success also when the id names none. The
  // id is not remembered: a later use of it fails with `TxNotFound`.
  Result<void> rollback_transaction(uint64_t tx_id);
  // Discards the transaction (nothing when it is gone already) and remembers its id as expired.
  void expire_transaction(uint64_t tx_id);
  // Adds the id to the expired set, which keeps the 1024 largest.
  void remember_finished_tx(uint64_t tx_id);
  // The open transaction `tx_id`, or null. Its fields are read under its `mu`.
  std::shared_ptr<Transaction> open_transaction(uint64_t tx_id);

  // Tests only: the clock the idle rule reads (nothing: the steady clock). Set it while no
  // transaction operation runs.
  void set_tx_clock_for_testing(std::function<Transaction::Clock::time_point()> clock);

  // ---- Transaction commit (engine_commit.cc; resolution: tx_resolve.h; test seams: tx_commit.h)
  //
  // Takes the transaction out of the table (it is not open afterwards, whatever the outcome),
  // checks its idle expiry, opens the collections it touched, and under the write gate held
  // exclusively validates its reads, resolves its queued writes (tx_resolve.h), logs them
  // unflushed under its id and applies them (stores, indexes, caches; new disk-first records
  // pending). A collection dropped since it was opened is opened anew under the gate, so the
  // commit never writes into removed files. Then, outside the gate, flushes the written logs,
  // then hands the id to the commit log in the order of application, and makes the pending
  // records live and tombstones the ones they replaced. Fails with `TxNotFound` or `TxExpired`,
  // the opening error of a collection, `TxConflict` (expected and found "_version"), the
  // resolution's error or a log append's error: nothing applied (the batches already in other
  // logs are taken back). A failure after the application (a log flush, the commit log's
  // persist) leaves the writes visible and marks the engine failed (see `check_writable`); its
  // id never reaches the commit log and its logs get a revoking mark, so no later open shows
  // them.
  Result<void> commit_transaction(uint64_t tx_id);
  // `commit_transaction`, then the transaction's document locks released whatever the outcome.
  Result<void> commit_and_release_locks(uint64_t tx_id);
  // Success unless a commit failed after applying its writes; from then on every write (inserts,
  // updates, deletes, commits, index creation and removal, collection creation and removal,
  // compaction) fails with the `Io` error "a transaction commit failed after applying its
  // writes; reopen the database", reads go on, and the shutdown writes no checkpoint and no
  // index file. Every write path of the engine calls it before it changes anything.
  Result<void> check_writable() const;

  // ---- Index commands by name (engine_indexes.cc) ----
  //
  // Each resolves the collection first (opening or creating it; its error is returned unchanged)
  // and then runs the collection's command of the same name (collection.h), whose results and
  // failures it passes on (`list_indexes` is with the reads above). None takes the engine's
  // write gate: a build holds the collection's own gate, which keeps that collection's writes
  // out.

  Result<void> create_index(std::string_view name, std::string_view field);
  Result<void> create_unique_index(std::string_view name, std::string_view field);
  // The composite index's name (the fields joined with "_").
  Result<std::string> create_composite_index(std::string_view name,
                                             std::vector<std::string> fields);
  Result<void> create_text_index(std::string_view name, std::vector<std::string> fields);
  Result<void> create_vector_index(std::string_view name, std::string_view field,
                                   uint64_t dimension, VectorMetric metric);
  Result<void> drop_index(std::string_view name, std::string_view index_name);
  // Best first, each with "_score".
  Result<std::vector<JsonValue>> text_search(std::string_view name, std::string_view query,
                                             uint64_t limit);
  // Nearest first, each with "_similarity" and "_distance".
  Result<std::vector<JsonValue>> vector_search(std::string_view name, std::string_view field,
                                               std::span<const float> query, uint64_t limit);

  // ---- Compaction by name (engine_indexes.cc) ----

  // Resolves `name` as the index commands do and compacts the collection
  // (`Collection::compact`), passing on its result and failures. Holds the name's opening lock
  // while it runs, so that creating or dropping the collection waits for it, and the write gate
  // shared, as every write does.
  Result<CompactResult> compact(std::string_view name);
  // Compactions by itself (auto_compact.h) finished with success, and failed, since the engine
  // opened.
  uint64_t auto_compactions_done() const { return auto_compactor_.compactions_done(); }
  uint64_t auto_compactions_failed() const { return auto_compactor_.compactions_failed(); }

  // ---- Aggregation (engine_aggregate.cc) ----
  //
  // Runs `pipeline` (the JSON of a pipeline) over collection `name` and returns its output,
  // consistent as of one moment although writes go on: a snapshot is registered first (the
  // write gate held exclusively for the registration alone), the pipeline runs on live data,
  // and when a collection it read changed since the registration the result is that of
  // `aggregate_at_snapshot` instead. A pipeline ending in `$out` runs only as of the snapshot.
  // The registration is released on every path. Fails with the parser's InvalidPipeline error
  // (nothing registered), the live run's error (not retried), or the snapshot run's.
  Result<std::vector<JsonValue>> aggregate(std::string_view name, const JsonValue& pipeline);
  // The pipeline over `name` as of open snapshot `snapshot_id`, reading foreign collections as of
  // the snapshot. While `name` is unchanged since the snapshot (before and after the run) it takes
  // the live run's routes; otherwise it reads the collection's documents as the snapshot saw
  // them (through `find_at_snapshot`, with the leading `$match`'s filter when there is one) and
  // runs the remaining stages on those.
  // A `$out` at the end inserts a copy of each output document, without "_id" and "_version",
  // into its target (the way `insert` does: the write gate shared, refused after a failed
  // commit) and returns the output unchanged; the first failed insert ends it, the copies
  // inserted before it stay.
  Result<std::vector<JsonValue>> aggregate_at_snapshot(std::string_view name,
                                                       const JsonValue& pipeline,
                                                       uint64_t snapshot_id);
  // The memory one query may build (MemoryBudget): TALVO_QUERY_MEMORY_BYTES as read when the
  // engine opened, unless set since. A query past it fails with an InvalidQuery error naming
  // the budget and the setting; a std::bad_alloc that escapes a read or an aggregation anyway
  // becomes the command's OutOfMemory I/O error, and the engine goes on.
  uint64_t query_memory_bytes() const {
    return query_memory_bytes_.load(std::memory_order_relaxed);
  }
  // Sets the budget of the queries that start from now on (an embedding program's choice, or a
  // test's). 0 refuses every query that builds anything counted.
  void set_query_memory_bytes(uint64_t bytes) {
    query_memory_bytes_.store(bytes, std::memory_order_relaxed);
  }
  // ---- Checkpoints while running (log_checkpoint.cc) ----

  // A background thread ("talvo-checkpoint") looks at every open collection's log a few times a
  // second. Once a live log passes the log segment size (TALVO_WAL_SEGMENT_BYTES), or with
  // point-in-time recovery on once it has rotated since the last look, and once the log since the
  // last checkpoint is at least twice what the checkpoint rewrites whole
  // (`Collection::checkpoint_rewrite_bytes`), the collection is
  // checkpointed under the write gate held exclusively: every commit queued so far has finished,
  // every log states which commits are whole (the marks about to go with the log must not
  // matter to the next open), then `Collection::checkpoint` writes the store and the index files
  // and empties the log. A disk-first collection's checkpoint lets the gate go while the changed
  // field and composite index files are written, from copies taken at that point, and takes it
  // again to put them in place and let the log go of what the point covers
  // (`Collection::begin_running_checkpoint`). Nothing runs after a commit failed: the logs then
  // hold what only they may replay. A failed checkpoint is reported on standard error once (again
  // only after one has succeeded) and tried again when the log has grown by another segment.
  //
  // Tests only: one pass now, over every open collection whose log holds anything (only the
  // collection `only` when it is given), on the calling thread.
  void checkpoint_logs_for_testing(std::string_view only = {}) { checkpoint_pass(true, only); }
  // Tests only: one pass as the thread makes it (the logs that are due), on the calling thread.
  void checkpoint_due_logs_for_testing() { checkpoint_pass(false); }
  // Tests only: stops the thread for good, so that only the passes a test makes run.
  void stop_log_checkpoints_for_testing() { stop_log_checkpoints(); }
  // Tests only: `seam` runs in a disk-first collection's checkpoint while running, once the
  // index copies are taken and the gates let go, before the files are written. Set it while no
  // checkpoint runs.
  void set_checkpoint_seam_for_testing(std::function<void()> seam) {
    checkpoint_seam_ = std::move(seam);
  }

  // Tests only: `seam` runs inside `aggregate` between the live run and the change check. Set
  // it while no aggregation runs.
  void set_aggregate_seam_for_testing(std::function<void()> seam) {
    aggregate_seam_ = std::move(seam);
  }
  // The number of pipeline runs as of a snapshot since the engine opened.
  uint64_t snapshot_aggregation_runs() const {
    return snapshot_aggregation_runs_.load(std::memory_order_relaxed);
  }

  // ---- Parts ----

  const fs::Path& data_dir() const { return data_dir_; }
  const CommittedTxIds& committed_tx_ids() const { return committed_tx_ids_; }
  const std::shared_ptr<SnapshotRegistry>& snapshot_registry() const { return snapshot_registry_; }
  ChangeHub& change_hub() { return *change_hub_; }
  // Shared by every write while it changes a collection, exclusive while a snapshot is
  // registered, while a commit applies and while a backup writes its archive (backup.h).
  // Writer-preferring: once a registration waits, new writes wait behind it, so a stream of
  // overlapping writes cannot hold a registration off for ever.
  NestableSharedMutex& write_gate() { return write_gate_; }
  const std::shared_ptr<BlobStore>& blob_store() const { return blob_store_; }
  // The blob search index with its lock, shared with the full-text workers.
  const std::shared_ptr<BlobSearchIndex>& blob_search_index() const { return blob_search_index_; }
  // The full-text job queue of the object commands.
  FtsWorkerPool& fts_pool() { return *fts_pool_; }
  const std::shared_ptr<GsnAllocator>& gsn_allocator() const { return gsn_allocator_; }
  const EncryptionKeyPtr& encryption_key() const { return encryption_key_; }
  const LinkMap& links() const { return *links_; }
  uint64_t tx_max_idle_ms() const { return tx_max_idle_ms_; }
  uint64_t doc_cache_capacity() const { return doc_cache_capacity_; }
  // The commit log's writer; null only while the engine is being released.
  CommitLog* commit_log() { return commit_log_ ? &*commit_log_ : nullptr; }

 private:
  using CollectionMap = std::map<std::string, std::shared_ptr<Collection>, std::less<>>;

  // The handle under the map's read lock, or null.
  std::shared_ptr<Collection> lookup_open(std::string_view name) const;
  // Every open collection's handle, taken under the map's read lock.
  std::vector<std::shared_ptr<Collection>> open_handles() const;
  // The opening step shared by `get_or_open_collection` and `create_collection`, with the name's
  // lock held and the name not open: opens, sizes the cache, hands over the registry, publishes.
  Result<std::shared_ptr<Collection>> open_and_register(std::string_view name);
  // The update of `update` and `update_one`.
  Result<uint64_t> apply_update(std::string_view name, const JsonValue& query,
                                const JsonValue& update, bool one);

  // A write's collection, with the engine's write gate held shared (engine_commit.cc).
  struct WriteAccess {
    std::shared_ptr<Collection> c;
    std::shared_lock<NestableSharedMutex> gate;
  };
  // Resolves `name` for a write outside a transaction and takes the gate, once every commit
  // applied to the collection so far has finished: a write logged after a commit may carry
  // what the commit wrote, so it must never reach the log before that commit is whole there, and
  // it must not change a record the commit has yet to make live (the commit would then make a
  // deleted or replaced record live again). Refused while the engine is marked failed (a commit
  // waited for that failed included). A drop that took the gate between the lookup and the gate is
  // seen: the write goes to the collection the name opens now, never into the dropped one's removed
  // files.
  Result<WriteAccess> begin_write(std::string_view name);
  // Checkpoints and writes index files (engine_shutdown.cc).
  void shutdown();
  // The destructor's work: the shutdown, then the parts released in the fixed order.
  void close();
  // The compaction by itself of `c` (engine_indexes.cc): `compact` of an open collection, with
  // the same locks. Nothing once `c` is no longer the open collection of its name or the engine
  // is marked failed.
  Result<std::optional<CompactResult>> compact_by_itself(const std::shared_ptr<Collection>& c);

  // The checkpoints while running (log_checkpoint.cc): the thread's body, one pass (with
  // `every_log`, every log that holds records, else only those due; with `only`, that collection
  // alone), and one collection's.
  void run_log_checkpoints();
  void checkpoint_pass(bool every_log, std::string_view only = {});
  void checkpoint_while_running(const std::shared_ptr<Collection>& c);
  void stop_log_checkpoints();

  // The first steps of `commit_transaction`: takes the transaction out of the table (whatever
  // follows) and checks its idle expiry. Fails with `TxNotFound` or `TxExpired`.
  Result<TxCommitInput> take_transaction_for_commit(uint64_t tx_id);
  // Persists a commit group's log ids in the commit log (or the test seam standing in for it), on
  // the calling thread, flushed only with `flush`; fails when the commit log is closed or its
  // persist fails.
  Result<void> persist_commit_log_ids(std::span<const uint64_t> log_ids, bool flush);
  // The group commit (engine_commit.cc). `await_commit_group` returns the outcome of a queued
  // commit once a round (run by this thread or others) has settled it. `start_log_flush` takes
  // every queued commit into a round that flushes their logs side by side, which
  // `help_log_flush` works on and `finish_log_flush` ends (writing the ids into the commit log
  // and each commit's outcome, settling the group, passing the leadership on).
  Result<void> await_commit_group(const std::shared_ptr<CommitSlot>& slot);
  // `self` is the calling thread's own commit: it is awake already, so nobody wakes it.
  void start_log_flush(const CommitSlot* self);
  void help_log_flush(LogFlushRound& round, const CommitSlot* self);
  void finish_log_flush(LogFlushRound& round, const CommitSlot* self);
  // Whether every commit with a log id up to `id` has finished (made its records live, or given
  // up after a failure); commit_queue_mu_ held.
  bool commits_finished_to_locked(uint64_t id) const;
  // Waits until every commit with a log id up to `id` has finished, or the engine is marked
  // failed; takes commit_queue_mu_. A settled commit is not enough: until it has finished, its
  // records lie in the stores as pending, which a checkpoint must not make durable as they are
  // and a write must not change.
  void wait_commits_finished(uint64_t id);
  // Ends a commit queued with log id `id`, whatever its outcome, and wakes those waiting on it.
  void note_commit_finished(uint64_t id);
  // Flushes the commit log, then appends a commit mark carrying `settled_log_id_` to the log of
  // each collection given (those that flush their log), flushed: written before marks are lost
  // on purpose (a log emptied, a collection dropped), it keeps every commit settled so far whole
  // at the next open. Fails with the first error.
  Result<void> write_settled_marks(std::span<const std::shared_ptr<Collection>> collections);

  // A transaction found by `lookup_transaction`: the map lock shared and its own lock held,
  // released in reverse order when this goes.
  struct TxAccess {
    std::shared_lock<std::shared_mutex> map;
    std::shared_ptr<Transaction> tx;
    std::unique_lock<std::mutex> lock;
  };
  // Finds an open transaction, expires it when idle past the limit and refreshes its last
  // activity; fails with `TxNotFound` or `TxExpired`.
  Result<TxAccess> lookup_transaction(uint64_t tx_id);
  // The idle rule's clock.
  Transaction::Clock::time_point tx_now() const;
  // Runs the find of a transaction operation, looks the transaction up, notes the collection
  // and records the reads of the documents found, which it returns.
  Result<std::vector<SharedDocument>> tx_read(uint64_t tx_id, std::string_view name,
                                              const JsonValue& query, TxAccess& access);

  // The folder's lock. Declared first so that it is released last, after every other part (and
  // so every file) is closed.
  fs::File lock_file_;
  // Fields of the engine record; their release order is the destructor's, not this one.
  fs::Path data_dir_;
  EncryptionKeyPtr encryption_key_;
  std::shared_ptr<BlobStore> blob_store_;
  std::shared_ptr<BlobSearchIndex> blob_search_index_;
  std::unique_ptr<FtsWorkerPool> fts_pool_;
  std::optional<CommitLog> commit_log_;
  CommittedTxIds committed_tx_ids_;
  std::shared_ptr<GsnAllocator> gsn_allocator_;

  mutable std::shared_mutex open_collections_mu_;
  CollectionMap open_collections_;
  std::mutex collection_open_locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> collection_open_locks_;

  // 1 after every open: only the commit log carries committed ids from one run to the next.
  std::atomic<uint64_t> next_tx_id_{1};
  std::shared_mutex transactions_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Transaction>> transactions_;
  uint64_t tx_max_idle_ms_ = 0;
  std::mutex expired_tx_ids_mu_;
  std::set<uint64_t> expired_tx_ids_;
  std::function<Transaction::Clock::time_point()> tx_clock_;
  std::unique_ptr<ChangeHub> change_hub_;
  uint64_t doc_cache_capacity_ = 0;
  std::shared_ptr<SnapshotRegistry> snapshot_registry_;
  std::unique_ptr<DocLockTable> doc_locks_;
  std::shared_ptr<const LinkMap> links_;

  // Limits and flags that no operation changes (0 = no limit).
  const uint64_t max_collections_ = 0;
  const uint64_t max_documents_ = 0;
  const bool in_memory_ = false;
  const bool no_wal_sync_ = false;
  // When set, every expiry prints one line to standard error.
  const bool expiry_notice_ = false;

  // `aggregate` without the out-of-memory guard.
  Result<std::vector<JsonValue>> aggregate_guarded(std::string_view name,
                                                   const JsonValue& pipeline);

  std::function<void()> aggregate_seam_;
  std::function<void()> checkpoint_seam_;
  std::atomic<uint64_t> query_memory_bytes_{::talvo::query_memory_bytes()};
  std::atomic<uint64_t> snapshot_aggregation_runs_{0};

  NestableSharedMutex write_gate_;
  // The id a commit tags its log records with and hands to the commit log, taken under the write
  // gate so that ids follow commit order and the commit log only ever appends. 1 after every
  // open, like the transaction ids (0 tags writes outside transactions).
  uint64_t next_commit_log_id_ = 1;  // guarded by write_gate_ held exclusively
  // The group commit: commits waiting for their round (queued in commit order under write_gate_
  // held exclusively), whether a round has a leader, and the counts the shutdown waits on.
  std::mutex commit_queue_mu_;
  std::vector<std::shared_ptr<CommitSlot>> commit_queue_;  // guarded by commit_queue_mu_
  bool log_flush_leader_ = false;                          // guarded by commit_queue_mu_
  std::shared_ptr<LogFlushRound> log_flush_round_;         // guarded by commit_queue_mu_
  // Every commit with a log id up to here is whole on disk: its logs flushed, marks and all.
  std::atomic<uint64_t> settled_log_id_{0};
  uint64_t commits_queued_ = 0;   // guarded by commit_queue_mu_
  uint64_t commits_settled_ = 0;  // guarded by commit_queue_mu_
  // The log ids of the commits queued and not yet finished: their pending records are not all
  // live yet, or the commit has yet to give up after a failure. Guarded by commit_queue_mu_.
  std::set<uint64_t> unfinished_commits_;
  uint64_t last_queued_log_id_ = 0;  // guarded by commit_queue_mu_
  // Notified whenever commits settle or finish, with commit_queue_mu_.
  std::condition_variable commit_progress_signal_;
  // Set by a commit that failed after applying its writes; never cleared.
  std::atomic<bool> commit_failed_{false};
  // Set when the opening fails after the engine was assembled: its release keeps the commit log.
  bool opening_failed_ = false;

  // The checkpoints while running. The pass lock keeps one pass at a time (the thread's and a
  // test's); `log_watch_` is what the passes saw of each log.
  struct LogWatch {
    uint64_t rotation = 0;     // the log's next rotation number at the last checkpoint
    uint64_t retry_above = 0;  // after a failure: the live size to wait for before trying again
    bool failing = false;      // the last checkpoint failed and was reported
  };
  uint64_t log_checkpoint_bytes_ = 0;
  std::mutex checkpoint_pass_mu_;
  std::map<std::string, LogWatch, std::less<>> log_watch_;  // guarded by checkpoint_pass_mu_
  std::mutex checkpoint_thread_mu_;
  std::condition_variable checkpoint_thread_wake_;  // with checkpoint_thread_mu_
  bool checkpoint_thread_stop_ = false;             // guarded by checkpoint_thread_mu_
  std::thread checkpoint_thread_;
  // Stopped first at the release, before any collection closes.
  AutoCompactor auto_compactor_{
      [this](const std::shared_ptr<Collection>& c) { return compact_by_itself(c); }};
};

}  // namespace talvo
