// The $densify stage: its options (DensifySpec, parse_densify_spec) and its executor
// (exec_densify), which makes sure a document exists at every step of a range of a numeric or
// date sequence field, per partition, generating the missing ones.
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
// its `DensifySpec` is read only. The parser is a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aggregate/stage_limits.h"
#include "error.h"
#include "util/json.h"
#include "util/memory_budget.h"

namespace talvo {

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
// returned then. With `memory` (the run's budget), the stage's tables, the values it walks and
// every document it makes are charged as they are made, and the stage fails with the budget's
// error at the first that does not fit.
Result<std::vector<JsonValue>> exec_densify(std::vector<JsonValue> docs, const DensifySpec& spec,
                                            MemoryBudget* memory = nullptr);

}  // namespace talvo
