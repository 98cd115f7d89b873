// The shell's result display and its terminal-colour layer.
//
// `format_response` turns one reply envelope into the text the shell prints: coloured,
// human-oriented text, or with the raw-JSON flag the whole envelope as one line of compact JSON.
// Colour pieces are written in the combined escape form (ESC "[1;36m" ... ESC "[0m").
//
// Whether to colour, and whether standard output is a console, is decided once per process
// (`process_display_mode`); the formatting functions themselves are pure over a `DisplayMode`, so
// tests can ask for either form. On a console, control characters inside text that is printed
// without JSON escaping (a string result, an error message) and DEL and C1 controls inside JSON
// strings are shown as visible \u escapes, so text from stored documents or a peer cannot drive
// the terminal; output that is not a console is left as it is. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace talvo::shell {

enum class Colour : uint8_t { None, Red, Green, Yellow, Blue, Cyan, White };
enum class Style : uint8_t { None, Bold, Dimmed };

struct DisplayMode {
  bool colour = false;   // write colour escape sequences
  bool console = false;  // standard output is a terminal: show control characters as escapes
};

// The colour rule: on when CLICOLOR_FORCE is set to anything but "0"; else off when NO_COLOR is
// set (to any value) or CLICOLOR is "0"; else on exactly when standard output is a console.
// Each argument is the variable's value or nullptr when unset.
bool colour_rule(const char* clicolor_force, const char* no_color, const char* clicolor,
                 bool stdout_is_console);

// The process's mode, decided from the environment and standard output at the first call.
DisplayMode process_display_mode();

// One coloured piece: with `use_colour`, a colour or style and some text, the text wrapped in
// its escape sequence and the reset; otherwise the plain text.
std::string paint(std::string_view text, Colour colour, Style style, bool use_colour);

// The text to print for `envelope`, without a trailing line feed. Never fails: anything that is
// not a success envelope prints as "Error: <message>" ("unknown error" without a string
// "error").
std::string format_response(const JsonValue& envelope, bool raw_json, DisplayMode mode);
std::string format_response(const JsonValue& envelope, bool raw_json);

// The value's pretty JSON (two-space indentation) with coloured tokens: keys blue and bold,
// other strings green, ":" dimmed, numbers cyan, true/false yellow, null dimmed.
std::string colorize_json(const JsonValue& value, DisplayMode mode);

// One bare token coloured by its kind (true/false, null, a number), or unchanged.
std::string colorize_token(std::string_view token, bool use_colour);

// `text` with C0 controls other than line feed and tab, DEL and the C1 controls written as
// \u00XX escapes.
std::string escape_terminal_controls(std::string_view text);

}  // namespace talvo::shell
