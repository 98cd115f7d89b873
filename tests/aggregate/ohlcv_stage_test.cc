// $ohlcv: the stage argument parsed once, then the executor over the ticks, as a pipeline hands
// them over.
#include "aggregate/ohlcv_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

Result<std::vector<JsonValue>> run(const char* arg, std::vector<JsonValue> docs) {
  auto spec = parse_ohlcv_spec(json(arg));
  if (!spec) return std::unexpected(spec.error());
  return exec_ohlcv(std::move(docs), *spec);
}

std::vector<JsonValue> docs_of(const char* array_text) { return json(array_text).as_array(); }

std::string text_of(const std::vector<JsonValue>& docs) {
  return to_json_compact(JsonValue(JsonValue::Array(docs)));
}

TEST(OhlcvStage, Table) {
  struct Case {
    const char* arg;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      // One hourly bar; prices are written as floats.
      {R"({"time":"t","price":"p","interval":"1h"})",
       R"([{"t":"2024-01-01T10:05:00Z","p":3},{"t":"2024-01-01T10:20:00Z","p":5},
           {"t":"2024-01-01T10:40:00Z","p":2},{"t":"2024-01-01T10:59:00Z","p":4}])",
       R"([{"time":"2024-01-01T10:00:00Z","open":3.0,"high":5.0,"low":2.0,"close":4.0,)"
       R"("count":4}])"},
      // Open and close follow the timestamps, ties in input order; ticks without a time or a
      // numeric price are skipped.
      {R"({"time":"t","price":"p","interval":"1m"})",
       R"([{"t":60500,"p":9},{"t":60000,"p":1},{"t":60000,"p":2},{"t":60100,"p":"5"},
           {"p":7},{"t":"later","p":7},{"t":60200,"p":1.5}])",
       R"([{"time":"1970-01-01T00:01:00Z","open":1.0,"high":9.0,"low":1.0,"close":9.0,)"
       R"("count":4}])"},
      // No usable tick: no bars, also with fill previous.
      {R"({"time":"t","price":"p","interval":"1h","fill":"previous"})",
       R"([{"t":1,"p":"x"},{"p":1}])", R"([])"},
      // Number times are milliseconds; one millisecond before 1970 is the day before.
      {R"({"time":"t","price":"p","interval":"1d"})", R"([{"t":-1,"p":2},{"t":0,"p":1}])",
       R"([{"time":"1969-12-31T00:00:00Z","open":2.0,"high":2.0,"low":2.0,"close":2.0,"count":1},)"
       R"({"time":"1970-01-01T00:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,"count":1}])"},
      // A month bar is labelled with the first of the month.
      {R"({"time":"t","price":"p","interval":"1M"})",
       R"([{"t":"2024-02-28T12:00:00Z","p":2},{"t":"2024-02-03T00:00:00Z","p":1}])",
       R"([{"time":"2024-02-01T00:00:00Z","open":1.0,"high":2.0,"low":1.0,"close":2.0,)"
       R"("count":2}])"},
      // Weekly bars start on Thursdays (1970-01-01 was one): Monday 2024-01-08 falls into the
      // week from Thursday 2024-01-04.
      {R"({"time":"t","price":"p","interval":"1w"})", R"([{"t":"2024-01-08T09:00:00Z","p":1}])",
       R"([{"time":"2024-01-04T00:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,)"
       R"("count":1}])"},
      // Volume: summed, 0 for a missing or non-numeric volume; absent without the option.
      {R"({"time":"t","price":"p","interval":"1h","volume":"v"})",
       R"([{"t":0,"p":1,"v":2.5},{"t":1,"p":1,"v":"9"},{"t":2,"p":1}])",
       R"([{"time":"1970-01-01T00:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,)"
       R"("volume":2.5,"count":3}])"},
      {R"({"time":"t","price":"p","interval":"1h","volume":"v"})", R"([{"t":0,"p":100,"v":0}])",
       R"([{"time":"1970-01-01T00:00:00Z","open":100.0,"high":100.0,"low":100.0,"close":100.0,)"
       R"("volume":0.0,"count":1}])"},
      // Series in bytewise key order whatever the input order; the number 5 and the string 5
      // share a series whose symbol is the first one seen; a missing symbol is the series null.
      {R"({"time":"t","price":"p","interval":"1h","symbol":"s"})",
       R"([{"s":"B","t":0,"p":1},{"s":5,"t":0,"p":2},{"s":"A","t":0,"p":3},{"s":"5","t":1,"p":4},
           {"t":0,"p":6},{"s":"a","t":0,"p":7}])",
       R"([{"symbol":5,"time":"1970-01-01T00:00:00Z","open":2.0,"high":4.0,"low":2.0,"close":4.0,)"
       R"("count":2},)"
       R"({"symbol":"A","time":"1970-01-01T00:00:00Z","open":3.0,"high":3.0,"low":3.0,"close":3.0,)"
       R"("count":1},)"
       R"({"symbol":"B","time":"1970-01-01T00:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,)"
       R"("count":1},)"
       R"({"symbol":"a","time":"1970-01-01T00:00:00Z","open":7.0,"high":7.0,"low":7.0,"close":7.0,)"
       R"("count":1},)"
       R"({"symbol":null,"time":"1970-01-01T00:00:00Z","open":6.0,"high":6.0,"low":6.0,)"
       R"("close":6.0,"count":1}])"},
      // fill previous: flat bars at the previous close in the gaps, per series.
      {R"({"time":"t","price":"p","interval":"1h","volume":"v","symbol":"s","fill":"previous"})",
       R"([{"s":"x","t":"2024-01-01T13:10:00Z","p":6,"v":1},
           {"s":"x","t":"2024-01-01T10:10:00Z","p":3,"v":1},
           {"s":"x","t":"2024-01-01T10:50:00Z","p":4,"v":1},
           {"s":"y","t":"2024-01-01T12:00:00Z","p":8}])",
       R"([{"symbol":"x","time":"2024-01-01T10:00:00Z","open":3.0,"high":4.0,"low":3.0,)"
       R"("close":4.0,"volume":2.0,"count":2},)"
       R"({"symbol":"x","time":"2024-01-01T11:00:00Z","open":4.0,"high":4.0,"low":4.0,)"
       R"("close":4.0,"volume":0.0,"count":0},)"
       R"({"symbol":"x","time":"2024-01-01T12:00:00Z","open":4.0,"high":4.0,"low":4.0,)"
       R"("close":4.0,"volume":0.0,"count":0},)"
       R"({"symbol":"x","time":"2024-01-01T13:00:00Z","open":6.0,"high":6.0,"low":6.0,)"
       R"("close":6.0,"volume":1.0,"count":1},)"
       R"({"symbol":"y","time":"2024-01-01T12:00:00Z","open":8.0,"high":8.0,"low":8.0,)"
       R"("close":8.0,"volume":0.0,"count":1}])"},
      // Without fill (none, or a fill of another kind) the gaps stay empty.
      {R"({"time":"t","price":"p","interval":"1h","fill":"none"})",
       R"([{"t":"2024-01-01T10:00:00Z","p":1},{"t":"2024-01-01T12:00:00Z","p":2}])",
       R"([{"time":"2024-01-01T10:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,)"
       R"("count":1},)"
       R"({"time":"2024-01-01T12:00:00Z","open":2.0,"high":2.0,"low":2.0,"close":2.0,"count":1}])"},
      {R"({"time":"t","price":"p","interval":"1h","fill":true})",
       R"([{"t":"2024-01-01T10:00:00Z","p":1},{"t":"2024-01-01T12:00:00Z","p":2}])",
       R"([{"time":"2024-01-01T10:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,)"
       R"("count":1},)"
       R"({"time":"2024-01-01T12:00:00Z","open":2.0,"high":2.0,"low":2.0,"close":2.0,"count":1}])"},
      // Calendar gaps: the missing months are filled.
      {R"({"time":"t","price":"p","interval":"1M","fill":"previous"})",
       R"([{"t":"2024-03-05T00:00:00Z","p":2},{"t":"2024-01-31T00:00:00Z","p":1}])",
       R"([{"time":"2024-01-01T00:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,)"
       R"("count":1},)"
       R"({"time":"2024-02-01T00:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,)"
       R"("count":0},)"
       R"({"time":"2024-03-01T00:00:00Z","open":2.0,"high":2.0,"low":2.0,"close":2.0,"count":1}])"},
  };
  for (const Case& c : cases) {
    auto out = run(c.arg, docs_of(c.input));
    ASSERT_TRUE(out.has_value()) << c.arg << ": " << out.error();
    EXPECT_EQ(text_of(*out), c.want) << c.arg << " over " << c.input;
  }
}

// The gap walks of a run share one budget of 1000000 walked buckets, filled or not.
TEST(OhlcvStage, GapBudget) {
  constexpr const char* kFill = R"({"time":"t","price":"p","interval":"1s","symbol":"s",
                                    "fill":"previous"})";
  // Bars 999999 seconds apart: exactly 1000000 buckets.
  auto out = run(R"({"time":"t","price":"p","interval":"1s","fill":"previous"})",
                 docs_of(R"([{"t":0,"p":1},{"t":999999000,"p":2}])"));
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->size(), kOhlcvMaxGapBuckets);
  EXPECT_EQ(to_json_compact((*out)[1]),
            R"({"time":"1970-01-01T00:00:01Z","open":1.0,"high":1.0,"low":1.0,)"
            R"("close":1.0,"count":0})");
  EXPECT_EQ(to_json_compact(out->back()),
            R"({"time":"1970-01-12T13:46:39Z","open":2.0,"high":2.0,"low":2.0,)"
            R"("close":2.0,"count":1})");

  const char* failing[] = {
      // One second more: 1000001 buckets.
      R"([{"s":"a","t":0,"p":1},{"s":"a","t":1000000000,"p":2}])",
      // Two series of 600000 buckets each.
      R"([{"s":"a","t":0,"p":1},{"s":"a","t":599999000,"p":2},
          {"s":"b","t":0,"p":1},{"s":"b","t":599999000,"p":2}])",
  };
  for (const char* input : failing) {
    out = run(kFill, docs_of(input));
    ASSERT_FALSE(out.has_value()) << input;
    EXPECT_TRUE(out.error().is<EngineError::InvalidQuery>());
    EXPECT_EQ(out.error().display(),
              "invalid query: $ohlcv gap fill would walk more than 1000000 buckets; widen the "
              "interval or narrow the time range");
  }

  // Series without gap filling use no budget: one bar each, or no fill at all.
  out = run(R"({"time":"t","price":"p","interval":"1s"})",
            docs_of(R"([{"t":0,"p":1},{"t":5000000000,"p":2}])"));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->size(), 2u);
}

}  // namespace
}  // namespace talvo
