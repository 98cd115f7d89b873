// What the benchmark programs build the same way: a loud stop when setup fails, a scratch folder
// that goes away with the data set, the SQLite peer with every page cached, talvo's side loaded
// from the same documents, and the timing loops that report process CPU time beside wall time
// (the machine is shared, so CPU time is the figure that holds). Header-only: each program is one
// translation unit, builds its data set once and aborts on any failed step, since a figure over
// half-built data would be wrong without saying so.
#pragma once

#include <benchmark/benchmark.h>
#include <errno.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "collection/record_store.h"
#include "engine/engine.h"
#include "index/index_persist.h"
#include "sqlite_peer.h"
#include "storage/document.h"
#include "util/json.h"

namespace talvo {

// ---- Failing setup ------------------------------------------------------------------------------

[[noreturn]] inline void bench_fail(const char* what) {
  std::fprintf(stderr, "%s: %s failed\n", program_invocation_short_name, what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) bench_fail(what);
}

// The value of `r`, or the error's text and an abort.
template <class T>
T need(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::abort();
  }
  return std::move(*r);
}

inline void need(Result<void> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::abort();
  }
}

// A count from the environment variable `name` (for short runs, or runs under an instruction
// counter), or `fallback` when it is unset or below `least`.
inline int64_t count_from_environment(const char* name, int64_t fallback, int64_t least = 1) {
  const char* v = std::getenv(name);
  const int64_t n = v != nullptr ? std::atoll(v) : 0;
  return n >= least ? n : fallback;
}

// Equal to a relative 1e-9: sums that two sides add up in other orders.
inline bool relative_close(double a, double b) {
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

// ---- Scratch folder -----------------------------------------------------------------------------

// A new empty folder under TMPDIR, removed with everything in it when this goes. Declare it first
// in a data set, so it outlives every file owner in it.
class TempDir {
 public:
  explicit TempDir(const char* tag) : path_(make_temp_dir(tag)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// ---- The SQLite peer ----------------------------------------------------------------------------

// How the peer is set up beyond the common WAL and synchronous=NORMAL.
struct PeerSetup {
  bool cache_every_page = true;   // a page cache of 1 GB, which holds every data set here
  bool sorter_in_memory = false;  // ORDER BY, GROUP BY and window sorters never spill to disk
};

// The peer's connection to `dir`/docs.db with its table docs(id INTEGER PRIMARY KEY, body TEXT),
// closed when this goes.
class SqlitePeer {
 public:
  explicit SqlitePeer(const std::filesystem::path& dir, PeerSetup setup = {})
      : db_(open_sqlite_docs(dir)) {
    if (setup.cache_every_page) exec("PRAGMA cache_size=-1000000");
    if (setup.sorter_in_memory) exec("PRAGMA temp_store=MEMORY");
  }
  ~SqlitePeer() { sqlite3_close(db_); }
  SqlitePeer(const SqlitePeer&) = delete;
  SqlitePeer& operator=(const SqlitePeer&) = delete;

  sqlite3* db() const { return db_; }
  void exec(const char* sql) const { sqlite_exec(db_, sql); }

  // Rows 1..n of docs with the bodies `doc_text(id)`, in one transaction.
  template <class DocText>
  void load(int64_t n, DocText&& doc_text) const {
    sqlite_load_docs(db_, n, doc_text);
  }
  // Reads every row once, so the first timed query finds its pages cached.
  void warm() const { exec("SELECT count(*), sum(length(body)) FROM docs"); }

  // The caller finalizes the statement.
  sqlite3_stmt* prepare(const char* sql) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db_));
      std::abort();
    }
    return st;
  }

  // EXPLAIN QUERY PLAN of `sql`, its steps joined by "; ".
  std::string plan(const char* sql) const {
    sqlite3_stmt* st = prepare((std::string("EXPLAIN QUERY PLAN ") + sql).c_str());
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW)
      plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "; ";
    sqlite3_finalize(st);
    return plan;
  }

 private:
  sqlite3* db_;
};

// A peer in a scratch folder of its own, for the benchmarks that change its table: rows 1..n from
// `doc_text(id)`, SQLite's default page cache, and an index on json_extract of each field in
// `indexed` (named docs_<field>).
struct ScratchPeer {
  template <class DocText>
  ScratchPeer(const char* tag, int64_t n, DocText&& doc_text,
              std::initializer_list<const char*> indexed = {})
      : dir(tag), peer(dir, {.cache_every_page = false}), db(peer.db()) {
    peer.load(n, doc_text);
    for (const char* f : indexed) {
      const std::string field(f);
      peer.exec(("CREATE INDEX docs_" + field + " ON docs (json_extract(body, '$." + field + "'))")
                    .c_str());
    }
  }

  TempDir dir;
  SqlitePeer peer;
  sqlite3* db;
};

// Steps `st` to its end, calling `row(st)` on each row, and resets it; returns the rows.
template <class Row>
int64_t step_rows(sqlite3_stmt* st, Row&& row) {
  int64_t rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    row(st);
    ++rows;
  }
  sqlite3_reset(st);
  return rows;
}

// The groups {"_id": key, "s": sum, "a": average, "n": count} that talvo made equal the rows
// (key, sum, average, count) of `sql` on the peer, `keys` of them; sums and averages to a
// relative 1e-9, since the two sides add in other orders.
inline void check_same_groups(const SqlitePeer& peer, const char* sql,
                              const std::vector<JsonValue>& ours, int64_t keys) {
  struct Row {
    double sum, avg;
    int64_t count;
  };
  std::map<int64_t, Row> rows;
  sqlite3_stmt* st = peer.prepare(sql);
  step_rows(st, [&](sqlite3_stmt* row) {
    rows[sqlite3_column_int64(row, 0)] = {
        sqlite3_column_double(row, 1), sqlite3_column_double(row, 2), sqlite3_column_int64(row, 3)};
  });
  sqlite3_finalize(st);
  check(ours.size() == rows.size() && static_cast<int64_t>(ours.size()) == keys, "group count");
  for (const JsonValue& g : ours) {
    const auto it = rows.find(*g.get("_id")->as_i64());
    if (it == rows.end() || !relative_close(*g.get("s")->as_f64(), it->second.sum) ||
        !relative_close(*g.get("a")->as_f64(), it->second.avg) ||
        g.get("n")->as_i64() != it->second.count) {
      std::fprintf(stderr, "group %s differs\n", to_json_compact(g).c_str());
      std::abort();
    }
  }
}

// ---- talvo's side of the same data --------------------------------------------------------------

// Document `id` of the write benchmarks, about 300 bytes: {"_id", "_version": 1, "email":
// "user<id>@example.com", "grp": id % 10, "n": 0 when `with_n`, "name": "user number <id>",
// "filler": 180 bytes}.
inline std::string user_doc_text(int64_t id, bool with_n) {
  static const std::string filler(180, 'x');
  return "{\"_id\":" + std::to_string(id) + ",\"_version\":1,\"email\":\"user" +
         std::to_string(id) + "@example.com\",\"grp\":" + std::to_string(id % 10) +
         (with_n ? ",\"n\":0" : "") + ",\"name\":\"user number " + std::to_string(id) +
         "\",\"filler\":\"" + filler + "\"}";
}

// Documents 1..n decoded from `doc_text(id)`: the input a stage receives.
template <class DocText>
std::vector<JsonValue> decode_docs(int64_t n, DocText&& doc_text) {
  std::vector<JsonValue> docs;
  docs.reserve(static_cast<size_t>(n));
  for (int64_t id = 1; id <= n; ++id) docs.push_back(need(parse_json(doc_text(id)), "parse_json"));
  return docs;
}

// The data set of the stage benchmarks: documents 1..n decoded (the input a stage receives) and
// the same texts as the peer's rows, read once so the first timed query finds them cached.
struct DecodedDocsAndPeer {
  template <class DocText>
  DecodedDocsAndPeer(const char* tag, int64_t n, DocText&& doc_text, PeerSetup setup = {})
      : dir(tag), docs(decode_docs(n, doc_text)), peer(dir, setup) {
    peer.load(n, doc_text);
    peer.warm();
  }

  TempDir dir;
  std::vector<JsonValue> docs;
  SqlitePeer peer;
};

// Documents 1..n from `doc_text(id)` into `collection` through insert_many_text, in batches of
// 1,000 as an application loads them.
template <class DocText>
void insert_texts(Engine& engine, const char* collection, int64_t n, DocText&& doc_text) {
  constexpr int64_t kBatch = 1000;
  for (int64_t first = 1; first <= n; first += kBatch) {
    std::vector<std::string> texts;
    for (int64_t id = first; id < first + kBatch && id <= n; ++id) texts.push_back(doc_text(id));
    std::vector<std::string_view> views(texts.begin(), texts.end());
    need(engine.insert_many_text(collection, views), "insert_many_text");
  }
}

// The engine at `dir` after `load(Engine&)` filled it and it was closed: opened again, so it reads
// back from its files as a database opened later does.
template <class Load>
std::shared_ptr<Engine> reopened_engine(const std::filesystem::path& dir, Load&& load) {
  load(*need(Engine::open(dir, nullptr), "Engine::open"));
  return need(Engine::open(dir, nullptr), "Engine::open");
}

// Documents 1..n from `doc_text(id)` put in their stored form straight into `store`, then
// flushed: a collection's files without the cost of the write path.
template <class DocText>
void put_texts(BTreeStore& store, int64_t n, DocText&& doc_text) {
  for (int64_t id = 1; id <= n; ++id) {
    auto stored = need(encode_document(need(parse_json(doc_text(id)), "parse_json")), "encode");
    need(store.put(static_cast<uint64_t>(id),
                   need(store.encode(std::move(stored)), "encode record")),
         "put");
  }
  need(store.flush(), "flush");
}

// Documents 1..n from `make(id)`, called once per id in order (so a generator drawing from a
// seeded engine makes the same set every run): each goes to `put(id, stored form)` and into the
// peer's docs table as compact JSON text, all rows in one transaction. Returns the stored bytes.
template <class Make, class Put>
uint64_t load_with_peer(sqlite3* db, uint64_t n, Make&& make, Put&& put) {
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs (id, body) VALUES (?, ?)", -1, &ins, nullptr);
  sqlite_exec(db, "BEGIN");
  uint64_t bytes = 0;
  for (uint64_t id = 1; id <= n; ++id) {
    JsonValue doc = make(id);
    BinaryJson stored = need(encode_document(doc), "encode_document");
    bytes += stored.size();
    put(id, std::move(stored));
    sqlite_insert(ins, static_cast<int64_t>(id), to_json_compact(doc));
  }
  sqlite_exec(db, "COMMIT");
  sqlite3_finalize(ins);
  return bytes;
}

// The catalogue entry of a field index on `field`, named after it.
inline IndexInfo field_index_entry(const char* field) {
  return {field, "field", {field}, false, {}, {}, {}};
}

// Writes `dir`/`collection`.idx naming one field index per field, so the next open of the
// collection builds them.
inline void write_field_catalogue(const std::filesystem::path& dir, const char* collection,
                                  std::initializer_list<const char*> fields) {
  std::vector<IndexInfo> entries;
  for (const char* f : fields) entries.push_back(field_index_entry(f));
  IndexCatalogueFile catalogue(dir, collection, false);
  need(catalogue.write([&] { return entries; }), "index catalogue");
}

// ---- Timing loops -------------------------------------------------------------------------------

// Times `body` once per iteration and reports the process CPU time per iteration as `cpu_ms`. A
// result `body` returns is freed after the CPU time is read: the free is not the step's work.
template <class Body>
void cpu_timed(benchmark::State& state, Body&& body) {
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_ms();
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      cpu += process_cpu_ms() - c0;
    } else {
      auto out = body();
      cpu += process_cpu_ms() - c0;
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
}

// Times `stage` over a fresh copy of `input` per iteration: a stage takes its documents over, so
// the copy is made with the timer paused, and freeing the result (the pipeline's later work) is
// not timed either; its wall time is the counter free_ms, the stage's CPU time cpu_ms. Every
// result must hold `rows` documents when given. Returns the size of the last result.
template <class Stage>
size_t run_stage_on_copies(benchmark::State& state, const std::vector<JsonValue>& input,
                           Stage&& stage, std::optional<size_t> rows = std::nullopt) {
  double free_ms = 0, cpu = 0;
  size_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<JsonValue> copy = input;
    state.ResumeTiming();
    const double c0 = process_cpu_ms();
    std::vector<JsonValue> out = stage(std::move(copy));
    cpu += process_cpu_ms() - c0;
    state.PauseTiming();
    size = out.size();
    check(!rows || size == *rows, "result size");
    benchmark::DoNotOptimize(out.data());
    const auto t0 = std::chrono::steady_clock::now();
    out = {};
    free_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
  }
  state.counters["free_ms"] = free_ms / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  return size;
}

}  // namespace talvo
