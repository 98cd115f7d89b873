// Full-text search: text analysis, the BM25 settings and the one BM25 ranking routine.
//
// Analysis turns a text into index terms: NFC normalisation, full Unicode lower-casing (root
// locale), accent folding, splitting into runs of letters and digits, a two-byte minimum, the
// English and Turkish stop words, then the stemmer that `TALVO_FTS_LANG` chooses once per
// process. Every full-text path uses it unchanged, so a query term meets an indexed term only
// because both took the same steps.
//
// The ranking is written once over an index view (see `bm25_score`), so the collection text
// index and the blob search index rank with the same code.
//
// `BlobTextIndex` is the engine's one index over the text of blob objects: a mapped "TLTB" base
// (`MmapBlobIndex`), an in-memory delta in the `IndexData` layout (also the layout of the legacy
// JSON file, read by `parse_index_data`) and the set of base rows deleted since; `flush` writes
// the three into a new base file.
//
// `TextIndex` is a collection's full-text index: an immutable base (a ".mtidx" file read through
// `MmapTextIndex`) plus an in-memory delta of documents indexed since the base was written and
// tombstones for base documents changed or removed since; `save` folds both into a new file.
//
// Concurrency: every free function here may run on any number of threads at once. The stemmer
// algorithm and the three BM25 settings are chosen once per process (concurrent first callers
// wait for one initialisation); each thread keeps its own stemmer instance because a stemmer is
// not thread-safe. A `TextIndex` has no lock of its own: its owner (the collection's text-index
// reader-writer lock) serialises the changing calls (`index_document`, `remove_doc`, `save`)
// against everything else; the reading calls may run on any number of threads at once. The same
// holds for a `BlobTextIndex` under the engine's blob search index lock.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error.h"
#include "index/index_persist.h"
#include "storage/crypto.h"
#include "text/mmap_text_index.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/typed_json.h"

struct sb_stemmer;

namespace talvo {

// ---- Analysis --------------------------------------------------------------------------------

// The longest term a text index file can hold (its 16-bit length field); longer terms are
// dropped by the analysis.
inline constexpr size_t kMaxTermBytes = 65535;

// The text after NFC normalisation, full lower-casing (root locale, Final_Sigma) and accent
// folding: the string the token iterator walks. A capital dotted I becomes a plain "i" (its
// lower-case form would carry a combining dot that splits the word). Invalid UTF-8 sequences
// are replaced by U+FFFD, which separates tokens. Texts longer than `chunk_bytes` are folded
// piece by piece (ICU's lengths are 32-bit), cut after ASCII white space; the result is the
// same. Never fails.
inline constexpr size_t kFoldChunkBytes = size_t{256} << 20;
std::string fts_fold_text(std::string_view text, size_t chunk_bytes = kFoldChunkBytes);

// One Snowball stemmer instance (not thread-safe; each thread keeps its own). Movable only.
class FtsStemmer {
 public:
  // `algorithm` is a Snowball algorithm name ("english", "german", ...). An unknown name gives a
  // stemmer that returns words unchanged.
  explicit FtsStemmer(const char* algorithm);
  FtsStemmer(FtsStemmer&&) noexcept = default;
  FtsStemmer& operator=(FtsStemmer&&) noexcept = default;
  FtsStemmer(const FtsStemmer&) = delete;
  FtsStemmer& operator=(const FtsStemmer&) = delete;
  ~FtsStemmer();

  bool valid() const { return s_ != nullptr; }
  // The stem of `word` (UTF-8), written to `out`. A word the stemmer cannot take (out of memory,
  // too long) is copied unchanged.
  void stem(std::string_view word, std::string& out);

 private:
  struct Deleter {
    void operator()(sb_stemmer* s) const;
  };
  std::unique_ptr<sb_stemmer, Deleter> s_;
};

// The Snowball algorithm that a `TALVO_FTS_LANG` value selects: the value trimmed of Unicode
// White_Space, lower-cased and looked up by exact equality among the 17 languages' names and
// two- and three-letter codes; anything else (unset included) selects "english".
const char* fts_language_from(std::optional<std::string_view> value);

// Chooses the process-wide stemmer from `TALVO_FTS_LANG`; runs once, on the first stemming.
// Later calls return at once.
void fts_stemmer_init();
// The process-wide algorithm name (initialises it when needed).
const char* fts_stemmer_language();

// True when the folded token is one of the fixed English or Turkish stop words.
bool fts_is_stop_word(std::string_view token);

// The token iterator over a folded text (`fts_fold_text`): each `next` yields the next run of
// token characters that survives the length and stop-word tests, stemmed. The text must outlive
// the iterator.
class FtsTokenIterator {
 public:
  explicit FtsTokenIterator(std::string_view folded) : text_(folded) {}
  // Writes the next term to `out` and returns true, or returns false at the end.
  bool next(std::string& out);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The whole analysis: the terms of `text` in text order, repeats kept. Never fails.
std::vector<std::string> fts_tokenize(std::string_view text);

// Calls `visit(std::string_view term)` for each term of `text` in text order; the view is valid
// for the call only. Same terms as `fts_tokenize`, without a list.
template <class Visit>
void fts_tokenize_each(std::string_view text, Visit&& visit) {
  const std::string folded = fts_fold_text(text);
  FtsTokenIterator it(folded);
  std::string term;
  while (it.next(term)) visit(std::string_view(term));
}

// ---- Settings --------------------------------------------------------------------------------

inline constexpr double kDefaultFtsK1 = 1.2;
inline constexpr double kDefaultFtsB = 0.75;
inline constexpr uint64_t kDefaultFtsScoreCap = 200000;

// A float setting's text: optional sign, then digits with optional fraction and exponent, or
// one of the words "inf", "infinity", "nan" (any ASCII case); nothing else, no blanks. Values
// beyond the float range read as infinity or zero.
std::optional<double> parse_float_setting(std::string_view text);

// The rules of each setting applied to a value (nothing = unset).
double fts_k1_from(std::optional<std::string_view> value);
double fts_b_from(std::optional<std::string_view> value);
// 0 (no cap) gives the largest 64-bit value.
uint64_t fts_score_cap_from(std::optional<std::string_view> value);

// TALVO_FTS_K1, TALVO_FTS_B, TALVO_FTS_SCORE_CAP, each read on its first call in the process.
double fts_env_k1();
double fts_env_b();
uint64_t fts_env_score_cap();

// ---- BM25 ranking ----------------------------------------------------------------------------

struct Bm25Settings {
  double k1 = kDefaultFtsK1;
  double b = kDefaultFtsB;
  uint64_t score_cap = kDefaultFtsScoreCap;

  // The process-wide settings.
  static Bm25Settings from_env() { return {fts_env_k1(), fts_env_b(), fts_env_score_cap()}; }
};

// Document number → score of one search. Grows with use: never sized by the cap.
using Bm25ScoreMap = std::unordered_map<uint64_t, double>;

// The scoring context of one query term.
struct Bm25Context {
  double avgdl = 1.0;
  double idf = 0.0;
  double k1 = kDefaultFtsK1;
  double b = kDefaultFtsB;
  uint64_t score_cap = kDefaultFtsScoreCap;
  Bm25ScoreMap* scores = nullptr;

  // Adds one posting's weight, idf × ((1 + k1) × tf) / ((dl / avgdl × b + (1 − b)) × k1 + tf),
  // evaluated in that order. A document not yet scored enters only while the map holds fewer
  // documents than the cap.
  void add(uint64_t doc, uint32_t tf, uint32_t dl) const {
    const double tfd = static_cast<double>(tf);
    const double w =
        idf * ((1.0 + k1) * tfd) / ((static_cast<double>(dl) / avgdl * b + (1.0 - b)) * k1 + tfd);
    auto it = scores->find(doc);
    if (it != scores->end()) {
      it->second += w;
    } else if (scores->size() < score_cap) {
      scores->emplace(doc, w);
    }
  }
};

// idf = ln((N − df + 0.5) / (df + 0.5) + 1) in 64-bit floats.
inline double bm25_idf(uint64_t n, uint64_t df) {
  const double nd = static_cast<double>(n);
  const double dd = static_cast<double>(df);
  return std::log((nd - dd + 0.5) / (dd + 0.5) + 1.0);
}

// Reorders `terms` by ascending `view.doc_freq`, stable (equal frequencies keep query order).
template <class View>
void bm25_sort_terms_by_df(std::vector<std::string>& terms, const View& view) {
  std::vector<std::pair<uint64_t, std::string>> keyed;
  keyed.reserve(terms.size());
  for (auto& t : terms) keyed.emplace_back(view.doc_freq(t), std::move(t));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) terms[i] = std::move(keyed[i].second);
}

// The ranking's one loop over an index view. `View` provides:
//   uint64_t live_doc_count() const;    // N
//   uint64_t live_token_count() const;  // token total of the live documents
//   uint64_t doc_freq(std::string_view term) const;
//   void for_each_posting(std::string_view term, F&& add) const;
//     // calls add(doc, tf, dl) for every scorable posting of the term: the base postings in file
//     // order (deleted documents and documents without a length skipped), then the delta's in
//     // the order the documents were indexed.
// Terms are scored rarest first; a term repeated in `terms` is scored once per occurrence.
// Returns the score map; an empty one when there is no term or no live document.
template <class View>
Bm25ScoreMap bm25_score(const View& view, std::vector<std::string> terms, const Bm25Settings& s) {
  Bm25ScoreMap scores;
  const uint64_t n = view.live_doc_count();
  if (terms.empty() || n == 0) return scores;
  bm25_sort_terms_by_df(terms, view);
  double avgdl = static_cast<double>(view.live_token_count()) / static_cast<double>(n);
  if (avgdl < 1.0) avgdl = 1.0;
  Bm25Context ctx{avgdl, 0.0, s.k1, s.b, s.score_cap, &scores};
  for (const std::string& term : terms) {
    const uint64_t df = view.doc_freq(term);
    if (df == 0) continue;
    ctx.idf = bm25_idf(n, df);
    view.for_each_posting(term,
                          [&ctx](uint64_t doc, uint32_t tf, uint32_t dl) { ctx.add(doc, tf, dl); });
  }
  return scores;
}

// The pairs of a score map, best first: score descending, equal scores by document number
// ascending. A not-a-number score (only a damaged base can produce one) ranks last.
std::vector<std::pair<uint64_t, double>> bm25_ranked(const Bm25ScoreMap& scores);

// The ranking of a query over a view whose document numbers are document ids: the query's terms
// (`fts_tokenize`, repeats kept) scored by `bm25_score`, best first, at most `limit` pairs.
template <class View>
std::vector<std::pair<uint64_t, double>> bm25_rank(
    const View& view, std::string_view query, uint64_t limit,
    const Bm25Settings& s = Bm25Settings::from_env()) {
  auto ranked = bm25_ranked(bm25_score(view, fts_tokenize(query), s));
  if (ranked.size() > limit) ranked.resize(static_cast<size_t>(limit));
  return ranked;
}

// ---- Collection text index ------------------------------------------------------------------

// Visits one stored document's bytes (as the record store holds them, before decoding).
using StoredBytesVisitor = std::function<void(std::string_view stored)>;
// Walks every stored document of a collection in ascending id order, calling the visitor once per
// readable record (a record that cannot be read is skipped silently by the walk).
using StoredDocumentWalk = std::function<void(const StoredBytesVisitor&)>;

// A rebuild saves whenever the delta holds this many documents, to bound its memory.
inline constexpr uint64_t kTextRebuildSaveEvery = 200000;

class TextIndex final : public TextIndexSaver {
 public:
  // An empty index over `fields` (dotted paths), without base and without file.
  explicit TextIndex(std::vector<std::string> fields);
  TextIndex(TextIndex&&) noexcept = default;
  TextIndex& operator=(TextIndex&&) noexcept = default;
  TextIndex(const TextIndex&) = delete;
  TextIndex& operator=(const TextIndex&) = delete;
  ~TextIndex() override = default;

  // Binds the index to its ".mtidx" file (disk-first collections only); `key` seals it.
  void set_file(fs::Path path, EncryptionKeyPtr key = nullptr);

  const std::vector<std::string>& fields() const { return fields_; }
  const std::optional<fs::Path>& path() const { return path_; }
  const MmapTextIndex* base() const { return base_ ? &*base_ : nullptr; }

  // Replaces the document's entry: removes it, then indexes the strings at the field paths
  // (objects walked by member name; at the end a string, or an array's string elements). A
  // document that yields no term is left out. Never fails.
  void index_document(uint64_t id, const JsonValue& doc);

  // A document's terms as `index_document` finds them (the fields' strings tokenised and
  // stemmed), found without touching the index, so many documents may be read at once on any
  // threads while nothing changes the index.
  struct DocumentTerms {
    uint64_t id = 0;
    bool any = false;             // a string was found at a field path
    uint64_t length = 0;          // terms, repeats counted
    std::string text;             // the distinct terms back to back, in order of first use
    std::vector<uint32_t> ends;   // where each distinct term ends in `text`
    std::vector<uint32_t> count;  // how often each distinct term occurs
    std::vector<size_t> hash;     // each distinct term's hash
  };
  void find_terms(uint64_t id, const JsonValue& doc, DocumentTerms& out) const;
  // `index_document` of the document whose terms `find_terms` found: the same postings, length
  // and counts.
  void index_terms(const DocumentTerms& terms);
  // `index_terms` of each in turn, the postings added by several pool threads at once (each
  // taking a set of term shards, every one walking the documents in order), so the index is the
  // same. Documents that share an id are indexed one after the other instead.
  void index_terms(std::span<const DocumentTerms> docs);
  // Removes the document: tombstones it when it is in the base, drops its delta entry. Removing
  // an absent document does nothing.
  void remove_doc(uint64_t id);

  // Delta postings of the term plus its base posting count (tombstoned base documents included).
  uint64_t doc_freq(std::string_view term) const;
  // N: delta documents plus base documents not tombstoned.
  uint64_t live_doc_count() const;
  // Delta token total plus base token total minus tombstoned tokens (saturating).
  uint64_t live_token_count() const;
  // Calls add(id, tf, dl) for each scorable posting of `term`: base postings in file order
  // (tombstoned documents and documents missing from the doc table skipped), then delta postings
  // in the order the documents were indexed.
  template <class F>
  void for_each_posting(std::string_view term, F&& add) const;
  // The term's postings for a new file: base postings not tombstoned (from `base_row`, a row of
  // this index's base), then the delta's, sorted by id.
  std::vector<TextPosting> merged_postings(
      std::string_view term, const std::optional<MmapTextIndex::TermRow>& base_row) const;
  // Reorders `terms` by ascending doc_freq, stable.
  void sort_terms_by_df(std::vector<std::string>& terms) const;
  // The BM25 ranking of `query`: (document id, score), best first, at most `limit`.
  std::vector<std::pair<uint64_t, double>> rank(
      std::string_view query, uint64_t limit,
      const Bm25Settings& settings = Bm25Settings::from_env()) const;

  // Writes base + delta − tombstones to the file and takes the new file as the base, emptying
  // the delta. Nothing without a file, or when nothing changed and the file exists. Fails with
  // the writer's or the opener's error; the index is then unchanged.
  Result<void> save() override;

  // The index a collection open gets: with a disk-first store whose saved indexes `expect`
  // trusts (no replayed log record, no record lost at the store's open), the ".mtidx" file at
  // "<dir>/<collection>.mtidx" when it opens (its field paths win over
  // `catalogue_fields`); otherwise a rebuild over `walk` with `catalogue_fields`, saved every
  // `save_every` documents and at the end when disk-first (save failures are dropped). Never
  // fails: an unreadable or damaged file is dropped and rebuilt, and one line on standard error
  // says so.
  static TextIndex load_or_rebuild(const fs::Path& dir, std::string_view collection,
                                   bool disk_first, const SnapshotExpectation& expect,
                                   const StoredDocumentWalk& walk,
                                   std::span<const std::string> catalogue_fields,
                                   EncryptionKeyPtr key = nullptr,
                                   uint64_t save_every = kTextRebuildSaveEvery);
  // One record of a rebuild: decodes it, takes its unsigned integer "_id" and indexes it;
  // anything else is skipped. Saves (dropping a failure) when disk-first and the delta holds
  // `save_every` documents or more.
  void rebuild_text_doc(bool disk_first, std::string_view stored,
                        uint64_t save_every = kTextRebuildSaveEvery);

  // The delta, for inspection.
  uint64_t delta_doc_count() const { return delta_docs_.size(); }
  uint64_t tombstone_count() const { return tombstones_.size(); }
  bool is_tombstoned(uint64_t id) const { return tombstones_.contains(id); }
  // (id, tf) of the term's delta postings in indexing order; empty when none.
  std::vector<TextPosting> delta_postings(std::string_view term) const;
  std::optional<uint32_t> delta_length(uint64_t id) const;

 private:
  struct DeltaTerm {
    std::string text;
    std::vector<TextPosting> postings;
  };
  struct DeltaDoc {
    uint32_t length = 0;
    std::vector<DeltaTerm*> terms;  // distinct; owned by delta_terms_
  };
  struct TermHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TermMap =
      std::unordered_map<std::string_view, std::unique_ptr<DeltaTerm>, TermHash, std::equal_to<>>;
  // The delta's terms are spread over shards by hash, so that several threads may add the
  // postings of a batch at once, each to its own shards.
  static constexpr size_t kTermShards = 16;
  static size_t term_shard(size_t hash) { return (hash >> 32) % kTermShards; }
  TermMap& terms_of(std::string_view term) { return delta_terms_[term_shard(TermHash{}(term))]; }

  const DeltaTerm* delta_term(std::string_view term) const;
  // The shard's entry for `term`, made empty when it has none.
  static DeltaTerm* delta_term_in(TermMap& shard, std::string_view term);
  // Appends the postings of document `id` (just removed) for the terms `each_term` visits.
  template <class EachTerm>
  void add_postings(uint64_t id, EachTerm&& each_term);

  std::vector<std::string> fields_;
  std::optional<fs::Path> path_;
  EncryptionKeyPtr key_;
  std::optional<MmapTextIndex> base_;
  // Each distinct term is stored once (the key views the entry's own text); documents point at
  // the entries of their terms.
  std::array<TermMap, kTermShards> delta_terms_;
  std::unordered_map<uint64_t, DeltaDoc> delta_docs_;
  std::unordered_set<uint64_t> tombstones_;
  uint64_t delta_tokens_ = 0;
  uint64_t tombstoned_tokens_ = 0;
};

// ---- Blob search index --------------------------------------------------------------------------

// Hash for string-keyed maps that look up by string_view without a copy.
struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, TransparentStringHash, std::equal_to<>>;

// The document key of a blob object in the delta and the legacy JSON form: bucket, TAB, key
// (bucket names cannot hold a TAB, so the key is unambiguous).
std::string blob_document_key(std::string_view bucket, std::string_view key);

// One delta posting: the document key and how often the term occurs in its text.
struct Posting {
  std::string doc_id;
  uint32_t frequency = 0;
  friend bool operator==(const Posting&, const Posting&) = default;
};

// One delta document.
struct DocInfo {
  std::string bucket;
  std::string key;
  uint32_t total_terms = 0;        // terms the text produced, repeats included
  uint64_t text_bytes = 0;         // byte length of the indexed text
  std::vector<std::string> terms;  // distinct terms (empty in old files: found by a full scan)
  friend bool operator==(const DocInfo&, const DocInfo&) = default;
};

// The delta of the blob search index, and the layout of the legacy "index.json".
struct IndexData {
  StringMap<std::vector<Posting>> postings;  // term -> postings in indexing order
  StringMap<DocInfo> docs;                   // document key -> document
  uint64_t total_term_count = 0;
};

// Reads the legacy JSON form: an object with "postings" (a map from term to a list of
// {"doc_id", "frequency"}), "docs" (a map from document key to {"bucket", "key", "total_terms",
// "text_bytes", "terms"}) and "total_term_count". "postings", "docs", "doc_id", "frequency",
// "bucket", "key" and "total_terms" are required; the others default to 0 or an empty list;
// unknown members are skipped; a repeated member is refused, a repeated map key replaces the
// earlier value; numbers must fit u32 (frequency, total_terms) or u64. Fails with the reader's
// message and position ("missing field `docs`", "duplicate field `key`", "invalid type: ...,
// expected struct IndexData", "trailing characters", ...).
std::expected<IndexData, JsonError> parse_index_data(std::string_view text);

class BlobTextIndex {
 public:
  // From an optional base, the legacy path ("_fts/index.json"), the path every flush writes
  // ("_fts/index.mtidx"), a delta and the key that seals the file. The deleted set starts empty
  // and both flags clear. A delta with documents but a total of 0 (an old JSON form) gets the
  // sum of its documents' "total_terms" as its total.
  BlobTextIndex(std::optional<MmapBlobIndex> base, fs::Path legacy_path, fs::Path path,
                IndexData delta, EncryptionKeyPtr key = nullptr);
  BlobTextIndex(BlobTextIndex&&) noexcept = default;
  BlobTextIndex& operator=(BlobTextIndex&&) noexcept = default;
  BlobTextIndex(const BlobTextIndex&) = delete;
  BlobTextIndex& operator=(const BlobTextIndex&) = delete;

  // Delta postings of the term plus its base posting count (deleted base rows still count).
  uint64_t doc_freq(std::string_view term) const;
  // Replaces the object's entry with the terms of `text`; a text without terms leaves the object
  // out. Sets the dirty flag and, unless flushing is deferred, flushes: fails only with that
  // flush's error (the change is kept).
  Result<void> index_document(std::string_view bucket, std::string_view key, std::string_view text);
  // Forgets the object; as `index_document` for the flag and the flush.
  Result<void> remove_document(std::string_view bucket, std::string_view key);
  // Steps of the two above: drops the delta postings of a document key (its "docs" entry and the
  // total stay), and marks the base row of (bucket, key) deleted.
  void remove_delta_doc(std::string_view doc_key);
  void mark_base_deleted(std::string_view bucket, std::string_view key);
  // Writes base + delta − deleted rows to a new file and takes it as the base with an empty
  // delta. Nothing when there is a base, no delta document, no deleted row and the file exists.
  // Fails only with `EngineError::Io` (writer, reopen, or a count that does not fit the file,
  // or base rows out of order); everything then stays as it was.
  Result<void> flush();

  void set_deferred_flush(bool on) { deferred_ = on; }
  bool deferred_flush() const { return deferred_; }
  bool dirty() const { return dirty_; }
  void clear_dirty() { dirty_ = false; }

  const MmapBlobIndex* base() const { return base_ ? &*base_ : nullptr; }
  const IndexData& delta() const { return delta_; }
  bool is_deleted(uint32_t doc_index) const { return deleted_.contains(doc_index); }
  uint64_t deleted_count() const { return deleted_.size(); }
  // N: delta documents plus base rows not deleted.
  uint64_t live_doc_count() const;
  // Base token total − deleted tokens + the delta's total (saturating).
  uint64_t live_token_count() const;
  const fs::Path& path() const { return path_; }
  const fs::Path& legacy_path() const { return legacy_path_; }

 private:
  Result<void> after_change();
  Result<void> write_file();

  std::optional<MmapBlobIndex> base_;
  fs::Path legacy_path_;
  fs::Path path_;
  IndexData delta_;
  EncryptionKeyPtr key_;
  std::unordered_set<uint32_t> deleted_;
  uint64_t deleted_tokens_ = 0;
  bool deferred_ = false;
  bool dirty_ = false;
};

// The first catalogue entry whose index_type is "text", or nothing.
const IndexInfo* find_text_index_info(std::span<const IndexInfo> catalogue);

template <class F>
void TextIndex::for_each_posting(std::string_view term, F&& add) const {
  if (base_) {
    if (auto row = base_->find_term(term)) {
      const bool check_tombstones = !tombstones_.empty();
      base_->for_each_posting(*row, [&](TextPosting p) {
        if (check_tombstones && tombstones_.contains(p.id)) return;
        if (auto dl = base_->doc_len(p.id)) add(p.id, p.tf, *dl);
      });
    }
  }
  if (const DeltaTerm* t = delta_term(term)) {
    for (const TextPosting& p : t->postings) {
      auto it = delta_docs_.find(p.id);
      if (it != delta_docs_.end()) add(p.id, p.tf, it->second.length);
    }
  }
}

}  // namespace talvo
