// The option readers the stage parsers share: numbers, required and optional strings, the
// restrictSearchWithMatch filter of the graph stages, and the partitionBy/sortBy pair of
// $setWindowFields and $fill. Each stage's own parser lives beside its executor (X_stage.h) and
// reads its options through these, so one option means one rule in every stage. Beside them,
// value_as_number: the one reading of a document's field as a number or an instant, for the
// executors that compute with field values.
//
// Options are looked up by exact name and members a stage does not read are ignored. Failures
// are InvalidPipeline errors naming the stage, except those passed through unchanged from the
// expression parser, parse_sort_spec and the filter compiler (InvalidQuery). An optional string
// option of another JSON kind counts as absent.
//
// Pure functions of their arguments: no state, safe from any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "query/expr.h"
#include "query/sort_spec.h"
#include "query/timestamp.h"
#include "util/invalid.h"
#include "util/json.h"

namespace talvo {

// A non-negative integer option: a JSON number whose text is an optional '+' followed by decimal
// digits only, within u64. A minus sign, a fraction, an exponent or an overflow gives nothing, so
// 10.0, 1e3 and -0 are refused.
std::optional<uint64_t> option_non_negative_integer(const JsonValue& v);

// A number option: a JSON number whose text reads as a finite double; nothing for other values
// and for a text that overflows the double range.
inline std::optional<double> option_finite_number(const JsonValue& v) {
  const auto d = v.as_f64();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// A document's value read as a number, the way the stages that compute with field values read
// it: with `time`, the instant value_to_millis reads (in milliseconds); without, a number as
// option_finite_number reads it. Nothing for a missing value (nullptr) or any other value.
// Inline, as option_finite_number is: the executors call it once per document.
inline std::optional<double> value_as_number(const JsonValue* v, bool time) {
  if (v == nullptr) return std::nullopt;
  if (!time) return option_finite_number(*v);
  const auto ms = value_to_millis(*v);
  if (!ms) return std::nullopt;
  return static_cast<double>(*ms);
}

// The error of a stage option that breaks its stage's rules: InvalidPipeline with `message`.
inline std::unexpected<EngineError> stage_option_error(std::string message) {
  return invalid_pipeline(std::move(message));
}

// The named member of `options` when it is a string. Fails with InvalidPipeline "<stage>
// requires '<option>' string" when it is missing or of another kind.
Result<std::string> option_required_string(const JsonObject& options, std::string_view stage,
                                           std::string_view option);

// Each (name, target) in order through option_required_string; the first failure ends the read,
// leaving the earlier targets written.
Result<void> option_required_strings(
    const JsonObject& options, std::string_view stage,
    std::initializer_list<std::pair<std::string_view, std::string*>> members);

// The named member of `options` when it is a string; nothing when it is missing or of another
// kind. Never fails.
std::optional<std::string> option_string(const JsonObject& options, std::string_view option);

// restrictSearchWithMatch as written, when present. It is compiled only to refuse a bad filter
// before any document is read (compile_filter's InvalidQuery, unchanged); the traversals build
// their own filters around the JSON each time they read.
Result<std::optional<JsonValue>> option_restrict_search_filter(const JsonObject& options);

// How a stage that works per partition groups and orders its documents.
struct PartitionAndSort {
  std::optional<Expr> partition_by;  // none: one partition holds every document
  SortSpec sort_by;                  // may be empty
};

// partitionBy (absent or null: none; else through parse_expression) and then sortBy (through
// parse_sort_spec, when present), their errors unchanged.
Result<PartitionAndSort> option_partition_and_sort(const JsonObject& options);

}  // namespace talvo
