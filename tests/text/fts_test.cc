// Text analysis, the BM25 settings and the ranking routine over a small hand-made index view.
#include "text/fts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace talvo {
namespace {

// The analysis below expects the English stemmer and the default settings.
const bool kEnvCleared = [] {
  ::unsetenv("TALVO_FTS_LANG");
  ::unsetenv("TALVO_FTS_K1");
  ::unsetenv("TALVO_FTS_B");
  ::unsetenv("TALVO_FTS_SCORE_CAP");
  return true;
}();

using Terms = std::vector<std::string>;

TEST(FtsTokenize, AnalysisTable) {
  ASSERT_TRUE(kEnvCleared);
  const std::string long_run(70000, 'x');
  const std::string max_run(kMaxTermBytes, 'x');
  struct Case {
    std::string text;
    Terms terms;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t,.;:!?()[]{}<>-_'\"/\\|@#$%^&*+=~`\n", {}},
      {"The Cat's", {"cat"}},
      {"THE The the a AN", {}},
      {"É", {}},
      {"ж λ", {"ж", "λ"}},
      {"için ve sadece", {}},  // Turkish stop words, folded, whatever the language
      {"ünlü", {"unlu"}},
      {"snake_case e-mail", {"snake", "case", "mail"}},
      {"2024 abc123", {"2024", "abc123"}},
      {"go go go", {"go", "go", "go"}},
      {"ß æ ø", {"ß", "æ", "ø"}},  // outside the folding table
      {"Running runners", {"run", "runner"}},
      {"ÉCOLE Ça", {"ecol", "ca"}},
      {"don't", {"don"}},
      {"İstanbul ISTANBUL istanbul", {"istanbul", "istanbul", "istanbul"}},
      {"nai\xCC\x88ve naïve", {"naiv", "naiv"}},  // NFD and NFC meet
      {"ΟΔΟΣ", {"οδος"}},                         // final sigma
      {"中文 ٣٤", {"中文", "٣٤"}},  // letters and Arabic-Indic digits of other scripts
      {"x\xCC\x81yz", {"yz"}},      // a combining mark that composes with nothing splits
      {"ab\xFF"
       "cd",
       {"ab", "cd"}},  // invalid UTF-8 separates
      {long_run, {}},  // over the file format's term length
      {max_run + " " + long_run, {max_run}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fts_tokenize(c.text), c.terms) << c.text.substr(0, 40);
  }
}

// Long texts are folded in pieces; the pieces give the same text as one pass.
TEST(FtsTokenize, FoldingInPiecesMatchesOnePass) {
  const std::string text =
      "ΟΔΟΣ ΟΔΟΣ\tnai\xCC\x88ve İSTANBUL ab\xFF"
      "cd ΣΑΣ\nçok-güzel ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣ ÉCOLE";
  const std::string whole = fts_fold_text(text);
  for (size_t chunk = 1; chunk <= text.size(); ++chunk)
    EXPECT_EQ(fts_fold_text(text, chunk), whole) << chunk;
  EXPECT_NE(whole.find("\xCF\x82 "), std::string::npos);  // the final sigma of the first word
}

TEST(FtsTokenize, IteratorAndVisitorAgree) {
  const std::string text = "Indexing the indexes: INDEXED, indexer's index-card.";
  Terms visited;
  fts_tokenize_each(text, [&](std::string_view t) { visited.emplace_back(t); });
  EXPECT_EQ(visited, fts_tokenize(text));
  EXPECT_EQ(visited, (Terms{"index", "index", "index", "index", "index", "card"}));
}

TEST(FtsStemmer, EachLanguage) {
  struct Case {
    const char* algorithm;
    std::string word;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {"arabic", "الكتاب", "كتاب"},
      {"arabic", "المكتبات", "مكتب"},
      {"danish", "bøgerne", "bøg"},
      {"danish", "hundene", "hund"},
      {"dutch", "boeken", "boek"},
      {"dutch", "lopende", "lopend"},
      {"english", "running", "run"},
      {"english", "connections", "connect"},
      {"finnish", "taloissa", "talo"},
      {"finnish", "kirjoja", "kirj"},
      {"french", "continuellement", "continuel"},
      {"french", "maisons", "maison"},
      {"german", "häuser", "haus"},
      {"german", "kinder", "kind"},
      {"greek", "καλημέρα", "καλημερ"},
      {"greek", "ανθρώπους", "ανθρωπ"},
      {"hungarian", "házakban", "ház"},
      {"hungarian", "emberek", "ember"},
      {"italian", "abbandonata", "abbandon"},
      {"italian", "libri", "libr"},
      {"norwegian", "bilene", "bil"},
      {"norwegian", "husene", "hus"},
      {"portuguese", "livros", "livr"},
      {"portuguese", "correndo", "corr"},
      {"romanian", "cărțile", "cărț"},
      {"romanian", "oamenilor", "oamen"},
      {"russian", "книгами", "книг"},
      {"russian", "бегущий", "бегущ"},
      {"spanish", "corriendo", "corr"},
      {"spanish", "libros", "libr"},
      {"swedish", "bilarna", "bil"},
      {"swedish", "husen", "hus"},
      {"tamil", "வீடுகள்", "வீடு"},
      {"tamil", "புத்தகங்களை", "புத்தகம்"},
      {"turkish", "kitaplar", "kitap"},
      {"turkish", "evlerde", "ev"},
  };
  std::string out;
  for (const Case& c : cases) {
    FtsStemmer s(c.algorithm);
    ASSERT_TRUE(s.valid()) << c.algorithm;
    s.stem(c.word, out);
    EXPECT_EQ(out, c.stem) << c.algorithm << " " << c.word;
  }
  FtsStemmer unknown("klingon");
  EXPECT_FALSE(unknown.valid());
  unknown.stem("running", out);
  EXPECT_EQ(out, "running");
}

TEST(FtsStemmer, LanguageTable) {
  struct Case {
    std::optional<std::string> value;
    std::string algorithm;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "english"},
      {"", "english"},
      {"en", "english"},
      {"eng", "english"},
      {"english", "english"},
      {" German ", "german"},
      {"\xE2\x80\x83"
       "DE\t\n",
       "german"},  // em space is White_Space too
      {"ger", "german"},
      {"deu", "english"},
      {"fre", "english"},
      {"en-US", "english"},
      {"ELL", "greek"},
      {"Ελληνικά", "english"},
      {"ar", "arabic"},
      {"dan", "danish"},
      {"nld", "dutch"},
      {"fi", "finnish"},
      {"fra", "french"},
      {"el", "greek"},
      {"hungarian", "hungarian"},
      {"ita", "italian"},
      {"no", "norwegian"},
      {"por", "portuguese"},
      {"ron", "romanian"},
      {"ru", "russian"},
      {"spa", "spanish"},
      {"sv", "swedish"},
      {"tam", "tamil"},
      {"Turkish", "turkish"},
      {"tr\xFF", "english"},
  };
  for (const Case& c : cases) {
    const auto v = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_STREQ(fts_language_from(v), c.algorithm.c_str()) << (c.value ? *c.value : "unset");
  }
}

// Sets TALVO_FTS_LANG, then checks the process-wide language and the analysis of `text`.
[[noreturn]] void check_language_and_exit(const char* value, const char* algorithm,
                                          std::string_view text, const Terms& terms) {
  ::setenv("TALVO_FTS_LANG", value, 1);
  const bool ok = fts_tokenize(text) == terms && std::string(fts_stemmer_language()) == algorithm;
  std::_Exit(ok ? 0 : 1);
}

// The language is chosen once per process from the environment: run in a fresh process.
TEST(FtsStemmer, ProcessLanguageFromEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Terms german{"kind", "haus"};
  const Terms english{"kinder", "hauser"};
  EXPECT_EXIT(check_language_and_exit(" German ", "german", "Kinder Häuser", german),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(check_language_and_exit("deu", "english", "Kinder Häuser", english),
              ::testing::ExitedWithCode(0), "");
}

// ---- Settings --------------------------------------------------------------------------------

TEST(FtsSettings, FloatGrammar) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {"1.5", 1.5},     {"+2", 2.0},
      {"-3", -3.0},     {".5", 0.5},
      {"5.", 5.0},      {"1E5", 1e5},
      {"1.5e+3", 1500}, {"2e-2", 0.02},
      {"inf", inf},     {"-Infinity", -inf},
      {"1e400", inf},   {"-1e400", -inf},
      {"1e-400", 0.0},  {"0.000e999999999999", 0.0},
      {"", {}},         {"+", {}},
      {".", {}},        {"e5", {}},
      {"1e", {}},       {"1e+", {}},
      {" 1", {}},       {"1 ", {}},
      {"0x10", {}},     {"1_0", {}},
      {"++1", {}},      {"nan(1)", {}},
      {"infinit", {}},  {"1.2.3", {}},
      {"١", {}},
  };
  for (const Case& c : cases) {
    const auto v = parse_float_setting(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) {
      EXPECT_EQ(*v, *c.value) << c.text;
    }
  }
  for (const char* t : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto v = parse_float_setting(t);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_TRUE(std::isnan(*v)) << t;
  }
}

TEST(FtsSettings, K1BAndCap) {
  using O = std::optional<std::string_view>;
  struct FloatCase {
    O value;
    double k1, b;
  };
  const std::vector<FloatCase> floats = {
      {std::nullopt, 1.2, 0.75}, {"0", 1.2, 0.0},    {"1", 1.0, 1.0},      {"-1", 1.2, 0.75},
      {"inf", 1.2, 0.75},        {"nan", 1.2, 0.75}, {"1.5", 1.5, 0.75},   {"0.25", 0.25, 0.25},
      {" 0.5", 1.2, 0.75},       {"2e0", 2.0, 0.75}, {"1e-400", 1.2, 0.0}, {"junk", 1.2, 0.75},
  };
  for (const FloatCase& c : floats) {
    EXPECT_EQ(fts_k1_from(c.value), c.k1) << (c.value ? *c.value : "unset");
    EXPECT_EQ(fts_b_from(c.value), c.b) << (c.value ? *c.value : "unset");
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const std::vector<std::pair<O, uint64_t>> caps = {
      {std::nullopt, 200000},
      {"+5", 5},
      {"5", 5},
      {"-5", 200000},
      {"5 ", 200000},
      {"0", max},
      {"", 200000},
      {"18446744073709551615", max},
      {"18446744073709551616", 200000},
      {"1e3", 200000},
  };
  for (const auto& [v, cap] : caps) EXPECT_EQ(fts_score_cap_from(v), cap) << (v ? *v : "unset");
  // The process-wide values (no variable set in this process).
  EXPECT_EQ(fts_env_k1(), 1.2);
  EXPECT_EQ(fts_env_b(), 0.75);
  EXPECT_EQ(fts_env_score_cap(), 200000u);
}

// ---- Ranking ---------------------------------------------------------------------------------

// An index view made by hand: per term, the postings as the ranking must visit them (base in id
// order, then delta), per document its length; tombstoned documents count in df only.
struct TestView {
  std::map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> postings;
  std::map<uint64_t, uint32_t> lengths;     // live documents
  std::map<std::string, uint64_t> dead_df;  // postings of tombstoned documents still counted

  uint64_t live_doc_count() const { return lengths.size(); }
  uint64_t live_token_count() const {
    uint64_t t = 0;
    for (const auto& [id, len] : lengths) t += len;
    return t;
  }
  uint64_t doc_freq(std::string_view term) const {
    auto it = postings.find(std::string(term));
    auto d = dead_df.find(std::string(term));
    return (it == postings.end() ? 0 : it->second.size()) + (d == dead_df.end() ? 0 : d->second);
  }
  template <class F>
  void for_each_posting(std::string_view term, F&& add) const {
    auto it = postings.find(std::string(term));
    if (it == postings.end()) return;
    for (const auto& [id, tf] : it->second) add(id, tf, lengths.at(id));
  }
};

// Three documents, seven tokens: "cat" in two of them.
TestView three_docs() {
  TestView v;
  v.lengths = {{1, 4}, {2, 2}, {3, 1}};
  v.postings["cat"] = {{1, 3}, {2, 1}};
  v.postings["dog"] = {{3, 1}};
  v.postings["mous"] = {{1, 1}};
  return v;
}

TEST(Bm25, HandComputedCorpus) {
  const TestView v = three_docs();
  const Bm25Settings s;
  const auto hits = bm25_rank(v, "cats", 10, s);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, 1u);
  EXPECT_EQ(hits[0].second, 0.6405359195030381);
  EXPECT_EQ(hits[1].first, 2u);
  EXPECT_EQ(hits[1].second, 0.4991762683023676);
  // df = N still scores above zero: idf = ln(1 + 0.5 / (N + 0.5)).
  EXPECT_GT(bm25_idf(3, 3), 0.0);
  EXPECT_EQ(bm25_idf(3, 3), std::log(1.0 + 0.5 / 3.5));
  // A repeated query term doubles its contribution.
  const auto twice = bm25_rank(v, "cat cat", 10, s);
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].second, 0.6405359195030381 + 0.6405359195030381);
  // The limit cuts; stop words and one-byte tokens give nothing.
  EXPECT_EQ(bm25_rank(v, "cat", 1, s).size(), 1u);
  EXPECT_TRUE(bm25_rank(v, "the a of x", 10, s).empty());
  EXPECT_TRUE(bm25_rank(TestView{}, "cat", 10, s).empty());
}

TEST(Bm25, ScoreCapAdmitsTheRarestTermsDocumentsFirst) {
  TestView v = three_docs();
  Bm25Settings s;
  s.score_cap = 1;
  // "mous" (df 1) is scored before "cat" (df 2): only document 1 enters, and "cat" adds to it.
  const auto hits = bm25_rank(v, "cat mouse", 10, s);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 1u);
  Bm25Settings uncapped;
  const auto all = bm25_rank(v, "cat mouse", 10, uncapped);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(hits[0].second, all[0].second);
}

TEST(Bm25, TiesByIdAndNegativeIdf) {
  TestView v;
  v.lengths = {{9, 2}, {4, 2}, {7, 2}};
  v.postings["cat"] = {{9, 1}, {4, 1}, {7, 1}};
  const auto hits = bm25_rank(v, "cat", 10, Bm25Settings{});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].first, 4u);
  EXPECT_EQ(hits[1].first, 7u);
  EXPECT_EQ(hits[2].first, 9u);
  EXPECT_EQ(hits[0].second, hits[2].second);
  // Deleted documents still counting in df push idf below zero; hits stay ranked descending.
  v.dead_df["cat"] = 10;
  v.postings["cat"] = {{9, 3}, {4, 1}};
  const auto neg = bm25_rank(v, "cat", 10, Bm25Settings{});
  ASSERT_EQ(neg.size(), 2u);
  EXPECT_LT(neg[0].second, 0.0);
  EXPECT_EQ(neg[0].first, 4u);  // the smaller tf is the less negative score
  EXPECT_LT(neg[1].second, neg[0].second);
}

TEST(Bm25, LengthNormalisationFollowsB) {
  TestView v;
  v.lengths = {{1, 1}, {2, 9}};
  v.postings["cat"] = {{1, 1}, {2, 1}};
  v.postings["dog"] = {{2, 1}};
  Bm25Settings off;
  off.b = 0.0;
  auto hits = bm25_rank(v, "cat", 10, off);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].second, hits[1].second);  // b = 0: length plays no part
  hits = bm25_rank(v, "cat", 10, Bm25Settings{});
  EXPECT_EQ(hits[0].first, 1u);  // the shorter document ranks first
  EXPECT_GT(hits[0].second, hits[1].second);
}

TEST(Bm25, NotANumberRanksLast) {
  Bm25ScoreMap m{{5, 1.0}, {3, std::nan("")}, {8, 2.0}, {1, std::nan("")}};
  const auto r = bm25_ranked(m);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].first, 8u);
  EXPECT_EQ(r[1].first, 5u);
  EXPECT_EQ(r[2].first, 1u);
  EXPECT_EQ(r[3].first, 3u);
}

}  // namespace
}  // namespace talvo
