// Composite indexes: document ids filed under the tuple of values of an ordered list of fields,
// answering prefix scans in the order of the field after the prefix, ascending or descending.
//
// A `CompositeIndex` files every document of its collection, also one lacking some or all of the
// fields (a missing field gives Null), under one key tuple. It lives in one of three modes:
//   - Memory: one ordered map from key tuple to `DocIdSet` (the delta);
//   - Mapped: a read-only `.mcidx` base file (mmap_composite_index.h) plus the delta of pairs
//     filed since the file was written and tombstones of (id, key) pairs the base must hide;
//   - Resident: one ordered map loaded whole from a snapshot (collections held in memory).
// The Mapped merge rule: the ids under key K are the base's ids for K whose tombstone list holds
// no tuple equal to K, united with the delta's ids for K.
//
// Tuple order: elements compared pairwise with `IndexValue::compare`, the first unequal pair
// decides, and a tuple that is a prefix of another sorts first. So Int 5 and Float 5.0 are the
// same element.
//
// Ownership and concurrency: an index is owned by its collection's composite list and has no
// lock of its own. Scans are const and may run on any number of threads at once; edits and
// `persist_mapped` need exclusive access (the list's write lock). Visitors must not edit it.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "index/edit_journal.h"
#include "index/field_index.h"
#include "query/index_value.h"
#include "storage/crypto.h"
#include "util/fs.h"
#include "util/json.h"

namespace talvo {

// One key of a composite index: one value per field, in field order.
using KeyTuple = std::vector<IndexValue>;

// The tuple order described above. Allocates nothing.
std::weak_ordering compare_tuples(std::span<const IndexValue> a, std::span<const IndexValue> b);
// True when `key` is at least as long as `prefix` and its first elements equal the prefix's.
bool tuple_starts_with(std::span<const IndexValue> key, std::span<const IndexValue> prefix);

// The tuple order as a transparent comparator, so maps can be searched with a borrowed prefix.
struct TupleLess {
  using is_transparent = void;
  bool operator()(std::span<const IndexValue> a, std::span<const IndexValue> b) const {
    return compare_tuples(a, b) < 0;
  }
};

using CompositeMap = std::map<KeyTuple, DocIdSet, TupleLess>;

// The position of `key` in `map`: the first entry whose key is not less, and whether it is equal.
struct CompositeSearch {
  bool found = false;
  CompositeMap::const_iterator pos;
};
CompositeSearch composite_tree_search(const CompositeMap& map, std::span<const IndexValue> key);
// The set filed under `key`, made empty when the key is vacant; the caller fills it at once.
DocIdSet& composite_tree_entry(CompositeMap& map, std::span<const IndexValue> key);

// The next value of the total order, where the kinds allow naming it: Null → false → true →
// Int min; Int v → v + 1; Date v → v + 1; the largest Date → the empty String; a String → the
// same bytes plus one zero byte. Nothing for a Float and for the largest Int. Values of other
// kinds may lie strictly between a value and its successor (a Float between two Ints).
std::optional<IndexValue> index_value_successor(const IndexValue& v);

enum class CompositeMode : uint8_t { Memory, Mapped, Resident };
enum class ScanDirection : uint8_t { Ascending, Descending };

// One entry of a composite index: a key tuple and its ids.
struct CompositeEntry {
  KeyTuple key;
  DocIdSet ids;
};

struct McidxBase;          // mmap_composite_index.h
class CompositeEntryRef;  // mmap_composite_index.h

class CompositeIndex {
 public:
  using Tombstones = std::unordered_map<uint64_t, std::vector<KeyTuple>>;

  // A Memory-mode index over `fields` (two or more dotted paths) bound to its `.mcidx` file
  // `path` (empty: no file). With `key`, the file is written sealed and read by unsealing.
  static CompositeIndex create(std::vector<std::string> fields, fs::Path path,
                               EncryptionKeyPtr key = nullptr);
  // A Resident-mode index holding `map` (as read from a snapshot). No file.
  static CompositeIndex create_resident(std::vector<std::string> fields, CompositeMap map);
  // A Mapped-mode index over the `.mcidx` file at `path`, taking its fields from the header.
  // Fails with the file gate's error, `EngineError::Decryption` for a sealed file that does not
  // open under `key`, or an InvalidData Io error "mcidx: ..." naming the format fault.
  static Result<CompositeIndex> open_mapped(const fs::Path& path, EncryptionKeyPtr key = nullptr);

  CompositeIndex(CompositeIndex&&) noexcept;
  CompositeIndex& operator=(CompositeIndex&&) noexcept;
  CompositeIndex(const CompositeIndex&) = delete;
  CompositeIndex& operator=(const CompositeIndex&) = delete;
  ~CompositeIndex();

  CompositeMode mode() const { return mode_; }
  const std::vector<std::string>& fields() const { return fields_; }
  const std::vector<std::string>& header_fields() const { return header_fields_; }
  // The catalogue name: the field paths joined with "_".
  std::string name() const;
  const fs::Path& path() const { return path_; }
  // Memory and Mapped: the (key, id) pairs held, as kept by the edits; 0 in Resident mode.
  uint64_t pair_count() const { return pair_count_; }
  const CompositeMap& delta() const { return delta_; }
  const Tombstones& tombstones() const { return tombstones_; }
  const CompositeMap& resident() const { return resident_; }
  bool has_base() const { return base_ != nullptr; }
  // The base's entry count N, 0 without a base.
  uint64_t base_entry_count() const;

  // ---- Edits (exclusive access) -------------------------------------------------------

  // The key tuple of a document: per field, `IndexValue::from_json` of the value reached by
  // walking objects only, or Null when the walk finds nothing. Every document has a key.
  KeyTuple key_of(const JsonValue& doc) const;
  static KeyTuple key_of(const JsonValue& doc, std::span<const std::string> fields);

  void insert_doc(uint64_t id, const JsonValue& doc);
  // Takes `id` out from under the key of `doc`, the version that was filed.
  void remove_doc(uint64_t id, const JsonValue& doc);
  // Files `id` under `key` (one element per field). Memory and Mapped: in the delta.
  // As `FieldIndex::serial` and `FieldIndex::edits`.
  uint64_t serial() const { return serial_; }
  uint64_t edits() const { return edits_; }
  void insert_key(const KeyTuple& key, uint64_t id);
  // Takes `id` out from under `key`: from the delta when it is there, else by a tombstone
  // (Memory and Mapped); Resident: from the map, ignoring an absent pair.
  void remove_key(const KeyTuple& key, uint64_t id);
  // As `FieldIndex::remove_keys` and `FieldIndex::insert_keys`: one call per pair, grouped by
  // key, for pairs that are all different. Sort `pairs`.
  void remove_keys(std::vector<std::pair<KeyTuple, uint64_t>>& pairs);
  void insert_keys(std::vector<std::pair<KeyTuple, uint64_t>>& pairs);

  // ---- Scans -------------------------------------------------------------------------

  // Offers the ids of the entries whose key starts with `prefix` (normally 1 to k - 1 values),
  // in the order of the keys, ids ascending within a key; reversed when descending. Stops at the
  // visitor's first false. A Resident descending scan with a prefix whose last value has a
  // successor may also offer ids of keys whose last prefix element lies strictly between that
  // value and its successor; the caller's filter test removes them.
  void scan(std::span<const IndexValue> prefix, ScanDirection dir, IdVisitor visit) const;

  // Every entry in ascending key order (Memory and Mapped: base and delta merged, tombstoned
  // ids removed, empty entries dropped; Resident: the map).
  std::vector<CompositeEntry> entries() const;

  // The visitor of `walk_from_prefix`: one entry (borrowed for the call; its ids never empty);
  // answers false to stop the walk.
  using EntryVisitor = std::function<bool(const CompositeEntryRef&)>;
  // Memory and Mapped: calls `visit` with every entry in ascending key order, base and delta
  // merged and tombstoned ids removed, as `entries` lists them; with `first`, only the entries
  // whose first element equals it, starting from the first of them. Base entries are offered
  // in place, their keys undecoded (and their ids too when there is no delta and no tombstone),
  // so a walk pays only for the elements it reads; a base entry whose key cannot be decoded may
  // be offered, its slots then reading as undecodable. Returns false when the visitor stopped
  // the walk. A Resident index offers nothing (its map is walked directly).
  bool walk_from_prefix(const std::optional<IndexValue>& first, const EntryVisitor& visit) const;

  // ---- The mapped base (mmap_composite_index.cc) -------------------------------------

  // Rewrites the `.mcidx` file from the current content when needed and installs it as the new
  // base; the delta and tombstones are cleared only once the new base is in place. Nothing
  // without a path, in Resident mode, or for an unchanged Mapped index whose file exists.
  // Fails with the Io error of the write (index content unchanged) or of opening the written
  // file (index unchanged, still answering from its old base and delta), or InvalidData when
  // the content does not fit the format.
  Result<void> persist_mapped();
  // A build's hand-over: a Memory-mode index bound to a file and holding nothing yet writes
  // `entries` (keys ascending and distinct, ids ascending) as its `.mcidx` file and maps it as the
  // base. Fails as `persist_mapped` does, the index then still empty; InvalidData for an index
  // without a file, in another mode or not empty.
  Result<void> persist_sorted(std::span<const CompositeEntry> entries);

  // The checkpoint while running of a disk-first collection, as `FieldIndex` takes it: a copy
  // at the mark (`checkpoint_copy`: the base shared, the delta and tombstones copied), a journal
  // of the edits made after it (`start_journal`, ended by `end_journal` or by installing), the
  // copy's file image written with no lock held (`mapped_image`), and the written file installed
  // as the base with the journal made again over it (`install_checkpoint_base`), which leaves
  // the same content on a smaller delta. Memory and Mapped only.
  CompositeIndex checkpoint_copy() const;
  uint64_t start_journal();
  uint64_t journal_token() const { return journal_.token(); }
  void end_journal();
  // The image of the index's entries (`mcidx_image`); fails as that does.
  Result<std::string> mapped_image() const;
  void install_checkpoint_base(std::shared_ptr<McidxBase> base);

  // The key of base entry `i`, or nothing (no base, i out of range, undecodable key).
  std::optional<KeyTuple> mapped_key(uint64_t i) const;
  // The ids of base entry `i`, Empty when out of range or outside the file.
  DocIdSet mapped_ids(uint64_t i) const;
  // The first base position whose key is not less than `key` (a tuple or a prefix); 0 without a
  // base. A key that cannot be decoded ends the search at the lower end reached.
  uint64_t mapped_search(std::span<const IndexValue> key) const;
  // Removes from `set` every id whose tombstone list holds a tuple equal to `key`.
  void drop_tombstoned(std::span<const IndexValue> key, DocIdSet& set) const;

 private:
  CompositeIndex();

  bool tombstoned(uint64_t id, std::span<const IndexValue> key) const;
  // Walks the merged Memory/Mapped entries ascending from `prefix` while their keys start with
  // it. `f(delta_key_or_null, base_pos_or_npos, ids)` answers false to stop; returns false then.
  template <class F>
  bool walk_merged(std::span<const IndexValue> prefix, F&& f) const;
  void scan_merged(std::span<const IndexValue> prefix, ScanDirection dir, IdVisitor& visit) const;
  void scan_resident(std::span<const IndexValue> prefix, ScanDirection dir, IdVisitor& visit) const;
  void install_base(std::shared_ptr<McidxBase> base);
  // Writes `entries` as the `.mcidx` file, maps it and installs it as the base.
  Result<void> install_image(std::span<const CompositeEntry> entries);

  CompositeMode mode_ = CompositeMode::Memory;
  // Shared with a checkpoint's copy; immutable once made.
  std::shared_ptr<McidxBase> base_;
  fs::Path path_;
  std::vector<std::string> header_fields_;
  Tombstones tombstones_;
  CompositeMap delta_;
  uint64_t pair_count_ = 0;
  std::vector<std::string> fields_;
  CompositeMap resident_;
  EncryptionKeyPtr key_;
  uint64_t serial_ = new_index_serial();
  uint64_t edits_ = 0;
  // The edits since a checkpoint's copy.
  EditJournal<KeyTuple> journal_;
};

}  // namespace talvo
