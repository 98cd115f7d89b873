/*
 * Moves one cursor over JSON text that has already passed the syntax check and turns its tokens
 * into typed values. Each typed read peeks past blanks, judges the value by its first character,
 * then consumes it as a single token. A mismatch is described and consumed before the error is
 * recorded, because the error's line and column are worked out from wherever the cursor stands at
 * that moment.
 */
#include "util/typed_json.h"

#include <algorithm>

#include "util/json.h"

namespace talvo {

// Parses the whole text for its verdict alone: the parsed value is dropped, and the walk reads the
// text afresh.
std::expected<void, JsonError> check_json_syntax(std::string_view text) {
  auto checked = parse_json_raw(text);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

bool TypedJsonReader::fail(std::string message) {
  err_.message = std::move(message);
  uint64_t line = 1;
  size_t line_start = 0;
  const size_t upto = std::min(pos_, t_.size());
  for (size_t i = 0; i < upto; ++i) {
    if (t_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The column of the last character the walk consumed (1 when it consumed none on this line).
  err_.line = line;
  err_.column = std::max<uint64_t>(upto - line_start, 1);
  return false;
}

char TypedJsonReader::peek() {
  while (pos_ < t_.size() &&
         (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
    ++pos_;
  return pos_ < t_.size() ? t_[pos_] : '\0';
}

// Must be called with the cursor on the opening quote. A backslash takes the next character with
// it, so `\"` does not end the token.
std::string_view TypedJsonReader::string_token() {
  const size_t start = pos_++;
  while (pos_ < t_.size() && t_[pos_] != '"') pos_ += t_[pos_] == '\\' ? 2 : 1;
  ++pos_;
  return t_.substr(start, std::min(pos_, t_.size()) - start);
}

std::string TypedJsonReader::decode_string(std::string_view token) {
  // Valid JSON (checked up front) without escapes is its own decoding.
  if (token.size() >= 2 && token.find('\\') == std::string_view::npos)
    return std::string(token.substr(1, token.size() - 2));
  // A quoted token is a complete JSON document by itself, so the full parser can resolve its
  // escapes.
  auto v = parse_json_raw(token);
  return v && v->is_string() ? std::move(v->as_string()) : std::string();
}

std::string_view TypedJsonReader::scalar_token() {
  const size_t start = pos_;
  while (pos_ < t_.size() &&
         std::string_view("+-.eE0123456789truefalsn").find(t_[pos_]) != std::string_view::npos)
    ++pos_;
  return t_.substr(start, pos_ - start);
}

bool TypedJsonReader::null() {
  if (peek() != 'n') return false;
  scalar_token();
  return true;
}

void TypedJsonReader::skip_value() {
  const char c = peek();
  if (c == '"') {
    string_token();
  } else if (c == '{') {
    // Recurses through the callbacks, which never return false, so the walk reaches the closing
    // brace.
    object("", [this](const std::string&) {
      skip_value();
      return true;
    });
  } else if (c == '[') {
    array("", [this](size_t) {
      skip_value();
      return true;
    });
  } else {
    scalar_token();
  }
}

std::string TypedJsonReader::describe_value() {
  const char c = peek();
  if (c == '"') return "string " + std::string(string_token());
  if (c == '[') {
    skip_value();
    return "sequence";
  }
  if (c == '{') {
    skip_value();
    return "map";
  }
  std::string_view tok = scalar_token();
  // The literals are compared first because `true` and `false` contain an `e`, which the floating
  // point test below would match.
  if (tok == "null") return "null";
  if (tok == "true" || tok == "false") return "boolean `" + std::string(tok) + "`";
  if (tok.find_first_of(".eE") != std::string_view::npos)
    return "floating point `" + std::string(tok) + "`";
  return "integer `" + std::string(tok) + "`";
}

bool TypedJsonReader::type_error(std::string_view expected) {
  // Must run before `fail`: it moves the cursor past the value, and that sets the reported
  // position.
  const std::string what = describe_value();
  return fail("invalid type: " + what + ", expected " + std::string(expected));
}

bool TypedJsonReader::read_string(std::string& out) {
  if (peek() != '"') return type_error("a string");
  out = decode_string(string_token());
  return true;
}

bool TypedJsonReader::read_bool(bool& out) {
  const char c = peek();
  if (c != 't' && c != 'f') return type_error("a boolean");
  out = scalar_token() == "true";
  return true;
}

bool TypedJsonReader::read_unsigned(uint64_t max, std::string_view expected, uint64_t& out) {
  const char c = peek();
  if (c != '-' && (c < '0' || c > '9')) return type_error(expected);
  std::string_view tok = scalar_token();
  // Judged by spelling, not value: `1.0` and `1e3` are refused although they are whole numbers.
  if (tok.find_first_of(".eE") != std::string_view::npos)
    return fail("invalid type: floating point `" + std::string(tok) + "`, expected " +
                std::string(expected));
  auto v = JsonValue::number(std::string(tok)).as_u64();
  if (!v || *v > max)
    return fail("invalid value: integer `" + std::string(tok) + "`, expected " +
                std::string(expected));
  out = *v;
  return true;
}

bool TypedJsonReader::read_f64(std::string_view expected, double& out) {
  const char c = peek();
  if (c != '-' && (c < '0' || c > '9')) return type_error(expected);
  auto v = JsonValue::number(std::string(scalar_token())).as_f64();
  if (!v) return fail("invalid type: number, expected " + std::string(expected));
  out = *v;
  return true;
}

// The caller keeps one flag per field, false at the start of each record.
bool TypedJsonReader::seen(bool& flag, std::string_view name) {
  if (flag) return fail("duplicate field `" + std::string(name) + "`");
  flag = true;
  return true;
}

}  // namespace talvo
