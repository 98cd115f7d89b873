// A command line measured while it is read: only an aggregation's pipeline and a pipeline
// update count, the line's other text never does, and a line past the budget is known to be so
// long before all of it has arrived.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/line_measure.h"

namespace talvo::shell {
namespace {

std::string array_of(std::string_view item, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += item;
  }
  return out + "]";
}

bool over(std::string_view line, uint64_t budget) {
  LineMeasure m(budget);
  m.feed(line);
  return m.over();
}

TEST(ShellLineMeasure, OnlyPipelinesAndPipelineUpdatesCount) {
  constexpr uint64_t kBudget = 1 << 20;
  // About 2.6 MB once parsed, twice that as the engine counts it.
  const std::string big = array_of(R"({"$project":{"a":"$s"}})", 20000);
  const std::string big_doc = R"({"a":)" + array_of("1", 100000) + "}";
  struct Case {
    std::string line;
    bool over;
  };
  const std::vector<Case> cases = {
      {"db.c.aggregate(" + big + ")", true},
      {"  db.c.aggregate (" + big + ").limit(3)", false},  // no such method: the parser refuses it
      {"db.c.aggregate(" + big.substr(0, 20000) + ")", false},
      {R"x(db.c.update({"k":"(,)"}, )x" + big + ")", true},
      {R"(db.c.updateOne({"k":[1,2]},)" + big + ")", true},
      // An update document is a write, and a filter is no pipeline.
      {R"(db.c.update({}, {"$set":)" + big_doc + "})", false},
      {"db.c.update(" + big_doc + R"(, [{"$set":{"a":1}}]))", false},
      {"db.c.insertMany(" + array_of(R"({"a":"$s"})", 100000) + ")", false},
      {"db.c.find(" + big_doc + ")", false},
      {"db.c.count(" + big_doc + ")", false},
      {"db.backup(" + big + ")", false},
      {"SELECT " + big, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    EXPECT_EQ(over(c.line, kBudget), c.over);
  }
  // Whatever pieces the line comes in.
  LineMeasure m(kBudget);
  const std::string line = R"(db.c.update({"k":"a,b"},)" + big + ")";
  for (size_t at = 0; at < line.size() && !m.over(); at += 3) m.feed(line.substr(at, 3));
  EXPECT_TRUE(m.over());
  // Reset between lines.
  m.reset();
  m.feed("db.c.count({})");
  EXPECT_FALSE(m.over());
}

TEST(ShellLineMeasure, ALineIsKnownPastTheBudgetLongBeforeItsEnd) {
  constexpr uint64_t kBudget = 4 << 20;
  struct Case {
    const char* name;
    std::string head;
    std::string item;  // repeated to make a line of 100 MB
  };
  const std::vector<Case> cases = {
      {"an array of \"$s\"", R"(db.c.aggregate([{"$project":{"a":[)", R"("$s",)"},
      {"a $concat update", R"(db.c.update({}, [{"$set":{"t":{"$concat":[)", R"("$s",)"},
      {"a $literal string", R"(db.c.aggregate([{"$project":{"x":{"$literal":")", "yyyy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineMeasure m(kBudget);
    m.feed(c.head);
    uint64_t read = c.head.size();
    std::string piece;
    while (piece.size() < 4096) piece += c.item;
    while (!m.over() && read < (uint64_t{100} << 20)) {
      m.feed(piece);
      read += piece.size();
    }
    EXPECT_TRUE(m.over());
    // Refused within the first half of the budget's worth of text at most.
    EXPECT_LE(read, kBudget / 2 + piece.size() + c.head.size());
    EXPECT_EQ(m.refusal(),
              "invalid query: the pipeline needs more memory than the query memory budget of "
              "4194304 bytes allows; narrow the query or raise TALVO_QUERY_MEMORY_BYTES");
  }
}

}  // namespace
}  // namespace talvo::shell
