#include "index/field_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>

#include "index/mmap_field_index.h"
#include "index/paged_field_index.h"
#include "query/path.h"

namespace talvo {

// ---- DocIdSet ---------------------------------------------------------------------------------

DocIdSet DocIdSet::from_sorted(std::vector<uint64_t> ids) {
  if (ids.empty()) return {};
  if (ids.size() == 1) return of_one(ids[0]);
  DocIdSet s;
  s.kind_ = Kind::Many;
  s.many_ = std::move(ids);
  return s;
}

bool DocIdSet::insert(uint64_t id) {
  switch (kind_) {
    case Kind::Empty:
      kind_ = Kind::One;
      one_ = id;
      return true;
    case Kind::One:
      if (one_ == id) return false;
      many_ = one_ < id ? std::vector<uint64_t>{one_, id} : std::vector<uint64_t>{id, one_};
      kind_ = Kind::Many;
      return true;
    case Kind::Many: {
      if (id > many_.back()) {
        many_.push_back(id);
        return true;
      }
      auto it = std::lower_bound(many_.begin(), many_.end(), id);
      if (*it == id) return false;
      many_.insert(it, id);
      return true;
    }
  }
  return false;
}

bool DocIdSet::remove(uint64_t id) {
  switch (kind_) {
    case Kind::Empty:
      return false;
    case Kind::One:
      if (one_ != id) return false;
      kind_ = Kind::Empty;
      one_ = 0;
      return true;
    case Kind::Many: {
      auto it = std::lower_bound(many_.begin(), many_.end(), id);
      if (it == many_.end() || *it != id) return false;
      many_.erase(it);
      if (many_.size() == 1) {
        one_ = many_[0];
        many_ = {};
        kind_ = Kind::One;
      }
      return true;
    }
  }
  return false;
}

bool DocIdSet::contains(uint64_t id) const {
  switch (kind_) {
    case Kind::Empty:
      return false;
    case Kind::One:
      return one_ == id;
    case Kind::Many:
      return std::binary_search(many_.begin(), many_.end(), id);
  }
  return false;
}

void DocIdSet::add_all(const DocIdSet& other) {
  if (other.empty()) return;
  if (empty()) {
    *this = other;
    return;
  }
  auto a = ids(), b = other.ids();
  std::vector<uint64_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  *this = from_sorted(std::move(out));
}

uint64_t DocIdSet::add_sorted(std::span<const uint64_t> ids) {
  if (ids.empty()) return 0;
  const uint64_t before = len();
  const auto have = this->ids();
  if (have.empty() || ids.front() > have.back()) {
    std::vector<uint64_t> out;
    out.reserve(have.size() + ids.size());
    out.assign(have.begin(), have.end());
    out.insert(out.end(), ids.begin(), ids.end());
    *this = from_sorted(std::move(out));
  } else {
    std::vector<uint64_t> out;
    out.reserve(have.size() + ids.size());
    std::set_union(have.begin(), have.end(), ids.begin(), ids.end(), std::back_inserter(out));
    *this = from_sorted(std::move(out));
  }
  return len() - before;
}

uint64_t DocIdSet::remove_sorted(std::span<const uint64_t> ids, std::vector<uint64_t>& missing) {
  const auto have = this->ids();
  std::vector<uint64_t> kept;
  kept.reserve(have.size());
  uint64_t removed = 0;
  size_t i = 0;
  for (uint64_t id : ids) {
    while (i < have.size() && have[i] < id) kept.push_back(have[i++]);
    if (i < have.size() && have[i] == id) {
      ++i;
      ++removed;
    } else {
      missing.push_back(id);
    }
  }
  if (removed == 0) return 0;
  kept.insert(kept.end(), have.begin() + static_cast<ptrdiff_t>(i), have.end());
  *this = from_sorted(std::move(kept));
  return removed;
}

// ---- Index file paths -------------------------------------------------------------------------

std::optional<fs::Path> index_file_path(const fs::Path& dir, std::string_view collection,
                                        std::span<const std::string> fields, std::string_view ext) {
  // A file with no field is refused when read back ("zero slots").
  if (dir.empty() || fields.empty()) return std::nullopt;
  const auto unsafe = [](std::string_view part) {
    return part == ".." || part.find_first_of(std::string_view("/\\\0", 3)) != part.npos;
  };
  if (unsafe(collection) || unsafe(ext)) return std::nullopt;
  std::string name(collection);
  name.push_back('.');
  for (size_t i = 0; i < fields.size(); ++i) {
    if (unsafe(fields[i])) return std::nullopt;
    if (i > 0) name.push_back('_');
    name.append(fields[i]);
  }
  name.push_back('.');
  name.append(ext);
  return dir / name;
}

// ---- FieldIndex: life -------------------------------------------------------------------------

FieldIndex::FieldIndex() = default;
FieldIndex::FieldIndex(FieldIndex&&) noexcept = default;
FieldIndex& FieldIndex::operator=(FieldIndex&&) noexcept = default;
FieldIndex::~FieldIndex() = default;

FieldIndex FieldIndex::create(std::string field, bool unique, fs::Path path, EncryptionKeyPtr key) {
  FieldIndex idx;
  idx.mode_ = IndexMode::Memory;
  idx.field_ = std::move(field);
  idx.unique_ = unique;
  idx.path_ = std::move(path);
  idx.key_ = std::move(key);
  return idx;
}

FieldIndex FieldIndex::create_paged(std::string field, bool unique) {
  FieldIndex idx;
  idx.mode_ = IndexMode::Paged;
  idx.field_ = std::move(field);
  idx.unique_ = unique;
  return idx;
}

// ---- Edits ------------------------------------------------------------------------------------

std::optional<IndexValue> FieldIndex::key_of(const JsonValue& doc, std::string_view field) {
  const JsonValue* v = get_object_path(doc, field);
  if (v == nullptr) return std::nullopt;
  return IndexValue::from_json(*v);
}

void FieldIndex::insert_doc(uint64_t id, const JsonValue& doc) {
  if (auto key = key_of(doc, field_)) insert_key(id, *key);
}

void FieldIndex::remove_doc(uint64_t id, const JsonValue& doc) {
  if (auto key = key_of(doc, field_)) remove_key(id, *key);
}

uint64_t new_index_serial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void FieldIndex::insert_key(uint64_t id, const IndexValue& key) {
  ++edits_;
  if (mode_ == IndexMode::Paged) {
    paged_insert(entries_, id, key);
    return;
  }
  journal_.note(true, id, key);
  auto it = delta_.find(key);
  if (it == delta_.end()) it = delta_.emplace(key, DocIdSet{}).first;
  if (it->second.insert(id)) ++pair_count_;
}

void FieldIndex::remove_key(uint64_t id, const IndexValue& key) {
  ++edits_;
  if (mode_ == IndexMode::Paged) {
    paged_remove(entries_, id, key);
    return;
  }
  journal_.note(false, id, key);
  if (auto it = delta_.find(key); it != delta_.end() && it->second.remove(id)) {
    if (it->second.empty()) delta_.erase(it);
    if (pair_count_ > 0) --pair_count_;
    return;
  }
  if (tombstoned(id, key)) return;
  if (base_) {
    auto s = mapped_search(key);
    if (s.found && mapped_has_id(s.pos, id) && pair_count_ > 0) --pair_count_;
  }
  tombstones_[id].push_back(key);
}

void FieldIndex::insert_keys(std::vector<std::pair<IndexValue, uint64_t>>& pairs) {
  if (mode_ == IndexMode::Paged || pairs.size() < kGroupedEditsFrom ||
      !sort_keyed_ids(pairs, IndexValue::compare)) {
    for (const auto& [key, id] : pairs) insert_key(id, key);
    return;
  }
  edits_ += pairs.size();
  for (const auto& [key, id] : pairs) journal_.note(true, id, key);
  auto file = [&](const IndexValue& key, std::span<const uint64_t> ids) {
    auto it = delta_.find(key);
    if (it == delta_.end()) it = delta_.emplace(key, DocIdSet{}).first;
    pair_count_ += it->second.add_sorted(ids);
  };
  for_each_key_group(pairs, IndexValue::compare, file);
}

void FieldIndex::remove_keys(std::vector<std::pair<IndexValue, uint64_t>>& pairs) {
  if (mode_ == IndexMode::Paged || pairs.size() < kGroupedEditsFrom ||
      !sort_keyed_ids(pairs, IndexValue::compare)) {
    for (const auto& [key, id] : pairs) remove_key(id, key);
    return;
  }
  edits_ += pairs.size();
  for (const auto& [key, id] : pairs) journal_.note(false, id, key);
  std::vector<uint64_t> rest;
  auto take_out = [&](const IndexValue& key, std::span<const uint64_t> ids) {
    const auto outside_delta = take_out_of_delta(delta_, key, ids, rest, pair_count_);
    // What `remove_key` does for an id the delta does not hold.
    std::optional<uint64_t> base_pos;
    if (base_ && !outside_delta.empty()) {
      auto s = mapped_search(key);
      if (s.found) base_pos = s.pos;
    }
    for (uint64_t id : outside_delta) {
      if (tombstoned(id, key)) continue;
      if (base_pos && mapped_has_id(*base_pos, id) && pair_count_ > 0) --pair_count_;
      tombstones_[id].push_back(key);
    }
  };
  for_each_key_group(pairs, IndexValue::compare, take_out);
}

void FieldIndex::drop_empty_entries() {
  if (mode_ != IndexMode::Paged) return;
  ++edits_;
  std::erase_if(entries_, [](const IndexEntry& e) { return e.ids.empty(); });
}

void FieldIndex::bulk_load(std::vector<std::pair<IndexValue, uint64_t>> pairs) {
  ++edits_;
  paged_bulk_load(entries_, std::move(pairs));
}

// ---- Helpers of the merge rule ----------------------------------------------------------------

bool FieldIndex::tombstoned(uint64_t id, const IndexValue& key) const {
  if (tombstones_.empty()) return false;
  auto it = tombstones_.find(id);
  if (it == tombstones_.end()) return false;
  for (const IndexValue& k : it->second)
    if (IndexValue::compare(k, key) == 0) return true;
  return false;
}

const DocIdSet* FieldIndex::delta_get(const IndexValue& key) const {
  auto it = delta_.find(key);
  return it == delta_.end() ? nullptr : &it->second;
}

void FieldIndex::drop_tombstoned(const IndexValue& key, DocIdSet& set) const {
  if (tombstones_.empty()) return;
  set.remove_if([&](uint64_t id) { return tombstoned(id, key); });
}

namespace {

// True when the bounds can select nothing: lower above upper, or equal with one Exclusive.
bool bounds_empty(const RangeBound& lower, const RangeBound& upper) {
  if (lower.kind == RangeBound::Kind::Unbounded || upper.kind == RangeBound::Kind::Unbounded)
    return false;
  const auto c = IndexValue::compare(lower.value, upper.value);
  if (c > 0) return true;
  return c == 0 &&
         (lower.kind == RangeBound::Kind::Exclusive || upper.kind == RangeBound::Kind::Exclusive);
}

// The delta entries within the bounds: [first, last).
template <class Map>
std::pair<typename Map::const_iterator, typename Map::const_iterator> delta_range(
    const Map& m, const RangeBound& lower, const RangeBound& upper) {
  auto first = m.begin(), last = m.end();
  if (lower.kind == RangeBound::Kind::Inclusive) first = m.lower_bound(lower.value);
  if (lower.kind == RangeBound::Kind::Exclusive) first = m.upper_bound(lower.value);
  if (upper.kind == RangeBound::Kind::Inclusive) last = m.upper_bound(upper.value);
  if (upper.kind == RangeBound::Kind::Exclusive) last = m.lower_bound(upper.value);
  return {first, last};
}

void sort_unique(IdSet& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Galloping search of `id` in an ascending list: probes 1, 3, 7, 15... then a binary search
// within the last step.
bool gallop_find(const MappedPostings& list, uint64_t id) {
  const uint64_t n = list.count;
  if (n == 0) return false;
  if (list.id(0) >= id) return list.id(0) == id;
  uint64_t lo = 0, probe = 1;
  while (probe < n && list.id(probe) < id) {
    lo = probe;
    probe = probe * 2 + 1;
  }
  uint64_t hi = std::min(probe + 1, n);
  ++lo;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint64_t v = list.id(mid);
    if (v == id) return true;
    if (v < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return false;
}

}  // namespace

std::pair<uint64_t, uint64_t> FieldIndex::base_range(const RangeBound& lower,
                                                     const RangeBound& upper) const {
  if (!base_) return {0, 0};
  uint64_t start = 0, end = base_->n;
  if (lower.kind == RangeBound::Kind::Inclusive) start = mapped_lower_bound(lower.value);
  if (lower.kind == RangeBound::Kind::Exclusive) start = mapped_upper_bound(lower.value);
  if (upper.kind == RangeBound::Kind::Inclusive) end = mapped_upper_bound(upper.value);
  if (upper.kind == RangeBound::Kind::Exclusive) end = mapped_lower_bound(upper.value);
  return {start, end};
}

// ---- Merged lookups (Memory and Mapped) -------------------------------------------------------

std::vector<IndexEntry> FieldIndex::range_entries(const RangeBound& lower,
                                                  const RangeBound& upper) const {
  std::vector<IndexEntry> out;
  if (bounds_empty(lower, upper)) return out;
  std::vector<IndexEntry> base;
  if (base_) {
    auto [start, end] = base_range(lower, upper);
    base = mapped_entries(start, end);
  }
  auto [first, last] = delta_range(delta_, lower, upper);
  if (base.empty()) {
    for (auto it = first; it != last; ++it)
      if (!it->second.empty()) out.push_back({it->first, it->second});
    return out;
  }
  out.reserve(base.size() + static_cast<size_t>(std::distance(first, last)));
  size_t b = 0;
  auto d = first;
  while (b < base.size() && d != last) {
    const auto c = IndexValue::compare(base[b].key, d->first);
    if (c < 0) {
      out.push_back(std::move(base[b++]));
    } else if (c > 0) {
      if (!d->second.empty()) out.push_back({d->first, d->second});
      ++d;
    } else {
      base[b].ids.add_all(d->second);
      if (!base[b].ids.empty()) out.push_back(std::move(base[b]));
      ++b;
      ++d;
    }
  }
  for (; b < base.size(); ++b) out.push_back(std::move(base[b]));
  for (; d != last; ++d)
    if (!d->second.empty()) out.push_back({d->first, d->second});
  return out;
}

bool FieldIndex::contains(const IndexValue& key, uint64_t id) const {
  if (mode_ == IndexMode::Paged) {
    const IndexEntry* e = paged_find(entries_, key);
    return e != nullptr && e->ids.contains(id);
  }
  if (const DocIdSet* d = delta_get(key); d != nullptr && d->contains(id)) return true;
  if (tombstoned(id, key)) return false;
  auto s = mapped_search(key);
  return s.found && mapped_has_id(s.pos, id);
}

std::vector<uint64_t> FieldIndex::eq_id_vec(const IndexValue& key) const {
  std::vector<uint64_t> out;
  if (const DocIdSet* d = delta_get(key)) out = d->to_vec();
  for (const auto& [id, keys] : tombstones_) {
    for (const IndexValue& k : keys) {
      if (IndexValue::compare(k, key) == 0) {
        out.push_back(id);
        break;
      }
    }
  }
  sort_unique(out);
  return out;
}

uint64_t FieldIndex::count_eq_unpaged(const IndexValue& key) const {
  const DocIdSet* d = delta_get(key);
  auto view = mapped_postings(key);
  if (!view) return d ? d->len() : 0;
  uint64_t c = view->count;
  const std::vector<uint64_t> touched = eq_id_vec(key);
  if (c == 0) {
    uint64_t n = 0;
    for (uint64_t id : touched)
      if (contains(key, id)) ++n;
    return n;
  }
  for (uint64_t id : touched) {
    const bool in_base = gallop_find(*view, id);
    const bool held = contains(key, id);
    if (in_base && !held) {
      if (c > 0) --c;
    } else if (!in_base && held) {
      ++c;
    }
  }
  return c;
}

uint64_t FieldIndex::estimate_eq(const IndexValue& key) const {
  uint64_t n = 0;
  if (const DocIdSet* d = delta_get(key)) n += d->len();
  if (base_) {
    auto s = mapped_search(key);
    if (s.found)
      if (auto e = mfidx_entry(*base_, s.pos)) n += e->count;
  }
  return n;
}

// ---- Lookups and counts -----------------------------------------------------------------------

IdSet FieldIndex::eq_ids(const IndexValue& key) const {
  if (mode_ == IndexMode::Paged) {
    const IndexEntry* e = paged_find(entries_, key);
    return e ? e->ids.to_set() : IdSet{};
  }
  return eq_ids_searched(key, mapped_search(key));
}

IdSet FieldIndex::eq_ids_searched(const IndexValue& key, const Search& s) const {
  IdSet base;
  if (auto view = mapped_postings(s)) {
    base.resize(view->count);
    if constexpr (std::endian::native == std::endian::little) {
      if (!base.empty())
        std::memcpy(base.data(), view->bytes.data() + view->offset, base.size() * 8);
    } else {
      for (uint64_t i = 0; i < view->count; ++i) base[i] = view->id(i);
    }
    bool ascending = true;
    for (size_t i = 1; i < base.size(); ++i) ascending &= base[i - 1] < base[i];
    if (!ascending) sort_unique(base);  // only a damaged list needs this
    if (!tombstones_.empty()) std::erase_if(base, [&](uint64_t id) { return tombstoned(id, key); });
  }
  const DocIdSet* d = delta_get(key);
  if (d == nullptr) return base;
  if (base.empty()) return d->to_set();
  IdSet out;
  out.reserve(base.size() + d->len());
  std::set_union(base.begin(), base.end(), d->begin(), d->end(), std::back_inserter(out));
  return out;
}

IdSet FieldIndex::range_ids(const RangeBound& lower, const RangeBound& upper) const {
  IdSet out;
  if (mode_ == IndexMode::Paged) {
    auto [start, end] = paged_range_bounds(entries_, lower, upper);
    for (size_t i = start; i < end; ++i)
      out.insert(out.end(), entries_[i].ids.begin(), entries_[i].ids.end());
    if (end > start + 1) sort_unique(out);
    return out;
  }
  if (bounds_empty(lower, upper)) return out;
  if (base_) {
    auto [start, end] = base_range(lower, upper);
    for (uint64_t i = start; i < end; ++i) {
      auto e = mfidx_entry(*base_, i);
      if (!e || !mfidx_key_ok(*base_, *e)) continue;
      auto list = mfidx_list(*base_, *e);
      if (!list) continue;
      if (tombstones_.empty()) {
        for (uint64_t k = 0; k < list->count; ++k) out.push_back(list->id(k));
      } else {
        auto key = mfidx_key(*base_, *e);
        for (uint64_t k = 0; k < list->count; ++k)
          if (!tombstoned(list->id(k), *key)) out.push_back(list->id(k));
      }
    }
  }
  auto [first, last] = delta_range(delta_, lower, upper);
  for (auto it = first; it != last; ++it)
    out.insert(out.end(), it->second.begin(), it->second.end());
  sort_unique(out);
  return out;
}

IdSet FieldIndex::in_ids(std::span<const IndexValue> keys) const {
  IdSet out;
  // A compiled $in list comes in ascending order: each key's entry is then sought from the
  // previous key's, among nearby entries, instead of by a search whose first steps miss the
  // cache for every key of a long list.
  const bool ascending =
      mode_ != IndexMode::Paged && base_ != nullptr && keys.size() > 1 &&
      std::is_sorted(keys.begin(), keys.end(), [](const IndexValue& a, const IndexValue& b) {
        return IndexValue::compare(a, b) < 0;
      });
  uint64_t from = 0;
  for (const IndexValue& k : keys) {
    IdSet part;
    if (ascending) {
      const Search s = mapped_search_from(k, from);
      from = s.pos;
      part = eq_ids_searched(k, s);
    } else {
      part = eq_ids(k);
    }
    out.insert(out.end(), part.begin(), part.end());
  }
  if (keys.size() > 1) sort_unique(out);
  return out;
}

uint64_t FieldIndex::count_eq(const IndexValue& key) const {
  if (mode_ == IndexMode::Paged) {
    const IndexEntry* e = paged_find(entries_, key);
    return e ? e->ids.len() : 0;
  }
  return count_eq_unpaged(key);
}

uint64_t FieldIndex::count_range(const RangeBound& lower, const RangeBound& upper) const {
  uint64_t n = 0;
  if (mode_ == IndexMode::Paged) {
    auto [start, end] = paged_range_bounds(entries_, lower, upper);
    for (size_t i = start; i < end; ++i) n += entries_[i].ids.len();
    return n;
  }
  if (bounds_empty(lower, upper)) return 0;
  if (base_) {
    auto [start, end] = base_range(lower, upper);
    for (uint64_t i = start; i < end; ++i) {
      auto e = mfidx_entry(*base_, i);
      if (!e || !mfidx_key_ok(*base_, *e) || !mfidx_list(*base_, *e)) continue;
      n += e->count;
    }
    // Take out the base pairs that tombstones hide, walking the (small) tombstone table rather
    // than every id of the range.
    if (start < end) {
      for (const auto& [id, keys] : tombstones_) {
        for (const IndexValue& k : keys) {
          auto s = mapped_search(k);
          if (s.found && s.pos >= start && s.pos < end && mapped_has_id(s.pos, id) && n > 0) --n;
        }
      }
    }
  }
  auto [first, last] = delta_range(delta_, lower, upper);
  for (auto it = first; it != last; ++it) n += it->second.len();
  return n;
}

uint64_t FieldIndex::count_in(std::span<const IndexValue> keys) const {
  uint64_t n = 0;
  for (const IndexValue& k : keys) n += count_eq(k);
  return n;
}

bool FieldIndex::has_other_doc(const IndexValue& key, std::optional<uint64_t> excluded) const {
  const auto other = [&](uint64_t id) { return !excluded || id != *excluded; };
  if (mode_ == IndexMode::Paged) {
    const IndexEntry* e = paged_find(entries_, key);
    return e != nullptr && std::any_of(e->ids.begin(), e->ids.end(), other);
  }
  if (const DocIdSet* d = delta_get(key); d && std::any_of(d->begin(), d->end(), other))
    return true;
  if (auto view = mapped_postings(key)) {
    for (uint64_t i = 0; i < view->count; ++i) {
      const uint64_t id = view->id(i);
      if (other(id) && !tombstoned(id, key)) return true;
    }
  }
  return false;
}

// ---- Scans ------------------------------------------------------------------------------------

bool FieldIndex::offer_eq_unpaged(const IndexValue& key, IdVisitor& visit) const {
  auto view = mapped_postings(key);
  if (view) {
    for (uint64_t i = 0; i < view->count; ++i) {
      const uint64_t id = view->id(i);
      if (tombstoned(id, key)) continue;
      if (!visit(id)) return false;
    }
  }
  if (const DocIdSet* d = delta_get(key)) {
    for (uint64_t id : *d) {
      // The base already offered this id unless a tombstone hid it there.
      if (view && gallop_find(*view, id) && !tombstoned(id, key)) continue;
      if (!visit(id)) return false;
    }
  }
  return true;
}

bool FieldIndex::offer_merged(const MappedPostings* base, std::span<const uint64_t> delta,
                              const IndexValue& key, bool descending, IdVisitor& visit) const {
  const uint64_t bn = base != nullptr ? base->count : 0;
  uint64_t bi = 0;  // base ids taken so far
  std::optional<uint64_t> last;
  const auto next_base = [&]() -> std::optional<uint64_t> {
    while (bi < bn) {
      const uint64_t id = base->id(descending ? bn - 1 - bi : bi);
      ++bi;
      if (last && (descending ? id >= *last : id <= *last)) continue;
      last = id;
      if (!tombstoned(id, key)) return id;
    }
    return std::nullopt;
  };
  const auto before = [&](uint64_t a, uint64_t b) { return descending ? a > b : a < b; };
  size_t di = 0;
  const auto delta_at = [&](size_t i) { return delta[descending ? delta.size() - 1 - i : i]; };
  std::optional<uint64_t> b = next_base();
  while (b || di < delta.size()) {
    uint64_t id;
    if (b && (di == delta.size() || !before(delta_at(di), *b))) {
      id = *b;
      if (di < delta.size() && delta_at(di) == id) ++di;
      b = next_base();
    } else {
      id = delta_at(di++);
    }
    if (!visit(id)) return false;
  }
  return true;
}

void FieldIndex::offer_range(const RangeBound& lower, const RangeBound& upper,
                             IdVisitor& visit) const {
  if (mode_ == IndexMode::Paged) {
    auto [start, end] = paged_range_bounds(entries_, lower, upper);
    for (size_t i = start; i < end; ++i)
      for (uint64_t id : entries_[i].ids)
        if (!visit(id)) return;
    return;
  }
  // Base and delta merged key by key; a base entry's ids are read in place, so a walk stopped
  // early does not pay for the rest of a large entry.
  if (bounds_empty(lower, upper)) return;
  auto [b, bend] = base_range(lower, upper);
  auto [d, dend] = delta_range(delta_, lower, upper);
  std::optional<IndexValue> bkey;
  while (true) {
    bkey.reset();
    while (b < bend && !(bkey = mapped_key(b))) ++b;
    const bool has_base = b < bend;
    if (!has_base && d == dend) return;
    const auto c = !has_base   ? std::weak_ordering::greater
                   : d == dend ? std::weak_ordering::less
                               : IndexValue::compare(*bkey, d->first);
    if (c > 0) {
      if (!offer_merged(nullptr, d->second.ids(), d->first, false, visit)) return;
      ++d;
      continue;
    }
    const auto list = mapped_postings_at(b++);
    const std::span<const uint64_t> extra =
        c == 0 ? (d++)->second.ids() : std::span<const uint64_t>{};
    if (!offer_merged(list ? &*list : nullptr, extra, *bkey, false, visit)) return;
  }
}

void FieldIndex::for_each_range(const RangeBound& lower, const RangeBound& upper,
                                IdVisitor visit) const {
  offer_range(lower, upper, visit);
}

void FieldIndex::walk_range(
    const RangeBound& lower, const RangeBound& upper,
    const std::function<bool(const IndexValue&, const DocIdSet&)>& fn) const {
  // The entries of range_entries, merged one at a time so that a walk stopped early does not pay
  // for gathering the rest of the range.
  if (bounds_empty(lower, upper)) return;
  auto [b, bend] = base_range(lower, upper);
  auto [d, dend] = delta_range(delta_, lower, upper);
  std::optional<IndexValue> bkey;
  while (true) {
    bkey.reset();
    while (b < bend && !(bkey = mapped_key(b))) ++b;
    const bool has_base = b < bend;
    if (!has_base && d == dend) return;
    if (has_base) {
      const auto c = d == dend ? std::weak_ordering::less : IndexValue::compare(*bkey, d->first);
      if (c > 0) {
        if (!d->second.empty() && !fn(d->first, d->second)) return;
        ++d;
        continue;
      }
      DocIdSet ids = mapped_ids(b++);
      drop_tombstoned(*bkey, ids);
      if (c == 0) ids.add_all((d++)->second);
      if (!ids.empty() && !fn(*bkey, ids)) return;
    } else {
      if (!d->second.empty() && !fn(d->first, d->second)) return;
      ++d;
    }
  }
}

void FieldIndex::for_each_eq(const IndexValue& key, IdVisitor visit) const {
  if (mode_ == IndexMode::Paged) {
    if (const IndexEntry* e = paged_find(entries_, key))
      for (uint64_t id : e->ids)
        if (!visit(id)) return;
    return;
  }
  offer_eq_unpaged(key, visit);
}

void FieldIndex::for_each_gt(const IndexValue& value, IdVisitor visit) const {
  offer_range(RangeBound::exclusive(value), RangeBound::unbounded(), visit);
}

void FieldIndex::for_each_gte(const IndexValue& value, IdVisitor visit) const {
  offer_range(RangeBound::inclusive(value), RangeBound::unbounded(), visit);
}

void FieldIndex::for_each_lt(const IndexValue& value, IdVisitor visit) const {
  offer_range(RangeBound::unbounded(), RangeBound::exclusive(value), visit);
}

void FieldIndex::for_each_lte(const IndexValue& value, IdVisitor visit) const {
  offer_range(RangeBound::unbounded(), RangeBound::inclusive(value), visit);
}

void FieldIndex::for_each_in(std::span<const IndexValue> values, IdVisitor visit) const {
  for (const IndexValue& v : values) {
    if (mode_ == IndexMode::Paged) {
      if (const IndexEntry* e = paged_find(entries_, v))
        for (uint64_t id : e->ids)
          if (!visit(id)) return;
    } else if (!offer_eq_unpaged(v, visit)) {
      return;
    }
  }
}

void FieldIndex::scan_ordered(IdVisitor visit) const {
  if (mode_ == IndexMode::Paged) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      auto ids = it->ids.ids();
      for (auto id = ids.rbegin(); id != ids.rend(); ++id)
        if (!visit(*id)) return;
    }
    return;
  }
  // The delta is read in place from its end: nothing edits the index during a scan.
  auto d = delta_.crbegin();
  const auto dend = delta_.crend();
  uint64_t b = base_entry_count();  // base positions [0, b) are left
  std::optional<IndexValue> bkey;
  while (true) {
    bkey.reset();
    while (b > 0 && !(bkey = mapped_key(b - 1))) --b;
    if (b == 0 && d == dend) return;
    const auto c = b == 0      ? std::weak_ordering::less
                   : d == dend ? std::weak_ordering::greater
                               : IndexValue::compare(*bkey, d->first);
    if (c < 0) {
      if (!offer_merged(nullptr, d->second.ids(), d->first, true, visit)) return;
      ++d;
      continue;
    }
    const auto list = mapped_postings_at(--b);
    const std::span<const uint64_t> extra =
        c == 0 ? (d++)->second.ids() : std::span<const uint64_t>{};
    if (!offer_merged(list ? &*list : nullptr, extra, *bkey, true, visit)) return;
  }
}

MergedEntryIterator FieldIndex::merged_iterator() const {
  MergedEntryIterator it;
  it.delta_pos = delta_.begin();
  it.delta_end = delta_.end();
  it.index = this;
  it.base_end = mode_ == IndexMode::Mapped ? base_entry_count() : 0;
  return it;
}

std::optional<IndexEntry> FieldIndex::next_merged_entry(MergedEntryIterator& it) {
  const FieldIndex& idx = *it.index;
  while (true) {
    std::optional<IndexValue> bkey;
    while (it.base_pos < it.base_end && !(bkey = idx.mapped_key(it.base_pos))) ++it.base_pos;
    const bool has_base = it.base_pos < it.base_end;
    const bool has_delta = it.delta_pos != it.delta_end;
    if (!has_base && !has_delta) return std::nullopt;
    IndexEntry entry;
    const auto take_base = [&]() {
      DocIdSet ids = idx.mapped_ids(it.base_pos);
      idx.drop_tombstoned(*bkey, ids);
      entry = {std::move(*bkey), std::move(ids)};
      ++it.base_pos;
    };
    const auto take_delta = [&]() {
      entry = {it.delta_pos->first, it.delta_pos->second};
      ++it.delta_pos;
    };
    if (has_base && has_delta) {
      const auto c = IndexValue::compare(*bkey, it.delta_pos->first);
      if (c == 0) {
        take_base();
        entry.ids.add_all(it.delta_pos->second);
        ++it.delta_pos;
      } else if (c < 0) {
        take_base();
      } else {
        take_delta();
      }
    } else if (has_base) {
      take_base();
    } else {
      take_delta();
    }
    if (!entry.ids.empty()) return entry;
  }
}

}  // namespace talvo
