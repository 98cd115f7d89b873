// The fixed work limits of the pipeline stages, all in one place, and the one error a run that
// reaches a run-wide budget fails with.
//
// A budget bounds the work and the memory of one stage run whatever the data holds. Each limit
// is shared by everything one run of its stage does (all partitions, all series), unless its
// comment says it is per input document. Reaching a run-wide budget is a property of the data
// the query met, not of the pipeline's text, so it fails with InvalidQuery
// (stage_limit_exceeded); no partial output is returned then. The two graph traversals cap the
// documents and nodes of one input document instead, and those caps are part of the traversal
// stages' own failures (InvalidPipeline, with the rest of their errors).
//
// The messages stay with the stages that own them: each names its stage and says how to narrow
// the run. Constants only; nothing here has state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "error.h"
#include "util/invalid.h"

namespace talvo {

// $setWindowFields: the most array elements one run may assign, over all partitions. A $push
// over a whole partition gives each of its n documents an n-element array.
inline constexpr uint64_t kWindowValueBudget = 10'000'000;

// $densify: the most candidate values one run visits, over all partitions together.
inline constexpr uint64_t kDensifyMaxCandidates = 1'000'000;

// $ohlcv: the most buckets the gap walks of one run visit, over all series together.
inline constexpr uint64_t kOhlcvMaxGapBuckets = 1'000'000;

// The $dateHistogram gap fill: the most buckets one walk makes.
inline constexpr uint64_t kDateHistogramFillMaxBuckets = 1'000'000;

// $graphLookup: the most documents one input document may collect.
inline constexpr size_t kGraphLookupMaxDocuments = 100000;

// $shortestPath: the most nodes one search (one input document) may settle.
inline constexpr size_t kShortestPathMaxSettled = 500000;

// The error of a stage run that reached its run-wide budget: InvalidQuery with `message`.
inline std::unexpected<EngineError> stage_limit_exceeded(std::string message) {
  return invalid_query(std::move(message));
}

}  // namespace talvo
