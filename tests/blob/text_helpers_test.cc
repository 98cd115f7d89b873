#include "blob/text_helpers.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

TEST(StripMarkup, TagsGoAndEachClosingBracketBecomesOneSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"<p>Hello <b>world</b></p>", " Hello  world  "},
      {"a > b", "a   b"},             // a '>' outside a tag is a space too
      {"<!-- x > y -->", "  y -- "},  // a comment ends at its first '>'
      {"x<y", "x"},                   // an unclosed tag drops the rest
      {"Z\xC3\xBCrich, caf\xC3\xA9 \xE2\x82\xAC", "Z\xC3\xBCrich, caf\xC3\xA9 \xE2\x82\xAC"},
      {"Smith &amp; Sons &lt;b&gt;", "Smith &amp; Sons &lt;b&gt;"},  // entities stay
      {"<a title=\"1 > 0\">t</a>", "  0\" t "},  // a '>' in a quoted value ends the tag
      {"<![CDATA[<x>]]>", " ]] "},
      {"<<>>", "  "},
      {"<a\n b>\nline\n", " \nline\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_markup(in), want) << in;
}

TEST(CollectJsonStrings, StringValuesDepthFirstInDocumentOrder) {
  struct Case {
    const char* doc;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"a":"x","b":[1,"y",{"c":"z"}],"d":true})", {"x", "y", "z"}},
      {R"("bare")", {"bare"}},
      {"12.5", {}},
      {"null", {}},
      {R"({"name":1,"other":false,"n":null})", {}},  // member names are not text
      {R"([["a",["b"]],"c",{"k":{"k":"d"}},""])", {"a", "b", "c", "d", ""}},
      {R"({"z":"1","a":"2"})", {"1", "2"}},  // stored order, not sorted
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    collect_json_strings(json(c.doc), out);
    EXPECT_EQ(out, c.want) << c.doc;
  }
  // Appends: what the list held stays in front.
  std::vector<std::string> out = {"kept"};
  collect_json_strings(json(R"(["new"])"), out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "new"}));
}

}  // namespace
}  // namespace talvo
