/*
 * Serves a blob search index from two layers, a base opened from a finished index file and an
 * in-memory delta of changed documents. Indexing or removing a document first strips its delta
 * postings and marks its base row deleted, then updates the delta, then hands over to the change
 * step, which flushes at once unless flushing is deferred. A flush merges the live base rows with
 * the delta into a new file, which becomes the base while the delta and the deletion set start
 * again empty. The JSON parser yields the same delta structure from the older text form.
 */
#include "text/fts.h"

#include <fmt/format.h>

#include "util/saturating.h"

namespace talvo {

// ---- Blob search index --------------------------------------------------------------------------

std::string blob_document_key(std::string_view bucket, std::string_view key) {
  // The joined string, for example "docs", a tab, then "a.txt", is both the key of the delta's
  // document map and the doc_id in postings. The two must be built the same way or removal finds
  // nothing.
  std::string k;
  k.reserve(bucket.size() + 1 + key.size());
  k.append(bucket);
  k.push_back('\t');
  k.append(key);
  return k;
}

// ---- The legacy JSON form ----

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

bool read_u32(TypedJsonReader& r, uint32_t& out) {
  uint64_t v = 0;
  // The limit goes into the reader, so the narrowing cast below relies on larger numbers having
  // been refused here.
  if (!r.read_unsigned(kU32Max, "u32", v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool read_posting(TypedJsonReader& r, Posting& p) {
  bool has_doc = false, has_frequency = false;
  // In this and the other object readers, seen runs before the value is read, and a false from it
  // ends the callback with the value unread. The flag it sets also tells the checks after the loop
  // which members were present.
  if (!r.object("struct Posting", [&](const std::string& name) {
        if (name == "doc_id") return r.seen(has_doc, name) && r.read_string(p.doc_id);
        if (name == "frequency") return r.seen(has_frequency, name) && read_u32(r, p.frequency);
        // Unknown members are skipped rather than refused, but their value must still be consumed
        // so the reader stands at the next member.
        r.skip_value();
        return true;
      }))
    return false;
  if (!has_doc) return r.missing("doc_id");
  if (!has_frequency) return r.missing("frequency");
  return true;
}

// Only bucket, key and total_terms are required. A missing text_bytes or terms leaves the field as
// DocInfo sets it up, and remove_delta_doc has a slower path for entries with an empty term list.
bool read_doc_info(TypedJsonReader& r, DocInfo& d) {
  bool has_bucket = false, has_key = false, has_total = false, has_bytes = false, has_terms = false;
  if (!r.object("struct DocInfo", [&](const std::string& name) {
        if (name == "bucket") return r.seen(has_bucket, name) && r.read_string(d.bucket);
        if (name == "key") return r.seen(has_key, name) && r.read_string(d.key);
        if (name == "total_terms") return r.seen(has_total, name) && read_u32(r, d.total_terms);
        if (name == "text_bytes")
          return r.seen(has_bytes, name) && r.read_unsigned(kU64Max, "u64", d.text_bytes);
        if (name == "terms") {
          if (!r.seen(has_terms, name)) return false;
          return r.array("a sequence", [&](size_t) {
            d.terms.emplace_back();
            return r.read_string(d.terms.back());
          });
        }
        r.skip_value();
        return true;
      }))
    return false;
  if (!has_bucket) return r.missing("bucket");
  if (!has_key) return r.missing("key");
  if (!has_total) return r.missing("total_terms");
  return true;
}

}  // namespace

// The postings and docs members must be present, while total_term_count may be absent; the
// BlobTextIndex constructor works the total out when it is zero.
std::expected<IndexData, JsonError> parse_index_data(std::string_view text) {
  IndexData data;
  auto ok = read_typed_json(text, [&](TypedJsonReader& r) {
    bool has_postings = false, has_docs = false, has_total = false;
    if (!r.object("struct IndexData", [&](const std::string& name) {
          if (name == "postings") {
            if (!r.seen(has_postings, name)) return false;
            return r.object("a map", [&](const std::string& term) {
              std::vector<Posting> list;
              if (!r.array("a sequence", [&](size_t) {
                    list.emplace_back();
                    return read_posting(r, list.back());
                  }))
                return false;
              // If a term occurs twice in the map, the later list replaces the earlier one. The
              // docs map below treats repeated keys the same way.
              data.postings.insert_or_assign(term, std::move(list));
              return true;
            });
          }
          if (name == "docs") {
            if (!r.seen(has_docs, name)) return false;
            return r.object("a map", [&](const std::string& doc_key) {
              DocInfo info;
              if (!read_doc_info(r, info)) return false;
              data.docs.insert_or_assign(doc_key, std::move(info));
              return true;
            });
          }
          if (name == "total_term_count")
            return r.seen(has_total, name) &&
                   r.read_unsigned(kU64Max, "u64", data.total_term_count);
          r.skip_value();
          return true;
        }))
      return false;
    if (!has_postings) return r.missing("postings");
    if (!has_docs) return r.missing("docs");
    return true;
  });
  if (!ok) return std::unexpected(ok.error());
  return data;
}

// ---- The index ----

namespace {

// Flush failures are I/O errors; a sealing failure is reported as one too.
EngineError as_io(EngineError e) {
  // An error that is already Io passes through unchanged; any other kind keeps only its display
  // text inside an Io error.
  if (e.is<EngineError::Io>()) return e;
  return EngineError::io_other(e.display());
}

}  // namespace

BlobTextIndex::BlobTextIndex(std::optional<MmapBlobIndex> base, fs::Path legacy_path, fs::Path path,
                             IndexData delta, EncryptionKeyPtr key)
    : base_(std::move(base)),
      legacy_path_(std::move(legacy_path)),
      path_(std::move(path)),
      delta_(std::move(delta)),
      key_(std::move(key)) {
  // A zero total beside existing documents is taken as not recorded and is summed from them:
  // documents of 3 and 5 terms give 8.
  if (delta_.total_term_count == 0 && !delta_.docs.empty()) {
    for (const auto& [k, info] : delta_.docs)
      delta_.total_term_count = saturating_add(delta_.total_term_count, info.total_terms);
  }
}

// Adds the delta's posting count to the count stored in the base row. Postings of base documents
// marked deleted are still in that stored count until a flush rewrites the term.
uint64_t BlobTextIndex::doc_freq(std::string_view term) const {
  uint64_t df = 0;
  if (auto it = delta_.postings.find(term); it != delta_.postings.end()) df = it->second.size();
  if (base_) {
    if (auto row = base_->find_term(term)) df = saturating_add(df, row->count);
  }
  return df;
}

// With 10 base rows, 2 of them deleted, and 3 delta documents, the result is 11. A replaced
// document counts once, since its base row is in deleted_ and its new version in the delta.
uint64_t BlobTextIndex::live_doc_count() const {
  uint64_t n = delta_.docs.size();
  if (base_) n = saturating_add(n, saturating_sub(base_->doc_count(), deleted_.size()));
  return n;
}

uint64_t BlobTextIndex::live_token_count() const {
  const uint64_t base = base_ ? saturating_sub(base_->token_total(), deleted_tokens_) : 0;
  return saturating_add(base, delta_.total_term_count);
}

// Removes only the postings. The entry in delta_.docs stays, because the callers still need its
// total_terms to correct the token total before they erase or overwrite it.
void BlobTextIndex::remove_delta_doc(std::string_view doc_key) {
  auto doc = delta_.docs.find(doc_key);
  if (doc == delta_.docs.end()) return;
  // A term left without postings is erased too, so no empty lists build up in the delta.
  auto drop_from = [&](auto it) {
    std::erase_if(it->second, [&](const Posting& p) { return p.doc_id == doc_key; });
    if (it->second.empty()) delta_.postings.erase(it);
  };
  if (!doc->second.terms.empty()) {
    for (const std::string& term : doc->second.terms)
      if (auto it = delta_.postings.find(term); it != delta_.postings.end()) drop_from(it);
  } else if (doc->second.total_terms != 0) {
    // An entry of the JSON form written without its term list: every term is visited.
    for (auto it = delta_.postings.begin(); it != delta_.postings.end();) {
      std::erase_if(it->second, [&](const Posting& p) { return p.doc_id == doc_key; });
      // Erasing invalidates the current iterator, so the loop goes on from the one erase returns.
      it = it->second.empty() ? delta_.postings.erase(it) : std::next(it);
    }
  }
}

// Does nothing without a base or when the base lacks the document. The insert result guards the
// token count: marking the same row twice must not add its length to deleted_tokens_ twice.
void BlobTextIndex::mark_base_deleted(std::string_view bucket, std::string_view key) {
  if (!base_) return;
  const auto i = base_->find_doc(bucket, key);
  if (!i) return;
  if (!deleted_.insert(*i).second) return;
  if (const auto row = base_->doc_at(*i))
    deleted_tokens_ = saturating_add(deleted_tokens_, row->token_length);
}

Result<void> BlobTextIndex::after_change() {
  // Set before the flush so that a failed flush leaves the index marked dirty. In deferred mode
  // the flag stays set and the change lives only in memory for now.
  dirty_ = true;
  if (deferred_) return {};
  if (auto r = flush(); !r) return r;
  dirty_ = false;
  return {};
}

// Replaces whatever was indexed under this bucket and key. Both layers are cleared before new
// postings are added; otherwise the document would appear twice in a term's list.
Result<void> BlobTextIndex::index_document(std::string_view bucket, std::string_view key,
                                           std::string_view text) {
  const std::string k = blob_document_key(bucket, key);
  remove_delta_doc(k);
  mark_base_deleted(bucket, key);
  const std::vector<std::string> terms = fts_tokenize(text);
  const uint32_t n =
      terms.size() > kU32Max ? static_cast<uint32_t>(kU32Max) : static_cast<uint32_t>(terms.size());
  auto old = delta_.docs.find(k);
  // Text without tokens acts as a removal: the old delta entry goes, and its term count is taken
  // off the total.
  if (n == 0) {
    if (old != delta_.docs.end()) {
      delta_.total_term_count = saturating_sub(delta_.total_term_count, old->second.total_terms);
      delta_.docs.erase(old);
    }
    return after_change();
  }
  // The map and the list hold views into the strings of terms, so that vector must stay unchanged
  // until the loops below are done. Tokens a, b, a give counts a=2, b=1, the distinct list a, b,
  // and n=3.
  std::unordered_map<std::string_view, uint32_t> tf;
  std::vector<std::string_view> distinct;
  for (const std::string& t : terms) {
    auto [it, fresh] = tf.try_emplace(t, 0);
    if (fresh) distinct.push_back(t);
    // The count stops at the 32-bit maximum instead of wrapping round to zero.
    if (it->second != kU32Max) ++it->second;
  }
  DocInfo info;
  info.bucket.assign(bucket);
  info.key.assign(key);
  info.total_terms = n;
  info.text_bytes = text.size();
  info.terms.reserve(distinct.size());
  for (std::string_view t : distinct) {
    auto it = delta_.postings.find(t);
    if (it == delta_.postings.end())
      it = delta_.postings.emplace(std::string(t), std::vector<Posting>{}).first;
    it->second.push_back(Posting{k, tf[t]});
    // Storing the distinct terms lets a later remove_delta_doc visit just those lists instead of
    // the whole postings map.
    info.terms.emplace_back(t);
  }
  if (old != delta_.docs.end())
    delta_.total_term_count = saturating_sub(delta_.total_term_count, old->second.total_terms);
  // The old length was taken off first, so replacing a 5-term document by a 3-term one lowers the
  // total by 2.
  delta_.total_term_count = saturating_add(delta_.total_term_count, n);
  delta_.docs.insert_or_assign(k, std::move(info));
  return after_change();
}

// An unknown document is not an error. The change step still runs, so outside deferred mode this
// call can also write the file.
Result<void> BlobTextIndex::remove_document(std::string_view bucket, std::string_view key) {
  const std::string k = blob_document_key(bucket, key);
  remove_delta_doc(k);
  mark_base_deleted(bucket, key);
  if (auto it = delta_.docs.find(k); it != delta_.docs.end()) {
    delta_.total_term_count = saturating_sub(delta_.total_term_count, it->second.total_terms);
    delta_.docs.erase(it);
  }
  return after_change();
}

Result<void> BlobTextIndex::flush() {
  if (auto r = write_file(); !r) return fail(as_io(r.error()));
  return {};
}

// Merges base and delta into a new index and switches to it. Early returns on error leave base_,
// delta_ and the deletion set as they were, so a later flush starts from the same state.
Result<void> BlobTextIndex::write_file() {
  // With no changes and the file in place there is nothing to write. If the existence check itself
  // fails, writing goes ahead.
  if (base_ && delta_.docs.empty() && deleted_.empty()) {
    auto exists = fs::exists(path_);
    if (exists && *exists) return {};
  }
  // Marks base rows that get no new number. The limit on doc_count below keeps row numbers counted
  // from zero under this value.
  constexpr uint32_t kNotCarried = std::numeric_limits<uint32_t>::max();
  const uint32_t base_rows = base_ ? base_->doc_count() : 0;
  // Base rows carried over: live and readable (a row whose strings lie outside the file cannot
  // be written again and is dropped).
  std::vector<uint32_t> remap(base_rows, kNotCarried);
  // Carried rows get a placeholder 0 in remap, which just means "not dropped"; the document loop
  // replaces it with the row's new number. The count is needed now because the writer takes the
  // totals before the first row.
  uint64_t carried = 0;
  for (uint32_t i = 0; i < base_rows; ++i)
    if (!deleted_.contains(i) && base_->doc_at(i)) remap[i] = 0, ++carried;
  const uint64_t doc_count = saturating_add(delta_.docs.size(), carried);
  if (doc_count > kU32Max)
    return fail(EngineError::io_invalid_data(
        fmt::format("too many documents for the blob search index: {}", doc_count)));
  auto writer = BlobIndexWriter::create(path_, live_token_count(), doc_count, key_.get());
  if (!writer) return fail(writer.error());

  // Doc rows: the delta's documents by (bucket, key) merged into the base's live rows; on equal
  // keys the base row goes first.
  std::vector<std::pair<const std::string*, const DocInfo*>> docs;
  // The pairs point into delta_.docs, which must not change until the merge is finished.
  docs.reserve(delta_.docs.size());
  for (const auto& [k, info] : delta_.docs) docs.emplace_back(&k, &info);
  std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) {
    return compare_bucket_key(a.second->bucket, a.second->key, b.second->bucket, b.second->key) < 0;
  });
  std::unordered_map<std::string_view, uint32_t> delta_index;
  delta_index.reserve(docs.size());
  size_t d = 0;
  auto push_delta = [&]() -> Result<void> {
    const DocInfo& info = *docs[d].second;
    auto idx = writer->push_doc(info.bucket, info.key, info.total_terms, info.text_bytes);
    if (!idx) return fail(idx.error());
    delta_index.emplace(*docs[d].first, *idx);
    ++d;
    return {};
  };
  // The document pass must come before the term pass, since it fills remap and delta_index, which
  // translate postings to new row numbers.
  for (uint32_t i = 0; i < base_rows; ++i) {
    if (remap[i] == kNotCarried) continue;
    const auto row = base_->doc_at(i);
    while (d < docs.size() && compare_bucket_key(docs[d].second->bucket, docs[d].second->key,
                                                 row->bucket, row->key) < 0)
      if (auto r = push_delta(); !r) return r;
    auto idx = writer->push_doc(row->bucket, row->key, row->token_length, row->text_bytes);
    if (!idx) return fail(idx.error());
    remap[i] = *idx;
  }
  while (d < docs.size())
    if (auto r = push_delta(); !r) return r;

  // Terms: the delta's merged into the base's in byte order; base term bytes are carried as
  // they are. Postings are renumbered through the remap table and the delta's index map.
  std::vector<std::string_view> delta_terms;
  delta_terms.reserve(delta_.postings.size());
  for (const auto& [term, list] : delta_.postings) delta_terms.push_back(term);
  std::sort(delta_terms.begin(), delta_terms.end());
  std::vector<BlobFilePosting> merged;
  // Collects one term's postings from both layers, the base ones only if a row is given, and finds
  // the delta ones by the term itself.
  auto push_term = [&](std::string_view term,
                       const std::optional<MmapBlobIndex::TermRow>& row) -> Result<void> {
    merged.clear();
    if (row) {
      base_->for_each_posting(*row, [&](BlobFilePosting p) {
        // The row number comes from the file, so it is checked against base_rows before it indexes
        // remap.
        if (p.doc < base_rows && remap[p.doc] != kNotCarried)
          merged.push_back({remap[p.doc], p.tf});
      });
    }
    if (auto it = delta_.postings.find(term); it != delta_.postings.end()) {
      for (const Posting& p : it->second)
        if (auto idx = delta_index.find(p.doc_id); idx != delta_index.end())
          merged.push_back({idx->second, p.frequency});
    }
    // A term whose documents are all gone is left out of the new file.
    if (merged.empty()) return {};
    // Documents of both layers are interleaved by bucket and key, so base postings followed by
    // delta postings need not be in row order.
    std::stable_sort(
        merged.begin(), merged.end(),
        [](const BlobFilePosting& a, const BlobFilePosting& b) { return a.doc < b.doc; });
    return writer->push_term(term, merged);
  };
  size_t t = 0;
  const uint32_t base_terms = base_ ? base_->term_count() : 0;
  for (uint32_t i = 0; i < base_terms; ++i) {
    const auto row = base_->term_at(i);
    if (!row) continue;  // a row outside the file: its postings cannot be read
    while (t < delta_terms.size() && delta_terms[t] < row->term)
      if (auto r = push_term(delta_terms[t++], std::nullopt); !r) return r;
    // push_term picks up the delta postings of an equal term itself, so the delta cursor steps
    // past it; otherwise the term would be written twice.
    if (t < delta_terms.size() && delta_terms[t] == row->term) ++t;
    if (auto r = push_term(row->term, row); !r) return r;
  }
  while (t < delta_terms.size())
    if (auto r = push_term(delta_terms[t++], std::nullopt); !r) return r;

  auto bytes = writer->finish();
  if (!bytes) return fail(bytes.error());
  auto next = MmapBlobIndex::from_bytes(std::move(*bytes));
  if (!next) return fail(next.error());
  // State changes only after the new base has opened. The deletion set must be cleared together
  // with the swap, because its row numbers refer to the old base.
  base_ = std::move(*next);
  delta_ = IndexData{};
  deleted_.clear();
  deleted_tokens_ = 0;
  return {};
}

}  // namespace talvo
