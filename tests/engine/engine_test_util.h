// Helpers of the engine tests: files written and read as bytes, crafted commit and write-ahead
// logs, folder listings, the engine's threads, and environment settings for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "storage/document.h"
#include "storage/wal.h"
#include "test_util.h"
#include "util/bytes.h"

namespace talvo::testing {

namespace stdfs = std::filesystem;

inline void write_bytes(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The folder as a crash leaves it: every file copied (the engine's lock aside).
inline void copy_folder(const stdfs::path& from, const stdfs::path& to) {
  for (const auto& e : stdfs::directory_iterator(from)) {
    if (e.path().filename() == "_lock") continue;
    stdfs::copy(e.path(), to / e.path().filename(), stdfs::copy_options::recursive);
  }
}

// The names of this process's threads.
inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::string name = read_bytes(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

inline bool engine_threads_running() {
  auto names = thread_names();
  for (const char* n : {"talvo-tx-commit", "talvo-checkpoint", "talvo-compact", "blob-gc",
                        "blob-sync", "blob-dir-sync", "fts-worker-0", "fts-flusher"})
    if (names.contains(n)) return true;
  return false;
}

// "_tx_commit_log" holding `ids` in the current form, or headerless.
inline void write_commit_log(const stdfs::path& dir, std::vector<uint64_t> ids,
                             bool header = true) {
  std::string bytes;
  if (header) bytes = std::string("TLTX\x01\x00\x00\x00", 8);
  for (uint64_t id : ids) {
    char b[8];
    store_le<uint64_t>(b, id);
    bytes.append(b, 8);
  }
  write_bytes(dir / "_tx_commit_log", bytes);
}

inline std::string stored(std::string_view json_text) {
  return encode_document(json(json_text)).value();
}

// Appends `ops` to "<dir>/<name>.wal".
// Appends `ops` to the log of `name` as one batch. With `version` 1 the log says it was written
// before logs marked every commit (records of a transaction then need no mark).
inline void log_ops(const stdfs::path& dir, const std::string& name, std::vector<WalOp> ops,
                    uint16_t version = kWalVersion) {
  const stdfs::path path = dir / (name + ".wal");
  {
    auto wal = Wal::open(path);
    ASSERT_TRUE(wal.has_value()) << wal.error().display();
    ASSERT_TRUE(wal->append_batch(ops, true).has_value());
  }
  if (version == kWalVersion) return;
  std::string bytes = read_bytes(path);
  ASSERT_GE(bytes.size(), kWalHeaderBytes);
  store_le<uint16_t>(bytes.data() + 4, version);
  write_bytes(path, bytes);
}

inline std::set<std::string> listing(const stdfs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

inline std::shared_ptr<Engine> open_engine(const stdfs::path& dir) {
  auto e = Engine::open(dir, nullptr);
  EXPECT_TRUE(e.has_value()) << e.error().display();
  return e ? *e : nullptr;
}

struct EnvGuard {
  std::string name;
  EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  ~EnvGuard() { ::unsetenv(name.c_str()); }
};

}  // namespace talvo::testing
