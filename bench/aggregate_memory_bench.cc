// Memory of repeated and large aggregations through the engine, each measured in a process of its
// own (this program started again with --memory-child=KIND DIR), so a peak resident set is that
// run's alone plus the program's libraries.
//
// - self_lookup/R (R = 10, 100): 1,000 documents {"k": i % 50, "i": i, "pad": "x" * 20} in
//   collection "c", then R runs of
//   [{"$lookup": {"from": "c", "localField": "k", "foreignField": "k", "as": "m"}},
//    {"$count": "n"}]
//   through Engine::aggregate. Reports the peak resident set (getrusage). A process whose freed
//   memory is reused peaks at the same size after 10 runs as after 100.
// - window_1m: 1M documents {"_id", "p": i % 1000, "t": "<date-time>", "x": i % 100} loaded with
//   insert_many_text, the engine closed and opened again (an empty document cache), then one
//   Engine::aggregate of $setWindowFields {partitionBy "$p", sortBy {t: 1}, output {run: $sum of
//   "$x" over ["unbounded", "current"]}}. Reports the resident set before the run, the peak, and
//   the documents' own decoded size (the sum of document_footprint over the 1M documents as a
//   find returns them, taken after the peak was read), with the peak / decoded ratio.
//
// Files live under TMPDIR (default /tmp). Each row runs its child once; the figures are printed
// as counters (MiB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "sqlite_peer.h"
#include "storage/doc_cache.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kChildFlag = "--memory-child=";

template <class T>
T need(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(2);
  }
  return std::move(*r);
}

double peak_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss);
}

// The resident set now, in KiB: all of it, or only the anonymous pages (the heap), leaving out
// pages of mapped files, which the kernel may drop at any time.
double current_kib(bool anonymous_only = false) {
  long pages = 0, resident = 0, shared = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld %ld", &pages, &resident, &shared) != 3) resident = shared = 0;
    std::fclose(f);
  }
  const long counted = anonymous_only ? resident - shared : resident;
  return static_cast<double>(counted) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The largest anonymous resident set seen while it runs, sampled every 2 ms (the kernel keeps a
// high-water mark only of the whole resident set).
class AnonPeak {
 public:
  AnonPeak() : sampler_([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), current_kib(true));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  double finish() {
    stop_ = true;
    sampler_.join();
    return std::max(peak_.load(), current_kib(true));
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread sampler_;
};

int self_lookup_child(int runs, const stdfs::path& dir) {
  auto engine = need(Engine::open(dir, nullptr), "Engine::open");
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    texts.push_back("{\"k\":" + std::to_string(i % 50) + ",\"i\":" + std::to_string(i) +
                    ",\"pad\":\"xxxxxxxxxxxxxxxxxxxx\"}");
  }
  std::vector<std::string_view> views(texts.begin(), texts.end());
  need(engine->insert_many_text("c", views), "insert_many_text");
  const JsonValue pipeline = *parse_json(
      R"([{"$lookup":{"from":"c","localField":"k","foreignField":"k","as":"m"}},
          {"$count":"n"}])");
  for (int r = 0; r < runs; ++r) {
    auto out = need(engine->aggregate("c", pipeline), "aggregate");
    if (out.size() != 1 || out[0].get("n")->as_i64() != 1000) std::exit(3);
  }
  std::printf("%.0f\n", peak_kib());
  return 0;
}

std::string window_doc_text(int64_t id) {
  // 1000003 is prime, so the times are distinct and scrambled against the ids.
  const int64_t s = id * 7919 % 1000003;
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "{\"p\":%lld,\"t\":\"2024-01-%02lldT%02lld:%02lld:%02lldZ\",\"x\":%lld}",
                static_cast<long long>(id % 1000), static_cast<long long>(1 + s / 86400),
                static_cast<long long>(s / 3600 % 24), static_cast<long long>(s / 60 % 60),
                static_cast<long long>(s % 60), static_cast<long long>(id % 100));
  return buf;
}

int window_child(const stdfs::path& dir) {
  constexpr int64_t kDocs = 1000000;
  {
    auto engine = need(Engine::open(dir, nullptr), "Engine::open");
    for (int64_t first = 1; first <= kDocs; first += 1000) {
      std::vector<std::string> texts;
      for (int64_t i = first; i < first + 1000; ++i) texts.push_back(window_doc_text(i));
      std::vector<std::string_view> views(texts.begin(), texts.end());
      need(engine->insert_many_text("w", views), "insert_many_text");
    }
  }
  auto engine = need(Engine::open(dir, nullptr), "Engine::open");
  const JsonValue pipeline = *parse_json(
      R"([{"$setWindowFields":{"partitionBy":"$p","sortBy":{"t":1},
          "output":{"run":{"$sum":"$x","window":{"documents":["unbounded","current"]}}}}}])");
  // The load's own peak is not this row's: only growth past it shows, so the load is kept small
  // (batches of 1,000, texts made as it goes) and the before figure is reported beside.
  const double before = current_kib();
  const double before_anon = current_kib(true);
  AnonPeak anon;
  {
    auto out = need(engine->aggregate("w", pipeline), "aggregate");
    if (out.size() != static_cast<size_t>(kDocs)) std::exit(3);
  }
  const double peak_anon = anon.finish();
  const double peak = peak_kib();
  uint64_t decoded = 0;
  {
    auto docs = need(engine->find_matching("w", *parse_json("{}")), "find");
    for (const JsonValue& d : docs) decoded += document_footprint(d);
  }
  std::printf("%.0f %.0f %.0f %.0f %.0f\n", before, peak, static_cast<double>(decoded) / 1024.0,
              before_anon, peak_anon);
  return 0;
}

// Runs this program as a child of `kind` in a fresh folder; returns the numbers it printed.
std::vector<double> run_child(const std::string& kind) {
  const stdfs::path root = make_temp_dir("talvo-aggregate-memory");
  std::string cmd = "'" + stdfs::read_symlink("/proc/self/exe").string() + "' '" +
                    std::string(kChildFlag) + kind + "' '" + (root / "db").string() + "'";
  FILE* child = popen(cmd.c_str(), "r");
  if (child == nullptr) std::abort();
  std::vector<double> out;
  double v = 0;
  while (std::fscanf(child, "%lf", &v) == 1) out.push_back(v);
  const int status = pclose(child);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  if (status != 0 || out.empty()) {
    std::fprintf(stderr, "the %s child failed\n", kind.c_str());
    std::abort();
  }
  return out;
}

void BM_SelfLookupPeak(benchmark::State& state) {
  const auto runs = state.range(0);
  for (auto _ : state) {
    const auto figures = run_child("self_lookup:" + std::to_string(runs));
    state.counters["peak_rss_MiB"] = figures[0] / 1024.0;
  }
}

void BM_Window1MPeak(benchmark::State& state) {
  for (auto _ : state) {
    const auto f = run_child("window");
    if (f.size() != 5) std::abort();
    state.counters["before_MiB"] = f[0] / 1024.0;
    state.counters["peak_rss_MiB"] = f[1] / 1024.0;
    state.counters["decoded_MiB"] = f[2] / 1024.0;
    state.counters["peak_per_decoded"] = f[1] / f[2];
    // The heap's own growth over the run, without the mapped pages of the files it read.
    state.counters["heap_growth_per_decoded"] = (f[4] - f[3]) / f[2];
  }
}

BENCHMARK(BM_SelfLookupPeak)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Window1MPeak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]).starts_with(talvo::kChildFlag)) {
    const std::string_view kind = std::string_view(argv[1]).substr(talvo::kChildFlag.size());
    if (kind.starts_with("self_lookup:")) {
      return talvo::self_lookup_child(std::atoi(std::string(kind.substr(12)).c_str()), argv[2]);
    }
    if (kind == "window") return talvo::window_child(argv[2]);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
