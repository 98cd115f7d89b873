/*
 * Checks how an ObjectMeta record is written as JSON text, read back from an object or a
 * positional array, and refused with an exact message and position. sample() supplies a filled
 * record for the writing and cloning tests, while record() wraps the required members in braces
 * and lets the reading and error tests append more. The reading tests compare whole records, so a
 * changed default shows up as well as a wrong value. The error tests compare the complete display
 * text, which pins both the wording and the column counting.
 */
#include "blob/object_meta.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo {
namespace {

// Leaves storage_compression, stored_size and format_version untouched, so tests built on it also
// see the defaults: no optional members and format version 1 in the text.
ObjectMeta sample() {
  ObjectMeta m;
  m.key = "docs/a.txt";
  m.bucket = "b1";
  m.size = 12;
  m.content_type = "text/plain";
  m.etag = "0123456789abcdef0123456789abcdef";
  m.created_at = "2025-01-31T09:05:07Z";
  m.metadata = {{"owner", "ann"}};
  return m;
}

// Holds the members a record cannot do without, with no outer braces so that record() can append
// to them. The columns expected in the error table depend on its length of 92 characters.
constexpr const char* kRequired =
    R"("key":"k","bucket":"b","size":3,"content_type":"t","etag":"e","created_at":"c",)"
    R"("metadata":{})";

// The extra text goes in unescaped before the closing brace, so it must start with a comma. With
// an empty argument the result is 94 characters long, which puts the x of a trailing " x" at
// column 96.
std::string record(const std::string& extra) { return std::string("{") + kRequired + extra + "}"; }

TEST(ObjectMeta, ToJsonWritesTheFileBytesInDeclarationOrder) {
  ObjectMeta m = sample();
  EXPECT_EQ(m.to_json_text(),
            R"({"key":"docs/a.txt","bucket":"b1","size":12,"content_type":"text/plain",)"
            R"("etag":"0123456789abcdef0123456789abcdef","created_at":"2025-01-31T09:05:07Z",)"
            R"("metadata":{"owner":"ann"},"format_version":1})");
  // Seven required members plus format_version make eight; an optional that is not set takes no
  // place.
  EXPECT_EQ(m.to_json().as_object().size(), 8u);
  m.storage_compression = "zstd";
  m.stored_size = 100;
  // An empty map is still written as {}, unlike an unset optional, which disappears from the text.
  m.metadata.clear();
  EXPECT_EQ(m.to_json_text(),
            R"({"key":"docs/a.txt","bucket":"b1","size":12,"content_type":"text/plain",)"
            R"("etag":"0123456789abcdef0123456789abcdef","created_at":"2025-01-31T09:05:07Z",)"
            R"("metadata":{},"storage_compression":"zstd","stored_size":100,"format_version":1})");
  // What is written reads back as the same record.
  auto back = ObjectMeta::deserialize(m.to_json_text());
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, m);
}

TEST(ObjectMeta, ReadsBothFormsWithDefaults) {
  // Building the record in a lambda called at once lets it be const, while the fields not assigned
  // here keep their defaults.
  const ObjectMeta want = [] {
    ObjectMeta m;
    m.key = "k";
    m.bucket = "b";
    m.size = 3;
    m.content_type = "t";
    m.etag = "e";
    m.created_at = "c";
    return m;
  }();
  struct Case {
    std::string text;
    ObjectMeta expect;
  };
  ObjectMeta full = want;
  full.storage_compression = "zstd";
  // The largest unsigned 64-bit value, and below it the largest 32-bit one, must survive exactly;
  // going through a double would round the first. One more than either is refused in the error
  // table.
  full.stored_size = 18446744073709551615u;
  full.format_version = 4294967295u;
  ObjectMeta with_md = want;
  // The matching text gives "a" twice, first "1" and then "2". Inside metadata the later value
  // wins, whereas a repeated member of the record itself is an error.
  with_md.metadata = {{"a", "2"}, {"b", "x"}};
  const Case cases[] = {
      {record(""), want},
      // Reverse order, an unknown member holding nested values, nulls for the optionals.
      {R"( {"format_version":1,"stored_size":null,"storage_compression":null,"metadata":{},)"
       R"("owner":{"x":[1,{"y":null}]},"created_at":"c","etag":"e","content_type":"t",)"
       R"("size":3,"bucket":"b","key":"k"} )",
       want},
      {record(R"(,"storage_compression":"zstd","stored_size":18446744073709551615,)"
              R"("format_version":4294967295)"),
       full},
      {R"({"key":"k","bucket":"b","size":3,"content_type":"t","etag":"e","created_at":"c",)"
       R"("metadata":{"a":"1","b":"x","a":"2"}})",
       with_md},
      {R"(["k","b",3,"t","e","c",{}])", want},
      {R"(["k","b",3,"t","e","c",{},"zstd",18446744073709551615,4294967295])", full},
      {R"(["k","b",3,"t","e","c",{},null,null])", want},
  };
  for (const Case& c : cases) {
    auto m = ObjectMeta::deserialize(c.text);
    ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().display();
    EXPECT_EQ(*m, c.expect) << c.text;
  }
  // Absent optionals are left out of the JSON form, not written as null.
  auto m = ObjectMeta::deserialize(record(R"(,"storage_compression":null)"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->to_json().get("storage_compression"), nullptr);
}

TEST(ObjectMeta, FaultsCarryTheirMessageAndPosition) {
  struct Case {
    std::string text;
    // For a bad scalar the column is that of its last character, counted from 1: in {"size":-1}
    // the number fills columns 9 and 10, and 10 is reported. A missing field is reported at the
    // closing brace, and a duplicate at the colon after the second name.
    std::string display;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  ", "EOF while parsing a value at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct ObjectMeta at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct ObjectMeta at line 1 column 3"},
      {"null", "invalid type: null, expected struct ObjectMeta at line 1 column 4"},
      {record("") + " x", "trailing characters at line 1 column 96"},
      {R"({"key":"k","bucket":"b","size":3,"content_type":"t","created_at":"c","metadata":{}})",
       "missing field `etag` at line 1 column 83"},
      {R"({"bucket":"b","size":3})", "missing field `key` at line 1 column 23"},
      {"{\n\"key\":\"k\"\n}", "missing field `bucket` at line 3 column 1"},
      {record(R"(,"size":4)"), "duplicate field `size` at line 1 column 101"},
      {R"({"stored_size":null,"stored_size":null})",
       "duplicate field `stored_size` at line 1 column 34"},
      {R"({"metadata":null})", "invalid type: null, expected a map at line 1 column 16"},
      {R"({"metadata":{"a":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"key":7})", "invalid type: integer `7`, expected a string at line 1 column 8"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"size":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
      {R"({"size":"3"})", "invalid type: string \"3\", expected u64 at line 1 column 11"},
      {R"({"size":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 28"},
      {R"({"format_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"stored_size":true})", "invalid type: boolean `true`, expected u64 at line 1 column 19"},
      {R"({"storage_compression":[]})",
       "invalid type: sequence, expected a string at line 1 column 25"},
      {R"(["k","b",3,"t","e","c"])",
       "invalid length 6, expected struct ObjectMeta with 10 elements at line 1 column 23"},
      {"[]", "invalid length 0, expected struct ObjectMeta with 10 elements at line 1 column 2"},
      {R"(["k","b",3,"t","e","c",{},null,null,1,2])", "trailing characters at line 1 column 38"},
      {R"(["k","b",-3])", "invalid value: integer `-3`, expected u64 at line 1 column 11"},
  };
  for (const Case& c : cases) {
    auto m = ObjectMeta::deserialize(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().display(), c.display) << c.text;
  }
}

TEST(ObjectMeta, CloneIsIndependent) {
  ObjectMeta a = sample();
  ObjectMeta b = a.clone();
  // The key exists in the sample, so this overwrites its value; if the two records shared one map,
  // the original would read "bob" as well.
  b.metadata["owner"] = "bob";
  b.key += "x";
  EXPECT_EQ(a.metadata.at("owner"), "ann");
  EXPECT_EQ(a.key, "docs/a.txt");
}

}  // namespace
}  // namespace talvo
