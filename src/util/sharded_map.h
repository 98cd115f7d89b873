// ShardedIdMap: a concurrent hash map from a 64-bit id to a value, for maps that many threads
// read and write while others walk them.
//
// The map is 64 shards, each a reader-writer lock over a `std::unordered_map`; an id's shard is
// chosen by a multiplicative hash, so consecutive ids spread over all shards. Every operation
// holds one shard's lock only for its own step, and walks visit shard by shard, so a walk never
// blocks writers of other shards and writers may insert and erase while it runs (a walk sees
// each entry as it was when its shard was visited). Callbacks run under the shard's lock: they
// must be short and must not call back into the map.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace talvo {

template <class V>
class ShardedIdMap {
 public:
  static constexpr size_t kShards = 64;

  ShardedIdMap() = default;
  ShardedIdMap(const ShardedIdMap&) = delete;
  ShardedIdMap& operator=(const ShardedIdMap&) = delete;

  // Calls `f(const V&)` under the shard's lock when the id is present; returns whether it was.
  template <class F>
  bool visit(uint64_t id, F&& f) const {
    const Shard& s = shard(id);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end()) return false;
    f(it->second);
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
    return s.map.contains(id);
  }

  // Sets the value; returns the value it replaced, if any.
  std::optional<V> put(uint64_t id, V value) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(id, std::move(value));
    if (inserted) return std::nullopt;
    // try_emplace left `value` alone: swap it in and hand the old one back.
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  // Removes the id; returns its value, if it was present.
  std::optional<V> erase(uint64_t id) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }

  // Calls `f(id, const V&)` for every entry, shard by shard, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [id, v] : s.map) f(id, v);
    }
  }

  // The number of entries, summed shard by shard.
  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  // Spreads an expected total over the shards before a bulk load.
  void reserve(size_t total) {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.map.reserve(total / kShards + 1);
    }
  }

 private:
  // Own cache lines, so writers of neighbouring shards do not slow each other down.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<uint64_t, V> map;
  };

  static size_t shard_of(uint64_t id) {
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> 58);  // top 6 bits: 64 shards
  }
  Shard& shard(uint64_t id) { return shards_[shard_of(id)]; }
  const Shard& shard(uint64_t id) const { return shards_[shard_of(id)]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace talvo
