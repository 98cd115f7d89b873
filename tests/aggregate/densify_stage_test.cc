// $densify: the stage argument parsed once, then the executor over the documents, as a pipeline
// hands them over.
#include "aggregate/densify_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

Result<std::vector<JsonValue>> run(const char* arg, std::vector<JsonValue> docs) {
  auto spec = parse_densify_spec(json(arg));
  if (!spec) return std::unexpected(spec.error());
  return exec_densify(std::move(docs), *spec);
}

std::vector<JsonValue> docs_of(const char* array_text) { return json(array_text).as_array(); }

std::string text_of(const std::vector<JsonValue>& docs) {
  return to_json_compact(JsonValue(JsonValue::Array(docs)));
}

constexpr const char* kBudgetError =
    "invalid query: $densify would generate more than 1000000 values; narrow the bounds, raise "
    "the step or partition less";

TEST(DensifyStage, Table) {
  struct Case {
    const char* arg;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      // Full bounds: every step between the smallest and the largest value.
      {R"({"field":"t","range":{"step":1,"bounds":"full"}})", R"([{"t":4},{"t":1}])",
       R"([{"t":1},{"t":2},{"t":3},{"t":4}])"},
      // Explicit bounds exclude hi; [5, 5] visits nothing.
      {R"({"field":"t","range":{"step":1,"bounds":[0,3]}})", R"([{"t":1,"x":"a"}])",
       R"([{"t":0},{"t":1,"x":"a"},{"t":2}])"},
      {R"({"field":"t","range":{"step":1,"bounds":[5,5]}})", R"([{"t":1},{"t":9}])",
       R"([{"t":1},{"t":9}])"},
      // Partition bounds with one document: one candidate, nothing generated.
      {R"({"field":"t","range":{"step":1,"bounds":"partition"}})", R"([{"t":7}])", R"([{"t":7}])"},
      // The step is added to the previous value: the fourth candidate of 0.1 steps is
      // 0.30000000000000004, which an existing 0.3 does not match; existing documents come
      // before generated ones and keep their input order among equals.
      {R"({"field":"t","range":{"step":0.1,"bounds":[0,0.35]}})",
       R"([{"t":0.3,"k":1},{"t":0.1,"k":2},{"t":0.1,"k":3}])",
       R"([{"t":0},{"t":0.1,"k":2},{"t":0.1,"k":3},{"t":0.2},{"t":0.3,"k":1},)"
       R"({"t":0.30000000000000004}])"},
      // An existing value equal to a candidate suppresses it; big whole values stay integers
      // below 9e15 and turn to the float form above.
      {R"({"field":"t","range":{"step":2.5,"bounds":"full"}})", R"([{"t":-5},{"t":0.0}])",
       R"([{"t":-5},{"t":-2.5},{"t":0.0}])"},
      {R"({"field":"t","range":{"step":1000000000000000,"bounds":[8e15,1.0e16]}})", R"([{"t":1}])",
       R"([{"t":1},{"t":8000000000000000},{"t":9000000000000000.0}])"},
      // Partitions come from documents: without one, even explicit bounds generate nothing.
      {R"({"field":"t","range":{"step":1,"bounds":[0,3]}})", R"([{"u":1}])", R"([{"u":1}])"},
      // Documents without a numeric value pass through last, in input order.
      {R"({"field":"t","range":{"step":1,"bounds":"full"}})",
       R"([{"t":"5"},{"t":3},{"u":1},{"t":1},{"t":null}])",
       R"([{"t":1},{"t":2},{"t":3},{"t":"5"},{"u":1},{"t":null}])"},
      // Dates: generated values are UTC texts, with milliseconds only when there are some; a
      // number counts as milliseconds.
      {R"({"field":"t","range":{"step":1,"unit":"hour","bounds":"full"}})",
       R"([{"t":"2024-01-01T00:00:00Z"},{"t":"2024-01-01T03:00:00Z"}])",
       R"([{"t":"2024-01-01T00:00:00Z"},{"t":"2024-01-01T01:00:00Z"},)"
       R"({"t":"2024-01-01T02:00:00Z"},{"t":"2024-01-01T03:00:00Z"}])"},
      {R"({"field":"t","range":{"step":0.5,"unit":"second","bounds":"full"}})",
       R"([{"t":0},{"t":"1970-01-01T00:00:01.500Z"}])",
       R"([{"t":0},{"t":"1970-01-01T00:00:00.500Z"},{"t":"1970-01-01T00:00:01Z"},)"
       R"({"t":"1970-01-01T00:00:01.500Z"}])"},
      {R"({"field":"t","range":{"step":1,"unit":"day","bounds":["2024-02-28","2024-03-02"]}})",
       R"([{"t":"2024-02-29T00:00:00Z"}])",
       R"([{"t":"2024-02-28T00:00:00Z"},{"t":"2024-02-29T00:00:00Z"},)"
       R"({"t":"2024-03-01T00:00:00Z"}])"},
      // A unit of another kind is ignored: numeric mode.
      {R"({"field":"t","range":{"step":1,"unit":5,"bounds":"full"}})", R"([{"t":1},{"t":3}])",
       R"([{"t":1},{"t":2},{"t":3}])"},
      // Partitions in order of first appearance; generated documents carry the sequence field
      // first, then the partition fields.
      {R"({"field":"t","partitionByFields":["s"],"range":{"step":1,"bounds":"partition"}})",
       R"([{"s":"a","t":1},{"s":"b","t":3},{"s":"a","t":3}])",
       R"([{"s":"a","t":1},{"t":2,"s":"a"},{"s":"a","t":3},{"s":"b","t":3}])"},
      // Full bounds reach over every partition.
      {R"({"field":"t","partitionByFields":["s"],"range":{"step":1,"bounds":"full"}})",
       R"([{"s":"a","t":1},{"s":"a","t":3},{"s":"b","t":5}])",
       R"([{"s":"a","t":1},{"t":2,"s":"a"},{"s":"a","t":3},{"t":4,"s":"a"},{"t":5,"s":"a"},)"
       R"({"t":1,"s":"b"},{"t":2,"s":"b"},{"t":3,"s":"b"},{"t":4,"s":"b"},{"s":"b","t":5}])"},
      // Keys are JSON texts: 1 and 1.0 are two partitions, a missing field and null one (its
      // generated documents carry null), and dotted paths build their objects.
      {R"({"field":"m.t","partitionByFields":["p.q"],"range":{"step":1,"bounds":"partition"}})",
       R"([{"p":{"q":1},"m":{"t":1}},{"p":{"q":1.0},"m":{"t":1}},{"m":{"t":3}},
           {"p":{"q":1},"m":{"t":2}},{"p":{"q":null},"m":{"t":1}},{"p":{"q":1.0},"m":{"t":3}}])",
       R"([{"p":{"q":1},"m":{"t":1}},{"p":{"q":1},"m":{"t":2}},)"
       R"({"p":{"q":1.0},"m":{"t":1}},{"m":{"t":2},"p":{"q":1.0}},{"p":{"q":1.0},"m":{"t":3}},)"
       R"({"p":{"q":null},"m":{"t":1}},{"m":{"t":2},"p":{"q":null}},{"m":{"t":3}}])"},
  };
  for (const Case& c : cases) {
    auto out = run(c.arg, docs_of(c.input));
    ASSERT_TRUE(out.has_value()) << c.arg << ": " << out.error();
    EXPECT_EQ(text_of(*out), c.want) << c.arg << " over " << c.input;
  }
}

// Every candidate of a run counts, over all partitions and whether or not it generates.
TEST(DensifyStage, CandidateBudget) {
  auto out =
      run(R"({"field":"t","range":{"step":1,"bounds":[0,1000000]}})", docs_of(R"([{"t":-1}])"));
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->size(), 1000001u);  // the document, then 1000000 generated
  EXPECT_EQ(to_json_compact((*out)[0]), R"({"t":-1})");
  EXPECT_EQ(to_json_compact(out->back()), R"({"t":999999})");

  struct Failing {
    const char* arg;
    const char* input;
  };
  const Failing failing[] = {
      // One candidate too many, though only one of them generates a document.
      {R"({"field":"t","range":{"step":1,"bounds":[0,1000001]}})", R"([{"t":0}])"},
      // Two partitions of 600000 candidates each share the budget.
      {R"({"field":"t","partitionByFields":["s"],"range":{"step":1,"bounds":"partition"}})",
       R"([{"s":1,"t":0},{"s":1,"t":599999},{"s":2,"t":0},{"s":2,"t":599999}])"},
      // A step too small to move the value repeats the candidate until the budget ends it.
      {R"({"field":"t","range":{"step":1e-20,"bounds":"full"}})", R"([{"t":1},{"t":2}])"},
  };
  for (const Failing& f : failing) {
    out = run(f.arg, docs_of(f.input));
    ASSERT_FALSE(out.has_value()) << f.arg;
    EXPECT_TRUE(out.error().is<EngineError::InvalidQuery>()) << f.arg;
    EXPECT_EQ(out.error().display(), kBudgetError) << f.arg;
  }
}

}  // namespace
}  // namespace talvo
