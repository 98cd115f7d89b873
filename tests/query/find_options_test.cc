/*
 * Checks how find options are read from a JSON request: a sort specification, a skip and a limit.
 * The parse helper turns request text into a JSON value and hands it to FindOptions::from_json,
 * whose Result the tests inspect. Two kinds of bad input are kept apart: a wrong sort direction
 * fails the whole call, while an unusable skip, limit or sort container is read as absent.
 */
#include "query/find_options.h"

#include <gtest/gtest.h>

#include <string>
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

Result<FindOptions> parse(std::string_view text) { return FindOptions::from_json(json(text)); }

TEST(FindOptions, SortKeysInMemberOrder) {
  auto o =
      parse(R"({"cmd":"find","collection":"c","query":{},"sort":{"age":-1,"name":1,"a.b":-1}})");
  ASSERT_TRUE(o.has_value()) << o.error();
  // Asserted before the dereference below, since reading through an empty optional is undefined.
  ASSERT_TRUE(o->sort.has_value());
  EXPECT_EQ(*o->sort, (SortSpec{{"age", true}, {"name", false}, {"a.b", true}}));
  EXPECT_FALSE(o->skip.has_value());
  EXPECT_FALSE(o->limit.has_value());
  // Integer texts with leading zeros still read as 1 and -1 (texts not made by the JSON reader).
  JsonValue::Object sort;
  sort.set("x", JsonValue::number("-001"));
  sort.set("y", JsonValue::number("01"));
  JsonValue::Object req;
  req.set("sort", JsonValue(std::move(sort)));
  o = FindOptions::from_json(JsonValue(std::move(req)));
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(*o->sort, (SortSpec{{"x", true}, {"y", false}}));
  // Paths are kept as written, odd ones included.
  o = parse(R"({"sort":{"":1,"x..y":-1}})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(*o->sort, (SortSpec{{"", false}, {"x..y", true}}));
}

TEST(FindOptions, BadSortDirectionFailsTheCall) {
  for (const char* dir : {"0", "2", "-2", "1.0", "-1.0", "1e0", "10", "-0", "\"desc\"", "\"1\"",
                          "true", "null", "[1]", "{\"$meta\":1}", "99999999999999999999999"}) {
    // The bad direction follows a good key and stands beside a valid limit, so the call must fail
    // even when the rest of the request is usable. 1.0 and 1e0 equal 1 in value but fail too: the
    // direction has to be written as an integer.
    const std::string req = std::string(R"({"sort":{"name":1,"age":)") + dir + R"(},"limit":5})";
    auto o = parse(req);
    ASSERT_FALSE(o.has_value()) << req;
    ASSERT_TRUE(o.error().is<EngineError::InvalidQuery>()) << req;
    EXPECT_EQ(o.error().display(), "invalid query: sort direction must be 1 (asc) or -1 (desc)")
        << req;
  }
}

TEST(FindOptions, AbsentOrUnusableValues) {
  struct Case {
    const char* json;
    bool has_sort;
    std::optional<uint64_t> skip, limit;
  };
  // Zero is a present value, distinct from absent: limit 0 gives 0, yet -0 gives nothing. The
  // upper bound is that of uint64_t: 18446744073709551615 is kept, and one more is dropped rather
  // than wrapped or clamped. 1e2 is dropped although it equals 100.
  const Case cases[] = {
      {R"({"sort":["age"]})", false, std::nullopt, std::nullopt},
      {R"({"sort":{}})", false, std::nullopt, std::nullopt},
      {R"({"sort":"age"})", false, std::nullopt, std::nullopt},
      {R"({"sort":null})", false, std::nullopt, std::nullopt},
      {R"({"skip":10,"limit":0})", false, 10, 0},
      {R"({"limit":-1})", false, std::nullopt, std::nullopt},
      {R"({"limit":-0})", false, std::nullopt, std::nullopt},
      {R"({"limit":2.5})", false, std::nullopt, std::nullopt},
      {R"({"limit":1e2})", false, std::nullopt, std::nullopt},
      {R"({"limit":"5"})", false, std::nullopt, std::nullopt},
      {R"({"limit":true})", false, std::nullopt, std::nullopt},
      {R"({"limit":18446744073709551616})", false, std::nullopt, std::nullopt},
      {R"({"limit":18446744073709551615})", false, std::nullopt, UINT64_MAX},
      {R"({"skip":18446744073709551615,"limit":3})", false, UINT64_MAX, 3},
      {R"({"skip":[1],"limit":{"n":1}})", false, std::nullopt, std::nullopt},
      {R"({"sort":{"a":1},"skip":"x","limit":7,"other":1})", true, std::nullopt, 7},
  };
  for (const auto& c : cases) {
    auto o = parse(c.json);
    ASSERT_TRUE(o.has_value()) << c.json;
    EXPECT_EQ(o->sort.has_value(), c.has_sort) << c.json;
    EXPECT_EQ(o->skip, c.skip) << c.json;
    EXPECT_EQ(o->limit, c.limit) << c.json;
  }
}

TEST(FindOptions, NonObjectGivesDefaults) {
  for (const char* text : {"null", "[{\"limit\":1}]", "\"sort\"", "3", "{}"}) {
    auto o = parse(text);
    ASSERT_TRUE(o.has_value()) << text;
    // Equality with a default FindOptions also shows that the limit inside the array was not
    // picked up.
    EXPECT_EQ(*o, FindOptions{}) << text;
  }
}

}  // namespace
}  // namespace talvo
