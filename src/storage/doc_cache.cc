#include "storage/doc_cache.h"

#include "error.h"
#include "settings.h"

namespace talvo {

namespace {

std::atomic<uint64_t> g_collection_key{1};

}  // namespace

uint64_t next_collection_key() { return g_collection_key.fetch_add(1, std::memory_order_relaxed); }

std::shared_ptr<DocCache> DocCache::create(uint64_t total) {
  return std::make_shared<DocCache>(Private{}, talvo::per_shard_capacity(total));
}

const std::shared_ptr<DocCache>& DocCache::global() {
  static cache_detail::NoDestroy<std::shared_ptr<DocCache>> cache(create(doc_cache_size()));
  return cache.value;
}

}  // namespace talvo
