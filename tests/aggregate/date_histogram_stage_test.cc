// $dateHistogram: the pipeline text rewritten into its $group and gap fill, both run over the
// documents as a pipeline runs them; and the gap fill alone over hand-made bucket documents.
#include "aggregate/date_histogram_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "aggregate/pipeline.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

std::vector<JsonValue> docs_of(const std::string& array_text) {
  return json(array_text).as_array();
}

std::string text_of(const std::vector<JsonValue>& docs) {
  return to_json_compact(JsonValue(JsonValue::Array(docs)));
}

// Runs the stages a {"$dateHistogram": options} stage parses to over `docs`.
Result<std::vector<JsonValue>> histogram(const std::string& options, std::vector<JsonValue> docs) {
  auto pipeline = parse_pipeline(json(R"([{"$dateHistogram":)" + options + "}]"));
  if (!pipeline) return std::unexpected(pipeline.error());
  std::vector<JsonValue> out =
      exec_group(std::move(docs), std::get<GroupSpec>((*pipeline)[0].payload));
  if (pipeline->size() == 1) return out;
  return exec_date_histogram_fill(std::move(out),
                                  std::get<DateHistogramFillSpec>((*pipeline)[1].payload));
}

TEST(DateHistogramFill, Table) {
  struct Case {
    const char* options;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      // The missing day is inserted with count 0, and the buckets come out in time order.
      {R"({"field":"ts","interval":"1d","min_doc_count":0})",
       R"([{"ts":"2024-01-03T09:00:00Z"},{"ts":"2024-01-01T10:00:00Z"},
           {"ts":"2024-01-01T12:00:00Z"}])",
       R"([{"_id":"2024-01-01T00:00:00Z","count":2},{"_id":"2024-01-02T00:00:00Z","count":0},)"
       R"({"_id":"2024-01-03T00:00:00Z","count":1}])"},
      // Without min_doc_count 0 (absent, 0.0, "0", 1) nothing is filled and $group's order stays.
      {R"({"field":"ts","interval":"1d"})",
       R"([{"ts":"2024-01-03T09:00:00Z"},{"ts":"2024-01-01T10:00:00Z"}])",
       R"([{"_id":"2024-01-03T00:00:00Z","count":1},{"_id":"2024-01-01T00:00:00Z","count":1}])"},
      {R"({"field":"ts","interval":"1d","min_doc_count":0.0})",
       R"([{"ts":"2024-01-03T09:00:00Z"},{"ts":"2024-01-01T10:00:00Z"}])",
       R"([{"_id":"2024-01-03T00:00:00Z","count":1},{"_id":"2024-01-01T00:00:00Z","count":1}])"},
      {R"({"field":"ts","interval":"1d","min_doc_count":"0"})",
       R"([{"ts":"2024-01-03T09:00:00Z"},{"ts":"2024-01-01T10:00:00Z"}])",
       R"([{"_id":"2024-01-03T00:00:00Z","count":1},{"_id":"2024-01-01T00:00:00Z","count":1}])"},
      // The count field names the inserted count; a count_field that is no string means "count".
      {R"({"field":"ts","interval":"1d","min_doc_count":0,"count_field":"n"})",
       R"([{"ts":"2024-01-01T10:00:00Z"},{"ts":"2024-01-03T09:00:00Z"}])",
       R"([{"_id":"2024-01-01T00:00:00Z","n":1},{"_id":"2024-01-02T00:00:00Z","n":0},)"
       R"({"_id":"2024-01-03T00:00:00Z","n":1}])"},
      {R"({"field":"ts","interval":"1d","min_doc_count":0,"count_field":7})",
       R"([{"ts":"2024-01-01T10:00:00Z"},{"ts":"2024-01-03T09:00:00Z"}])",
       R"([{"_id":"2024-01-01T00:00:00Z","count":1},{"_id":"2024-01-02T00:00:00Z","count":0},)"
       R"({"_id":"2024-01-03T00:00:00Z","count":1}])"},
      // Further accumulators appear on real buckets only.
      {R"({"field":"ts","interval":"1d","min_doc_count":0,
           "accumulators":{"total":{"$sum":"$v"}}})",
       R"([{"ts":"2024-01-01T10:00:00Z","v":2},{"ts":"2024-01-03T09:00:00Z","v":5}])",
       R"([{"_id":"2024-01-01T00:00:00Z","count":1,"total":2},)"
       R"({"_id":"2024-01-02T00:00:00Z","count":0},{"_id":"2024-01-03T00:00:00Z","count":1,"total":5}])"},
      // An accumulator named like the count field keeps the count's place with its own value.
      {R"({"field":"ts","interval":"1d","min_doc_count":0,"accumulators":{"count":{"$sum":2}}})",
       R"([{"ts":"2024-01-01T10:00:00Z"},{"ts":"2024-01-01T11:00:00Z"},
           {"ts":"2024-01-03T09:00:00Z"}])",
       R"([{"_id":"2024-01-01T00:00:00Z","count":4},{"_id":"2024-01-02T00:00:00Z","count":0},)"
       R"({"_id":"2024-01-03T00:00:00Z","count":2}])"},
      // Calendar months and years.
      {R"({"field":"ts","interval":"1M","min_doc_count":0})",
       R"([{"ts":"2024-04-20T00:00:00Z"},{"ts":"2024-01-31T23:00:00Z"}])",
       R"([{"_id":"2024-01-01T00:00:00Z","count":1},{"_id":"2024-02-01T00:00:00Z","count":0},)"
       R"({"_id":"2024-03-01T00:00:00Z","count":0},{"_id":"2024-04-01T00:00:00Z","count":1}])"},
      {R"({"field":"ts","interval":"1y","min_doc_count":0})",
       R"([{"ts":"2021-06-01T00:00:00Z"},{"ts":"2024-02-29T00:00:00Z"}])",
       R"([{"_id":"2021-01-01T00:00:00Z","count":1},{"_id":"2022-01-01T00:00:00Z","count":0},)"
       R"({"_id":"2023-01-01T00:00:00Z","count":0},{"_id":"2024-01-01T00:00:00Z","count":1}])"},
      // 90s buckets sit on multiples of 90 seconds; numbers count as milliseconds.
      {R"({"field":"ts","interval":"90s","min_doc_count":0})", R"([{"ts":200000},{"ts":1000}])",
       R"([{"_id":"1970-01-01T00:00:00Z","count":1},{"_id":"1970-01-01T00:01:30Z","count":0},)"
       R"({"_id":"1970-01-01T00:03:00Z","count":1}])"},
      // Documents without a time form the null bucket, which comes last even when first in.
      {R"({"field":"ts","interval":"1h","min_doc_count":0})",
       R"([{"x":1},{"ts":"2024-01-01T02:10:00Z"},{"ts":"soon"},{"ts":"2024-01-01T00:10:00Z"}])",
       R"([{"_id":"2024-01-01T00:00:00Z","count":1},{"_id":"2024-01-01T01:00:00Z","count":0},)"
       R"({"_id":"2024-01-01T02:00:00Z","count":1},{"_id":null,"count":2}])"},
  };
  for (const Case& c : cases) {
    auto out = histogram(c.options, docs_of(c.input));
    ASSERT_TRUE(out.has_value()) << c.options << ": " << out.error();
    EXPECT_EQ(text_of(*out), c.want) << c.options << " over " << c.input;
  }
}

// A walk that would pass 1000000 buckets fails the run instead of returning a cut histogram, with
// the error of every run-wide stage budget.
TEST(DateHistogramFill, WalkPastTheBudgetFails) {
  auto out = histogram(R"({"field":"ts","interval":"1s","min_doc_count":0})",
                       docs_of(R"([{"ts":"2022-01-01T00:00:00Z"},{"ts":"2024-01-01T00:00:00Z"},
                                   {"x":1}])"));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is<EngineError::InvalidQuery>());
  EXPECT_EQ(out.error().display(),
            "invalid query: $dateHistogram gap fill would walk more than 1000000 buckets; "
            "widen the interval or narrow the time range");

  // 1000001 buckets: one past the budget.
  out = histogram(R"({"field":"ts","interval":"1s","min_doc_count":0})",
                  docs_of(R"([{"ts":0},{"ts":1000000000}])"));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is<EngineError::InvalidQuery>());
}

TEST(DateHistogramFill, WalkOfExactlyTheBudgetSucceeds) {
  auto out = histogram(R"({"field":"ts","interval":"1s","min_doc_count":0})",
                       docs_of(R"([{"ts":999999000},{"ts":0},{"ts":null}])"));
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->size(), kDateHistogramFillMaxBuckets + 1);
  EXPECT_EQ(to_json_compact((*out)[0]), R"({"_id":"1970-01-01T00:00:00Z","count":1})");
  EXPECT_EQ(to_json_compact((*out)[1]), R"({"_id":"1970-01-01T00:00:01Z","count":0})");
  EXPECT_EQ(to_json_compact((*out)[999999]), R"({"_id":"1970-01-12T13:46:39Z","count":1})");
  EXPECT_EQ(to_json_compact(out->back()), R"({"_id":null,"count":1})");
}

// The gap fill alone: undated documents of every kind keep their input order at the end, and
// an input without bucket documents passes unchanged.
TEST(DateHistogramFill, UndatedDocumentsFollowInInputOrder) {
  const DateHistogramFillSpec spec{TimeInterval::fixed(3600), "c", "_id"};
  auto out = exec_date_histogram_fill(
      docs_of(R"([5,{"_id":"2024-01-01 00:00:00"},{"_id":"2024-01-01T02:00:00Z","c":3},
                  {"_id":7},{"c":1},{"_id":"2024-01-01"},{"_id":"2024-01-01T00:00:00+00:00"}])"),
      spec);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text_of(*out),
            R"([{"_id":"2024-01-01T00:00:00+00:00"},{"_id":"2024-01-01T01:00:00Z","c":0},)"
            R"({"_id":"2024-01-01T02:00:00Z","c":3},5,{"_id":"2024-01-01 00:00:00"},{"_id":7},)"
            R"({"c":1},{"_id":"2024-01-01"}])");

  out = exec_date_histogram_fill(docs_of(R"([{"_id":null,"c":2},3])"), spec);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text_of(*out), R"([{"_id":null,"c":2},3])");
  out = exec_date_histogram_fill({}, spec);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
}

// Two labels of one instant are both kept, one after the other.
TEST(DateHistogramFill, LabelsOfOneInstantAreAllKept) {
  const DateHistogramFillSpec spec{TimeInterval::fixed(86400), "count", "_id"};
  auto out = exec_date_histogram_fill(
      docs_of(R"([{"_id":"2024-01-03T00:00:00Z","count":1},{"_id":"2024-01-01T00:00:00Z","count":2},
                  {"_id":"2024-01-01T01:00:00+01:00","count":3}])"),
      spec);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(
      text_of(*out),
      R"([{"_id":"2024-01-01T00:00:00Z","count":2},{"_id":"2024-01-01T01:00:00+01:00","count":3},)"
      R"({"_id":"2024-01-02T00:00:00Z","count":0},{"_id":"2024-01-03T00:00:00Z","count":1}])");
}

// A step that cannot be taken ends the walk; the buckets it did not reach follow oldest first.
TEST(DateHistogramFill, BucketsPastAnEndedWalkFollowInTimeOrder) {
  // 10^17 seconds: the step does not fit in 64-bit milliseconds, so the walk ends at once.
  const DateHistogramFillSpec spec{TimeInterval::fixed(100'000'000'000'000'000ull), "count", "_id"};
  auto out = exec_date_histogram_fill(
      docs_of(R"([{"_id":"2024-01-01T00:00:00Z"},{"_id":"2020-01-01T00:00:00Z"},
                  {"_id":"2022-01-01T00:00:00Z"}])"),
      spec);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text_of(*out), R"([{"_id":"2020-01-01T00:00:00Z"},{"_id":"2022-01-01T00:00:00Z"},)"
                           R"({"_id":"2024-01-01T00:00:00Z"}])");
}

}  // namespace
}  // namespace talvo
