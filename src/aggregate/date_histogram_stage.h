// $dateHistogram: its rewrite into stages (parse_date_histogram_spec) and the gap fill
// (exec_date_histogram_fill), the stage that follows the $group of a $dateHistogram asking for
// min_doc_count 0, and puts its buckets in time order with a zero-count bucket for every bucket
// missing between the first and the last. No pipeline text names the gap fill.
//
// A bucket document is an object whose id member is a string holding an RFC 3339 date-time (the
// labels the $group writes); every other document, the null bucket of documents without a time
// among them, is undated and follows the buckets in input order. The walk steps from the first
// bucket start with advance_timestamp, so it meets every label of the interval on its way.
//
// The executor runs on the caller's thread over the documents it takes over and keeps no state;
// its `DateHistogramFillSpec` is read only. The parser is a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aggregate/group.h"
#include "aggregate/stage_limits.h"
#include "error.h"
#include "query/timestamp.h"
#include "util/json.h"

namespace talvo {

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

// Runs the gap fill over `docs` (taken over; documents are moved, not copied): the bucket
// documents in ascending time order with an inserted {<id field>: label, <count field>: 0} for
// every bucket the walk finds empty (none where the label cannot be written), then the bucket
// documents the walk did not reach (only past the end of the calendar range), in ascending time
// order, then the undated documents in input order. An input without bucket documents comes back
// unchanged. Fails with stage_limit_exceeded (InvalidQuery) when the walk has made
// kDateHistogramFillMaxBuckets buckets and the next bucket start is not yet past the last
// bucket; no partial histogram is returned.
Result<std::vector<JsonValue>> exec_date_histogram_fill(std::vector<JsonValue> docs,
                                                        const DateHistogramFillSpec& spec);

}  // namespace talvo
