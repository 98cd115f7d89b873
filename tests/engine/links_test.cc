/*
 * Checks how load_links turns the links file of a folder into a map from name to link, and what it
 * reports when it cannot. One test runs a table of file contents, each in its own temporary
 * folder, and compares either the loaded map or the error text. The other puts a directory in the
 * file's place, so that reading fails before there is any text to parse.
 */
#include "engine/links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "test_util.h"

namespace talvo {
namespace {

using testing::TempDir;

TEST(Links, FileTable) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    // Compared only when error is empty; the failing cases leave it empty.
    LinkMap links;
    std::string error;  // the reader's part of the "parse <path>: " message; "" = loads
  };
  const LinkConfig a{"a", "http://a", "2024-01-01"};
  const LinkConfig b{"b", "http://b", "t"};
  // In the top-level object case, column 12 is the closing brace of the 12-character text, so the
  // position given is where the object ends.
  const Case cases[] = {
      {"missing file", std::nullopt, {}, ""},
      {"empty array, blanks around", " \n[ ]\n ", {}, ""},
      {"objects, members in any order, extra member dropped",
       R"([{"url":"http://a","created_at":"2024-01-01","name":"a","note":[1,{"x":2}]},)"
       R"({"name":"b","url":"http://b","created_at":"t"}])",
       {{"a", a}, {"b", b}},
       ""},
      {"array form", R"([["a","http://a","2024-01-01"]])", {{"a", a}}, ""},
      {"a name twice keeps the later",
       R"([{"name":"a","url":"old","created_at":"x"},["a","http://a","2024-01-01"]])",
       {{"a", a}},
       ""},
      {"top-level object",
       R"({"name":"a"})",
       {},
       "invalid type: map, expected a sequence at line 1 column 12"},
      {"missing url", R"([{"name":"a","created_at":"t"}])", {}, "missing field `url`"},
      {"created_at a number",
       R"([{"name":"a","url":"u","created_at":5}])",
       {},
       "invalid type: integer `5`, expected a string"},
      {"member twice",
       R"([{"name":"a","url":"u","name":"b","created_at":"t"}])",
       {},
       "duplicate field `name`"},
      {"element not a link", "[1]", {}, "invalid type: integer `1`, expected struct LinkConfig"},
      {"short array form",
       R"([["a","u"]])",
       {},
       "invalid length 2, expected struct LinkConfig with 3 elements"},
      {"long array form",
       R"([["a","u","t","x"]])",
       {},
       "invalid length 4, expected struct LinkConfig with 3 elements"},
      {"text after the array", "[] []", {}, "trailing"},
      {"not JSON", "[{", {}, "line 1"},
      {"empty file", "", {}, "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before load_links reads it.
    if (c.text) std::ofstream(dir / kLinksFileName, std::ios::binary) << *c.text;
    auto links = load_links(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(links) << links.error();
      EXPECT_EQ(*links, c.links);
      continue;
    }
    ASSERT_FALSE(links);
    const std::string prefix = "io error: parse " + (dir / kLinksFileName).string() + ": ";
    const std::string shown = links.error().display();
    EXPECT_EQ(shown.substr(0, prefix.size()), prefix) << shown;
    // The search starts after the prefix, so that nothing in the folder's path can pass for the
    // reader's message.
    EXPECT_NE(shown.find(c.error, prefix.size()), std::string::npos) << shown;
    EXPECT_EQ(links.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::Other);
  }
}

TEST(Links, UnreadableFileFailsWithTheSystemError) {
  TempDir dir;
  std::filesystem::create_directory(dir / kLinksFileName);
  auto links = load_links(dir.path());
  ASSERT_FALSE(links);
  // Error 21 is EISDIR on Linux. The message lacks the word "parse", which sets a failed read
  // apart from bad content.
  EXPECT_EQ(links.error().display(),
            "io error: " + (dir / kLinksFileName).string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace talvo
