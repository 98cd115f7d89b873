/*
 * Changes the case of UTF-8 text and trims white space from its ends. Both case functions share
 * one routine, which handles pure ASCII itself and hands other text to ICU, returning the input
 * unchanged when ICU cannot map it. Trimming decodes one character at a time from each end and
 * returns a view into the caller's bytes, so that storage must outlive the result.
 */
#include "query/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <cstdint>

#include "util/utf8.h"

namespace talvo {

namespace {

enum class Case { Lower, Upper };

std::string map_case(std::string_view text, Case to) {
  // ASCII is mapped in place: the common case, and the answer ICU gives for it.
  if (ascii_prefix_length(text) == text.size()) {
    std::string out(text);
    for (char& c : out) {
      if (to == Case::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (to == Case::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  // ICU takes a signed 32-bit length, so the cast below would not hold a longer size.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  // The root locale (""): no language-specific rules such as the Turkish dotted i.
  if (to == Case::Lower) {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  }
  // Whatever the sink has already received is dropped, so a caller gets no half-mapped text.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) { return map_case(text, Case::Lower); }

std::string to_upper_full(std::string_view text) { return map_case(text, Case::Upper); }

bool is_unicode_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const size_t len = utf8_sequence_length(text, 0);
    if (len == 0 || !is_unicode_white_space(utf8_code_point(text, 0, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // The start of the last character: step back over continuation bytes (10xxxxxx).
    size_t start = text.size() - 1;
    // Steps back three bytes at most, the longest UTF-8 tail. For U+3000 (E3 80 80) it stops on
    // E3.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const size_t len = utf8_sequence_length(text, start);
    // The character must end exactly where the text ends: in a space followed by a stray 0x80, the
    // space is one byte long but two remain, so nothing is trimmed.
    if (len == 0 || start + len != text.size() ||
        !is_unicode_white_space(utf8_code_point(text, start, len)))
      break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace talvo
