// Text helpers used by several layers: the Unicode white-space class and trim, and the strict
// unsigned number reader that settings, file names and command arguments share.
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvo {

// An optional '+' then one or more ASCII digits, nothing else, within u64; else nothing.
std::optional<uint64_t> parse_unsigned(std::string_view value);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);
// `value` without Unicode white space (the White_Space property) at either end. Bytes that are
// not valid UTF-8 are never trimmed (the shell passes its input lines unchecked).
std::string_view trim_white_space(std::string_view value);

}  // namespace talvo
