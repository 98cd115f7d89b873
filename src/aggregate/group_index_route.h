// Index-backed $group: answers a leading $group from the postings of a single-field or a
// composite index, without reading one stored document.
//
// Each route either returns the group documents (one per group, "_id" first, then one member per
// accumulator in stage order) or declines, and on a decline the caller answers the $group
// another way. A route declines on every doubt: a key whose stored JSON it cannot give back
// exactly, a sum it cannot reproduce bit for bit, an accumulator or filter it does not cover, a
// missing field index, or postings whose counts disagree with the document count or with a
// field index. So an answer is always the one the general grouping would give, up to the order
// of the groups: the routes give them in ascending key order.
//
// The routes only read the indexes they are handed. The caller holds the collection's field-index
// lock shared (and, for the composite route, then its composite-index lock shared) for the whole
// call; the document count it passes is read under the same locks. Everything a route builds
// lives for one call; nothing is cached, and the routes may run on any number of threads at once.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregate/accumulator.h"
#include "aggregate/group.h"
#include "aggregate/group_filter_shape.h"
#include "collection/collection.h"
#include "index/composite_index.h"
#include "index/field_index.h"
#include "query/index_value.h"
#include "util/json.h"

namespace talvo {

// ---- Single-field route ---------------------------------------------------------------------

// Why the single-field route declined a $group (the general grouping answers instead).
enum class IndexGroupDecline : uint8_t {
  Filtered,         // the documents are no longer the whole collection in find order
  NotFieldPath,     // "_id" is not one field path, or not the index's
  NoIndex,          // no field index on exactly that path
  NotPaged,         // the index is not in paged mode
  NotCountable,     // an accumulator the route does not serve
  SumNotFinite,     // a $sum literal whose text reads as no finite number (the fold adds 0)
  ArrayIndexPath,   // a path component reads as an array index (the grouping indexes arrays)
  IdFiledTwice,     // a document is filed under two keys
  MoreIdsThanDocs,  // the index lists more ids than there are documents
  DateKey,          // a Date key: which text of the instant the documents hold cannot be seen
  JsonTextKey,      // a String key beginning with '[' or '{': an array, an object or a string
  IntegralKey,      // an integral (or non-finite) number key: 1 and 1.0 share it
  NullAndMissing,   // a null key is filed while some documents lack the field (two null groups)
  Staging,          // the index is still being filled by its creation
};

// Whether `acc` reads the grouped field `path` itself: $sum, $avg, $min or $max of it.
bool over_grouped_field(const Accumulator& acc, std::string_view path);

// The group document the general grouping gives for `count` documents (at least one) that all
// hold `key` at the grouped field (the null group: null, or nothing): "_id" the key's JSON, then
// each accumulator's value. Precondition: every accumulator is $count, $sum of a number literal
// that reads as a finite double, or over_grouped_field; `key` is given back as the documents
// hold it (never a Date, an integral number or a String opening with '[' or '{').
JsonValue counted_group_document(const GroupSpec& spec, const IndexValue& key, uint64_t count);

// Tells whether a document id was seen before. Ids below a limit go to a bitmap, the rest to a
// list sorted at the end, so a dense id range costs one bit per id and a sparse one no more than
// the ids themselves.
class DistinctIdCheck {
 public:
  // Bitmap room for ids below `bitmap_limit`.
  explicit DistinctIdCheck(uint64_t bitmap_limit) : limit_(bitmap_limit) {}
  // Notes `ids`; false when one of them was noted before (in the bitmap's range).
  bool add(std::span<const uint64_t> ids);
  // False when an id beyond the bitmap's range was noted twice. Call once, after the last add.
  bool finish();

 private:
  uint64_t limit_;
  std::vector<uint64_t> bits_;
  std::vector<uint64_t> beyond_;
};

// What the single-field route gathers from the index's entries: per non-empty entry its key and
// its id count, in key order, with the running total and the ids seen.
struct FieldGroupPostings {
  explicit FieldGroupPostings(uint64_t doc_count);

  uint64_t total = 0;
  DistinctIdCheck seen;
  std::vector<std::pair<IndexValue, uint64_t>> groups;
  bool null_key_filed = false;  // some entry is filed under the Null key
};

// Adds one entry to `postings`; an empty id set adds nothing. Nothing when the walk may go on,
// else why the route must decline: a key whose JSON cannot be given back as the documents hold
// it, or an id already seen.
std::optional<IndexGroupDecline> collect_entry_postings(FieldGroupPostings& postings,
                                                        const IndexValue& key,
                                                        const DocIdSet& ids);

// The groups of `spec` from `index`, whose field must be the path `spec` groups by, over a
// collection of `doc_count` documents: one group per key in ascending key order, then the null
// group of the documents that lack the field when there are any. Serves the accumulators $count,
// $sum of a finite number literal, and $sum, $avg, $min and $max of the grouped field itself
// (every document of a group holds its key). Declines (nothing, with the reason in `why` when
// given) for any other `spec`, a staging index (still being filled), a grouped path with a
// component that can index an array, a key that is a Date, a String opening with '[' or '{', or
// an integral number, a document filed twice, more filed ids than `doc_count`, or a Null key
// filed beside documents lacking the field (the general grouping makes one group of the two).
// Paged indexes are read from their entry list, the others through the merged walk of base and
// delta.
std::optional<std::vector<JsonValue>> group_by_field_index(const FieldIndex& index,
                                                           const GroupSpec& spec,
                                                           uint64_t doc_count,
                                                           IndexGroupDecline* why = nullptr);

// ---- Composite route ------------------------------------------------------------------------

// The values a composite walk saw per document, for the sums that only document order
// reproduces: per id, the ordinal of its group and `width` numbers (NaN where the key held no
// number). The walk meets the ids in key order, scattered over the whole id range; writing each
// into an array indexed by id would miss the cache (and, on a large array, the TLB) once per
// document. So ids below a limit are appended to the block of 4096 ids they fall in, a write at
// the end of one of a few hundred short streams, and each block is put in id order in a small
// array only when read; ids beyond the limit go to a list sorted at the end.
class IdOrderedValues {
 public:
  // Blocks for ids below `dense_limit`. `expected_notes` notes about evenly spread over the
  // first `id_span` ids size each block's stream at once (0: streams grow as they fill).
  IdOrderedValues(size_t width, uint64_t dense_limit, uint64_t expected_notes = 0,
                  uint64_t id_span = 0);
  // Notes each id of `ids` under `group` with `values` (width of them).
  void add(std::span<const uint64_t> ids, uint32_t group, const double* values);
  // The same for one id.
  void note(uint64_t id, uint32_t group, const double* values) {
    if (id >= limit_) return note_beyond(id, group, values);
    const uint64_t b = id >> kBlockBits;
    if (b >= blocks_.size()) open_blocks(b);
    std::vector<uint64_t>& block = blocks_[b];
    block.push_back((id & (kBlock - 1)) << 32 | group);
    for (size_t j = 0; j < width_; ++j) block.push_back(std::bit_cast<uint64_t>(values[j]));
  }
  // Calls `fn(group, values)` once per noted id, in ascending id order. False when an id was
  // noted twice (the calls made by then are to be discarded).
  template <class F>
  bool for_each(F&& fn);

 private:
  static constexpr uint64_t kBlockBits = 12;
  static constexpr uint64_t kBlock = uint64_t{1} << kBlockBits;

  void note_beyond(uint64_t id, uint32_t group, const double* values);
  // Makes blocks up to block `b`, each stream with its expected room.
  void open_blocks(uint64_t b);

  size_t width_;
  size_t stride_;  // u64 per note: (id within the block << 32 | group), then the values' bits
  uint64_t limit_;
  size_t block_room_ = 0;  // u64 reserved per new block
  std::vector<std::vector<uint64_t>> blocks_;
  struct Beyond {
    uint64_t id;
    uint32_t group;
    size_t at;  // into beyond_values_
  };
  std::vector<Beyond> beyond_;
  std::vector<double> beyond_values_;
};

template <class F>
bool IdOrderedValues::for_each(F&& fn) {
  std::sort(beyond_.begin(), beyond_.end(),
            [](const Beyond& a, const Beyond& b) { return a.id < b.id; });
  for (size_t i = 1; i < beyond_.size(); ++i)
    if (beyond_[i].id == beyond_[i - 1].id) return false;
  // One block's notes by id: per id, group ordinal + 1 (0: not noted), then the values' bits.
  std::vector<uint64_t> rows(kBlock * stride_, 0);
  std::vector<double> values(width_);
  for (const std::vector<uint64_t>& block : blocks_) {
    if (block.empty()) continue;
    for (size_t at = 0; at < block.size(); at += stride_) {
      uint64_t* row = rows.data() + (block[at] >> 32) * stride_;
      if (row[0] != 0) return false;
      row[0] = (block[at] & 0xFFFFFFFF) + 1;
      std::copy(block.begin() + static_cast<std::ptrdiff_t>(at + 1),
                block.begin() + static_cast<std::ptrdiff_t>(at + stride_), row + 1);
    }
    for (size_t at = 0; at < rows.size(); at += stride_) {
      if (rows[at] == 0) continue;
      for (size_t j = 0; j < width_; ++j) values[j] = std::bit_cast<double>(rows[at + 1 + j]);
      fn(static_cast<uint32_t>(rows[at] - 1), values.data());
      rows[at] = 0;
    }
  }
  for (const Beyond& b : beyond_) fn(b.group, beyond_values_.data() + b.at);
  return true;
}

// The groups of `spec` over the documents that `shape` selects, from the first index of
// `composites` that can serve them: its fields hold the grouped path at a position m, the first
// equality on its first field (e0) and further equalities cover the positions before m (no
// equality: m is 0), a range lies at m or after (an upper bound alone only without equalities),
// and every accumulator is $count, $sum of a finite number literal, or $sum, $avg, $min or $max
// of one of its fields. The walk covers the entries under e0's value (all without equalities)
// and must count exactly what the field index of e0's path counts for it (the range field's
// index within the range without equalities; `doc_count` without a filter). Sums and averages of
// integral values that stay below 2^53 are folded per entry (any order gives the same double);
// any other is folded per document in ascending id order from the values the walk noted, as the
// general grouping folds the find's documents, so it is the same double bit for bit. Declines
// (nothing) when no index serves, a needed field index is missing, the counts disagree, a
// document is filed twice, or a grouped or $min/$max value cannot be given back exactly: a
// grouped Date, String opening with '[' or '{', or integral number; a $min/$max Date, String
// opening with '[' or '{', or float of magnitude 2^63 or more.
std::optional<std::vector<JsonValue>> group_by_composite_index(const GroupFilterShape& shape,
                                                               const GroupSpec& spec,
                                                               const CompositeIndexList& composites,
                                                               const FieldIndexMap& fields,
                                                               uint64_t doc_count);

}  // namespace talvo
