// Process-level harness for the shell: runs the built `talvo` (or a function standing in for
// it, in a forked child) with arguments, environment and standard input, and collects standard
// output, standard error and how the process ended. `PtySession` runs the same on a
// pseudo-terminal (forkpty) so the line editor, the prompt and colours can be driven by keys.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace talvo::testing {

// Environment changes for the child: a value sets the variable, nothing unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
};

inline void apply_env(const EnvChanges& env) {
  for (const auto& [name, value] : env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

inline void decode_wait_status(int ws, ProcessResult& r) {
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
}

// Colours depend on the environment: the harness starts every child without the colour
// variables unless a test sets them.
inline EnvChanges with_plain_colour_env(EnvChanges env) {
  for (const char* name : {"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"}) env.try_emplace(name);
  return env;
}

// Runs `child` in a forked process whose standard input reads `input` and whose standard
// output and error are collected; `child` runs after the three are in place and returns the exit
// status. It runs in the child of a fork, so when the test has threads (a fake server) it must
// not allocate or take locks: another thread may have held one at the fork.
inline ProcessResult run_in_child(const std::function<int()>& child, const std::string& input) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::_exit(child());
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  ProcessResult r;
  size_t written = 0;
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  } else {
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in[1]) {
        const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == input.size()) {
          ::close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        (p.fd == out[0] ? out_open : err_open) = false;
        continue;
      }
      (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  decode_wait_status(ws, r);
  return r;
}

// Runs `child` in a forked process (as `run_in_child`) with the environment changes applied
// first. For children that are this program itself, in a test without threads.
inline ProcessResult run_forked(const std::function<int()>& child, const std::string& input,
                                const EnvChanges& env = {}) {
  return run_in_child(
      [&] {
        apply_env(with_plain_colour_env(env));
        return child();
      },
      input);
}

// This process's environment with `env` applied, as "NAME=value" texts.
inline std::vector<std::string> environment_with(const EnvChanges& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Replaces the current (child) process with the built program. Only for a child with no other
// threads; `run_talvo` prepares everything before its fork instead.
[[noreturn]] inline void exec_talvo(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = TALVO_BINARY;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), environ);
  ::_exit(127);
}

// Runs the built `talvo` with `args`, `input` on standard input and the environment changes.
// The arguments and the environment are built before the fork, so the child only calls execve:
// safe while a fake server's thread runs.
inline ProcessResult run_talvo(const std::vector<std::string>& args, const std::string& input = "",
                               const EnvChanges& env = {}) {
  std::string program = TALVO_BINARY;
  std::vector<std::string> arg_copies = args;
  std::vector<char*> argv{program.data()};
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = environment_with(with_plain_colour_env(env));
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  return run_in_child(
      [&]() -> int {
        ::execve(program.c_str(), argv.data(), envp.data());
        return 127;
      },
      input);
}

// A child on a pseudo-terminal: its standard input, output and error are the terminal.
class PtySession {
 public:
  PtySession(const std::function<int()>& child, const EnvChanges& env = {}) {
    struct winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = 200;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      EnvChanges all = with_plain_colour_env(env);
      all.try_emplace("TERM", "xterm");
      apply_env(all);
      ::_exit(child());
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int ws;
      ::waitpid(pid_, &ws, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  void send(const std::string& keys) {
    size_t done = 0;
    while (done < keys.size()) {
      const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Reads until `needle` appears in what was read since the last successful expect (or the
  // child ends, or 10 seconds pass). Returns whether it appeared; `seen()` holds the text.
  bool expect(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const size_t at = pending_.find(needle);
      if (at != std::string::npos) {
        seen_ = pending_.substr(0, at + needle.size());
        pending_.erase(0, at + needle.size());
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
        seen_ = pending_;
        return false;
      }
    }
  }

  // Waits (up to 10 seconds) until the child's terminal leaves line mode. The line editor prints
  // its prompt before it switches the terminal over, and in line mode the terminal itself takes
  // control keys such as Ctrl-R, so a test sends those only once this holds.
  bool wait_for_key_mode() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      struct termios t = {};
      if (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) == 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::usleep(1000);
    }
  }

  // Everything the child writes until it ends, then its exit.
  ProcessResult wait_exit() {
    while (read_some(10000)) {
    }
    ProcessResult r;
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    exited_ = true;
    decode_wait_status(ws, r);
    r.out = pending_;
    return r;
  }

  const std::string& seen() const { return seen_; }
  pid_t pid() const { return pid_; }
  const std::string& pending() const { return pending_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child has closed the terminal
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string pending_;
  std::string seen_;
};

}  // namespace talvo::testing
