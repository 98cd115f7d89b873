// The collection text index against SQLite 3.40 FTS5 (`porter unicode61`, WAL,
// synchronous=NORMAL), same program, same text: 100,000 documents of ~1 KB of consecutive words
// of the King James Version. Indexing: every document indexed, then the final save (one thread),
// against inserting every row into an FTS5 table in one transaction. Query: a 3-term BM25 query
// with limit 10 over the base (99% of the documents, mapped) plus a delta (the other 1%), against
// FTS5's `bm25()` for the same terms (OR: BM25 scores a document with any of the terms).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "text/fts.h"
#include "text_corpus.h"
#include "util/json.h"

namespace {

using namespace talvo;

// Compares the two engines on one corpus that is generated once, on first use, and kept for the
// whole run. texts() hands the raw strings to the SQLite side, and documents() wraps the same
// strings as JSON for the index side. The build benchmarks start from an empty index or database
// in each iteration, while the query benchmarks share one lazily built instance per engine.
// Document i has the id i + 1 on both sides.
constexpr size_t kDocs = 100000;
constexpr size_t kDocBytes = 1000;
// 100,000 - 1,000 = 99,000. Both query fixtures split the corpus here, so a change moves the two
// sides together.
constexpr size_t kBaseDocs = kDocs - kDocs / 100;

// Built on the first call. query_index() calls this while its own static is still being built, so
// the index is destroyed before the folder object that its file depends on.
const TempDir& dir() {
  static const TempDir d{"talvo-textbench"};
  return d;
}

// The strings stay in place until exit, which fts5_insert relies on when it binds them without a
// copy.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = bench::kjv_documents(kDocs, kDocBytes);
  return t;
}

const std::vector<JsonValue>& documents() {
  static const std::vector<JsonValue> docs = [] {
    std::vector<JsonValue> out;
    out.reserve(kDocs);
    for (const std::string& t : texts()) {
      JsonValue d = JsonValue::object();
      // The member name has to match the field list given to TextIndex, or the text would not be
      // found under the indexed field.
      d.as_object().set("body", t);
      out.push_back(std::move(d));
    }
    return out;
  }();
  return docs;
}

// Sums the real sizes, because documents are only about kDocBytes long.
size_t total_bytes() {
  size_t n = 0;
  for (const auto& t : texts()) n += t.size();
  return n;
}

// ---- Indexing ----------------------------------------------------------------------------------

void BM_TextIndexBuild(benchmark::State& state) {
  // Fetched before the loop so that generating and wrapping the corpus is not timed.
  const auto& docs = documents();
  for (auto _ : state) {
    // A new index per iteration keeps the second build from starting with the first one's
    // documents. Its construction and destruction fall inside the timed loop.
    TextIndex index(std::vector<std::string>{"body"});
    index.set_file(dir() / "build.mtidx");
    for (size_t i = 0; i < docs.size(); ++i) index.index_document(i + 1, docs[i]);
    check(index.save().has_value(), "save");
    benchmark::DoNotOptimize(index.base());
  }
  // The library multiplies this value by the iteration count before dividing by the time: 2
  // iterations taking 20 s in total give 10,000 docs/s.
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(kDocs), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_TextIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(2);

sqlite3* open_fts5(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "sqlite open");
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='porter unicode61');",
                     nullptr, nullptr, nullptr) == SQLITE_OK,
        "fts5 table");
  return db;
}

// Inserts the half-open range [from, to) in a single transaction. The calls (0, 99,000) and
// (99,000, 100,000) therefore give rowids 1 to 99,000 and 99,001 to 100,000, without overlap.
void fts5_insert(sqlite3* db, size_t from, size_t to) {
  const auto& t = texts();
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &ins, nullptr) ==
            SQLITE_OK,
        "prepare insert");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  for (size_t i = from; i < to; ++i) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_text(ins, 2, t[i].data(), static_cast<int>(t[i].size()), SQLITE_STATIC);
    check(sqlite3_step(ins) == SQLITE_DONE, "insert");
    // A stepped statement must be reset before it is bound again; otherwise the next bind is
    // refused as misuse.
    sqlite3_reset(ins);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  // Must come before the caller's sqlite3_close, which refuses to close a connection that still
  // has open statements.
  sqlite3_finalize(ins);
}

void BM_Fts5Insert(benchmark::State& state) {
  texts();
  for (auto _ : state) {
    // Creating and closing the database are timed too; closing the last connection also
    // checkpoints the WAL.
    sqlite3* db = open_fts5(dir() / "insert.sqlite");
    fts5_insert(db, 0, kDocs);
    sqlite3_close(db);
  }
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(kDocs), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_Fts5Insert)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- Queries -----------------------------------------------------------------------------------

// Three terms each: rare, mixed, and common ones.
const std::vector<std::string> kQueries = {"shepherd wilderness silver", "pharaoh covenant bread",
                                           "lord people house"};

const TextIndex& query_index() {
  static const TextIndex index = [] {
    const auto& docs = documents();
    TextIndex idx(std::vector<std::string>{"body"});
    idx.set_file(dir() / "query.mtidx");
    for (size_t i = 0; i < kBaseDocs; ++i) idx.index_document(i + 1, docs[i]);
    // The position of this save makes the split: what was indexed before it goes into the file,
    // and the last 1,000 documents are added afterwards without another save.
    check(idx.save().has_value(), "save");
    for (size_t i = kBaseDocs; i < kDocs; ++i) idx.index_document(i + 1, docs[i]);
    return idx;
  }();
  return index;
}

sqlite3* query_db() {
  static sqlite3* db = [] {
    sqlite3* d = open_fts5(dir() / "query.sqlite");
    // Two transactions mirror the base and delta of query_index().
    fts5_insert(d, 0, kBaseDocs);
    fts5_insert(d, kBaseDocs, kDocs);
    return d;
  }();
  return db;
}

void BM_TextIndexQuery(benchmark::State& state) {
  const TextIndex& index = query_index();
  const std::string& q = kQueries[static_cast<size_t>(state.range(0))];
  size_t hits = 0;
  for (auto _ : state) {
    auto r = index.rank(q, 10, Bm25Settings{});
    hits = r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.SetLabel(q);
  state.counters["hits"] = static_cast<double>(hits);
}
// DenseRange includes both ends, so 0, 1 and 2 must all be valid positions in kQueries.
BENCHMARK(BM_TextIndexQuery)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Fts5Query(benchmark::State& state) {
  sqlite3* db = query_db();
  const std::string& q = kQueries[static_cast<size_t>(state.range(0))];
  const std::string match = bench::fts5_any_term(q);
  sqlite3_stmt* st = nullptr;
  // FTS5 gives better matches a numerically lower bm25(), so ascending order puts the best ten
  // first. Preparing happens once, outside the timed loop.
  check(sqlite3_prepare_v2(db,
                           "SELECT rowid, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10",
                           -1, &st, nullptr) == SQLITE_OK,
        "prepare query");
  size_t hits = 0;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    // Restarted per iteration, so the counter reports the rows of one query, at most 10, and not a
    // running total.
    hits = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
      ++hits;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.SetLabel(match);
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_Fts5Query)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
