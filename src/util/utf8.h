// UTF-8 validation shared by the JSON reader, the stored-form decoder and the settings reader,
// with the lossy decoder and the character-safe cut of extracted text.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace talvo {

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when the bytes there are
// not valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF are invalid).
inline size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    return (i + 1 < n && (p[i + 1] & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c < 0xF0) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = p[i + 1], c2 = p[i + 2];
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = p[i + 1], c2 = p[i + 2], c3 = p[i + 3];
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The code point of the valid sequence of `len` bytes (from `utf8_sequence_length`) at s[i].
inline char32_t utf8_code_point(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

namespace utf8_detail {
// The general check from position i; kept out of line so the ASCII check below stays small
// enough to inline.
[[gnu::noinline]] inline bool valid_from(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}
}  // namespace utf8_detail

// The length of the ASCII run `s` starts with (the index of its first byte of 0x80 or more, or
// its size). Almost every key and most texts are ASCII: it checks eight bytes at a time.
inline size_t ascii_prefix_length(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

inline bool is_ascii(std::string_view s) { return ascii_prefix_length(s) == s.size(); }

inline bool is_valid_utf8(std::string_view s) {
  const size_t i = ascii_prefix_length(s);
  return i == s.size() || utf8_detail::valid_from(s, i);
}

// The length (1 to 3) of the invalid run at s[i], where utf8_sequence_length(s, i) is 0: the
// lead byte and the continuation bytes that still fit a valid sequence it begins (the "maximal
// subpart"). A lossy decoder replaces each such run by one U+FFFD. Sets `incomplete` when the
// input ends inside the run, so the run is a valid sequence cut short.
inline size_t utf8_invalid_run(std::string_view s, size_t i, bool* incomplete = nullptr) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c = p[i];
  size_t width = 0;
  if (c >= 0xC2 && c < 0xE0)
    width = 2;
  else if (c >= 0xE0 && c < 0xF0)
    width = 3;
  else if (c >= 0xF0 && c < 0xF5)
    width = 4;
  size_t bad = 1;
  if (incomplete != nullptr) *incomplete = false;
  if (width != 0) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) {
        if (incomplete != nullptr) *incomplete = true;
        break;
      }
      const unsigned char b = p[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      bad = k + 1;
    }
  }
  return bad;
}

// The text of the first UTF-8 fault in `s`: "invalid utf-8 sequence of N bytes from index I"
// (N the length of the bad run, 1 to 3) or "incomplete utf-8 byte sequence from index I" when the
// input ends inside a sequence. Empty when `s` is valid. Used where a file format reports its
// decoding error's own text.
inline std::string utf8_error_text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const size_t len = p[i] < 0x80 ? 1 : utf8_sequence_length(s, i);
    if (len != 0) {
      i += len;
      continue;
    }
    bool incomplete = false;
    const size_t bad = utf8_invalid_run(s, i, &incomplete);
    if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
           std::to_string(i);
  }
  return {};
}

// `s` decoded lossily: each invalid run (see `utf8_invalid_run`) is replaced by one U+FFFD, so
// the result is always valid UTF-8. How folder entry names (bytes) and the output of text
// extractors become text.
inline std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += utf8_invalid_run(s, i);
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Cuts `text` to at most `max_bytes` bytes without splitting a character: from `max_bytes` it
// steps back over continuation bytes (0x80 to 0xBF), never below 0. Texts within the limit are
// left alone. On valid UTF-8 the result is whole characters only.
inline void utf8_truncate(std::string& text, uint64_t max_bytes) {
  if (text.size() <= max_bytes) return;
  size_t pos = static_cast<size_t>(max_bytes);
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  text.resize(pos);
}

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF) to `s`.
inline void append_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The value of the four hex digits at `s[pos]`, or the index of the first byte that is not one
// (s.size() when fewer than four bytes are left), as a JSON "\u" escape reads them.
struct Hex4 {
  bool ok;
  uint32_t value;
  size_t bad_at;
};
inline Hex4 read_hex4(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return {false, 0, s.size()};
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const char c = s[pos + i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return {false, 0, pos + i};
    v = (v << 4) | d;
  }
  return {true, v, 0};
}

}  // namespace talvo
