// Backup of a database folder, against the system's `tar -czf` (gzip at its default level 6) of
// the same folder in the same run.
//
// Data: 1M documents of ~300 bytes {"_id", "_version", "email": "user<i>@example.com",
// "grp": i % 10, "name", "filler"} in one disk-first collection "c" with field indexes on "email"
// and "grp", loaded through the engine (batches of 10,000), then closed and opened again so the
// folder holds what a running database has after a restart (record file, id map, index files).
//
// Each iteration runs `backup_to_tar_gz` on the open engine (it writes the index files, streams
// every file through tar and gzip and flushes the archive and its folder), then
// `tar -czf <out> -C <folder> .` on the same folder (no flush), each to a new file that is removed
// afterwards. Reported: the folder's bytes per second of each, and their ratio (talvo / tar); the
// benchmark's own time is the backup's. Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/backup.h"
#include "engine/engine.h"
#include "sqlite_peer.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;

constexpr int64_t kDocs = 1000000;
constexpr int64_t kBatch = 10000;

std::string doc_text(int64_t id) {
  static const std::string filler(180, 'x');
  return "{\"email\":\"user" + std::to_string(id) +
         "@example.com\",\"grp\":" + std::to_string(id % 10) + ",\"name\":\"user number " +
         std::to_string(id) + "\",\"filler\":\"" + filler + "\"}";
}

uint64_t folder_bytes(const stdfs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

struct Db {
  stdfs::path root = make_temp_dir("talvo-backup-bench");
  stdfs::path dir = root / "db";
  std::shared_ptr<Engine> engine;
  uint64_t bytes = 0;

  Db() {
    {
      auto e = Engine::open(dir, nullptr);
      if (!e) std::abort();
      for (int64_t first = 1; first <= kDocs; first += kBatch) {
        std::vector<std::string> texts;
        texts.reserve(kBatch);
        for (int64_t id = first; id < first + kBatch; ++id) texts.push_back(doc_text(id));
        std::vector<std::string_view> views(texts.begin(), texts.end());
        if (!(*e)->insert_many_text("c", views)) std::abort();
      }
      if (!(*e)->create_index("c", "email") || !(*e)->create_index("c", "grp")) std::abort();
    }
    auto e = Engine::open(dir, nullptr);
    if (!e) std::abort();
    engine = *e;
    if (!engine->get_or_open_collection("c")) std::abort();
    bytes = folder_bytes(dir);
  }
  ~Db() {
    engine.reset();
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Backup1MDocs_TalvoVsTarCzf(benchmark::State& state) {
  Db db;
  double talvo_s = 0;
  double tar_s = 0;
  uint64_t archive_bytes = 0;
  uint64_t tar_archive_bytes = 0;
  for (auto _ : state) {
    const stdfs::path out = db.root / "backup.tar.gz";
    auto start = std::chrono::steady_clock::now();
    auto info = backup_to_tar_gz(*db.engine, out);
    const double t = seconds_since(start);
    if (!info) std::abort();
    state.SetIterationTime(t);
    talvo_s += t;
    archive_bytes = info->size_bytes;
    stdfs::remove(out);

    const stdfs::path peer_out = db.root / "peer.tar.gz";
    const std::string command =
        "tar -czf '" + peer_out.string() + "' -C '" + db.dir.string() + "' .";
    start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) std::abort();
    tar_s += seconds_since(start);
    tar_archive_bytes = stdfs::file_size(peer_out);
    stdfs::remove(peer_out);
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(db.bytes) / 1e6;
  state.counters["folder_MB"] = mb;
  state.counters["talvo_MBps"] = mb * n / talvo_s;
  state.counters["tar_czf_MBps"] = mb * n / tar_s;
  state.counters["ratio"] = tar_s / talvo_s;
  state.counters["talvo_archive_MB"] = static_cast<double>(archive_bytes) / 1e6;
  state.counters["tar_archive_MB"] = static_cast<double>(tar_archive_bytes) / 1e6;
}
BENCHMARK(BM_Backup1MDocs_TalvoVsTarCzf)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
}  // namespace talvo
