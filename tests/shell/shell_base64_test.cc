// Base64 of object data: padded standard text out, strict reading in, with the first fault's
// description when the text is refused.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shell/base64.h"

namespace talvo::shell {
namespace {

struct Case {
  std::string text;
  std::string fault;  // "" when the text decodes
};

TEST(ShellBase64, RefusedTextsNameTheirFirstFault) {
  const std::vector<Case> cases = {
      {"YWI", "Invalid padding"},
      {"Y", "Invalid input length: 1"},
      {"YW=j", "Invalid symbol 61, offset 2."},
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"YWJ=", "Invalid last symbol 74, offset 2."},
      {"YWI=", ""},
      {"YQ==", ""},
      {"", ""},
      // A byte outside the alphabet, wherever it stands, and before any other fault.
      {"YW I", "Invalid symbol 32, offset 2."},
      {"YWI=\n", "Invalid symbol 10, offset 4."},
      {"YQ-_", "Invalid symbol 45, offset 2."},
      {"Y\xc3\xa9", "Invalid symbol 195, offset 1."},
      {std::string("YQ\0=", 4), "Invalid symbol 0, offset 2."},
      {"YR=!", "Invalid symbol 33, offset 3."},
      // A symbol after padding names the first "=".
      {"Y==jQ", "Invalid symbol 61, offset 1."},
      {"YWI=YWI=", "Invalid symbol 61, offset 3."},
      // Symbol counts that no byte count gives, judged before the padding.
      {"Y===", "Invalid input length: 4"},
      {"YWJjZ", "Invalid input length: 5"},
      {"YWJjZ=", "Invalid input length: 6"},
      // Missing, extra or lone padding.
      {"YQ", "Invalid padding"},
      {"YQ=", "Invalid padding"},
      {"YQ===", "Invalid padding"},
      {"YWI==", "Invalid padding"},
      {"YWJj=", "Invalid padding"},
      {"=", "Invalid padding"},
      {"====", "Invalid padding"},
      // The unused bits are checked last: here the padding is wrong as well.
      {"YR=", "Invalid padding"},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    if (c.fault.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.text << ": " << (decoded ? "" : decoded.error());
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.text;
      EXPECT_EQ(decoded.error(), c.fault) << c.text;
    }
  }
}

TEST(ShellBase64, EveryShortLengthRoundTrips) {
  const std::vector<std::pair<std::string, std::string>> known = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd\x00\x01\x02\x7f", 7), "//79AAECfw=="},
  };
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  // Every length 0 to 7, with bytes that reach both ends of the alphabet.
  for (size_t n = 0; n <= 7; ++n) {
    for (unsigned char fill : {0x00, 0xff, 0xfb, 0x3e}) {
      const std::string bytes(n, static_cast<char>(fill));
      const std::string text = base64_encode(bytes);
      EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
      EXPECT_EQ(base64_decode(text), bytes) << n << " bytes of " << int{fill};
    }
  }
}

TEST(ShellBase64, RandomBytesRoundTrip) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    std::string bytes(rng() % 200, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(base64_decode(text), bytes) << text;
  }
  // Strict reading: every text that is accepted is the one text its bytes encode to. Short
  // texts over the alphabet and "=" hit every padding and last-symbol case.
  constexpr std::string_view kSymbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/==";
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 9, '\0');
    for (char& c : text) c = kSymbols[rng() % kSymbols.size()];
    const auto bytes = base64_decode(text);
    if (!bytes) continue;
    if (!text.empty()) ++accepted;
    ASSERT_EQ(base64_encode(*bytes), text);
  }
  EXPECT_GT(accepted, 100u);
  // Larger than one encoding slice, so the slices join without a gap.
  std::string big((size_t{3} << 20) + 5, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  const std::string text = base64_encode(big);
  EXPECT_EQ(text.size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(base64_decode(text), big);
}

}  // namespace
}  // namespace talvo::shell
