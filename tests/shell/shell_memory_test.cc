// The query memory budget through the built program: a pipeline that would take the process's
// memory gets an error reply naming the budget and its setting, and the next command on the same
// process is answered. The budget is set small through its variable to keep the runs short; the
// default budget is checked on a $concat it refuses before building anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "test_util.h"

namespace talvo::testing {
namespace {

std::string doubling_pipeline() {
  std::string p = "db.t.aggregate([";
  for (int i = 0; i < 40; ++i) {
    p += std::string(i ? "," : "") + R"({"$addFields":{"s":{"$concat":["$s","$s"]}}})";
  }
  return p + "])\n";
}

// The reply lines (the banner before them left out).
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', from)) {
    if (out[from] == '{') lines.push_back(out.substr(from, at - from));
    from = at + 1;
  }
  return lines;
}

std::string budget_error(const char* what, const char* bytes) {
  return std::string(R"({"ok":false,"error":"invalid query: )") + what +
         " needs more memory than the query memory budget of " + bytes +
         R"( bytes allows; narrow the query or raise TALVO_QUERY_MEMORY_BYTES"})";
}

TEST(ShellMemory, DoublingPipelineGetsAnErrorAndTheNextCommandAnAnswer) {
  TempDir dir;
  const std::string input = "db.t.insert({\"s\":\"ab\"})\n" + doubling_pipeline() +
                            "db.t.count({})\n";
  auto r = run_talvo({"--data", (dir / "db").string(), "--json"}, input,
                     {{"TALVO_QUERY_MEMORY_BYTES", "1048576"}});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
  EXPECT_EQ(lines[0].find(R"({"ok":true)"), 0u) << lines[0];
  EXPECT_EQ(lines[1], budget_error("$concat", "1048576"));
  EXPECT_EQ(lines[2], R"({"ok":true,"data":{"count":1}})");
}

TEST(ShellMemory, TwoKeySelfLookupGetsAnErrorAndTheNextCommandAnAnswer) {
  TempDir dir;
  std::string docs = "db.c.insertMany([";
  for (int i = 0; i < 4000; ++i) {
    docs += std::string(i ? "," : "") + "{\"k\":" + std::to_string(i % 2) + ",\"i\":" +
            std::to_string(i) + ",\"pad\":\"xxxxxxxxxxxxxxxxxxxx\"}";
  }
  docs += "])\n";
  const std::string input =
      docs +
      R"(db.c.aggregate([{"$lookup":{"from":"c","localField":"k","foreignField":"k","as":"m"}},{"$limit":3}]))"
      "\n"
      "db.c.count({})\n";
  auto r = run_talvo({"--data", (dir / "db").string(), "--json"}, input,
                     {{"TALVO_QUERY_MEMORY_BYTES", "67108864"}});
  EXPECT_EQ(r.signal, 0);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out.substr(0, 500) << r.err;
  EXPECT_EQ(lines[1], budget_error("$lookup", "67108864"));
  EXPECT_EQ(lines[2], R"({"ok":true,"data":{"count":4000}})");
}

// A line whose pipeline would not fit the budget is refused while it is read, whether it spans
// many reads (the rest of it is skipped) or shares one read with the lines after it, and the
// lines after it are answered. Both lines end in text the parser would refuse: they are refused
// for their size before anything parses them.
TEST(ShellMemory, ALinePastTheBudgetIsRefusedAsItIsRead) {
  TempDir dir;
  std::string long_line = R"(db.t.aggregate([{"$project":{"a":[)";
  for (int i = 0; i < 200000; ++i) long_line += i ? R"(,"$s")" : R"("$s")";
  long_line += "]}}]).oops\n";
  std::string short_line = R"(db.t.update({}, [{"$set":{"t":{"$concat":[)";
  for (int i = 0; i < 400; ++i) short_line += i ? R"(,"$s")" : R"("$s")";
  short_line += "]}}}]) x\n";
  const std::string input = "db.t.insert({\"s\":\"ab\"})\n" + long_line + "db.t.count({})\n" +
                            short_line + "db.t.aggregate([{\"$count\":\"c\"}])\n";
  auto r = run_talvo({"--data", (dir / "db").string(), "--json"}, input,
                     {{"TALVO_QUERY_MEMORY_BYTES", "16384"}});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out.substr(0, 500) << r.err;
  EXPECT_EQ(lines[0].find(R"({"ok":true)"), 0u) << lines[0];
  EXPECT_EQ(lines[1], budget_error("the pipeline", "16384"));
  EXPECT_EQ(lines[2], R"({"ok":true,"data":{"count":1}})");
  EXPECT_EQ(lines[3], budget_error("the pipeline", "16384"));
  EXPECT_EQ(lines[4], R"({"ok":true,"data":[{"c":1}]})");
}

// With the default budget (a quarter of the memory) a $concat of a 16 MiB field repeated 4,096
// times (64 GiB) is refused before it is built, and the process goes on.
TEST(ShellMemory, DefaultBudgetRefusesAHugeConcat) {
  TempDir dir;
  std::string pipeline = "db.t.aggregate([";
  for (int i = 0; i < 23; ++i) pipeline += R"({"$addFields":{"s":{"$concat":["$s","$s"]}}},)";
  pipeline += R"({"$addFields":{"t":{"$concat":[)";
  for (int i = 0; i < 4096; ++i) pipeline += std::string(i ? "," : "") + "\"$s\"";
  pipeline += R"(]}}},{"$project":{"n":{"$size":{"$split":["$t","x"]}}}}]))" "\n";
  const std::string input = "db.t.insert({\"s\":\"ab\"})\n" + pipeline + "db.t.count({})\n";
  auto r = run_talvo({"--data", (dir / "db").string(), "--json"}, input,
                     {{"TALVO_QUERY_MEMORY_BYTES", std::nullopt}});
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 0);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out.substr(0, 500) << r.err;
  EXPECT_EQ(lines[1].find(R"({"ok":false,"error":"invalid query: $concat needs more memory than )"
                          R"(the query memory budget of )"),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2], R"({"ok":true,"data":{"count":1}})");
}

}  // namespace
}  // namespace talvo::testing
