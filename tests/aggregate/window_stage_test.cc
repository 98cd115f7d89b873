// $setWindowFields: the stage argument parsed once, then the executor over the documents, as a
// pipeline hands them over.
#include "aggregate/window_stage.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

Result<std::vector<JsonValue>> run(const char* arg, std::vector<JsonValue> docs) {
  auto spec = parse_set_window_fields(json(arg));
  if (!spec) return std::unexpected(spec.error());
  return exec_set_window_fields(std::move(docs), *spec);
}

std::vector<JsonValue> docs_of(const char* array_text) { return json(array_text).as_array(); }

std::string text_of(const std::vector<JsonValue>& docs) {
  return to_json_compact(JsonValue(JsonValue::Array(docs)));
}

// Stage argument, input documents, output documents (compact JSON, so member order counts).
struct WindowCase {
  const char* arg;
  const char* input;
  const char* want;
};

void run_table(std::span<const WindowCase> cases) {
  for (const auto& c : cases) {
    auto out = run(c.arg, docs_of(c.input));
    ASSERT_TRUE(out.has_value()) << c.arg << ": " << out.error();
    EXPECT_EQ(text_of(*out), c.want) << c.arg << " over " << c.input;
  }
}

#define RUNNING R"("window":{"documents":["unbounded","current"]})"
#define EMPTY R"("window":{"documents":[2,1]})"

TEST(WindowStage, PartitionsAndWholePartition) {
  const WindowCase cases[] = {
      {R"({"output":{"n":{"$count":{}}}})", "[]", "[]"},
      // No partitionBy or sortBy: the default frame is the whole input, kept in input order.
      {R"({"output":{"total":{"$sum":"$x"}}})", R"([{"x":1},{"x":2},{"x":3.5}])",
       R"([{"x":1,"total":6.5},{"x":2,"total":6.5},{"x":3.5,"total":6.5}])"},
      // Partitions in the order of their first document; missing and null share one.
      {R"({"partitionBy":"$p","output":{"n":{"$count":{}}}})",
       R"([{"i":0,"p":2},{"i":1,"p":1},{"i":2,"p":2},{"i":3},{"i":4,"p":null}])",
       R"([{"i":0,"p":2,"n":2},{"i":2,"p":2,"n":2},{"i":1,"p":1,"n":1},{"i":3,"n":2},)"
       R"({"i":4,"p":null,"n":2}])"},
      // Keys equal as values share a partition (1 and 1.0; -0 is the integer 0), while -0.0
      // and 0, and the number 1 and the string "1", are apart.
      {R"({"partitionBy":"$p","output":{"n":{"$push":"$i"}}})",
       R"([{"i":0,"p":1},{"i":1,"p":-0.0},{"i":2,"p":1.0},{"i":3,"p":0},{"i":4,"p":"1"},)"
       R"({"i":5,"p":-0}])",
       R"([{"i":0,"p":1,"n":[0,2]},{"i":2,"p":1.0,"n":[0,2]},{"i":1,"p":-0.0,"n":[1]},)"
       R"({"i":3,"p":0,"n":[3,5]},{"i":5,"p":-0,"n":[3,5]},{"i":4,"p":"1","n":[4]}])"},
      // A computed partition key; the instant of a date text is its key.
      {R"({"partitionBy":{"$mod":["$i",2]},"output":{"n":{"$push":"$i"}}})",
       R"([{"i":1},{"i":2},{"i":3}])", R"([{"i":1,"n":[1,3]},{"i":3,"n":[1,3]},{"i":2,"n":[2]}])"},
      {R"({"partitionBy":"$d","output":{"n":{"$count":{}}}})",
       R"([{"d":"2024-01-01"},{"d":"2024-01-01T00:00:00Z"},{"d":"2024-01-02"}])",
       R"([{"d":"2024-01-01","n":2},{"d":"2024-01-01T00:00:00Z","n":2},{"d":"2024-01-02","n":1}])"},
  };
  run_table(cases);
}

TEST(WindowStage, DocumentFrames) {
  const WindowCase cases[] = {
      // Running totals start again in every partition.
      {R"({"partitionBy":"$g","sortBy":{"t":1},"output":{"run":{"$sum":"$x",)" RUNNING "}}}",
       R"([{"g":"a","t":3,"x":30},{"g":"b","t":1,"x":5},{"g":"a","t":1,"x":10},)"
       R"({"g":"a","t":2,"x":20}])",
       R"([{"g":"a","t":1,"x":10,"run":10},{"g":"a","t":2,"x":20,"run":30},)"
       R"({"g":"a","t":3,"x":30,"run":60},{"g":"b","t":1,"x":5,"run":5}])"},
      // Every accumulator over a running window: each document sees the state after its own fold.
      {R"({"sortBy":{"t":1},"output":{"s":{"$sum":"$x",)" RUNNING R"(},"a":{"$avg":"$x",)" RUNNING
       R"(},"mn":{"$min":"$x",)" RUNNING R"(},"mx":{"$max":"$x",)" RUNNING
       R"(},"c":{"$count":{},)" RUNNING R"(},"f":{"$first":"$x",)" RUNNING
       R"(},"l":{"$last":"$x",)" RUNNING R"(},"p":{"$push":"$x",)" RUNNING
       R"(},"u":{"$addToSet":"$x",)" RUNNING
       R"(},"q":{"$percentile":{"input":"$x","p":[0.5]},)" RUNNING "}}}",
       R"([{"t":1,"x":3},{"t":2,"x":1},{"t":3,"x":3}])",
       R"([{"t":1,"x":3,"s":3,"a":3,"mn":3,"mx":3,"c":1,"f":3,"l":3,"p":[3],"u":[3],"q":[3]},)"
       R"({"t":2,"x":1,"s":4,"a":2,"mn":1,"mx":3,"c":2,"f":3,"l":1,"p":[3,1],"u":[3,1],"q":[2]},)"
       R"({"t":3,"x":3,"s":7,"a":2.3333333333333335,"mn":1,"mx":3,"c":3,"f":3,"l":3,)"
       R"("p":[3,1,3],"u":[3,1],"q":[3]}])"},
      // [-1, 1]: the first document folds positions 0 and 1, the last its predecessor and itself.
      {R"({"sortBy":{"s":1},"output":{"w":{"$sum":"$x","window":{"documents":[-1,1]}}}})",
       R"([{"s":3,"x":4},{"s":1,"x":1},{"s":4,"x":8},{"s":2,"x":2}])",
       R"([{"s":1,"x":1,"w":3},{"s":2,"x":2,"w":7},{"s":3,"x":4,"w":14},{"s":4,"x":8,"w":12}])"},
      // Offsets past either end saturate and are cut to the partition.
      {R"({"sortBy":{"s":1},"output":{)"
       R"("all":{"$push":"$s","window":{"documents":[-9223372036854775808,9223372036854775807]}},)"
       R"("after":{"$push":"$s","window":{"documents":[1,"unbounded"]}},)"
       R"("before":{"$push":"$s","window":{"documents":["unbounded",-1]}},)"
       R"("self":{"$push":"$s","window":{"documents":["current",0]}},)"
       R"("gone":{"$push":"$s","window":{"documents":[9223372036854775807,9223372036854775807]}},)"
       R"("far":{"$sum":"$s","window":{"documents":[5,10]}}}})",
       R"([{"s":1},{"s":2},{"s":3}])",
       R"([{"s":1,"all":[1,2,3],"after":[2,3],"before":[],"self":[1],"gone":[],"far":0},)"
       R"({"s":2,"all":[1,2,3],"after":[3],"before":[1],"self":[2],"gone":[],"far":0},)"
       R"({"s":3,"all":[1,2,3],"after":[],"before":[1,2],"self":[3],"gone":[],"far":0}])"},
      // An empty window gives every accumulator's initial value.
      {R"({"sortBy":{"s":1},"output":{"sum":{"$sum":"$x",)" EMPTY R"(},"cnt":{"$count":{},)" EMPTY
       R"(},"avg":{"$avg":"$x",)" EMPTY R"(},"min":{"$min":"$x",)" EMPTY
       R"(},"max":{"$max":"$x",)" EMPTY R"(},"first":{"$first":"$x",)" EMPTY
       R"(},"last":{"$last":"$x",)" EMPTY R"(},"push":{"$push":"$x",)" EMPTY
       R"(},"set":{"$addToSet":"$x",)" EMPTY
       R"(},"pct":{"$percentile":{"input":"$x","p":[0.1,0.9]},)" EMPTY "}}}",
       R"([{"s":1,"x":5},{"s":2,"x":6}])",
       R"([{"s":1,"x":5,"sum":0,"cnt":0,"avg":null,"min":null,"max":null,"first":null,)"
       R"("last":null,"push":[],"set":[],"pct":[null,null]},)"
       R"({"s":2,"x":6,"sum":0,"cnt":0,"avg":null,"min":null,"max":null,"first":null,)"
       R"("last":null,"push":[],"set":[],"pct":[null,null]}])"},
      // Descending order: positions follow the sorted order.
      {R"({"sortBy":{"t":-1},"output":{"w":{"$push":"$t","window":{"documents":[0,1]}}}})",
       R"([{"t":1},{"t":3},{"t":2}])", R"([{"t":3,"w":[3,2]},{"t":2,"w":[2,1]},{"t":1,"w":[1]}])"},
  };
  run_table(cases);
}

TEST(WindowStage, RangeFrames) {
  const WindowCase cases[] = {
      // Both ends inclusive: documents with the current value are inside, before and after it.
      // A string sort value has no numeric key: null, and in no other window.
      {R"({"sortBy":{"s":1},"output":{"w":{"$push":"$i","window":{"range":[-1,0]}}}})",
       R"([{"i":0,"s":1},{"i":1,"s":2},{"i":4,"s":"2"},{"i":2,"s":2},{"i":3,"s":3}])",
       R"([{"i":0,"s":1,"w":[0]},{"i":1,"s":2,"w":[0,1,2]},{"i":2,"s":2,"w":[0,1,2]},)"
       R"({"i":3,"s":3,"w":[1,2,3]},{"i":4,"s":"2","w":null}])"},
      {R"({"sortBy":{"s":1},"output":{"n":{"$count":{},"window":{"range":["unbounded","current"]}},)"
       R"("ahead":{"$push":"$s","window":{"range":[0.5,1.5]}},)"
       R"("none":{"$sum":"$s","window":{"range":[1,-1]}}}})",
       R"([{"s":2},{"s":1},{"s":3},{"s":2.0}])",
       R"([{"s":1,"n":1,"ahead":[2,2.0],"none":0},{"s":2,"n":3,"ahead":[3],"none":0},)"
       R"({"s":2.0,"n":3,"ahead":[3],"none":0},{"s":3,"n":4,"ahead":[],"none":0}])"},
      // A unit that is not a string leaves a numeric range: date texts have no key there.
      {R"({"sortBy":{"s":1},"output":{"w":{"$push":"$s","window":{"range":[-1,0],"unit":5}}}})",
       R"([{"s":2},{"s":"2024-01-01"},{"s":1}])",
       R"([{"s":1,"w":[1]},{"s":2,"w":[1,2]},{"s":"2024-01-01","w":null}])"},
      // A time range: 7 days back to the current instant, both ends included.
      {R"({"sortBy":{"t":1},"output":{"w":{"$push":"$i","window":{"range":[-7,0],"unit":"day"}}}})",
       R"([{"i":3,"t":"2024-01-20"},{"i":4,"t":"nope"},{"i":1,"t":"2024-01-08"},)"
       R"({"i":0,"t":"2024-01-01"},{"i":2,"t":"2024-01-08T00:00:00.001Z"}])",
       R"([{"i":0,"t":"2024-01-01","w":[0]},{"i":1,"t":"2024-01-08","w":[0,1]},)"
       R"({"i":2,"t":"2024-01-08T00:00:00.001Z","w":[1,2]},{"i":3,"t":"2024-01-20","w":[3]},)"
       R"({"i":4,"t":"nope","w":null}])"},
      // Numbers count as milliseconds in a time range, a fraction cut off.
      {R"({"sortBy":{"t":1},"output":{"w":{"$push":"$i","window":{"range":[-7,0],"unit":"day"}}}})",
       R"([{"i":0,"t":604800000},{"i":1,"t":0},{"i":2,"t":604800001.9}])",
       R"([{"i":1,"t":0,"w":[1]},{"i":0,"t":604800000,"w":[1,0]},)"
       R"({"i":2,"t":604800001.9,"w":[0,2]}])"},
      // A time and a numeric range over one partition.
      {R"({"sortBy":{"t":1},"output":{"h":{"$count":{},"window":{"range":[-1,0],"unit":"hour"}},)"
       R"("ms":{"$count":{},"window":{"range":[-1,0]}}}})",
       R"([{"t":0},{"t":1},{"t":3600000}])",
       R"([{"t":0,"h":1,"ms":1},{"t":1,"h":2,"ms":2},{"t":3600000,"h":3,"ms":1}])"},
  };
  run_table(cases);
}

TEST(WindowStage, PositionalFunctions) {
  const WindowCase cases[] = {
      // Ties (10 and 10.0 are equal keys) share ranks; everything restarts per partition.
      {R"({"partitionBy":"$g","sortBy":{"s":1},"output":{"r":{"$rank":{}},"d":{"$denseRank":{}},)"
       R"("n":{"$documentNumber":{},"window":{"documents":[0,0]}}}})",
       R"([{"g":"a","s":10},{"g":"b","s":5},{"g":"a","s":20},{"g":"a","s":10.0},{"g":"b","s":5},)"
       R"({"g":"a","s":30}])",
       R"([{"g":"a","s":10,"r":1,"d":1,"n":1},{"g":"a","s":10.0,"r":1,"d":1,"n":2},)"
       R"({"g":"a","s":20,"r":3,"d":2,"n":3},{"g":"a","s":30,"r":4,"d":3,"n":4},)"
       R"({"g":"b","s":5,"r":1,"d":1,"n":1},{"g":"b","s":5,"r":1,"d":1,"n":2}])"},
      // Ties need every sort field equal.
      {R"({"sortBy":{"a":1,"b":-1},"output":{"r":{"$rank":{}}}})",
       R"([{"a":1,"b":1},{"a":1,"b":2},{"a":1,"b":2},{"a":2,"b":2}])",
       R"([{"a":1,"b":2,"r":1},{"a":1,"b":2,"r":1},{"a":1,"b":1,"r":3},{"a":2,"b":2,"r":4}])"},
      // $shift: a missing field at the target gives null, a target outside the partition (an
      // overflowing offset included) the default, kept literally.
      {R"({"sortBy":{"t":1},"output":{"next":{"$shift":{"output":"$v","by":1}},)"
       R"("prev":{"$shift":{"output":"$v","by":-1,"default":"$none"}},)"
       R"("self":{"$shift":{"output":"$v","by":0}},)"
       R"("far":{"$shift":{"output":"$v","by":9223372036854775807,"default":0}},)"
       R"("back":{"$shift":{"output":"$v","by":-9223372036854775808,"default":-1}}}})",
       R"([{"t":3,"v":"c"},{"t":1,"v":"a"},{"t":2}])",
       R"([{"t":1,"v":"a","next":null,"prev":"$none","self":"a","far":0,"back":-1},)"
       R"({"t":2,"next":"c","prev":"a","self":null,"far":0,"back":-1},)"
       R"({"t":3,"v":"c","next":null,"prev":null,"self":"c","far":0,"back":-1}])"},
      {R"({"partitionBy":"$g","sortBy":{"t":1},"output":{"p":{"$shift":{"output":"$t","by":-1}}}})",
       R"([{"g":1,"t":1},{"g":2,"t":2},{"g":1,"t":3}])",
       R"([{"g":1,"t":1,"p":null},{"g":1,"t":3,"p":1},{"g":2,"t":2,"p":null}])"},
  };
  run_table(cases);
}

// Every output reads the documents as they entered the stage, never what another output writes.
TEST(WindowStage, OutputsReadTheInput) {
  const WindowCase cases[] = {
      {R"({"sortBy":{"t":1},"output":{"x":{"$sum":"$x",)" RUNNING
       R"(},"was":{"$shift":{"output":"$x","by":0}},)"
       R"("prev":{"$push":"$x","window":{"documents":[-1,0]}},"w.total":{"$sum":"$x"}}})",
       R"([{"t":2,"x":2},{"t":1,"x":1}])",
       R"([{"t":1,"x":1,"was":1,"prev":[1],"w":{"total":3}},)"
       R"({"t":2,"x":3,"was":2,"prev":[1,2],"w":{"total":3}}])"},
      // A path the write cannot take is skipped; the other outputs are written.
      {R"({"output":{"a.x":{"$count":{}},"b":{"$count":{}}}})", R"([{"a":[1]}])",
       R"([{"a":[1],"b":1}])"},
  };
  run_table(cases);
}

// The array elements one run assigns are bounded over all its partitions: a total of exactly
// the budget passes, one more fails and returns nothing.
TEST(WindowStage, ValueBudget) {
  const char* arg = R"({"partitionBy":"$g","output":{"all":{"$push":"$none"}}})";
  std::vector<JsonValue> docs;
  for (int g = 0; g < 10; ++g) {
    for (int i = 0; i < 1000; ++i) docs.push_back(json(R"({"g":)" + std::to_string(g) + "}"));
  }
  std::vector<JsonValue> more = docs;
  more.push_back(json(R"({"g":10})"));

  {
    auto out = run(arg, std::move(docs));
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->size(), 10000u);
    uint64_t elements = 0;
    for (const JsonValue& doc : *out) elements += doc.get("all")->as_array().size();
    EXPECT_EQ(elements, kWindowValueBudget);
  }

  const auto expect_budget_error = [](const Result<std::vector<JsonValue>>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<EngineError::InvalidQuery>());
    EXPECT_EQ(r.error().display(),
              "invalid query: $setWindowFields would produce more than 10000000 collected "
              "values; bound the window or partition the input");
  };
  expect_budget_error(run(arg, std::move(more)));

  // A running $push is charged as it is computed: n(n + 1) / 2 elements for n documents.
  std::vector<JsonValue> running;
  for (int i = 0; i < 4472; ++i) running.push_back(json(R"({"t":)" + std::to_string(i) + "}"));
  expect_budget_error(
      run(R"({"sortBy":{"t":1},"output":{"p":{"$push":"$t",)" RUNNING "}}}", std::move(running)));
}

TEST(WindowStage, ParseErrors) {
  struct ErrorCase {
    const char* arg;
    const char* want;
  };
  const ErrorCase cases[] = {
      {"5", "$setWindowFields must be an object"},
      {R"({"partitionBy":{"$add":1},"output":{"n":{"$count":{}}}})", "$add requires an array"},
      {R"({"sortBy":[],"output":{"n":{"$count":{}}}})", "$sort must be an object"},
      {R"({"sortBy":{"a":2},"output":{"n":{"$count":{}}}})", "sort direction must be 1 or -1"},
      {"{}", "$setWindowFields requires an 'output' object"},
      {R"({"output":[]})", "$setWindowFields requires an 'output' object"},
      {R"({"output":{}})", "$setWindowFields 'output' must define at least one field"},
      {R"({"output":{"x":5}})", "$setWindowFields output 'x' must be an object"},
      {R"({"output":{"x":{"window":{"documents":[0,0]}}}})",
       "$setWindowFields output 'x' has no operator"},
      {R"({"output":{"x":{"$sum":1,"$avg":1}}})",
       "$setWindowFields output 'x' must have exactly one operator"},
      // The window is read before the operators are counted; the first bad output decides.
      {R"({"output":{"x":{"window":5}}})", "window must be an object"},
      {R"({"output":{"a":5,"b":{"$nope":1}}})", "$setWindowFields output 'a' must be an object"},
      {R"({"output":{"r":{"$rank":{}}}})", "$setWindowFields '$rank' requires 'sortBy'"},
      {R"({"sortBy":{},"output":{"r":{"$denseRank":{}}}})",
       "$setWindowFields '$denseRank' requires 'sortBy'"},
      {R"({"output":{"r":{"$documentNumber":5}}})",
       "$setWindowFields '$documentNumber' requires 'sortBy'"},
      {R"({"output":{"r":{"$shift":5}}})", "$setWindowFields '$shift' requires 'sortBy'"},
      {R"({"sortBy":{"t":1},"output":{"r":{"$rank":{},"window":{"documents":[0]}}}})",
       "window 'documents' must be a [lo, hi] pair"},
      {R"({"sortBy":{"t":1},"output":{"r":{"$shift":5}}})",
       "$shift must be an object { output, by, default? }"},
      {R"({"sortBy":{"t":1},"output":{"r":{"$shift":{"by":1}}}})", "$shift requires 'output'"},
      {R"({"sortBy":{"t":1},"output":{"r":{"$shift":{"output":{"$add":1},"by":1}}}})",
       "$add requires an array"},
      {R"({"sortBy":{"t":1},"output":{"r":{"$shift":{"output":"$a","by":1.0}}}})",
       "$shift requires integer 'by'"},
      {R"({"sortBy":{"t":1},"output":{"r":{"$shift":{"output":"$a","by":1e0}}}})",
       "$shift requires integer 'by'"},
      {R"({"sortBy":{"t":1},"output":{"r":{"$shift":{"output":"$a","by":"1"}}}})",
       "$shift requires integer 'by'"},
      {R"({"sortBy":{"t":1},"output":{"r":{"$shift":{"output":"$a"}}}})",
       "$shift requires integer 'by'"},
      {R"({"output":{"x":{"$nope":1}}})", "unknown accumulator: $nope"},
      {R"({"output":{"x":{"$percentile":{"input":"$a"}}}})",
       "$percentile requires 'p' as an array of numbers"},
      {R"({"output":{"x":{"$sum":1,"window":{"range":[1]}}}})",
       "window 'range' must be a [lo, hi] pair"},
      {R"({"output":{"x":{"$sum":1,"window":{"range":5,"documents":[0,0]}}}})",
       "window 'range' must be a [lo, hi] pair"},
      {R"({"output":{"x":{"$sum":1,"window":{"documents":{}}}}})",
       "window 'documents' must be a [lo, hi] pair"},
      {R"({"output":{"x":{"$sum":1,"window":{"unit":"day"}}}})",
       "window must be { documents: [lo, hi] } or { range: [lo, hi], unit? }"},
      {R"({"output":{"x":{"$sum":1,"window":{"documents":[0.5,1]}}}})",
       R"(window bound must be an integer offset or "unbounded"/"current")"},
      {R"({"output":{"x":{"$sum":1,"window":{"documents":[0,1e2]}}}})",
       R"(window bound must be an integer offset or "unbounded"/"current")"},
      {R"({"output":{"x":{"$sum":1,"window":{"documents":[0,9223372036854775808]}}}})",
       R"(window bound must be an integer offset or "unbounded"/"current")"},
      {R"({"output":{"x":{"$sum":1,"window":{"documents":[true,null]}}}})",
       R"(window bound must be an integer offset or "unbounded"/"current")"},
      {R"({"output":{"x":{"$sum":1,"window":{"documents":["first",1]}}}})",
       R"(window bound must be a number, "unbounded" or "current", got "first")"},
      {R"({"output":{"x":{"$sum":1,"window":{"documents":[0,"Current"]}}}})",
       R"(window bound must be a number, "unbounded" or "current", got "Current")"},
      {R"({"sortBy":{"s":1},"output":{"x":{"$sum":1,"window":{"range":["x",0]}}}})",
       R"(range bound must be a number, "unbounded" or "current", got "x")"},
      {R"({"sortBy":{"s":1},"output":{"x":{"$sum":1,"window":{"range":[0,1e400]}}}})",
       R"(range bound must be a number or "unbounded"/"current")"},
      {R"({"sortBy":{"s":1},"output":{"x":{"$sum":1,"window":{"range":[null,0]}}}})",
       R"(range bound must be a number or "unbounded"/"current")"},
      // The unit is read before the bounds.
      {R"({"sortBy":{"s":1},"output":{"x":{"$sum":1,"window":{"range":["x",0],"unit":"days"}}}})",
       "window unit 'days' not supported (fixed units only: "
       "millisecond/second/minute/hour/day/week)"},
      {R"({"sortBy":{"t":-1},"output":{"x":{"$sum":1,"window":{"range":[-1,0]}}}})",
       "a range window requires exactly one ascending sortBy field"},
      {R"({"sortBy":{"t":1,"u":1},"output":{"x":{"$sum":1,"window":{"range":[-1,0]}}}})",
       "a range window requires exactly one ascending sortBy field"},
      {R"({"output":{"x":{"$sum":1,"window":{"range":[-1,0]}}}})",
       "a range window requires exactly one ascending sortBy field"},
  };
  for (const auto& c : cases) {
    auto spec = parse_set_window_fields(json(c.arg));
    ASSERT_FALSE(spec.has_value()) << c.arg;
    EXPECT_TRUE(spec.error().is<EngineError::InvalidPipeline>()) << c.arg;
    EXPECT_EQ(spec.error().display(), std::string("invalid pipeline: ") + c.want) << c.arg;
  }
}

// A range window beside a descending sort is refused only when an accumulator uses it: a
// window beside $rank is checked, then not used.
TEST(WindowStage, WindowBesidePositionalFunction) {
  auto spec = parse_set_window_fields(
      json(R"({"sortBy":{"t":-1},"output":{"r":{"$rank":{},"window":{"range":[-1,0]}}}})"));
  ASSERT_TRUE(spec.has_value()) << spec.error();
  auto out = exec_set_window_fields(docs_of(R"([{"t":1},{"t":2}])"), *spec);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text_of(*out), R"([{"t":2,"r":1},{"t":1,"r":2}])");
}

}  // namespace
}  // namespace talvo
