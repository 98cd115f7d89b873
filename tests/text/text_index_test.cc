// The collection text index: random edits against a brute-force model, the edge cases of
// indexing and saving, the rebuild at open, and failed saves.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/document.h"
#include "storage/file_stamp.h"
#include "test_util.h"
#include "text/fts.h"
#include "util/fs_fault.h"
#include "util/pool.h"

namespace talvo {
namespace {

using testing::json;
using testing::TempDir;

// The initialiser runs before the tests, so a language set in the caller's environment cannot
// change how words are split and stemmed. The constant itself carries no information.
const bool kEnvCleared = [] {
  ::unsetenv("TALVO_FTS_LANG");
  return true;
}();

// One plain path, one that walks into an object and one whose value is an array in the generated
// documents. The model's `terms_of` spells out the same three paths in the same order, so both
// must change together.
const std::vector<std::string> kFields = {"title", "nested.body", "tags"};

// ---- The model ---------------------------------------------------------------------------------

// What the index must answer, computed from scratch: the live documents' terms, and the base
// (documents as of the last save) with the ids changed since.
struct Model {
  std::map<uint64_t, std::vector<std::string>> live;  // id -> terms (repeats kept)
  std::map<uint64_t, std::vector<std::string>> base;  // as of the last save
  std::set<uint64_t> touched;                         // indexed or removed since the save

  // Joins the strings found at the three paths with one blank and tokenizes the result once. `any`
  // is kept apart from `joined` so that an empty first string still puts a separator before the
  // next. A string array under "title" is not handled, because `random_doc` does not make one.
  static std::vector<std::string> terms_of(const JsonValue& doc) {
    std::string joined;
    bool any = false;
    auto add = [&](const std::string& s) {
      if (any) joined += ' ';
      joined += s;
      any = true;
    };
    const auto& o = doc.as_object();
    if (auto* t = o.find("title"); t && t->is_string()) add(t->as_string());
    if (auto* n = o.find("nested"); n && n->is_object())
      if (auto* b = n->as_object().find("body"); b && b->is_string()) add(b->as_string());
    if (auto* t = o.find("tags"); t && t->is_array())
      for (const auto& e : t->as_array())
        if (e.is_string()) add(e.as_string());
    return fts_tokenize(joined);
  }

  // The id counts as touched even if the document gives no terms. Such a document is not live, so
  // indexing it over an older version acts as a removal.
  void index(uint64_t id, const JsonValue& doc) {
    touched.insert(id);
    auto terms = terms_of(doc);
    if (terms.empty())
      live.erase(id);
    else
      live[id] = std::move(terms);
  }
  void remove(uint64_t id) {
    touched.insert(id);
    live.erase(id);
  }
  // A save makes the live documents the new base, after which nothing counts as changed.
  void saved() {
    base = live;
    touched.clear();
  }

  static uint64_t count(const std::vector<std::string>& terms, const std::string& t) {
    return static_cast<uint64_t>(std::count(terms.begin(), terms.end(), t));
  }
  // Counts base documents even if they have been changed or removed since the save, and adds the
  // changed ones again from `live`. A base document re-indexed with the same term therefore counts
  // twice until the next save.
  uint64_t df(const std::string& term) const {
    uint64_t n = 0;
    for (const auto& [id, terms] : base) n += count(terms, term) > 0;
    for (const auto& [id, terms] : live)
      if (touched.contains(id)) n += count(terms, term) > 0;
    return n;
  }
  // Unlike `df`, the token count follows the live documents exactly, repeated terms included.
  uint64_t tokens() const {
    uint64_t n = 0;
    for (const auto& [id, terms] : live) n += terms.size();
    return n;
  }
  // The map iterates in ascending id order, which is the order the index must return its merged
  // postings in.
  std::vector<TextPosting> postings(const std::string& term) const {
    std::vector<TextPosting> out;
    for (const auto& [id, terms] : live)
      if (auto c = count(terms, term)) out.push_back({id, static_cast<uint32_t>(c)});
    return out;
  }
  // Terms of the base are included because `df` can still be above zero for a term that has no
  // live document left.
  std::set<std::string> vocabulary() const {
    std::set<std::string> v;
    for (const auto* m : {&live, &base})
      for (const auto& [id, terms] : *m) v.insert(terms.begin(), terms.end());
    return v;
  }
  // BM25 computed directly: each document's contributions summed in the ranking's term order.
  std::vector<std::pair<uint64_t, double>> rank(std::vector<std::string> q) const {
    std::map<uint64_t, double> scores;
    const uint64_t n = live.size();
    if (q.empty() || n == 0) return {};
    // Rarer terms come first, and terms of equal frequency keep their query order. The order
    // matters because floating-point sums depend on it and the scores are compared exactly.
    std::stable_sort(q.begin(), q.end(),
                     [&](const std::string& a, const std::string& b) { return df(a) < df(b); });
    double avgdl = static_cast<double>(tokens()) / static_cast<double>(n);
    // The average length is kept at 1 or more, the same lower bound the ranking has to apply.
    if (avgdl < 1.0) avgdl = 1.0;
    // A term that stands twice in the query contributes twice, as "delta delta echo" checks.
    for (const std::string& t : q) {
      const uint64_t d = df(t);
      if (d == 0) continue;
      const double idf = bm25_idf(n, d);
      for (const auto& [id, terms] : live)
        if (auto tf = count(terms, t)) {
          const double tfd = static_cast<double>(tf), dl = static_cast<double>(terms.size());
          // BM25 with k1 = 1.2 and b = 0.75, which must agree with a default `Bm25Settings`. For a
          // document of average length and tf = 1 this is 2.2 / (1.2 + 1) = 1, so it scores
          // exactly the idf. Regrouping the expression could change the last bits and break the
          // exact comparison.
          scores[id] +=
              idf * ((1.0 + 1.2) * tfd) / ((dl / avgdl * 0.75 + (1.0 - 0.75)) * 1.2 + tfd);
        }
    }
    std::vector<std::pair<uint64_t, double>> out(scores.begin(), scores.end());
    // The scores leave the map in ascending id order, and the stable sort keeps that order among
    // equal scores.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
  }
};

// Compares every answer of the index with the model: totals, frequency and postings of the known
// terms, and ranked queries. It holds at any point between saves, since the model separates base
// and later changes as well.
void expect_matches(const TextIndex& index, const Model& m, const std::string& when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(index.live_doc_count(), m.live.size());
  EXPECT_EQ(index.live_token_count(), m.tokens());
  for (const std::string& term : m.vocabulary()) {
    EXPECT_EQ(index.doc_freq(term), m.df(term)) << term;
    // The caller looks up the base row and passes it in; an index that has not been saved has no
    // base and gets an empty value.
    const auto row = index.base() ? index.base()->find_term(term) : std::nullopt;
    EXPECT_EQ(index.merged_postings(term, row), m.postings(term)) << term;
  }
  // "zulu" is in no generated document and must give an empty ranking. The limit of 1000 below is
  // above the number of documents in the callers, so no result is cut off.
  const std::vector<std::string> queries = {"alpha", "bravo charli", "delta delta echo",
                                            "foxtrot golf hotel", "zulu"};
  for (const std::string& q : queries)
    EXPECT_EQ(index.rank(q, 1000, Bm25Settings{}), m.rank(fts_tokenize(q))) << q;
}

// The saved file holds exactly the live documents and their postings.
void expect_file_matches(const fs::Path& path, const EncryptionKey* key, const Model& m) {
  // Reads the file through its own reader and not through the index, so a wrong file cannot be
  // hidden by state in memory.
  auto x = MmapTextIndex::open(path, key);
  ASSERT_TRUE(x.has_value()) << x.error();
  EXPECT_EQ(x->fields(), kFields);
  ASSERT_EQ(x->doc_count(), m.live.size());
  // File rows are in ascending id order, the same as the map, so one running number pairs them up.
  uint32_t i = 0;
  for (const auto& [id, terms] : m.live) {
    EXPECT_EQ(x->doc_at(i).id, id);
    EXPECT_EQ(x->doc_at(i).length, terms.size());
    ++i;
  }
  EXPECT_EQ(x->token_total(), m.tokens());
  // Terms are gathered from live documents alone: a save must drop terms whose last document is
  // gone, or the term count differs. The set sorts by bytes, as the term table does.
  std::set<std::string> live_terms;
  for (const auto& [id, terms] : m.live) live_terms.insert(terms.begin(), terms.end());
  ASSERT_EQ(x->term_count(), live_terms.size());
  i = 0;
  for (const std::string& t : live_terms) {
    const auto row = x->term_at(i++);
    EXPECT_EQ(row.term, t);
    std::vector<TextPosting> got;
    x->for_each_posting(row, [&](TextPosting p) { got.push_back(p); });
    EXPECT_EQ(got, m.postings(t)) << t;
  }
}

JsonValue random_doc(std::mt19937_64& rng) {
  // The list mixes stop words, a single letter, capitals, inflected forms and non-ASCII letters,
  // so the tokenizer drops or folds some of them. That yields documents with repeated terms and
  // some without any.
  static const std::vector<std::string> words = {
      "alpha", "bravo", "charlie", "delta", "echo",   "foxtrot", "golf",    "hotel", "india",
      "the",   "and",   "x",       "Alpha", "DELTAS", "echoes",  "golfing", "İndia", "naïve"};
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + " ";
    return s;
  };
  JsonValue doc = JsonValue::object();
  auto& o = doc.as_object();
  // Three in four documents get a title of 0 to 5 words; zero words give an empty string, which
  // differs from a missing title.
  if (rng() % 4 != 0) o.set("title", sentence(static_cast<int>(rng() % 6)));
  if (rng() % 3 == 0) {
    JsonValue nested = JsonValue::object();
    nested.as_object().set("body", sentence(static_cast<int>(rng() % 12)));
    o.set("nested", std::move(nested));
  }
  if (rng() % 3 == 0) {
    JsonValue tags = JsonValue::array();
    tags.as_array().push_back(JsonValue(sentence(2)));
    // The number between the two strings must be skipped without ending the array.
    tags.as_array().push_back(JsonValue(5));
    tags.as_array().push_back(JsonValue(sentence(1)));
    o.set("tags", std::move(tags));
  }
  // Set last so that it replaces a title made above: one document in ten has a title that is not
  // text.
  if (rng() % 10 == 0) o.set("title", JsonValue(42));
  return doc;
}

// The parameter says whether the index file is sealed.
class TextIndexModel : public ::testing::TestWithParam<bool> {};

TEST_P(TextIndexModel, RandomEditsSavesAndReopens) {
  const bool sealed = GetParam();
  auto key_or = EncryptionKey::from_bytes(std::string(32, 'k'));
  ASSERT_TRUE(key_or);
  const EncryptionKeyPtr key = sealed ? *key_or : nullptr;
  TempDir dir;
  const fs::Path path = dir / "c.mtidx";
  // Fixed seeds make a failing run repeatable, and the two variants walk through different edit
  // sequences.
  std::mt19937_64 rng(sealed ? 7 : 11);
  TextIndex index(kFields);
  index.set_file(path, key);
  Model m;
  for (int step = 0; step < 400; ++step) {
    // With 40 ids over 400 steps the same ids come up again and again, which produces
    // replacements, repeated removals and removals of ids that are not there.
    const uint64_t id = 1 + rng() % 40;
    // Of 20 values, 12 index a document, 5 remove one, 2 save and 1 saves and reopens.
    const int op = static_cast<int>(rng() % 20);
    std::string what;
    if (op < 12) {
      const JsonValue doc = random_doc(rng);
      index.index_document(id, doc);
      m.index(id, doc);
      what = "index " + std::to_string(id);
    } else if (op < 17) {
      index.remove_doc(id);
      m.remove(id);
      what = "remove " + std::to_string(id);
    } else if (op < 19) {
      ASSERT_TRUE(index.save().has_value());
      m.saved();
      expect_file_matches(path, key.get(), m);
      // After a save the file holds everything, so nothing may stay in the delta or among the
      // tombstones.
      EXPECT_EQ(index.delta_doc_count(), 0u);
      EXPECT_EQ(index.tombstone_count(), 0u);
      what = "save";
    } else {
      // Saved before reopening, because the reopened index has the file as its one source of
      // documents.
      ASSERT_TRUE(index.save().has_value());
      m.saved();
      // The walk is empty and the field list is a wrong one on purpose. If the file were not used,
      // the index would come back without documents or with the field "other".
      index =
          TextIndex::load_or_rebuild(dir.path(), "c", true, SnapshotExpectation{},
                                     StoredDocumentWalk{}, std::vector<std::string>{"other"}, key);
      ASSERT_NE(index.base(), nullptr);
      EXPECT_EQ(index.fields(), kFields);
      what = "reopen";
    }
    expect_matches(index, m, "step " + std::to_string(step) + ": " + what);
    // Stops at the first step that differs, since later steps would repeat the same mismatch. The
    // trace names the step and the edit.
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, TextIndexModel, ::testing::Bool());

// ---- Edge cases --------------------------------------------------------------------------------

TEST(TextIndex, WhatAPathGives) {
  struct Case {
    const char* doc;
    std::vector<std::string> terms;  // the single document's distinct terms, sorted
  };
  // Strings come from the value at the path or from the direct elements of an array there; nested
  // arrays and objects inside it are ignored, so "dogs" and "mice" do not appear. The expected
  // words are stems: "horses" is stored as "hors".
  const std::vector<Case> cases = {
      {R"({"title":"cats and dogs"})", {"cat", "dog"}},
      {R"({"title":["cats",5,["dogs"],{"x":"mice"},null,"birds"]})", {"bird", "cat"}},
      {R"({"nested":{"body":"horses"}})", {"hors"}},
      {R"({"nested":[{"body":"horses"}]})", {}},  // no walking into arrays on the way
      {R"({"nested":"horses"})", {}},
      {R"({"title":12,"tags":true,"nested":{"body":null}})", {}},
      {R"({"title":{"a":"cats"}})", {}},
      {R"({"title":"the and of","tags":["a","x"]})", {}},
      {R"({"title":"cat","tags":["dog"],"nested":{"body":"cat"}})", {"cat", "dog"}},
  };
  for (const Case& c : cases) {
    TextIndex index(kFields);
    index.index_document(1, json(c.doc));
    std::vector<std::string> got;
    // The index is probed with a fixed list of stems, so a term outside the list would go
    // unnoticed here.
    for (const char* t : {"cat", "dog", "hors", "bird", "mice"})
      if (index.doc_freq(t) > 0) got.push_back(t);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.terms) << c.doc;
    // A document that yields no terms is not counted as live.
    EXPECT_EQ(index.live_doc_count(), c.terms.empty() ? 0u : 1u) << c.doc;
  }
  // The strings of all paths are joined: tf and length count across fields.
  TextIndex index(kFields);
  index.index_document(3, json(R"({"title":"cat","tags":["dog","cats"],"nested":{"body":"cat"}})"));
  // "cat" occurs in the title, as "cats" in the tags and in the nested body, which makes 3. With
  // "dog" the length is 4.
  EXPECT_EQ(index.delta_postings("cat"), (std::vector<TextPosting>{{3, 3}}));
  EXPECT_EQ(index.delta_length(3), 4u);
  // A path with an empty component looks up the member "" itself.
  TextIndex odd(std::vector<std::string>{"a..b"});
  odd.index_document(1, json(R"({"a":{"":{"b":"cats"}}})"));
  EXPECT_EQ(odd.doc_freq("cat"), 1u);
}

// Terms found on the work pool and then indexed in order give the index `index_document` gives
// one document after the other: the same postings (order included), lengths and scores, with
// repeated ids, documents without a string and documents without a term among them.
TEST(TextIndex, TermsFoundInParallelGiveTheSerialIndex) {
  const std::vector<std::string> words = {"Running", "runs",  "shepherd", "Wilderness", "silver",
                                          "the",     "café",  "naïve",    "bread",      "covenant",
                                          "42",      "x-ray", "ÉCOLE",    "pharaoh",    "lord"};
  std::mt19937_64 rng(11);
  auto text = [&] {
    std::string t;
    for (size_t n = 1 + rng() % 30; n > 0; --n) t += words[rng() % words.size()] + " ";
    return t;
  };
  std::vector<std::pair<uint64_t, JsonValue>> docs;
  for (int i = 0; i < 3000; ++i) {
    JsonValue doc = JsonValue::object();
    const uint64_t id = 1 + rng() % 2500;  // some ids come again: the later document replaces
    // One document in six has no string at an indexed path and one in six has a string without
    // terms. With ids coming again, such a document must also clear an earlier version.
    switch (rng() % 6) {
      case 0:
        doc.as_object().set("other", JsonValue(text()));  // no string at a field path
        break;
      case 1:
        doc.as_object().set("title", JsonValue(" ,; "));  // a string without a term
        break;
      default: {
        doc.as_object().set("title", JsonValue(text()));
        JsonValue nested = JsonValue::object();
        nested.as_object().set("body", JsonValue(text()));
        doc.as_object().set("nested", std::move(nested));
        JsonValue::Array tags;
        // Zero to three tags, so the array is empty at times.
        for (size_t n = rng() % 4; n > 0; --n) tags.push_back(JsonValue(text()));
        doc.as_object().set("tags", JsonValue(std::move(tags)));
      }
    }
    docs.emplace_back(id, std::move(doc));
  }

  // Three ways to build the same index: one document after the other, terms found on the pool and
  // added singly, and terms added in batches.
  TextIndex serial(kFields), parallel(kFields), batched(kFields);
  for (const auto& [id, doc] : docs) serial.index_document(id, doc);
  // Sized in advance so that each task writes to its own element and the vector does not move
  // while tasks run.
  std::vector<TextIndex::DocumentTerms> found(docs.size());
  ASSERT_TRUE(for_each_index(docs.size(), true, [&](size_t i) -> Result<void> {
    // Finding terms is kept apart from adding them: `parallel` receives its first document after
    // all the tasks have ended.
    parallel.find_terms(docs[i].first, docs[i].second, found[i]);
    return {};
  }));
  // In batches with distinct ids (postings added by shard on the pool); the whole list, whose
  // ids repeat, one document after the other.
  for (size_t from = 0; from < found.size();) {
    // The set starts empty for every batch, so the first insert succeeds and the loop makes
    // progress. A batch ends at 700 documents or before the first repeated id, which then opens
    // the next one and replaces the earlier version in the right order.
    std::set<uint64_t> ids;
    size_t to = from;
    while (to < found.size() && to - from < 700 && ids.insert(found[to].id).second) ++to;
    batched.index_terms(std::span<const TextIndex::DocumentTerms>(found).subspan(from, to - from));
    from = to;
  }
  std::set<std::string> terms;
  for (const auto& f : found) {
    parallel.index_terms(f);
    uint32_t begin = 0;  // the distinct terms
    // The distinct terms of a document lie end to end in `text`, and `ends` holds where each one
    // stops. "cat" and "dog" would be "catdog" with ends 3 and 6.
    for (uint32_t end : f.ends) {
      terms.insert(f.text.substr(begin, end - begin));
      begin = end;
    }
  }
  // Guards against passing with next to nothing compared.
  ASSERT_GT(terms.size(), 10u);
  for (const TextIndex* built : {&parallel, &batched}) {
    EXPECT_EQ(built->delta_doc_count(), serial.delta_doc_count());
    EXPECT_EQ(built->live_token_count(), serial.live_token_count());
    for (const std::string& t : terms) {
      EXPECT_EQ(built->delta_postings(t), serial.delta_postings(t)) << t;
    }
    // Runs over the whole id range, including ids that were not drawn or whose last document gave
    // no terms. Those must be missing in both.
    for (uint64_t id = 1; id <= 2500; ++id) {
      EXPECT_EQ(built->delta_length(id), serial.delta_length(id)) << id;
    }
    for (const char* q :
         {"shepherd wilderness silver", "running bread", "cafe naive ecole", "lord"}) {
      EXPECT_EQ(built->rank(q, 50), serial.rank(q, 50)) << q;
    }
  }
}

TEST(TextIndex, EditsAgainstTheBase) {
  TempDir dir;
  TextIndex index(kFields);
  index.set_file(dir / "c.mtidx");
  index.index_document(1, json(R"({"title":"cats"})"));
  index.index_document(2, json(R"({"title":"cats dogs"})"));
  ASSERT_TRUE(index.save().has_value());
  ASSERT_NE(index.base(), nullptr);
  EXPECT_EQ(index.live_doc_count(), 2u);

  // Re-indexing an unchanged base document: tombstoned and in the delta; N stays, df grows.
  index.index_document(2, json(R"({"title":"cats dogs"})"));
  EXPECT_EQ(index.live_doc_count(), 2u);
  // The base still counts documents 1 and 2, and the new version of 2 adds one more: 2 + 1 = 3,
  // although 2 documents are live.
  EXPECT_EQ(index.doc_freq("cat"), 3u);
  EXPECT_TRUE(index.is_tombstoned(2));
  // One token from document 1 and two from the new version of document 2; the replaced version no
  // longer counts.
  EXPECT_EQ(index.live_token_count(), 3u);
  // Removing twice tombstones once; removing an unknown id changes nothing.
  index.remove_doc(1);
  index.remove_doc(1);
  index.remove_doc(99);
  // Documents 1 and 2 carry tombstones, and id 99, which the base does not hold, gets none.
  EXPECT_EQ(index.tombstone_count(), 2u);
  EXPECT_EQ(index.live_doc_count(), 1u);
  EXPECT_EQ(index.live_token_count(), 2u);
  // A document whose fields hold no string leaves the index.
  index.index_document(2, json(R"({"title":7})"));
  // The base version was already hidden by its tombstone and the delta version is now dropped, so
  // nothing is live.
  EXPECT_EQ(index.live_doc_count(), 0u);
  EXPECT_EQ(index.delta_doc_count(), 0u);
  EXPECT_TRUE(index.rank("cats", 10, Bm25Settings{}).empty());
  ASSERT_TRUE(index.save().has_value());
  // Saving over a base whose documents are all gone writes an empty index and does not keep the
  // old rows.
  EXPECT_EQ(index.base()->doc_count(), 0u);
  EXPECT_EQ(index.base()->term_count(), 0u);
}

TEST(TextIndex, SavingWritesOnlyWhatChanged) {
  TempDir dir;
  const fs::Path path = dir / "c.mtidx";
  auto faults = std::make_shared<fs::FaultFs>();
  fs::install(faults);
  // A finished write ends in one rename of the temporary file, so the rename count tells how many
  // times the file was replaced.
  auto renames = [&] { return faults->count(fs::FaultFs::Op::Rename); };

  // Without a file: nothing is written.
  TextIndex memory(kFields);
  memory.index_document(1, json(R"({"title":"cats"})"));
  ASSERT_TRUE(memory.save().has_value());
  EXPECT_EQ(renames(), 0u);
  EXPECT_EQ(memory.base(), nullptr);

  // No base, no documents: a header-only file.
  TextIndex index(kFields);
  index.set_file(path);
  ASSERT_TRUE(index.save().has_value());
  EXPECT_EQ(renames(), 1u);
  // 10 fixed bytes, three name lengths of 2, the names of 5, 11 and 4 bytes and 32 header bytes
  // make 68. The stamp comes on top.
  EXPECT_EQ(fs::file_size(path).value(), 10 + 3 * 2 + 5 + 11 + 4 + 32 + kFileStampBytes);
  // A base with nothing changed and the file present: nothing written, twice.
  ASSERT_TRUE(index.save().has_value());
  index.index_document(1, json(R"({"title":"cats"})"));
  ASSERT_TRUE(index.save().has_value());
  // Four saves have been asked for by now, but only the first and the one after the edit had
  // something to write.
  ASSERT_TRUE(index.save().has_value());
  EXPECT_EQ(renames(), 2u);
  // The file deleted from the folder: written again from the base.
  ASSERT_TRUE(fs::remove(path).has_value());
  ASSERT_TRUE(index.save().has_value());
  EXPECT_EQ(renames(), 3u);
  fs::install(nullptr);
  auto x = MmapTextIndex::open(path);
  ASSERT_TRUE(x.has_value());
  // The rewritten file must contain the document, although nothing had changed in memory since the
  // last save.
  EXPECT_EQ(x->doc_len(1), 1u);
}

// A base term that is not UTF-8 is carried as it is, so the term table stays sorted.
TEST(TextIndex, BaseTermBytesCarriedUnchanged) {
  TempDir dir;
  const fs::Path path = dir / "c.mtidx";
  {
    auto w = TextIndexWriter::create(path, kFields, 3, 1);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->push_doc(1, 3).has_value());
    // By bytes, "b\xFF" sorts between "ab" and "cd". Changing it while copying could break the
    // order that the writer insists on.
    for (std::string t : {"ab", "b\xFF", "cd"})
      ASSERT_TRUE(w->push_term(t, std::vector<TextPosting>{{1, 1}}).has_value());
    ASSERT_TRUE(w->finish().has_value());
  }
  TextIndex index =
      TextIndex::load_or_rebuild(dir.path(), "c", true, SnapshotExpectation{}, {}, kFields);
  ASSERT_NE(index.base(), nullptr);
  // The new document gives the save a reason to write, so the base terms are merged with the delta
  // and copied into a new file.
  index.index_document(2, json(R"({"title":"zebra"})"));
  ASSERT_TRUE(index.save().has_value());
  // All four are found after the save, including "cd", which stands behind the odd term in the
  // table.
  for (std::string t : {"ab", "b\xFF", "cd", "zebra"}) EXPECT_EQ(index.doc_freq(t), 1u) << t;
}

// ---- Failed saves ------------------------------------------------------------------------------

TEST(TextIndex, FailedSaveKeepsBaseDeltaAndTombstones) {
  // A plain file is streamed in several writes and a sealed one goes out in one, so they can fail
  // at different points.
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    auto key_or = EncryptionKey::from_bytes(std::string(32, 'k'));
    ASSERT_TRUE(key_or);
    const EncryptionKeyPtr key = sealed ? *key_or : nullptr;
    TempDir dir;
    const fs::Path path = dir / "c.mtidx";
    TextIndex index(kFields);
    index.set_file(path, key);
    Model m;
    std::mt19937_64 rng(3);
    for (uint64_t id = 1; id <= 300; ++id) {
      const JsonValue doc = random_doc(rng);
      index.index_document(id, doc);
      m.index(id, doc);
    }
    ASSERT_TRUE(index.save().has_value());
    m.saved();
    // Of every three ids the first is indexed again, the second removed and the third left alone.
    // The failed saves thus have a delta, tombstones and untouched base documents to preserve.
    for (uint64_t id = 1; id <= 300; id += 3) {
      const JsonValue doc = random_doc(rng);
      index.index_document(id, doc);
      m.index(id, doc);
      index.remove_doc(id + 1);
      m.remove(id + 1);
    }
    // Taken before the first failure, as the values that have to survive each failed save.
    const uint64_t delta = index.delta_doc_count(), tombs = index.tombstone_count();
    auto faults = std::make_shared<fs::FaultFs>();
    fs::install(faults);
    // The last case must stay last: a sealed file is written in one piece, so it succeeds.
    const auto ops = {std::pair{fs::FaultFs::Op::Open, 1},
                      {fs::FaultFs::Op::Write, 1},
                      {fs::FaultFs::Op::Fsync, 1},
                      {fs::FaultFs::Op::Rename, 1},
                      {fs::FaultFs::Op::Write, 2}};
    for (const auto& [op, nth] : ops) {
      faults->clear_failures();
      faults->fail_nth(op, static_cast<uint64_t>(nth), EIO);
      const bool failed = !index.save().has_value();
      // With a single write the second one is not reached, so this save succeeds. The base has
      // then changed and the checks below no longer apply.
      if (sealed && op == fs::FaultFs::Op::Write && nth == 2) {
        EXPECT_FALSE(failed);
        break;
      }
      EXPECT_TRUE(failed) << static_cast<int>(op) << " " << nth;
      EXPECT_EQ(index.delta_doc_count(), delta);
      EXPECT_EQ(index.tombstone_count(), tombs);
      // The model has not been told of a save, so its frequencies still count base and delta
      // apart, as the index must.
      expect_matches(index, m, "after a failed save");
      // The file on disk is still the old base.
      auto old = MmapTextIndex::open(path, key.get());
      ASSERT_TRUE(old.has_value());
      EXPECT_EQ(old->doc_count(), m.base.size());
    }
    faults->clear_failures();
    fs::install(nullptr);
    // In the sealed run the last save has already gone through, which leaves nothing pending. The
    // plain run still has its changes and saves them now, with the faults removed.
    if (index.delta_doc_count() != 0 || index.tombstone_count() != 0) {
      ASSERT_TRUE(index.save().has_value());
    }
    m.saved();
    expect_matches(index, m, "after the save");
    expect_file_matches(path, key.get(), m);
  }
}

// ---- Open ---------------------------------------------------------------------------------------

std::string stored(const std::string& json_text) {
  // Encodes JSON text into the stored document form. A failed encoding is recorded and gives an
  // empty record.
  auto b = encode_document(json(json_text));
  EXPECT_TRUE(b.has_value());
  return b ? std::string(b->begin(), b->end()) : std::string();
}

StoredDocumentWalk walk_over(const std::vector<std::string>& records) {
  // The records are copied into the walk, so it may outlive the caller's list, and each call
  // starts again from the first record.
  return [records](const StoredBytesVisitor& visit) {
    for (const std::string& r : records) visit(r);
  };
}

TEST(TextIndexOpen, RebuildTakesUnsignedIdsOnly) {
  TempDir dir;
  // Three records are usable: ids 1 and 2^64 - 1, and id 7, which is stored as JSON text. An id
  // that is a string, negative, written as 4.0, missing or one above the 64-bit limit is passed
  // over, as are bytes that are no document and a document that is not an object.
  const std::vector<std::string> records = {
      stored(R"({"_id":1,"title":"cats"})"),
      stored(R"({"_id":"2","title":"cats"})"),
      stored(R"({"_id":-3,"title":"cats"})"),
      stored(R"({"_id":4.0,"title":"cats"})"),
      stored(R"({"title":"cats"})"),
      stored(R"({"_id":18446744073709551615,"title":"cats"})"),
      stored(R"({"_id":18446744073709551616,"title":"cats"})"),
      R"({"_id":7,"title":"cats stored as JSON text"})",
      "not a document",
      stored(R"([1,2])"),
  };
  // The variant without a file has to run first: both share the folder, and a file left by the
  // other would spoil the check for its absence.
  for (const bool disk_first : {false, true}) {
    TextIndex index = TextIndex::load_or_rebuild(dir.path(), "c", disk_first, SnapshotExpectation{},
                                                 walk_over(records), kFields);
    EXPECT_EQ(index.live_doc_count(), 3u);
    EXPECT_EQ(index.doc_freq("cat"), 3u);
    const auto hits = index.rank("cats", 10, Bm25Settings{});
    ASSERT_EQ(hits.size(), 3u);
    // All three contain the term once, so the length decides: more tokens make a lower score,
    // which puts document 7 last.
    EXPECT_EQ(hits[2].first, 7u);  // the longest document
    EXPECT_EQ(fs::exists(dir / "c.mtidx").value(), disk_first);
    EXPECT_EQ(index.path().has_value(), disk_first);
  }
}

TEST(TextIndexOpen, TheFileWinsUnlessTheLogWasReplayed) {
  TempDir dir;
  const std::vector<std::string> records = {stored(R"({"_id":1,"title":"cats"})"),
                                            stored(R"({"_id":2,"body":"dogs"})")};
  // A file with other field paths and other documents.
  {
    TextIndex old(std::vector<std::string>{"body"});
    old.set_file(dir / "c.mtidx");
    old.index_document(5, json(R"({"body":"horses"})"));
    ASSERT_TRUE(old.save().has_value());
  }
  // Counts how many times the walk is started, not the records, so 0 means that the stored
  // documents were not consulted at all.
  int visited = 0;
  auto counting = [&](const StoredBytesVisitor& v) {
    ++visited;
    walk_over(records)(v);
  };
  TextIndex fromfile =
      TextIndex::load_or_rebuild(dir.path(), "c", true, SnapshotExpectation{}, counting, kFields);
  EXPECT_EQ(visited, 0);
  // The field list comes from the file, although the call passes a different one.
  EXPECT_EQ(fromfile.fields(), std::vector<std::string>{"body"});
  EXPECT_EQ(fromfile.doc_freq("hors"), 1u);

  SnapshotExpectation replayed;
  // With replayed log records the file may lack the latest edits, so it is set aside even though
  // it opens without error.
  replayed.replayed_log_records = true;
  TextIndex rebuilt =
      TextIndex::load_or_rebuild(dir.path(), "c", true, replayed, counting, kFields);
  EXPECT_EQ(visited, 1);
  // A rebuild takes the fields from the call. Document 2 has its text under "body", which is not
  // among them, so one document is found.
  EXPECT_EQ(rebuilt.fields(), kFields);
  EXPECT_EQ(rebuilt.doc_freq("hors"), 0u);
  EXPECT_EQ(rebuilt.doc_freq("cat"), 1u);
  // ... and saved over the old file.
  auto x = MmapTextIndex::open(dir / "c.mtidx");
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->fields(), kFields);
  EXPECT_TRUE(x->find_term("cat").has_value());
}

TEST(TextIndexOpen, DamagedOrWronglyKeyedFileIsRebuilt) {
  TempDir dir;
  auto key = EncryptionKey::from_bytes(std::string(32, 'k'));
  auto other = EncryptionKey::from_bytes(std::string(32, 'o'));
  ASSERT_TRUE(key && other);
  const std::vector<std::string> records = {stored(R"({"_id":1,"title":"cats"})")};
  struct Case {
    std::string what;
    std::string bytes;  // empty: a file sealed under the other key
  };
  // The first two cases are plain files that fail to open. The third is intact but sealed under
  // another key, and all three must lead to a rebuild and not to an error.
  const std::vector<Case> cases = {
      {"garbage", "this is not an index file at all"},
      {"truncated", std::string("TLTI\x01\x00\x00\x00\x00\x00", 10)},
      {"other key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The index is opened with `key` while the file was sealed with `other`; the damaged cases run
    // without a key.
    const EncryptionKeyPtr k = c.bytes.empty() ? *key : nullptr;
    if (c.bytes.empty()) {
      TextIndex sealed(kFields);
      sealed.set_file(dir / "c.mtidx", *other);
      sealed.index_document(9, json(R"({"title":"horses"})"));
      ASSERT_TRUE(sealed.save().has_value());
    } else {
      auto f = fs::open(dir / "c.mtidx", fs::OpenMode::Truncate);
      ASSERT_TRUE(f && f->write_at(0, c.bytes).has_value());
    }
    TextIndex index = TextIndex::load_or_rebuild(dir.path(), "c", true, SnapshotExpectation{},
                                                 walk_over(records), kFields, k);
    EXPECT_EQ(index.doc_freq("cat"), 1u);
    // Nothing of the replaced file may show through, here the document sealed under the other key.
    EXPECT_EQ(index.doc_freq("hors"), 0u);
    // The rebuild also has to leave a file that opens under the key in use, so that the next open
    // need not rebuild.
    auto x = MmapTextIndex::open(dir / "c.mtidx", k.get());
    ASSERT_TRUE(x.has_value()) << x.error();
    EXPECT_TRUE(x->find_term("cat").has_value());
  }
}

// A rebuild saves whenever the delta reaches the threshold, and once at the end.
TEST(TextIndexOpen, RebuildSavesEveryThresholdDocuments) {
  TempDir dir;
  std::vector<std::string> records;
  // Ids 1 to 450 all share the word "common", so one frequency shows whether any document was lost
  // between two saves.
  for (int id = 1; id <= 450; ++id)
    records.push_back(stored(fmt::format(R"({{"_id":{},"title":"word{} common"}})", id, id % 37)));
  // Placed before the first save so that a wrong count of visited records, instead of indexed
  // documents, has a chance to shift the saves.
  records.insert(records.begin() + 100, stored(R"({"_id":1000,"title":7})"));  // not indexable
  auto faults = std::make_shared<fs::FaultFs>();
  fs::install(faults);
  SnapshotExpectation replayed;
  replayed.replayed_log_records = true;
  TextIndex index = TextIndex::load_or_rebuild(dir.path(), "c", true, replayed, walk_over(records),
                                               kFields, nullptr, 200);
  // Saves at 200 and 400 documents and a last one for the remaining 50.
  EXPECT_EQ(faults->count(fs::FaultFs::Op::Rename), 3u);
  fs::install(nullptr);
  EXPECT_EQ(index.delta_doc_count(), 0u);
  EXPECT_EQ(index.live_doc_count(), 450u);
  // The base is replaced at each save, so a document counted in an earlier base must not be
  // counted again.
  EXPECT_EQ(index.doc_freq("common"), 450u);
  // The memory layout never saves.
  TextIndex memory = TextIndex::load_or_rebuild(dir.path(), "m", false, replayed,
                                                walk_over(records), kFields, nullptr, 200);
  // The same threshold is passed, yet all 450 documents stay in the delta because there is no file
  // to save to.
  EXPECT_EQ(memory.delta_doc_count(), 450u);
  EXPECT_FALSE(fs::exists(dir / "m.mtidx").value());
}

TEST(TextIndexOpen, FindTextIndexInfo) {
  std::vector<IndexInfo> catalogue(3);
  catalogue[0].index_type = "field";
  catalogue[1].index_type = "text";
  catalogue[1].name = "first";
  catalogue[2].index_type = "text";
  // Two entries match and the first one wins. The result points into the caller's catalogue, so
  // addresses are compared, and it is valid only as long as the catalogue is.
  EXPECT_EQ(find_text_index_info(catalogue), &catalogue[1]);
  // The type is matched with its exact case, so "Text" no longer counts and the search moves on to
  // the next entry.
  catalogue[1].index_type = "Text";
  EXPECT_EQ(find_text_index_info(catalogue), &catalogue[2]);
  // The first two entries hold "field" and "Text", so there is no match and the result is null.
  EXPECT_EQ(find_text_index_info(std::span<const IndexInfo>(catalogue).first(2)), nullptr);
}

}  // namespace
}  // namespace talvo
