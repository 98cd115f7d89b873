// Record store: random reads by id in both layouts against SQLite's primary-key lookup on the
// same documents, the disk-first open scan, and the memory layout's flush.
//
// Data: 1,000,000 documents of about 300 bytes of stored form each (ids 1..1M). SQLite 3 holds
// the same documents as JSON text in `docs(id INTEGER PRIMARY KEY, body TEXT)`, journal_mode WAL,
// synchronous NORMAL; its lookup is a prepared `SELECT body FROM docs WHERE id = ?` whose text is
// copied out, as `get_bytes` hands back an owned copy.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "collection/record_store.h"
#include "fixture.h"
#include "storage/document.h"
#include "util/json.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;

constexpr uint64_t kDocs = 1000000;

JsonValue make_document(uint64_t id, std::mt19937_64& rng) {
  static const char* kCities[] = {"Oslo", "Lisbon", "Tallinn", "Porto", "Kyoto", "Quito"};
  static const char* kWords[] = {"alpha", "bravo", "delta", "omega", "sigma", "kappa", "gamma"};
  JsonValue doc = JsonValue::object();
  auto& o = doc.as_object();
  o.set("_id", id);
  o.set("_version", 1);
  o.set("name", std::string(kWords[rng() % 7]) + " " + kCities[rng() % 6]);
  o.set("email", "user" + std::to_string(rng() % 1000000) + "@example.org");
  o.set("age", static_cast<int64_t>(18 + rng() % 70));
  o.set("score", static_cast<double>(rng() % 100000) / 100.0);
  o.set("city", kCities[rng() % 6]);
  o.set("active", rng() % 2 == 0);
  JsonValue tags = JsonValue::array();
  for (int i = 0; i < 4; ++i) tags.as_array().push_back(kWords[rng() % 7]);
  o.set("tags", std::move(tags));
  JsonValue address = JsonValue::object();
  address.as_object().set("street", std::to_string(rng() % 999) + " Harbour Road");
  address.as_object().set("zip", std::to_string(10000 + rng() % 89999));
  o.set("address", std::move(address));
  o.set("note", std::string(60 + rng() % 40, 'n'));
  return doc;
}

// The shared data set, built once: a memory-layout store and a disk-first store over the same
// stored bytes, and the SQLite table of the same documents as JSON text.
struct DataSet {
  TempDir dir{"talvo-bench-store"};
  std::unique_ptr<BTreeStore> memory;
  std::unique_ptr<BTreeStore> disk;
  SqlitePeer peer{dir, {.cache_every_page = false}};
  uint64_t stored_bytes = 0;

  DataSet() {
    StorageOptions mem_opts;
    mem_opts.disk_first = false;
    memory = need(open_btree_store("mem", dir, nullptr, mem_opts), "memory store open");
    disk = need(open_btree_store("disk", dir, nullptr, StorageOptions{}), "disk store open");
    std::mt19937_64 rng(42);
    stored_bytes = load_with_peer(
        peer.db(), kDocs, [&](uint64_t id) { return make_document(id, rng); },
        [&](uint64_t id, BinaryJson bytes) {
          memory->put(id, *memory->encode(bytes));
          disk->put(id, *disk->encode(std::move(bytes)));
        });
    check(disk->flush().has_value(), "disk-first flush");
  }
};

DataSet& data() {
  static DataSet d;
  return d;
}

void BM_GetBytes(benchmark::State& state) {
  DataSet& d = data();
  const BTreeStore& store = state.range(0) == 0 ? *d.memory : *d.disk;
  std::mt19937_64 rng(7 + state.thread_index());
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto b = store.get_bytes(1 + rng() % kDocs);
    bytes += b->size();
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(state.range(0) == 0 ? "memory layout" : "disk-first");
}
BENCHMARK(BM_GetBytes)->Arg(0)->Arg(1);

void BM_SqlitePrimaryKeyLookup(benchmark::State& state) {
  DataSet& d = data();
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(d.peer.db(), "SELECT body FROM docs WHERE id = ?", -1, &sel, nullptr);
  std::mt19937_64 rng(7);
  uint64_t bytes = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(1 + rng() % kDocs));
    check(sqlite3_step(sel) == SQLITE_ROW, "sqlite lookup");
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(sel, 0));
    std::string body(text, static_cast<size_t>(sqlite3_column_bytes(sel, 0)));
    bytes += body.size();
    benchmark::DoNotOptimize(body);
    sqlite3_reset(sel);
  }
  sqlite3_finalize(sel);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SqlitePrimaryKeyLookup);

// Opening the disk-first store: one pass over the record file that opens and decodes every live
// record to map its id.
void BM_DiskFirstOpenScan(benchmark::State& state) {
  DataSet& d = data();
  const uint64_t file_bytes = stdfs::file_size(d.dir / "disk.bdat");
  for (auto _ : state) {
    auto s = open_btree_store("disk", d.dir, nullptr, d.disk->options());
    check(s.has_value() && (*s)->len() == kDocs, "reopen");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
}
BENCHMARK(BM_DiskFirstOpenScan)->Unit(benchmark::kMillisecond)->Iterations(3);

// The memory layout's flush: the whole image built, written, flushed and renamed into place.
void BM_MemoryFlush(benchmark::State& state) {
  DataSet& d = data();
  for (auto _ : state) {
    check(d.memory->flush().has_value(), "memory flush");
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * stdfs::file_size(d.dir / "mem.btree")));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
}
BENCHMARK(BM_MemoryFlush)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace talvo
