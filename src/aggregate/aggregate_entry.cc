#include "aggregate/aggregate_entry.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "aggregate/group_index_route.h"
#include "aggregate/group_scan.h"
#include "aggregate/pipeline.h"
#include "aggregate/stage_runner.h"
#include "query/find_options.h"
#include "util/saturating.h"

namespace talvo {
namespace {

using Docs = std::vector<JsonValue>;

bool is_field_path_id(const GroupSpec& g) {
  return g.id.form == GroupId::Form::Expression && g.id.expr.kind() == Expr::Op::FieldPath;
}

// Every accumulator the single-field route serves: $count, $sum of a number literal, or $sum,
// $avg, $min or $max of the grouped field.
bool field_route_accumulators(const GroupSpec& g) {
  return std::all_of(g.accumulators.begin(), g.accumulators.end(), [&](const auto& named) {
    const Accumulator& acc = named.second;
    return acc.kind == AccumulatorKind::Count ||
           (acc.kind == AccumulatorKind::Sum && acc.input.kind() == Expr::Op::Literal &&
            acc.input.value().is_number()) ||
           over_grouped_field(acc, g.id.expr.path());
  });
}

// Whether `stage` only counts the documents that reach it: a $count, or a $group with "_id" null
// whose every accumulator is $count or $sum of a number literal that reads as a finite double.
bool counts_matches(const Stage& stage) {
  if (stage.kind() == StageKind::Count) return true;
  if (stage.kind() != StageKind::Group) return false;
  const GroupSpec& g = std::get<GroupSpec>(stage.payload);
  if (g.id.form != GroupId::Form::Null) return false;
  return std::all_of(g.accumulators.begin(), g.accumulators.end(), [](const auto& named) {
    const Accumulator& acc = named.second;
    if (acc.kind == AccumulatorKind::Count) return true;
    if (acc.kind != AccumulatorKind::Sum || acc.input.kind() != Expr::Op::Literal) return false;
    const auto& d = acc.input.literal_number();
    return d && std::isfinite(*d);
  });
}

// The count route: the documents that the leading filter (none: every document) selects are
// counted as the collection's count counts them, from the indexes where it can, and never
// fetched; the counting stage's output is made from the number.
Result<Docs> count_route(Collection& c, const Pipeline& stages, size_t start,
                         const JsonValue* leading, ForeignReader& reader, AggregateTrace* trace) {
  const JsonValue filter = leading != nullptr ? *leading : JsonValue(JsonObject{});
  CountRoute how = CountRoute::ParallelScan;
  auto n = count_matching(c, filter, &how);
  if (trace != nullptr) {
    trace->route = AggregateRoute::Count;
    trace->filter = filter;
    if (n) trace->count_route = how;
  }
  if (!n) return std::unexpected(std::move(n.error()));
  Docs docs;
  const Stage& stage = stages[start];
  if (stage.kind() == StageKind::Count) {
    // One document, 0 included, as the $count stage gives.
    JsonObject out;
    out.set(std::get<CountStage>(stage.payload).field, JsonValue(*n));
    docs.emplace_back(std::move(out));
  } else if (*n != 0) {
    // A $group emits nothing without input.
    docs.push_back(
        counted_group_document(std::get<GroupSpec>(stage.payload), IndexValue::null(), *n));
  }
  return run_stages(stages, start + 1, std::move(docs), reader);
}

Result<Docs> find_route(Collection& c, const Pipeline& stages, size_t start,
                        const JsonValue* leading, ForeignReader& reader, AggregateTrace* trace) {
  const JsonValue filter = leading != nullptr ? *leading : JsonValue(JsonObject{});
  FindPlan plan{};
  // Without a filter the find lists the collection in id order, with or without a skip and a
  // limit, so the leading $skip and $limit stages become the find's own: only the documents they
  // keep are read. Otherwise nothing but the filter goes into the find: a $sort, $skip or $limit
  // after it runs as a stage.
  FindOptions options;
  if (leading == nullptr) {
    for (; start < stages.size(); ++start) {
      if (const auto* skip = std::get_if<SkipStage>(&stages[start].payload)) {
        options.skip = saturating_add(options.skip.value_or(0), skip->count);
        if (options.limit) options.limit = *options.limit - std::min(*options.limit, skip->count);
      } else if (const auto* limit = std::get_if<LimitStage>(&stages[start].payload)) {
        options.limit = std::min(options.limit.value_or(limit->count), limit->count);
      } else {
        break;
      }
    }
  }
  // The documents read are held by the run from here: charged as they are read, under the name
  // of the stage that takes them, so a read larger than the budget stops where it passes it.
  const char* holder = start < stages.size() ? stage_name(stages[start].kind())
                       : leading != nullptr  ? "$match"
                                             : "the pipeline";
  ReadCharge read(reader.budget(), holder);
  // One document past the limit tells whether the limit cut the collection short.
  const std::optional<uint64_t> limit = options.limit;
  if (limit) options.limit = saturating_add(*limit, 1);
  Result<std::vector<SharedDocument>> found;
  try {
    found = c.find_shared(filter, options, &plan, &read);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_error(holder));
  }
  bool cut = options.skip.value_or(0) != 0;
  if (found && limit && found->size() > *limit) {
    found->resize(static_cast<size_t>(*limit));
    cut = true;
  }
  if (trace != nullptr) {
    trace->route = AggregateRoute::Find;
    trace->filter = filter;
    if (found) trace->find_plan = plan;
  }
  if (!found) return std::unexpected(std::move(found.error()));
  IndexLocks field_lock = c.lock_indexes({.field = Hold::Shared});
  return run_stages_shared(stages, start, std::move(*found), reader, field_lock.fields(),
                           leading == nullptr && !cut, trace != nullptr ? &trace->prefix : nullptr,
                           read.charged());
}

// `leading` is the leading $match's filter compiled (none without one).
Result<Docs> grouping_path(Collection& c, const Pipeline& stages, size_t start,
                           const Filter* leading, ForeignReader& reader, AggregateTrace* trace) {
  const GroupSpec& g = std::get<GroupSpec>(stages[start].payload);
  std::optional<Docs> composite_groups;
  {
    IndexLocks field_lock = c.lock_indexes({.field = Hold::Shared});
    const FieldIndexMap& fields = field_lock.fields();
    uint64_t n = c.store().len();
    if (leading == nullptr && is_field_path_id(g) && field_route_accumulators(g)) {
      if (const auto it = fields.find(g.id.expr.path()); it != fields.end()) {
        if (trace != nullptr) trace->tried_field_index = true;
        if (auto groups = group_by_field_index(it->second, g, n)) {
          if (trace != nullptr) trace->route = AggregateRoute::FieldIndexGroup;
          // The field-index lock stays held while the remaining stages run.
          return run_stages(stages, start + 1, std::move(*groups), reader);
        }
      }
    }
    {
      IndexLocks composite_lock = c.lock_indexes({.composite = Hold::Shared});
      n = c.store().len();
      std::optional<GroupFilterShape> shape =
          leading == nullptr ? std::optional<GroupFilterShape>(GroupFilterShape{})
                             : group_filter_shape(*leading);
      if (trace != nullptr && leading != nullptr) trace->shape = shape;
      if (shape && is_field_path_id(g) && !composite_lock.composites().empty()) {
        if (trace != nullptr) trace->tried_composite_index = true;
        composite_groups =
            group_by_composite_index(*shape, g, composite_lock.composites(), fields, n);
      }
    }
  }
  if (composite_groups) {
    if (trace != nullptr) trace->route = AggregateRoute::CompositeIndexGroup;
    return run_stages(stages, start + 1, std::move(*composite_groups), reader);
  }
  if (trace != nullptr) {
    trace->route = AggregateRoute::GroupScan;
    if (leading != nullptr) {
      trace->filter = std::get<MatchStage>(stages.front().payload).filter;
    }
  }
  auto groups = aggregate_group_scan(c, leading, g, &reader.budget());
  if (!groups) return std::unexpected(std::move(groups.error()));
  return run_stages(stages, start + 1, std::move(*groups), reader);
}

}  // namespace

std::optional<GroupFilterShape> group_filter_shape(const Filter& filter) {
  std::span<const Filter> leaves;
  switch (filter.kind()) {
    case Filter::Kind::MatchAll:
      return GroupFilterShape{};
    case Filter::Kind::And:
      leaves = filter.children();
      break;
    case Filter::Kind::Field:
      leaves = std::span<const Filter>(&filter, 1);
      break;
    case Filter::Kind::Or:
    case Filter::Kind::Nor:
    case Filter::Kind::ExprCompare:
      return std::nullopt;
  }
  GroupFilterShape shape;
  for (const Filter& leaf : leaves) {
    if (leaf.kind() != Filter::Kind::Field) return std::nullopt;
    const Condition& cond = leaf.condition();
    switch (cond.kind) {
      case Condition::Kind::Eq:
        shape.equalities.push_back({leaf.path(), cond.value()});
        break;
      case Condition::Kind::Gt:
      case Condition::Kind::Gte:
      case Condition::Kind::Lt:
      case Condition::Kind::Lte: {
        if (!shape.range) {
          shape.range.emplace();
          shape.range->path = leaf.path();
        } else if (shape.range->path != leaf.path()) {
          return std::nullopt;
        }
        const bool lower = cond.kind == Condition::Kind::Gt || cond.kind == Condition::Kind::Gte;
        std::optional<GroupFilterShape::Bound>& bound =
            lower ? shape.range->lower : shape.range->upper;
        if (bound) return std::nullopt;
        bound = GroupFilterShape::Bound{
            cond.value(), cond.kind == Condition::Kind::Gte || cond.kind == Condition::Kind::Lte};
        break;
      }
      default:
        return std::nullopt;
    }
  }
  if (shape.range && std::any_of(shape.equalities.begin(), shape.equalities.end(),
                                 [&](const auto& eq) { return eq.path == shape.range->path; })) {
    return std::nullopt;
  }
  return shape;
}

Result<std::vector<JsonValue>> aggregate_collection(Collection& c, const Pipeline& stages,
                                                    ForeignReader& reader, AggregateTrace* trace) {
  // Every route evaluates expressions under the run's budget, not only the stage runner: a
  // $group answered by a scan builds its keys and values here.
  ExprBudgetScope expressions(reader.budget());
  // Only stage 0 is looked at: a second leading $match runs as a stage.
  const bool leading_match = !stages.empty() && stages.front().kind() == StageKind::Match;
  const size_t start = leading_match ? 1 : 0;
  const JsonValue* leading =
      leading_match ? &std::get<MatchStage>(stages.front().payload).filter : nullptr;
  if (start < stages.size() && counts_matches(stages[start])) {
    return count_route(c, stages, start, leading, reader, trace);
  }
  if (start < stages.size() && stages[start].kind() == StageKind::Group) {
    // Compiled once here for every $group route: the composite route reads its shape, the scan
    // tests documents with it. Its error is the find's.
    std::optional<Filter> compiled;
    if (leading != nullptr) {
      auto f = compile_filter(*leading);
      if (!f) {
        if (trace != nullptr) {
          trace->route = AggregateRoute::GroupScan;
          trace->filter = *leading;
        }
        return std::unexpected(std::move(f.error()));
      }
      compiled = std::move(*f);
    }
    return grouping_path(c, stages, start, compiled ? &*compiled : nullptr, reader, trace);
  }
  return find_route(c, stages, start, leading, reader, trace);
}

Result<std::vector<JsonValue>> aggregate_collection(Collection& c, const JsonValue& pipeline,
                                                    ForeignReader& reader, AggregateTrace* trace) {
  auto stages = parse_pipeline(pipeline);
  if (!stages) return std::unexpected(std::move(stages.error()));
  return aggregate_collection(c, *stages, reader, trace);
}

}  // namespace talvo
