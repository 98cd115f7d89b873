// Writes through the engine that a SIGKILL interrupts: the shell program runs a stream of
// inserts (single and batched), updates and deletes and answers each one it finished; it is killed
// at a random point, and the reopened database must hold exactly the state after some prefix of
// the stream that includes every answered write (each acknowledged write once, nothing half done).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "harness.h"
#include "test_util.h"

namespace talvo::testing {
namespace {

// k -> v of the documents in "c".
using State = std::map<int64_t, int64_t>;

struct Step {
  std::string line;  // the shell command
  char kind;         // 'i' insert, 'm' insertMany of k, k + 1, k + 2, 'u' update, 'd' delete
  int64_t k;
};

void apply_step(State& s, const Step& step) {
  switch (step.kind) {
    case 'i':
      s[step.k] = 0;
      break;
    case 'm':
      for (int64_t k = step.k; k < step.k + 3; ++k) s[k] = 0;
      break;
    case 'u':
      if (auto it = s.find(step.k); it != s.end()) ++it->second;
      break;
    default:
      s.erase(step.k);
  }
}

State read_state(const std::filesystem::path& db) {
  auto engine = Engine::open(db, nullptr);
  EXPECT_TRUE(engine.has_value()) << engine.error().display();
  State s;
  if (!engine) return s;
  auto docs = (*engine)->find("c", json("{}"), {});
  EXPECT_TRUE(docs.has_value());
  for (const JsonValue& d : *docs) {
    const int64_t k = std::stoll(d.get("k")->number_text().str());
    EXPECT_FALSE(s.contains(k)) << "k " << k << " stored twice";
    s[k] = std::stoll(d.get("v")->number_text().str());
  }
  return s;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

// Runs `input` through the shell and kills it after `acks` answers; returns the answers seen.
size_t run_and_kill(const std::string& db, const std::string& input, size_t acks) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  // Everything the child needs is made before the fork: it only moves descriptors and execs.
  std::string program = TALVO_BINARY;
  std::vector<std::string> args = {program, "--data", db, "--json"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    for (int fd : {in[0], in[1], out[0], out[1], null}) ::close(fd);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::signal(SIGPIPE, SIG_IGN);
  // The whole stream fits in the pipe's buffer; the shell reads it as it goes.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  std::string seen;
  char buf[4096];
  while (count_of(seen, "{\"ok\":") < acks) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  // Answers that arrived before the kill count too.
  while (true) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  // Every answer is a success (the banner's lines come before them).
  EXPECT_EQ(seen.find("{\"ok\":false"), std::string::npos) << seen;
  return count_of(seen, "{\"ok\":true");
}

TEST(ShellKill, AcknowledgedWritesSurviveExactlyOnce) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  std::mt19937 rng(20261214);
  State state;
  int64_t next_k = 1;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A stream of 40 writes over the keys present and new ones.
    std::vector<Step> steps;
    State model = state;
    std::vector<int64_t> keys;
    for (const auto& [k, v] : model) keys.push_back(k);
    for (int i = 0; i < 40; ++i) {
      const int pick = static_cast<int>(rng() % 7);
      Step s;
      if (keys.empty() || pick < 2) {
        s = Step{"db.c.insert({\"k\": " + std::to_string(next_k) + ", \"v\": 0})", 'i', next_k};
        keys.push_back(next_k++);
      } else if (pick == 2) {
        std::string docs;
        for (int64_t k = next_k; k < next_k + 3; ++k) {
          docs += std::string(docs.empty() ? "" : ", ") + "{\"k\": " + std::to_string(k) +
                  ", \"v\": 0}";
          keys.push_back(k);
        }
        s = Step{"db.c.insertMany([" + docs + "])", 'm', next_k};
        next_k += 3;
      } else {
        const int64_t k = keys[rng() % keys.size()];
        if (pick < 6) {
          s = Step{"db.c.update({\"k\": " + std::to_string(k) + "}, {\"$inc\": {\"v\": 1}})", 'u',
                   k};
        } else {
          s = Step{"db.c.delete({\"k\": " + std::to_string(k) + "})", 'd', k};
        }
      }
      steps.push_back(s);
    }
    std::string input;
    for (const Step& s : steps) input += s.line + "\n";
    const size_t target = 1 + rng() % (steps.size() - 1);
    const size_t acked = run_and_kill(db, input, target);
    ASSERT_GE(acked, target);

    // The stored state is the model after some prefix of at least the acknowledged writes.
    const State stored = read_state(dir / "db");
    State prefix = state;
    for (size_t i = 0; i < acked; ++i) apply_step(prefix, steps[i]);
    bool matched = prefix == stored;
    for (size_t i = acked; i < steps.size() && !matched; ++i) {
      apply_step(prefix, steps[i]);
      matched = prefix == stored;
    }
    ASSERT_TRUE(matched) << "acknowledged " << acked << " of " << steps.size();
    state = stored;
  }
}

}  // namespace
}  // namespace talvo::testing
