#include "query/index_value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "query/timestamp.h"
#include "util/bytes.h"
#include "util/civil_time.h"
#include "util/json.h"
#include "util/utf8.h"

namespace talvo {

namespace {

// An optional sign then one or more ASCII digits, nothing else, within i64.
std::optional<int64_t> read_i64_text(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  uint64_t mag = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  constexpr uint64_t kMinMag = uint64_t{1} << 63;
  if (neg) {
    if (mag > kMinMag) return std::nullopt;
    return mag == kMinMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag >= kMinMag) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// For a number text that from_chars reported out of range: true when its magnitude is huge
// (overflow), false when it is tiny (underflow to zero). Out-of-range texts are hundreds of
// decimal orders away from 1, so the sign of the decimal exponent of the leading digit decides.
bool text_overflows(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  int64_t lead = 0;  // decimal exponent of the first significant digit, plus one
  bool seen_nonzero = false, after_point = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    const char c = t[i];
    if (c == '.') {
      after_point = true;
    } else if (!seen_nonzero) {
      if (c != '0') {
        seen_nonzero = true;
        if (!after_point) lead = 1;
      } else if (after_point) {
        --lead;
      }
    } else if (!after_point) {
      ++lead;
    }
  }
  int64_t exp = 0;
  if (i < t.size()) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) eneg = t[i++] == '-';
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');  // saturates far beyond ±324
    if (eneg) exp = -exp;
  }
  return lead + exp > 0;
}

IndexValue number_value(std::string_view text) {
  if (auto i = read_i64_text(text)) return IndexValue::integer(*i);
  const char* b = text.data();
  const char* e = b + text.size();
  double d = 0;
  auto [p, ec] = std::from_chars(b, e, d);
  if (p != e) return IndexValue::null();
  if (ec == std::errc::result_out_of_range) {
    // Correct rounding of an underflow gives a zero with the text's sign; an overflow gives an
    // infinity, which no key holds.
    if (text_overflows(text)) return IndexValue::null();
    return IndexValue::floating(!text.empty() && text[0] == '-' ? -0.0 : 0.0);
  }
  if (ec != std::errc() || !std::isfinite(d)) return IndexValue::null();
  return IndexValue::floating(d);
}

// ---- date forms -----------------------------------------------------------------------

class DateReader {
 public:
  explicit DateReader(std::string_view t) : t_(t) {}

  bool at_end() const { return pos_ == t_.size(); }
  bool lit(char c) {
    if (pos_ < t_.size() && t_[pos_] == c) return ++pos_, true;
    return false;
  }
  bool one_of(std::string_view cs) {
    if (pos_ < t_.size() && cs.find(t_[pos_]) != std::string_view::npos) return ++pos_, true;
    return false;
  }
  // Exactly n digits.
  bool fixed(size_t n, unsigned& out) {
    if (t_.size() - pos_ < n) return false;
    unsigned v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = t_[pos_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  // One or two digits, as a strftime-style field reads them.
  bool field(unsigned& out) {
    if (!fixed(1, out)) return false;
    unsigned second;
    if (fixed(1, second)) out = out * 10 + second;
    return true;
  }
  // A fraction of a second after the '.': one or more digits; returns the milliseconds
  // (further digits truncated).
  bool fraction_ms(unsigned& ms) {
    size_t n = 0;
    ms = 0;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') {
      if (n < 3) ms = ms * 10 + static_cast<unsigned>(t_[pos_] - '0');
      ++n;
      ++pos_;
    }
    for (size_t k = n; k < 3; ++k) ms *= 10;
    return n > 0;
  }

 private:
  std::string_view t_;
  size_t pos_ = 0;
};

struct DateTimeFields {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  int64_t offset_seconds = 0;  // local time minus UTC
};

bool fields_valid(const DateTimeFields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= days_in_month(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 60;  // 60: a leap second
}

int64_t to_millis(const DateTimeFields& f) {
  const int64_t days = days_from_civil(f.year, f.month, f.day);
  const int64_t secs = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset_seconds;
  return secs * 1000 + f.ms;
}

// RFC 3339 date-time with a zone; 'T', 't' or ' ' between date and time.
bool parse_rfc3339(std::string_view t, DateTimeFields& f) {
  DateReader r(t);
  if (!(r.fixed(4, f.year) && r.lit('-') && r.fixed(2, f.month) && r.lit('-') &&
        r.fixed(2, f.day) && r.one_of("Tt ") && r.fixed(2, f.hour) && r.lit(':') &&
        r.fixed(2, f.minute) && r.lit(':') && r.fixed(2, f.second)))
    return false;
  if (r.lit('.') && !r.fraction_ms(f.ms)) return false;
  if (!r.one_of("Zz")) {
    const bool east = r.lit('+');
    if (!east && !r.lit('-')) return false;
    unsigned oh, om;
    if (!(r.fixed(2, oh) && r.lit(':') && r.fixed(2, om)) || oh > 23 || om > 59) return false;
    f.offset_seconds = (east ? 1 : -1) * static_cast<int64_t>(oh * 3600 + om * 60);
  }
  return r.at_end() && fields_valid(f);
}

// "%Y-%m-%d<sep>%H:%M:%S" read as UTC; no fraction, no zone.
bool parse_naive_date_time(std::string_view t, char sep, DateTimeFields& f) {
  DateReader r(t);
  return r.fixed(4, f.year) && r.lit('-') && r.field(f.month) && r.lit('-') && r.field(f.day) &&
         r.lit(sep) && r.field(f.hour) && r.lit(':') && r.field(f.minute) && r.lit(':') &&
         r.field(f.second) && r.at_end() && fields_valid(f);
}

// "%Y-%m-%d", midnight UTC.
bool parse_naive_date(std::string_view t, DateTimeFields& f) {
  DateReader r(t);
  return r.fixed(4, f.year) && r.lit('-') && r.field(f.month) && r.lit('-') && r.field(f.day) &&
         r.at_end() && fields_valid(f);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int64_t> read_date(std::string_view t) {
  // Cheap shape test first, so ordinary strings never reach the parsers.
  if (t.size() < 10 || !is_digit(t[0]) || !is_digit(t[1]) || !is_digit(t[2]) || !is_digit(t[3]) ||
      t[4] != '-' || !is_digit(t[5]) || !is_digit(t[6]))
    return std::nullopt;
  DateTimeFields f;
  if (parse_rfc3339(t, f)) return to_millis(f);
  f = {};
  if (parse_naive_date_time(t, 'T', f)) return to_millis(f);
  f = {};
  if (parse_naive_date_time(t, ' ', f)) return to_millis(f);
  f = {};
  if (parse_naive_date(t, f)) return to_millis(f);
  return std::nullopt;
}

// Sign of (i - f) under the numbers order: exact values, -0.0 just below 0.
int compare_int_float(int64_t i, double f) {
  // Rounding to the nearest double is monotonic, so whenever the rounded integer differs from
  // f it already tells the exact order; only a tie needs the exact integer.
  const double di = static_cast<double>(i);
  if (di < f) return -1;
  if (di > f) return 1;
  if (di == f) {
    if (f == 0.0) return std::signbit(f) ? 1 : 0;  // -0.0 sits just below 0; +0.0 equals it
    if (f >= 9223372036854775808.0) return -1;     // i rounded up to 2^63
    const int64_t t = static_cast<int64_t>(f);     // exact: f is an integer in i64 range
    return i < t ? -1 : i > t ? 1 : 0;
  }
  return std::signbit(f) ? 1 : -1;  // NaN: -NaN below every number, +NaN above
}

std::weak_ordering to_ordering(int c) {
  return c < 0   ? std::weak_ordering::less
         : c > 0 ? std::weak_ordering::greater
                 : std::weak_ordering::equivalent;
}

// The 8 bytes held in memory order, read as a big-endian number.
uint64_t load_be_u64(uint64_t in_memory_order) {
  if constexpr (std::endian::native == std::endian::little)
    return __builtin_bswap64(in_memory_order);
  return in_memory_order;
}

// Int and Float share one rank; every kind above them sits one rank lower in the order.
int order_group(IndexValue::Kind k) {
  const int r = static_cast<int>(k);
  return k >= IndexValue::Kind::Float ? r - 1 : r;
}

}  // namespace

IndexValue IndexValue::string(std::string_view s) {
  // Lengths need 56 bits at most; no byte string in memory comes near that.
  IndexValue v(Kind::String, 0);
  v.head_ |= static_cast<uint64_t>(s.size()) << 8;
  if (!s.empty()) std::memcpy(&v.bits_, s.data(), s.size() < kInline ? s.size() : kInline);
  if (s.size() > kInline) v.str_ = copy_bytes(s);
  return v;
}

std::weak_ordering IndexValue::compare_other(const IndexValue& a, const IndexValue& b) {
  const Kind ka = a.kind(), kb = b.kind();
  if (ka == kb) {
    switch (ka) {
      case Kind::Bool:
        return a.bits_ <=> b.bits_;
      case Kind::String: {
        // The zero-padded 8-byte prefixes read big-endian order like the bytes themselves:
        // where they differ, the first difference is a real byte or one string's end.
        if (a.bits_ != b.bits_) return load_be_u64(a.bits_) <=> load_be_u64(b.bits_);
        const size_t la = a.string_size(), lb = b.string_size();
        const size_t n = la < lb ? la : lb;
        if (n > kInline) {
          const int c = std::memcmp(a.str_.get() + kInline, b.str_.get() + kInline, n - kInline);
          if (c != 0) return to_ordering(c);
        }
        return la <=> lb;
      }
      case Kind::Int:
      case Kind::Date:
      case Kind::Float:
        return compare(a, b);
      case Kind::Null:
        break;
    }
    return std::weak_ordering::equivalent;
  }
  if (ka == Kind::Int && kb == Kind::Float)
    return to_ordering(compare_int_float(a.as_int(), b.as_float()));
  if (ka == Kind::Float && kb == Kind::Int)
    return to_ordering(-compare_int_float(b.as_int(), a.as_float()));
  return order_group(ka) <=> order_group(kb);
}

IndexValue IndexValue::from_text(std::string_view text) {
  if (auto ms = read_date(text)) return date(*ms);
  return string(text);
}

std::optional<int64_t> parse_rfc3339_millis(std::string_view text) {
  DateTimeFields f;
  if (!parse_rfc3339(text, f)) return std::nullopt;
  return to_millis(f);
}

IndexValue IndexValue::from_number_text(std::string_view text) { return number_value(text); }

JsonValue IndexValue::to_json() const {
  switch (kind()) {
    case Kind::Null:
      return JsonValue();
    case Kind::Bool:
      return JsonValue(as_bool());
    case Kind::Int:
      return JsonValue(as_int());
    case Kind::Float:
      return JsonValue(as_float());  // the float form; non-finite values become null
    case Kind::String:
      return JsonValue(as_string());
    case Kind::Date:
      break;
  }
  const int64_t ms = as_date();
  // Floor division, so instants before 1970 keep a millisecond part from 0 to 999.
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    secs -= 1;
    frac += 1000;
  }
  int64_t days = secs / 86400;
  if (secs % 86400 < 0) days -= 1;
  const int64_t year = civil_from_days(days).year;
  if (year < kMinCalendarYear || year > kMaxCalendarYear) return JsonValue(ms);
  std::string out;
  append_date_time_text(out, secs);
  if (frac != 0) {
    const char digits[4] = {'.', static_cast<char>('0' + frac / 100),
                            static_cast<char>('0' + frac / 10 % 10),
                            static_cast<char>('0' + frac % 10)};
    out.append(digits, 4);
  }
  out += "+00:00";
  return JsonValue(std::move(out));
}

IndexValue IndexValue::from_json(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return null();
    case JsonValue::Kind::Bool:
      return boolean(v.as_bool());
    case JsonValue::Kind::Number: {
      const JsonNumber& n = v.as_number();
      // A double form is a finite double whose text has a fraction or an exponent: a float key.
      if (n.is_double()) return floating(n.double_value());
      return number_value(n.text_view());
    }
    case JsonValue::Kind::String:
      return from_text(v.as_string());
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: {
      std::string s;
      append_json_compact(s, v);
      return string(s);
    }
  }
  return null();
}

void IndexValue::encode(std::string& out) const {
  out.push_back(static_cast<char>(rank()));
  switch (kind()) {
    case Kind::Null:
      break;
    case Kind::Bool:
      out.push_back(bits_ != 0 ? 1 : 0);
      break;
    case Kind::Int:
    case Kind::Float:
    case Kind::Date:
      append_le<uint64_t>(out, bits_);
      break;
    case Kind::String:
      append_le<uint32_t>(out, static_cast<uint32_t>(as_string().size()));
      out.append(as_string());
      break;
  }
}

Result<IndexValue> IndexValue::decode(ByteReader& r) {
  const auto eof = [&r]() {
    r.pos = r.bytes.size();
    return fail(IoError::with_message(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
  };
  const auto left = [&r]() { return r.bytes.size() - r.pos; };
  if (r.pos >= r.bytes.size()) return eof();
  const uint8_t tag = static_cast<uint8_t>(r.bytes[r.pos++]);
  const char* p = r.bytes.data() + r.pos;
  switch (tag) {
    case 0:
      return null();
    case 1:
      if (left() < 1) return eof();
      ++r.pos;
      return boolean(p[0] != 0);
    case 2:
    case 3:
    case 4: {
      if (left() < 8) return eof();
      r.pos += 8;
      return IndexValue(static_cast<Kind>(tag), load_le<uint64_t>(p));
    }
    case 5: {
      if (left() < 4) return eof();
      const uint32_t len = load_le<uint32_t>(p);
      r.pos += 4;
      if (left() < len) return eof();
      std::string_view text = r.bytes.substr(r.pos, len);
      r.pos += len;
      if (!is_valid_utf8(text)) return fail(EngineError::io_invalid_data(utf8_error_text(text)));
      return string(text);
    }
    default:
      return fail(EngineError::io_invalid_data("unknown IndexValue tag: " + std::to_string(tag)));
  }
}

}  // namespace talvo
