/*
 * Keeps entries in key order and finds them by binary search, so each lookup and edit relies on
 * sorted, distinct keys. Single edits locate the key, then change its id set in place or shift
 * entries. The bulk load does no searching: it appends in input order, so its pairs must arrive
 * sorted by key.
 */
#include "index/paged_field_index.h"

#include <algorithm>

namespace talvo {

namespace {

// Two mirrored predicates are needed because std::lower_bound passes the entry first to its
// comparison, while std::upper_bound passes the searched value first.
bool key_less(const IndexEntry& e, const IndexValue& v) {
  return IndexValue::compare(e.key, v) < 0;
}
bool less_key(const IndexValue& v, const IndexEntry& e) {
  return IndexValue::compare(v, e.key) < 0;
}

}  // namespace

std::pair<size_t, size_t> paged_range_bounds(std::span<const IndexEntry> entries,
                                             const RangeBound& lower, const RangeBound& upper) {
  // An unbounded side keeps its initial value. With keys 10, 20, 30, an exclusive lower 10 gives
  // start 1 and an inclusive upper 20 gives end 2, leaving only key 20.
  size_t start = 0, end = entries.size();
  switch (lower.kind) {
    case RangeBound::Kind::Inclusive:
      start =
          std::lower_bound(entries.begin(), entries.end(), lower.value, key_less) - entries.begin();
      break;
    case RangeBound::Kind::Exclusive:
      start =
          std::upper_bound(entries.begin(), entries.end(), lower.value, less_key) - entries.begin();
      break;
    case RangeBound::Kind::Unbounded:
      break;
  }
  switch (upper.kind) {
    case RangeBound::Kind::Inclusive:
      end =
          std::upper_bound(entries.begin(), entries.end(), upper.value, less_key) - entries.begin();
      break;
    case RangeBound::Kind::Exclusive:
      end =
          std::lower_bound(entries.begin(), entries.end(), upper.value, key_less) - entries.begin();
      break;
    case RangeBound::Kind::Unbounded:
      break;
  }
  return {start, end};
}

const IndexEntry* paged_find(std::span<const IndexEntry> entries, const IndexValue& key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key, key_less);
  if (it == entries.end() || IndexValue::compare(it->key, key) != 0) return nullptr;
  return &*it;
}

void paged_insert(std::vector<IndexEntry>& entries, uint64_t id, const IndexValue& key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key, key_less);
  if (it != entries.end() && IndexValue::compare(it->key, key) == 0) {
    it->ids.insert(id);
    return;
  }
  entries.insert(it, IndexEntry{key, DocIdSet::of_one(id)});
}

void paged_remove(std::vector<IndexEntry>& entries, uint64_t id, const IndexValue& key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key, key_less);
  if (it == entries.end() || IndexValue::compare(it->key, key) != 0) return;
  // The id is taken out first, and the entry goes only if this call emptied it. An emptied entry
  // that stays is refilled when paged_insert next finds its key.
  if (it->ids.remove(id) && it->ids.empty() && entries.size() < kPagedKeepEmptyFrom)
    entries.erase(it);
}

void paged_bulk_load(std::vector<IndexEntry>& entries,
                     std::vector<std::pair<IndexValue, uint64_t>> pairs) {
  entries.clear();
  if (entries.capacity() < pairs.size() / 2) entries.reserve(pairs.size() / 2);
  std::vector<uint64_t> run;
  size_t i = 0;
  while (i < pairs.size()) {
    // One run of equal keys becomes one entry; its ids are sorted once rather than inserted one
    // by one, which keeps a low-cardinality field linear-logarithmic.
    size_t j = i + 1;
    while (j < pairs.size() && IndexValue::compare(pairs[j].first, pairs[i].first) == 0) ++j;
    run.clear();
    for (size_t k = i; k < j; ++k) run.push_back(pairs[k].second);
    std::sort(run.begin(), run.end());
    run.erase(std::unique(run.begin(), run.end()), run.end());
    // The key is moved out only here, because the scan above compares against pairs[i] until the
    // run ends.
    entries.push_back({std::move(pairs[i].first), DocIdSet::from_sorted(run)});
    i = j;
  }
}

}  // namespace talvo
