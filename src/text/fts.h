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
// Concurrency: every function here may run on any number of threads at once. The stemmer
// algorithm and the three BM25 settings are chosen once per process (concurrent first callers
// wait for one initialisation); each thread keeps its own stemmer instance because a stemmer is
// not thread-safe.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sb_stemmer;

namespace talvo {

// ---- Analysis --------------------------------------------------------------------------------

// The longest term a text index file can hold (its 16-bit length field); longer terms are
// dropped by the analysis.
inline constexpr size_t kMaxTermBytes = 65535;

// The text after NFC normalisation, full lower-casing (root locale, Final_Sigma) and accent
// folding: the string the token iterator walks. A capital dotted I becomes a plain "i" (its
// lower-case form would carry a combining dot that splits the word). Invalid UTF-8 sequences
// are replaced by U+FFFD, which separates tokens. Never fails.
std::string fts_fold_text(std::string_view text);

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

}  // namespace talvo
