#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "index_fixture.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::IndexFixture;
using talvo::testing::json;

class TextSearch : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Layouts, TextSearch, ::testing::Values(false, true),
                         talvo::testing::layout_name);

// "id score" per hit, in result order.
std::vector<std::string> hits(const Result<std::vector<JsonValue>>& r) {
  EXPECT_TRUE(r) << r.error().display();
  std::vector<std::string> out;
  if (!r) return out;
  for (const JsonValue& doc : *r) {
    out.push_back(to_json_compact(*doc.get("_id")) + " " + to_json_compact(*doc.get("_score")));
  }
  return out;
}

// N = 3 (documents 4 and 5 give no token), T = 8, avgdl = 8/3, k1 = 1.2, b = 0.75;
// "appl", "banana" and "cherri" each have df 2, so idf = ln(1.5 / 2.5 + 1) = ln 1.6.
void put_corpus(IndexFixture& f) {
  f.put(1, R"({"t": "Apple banana"})");
  f.put(2, R"({"t": ["apples", "apple"], "u": "cherry"})");
  f.put(3, R"({"t": "banana", "u": "cherries date"})");
  f.put(4, R"({"t": "the of a", "u": "I"})");
  f.put(5, R"({"t": 42, "u": {"x": "apple"}})");
}

// A build over more documents than one chunk of the parallel build (with a record that is not
// a document with an id among them) ranks exactly as the documents indexed one by one do.
TEST_P(TextSearch, BuildOverManyChunksRanksAsTheSerialIndex) {
  IndexFixture f(GetParam());
  const std::vector<std::string> words = {"apple", "banana", "cherry", "date", "elder",
                                          "fig",   "grape",  "honey",  "the",  "kiwi"};
  std::mt19937_64 rng(5);
  TextIndex serial(std::vector<std::string>{"t", "u"});
  for (uint64_t id = 1; id <= 9000; ++id) {
    std::string t, u;
    for (size_t n = rng() % 12; n > 0; --n) t += words[rng() % words.size()] + " ";
    for (size_t n = rng() % 5; n > 0; --n) u += words[rng() % words.size()] + " ";
    JsonValue doc = JsonValue::object();
    doc.as_object().set("t", JsonValue(t));
    if (id % 3 == 0) doc.as_object().set("u", JsonValue(u));
    f.put_doc(id, doc);
    doc.as_object().set("_id", JsonValue(id));
    serial.index_document(id, doc);
  }
  ASSERT_TRUE(create_text_index(*f.c, {"t", "u"}));
  IndexLocks locks = f.c->lock_indexes({.text = Hold::Shared});
  ASSERT_TRUE(locks.text().has_value());
  EXPECT_EQ(locks.text()->live_doc_count(), serial.live_doc_count());
  EXPECT_EQ(locks.text()->live_token_count(), serial.live_token_count());
  for (const char* q : {"apple", "banana cherry", "fig grape honey kiwi", "elder date apple"}) {
    EXPECT_EQ(locks.text()->rank(q, 100), serial.rank(q, 100)) << q;
  }
}

TEST_P(TextSearch, Bm25ScoresOfAHandComputedCorpus) {
  IndexFixture f(GetParam());
  put_corpus(f);
  ASSERT_TRUE(create_text_index(*f.c, {"t", "u"}));
  // apple: doc 1 tf 1 dl 2, doc 2 tf 2 dl 3; banana: doc 1 tf 1 dl 2, doc 3 tf 1 dl 3.
  EXPECT_EQ(hits(text_search(*f.c, "apple banana", 10)),
            (std::vector<std::string>{"1 1.047096693003158", "2 0.6243067075264112",
                                      "3 0.44713858782297017"}));
  // A word given twice counts twice.
  EXPECT_EQ(hits(text_search(*f.c, "APPLE apple", 10)),
            (std::vector<std::string>{"2 1.2486134150528223", "1 1.047096693003158"}));
  // Equal scores by ascending id; the limit keeps the best.
  EXPECT_EQ(hits(text_search(*f.c, "cherry", 10)),
            (std::vector<std::string>{"2 0.44713858782297017", "3 0.44713858782297017"}));
  EXPECT_EQ(hits(text_search(*f.c, "apple banana", 1)),
            std::vector<std::string>{"1 1.047096693003158"});
  // Stop words and one-letter words only, a limit of 0, an unknown word: nothing.
  EXPECT_TRUE(hits(text_search(*f.c, "the of a I", 10)).empty());
  EXPECT_TRUE(hits(text_search(*f.c, "apple", 0)).empty());
  EXPECT_TRUE(hits(text_search(*f.c, "zebra", 10)).empty());
  // Disk-first: the saved file serves the reopened collection with the same bits.
  if (GetParam()) {
    EXPECT_TRUE(f.has_file(".mtidx"));
    f.reopen();
    EXPECT_EQ(hits(text_search(*f.c, "apple banana", 10)),
              (std::vector<std::string>{"1 1.047096693003158", "2 0.6243067075264112",
                                        "3 0.44713858782297017"}));
  } else {
    EXPECT_FALSE(f.has_file(".mtidx"));
  }
}

// The search is the one BM25 routine over the collection's index: a saved base (disk-first)
// and a delta-only index (memory) rank a random corpus with identical bits.
TEST(TextSearchLayouts, BaseAndDeltaRankWithTheSameBits) {
  const std::vector<std::string> words = {"river",   "stone",  "light",  "winter", "glass",
                                          "harbour", "copper", "meadow", "signal", "orbit"};
  std::mt19937_64 rng(5);
  IndexFixture disk(true), memory(false);
  for (uint64_t id = 1; id <= 300; ++id) {
    std::string text;
    for (size_t n = 1 + rng() % 12; n > 0; --n) text += words[rng() % words.size()] + " ";
    JsonValue doc = JsonValue::object();
    doc.as_object().set("t", JsonValue(text));
    disk.put_doc(id, doc);
    memory.put_doc(id, doc);
  }
  ASSERT_TRUE(create_text_index(*disk.c, {"t"}));
  ASSERT_TRUE(create_text_index(*memory.c, {"t"}));
  for (const char* query : {"river", "stone light", "winter winter orbit", "copper meadow glass"}) {
    SCOPED_TRACE(query);
    const auto got = hits(text_search(*disk.c, query, 50));
    EXPECT_EQ(got.size(), 50u);
    EXPECT_EQ(got, hits(text_search(*memory.c, query, 50)));
  }
}

TEST_P(TextSearch, ScoreMemberIsOverwrittenInPlaceOrAppended) {
  IndexFixture f(GetParam());
  f.put(1, R"({"_score": "mine", "t": "apple"})");
  f.put(2, R"({"t": "apple pie"})");
  ASSERT_TRUE(create_text_index(*f.c, {"t"}));
  auto r = text_search(*f.c, "apple", 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  // Stored documents come back with their members in key order.
  EXPECT_EQ(to_json_compact((*r)[0]), R"({"_id":1,"_score":0.21110917102457905,"t":"apple"})");
  EXPECT_EQ(to_json_compact((*r)[1]), R"({"_id":2,"t":"apple pie","_score":0.16044296997868007})");
}

TEST_P(TextSearch, OnlyUnsignedIntegerIdsAreIndexed) {
  IndexFixture f(GetParam());
  f.put_raw(7, R"({"_id": 7, "t": "apple"})");
  f.put_raw(8, R"({"_id": 7.0, "t": "apple"})");
  f.put_raw(9, R"({"_id": -7, "t": "apple"})");
  f.put_raw(10, R"({"_id": 1e3, "t": "apple"})");
  f.put_raw(11, R"({"_id": "7", "t": "apple"})");
  f.put_raw(12, R"(["apple"])");
  ASSERT_TRUE(create_text_index(*f.c, {"t"}));
  auto r = hits(text_search(*f.c, "apple", 10));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].starts_with("7 ")) << r[0];
}

TEST_P(TextSearch, RequestsSearchesAndVanishedDocuments) {
  IndexFixture f(GetParam());
  auto none = text_search(*f.c, "apple", 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "invalid query: no text index on this collection; create one with createTextIndex in "
            "the shell (the create_text_index command)");
  ASSERT_TRUE(create_text_index(*f.c, {"t"}));
  EXPECT_TRUE(hits(text_search(*f.c, "apple", 10)).empty());  // empty collection
  // The same fields again change nothing; other fields are refused.
  const std::string idx = f.idx_text();
  EXPECT_TRUE(create_text_index(*f.c, {"t"}));
  for (std::vector<std::string> other : {std::vector<std::string>{"u"}, {"t", "t"}, {}}) {
    auto r = create_text_index(*f.c, other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "index already exists: _text");
  }
  EXPECT_EQ(f.idx_text(), idx);

  IndexFixture g(GetParam());
  put_corpus(g);
  ASSERT_TRUE(create_text_index(*g.c, {"t", "u"}));
  g.c->store().remove(1);
  // Document 1 is left out and nothing takes its place.
  EXPECT_EQ(hits(text_search(*g.c, "apple banana", 2)),
            std::vector<std::string>{"2 0.6243067075264112"});
}

// A document that does not decode stops every build that decodes whole documents; the plain
// field index skips it.
TEST_P(TextSearch, UndecodableDocumentStopsABuildAndChangesNothing) {
  IndexFixture f(GetParam());
  f.put(1, R"({"t": "apple", "v": [1, 2], "a": 1})");
  f.put_raw(2, R"({"_id": 2, "t": "apple)");
  f.put(3, R"({"t": "pear", "v": [2, 1], "a": 2})");
  ASSERT_TRUE(create_index(*f.c, "a"));
  ASSERT_TRUE(fs::write_file_durable(f.file(".mtidx"), "a file no index stands behind"));
  const std::string idx = f.idx_text();

  auto text = create_text_index(*f.c, {"t"});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().display().starts_with("codec error: ")) << text.error().display();
  auto vector = create_vector_index(*f.c, "v", 2, VectorMetric::Cosine);
  ASSERT_FALSE(vector);
  EXPECT_EQ(vector.error().display(), text.error().display());
  auto composite = create_composite_index(*f.c, {"a", "t"});
  ASSERT_FALSE(composite);
  auto unique = create_unique_index(*f.c, "t");
  ASSERT_FALSE(unique);

  EXPECT_EQ(f.idx_text(), idx);
  // Disk-first: no index stands behind the file; the memory layout has no text file to mind.
  EXPECT_EQ(f.has_file(".mtidx"), !GetParam());
  EXPECT_FALSE(text_search(*f.c, "apple", 1));
  EXPECT_FALSE(vector_search(*f.c, "v", std::vector<float>{1, 0}, 1));
  IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared,
                                        .composite = Hold::Shared,
                                        .text = Hold::Shared,
                                        .vector = Hold::Shared});
  EXPECT_EQ(locks.fields().size(), 1u);
  EXPECT_TRUE(locks.composites().empty());
  EXPECT_FALSE(locks.text());
  EXPECT_TRUE(locks.vectors().empty());
}

TEST_P(TextSearch, FailedCatalogueRewriteWithdrawsTheIndex) {
  IndexFixture f(GetParam());
  put_corpus(f);
  ASSERT_TRUE(create_index(*f.c, "a"));
  const std::string idx = f.idx_text();
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  // Disk-first: the text file is renamed into place first.
  fault->fail_nth(fs::FaultFs::Op::Rename, GetParam() ? 2 : 1, EIO);
  auto r = create_text_index(*f.c, {"t"});
  fs::install(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(f.idx_text(), idx);
  EXPECT_FALSE(f.has_file(".mtidx"));
  EXPECT_FALSE(text_search(*f.c, "apple", 1));
  EXPECT_TRUE(create_text_index(*f.c, {"t"}));
  EXPECT_EQ(hits(text_search(*f.c, "cherry", 1)).size(), 0u);  // u is not indexed now
  EXPECT_EQ(hits(text_search(*f.c, "banana", 5)).size(), 2u);
}

}  // namespace
}  // namespace talvo
