// The interactive loop, run in a child process over a recording backend: piped input (plain
// lines, no prompt) and a pseudo-terminal (the line editor: prompt, history, reverse search,
// Ctrl-C and Ctrl-D, colours). The runs on the real engine skip until it is wired into the shell.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "shell/backend.h"
#include "shell/repl.h"
#include "test_util.h"
#include "util/json.h"

namespace talvo::testing {
namespace {

using shell::Backend;
using shell::CommandObject;

// Answers by "cmd" and appends each command (compact JSON), then "released" when destroyed, to
// a log file the test reads after the child has ended.
class RecordingBackend final : public Backend {
 public:
  explicit RecordingBackend(std::string log_path) : log_path_(std::move(log_path)) {}
  ~RecordingBackend() override { log("released"); }

  std::expected<JsonValue, std::string> execute(CommandObject command) override {
    log(to_json_compact(command));
    const std::string cmd = command.get("cmd")->as_string();
    if (cmd == "ping") return json(R"({"ok":true,"data":"pong"})");
    if (cmd == "count") return json(R"({"ok":true,"data":{"count":3}})");
    if (cmd == "list_buckets") return std::unexpected(std::string("connection lost"));
    if (cmd == "list_schedules") {  // a command that runs until it is interrupted
      const std::string_view note = "[working]\n";
      (void)!::write(1, note.data(), note.size());
      std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    return json(R"({"ok":false,"error":"boom"})");
  }

 private:
  void log(const std::string& line) { std::ofstream(log_path_, std::ios::app) << line << "\n"; }
  std::string log_path_;
};

std::vector<std::string> read_log(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The loop in a child over a recording backend; the child ends when the loop returns.
std::function<int()> repl_child(const std::filesystem::path& log, bool raw_json = false) {
  return [log, raw_json] {
    {
      RecordingBackend backend(log.string());
      shell::run_repl(backend, raw_json);
    }
    return 0;
  };
}

const std::string kPlainBanner =
    "\n"
    " _____     _\n"
    "|_   _|_ _| |_   _____\n"
    "  | |/ _` | \\ \\ / / _ \\\n"
    "  | | (_| | |\\ V / (_) |\n"
    "  |_|\\__,_|_| \\_/ \\___/\n"
    "  v 0.45.1    Type \"help\" for usage, \"exit\" to quit.\n"
    "\n";

const std::string kColourBanner =
    "\n"
    "\x1b[1;36m _____     _\x1b[0m\n"
    "\x1b[1;36m|_   _|_ _| |_   _____\x1b[0m\n"
    "\x1b[1;36m  | |/ _` | \\ \\ / / _ \\\x1b[0m\n"
    "\x1b[1;36m  | | (_| | |\\ V / (_) |\x1b[0m\n"
    "\x1b[1;36m  |_|\\__,_|_| \\_/ \\___/\x1b[0m\n"
    "  \x1b[2mv\x1b[0m \x1b[1;37m0.45.1\x1b[0m    \x1b[2mType \"help\" for usage, \"exit\" to "
    "quit.\x1b[0m\n"
    "\n";

TEST(ShellRepl, PipedLinesRunInTurn) {
  TempDir dir;
  const auto log = dir / "log";
  auto r = run_forked(repl_child(log),
                      "ping\r\n"
                      "\n"
                      "   \t \u00a0\n"
                      "  db.c.count()  \n"
                      "bogus\n"
                      "EXIT\n"
                      "db.c.find({})\n"
                      "show buckets\n"
                      "help\n"
                      " quit \n"
                      "ping\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kPlainBanner + "pong\n{\n  \"count\": 3\n}\nError: boom\n" +
                       std::string(shell::kHelpText) + "\n");
  EXPECT_EQ(r.err,
            "Parse error: unknown command: bogus\n"
            "Parse error: unknown command: EXIT\n"
            "Error: connection lost\n");
  EXPECT_EQ(read_log(log), (std::vector<std::string>{
                               R"({"cmd":"ping"})",
                               R"({"cmd":"count","collection":"c","query":{}})",
                               R"({"cmd":"find","collection":"c","query":{}})",
                               R"({"cmd":"list_buckets"})",
                               "released",
                           }));
}

TEST(ShellRepl, PipedEndsAndFailures) {
  TempDir dir;
  // The last line needs no line end; the end of input ends the loop.
  auto last = run_forked(repl_child(dir / "a"), "ping");
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.out, kPlainBanner + "pong\n");
  EXPECT_EQ(read_log(dir / "a").back(), "released");
  // Nothing at all: the banner, then the end.
  auto empty = run_forked(repl_child(dir / "b"), "");
  EXPECT_EQ(empty.out, kPlainBanner);
  EXPECT_EQ(empty.err, "");
}

// A line that is not UTF-8 is refused alone, answered like a failed command (an error envelope
// with raw JSON), and the lines after it run.
TEST(ShellRepl, PipedLineThatIsNotUtf8IsRefusedAlone) {
  TempDir dir;
  const std::string input = "ping\n\xff\xfe\ndb.c.count({\"s\": \"a\xc3\"})\r\nping\n";
  auto plain = run_forked(repl_child(dir / "a"), input);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, kPlainBanner +
                           "pong\n"
                           "Error: line is not valid UTF-8; it was not run\n"
                           "Error: line is not valid UTF-8; it was not run\n"
                           "pong\n");
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(read_log(dir / "a"),
            (std::vector<std::string>{R"({"cmd":"ping"})", R"({"cmd":"ping"})", "released"}));
  auto raw = run_forked(repl_child(dir / "b", true), input);
  EXPECT_EQ(raw.out, kPlainBanner +
                         "{\"ok\":true,\"data\":\"pong\"}\n"
                         "{\"ok\":false,\"error\":\"line is not valid UTF-8; it was not run\"}\n"
                         "{\"ok\":false,\"error\":\"line is not valid UTF-8; it was not run\"}\n"
                         "{\"ok\":true,\"data\":\"pong\"}\n");
  EXPECT_EQ(raw.err, "");
}

TEST(ShellRepl, AClosedOutputEndsTheLoopQuietly) {
  TempDir dir;
  const auto log = dir / "log";
  auto r = run_forked(
      [&] {
        ::close(1);
        return repl_child(log)();
      },
      "ping\nping\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_log(log), (std::vector<std::string>{"released"}));
}

TEST(ShellRepl, PipedJsonAndColour) {
  TempDir dir;
  auto raw = run_forked(repl_child(dir / "a", true), "ping\ndb.c.count()\nnope\n");
  EXPECT_EQ(raw.out, kPlainBanner +
                         "{\"ok\":true,\"data\":\"pong\"}\n"
                         "{\"ok\":true,\"data\":{\"count\":3}}\n");
  EXPECT_EQ(raw.err, "Parse error: unknown command: nope\n");
  auto forced = run_forked(repl_child(dir / "b"), "ping\n", {{"CLICOLOR_FORCE", "1"}});
  EXPECT_EQ(forced.out, kColourBanner + "\x1b[32mpong\x1b[0m\n");
  auto forced_json = run_forked(repl_child(dir / "c", true), "ping\n", {{"CLICOLOR_FORCE", "1"}});
  EXPECT_EQ(forced_json.out, kColourBanner + "{\"ok\":true,\"data\":\"pong\"}\n");
}

TEST(ShellRepl, HelpTextLayout) {
  const std::string help(shell::kHelpText);
  std::vector<std::string> lines;
  std::stringstream in(help);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 62u);
  EXPECT_FALSE(help.starts_with("\n"));
  EXPECT_FALSE(help.ends_with("\n"));
  EXPECT_EQ(lines[0], "Talvo CLI - Interactive shell for Talvo");
  EXPECT_EQ(lines[1], "");
  std::vector<std::string> titles;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.empty()) {
      EXPECT_FALSE(lines[i + 1].empty());  // one empty line between sections
      continue;
    }
    if (!l.starts_with("  ")) {
      EXPECT_TRUE(l.ends_with(":")) << l;
      EXPECT_TRUE(lines[i - 1].empty()) << l;
      titles.push_back(l);
      continue;
    }
    // An entry: the description, when there is one, starts at the 45th character.
    if (l.size() > 44 && l[42] == ' ' && l[43] == ' ') {
      EXPECT_NE(l[44], ' ') << l;
    } else {
      EXPECT_EQ(l.find("  ", 2), std::string::npos) << "entry without a description: " << l;
    }
  }
  EXPECT_EQ(titles,
            (std::vector<std::string>{
                "Collection commands:", "Index commands:", "Search commands:", "Vector search:",
                "SQL:", "Database commands:", "Transaction commands:", "Other:"}));
  auto described = [&](const std::string& form, const std::string& description) {
    std::string line = "  " + form;
    line.resize(44, ' ');
    return std::find(lines.begin(), lines.end(), line + description) != lines.end();
  };
  EXPECT_TRUE(described("db.<col>.find({}).sort({}).limit(N)", "Find with sort/limit/skip"));
  EXPECT_TRUE(described("db.<col>.count({...})", "Count matching documents"));
  EXPECT_TRUE(described("db.<col>.textSearch(\"query\", N)", "Full-text search on collection"));
  EXPECT_TRUE(described("db.search(\"query\", limit)", "Full-text search across blobs"));
  EXPECT_TRUE(described("db.<col>.createVectorIndex(\"f\", dim)", "Create vector index (cosine)"));
  EXPECT_TRUE(described("db.<col>.vectorSearch(\"f\", [...], limit)", "k-NN vector search"));
  EXPECT_TRUE(described("SELECT * FROM users WHERE age > 25", "Direct SQL queries"));
  EXPECT_TRUE(described("db.useDatabase(\"name\")", "Switch database"));
  EXPECT_TRUE(described("db.commitTransaction()", "Commit active transaction"));
  EXPECT_TRUE(described("ping", "Check connectivity"));
  EXPECT_TRUE(described("help", "Show this help"));
  EXPECT_TRUE(described("exit / quit", "Exit the shell"));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "  db.<col>.createVectorIndex(\"f\", dim, \"euclidean\")"),
            lines.end());
}

// ---- On a pseudo-terminal ---------------------------------------------------------------

constexpr const char* kUp = "\x1b[A";

// Waits for the prompt and for the editor to take the keys over.
bool expect_prompt(PtySession& pty) {
  return pty.expect(std::string(shell::kPrompt)) && pty.wait_for_key_mode();
}

// Sends one line and waits for the next prompt.
void enter(PtySession& pty, const std::string& line) {
  pty.send(line + "\r");
  ASSERT_TRUE(expect_prompt(pty)) << line << "\n" << pty.seen();
}

TEST(ShellReplConsole, PromptColoursAndCtrlD) {
  TempDir dir;
  PtySession pty(repl_child(dir / "log"));
  ASSERT_TRUE(expect_prompt(pty)) << pty.seen();
  EXPECT_NE(pty.seen().find("\x1b[1;36m _____"), std::string::npos) << pty.seen();
  enter(pty, "ping");
  EXPECT_NE(pty.seen().find("\x1b[32mpong\x1b[0m"), std::string::npos) << pty.seen();
  enter(pty, "bogus");
  EXPECT_NE(pty.seen().find("Parse error: unknown command: bogus"), std::string::npos);
  pty.send("\x04");  // Ctrl-D on an empty line
  auto r = pty.wait_exit();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_log(dir / "log"), (std::vector<std::string>{R"({"cmd":"ping"})", "released"}));
}

// A typed line whose pipeline would not fit the query memory budget is refused before it is
// parsed: it never reaches the backend, and the next line is answered.
TEST(ShellReplConsole, ATypedLinePastTheBudgetIsRefused) {
  TempDir dir;
  PtySession pty(repl_child(dir / "log"), {{"TALVO_QUERY_MEMORY_BYTES", "4096"}});
  ASSERT_TRUE(expect_prompt(pty));
  std::string line = R"(db.c.aggregate([{"$project":{"a":[)";
  for (int i = 0; i < 100; ++i) line += i ? R"(,"$s")" : R"("$s")";
  enter(pty, line + "]}}])");
  EXPECT_NE(pty.seen().find("the pipeline needs more memory than the query memory budget of 4096 "
                            "bytes allows"),
            std::string::npos)
      << pty.seen();
  enter(pty, "ping");
  pty.send("exit\r");
  EXPECT_EQ(pty.wait_exit().status, 0);
  EXPECT_EQ(read_log(dir / "log"), (std::vector<std::string>{R"({"cmd":"ping"})", "released"}));
}

TEST(ShellReplConsole, PlainWhenColourIsOff) {
  for (const EnvChanges& env : {EnvChanges{{"CLICOLOR", "0"}}, EnvChanges{{"NO_COLOR", ""}}}) {
    TempDir dir;
    PtySession pty(repl_child(dir / "log"), env);
    ASSERT_TRUE(expect_prompt(pty));
    EXPECT_NE(pty.seen().find(" _____     _"), std::string::npos);
    enter(pty, "ping");
    enter(pty, "db.c.count()");
    pty.send("exit\r");
    auto r = pty.wait_exit();
    EXPECT_EQ(r.status, 0);
    const std::string all = pty.seen() + r.out;
    for (const char* code : {"\x1b[1;36m", "\x1b[32m", "\x1b[36m", "\x1b[1;34m", "\x1b[2m"}) {
      EXPECT_EQ(all.find(code), std::string::npos) << "colour code in plain output";
    }
  }
}

TEST(ShellReplConsole, HistoryCollapsesRepeatsAndKeepsFailedLines) {
  TempDir dir;
  PtySession pty(repl_child(dir / "log"));
  ASSERT_TRUE(expect_prompt(pty));
  enter(pty, "ping");
  enter(pty, "nonsense");  // fails to parse, still remembered
  enter(pty, "  db.x.count()  ");
  enter(pty, "db.x.count()");  // the same trimmed line: one entry
  enter(pty, "   ");           // blank: not remembered
  // Up twice: the count, then the failed line (not the count again).
  pty.send(std::string(kUp) + kUp + "\r");
  ASSERT_TRUE(expect_prompt(pty));
  EXPECT_NE(pty.seen().find("Parse error: unknown command: nonsense"), std::string::npos);
  // Three more: count, nonsense, ping.
  pty.send(std::string(kUp) + kUp + kUp + kUp + "\r");
  ASSERT_TRUE(expect_prompt(pty));
  pty.send("exit\r");
  EXPECT_EQ(pty.wait_exit().status, 0);
  EXPECT_EQ(read_log(dir / "log"), (std::vector<std::string>{
                                       R"({"cmd":"ping"})",
                                       R"({"cmd":"count","collection":"x","query":{}})",
                                       R"({"cmd":"count","collection":"x","query":{}})",
                                       R"({"cmd":"ping"})",
                                       "released",
                                   }));
}

TEST(ShellReplConsole, HistoryHoldsTheLast100Lines) {
  TempDir dir;
  PtySession pty(repl_child(dir / "log"));
  ASSERT_TRUE(expect_prompt(pty));
  for (int i = 1; i <= 101; ++i) enter(pty, "db.c" + std::to_string(i) + ".count()");
  std::string ups;
  for (int i = 0; i < 105; ++i) ups += kUp;  // past the oldest entry
  pty.send(ups + "\r");
  ASSERT_TRUE(expect_prompt(pty));
  pty.send("exit\r");
  EXPECT_EQ(pty.wait_exit().status, 0);
  const auto lines = read_log(dir / "log");
  ASSERT_EQ(lines.size(), 103u);
  EXPECT_EQ(lines[101], R"({"cmd":"count","collection":"c2","query":{}})");
}

TEST(ShellReplConsole, CtrlRFindsAnEarlierCommand) {
  TempDir dir;
  PtySession pty(repl_child(dir / "log"));
  ASSERT_TRUE(expect_prompt(pty));
  enter(pty, "db.alpha.count()");
  enter(pty, "ping");
  enter(pty, "db.beta.count()");
  pty.send("\x12");  // Ctrl-R, then the search text
  ASSERT_TRUE(pty.expect("bck:")) << pty.seen();
  pty.send("alp");
  ASSERT_TRUE(pty.expect("alph"));
  pty.send("\r");
  ASSERT_TRUE(expect_prompt(pty));
  pty.send("exit\r");
  EXPECT_EQ(pty.wait_exit().status, 0);
  const auto lines = read_log(dir / "log");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], R"({"cmd":"count","collection":"alpha","query":{}})");
}

TEST(ShellReplConsole, CtrlCAtThePromptEndsTheLoop) {
  TempDir dir;
  PtySession pty(repl_child(dir / "log"));
  ASSERT_TRUE(expect_prompt(pty));
  enter(pty, "ping");
  pty.send("db.c.count()");  // typed, not entered: Ctrl-C drops it and leaves
  ASSERT_TRUE(pty.expect("count()"));
  pty.send("\x03");
  auto r = pty.wait_exit();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_log(dir / "log"), (std::vector<std::string>{R"({"cmd":"ping"})", "released"}));
}

TEST(ShellReplConsole, CtrlCDuringACommandEndsTheProcess) {
  TempDir dir;
  PtySession pty(repl_child(dir / "log"));
  ASSERT_TRUE(expect_prompt(pty));
  pty.send("show schedules\r");
  ASSERT_TRUE(pty.expect("[working]"));
  pty.send("\x03");
  auto r = pty.wait_exit();
  EXPECT_EQ(r.signal, SIGINT);
  // Ended at once: the backend was never released.
  EXPECT_EQ(read_log(dir / "log"), (std::vector<std::string>{R"({"cmd":"list_schedules"})"}));
}

// Bytes that are not UTF-8 mark the line they were typed in, which is refused when entered; a
// cut sequence right before the line end still ends the line. The loop goes on.
TEST(ShellReplConsole, InvalidUtf8RefusesTheLineAlone) {
  TempDir dir;
  PtySession pty(repl_child(dir / "log"));
  ASSERT_TRUE(expect_prompt(pty));
  for (const char* line : {"pi\xffng", "ping\xc3", "\xe2\x82"}) {
    pty.send(std::string(line) + "\r");
    ASSERT_TRUE(pty.expect("line is not valid UTF-8; it was not run")) << pty.seen();
    ASSERT_TRUE(expect_prompt(pty));
  }
  enter(pty, "ping");
  EXPECT_NE(pty.seen().find("pong"), std::string::npos) << pty.seen();
  pty.send("exit\r");
  auto r = pty.wait_exit();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_log(dir / "log"), (std::vector<std::string>{R"({"cmd":"ping"})", "released"}));
}

TEST(ShellReplConsole, UnicodeLinesAreEditedAndSentAsUtf8) {
  TempDir dir;
  PtySession pty(repl_child(dir / "log"));
  ASSERT_TRUE(expect_prompt(pty));
  enter(pty, "db.caf\u00e9.count({\"k\": \"\u20ac\U0001F600\"})");
  pty.send("exit\r");
  EXPECT_EQ(pty.wait_exit().status, 0);
  EXPECT_EQ(
      read_log(dir / "log")[0],
      "{\"cmd\":\"count\",\"collection\":\"caf\u00e9\",\"query\":{\"k\":\"\u20ac\U0001F600\"}}");
}

// ---- The program on the real engine -------------------------------------------------------

// Whether the process has a handler of its own for SIGINT (the line editor's read is under way).
bool catches_sigint(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    }
  }
  return false;
}

// Every log file of the database holds no record (at most its 8-byte header).
bool logs_are_empty(const std::filesystem::path& db) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(db)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() &&
        (name.ends_with(".wal") || name.find(".wal.") != std::string::npos) && e.file_size() > 8) {
      return false;
    }
  }
  return true;
}

std::string count_of(const std::string& db, const std::string& query) {
  return run_talvo({"--data", db, "--eval", "db.c.count(" + query + ")", "--json"}).out;
}

TEST(ShellReplEngine, CtrlCAtThePromptShutsTheEngineDown) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  PtySession pty([&]() -> int { exec_talvo({"--data", db}); });
  ASSERT_TRUE(expect_prompt(pty));
  enter(pty, "db.c.insert({\"mark\": 1})");
  EXPECT_NE(pty.seen().find("\"id\""), std::string::npos) << pty.seen();
  pty.send("\x03");
  auto r = pty.wait_exit();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(logs_are_empty(db));
  EXPECT_EQ(count_of(db, "{}"), "{\"ok\":true,\"data\":{\"count\":1}}\n");
}

TEST(ShellReplEngine, CtrlCDuringACommandKeepsAcknowledgedWrites) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // Enough documents that a regular-expression count over them takes a while (loaded through
  // standard input: one argument may not hold a batch this long).
  std::string load;
  for (int batch = 0; batch < 8; ++batch) {
    load += "db.c.insertMany([";
    for (int i = 0; i < 5000; ++i) {
      load += std::string(i ? "," : "") + "{\"n\":" + std::to_string(i) + ",\"s\":\"text " +
              std::to_string(batch * 5000 + i) + "\"}";
    }
    load += "])\n";
  }
  auto loaded = run_talvo({"--data", db, "--json"}, load);
  ASSERT_EQ(loaded.status, 0);
  ASSERT_EQ(loaded.err, "");
  ASSERT_EQ(count_of(db, "{}"), "{\"ok\":true,\"data\":{\"count\":40000}}\n");
  PtySession pty([&]() -> int { exec_talvo({"--data", db}); });
  ASSERT_TRUE(expect_prompt(pty));
  for (int i = 1; i <= 3; ++i) {
    enter(pty, "db.c.insert({\"mark\": " + std::to_string(i) + "})");
    EXPECT_NE(pty.seen().find("\"id\""), std::string::npos) << pty.seen();
  }
  pty.send("db.c.count({\"s\": {\"$regex\": \"(x+x+)+y\"}})\r");
  // Wait until the command runs (the editor's interrupt handler is gone), then interrupt it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (catches_sigint(pty.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pty.send("\x03");
  auto r = pty.wait_exit();
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(count_of(db, "{\"mark\": {\"$gte\": 1}}"), "{\"ok\":true,\"data\":{\"count\":3}}\n");
}

}  // namespace
}  // namespace talvo::testing
