/*
 * Turns total limits into per-shard ones, for standalone caches and the process-wide one alike.
 */
#include "storage/doc_bytes_cache.h"

#include "error.h"
#include "settings.h"

namespace talvo {

std::shared_ptr<DocBytesCache> DocBytesCache::create(uint64_t total, uint64_t total_bytes) {
  // The byte budget rounds down: 100 bytes over 16 shards gives 6 each.
  return std::make_shared<DocBytesCache>(
      Private{}, talvo::per_shard_capacity(total),
      total_bytes / cache_detail::ShardedLru<SharedBytes>::kShards);
}

const std::shared_ptr<DocBytesCache>& DocBytesCache::global() {
  // Threads racing on the first call wait for one initialisation.
  static cache_detail::NoDestroy<std::shared_ptr<DocBytesCache>> cache(
      create(doc_bytes_cache_size(), doc_cache_bytes()));
  return cache.value;
}

}  // namespace talvo
