// The fixed-size key slot shared by the memory-mapped index files (.mfidx, .mcidx): a kind tag,
// a 64-bit value (the scalar's bits, or a String's offset into the file's string area) and a
// length. Pure functions over bytes the caller has mapped or unsealed; safe from any thread.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "query/index_value.h"
#include "util/bytes.h"
#include "util/utf8.h"

namespace talvo::index_slot {

// a + b, or nothing on wrap-around.
inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Whether [off, off + len) lies inside a span of `size` bytes (no wrap-around).
inline bool inside(uint64_t off, uint64_t len, uint64_t size) {
  return off <= size && len <= size - off;
}

// The key of a non-String slot (tags 0 to 4), made without allocating.
inline IndexValue scalar(uint8_t tag, uint64_t value) {
  switch (tag) {
    case 0: return IndexValue::null();
    case 1: return IndexValue::boolean(value != 0);
    case 2: return IndexValue::integer(static_cast<int64_t>(value));
    case 3: return IndexValue::floating(std::bit_cast<double>(value));
    default: return IndexValue::date(static_cast<int64_t>(value));
  }
}

// The String slot's bytes: `len` bytes at `string_off + rel` of `bytes`; nothing when they lie
// outside (a damaged file reads as absent, never out of bounds). Their UTF-8 is not checked.
inline std::optional<std::string_view> raw_text(std::string_view bytes, uint64_t string_off,
                                                uint64_t rel, uint64_t len) {
  auto off = checked_add(string_off, rel);
  if (!off || !inside(*off, len, bytes.size())) return std::nullopt;
  return bytes.substr(*off, len);
}

// `raw_text`, and nothing either when the bytes are not UTF-8.
inline std::optional<std::string_view> text(std::string_view bytes, uint64_t string_off,
                                            uint64_t rel, uint64_t len) {
  auto s = raw_text(bytes, string_off, rel, len);
  if (!s || !is_valid_utf8(*s)) return std::nullopt;
  return s;
}

// A String slot's text against `key` in the order of IndexValue::compare (String sorts last).
inline std::weak_ordering compare_text(std::string_view s, const IndexValue& key) {
  if (key.kind() != IndexValue::Kind::String) return std::weak_ordering::greater;
  const std::string_view k = key.as_string();
  const size_t n = std::min(s.size(), k.size());
  if (n <= 16) {
    // Short keys (the common case) in line: a library call would cost more than the compare.
    for (size_t i = 0; i < n; ++i) {
      const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(k[i]);
      if (a != b) return a < b ? std::weak_ordering::less : std::weak_ordering::greater;
    }
  } else if (const int c = std::memcmp(s.data(), k.data(), n); c != 0) {
    return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return s.size() <=> k.size();
}

// Two decodable slots in the order of IndexValue::compare, without allocating: `a_text` and
// `b_text` are the String slots' bytes (ignored for other tags). Both tags must be at most 5.
inline std::weak_ordering compare_slots(uint8_t a_tag, uint64_t a_value, std::string_view a_text,
                                        uint8_t b_tag, uint64_t b_value, std::string_view b_text) {
  if (a_tag == 5 && b_tag == 5) return a_text.compare(b_text) <=> 0;
  if (a_tag == 5) return std::weak_ordering::greater;
  if (b_tag == 5) return std::weak_ordering::less;
  return IndexValue::compare(scalar(a_tag, a_value), scalar(b_tag, b_value));
}

// Whether the `count` u64 little-endian ids at `off` of `bytes` strictly ascend; the caller has
// checked that they lie inside `bytes`.
inline bool ids_ascending(std::string_view bytes, uint64_t off, uint64_t count) {
  const char* p = bytes.data() + off;
  uint64_t prev = 0;
  for (uint64_t k = 0; k < count; ++k, p += 8) {
    const uint64_t id = load_le<uint64_t>(p);
    if (k > 0 && id <= prev) return false;
    prev = id;
  }
  return true;
}

// The 64-bit value a scalar key stores (0 for Null; a String's value is its string offset,
// which the writer fills in).
inline uint64_t scalar_bits(const IndexValue& v) {
  switch (v.kind()) {
    case IndexValue::Kind::Null:
    case IndexValue::Kind::String: return 0;
    case IndexValue::Kind::Bool: return v.as_bool() ? 1 : 0;
    case IndexValue::Kind::Int: return static_cast<uint64_t>(v.as_int());
    case IndexValue::Kind::Float: return std::bit_cast<uint64_t>(v.as_float());
    case IndexValue::Kind::Date: return static_cast<uint64_t>(v.as_date());
  }
  return 0;
}

}  // namespace talvo::index_slot
