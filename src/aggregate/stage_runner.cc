#include "aggregate/stage_runner.h"

#include <cstdint>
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

// Whether a stage's output replaces its input list rather than extending its documents: the
// charges made for the input are then no longer held once the stage is done.
bool replaces_list(StageKind kind) {
  switch (kind) {
    case StageKind::Group:
    case StageKind::Count:
    case StageKind::Project:
    case StageKind::Unwind:
    case StageKind::Facet:
      return true;
    default:
      return false;
  }
}

Result<Docs> run_stage(const Stage& stage, Docs docs, ForeignReader& reader) {
  MemoryBudget* budget = &reader.budget();
  return std::visit(
      [&](const auto& spec) -> Result<Docs> {
        using T = std::decay_t<decltype(spec)>;
        if constexpr (std::is_same_v<T, MatchStage>) {
          return exec_match(std::move(docs), spec.filter);
        } else if constexpr (std::is_same_v<T, GeoNearSpec>) {
          return exec_geo_near(std::move(docs), spec);
        } else if constexpr (std::is_same_v<T, GroupSpec>) {
          return exec_group(std::move(docs), spec, budget);
        } else if constexpr (std::is_same_v<T, SortSpec>) {
          return exec_sort(std::move(docs), spec, budget);
        } else if constexpr (std::is_same_v<T, SkipStage>) {
          return exec_skip(std::move(docs), spec.count);
        } else if constexpr (std::is_same_v<T, LimitStage>) {
          return exec_limit(std::move(docs), spec.count);
        } else if constexpr (std::is_same_v<T, ProjectSpec>) {
          return exec_project(std::move(docs), spec, budget);
        } else if constexpr (std::is_same_v<T, CountStage>) {
          return exec_count(std::move(docs), spec.field);
        } else if constexpr (std::is_same_v<T, UnwindSpec>) {
          return exec_unwind(std::move(docs), spec.path, spec.preserveNullAndEmptyArrays, budget);
        } else if constexpr (std::is_same_v<T, AddFieldsSpec>) {
          return exec_add_fields(std::move(docs), spec, budget);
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
          return exec_set_window_fields(std::move(docs), spec, budget);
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
  MemoryBudget& budget = reader.budget();
  // A route that built the input (a $group answered before the runner) may have gone past it.
  if (auto within = budget.check(); !within) return std::unexpected(within.error());
  ExprBudgetScope expressions(budget);
  // What the budget counts for `documents`, as charged by this run's stages (the input the run
  // was handed is not counted here: its maker answers for it).
  uint64_t list_share = 0;
  for (size_t i = start; i < stages.size(); ++i) {
    const uint64_t before = budget.used();
    auto next = run_stage(stages[i], std::move(documents), reader);
    if (!next) return std::unexpected(std::move(next.error()));
    // Stages that cannot fail stop growing at the budget's refusal; it is reported here.
    if (auto within = budget.check(); !within) return std::unexpected(within.error());
    const uint64_t after = budget.used();
    const uint64_t added = after > before ? after - before : 0;
    if (replaces_list(stages[i].kind())) {
      budget.release(list_share);
      list_share = added;
    } else {
      list_share += added;
    }
    documents = std::move(*next);
  }
  return documents;
}

Result<Docs> exec_lookup(Docs documents, const LookupSpec& spec, ForeignReader& reader) {
  if (documents.empty()) return documents;

  // One slot per distinct local key, in first-seen order: the value that goes into the $in
  // list, how many input documents still want the key's matches, and the chain of found
  // documents filed under it (indexes into `found`, in the order the read gave them).
  constexpr uint32_t kEnd = UINT32_MAX;
  struct Slot {
    size_t wanted = 0;
    uint32_t head = kEnd;
    uint32_t tail = kEnd;
  };
  std::unordered_map<IndexValue, uint32_t, IndexValueHash> slot_of;
  slot_of.reserve(documents.size());
  std::vector<Slot> slots;
  std::vector<uint32_t> slot_for(documents.size());
  JsonValue::Array values;
  for (size_t i = 0; i < documents.size(); ++i) {
    const JsonValue* v = get_path(documents[i], spec.local_field);
    IndexValue key = v != nullptr ? IndexValue::from_json(*v) : IndexValue::null();
    auto [it, fresh] = slot_of.try_emplace(std::move(key), static_cast<uint32_t>(slots.size()));
    if (fresh) {
      slots.emplace_back();
      values.push_back(v != nullptr ? *v : JsonValue());
    }
    ++slots[it->second].wanted;
    slot_for[i] = it->second;
  }
  JsonValue::Object in;
  in.push_back_unchecked("$in", JsonValue(std::move(values)));
  JsonValue::Object filter;
  filter.push_back_unchecked(spec.foreign_field, JsonValue(std::move(in)));

  auto found = reader.find(spec.from, JsonValue(std::move(filter)));
  if (!found) return std::unexpected(std::move(found.error()));

  // File each found document under its foreignField key; one whose key no input document has
  // (an array the $in matched by an element, say) is attached to none.
  std::vector<uint32_t> next(found->size(), kEnd);
  for (size_t j = 0; j < found->size(); ++j) {
    auto it = slot_of.find(key_at((*found)[j], spec.foreign_field));
    if (it == slot_of.end()) continue;
    Slot& slot = slots[it->second];
    (slot.head == kEnd ? slot.head : next[slot.tail]) = static_cast<uint32_t>(j);
    slot.tail = static_cast<uint32_t>(j);
  }

  // Each found document's size, charged once per input document that receives a copy of it.
  MemoryBudget& budget = reader.budget();
  std::vector<uint64_t> found_bytes(found->size());
  for (size_t j = 0; j < found->size(); ++j) found_bytes[j] = approx_json_bytes((*found)[j]);

  for (size_t i = 0; i < documents.size(); ++i) {
    JsonValue& doc = documents[i];
    Slot& slot = slots[slot_for[i]];
    // The key's last input document takes the found documents themselves: each belongs to one
    // key, so nothing later reads them.
    const bool last = --slot.wanted == 0;
    JsonValue::Array matches;
    for (uint32_t j = slot.head; j != kEnd; j = next[j]) {
      JsonValue& candidate = (*found)[j];
      if (!spec.field_pairs.empty() && !pairs_hold(doc, candidate, spec.field_pairs)) continue;
      if (!budget.charge(found_bytes[j], "$lookup")) return std::unexpected(budget.error());
      matches.push_back(last ? std::move(candidate) : candidate);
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
    if (!last) {
      // The branch's own copy of the input.
      uint64_t bytes = 0;
      for (const JsonValue& doc : documents) bytes += approx_json_bytes(doc);
      if (!reader.budget().charge(bytes, "$facet")) return std::unexpected(reader.budget().error());
    }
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
