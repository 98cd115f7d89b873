// Accumulators: the one-member operator objects of a $group output field ({"$sum": "$x"}), and
// the running state each keeps for one group.
//
// One accumulator folds the documents of a group into one value in four steps, and every route
// that groups documents takes these same steps, so an accumulator answers alike on each:
// parse_accumulator (once, when the pipeline is parsed), init_accumulator_states (when a group
// opens), accumulate_document (once per document of the group) and finalize_accumulator (once,
// when the grouping ends).
//
// The ten kinds, numbered 0 to 9 in this order: $sum, $avg, $min, $max, $count, $first, $last,
// $push, $addToSet, $percentile. Numeric kinds ($sum, $avg, $percentile) count only JSON numbers
// that read as finite doubles and compute in doubles; the others keep JSON values. A state owns
// what it keeps, and a value is copied only when a state keeps it.
//
// A parsed Accumulator is immutable and may be read from any thread. A state belongs to its group
// and is changed only by the thread that owns the grouping. Nothing here keeps global state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "query/expr.h"
#include "query/index_value.h"
#include "query/path.h"
#include "util/json.h"
#include "util/memory_budget.h"

namespace talvo {

enum class AccumulatorKind : uint8_t {
  Sum,
  Avg,
  Min,
  Max,
  Count,
  First,
  Last,
  Push,
  AddToSet,
  Percentile,
};

// One parsed accumulator. `input` is unused for $count (a literal null). `p` is used by
// $percentile only: its p values, each in [0, 1], in the order written, duplicates kept.
struct Accumulator {
  AccumulatorKind kind = AccumulatorKind::Count;
  Expr input;
  std::vector<double> p;
};

// The running state of one accumulator for one group, one alternative per kind in kind order
// (the variant's index is the kind's number). A grouping holds one state per accumulator for
// every group, so the kinds that keep values box them and a state stays 32 bytes.
struct SumState {
  double sum = 0;
};
struct AvgState {
  double sum = 0;
  uint64_t count = 0;  // values summed
};
// The best value of $min or $max so far and its key.
struct BestValue {
  JsonValue value;
  IndexValue key;
};
// $min and $max: no best before the first value that is not null.
struct MinState {
  std::unique_ptr<BestValue> best;
};
struct MaxState {
  std::unique_ptr<BestValue> best;
};
struct CountState {
  uint64_t count = 0;
};
// $first and $last: holding no value yet (null pointer) differs from holding null.
struct FirstState {
  std::unique_ptr<JsonValue> value;
};
struct LastState {
  std::unique_ptr<JsonValue> value;
};
struct PushState {
  std::vector<JsonValue> values;
};
// Values pairwise unequal by json_value_eq, in first-seen order.
struct AddToSetState {
  std::vector<JsonValue> values;
};
struct PercentileSamples {
  std::vector<double> p;  // a copy of the accumulator's
  std::vector<double> samples;
};
struct PercentileState {
  std::unique_ptr<PercentileSamples> data;  // never null in a state from init_accumulator_state
};
using AccumulatorState =
    std::variant<SumState, AvgState, MinState, MaxState, CountState, FirstState, LastState,
                 PushState, AddToSetState, PercentileState>;

// Parses the value of one $group output field. Fails with InvalidPipeline: "accumulator must be
// an object", "accumulator must have exactly one operator", "unknown accumulator: <name>" (names
// match exactly, case-sensitively), the error of the argument expression, or one of
// parse_percentile's. The value of a $count member is not looked at.
Result<Accumulator> parse_accumulator(const JsonValue& value);

// Parses the value of a $percentile member ({"input": <expr>, "p": [numbers in [0, 1]]}; other
// members ignored). Fails with InvalidPipeline, checked in this order: "$percentile must be an
// object: { input, p: [...] }", "$percentile requires 'input'", the input expression's error,
// "$percentile requires 'p' as an array of numbers", "$percentile 'p' array must not be empty",
// "$percentile 'p' values must be numbers" (a number overflowing a double counts as none), and
// "$percentile 'p' values must be in [0, 1], got <value>" (plain decimal, no exponent).
Result<Accumulator> parse_percentile(const JsonValue& value);

// A new state per (output name, accumulator), in order, each at its initial value.
std::vector<AccumulatorState> init_accumulator_states(
    std::span<const std::pair<std::string, Accumulator>> accumulators);
// One initial state for `acc`.
AccumulatorState init_accumulator_state(const Accumulator& acc);

// The value of `input` for `doc`: a literal itself, the member at a field path (null when
// missing), borrowed; any other expression computed into `scratch`. Shared by the accumulators'
// inputs and the $group key so that both read a document alike.
// The null a missing field reads as.
inline const JsonValue kNullJson;

// Inline: it runs once per document and value on every fold.
inline const JsonValue& expression_value(const Expr& input, const JsonValue& doc,
                                         JsonValue& scratch) {
  switch (input.kind()) {
    case Expr::Op::Literal:
      return input.value();
    case Expr::Op::FieldPath: {
      const JsonValue* v = get_path(doc, input.path());
      return v != nullptr ? *v : kNullJson;
    }
    default:
      scratch = eval_expression(input, doc);
      return scratch;
  }
}

// The numeric value of an accumulator input for `doc`: a literal number, a number at the field
// path, or an expression evaluating to a number, when its text reads as a finite double; none
// for anything else (numeric strings, booleans, null, missing fields, arrays, objects).
std::optional<double> accumulator_numeric_input(const Expr& input, const JsonValue& doc);

// Folds `doc` (borrowed) into `state`. A state of another kind than `acc` is left unchanged.
// Never fails.
void accumulate_document(AccumulatorState& state, const Accumulator& acc, const JsonValue& doc);

// Folds one document whose input the caller has already evaluated (the stored-bytes route, which
// reads inputs without a decoded document): `number` for $sum, $avg and $percentile (what
// accumulator_numeric_input gives), `value` for $min, $max, $first, $last, $push and $addToSet
// (the input's value, null for a missing field); $count reads neither. The same change as
// accumulate_document on a document with those inputs. Never fails.
void accumulate_input(AccumulatorState& state, const Accumulator& acc, const JsonValue& value,
                      std::optional<double> number);

// The output value of a state, which it consumes: $sum the sum and $avg sum / count (null when
// nothing was counted), both through number_from_double, so a sum that overflows is null; $count
// the count; $min, $max, $first and $last the value held or null; $push and $addToSet the array
// of values; $percentile one entry per p (all null without samples). Never fails.
JsonValue finalize_accumulator(AccumulatorState&& state);

// What a state holds beyond its own 32 bytes, in the terms a memory budget counts, measured around
// a fold: `held_mark` before it, `held_growth` after it, so a grouping or a window can charge what
// each fold added where it was added. The mark is cheap for the kinds that only append (the
// arrays' and samples' lengths); the kinds that hold one value measure it (approx_json_bytes),
// except a $first that already holds its value, which no fold changes.
struct HeldMark {
  uint64_t count = 0;  // values or samples held; 1 for a $first that holds its value
  uint64_t bytes = 0;  // the held value's bytes ($min, $max, $last, an empty $first)
};
HeldMark held_mark(const AccumulatorState& state);
// The bytes `state` holds now beyond what it held at `mark` (negative when a held value was
// replaced by a smaller one).
int64_t held_growth(const AccumulatorState& state, const HeldMark& mark);
// Whether a state of `kind` can hold memory that grows with its input.
bool holds_values(AccumulatorKind kind);

// One JSON number per p, in the order of p, interpolated linearly between the two closest ranks
// of `sorted` (p outside [0, 1] is clamped). Precondition: `sorted` is ascending and not empty.
std::vector<JsonValue> percentile_values(std::span<const double> p, std::span<const double> sorted);

}  // namespace talvo
