// parse_time_interval, advance_timestamp and densify_unit_millis (declared in query/timestamp.h).
#include <limits>

#include "query/timestamp.h"
#include "query/unicode_text.h"
#include "util/civil_time.h"

namespace talvo {

namespace {

constexpr int64_t kMillisPerDay = 86400000;

}  // namespace

// Whole words are tried first, then the count form, so a bare unit such as "m" matches no word and
// fails later for lack of digits.
std::optional<TimeInterval> parse_time_interval(std::string_view text) {
  text = trim_unicode_white_space(text);
  struct Word {
    std::string_view one, many;
    TimeInterval interval;
  };
  // The calendar rows carry 0 seconds, as the month() and year() factories do. The defaulted
  // equality compares seconds too, so "month" and "1M" give equal intervals.
  static constexpr Word kWords[] = {
      {"second", "seconds", {TimeInterval::Kind::FixedSeconds, 1}},
      {"minute", "minutes", {TimeInterval::Kind::FixedSeconds, 60}},
      {"hour", "hours", {TimeInterval::Kind::FixedSeconds, 3600}},
      {"day", "days", {TimeInterval::Kind::FixedSeconds, 86400}},
      {"week", "weeks", {TimeInterval::Kind::FixedSeconds, 604800}},
      {"month", "months", {TimeInterval::Kind::Month, 0}},
      {"year", "years", {TimeInterval::Kind::Year, 0}},
  };
  for (const Word& w : kWords)
    if (text == w.one || text == w.many) return w.interval;

  // A count of ASCII digits, then exactly one unit byte.
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // "15" has no byte left for a unit, and "15 m" or "15min" has too many.
  if (digits == 0 || text.size() != digits + 1) return std::nullopt;
  uint64_t count = 0;
  for (size_t i = 0; i < digits; ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tested before the multiplication, which would wrap silently. With count 1844674407370955161,
    // a next digit of 5 gives exactly 2^64 - 1 and passes, while 6 is refused.
    if (count > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    count = count * 10 + d;
  }
  // Keeps the rule that a fixed interval is at least one second long.
  if (count == 0) return std::nullopt;
  uint64_t unit = 0;
  switch (text[digits]) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'w':
      unit = 604800;
      break;
    case 'M':
      // The value is compared, not the text, so "01M" is accepted and "2M" is not.
      return count == 1 ? std::optional(TimeInterval::month()) : std::nullopt;
    case 'y':
    case 'Y':
      return count == 1 ? std::optional(TimeInterval::year()) : std::nullopt;
    default:
      return std::nullopt;
  }
  if (count > std::numeric_limits<uint64_t>::max() / unit) return std::nullopt;
  return TimeInterval::fixed(count * unit);
}

std::optional<int64_t> advance_timestamp(int64_t ms, const TimeInterval& interval) {
  if (interval.kind == TimeInterval::Kind::FixedSeconds) {
    constexpr uint64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000;
    // Keeps the cast and the multiplication by 1000 within int64. The parser accepts longer
    // widths, so an interval that parsed can still give nothing here.
    if (interval.seconds > kMaxSeconds) return std::nullopt;
    int64_t next = 0;
    if (__builtin_add_overflow(ms, static_cast<int64_t>(interval.seconds) * 1000, &next))
      return std::nullopt;
    return next;
  }
  // Both divisions floor so that instants before 1970 land on their own day: -1 ms becomes second
  // -1, then day -1, 1969-12-31. Truncation would give 1970-01-01.
  const CivilDate d = civil_from_days(floor_div(floor_div(ms, 1000), 86400));
  if (d.year < kMinCalendarYear || d.year > kMaxCalendarYear) return std::nullopt;
  int64_t year = d.year;
  // January stands for the year kind and for a step out of December.
  unsigned month = 1;
  if (interval.kind == TimeInterval::Kind::Year) {
    ++year;
  } else if (d.month == 12) {
    ++year;
  } else {
    month = d.month + 1;
  }
  // Stepping from the last calendar year can leave the range even though the date of ms was inside
  // it.
  if (year > kMaxCalendarYear) return std::nullopt;
  // Within the calendar range a day count times 86400000 stays far inside 64 bits.
  return days_from_civil(year, month, 1) * kMillisPerDay;
}

std::optional<double> densify_unit_millis(std::string_view word) {
  if (word == "millisecond") return 1.0;
  if (word == "second") return 1000.0;
  if (word == "minute") return 60000.0;
  if (word == "hour") return 3600000.0;
  if (word == "day") return 86400000.0;
  if (word == "week") return 604800000.0;
  return std::nullopt;
}

}  // namespace talvo
