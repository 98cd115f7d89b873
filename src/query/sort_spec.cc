/*
 * Turns a sort object into a list of fields, reads one value per field out of a document, and
 * compares two such value lists. Keys line up with the spec by position alone, so compare them
 * only under the spec that built them.
 */
#include "query/sort_spec.h"

#include <algorithm>

#include "query/path.h"

namespace talvo {

std::optional<bool> sort_direction_descending(const JsonValue& direction) {
  const auto n = direction.as_i64();
  if (!n || (*n != 1 && *n != -1)) return std::nullopt;
  return *n == -1;
}

Result<SortSpec> parse_sort_spec(const JsonValue& sort) {
  const auto* obj = sort.if_object();
  if (!obj) return fail(EngineError::InvalidPipeline{"$sort must be an object"});
  SortSpec spec;
  spec.reserve(obj->size());
  for (const auto& [path, direction] : *obj) {
    const auto descending = sort_direction_descending(direction);
    if (!descending) return fail(EngineError::InvalidPipeline{"sort direction must be 1 or -1"});
    spec.push_back(SortField{path, *descending});
  }
  return spec;
}

void append_sort_key_values(const JsonValue& doc, const SortSpec& spec, SortKey& out) {
  for (const SortField& f : spec) {
    const JsonValue* v = get_path(doc, f.path);
    // A missing path still pushes a value, so entry i keeps belonging to spec[i] and keys packed
    // into one block all have spec.size() entries.
    out.push_back(v ? IndexValue::from_json(*v) : IndexValue::null());
  }
}

SortKey sort_key_values(const JsonValue& doc, const SortSpec& spec) {
  SortKey key;
  key.reserve(spec.size());
  append_sort_key_values(doc, spec, key);
  return key;
}

std::weak_ordering compare_sort_keys(std::span<const IndexValue> a, std::span<const IndexValue> b,
                                     std::span<const SortField> spec) {
  const size_t n = std::min({a.size(), b.size(), spec.size()});
  for (size_t i = 0; i < n; ++i) {
    const auto c = IndexValue::compare(a[i], b[i]);
    // Putting 0 on the left reverses the ordering: for 3 against 5, c is less and 0 <=> c is
    // greater, so 5 comes first when descending.
    if (c != 0) return spec[i].descending ? 0 <=> c : c;
  }
  return std::weak_ordering::equivalent;
}

}  // namespace talvo
