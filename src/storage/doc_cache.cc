/*
 * Estimates a decoded document's memory by walking its tree, builds the cache from entry and byte
 * totals, and issues the numbers that keep collections' entries apart.
 */
#include "storage/doc_cache.h"

#include "error.h"
#include "settings.h"

namespace talvo {

namespace {

std::atomic<uint64_t> g_collection_key{1};

}  // namespace

// Relaxed order suffices: the atomic add alone keeps two callers from getting the same key, and no
// other data is published through it.
uint64_t next_collection_key() { return g_collection_key.fetch_add(1, std::memory_order_relaxed); }

namespace {

// The heap blocks below a value (not the value itself).
uint64_t heap_below(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::String: {
      const std::string& s = v.as_string();
      // A capacity no larger than an empty string's means the text sits inside the string object;
      // the extra byte is the terminator.
      return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
    }
    case JsonValue::Kind::Number: {
      return v.as_number().heap_bytes();
    }
    case JsonValue::Kind::Array: {
      const JsonValue::Array& a = v.as_array();
      // Spare slots count too. Each element's own size is paid here, so the recursion adds just
      // what hangs below it.
      uint64_t n = a.capacity() * sizeof(JsonValue);
      for (const JsonValue& e : a) n += heap_below(e);
      return n;
    }
    case JsonValue::Kind::Object: {
      const JsonObject& o = v.as_object();
      const auto& members = o.members();
      uint64_t n = members.capacity() * sizeof(JsonObject::Member);
      for (const auto& [key, value] : members) {
        if (key.capacity() > std::string().capacity()) n += key.capacity() + 1;
        n += heap_below(value);
      }
      // Large objects keep a lookup index: a slot array at most half full, and its holder.
      if (members.size() > 16) n += 2 * members.size() * sizeof(uint32_t) + 32;
      return n;
    }
    default:
      return 0;
  }
}

}  // namespace

uint64_t document_footprint(const JsonValue& doc) { return sizeof(JsonValue) + heap_below(doc); }

std::shared_ptr<DocCache> DocCache::create(uint64_t total, uint64_t total_bytes) {
  // The byte share rounds down with no minimum: a total of 15 gives 0, and nothing is kept.
  return std::make_shared<DocCache>(
      Private{}, talvo::per_shard_capacity(total),
      total_bytes / cache_detail::ShardedLru<SharedDocument>::kShards);
}

const std::shared_ptr<DocCache>& DocCache::global() {
  static cache_detail::NoDestroy<std::shared_ptr<DocCache>> cache(
      create(doc_cache_size(), doc_cache_bytes()));
  return cache.value;
}

}  // namespace talvo
