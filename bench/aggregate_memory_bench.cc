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
// - issue_row/ROW: the built program with the budget at 64 MiB over a folder loaded once per run
//   of this program (issue_folder: 200,000 documents of ~1 KB in "c", 20,000 $densify partitions
//   in "d" and "d2", a chain of 100,000 documents of ~1 KB, "one"), a fresh process per row: once
//   it answers a ping the resident set is read (the baseline) and its high-water mark started
//   over (/proc/PID/clear_refs), then the row's one command. Reports the
//   baseline, the high-water mark above it (and over the budget), whether the command was
//   refused with the budget's error or answered, and its time. The rows: $addFields then $count,
//   $sort then $count, $fill locf, a self-$lookup on the unique field, $densify of 20,000
//   partitions x 45 then $count, the same with $sort, $densify by two fields then $group with
//   $push of "$t", $graphLookup along the 100,000 chain; command lines: a 25 MB pipeline update
//   ($concat of 5M "$s"), 50 MB and 100 MB aggregations (arrays of 10M and 20M "$s"), a 100 MB
//   pipeline update, a 100 MB $literal string.
// - after_failed_line: the program under `ulimit -v` 1 GiB (its default budget then 256 MiB) over
//   the same folder: a 100 MB insertMany line of 20M numbers, which runs out of memory, then
//   aggregate([{"$count": "c"}]) and a pipeline update (1 when answered), the resident set then,
//   a 100 MB aggregation line (refused for its size), and the two small commands again.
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
  AnonPeak()
      : sampler_([this] {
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

// The built program on a fresh folder (or on `data`, which it then leaves in place), talked to
// through its standard streams; with `address_space_kib`, under that address-space limit.
class ShellProcess {
 public:
  explicit ShellProcess(uint64_t budget, const stdfs::path& data_dir = {},
                        uint64_t address_space_kib = 0)
      : dir_(data_dir.empty() ? make_temp_dir("talvo-budget-rows") : stdfs::path()) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    const std::string data = data_dir.empty() ? (dir_ / "db").string() : data_dir.string();
    const std::string setting = std::string("TALVO_QUERY_MEMORY_BYTES=") + std::to_string(budget);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TALVO_QUERY_MEMORY_BYTES=")) env_text.push_back(*e);
    }
    env_text.push_back(setting);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string limit =
        "ulimit -v " + std::to_string(address_space_kib) + " && exec \"$0\" \"$@\"";
    const char* argv[] = {TALVO_BINARY, "--data", data.c_str(), "--json", nullptr};
    const char* limited[] = {"/bin/sh", "-c",         limit.c_str(), TALVO_BINARY,
                             "--data",  data.c_str(), "--json",      nullptr};
    const char* const* args = address_space_kib != 0 ? limited : argv;
    if (posix_spawn(&pid_, args[0], &actions, nullptr, const_cast<char**>(args), envp.data()) !=
        0) {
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
    if (!dir_.empty()) stdfs::remove_all(dir_, ec);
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
  // Starts the largest resident set over from the present one.
  void reset_peak() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/clear_refs").c_str(), "w");
    if (f == nullptr) std::abort();
    std::fputs("5", f);
    std::fclose(f);
  }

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

// ---- Every stage's documents and every command line under the budget -------------------

// The folder the line rows run over, loaded once per program run through the program itself:
// "c", 200,000 documents {"i", "p" (scrambled), "u" (unique, indexed), "k": i % 10, "q" (a
// number on every third, null elsewhere), "s" (~1 KB)}; "d", 20,000 partitions "p" of {"t": 0}
// and {"t": 44}; "d2", the same partitioned by "a" (p % 100) and "b" (p / 100); "chain", 100,000
// documents {"i", "next": i + 1, "s" (~1 KB)}; "one", {"i": 0}.
const stdfs::path& issue_folder() {
  // Removed when the program ends.
  struct Folder {
    stdfs::path root = make_temp_dir("talvo-issue-rows");
    ~Folder() {
      std::error_code ec;
      stdfs::remove_all(root, ec);
    }
  };
  static const Folder root;
  static const stdfs::path folder = [] {
    const stdfs::path dir = root.root / "db";
    ShellProcess shell(uint64_t{1} << 30, dir);
    auto run = [&](const std::string& line) {
      if (shell.command(line).find("\"ok\":true") == std::string::npos) std::abort();
    };
    for (int first = 0; first < 200000; first += 2000) {
      std::string c = "db.c.insertMany([", chain = "db.chain.insertMany([";
      for (int i = first; i < first + 2000; ++i) {
        std::string s;
        while (s.size() < 1000) s += std::to_string(1000000 + i);
        const std::string sep = i > first ? "," : "";
        c += sep + "{\"i\":" + std::to_string(i) +
             ",\"p\":" + std::to_string(int64_t{i} * 7919 % 200000) +
             ",\"u\":" + std::to_string(i) + ",\"k\":" + std::to_string(i % 10) +
             ",\"q\":" + (i % 3 == 0 ? std::to_string(i) : "null") + ",\"s\":\"" + s + "\"}";
        chain += sep + "{\"i\":" + std::to_string(i) + ",\"next\":" + std::to_string(i + 1) +
                 ",\"s\":\"" + s + "\"}";
      }
      run(c + "])");
      if (first < 100000) run(chain + "])");
    }
    for (int first = 0; first < 20000; first += 2000) {
      std::string d = "db.d.insertMany([", d2 = "db.d2.insertMany([";
      for (int p = first; p < first + 2000; ++p) {
        for (int t : {0, 44}) {
          const std::string sep = p > first || t > 0 ? "," : "";
          d += sep + "{\"p\":" + std::to_string(p) + ",\"t\":" + std::to_string(t) + "}";
          d2 += sep + "{\"a\":" + std::to_string(p % 100) + ",\"b\":" + std::to_string(p / 100) +
                ",\"t\":" + std::to_string(t) + "}";
        }
      }
      run(d + "])");
      run(d2 + "])");
    }
    run(R"(db.one.insert({"i":0}))");
    run(R"(db.c.createUniqueIndex("u"))");
    shell.finish();
    return dir;
  }();
  return folder;
}

// `n` copies of `item` separated by commas.
std::string items(std::string_view item, size_t n) {
  std::string out;
  out.reserve(n * (item.size() + 1));
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += item;
  }
  return out;
}

int reply_says_out_of_memory(const std::string& reply) {
  return reply.find("out of memory") != std::string::npos ? 1 : 0;
}

struct IssueRow {
  const char* name;
  std::string command;
};

std::vector<IssueRow> issue_rows() {
  const std::string densify_p =
      R"({"$densify":{"field":"t","partitionByFields":["p"],"range":{"step":1,"bounds":"full"}}})";
  const std::string densify_ab = R"({"$densify":{"field":"t","partitionByFields":["a","b"],)"
                                 R"("range":{"step":1,"bounds":"partition"}}})";
  return {
      {"add_fields_count", R"(db.c.aggregate([{"$addFields":{"z":1}},{"$count":"c"}]))"},
      {"sort_count", R"(db.c.aggregate([{"$sort":{"p":-1}},{"$count":"c"}]))"},
      {"fill_locf",
       R"(db.c.aggregate([{"$fill":{"sortBy":{"i":1},"output":{"q":{"method":"locf"}}}},)"
       R"({"$count":"c"}]))"},
      {"self_lookup_unique",
       R"(db.c.aggregate([{"$lookup":{"from":"c","localField":"u","foreignField":"u",)"
       R"("as":"m"}},{"$count":"c"}]))"},
      {"densify_count", "db.d.aggregate([" + densify_p + R"(,{"$count":"c"}]))"},
      {"densify_sort_count",
       "db.d.aggregate([" + densify_p + R"(,{"$sort":{"t":1}},{"$count":"c"}]))"},
      {"densify_two_group_push",
       "db.d2.aggregate([" + densify_ab + R"(,{"$group":{"_id":"$a","all":{"$push":"$t"}}}]))"},
      {"graph_lookup_chain",
       R"(db.one.aggregate([{"$graphLookup":{"from":"chain","startWith":"$i",)"
       R"("connectFromField":"next","connectToField":"i","as":"r"}}]))"},
      {"update_line_25mb",
       R"(db.c.update({"i":0}, [{"$set":{"t":{"$concat":[)" + items(R"("$s")", 5000000) + "]}}}])"},
      {"aggregate_line_50mb",
       R"(db.c.aggregate([{"$project":{"a":[)" + items(R"("$s")", 10000000) + "]}}]))"},
      {"aggregate_line_100mb",
       R"(db.c.aggregate([{"$project":{"a":[)" + items(R"("$s")", 20000000) + "]}}]))"},
      {"update_line_100mb", R"(db.c.update({"i":0}, [{"$set":{"t":{"$concat":[)" +
                                items(R"("$s")", 20000000) + "]}}}])"},
      {"literal_100mb", R"(db.c.aggregate([{"$project":{"x":{"$literal":")" +
                            std::string(100 << 20, 'y') + "\"}}}]))"},
  };
}

// One row in a fresh program over the loaded folder at a 64 MiB budget: once it answers a ping,
// its resident set is read (the baseline) and its high-water mark started over; then the row's
// command, and the high-water mark read after its reply (opening the collections the row reads
// is part of the row).
void BM_IssueRow(benchmark::State& state) {
  const IssueRow row = issue_rows()[static_cast<size_t>(state.range(0))];
  state.SetLabel(row.name);
  const stdfs::path& folder = issue_folder();
  for (auto _ : state) {
    ShellProcess shell(uint64_t{64} << 20, folder);
    if (shell.command("ping").find("\"ok\":true") == std::string::npos) std::abort();
    const double baseline = shell.resident_mib();
    shell.reset_peak();
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = shell.command(row.command);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double peak = shell.peak_mib();
    state.counters["baseline_MiB"] = baseline;
    state.counters["above_MiB"] = peak - baseline;
    state.counters["x_budget"] = (peak - baseline) / 64.0;
    state.counters["refused"] =
        reply.find("needs more memory than the query memory budget") != std::string::npos ? 1 : 0;
    state.counters["answered"] = reply.find("\"ok\":true") != std::string::npos ? 1 : 0;
    state.counters["seconds"] = seconds;
    // Every write a row makes is refused; the next command is answered.
    if (shell.command("db.c.count({})").find("\"ok\":true") == std::string::npos) std::abort();
    shell.finish();
  }
}

// Under a 1 GiB address-space limit (the default budget then: 256 MiB), a line that fails for
// want of memory (a 100 MB insertMany of 20M numbers), then a small aggregation and a pipeline
// update: 1 each when answered. Also a line refused for its size, and the same two after it.
void BM_AfterFailedLine(benchmark::State& state) {
  const stdfs::path& folder = issue_folder();
  for (auto _ : state) {
    ShellProcess shell(0, folder, uint64_t{1} << 20);
    const std::string failed =
        shell.command("db.scratch.insertMany([" + items("12345", 20000000) + "])");
    const std::string aggregate = shell.command(R"(db.one.aggregate([{"$count":"c"}]))");
    const std::string update =
        shell.command(R"(db.one.update({}, [{"$set":{"m":{"$concat":["a","b"]}}}]))");
    const double after = shell.resident_mib();
    const std::string refused = shell.command(R"(db.c.aggregate([{"$project":{"a":[)" +
                                              items(R"("$s")", 20000000) + "]}}]))");
    const std::string aggregate2 = shell.command(R"(db.one.aggregate([{"$count":"c"}]))");
    const std::string update2 =
        shell.command(R"(db.one.update({}, [{"$set":{"m":{"$concat":["c","d"]}}}]))");
    auto ok = [](const std::string& reply) {
      return reply.find("\"ok\":true") != std::string::npos ? 1 : 0;
    };
    state.counters["line_failed"] = reply_says_out_of_memory(failed);
    state.counters["aggregate_answered"] = ok(aggregate);
    state.counters["update_answered"] = ok(update);
    state.counters["resident_after_MiB"] = after;
    state.counters["large_line_refused"] = ok(refused) == 0 ? 1 : 0;
    state.counters["aggregate_answered_2"] = ok(aggregate2);
    state.counters["update_answered_2"] = ok(update2);
    shell.finish();
  }
}

BENCHMARK(BM_BudgetRowPeak)->DenseRange(0, 9)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IssueRow)->DenseRange(0, 12)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AfterFailedLine)->Iterations(1)->Unit(benchmark::kMillisecond);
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
