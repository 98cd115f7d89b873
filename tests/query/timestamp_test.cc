#include "query/timestamp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "query/expr.h"
#include "query/update.h"
#include "test_util.h"
#include "util/civil_time.h"

namespace talvo {
namespace {

using talvo::testing::json;

constexpr int64_t kMay6 = 1714990272000;  // 2024-05-06T10:11:12Z
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
// The first and the last millisecond of the calendar range (-262143-01-01, 262142-12-31).
constexpr int64_t kFirstMs = -8334601228800000;
constexpr int64_t kLastMs = 8210266876799999;

TEST(DateParts, ReadsFixedBytePositions) {
  const struct {
    const char* value;  // JSON
    std::optional<DateParts> want;
  } cases[] = {
      {R"("2024-01-01")", DateParts{2024, 1, 1, 0, 0, 0, 2}},
      {R"("2024-06-01")", DateParts{2024, 6, 1, 0, 0, 0, 7}},
      {R"("2024-06-02T23:59:58.123+02:00")", DateParts{2024, 6, 2, 23, 59, 58, 1}},
      {R"("2024-02-29T12:00:00Z")", DateParts{2024, 2, 29, 12, 0, 0, 5}},
      // No separator or range checks: month 13 is January of the next year for the weekday.
      {R"("2024/13/01")", DateParts{2024, 13, 1, 0, 0, 0, 4}},
      {R"("2024x01y45")", DateParts{2024, 1, 45, 0, 0, 0, 4}},
      {R"("+024-+1-+1")", DateParts{24, 1, 1, 0, 0, 0, 2}},
      {R"("-001-01-01")", DateParts{-1, 1, 1, 0, 0, 0, 6}},
      // The time is read only when byte 10 is 'T' and there are 19 bytes.
      {R"("2024-05-06 10:11:12")", DateParts{2024, 5, 6, 0, 0, 0, 2}},
      {R"("2024-05-06T10:11")", DateParts{2024, 5, 6, 0, 0, 0, 2}},
      {R"("2024-05-06Tab:11:1x")", DateParts{2024, 5, 6, 0, 11, 0, 2}},
      {R"("2024-05-06T-1:11:12")", DateParts{2024, 5, 6, 0, 11, 12, 2}},
      // A range cut inside a multi-byte character does not read.
      {R"("2024-05-06T1é11:12")", DateParts{2024, 5, 6, 0, 11, 12, 2}},
      {R"("2024-05-06T10:1é:12")", DateParts{2024, 5, 6, 10, 0, 0, 2}},
      {R"("20é4-01-01")", std::nullopt},
      {R"("2024-0€-01")", std::nullopt},
      {R"("2024-01-é1")", std::nullopt},
      {R"("2024-01-1")", std::nullopt},
      {R"("2024-1--01")", std::nullopt},
      {R"("-+24-01-01")", std::nullopt},
      {R"("2024-01-01")", DateParts{2024, 1, 1, 0, 0, 0, 2}},
      {"1714990272000", std::nullopt},
      {"null", std::nullopt},
      {R"(["2024-01-01"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_parts(json(c.value)), c.want) << c.value;
}

// The weekday agrees with the day count of the calendar for every real date, before year 1 too.
TEST(DateParts, WeekdayFollowsTheProlepticCalendar) {
  for (int64_t year : {-999, -401, -400, -399, -101, -100, -4,   -1,   0,    1,
                       4,    100,  1582, 1600, 1900, 1970, 2000, 2024, 2100, 9999}) {
    for (unsigned month = 1; month <= 12; ++month) {
      for (unsigned day : {1u, 13u, 28u, days_in_month(year, month)}) {
        // Four bytes of year: a minus and three digits before year 0.
        const std::string text = year < 0 ? fmt::format("-{:03}-{:02}-{:02}", -year, month, day)
                                          : fmt::format("{:04}-{:02}-{:02}", year, month, day);
        const auto p = parse_date_parts(JsonValue(text));
        ASSERT_TRUE(p) << text;
        const int64_t days = days_from_civil(year, month, day);
        const int64_t sunday_based = ((days + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
        EXPECT_EQ(p->weekday, static_cast<uint32_t>(sunday_based + 1)) << text;
      }
    }
  }
}

TEST(Timestamp, ValueToMillis) {
  const struct {
    const char* value;
    std::optional<int64_t> want;
  } cases[] = {
      {R"("2024-05-06")", 1714953600000},
      {R"("2024-05-06T10:11:12Z")", kMay6},
      {R"("2024-05-06T12:11:12+02:00")", kMay6},
      {R"("2024-05-06 10:11:12")", kMay6},
      {R"("1969-12-31T23:59:59.999Z")", -1},
      {R"("20240506")", std::nullopt},
      {R"("1714990272000")", std::nullopt},
      {R"("yesterday")", std::nullopt},
      {"1714990272000", kMay6},
      {"-5", -5},
      {"1.9e3", 1900},
      {"-1.9", -1},
      {"1e19", kI64Max},
      {"9223372036854775808", kI64Max},
      {"-9223372036854775808", kI64Min},
      {"-1e300", kI64Min},
      {"1e400", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"ms":1})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_millis(json(c.value)), c.want) << c.value;
}

TEST(Timestamp, BucketStartLabel) {
  const TimeInterval hour = TimeInterval::fixed(3600);
  const TimeInterval week = TimeInterval::fixed(604800);
  const TimeInterval widest = TimeInterval::fixed(std::numeric_limits<uint64_t>::max());
  const struct {
    int64_t ms;
    TimeInterval interval;
    std::optional<std::string> want;
  } cases[] = {
      {kMay6, hour, "2024-05-06T10:00:00Z"},
      {kMay6, TimeInterval::month(), "2024-05-01T00:00:00Z"},
      {kMay6, TimeInterval::year(), "2024-01-01T00:00:00Z"},
      {kMay6, TimeInterval::fixed(1), "2024-05-06T10:11:12Z"},
      {kMay6, TimeInterval::fixed(86400), "2024-05-06T00:00:00Z"},
      // Instants before 1970 fall into the bucket that starts at or before them.
      {-1, TimeInterval::fixed(60), "1969-12-31T23:59:00Z"},
      {-1, TimeInterval::fixed(1), "1969-12-31T23:59:59Z"},
      {-1000, TimeInterval::fixed(1), "1969-12-31T23:59:59Z"},
      {-1001, TimeInterval::fixed(1), "1969-12-31T23:59:58Z"},
      {-1, TimeInterval::month(), "1969-12-01T00:00:00Z"},
      {-1, TimeInterval::year(), "1969-01-01T00:00:00Z"},
      // Weeks are aligned to the epoch, so they start on Thursdays.
      {kMay6, week, "2024-05-02T00:00:00Z"},
      {0, week, "1970-01-01T00:00:00Z"},
      {-1, week, "1969-12-25T00:00:00Z"},
      // A width of 2^64 - 1 seconds: one bucket from the epoch on; before it none fits.
      {kMay6, widest, "1970-01-01T00:00:00Z"},
      {kLastMs, widest, "1970-01-01T00:00:00Z"},
      {-1, widest, std::nullopt},
      // The calendar range: its ends give labels, beyond them none.
      {kLastMs, TimeInterval::fixed(1), "+262142-12-31T23:59:59Z"},
      {kLastMs, TimeInterval::year(), "+262142-01-01T00:00:00Z"},
      {kLastMs + 1, TimeInterval::fixed(1), std::nullopt},
      {kFirstMs, TimeInterval::fixed(1), "-262143-01-01T00:00:00Z"},
      {kFirstMs, TimeInterval::month(), "-262143-01-01T00:00:00Z"},
      {kFirstMs - 1, TimeInterval::fixed(1), std::nullopt},
      // Five-day buckets: the one holding -262143-01-01 began before the range, the next inside.
      {kFirstMs, TimeInterval::fixed(432000), std::nullopt},
      {kFirstMs + 86400000, TimeInterval::fixed(432000), std::nullopt},
      {kFirstMs + 2 * 86400000, TimeInterval::fixed(432000), "-262143-01-03T00:00:00Z"},
      {kFirstMs, week, "-262143-01-01T00:00:00Z"},  // a Thursday
      {kI64Max, TimeInterval::fixed(1), std::nullopt},
      {kI64Min, TimeInterval::year(), std::nullopt},
      // Years outside 0..9999 take a sign and at least four digits.
      {-62167219200001, TimeInterval::year(), "-0001-01-01T00:00:00Z"},
      {-62167219200000, TimeInterval::year(), "0000-01-01T00:00:00Z"},
      {253402300800000, TimeInterval::month(), "+10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bucket_start_label(c.ms, c.interval), c.want) << c.ms << " / " << c.interval.seconds;
  }
}

TEST(Timestamp, DateTextWriter) {
  const struct {
    CivilDate date;
    const char* want;
  } cases[] = {
      {{0, 1, 1}, "0000-01-01"},           {{7, 3, 9}, "0007-03-09"},
      {{9999, 12, 31}, "9999-12-31"},      {{10000, 1, 1}, "+10000-01-01"},
      {{-1, 1, 1}, "-0001-01-01"},         {{-12345, 6, 7}, "-12345-06-07"},
      {{262142, 12, 31}, "+262142-12-31"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_date_text(out, c.date);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
  std::string out;
  append_date_time_text(out, kI64Min / 1000);
  EXPECT_EQ(out, "-292275055-05-16T16:47:05");
  out.clear();
  append_date_time_text(out, kI64Max / 1000);
  EXPECT_EQ(out, "+292278994-08-17T07:12:55");
  // $currentDate writes its date through the same writer.
  EXPECT_EQ(format_current_date(-1000000), "1969-12-31T23:59:59.999+00:00");
}

}  // namespace
}  // namespace talvo
