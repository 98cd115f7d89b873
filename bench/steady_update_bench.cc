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
// BM_SteadyIndexedUpdates: what the checkpoints while running cost a steady update load, by the
// collection's size. TALVO_STEADY_DOCS documents (default 100,000) {"k": i, "n": 0, "g": i % 1000,
// "email": "user<i>@example.com", "pad": <60 bytes>} in one disk-first collection (compaction by
// itself off) with four field indexes (k, n, g, email); one thread applies {"$inc": {"n": 1}} to
// a random range of 1% of the keys per call for TALVO_STEADY_SECS seconds. The argument turns the
// checkpoints while running on (1: the default log segment) or off (0: TALVO_WAL_SEGMENT_BYTES of
// 4 GiB, so no log reaches it). Counters: updated documents per second, the longest single call
// in milliseconds, and the bytes the process wrote (/proc/self/io write_bytes, which counts what
// reached the page cache for the disk) per updated document over the timed run. The database is
// closed and opened again between the load and the timed run. TALVO_STEADY_COMPOSITE=1 adds a
// composite index on (g, n), which every update changes.
//
// Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The bytes this process has caused to be written to storage so far (0 when unreadable).
uint64_t process_write_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

void BM_SteadyIndexedUpdates(benchmark::State& state) {
  const bool checkpoints = state.range(0) != 0;
  const int64_t docs = count_from_environment("TALVO_STEADY_DOCS", 100000, 1000);
  const int64_t seconds = count_from_environment("TALVO_STEADY_SECS", 60);
  const int64_t range = std::max<int64_t>(docs / 100, 1);
  // Read once at the open: 4 GiB keeps every log under the checkpoint size for the run.
  if (checkpoints) {
    ::unsetenv("TALVO_WAL_SEGMENT_BYTES");
  } else {
    ::setenv("TALVO_WAL_SEGMENT_BYTES", "4294967296", 1);
  }
  TempDir root("talvo-steady-indexed-bench");
  const std::filesystem::path dir = root / "db";
  std::filesystem::create_directories(dir);
  {
    std::FILE* f = std::fopen((dir / "o.bopts").c_str(), "w");
    check(f != nullptr, "write o.bopts");
    std::fprintf(f, R"({"disk_first": true, "auto_compact": false})");
    std::fclose(f);
  }
  auto engine = need(Engine::open(dir, nullptr), "open");
  const std::string pad(60, 'p');
  const auto load_start = std::chrono::steady_clock::now();
  for (int64_t first = 0; first < docs; first += 10000) {
    std::vector<JsonValue> batch;
    for (int64_t k = first; k < std::min(docs, first + 10000); ++k) {
      const std::string text = R"({"k": )" + std::to_string(k) + R"(, "n": 0, "g": )" +
                               std::to_string(k % 1000) + R"(, "email": "user)" +
                               std::to_string(k) + R"(@example.com", "pad": ")" + pad + "\"}";
      batch.push_back(need(parse_json(text), "document"));
    }
    need(engine->insert_many("o", std::move(batch)), "insert");
  }
  for (const char* field : {"k", "n", "g", "email"})
    need(engine->create_index("o", field), "index");
  // TALVO_STEADY_COMPOSITE=1: a composite index on (g, n) as well, which every update changes.
  const bool composite = count_from_environment("TALVO_STEADY_COMPOSITE", 0, 0) != 0;
  if (composite) need(engine->create_composite_index("o", {"g", "n"}), "composite index");
  // Closed and opened again, so that the timed run starts from a folder the close made durable
  // and pays no part of the load's own flushes.
  engine.reset();
  engine = need(Engine::open(dir, nullptr), "reopen");
  std::fprintf(stderr, "%lld documents loaded and indexed in %.1f s; checkpoints %s\n",
               static_cast<long long>(docs),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count(),
               checkpoints ? "on" : "off");
  const JsonValue inc = need(parse_json(R"({"$inc": {"n": 1}})"), "update");
  std::mt19937_64 rng(42);
  uint64_t updated = 0;
  uint64_t calls = 0;
  double longest_ms = 0;
  uint64_t written = 0;
  for (auto _ : state) {
    const uint64_t written_before = process_write_bytes();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (auto now = start; now < end;) {
      const int64_t first = static_cast<int64_t>(rng() % static_cast<uint64_t>(docs - range + 1));
      const JsonValue query =
          need(parse_json(R"({"k": {"$gte": )" + std::to_string(first) + R"(, "$lt": )" +
                          std::to_string(first + range) + "}}"),
               "query");
      updated += need(engine->update("o", query, inc), "update");
      ++calls;
      const auto after = std::chrono::steady_clock::now();
      longest_ms =
          std::max(longest_ms, std::chrono::duration<double, std::milli>(after - now).count());
      now = after;
    }
    written = process_write_bytes() - written_before;
  }
  state.counters["docs"] = static_cast<double>(docs);
  state.counters["updates_per_s"] =
      static_cast<double>(updated) / static_cast<double>(std::max<int64_t>(seconds, 1));
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["longest_ms"] = longest_ms;
  state.counters["written_mib"] = static_cast<double>(written) / (1 << 20);
  state.counters["bytes_per_update"] =
      updated == 0 ? 0.0 : static_cast<double>(written) / static_cast<double>(updated);
}
BENCHMARK(BM_SteadyIndexedUpdates)
    ->ArgName("checkpoints")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talvo
