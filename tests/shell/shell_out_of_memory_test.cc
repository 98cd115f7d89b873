// A command that runs out of memory in the embedded shell: its reply is an error envelope, the
// next command is answered, and what earlier commands wrote is kept. The failure is a real
// allocation failure: this program's operator new refuses large requests while the command runs
// (refusing_allocator.h), here while a command that writes builds its document's stored form.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "refusing_allocator.h"
#include "shell/backend.h"
#include "test_util.h"

namespace talvo::shell {
namespace {

using talvo::testing::json;
using talvo::testing::RefuseAllocationsAbove;
using talvo::testing::TempDir;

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

}  // namespace
}  // namespace talvo::shell
