// $fill: the stage argument parsed once, then the executor over the documents, as a pipeline
// hands them over.
#include "aggregate/fill_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

std::vector<JsonValue> docs_of(const char* array_text) { return json(array_text).as_array(); }

std::string text_of(const std::vector<JsonValue>& docs) {
  return to_json_compact(JsonValue(JsonValue::Array(docs)));
}

TEST(FillStage, Table) {
  struct FillCase {
    const char* arg;
    const char* input;
    const char* want;
  };
  const FillCase cases[] = {
      // Only missing and null members are written; without sortBy each partition keeps the
      // input order.
      {R"({"partitionBy":"$s","output":{"v":{"value":0}}})",
       R"([{"s":"a","v":null},{"s":"b"},{"s":"a","v":"x"},{"s":"b","v":false},{"s":"a"}])",
       R"([{"s":"a","v":0},{"s":"a","v":"x"},{"s":"a","v":0},{"s":"b","v":0},{"s":"b","v":false}])"},
      // The value is a literal, null included; a dotted path creates its objects.
      {R"({"output":{"v":{"value":null},"w":{"value":"$a"},"m.n":{"value":[1]}}})",
       R"([{"a":1},{"m":{}}])",
       R"([{"a":1,"v":null,"w":"$a","m":{"n":[1]}},{"m":{"n":[1]},"v":null,"w":"$a"}])"},
      // locf carries the last present value of any kind; the first documents have none.
      {R"({"sortBy":{"t":1},"output":{"v":{"method":"locf"}}})",
       R"([{"t":4,"v":7},{"t":1,"v":1},{"t":3,"v":null},{"t":5},{"t":2}])",
       R"([{"t":1,"v":1},{"t":2,"v":1},{"t":3,"v":1},{"t":4,"v":7},{"t":5,"v":7}])"},
      {R"({"sortBy":{"t":1},"output":{"v":{"method":"locf"}}})",
       R"([{"t":1},{"t":2,"v":"s"},{"t":3},{"t":4,"v":{"a":1}},{"t":5,"v":null}])",
       R"([{"t":1},{"t":2,"v":"s"},{"t":3,"v":"s"},{"t":4,"v":{"a":1}},{"t":5,"v":{"a":1}}])"},
      // Nothing is carried from one partition into the next.
      {R"({"partitionBy":"$g","sortBy":{"t":1},"output":{"v":{"method":"locf"}}})",
       R"([{"g":1,"t":1,"v":5},{"g":2,"t":2},{"g":1,"t":3}])",
       R"([{"g":1,"t":1,"v":5},{"g":1,"t":3,"v":5},{"g":2,"t":2}])"},
      // linear writes floats (5.0, 2.0).
      {R"({"sortBy":{"t":1},"output":{"v":{"method":"linear"}}})",
       R"([{"t":0,"v":0},{"t":5},{"t":10,"v":10}])",
       R"([{"t":0,"v":0},{"t":5,"v":5.0},{"t":10,"v":10}])"},
      {R"({"sortBy":{"t":1},"output":{"v":{"method":"linear"}}})",
       R"([{"t":4,"v":8},{"t":1,"v":null},{"t":0,"v":0}])",
       R"([{"t":0,"v":0},{"t":1,"v":2.0},{"t":4,"v":8}])"},
      // Two known points at the same x: nothing between them is filled.
      {R"({"sortBy":{"t":1},"output":{"v":{"method":"linear"}}})",
       R"([{"t":1,"v":0},{"t":1},{"t":1,"v":4}])", R"([{"t":1,"v":0},{"t":1},{"t":1,"v":4}])"},
      // Dates count as milliseconds.
      {R"({"sortBy":{"t":1},"output":{"v":{"method":"linear"}}})",
       R"([{"t":"2024-01-02T00:00:00Z","v":10},{"t":"2024-01-01T12:00:00Z"},)"
       R"({"t":"2024-01-01","v":0}])",
       R"([{"t":"2024-01-01","v":0},{"t":"2024-01-01T12:00:00Z","v":5.0},)"
       R"({"t":"2024-01-02T00:00:00Z","v":10}])"},
      // Descending order walks the other way to the same values.
      {R"({"sortBy":{"t":-1},"output":{"v":{"method":"linear"}}})",
       R"([{"t":0,"v":0},{"t":5},{"t":10,"v":10}])",
       R"([{"t":10,"v":10},{"t":5,"v":5.0},{"t":0,"v":0}])"},
      // A string is neither a known point nor filled; nothing is extrapolated past either end or
      // filled without an x.
      {R"({"sortBy":{"t":1},"output":{"v":{"method":"linear"}}})",
       R"([{"t":0,"v":0},{"t":1,"v":"n/a"},{"t":2},{"t":4,"v":8}])",
       R"([{"t":0,"v":0},{"t":1,"v":"n/a"},{"t":2,"v":4.0},{"t":4,"v":8}])"},
      {R"({"sortBy":{"t":1},"output":{"v":{"method":"linear"}}})",
       R"([{"t":1,"v":1},{"v":1},{"t":0},{"t":2},{"t":3,"v":3},{"t":4}])",
       R"([{"v":1},{"t":0},{"t":1,"v":1},{"t":2,"v":2.0},{"t":3,"v":3},{"t":4}])"},
      // An interpolation that overflows the double range writes null.
      {R"({"sortBy":{"t":1},"output":{"v":{"method":"linear"}}})",
       R"([{"t":0,"v":-1.7e308},{"t":1},{"t":2,"v":1.7e308}])",
       R"([{"t":0,"v":-1.7e308},{"t":1,"v":null},{"t":2,"v":1.7e308}])"},
      // Partition keys: 1 and 1.0 are one partition; the string "1", and -0.0 against 0, apart.
      {R"({"partitionBy":"$p","sortBy":{"t":1},"output":{"v":{"method":"locf"}}})",
       R"([{"p":1,"t":1,"v":"one"},{"p":"1","t":2},{"p":1.0,"t":3},{"p":-0.0,"t":4},)"
       R"({"p":0,"t":5,"v":"zero"},{"p":-0.0,"t":6},{"p":0,"t":7}])",
       R"([{"p":1,"t":1,"v":"one"},{"p":1.0,"t":3,"v":"one"},{"p":"1","t":2},)"
       R"({"p":-0.0,"t":4},{"p":-0.0,"t":6},{"p":0,"t":5,"v":"zero"},{"p":0,"t":7,"v":"zero"}])"},
  };
  for (const auto& c : cases) {
    auto spec = parse_fill_spec(json(c.arg));
    ASSERT_TRUE(spec.has_value()) << c.arg << ": " << spec.error();
    EXPECT_EQ(text_of(exec_fill(docs_of(c.input), *spec)), c.want) << c.arg << " over " << c.input;
  }
}

// Outputs run in order over the partition, each seeing what the earlier ones wrote.
TEST(FillStage, LaterOutputsSeeEarlierWrites) {
  auto locf = parse_fill_spec(json(R"({"sortBy":{"t":1},"output":{"v":{"method":"locf"}}})"));
  auto zero = parse_fill_spec(json(R"({"output":{"v":{"value":0}}})"));
  ASSERT_TRUE(locf.has_value() && zero.has_value());
  const char* input = R"([{"t":2,"v":3},{"t":1},{"t":3}])";

  FillSpec locf_then_zero = *locf;
  locf_then_zero.outputs.push_back(zero->outputs[0]);
  EXPECT_EQ(text_of(exec_fill(docs_of(input), locf_then_zero)),
            R"([{"t":1,"v":0},{"t":2,"v":3},{"t":3,"v":3}])");

  FillSpec zero_then_locf = *locf;
  zero_then_locf.outputs.insert(zero_then_locf.outputs.begin(), zero->outputs[0]);
  EXPECT_EQ(text_of(exec_fill(docs_of(input), zero_then_locf)),
            R"([{"t":1,"v":0},{"t":2,"v":3},{"t":3,"v":0}])");
}

TEST(FillStage, ParseErrors) {
  struct ErrorCase {
    const char* arg;
    const char* want;
  };
  const ErrorCase cases[] = {
      {"5", "$fill must be an object"},
      {"[]", "$fill must be an object"},
      {R"({"partitionBy":{"$add":1},"output":{"v":{"value":0}}})", "$add requires an array"},
      {R"({"sortBy":5,"output":{"v":{"value":0}}})", "$sort must be an object"},
      {R"({"sortBy":{"t":0},"output":{"v":{"value":0}}})", "sort direction must be 1 or -1"},
      {"{}", "$fill requires a non-empty 'output' object"},
      {R"({"output":{}})", "$fill requires a non-empty 'output' object"},
      {R"({"output":[{"v":1}]})", "$fill requires a non-empty 'output' object"},
      {R"({"output":{"v":1}})", "$fill output 'v' must be an object"},
      {R"({"output":{"v":{}}})", "$fill output 'v' must have exactly one of 'method' or 'value'"},
      {R"({"sortBy":{"t":1},"output":{"v":{"method":"locf","value":1}}})",
       "$fill output 'v' must have exactly one of 'method' or 'value'"},
      {R"({"sortBy":{"t":1},"output":{"v":{"method":"Locf"}}})",
       R"($fill output 'v': unknown method Some("Locf") (expected "locf" or "linear"))"},
      {R"({"sortBy":{"t":1},"output":{"v":{"method":3}}})",
       R"($fill output 'v': unknown method None (expected "locf" or "linear"))"},
      {R"({"sortBy":{"t":1},"output":{"v":{"method":null}}})",
       R"($fill output 'v': unknown method None (expected "locf" or "linear"))"},
      // Quotes, backslashes and control characters inside the method are escaped.
      {R"({"sortBy":{"t":1},"output":{"v":{"method":"a\"b\\c\n\t\u0001\u007f"}}})",
       R"($fill output 'v': unknown method Some("a\"b\\c\n\t\u{1}\u{7f}") (expected "locf" or "linear"))"},
      // The first bad output decides, before the sortBy checks.
      {R"({"output":{"a":5,"b":{"method":"x"}}})", "$fill output 'a' must be an object"},
      {R"({"output":{"v":{"method":"locf"},"w":{"method":"x"}}})",
       R"($fill output 'w': unknown method Some("x") (expected "locf" or "linear"))"},
      {R"({"output":{"v":{"method":"locf"}}})", "$fill with method locf/linear requires 'sortBy'"},
      {R"({"sortBy":{},"output":{"v":{"method":"linear"}}})",
       "$fill with method locf/linear requires 'sortBy'"},
      {R"({"sortBy":{"a":1,"b":1},"output":{"v":{"method":"linear"}}})",
       "$fill method 'linear' requires exactly one sortBy field"},
  };
  for (const auto& c : cases) {
    auto spec = parse_fill_spec(json(c.arg));
    ASSERT_FALSE(spec.has_value()) << c.arg;
    EXPECT_TRUE(spec.error().is<EngineError::InvalidPipeline>()) << c.arg;
    EXPECT_EQ(spec.error().display(), std::string("invalid pipeline: ") + c.want) << c.arg;
  }
  // locf with two sort fields, and a value without any, are fine.
  EXPECT_TRUE(parse_fill_spec(json(R"({"sortBy":{"a":1,"b":1},"output":{"v":{"method":"locf"}}})"))
                  .has_value());
  EXPECT_TRUE(parse_fill_spec(json(R"({"output":{"v":{"value":1}}})")).has_value());
}

}  // namespace
}  // namespace talvo
