// Document fetch: the one way from a document id to a shared document (`Collection::get_doc`),
// its filtered variant for scans, the candidate fetch of a find, and dropping the front of a
// result list.
//
// Cache fills race with writers: a reader that read a document's bytes before a writer stored
// a new version (or removed it) must not put its old version into the cache after the writer
// updated the cache. Each fill carries the cache's write ticket taken before the bytes were
// read, and the cache refuses it when a writer touched the id since (storage/doc_cache.h).
//
// The cache holds the working set of single reads. Scans and large results bypass it: their
// documents are decoded once, straight from the stored bytes, and handed out with no other
// reference, so `Collection::find` moves them into its result instead of copying them, and the
// cache's entries stay where they are.
#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "collection/collection.h"
#include "collection/index_steps.h"
#include "storage/document.h"

namespace talvo {

namespace {

// Records up to this size are decoded where they lie, under the store's read locks; larger ones
// are copied out first, so that no lock is held for a long decode.
constexpr size_t kDecodeInPlaceMax = 64 * 1024;

std::atomic<bool> g_fill_hook_set{false};
std::function<void(uint64_t)> g_fill_hook;

void run_fill_hook(uint64_t id) {
  if (g_fill_hook_set.load(std::memory_order_acquire)) g_fill_hook(id);
}

SharedDocument cache_lookup(const DocCacheHandle& h, uint64_t id) {
  SharedDocument doc = h.cache->get(id, h.collection_key);
  (doc ? h.hits : h.misses).fetch_add(1, std::memory_order_relaxed);
  return doc;
}

// The document of stored bytes, or null when they do not decode.
SharedDocument decode_shared(std::string_view bytes) {
  auto decoded = decode_document(bytes);
  if (!decoded) return nullptr;
  return std::make_shared<const JsonValue>(std::move(*decoded));
}

// Fills the cache with a document decoded from bytes read after `ticket` was taken, unless a
// writer came in between.
void fill_cache(const DocCacheHandle& h, uint64_t id, const SharedDocument& doc, uint64_t ticket) {
  run_fill_hook(id);
  h.cache->fill(id, h.collection_key, doc, ticket);
}

// Decodes bytes read after `ticket` was taken and fills the cache with the document (see
// `fill_cache`). Null when the bytes do not decode.
SharedDocument decode_and_fill(const DocCacheHandle& h, uint64_t id, std::string_view bytes,
                               uint64_t ticket) {
  SharedDocument doc = decode_shared(bytes);
  if (doc) fill_cache(h, id, doc, ticket);
  return doc;
}

// The raw test of a scan: the extended matcher on the binary form, the plain one on documents
// kept as JSON text (which the extended matcher leaves undecided).
RawMatch raw_pretest(const Filter& filter, std::string_view stored) {
  const RawMatch r = match_raw_extended(filter, stored);
  if (r != RawMatch::Undecided || stored.empty()) return r;
  if (stored[0] == '{' || stored[0] == '[') return match_raw_document(filter, stored);
  return r;
}

// The document of stored bytes that passed the raw test `raw`, or null when they do not decode
// or (raw Undecided) the document does not match.
SharedDocument decode_tested(const Filter& filter, RawMatch raw, std::string_view stored) {
  SharedDocument doc = decode_shared(stored);
  if (!doc) return nullptr;
  if (raw == RawMatch::Undecided && !filter_matches(filter, *doc)) return nullptr;
  return doc;
}

// `fetch_filtered_batch` without the cache: each record that passes the raw test (and that
// `take` did not use) is decoded from the bytes the store lends, in place when small enough.
void fetch_uncached_batch(const Collection& c, const Filter& filter, std::span<const uint64_t> ids,
                          std::vector<SharedDocument>& out, const RawTake& take) {
  out.assign(ids.size(), nullptr);
  struct Large {
    size_t i;
    RawMatch raw;
    std::string bytes;
  };
  std::vector<Large> large;
  c.store().peek_many(ids, [&](size_t i, std::string_view stored) {
    const RawMatch raw = raw_pretest(filter, stored);
    if (raw == RawMatch::NoMatch) return;
    if (raw == RawMatch::Match && take && take(i, stored)) return;
    if (stored.size() > kDecodeInPlaceMax) {
      large.push_back(Large{i, raw, std::string(stored)});
      return;
    }
    out[i] = decode_tested(filter, raw, stored);
  });
  for (Large& l : large) out[l.i] = decode_tested(filter, l.raw, l.bytes);
  // Tests' hook runs with no store lock held, as at a cache fill.
  if (g_fill_hook_set.load(std::memory_order_acquire)) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (out[i]) g_fill_hook(ids[i]);
    }
  }
}

}  // namespace

SharedDocument cached_doc(const Collection& c, uint64_t id) {
  return cache_lookup(c.doc_cache(), id);
}

void set_fetch_fill_hook_for_testing(std::function<void(uint64_t)> hook) {
  g_fill_hook_set.store(false, std::memory_order_release);
  g_fill_hook = std::move(hook);
  if (g_fill_hook) g_fill_hook_set.store(true, std::memory_order_release);
}

SharedDocument Collection::get_doc(uint64_t id) const {
  if (SharedDocument hit = cache_lookup(doc_cache_, id)) return hit;
  const uint64_t ticket = doc_cache_.cache->write_ticket(id);
  const std::optional<BinaryJson> bytes = store_->get_bytes(id);
  if (!bytes) return nullptr;
  return decode_and_fill(doc_cache_, id, *bytes, ticket);
}

std::vector<SharedDocument> Collection::get_docs(std::span<const uint64_t> ids) const {
  const DocCacheHandle& h = doc_cache_;
  std::vector<SharedDocument> out(ids.size());
  struct Miss {
    size_t at;  // position in `ids`
    uint64_t ticket;
  };
  std::vector<Miss> misses;
  std::vector<uint64_t> missed;
  for (size_t i = 0; i < ids.size(); ++i) {
    out[i] = cache_lookup(h, ids[i]);
    if (out[i]) continue;
    // Taken before the bytes are read, as `get_doc` does.
    misses.push_back(Miss{i, h.cache->write_ticket(ids[i])});
    missed.push_back(ids[i]);
  }
  if (missed.empty()) return out;
  std::vector<std::pair<size_t, std::string>> large;  // decoded after the store's locks
  store_->peek_many(missed, [&](size_t j, std::string_view stored) {
    if (stored.size() > kDecodeInPlaceMax) {
      large.emplace_back(j, std::string(stored));
      return;
    }
    out[misses[j].at] = decode_shared(stored);
  });
  for (const auto& [j, bytes] : large) out[misses[j].at] = decode_shared(bytes);
  // Filled with no store lock held.
  for (size_t j = 0; j < missed.size(); ++j) {
    if (const SharedDocument& doc = out[misses[j].at]) {
      fill_cache(h, missed[j], doc, misses[j].ticket);
    }
  }
  return out;
}

namespace {

// `out` becomes the object decoded from `stored`, with room for `extra` more members; it stays
// null when the bytes do not decode to an object.
void decode_result_document(std::string_view stored, size_t extra, JsonValue& out) {
  auto decoded = decode_document(stored);
  if (!decoded || !decoded->is_object()) return;
  JsonObject& members = decoded->as_object();
  members.reserve(members.size() + extra);
  out = std::move(*decoded);
}

}  // namespace

// A cached document is copied (the cache keeps its own); a miss is decoded straight into the
// result and not cached. Caching it would cost a deep copy of each miss, about what decoding it
// again costs, and a search's results would push the working set of point reads out of the cache
// as scans would.
std::vector<JsonValue> fetch_result_documents(const Collection& c, std::span<const uint64_t> ids,
                                              size_t extra, std::vector<size_t>* kept) {
  std::vector<JsonValue> docs(ids.size());  // null where there is no object
  std::vector<uint64_t> missed;
  std::vector<size_t> missed_at;
  for (size_t i = 0; i < ids.size(); ++i) {
    const SharedDocument hit = cache_lookup(c.doc_cache(), ids[i]);
    if (!hit) {
      missed.push_back(ids[i]);
      missed_at.push_back(i);
      continue;
    }
    if (!hit->is_object()) continue;
    // Copied into storage sized for the members the caller adds, so adding them moves nothing.
    const JsonObject& from = hit->as_object();
    JsonObject obj;
    obj.reserve(from.size() + extra);
    for (const auto& [key, value] : from) obj.emplace_back_unchecked(key, value);
    docs[i] = JsonValue(std::move(obj));
  }
  if (!missed.empty()) {
    std::vector<std::pair<size_t, std::string>> large;  // decoded after the store's locks
    c.store().peek_many(missed, [&](size_t j, std::string_view stored) {
      if (stored.size() > kDecodeInPlaceMax) {
        large.emplace_back(j, std::string(stored));
        return;
      }
      decode_result_document(stored, extra, docs[missed_at[j]]);
    });
    for (const auto& [j, bytes] : large) decode_result_document(bytes, extra, docs[missed_at[j]]);
  }
  std::vector<JsonValue> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!docs[i].is_object()) continue;
    out.push_back(std::move(docs[i]));
    if (kept) kept->push_back(i);
  }
  return out;
}

namespace {

// The listed part of `fetch_filtered_batch`: tests the records where the listing found them and
// fetches by id only those that may match and were not taken. False when the listing cannot be
// read (nothing done).
bool fetch_listed_batch(const Collection& c, const Filter& filter, std::span<const uint64_t> ids,
                        std::vector<SharedDocument>& out, const RawTake& take, ListedBatch listed,
                        CacheUse cache) {
  std::vector<size_t> wanted;  // positions whose documents are fetched by id
  const bool read = c.store().peek_listed(*listed.listing, listed.from, ids.size(),
                                          [&](size_t i, std::string_view stored) {
                                            const RawMatch raw = raw_pretest(filter, stored);
                                            if (raw == RawMatch::NoMatch) return;
                                            if (raw == RawMatch::Match && take && take(i, stored))
                                              return;
                                            wanted.push_back(i);
                                          });
  if (!read) return false;
  out.assign(ids.size(), nullptr);
  if (wanted.empty()) return true;
  // Listed bytes may be older than the store's: the documents come from a fresh read by id
  // (tested again), which is also what makes a cache fill safe.
  std::sort(wanted.begin(), wanted.end());
  std::vector<uint64_t> again(wanted.size());
  for (size_t j = 0; j < wanted.size(); ++j) again[j] = ids[wanted[j]];
  std::vector<SharedDocument> docs;
  fetch_filtered_batch(c, filter, again, docs, {}, {}, cache);
  for (size_t j = 0; j < wanted.size(); ++j) out[wanted[j]] = std::move(docs[j]);
  return true;
}

}  // namespace

void fetch_filtered_batch(const Collection& c, const Filter& filter, std::span<const uint64_t> ids,
                          std::vector<SharedDocument>& out, const RawTake& take, ListedBatch listed,
                          CacheUse cache) {
  if (listed.listing != nullptr && fetch_listed_batch(c, filter, ids, out, take, listed, cache)) {
    return;
  }
  if (cache == CacheUse::Bypass) {
    fetch_uncached_batch(c, filter, ids, out, take);
    return;
  }
  const DocCacheHandle& h = c.doc_cache();
  const size_t n = ids.size();
  out.assign(n, nullptr);
  // What the stored bytes said of each position; documents come from the cache or are decoded
  // from a copy of bytes that passed (the copy is made only for those).
  struct Probe {
    uint64_t ticket = 0;
    RawMatch raw = RawMatch::NoMatch;
    bool cached = false;
    std::string bytes;
  };
  std::vector<Probe> probes(n);
  for (size_t i = 0; i < n; ++i) probes[i].ticket = h.cache->write_ticket(ids[i]);
  c.store().peek_many(ids, [&](size_t i, std::string_view stored) {
    Probe& p = probes[i];
    p.raw = raw_pretest(filter, stored);
    if (p.raw == RawMatch::NoMatch) return;
    if (p.raw == RawMatch::Match && take && take(i, stored)) {
      p.raw = RawMatch::NoMatch;  // used as stored: nothing more to fetch
      return;
    }
    out[i] = cache_lookup(h, ids[i]);
    p.cached = out[i] != nullptr;
    if (!p.cached) p.bytes.assign(stored);
  });
  for (size_t i = 0; i < n; ++i) {
    const Probe& p = probes[i];
    if (p.raw == RawMatch::NoMatch) continue;
    if (!p.cached) out[i] = decode_and_fill(h, ids[i], p.bytes, p.ticket);
    // A cached document is tested too: while a writer is between storing new bytes and caching
    // their document, the bytes tested here may be newer than the cached version.
    if (out[i] && (p.raw == RawMatch::Undecided || p.cached) && !filter_matches(filter, *out[i])) {
      out[i] = nullptr;
    }
  }
}

SharedDocument fetch_filtered_record(const Collection& c, const Filter& filter, uint64_t id) {
  std::vector<SharedDocument> out;
  fetch_filtered_batch(c, filter, std::span(&id, 1), out);
  return std::move(out.front());
}

void fetch_candidates(const Collection& c, const Filter& filter, bool covered,
                      std::span<const uint64_t> ids, uint64_t limit,
                      std::vector<SharedDocument>& out) {
  if (limit == 0) return;
  if (ids.size() <= kCachedFetchMax) {
    for (uint64_t id : ids) {
      SharedDocument doc = c.get_doc(id);
      if (!doc || (!covered && !filter_matches(filter, *doc))) continue;
      out.push_back(std::move(doc));
      if (out.size() >= limit) return;
    }
    return;
  }
  // The stored bytes are tested even when the index covers the filter: they may be newer than
  // the index entries the candidates came from, and the raw test decides those filters cheaply.
  std::vector<SharedDocument> batch;
  constexpr size_t kBatch = 64;
  for (size_t from = 0; from < ids.size(); from += kBatch) {
    const size_t n = std::min(kBatch, ids.size() - from);
    fetch_filtered_batch(c, filter, ids.subspan(from, n), batch, {}, {}, CacheUse::Bypass);
    for (SharedDocument& doc : batch) {
      if (!doc) continue;
      out.push_back(std::move(doc));
      if (out.size() >= limit) return;
    }
  }
}

std::vector<SharedDocument> skip_shared_docs(std::vector<SharedDocument> docs, uint64_t n) {
  if (n >= docs.size()) {
    docs.clear();
    return docs;
  }
  docs.erase(docs.begin(), docs.begin() + static_cast<ptrdiff_t>(n));
  return docs;
}

}  // namespace talvo
