// The edits an index takes while a checkpoint writes a copy of it
// (collection/checkpoint_running.cc): made again, in order, over the written file once it is
// installed as the index's base, they leave the content the index holds by then.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace talvo {

template <class Key>
class EditJournal {
 public:
  struct Edit {
    bool insert = false;
    uint64_t id = 0;
    Key key;
  };

  // Starts an empty journal; its token is unique in the process and never 0, so that the
  // checkpoint can tell the index it copied from one made meanwhile.
  uint64_t start() {
    static std::atomic<uint64_t> last{0};
    edits_.clear();
    token_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
    return token_;
  }
  // 0 while no journal runs.
  uint64_t token() const { return token_; }
  void note(bool insert, uint64_t id, const Key& key) {
    if (token_ != 0) edits_.push_back({insert, id, key});
  }
  // Ends the journal and hands over its edits, in the order they were made.
  std::vector<Edit> end() {
    token_ = 0;
    return std::exchange(edits_, {});
  }

 private:
  std::vector<Edit> edits_;
  uint64_t token_ = 0;
};

// A batch of (key, id) edits taken grouped by key (`FieldIndex::insert_keys` and the like): a
// key's set takes its ids in one pass. Below this many pairs a batch goes pair by pair.
inline constexpr size_t kGroupedEditsFrom = 16;

// Sorts `pairs` by key (`compare` gives a three-way order), then id; false when a pair repeats.
template <class Key, class Compare>
bool sort_keyed_ids(std::vector<std::pair<Key, uint64_t>>& pairs, const Compare& compare) {
  std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
    const auto c = compare(a.first, b.first);
    return c != 0 ? c < 0 : a.second < b.second;
  });
  for (size_t i = 1; i < pairs.size(); ++i) {
    if (pairs[i].second == pairs[i - 1].second &&
        compare(pairs[i].first, pairs[i - 1].first) == 0) {
      return false;
    }
  }
  return true;
}

// Calls `group(key, ids)` for each run of sorted pairs under one key (ids ascending).
template <class Key, class Compare, class Group>
void for_each_key_group(const std::vector<std::pair<Key, uint64_t>>& pairs, const Compare& compare,
                        const Group& group) {
  std::vector<uint64_t> ids;
  for (size_t b = 0; b < pairs.size();) {
    size_t e = b;
    ids.clear();
    while (e < pairs.size() && compare(pairs[e].first, pairs[b].first) == 0) {
      ids.push_back(pairs[e++].second);
    }
    group(pairs[b].first, std::span<const uint64_t>(ids));
    b = e;
  }
}

// Takes `ids` (ascending) out of `delta`'s set under `key` in one pass, the entry going once
// empty, and lowers `pair_count` by as many (never below 0). Returns the ids the set did not
// hold (kept in `rest`): those are the base's to hide.
template <class Map, class Key>
std::span<const uint64_t> take_out_of_delta(Map& delta, const Key& key,
                                            std::span<const uint64_t> ids,
                                            std::vector<uint64_t>& rest, uint64_t& pair_count) {
  rest.clear();
  auto it = delta.find(key);
  if (it == delta.end()) return ids;
  const uint64_t removed = it->second.remove_sorted(ids, rest);
  if (it->second.empty()) delta.erase(it);
  pair_count -= std::min(pair_count, removed);
  return rest;
}

}  // namespace talvo
