/*
 * Checks the number parser and the white-space trimmer against literal inputs, with nothing shared
 * between the two tests.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(Strings, UnsignedNumberRule) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  // Both overflowing inputs have 20 digits, as UINT64_MAX itself does, so a digit count alone
  // cannot refuse them.
  const Case cases[] = {
      {"4096", 4096}, {"+4096", 4096}, {"0", 0}, {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"4096 ", std::nullopt}, {" 4096", std::nullopt}, {"-1", std::nullopt},
      {"+", std::nullopt}, {"", std::nullopt}, {"0x100", std::nullopt}, {"1_000", std::nullopt},
      {"1.5", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.value) << c.text;
}

TEST(Strings, TrimWhiteSpaceTakesUnicodeSpaceFromBothEnds) {
  EXPECT_EQ(trim_white_space(" \t60\n "), "60");
  EXPECT_EQ(trim_white_space("\u3000\u00a060\u2029\u0085"), "60");
  EXPECT_EQ(trim_white_space("6 0"), "6 0");
  EXPECT_EQ(trim_white_space("\u200b60"), "\u200b60");  // a zero-width space is not white space
  EXPECT_EQ(trim_white_space(" \u00e960\u00e9 "), "\u00e960\u00e9");
  EXPECT_EQ(trim_white_space("  "), "");
}

}  // namespace
}  // namespace talvo
