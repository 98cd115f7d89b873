// The engine's routing and opening.
//
// Lookup: every operation by name starts with `Engine::get_or_open_collection`; for an open
// collection that is one read-locked map lookup and one reference-count increment, measured from
// 1 and 8 threads on one name.
//
// Open: `Engine::open` of a directory holding 100 collections whose logs hold 100 logged inserts
// each (~300-byte documents): every collection is opened, replayed, flushed and its log emptied
// before the open returns. The logs are written again (untimed) before each open. The directory
// lives under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "sqlite_peer.h"
#include "storage/document.h"
#include "storage/wal.h"

namespace talvo {
namespace {

std::shared_ptr<Engine> open_or_abort(const std::filesystem::path& dir) {
  auto e = Engine::open(dir, nullptr);
  if (!e) std::abort();
  return *e;
}

void BM_LookupOpenCollection(benchmark::State& state) {
  static std::filesystem::path dir;
  static std::shared_ptr<Engine> engine;
  if (state.thread_index() == 0) {
    dir = make_temp_dir("talvo-engine-bench");
    engine = open_or_abort(dir);
    if (!engine->get_or_open_collection("users")) std::abort();
  }
  for (auto _ : state) {
    auto c = engine->get_or_open_collection("users");
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
BENCHMARK(BM_LookupOpenCollection)->Threads(1)->Threads(8)->UseRealTime();

void BM_OpenWithLoggedCollections(benchmark::State& state) {
  const int collections = static_cast<int>(state.range(0));
  constexpr int kDocsPerCollection = 100;
  const std::filesystem::path dir = make_temp_dir("talvo-engine-open-bench");
  const std::string filler(240, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    for (int c = 0; c < collections; ++c) {
      auto wal = Wal::open(dir / ("c" + std::to_string(c) + ".wal"));
      if (!wal) std::abort();
      std::vector<WalOp> ops;
      for (uint64_t id = 1; id <= kDocsPerCollection; ++id) {
        auto doc =
            parse_json("{\"_id\":" + std::to_string(id) + ",\"_version\":1,\"name\":\"user " +
                       std::to_string(id) + "\",\"filler\":\"" + filler + "\"}");
        if (!doc) std::abort();
        ops.push_back(WalOp::insert(id, encode_document(*doc).value()));
      }
      if (!wal->append_batch(ops, true)) std::abort();
    }
    state.ResumeTiming();
    auto engine = open_or_abort(dir);
    state.PauseTiming();
    engine.reset();  // the shutdown is not part of the open
    state.ResumeTiming();
  }
  state.counters["collections"] = collections;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_OpenWithLoggedCollections)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvo
