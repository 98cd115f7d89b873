// Timestamps, time intervals and bucket labels of the query language.
//
// A timestamp is a signed 64-bit count of milliseconds since 1970-01-01T00:00:00Z, on the
// proleptic Gregorian calendar in UTC without leap seconds. `TimeInterval` is the width of a time
// bucket (a fixed number of seconds, one calendar month or one calendar year); buckets of a fixed
// width are aligned to the Unix epoch, calendar buckets start at midnight on the first day of a
// month or of January. `bucket_start_label` floors a timestamp to its bucket start and writes it
// as text, `advance_timestamp` steps to the next bucket start, and the two agree on every start.
//
// The calendar functions work on the years kMinCalendarYear..kMaxCalendarYear; a date outside
// that range gives nothing. Dates are written by one writer (`append_date_time_text`), which the
// bucket labels and the $currentDate text share.
//
// Everything here is a pure function of its arguments: no state, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/civil_time.h"
#include "util/json.h"

namespace talvo {

// The calendar range of the bucket and stepping functions, both years included.
inline constexpr int64_t kMinCalendarYear = -262143;
inline constexpr int64_t kMaxCalendarYear = 262142;

// A time bucket width. Built by parse_time_interval or by the factories below.
struct TimeInterval {
  enum class Kind : uint8_t { FixedSeconds, Month, Year };

  Kind kind = Kind::FixedSeconds;
  // The width in seconds, at least 1; meaningful only for FixedSeconds.
  uint64_t seconds = 1;

  // Precondition: s >= 1.
  static TimeInterval fixed(uint64_t s) { return {Kind::FixedSeconds, s}; }
  static TimeInterval month() { return {Kind::Month, 0}; }
  static TimeInterval year() { return {Kind::Year, 0}; }

  bool operator==(const TimeInterval&) const = default;
};

// Reads an interval text. Unicode white space around it is ignored; the rest is case-sensitive:
// the words second(s), minute(s), hour(s), day(s), week(s) (1, 60, 3600, 86400, 604800 s),
// month(s) and year(s); or an unsigned decimal count (leading zeros allowed) followed by exactly
// one unit character: s, m, h, d, w (count times 1, 60, 3600, 86400, 604800 s), M (one month,
// count 1 only), y or Y (one year, count 1 only). Gives nothing for anything else, for a count
// of 0, and for a count or a product that does not fit in 64 bits unsigned. Callers report
// nothing in their own words.
std::optional<TimeInterval> parse_time_interval(std::string_view text);

// The next bucket start after `ms`: ms + N seconds for a fixed interval (nothing when that does
// not fit in a signed 64-bit count of milliseconds); 00:00:00.000 on the first day of the next
// month or of the next year for the calendar kinds, whatever the time and day of `ms` (nothing
// when the date of `ms` or the result lies outside the calendar range). The result is always
// greater than `ms`, so repeated calls walk the buckets one by one.
std::optional<int64_t> advance_timestamp(int64_t ms, const TimeInterval& interval);

// The length in milliseconds of "millisecond", "second", "minute", "hour", "day" or "week"
// (exact, case-sensitive); nothing for any other word.
std::optional<double> densify_unit_millis(std::string_view word);

// A JSON value read as a timestamp: a string that is one of the date forms of
// IndexValue::from_text gives its instant; a number whose text is an integer within 64 bits
// signed gives that integer; any other finite number is truncated toward zero and saturated to
// the signed 64-bit range. Nothing for other strings (digits alone included), numbers that
// overflow to infinity, null, booleans, arrays and objects.
std::optional<int64_t> value_to_millis(const JsonValue& v);

// The start of the bucket of `ms` written as "YYYY-MM-DDTHH:MM:SSZ" (UTC, no fraction). Fixed
// buckets start at multiples of N seconds since the epoch (floor division, so instants before
// 1970 fall into the bucket starting at or before them); calendar buckets at midnight on the
// first day of the month or of the year. Nothing when the instant or the bucket start lies
// outside the calendar range. Precondition: a fixed interval has seconds >= 1.
std::optional<std::string> bucket_start_label(int64_t ms, const TimeInterval& interval);

// The date writer of the system: appends "YYYY-MM-DD". Years 0 to 9999 take four digits; other
// years a sign and at least four digits (-0001, +10000), so texts of different years never read
// alike.
void append_date_text(std::string& out, const CivilDate& date);
// Appends "YYYY-MM-DDTHH:MM:SS" (the date as append_date_text writes it) for a count of seconds
// since the epoch. Valid for every count of seconds of a 64-bit millisecond timestamp.
void append_date_time_text(std::string& out, int64_t unix_seconds);

}  // namespace talvo
