// The row stages of a pipeline: $match, $skip, $limit, $count, $unwind and $addFields, with their
// payloads and the checks of their stage arguments.
//
// The argument checks run once, when a pipeline is parsed, and fail with InvalidPipeline errors
// whose messages name the stage; the executors run on the caller's thread over the documents
// they take over, keep their order and keep no state. Only exec_match can fail while running.
// (skip_shared_docs, the same cut as exec_skip over shared document handles, lives with the
// collection reads: collection/collection.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregate/stage_options.h"
#include "error.h"
#include "query/expr.h"
#include "util/json.h"
#include "util/memory_budget.h"

namespace talvo {

// ---- Payloads and argument checks -----------------------------------------------------------

// $match: the filter exactly as written, of any JSON kind.
struct MatchStage {
  JsonValue filter;
};
// $skip: the documents dropped from the front.
struct SkipStage {
  uint64_t count = 0;
};
// $limit: the documents kept, at least 1.
struct LimitStage {
  uint64_t count = 1;
};
// $count: the name of the one member of the result, any string.
struct CountStage {
  std::string field;
};

// The $skip count: option_non_negative_integer (stage_options.h). Fails with InvalidPipeline
// "$skip must be a non-negative integer".
Result<uint64_t> parse_skip_arg(const JsonValue& arg);
// The $limit count: as for $skip, and at least 1. Fails with InvalidPipeline "$limit must be a
// positive integer".
Result<uint64_t> parse_limit_arg(const JsonValue& arg);
// The $count name: any JSON string, taken literally. Fails with InvalidPipeline "$count must be
// a string".
Result<std::string> parse_count_arg(const JsonValue& arg);

struct UnwindSpec {
  std::string path;  // the dotted path after the leading '$' (may be empty)
  bool preserveNullAndEmptyArrays = false;
};

// The $unwind argument: "$path", or {"path": "$path", "preserveNullAndEmptyArrays": true}
// (the flag only for the JSON boolean true; other members are ignored). Fails with
// InvalidPipeline "$unwind must be a string or object" (any other value, "" and strings without
// the leading '$'), "$unwind requires 'path' string" or "$unwind path must start with $".
Result<UnwindSpec> parse_unwind_spec(const JsonValue& arg);

// The (path, expression) pairs of $addFields, in member order.
using AddFieldsSpec = std::vector<std::pair<std::string, Expr>>;

// The $addFields argument: each member's value through parse_expression. Fails with
// InvalidPipeline "$addFields must be an object", or with the first expression's error.
Result<AddFieldsSpec> parse_add_fields_spec(const JsonValue& arg);

// ---- Executors ------------------------------------------------------------------------------

// The documents that match `filter_doc`, compiled once per call before any document is tested
// (so a bad filter fails on an empty input too). Fails with compile_filter's invalid-query error.
Result<std::vector<JsonValue>> exec_match(std::vector<JsonValue> docs, const JsonValue& filter_doc);

// The documents after the first `n` (none when `n` is at least their number).
std::vector<JsonValue> exec_skip(std::vector<JsonValue> docs, uint64_t n);

// The first `n` documents.
std::vector<JsonValue> exec_limit(std::vector<JsonValue> docs, uint64_t n);

// Exactly one document, {name: the number of input documents}; the name is a member name, not a
// path. 0 for an empty input.
std::vector<JsonValue> exec_count(std::vector<JsonValue> docs, std::string_view name);

// Per document, in order: the value at `path` (get_path) decides. Missing, null or []: the
// document passes unchanged when `preserve`, else it is dropped. A non-empty array: one copy per
// element, in element order, with the element in the array's place. Any other value: the
// document passes unchanged. With `budget`, each copy is charged and the stage stops at the
// first refusal (the runner reports the budget's error).
std::vector<JsonValue> exec_unwind(std::vector<JsonValue> docs, std::string_view path,
                                   bool preserve, MemoryBudget* budget = nullptr);

// Per document, the pairs in order: each expression is evaluated against the document as the
// earlier pairs left it and written at its path with set_path (a path set_path refuses is
// skipped).
// With `budget`, each computed value is charged; the stage stops at the first refusal.
std::vector<JsonValue> exec_add_fields(std::vector<JsonValue> docs, const AddFieldsSpec& spec,
                                       MemoryBudget* budget = nullptr);

}  // namespace talvo
