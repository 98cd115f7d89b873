// The $densify executor (exec_densify): makes sure a document exists at every step of a range of
// a numeric or date sequence field, per partition, generating the missing ones.
//
// Partitions are keyed by the compact JSON text of each partition field's value followed by the
// byte 0x1F, so here the number 1 and the number 1.0 are two partitions (unlike the partitions
// of $setWindowFields and $fill), and a missing field and a null share one. The walk adds the
// step to the previous candidate, so rounding errors accumulate as in any float sequence; every
// candidate of a run, over all partitions and whether or not it generates a document, counts
// against one budget of kDensifyMaxCandidates, which also ends a step too small to move the
// value.
//
// The executor runs on the caller's thread over the documents it takes over and keeps no state;
// its `DensifySpec` (from parse_densify_spec) is read only.
#pragma once

#include <cstdint>
#include <vector>

#include "aggregate/stage_options.h"
#include "error.h"
#include "util/json.h"

namespace talvo {

// The most candidate values one run of exec_densify visits, over all partitions together.
inline constexpr uint64_t kDensifyMaxCandidates = 1'000'000;

// Runs the stage over `docs` (taken over; documents are moved, not copied). Output: per
// partition, in order of first appearance, its documents and its generated documents ascending
// by sequence value (existing before generated at equal values, existing ones stable); then the
// documents without a usable sequence value, in input order. A generated document holds the
// sequence field and then each partition field (the partition's first document's value, null
// when it had none), written with set_path (a refused write is skipped). Numeric values are
// written as integers when whole and below 9e15 in magnitude, else in the float form; dates as
// "YYYY-MM-DDTHH:MM:SSZ", with ".mmm" before the Z when the milliseconds are not 0. Fails with
// InvalidQuery "$densify would generate more than 1000000 values; narrow the bounds, raise the
// step or partition less" when a candidate past the budget is about to be visited; no output is
// returned then.
Result<std::vector<JsonValue>> exec_densify(std::vector<JsonValue> docs, const DensifySpec& spec);

}  // namespace talvo
