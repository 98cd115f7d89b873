// Collection update against SQLite on the same rows.
//
// Data: 1M documents of ~300 bytes {"_id", "_version", "email": "user<i>@example.com",
// "grp": i % 10, "n": 0, "name", "filler"}; talvo holds them in one disk-first collection with
// field indexes on "email" and "grp" (rebuilt from the store at open), SQLite in a table
// (id INTEGER PRIMARY KEY, body TEXT) in WAL mode with synchronous=NORMAL and indexes on
// json_extract(body, '$.email') and json_extract(body, '$.grp').
//
// $set on 10% by an indexed field: `Collection::apply_update` of {"grp": 3} with
// {"$set": {"n": <k>}} (100,000 documents, a new value each run so every document changes; one
// logged batch, flushed) against `UPDATE docs SET body = json_set(body, '$.n', ?, '$._version',
// json_extract(body, '$._version') + 1) WHERE json_extract(body, '$.grp') = 3`, which does the
// same work ("_version" raised).
//
// update_one by indexed equality, latency: {"email": <random address>} with {"$inc": {"n": 1}}
// against the same UPDATE by email (one row) in its own transaction. talvo flushes its log on
// every update by default; SQLite's synchronous=NORMAL in WAL mode does not flush at commit, so
// talvo is also measured with the log flush off (`wal_no_sync`), the same durability.
//
// Files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "collection/collection.h"
#include "fixture.h"
#include "index/index_persist.h"
#include "storage/document.h"

namespace talvo {
namespace {

constexpr int64_t kDocs = 1000000;

std::string doc_text(int64_t id) { return user_doc_text(id, true); }

std::string email_of(int64_t id) { return "user" + std::to_string(id) + "@example.com"; }

// Collection "c" with the documents and the two indexes, opened as the engine would open it.
struct TalvoDb {
  TempDir dir{"talvo-update-bench"};
  std::shared_ptr<Collection> c;

  TalvoDb() {
    put_texts(*need(open_btree_store("c", dir, nullptr, StorageOptions::from_environment()),
                    "store open"),
              kDocs, doc_text);
    write_field_catalogue(dir, "c", {"email", "grp"});
    c = need(open_collection("c", dir, nullptr, nullptr, std::nullopt, {}), "open");
  }
};

struct SqliteDb : ScratchPeer {
  SqliteDb() : ScratchPeer("talvo-update-bench-sqlite", kDocs, doc_text, {"email", "grp"}) {}
};

void BM_SetTenPercentByIndexedField_Talvo(benchmark::State& state) {
  TalvoDb db;
  JsonValue filter = JsonValue::object();
  filter.as_object().set("grp", 3);
  int64_t k = 0;
  for (auto _ : state) {
    JsonValue update = JsonValue::object();
    update.as_object().set("$set", JsonValue::object());
    update.as_object().find("$set")->as_object().set("n", ++k);
    auto r = db.c->apply_update(filter, update, false, false);
    if (!r || r->modified_ids.size() != kDocs / 10) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * (kDocs / 10));
}
BENCHMARK(BM_SetTenPercentByIndexedField_Talvo)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void BM_SetTenPercentByIndexedField_Sqlite(benchmark::State& state) {
  SqliteDb db;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db.db,
                     "UPDATE docs SET body = json_set(body, '$.n', ?, '$._version', "
                     "json_extract(body, '$._version') + 1) "
                     "WHERE json_extract(body, '$.grp') = 3",
                     -1, &q, nullptr);
  int64_t k = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, ++k);
    if (sqlite3_step(q) != SQLITE_DONE) std::abort();
    sqlite3_reset(q);
    if (sqlite3_changes(db.db) != kDocs / 10) std::abort();
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations() * (kDocs / 10));
}
BENCHMARK(BM_SetTenPercentByIndexedField_Sqlite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// Argument: 1 = the log flushed on every update (the default), 0 = not flushed.
void BM_UpdateOneByIndexedField_Talvo(benchmark::State& state) {
  TalvoDb db;
  db.c->set_wal_no_sync(state.range(0) == 0);
  const JsonValue update = *parse_json(R"({"$inc":{"n":1}})");
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    JsonValue filter = JsonValue::object();
    filter.as_object().set("email", email_of(1 + static_cast<int64_t>(rng() % kDocs)));
    auto r = db.c->apply_update(filter, update, true, false);
    if (!r || r->modified_ids.size() != 1) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "log flushed" : "log not flushed");
}
BENCHMARK(BM_UpdateOneByIndexedField_Talvo)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

void BM_UpdateOneByIndexedField_Sqlite(benchmark::State& state) {
  SqliteDb db;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db.db,
                     "UPDATE docs SET body = json_set(body, '$.n', json_extract(body, '$.n') + 1, "
                     "'$._version', json_extract(body, '$._version') + 1) "
                     "WHERE json_extract(body, '$.email') = ?",
                     -1, &q, nullptr);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    const std::string email = email_of(1 + static_cast<int64_t>(rng() % kDocs));
    sqlite3_bind_text(q, 1, email.data(), static_cast<int>(email.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(q) != SQLITE_DONE) std::abort();
    sqlite3_reset(q);
    if (sqlite3_changes(db.db) != 1) std::abort();
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateOneByIndexedField_Sqlite)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace
}  // namespace talvo
