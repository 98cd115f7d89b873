/*
 * Puts a storage engine through random but repeatable schedules of writes and faults, then reopens
 * its folder and checks that what it holds is a state the writers may have left.
 * Schedule::from_seed draws a schedule from a seed, and run_schedule hands it to a Run, whose go()
 * sets up the collections, starts the threads, plans the fault, ends the engine, reopens the
 * folder and checks it. While it writes, each writer thread keeps a WriterModel that settle()
 * brings up to date from the outcome of its operations; the checks compare the reopened folder
 * with these models. The file gate, the yield hook, the race counters, the environment and
 * standard error belong to the whole process, so runs must follow one another, not overlap.
 */
#include "crash_harness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "util/json.h"
#include "util/thread.h"
#include "util/yield_point.h"

namespace talvo::crash {

namespace {

namespace stdfs = std::filesystem;
using Op = fs::FaultFs::Op;

// Transfers only move money between one writer's accounts, so the accounts of a writer add up to
// this times their number in any whole state: 3000 with three accounts. check_writer uses that sum
// to name a torn transfer.
constexpr int64_t kStartBalance = 1000;
// The most lines one run may print on standard error: a failing disk is reported once per
// state, not once per attempt.
constexpr uint64_t kMaxStderrLines = 80;
// The most times one message (digits aside) may come back in one run: one a collection, and a
// few changes of state.
constexpr uint64_t kMaxStderrRepeats = 10;

// Scrambles a 64-bit value so that neighbouring inputs, such as seeds 1 and 2, give unrelated
// outputs. The arithmetic is unsigned and wraps, and each step can be undone, so two different
// inputs never give the same output.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// One stream of random numbers of a schedule; `stream` tells the streams of one seed apart.
class Rng {
 public:
  // Stream 0 draws the schedule itself, 99 drives the checkpoint thread, 100 + w drives writer w
  // and 200 + w picks its probes. Because the streams are separate, a writer that stops early does
  // not change what the probes draw.
  Rng(uint64_t seed, uint64_t stream) : g_(mix(seed ^ mix(stream + 1))) {}
  uint64_t next() { return g_(); }
  // Gives 0 to n - 1. For n == 0 it gives 0 without drawing, which spares a division by zero but
  // also leaves the stream one number behind.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : g_() % n; }
  // chance(0) is never true and chance(100) always is; both still use up one draw, so later draws
  // stay in step whatever the percentage.
  bool chance(uint64_t percent) { return below(100) < percent; }
  // The container must not be empty: below(0) gives 0, and begin() of an empty container cannot be
  // read. The result refers into the container, so it has to be copied before the container
  // changes. Sets and maps work too, since std::advance walks them step by step.
  template <class C>
  auto pick(const C& c) -> decltype(*c.begin()) {
    auto it = c.begin();
    std::advance(it, static_cast<ptrdiff_t>(below(c.size())));
    return *it;
  }

 private:
  std::mt19937_64 g_;
};

const char* layout_name(Layout l) {
  switch (l) {
    case Layout::Memory:
      return "memory";
    case Layout::DiskFirst:
      return "disk-first";
    case Layout::Mixed:
      return "mixed";
  }
  return "?";
}

const char* op_name(Op op) {
  switch (op) {
    case Op::Open:
      return "open";
    case Op::Write:
      return "write";
    case Op::Fsync:
      return "flush";
    case Op::Rename:
      return "rename";
    case Op::Truncate:
      return "truncate";
    case Op::Remove:
      return "remove";
    case Op::Lock:
      return "lock";
    case Op::List:
      return "list";
  }
  return "?";
}

const char* ending_name(Ending e) {
  switch (e) {
    case Ending::Clean:
      return "clean close";
    case Ending::Kill:
      return "kill";
    case Ending::PowerLoss:
      return "power loss";
    case Ending::TornPowerLoss:
      return "torn power loss";
  }
  return "?";
}

// ---- The yield hook ----------------------------------------------------------------------------

std::atomic<uint64_t> g_yield_seed{0};
// Goes up once a run, so that a thread that lives through several runs notices the change and
// seeds its generator afresh.
std::atomic<uint32_t> g_yield_generation{0};
std::atomic<int> g_yield_permille{0};
std::atomic<int> g_yield_max_us{0};

// Holds the calling thread for a random moment at some yield points. Each thread draws from its
// own generator, seeded from the schedule and the thread's name, so a thread meets the same
// pauses in the same order whenever its schedule runs again.
void watch_races(const char* point);

void hold_a_moment(const char* point) {
  // Comes before the test of the permille, so the race counters also work in a schedule without
  // pauses.
  watch_races(point);
  if (g_yield_permille.load(std::memory_order_relaxed) == 0) return;
  thread_local uint32_t generation = 0;
  thread_local std::mt19937_64 rng;
  const uint32_t now = g_yield_generation.load(std::memory_order_relaxed);
  // The thread's copy starts at 0 and YieldScope raises the shared number before it sets the hook,
  // so the first yield point of a thread seeds its generator. The seed comes from the thread's
  // name, which therefore has to be set before the thread reaches a yield point.
  if (generation != now) {
    generation = now;
    rng.seed(mix(g_yield_seed.load(std::memory_order_relaxed) ^
                 std::hash<std::string>{}(current_thread_name())));
  }
  const uint64_t r = rng();
  // With a permille of 30, the remainders 0 to 29 out of 1000 pause, which is about 3 of 100
  // visits. A visit that does not pause has still used its draw.
  if (static_cast<int>(r % 1000) >= g_yield_permille.load(std::memory_order_relaxed)) return;
  // The length comes from the same draw, shifted so that it does not simply follow the remainder
  // tested above. It runs from 0 to the maximum inclusive; the + 1 keeps the divisor above zero
  // when the maximum is 0, and the length is then 0, a plain yield.
  const auto us =
      static_cast<int64_t>((r >> 20) % (static_cast<uint64_t>(g_yield_max_us.load()) + 1));
  if (us == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
}

// Stores the pause settings first and sets the hook last, so a thread that reaches a yield point
// through the hook finds them in place. go() turns the hook off before the checks; the destructor
// then only sets null again, and covers the early returns.
struct YieldScope {
  explicit YieldScope(const Schedule& s) {
    g_yield_seed = s.seed;
    g_yield_permille = s.yield_permille;
    g_yield_max_us = s.yield_max_us;
    ++g_yield_generation;
    set_yield_hook_for_testing(&hold_a_moment);
  }
  ~YieldScope() { off(); }
  void off() { set_yield_hook_for_testing(nullptr); }
};

// ---- Process state a run sets -------------------------------------------------------------------

// Sets environment variables for the run, and puts back what was there.
class EnvScope {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not outlive a change to the variable. An empty optional records that the variable was
    // not set, so the destructor unsets it instead of leaving it empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    // Goes backwards so that, for a name set twice, the oldest saved value is put back last and
    // stays.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Standard error sent to a file for the run; `take` reads what came since the last take.
class StderrCapture {
 public:
  explicit StderrCapture(const stdfs::path& file) : path_(file) {
    // Flushed before the descriptor changes, so text already buffered goes to the old standard
    // error and is not counted against the run.
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Descriptor 2 is replaced for the whole process, so output of engine threads lands in the
    // file as well. If the file cannot be opened, standard error stays where it was and take()
    // finds nothing to read.
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  // A copy would hold the same saved descriptor, restore it a second time and close it twice.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    // Flushed while descriptor 2 still points at the file, so that the run's last buffered text
    // does not slip out to the real standard error.
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    std::error_code ec;
    stdfs::remove(path_, ec);
  }
  // Opens the file afresh and skips what earlier calls returned: if the first take gave 120 bytes,
  // the next one starts at offset 120. go() relies on this to tell the text of setup, run, reopen
  // and checks apart.
  std::string take() {
    std::fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::string text{std::istreambuf_iterator<char>(in), {}};
    read_ += text.size();
    return text;
  }

 private:
  stdfs::path path_;
  int saved_ = -1;
  uint64_t read_ = 0;
};

// ---- The file gate of a run -----------------------------------------------------------------

// The name of the file behind `fd` (its last path component), or "?".
std::string file_of(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminating zero, so the name is built from the length it returns. A
  // failure gives -1 and ends as "?".
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "?";
  return stdfs::path(std::string(buf, static_cast<size_t>(n))).filename().string();
}

// Kept per thread because several threads may flush at once. The flush callback of go() reads it
// through flushing(), which names the right file only when the callback runs on the flushing
// thread, inside the base call.
thread_local std::string t_flushing;

// A fault gate that notes where its faults land, for the report: each call that fails while
// the process lives (a planned failure), and the file a thread is flushing when the power goes.
class NotingGate : public fs::FaultFs {
 public:
  // The file the calling thread is flushing now, or "" outside a flush.
  static const std::string& flushing() { return t_flushing; }
  // As good as a new gate, with no notes.
  void reset_all() {
    reset();
    noting_ = false;
    std::lock_guard hold(mu_);
    notes_.clear();
    order_.clear();
  }
  // Failures are noted between these two: from the fault's planning to the process's end.
  void start_noting() { noting_ = true; }
  void stop_noting() { noting_ = false; }
  // Each failed call once, in the order of their first failure, with how often it failed.
  std::vector<std::string> notes() const {
    std::lock_guard hold(mu_);
    std::vector<std::string> out;
    for (const std::string& note : order_) {
      // notes_ and order_ change together under mu_, so each text in order_ has its count here and
      // at() does not throw.
      const uint64_t n = notes_.at(note);
      out.push_back(n == 1 ? note : fmt::format("{} ({} times)", note, n));
    }
    return out;
  }

  // This override and those below let FaultFs make the call and then only look at the result, so
  // the engine gets what it would get without the notes.
  Result<size_t> pwrite(int fd, const void* buf, size_t len, uint64_t offset) override {
    return noted("write", fd, FaultFs::pwrite(fd, buf, len, offset));
  }
  Result<size_t> write(int fd, const void* buf, size_t len) override {
    return noted("write", fd, FaultFs::write(fd, buf, len));
  }
  Result<void> truncate(int fd, uint64_t len) override {
    return noted("truncate", fd, FaultFs::truncate(fd, len));
  }
  Result<void> fsync(int fd, bool data_only) override {
    // Set before the base call and cleared after it, because the flush callback wants the name
    // while the flush is under way. noted() looks the name up again from the descriptor.
    t_flushing = file_of(fd);
    auto r = FaultFs::fsync(fd, data_only);
    t_flushing.clear();
    return noted("flush", fd, std::move(r));
  }
  Result<void> rename(const fs::Path& from, const fs::Path& to) override {
    return noted("rename", from.filename().string() + " -> " + to.filename().string(),
                 FaultFs::rename(from, to));
  }
  Result<void> rename_no_replace(const fs::Path& from, const fs::Path& to) override {
    return noted("rename", from.filename().string() + " -> " + to.filename().string(),
                 FaultFs::rename_no_replace(from, to));
  }
  Result<void> remove(const fs::Path& path) override {
    return noted("remove", path.filename().string(), FaultFs::remove(path));
  }
  Result<void> sync_dir(const fs::Path& dir) override {
    t_flushing = "the folder";
    auto r = FaultFs::sync_dir(dir);
    t_flushing.clear();
    return noted("flush", std::string("the folder"), std::move(r));
  }

 private:
  // The overload for descriptors turns fd into a name only once a failure is to be noted, which
  // saves a readlink on each successful call. The other overload takes a name that is already
  // known and writes the note.
  template <class T>
  Result<T> noted(const char* op, int fd, Result<T> r) {
    if (r || !noting_) return r;
    return noted(op, file_of(fd), std::move(r));
  }
  template <class T>
  Result<T> noted(const char* op, const std::string& file, Result<T> r) {
    if (r || !noting_) return r;
    // Only what a plan makes fail (a file that is not there is the engine's own business).
    const auto* io = r.error().template get_if<EngineError::Io>();
    // Other kinds of error and other system codes go back to the caller without a note, so the
    // report lists only failures that look planned.
    if (io == nullptr || (io->error.os_code() != EIO && io->error.os_code() != ENOSPC)) return r;
    std::lock_guard hold(mu_);
    const std::string note = fmt::format("{} of {} failed", op, file);
    // The first failure of a text puts it in order_; later ones only raise the count. Three
    // failing writes to one file thus become a single line ending in "(3 times)".
    if (++notes_[note] == 1) order_.push_back(note);
    return r;
  }

  std::atomic<bool> noting_{false};
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> notes_;
  std::vector<std::string> order_;
};

// The gate every run of this process uses, made as good as new at each use: an installed gate
// is kept for the life of the process, and a new one at each run would keep what it learnt.
const std::shared_ptr<NotingGate>& fresh_gate() {
  static const std::shared_ptr<NotingGate> gate = std::make_shared<NotingGate>();
  // It is the same object each time, so this also wipes the notes of the run before; go() reads
  // them before it asks for a gate again.
  gate->reset_all();
  return gate;
}

// ---- Races seen at the yield points -------------------------------------------------------------

// Commits applied and not finished (records not yet live), and the checkpoints that flushed a
// store meanwhile: the race a power cut then makes visible. A checkpoint waits for the commits
// applied before it to settle, so the overlap can only be between a commit's settling (its id in
// the commit log) and its finish.
std::atomic<int> g_commits_unfinished{0};
std::atomic<uint64_t> g_checkpoints_in_gap{0};
// Compactions that wrote index files, and plain writes that began, while a commit was applied
// and not finished.
std::atomic<uint64_t> g_compactions_in_gap{0};
std::atomic<uint64_t> g_writes_in_gap{0};

// A commit counts as unfinished from "commit.applied" until "commit.finished" or "commit.failed";
// the other points are counted only while at least one commit is in that gap. The test and the
// count are separate steps, so the numbers are a hint for the report, and no verdict rests on
// them.
void watch_races(const char* point) {
  const std::string_view p(point);
  if (p == "commit.applied") {
    ++g_commits_unfinished;
  } else if (p == "commit.finished" || p == "commit.failed") {
    --g_commits_unfinished;
  } else if (p == "collection.store_flushed" && g_commits_unfinished.load() > 0) {
    ++g_checkpoints_in_gap;
  } else if (p == "compact.indexes" && g_commits_unfinished.load() > 0) {
    ++g_compactions_in_gap;
  } else if (p == "write.gate_taken" && g_commits_unfinished.load() > 0) {
    ++g_writes_in_gap;
  }
}

// ---- The model ---------------------------------------------------------------------------------

// A document as compared: member -> compact JSON text, "_id" included only where it is known.
using Fields = std::map<std::string, std::string>;
// A writer's documents: "<collection>/<tag>" -> fields.
using State = std::map<std::string, Fields>;

std::string account_name(int i) { return fmt::format("acct{}", i); }
std::string scratch_name(int w) { return fmt::format("s{}", w); }
std::string key_of(const std::string& collection, const std::string& tag) {
  return collection + "/" + tag;
}
// Cuts at the first slash, which is right because the collection names used here hold none. A key
// without a slash comes back whole.
std::string collection_of(const std::string& key) { return key.substr(0, key.find('/')); }

// Text that does not parse becomes a default JsonValue instead of an error, so the query and
// document texts built here must be well formed.
JsonValue parse(const std::string& text) {
  auto v = parse_json(text);
  return v ? std::move(*v) : JsonValue();
}

std::string fields_text(const Fields& f) {
  std::string out = "{";
  for (const auto& [k, v] : f) {
    if (out.size() > 1) out += ", ";
    out += k + ": " + v;
  }
  return out + "}";
}

// Reads the compact JSON text kept in Fields. A missing member counts as 0, and so does a quoted
// string, since strtoll stops at the quote.
int64_t number_of(const Fields& f, const char* member) {
  auto it = f.find(member);
  if (it == f.end()) return 0;
  return std::strtoll(it->second.c_str(), nullptr, 10);
}

// Everything one writer knows.
struct WriterModel {
  int w = 0;
  // Changes only in setup and in settle(), on success. Each operation works on a copy, so this
  // stays the last state the writer was told of.
  State acked;
  // The state its last write leaves when that write's outcome is unknown.
  std::optional<State> pending;
  std::string pending_what;
  // Keys an acknowledged write deleted (a scratch drop included), and values a write ever gave
  // to an indexed member ("<collection>.<member>" -> JSON texts).
  std::set<std::string> deleted;
  // Values are never taken out, even when no document holds them any more: check_indexes asks for
  // these too, to find index entries that outlived their document.
  std::map<std::string, std::set<std::string>> values;
  // The unique values of "docs": held now by an acknowledged document, and freed by a delete or
  // an update; the pending write's are set aside (their state is unknown).
  std::map<int64_t, std::string> live_u;  // value -> key
  std::set<int64_t> freed_u;
  // Filled together with `pending`. After an unknown outcome nobody can say whether these values
  // are taken or free, so probe_unique passes them over.
  std::set<int64_t> pending_u;
  // Goes up with each tag and never back, so a tag is not used twice in a run. That is why a
  // deleted key found again can only be an old document come back.
  uint64_t next_n = 0;
  int64_t next_u = 0;
  uint64_t next_k = 0;
  // Says whether the options file of the scratch collection was written since the last
  // acknowledged drop.
  bool scratch_has_bopts = false;

  std::string tag() { return fmt::format("{}.{}", w, next_n++); }
  // Writer 0 gets 0, 1, 2 and so on, writer 1 gets 1000000, 1000001 and so on. The ranges stay
  // apart as long as a writer takes fewer than a million values, so the only live values it can
  // collide with are its own.
  int64_t fresh_u() { return int64_t{w} * 1000000 + next_u++; }
  void note_value(const std::string& collection, const std::string& member,
                  const std::string& value) {
    values[collection + "." + member].insert(value);
  }
};

// ---- A run -------------------------------------------------------------------------------------

std::string layout_bopts(bool disk_first) {
  // A tiny compaction threshold: compaction by itself follows every few deletes and updates.
  return fmt::format(
      R"({{"disk_first": {}, "compress": false, "auto_compact": true, "compact_min_bytes": 1, )"
      R"("compact_dead_ratio": 0.2}})",
      disk_first ? "true" : "false");
}

// Serves for one go(): findings and models pile up in it, and the log is moved out at the end.
// While threads run, a writer changes only its own entry of models_; findings_ and log_ are shared
// and guarded by mu_. The schedule and the options are held by reference and must outlive the
// object.
class Run {
 public:
  Run(const Schedule& s, const RunOptions& o, stdfs::path dir)
      : s_(s), o_(o), dir_(std::move(dir)) {}

  Outcome go();

 private:
  // Writers.
  void writer(int w);
  void checkpointer();
  bool step(WriterModel& m, Rng& rng);
  // One operation's outcome: `after` is the state it leaves when it succeeds.
  enum class Expect : uint8_t { Success, Refusal };
  bool settle(WriterModel& m, const std::string& what, Expect expect, const Result<void>& r,
              State after, const std::set<int64_t>& touched_u,
              const std::function<void()>& on_success);
  void say(const std::string& line);
  void finding(const std::string& text);
  bool disk_first_of(const std::string& collection) const;
  void write_bopts(const std::string& collection);

  // Checks.
  bool check(Engine& e, bool probes);
  bool check_writer(const WriterModel& m, const State& found);
  bool check_indexes(Engine& e, const std::string& name, const std::vector<JsonValue>& docs);
  bool probe_unique(Engine& e);
  bool check_stderr(const std::string& text);
  bool check_rotated_logs();

  const Schedule& s_;
  const RunOptions& o_;
  stdfs::path dir_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<NotingGate> gate_;
  std::vector<WriterModel> models_;
  std::atomic<bool> cut_{false};  // the power went, or the run was killed
  std::string cut_file_;          // the file flushed when the power went
  std::atomic<bool> writers_done_{false};
  std::atomic<uint64_t> flushes_{0};
  std::atomic<uint64_t> acknowledged_{0};
  std::mutex mu_;  // guards findings_, log_ and the verbose stream
  std::vector<std::string> findings_;
  std::string log_;
};

bool Run::disk_first_of(const std::string& collection) const { return s_.disk_first(collection); }

// Written before the engine is asked to make the collection: by go() for the fixed ones, and by
// step() for a scratch collection, again after each acknowledged drop.
void Run::write_bopts(const std::string& collection) {
  std::ofstream out(dir_ / (collection + ".bopts"), std::ios::trunc);
  out << layout_bopts(disk_first_of(collection));
}

// The log is kept whether or not a verbose stream is given. The stream is flushed at each line, so
// the lines so far are out if the process dies in the middle of a run.
void Run::say(const std::string& line) {
  std::lock_guard hold(mu_);
  log_ += line;
  log_ += '\n';
  if (o_.verbose == nullptr) return;
  *o_.verbose << line << "\n";
  o_.verbose->flush();
}

// A single finding fails the run, since go() derives `passed` from findings_ alone. The first one
// becomes the headline of the failure.
void Run::finding(const std::string& text) {
  std::lock_guard hold(mu_);
  findings_.push_back(text);
  log_ += "FINDING: " + text + "\n";
  if (o_.verbose != nullptr) *o_.verbose << "FINDING: " << text << "\n";
}

// Turns the result of an operation into a change of the model, and returns whether the writer may
// go on. A success replaces `acked` by `after`; an unknown outcome keeps `after` as `pending`,
// next to the unchanged `acked`; an expected refusal changes nothing. The writer ends at its first
// unknown outcome, so a model never has more than one pending write.
bool Run::settle(WriterModel& m, const std::string& what, Expect expect, const Result<void>& r,
                 State after, const std::set<int64_t>& touched_u,
                 const std::function<void()>& on_success) {
  // Tested before the result, so that an "ok" that arrives after the cut is not taken for an
  // acknowledgement. An operation that had finished just before the cut may also end up here; that
  // only widens what the check accepts, as both states are then allowed.
  if (cut_.load()) {
    // The power went while it ran: the process went with it, and nobody heard its outcome
    // (what it returns now is read from files put back as the disk holds them).
    say(fmt::format("w{} {}: cut off ({})", m.w, what, r ? "ok" : r.error().display()));
    // A write that had to be refused leaves nothing behind either way, so `acked` stays the only
    // state allowed and no pending state is kept.
    if (expect == Expect::Success) {
      m.pending = std::move(after);
      m.pending_what = what;
      m.pending_u = touched_u;
    }
    return false;
  }
  if (r) {
    say(fmt::format("w{} {}: ok", m.w, what));
    if (expect == Expect::Refusal) {
      finding(fmt::format("unique index: writer {}'s {} was taken although the value is live", m.w,
                          what));
      return false;
    }
    acknowledged_.fetch_add(1);
    // Must come before on_success: the callbacks look up the new documents in `acked`, for
    // instance to add the "_id" of a plain insert.
    m.acked = std::move(after);
    if (on_success) on_success();
    return true;
  }
  const EngineError& e = r.error();
  say(fmt::format("w{} {}: {}", m.w, what, e.display()));
  if (e.is<EngineError::UniqueViolation>()) {
    // The refusal was the aim, and it leaves the documents as they were. `after` is dropped and
    // the writer goes on from `acked`.
    if (expect == Expect::Refusal) return true;
    finding(fmt::format("unique index: writer {}'s {} was refused as a duplicate: {}", m.w, what,
                        e.display()));
    return false;
  }
  // An Io error is what a planned failure leads to and is no finding by itself. Any other kind is
  // reported, and still the state is kept as unknown below.
  if (!e.is<EngineError::Io>()) {
    finding(fmt::format("unexpected error: writer {}'s {} failed with {}", m.w, what, e.display()));
  }
  // Failed or cut off: it may be there or not, but whole. The writer stops here, so that no
  // later write builds on an outcome nobody knows.
  if (expect == Expect::Success) {
    // From here on check_writer accepts `acked` or this state, each as a whole, and nothing in
    // between.
    m.pending = std::move(after);
    m.pending_what = what;
    m.pending_u = touched_u;
  }
  return false;
}

// One operation of writer `m`; false when the writer stops.
bool Run::step(WriterModel& m, Rng& rng) {
  Engine& e = *engine_;
  const std::string w = std::to_string(m.w);
  // Own live documents of "docs", by key.
  std::vector<std::string> docs;
  for (const auto& [key, f] : m.acked) {
    if (collection_of(key) == "docs") docs.push_back(key);
  }
  // Works only for documents whose "_id" is in `acked`; for a missing one number_of would give 0.
  // The callbacks of the inserts and the setup see to it that it is there.
  auto id_of = [&](const std::string& key) {
    return static_cast<uint64_t>(number_of(m.acked.at(key), "_id"));
  };
  auto by_id = [](uint64_t id) { return parse(fmt::format(R"({{"_id": {}}})", id)); };
  // The model expects an update that writes a document to raise its "_version" by exactly one;
  // inserts start at 1.
  auto bump = [](Fields& f) { f["_version"] = std::to_string(number_of(f, "_version") + 1); };

  // The ranges of the roll: 0-29 transfer, 30-47 insert, 48-61 update, 62-71 delete, 72-79
  // transaction on "docs", 80-87 scratch insert, 88-91 scratch drop, 92-94 scratch index, 95-99
  // compaction. The three kinds from 48 to 79 need a document to work on; without one, the next
  // line sends the roll to 30, the insert.
  uint64_t roll = rng.below(100);
  if (docs.empty() && roll >= 48 && roll < 80) roll = 30;  // nothing to change yet: insert
  const int64_t v = static_cast<int64_t>(rng.below(10));

  if (roll < 30) {
    // A transfer between the writer's accounts in two or three collections, sometimes with a
    // receipt inserted into "docs" under the unique index and one of its documents deleted.
    std::vector<int> cols(static_cast<size_t>(s_.accounts));
    for (int k = 0; k < s_.accounts; ++k) cols[static_cast<size_t>(k)] = k;
    // The shuffle gets a generator of its own, seeded by one draw, so it uses up a single number
    // of the writer's stream however many accounts there are.
    std::shuffle(cols.begin(), cols.end(), std::mt19937_64(rng.next()));
    // With three accounts, half of the transfers touch all three and half only two, so commits of
    // both widths occur.
    if (s_.accounts == 3 && rng.chance(50)) cols.pop_back();
    if (s_.accounts == 2 || cols.size() == 2) cols.resize(2);
    const int64_t amount = 1 + static_cast<int64_t>(rng.below(50));
    State after = m.acked;
    std::set<int64_t> touched;
    const uint64_t tx = e.begin_transaction();
    std::string what = fmt::format("transfer of {} from {}", amount, account_name(cols[0]));
    for (size_t k = 0; k < cols.size(); ++k) {
      const std::string name = account_name(cols[k]);
      const std::string key = key_of(name, w + ".acct");
      // The first account pays for all the others, so the changes add up to zero. For cols {2, 0,
      // 1} and an amount of 20: acct2 gets -40, acct0 and acct1 get +20 each. Nothing stops a
      // balance from falling below zero.
      const int64_t delta = k == 0 ? -amount * static_cast<int64_t>(cols.size() - 1) : amount;
      if (k != 0) what += " to " + name;
      Fields& f = after.at(key);
      f["bal"] = std::to_string(number_of(f, "bal") + delta);
      bump(f);
      // When a step inside the transaction fails, it is rolled back and the writer stops. Nothing
      // was committed, so there is no pending state and `acked` alone must be found later.
      if (!e.tx_update(tx, name, by_id(static_cast<uint64_t>(number_of(f, "_id"))),
                       parse(fmt::format(R"({{"$inc": {{"bal": {}}}}})", delta)))) {
        (void)e.rollback_transaction(tx);
        return false;
      }
    }
    std::optional<std::string> deleted;
    if (!docs.empty() && rng.chance(20)) deleted = rng.pick(docs);
    Expect expect = Expect::Success;
    std::optional<std::pair<int64_t, std::string>> receipt;
    if (rng.chance(40)) {
      int64_t u = m.fresh_u();
      std::vector<int64_t> others;  // live values the commit leaves in place
      for (const auto& [value, key] : m.live_u) {
        // The value of the document that this same commit deletes is left out: the commit frees
        // it, so taking it would not be a sure refusal.
        if (!deleted || key != *deleted) others.push_back(value);
      }
      if (!others.empty() && rng.chance(10)) {
        u = rng.pick(others);
        // The refusal is expected of the commit as a whole. The transfer must then leave no trace
        // either, which holds because settle() throws `after` away with the new balances in it.
        expect = Expect::Refusal;
      } else if (!m.freed_u.empty() && rng.chance(30)) {
        u = rng.pick(m.freed_u);
      }
      const std::string tag = m.tag();
      const std::string key = key_of("docs", tag);
      touched.insert(u);
      receipt.emplace(u, key);
      what += fmt::format(" with receipt u={}", u);
      auto id =
          e.tx_insert(tx, "docs",
                      parse(fmt::format(R"({{"w": {}, "t": "{}", "v": {}, "u": {}, "amt": {}}})", w,
                                        tag, v, u, amount)));
      if (!id) {
        (void)e.rollback_transaction(tx);
        return false;
      }
      // The values are JSON text, hence the quotes around the tag. tx_insert hands out the id
      // before the commit, so, unlike for a plain insert, the state holds the "_id" even if the
      // commit's outcome stays unknown.
      after[key] = Fields{{"w", w},
                          {"t", fmt::format("\"{}\"", tag)},
                          {"v", std::to_string(v)},
                          {"u", std::to_string(u)},
                          {"amt", std::to_string(amount)},
                          {"_version", "1"},
                          {"_id", std::to_string(*id)}};
    }
    if (deleted) {
      // Read before the document is erased from `after`, which happens once tx_delete has
      // succeeded.
      touched.insert(number_of(after.at(*deleted), "u"));
      if (!e.tx_delete(tx, "docs", by_id(id_of(*deleted)))) {
        (void)e.rollback_transaction(tx);
        return false;
      }
      after.erase(*deleted);
      what += " deleting " + *deleted;
    }
    const Result<void> r = e.commit_and_release_locks(tx);
    return settle(m, what, expect, r, std::move(after), touched, [&] {
      for (int c : cols) {
        const std::string name = account_name(c);
        // Recording the new balance lets check_indexes ask for it even after a later transfer has
        // replaced it.
        m.note_value(name, "bal", m.acked.at(key_of(name, w + ".acct")).at("bal"));
      }
      if (receipt) {
        m.live_u[receipt->first] = receipt->second;
        m.freed_u.erase(receipt->first);
        m.note_value("docs", "u", std::to_string(receipt->first));
        m.note_value("docs", "v", std::to_string(v));
      }
      if (deleted) {
        m.deleted.insert(*deleted);
        // live_u is keyed by value, so the entry of the deleted document is found by its key. A
        // document holds one "u", so the walk can stop at the first match, which it must do anyway
        // once it has erased at the iterator.
        for (auto it = m.live_u.begin(); it != m.live_u.end(); ++it) {
          if (it->second == *deleted) {
            m.freed_u.insert(it->first);
            m.live_u.erase(it);
            break;
          }
        }
      }
    });
  }

  if (roll < 48) {
    // A plain insert under the unique index: a fresh value, a freed one, or (refused) a live one.
    int64_t u = m.fresh_u();
    Expect expect = Expect::Success;
    // About one insert in eight aims at a refusal, once a live value exists. A freed value is
    // tried in 40 of 100 of the remaining cases, to see that the index lets go of values that were
    // deleted or changed.
    if (!m.live_u.empty() && rng.chance(12)) {
      u = rng.pick(m.live_u).first;
      expect = Expect::Refusal;
    } else if (!m.freed_u.empty() && rng.chance(40)) {
      u = rng.pick(m.freed_u);
    }
    const std::string tag = m.tag();
    const std::string key = key_of("docs", tag);
    State after = m.acked;
    // No "_id" here, because insert() gives it only on return. If the outcome stays unknown it is
    // never filled in, and check_writer leaves the member out of the comparison.
    after[key] = Fields{{"w", w},
                        {"t", fmt::format("\"{}\"", tag)},
                        {"v", std::to_string(v)},
                        {"u", std::to_string(u)},
                        {"_version", "1"}};
    auto id = e.insert(
        "docs", parse(fmt::format(R"({{"w": {}, "t": "{}", "v": {}, "u": {}}})", w, tag, v, u)));
    Result<void> r;
    if (!id) r = fail(id.error());
    // The callback runs before settle() returns, so it may refer to the locals here. It reads `id`
    // only on success, when there is a value in it.
    return settle(m, fmt::format("insert {} u={}", key, u), expect, r, std::move(after), {u}, [&] {
      m.acked.at(key)["_id"] = std::to_string(*id);
      m.live_u[u] = key;
      m.freed_u.erase(u);
      m.note_value("docs", "u", std::to_string(u));
      m.note_value("docs", "v", std::to_string(v));
    });
  }

  if (roll < 62) {
    // An update of one document: its plain indexed member, or its unique one to a fresh value, a
    // freed one or (refused) a value another of its documents holds.
    const std::string key = rng.pick(docs);
    const int64_t old_u = number_of(m.acked.at(key), "u");
    State after = m.acked;
    Fields& f = after.at(key);
    Expect expect = Expect::Success;
    std::string set;
    std::optional<int64_t> new_u;
    if (rng.chance(40)) {
      int64_t u = m.fresh_u();
      // The loop below ends only because more than one value is live: at least one of them differs
      // from old_u.
      if (m.live_u.size() > 1 && rng.chance(25)) {
        do {
          u = rng.pick(m.live_u).first;
        } while (u == old_u);
        expect = Expect::Refusal;
      } else if (!m.freed_u.empty() && rng.chance(40)) {
        u = rng.pick(m.freed_u);
      }
      new_u = u;
      set = fmt::format(R"("u": {})", u);
      f["u"] = std::to_string(u);
    } else {
      set = fmt::format(R"("v": {})", v);
      f["v"] = std::to_string(v);
    }
    // Setting "v" to the number it already holds changes nothing: update_one must then report 0
    // documents and "_version" stays. From 4 to 7 it must report 1, and the version goes up by
    // one.
    const bool changes = after.at(key) != m.acked.at(key);
    if (changes) bump(f);
    auto n =
        e.update_one("docs", by_id(id_of(key)), parse(fmt::format(R"({{"$set": {{{}}}}})", set)));
    Result<void> r;
    if (!n) {
      r = fail(n.error());
    } else if (*n != (changes ? 1u : 0u) && expect == Expect::Success && !cut_.load()) {
      finding(fmt::format("unexpected outcome: writer {}'s update of {} wrote {} documents", m.w,
                          key, *n));
      return false;
    }
    // Both values are uncertain if the outcome is: the old one may still be held, the new one may
    // already be.
    std::set<int64_t> touched{old_u};
    if (new_u) touched.insert(*new_u);
    return settle(m, fmt::format("update {} set {}", key, set), expect, r, std::move(after),
                  touched, [&] {
                    if (new_u && *new_u != old_u) {
                      m.live_u.erase(old_u);
                      m.freed_u.insert(old_u);
                      m.live_u[*new_u] = key;
                      m.freed_u.erase(*new_u);
                      m.note_value("docs", "u", std::to_string(*new_u));
                    } else if (!new_u) {
                      m.note_value("docs", "v", std::to_string(v));
                    }
                  });
  }

  if (roll < 72) {
    // A plain delete.
    const std::string key = rng.pick(docs);
    const int64_t u = number_of(m.acked.at(key), "u");
    State after = m.acked;
    after.erase(key);
    auto n = e.remove("docs", by_id(id_of(key)), true);
    Result<void> r;
    if (!n) {
      r = fail(n.error());
    } else if (*n != 1 && !cut_.load()) {
      // The document is acknowledged and only this writer changes it, so a delete that does not
      // report exactly one document means that it had gone before.
      finding(fmt::format("acknowledged document lost: writer {}'s delete of {} found nothing", m.w,
                          key));
      return false;
    }
    return settle(m, "delete " + key, Expect::Success, r, std::move(after), {u}, [&] {
      m.deleted.insert(key);
      m.live_u.erase(u);
      m.freed_u.insert(u);
    });
  }

  if (roll < 80) {
    // A transaction over "docs" alone: one document's plain member changed, another deleted,
    // a new one inserted.
    State after = m.acked;
    std::set<int64_t> touched;
    const uint64_t tx = e.begin_transaction();
    const std::string changed = rng.pick(docs);
    // Always a new value, so that the update writes a new version whatever the commit's rule
    // for an update that changes nothing.
    const int64_t nv = (number_of(m.acked.at(changed), "v") + 1 + v % 9) % 10;
    {
      Fields& f = after.at(changed);
      // nv lies 1 to 9 steps past the old value, modulo 10, so it cannot equal it. With an old
      // value of 3 and v = 8: (3 + 1 + 8) % 10 = 2.
      f["v"] = std::to_string(nv);
      bump(f);
      if (!e.tx_update(tx, "docs", by_id(id_of(changed)),
                       parse(fmt::format(R"({{"$set": {{"v": {}}}}})", nv)))) {
        (void)e.rollback_transaction(tx);
        return false;
      }
    }
    std::optional<std::string> deleted;
    // Needs two documents, or the loop that looks for one other than `changed` would not end.
    // Keeping them apart means no document is both updated and deleted in the transaction.
    if (docs.size() > 1 && rng.chance(60)) {
      do {
        deleted = rng.pick(docs);
      } while (*deleted == changed);
      touched.insert(number_of(after.at(*deleted), "u"));
      after.erase(*deleted);
      if (!e.tx_delete(tx, "docs", by_id(id_of(*deleted)))) {
        (void)e.rollback_transaction(tx);
        return false;
      }
    }
    // Only fresh values here, so this commit has no reason to be refused as a duplicate, and it
    // settles with Expect::Success.
    const int64_t u = m.fresh_u();
    const std::string tag = m.tag();
    const std::string key = key_of("docs", tag);
    touched.insert(u);
    auto id = e.tx_insert(
        tx, "docs",
        parse(fmt::format(R"({{"w": {}, "t": "{}", "v": {}, "u": {}}})", w, tag, v, u)));
    if (!id) {
      (void)e.rollback_transaction(tx);
      return false;
    }
    after[key] = Fields{{"w", w},
                        {"t", fmt::format("\"{}\"", tag)},
                        {"v", std::to_string(v)},
                        {"u", std::to_string(u)},
                        {"_version", "1"},
                        {"_id", std::to_string(*id)}};
    const Result<void> r = e.commit_and_release_locks(tx);
    std::string what =
        fmt::format("transaction on docs: set v={} in {}, insert {}", nv, changed, key);
    if (deleted) what += ", delete " + *deleted;
    return settle(m, what, Expect::Success, r, std::move(after), touched, [&] {
      m.note_value("docs", "v", std::to_string(nv));
      m.note_value("docs", "v", std::to_string(v));
      m.note_value("docs", "u", std::to_string(u));
      m.live_u[u] = key;
      if (deleted) {
        m.deleted.insert(*deleted);
        for (auto it = m.live_u.begin(); it != m.live_u.end(); ++it) {
          if (it->second == *deleted) {
            m.freed_u.insert(it->first);
            m.live_u.erase(it);
            break;
          }
        }
      }
    });
  }

  const std::string scratch = scratch_name(m.w);
  if (roll < 88) {
    // An insert into the writer's scratch collection, which creates it again after a drop.
    if (!m.scratch_has_bopts) {
      // The options file has to be there before the insert below makes the collection.
      write_bopts(scratch);
      m.scratch_has_bopts = true;
    }
    const std::string tag = m.tag();
    const std::string key = key_of(scratch, tag);
    // Runs through 0 to 6 again and again, so once there are more than seven documents some share
    // a value and an index entry has to hold several ids.
    const uint64_t k = m.next_k++ % 7;
    State after = m.acked;
    after[key] = Fields{
        {"w", w}, {"t", fmt::format("\"{}\"", tag)}, {"k", std::to_string(k)}, {"_version", "1"}};
    auto id =
        e.insert(scratch, parse(fmt::format(R"({{"w": {}, "t": "{}", "k": {}}})", w, tag, k)));
    Result<void> r;
    if (!id) r = fail(id.error());
    return settle(m, "insert " + key, Expect::Success, r, std::move(after), {}, [&] {
      m.acked.at(key)["_id"] = std::to_string(*id);
      m.note_value(scratch, "k", std::to_string(k));
    });
  }

  if (roll < 92) {
    // The scratch collection dropped (every document of it must stay gone).
    State after = m.acked;
    std::vector<std::string> gone;
    for (const auto& [key, f] : m.acked) {
      if (collection_of(key) == scratch) gone.push_back(key);
    }
    for (const std::string& key : gone) after.erase(key);
    const Result<void> r = e.drop_collection(scratch);
    return settle(m, "drop " + scratch, Expect::Success, r, std::move(after), {}, [&] {
      // The keys were gathered from `acked` before the drop. Once the drop is acknowledged, one of
      // them found again is reported as a deleted document back.
      m.deleted.insert(gone.begin(), gone.end());
      m.scratch_has_bopts = false;
    });
  }

  if (roll < 95) {
    // An index on the scratch collection (creating the collection when it was dropped).
    if (!m.scratch_has_bopts) {
      write_bopts(scratch);
      m.scratch_has_bopts = true;
    }
    const Result<void> r = e.create_index(scratch, "k");
    // An index changes no document, so the state after it is `acked` itself. If it fails, both
    // allowed states are the same. The empty callback is passed over by settle().
    return settle(m, "index " + scratch + ".k", Expect::Success, r, m.acked, {}, {});
  }

  // A compaction asked for by name.
  const std::string name =
      rng.chance(50) ? std::string("docs") : account_name(static_cast<int>(rng.below(s_.accounts)));
  auto c = e.compact(name);
  Result<void> r;
  if (!c) r = fail(c.error());
  // A compaction must leave each document as it was, so the expected state is `acked`, whatever
  // the outcome.
  return settle(m, "compact " + name, Expect::Success, r, m.acked, {}, {});
}

void Run::writer(int w) {
  // Comes first, because the pauses of this thread are seeded from its name at the first yield
  // point it meets.
  set_current_thread_name(fmt::format("crash-w{}", w));
  WriterModel& m = models_[static_cast<size_t>(w)];
  Rng rng(s_.seed, 100 + static_cast<uint64_t>(w));
  // Ends after the planned number of operations, at a cut, or when step() reports that the writer
  // must not build on its last outcome.
  for (int i = 0; i < s_.ops && !cut_.load(); ++i) {
    if (!step(m, rng)) break;
  }
}

void Run::checkpointer() {
  set_current_thread_name("crash-ckpt");
  Rng rng(s_.seed, 99);
  // Waits 0 to 2999 microseconds between checkpoints. go() joins this thread before it releases
  // engine_, so the pointer stays valid throughout the loop.
  while (!writers_done_.load() && !cut_.load()) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng.below(3000)));
    engine_->checkpoint_logs_for_testing();
  }
}

// ---- Checks ------------------------------------------------------------------------------------

bool Run::check_writer(const WriterModel& m, const State& found) {
  // The "_id" of a document whose insert was not acknowledged (or came with a commit) is not
  // known: compared without it.
  auto comparable = [](const State& want, const State& got) {
    // Equal sizes and each wanted key found together mean that the two key sets are the same; a
    // surplus document cannot slip through.
    if (want.size() != got.size()) return false;
    for (const auto& [key, f] : want) {
      auto it = got.find(key);
      if (it == got.end()) return false;
      Fields g = it->second;
      // Only the wanted side decides: if the model does not know the id, the one found is left
      // out, and any other difference still counts.
      if (!f.contains("_id")) g.erase("_id");
      if (g != f) return false;
    }
    return true;
  };
  // These two tests are the whole verdict. A write must be there completely or not at all, so a
  // mixture of `acked` and `pending` passes neither. What follows only works out how to describe
  // the mismatch.
  if (comparable(m.acked, found)) return true;
  if (m.pending && comparable(*m.pending, found)) return true;

  std::vector<std::string> lines;
  int64_t total = 0;
  int accounts = 0;
  for (const auto& [key, f] : found) {
    if (collection_of(key).starts_with("acct")) {
      total += number_of(f, "bal");
      ++accounts;
    }
  }
  // The sum says something only when all accounts were found; a missing one is reported as a lost
  // document. With two accounts, 980 and 1000 add up to 1980 instead of 2000: the payment was
  // kept, the receipt of it was not.
  if (accounts == s_.accounts && total != kStartBalance * s_.accounts) {
    lines.push_back(fmt::format("transfer torn: writer {}'s accounts hold {} in all, not {}", m.w,
                                total, kStartBalance * s_.accounts));
  }
  for (const auto& [key, f] : m.acked) {
    auto it = found.find(key);
    if (it == found.end()) {
      const bool gone_by_pending = m.pending && !m.pending->contains(key);
      lines.push_back(fmt::format("acknowledged document lost: {} {}{}", key, fields_text(f),
                                  gone_by_pending ? " (the unknown write would delete it)" : ""));
      continue;
    }
    Fields g = it->second;
    if (!f.contains("_id")) g.erase("_id");
    if (g != f) {
      // True when this document looks as the unknown write would leave it. As the state as a whole
      // did not match `pending`, other parts of that write must be missing or different.
      const bool pending_says = m.pending && m.pending->contains(key) && [&] {
        Fields p = m.pending->at(key);
        Fields gg = it->second;
        if (!p.contains("_id")) gg.erase("_id");
        return gg == p;
      }();
      lines.push_back(fmt::format(
          "{}: {} is {}, acknowledged as {}",
          pending_says ? "unacknowledged write there in part" : "acknowledged document changed",
          key, fields_text(it->second), fields_text(f)));
    }
  }
  for (const auto& [key, f] : found) {
    if (m.acked.contains(key)) continue;
    if (m.deleted.contains(key)) {
      lines.push_back(fmt::format("deleted document back: {} {}", key, fields_text(f)));
    } else if (m.pending && m.pending->contains(key)) {
      lines.push_back(
          fmt::format("unacknowledged write there in part: {} {}", key, fields_text(f)));
    } else {
      lines.push_back(fmt::format("document nobody wrote: {} {}", key, fields_text(f)));
    }
  }
  std::string text = fmt::format("writer {}'s documents match no state it may be in", m.w);
  if (m.pending) text += fmt::format(" (its last write, outcome unknown: {})", m.pending_what);
  // Moves a torn transfer to the front, as the first line gives the finding its headline and only
  // eight lines are shown.
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.starts_with("transfer") > b.starts_with("transfer");
  });
  for (size_t i = 0; i < lines.size() && i < 8; ++i) text += "\n  " + lines[i];
  if (lines.size() > 8) text += fmt::format("\n  ... {} more", lines.size() - 8);
  // The headline is the first line up to its colon, such as "transfer torn", followed by the full
  // text, so that findings start with their kind. Without any line the text stands alone.
  finding(lines.empty() ? text : lines.front().substr(0, lines.front().find(':')) + ": " + text);
  return false;
}

// Compares what the indexes answer with `docs`, the result of a find without conditions on the
// same collection. Queries on indexed members must give the same ids and counts, and a sorted find
// must also keep the order.
bool Run::check_indexes(Engine& e, const std::string& name, const std::vector<JsonValue>& docs) {
  auto indexes = e.list_indexes(name);
  if (!indexes) {
    finding(fmt::format("read failed: the indexes of {}: {}", name, indexes.error().display()));
    return false;
  }
  bool ok = true;
  for (const IndexInfo& info : *indexes) {
    if (info.index_type != "field" && info.index_type != "unique") continue;
    if (info.fields.size() != 1) continue;
    const std::string& member = info.fields[0];
    // value -> ids holding it, by scan.
    std::map<std::string, std::set<uint64_t>> scan;
    for (const JsonValue& d : docs) {
      const JsonValue* x = d.get(member);
      // A document without the member belongs to no value and is not expected in any answer below.
      if (x == nullptr) continue;
      scan[to_json_compact(*x)].insert(*d.get("_id")->as_u64());
    }
    std::set<std::string> values;
    for (const auto& [value, ids] : scan) values.insert(value);
    // Adds the values that writers once stored. If a balance went from 1000 to 980, the scan knows
    // only 980; asking for 1000 as well shows whether the old index entry is gone.
    for (const WriterModel& m : models_) {
      if (auto it = m.values.find(name + "." + member); it != m.values.end()) {
        values.insert(it->second.begin(), it->second.end());
      }
    }
    for (const std::string& value : values) {
      // A value that no document holds any more gets an empty set, so find must return nothing and
      // count must say 0.
      const std::set<uint64_t> want = scan.count(value) ? scan.at(value) : std::set<uint64_t>{};
      if (info.unique && want.size() > 1) {
        finding(fmt::format("unique index: {}.{} = {} is held by {} documents", name, member, value,
                            want.size()));
        ok = false;
      }
      const JsonValue query = parse(fmt::format(R"({{"{}": {}}})", member, value));
      auto found = e.find(name, query, {});
      auto counted = e.count(name, query);
      if (!found || !counted) {
        finding(fmt::format("read failed: {} {}: {}", name, to_json_compact(query),
                            (!found ? found.error() : counted.error()).display()));
        return false;
      }
      std::set<uint64_t> ids;
      for (const JsonValue& d : *found) ids.insert(*d.get("_id")->as_u64());
      if (ids != want || *counted != want.size()) {
        finding(fmt::format(
            "index differs from scan: {} {} finds {} documents and counts {}, a scan finds {}",
            name, to_json_compact(query), ids.size(), *counted, want.size()));
        ok = false;
      }
    }
  }
  // A composite index (a, b): a find on each value of a, sorted by b, walks it; it must give
  // the documents a scan gives, each once, in b's order.
  for (const IndexInfo& info : *indexes) {
    if (info.index_type != "composite" || info.fields.size() != 2) continue;
    const std::string& first = info.fields[0];
    const std::string& second = info.fields[1];
    std::map<std::string, std::set<uint64_t>> scan;
    for (const JsonValue& d : docs) {
      const JsonValue* x = d.get(first);
      if (x != nullptr) scan[to_json_compact(*x)].insert(*d.get("_id")->as_u64());
    }
    auto sorted = FindOptions::from_json(parse(fmt::format(R"({{"sort": {{"{}": 1}}}})", second)));
    for (const auto& [value, want] : scan) {
      const JsonValue query = parse(fmt::format(R"({{"{}": {}}})", first, value));
      auto found = e.find(name, query, *sorted);
      if (!found) {
        finding(fmt::format("read failed: {} {}: {}", name, to_json_compact(query),
                            found.error().display()));
        ok = false;
        continue;
      }
      std::set<uint64_t> ids;
      bool in_order = true;
      std::optional<int64_t> last;
      for (const JsonValue& d : *found) {
        ids.insert(*d.get("_id")->as_u64());
        const JsonValue* b = d.get(second);
        const std::optional<int64_t> now = b != nullptr ? b->as_i64() : std::nullopt;
        // Documents without a whole number in the second member are passed over, so only
        // neighbouring known values are compared. Equal values are in order.
        if (now && last && *now < *last) in_order = false;
        if (now) last = now;
      }
      // The size of the result is compared besides the ids, because the set swallows a document
      // that the index walk returns twice.
      if (ids != want || found->size() != want.size() || !in_order) {
        finding(fmt::format("composite index differs from scan: {} {} sorted by {} finds {} "
                            "documents ({} distinct{}), a scan finds {}",
                            name, to_json_compact(query), second, found->size(), ids.size(),
                            in_order ? "" : ", out of order", want.size()));
        ok = false;
      }
    }
  }
  auto all = e.count(name, parse("{}"));
  if (all && *all != docs.size()) {
    finding(fmt::format("index differs from scan: {} counts {} documents, a scan finds {}", name,
                        *all, docs.size()));
    ok = false;
  }
  return ok;
}

// In the reopened engine: a few live unique values of each writer must be refused, a few freed
// ones taken (then removed again). Values the unknown write touched are left out.
bool Run::probe_unique(Engine& e) {
  bool ok = true;
  for (const WriterModel& m : models_) {
    // A stream of its own makes the choice of probes depend on the seed and the surviving values,
    // not on how many numbers the writer used up.
    Rng rng(s_.seed, 200 + static_cast<uint64_t>(m.w));
    std::vector<int64_t> live, freed;
    for (const auto& [u, key] : m.live_u) {
      if (!m.pending_u.contains(u)) live.push_back(u);
    }
    for (int64_t u : m.freed_u) {
      if (!m.pending_u.contains(u) && !m.live_u.contains(u)) freed.push_back(u);
    }
    std::shuffle(live.begin(), live.end(), std::mt19937_64(rng.next()));
    std::shuffle(freed.begin(), freed.end(), std::mt19937_64(rng.next()));
    // The lists are shuffled first, so cutting them to three leaves a random choice. With fewer
    // than three values min() keeps the length, and resize never adds made-up zeros.
    live.resize(std::min<size_t>(live.size(), 3));
    freed.resize(std::min<size_t>(freed.size(), 3));
    for (int64_t u : live) {
      auto r = e.insert("docs", parse(fmt::format(R"({{"probe": 1, "u": {}}})", u)));
      // Both outcomes are wrong: the value being taken, and a refusal for any reason other than
      // the duplicate.
      if (r || !r.error().is<EngineError::UniqueViolation>()) {
        finding(fmt::format("unique index: after the reopen, live value u={} is {}", u,
                            r ? "taken a second time" : r.error().display()));
        ok = false;
      }
    }
    for (int64_t u : freed) {
      auto r = e.insert("docs", parse(fmt::format(R"({{"probe": 1, "u": {}}})", u)));
      if (!r) {
        finding(fmt::format("unique index: after the reopen, freed value u={} is refused: {}", u,
                            r.error().display()));
        ok = false;
      }
    }
  }
  return ok;
}

bool Run::check(Engine& e, bool probes) {
  // Runs before anything is read, so whatever the caller does to the engine here is seen by the
  // checks.
  if (o_.before_check) o_.before_check(e);
  const std::vector<std::string> listed = e.list_collections();
  std::vector<State> found(models_.size());
  std::map<std::string, std::vector<JsonValue>> scans;
  bool ok = true;
  for (const std::string& name : listed) {
    auto docs = e.find(name, parse("{}"), {});
    if (!docs) {
      finding(fmt::format("read failed: {}: {}", name, docs.error().display()));
      return false;
    }
    scans[name] = *docs;
    for (const JsonValue& d : *docs) {
      // Documents made by probe_unique carry this member and no writer's mark, so they belong to
      // no model.
      if (d.get("probe") != nullptr) continue;
      const JsonValue* w = d.get("w");
      const JsonValue* t = d.get("t");
      const auto writer = w ? w->as_u64() : std::nullopt;
      // "w" must name one of this run's writers and "t" must be a string; together they decide
      // which model the document is compared with. A document without them cannot be placed and
      // counts as one nobody wrote.
      if (!writer || *writer >= models_.size() || t == nullptr || !t->is_string()) {
        finding(fmt::format("document nobody wrote: {} {}", name, to_json_compact(d)));
        ok = false;
        continue;
      }
      Fields f;
      for (const auto& [member, value] : d.as_object()) f[member] = to_json_compact(value);
      const std::string key = key_of(name, t->as_string());
      // emplace fails when the key is already there, which means two documents of one collection
      // carry the same tag.
      if (!found[*writer].emplace(key, std::move(f)).second) {
        finding(fmt::format("document twice: {}", key));
        ok = false;
      }
    }
  }
  for (const WriterModel& m : models_) {
    if (!check_writer(m, found[static_cast<size_t>(m.w)])) ok = false;
  }
  for (const auto& [name, docs] : scans) {
    if (!check_indexes(e, name, docs)) ok = false;
  }
  // Comes last because it inserts documents, and only after the other checks have passed, so that
  // its findings do not pile up on a folder already known to be wrong.
  if (ok && probes) ok = probe_unique(e);
  return ok;
}

bool Run::check_stderr(const std::string& text) {
  std::map<std::string, uint64_t> repeats;
  uint64_t lines = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    ++lines;
    std::string shape;
    for (char c : line) {
      // Leaving out the digits makes lines that differ only in a number count as one: "retry 7"
      // and "retry 12" both become "retry ".
      if (c < '0' || c > '9') shape += c;
    }
    ++repeats[shape];
  }
  auto most = std::max_element(repeats.begin(), repeats.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  if (lines > kMaxStderrLines || (most != repeats.end() && most->second > kMaxStderrRepeats)) {
    // `most` can be read here: more than 80 lines means that there is at least one shape, and the
    // other condition tests for the end itself.
    finding(fmt::format("stderr flood: the run printed {} lines, one of them {} times: {}", lines,
                        most->second, most->first.substr(0, 300)));
    return false;
  }
  return true;
}

// After two clean closes with point-in-time recovery on, rotated logs with content stay in the
// folder only for the last rotation of each collection: the archive holds the rest.
bool Run::check_rotated_logs() {
  std::map<std::string, std::pair<int, uint64_t>> per_collection;
  // Looks only at the top level, so files inside the archive folder are not counted.
  for (const auto& entry : stdfs::directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // The part before ".wal." names the collection: a file "docs.wal.7" counts for "docs". Empty
    // files are passed over.
    const size_t at = name.find(".wal.");
    if (at == std::string::npos || entry.file_size() == 0) continue;
    auto& [files, bytes] = per_collection[name.substr(0, at)];
    ++files;
    bytes += entry.file_size();
  }
  for (const auto& [collection, count] : per_collection) {
    // One file with content per collection is allowed, the last rotation; a second one fails the
    // run.
    if (count.first > 1) {
      finding(
          fmt::format("rotated logs kept: {} rotated logs of {} ({} bytes) stay in the folder "
                      "after two clean closes",
                      count.first, collection, count.second));
      return false;
    }
  }
  return true;
}

Outcome Run::go() {
  Outcome out;
  std::error_code ec;
  stdfs::remove_all(dir_, ec);
  stdfs::create_directories(dir_);
  EnvScope env;
  env.set("TALVO_WAL_SEGMENT_BYTES", std::to_string(s_.segment_bytes));
  env.set("TALVO_PITR", s_.pitr ? "1" : "0");
  env.set("TALVO_ARCHIVE_DIR", (dir_ / "_archive").string());
  // The capture file lies beside the folder, not in it, so it is neither opened with the engine's
  // files nor copied with them.
  StderrCapture stderr_capture(stdfs::path(dir_.string() + ".stderr"));
  auto keep_stderr = [&](const std::string& phase, const std::string& text) {
    if (!text.empty()) say("-- standard error, " + phase + ":\n" + text);
  };

  std::vector<std::string> fixed{"docs"};
  for (int a = 0; a < s_.accounts; ++a) fixed.push_back(account_name(a));
  // Done before the engine opens the folder, so the options are in place when the collections are
  // made.
  for (const std::string& name : fixed) write_bopts(name);
  // Sized once, before any thread starts: the writers hold references to their entries, which a
  // later resize could leave dangling.
  models_.resize(static_cast<size_t>(s_.writers));
  for (int w = 0; w < s_.writers; ++w) models_[static_cast<size_t>(w)].w = w;

  gate_ = fresh_gate();
  // Installed before the engine opens, while no fault is planned yet, so the setup goes through
  // the gate undisturbed.
  fs::install(gate_);
  // A run that was cut off can leave a commit counted as unfinished; starting from zero keeps it
  // out of this run's report.
  g_commits_unfinished = 0;
  g_checkpoints_in_gap = 0;
  g_compactions_in_gap = 0;
  g_writes_in_gap = 0;
  YieldScope yields(s_);

  // Setup, acknowledged before any fault: the indexes, and each writer's accounts.
  {
    auto opened = Engine::open(dir_, nullptr);
    if (!opened) {
      fs::install(nullptr);
      finding("setup failed: " + opened.error().display());
      out.passed = false;
      out.failure = findings_.front();
      return out;
    }
    engine_ = *opened;
    Engine& e = *engine_;
    auto must = [&](const auto& r, const std::string& what) {
      if (!r) finding(fmt::format("setup failed: {}: {}", what, r.error().display()));
      return r.has_value();
    };
    bool ok = must(e.create_unique_index("docs", "u"), "unique index docs.u") &&
              must(e.create_index("docs", "v"), "index docs.v") &&
              must(e.create_composite_index("docs", {"v", "w"}), "composite index docs.v_w");
    for (int a = 0; ok && a < s_.accounts; ++a) {
      ok = must(e.create_index(account_name(a), "bal"), "index bal");
      for (WriterModel& m : models_) {
        if (!ok) break;
        const std::string tag = fmt::format("{}.acct", m.w);
        auto id = e.insert(
            account_name(a),
            parse(fmt::format(R"({{"w": {}, "t": "{}", "bal": {}}})", m.w, tag, kStartBalance)));
        ok = id.has_value();
        if (!ok) {
          finding("setup failed: account: " + id.error().display());
          break;
        }
        // The starting balances count as acknowledged, because they are written before any fault
        // is planned. A run that loses one of them has failed.
        m.acked[key_of(account_name(a), tag)] = Fields{{"w", std::to_string(m.w)},
                                                       {"t", fmt::format("\"{}\"", tag)},
                                                       {"bal", std::to_string(kStartBalance)},
                                                       {"_version", "1"},
                                                       {"_id", std::to_string(*id)}};
        m.note_value(account_name(a), "bal", std::to_string(kStartBalance));
      }
    }
    if (!ok) {
      // The engine is released while the gate is still installed, so its closing calls go the same
      // way as the earlier ones.
      engine_.reset();
      fs::install(nullptr);
      out.passed = false;
      out.failure = findings_.front();
      return out;
    }
  }
  // Takes the setup text away, so that check_stderr later judges only what the run itself printed.
  keep_stderr("setup", stderr_capture.take());

  // The fault, counted from here.
  const uint64_t flushes_before = gate_->count(Op::Fsync);
  gate_->start_noting();
  std::atomic<bool> fault_hit{false};
  if (s_.fault == Fault::PowerCut || s_.fault == Fault::TornPowerCut) {
    // The seed for tearing is derived from the schedule's seed, so the same schedule asks for the
    // same tearing again.
    if (s_.fault == Fault::TornPowerCut) gate_->tear_unflushed_writes(mix(s_.seed ^ 0x7e47));
    gate_->on_fsync([this, &fault_hit] {
      // fetch_add returns the count before this flush, so + 1 numbers flushes from 1: cut_at_flush
      // == 1 cuts at the first flush after the setup. Comparing for equality makes it happen once,
      // though later flushes still come through here.
      if (flushes_.fetch_add(1) + 1 == s_.cut_at_flush) {
        fault_hit = true;
        // Set before the gate is told of the kill, so that a writer whose call fails because of
        // the kill finds cut_ set and does not take the failure for a plain error.
        cut_ = true;
        // The files go back to what the disk holds once the engine is released: reverted
        // under threads still at work, a mapped file would fault them.
        gate_->stop_noting();
        gate_->simulate_kill();
        cut_file_ = NotingGate::flushing();
        say(fmt::format("-- the power goes, at a flush of {}", cut_file_));
      }
    });
  } else if (s_.fault == Fault::FailingCalls) {
    for (const FailingCall& c : s_.calls) {
      if (c.from) {
        gate_->fail_from(c.op, c.nth, c.err);
      } else {
        gate_->fail_nth(c.op, c.nth, c.err);
      }
    }
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < s_.writers; ++w) threads.emplace_back([this, w] { writer(w); });
  std::thread checkpoints;
  if (s_.checkpointer) checkpoints = std::thread([this] { checkpointer(); });
  // The order matters: the checkpoint thread runs until writers_done_ is set, so joining it before
  // that would wait for ever unless a cut ended it.
  for (auto& t : threads) t.join();
  writers_done_ = true;
  if (checkpoints.joinable()) checkpoints.join();
  out.flushes = gate_->count(Op::Fsync) - flushes_before;
  if (s_.fault == Fault::FailingCalls) {
    for (const FailingCall& c : s_.calls) {
      if (gate_->count(c.op) >= c.nth) fault_hit = true;
    }
  }

  // A clean close is part of the run: what fails in its checkpoint is noted too.
  if (cut_ || s_.ending != Ending::Clean) gate_->stop_noting();
  // A cut that was reached replaces the planned ending. If the run made fewer flushes than
  // cut_at_flush, no cut happened and the ending is carried out as drawn.
  if (!cut_) {
    switch (s_.ending) {
      case Ending::Clean:
        say("-- clean close");
        break;
      case Ending::Kill:
        say("-- killed");
        gate_->simulate_kill();
        break;
      case Ending::TornPowerLoss:
        // A torn loss only adds the tearing and then goes on as a plain loss. The files themselves
        // go back further down, after the engine is released.
        gate_->tear_unflushed_writes(mix(s_.seed ^ 0x7e48));
        [[fallthrough]];
      case Ending::PowerLoss:
        say("-- the power goes at the end");
        gate_->simulate_kill();
        break;
    }
  }
  // Taken off before the engine is released, so the flushes of closing cannot set off the cut. The
  // callback also holds a reference to a local of this function.
  gate_->on_fsync(nullptr);
  engine_.reset();
  gate_->stop_noting();
  if (cut_ || s_.ending == Ending::PowerLoss || s_.ending == Ending::TornPowerLoss) {
    gate_->simulate_power_loss();
  }
  // From here on the reopen and the checks run without pauses, and no longer touch the race
  // counters read below.
  yields.off();
  const std::string run_stderr = stderr_capture.take();
  keep_stderr("run", run_stderr);
  out.stderr_lines = static_cast<uint64_t>(std::count(run_stderr.begin(), run_stderr.end(), '\n'));
  const bool clean = !cut_ && s_.ending == Ending::Clean;

  std::string where = cut_ ? "the power went at a flush of " + cut_file_ : "";
  // The notes have to be read now: the reopen asks fresh_gate() for the gate, which is the same
  // object with its notes wiped.
  for (const std::string& note : gate_->notes()) where += (where.empty() ? "" : "; ") + note;
  // Only a disk-first store holds a commit's records pending until its finish.
  if (g_checkpoints_in_gap.load() != 0 && s_.layout != Layout::Memory) {
    where += fmt::format(
        "{}{} checkpoint(s) flushed a store while a commit was settled and not "
        "finished",
        where.empty() ? "" : "; ", g_checkpoints_in_gap.load());
  }
  if (g_compactions_in_gap.load() != 0 && s_.layout != Layout::Memory) {
    where += fmt::format(
        "{}{} compaction(s) wrote index files while a commit was applied and "
        "not finished",
        where.empty() ? "" : "; ", g_compactions_in_gap.load());
  }
  if (g_writes_in_gap.load() != 0 && s_.layout != Layout::Memory) {
    where += fmt::format("{}{} plain write(s) began while a commit was applied and not finished",
                         where.empty() ? "" : "; ", g_writes_in_gap.load());
  }
  if (!where.empty()) say("-- where the faults landed: " + where);

  if (o_.keep_folder) {
    // The folder as the run left it, before any open repairs it.
    const stdfs::path copy = dir_.string() + ".left";
    stdfs::remove_all(copy, ec);
    stdfs::copy(dir_, copy, stdfs::copy_options::recursive, ec);
    say("-- the folder as the run left it: " + copy.string());
  }

  // The reopen, in this process, under a fresh gate.
  gate_ = fresh_gate();
  // Judges the text taken after the engine was released, so messages printed while closing count
  // too. A flood fails the run but does not stop the checks below.
  bool ok = check_stderr(run_stderr);
  {
    auto opened = Engine::open(dir_, nullptr);
    keep_stderr("reopen", stderr_capture.take());
    if (!opened) {
      finding("open refused: " + opened.error().display());
      ok = false;
    } else {
      say("-- reopened; checking");
      // With a second look the probes wait for the second check, because the documents they insert
      // would otherwise be in the folder when it is closed and opened again.
      if (!check(**opened, !s_.second_look)) ok = false;
      if (ok && s_.second_look) {
        // Closes the engine that did the recovery before the folder is opened again, so the second
        // open meets what that close wrote and not the state the run left.
        opened->reset();
        auto again = Engine::open(dir_, nullptr);
        keep_stderr("second reopen", stderr_capture.take());
        if (!again) {
          finding("open refused: after a clean close of the reopened folder: " +
                  again.error().display());
          ok = false;
        } else {
          say("-- closed cleanly and reopened; checking again");
          if (!check(**again, true)) ok = false;
        }
      }
    }
  }
  if (ok && clean && s_.pitr) {
    // Once more, cleanly, so that every rotated log is archived and covered by a checkpoint.
    auto again = Engine::open(dir_, nullptr);
    if (again) {
      again->reset();
      ok = check_rotated_logs();
    }
  }
  keep_stderr("checks", stderr_capture.take());
  fs::install(nullptr);

  out.acknowledged = acknowledged_.load();
  out.fault_hit = fault_hit.load();
  // `ok` only steers which checks still run. The verdict comes from the findings, so one recorded
  // by a writer during the run fails it even if the reopened folder is right.
  out.passed = findings_.empty();
  out.log = std::move(log_);
  if (!out.passed) {
    out.failure = findings_.front();
    if (!where.empty()) out.failure += "\n  (" + where + ")";
  }
  if (findings_.size() > 1) out.failure += fmt::format("\n({} findings in all)", findings_.size());
  return out;
}

}  // namespace

// ---- Schedules ---------------------------------------------------------------------------------

bool Schedule::disk_first(const std::string& collection) const {
  switch (layout) {
    case Layout::Memory:
      return false;
    case Layout::DiskFirst:
      return true;
    case Layout::Mixed: {
      // Folds the name into the seed character by character, so each collection gets its own even
      // chance, and the same seed and name give the same answer at each call, without anything
      // being stored.
      uint64_t h = seed;
      for (char c : collection) h = mix(h ^ static_cast<uint8_t>(c));
      return h % 2 == 0;
    }
  }
  return false;
}

Schedule Schedule::from_seed(uint64_t seed) {
  // The draws below share one stream, so their order is part of what a seed means: a draw added or
  // moved changes whatever is drawn after it, and a seed noted earlier would then give another
  // run.
  Rng r(seed, 0);
  Schedule s;
  s.seed = seed;
  s.layout = static_cast<Layout>(r.below(3));
  s.pitr = r.chance(40);
  // Gives 2048, 4096, 8192 or 16384 bytes, small enough for logs to rotate within a short run.
  s.segment_bytes = uint64_t{2048} << r.below(4);
  s.writers = 1 + static_cast<int>(r.below(2));
  s.accounts = 2 + static_cast<int>(r.below(2));
  s.ops = 10 + static_cast<int>(r.below(35));
  s.checkpointer = r.chance(75);
  static constexpr int kPermille[] = {0, 30, 150, 400};
  s.yield_permille = kPermille[r.below(4)];
  // 20 to 319 microseconds. Without pauses nothing is drawn here.
  s.yield_max_us = s.yield_permille == 0 ? 0 : static_cast<int>(20 + r.below(300));
  const uint64_t fault = r.below(100);
  const uint64_t writes = static_cast<uint64_t>(s.ops * s.writers);
  // Of 100 seeds about 35 get a power cut, 15 a torn one and 38 failing calls; the rest keep the
  // fault that Schedule starts with.
  if (fault < 35) {
    s.fault = Fault::PowerCut;
  } else if (fault < 50) {
    s.fault = Fault::TornPowerCut;
  } else if (fault < 88) {
    s.fault = Fault::FailingCalls;
  }
  // The range grows with the work: 20 operations by 2 writers make 40 writes, so the cut falls at
  // a flush from 1 to 40 * 12 + 8 = 488. A number beyond the run's last flush means that no cut
  // happens.
  s.cut_at_flush = 1 + r.below(writes * 12 + 8);
  // Drawn whatever the fault, so that a run told to take another fault keeps the rest.
  {
    const int err = r.chance(50) ? ENOSPC : EIO;
    const uint64_t kind = r.below(100);
    auto scale = [&](Op op) -> uint64_t {
      // Writes and flushes are frequent, so their failure may come late: with 40 writes, anywhere
      // in the first 168 calls. The other kinds are rarer and fail within their first 16, or the
      // fault would seldom be reached.
      return op == Op::Write || op == Op::Fsync ? writes * 4 + 8 : 16;
    };
    static constexpr Op kOps[] = {Op::Write, Op::Fsync, Op::Rename, Op::Remove, Op::Truncate};
    if (kind < 55) {
      // One call fails, once.
      const Op op = kOps[r.below(5)];
      s.calls.push_back({op, 1 + r.below(scale(op)), err, false});
    } else if (kind < 75) {
      // Every call of one kind fails from some point on.
      const Op op = kOps[r.below(5)];
      s.calls.push_back({op, 1 + r.below(scale(op)), err, true});
    } else if (kind < 90) {
      // The metadata space is full: renames and removals fail from some point on.
      s.calls.push_back({Op::Rename, 1 + r.below(16), ENOSPC, true});
      // The removals get a starting point of their own, so for a while one of the two kinds may
      // fail and the other still work.
      s.calls.push_back({Op::Remove, 1 + r.below(16), ENOSPC, true});
    } else {
      // The disk is full: writes fail, and so do the length changes that would make room.
      s.calls.push_back({Op::Write, 1 + r.below(scale(Op::Write)), ENOSPC, true});
      if (r.chance(50)) s.calls.push_back({Op::Truncate, 1 + r.below(16), ENOSPC, true});
    }
  }
  const uint64_t ending = r.below(100);
  if (ending < 30) {
    s.ending = Ending::Clean;
  } else if (ending < 55) {
    s.ending = Ending::Kill;
  } else if (ending < 85) {
    s.ending = Ending::PowerLoss;
  } else {
    s.ending = Ending::TornPowerLoss;
  }
  s.second_look = r.chance(50);
  return s;
}

// Names the kind of a run without its seed or numbers, so that runs alike in layout, recovery,
// fault and ending share a tag, such as "disk pitr-on rename-from+remove-from power".
std::string Schedule::tag() const {
  std::string out = fmt::format("{} pitr-{} ",
                                layout == Layout::Memory      ? "memory"
                                : layout == Layout::DiskFirst ? "disk"
                                                              : "mixed",
                                pitr ? "on" : "off");
  switch (fault) {
    case Fault::None:
      out += "none";
      break;
    case Fault::PowerCut:
      out += "cut";
      break;
    case Fault::TornPowerCut:
      out += "torn-cut";
      break;
    case Fault::FailingCalls:
      for (size_t i = 0; i < calls.size(); ++i) {
        out += fmt::format("{}{}{}", i == 0 ? "" : "+", op_name(calls[i].op),
                           calls[i].from ? "-from" : "-once");
      }
      break;
  }
  // Indexed by the number behind the Ending value, so the order here must follow the order of that
  // enum.
  static constexpr const char* kEndings[] = {"clean", "kill", "power", "torn-power"};
  return out + " " + kEndings[static_cast<int>(ending)];
}

std::string Schedule::describe() const {
  std::string out = fmt::format(
      "seed {}: {} layout, point-in-time recovery {}, segment {} bytes, {} writer(s) x {} ops, "
      "{} account collections, checkpoint thread {}, yields {}‰ up to {} us, ",
      seed,
      layout != Layout::Mixed
          ? std::string(layout_name(layout))
          : [&] {
              std::string disk;
              // The most names from_seed can lead to, with three account collections and two
              // writers. The list is fixed, so it may show a name that a smaller run does not use.
              for (const char* c : {"docs", "acct0", "acct1", "acct2", "s0", "s1"}) {
                if (disk_first(c)) disk += std::string(disk.empty() ? "" : " ") + c;
              }
              return fmt::format("mixed (disk-first: {})", disk.empty() ? "none" : disk);
            }(),
      pitr ? "on" : "off", segment_bytes, writers, ops, accounts,
      checkpointer ? "on" : "off", yield_permille, yield_max_us);
  switch (fault) {
    case Fault::None:
      out += "no fault";
      break;
    case Fault::PowerCut:
      out += fmt::format("power cut at flush {}", cut_at_flush);
      break;
    case Fault::TornPowerCut:
      out += fmt::format("torn power cut at flush {}", cut_at_flush);
      break;
    case Fault::FailingCalls:
      for (size_t i = 0; i < calls.size(); ++i) {
        const FailingCall& c = calls[i];
        out +=
            fmt::format("{}{} {} {} fails with {}", i == 0 ? "" : " and ", op_name(c.op),
                        c.from ? "from call" : "call", c.nth, c.err == ENOSPC ? "ENOSPC" : "EIO");
      }
      break;
  }
  out += fmt::format(", then {}", ending_name(ending));
  if (second_look) out += ", second look";
  return out;
}

// The folder is named after the seed alone, so two runs of one seed under the same work_dir use
// the same place, and go() empties it at the start.
Outcome run_schedule(const Schedule& schedule, const RunOptions& options) {
  const stdfs::path dir = options.work_dir / fmt::format("s{}", schedule.seed);
  Run run(schedule, options, dir);
  Outcome out = run.go();
  // The folder stays when the caller asked for it, or when a failing run was watched through a
  // verbose stream; a failing run without one is cleaned up like a passing one.
  if (!options.keep_folder && (out.passed || options.verbose == nullptr)) {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  return out;
}

}  // namespace talvo::crash
