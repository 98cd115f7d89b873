// Sorting IndexValues: 1M values of each kind and of mixed kinds, plus the cost of reading
// keys from JSON strings (date detection).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "query/index_value.h"
#include "util/json.h"

namespace talvo {
namespace {

constexpr size_t kCount = 1'000'000;

// Numbers makes the sort compare integers with floats; Mixed draws from six kinds, null and
// boolean among them.
enum class Mix { Int, Float, Numbers, Date, String, Mixed };

// Gives 4 to 24 lowercase letters. The value is made directly as a string, so no date detection
// runs on it.
IndexValue random_string(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> len(4, 24), ch('a', 'z');
  std::string s(static_cast<size_t>(len(rng)), ' ');
  for (char& c : s) c = static_cast<char>(ch(rng));
  return IndexValue::string(std::move(s));
}

IndexValue random_value(Mix mix, std::mt19937_64& rng) {
  std::uniform_int_distribution<int64_t> i64(-1'000'000'000'000, 1'000'000'000'000);
  std::uniform_real_distribution<double> f64(-1e9, 1e9);
  switch (mix) {
    case Mix::Int: return IndexValue::integer(i64(rng));
    case Mix::Float: return IndexValue::floating(f64(rng));
    case Mix::Numbers:
      // The low bit of one draw picks the kind. Dividing by 1000 brings the integers from ±10^12
      // down to ±10^9, the range of the floats, so the two kinds interleave when sorted instead of
      // falling into separate bands.
      return rng() & 1 ? IndexValue::integer(i64(rng) / 1000) : IndexValue::floating(f64(rng));
    case Mix::Date: return IndexValue::date(i64(rng) * 10);
    case Mix::String: return random_string(rng);
    case Mix::Mixed:
      // Each kind comes up about one time in six; a remainder of 5 falls to the default and gives
      // a string.
      switch (rng() % 6) {
        case 0: return IndexValue::null();
        case 1: return IndexValue::boolean(rng() & 1);
        case 2: return IndexValue::integer(i64(rng));
        case 3: return IndexValue::floating(f64(rng));
        case 4: return IndexValue::date(i64(rng));
        default: return random_string(rng);
      }
  }
  // Every case above returns, so only a value outside the enumerators gets here.
  return IndexValue::null();
}

void BM_Sort(benchmark::State& state, Mix mix) {
  // The fixed seed gives each run the same input, which keeps results comparable.
  std::mt19937_64 rng(42);
  std::vector<IndexValue> input;
  input.reserve(kCount);
  for (size_t i = 0; i < kCount; ++i) input.push_back(random_value(mix, rng));
  std::vector<IndexValue> work;
  for (auto _ : state) {
    // Sorting leaves work in order, so it is refilled from the untouched input with the timer
    // stopped. Without the refill, every iteration after the first would sort already sorted data.
    state.PauseTiming();
    work = input;
    state.ResumeTiming();
    std::sort(work.begin(), work.end());
    benchmark::DoNotOptimize(work.data());
  }
  // Items are values, not sorts: one iteration counts as 1,000,000.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

BENCHMARK_CAPTURE(BM_Sort, int, Mix::Int)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sort, float, Mix::Float)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sort, int_and_float, Mix::Numbers)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sort, date, Mix::Date)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sort, string, Mix::String)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sort, mixed, Mix::Mixed)->Unit(benchmark::kMillisecond);

void BM_FromJsonString(benchmark::State& state) {
  const std::vector<JsonValue> texts = {
      JsonValue("2024-01-15T10:00:00.250Z"), JsonValue("2024-01-15 10:00:00"),
      JsonValue("2024-01-15"), JsonValue("2024-01-15T10:00:00.250"),  // the last is a String
      JsonValue("customer-0001"), JsonValue("x")};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(IndexValue::from_json(texts[i]));
    // The index wraps by comparison, and the texts take equal turns, so the time per item is an
    // average over the six shapes.
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FromJsonString);

}  // namespace
}  // namespace talvo
