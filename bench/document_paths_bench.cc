// The document paths of the engine against SQLite, side by side on the same documents in the same
// program, through talvo's public `Engine` API as an application uses it.
//
// Data: N generated documents (N = TALVO_BENCH_DOCS, default 1,000,000) of ~210 bytes of JSON
// text {name, email, city, age, score, tags}; document i is a function of i alone. talvo holds
// them in the collection "docs" of a database folder, loaded from the text with
// `Engine::insert_many` in batches of 1000 (ids 1..N), with field indexes on "email" and "score".
// SQLite 3 holds the same text in `docs(id INTEGER PRIMARY KEY, doc TEXT)` with the same ids,
// journal_mode WAL, synchronous FULL (the durability of talvo, which flushes its log at every
// write: a batch, an insert), expression indexes on json_extract(doc, '$.email') and
// json_extract(doc, '$.score'), ANALYZE run. Both are loaded, indexed, closed cleanly and opened
// again once per process before the first row runs; files live under TMPDIR. Every read row runs
// SQLite twice: as configured by default (reads into its 2 MB page cache) and with mmap_size past
// the file's size (the file read through a map; talvo maps its record file too); its figures move
// by up to ~3x between the two, so both are reported.
//
// Rows (talvo / SQLite):
// - id find: `find_one({"_id": n})`, random existing n / `SELECT doc FROM docs WHERE id = ?`.
// - range find: `find({"score": {"$gte": lo, "$lt": lo + 10}})`, 1 % of the documents, every
//   document returned (the JSON values / each row's text copied into a vector of strings).
// - point find: `find({"email": e})` of a random existing address, one document / the same
//   equality on the expression index.
// - open: clean close (untimed), then `Engine::open` of the folder and `find_one` of a random
//   `_id` / `sqlite3_open_v2`, the connection's pragmas and the first SELECT by rowid.
// - matcher, one core: `count({"city": "Paris", "age": {"$gt": 30}})` (neither field indexed)
//   with the work pool held to one thread (tbb::global_control) / the same WHERE on
//   json_extract, a full scan on SQLite's one thread. Beside it, talvo's raw matcher alone over
//   the same documents encoded as the engine stores them, as query_bench's BM_PeopleRaw* runs it.
// - counts: the 1 % score range (indexed) and the matcher's filter (unindexed, whole pool).
// - index build: `create_index("docs", "age")` / CREATE INDEX on json_extract(doc, '$.age'),
//   each dropped again untimed.
// - bulk load: N documents from their text in batches of 1000 into a new folder / database, no
//   index: talvo hands each batch over as text (`insert_many_text`) with 1 loader and with 8
//   loader threads into one engine, and beside it parses the texts first and calls insert_many;
//   SQLite binds the text, one connection, synchronous FULL and NORMAL.
// - peak RSS: each bulk load again in a process of its own (this program started with
//   --peak-rss-child=KIND), its peak resident set from getrusage.
//
// Every row checks once, outside the timing, that both sides give the same answer (same count,
// same ids, same documents) and aborts with a message when they do not. After the run a table
// gives both figures and the ratio SQLite time / talvo time (> 1: talvo is faster) per row, wall
// and process CPU time (every thread of the process), with the goal, whether it is met, and the
// load average seen during the run. Standard Google Benchmark flags apply (e.g.
// --benchmark_filter=range_find to run one row; the table then holds the rows that ran).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "collection/collection.h"
#include "engine/engine.h"
#include "query/query.h"
#include "sqlite_peer.h"
#include "storage/document.h"
#include "util/json.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kCollection = "docs";
constexpr size_t kBatch = 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "\ndocument_paths_bench: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

template <class T>
T need(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}

void need(Result<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().display());
}

uint64_t doc_count() {
  static const uint64_t n = [] {
    const char* v = std::getenv("TALVO_BENCH_DOCS");
    if (v == nullptr || *v == '\0') return uint64_t{1000000};
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(v, &end, 10);
    if (*end != '\0' || parsed < 1000) die("TALVO_BENCH_DOCS must be a whole number >= 1000");
    return static_cast<uint64_t>(parsed);
  }();
  return n;
}

// ---- The documents -------------------------------------------------------------------------

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

const char* const kFirst[] = {"Alice",  "Bruno", "Camille", "Denis",  "Elodie", "Fabien",
                              "Gaelle", "Hugo",  "Ines",    "Julien", "Karine", "Louis",
                              "Manon",  "Noah",  "Oceane",  "Pierre"};
const char* const kLast[] = {"Martin",   "Bernard", "Dubois", "Thomas",  "Robert", "Richard",
                             "Petit",    "Durand",  "Leroy",  "Moreau",  "Simon",  "Laurent",
                             "Lefebvre", "Michel",  "Garcia", "Fontaine"};
const char* const kCities[] = {"Paris",  "Lyon",  "Marseille", "Toulouse", "Nice",
                               "Nantes", "Lille", "Bordeaux",  "Rennes",   "Strasbourg"};
const char* const kTags[] = {"premium", "newsletter", "early-adopter", "mobile-app", "desktop-app",
                             "partner", "wholesale",  "subscriber",    "ambassador", "enterprise"};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Document `id` as JSON text. Scores are hundredths in [0, 1000) written as the engine writes
// floats, so a stored and decoded document equals the parsed text.
std::string doc_text(uint64_t id) {
  uint64_t s = id * 0x2545f4914f6cdd1dULL;
  const std::string first = kFirst[splitmix(s) % 16];
  const std::string last = kLast[splitmix(s) % 16];
  const char initial = static_cast<char>('A' + splitmix(s) % 26);
  const char* city = kCities[splitmix(s) % 10];
  const uint64_t age = 18 + splitmix(s) % 60;
  const double score = static_cast<double>(splitmix(s) % 100000) / 100.0;
  const int ntags = 5 + static_cast<int>(splitmix(s) % 4);
  std::string t;
  t.reserve(256);
  t += "{\"name\":\"" + first + " " + initial + ". " + last + "\",\"email\":\"" + lower(first) +
       "." + lower(last) + "." + std::to_string(id) + "@customers.example.com\",\"city\":\"" +
       city + "\",\"age\":" + std::to_string(age) + ",\"score\":" + format_float(score) +
       ",\"tags\":[";
  for (int i = 0; i < ntags; ++i) {
    if (i > 0) t += ',';
    t += '"';
    t += kTags[splitmix(s) % 10];
    t += '"';
  }
  t += "]}";
  return t;
}

std::string email_of(uint64_t id) {
  return need(parse_json(doc_text(id)), "parse").get("email")->as_string();
}

// All N texts, made once.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(doc_count());
    for (uint64_t id = 1; id <= doc_count(); ++id) out.push_back(doc_text(id));
    return out;
  }();
  return all;
}

// ---- SQLite helpers -------------------------------------------------------------------------

void sql(sqlite3* db, const char* text) {
  char* err = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &err) != SQLITE_OK) {
    die(std::string("SQLite: ") + text + ": " + (err ? err : "?"));
  }
}

sqlite3_stmt* prepare(sqlite3* db, const char* text) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, text, -1, &stmt, nullptr) != SQLITE_OK) {
    die(std::string("SQLite prepare: ") + text + ": " + sqlite3_errmsg(db));
  }
  return stmt;
}

// A prepared statement finalized when it goes.
struct Stmt {
  sqlite3_stmt* s;
  Stmt(sqlite3* db, const char* text) : s(prepare(db, text)) {}
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
};

// A connection as the peer runs: WAL, the given synchronous mode, and with `mmap` the database
// file read through a memory map (mmap_size past the file's size) instead of read calls into
// SQLite's own 2 MB page cache.
sqlite3* open_sqlite(const stdfs::path& file, const char* synchronous, bool mmap = false) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    die("SQLite open " + file.string());
  }
  sql(db, "PRAGMA journal_mode=WAL");
  sql(db, synchronous);
  if (mmap) {
    sql(db, "PRAGMA mmap_size=2000000000");
    sqlite3_stmt* q = prepare(db, "PRAGMA mmap_size");
    const bool on = sqlite3_step(q) == SQLITE_ROW && sqlite3_column_int64(q, 0) > 0;
    sqlite3_finalize(q);
    if (!on) die("this SQLite does not map its files (mmap_size stays 0)");
  }
  return db;
}

// Loads `docs` (ids 1..N from the table) in transactions of kBatch rows.
void sqlite_load(sqlite3* db, const std::vector<std::string>& docs) {
  Stmt ins(db, "INSERT INTO docs (doc) VALUES (?)");
  for (size_t b = 0; b < docs.size(); b += kBatch) {
    sql(db, "BEGIN");
    for (size_t i = b; i < std::min(docs.size(), b + kBatch); ++i) {
      sqlite3_bind_text(ins.s, 1, docs[i].data(), static_cast<int>(docs[i].size()), SQLITE_STATIC);
      if (sqlite3_step(ins.s) != SQLITE_DONE) die("SQLite insert");
      sqlite3_reset(ins.s);
    }
    sql(db, "COMMIT");
  }
}

std::string column_text(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
}

// Every row's first column copied out, as an application collects a result.
std::vector<std::string> sqlite_rows(sqlite3_stmt* s) {
  std::vector<std::string> rows;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) rows.push_back(column_text(s, 0));
  if (rc != SQLITE_DONE) die("SQLite step");
  sqlite3_reset(s);
  return rows;
}

uint64_t sqlite_count(sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_ROW) die("SQLite count");
  const auto n = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  sqlite3_reset(s);
  return n;
}

// The ids of a statement whose first column is the id.
std::vector<uint64_t> sqlite_ids(sqlite3_stmt* s) {
  std::vector<uint64_t> ids;
  while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
  sqlite3_reset(s);
  return ids;
}

// ---- Answer checks --------------------------------------------------------------------------

std::vector<uint64_t> talvo_ids(const std::vector<JsonValue>& docs) {
  std::vector<uint64_t> ids;
  ids.reserve(docs.size());
  for (const JsonValue& d : docs) {
    const JsonValue* id = d.get("_id");
    if (!id || !id->as_u64()) die("a talvo document without an integer _id");
    ids.push_back(*id->as_u64());
  }
  return ids;
}

void check_same_ids(const char* row, std::vector<uint64_t> talvo, std::vector<uint64_t> sqlite) {
  std::sort(talvo.begin(), talvo.end());
  std::sort(sqlite.begin(), sqlite.end());
  if (talvo == sqlite) return;
  std::string msg = std::string("answers differ in '") + row + "': talvo " +
                    std::to_string(talvo.size()) + " documents, SQLite " +
                    std::to_string(sqlite.size());
  auto [a, b] = std::mismatch(talvo.begin(), talvo.end(), sqlite.begin(), sqlite.end());
  if (a != talvo.end()) msg += ", talvo has id " + std::to_string(*a);
  if (b != sqlite.end()) msg += ", SQLite has id " + std::to_string(*b);
  die(msg);
}

void check_count(const char* row, uint64_t talvo, uint64_t sqlite) {
  if (talvo != sqlite) {
    die(std::string("answers differ in '") + row + "': talvo counts " + std::to_string(talvo) +
        ", SQLite " + std::to_string(sqlite));
  }
}

// A talvo document equals SQLite's row text once the engine's members are added.
void check_same_document(const char* row, uint64_t id, const JsonValue& talvo,
                         const std::string& sqlite_text) {
  JsonValue expected = need(parse_json(sqlite_text), "parse a SQLite row");
  set_insert_members(expected.as_object(), id);
  if (!(expected == talvo)) {
    die(std::string("answers differ in '") + row + "' for _id " + std::to_string(id) + ": talvo " +
        to_json_compact(talvo) + ", SQLite " + sqlite_text);
  }
}

// Runs `check` the first time a row asks (benchmark functions run several times).
template <class F>
void check_once(const char* row, F&& check) {
  static std::map<std::string, bool> done;
  if (done[row]) return;
  check();
  done[row] = true;
  std::fprintf(stderr, "document_paths_bench: '%s' answers agree\n", row);
}

// ---- The data sets ----------------------------------------------------------------------------

struct Fixture {
  stdfs::path root;
  stdfs::path talvo_dir;
  stdfs::path sqlite_file;
  std::shared_ptr<Engine> engine;
  sqlite3* db = nullptr;       // SQLite as configured by default
  sqlite3* db_mmap = nullptr;  // the same file, read through a map
  sqlite3* db_best = nullptr;  // mapped, and a page cache that holds the whole file

  sqlite3*& conn(bool mmap) { return mmap ? db_mmap : db; }

  Fixture() {
    root = make_temp_dir("talvo-document-paths");
    talvo_dir = root / "talvo";
    sqlite_file = root / "docs.db";
    const auto& all = texts();
    uint64_t bytes = 0;
    for (const auto& t : all) bytes += t.size();
    std::fprintf(stderr,
                 "document_paths_bench: %" PRIu64 " documents, %.1f bytes of text each, e.g. %s\n",
                 doc_count(), static_cast<double>(bytes) / static_cast<double>(all.size()),
                 all.front().c_str());

    engine = need(Engine::open(talvo_dir, nullptr), "Engine::open");
    for (size_t b = 0; b < all.size(); b += kBatch) {
      std::vector<JsonValue> batch;
      for (size_t i = b; i < std::min(all.size(), b + kBatch); ++i) {
        batch.push_back(need(parse_json(all[i]), "parse"));
      }
      auto ids = need(engine->insert_many(kCollection, std::move(batch)), "insert_many");
      for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] != b + i + 1) die("talvo gave ids other than 1..N");
      }
    }
    need(engine->create_index(kCollection, "email"), "create_index email");
    need(engine->create_index(kCollection, "score"), "create_index score");
    engine.reset();  // a clean close: the reads run on a freshly opened engine
    engine = need(Engine::open(talvo_dir, nullptr), "Engine::open");

    db = open_sqlite(sqlite_file, "PRAGMA synchronous=FULL");
    sql(db, "CREATE TABLE docs (id INTEGER PRIMARY KEY, doc TEXT)");
    sqlite_load(db, all);
    sql(db, "CREATE INDEX docs_email ON docs (json_extract(doc, '$.email'))");
    sql(db, "CREATE INDEX docs_score ON docs (json_extract(doc, '$.score'))");
    // SQLite's other form of an indexed JSON field: a virtual generated column with an index.
    sql(db,
        "ALTER TABLE docs ADD COLUMN email_v TEXT GENERATED ALWAYS AS "
        "(json_extract(doc, '$.email')) VIRTUAL");
    sql(db, "CREATE INDEX docs_email_v ON docs (email_v)");
    sql(db, "ANALYZE");
    sqlite3_close(db);
    db = open_sqlite(sqlite_file, "PRAGMA synchronous=FULL");
    db_mmap = open_sqlite(sqlite_file, "PRAGMA synchronous=FULL", true);
    db_best = open_sqlite(sqlite_file, "PRAGMA synchronous=FULL", true);
    sql(db_best, "PRAGMA cache_size=-4000000");  // 4 GB: every page it reads stays
    std::fprintf(stderr, "document_paths_bench: data sets ready under %s\n", root.c_str());
  }
  ~Fixture() {
    engine.reset();
    sqlite3_close(db);
    sqlite3_close(db_mmap);
    sqlite3_close(db_best);
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
};

std::unique_ptr<Fixture>& fixture_slot() {
  static std::unique_ptr<Fixture> f;
  return f;
}

Fixture& data() {
  auto& f = fixture_slot();
  if (!f) f = std::make_unique<Fixture>();
  return *f;
}

uint64_t random_id(std::mt19937_64& rng) { return 1 + rng() % doc_count(); }

JsonValue id_query(uint64_t id) {
  JsonValue q = JsonValue::object();
  q.as_object().set("_id", id);
  return q;
}

JsonValue score_range(int64_t lo) {
  JsonValue range = JsonValue::object();
  range.as_object().set("$gte", lo);
  range.as_object().set("$lt", lo + 10);
  JsonValue q = JsonValue::object();
  q.as_object().set("score", std::move(range));
  return q;
}

const char* const kMatcherFilter = R"({"city": "Paris", "age": {"$gt": 30}})";
const char* const kMatcherSql =
    "SELECT COUNT(*) FROM docs WHERE json_extract(doc, '$.city') = 'Paris' AND "
    "json_extract(doc, '$.age') > 30";
const char* const kScoreRangeSql =
    "SELECT doc FROM docs WHERE json_extract(doc, '$.score') >= ?1 AND "
    "json_extract(doc, '$.score') < ?2";

// ---- Id find ----------------------------------------------------------------------------------

void IdFind_Talvo(benchmark::State& state) {
  Fixture& f = data();
  check_once("id find", [&] {
    Stmt q(f.db, "SELECT doc FROM docs WHERE id = ?");
    for (uint64_t id : {uint64_t{1}, doc_count() / 2 + 7, doc_count()}) {
      auto doc = need(f.engine->find_one(kCollection, id_query(id)), "find_one");
      sqlite3_bind_int64(q.s, 1, static_cast<int64_t>(id));
      auto rows = sqlite_rows(q.s);
      if (!doc || rows.size() != 1) die("id find: a document is missing");
      check_same_document("id find", id, *doc, rows[0]);
    }
    if (need(f.engine->find_one(kCollection, id_query(doc_count() + 1)), "find_one")) {
      die("id find: talvo found an id that does not exist");
    }
  });
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto doc = f.engine->find_one(kCollection, id_query(random_id(rng)));
    if (!doc || !*doc) die("id find: no document");
    benchmark::DoNotOptimize(doc);
  }
}

void IdFind_Sqlite(benchmark::State& state, bool mmap) {
  Fixture& f = data();
  sqlite3* db = f.conn(mmap);
  Stmt q(db, "SELECT doc FROM docs WHERE id = ?");
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    sqlite3_bind_int64(q.s, 1, static_cast<int64_t>(random_id(rng)));
    auto rows = sqlite_rows(q.s);
    if (rows.size() != 1) die("id find: no row");
    benchmark::DoNotOptimize(rows);
  }
}

// ---- Range find, 1 % --------------------------------------------------------------------------

void RangeFind_Talvo(benchmark::State& state) {
  Fixture& f = data();
  check_once("range find", [&] {
    for (int64_t lo : {int64_t{0}, int64_t{495}, int64_t{990}}) {
      auto docs = need(f.engine->find(kCollection, score_range(lo), FindOptions{}), "find");
      Stmt q(f.db,
             "SELECT id FROM docs WHERE json_extract(doc, '$.score') >= ?1 AND "
             "json_extract(doc, '$.score') < ?2");
      sqlite3_bind_int64(q.s, 1, lo);
      sqlite3_bind_int64(q.s, 2, lo + 10);
      check_same_ids("range find", talvo_ids(docs), sqlite_ids(q.s));
    }
  });
  std::mt19937_64 rng(2);
  uint64_t rows = 0;
  for (auto _ : state) {
    auto docs =
        f.engine->find(kCollection, score_range(static_cast<int64_t>(rng() % 990)), FindOptions{});
    if (!docs) die("range find: " + docs.error().display());
    rows += docs->size();
    benchmark::DoNotOptimize(docs);
  }
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void RangeFind_Sqlite(benchmark::State& state, bool mmap) {
  Fixture& f = data();
  sqlite3* db = f.conn(mmap);
  Stmt q(db, kScoreRangeSql);
  std::mt19937_64 rng(2);
  uint64_t rows = 0;
  for (auto _ : state) {
    const int64_t lo = static_cast<int64_t>(rng() % 990);
    sqlite3_bind_int64(q.s, 1, lo);
    sqlite3_bind_int64(q.s, 2, lo + 10);
    auto out = sqlite_rows(q.s);
    rows += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

// ---- Point find by an indexed field -------------------------------------------------------------

JsonValue email_query(const std::string& email) {
  JsonValue q = JsonValue::object();
  q.as_object().set("email", email);
  return q;
}

// The addresses of random existing documents, made before the clock starts.
std::vector<std::string> some_emails(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) out.push_back(email_of(random_id(rng)));
  return out;
}

void PointFind_Talvo(benchmark::State& state) {
  Fixture& f = data();
  check_once("point find", [&] {
    Stmt q(f.db, "SELECT id, doc FROM docs WHERE json_extract(doc, '$.email') = ?");
    for (uint64_t id : {uint64_t{1}, doc_count() / 3, doc_count()}) {
      const std::string email = email_of(id);
      auto docs = need(f.engine->find(kCollection, email_query(email), FindOptions{}), "find");
      sqlite3_bind_text(q.s, 1, email.data(), static_cast<int>(email.size()), SQLITE_TRANSIENT);
      std::vector<uint64_t> ids;
      std::vector<std::string> rows;
      while (sqlite3_step(q.s) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(q.s, 0));
        rows.push_back(column_text(q.s, 1));
      }
      sqlite3_reset(q.s);
      check_same_ids("point find", talvo_ids(docs), ids);
      if (docs.size() != 1) die("point find: not exactly one document");
      check_same_document("point find", id, docs[0], rows[0]);
    }
  });
  const auto emails = some_emails(3);
  size_t i = 0;
  for (auto _ : state) {
    auto docs =
        f.engine->find(kCollection, email_query(emails[i++ % emails.size()]), FindOptions{});
    if (!docs || docs->size() != 1) die("point find: not one document");
    benchmark::DoNotOptimize(docs);
  }
}

void PointFind_Sqlite(benchmark::State& state, bool mmap) {
  Fixture& f = data();
  sqlite3* db = f.conn(mmap);
  Stmt q(db, "SELECT doc FROM docs WHERE json_extract(doc, '$.email') = ?");
  const auto emails = some_emails(3);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& e = emails[i++ % emails.size()];
    sqlite3_bind_text(q.s, 1, e.data(), static_cast<int>(e.size()), SQLITE_STATIC);
    auto rows = sqlite_rows(q.s);
    if (rows.size() != 1) die("point find: not one row");
    benchmark::DoNotOptimize(rows);
  }
}

// SQLite at its best for the point find: the generated column's index, the file mapped, the page
// cache large enough to keep every page once read, and the statement warmed over the same
// addresses before the clock starts.
void PointFindBest_Sqlite(benchmark::State& state) {
  Fixture& f = data();
  Stmt q(f.db_best, "SELECT doc FROM docs WHERE email_v = ?");
  const auto emails = some_emails(3);
  check_once("point find, SQLite's generated column", [&] {
    for (uint64_t id : {uint64_t{1}, doc_count() / 3, doc_count()}) {
      const std::string email = email_of(id);
      sqlite3_bind_text(q.s, 1, email.data(), static_cast<int>(email.size()), SQLITE_TRANSIENT);
      auto rows = sqlite_rows(q.s);
      auto docs = need(f.engine->find(kCollection, email_query(email), FindOptions{}), "find");
      if (rows.size() != 1 || docs.size() != 1) die("point find: not exactly one document");
      check_same_document("point find, SQLite's generated column", id, docs[0], rows[0]);
    }
  });
  for (const std::string& e : emails) {
    sqlite3_bind_text(q.s, 1, e.data(), static_cast<int>(e.size()), SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite_rows(q.s));
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& e = emails[i++ % emails.size()];
    sqlite3_bind_text(q.s, 1, e.data(), static_cast<int>(e.size()), SQLITE_STATIC);
    auto rows = sqlite_rows(q.s);
    if (rows.size() != 1) die("point find: not one row");
    benchmark::DoNotOptimize(rows);
  }
}

// ---- Open after a clean close + first id find ---------------------------------------------------

void Open_Talvo(benchmark::State& state) {
  Fixture& f = data();
  std::mt19937_64 rng(4);
  for (auto _ : state) {
    state.PauseTiming();
    f.engine.reset();  // clean close: the shutdown runs to its end here
    const uint64_t id = random_id(rng);
    state.ResumeTiming();
    f.engine = need(Engine::open(f.talvo_dir, nullptr), "Engine::open");
    auto doc = f.engine->find_one(kCollection, id_query(id));
    state.PauseTiming();
    if (!doc || !*doc) die("open: no document after the open");
    check_once("open", [&] {
      Stmt q(f.db, "SELECT doc FROM docs WHERE id = ?");
      sqlite3_bind_int64(q.s, 1, static_cast<int64_t>(id));
      auto rows = sqlite_rows(q.s);
      if (rows.size() != 1) die("open: SQLite has no row");
      check_same_document("open", id, **doc, rows[0]);
      check_count("open", need(f.engine->count(kCollection, *parse_json("{}")), "count"),
                  doc_count());
    });
    state.ResumeTiming();
  }
}

void Open_Sqlite(benchmark::State& state, bool mmap) {
  Fixture& f = data();
  std::mt19937_64 rng(4);
  for (auto _ : state) {
    state.PauseTiming();
    // Clean close: the last connection to go checkpoints the WAL and removes it.
    sqlite3_close(f.db);
    sqlite3_close(f.db_mmap);
    sqlite3_close(f.db_best);
    f.db = f.db_mmap = f.db_best = nullptr;
    const uint64_t id = random_id(rng);
    state.ResumeTiming();
    f.conn(mmap) = open_sqlite(f.sqlite_file, "PRAGMA synchronous=FULL", mmap);
    std::vector<std::string> rows;
    {
      Stmt q(f.conn(mmap), "SELECT doc FROM docs WHERE id = ?");
      sqlite3_bind_int64(q.s, 1, static_cast<int64_t>(id));
      rows = sqlite_rows(q.s);
    }
    state.PauseTiming();
    if (rows.size() != 1) die("open: no row after the open");
    f.conn(!mmap) = open_sqlite(f.sqlite_file, "PRAGMA synchronous=FULL", !mmap);
    f.db_best = open_sqlite(f.sqlite_file, "PRAGMA synchronous=FULL", true);
    sql(f.db_best, "PRAGMA cache_size=-4000000");
    state.ResumeTiming();
  }
}

// ---- Matcher on stored bytes, one core
// ------------------------------------------------------------

void MatcherOneCore_Talvo(benchmark::State& state) {
  Fixture& f = data();
  const JsonValue filter = *parse_json(kMatcherFilter);
  check_once("matcher, one core", [&] {
    Stmt q(f.db, kMatcherSql);
    check_count("matcher, one core", need(f.engine->count(kCollection, filter), "count"),
                sqlite_count(q.s));
  });
  // No worker threads while this lives: the engine's pool runs its scan on the calling thread.
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  for (auto _ : state) {
    auto n = f.engine->count(kCollection, filter);
    if (!n) die("matcher: " + n.error().display());
    benchmark::DoNotOptimize(n);
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(doc_count()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The raw matcher alone, one thread, over the documents encoded as the engine stores them
// (parsed text with "_id" and "_version", `encode_document`); Undecided answers are decoded
// and tested as a scan does.
void MatcherRawPass_Talvo(benchmark::State& state) {
  static const std::vector<BinaryJson> stored = [] {
    std::vector<BinaryJson> out;
    out.reserve(doc_count());
    for (uint64_t id = 1; id <= doc_count(); ++id) {
      JsonValue d = need(parse_json(texts()[id - 1]), "parse");
      set_insert_members(d.as_object(), id);
      out.push_back(need(encode_document(d), "encode_document"));
    }
    return out;
  }();
  const Filter filter = need(compile_filter(*parse_json(kMatcherFilter)), "compile_filter");
  uint64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const BinaryJson& d : stored) {
      RawMatch r = match_raw_extended(filter, d);
      if (r == RawMatch::Undecided) {
        r = filter_matches(filter, need(decode_document(d), "decode")) ? RawMatch::Match
                                                                       : RawMatch::NoMatch;
      }
      matched += r == RawMatch::Match;
    }
    benchmark::DoNotOptimize(matched);
  }
  check_once("raw matcher pass", [&] {
    Stmt q(data().db, kMatcherSql);
    check_count("raw matcher pass", matched, sqlite_count(q.s));
  });
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(doc_count()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void CountUnindexed_Sqlite(benchmark::State& state, bool mmap) {
  Fixture& f = data();
  sqlite3* db = f.conn(mmap);
  Stmt q(db, kMatcherSql);
  for (auto _ : state) benchmark::DoNotOptimize(sqlite_count(q.s));
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(doc_count()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// ---- Counts ------------------------------------------------------------------------------------

void CountUnindexed_Talvo(benchmark::State& state) {
  Fixture& f = data();
  const JsonValue filter = *parse_json(kMatcherFilter);
  check_once("count, unindexed", [&] {
    Stmt q(f.db, kMatcherSql);
    check_count("count, unindexed", need(f.engine->count(kCollection, filter), "count"),
                sqlite_count(q.s));
  });
  for (auto _ : state) {
    auto n = f.engine->count(kCollection, filter);
    if (!n) die("count: " + n.error().display());
    benchmark::DoNotOptimize(n);
  }
}

const char* const kScoreCountSql =
    "SELECT COUNT(*) FROM docs WHERE json_extract(doc, '$.score') >= ?1 AND "
    "json_extract(doc, '$.score') < ?2";

void CountIndexed_Talvo(benchmark::State& state) {
  Fixture& f = data();
  check_once("count, indexed", [&] {
    Stmt q(f.db, kScoreCountSql);
    for (int64_t lo : {int64_t{0}, int64_t{333}, int64_t{990}}) {
      sqlite3_bind_int64(q.s, 1, lo);
      sqlite3_bind_int64(q.s, 2, lo + 10);
      check_count("count, indexed", need(f.engine->count(kCollection, score_range(lo)), "count"),
                  sqlite_count(q.s));
    }
  });
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    auto n = f.engine->count(kCollection, score_range(static_cast<int64_t>(rng() % 990)));
    if (!n) die("count: " + n.error().display());
    benchmark::DoNotOptimize(n);
  }
}

void CountIndexed_Sqlite(benchmark::State& state, bool mmap) {
  Fixture& f = data();
  sqlite3* db = f.conn(mmap);
  Stmt q(db, kScoreCountSql);
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    const int64_t lo = static_cast<int64_t>(rng() % 990);
    sqlite3_bind_int64(q.s, 1, lo);
    sqlite3_bind_int64(q.s, 2, lo + 10);
    benchmark::DoNotOptimize(sqlite_count(q.s));
  }
}

// ---- Index build --------------------------------------------------------------------------------

void IndexBuild_Talvo(benchmark::State& state) {
  Fixture& f = data();
  for (auto _ : state) {
    need(f.engine->create_index(kCollection, "age"), "create_index age");
    state.PauseTiming();
    check_once("index build", [&] {
      Stmt q(f.db, "SELECT id FROM docs WHERE json_extract(doc, '$.age') = 40");
      check_same_ids(
          "index build",
          talvo_ids(need(f.engine->find(kCollection, *parse_json(R"({"age": 40})"), FindOptions{}),
                         "find")),
          sqlite_ids(q.s));
    });
    need(f.engine->drop_index(kCollection, "age"), "drop_index age");
    state.ResumeTiming();
  }
}

void IndexBuild_Sqlite(benchmark::State& state) {
  Fixture& f = data();
  for (auto _ : state) {
    sql(f.db, "CREATE INDEX docs_age ON docs (json_extract(doc, '$.age'))");
    state.PauseTiming();
    sql(f.db, "DROP INDEX docs_age");
    state.ResumeTiming();
  }
}

// ---- Bulk load from JSON text -------------------------------------------------------------------

// Views of the texts of batch `b` (documents b*kBatch+1 ..).
std::vector<std::string_view> batch_views(const std::vector<std::string>& all, size_t b) {
  std::vector<std::string_view> views;
  views.reserve(kBatch);
  for (size_t i = b * kBatch; i < std::min(all.size(), (b + 1) * kBatch); ++i) {
    views.push_back(all[i]);
  }
  return views;
}

size_t batch_count() { return (doc_count() + kBatch - 1) / kBatch; }

// One batch the way the loader hands it over: as text (`insert_many_text`), or parsed into
// values first (`parse_json` of each, then `insert_many`).
void load_batch(Engine& engine, std::span<const std::string_view> views, bool parsed) {
  if (parsed) {
    std::vector<JsonValue> batch;
    batch.reserve(views.size());
    for (std::string_view t : views) batch.push_back(need(parse_json(t), "parse"));
    if (!engine.insert_many(kCollection, std::move(batch))) die("bulk load: insert_many");
  } else if (!engine.insert_many_text(kCollection, views)) {
    die("bulk load: insert_many_text");
  }
}

// `loaders` threads take the next batch until none is left.
void load_all(Engine& engine, const std::vector<std::string>& all, int loaders, bool parsed) {
  std::atomic<size_t> next{0};
  auto loader = [&] {
    for (size_t b; (b = next.fetch_add(1)) < batch_count();) {
      const auto views = batch_views(all, b);
      load_batch(engine, views, parsed);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < loaders; ++t) threads.emplace_back(loader);
  loader();
  for (auto& t : threads) t.join();
}

void BulkLoad_Talvo(benchmark::State& state, int loaders, bool parsed) {
  const auto& all = texts();
  for (auto _ : state) {
    state.PauseTiming();
    const stdfs::path root = make_temp_dir("talvo-document-paths-load");
    state.ResumeTiming();
    auto engine = need(Engine::open(root / "talvo", nullptr), "Engine::open");
    load_all(*engine, all, loaders, parsed);
    state.PauseTiming();
    check_count("bulk load", need(engine->count(kCollection, *parse_json("{}")), "count"),
                doc_count());
    if (loaders == 1) {
      auto last = need(engine->find_one(kCollection, id_query(doc_count())), "find_one");
      if (!last) die("bulk load: the last id is missing");
      check_same_document("bulk load", doc_count(), *last, all.back());
    }
    engine.reset();
    std::error_code ec;
    stdfs::remove_all(root, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * doc_count()));
}

void BulkLoad_Sqlite(benchmark::State& state, const char* synchronous) {
  const auto& all = texts();
  for (auto _ : state) {
    state.PauseTiming();
    const stdfs::path root = make_temp_dir("talvo-document-paths-load-sqlite");
    state.ResumeTiming();
    sqlite3* db = open_sqlite(root / "docs.db", synchronous);
    sql(db, "CREATE TABLE docs (id INTEGER PRIMARY KEY, doc TEXT)");
    sqlite_load(db, all);
    state.PauseTiming();
    {
      Stmt q(db, "SELECT COUNT(*), MAX(id) FROM docs");
      if (sqlite3_step(q.s) != SQLITE_ROW) die("bulk load: SQLite count");
      check_count("bulk load", static_cast<uint64_t>(sqlite3_column_int64(q.s, 0)), doc_count());
      check_count("bulk load", static_cast<uint64_t>(sqlite3_column_int64(q.s, 1)), doc_count());
    }
    sqlite3_close(db);
    std::error_code ec;
    stdfs::remove_all(root, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * doc_count()));
}

// ---- Peak resident set of a bulk load -------------------------------------------------------
//
// Each load runs in a process of its own (this program started again with --peak-rss-child=KIND),
// which makes every batch's texts as it goes instead of holding all N, so its peak resident set
// (getrusage) is the load's own plus the program's libraries, on both sides alike.

constexpr std::string_view kRssFlag = "--peak-rss-child=";

// The child: loads N documents the KIND way under `dir`, prints its peak resident set in KiB.
int peak_rss_child(std::string_view kind, const stdfs::path& dir) {
  auto batch_texts = [](size_t b) {
    std::vector<std::string> out;
    for (uint64_t id = b * kBatch + 1; id <= std::min<uint64_t>(doc_count(), (b + 1) * kBatch);
         ++id) {
      out.push_back(doc_text(id));
    }
    return out;
  };
  if (kind == "sqlite_full") {
    sqlite3* db = open_sqlite(dir / "docs.db", "PRAGMA synchronous=FULL");
    sql(db, "CREATE TABLE docs (id INTEGER PRIMARY KEY, doc TEXT)");
    for (size_t b = 0; b < batch_count(); ++b) sqlite_load(db, batch_texts(b));
    sqlite3_close(db);
  } else {
    const int loaders = kind == "talvo_8" ? 8 : 1;
    const bool parsed = kind == "talvo_parsed";
    auto engine = need(Engine::open(dir / "talvo", nullptr), "Engine::open");
    std::atomic<size_t> next{0};
    auto loader = [&] {
      for (size_t b; (b = next.fetch_add(1)) < batch_count();) {
        const auto texts = batch_texts(b);
        std::vector<std::string_view> views(texts.begin(), texts.end());
        load_batch(*engine, views, parsed);
      }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < loaders; ++t) threads.emplace_back(loader);
    loader();
    for (auto& t : threads) t.join();
    check_count("peak rss load", need(engine->count(kCollection, *parse_json("{}")), "count"),
                doc_count());
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%ld\n", ru.ru_maxrss);
  return 0;
}

// Peak resident sets seen, MiB by kind.
std::map<std::string, double>& peak_rss() {
  static std::map<std::string, double> m;
  return m;
}

void PeakRss(benchmark::State& state, const char* kind) {
  for (auto _ : state) {
    state.PauseTiming();
    const stdfs::path root = make_temp_dir("talvo-document-paths-rss");
    std::string cmd = "'";
    cmd += stdfs::read_symlink("/proc/self/exe").string();
    cmd += "' '";
    cmd += kRssFlag;
    cmd += kind;
    cmd += "' '";
    cmd += root.string();
    cmd += "'";
    state.ResumeTiming();
    FILE* child = popen(cmd.c_str(), "r");
    if (child == nullptr) die("cannot start the peak-rss child");
    long kib = -1;
    if (std::fscanf(child, "%ld", &kib) != 1) kib = -1;
    const int status = pclose(child);
    state.PauseTiming();
    if (kib < 0 || status != 0) die(std::string("the peak-rss child failed: ") + kind);
    peak_rss()[kind] = static_cast<double>(kib) / 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(kib) / 1024.0;
    std::error_code ec;
    stdfs::remove_all(root, ec);
    state.ResumeTiming();
  }
}

// ---- The summary --------------------------------------------------------------------------------

struct Figure {
  double wall = 0;  // seconds per operation
  double cpu = 0;   // process CPU seconds per operation
};

std::map<std::string, Figure>& figures() {
  static std::map<std::string, Figure> f;
  return f;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

struct LoadSeen {
  double lo = 1e9, hi = -1;
  void sample() {
    const double l = load_average();
    if (l < 0) return;
    lo = std::min(lo, l);
    hi = std::max(hi, l);
  }
};

LoadSeen& load_seen() {
  static LoadSeen l;
  return l;
}

// The console output, plus each benchmark's figure kept for the table (the median when
// repetitions are asked for).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    load_seen().sample();
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const double unit = benchmark::GetTimeUnitMultiplier(r.time_unit);
      figures()[r.run_name.function_name] = {r.GetAdjustedRealTime() / unit,
                                             r.GetAdjustedCPUTime() / unit};
    }
  }
};

// Three significant digits in the largest unit that keeps the figure at 1 or more.
std::string duration(double s) {
  static const std::pair<double, const char*> kUnits[] = {
      {1, "s"}, {1e-3, "ms"}, {1e-6, "µs"}, {1e-9, "ns"}};
  for (const auto& [scale, name] : kUnits) {
    if (s >= scale || scale == 1e-9) {
      const double v = s / scale;
      char buf[32];
      std::snprintf(buf, sizeof buf,
                    v >= 100  ? "%.0f %s"
                    : v >= 10 ? "%.1f %s"
                              : "%.2f %s",
                    v, name);
      return buf;
    }
  }
  return "?";
}

struct Row {
  const char* label;
  const char* talvo;
  const char* sqlite;
  const char* sqlite_mmap;  // null: no mapped variant
  const char* goal;
  double min_ratio;       // the ratio goal; 0: none
  double max_talvo_s;     // a time goal for talvo; 0: none
  double min_docs_per_s;  // a per-core rate goal for talvo (N / CPU time); 0: none
};

const Row kRows[] = {
    {"find_one {_id: n}, random ids", "id_find/talvo", "id_find/sqlite", "id_find/sqlite_mmap",
     ">= 1x", 1.0, 0, 0},
    {"range find, 1% (score range, every document returned)", "range_find/talvo",
     "range_find/sqlite", "range_find/sqlite_mmap", ">= 1x", 1.0, 0, 0},
    {"point find by an indexed field (email)", "point_find/talvo", "point_find/sqlite",
     "point_find/sqlite_mmap", ">= 1.5x", 1.5, 0, 0},
    {"point find (email), SQLite's best: generated column index, mapped, all pages cached",
     "point_find/talvo", "point_find_best/sqlite", nullptr, ">= 1.5x", 1.5, 0, 0},
    {"open after a clean close + first _id find", "open/talvo", "open/sqlite", "open/sqlite_mmap",
     "<= 50 ms", 0, 0.050, 0},
    {"matcher {city, age $gt}, one core (engine count, pool held to one thread)",
     "matcher_one_core/talvo", "count_unindexed/sqlite", "count_unindexed/sqlite_mmap",
     ">= 9x, >= 10M docs/s", 9.0, 0, 10e6},
    {"matcher: the raw matcher alone over the stored bytes, one thread", "matcher_raw_pass/talvo",
     "count_unindexed/sqlite", "count_unindexed/sqlite_mmap", ">= 9x, >= 10M docs/s", 9.0, 0, 10e6},
    {"count, indexed (score range, 1%)", "count_indexed/talvo", "count_indexed/sqlite",
     "count_indexed/sqlite_mmap", "(reported)", 0, 0, 0},
    {"count, unindexed (matcher filter, whole pool)", "count_unindexed/talvo",
     "count_unindexed/sqlite", "count_unindexed/sqlite_mmap", "(reported)", 0, 0, 0},
    {"index build (age) on the loaded collection", "index_build/talvo", "index_build/sqlite",
     nullptr, "(reported)", 0, 0, 0},
    {"bulk load from text, batches of 1000, 1 loader (SQLite synchronous=FULL)", "bulk_load/talvo",
     "bulk_load/sqlite_full", nullptr, ">= 1x", 1.0, 0, 0},
    {"bulk load, 1 loader, against SQLite synchronous=NORMAL", "bulk_load/talvo",
     "bulk_load/sqlite_normal", nullptr, "(reported)", 0, 0, 0},
    {"bulk load, 1 loader, texts parsed into values first (insert_many)", "bulk_load/talvo_parsed",
     "bulk_load/sqlite_full", nullptr, "(reported)", 0, 0, 0},
    {"bulk load, 8 loaders into one engine, against SQLite's single writer (FULL)",
     "bulk_load/talvo_8_loaders", "bulk_load/sqlite_full", nullptr, ">= 2.5x", 2.5, 0, 0},
    {"bulk load, 8 loaders, against SQLite's single writer (NORMAL)", "bulk_load/talvo_8_loaders",
     "bulk_load/sqlite_normal", nullptr, "(reported)", 0, 0, 0},
};

// "12.3 ms (11.9 ms)": wall, then process CPU.
std::string cell(const Figure& f) { return duration(f.wall) + " (" + duration(f.cpu) + ")"; }

std::string ratio_cell(const Figure& talvo, const Figure& sqlite) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2fx (%.2fx)", sqlite.wall / talvo.wall, sqlite.cpu / talvo.cpu);
  return buf;
}

void print_summary() {
  const auto& fig = figures();
  auto find = [&](const char* name) -> const Figure* {
    if (name == nullptr) return nullptr;
    auto it = fig.find(name);
    return it == fig.end() ? nullptr : &it->second;
  };
  std::printf(
      "\nDocument paths, talvo against SQLite, %" PRIu64
      " documents. Wall time per operation, process CPU time in brackets; ratio = SQLite time / "
      "talvo time (> 1: talvo faster), wall (CPU). SQLite: WAL, synchronous=FULL, its default "
      "2 MB page cache; \"mmap\": the same with mmap_size past the file's size. Load average "
      "(1 min) during the run: %.1f-%.1f on %u processors.\n\n",
      doc_count(), load_seen().lo, load_seen().hi, std::thread::hardware_concurrency());
  std::printf("| path | talvo | SQLite | ratio | SQLite mmap | ratio | goal | goal met |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Row& row : kRows) {
    const Figure* t = find(row.talvo);
    const Figure* s = find(row.sqlite);
    const Figure* m = find(row.sqlite_mmap);
    if (t == nullptr || (s == nullptr && m == nullptr)) continue;
    std::string talvo = cell(*t);
    const double per_core = static_cast<double>(doc_count()) / t->cpu;
    if (row.min_docs_per_s > 0 || std::string(row.talvo).rfind("matcher", 0) == 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, ", %.2fM docs/s per core", per_core / 1e6);
      talvo += buf;
    }
    // The goal against one peer: every part of it must hold.
    auto verdict = [&](const Figure* peer) -> std::string {
      if (row.min_ratio == 0 && row.max_talvo_s == 0 && row.min_docs_per_s == 0) return "";
      bool met = true;
      if (row.min_ratio > 0) met &= peer->wall / t->wall >= row.min_ratio;
      if (row.max_talvo_s > 0) met &= t->wall <= row.max_talvo_s;
      if (row.min_docs_per_s > 0) met &= per_core >= row.min_docs_per_s;
      return met ? "met" : "MISSED";
    };
    std::string verdicts;
    if (s != nullptr) verdicts = verdict(s);
    if (m != nullptr && !verdicts.empty()) verdicts += " / " + verdict(m) + " (mmap)";
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", row.label, talvo.c_str(),
                s ? cell(*s).c_str() : "", s ? ratio_cell(*t, *s).c_str() : "",
                m ? cell(*m).c_str() : "", m ? ratio_cell(*t, *m).c_str() : "", row.goal,
                verdicts.c_str());
  }
  const auto& rss = peak_rss();
  if (!rss.empty()) {
    std::printf(
        "\nPeak resident set of the bulk load (a process of its own per load; ratio = SQLite / "
        "talvo, > 1: talvo smaller; goal <= 64 MiB):\n\n| load | peak RSS | SQLite FULL | ratio | "
        "goal met |\n|---|---|---|---|---|\n");
    const auto sqlite = rss.find("sqlite_full");
    for (const char* kind : {"talvo_1", "talvo_8", "talvo_parsed"}) {
      const auto it = rss.find(kind);
      if (it == rss.end()) continue;
      char line[256];
      if (sqlite != rss.end()) {
        std::snprintf(line, sizeof line, "| %s | %.1f MiB | %.1f MiB | %.3fx | %s |\n", kind,
                      it->second, sqlite->second, sqlite->second / it->second,
                      it->second <= 64 ? "met" : "MISSED");
      } else {
        std::snprintf(line, sizeof line, "| %s | %.1f MiB | | | %s |\n", kind, it->second,
                      it->second <= 64 ? "met" : "MISSED");
      }
      std::fputs(line, stdout);
    }
  }
  std::fflush(stdout);
}

void register_all() {
  using Fn = void (*)(benchmark::State&);
  using PeerFn = void (*)(benchmark::State&, bool);
  auto setup = [](benchmark::internal::Benchmark* b, benchmark::TimeUnit unit, double min_time,
                  int iterations) {
    b->UseRealTime()->MeasureProcessCPUTime()->Unit(unit);
    if (iterations > 0) {
      b->Iterations(iterations);
    } else {
      b->MinTime(min_time);
    }
  };
  // talvo's side of a row.
  auto talvo = [&](const char* name, Fn fn, benchmark::TimeUnit unit, double min_time,
                   int iterations = 0) {
    setup(benchmark::RegisterBenchmark(name, fn), unit, min_time, iterations);
  };
  // SQLite's side of a read row, by default and with its file mapped.
  auto peer = [&](const std::string& row, PeerFn fn, benchmark::TimeUnit unit, double min_time,
                  int iterations = 0) {
    setup(benchmark::RegisterBenchmark((row + "/sqlite").c_str(), fn, false), unit, min_time,
          iterations);
    setup(benchmark::RegisterBenchmark((row + "/sqlite_mmap").c_str(), fn, true), unit, min_time,
          iterations);
  };
  using benchmark::kMicrosecond;
  using benchmark::kMillisecond;
  talvo("id_find/talvo", IdFind_Talvo, kMicrosecond, 1.0);
  peer("id_find", IdFind_Sqlite, kMicrosecond, 1.0);
  talvo("range_find/talvo", RangeFind_Talvo, kMillisecond, 2.0);
  peer("range_find", RangeFind_Sqlite, kMillisecond, 2.0);
  talvo("point_find/talvo", PointFind_Talvo, kMicrosecond, 1.0);
  peer("point_find", PointFind_Sqlite, kMicrosecond, 1.0);
  setup(benchmark::RegisterBenchmark("point_find_best/sqlite", PointFindBest_Sqlite), kMicrosecond,
        1.0, 0);
  talvo("open/talvo", Open_Talvo, kMillisecond, 0, 5);
  peer("open", Open_Sqlite, kMillisecond, 0, 5);
  talvo("matcher_one_core/talvo", MatcherOneCore_Talvo, kMillisecond, 2.0);
  talvo("matcher_raw_pass/talvo", MatcherRawPass_Talvo, kMillisecond, 2.0);
  peer("count_unindexed", CountUnindexed_Sqlite, kMillisecond, 2.0);
  talvo("count_unindexed/talvo", CountUnindexed_Talvo, kMillisecond, 2.0);
  talvo("count_indexed/talvo", CountIndexed_Talvo, kMicrosecond, 1.0);
  peer("count_indexed", CountIndexed_Sqlite, kMicrosecond, 1.0);
  talvo("index_build/talvo", IndexBuild_Talvo, kMillisecond, 0, 3);
  setup(benchmark::RegisterBenchmark("index_build/sqlite", IndexBuild_Sqlite), kMillisecond, 0, 3);
  setup(benchmark::RegisterBenchmark("bulk_load/talvo", BulkLoad_Talvo, 1, false), kMillisecond, 0,
        1);
  setup(benchmark::RegisterBenchmark("bulk_load/talvo_8_loaders", BulkLoad_Talvo, 8, false),
        kMillisecond, 0, 1);
  setup(benchmark::RegisterBenchmark("bulk_load/talvo_parsed", BulkLoad_Talvo, 1, true),
        kMillisecond, 0, 1);
  setup(benchmark::RegisterBenchmark("bulk_load/sqlite_full", BulkLoad_Sqlite,
                                     "PRAGMA synchronous=FULL"),
        kMillisecond, 0, 1);
  setup(benchmark::RegisterBenchmark("bulk_load/sqlite_normal", BulkLoad_Sqlite,
                                     "PRAGMA synchronous=NORMAL"),
        kMillisecond, 0, 1);
  for (const char* kind : {"talvo_1", "talvo_8", "talvo_parsed", "sqlite_full"}) {
    setup(benchmark::RegisterBenchmark((std::string("peak_rss/") + kind).c_str(), PeakRss, kind),
          kMillisecond, 0, 1);
  }
}

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]).starts_with(talvo::kRssFlag)) {
    return talvo::peak_rss_child(std::string_view(argv[1]).substr(talvo::kRssFlag.size()), argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talvo::register_all();
  talvo::load_seen().sample();
  // Colour only on a terminal (the flag of the default reporter does not reach this one).
  talvo::SummaryReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_Color
                                                             : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  talvo::load_seen().sample();
  // The engine and the connection go before the process's statics do.
  talvo::fixture_slot().reset();
  talvo::print_summary();
  benchmark::Shutdown();
  return 0;
}
