#include "util/strings.h"

#include "util/utf8.h"

namespace talvo {

std::optional<uint64_t> parse_unsigned(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool is_white_space(char32_t c) {
  // The White_Space code points: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A,
  // U+2028, U+2029, U+202F, U+205F, U+3000.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view value) {
  auto is_space = is_white_space;
  auto decode = [&](size_t i, size_t len) { return utf8_code_point(value, i, len); };
  // From the front, one code point at a time.
  while (!value.empty()) {
    size_t len = utf8_sequence_length(value, 0);
    if (len == 0 || !is_space(decode(0, len))) break;
    value.remove_prefix(len);
  }
  // From the back: find the start of the last code point (continuation bytes are 10xxxxxx).
  while (!value.empty()) {
    size_t start = value.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(value[start]) & 0xC0) == 0x80) --start;
    size_t len = utf8_sequence_length(value, start);
    if (len == 0 || start + len != value.size() || !is_space(decode(start, len))) break;
    value.remove_suffix(len);
  }
  return value;
}

}  // namespace talvo
