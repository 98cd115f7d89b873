#include "query/timestamp.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "query/index_value.h"
#include "util/civil_time.h"

namespace talvo {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// The first and the last second of the calendar range.
constexpr int64_t kMinSeconds = days_from_civil(kMinCalendarYear, 1, 1) * kSecondsPerDay;
constexpr int64_t kMaxSeconds = days_from_civil(kMaxCalendarYear + 1, 1, 1) * kSecondsPerDay - 1;

bool in_calendar_range(int64_t unix_seconds) {
  return unix_seconds >= kMinSeconds && unix_seconds <= kMaxSeconds;
}

// Writes the two digits of v (0..99) at p.
char* put_two_digits(char* p, int64_t v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Writes "YYYY-MM-DD" at p (room for 32 bytes); returns the end.
char* put_date(char* p, const CivilDate& date) {
  const int64_t y = date.year;
  char digits[24];
  // The magnitude as unsigned, so the most negative year has one too.
  const uint64_t mag = y < 0 ? 0 - static_cast<uint64_t>(y) : static_cast<uint64_t>(y);
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, mag);
  (void)ec;
  const size_t n = static_cast<size_t>(end - digits);
  if (y < 0) {
    *p++ = '-';
  } else if (y > 9999) {
    *p++ = '+';
  }
  for (size_t i = n; i < 4; ++i) *p++ = '0';
  for (size_t i = 0; i < n; ++i) *p++ = digits[i];
  *p++ = '-';
  p = put_two_digits(p, date.month);
  *p++ = '-';
  return put_two_digits(p, date.day);
}

}  // namespace

void append_date_text(std::string& out, const CivilDate& date) {
  char buf[32];
  out.append(buf, put_date(buf, date));
}

void append_date_time_text(std::string& out, int64_t unix_seconds) {
  const int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  // In [0, 86400): the product cannot overflow, since |days * 86400| <= |unix_seconds| + 86399.
  const int64_t sod = unix_seconds - days * kSecondsPerDay;
  char buf[48];
  char* p = put_date(buf, civil_from_days(days));
  *p++ = 'T';
  p = put_two_digits(p, sod / 3600);
  *p++ = ':';
  p = put_two_digits(p, sod / 60 % 60);
  *p++ = ':';
  p = put_two_digits(p, sod % 60);
  out.append(buf, p);
}

std::optional<int64_t> value_to_millis(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::String: {
      const IndexValue key = IndexValue::from_text(v.as_string());
      if (key.kind() == IndexValue::Kind::Date) return key.as_date();
      return std::nullopt;
    }
    case JsonValue::Kind::Number: {
      if (const auto i = v.as_i64()) return *i;
      const auto d = v.as_f64();
      if (!d || !std::isfinite(*d)) return std::nullopt;
      // Saturate before converting: a double outside the int64 range has no defined conversion.
      constexpr double kTwo63 = 9223372036854775808.0;
      if (*d >= kTwo63) return std::numeric_limits<int64_t>::max();
      if (*d <= -kTwo63) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(*d);  // truncates toward zero
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> bucket_start_label(int64_t ms, const TimeInterval& interval) {
  const int64_t secs = floor_div(ms, 1000);
  if (!in_calendar_range(secs)) return std::nullopt;
  int64_t start = 0;
  switch (interval.kind) {
    case TimeInterval::Kind::FixedSeconds: {
      // N may be up to 2^64 - 1 seconds: compute the floor multiple in 128 bits.
      const __int128 n = interval.seconds == 0 ? 1 : interval.seconds;
      const __int128 s = secs;
      __int128 q = s / n;
      if (s % n != 0 && s < 0) --q;
      const __int128 first = q * n;
      if (first < kMinSeconds || first > kMaxSeconds) return std::nullopt;
      start = static_cast<int64_t>(first);
      break;
    }
    case TimeInterval::Kind::Month:
    case TimeInterval::Kind::Year: {
      const CivilDate d = civil_from_days(floor_div(secs, kSecondsPerDay));
      const unsigned month = interval.kind == TimeInterval::Kind::Month ? d.month : 1;
      start = days_from_civil(d.year, month, 1) * kSecondsPerDay;
      break;
    }
  }
  std::string label;
  label.reserve(20);
  append_date_time_text(label, start);
  label.push_back('Z');
  return label;
}

}  // namespace talvo
