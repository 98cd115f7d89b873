// Vector index against hnswlib: graph build time, queries per second and recall@10 of both, on
// the same 100,000 vectors of 128 dimensions with the same parameters (M 16, M0 32,
// ef_construction 200, search ef 50), plus the exact scan.
//
// Three data sets (vector_data.h). Each set and both graphs are built once, on first use. Times
// are the thread's CPU time, so the figures hold up on a machine shared with other work; query
// runs alternate between the two sides and each keeps its best of several passes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <hnswlib/hnswlib.h>
#include <time.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "index/vector_index.h"
#include "vector_data.h"

namespace talvo {
namespace {

constexpr size_t kCount = 100'000;
constexpr size_t kDim = 128;
constexpr size_t kQueries = 1000;
constexpr size_t kK = 10;
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 200;
constexpr size_t kEf = 50;
constexpr int kQueryPasses = 5;

using bench::kClustered;
using bench::kEmbedding;
using bench::kIsotropic;
using Kind = bench::VectorKind;
const char* kind_name(Kind k) { return bench::vector_kind_name(k); }

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Dataset {
  std::vector<std::vector<float>> base, queries;
  std::vector<std::set<uint64_t>> truth;  // exact top 10 of each query
  std::unique_ptr<VectorIndex> index;
  std::unique_ptr<hnswlib::L2Space> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> peer;
  double build_s = 0, peer_build_s = 0;
};

Dataset& dataset(Kind kind) {
  static std::map<int, Dataset> sets;
  Dataset& d = sets[kind];
  if (d.index) return d;
  bench::VectorGenerator gen(kind, kDim, 20260101 + kind);
  for (size_t i = 0; i < kCount; ++i) d.base.push_back(gen.next());
  for (size_t i = 0; i < kQueries; ++i) d.queries.push_back(gen.next());

  d.index = std::make_unique<VectorIndex>("emb", kDim, VectorMetric::Euclidean);
  for (uint64_t id = 0; id < kCount; ++id) d.index->vectors.put(id, d.base[id]);
  seed_vector_level_rng(7);
  double t0 = thread_seconds();
  hnsw_rebuild(*d.index);
  d.build_s = thread_seconds() - t0;

  d.space = std::make_unique<hnswlib::L2Space>(kDim);
  t0 = thread_seconds();
  d.peer = std::make_unique<hnswlib::HierarchicalNSW<float>>(d.space.get(), kCount, kM,
                                                             kEfConstruction, 7);
  for (uint64_t id = 0; id < kCount; ++id) d.peer->addPoint(d.base[id].data(), id);
  d.peer_build_s = thread_seconds() - t0;
  d.peer->setEf(kEf);

  for (const auto& q : d.queries) {
    std::set<uint64_t> ids;
    for (const auto& m : exact_search(d.index->vectors, q, kK, VectorMetric::Euclidean))
      ids.insert(m.id);
    d.truth.push_back(std::move(ids));
  }
  return d;
}

struct Pass {
  double seconds;
  size_t found;
};

Pass talvo_pass(const Dataset& d) {
  size_t found = 0;
  const double t0 = thread_seconds();
  for (size_t i = 0; i < kQueries; ++i) {
    const auto hits = d.index->search(d.queries[i], kK);
    for (const auto& h : hits) found += d.truth[i].count(h.id);
  }
  return {thread_seconds() - t0, found};
}

Pass peer_pass(const Dataset& d) {
  size_t found = 0;
  const double t0 = thread_seconds();
  for (size_t i = 0; i < kQueries; ++i) {
    auto hits = d.peer->searchKnn(d.queries[i].data(), kK);
    for (; !hits.empty(); hits.pop()) found += d.truth[i].count(hits.top().second);
  }
  return {thread_seconds() - t0, found};
}

// One iteration: builds (first use) and searches both graphs; the figures are counters, and a
// summary line goes to stderr.
void BM_VersusHnswlib(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  Dataset& d = dataset(kind);
  double best = 1e9, peer_best = 1e9;
  size_t found = 0, peer_found = 0;
  for (auto _ : state) {
    for (int p = 0; p < kQueryPasses; ++p) {
      const Pass a = talvo_pass(d), b = peer_pass(d);
      best = std::min(best, a.seconds);
      peer_best = std::min(peer_best, b.seconds);
      found = a.found;
      peer_found = b.found;
    }
    state.SetIterationTime(best);
  }
  const double asked = kQueries * kK;
  const double recall = found / asked, peer_recall = peer_found / asked;
  const double qps = kQueries / best, peer_qps = kQueries / peer_best;
  state.counters["build_s"] = d.build_s;
  state.counters["peer_build_s"] = d.peer_build_s;
  state.counters["build_ratio"] = d.build_s / d.peer_build_s;
  state.counters["qps"] = qps;
  state.counters["peer_qps"] = peer_qps;
  state.counters["qps_ratio"] = qps / peer_qps;
  state.counters["recall"] = recall;
  state.counters["peer_recall"] = peer_recall;
  fmt::print(stderr,
             "{}: talvo recall@10 {:.3f}, {:.0f} q/s, build {:.1f} s | hnswlib recall@10 {:.3f}, "
             "{:.0f} q/s, build {:.1f} s | q/s ratio {:.2f}, build ratio {:.2f}\n",
             kind_name(kind), recall, qps, d.build_s, peer_recall, peer_qps, d.peer_build_s,
             qps / peer_qps, d.build_s / d.peer_build_s);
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
}

BENCHMARK(BM_VersusHnswlib)
    ->ArgName("data")
    ->Arg(kClustered)
    ->Arg(kEmbedding)
    ->Arg(kIsotropic)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactSearch)
    ->ArgName("data")
    ->Arg(kClustered)
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvo
