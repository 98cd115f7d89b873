// The gap fill of $dateHistogram (exec_date_histogram_fill): the stage that follows the $group
// of a $dateHistogram asking for min_doc_count 0, and puts its buckets in time order with a
// zero-count bucket for every bucket missing between the first and the last.
//
// A bucket document is an object whose id member is a string holding an RFC 3339 date-time (the
// labels the $group writes); every other document, the null bucket of documents without a time
// among them, is undated and follows the buckets in input order. The walk steps from the first
// bucket start with advance_timestamp, so it meets every label of the interval on its way.
//
// The executor runs on the caller's thread over the documents it takes over and keeps no state;
// its `DateHistogramFillSpec` is read only.
#pragma once

#include <cstdint>
#include <vector>

#include "aggregate/stage_options.h"
#include "error.h"
#include "util/json.h"

namespace talvo {

// The most buckets one gap fill walks; a walk that would go further fails the run.
inline constexpr uint64_t kDateHistogramFillMaxBuckets = 1'000'000;

// Runs the gap fill over `docs` (taken over; documents are moved, not copied): the bucket
// documents in ascending time order with an inserted {<id field>: label, <count field>: 0} for
// every bucket the walk finds empty (none where the label cannot be written), then the bucket
// documents the walk did not reach (only past the end of the calendar range), in ascending time
// order, then the undated documents in input order. An input without bucket documents comes back
// unchanged. Fails with InvalidPipeline "$dateHistogram gap fill would walk more than 1000000
// buckets; widen the interval or narrow the time range" when the walk has made 1000000 buckets
// and the next bucket start is not yet past the last bucket; no partial histogram is returned.
Result<std::vector<JsonValue>> exec_date_histogram_fill(std::vector<JsonValue> docs,
                                                        const DateHistogramFillSpec& spec);

}  // namespace talvo
