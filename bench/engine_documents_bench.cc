// Documents by name through the engine, against SQLite on the same rows.
//
// Data: 1M documents of ~300 bytes {"_id", "_version", "email": "user<i>@example.com",
// "grp": i % 10, "name", "filler"}; talvo holds them in one disk-first collection with field
// indexes on "email" and "grp" (rebuilt from the store at open), SQLite in a table
// (id INTEGER PRIMARY KEY, body TEXT) in WAL mode with synchronous=NORMAL and indexes on
// json_extract(body, '$.email') and json_extract(body, '$.grp').
//
// find_one by an indexed field: `Engine::find_one` of {"email": <random existing address>}
// against `SELECT body FROM docs WHERE json_extract(body, '$.email') = ? LIMIT 1`, both returning
// the document (talvo as a JSON value, SQLite as its text).
//
// Delete of 10% by an indexed field: `Engine::remove` of {"grp": 3} (100,000 documents; one
// logged batch, flushed) against `DELETE ... WHERE json_extract(body, '$.grp') = 3` in one
// transaction. Each run works on fresh data built untimed.
//
// Batch insert: see the blocks above `BM_InsertManyBatchesOf1000_Talvo` and
// `BM_InsertManyConcurrentLoaders_Talvo`.
//
// Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collection/record_store.h"
#include "engine/engine.h"
#include "fixture.h"
#include "index/index_persist.h"
#include "storage/document.h"

namespace talvo {
namespace {

constexpr int64_t kDocs = 1000000;

std::string doc_text(int64_t id) { return user_doc_text(id, false); }

// A database directory whose collection "c" holds the documents and names the two indexes.
std::filesystem::path make_talvo_db(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  put_texts(
      *need(open_btree_store("c", dir, nullptr, StorageOptions::from_environment()), "store open"),
      kDocs, doc_text);
  write_field_catalogue(dir, "c", {"email", "grp"});
  return dir;
}

struct TalvoDb {
  TempDir root{"talvo-docs-bench"};
  std::shared_ptr<Engine> engine = need(Engine::open(make_talvo_db(root / "db"), nullptr), "open");
  TalvoDb() {
    need(engine->get_or_open_collection("c"), "open c");  // rebuilds the two indexes
  }
};

struct SqliteDb : ScratchPeer {
  SqliteDb() : ScratchPeer("talvo-docs-bench-sqlite", kDocs, doc_text, {"email", "grp"}) {}
};

void BM_FindOneByIndexedField_Talvo(benchmark::State& state) {
  TalvoDb db;
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    const int64_t id = 1 + static_cast<int64_t>(rng() % kDocs);
    JsonValue query = JsonValue::object();
    query.as_object().set("email", "user" + std::to_string(id) + "@example.com");
    auto doc = db.engine->find_one("c", query);
    if (!doc || !*doc) std::abort();
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindOneByIndexedField_Talvo)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_FindOneByIndexedField_Sqlite(benchmark::State& state) {
  SqliteDb db;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db.db, "SELECT body FROM docs WHERE json_extract(body, '$.email') = ? LIMIT 1",
                     -1, &q, nullptr);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    const int64_t id = 1 + static_cast<int64_t>(rng() % kDocs);
    const std::string email = "user" + std::to_string(id) + "@example.com";
    sqlite3_bind_text(q, 1, email.data(), static_cast<int>(email.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(q) != SQLITE_ROW) std::abort();
    std::string body(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(q, 0)));
    benchmark::DoNotOptimize(body);
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindOneByIndexedField_Sqlite)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_DeleteTenPercentByIndexedField_Talvo(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<TalvoDb>();
    JsonValue query = JsonValue::object();
    query.as_object().set("grp", 3);
    state.ResumeTiming();
    auto deleted = db->engine->remove("c", query, false);
    state.PauseTiming();
    if (!deleted || *deleted != kDocs / 10) std::abort();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kDocs / 10));
}
BENCHMARK(BM_DeleteTenPercentByIndexedField_Talvo)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

void BM_DeleteTenPercentByIndexedField_Sqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<SqliteDb>();
    state.ResumeTiming();
    sqlite_exec(db->db, "BEGIN");
    sqlite_exec(db->db, "DELETE FROM docs WHERE json_extract(body, '$.grp') = 3");
    sqlite_exec(db->db, "COMMIT");
    state.PauseTiming();
    if (sqlite3_changes(db->db) != kDocs / 10) std::abort();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kDocs / 10));
}
BENCHMARK(BM_DeleteTenPercentByIndexedField_Sqlite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// Batch insert: 1M documents of ~300 bytes in batches of 1000 into a fresh collection, each
// batch one `Engine::insert_many` (one log append, flushed) against one SQLite transaction of
// 1000 INSERTs of the JSON text. Documents are built untimed; talvo gets them as JSON values
// (as the shell's parser hands them over), SQLite as text.
constexpr int64_t kBatch = 1000;

JsonValue batch_doc(int64_t i) {
  static const std::string filler(180, 'x');
  JsonValue d = JsonValue::object();
  auto& o = d.as_object();
  o.set("email", "user" + std::to_string(i) + "@example.com");
  o.set("grp", i % 10);
  o.set("name", "user number " + std::to_string(i));
  o.set("filler", filler);
  return d;
}

// Batch number `b` as talvo gets it (JSON values) and as SQLite gets it (text).
std::vector<JsonValue> batch_docs(int64_t b) {
  std::vector<JsonValue> docs;
  docs.reserve(kBatch);
  for (int64_t i = 0; i < kBatch; ++i) docs.push_back(batch_doc(b * kBatch + i));
  return docs;
}

std::vector<std::string> batch_texts(int64_t b) {
  std::vector<std::string> texts;
  texts.reserve(kBatch);
  for (int64_t i = 0; i < kBatch; ++i) texts.push_back(to_json_compact(batch_doc(b * kBatch + i)));
  return texts;
}

// Every batch, built before a concurrent run starts.
template <class Make>
auto all_batches(Make&& make) {
  std::vector<decltype(make(int64_t{0}))> out;
  out.reserve(kDocs / kBatch);
  for (int64_t b = 0; b < kDocs / kBatch; ++b) out.push_back(make(b));
  return out;
}

// Runs `load(loader, b)` for every batch number b on `loaders` threads, each taking the next.
template <class Load>
void run_loaders(int loaders, Load&& load) {
  std::atomic<int64_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < loaders; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t b; (b = next.fetch_add(1)) < kDocs / kBatch;) load(t, b);
    });
  }
  for (auto& t : threads) t.join();
}

// A fresh engine on an empty database folder, removed again when this goes.
struct ScratchEngine {
  TempDir root{"talvo-insert-bench"};
  std::shared_ptr<Engine> engine = need(Engine::open(root / "db", nullptr), "Engine::open");
};

void BM_InsertManyBatchesOf1000_Talvo(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<ScratchEngine>();
    state.ResumeTiming();
    for (int64_t b = 0; b < kDocs / kBatch; ++b) {
      state.PauseTiming();
      std::vector<JsonValue> docs = batch_docs(b);
      state.ResumeTiming();
      auto ids = db->engine->insert_many("c", std::move(docs));
      if (!ids || ids->size() != static_cast<size_t>(kBatch)) std::abort();
    }
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_InsertManyBatchesOf1000_Talvo)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_InsertManyBatchesOf1000_Sqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path dir = make_temp_dir("talvo-insert-bench-sqlite");
    sqlite3* db = open_sqlite_docs(dir);
    if (state.range(0) == 1) sqlite_exec(db, "PRAGMA synchronous=FULL");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs (body) VALUES (?)", -1, &ins, nullptr);
    state.ResumeTiming();
    for (int64_t b = 0; b < kDocs / kBatch; ++b) {
      state.PauseTiming();
      std::vector<std::string> texts = batch_texts(b);
      state.ResumeTiming();
      sqlite_insert_batch(db, ins, texts, std::nullopt);
    }
    state.PauseTiming();
    sqlite3_finalize(ins);
    sqlite3_close(db);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
  state.SetLabel(state.range(0) == 1 ? "synchronous=FULL (WAL flushed at every commit)"
                                     : "synchronous=NORMAL");
}
// Argument: 0 the peer as specified (NORMAL: no flush at commit), 1 with the WAL flushed at every
// commit (FULL), the durability of `Engine::insert_many`, which flushes its log per batch.
BENCHMARK(BM_InsertManyBatchesOf1000_Sqlite)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The same 1M documents loaded by several threads at once (the benchmark's argument), each taking
// the next batch of 1000 until none is left. talvo's batches share log flushes (group commit) and
// prepare on the pool side by side; each SQLite loader has its own connection and takes the
// database's one write lock per batch (BEGIN IMMEDIATE, waiting while another holds it). Every
// batch is built untimed before the clock starts, as JSON values for talvo and as text for SQLite.
void BM_InsertManyConcurrentLoaders_Talvo(benchmark::State& state) {
  const int loaders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<ScratchEngine>();
    auto batches = all_batches(batch_docs);
    state.ResumeTiming();
    run_loaders(loaders, [&](int, int64_t b) {
      auto ids = db->engine->insert_many("c", std::move(batches[b]));
      if (!ids || ids->size() != static_cast<size_t>(kBatch)) std::abort();
    });
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_InsertManyConcurrentLoaders_Talvo)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_InsertManyConcurrentLoaders_Sqlite(benchmark::State& state) {
  const int loaders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path dir = make_temp_dir("talvo-insert-bench-sqlite");
    sqlite3_close(open_sqlite_docs(dir));
    auto batches = all_batches(batch_texts);
    std::vector<sqlite3*> dbs(loaders);
    std::vector<sqlite3_stmt*> stmts(loaders);
    for (int t = 0; t < loaders; ++t) {
      if (sqlite3_open((dir / "docs.db").c_str(), &dbs[t]) != SQLITE_OK) std::abort();
      sqlite_exec(dbs[t], "PRAGMA synchronous=NORMAL");
      sqlite3_busy_timeout(dbs[t], 60000);
      sqlite3_prepare_v2(dbs[t], "INSERT INTO docs (body) VALUES (?)", -1, &stmts[t], nullptr);
    }
    state.ResumeTiming();
    run_loaders(loaders, [&](int t, int64_t b) {
      sqlite_exec(dbs[t], "BEGIN IMMEDIATE");
      for (const std::string& text : batches[b]) sqlite_insert(stmts[t], std::nullopt, text);
      sqlite_exec(dbs[t], "COMMIT");
    });
    state.PauseTiming();
    for (int t = 0; t < loaders; ++t) {
      sqlite3_finalize(stmts[t]);
      sqlite3_close(dbs[t]);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
  state.SetLabel("synchronous=NORMAL");
}
BENCHMARK(BM_InsertManyConcurrentLoaders_Sqlite)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace talvo
