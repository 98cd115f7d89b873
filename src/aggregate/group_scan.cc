#include "aggregate/group_scan.h"

#include <cmath>

#include "index/planner.h"
#include "storage/document.h"

namespace talvo {

namespace {

// A walk of candidate ids in ascending order: a cached document is tested (unless the index
// lookups decided the filter) and folded as it is; any other is read from its stored bytes, which
// the raw test decides where it can. An id whose bytes are gone, or do not read, is skipped.
void walk_candidates(const Collection& c, GroupTable& table, const RawGroupPlan& plan,
                     const Filter& filter, bool covered, const IdSet& ids) {
  for (const uint64_t id : ids) {
    if (const SharedDocument doc = cached_doc(c, id)) {
      if (covered || filter_matches(filter, *doc)) accumulate_group_doc(table, *doc);
      continue;
    }
    c.store().peek_bytes(id, [&](std::string_view stored) {
      const RawMatch raw = covered ? RawMatch::Match : match_raw_document(filter, stored);
      if (raw == RawMatch::Match) {
        accumulate_group_raw(table, plan, stored);
      } else if (raw == RawMatch::Undecided) {
        auto doc = decode_document(stored);
        if (doc && filter_matches(filter, *doc)) accumulate_group_doc(table, *doc);
      }
    });
  }
}

}  // namespace

void scan_group_record(const Collection& c, GroupTable& table, const RawGroupPlan& plan,
                       uint64_t id, std::string_view stored) {
  if (const SharedDocument doc = cached_doc(c, id)) {
    accumulate_group_doc(table, *doc);
  } else {
    accumulate_group_raw(table, plan, stored);
  }
}

void scan_group_record_filtered(const Collection& c, GroupTable& table, const Filter& filter,
                                uint64_t id, std::string_view stored) {
  if (const SharedDocument doc = cached_doc(c, id)) {
    if (filter_matches(filter, *doc)) accumulate_group_doc(table, *doc);
    return;
  }
  auto doc = decode_document(stored);
  if (doc && filter_matches(filter, *doc)) accumulate_group_doc(table, *doc);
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
    if (f->kind() != Filter::Kind::MatchAll) compiled = std::move(*f);
  }

  const auto expected = static_cast<size_t>(std::sqrt(static_cast<double>(c.store().len())));
  GroupTable table(spec, expected + 1);
  table.set_budget(budget);
  const RawGroupPlan plan(spec);
  const auto finished = [&]() -> Result<std::vector<JsonValue>> {
    if (budget != nullptr) {
      if (auto within = budget->check(); !within) return std::unexpected(within.error());
    }
    return std::move(table).finish();
  };

  if (compiled) {
    IndexLocks field_lock = c.lock_indexes({.field = Hold::Shared});
    const FieldIndexLookup fields(field_lock.fields());
    CandidateSet candidates;
    bool covered = false;
    {
      IndexLocks composite_lock = c.lock_indexes({.composite = Hold::Shared});
      candidates = plan_filter_candidates(c.geo_index_map(), *compiled, fields);
      covered = candidates && filter_is_index_covered(*compiled, fields);
    }
    if (candidates) {
      walk_candidates(c, table, plan, *compiled, covered, *candidates);
      return finished();
    }
  }

  Result<void> walked;
  if (compiled) {
    walked = c.store().walk_in_file_order([&](uint64_t doc_id, std::string_view stored) {
      scan_group_record_filtered(c, table, *compiled, doc_id, stored);
    });
  } else {
    walked = c.store().walk_in_file_order([&](uint64_t doc_id, std::string_view stored) {
      scan_group_record(c, table, plan, doc_id, stored);
    });
  }
  if (!walked) return std::unexpected(std::move(walked.error()));
  return finished();
}

}  // namespace talvo
