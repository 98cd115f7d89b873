// Index-driven find paths: walks of a field or composite index in key order that stop once the
// find holds enough documents, the visitors that index streams call per id, and the analyses of
// a filter that the find's plan choice reads.
//
// None of these walks runs on the pool: they run on the finding thread under the read lock of
// the index they walk, which the caller holds.
#include <algorithm>
#include <limits>

#include "collection/collection.h"
#include "index/paged_field_index.h"
#include "storage/document.h"
#include "util/saturating.h"

namespace talvo {

// ---- Filter analysis ----------------------------------------------------------------------

std::optional<NearCondition> find_near_condition(const Filter& filter) {
  // Near conditions are looked for at this node first, and then only below And nodes, whose
  // children must all hold.
  if (filter.kind() == Filter::Kind::Field) {
    if (filter.condition().kind != Condition::Kind::Near) return std::nullopt;
    return NearCondition{filter.path(), filter.condition().near()};
  }
  // A near condition below any other kind of node is not reported.
  if (filter.kind() != Filter::Kind::And) return std::nullopt;
  for (const Filter& child : filter.children()) {
    // Depth first in child order: with two near conditions, the first one met wins.
    if (auto found = find_near_condition(child)) return found;
  }
  return std::nullopt;
}

// Gathers equalities that a match must meet: the filter itself if it is one, or the direct
// children of a top-level And. An And nested inside is not opened, so its equalities are left out
// and have to be tested on the document.
std::optional<EqualityMap> collect_equality_conditions(const Filter& filter) {
  EqualityMap map;
  const auto take = [&](const Filter& node) {
    if (node.kind() == Filter::Kind::Field && node.condition().kind == Condition::Kind::Eq) {
      // A later equality on the same path replaces the earlier one: And(a = 1, a = 2) leaves a = 2
      // alone. `equality_only` compares values too, so it does not take such a filter as decided.
      map.insert_or_assign(node.path(), node.condition().value());
    }
  };
  if (filter.kind() == Filter::Kind::And) {
    for (const Filter& child : filter.children()) take(child);
  } else {
    take(filter);
  }
  if (map.empty()) return std::nullopt;
  return map;
}

EqualityChecks select_indexed_equalities(const EqualityMap& equalities,
                                         const FieldIndexMap& indexes, std::string_view sort_path) {
  EqualityChecks checks;
  for (const auto& [path, value] : equalities) {
    // An equality on the sort path gets no check, even though that path may have an index.
    // `equality_only` then finds no check for it, so the filter is tested on each document.
    if (path != sort_path && indexes.contains(path)) checks.emplace_back(path, value);
  }
  return checks;
}

namespace {

// True when passing `checks` proves that the filter matches: each leaf must be an equality with
// the same path and value as one of them. With the single check a = 1, And(a = 1) passes and And(a
// = 1, b = 2) does not.
bool equality_only(const Filter& node, const EqualityChecks& checks) {
  switch (node.kind()) {
    case Filter::Kind::And:
      return std::all_of(node.children().begin(), node.children().end(),
                         [&](const Filter& child) { return equality_only(child, checks); });
    case Filter::Kind::Field:
      if (node.condition().kind != Condition::Kind::Eq) return false;
      return std::any_of(checks.begin(), checks.end(), [&](const auto& check) {
        return check.first == node.path() &&
               IndexValue::compare(check.second, node.condition().value()) == 0;
      });
    default:
      return false;
  }
}

}  // namespace

// The test for empty checks matters because `all_of` holds for an And without children, which
// would otherwise count as decided with nothing checked.
bool filter_is_equality_only(const Filter& filter, const EqualityChecks& checks) {
  return !checks.empty() && equality_only(filter, checks);
}

std::vector<IndexValue> composite_prefix_values(std::span<const std::string> paths,
                                                const EqualityMap& equalities) {
  std::vector<IndexValue> prefix;
  prefix.reserve(paths.size());
  // Each path must be a key of `equalities`, as `at` has no fallback for a missing one. The values
  // follow the order of `paths`, which is the key order the composite scan needs.
  for (const std::string& p : paths) prefix.push_back(equalities.at(p));
  return prefix;
}

// ---- Field index walks --------------------------------------------------------------------

uint64_t field_index_id_count(const FieldIndex& index) {
  if (index.mode() != IndexMode::Paged) return index.pair_count();
  uint64_t n = 0;
  // A paged index is counted by a pass over its entries. An id filed under two keys adds two here.
  for (const IndexEntry& e : index.entries()) n += e.ids.len();
  return n;
}

void field_index_scan_ascending(const FieldIndex& index, IdVisitor visit) {
  index.for_each_range(RangeBound::unbounded(), RangeBound::unbounded(), visit);
}

std::unordered_set<uint64_t> field_index_id_set(const FieldIndex& index) {
  std::unordered_set<uint64_t> ids;
  // The count may exceed the number of distinct ids, so it serves only as room to reserve; the set
  // drops repeats.
  ids.reserve(field_index_id_count(index));
  field_index_scan_ascending(index, [&](uint64_t id) {
    ids.insert(id);
    return true;
  });
  return ids;
}

std::vector<uint64_t> collect_unindexed_ids(const BTreeStore& store,
                                            const std::unordered_set<uint64_t>& indexed) {
  std::vector<uint64_t> ids = store.list_ids();
  std::erase_if(ids, [&](uint64_t id) { return indexed.contains(id); });
  return ids;
}

// ---- Index-order find ---------------------------------------------------------------------

namespace {

// What `collect_indexed_candidate` shares across the ids of one index-order find.
struct IndexOrderWalk {
  const Collection& c;
  const FieldIndexMap& indexes;
  const Filter& filter;
  EqualityChecks checks;
  bool match_all = false;
  bool decided = false;  // the equality checks alone decide the filter
  uint64_t skip = 0;
  uint64_t limit = kNoLimit;
  std::vector<SharedDocument> out;
  // Carried over between the indexed and the unindexed ids, so one skip spans both.
  uint64_t skipped = 0;
};

// Decides one id and answers whether the walk goes on. The cheap tests come first: index lookups,
// then the skip count where no filter test is left, and only then the document.
bool collect_indexed_candidate(IndexOrderWalk& w, uint64_t id) {
  for (const auto& [path, value] : w.checks) {
    const auto it = w.indexes.find(path);
    // `select_indexed_equalities` took the paths from this same map, so the index should be there.
    // `decided` relies on that, since a check passed over here rejects nothing.
    if (it == w.indexes.end()) continue;
    if (!it->second.contains(value, id)) return true;  // rejected without reading the document
  }
  const bool untested = w.match_all || w.decided;
  // With no filter test left, skipping needs no document read: a skip of 1000 passes 1000 ids on
  // index lookups at most.
  if (untested && w.skipped < w.skip) {
    ++w.skipped;
    return true;
  }
  SharedDocument doc = w.c.get_doc(id);
  if (!doc) return true;
  if (!untested && !filter_matches(w.filter, *doc)) return true;
  if (w.skipped < w.skip) {
    ++w.skipped;
    return true;
  }
  w.out.push_back(std::move(doc));
  // The limit is tested after the push: with skip 2 and limit 3, the document that brings `out` to
  // three ends the walk.
  return w.out.size() < w.limit;
}

}  // namespace

std::vector<SharedDocument> index_order_find(const Collection& c, const FieldIndexMap& indexes,
                                             const Filter& filter, const SortField& sort,
                                             const FieldIndex& sort_index,
                                             std::optional<uint64_t> skip,
                                             std::optional<uint64_t> limit) {
  // Zero must be caught here, because the visitor compares with the limit only after adding a
  // document. An absent limit is not equal to 0 and goes on as `kNoLimit`.
  if (limit == 0) return {};
  IndexOrderWalk w{.c = c, .indexes = indexes, .filter = filter, .checks = {}, .out = {}};
  w.match_all = filter.kind() == Filter::Kind::MatchAll;
  if (!w.match_all) {
    if (auto equalities = collect_equality_conditions(filter)) {
      w.checks = select_indexed_equalities(*equalities, indexes, sort.path);
    }
    w.decided = filter_is_equality_only(filter, w.checks);
  }
  w.skip = skip.value_or(0);
  w.limit = limit.value_or(kNoLimit);

  std::vector<uint64_t> unindexed;
  // With 1000 documents and 990 pairs, at least 10 documents have no entry. Only in such a case is
  // the cost of the id set and the full id list paid.
  if (field_index_id_count(sort_index) < c.store().len()) {
    unindexed = collect_unindexed_ids(c.store(), field_index_id_set(sort_index));
  }
  const auto visit = [&](uint64_t id) { return collect_indexed_candidate(w, id); };
  const auto visit_unindexed = [&] {
    for (uint64_t id : unindexed) {
      if (!visit(id)) return;
    }
  };
  if (!sort.descending) {
    // Documents without the field sort as missing values: before every key.
    visit_unindexed();
    // `visit_unindexed` returns nothing, so the size of `out` tells whether it already filled the
    // limit.
    if (w.out.size() < w.limit) field_index_scan_ascending(sort_index, visit);
  } else {
    sort_index.scan_ordered(visit);
    // In descending order the missing values come last, after the lowest key.
    if (w.out.size() < w.limit) visit_unindexed();
  }
  return std::move(w.out);
}

// ---- Composite-order find -----------------------------------------------------------------

std::vector<SharedDocument> composite_order_find(const Collection& c, const Filter& filter,
                                                 const CompositeIndex& index, bool descending,
                                                 const EqualityMap& equalities,
                                                 std::optional<uint64_t> skip,
                                                 std::optional<uint64_t> limit) {
  const std::span<const std::string> fields = index.fields();
  // The last field gives the order and the ones before it are fixed. For fields (a, b, c) the
  // prefix holds the values of a and b, and the scan runs in order of c. The index must have at
  // least one field, or the subtraction wraps.
  const std::vector<IndexValue> prefix =
      composite_prefix_values(fields.first(fields.size() - 1), equalities);
  std::vector<SharedDocument> out;
  // `skip` enters only the budget, so the documents to be skipped are still at the front of the
  // result, unlike in `index_order_find`.
  StreamCollector ctx{c, false, filter, out, find_budget(skip, limit)};
  index.scan(prefix, descending ? ScanDirection::Descending : ScanDirection::Ascending,
             [&](uint64_t id) { return collect_until_limit(ctx, id); });
  return out;
}

// ---- Visitors -----------------------------------------------------------------------------

bool collect_until_limit(StreamCollector& ctx, uint64_t id) {
  SharedDocument doc = ctx.collection.get_doc(id);
  if (!doc || !filter_matches(ctx.filter, *doc)) return true;
  ctx.out.push_back(std::move(doc));
  return ctx.out.size() < ctx.limit;
}

bool collect_until_limit_prefiltered(StreamCollector& ctx, uint64_t id) {
  SharedDocument doc = ctx.collection.get_doc(id);
  if (!doc) return true;
  // A covered filter was already decided by the index, so the document is read only to be
  // returned.
  if (!ctx.covered && !filter_matches(ctx.filter, *doc)) return true;
  ctx.out.push_back(std::move(doc));
  return ctx.out.size() < ctx.limit;
}

bool collect_update_candidate(UpdateStreamCollector& ctx, uint64_t id) {
  std::optional<BinaryJson> bytes = ctx.collection.store().get_bytes(id);
  if (!bytes) return true;
  // The document is decoded from these very bytes rather than taken from the cache: the update
  // applies to the candidate's document when the stored bytes are still these, and a cached
  // version could be one a writer is replacing right now.
  auto decoded = decode_document(*bytes);
  // A document that does not decode is passed over without an error, and the walk goes on.
  if (!decoded) return true;
  SharedDocument doc = std::make_shared<const JsonValue>(std::move(*decoded));
  if (!ctx.covered && !filter_matches(ctx.filter, *doc)) return true;
  ctx.out.push_back(UpdateCandidate{id, std::move(*bytes), std::move(doc)});
  return ctx.out.size() < ctx.limit;
}

}  // namespace talvo
