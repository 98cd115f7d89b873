// The $fill stage: its parsed form (FillSpec) and its executor (exec_fill).
//
// $fill writes the missing or null members of named fields, and nothing else: with a constant
// (value), with the last present value before it in the partition (locf), or by linear
// interpolation between the nearest earlier and later documents that have a number in the field
// (linear, over the single sortBy field as x; date texts count as milliseconds). Nothing is
// extrapolated past the first or last known point. Documents are partitioned as
// $setWindowFields partitions them (partition_documents: keys equal under IndexValue::compare
// share a partition, partitions in order of first appearance) and sorted with exec_sort.
//
// A FillSpec is immutable once parsed and may be shared between threads. exec_fill runs on the
// caller's thread over documents it takes over, keeps no state and cannot fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "query/expr.h"
#include "query/sort_spec.h"
#include "util/json.h"
#include "util/memory_budget.h"

namespace talvo {

struct FillMethod {
  enum class Kind : uint8_t { Value, Locf, Linear };
  Kind kind = Kind::Value;
  JsonValue value;  // Value: the literal written, as given ("$a" stays that text)
};

// One field to fill: its member name as written (a dotted path) and its method.
struct FillOutput {
  std::string path;
  FillMethod method;
};

struct FillSpec {
  std::optional<Expr> partition_by;  // none: one partition holds every document
  SortSpec sort_by;                  // may be empty unless a method needs an order
  std::vector<FillOutput> outputs;   // in member order; never empty
};

// Parses the value of a $fill member. Fails with InvalidPipeline at the first fault, checked in
// this order: "$fill must be an object"; partitionBy and sortBy through
// option_partition_and_sort, as $setWindowFields reads them, their errors unchanged; "$fill
// requires a non-empty 'output' object"; per output, in member order,
// "$fill output '<name>' must be an object", "$fill output '<name>' must have exactly one of
// 'method' or 'value'", "$fill output '<name>': unknown method <shown> (expected \"locf\" or
// \"linear\")" where <shown> is Some("<method>") for a string (a backslash before each double
// quote and backslash in it, control characters escaped) and None for any other value; then
// "$fill with method locf/linear requires 'sortBy'" and "$fill method 'linear' requires exactly
// one sortBy field".
Result<FillSpec> parse_fill_spec(const JsonValue& value);

// Runs the stage over `docs` (taken over; documents are moved and changed in place): partition,
// sort each partition, then each output in order over the partition, later outputs seeing what
// earlier ones wrote. Linear writes floats in the JSON writer's float form (5.0), or null where
// the interpolation is not finite. A write set_path refuses is skipped. Never fails. With
// `budget`, the sort's keys and every value written are charged; once the budget refuses, no
// more values are written and the caller reports its error.
std::vector<JsonValue> exec_fill(std::vector<JsonValue> docs, const FillSpec& spec,
                                 MemoryBudget* budget = nullptr);

}  // namespace talvo
