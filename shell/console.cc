#include "shell/console.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace talvo::shell {

namespace {

bool write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The text and its line end in one system call where the stream takes them whole, without
// copying the text (a reply may be most of the memory the process has).
bool write_line(int fd, std::string_view text) {
  static const char kNewline = '\n';
  while (!text.empty()) {
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                      {const_cast<char*>(&kNewline), 1}};
    const ssize_t n = ::writev(fd, parts, 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    if (static_cast<size_t>(n) > text.size()) return true;  // the line end went too
    text.remove_prefix(static_cast<size_t>(n));
  }
  return write_fd(fd, std::string_view(&kNewline, 1));
}

}  // namespace

bool print_out(std::string_view text) { return write_line(STDOUT_FILENO, text); }
bool print_err(std::string_view text) { return write_line(STDERR_FILENO, text); }
bool write_out(std::string_view text) { return write_fd(STDOUT_FILENO, text); }

void keep_standard_streams_open() {
  // In ascending order: every lower number is open by then, so the open takes this one.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // No /dev/null: the stream stays closed and its number free, so the program cannot run
    // safely; it ends with the status of a failed start.
    if (opened != fd) std::_Exit(2);
  }
}

}  // namespace talvo::shell
