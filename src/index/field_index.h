// Field indexes: the id sets filed under index keys, the single-field index (`FieldIndex`) in its
// three modes, range bounds, the id visitor of scans, and the path of per-field index files.
//
// A `FieldIndex` files document ids under the `IndexValue` its field gives and answers equality,
// range and membership lookups, counts and ordered scans. It is held in one of three modes:
//   - Memory: every entry lives in an ordered map (the delta);
//   - Mapped: a read-only `.mfidx` base file (mmap_field_index.h) plus the delta of entries filed
//     since the base was written and a tombstone table of (id, key) pairs the base must hide;
//   - Paged: one vector of entries sorted by key (paged_field_index.h).
// All three answer every lookup alike. The Mapped merge rule: the ids under key K are the delta's
// ids for K together with the base's ids for K whose tombstone list holds no key equal to K.
//
// Ownership and concurrency: a `FieldIndex` is owned by its collection's field-index map and has
// no lock of its own. Lookups, counts and scans are const and may run on any number of threads at
// once; edits and `persist_mapped` need exclusive access (the collection's write lock). Visitors
// run under the caller's read lock and must not edit any index.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "index/edit_journal.h"
#include "query/index_value.h"
#include "storage/crypto.h"
#include "util/fs.h"
#include "util/json.h"

namespace talvo {

// Document ids in ascending order without duplicates (the result of id lookups).
using IdSet = std::vector<uint64_t>;

// The ids filed under one key: Empty, One id, or Many (ascending, no duplicates, at least two).
// Edits keep the smallest kind that fits. A plain value type.
class DocIdSet {
 public:
  enum class Kind : uint8_t { Empty, One, Many };

  DocIdSet() = default;
  static DocIdSet of_one(uint64_t id) {
    DocIdSet s;
    s.kind_ = Kind::One;
    s.one_ = id;
    return s;
  }
  // Precondition: `ids` ascending without duplicates.
  static DocIdSet from_sorted(std::vector<uint64_t> ids);

  Kind kind() const { return kind_; }
  bool empty() const { return kind_ == Kind::Empty; }
  uint64_t len() const { return kind_ == Kind::Many ? many_.size() : kind_ == Kind::One ? 1 : 0; }

  // Files `id`; true when it was not there before.
  bool insert(uint64_t id);
  // Takes `id` out; true when it was there.
  bool remove(uint64_t id);
  bool contains(uint64_t id) const;
  // Adds every id of `other`.
  void add_all(const DocIdSet& other);
  // Adds `ids` (ascending, no duplicates) in one pass; returns how many were not there. Filed
  // one at a time, each id inside a large set would move the rest of it.
  uint64_t add_sorted(std::span<const uint64_t> ids);
  // Takes out `ids` (ascending, no duplicates) in one pass; those not there go to `missing`, in
  // order. Returns how many were taken out.
  uint64_t remove_sorted(std::span<const uint64_t> ids, std::vector<uint64_t>& missing);
  // Takes out every id for which `drop(id)` holds, in one pass: taken out one at a time, each
  // removal would move the rest of a large set.
  template <class Drop>
  void remove_if(const Drop& drop) {
    const std::span<const uint64_t> all = ids();
    size_t i = 0;
    while (i < all.size() && !drop(all[i])) ++i;
    if (i == all.size()) return;
    std::vector<uint64_t> kept(all.begin(), all.begin() + static_cast<ptrdiff_t>(i));
    for (++i; i < all.size(); ++i)
      if (!drop(all[i])) kept.push_back(all[i]);
    *this = from_sorted(std::move(kept));
  }

  // The ids, ascending, borrowed from the set (valid until the set changes).
  std::span<const uint64_t> ids() const {
    if (kind_ == Kind::One) return {&one_, 1};
    return {many_.data(), many_.size()};
  }
  const uint64_t* begin() const { return ids().data(); }
  const uint64_t* end() const { return ids().data() + ids().size(); }
  IdSet to_set() const { return to_vec(); }
  std::vector<uint64_t> to_vec() const {
    auto s = ids();
    return {s.begin(), s.end()};
  }

  friend bool operator==(const DocIdSet& a, const DocIdSet& b) {
    auto x = a.ids(), y = b.ids();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  Kind kind_ = Kind::Empty;
  uint64_t one_ = 0;
  std::vector<uint64_t> many_;
};

// One index entry: a key and the ids filed under it.
struct IndexEntry {
  IndexValue key;
  DocIdSet ids;
};

// One end of a key range.
struct RangeBound {
  enum class Kind : uint8_t { Inclusive = 0, Exclusive = 1, Unbounded = 2 };
  Kind kind = Kind::Unbounded;
  IndexValue value;  // unused for Unbounded

  static RangeBound inclusive(IndexValue v) { return {Kind::Inclusive, std::move(v)}; }
  static RangeBound exclusive(IndexValue v) { return {Kind::Exclusive, std::move(v)}; }
  static RangeBound unbounded() { return {}; }
};

// The callback of index scans: called with one document id at a time in the scan's order, it
// answers true to go on and false to stop. It borrows the callable it is made from, so it is
// meant to be passed down a call, never stored.
class IdVisitor {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, IdVisitor> &&
           std::is_invocable_r_v<bool, F&, uint64_t>)
      IdVisitor(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, uint64_t id) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(o))(id);
        }) {}

  bool operator()(uint64_t id) const { return call_(obj_, id); }

 private:
  void* obj_;
  bool (*call_)(void*, uint64_t);
};

// The path of a per-field (or per-field-list) index file: "<dir>/<collection>.<fields joined by
// '_'>.<ext>" (`ext` without its dot). Nothing when `dir` is empty (a collection without files)
// or when the collection name or a field holds '/', '\', a NUL byte or is "..": such a name could
// reach outside the collection's files, so that index simply works without a file. Nothing for
// an empty field list either: an index file names at least one field.
std::optional<fs::Path> index_file_path(const fs::Path& dir, std::string_view collection,
                                        std::span<const std::string> fields, std::string_view ext);

enum class IndexMode : uint8_t { Memory, Mapped, Paged };

struct MfidxBase;   // mmap_field_index.h
class MfidxWriter;  // mmap_field_index.h
class FieldIndex;

// The state of an ascending walk over a Memory or Mapped index (`FieldIndex::next_merged_entry`),
// made by `FieldIndex::merged_iterator`. It borrows the index and reads its delta in place
// rather than copying it, so it must not outlive the read lock under which the index is used
// (no edit may run while it is in use).
struct MergedEntryIterator {
  std::map<IndexValue, DocIdSet>::const_iterator delta_pos;  // next delta entry
  std::map<IndexValue, DocIdSet>::const_iterator delta_end;
  const FieldIndex* index = nullptr;
  uint64_t base_pos = 0;
  uint64_t base_end = 0;  // the base's entry count in Mapped mode, else 0
};

// A run of ascending u64 little-endian ids inside a mapped base: `count` ids starting at byte
// `offset` of `bytes`. Valid while the index's base is unchanged.
struct MappedPostings {
  std::string_view bytes;
  uint64_t offset = 0;
  uint32_t count = 0;
  uint64_t id(uint64_t i) const;
};

// A number no other index of this process has been given. Never fails.
uint64_t new_index_serial();

class FieldIndex {
 public:
  using Delta = std::map<IndexValue, DocIdSet>;
  using Tombstones = std::unordered_map<uint64_t, std::vector<IndexValue>>;

  // A Memory-mode index over `field` bound to its `.mfidx` file `path` (empty: no file). With
  // `key`, the file is written sealed and read by unsealing. Never fails.
  static FieldIndex create(std::string field, bool unique, fs::Path path,
                           EncryptionKeyPtr key = nullptr);
  // An empty Paged-mode index (no file). Never fails.
  static FieldIndex create_paged(std::string field, bool unique);
  // A Mapped-mode index over the `.mfidx` file at `path`, taking its field and unique flag from
  // the header. Fails with the file gate's error, `EngineError::Decryption` for a sealed file
  // that does not open under `key`, or an InvalidData Io error naming the format fault.
  static Result<FieldIndex> open_mapped(const fs::Path& path, EncryptionKeyPtr key = nullptr);

  FieldIndex(FieldIndex&&) noexcept;
  FieldIndex& operator=(FieldIndex&&) noexcept;
  FieldIndex(const FieldIndex&) = delete;
  FieldIndex& operator=(const FieldIndex&) = delete;
  ~FieldIndex();

  IndexMode mode() const { return mode_; }
  const std::string& field() const { return field_; }
  bool unique() const { return unique_; }
  const fs::Path& path() const { return path_; }
  bool staging() const { return staging_; }
  void set_staging(bool on) { staging_ = on; }
  // Which index this is (drawn at its making, never reused in the process; a move keeps it) and
  // how many edits it has taken: together they tell whether it changed since a file was written.
  uint64_t serial() const { return serial_; }
  uint64_t edits() const { return edits_; }
  // Memory and Mapped: the (key, id) pairs held, as kept by the edits; 0 in Paged mode.
  uint64_t pair_count() const { return pair_count_; }
  const Delta& delta() const { return delta_; }
  const Tombstones& tombstones() const { return tombstones_; }
  // Paged mode: the sorted entries (an entry emptied in a vector of 10000 or more stays, empty).
  const std::vector<IndexEntry>& entries() const { return entries_; }
  bool has_base() const { return base_ != nullptr; }
  // The base's entry count N, 0 without a base.
  uint64_t base_entry_count() const;

  // ---- Edits (exclusive access) -------------------------------------------------------

  // The key a document gives for `field`: `IndexValue::from_json` of the value found by walking
  // objects only; nothing when the field is absent.
  static std::optional<IndexValue> key_of(const JsonValue& doc, std::string_view field);

  // Files `id` under the document's key (nothing when it has none). Any mode.
  void insert_doc(uint64_t id, const JsonValue& doc);
  // Files `id` under `key`. Any mode.
  void insert_key(uint64_t id, const IndexValue& key);
  // Takes `id` out from under the key of `doc`, the version that was filed. Any mode.
  void remove_doc(uint64_t id, const JsonValue& doc);
  // Takes `id` out from under `key`. Any mode.
  void remove_key(uint64_t id, const IndexValue& key);
  // `remove_key` of each pair, then: the same outcome as one call per pair in any order, for
  // pairs that are all different (a repeated pair makes it go pair by pair). Grouped by key, so
  // that a large delta set takes a batch's ids in one pass. Sorts `pairs`.
  void remove_keys(std::vector<std::pair<IndexValue, uint64_t>>& pairs);
  // As `remove_keys`, for `insert_key`.
  void insert_keys(std::vector<std::pair<IndexValue, uint64_t>>& pairs);
  // Paged mode: drops the entries left empty (large vectors keep emptied entries in place until
  // a bulk removal ends). Nothing in the other modes.
  void drop_empty_entries();
  // Paged mode: replaces the entries by `pairs`, which must be sorted by key (ids of one key in
  // any order).
  void bulk_load(std::vector<std::pair<IndexValue, uint64_t>> pairs);

  // ---- Lookups and counts (any mode) --------------------------------------------------

  IdSet eq_ids(const IndexValue& key) const;
  // Empty when the bounds select nothing (lower above upper, or equal with one Exclusive).
  IdSet range_ids(const RangeBound& lower, const RangeBound& upper) const;
  IdSet in_ids(std::span<const IndexValue> keys) const;
  uint64_t count_eq(const IndexValue& key) const;
  uint64_t count_range(const RangeBound& lower, const RangeBound& upper) const;
  // The sum of count_eq over the keys (a key listed twice counts twice).
  uint64_t count_in(std::span<const IndexValue> keys) const;
  // True when some id other than `excluded` (any id when none) is filed under `key`.
  bool has_other_doc(const IndexValue& key, std::optional<uint64_t> excluded) const;

  // ---- The mapped base and merged lookups (Memory and Mapped) -------------------------

  // Rewrites the `.mfidx` file from the current content when needed and installs it as the new
  // base; the delta and the tombstones are cleared only once the new base is in place. Nothing
  // without a path, or for an unchanged Mapped index whose file exists. Fails with the Io error
  // of the write (index unchanged) or of opening the written file (index unchanged, still
  // answering from its old base and its delta); InvalidData when the content does not fit the
  // format (a field name over 65535 bytes, a key with 2^32 ids, a string key of 4 GiB).
  Result<void> persist_mapped();
  // A build's hand-over: a Memory-mode index bound to a file and holding nothing yet writes
  // `pairs` (sorted by key, ids ascending within a key, no pair twice) as its `.mfidx` file and
  // maps it as the base, so a large build never files its pairs one by one. Fails as
  // `persist_mapped` does, the index then still empty; InvalidData for an index without a file,
  // in another mode or not empty.
  Result<void> persist_sorted(std::span<const std::pair<IndexValue, uint64_t>> pairs);

  // The `.mfidx` image of the merged content (base and delta, tombstoned ids left out). Fails
  // with InvalidData as `persist_mapped` does.
  Result<std::string> mapped_image() const;

  // ---- A checkpoint while writers go on (Memory and Mapped; each call with exclusive access) --
  //
  // The checkpoint copies the index at its mark (`checkpoint_copy`: the base is shared, the delta
  // and tombstones copied, so the cost is the changes since the last base), starts the journal
  // of later edits (`start_journal`), writes the copy's image without any lock, and then
  // installs the written file as the base at the mark and applies the journal over it
  // (`install_checkpoint_base`), which leaves the same content on a smaller delta.

  // A detached copy holding what this index holds now, with no path and no journal. Never fails.
  FieldIndex checkpoint_copy() const;
  // Starts journaling every edit (replacing a journal already running) and returns its token,
  // never 0.
  uint64_t start_journal();
  // The running journal's token, 0 when none runs.
  uint64_t journal_token() const { return journal_.token(); }
  // Stops and drops the journal (nothing when none runs).
  void end_journal();
  // Installs `base` (written from the copy taken when the journal started; `pairs` its id
  // count) as the new base and applies the journal's edits over it, then ends the journal.
  void install_checkpoint_base(std::shared_ptr<MfidxBase> base, uint64_t pairs);

  std::optional<IndexValue> mapped_key(uint64_t i) const;
  DocIdSet mapped_ids(uint64_t i) const;
  struct Search {
    bool found = false;
    uint64_t pos = 0;
  };
  Search mapped_search(const IndexValue& key) const;
  // The same search for a key not below the one whose search gave `from`: it gallops from
  // there, so ascending keys that lie near each other read nearby entries.
  Search mapped_search_from(const IndexValue& key, uint64_t from) const;
  uint64_t mapped_lower_bound(const IndexValue& key) const;
  uint64_t mapped_upper_bound(const IndexValue& key) const;
  std::vector<IndexEntry> mapped_entries(uint64_t start, uint64_t end) const;
  bool mapped_has_id(uint64_t i, uint64_t id) const;
  std::optional<MappedPostings> mapped_postings(const IndexValue& key) const;
  // The list of the entry that search `s` found, if it found one.
  std::optional<MappedPostings> mapped_postings(const Search& s) const;
  // eq_ids of a Memory or Mapped index, given the base's search for `key`.
  IdSet eq_ids_searched(const IndexValue& key, const Search& s) const;
  // Removes from `set` every id whose tombstone list holds a key equal to `key`.
  void drop_tombstoned(const IndexValue& key, DocIdSet& set) const;

  std::vector<IndexEntry> range_entries(const RangeBound& lower, const RangeBound& upper) const;
  bool contains(const IndexValue& key, uint64_t id) const;
  uint64_t count_eq_unpaged(const IndexValue& key) const;
  // The delta's size for the key plus the base entry's count; tombstones not subtracted.
  uint64_t estimate_eq(const IndexValue& key) const;
  // The ids the delta or the tombstone table holds for the key, ascending, no duplicates.
  std::vector<uint64_t> eq_id_vec(const IndexValue& key) const;
  // The delta's set under the key, borrowed (valid until the next edit), or null.
  const DocIdSet* delta_get(const IndexValue& key) const;

  // ---- Scans (any mode; visitors may stop the walk) -----------------------------------

  void for_each_eq(const IndexValue& key, IdVisitor visit) const;
  void for_each_gt(const IndexValue& value, IdVisitor visit) const;
  void for_each_gte(const IndexValue& value, IdVisitor visit) const;
  void for_each_lt(const IndexValue& value, IdVisitor visit) const;
  void for_each_lte(const IndexValue& value, IdVisitor visit) const;
  // `values` ascending and free of duplicates (the `$in` operand); taken in the order given.
  void for_each_in(std::span<const IndexValue> values, IdVisitor visit) const;
  // Every id, from the highest key down, ids descending within a key.
  void scan_ordered(IdVisitor visit) const;
  // The ids of the keys within the bounds, from the lowest key up, ids ascending within a key.
  // Like every scan it reads mapped entries in place, so a walk stopped early costs only what
  // it visited.
  void for_each_range(const RangeBound& lower, const RangeBound& upper, IdVisitor visit) const;

  // A fresh ascending walk over a Memory or Mapped index.
  MergedEntryIterator merged_iterator() const;
  // The next entry of the walk in ascending key order (base and delta merged, tombstoned ids
  // removed, empty entries skipped), or nothing at the end.
  static std::optional<IndexEntry> next_merged_entry(MergedEntryIterator& it);

 private:
  FieldIndex();

  bool tombstoned(uint64_t id, const IndexValue& key) const;
  // Offers the ids of `key` (base without tombstoned, then delta ids the base did not offer).
  bool offer_eq_unpaged(const IndexValue& key, IdVisitor& visit) const;
  // Offers the ids of one key in order, each once: the base list `base` (null: none) without the
  // ids tombstoned for `key`, merged with the delta's `delta`. Base ids out of order (a damaged
  // file) are passed over. False when the visitor stopped.
  bool offer_merged(const MappedPostings* base, std::span<const uint64_t> delta,
                    const IndexValue& key, bool descending, IdVisitor& visit) const;
  // The base's list at entry `i`, read in place; nothing when it cannot be read.
  std::optional<MappedPostings> mapped_postings_at(uint64_t i) const;
  void offer_range(const RangeBound& lower, const RangeBound& upper, IdVisitor& visit) const;
  // The base position range selected by the bounds (Mapped; [0, 0) without a base).
  std::pair<uint64_t, uint64_t> base_range(const RangeBound& lower, const RangeBound& upper) const;
  void install_base(std::shared_ptr<MfidxBase> base);
  void install_base(std::shared_ptr<MfidxBase> base, uint64_t pairs);
  // Writes `image` as the `.mfidx` file, maps it and installs it as the base.
  Result<void> install_image(std::string image);
  // Calls `fn` with the merged entries within the bounds in ascending key order (base and delta
  // united, tombstoned ids removed, empty entries skipped) until it answers false.
  void walk_range(const RangeBound& lower, const RangeBound& upper,
                  const std::function<bool(const IndexValue&, const DocIdSet&)>& fn) const;

  IndexMode mode_ = IndexMode::Memory;
  // Shared with a checkpoint's copy, which reads it while this index goes on.
  std::shared_ptr<MfidxBase> base_;
  fs::Path path_;
  Delta delta_;
  Tombstones tombstones_;
  // The edits since a checkpoint's copy.
  EditJournal<IndexValue> journal_;
  uint64_t pair_count_ = 0;
  std::string field_;
  std::vector<IndexEntry> entries_;
  bool unique_ = false;
  bool staging_ = false;
  EncryptionKeyPtr key_;
  uint64_t serial_ = new_index_serial();
  uint64_t edits_ = 0;
};

namespace detail {
template <class T>
const FieldIndex& as_field_index(const T& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, FieldIndex>) {
    return v;
  } else {
    return *v;  // pointers and smart pointers
  }
}
}  // namespace detail

// Fails with `EngineError::UniqueViolation` naming the first unique index (in the map's order)
// that already holds, under the document's key, an id other than `excluded` (any id when none).
// Indexes being built are checked too. `indexes` is the collection's field-index map: any range
// of (path, index) pairs whose index is a `FieldIndex` or points to one.
template <class Map>
Result<void> check_unique_constraints(const Map& indexes, const JsonValue& doc,
                                      std::optional<uint64_t> excluded) {
  for (const auto& [path, value] : indexes) {
    const FieldIndex& index = detail::as_field_index(value);
    if (!index.unique()) continue;
    auto key = FieldIndex::key_of(doc, index.field());
    if (!key) continue;
    if (index.has_other_doc(*key, excluded))
      return fail(EngineError::UniqueViolation{index.field()});
  }
  return {};
}

}  // namespace talvo
