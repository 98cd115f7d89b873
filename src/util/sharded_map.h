// ShardedIdMap: a concurrent hash map from a 64-bit id to a value, for maps that many threads
// read and write while others walk them.
//
// The map is 64 shards, each a reader-writer lock over one table; an id's shard is its low 6
// bits, so consecutive ids go round the shards, and its position in the shard the rest of it
// (id >> 6). Ids come from a counter, so a shard's positions come in dense runs, and the table
// keeps such runs compactly: positions are grouped in blocks of 64, and a block that holds
// enough of them is stored as a plain array of 64 values with an occupancy word, found by its
// block number in an array (low block numbers, as a counter gives) or a small hash table.
// Everything else lives in a "loose" open-addressing table of (position, value) slots. A dense
// run therefore costs little more than its values (8 bytes and 1 bit per entry for a 64-bit
// value, against 17 bytes per slot of a hash table kept between 3/8 and 3/4 full), while
// scattered ids still cost one hash slot each. Loose entries of a block move into a block of
// their own when the loose table fills up and at least `kPromoteAt` of them share a block; a
// block that falls below `kDemoteBelow` entries goes back to the loose table. An id is in its
// block when its block exists, else in the loose table, never in both.
//
// The hash tables probe linearly in Robin Hood order and delete by backward shift, so no
// tombstones build up; consecutive positions have consecutive home slots, so a batch of
// consecutive ids touches a few cache lines. Every operation holds one shard's lock only for its
// own step, and walks visit shard by shard, so a walk never blocks writers of other shards and
// writers may insert and erase while it runs (a walk sees each entry as it was when its shard
// was visited); `for_each_in_id_order` alone holds every shard at once. Callbacks run under the
// shard's lock: they must be short and must not call back into the map.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Entries per part when `put_many` sorts a large batch by shard on the pool.
  static constexpr size_t kPartEntries = 32768;
  // A block holds 64 consecutive positions of a shard (4096 consecutive ids of the map).
  static constexpr size_t kBlockBits = 6;
  static constexpr size_t kBlockSlots = size_t{1} << kBlockBits;
  // Loose entries of one block that earn it a block of its own: about where a block of 64-bit
  // values costs less than the loose slots it replaces.
  static constexpr size_t kPromoteAt = 16;
  // A block with fewer entries than this goes back to the loose table.
  static constexpr size_t kDemoteBelow = 4;

  ShardedIdMap() = default;
  ShardedIdMap(const ShardedIdMap&) = delete;
  ShardedIdMap& operator=(const ShardedIdMap&) = delete;

  // Calls `f(const V&)` under the shard's lock when the id is present; returns whether it was.
  template <class F>
  bool visit(uint64_t id, F&& f) const {
    const Shard& s = shard(id);
    std::shared_lock lock(s.mu);
    const V* v = s.table.find(position(id));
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
    return s.table.find(position(id)) != nullptr;
  }

  // Sets the value; returns the value it replaced, if any.
  std::optional<V> put(uint64_t id, V value) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    return s.table.put(position(id), std::move(value));
  }

  // `put(ids[i], value_of(i))` for every i, each shard locked once for all its ids (replaced
  // values are dropped). Ids of one shard go in in their order in `ids`.
  template <class F>
  void put_many(std::span<const uint64_t> ids, F&& value_of) {
    put_many(
        ids.size(), [ids](size_t i) { return ids[i]; }, std::forward<F>(value_of));
  }
  // The same over `n` ids read through `id_of(i)`, for ids that lie elsewhere than in an array
  // of their own (`id_of` and `value_of` are called once for each i, from several threads).
  template <class IdOf, class F>
  void put_many(size_t n, IdOf&& id_of, F&& value_of) {
    // The entries, read once, go into lists by shard: for a large batch in parts on the work
    // pool, each part one range of the input, so that every list stays in input order.
    using Entry = std::pair<uint64_t, V>;  // position, value
    const size_t parts =
        n < kParallelPuts ? 1 : std::min(processor_count(), (n + kPartEntries - 1) / kPartEntries);
    std::vector<std::array<std::vector<Entry>, kShards>> lists(parts);
    auto split = [&](size_t part) -> Result<void> {
      const size_t lo = n * part / parts;
      const size_t hi = n * (part + 1) / parts;
      auto& mine = lists[part];
      for (auto& list : mine) list.reserve((hi - lo) / kShards + 1);
      for (size_t i = lo; i < hi; ++i) {
        const uint64_t id = id_of(i);
        mine[shard_of(id)].emplace_back(position(id), value_of(i));
      }
      return {};
    };
    (void)for_each_index(parts, parts > 1, split);
    auto one_shard = [&](size_t k) -> Result<void> {
      Shard& s = shards_[k];
      std::unique_lock lock(s.mu, std::defer_lock);
      for (auto& part : lists) {
        std::vector<Entry>& list = part[k];
        if (!lock.owns_lock() && !list.empty()) lock.lock();
        for (size_t j = 0; j < list.size();) {
          // The entries that follow in the same block (a dense run given in order) go straight
          // into a block made for them, rather than into the loose table and then promoted.
          const uint64_t b = block_of(list[j].first);
          uint64_t slots = 0;
          size_t end = j;
          for (; end < list.size() && block_of(list[end].first) == b; ++end) {
            slots |= uint64_t{1} << slot_in_block(list[end].first);
          }
          s.table.put_run(b, std::span(list).subspan(j, end - j), slots);
          j = end;
        }
      }
      return {};
    };
    // A large batch fills its shards on the work pool: each put is a likely cache miss.
    (void)for_each_index(kShards, n >= kParallelPuts, one_shard);
  }

  // Removes the id; returns its value, if it was present.
  std::optional<V> erase(uint64_t id) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    return s.table.erase(position(id));
  }

  // Calls `f(id, const V&)` for every entry, shard by shard, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t k = 0; k < kShards; ++k) {
      const Shard& s = shards_[k];
      std::shared_lock lock(s.mu);
      s.table.for_each([&](uint64_t pos, const V& v) { f(id_of(pos, k), v); });
    }
  }

  // Calls `f(id, const V&)` for every entry in ascending id order, holding every shard's lock
  // shared for the whole walk (writers wait until it ends). Needs no room for a copy of the
  // entries: dense blocks are walked in place, and only loose entries are listed and sorted.
  template <class F>
  void for_each_in_id_order(F&& f) const {
    std::array<std::shared_lock<std::shared_mutex>, kShards> locks;
    for (size_t k = 0; k < kShards; ++k) locks[k] = std::shared_lock(shards_[k].mu);
    // Block numbers are shared by all shards: block b of every shard covers the ids
    // [b * 4096, (b + 1) * 4096). Walk the blocks any shard has an entry in, in order.
    std::vector<uint64_t> blocks;
    std::array<std::vector<std::pair<uint64_t, const V*>>, kShards> loose;
    for (size_t k = 0; k < kShards; ++k) {
      const Table& t = shards_[k].table;
      t.for_each_block_number([&](uint64_t b) { blocks.push_back(b); });
      loose[k] = t.sorted_loose();
      for (const auto& [pos, v] : loose[k]) {
        if (blocks.empty() || blocks.back() != block_of(pos)) blocks.push_back(block_of(pos));
      }
    }
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    std::array<size_t, kShards> next_loose{};
    std::array<const typename Table::BlockRef*, kShards> here{};
    std::vector<std::pair<uint64_t, const V*>> mixed;
    for (const uint64_t b : blocks) {
      bool any_loose = false;
      for (size_t k = 0; k < kShards; ++k) {
        here[k] = shards_[k].table.block(b);
        const auto& l = loose[k];
        any_loose =
            any_loose || (next_loose[k] < l.size() && block_of(l[next_loose[k]].first) == b);
      }
      if (!any_loose) {
        // Position-major, shard-minor is ascending id order.
        for (size_t slot = 0; slot < kBlockSlots; ++slot) {
          const uint64_t pos = (b << kBlockBits) | slot;
          for (size_t k = 0; k < kShards; ++k) {
            if (here[k] != nullptr && here[k]->has(slot)) f(id_of(pos, k), here[k]->at(slot));
          }
        }
        continue;
      }
      mixed.clear();
      for (size_t k = 0; k < kShards; ++k) {
        if (here[k] != nullptr) {
          here[k]->for_each(
              b, [&](uint64_t pos, const V& v) { mixed.emplace_back(id_of(pos, k), &v); });
        }
        const auto& l = loose[k];
        for (size_t& i = next_loose[k]; i < l.size() && block_of(l[i].first) == b; ++i) {
          mixed.emplace_back(id_of(l[i].first, k), l[i].second);
        }
      }
      std::sort(mixed.begin(), mixed.end(),
                [](const auto& x, const auto& y) { return x.first < y.first; });
      for (const auto& [id, v] : mixed) f(id, *v);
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

  // Exchanges the entries with `other`'s, shard by shard, each pair of shards under both
  // locks. A walk or a writer of either map meanwhile may meet some shards exchanged and others
  // not yet: callers keep out whoever that would mislead.
  void swap_contents(ShardedIdMap& other) {
    for (size_t i = 0; i < kShards; ++i) {
      std::scoped_lock lock(shards_[i].mu, other.shards_[i].mu);
      std::swap(shards_[i].table, other.shards_[i].table);
    }
  }

  // Spreads an expected total over the shards before a bulk load (sizes each shard's block
  // directory for a dense run of that many ids).
  void reserve(size_t total) {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.table.reserve_blocks(total / kShards / kBlockSlots + 1);
    }
  }

  // The bytes the map's tables and blocks take from the heap (their sizes, not counting the
  // allocator's rounding); values' own heap blocks are not counted.
  size_t memory_bytes() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.table.memory_bytes();
    }
    return n;
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;  // no position or block number is all ones

  static uint64_t position(uint64_t id) { return id >> kShardBits; }
  static uint64_t id_of(uint64_t pos, size_t shard) { return (pos << kShardBits) | shard; }
  static uint64_t block_of(uint64_t pos) { return pos >> kBlockBits; }
  static size_t slot_in_block(uint64_t pos) { return static_cast<size_t>(pos & (kBlockSlots - 1)); }

  // An open-addressing table from a key (never `kEmpty`) to a `T`: a power-of-two size, at most
  // 3/4 full. Robin Hood order: a key farther from its home slot than a slot's resident takes
  // the slot and the resident moves on, so a search stops at the first resident nearer its home
  // than the key would be, and an erase shifts back only the members displaced behind it. Keys
  // are mostly dense runs, each of which sits at its home; the high bits are mixed in so that
  // runs far apart still spread.
  template <class T>
  class FlatTable {
   public:
    size_t size() const { return size_; }
    size_t capacity() const { return slots_.size(); }
    size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }
    // Whether one more entry would pass 3/4 of the slots.
    bool full_for_one_more() const { return (size_ + 1) * 4 > capacity() * 3; }

    T* find(uint64_t key) {
      const size_t i = locate(key);
      return i == kNone ? nullptr : &slots_[i].value;
    }
    const T* find(uint64_t key) const {
      const size_t i = locate(key);
      return i == kNone ? nullptr : &slots_[i].value;
    }

    // Adds an absent key, growing first when needed.
    T& insert_new(uint64_t key, T value) {
      if (full_for_one_more()) grow(capacity() == 0 ? 8 : capacity() * 2);
      ++size_;
      return place(key, std::move(value));
    }

    std::optional<T> erase(uint64_t key) {
      const size_t i = locate(key);
      if (i == kNone) return std::nullopt;
      std::optional<T> old(std::move(slots_[i].value));
      // Backward shift: the members after the hole that sit past their home move one slot
      // back, up to an empty slot or a member at its home.
      size_t hole = i;
      for (size_t j = (i + 1) & mask_; slots_[j].key != kEmpty && distance(j) > 0;
           j = (j + 1) & mask_) {
        slots_[hole].key = slots_[j].key;
        slots_[hole].value = std::move(slots_[j].value);
        hole = j;
      }
      slots_[hole].key = kEmpty;
      slots_[hole].value = T();
      --size_;
      return old;
    }

    template <class F>
    void for_each(F&& f) const {
      for (const Slot& s : slots_) {
        if (s.key != kEmpty) f(s.key, s.value);
      }
    }

    // Makes room for `n` entries without growing.
    void reserve(size_t n) {
      size_t cap = capacity() == 0 ? 8 : capacity();
      while (n * 4 > cap * 3) cap *= 2;
      if (cap != capacity()) grow(cap);
    }

    void grow(size_t cap) {
      std::vector<Slot> slots(cap);
      std::swap(slots, slots_);
      mask_ = cap - 1;
      for (Slot& s : slots) {
        if (s.key != kEmpty) place(s.key, std::move(s.value));
      }
    }

   private:
    struct Slot {
      uint64_t key = kEmpty;
      T value{};
    };

    static constexpr size_t kNone = SIZE_MAX;

    size_t home(uint64_t key) const {
      return static_cast<size_t>(key + (key >> 20) * 0x9E3779B97F4A7C15ull) & mask_;
    }
    // How far the member at slot `i` sits past its home slot.
    size_t distance(size_t i) const { return (i - home(slots_[i].key)) & mask_; }

    // The key's slot, or kNone.
    size_t locate(uint64_t key) const {
      if (size_ == 0) return kNone;
      size_t i = home(key);
      for (size_t d = 0;; ++d, i = (i + 1) & mask_) {
        const uint64_t resident = slots_[i].key;
        if (resident == key) return i;  // never kEmpty
        if (resident == kEmpty || distance(i) < d) return kNone;
      }
    }

    // Places an absent key (there is room): Robin Hood insertion. Returns the key's value.
    T& place(uint64_t key, T value) {
      size_t i = home(key);
      size_t placed = kNone;
      for (size_t d = 0;; ++d, i = (i + 1) & mask_) {
        if (slots_[i].key == kEmpty) {
          slots_[i].key = key;
          slots_[i].value = std::move(value);
          return slots_[placed == kNone ? i : placed].value;
        }
        if (const size_t resident = distance(i); resident < d) {
          std::swap(key, slots_[i].key);
          std::swap(value, slots_[i].value);
          if (placed == kNone) placed = i;
          d = resident;
        }
      }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
  };

  // One shard's entries: blocks found through the directory, and the loose table.
  class Table {
   public:
    // A block's values and which of its 64 slots hold one.
    struct BlockRef {
      uint64_t bits = 0;
      std::unique_ptr<std::array<V, kBlockSlots>> values;

      bool has(size_t slot) const { return ((bits >> slot) & 1) != 0; }
      const V& at(size_t slot) const { return (*values)[slot]; }
      template <class F>
      void for_each(uint64_t b, F&& f) const {
        for (uint64_t left = bits; left != 0; left &= left - 1) {
          const size_t slot = static_cast<size_t>(std::countr_zero(left));
          f((b << kBlockBits) | slot, (*values)[slot]);
        }
      }
    };

    size_t size() const { return size_; }

    const V* find(uint64_t pos) const {
      if (const BlockRef* b = block(block_of(pos))) {
        const size_t slot = slot_in_block(pos);
        return b->has(slot) ? &(*b->values)[slot] : nullptr;
      }
      return loose_.find(pos);
    }

    // Block `b`, or nullptr.
    const BlockRef* block(uint64_t b) const {
      if (b < direct_.size()) return direct_[b].values ? &direct_[b] : nullptr;
      return hashed_.size() == 0 ? nullptr : hashed_.find(b);
    }
    BlockRef* block(uint64_t b) {
      return const_cast<BlockRef*>(static_cast<const Table&>(*this).block(b));
    }

    std::optional<V> put(uint64_t pos, V value) {
      if (BlockRef* b = block(block_of(pos))) {
        return block_put(*b, slot_in_block(pos), std::move(value));
      }
      if (V* v = loose_.find(pos)) {
        std::optional<V> old(std::move(*v));
        *v = std::move(value);
        return old;
      }
      if (loose_.full_for_one_more()) {
        promote();
        if (BlockRef* b = block(block_of(pos))) {
          return block_put(*b, slot_in_block(pos), std::move(value));
        }
        // Grow unless the promotion left the table at most half full, so that promotions that
        // free little cannot follow each other at every insertion.
        if ((loose_.size() + 1) * 2 > loose_.capacity()) {
          loose_.grow(loose_.capacity() == 0 ? 8 : loose_.capacity() * 2);
        }
      }
      loose_.insert_new(pos, std::move(value));
      ++size_;
      return std::nullopt;
    }

    std::optional<V> erase(uint64_t pos) {
      if (BlockRef* b = block(block_of(pos))) {
        const size_t slot = slot_in_block(pos);
        if (!b->has(slot)) return std::nullopt;
        std::optional<V> old(std::move((*b->values)[slot]));
        (*b->values)[slot] = V();
        b->bits &= ~(uint64_t{1} << slot);
        --size_;
        if (static_cast<size_t>(std::popcount(b->bits)) < kDemoteBelow) demote(block_of(pos));
        return old;
      }
      std::optional<V> old = loose_.erase(pos);
      if (old) --size_;
      return old;
    }

    // Calls `f(position, const V&)` for every entry.
    template <class F>
    void for_each(F&& f) const {
      for_each_block([&](uint64_t b, const BlockRef& ref) { ref.for_each(b, f); });
      loose_.for_each(f);
    }

    template <class F>
    void for_each_block_number(F&& f) const {
      for_each_block([&](uint64_t b, const BlockRef&) { f(b); });
    }

    // The loose entries as (position, value), ascending.
    std::vector<std::pair<uint64_t, const V*>> sorted_loose() const {
      std::vector<std::pair<uint64_t, const V*>> out;
      out.reserve(loose_.size());
      loose_.for_each([&](uint64_t pos, const V& v) { out.emplace_back(pos, &v); });
      std::sort(out.begin(), out.end(),
                [](const auto& x, const auto& y) { return x.first < y.first; });
      return out;
    }

    // Puts `run`, (position, value) entries of block `b` whose slots `slots` marks: into the
    // block, made for them when they fill at least `kPromoteAt` of its slots, else one by one.
    void put_run(uint64_t b, std::span<std::pair<uint64_t, V>> run, uint64_t slots) {
      if (static_cast<size_t>(std::popcount(slots)) >= kPromoteAt) make_block(b);
      if (BlockRef* ref = block(b)) {
        for (auto& [pos, value] : run) (void)block_put(*ref, slot_in_block(pos), std::move(value));
        return;
      }
      for (auto& [pos, value] : run) (void)put(pos, std::move(value));
    }

    // Makes block `b` when it is not there, moving the block's loose entries into it.
    void make_block(uint64_t b) {
      if (block(b) != nullptr) return;
      BlockRef ref;
      ref.values = std::make_unique<std::array<V, kBlockSlots>>();
      for (size_t slot = 0; slot < kBlockSlots && loose_.size() > 0; ++slot) {
        if (auto v = loose_.erase((b << kBlockBits) | slot)) {
          (*ref.values)[slot] = std::move(*v);
          ref.bits |= uint64_t{1} << slot;
        }
      }
      add_block(b, std::move(ref));
    }

    void reserve_blocks(size_t n) {
      if (n > direct_.size()) direct_.resize(n);
    }

    size_t memory_bytes() const {
      return direct_.capacity() * sizeof(BlockRef) + hashed_.memory_bytes() +
             loose_.memory_bytes() + blocks_ * sizeof(std::array<V, kBlockSlots>);
    }

   private:
    std::optional<V> block_put(BlockRef& b, size_t slot, V value) {
      V& v = (*b.values)[slot];
      if (b.has(slot)) {
        std::optional<V> old(std::move(v));
        v = std::move(value);
        return old;
      }
      v = std::move(value);
      b.bits |= uint64_t{1} << slot;
      ++size_;
      return std::nullopt;
    }

    // Moves the loose entries of every block that holds at least `kPromoteAt` of them into a
    // block of its own.
    void promote() {
      std::vector<uint64_t> blocks;
      blocks.reserve(loose_.size());
      loose_.for_each([&](uint64_t pos, const V&) { blocks.push_back(block_of(pos)); });
      std::sort(blocks.begin(), blocks.end());
      for (size_t i = 0; i < blocks.size();) {
        size_t j = i;
        while (j < blocks.size() && blocks[j] == blocks[i]) ++j;
        if (j - i >= kPromoteAt) make_block(blocks[i]);
        i = j;
      }
    }

    // Moves a block's entries back into the loose table and drops the block.
    void demote(uint64_t b) {
      std::optional<BlockRef> ref = remove_block(b);
      for (uint64_t left = ref->bits; left != 0; left &= left - 1) {
        const size_t slot = static_cast<size_t>(std::countr_zero(left));
        loose_.insert_new((b << kBlockBits) | slot, std::move((*ref->values)[slot]));
      }
    }

    template <class F>
    void for_each_block(F&& f) const {
      for (uint64_t b = 0; b < direct_.size(); ++b) {
        if (direct_[b].values) f(b, direct_[b]);
      }
      hashed_.for_each(f);
    }

    // Blocks of low numbers sit in `direct_`, indexed by block number, as long as it stays
    // within about twice the blocks the shard holds; the rest are found by hash. Ids from a
    // counter keep every block direct, so a lookup costs no probe.
    void add_block(uint64_t b, BlockRef ref) {
      ++blocks_;
      const uint64_t room = 2 * blocks_ + kDirectSlack;
      if (b >= direct_.size() && b < room) {
        const size_t grown = static_cast<size_t>(
            std::min<uint64_t>(std::max<uint64_t>(b + 1, 2 * direct_.size()), room));
        direct_.resize(grown);
        // Hashed blocks the direct array now covers move into it.
        std::vector<uint64_t> moving;
        hashed_.for_each([&](uint64_t k, const BlockRef&) {
          if (k < grown) moving.push_back(k);
        });
        for (uint64_t k : moving) direct_[k] = std::move(*hashed_.erase(k));
      }
      if (b < direct_.size()) {
        direct_[b] = std::move(ref);
      } else {
        hashed_.insert_new(b, std::move(ref));
      }
    }
    std::optional<BlockRef> remove_block(uint64_t b) {
      --blocks_;
      if (b < direct_.size()) return std::exchange(direct_[b], BlockRef());
      return hashed_.erase(b);
    }

    static constexpr uint64_t kDirectSlack = 16;

    std::vector<BlockRef> direct_;  // absent blocks have no values
    FlatTable<BlockRef> hashed_;
    size_t blocks_ = 0;
    FlatTable<V> loose_;
    size_t size_ = 0;  // entries in blocks and loose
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
