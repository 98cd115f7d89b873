// Record file throughput: appends (plain, compressed, sealed) and random reads through the map.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/crypto.h"
#include "storage/record_codec.h"
#include "storage/record_file.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;

// The values are bit flags: 1 compresses, 2 seals, and 3 is both (1 | 2), so `open_mode` can test
// each bit by itself.
enum Mode { kPlain = 0, kCompressed = 1, kSealed = 2, kCompressedSealed = 3 };

// Document-like bytes: repeated keys, varying values; compresses roughly as stored JSON does.
std::string document(size_t n, uint32_t seed) {
  // The same seed gives the same bytes in every run, so results stay comparable between runs.
  std::mt19937 rng(seed);
  std::string s = "\x80";
  static const char* kKeys[] = {"name", "email", "age", "city", "tags", "score", "active"};
  while (s.size() < n) {
    s += kKeys[rng() % 7];
    s += ':';
    s += std::to_string(rng() % 100000);
    s += ',';
  }
  // The loop stops only after a whole pair, so it can overshoot; the cut makes the length exactly
  // `n`, which the byte counters rely on.
  s.resize(n);
  return s;
}

// Declare it before any file opened inside it: locals are destroyed in reverse order, so the file
// closes before the folder is removed.
struct TempDir {
  stdfs::path path;
  TempDir() {
    path = stdfs::temp_directory_path() / ("talvo-bench-" + std::to_string(std::random_device{}()));
    stdfs::create_directories(path);
  }
  ~TempDir() {
    // With an error code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

EncryptionKeyPtr bench_key() { return *EncryptionKey::from_bytes(std::string(32, '\x5a')); }

std::unique_ptr<DataFile> open_mode(const stdfs::path& p, int mode) {
  return std::move(*DataFile::open(p, mode & kSealed ? bench_key() : nullptr, mode & kCompressed));
}

void BM_Append(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  TempDir dir;
  std::vector<std::string> docs;
  // Built before the timed loop, which cycles through these 64, so generating text is not
  // measured.
  for (uint32_t i = 0; i < 64; ++i) docs.push_back(document(size, i));
  auto f = open_mode(dir.path / "b.bdat", mode);
  size_t i = 0;
  for (auto _ : state) {
    auto loc = record_write(*f, docs[i++ % docs.size()]);
    benchmark::DoNotOptimize(loc);
    if (f->len() > (uint64_t{512} << 20)) {  // keep the file bounded
      state.PauseTiming();
      // The old file must be closed before its path is removed and opened afresh; the pause keeps
      // this out of the timing.
      f.reset();
      stdfs::remove(dir.path / "b.bdat");
      f = open_mode(dir.path / "b.bdat", mode);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Counts document bytes before encoding, so the modes compare on equal input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ReadMapped(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  TempDir dir;
  auto f = open_mode(dir.path / "r.bdat", mode);
  std::vector<RecordLocation> locs;
  // Fewer large documents limit the setup: 200,000 of 200 bytes are 40 MB, 20,000 of 4096 about 82
  // MB.
  const size_t count = size <= 256 ? 200000 : 20000;
  for (size_t i = 0; i < count; ++i) {
    locs.push_back(*record_write(*f, document(size, static_cast<uint32_t>(i))));
  }
  (void)f->sync_and_remap();
  std::mt19937 rng(1);
  for (auto _ : state) {
    auto r = record_read(*f, locs[rng() % locs.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_EncodeBatch(benchmark::State& state) {
  std::vector<std::string> docs;
  for (uint32_t i = 0; i < static_cast<uint32_t>(state.range(0)); ++i) docs.push_back(document(4096, i));
  RecordSettings settings{true, nullptr};
  for (auto _ : state) {
    auto r = record_encode_batch(settings, docs);
    benchmark::DoNotOptimize(r);
  }
  // One iteration encodes the whole batch: an argument of 256 counts 256 items and 1 MiB.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 4096);
}

void modes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "mode"});
  for (int size : {200, 4096}) {
    // The order must match `range(0)` as size and `range(1)` as mode; two sizes by four modes give
    // eight runs.
    for (int mode : {kPlain, kCompressed, kSealed, kCompressedSealed}) b->Args({size, mode});
  }
}

BENCHMARK(BM_Append)->Apply(modes);
BENCHMARK(BM_ReadMapped)->Apply(modes);
BENCHMARK(BM_EncodeBatch)->Arg(255)->Arg(256)->Arg(4096);

}  // namespace
}  // namespace talvo
