// Client mode against a scripted fake server: the exact bytes of each request, every kind of
// reply and its outcome, a connection that stops being used after a failed exchange, how
// addresses are found and tried, and the built program with --host.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.h"
#include "harness.h"
#include "shell/client.h"
#include "shell/parser.h"
#include "test_util.h"

namespace talvo::testing {
namespace {

namespace fs = std::filesystem;
using shell::Client;
using shell::SocketAddress;

const std::string kPong = R"({"ok":true,"data":"pong"})";
const std::string kPingFrame = frame(R"({"cmd":"ping"})");
const std::string kUnusable = "write error: connection unusable after an earlier error";
const std::string kShortRead = "read error: failed to fill whole buffer";

shell::CommandObject command(std::string_view line) {
  auto parsed = shell::parse_command(line);
  EXPECT_TRUE(parsed.has_value()) << line;
  return parsed ? std::move(*parsed) : JsonValue::object();
}

Client connect_to(const FakeServer& server) {
  auto client = Client::connect("127.0.0.1", server.port());
  if (!client) {
    ADD_FAILURE() << client.error();
    return Client(-1);
  }
  return std::move(*client);
}

SocketAddress loopback(const char* ip, uint16_t port) {
  auto address = shell::parse_ip_literal(ip, port);
  EXPECT_TRUE(address.has_value()) << ip;
  return address.value_or(SocketAddress{});
}

// What one command sends: the length field counts bytes, and the body is the command's compact
// JSON with only the quotation mark, the backslash and control characters escaped.
TEST(Client, RequestFrames) {
  struct Case {
    std::string line;
    std::string body;
    uint32_t length;
  };
  const std::vector<Case> cases = {
      {"ping", R"({"cmd":"ping"})", 14},
      {R"(db.c.find({"age": 30}).limit(10))",
       R"({"cmd":"find","collection":"c","query":{"age":30},"limit":10})", 61},
      {R"(db.c.insert({"n": ""}))", R"({"cmd":"insert","collection":"c","doc":{"n":""}})", 48},
      // Three 2-byte characters add 6 bytes to the same command.
      {"db.c.insert({\"n\": \"\u00e4\u00f6\u00fc\"})",
       "{\"cmd\":\"insert\",\"collection\":\"c\",\"doc\":{\"n\":\"\u00e4\u00f6\u00fc\"}}", 54},
      {R"(db.c.insert({"s": "\u0001\u001f\b\t\n\f\r\"\\\/\u007f\u00e9"}))",
       "{\"cmd\":\"insert\",\"collection\":\"c\",\"doc\":{\"s\":"
       "\"\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\x7f\u00e9\"}}",
       78},
  };
  for (const auto& c : cases) {
    FakeServer server({frame(kPong)});
    {
      Client client = connect_to(server);
      auto reply = client.execute(command(c.line));
      ASSERT_TRUE(reply.has_value()) << c.line << ": " << reply.error();
      EXPECT_EQ(to_json_compact(*reply), kPong);
    }
    const std::string& got = server.received();
    EXPECT_EQ(got, frame(c.body)) << c.line;
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(load_le<uint32_t>(got.data()), c.length) << c.line;
    EXPECT_EQ(c.body.size(), c.length) << c.line;
  }
  FakeServer server({frame(kPong)});
  { connect_to(server).execute(command("ping")); }
  EXPECT_EQ(server.received().substr(0, 4), std::string("\x0e\x00\x00\x00", 4));
}

// What one reply gives: any single JSON value is passed through unchanged; anything else is an
// error with its exact text.
TEST(Client, ReplyFrames) {
  struct Case {
    std::string name;
    std::string sent;                  // the server's bytes, then it stops sending
    std::optional<std::string> value;  // the reply as compact JSON, or
    std::string error;                 // the error text
  };
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  const std::vector<Case> cases = {
      {"an envelope, white space around it",
       frame(" \r\n{\"ok\":true,\"data\":{\"b\":1.50,\"a\":[1e3,-0]}}\t\n"),
       R"({"ok":true,"data":{"b":1.50,"a":[1e3,-0]}})", ""},
      {"a number", frame("42"), "42", ""},
      {"an array", frame(R"([1,"two",null,{}])"), R"([1,"two",null,{}])", ""},
      {"127 levels of nesting", frame(deep127), deep127, ""},
      {"128 levels of nesting", frame(deep128), std::nullopt,
       "invalid response JSON: recursion limit exceeded at line 1 column 128"},
      {"length 0", frame(""), std::nullopt,
       "invalid response JSON: EOF while parsing a value at line 1 column 1"},
      {"trailing text", frame(R"({"ok":true} x)"), std::nullopt,
       "invalid response JSON: trailing characters at line 1 column 13"},
      {"close before the header", "", std::nullopt, kShortRead},
      {"close inside the header", std::string("\x05\x00", 2), std::nullopt, kShortRead},
      {"close inside the body", frame(kPong).substr(0, 12), std::nullopt, kShortRead},
  };
  for (const auto& c : cases) {
    FakeServer server({c.sent});
    {
      Client client = connect_to(server);
      auto reply = client.execute(command("ping"));
      if (c.value) {
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
        EXPECT_EQ(to_json_compact(*reply), *c.value) << c.name;
      } else {
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_EQ(reply.error(), c.error) << c.name;
      }
    }
    EXPECT_EQ(server.received(), kPingFrame) << c.name;
    EXPECT_FALSE(server.timed_out()) << c.name;
  }
}

// Two commands in a row: two request frames out and two reply frames in, on one connection.
// A reply that is not JSON was read whole, so the connection goes on serving.
TEST(Client, CommandsShareOneConnection) {
  const std::string count = R"({"ok":true,"data":{"count":3}})";
  FakeServer server({frame(kPong), frame("nope"), frame(count)});
  {
    Client client = connect_to(server);
    auto first = client.execute(command("ping"));
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(to_json_compact(*first), kPong);
    auto second = client.execute(command("ping"));
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().starts_with("invalid response JSON: ")) << second.error();
    auto third = client.execute(command("db.c.count()"));
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_EQ(to_json_compact(*third), count);
  }
  EXPECT_EQ(server.received(),
            kPingFrame + kPingFrame + frame(R"({"cmd":"count","collection":"c","query":{}})"));
}

// A reply cut off inside its frame leaves the stream at an unknown place: later commands are
// refused at once and nothing more is sent, so no reply is ever shown for the wrong command.
TEST(Client, AFailedReadRetiresTheConnection) {
  FakeServer server({frame(kPong).substr(0, 10)});
  {
    Client client = connect_to(server);
    auto first = client.execute(command("ping"));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), kShortRead);
    for (int i = 0; i < 2; ++i) {
      auto later = client.execute(command("db.c.count()"));
      ASSERT_FALSE(later.has_value());
      EXPECT_EQ(later.error(), kUnusable);
    }
  }
  EXPECT_EQ(server.received(), kPingFrame);
  EXPECT_FALSE(server.timed_out());
}

// A send to a peer that stopped reading fails with the system's message, without a SIGPIPE
// that would end the process, and retires the connection as well.
TEST(Client, AFailedWriteRetiresTheConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::shutdown(sv[1], SHUT_RD), 0);
  {
    Client client(sv[0]);
    auto first = client.execute(command("ping"));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), std::string("write error: ") + std::strerror(EPIPE));
    auto later = client.execute(command("ping"));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), kUnusable);
  }
  ::close(sv[1]);
}

TEST(Client, RequestTooLargeForTheLengthField) {
  EXPECT_EQ(shell::frame_length(0), 0u);
  EXPECT_EQ(shell::frame_length(4294967295ull), 4294967295u);
  auto refused = shell::frame_length(4294967296ull);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "write error: request of 4294967296 bytes does not fit the frame's 32-bit length");
}

TEST(Client, ConnectFailures) {
  RefusedPort refused;
  const std::string port = std::to_string(refused.port());
  auto r = Client::connect("127.0.0.1", refused.port());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "failed to connect to 127.0.0.1:" + port + ": " + std::strerror(ECONNREFUSED));

  // A name with no address, and a resolver that fails: its message is the cause.
  auto none = Client::connect("db.example", 4444, [](const std::string&, uint16_t) {
    return std::vector<SocketAddress>{};
  });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(),
            "failed to connect to db.example:4444: could not resolve to any addresses");
  auto failed = Client::connect(
      "db.example", 4444,
      [](const std::string&, uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
        return std::unexpected(std::string("Name or service not known"));
      });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "failed to connect to db.example:4444: Name or service not known");
}

// Literals are used as they are; names go to the resolver once, with the port.
TEST(Client, OnlyNamesReachTheResolver) {
  RefusedPort refused;
  int calls = 0;
  std::string asked;
  uint16_t asked_port = 0;
  const shell::Resolver counting = [&](const std::string& host, uint16_t port) {
    ++calls;
    asked = host;
    asked_port = port;
    return std::vector<SocketAddress>{};
  };
  for (const char* literal : {"127.0.0.1", "::1", "0:0:0:0:0:0:0:1", "127.0.0.2"}) {
    (void)Client::connect(literal, refused.port(), counting);
    EXPECT_EQ(calls, 0) << literal;
  }
  for (const char* name : {"localhost", "[::1]", "127.1", "db.example"}) {
    (void)Client::connect(name, refused.port(), counting);
    EXPECT_EQ(asked, name);
    EXPECT_EQ(asked_port, refused.port());
  }
  EXPECT_EQ(calls, 4);
}

// The resolver's addresses are tried in order: the first that accepts is used. When none does,
// the last attempt's failure is the cause.
TEST(Client, AddressesAreTriedInOrder) {
  FakeServer server({frame(kPong)});
  RefusedPort refused;
  {
    auto client = Client::connect("db.example", server.port(), [&](const std::string&, uint16_t) {
      return std::vector<SocketAddress>{loopback("127.0.0.1", refused.port()),
                                        loopback("127.0.0.1", server.port())};
    });
    ASSERT_TRUE(client.has_value()) << client.error();
    auto reply = client->execute(command("ping"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
  }
  EXPECT_EQ(server.received(), kPingFrame);

  auto none = Client::connect("db.example", 7, [&](const std::string&, uint16_t) {
    return std::vector<SocketAddress>{loopback("127.0.0.1", refused.port()),
                                      loopback("127.0.0.1", refused.port())};
  });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(),
            std::string("failed to connect to db.example:7: ") + std::strerror(ECONNREFUSED));
}

// The system resolver: "localhost" comes from the hosts file, so this needs no network. Its
// IPv6 address, when it is listed first, refuses (the server listens on IPv4 only) and the
// walk goes on.
TEST(Client, SystemResolverFindsLocalhost) {
  FakeServer server({frame(kPong)});
  {
    auto client = Client::connect("localhost", server.port());
    ASSERT_TRUE(client.has_value()) << client.error();
    auto reply = client->execute(command("ping"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
  }
  EXPECT_EQ(server.received(), kPingFrame);
  auto resolved = shell::resolve_host("localhost", 4444);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_FALSE(resolved->empty());
}

// ---- The built program in client mode ----------------------------------------------------

std::vector<std::string> client_args(const FakeServer& server, std::vector<std::string> more) {
  std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(server.port())};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(ClientMode, EvalRepliesAndStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> script;  // the server's answers
    int status;
    std::string out, err;
    std::string received;
  };
  const std::vector<Case> cases = {
      {"raw reply", {"--eval", "ping", "--json"}, {frame(kPong)}, 0, kPong + "\n", "", kPingFrame},
      {"displayed reply", {"--eval", "ping"}, {frame(kPong)}, 0, "pong\n", "", kPingFrame},
      {"failure envelope",
       {"--eval", "db.c.count()"},
       {frame(R"({"ok":false,"error":"boom"})")},
       0,
       "Error: boom\n",
       "",
       frame(R"({"cmd":"count","collection":"c","query":{}})")},
      {"exit goes to the server with --eval",
       {"--eval", "exit", "--json"},
       {frame(R"({"ok":false,"error":"unknown command: exit"})")},
       0,
       "{\"ok\":false,\"error\":\"unknown command: exit\"}\n",
       "",
       frame(R"({"cmd":"exit"})")},
      {"no reply", {"--eval", "ping"}, {""}, 1, "", "Error: " + kShortRead + "\n", kPingFrame},
      {"reply not JSON",
       {"--eval", "ping"},
       {frame("pong")},
       1,
       "",
       "Error: invalid response JSON: expected value at line 1 column 1\n",
       kPingFrame},
      {"parse error", {"--eval", "nope"}, {}, 1, "", "Parse error: unknown command: nope\n", ""},
  };
  for (const auto& c : cases) {
    FakeServer server(c.script);
    auto r = run_talvo(client_args(server, c.args));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(server.received(), c.received) << c.name;
    EXPECT_FALSE(server.timed_out()) << c.name;
  }
}

TEST(ClientMode, ConnectFailureEndsWithStatus1) {
  RefusedPort refused;
  const std::string port = std::to_string(refused.port());
  auto r = run_talvo({"--host", "127.0.0.1", "--port", port, "--eval", "ping"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: failed to connect to 127.0.0.1:" + port + ": " +
                       std::strerror(ECONNREFUSED) + "\n");
}

// --data and --encryption-key mean nothing in client mode: the folder is not created and the
// key file is not read (a missing one would fail).
TEST(ClientMode, LocalOptionsAreNeverTouched) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  FakeServer server({frame(kPong)});
  auto r = run_talvo(client_args(server, {"--data", db, "--encryption-key",
                                          (dir / "missing.key").string(), "--eval", "ping"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "pong\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(db));
  EXPECT_EQ(server.received(), kPingFrame);
}

// Piped lines over one connection: help and exit stay in the shell, everything else is sent
// in turn.
TEST(ClientMode, PipedLinesShareOneConnection) {
  const std::string count = R"({"ok":true,"data":{"count":3}})";
  FakeServer server({frame(kPong), frame(count)});
  auto r = run_talvo(client_args(server, {"--json"}), "ping\nhelp\ndb.c.count()\nexit\nping\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("Exit the shell\n" + count + "\n")) << r.out;
  EXPECT_NE(r.out.find("\n" + kPong + "\nTalvo CLI"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.received(),
            kPingFrame + frame(R"({"cmd":"count","collection":"c","query":{}})"));
}

// A server that goes away after its first reply: the shell is not killed by the broken pipe,
// prints one error line per later command and ends normally at the end of input.
TEST(ClientMode, ServerGoneMidSession) {
  FakeServer server({frame(kPong)}, FakeServer::End::Close);
  auto r = run_talvo(client_args(server, {}), "ping\nping\ndb.c.count()\nping\n");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("quit.\n\npong\n")) << r.out;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r.err.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("Error: read error: ") ||
              lines[0].starts_with("Error: write error: "))
      << lines[0];
  EXPECT_EQ(lines[1], "Error: " + kUnusable);
  EXPECT_EQ(lines[2], "Error: " + kUnusable);
}

}  // namespace
}  // namespace talvo::testing
