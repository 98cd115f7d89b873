// Reading as of a snapshot against the plain find of the same filter, in the same run.
//
// Data: 100,000 disk-first documents of ~190 stored bytes {"_id", "_version", "grp": i % 10,
// "score": i % 1000, "name", "filler"} in two collections: "plain" without an index (the find
// scans the store in parallel) and "indexed" with a field index on "grp" (the find takes its
// candidates from the index). The database is written, closed and opened again; then a snapshot
// is registered and 1 % of the documents change: 600 updates (half of them move a document into
// grp 3, the others out of it or elsewhere), 200 deletes and 200 inserts into grp 3.
//
// Each iteration runs `Engine::find` of {"grp": 3} (10 % of the documents, the state now) and
// then `find_at_snapshot` of the same filter (the state at the snapshot: exactly the 10,000
// documents of grp 3 then), back to back so both see the same load. The timed figure is the read
// as of the snapshot; the counters give both in milliseconds and their ratio (target: at most
// 1.5).
//
// Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/snapshot_read.h"
#include "fixture.h"

namespace talvo {
namespace {

constexpr uint64_t kDocs = 100000;
constexpr uint64_t kUpdates = 600;
constexpr uint64_t kDeletes = 200;
constexpr uint64_t kInserts = 200;

JsonValue parse(const std::string& text) { return need(parse_json(text), "parse_json"); }

JsonValue doc(uint64_t i, uint64_t grp) {
  static const std::string filler(120, 'x');
  return parse("{\"grp\":" + std::to_string(grp) + ",\"score\":" + std::to_string(i % 1000) +
               ",\"name\":\"user number " + std::to_string(i) + "\",\"filler\":\"" + filler +
               "\"}");
}

struct Fixture {
  TempDir dir{"talvo-snapshot-bench"};
  std::shared_ptr<Engine> engine;
  uint64_t snapshot = 0;

  Fixture() {
    open();
    for (const char* name : {"plain", "indexed"}) {
      auto c = engine->get_or_open_collection(name);
      if (!c) std::abort();
      (*c)->set_wal_no_sync(true);  // the setup's writes need not reach the disk one by one
      std::vector<JsonValue> batch;
      for (uint64_t i = 0; i < kDocs; ++i) {
        batch.push_back(doc(i, i % 10));
        if (batch.size() == 10000) {
          if (!engine->insert_many(name, std::move(batch))) std::abort();
          batch.clear();
        }
      }
      if (std::string_view(name) == "indexed" && !engine->create_index(name, "grp")) std::abort();
    }
    // Read back from the files, as a database opened later is.
    engine.reset();
    open();
    {
      std::unique_lock gate(engine->write_gate());
      snapshot = engine->snapshot_registry()->snapshot_register();
    }
    for (const char* name : {"plain", "indexed"}) {
      // Distinct random ids: the first kUpdates are updated, the next kDeletes deleted.
      std::mt19937_64 rng(7);
      std::vector<uint64_t> ids(kDocs);
      for (uint64_t i = 0; i < kDocs; ++i) ids[i] = i + 1;
      std::shuffle(ids.begin(), ids.end(), rng);
      auto id_list = [&](uint64_t from, uint64_t to) {
        std::string list;
        for (uint64_t i = from; i < to; ++i)
          list += (list.empty() ? "" : ",") + std::to_string(ids[i]);
        return "{\"_id\":{\"$in\":[" + list + "]}}";
      };
      // Half of the updated documents move into grp 3, the other half out of it (or stay out).
      const uint64_t half = kUpdates / 2;
      if (!engine->update(name, parse(id_list(0, half)),
                          parse(R"({"$set":{"grp":3},"$inc":{"score":1}})")) ||
          !engine->update(name, parse(id_list(half, kUpdates)),
                          parse(R"({"$set":{"grp":4},"$inc":{"score":1}})")) ||
          !engine->remove(name, parse(id_list(kUpdates, kUpdates + kDeletes)), false)) {
        std::abort();
      }
      for (uint64_t i = 0; i < kInserts; ++i) {
        if (!engine->insert(name, doc(kDocs + i, 3))) std::abort();
      }
      if (engine->snapshot_registry()->snapshot_changed_ids(name).size() !=
          kUpdates + kDeletes + kInserts) {
        std::abort();
      }
    }
  }
  void open() { engine = need(Engine::open(dir / "db", nullptr), "Engine::open"); }
  ~Fixture() { engine->snapshot_registry()->snapshot_release(snapshot); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FindAtSnapshot(benchmark::State& state, const char* name) {
  Fixture& f = fixture();
  const JsonValue filter = parse(R"({"grp": 3})");
  using Clock = std::chrono::steady_clock;
  double plain_s = 0, snapshot_s = 0;
  size_t plain_rows = 0, snapshot_rows = 0;
  for (auto _ : state) {
    // Each answer is dropped before the next query, so neither finds the other's memory in use.
    const auto t0 = Clock::now();
    {
      auto plain = f.engine->find(name, filter, FindOptions{});
      if (!plain) std::abort();
      plain_rows = plain->size();
      benchmark::DoNotOptimize(plain->data());
    }
    const auto t1 = Clock::now();
    {
      auto as_of = find_at_snapshot(*f.engine, f.snapshot, name, filter);
      if (!as_of || as_of->size() != kDocs / 10) std::abort();
      snapshot_rows = as_of->size();
      benchmark::DoNotOptimize(as_of->data());
    }
    const auto t2 = Clock::now();
    const double p = std::chrono::duration<double>(t1 - t0).count();
    const double s = std::chrono::duration<double>(t2 - t1).count();
    plain_s += p;
    snapshot_s += s;
    state.SetIterationTime(s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain_s * 1000 / n;
  state.counters["snapshot_ms"] = snapshot_s * 1000 / n;
  state.counters["ratio"] = snapshot_s / plain_s;
  state.counters["plain_rows"] = static_cast<double>(plain_rows);
  state.counters["snapshot_rows"] = static_cast<double>(snapshot_rows);
}
BENCHMARK_CAPTURE(BM_FindAtSnapshot, scan, "plain")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FindAtSnapshot, indexed, "indexed")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace talvo
