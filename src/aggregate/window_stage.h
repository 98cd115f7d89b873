// The $setWindowFields stage: its parsed form (SetWindowFieldsSpec) and its executor
// (exec_set_window_fields), with the partitioning it shares with $fill (partition_documents).
//
// The stage splits the documents into partitions by a key expression, sorts each partition by a
// SortSpec and gives every document one computed field per output: an accumulator folded over a
// window of the partition (a range of positions, or of sort values around the document's own),
// or a positional value ($rank, $denseRank, $documentNumber, $shift). No document is added or
// dropped; they come out partition after partition, in the order each partition's first
// document arrived, and in sort order within a partition.
//
// Partition keys are IndexValues under IndexValue::compare, so 1 and 1.0 are one partition while
// -0.0 and 0 are two. Sorting is exec_sort's; folds and finalisation are the accumulators' own.
// Every value of a partition is computed from the documents as they entered the stage before any
// is written, so no output reads what another output of the stage writes.
//
// The array values one run assigns may hold at most kWindowValueBudget elements in all: a $push
// over a whole partition gives each of its n documents an n-element array, and the budget stops
// that from exhausting memory on a large partition.
//
// A SetWindowFieldsSpec is immutable once parsed and may be shared between threads. The executor
// runs on the caller's thread over documents it takes over, and keeps no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aggregate/accumulator.h"
#include "aggregate/stage_limits.h"
#include "error.h"
#include "query/expr.h"
#include "query/sort_spec.h"
#include "util/json.h"
#include "util/memory_budget.h"

namespace talvo {

// One end of a window frame.
struct WindowBound {
  enum class Kind : uint8_t { Unbounded, Current, Offset };
  Kind kind = Kind::Unbounded;
  int64_t positions = 0;  // Offset of a documents frame
  double distance = 0;    // Offset of a range frame: units, or sort values without a unit
};

// The window of an accumulator output: positions around the current document (documents), or
// the sort values within a distance of its own (range). Both ends are inclusive; a pair whose lo
// lies past its hi gives empty windows.
struct WindowFrame {
  enum class Kind : uint8_t { Documents, Range };
  Kind kind = Kind::Documents;
  WindowBound lo;
  WindowBound hi;
  // Range only: the length of one unit in milliseconds, making it a time range (sort values read
  // as timestamps); none for a numeric range.
  std::optional<double> unit_millis;
};

// $shift: `output` evaluated on the document `by` positions away, `default_value` (a literal)
// when that position lies outside the partition.
struct ShiftSpec {
  Expr output;
  int64_t by = 0;
  JsonValue default_value;
};

struct WindowFunction {
  enum class Kind : uint8_t { Accumulator, Rank, DenseRank, DocumentNumber, Shift };
  Kind kind = Kind::Accumulator;
  Accumulator accumulator;  // Accumulator
  WindowFrame frame;        // Accumulator; documents [unbounded, unbounded] when none is given
  ShiftSpec shift;          // Shift
};

// One output field: its member name as written (a dotted path) and its function.
struct WindowOutput {
  std::string path;
  WindowFunction function;
};

struct SetWindowFieldsSpec {
  std::optional<Expr> partition_by;   // none: one partition holds every document
  SortSpec sort_by;                   // may be empty
  std::vector<WindowOutput> outputs;  // in member order; never empty
};

// Parses the value of a $setWindowFields member. Fails with InvalidPipeline at the first fault:
// "$setWindowFields must be an object"; partitionBy and sortBy through option_partition_and_sort
// (stage_options.h), their errors unchanged; "$setWindowFields requires an 'output' object",
// "$setWindowFields 'output' must define at least one field"; per output, in member order,
// "$setWindowFields output '<path>' must be an object", the window's errors,
// "$setWindowFields output '<path>' has no operator" / "... must have exactly one operator",
// "$setWindowFields '<$rank|$denseRank|$documentNumber|$shift>' requires 'sortBy'", the $shift
// checks, or parse_accumulator's error; and last "a range window requires exactly one ascending
// sortBy field" when an accumulator has a range frame.
Result<SetWindowFieldsSpec> parse_set_window_fields(const JsonValue& value);

// One end of a "documents" pair: "current", "unbounded" or an integer offset (a JSON number with
// an integer text within i64). Fails with InvalidPipeline "window bound must be a number,
// \"unbounded\" or \"current\", got \"<text>\"" for another string, and "window bound must be an
// integer offset or \"unbounded\"/\"current\"" for anything else (0.5, 1e2, true, null, ...).
Result<WindowBound> parse_documents_bound(const JsonValue& value);

// One end of a "range" pair: "current", "unbounded" or a number that reads as a finite double.
// Fails with InvalidPipeline "range bound must be a number, \"unbounded\" or \"current\", got
// \"<text>\"" for another string, and "range bound must be a number or \"unbounded\"/\"current\""
// for anything else (a number beyond the double range included).
Result<WindowBound> parse_range_bound(const JsonValue& value);

// Runs the stage over `docs` (taken over). Fails, returning no document, with InvalidQuery
// "$setWindowFields would produce more than 10000000 collected values; bound the window or
// partition the input" when the array values assigned would hold more than kWindowValueBudget
// elements in all; with `memory`, with its error when a partition's computed values go past it;
// nothing else fails.
Result<std::vector<JsonValue>> exec_set_window_fields(std::vector<JsonValue> docs,
                                                      const SetWindowFieldsSpec& spec,
                                                      MemoryBudget* memory = nullptr);

// Splits `docs` (taken over, moved, never copied) into partitions by the key
// IndexValue::from_json(eval_expression(partition_by, doc)): a missing field is the key null, and
// keys equal under IndexValue::compare share a partition. Partitions come in the order of their
// first document, each in input order. Without `partition_by` every document is in one
// partition; no document gives no partition. Never fails.
std::vector<std::vector<JsonValue>> partition_documents(std::vector<JsonValue> docs,
                                                        const std::optional<Expr>& partition_by);

}  // namespace talvo
