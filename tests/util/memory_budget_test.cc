// The measure of a JSON text before it is parsed: the figure a budget is asked for must be what
// the parsed value will take (approx_json_bytes), whatever pieces the text arrives in.
#include "util/memory_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace talvo {
namespace {

uint64_t measured(std::string_view text, size_t piece) {
  JsonTextMeasure m;
  for (size_t at = 0; at < text.size(); at += piece) m.feed(text.substr(at, piece));
  return m.bytes();
}

TEST(JsonTextMeasure, MatchesTheParsedValueInAnyPieces) {
  std::string many = "[";
  for (int i = 0; i < 1000; ++i) many += std::string(i ? "," : "") + R"("$s")";
  many += "]";
  const std::vector<std::string> texts = {
      "1",
      "null",
      R"("short")",
      R"("a string well past the inline room of a std::string")",
      R"("escapes \" \\ \n \u00e9 count as their text")",
      "123456789012345678901234567890.5e10",
      "[]",
      "{}",
      R"([1, true, false, null, "x"])",
      R"({"a": 1, "a long key past the inline room": {"b": [1, 2, {"c": "d"}]}})",
      R"([{"$set":{"t":{"$concat":["$s","$s","!"]}}}])",
      " \t\n[ { \"k\" : [ ] , \"v\" : { } } ]\r\n",
      many,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const JsonValue parsed = testing::json(text);
    const uint64_t expected = approx_json_bytes(parsed);
    const uint64_t whole = measured(text, text.size());
    // Escapes count as the characters they are written with: a little more than they become.
    EXPECT_GE(whole, expected);
    EXPECT_LE(whole, expected + expected / 10 + 8);
    for (size_t piece : {1, 2, 7}) EXPECT_EQ(measured(text, piece), whole) << piece;
  }
}

TEST(JsonTextMeasure, CountsWhatIsStillOpen) {
  // A string or a number still being read counts what came of it so far: a text cut inside a
  // long literal measures at least the part of the literal that arrived.
  const std::string text = R"([{"$project":{"x":{"$literal":")" + std::string(5000, 'y') +
                           R"("},"n":)" + std::string(100, '7') + "}}]";
  const size_t literal_at = text.find('y');
  for (size_t cut : {literal_at + 1000, literal_at + 4000}) {
    EXPECT_GE(measured(text.substr(0, cut), 64), cut - literal_at) << cut;
  }
  const size_t number_at = text.find('7');
  EXPECT_GE(measured(text.substr(0, number_at + 90), 64),
            measured(text.substr(0, number_at), 64) + 90);
}

}  // namespace
}  // namespace talvo
