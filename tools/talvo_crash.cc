// talvo-crash: runs the crash harness (tests/engine/crash_harness.h) for as long as asked, over
// consecutive seeds, in several processes at once, and prints how many schedules ran and every
// seed that failed with its failure; or replays one seed and shows what it did.
//
//   talvo-crash --schedules 100000 --jobs 8 --seed-from 1
//   talvo-crash --seconds 600 --jobs 8
//   talvo-crash --seed 4711 [--repeat 20] [--keep]
//   talvo-crash --list 100 --seed-from 1
//
// Each job is a process of its own (a schedule installs the process-wide file gate and sets
// environment variables), forked before any engine runs. Job k runs the seeds S+k, S+k+J, ...
// A job that dies (a sanitizer report, an abort) or takes longer than --hang-seconds over one
// schedule is reported with the seed it was on, and a new job goes on from the next seed.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crash_harness.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvo::crash::Outcome;
using talvo::crash::RunOptions;
using talvo::crash::Schedule;

// What the command line overrides in every schedule drawn, to aim a hunt.
struct Overrides {
  std::optional<talvo::crash::Fault> fault;
  std::optional<talvo::crash::Ending> ending;
  std::optional<talvo::crash::Layout> layout;
  std::optional<bool> pitr;

  Schedule make(uint64_t seed) const {
    Schedule s = Schedule::from_seed(seed);
    if (fault) s.fault = *fault;
    if (ending) s.ending = *ending;
    if (layout) s.layout = *layout;
    if (pitr) s.pitr = *pitr;
    return s;
  }
};

// The value `arg` names in `names`; fails with a line naming the choices.
template <class T>
bool choose(const std::map<std::string, T>& names, const std::string& option,
            const std::string& arg, std::optional<T>& out) {
  if (arg.empty()) return true;
  auto it = names.find(arg);
  if (it != names.end()) {
    out = it->second;
    return true;
  }
  std::string choices;
  for (const auto& [name, value] : names) choices += " " + name;
  std::cerr << option << " takes one of:" << choices << "\n";
  return false;
}

std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? '|' : c;
  return out;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A job's body: the seeds first, first + step, ... until `count` of them (0: no limit) ran or
// the deadline passed. Each schedule is announced before it runs and its outcome told after.
[[noreturn]] void run_job(int fd, const Overrides& how, uint64_t first, uint64_t step,
                          uint64_t count, std::optional<Clock::time_point> deadline,
                          const stdfs::path& dir) {
  stdfs::create_directories(dir);
  RunOptions options;
  options.work_dir = dir;
  for (uint64_t i = 0; count == 0 || i < count; ++i) {
    if (deadline && Clock::now() >= *deadline) break;
    const uint64_t seed = first + i * step;
    write_all(fd, fmt::format("start {}\n", seed));
    const Outcome out = talvo::crash::run_schedule(how.make(seed), options);
    if (out.passed) {
      write_all(fd, fmt::format("pass {} {}\n", seed, out.fault_hit ? 1 : 0));
    } else {
      write_all(
          fd, fmt::format("fail {} [{}] {}\n", seed, how.make(seed).tag(), one_line(out.failure)));
    }
  }
  ::_exit(0);
}

constexpr uint64_t kSchedulesPerProcess = 1000;

struct Job {
  pid_t pid = -1;
  int fd = -1;
  std::string buffer;
  uint64_t next = 0;  // the next seed of its sequence
  uint64_t left = 0;  // schedules still to run (0 with a time limit)
  std::optional<uint64_t> running;
  Clock::time_point since;
};

struct Tally {
  uint64_t run = 0;
  uint64_t passed = 0;
  uint64_t hit = 0;
  std::map<uint64_t, std::string> failed;
};

// The category of a failure: the words before its first colon, after the schedule's tag.
std::string category(const std::string& failure) {
  std::string_view f = failure;
  if (f.starts_with('[')) f.remove_prefix(std::min(f.size(), f.find("] ") + 2));
  return std::string(f.substr(0, f.find(':')));
}

int replay(const Overrides& how, uint64_t seed, int repeat, bool keep, const stdfs::path& dir) {
  const Schedule s = how.make(seed);
  std::cout << s.describe() << "\n";
  int failures = 0;
  for (int i = 0; i < repeat; ++i) {
    RunOptions options;
    options.work_dir = dir;
    options.keep_folder = keep;
    options.verbose = repeat == 1 ? &std::cout : nullptr;
    const Outcome out = talvo::crash::run_schedule(s, options);
    std::cout << fmt::format(
        "{}: {} writes acknowledged, {} flushes, fault {}, {} lines on standard error\n",
        out.passed ? "PASSED" : "FAILED", out.acknowledged, out.flushes,
        out.fault_hit ? "hit" : "not reached", out.stderr_lines);
    if (!out.passed) {
      ++failures;
      if (repeat > 1) std::cout << out.log;
      std::cout << out.failure << "\n";
    }
  }
  if (repeat > 1) std::cout << fmt::format("failed {} of {} runs\n", failures, repeat);
  if (keep) std::cout << "folder kept in " << (dir / fmt::format("s{}", seed)).string() << "\n";
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the crash harness over many seeds, or replays one."};
  uint64_t schedules = 0;
  uint64_t seconds = 0;
  int jobs = 1;
  uint64_t seed_from = 1;
  std::optional<uint64_t> seed;
  int repeat = 1;
  bool keep = false;
  uint64_t hang_seconds = 300;
  std::string dir_arg;
  std::string fault_arg;
  std::string ending_arg;
  std::string layout_arg;
  std::string pitr_arg;
  uint64_t list = 0;
  app.add_option("--schedules", schedules, "Schedules to run in all");
  app.add_option("--seconds", seconds, "Run for this long");
  app.add_option("--jobs", jobs, "Processes running schedules at once")->check(CLI::Range(1, 256));
  app.add_option("--seed-from", seed_from, "The first seed");
  app.add_option("--seed", seed, "Replay this seed verbosely");
  app.add_option("--repeat", repeat, "With --seed: run it this many times, quietly")
      ->check(CLI::Range(1, 1000000));
  app.add_flag("--keep", keep, "With --seed: keep the folder it leaves");
  app.add_option("--hang-seconds", hang_seconds, "A schedule running longer than this is a hang");
  app.add_option("--dir", dir_arg,
                 "Where the schedules' folders go (default: a new temporary one)");
  app.add_option("--fault", fault_arg, "Give every schedule this fault: none, cut, torn, calls");
  app.add_option("--ending", ending_arg,
                 "Give every schedule this ending: clean, kill, power, torn");
  app.add_option("--layout", layout_arg, "Give every schedule this layout: memory, disk, mixed");
  app.add_option("--pitr", pitr_arg, "Point-in-time recovery in every schedule: on, off");
  app.add_option("--list", list,
                 "Print the schedules of this many seeds (from --seed-from), run none");
  CLI11_PARSE(app, argc, argv);
  Overrides how;
  {
    using talvo::crash::Ending;
    using talvo::crash::Fault;
    using talvo::crash::Layout;
    const std::map<std::string, Fault> faults{{"none", Fault::None},
                                              {"cut", Fault::PowerCut},
                                              {"torn", Fault::TornPowerCut},
                                              {"calls", Fault::FailingCalls}};
    const std::map<std::string, Ending> endings{{"clean", Ending::Clean},
                                                {"kill", Ending::Kill},
                                                {"power", Ending::PowerLoss},
                                                {"torn", Ending::TornPowerLoss}};
    const std::map<std::string, Layout> layouts{
        {"memory", Layout::Memory}, {"disk", Layout::DiskFirst}, {"mixed", Layout::Mixed}};
    const std::map<std::string, bool> on_off{{"on", true}, {"off", false}};
    if (!choose(faults, "--fault", fault_arg, how.fault) ||
        !choose(endings, "--ending", ending_arg, how.ending) ||
        !choose(layouts, "--layout", layout_arg, how.layout) ||
        !choose(on_off, "--pitr", pitr_arg, how.pitr)) {
      return 2;
    }
  }

  if (list != 0) {
    for (uint64_t s = seed_from; s < seed_from + list; ++s) {
      const Schedule schedule = how.make(s);
      std::cout << fmt::format("[{}] {}\n", schedule.tag(), schedule.describe());
    }
    return 0;
  }

  stdfs::path dir = dir_arg;
  if (dir.empty()) {
    std::string tmpl = (stdfs::temp_directory_path() / "talvo-crash-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::cerr << "cannot make a temporary folder\n";
      return 2;
    }
    dir = tmpl;
  }
  stdfs::create_directories(dir);
  if (seed) return replay(how, *seed, repeat, keep, dir);
  if (schedules == 0 && seconds == 0) {
    std::cerr << "say how long: --schedules N or --seconds N (or --seed S to replay one)\n";
    return 2;
  }

  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (seconds != 0) deadline = start + std::chrono::seconds(seconds);
  const auto step = static_cast<uint64_t>(jobs);
  std::vector<Job> pool(static_cast<size_t>(jobs));
  for (int k = 0; k < jobs; ++k) {
    Job& j = pool[static_cast<size_t>(k)];
    j.next = seed_from + static_cast<uint64_t>(k);
    if (schedules != 0) {
      j.left = schedules / step + (static_cast<uint64_t>(k) < schedules % step ? 1 : 0);
    }
  }
  auto launch = [&](size_t k) {
    Job& j = pool[k];
    if (schedules != 0 && j.left == 0) return;
    if (deadline && Clock::now() >= *deadline) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // A process runs a bounded number of schedules: whatever the engine's process-wide parts
      // keep from one open to the next stays bounded too. The document caches keep the closed
      // collections' entries until they age out: about 13 KiB a schedule, up to their budgets.
      const uint64_t count =
          j.left == 0 ? kSchedulesPerProcess : std::min(j.left, kSchedulesPerProcess);
      run_job(fds[1], how, j.next, step, count, deadline, dir / fmt::format("job{}", k));
    }
    ::close(fds[1]);
    j.pid = pid;
    j.fd = fds[0];
    j.buffer.clear();
    j.running.reset();
  };
  for (size_t k = 0; k < pool.size(); ++k) launch(k);

  Tally tally;
  auto last_report = Clock::now();
  auto report_progress = [&] {
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << fmt::format("[{:.0f} s] {} schedules, {} failed, {:.1f} schedules/s\n", secs,
                             tally.run, tally.failed.size(), secs > 0 ? tally.run / secs : 0.0);
    std::cout.flush();
  };
  auto handle_line = [&](Job& j, const std::string& line) {
    std::istringstream in(line);
    std::string what;
    uint64_t s = 0;
    in >> what >> s;
    if (what == "start") {
      j.running = s;
      j.since = Clock::now();
      return;
    }
    j.running.reset();
    j.next = s + step;
    if (schedules != 0 && j.left > 0) --j.left;
    ++tally.run;
    if (what == "pass") {
      ++tally.passed;
      int hit = 0;
      in >> hit;
      tally.hit += static_cast<uint64_t>(hit);
    } else {
      std::string rest;
      std::getline(in, rest);
      tally.failed[s] = rest.empty() ? rest : rest.substr(1);
      std::cout << fmt::format("FAIL seed {}: {}\n", s, tally.failed[s]);
      std::cout.flush();
    }
  };
  // A job that ended: told apart from a finished one by the schedule it was on.
  auto reap = [&](size_t k, const std::string& why) {
    Job& j = pool[k];
    ::close(j.fd);
    j.fd = -1;
    int status = 0;
    ::waitpid(j.pid, &status, 0);
    j.pid = -1;
    if (j.running) {
      const uint64_t s = *j.running;
      std::string how = why;
      if (how.empty()) {
        how = WIFSIGNALED(status) ? fmt::format("the process died of signal {}", WTERMSIG(status))
                                  : fmt::format("the process exited with {}", WEXITSTATUS(status));
      }
      ++tally.run;
      tally.failed[s] = how;
      std::cout << fmt::format("FAIL seed {}: {}\n", s, how);
      j.next = s + step;
      if (schedules != 0 && j.left > 0) --j.left;
    }
    // Died, hung, or done with its share for one process: the next one goes on.
    launch(k);
  };

  while (true) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t k = 0; k < pool.size(); ++k) {
      if (pool[k].fd < 0) continue;
      fds.push_back({pool[k].fd, POLLIN, 0});
      which.push_back(k);
    }
    if (fds.empty()) break;
    ::poll(fds.data(), fds.size(), 1000);
    for (size_t i = 0; i < fds.size(); ++i) {
      Job& j = pool[which[i]];
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(j.fd, buf, sizeof buf);
      if (n <= 0) {
        reap(which[i], "");
        continue;
      }
      j.buffer.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = j.buffer.find('\n')) != std::string::npos;) {
        handle_line(j, j.buffer.substr(0, nl));
        j.buffer.erase(0, nl + 1);
      }
    }
    for (size_t k = 0; k < pool.size(); ++k) {
      Job& j = pool[k];
      if (j.fd < 0 || !j.running) continue;
      if (Clock::now() - j.since > std::chrono::seconds(hang_seconds)) {
        ::kill(j.pid, SIGKILL);
        reap(k, fmt::format("hung: no end after {} s", hang_seconds));
      }
    }
    if (Clock::now() - last_report > std::chrono::seconds(30)) {
      report_progress();
      last_report = Clock::now();
    }
  }

  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << fmt::format(
      "schedules run: {} (seeds from {}), passed {}, failed {}; the planned fault came in {} of "
      "the passed; {:.0f} s, {:.1f} schedules/s with {} jobs\n",
      tally.run, seed_from, tally.passed, tally.failed.size(), tally.hit, secs,
      secs > 0 ? tally.run / secs : 0.0, jobs);
  std::map<std::string, std::vector<uint64_t>> by_category;
  for (const auto& [s, failure] : tally.failed) by_category[category(failure)].push_back(s);
  for (const auto& [c, seeds] : by_category) {
    std::string list;
    for (size_t i = 0; i < seeds.size() && i < 20; ++i) list += fmt::format(" {}", seeds[i]);
    if (seeds.size() > 20) list += " ...";
    std::cout << fmt::format("  {}: {} seeds:{}\n", c, seeds.size(), list);
  }
  return tally.failed.empty() ? 0 : 1;
}
