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
// key equality (Int 1 equals Float 1.0; -0.0 does not equal 0), and Equal keys hash alike.
#pragma once

#include <bit>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace talvo {

class JsonValue;

// A cursor over a byte slice: the bytes and the position of the next byte to read.
struct ByteReader {
  std::string_view bytes;
  size_t pos = 0;
};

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
  IndexValue(const IndexValue& o) : head_(o.head_), bits_(o.bits_) {
    if (o.str_) str_ = copy_bytes(o.as_string());
  }
  IndexValue& operator=(const IndexValue& o) {
    if (this != &o) *this = IndexValue(o);
    return *this;
  }
  // A moved-from value is Null (its length and prefix must not outlive its bytes).
  IndexValue(IndexValue&& o) noexcept : head_(o.head_), bits_(o.bits_), str_(std::move(o.str_)) {
    o.head_ = 0;
    o.bits_ = 0;
  }
  IndexValue& operator=(IndexValue&& o) noexcept {
    head_ = o.head_;
    bits_ = o.bits_;
    str_ = std::move(o.str_);
    o.head_ = 0;
    o.bits_ = 0;
    return *this;
  }

  static IndexValue null() { return IndexValue(); }
  static IndexValue boolean(bool b) { return IndexValue(Kind::Bool, b ? 1 : 0); }
  static IndexValue integer(int64_t i) { return IndexValue(Kind::Int, static_cast<uint64_t>(i)); }
  static IndexValue floating(double d) {
    return IndexValue(Kind::Float, std::bit_cast<uint64_t>(d));
  }
  static IndexValue date(int64_t millis) {
    return IndexValue(Kind::Date, static_cast<uint64_t>(millis));
  }
  // Copies the bytes; strings of up to 8 bytes are held inline without allocating.
  static IndexValue string(std::string_view s);

  // The key of a JSON value. Never fails: integer texts within i64 give Int (so -0 gives Int 0),
  // other finite number texts give Float, numbers that overflow to infinity give Null, strings
  // go through `from_text`, arrays and objects give a String of their compact JSON text.
  static IndexValue from_json(const JsonValue& v);
  // The key of a JSON number's decimal text, as from_json reads it: Int for an integer text
  // within i64, Float for any other text that reads as a finite double (an underflow reads as a
  // zero of the text's sign), Null for an overflow or a text that is not a number.
  static IndexValue from_number_text(std::string_view text);

  // The key of the bytes of a JSON string: a Date when the text is one of the accepted date
  // forms (RFC 3339 with a zone, "YYYY-MM-DDTHH:MM:SS", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD",
  // the last three read as UTC), otherwise a String holding the bytes unchanged. Never fails.
  static IndexValue from_text(std::string_view text);

  // Binary form in index files: one tag byte (the kind's rank), then nothing for Null, one byte
  // 0/1 for Bool, 8 little-endian bytes for Int, Float (the IEEE bits) and Date, and for String
  // a u32 little-endian byte length and the bytes. Appends to `out`; never fails. A String of
  // 4 GiB or more cannot be written in this form (callers keep keys far below that).
  void encode(std::string& out) const;
  // Reads one value at the reader's position and moves past it. Fails with an Io error:
  // UnexpectedEof "failed to fill whole buffer" when the bytes run out (position at the end),
  // InvalidData "unknown IndexValue tag: N" for a tag of 6 or more (position past the tag), or
  // InvalidData with the UTF-8 fault's text for a String that is not valid UTF-8.
  static Result<IndexValue> decode(ByteReader& r);

  Kind kind() const { return static_cast<Kind>(head_ & 0xFF); }
  // The kind's rank, 0..5.
  uint8_t rank() const { return static_cast<uint8_t>(head_ & 0xFF); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::Float; }

  // Payload access; the caller checks the kind first (other kinds give meaningless values).
  bool as_bool() const { return bits_ != 0; }
  int64_t as_int() const { return static_cast<int64_t>(bits_); }
  double as_float() const { return std::bit_cast<double>(bits_); }
  int64_t as_date() const { return static_cast<int64_t>(bits_); }
  // The String's bytes (empty for other kinds); valid while this value lives unmoved.
  std::string_view as_string() const {
    const size_t n = string_size();
    return {n <= kInline ? reinterpret_cast<const char*>(&bits_) : str_.get(), n};
  }

  // The JSON value of the key: Null null, Bool the boolean, Int its plain decimal, Float the
  // JSON writer's float form (2.0 stays 2.0; null when not finite), String the string, and Date
  // the RFC 3339 text of its instant in UTC with the offset "+00:00" and a ".mmm" fraction only
  // when the milliseconds are not 0 (1969-12-31T23:59:58.500+00:00 for -1500). A Date whose
  // year lies outside kMinCalendarYear..kMaxCalendarYear gives its millisecond count instead.
  // Never fails.
  JsonValue to_json() const;

  // The total order described above. Allocates nothing.
  static std::weak_ordering compare(const IndexValue& a, const IndexValue& b);

  // Feeds the kind's rank (u64 little-endian) then the payload: nothing for Null, one byte 0/1
  // for Bool, 8 little-endian bytes for Int and Date, the 8 little-endian bytes of the IEEE-754
  // bits for Float, the bytes plus a 0xFF terminator for String. A Float that `compare` calls
  // Equal to an Int (an integral value in i64 range other than -0.0) feeds exactly what that Int
  // feeds, so every pair of Equal values hashes alike and hashed sets keep 1 and 1.0 as one key.
  template <ByteHasher H>
  void hash(H& h) const {
    uint8_t buf[16];
    Kind k = kind();
    uint64_t payload = bits_;
    if (k == Kind::Float) {
      if (const auto i = float_as_equal_int()) {
        k = Kind::Int;
        payload = static_cast<uint64_t>(*i);
      }
    }
    store_u64_le(buf, static_cast<uint64_t>(k));
    size_t n = 8;
    switch (k) {
      case Kind::Null:
        break;
      case Kind::Bool:
        buf[8] = payload != 0 ? 1 : 0;
        n = 9;
        break;
      case Kind::Int:
      case Kind::Float:
      case Kind::Date:
        store_u64_le(buf + 8, payload);
        n = 16;
        break;
      case Kind::String: {
        h.update(buf, n);
        const std::string_view s = as_string();
        if (!s.empty()) h.update(s.data(), s.size());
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
  static constexpr size_t kInline = sizeof(uint64_t);

  IndexValue(Kind k, uint64_t bits) : head_(static_cast<uint64_t>(k)), bits_(bits) {}

  size_t string_size() const { return kind() == Kind::String ? head_ >> 8 : 0; }
  static std::unique_ptr<char[]> copy_bytes(std::string_view s) {
    auto p = std::make_unique_for_overwrite<char[]>(s.size());
    std::memcpy(p.get(), s.data(), s.size());
    return p;
  }
  static void store_u64_le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // For a Float: the Int that `compare` calls Equal to it, if any. Only integral values in
  // [-2^63, 2^63) have one; -0.0 sorts below Int 0 and has none. NaN fails both range tests.
  std::optional<int64_t> float_as_equal_int() const {
    const double d = as_float();
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    const auto i = static_cast<int64_t>(d);  // in range, so defined; truncates
    if (static_cast<double>(i) != d || bits_ == (uint64_t{1} << 63)) return std::nullopt;
    return i;
  }
  // compare for the pairs not handled inline: Null, Bool, String and mixed kinds.
  static std::weak_ordering compare_other(const IndexValue& a, const IndexValue& b);

  // 24 bytes and cheap to move, since sorts and index nodes shuffle these a lot.
  // The kind in the low byte; for a String also its length in the upper 56 bits.
  uint64_t head_ = 0;
  // Bool 0/1, Int and Date as two's complement, Float as its IEEE bits. String: its first
  // 8 bytes in memory order, zero-padded, so most string compares end here without touching
  // the heap (and strings of up to 8 bytes live here entirely).
  uint64_t bits_ = 0;
  std::unique_ptr<char[]> str_;  // String bytes when longer than 8; else null
};

inline std::weak_ordering IndexValue::compare(const IndexValue& a, const IndexValue& b) {
  // Same-kind numbers and dates are the bulk of every sort and index search: keep them inline.
  const Kind ka = a.kind();
  if (ka == b.kind()) {
    if (ka == Kind::Int || ka == Kind::Date)
      return static_cast<int64_t>(a.bits_) <=> static_cast<int64_t>(b.bits_);
    if (ka == Kind::Float) {
      // totalOrder: flip the magnitude bits of negatives so signed integer order applies.
      const auto key = [](uint64_t u) {
        const int64_t s = static_cast<int64_t>(u);
        return s ^ static_cast<int64_t>(static_cast<uint64_t>(s >> 63) >> 1);
      };
      return key(a.bits_) <=> key(b.bits_);
    }
  }
  return compare_other(a, b);
}

// The instant of an RFC 3339 date-time with a zone ("2024-03-01T00:00:00Z", a ".fff" fraction and
// a "+hh:mm" offset allowed; 'T', 't' or ' ' between date and time), in milliseconds since the
// epoch with digits past the millisecond cut off. Nothing for any other text, the naive date
// forms that from_text also reads included.
std::optional<int64_t> parse_rfc3339_millis(std::string_view text);

// The hash functor for unordered containers keyed by IndexValue: FNV-1a over what
// `IndexValue::hash` feeds, so keys that compare Equal (Int 1 and Float 1.0) share a bucket.
struct IndexValueHash {
  size_t operator()(const IndexValue& v) const {
    struct Fnv {
      uint64_t h = 14695981039346656037ull;
      void update(const void* data, size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
      }
    } fnv;
    v.hash(fnv);
    return static_cast<size_t>(fnv.h);
  }
};

}  // namespace talvo
