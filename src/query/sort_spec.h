// SortSpec and SortField: the sort keys of a find or of a $sort stage, in priority order, with
// the one rule for a sort object's directions, the sort key of a document and the one comparison
// of sort keys, which every sorted result (finds, $sort, window and fill orders) goes through.
//
// Plain value types and free functions; a SortSpec is made once per request and then only read,
// so it may be shared between threads. Nothing here keeps state.
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "query/index_value.h"
#include "util/json.h"

namespace talvo {

// One sort key: the dotted path as written and the direction.
struct SortField {
  std::string path;
  bool descending = false;  // set for direction -1, clear for 1

  bool operator==(const SortField&) const = default;
};

// The sort keys, highest priority first.
using SortSpec = std::vector<SortField>;

// The sort key of one document: one value per SortField of its SortSpec, in the same order.
using SortKey = std::vector<IndexValue>;

// The direction a member of a sort object gives: false for 1, true for -1, where the value is a
// JSON number whose text reads as that signed 64-bit integer ("-001" counts; "1.0", "1e0", the
// string "1", booleans and every other value do not). Nothing for any other value.
std::optional<bool> sort_direction_descending(const JsonValue& direction);

// Parses a pipeline's sort object (the $sort argument, or a sortBy member): one SortField per
// member, in member order, the member name as the path. Fails with InvalidPipeline "$sort must
// be an object" for a value that is not an object, and with "sort direction must be 1 or -1" at
// the first member whose direction sort_direction_descending refuses. An empty object gives an
// empty SortSpec.
Result<SortSpec> parse_sort_spec(const JsonValue& sort);

// The sort key of `doc` under `spec`: per field, the value get_path finds (a numeric component
// indexes an array) through IndexValue::from_json, Null when nothing is found. Never fails.
SortKey sort_key_values(const JsonValue& doc, const SortSpec& spec);
// The same values appended to `out`, for callers that keep many keys in one block.
void append_sort_key_values(const JsonValue& doc, const SortSpec& spec, SortKey& out);

// The order of two sort keys made under `spec`: the first field whose values differ under
// IndexValue::compare decides, reversed for a descending field; equal when every field is equal
// (or `spec` is empty). Only the first min(|a|, |b|, |spec|) positions are compared.
std::weak_ordering compare_sort_keys(std::span<const IndexValue> a, std::span<const IndexValue> b,
                                     std::span<const SortField> spec);

}  // namespace talvo
