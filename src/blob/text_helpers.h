// The two text helpers of text extraction: `strip_markup` for XML and HTML text and
// `collect_json_strings` for parsed JSON. The full-text workers call them on object content.
//
// Pure functions over their arguments: no files, settings, locks or shared state; safe from any
// thread; neither can fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace talvo {

// `text` with every character from a '<' up to the next '>' left out and every '>' (inside a tag
// or not) written as one space; everything else is copied unchanged. Nothing else is recognised:
// entities stay as written, comments and CDATA are handled like tags, a '>' inside a quoted
// attribute value ends the tag, and text after a '<' that is never closed is dropped. The result
// is never longer than `text`. Works on bytes: '<' and '>' never occur inside a multi-byte UTF-8
// sequence, so valid UTF-8 stays valid.
std::string strip_markup(std::string_view text);

// Appends every string value of `value` to `out`, depth first in document order: array
// elements and object member values in their stored order; member names, numbers, booleans and
// null add nothing. The recursion is bounded by the JSON reader's nesting limit.
void collect_json_strings(const JsonValue& value, std::vector<std::string>& out);

}  // namespace talvo
