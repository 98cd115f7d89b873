// A command that runs out of memory in the embedded shell: its reply is an error envelope, the
// next command is answered, and what earlier commands wrote is kept. The failure is a real
// allocation failure: this program's operator new refuses large requests while the command runs
// (refusing_allocator.h), here while a command that writes builds its document's stored form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crash_child.h"
#include "harness.h"
#include "refusing_allocator.h"
#include "shell/backend.h"
#include "shell/repl.h"
#include "test_util.h"

namespace talvo::shell {
namespace {

using talvo::testing::json;
using talvo::testing::RefuseAllocationsAbove;
using talvo::testing::TempDir;

// The session of `SessionGoesOnAndEndsCleanly`, run in a process of its own on the folder its
// variable names.
constexpr const char* kSessionDirVar = "TALVO_OOM_SESSION_DIR";
// In that session no single allocation may take more than 8 MiB, an insert no more than 1 MiB,
// and the checkpoint at its end no more than 4 KiB.
constexpr size_t kSessionLimit = 8 << 20;
constexpr size_t kInsertLimit = 1 << 20;
constexpr size_t kCheckpointLimit = 4 << 10;

// The embedded backend with tighter allocation limits while an "insert" runs.
class TightInserts final : public Backend {
 public:
  explicit TightInserts(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}
  std::expected<JsonValue, std::string> execute(CommandObject command) override {
    const JsonValue* cmd = command.get("cmd");
    if (cmd != nullptr && cmd->is_string() && cmd->as_string() == "insert") {
      talvo::testing::RefuseAllocationsAbove refuse(kInsertLimit);
      return inner_->execute(std::move(command));
    }
    return inner_->execute(std::move(command));
  }
  // The engine shuts down (and checkpoints) here.
  void close() { inner_.reset(); }

 private:
  std::unique_ptr<Backend> inner_;
};

std::string run(Backend& backend, JsonValue command) {
  auto reply = backend.execute(std::move(command));
  EXPECT_TRUE(reply.has_value());
  return reply ? to_json_compact(*reply) : std::string();
}

TEST(ShellOutOfMemory, TheCommandFailsAndTheNextIsAnswered) {
  TempDir dir;
  {
    auto opened = open_embedded_backend(dir / "db", nullptr);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    Backend& b = **opened;
    EXPECT_EQ(run(b, json(R"({"cmd":"insert","collection":"c","doc":{"a":1}})")).find(
                  R"({"ok":true)"),
              0u);
    JsonValue big = json(R"({"cmd":"insert","collection":"c","doc":{"a":2}})");
    big.as_object().find("doc")->as_object().set("s", JsonValue(std::string(24 << 20, 'x')));
    {
      RefuseAllocationsAbove refuse(8 << 20);
      EXPECT_EQ(run(b, std::move(big)),
                R"({"ok":false,"error":"io error: out of memory while running insert; the command was )"
                R"(abandoned"})");
    }
    EXPECT_EQ(run(b, json(R"({"cmd":"count","collection":"c","query":{}})")),
              R"({"ok":true,"data":{"count":1}})");
    EXPECT_EQ(run(b, json(R"({"cmd":"insert","collection":"c","doc":{"a":3}})")).find(
                  R"({"ok":true)"),
              0u);
  }
  auto reopened = open_embedded_backend(dir / "db", nullptr);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(run(**reopened, json(R"({"cmd":"aggregate","collection":"c",)"
                                 R"("pipeline":[{"$project":{"_id":0,"a":1}}]})")),
            R"({"ok":true,"data":[{"a":1},{"a":3}]})");
}

// The child's side of SessionGoesOnAndEndsCleanly (skipped unless its variable is set): the
// shell's loop over standard input, then the engine's shutdown, as the program runs them.
TEST(ShellOutOfMemory, SessionChild) {
  const char* dir = std::getenv(kSessionDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by SessionGoesOnAndEndsCleanly";
  auto opened = open_embedded_backend(dir, nullptr);
  if (!opened) std::_Exit(3);
  TightInserts backend(std::move(*opened));
  {
    talvo::testing::RefuseAllocationsAbove refuse(kSessionLimit);
    run_repl(backend, true);
  }
  talvo::testing::RefuseAllocationsAbove refuse(kCheckpointLimit);
  backend.close();
}

// A line whose parse runs out of memory, a write that does, and a checkpoint at shutdown that
// does: each is answered or reported, the session goes on to its end, the process ends with
// status 0, and what was written is there when the folder is opened again. After the line that
// ran out, arrays parse again within the same limit (an aggregation, a pipeline update).
TEST(ShellOutOfMemory, SessionGoesOnAndEndsCleanly) {
  TempDir dir;
  std::string docs = "db.c.insertMany([";
  for (int i = 0; i < 3000; ++i) {
    docs += std::string(i ? "," : "") + "{\"k\":" + std::to_string(i) + "}";
  }
  docs += "])\n";
  // An array of 1.2M numbers: the reader's element vector needs more than 8 MiB.
  std::string numbers = "db.c.insertMany([0";
  for (int i = 1; i < 1200000; ++i) numbers += ",0";
  numbers += "])\n";
  const std::string big = "db.c.insert({\"s\":\"" + std::string(2 << 20, 'x') + "\"})\n";
  const std::string after =
      "db.c.aggregate([{\"$count\":\"c\"}])\n"
      "db.c.update({\"k\":1}, [{\"$set\":{\"m\":{\"$concat\":[\"a\",\"b\"]}}}])\n";
  const std::string input = "db.c.createIndex(\"k\")\n" + docs + numbers + after + big +
                            "db.c.count({})\ndb.c.insert({\"k\":-1})\n";
  const std::string db = (dir / "db").string();
  const auto r = talvo::testing::run_in_child(
      [&]() -> int {
        talvo::testing::exec_self("ShellOutOfMemory.SessionChild", {{kSessionDirVar, db}});
      },
      input);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> replies;
  size_t from = 0;
  for (size_t at = r.out.find('\n'); at != std::string::npos; at = r.out.find('\n', from)) {
    if (r.out[from] == '{') replies.push_back(r.out.substr(from, at - from));
    from = at + 1;
  }
  ASSERT_EQ(replies.size(), 8u) << r.out.substr(0, 2000) << r.err;
  EXPECT_EQ(replies[0].find(R"({"ok":true)"), 0u) << replies[0];
  EXPECT_EQ(replies[1].find(R"({"ok":true)"), 0u) << replies[1].substr(0, 200);
  EXPECT_EQ(replies[2], R"({"ok":false,"error":"io error: out of memory while reading the )"
                        R"(command; it was not run"})");
  EXPECT_EQ(replies[3], R"({"ok":true,"data":[{"c":3000}]})");
  EXPECT_EQ(replies[4], R"({"ok":true,"data":{"modified":1}})");
  EXPECT_EQ(replies[5], R"({"ok":false,"error":"io error: out of memory while running insert; )"
                        R"(the command was abandoned"})");
  EXPECT_EQ(replies[6], R"({"ok":true,"data":{"count":3000}})");
  EXPECT_EQ(replies[7].find(R"({"ok":true)"), 0u) << replies[7];
  EXPECT_NE(r.err.find("[talvo] checkpoint stopped: out of memory; every write-ahead log not "
                       "yet emptied is kept for the next open"),
            std::string::npos)
      << r.err;

  auto reopened = open_embedded_backend(db, nullptr);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(run(**reopened, json(R"({"cmd":"count","collection":"c","query":{}})")),
            R"({"ok":true,"data":{"count":3001}})");
  EXPECT_EQ(run(**reopened, json(R"({"cmd":"count","collection":"c","query":{"k":-1}})")),
            R"({"ok":true,"data":{"count":1}})");
}

}  // namespace
}  // namespace talvo::shell
