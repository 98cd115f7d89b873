// Write-ahead-log appends: one record per batch flushed to stable storage each time (bound by the
// device's flush latency), the same from 8 threads that append without the flag and group-commit
// through Wal::sync, and unsynced throughput. The log lives under TMPDIR (default /tmp); point it
// at the device to measure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/wal.h"

namespace talvo {
namespace {

// One log shared by every benchmark of this program; removed at exit.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Wal> wal;
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvo-wal-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto w = Wal::open(dir / "bench.wal");
    if (!w) std::abort();
    wal = std::make_unique<Wal>(std::move(*w));
  }
  ~Fixture() {
    wal.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Wal& shared_wal() {
  static Fixture f;
  return *f.wal;
}

std::atomic<uint64_t> next_id{1};

void BM_SyncedAppend(benchmark::State& state) {
  Wal& w = shared_wal();
  if (!w.truncate()) state.SkipWithError("truncate failed");
  const std::string doc(200, 'd');
  for (auto _ : state) {
    std::vector<WalOp> ops = {WalOp::insert(next_id++, doc)};
    if (!w.append_batch(ops, true)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncedAppend)->UseRealTime()->MinTime(2.0);

void BM_GroupCommit(benchmark::State& state) {
  Wal& w = shared_wal();
  if (state.thread_index() == 0 && !w.truncate()) state.SkipWithError("truncate failed");
  const std::string doc(200, 'd');
  for (auto _ : state) {
    std::vector<WalOp> ops = {WalOp::insert(next_id++, doc)};
    if (!w.append_batch(ops, false) || !w.sync()) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupCommit)->Threads(8)->UseRealTime()->MinTime(2.0);

// Unsynced appends of `range(0)` records of 1 KiB per batch.
void BM_UnsyncedAppend(benchmark::State& state) {
  Wal& w = shared_wal();
  if (!w.truncate()) state.SkipWithError("truncate failed");
  const size_t per_batch = static_cast<size_t>(state.range(0));
  std::vector<WalOp> ops;
  for (size_t i = 0; i < per_batch; ++i) ops.push_back(WalOp::insert(i, std::string(1024, 'u')));
  uint64_t bytes = 0, since_truncate = 0;
  for (auto _ : state) {
    if (!w.append_batch(ops, false)) state.SkipWithError("append failed");
    bytes += per_batch * 1024;
    since_truncate += per_batch * 1024;
    if (since_truncate > (uint64_t{256} << 20)) {
      // Keep the file bounded; a checkpoint is part of a log's life anyway.
      state.PauseTiming();
      if (!w.truncate()) state.SkipWithError("truncate failed");
      since_truncate = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(per_batch));
}
BENCHMARK(BM_UnsyncedAppend)->Arg(1)->Arg(64);

// Replay speed of a 64 MiB log of 1 KiB records.
void BM_Replay(benchmark::State& state) {
  Wal& w = shared_wal();
  if (!w.truncate()) state.SkipWithError("truncate failed");
  std::vector<WalOp> ops;
  for (size_t i = 0; i < 1024; ++i) ops.push_back(WalOp::insert(i, std::string(1024, 'r')));
  for (int i = 0; i < 64; ++i)
    if (!w.append_batch(ops, false)) state.SkipWithError("append failed");
  for (auto _ : state) {
    auto r = w.replay();
    if (!r || r->size() != 64 * 1024) state.SkipWithError("replay failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{64} * 1024 * (1024 + 25));
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvo
