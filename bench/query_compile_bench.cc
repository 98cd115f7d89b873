// Cost of compiling typical filter documents, and of the geographic primitives that run once
// per candidate document (distance, point reading, containment).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "query/geo.h"
#include "query/query.h"
#include "util/json.h"

namespace {

using namespace talvo;

// Times compile_filter on filter documents already parsed, and the geographic functions on inputs
// built before their loops, so JSON parsing and random generation stay out of the results. The
// geographic benchmarks make one call per iteration and cycle through a small array of inputs;
// random points come from fixed seeds. The parse result is dereferenced unchecked, so the JSON
// texts here have to be valid.
JsonValue parsed(std::string_view text) { return *parse_json(text); }

// The compiled filter goes out of scope in each iteration, so its destruction is part of the time.
void compile_bench(benchmark::State& state, const char* text) {
  const JsonValue q = parsed(text);
  for (auto _ : state) {
    auto f = compile_filter(q);
    benchmark::DoNotOptimize(f);
  }
}

BENCHMARK_CAPTURE(compile_bench, equality, R"({"status":"active"})");
BENCHMARK_CAPTURE(compile_bench, range_and_equality,
                  R"({"age":{"$gte":18,"$lt":65},"city":"Helsinki","score":{"$gt":50.5}})");
BENCHMARK_CAPTURE(compile_bench, in_list_100, [] {
  // The benchmark is given only a pointer and runs after this lambda has returned, so the string
  // is static to outlive it.
  static std::string s = [] {
    std::string t = R"({"n":{"$in":[)";
    // 101 is prime, so the 100 values are distinct and nonzero, and they come unsorted: 94, 87,
    // 80, down to 3, then 97.
    for (int i = 100; i > 0; --i) t += std::to_string(i * 7 % 101) + (i > 1 ? "," : "");
    return t + "]}}";
  }();
  return s.c_str();
}());
BENCHMARK_CAPTURE(compile_bench, logical_tree,
                  R"({"$or":[{"a":1},{"b":{"$exists":true}},{"$and":[{"c":{"$ne":null}},)"
                  R"({"d":{"$elemMatch":{"qty":{"$gt":5}}}}]}],"e":{"$not":{"$size":0}}})");
BENCHMARK_CAPTURE(compile_bench, regex,
                  R"({"name":{"$regex":"^al(ice|ex)[0-9]*$","$options":"i"}})");
BENCHMARK_CAPTURE(compile_bench, geo_polygon,
                  R"({"loc":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":)"
                  R"([[[24.0,60.0],[25.5,60.0],[25.5,60.5],[24.0,60.5],[24.0,60.0]]]}}}})");

std::vector<GeoPoint> random_points(size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lon(-180, 180), lat(-90, 90);
  std::vector<GeoPoint> out(n);
  for (auto& p : out) p = {lon(rng), lat(rng)};
  return out;
}

void BM_Haversine(benchmark::State& state) {
  const auto pts = random_points(4096);
  size_t i = 0;
  for (auto _ : state) {
    // 4096 is a power of two, so the mask wraps the index: at i = 4095 the last point is paired
    // with point 0.
    benchmark::DoNotOptimize(haversine_distance(pts[i & 4095], pts[(i + 1) & 4095]));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Haversine);

void BM_ParsePoint(benchmark::State& state) {
  // The three forms take turns, so the reported time is an average over them.
  const JsonValue forms[] = {parsed("[24.94, 60.17]"),
                             parsed(R"({"type":"Point","coordinates":[24.94,60.17]})"),
                             parsed(R"({"lon":24.94,"lat":60.17})")};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(geo_parse_point(forms[i++ % 3]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParsePoint);

// Containment in a polygon whose exterior has state.range(0) points (a regular polygon).
void BM_PolygonContains(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  GeoShape::Polygon poly;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * M_PI * k / n;
    poly.exterior.push_back({10 * std::cos(a), 10 * std::sin(a)});
  }
  const GeoShape shape{std::move(poly)};
  std::mt19937 rng(3);
  // This square encloses the polygon of radius 10, so both outcomes are exercised; with 1024
  // vertices about 55% of the points are expected inside.
  std::uniform_real_distribution<double> d(-12, 12);
  std::vector<GeoPoint> pts(4096);
  for (auto& p : pts) p = {d(rng), d(rng)};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(geo_shape_contains(shape, pts[i++ & 4095]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PolygonContains)->Arg(5)->Arg(64)->Arg(1024);

void BM_CircleContains(benchmark::State& state) {
  // The points are spread over the whole globe and the circle's radius is 50 km, so nearly every
  // call tests a point outside it.
  const GeoShape shape{GeoShape::Circle{{24.94, 60.17}, 50000}};
  const auto pts = random_points(4096);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(geo_shape_contains(shape, pts[i++ & 4095]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CircleContains);

}  // namespace
