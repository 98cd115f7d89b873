#include "query/sort_spec.h"

#include <gtest/gtest.h>

#include <string>

#include "query/find_options.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

// The pipeline's parser and the find's parser take the same directions and build the same
// SortSpec; only their messages differ.
TEST(SortSpec, OneDirectionRuleForPipelineAndFind) {
  struct Case {
    const char* direction;
    bool ok;
    bool descending = false;
  };
  const Case cases[] = {
      {"1", true, false}, {"-1", true, true}, {"0", false},
      {"2", false},       {"-2", false},      {"1.0", false},
      {"1e0", false},     {"-0", false},      {"\"1\"", false},
      {"\"asc\"", false}, {"true", false},    {"null", false},
      {"[1]", false},     {"{}", false},      {"18446744073709551617", false},
  };
  for (const auto& c : cases) {
    const JsonValue sort = json(std::string(R"({"a.b":1,"x":)") + c.direction + "}");
    auto pipeline = parse_sort_spec(sort);
    JsonValue::Object request;
    request.set("sort", sort);
    auto find = FindOptions::from_json(JsonValue(std::move(request)));
    ASSERT_EQ(pipeline.has_value(), c.ok) << c.direction;
    ASSERT_EQ(find.has_value(), c.ok) << c.direction;
    if (c.ok) {
      const SortSpec want{{"a.b", false}, {"x", c.descending}};
      EXPECT_EQ(*pipeline, want);
      EXPECT_EQ(*find->sort, want);
    } else {
      EXPECT_EQ(pipeline.error().display(), "invalid pipeline: sort direction must be 1 or -1");
      EXPECT_EQ(find.error().display(),
                "invalid query: sort direction must be 1 (asc) or -1 (desc)");
    }
  }
  // Texts the JSON reader never makes still read by their integer value.
  JsonValue::Object odd;
  odd.set("a", JsonValue::number("-001"));
  auto spec = parse_sort_spec(JsonValue(std::move(odd)));
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(*spec, (SortSpec{{"a", true}}));
  // An empty object is an empty SortSpec for the pipeline.
  EXPECT_EQ(parse_sort_spec(json("{}")).value(), SortSpec{});
}

TEST(SortSpec, KeysAndTheirComparison) {
  const SortSpec spec{{"a", true}, {"b.1", false}, {"c.x", false}};
  const JsonValue doc = json(R"({"a":2.0,"b":[5,"2024-01-05"],"c":[{"x":1}]})");
  const SortKey key = sort_key_values(doc, spec);
  ASSERT_EQ(key.size(), 3u);
  EXPECT_EQ(key[0], IndexValue::floating(2.0));
  EXPECT_EQ(key[1].kind(), IndexValue::Kind::Date);
  EXPECT_TRUE(key[2].is_null());  // no index: the path does not enter the array
  // "+1" is an index too (unlike the find's JSON pointer).
  EXPECT_EQ(sort_key_values(doc, {{"b.+0", false}}).at(0), IndexValue::integer(5));

  const auto i = [](int64_t v) { return IndexValue::integer(v); };
  const SortKey k21{i(2), i(1)}, k22{i(2), i(2)}, k11{i(1), i(1)};
  const SortSpec desc_asc{{"p", true}, {"q", false}};
  EXPECT_TRUE(compare_sort_keys(k21, k22, desc_asc) < 0);  // second field ascending
  EXPECT_TRUE(compare_sort_keys(k22, k11, desc_asc) < 0);  // first field descending
  EXPECT_TRUE(compare_sort_keys(k21, SortKey{IndexValue::floating(2.0), i(1)}, desc_asc) == 0);
  EXPECT_TRUE(compare_sort_keys(k21, k11, SortSpec{}) == 0);
  // Only as many fields as both keys and the `SortSpec` have are compared.
  EXPECT_TRUE(compare_sort_keys(k21, k22, SortSpec{{"p", true}}) == 0);
  EXPECT_TRUE(compare_sort_keys(SortKey{i(2)}, k22, desc_asc) == 0);
}

}  // namespace
}  // namespace talvo
