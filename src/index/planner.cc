/*
 * Answers a filter tree from indexes by recursion: leaves read one field index, And nodes narrow,
 * Or nodes widen. The same tree can be turned into a full id set, a cheap count, or a stream of
 * ids, and a separate check tells whether the ids need no further test. Streaming an And builds on
 * the other three: it plans the children, picks the one with the smallest estimate to drive the
 * stream, and tests its ids against the remaining sets. Id sets must be ascending, since merging
 * and membership tests rely on it.
 */
#include "index/planner.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>

#include "index/paged_field_index.h"

namespace talvo {

namespace {

using CK = Condition::Kind;

bool is_range_kind(CK k) { return k == CK::Gt || k == CK::Gte || k == CK::Lt || k == CK::Lte; }

bool is_plannable_kind(CK k) { return k == CK::Eq || k == CK::In || is_range_kind(k); }

// The bound pair of one range condition.
std::pair<RangeBound, RangeBound> bounds_of(const Condition& c) {
  switch (c.kind) {
    case CK::Gt:
      return {RangeBound::exclusive(c.value()), RangeBound::unbounded()};
    case CK::Gte:
      return {RangeBound::inclusive(c.value()), RangeBound::unbounded()};
    case CK::Lt:
      return {RangeBound::unbounded(), RangeBound::exclusive(c.value())};
    // Lte lands here. Callers handle Eq and In before asking for bounds, as those kinds would also
    // fall into this branch.
    default:
      return {RangeBound::unbounded(), RangeBound::inclusive(c.value())};
  }
}

// The index of a Field node when the node is a plannable leaf.
const FieldIndex* leaf_index(const Filter& node, FieldIndexLookup fields) {
  if (node.kind() != Filter::Kind::Field || !is_plannable_kind(node.condition().kind))
    return nullptr;
  return fields.find(node.path());
}

bool in_sorted(const IdSet& set, uint64_t id) {
  return std::binary_search(set.begin(), set.end(), id);
}

}  // namespace

IdSet intersect_ids(const IdSet& a, const IdSet& b) {
  IdSet out;
  // The result cannot outgrow the smaller input, so this one reservation is enough.
  out.reserve(std::min(a.size(), b.size()));
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

IdSet unite_ids(const IdSet& a, const IdSet& b) {
  IdSet out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Walks the children once and keeps the tightest lower and upper bound seen. One child of another
// kind or path ends the attempt, and the callers then treat the children one by one.
std::optional<MergedRange> merge_range_bounds(std::span<const Filter> children,
                                              FieldIndexLookup fields) {
  if (children.empty()) return std::nullopt;
  const std::string* path = nullptr;
  const IndexValue* lo = nullptr;
  bool lo_incl = false;
  const IndexValue* hi = nullptr;
  bool hi_incl = false;
  for (const Filter& child : children) {
    if (child.kind() != Filter::Kind::Field) return std::nullopt;
    const Condition& c = child.condition();
    if (!is_range_kind(c.kind)) return std::nullopt;
    if (path == nullptr) {
      path = &child.path();
    } else if (child.path() != *path) {
      return std::nullopt;
    }
    const IndexValue& v = c.value();
    switch (c.kind) {
      case CK::Gt: {
        const auto o = lo ? IndexValue::compare(v, *lo) : std::weak_ordering::greater;
        // At equal values the exclusive bound is the tighter one, so it replaces an inclusive one.
        // Both "gte 5, gt 5" and "gt 5, gte 5" end as exclusive 5, because the Gte case replaces
        // only on a strictly greater value.
        if (!lo || o > 0 || (o == 0 && lo_incl)) lo = &v, lo_incl = false;
        break;
      }
      case CK::Gte:
        if (!lo || IndexValue::compare(v, *lo) > 0) lo = &v, lo_incl = true;
        break;
      case CK::Lt: {
        const auto o = hi ? IndexValue::compare(v, *hi) : std::weak_ordering::less;
        if (!hi || o < 0 || (o == 0 && hi_incl)) hi = &v, hi_incl = false;
        break;
      }
      default:  // Lte
        if (!hi || IndexValue::compare(v, *hi) < 0) hi = &v, hi_incl = true;
        break;
    }
  }
  const FieldIndex* index = fields.find(*path);
  if (index == nullptr) return std::nullopt;
  if (lo && hi) {
    const auto o = IndexValue::compare(*lo, *hi);
    if (o > 0) return std::nullopt;
    // Equal bounds select something only when both are inclusive: "gte 5, lte 5" is the single key
    // 5, while "gt 5, lte 5" is refused as empty.
    if (o == 0 && (!lo_incl || !hi_incl)) return std::nullopt;
  }
  MergedRange out;
  out.index = index;
  if (lo) out.lower = lo_incl ? RangeBound::inclusive(*lo) : RangeBound::exclusive(*lo);
  if (hi) out.upper = hi_incl ? RangeBound::inclusive(*hi) : RangeBound::exclusive(*hi);
  return out;
}

// An absent result and an empty set mean different things: absent says the indexes cannot answer,
// empty says that no document can match.
CandidateSet plan_index_candidates(const Filter& node, FieldIndexLookup fields) {
  switch (node.kind()) {
    case Filter::Kind::Field: {
      const FieldIndex* index = leaf_index(node, fields);
      if (index == nullptr) return std::nullopt;
      const Condition& c = node.condition();
      if (c.kind == CK::Eq) return index->eq_ids(c.value());
      if (c.kind == CK::In) return index->in_ids(c.values());
      const auto [lower, upper] = bounds_of(c);
      return index->range_ids(lower, upper);
    }
    case Filter::Kind::And: {
      // A merged range reads just the keys between both bounds. Planned apart, "gt 10" and "lt 20"
      // would each collect an open-ended id set first, only to intersect them.
      if (auto merged = merge_range_bounds(node.children(), fields))
        return merged->index->range_ids(merged->lower, merged->upper);
      CandidateSet acc;
      for (const Filter& child : node.children()) {
        CandidateSet s = plan_index_candidates(child, fields);
        // Skipping an unplannable child is sound, as it could only narrow the result further; the
        // set still holds every match. If no child has a plan, acc stays absent.
        if (!s) continue;
        acc = acc ? intersect_ids(*acc, *s) : std::move(s);
      }
      return acc;
    }
    case Filter::Kind::Or: {
      IdSet acc;
      for (const Filter& child : node.children()) {
        CandidateSet s = plan_index_candidates(child, fields);
        // One branch without a plan spoils the whole Or, since its matches could be missing from
        // the other branches' sets.
        if (!s) return std::nullopt;
        acc = acc.empty() ? std::move(*s) : unite_ids(acc, *s);
      }
      return acc;
    }
    default:
      return std::nullopt;
  }
}

CandidateSet plan_filter_candidates(const GeoIndexMap& geo, const Filter& filter,
                                    FieldIndexLookup fields) {
  // Field planning comes before the geo lock is taken, and a filter without a geo shape never
  // takes it.
  CandidateSet planned = plan_index_candidates(filter, fields);
  auto geo_shape = filter_geo_shape(filter);
  if (!geo_shape) return planned;
  std::shared_lock lock(geo.mutex);
  auto it = geo.indexes.find(geo_shape->path);
  if (it == geo.indexes.end()) return planned;
  auto cover = geo_cover_query(it->second, geo_shape->shape);
  if (!cover) return planned;
  if (!planned) return cover;
  // Both sets hold every match, so their intersection does too.
  return intersect_ids(*planned, *cover);
}

std::optional<uint64_t> estimate_candidates(const Filter& node, FieldIndexLookup fields) {
  switch (node.kind()) {
    case Filter::Kind::Field: {
      const FieldIndex* index = leaf_index(node, fields);
      if (index == nullptr) return std::nullopt;
      const Condition& c = node.condition();
      if (c.kind == CK::Eq) return index->count_eq(c.value());
      if (c.kind == CK::In) return index->count_in(c.values());
      const auto [lower, upper] = bounds_of(c);
      return index->count_range(lower, upper);
    }
    case Filter::Kind::And: {
      std::optional<uint64_t> best;
      for (const Filter& child : node.children()) {
        auto e = estimate_candidates(child, fields);
        // An intersection is no larger than its smallest input, so the lowest count wins: children
        // counted at 40 and 7 give 7.
        if (e && (!best || *e < *best)) best = e;
      }
      return best;
    }
    case Filter::Kind::Or: {
      std::optional<uint64_t> sum;
      for (const Filter& child : node.children()) {
        auto e = estimate_candidates(child, fields);
        // An id found by two branches is counted twice, so the sum can exceed the size of the
        // united set.
        if (e) sum = sum.value_or(0) + *e;  // wraps, as the sum is only a hint
      }
      return sum;
    }
    default:
      return std::nullopt;
  }
}

StreamOutcome stream_index_candidates(const Filter& node, FieldIndexLookup fields,
                                      IdVisitor visit) {
  switch (node.kind()) {
    case Filter::Kind::Field: {
      const FieldIndex* index = leaf_index(node, fields);
      if (index == nullptr) return StreamOutcome::NotApplicable;
      bool go_on = true;
      // Passes ids on and records in go_on that the visitor answered false, which later tells
      // Stopped from Exhausted.
      auto relay = [&](uint64_t id) {
        if (visit(id)) return true;
        go_on = false;
        return false;
      };
      const Condition& c = node.condition();
      switch (c.kind) {
        case CK::Eq:
          index->for_each_eq(c.value(), relay);
          break;
        case CK::Gt:
          index->for_each_gt(c.value(), relay);
          break;
        case CK::Gte:
          index->for_each_gte(c.value(), relay);
          break;
        case CK::Lt:
          index->for_each_lt(c.value(), relay);
          break;
        case CK::Lte:
          index->for_each_lte(c.value(), relay);
          break;
        default:  // In
          index->for_each_in(c.values(), relay);
          break;
      }
      return go_on ? StreamOutcome::Exhausted : StreamOutcome::Stopped;
    }
    case Filter::Kind::And:
      break;
    default:
      return StreamOutcome::NotApplicable;
  }

  const auto& children = node.children();
  if (auto merged = merge_range_bounds(children, fields)) {
    const FieldIndex& index = *merged->index;
    bool go_on = true;
    index.for_each_range(merged->lower, merged->upper, [&](uint64_t id) {
      go_on = visit(id);
      return go_on;
    });
    return go_on ? StreamOutcome::Exhausted : StreamOutcome::Stopped;
  }

  if (children.empty()) return StreamOutcome::NotApplicable;
  const Filter* driver = nullptr;
  uint64_t driver_estimate = 0;
  // The other children's sets narrow the driver's ids when every child is plannable or covered
  // without a set (such a child matches every document). Otherwise the caller's visitor tests
  // the filter, which is then never covered; a covered filter's visitor does not test, so its
  // ids must come narrowed.
  bool narrow = true;
  std::vector<CandidateSet> sets;
  sets.reserve(children.size());
  for (const Filter& child : children) {
    sets.push_back(plan_index_candidates(child, fields));
    if (!sets.back()) {
      if (narrow && !filter_is_index_covered(child, fields)) narrow = false;
      continue;
    }
    // A child can have a set but no estimate, such as an Or without children. The maximum value
    // makes it the driver only when no other child has a lower estimate.
    const uint64_t e =
        estimate_candidates(child, fields).value_or(std::numeric_limits<uint64_t>::max());
    if (driver == nullptr || e < driver_estimate) {
      driver = &child;
      driver_estimate = e;
    }
  }
  if (driver == nullptr) return StreamOutcome::NotApplicable;
  std::vector<IdSet> filter_sets;
  if (narrow) {
    // One entry was pushed per child, absent ones included, so sets[i] belongs to children[i]. The
    // driver's own set is left out because its ids come from the stream itself.
    for (size_t i = 0; i < children.size(); ++i)
      if (&children[i] != driver && sets[i]) filter_sets.push_back(std::move(*sets[i]));
  }
  // Frees the sets that were not moved out, the driver's among them, before the stream starts.
  sets.clear();
  bool go_on = true;
  auto narrowed = [&](uint64_t id) {
    // An id missing from another set is skipped by answering true; false would end the whole
    // stream.
    for (const IdSet& s : filter_sets)
      if (!in_sorted(s, id)) return true;
    if (visit(id)) return true;
    go_on = false;
    return false;
  };
  const StreamOutcome nested = stream_index_candidates(*driver, fields, narrowed);
  // The driver may be an Or, which cannot be streamed. No id has reached the visitor at this
  // point, so the caller can still plan another way.
  if (nested == StreamOutcome::NotApplicable) return nested;
  return go_on ? StreamOutcome::Exhausted : StreamOutcome::Stopped;
}

bool filter_is_index_covered(const Filter& node, FieldIndexLookup fields) {
  switch (node.kind()) {
    case Filter::Kind::Field:
      return leaf_index(node, fields) != nullptr;
    case Filter::Kind::And:
    case Filter::Kind::Or:
      return std::all_of(node.children().begin(), node.children().end(),
                         [&](const Filter& c) { return filter_is_index_covered(c, fields); });
    case Filter::Kind::MatchAll:
      // MatchAll is covered although it never yields a set. An Or of an indexed leaf and MatchAll
      // is therefore covered while plan_index_candidates gives nothing for it, so callers must
      // also check that a set is present.
      return true;
    default:
      return false;
  }
}

}  // namespace talvo
