/*
 * Drives the callback-based JSON reader through a sample record and through bare arrays, checking
 * both the values read and the exact fault texts. Callbacks consume one value at a time and return
 * false on a fault, which passes up through the enclosing walks until read_typed_json hands back
 * an error. The record tests share one reader function, so its field rules decide which fault each
 * input meets first.
 */
#include "util/typed_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace talvo {
namespace {

// A small record with every kind of field the walk offers: {"name": string, "n": u32,
// "flag": bool, "tags": [string], "extra": {string: string}}; name and n are required.
struct Rec {
  std::string name;
  // Wider than the u32 it stands for, because the range is enforced by the bound passed to
  // read_unsigned, not by this type.
  uint64_t n = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string> extra;
};

std::expected<Rec, JsonError> read_rec(std::string_view text) {
  Rec rec;
  auto ok = read_typed_json(text, [&](TypedJsonReader& r) {
    // These flags tell an absent field from one present with a default value, such as n given as
    // 0, and let seen() refuse a repeat.
    bool has_name = false, has_n = false, has_flag = false, has_tags = false, has_extra = false;
    const bool walked = r.object("struct Rec", [&](const std::string& key) {
      // seen() runs before the value is read, so a duplicate is reported ahead of any fault in its
      // second value.
      if (key == "name") return r.seen(has_name, key) && r.read_string(rec.name);
      if (key == "n")
        return r.seen(has_n, key) &&
               r.read_unsigned(std::numeric_limits<uint32_t>::max(), "u32", rec.n);
      if (key == "flag") return r.seen(has_flag, key) && r.read_bool(rec.flag);
      if (key == "tags")
        return r.seen(has_tags, key) && r.array("a sequence", [&](size_t) {
          std::string s;
          if (!r.read_string(s)) return false;
          rec.tags.push_back(std::move(s));
          return true;
        });
      if (key == "extra")
        return r.seen(has_extra, key) &&
               r.object("a map", [&](const std::string& k) { return r.read_string(rec.extra[k]); });
      // An unknown member's value must still be consumed, or the walk would go on from the middle
      // of it.
      r.skip_value();
      return true;
    });
    // A fault inside the walk goes first: in {"n":null,...} name has not been reached yet, but the
    // error must be about the null.
    if (!walked) return false;
    if (!has_name) return r.missing("name");
    if (!has_n) return r.missing("n");
    return true;
  });
  if (!ok) return std::unexpected(ok.error());
  return rec;
}

TEST(TypedJson, ReadsFieldsSkipsUnknownMembersAndDecodesEscapes) {
  auto rec = read_rec(R"( {"skip":{"a":[1,{"b":null}],"c":"}"},"name":"a\"b\u00e9",)"
                      R"("tags":["x","y"],"n":4294967295,"extra":{"k":"v","k":"w"},"flag":true} )");
  ASSERT_TRUE(rec.has_value()) << rec.error().display();
  EXPECT_EQ(rec->name, "a\"b\xc3\xa9");
  EXPECT_EQ(rec->n, 4294967295u);
  EXPECT_TRUE(rec->flag);
  EXPECT_EQ(rec->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(rec->extra.at("k"), "w");  // a repeated map name keeps the last value
}

TEST(TypedJson, FaultsCarryTheirMessageAndPosition) {
  struct Case {
    const char* text;
    const char* display;
  };
  // Columns count from 1 and point at the last character of a refused scalar: -1 fills columns 17
  // and 18, so 18 is reported. A container of the wrong kind is reported at its end, as [1] at
  // column 3.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"name":"a","n":1} x)", "trailing characters at line 1 column 20"},
      {R"({"name":"a"})", "missing field `n` at line 1 column 12"},
      {"{\n\"n\":1\n}", "missing field `name` at line 3 column 1"},
      {R"({"n":1,"name":"a","n":2})", "duplicate field `n` at line 1 column 22"},
      {R"({"n":null,"n":2,"name":"a"})", "invalid type: null, expected u32 at line 1 column 9"},
      {R"({"name":7,"n":1})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"name":"a","n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"name":"a","n":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"name":"a","n":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
      {R"({"name":"a","n":1,"flag":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 30"},
      {R"({"name":"a","n":1,"tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 27"},
      {R"({"name":"a","n":1,"tags":["x",2]})",
       "invalid type: integer `2`, expected a string at line 1 column 31"},
      {R"({"name":"a","n":1,"extra":[]})",
       "invalid type: sequence, expected a map at line 1 column 28"},
      {R"([1])", "invalid type: sequence, expected struct Rec at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto rec = read_rec(c.text);
    ASSERT_FALSE(rec.has_value()) << c.text;
    EXPECT_EQ(rec.error().display(), c.display) << c.text;
  }
}

TEST(TypedJson, ArrayReportsItsLength) {
  // Starts at a value no array here has, so the check proves that the reader wrote it.
  size_t count = 99;
  std::vector<uint64_t> seen;
  auto ok = read_typed_json("[ 1 , 2 ,3 ]", [&](TypedJsonReader& r) {
    return r.array(
               "a sequence",
               [&](size_t i) {
                 uint64_t v = 0;
                 if (!r.read_unsigned(10, "u8", v)) return false;
                 // Combines index and value, so 1, 2, 3 become 1, 102, 203 and a wrong index would
                 // show.
                 seen.push_back(i * 100 + v);
                 return true;
               },
               &count) &&
           r.peek() == '\0';
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 102, 203}));
  ok = read_typed_json("[]", [&](TypedJsonReader& r) {
    // The callback would refuse an element, so success shows that it is not called for an empty
    // array; count must drop from 3 to 0.
    return r.array(
        "x", [](size_t) { return false; }, &count);
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace talvo
