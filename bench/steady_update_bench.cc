// A database left running under a steady update load: how large its folder and its largest
// write-ahead log grow against the live data, and how many updates it makes, with compaction by
// itself on and off.
//
// Data: 100,000 documents of ~130 bytes {"k": i, "n": 0, "pad": <90 bytes>} in one disk-first
// collection "o" with a field index on "k". Load: for TALVO_STEADY_SECS seconds (default 60),
// one thread updates a random range of 1,000 consecutive keys with {"$inc": {"n": 1}} at a time
// (each call one logged, flushed batch). Every TALVO_STEADY_SAMPLE_SECS seconds (default 10) the
// folder's total size, the record file's and the largest ".wal" file's are sampled and printed on
// standard error as one line; the counters give the last and the largest of them in MiB, the live
// data (the record file right after the load, before any update) and the updated documents per
// second. The compaction options come from the collection's ".bopts" (4 MiB, 0.5 dead); the
// argument turns `auto_compact` on (1) or off (0).
//
// Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fixture.h"

namespace talvo {
namespace {

constexpr int64_t kDocs = 100000;
constexpr int64_t kRange = 1000;

struct Sizes {
  uint64_t folder = 0;
  uint64_t bdat = 0;
  uint64_t largest_wal = 0;
};

Sizes sizes_of(const std::filesystem::path& dir) {
  Sizes s;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    const uint64_t size = it->file_size(ec);
    if (ec) continue;
    s.folder += size;
    const std::string name = it->path().filename().string();
    if (name == "o.bdat") s.bdat = size;
    if (name.find(".wal") != std::string::npos) s.largest_wal = std::max(s.largest_wal, size);
  }
  return s;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

void BM_SteadyUpdates(benchmark::State& state) {
  const bool auto_compact = state.range(0) != 0;
  const int64_t seconds = count_from_environment("TALVO_STEADY_SECS", 60);
  const int64_t sample_secs = count_from_environment("TALVO_STEADY_SAMPLE_SECS", 10);
  TempDir root("talvo-steady-bench");
  const std::filesystem::path dir = root / "db";
  std::filesystem::create_directories(dir);
  {
    std::FILE* f = std::fopen((dir / "o.bopts").c_str(), "w");
    check(f != nullptr, "write o.bopts");
    std::fprintf(f,
                 R"({"disk_first": true, "auto_compact": %s, "compact_min_bytes": 4194304, )"
                 R"("compact_dead_ratio": 0.5})",
                 auto_compact ? "true" : "false");
    std::fclose(f);
  }
  auto engine = need(Engine::open(dir, nullptr), "open");
  need(engine->create_index("o", "k"), "index k");
  const std::string pad(90, 'p');
  for (int64_t first = 0; first < kDocs; first += 10000) {
    std::vector<JsonValue> docs;
    for (int64_t k = first; k < first + 10000; ++k) {
      docs.push_back(
          need(parse_json(R"({"k": )" + std::to_string(k) + R"(, "n": 0, "pad": ")" + pad + "\"}"),
               "document"));
    }
    need(engine->insert_many("o", std::move(docs)), "insert");
  }
  const uint64_t live = sizes_of(dir).bdat;
  const JsonValue inc = need(parse_json(R"({"$inc": {"n": 1}})"), "update");

  std::mt19937_64 rng(42);
  uint64_t updated = 0;
  Sizes last;
  Sizes largest;
  std::fprintf(stderr, "auto_compact %s: live record file %.1f MiB\n", auto_compact ? "on" : "off",
               mib(live));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto next_sample = start + std::chrono::seconds(sample_secs);
    for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
      const int64_t first = static_cast<int64_t>(rng() % (kDocs - kRange));
      const JsonValue query =
          need(parse_json(R"({"k": {"$gte": )" + std::to_string(first) + R"(, "$lt": )" +
                          std::to_string(first + kRange) + "}}"),
               "query");
      updated += need(engine->update("o", query, inc), "update");
      if (now >= next_sample) {
        last = sizes_of(dir);
        largest.folder = std::max(largest.folder, last.folder);
        largest.bdat = std::max(largest.bdat, last.bdat);
        largest.largest_wal = std::max(largest.largest_wal, last.largest_wal);
        std::fprintf(stderr,
                     "  t=%4llds folder %7.1f MiB  o.bdat %7.1f MiB  largest wal %7.1f MiB  "
                     "updates %llu\n",
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                     mib(last.folder), mib(last.bdat), mib(last.largest_wal),
                     static_cast<unsigned long long>(updated));
        next_sample += std::chrono::seconds(sample_secs);
      }
    }
  }
  last = sizes_of(dir);
  largest.folder = std::max(largest.folder, last.folder);
  largest.largest_wal = std::max(largest.largest_wal, last.largest_wal);
  state.counters["live_mib"] = mib(live);
  state.counters["folder_mib_end"] = mib(last.folder);
  state.counters["folder_mib_max"] = mib(largest.folder);
  state.counters["bdat_mib_end"] = mib(last.bdat);
  state.counters["wal_mib_max"] = mib(largest.largest_wal);
  state.counters["updates_per_s"] =
      static_cast<double>(updated) / static_cast<double>(std::max<int64_t>(seconds, 1));
  state.counters["auto_compactions"] = static_cast<double>(engine->auto_compactions_done());
}
BENCHMARK(BM_SteadyUpdates)
    ->ArgName("auto_compact")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talvo
