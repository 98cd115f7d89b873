// Client: the shell's backend in client mode. It sends each command to a database server over
// one TCP connection and returns the server's reply.
//
// Wire format, both directions: a frame is a 4-byte little-endian unsigned length followed by
// that many bytes of UTF-8 JSON. A request is the command's compact JSON; exactly one reply frame
// answers each request, and requests are never pipelined. The link has no authentication and no
// encryption: it is what the server speaks.
//
// A `Client` owns its connected socket (closed when the client is destroyed) and nothing else
// but one flag: once a send or a receive has failed, the stream may hold half a frame in either
// direction, so the client stops using it and answers every later command with an error at
// once. Move-only; one caller at a time (the shell's thread). The resolver seam lets tests
// choose what a host name resolves to.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.h"
#include "shell/parser.h"
#include "util/json.h"

namespace talvo::shell {

// One address to connect to: a socket address of any family, its port set.
struct SocketAddress {
  sockaddr_storage storage = {};
  socklen_t length = 0;
};

// The addresses a host name stands for, in the order to try them, each with `port`; or the
// failure text of the lookup.
using Resolver = std::function<std::expected<std::vector<SocketAddress>, std::string>(
    const std::string& host, uint16_t port)>;

// The system resolver: stream-socket addresses of any family, in the resolver's order. Fails
// with the resolver's message.
std::expected<std::vector<SocketAddress>, std::string> resolve_host(const std::string& host,
                                                                    uint16_t port);

// `host` read as an IPv4 address in dotted-decimal form or an IPv6 address in text form
// (without brackets), with `port`; nothing when it is neither.
std::optional<SocketAddress> parse_ip_literal(const std::string& host, uint16_t port);

// The frame length of a body of `size` bytes, or the write error that refuses a body too
// large for the 32-bit length field.
std::expected<uint32_t, std::string> frame_length(uint64_t size);

class Client final : public Backend {
 public:
  // Connects to `host`:`port`. An IP literal is used as it is and never given to `resolver`;
  // any other name is resolved, and its addresses are tried in order with blocking connects
  // until one accepts. On failure returns "failed to connect to HOST:PORT: " followed by the
  // cause: the last attempt's system message, the resolver's message, or "could not resolve to
  // any addresses".
  static std::expected<Client, std::string> connect(const std::string& host, uint16_t port,
                                                    const Resolver& resolver = resolve_host);

  // Takes over `fd`, a connected stream socket.
  explicit Client(int fd) : fd_(fd) {}
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  ~Client() override;

  // Sends the command as one frame and returns the reply frame's JSON value as it is (it is
  // not checked to be an envelope). Fails with "write error: ..." or "read error: ..." (after
  // which the connection is not used again) or "invalid response JSON: ..." (the whole reply
  // was read, so the connection stays usable).
  std::expected<JsonValue, std::string> execute(CommandObject command) override;

 private:
  void close_socket();

  int fd_ = -1;
  bool broken_ = false;
};

}  // namespace talvo::shell
