/*
 * Maintains a full-text index over chosen fields of JSON documents, with a base opened from a file
 * and an in-memory delta split into term shards. Documents enter either directly or in two steps,
 * where terms are first counted without touching the index and then applied, singly or as a batch
 * spread over the shards. Each way in first removes the id's earlier entry, tombstoning its base
 * row if there is one. Lookups combine both layers, and saving merges them into a new file that
 * becomes the base. Loading opens a saved file or rebuilds the index from stored documents.
 */
#include "text/fts.h"

#include "storage/document.h"
#include "util/pool.h"
#include "util/saturating.h"
#include "util/strings.h"

namespace talvo {

// ---- Collection text index --------------------------------------------------------------------

namespace {

// Appends the strings a field path gives: objects are walked by member name (never into arrays);
// at the end a string gives itself and an array its string elements.
void collect_path_strings(const JsonValue& doc, std::string_view path, std::string& joined,
                          bool& any) {
  // For the path "a.b", the document {"a":{"b":["x",1,"y"]}} adds "x y": the number is passed
  // over. A missing member, or a non-object in the middle of the path, adds nothing.
  const JsonValue* v = &doc;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view part =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!v->is_object()) return;
    v = v->as_object().find(part);
    if (v == nullptr) return;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The space keeps the last word of one string from joining the first word of the next. The flag
  // records that a string was found, even an empty one.
  auto append = [&](const std::string& s) {
    if (any) joined.push_back(' ');
    joined += s;
    any = true;
  };
  if (v->is_string()) {
    append(v->as_string());
  } else if (v->is_array()) {
    for (const JsonValue& e : v->as_array())
      if (e.is_string()) append(e.as_string());
  }
}

}  // namespace

TextIndex::TextIndex(std::vector<std::string> fields) : fields_(std::move(fields)) {}

// Until a path is set here, save() reports success without writing, and the changes stay in
// memory.
void TextIndex::set_file(fs::Path path, EncryptionKeyPtr key) {
  path_ = std::move(path);
  key_ = std::move(key);
}

// The shard is picked from the term's hash. Writers must choose it the same way, or a stored term
// would not be found here.
const TextIndex::DeltaTerm* TextIndex::delta_term(std::string_view term) const {
  const TermMap& shard = delta_terms_[term_shard(TermHash{}(term))];
  auto it = shard.find(term);
  return it == shard.end() ? nullptr : it->second.get();
}

// Finds or creates a term; the caller must pass the shard that belongs to it.
TextIndex::DeltaTerm* TextIndex::delta_term_in(TermMap& shard, std::string_view term) {
  auto it = shard.find(term);
  if (it == shard.end()) {
    auto owned = std::make_unique<DeltaTerm>();
    owned->text.assign(term);
    // The map key is a view of the text inside the DeltaTerm, not of the caller's string, which
    // may be short-lived. The heap allocation keeps that text and the pointers held by DeltaDoc in
    // place when the map grows.
    const std::string_view key = owned->text;
    it = shard.emplace(key, std::move(owned)).first;
  }
  return it->second.get();
}

template <class EachTerm>
void TextIndex::add_postings(uint64_t id, EachTerm&& each_term) {
  // The document's postings are appended as its terms come: the id has no posting anywhere (it
  // was just removed), so a term whose last posting is this id has been seen in this document.
  DeltaDoc entry;
  // For id 7 and tokens a, b, a, the first two each append {7, 1}; the third finds 7 at the end of
  // a's list and raises its tf to 2. The length is then 3 with two distinct terms.
  uint64_t length = 0;
  each_term([&](std::string_view t) {
    ++length;
    DeltaTerm* term = delta_term_in(terms_of(t), t);
    if (!term->postings.empty() && term->postings.back().id == id) {
      uint32_t& tf = term->postings.back().tf;
      if (tf != std::numeric_limits<uint32_t>::max()) ++tf;
    } else {
      term->postings.push_back({id, 1});
      entry.terms.push_back(term);
    }
  });
  // Without tokens no posting was made, so no document entry is made either.
  if (length == 0) return;
  entry.length = length > std::numeric_limits<uint32_t>::max()
                     ? std::numeric_limits<uint32_t>::max()
                     : static_cast<uint32_t>(length);
  delta_tokens_ = saturating_add(delta_tokens_, entry.length);
  delta_docs_.emplace(id, std::move(entry));
}

// Removal comes before the text check, so a new version without any indexed string drops the
// document from the index.
void TextIndex::index_document(uint64_t id, const JsonValue& doc) {
  remove_doc(id);
  std::string joined;
  bool any = false;
  for (const std::string& path : fields_) collect_path_strings(doc, path, joined, any);
  if (!any) return;
  add_postings(id, [&](auto&& visit) { fts_tokenize_each(joined, visit); });
}

// Writes to nothing but `out` and a table owned by the calling thread, and leaves the index
// unchanged. Tokens a, bb, a give text "abb", ends 1 and 3, counts 2 and 1, and length 3.
void TextIndex::find_terms(uint64_t id, const JsonValue& doc, DocumentTerms& out) const {
  out.id = id;
  out.any = false;
  out.length = 0;
  out.text.clear();
  out.ends.clear();
  out.count.clear();
  out.hash.clear();
  std::string joined;
  for (const std::string& path : fields_) collect_path_strings(doc, path, joined, out.any);
  if (!out.any) return;
  // Repeats are counted here, on the caller's thread, so that adding the document to the index
  // looks each distinct term up once: an open-addressing table of positions + 1 in `ends`.
  static thread_local std::vector<uint32_t> slots;
  // The size starts as a power of two and only doubles, so size - 1 works as a mask. Zero means an
  // empty slot, which is why positions are stored plus one.
  slots.assign(64, 0);
  size_t used = 0;
  auto term_at = [&](uint32_t i) {
    const uint32_t begin = i == 0 ? 0 : out.ends[i - 1];
    return std::string_view(out.text).substr(begin, out.ends[i] - begin);
  };
  fts_tokenize_each(joined, [&](std::string_view t) {
    ++out.length;
    // Keeps the table at most half full, so probing always reaches an empty slot. With 64 slots,
    // 32 distinct terms fit, and the next token doubles the table to 128.
    if (2 * (used + 1) > slots.size()) {
      std::vector<uint32_t> grown(slots.size() * 2, 0);
      for (uint32_t i = 0; i < out.ends.size(); ++i) {
        // Known terms are distinct and their hashes are kept, so they are placed again without
        // comparing text.
        size_t at = out.hash[i] & (grown.size() - 1);
        while (grown[at] != 0) at = (at + 1) & (grown.size() - 1);
        grown[at] = i + 1;
      }
      slots.swap(grown);
    }
    const size_t mask = slots.size() - 1;
    const size_t h = TermHash{}(t);
    size_t at = h & mask;
    while (slots[at] != 0) {
      const uint32_t i = slots[at] - 1;
      // Different terms can land on the same slot, so the bytes decide.
      if (term_at(i) == t) {
        if (out.count[i] != std::numeric_limits<uint32_t>::max()) ++out.count[i];
        return;
      }
      at = (at + 1) & mask;
    }
    out.text.append(t);
    out.ends.push_back(static_cast<uint32_t>(out.text.size()));
    out.count.push_back(1);
    // index_terms picks the shard from this stored hash, so it must come from the same TermHash
    // that delta_term uses.
    out.hash.push_back(h);
    slots[at] = static_cast<uint32_t>(out.ends.size());
    ++used;
  });
  // Gives the memory back after an unusually large document; a table of up to 65536 slots is kept
  // for the thread's next call.
  if (slots.capacity() > (1u << 16)) std::vector<uint32_t>().swap(slots);
}

// Applies what find_terms produced. Terms are already distinct, so each gets exactly one posting
// with its final count.
void TextIndex::index_terms(const DocumentTerms& terms) {
  remove_doc(terms.id);
  if (!terms.any || terms.length == 0) return;
  DeltaDoc entry;
  entry.terms.reserve(terms.ends.size());
  uint32_t begin = 0;
  for (size_t i = 0; i < terms.ends.size(); ++i) {
    const std::string_view t = std::string_view(terms.text).substr(begin, terms.ends[i] - begin);
    begin = terms.ends[i];
    DeltaTerm* term = delta_term_in(delta_terms_[term_shard(terms.hash[i])], t);
    term->postings.push_back({terms.id, terms.count[i]});
    entry.terms.push_back(term);
  }
  entry.length = terms.length > std::numeric_limits<uint32_t>::max()
                     ? std::numeric_limits<uint32_t>::max()
                     : static_cast<uint32_t>(terms.length);
  delta_tokens_ = saturating_add(delta_tokens_, entry.length);
  delta_docs_.emplace(terms.id, std::move(entry));
}

// Batch form that fills the shards as separate tasks.
void TextIndex::index_terms(std::span<const DocumentTerms> docs) {
  std::vector<uint64_t> ids;
  ids.reserve(docs.size());
  for (const DocumentTerms& d : docs) ids.push_back(d.id);
  std::sort(ids.begin(), ids.end());
  // If an id repeats, its later version must replace the earlier one, so the documents are applied
  // one by one in order. Sorting the ids puts equal ones side by side for this test.
  if (docs.size() < 2 || std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    for (const DocumentTerms& d : docs) index_terms(d);
    return;
  }
  // No document of the batch posts under another's id, so every earlier entry can go first.
  for (const DocumentTerms& d : docs) remove_doc(d.id);
  std::vector<DeltaDoc> entries(docs.size());
  // Term lists get their full size up front, so shard tasks only assign to existing elements. Each
  // position k belongs to one shard, hence no two tasks write the same element.
  for (size_t i = 0; i < docs.size(); ++i) entries[i].terms.resize(docs[i].ends.size());
  (void)for_each_index(kTermShards, true, [&](size_t shard_no) -> Result<void> {
    // A task changes only its own shard's map and goes through the documents in batch order.
    TermMap& shard = delta_terms_[shard_no];
    for (size_t i = 0; i < docs.size(); ++i) {
      const DocumentTerms& d = docs[i];
      if (!d.any || d.length == 0) continue;
      uint32_t begin = 0;
      for (size_t k = 0; k < d.ends.size(); ++k) {
        const uint32_t end = d.ends[k];
        // Terms of other shards are skipped, but begin must still move on, as it marks where the
        // next term starts.
        if (term_shard(d.hash[k]) != shard_no) {
          begin = end;
          continue;
        }
        const std::string_view t = std::string_view(d.text).substr(begin, end - begin);
        begin = end;
        DeltaTerm* term = delta_term_in(shard, t);
        term->postings.push_back({d.id, d.count[k]});
        entries[i].terms[k] = term;
      }
    }
    return {};
  });
  // The token total and the document map are shared by the shards, so they are updated here and
  // not inside the tasks.
  for (size_t i = 0; i < docs.size(); ++i) {
    const DocumentTerms& d = docs[i];
    if (!d.any || d.length == 0) continue;
    entries[i].length = d.length > std::numeric_limits<uint32_t>::max()
                            ? std::numeric_limits<uint32_t>::max()
                            : static_cast<uint32_t>(d.length);
    delta_tokens_ = saturating_add(delta_tokens_, entries[i].length);
    delta_docs_.emplace(d.id, std::move(entries[i]));
  }
}

// Takes the id out of both layers. A base row cannot be edited, so it is hidden by a tombstone,
// which also stays when a newer version enters the delta.
void TextIndex::remove_doc(uint64_t id) {
  // The tombstone check keeps a second removal from adding the row's length to tombstoned_tokens_
  // again.
  if (base_ && !tombstones_.contains(id)) {
    if (auto len = base_->doc_len(id)) {
      tombstones_.insert(id);
      tombstoned_tokens_ = saturating_add(tombstoned_tokens_, *len);
    }
  }
  auto doc = delta_docs_.find(id);
  if (doc == delta_docs_.end()) return;
  delta_tokens_ = saturating_sub(delta_tokens_, doc->second.length);
  for (DeltaTerm* term : doc->second.terms) {
    std::erase_if(term->postings, [id](const TextPosting& p) { return p.id == id; });
    if (term->postings.empty()) {
      TermMap& shard = terms_of(term->text);
      // Erasing goes through an iterator because the key is a view into the very DeltaTerm being
      // destroyed. The term pointer must not be used afterwards.
      auto it = shard.find(std::string_view(term->text));
      if (it != shard.end()) shard.erase(it);
    }
  }
  delta_docs_.erase(doc);
}

// The base part is the count stored in the row, which still includes tombstoned documents until a
// save rewrites it.
uint64_t TextIndex::doc_freq(std::string_view term) const {
  uint64_t df = 0;
  if (const DeltaTerm* t = delta_term(term)) df = t->postings.size();
  if (base_) {
    if (auto row = base_->find_term(term)) df = saturating_add(df, row->count);
  }
  return df;
}

// For 10 base documents with 2 tombstones and 3 delta documents this gives 11.
uint64_t TextIndex::live_doc_count() const {
  uint64_t n = delta_docs_.size();
  if (base_) n = saturating_add(n, saturating_sub(base_->doc_count(), tombstones_.size()));
  return n;
}

uint64_t TextIndex::live_token_count() const {
  uint64_t n = delta_tokens_;
  if (base_) n = saturating_add(n, saturating_sub(base_->token_total(), tombstoned_tokens_));
  return n;
}

// Without a base row, only delta postings are returned. Base ids 1, 4, 9 with 4 tombstoned and
// delta ids 4, 2 give 1, 2, 4, 9.
std::vector<TextPosting> TextIndex::merged_postings(
    std::string_view term, const std::optional<MmapTextIndex::TermRow>& base_row) const {
  std::vector<TextPosting> out;
  const DeltaTerm* delta = delta_term(term);
  out.reserve((base_row ? base_row->count : 0) + (delta ? delta->postings.size() : 0));
  if (base_ && base_row) {
    base_->for_each_posting(*base_row, [&](TextPosting p) {
      if (!tombstones_.contains(p.id)) out.push_back(p);
    });
  }
  if (delta) out.insert(out.end(), delta->postings.begin(), delta->postings.end());
  // Delta postings lie in the order they were added, not by id, so the joined list has to be
  // sorted.
  std::stable_sort(out.begin(), out.end(),
                   [](const TextPosting& a, const TextPosting& b) { return a.id < b.id; });
  return out;
}

void TextIndex::sort_terms_by_df(std::vector<std::string>& terms) const {
  bm25_sort_terms_by_df(terms, *this);
}

std::vector<std::pair<uint64_t, double>> TextIndex::rank(std::string_view query, uint64_t limit,
                                                         const Bm25Settings& settings) const {
  return bm25_rank(*this, query, limit, settings);
}

// Merges both layers into a new file and adopts it as the base. A failure on the way returns with
// the in-memory changes still held, so saving can be tried again.
Result<void> TextIndex::save() {
  if (!path_) return {};
  // Nothing has changed since the base was made, so the file is rewritten only if it is gone or
  // its existence cannot be confirmed.
  if (base_ && delta_docs_.empty() && tombstones_.empty()) {
    auto exists = fs::exists(*path_);
    if (exists && *exists) return {};
  }
  const uint64_t base_docs = base_ ? saturating_sub(base_->doc_count(), tombstones_.size()) : 0;
  const uint64_t doc_count = saturating_add(delta_docs_.size(), base_docs);
  auto writer = TextIndexWriter::create(*path_, fields_, live_token_count(), doc_count, key_.get());
  if (!writer) return fail(writer.error());

  // Doc table: the delta's rows merged into the base's live rows, by id.
  std::vector<std::pair<uint64_t, uint32_t>> delta_rows;
  delta_rows.reserve(delta_docs_.size());
  for (const auto& [id, doc] : delta_docs_) delta_rows.emplace_back(id, doc.length);
  std::sort(delta_rows.begin(), delta_rows.end());
  size_t d = 0;
  const uint32_t base_rows = base_ ? base_->doc_count() : 0;
  for (uint32_t i = 0; i < base_rows; ++i) {
    const auto row = base_->doc_at(i);
    // The old row of a replaced document is left out here; its new row comes from delta_rows at
    // its place in id order.
    if (tombstones_.contains(row.id)) continue;
    for (; d < delta_rows.size() && delta_rows[d].first < row.id; ++d)
      if (auto r = writer->push_doc(delta_rows[d].first, delta_rows[d].second); !r)
        return fail(r.error());
    if (auto r = writer->push_doc(row.id, row.length); !r) return fail(r.error());
  }
  for (; d < delta_rows.size(); ++d)
    if (auto r = writer->push_doc(delta_rows[d].first, delta_rows[d].second); !r)
      return fail(r.error());

  // Term table: the delta's terms merged into the base's, bytewise; base term bytes are carried
  // as they are.
  std::vector<std::string_view> delta_terms;
  // These views refer to text owned by the delta terms, so the shards may be cleared only after
  // the merge.
  for (const TermMap& shard : delta_terms_)
    for (const auto& [term, entry] : shard) delta_terms.push_back(term);
  std::sort(delta_terms.begin(), delta_terms.end());
  auto push = [&](std::string_view term,
                  const std::optional<MmapTextIndex::TermRow>& row) -> Result<void> {
    const std::vector<TextPosting> postings = merged_postings(term, row);
    // Terms whose postings are all tombstoned are not carried into the new file.
    if (postings.empty()) return {};
    return writer->push_term(term, postings);
  };
  size_t t = 0;
  const uint32_t base_terms = base_ ? base_->term_count() : 0;
  for (uint32_t i = 0; i < base_terms; ++i) {
    const auto row = base_->term_at(i);
    for (; t < delta_terms.size() && delta_terms[t] < row.term; ++t)
      if (auto r = push(delta_terms[t], std::nullopt); !r) return fail(r.error());
    if (t < delta_terms.size() && delta_terms[t] == row.term) ++t;  // merged with the base row
    if (auto r = push(row.term, row); !r) return fail(r.error());
  }
  for (; t < delta_terms.size(); ++t)
    if (auto r = push(delta_terms[t], std::nullopt); !r) return fail(r.error());

  auto bytes = writer->finish();
  if (!bytes) return fail(bytes.error());
  auto next = MmapTextIndex::from_bytes(std::move(*bytes));
  if (!next) return fail(next.error());
  base_ = std::move(*next);
  // Clearing the shards frees the terms that delta_docs_ entries point to, so both have to be
  // emptied together.
  for (TermMap& shard : delta_terms_) shard.clear();
  delta_docs_.clear();
  tombstones_.clear();
  delta_tokens_ = 0;
  tombstoned_tokens_ = 0;
  return {};
}

// Returns a copy in the order the postings were added; base postings are not included.
std::vector<TextPosting> TextIndex::delta_postings(std::string_view term) const {
  const DeltaTerm* t = delta_term(term);
  return t ? t->postings : std::vector<TextPosting>{};
}

// An empty result means the id is not in the delta; it may still be in the base.
std::optional<uint32_t> TextIndex::delta_length(uint64_t id) const {
  auto it = delta_docs_.find(id);
  if (it == delta_docs_.end()) return std::nullopt;
  return it->second.length;
}

// Indexes one stored document during a rebuild. One that does not decode to an object, or whose
// _id is not a number that parses as unsigned, is passed over.
void TextIndex::rebuild_text_doc(bool disk_first, std::string_view stored, uint64_t save_every) {
  auto doc = decode_document(stored);
  if (!doc || !doc->is_object()) return;
  const JsonValue* id_value = doc->as_object().find("_id");
  if (id_value == nullptr || !id_value->is_number()) return;
  const NumberString id_text = id_value->number_text();
  const auto id = parse_unsigned(id_text);
  if (!id) return;
  index_document(*id, *doc);
  // Saving part-way limits how much the delta holds. With save_every at 1000, 2500 indexed
  // documents cause two saves here, and the final save writes the other 500. After a failed save
  // the delta remains, so the next document tries again.
  if (disk_first && delta_docs_.size() >= save_every) (void)save();
}

TextIndex TextIndex::load_or_rebuild(const fs::Path& dir, std::string_view collection,
                                     bool disk_first, const SnapshotExpectation& expect,
                                     const StoredDocumentWalk& walk,
                                     std::span<const std::string> catalogue_fields,
                                     EncryptionKeyPtr key, uint64_t save_every) {
  const std::optional<fs::Path> path = collection_file_path(dir, collection, "mtidx");
  // A saved file is opened only in disk-first mode, when the expectation allows it and a path
  // could be formed; otherwise the index is rebuilt.
  if (disk_first && expect.trusts_saved_indexes() && path) {
    auto base = MmapTextIndex::open(*path, key.get());
    if (base) {
      // On this route the field list comes from the file, not from the catalogue. It is read
      // before the base is moved away.
      TextIndex index(base->fields());
      index.base_ = std::move(*base);
      index.set_file(*path, std::move(key));
      return index;
    }
    report_index_file_refused(*path, base.error());
  }
  TextIndex index(std::vector<std::string>(catalogue_fields.begin(), catalogue_fields.end()));
  // The path must be set before the walk, or the saves during the rebuild would write nothing.
  if (disk_first && path) index.set_file(*path, key);
  if (walk) {
    walk([&](std::string_view stored) { index.rebuild_text_doc(disk_first, stored, save_every); });
  }
  // The result is dropped on purpose: if the save fails, the rebuilt index is still returned and
  // answers from memory.
  if (disk_first) (void)index.save();
  return index;
}

// Returns the first entry of type "text", or null if there is none. The pointer refers to the
// caller's catalogue and lasts only as long as that does.
const IndexInfo* find_text_index_info(std::span<const IndexInfo> catalogue) {
  for (const IndexInfo& info : catalogue)
    if (info.index_type == "text") return &info;
  return nullptr;
}

}  // namespace talvo
