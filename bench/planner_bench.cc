// Planning and candidate generation for typical filters over 1M indexed documents, and geohash
// cover queries over 1M points (saved base, and in memory).
//
// Document i (1..1M) has "age" = i % 100 (100 keys of 10000 ids), "user" = i (unique), "city" =
// one of 50 strings, and a point spread uniformly over a 40 x 20 degree region.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "fixture.h"
#include "index/geo_index.h"
#include "index/planner.h"
#include "util/json.h"

namespace {

using namespace talvo;

constexpr int64_t kDocs = 1'000'000;

const fs::Path& bench_dir() {
  static const TempDir dir{"talvo-planner-bench"};
  return dir.path();
}

std::string city(int64_t i) { return "city-" + std::to_string(i % 50); }

GeoPoint point_of(int64_t i) {
  std::mt19937_64 rng(static_cast<uint64_t>(i));
  std::uniform_real_distribution<double> u(0, 1);
  return {-10 + 40 * u(rng), 35 + 20 * u(rng)};
}

// The Paged field indexes (as a collection builds them when it opens) and a geo index whose
// content lives in its saved base (`saved`) or in memory.
struct Collection {
  std::map<std::string, FieldIndex> fields;
  GeoIndexMap geo;
};

Collection& collection(bool saved) {
  static std::unique_ptr<Collection> cache[2];
  auto& slot = cache[saved ? 1 : 0];
  if (slot) return *slot;
  slot = std::make_unique<Collection>();
  const auto build = [&](const char* name, auto key) {
    std::vector<std::pair<IndexValue, uint64_t>> pairs;
    pairs.reserve(kDocs);
    for (int64_t i = 1; i <= kDocs; ++i) pairs.emplace_back(key(i), static_cast<uint64_t>(i));
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      return IndexValue::compare(a.first, b.first) < 0;
    });
    FieldIndex idx = FieldIndex::create_paged(name, false);
    idx.bulk_load(std::move(pairs));
    slot->fields.emplace(name, std::move(idx));
  };
  build("age", [](int64_t i) { return IndexValue::integer(i % 100); });
  build("user", [](int64_t i) { return IndexValue::integer(i); });
  build("city", [](int64_t i) { return IndexValue::string(city(i)); });
  GeoIndex g = saved ? geo_index_new(bench_dir() / "c.loc.geoidx", "loc") : geo_index_empty();
  for (int64_t i = 1; i <= kDocs; ++i) {
    const GeoPoint p = point_of(i);
    char text[64];
    std::snprintf(text, sizeof text, "[%.6f,%.6f]", p.longitude, p.latitude);
    auto v = parse_json(text);
    geo_index_insert(g, static_cast<uint64_t>(i), &*v);
  }
  if (saved && !geo_index_save(g)) std::abort();
  slot->geo.indexes.emplace("loc", std::move(g));
  return *slot;
}

Filter compile(const char* text) {
  auto j = parse_json(text);
  auto f = compile_filter(*j);
  if (!f) std::abort();
  return std::move(*f);
}

const char* const kFilters[] = {
    R"({"user":123456})",                                        // 0: unique equality
    R"({"age":42})",                                             // 1: 10000 ids
    R"({"age":{"$gte":10,"$lt":13}})",                           // 2: merged range, 30000 ids
    R"({"age":42,"city":"city-42"})",                            // 3: intersection
    R"({"$or":[{"user":5},{"user":7},{"age":{"$in":[1,2]}}]})",  // 4: union
    R"({"loc":{"$geoWithin":{"$centerSphere":[[5,45],0.0005]}},"city":"city-7"})",  // 5: geo
};

void BM_PlanFilterCandidates(benchmark::State& state) {
  Collection& c = collection(true);
  const Filter f = compile(kFilters[state.range(0)]);
  size_t n = 0;
  for (auto _ : state) {
    CandidateSet s = plan_filter_candidates(c.geo, f, c.fields);
    n = s ? s->size() : 0;
    benchmark::DoNotOptimize(s);
  }
  state.counters["candidates"] = static_cast<double>(n);
}
BENCHMARK(BM_PlanFilterCandidates)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

// A find with limit 10: stream the candidates and stop at the tenth.
void BM_StreamFirstTen(benchmark::State& state) {
  Collection& c = collection(true);
  const Filter f = compile(kFilters[state.range(0)]);
  for (auto _ : state) {
    int seen = 0;
    auto o = stream_index_candidates(f, c.fields, [&](uint64_t) { return ++seen < 10; });
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_StreamFirstTen)->DenseRange(1, 3)->Unit(benchmark::kMicrosecond);

void BM_EstimateAndCover(benchmark::State& state) {
  Collection& c = collection(true);
  const Filter f = compile(kFilters[3]);
  for (auto _ : state) {
    auto e = estimate_candidates(f, c.fields);
    bool covered = filter_is_index_covered(f, c.fields);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(covered);
  }
}
BENCHMARK(BM_EstimateAndCover);

// Cover queries: circles of 1 km, 10 km and 100 km radius; base (1) or in-memory layer (0).
void BM_GeoCover(benchmark::State& state) {
  Collection& c = collection(state.range(1) != 0);
  const GeoIndex& g = c.geo.indexes.at("loc");
  const GeoShape shape{GeoShape::Circle{{5, 45}, static_cast<double>(state.range(0))}};
  size_t n = 0;
  for (auto _ : state) {
    auto ids = geo_cover_query(g, shape);
    n = ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["candidates"] = static_cast<double>(n);
}
BENCHMARK(BM_GeoCover)->ArgsProduct({{1000, 10000, 100000}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_GeoIndexSave(benchmark::State& state) {
  Collection& c = collection(false);
  for (auto _ : state) {
    state.PauseTiming();
    GeoIndex g = geo_index_new(bench_dir() / "s.loc.geoidx", "loc");
    for (const auto& [cell, ids] : c.geo.indexes.at("loc").ids_by_cell) {
      g.ids_by_cell.emplace(cell, ids);
      for (uint64_t id : ids) g.cell_of.emplace(id, cell);
    }
    state.ResumeTiming();
    if (!geo_index_save(g)) std::abort();
  }
}
BENCHMARK(BM_GeoIndexSave)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
