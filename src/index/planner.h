// The query planner: turns a compiled `Filter` into candidate document ids from a collection's
// single-field indexes and, for one geo-within condition, its geohash index.
//
// A leaf is plannable when its condition is $eq, $gt, $gte, $lt, $lte or $in and its dotted path,
// as one string, names a `FieldIndex` of the map. And nodes intersect their plannable children
// (or fold range conditions on one field into one range), Or nodes unite them when every child is
// plannable; anything else gives no plan and the caller scans.
//
// Composite indexes are not consulted here: the collection find chooses a composite scan itself.
//
// The planner holds no state and starts no thread; any number of threads may plan at once. Field
// indexes are read under the caller's read lock of the field-index map; `plan_filter_candidates`
// takes the read lock of the geo-index map itself, only around its lookup and cover query.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/geo_index.h"
#include "index/field_index.h"
#include "query/query.h"

namespace talvo {

// A borrowed view of a collection's field-index map (field path -> `FieldIndex`, or a pointer to
// one): any map type with `find`, `end` and `empty`. It must not outlive the map it views.
class FieldIndexLookup {
 public:
  template <class Map>
  requires(!std::same_as<std::remove_cvref_t<Map>, FieldIndexLookup>)
      FieldIndexLookup(const Map& map)  // NOLINT(google-explicit-constructor)
      : map_(&map), empty_(map.empty()), find_([](const void* m, std::string_view path) {
          const Map& mm = *static_cast<const Map*>(m);
          auto it = [&] {
            if constexpr (requires { mm.find(path); }) {
              return mm.find(path);
            } else {
              return mm.find(typename Map::key_type(path));
            }
          }();
          return it == mm.end() ? nullptr : &detail::as_field_index(it->second);
        }) {}

  bool empty() const { return empty_; }
  // The index under exactly `path`, or nullptr.
  const FieldIndex* find(std::string_view path) const {
    return empty_ ? nullptr : find_(map_, path);
  }

 private:
  const void* map_;
  bool empty_;
  const FieldIndex* (*find_)(const void*, std::string_view);
};

// Absent: no index plan, the caller scans. Present: ascending ids holding every match (and
// possibly more: non-matching documents and ids whose documents are gone).
using CandidateSet = std::optional<IdSet>;

// The outcome of streaming candidates to a visitor.
enum class StreamOutcome : uint8_t {
  Stopped,        // the visitor answered false
  Exhausted,      // every candidate was offered
  NotApplicable,  // nothing was offered; plan the filter another way
};

// Range conditions of one And folded into one key range of one index.
struct MergedRange {
  RangeBound lower;
  const FieldIndex* index = nullptr;
  RangeBound upper;
};

// The candidates of `filter`: the field-index plan, intersected with the geohash cover of the
// first geo-within condition (looked for through And nodes) when its path has a `GeoIndex` that
// offers a plan. Takes `geo`'s read lock for the lookup and the cover query only.
CandidateSet plan_filter_candidates(const GeoIndexMap& geo, const Filter& filter,
                                    FieldIndexLookup fields);

// The field-index plan of one filter node.
CandidateSet plan_index_candidates(const Filter& node, FieldIndexLookup fields);

// The range that the And children `children` select when all are $gt/$gte/$lt/$lte on one indexed
// path and the range is not contradictory; nothing otherwise.
std::optional<MergedRange> merge_range_bounds(std::span<const Filter> children,
                                              FieldIndexLookup fields);

// An index-only count of the candidates of a node; nothing when no index can count it.
std::optional<uint64_t> estimate_candidates(const Filter& node, FieldIndexLookup fields);

// Offers the node's candidate ids to `visit` in index order until it answers false, without
// building the whole set for a leaf or a merged range. The visitor runs under the caller's read
// lock and must not edit an index.
StreamOutcome stream_index_candidates(const Filter& node, FieldIndexLookup fields,
                                      IdVisitor visit);

// True when the planner's present candidate set of `node` holds exactly its matches, so the caller
// may skip the residual filter test.
bool filter_is_index_covered(const Filter& node, FieldIndexLookup fields);

// Ordered-set operations on ascending id lists, each id once.
IdSet intersect_ids(const IdSet& a, const IdSet& b);
IdSet unite_ids(const IdSet& a, const IdSet& b);

}  // namespace talvo
