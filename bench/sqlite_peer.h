// Shared pieces of the benchmark programs: scratch folders, and the SQLite peer set up the one way
// every comparison uses (WAL, synchronous=NORMAL, each JSON document in a text column).
#pragma once

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// CPU time of the whole process (every thread) in milliseconds: the work a step costs, whatever
// share of the machine it got while other programs ran.
inline double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A new empty folder under the temporary folder, named after `tag`.
inline std::filesystem::path make_temp_dir(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / tag).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

inline void sqlite_exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// Opens `dir`/docs.db as the peer with its table docs (id INTEGER PRIMARY KEY, body TEXT).
inline sqlite3* open_sqlite_docs(const std::filesystem::path& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "docs.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite_exec(db, "PRAGMA journal_mode=WAL");
  sqlite_exec(db, "PRAGMA synchronous=NORMAL");
  sqlite_exec(db, "CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  return db;
}

// One row through `ins`, prepared as "INSERT INTO docs (id, body) VALUES (?, ?)" when `id` is
// given and as "INSERT INTO docs (body) VALUES (?)" when it is not. SQLite reads `text` in place
// (it need only live until this returns).
inline void sqlite_insert(sqlite3_stmt* ins, std::optional<int64_t> id, std::string_view text) {
  int col = 1;
  if (id) sqlite3_bind_int64(ins, col++, *id);
  sqlite3_bind_text(ins, col, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
  sqlite3_reset(ins);
}

// The rows of `texts` in one transaction: ids from `first_id` on, or the table's own ids.
inline void sqlite_insert_batch(sqlite3* db, sqlite3_stmt* ins,
                                const std::vector<std::string>& texts,
                                std::optional<int64_t> first_id) {
  sqlite_exec(db, "BEGIN");
  for (size_t i = 0; i < texts.size(); ++i) {
    sqlite_insert(ins, first_id ? std::optional<int64_t>(*first_id + static_cast<int64_t>(i))
                                : std::nullopt,
                  texts[i]);
  }
  sqlite_exec(db, "COMMIT");
}

// Rows 1..n with the bodies `doc_text(id)`, in one transaction.
template <class DocText>
void sqlite_load_docs(sqlite3* db, int64_t n, DocText&& doc_text) {
  sqlite_exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs (id, body) VALUES (?, ?)", -1, &ins, nullptr);
  for (int64_t id = 1; id <= n; ++id) sqlite_insert(ins, id, doc_text(id));
  sqlite3_finalize(ins);
  sqlite_exec(db, "COMMIT");
}

}  // namespace talvo
