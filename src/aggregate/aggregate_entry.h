// aggregate_collection: one parsed aggregation pipeline over the current documents of one open
// collection, the live run of the engine's aggregate (and its run as of a snapshot while the
// collection has not changed since). The route is chosen once from the stages, the leading filter
// is compiled once for it, and no stage is evaluated here:
//   - the find route: a leading $match becomes the filter of the collection find, and the stages
//     after it run on the shared documents of the find (aggregate/shared_prefix.h);
//   - the count route, when the first stage after the leading $match (or the first stage) is a
//     $count or a $group with "_id" null whose accumulators only count ($count, $sum of a finite
//     number literal): the matching documents are counted by the collection's count
//     (count_matching, the route of the engine's count), never fetched, and the stage's one
//     document (none for the $group of no documents) is made from the number;
//   - the $group routes, when a $group is the first stage or directly follows the leading
//     $match, tried in this order: the single-field index route (no leading $match), the
//     composite index route (aggregate/group_index_route.h; each answers the groupings it covers
//     and declines the rest) and the storage scan (aggregate/group_scan.h), which always answers.
// Every stage after the counting stage or the $group runs in the stage runner.
//
// The collection is resolved by the caller (the engine), which also hands in the reader through
// which $lookup, $graphLookup and $shortestPath read collections (the engine's live reader
// records each name in the run's read set). The call runs on the caller's thread and keeps no
// state. Locks, in the collection's lock order: the field-index lock shared, then the
// composite-index lock shared; the composite lock is always released first. The field-index lock
// stays held shared while the remaining stages run on the find route and on the single-field
// index route; a find that a stage runs on the same collection takes it shared again on the same
// thread, which it allows even while a writer waits. The count route holds index locks only
// within the count. Nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "aggregate/group.h"
#include "aggregate/group_filter_shape.h"
#include "aggregate/pipeline.h"
#include "aggregate/shared_prefix.h"
#include "collection/collection.h"
#include "error.h"
#include "query/index_value.h"
#include "query/query.h"
#include "util/json.h"

namespace talvo {

// The shape of a compiled filter: MatchAll or an empty And is the empty shape; the direct children
// of a top-level And, or a lone Field node, are the leaves. Each leaf must be a Field node with
// $eq (an equality) or $gt/$gte/$lt/$lte (the range: one path, each bound filled once). Nothing
// for a top-level Or, Nor or $expr, for any other leaf, and when an equality names the range's
// path.
std::optional<GroupFilterShape> group_filter_shape(const Filter& filter);

// The route that answered a pipeline.
enum class AggregateRoute : uint8_t {
  Find,
  FieldIndexGroup,
  CompositeIndexGroup,
  GroupScan,
  Count
};

// What aggregate_collection did, for callers that report it and for tests.
struct AggregateTrace {
  AggregateRoute route = AggregateRoute::Find;
  // The filter document the chosen route read the collection with: the find's filter on the find
  // route and the count route ({} without a leading $match), the leading filter handed to the
  // storage scan (nothing when there is none).
  std::optional<JsonValue> filter;
  // The plan of the find on the find route.
  std::optional<FindPlan> find_plan;
  // How the collection's count answered on the count route.
  std::optional<CountRoute> count_route;
  // Whether each index route was tried (its conditions held) before it declined or answered.
  bool tried_field_index = false;
  bool tried_composite_index = false;
  // The leading filter's shape, when the grouping path analysed one.
  std::optional<GroupFilterShape> shape;
  // How the prefix answered an in-place $group on the find route.
  PrefixTrace prefix;
};

// Runs `stages` (parse_pipeline's output) over the documents of `c` and returns the last stage's
// documents in order. Fails with the find's invalid-query error for a leading filter that does
// not compile, before anything is read, whether a $group follows or not; or with the error of a
// stage, unchanged. No partial result is returned on a failure. `trace`, when given, receives
// the route taken.
Result<std::vector<JsonValue>> aggregate_collection(Collection& c, const Pipeline& stages,
                                                    ForeignReader& reader,
                                                    AggregateTrace* trace = nullptr);

// The same for `pipeline` as the caller received it (normally an array): parse_pipeline's error
// comes first, before anything is read.
Result<std::vector<JsonValue>> aggregate_collection(Collection& c, const JsonValue& pipeline,
                                                    ForeignReader& reader,
                                                    AggregateTrace* trace = nullptr);

}  // namespace talvo
