// Archive passes over a database folder of rotated logs: the first pass (every file archived,
// each segment flushed) and a pass over an archive that already holds every segment (every file
// read once more and checked against its segment's length and CRC, nothing written). Rotated
// logs are 1 MiB of stamped 1 KiB records; folders live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/archive.h"
#include "util/bytes.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;

constexpr size_t kLogBytes = size_t{1} << 20;

std::string make_log(uint64_t first_gsn) {
  std::string log = "TLWA";
  append_le<uint16_t>(log, 1);
  append_le<uint16_t>(log, 0);
  const std::string doc(1024, 'd');
  for (uint64_t gsn = first_gsn; log.size() < kLogBytes; ++gsn) {
    std::string p(1, static_cast<char>(0x81));
    append_le<uint64_t>(p, 0);
    append_le<uint64_t>(p, gsn);
    append_le<uint64_t>(p, gsn);
    append_le<uint64_t>(p, 1700000000000000 + gsn);
    p += doc;
    log += wal_frame(p);
  }
  return log;
}

struct Dirs {
  stdfs::path root, db, arc;
  explicit Dirs(int64_t files) {
    std::string tmpl = (stdfs::temp_directory_path() / "talvo-archive-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    db = root / "db";
    arc = root / "arc";
    stdfs::create_directories(db);
    for (int64_t i = 0; i < files; ++i) {
      auto f = fs::open(db / ("c.wal." + std::to_string(i + 1)), fs::OpenMode::Truncate);
      if (!f || !f->write_at(0, make_log(static_cast<uint64_t>(i) * 1000 + 1))) std::abort();
    }
  }
  ~Dirs() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

void BM_FirstPass(benchmark::State& state) {
  Dirs d(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(d.arc);
    state.ResumeTiming();
    auto r = archive_pass(d.db, d.arc);
    if (!r || r->archived != static_cast<uint64_t>(state.range(0))) state.SkipWithError("pass");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * int64_t{kLogBytes});
}
BENCHMARK(BM_FirstPass)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_RepeatPass(benchmark::State& state) {
  Dirs d(state.range(0));
  if (!archive_pass(d.db, d.arc)) state.SkipWithError("first pass");
  for (auto _ : state) {
    auto r = archive_pass(d.db, d.arc);
    if (!r || r->skipped != static_cast<uint64_t>(state.range(0))) state.SkipWithError("pass");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * int64_t{kLogBytes});
}
BENCHMARK(BM_RepeatPass)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
