#include "query/update.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>

#include "query/path.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

// One update applied to one document: the document as it stands afterwards (compact text, so
// member order counts) and the error detail, empty on success.
struct Case {
  const char* doc;
  const char* update;
  const char* want_doc;
  const char* want_error = "";
};

void run_table(std::span<const Case> cases) {
  for (const auto& c : cases) {
    JsonValue doc = json(c.doc);
    auto r = apply_update_operators(doc, json(c.update));
    std::string error;
    if (!r) {
      const auto* q = r.error().get_if<EngineError::InvalidQuery>();
      ASSERT_NE(q, nullptr) << c.update << ": " << r.error();
      error = q->detail;
    }
    EXPECT_EQ(error, c.want_error) << c.doc << " " << c.update;
    EXPECT_EQ(to_json_compact(doc), c.want_doc) << c.doc << " " << c.update;
  }
}

TEST(UpdateOperators, TopLevel) {
  const Case cases[] = {
      {R"({"a":1})", R"([])", R"({"a":1})", "update must be an object"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
      // Operators run in order; the failure keeps what came before it.
      {R"({})", R"({"$set":{"a":1},"$foo":{"b":1}})", R"({"a":1})",
       "unknown update operator: $foo"},
      {R"({})", R"({"$foo":1})", R"({})", "$foo value must be an object"},
      // A member that is not an operator makes a replacement document, refused before anything
      // changes, wherever it stands.
      {R"({"qty":1})", R"({"qty":9})", R"({"qty":1})",
       "update takes operators ($set, $unset, $inc, ...) or a pipeline ([{\"$set\": ...}]), not a "
       "replacement document: 'qty' is not an operator (to set it: {\"$set\": {\"qty\": ...}})"},
      {R"({})", R"({"$set":{"a":1},"x":{}})", R"({})",
       "update takes operators ($set, $unset, $inc, ...) or a pipeline ([{\"$set\": ...}]), not a "
       "replacement document: 'x' is not an operator (to set it: {\"$set\": {\"x\": ...}})"},
      {R"({})", R"({"$set":{"a":1,"b":[1]},"$inc":{"a":2}})", R"({"a":3,"b":[1]})"},
      // Paths within one operator also run in order, up to the first failure.
      {R"({"n":"s"})", R"({"$inc":{"m":1,"n":1,"o":1}})", R"({"n":"s","m":1})",
       "$inc cannot be applied to non-numeric field 'n'"},
  };
  run_table(cases);
}

TEST(UpdateOperators, Set) {
  const Case cases[] = {
      {R"({"a":[1,2,3]})", R"({"$set":{"a.1":0}})", R"({"a":[1,0,3]})"},
      {R"({"a":5})", R"({"$set":{"a.b.c":"x"}})", R"({"a":{"b":{"c":"x"}}})"},
      {R"({"a":[]})", R"({"$set":{"a.2":true}})", R"({"a":[null,null,true]})"},
      // Writes that cannot land are skipped silently.
      {R"({"a":[1]})", R"({"$set":{"a.0.x":1,"a.k":1,"b":2}})", R"({"a":[1],"b":2})"},
      {R"({"a":[]})", R"({"$set":{"a.1500000":1}})", R"({"a":[]})",
       "cannot write 'a.1500000': index 1500000 would pad the array past 1500000 elements"},
      // '$[]' is an ordinary member name.
      {R"({"items":{"x":1}})", R"({"$set":{"items.$[].q":1}})",
       R"({"items":{"x":1,"$[]":{"q":1}}})"},
  };
  run_table(cases);
}

TEST(UpdateOperators, IncAndMul) {
  const Case cases[] = {
      {R"({"n":1})", R"({"$inc":{"n":"1"}})", R"({"n":1})", "$inc value for 'n' must be numeric"},
      {R"({"n":1})", R"({"$mul":{"n":null}})", R"({"n":1})", "$mul value for 'n' must be numeric"},
      // Missing: $inc writes the operand's text, $mul writes 0.
      {R"({})", R"({"$inc":{"n":1}})", R"({"n":1})"},
      {R"({})", R"({"$inc":{"n":1.50}})", R"({"n":1.50})"},
      {R"({})", R"({"$mul":{"n":3}})", R"({"n":0})"},
      {R"({})", R"({"$mul":{"n":2.5}})", R"({"n":0})"},
      {R"({"a":5})", R"({"$inc":{"a.b":1}})", R"({"a":{"b":1}})"},
      {R"({"n":null})", R"({"$inc":{"n":1}})", R"({"n":null})",
       "$inc cannot be applied to non-numeric field 'n'"},
      {R"({"n":[1]})", R"({"$mul":{"n":1}})", R"({"n":[1]})",
       "$mul cannot be applied to non-numeric field 'n'"},
      // Integer arithmetic is checked.
      {R"({"n":9223372036854775807})", R"({"$inc":{"n":1}})", R"({"n":9223372036854775807})",
       "$inc on 'n' overflows a 64-bit integer"},
      {R"({"n":-9223372036854775808})", R"({"$inc":{"n":-1}})", R"({"n":-9223372036854775808})",
       "$inc on 'n' overflows a 64-bit integer"},
      {R"({"n":-9223372036854775808})", R"({"$mul":{"n":-1}})", R"({"n":-9223372036854775808})",
       "$mul on 'n' overflows a 64-bit integer"},
      {R"({"n":4294967296})", R"({"$mul":{"n":4294967296}})", R"({"n":4294967296})",
       "$mul on 'n' overflows a 64-bit integer"},
      {R"({"n":9223372036854775806})", R"({"$inc":{"n":1}})", R"({"n":9223372036854775807})"},
      {R"({"n":-3})", R"({"$mul":{"n":-3}})", R"({"n":9})"},
      // Float arithmetic; integral results within the i64 range become integers.
      {R"({"n":1.5})", R"({"$inc":{"n":1}})", R"({"n":2.5})"},
      {R"({"n":0.5})", R"({"$inc":{"n":0.5}})", R"({"n":1})"},
      {R"({"n":0.1})", R"({"$inc":{"n":0.2}})", R"({"n":0.30000000000000004})"},
      {R"({"n":2})", R"({"$mul":{"n":2.5}})", R"({"n":5})"},
      {R"({"n":1.0})", R"({"$mul":{"n":-0.0}})", R"({"n":0})"},
      {R"({"n":3e-7})", R"({"$mul":{"n":0.5}})", R"({"n":1.5e-7})"},
      {R"({"n":0.00002})", R"({"$mul":{"n":0.5}})", R"({"n":0.00001})"},
      {R"({"n":1.0})", R"({"$inc":{"n":1e19}})", R"({"n":1e+19})"},
      {R"({"n":-9223372036854775808})", R"({"$inc":{"n":0.0}})", R"({"n":-9223372036854775808})"},
      // 2^63 does not fit a signed 64-bit integer: it stays a float rather than saturating.
      {R"({"n":9223372036854775807})", R"({"$inc":{"n":1.0}})", R"({"n":9.223372036854776e+18})"},
      {R"({"n":4611686018427387904})", R"({"$mul":{"n":2.0}})", R"({"n":9.223372036854776e+18})"},
      {R"({"n":-4611686018427387904})", R"({"$mul":{"n":2.0}})", R"({"n":-9223372036854775808})"},
      {R"({"n":-9223372036854775807})", R"({"$inc":{"n":-1e4}})",
       R"({"n":-9.223372036854786e+18})"},
      {R"({"n":10})", R"({"$mul":{"n":1e308}})", R"({"n":10})",
       "$mul on 'n' produced a non-finite number"},
      {R"({"n":1e308})", R"({"$inc":{"n":1e308}})", R"({"n":1e308})",
       "$inc on 'n' produced a non-finite number"},
      {R"({"n":1e400})", R"({"$inc":{"n":1}})", R"({"n":1e400})",
       "$inc cannot be applied to non-numeric field 'n'"},
      {R"({"n":1})", R"({"$mul":{"n":1e400}})", R"({"n":1})",
       "$mul cannot be applied to non-numeric field 'n'"},
  };
  run_table(cases);
}

TEST(UpdateOperators, MinAndMax) {
  const Case cases[] = {
      {R"({"a":5})", R"({"$min":{"a":"x"}})", R"({"a":5})"},
      {R"({"a":5})", R"({"$max":{"a":"x"}})", R"({"a":"x"})"},
      {R"({"a":5})", R"({"$min":{"a":3}})", R"({"a":3})"},
      {R"({"a":5})", R"({"$max":{"a":3}})", R"({"a":5})"},
      // Equal keys (1 and 1.0) change nothing.
      {R"({"a":1})", R"({"$min":{"a":1.0},"$max":{"a":1.0}})", R"({"a":1})"},
      {R"({})", R"({"$min":{"a":{"k":1}}})", R"({"a":{"k":1}})"},
      // Null is a present value ordering before everything.
      {R"({"a":null})", R"({"$max":{"a":false}})", R"({"a":false})"},
      {R"({"a":null})", R"({"$min":{"a":0}})", R"({"a":null})"},
      {R"({"d":"2024-01-02"})", R"({"$min":{"d":"2023-12-31T00:00:00Z"}})",
       R"({"d":"2023-12-31T00:00:00Z"})"},
  };
  run_table(cases);
}

TEST(UpdateOperators, Unset) {
  const Case cases[] = {
      // The last member takes the removed member's place.
      {R"({"a":1,"b":2,"c":3})", R"({"$unset":{"a":""}})", R"({"c":3,"b":2})"},
      {R"({"a":1,"b":2,"c":3})", R"({"$unset":{"c":1}})", R"({"a":1,"b":2})"},
      {R"({"a":1,"b":2,"c":3})", R"({"$unset":{"b":{"any":"thing"}}})", R"({"a":1,"c":3})"},
      {R"({"arr":[1,2,3]})", R"({"$unset":{"arr.1":1}})", R"({"arr":[1,null,3]})"},
      {R"({"arr":[1,2,3]})", R"({"$unset":{"arr.3":1,"arr.x":1}})", R"({"arr":[1,2,3]})"},
      {R"({"o":{"p":1,"q":2,"r":3}})", R"({"$unset":{"o.p":1}})", R"({"o":{"r":3,"q":2}})"},
      {R"({"a":[{"b":1,"c":2}]})", R"({"$unset":{"a.0.b":1}})", R"({"a":[{"c":2}]})"},
      {R"({"a":1})", R"({"$unset":{"x":1,"a.b":1,"x.y.z":1}})", R"({"a":1})"},
  };
  run_table(cases);
}

TEST(UpdateOperators, Rename) {
  const Case cases[] = {
      {R"({"a":1})", R"({"$rename":{"a":"b.c"}})", R"({"b":{"c":1}})"},
      {R"({"a":1,"b":2,"c":3})", R"({"$rename":{"a":"z"}})", R"({"c":3,"b":2,"z":1})"},
      {R"({"a":{"b":[1,2]}})", R"({"$rename":{"a.b":"x"}})", R"({"a":{},"x":[1,2]})"},
      {R"({"a":1})", R"({"$rename":{"a":5}})", R"({"a":1})",
       "$rename target for 'a' must be a string"},
      {R"({})", R"({"$rename":{"missing":5}})", R"({})",
       "$rename target for 'missing' must be a string"},
      {R"({"a":1})", R"({"$rename":{"missing":"b"}})", R"({"a":1})"},
      // The removal can make the target writable: 'a' into itself.
      {R"({"a":[1,2]})", R"({"$rename":{"a":"a.b"}})", R"({"a":{"b":[1,2]}})"},
      // An array element is nulled like $unset does.
      {R"({"arr":[1,2]})", R"({"$rename":{"arr.0":"first"}})", R"({"arr":[null,2],"first":1})"},
  };
  run_table(cases);
}

// "_id" names the document's record: an update may not change, add or remove it, and a refused
// one leaves the document as it was.
TEST(UpdateOperators, IdCannotChange) {
  const char* kErr = "cannot modify '_id'";
  const Case cases[] = {
      {R"({"_id":1,"a":1})", R"({"$set":{"a":2,"_id":2}})", R"({"_id":1,"a":1})", kErr},
      {R"({"_id":1,"a":1})", R"({"$set":{"a":2},"$inc":{"_id":1}})", R"({"_id":1,"a":1})", kErr},
      {R"({"_id":1,"a":1,"b":2})", R"({"$unset":{"_id":1}})", R"({"_id":1,"a":1,"b":2})", kErr},
      {R"({"_id":1,"a":1})", R"({"$rename":{"_id":"id"}})", R"({"_id":1,"a":1})", kErr},
      {R"({"_id":1,"a":2})", R"({"$rename":{"a":"_id"}})", R"({"_id":1,"a":2})", kErr},
      {R"({"_id":1})", R"({"$set":{"_id.x":1}})", R"({"_id":1})", kErr},
      {R"({"_id":[1]})", R"({"$push":{"_id":2}})", R"({"_id":[1]})", kErr},
      {R"({"_id":1})", R"({"$currentDate":{"_id":true}})", R"({"_id":1})", kErr},
      {R"({"a":1})", R"({"$set":{"_id":5}})", R"({"a":1})", kErr},
      // Number texts count: 1.0 is another "_id" than 1.
      {R"({"_id":1})", R"({"$set":{"_id":1.0}})", R"({"_id":1})", kErr},
      // What leaves "_id" as it was is allowed.
      {R"({"_id":1,"a":1})", R"({"$set":{"_id":1,"a":2}})", R"({"_id":1,"a":2})"},
      {R"({"_id":1,"a":1})", R"({"$unset":{"_id":1},"$set":{"_id":1}})", R"({"a":1,"_id":1})"},
      {R"({"_id":{"k":1}})", R"({"$max":{"_id.k":0},"$set":{"_id.k":1}})", R"({"_id":{"k":1}})"},
      {R"({"_id":1,"_idx":1})", R"({"$inc":{"_idx":1}})", R"({"_id":1,"_idx":2})"},
  };
  run_table(cases);
}

// A rename whose target cannot be written fails and leaves the source where it was, with its
// member order, instead of dropping the value.
TEST(UpdateOperators, RenameToUnwritableTargetKeepsTheValue) {
  const Case cases[] = {
      {R"({"a":1,"b":2,"arr":[1],"c":3})", R"({"$rename":{"a":"arr.0.x"}})",
       R"({"a":1,"b":2,"arr":[1],"c":3})", "$rename target 'arr.0.x' for 'a' cannot be written"},
      {R"({"a":1,"arr":[1],"c":3})", R"({"$rename":{"a":"arr.k"}})", R"({"a":1,"arr":[1],"c":3})",
       "$rename target 'arr.k' for 'a' cannot be written"},
      {R"({"x":[{"a":1,"b":2},3]})", R"({"$rename":{"x.0.a":"x.1.y"}})",
       R"({"x":[{"a":1,"b":2},3]})", "$rename target 'x.1.y' for 'x.0.a' cannot be written"},
      {R"({"arr":[{"v":1},2]})", R"({"$rename":{"arr.0":"arr.0.v"}})", R"({"arr":[{"v":1},2]})",
       "$rename target 'arr.0.v' for 'arr.0' cannot be written"},
      {R"({"a":1,"arr":[],"c":3})", R"({"$rename":{"a":"arr.1500000"}})",
       R"({"a":1,"arr":[],"c":3})",
       "cannot write 'arr.1500000': index 1500000 would pad the array past 1500000 elements"},
  };
  run_table(cases);

  // A large object, where member lookups go through the object's hash index: the restored
  // member must be found again by key.
  JsonValue doc = JsonValue::object();
  for (int i = 0; i < 100; ++i) doc.as_object().set("k" + std::to_string(i), JsonValue(i));
  doc.as_object().set("arr", JsonValue::array());
  const std::string before = to_json_compact(doc);
  EXPECT_FALSE(apply_update_operators(doc, json(R"({"$rename":{"k10":"arr.x"}})")));
  EXPECT_EQ(to_json_compact(doc), before);
  for (int i = 0; i < 100; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_NE(get_path(doc, key), nullptr) << key;
    EXPECT_EQ(*get_path(doc, key), JsonValue(i));
  }
}

TEST(UpdateOperators, PushAndAddToSet) {
  const Case cases[] = {
      {R"({})", R"({"$push":{"tags":{"$each":["x","y"]}}})", R"({"tags":["x","y"]})"},
      {R"({"tags":null})", R"({"$push":{"tags":"x"}})", R"({"tags":["x"]})"},
      {R"({"tags":["a"]})", R"({"$push":{"tags":"a"}})", R"({"tags":["a","a"]})"},
      {R"({"tags":[]})", R"({"$push":{"tags":{"k":1}}})", R"({"tags":[{"k":1}]})"},
      {R"({"tags":[]})", R"({"$push":{"tags":[1,2]}})", R"({"tags":[[1,2]]})"},
      {R"({"a":[[0]]})", R"({"$push":{"a.0":1}})", R"({"a":[[0,1]]})"},
      {R"({})", R"({"$push":{"tags":{"$each":["x"],"$slice":1}}})", R"({})",
       "$push modifier '$slice' for 'tags' is not supported"},
      {R"({})", R"({"$addToSet":{"tags":{"$sort":1,"$each":[],"k":1}}})", R"({})",
       "$addToSet modifier '$sort' for 'tags' is not supported"},
      {R"({})", R"({"$push":{"tags":{"$slice":1}}})", R"({})",
       "$push modifier '$slice' for 'tags' requires $each"},
      {R"({})", R"({"$push":{"tags":{"$each":"x"}}})", R"({})",
       "$push $each for 'tags' must be an array"},
      {R"({"tags":"x"})", R"({"$push":{"tags":1}})", R"({"tags":"x"})",
       "$push requires field 'tags' to be an array"},
      {R"({"tags":{}})", R"({"$addToSet":{"tags":1}})", R"({"tags":{}})",
       "$addToSet requires field 'tags' to be an array"},
      {R"({"tags":["y"]})", R"({"$addToSet":{"tags":{"$each":["x","x","y"]}}})",
       R"({"tags":["y","x"]})"},
      {R"({})", R"({"$addToSet":{"tags":{"$each":[1,1,2,1]}}})", R"({"tags":[1,2]})"},
      {R"({"n":[1]})", R"({"$addToSet":{"n":1.0}})", R"({"n":[1,1.0]})"},
      {R"({"n":[1,1]})", R"({"$addToSet":{"n":1}})", R"({"n":[1,1]})"},
      {R"({"o":[{"a":1,"b":2}]})", R"({"$addToSet":{"o":{"b":2,"a":1}}})",
       R"({"o":[{"a":1,"b":2}]})"},
  };
  run_table(cases);
}

TEST(UpdateOperators, Pull) {
  const Case cases[] = {
      {R"({"tags":["x","y","x"]})", R"({"$pull":{"tags":"x"}})", R"({"tags":["y"]})"},
      {R"({"n":[1,1.0,2]})", R"({"$pull":{"n":1}})", R"({"n":[1.0,2]})"},
      {R"({"scores":[1,7,5]})", R"({"$pull":{"scores":{"$gte":5}}})", R"({"scores":[1]})"},
      {R"({"items":[{"qty":0,"k":1},{"qty":2},{"qty":0},5]})", R"({"$pull":{"items":{"qty":0}}})",
       R"({"items":[{"qty":2},5]})"},
      {R"({"v":["ab","cd",1]})", R"({"$pull":{"v":{"$in":["cd",1]}}})", R"({"v":["ab"]})"},
      {R"({"a":1})", R"({"$pull":{"missing":"x"}})", R"({"a":1})"},
      {R"({"a":null})", R"({"$pull":{"a":"x"}})", R"({"a":null})"},
      {R"({"a":"x"})", R"({"$pull":{"a":"x"}})", R"({"a":"x"})",
       "$pull requires field 'a' to be an array"},
      {R"({"a":[1]})", R"({"$pull":{"a":{"$bogus":1}}})", R"({"a":[1]})",
       "unknown operator: $bogus"},
  };
  run_table(cases);
}

TEST(UpdateOperators, Pop) {
  const Case cases[] = {
      {R"({"arr":[1,2,3]})", R"({"$pop":{"arr":1}})", R"({"arr":[1,2]})"},
      {R"({"arr":[1,2,3]})", R"({"$pop":{"arr":-1}})", R"({"arr":[2,3]})"},
      {R"({"arr":[]})", R"({"$pop":{"arr":1}})", R"({"arr":[]})"},
      {R"({"arr":null})", R"({"$pop":{"arr":1}})", R"({"arr":null})"},
      {R"({})", R"({"$pop":{"arr":2}})", R"({})", "$pop value for 'arr' must be 1 or -1"},
      {R"({"arr":[1]})", R"({"$pop":{"arr":1.0}})", R"({"arr":[1]})",
       "$pop value for 'arr' must be 1 or -1"},
      {R"({"arr":[1]})", R"({"$pop":{"arr":"1"}})", R"({"arr":[1]})",
       "$pop value for 'arr' must be 1 or -1"},
      {R"({"arr":5})", R"({"$pop":{"arr":-1}})", R"({"arr":5})",
       "$pop requires field 'arr' to be an array"},
  };
  run_table(cases);
}

TEST(UpdateOperators, CurrentDateFormat) {
  struct DateCase {
    int64_t nanos;
    const char* want;
  };
  const DateCase cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1714566645000000000, "2024-05-01T12:30:45+00:00"},
      {1714566645123000000, "2024-05-01T12:30:45.123+00:00"},
      {1714566645100000000, "2024-05-01T12:30:45.100+00:00"},
      {1714566645123456000, "2024-05-01T12:30:45.123456+00:00"},
      {1714566645000001000, "2024-05-01T12:30:45.000001+00:00"},
      {1714566645123456789, "2024-05-01T12:30:45.123456789+00:00"},
      {951782400000000000, "2000-02-29T00:00:00+00:00"},
      {-1000000, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_current_date(c.nanos), c.want) << c.nanos;

  // Both paths get the same text, whatever their operands; the format is RFC 3339 in UTC.
  JsonValue doc = json(R"({"a":1})");
  ASSERT_TRUE(
      apply_update_operators(doc, json(R"({"$currentDate":{"a":true,"b.c":{"$type":"date"}}})")));
  const JsonValue* a = get_path(doc, "a");
  const JsonValue* b = get_path(doc, "b.c");
  ASSERT_TRUE(a && b && a->is_string());
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(std::regex_match(
      a->as_string(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?\+00:00)")))
      << a->as_string();
}

TEST(UpdateOperators, PipelineUpdateRefusesNonArrays) {
  for (const char* update : {R"({"$set":{"a":1}})", "1", "null", R"("x")"}) {
    JsonValue doc = json(R"({"a":0})");
    auto r = apply_pipeline_update(doc, json(update));
    ASSERT_FALSE(r) << update;
    const auto* q = r.error().get_if<EngineError::InvalidQuery>();
    ASSERT_NE(q, nullptr) << update;
    EXPECT_EQ(q->detail, "pipeline update must be an array");
    EXPECT_EQ(to_json_compact(doc), R"({"a":0})");
  }
}

// A request cannot make one document cost more than the limits allow: paths deeper than a
// document nests are refused up front (a 200,000-component path once built a value whose
// encoding, rendering and freeing each exhausted the stack), and one limit holds for all the
// array padding of an update, not one per path.
TEST(UpdateOperators, OneRequestStaysWithinTheLimits) {
  auto deep = [](size_t components) {
    std::string p = "a";
    for (size_t i = 1; i < components; ++i) p += ".a";
    return p;
  };
  auto one = [](std::string op, std::string path, JsonValue operand) {
    JsonValue inner = JsonValue::object();
    inner.as_object().set(std::move(path), std::move(operand));
    JsonValue u = JsonValue::object();
    u.as_object().set(std::move(op), std::move(inner));
    return u;
  };
  const std::string deep_error =
      "cannot use '" + deep(200000).substr(0, 200) + "...': a path may have at most 127 components";
  struct DCase {
    JsonValue update;
    std::string error;
  };
  std::vector<DCase> cases = {
      {one("$set", deep(200000), JsonValue(1)), deep_error},
      {one("$inc", deep(200000), JsonValue(1)), deep_error},
      {one("$push", deep(200000), JsonValue(1)), deep_error},
      {one("$unset", deep(200000), JsonValue("")), deep_error},
      {one("$rename", "x", JsonValue(deep(200000))), deep_error},
      {one("$set", deep(128), JsonValue(1)),
       "cannot use '" + deep(128).substr(0, 200) + "...': a path may have at most 127 components"},
      {one("$set", deep(127), JsonValue(1)), ""},
  };
  for (const auto& c : cases) {
    JsonValue doc = json(R"({"x":1})");
    auto r = apply_update_operators(doc, c.update);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(encode_document(doc).has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<EngineError::InvalidQuery>());
    EXPECT_EQ(r.error().get_if<EngineError::InvalidQuery>()->detail, c.error);
    EXPECT_EQ(to_json_compact(doc), R"({"x":1})");
  }

  // Thirty paths that each pad just below the limit: the second one is refused.
  JsonValue sets = JsonValue::object();
  for (int i = 0; i < 30; ++i)
    sets.as_object().set("a." + std::to_string(i) + ".1499999", JsonValue(1));
  JsonValue update = JsonValue::object();
  update.as_object().set("$set", std::move(sets));
  JsonValue doc = json(R"({"a":[[],[]]})");
  auto r = apply_update_operators(doc, update);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<EngineError::InvalidQuery>()->detail,
            "cannot write 'a.1.1499999': index 1499999 would pad arrays past 1500000 elements in "
            "one update");
  // The count runs across operators too, $rename targets included (the rename then keeps its
  // source). Operators before the failing one keep their changes, as for any failure.
  for (const char* text : {R"({"$set":{"a.1000000":1},"$inc":{"b.500000":1}})",
                           R"({"$set":{"a.1000000":1},"$rename":{"c":"b.500000"}})"}) {
    JsonValue d = json(R"({"a":[],"b":[],"c":1})");
    auto rr = apply_update_operators(d, json(text));
    ASSERT_FALSE(rr.has_value()) << text;
    EXPECT_EQ(rr.error().get_if<EngineError::InvalidQuery>()->detail,
              "cannot write 'b.500000': index 500000 would pad arrays past 1500000 elements in "
              "one update");
    EXPECT_EQ(d.get("b")->as_array().size(), 0u);
    EXPECT_EQ(*d.get("c"), JsonValue(1));
  }
  JsonValue d = json(R"({"a":[],"b":[]})");
  EXPECT_TRUE(apply_update_operators(d, json(R"({"$set":{"a.1000000":1},"$inc":{"b.499999":1}})")));
}

// ---- Record update -------------------------------------------------------------------------

class FakeStore : public RecordBytesReader {
 public:
  std::optional<BinaryJson> get_bytes(uint64_t id) const override {
    std::lock_guard lock(mu_);
    auto it = docs_.find(id);
    if (it == docs_.end()) return std::nullopt;
    return it->second;
  }
  BinaryJson put(uint64_t id, std::string_view doc) {
    auto bytes = encode_document(json(doc));
    EXPECT_TRUE(bytes.has_value());
    std::lock_guard lock(mu_);
    docs_[id] = *bytes;
    return *bytes;
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    docs_.erase(id);
  }

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, BinaryJson> docs_;
};

struct RecordFixture {
  FakeStore store;
  Filter filter;
  JsonValue update;

  RecordFixture(std::string_view filter_doc, std::string_view update_doc)
      : filter(*compile_filter(json(filter_doc))), update(json(update_doc)) {}

  Result<std::optional<UpdatedRecord>> run(uint64_t id, BinaryJson scanned,
                                           std::shared_ptr<const JsonValue> doc = nullptr) {
    UpdateContext ctx{store, filter, update.is_array(), update};
    return update_record(ctx, UpdateCandidate{id, std::move(scanned), std::move(doc)});
  }
};

std::string decoded(const BinaryJson& bytes) {
  auto d = decode_document(bytes);
  EXPECT_TRUE(d.has_value());
  return d ? to_json_compact(*d) : "";
}

TEST(RecordUpdate, VersionRule) {
  struct VCase {
    const char* doc;
    const char* update;
    const char* want;  // the stored result, "" for unchanged
  };
  const VCase cases[] = {
      {R"({"_id":1,"a":[1,2,3]})", R"({"$set":{"a.1":0}})",
       R"({"_id":1,"_version":1,"a":[1,0,3]})"},
      {R"({"_id":1,"_version":4,"a":1})", R"({"$set":{"a":2}})", R"({"_id":1,"_version":5,"a":2})"},
      {R"({"_id":1,"_version":4})", R"({"$set":{"_version":99}})", R"({"_id":1,"_version":5})"},
      {R"({"_id":1,"_version":4})", R"({"$unset":{"_version":1}})", R"({"_id":1,"_version":5})"},
      {R"({"_id":1,"_version":-2,"a":1})", R"({"$inc":{"a":1}})",
       R"({"_id":1,"_version":1,"a":2})"},
      {R"({"_id":1,"_version":2.0,"a":1})", R"({"$inc":{"a":1}})",
       R"({"_id":1,"_version":1,"a":2})"},
      {R"({"_id":1,"_version":"3","a":1})", R"({"$inc":{"a":1}})",
       R"({"_id":1,"_version":1,"a":2})"},
      // Unchanged documents: no bytes, "_version" left alone.
      {R"({"_id":1,"_version":4,"a":1})", R"({"$set":{"a":1}})", ""},
      {R"({"_id":1,"_version":4,"a":1})", R"({"$max":{"a":0}})", ""},
      {R"({"_id":1,"items":[{"qty":1}]})", R"({"$inc":{"items.$[].qty":1}})", ""},
  };
  for (const auto& c : cases) {
    RecordFixture f("{}", c.update);
    const BinaryJson bytes = f.store.put(7, c.doc);
    auto r = f.run(7, bytes);
    ASSERT_TRUE(r.has_value()) << c.update << ": " << r.error();
    ASSERT_TRUE(r->has_value()) << c.update;
    const UpdatedRecord& u = **r;
    EXPECT_EQ(u.id, 7u);
    EXPECT_EQ(to_json_compact(*u.old_doc), decoded(bytes));
    if (*c.want == '\0') {
      EXPECT_TRUE(u.unchanged()) << c.update;
      EXPECT_EQ(u.doc, *u.old_doc);
    } else {
      EXPECT_EQ(decoded(u.bytes), c.want) << c.update;
      EXPECT_EQ(u.doc, json(c.want)) << c.update;
    }
  }
}

TEST(RecordUpdate, ReReadsTheStore) {
  RecordFixture f(R"({"k":1})", R"({"$inc":{"n":1}})");
  const BinaryJson scanned = f.store.put(1, R"({"_id":1,"k":1,"n":0})");

  // Deleted since the scan.
  f.store.remove(1);
  auto gone = f.run(1, scanned);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());

  // Changed and no longer matching.
  f.store.put(1, R"({"_id":1,"k":2,"n":0})");
  auto stale = f.run(1, scanned);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->has_value());

  // Changed and still matching: updated from the current bytes.
  f.store.put(1, R"({"_id":1,"k":1,"n":10})");
  auto changed = f.run(1, scanned);
  ASSERT_TRUE(changed && changed->has_value());
  EXPECT_EQ(decoded((*changed)->bytes), R"({"_id":1,"_version":1,"k":1,"n":11})");

  // Unchanged bytes: the scan's decoded document is used as it is, without a new filter test.
  const BinaryJson same = f.store.put(1, R"({"_id":1,"k":1,"n":0})");
  auto scanned_doc = std::make_shared<const JsonValue>(json(R"({"_id":1,"k":1,"n":0})"));
  auto reused = f.run(1, same, scanned_doc);
  ASSERT_TRUE(reused && reused->has_value());
  EXPECT_EQ((*reused)->old_doc.get(), scanned_doc.get());
  EXPECT_EQ(decoded((*reused)->bytes), R"({"_id":1,"_version":1,"k":1,"n":1})");
}

TEST(RecordUpdate, FailuresChangeNothing) {
  struct FCase {
    const char* update;
    const char* want;  // display text
  };
  const FCase cases[] = {
      {R"({"$set":{"a":2},"$inc":{"s":1}})",
       "invalid query: $inc cannot be applied to non-numeric field 's'"},
      {R"({"$set":{"_id":2}})", "invalid query: cannot modify '_id'"},
      {R"({"$set":{"_id":1.0}})", "invalid query: cannot modify '_id'"},
      {R"({"$inc":{"_id":1}})", "invalid query: cannot modify '_id'"},
      {R"({"$unset":{"_id":1}})", "invalid query: cannot modify '_id'"},
      {R"({"$rename":{"_id":"id"}})", "invalid query: cannot modify '_id'"},
      {R"({"$set":{"_id.x":1}})", "invalid query: cannot modify '_id'"},
      {R"({"$set":{"a":2}, "$foo":{}})", "invalid query: unknown update operator: $foo"},
  };
  for (const auto& c : cases) {
    RecordFixture f("{}", c.update);
    const BinaryJson bytes = f.store.put(3, R"({"_id":1,"a":1,"s":"x"})");
    auto r = f.run(3, bytes);
    ASSERT_FALSE(r.has_value()) << c.update;
    EXPECT_EQ(r.error().display(), c.want);
    EXPECT_EQ(f.store.get_bytes(3), bytes);
  }

  // Setting "_id" to the value it has is no change of it.
  RecordFixture same_id("{}", R"({"$set":{"_id":1,"a":2}})");
  const BinaryJson bytes = same_id.store.put(3, R"({"_id":1,"a":1})");
  auto ok = same_id.run(3, bytes);
  ASSERT_TRUE(ok && ok->has_value());
  EXPECT_EQ(decoded((*ok)->bytes), R"({"_id":1,"_version":1,"a":2})");

  // A document without "_id" may not gain one either.
  RecordFixture add_id("{}", R"({"$set":{"_id":5}})");
  const BinaryJson no_id = add_id.store.put(4, R"({"a":1})");
  auto added = add_id.run(4, no_id);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().display(), "invalid query: cannot modify '_id'");
}

// An updated document the record file cannot hold is refused when it is encoded, with the
// record file's own message, and the encoding stops at that size.
TEST(RecordUpdate, DocumentBeyondTheRecordLimitIsRefused) {
  RecordFixture f("{}", "{}");
  const BinaryJson bytes = f.store.put(1, R"({"_id":1,"_version":1})");
  for (size_t size : {size_t{1} << 24, (size_t{1} << 24) - 64}) {
    JsonValue set = JsonValue::object();
    set.as_object().set("s", JsonValue(std::string(size, 'x')));
    f.update = JsonValue::object();
    f.update.as_object().set("$set", std::move(set));
    auto r = f.run(1, bytes);
    if (size == size_t{1} << 24) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(),
                "io error: document too large: at least 16777216 bytes, the limit is 16777215 "
                "bytes");
      EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::InvalidInput);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_TRUE(r->has_value());
      EXPECT_LT((*r)->bytes.size(), size_t{1} << 24);
    }
  }
}

TEST(RecordUpdate, PipelineFlagRoutesToThePipeline) {
  RecordFixture f("{}", R"([{"$set":{"a":{"$add":["$a",1]}}}])");
  const BinaryJson bytes = f.store.put(1, R"({"_id":1,"a":1})");
  auto r = f.run(1, bytes);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(decoded((*r)->bytes), R"({"_id":1,"_version":1,"a":2})");

  // A pipeline flag with a non-array update value is refused by the pipeline.
  FakeStore store;
  const BinaryJson b = store.put(1, R"({"_id":1})");
  const Filter all;
  const JsonValue update = json(R"({"$set":{"a":1}})");
  UpdateContext ctx{store, all, true, update};
  auto refused = update_record(ctx, UpdateCandidate{1, b, nullptr});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid query: pipeline update must be an array");
}

TEST(RecordUpdate, DamagedStoredBytesFail) {
  RecordFixture f("{}", R"({"$set":{"a":1}})");
  // The scan read damaged bytes that the store still holds.
  const BinaryJson damaged("\x40\x00\x00\x05", 4);
  struct Damaged : RecordBytesReader {
    BinaryJson bytes;
    std::optional<BinaryJson> get_bytes(uint64_t) const override { return bytes; }
  } damaged_store;
  damaged_store.bytes = damaged;
  UpdateContext ctx{damaged_store, f.filter, false, f.update};
  auto r = update_record(ctx, UpdateCandidate{1, damaged, nullptr});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<EngineError::Codec>()) << r.error();
}

// Pipeline-style updates: the document after the update (compact, so member order counts) and
// the error's display text, empty on success.
TEST(PipelineUpdate, Table) {
  struct PCase {
    const char* doc;
    const char* update;
    const char* want_doc;
    const char* want_error = "";
  };
  const PCase cases[] = {
      {R"({"_id":1,"a":1})", R"([])", R"({"_id":1,"a":1})"},
      // $set / $addFields: dotted paths through objects only; a scalar or an array on the way
      // becomes an object, and a numeric component is a member name.
      {R"({"_id":1,"a":5})", R"([{"$set":{"a.b":1}}])", R"({"_id":1,"a":{"b":1}})"},
      {R"({"_id":1,"a":[1,2]})", R"([{"$set":{"a.b":1}}])", R"({"_id":1,"a":{"b":1}})"},
      {R"({"_id":1,"a":[1,2]})", R"([{"$addFields":{"a.0":9}}])", R"({"_id":1,"a":{"0":9}})"},
      {R"({"_id":1,"a":{"x":1}})", R"([{"$set":{"a.y":2,"a":{"z":3}}}])",
       R"({"_id":1,"a":{"z":3}})"},
      {R"({"_id":1})", R"([{"$set":{"a..b":1}}])", R"({"_id":1,"a":{"":{"b":1}}})"},
      // Values are computed before any is written: y sees x as the stage found it.
      {R"({"_id":1})", R"([{"$set":{"x":1,"y":"$x"}}])", R"({"_id":1,"x":1,"y":null})"},
      {R"({"_id":1,"x":5})", R"([{"$set":{"x":1,"y":"$x"}}])", R"({"_id":1,"x":1,"y":5})"},
      // ... while a later stage sees what an earlier one wrote.
      {R"({"_id":1})", R"([{"$set":{"x":1}},{"$set":{"y":{"$add":["$x",1]}}}])",
       R"({"_id":1,"x":1,"y":2})"},
      // "_id" cannot change: restored in place, or moved last when a stage dropped it.
      {R"({"_id":1,"a":1})", R"([{"$set":{"_id":7}}])", R"({"_id":1,"a":1})"},
      {R"({"_id":1,"a":1,"b":2})", R"([{"$unset":"_id"}])", R"({"b":2,"a":1,"_id":1})"},
      {R"({"_id":1,"a":1,"b":2})", R"([{"$project":{"a":1,"_id":0}}])", R"({"a":1,"_id":1})"},
      // $unset: swap removal (the last member takes the gap), objects only.
      {R"({"a":1,"b":2,"c":3})", R"([{"$unset":"a"}])", R"({"c":3,"b":2})"},
      {R"({"a":1,"b":2,"c":3})", R"([{"$unset":["c","a"]}])", R"({"b":2})"},
      {R"({"a":[1,2]})", R"([{"$unset":"a.0"}])", R"({"a":[1,2]})"},
      {R"({"a":{"b":1,"c":2}})", R"([{"$unset":"a.b"}])", R"({"a":{"c":2}})"},
      {R"({"a":1,"b":2})", R"([{"$unset":["a",1]}])", R"({"a":1,"b":2})",
       "invalid query: $unset paths must be strings"},
      {R"({"a":1})", R"([{"$unset":{"a":1}}])", R"({"a":1})",
       "invalid query: $unset requires a string or array of strings"},
      // $project: member names, not paths; its own mode rule.
      {R"({"_id":1,"a":1,"b":2,"c":3})", R"([{"$project":{"a":0,"b":null}}])",
       R"({"_id":1,"c":3,"b":null})"},
      {R"({"_id":1,"a":1,"b":2})", R"([{"$project":{"a":1.5}}])", R"({"_id":1,"b":2})"},
      {R"({"_id":1,"a":1,"b":2})", R"([{"$project":{"n":"$b"}}])", R"({"_id":1,"n":2})"},
      {R"({"_id":1,"a":1,"b":2})", R"([{"$project":{"b":5,"a":true}}])",
       R"({"_id":1,"a":1,"b":2})"},
      {R"({"_id":1,"a":{"b":1},"a.b":2})", R"([{"$project":{"a.b":1}}])", R"({"_id":1,"a.b":2})"},
      {R"({"_id":1,"a":1})", R"([{"$project":{"a":1,"_id":true}}])", R"({"_id":1,"a":1})"},
      {R"({"_id":1,"a":1})", R"([{"$project":[]}])", R"({"_id":1,"a":1})",
       "invalid query: $project requires an object"},
      // $replaceRoot / $replaceWith: the result must be an object; "_id" comes back last.
      {R"({"_id":1,"sub":{"x":1}})", R"([{"$replaceWith":"$sub"}])", R"({"x":1,"_id":1})"},
      {R"({"_id":1,"sub":{"x":1,"_id":9}})", R"([{"$replaceRoot":{"newRoot":"$sub"}}])",
       R"({"x":1,"_id":1})"},
      {R"({"_id":1,"sub":"s"})", R"([{"$replaceWith":"$sub"}])", R"({"_id":1,"sub":"s"})",
       "invalid query: $replaceRoot newRoot must evaluate to a document"},
      {R"({"_id":1})", R"([{"$replaceRoot":{"root":"$sub"}}])", R"({"_id":1})",
       "invalid query: $replaceRoot requires newRoot"},
      {R"({"_id":1})", R"([{"$replaceRoot":"$sub"}])", R"({"_id":1})",
       "invalid query: $replaceRoot requires newRoot"},
      // Stage shape and names.
      {R"({"a":1})", R"([{"$group":{}}])", R"({"a":1})",
       "invalid query: stage $group is not allowed in an update pipeline"},
      {R"({"a":1})", R"([{"$match":{}}])", R"({"a":1})",
       "invalid query: stage $match is not allowed in an update pipeline"},
      {R"({"a":1})", R"([{"$Set":{}}])", R"({"a":1})",
       "invalid query: stage $Set is not allowed in an update pipeline"},
      {R"({"a":1})", R"([{"$set ":{}}])", R"({"a":1})",
       "invalid query: stage $set  is not allowed in an update pipeline"},
      {R"({"a":1})", R"([{"$set":{"b":1},"$unset":"a"}])", R"({"a":1})",
       "invalid query: each update pipeline stage must be a single-key object"},
      {R"({"a":1})", R"([{}])", R"({"a":1})",
       "invalid query: each update pipeline stage must be a single-key object"},
      {R"({"a":1})", R"(["$set"])", R"({"a":1})",
       "invalid query: each update pipeline stage must be a single-key object"},
      {R"({"a":1})", R"([{"$set":1}])", R"({"a":1})", "invalid query: $set requires an object"},
      {R"({"a":1})", R"([{"$addFields":[]}])", R"({"a":1})",
       "invalid query: $addFields requires an object"},
      // An expression that does not parse keeps its own error; nothing of that stage is written.
      {R"({"a":1})", R"([{"$set":{"b":1,"c":{"$add":1}}}])", R"({"a":1})",
       "invalid pipeline: $add requires an array"},
      // Every stage is read before the first runs: a stage that cannot run refuses the whole
      // update, an unknown expression operator in a later stage as well.
      {R"({"a":1})", R"([{"$set":{"b":1}},{"$out":"x"},{"$set":{"c":1}}])", R"({"a":1})",
       "invalid query: stage $out is not allowed in an update pipeline"},
      {R"({"a":1,"p":2})", R"([{"$set":{"b":1}},{"$set":{"y":{"$mulitply":["$p",2]}}}])",
       R"({"a":1,"p":2})", "invalid pipeline: unknown expression operator '$mulitply'"},
      {R"({"a":1})", R"([{"$project":{"y":{"$sum":["$a"]}}}])", R"({"a":1})",
       "invalid pipeline: unknown expression operator '$sum'"},
      {R"({"a":1})", R"([{"$replaceWith":{"$mergeObjects":["$$ROOT"]}}])", R"({"a":1})",
       "invalid pipeline: unknown expression operator '$mergeObjects'"},
      // A failure that depends on the document leaves earlier stages' changes behind.
      {R"({"a":1})", R"([{"$set":{"b":1}},{"$replaceWith":"$a"}])", R"({"a":1,"b":1})",
       "invalid query: $replaceRoot newRoot must evaluate to a document"},
  };
  for (const auto& c : cases) {
    JsonValue doc = json(c.doc);
    auto r = apply_pipeline_update(doc, json(c.update));
    EXPECT_EQ(r ? std::string() : r.error().display(), c.want_error) << c.doc << " " << c.update;
    EXPECT_EQ(to_json_compact(doc), c.want_doc) << c.doc << " " << c.update;
    // The check without a document gives every failure that does not depend on one.
    const std::string error = c.want_error;
    const bool per_document = error.find("must evaluate to a document") != std::string::npos;
    auto checked = check_pipeline_update(json(c.update));
    EXPECT_EQ(checked ? std::string() : checked.error().display(), per_document ? "" : error)
        << c.update;
  }
}

// Through the record update: a failing stage leaves the stored document as it was, and a
// pipeline that changes values stores them with the next version.
TEST(PipelineUpdate, ThroughTheRecordUpdate) {
  const char* stored = R"({"_id":3,"_version":2,"a":1,"b":2})";
  for (const char* update : {R"([{"$set":{"a":9}},{"$replaceWith":"$b"}])",
                             R"([{"$unset":"b"},{"$set":{"c":{"$cond":{}}}}])"}) {
    RecordFixture f("{}", update);
    const BinaryJson bytes = f.store.put(3, stored);
    auto r = f.run(3, bytes);
    ASSERT_FALSE(r.has_value()) << update;
    EXPECT_EQ(f.store.get_bytes(3), bytes) << update;
  }
  RecordFixture f("{}", R"([{"$unset":"_id"},{"$set":{"s":{"$add":["$a","$b"]}}}])");
  const BinaryJson bytes = f.store.put(3, stored);
  auto r = f.run(3, bytes);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(decoded((*r)->bytes), R"({"_id":3,"_version":3,"a":1,"b":2,"s":3})");
  EXPECT_EQ(to_json_compact((*r)->doc), R"({"b":2,"_version":3,"a":1,"_id":3,"s":3})");
}

// Each stage may copy a subtree below a long path; stage after stage that once nested a document
// without bound. The update now ends at the first stage that nests it deeper than a document may
// be stored.
TEST(PipelineUpdate, DocumentsStayWithinTheDepthLimit) {
  const auto path_of = [](size_t components) {
    std::string p = "x";
    for (size_t i = 1; i < components; ++i) p += ".x";
    return p;
  };
  const auto set_stage = [](const std::string& path, const char* value) {
    return std::string(R"({"$set":{")") + path + R"(":)" + value + "}}";
  };
  // 126 components put {"b":1} at level 127: allowed. One more is refused.
  JsonValue doc = json(R"({"_id":1,"a":{"b":1}})");
  auto ok = apply_pipeline_update(doc, json("[" + set_stage(path_of(126), R"("$a")") + "]"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(encode_document(doc).has_value());
  doc = json(R"({"_id":1,"a":{"b":1}})");
  auto deep = apply_pipeline_update(doc, json("[" + set_stage(path_of(127), R"("$a")") + "]"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().display(),
            "invalid query: update pipeline stage $set nests the document deeper than 127 levels");

  // Many stages that each nest the document further: refused at once, nothing stored.
  std::string update = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i != 0) update += ",";
    update += set_stage("a." + path_of(100), R"("$a")");
  }
  update += "]";
  RecordFixture f("{}", update);
  const BinaryJson bytes = f.store.put(1, R"({"_id":1,"a":{"b":1}})");
  auto r = f.run(1, bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "invalid query: update pipeline stage $set nests the document deeper than 127 levels");
  EXPECT_EQ(f.store.get_bytes(1), bytes);
}

}  // namespace
}  // namespace talvo
