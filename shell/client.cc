/*
 * Connects to a server by literal address or resolved name, then exchanges length-prefixed JSON
 * frames over a blocking socket. Client::connect gathers candidate addresses and keeps the first
 * socket that connects; execute writes a header and a body, reads both back and parses the reply.
 * The send and receive helpers return only the cause of a failure, and execute adds the prefix
 * that names the stage. The state carried between calls is the descriptor, -1 once it is closed or
 * moved away, and the broken flag, which execute checks before it touches the socket.
 */
#include "shell/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "util/bytes.h"

namespace talvo::shell {

namespace {

constexpr std::string_view kUnusable = "write error: connection unusable after an earlier error";
constexpr std::string_view kShortWrite = "failed to write whole buffer";
constexpr std::string_view kShortRead = "failed to fill whole buffer";
constexpr std::string_view kNoAddresses = "could not resolve to any addresses";

// A reply is read in pieces of at most this size, so memory grows with the bytes that arrive,
// not with the length the peer announces.
constexpr size_t kReadChunk = 64 * 1024;

// Picks the structure from the family, so the family must be stored before this is called. Other
// families are left as they are.
void set_port(SocketAddress& address, uint16_t port) {
  if (address.storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  } else if (address.storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  }
}

// A connected socket to `address`, or the errno of the failed attempt.
std::expected<int, int> connect_to(const SocketAddress& address) {
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address.storage);
  if (::connect(fd, raw, address.length) == 0) return fd;
  int err = errno;
  if (err == EINTR) {
    // An interrupted connect goes on in the background; its outcome shows once the socket is
    // writable.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // SO_ERROR yields the outcome of the finished connect and overwrites the EINTR still held in
    // err; 0 means the socket is connected.
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return fd;
  }
  ::close(fd);
  // Returns the saved value rather than errno, which close may have changed.
  return std::unexpected(err);
}

// Sends all of `bytes`; the cause when that failed.
std::optional<std::string> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away is an error to report, not a signal that ends
    // the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    if (n == 0) return std::string(kShortWrite);
    // A send may take only part of the data: if 4 of 10 bytes go out, the next round sends the
    // remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Reads exactly `count` bytes into `out` (replacing its content); the cause when that failed.
std::optional<std::string> recv_exact(int fd, size_t count, std::string& out) {
  out.clear();
  while (out.size() < count) {
    const size_t have = out.size();
    const size_t want = std::min(count - have, kReadChunk);
    out.resize(have + want);
    const ssize_t n = ::recv(fd, out.data() + have, want, 0);
    // Cuts the string back to the bytes that arrived, so its size is the progress count. With
    // count 100000, the first round asks for 65536; if 1000 arrive, the size becomes 1000 and the
    // next round asks for 65536 of the 99000 left. After an error or an interruption the size
    // returns to what it was before the call.
    out.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    // Zero means the peer closed its side before count bytes came. A count of 0 never enters the
    // loop, so an empty body succeeds without a read.
    if (n == 0) return std::string(kShortRead);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SocketAddress> parse_ip_literal(const std::string& host, uint16_t port) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    address.length = sizeof(sockaddr_in);
  } else {
    // Starts again from zeroed storage, so nothing from the IPv4 attempt can remain in the IPv6
    // structure.
    address = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    address.length = sizeof(sockaddr_in6);
  }
  set_port(address, port);
  return address;
}

std::expected<std::vector<SocketAddress>, std::string> resolve_host(const std::string& host,
                                                                    uint16_t port) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM only says that the cause is in errno; the other codes have their own messages.
    return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // An address longer than the storage would overflow it in the copy below.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    // The lookup was given no service name, so the port has to be filled in here.
    set_port(address, port);
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// Accepts sizes up to 4294967295. One byte more would wrap to 0 in the cast and announce an empty
// frame.
std::expected<uint32_t, std::string> frame_length(uint64_t size) {
  if (size > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(fmt::format(
        "write error: request of {} bytes does not fit the frame's 32-bit length", size));
  }
  return static_cast<uint32_t>(size);
}

std::expected<Client, std::string> Client::connect(const std::string& host, uint16_t port,
                                                   const Resolver& resolver) {
  auto failure = [&](std::string_view cause) {
    return std::unexpected(fmt::format("failed to connect to {}:{}: {}", host, port, cause));
  };
  std::vector<SocketAddress> addresses;
  if (auto literal = parse_ip_literal(host, port)) {
    addresses.push_back(*literal);
  } else {
    auto resolved = resolver(host, port);
    if (!resolved) return failure(resolved.error());
    addresses = std::move(*resolved);
  }
  // With no address the loop below would not run, and the failure text would be made from error
  // number 0.
  if (addresses.empty()) return failure(kNoAddresses);
  int last_error = 0;
  for (const SocketAddress& address : addresses) {
    auto fd = connect_to(address);
    if (fd) return Client(*fd);
    last_error = fd.error();
  }
  return failure(std::strerror(last_error));
}

// Leaves -1 in the source, so its destructor closes nothing and its execute refuses to run. The
// broken flag moves along because it describes the stream, not the object.
Client::Client(Client&& other) noexcept
    : Backend(), fd_(std::exchange(other.fd_, -1)), broken_(other.broken_) {}

// Closes the socket held so far before taking the other one. Without the self-check, assigning a
// client to itself would close its own connection.
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    close_socket();
    fd_ = std::exchange(other.fd_, -1);
    broken_ = other.broken_;
  }
  return *this;
}

Client::~Client() { close_socket(); }

// Resetting to -1 makes a second call harmless and keeps a reused descriptor number from being
// closed by mistake.
void Client::close_socket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<JsonValue, std::string> Client::execute(CommandObject command) {
  // After a failed send or receive the stream may sit inside a frame: what it delivers next
  // would be taken as the reply to the wrong command.
  if (broken_ || fd_ < 0) return std::unexpected(std::string(kUnusable));

  const std::string body = to_json_compact(command);
  // Checked before a byte is sent, so a refused request leaves the stream at a frame boundary and
  // the client usable.
  auto length = frame_length(body.size());
  if (!length) return std::unexpected(std::move(length.error()));
  char header[4];
  // A body of 300 bytes gives the header bytes 2C 01 00 00.
  store_le<uint32_t>(header, *length);

  std::optional<std::string> cause = send_all(fd_, std::string_view(header, sizeof header));
  if (!cause) cause = send_all(fd_, body);
  if (cause) {
    broken_ = true;
    return std::unexpected("write error: " + *cause);
  }

  std::string reply;
  cause = recv_exact(fd_, sizeof header, reply);
  // The length is read from reply as an argument, before recv_exact clears that string to hold the
  // body.
  if (!cause) cause = recv_exact(fd_, load_le<uint32_t>(reply.data()), reply);
  if (cause) {
    broken_ = true;
    return std::unexpected("read error: " + *cause);
  }

  auto value = parse_json_raw(reply);
  if (!value) return std::unexpected("invalid response JSON: " + value.error().display());
  return std::move(*value);
}

}  // namespace talvo::shell
