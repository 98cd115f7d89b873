/*
 * Checks vector search end to end: each test fills a fresh collection, builds a vector index over
 * a field, searches it and compares ids, similarities and distances with values worked out by hand
 * or by a plain scan. Documents go in before the index is created, because the build is what
 * collects their vectors. Results are compared as compact JSON text, so a changed digit, sign of
 * zero or member order fails a test. The clustered-vector helpers at the end serve the size test,
 * which covers the point where a graph joins the index; a last test covers what a reopen does to
 * the index and its catalogue entry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// The parameter is handed to IndexFixture as its disk-first flag, so each TEST_P body runs once
// per storage layout and must expect the same results from both.
class VectorSearch : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Layouts, VectorSearch, ::testing::Values(false, true),
                         talvo::testing::layout_name);

// "id similarity distance" per hit, in result order.
std::vector<std::string> hits(const Result<std::vector<JsonValue>>& r) {
  // The streamed error text is evaluated only when the check fails, so error() is not called on a
  // good result. The check does not stop the function, hence the separate return below before r is
  // dereferenced.
  EXPECT_TRUE(r) << r.error().display();
  std::vector<std::string> out;
  if (!r) return out;
  for (const JsonValue& doc : *r) {
    out.push_back(to_json_compact(*doc.get("_id")) + " " +
                  to_json_compact(*doc.get("_similarity")) + " " +
                  to_json_compact(*doc.get("_distance")));
  }
  return out;
}

TEST_P(VectorSearch, ExactSearchUnderEachMetric) {
  // The expected texts follow from the distance d. Cosine similarity is 1 - d/2, so d = 2 gives
  // 0.0. Euclidean is 1/(1 + d), so [3, 4] from the origin has d = 5 and gives 1/6. Dot product
  // stores the negated product as the distance, so smaller is still better: [1, 1] with [1, 2]
  // gives -3 and 1/(1 + e^-3) = 0.95257413, and a product of 0 shows as -0.0.
  struct Case {
    VectorMetric metric;
    std::vector<std::string> vectors;  // ids 1, 2, ...
    std::vector<float> query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // A zero vector is at cosine distance 1 (similarity 0.5); equal distances by id.
      {VectorMetric::Cosine,
       {"[0, 1]", "[2, 0]", "[0, 0]", "[-1, 0]", "[1, 0]"},
       {1, 0},
       {"2 1.0 0.0", "5 1.0 0.0", "1 0.5 1.0", "3 0.5 1.0", "4 0.0 2.0"}},
      {VectorMetric::Euclidean,
       {"[3, 4]", "[1, 0]", "[0, 0]"},
       {0, 0},
       {"3 1.0 0.0", "2 0.5 1.0", "1 0.16666667 5.0"}},
      // The larger dot product first; a dot product of 0 gives similarity 0.5.
      {VectorMetric::DotProduct,
       {"[-1, 0]", "[0, 0]", "[1, 1]"},
       {1, 2},
       {"3 0.95257413 -3.0", "2 0.5 -0.0", "1 0.26894143 1.0"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(vector_metric_name(k.metric)));
    IndexFixture f(GetParam());
    for (size_t i = 0; i < k.vectors.size(); ++i) f.put(i + 1, R"({"v": )" + k.vectors[i] + "}");
    ASSERT_TRUE(create_vector_index(*f.c, "v", 2, k.metric));
    EXPECT_EQ(hits(vector_search(*f.c, "v", k.query, 10)), k.expected);
    auto two = hits(vector_search(*f.c, "v", k.query, 2));
    // A smaller limit must return the head of the same ranking. Each case lists at least three
    // hits, which keeps begin() + 2 in range.
    EXPECT_EQ(two, std::vector<std::string>(k.expected.begin(), k.expected.begin() + 2));
    EXPECT_TRUE(hits(vector_search(*f.c, "v", k.query, 0)).empty());
  }
}

TEST_P(VectorSearch, ResultMembersAreOverwrittenInPlaceOrAppended) {
  IndexFixture f(GetParam());
  f.put(1, R"({"_distance": "old", "a": {"v": [1, 0]}, "z": 1})");
  f.put(2, R"({"a": {"v": [0, 1]}, "z": 2})");
  // The dotted path reaches the array nested in "a". Document 1 already has "_distance", so that
  // member keeps its leading place and only "_similarity" is appended. Document 2 gets both at its
  // end, similarity first: d = sqrt(2), and 1/(1 + 1.4142135) = 0.41421354.
  ASSERT_TRUE(create_vector_index(*f.c, "a.v", 2, VectorMetric::Euclidean));
  auto r = vector_search(*f.c, "a.v", std::vector<float>{1, 0}, 5);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(to_json_compact((*r)[0]),
            R"({"_distance":0.0,"_id":1,"a":{"v":[1,0]},"z":1,"_similarity":1.0})");
  EXPECT_EQ(to_json_compact((*r)[1]),
            R"({"_id":2,"a":{"v":[0,1]},"z":2,"_similarity":0.41421354,"_distance":1.4142135})");
}

// Returned documents are the stored ones, every number with its text: the 17-digit texts of
// 32-bit floats widened to doubles, short decimals, exponent forms and integers, whether the
// document is decoded for this search (which does not cache it) or comes from the cache (after a
// point read cached it).
TEST_P(VectorSearch, ReturnedDocumentsKeepTheStoredNumberTexts) {
  IndexFixture f(GetParam());
  // Written without spaces and with its keys in order, so the same string can be reused inside the
  // expected compact output.
  const std::string body =
      R"("e":[0.30000001192092896,-1.2345678806304932,1e-7,12.5],"n":[1e+20,0.00001,3,-0.0])";
  f.put(1, "{" + body + "}");
  f.put(2, R"({"e":[9.0,9.0,9.0,9.0]})");
  ASSERT_TRUE(create_vector_index(*f.c, "e", 4, VectorMetric::Euclidean));
  for (int pass = 0; pass < 3; ++pass) {
    // Pass 0 has searched by now, and the null shows that neither the build nor that search cached
    // document 1. The point read then fills the cache, so passes 1 and 2 cover the cached route
    // while pass 0 covered decoding.
    if (pass == 1) {
      EXPECT_EQ(cached_doc(*f.c, 1), nullptr);
      ASSERT_NE(f.c->get_doc(1), nullptr);
      ASSERT_NE(cached_doc(*f.c, 1), nullptr);
    }
    // These literals round to the same 32-bit floats as the stored texts, which is why the
    // distance is exactly 0.0 and document 1 comes first.
    auto r = vector_search(*f.c, "e", std::vector<float>{0.3f, -1.2345679f, 1e-7f, 12.5f}, 1);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(to_json_compact((*r)[0]),
              R"({"_id":1,)" + body + R"(,"_similarity":1.0,"_distance":0.0})");
  }
}

TEST_P(VectorSearch, BuildLeavesOutWhatIsNoVector) {
  IndexFixture f(GetParam());
  f.put(1, R"({"v": [1, 2, 3]})");
  f.put(2, R"({"v": [1, 2]})");                     // wrong length
  f.put(3, R"({"v": [1, "2", 3]})");                // a string
  f.put(4, R"({"v": [1, 1e400, 3]})");              // not finite
  f.put(5, R"({"v": {"x": [1, 2, 3]}})");           // not an array
  f.put(6, R"({"w": [1, 2, 3]})");                  // missing
  f.put_raw(7, R"({"_id": 7.0, "v": [1, 2, 3]})");  // no usable id
  f.put(8, R"({"v": [0.5, 0, -2]})");
  ASSERT_TRUE(create_vector_index(*f.c, "v", 3, VectorMetric::Euclidean));
  IndexLocks locks = f.c->lock_indexes({.vector = Hold::Shared});
  const VectorIndex& index = locks.vectors().at("v");
  // The count together with the two ids below proves that nothing else got in; unusable documents
  // are skipped without failing the build.
  EXPECT_EQ(index.vectors.size(), 2u);
  EXPECT_TRUE(index.vectors.contains(1));
  EXPECT_TRUE(index.vectors.contains(8));
}

TEST_P(VectorSearch, RefusalsAndRepeats) {
  IndexFixture f(GetParam());
  ASSERT_TRUE(create_vector_index(*f.c, "v", 3, VectorMetric::Cosine));
  // The query's length is checked even while the index holds nothing.
  auto wrong = vector_search(*f.c, "v", std::vector<float>{1, 2}, 5);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "invalid query: query vector dimension mismatch: expected 3, got 2");
  EXPECT_TRUE(hits(vector_search(*f.c, "v", std::vector<float>{1, 2, 3}, 5)).empty());
  auto none = vector_search(*f.c, "w.x", std::vector<float>{1}, 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "invalid query: no vector index on field 'w.x'; create one with createVectorIndex in "
            "the shell (the create_vector_index command)");

  f.put(1, R"({"v": [1, 2, 3]})");
  // Document 1 was put after the first build. Repeating the call with equal dimension and metric
  // succeeds but does not rebuild, so the document stays out of the index.
  EXPECT_TRUE(create_vector_index(*f.c, "v", 3, VectorMetric::Cosine));  // unchanged: still empty
  // One pair changes only the dimension and the other only the metric; either difference alone is
  // enough for a refusal.
  for (auto [dim, metric] : {std::pair{4, VectorMetric::Cosine}, {3, VectorMetric::DotProduct}}) {
    auto r = create_vector_index(*f.c, "v", dim, metric);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "index already exists: _vec_v");
  }
  IndexLocks locks = f.c->lock_indexes({.vector = Hold::Shared});
  const VectorIndex& index = locks.vectors().at("v");
  EXPECT_EQ(index.dimension, 3u);
  EXPECT_EQ(index.metric, VectorMetric::Cosine);
  EXPECT_TRUE(index.vectors.empty());
}

TEST_P(VectorSearch, NanQueryGivesNullTexts) {
  IndexFixture f(GetParam());
  f.put(1, R"({"v": [1, 0]})");
  f.put(2, R"({"v": [0, 1]})");
  ASSERT_TRUE(create_vector_index(*f.c, "v", 2, VectorMetric::Euclidean));
  // A NaN in the query makes every distance NaN, and JSON has no such number, so both values are
  // written as null. Both documents must still be returned; their order is left unchecked.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto r = hits(vector_search(*f.c, "v", std::vector<float>{nan, 1}, 5));
  ASSERT_EQ(r.size(), 2u);
  for (const std::string& h : r) EXPECT_TRUE(h.ends_with(" null null")) << h;
}

TEST_P(VectorSearch, VanishedDocumentsAreLeftOut) {
  IndexFixture f(GetParam());
  for (uint64_t id = 1; id <= 3; ++id) f.put(id, R"({"v": [)" + std::to_string(id) + "]}");
  ASSERT_TRUE(create_vector_index(*f.c, "v", 1, VectorMetric::Euclidean));
  // The document is taken straight out of the store after the build. The remaining hits keep their
  // own distances: 3 from the query gives 1/(1 + 3) = 0.25.
  f.c->store().remove(2);
  EXPECT_EQ(hits(vector_search(*f.c, "v", std::vector<float>{0}, 3)),
            (std::vector<std::string>{"1 0.5 1.0", "3 0.25 3.0"}));
}

// Clustered vectors, so neighbours are not all alike.
std::vector<std::vector<float>> clustered(size_t n, size_t dim, uint64_t seed) {
  // A fixed seed makes the data repeatable from run to run. The centres are drawn before any
  // noise, so another seed gives other centres too, not just other points around the same ones.
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> noise(0, 0.3f);
  std::uniform_real_distribution<float> centre(-3, 3);
  std::vector<std::vector<float>> centres(20, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = centre(rng);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  // Points are dealt to the 20 centres in turn, so any prefix of the result is spread evenly over
  // the clusters.
  for (size_t i = 0; i < n; ++i)
    for (size_t d = 0; d < dim; ++d) out[i][d] = centres[i % centres.size()][d] + noise(rng);
  return out;
}

JsonValue vector_doc(const std::vector<float>& v) {
  JsonValue arr = JsonValue::array();
  // Widening a float to double is exact, so narrowing the stored number again gives back the same
  // float.
  for (float x : v) arr.as_array().push_back(JsonValue(static_cast<double>(x)));
  JsonValue doc = JsonValue::object();
  doc.as_object().set("v", std::move(arr));
  return doc;
}

// The ids of the `k` nearest stored vectors, by (distance, id).
std::vector<uint64_t> brute_force(const std::vector<std::vector<float>>& vs,
                                  const std::vector<float>& q, size_t k) {
  std::vector<std::pair<float, uint64_t>> all;
  for (size_t i = 0; i < vs.size(); ++i) {
    // The stored floats are what the documents' texts read back as.
    std::vector<float> stored;
    for (float x : vs[i]) stored.push_back(static_cast<float>(*json(format_float(x)).as_f64()));
    // Ids start at 1 to match how the caller stores the vectors. The metric is fixed, so the
    // result is comparable only with a Euclidean index.
    all.push_back({vector_distance(q, stored, VectorMetric::Euclidean), i + 1});
  }
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < k && i < all.size(); ++i) out.push_back(all[i].second);
  return out;
}

// A failed search yields an empty list here, which the caller's size check then turns into a stop.
std::vector<uint64_t> result_ids(const Result<std::vector<JsonValue>>& r) {
  EXPECT_TRUE(r);
  std::vector<uint64_t> out;
  if (r)
    for (const JsonValue& d : *r) out.push_back(*d.get("_id")->as_u64());
  return out;
}

TEST(VectorSearchSizes, ExactBelowAThousandVectorsGraphFromAThousand) {
  constexpr size_t kDim = 8;
  const auto vs = clustered(1000, kDim, 11);
  const auto queries = clustered(20, kDim, 12);
  // The two sizes sit on either side of the switch: 999 vectors must have no graph and match the
  // scan id for id, while 1000 must have one and is held only to the overall hit count.
  for (size_t n : {999u, 1000u}) {
    SCOPED_TRACE(n);
    IndexFixture f(false);
    for (size_t i = 0; i < n; ++i) f.put_doc(i + 1, vector_doc(vs[i]));
    ASSERT_TRUE(create_vector_index(*f.c, "v", kDim, VectorMetric::Euclidean));
    {
      IndexLocks locks = f.c->lock_indexes({.vector = Hold::Shared});
      EXPECT_EQ(locks.vectors().at("v").graph.has_value(), n >= 1000);
    }
    // The scan may see only the first n vectors, since the collection holds no others; with all
    // 1000 it could name an id that was never stored.
    const std::vector<std::vector<float>> stored(vs.begin(), vs.begin() + n);
    size_t found = 0;
    for (const auto& q : queries) {
      const auto got = result_ids(vector_search(*f.c, "v", q, 10));
      const auto want = brute_force(stored, q, 10);
      ASSERT_EQ(got.size(), 10u);
      if (n < 1000) {
        EXPECT_EQ(got, want);
      }
      for (uint64_t id : got) found += std::count(want.begin(), want.end(), id);
    }
    // Evaluated left to right this is 20 * 10 * 9 / 10 = 180 of 200 expected neighbours; dividing
    // 9 by 10 first would give 0 in integers and accept anything.
    EXPECT_GE(found, queries.size() * 10 * 9 / 10);  // the graph may miss a few
  }
}

TEST(VectorSearchReopen, IndexIsGoneAfterReopenAndLeavesTheCatalogueAtTheNextRewrite) {
  IndexFixture f(true);
  f.put(1, R"({"v": [1, 0], "a": 1})");
  ASSERT_TRUE(create_vector_index(*f.c, "v", 2, VectorMetric::Cosine));
  // Creating a second index rewrites the catalogue while the vector index is live, so the check
  // below shows that its entry survives such a rewrite.
  ASSERT_TRUE(create_index(*f.c, "a"));
  EXPECT_NE(f.idx_text().find("_vec_v"), std::string::npos);
  f.reopen();
  auto r = vector_search(*f.c, "v", std::vector<float>{1, 0}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid query: no vector index on field 'v'; create one with createVectorIndex in the "
            "shell (the create_vector_index command)");
  // No document has a "b"; the index is created only to make the catalogue be written again, this
  // time without the vector index that the reopen dropped.
  ASSERT_TRUE(create_index(*f.c, "b"));
  EXPECT_EQ(f.idx_text().find("_vec_v"), std::string::npos);
}

}  // namespace
}  // namespace talvo
