// IndexValue: the one orderable, hashable scalar key made from a JSON value.
//
// Filters compare document values through it, indexes file document ids under it, and sorts,
// group keys and $min/$max decide with it. It is a plain value type that owns its string
// payload (copies copy the bytes); distinct values may be used from different threads and
// concurrent reads of one value are safe.
//
// Kinds and their ranks (the ranks also tag the binary form in index files):
//   0 Null, 1 Bool, 2 Int (i64), 3 Float (f64), 4 Date (i64 ms since the Unix epoch, UTC),
//   5 String (bytes; arrays and objects become their compact JSON text).
//
// Order: Null < Bool < numbers < Date < String. Int and Float share one numbers rank and are
// compared by exact mathematical value, with -0.0 kept just below 0 and +0.0; floats among
// themselves follow IEEE-754 totalOrder. The order is a strict weak order, so it is safe for
// std::sort, ordered containers and binary searches. Equal under `compare` is the engine's
// key equality (Int 1 equals Float 1.0; -0.0 does not equal 0).
#pragma once

#include <bit>
#include <cmath>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace talvo {

class JsonValue;

// A byte-oriented hasher fed by IndexValue::hash (SipHash state, FNV accumulator, ...).
template <class H>
concept ByteHasher = requires(H& h, const void* data, size_t size) {
  h.update(data, size);
};

class IndexValue {
 public:
  enum class Kind : uint8_t { Null = 0, Bool = 1, Int = 2, Float = 3, Date = 4, String = 5 };

  // Null.
  IndexValue() = default;

  static IndexValue null() { return IndexValue(); }
  static IndexValue boolean(bool b) { return IndexValue(Kind::Bool, b ? 1 : 0); }
  static IndexValue integer(int64_t i) { return IndexValue(Kind::Int, static_cast<uint64_t>(i)); }
  static IndexValue floating(double d) {
    return IndexValue(Kind::Float, std::bit_cast<uint64_t>(d));
  }
  static IndexValue date(int64_t millis) {
    return IndexValue(Kind::Date, static_cast<uint64_t>(millis));
  }
  static IndexValue string(std::string s) {
    IndexValue v(Kind::String, 0);
    v.str_ = std::move(s);
    return v;
  }

  // The key of a JSON value. Never fails: integer texts within i64 give Int (so -0 gives Int 0),
  // other finite number texts give Float, numbers that overflow to infinity give Null, strings
  // go through `from_text`, arrays and objects give a String of their compact JSON text.
  static IndexValue from_json(const JsonValue& v);

  // The key of the bytes of a JSON string: a Date when the text is one of the accepted date
  // forms (RFC 3339 with a zone, "YYYY-MM-DDTHH:MM:SS", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD",
  // the last three read as UTC), otherwise a String holding the bytes unchanged. Never fails.
  static IndexValue from_text(std::string_view text);

  Kind kind() const { return kind_; }
  // The kind's rank, 0..5.
  uint8_t rank() const { return static_cast<uint8_t>(kind_); }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Float; }

  // Payload access; the caller checks the kind first (other kinds give meaningless values).
  bool as_bool() const { return bits_ != 0; }
  int64_t as_int() const { return static_cast<int64_t>(bits_); }
  double as_float() const { return std::bit_cast<double>(bits_); }
  int64_t as_date() const { return static_cast<int64_t>(bits_); }
  const std::string& as_string() const { return str_; }

  // The total order described above. Allocates nothing.
  static std::weak_ordering compare(const IndexValue& a, const IndexValue& b);

  // Feeds the kind's rank (u64 little-endian) then the payload: nothing for Null, one byte 0/1
  // for Bool, 8 little-endian bytes for Int and Date, the 8 little-endian bytes of the IEEE-754
  // bits for Float, the bytes plus a 0xFF terminator for String. Int 1 and Float 1.0 compare
  // Equal but hash differently (their ranks differ); every other Equal pair hashes alike.
  template <ByteHasher H>
  void hash(H& h) const {
    uint8_t buf[16];
    store_u64_le(buf, rank());
    size_t n = 8;
    switch (kind_) {
      case Kind::Null:
        break;
      case Kind::Bool:
        buf[8] = bits_ != 0 ? 1 : 0;
        n = 9;
        break;
      case Kind::Int:
      case Kind::Float:
      case Kind::Date:
        store_u64_le(buf + 8, bits_);
        n = 16;
        break;
      case Kind::String: {
        h.update(buf, n);
        h.update(str_.data(), str_.size());
        const uint8_t end = 0xFF;
        h.update(&end, 1);
        return;
      }
    }
    h.update(buf, n);
  }

  friend bool operator==(const IndexValue& a, const IndexValue& b) { return compare(a, b) == 0; }
  friend std::weak_ordering operator<=>(const IndexValue& a, const IndexValue& b) {
    return compare(a, b);
  }

 private:
  IndexValue(Kind k, uint64_t bits) : kind_(k), bits_(bits) {}

  static void store_u64_le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // Sign of (integer - float) under the numbers order; see compare.
  static int compare_int_float(int64_t i, double f);

  Kind kind_ = Kind::Null;
  uint64_t bits_ = 0;  // Bool 0/1, Int and Date as two's complement, Float as its IEEE bits
  std::string str_;    // String only
};

inline int IndexValue::compare_int_float(int64_t i, double f) {
  if (f != f) return std::signbit(f) ? 1 : -1;  // -NaN below every number, +NaN above
  if (f == 0.0) {
    if (i != 0) return i > 0 ? 1 : -1;
    return std::signbit(f) ? 1 : 0;  // -0.0 sits just below Int 0, +0.0 equals it
  }
  // Infinities land in these two branches too.
  if (f >= 9223372036854775808.0) return -1;
  if (f < -9223372036854775808.0) return 1;
  const int64_t t = static_cast<int64_t>(f);  // exact: |f| < 2^63, truncated toward zero
  if (i != t) return i < t ? -1 : 1;
  const double frac = f - static_cast<double>(t);  // exact fractional part
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

inline std::weak_ordering IndexValue::compare(const IndexValue& a, const IndexValue& b) {
  using W = std::weak_ordering;
  const auto to_w = [](int c) { return c < 0 ? W::less : c > 0 ? W::greater : W::equivalent; };
  const Kind ka = a.kind_, kb = b.kind_;
  if (ka == kb) {
    switch (ka) {
      case Kind::Null:
        return W::equivalent;
      case Kind::Bool:
        return a.bits_ <=> b.bits_;
      case Kind::Int:
      case Kind::Date:
        return static_cast<int64_t>(a.bits_) <=> static_cast<int64_t>(b.bits_);
      case Kind::Float: {
        // totalOrder: flip the magnitude bits of negatives so signed integer order applies.
        const auto key = [](uint64_t u) {
          const int64_t s = static_cast<int64_t>(u);
          return s ^ static_cast<int64_t>(static_cast<uint64_t>(s >> 63) >> 1);
        };
        return key(a.bits_) <=> key(b.bits_);
      }
      case Kind::String: {
        const size_t la = a.str_.size(), lb = b.str_.size();
        const size_t n = la < lb ? la : lb;
        const int c = n == 0 ? 0 : std::memcmp(a.str_.data(), b.str_.data(), n);
        if (c != 0) return to_w(c);
        return la <=> lb;
      }
    }
    return W::equivalent;
  }
  if (ka == Kind::Int && kb == Kind::Float)
    return to_w(compare_int_float(a.as_int(), b.as_float()));
  if (ka == Kind::Float && kb == Kind::Int)
    return to_w(-compare_int_float(b.as_int(), a.as_float()));
  // Int and Float share one rank; every kind above them is one rank higher than its number.
  const auto group = [](Kind k) {
    return k >= Kind::Float ? static_cast<int>(k) - 1 : static_cast<int>(k);
  };
  return group(ka) <=> group(kb);
}

}  // namespace talvo
