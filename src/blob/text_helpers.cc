/*
 * Turns markup and parsed JSON into plain text, the first in a single pass over the bytes, the
 * second by recursion that appends to the caller's vector.
 */
#include "blob/text_helpers.h"

namespace talvo {

std::string strip_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  // Copies whole runs between the markers: the text between tags is most of the input.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '<' && c != '>') continue;
    // For "a<b>c", the '<' flushes "a", the '>' adds only a space, and the final run makes it "a
    // c".
    if (!in_tag) out.append(text.substr(run, i - run));
    if (c == '<') {
      in_tag = true;
    } else {
      out.push_back(' ');
      in_tag = false;
    }
    run = i + 1;
  }
  // After a closing '>' at the very end, run equals text.size(), where substr still gives an empty
  // view rather than throwing.
  if (!in_tag) out.append(text.substr(run));
  return out;
}

void collect_json_strings(const JsonValue& value, std::vector<std::string>& out) {
  switch (value.kind()) {
    case JsonValue::Kind::String:
      out.push_back(value.as_string());
      break;
    case JsonValue::Kind::Array:
      for (const JsonValue& e : value.as_array()) collect_json_strings(e, out);
      break;
    case JsonValue::Kind::Object:
      for (const auto& [name, v] : value.as_object()) collect_json_strings(v, out);
      break;
    default:
      break;
  }
}

}  // namespace talvo
