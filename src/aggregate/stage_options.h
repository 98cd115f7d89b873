// The options of the analytic and graph stages ($graphLookup, $shortestPath, $densify, $ohlcv)
// and the $dateHistogram rewrite: each stage's options object read once, when a pipeline is
// parsed, into the typed payload its executor is given, so no executor looks at JSON.
//
// Everything that can be checked without data is checked here; the executors keep the work
// limits and the run-time rules. Options are looked up by exact name, members a stage does not
// read are ignored, and the first fault ends the parse with an InvalidPipeline error naming the
// stage, except a bad restrictSearchWithMatch, whose error is the filter compiler's
// InvalidQuery. An optional string option of another JSON kind counts as absent.
//
// The payloads are immutable once parsed and may be read from several threads at once. The
// parsers are pure functions of their argument: no state, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregate/group.h"
#include "error.h"
#include "query/expr.h"
#include "query/timestamp.h"
#include "util/json.h"

namespace talvo {

// ---- $graphLookup ---------------------------------------------------------------------------

struct GraphLookupSpec {
  Expr start_with;                                      // the start values
  std::optional<JsonValue> restrict_search_with_match;  // a filter that compiled, as written
  std::optional<uint64_t> max_depth;                    // the deepest level searched
  std::string from;                                     // the collection traversed
  std::string connect_from_field;                       // whose values lead to the next documents
  std::string connect_to_field;                         // matched against those values
  std::string as;                                       // receives the documents found
  std::optional<std::string> depth_field;               // receives each found document's level
};

// The named member of the $graphLookup options when it is a string. Fails with InvalidPipeline
// "$graphLookup requires '<option>' string" when it is missing or of another kind.
Result<std::string> graph_lookup_required_string(const JsonObject& options,
                                                 std::string_view option);

// Reads, in this order: "$graphLookup must be an object"; "$graphLookup requires 'startWith'"
// and the startWith expression's error; restrictSearchWithMatch through compile_filter (its
// InvalidQuery error unchanged); "$graphLookup maxDepth must be a non-negative integer"
// (option_non_negative_integer); from, connectFromField, connectToField and as
// (graph_lookup_required_string); depthField when a string.
Result<GraphLookupSpec> parse_graph_lookup_spec(const JsonValue& options);

// ---- $shortestPath --------------------------------------------------------------------------

struct ShortestPathSpec {
  std::optional<JsonValue> restrict_search_with_match;  // a filter that compiled, as written
  std::optional<double> max_cost;                       // finite, zero or more
  std::string from;                                     // the edge collection
  Expr source;                                          // the start node
  Expr target;                                          // the end node
  std::string edge_from;                                // an edge's start node
  std::string edge_to;                                  // an edge's end node
  std::optional<std::string> weight;                    // an edge's cost; none: each costs 1
  bool undirected = false;
  std::string as;                         // receives the path
  std::optional<std::string> cost_field;  // receives the path's cost
};

// The named member of the $shortestPath options when it is a string. Fails with InvalidPipeline
// "$shortestPath requires '<option>' string" when it is missing or of another kind.
Result<std::string> shortest_path_required_string(const JsonObject& options,
                                                  std::string_view option);

// Reads, in this order: "$shortestPath must be an object"; restrictSearchWithMatch through
// compile_filter (its InvalidQuery error unchanged); "$shortestPath maxCost must be a
// non-negative number" (a finite number not below zero; -0 is zero); from; "$shortestPath
// requires 'source'" and "$shortestPath requires 'target'" with their expressions' errors;
// edgeFrom and edgeTo; weight when a string; undirected when a boolean (false otherwise); as;
// costField when a string.
Result<ShortestPathSpec> parse_shortest_path_spec(const JsonValue& options);

// ---- $densify -------------------------------------------------------------------------------

// The range a partition is densified over: the extent of all partitions, the partition's own
// extent (both inclusive), or [lo, hi) as given.
struct DensifyBounds {
  enum class Kind : uint8_t { Full, Partition, Range };
  Kind kind = Kind::Full;
  double lo = 0;  // Range only; milliseconds when the stage has a unit
  double hi = 0;  // Range only; never below lo
};

struct DensifySpec {
  std::string field;                             // the sequence field
  std::vector<std::string> partition_by_fields;  // may be empty
  double step = 1;                               // finite, greater than 0
  std::optional<double> unit_millis;             // set: values and bounds are timestamps
  DensifyBounds bounds;
};

// One element of an explicit bounds array: with a unit, a value value_to_millis reads ("$densify
// bounds must be dates when 'unit' is set"); without, a finite number ("$densify bounds must be
// numbers").
Result<double> parse_densify_bound(const JsonValue& value, bool has_unit);

// Reads, in this order: "$densify must be an object"; "$densify requires 'field' string";
// "$densify 'partitionByFields' must be an array of strings" and "$densify partitionByFields
// must be strings"; "$densify requires a 'range' object"; "$densify range 'step' must be > 0";
// "$densify unit '<unit>' not supported (fixed units only: ...)" for a string unit that
// densify_unit_millis does not know (a unit of another kind is ignored); then the bounds:
// "full", "partition", or [lo, hi] through parse_densify_bound with "$densify bounds must be
// [lo, hi] with lo <= hi", anything else "$densify range 'bounds' must be \"full\",
// \"partition\" or [lo, hi]".
Result<DensifySpec> parse_densify_spec(const JsonValue& options);

// ---- $ohlcv ---------------------------------------------------------------------------------

struct OhlcvSpec {
  std::string time;                   // the timestamp
  std::string price;                  // the price
  TimeInterval interval;              // the bar width
  std::optional<std::string> volume;  // the traded volume
  std::optional<std::string> symbol;  // the series key
  bool fill_previous = false;         // fill empty bars from the previous bar
};

// The named member of the $ohlcv options when it is a string. Fails with InvalidPipeline
// "$ohlcv requires '<option>' string" when it is missing or of another kind.
Result<std::string> ohlcv_required_string(const JsonObject& options, std::string_view option);

// Reads, in this order: "$ohlcv must be an object"; time, price and interval
// (ohlcv_required_string); "$ohlcv: unsupported interval '<text>' (try ...)" for a text
// parse_time_interval refuses; volume and symbol when strings; fill: "previous" or "none" when
// a string, else "$ohlcv: unknown fill mode '<text>' (expected 'previous' or 'none')"; a fill of
// another kind means none.
Result<OhlcvSpec> parse_ohlcv_spec(const JsonValue& options);

// ---- $dateHistogram -------------------------------------------------------------------------

// The payload of the gap-fill stage that follows the $group of a $dateHistogram asking for it.
struct DateHistogramFillSpec {
  TimeInterval interval;         // the buckets' width, the $group's
  std::string count_field;       // the buckets' count member, the $group's
  std::string id_field = "_id";  // the member holding each bucket's label
};

// What a $dateHistogram stands for: a $group by the bucket label of `field` counting under the
// count field first, then, when asked for, the gap fill.
struct DateHistogramStages {
  GroupSpec group;
  std::optional<DateHistogramFillSpec> fill;
};

// Reads, in this order: "$dateHistogram must be an object"; "$dateHistogram requires 'field'
// string" (the path as written, a leading '$' kept); "$dateHistogram requires 'interval'
// string"; "$dateHistogram: unsupported interval '<text>' (try ...)"; count_field when a string,
// else "count"; the gap fill only for a min_doc_count that is the non-negative integer 0
// (0.0, -0 and "0" ask for none); "$dateHistogram 'accumulators' must be an object", then each
// accumulator through parse_accumulator in member order, its error unchanged.
Result<DateHistogramStages> parse_date_histogram_spec(const JsonValue& options);

}  // namespace talvo
