// Transaction commits per second: one-insert transactions, against SQLite committing one row per
// transaction, both durable at every commit.
//
// talvo: `begin_transaction`, one `tx_insert` of a ~150-byte document into the disk-first
// collection "c", `commit_and_release_locks` (the log flushed, the id persisted by the commit
// log's writer, the record made live). From 1 and 8 threads on one engine, and again on an
// engine that has already committed 100,000 such transactions (loaded untimed from 8 threads).
//
// SQLite: its own connection per thread to one database (WAL, synchronous=FULL, busy timeout 10
// s), BEGIN, one INSERT of the same JSON text into docs (id INTEGER PRIMARY KEY, body TEXT),
// COMMIT; from 1 and 8 threads.
//
// The two-collection rows (`BM_Tx2_*`), from 8 threads: each transaction inserts one document
// into "a" and one into "b" (talvo: two `tx_insert`s, one commit; SQLite: BEGIN IMMEDIATE, one
// INSERT into each of two tables, COMMIT), fresh and, for talvo, again after 100,000 such
// commits. Besides the rate: the whole process's CPU time per commit ("cpu_us").
//
// BM_Fsync: the machine's flush rate, one 8-byte write and one fsync of a file per iteration, for
// scale: a commit needs at least one flush of the log and one of the commit log.
//
// Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "sqlite_peer.h"

namespace talvo {
namespace {

constexpr uint64_t kEarlierCommits = 100000;

std::string doc_text(uint64_t n) {
  static const std::string filler(100, 'x');
  return "{\"n\":" + std::to_string(n) + ",\"name\":\"user number " + std::to_string(n) +
         "\",\"filler\":\"" + filler + "\"}";
}

// Every folder a run makes, removed at exit: Google Benchmark runs each benchmark several times,
// and the loaded engines live until exit (released by handlers registered after this one's).
std::filesystem::path scratch_dir(const char* tag) {
  static std::mutex mu;
  static std::vector<std::filesystem::path> made;
  static const bool cleanup = [] {
    return std::atexit([] {
             std::error_code ec;
             for (const auto& d : made) std::filesystem::remove_all(d, ec);
           }) == 0;
  }();
  (void)cleanup;
  std::lock_guard hold(mu);
  return made.emplace_back(make_temp_dir(tag));
}

std::shared_ptr<Engine> open_fresh_engine(const char* tag) {
  auto engine = Engine::open(scratch_dir(tag) / "db", nullptr);
  if (!engine) std::abort();
  return *engine;
}

// A fresh engine's folder goes with it: runs repeat until they last long enough.
void drop_fresh_engine(std::shared_ptr<Engine>& engine) {
  const std::filesystem::path dir = engine->data_dir().parent_path();
  engine.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void commit_one(Engine& engine, uint64_t n) {
  const uint64_t tx = engine.begin_transaction();
  auto doc = parse_json(doc_text(n));
  if (!doc || !engine.tx_insert(tx, "c", std::move(*doc))) std::abort();
  if (!engine.commit_and_release_locks(tx)) std::abort();
}

std::atomic<uint64_t> g_next{0};

// `engine` is read inside the loop: thread 0 sets it before the loop's starting barrier.
void run_commits(benchmark::State& state, const std::shared_ptr<Engine>& engine) {
  for (auto _ : state) commit_one(*engine, g_next++);
  state.SetItemsProcessed(state.iterations());
}

// A fresh engine per run, made and dropped by thread 0 (the loop starts and ends on a barrier of
// all threads).
std::shared_ptr<Engine> g_fresh;

void BM_TxCommit_Talvo(benchmark::State& state) {
  if (state.thread_index() == 0) g_fresh = open_fresh_engine("talvo-tx-bench");
  run_commits(state, g_fresh);
  if (state.thread_index() == 0) drop_fresh_engine(g_fresh);
}
BENCHMARK(BM_TxCommit_Talvo)->Threads(1)->Threads(8)->UseRealTime();

std::shared_ptr<Engine> g_loaded;
std::shared_ptr<Engine> g_loaded_two;
void release_loaded() {
  g_loaded.reset();
  g_loaded_two.reset();
}

// One engine for every run of a benchmark, loaded once (by thread 0) with the earlier commits
// made by `commit` (from 64 threads, so that the loading groups its flushes); `slot` is released
// before the process's own statics at exit.
void load_once(benchmark::State& state, std::shared_ptr<Engine>& slot, const char* tag,
               void (*commit)(Engine&, uint64_t)) {
  if (state.thread_index() != 0 || slot) return;
  slot = open_fresh_engine(tag);
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> loaders;
  for (int t = 0; t < 64; ++t) {
    loaders.emplace_back([&] {
      for (uint64_t n; (n = next++) < kEarlierCommits;) commit(*slot, n);
    });
  }
  for (auto& l : loaders) l.join();
  std::atexit(release_loaded);
}

void BM_TxCommit_Talvo_After100k(benchmark::State& state) {
  load_once(state, g_loaded, "talvo-tx-bench-100k", commit_one);
  run_commits(state, g_loaded);
}
BENCHMARK(BM_TxCommit_Talvo_After100k)->Threads(1)->Threads(8)->UseRealTime();

void BM_TxCommit_SQLite(benchmark::State& state) {
  static const std::filesystem::path dir = [] {
    auto d = scratch_dir("sqlite-tx-bench");
    sqlite3* db = open_sqlite_docs(d);
    sqlite3_close(db);
    return d;
  }();
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "docs.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 10000);
  sqlite_exec(db, "PRAGMA synchronous=FULL");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs (body) VALUES (?)", -1, &ins, nullptr);
  for (auto _ : state) {
    const std::string text = doc_text(g_next++);
    sqlite_exec(db, "BEGIN");
    sqlite_insert(ins, std::nullopt, text);
    sqlite_exec(db, "COMMIT");
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxCommit_SQLite)->Threads(1)->Threads(8)->UseRealTime();

// ---- Two documents over two collections -------------------------------------------------------

void commit_two(Engine& engine, uint64_t n) {
  const uint64_t tx = engine.begin_transaction();
  auto a = parse_json(doc_text(n));
  auto b = parse_json(doc_text(n));
  if (!a || !b || !engine.tx_insert(tx, "a", std::move(*a)) ||
      !engine.tx_insert(tx, "b", std::move(*b))) {
    std::abort();
  }
  if (!engine.commit_and_release_locks(tx)) std::abort();
}

// Process CPU time of a multi-threaded run: taken by thread 0 at the start and at the end (the
// loop starts and ends on a barrier of all threads) and reported per commit of all threads.
double g_cpu_start = 0;

void cpu_start(benchmark::State& state) {
  if (state.thread_index() == 0) g_cpu_start = process_cpu_ms();
}
void cpu_end(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  const double commits = static_cast<double>(state.iterations()) * state.threads();
  state.counters["cpu_us"] = (process_cpu_ms() - g_cpu_start) * 1e3 / commits;
}

void run_two(benchmark::State& state, const std::shared_ptr<Engine>& engine) {
  cpu_start(state);
  for (auto _ : state) commit_two(*engine, g_next++);
  cpu_end(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_Tx2_Talvo(benchmark::State& state) {
  if (state.thread_index() == 0) g_fresh = open_fresh_engine("talvo-tx2-bench");
  run_two(state, g_fresh);
  if (state.thread_index() == 0) drop_fresh_engine(g_fresh);
}
BENCHMARK(BM_Tx2_Talvo)->Threads(8)->UseRealTime();

void BM_Tx2_Talvo_After100k(benchmark::State& state) {
  load_once(state, g_loaded_two, "talvo-tx2-bench-100k", commit_two);
  run_two(state, g_loaded_two);
}
BENCHMARK(BM_Tx2_Talvo_After100k)->Threads(8)->UseRealTime();

void BM_Tx2_SQLite(benchmark::State& state) {
  static const std::filesystem::path dir = [] {
    auto d = scratch_dir("sqlite-tx2-bench");
    sqlite3* db = nullptr;
    if (sqlite3_open((d / "docs.db").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite_exec(db, "PRAGMA journal_mode=WAL");
    sqlite_exec(db, "CREATE TABLE a (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    sqlite_exec(db, "CREATE TABLE b (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    sqlite3_close(db);
    return d;
  }();
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "docs.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 10000);
  sqlite_exec(db, "PRAGMA synchronous=FULL");
  sqlite3_stmt* ins_a = nullptr;
  sqlite3_stmt* ins_b = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO a (body) VALUES (?)", -1, &ins_a, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO b (body) VALUES (?)", -1, &ins_b, nullptr);
  cpu_start(state);
  for (auto _ : state) {
    const std::string text = doc_text(g_next++);
    sqlite_exec(db, "BEGIN IMMEDIATE");
    sqlite_insert(ins_a, std::nullopt, text);
    sqlite_insert(ins_b, std::nullopt, text);
    sqlite_exec(db, "COMMIT");
  }
  cpu_end(state);
  sqlite3_finalize(ins_a);
  sqlite3_finalize(ins_b);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tx2_SQLite)->Threads(8)->UseRealTime();

void BM_Fsync(benchmark::State& state) {
  const std::filesystem::path file = scratch_dir("fsync-bench") / "f";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) std::abort();
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    if (::pwrite(fd, &n, sizeof n, 0) != sizeof n || ::fsync(fd) != 0) std::abort();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fsync)->UseRealTime();

}  // namespace
}  // namespace talvo
