/*
 * Maps tuples of indexed values to sets of document ids and scans them by tuple prefix in either
 * direction. A resident index edits one ordered map in place. Otherwise the base is left
 * untouched: inserts go to a delta map, and removals of pairs the delta lacks become tombstones
 * listed per id. `walk_merged` joins base, tombstones and delta into one ascending stream for the
 * scans and listings of such an index. Edits must keep delta, tombstones, journal and counters in
 * step, and since no method here takes a lock itself, callers must keep edits apart from scans.
 */
#include "index/composite_index.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "index/mmap_composite_index.h"
#include "query/path.h"

namespace talvo {

// ---- Tuple order ------------------------------------------------------------------------------

std::weak_ordering compare_tuples(std::span<const IndexValue> a, std::span<const IndexValue> b) {
  // The first differing value decides, and on a tie the shorter tuple comes first: (1) < (1, 5) <
  // (2). A lower-bound search for a prefix therefore lands on the first key that starts with it,
  // and those keys lie side by side, which the prefix scans depend on.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto c = IndexValue::compare(a[i], b[i]);
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

// An empty prefix matches any key, which is how a scan covers the whole index.
bool tuple_starts_with(std::span<const IndexValue> key, std::span<const IndexValue> prefix) {
  if (key.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (IndexValue::compare(key[i], prefix[i]) != 0) return false;
  return true;
}

// When the key is absent, the iterator still marks the first greater key, or the end, so the flag
// must be checked before using it as a match.
CompositeSearch composite_tree_search(const CompositeMap& map, std::span<const IndexValue> key) {
  auto it = map.lower_bound(key);
  return {it != map.end() && compare_tuples(it->first, key) == 0, it};
}

// A new key starts with an empty set. The caller must put an id into it at once, because maps here
// are kept free of keys without ids.
DocIdSet& composite_tree_entry(CompositeMap& map, std::span<const IndexValue> key) {
  auto it = map.lower_bound(key);
  if (it == map.end() || compare_tuples(it->first, key) != 0)
    it = map.emplace_hint(it, KeyTuple(key.begin(), key.end()), DocIdSet{});
  return it->second;
}

// Gives an upper bound for a reverse scan: false leads to true, true to the smallest integer, 5 to
// 6. An empty result means that no bound is offered, and `scan_resident` then collects the sets
// going forward.
std::optional<IndexValue> index_value_successor(const IndexValue& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  switch (v.kind()) {
    case IndexValue::Kind::Null:
      return IndexValue::boolean(false);
    case IndexValue::Kind::Bool:
      if (!v.as_bool()) return IndexValue::boolean(true);
      return IndexValue::integer(std::numeric_limits<int64_t>::min());
    case IndexValue::Kind::Int:
      // Adding 1 to the largest integer would be signed overflow, which is undefined.
      if (v.as_int() == kMax) return std::nullopt;
      return IndexValue::integer(v.as_int() + 1);
    case IndexValue::Kind::Float:
      return std::nullopt;
    case IndexValue::Kind::Date:
      if (v.as_date() == kMax) return IndexValue::string("");
      return IndexValue::date(v.as_date() + 1);
    case IndexValue::Kind::String: {
      // In byte order nothing lies between a string and the same string with a NUL appended, so
      // "ab" leads to "ab\0" and not to "ac".
      std::string s(v.as_string());
      s.push_back('\0');
      return IndexValue::string(s);
    }
  }
  return std::nullopt;
}

// ---- CompositeIndex: life ---------------------------------------------------------------------

CompositeIndex::CompositeIndex() = default;
CompositeIndex::CompositeIndex(CompositeIndex&&) noexcept = default;
CompositeIndex& CompositeIndex::operator=(CompositeIndex&&) noexcept = default;
CompositeIndex::~CompositeIndex() = default;

CompositeIndex CompositeIndex::create(std::vector<std::string> fields, fs::Path path,
                                      EncryptionKeyPtr key) {
  CompositeIndex idx;
  idx.mode_ = CompositeMode::Memory;
  // The copy has to come before `fields` is moved from on the next line.
  idx.header_fields_ = fields;
  idx.fields_ = std::move(fields);
  idx.path_ = std::move(path);
  idx.key_ = std::move(key);
  return idx;
}

CompositeIndex CompositeIndex::create_resident(std::vector<std::string> fields, CompositeMap map) {
  CompositeIndex idx;
  idx.mode_ = CompositeMode::Resident;
  idx.header_fields_ = fields;
  idx.fields_ = std::move(fields);
  idx.resident_ = std::move(map);
  // Keep the invariant that no key holds an empty set.
  std::erase_if(idx.resident_, [](const auto& e) { return e.second.empty(); });
  return idx;
}

// Joins the fields in index order, so "city" and "age" give "city_age" and the reverse order gives
// another name.
std::string CompositeIndex::name() const {
  std::string out;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out.push_back('_');
    out.append(fields_[i]);
  }
  return out;
}

// ---- Edits ------------------------------------------------------------------------------------

KeyTuple CompositeIndex::key_of(const JsonValue& doc, std::span<const std::string> fields) {
  KeyTuple key;
  key.reserve(fields.size());
  for (const std::string& f : fields) {
    // A missing field becomes null instead of being left out, so position i of the tuple belongs
    // to field i: for fields "a" and "b", {"b": 2} gives (null, 2).
    const JsonValue* v = get_object_path(doc, f);
    key.push_back(v == nullptr ? IndexValue::null() : IndexValue::from_json(*v));
  }
  return key;
}

KeyTuple CompositeIndex::key_of(const JsonValue& doc) const { return key_of(doc, fields_); }

void CompositeIndex::insert_doc(uint64_t id, const JsonValue& doc) { insert_key(key_of(doc), id); }

void CompositeIndex::remove_doc(uint64_t id, const JsonValue& doc) { remove_key(key_of(doc), id); }

// A resident index has neither journal nor pair count to maintain. Otherwise a repeated insert is
// still journaled and counted as an edit, but raises `pair_count_` only if the delta didn't hold
// the pair.
void CompositeIndex::insert_key(const KeyTuple& key, uint64_t id) {
  ++edits_;
  if (mode_ == CompositeMode::Resident) {
    composite_tree_entry(resident_, key).insert(id);
    return;
  }
  journal_.note(true, id, key);
  if (composite_tree_entry(delta_, key).insert(id)) ++pair_count_;
}

// Looks in the delta first and only then hides the pair in the base with a tombstone. Tombstones
// apply to base ids alone, so a pair removed and then inserted again is visible through the delta
// while its old tombstone stays.
void CompositeIndex::remove_key(const KeyTuple& key, uint64_t id) {
  ++edits_;
  if (mode_ == CompositeMode::Resident) {
    auto it = resident_.find(key);
    if (it != resident_.end() && it->second.remove(id) && it->second.empty()) resident_.erase(it);
    return;
  }
  journal_.note(false, id, key);
  if (auto it = delta_.find(key); it != delta_.end() && it->second.remove(id)) {
    if (it->second.empty()) delta_.erase(it);
    if (pair_count_ > 0) --pair_count_;
    return;
  }
  // A second removal of the same pair must neither lower the count again nor add another
  // tombstone.
  if (tombstoned(id, key)) return;
  // The count drops only if the base really holds this id under this key; removing an unknown pair
  // leaves a tombstone but no change in the count.
  if (base_) {
    const uint64_t pos = mapped_search(key);
    if (mcidx_compare(*base_, pos, key) == std::weak_ordering::equivalent && pair_count_ > 0) {
      const DocIdSet ids = mcidx_ids(*base_, pos);
      if (ids.contains(id)) --pair_count_;
    }
  }
  tombstones_[id].push_back(key);
}

namespace {

std::weak_ordering tuple_order(const KeyTuple& a, const KeyTuple& b) {
  return compare_tuples(a, b);
}

}  // namespace

void CompositeIndex::insert_keys(std::vector<std::pair<KeyTuple, uint64_t>>& pairs) {
  // The grouped path pays off only for larger batches and needs the pairs sorted. In the other
  // cases each pair goes through `insert_key`, which does its own journaling and edit counting, so
  // both must stay out of this branch.
  if (mode_ == CompositeMode::Resident || pairs.size() < kGroupedEditsFrom ||
      !sort_keyed_ids(pairs, tuple_order)) {
    for (const auto& [key, id] : pairs) insert_key(key, id);
    return;
  }
  edits_ += pairs.size();
  for (const auto& [key, id] : pairs) journal_.note(true, id, key);
  // Each distinct key is looked up once for all its ids: (A, 1), (A, 4), (B, 2) need two delta
  // lookups instead of three.
  for_each_key_group(pairs, tuple_order, [&](const KeyTuple& key, std::span<const uint64_t> ids) {
    pair_count_ += composite_tree_entry(delta_, key).add_sorted(ids);
  });
}

void CompositeIndex::remove_keys(std::vector<std::pair<KeyTuple, uint64_t>>& pairs) {
  if (mode_ == CompositeMode::Resident || pairs.size() < kGroupedEditsFrom ||
      !sort_keyed_ids(pairs, tuple_order)) {
    for (const auto& [key, id] : pairs) remove_key(key, id);
    return;
  }
  edits_ += pairs.size();
  for (const auto& [key, id] : pairs) journal_.note(false, id, key);
  // Declared outside the loop so that its storage serves one key group after another.
  std::vector<uint64_t> rest;
  for_each_key_group(pairs, tuple_order, [&](const KeyTuple& key, std::span<const uint64_t> ids) {
    const auto outside_delta = take_out_of_delta(delta_, key, ids, rest, pair_count_);
    // What `remove_key` does for an id the delta does not hold.
    std::optional<DocIdSet> base_ids;
    if (base_ && !outside_delta.empty()) {
      const uint64_t pos = mapped_search(key);
      if (mcidx_compare(*base_, pos, key) == std::weak_ordering::equivalent) {
        base_ids = mcidx_ids(*base_, pos);
      }
    }
    // The ids of the group share one decoded base set. The tombstone check runs per id, so an id
    // listed twice is counted and recorded once.
    for (uint64_t id : outside_delta) {
      if (tombstoned(id, key)) continue;
      if (base_ids && base_ids->contains(id) && pair_count_ > 0) --pair_count_;
      tombstones_[id].push_back(key);
    }
  });
}

// ---- Scans ------------------------------------------------------------------------------------

template <class F>
bool CompositeIndex::walk_merged(std::span<const IndexValue> prefix, F&& f) const {
  constexpr uint64_t kNoBase = std::numeric_limits<uint64_t>::max();
  const uint64_t n = base_ ? base_->n : 0;
  uint64_t b = base_ ? mapped_search(prefix) : 0;
  auto d = delta_.lower_bound(prefix);
  bool base_done = b >= n;
  bool delta_done = d == delta_.end() || !tuple_starts_with(d->first, prefix);
  // The ids of base entry `pos` with its tombstoned pairs dropped; compares the tombstones with
  // the entry in place, without decoding its key.
  const auto base_ids = [&](uint64_t pos) {
    DocIdSet ids = mcidx_ids(*base_, pos);
    if (tombstones_.empty()) return ids;
    // Ids to drop are gathered first, because removing them from the set during its own iteration
    // would disturb the loop.
    std::vector<uint64_t> gone;
    for (uint64_t id : ids) {
      auto t = tombstones_.find(id);
      if (t == tombstones_.end()) continue;
      for (const KeyTuple& k : t->second)
        if (mcidx_compare(*base_, pos, k) == std::weak_ordering::equivalent) {
          gone.push_back(id);
          break;
        }
    }
    for (uint64_t id : gone) ids.remove(id);
    return ids;
  };
  while (true) {
    // The next decodable base entry within the prefix. An entry below the prefix can only be
    // met after a search cut short by a damaged key; it is stepped over, not taken as the end.
    while (!base_done) {
      const auto where = mcidx_prefix_position(*base_, b, prefix);
      if (!where || *where < 0) {
        if (++b >= n) base_done = true;
        continue;
      }
      if (*where > 0) base_done = true;
      break;
    }
    if (base_done && delta_done) return true;
    std::weak_ordering c = std::weak_ordering::equivalent;
    if (base_done)
      c = std::weak_ordering::greater;
    else if (delta_done)
      c = std::weak_ordering::less;
    else
      c = mcidx_compare(*base_, b, d->first).value_or(std::weak_ordering::less);
    const KeyTuple* delta_key = nullptr;
    uint64_t base_pos = kNoBase;
    DocIdSet ids;
    if (c <= 0) {
      base_pos = b;
      ids = base_ids(b);
      if (++b >= n) base_done = true;
    }
    if (c >= 0) {
      delta_key = &d->first;
      ids.add_all(d->second);
      ++d;
      delta_done = d == delta_.end() || !tuple_starts_with(d->first, prefix);
    }
    // A base entry whose ids are all tombstoned is left out. Both sides have already advanced by
    // now, so skipping can't loop forever.
    if (ids.empty()) continue;
    if (!f(delta_key, base_pos, std::move(ids))) return false;
  }
}

void CompositeIndex::scan_merged(std::span<const IndexValue> prefix, ScanDirection dir,
                                 IdVisitor& visit) const {
  if (dir == ScanDirection::Ascending) {
    walk_merged(prefix, [&](const KeyTuple*, uint64_t, DocIdSet ids) {
      for (uint64_t id : ids)
        if (!visit(id)) return false;
      return true;
    });
    return;
  }
  // The merge runs forward only, so a descending scan first gathers the sets of the whole prefix
  // range. A visitor that stops early saves visits here, but not the merge.
  std::vector<DocIdSet> sets;
  walk_merged(prefix, [&](const KeyTuple*, uint64_t, DocIdSet ids) {
    sets.push_back(std::move(ids));
    return true;
  });
  for (auto s = sets.rbegin(); s != sets.rend(); ++s) {
    const auto ids = s->ids();
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
      if (!visit(*it)) return;
  }
}

namespace {

// Offers a set's ids in the given direction; false once the visitor stops.
bool offer(const DocIdSet& set, ScanDirection dir, IdVisitor& visit) {
  const auto ids = set.ids();
  if (dir == ScanDirection::Ascending) {
    for (uint64_t id : ids)
      if (!visit(id)) return false;
  } else {
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
      if (!visit(*it)) return false;
  }
  return true;
}

}  // namespace

void CompositeIndex::scan_resident(std::span<const IndexValue> prefix, ScanDirection dir,
                                   IdVisitor& visit) const {
  const auto first = resident_.lower_bound(prefix);
  if (dir == ScanDirection::Ascending) {
    for (auto it = first; it != resident_.end() && tuple_starts_with(it->first, prefix); ++it)
      if (!offer(it->second, dir, visit)) return;
    return;
  }
  std::optional<IndexValue> succ;
  // An empty prefix has no last value to replace, and `prefix.back()` on it would be undefined, so
  // this case must come first.
  if (prefix.empty()) {
    for (auto it = resident_.rbegin(); it != resident_.rend(); ++it)
      if (!offer(it->second, dir, visit)) return;
    return;
  }
  succ = index_value_successor(prefix.back());
  if (succ) {
    // Walk back in place over [prefix, prefix with its last value replaced by the successor).
    KeyTuple upper(prefix.begin(), prefix.end());
    // For prefix ("x", 5) the bound is ("x", 6). Walking back from it to `first` reaches the
    // wanted keys without a list, and the visitor can stop at once.
    upper.back() = std::move(*succ);
    auto it = resident_.lower_bound(upper);
    while (it != first) {
      --it;
      if (!offer(it->second, dir, visit)) return;
    }
    return;
  }
  // Without a successor, as for a float, the range is found going forward. Pointers to the sets
  // suffice because the map isn't changed during the scan.
  std::vector<const DocIdSet*> sets;
  for (auto it = first; it != resident_.end() && tuple_starts_with(it->first, prefix); ++it)
    sets.push_back(&it->second);
  for (auto s = sets.rbegin(); s != sets.rend(); ++s)
    if (!offer(**s, dir, visit)) return;
}

void CompositeIndex::scan(std::span<const IndexValue> prefix, ScanDirection dir,
                          IdVisitor visit) const {
  if (mode_ == CompositeMode::Resident)
    scan_resident(prefix, dir, visit);
  else
    scan_merged(prefix, dir, visit);
}

std::vector<CompositeEntry> CompositeIndex::entries() const {
  std::vector<CompositeEntry> out;
  if (mode_ == CompositeMode::Resident) {
    out.reserve(resident_.size());
    for (const auto& [k, ids] : resident_)
      if (!ids.empty()) out.push_back({k, ids});
    return out;
  }
  walk_merged({}, [&](const KeyTuple* delta_key, uint64_t base_pos, DocIdSet ids) {
    if (delta_key != nullptr) {
      out.push_back({*delta_key, std::move(ids)});
    } else if (auto k = mcidx_key(*base_, base_pos)) {
      // A base entry whose key can't be decoded is left out of the list.
      out.push_back({std::move(*k), std::move(ids)});
    }
    return true;
  });
  return out;
}

bool CompositeIndex::walk_from_prefix(const std::optional<IndexValue>& first,
                                      const EntryVisitor& visit) const {
  // A resident index has no base or delta, so no entry is visited and the walk counts as
  // completed.
  if (mode_ == CompositeMode::Resident) return true;
  // The span refers to the caller's value without copying it, and `first` limits only the leading
  // field of the tuple.
  const std::span<const IndexValue> prefix =
      first ? std::span<const IndexValue>(&*first, 1) : std::span<const IndexValue>();
  if (base_ && delta_.empty() && tombstones_.empty()) {
    // Nothing to merge: the base entries are offered where they lie, keys and ids undecoded.
    static const DocIdSet kNoIds;
    for (uint64_t i = mapped_search(prefix); i < base_->n; ++i) {
      const char* e = mcidx_entry(*base_, i);
      if (e == nullptr) return true;
      if (first) {
        // A key below the prefix is only met after a search cut short by a damaged key.
        const auto c = CompositeEntryRef(*base_, e, kNoIds).compare(0, *first);
        if (!c || *c < 0) continue;
        if (*c > 0) return true;
      }
      // An entry whose ids can't be read is skipped and the walk goes on. The decoded ids live for
      // one round, so the visitor must not keep the entry reference after it returns.
      const auto ids = mcidx_entry_postings(*base_, e);
      if (!ids) continue;
      if (!visit(CompositeEntryRef(*base_, e, *ids))) return false;
    }
    return true;
  }
  return walk_merged(prefix, [&](const KeyTuple* delta_key, uint64_t base_pos, DocIdSet ids) {
    // The delta's key is already decoded, so it is preferred when both sides hold the entry; the
    // merged ids are passed either way.
    if (delta_key != nullptr) return visit(CompositeEntryRef(*delta_key, ids));
    const char* e = mcidx_entry(*base_, base_pos);
    return e == nullptr || visit(CompositeEntryRef(*base_, e, ids));
  });
}

}  // namespace talvo
