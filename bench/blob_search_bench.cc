// Blob search (`blob_search`, BM25, limit 10) against SQLite 3.40 FTS5 `bm25()`, same program,
// same text: 100,000 objects of ~1 KB of consecutive words of the King James Version in 10
// buckets; the blob search index holds 99,000 of them in its mapped base and 1,000 in its delta.
// FTS5: a table `fts5(bucket UNINDEXED, key UNINDEXED, body, tokenize='porter unicode61')`
// queried with `SELECT bucket, key, bm25(t) ... WHERE t MATCH 'a OR b OR c' ORDER BY bm25(t)
// LIMIT 10` (OR: BM25 scores an object with any of the terms); both return bucket, key and score.
// The bucket-filtered case adds `AND bucket = ?` on the FTS5 side.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "text/blob_search.h"
#include "text_corpus.h"

namespace {

using namespace talvo;

constexpr size_t kObjects = 100000;
constexpr size_t kBaseObjects = kObjects - kObjects / 100;

const TempDir& dir() {
  static const TempDir d{"talvo-blobsearch"};
  return d;
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = bench::kjv_documents(kObjects, 1000);
  return t;
}

std::string bucket_of(size_t i) { return "bucket-" + std::to_string(i % 10); }
std::string key_of(size_t i) { return "objects/" + std::to_string(i) + ".txt"; }

// Three terms each: rare, mixed and common ones; the last is the second with a bucket filter.
struct Query {
  std::string text;
  std::optional<std::string> bucket;
};
const std::vector<Query> kQueries = {{"shepherd wilderness silver", std::nullopt},
                                     {"pharaoh covenant bread", std::nullopt},
                                     {"lord people house", std::nullopt},
                                     {"pharaoh covenant bread", "bucket-3"}};

const BlobSearchIndex& search_index() {
  static const std::unique_ptr<BlobSearchIndex> index = [] {
    const auto& t = texts();
    auto idx = std::make_unique<BlobSearchIndex>(
        BlobTextIndex(std::nullopt, dir() / "index.json", dir() / "index.mtidx", IndexData{}));
    idx->index.set_deferred_flush(true);
    for (size_t i = 0; i < kBaseObjects; ++i)
      check(idx->index.index_document(bucket_of(i), key_of(i), t[i]).has_value(), "index");
    check(idx->index.flush().has_value(), "flush");
    for (size_t i = kBaseObjects; i < kObjects; ++i)
      check(idx->index.index_document(bucket_of(i), key_of(i), t[i]).has_value(), "index");
    return idx;
  }();
  return *index;
}

sqlite3* fts5_db() {
  static sqlite3* db = [] {
    const auto file = dir() / "search.sqlite";
    sqlite3* d = nullptr;
    check(sqlite3_open(file.c_str(), &d) == SQLITE_OK, "sqlite open");
    check(sqlite3_exec(d,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                       "CREATE VIRTUAL TABLE t USING fts5(bucket UNINDEXED, key UNINDEXED, body, "
                       "tokenize='porter unicode61');",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          "create");
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(d, "INSERT INTO t(bucket, key, body) VALUES (?, ?, ?)", -1, &ins,
                             nullptr) == SQLITE_OK,
          "prepare insert");
    check(sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    const auto& t = texts();
    for (size_t i = 0; i < kObjects; ++i) {
      const std::string b = bucket_of(i), k = key_of(i);
      sqlite3_bind_text(ins, 1, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, t[i].data(), static_cast<int>(t[i].size()), SQLITE_STATIC);
      check(sqlite3_step(ins) == SQLITE_DONE, "insert");
      sqlite3_reset(ins);
    }
    check(sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    sqlite3_finalize(ins);
    return d;
  }();
  return db;
}

void BM_BlobSearch(benchmark::State& state) {
  const BlobSearchIndex& index = search_index();
  const Query& q = kQueries[static_cast<size_t>(state.range(0))];
  const Bm25Settings settings{};
  size_t rows = 0;
  for (auto _ : state) {
    auto r = blob_search(index, q.bucket, q.text, 10, settings);
    rows = r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.SetLabel(q.text + (q.bucket ? " in " + *q.bucket : ""));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BlobSearch)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_Fts5Search(benchmark::State& state) {
  sqlite3* db = fts5_db();
  const Query& q = kQueries[static_cast<size_t>(state.range(0))];
  std::string match;
  for (size_t i = 0, start = 0; i <= q.text.size(); ++i) {
    if (i == q.text.size() || q.text[i] == ' ') {
      if (!match.empty()) match += " OR ";
      match += q.text.substr(start, i - start);
      start = i + 1;
    }
  }
  const char* sql = q.bucket ? "SELECT bucket, key, bm25(t) FROM t WHERE t MATCH ? AND bucket = ? "
                               "ORDER BY bm25(t) LIMIT 10"
                             : "SELECT bucket, key, bm25(t) FROM t WHERE t MATCH ? "
                               "ORDER BY bm25(t) LIMIT 10";
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, "prepare query");
  size_t rows = 0;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    if (q.bucket)
      sqlite3_bind_text(st, 2, q.bucket->data(), static_cast<int>(q.bucket->size()), SQLITE_STATIC);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_double(st, 2));
      ++rows;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.SetLabel(match + (q.bucket ? " in " + *q.bucket : ""));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Fts5Search)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
