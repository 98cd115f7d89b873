// Blob search: the command "search" over the text of the stored blob objects.
//
// `BlobSearchIndex` is the engine's one blob search index behind its reader-writer lock: the
// full-text workers change it and the flusher writes it under the exclusive side, searches read
// it under the shared side. The engine creates it at open (around the `BlobTextIndex` it built
// from "_fts/index.mtidx" or the legacy file) and shares it with the worker pool.
//
// `blob_search` ranks the live documents of base and delta together with the one BM25 routine
// (`bm25_score`), optionally only those of one bucket, and returns the best rows. Any number of
// searches may run at once; each holds the shared lock until its hits are chosen.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "text/fts.h"
#include "util/json.h"

namespace talvo {

struct BlobSearchIndex {
  explicit BlobSearchIndex(BlobTextIndex i) : index(std::move(i)) {}
  BlobSearchIndex(const BlobSearchIndex&) = delete;
  BlobSearchIndex& operator=(const BlobSearchIndex&) = delete;

  // Exclusive: every change of `index` (jobs, flushes, the deferred-flush switch); shared:
  // searches. Nothing else is locked while it is held.
  mutable std::shared_mutex lock;
  BlobTextIndex index;
};

// One search hit.
struct BlobSearchHit {
  std::string bucket;
  std::string key;
  double score = 0.0;
  friend bool operator==(const BlobSearchHit&, const BlobSearchHit&) = default;
};

// Orders hits best first: score descending; equal scores by bucket, then key, ascending as byte
// strings. A not-a-number score ranks after every number (among themselves, by bucket and key),
// so the order is total and the sort well defined.
void sort_search_hits(std::vector<BlobSearchHit>& hits);

// The best `limit` hits of `query` (analysed with `fts_tokenize`, repeats kept) over the live
// documents of the index, only those of `bucket` (exact bytes) when one is given. Takes the
// index's shared lock. Never fails: no usable term, no live document or a limit of 0 give none.
std::vector<BlobSearchHit> blob_search_hits(
    const BlobSearchIndex& index, std::optional<std::string_view> bucket, std::string_view query,
    uint64_t limit, const Bm25Settings& settings = Bm25Settings::from_env());

// A hit as the command's row: {"bucket", "key", "score"}; the score in its shortest round-trip
// form, null when it is not finite. Bucket and key bytes that are not UTF-8 (only a damaged
// base file can hold them) are decoded lossily.
JsonValue blob_search_row(const BlobSearchHit& hit);

// The command "search": `blob_search_hits` as rows, best first.
std::vector<JsonValue> blob_search(const BlobSearchIndex& index,
                                   std::optional<std::string_view> bucket, std::string_view query,
                                   uint64_t limit,
                                   const Bm25Settings& settings = Bm25Settings::from_env());

}  // namespace talvo
