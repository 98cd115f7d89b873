// Vector index: graph build time, and queries per second and recall@10 of graph searches against
// exact scans, on 100,000 vectors of 128 dimensions.
//
// Two data sets, both from fixed seeds: "embedding-like" vectors spanned by 24 random directions
// plus a little noise (low intrinsic dimension, as real embeddings have), and isotropic Gaussian
// noise (the hardest case for any proximity graph). Each is built once, on first use.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "index/vector_index.h"

namespace talvo {
namespace {

constexpr size_t kCount = 100'000;
constexpr size_t kDim = 128;
constexpr size_t kQueries = 1000;
constexpr size_t kK = 10;

enum Kind : int { kEmbedding = 0, kIsotropic = 1 };

class Generator {
 public:
  Generator(Kind kind, uint64_t seed) : kind_(kind), rng_(seed) {
    if (kind == kEmbedding) {
      basis_.resize(kDim * kRank);
      for (auto& x : basis_) x = normal_(rng_);
    }
  }
  std::vector<float> next() {
    std::vector<float> v(kDim);
    if (kind_ == kIsotropic) {
      for (auto& x : v) x = normal_(rng_);
      return v;
    }
    float z[kRank];
    for (auto& x : z) x = normal_(rng_);
    for (size_t i = 0; i < kDim; ++i) {
      float s = 0.05f * normal_(rng_);
      for (size_t j = 0; j < kRank; ++j) s += basis_[i * kRank + j] * z[j];
      v[i] = s;
    }
    return v;
  }

 private:
  static constexpr size_t kRank = 24;
  Kind kind_;
  std::mt19937_64 rng_;
  std::normal_distribution<float> normal_{0.0f, 1.0f};
  std::vector<float> basis_;
};

struct Dataset {
  std::unique_ptr<VectorIndex> index;
  std::vector<std::vector<float>> queries;
  std::vector<std::set<uint64_t>> truth;  // exact top 10 of each query
  double build_seconds = 0;
};

// Fills the vectors and builds the graph; returns the build time in seconds.
double build(Dataset& d, Kind kind) {
  Generator gen(kind, 20260101 + kind);
  d.index = std::make_unique<VectorIndex>("emb", kDim, VectorMetric::Euclidean);
  for (uint64_t id = 0; id < kCount; ++id) d.index->vectors.put(id, gen.next());
  seed_vector_level_rng(7);
  auto t0 = std::chrono::steady_clock::now();
  hnsw_rebuild(*d.index);
  auto t1 = std::chrono::steady_clock::now();
  d.queries.clear();
  for (size_t i = 0; i < kQueries; ++i) d.queries.push_back(gen.next());
  return std::chrono::duration<double>(t1 - t0).count();
}

Dataset& dataset(Kind kind) {
  static std::map<int, Dataset> sets;
  Dataset& d = sets[kind];
  if (!d.index) {
    d.build_seconds = build(d, kind);
    for (const auto& q : d.queries) {
      std::set<uint64_t> ids;
      for (const auto& m : exact_search(d.index->vectors, q, kK, d.index->metric)) ids.insert(m.id);
      d.truth.push_back(std::move(ids));
    }
  }
  return d;
}

void BM_GraphBuild(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  Dataset& d = dataset(kind);  // built here (timed) on first use
  for (auto _ : state) {
    state.SetIterationTime(d.build_seconds);
  }
  state.counters["nodes"] = static_cast<double>(d.index->graph->nodes.size());
  state.counters["max_level"] = static_cast<double>(d.index->graph->max_level);
}

void BM_GraphSearch(benchmark::State& state) {
  Dataset& d = dataset(static_cast<Kind>(state.range(0)));
  size_t i = 0, found = 0, asked = 0;
  for (auto _ : state) {
    const size_t qi = i++ % kQueries;
    auto hits = d.index->search(d.queries[qi], kK);
    benchmark::DoNotOptimize(hits.data());
    for (const auto& h : hits) found += d.truth[qi].count(h.id);
    asked += kK;
  }
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["recall@10"] = static_cast<double>(found) / static_cast<double>(asked);
}

void BM_ExactSearch(benchmark::State& state) {
  Dataset& d = dataset(static_cast<Kind>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    auto hits = exact_search(d.index->vectors, d.queries[i++ % kQueries], kK, d.index->metric);
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["recall@10"] = 1.0;
}

BENCHMARK(BM_GraphBuild)
    ->ArgName("isotropic")
    ->Arg(kEmbedding)
    ->Arg(kIsotropic)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_GraphSearch)
    ->ArgName("isotropic")
    ->Arg(kEmbedding)
    ->Arg(kIsotropic)
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExactSearch)
    ->ArgName("isotropic")
    ->Arg(kEmbedding)
    ->Arg(kIsotropic)
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvo
