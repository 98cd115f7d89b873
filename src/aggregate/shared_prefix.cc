#include "aggregate/shared_prefix.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "aggregate/accumulator.h"
#include "aggregate/group.h"
#include "aggregate/group_index_route.h"
#include "aggregate/stage_runner.h"
#include "query/path.h"
#include "query/query.h"
#include "query/sort_spec.h"
#include "util/shared_take.h"

namespace talvo {
namespace {

using Docs = std::vector<JsonValue>;
using Shared = std::vector<SharedDocument>;

// Owned documents from shared handles, in order. A handle that is the document's last reference
// (a scan that bypassed the cache made it) gives its document up, which was made as a mutable
// value; any other is copied.
Docs to_owned(Shared docs) {
  Docs out;
  out.reserve(docs.size());
  for (SharedDocument& doc : docs) out.push_back(take_shared(doc));
  return out;
}

// The in-place $group: the single-field index route when the gate lets it try (only a $group
// that counts, over the whole collection, from a paged index), else the general grouping.
Docs group_in_place(const Shared& docs, const GroupSpec& spec, const FieldIndexMap& fields,
                    bool unfiltered_input, MemoryBudget& budget, PrefixTrace* trace) {
  auto declined = [&](IndexGroupDecline why) {
    if (trace != nullptr) {
      trace->grouping = PrefixGrouping::General;
      trace->decline = why;
    }
    return exec_group(std::span<const SharedDocument>(docs), spec, &budget);
  };
  if (!unfiltered_input) return declined(IndexGroupDecline::Filtered);
  if (spec.id.form != GroupId::Form::Expression || spec.id.expr.kind() != Expr::Op::FieldPath) {
    return declined(IndexGroupDecline::NotFieldPath);
  }
  const auto it = fields.find(spec.id.expr.path());
  if (it == fields.end()) return declined(IndexGroupDecline::NoIndex);
  // A paged index applies every edit to its entry list as it is made, so the list is current
  // under the lock; no other mode is read here.
  if (it->second.mode() != IndexMode::Paged) return declined(IndexGroupDecline::NotPaged);
  for (const auto& [name, acc] : spec.accumulators) {
    if (acc.kind == AccumulatorKind::Count) continue;
    if (acc.kind != AccumulatorKind::Sum || acc.input.kind() != Expr::Op::Literal ||
        !acc.input.value().is_number()) {
      return declined(IndexGroupDecline::NotCountable);
    }
  }
  for (const auto& [name, acc] : spec.accumulators) {
    if (acc.kind == AccumulatorKind::Sum && !acc.input.literal_number()) {
      return declined(IndexGroupDecline::SumNotFinite);
    }
  }
  IndexGroupDecline why{};
  auto counted = group_by_field_index(it->second, spec, docs.size(), &why);
  if (!counted) return declined(why);
  if (trace != nullptr) trace->grouping = PrefixGrouping::IndexCount;
  return std::move(*counted);
}

}  // namespace

Shared sort_shared_docs(Shared docs, const SortSpec& spec, std::optional<uint64_t> keep) {
  const size_t n = docs.size();
  const size_t m = spec.size();
  const size_t k = keep && *keep < n ? static_cast<size_t>(*keep) : n;
  if (m == 0 || n < 2) {
    docs.resize(k);
    return docs;
  }
  std::vector<IndexValue> keys;
  keys.reserve(n * m);
  for (const SharedDocument& doc : docs) append_sort_key_values(*doc, spec, keys);
  const std::span<const IndexValue> all(keys);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  if (k < n) {
    // Ties broken by input position make the order total, so the first k are exactly those a
    // stable sort of everything would put first.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [&](size_t x, size_t y) {
                        const auto c =
                            compare_sort_keys(all.subspan(x * m, m), all.subspan(y * m, m), spec);
                        return c < 0 || (c == 0 && x < y);
                      });
    order.resize(k);
  } else {
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return compare_sort_keys(all.subspan(x * m, m), all.subspan(y * m, m), spec) < 0;
    });
  }
  Shared sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(docs[i]));
  return sorted;
}

Result<std::vector<JsonValue>> run_stages_shared(const Pipeline& stages, size_t start, Shared docs,
                                                 ForeignReader& reader, const FieldIndexMap& fields,
                                                 bool unfiltered_input, PrefixTrace* trace,
                                                 uint64_t documents_charge) {
  MemoryBudget& budget = reader.budget();
  for (size_t i = start; i < stages.size(); ++i) {
    const Stage& stage = stages[i];
    switch (stage.kind()) {
      case StageKind::Match: {
        auto filter = compile_filter(std::get<MatchStage>(stage.payload).filter);
        if (!filter) return std::unexpected(std::move(filter.error()));
        std::erase_if(docs, [&](const SharedDocument& d) { return !filter_matches(*filter, *d); });
        unfiltered_input = false;
        break;
      }
      case StageKind::Skip: {
        const uint64_t count = std::get<SkipStage>(stage.payload).count;
        docs = skip_shared_docs(std::move(docs), count);
        unfiltered_input = unfiltered_input && count == 0;
        break;
      }
      case StageKind::Limit: {
        const uint64_t count = std::get<LimitStage>(stage.payload).count;
        if (docs.size() > count) {
          docs.resize(static_cast<size_t>(count));
          unfiltered_input = false;
        }
        break;
      }
      case StageKind::Sort: {
        // A $limit right after the $sort needs only the first documents of the order.
        std::optional<uint64_t> keep;
        if (i + 1 < stages.size() && stages[i + 1].kind() == StageKind::Limit) {
          keep = std::get<LimitStage>(stages[i + 1].payload).count;
        }
        const size_t before = docs.size();
        const SortSpec& spec = std::get<SortSpec>(stage.payload);
        // The keys and the order, held while the sort runs.
        BudgetHold hold(budget, before * (spec.size() * sizeof(IndexValue) + 2 * sizeof(size_t)),
                        "$sort");
        if (!hold.ok()) return std::unexpected(budget.error());
        docs = sort_shared_docs(std::move(docs), spec, keep);
        unfiltered_input = unfiltered_input && docs.size() == before;
        break;
      }
      case StageKind::Count: {
        JsonObject out;
        out.set(std::get<CountStage>(stage.payload).field,
                JsonValue(static_cast<uint64_t>(docs.size())));
        docs.clear();
        budget.release(documents_charge);
        Docs one;
        one.emplace_back(std::move(out));
        return run_stages(stages, i + 1, std::move(one), reader);
      }
      case StageKind::Group: {
        const uint64_t before = budget.used();
        Docs groups = group_in_place(docs, std::get<GroupSpec>(stage.payload), fields,
                                     unfiltered_input, budget, trace);
        const uint64_t after = budget.used();
        docs.clear();
        budget.release(documents_charge);
        return run_stages(stages, i + 1, std::move(groups), reader,
                          after > before ? after - before : 0);
      }
      default:
        return run_stages(stages, i, to_owned(std::move(docs)), reader, documents_charge);
    }
  }
  return to_owned(std::move(docs));
}

}  // namespace talvo
