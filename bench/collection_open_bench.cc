// Collection open over 1,000,000 disk-first documents with three field indexes: an open with no log
// to replay but no saved id map (the record file read whole, index files mapped), an open after a
// clean close followed by a first find by "_id" (the saved id map read instead of the record file),
// an open after one replayed log entry (every index rebuilt from the documents), and the rebuild of
// one field index against SQLite's `CREATE INDEX` on `json_extract` over the same rows (the peer
// runs in this program on the same documents, stored as JSON text in `docs(id INTEGER PRIMARY KEY,
// body TEXT)`, WAL, synchronous NORMAL).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "collection/collection.h"
#include "collection/open_steps.h"
#include "collection/saved_files.h"
#include "fixture.h"
#include "storage/document.h"
#include "util/json.h"

namespace talvo {
namespace {

constexpr uint64_t kDocs = 1000000;
const std::unordered_set<uint64_t> kNoTx;

JsonValue make_document(uint64_t id, std::mt19937_64& rng) {
  static const char* kCities[] = {"Oslo", "Lisbon", "Tallinn", "Porto", "Kyoto", "Quito"};
  JsonValue doc = JsonValue::object();
  auto& o = doc.as_object();
  o.set("_id", id);
  o.set("_version", 1);
  o.set("age", static_cast<int64_t>(18 + rng() % 70));
  o.set("city", kCities[rng() % 6]);
  o.set("email", "user" + std::to_string(id) + "@example.org");
  o.set("score", static_cast<double>(rng() % 100000) / 100.0);
  o.set("note", std::string(120 + rng() % 60, 'n'));
  return doc;
}

struct DataSet {
  TempDir dir{"talvo-bench-open"};
  SqlitePeer peer{dir, {.cache_every_page = false}};

  DataSet() {
    StorageOptions o;  // disk-first, no compression
    auto store = need(open_btree_store("c", dir, nullptr, o), "store open");
    std::mt19937_64 rng(42);
    load_with_peer(
        peer.db(), kDocs, [&](uint64_t id) { return make_document(id, rng); },
        [&](uint64_t id, BinaryJson stored) { store->put(id, *store->encode(std::move(stored))); });
    check(store->flush().has_value(), "flush");
    write_field_catalogue(dir, "c", {"age", "city", "email"});
    store.reset();
    // The first open builds and writes the three index files.
    check(open_collection("c", dir, nullptr, nullptr, std::nullopt, kNoTx).has_value(), "open");
  }
};

DataSet& data() {
  static DataSet d;
  return d;
}

void BM_OpenClean(benchmark::State& state) {
  DataSet& d = data();
  // The collection closes after the CPU time is read, as before.
  cpu_timed(state, [&] {
    auto c = open_collection("c", d.dir, nullptr, nullptr, std::nullopt, kNoTx);
    check(c.has_value(), "open");
    return c;
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
}
BENCHMARK(BM_OpenClean)->Unit(benchmark::kMillisecond)->Iterations(3);

// The engine's clean close of one collection: store flushed, saved files written (the id map
// among them), log emptied.
void close_cleanly(Collection& c) {
  check(c.flush_store().has_value(), "flush");
  check(c.persist_mapped_indexes().has_value(), "mapped indexes");
  check(c.persist_id_map().has_value(), "id map");
  check(c.wal()->truncate().has_value(), "log emptied");
}

// What a program pays between a clean close and its first answer: the open, then a find by
// "_id" of one document. Besides the whole step's figures, the open alone: its median and
// fastest wall time over the runs (the machine is shared) and its mean process CPU time.
void BM_OpenAfterCleanCloseFirstFindById(benchmark::State& state) {
  DataSet& d = data();
  const JsonValue query = *parse_json(R"({"_id": 654321})");
  double cpu = 0, open_cpu = 0;
  std::vector<double> open_ms;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto c = open_collection("c", d.dir, nullptr, nullptr, std::nullopt, kNoTx);
      check(c.has_value(), "open");
      close_cleanly(**c);
    }
    state.ResumeTiming();
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    auto c = open_collection("c", d.dir, nullptr, nullptr, std::nullopt, kNoTx);
    check(c.has_value(), "open");
    open_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    open_cpu += process_cpu_ms() - c0;
    auto found = (*c)->find(query, FindOptions{});
    check(found.has_value() && found->size() == 1, "find by _id");
    benchmark::DoNotOptimize(found);
    cpu += process_cpu_ms() - c0;
  }
  std::sort(open_ms.begin(), open_ms.end());
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = cpu / n;
  state.counters["open_cpu_ms"] = open_cpu / n;
  state.counters["open_ms_median"] = open_ms[open_ms.size() / 2];
  state.counters["open_ms_min"] = open_ms.front();
}
BENCHMARK(BM_OpenAfterCleanCloseFirstFindById)->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_OpenAfterOneReplayedEntry(benchmark::State& state) {
  DataSet& d = data();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto w = Wal::open(d.dir / "c.wal");
      std::mt19937_64 rng(1);
      check(w->append_batch({WalOp::update(7, *encode_document(make_document(7, rng)))}, true)
                .has_value(),
            "log append");
    }
    state.ResumeTiming();
    const double c0 = process_cpu_ms();
    auto c = open_collection("c", d.dir, nullptr, nullptr, std::nullopt, kNoTx);
    check(c.has_value(), "open");
    benchmark::DoNotOptimize(c);
    cpu += process_cpu_ms() - c0;
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
}
BENCHMARK(BM_OpenAfterOneReplayedEntry)->Unit(benchmark::kMillisecond)->Iterations(3);

// The rebuild of one field index from the stored documents, its file written (the step an open
// after a replay runs per index), against SQLite's index build on the same rows.
void BM_RebuildOneFieldIndex(benchmark::State& state) {
  DataSet& d = data();
  StorageOptions o;
  auto store = std::move(*open_btree_store("c", d.dir, nullptr, o));
  const std::vector<IndexInfo> catalogue = {field_index_entry("age")};
  cpu_timed(state, [&] {
    // Nothing vouched for by a checkpoint: every index is rebuilt, which is what this measures.
    const SavedFiles none;
    LoadedIndexes loaded = load_indexes(
        {d.dir, "c", *store, nullptr, {store->len(), kDocs + 1, true}, catalogue, none});
    check(loaded.fields.size() == 1, "rebuild");
    return loaded;
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
}
BENCHMARK(BM_RebuildOneFieldIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SqliteCreateIndexOnJsonExtract(benchmark::State& state) {
  DataSet& d = data();
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_ms();
    check(sqlite3_exec(d.peer.db(), "CREATE INDEX idx_age ON docs(json_extract(body, '$.age'))",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          "sqlite create index");
    cpu += process_cpu_ms() - c0;
    state.PauseTiming();
    sqlite3_exec(d.peer.db(), "DROP INDEX idx_age", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
}
BENCHMARK(BM_SqliteCreateIndexOnJsonExtract)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace talvo
