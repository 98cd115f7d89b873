// Count: a filter that fixes "_id" is counted over its ids (id_route.h); otherwise it is
// answered from the field indexes alone whenever the filter's shape allows (one condition,
// conditions on one field folded into one value or range, equalities on several fields whose
// posting lists are intersected), else over the planner's candidates, else by testing every
// document in parallel on the work pool.
//
// The field-index read lock is held from the start through the index answers and the candidate
// count; the parallel count runs without any index lock.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "collection/collection.h"
#include "collection/id_route.h"
#include "index/paged_field_index.h"
#include "index/planner.h"
#include "storage/document.h"

namespace talvo {

namespace {

using K = Condition::Kind;

void note(CountRoute* route, CountRoute r) {
  if (route != nullptr) *route = r;
}

const FieldIndex* index_for(const FieldIndexMap& fields, std::string_view path) {
  const auto it = fields.find(path);
  return it == fields.end() ? nullptr : &it->second;
}

// One condition on an indexed field; nothing when the index cannot answer it.
std::optional<uint64_t> single_condition_count(const Filter& node, const FieldIndexMap& fields) {
  const FieldIndex* index = index_for(fields, node.path());
  if (index == nullptr) return std::nullopt;
  const Condition& c = node.condition();
  const auto unbounded = RangeBound::unbounded();
  switch (c.kind) {
    case K::Eq:
      return index->count_eq(c.value());
    case K::Gt:
      return index->count_range(RangeBound::exclusive(c.value()), unbounded);
    case K::Gte:
      return index->count_range(RangeBound::inclusive(c.value()), unbounded);
    case K::Lt:
      return index->count_range(unbounded, RangeBound::exclusive(c.value()));
    case K::Lte:
      return index->count_range(unbounded, RangeBound::inclusive(c.value()));
    case K::In:
      return index->count_in(c.values());
    default:
      return std::nullopt;
  }
}

bool is_range_or_eq(K k) {
  return k == K::Eq || k == K::Gt || k == K::Gte || k == K::Lt || k == K::Lte;
}

// A lower bound `b` tightened by `v` (excluded or not): the larger value wins, and at an equal
// value an exclusive bound wins.
void tighten_lower(std::optional<RangeBound>& b, const IndexValue& v, bool exclusive) {
  if (!b) {
    b = exclusive ? RangeBound::exclusive(v) : RangeBound::inclusive(v);
    return;
  }
  const auto c = IndexValue::compare(v, b->value);
  if (c > 0) {
    *b = exclusive ? RangeBound::exclusive(v) : RangeBound::inclusive(v);
  } else if (c == 0 && exclusive) {
    b->kind = RangeBound::Kind::Exclusive;
  }
}

void tighten_upper(std::optional<RangeBound>& b, const IndexValue& v, bool exclusive) {
  if (!b) {
    b = exclusive ? RangeBound::exclusive(v) : RangeBound::inclusive(v);
    return;
  }
  const auto c = IndexValue::compare(v, b->value);
  if (c < 0) {
    *b = exclusive ? RangeBound::exclusive(v) : RangeBound::inclusive(v);
  } else if (c == 0 && exclusive) {
    b->kind = RangeBound::Kind::Exclusive;
  }
}

// Whether `v` lies outside the bound, from below (lower) or above (upper).
bool below(const IndexValue& v, const std::optional<RangeBound>& lower) {
  if (!lower) return false;
  const auto c = IndexValue::compare(v, lower->value);
  return c < 0 || (c == 0 && lower->kind == RangeBound::Kind::Exclusive);
}
bool above(const IndexValue& v, const std::optional<RangeBound>& upper) {
  if (!upper) return false;
  const auto c = IndexValue::compare(v, upper->value);
  return c > 0 || (c == 0 && upper->kind == RangeBound::Kind::Exclusive);
}

// The children of an And folded on their one path: nothing when a child is of another shape (or
// the And is empty) and the equality intersection should be tried instead.
std::optional<uint64_t> same_field_count(const Filter& filter, const FieldIndexMap& fields,
                                         CountRoute* route) {
  const auto& children = filter.children();
  if (children.empty()) return std::nullopt;
  const std::string* path = nullptr;
  std::optional<IndexValue> eq;
  std::optional<RangeBound> lower, upper;
  for (const Filter& child : children) {
    if (child.kind() != Filter::Kind::Field || !is_range_or_eq(child.condition().kind)) {
      return std::nullopt;
    }
    if (path == nullptr) path = &child.path();
    if (child.path() != *path) return std::nullopt;
    const IndexValue& v = child.condition().value();
    switch (child.condition().kind) {
      case K::Eq:
        if (eq && IndexValue::compare(*eq, v) != 0) {
          note(route, CountRoute::Contradiction);
          return 0;
        }
        eq = v;
        break;
      case K::Gt:
        tighten_lower(lower, v, true);
        break;
      case K::Gte:
        tighten_lower(lower, v, false);
        break;
      case K::Lt:
        tighten_upper(upper, v, true);
        break;
      default:  // Lte
        tighten_upper(upper, v, false);
        break;
    }
  }
  const FieldIndex* index = index_for(fields, *path);
  if (index == nullptr) return std::nullopt;
  note(route, CountRoute::FieldRange);
  if (eq) return below(*eq, lower) || above(*eq, upper) ? 0 : index->count_eq(*eq);
  if (lower && upper) {
    const auto c = IndexValue::compare(lower->value, upper->value);
    if (c > 0 || (c == 0 && (lower->kind == RangeBound::Kind::Exclusive ||
                             upper->kind == RangeBound::Kind::Exclusive))) {
      return 0;
    }
  }
  return index->count_range(lower.value_or(RangeBound::unbounded()),
                            upper.value_or(RangeBound::unbounded()));
}

// The first position at or after `pos` whose id is at least `target`, by galloping (probes +1,
// +3, +7, ...) then a binary search within the last step; `view.count` when there is none.
uint64_t gallop(const MappedPostings& view, uint64_t pos, uint64_t target) {
  const uint64_t n = view.count;
  if (pos >= n || view.id(pos) >= target) return pos;
  uint64_t lo = pos, step = 1;
  while (pos + step < n && view.id(pos + step) < target) {
    lo = pos + step;
    step = step * 2 + 1;
  }
  uint64_t hi = std::min(pos + step, n);  // view.id(hi) >= target, or hi == n
  ++lo;                                   // view.id(lo - 1) < target
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (view.id(mid) < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

struct EqualityPair {
  const FieldIndex* index;
  const IndexValue* value;
};

bool held_by_all(std::span<const EqualityPair> pairs, uint64_t id) {
  return std::all_of(pairs.begin(), pairs.end(),
                     [&](const EqualityPair& p) { return p.index->contains(*p.value, id); });
}

// Equalities on several Paged indexes: the smallest set drives, the others are searched.
uint64_t paged_intersection(std::span<const EqualityPair> pairs) {
  std::vector<const DocIdSet*> sets;
  for (const EqualityPair& p : pairs) {
    const IndexEntry* e = paged_find(p.index->entries(), *p.value);
    if (e == nullptr) return 0;
    sets.push_back(&e->ids);
  }
  size_t driver = 0;
  for (size_t i = 1; i < sets.size(); ++i) {
    if (sets[i]->len() < sets[driver]->len()) driver = i;
  }
  uint64_t n = 0;
  for (uint64_t id : *sets[driver]) {
    bool all = true;
    for (size_t i = 0; i < sets.size() && all; ++i) all = i == driver || sets[i]->contains(id);
    n += all;
  }
  return n;
}

// Equalities on several Memory or Mapped indexes: the mapped posting lists are intersected by a
// leapfrog walk, then the ids the deltas and tombstones touch are corrected for.
uint64_t posting_intersection(std::span<const EqualityPair> pairs) {
  std::vector<MappedPostings> views;
  for (const EqualityPair& p : pairs) {
    auto view = p.index->mapped_postings(*p.value);
    if (!view) {
      // Every id this pair holds is in its delta: that set drives.
      const DocIdSet* delta = p.index->delta_get(*p.value);
      if (delta == nullptr) return 0;
      uint64_t n = 0;
      for (uint64_t id : *delta) n += held_by_all(pairs, id);
      return n;
    }
    views.push_back(*view);
  }
  const auto in_every_view = [&](uint64_t id) {
    return std::all_of(views.begin(), views.end(), [&](const MappedPostings& v) {
      const uint64_t at = gallop(v, 0, id);
      return at < v.count && v.id(at) == id;
    });
  };

  uint64_t c = 0;
  const bool some_empty =
      std::any_of(views.begin(), views.end(), [](const MappedPostings& v) { return v.count == 0; });
  if (!some_empty) {
    std::vector<uint64_t> pos(views.size(), 0);
    uint64_t target = views[0].id(0);
    size_t matches = 0, cur = 0;
    while (true) {
      const MappedPostings& v = views[cur];
      const uint64_t at = gallop(v, pos[cur], target);
      if (at >= v.count) break;
      pos[cur] = at;
      const uint64_t id = v.id(at);
      if (id != target) {
        target = id;
        matches = 1;
      } else if (++matches == views.size()) {
        c += held_by_all(pairs, target);
        if (target == std::numeric_limits<uint64_t>::max()) break;
        ++target;
        matches = 0;
      }
      cur = (cur + 1) % views.size();
    }
  }
  // Ids outside some base view can still be held by every pair through the deltas.
  std::unordered_set<uint64_t> seen;
  for (const EqualityPair& p : pairs) {
    for (uint64_t id : p.index->eq_id_vec(*p.value)) {
      if (!seen.insert(id).second) continue;
      if (!in_every_view(id) && held_by_all(pairs, id)) ++c;
    }
  }
  return c;
}

// Equalities on distinct indexed paths, intersected in the indexes; nothing when the filter is
// of another shape or the index modes do not allow it.
std::optional<uint64_t> equality_intersection(const Filter& filter, const FieldIndexMap& fields,
                                              CountRoute* route) {
  const auto& children = filter.children();
  if (children.empty()) return std::nullopt;
  std::vector<EqualityPair> pairs;
  std::unordered_set<std::string_view> paths;
  for (const Filter& child : children) {
    if (child.kind() != Filter::Kind::Field || child.condition().kind != K::Eq) return std::nullopt;
    if (!paths.insert(child.path()).second) return std::nullopt;
    const FieldIndex* index = index_for(fields, child.path());
    if (index == nullptr) return std::nullopt;
    pairs.push_back({index, &child.condition().value()});
  }
  const size_t paged = std::count_if(pairs.begin(), pairs.end(), [](const EqualityPair& p) {
    return p.index->mode() == IndexMode::Paged;
  });
  if (paged == pairs.size()) {
    // Paged edits go straight into the sorted entries: no pending operations to wait for.
    note(route, CountRoute::PagedIntersection);
    return paged_intersection(pairs);
  }
  if (paged != 0) return std::nullopt;
  note(route, CountRoute::PostingIntersection);
  return posting_intersection(pairs);
}

}  // namespace

Result<uint64_t> count_matching(const Collection& c, const JsonValue& query, CountRoute* route) {
  auto compiled = compile_filter(query);
  if (!compiled) return fail(compiled.error());
  const Filter& filter = *compiled;
  if (const std::optional<IdSet> ids = id_route_ids(filter)) {
    note(route, CountRoute::IdRoute);
    return id_route_count(c, filter, *ids);
  }
  {
    IndexLocks field_lock = c.lock_indexes({.field = Hold::Shared});
    const FieldIndexMap& fields = field_lock.fields();
    if (filter.kind() == Filter::Kind::Field) {
      if (auto n = single_condition_count(filter, fields)) {
        note(route, CountRoute::Field);
        return *n;
      }
    } else if (filter.kind() == Filter::Kind::And) {
      if (auto n = same_field_count(filter, fields, route)) return *n;
      if (auto n = equality_intersection(filter, fields, route)) return *n;
    }
    CandidateSet candidates;
    {
      IndexLocks composite_lock = c.lock_indexes({.composite = Hold::Shared});
      candidates = plan_filter_candidates(c.geo_index_map(), filter, FieldIndexLookup(fields));
    }
    if (candidates) {
      if (filter_is_index_covered(filter, fields)) {
        note(route, CountRoute::CoveredCandidates);
        return candidates->size();
      }
      note(route, CountRoute::Candidates);
      uint64_t n = 0;
      if (candidates->size() <= kCachedFetchMax) {
        for (uint64_t id : *candidates) {
          const SharedDocument doc = c.get_doc(id);
          n += doc != nullptr && filter_matches(filter, *doc);
        }
        return n;
      }
      // Many candidates are counted as the parallel scan counts, without the cache (a large
      // count must not push the working set out): a record the raw test matches counts when it
      // decodes, the others are decoded and tested.
      const RawTake counted = [&](size_t, std::string_view stored) {
        n += document_decodes(stored) ? 1 : 0;
        return true;
      };
      const std::span<const uint64_t> ids(*candidates);
      std::vector<SharedDocument> batch;
      constexpr size_t kBatch = 64;
      for (size_t from = 0; from < ids.size(); from += kBatch) {
        fetch_filtered_batch(c, filter, ids.subspan(from, std::min(kBatch, ids.size() - from)),
                             batch, counted, {}, CacheUse::Bypass);
        for (const SharedDocument& d : batch) n += d != nullptr;
      }
      return n;
    }
  }
  note(route, CountRoute::ParallelScan);
  // Counting what the filtered fetch returns counts the documents that exist, decode and match,
  // as reading each one would; the raw test spares decoding most non-matching ones.
  return parallel_count_filtered(c, filter, c.store().list_records());
}

}  // namespace talvo
