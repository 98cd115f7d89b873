// Parallel scans over a list of document ids, the top-K selection of a sorted find with a limit,
// and the comparator of the full sort.
//
// Both scans split the id list on the process-wide pool with `parallel_reduce` (waiting isolated,
// as every wait on the pool: the reader may hold locks), which joins the result of a left part
// before that of the right part, so the filtered scan keeps the order of the ids. The top-K result does not depend on the split: its order is total (ids break ties).
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "collection/collection.h"
#include "storage/document.h"
#include "util/pool.h"

namespace talvo {

namespace {

// Ids per undivided range: small enough to balance uneven filters, large enough that the
// splitting costs nothing next to reading the documents.
constexpr size_t kScanGrain = 256;
// Ids whose records are read under one taking of the store's locks.
constexpr size_t kFetchBatch = 64;

// A heap entry is "greater" (nearer the top) when it is worse.
bool worse(const TopKEntry& a, const TopKEntry& b) { return top_k_better(b, a); }

void sift_down(std::span<TopKEntry> heap, size_t pos) {
  const size_t n = heap.size();
  while (true) {
    const size_t l = 2 * pos + 1;
    if (l >= n) return;
    size_t w = l;
    if (l + 1 < n && worse(heap[l + 1], heap[l])) w = l + 1;
    if (!worse(heap[w], heap[pos])) return;
    std::swap(heap[w], heap[pos]);
    pos = w;
  }
}

}  // namespace

namespace {

// Fetches the documents of `ids[r]` batch by batch, bypassing the cache (a scan must not push
// the working set out), and calls `fn(position, document)` for each present one, in order of
// position. `batch` is scratch space the caller keeps. `take(position,
// stored)`, when given, may use a record the raw test matches without its document (RawTake).
// `listing`, when given, lists `ids` with their records' locations.
template <class F, class T = std::nullptr_t>
void for_each_batch(std::span<const uint64_t> ids, const StoreListing* listing,
                    const tbb::blocked_range<size_t>& r, std::vector<SharedDocument>& batch,
                    const Collection& c, const Filter& filter, F&& fn, T&& take = nullptr) {
  for (size_t start = r.begin(); start < r.end(); start += kFetchBatch) {
    const size_t n = std::min(kFetchBatch, r.end() - start);
    RawTake raw_take;
    if constexpr (!std::is_same_v<std::decay_t<T>, std::nullptr_t>) {
      raw_take = [&, start](size_t i, std::string_view stored) { return take(start + i, stored); };
    }
    fetch_filtered_batch(c, filter, ids.subspan(start, n), batch, raw_take,
                         ListedBatch{listing, start}, CacheUse::Bypass);
    for (size_t j = 0; j < n; ++j) {
      if (batch[j]) fn(start + j, std::move(batch[j]));
    }
  }
}

bool legacy_text(std::string_view stored) {
  return !stored.empty() && (stored[0] == '{' || stored[0] == '[');
}

// The sort keys `top_k_sort_keys` gives for the decoded record, read from its stored binary
// form (not legacy JSON text) into `keys`. The record must be known to decode: nothing on a
// path is then unreadable, so no value means a missing one.
void raw_sort_keys(std::string_view stored, const SortSpec& sort, SortKey& keys) {
  keys.clear();
  for (const SortField& f : sort) {
    auto v = raw_index_value_at_path(stored, f.path);
    keys.push_back(v ? std::move(*v) : IndexValue::null());
  }
}

}  // namespace

// ---- Parallel filtered scan ---------------------------------------------------------------

namespace {

std::vector<SharedDocument> fetch_filtered_in_parallel(const Collection& c, const Filter& filter,
                                                       std::span<const uint64_t> ids,
                                                       const StoreListing* listing,
                                                       ReadCharge* charge) {
  // Each undivided range yields one list; lists are joined left before right as pieces, and
  // the result is reserved once and filled in that order at the end.
  using Pieces = std::vector<std::vector<SharedDocument>>;
  Pieces pieces;
  run_on_pool([&] {
    pieces = tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, ids.size(), kScanGrain), Pieces{},
        [&](const tbb::blocked_range<size_t>& r, Pieces acc) {
          // Past the budget the read has failed: the ranges left are not read.
          if (charge != nullptr && charge->stopped()) return acc;
          std::vector<SharedDocument> docs, batch;
          for_each_batch(ids, listing, r, batch, c, filter, [&](size_t i, SharedDocument d) {
            // A record listed with its location (disk-first) was read from the mapped record
            // file, where the listing found it.
            const bool located = listing != nullptr && i < listing->locations.size();
            if (charge != nullptr &&
                !charge->charge(*d, located ? location_length(listing->locations[i]) : 0)) {
              return;
            }
            docs.push_back(std::move(d));
          });
          if (!docs.empty()) acc.push_back(std::move(docs));
          return acc;
        },
        [](Pieces left, Pieces right) {
          for (auto& p : right) left.push_back(std::move(p));
          return left;
        });
  });
  size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  std::vector<SharedDocument> out;
  out.reserve(total);
  for (auto& p : pieces) {
    for (auto& d : p) out.push_back(std::move(d));
  }
  return out;
}

uint64_t count_filtered_in_parallel(const Collection& c, const Filter& filter,
                                    std::span<const uint64_t> ids, const StoreListing* listing) {
  uint64_t n = 0;
  run_on_pool([&] {
    n = tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, ids.size(), kScanGrain), uint64_t{0},
        [&](const tbb::blocked_range<size_t>& r, uint64_t acc) {
          std::vector<SharedDocument> batch;
          // A record the raw test matches counts when it decodes; it is not decoded for that.
          for_each_batch(
              ids, listing, r, batch, c, filter, [&](size_t, SharedDocument) { ++acc; },
              [&](size_t, std::string_view stored) {
                acc += document_decodes(stored) ? 1 : 0;
                return true;
              });
          return acc;
        },
        [](uint64_t a, uint64_t b) { return a + b; });
  });
  return n;
}

}  // namespace

std::vector<SharedDocument> parallel_fetch_filtered(const Collection& c, const Filter& filter,
                                                    std::span<const uint64_t> ids,
                                                    ReadCharge* charge) {
  return fetch_filtered_in_parallel(c, filter, ids, nullptr, charge);
}

std::vector<SharedDocument> parallel_fetch_filtered(const Collection& c, const Filter& filter,
                                                    const StoreListing& listing,
                                                    ReadCharge* charge) {
  return fetch_filtered_in_parallel(c, filter, listing.ids, &listing, charge);
}

uint64_t parallel_count_filtered(const Collection& c, const Filter& filter,
                                 std::span<const uint64_t> ids) {
  return count_filtered_in_parallel(c, filter, ids, nullptr);
}

uint64_t parallel_count_filtered(const Collection& c, const Filter& filter,
                                 const StoreListing& listing) {
  return count_filtered_in_parallel(c, filter, listing.ids, &listing);
}

// ---- Top-K --------------------------------------------------------------------------------

bool top_k_better(const TopKEntry& a, const TopKEntry& b) {
  static const SortSpec kNoSort;
  const SortSpec& sort = a.sort ? *a.sort : kNoSort;
  if (const auto c = compare_sort_keys(a.keys, b.keys, sort); c != 0) return c < 0;
  if (a.keys.size() != b.keys.size()) return a.keys.size() < b.keys.size();
  const bool first_descending = !sort.empty() && sort.front().descending;
  return first_descending ? a.id > b.id : a.id < b.id;
}

SortKey top_k_sort_keys(const JsonValue& doc, const SortSpec& sort) {
  SortKey keys;
  keys.reserve(sort.size());
  for (const SortField& f : sort) {
    const JsonValue* v = &doc;
    std::string_view rest = f.path;
    while (v != nullptr) {
      const size_t dot = rest.find('.');
      const std::string_view segment = rest.substr(0, dot);
      v = v->is_object() ? v->as_object().find(segment) : nullptr;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    keys.push_back(v ? IndexValue::from_json(*v) : IndexValue::null());
  }
  return keys;
}

void top_k_sift_up(std::span<TopKEntry> heap, size_t pos) {
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!worse(heap[pos], heap[parent])) return;
    std::swap(heap[pos], heap[parent]);
    pos = parent;
  }
}

void top_k_push(TopKHeap& heap, TopKEntry entry, uint64_t k) {
  if (k == 0) return;
  if (heap.size() < k) {
    heap.push_back(std::move(entry));
    top_k_sift_up(heap, heap.size() - 1);
    return;
  }
  if (!top_k_better(entry, heap.front())) return;
  // The worst kept entry leaves: the new one takes the root and sinks to its place.
  heap.front() = std::move(entry);
  sift_down(heap, 0);
}

std::vector<TopKEntry> top_k_into_sorted(TopKHeap heap) {
  for (size_t end = heap.size(); end > 1; --end) {
    std::swap(heap[0], heap[end - 1]);
    sift_down(std::span(heap).first(end - 1), 0);
  }
  return heap;
}

uint64_t find_budget(std::optional<uint64_t> skip, std::optional<uint64_t> limit) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t s = skip.value_or(0);
  const uint64_t l = limit.value_or(kMax);
  return l > kMax - s ? kMax : s + l;
}

uint64_t top_k_size(std::optional<uint64_t> skip, std::optional<uint64_t> limit) {
  return std::max<uint64_t>(find_budget(skip, limit), 1);
}

namespace {

TopKHeap top_k_in_parallel(const Collection& c, const Filter& filter, const SortSpec& sort,
                           uint64_t k, std::span<const uint64_t> ids, const StoreListing* listing) {
  TopKHeap result;
  if (k == 0) return result;
  run_on_pool([&] {
    result = tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, ids.size(), kScanGrain), TopKHeap{},
        [&](const tbb::blocked_range<size_t>& r, TopKHeap heap) {
          std::vector<SharedDocument> batch;
          // Only keys and ids are kept while scanning. The candidate is built in `next` and
          // moves into the heap only when it gets a place there, so most records cost no
          // allocation.
          TopKEntry next{{}, 0, &sort};
          const auto offer = [&](uint64_t id) {
            next.id = id;
            if (heap.size() >= k && !top_k_better(next, heap.front())) return;
            top_k_push(heap, std::move(next), k);
            next = TopKEntry{{}, 0, &sort};
          };
          for_each_batch(
              ids, listing, r, batch, c, filter,
              [&](size_t i, SharedDocument d) {
                next.keys = top_k_sort_keys(*d, sort);
                d.reset();
                offer(ids[i]);
              },
              // A record the raw test matches gives its keys from the stored bytes when it
              // decodes, without being decoded; one that does not decode is left out.
              [&](size_t i, std::string_view stored) {
                if (legacy_text(stored)) return false;
                if (document_decodes(stored)) {
                  raw_sort_keys(stored, sort, next.keys);
                  offer(ids[i]);
                }
                return true;
              });
          return heap;
        },
        [k](TopKHeap left, TopKHeap right) {
          for (TopKEntry& e : right) top_k_push(left, std::move(e), k);
          return left;
        });
  });
  return result;
}

}  // namespace

TopKHeap parallel_top_k_scan(const Collection& c, const Filter& filter, const SortSpec& sort,
                             uint64_t k, std::span<const uint64_t> ids) {
  return top_k_in_parallel(c, filter, sort, k, ids, nullptr);
}

TopKHeap parallel_top_k_scan(const Collection& c, const Filter& filter, const SortSpec& sort,
                             uint64_t k, const StoreListing& listing) {
  return top_k_in_parallel(c, filter, sort, k, listing.ids, &listing);
}

// ---- Full sort ----------------------------------------------------------------------------

namespace {

// The reference tokens of the JSON pointer a dotted path becomes ("a.b" is "/a/b"), with the
// pointer's escapes undone ("~1" is '/', "~0" is '~').
std::vector<std::string> pointer_tokens(std::string_view path) {
  std::vector<std::string> tokens;
  while (true) {
    const size_t dot = path.find('.');
    const std::string_view raw = path.substr(0, dot);
    std::string t;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        t.push_back(raw[i + 1] == '1' ? '/' : '~');
        ++i;
      } else {
        t.push_back(raw[i]);
      }
    }
    tokens.push_back(std::move(t));
    if (dot == std::string_view::npos) return tokens;
    path.remove_prefix(dot + 1);
  }
}

// An array index token of a JSON pointer: "0" or digits without a leading zero.
std::optional<size_t> pointer_index(std::string_view t) {
  if (t.empty() || (t.size() > 1 && t[0] == '0')) return std::nullopt;
  size_t n = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (n > (std::numeric_limits<size_t>::max() - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<size_t>(ch - '0');
  }
  return n;
}

const JsonValue* resolve_pointer(const JsonValue& doc, std::span<const std::string> tokens) {
  const JsonValue* v = &doc;
  for (const std::string& t : tokens) {
    if (const auto* o = v->if_object()) {
      v = o->find(t);
    } else if (const auto* a = v->if_array()) {
      const auto i = pointer_index(t);
      v = i && *i < a->size() ? &(*a)[*i] : nullptr;
    } else {
      v = nullptr;
    }
    if (v == nullptr) return nullptr;
  }
  return v;
}

IndexValue full_sort_value(const JsonValue& doc, std::span<const std::string> tokens) {
  const JsonValue* v = resolve_pointer(doc, tokens);
  return v ? IndexValue::from_json(*v) : IndexValue::null();
}

}  // namespace

bool document_sort_less(const SortSpec& sort, const SharedDocument& a, const SharedDocument& b) {
  SortKey ka, kb;
  ka.reserve(sort.size());
  kb.reserve(sort.size());
  for (const SortField& f : sort) {
    const std::vector<std::string> tokens = pointer_tokens(f.path);
    ka.push_back(full_sort_value(*a, tokens));
    kb.push_back(full_sort_value(*b, tokens));
  }
  return compare_sort_keys(ka, kb, sort) < 0;
}

void sort_documents(const SortSpec& sort, std::vector<SharedDocument>& docs) {
  if (sort.empty() || docs.size() < 2) return;
  // Keys are computed once per document; the stable sort then orders exactly as
  // `document_sort_less` would.
  std::vector<std::vector<std::string>> tokens;
  tokens.reserve(sort.size());
  for (const SortField& f : sort) tokens.push_back(pointer_tokens(f.path));
  const size_t n = docs.size(), m = sort.size();
  std::vector<IndexValue> keys(n * m);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < m; ++j) keys[i * m + j] = full_sort_value(*docs[i], tokens[j]);
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  const std::span<const IndexValue> all(keys);
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return compare_sort_keys(all.subspan(x * m, m), all.subspan(y * m, m), sort) < 0;
  });
  std::vector<SharedDocument> sorted;
  sorted.reserve(n);
  for (size_t i : order) sorted.push_back(std::move(docs[i]));
  docs = std::move(sorted);
}

}  // namespace talvo
