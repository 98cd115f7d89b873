/*
 * Exercises dotted-path reads and writes on JSON documents. Reads go two ways: get_path follows
 * object keys and array indexes, while get_object_path follows object keys alone. Writes go
 * through set_path, which creates missing objects, pads arrays with nulls, and refuses a path that
 * would pad too much or nest too deep. The table tests print results as compact JSON so that a row
 * can state them as text; the others compare pointers, sizes and error messages.
 */
#include "query/path.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/document.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

// The compact text of what a read found, or "<none>".
std::string shown(const JsonValue* v) { return v ? to_json_compact(*v) : "<none>"; }

// An index is decimal digits after at most one '+', with leading zeros allowed, so "007" reads as
// 7. The range ends at UINT64_MAX; one more gives nullopt instead of wrapping to 0. A minus sign
// is refused even in "-0".
TEST(ArrayIndex, Readings) {
  struct Case {
    const char* component;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"+3", 3},
      {"+0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-0", std::nullopt},
      {"1-", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1a", std::nullopt},
      {"$[]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_array_index(c.component), c.want) << c.component;
}

TEST(GetPath, Table) {
  const JsonValue doc = json(
      R"({"a":["x",{"b":7}],"o":{"0":5,"":{"k":1},"n":null},"":"root-empty","s":"text","z":{"":3}})");
  struct Case {
    const char* path;
    const char* get_path;     // get_path
    const char* object_path;  // get_object_path, ordinary form
  };
  // Empty components count as keys. "o..k" is o, the empty key, then k, and reaches 1, while "o.."
  // asks {"k":1} for an empty key and finds none. Through get_path "a.1.b" reads 7, but
  // get_object_path gives up at the array.
  const Case cases[] = {
      {"a.0", "\"x\"", "<none>"},
      {"a.+0", "\"x\"", "<none>"},
      {"a.00", "\"x\"", "<none>"},
      {"a.-0", "<none>", "<none>"},
      {"a.1", "{\"b\":7}", "<none>"},
      {"a.1.b", "7", "<none>"},
      {"a.2", "<none>", "<none>"},
      {"a.x", "<none>", "<none>"},
      {"a", "[\"x\",{\"b\":7}]", "[\"x\",{\"b\":7}]"},
      {"o.0", "5", "5"},  // '0' is a key on an object
      {"o.00", "<none>", "<none>"},
      {"o.n", "null", "null"},
      {"o.missing", "<none>", "<none>"},
      {"o.", "{\"k\":1}", "{\"k\":1}"},  // trailing dot: the empty key inside o
      {"o..k", "1", "1"},
      {"o..", "<none>", "<none>"},
      {"z.", "3", "3"},
      {"", "\"root-empty\"", "\"root-empty\""},
      {"s.length", "<none>", "<none>"},
      {"s.0", "<none>", "<none>"},
      {"o.n.x", "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(get_path(doc, c.path)), c.get_path) << c.path;
    EXPECT_EQ(shown(get_object_path(doc, c.path)), c.object_path) << c.path;
    // The matcher's form differs only for the empty path.
    if (*c.path) {
      EXPECT_EQ(shown(get_object_path(doc, c.path, EmptyPath::Self)), c.object_path) << c.path;
    }
    // A missing value is folded into JSON null, so "o.n" and "o.missing" both expect null here
    // although get_path tells them apart.
    EXPECT_EQ(to_json_compact(get_path_or_null(doc, c.path)),
              std::string(c.get_path) == "<none>" ? "null" : c.get_path)
        << c.path;
  }
}

TEST(GetPath, EmptyPathForms) {
  const JsonValue arr = json(R"(["x"])");
  const JsonValue num = json("5");
  const JsonValue obj = json(R"({"":1,"a":2})");
  // Comparing addresses shows that Self hands back the very value passed in, whether array, number
  // or object.
  EXPECT_EQ(get_object_path(arr, "", EmptyPath::Self), &arr);
  EXPECT_EQ(get_object_path(num, "", EmptyPath::Self), &num);
  // This object has an empty key holding 1, yet Self still returns the object; the ordinary form
  // below returns the 1.
  EXPECT_EQ(get_object_path(obj, "", EmptyPath::Self), &obj);
  EXPECT_EQ(get_object_path(arr, ""), nullptr);
  EXPECT_EQ(get_path(arr, ""), nullptr);
  EXPECT_EQ(shown(get_object_path(obj, "")), "1");
  // Root arrays are indexed by get_path only.
  EXPECT_EQ(shown(get_path(arr, "0")), "\"x\"");
  EXPECT_EQ(get_object_path(arr, "0"), nullptr);
}

TEST(GetPath, BorrowsFromTheDocument) {
  JsonValue doc = json(R"({"a":[{"b":1}]})");
  // The pointer refers to the slot inside doc, so an assignment through it edits the document. It
  // stays usable only as long as doc lives and the arrays and objects around the slot are not
  // reshaped.
  JsonValue* b = get_path(doc, "a.0.b");
  ASSERT_NE(b, nullptr);
  *b = JsonValue(2);
  EXPECT_EQ(to_json_compact(doc), R"({"a":[{"b":2}]})");
  EXPECT_EQ(get_path(std::as_const(doc), "a.0.b"), b);
}

TEST(SetPath, Table) {
  struct Case {
    const char* doc;
    const char* path;
    const char* value;
    const char* want;
  };
  // Missing levels become objects, and a scalar held by an object gives way: in the second row the
  // 5 in a turns into {"b":{"c":1}}. A scalar inside an array or at the root does not give way,
  // and the document stays as it was. Writing "a.2.b" into an empty array pads slots 0 and 1 with
  // null and builds the object in slot 2.
  const Case cases[] = {
      {"{}", "a.b.c", "1", R"({"a":{"b":{"c":1}}})"},
      {R"({"a":5,"z":0})", "a.b.c", "1", R"({"a":{"b":{"c":1}},"z":0})"},
      {R"({"a":"text"})", "a.b", "1", R"({"a":{"b":1}})"},
      {R"({"a":null,"b":true})", "b.c", "1", R"({"a":null,"b":{"c":1}})"},
      {R"({"a":1,"b":2})", "a", "\"x\"", R"({"a":"x","b":2})"},  // replaced in place
      {R"({"a":1})", "c", "3", R"({"a":1,"c":3})"},              // appended
      {R"({"a":[1]})", "a.3", "\"x\"", R"({"a":[1,null,null,"x"]})"},
      {R"({"a":[]})", "a.0.b", "1", R"({"a":[{"b":1}]})"},
      {R"({"a":[]})", "a.2.b", "1", R"({"a":[null,null,{"b":1}]})"},
      {R"({"a":[5]})", "a.0.b", "1", R"({"a":[5]})"},    // scalar element on the way
      {R"({"a":[1,2]})", "a.x", "1", R"({"a":[1,2]})"},  // non-index on an array
      {R"({"a":[1,2]})", "a.x.y", "1", R"({"a":[1,2]})"},
      {R"({"a":[1,2]})", "a.-1", "1", R"({"a":[1,2]})"},
      {R"({"a":[1,2,3]})", "a.2", "9", R"({"a":[1,2,9]})"},
      {R"({"a":[1,2,3]})", "a.+01", "9", R"({"a":[1,9,3]})"},
      {R"({"a":[{"x":1}]})", "a.0.y", "2", R"({"a":[{"x":1,"y":2}]})"},
      {R"({"a":[[1]]})", "a.0.1", "2", R"({"a":[[1,2]]})"},
      {R"({"a":{"0":1}})", "a.0", "2", R"({"a":{"0":2}})"},
      {R"({"a":{}})", "a.", "1", R"({"a":{"":1}})"},
      {"{}", "", "1", R"({"":1})"},
      {"{}", "a..b", "1", R"({"a":{"":{"b":1}}})"},
      {"[1]", "0", "2", "[2]"},
      {"[1]", "2.a", "2", R"([1,null,{"a":2}])"},
      {"5", "a", "1", "5"},
      {"null", "a.b", "1", "null"},
      {R"({"a":{"b":[]}})", "a.b.$[]", "1", R"({"a":{"b":[]}})"},
      {R"({"a":{"$[]":0}})", "a.$[].x", "1", R"({"a":{"$[]":{"x":1}}})"},
  };
  for (const auto& c : cases) {
    JsonValue doc = json(c.doc);
    auto r = set_path(doc, c.path, json(c.value));
    // Rows that change nothing succeed too, so success alone does not show that a write took
    // place. The streamed r.error() is evaluated only when the assertion fails, which is when
    // there is an error to read.
    ASSERT_TRUE(r.has_value()) << c.doc << " " << c.path << ": " << r.error();
    EXPECT_EQ(to_json_compact(doc), c.want) << c.doc << " " << c.path;
  }
}

// The limit applies to the gap between the array's length and the index, which must stay below
// 1500000. On an empty array index 1499999 adds that many nulls plus the value, 1500000 elements
// in total; index 1500000 is refused and adds nothing.
TEST(SetPath, PaddingLimit) {
  {
    JsonValue doc = json(R"({"a":[]})");
    auto r = set_path(doc, "a.1500000", JsonValue("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "cannot write 'a.1500000': index 1500000 would pad the array past 1500000 elements");
    EXPECT_EQ(to_json_compact(doc), R"({"a":[]})");
  }
  {
    JsonValue doc = json(R"({"a":[]})");
    ASSERT_TRUE(set_path(doc, "a.1499999", JsonValue("x")).has_value());
    const auto& a = doc.get("a")->as_array();
    ASSERT_EQ(a.size(), 1500000u);
    EXPECT_TRUE(a[0].is_null());
    EXPECT_TRUE(a[1499998].is_null());
    EXPECT_EQ(a[1499999], JsonValue("x"));
  }
  {
    // The gap counts from the current length, and the message shows the whole path as written.
    JsonValue doc = json(R"({"a":[1,2]})");
    // Two elements are present, so the gap is 1500001 - 2 = 1499999, just allowed, and the length
    // becomes 1500002. The next write asks for 3000002 - 1500002 = 1500000 and is refused.
    EXPECT_TRUE(set_path(doc, "a.1500001", JsonValue(1)).has_value());
    EXPECT_EQ(doc.get("a")->as_array().size(), 1500002u);
    auto r = set_path(doc, "a.+0003000002.b", JsonValue(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "cannot write 'a.+0003000002.b': index 3000002 would pad the array past 1500000 "
              "elements");
  }
  {
    // A huge index neither overflows the gap nor allocates, last component or not.
    JsonValue doc = json(R"({"x":1,"m":[]})");
    EXPECT_FALSE(set_path(doc, "m.18446744073709551615", JsonValue(1)).has_value());
    EXPECT_FALSE(set_path(doc, "m.18446744073709551615.z", JsonValue(1)).has_value());
    EXPECT_EQ(to_json_compact(doc), R"({"x":1,"m":[]})");
    // On an object the same component is just a key.
    EXPECT_TRUE(set_path(doc, "x.18446744073709551615", JsonValue(1)).has_value());
    EXPECT_EQ(to_json_compact(doc), R"({"x":{"18446744073709551615":1},"m":[]})");
  }
  {
    // An index already inside the array leaves its length alone. Index 1500002 has a gap of
    // 1499999 from length 3, and the array grows to include the index itself.
    JsonValue::Array a(3);
    EXPECT_TRUE(pad_array_to_index(a, 1, "p").has_value());
    EXPECT_EQ(a.size(), 3u);
    EXPECT_TRUE(pad_array_to_index(a, 1500002, "p").has_value());
    EXPECT_EQ(a.size(), 1500003u);
  }
}

// A write creates one level per component, so a path longer than a document may nest is
// refused before anything changes; the message shows only the start of a long path.
TEST(SetPath, DepthLimit) {
  auto path_of = [](size_t components) {
    std::string p = "a";
    for (size_t i = 1; i < components; ++i) p += ".a";
    return p;
  };
  JsonValue doc = json(R"({"x":1})");
  ASSERT_TRUE(set_path(doc, path_of(kMaxPathComponents), JsonValue(1)).has_value());
  EXPECT_TRUE(encode_document(doc).has_value());  // the deepest write still stores

  for (size_t n : {kMaxPathComponents + 1, size_t{200000}}) {
    JsonValue d = json(R"({"x":1})");
    auto r = set_path(d, path_of(n), JsonValue(1));
    ASSERT_FALSE(r.has_value()) << n;
    // A path of n one-letter components is 2n - 1 characters long, so it passes the 200 that the
    // message quotes from n = 101 on: 100 components give 199 characters, 101 give 201.
    std::string shown = path_of(n).substr(0, 200);
    if (n > 100) shown += "...";
    EXPECT_EQ(r.error(), "cannot use '" + shown + "': a path may have at most 127 components");
    EXPECT_EQ(to_json_compact(d), R"({"x":1})");
    EXPECT_TRUE(path_too_deep(path_of(n)));
  }
  EXPECT_FALSE(path_too_deep(path_of(kMaxPathComponents)));
  // The empty path is a single component, the empty key.
  EXPECT_FALSE(path_too_deep(""));
}

// With a running count, one limit holds for all the padding of a request.
TEST(SetPath, PaddingCountedAcrossWrites) {
  JsonValue doc = json(R"({"a":[],"b":[7],"c":[]})");
  uint64_t padded = 0;
  ASSERT_TRUE(set_path(doc, "a.1000000", JsonValue(1), &padded).has_value());
  // The count covers the null padding and not the written element: index 1000000 on an empty array
  // adds 1000000 nulls.
  EXPECT_EQ(padded, 1000000u);
  ASSERT_TRUE(set_path(doc, "b.0", JsonValue(2), &padded).has_value());  // no padding
  // b already holds one element, so this adds 499999 - 1 = 499998 nulls and the sum reaches
  // 1499998. The two that "c.2.x" needs would make 1500000, so it is refused with neither array
  // nor count touched.
  ASSERT_TRUE(set_path(doc, "b.499999", JsonValue(2), &padded).has_value());
  EXPECT_EQ(padded, 1499998u);
  auto r = set_path(doc, "c.2.x", JsonValue(3), &padded);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "cannot write 'c.2.x': index 2 would pad arrays past 1500000 elements in one update");
  EXPECT_EQ(doc.get("c")->as_array().size(), 0u);
  EXPECT_EQ(padded, 1499998u);
  ASSERT_TRUE(set_path(doc, "c.1", JsonValue(3), &padded).has_value());  // the sum's last one
  EXPECT_EQ(padded, 1499999u);
  // c now has two elements, so index 3 needs one null, and 1499999 + 1 reaches the refused total.
  EXPECT_FALSE(set_path(doc, "c.3", JsonValue(3), &padded).has_value());
  EXPECT_EQ(padding_allowed(0, 1, "p", 1499998).has_value(), true);
  EXPECT_EQ(padding_allowed(0, 2, "p", 1499998).has_value(), false);
}

TEST(SetPath, MovesTheValueIn) {
  JsonValue doc = json("{}");
  std::string big(1000, 'q');
  JsonValue v(big);
  // A text of 1000 characters is too long for a small-string buffer, so its address survives a
  // move but not a copy. It has to be taken before v is moved from.
  const char* data = v.as_string().data();
  ASSERT_TRUE(set_path(doc, "a.b", std::move(v)).has_value());
  EXPECT_EQ(get_path(doc, "a.b")->as_string().data(), data);
}

}  // namespace
}  // namespace talvo
