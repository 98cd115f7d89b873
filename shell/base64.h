// Base64 for object data in the command protocol: the standard alphabet ("+" and "/"), padded
// with "=" when written, and read strictly: padding present and canonical, no other bytes (no
// white space, no line breaks), and zero unused bits in the last symbol, so each byte string
// has exactly one accepted text. Pure functions, callable from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace talvo::shell {

// The padded Base64 text of `bytes` ("" for none).
std::string base64_encode(std::string_view bytes);

// The bytes of a padded Base64 text. On failure returns the description of the first fault,
// checked in this order: a byte outside the alphabet, or a symbol after padding ("Invalid symbol
// <byte in decimal>, offset <offset>.", naming the first "=" for a symbol after padding); a
// symbol count that no byte count gives ("Invalid input length: <length of the text>"); missing,
// extra or misplaced padding ("Invalid padding"); non-zero unused bits ("Invalid last symbol
// <byte>, offset <offset>.").
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace talvo::shell
