#include "util/utf8.h"

#include <gtest/gtest.h>

namespace talvo {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, EachInvalidRunBecomesOneReplacementCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},  // valid text is unchanged
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"a\xC0\xAF"
       "b",
       "a" + kFffd + kFffd + "b"},  // overlong lead: two runs of one
      {"a\xE2\x82"
       "b",
       "a" + kFffd + "b"},  // cut sequence: one run
      {"a\xF0\x9F\x98"
       "b",
       "a" + kFffd + "b"},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // a surrogate: the lead stands alone
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"end\xE2\x82", "end" + kFffd},                       // input ends inside a sequence
      {"\x80\x80", kFffd + kFffd},                          // stray continuation bytes
  };
  for (const auto& [in, want] : cases) {
    const std::string got = utf8_lossy(in);
    EXPECT_EQ(got, want) << "input of " << in.size() << " bytes";
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

TEST(Utf8Lossy, FaultTextNamesTheSameRun) {
  EXPECT_EQ(utf8_error_text("ab\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 2");
  EXPECT_EQ(utf8_error_text("ab\xE2\x82"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(utf8_error_text("\xC3\xA9"), "");
}

TEST(Utf8Truncate, CutsBeforeACharacterThatStraddlesTheLimit) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z: 1+2+3+4+1
  struct Case {
    uint64_t limit;
    std::string want;
  };
  const Case cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},  // inside é
      {3, "a\xC3\xA9"},
      {4, "a\xC3\xA9"},
      {5, "a\xC3\xA9"},  // inside €
      {6, "a\xC3\xA9\xE2\x82\xAC"},
      {9, "a\xC3\xA9\xE2\x82\xAC"},  // three bytes into 😀: steps back three
      {10, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {11, text},
      {1000, text},
      {UINT64_MAX, text},
  };
  for (const auto& c : cases) {
    std::string t = text;
    utf8_truncate(t, c.limit);
    EXPECT_EQ(t, c.want) << "limit " << c.limit;
  }
  // Only continuation bytes at the front: never below position 0.
  std::string odd = "\x80\x80\x80x";
  utf8_truncate(odd, 2);
  EXPECT_EQ(odd, "");
}

}  // namespace
}  // namespace talvo
