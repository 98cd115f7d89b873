// The $geoNear stage over decoded documents: each document's distance from the near point
// computed, written into it, and the documents ordered by it.
//
// Data: 1M documents {"_id": i, "name": "place <i>", "dist": 0, "loc": [lon, lat]} with points
// spread uniformly over the globe by a fixed-seed generator. exec_geo_near runs with {"near":
// [2.35, 48.85], "key": "loc"} and distanceField "d" (a new member: every document's object
// grows) or "dist" (an existing member, replaced in place), over a copy of the documents made
// outside the timing (the stage takes its input over); freeing the result is not timed either.
// Before timing, the output is checked: every document, distances written and ascending.
//
// No peer: the stage is the distance, the write and the sort; the selection by distance is the
// ordinary $near filter, measured with the filter benchmarks. One thread; report CPU time (the
// machine is shared).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "aggregate/geo_near_stage.h"
#include "util/json.h"

namespace talvo {
namespace {

constexpr int64_t kDocs = 1000000;

const std::vector<JsonValue>& docs() {
  static const std::vector<JsonValue> d = [] {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> lon(-180, 180);
    std::uniform_real_distribution<double> lat(-90, 90);
    std::vector<JsonValue> out;
    out.reserve(kDocs);
    for (int64_t id = 1; id <= kDocs; ++id) {
      JsonObject doc;
      doc.push_back_unchecked("_id", JsonValue(id));
      doc.push_back_unchecked("name", JsonValue("place " + std::to_string(id)));
      doc.push_back_unchecked("dist", JsonValue(0));
      doc.push_back_unchecked(
          "loc", JsonValue(JsonValue::Array{JsonValue(lon(rng)), JsonValue(lat(rng))}));
      out.push_back(JsonValue(std::move(doc)));
    }
    return out;
  }();
  return d;
}

GeoNearSpec spec(const char* distance_field) {
  GeoNearSpec s = parse_geo_near_spec(*parse_json(R"({"near": [2.35, 48.85], "key": "loc",
                                                     "distanceField": "dist"})"))
                      ->spec;
  s.distance_field = distance_field;
  return s;
}

void check_output(const std::vector<JsonValue>& out, const char* distance_field) {
  if (static_cast<int64_t>(out.size()) != kDocs) std::abort();
  double previous = 0;
  for (const JsonValue& doc : out) {
    const JsonValue* dist = doc.get(distance_field);
    const auto d = dist != nullptr ? dist->as_f64() : std::nullopt;
    if (!d || *d < previous) {
      std::fprintf(stderr, "out of order: %s\n", to_json_compact(doc).c_str());
      std::abort();
    }
    previous = *d;
  }
}

void run(benchmark::State& state, const char* distance_field) {
  const GeoNearSpec s = spec(distance_field);
  check_output(exec_geo_near(docs(), s), distance_field);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<JsonValue> input = docs();
    state.ResumeTiming();
    auto out = exec_geo_near(std::move(input), s);
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    out.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
void BM_GeoNear_NewField(benchmark::State& state) { run(state, "d"); }
void BM_GeoNear_ExistingField(benchmark::State& state) { run(state, "dist"); }
BENCHMARK(BM_GeoNear_NewField)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_GeoNear_ExistingField)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace
}  // namespace talvo
