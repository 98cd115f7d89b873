#include "text/blob_search.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "util/utf8.h"

namespace talvo {

namespace {

// Score descending, NaN after every number, then bucket and key as byte strings (char_traits
// compares chars as unsigned bytes).
template <class Hit>
bool hit_before(const Hit& a, const Hit& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  if (const int c = std::string_view(a.bucket).compare(b.bucket); c != 0) return c < 0;
  return std::string_view(a.key) < std::string_view(b.key);
}

// A hit whose strings still point into the index (valid while its lock is held).
struct HitRef {
  std::string_view bucket;
  std::string_view key;
  double score = 0.0;
};

// The index as `bm25_score` sees it for one search. Document numbers: a base row's doc index,
// or D + p for the delta document at position p of the delta's own enumeration (taken once, so
// the numbers stay fixed for the search). With a bucket filter, postings of other buckets are
// not scored; document frequencies and N stay those of the whole index.
class BlobSearchView {
 public:
  BlobSearchView(const BlobTextIndex& index, std::optional<std::string_view> bucket)
      : index_(index), bucket_(bucket), base_(index.base()) {
    d_ = base_ ? base_->doc_count() : 0;
    const auto& docs = index.delta().docs;
    delta_docs_.reserve(docs.size());
    delta_numbers_.reserve(docs.size());
    for (const auto& [doc_key, info] : docs) {
      delta_numbers_.emplace(doc_key, d_ + delta_docs_.size());
      delta_docs_.push_back(&info);
    }
  }

  uint64_t live_doc_count() const { return index_.live_doc_count(); }
  uint64_t live_token_count() const { return index_.live_token_count(); }
  uint64_t doc_freq(std::string_view term) const { return index_.doc_freq(term); }

  template <class F>
  void for_each_posting(std::string_view term, F&& add) const {
    if (base_) {
      if (const auto row = base_->find_term(term)) {
        const bool check_deleted = index_.deleted_count() != 0;
        base_->for_each_posting(*row, [&](BlobFilePosting p) {
          if (check_deleted && index_.is_deleted(p.doc)) return;
          const auto doc = base_->doc_at(p.doc);  // nothing for rows outside the file
          if (!doc || (bucket_ && doc->bucket != *bucket_)) return;
          add(p.doc, p.tf, doc->token_length);
        });
      }
    }
    const IndexData& delta = index_.delta();
    if (delta.docs.empty()) return;
    const auto list = delta.postings.find(term);
    if (list == delta.postings.end()) return;
    for (const Posting& p : list->second) {
      const auto doc = delta.docs.find(p.doc_id);
      if (doc == delta.docs.end()) continue;
      if (bucket_ && doc->second.bucket != *bucket_) continue;
      add(delta_numbers_.find(doc->first)->second, p.frequency, doc->second.total_terms);
    }
  }

  // The hit of a scored document number, or nothing when its row cannot be read.
  std::optional<HitRef> hit(uint64_t number, double score) const {
    if (number < d_) {
      const auto row = base_->doc_at(static_cast<uint32_t>(number));
      if (!row) return std::nullopt;
      return HitRef{row->bucket, row->key, score};
    }
    const uint64_t p = number - d_;
    if (p >= delta_docs_.size()) return std::nullopt;
    return HitRef{delta_docs_[p]->bucket, delta_docs_[p]->key, score};
  }

 private:
  const BlobTextIndex& index_;
  std::optional<std::string_view> bucket_;
  const MmapBlobIndex* base_;
  uint64_t d_ = 0;
  std::vector<const DocInfo*> delta_docs_;
  std::unordered_map<std::string_view, uint64_t> delta_numbers_;
};

std::string valid_text(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes);
}

}  // namespace

void sort_search_hits(std::vector<BlobSearchHit>& hits) {
  std::sort(hits.begin(), hits.end(), hit_before<BlobSearchHit>);
}

std::vector<BlobSearchHit> blob_search_hits(const BlobSearchIndex& index,
                                            std::optional<std::string_view> bucket,
                                            std::string_view query, uint64_t limit,
                                            const Bm25Settings& settings) {
  std::vector<BlobSearchHit> out;
  if (limit == 0) return out;
  std::vector<std::string> terms = fts_tokenize(query);
  if (terms.empty()) return out;
  std::shared_lock lock(index.lock);
  const BlobSearchView view(index.index, bucket);
  const Bm25ScoreMap scores = bm25_score(view, std::move(terms), settings);
  std::vector<HitRef> hits;
  hits.reserve(scores.size());
  for (const auto& [number, score] : scores)
    if (auto h = view.hit(number, score)) hits.push_back(*h);
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, hits.size()));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep), hits.end(),
                    hit_before<HitRef>);
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i)
    out.push_back(
        BlobSearchHit{std::string(hits[i].bucket), std::string(hits[i].key), hits[i].score});
  return out;
}

JsonValue blob_search_row(const BlobSearchHit& hit) {
  JsonValue row = JsonValue::object();
  JsonValue::Object& o = row.as_object();
  o.reserve(3);
  o.push_back_unchecked("bucket", JsonValue(valid_text(hit.bucket)));
  o.push_back_unchecked("key", JsonValue(valid_text(hit.key)));
  o.push_back_unchecked("score", JsonValue(hit.score));  // null when not finite
  return row;
}

std::vector<JsonValue> blob_search(const BlobSearchIndex& index,
                                   std::optional<std::string_view> bucket, std::string_view query,
                                   uint64_t limit, const Bm25Settings& settings) {
  const std::vector<BlobSearchHit> hits = blob_search_hits(index, bucket, query, limit, settings);
  std::vector<JsonValue> rows;
  rows.reserve(hits.size());
  for (const BlobSearchHit& h : hits) rows.push_back(blob_search_row(h));
  return rows;
}

}  // namespace talvo
