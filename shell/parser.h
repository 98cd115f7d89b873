// The shell's input syntax: one console line to one command object.
//
// `parse_command` is the only place that knows the shell syntax: bare words, "show " listings,
// SQL openings, database-level calls db.name(...) and collection calls
// db.collection.method(...) with .sort/.skip/.limit modifiers. The result is a `CommandObject`
// (a JSON object whose first member is "cmd"; its member order is the order the command is sent
// in) or a parse-error text that is never empty.
//
// Every function here is pure: no I/O, no state between calls, no engine. The JSON values it
// passes on are not judged here (a query that is not an object reaches the executor as it is).
// Intermediate texts are views into the caller's line; only the result is built. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace talvo::shell {

// A command: a JSON object, "cmd" first.
using CommandObject = JsonValue;
// A command object or the parse-error text.
using ParseResult = std::expected<CommandObject, std::string>;

// Turns one input line (leading and trailing white space allowed) into a command object, or
// returns the parse-error text.
ParseResult parse_command(std::string_view line);

// Parses the text after "db." as db.<collection>.<method>(...) followed by the modifiers the
// method takes (find: .sort, .skip and .limit; textSearch and vectorSearch: .limit), each once;
// another modifier is refused ("count takes no .limit()").
ParseResult parse_collection_command(std::string_view rest);

// Builds the command object of one collection method from the raw text between its
// parentheses. Fails with "unknown method: <method>", with the refusal of an argument the method
// does not take ("find takes one argument, the filter", "update takes no options: 'upsert'"), or
// with the text of a bad argument.
ParseResult build_method_command(std::string_view collection, std::string_view method,
                                 std::string_view args);

// For a text that begins with "(": the text inside the balanced parentheses and the text after
// the closing one. Only "(" and ")" count; double-quoted strings are skipped. Fails with
// "unmatched parenthesis".
std::expected<std::pair<std::string_view, std::string_view>, std::string> extract_parens(
    std::string_view text);

// Splits an argument text (trimmed first) at its top-level commas; brackets of all three kinds
// nest, double-quoted strings are skipped (with their escapes) and single-quoted names too
// (verbatim to the next single quote). The pieces are not trimmed; an empty text gives no piece.
std::vector<std::string_view> split_args(std::string_view text);

// Reads exactly one JSON value from the trimmed text. Fails with "invalid JSON: " and the
// reader's description.
std::expected<JsonValue, std::string> parse_json_arg(std::string_view text);

// The text between the first and last character of the trimmed text when both are the same
// quote (' or "), verbatim. Fails with "expected a quoted string, got: " and the trimmed text.
std::expected<std::string_view, std::string> parse_string_arg(std::string_view text);

// The trimmed text read as an optional "+" and decimal digits within 64 bits; else nothing.
std::optional<uint64_t> parse_unsigned_arg(std::string_view text);

}  // namespace talvo::shell
