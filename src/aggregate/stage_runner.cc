#include "aggregate/stage_runner.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "aggregate/date_histogram_fill.h"
#include "aggregate/densify_stage.h"
#include "aggregate/graph_lookup_stage.h"
#include "aggregate/ohlcv_stage.h"
#include "aggregate/shortest_path_stage.h"
#include "aggregate/sort_stage.h"
#include "query/index_value.h"
#include "query/path.h"

namespace talvo {
namespace {

using Docs = std::vector<JsonValue>;

// The key a document files under for `path`: a missing value reads as null.
IndexValue key_at(const JsonValue& doc, std::string_view path) {
  const JsonValue* v = get_path(doc, path);
  return v != nullptr ? IndexValue::from_json(*v) : IndexValue::null();
}

bool pairs_hold(const JsonValue& local, const JsonValue& foreign,
                const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const JsonValue kNull;
  for (const auto& [local_path, foreign_path] : pairs) {
    const JsonValue* a = get_path(local, local_path);
    const JsonValue* b = get_path(foreign, foreign_path);
    if (!json_value_eq(a != nullptr ? *a : kNull, b != nullptr ? *b : kNull)) return false;
  }
  return true;
}

Result<Docs> run_stage(const Stage& stage, Docs docs, ForeignReader& reader) {
  return std::visit(
      [&](const auto& spec) -> Result<Docs> {
        using T = std::decay_t<decltype(spec)>;
        if constexpr (std::is_same_v<T, MatchStage>) {
          return exec_match(std::move(docs), spec.filter);
        } else if constexpr (std::is_same_v<T, GeoNearSpec>) {
          return exec_geo_near(std::move(docs), spec);
        } else if constexpr (std::is_same_v<T, GroupSpec>) {
          return exec_group(std::move(docs), spec);
        } else if constexpr (std::is_same_v<T, SortSpec>) {
          return exec_sort(std::move(docs), spec);
        } else if constexpr (std::is_same_v<T, SkipStage>) {
          return exec_skip(std::move(docs), spec.count);
        } else if constexpr (std::is_same_v<T, LimitStage>) {
          return exec_limit(std::move(docs), spec.count);
        } else if constexpr (std::is_same_v<T, ProjectSpec>) {
          return exec_project(std::move(docs), spec);
        } else if constexpr (std::is_same_v<T, CountStage>) {
          return exec_count(std::move(docs), spec.field);
        } else if constexpr (std::is_same_v<T, UnwindSpec>) {
          return exec_unwind(std::move(docs), spec.path, spec.preserveNullAndEmptyArrays);
        } else if constexpr (std::is_same_v<T, AddFieldsSpec>) {
          return exec_add_fields(std::move(docs), spec);
        } else if constexpr (std::is_same_v<T, LookupSpec>) {
          return exec_lookup(std::move(docs), spec, reader);
        } else if constexpr (std::is_same_v<T, GraphLookupSpec>) {
          return exec_graph_lookup(std::move(docs), spec, reader);
        } else if constexpr (std::is_same_v<T, ShortestPathSpec>) {
          return exec_shortest_path(std::move(docs), spec, reader);
        } else if constexpr (std::is_same_v<T, OutStage>) {
          // The target is written by whoever runs the whole pipeline; here the list passes.
          return docs;
        } else if constexpr (std::is_same_v<T, FacetSpec>) {
          return exec_facet(std::move(docs), spec, reader);
        } else if constexpr (std::is_same_v<T, SetWindowFieldsSpec>) {
          return exec_set_window_fields(std::move(docs), spec);
        } else if constexpr (std::is_same_v<T, DateHistogramFillSpec>) {
          return exec_date_histogram_fill(std::move(docs), spec);
        } else if constexpr (std::is_same_v<T, DensifySpec>) {
          return exec_densify(std::move(docs), spec);
        } else if constexpr (std::is_same_v<T, FillSpec>) {
          return exec_fill(std::move(docs), spec);
        } else {
          static_assert(std::is_same_v<T, OhlcvSpec>, "a stage kind has no executor");
          return exec_ohlcv(std::move(docs), spec);
        }
      },
      stage.payload);
}

}  // namespace

Result<Docs> run_stages(const Pipeline& stages, size_t start, Docs documents,
                        ForeignReader& reader) {
  for (size_t i = start; i < stages.size(); ++i) {
    auto next = run_stage(stages[i], std::move(documents), reader);
    if (!next) return std::unexpected(std::move(next.error()));
    documents = std::move(*next);
  }
  return documents;
}

Result<Docs> exec_lookup(Docs documents, const LookupSpec& spec, ForeignReader& reader) {
  if (documents.empty()) return documents;

  // One $in list of the distinct local keys, first-seen value kept.
  std::unordered_map<IndexValue, size_t, IndexValueHash> local_keys;
  JsonValue::Array values;
  for (const JsonValue& doc : documents) {
    const JsonValue* v = get_path(doc, spec.local_field);
    IndexValue key = v != nullptr ? IndexValue::from_json(*v) : IndexValue::null();
    if (local_keys.try_emplace(std::move(key), values.size()).second) {
      values.push_back(v != nullptr ? *v : JsonValue());
    }
  }
  JsonValue::Object in;
  in.push_back_unchecked("$in", JsonValue(std::move(values)));
  JsonValue::Object filter;
  filter.push_back_unchecked(spec.foreign_field, JsonValue(std::move(in)));

  auto found = reader.find(spec.from, JsonValue(std::move(filter)));
  if (!found) return std::unexpected(std::move(found.error()));

  // The found documents by foreignField key, each key's list in the order the read gave them.
  std::unordered_map<IndexValue, std::vector<size_t>, IndexValueHash> groups;
  for (size_t i = 0; i < found->size(); ++i) {
    groups[key_at((*found)[i], spec.foreign_field)].push_back(i);
  }

  static const std::vector<size_t> kNone;
  for (JsonValue& doc : documents) {
    auto it = groups.find(key_at(doc, spec.local_field));
    const std::vector<size_t>& candidates = it != groups.end() ? it->second : kNone;
    JsonValue::Array matches;
    matches.reserve(candidates.size());
    for (size_t i : candidates) {
      if (spec.field_pairs.empty() || pairs_hold(doc, (*found)[i], spec.field_pairs)) {
        matches.push_back((*found)[i]);
      }
    }
    // A path the document cannot take (too deep, an array in the way) leaves it as it was.
    (void)set_path(doc, spec.as, JsonValue(std::move(matches)));
  }
  return documents;
}

Result<Docs> exec_facet(Docs documents, const FacetSpec& spec, ForeignReader& reader) {
  JsonValue::Object out;
  out.reserve(spec.branches.size());
  for (size_t b = 0; b < spec.branches.size(); ++b) {
    const bool last = b + 1 == spec.branches.size();
    Docs input = last ? std::move(documents) : documents;
    auto result = run_stages(spec.branches[b].pipeline, 0, std::move(input), reader);
    if (!result) return std::unexpected(std::move(result.error()));
    out.push_back_unchecked(spec.branches[b].name, JsonValue(std::move(*result)));
  }
  Docs one;
  one.emplace_back(std::move(out));
  return one;
}

}  // namespace talvo
