#include "aggregate/group_raw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/document.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

// Stored bytes of a document given as JSON text, encoded as an insert stores it.
std::string stored(std::string_view text) {
  auto bytes = encode_document(json(text));
  EXPECT_TRUE(bytes) << text;
  return bytes ? *bytes : std::string();
}

// `bytes` with its first `from` replaced by `to` (which must be found).
std::string damaged(std::string bytes, std::string_view from, std::string_view to) {
  const size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  return bytes;
}

// The records every grouping below is folded over: sound binary records of every kind of
// key and input, records kept as JSON text, and records that do not decode.
std::vector<std::string> records() {
  std::vector<std::string> out;
  for (const char* text : {
           R"({"k": 2, "v": 1, "a": [5, 6]})",
           R"({"k": 2.0, "v": 2.5, "a": {"0": 7, "b": "x"}})",
           R"({"k": 2, "v": -3, "a": [[1], {"b": 2}]})",
           R"({"k": null, "v": "12", "a": {"b": [1, 2]}})",
           R"({"v": 4})",
           R"({"k": 0, "v": 0})",
           R"({"k": -0, "v": -0.0})",
           R"({"k": 1e400, "v": 1e400})",
           R"({"k": -1e400, "v": -1E400, "d": "2024-01-05"})",
           R"({"k": "2024-01-05", "d": "2024-01-05T00:00:00Z"})",
           R"({"k": "2024-01-05T00:00:00Z", "d": "2024-01-05"})",
           R"({"k": "2024-13-45", "d": "2024-01-05T01:00:00+01:00"})",
           R"({"a": [5, 6], "k": true, "v": true})",
           R"({"a": {"0": 7, "b": "y"}, "k": false, "v": null})",
           R"({"a": [], "k": [1, 2], "v": [1, 2]})",
           R"({"a": {"b": {"c": 1}}, "k": {"z": 1, "a": 2}, "v": {"n": 1}})",
           R"({"k": {"a": 2, "z": 1}, "v": 1.5})",
           R"({"k": "[1,2]", "v": 18446744073709551615})",
           R"({"k": 18446744073709551615, "v": -9223372036854775808})",
           R"({"k": 9223372036854775807, "v": 9223372036854775807})",
           R"({"k": 9223372036854775808, "v": 1e15})",
           R"({"k": 1e15, "v": 5e-324})",
           R"({"k": 5e-324, "v": 1.7976931348623157e308})",
           R"({"k": 1.5e-7, "v": 1.7976931348623157e308})",
           R"({"k": "héllo", "v": 2, "s": "ABC"})",
           R"({"k": "", "v": 3, "s": "abc"})",
           R"({"k": "a.b", "a.b": 1, "v": 1})",
           R"({"k": 2, "v": 10, "a": [5, 6, 7]})",
           R"({"k": 2.0, "v": 11, "a": [{"b": 1}]})",
       }) {
    out.push_back(stored(text));
  }
  // Kept as JSON text: number texts and member order as written.
  out.push_back(R"({"k": 2.50, "v": 1, "a": [5]})");
  out.push_back(R"({"v": 7, "k": 2, "a": {"0": 7}} )");
  out.push_back(R"([1, 2])");
  out.push_back(R"({"k": 2, "v": )");  // does not parse
  out.push_back("");
  // Binary records that do not decode: damage away from and on the key, a cut record, extra
  // bytes, an invalid UTF-8 string, a key entry that is no string.
  const std::string sound = stored(R"({"k": 2, "s": "ab", "v": 1})");
  out.push_back(damaged(sound, "ab", "\xff\xfe"));
  out.push_back(sound.substr(0, sound.size() - 1));
  out.push_back(sound + "x");
  out.push_back(damaged(stored(R"({"k": "ok", "v": 1})"), "ok", "o\xc0"));
  out.push_back(
      std::string("\x40\x00\x00\x01\x20\x00\x00\x01\x10\x00\x00\x01"
                  "k",
                  13));
  out.push_back(std::string("\x80\x00\x00", 3));
  return out;
}

// What every route must give: each record that decodes folded as its decoded document.
std::string reference(const GroupSpec& spec, const std::vector<std::string>& recs) {
  GroupTable table(spec);
  for (const std::string& r : recs) {
    if (auto doc = decode_document(r)) accumulate_group_doc(table, *doc);
  }
  return to_json_compact(JsonValue(std::move(table).finish()));
}

// The same records folded from their bytes, except those `decoded` picks (a cached document).
template <class Decoded>
std::string raw(const GroupSpec& spec, const std::vector<std::string>& recs, Decoded decoded) {
  GroupTable table(spec);
  const RawGroupPlan plan(spec);
  for (size_t i = 0; i < recs.size(); ++i) {
    if (decoded(i)) {
      if (auto doc = decode_document(recs[i])) accumulate_group_doc(table, *doc);
    } else {
      accumulate_group_raw(table, plan, recs[i]);
    }
  }
  return to_json_compact(JsonValue(std::move(table).finish()));
}

constexpr const char* kAll =
    R"("n": {"$count": {}}, "s": {"$sum": "$v"}, "av": {"$avg": "$v"}, "mn": {"$min": "$v"},
       "mx": {"$max": "$v"}, "f": {"$first": "$v"}, "l": {"$last": "$v"}, "p": {"$push": "$v"},
       "u": {"$addToSet": "$v"})";

struct SpecCase {
  std::string stage;
  bool served;
};

std::vector<SpecCase> specs() {
  const std::string all = kAll;
  return {
      {R"({"_id": "$k", )" + all + "}", true},
      {R"({"_id": "$d", )" + all + "}", true},
      {R"({"_id": "$v", "n": {"$count": {}}})", true},
      {R"({"_id": "$a.0", )" + all + "}", true},
      {R"({"_id": "$a.b", "n": {"$count": {}}, "p": {"$push": "$a.0.b"}})", true},
      {R"({"_id": "$a.b.c", "s": {"$sum": "$a.1"}})", true},
      {R"({"_id": null, )" + all + "}", true},
      {R"({"_id": {"x": "$k", "y": "$a.0", "z": "lit"}, "n": {"$count": {}},
           "s": {"$sum": "$v"}})",
       true},
      {R"({"_id": {}, "n": {"$count": {}}})", true},
      {R"({"_id": "fixed", "f": {"$first": "$missing"}, "mn": {"$min": "$missing"},
           "p": {"$push": "$missing"}, "u": {"$addToSet": "$x.y"}, "s": {"$sum": 2.5},
           "t": {"$sum": "text"}, "ml": {"$max": 3}, "al": {"$avg": 1}})",
       true},
      {R"({"_id": 7, "n": {"$count": {}}, "l": {"$last": [1, 2]}})", true},
      {R"({"_id": "$a.b", "s": {"$sum": "$"}, "n": {"$count": {}}})", true},
      // Operator arguments and $percentile go through the decoded record.
      {R"({"_id": "$k", "s": {"$sum": {"$multiply": ["$v", "$v"]}}, "n": {"$count": {}}})", false},
      {R"({"_id": "$k", "pc": {"$percentile": {"input": "$v", "p": [0.5, 0.9]}},
           "s": {"$sum": "$v"}})",
       false},
      {R"({"_id": {"$toLower": "$s"}, "n": {"$count": {}}})", false},
      {R"({"_id": {"a": "$k", "b": {"$toUpper": "$s"}}, "n": {"$count": {}}})", false},
  };
}

// Folding from the bytes changes the table exactly as folding the decoded document would,
// whether every record is read from its bytes or some come decoded (as cached documents do).
TEST(AccumulateGroupRaw, SameGroupsAsTheDecodedDocuments) {
  const std::vector<std::string> recs = records();
  for (const SpecCase& sc : specs()) {
    SCOPED_TRACE(sc.stage);
    auto spec = parse_group_spec(json(sc.stage));
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_EQ(RawGroupPlan(*spec).served(), sc.served);
    const std::string want = reference(*spec, recs);
    EXPECT_EQ(raw(*spec, recs, [](size_t) { return false; }), want);
    EXPECT_EQ(raw(*spec, recs, [](size_t i) { return i % 2 == 0; }), want);
    EXPECT_EQ(raw(*spec, recs, [](size_t i) { return i % 2 == 1; }), want);
    EXPECT_EQ(raw(*spec, recs, [](size_t i) { return i % 3 == 0; }), want);
    // The plan worked out per record folds the same.
    GroupTable table(*spec);
    for (const std::string& r : recs) accumulate_group_raw(table, r);
    EXPECT_EQ(to_json_compact(JsonValue(std::move(table).finish())), want);
  }
}

std::string fold_raw(const char* stage, const std::vector<std::string>& recs) {
  auto spec = parse_group_spec(json(stage));
  EXPECT_TRUE(spec) << spec.error();
  if (!spec) return "";
  return raw(*spec, recs, [](size_t) { return false; });
}

// The values themselves, read from bytes only.
TEST(AccumulateGroupRaw, KeysAndValuesFromBytes) {
  // 2 and 2.0 are two groups; a.0 is an array's first element or an object's member "0".
  EXPECT_EQ(fold_raw(R"({"_id": "$k", "n": {"$count": {}}})",
                     {stored(R"({"k": 2})"), stored(R"({"k": 2.0})"), stored(R"({"k": 2})")}),
            R"([{"_id":2,"n":2},{"_id":2.0,"n":1}])");
  EXPECT_EQ(
      fold_raw(R"({"_id": "$a.0"})", {stored(R"({"a": [5, 6]})"), stored(R"({"a": {"0": 7}})"),
                                      stored(R"({"a": "xy"})")}),
      R"([{"_id":5},{"_id":7},{"_id":null}])");
  // Missing and null are one group, and so are the stored zero and infinite numbers with the
  // integer 0 and null they decode to.
  EXPECT_EQ(fold_raw(R"({"_id": "$k", "n": {"$count": {}}})",
                     {stored(R"({"j": 1})"), stored(R"({"k": null})"), stored(R"({"k": 1e400})"),
                      stored(R"({"k": -0})"), R"({"k": 0})"}),
            R"([{"_id":null,"n":3},{"_id":0,"n":2}])");
  // A null key counts every record, and no record gives no group.
  EXPECT_EQ(fold_raw(R"({"_id": null, "n": {"$count": {}}})",
                     {stored("{}"), stored(R"({"a": 1})"), stored(R"({"k": null})")}),
            R"([{"_id":null,"n":3}])");
  EXPECT_EQ(fold_raw(R"({"_id": null, "n": {"$count": {}}})", {}), "[]");
  // Compound keys keep the $group key's member order.
  EXPECT_EQ(fold_raw(R"({"_id": {"b": "$y", "a": "$x"}, "n": {"$count": {}}})",
                     {stored(R"({"x": 1, "y": 2})"), stored(R"({"y": 2, "x": 1})"),
                      stored(R"({"x": 1})")}),
            R"([{"_id":{"b":2,"a":1},"n":2},{"_id":{"b":null,"a":1},"n":1}])");
  // $first of a missing field is null, $min skips null, $push keeps a null per missing field.
  EXPECT_EQ(fold_raw(R"({"_id": null, "f": {"$first": "$v"}, "m": {"$min": "$v"},
                         "p": {"$push": "$w"}})",
                     {stored(R"({"w": null})"), stored(R"({"v": 5})"), stored(R"({"v": null})")}),
            R"([{"_id":null,"f":null,"m":5,"p":[null,null,null]}])");
  // A record that does not decode is left out, also by a grouping read through the
  // decoded record.
  const std::string bad = damaged(stored(R"({"k": 1, "s": "ab"})"), "ab", "\xff\xfe");
  EXPECT_EQ(fold_raw(R"({"_id": "$k", "n": {"$count": {}}})", {bad, stored(R"({"k": 1})")}),
            R"([{"_id":1,"n":1}])");
  EXPECT_EQ(fold_raw(R"({"_id": "$k", "s": {"$sum": {"$add": ["$v", 1]}}})", {bad}), "[]");
}

}  // namespace
}  // namespace talvo
