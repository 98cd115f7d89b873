// Collection insert, single and bulk, against SQLite on the same documents.
//
// Documents of ~300 bytes {"email": "user<i>@example.com", "grp": i % 10, "n": i, "name",
// "filler"}; talvo receives them parsed (as the engine does), SQLite as JSON text. Every talvo
// collection is opened as the engine opens it (disk-first or memory layout, no index), in a
// fresh folder under TMPDIR (default /tmp).
//
// Single inserts (`Collection::insert`): with the log flushed on every insert (the default),
// from 1 and from 8 threads into one collection; concurrent inserts share log flushes (group
// commit), so the flushes are counted through the file gate and reported per insert. And with
// the log not flushed, 1 thread.
//
// Bulk insert: TALVO_BENCH_DOCS documents (default 1,000,000) in batches of 1000, both layouts.
// talvo does what the engine's insert_many does per batch (ids reserved at once, members set,
// documents encoded, in parallel on the work pool) and `Collection::insert_batch` (one log append
// and flush, one record-file write); the documents are made with the clock stopped. SQLite 3.40
// in WAL mode with synchronous=NORMAL, a table (id INTEGER PRIMARY KEY, body TEXT), one
// transaction per batch of prepared INSERTs. synchronous=NORMAL does not flush at commit, so
// talvo is also measured with its log flush off (`wal_no_sync`), the same durability; and SQLite
// also with synchronous=FULL (its WAL flushed at every commit), the durability of talvo's default.
//
// The bulk figures' CPU time is the whole process's (work pool included), timed part only.
//
// A last benchmark measures the disk's flush rate: 300-byte appends each followed by fdatasync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "fixture.h"
#include "storage/document.h"
#include "util/fs.h"
#include "util/pool.h"

namespace talvo {
namespace {

constexpr size_t kBatch = 1000;

int64_t bench_docs() {
  static const int64_t n = count_from_environment("TALVO_BENCH_DOCS", 1000000);
  return n;
}

std::string doc_text(int64_t i) {
  static const std::string filler(180, 'x');
  return "{\"email\":\"user" + std::to_string(i) +
         "@example.com\",\"grp\":" + std::to_string(i % 10) + ",\"n\":" + std::to_string(i) +
         ",\"name\":\"user number " + std::to_string(i) + "\",\"filler\":\"" + filler + "\"}";
}

// Counts flushes of files on the way to the POSIX gate.
class CountingFs : public fs::FileSystem {
 public:
  std::atomic<uint64_t> fsyncs{0};
  Result<void> fsync(int fd, bool data_only) override {
    fsyncs.fetch_add(1, std::memory_order_relaxed);
    return FileSystem::fsync(fd, data_only);
  }
};

// Collection "c" in a fresh folder, opened as the engine opens it.
struct TalvoDb {
  TempDir dir{"talvo-insert-bench"};
  std::shared_ptr<Collection> c;

  explicit TalvoDb(bool disk_first) {
    StorageOptions o = StorageOptions::from_environment();
    o.disk_first = disk_first;
    c = need(open_collection("c", dir, nullptr, nullptr, o, {}), "open");
  }
};

// ---- Single inserts -------------------------------------------------------------------------

// Parsed documents the single inserts copy from (the copy, about a microsecond, is timed).
const std::vector<JsonValue>& templates() {
  static const std::vector<JsonValue> docs = [] {
    std::vector<JsonValue> out;
    for (int64_t i = 0; i < 1000; ++i) out.push_back(*parse_json(doc_text(i)));
    return out;
  }();
  return docs;
}

// Shared by the threads of one run; made and dropped by thread 0 (the loop starts and ends on a
// barrier of all threads).
std::unique_ptr<TalvoDb> g_single;
std::shared_ptr<CountingFs> g_gate;
std::atomic<uint64_t> g_inserted{0};
uint64_t g_flushes_before = 0;

// Argument: 1 = log flushed on every insert (the default), 0 = not flushed.
void BM_Insert_Talvo(benchmark::State& state) {
  const std::vector<JsonValue>& docs = templates();
  if (state.thread_index() == 0) {
    g_gate = std::make_shared<CountingFs>();
    fs::install(g_gate);
    g_single = std::make_unique<TalvoDb>(true);
    g_single->c->set_wal_no_sync(state.range(0) == 0);
    g_inserted = 0;
    g_flushes_before = g_gate->fsyncs.load();
  }
  size_t k = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    if (!g_single->c->insert(docs[k++ % docs.size()])) std::abort();
    g_inserted.fetch_add(1, std::memory_order_relaxed);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Counters of all threads are summed; only thread 0 sets these.
    const double flushes = static_cast<double>(g_gate->fsyncs.load() - g_flushes_before);
    state.counters["flushes"] = flushes;
    state.counters["inserts_per_flush"] =
        flushes > 0 ? static_cast<double>(g_inserted.load()) / flushes : 0;
    g_single.reset();
    fs::install(nullptr);
    g_gate.reset();
  }
  state.SetLabel(state.range(0) == 1 ? "log flushed" : "log not flushed");
}
BENCHMARK(BM_Insert_Talvo)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Insert_Talvo)
    ->Arg(0)
    ->Threads(1)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---- Bulk insert ----------------------------------------------------------------------------

// The engine's side of one batch: ids at once, members, normalising and encoding on the work pool
// in blocks of 64 documents.
std::vector<BatchRecord> prepare_batch(Collection& c, std::vector<JsonValue> docs) {
  const uint64_t first = c.next_id().fetch_add(docs.size());
  std::vector<BatchRecord> records(docs.size());
  auto one = [&](size_t i) {
    set_insert_members(docs[i].as_object(), first + i);
    // With no index and no subscriber the engine keeps no document at 1001 or more; a
    // batch of 1000 keeps them for the cache, normalised before encoding.
    auto bytes = normalise_and_encode(docs[i]);
    if (!bytes) std::abort();
    records[i].doc_id = first + i;
    records[i].bytes = std::move(*bytes);
    records[i].document = std::move(docs[i]);
    records[i].normalised = true;
  };
  run_on_pool([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, docs.size(), 64),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) one(i);
                      });
  });
  return records;
}

// Arguments: layout (1 disk-first, 0 memory), log flushed (1) or not (0).
void BM_BulkInsert_Talvo(benchmark::State& state) {
  const int64_t total = bench_docs();
  for (auto _ : state) {
    state.PauseTiming();
    {
      TalvoDb db(state.range(0) == 1);
      db.c->set_wal_no_sync(state.range(1) == 0);
      for (int64_t at = 0; at < total; at += kBatch) {
        std::vector<JsonValue> docs;
        docs.reserve(kBatch);
        for (int64_t i = at; i < at + static_cast<int64_t>(kBatch) && i < total; ++i) {
          docs.push_back(*parse_json(doc_text(i)));
        }
        state.ResumeTiming();
        auto ids = db.c->insert_batch(prepare_batch(*db.c, std::move(docs)));
        if (!ids) std::abort();
        state.PauseTiming();
      }
      if (db.c->store().len() != static_cast<uint64_t>(total)) std::abort();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.SetLabel(std::string(state.range(0) == 1 ? "disk-first" : "memory") +
                 (state.range(1) == 1 ? ", log flushed" : ", log not flushed"));
}
BENCHMARK(BM_BulkInsert_Talvo)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BulkInsert_Sqlite(benchmark::State& state) {
  const int64_t total = bench_docs();
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path dir = make_temp_dir("talvo-insert-bench-sqlite");
    sqlite3* db = open_sqlite_docs(dir);
    if (state.range(0) == 1) sqlite_exec(db, "PRAGMA synchronous=FULL");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs (id, body) VALUES (?, ?)", -1, &ins, nullptr);
    for (int64_t at = 0; at < total; at += kBatch) {
      std::vector<std::string> texts;
      texts.reserve(kBatch);
      for (int64_t i = at; i < at + static_cast<int64_t>(kBatch) && i < total; ++i) {
        texts.push_back(doc_text(i));
      }
      state.ResumeTiming();
      sqlite_insert_batch(db, ins, texts, at + 1);
      state.PauseTiming();
    }
    sqlite3_finalize(ins);
    sqlite3_close(db);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.SetLabel(state.range(0) == 1 ? "synchronous=FULL (WAL flushed at every commit)"
                                     : "synchronous=NORMAL");
}
// Argument: 0 the peer as specified (NORMAL), 1 with the WAL flushed at every commit (FULL), the
// durability of talvo's flushed figures.
BENCHMARK(BM_BulkInsert_Sqlite)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- The disk's flush rate ------------------------------------------------------------------

void BM_AppendFdatasync(benchmark::State& state) {
  const std::filesystem::path dir = make_temp_dir("talvo-insert-bench-fsync");
  const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) std::abort();
  const std::string rec(300, 'r');
  for (auto _ : state) {
    if (::write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) std::abort();
    if (::fdatasync(fd) != 0) std::abort();
  }
  ::close(fd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendFdatasync)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvo
