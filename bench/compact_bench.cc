// Compaction against SQLite's VACUUM on the same rows after the same updates.
//
// Data: 1M documents of ~300 bytes {"_id", "_version", "email", "grp", "n": 0, "name",
// "filler"}, each then updated once ("n" set to 1, "_version" raised). talvo: one disk-first
// collection opened as the engine opens it, the update as one `Collection::apply_update` over
// every document, so the record file holds each document twice (the first version marked
// deleted); then `Collection::compact`, which rewrites the file with the live records alone and
// flushes it. SQLite 3.40: a table (id INTEGER PRIMARY KEY, body TEXT) in WAL mode with
// synchronous=NORMAL, the same update as one `UPDATE ... json_set` statement, the log
// checkpointed; then `VACUUM`, which rebuilds the database file.
//
// Only the compaction and the VACUUM are timed; each iteration builds its data afresh. Reported:
// wall time, process CPU time (every thread), the live data rate ("live_MB/s": the compacted
// file's bytes, resp. the database file after VACUUM, per wall second), the file sizes before
// and after, and the load average seen at the end of the run (the machine is shared). talvo's
// figure includes the flush of its new file; VACUUM in WAL mode with synchronous=NORMAL flushes
// nothing, so the checkpoint that brings its pages into the database file (and flushes it) is
// reported beside it ("checkpoint_ms").
//
// `BM_WritesDuringCompaction`: the same collection, three writer threads each alternating a
// durable insert of a new document and a durable `$set` of a random document by `_id` (one log
// flush per write). Their write rate while nothing else runs (1 second) against their rate while
// `Collection::compact` runs, and the longest any one write took during the compaction.
//
// Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collection/collection.h"
#include "fixture.h"
#include "storage/document.h"

namespace talvo {
namespace {

constexpr int64_t kDocs = 1000000;

std::string doc_text(int64_t id) { return user_doc_text(id, true); }

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

// Collection "c" with the documents, each updated once.
struct TalvoDb {
  TempDir dir{"talvo-compact-bench"};
  std::shared_ptr<Collection> c;

  TalvoDb() {
    put_texts(*need(open_btree_store("c", dir, nullptr, StorageOptions::from_environment()),
                    "store open"),
              kDocs, doc_text);
    c = need(open_collection("c", dir, nullptr, nullptr, std::nullopt, {}), "open");
    auto updated =
        c->apply_update(*parse_json("{}"), *parse_json(R"({"$set":{"n":1}})"), false, false);
    if (!updated || updated->modified_ids.size() != static_cast<size_t>(kDocs)) std::abort();
  }
};

struct SqliteDb : ScratchPeer {
  SqliteDb() : ScratchPeer("talvo-compact-bench-sqlite", kDocs, doc_text) {
    sqlite_exec(db,
                "UPDATE docs SET body = json_set(body, '$.n', 1, '$._version', "
                "json_extract(body, '$._version') + 1)");
    if (sqlite3_changes(db) != kDocs) std::abort();
    sqlite_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  uint64_t file_size() const { return std::filesystem::file_size(dir / "docs.db"); }
};

void report(benchmark::State& state, double old_size, double new_size, double seconds) {
  state.counters["old_MB"] = old_size / 1e6;
  state.counters["new_MB"] = new_size / 1e6;
  state.counters["live_MB/s"] = new_size / 1e6 / seconds;
  state.counters["load"] = load_average();
}

void BM_CompactAfterOneUpdateEach_Talvo(benchmark::State& state) {
  double old_size = 0, new_size = 0, seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<TalvoDb>();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto r = db->c->compact();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || r->docs_kept != static_cast<uint64_t>(kDocs)) std::abort();
    old_size = static_cast<double>(r->old_size);
    new_size = static_cast<double>(r->new_size);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  report(state, old_size, new_size, seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CompactAfterOneUpdateEach_Talvo)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Three writers against the collection until told to stop, counting their writes and the
// longest one while `timing` is set.
struct Writers {
  static constexpr int kThreads = 3;
  std::shared_ptr<Collection> c;
  std::atomic<bool> stop{false};
  std::atomic<bool> timing{false};
  std::atomic<uint64_t> writes{0};
  std::atomic<int64_t> longest_us{0};
  std::vector<std::thread> threads;

  explicit Writers(std::shared_ptr<Collection> coll) : c(std::move(coll)) {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        std::mt19937_64 rng(t);
        for (uint64_t i = 0; !stop.load(); ++i) {
          const auto start = std::chrono::steady_clock::now();
          if (i % 2 == 0) {
            static const std::string fresh = R"({"email":"new@example.com","grp":1,"n":0,)"
                                             R"("name":"a new user","filler":")" +
                                             std::string(180, 'y') + "\"}";
            if (!c->insert(*parse_json(fresh))) std::abort();
          } else {
            const int64_t id = 1 + static_cast<int64_t>(rng() % kDocs);
            auto r = c->apply_update(*parse_json("{\"_id\":" + std::to_string(id) + "}"),
                                     *parse_json(R"({"$set":{"n":2}})"), true, false);
            if (!r) std::abort();
          }
          if (!timing.load()) continue;
          const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
          writes.fetch_add(1);
          int64_t seen = longest_us.load();
          while (us > seen && !longest_us.compare_exchange_weak(seen, us)) {
          }
        }
      });
    }
  }
  // The writes and the longest write of `seconds` of counting around `during`.
  template <class F>
  double count(F&& during) {
    writes = 0;
    longest_us = 0;
    timing = true;
    const auto start = std::chrono::steady_clock::now();
    during();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timing = false;
    return static_cast<double>(writes.load()) / seconds;
  }
  ~Writers() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

void BM_WritesDuringCompaction(benchmark::State& state) {
  double idle = 0, during = 0, compact_ms = 0, longest_ms = 0, idle_longest_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<TalvoDb>();
    {
      Writers writers(db->c);
      idle += writers.count([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
      idle_longest_ms += static_cast<double>(writers.longest_us.load()) / 1e3;
      state.ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      during += writers.count([&] {
        if (!db->c->compact()) std::abort();
      });
      compact_ms +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      state.PauseTiming();
      longest_ms += static_cast<double>(writers.longest_us.load()) / 1e3;
    }
    db.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["idle_writes/s"] = idle / n;
  state.counters["during_writes/s"] = during / n;
  state.counters["ratio"] = during / idle;
  state.counters["compact_ms"] = compact_ms / n;
  state.counters["longest_write_ms"] = longest_ms / n;
  state.counters["idle_longest_write_ms"] = idle_longest_ms / n;
  state.counters["load"] = load_average();
}
BENCHMARK(BM_WritesDuringCompaction)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_VacuumAfterOneUpdateEach_Sqlite(benchmark::State& state) {
  double old_size = 0, new_size = 0, seconds = 0, checkpoint_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<SqliteDb>();
    old_size = static_cast<double>(db->file_size());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    sqlite_exec(db->db, "VACUUM");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    // In WAL mode VACUUM writes the new pages to the log, not flushed (synchronous=NORMAL); they
    // reach the database file, flushed, at the checkpoint, timed apart.
    const auto checkpoint = std::chrono::steady_clock::now();
    sqlite_exec(db->db, "PRAGMA wal_checkpoint(TRUNCATE)");
    checkpoint_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - checkpoint).count();
    new_size = static_cast<double>(db->file_size());
    db.reset();
    state.ResumeTiming();
  }
  report(state, old_size, new_size, seconds / static_cast<double>(state.iterations()));
  state.counters["checkpoint_ms"] =
      checkpoint_seconds * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VacuumAfterOneUpdateEach_Sqlite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace talvo
