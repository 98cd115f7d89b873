// ShardedIdMap: a concurrent hash map from a 64-bit id to a value, for maps that many threads
// read and write while others walk them.
//
// The map is 64 shards, each a reader-writer lock over a flat open-addressing table (linear
// probing in Robin Hood order, deletion by backward shift, so no tombstones build up). Ids come
// from a counter, so the map is laid out for ascending runs: an id's shard is its low 6 bits
// (consecutive ids go round the shards) and its slot the rest of its low 32 bits, so a batch of
// consecutive ids fills consecutive slots of each shard (a few cache lines instead of a miss per
// id) and a run of ids never collides with itself. The high 32 bits are mixed in, so ids far apart
// still spread; ids of one shard that share many low bits (every 2^16th id, say) pile up in few
// slots and probe longer, which only mass deletions of such a pattern would leave. Every
// operation holds one shard's lock only for its own step, and walks visit shard by shard, so a
// walk never blocks writers of other shards and writers may insert and erase while it runs (a
// walk sees each entry as it was when its shard was visited). Callbacks run under the shard's
// lock: they must be short and must not call back into the map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "util/pool.h"

namespace talvo {

template <class V>
class ShardedIdMap {
 public:
  static constexpr size_t kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  // From this many entries `put_many` runs its shards in parallel.
  static constexpr size_t kParallelPuts = 512;

  ShardedIdMap() = default;
  ShardedIdMap(const ShardedIdMap&) = delete;
  ShardedIdMap& operator=(const ShardedIdMap&) = delete;

  // Calls `f(const V&)` under the shard's lock when the id is present; returns whether it was.
  template <class F>
  bool visit(uint64_t id, F&& f) const {
    const Shard& s = shard(id);
    std::shared_lock lock(s.mu);
    const V* v = s.table.find(id);
    if (v == nullptr) return false;
    f(*v);
    return true;
  }

  // A copy of the value, or nothing.
  std::optional<V> get(uint64_t id) const {
    std::optional<V> out;
    visit(id, [&](const V& v) { out = v; });
    return out;
  }

  bool contains(uint64_t id) const {
    const Shard& s = shard(id);
    std::shared_lock lock(s.mu);
    return s.table.find(id) != nullptr;
  }

  // Sets the value; returns the value it replaced, if any.
  std::optional<V> put(uint64_t id, V value) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    return s.table.put(id, std::move(value));
  }

  // `put(ids[i], value_of(i))` for every i, each shard locked once for all its ids (replaced
  // values are dropped). Ids of one shard go in in their order in `ids`.
  template <class F>
  void put_many(std::span<const uint64_t> ids, F&& value_of) {
    std::array<std::vector<uint32_t>, kShards> by_shard;
    for (size_t i = 0; i < ids.size(); ++i) {
      by_shard[shard_of(ids[i])].push_back(static_cast<uint32_t>(i));
    }
    auto one_shard = [&](size_t k) -> Result<void> {
      if (by_shard[k].empty()) return {};
      Shard& s = shards_[k];
      std::unique_lock lock(s.mu);
      for (uint32_t i : by_shard[k]) s.table.put(ids[i], value_of(i));
      return {};
    };
    // A large batch fills its shards on the work pool: each put is a likely cache miss.
    (void)for_each_index(kShards, ids.size() >= kParallelPuts, one_shard);
  }

  // Removes the id; returns its value, if it was present.
  std::optional<V> erase(uint64_t id) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    return s.table.erase(id);
  }

  // Calls `f(id, const V&)` for every entry, shard by shard, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      s.table.for_each(f);
    }
  }

  // The number of entries, summed shard by shard.
  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.table.size();
    }
    return n;
  }

  // Spreads an expected total over the shards before a bulk load.
  void reserve(size_t total) {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.table.reserve(total / kShards + 1);
    }
  }

 private:
  // One shard's table: an occupancy array beside the slots (each slot holds its key and value
  // together, so a lookup's key test and value read touch one cache line), a power-of-two size,
  // at most 3/4 full. Robin Hood order: a key farther from its home slot than a slot's resident
  // takes the slot and the resident moves on, so a search stops at the first resident nearer its
  // home than the key would be, and an erase shifts back only the members displaced behind it.
  // Both stay short inside a long run of consecutive ids, each of which sits at its home.
  class Table {
   public:
    size_t size() const { return size_; }

    const V* find(uint64_t id) const {
      const size_t i = locate(id);
      return i == kNone ? nullptr : &slots_[i].value;
    }

    std::optional<V> put(uint64_t id, V value) {
      if (const size_t i = locate(id); i != kNone) {
        std::optional<V> old(std::move(slots_[i].value));
        slots_[i].value = std::move(value);
        return old;
      }
      if ((size_ + 1) * 4 > capacity() * 3) grow(capacity() == 0 ? 8 : capacity() * 2);
      place(id, std::move(value));
      ++size_;
      return std::nullopt;
    }

    std::optional<V> erase(uint64_t id) {
      const size_t i = locate(id);
      if (i == kNone) return std::nullopt;
      std::optional<V> old(std::move(slots_[i].value));
      // Backward shift: the members after the hole that sit past their home move one slot
      // back, up to an empty slot or a member at its home; no tombstones build up.
      size_t hole = i;
      for (size_t j = (i + 1) & mask_; used_[j] && distance(j) > 0; j = (j + 1) & mask_) {
        slots_[hole].key = slots_[j].key;
        slots_[hole].value = std::move(slots_[j].value);
        hole = j;
      }
      used_[hole] = 0;
      slots_[hole].value = V();
      --size_;
      return old;
    }

    template <class F>
    void for_each(F& f) const {
      for (size_t i = 0; i < used_.size(); ++i) {
        if (used_[i]) f(slots_[i].key, slots_[i].value);
      }
    }

    void reserve(size_t n) {
      size_t cap = capacity() == 0 ? 8 : capacity();
      while (n * 4 > cap * 3) cap *= 2;
      if (cap != capacity()) grow(cap);
    }

   private:
    struct Slot {
      uint64_t key = 0;
      V value{};
    };

    static constexpr size_t kNone = SIZE_MAX;

    size_t capacity() const { return used_.size(); }
    // How far the member at slot `i` sits past its home slot.
    size_t distance(size_t i) const { return (i - slot_of(slots_[i].key)) & mask_; }

    // The id's slot, or kNone.
    size_t locate(uint64_t id) const {
      if (size_ == 0) return kNone;
      size_t i = slot_of(id);
      for (size_t d = 0;; ++d, i = (i + 1) & mask_) {
        if (!used_[i] || distance(i) < d) return kNone;
        if (slots_[i].key == id) return i;
      }
    }

    // Places an absent key (there is room): Robin Hood insertion.
    void place(uint64_t key, V value) {
      size_t i = slot_of(key);
      for (size_t d = 0;; ++d, i = (i + 1) & mask_) {
        if (!used_[i]) {
          used_[i] = 1;
          slots_[i].key = key;
          slots_[i].value = std::move(value);
          return;
        }
        if (const size_t resident = distance(i); resident < d) {
          std::swap(key, slots_[i].key);
          std::swap(value, slots_[i].value);
          d = resident;
        }
      }
    }

    size_t slot_of(uint64_t id) const {
      const uint64_t high = id >> 32;
      return static_cast<size_t>((id >> kShardBits) + high * 0x9E3779B97F4A7C15ull) & mask_;
    }

    void grow(size_t cap) {
      std::vector<uint8_t> used(cap, 0);
      std::vector<Slot> slots(cap);
      std::swap(used, used_);
      std::swap(slots, slots_);
      mask_ = cap - 1;
      for (size_t i = 0; i < used.size(); ++i) {
        if (used[i]) place(slots[i].key, std::move(slots[i].value));
      }
    }

    std::vector<uint8_t> used_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
  };

  // Own cache lines, so writers of neighbouring shards do not slow each other down.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Table table;
  };

  static size_t shard_of(uint64_t id) { return static_cast<size_t>(id & (kShards - 1)); }
  Shard& shard(uint64_t id) { return shards_[shard_of(id)]; }
  const Shard& shard(uint64_t id) const { return shards_[shard_of(id)]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace talvo
