// One `talvo --data` per database folder: while an interactive shell holds the folder, a second
// `talvo --data` on it ends with status 1 and a message naming the folder, the first writes on,
// and once it has quit the folder opens again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "test_util.h"

namespace talvo::testing {
namespace {

// The built `talvo` in interactive mode, its standard input kept open for lines sent one by one.
class InteractiveTalvo {
 public:
  explicit InteractiveTalvo(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      exec_talvo(args);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::signal(SIGPIPE, SIG_IGN);
    in_ = in[1];
    out_ = out[0];
  }
  ~InteractiveTalvo() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  InteractiveTalvo(const InteractiveTalvo&) = delete;
  InteractiveTalvo& operator=(const InteractiveTalvo&) = delete;

  // Sends `line` and returns the output up to and including the next reply line starting with
  // "{\"ok\":" (empty when the program ended first).
  std::string ask(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    for (;;) {
      const size_t at = pending_.find("{\"ok\":");
      const size_t end = at == std::string::npos ? at : pending_.find('\n', at);
      if (end != std::string::npos) {
        std::string reply = pending_.substr(at, end - at);
        pending_.erase(0, end + 1);
        return reply;
      }
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Closes its standard input and returns its exit status (-1 when a signal ended it).
  int quit() {
    ::close(in_);
    in_ = -1;
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

TEST(ShellLock, SecondProgramOnAHeldFolderIsRefused) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  InteractiveTalvo holder({"--data", db, "--json"});
  ASSERT_EQ(holder.ask(R"(db.c.insert({"a": 1}))"), R"({"ok":true,"data":{"id":1}})");

  const std::string refused_text = "Error: failed to open database: io error: database folder '" +
                                   db +
                                   "' is in use (locked by another process or another open "
                                   "engine): " +
                                   db + "/_lock\n";
  for (const char* command : {"db.c.count({})", R"(db.c.insert({"a": 2}))"}) {
    SCOPED_TRACE(command);
    auto second = run_talvo({"--data", db, "--eval", command, "--json"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, refused_text);
  }

  // The holder writes on; after it quits the folder holds both of its documents and nothing of
  // the refused program's.
  ASSERT_EQ(holder.ask(R"(db.c.insert({"a": 3}))"), R"({"ok":true,"data":{"id":2}})");
  EXPECT_EQ(holder.quit(), 0);
  const std::vector<std::pair<std::string, int>> counts = {
      {"{}", 2}, {R"({"a": 2})", 0}, {R"({"a": 3})", 1}};
  for (const auto& [query, count] : counts) {
    auto after = run_talvo({"--data", db, "--eval", "db.c.count(" + query + ")", "--json"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, "{\"ok\":true,\"data\":{\"count\":" + std::to_string(count) + "}}\n");
  }
}

}  // namespace
}  // namespace talvo::testing
