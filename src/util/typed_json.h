// TypedJsonReader: a schema-checked walk over JSON text, for the files whose records have fixed
// fields (the index catalogue, blob object metadata, the legacy full-text index).
//
// `parse_json` alone cannot tell a record's schema faults apart or say where they are, and it
// keeps the last of repeated members. This reader walks the text token by token and reports
// each fault the way every such file reports it: the message ("missing field `x`", "duplicate
// field `x`", "invalid type: integer `1`, expected a string", "invalid value: integer `-1`,
// expected u32", ...) followed by the 1-based line and column where the walk stopped.
//
// Use it through `read_typed_json`, which has `parse_json_raw` vouch for the syntax first, so the
// walk only ever meets valid JSON of bounded nesting: the walk's steps then never need to check
// for syntax and never read outside the text. A record reader is a function over the reader that
// returns false after calling `fail` (or one of the helpers that call it).
//
// A reader is one walk on the caller's thread; it is neither copied nor shared.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace talvo {

class TypedJsonReader {
 public:
  // `text` must have been accepted by `parse_json_raw` (read_typed_json makes sure of it).
  explicit TypedJsonReader(std::string_view text) : t_(text) {}
  TypedJsonReader(const TypedJsonReader&) = delete;
  TypedJsonReader& operator=(const TypedJsonReader&) = delete;

  // Records `message` at the current position; returns false so callers can `return fail(...)`.
  bool fail(std::string message);
  const JsonError& error() const { return err_; }

  // The next non-blank character without consuming it; '\0' at the end of the text.
  char peek();
  bool peek_null() { return peek() == 'n'; }

  // Consumes a null when one comes next; true when it did.
  bool null();
  // Moves past the next value whatever it is.
  void skip_value();
  // Consumes the next value and fails with "invalid type: <what it is>, expected <expected>".
  bool type_error(std::string_view expected);

  // Typed values. Each fails with the invalid-type message naming `expected` (a string: "a
  // string"; a boolean: "a boolean") when the value has another type.
  bool read_string(std::string& out);
  bool read_bool(bool& out);
  // An integer from 0 to `max`: a negative or too large integer is "invalid value: integer `n`,
  // expected <expected>", a fraction or exponent "invalid type: floating point `x`, ...".
  bool read_unsigned(uint64_t max, std::string_view expected, uint64_t& out);
  // Any number (sign, fraction and exponent allowed) as a 64-bit float; overflow gives an
  // infinity.
  bool read_f64(std::string_view expected, double& out);

  // Walks an object: for each member, `member(name)` is called with the decoded name and the
  // reader standing on the value, which `member` must consume (or skip). A value that is not an
  // object is a type error naming `expected`. Stops at the first false.
  template <class F>
  bool object(std::string_view expected, F&& member);
  // Walks an array: `element(i)` is called for the 0-based element i with the reader standing on
  // it. A value that is not an array is a type error naming `expected`. `count` receives the
  // number of elements read; the reader then stands after the closing bracket.
  template <class F>
  bool array(std::string_view expected, F&& element, size_t* count = nullptr);

  // Marks a field as read; a second occurrence fails with "duplicate field `name`".
  bool seen(bool& flag, std::string_view name);
  // Fails with "missing field `name`".
  bool missing(std::string_view name) { return fail("missing field `" + std::string(name) + "`"); }

 private:
  std::string_view string_token();  // the raw token, quotes included; moves past it
  std::string decode_string(std::string_view token);
  std::string_view scalar_token();
  std::string describe_value();  // what the next value is, in the words of a type error

  std::string_view t_;
  size_t pos_ = 0;
  JsonError err_;
};

// Runs `read(reader)` (returning bool) over `text` after `parse_json_raw` accepted its syntax.
// A syntax fault is the JSON reader's own error; a schema fault the one `read` recorded.
template <class F>
std::expected<void, JsonError> read_typed_json(std::string_view text, F&& read);

// ---- Template definitions -------------------------------------------------------------------

std::expected<void, JsonError> check_json_syntax(std::string_view text);

template <class F>
bool TypedJsonReader::object(std::string_view expected, F&& member) {
  if (peek() != '{') return type_error(expected);
  ++pos_;
  if (peek() == '}') {
    ++pos_;
    return true;
  }
  while (true) {
    peek();
    std::string name = decode_string(string_token());
    peek();
    ++pos_;  // ':'
    if (!member(name)) return false;
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    ++pos_;  // '}'
    return true;
  }
}

template <class F>
bool TypedJsonReader::array(std::string_view expected, F&& element, size_t* count) {
  if (peek() != '[') return type_error(expected);
  ++pos_;
  size_t n = 0;
  if (peek() != ']') {
    while (true) {
      if (!element(n)) return false;
      ++n;
      if (peek() == ',') {
        ++pos_;
        peek();
        continue;
      }
      break;
    }
  }
  ++pos_;  // ']'
  if (count) *count = n;
  return true;
}

template <class F>
std::expected<void, JsonError> read_typed_json(std::string_view text, F&& read) {
  if (auto ok = check_json_syntax(text); !ok) return ok;
  TypedJsonReader reader(text);
  if (!read(reader)) return std::unexpected(reader.error());
  return {};
}

}  // namespace talvo
