// Write-ahead-log appends. Synced appends of one 200-byte record per batch from 1 to 32 threads
// (group commit), against the same number of threads that each write the same bytes to one
// shared file and fdatasync it themselves, in the same program on the same disk; flushes are
// counted through the file gate, so each run reports how many appends shared a flush. Then
// unsynced throughput and replay. The files live under TMPDIR (default /tmp); point it at the
// device to measure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/wal.h"
#include "util/fs.h"

namespace talvo {
namespace {

// The POSIX gate, counting file flushes.
class CountingFs : public fs::FileSystem {
 public:
  std::atomic<uint64_t> flushes{0};
  Result<void> fsync(int fd, bool data_only) override {
    ++flushes;
    return FileSystem::fsync(fd, data_only);
  }
};

// One log and one plain file shared by every benchmark of this program; removed at exit.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<CountingFs> gate = std::make_shared<CountingFs>();
  std::unique_ptr<Wal> wal;
  fs::File plain;
  Fixture() {
    fs::install(gate);
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvo-wal-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto w = Wal::open(dir / "bench.wal");
    if (!w) std::abort();
    wal = std::make_unique<Wal>(std::move(*w));
    auto f = fs::open(dir / "plain.log", fs::OpenMode::Truncate);
    if (!f) std::abort();
    plain = std::move(*f);
  }
  ~Fixture() {
    wal.reset();
    plain = fs::File();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    fs::install(nullptr);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::atomic<uint64_t> next_id{1};

// What thread 0 saw before the timed loop; every thread passes the start and stop barriers of
// the loop together, so the differences afterwards cover exactly the timed appends.
struct Baseline {
  uint64_t appends = 0;
  uint64_t flushes = 0;
};
Baseline baseline;

void report_sharing(benchmark::State& state, uint64_t appends) {
  if (state.thread_index() != 0) return;
  const uint64_t flushes = fixture().gate->flushes.load() - baseline.flushes;
  state.counters["flushes"] = static_cast<double>(flushes);
  state.counters["appends_per_flush"] =
      flushes == 0 ? 0.0 : static_cast<double>(appends - baseline.appends) / flushes;
}

// Each thread appends one 200-byte record per batch with the sync flag.
void BM_SyncedAppends(benchmark::State& state) {
  Fixture& f = fixture();
  Wal& w = *f.wal;
  if (state.thread_index() == 0) {
    if (!w.truncate()) state.SkipWithError("truncate failed");
    baseline = {w.written(), f.gate->flushes.load()};
  }
  const std::string doc(200, 'd');
  for (auto _ : state) {
    std::vector<WalOp> ops = {WalOp::insert(next_id++, doc)};
    if (!w.append_batch(ops, true)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  report_sharing(state, w.written());
}
BENCHMARK(BM_SyncedAppends)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime()
    ->MinTime(2.0);

// The peer without grouping: each thread writes the same 225 bytes (the frame of such a record)
// at the end of one shared file and fdatasyncs it itself.
std::atomic<uint64_t> plain_end{0};
std::atomic<uint64_t> plain_appends{0};

void BM_WriteFdatasync(benchmark::State& state) {
  Fixture& f = fixture();
  if (state.thread_index() == 0) {
    if (!f.plain.set_len(0)) state.SkipWithError("truncate failed");
    plain_end = 0;
    baseline = {plain_appends.load(), f.gate->flushes.load()};
  }
  const std::string frame(225, 'p');
  for (auto _ : state) {
    const uint64_t at = plain_end.fetch_add(frame.size());
    if (!f.plain.write_at(at, frame) || !f.plain.sync_data()) state.SkipWithError("write failed");
    ++plain_appends;
  }
  state.SetItemsProcessed(state.iterations());
  report_sharing(state, plain_appends.load());
}
BENCHMARK(BM_WriteFdatasync)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime()
    ->MinTime(2.0);

// Appends without the flag, then `sync` of the thread's own batch (the transaction commit's way),
// from 8 threads.
void BM_AppendThenSync(benchmark::State& state) {
  Fixture& f = fixture();
  Wal& w = *f.wal;
  if (state.thread_index() == 0) {
    if (!w.truncate()) state.SkipWithError("truncate failed");
    baseline = {w.written(), f.gate->flushes.load()};
  }
  const std::string doc(200, 'd');
  for (auto _ : state) {
    std::vector<WalOp> ops = {WalOp::insert(next_id++, doc)};
    auto n = w.append_batch(ops, false);
    if (!n || !w.sync(*n)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  report_sharing(state, w.written());
}
BENCHMARK(BM_AppendThenSync)->Threads(8)->UseRealTime()->MinTime(2.0);

// Unsynced appends of `range(0)` records of 1 KiB per batch.
void BM_UnsyncedAppend(benchmark::State& state) {
  Wal& w = *fixture().wal;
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
  Wal& w = *fixture().wal;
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
