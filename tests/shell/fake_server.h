// A scripted stand-in for the database server of client mode: a loopback listener on a free
// port, served by one thread, that takes one connection, records every byte it receives and
// answers each request frame with the next reply of its script, sent as given (a whole frame, a
// piece of one, anything). After the script it closes the connection, or only its sending side
// and then goes on recording until the client closes. Every wait is bounded (30 seconds), so a
// client that misbehaves fails a test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/bytes.h"

namespace talvo::testing {

// A frame: the 4-byte little-endian length of `body`, then `body`.
inline std::string frame(const std::string& body) {
  std::string out;
  append_le<uint32_t>(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

class FakeServer {
 public:
  enum class End {
    HalfClose,  // stop sending, keep recording until the client closes
    Close,      // close the connection at once
  };

  explicit FakeServer(std::vector<std::string> replies, End end = End::HalfClose)
      : replies_(std::move(replies)), end_(end) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeServer() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }

  // Waits until the connection has ended (the client must have closed it, or be about to) and
  // returns every byte received on it.
  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // Whether a wait ran out (or the server was stopped before the connection ended).
  bool timed_out() {
    received();
    return timed_out_;
  }

 private:
  // Waits until `fd` is readable; false on a time-out or a stop.
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, 30000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[1].revents != 0) {
        timed_out_ = true;
        return false;
      }
      return true;
    }
  }

  // Reads up to `count` bytes (all of them unless the client closes first), recording them.
  bool read_exact(int fd, size_t count, std::string& out) {
    out.clear();
    while (out.size() < count) {
      if (!wait_readable(fd)) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
      received_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void serve() {
    if (!wait_readable(listener_)) return;
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) std::abort();
    bool open = true;
    for (const std::string& reply : replies_) {
      std::string header, body;
      if (!read_exact(conn, 4, header) ||
          !read_exact(conn, load_le<uint32_t>(header.data()), body)) {
        open = false;
        break;
      }
      for (size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    if (open && end_ == End::HalfClose) {
      ::shutdown(conn, SHUT_WR);
      std::string rest;
      while (read_exact(conn, 1, rest)) {
      }
    }
    ::close(conn);
  }

  std::vector<std::string> replies_;
  End end_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
  bool timed_out_ = false;
};

// A loopback port that refuses connections: bound, so nothing else takes it while this lives,
// but never listening.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace talvo::testing
