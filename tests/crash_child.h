// The child process of the crash tests: forked with a pipe whose write end it reports on, then
// killed with SIGKILL at the moment the test chooses (or left to end by itself) and reaped.
//
// A child that runs engine code should start afresh, without the parent's threads and pools:
// its body calls `exec_self`, which runs this test binary again with one test selected (the
// child's side of the crash test, which skips itself unless its variables are set).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

namespace talvo::testing {

// Runs this test binary again with only `test` ("Suite.Name"), after setting each (variable,
// value) of `env`; with `quiet`, the child's test report goes to /dev/null. Call it in a child
// only: it never returns (exit code 7 when the exec fails).
[[noreturn]] inline void exec_self(
    const char* test, std::initializer_list<std::pair<const char*, std::string>> env,
    bool quiet = false) {
  for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
  if (quiet) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  const std::string filter = std::string("--gtest_filter=") + test;
  ::execl("/proc/self/exe", program_invocation_short_name, filter.c_str(), nullptr);
  ::_exit(7);
}

class CrashChild {
 public:
  // Forks; the child closes the pipe's read end and runs `body` with its write end, then exits
  // with 0 if `body` returns. Check `started()`.
  explicit CrashChild(const std::function<void(int write_fd)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      body(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    fd_ = fds[0];
  }
  // A child still running is killed and reaped.
  ~CrashChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  CrashChild(const CrashChild&) = delete;
  CrashChild& operator=(const CrashChild&) = delete;

  bool started() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  // The pipe's read end.
  int fd() const { return fd_; }

  // Reads one record of the child's; false at the end of the pipe or on a short read.
  template <class T>
  bool read(T& out) {
    return ::read(fd_, &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  }

  // Waits `delay`, kills the child with SIGKILL and reaps it: its wait status.
  int kill_after(std::chrono::microseconds delay = {}) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    ::kill(pid_, SIGKILL);
    return wait();
  }
  // Reaps the child once it has ended by itself: its wait status, or -1 (neither exited nor
  // signalled) when it cannot be reaped.
  int wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) status = -1;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace talvo::testing
