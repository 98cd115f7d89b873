// parse_time_interval, advance_timestamp and densify_unit_millis, and the agreement of the
// stepping with the bucket labels.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "query/timestamp.h"
#include "test_util.h"

namespace talvo {
namespace {

// Three tables pin interval parsing, single steps in time, and the millisecond widths of densify
// units; refused input is expected as an empty optional. A further test ties stepping to
// labelling: it advances from a bucket start, labels the result, reads the label back to
// milliseconds and expects the same instant. Stepping and labelling must therefore change
// together, or walked buckets and labelled buckets drift apart.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kLastMs = 8210266876799999;  // 262142-12-31T23:59:59.999Z

// Case matters only where the table says so: "1M" is a month and "1m" sixty seconds, while "1Y"
// and "1y" are both a year. Months and years take no count but one, though leading zeros pass, as
// in "01M". Space is trimmed at the ends, Unicode space included, but refused inside, as in "1 h".
TEST(TimeInterval, Parse) {
  const auto fixed = [](uint64_t s) { return std::optional(TimeInterval::fixed(s)); };
  const std::optional<TimeInterval> none;
  // The product of count and unit must fit in 64 bits unsigned: 307445734561825860 minutes is
  // 18446744073709551600 seconds and fits, one minute more passes 18446744073709551615 and is
  // refused.
  const struct {
    std::string text;
    std::optional<TimeInterval> want;
  } cases[] = {
      {"  1h\t", fixed(3600)},
      {"\u00a0\u30001h\u2029", fixed(3600)},
      {"hours", fixed(3600)},
      {"second", fixed(1)},
      {"seconds", fixed(1)},
      {"minute", fixed(60)},
      {"minutes", fixed(60)},
      {"hour", fixed(3600)},
      {"day", fixed(86400)},
      {"days", fixed(86400)},
      {"week", fixed(604800)},
      {"weeks", fixed(604800)},
      {"month", TimeInterval::month()},
      {"months", TimeInterval::month()},
      {"year", TimeInterval::year()},
      {"years", TimeInterval::year()},
      {"Hours", none},
      {"DAY", none},
      {"sec", none},
      {"min", none},
      {"mins", none},
      {"hr", none},
      {"wk", none},
      {"90m", fixed(5400)},
      {"01d", fixed(86400)},
      {"2w", fixed(1209600)},
      {"15s", fixed(15)},
      {"1M", TimeInterval::month()},
      {"1m", fixed(60)},
      {"01M", TimeInterval::month()},
      {"2M", none},
      {"12M", none},
      {"2y", none},
      {"5y", none},
      {"1y", TimeInterval::year()},
      {"1Y", TimeInterval::year()},
      {"1H", none},
      {"1D", none},
      {"1W", none},
      {"1S", none},
      {"0s", none},
      {"0m", none},
      {"000h", none},
      {"1", none},
      {"h", none},
      {"", none},
      {"   ", none},
      {"+1h", none},
      {"-1h", none},
      {"1 h", none},
      {"1hh", none},
      {"1.5h", none},
      {"1mo", none},
      {"\u0661h", none},  // an Arabic-Indic digit is not a count
      {"1\u00b5", none},
      {"307445734561825860m", fixed(18446744073709551600u)},
      {"307445734561825861m", none},
      {"18446744073709551615s", fixed(18446744073709551615u)},
      {"18446744073709551616s", none},
      {"99999999999999999999999h", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time_interval(c.text), c.want) << c.text;
}

// 2024-01-31T10:15:00Z and friends, as milliseconds.
constexpr int64_t kJan31 = 1706696100000;
constexpr int64_t kFeb1 = 1706745600000;
constexpr int64_t kDec1 = 1701388800000;
constexpr int64_t kJan1 = 1704067200000;
// Noon on 2024-06-15, so the yearly step has to drop month, day and time of day to reach
// 2025-01-01.
constexpr int64_t kJun15 = 1718452800000;
constexpr int64_t kJan1Next = 1735689600000;

// Calendar kinds jump to the start of the next month or year, whatever the instant; fixed kinds
// add their width and keep the offset, so -5 plus one second is 995.
TEST(TimeInterval, Advance) {
  // Both the width in milliseconds and the sum are checked: kI64Max - 1000 plus 1000 is exactly
  // kI64Max, while starting one millisecond later gives no result.
  const struct {
    int64_t ms;
    TimeInterval interval;
    std::optional<int64_t> want;
  } cases[] = {
      {kJan31, TimeInterval::month(), kFeb1},
      {kDec1, TimeInterval::month(), kJan1},
      {kJun15, TimeInterval::year(), kJan1Next},
      {-1, TimeInterval::month(), 0},
      {-1, TimeInterval::year(), 0},
      {0, TimeInterval::year(), 31536000000},
      {kJan31, TimeInterval::fixed(3600), kJan31 + 3600000},
      {-5, TimeInterval::fixed(1), 995},
      {kI64Max - 999, TimeInterval::fixed(1), std::nullopt},
      {kI64Max - 1000, TimeInterval::fixed(1), kI64Max},
      {kI64Min, TimeInterval::fixed(1), kI64Min + 1000},
      // N x 1000 must fit in 64 bits signed.
      {0, TimeInterval::fixed(9223372036854775), 9223372036854775000},
      {0, TimeInterval::fixed(9223372036854776), std::nullopt},
      {0, TimeInterval::fixed(std::numeric_limits<uint64_t>::max()), std::nullopt},
      // The calendar kinds end with the calendar range.
      {8210264198400000, TimeInterval::month(), std::nullopt},  // 262142-12-01
      {8210264198399999, TimeInterval::month(), 8210264198400000},
      {8210235340800000, TimeInterval::year(), std::nullopt},  // 262142-01-01
      {kLastMs + 1, TimeInterval::month(), std::nullopt},
      {-8334601228800000, TimeInterval::month(), -8334598550400000},  // -262143-01-01
      {-8334601228800001, TimeInterval::month(), std::nullopt},
      {kI64Min, TimeInterval::year(), std::nullopt},
      {kI64Max, TimeInterval::month(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(advance_timestamp(c.ms, c.interval), c.want) << c.ms << " / " << c.interval.seconds;
  }
}

// Walking with advance_timestamp from a bucket start lands on exactly the starts
// bucket_start_label gives: each step is a bucket start, and the instant before it lies in the
// previous bucket. The calendar kinds get there from any instant.
TEST(TimeInterval, StepsLandOnBucketStarts) {
  // 7777777 seconds is not a whole number of days, so its bucket starts fall at odd times of day.
  const TimeInterval intervals[] = {TimeInterval::fixed(1),      TimeInterval::fixed(3600),
                                    TimeInterval::fixed(604800), TimeInterval::fixed(7777777),
                                    TimeInterval::month(),       TimeInterval::year()};
  for (const TimeInterval& interval : intervals) {
    // The instants cover both sides of the epoch, the epoch itself, a 31st of a month and the leap
    // day 2000-02-29.
    for (int64_t ms : {int64_t{-86400000LL * 400 - 123}, int64_t{-1}, int64_t{0},
                       int64_t{1706696100000}, int64_t{951782400000}}) {
      int64_t at = ms;
      // A fixed step keeps its offset, so the walk must begin on a bucket start. With hours, -1
      // moves back to -3600000 and then steps to 0; unaligned it would reach 3599999, which starts
      // no bucket. Both results are dereferenced unchecked, so each instant listed must have a
      // label.
      if (interval.kind == TimeInterval::Kind::FixedSeconds)
        at = *value_to_millis(JsonValue(*bucket_start_label(ms, interval)));
      // Thirty monthly steps cross at least two year ends.
      for (int step = 0; step < 30; ++step) {
        const auto next = advance_timestamp(at, interval);
        ASSERT_TRUE(next);
        ASSERT_GT(*next, at);
        const auto label = bucket_start_label(*next, interval);
        ASSERT_TRUE(label);
        EXPECT_EQ(value_to_millis(JsonValue(*label)), *next) << *label;
        // Equal labels show that the step skipped no bucket: from -3600000 the next hour is 0, and
        // -1 still carries the label of -3600000.
        EXPECT_EQ(bucket_start_label(*next - 1, interval), bucket_start_label(at, interval));
        at = *next;
      }
    }
  }
}

TEST(TimeInterval, DensifyUnits) {
  EXPECT_EQ(densify_unit_millis("millisecond"), 1.0);
  EXPECT_EQ(densify_unit_millis("second"), 1000.0);
  EXPECT_EQ(densify_unit_millis("minute"), 60000.0);
  EXPECT_EQ(densify_unit_millis("hour"), 3600000.0);
  EXPECT_EQ(densify_unit_millis("day"), 86400000.0);
  EXPECT_EQ(densify_unit_millis("week"), 604800000.0);
  // Months and years vary in length, so they have no width here. Names must match exactly:
  // plurals, which parse_time_interval accepts, are refused, and so is surrounding space.
  for (const char* w : {"days", "Day", "month", "year", " day", "ms", ""})
    EXPECT_EQ(densify_unit_millis(w), std::nullopt) << w;
}

}  // namespace
}  // namespace talvo
