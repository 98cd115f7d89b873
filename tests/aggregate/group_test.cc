#include "aggregate/group.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "aggregate/group_key.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

// The output of a $group (stage value as JSON text) over the documents of a JSON array text, as
// one compact JSON array.
std::string group(const char* stage, const char* docs) {
  auto spec = parse_group_spec(json(stage));
  EXPECT_TRUE(spec) << stage << ": " << spec.error();
  if (!spec) return "<parse error>";
  JsonValue input = json(docs);
  auto out = exec_group(std::move(input.as_array()), *spec);
  return to_json_compact(JsonValue(std::move(out)));
}

struct GroupCase {
  const char* stage;
  const char* docs;
  const char* want;
};

TEST(ExecGroup, GroupIdentity) {
  const GroupCase cases[] = {
      // 1, 1.0 and "1" are three groups; so are 1.0 and 1.00 (same hash, other text).
      {R"({"_id": "$k", "n": {"$count": {}}})",
       R"([{"k": 1}, {"k": 1.0}, {"k": "1"}, {"k": 1}, {"k": 1.00}, {"k": 1.0}])",
       R"([{"_id":1,"n":2},{"_id":1.0,"n":2},{"_id":"1","n":1},{"_id":1.00,"n":1}])"},
      // 2.0 and 2 hash by their own rows, and stay apart.
      {R"({"_id": "$k", "n": {"$count": {}}})", R"([{"k": 2.0}, {"k": 2}, {"k": 2.0}])",
       R"([{"_id":2.0,"n":2},{"_id":2,"n":1}])"},
      // Two texts of one instant share a hash, not a group.
      {R"({"_id": "$k", "n": {"$count": {}}})",
       R"([{"k": "2024-01-01"}, {"k": "2024-01-01T00:00:00Z"}, {"k": "2024-01-01"},
           {"k": "2024-01-01T01:00:00+01:00"}])",
       R"([{"_id":"2024-01-01","n":2},{"_id":"2024-01-01T00:00:00Z","n":1},)"
       R"({"_id":"2024-01-01T01:00:00+01:00","n":1}])"},
      // An array and the string of its JSON text.
      {R"({"_id": "$k", "n": {"$count": {}}})", R"([{"k": [1,2]}, {"k": "[1,2]"}, {"k": [1,2]}])",
       R"([{"_id":[1,2],"n":2},{"_id":"[1,2]","n":1}])"},
      // Missing and null are one group; false and 0 are not null.
      {R"({"_id": "$k", "n": {"$count": {}}})",
       R"([{}, {"k": null}, {"k": false}, {"k": 0}, {"j": 1}])",
       R"([{"_id":null,"n":3},{"_id":false,"n":1},{"_id":0,"n":1}])"},
      // Objects with the same members in another order are two groups; equal objects one.
      {R"({"_id": "$k", "n": {"$count": {}}})",
       R"([{"k": {"x": 1, "y": 2}}, {"k": {"y": 2, "x": 1}}, {"k": {"x": 1, "y": 2}}])",
       R"([{"_id":{"x":1,"y":2},"n":2},{"_id":{"y":2,"x":1},"n":1}])"},
      // Compound keys: members in spec order, null for missing fields, compared per name.
      {R"({"_id": {"b": "$b", "a": "$a"}, "n": {"$count": {}}})",
       R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}, {"a": 1}, {"a": 1, "b": null}, {"a": 1.0, "b": 2}])",
       R"([{"_id":{"b":2,"a":1},"n":2},{"_id":{"b":null,"a":1},"n":2},)"
       R"({"_id":{"b":2,"a":1.0},"n":1}])"},
      {R"({"_id": {"p": "$p"}, "n": {"$count": {}}})",
       R"([{"p": [1,2]}, {"p": "[1,2]"}, {"p": "2024-01-01"}, {"p": "2024-01-01T00:00:00Z"}])",
       R"([{"_id":{"p":[1,2]},"n":1},{"_id":{"p":"[1,2]"},"n":1},)"
       R"({"_id":{"p":"2024-01-01"},"n":1},{"_id":{"p":"2024-01-01T00:00:00Z"},"n":1}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(group(c.stage, c.docs), c.want) << c.docs;
}

TEST(ExecGroup, IdForms) {
  const GroupCase cases[] = {
      // Null form: one group; no input, no group.
      {R"({"_id": null, "n": {"$count": {}}, "s": {"$sum": "$x"}})",
       R"([{"x": 1}, {"x": 2.5}, {}])", R"([{"_id":null,"n":3,"s":3.5}])"},
      {R"({"_id": null, "n": {"$count": {}}})", "[]", "[]"},
      {R"({"_id": "$k", "n": {"$count": {}}})", "[]", "[]"},
      {R"({"_id": {}, "n": {"$count": {}}})", R"([{"a": 1}, {"a": 2}])", R"([{"_id":{},"n":2}])"},
      // A dotted path; a string without '$' is one literal key.
      {R"({"_id": "$a.b", "n": {"$count": {}}})",
       R"([{"a": {"b": 1}}, {"a": {"b": 2}}, {"a": {"b": 1}}, {"a": 5}])",
       R"([{"_id":1,"n":2},{"_id":2,"n":1},{"_id":null,"n":1}])"},
      {R"({"_id": "abc", "n": {"$count": {}}})", R"([{"a": 1}, {"a": 2}])",
       R"([{"_id":"abc","n":2}])"},
      {R"({"_id": 7, "n": {"$count": {}}})", R"([{}])", R"([{"_id":7,"n":1}])"},
      {R"({"_id": [1, "$a"], "n": {"$count": {}}})", R"([{"a": 3}])",
       R"([{"_id":[1,"$a"],"n":1}])"},
      // An object with a '$' member is one expression: an operator, or a literal object.
      {R"({"_id": {"$toUpper": "$s"}, "n": {"$count": {}}})",
       R"([{"s": "a"}, {"s": "A"}, {"s": "b"}])", R"([{"_id":"A","n":2},{"_id":"B","n":1}])"},
      {R"({"_id": {"$x": 1, "y": "$y"}, "n": {"$count": {}}})", R"([{"y": 1}, {"y": 2}])",
       R"([{"_id":{"$x":1,"y":"$y"},"n":2}])"},
      // Computed members of a compound key.
      {R"({"_id": {"m": {"$mod": ["$v", 2]}}, "n": {"$count": {}}})",
       R"([{"v": 1}, {"v": 2}, {"v": 3}, {"v": "x"}])",
       R"([{"_id":{"m":1},"n":2},{"_id":{"m":0},"n":1},{"_id":{"m":null},"n":1}])"},
      // "_id" comes first wherever it stands; the accumulators keep member order; the order of
      // groups is first appearance.
      {R"({"z": {"$max": "$v"}, "a": {"$push": "$v"}, "_id": "$k"})",
       R"([{"k": "b", "v": 1}, {"k": "a", "v": 2}, {"k": "b", "v": 3}])",
       R"([{"_id":"b","z":3,"a":[1,3]},{"_id":"a","z":2,"a":[2]}])"},
      // Output names are used as written.
      {R"({"_id": null, "a.b": {"$sum": 1}, "$c": {"$sum": 2}})", R"([{}])",
       R"([{"_id":null,"a.b":1,"$c":2}])"},
      // Every kind in one stage.
      {R"({"_id": "$g", "sum": {"$sum": "$v"}, "avg": {"$avg": "$v"}, "min": {"$min": "$v"},
          "max": {"$max": "$v"}, "count": {"$count": {}}, "first": {"$first": "$v"},
          "last": {"$last": "$v"}, "push": {"$push": "$v"}, "set": {"$addToSet": "$v"},
          "pct": {"$percentile": {"input": "$v", "p": [0.5]}}})",
       R"([{"g": 1, "v": 3}, {"g": 1, "v": 1}, {"g": 1}, {"g": 1, "v": 3}])",
       R"([{"_id":1,"sum":7,"avg":2.3333333333333335,"min":1,"max":3,"count":4,"first":3,)"
       R"("last":3,"push":[3,1,null,3],"set":[3,1,null],"pct":[3]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(group(c.stage, c.docs), c.want) << c.stage;
}

TEST(ParseGroupSpec, Messages) {
  const struct {
    const char* value;
    const char* error;
  } cases[] = {
      {"[]", "$group must be an object"},
      {"\"$a\"", "$group must be an object"},
      {"null", "$group must be an object"},
      {"{}", "$group requires '_id' field"},
      {R"({"n": {"$sum": 1}})", "$group requires '_id' field"},
      {R"({"_id": null, "n": 1})", "accumulator must be an object"},
      {R"({"_id": null, "n": {"$sum": 1}, "m": {"$bad": 1}, "o": 5})", "unknown accumulator: $bad"},
      {R"({"_id": {"$cond": {}}})", "$cond requires 'if' field"},
      {R"({"_id": {"a": {"$subtract": [1]}}})", "$subtract requires exactly 2 arguments"},
      // An unknown expression operator in a key or an accumulator's input.
      {R"({"_id": {"$yaer": "$d"}})", "unknown expression operator '$yaer'"},
      {R"({"_id": {"y": {"$dateToString": "$d"}}})", "unknown expression operator '$dateToString'"},
      {R"({"_id": null, "n": {"$sum": {"$mulitply": ["$p", 2]}}})",
       "unknown expression operator '$mulitply'"},
  };
  for (const auto& c : cases) {
    auto spec = parse_group_spec(json(c.value));
    ASSERT_FALSE(spec) << c.value;
    EXPECT_EQ(spec.error().display(), std::string("invalid pipeline: ") + c.error) << c.value;
  }
}

TEST(ParseGroupSpec, Forms) {
  auto null_form = parse_group_spec(json(R"({"_id": null})"));
  ASSERT_TRUE(null_form);
  EXPECT_EQ(null_form->id.form, GroupId::Form::Null);
  EXPECT_TRUE(null_form->accumulators.empty());
  auto fields = parse_group_spec(json(R"({"s": {"$sum": 1}, "_id": {"y": "$b", "x": 1}})"));
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->id.form, GroupId::Form::Fields);
  ASSERT_EQ(fields->id.fields.size(), 2u);
  EXPECT_EQ(fields->id.fields[0].first, "y");
  EXPECT_EQ(fields->id.fields[0].second.path(), "b");
  EXPECT_EQ(fields->id.fields[1].first, "x");
  ASSERT_EQ(fields->accumulators.size(), 1u);
  EXPECT_EQ(fields->accumulators[0].first, "s");
  auto path = parse_group_spec(json(R"({"_id": "$"})"));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->id.form, GroupId::Form::Expression);
  EXPECT_EQ(path->id.expr.kind(), Expr::Op::FieldPath);
  EXPECT_EQ(path->id.expr.path(), "");
}

// The hash narrows the search only: keys sharing a hash still open their own groups, and each
// is found again later however many keys share it.
TEST(GroupTable, KeysSharingAHashKeepTheirOwnGroups) {
  const char* keys[] = {
      "1.0", "1e0", "1.00", "10e-1", "\"2024-01-01\"", "\"2024-01-01T00:00:00Z\""};
  ASSERT_EQ(group_key_hash(json("1.0")), group_key_hash(json("10e-1")));
  auto spec = parse_group_spec(json(R"({"_id": "$k", "n": {"$count": {}}})"));
  ASSERT_TRUE(spec);
  GroupTable table(*spec);
  for (int round = 0; round < 3; ++round)
    for (const char* k : keys) accumulate_group_doc(table, json(std::string("{\"k\":") + k + "}"));
  EXPECT_EQ(table.size(), std::size(keys));
  const auto out = std::move(table).finish();
  ASSERT_EQ(out.size(), std::size(keys));
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(to_json_compact(*out[i].get("_id")), keys[i]);
    EXPECT_EQ(to_json_compact(*out[i].get("n")), "3");
  }
}

// A random key value from a pool rich in near-equal forms, or none (missing).
std::optional<JsonValue> random_value(std::mt19937_64& rng) {
  static const char* kPool[] = {"null",
                                "true",
                                "false",
                                "0",
                                "-0",
                                "0.0",
                                "1",
                                "1.0",
                                "1.00",
                                "1e0",
                                "2",
                                "2.0",
                                "-3",
                                "9223372036854775807",
                                "9223372036854775808",
                                "1e400",
                                "\"1\"",
                                "\"a\"",
                                "\"\"",
                                "\"2024-01-01\"",
                                "\"2024-01-01T00:00:00Z\"",
                                "\"2024-01-01 00:00:00\"",
                                "\"[1,2]\"",
                                "[1,2]",
                                "[1,2.0]",
                                "[]",
                                "{}",
                                "{\"x\":1,\"y\":2}",
                                "{\"y\":2,\"x\":1}",
                                "{\"x\":[null]}"};
  const size_t i = rng() % (std::size(kPool) + 2);
  if (i >= std::size(kPool)) return std::nullopt;
  return json(kPool[i]);
}

// Groups by linear search over keys built per document: the same group when the keys are equal
// by json_value_eq and their group hashes agree (objects of another member order hash apart).
// Folds with the same accumulators, then finalises in first-seen order.
std::vector<JsonValue> naive_group(const std::vector<JsonValue>& docs, const GroupSpec& spec) {
  struct Group {
    JsonValue key;
    uint64_t hash;
    std::vector<AccumulatorState> states;
  };
  std::vector<Group> groups;
  for (const JsonValue& doc : docs) {
    JsonValue key;
    uint64_t hash = 0;
    if (spec.id.form == GroupId::Form::Expression) {
      key = eval_expression(spec.id.expr, doc);
      hash = group_key_hash(key);
    } else if (spec.id.form == GroupId::Form::Fields) {
      JsonObject o;
      SipHasher13 h;
      h.write_u64(spec.id.fields.size());
      for (const auto& [name, e] : spec.id.fields) {
        JsonValue v = eval_expression(e, doc);
        hash_group_value(v, h);
        o.set(name, std::move(v));
      }
      key = JsonValue(std::move(o));
      hash = h.finish();
    }
    Group* g = nullptr;
    for (Group& cand : groups)
      if (!g && cand.hash == hash && json_value_eq(cand.key, key)) g = &cand;
    if (!g) {
      groups.push_back({key, hash, init_accumulator_states(spec.accumulators)});
      g = &groups.back();
    }
    for (size_t i = 0; i < spec.accumulators.size(); ++i)
      accumulate_document(g->states[i], spec.accumulators[i].second, doc);
  }
  std::vector<JsonValue> out;
  for (Group& g : groups) {
    JsonObject o;
    o.set("_id", std::move(g.key));
    for (size_t i = 0; i < spec.accumulators.size(); ++i)
      o.set(spec.accumulators[i].first, finalize_accumulator(std::move(g.states[i])));
    out.emplace_back(std::move(o));
  }
  return out;
}

TEST(ExecGroup, MatchesNaiveGroupingOnRandomDocuments) {
  const char* stages[] = {
      R"({"_id": "$k", "n": {"$count": {}}, "s": {"$sum": "$v"}, "p": {"$push": "$v"}})",
      R"({"_id": {"a": "$k", "b": "$j"}, "f": {"$first": "$v"}, "m": {"$max": "$j"}})",
      R"({"_id": {"$ifNull": ["$k", "$j"]}, "set": {"$addToSet": "$v"}, "a": {"$avg": "$v"}})",
      R"({"_id": null, "n": {"$count": {}}, "min": {"$min": "$k"}})",
      R"({"_id": {}, "l": {"$last": "$k"}})",
  };
  std::mt19937_64 rng(20240515);
  for (const char* stage : stages) {
    auto spec = parse_group_spec(json(stage));
    ASSERT_TRUE(spec) << stage;
    for (int trial = 0; trial < 40; ++trial) {
      const size_t n = rng() % 300;
      std::vector<JsonValue> docs;
      for (size_t i = 0; i < n; ++i) {
        JsonObject doc;
        doc.set("_id", JsonValue(static_cast<int64_t>(i)));
        for (const char* field : {"k", "j", "v"})
          if (auto v = random_value(rng)) doc.set(field, std::move(*v));
        docs.emplace_back(std::move(doc));
      }
      const auto want = naive_group(docs, *spec);
      const auto got = exec_group(docs, *spec);
      ASSERT_EQ(to_json_compact(JsonValue(got)), to_json_compact(JsonValue(want)))
          << stage << " trial " << trial;
      // One document at a time, as the routes over stored records fold.
      GroupTable table(*spec);
      for (const JsonValue& doc : docs) accumulate_group_doc(table, doc);
      ASSERT_EQ(to_json_compact(JsonValue(std::move(table).finish())),
                to_json_compact(JsonValue(want)))
          << stage << " trial " << trial << " one by one";
    }
  }
}

// Many keys: the index grows well past its first size and every key keeps its group.
TEST(ExecGroup, ManyDistinctKeys) {
  auto spec = parse_group_spec(json(R"({"_id": "$k", "n": {"$count": {}}, "s": {"$sum": "$k"}})"));
  ASSERT_TRUE(spec);
  std::vector<JsonValue> docs;
  for (int round = 0; round < 2; ++round)
    for (int64_t k = 0; k < 20000; ++k) {
      JsonObject doc;
      doc.set("k", JsonValue(k));
      docs.emplace_back(std::move(doc));
    }
  const auto out = exec_group(std::move(docs), *spec);
  ASSERT_EQ(out.size(), 20000u);
  for (int64_t k = 0; k < 20000; ++k) {
    ASSERT_EQ(out[k].get("_id")->as_i64(), k);
    ASSERT_EQ(out[k].get("n")->as_i64(), 2);
    ASSERT_EQ(out[k].get("s")->as_i64(), 2 * k);
  }
}

}  // namespace
}  // namespace talvo
