// The record store's walks: id pages, id listings, parallel peeks, listings of records in file
// order and the walk over every document.
#include "collection/record_store.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cassert>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <thread>

#include "util/bytes.h"
#include "util/file_error.h"
#include "util/pool.h"
#include "util/strings.h"

namespace talvo {

namespace {

// The first page of an `IdPager` walk.
constexpr size_t kFirstPage = 4096;

}  // namespace

// ---- Walks --------------------------------------------------------------------------------

IdBatch BTreeStore::scan_id_batch(std::optional<uint64_t> cursor, std::optional<uint64_t> bound,
                                  size_t n) const {
  IdBatch out;
  // The smallest ids met so far, kept to at most 2n: past that they are cut back to the n
  // smallest, and ids at or above the cut can no longer make the batch (ids are distinct).
  std::vector<uint64_t>& kept = out.ids;
  const size_t trim_at = n <= SIZE_MAX / 2 ? 2 * n : SIZE_MAX;
  uint64_t cut = UINT64_MAX;
  bool cut_set = false;
  auto trim = [&] {
    std::nth_element(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(n), kept.end());
    cut = kept[n];
    cut_set = true;
    kept.resize(n);
  };
  auto visit = [&](uint64_t x) {
    out.largest = std::max(out.largest, x);
    if ((cursor && x <= *cursor) || (bound && x > *bound) || n == 0) return;
    if (cut_set && x >= cut) return;
    kept.push_back(x);
    if (kept.size() >= trim_at) trim();
  };
  if (layout_ == StoreLayout::Memory) {
    documents_.for_each([&](uint64_t id, const BinaryJson&) { visit(id); });
  } else {
    locations_.for_each([&](uint64_t id, RecordLocation) { visit(id); });
  }
  if (kept.size() > n) trim();
  std::sort(kept.begin(), kept.end());
  return out;
}

// Sorts (id, location) pairs by id: a least-significant-digit radix sort over the bits the ids
// use (two passes of 11 bits below 2^22 ids), linear where a comparison sort is not; the id
// listings of whole-store scans are sorted on every scan.
void sort_by_id(std::vector<std::pair<uint64_t, RecordLocation>>& v) {
  std::vector<std::pair<uint64_t, RecordLocation>> scratch;
  sort_by_id(v, scratch);
}

void sort_by_id(std::vector<std::pair<uint64_t, RecordLocation>>& v,
                std::vector<std::pair<uint64_t, RecordLocation>>& moved) {
  if (v.size() < 4096) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return;
  }
  uint64_t any = 0;
  for (const auto& p : v) any |= p.first;
  constexpr unsigned kDigit = 11;
  constexpr uint64_t kMask = (uint64_t{1} << kDigit) - 1;
  moved.resize(v.size());
  std::vector<size_t> start(kMask + 2);
  for (unsigned shift = 0; shift < static_cast<unsigned>(std::bit_width(any)); shift += kDigit) {
    std::fill(start.begin(), start.end(), 0);
    for (const auto& p : v) ++start[((p.first >> shift) & kMask) + 1];
    for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    for (const auto& p : v) moved[start[(p.first >> shift) & kMask]++] = p;
    v.swap(moved);
  }
}

std::vector<uint64_t> BTreeStore::list_ids() const {
  std::vector<uint64_t> ids;
  ids.reserve(len());
  if (layout_ == StoreLayout::Memory) {
    documents_.for_each([&](uint64_t id, const BinaryJson&) { ids.push_back(id); });
  } else {
    locations_.for_each([&](uint64_t id, RecordLocation) { ids.push_back(id); });
  }
  // Large listings sort on the work pool.
  if (ids.size() >= 65536) {
    run_on_pool([&] { tbb::parallel_sort(ids.begin(), ids.end()); });
  } else {
    std::sort(ids.begin(), ids.end());
  }
  return ids;
}

namespace {

// The walks in file order group records by the 4 KiB of the file their record starts in.
constexpr unsigned kFileOrderShift = 12;

// Record places grouped by the 4 KiB of the file their record starts in, in file order (one
// counting pass, no sort): reads then stream through the map instead of jumping about it, and
// the order within a group does not matter to the caches.

std::vector<std::pair<uint64_t, RecordLocation>> in_file_order(
    std::vector<std::pair<uint64_t, RecordLocation>> places) {
  constexpr unsigned kShift = kFileOrderShift;
  uint64_t last = 0;
  for (const auto& p : places) last = std::max(last, location_offset(p.second) >> kShift);
  std::vector<size_t> starts(last + 2, 0);
  for (const auto& p : places) ++starts[(location_offset(p.second) >> kShift) + 1];
  for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  std::vector<std::pair<uint64_t, RecordLocation>> out(places.size());
  for (const auto& p : places) out[starts[location_offset(p.second) >> kShift]++] = p;
  return out;
}

}  // namespace

void BTreeStore::peek_all_parallel(
    const std::function<void(uint64_t id, std::string_view stored)>& fn) const {
  constexpr size_t kGrain = 1024;
  if (layout_ == StoreLayout::Memory) {
    std::vector<uint64_t> ids;
    ids.reserve(documents_.size());
    documents_.for_each([&](uint64_t id, const BinaryJson&) { ids.push_back(id); });
    run_on_pool([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, ids.size(), kGrain),
                        [&](const tbb::blocked_range<size_t>& r) {
                          const std::span<const uint64_t> batch(ids.data() + r.begin(), r.size());
                          peek_many(batch, [&](size_t k, std::string_view b) { fn(batch[k], b); });
                        });
    });
    return;
  }
  std::shared_lock lock(store_lock_);
  std::vector<std::pair<uint64_t, RecordLocation>> places = in_file_order(places_locked());
  run_on_pool([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, places.size(), kGrain),
                      [&](const tbb::blocked_range<size_t>& r) {
                        std::vector<size_t> decode;  // read after the map lock is let go
                        data_->with_map([&](std::string_view map) {
                          for (size_t i = r.begin(); i != r.end(); ++i) {
                            const auto& [id, loc] = places[i];
                            if (const auto payload = data_->plain_payload(map, loc)) {
                              fn(id, *payload);
                            } else {
                              decode.push_back(i);
                            }
                          }
                        });
                        for (size_t i : decode) {
                          const auto& [id, loc] = places[i];
                          if (auto bytes = record_read(*data_, loc))
                            fn(id, std::string_view(*bytes));
                        }
                      });
  });
}

std::vector<std::pair<uint64_t, RecordLocation>> BTreeStore::places_locked() const {
  std::vector<std::pair<uint64_t, RecordLocation>> places;
  places_locked(places);
  return places;
}

void BTreeStore::places_locked(std::vector<std::pair<uint64_t, RecordLocation>>& places) const {
  places.clear();
  places.reserve(locations_.size());
  locations_.for_each([&](uint64_t id, RecordLocation loc) { places.emplace_back(id, loc); });
}

ListingBuffers::Set ListingBuffers::take() {
  std::lock_guard lock(mu_);
  Set out = std::exchange(kept_, Set{});
  out.pairs.clear();
  out.sorted.clear();
  out.ids.clear();
  out.locations.clear();
  return out;
}

void ListingBuffers::give_back(Set set) {
  const auto keep_larger = [](auto& kept, auto& given) {
    if (given.capacity() > kept.capacity()) kept.swap(given);
  };
  std::lock_guard lock(mu_);
  keep_larger(kept_.pairs, set.pairs);
  keep_larger(kept_.sorted, set.sorted);
  keep_larger(kept_.ids, set.ids);
  keep_larger(kept_.locations, set.locations);
}

StoreListing::~StoreListing() {
  if (!buffers) return;
  ListingBuffers::Set set;
  set.ids = std::move(ids);
  set.locations = std::move(locations);
  buffers->give_back(std::move(set));
}

std::vector<std::pair<uint64_t, RecordLocation>> BTreeStore::places_in_file_order_locked() const {
  // Grouped by 4 KiB of the file first, then each group sorted: offsets are unique, so the
  // order is exact, and the groups are small enough that sorting them costs little.
  std::vector<std::pair<uint64_t, RecordLocation>> places = in_file_order(places_locked());
  const auto by_offset = [](const auto& a, const auto& b) {
    return location_offset(a.second) < location_offset(b.second);
  };
  constexpr unsigned kShift = kFileOrderShift;
  for (size_t from = 0; from < places.size();) {
    const uint64_t group = location_offset(places[from].second) >> kShift;
    size_t to = from + 1;
    while (to < places.size() && location_offset(places[to].second) >> kShift == group) ++to;
    std::sort(places.begin() + static_cast<ptrdiff_t>(from),
              places.begin() + static_cast<ptrdiff_t>(to), by_offset);
    from = to;
  }
  return places;
}

StoreListing BTreeStore::list_records() const {
  StoreListing out;
  if (layout_ == StoreLayout::Memory) {
    out.ids = list_ids();
    return out;
  }
  ListingBuffers::Set set = listing_buffers_->take();
  {
    // The file is read under the same lock as the locations, so they belong together.
    std::shared_lock lock(store_lock_);
    out.file = data_;
    places_locked(set.pairs);
  }
  sort_by_id(set.pairs, set.sorted);
  out.ids = std::move(set.ids);
  out.locations = std::move(set.locations);
  out.ids.reserve(set.pairs.size());
  out.locations.reserve(set.pairs.size());
  for (const auto& [id, loc] : set.pairs) {
    out.ids.push_back(id);
    out.locations.push_back(loc);
  }
  out.buffers = listing_buffers_;
  listing_buffers_->give_back(std::move(set));
  return out;
}

uint64_t BTreeStore::len() const {
  return layout_ == StoreLayout::Memory ? documents_.size() : locations_.size();
}

uint64_t BTreeStore::max_stored_id() const {
  // The highest readable id: walking down from the top stops at the first one that reads.
  const std::vector<uint64_t> ids = list_ids();
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (get_bytes(*it)) return *it;
  }
  return 0;
}

uint64_t BTreeStore::max_key() const {
  return scan_id_batch(std::nullopt, std::nullopt, 0).largest;
}

Result<void> BTreeStore::for_each_document(
    const std::function<Result<bool>(uint64_t id, std::string_view bytes)>& step) const {
  const std::vector<uint64_t> ids = list_ids();
  for (uint64_t id : ids) {
    auto bytes = get_bytes(id);  // looked up again: gone or unreadable means skipped
    if (!bytes) continue;
    auto go_on = step(id, *bytes);
    if (!go_on) return fail(go_on.error());
    if (!*go_on) break;
  }
  return {};
}

std::optional<uint64_t> stored_record_id(std::string_view stored) {
  StoredContainer c;
  if (StoredContainer::open(stored, c) != StoredFault::None ||
      c.kind() != StoredContainer::Kind::Object) {
    return std::nullopt;
  }
  StoredElement e;
  bool found = false;
  if (c.find("_id", e, found) != StoredFault::None || !found || e.type != StoredType::Number) {
    return std::nullopt;
  }
  StoredNumber n;
  if (read_stored_number(e.data, n) != StoredFault::None) return std::nullopt;
  switch (n.tag) {
    case NumberTag::Zero:
      return 0;
    case NumberTag::Signed:
      if (n.i < 0) return std::nullopt;
      return static_cast<uint64_t>(n.i);
    case NumberTag::Unsigned:
      return n.u;
    default:
      // A float reads back as float text (never digits only) and the rest as null: decided by
      // that text, as for the decoded document.
      if (!std::isfinite(n.f)) return std::nullopt;
      return parse_unsigned(format_float(n.f));
  }
}

IdPager::IdPager(const BTreeStore& store)
    : store_(store), cap_(std::max<uint64_t>(kFirstPage, store.len() / 4)) {}

std::vector<uint64_t> IdPager::next() {
  if (done_) return {};
  const size_t n = n_ == 0 ? kFirstPage : static_cast<size_t>(std::min<uint64_t>(8 * n_, cap_));
  IdBatch batch = store_.scan_id_batch(cursor_, bound_, n);
  if (n_ == 0) bound_ = batch.largest;
  n_ = n;
  if (batch.ids.size() < n) done_ = true;
  if (!batch.ids.empty()) cursor_ = batch.ids.back();
  return std::move(batch.ids);
}


}  // namespace talvo
