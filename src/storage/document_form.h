// The pieces of the stored document form that its encoder (document_encode.cc), its decoder
// (document.cc) and its normaliser (document_normalise.cc) share: key order, how a number text
// is stored, and the two steps one of them lends another. Only those files include it.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "error.h"
#include "storage/document.h"
#include "util/json.h"

namespace talvo::stored_form {

// Byte order of keys; keys are short and mostly differ in their first byte, so this beats a
// library compare call.
inline bool key_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What the encoder stores for a number text.
struct NumberClass {
  NumberTag tag = NumberTag::Zero;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0.0;
};

// Reads a float text the way the encoder stores it: nearest binary64, ties to even; beyond the
// range infinity of the text's sign, below the smallest subnormal zero of its sign.
// `int_begin` .. `int_end` is the integer part, `frac_begin` .. `frac_end` the fraction digits
// (empty when absent) and `exp` the exponent's value (clamped).
inline double read_float(std::string_view t, bool neg, size_t int_begin, size_t int_end, size_t frac_begin,
                  size_t frac_end, int64_t exp) {
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc()) return d;
  // Out of range: the decimal exponent of the first non-zero digit tells overflow from
  // underflow (both are far from 10^0, so its sign decides).
  int64_t lead = 0;
  bool found = false;
  for (size_t k = int_begin; k < int_end; ++k) {
    if (t[k] != '0') {
      lead = static_cast<int64_t>(int_end - k) - 1;
      found = true;
      break;
    }
  }
  if (!found) {
    for (size_t k = frac_begin; k < frac_end; ++k) {
      if (t[k] != '0') {
        lead = -static_cast<int64_t>(k - frac_begin) - 1;
        found = true;
        break;
      }
    }
  }
  double mag = (found && lead + exp >= 0) ? HUGE_VAL : 0.0;
  return neg ? -mag : mag;
}

// Classifies a number text; false when it is not a JSON number text.
inline bool classify_number(std::string_view t, NumberClass& out) {
  const size_t n = t.size();
  size_t i = 0;
  bool neg = false;
  if (i < n && t[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= n || !is_digit(t[i])) return false;
  const size_t int_begin = i;
  if (t[i] == '0') {
    ++i;
    if (i < n && is_digit(t[i])) return false;
  } else {
    while (i < n && is_digit(t[i])) ++i;
  }
  const size_t int_end = i;
  bool integral = true;
  size_t frac_begin = i, frac_end = i;
  int64_t exp = 0;
  if (i < n && t[i] == '.') {
    integral = false;
    ++i;
    frac_begin = i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
    frac_end = i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    integral = false;
    ++i;
    bool eneg = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) {
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (eneg) exp = -exp;
  }
  if (i != n) return false;

  if (integral && int_end - int_begin <= 20) {
    uint64_t v = 0;
    bool fits = true;
    for (size_t k = int_begin; k < int_end; ++k) {
      uint64_t d = static_cast<uint64_t>(t[k] - '0');
      if (v > (UINT64_MAX - d) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + d;
    }
    if (fits) {
      if (v == 0) {
        out.tag = NumberTag::Zero;
        return true;
      }
      if (!neg) {
        out.tag = NumberTag::Unsigned;
        out.u = v;
        return true;
      }
      if (v <= (1ull << 63)) {
        out.tag = NumberTag::Signed;
        out.i = static_cast<int64_t>(0 - v);  // two's complement wrap gives INT64_MIN for 2^63
        return true;
      }
    }
  }
  // Most float texts have few digits and a small exponent: their digits as an integer below 2^53
  // and a power of ten up to 10^22 are both exact doubles, so one multiplication or division
  // rounds to the nearest double as the full read does.
  if (const size_t digits = (int_end - int_begin) + (frac_end - frac_begin); digits <= 16) {
    uint64_t m = 0;
    for (size_t k = int_begin; k < int_end; ++k) m = m * 10 + static_cast<uint64_t>(t[k] - '0');
    for (size_t k = frac_begin; k < frac_end; ++k) m = m * 10 + static_cast<uint64_t>(t[k] - '0');
    const int64_t e = exp - static_cast<int64_t>(frac_end - frac_begin);
    if (m <= (uint64_t{1} << 53) && e >= -22 && e <= 22) {
      static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      double v = static_cast<double>(m);
      v = e >= 0 ? v * kPow10[e] : v / kPow10[-e];
      out.tag = NumberTag::Float;
      out.f = neg ? -v : v;
      return true;
    }
  }
  double d = read_float(t, neg, int_begin, int_end, frac_begin, frac_end, exp);
  if (std::isinf(d)) {
    out.tag = d > 0 ? NumberTag::PosInf : NumberTag::NegInf;
  } else {
    out.tag = NumberTag::Float;
    out.f = d;
  }
  return true;
}

// Classifies a number: a double form is the float it holds (its text has a fraction or an
// exponent, and reads back as that double); a text form as its text.
inline bool classify_number(const JsonNumber& n, NumberClass& out) {
  if (n.is_double()) {
    out.tag = NumberTag::Float;
    out.f = n.double_value();
    return true;
  }
  return classify_number(n.text_view(), out);
}

// The error the encoder gives for a fault of the value itself: what the JSON reader says about
// the value's compact text, position included. The text is only built on this failure path.
EngineError text_fault(const JsonValue& doc);

// Normalises `doc` and returns the size of its stored data (what the encoder then writes for a
// top-level container).
Result<uint64_t> normalise_sized(JsonValue& doc);

}  // namespace talvo::stored_form
