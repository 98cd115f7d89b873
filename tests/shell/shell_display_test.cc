// The result display: every kind of reply with and without colour, the raw JSON form, the
// colour rule, and control characters on a console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/display.h"
#include "test_util.h"

namespace talvo::shell {
namespace {

using talvo::testing::json;

// The first member turns colour on and the second says the text goes to a console, as the later
// tests use them. Both constants leave the console member false, so control characters pass
// through unchanged in the tests that use them.
constexpr DisplayMode kPlain{false, false};
constexpr DisplayMode kColour{true, false};

// Escape sequences spelled readably: <b;c> for ESC[b;cm and </> for the reset.
std::string shown(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // The code text and the next position are both taken from this 'm', so each ESC[ passed in
      // must be closed by one. With ESC[32m at i = 0, m is 4 and substr(2, 2) gives "32", which
      // becomes <32>.
      const size_t m = text.find('m', i);
      const std::string code = text.substr(i + 2, m - i - 2);
      out += code == "0" ? "</>" : "<" + code + ">";
      // Leaves i on the closing 'm'; the loop's own ++i then steps to the first character after
      // the sequence.
      i = m;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Case {
  std::string envelope;
  std::string plain;
  std::string coloured;  // through shown()
};

// Pins which form each type of data takes. A top-level string prints without quotes, while a
// string inside an object or array stays quoted and escaped. A top-level array prints its elements
// one after another without brackets, an empty one prints "(empty)", and an empty object stays
// "{}". Numbers keep their written text, so 1.50 does not become 1.5. Success needs "ok" to be the
// boolean true: the text "yes" gives the unknown error even though data is present.
TEST(ShellDisplay, EveryKindOfReply) {
  const std::vector<Case> cases = {
      {R"({"ok":true})", "ok", "<32>ok</>"},
      {R"({"ok":true,"data":null})", "null", "<2>null</>"},
      {R"({"ok":true,"data":true})", "true", "<32>true</>"},
      {R"({"ok":true,"data":false})", "false", "<33>false</>"},
      {R"({"ok":true,"data":1.50})", "1.50", "<36>1.50</>"},
      {R"({"ok":true,"data":12345678901234567890123})", "12345678901234567890123",
       "<36>12345678901234567890123</>"},
      {R"({"ok":true,"data":"pong"})", "pong", "<32>pong</>"},
      {R"({"ok":true,"data":"two\nlines \"q\""})", "two\nlines \"q\"", "<32>two\nlines \"q\"</>"},
      {R"({"ok":true,"data":[]})", "(empty)", "<2>(empty)</>"},
      {R"({"ok":true,"data":{}})", "{}", "{}"},
      {R"({"ok":true,"data":["a","b"]})", "\"a\"\n\"b\"", "<1;34>\"a\"</>\n<1;34>\"b\"</>"},
      {R"({"ok":true,"data":[{"a":1},{"b":[true,null]}]})",
       "{\n  \"a\": 1\n}\n{\n  \"b\": [\n    true,\n    null\n  ]\n}",
       "{\n  <1;34>\"a\"</><2>:</> <36>1</>\n}\n{\n  <1;34>\"b\"</><2>:</> [\n    <33>true</>,\n"
       "    <2>null</>\n  ]\n}"},
      {R"({"ok":true,"data":{"a":1,"b":true,"c":null}})",
       "{\n  \"a\": 1,\n  \"b\": true,\n  \"c\": null\n}",
       "{\n  <1;34>\"a\"</><2>:</> <36>1</>,\n  <1;34>\"b\"</><2>:</> <33>true</>,\n"
       "  <1;34>\"c\"</><2>:</> <2>null</>\n}"},
      // The scanner knows no containers: after "," any string counts as a key.
      {R"({"ok":true,"data":{"s":["x","y","z"]}})",
       "{\n  \"s\": [\n    \"x\",\n    \"y\",\n    \"z\"\n  ]\n}",
       "{\n  <1;34>\"s\"</><2>:</> [\n    <32>\"x\"</>,\n    <1;34>\"y\"</>,\n    <1;34>\"z\"</>\n"
       "  ]\n}"},
      {R"({"ok":true,"data":{"k":"a\"b\\","n":-1.5e3}})",
       "{\n  \"k\": \"a\\\"b\\\\\",\n  \"n\": -1.5e3\n}",
       "{\n  <1;34>\"k\"</><2>:</> <32>\"a\\\"b\\\\\"</>,\n  <1;34>\"n\"</><2>:</> "
       "<36>-1.5e3</>\n}"},
      // Failures and everything that is not a success envelope.
      {R"({"ok":false,"error":"no active transaction"})", "Error: no active transaction",
       "<1;31>Error:</> <31>no active transaction</>"},
      {R"({"ok":false})", "Error: unknown error", "<1;31>Error:</> <31>unknown error</>"},
      {R"({"ok":"yes","data":1})", "Error: unknown error", "<1;31>Error:</> <31>unknown error</>"},
      {R"({"ok":false,"error":5})", "Error: unknown error", "<1;31>Error:</> <31>unknown error</>"},
      {R"([1])", "Error: unknown error", "<1;31>Error:</> <31>unknown error</>"},
      {R"(3)", "Error: unknown error", "<1;31>Error:</> <31>unknown error</>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_response(json(c.envelope), false, kPlain), c.plain) << c.envelope;
    // The same envelope is formatted again with colour on; shown() turns the escape bytes into the
    // readable tags of the table, so a mismatch prints legibly.
    EXPECT_EQ(shown(format_response(json(c.envelope), false, kColour)), c.coloured) << c.envelope;
  }
}

TEST(ShellDisplay, RawJsonIsTheCompactEnvelopeWithoutColour) {
  // The mode must make no difference once the raw argument is true, so plain, coloured and
  // coloured-on-a-console are expected to give identical text.
  for (DisplayMode mode : {kPlain, kColour, DisplayMode{true, true}}) {
    EXPECT_EQ(format_response(json(R"({"ok":true,"data":{"count":3}})"), true, mode),
              R"({"ok":true,"data":{"count":3}})");
    EXPECT_EQ(format_response(json(R"({"ok":false,"error":"missing 'collection'"})"), true, mode),
              R"({"ok":false,"error":"missing 'collection'"})");
    // Raw JSON keeps its JSON escapes, console or not.
    EXPECT_EQ(format_response(json(R"({"ok":true,"data":"\u001b[2J"})"), true, mode),
              R"({"ok":true,"data":"\u001b[2J"})");
  }
}

TEST(ShellDisplay, ControlCharactersAreEscapedOnlyOnAConsole) {
  // The samples mix control characters below 0x20, DEL and the C1 controls U+0085 and U+009b. In
  // UTF-8 the C1 ones take two bytes, c2 85 and c2 9b, so the escaping has to work on code points
  // and not on single bytes.
  const JsonValue text = json(R"({"ok":true,"data":"a\u001b[31mb\r\tc\nd\u007f\u0085\u009b"})");
  const JsonValue error = json(R"({"ok":false,"error":"bad\u0007\u001b]0;title\u0007"})");
  const JsonValue doc = json(R"({"ok":true,"data":{"k\u009b":"v\u007f\u001b"}})");
  // Piped: unchanged (the escape bytes pass as they are).
  EXPECT_EQ(format_response(text, false, kPlain), "a\x1b[31mb\r\tc\nd\x7f\xc2\x85\xc2\x9b");
  EXPECT_EQ(format_response(error, false, kPlain), "Error: bad\x07\x1b]0;title\x07");
  // On a console: visible escapes; line feed and tab stay.
  const DisplayMode console{false, true};
  EXPECT_EQ(format_response(text, false, console),
            "a\\u001b[31mb\\u000d\tc\nd\\u007f\\u0085\\u009b");
  EXPECT_EQ(format_response(error, false, console), "Error: bad\\u0007\\u001b]0;title\\u0007");
  EXPECT_EQ(format_response(doc, false, console), "{\n  \"k\\u009b\": \"v\\u007f\\u001b\"\n}");
  EXPECT_EQ(format_response(doc, false, kPlain), "{\n  \"k\xc2\x9b\": \"v\x7f\\u001b\"\n}");
  // Other non-ASCII text is untouched.
  EXPECT_EQ(escape_terminal_controls("\u00e9\u20ac\U0001F600\u00a0"),
            "\u00e9\u20ac\U0001F600\u00a0");
}

TEST(ShellDisplay, ColourRule) {
  // In the three text members a null pointer means the variable is not set, which differs from
  // being set to an empty text.
  struct Rule {
    const char* force;
    const char* no_color;
    const char* clicolor;
    bool console;
    bool colour;
  };
  // The order of precedence is read from the rows. A force value other than "0" gives colour, even
  // when it is empty and the other two ask for none. With force "0" the console decides, as it
  // does with nothing set. A no_color that is set, even to "", turns colour off, and so does
  // clicolor "0". A clicolor of "1" does not bring colour to a pipe.
  const std::vector<Rule> rules = {
      {nullptr, nullptr, nullptr, true, true}, {nullptr, nullptr, nullptr, false, false},
      {"1", nullptr, nullptr, false, true},    {"1", "1", "0", false, true},
      {"", nullptr, nullptr, false, true},     {"0", nullptr, nullptr, true, true},
      {"0", nullptr, nullptr, false, false},   {nullptr, "", nullptr, true, false},
      {nullptr, "1", nullptr, true, false},    {nullptr, nullptr, "0", true, false},
      {nullptr, nullptr, "1", false, false},   {nullptr, nullptr, "", true, true},
  };
  for (const auto& r : rules) {
    // The failure message prints "-" for a null pointer, because streaming a null const char* is
    // not allowed.
    EXPECT_EQ(colour_rule(r.force, r.no_color, r.clicolor, r.console), r.colour)
        << (r.force ? r.force : "-") << " " << (r.no_color ? r.no_color : "-") << " "
        << (r.clicolor ? r.clicolor : "-") << " " << r.console;
  }
}

TEST(ShellDisplay, Tokens) {
  // A recognised token loses the blanks around it when it is coloured, whereas the unrecognised "
  // word " comes back with its blanks.
  EXPECT_EQ(colorize_token(" true ", true), "\x1b[33mtrue\x1b[0m");
  EXPECT_EQ(colorize_token("null", true), "\x1b[2mnull\x1b[0m");
  EXPECT_EQ(colorize_token("-0.5e-3", true), "\x1b[36m-0.5e-3\x1b[0m");
  EXPECT_EQ(colorize_token(" word ", true), " word ");
  EXPECT_EQ(colorize_token("true", false), "true");
  // The style code comes before the colour code, 1 and then 36. With neither given no escape is
  // written, not even a reset, although colour is on.
  EXPECT_EQ(paint("x", Colour::Cyan, Style::Bold, true), "\x1b[1;36mx\x1b[0m");
  EXPECT_EQ(paint("x", Colour::None, Style::None, true), "x");
}

}  // namespace
}  // namespace talvo::shell
