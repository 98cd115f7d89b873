// Unicode text operations of the query language: full case mapping and white-space trimming,
// both by the tables of ICU.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace talvo {

// The full lower-case mapping of UTF-8 text with the root locale: a capital sigma that ends a
// word becomes a final sigma, and the text may change length. Text ICU refuses (not valid UTF-8,
// or longer than ICU's 32-bit lengths) is returned unchanged.
std::string to_lower_full(std::string_view text);
// The full upper-case mapping, as above: a sharp s becomes "SS".
std::string to_upper_full(std::string_view text);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// `text` without White_Space characters at either end. Bytes that are not valid UTF-8 are never
// trimmed.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace talvo
