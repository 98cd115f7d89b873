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

#include "aggregate/date_histogram_stage.h"
#include "aggregate/densify_stage.h"
#include "aggregate/facet_stage.h"
#include "aggregate/fill_stage.h"
#include "aggregate/geo_near_stage.h"
#include "aggregate/graph_lookup_stage.h"
#include "aggregate/group.h"
#include "aggregate/lookup_stage.h"
#include "aggregate/ohlcv_stage.h"
#include "aggregate/project_stage.h"
#include "aggregate/row_stages.h"
#include "aggregate/shortest_path_stage.h"
#include "aggregate/window_stage.h"
#include "error.h"
#include "query/sort_spec.h"
#include "util/json.h"

namespace talvo {

struct Stage;
// The stages in the order of the pipeline's array, each rewritten stage replaced in place by the
// stages it stands for. (Declared as well by facet_stage.h, whose branches hold pipelines.)
using Pipeline = std::vector<Stage>;

// $out: the target collection's name, not validated here.
struct OutStage {
  std::string collection;
};

// The stage kinds; a Stage's kind is its payload's index, so the numbers are fixed. The stage
// runner checks at compile time that each number names its payload (stage_runner.cc).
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
// Pipeline. Stage names match exactly, case-sensitively. The first fault ends the parse and
// nothing built survives. The pipeline's own checks (its shape, an unknown stage name, a stage
// after $out, a $geoNear that is not first, a $out that is not a name) are made in pipeline.cc;
// every other error is the stage parser's, unchanged (parse_stage there names each stage's).
Result<Pipeline> parse_pipeline(const JsonValue& pipeline);

}  // namespace talvo
