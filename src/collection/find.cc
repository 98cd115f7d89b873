// Find: the choice among the nine plans, the page scans and the geographic ring expansion, and
// the finishing sort, skip and limit. A filter that fixes "_id" takes the id route (id_route.h)
// before any of them.
//
// Lock discipline: the field-index read lock is taken once the filter is known not to be the
// plain match-all scan and held through the index plans (2 to 6), except the fetch of a large
// candidate set (plan 6), which runs on the work pool after the lock is let go; the
// composite-index read lock only around plan 3 and the candidate planner; the geo-index read
// lock around plan 5. Plans 7 to 9 run with no index lock, the parallel ones on the work pool.
#include <limits>
#include <utility>

#include "collection/collection.h"
#include "collection/id_route.h"
#include "index/paged_field_index.h"
#include "index/planner.h"
#include "query/path.h"
#include "storage/document.h"
#include "util/saturating.h"
#include "util/shared_take.h"

namespace talvo {

namespace {

constexpr double kFirstRingMeters = 500.0;
constexpr double kRingGrowth = 4.0;
constexpr double kLastRingMeters = 21000000.0;

using Docs = std::vector<SharedDocument>;

// Plans 1 and 7: pages of ids in ascending order, bounded by the highest id the first page saw.
// Skipped documents are never decoded; decoded documents are not cached; a document that does
// not decode fails the find. With a filter, documents that do not match are passed over.
Result<Docs> page_scan(const Collection& c, const Filter* filter, uint64_t skip, uint64_t limit,
                       ReadCharge* charge) {
  Docs out;
  uint64_t skipped = 0;
  IdPager pager(c.store());
  for (std::vector<uint64_t> page = pager.next(); !page.empty(); page = pager.next()) {
    for (uint64_t id : page) {
      bool passed_over = false, stop = false;
      SharedDocument doc;
      std::string bytes;
      const bool present = c.store().peek_bytes(id, [&](std::string_view stored) {
        if (skipped < skip) {
          ++skipped;
          passed_over = true;
        } else if (out.size() >= limit) {
          stop = true;
        } else if (!(doc = cached_doc(c, id))) {
          bytes.assign(stored);
        }
      });
      if (stop) return out;
      if (!present || passed_over) continue;
      if (!doc) {
        auto decoded = decode_document(bytes);
        if (!decoded) return fail(decoded.error());
        doc = std::make_shared<const JsonValue>(std::move(*decoded));
      }
      if (filter != nullptr && !filter_matches(*filter, *doc)) continue;
      if (charge != nullptr && !charge->charge(*doc, bytes.size())) return out;
      out.push_back(std::move(doc));
    }
  }
  return out;
}

// The index-order cost test: walk the sort index unless an equality on an indexed field selects
// so few documents that testing them beats walking in order (est^2 < N x (skip + limit)).
bool index_order_wins(const Collection& c, const FieldIndexMap& fields,
                      const std::optional<EqualityMap>& equalities, const FindOptions& options) {
  if (!equalities) return true;
  std::optional<uint64_t> est;
  for (const auto& [path, value] : *equalities) {
    const auto it = fields.find(path);
    if (it == fields.end()) continue;
    const FieldIndex& index = it->second;
    uint64_t e = 0;
    if (index.mode() == IndexMode::Paged) {
      // Paged edits go straight into the sorted entries: there are no pending operations.
      if (const IndexEntry* entry = paged_find(index.entries(), value)) e = entry->ids.len();
    } else {
      e = index.estimate_eq(value);
    }
    est = est ? std::min(*est, e) : e;
  }
  if (!est) return true;
  const uint64_t budget = find_budget(options.skip, options.limit);
  const uint64_t bound = saturating_mul(c.store().len(), budget);
  uint64_t square;
  return __builtin_mul_overflow(*est, *est, &square) || square >= bound;
}

// Plan 5: candidates of growing circles around the near point until K matches lie inside the
// circle or the circle covers the earth. Nothing when the path has no geo index or a ring has
// no cover (the find then goes on with the candidate scan).
std::optional<Docs> near_expansion(const Collection& c, const Filter& filter,
                                   const NearCondition& near, uint64_t k) {
  IndexLocks geo_lock = c.lock_indexes({.geo = Hold::Shared});
  const auto it = geo_lock.geo().find(near.path);
  if (it == geo_lock.geo().end()) return std::nullopt;
  const GeoIndex& index = it->second;
  for (double r = kFirstRingMeters;; r *= kRingGrowth) {
    GeoShape circle{GeoShape::Circle{near.near.center, r}};
    const auto candidates = geo_cover_query(index, circle);
    if (!candidates) return std::nullopt;
    Docs docs;
    uint64_t within = 0;
    for (uint64_t id : *candidates) {
      SharedDocument doc = c.get_doc(id);
      if (!doc || !filter_matches(filter, *doc)) continue;
      if (const JsonValue* v = get_object_path(*doc, near.path)) {
        if (auto p = geo_parse_point(*v); p && haversine_distance(*p, near.near.center) <= r) {
          ++within;
        }
      }
      docs.push_back(std::move(doc));
    }
    if (within >= k || r >= kLastRingMeters) return docs;
  }
}

// Plan 8: the best skip + limit entries by the sort, then their documents fetched again. A
// document that is gone or no longer matches is left out, not replaced.
Docs top_k_find(const Collection& c, const Filter& filter, const FindOptions& options) {
  if (options.limit == 0) return {};
  const StoreListing listing = c.store().list_records();
  const uint64_t k = top_k_size(options.skip, options.limit);
  std::vector<TopKEntry> best =
      top_k_into_sorted(parallel_top_k_scan(c, filter, *options.sort, k, listing));
  const uint64_t skip = options.skip.value_or(0);
  Docs out;
  for (uint64_t i = skip; i < best.size() && out.size() < *options.limit; ++i) {
    SharedDocument doc = c.get_doc(best[i].id);
    if (doc && filter_matches(filter, *doc)) out.push_back(std::move(doc));
  }
  return out;
}

// Plans 5, 6, 7 and 9: the sort (by distance for a near query without a sort), skip, limit.
Docs finish(Docs docs, const FindOptions& options, const std::optional<NearCondition>& near) {
  if (!options.sort && near) {
    sort_by_geo_distance(GeoNearOrder{near->path, near->near.center}, docs);
  }
  return sort_skip_limit(std::move(docs), options);
}

}  // namespace

std::vector<SharedDocument> sort_skip_limit(std::vector<SharedDocument> docs,
                                            const FindOptions& options) {
  if (options.sort) sort_documents(*options.sort, docs);
  if (options.skip) docs = skip_shared_docs(std::move(docs), *options.skip);
  if (options.limit && docs.size() > *options.limit) docs.resize(*options.limit);
  return docs;
}

Result<std::vector<SharedDocument>> Collection::find_shared(const JsonValue& query,
                                                            const FindOptions& options,
                                                            FindPlan* plan,
                                                            ReadCharge* charge) const {
  auto found = find_planned(query, options, plan, charge);
  if (!found || charge == nullptr) return found;
  // The plans that read few documents did not charge while reading: what they return is
  // charged now.
  if (charge->documents() == 0) {
    for (const SharedDocument& doc : *found) {
      if (!charge->charge(*doc)) break;
    }
  }
  if (charge->stopped()) return fail(charge->budget().error());
  return found;
}

Result<std::vector<SharedDocument>> Collection::find_planned(const JsonValue& query,
                                                             const FindOptions& options,
                                                             FindPlan* plan,
                                                             ReadCharge* charge) const {
  auto compiled = compile_filter(query);
  if (!compiled) return fail(compiled.error());
  const Filter& filter = *compiled;
  const std::optional<NearCondition> near = find_near_condition(filter);
  const auto chose = [&](FindPlan p) {
    if (plan != nullptr) *plan = p;
  };
  const bool has_sort = options.sort.has_value();
  const bool early_stop = !has_sort && !options.skip && !near && options.limit;
  const uint64_t limit = options.limit.value_or(kNoLimit);

  if (const std::optional<IdSet> ids = id_route_ids(filter)) {
    chose(FindPlan::IdRoute);
    return id_route_find(*this, filter, *ids, options, near, charge);
  }
  if (filter.kind() == Filter::Kind::MatchAll && !has_sort) {
    chose(FindPlan::MatchAllPageScan);
    return page_scan(*this, nullptr, options.skip.value_or(0), limit, charge);
  }

  Docs docs;
  CandidateSet large_candidates;
  {
    IndexLocks field_lock = lock_indexes({.field = Hold::Shared});
    const FieldIndexMap& fields = field_lock.fields();
    const std::optional<EqualityMap> equalities = collect_equality_conditions(filter);
    const SortField* single =
        has_sort && options.sort->size() == 1 ? &options.sort->front() : nullptr;
    if (single != nullptr) {
      const auto it = fields.find(single->path);
      if (it != fields.end() && index_order_wins(*this, fields, equalities, options)) {
        chose(FindPlan::IndexOrder);
        return index_order_find(*this, fields, filter, *single, it->second, options.skip,
                                options.limit);
      }
    }
    if (single != nullptr && equalities) {
      IndexLocks composite_lock = lock_indexes({.composite = Hold::Shared});
      for (const CompositeIndex& index : composite_lock.composites()) {
        const auto& f = index.fields();
        if (f.size() < 2 || f.back() != single->path) continue;
        if (!std::all_of(f.begin(), f.end() - 1,
                         [&](const std::string& p) { return equalities->contains(p); })) {
          continue;
        }
        chose(FindPlan::CompositeOrder);
        docs = composite_order_find(*this, filter, index, single->descending, *equalities,
                                    options.skip, options.limit);
        if (options.skip) docs = skip_shared_docs(std::move(docs), *options.skip);
        if (docs.size() > limit) docs.resize(limit);
        return docs;
      }
    }
    const bool covered = filter_is_index_covered(filter, fields);
    if (early_stop) {
      chose(FindPlan::IndexStream);
      if (limit == 0) return docs;
      StreamCollector ctx{*this, covered, filter, docs, limit};
      const StreamOutcome outcome = stream_index_candidates(
          filter, fields, [&](uint64_t id) { return collect_until_limit_prefiltered(ctx, id); });
      if (outcome != StreamOutcome::NotApplicable) return docs;
    }
    if (!has_sort && near && !near->near.max_distance && options.limit) {
      if (auto found = near_expansion(*this, filter, *near, top_k_size(options.skip, limit))) {
        chose(FindPlan::NearExpansion);
        return finish(std::move(*found), options, near);
      }
    }
    CandidateSet candidates;
    {
      IndexLocks composite_lock = lock_indexes({.composite = Hold::Shared});
      candidates = plan_filter_candidates(geo_index_map(), filter, FieldIndexLookup(fields));
    }
    if (candidates) {
      chose(FindPlan::CandidateScan);
      if (early_stop || candidates->size() <= kCachedFetchMax) {
        fetch_candidates(*this, filter, covered, *candidates, early_stop ? limit : kNoLimit, docs);
        return finish(std::move(docs), options, near);
      }
    }
    // Many candidates and no early stop: they are fetched on the pool below, where no index
    // lock may be held (the stored bytes are tested, so the fetch needs none).
    if (candidates) large_candidates = std::move(*candidates);
  }
  if (large_candidates) {
    return finish(parallel_fetch_filtered(*this, filter, *large_candidates, charge), options, near);
  }

  if (early_stop) {
    chose(FindPlan::FilteredPageScan);
    auto found = page_scan(*this, &filter, 0, limit, charge);
    if (!found) return found;
    return finish(std::move(*found), options, near);
  }
  if (has_sort && options.limit && !near) {
    chose(FindPlan::ParallelTopK);
    return top_k_find(*this, filter, options);
  }
  chose(FindPlan::ParallelScan);
  const StoreListing listing = store_->list_records();
  return finish(parallel_fetch_filtered(*this, filter, listing, charge), options, near);
}

Result<std::vector<JsonValue>> Collection::find(const JsonValue& query, const FindOptions& options,
                                                ReadCharge* charge) const {
  auto shared = find_shared(query, options, nullptr, charge);
  if (!shared) return fail(shared.error());
  std::vector<JsonValue> out;
  out.reserve(shared->size());
  // A document nobody else holds (not even the cache) is moved, not copied.
  for (SharedDocument& doc : *shared) out.push_back(take_shared(doc));
  return out;
}

}  // namespace talvo
