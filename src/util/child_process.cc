#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talvo {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

EngineError cannot_start(const std::string& program, int err) {
  return EngineError::io_other("cannot start " + program + ": " + std::strerror(err));
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const char* path, char* const* argv, int in_fd, int out_fd,
                             int null_fd, int err_fd, const ChildLimits& limits) {
  auto place = [](int fd, int target) {
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
      return true;
    }
    return ::dup2(fd, target) == target;
  };
  bool ok =
      place(in_fd, STDIN_FILENO) && place(out_fd, STDOUT_FILENO) && place(null_fd, STDERR_FILENO);
  if (ok) {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    if (limits.address_space_bytes != 0) {
      rlimit as{limits.address_space_bytes, limits.address_space_bytes};
      ok = ::setrlimit(RLIMIT_AS, &as) == 0;
    }
    if (ok && limits.cpu_seconds != 0) {
      // SIGXCPU at the soft limit, SIGKILL one second later in case the child ignores it.
      rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
      ok = ::setrlimit(RLIMIT_CPU, &cpu) == 0;
    }
  }
  if (ok) {
    // The engine's threads may block signals or ignore some; the helper starts clean.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::signal(SIGXCPU, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // Descriptors the engine opened without close-on-exec stay out of the helper.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(path, argv);
  }
  int err = errno;
  ssize_t w = ::write(err_fd, &err, sizeof err);
  (void)w;
  ::_exit(127);
}

// Waits for the child; retries when interrupted.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<ChildRun> run_child(const std::string& program, const std::vector<std::string>& args,
                           std::string_view input, const ChildOutputSink& sink,
                           const ChildLimits& limits) {
  // Everything the child needs is made before the fork: it may not allocate afterwards.
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Standard input is a socket, so a write to a child that has gone fails with EPIPE instead
  // of raising SIGPIPE in the engine.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return std::unexpected(cannot_start(program, errno));
  Fd in_parent(sv[0]), in_child(sv[1]);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(cannot_start(program, errno));
  Fd out_parent(p[0]), out_child(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(cannot_start(program, errno));
  Fd err_parent(p[0]), err_child(p[1]);
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return std::unexpected(cannot_start(program, errno));

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(cannot_start(program, errno));
  if (pid == 0) {
    exec_child(argv[0], argv.data(), in_child.get(), out_child.get(), null_fd.get(),
               err_child.get(), limits);
  }
  in_child.reset();
  out_child.reset();
  err_child.reset();
  null_fd.reset();

  // The error pipe closes on a successful exec; otherwise it carries the child's errno.
  int exec_err = 0;
  ssize_t got;
  while ((got = ::read(err_parent.get(), &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    reap(pid);
    return std::unexpected(cannot_start(program, exec_err));
  }
  err_parent.reset();

  ::fcntl(in_parent.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_parent.get(), F_SETFL, O_NONBLOCK);
  if (input.empty()) in_parent.reset();

  ChildRun run;
  const bool has_deadline = limits.timeout.count() > 0;
  const auto deadline = start + limits.timeout;
  auto remaining_ms = [&]() -> int {
    if (!has_deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
  };
  auto kill_child = [&](ChildRun::End why) {
    ::kill(pid, SIGKILL);
    reap(pid);
    run.end = why;
    run.code = SIGKILL;
    return run;
  };

  std::vector<char> buffer(size_t{1} << 16);
  size_t written = 0;
  bool out_open = true;
  while (out_open) {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {out_parent.get(), POLLIN, 0};
    if (in_parent.valid()) fds[n++] = {in_parent.get(), POLLOUT, 0};
    const int wait_ms = remaining_ms();
    if (has_deadline && wait_ms == 0) return kill_child(ChildRun::End::TimedOut);
    int r = ::poll(fds, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kill_child(ChildRun::End::TimedOut);
    }
    if (r == 0) continue;  // the deadline check above ends the run
    if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t w = ::send(in_parent.get(), input.data() + written, input.size() - written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading (it ended, or needs no more) gets no more input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
        in_parent.reset();
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      for (;;) {
        ssize_t got_out = ::read(out_parent.get(), buffer.data(), buffer.size());
        if (got_out > 0) {
          bool more = false;
          try {
            more = sink(std::string_view(buffer.data(), static_cast<size_t>(got_out)));
          } catch (...) {
            kill_child(ChildRun::End::OutputFull);  // never leave the child behind
            throw;
          }
          if (!more) return kill_child(ChildRun::End::OutputFull);
          continue;
        }
        if (got_out < 0 && errno == EINTR) continue;
        if (got_out == 0 || errno != EAGAIN) out_open = false;
        break;
      }
    }
  }
  in_parent.reset();

  // Standard output is closed; the child is ending. Wait for it within the deadline.
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFSIGNALED(status)) {
        run.end = ChildRun::End::Signalled;
        run.code = WTERMSIG(status);
      } else {
        run.end = ChildRun::End::Exited;
        run.code = WEXITSTATUS(status);
      }
      return run;
    }
    if (w < 0 && errno != EINTR) {
      run.end = ChildRun::End::Exited;  // reaped elsewhere: nothing more to learn
      return run;
    }
    const int wait_ms = remaining_ms();
    if (has_deadline && wait_ms == 0) return kill_child(ChildRun::End::TimedOut);
    ::poll(nullptr, 0, std::min(wait_ms < 0 ? 5 : wait_ms, 5));
  }
}

Result<ChildRun> run_child(const std::string& program, const std::vector<std::string>& args,
                           std::string_view input, uint64_t output_cap, const ChildLimits& limits) {
  std::string output;
  auto collect = [&](std::string_view piece) {
    const uint64_t room = output_cap - output.size();
    output.append(piece.substr(0, static_cast<size_t>(std::min<uint64_t>(room, piece.size()))));
    return piece.size() <= room;
  };
  Result<ChildRun> run = run_child(program, args, input, collect, limits);
  if (run) run->output = std::move(output);
  return run;
}

}  // namespace talvo
