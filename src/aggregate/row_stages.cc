/*
 * Turns the arguments of the simple per-document stages into checked payloads, and applies those
 * payloads to a vector of owned documents. The parse functions validate first and return either a
 * usable value or a stage error, so the executors take their inputs without checking them again.
 * Each executor receives the vector by value and edits it in place or moves documents into a new
 * one. Budget refusals are not returned as errors here: the stage hands back what it has, and its
 * caller must look at the budget.
 */
#include "aggregate/row_stages.h"

#include <algorithm>

#include "query/path.h"
#include "query/query.h"

namespace talvo {

namespace {

// The path of a "$path" string, or nothing when the string is empty or lacks the '$'.
std::optional<std::string> dollar_path(std::string_view s) {
  if (s.empty() || s.front() != '$') return std::nullopt;
  // "$a.b" gives "a.b", and a lone "$" gives an empty path, which counts as present.
  return std::string(s.substr(1));
}

}  // namespace

Result<uint64_t> parse_skip_arg(const JsonValue& arg) {
  const auto n = option_non_negative_integer(arg);
  if (!n) return stage_option_error("$skip must be a non-negative integer");
  return *n;
}

Result<uint64_t> parse_limit_arg(const JsonValue& arg) {
  const auto n = option_non_negative_integer(arg);
  // The null test must come first, since the count is read only when there is one.
  if (!n || *n == 0) return stage_option_error("$limit must be a positive integer");
  return *n;
}

Result<std::string> parse_count_arg(const JsonValue& arg) {
  if (!arg.is_string()) return stage_option_error("$count must be a string");
  return arg.as_string();
}

Result<UnwindSpec> parse_unwind_spec(const JsonValue& arg) {
  if (const auto* s = arg.if_string()) {
    auto path = dollar_path(*s);
    if (!path) return stage_option_error("$unwind must be a string or object");
    return UnwindSpec{std::move(*path), false};
  }
  const auto* obj = arg.if_object();
  if (!obj) return stage_option_error("$unwind must be a string or object");
  const JsonValue* p = obj->find("path");
  if (!p || !p->is_string()) return stage_option_error("$unwind requires 'path' string");
  auto path = dollar_path(p->as_string());
  if (!path) return stage_option_error("$unwind path must start with $");
  const JsonValue* keep = obj->find("preserveNullAndEmptyArrays");
  // Any other value, such as 1 or "true", leaves the flag false without an error.
  const bool preserve = keep && keep->is_bool() && keep->as_bool();
  return UnwindSpec{std::move(*path), preserve};
}

Result<AddFieldsSpec> parse_add_fields_spec(const JsonValue& arg) {
  const auto* obj = arg.if_object();
  if (!obj) return stage_option_error("$addFields must be an object");
  AddFieldsSpec spec;
  spec.reserve(obj->size());
  for (const auto& [path, value] : *obj) {
    auto expr = parse_expression(value);
    if (!expr) return std::unexpected(std::move(expr.error()));
    spec.emplace_back(path, std::move(*expr));
  }
  return spec;
}

Result<std::vector<JsonValue>> exec_match(std::vector<JsonValue> docs,
                                          const JsonValue& filter_doc) {
  auto filter = compile_filter(filter_doc);
  if (!filter) return std::unexpected(std::move(filter.error()));
  std::erase_if(docs, [&](const JsonValue& d) { return !filter_matches(*filter, d); });
  return docs;
}

std::vector<JsonValue> exec_skip(std::vector<JsonValue> docs, uint64_t n) {
  // Comparing before the cast keeps the iterator offset within the vector, however large n is.
  if (n >= docs.size()) {
    docs.clear();
  } else {
    docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return docs;
}

std::vector<JsonValue> exec_limit(std::vector<JsonValue> docs, uint64_t n) {
  // The guard matters because resize would otherwise append null documents up to n.
  if (n < docs.size()) docs.resize(static_cast<size_t>(n));
  return docs;
}

std::vector<JsonValue> exec_count(std::vector<JsonValue> docs, std::string_view name) {
  // Taken before the clear, which would make it 0.
  const uint64_t count = docs.size();
  docs.clear();
  JsonValue::Object out;
  out.set(std::string(name), JsonValue(count));
  docs.push_back(JsonValue(std::move(out)));
  return docs;
}

std::vector<JsonValue> exec_unwind(std::vector<JsonValue> docs, std::string_view path,
                                   bool preserve, MemoryBudget* budget) {
  std::vector<JsonValue> out;
  out.reserve(docs.size());
  for (JsonValue& doc : docs) {
    JsonValue* slot = get_path(doc, path);
    const bool empty = !slot || slot->is_null() || (slot->is_array() && slot->as_array().empty());
    if (empty) {
      if (preserve) out.push_back(std::move(doc));
      continue;
    }
    if (!slot->is_array()) {
      out.push_back(std::move(doc));
      continue;
    }
    // The array leaves the document, so each copy copies the rest only; every copy then finds
    // the emptied slot where get_path found the array, and the element takes its place there.
    JsonValue::Array elements = std::move(slot->as_array());
    *slot = JsonValue();
    // Measured once the array is out, so the charge per copy leaves the elements out.
    const uint64_t rest = budget != nullptr ? approx_json_bytes(doc) : 0;
    // Stops one short because the last element goes into the original document: [1,2,3] makes two
    // copies and two charges, and [7] makes none.
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
      // On refusal the current document's remaining elements and all later documents are missing
      // from the result.
      if (budget != nullptr && !budget->charge(rest, "$unwind")) return out;
      JsonValue copy = doc;
      *get_path(copy, path) = std::move(elements[i]);
      out.push_back(std::move(copy));
    }
    *slot = std::move(elements.back());
    out.push_back(std::move(doc));
  }
  return out;
}

std::vector<JsonValue> exec_add_fields(std::vector<JsonValue> docs, const AddFieldsSpec& spec,
                                       MemoryBudget* budget) {
  for (JsonValue& doc : docs) {
    for (const auto& [path, expr] : spec) {
      JsonValue v = eval_expression(expr, doc);
      // On refusal this value is dropped, but fields already written stay, and later documents are
      // returned unchanged.
      if (budget != nullptr && !budget->charge(approx_json_bytes(v), "$addFields")) return docs;
      (void)set_path(doc, path, std::move(v));
    }
  }
  return docs;
}

}  // namespace talvo
