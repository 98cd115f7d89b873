// DocBytesCache: the process-wide cache of stored document bytes, built like DocCache (16 shards
// by `id & 15`, per-shard LRU maps within an entry count and a byte budget, collection keys from
// the same counter).
//
// The system creates it, hands collections their handles and removes entries when documents
// change, but nothing inserts into it, so it stays empty and its counters stay 0. Every operation
// may be called from any thread at once.
#pragma once

#include <memory>
#include <string>

#include "settings.h"
#include "storage/doc_cache.h"

namespace talvo {

// Shared, read-only stored bytes.
using SharedBytes = std::shared_ptr<const std::string>;

class DocBytesCache;
using DocBytesCacheHandle = cache_detail::Handle<DocBytesCache>;

class DocBytesCache : public std::enable_shared_from_this<DocBytesCache> {
 public:
  // The process-wide cache, made on first call with the per-shard capacity from
  // `doc_bytes_cache_size()` and the byte budget from `doc_cache_bytes()` (each read once per
  // process); never destroyed.
  static const std::shared_ptr<DocBytesCache>& global();
  // A cache of its own with `total` entries over the 16 shards and a budget of `total_bytes`
  // (for embedders and tests).
  static std::shared_ptr<DocBytesCache> create(uint64_t total,
                                               uint64_t total_bytes = kDefaultDocCacheBytes);

  DocBytesCache(const DocBytesCache&) = delete;
  DocBytesCache& operator=(const DocBytesCache&) = delete;

  // A collection's handle with a fresh collection key (a collection takes its DocCache handle
  // first, then this one, so the two keys differ).
  DocBytesCacheHandle handle() {
    return DocBytesCacheHandle(shared_from_this(), next_collection_key());
  }

  // The same operations as DocCache, over byte strings.
  SharedBytes get(uint64_t doc_id, uint64_t collection_key) {
    return lru_.get(doc_id, collection_key);
  }
  void put(uint64_t doc_id, uint64_t collection_key, SharedBytes bytes) {
    lru_.put(doc_id, collection_key, std::move(bytes));
  }
  // Drops the entry; nothing happens when it is absent.
  void remove(uint64_t doc_id, uint64_t collection_key) { lru_.remove(doc_id, collection_key); }
  void set_capacity(uint64_t total) { lru_.set_capacity(total); }

  uint64_t per_shard_capacity() const { return lru_.per_shard(); }
  uint64_t hits() const { return lru_.hits(); }
  uint64_t misses() const { return lru_.misses(); }
  size_t size() const { return lru_.size(); }
  size_t shard_size(size_t shard_index) const { return lru_.shard_size(shard_index); }

 private:
  struct Private {};

 public:
  DocBytesCache(Private, uint64_t per_shard, uint64_t per_shard_bytes)
      : lru_(per_shard, per_shard_bytes) {}

 private:
  cache_detail::ShardedLru<SharedBytes> lru_;
};

}  // namespace talvo
