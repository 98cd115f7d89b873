// The transaction commit log and the snapshot registry's write-path cost.
//
// Commit log: each thread submits a Commit and waits for its reply, as a transaction commit
// does. With one thread every commit pays a whole persist (write, file flush, rename, folder
// flush); with 8 threads the writer acknowledges every request queued while it persisted with
// one persist, so "commits_per_persist" should be well above 1. Persists are counted by a file
// gate that counts renames. The log lives under TMPDIR (default /tmp).
//
// Snapshot registry: what a record store's write pays when no snapshot is open (one atomic
// load), against the same call with a snapshot open (a copy of the pre-image and the mutex).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/commit_log.h"
#include "engine/snapshot.h"
#include "util/fs.h"

namespace talvo {
namespace {

// The POSIX gate, counting renames (one per persist of the commit log).
class CountingFs : public fs::FileSystem {
 public:
  Result<void> rename(const fs::Path& from, const fs::Path& to) override {
    renames.fetch_add(1, std::memory_order_relaxed);
    return FileSystem::rename(from, to);
  }
  std::atomic<uint64_t> renames{0};
};

struct CommitFixture {
  std::filesystem::path dir;
  std::shared_ptr<CountingFs> gate = std::make_shared<CountingFs>();
  std::optional<CommitLog> log;
  std::atomic<uint64_t> next_tx{1};
  std::atomic<uint64_t> commits{0};

  CommitFixture() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "talvo-commit-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    fs::install(gate);
    auto l = CommitLog::open(dir);
    if (!l) std::abort();
    log.emplace(std::move(*l));
  }
  ~CommitFixture() {
    log.reset();
    fs::install(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

CommitFixture& commit_fixture() {
  static CommitFixture f;
  return f;
}

void BM_CommitAndWait(benchmark::State& state) {
  CommitFixture& f = commit_fixture();
  if (state.thread_index() == 0) {
    // Each run starts from an empty log, so the image written per persist stays small.
    if (!commit_log_clear(*f.log)) state.SkipWithError("clear failed");
    f.gate->renames = 0;
    f.commits = 0;
  }
  for (auto _ : state) {
    auto reply = submit_commit(*f.log, f.next_tx++);
    if (!reply) {
      state.SkipWithError("submit failed");
      break;
    }
    auto r = reply->recv();
    if (!r || !*r) {
      state.SkipWithError("commit failed");
      break;
    }
    f.commits.fetch_add(1, std::memory_order_relaxed);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Read after the run's end barrier: every thread's commits are in.
    uint64_t persists = f.gate->renames.load();
    state.counters["persists"] = static_cast<double>(persists);
    state.counters["commits_per_persist"] =
        persists == 0 ? 0.0 : static_cast<double>(f.commits.load()) / persists;
  }
}
BENCHMARK(BM_CommitAndWait)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_RecordVersionNoSnapshot(benchmark::State& state) {
  SnapshotRegistry r(std::chrono::seconds(300));
  SnapshotPreImageSink& sink = r;
  uint64_t id = 0;
  for (auto _ : state) {
    sink.snapshot_record_version("bench", ++id, std::nullopt);
  }
  if (r.saved_version_count() != 0) state.SkipWithError("saved a version");
}
BENCHMARK(BM_RecordVersionNoSnapshot);

// The floor: one acquire load of an atomic counter.
void BM_AtomicLoad(benchmark::State& state) {
  std::atomic<uint64_t> counter{0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(counter.load(std::memory_order_acquire));
  }
}
BENCHMARK(BM_AtomicLoad);

void BM_RecordVersionSnapshotOpen(benchmark::State& state) {
  SnapshotRegistry r(std::chrono::seconds(300));
  const std::string doc(200, 'd');
  uint64_t snap = r.snapshot_register();
  uint64_t id = 0;
  for (auto _ : state) {
    r.snapshot_record_version("bench", ++id % 100000, doc);
  }
  r.snapshot_release(snap);
}
BENCHMARK(BM_RecordVersionSnapshotOpen);

void BM_SavedVersionNothingSaved(benchmark::State& state) {
  SnapshotRegistry r(std::chrono::seconds(300));
  uint64_t id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.snapshot_saved_version("bench", ++id, 0));
  }
}
BENCHMARK(BM_SavedVersionNothingSaved);

}  // namespace
}  // namespace talvo
