// DocCache: the process-wide cache of decoded documents, shared by every collection of every
// database the process opens.
//
// The cache has 16 shards; a key (document id, collection key) lives in shard `id & 15`, so one
// collection's documents spread over all shards. Each shard is a mutex guarding a least-recently-
// used map that is created on the shard's first insertion with the per-shard capacity of that
// moment. Values are shared, read-only documents: a hit costs one reference-count increment, and
// a caller keeps a returned document alive after it is evicted.
//
// Besides its entry count, each shard keeps within a byte budget (1/16 of the cache's): every
// entry is charged the memory its document takes (`document_footprint`) plus the entry's own,
// and least recently used entries leave until a new one fits. A document larger than a whole
// shard's budget is not cached at all (a put of it drops the id's older entry).
//
// A collection tells its entries apart by a collection key taken at every open from one
// process-wide counter (shared with DocBytesCache), so a collection opened again never finds the
// entries of its previous life; they age out.
//
// Every operation may be called from any thread at once. Each shard's mutex is held only for the
// map operation; counters, the per-shard capacity and the key counter are atomics. Documents that
// leave the cache are released after the shard is unlocked.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "settings.h"
#include "util/json.h"

namespace talvo {

// A new collection key from the counter shared by DocCache and DocBytesCache handles: 1 for the
// first handle of the process, then 2, 3, ...
uint64_t next_collection_key();

// The per-shard capacity for a total size: total / 16, at least 1.
inline uint64_t per_shard_capacity(uint64_t total) {
  uint64_t per = total / 16;
  return per == 0 ? 1 : per;
}

// The bytes a decoded document takes in memory: its value and every heap block of its tree
// (strings past the inline size, long number texts, arrays' and objects' element storage, the
// lookup index of large objects), as the allocator was asked for them. An estimate: allocator
// rounding is not counted.
uint64_t document_footprint(const JsonValue& doc);

namespace cache_detail {

// What one cache entry is charged besides its value's memory: the entry, its index slots and the
// shared value's control block.
inline constexpr uint64_t kEntryOverhead = 96;

inline uint64_t entry_cost(const std::shared_ptr<const JsonValue>& doc) {
  return kEntryOverhead + (doc ? document_footprint(*doc) : 0);
}
inline uint64_t entry_cost(const std::shared_ptr<const std::string>& bytes) {
  return kEntryOverhead + sizeof(std::string) +
         (bytes && bytes->capacity() > std::string().capacity() ? bytes->capacity() + 1 : 0);
}

// Holds a process-wide object that is never destroyed, so threads still running at exit can
// use it safely.
template <class T>
union NoDestroy {
  template <class... A>
  explicit NoDestroy(A&&... a) : value(std::forward<A>(a)...) {}
  ~NoDestroy() {}
  T value;
};

// The sharded LRU structure both caches share; `V` is a shared pointer type.
template <class V>
class ShardedLru {
 public:
  static constexpr size_t kShards = 16;

  ShardedLru(uint64_t per_shard, uint64_t per_shard_bytes)
      : per_shard_(per_shard), per_shard_bytes_(per_shard_bytes) {}
  ShardedLru(const ShardedLru&) = delete;
  ShardedLru& operator=(const ShardedLru&) = delete;

  V get(uint64_t id, uint64_t ck) {
    V found;
    {
      Shard& s = shard(id);
      std::lock_guard lock(s.mu);
      if (s.map) {
        const uint32_t p = s.map->find(Key{id, ck});
        if (p != kNil) {
          s.map->touch(p);
          found = s.map->entries[p].value;
        }
      }
    }
    (found ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
    return found;
  }

  // A writer's put: also advances the id's write counter, so that fills which read the
  // document before this write are refused.
  void put(uint64_t id, uint64_t ck, V value) {
    const uint64_t cost = entry_cost(value);
    Released released;  // dropped after the unlock
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    bump(s, id);
    insert_locked(s, id, ck, std::move(value), cost, released);
  }

  // Writers' puts of many entries, as `put` of each in turn would leave the cache, with each
  // shard locked once. Several threads may share the work: each `run` takes whole shards, one
  // at a time, until none is left, so a thread that comes free joins in without a pool start.
  // What leaves the cache is appended to the runner's `released`, for the caller to drop where
  // it costs least (freeing documents is most of a full cache's fill).
  class BatchPut {
   public:
    BatchPut(ShardedLru& lru, std::span<const uint64_t> ids, uint64_t ck, std::span<V> values)
        : lru_(lru), ids_(ids), ck_(ck), values_(values) {
      for (size_t i = 0; i < ids.size(); ++i) {
        by_shard_[ids[i] & (kShards - 1)].push_back(static_cast<uint32_t>(i));
      }
    }
    BatchPut(const BatchPut&) = delete;
    BatchPut& operator=(const BatchPut&) = delete;

    // `taken`, when given, runs after each shard this runner takes and before it fills it.
    void run(std::vector<V>& released, const std::function<void()>& taken = {}) {
      std::vector<uint64_t> costs;
      auto release = [&](V v) {
        if (v) released.push_back(std::move(v));
      };
      for (size_t k; (k = next_.fetch_add(1, std::memory_order_relaxed)) < kShards;) {
        if (by_shard_[k].empty()) continue;
        if (taken) taken();
        costs.clear();  // weighed before the lock is taken
        for (uint32_t i : by_shard_[k]) costs.push_back(entry_cost(values_[i]));
        Shard& s = lru_.shards_[k];
        std::lock_guard lock(s.mu);
        for (size_t j = 0; j < by_shard_[k].size(); ++j) {
          const uint32_t i = by_shard_[k][j];
          bump(s, ids_[i]);
          lru_.insert_locked(s, ids_[i], ck_, std::move(values_[i]), costs[j], release);
        }
      }
    }

   private:
    ShardedLru& lru_;
    std::span<const uint64_t> ids_;
    uint64_t ck_;
    std::span<V> values_;
    std::array<std::vector<uint32_t>, kShards> by_shard_;
    std::atomic<size_t> next_{0};
  };

  void put_batch(std::span<const uint64_t> ids, uint64_t ck, std::span<V> values,
                 std::vector<V>& released) {
    BatchPut batch(*this, ids, ck, values);
    batch.run(released);
  }

  // The id's write counter now: a reader takes it before it reads the stored bytes it will
  // fill with.
  uint64_t write_ticket(uint64_t id) const {
    return shard(id).writes[stripe(id)].load(std::memory_order_acquire);
  }

  // A reader's fill: inserts like `put`, unless a writer has put or removed an entry of the
  // id's stripe since `ticket` was taken (the value may then be older than the store's).
  // Returns whether the value went in.
  // A document too large for the byte budget is not cached either (false).
  bool fill(uint64_t id, uint64_t ck, V value, uint64_t ticket) {
    const uint64_t cost = entry_cost(value);
    Released released;
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    if (s.writes[stripe(id)].load(std::memory_order_relaxed) != ticket) {
      released(std::move(value));
      return false;
    }
    return insert_locked(s, id, ck, std::move(value), cost, released);
  }

  // A writer's removal: also advances the id's write counter (see `put`).
  void remove(uint64_t id, uint64_t ck) {
    V released;
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    bump(s, id);
    if (!s.map) return;
    const uint32_t p = s.map->find(Key{id, ck});
    if (p != kNil) released = s.map->erase(p);
  }

  void set_capacity(uint64_t total) {
    const uint64_t per = per_shard_capacity(total);
    per_shard_.store(per, std::memory_order_relaxed);
    for (Shard& s : shards_) {
      std::vector<V> evicted;  // released after the unlock
      std::lock_guard lock(s.mu);
      if (!s.map || s.map->capacity == per) continue;
      Map& m = *s.map;
      while (m.count > per) evicted.push_back(m.erase(m.tail));
      if (!evicted.empty()) m.compact();  // give back the room no longer needed
      m.capacity = per;
    }
  }

  uint64_t per_shard() const { return per_shard_.load(std::memory_order_relaxed); }
  uint64_t per_shard_bytes() const { return per_shard_bytes_; }
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

  // Entries held by one shard, and by all shards.
  size_t shard_size(size_t shard_index) const {
    const Shard& s = shards_[shard_index];
    std::lock_guard lock(s.mu);
    return s.map ? s.map->count : 0;
  }
  size_t size() const {
    size_t n = 0;
    for (size_t i = 0; i < kShards; ++i) n += shard_size(i);
    return n;
  }
  // The bytes charged to one shard's entries, and to all shards'.
  uint64_t shard_bytes(size_t shard_index) const {
    const Shard& s = shards_[shard_index];
    std::lock_guard lock(s.mu);
    return s.map ? s.map->bytes : 0;
  }
  uint64_t bytes() const {
    uint64_t n = 0;
    for (size_t i = 0; i < kShards; ++i) n += shard_bytes(i);
    return n;
  }

 private:
  struct Key {
    uint64_t id;
    uint64_t ck;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      // Ids of one shard share their low bits; mix both halves so buckets still spread.
      uint64_t h = (k.id >> 4) * 0x9E3779B97F4A7C15ull ^ k.ck * 0xC2B2AE3D27D4EB4Full;
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  static constexpr uint32_t kNil = UINT32_MAX;
  struct Entry {
    Key key;
    V value;
    uint64_t cost = 0;      // bytes charged to the shard's budget
    uint32_t newer = kNil;  // toward the most recently used
    uint32_t older = kNil;  // toward the least recently used
  };
  // One shard's entries live in one array, chained into the recency list by position, with an
  // open-addressing index (linear probing) from key to position. A busy shard's lookups then
  // touch two compact arrays instead of chasing list and bucket nodes across the heap.
  struct Map {
    explicit Map(uint64_t cap) : capacity(cap) {}
    uint64_t capacity;
    size_t count = 0;
    uint64_t bytes = 0;  // the entries' costs
    std::vector<Entry> entries;
    std::vector<uint32_t> vacant;  // positions of removed entries, reused first
    uint32_t head = kNil;          // most recently used
    uint32_t tail = kNil;          // least recently used
    // Position + 1 of an entry, 0 for an empty slot; a power of two, at most half full.
    std::vector<uint32_t> slots;

    size_t home(const Key& k) const { return KeyHash{}(k) & (slots.size() - 1); }

    uint32_t find(const Key& k) const {
      if (slots.empty()) return kNil;
      const size_t mask = slots.size() - 1;
      for (size_t i = home(k);; i = (i + 1) & mask) {
        const uint32_t v = slots[i];
        if (v == 0) return kNil;
        if (entries[v - 1].key == k) return v - 1;
      }
    }

    void unlink(uint32_t p) {
      Entry& e = entries[p];
      (e.newer == kNil ? head : entries[e.newer].older) = e.older;
      (e.older == kNil ? tail : entries[e.older].newer) = e.newer;
      e.newer = e.older = kNil;
    }
    void push_front(uint32_t p) {
      Entry& e = entries[p];
      e.newer = kNil;
      e.older = head;
      (head == kNil ? tail : entries[head].newer) = p;
      head = p;
    }
    void touch(uint32_t p) {
      if (head == p) return;
      unlink(p);
      push_front(p);
    }

    // Places an entry's key; the index has room (see `add`).
    void index_insert(uint32_t p) {
      const size_t mask = slots.size() - 1;
      size_t i = home(entries[p].key);
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = p + 1;
    }
    // Removes the key's slot and shifts later members of its probe run back into the hole, so
    // lookups need no tombstones.
    void index_erase(uint32_t p) {
      const size_t mask = slots.size() - 1;
      size_t hole = home(entries[p].key);
      while (slots[hole] != p + 1) hole = (hole + 1) & mask;
      for (size_t j = (hole + 1) & mask; slots[j] != 0; j = (j + 1) & mask) {
        const size_t h = home(entries[slots[j] - 1].key);
        // The member at j may move to the hole unless its home lies cyclically in (hole, j].
        const bool stays = hole < j ? (h > hole && h <= j) : (h > hole || h <= j);
        if (stays) continue;
        slots[hole] = slots[j];
        hole = j;
      }
      slots[hole] = 0;
    }
    void rebuild_index(size_t size) {
      slots.assign(size, 0);
      const size_t mask = size - 1;
      for (uint32_t p = head; p != kNil; p = entries[p].older) {
        size_t i = home(entries[p].key);
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = p + 1;
      }
    }

    // A new entry as the most recently used (the key must be absent).
    void add(const Key& key, V value, uint64_t cost) {
      // Grown before the entry is linked: the rebuild indexes the entries in the list.
      if ((count + 1) * 2 > slots.size()) rebuild_index(std::max<size_t>(16, slots.size() * 2));
      uint32_t p;
      if (!vacant.empty()) {
        p = vacant.back();
        vacant.pop_back();
        entries[p].key = key;
        entries[p].value = std::move(value);
        entries[p].cost = cost;
      } else {
        p = static_cast<uint32_t>(entries.size());
        entries.push_back(Entry{key, std::move(value), cost});
      }
      push_front(p);
      index_insert(p);
      ++count;
      bytes += cost;
    }
    // Takes the entry out and returns its value.
    V erase(uint32_t p) {
      index_erase(p);
      unlink(p);
      vacant.push_back(p);
      --count;
      bytes -= entries[p].cost;
      return std::exchange(entries[p].value, V());
    }
    // Gives the least recently used entry a new key and value and makes it the most recent.
    V reuse_tail(const Key& key, V value, uint64_t cost) {
      const uint32_t p = tail;
      index_erase(p);
      V old = std::exchange(entries[p].value, std::move(value));
      bytes = bytes - entries[p].cost + cost;
      entries[p].cost = cost;
      entries[p].key = key;
      touch(p);
      index_insert(p);
      return old;
    }
    // Packs the entries in recency order and sizes the index to them.
    void compact() {
      std::vector<Entry> packed;
      packed.reserve(count);
      for (uint32_t p = head; p != kNil; p = entries[p].older) {
        packed.push_back(Entry{entries[p].key, std::move(entries[p].value), entries[p].cost});
      }
      entries = std::move(packed);
      vacant.clear();
      head = tail = kNil;
      for (uint32_t p = 0; p < entries.size(); ++p) {
        entries[p].older = p + 1 < entries.size() ? p + 1 : kNil;
        entries[p].newer = p == 0 ? kNil : p - 1;
      }
      if (!entries.empty()) {
        head = 0;
        tail = static_cast<uint32_t>(entries.size() - 1);
      }
      size_t size = 16;
      while (size < 2 * count) size *= 2;
      rebuild_index(size);
    }
  };

  // Write counters per shard, striped by id so that one write refuses few unrelated fills.
  static constexpr size_t kStripes = 16;
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::optional<Map> map;
    // Advanced under `mu` by every writer's put and remove; read without it for tickets.
    std::array<std::atomic<uint64_t>, kStripes> writes{};
  };

  static size_t stripe(uint64_t id) { return (id / kShards) % kStripes; }
  static void bump(Shard& s, uint64_t id) {
    s.writes[stripe(id)].fetch_add(1, std::memory_order_release);
  }
  Shard& shard(uint64_t id) { return shards_[id & (kShards - 1)]; }
  const Shard& shard(uint64_t id) const { return shards_[id & (kShards - 1)]; }

  // Values leaving a shard, dropped by the caller once the shard is unlocked; one needs no
  // allocation.
  struct Released {
    V one;
    std::vector<V> more;
    void operator()(V v) {
      if (!one) {
        one = std::move(v);
      } else if (v) {
        more.push_back(std::move(v));
      }
    }
  };

  // Under the shard's lock: inserts or replaces the entry (charged `cost` bytes) as the most
  // recently used, evicting least recently used entries while the shard is full or over its
  // byte budget; everything that leaves goes to `release`. A value costing more than the whole
  // budget is not kept, and the key's older entry goes too. Returns whether the value went in.
  template <class Release>
  bool insert_locked(Shard& s, uint64_t id, uint64_t ck, V value, uint64_t cost,
                     Release&& release) {
    uint64_t cap = per_shard_.load(std::memory_order_relaxed);
    if (cap == 0) cap = 1;
    const uint64_t budget = per_shard_bytes_;
    if (!s.map) s.map.emplace(cap);
    Map& m = *s.map;
    const Key key{id, ck};
    const uint32_t p = m.find(key);
    if (cost > budget) {
      if (p != kNil) release(m.erase(p));
      release(std::move(value));
      return false;
    }
    if (p != kNil) {
      Entry& e = m.entries[p];
      m.bytes = m.bytes - e.cost + cost;
      e.cost = cost;
      release(std::exchange(e.value, std::move(value)));
      m.touch(p);
      while (m.bytes > budget && m.tail != p) release(m.erase(m.tail));
      return true;
    }
    while (m.tail != kNil && (m.count >= m.capacity || m.bytes + cost > budget)) {
      if (m.bytes - m.entries[m.tail].cost + cost <= budget) {
        // One eviction makes room: the least recently used entry takes the new key.
        release(m.reuse_tail(key, std::move(value), cost));
        return true;
      }
      release(m.erase(m.tail));
    }
    m.add(key, std::move(value), cost);
    return true;
  }

  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> per_shard_;
  const uint64_t per_shard_bytes_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

// A collection's handle on cache `C`: the shared cache, the collection's key and its own hit and
// miss counters (counted by the collection after each lookup). Movable, not copyable.
template <class C>
struct Handle {
  std::shared_ptr<C> cache;
  uint64_t collection_key = 0;
  // Statistics, counted also by reads through a const collection.
  mutable std::atomic<uint64_t> hits{0};
  mutable std::atomic<uint64_t> misses{0};

  Handle(std::shared_ptr<C> c, uint64_t key) : cache(std::move(c)), collection_key(key) {}
  Handle(Handle&& o) noexcept
      : cache(std::move(o.cache)),
        collection_key(o.collection_key),
        hits(o.hits.load(std::memory_order_relaxed)),
        misses(o.misses.load(std::memory_order_relaxed)) {}
  Handle& operator=(Handle&& o) noexcept {
    cache = std::move(o.cache);
    collection_key = o.collection_key;
    hits.store(o.hits.load(std::memory_order_relaxed), std::memory_order_relaxed);
    misses.store(o.misses.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

}  // namespace cache_detail

// A shared, read-only decoded document.
using SharedDocument = std::shared_ptr<const JsonValue>;

class DocCache;
using DocCacheHandle = cache_detail::Handle<DocCache>;

class DocCache : public std::enable_shared_from_this<DocCache> {
 public:
  // The process-wide cache, made on first call with the per-shard capacity from
  // `doc_cache_size()` and the byte budget from `doc_cache_bytes()` (each read once per
  // process); never destroyed.
  static const std::shared_ptr<DocCache>& global();

  // A cache of its own with `total` entries over the 16 shards (per-shard total / 16, at
  // least 1) and a budget of `total_bytes` (per shard 1/16). The engine uses `global()`; this is
  // for embedders and tests.
  static std::shared_ptr<DocCache> create(uint64_t total,
                                          uint64_t total_bytes = kDefaultDocCacheBytes);

  DocCache(const DocCache&) = delete;
  DocCache& operator=(const DocCache&) = delete;

  // A collection's handle with a fresh collection key.
  DocCacheHandle handle() { return DocCacheHandle(shared_from_this(), next_collection_key()); }

  // The cached document, or nullptr. Counts a hit or a miss.
  SharedDocument get(uint64_t doc_id, uint64_t collection_key) {
    return lru_.get(doc_id, collection_key);
  }
  // Inserts or replaces the entry as the most recently used, evicting least recently used
  // entries while the shard is full or over its byte budget (a document over the whole
  // shard's budget is not kept, and the id's older entry is dropped).
  void put(uint64_t doc_id, uint64_t collection_key, SharedDocument doc) {
    lru_.put(doc_id, collection_key, std::move(doc));
  }
  // `put` of docs[i] under ids[i] for each i in turn, each shard locked once; the documents
  // that leave the cache are appended to `released` (see ShardedLru::put_batch).
  void put_batch(std::span<const uint64_t> doc_ids, uint64_t collection_key,
                 std::span<SharedDocument> docs, std::vector<SharedDocument>& released) {
    lru_.put_batch(doc_ids, collection_key, docs, released);
  }
  // The same put, shared by the threads that call `run` on it (see ShardedLru::BatchPut).
  using BatchPut = cache_detail::ShardedLru<SharedDocument>::BatchPut;
  std::unique_ptr<BatchPut> batch_put(std::span<const uint64_t> doc_ids, uint64_t collection_key,
                                      std::span<SharedDocument> docs) {
    return std::make_unique<BatchPut>(lru_, doc_ids, collection_key, docs);
  }
  // Drops the entry; nothing happens when it is absent. Counters are unchanged.
  void remove(uint64_t doc_id, uint64_t collection_key) { lru_.remove(doc_id, collection_key); }

  // Reader fills. `put` and `remove` are for writers, which call them after the record store
  // holds the new version. A reader that decoded a document it read from the store fills the
  // cache with `fill`, passing the ticket it took before reading the stored bytes: the fill is
  // refused when a writer put or removed the id (or an id sharing its counter) meanwhile, so a
  // slow reader never puts an old version back over a writer's.
  uint64_t write_ticket(uint64_t doc_id) const { return lru_.write_ticket(doc_id); }
  bool fill(uint64_t doc_id, uint64_t collection_key, SharedDocument doc, uint64_t ticket) {
    return lru_.fill(doc_id, collection_key, std::move(doc), ticket);
  }

  // Sets the per-shard capacity to total / 16 (at least 1) and trims every larger shard to its
  // most recently used entries.
  void set_capacity(uint64_t total) { lru_.set_capacity(total); }

  uint64_t per_shard_capacity() const { return lru_.per_shard(); }
  uint64_t per_shard_bytes() const { return lru_.per_shard_bytes(); }
  uint64_t hits() const { return lru_.hits(); }
  uint64_t misses() const { return lru_.misses(); }
  size_t size() const { return lru_.size(); }
  size_t shard_size(size_t shard_index) const { return lru_.shard_size(shard_index); }
  // The bytes the entries are charged (see above), in one shard and in all.
  uint64_t shard_bytes(size_t shard_index) const { return lru_.shard_bytes(shard_index); }
  uint64_t bytes() const { return lru_.bytes(); }

 private:
  struct Private {};

 public:
  DocCache(Private, uint64_t per_shard, uint64_t per_shard_bytes)
      : lru_(per_shard, per_shard_bytes) {}

 private:
  cache_detail::ShardedLru<SharedDocument> lru_;
};

}  // namespace talvo
