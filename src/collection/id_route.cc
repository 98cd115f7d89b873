// The id route: the ids a filter fixes "_id" to, and find, find-one and count over them.
#include "collection/id_route.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <utility>

#include "storage/document.h"

namespace talvo {

namespace {

std::atomic<bool> g_enabled{true};

// Up to this many ids the documents are fetched on the calling thread under one taking of the
// store's locks; beyond, on the work pool.
constexpr size_t kSequentialIds = 64;

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Appends the ids whose "_id" compares Equal to `v`. A stored "_id" is an integer text: below
// 2^63 it reads as an Int, from 2^63 on as the Float it rounds to.
void append_ids_of(const IndexValue& v, IdSet& out) {
  if (v.kind() == IndexValue::Kind::Int) {
    if (v.as_int() >= 0) out.push_back(static_cast<uint64_t>(v.as_int()));
    return;
  }
  if (v.kind() != IndexValue::Kind::Float) return;
  const double d = v.as_float();
  // -0.0 sorts below Int 0 and equals no id.
  if (d >= 0 && d < kTwo63 && std::trunc(d) == d && !std::signbit(d)) {
    out.push_back(static_cast<uint64_t>(d));
    return;
  }
  if (!(d >= kTwo63 && d <= kTwo64)) return;
  // Doubles here are 2048 apart: the ids rounding to `d` lie within 1024 of it.
  const uint64_t centre = d == kTwo64 ? UINT64_MAX : static_cast<uint64_t>(d);
  const uint64_t low = std::max<uint64_t>(centre - 1024, uint64_t{1} << 63);
  const uint64_t high = UINT64_MAX - centre < 1024 ? UINT64_MAX : centre + 1024;
  for (uint64_t id = low;; ++id) {
    if (static_cast<double>(id) == d) out.push_back(id);
    if (id == high) break;
  }
}

// The ids of one "_id" condition, ascending and each once; nothing for another kind of condition.
std::optional<IdSet> condition_ids(const Condition& c) {
  IdSet ids;
  if (c.kind == Condition::Kind::Eq) {
    append_ids_of(c.value(), ids);
  } else if (c.kind == Condition::Kind::In) {
    for (const IndexValue& v : c.values()) append_ids_of(v, ids);
  } else {
    return std::nullopt;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Narrows `acc` by every "_id" condition among the conjuncts of `f`.
void collect_conjuncts(const Filter& f, std::optional<IdSet>& acc) {
  if (f.kind() == Filter::Kind::And) {
    for (const Filter& child : f.children()) collect_conjuncts(child, acc);
    return;
  }
  if (f.kind() != Filter::Kind::Field || f.path() != "_id") return;
  std::optional<IdSet> ids = condition_ids(f.condition());
  if (!ids) return;
  if (!acc) {
    acc = std::move(ids);
    return;
  }
  IdSet both;
  std::set_intersection(acc->begin(), acc->end(), ids->begin(), ids->end(),
                        std::back_inserter(both));
  *acc = std::move(both);
}

// The documents of `ids` that exist and match, in the order of the ids.
std::vector<SharedDocument> fetch_matching(const Collection& c, const Filter& filter,
                                           std::span<const uint64_t> ids, ReadCharge* charge) {
  if (ids.size() > kSequentialIds) return parallel_fetch_filtered(c, filter, ids, charge);
  std::vector<SharedDocument> docs;
  fetch_filtered_batch(c, filter, ids, docs);
  std::erase(docs, nullptr);
  return docs;
}

}  // namespace

void set_id_route_enabled_for_testing(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

std::optional<IdSet> id_route_ids(const Filter& filter) {
  if (!g_enabled.load(std::memory_order_relaxed)) return std::nullopt;
  std::optional<IdSet> ids;
  collect_conjuncts(filter, ids);
  return ids;
}

std::vector<SharedDocument> id_route_find(const Collection& c, const Filter& filter,
                                          std::span<const uint64_t> ids, const FindOptions& options,
                                          const std::optional<NearCondition>& near,
                                          ReadCharge* charge) {
  if (options.sort && options.limit && !near) {
    // The scan's top-K selection, so ties and missing keys come out as they do there.
    if (*options.limit == 0) return {};
    const uint64_t k = top_k_size(options.skip, options.limit);
    const std::vector<TopKEntry> best =
        top_k_into_sorted(parallel_top_k_scan(c, filter, *options.sort, k, ids));
    std::vector<SharedDocument> out;
    for (uint64_t i = options.skip.value_or(0); i < best.size() && out.size() < *options.limit;
         ++i) {
      SharedDocument doc = c.get_doc(best[i].id);
      if (doc && filter_matches(filter, *doc)) out.push_back(std::move(doc));
    }
    return out;
  }
  std::vector<SharedDocument> docs = fetch_matching(c, filter, ids, charge);
  if (options.sort) {
    sort_documents(*options.sort, docs);
  } else if (near) {
    sort_by_geo_distance(GeoNearOrder{near->path, near->near.center}, docs);
  }
  if (options.skip) docs = skip_shared_docs(std::move(docs), *options.skip);
  if (options.limit && docs.size() > *options.limit) docs.resize(*options.limit);
  return docs;
}

std::optional<JsonValue> id_route_find_one(const Collection& c, const Filter& filter,
                                           std::span<const uint64_t> ids) {
  for (uint64_t id : ids) {
    if (SharedDocument doc = fetch_filtered_record(c, filter, id)) return *doc;
  }
  return std::nullopt;
}

uint64_t id_route_count(const Collection& c, const Filter& filter, std::span<const uint64_t> ids) {
  if (ids.size() > kSequentialIds) return parallel_count_filtered(c, filter, ids);
  uint64_t n = 0;
  std::vector<SharedDocument> docs;
  // A record the raw test matches counts when it decodes; it is not decoded for that.
  fetch_filtered_batch(c, filter, ids, docs, [&](size_t, std::string_view stored) {
    n += document_decodes(stored) ? 1 : 0;
    return true;
  });
  for (const SharedDocument& d : docs) n += d != nullptr;
  return n;
}

}  // namespace talvo
