// Memory of repeated and large aggregations through the engine, each measured in a process of its
// own (this program started again with --memory-child=KIND DIR), so a peak resident set is that
// run's alone plus the program's libraries.
//
// - self_lookup/R (R = 10, 100): 1,000 documents {"k": i % 50, "i": i, "pad": "x" * 20} in
//   collection "c", then R runs of
//   [{"$lookup": {"from": "c", "localField": "k", "foreignField": "k", "as": "m"}},
//    {"$count": "n"}]
//   through Engine::aggregate. Reports the peak resident set (getrusage). A process whose freed
//   memory is reused peaks at the same size after 10 runs as after 100.
// - window_1m: 1M documents {"_id", "p": i % 1000, "t": "<date-time>", "x": i % 100} loaded with
//   insert_many_text, the engine closed and opened again (an empty document cache), then one
//   Engine::aggregate of $setWindowFields {partitionBy "$p", sortBy {t: 1}, output {run: $sum of
//   "$x" over ["unbounded", "current"]}}. Reports the resident set before the run, the peak, and
//   the documents' own decoded size (the sum of document_footprint over the 1M documents as a
//   find returns them, taken after the peak was read), with the peak / decoded ratio.
//
// - budget_row/ROW: the built `talvo` program (TALVO_BINARY) with TALVO_QUERY_MEMORY_BYTES at
//   64 MiB, fed on standard input: N documents {"i", "k": i % 10, "s": ~1 KB} in lines of
//   insertMany of 2,000, the row's one command, then a count. The rows (V is {"$concat":
//   ["$s" x 100]}, a value of ~100 KB):
//     0 group_max:        N = 2,000, [{"$group": {"_id": "$_id", "m": {"$max": V}}}]
//     1 group_first:      N = 2,000, the same with $first
//     2 window_600:       N = 600, [{"$setWindowFields": {"sortBy": {"i": 1}, "output": {"w":
//                         {"$push": "$s", "window": {"documents": ["unbounded", "unbounded"]}}}}}]
//     3 window_20k:       N = 20,000, the same
//     4 group_keys:       N = 20,000, [{"$group": {"_id": V, "n": {"$sum": 1}}}]
//     5 literal_50mb:     N = 2,000, [{"$project": {"x": {"$literal": "<50 MiB of y>"}}}]
//     6 update_doubling:  N = 2,000, update({}, [{"$set": {"s": {"$concat": ["$s", "$s"]}}} x 18])
//     7 update_concat:    N = 2,000, update({"i": {"$lt": 200}}, [{"$set": {"t": V}}])
//     8 load_2k / 9 load_20k: the documents and the count only (the rows' floor)
//   Reports the program's peak resident set (VmHWM), the resident set just before
//   the row's command, and whether the command was refused with the budget's error (1) or not.
// - resident_after_large_query: the same program with the budget at 1 GiB, 20,000 such documents,
//   then [{"$group": {"_id": "$k", "m": {"$push": V}}}], which grows to the budget and is refused.
//   Reports the resident set before the query, right after its reply and 5 s later.
//
// Files live under TMPDIR (default /tmp). Each row runs its child once; the figures are printed
// as counters (MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "sqlite_peer.h"
#include "storage/doc_cache.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kChildFlag = "--memory-child=";

template <class T>
T need(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(2);
  }
  return std::move(*r);
}

double peak_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss);
}

// The resident set now, in KiB: all of it, or only the anonymous pages (the heap), leaving out
// pages of mapped files, which the kernel may drop at any time.
double current_kib(bool anonymous_only = false) {
  long pages = 0, resident = 0, shared = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld %ld", &pages, &resident, &shared) != 3) resident = shared = 0;
    std::fclose(f);
  }
  const long counted = anonymous_only ? resident - shared : resident;
  return static_cast<double>(counted) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The largest anonymous resident set seen while it runs, sampled every 2 ms (the kernel keeps a
// high-water mark only of the whole resident set).
class AnonPeak {
 public:
  AnonPeak() : sampler_([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), current_kib(true));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  double finish() {
    stop_ = true;
    sampler_.join();
    return std::max(peak_.load(), current_kib(true));
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread sampler_;
};

int self_lookup_child(int runs, const stdfs::path& dir) {
  auto engine = need(Engine::open(dir, nullptr), "Engine::open");
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    texts.push_back("{\"k\":" + std::to_string(i % 50) + ",\"i\":" + std::to_string(i) +
                    ",\"pad\":\"xxxxxxxxxxxxxxxxxxxx\"}");
  }
  std::vector<std::string_view> views(texts.begin(), texts.end());
  need(engine->insert_many_text("c", views), "insert_many_text");
  const JsonValue pipeline = *parse_json(
      R"([{"$lookup":{"from":"c","localField":"k","foreignField":"k","as":"m"}},
          {"$count":"n"}])");
  for (int r = 0; r < runs; ++r) {
    auto out = need(engine->aggregate("c", pipeline), "aggregate");
    if (out.size() != 1 || out[0].get("n")->as_i64() != 1000) std::exit(3);
  }
  std::printf("%.0f\n", peak_kib());
  return 0;
}

std::string window_doc_text(int64_t id) {
  // 1000003 is prime, so the times are distinct and scrambled against the ids.
  const int64_t s = id * 7919 % 1000003;
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "{\"p\":%lld,\"t\":\"2024-01-%02lldT%02lld:%02lld:%02lldZ\",\"x\":%lld}",
                static_cast<long long>(id % 1000), static_cast<long long>(1 + s / 86400),
                static_cast<long long>(s / 3600 % 24), static_cast<long long>(s / 60 % 60),
                static_cast<long long>(s % 60), static_cast<long long>(id % 100));
  return buf;
}

int window_child(const stdfs::path& dir) {
  constexpr int64_t kDocs = 1000000;
  {
    auto engine = need(Engine::open(dir, nullptr), "Engine::open");
    for (int64_t first = 1; first <= kDocs; first += 1000) {
      std::vector<std::string> texts;
      for (int64_t i = first; i < first + 1000; ++i) texts.push_back(window_doc_text(i));
      std::vector<std::string_view> views(texts.begin(), texts.end());
      need(engine->insert_many_text("w", views), "insert_many_text");
    }
  }
  auto engine = need(Engine::open(dir, nullptr), "Engine::open");
  const JsonValue pipeline = *parse_json(
      R"([{"$setWindowFields":{"partitionBy":"$p","sortBy":{"t":1},
          "output":{"run":{"$sum":"$x","window":{"documents":["unbounded","current"]}}}}}])");
  // The load's own peak is not this row's: only growth past it shows, so the load is kept small
  // (batches of 1,000, texts made as it goes) and the before figure is reported beside.
  const double before = current_kib();
  const double before_anon = current_kib(true);
  AnonPeak anon;
  {
    auto out = need(engine->aggregate("w", pipeline), "aggregate");
    if (out.size() != static_cast<size_t>(kDocs)) std::exit(3);
  }
  const double peak_anon = anon.finish();
  const double peak = peak_kib();
  uint64_t decoded = 0;
  {
    auto docs = need(engine->find_matching("w", *parse_json("{}")), "find");
    for (const JsonValue& d : docs) decoded += document_footprint(d);
  }
  std::printf("%.0f %.0f %.0f %.0f %.0f\n", before, peak, static_cast<double>(decoded) / 1024.0,
              before_anon, peak_anon);
  return 0;
}

// Runs this program as a child of `kind` in a fresh folder; returns the numbers it printed.
std::vector<double> run_child(const std::string& kind) {
  const stdfs::path root = make_temp_dir("talvo-aggregate-memory");
  std::string cmd = "'" + stdfs::read_symlink("/proc/self/exe").string() + "' '" +
                    std::string(kChildFlag) + kind + "' '" + (root / "db").string() + "'";
  FILE* child = popen(cmd.c_str(), "r");
  if (child == nullptr) std::abort();
  std::vector<double> out;
  double v = 0;
  while (std::fscanf(child, "%lf", &v) == 1) out.push_back(v);
  const int status = pclose(child);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  if (status != 0 || out.empty()) {
    std::fprintf(stderr, "the %s child failed\n", kind.c_str());
    std::abort();
  }
  return out;
}

void BM_SelfLookupPeak(benchmark::State& state) {
  const auto runs = state.range(0);
  for (auto _ : state) {
    const auto figures = run_child("self_lookup:" + std::to_string(runs));
    state.counters["peak_rss_MiB"] = figures[0] / 1024.0;
  }
}

void BM_Window1MPeak(benchmark::State& state) {
  for (auto _ : state) {
    const auto f = run_child("window");
    if (f.size() != 5) std::abort();
    state.counters["before_MiB"] = f[0] / 1024.0;
    state.counters["peak_rss_MiB"] = f[1] / 1024.0;
    state.counters["decoded_MiB"] = f[2] / 1024.0;
    state.counters["peak_per_decoded"] = f[1] / f[2];
    // The heap's own growth over the run, without the mapped pages of the files it read.
    state.counters["heap_growth_per_decoded"] = (f[4] - f[3]) / f[2];
  }
}

// ---- The shell program under a budget -----------------------------------------------------

// The built program on a fresh folder, talked to through its standard streams.
class ShellProcess {
 public:
  explicit ShellProcess(uint64_t budget) : dir_(make_temp_dir("talvo-budget-rows")) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    const std::string data = (dir_ / "db").string();
    const std::string setting = std::string("TALVO_QUERY_MEMORY_BYTES=") + std::to_string(budget);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TALVO_QUERY_MEMORY_BYTES=")) env_text.push_back(*e);
    }
    env_text.push_back(setting);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {TALVO_BINARY, "--data", data.c_str(), "--json", nullptr};
    if (posix_spawn(&pid_, TALVO_BINARY, &actions, nullptr, const_cast<char**>(argv),
                    envp.data()) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
  }
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;
  ~ShellProcess() {
    if (in_ >= 0) finish();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  // Sends one line and returns the reply envelope (the first output line that starts with '{').
  std::string command(std::string_view line) {
    for (std::string_view part : {line, std::string_view("\n")}) {
      while (!part.empty()) {
        const ssize_t n = ::write(in_, part.data(), part.size());
        if (n <= 0) std::abort();
        part.remove_prefix(static_cast<size_t>(n));
      }
    }
    std::string reply;
    char* buf = nullptr;
    size_t cap = 0;
    for (ssize_t n; (n = ::getline(&buf, &cap, out_)) > 0;) {
      if (buf[0] == '{') {
        reply.assign(buf, static_cast<size_t>(n));
        break;
      }
    }
    std::free(buf);
    return reply;
  }

  // The program's resident set now, in MiB.
  double resident_mib() const { return status_mib("VmRSS: %lf"); }
  // The largest resident set the program has had, in MiB. (Its rusage at exit would not do: the
  // kernel carries the largest resident set across exec, so it would count this program's.)
  double peak_mib() const { return status_mib("VmHWM: %lf"); }

  // Ends the input and waits for the program, which must end with status 0.
  void finish() {
    ::close(in_);
    in_ = -1;
    std::fclose(out_);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "talvo did not end cleanly (status %d)\n", status);
      std::abort();
    }
  }

 private:
  // A "<name>: <kB> kB" line of the program's /proc status, in MiB.
  double status_mib(const char* format) const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, format, &kib) == 1) break;
    }
    std::fclose(f);
    return kib / 1024.0;
  }

  stdfs::path dir_;
  pid_t pid_ = -1;
  int in_ = -1;
  std::FILE* out_ = nullptr;
};

// `n` documents of ~1 KB in insertMany lines of 2,000.
void load_rows(ShellProcess& shell, int n) {
  for (int first = 0; first < n; first += 2000) {
    std::string line = "db.c.insertMany([";
    for (int i = first; i < std::min(n, first + 2000); ++i) {
      std::string s;
      char id[16];
      std::snprintf(id, sizeof id, "%06d", i);
      for (int r = 0; r < 166; ++r) s += id;
      line += std::string(i > first ? "," : "") + "{\"i\":" + std::to_string(i) +
              ",\"k\":" + std::to_string(i % 10) + ",\"s\":\"" + s + "\"}";
    }
    line += "])";
    if (shell.command(line).find("\"ok\":true") == std::string::npos) std::abort();
  }
}

// {"$concat": ["$s" x 100]}: a value of ~100 KB.
std::string built_value() {
  std::string v = R"({"$concat":[)";
  for (int i = 0; i < 100; ++i) v += std::string(i ? "," : "") + "\"$s\"";
  return v + "]}";
}

struct BudgetRow {
  const char* name;
  int documents;
  std::string command;  // empty: the documents and the count only
};

std::vector<BudgetRow> budget_rows() {
  const std::string v = built_value();
  const std::string window =
      R"(db.c.aggregate([{"$setWindowFields":{"sortBy":{"i":1},"output":{"w":{"$push":"$s",)"
      R"("window":{"documents":["unbounded","unbounded"]}}}}}]))";
  std::string doubling = "db.c.update({}, [";
  for (int i = 0; i < 18; ++i) {
    doubling += std::string(i ? "," : "") + R"({"$set":{"s":{"$concat":["$s","$s"]}}})";
  }
  doubling += "])";
  return {
      {"group_max", 2000, R"(db.c.aggregate([{"$group":{"_id":"$_id","m":{"$max":)" + v + "}}}])"},
      {"group_first", 2000,
       R"(db.c.aggregate([{"$group":{"_id":"$_id","m":{"$first":)" + v + "}}}])"},
      {"window_600", 600, window},
      {"window_20k", 20000, window},
      {"group_keys", 20000, R"(db.c.aggregate([{"$group":{"_id":)" + v + R"(,"n":{"$sum":1}}}]))"},
      {"literal_50mb", 2000,
       R"(db.c.aggregate([{"$project":{"x":{"$literal":")" + std::string(50 << 20, 'y') +
           "\"}}}])"},
      {"update_doubling", 2000, doubling},
      {"update_concat", 2000, R"(db.c.update({"i":{"$lt":200}}, [{"$set":{"t":)" + v + "}}])"},
      {"load_2k", 2000, ""},
      {"load_20k", 20000, ""},
  };
}

void BM_BudgetRowPeak(benchmark::State& state) {
  const BudgetRow row = budget_rows()[static_cast<size_t>(state.range(0))];
  state.SetLabel(row.name);
  for (auto _ : state) {
    ShellProcess shell(uint64_t{64} << 20);
    load_rows(shell, row.documents);
    const double before = shell.resident_mib();
    bool refused = false;
    if (!row.command.empty()) {
      const std::string reply = shell.command(row.command);
      refused = reply.find("needs more memory than the query memory budget") != std::string::npos;
    }
    if (shell.command("db.c.count({})").find("\"ok\":true") == std::string::npos) std::abort();
    state.counters["before_MiB"] = before;
    state.counters["peak_rss_MiB"] = shell.peak_mib();
    state.counters["refused"] = refused ? 1 : 0;
    shell.finish();
  }
}

void BM_ResidentAfterLargeQuery(benchmark::State& state) {
  for (auto _ : state) {
    ShellProcess shell(uint64_t{1} << 30);
    load_rows(shell, 20000);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = shell.resident_mib();
    const std::string reply = shell.command(
        R"(db.c.aggregate([{"$group":{"_id":"$k","m":{"$push":)" + built_value() + "}}}])");
    const double right_after = shell.resident_mib();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["before_MiB"] = before;
    state.counters["right_after_MiB"] = right_after;
    state.counters["after_5s_MiB"] = shell.resident_mib();
    state.counters["refused"] =
        reply.find("needs more memory than the query memory budget") != std::string::npos ? 1 : 0;
    state.counters["peak_rss_MiB"] = shell.peak_mib();
    shell.finish();
  }
}

BENCHMARK(BM_BudgetRowPeak)->DenseRange(0, 9)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentAfterLargeQuery)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelfLookupPeak)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Window1MPeak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]).starts_with(talvo::kChildFlag)) {
    const std::string_view kind = std::string_view(argv[1]).substr(talvo::kChildFlag.size());
    if (kind.starts_with("self_lookup:")) {
      return talvo::self_lookup_child(std::atoi(std::string(kind.substr(12)).c_str()), argv[2]);
    }
    if (kind == "window") return talvo::window_child(argv[2]);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
