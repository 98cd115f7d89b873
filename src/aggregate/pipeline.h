// The parsed aggregation pipeline: Stage, a tagged union of the twenty stage kinds, and
// parse_pipeline, the only way from a user's pipeline JSON to stages.
//
// Parsing is strict about each stage's shape (one member, a known stage name, the options the
// stage needs) and does every check that needs no data, so a bad pipeline fails before any
// document is read. Two names are rewritten while parsing: $geoNear becomes a $match and a
// $geoNear stage, and $dateHistogram a $group followed, when asked for, by the gap-fill stage
// (which no pipeline text names). Every failure is an InvalidPipeline error, except the filter
// compiler's InvalidQuery for a bad restrictSearchWithMatch; a $match filter is kept unexamined
// and compiled where the stage runs.
//
// A Pipeline belongs to its caller and is not changed after parsing; a $facet stage owns its
// branches' pipelines. Payloads hold no reference into the JSON they came from. parse_pipeline
// is a pure function: it reads no collection and may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "aggregate/fill_stage.h"
#include "aggregate/geo_near_stage.h"
#include "aggregate/group.h"
#include "aggregate/project_stage.h"
#include "aggregate/row_stages.h"
#include "aggregate/stage_options.h"
#include "aggregate/window_stage.h"
#include "error.h"
#include "query/sort_spec.h"
#include "util/json.h"

namespace talvo {

struct Stage;
// The stages in the order of the pipeline's array, each rewritten stage replaced in place by the
// stages it stands for.
using Pipeline = std::vector<Stage>;

// $match: the filter exactly as written, of any JSON kind.
struct MatchStage {
  JsonValue filter;
};
// $skip: the documents dropped from the front.
struct SkipStage {
  uint64_t count = 0;
};
// $limit: the documents kept, at least 1.
struct LimitStage {
  uint64_t count = 1;
};
// $count: the name of the one member of the result, any string.
struct CountStage {
  std::string field;
};
// $out: the target collection's name, not validated here.
struct OutStage {
  std::string collection;
};

struct LookupSpec {
  std::string from;           // the foreign collection
  std::string local_field;    // dotted path in the input documents
  std::string foreign_field;  // dotted path in the foreign documents
  std::string as;             // receives the array of matches
  // Further (local path, foreign path) pairs that must hold equal values; may be empty.
  std::vector<std::pair<std::string, std::string>> field_pairs;
};

// The (local, foreign) pairs of the arrays localFields and foreignFields: position by position
// up to the shorter one's length, a position kept only when both elements are strings. Never
// fails.
std::vector<std::pair<std::string, std::string>> parse_lookup_field_pairs(
    const JsonValue::Array& local_fields, const JsonValue::Array& foreign_fields);

// One $facet branch: its output field and its own pipeline, which holds no $facet or $out.
struct FacetBranch {
  std::string name;
  Pipeline pipeline;
};
struct FacetSpec {
  std::vector<FacetBranch> branches;  // in member order; never empty
};

// The stage kinds; a Stage's kind is its payload's index, so the numbers are fixed.
enum class StageKind : uint8_t {
  Match = 0,
  GeoNear = 1,
  Group = 2,
  Sort = 3,
  Skip = 4,
  Limit = 5,
  Project = 6,
  Count = 7,
  Unwind = 8,
  AddFields = 9,
  Lookup = 10,
  GraphLookup = 11,
  ShortestPath = 12,
  Out = 13,
  Facet = 14,
  SetWindowFields = 15,
  DateHistogramFill = 16,  // made only by the $dateHistogram rewrite
  Densify = 17,
  Fill = 18,
  Ohlcv = 19,
};

struct Stage {
  using Payload =
      std::variant<MatchStage, GeoNearSpec, GroupSpec, SortSpec, SkipStage, LimitStage, ProjectSpec,
                   CountStage, UnwindSpec, AddFieldsSpec, LookupSpec, GraphLookupSpec,
                   ShortestPathSpec, OutStage, FacetSpec, SetWindowFieldsSpec,
                   DateHistogramFillSpec, DensifySpec, FillSpec, OhlcvSpec>;
  Payload payload;

  StageKind kind() const { return static_cast<StageKind>(payload.index()); }
};

// Parses a pipeline: a JSON array of one-member stage objects. An empty array is an empty
// Pipeline. The first fault ends the parse and nothing built survives; the messages are
// "pipeline must be an array", "each pipeline stage must be an object", "each pipeline stage
// must have exactly one key", "unknown stage: <name>" (names match exactly, case-sensitively),
// "$out must be the last stage" (for any element after a $out, before it is looked at),
// "$geoNear must be the first stage in the pipeline" (before its options are looked at; a $facet
// branch is a pipeline of its own), the option checks of each stage, and for $facet "$facet must
// be an object of sub-pipelines", "$facet must define at least one field", "$facet field
// '<name>' must be an array of stages", a branch's own error unchanged, and "$facet
// sub-pipeline '<name>' may not contain $facet or $out".
Result<Pipeline> parse_pipeline(const JsonValue& pipeline);

}  // namespace talvo
