#include "shell/console.h"

#include <unistd.h>

#include <cerrno>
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

bool write_line(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  return write_fd(fd, line);
}

}  // namespace

bool print_out(std::string_view text) { return write_line(STDOUT_FILENO, text); }
bool print_err(std::string_view text) { return write_line(STDERR_FILENO, text); }
bool write_out(std::string_view text) { return write_fd(STDOUT_FILENO, text); }

}  // namespace talvo::shell
