// Proleptic Gregorian calendar arithmetic on 64-bit integers.
//
// The engine's dates are signed 64-bit millisecond counts since 1970-01-01T00:00:00Z, which
// reach far beyond the year range of the usual date libraries, so the conversions between a
// civil date and a day number are done here with plain integer arithmetic (the classic
// era-of-400-years method). Everything is constexpr, pure and thread-safe.
#pragma once

#include <cstdint>

namespace talvo {

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// `a / b` rounded toward negative infinity (b != 0).
constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr bool is_leap_year(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days in `month` (1..12) of year `y`; 0 for a month out of range.
constexpr unsigned days_in_month(int64_t y, unsigned month) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(y) ? 29u : kDays[month - 1];
}

// Days from 1970-01-01 to the given date (negative before it). Precondition: month 1..12,
// day 1..31 and |year| below about 2.5e16, so that the result fits.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                     // [0, 399]
  const int64_t mp = m > 2 ? m - 3 : m + 9;                              // March-based month
  const int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(d) - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;             // [0, 146096]
  return era * 146097 + doe - 719468;
}

// The civil date of a day number counted from 1970-01-01. Valid for every day number whose
// magnitude is below about 9e18 - 719468.
constexpr CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace talvo
