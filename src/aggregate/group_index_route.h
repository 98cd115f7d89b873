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

// What the single-field route gathers from the index's entries: per non-empty entry its key as
// JSON and its id count, in key order, with the running total and the ids seen.
struct FieldGroupPostings {
  explicit FieldGroupPostings(uint64_t doc_count);

  uint64_t total = 0;
  DistinctIdCheck seen;
  std::vector<std::pair<JsonValue, uint64_t>> groups;
  bool null_key_filed = false;  // some entry is filed under the Null key
};

// Adds one entry to `postings`; an empty id set adds nothing. False when the route must decline:
// a key whose JSON cannot be given back as the documents hold it, or an id already seen.
bool collect_entry_postings(FieldGroupPostings& postings, const IndexValue& key,
                            const DocIdSet& ids);

// The groups of `spec` from `index`, whose field must be the path `spec` groups by, over a
// collection of `doc_count` documents: one group per key in ascending key order, then the null
// group of the documents that lack the field when there are any. Serves only accumulators
// $count and $sum of a finite number literal. Declines (nothing) for any other `spec`, a staging
// index, a grouped path with a component that can index an array, a key that is a Date, a String
// opening with '[' or '{', or an integral number, a document filed twice, more filed ids than
// `doc_count`, or a Null key filed beside documents lacking the field (the general grouping makes
// one group of the two). Paged indexes are read from their entry list, the others through the
// merged walk of base and delta.
std::optional<std::vector<JsonValue>> group_by_field_index(const FieldIndex& index,
                                                           const GroupSpec& spec,
                                                           uint64_t doc_count);

// ---- Composite route ------------------------------------------------------------------------

// How one accumulator folds a composite entry. `pos` is a position in the index's field list;
// `constant` the summed literal of SumConst.
struct CompositePlanStep {
  enum class Kind : uint8_t { Count, SumConst, SumField, AvgField, MinField, MaxField };
  Kind kind = Kind::Count;
  size_t pos = 0;
  double constant = 0;
};

// The group being folded: its key and one state per plan step, with per step the sum of
// |value| x n folded so far (SumField and AvgField), which must stay where doubles are exact.
struct CompositeGroup {
  IndexValue key;
  std::vector<AccumulatorState> states;
  std::vector<double> magnitude;
};

// The state of one composite walk, read and changed by `fold_composite_entry`.
struct CompositeGroupWalk {
  const GroupSpec* spec = nullptr;
  std::vector<CompositePlanStep> plan;
  size_t field_count = 0;  // the index's fields; every key tuple has this many elements
  size_t group_pos = 0;    // m: the grouped field's position
  std::vector<std::pair<size_t, IndexValue>> fixed;  // equalities after e0: (position, value)
  std::optional<size_t> range_pos;
  std::optional<GroupFilterShape::Bound> lower, upper;
  bool range_only = false;  // a range and no equality: only entries within it are counted
  uint64_t counted = 0;
  bool aborted = false;
  std::optional<CompositeGroup> current;
  std::vector<JsonValue> out;
};

// Folds one entry (key tuple, ids; never empty) into the walk: counts it, skips it when the
// equalities or the range leave it out, else starts a new group when its grouped value differs
// from the current group's (emitting that one) and folds every plan step with the entry's id
// count. Returns false, with `aborted` set, on a grouped value, summed value or $min/$max value
// the route cannot reproduce exactly, or on a key of the wrong length; true to go on.
bool fold_composite_entry(CompositeGroupWalk& walk, std::span<const IndexValue> key,
                          const DocIdSet& ids);

// Appends the document of a finished group to `out`: "_id" the key's JSON, then per accumulator
// of `accumulators`, in order, its finalised state (a repeated name keeps its first place and
// takes the last value, as the general grouping does).
void emit_composite_group(std::span<const std::pair<std::string, Accumulator>> accumulators,
                          CompositeGroup&& group, std::vector<JsonValue>& out);

// The groups of `spec` over the documents that `shape` selects, from the first index of
// `composites` that can serve them: its fields hold the grouped path at a position m, the first
// equality on its first field (e0) and further equalities cover the positions before m (no
// equality: m is 0), a range lies at m or after (an upper bound alone only without equalities),
// and every accumulator is $count, $sum of a finite number literal, or $sum, $avg, $min or $max
// of one of its fields. The walk covers the entries under e0's value (all without equalities)
// and must count exactly what the field index of e0's path counts for it (the range field's
// index within the range without equalities; `doc_count` without a filter). Declines (nothing)
// when no index serves, a needed field index is missing, the counts disagree, or a grouped,
// summed or $min/$max value cannot be reproduced exactly: a grouped Date, String opening with
// '[' or '{', or integral number; a summed value that is not integral or sums that reach 2^53;
// a $min/$max Date, String opening with '[' or '{', or float of magnitude 2^63 or more.
std::optional<std::vector<JsonValue>> group_by_composite_index(const GroupFilterShape& shape,
                                                               const GroupSpec& spec,
                                                               const CompositeIndexList& composites,
                                                               const FieldIndexMap& fields,
                                                               uint64_t doc_count);

}  // namespace talvo
