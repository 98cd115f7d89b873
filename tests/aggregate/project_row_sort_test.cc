// $project (project_stage), the row stages $match, $skip, $limit, $count, $unwind and $addFields
// (row_stages) and $sort (sort_stage), each run from its stage document the way a pipeline hands
// it over: argument parsed once, then the executor over the documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aggregate/project_stage.h"
#include "aggregate/row_stages.h"
#include "aggregate/sort_stage.h"
#include "query/update.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

// Parses the one-member stage object and runs it over `docs`.
Result<std::vector<JsonValue>> run_stage(const JsonValue& stage, std::vector<JsonValue> docs) {
  const auto& [name, arg] = stage.as_object().at_index(0);
  if (name == "$sort") {
    auto spec = parse_sort_spec(arg);
    if (!spec) return std::unexpected(spec.error());
    return exec_sort(std::move(docs), *spec);
  }
  if (name == "$project") {
    auto spec = parse_project_spec(arg);
    if (!spec) return std::unexpected(spec.error());
    return exec_project(std::move(docs), *spec);
  }
  if (name == "$match") return exec_match(std::move(docs), arg);
  if (name == "$skip") {
    auto n = parse_skip_arg(arg);
    if (!n) return std::unexpected(n.error());
    return exec_skip(std::move(docs), *n);
  }
  if (name == "$limit") {
    auto n = parse_limit_arg(arg);
    if (!n) return std::unexpected(n.error());
    return exec_limit(std::move(docs), *n);
  }
  if (name == "$count") {
    auto n = parse_count_arg(arg);
    if (!n) return std::unexpected(n.error());
    return exec_count(std::move(docs), *n);
  }
  if (name == "$unwind") {
    auto spec = parse_unwind_spec(arg);
    if (!spec) return std::unexpected(spec.error());
    return exec_unwind(std::move(docs), spec->path, spec->preserveNullAndEmptyArrays);
  }
  if (name == "$addFields") {
    auto spec = parse_add_fields_spec(arg);
    if (!spec) return std::unexpected(spec.error());
    return exec_add_fields(std::move(docs), *spec);
  }
  ADD_FAILURE() << "no such stage in this test: " << name;
  return std::vector<JsonValue>{};
}

std::vector<JsonValue> docs_of(const char* array_text) { return json(array_text).as_array(); }

std::string text_of(const std::vector<JsonValue>& docs) {
  return to_json_compact(JsonValue(JsonValue::Array(docs)));
}

// Stage document, input documents, output documents (compact JSON, so member order counts).
struct StageCase {
  const char* stage;
  const char* input;
  const char* want;
};

void run_table(std::span<const StageCase> cases) {
  for (const auto& c : cases) {
    auto out = run_stage(json(c.stage), docs_of(c.input));
    ASSERT_TRUE(out.has_value()) << c.stage << ": " << out.error();
    EXPECT_EQ(text_of(*out), c.want) << c.stage << " over " << c.input;
  }
}

TEST(ProjectRowSort, Sort) {
  const StageCase cases[] = {
      {R"({"$sort":{}})", R"([{"k":2},{"k":1}])", R"([{"k":2},{"k":1}])"},
      // Mixed kinds: missing and null first (in input order), then booleans, numbers, dates,
      // strings; arrays sort as their compact text.
      {R"({"$sort":{"k":1}})",
       R"([{"i":0,"k":"abc"},{"i":1,"k":[1,2]},{"i":2},{"i":3,"k":"2024-01-05"},{"i":4,"k":5},)"
       R"({"i":5,"k":null},{"i":6,"k":2.5},{"i":7,"k":true}])",
       R"([{"i":2},{"i":5,"k":null},{"i":7,"k":true},{"i":6,"k":2.5},{"i":4,"k":5},)"
       R"({"i":3,"k":"2024-01-05"},{"i":1,"k":[1,2]},{"i":0,"k":"abc"}])"},
      // Descending reverses the keys, not the ties: equal keys (1 and 1.0 included) keep the
      // input order both ways.
      {R"({"$sort":{"k":-1}})", R"([{"i":0,"k":1},{"i":1,"k":2},{"i":2,"k":1.0},{"i":3,"k":1}])",
       R"([{"i":1,"k":2},{"i":0,"k":1},{"i":2,"k":1.0},{"i":3,"k":1}])"},
      {R"({"$sort":{"k":1}})", R"([{"i":0,"k":1.0},{"i":1,"k":0},{"i":2,"k":1}])",
       R"([{"i":1,"k":0},{"i":0,"k":1.0},{"i":2,"k":1}])"},
      // Descending first field, ascending second.
      {R"({"$sort":{"a":-1,"b":1}})",
       R"([{"a":1,"b":2},{"a":2,"b":9},{"a":1,"b":1},{"a":2,"b":3}])",
       R"([{"a":2,"b":3},{"a":2,"b":9},{"a":1,"b":1},{"a":1,"b":2}])"},
      // Bytewise strings: capitals first, a prefix before its extensions.
      {R"({"$sort":{"s":1}})", R"([{"s":"ab"},{"s":"a"},{"s":"B"},{"s":"b"}])",
       R"([{"s":"B"},{"s":"a"},{"s":"ab"},{"s":"b"}])"},
      // A path through an array needs an index: items.price is missing (null, first), while
      // items.0.price reads the first element.
      {R"({"$sort":{"items.price":-1}})",
       R"([{"i":0,"items":[{"price":1}]},{"i":1,"items":{"price":0}},{"i":2,"items":[{"price":5}]}])",
       R"([{"i":1,"items":{"price":0}},{"i":0,"items":[{"price":1}]},{"i":2,"items":[{"price":5}]}])"},
      {R"({"$sort":{"items.0.price":-1}})",
       R"([{"i":0,"items":[{"price":1}]},{"i":1,"items":{"price":0}},{"i":2,"items":[{"price":5}]}])",
       R"([{"i":2,"items":[{"price":5}]},{"i":0,"items":[{"price":1}]},{"i":1,"items":{"price":0}}])"},
      // A number beyond the float range sorts as null.
      {R"({"$sort":{"k":1}})", R"([{"k":false},{"k":1e400},{"k":-5}])",
       R"([{"k":1e400},{"k":false},{"k":-5}])"},
  };
  run_table(cases);
}

TEST(ProjectRowSort, Project) {
  const StageCase cases[] = {
      {R"({"$project":{}})", R"([{"_id":1,"a":1}])", R"([{"_id":1,"a":1}])"},
      {R"({"$project":{"_id":1}})", R"([{"_id":1,"a":1,"b":2}])", R"([{"_id":1,"a":1,"b":2}])"},
      // Exclusion: the removed member's place goes to the last member.
      {R"({"$project":{"_id":0}})", R"([{"_id":1,"a":1,"b":2,"c":3}])", R"([{"c":3,"a":1,"b":2}])"},
      {R"({"$project":{"a":false,"x.y":0}})", R"([{"a":1,"x":{"y":1,"z":2},"b":2}])",
       R"([{"b":2,"x":{"z":2}}])"},
      // An exclusion path through a scalar or an array removes nothing.
      {R"({"$project":{"a.b":0,"c.0":0}})", R"([{"a":5,"c":[1,2]}])", R"([{"a":5,"c":[1,2]}])"},
      // Inclusion: "_id" first, then the entries in projection order.
      {R"({"$project":{"_id":0,"a":1}})", R"([{"_id":1,"b":2,"a":1}])", R"([{"a":1}])"},
      {R"({"$project":{"b":1,"a":true}})", R"([{"a":1,"b":2,"_id":7},{"_id":8}])",
       R"([{"_id":7,"b":2,"a":1},{"_id":8}])"},
      {R"({"$project":{"a":1,"_id":1}})", R"([{"a":1,"_id":2,"b":3}])", R"([{"_id":2,"a":1}])"},
      // a: 1, b: 0 is inclusion: b is simply not copied.
      {R"({"$project":{"a":1,"b":0}})", R"([{"_id":1,"a":1,"b":2,"c":3}])", R"([{"_id":1,"a":1}])"},
      // Paths: a.b through an array finds nothing; a.0 reads the element and writes an object key.
      {R"({"$project":{"a.b":1}})", R"([{"_id":1,"a":[{"b":1}]}])", R"([{"_id":1}])"},
      {R"({"$project":{"a.0":1}})", R"([{"_id":1,"a":[{"b":1},2]}])",
       R"([{"_id":1,"a":{"0":{"b":1}}}])"},
      {R"({"$project":{"a.b":1,"a.c":1}})", R"([{"_id":1,"a":{"c":3,"b":2,"d":4}}])",
       R"([{"_id":1,"a":{"b":2,"c":3}}])"},
      // 1.0, 2 and -1 are computed literals; "$b" copies b (null when missing); an object
      // without an operator is a literal.
      {R"({"$project":{"a":1.0,"b":2,"c":-1}})", R"([{"_id":1,"a":5}])",
       R"([{"_id":1,"a":1.0,"b":2,"c":-1}])"},
      {R"({"$project":{"a":"$b"}})", R"([{"_id":1,"b":[3]},{"_id":2}])",
       R"([{"_id":1,"a":[3]},{"_id":2,"a":null}])"},
      {R"({"$project":{"a":{"x":1},"s":"text"}})", R"([{"_id":1}])",
       R"([{"_id":1,"a":{"x":1},"s":"text"}])"},
      // Computed values read the input document, never the object being built.
      {R"({"$project":{"total":{"$add":["$x","$y"]},"x":1}})", R"([{"_id":1,"y":2,"x":3}])",
       R"([{"_id":1,"total":5,"x":3}])"},
      {R"({"$project":{"x":{"$add":["$x",1]},"y":"$x"}})", R"([{"_id":1,"x":1}])",
       R"([{"_id":1,"x":2,"y":1}])"},
      // A computed "_id" keeps the first position.
      {R"({"$project":{"a":1,"_id":"$a"}})", R"([{"a":4,"_id":1}])", R"([{"_id":4,"a":4}])"},
  };
  run_table(cases);
}

// A wide document is projected by copying what it keeps rather than reusing its own storage;
// the result is the same as for a narrow one.
TEST(ProjectRowSort, ProjectWideDocument) {
  JsonValue::Object wide;
  wide.set("_id", JsonValue(1));
  for (int i = 0; i < 200; ++i) wide.set("m" + std::to_string(i), JsonValue(i));
  std::vector<JsonValue> docs;
  docs.push_back(JsonValue(std::move(wide)));
  docs.push_back(json(R"({"m7":7,"m3":3,"_id":2})"));
  auto out =
      run_stage(json(R"({"$project":{"m7":1,"x":{"$add":["$m3",1]},"m9":true}})"), std::move(docs));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text_of(*out), R"([{"_id":1,"m7":7,"x":4,"m9":9},{"_id":2,"m7":7,"x":4}])");
}

TEST(ProjectRowSort, SkipLimitCountMatch) {
  const StageCase cases[] = {
      {R"({"$skip":0})", R"([{"i":0},{"i":1}])", R"([{"i":0},{"i":1}])"},
      {R"({"$skip":1})", R"([{"i":0},{"i":1},{"i":2}])", R"([{"i":1},{"i":2}])"},
      {R"({"$skip":3})", R"([{"i":0},{"i":1},{"i":2}])", R"([])"},
      {R"({"$skip":18446744073709551615})", R"([{"i":0}])", R"([])"},
      {R"({"$limit":1})", R"([{"i":0},{"i":1}])", R"([{"i":0}])"},
      {R"({"$limit":5})", R"([{"i":0},{"i":1}])", R"([{"i":0},{"i":1}])"},
      {R"({"$count":"n"})", R"([])", R"([{"n":0}])"},
      {R"({"$count":"a.b"})", R"([{"i":0},{"i":1}])", R"([{"a.b":2}])"},
      {R"({"$count":"$x"})", R"([{"i":0}])", R"([{"$x":1}])"},
      {R"({"$match":{"k":{"$gt":1}}})", R"([{"k":3},{"k":1},{"k":2}])", R"([{"k":3},{"k":2}])"},
  };
  run_table(cases);
}

TEST(ProjectRowSort, Unwind) {
  const StageCase cases[] = {
      {R"({"$unwind":"$tags"})", R"([{"i":0,"tags":["x","y"],"z":1},{"i":1,"tags":["w"]}])",
       R"([{"i":0,"tags":"x","z":1},{"i":0,"tags":"y","z":1},{"i":1,"tags":"w"}])"},
      // Missing, null and [] are dropped; scalars and objects pass unchanged.
      {R"({"$unwind":"$tags"})",
       R"([{"i":0},{"i":1,"tags":null},{"i":2,"tags":[]},{"i":3,"tags":"s"},{"i":4,"tags":5},)"
       R"({"i":5,"tags":true},{"i":6,"tags":{"a":1}}])",
       R"([{"i":3,"tags":"s"},{"i":4,"tags":5},{"i":5,"tags":true},{"i":6,"tags":{"a":1}}])"},
      // With preserveNullAndEmptyArrays they pass unchanged: missing stays missing, [] stays [].
      {R"({"$unwind":{"path":"$tags","preserveNullAndEmptyArrays":true}})",
       R"([{"i":0},{"i":1,"tags":null},{"i":2,"tags":[]},{"i":3,"tags":[1,[2]]}])",
       R"([{"i":0},{"i":1,"tags":null},{"i":2,"tags":[]},{"i":3,"tags":1},{"i":3,"tags":[2]}])"},
      // Only the boolean true preserves.
      {R"({"$unwind":{"path":"$tags","preserveNullAndEmptyArrays":1,"other":2}})",
       R"([{"i":0},{"i":1,"tags":[]}])", R"([])"},
      // A nested path, and an index in the path.
      {R"({"$unwind":"$a.b"})", R"([{"a":{"b":[1,2],"c":0}}])",
       R"([{"a":{"b":1,"c":0}},{"a":{"b":2,"c":0}}])"},
      {R"({"$unwind":"$a.1"})", R"([{"a":[0,[5,6]]}])", R"([{"a":[0,5]},{"a":[0,6]}])"},
  };
  run_table(cases);
}

TEST(ProjectRowSort, AddFields) {
  const StageCase cases[] = {
      // Later fields see earlier ones, whatever the input had.
      {R"({"$addFields":{"a":1,"b":"$a"}})", R"([{"a":9,"_id":1},{"_id":2}])",
       R"([{"a":1,"_id":1,"b":1},{"_id":2,"a":1,"b":1}])"},
      {R"({"$addFields":{"a.b":5}})", R"([{"_id":1}])", R"([{"_id":1,"a":{"b":5}}])"},
      {R"({"$addFields":{"_id":{"$add":["$_id",10]},"c":"$missing"}})", R"([{"_id":1,"b":2}])",
       R"([{"_id":11,"b":2,"c":null}])"},
      {R"({"$addFields":{}})", R"([{"_id":1}])", R"([{"_id":1}])"},
      // A path set_path refuses is skipped, the others are written.
      {R"({"$addFields":{"a.x":1,"b":2}})", R"([{"a":[1]}])", R"([{"a":[1],"b":2}])"},
  };
  run_table(cases);
}

// The argument checks fail before any document is read; $match fails when it runs, on an empty
// input too.
TEST(ProjectRowSort, ArgumentErrors) {
  struct ErrorCase {
    const char* stage;
    const char* want;
  };
  const ErrorCase cases[] = {
      {R"({"$sort":[]})", "invalid pipeline: $sort must be an object"},
      {R"({"$sort":"a"})", "invalid pipeline: $sort must be an object"},
      {R"({"$sort":{"a":1,"b":1.0}})", "invalid pipeline: sort direction must be 1 or -1"},
      {R"({"$sort":{"a":1e0}})", "invalid pipeline: sort direction must be 1 or -1"},
      {R"({"$sort":{"a":0}})", "invalid pipeline: sort direction must be 1 or -1"},
      {R"({"$sort":{"a":2}})", "invalid pipeline: sort direction must be 1 or -1"},
      {R"({"$sort":{"a":"1"}})", "invalid pipeline: sort direction must be 1 or -1"},
      {R"({"$sort":{"a":true}})", "invalid pipeline: sort direction must be 1 or -1"},
      {R"({"$sort":{"a":null}})", "invalid pipeline: sort direction must be 1 or -1"},
      {R"({"$project":[]})", "invalid pipeline: $project must be an object"},
      {R"({"$project":{"a":{"$add":1}}})", "invalid pipeline: $add requires an array"},
      {R"({"$skip":-1})", "invalid pipeline: $skip must be a non-negative integer"},
      {R"({"$skip":1.5})", "invalid pipeline: $skip must be a non-negative integer"},
      {R"({"$skip":"1"})", "invalid pipeline: $skip must be a non-negative integer"},
      {R"({"$skip":-0})", "invalid pipeline: $skip must be a non-negative integer"},
      {R"({"$skip":18446744073709551616})",
       "invalid pipeline: $skip must be a non-negative integer"},
      {R"({"$limit":0})", "invalid pipeline: $limit must be a positive integer"},
      {R"({"$limit":-1})", "invalid pipeline: $limit must be a positive integer"},
      {R"({"$limit":2.5})", "invalid pipeline: $limit must be a positive integer"},
      {R"({"$limit":"3"})", "invalid pipeline: $limit must be a positive integer"},
      {R"({"$count":1})", "invalid pipeline: $count must be a string"},
      {R"({"$count":null})", "invalid pipeline: $count must be a string"},
      {R"({"$unwind":"tags"})", "invalid pipeline: $unwind must be a string or object"},
      {R"({"$unwind":""})", "invalid pipeline: $unwind must be a string or object"},
      {R"({"$unwind":5})", "invalid pipeline: $unwind must be a string or object"},
      {R"({"$unwind":["$a"]})", "invalid pipeline: $unwind must be a string or object"},
      {R"({"$unwind":{"path":"tags"}})", "invalid pipeline: $unwind path must start with $"},
      {R"({"$unwind":{"path":""}})", "invalid pipeline: $unwind path must start with $"},
      {R"({"$unwind":{"path":5}})", "invalid pipeline: $unwind requires 'path' string"},
      {R"({"$unwind":{}})", "invalid pipeline: $unwind requires 'path' string"},
      {R"({"$addFields":[]})", "invalid pipeline: $addFields must be an object"},
      {R"({"$addFields":{"a":{"$cond":{}}}})", "invalid pipeline: $cond requires 'if' field"},
      // Operators that do not exist are refused, not kept as data, with or without input.
      {R"({"$project":{"s":{"$slice":["$a",2]},"typo":{"$mulitply":["$p",2]}}})",
       "invalid pipeline: unknown expression operator '$slice'"},
      {R"({"$project":{"r":{"$range":[0,3]}}})",
       "invalid pipeline: unknown expression operator '$range'"},
      {R"({"$addFields":{"c":{"$cond":{"if":{"$gt":["$a",1]},"then":1,"else":0}}}})",
       "invalid pipeline: unknown expression operator '$gt'"},
      {R"({"$match":5})", "invalid query: query must be a JSON object"},
      {R"({"$match":{"a":{"$nope":1}}})", "invalid query: unknown operator: $nope"},
  };
  for (const auto& c : cases) {
    for (const char* input : {"[]", R"([{"a":1}])"}) {
      auto out = run_stage(json(c.stage), docs_of(input));
      ASSERT_FALSE(out.has_value()) << c.stage;
      EXPECT_EQ(out.error().display(), c.want) << c.stage;
    }
  }
}

// The two projections side by side: the pipeline stage (paths, 1 and 0 only as flags) and a
// pipeline-style update's $project (member names, any non-zero integer keeps, "_id" restored).
TEST(ProjectRowSort, ProjectStageAgainstUpdateProject) {
  struct SideCase {
    const char* spec;
    const char* doc;
    const char* stage;
    const char* update;
  };
  const SideCase cases[] = {
      {R"({"a":1})", R"({"_id":1,"a":1,"b":2})", R"({"_id":1,"a":1})", R"({"_id":1,"a":1})"},
      {R"({"a":2})", R"({"_id":1,"a":1,"b":2})", R"({"_id":1,"a":2})", R"({"_id":1,"a":1})"},
      {R"({"a":-1})", R"({"_id":1,"a":1,"b":2})", R"({"_id":1,"a":-1})", R"({"_id":1,"a":1})"},
      {R"({"a":1.0})", R"({"_id":1,"a":1,"b":2})", R"({"_id":1,"a":1.0})", R"({"_id":1,"b":2})"},
      {R"({"a.b":1})", R"({"_id":1,"a":{"b":1,"c":2},"a.b":3})", R"({"_id":1,"a":{"b":1}})",
       R"({"_id":1,"a.b":3})"},
      {R"({"_id":0})", R"({"_id":1,"a":1,"b":2})", R"({"b":2,"a":1})", R"({"a":1,"b":2,"_id":1})"},
      {R"({"a":true,"_id":false})", R"({"_id":1,"a":1,"b":2})", R"({"a":1})", R"({"a":1,"_id":1})"},
      {R"({"a":1,"b":0})", R"({"_id":1,"a":1,"b":2,"c":3})", R"({"_id":1,"a":1})",
       R"({"_id":1,"a":1})"},
      {R"({"a":0,"b":null})", R"({"_id":1,"a":1,"b":2,"c":3})", R"({"_id":1,"b":null})",
       R"({"_id":1,"c":3,"b":null})"},
      {R"({"n":"$b"})", R"({"_id":1,"a":1,"b":2})", R"({"_id":1,"n":2})", R"({"_id":1,"n":2})"},
  };
  for (const auto& c : cases) {
    auto spec = parse_project_spec(json(c.spec));
    ASSERT_TRUE(spec.has_value()) << c.spec;
    std::vector<JsonValue> docs;
    docs.push_back(json(c.doc));
    docs = exec_project(std::move(docs), *spec);
    EXPECT_EQ(to_json_compact(docs.at(0)), c.stage) << "stage " << c.spec;

    JsonValue doc = json(c.doc);
    const auto r =
        apply_pipeline_update(doc, json(std::string(R"([{"$project":)") + c.spec + "}]"));
    ASSERT_TRUE(r.has_value()) << c.spec << ": " << r.error();
    EXPECT_EQ(to_json_compact(doc), c.update) << "update " << c.spec;
  }
}

}  // namespace
}  // namespace talvo
