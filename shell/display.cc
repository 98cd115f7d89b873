/*
 * Renders a reply envelope as terminal text, choosing the form by the envelope's shape and the
 * kind of its data. Objects and array elements are first written as pretty JSON, and colorize_json
 * then scans that text once, separating strings from bare tokens, instead of walking the value.
 * Colour sequences are added in append_paint, which falls back to plain text when colour is off.
 * The mode is passed down as an argument; only the two-argument format_response takes it from the
 * process-wide one.
 */
#include "shell/display.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace talvo::shell {

namespace {

// Returns the terminal's foreground colour parameter, or nullptr for None, which tells
// append_paint to leave the parameter out.
const char* colour_code(Colour c) {
  switch (c) {
    case Colour::Red:
      return "31";
    case Colour::Green:
      return "32";
    case Colour::Yellow:
      return "33";
    case Colour::Blue:
      return "34";
    case Colour::Cyan:
      return "36";
    case Colour::White:
      return "37";
    case Colour::None:
      break;
  }
  return nullptr;
}

const char* style_code(Style s) {
  switch (s) {
    case Style::Bold:
      return "1";
    case Style::Dimmed:
      return "2";
    case Style::None:
      break;
  }
  return nullptr;
}

// Puts the style before the colour, with a semicolon only when both exist: bold blue opens with
// ESC[1;34m, plain cyan with ESC[36m, dimmed alone with ESC[2m. Empty text adds nothing, not even
// a reset. The closing sequence resets every attribute, so painted pieces must follow one another
// and not be nested.
void append_paint(std::string& out, std::string_view text, Colour colour, Style style,
                  bool use_colour) {
  const char* c = colour_code(colour);
  const char* s = style_code(style);
  if (!use_colour || text.empty() || (c == nullptr && s == nullptr)) {
    out += text;
    return;
  }
  out += "\x1b[";
  if (s != nullptr) out += s;
  if (s != nullptr && c != nullptr) out += ';';
  if (c != nullptr) out += c;
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

void append_escape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[(code >> 4) & 15];
  out += kHex[code & 15];
}

// `text` with DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8)
// written as \u escapes, and with `c0` also the C0 controls but line feed and tab. Inside JSON
// strings DEL and C1 escapes denote the same string, so pretty JSON stays valid JSON.
std::string escape_controls(std::string_view text, bool c0) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((c0 && b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) {
      append_escape(out, b);
    } else if (b == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      append_escape(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_scan_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads as a 64-bit float: an optional sign, then what from_chars takes in general format.
bool reads_as_float(std::string_view t) {
  // from_chars does not accept a leading plus sign, so one is removed first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The number must fill the whole text, so "12x" fails because parsing stops at the x. A value
  // outside the range of a double, such as 1e999, still counts, since only the token's form
  // matters here.
  return end == t.data() + t.size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
}

std::string_view trim_ascii(std::string_view t) {
  while (!t.empty() && is_scan_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_scan_space(t.back())) t.remove_suffix(1);
  return t;
}

}  // namespace

// The order of the tests is the precedence: with CLICOLOR_FORCE and NO_COLOR both set to 1, the
// result is true. CLICOLOR set to 1 forces nothing and leaves the choice to the console test.
bool colour_rule(const char* clicolor_force, const char* no_color, const char* clicolor,
                 bool stdout_is_console) {
  if (clicolor_force != nullptr && std::strcmp(clicolor_force, "0") != 0) return true;
  if (no_color != nullptr) return false;
  if (clicolor != nullptr && std::strcmp(clicolor, "0") == 0) return false;
  return stdout_is_console;
}

DisplayMode process_display_mode() {
  // A function-local static is initialised once even when threads race to it, so later changes to
  // the environment have no effect.
  static const DisplayMode mode = [] {
    const bool console = ::isatty(STDOUT_FILENO) == 1;
    return DisplayMode{colour_rule(std::getenv("CLICOLOR_FORCE"), std::getenv("NO_COLOR"),
                                   std::getenv("CLICOLOR"), console),
                       console};
  }();
  return mode;
}

std::string paint(std::string_view text, Colour colour, Style style, bool use_colour) {
  std::string out;
  append_paint(out, text, colour, style, use_colour);
  return out;
}

std::string escape_terminal_controls(std::string_view text) { return escape_controls(text, true); }

// A recognised token comes back without its surrounding white space, an unrecognised one with it:
// " 42 " yields a painted "42", while " abc " is returned whole. The scanner in colorize_json
// passes tokens that hold no white space, so it loses nothing.
std::string colorize_token(std::string_view token, bool use_colour) {
  const std::string_view t = trim_ascii(token);
  if (t == "true" || t == "false") return paint(t, Colour::Yellow, Style::None, use_colour);
  if (t == "null") return paint(t, Colour::None, Style::Dimmed, use_colour);
  if (reads_as_float(t)) return paint(t, Colour::Cyan, Style::None, use_colour);
  return std::string(token);
}

std::string colorize_json(const JsonValue& value, DisplayMode mode) {
  std::string pretty = to_json_pretty(value);
  // JSON requires C0 controls inside strings to be escaped already, so only DEL and the C1 range
  // are handled here. This happens before the scan because the scan keeps offsets into this text.
  if (mode.console) pretty = escape_controls(pretty, false);
  const bool c = mode.colour;

  enum class InString : uint8_t { None, Key, Value };
  std::string out;
  out.reserve(pretty.size() + pretty.size() / 2);
  bool key_expected = true;
  InString in_string = InString::None;
  bool escaped = false;
  size_t string_start = 0;
  // Collects the characters of a bare token (a number, true, false or null) until a delimiter
  // shows that it is complete.
  std::string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    out += colorize_token(pending, c);
    pending.clear();
  };

  for (size_t i = 0; i < pretty.size(); ++i) {
    const char ch = pretty[i];
    if (in_string != InString::None) {
      // The character after a backslash is skipped unread. In "a\"b" the inner quote therefore
      // does not end the string, while in "\\" the second backslash clears the flag and the next
      // quote does.
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        // The piece includes both quotes: a string that opens at offset 4 and closes at offset 8
        // has 5 bytes.
        const std::string_view piece(pretty.data() + string_start, i + 1 - string_start);
        if (in_string == InString::Key) {
          append_paint(out, piece, Colour::Blue, Style::Bold, c);
          key_expected = false;
        } else {
          append_paint(out, piece, Colour::Green, Style::None, c);
        }
        in_string = InString::None;
      }
      continue;
    }
    switch (ch) {
      case '"':
        string_start = i;
        in_string = key_expected ? InString::Key : InString::Value;
        key_expected = false;
        break;
      case '{':
        out += ch;
        key_expected = true;
        break;
      case '[':
        out += ch;
        key_expected = false;
        break;
      case ':':
        append_paint(out, ":", Colour::None, Style::Dimmed, c);
        key_expected = false;
        break;
      case ']':
      case '}':
        // The pending token goes out before the delimiter that ended it; the other order would put
        // the bracket ahead of the number.
        flush();
        out += ch;
        key_expected = false;
        break;
      case ',':
        flush();
        out += ch;
        key_expected = true;
        break;
      default:
        if (is_scan_space(ch)) {
          flush();
          out += ch;
        } else {
          pending += ch;
        }
    }
  }
  // A bare scalar at the top level, such as 42, has no delimiter after it and would be lost
  // without this last flush.
  flush();
  // An unterminated string cannot come out of the writer; keep its text all the same.
  if (in_string != InString::None) out.append(pretty, string_start);
  return out;
}

std::string format_response(const JsonValue& envelope, bool raw_json, DisplayMode mode) {
  // Raw output returns before the mode is looked at, so it carries neither colour nor console
  // escapes.
  if (raw_json) return to_json_compact(envelope);
  const bool c = mode.colour;
  const JsonValue* ok = envelope.get("ok");
  // Only a boolean true counts as success. A missing "ok", or one holding the number 1, falls
  // through to the error text.
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) {
    const JsonValue* data = envelope.get("data");
    // Absent data and null data print differently: the first as "ok", the second as "null".
    if (data == nullptr) return paint("ok", Colour::Green, Style::None, c);
    switch (data->kind()) {
      case JsonValue::Kind::Null:
        return paint("null", Colour::None, Style::Dimmed, c);
      case JsonValue::Kind::Bool:
        return data->as_bool() ? paint("true", Colour::Green, Style::None, c)
                               : paint("false", Colour::Yellow, Style::None, c);
      case JsonValue::Kind::Number: {
        const NumberString text = data->number_text();
        return paint(text, Colour::Cyan, Style::None, c);
      }
      case JsonValue::Kind::String: {
        const std::string& s = data->as_string();
        // Escaping must come before painting, since it would otherwise turn the ESC of the colour
        // sequences into visible text.
        return paint(mode.console ? escape_terminal_controls(s) : s, Colour::Green, Style::None, c);
      }
      case JsonValue::Kind::Array: {
        const auto& items = data->as_array();
        if (items.empty()) return paint("(empty)", Colour::None, Style::Dimmed, c);
        std::string out;
        // Elements are joined by line feeds without the outer brackets or commas, so [1,2] prints
        // as 1 and 2 on separate lines. An object among them may itself span several lines.
        for (size_t i = 0; i < items.size(); ++i) {
          if (i > 0) out += '\n';
          out += colorize_json(items[i], mode);
        }
        return out;
      }
      case JsonValue::Kind::Object:
        return colorize_json(*data, mode);
    }
  }
  // The success branch returns for each kind of data, so this part handles the replies that are
  // not a success.
  const JsonValue* error = envelope.get("error");
  std::string message =
      error != nullptr && error->is_string() ? error->as_string() : "unknown error";
  // The message is escaped by itself, before the painted label and its colour sequences are joined
  // to it.
  if (mode.console) message = escape_terminal_controls(message);
  std::string out = paint("Error:", Colour::Red, Style::Bold, c);
  out += ' ';
  append_paint(out, message, Colour::Red, Style::None, c);
  return out;
}

std::string format_response(const JsonValue& envelope, bool raw_json) {
  return format_response(envelope, raw_json, process_display_mode());
}

}  // namespace talvo::shell
