// One shell run: the wall time of `talvo --data D --eval 'db.c.count({})'` (process start, engine
// open, the collection opened on first use, the count, the printed reply, engine shutdown and
// process exit), on an empty database and on one whose collection holds 1M documents of ~300
// bytes. The 1M-document database is written once, untimed, straight through the record store
// (disk-first, as the default settings give), as a clean shutdown leaves it: no log to replay.
// The databases live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "collection/record_store.h"
#include "storage/document.h"

extern char** environ;

namespace talvo {
namespace {

std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvo-shell-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// A database whose collection "c" holds `docs` documents (0: nothing at all).
const std::filesystem::path& database(int64_t docs) {
  static std::map<int64_t, std::filesystem::path> made;
  if (auto it = made.find(docs); it != made.end()) return it->second;
  const std::filesystem::path dir = make_temp_dir() / "db";
  std::filesystem::create_directories(dir);
  if (docs > 0) {
    auto store = open_btree_store("c", dir, nullptr, StorageOptions::from_environment());
    if (!store) std::abort();
    const std::string filler(200, 'x');
    for (int64_t id = 1; id <= docs; ++id) {
      auto doc = parse_json("{\"_id\":" + std::to_string(id) + ",\"_version\":1,\"name\":\"user " +
                            std::to_string(id) + "\",\"age\":" + std::to_string(id % 90) +
                            ",\"filler\":\"" + filler + "\"}");
      auto record = (*store)->encode(encode_document(*doc).value());
      if (!record) std::abort();
      (*store)->put(static_cast<uint64_t>(id), std::move(*record));
    }
    if (!(*store)->flush()) std::abort();
  }
  return made.emplace(docs, dir).first->second;
}

// Runs the shell once and returns what it printed; aborts unless it exits with status 0.
std::string run_shell(const std::filesystem::path& db) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string data = db.string();
  const char* argv[] = {TALVO_BINARY,     "--data", data.c_str(), "--eval",
                        "db.c.count({})", "--json", nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, TALVO_BINARY, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
    std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::abort();
  return text;
}

void BM_EvalCount(benchmark::State& state) {
  const int64_t docs = state.range(0);
  const std::filesystem::path& db = database(docs);
  const std::string want = "{\"ok\":true,\"data\":{\"count\":" + std::to_string(docs) + "}}\n";
  for (auto _ : state) {
    if (run_shell(db) != want) std::abort();
  }
  state.counters["documents"] = static_cast<double>(docs);
}
BENCHMARK(BM_EvalCount)
    ->Arg(0)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace
}  // namespace talvo
