/*
 * Computes the groups of a collection in one pass over its records. The entry points narrow to one
 * scan, which visits either the candidates planned from the indexes or the whole record file. Both
 * routes hand each record to the same folding step, and share one table and one plan that borrow
 * the spec until the groups are finished. Folding reports nothing back, so a refused budget
 * surfaces only at the end.
 */
#include "aggregate/group_scan.h"

#include <cmath>

#include "index/planner.h"
#include "storage/document.h"

namespace talvo {

void fold_group_record(GroupTable& table, const RawGroupPlan& plan, const Filter* filter,
                       bool covered, const JsonValue* cached, std::string_view stored) {
  if (table.stopped()) return;  // the walk runs out without reading what follows
  const bool test = filter != nullptr && !covered;
  // A cached document settles the record by itself, so callers may pass empty stored bytes with
  // it.
  if (cached != nullptr) {
    if (!test || filter_matches(*filter, *cached)) accumulate_group_doc(table, *cached);
    return;
  }
  const RawMatch raw = test ? match_raw_document(*filter, stored) : RawMatch::Match;
  if (raw == RawMatch::Match) {
    accumulate_group_raw(table, plan, stored);
  } else if (raw == RawMatch::Undecided) {
    // Undecided arises only when the filter was tested, so it is non-null here; any other
    // non-match folds nothing.
    auto doc = decode_document(stored);
    if (doc && filter_matches(*filter, *doc)) accumulate_group_doc(table, *doc);
  }
}

Result<std::vector<JsonValue>> aggregate_group_scan(
    const Collection& c, const JsonValue* filter, const GroupId& id,
    std::span<const std::pair<std::string, Accumulator>> accumulators, MemoryBudget* budget) {
  GroupSpec spec;
  spec.id = id;
  spec.accumulators.assign(accumulators.begin(), accumulators.end());
  std::optional<Filter> compiled;
  if (filter != nullptr) {
    auto f = compile_filter(*filter);
    if (!f) return std::unexpected(std::move(f.error()));
    compiled = std::move(*f);
  }
  return aggregate_group_scan(c, compiled ? &*compiled : nullptr, spec, budget);
}

Result<std::vector<JsonValue>> aggregate_group_scan(const Collection& c, const Filter* filter,
                                                    const GroupSpec& spec, MemoryBudget* budget) {
  if (filter != nullptr && filter->kind() == Filter::Kind::MatchAll) filter = nullptr;
  // The square root of the store's length: 10,000 gives 100, so 101 is passed; an empty store
  // passes 1.
  const auto expected = static_cast<size_t>(std::sqrt(static_cast<double>(c.store().len())));
  GroupTable table(spec, expected + 1);
  table.set_budget(budget);
  const RawGroupPlan plan(spec);
  // Checks the budget before finishing, since a table that stopped early holds only part of the
  // groups.
  const auto finished = [&]() -> Result<std::vector<JsonValue>> {
    if (budget != nullptr) {
      if (auto within = budget->check(); !within) return std::unexpected(within.error());
    }
    return std::move(table).finish();
  };

  if (filter != nullptr) {
    // Held to the end of this block, so it is released before the file walk below; the composite
    // lock covers planning only.
    IndexLocks field_lock = c.lock_indexes({.field = Hold::Shared});
    const FieldIndexLookup fields(field_lock.fields());
    CandidateSet candidates;
    bool covered = false;
    {
      IndexLocks composite_lock = c.lock_indexes({.composite = Hold::Shared});
      candidates = plan_filter_candidates(c.geo_index_map(), *filter, fields);
      covered = candidates && filter_is_index_covered(*filter, fields);
    }
    if (candidates) {
      // Candidates in ascending id order; an id whose bytes are gone is skipped.
      for (const uint64_t id : *candidates) {
        if (const SharedDocument doc = cached_doc(c, id)) {
          fold_group_record(table, plan, filter, covered, doc.get(), {});
          continue;
        }
        c.store().peek_bytes(id, [&](std::string_view stored) {
          fold_group_record(table, plan, filter, covered, nullptr, stored);
        });
      }
      return finished();
    }
  }

  auto walked = c.store().walk_in_file_order([&](uint64_t doc_id, std::string_view stored) {
    const SharedDocument doc = cached_doc(c, doc_id);
    fold_group_record(table, plan, filter, false, doc.get(), stored);
  });
  // A walk error wins over a budget error, as finished() is not reached.
  if (!walked) return std::unexpected(std::move(walked.error()));
  return finished();
}

}  // namespace talvo
