#include "index/vector_index.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace talvo {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

JsonValue doc_with(std::string_view field, JsonValue value) {
  JsonObject o;
  o.set(std::string(field), std::move(value));
  return JsonValue(std::move(o));
}

JsonValue vec_doc(std::span<const float> v, std::string_view field = "emb") {
  JsonValue::Array a;
  for (float f : v) a.push_back(JsonValue(static_cast<double>(f)));
  return doc_with(field, JsonValue(std::move(a)));
}

JsonValue num_array(std::initializer_list<std::string_view> texts) {
  JsonValue::Array a;
  for (auto t : texts) a.push_back(JsonValue::number(std::string(t)));
  return JsonValue(std::move(a));
}

void insert_ok(VectorIndex& idx, uint64_t id, std::span<const float> v) {
  auto r = idx.insert_doc(id, vec_doc(v, idx.field));
  ASSERT_TRUE(r.has_value()) << r.error().display();
}

std::vector<float> random_vector(std::mt19937_64& rng, size_t dim) {
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (auto& x : v) x = nd(rng);
  return v;
}

// ---- Distances ---------------------------------------------------------------------------

TEST(VectorDistance, MetricFormulas) {
  using M = VectorMetric;
  struct Case {
    std::vector<float> a, b;
    M metric;
    float want;
  };
  const Case cases[] = {
      {{0, 0}, {3, 4}, M::Cosine, 1.0f},  // zero norm: exactly 1
      {{3, 4}, {0, 0}, M::Cosine, 1.0f},
      {{3, 4}, {3, 4}, M::Cosine, 0.0f},
      {{3, 4}, {-3, -4}, M::Cosine, 2.0f},
      {{1, 0}, {0, 5}, M::Cosine, 1.0f},
      {{1, 1}, {1, 0}, M::Cosine, 1.0f - 1.0f / std::sqrt(2.0f)},
      {{3, 4}, {3, 4}, M::Euclidean, 0.0f},
      {{0, 0}, {3, 4}, M::Euclidean, 5.0f},
      {{1, 2}, {3, 4}, M::DotProduct, -11.0f},
      {{}, {}, M::Cosine, 1.0f},
      {{}, {}, M::Euclidean, 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(vector_distance(c.a, c.b, c.metric), c.want)
        << vector_metric_name(c.metric) << " of " << c.a.size() << "-d vectors";
  }
  float empty_dot = vector_distance({}, {}, M::DotProduct);
  EXPECT_EQ(empty_dot, 0.0f);
  EXPECT_TRUE(std::signbit(empty_dot));  // -(0)
}

TEST(VectorDistance, LongVectorsMatchPlainSums) {
  // Lengths around the kernels' block size, so the tail loop is exercised too.
  std::mt19937_64 rng(7);
  for (size_t n : {1, 15, 16, 17, 33, 64, 127, 128, 300}) {
    auto a = random_vector(rng, n), b = random_vector(rng, n);
    double dot = 0, aa = 0, bb = 0, l2 = 0;
    for (size_t i = 0; i < n; ++i) {
      dot += double(a[i]) * b[i];
      aa += double(a[i]) * a[i];
      bb += double(b[i]) * b[i];
      l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    }
    EXPECT_NEAR(vector_distance(a, b, VectorMetric::DotProduct), -dot, 1e-3) << n;
    EXPECT_NEAR(vector_distance(a, b, VectorMetric::Euclidean), std::sqrt(l2), 1e-3) << n;
    EXPECT_NEAR(vector_distance(a, b, VectorMetric::Cosine), 1 - dot / std::sqrt(aa * bb), 1e-4)
        << n;
  }
}

// Euclidean distances come out the same to the bit whichever register width the processor
// offers: sixteen partial sums by position, combined in one order, then the leftovers.
TEST(VectorDistance, EuclideanSumsInOneOrderOnEveryProcessor) {
  std::mt19937 rng(78);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  for (size_t n : {1, 3, 4, 15, 16, 17, 20, 31, 32, 33, 47, 64, 100, 128, 131}) {
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = normal(rng);
      b[i] = normal(rng);
    }
    float lane[16] = {};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      for (size_t k = 0; k < 16; ++k) lane[k] += (a[i + k] - b[i + k]) * (a[i + k] - b[i + k]);
    }
    for (; i + 4 <= n; i += 4) {
      for (size_t k = 0; k < 4; ++k) lane[k] += (a[i + k] - b[i + k]) * (a[i + k] - b[i + k]);
    }
    float t[4];
    for (size_t k = 0; k < 4; ++k) t[k] = (lane[k] + lane[4 + k]) + (lane[8 + k] + lane[12 + k]);
    float s = (t[0] + t[1]) + (t[2] + t[3]);
    for (; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    EXPECT_EQ(vector_distance(a, b, VectorMetric::Euclidean), std::sqrt(s)) << n;
  }
}

TEST(VectorDistance, MetricNames) {
  for (auto m : {VectorMetric::Cosine, VectorMetric::Euclidean, VectorMetric::DotProduct}) {
    EXPECT_EQ(vector_metric_from_name(vector_metric_name(m)), m);
  }
  EXPECT_EQ(vector_metric_name(VectorMetric::DotProduct), "dotproduct");
  EXPECT_EQ(static_cast<uint8_t>(VectorMetric::Euclidean), 1);
  // The names callers spell it by, in the library and the shell alike.
  EXPECT_EQ(vector_metric_from_name("dot_product"), VectorMetric::DotProduct);
  EXPECT_EQ(vector_metric_from_name("dot"), VectorMetric::DotProduct);
  EXPECT_EQ(vector_metric_from_name("Cosine"), std::nullopt);
  EXPECT_EQ(vector_metric_from_name("dot product"), std::nullopt);
}

// ---- Reading documents -------------------------------------------------------------------

TEST(VectorIndexInsert, WhichDocumentsAreIndexed) {
  VectorIndex idx("a.b", 3, VectorMetric::Euclidean);
  auto nested = [](JsonValue inner) { return doc_with("a", doc_with("b", std::move(inner))); };
  struct Case {
    const char* what;
    JsonValue doc;
    bool indexed;
  };
  const Case cases[] = {
      {"nested array of numbers", nested(num_array({"1", "2.5", "-3e2"})), true},
      {"a non-number element", nested(JsonValue(JsonValue::Array{1, "a", 3})), false},
      {"missing member", doc_with("a", doc_with("c", num_array({"1", "2", "3"}))), false},
      {"dotted key is not a path", doc_with("a.b", num_array({"1", "2", "3"})), false},
      {"path through an array",
       doc_with("a", JsonValue(JsonValue::Array{doc_with("b", num_array({"1", "2", "3"}))})),
       false},
      {"not an array", nested(JsonValue("1,2,3")), false},
      {"non-finite element", nested(num_array({"1", "1e400", "3"})), false},
      {"document not an object", num_array({"1", "2", "3"}), false},
  };
  uint64_t id = 1;
  for (const auto& c : cases) {
    auto r = idx.insert_doc(id, c.doc);
    EXPECT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(idx.vectors.contains(id), c.indexed) << c.what;
    ++id;
  }
  auto stored = idx.vectors.find(1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::vector<float>(stored->begin(), stored->end()),
            (std::vector<float>{1.0f, 2.5f, -300.0f}));
}

TEST(VectorIndexInsert, DimensionMismatchIsRefusedAndChangesNothing) {
  VectorIndex idx("emb", 3, VectorMetric::Cosine);
  const float v[] = {1, 2, 3};
  insert_ok(idx, 7, v);

  auto r = idx.insert_doc(7, doc_with("emb", num_array({"1", "2"})));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<EngineError::InvalidQuery>());
  EXPECT_EQ(r.error().display(), "invalid query: vector dimension mismatch: expected 3, got 2");
  auto kept = idx.vectors.find(7);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)[1], 2.0f);

  r = idx.insert_doc(8, doc_with("emb", num_array({"1", "2", "3", "4"})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid query: vector dimension mismatch: expected 3, got 4");
  EXPECT_FALSE(idx.vectors.contains(8));
  // A bad element wins over a bad length: the document is silently left out.
  EXPECT_TRUE(idx.insert_doc(9, doc_with("emb", JsonValue(JsonValue::Array{1, "a"}))).has_value());
  EXPECT_EQ(idx.vectors.size(), 1u);
}

TEST(VectorIndexInsert, ValuesRoundToFloatAndOverflowToInfinity) {
  VectorIndex idx("v", 5, VectorMetric::Euclidean);
  auto r = idx.insert_doc(
      1, doc_with("v", num_array({"0.1", "1e39", "-1e39", "3.40282356e38", "1e-50"})));
  ASSERT_TRUE(r.has_value());
  auto v = *idx.vectors.find(1);
  EXPECT_EQ(v[0], 0.1f);
  EXPECT_EQ(v[1], kInf);
  EXPECT_EQ(v[2], -kInf);
  EXPECT_EQ(v[3], FLT_MAX);  // above FLT_MAX, yet below the halfway point to 2^128
  EXPECT_EQ(v[4], 0.0f);
  // Exactly halfway rounds to even, which is infinity.
  ASSERT_TRUE(
      idx.insert_doc(2, doc_with("v", num_array({"0", "3.4028235677973366e38", "0", "0", "0"})))
          .has_value());
  EXPECT_EQ((*idx.vectors.find(2))[1], kInf);
}

TEST(VectorIndexInsert, ReinsertReplacesAndRemoveForgets) {
  VectorIndex idx("emb", 2, VectorMetric::Euclidean);
  const float a[] = {1, 1}, b[] = {5, 5};
  insert_ok(idx, 1, a);
  insert_ok(idx, 2, a);
  insert_ok(idx, 1, b);
  EXPECT_EQ(idx.vectors.size(), 2u);
  EXPECT_EQ((*idx.vectors.find(1))[0], 5.0f);
  idx.remove(2);
  idx.remove(99);  // absent: nothing happens
  EXPECT_EQ(idx.vectors.size(), 1u);
  const float q[] = {1, 1};
  auto hits = idx.search(q, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 1u);
}

// ---- Exact scan ----------------------------------------------------------------------------

TEST(VectorExactSearch, AnswersPerMetricWithTies) {
  // Inserted in this order; the scan meets them in it.
  const std::pair<uint64_t, std::vector<float>> docs[] = {
      {10, {1, 0}}, {4, {2, 0}}, {7, {1, 1}}, {2, {0, 0}}, {9, {3, 0}}};
  const float q[] = {1, 0};
  const float c45 = 1.0f - 1.0f / std::sqrt(2.0f);
  using M = VectorMetric;
  struct Case {
    M metric;
    uint64_t k;
    std::vector<VectorMatch> want;
  };
  const Case cases[] = {
      // Three at distance 1: the two met first (4 and 7) are kept, not the smallest id 2.
      {M::Euclidean, 3, {{10, 0}, {4, 1}, {7, 1}}},
      {M::Euclidean, 10, {{10, 0}, {2, 1}, {4, 1}, {7, 1}, {9, 2}}},
      {M::Euclidean, 0, {}},
      // 10, 4 and 9 are all at cosine distance 0.
      {M::Cosine, 2, {{4, 0}, {10, 0}}},
      {M::Cosine, 5, {{4, 0}, {9, 0}, {10, 0}, {7, c45}, {2, 1}}},
      // 10 and 7 tie at -1 when 9 arrives; it evicts the farthest kept by (distance, id): 10.
      {M::DotProduct, 3, {{9, -3}, {4, -2}, {7, -1}}},
      {M::DotProduct, 6, {{9, -3}, {4, -2}, {7, -1}, {10, -1}, {2, -0.0f}}},
  };
  for (const auto& c : cases) {
    VectorIndex idx("emb", 2, c.metric);
    for (const auto& [id, v] : docs) insert_ok(idx, id, v);
    auto got = idx.search(q, c.k);
    ASSERT_EQ(got.size(), c.want.size()) << vector_metric_name(c.metric) << " k=" << c.k;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.want[i].id)
          << vector_metric_name(c.metric) << " k=" << c.k << " #" << i;
      EXPECT_FLOAT_EQ(got[i].distance, c.want[i].distance)
          << vector_metric_name(c.metric) << " k=" << c.k << " #" << i;
    }
  }
}

TEST(VectorExactSearch, NanDistancesSortLastAndNeverStick) {
  // [1e39, 1] holds an infinity: its cosine distance to anything is NaN.
  VectorIndex idx("emb", 2, VectorMetric::Cosine);
  ASSERT_TRUE(idx.insert_doc(1, doc_with("emb", num_array({"1e39", "1"}))).has_value());
  const float near[] = {1, 0.1f}, mid[] = {1, 1}, far[] = {-1, 0};
  insert_ok(idx, 2, far);
  ASSERT_TRUE(idx.insert_doc(3, doc_with("emb", num_array({"1", "-1e39"}))).has_value());
  insert_ok(idx, 4, mid);
  insert_ok(idx, 5, near);
  const float q[] = {1, 0};

  auto top2 = idx.search(q, 2);
  ASSERT_EQ(top2.size(), 2u);
  EXPECT_EQ(top2[0].id, 5u);
  EXPECT_EQ(top2[1].id, 4u);

  auto all = idx.search(q, 10);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].id, 5u);
  EXPECT_EQ(all[1].id, 4u);
  EXPECT_EQ(all[2].id, 2u);
  EXPECT_TRUE(std::isnan(all[3].distance));
  EXPECT_TRUE(std::isnan(all[4].distance));
  EXPECT_EQ(all[3].id, 1u);
  EXPECT_EQ(all[4].id, 3u);
}

// ---- Graph lifecycle ------------------------------------------------------------------------

class VectorGraph : public ::testing::Test {
 protected:
  void SetUp() override { seed_vector_level_rng(12345); }

  // Inserts ids [from, to) with vectors from a fixed generator.
  void fill(VectorIndex& idx, uint64_t from, uint64_t to) {
    for (uint64_t id = from; id < to; ++id) {
      auto v = random_vector(rng_, idx.dimension);
      vecs_[id] = v;
      insert_ok(idx, id, v);
    }
  }

  std::mt19937_64 rng_{99};
  std::unordered_map<uint64_t, std::vector<float>> vecs_;
};

TEST_F(VectorGraph, BuiltAtThresholdKeptToHalfRebuiltPastAFifthDeleted) {
  VectorIndex idx("emb", 8, VectorMetric::Euclidean);
  fill(idx, 0, 999);
  EXPECT_FALSE(idx.graph.has_value());
  fill(idx, 999, 1000);
  ASSERT_TRUE(idx.graph.has_value());
  EXPECT_EQ(idx.graph->nodes.size(), 1000u);
  EXPECT_EQ(idx.graph->node_of.size(), 1000u);
  EXPECT_EQ(idx.graph->deleted, 0u);
  EXPECT_EQ(idx.graph->m, 16u);
  EXPECT_EQ(idx.graph->m0, 32u);
  EXPECT_EQ(idx.graph->ef_construction, 200u);
  EXPECT_DOUBLE_EQ(idx.graph->level_mult, 1.0 / std::log(16.0));

  // 200 of 1000 deleted is exactly a fifth: kept as it is.
  for (uint64_t id = 0; id < 200; ++id) idx.remove(id);
  ASSERT_TRUE(idx.graph.has_value());
  EXPECT_EQ(idx.graph->nodes.size(), 1000u);
  EXPECT_EQ(idx.graph->deleted, 200u);
  EXPECT_EQ(idx.graph->node_of.size(), 800u);
  for (uint32_t n = 0; n < 1000; ++n) {
    const HnswNode& node = idx.graph->nodes[n];
    EXPECT_EQ(node.layers.empty(), node.doc_id < 200) << n;
  }
  // The 201st deletion passes a fifth: rebuilt from the 799 remaining vectors.
  idx.remove(200);
  ASSERT_TRUE(idx.graph.has_value());
  EXPECT_EQ(idx.graph->nodes.size(), 799u);
  EXPECT_EQ(idx.graph->deleted, 0u);

  for (uint64_t id = 201; id < 500; ++id) idx.remove(id);
  ASSERT_EQ(idx.vectors.size(), 500u);
  EXPECT_TRUE(idx.graph.has_value());  // 500 is not below half the threshold
  idx.remove(500);
  EXPECT_FALSE(idx.graph.has_value());
  EXPECT_EQ(idx.vectors.size(), 499u);
}

TEST_F(VectorGraph, VectorsAddedBelowThresholdJoinAnExistingGraph) {
  VectorIndex idx("emb", 16, VectorMetric::Euclidean);
  fill(idx, 0, 1000);
  ASSERT_TRUE(idx.graph.has_value());
  for (uint64_t id = 0; id < 300; ++id) idx.remove(id);
  ASSERT_TRUE(idx.graph.has_value());
  ASSERT_EQ(idx.vectors.size(), 700u);

  // Back up to 1000 while a graph exists: every new vector must be in it, or graph searches
  // (which start again at 1000 vectors) would never find these documents.
  fill(idx, 1000, 1300);
  ASSERT_TRUE(idx.graph.has_value());
  EXPECT_EQ(idx.graph->node_of.size(), 1000u);
  for (uint64_t id = 1000; id < 1300; ++id) {
    ASSERT_TRUE(idx.graph->node_of.contains(id)) << id;
    auto hits = idx.search(vecs_[id], 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, id);
    EXPECT_EQ(hits[0].distance, 0.0f);
  }
}

TEST_F(VectorGraph, UpdatedDocumentsAppearOnce) {
  VectorIndex idx("emb", 8, VectorMetric::Euclidean);
  fill(idx, 0, 2000);
  // An update is a remove then an insert. 300 updates stay below a fifth of the nodes, so the
  // old nodes remain in the graph, some still reachable through one-way links.
  for (uint64_t id = 0; id < 300; ++id) {
    idx.remove(id);
    insert_ok(idx, id, vecs_[id]);
  }
  ASSERT_TRUE(idx.graph.has_value());
  ASSERT_EQ(idx.graph->deleted, 300u);
  EXPECT_EQ(idx.graph->node_of.size(), 2000u);
  // Storing a vector again without a remove leaves the older node linked in the graph.
  for (uint64_t id = 300; id < 350; ++id) insert_ok(idx, id, vecs_[id]);
  EXPECT_EQ(idx.graph->node_of.size(), 2000u);
  for (uint64_t id = 0; id < 350; ++id) {
    auto hits = idx.search(vecs_[id], 20);
    ASSERT_EQ(hits.size(), 20u);
    std::set<uint64_t> ids;
    for (const auto& h : hits) EXPECT_TRUE(ids.insert(h.id).second) << "id " << h.id << " twice";
    EXPECT_EQ(hits[0].id, id);
  }
}

TEST_F(VectorGraph, ConcurrentSearchesAgreeWithSequentialOnes) {
  VectorIndex idx("emb", 16, VectorMetric::Euclidean);
  fill(idx, 0, 1500);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 64; ++i) queries.push_back(random_vector(rng_, 16));
  std::vector<std::vector<VectorMatch>> want;
  for (const auto& q : queries) want.push_back(idx.search(q, 10));

  // Each thread has its own search scratch; a shared index is only read.
  std::vector<std::vector<std::vector<VectorMatch>>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        got[t].clear();
        for (const auto& q : queries) got[t].push_back(idx.search(q, 10));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST_F(VectorGraph, RemovingTheEntryMovesIt) {
  VectorIndex idx("emb", 8, VectorMetric::Cosine);
  fill(idx, 0, 1100);
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(idx.graph->entry.has_value());
    const uint64_t old = idx.graph->nodes[*idx.graph->entry].doc_id;
    idx.remove(old);
    const HnswGraph& g = *idx.graph;
    ASSERT_TRUE(g.entry.has_value());
    const HnswNode& e = g.nodes[*g.entry];
    EXPECT_NE(e.doc_id, old);
    EXPECT_EQ(g.node_of.at(e.doc_id), *g.entry);
    EXPECT_EQ(g.max_level + 1, e.layers.size());
    EXPECT_EQ(idx.search(vecs_[e.doc_id], 10).size(), 10u);
  }
}

TEST_F(VectorGraph, InfiniteComponentsKeepGraphSearchesOrdered) {
  VectorIndex idx("emb", 4, VectorMetric::Cosine);
  fill(idx, 0, 950);
  // Vectors with an infinity measure NaN under cosine against everything.
  for (uint64_t id = 950; id < 1050; ++id) {
    ASSERT_TRUE(
        idx.insert_doc(id, doc_with("emb", num_array({"1e39", "1", "-2", "0.5"}))).has_value());
  }
  ASSERT_TRUE(idx.graph.has_value());
  for (uint64_t id = 0; id < 50; ++id) {
    auto hits = idx.search(vecs_[id], 60);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].id, id);
    for (size_t i = 1; i < hits.size(); ++i) {
      const float a = hits[i - 1].distance, b = hits[i].distance;
      EXPECT_TRUE(std::isnan(b) || (!std::isnan(a) && a <= b)) << i;
    }
  }
}

TEST_F(VectorGraph, LayerSearchAndDescentPrimitives) {
  VectorIndex idx("emb", 8, VectorMetric::Euclidean);
  fill(idx, 0, 1200);
  const HnswGraph& g = *idx.graph;
  const auto& q = vecs_[77];
  const uint32_t start = *g.entry;
  uint32_t ep = hnsw_descend(g, q, start, 1, idx.vectors, idx.metric);
  // The descent never moves away from the query.
  EXPECT_LE(node_distance(g.nodes, q, ep, idx.vectors, idx.metric),
            node_distance(g.nodes, q, start, idx.vectors, idx.metric));
  EXPECT_EQ(hnsw_descend(g, q, start, g.max_level + 1, idx.vectors, idx.metric), start);

  const uint32_t entries[] = {ep, 5000000};  // the second is no node and is ignored
  auto w = hnsw_search_layer(g.nodes, q, entries, 30, 0, idx.vectors, idx.metric);
  ASSERT_EQ(w.size(), 30u);
  EXPECT_EQ(g.nodes[w[0].node].doc_id, 77u);
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_FLOAT_EQ(w[i].distance, node_distance(g.nodes, q, w[i].node, idx.vectors, idx.metric));
    if (i > 0) {
      EXPECT_TRUE(w[i - 1].distance < w[i].distance ||
                  (w[i - 1].distance == w[i].distance && w[i - 1].node < w[i].node));
    }
  }
  // A node whose document lost its vector is infinitely far.
  idx.remove(g.nodes[w[1].node].doc_id);
  EXPECT_EQ(node_distance(g.nodes, q, w[1].node, idx.vectors, idx.metric), kInf);
  EXPECT_EQ(node_distance(g.nodes, q, 5000000, idx.vectors, idx.metric), kInf);
}

// Four nodes on a line east of the origin-to-be and one far west, all linked to each other on
// layer 0, with room for two links per node.
TEST(VectorGraphLinks, NeighboursAreChosenForDirectionNotOnlyNearness) {
  VectorStore vectors(2);
  const std::pair<uint64_t, std::vector<float>> points[] = {
      {10, {1.0f, 0}}, {11, {1.1f, 0}}, {12, {1.2f, 0}}, {13, {-3.0f, 0}}};
  HnswGraph g;
  g.m = 2;
  g.m0 = 2;
  for (uint32_t i = 0; i < 4; ++i) {
    vectors.put(points[i].first, points[i].second);
    HnswNode node{points[i].first, vectors.slot_of(points[i].first), {{}}};
    for (uint32_t j = 0; j < 4; ++j)
      if (j != i) node.layers[0].push_back(j);
    g.nodes.push_back(std::move(node));
    g.node_of[points[i].first] = i;
  }
  g.entry = 0;
  g.max_level = 0;
  const float origin[] = {0, 0};
  vectors.put(20, origin);
  hnsw_insert(g, 20, vectors, VectorMetric::Euclidean);
  ASSERT_EQ(g.nodes.size(), 5u);
  const uint32_t n = 4;

  // Nearest first the new node would take 10 and 11, both east. 11 and 12 lie nearer to 10 than
  // to the new node, so the second link goes west to 13 instead.
  EXPECT_EQ(g.nodes[n].layers[0], (std::vector<uint32_t>{0, 3}));
  // Node 10's list overflowed with the new link and was cut by the same rule, seen from 10: 11
  // is kept, 12 lies nearer to 11 than to 10, the new node (west) is kept.
  EXPECT_EQ(g.nodes[0].layers[0], (std::vector<uint32_t>{1, n}));
  // Node 13 is nearest to the new node of all its list; 10, 11 and 12 then lie nearer to the new
  // node than to 13.
  EXPECT_EQ(g.nodes[3].layers[0], (std::vector<uint32_t>{n}));
}

// ---- Recall -----------------------------------------------------------------------------------

// Embedding-like data: 64-dimensional vectors spanned by 16 random directions plus a little
// noise. (On isotropic noise in 64 dimensions no graph searched with ef = 50 reaches this
// recall; bench/README.md has both figures.)
class LowRankVectors {
 public:
  LowRankVectors(size_t dim, size_t rank, uint64_t seed) : dim_(dim), rank_(rank), rng_(seed) {
    basis_.resize(dim * rank);
    for (auto& x : basis_) x = normal_(rng_);
  }
  std::vector<float> next() {
    std::vector<float> z(rank_), v(dim_);
    for (auto& x : z) x = normal_(rng_);
    for (size_t i = 0; i < dim_; ++i) {
      float s = 0.05f * normal_(rng_);
      for (size_t j = 0; j < rank_; ++j) s += basis_[i * rank_ + j] * z[j];
      v[i] = s;
    }
    return v;
  }

 private:
  size_t dim_, rank_;
  std::mt19937_64 rng_;
  std::normal_distribution<float> normal_{0.0f, 1.0f};
  std::vector<float> basis_;
};

// Recall@10 of graph searches against the exact scan, over `count` vectors built one insert at a
// time (the graph appears at the 1000th).
double graph_recall_at_10(VectorMetric metric, size_t count, size_t queries, uint64_t seed) {
  constexpr size_t kDim = 64, kK = 10;
  LowRankVectors gen(kDim, 16, seed);
  VectorIndex idx("emb", kDim, metric);
  for (uint64_t id = 0; id < count; ++id) insert_ok(idx, id, gen.next());
  EXPECT_TRUE(idx.graph.has_value());
  if (!idx.graph) return 0;
  EXPECT_EQ(idx.graph->nodes.size(), count);
  size_t found = 0;
  for (size_t i = 0; i < queries; ++i) {
    auto q = gen.next();
    auto exact = exact_search(idx.vectors, q, kK, metric);
    auto approx = idx.search(q, kK);
    EXPECT_EQ(exact.size(), kK);
    EXPECT_EQ(approx.size(), kK);
    std::set<uint64_t> truth;
    for (const auto& m : exact) truth.insert(m.id);
    for (const auto& m : approx) found += truth.count(m.id);
  }
  return double(found) / double(queries * kK);
}

TEST(VectorRecall, EuclideanAt10On20000Vectors) {
  seed_vector_level_rng(2024);
  const double recall = graph_recall_at_10(VectorMetric::Euclidean, 20000, 200, 4242);
  RecordProperty("recall_at_10", std::to_string(recall));
  EXPECT_GE(recall, 0.95);
}

TEST(VectorRecall, CosineAt10On5000Vectors) {
  seed_vector_level_rng(77);
  const double recall = graph_recall_at_10(VectorMetric::Cosine, 5000, 100, 31337);
  RecordProperty("recall_at_10", std::to_string(recall));
  EXPECT_GE(recall, 0.95);
}

// Recall@10 of graph searches (ef 50) against the exact scan on vectors from `gen`, stored
// directly and linked by one graph build (the JSON path is covered above).
template <class Gen>
double rebuilt_recall_at_10(Gen&& gen, size_t dim, size_t count, size_t queries) {
  constexpr size_t kK = 10;
  VectorIndex idx("emb", dim, VectorMetric::Euclidean);
  for (uint64_t id = 0; id < count; ++id) idx.vectors.put(id, gen());
  hnsw_rebuild(idx);
  size_t found = 0;
  for (size_t i = 0; i < queries; ++i) {
    const auto q = gen();
    std::set<uint64_t> truth;
    for (const auto& m : exact_search(idx.vectors, q, kK, idx.metric)) truth.insert(m.id);
    const auto approx = idx.search(q, kK);
    EXPECT_EQ(approx.size(), kK);
    for (const auto& m : approx) found += truth.count(m.id);
  }
  return double(found) / double(queries * kK);
}

TEST(VectorRecall, ClusteredDataIsNotSplitIntoIslands) {
  // 50 well separated clusters: a graph whose links stay inside clusters strands most queries
  // in the cluster where the descent happened to land.
  constexpr size_t kDim = 64, kCentres = 50;
  std::mt19937_64 rng(8080);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> centres(kDim * kCentres);
  for (auto& x : centres) x = nd(rng);
  auto gen = [&] {
    const size_t c = rng() % kCentres;
    std::vector<float> v(kDim);
    for (size_t i = 0; i < kDim; ++i) v[i] = centres[c * kDim + i] + 0.3f * nd(rng);
    return v;
  };
  seed_vector_level_rng(5);
  const double recall = rebuilt_recall_at_10(gen, kDim, 20000, 200);
  RecordProperty("recall_at_10", std::to_string(recall));
  EXPECT_GE(recall, 0.95);
}

TEST(VectorRecall, IsotropicNoiseAtTheFixedSearchEf) {
  // No structure to navigate: ef 50 bounds what any graph finds here.
  constexpr size_t kDim = 64;
  std::mt19937_64 rng(9090);
  auto gen = [&] { return random_vector(rng, kDim); };
  seed_vector_level_rng(6);
  const double recall = rebuilt_recall_at_10(gen, kDim, 10000, 200);
  RecordProperty("recall_at_10", std::to_string(recall));
  EXPECT_GE(recall, 0.65);
}

}  // namespace
}  // namespace talvo
