// Blob object puts and gets of 4 KB and 4 MB, plain, compressed and sealed, with
// TALVO_BLOB_SYNC off and on, against the least a put does: write the same bytes to a temporary
// file (flushed when sync is on) and rename it over the target (flushing the folder when sync is
// on), and the least a get does: read the file back. Puts overwrite a few keys in turn, so the
// store stays small. Everything lives under TMPDIR (default /tmp).
//
// Arguments: size in bytes, then the store form (0 plain, 1 compressed, 2 sealed), then sync
// (0 off, 1 on). The baseline ignores the form.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "blob/blob_store.h"
#include "util/fs.h"

namespace talvo {
namespace {

constexpr int kKeys = 4;

std::filesystem::path fresh_dir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Text-like bytes with enough repetition that zstd keeps its frame.
std::string payload(size_t n) {
  std::string s;
  s.reserve(n + 64);
  uint64_t x = 88172645463325252ull;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    static const char* kWords[] = {"blob ", "store ", "object ", "bucket ", "value ",
                                   "key ",  "data ",  "meta ",   "talvo ",  "engine "};
    s += kWords[x % 10];
    if (x % 7 == 0) s += std::to_string(x % 100000) + ' ';
  }
  s.resize(n);
  return s;
}

// One store per (form, sync), kept for the whole run; removed at exit.
struct Stores {
  std::map<std::pair<int, int>, std::pair<std::filesystem::path, std::shared_ptr<BlobStore>>> open;
  ~Stores() {
    for (auto& [k, v] : open) {
      v.second.reset();
      std::error_code ec;
      std::filesystem::remove_all(v.first, ec);
    }
  }
  BlobStore& get(int form, int sync) {
    auto& slot = open[{form, sync}];
    if (!slot.second) {
      slot.first = fresh_dir("talvo-blob-bench");
      if (form == 1)
        ::setenv("TALVO_BLOB_COMPRESS", "1", 1);
      else
        ::unsetenv("TALVO_BLOB_COMPRESS");
      if (sync)
        ::setenv("TALVO_BLOB_SYNC", "1", 1);
      else
        ::unsetenv("TALVO_BLOB_SYNC");
      EncryptionKeyPtr key;
      if (form == 2) key = *EncryptionKey::from_bytes(std::string(32, 'k'));
      auto s = BlobStore::open(slot.first, key);
      if (!s) std::abort();
      slot.second = *s;
    }
    return *slot.second;
  }
};

Stores& stores() {
  static Stores s;
  return s;
}

void BM_Put(benchmark::State& state) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  BlobStore& store =
      stores().get(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  int i = 0;
  for (auto _ : state) {
    auto r = store.put_object("b", "k" + std::to_string(i++ % kKeys), data, "text/plain", {});
    if (!r) state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Get(benchmark::State& state) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  BlobStore& store =
      stores().get(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  const std::string key = "g" + std::to_string(state.range(0));
  if (!store.put_object("b", key, data, "text/plain", {})) state.SkipWithError("put failed");
  for (auto _ : state) {
    auto r = store.read_object("b", key);
    if (!r || r->second.size() != data.size()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The baseline: temporary file, rename; and reading the file back. Its files sit as deep as the
// store's ("<tmp dir>/_blobs/b/"), so both walk the same path.
struct BaselineDir {
  std::filesystem::path top = fresh_dir("talvo-blob-bench");
  std::filesystem::path dir = top / "_blobs" / "b";
  BaselineDir() { std::filesystem::create_directories(dir); }
  ~BaselineDir() {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
};

void BM_FilePut(benchmark::State& state) {
  static BaselineDir d;
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  const bool sync = state.range(2) != 0;
  int i = 0;
  for (auto _ : state) {
    const fs::Path target = d.dir / ("k" + std::to_string(i++ % kKeys));
    const fs::Path tmp = fs::tmp_sibling(target);
    auto f = fs::open(tmp, fs::OpenMode::Truncate);
    if (!f || !f->write_all(data) || (sync && !f->sync())) state.SkipWithError("write failed");
    f = fs::File();
    if (!fs::rename(tmp, target)) state.SkipWithError("rename failed");
    if (sync && !fs::sync_dir(d.dir)) state.SkipWithError("folder flush failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_FileGet(benchmark::State& state) {
  static BaselineDir d;
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  const fs::Path target = d.dir / ("g" + std::to_string(state.range(0)));
  if (!fs::write_file_durable(target, data)) state.SkipWithError("write failed");
  for (auto _ : state) {
    auto r = fs::read_file(target);
    if (!r || r->size() != data.size()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Args(benchmark::internal::Benchmark* b, bool forms) {
  for (int sync : {0, 1})
    for (int64_t size : {4 << 10, 4 << 20})
      for (int form = 0; form < (forms ? 3 : 1); ++form) b->Args({size, form, sync});
  b->ArgNames({"bytes", "form", "sync"})->UseRealTime();
}

BENCHMARK(BM_FilePut)->Apply([](auto* b) { Args(b, false); });
BENCHMARK(BM_Put)->Apply([](auto* b) { Args(b, true); });
BENCHMARK(BM_FileGet)->Apply([](auto* b) { Args(b, false); });
BENCHMARK(BM_Get)->Apply([](auto* b) { Args(b, true); });

}  // namespace
}  // namespace talvo
