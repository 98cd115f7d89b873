// The record store of a collection (`BTreeStore`), its storage options and what it needs of the
// layers above it.
//
// The store keeps each document's stored bytes under its unsigned 64-bit id, in one of two
// layouts chosen at open by `StorageOptions::disk_first`:
// - memory: every document's bytes in a concurrent map, written at each flush as one image file
//   "<name>.btree" (magic "TLBT", optionally sealed whole);
// - disk-first: the bytes in the append-only record file "<name>.bdat" (storage/record_file.h)
//   and only a concurrent map from id to `RecordLocation` in memory; "<name>.bdat.end" says how
//   far the record file was flushed (storage/record_end.h).
// Every write reaches the collection's write-ahead log before the store, so the store may lose
// recent writes at a crash. A write the store cannot make fails with the file's error and
// changes nothing (its caller then takes the log records back), so what the store maps is
// always what a reopen of its files finds. One step is put off instead of failed: when the old
// record of a replaced document cannot be marked deleted, the new record (later in the file)
// still wins at every open, and the old one is kept as owed; a remove of that id first marks
// the owed records, and an open marks every live record a later one of its id supersedes.
//
// While a snapshot is open, a write first hands the document's previous stored bytes (its
// pre-image) to the engine's snapshot registry, seen here only as `SnapshotPreImageSink`, so that
// readers of the snapshot keep seeing the old version.
//
// Ownership: the collection owns its store (not copyable, not movable). Concurrency: every
// operation may run on any number of threads at once, walks (`scan_id_batch`, `len`) included,
// also while writers change the maps. In the disk-first layout reads and writes of single
// documents hold the store lock shared; only a swap of the record file (compaction) holds it
// exclusively. Flushes of one store run one at a time. The store does not order two writes of
// one document against each other; its callers do.
//
// Compaction (`compact_record_file`) copies the records the store maps into a new file while
// reads and writes go on, then, under the store lock held exclusively, copies what was written
// or removed meanwhile and swaps the new file in, so documents wait for the swap alone, not for
// the copy. Until the new file has taken the old one's name, the old file and the maps are
// untouched; a reader that still holds the old file (a `StoreListing`) keeps it open and mapped
// until it lets go.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection/id_map_file.h"
#include "error.h"
#include "query/update.h"
#include "storage/crypto.h"
#include "storage/document.h"
#include "storage/record_end.h"
#include "storage/record_file.h"
#include "util/fs.h"
#include "util/sharded_map.h"

namespace talvo {

// ---- Snapshot pre-images ------------------------------------------------------------------

// Where a record store saves pre-images: implemented by the engine's snapshot registry, handed
// to a collection's store once, when the engine first hands the collection out. Both calls may
// come from any number of threads at once and must not call back into the record store.
class SnapshotPreImageSink {
 public:
  virtual ~SnapshotPreImageSink() = default;

  // The number of snapshots open now. The store reads it before each write: while it is 0, no
  // pre-image is read or saved.
  virtual uint64_t open_snapshot_count() const = 0;

  // Records the stored bytes document `id` of `collection` held before a write (nothing when it
  // did not exist or its old record could not be read) under the next version for that id, so
  // that snapshots opened before the write still read the old bytes. Does nothing while no
  // snapshot is open. Never fails. The store calls it before the write becomes visible to
  // readers, and not at all when the write failed.
  virtual void snapshot_record_version(std::string_view collection, uint64_t id,
                                       std::optional<BinaryJson> pre_image) = 0;
};

// ---- Storage options ----------------------------------------------------------------------

// A collection's store settings, chosen once per open. `disk_first` and `compress` change what
// the store does; the three compaction settings say when a disk-first store asks for a
// compaction by itself (`BTreeStore::watch_for_compaction`).
struct StorageOptions {
  bool disk_first = true;
  bool compress = false;
  bool auto_compact = true;
  uint64_t compact_min_bytes = 4194304;
  double compact_dead_ratio = 0.5;

  // The defaults the TALVO_ variables give (each read once per process).
  static StorageOptions from_environment();

  bool operator==(const StorageOptions&) const = default;
};

// The rules of the environment variables applied to a value (nothing = unset), testable
// without touching the environment.
// TALVO_DISK_FIRST and TALVO_AUTO_COMPACT: false only for "0", "off" or "false" (any case).
bool storage_default_on_from(std::optional<std::string_view> value);
// On exactly when TALVO_DISK_COMPRESSED is on and TALVO_DISK_UNCOMPRESSED is not.
bool storage_compress_from(std::optional<std::string_view> compressed,
                           std::optional<std::string_view> uncompressed);
// TALVO_COMPACT_MIN_BYTES: an optional '+' and digits within 64 bits, else 4194304.
uint64_t storage_compact_min_bytes_from(std::optional<std::string_view> value);
// TALVO_COMPACT_DEAD_RATIO: a decimal number strictly between 0 and 1, else 0.5.
double storage_compact_dead_ratio_from(std::optional<std::string_view> value);

// The variables, each read at its first call and fixed for the rest of the process.
bool storage_env_disk_first();
bool storage_env_compress();
bool storage_env_auto_compact();
uint64_t storage_env_compact_min_bytes();
double storage_env_compact_dead_ratio();

// The ".bopts" text: pretty JSON, the five members in declaration order, no final line break.
std::string storage_options_json(const StorageOptions& options);
// Parses ".bopts" text; nothing when it is not a JSON object of that shape (a key given twice,
// a value of the wrong type, text after the object). Unknown keys are skipped; missing members
// take their values for a missing member (`compress` then reads as true).
std::optional<StorageOptions> parse_storage_options(std::string_view text);
// Reads and parses the file; nothing when it cannot be read or does not parse.
std::optional<StorageOptions> load_storage_options(const fs::Path& path);
// Writes the file (durably) when it does not exist yet; an existing file is never rewritten.
// Failures are ignored: the next disk-first open tries again.
void save_storage_options(const fs::Path& path, const StorageOptions& options);
// The options of collection `name` in `dir`: its ".bopts" when usable, else the environment
// defaults with `disk_first` decided by which record file exists (".bdat" before ".btree").
// Never fails.
StorageOptions resolve_storage_options(const fs::Path& dir, std::string_view name);

// ---- Record store -------------------------------------------------------------------------

enum class StoreLayout : uint8_t { Memory, DiskFirst };

// The record flag of a record a transaction commit appended and has not yet finished: an open
// skips it like a deleted one.
inline constexpr uint8_t kRecordPending = 2;

// Record locations a transaction commit collects from its puts and removes in the disk-first
// layout: `written` records were appended with the pending flag (2) and become live only when
// the commit finishes (`BTreeStore::finish_journal`); `superseded` records stay live until then.
// The memory layout leaves it untouched.
struct WriteJournal {
  std::vector<RecordLocation> written;
  std::vector<RecordLocation> superseded;
};

// Stored bytes ready for `BTreeStore::put`, made by `BTreeStore::encode` (disk-first: compressed
// and sealed with the record file's settings and known to fit a record).
class EncodedRecord {
 public:
  // The length the record will have in the store.
  size_t size() const { return bytes_.size(); }

 private:
  friend class BTreeStore;
  explicit EncodedRecord(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

// A batch's records as `BTreeStore::encode_batch` leaves them for `put_batch`. Disk-first: the
// bytes of the one write (each record's header and stored bytes, one after another) and where
// each record starts in them; memory layout: the stored bytes of each document.
class EncodedBatch {
 public:
  EncodedBatch() = default;
  size_t size() const { return count_; }
  // Whether `put_batch` still takes the caller's bytes.
  bool borrows() const { return !borrowed_.empty(); }

 private:
  friend class BTreeStore;
  size_t count_ = 0;
  uint64_t stored_bytes_ = 0;  // the records' stored bytes, headers not counted
  std::string file_bytes_;  // the first `file_len_` bytes are the batch's one write
  size_t file_len_ = 0;
  std::vector<uint64_t> starts_;
  std::vector<std::string> values_;
  std::span<BinaryJson> borrowed_;  // memory layout with `keep`: taken by `put_batch`
  std::span<const BinaryJson> unlaid_;  // disk-first: the caller's bytes, not yet laid out
};

// One page of ids (`scan_id_batch`): ascending ids, and the highest id in the whole store when
// the page was taken (0 for an empty store).
struct IdBatch {
  std::vector<uint64_t> ids;
  uint64_t largest = 0;
};

// The buffers whole-store listings are built in (`list_records`), kept between listings: a
// listing of a large store takes tens of MB (48 bytes a document), which every count or find
// over the whole store would otherwise take from the allocator and give back, to be faulted in
// afresh by the next once the allocator has returned it to the system. One set is kept: a
// listing made while it is out builds in fresh buffers, and the larger of two given back stays.
// Any thread.
class ListingBuffers {
 public:
  struct Set {
    std::vector<std::pair<uint64_t, RecordLocation>> pairs;
    std::vector<std::pair<uint64_t, RecordLocation>> sorted;  // the id sort's second buffer
    std::vector<uint64_t> ids;
    std::vector<RecordLocation> locations;
  };

  // The kept buffers, emptied (fresh ones when they are out).
  Set take();
  // Keeps `set`'s buffers where they are larger than those kept.
  void give_back(Set set);

 private:
  std::mutex mu_;
  Set kept_;
};

// Every id of a store in ascending order (`list_records`) and, in the disk-first layout, where
// each record lay when listed, so that a whole-store scan reads the records without looking each
// id up again (`peek_listed`). Empty `locations` in the memory layout. A listing of the
// disk-first layout gives its buffers back to its store's ListingBuffers when it goes.
struct StoreListing {
  StoreListing() = default;
  StoreListing(StoreListing&&) noexcept = default;
  StoreListing& operator=(StoreListing&&) noexcept = default;
  StoreListing(const StoreListing&) = delete;
  StoreListing& operator=(const StoreListing&) = delete;
  ~StoreListing();

  std::vector<uint64_t> ids;
  std::vector<RecordLocation> locations;  // beside `ids`
  std::shared_ptr<const DataFile> file;   // the record file the locations lie in
  std::shared_ptr<ListingBuffers> buffers;  // where `ids` and `locations` go back to, if any
};

// The record file's length before and after a compaction; both 0 when it was skipped.
struct CompactSizes {
  uint64_t old_size = 0;
  uint64_t new_size = 0;
};

// The message of every write refused after a compaction whose new record file could not be
// opened again.
inline constexpr std::string_view kRecordFileReplacedMessage =
    "record file was replaced by compaction but could not be reopened; reopen the collection";

// Image format constants of the memory layout.
inline constexpr std::string_view kBtreeMagic = "TLBT";
inline constexpr uint16_t kBtreeVersion = 1;

class BTreeStore final : public RecordBytesReader {
 public:
  BTreeStore(const BTreeStore&) = delete;
  BTreeStore& operator=(const BTreeStore&) = delete;
  ~BTreeStore() override;

  // The store of an in-memory collection: memory layout, no folder, no files; its flush writes
  // nothing.
  static std::unique_ptr<BTreeStore> in_memory(std::string name);

  StoreLayout layout() const { return layout_; }
  bool disk_first() const { return layout_ == StoreLayout::DiskFirst; }
  const std::string& name() const { return name_; }
  // The database directory; empty for an in-memory collection.
  const fs::Path& folder() const { return folder_; }
  const StorageOptions& options() const { return options_; }
  const EncryptionKeyPtr& key() const { return key_; }
  // The sum of the stored lengths of the documents now in the store.
  uint64_t live_bytes() const { return live_bytes_.load(std::memory_order_relaxed); }

  // Fills the snapshot registry slot; only the first call has an effect.
  void set_snapshot_registry(std::shared_ptr<SnapshotPreImageSink> registry);

  // Transaction commits that applied writes here and have not yet finished their journals
  // (compaction waits for 0).
  std::atomic<uint64_t>& pending_commits() { return pending_commits_; }

  // Prepares stored bytes for `put`. Disk-first: encodes them with the record file's settings;
  // a result of 2^24 bytes or more fails with `document_too_large` (callers check before they
  // log, so nothing that cannot be stored reaches the log). Fails also with the sealing error.
  // Memory layout: the bytes as they are.
  Result<EncodedRecord> encode(BinaryJson bytes) const;

  // `encode` for a batch, in order. Disk-first: batches of 256 or more compress on the work
  // pool (the same bytes as one by one), and the records are laid out as the one write that
  // `put_batch` makes; `bytes` is left as it was. Memory layout: with `keep`, `bytes` is left as
  // it was until `put_batch` moves it into the store (the caller logs it in between, and keeps
  // it alive until then); otherwise it is moved out now. Besides the failures of
  // `encode`, fails with the record file's invalid-data `EngineError::Io` when the batch's last
  // record would start at or beyond 1 TiB after the file's present end.
  // With `defer_layout`, a disk-first store that neither compresses nor seals checks the limits
  // and leaves the copy into the write buffer to `lay_out` (any thread, before `put_batch`, with
  // `bytes` unchanged meanwhile), so the caller can log the batch at the same time; `put_batch`
  // lays out what is still left.
  Result<EncodedBatch> encode_batch(std::span<BinaryJson> bytes, bool keep,
                                    bool defer_layout = false) const;
  void lay_out(EncodedBatch& batch) const;

  // Stores new documents: the i-th record of `batch` under `ids[i]`; no id may be in the store
  // yet (nothing is replaced or tombstoned). While a snapshot is open, each id is first reported
  // to the registry with no pre-image. Memory layout: batches above 1000 go into the map in
  // parallel on the work pool. Disk-first: all records in one write at the file's end. A write
  // that fails, or a batch that would now reach past the 1 TiB offset limit, is cut back, leaves
  // every document of the batch out and fails with the record file's `EngineError::Io` naming
  // the file. The memory layout never fails.
  Result<void> put_batch(std::span<const uint64_t> ids, EncodedBatch batch);

  // A copy of the document's stored bytes, or nothing when the id is absent or its record
  // cannot be read.
  std::optional<BinaryJson> get_bytes(uint64_t id) const override;
  // Whether the store maps the id.
  bool contains(uint64_t id) const;

  // Calls `fn(std::string_view stored)` once with the document's stored bytes (as `get_bytes`
  // gives them) and returns true, or returns false when the id is absent or its record cannot be
  // read. For scans: the bytes are borrowed in place where they need no decoding (memory layout:
  // under the id's map shard lock; disk-first: an uncompressed, unsealed record inside the
  // record file's map, under the map lock), else decoded into a temporary. The view is valid
  // only during the call; `fn` must be short and must not call into the store.
  template <class F>
  bool peek_bytes(uint64_t id, F&& fn) const {
    bool found = false;
    peek_many(std::span(&id, 1), [&](size_t, std::string_view stored) {
      found = true;
      fn(stored);
    });
    return found;
  }

  // `peek_bytes` for a batch: calls `fn(i, stored)` for each position i of `ids` whose document
  // exists and reads. The store's locks are taken once for the batch; records that need decoding
  // are read after the others, so positions may come out of order.
  template <class F>
  void peek_many(std::span<const uint64_t> ids, F&& fn) const {
    if (layout_ == StoreLayout::Memory) {
      for (size_t i = 0; i < ids.size(); ++i) {
        documents_.visit(ids[i], [&](const BinaryJson& bytes) { fn(i, std::string_view(bytes)); });
      }
      return;
    }
    std::shared_lock lock(store_lock_);
    std::vector<std::pair<size_t, RecordLocation>> decode;  // read after the map lock is let go
    // The records of a batch lie apart in the file: each is requested a few records ahead of its
    // read, so that their cache misses overlap instead of following one another.
    std::vector<std::optional<RecordLocation>> locs;
    if (ids.size() > 1) {
      locs.reserve(ids.size());
      for (uint64_t id : ids) locs.push_back(locations_.get(id));
    }
    data_->with_map([&](std::string_view map) {
      constexpr size_t kAhead = 8;
      const auto request = [&](size_t k) {
        if (k >= locs.size() || !locs[k]) return;
        const uint64_t start = location_offset(*locs[k]);
        const uint64_t len = kRecordHeaderBytes + location_length(*locs[k]);
        const uint64_t end = std::min<uint64_t>({start + len, start + 4096, map.size()});
        for (uint64_t at = start; at < end; at += 64) __builtin_prefetch(map.data() + at);
      };
      for (size_t k = 0; k < kAhead; ++k) request(k);
      for (size_t i = 0; i < ids.size(); ++i) {
        request(i + kAhead);
        const auto loc = locs.empty() ? locations_.get(ids[i]) : locs[i];
        if (!loc) continue;
        if (const auto payload = data_->plain_payload(map, *loc)) {
          fn(i, *payload);
        } else {
          decode.emplace_back(i, *loc);
        }
      }
    });
    for (const auto& [i, loc] : decode) {
      if (auto bytes = record_read(*data_, loc)) fn(i, std::string_view(*bytes));
    }
  }

  // Every document's stored bytes for a bulk read (index rebuilds): calls `fn(id, stored)` once
  // for each document mapped when the call starts whose record reads, from the work arena's
  // threads at once, in no particular order. Ids and record places are taken in one pass over the
  // maps rather than looked up one by one, and disk-first records are read in file order. Ids
  // written or removed during the call may or may not be seen. `fn` must not call into the store.
  void peek_all_parallel(const std::function<void(uint64_t id, std::string_view stored)>& fn) const;

  // Every document once, in the order its bytes lie, calling `fn(id, stored)` on the calling
  // thread: disk-first, the records mapped when the walk starts, in record-file order (by
  // offset), so the file is read front to back; memory layout, the document map's own order
  // (not defined). Holds the store lock shared for the whole walk and, disk-first, the record
  // file's map lock shared for one step of records at a time (`fn` runs under both and must not
  // call into the store). The bytes are borrowed for the call: a mapped record neither
  // compressed nor sealed is handed over in place, any other mapped record decoded first, and a
  // record past the mapped length (appended since the file was mapped) read through the file.
  // Ids written or removed during the walk may or may not be visited. Fails with the first
  // record that cannot be read or decoded, naming the file; the walk stops there and both locks
  // are let go. The memory layout never fails.
  template <class F>
  Result<void> walk_in_file_order(F&& fn) const {
    if (layout_ == StoreLayout::Memory) {
      documents_.for_each(
          [&](uint64_t id, const BinaryJson& bytes) { fn(id, std::string_view(bytes)); });
      return {};
    }
    std::shared_lock lock(store_lock_);
    const std::vector<std::pair<uint64_t, RecordLocation>> places = places_in_file_order_locked();
    const EncryptionKey* key = data_->settings().key.get();
    size_t i = 0;
    bool past_map = false;
    std::optional<EngineError> failed;
    while (i < places.size() && !past_map && !failed) {
      data_->with_map([&](std::string_view map) {
        for (const size_t stop = std::min(places.size(), i + kWalkStepRecords); i < stop; ++i) {
          const auto& [id, loc] = places[i];
          const uint64_t start = location_offset(loc) + kRecordHeaderBytes;
          const uint64_t len = location_length(loc);
          // Records are sorted by offset, so every one after the first past the map is too.
          if (start + len > map.size()) {
            past_map = true;
            return;
          }
          if (const auto payload = data_->plain_payload(map, loc)) {
            fn(id, *payload);
            continue;
          }
          auto bytes = record_decode(key, map.substr(start, len));
          if (!bytes) {
            failed = std::move(bytes.error());
            return;
          }
          fn(id, std::string_view(*bytes));
        }
      });
    }
    for (; i < places.size() && !failed; ++i) {
      auto bytes = record_read_file(*data_, places[i].second);
      if (!bytes) {
        failed = std::move(bytes.error());
        break;
      }
      fn(places[i].first, std::string_view(*bytes));
    }
    if (failed) return fail(file_error(std::move(*failed)));
    return {};
  }

  // Every id of the store in ascending order; ids written or removed during the call may or may
  // not be listed.
  std::vector<uint64_t> list_ids() const;
  // `list_ids` with the records' locations (disk-first layout).
  StoreListing list_records() const;

  // `peek_many` for positions [from, from + n) of a disk-first listing: reads each record where
  // the listing found it, with no lookup by id, and calls `fn(i, stored)` with i counted from
  // `from`. A record replaced or removed since the listing gives the bytes it had then, so
  // callers must not cache documents made from them. Returns false without calling `fn` when
  // the listing has no locations or the record file has been swapped since.
  template <class F>
  bool peek_listed(const StoreListing& listing, size_t from, size_t n, F&& fn) const {
    if (listing.locations.empty()) return false;
    std::shared_lock lock(store_lock_);
    if (data_ != listing.file) return false;
    std::vector<size_t> decode;  // read after the map lock is let go
    data_->with_map([&](std::string_view map) {
      for (size_t i = 0; i < n; ++i) {
        if (const auto payload = data_->plain_payload(map, listing.locations[from + i])) {
          fn(i, *payload);
        } else {
          decode.push_back(i);
        }
      }
    });
    for (size_t i : decode) {
      if (auto bytes = record_read(*data_, listing.locations[from + i])) {
        fn(i, std::string_view(*bytes));
      }
    }
    return true;
  }

  // Stores the bytes under the id, replacing what it held. A record append that fails leaves the
  // document as it was and fails with the record file's `EngineError::Io` naming the file. An
  // old record that cannot be marked deleted is owed (see above); the put succeeds. With a
  // journal (disk-first), the new record is pending and the old one is listed instead of being
  // tombstoned. The memory layout never fails.
  Result<void> put(uint64_t id, EncodedRecord record, WriteJournal* journal = nullptr);
  // The two halves of a commit's `put` with a journal, so that a commit writes every record
  // before it makes any visible. `stage_put` appends the record pending (disk-first) and returns
  // where; nothing maps it, and unless `put_staged` follows, the next open skips it and a
  // compaction leaves it behind. Fails as `put`, changing nothing a read sees. The memory layout
  // writes nothing here (its place is 0). Precondition: a `PendingCommit` is held from the stage
  // to the finish, so that no compaction swaps the file meanwhile.
  Result<RecordLocation> stage_put(const EncodedRecord& record);
  // Maps document `id` to the record `stage_put` wrote at `staged` (disk-first; the memory layout
  // stores `record` now) and lists the records in `journal` as `put` does. Never fails.
  void put_staged(uint64_t id, EncodedRecord record, RecordLocation staged, WriteJournal& journal);
  // What a commit's `remove` with a journal may fail at, done ahead of it: the deleted marks
  // still owed for `id`. Fails with the file's error, changing nothing a read sees; after it the
  // `remove` of `id` with a journal fails only if the store was replaced.
  Result<void> stage_remove(uint64_t id);
  // Replaces or adds the documents of distinct `ids`, the i-th with `records[i]`: disk-first,
  // every record in one append at the file's end (written a megabyte at a time under the file
  // lock), then the old records marked deleted as `put` does. A failed append is cut back,
  // leaves every document as it was and fails as `put`. The memory layout never fails.
  Result<void> put_many(std::span<const uint64_t> ids, std::span<EncodedRecord> records);
  // Removes the id; an absent id is no error. With a journal (disk-first) the old record is
  // listed instead of being tombstoned. A tombstone (of the record or of one owed for the id)
  // that fails leaves the document in place and fails with the file's error.
  Result<void> remove(uint64_t id, WriteJournal* journal = nullptr);
  // Removes the documents of distinct `ids` (absent ones are skipped) and lists in `removed`
  // those it removed, in order. Disk-first: every record is marked deleted first; when one
  // cannot be, the marks already made are taken back, the error is returned and `removed` lists
  // only documents whose mark could not be taken back (they are gone, in the map as in the file;
  // normally none).
  Result<void> remove_many(std::span<const uint64_t> ids, std::vector<uint64_t>& removed);

  // Finishes a committed journal (disk-first): its written records become live and then its
  // superseded records deleted. Every flag is tried, except that no superseded record is marked
  // once a written one could not be made live (the next open would find neither version); the
  // first failure is returned, naming the file.
  Result<void> finish_journal(const WriteJournal& journal);

  // The `n` smallest ids in (cursor, bound], ascending, and the highest id of the store. Takes
  // no store lock; keeps at most `n` ids whatever the store's size.
  IdBatch scan_id_batch(std::optional<uint64_t> cursor, std::optional<uint64_t> bound,
                        size_t n) const;
  // The number of documents.
  uint64_t len() const;
  // The highest id whose bytes can be read, 0 when there is none. Never fails.
  uint64_t max_stored_id() const;
  // The highest id the store maps (readable or not), 0 when it is empty.
  uint64_t max_key() const;

  // Walks every document in ascending id order: the ids mapped when the walk starts, each looked
  // up again when its turn comes (gone: skipped; unreadable: skipped), handing `step` the id it
  // is stored under and its stored bytes. `step` answers true to go on, false to stop, or an
  // error, which ends the walk with that error. Holds no store lock between two documents.
  Result<void> for_each_document(
      const std::function<Result<bool>(uint64_t id, std::string_view bytes)>& step) const;

  // Makes the store durable: the memory layout writes its whole image (through "<name>.btree.tmp",
  // a rename and a folder flush; nothing without a folder), the disk-first layout flushes its
  // record file (and the folder, when a compaction's flush of it failed) and refreshes the
  // mapping. Fails with the error of any of these steps, naming the file, or, after a compaction
  // that could not reopen its file, with `kRecordFileReplacedMessage`; the caller must then keep
  // its write-ahead log.
  Result<void> flush();

  // The number of superseded records still owed a deleted mark (see above).
  size_t owed_tombstones() const;

  // What the open left out of the store: the bytes of a torn tail it cut off (disk-first: the
  // record file's; memory layout: the image's unreadable end, left on disk until the next
  // flush) and the live records it skipped because they do not decode or lack a usable "_id"
  // (disk-first). Index files written before the open may still list those documents.
  uint64_t bytes_cut_at_open() const { return cut_at_open_; }
  uint64_t records_skipped_at_open() const { return skipped_at_open_; }
  bool lost_records_at_open() const { return cut_at_open_ != 0 || skipped_at_open_ != 0; }
  // Cuts off what the open left out of a disk-first record file because it was never flushed
  // (storage/record_end.h; those writes are in the logs): for the collection's open once it
  // knows it goes on, before its replay appends. Nothing for the memory layout. Fails with the
  // file's error.
  Result<void> cut_unflushed_at_open();
  // Whether the open took the record places from a saved id map (collection/id_map_file.h)
  // instead of reading the record file. Either way the store ends up in the same state.
  bool opened_from_id_map() const { return opened_from_id_map_; }
  // Disk-first: whether the record file the open read differs from the one the saved id map of
  // the last clean close describes (other ids, or records elsewhere: a cut at a record boundary,
  // an older copy put in its place). Index files saved at that close were written against the
  // described file and are not to be trusted then. False when there was no readable map, or the
  // records are where the map says (a copied folder, whose stamp alone differs).
  bool changed_since_id_map() const { return changed_since_id_map_; }

  // Disk-first: writes the saved id map of the record file as it is now (the file is flushed
  // first), for the next open to use instead of reading the record file. For a clean close:
  // the caller keeps every writer out meanwhile (the store lock is held exclusively for the
  // whole call) and writes nothing to the store afterwards. Writes nothing, and removes an older
  // map, when the map could not describe the file: a deleted mark still owed, a commit pending,
  // or a file longer than its records. Fails with the file gate's or the seal's error, naming
  // the file (no map is left then). Nothing in the memory layout or without a folder.
  Result<void> save_id_map();

  // Disk-first: rewrites the record file with only the records the store maps, through
  // "<name>.bdat.compact" (a leftover of that name is removed first), and swaps it in. The
  // records mapped at the start are copied in ascending id order and flushed while reads and
  // writes of documents go on; then, with the store lock held exclusively, the records written
  // since are copied after them, copies of documents removed or replaced since are marked
  // deleted, the new file is flushed, renamed over the record file and the map swapped. Only
  // this last step makes documents wait. Flushes of the store wait for the whole compaction.
  // Skipped, with both sizes 0, while a transaction commit is pending at the start, or still
  // after two seconds of waiting at the swap (its records could not be finished in the new
  // file). `may_swap`, when given, runs under the exclusive lock before the swap; its failure
  // removes the compaction file and is returned. Returns the old file's tracked end and the
  // new one's.
  // Failures, each returned naming its file: a record that cannot be read (the compaction file
  // is removed), a record that cannot be encoded or written, the flush, or the rename (the
  // compaction file is left for the next compaction to remove); before the rename nothing of
  // the store changes. A failed folder flush after the rename is not returned: the next `flush`
  // makes it again and fails while it fails. When the renamed file cannot be opened again, the
  // store keeps reading the old file through its open handle and refuses every write and flush
  // (`kRecordFileReplacedMessage`) until the collection is opened again; the open's error is
  // returned. Nothing in the memory layout.
  Result<CompactSizes> compact_record_file(const std::function<Result<void>()>& may_swap = {});

  // ---- Compaction by itself ----
  //
  // A disk-first store with `auto_compact` on is due for a compaction once its record file is
  // at least `compact_min_bytes` long and at least `compact_dead_ratio` of it is dead (replaced
  // or deleted records, and the headers of none). Writes that leave records dead check it (a
  // length and two counters, no I/O) and call `due` once; no further call is made until
  // `compaction_request_done`.

  // Sets the call (it must not block; it runs under the store lock, shared) and makes the first
  // check at once, so a file left mostly dead by an earlier run is compacted too. Call once,
  // before writes reach the store. Nothing for a memory-layout store or with `auto_compact` off.
  void watch_for_compaction(std::function<void()> due);
  // Whether the store is due now (false when it is not watched).
  bool compaction_due() const;
  // Ends the request `due` announced, and makes a new one at once when the store is still due
  // (writes made during the compaction). After a failure (`failed`) no new request is made
  // before the record file has grown by a quarter, or by `compact_min_bytes` when that is more,
  // so a full disk is not tried again at every write.
  void compaction_request_done(bool failed);
  // Removes a compaction file a failed compaction left ("<name>.bdat.compact"). The caller keeps
  // every compaction of the store out meanwhile.
  void remove_compaction_leftover();

  struct Made {
    explicit Made() = default;
  };
  BTreeStore(Made, StoreLayout layout, std::string name, fs::Path folder, StorageOptions options,
             EncryptionKeyPtr key);

 private:
  friend Result<std::unique_ptr<BTreeStore>> open_btree_store(
      std::string_view name, const fs::Path& folder, EncryptionKeyPtr key,
      const StorageOptions& options, const std::function<Result<void>()>& before_cut,
      bool may_use_id_map);

  // The registry when a pre-image is due (a registry is set and a snapshot is open), else null.
  SnapshotPreImageSink* pre_image_due() const;
  // Disk-first, the store lock held (shared), after a write that left records dead: calls the
  // watcher when the store has become due and no request is open.
  void check_compaction_due();
  // `compaction_due` with the store lock held.
  bool compaction_due_locked() const;
  // Disk-first, the store lock held (shared) after the map changed: while a compaction copies,
  // notes `ids` as moved or removed since it listed the records.
  void note_moved(std::span<const uint64_t> ids);
  // Disk-first, the store lock held: marks the old record of a replaced document deleted, or
  // keeps it as owed when that fails.
  void retire(uint64_t id, RecordLocation old);
  // Disk-first, the store lock held: marks the records owed for `ids` deleted. Fails with the
  // first failure (naming the file); the records not marked stay owed.
  Result<void> pay_owed(std::span<const uint64_t> ids);
  // `error` of the record file, naming it.
  EngineError file_error(EngineError error) const;
  // Disk-first, the store lock held: the refusal of a write once a compaction could not open its
  // new record file, naming the file; success otherwise.
  Result<void> check_not_replaced() const;
  Result<void> load_image();
  // The saved id map when there is one that opens under the store's key and decodes; nothing
  // otherwise.
  std::unique_ptr<SavedIdMap> read_id_map() const;
  // Whether the stamp of `map` matches the record file at `data_path` now.
  bool id_map_matches_file(const IdMapView& map, const fs::Path& data_path) const;
  // After a read of the record file: whether the places it found (and the records it skipped)
  // differ from those `map` lists.
  bool places_differ_from(const IdMapView& map) const;
  // Maps every live record; a live record a later one of its id supersedes is listed in
  // `superseded`.
  Result<void> scan_record_file(std::vector<std::pair<uint64_t, RecordLocation>>& superseded);
  // Every (id, record location) of the disk-first layout, in no particular order; the caller
  // holds the store lock.
  std::vector<std::pair<uint64_t, RecordLocation>> places_locked() const;
  // The same into `places`, whose contents are replaced.
  void places_locked(std::vector<std::pair<uint64_t, RecordLocation>>& places) const;
  // The same sorted by record offset; the caller holds the store lock.
  std::vector<std::pair<uint64_t, RecordLocation>> places_in_file_order_locked() const;
  // The records `walk_in_file_order` reads under one hold of the map lock.
  static constexpr size_t kWalkStepRecords = 1024;
  Result<void> flush_image();
  // Copies the records' headers and stored bytes into the batch's write buffer.
  void lay_out(EncodedBatch& batch, std::span<const std::string> stored) const;
  // Keeps `buffer` for the next batch (up to 1 MiB; the larger of it and the one kept).
  void keep_batch_buffer(std::string buffer) const;

  const StoreLayout layout_;
  const std::string name_;
  const fs::Path folder_;
  const StorageOptions options_;
  const EncryptionKeyPtr key_;

  ShardedIdMap<BinaryJson> documents_;      // memory layout
  ShardedIdMap<RecordLocation> locations_;  // disk-first layout
  // Guards the record file handle: shared by every operation on it, exclusive for a swap.
  mutable std::shared_mutex store_lock_;
  // The buffers of `list_records`, kept between listings.
  std::shared_ptr<ListingBuffers> listing_buffers_ = std::make_shared<ListingBuffers>();
  std::shared_ptr<DataFile> data_;
  // The last disk-first batch's write buffer, handed to the next batch so that a stream of
  // batches does not fault fresh pages in for each one.
  mutable std::mutex spare_mu_;
  mutable std::string spare_batch_buffer_;  // guarded by spare_mu_

  std::atomic<uint64_t> live_bytes_{0};
  std::atomic<uint64_t> pending_commits_{0};
  // Set by the open alone, before the store is shared.
  uint64_t cut_at_open_ = 0;
  uint64_t skipped_at_open_ = 0;
  bool opened_from_id_map_ = false;
  bool changed_since_id_map_ = false;
  // Superseded records of an id the file still holds live (their deleted mark failed).
  mutable std::mutex owed_mu_;
  std::unordered_map<uint64_t, std::vector<RecordLocation>> owed_;  // guarded by owed_mu_
  std::atomic<bool> any_owed_{false};

  std::mutex registry_mu_;  // serialises the one fill of the slot
  std::shared_ptr<SnapshotPreImageSink> registry_owner_;
  std::atomic<SnapshotPreImageSink*> registry_{nullptr};

  // Set by a compaction from its listing of the records to its swap.
  std::atomic<bool> tracking_moves_{false};
  std::mutex moved_mu_;
  std::vector<uint64_t> moved_ids_;  // guarded by moved_mu_

  // Compaction by itself: the watcher (set once before writes come), whether its request is
  // open, and the record file length below which no request follows a failed compaction.
  std::function<void()> compaction_due_;
  std::atomic<bool> compaction_requested_{false};
  std::atomic<uint64_t> compaction_retry_len_{0};

  std::mutex flush_lock_;
  // Set when a compaction renamed its file over the record file and could not open it again:
  // `data_` is then the replaced file, which must not be written. Guarded by store_lock_.
  bool replaced_ = false;
  // The record file's name may not be durable (created by the open, or a compaction's folder
  // flush failed after its rename): the next flush makes the folder flush first. Guarded by
  // flush_lock_ (set by the open before the store is shared).
  bool folder_sync_owed_ = false;
  // How far the record file was flushed ("<name>.bdat.end", storage/record_end.h): written after
  // each flush of the record file and once a compaction's file has taken its name. Disk-first
  // only; guarded by flush_lock_ (set by the open before the store is shared).
  std::optional<RecordEndFile> end_file_;
};

// For tests: runs `hook` (empty: nothing) in every compaction after its bulk copy and before
// it takes the store lock for the swap, so a test can write while the copy is in progress.
void set_compact_copied_hook_for_testing(std::function<void()> hook);

// Opens the store of collection `name` in `folder` with the chosen options.
// Disk-first: creates the folder, opens "<name>.bdat", maps every live record's id and then
// writes a missing ".bopts". A store with live records of which none opens (with a key: none
// unseals; without one: none decodes as a document) and some may be sealed (28 bytes or more)
// fails with `sealed_collection_error`; otherwise a record that cannot be opened is damage and
// fails the open with its own error, and one that does not decode or lacks a usable "_id" is
// left out; an earlier live record of an id is marked deleted, or owed.
// Memory: loads "<name>.btree" and, once it is accepted, removes a leftover "<name>.btree.tmp"
// (with no image, the leftover stays for the next flush to replace). An image that does not
// unseal under the key, or that without a key neither starts with the magic nor reads whole as
// headerless records, fails the open: with `sealed_collection_error` when it may be sealed (not
// even its first record's length fits), else with invalid data; another version fails with
// invalid data; a cut-off last record is reported and the records before it kept.
// A refused open writes nothing, except that the record file's open first cuts a torn tail
// (keeping a copy, see storage/record_file.h), as it would under the right key.
// `before_cut` is handed to the record file's open (record_file.h): it runs before a torn tail
// is cut. What was cut or skipped is kept for `bytes_cut_at_open` / `records_skipped_at_open`.
// It also runs when the record file read differs from the saved id map (`changed_since_id_map`),
// before the map is removed, so that no later open can trust what was saved against the map's
// file once the map that shows the change is gone; its failure fails the open.
// Disk-first, with `may_use_id_map` (the caller found no logged record to replay, so the last
// close was clean): a saved id map whose stamp matches the record file gives the record places,
// and the record file is neither walked nor read. Every disk-first open that is not refused
// removes the saved id map (durably, before anything is written to the record file; a failed
// removal fails the open), so a map never outlives the state it describes.
Result<std::unique_ptr<BTreeStore>> open_btree_store(
    std::string_view name, const fs::Path& folder, EncryptionKeyPtr key,
    const StorageOptions& options, const std::function<Result<void>()>& before_cut = {},
    bool may_use_id_map = false);

// The refusal of a collection whose sealed data the open's key cannot read: a
// `EngineError::Decryption` naming the collection and `file`, saying that no encryption key was
// given (`key_given` false) or that the given key does not open the file.
EngineError sealed_collection_error(std::string_view collection, const fs::Path& file,
                                    bool key_given);

// What a collection's stored records say of the key they were written under, read without
// opening the collection.
enum class StoreSealing : uint8_t {
  Unknown,        // no record, or none that tells (damage)
  Plain,          // records in the clear
  OpensUnderKey,  // records that open under the key asked about
  Sealed,         // records that do not open (under the key, or without one) and may be sealed
};
struct StoreProbe {
  StoreSealing sealing = StoreSealing::Unknown;
  // The file that told (empty for Unknown).
  fs::Path file;
};

// Reads the first records of "<name>.bdat" (at most 16, within 1 MiB past the first), or when that
// tells nothing the image "<name>.btree", then the logs ("<name>.wal" and its rotated files, at
// most 16 documents each), and says whether they are in the clear, open under
// `key`, or are sealed otherwise. Writes nothing and takes no lock. Fails with the file gate's
// error when a file that is there cannot be read.
Result<StoreProbe> probe_store_sealing(const fs::Path& folder, std::string_view name,
                                       const EncryptionKey* key);

// The id a stored document is filed under, read from its bytes in the binary form in place: its
// top-level "_id" when that is a non-negative integer within 64 bits (a float, even an integral
// one, is not). For a record that decodes, the same as reading the decoded document's "_id".
std::optional<uint64_t> stored_record_id(std::string_view stored);

// Sorts (id, location) pairs by id, in linear time for large listings (record_store_walk.cc):
// the id listings of whole-store scans and of compaction.
void sort_by_id(std::vector<std::pair<uint64_t, RecordLocation>>& v);
// The same with the sort's second buffer given (`scratch`, whose contents are replaced).
void sort_by_id(std::vector<std::pair<uint64_t, RecordLocation>>& v,
                std::vector<std::pair<uint64_t, RecordLocation>>& scratch);

// Walks every document of a store page by page, the one way all full walks page: a first page
// of 4096 ids whose reported highest id bounds every later page (documents inserted during the
// walk get higher ids and are not visited), later pages growing eightfold up to the larger of
// 4096 and a quarter of the store's size at the start; the walk ends after a short page.
class IdPager {
 public:
  explicit IdPager(const BTreeStore& store);
  // The next page of ids in ascending order; empty once the walk is over.
  std::vector<uint64_t> next();

 private:
  const BTreeStore& store_;
  uint64_t cap_;
  size_t n_ = 0;
  std::optional<uint64_t> cursor_;
  std::optional<uint64_t> bound_;
  bool done_ = false;
};

}  // namespace talvo
