/*
 * Turns members of a stage's JSON options object into typed values, or stops at the first error.
 * Strings are checked here by kind alone, so an empty string passes, while filters, expressions
 * and sort specs are judged by their own parsers. What comes back is owned by the caller and does
 * not point into the options object.
 */
#include "aggregate/stage_options.h"

#include <utility>

#include "query/query.h"
#include "util/strings.h"

namespace talvo {

std::optional<uint64_t> option_non_negative_integer(const JsonValue& v) {
  if (!v.is_number()) return std::nullopt;
  // Parsing the text avoids a detour through double, which would round 9007199254740993 to
  // 9007199254740992.
  const NumberString text = v.number_text();
  return parse_unsigned(text);
}

Result<std::string> option_required_string(const JsonObject& options, std::string_view stage,
                                           std::string_view option) {
  const JsonValue* v = options.find(option);
  if (v == nullptr || !v->is_string()) {
    return stage_option_error(std::string(stage) + " requires '" + std::string(option) +
                              "' string");
  }
  return v->as_string();
}

Result<void> option_required_strings(
    const JsonObject& options, std::string_view stage,
    std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  for (const auto& [name, target] : members) {
    auto s = option_required_string(options, stage, name);
    if (!s) return std::unexpected(std::move(s.error()));
    *target = std::move(*s);
  }
  return {};
}

std::optional<std::string> option_string(const JsonObject& options, std::string_view option) {
  const JsonValue* v = options.find(option);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

Result<std::optional<JsonValue>> option_restrict_search_filter(const JsonObject& options) {
  const JsonValue* v = options.find("restrictSearchWithMatch");
  // The explicit empty optional is a success that holds no filter, distinct from an error.
  if (v == nullptr) return std::optional<JsonValue>();
  auto compiled = compile_filter(*v);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return std::optional<JsonValue>(*v);
}

// If both members are bad, the partitionBy error is reported, because sortBy is not parsed until
// partitionBy has succeeded.
Result<PartitionAndSort> option_partition_and_sort(const JsonObject& options) {
  PartitionAndSort out;
  if (const JsonValue* by = options.find("partitionBy"); by && !by->is_null()) {
    auto expr = parse_expression(*by);
    if (!expr) return std::unexpected(std::move(expr.error()));
    out.partition_by = std::move(*expr);
  }
  // Unlike partitionBy, a null sortBy does not count as absent: it goes to parse_sort_spec.
  if (const JsonValue* sort = options.find("sortBy")) {
    auto parsed = parse_sort_spec(*sort);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.sort_by = std::move(*parsed);
  }
  return out;
}

}  // namespace talvo
