// The index commands of a collection against their peers, in the same program on the same data:
//
// - Index builds over 1,000,000 disk-first documents of about 300 bytes: `create_index` on a
//   high-cardinality integer field, `create_unique_index` on a unique string field and
//   `create_composite_index` over (string with 50 values, integer), each including its index file
//   and the catalogue rewrite, against SQLite `CREATE [UNIQUE] INDEX … ON
//   docs(json_extract(body, '$.f')…)` over the JSON text in `docs(id INTEGER PRIMARY KEY, body
//   TEXT)`, journal_mode WAL, synchronous NORMAL. Each iteration builds, is timed, then drops.
// - `text_search` over 100,000 documents of ~1 KB of English (the King James Version), limit 10,
//   documents fetched and "_score" set, against FTS5 (`porter unicode61`) `bm25()` with the body
//   of each hit copied out.
// - `vector_search` on 100,000 clustered 128-d vectors stored as documents, limit 10, documents
//   fetched with "_similarity" and "_distance", against hnswlib (M 16, ef_construction 200, the
//   same ef 50) returning ids; recall@10 of both against the exact answer, queries per second of
//   both, the bare graph search beside them, and both build times.
//
// Wall times; the machine is shared, so `uptime`'s load belongs beside the figures.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <hnswlib/hnswlib.h>
#include <sqlite3.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "fixture.h"
#include "storage/document.h"
#include "text_corpus.h"
#include "util/json.h"
#include "vector_data.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;

constexpr uint64_t kBuildDocs = 1000000;
constexpr size_t kTextDocs = 100000;
constexpr size_t kVectors = 100000;
constexpr size_t kDim = 128;
constexpr size_t kVectorQueries = 1000;
constexpr size_t kK = 10;
const std::unordered_set<uint64_t> kNoTx;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const TempDir& dir() {
  static const TempDir d{"talvo-index-commands"};
  return d;
}

sqlite3* open_sqlite(const stdfs::path& file, const char* schema) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "sqlite open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                     nullptr) == SQLITE_OK,
        "sqlite pragmas");
  check(sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite schema");
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "index_commands_bench: %s: %s\n", sql.c_str(), err);
    std::abort();
  }
}

// A disk-first collection "c" in `folder` and a SQLite table `docs` with the same documents,
// JSON text beside the stored form; `make(id)` gives document `id` (ids from 1).
struct Pair {
  std::shared_ptr<Collection> c;
  sqlite3* db = nullptr;
};

template <class Make>
Pair fill(const stdfs::path& folder, uint64_t count, const char* sqlite_schema, Make&& make) {
  stdfs::create_directories(folder);
  StorageOptions o;  // disk-first, no compression
  auto store = std::move(*open_btree_store("c", folder, nullptr, o));
  sqlite3* db = open_sqlite(folder / "peer.sqlite", sqlite_schema);
  const uint64_t bytes = load_with_peer(
      db, count,
      [&](uint64_t id) {
        JsonValue doc = make(id);
        doc.as_object().set("_id", id);
        doc.as_object().set("_version", 1);
        return doc;
      },
      [&](uint64_t id, BinaryJson stored) { store->put(id, *store->encode(std::move(stored))); });
  check(store->flush().has_value(), "flush");
  store.reset();
  auto opened = open_collection("c", folder, nullptr, nullptr, std::nullopt, kNoTx);
  check(opened.has_value(), "open");
  std::fprintf(stderr, "index_commands_bench: %llu documents of %.0f stored bytes in %s\n",
               static_cast<unsigned long long>(count), static_cast<double>(bytes) / count,
               folder.filename().c_str());
  return {std::move(*opened), db};
}

// ---- Index builds --------------------------------------------------------------------------

const char* const kGroups[] = {"north", "south", "east", "west", "centre"};

JsonValue build_document(uint64_t id, std::mt19937_64& rng) {
  JsonValue doc = JsonValue::object();
  auto& o = doc.as_object();
  o.set("f", static_cast<int64_t>(rng() % 1000000));
  o.set("u", "user-" + std::to_string(id * 2654435761u % 4294967311u));
  o.set("g", std::string(kGroups[rng() % 5]) + std::to_string(rng() % 10));
  o.set("name", "customer " + std::to_string(rng() % 100000));
  o.set("score", static_cast<double>(rng() % 100000) / 100.0);
  o.set("active", rng() % 2 == 0);
  JsonValue address = JsonValue::object();
  address.as_object().set("street", std::to_string(rng() % 999) + " Harbour Road");
  address.as_object().set("zip", std::to_string(10000 + rng() % 89999));
  o.set("address", std::move(address));
  o.set("note", std::string(120 + rng() % 40, 'n'));
  return doc;
}

Pair& build_data() {
  static Pair p = [] {
    std::mt19937_64 rng(42);
    return fill(dir() / "build", kBuildDocs,
                "CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT);",
                [&](uint64_t id) { return build_document(id, rng); });
  }();
  return p;
}

enum BuildKind : int { kPlain = 0, kUnique = 1, kComposite = 2 };
const char* build_name(int k) {
  return k == kPlain ? "plain" : k == kUnique ? "unique" : "composite";
}

void BM_CreateIndex(benchmark::State& state) {
  Collection& c = *build_data().c;
  const int kind = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double t0 = now_s();
    std::string name;
    if (kind == kPlain) {
      check(create_index(c, "f").has_value(), "create_index");
      name = "f";
    } else if (kind == kUnique) {
      check(create_unique_index(c, "u").has_value(), "create_unique_index");
      name = "u";
    } else {
      auto r = create_composite_index(c, {"g", "f"});
      check(r.has_value(), "create_composite_index");
      name = *r;
    }
    state.SetIterationTime(now_s() - t0);
    check(drop_index(c, name).has_value(), "drop_index");
  }
  state.SetLabel(build_name(kind));
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(kBuildDocs),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CreateIndex)
    ->DenseRange(0, 2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SqliteCreateIndex(benchmark::State& state) {
  sqlite3* db = build_data().db;
  const int kind = static_cast<int>(state.range(0));
  const std::string create =
      kind == kPlain ? "CREATE INDEX i ON docs(json_extract(body, '$.f'))"
      : kind == kUnique
          ? "CREATE UNIQUE INDEX i ON docs(json_extract(body, '$.u'))"
          : "CREATE INDEX i ON docs(json_extract(body, '$.g'), json_extract(body, '$.f'))";
  for (auto _ : state) {
    const double t0 = now_s();
    exec(db, create);
    state.SetIterationTime(now_s() - t0);
    exec(db, "DROP INDEX i");
  }
  state.SetLabel(build_name(kind));
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(kBuildDocs),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SqliteCreateIndex)
    ->DenseRange(0, 2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Text search ---------------------------------------------------------------------------

// Three terms each: rare, mixed, and common ones.
const std::vector<std::string> kTextQueries = {"shepherd wilderness silver",
                                               "pharaoh covenant bread", "lord people house"};

double g_text_build_s = 0;
double g_fts5_build_s = 0;
// Process CPU time of each build (every thread): the text index is built on the work pool.
double g_text_build_cpu_s = 0;
double g_fts5_build_cpu_s = 0;

double cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Pair& text_data() {
  static Pair p = [] {
    const std::vector<std::string> texts = bench::kjv_documents(kTextDocs, 1000);
    Pair out = fill(dir() / "text", kTextDocs,
                    "CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT);", [&](uint64_t id) {
                      JsonValue d = JsonValue::object();
                      d.as_object().set("body", texts[id - 1]);
                      return d;
                    });
    double t0 = now_s();
    double c0 = cpu_s();
    check(create_text_index(*out.c, {"body"}).has_value(), "create_text_index");
    g_text_build_s = now_s() - t0;
    g_text_build_cpu_s = cpu_s() - c0;
    // The FTS5 table holds the same text as its own content (an external-content table would
    // fetch the JSON row instead; the body is what a search hands back either way).
    t0 = now_s();
    c0 = cpu_s();
    exec(out.db,
         "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='porter unicode61');"
         "INSERT INTO t(rowid, body) SELECT id, json_extract(body, '$.body') FROM docs;");
    g_fts5_build_s = now_s() - t0;
    g_fts5_build_cpu_s = cpu_s() - c0;
    return out;
  }();
  return p;
}

void BM_TextSearch(benchmark::State& state) {
  Pair& p = text_data();
  const std::string& q = kTextQueries[static_cast<size_t>(state.range(0))];
  size_t hits = 0;
  for (auto _ : state) {
    auto r = text_search(*p.c, q, kK);
    check(r.has_value(), "text_search");
    hits = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.SetLabel(q);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["build_s"] = g_text_build_s;
  state.counters["build_cpu_s"] = g_text_build_cpu_s;
}
BENCHMARK(BM_TextSearch)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Fts5Search(benchmark::State& state) {
  sqlite3* db = text_data().db;
  const std::string& q = kTextQueries[static_cast<size_t>(state.range(0))];
  const std::string match = bench::fts5_any_term(q);
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(
            db, "SELECT rowid, body, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10", -1,
            &st, nullptr) == SQLITE_OK,
        "prepare query");
  size_t hits = 0;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    std::vector<std::string> bodies;
    while (sqlite3_step(st) == SQLITE_ROW) {
      bodies.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                          static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    }
    hits = bodies.size();
    benchmark::DoNotOptimize(bodies.data());
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.SetLabel(match);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["build_s"] = g_fts5_build_s;
  state.counters["build_cpu_s"] = g_fts5_build_cpu_s;
}
BENCHMARK(BM_Fts5Search)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// ---- Vector search -------------------------------------------------------------------------

struct VectorData {
  std::shared_ptr<Collection> c;
  std::vector<std::vector<float>> base, queries;
  std::vector<std::set<uint64_t>> truth;
  std::unique_ptr<hnswlib::L2Space> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> peer;
  double build_s = 0, peer_build_s = 0;
};

VectorData& vector_data() {
  static VectorData d = [] {
    VectorData v;
    bench::VectorGenerator gen(bench::kClustered, kDim, 20260101);
    for (size_t i = 0; i < kVectors; ++i) v.base.push_back(gen.next());
    for (size_t i = 0; i < kVectorQueries; ++i) v.queries.push_back(gen.next());
    Pair p = fill(dir() / "vector", kVectors,
                  "CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT);", [&](uint64_t id) {
                    JsonValue emb = JsonValue::array();
                    for (float x : v.base[id - 1]) emb.as_array().push_back(JsonValue(double{x}));
                    JsonValue doc = JsonValue::object();
                    doc.as_object().set("label", "item " + std::to_string(id));
                    doc.as_object().set("emb", std::move(emb));
                    return doc;
                  });
    sqlite3_close(p.db);  // the peer here is hnswlib
    v.c = std::move(p.c);
    double t0 = now_s();
    check(create_vector_index(*v.c, "emb", kDim, VectorMetric::Euclidean).has_value(),
          "create_vector_index");
    v.build_s = now_s() - t0;

    v.space = std::make_unique<hnswlib::L2Space>(kDim);
    t0 = now_s();
    v.peer = std::make_unique<hnswlib::HierarchicalNSW<float>>(v.space.get(), kVectors, 16, 200, 7);
    for (uint64_t i = 0; i < kVectors; ++i) v.peer->addPoint(v.base[i].data(), i + 1);
    v.peer_build_s = now_s() - t0;
    v.peer->setEf(50);

    IndexLocks locks = v.c->lock_indexes({.vector = Hold::Shared});
    const VectorIndex& index = locks.vectors().find("emb")->second;
    for (const auto& q : v.queries) {
      std::set<uint64_t> ids;
      for (const auto& m : exact_search(index.vectors, q, kK, VectorMetric::Euclidean))
        ids.insert(m.id);
      v.truth.push_back(std::move(ids));
    }
    return v;
  }();
  return d;
}

void BM_VectorSearch(benchmark::State& state) {
  VectorData& d = vector_data();
  size_t found = 0, asked = 0, i = 0;
  for (auto _ : state) {
    const size_t at = i++ % kVectorQueries;
    auto r = vector_search(*d.c, "emb", d.queries[at], kK);
    check(r.has_value(), "vector_search");
    for (const JsonValue& doc : *r) found += d.truth[at].count(*doc.get("_id")->as_u64());
    asked += kK;
  }
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["recall"] = static_cast<double>(found) / static_cast<double>(asked);
  state.counters["build_s"] = d.build_s;
}
BENCHMARK(BM_VectorSearch)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

// The graph alone, without fetching documents: what the command adds on top of it.
void BM_VectorIndexSearch(benchmark::State& state) {
  VectorData& d = vector_data();
  IndexLocks locks = d.c->lock_indexes({.vector = Hold::Shared});
  const VectorIndex& index = locks.vectors().find("emb")->second;
  size_t i = 0;
  for (auto _ : state) {
    auto hits = index.search(d.queries[i++ % kVectorQueries], kK);
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VectorIndexSearch)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

void BM_HnswlibSearch(benchmark::State& state) {
  VectorData& d = vector_data();
  size_t found = 0, asked = 0, i = 0;
  for (auto _ : state) {
    const size_t at = i++ % kVectorQueries;
    auto hits = d.peer->searchKnn(d.queries[at].data(), kK);
    for (; !hits.empty(); hits.pop()) found += d.truth[at].count(hits.top().second);
    asked += kK;
  }
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["recall"] = static_cast<double>(found) / static_cast<double>(asked);
  state.counters["build_s"] = d.peer_build_s;
}
BENCHMARK(BM_HnswlibSearch)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvo
