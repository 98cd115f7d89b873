/*
 * Turns a find request's JSON into sort, skip and limit settings; a bad sort direction fails the
 * whole request, while an unusable skip or limit is left unset.
 */
#include "query/find_options.h"
#include "util/strings.h"

#include <string_view>

namespace talvo {

namespace {

// An unsigned integer number within u64, read like an array index; else nothing.
std::optional<uint64_t> count_value(const JsonValue* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const NumberString text = v->number_text();
  return parse_unsigned(text);
}

}  // namespace

Result<FindOptions> FindOptions::from_json(const JsonValue& request) {
  FindOptions out;
  const auto* obj = request.if_object();
  if (!obj) return out;
  if (const auto* sort = obj->find("sort");
      sort && sort->is_object() && !sort->as_object().empty()) {
    SortSpec spec;
    spec.reserve(sort->as_object().size());
    // Members are taken in request order, so {"a": 1, "b": -1} gives a ascending, then b
    // descending; the first bad direction ends the parse.
    for (const auto& [path, dir] : sort->as_object()) {
      const auto desc = sort_direction_descending(dir);
      if (!desc)
        return fail(EngineError::InvalidQuery{"sort direction must be 1 (asc) or -1 (desc)"});
      spec.push_back(SortField{path, *desc});
    }
    out.sort = std::move(spec);
  }
  out.skip = count_value(obj->find("skip"));
  out.limit = count_value(obj->find("limit"));
  return out;
}

}  // namespace talvo
