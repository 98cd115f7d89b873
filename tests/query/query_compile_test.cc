/*
 * Checks how JSON filter documents compile into filter trees, and which message a malformed one
 * gives. The text goes through json and compile_filter, and the show overloads turn the resulting
 * tree back into a short string that a table row can state; compiled joins these steps and renders
 * errors in the same form. The later tests call the narrower entry points directly: filter lists,
 * single field conditions, element filters and index value conversion. The last ones cover regex
 * matching, sharing and memory budget, and the search for a geo shape within a compiled filter.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

#include "query/query.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

// A compact rendering of a compiled filter, so one table can state the expected tree.
std::string show(const IndexValue& v) {
  // The rendering keeps kinds apart that could look alike: strings are quoted, dates are wrapped
  // in date(), and a float goes through format_float, so 1 and 1.0 print differently. Objects and
  // arrays have no case because they compile to strings of compact JSON: {"x":2} prints as
  // '{"x":2}' in quotes.
  switch (v.kind()) {
    case IndexValue::Kind::Null:
      return "null";
    case IndexValue::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case IndexValue::Kind::Int:
      return std::to_string(v.as_int());
    case IndexValue::Kind::Float:
      return format_float(v.as_float());
    case IndexValue::Kind::Date:
      // Milliseconds since the Unix epoch: the string "2024-01-01" in a filter compiles to a date
      // and prints as date(1704067200000).
      return "date(" + std::to_string(v.as_date()) + ")";
    case IndexValue::Kind::String:
      return "'" + std::string(v.as_string()) + "'";
  }
  // Reached only if kind() holds none of the listed values. The switch has no default case, so a
  // compiler that warns about unhandled enumerators can point here when a kind is added.
  return "?";
}

std::string show(const std::vector<IndexValue>& vs) {
  std::string out = "[";
  // The separator goes before an element and is empty for the first, so an empty list prints as []
  // and no comma trails.
  for (size_t i = 0; i < vs.size(); ++i) out += (i ? "," : "") + show(vs[i]);
  return out + "]";
}

std::string show(const GeoPoint& p) {
  // Longitude comes first, the order of a [lon, lat] pair in the filters, so [10,20] prints as
  // 10.0,20.0.
  return format_float(p.longitude) + "," + format_float(p.latitude);
}

// Declared ahead because the two renderings call each other: a field filter shows its condition,
// and an $elemMatch condition shows the filter it holds.
std::string show(const Filter& f);

std::string show(const Condition& c) {
  // Indexed by the numeric value of Condition::Kind, so the order here must match Eq = 0 up to Lte
  // = 5. ConditionKindNumbers pins those numbers; inserting a kind among them would make this
  // print wrong names or read past the array.
  static const char* const kNames[] = {"eq", "ne", "gt", "gte", "lt", "lte"};
  switch (c.kind) {
    case Condition::Kind::Eq:
    case Condition::Kind::Ne:
    case Condition::Kind::Gt:
    case Condition::Kind::Gte:
    case Condition::Kind::Lt:
    case Condition::Kind::Lte:
      return std::string(kNames[static_cast<int>(c.kind)]) + "(" + show(c.value()) + ")";
    case Condition::Kind::In:
      // The compiled list is printed as stored, which shows that $in and $nin sort and drop
      // duplicates. [3,1,3,1.0] becomes [1,3]; of equal numbers the first written stays, so
      // [1.0,3,1] becomes [1.0,3]. Across kinds the order seen in the table is null, booleans,
      // dates, strings.
      return "in" + show(c.values());
    case Condition::Kind::Nin:
      return "nin" + show(c.values());
    case Condition::Kind::All:
      // Unlike the two lists above, $all keeps the written order and repeated values:
      // ["x","x",1,[2]] prints as all['x','x',1,'[2]'].
      return "all" + show(c.values());
    case Condition::Kind::Exists:
      return c.exists() ? "exists(true)" : "exists(false)";
    case Condition::Kind::Regex:
      // Options have no rendering of their own. An i among them becomes a (?i) prefix on the
      // pattern, so "^ab" with "xi" prints as regex(/(?i)^ab/), while "msx", a capital "I" or a
      // non-string leaves the pattern as written.
      return "regex(/" + c.regex().pattern + "/)";
    case Condition::Kind::ElemMatch:
      // A test of the element itself is a field filter with an empty path, which leaves nothing
      // before the colon: {"$elemMatch":"x"} prints as elem{:eq('x')}, while a test of a member
      // names it, as in elem{qty:gt(5)}.
      return "elem{" + show(c.elem_filter()) + "}";
    case Condition::Kind::Not: {
      std::string out = "not[";
      // One $not can hold several conditions, one for each operator in its object. $options adds
      // none, so {"$gt":5,"$options":"i","$regex":"x"} prints as two.
      for (size_t i = 0; i < c.negated().size(); ++i) out += (i ? "," : "") + show(c.negated()[i]);
      return out + "]";
    }
    case Condition::Kind::Size:
      // The length is unsigned and reaches 18446744073709551615. Anything not written as a
      // non-negative integer is refused during compilation, which includes 2.0, 1e2 and -0.
      return "size(" + std::to_string(c.length()) + ")";
    case Condition::Kind::Type:
      return "type(" + c.type_name() + ")";
    case Condition::Kind::Mod:
      // Both numbers are signed 64-bit integers, and the table covers the two ends of that range.
      // The divisor is checked first, type and then zero, so [0,"x"] reports the zero divisor and
      // not the bad remainder.
      return "mod(" + std::to_string(c.mod().divisor) + "," + std::to_string(c.mod().remainder) +
             ")";
    case Condition::Kind::GeoWithin: {
      // $geoIntersects has no kind of its own. A Point compiles to a circle of radius 0 and a
      // Polygon to the same shape $geoWithin makes, so both come through here.
      const GeoShape& s = c.shape();
      switch (s.kind()) {
        case GeoShape::Kind::Circle:
          // The radius is in meters although $centerSphere takes radians: 0.5 prints as 3185504.4,
          // which makes one radian 6371008.8 meters.
          return "within circle(" + show(s.circle().center) +
                 " r=" + format_float(s.circle().radius) + ")";
        case GeoShape::Kind::Box:
          return "within box(" + format_float(s.box().min_longitude) + "," +
                 format_float(s.box().min_latitude) + "," + format_float(s.box().max_longitude) +
                 "," + format_float(s.box().max_latitude) + ")";
        case GeoShape::Kind::Polygon:
          // Only counts are printed, so a row says nothing about the stored coordinates. The
          // closing point of a ring is not kept: [0,0],[1,0],[1,1],[0,0] prints as 3 points, as
          // does the same ring left open.
          return "within polygon(" + std::to_string(s.polygon().exterior.size()) + " points, " +
                 std::to_string(s.polygon().holes.size()) + " holes)";
      }
      return "?";
    }
    case Condition::Kind::Near: {
      const auto& n = c.near();
      // A missing bound prints as "-", which keeps it apart from a bound of zero. Where the bounds
      // come from depends on the operand: with a $geometry member they are read inside the operand
      // and a sibling $maxDistance is ignored, otherwise the siblings are used. No order is
      // required between them; max=3.0 with min=9.0 compiles.
      return "near(" + show(n.center) +
             " max=" + (n.max_distance ? format_float(*n.max_distance) : "-") +
             " min=" + (n.min_distance ? format_float(*n.min_distance) : "-") + ")";
    }
  }
  return "?";
}

std::string show(const ExprOperand& o) {
  // The stored path lacks its leading '$', which is put back here. "$$foo" therefore has the path
  // "$foo" and reaches a field whose name begins with '$', and a lone "$" is a path with an empty
  // name, unlike the literal '' printed in quotes.
  return o.kind == ExprOperand::Kind::Path ? "$" + o.path : show(o.literal);
}

std::string show(const Filter& f) {
  switch (f.kind()) {
    case Filter::Kind::MatchAll:
      // Comes from a filter without conditions, such as {} or a field holding nothing but
      // $options. It is distinct from AND[], which a literal empty $and produces.
      return "ALL";
    case Filter::Kind::And:
    case Filter::Kind::Or:
    case Filter::Kind::Nor: {
      std::string out = f.kind() == Filter::Kind::And  ? "AND["
                        : f.kind() == Filter::Kind::Or ? "OR["
                                                       : "NOR[";
      // Children print in the order of the document's members. A filter with a single condition
      // has no wrapper around it: {"a":1} is a:eq(1), and AND[...] appears once there are two.
      for (size_t i = 0; i < f.children().size(); ++i)
        out += (i ? ", " : "") + show(f.children()[i]);
      return out + "]";
    }
    case Filter::Kind::ExprCompare: {
      // Indexed by the numeric value of the operator, so this order has to follow that enum just
      // as kNames follows Condition::Kind.
      static const char* const kOps[] = {"eq", "ne", "gt", "gte", "lt", "lte"};
      const auto& e = f.expr();
      return std::string("expr(") + kOps[static_cast<int>(e.op)] + "," + show(e.left) + "," +
             show(e.right) + ")";
    }
    case Filter::Kind::Field:
      return f.path() + ":" + show(f.condition());
  }
  return "?";
}

// The compiled tree, or "error: <detail>" for an InvalidQuery (anything else is a bug).
std::string compiled(std::string_view text) {
  auto f = compile_filter(json(text));
  if (f) return show(*f);
  // get_if gives null when the error holds another kind. Returning a text for that case makes the
  // row fail with a readable difference instead of dereferencing null.
  const auto* q = f.error().get_if<EngineError::InvalidQuery>();
  if (q == nullptr) return "unexpected error kind: " + f.error().display();
  return "error: " + q->detail;
}

// Asks RE2 itself for its complaint about a pattern, so the expected messages follow the library
// in use and need not repeat its wording. The pattern has to be the one really compiled: with
// option i that includes the (?i) prefix.
std::string re2_error(const std::string& pattern) {
  RE2::Options o;
  // By default RE2 also logs a pattern it cannot parse, which would clutter the test output with
  // expected failures.
  o.set_log_errors(false);
  RE2 re(pattern, o);
  return re.error();
}

// The UTF-8 bytes of an em dash, spelled out so that the expected text does not depend on the
// encoding of the source.
const std::string kDash = "\xE2\x80\x94";
const std::string kPointError =
    "error: expected a point ([lon, lat], GeoJSON Point, or {lon, lat}), got ";

// Rows with one mistake pin the exact message; rows with several also pin the order of the checks.
// For [[1,200],-1] under $centerSphere the bad point is reported before the bad radius, and with
// two negative distances $maxDistance is reported before $minDistance. Reordering checks in the
// compiler therefore breaks rows here even if the same filters are refused.
TEST(CompileFilter, Table) {
  struct Case {
    // Strings and not plain character pointers, because some expected texts are put together at
    // run time from kPointError, kDash or re2_error.
    std::string filter;
    std::string want;
  };
  // Whether a field's object is a value or a set of operators depends on its keys. {"x":2} and {}
  // are compared as whole values, but {"$gt":1,"x":2} is an operator object and its x an unknown
  // operator. Operator names are case-sensitive, so $EQ is refused. A number too large for a
  // double, 1e400, compiles to null in $eq, while as a radius or a distance it is an error.
  const Case cases[] = {
      // Document shapes.
      {"{}", "ALL"},
      {R"({"a":{"$options":"i"}})", "ALL"},
      {R"({"a":{"$maxDistance":5,"$minDistance":1}})", "ALL"},
      {R"({"a":{"$gt":1,"$lt":5},"b":2})", "AND[a:gt(1), a:lt(5), b:eq(2)]"},
      {R"({"a":1})", "a:eq(1)"},
      {R"({"a":1.5,"b":null,"c":true,"d":"x"})",
       "AND[a:eq(1.5), b:eq(null), c:eq(true), d:eq('x')]"},
      {R"({"a":{"x":2}})", R"(a:eq('{"x":2}'))"},
      {R"({"a":{}})", "a:eq('{}')"},
      {R"({"a":[1,"x"]})", R"(a:eq('[1,"x"]'))"},
      {R"({"a.b":-0})", "a.b:eq(0)"},
      {R"({"":1})", ":eq(1)"},
      // A top-level key beginning with '$' is an operator or a mistake, never a field path.
      {R"({"$ro":[{"a":1}]})",
       "error: unknown top-level operator: $ro (the top level takes $and, $or, $nor and $expr)"},
      {R"({"a":1,"$foo":{"$gt":1}})",
       "error: unknown top-level operator: $foo (the top level takes $and, $or, $nor and $expr)"},
      {R"({"$":1})",
       "error: unknown top-level operator: $ (the top level takes $and, $or, $nor and $expr)"},
      {R"({"$AND":[]})",
       "error: unknown top-level operator: $AND (the top level takes $and, $or, $nor and $expr)"},
      {R"({"$or":[{"$where":"1"}]})",
       "error: unknown top-level operator: $where (the top level takes $and, $or, $nor and "
       "$expr)"},
      // ... and such a field is reached through $expr.
      {R"({"$expr":{"$eq":["$$foo",1]}})", "expr(eq,$$foo,1)"},
      {R"({"a.$b":1})", "a.$b:eq(1)"},
      {R"({"d":"2024-01-01"})", "d:eq(date(1704067200000))"},
      {R"({"d":{"$gt":"2024-01-01"}})", "d:gt(date(1704067200000))"},
      {R"({"a":{"$gt":1,"x":2}})", "error: unknown operator: x"},
      {R"({"a":{"$foo":1}})", "error: unknown operator: $foo"},
      {R"({"a":{"$EQ":1}})", "error: unknown operator: $EQ"},
      {"5", "error: query must be a JSON object"},
      {"[]", "error: query must be a JSON object"},
      {"null", "error: query must be a JSON object"},
      // Logical operators.
      {R"({"$and":[]})", "AND[]"},
      {R"({"$or":[]})", "OR[]"},
      {R"({"$nor":[]})", "NOR[]"},
      {R"({"$and":[{"a":1},{"b":2}]})", "AND[a:eq(1), b:eq(2)]"},
      {R"({"$or":[{"a":1},{}],"c":3})", "AND[OR[a:eq(1), ALL], c:eq(3)]"},
      {R"({"$nor":[{"a":{"$exists":true}}]})", "NOR[a:exists(true)]"},
      {R"({"$and":[5]})", "error: query must be a JSON object"},
      {R"({"$or":[{"a":1},[]]})", "error: query must be a JSON object"},
      {R"({"$and":{}})", "error: $and must be an array"},
      {R"({"$or":5})", "error: $or must be an array"},
      {R"({"$nor":null})", "error: $nor must be an array"},
      {R"({"$and":[{"a":{"$bad":1}}]})", "error: unknown operator: $bad"},
      // $expr.
      {R"({"$expr":{"$gt":["$a","$b"]}})", "expr(gt,$a,$b)"},
      {R"({"$expr":{"$eq":["$a",5]}})", "expr(eq,$a,5)"},
      {R"({"$expr":{"$ne":[1.5,"$x.y"]}})", "expr(ne,1.5,$x.y)"},
      {R"({"$expr":{"$gte":["$",""]}})", "expr(gte,$,'')"},
      {R"({"$expr":{"$lt":["2024-01-01",null]}})", "expr(lt,date(1704067200000),null)"},
      {R"({"$expr":{"$lte":[[1],{"a":1}]}})", R"(expr(lte,'[1]','{"a":1}'))"},
      {R"({"$expr":{"$gt":["$a",1]},"b":1})", "AND[expr(gt,$a,1), b:eq(1)]"},
      {R"({"$expr":[]})", "error: $expr must be an object"},
      {R"({"$expr":{}})", "error: $expr must contain exactly one comparison operator"},
      {R"({"$expr":{"$gt":["$a",5],"$lt":["$a",9]}})",
       "error: $expr must contain exactly one comparison operator"},
      {R"({"$expr":{"$add":["$a",5]}})", "error: $expr: unsupported operator: $add"},
      {R"({"$expr":{"gt":["$a",5]}})", "error: $expr: unsupported operator: gt"},
      {R"({"$expr":{"$gt":"$a"}})", "error: $expr operator value must be a 2-element array"},
      {R"({"$expr":{"$gt":["$a"]}})", "error: $expr operator value must have exactly 2 elements"},
      {R"({"$expr":{"$gt":[1,2,3]}})", "error: $expr operator value must have exactly 2 elements"},
      // Comparisons.
      {R"({"a":{"$eq":{"x":1}}})", R"(a:eq('{"x":1}'))"},
      {R"({"a":{"$ne":null}})", "a:ne(null)"},
      {R"({"a":{"$gte":"b","$lte":[]}})", "AND[a:gte('b'), a:lte('[]')]"},
      {R"({"a":{"$eq":1e400}})", "a:eq(null)"},
      // Lists.
      {R"({"a":{"$in":[3,1,3,1.0]}})", "a:in[1,3]"},
      {R"({"a":{"$in":[1.0,3,1]}})", "a:in[1.0,3]"},
      {R"({"a":{"$in":[]}})", "a:in[]"},
      {R"({"a":{"$nin":["b","a",null,"2024-01-01",true,"a"]}})",
       "a:nin[null,true,date(1704067200000),'a','b']"},
      {R"({"a":{"$all":["x","x",1,[2]]}})", "a:all['x','x',1,'[2]']"},
      {R"({"a":{"$in":5}})", "error: $in must be an array"},
      {R"({"a":{"$nin":{}}})", "error: $nin must be an array"},
      {R"({"a":{"$all":"x"}})", "error: $all must be an array"},
      // $exists, $type, $size.
      {R"({"a":{"$exists":false}})", "a:exists(false)"},
      {R"({"a":{"$exists":1}})", "error: $exists must be a boolean"},
      {R"({"a":{"$exists":"true"}})", "error: $exists must be a boolean"},
      {R"({"a":{"$type":"int"}})", "a:type(int)"},
      {R"({"a":{"$type":2}})", "error: $type must be a string"},
      // A type name it does not know is refused, not a condition that never holds.
      {R"({"a":{"$type":"strng"}})",
       "error: unknown $type name: strng (known: int, long, integer, double, number, string, "
       "object, array, bool, boolean, null)"},
      {R"({"a":{"$type":"Int"}})",
       "error: unknown $type name: Int (known: int, long, integer, double, number, string, "
       "object, array, bool, boolean, null)"},
      {R"({"a":{"$not":{"$type":""}}})",
       "error: unknown $type name:  (known: int, long, integer, double, number, string, object, "
       "array, bool, boolean, null)"},
      {R"({"a":{"$size":0}})", "a:size(0)"},
      {R"({"a":{"$size":18446744073709551615}})", "a:size(18446744073709551615)"},
      {R"({"a":{"$size":-1}})", "error: $size must be a non-negative integer"},
      {R"({"a":{"$size":-0}})", "error: $size must be a non-negative integer"},
      {R"({"a":{"$size":1.5}})", "error: $size must be a non-negative integer"},
      {R"({"a":{"$size":2.0}})", "error: $size must be a non-negative integer"},
      {R"({"a":{"$size":1e2}})", "error: $size must be a non-negative integer"},
      {R"({"a":{"$size":"2"}})", "error: $size must be a non-negative integer"},
      {R"({"a":{"$size":18446744073709551616}})", "error: $size must be a non-negative integer"},
      // $mod.
      {R"({"a":{"$mod":[3,1]}})", "a:mod(3,1)"},
      {R"({"a":{"$mod":[-1,-0]}})", "a:mod(-1,0)"},
      {R"({"a":{"$mod":[-9223372036854775808,9223372036854775807]}})",
       "a:mod(-9223372036854775808,9223372036854775807)"},
      {R"({"a":{"$mod":{}}})", "error: $mod must be an array [divisor, remainder]"},
      {R"({"a":{"$mod":[3]}})", "error: $mod must have exactly 2 elements [divisor, remainder]"},
      {R"({"a":{"$mod":[3,1,0]}})",
       "error: $mod must have exactly 2 elements [divisor, remainder]"},
      {R"({"a":{"$mod":[2.0,0]}})", "error: $mod divisor must be an integer"},
      {R"({"a":{"$mod":["2",0]}})", "error: $mod divisor must be an integer"},
      {R"({"a":{"$mod":[9223372036854775808,0]}})", "error: $mod divisor must be an integer"},
      {R"({"a":{"$mod":[0,"x"]}})", "error: $mod divisor must not be zero"},
      {R"({"a":{"$mod":[3,0.5]}})", "error: $mod remainder must be an integer"},
      // $regex.
      {R"({"a":{"$regex":"^ab"}})", "a:regex(/^ab/)"},
      {R"({"a":{"$regex":"^ab","$options":"xi"}})", "a:regex(/(?i)^ab/)"},
      {R"({"a":{"$options":"mi","$regex":"^ab"}})", "a:regex(/(?i)^ab/)"},
      {R"({"a":{"$regex":"^ab","$options":"msx"}})", "a:regex(/^ab/)"},
      {R"({"a":{"$regex":"^ab","$options":"I"}})", "a:regex(/^ab/)"},
      {R"({"a":{"$regex":"^ab","$options":["i"]}})", "a:regex(/^ab/)"},
      {R"({"a":{"$regex":5}})", "error: $regex must be a string"},
      {R"({"a":{"$regex":"("}})", "error: invalid regex: " + re2_error("(")},
      {R"x({"a":{"$regex":"a)","$options":"i"}})x", "error: invalid regex: " + re2_error("(?i)a)")},
      {R"({"a":{"$regex":"(?<=a)b"}})", "error: invalid regex: " + re2_error("(?<=a)b")},
      // $not.
      {R"({"a":{"$not":{"$gt":5}}})", "a:not[gt(5)]"},
      {R"({"a":{"$not":{"$gt":5,"$options":"i","$regex":"x"}}})", "a:not[gt(5),regex(/(?i)x/)]"},
      {R"({"a":{"$not":{"$not":{"$size":1}}}})", "a:not[not[size(1)]]"},
      {R"({"a":{"$not":5}})", "error: $not must be an object"},
      {R"({"a":{"$not":{}}})", "error: $not must contain at least one operator"},
      {R"({"a":{"$not":{"$options":"i"}}})", "error: $not must contain at least one operator"},
      {R"({"a":{"$not":{"x":1}}})", "error: unknown operator: x"},
      {R"({"a":{"$not":{"$gt":1,"$maxDistance":1}}})", "error: unknown operator: $maxDistance"},
      {R"({"a":{"$not":{"$in":1}}})", "error: $in must be an array"},
      // $elemMatch (element filters).
      {R"({"t":{"$elemMatch":{"$eq":"x"}}})", "t:elem{:eq('x')}"},
      {R"({"t":{"$elemMatch":"x"}})", "t:elem{:eq('x')}"},
      {R"({"t":{"$elemMatch":[1,2]}})", "t:elem{:eq('[1,2]')}"},
      {R"({"t":{"$elemMatch":{}}})", "t:elem{ALL}"},
      {R"({"t":{"$elemMatch":{"qty":{"$gt":5}}}})", "t:elem{qty:gt(5)}"},
      {R"({"t":{"$elemMatch":{"qty":5,"n":{"$in":[2,1]}}}})", "t:elem{AND[qty:eq(5), n:in[1,2]]}"},
      {R"({"t":{"$elemMatch":{"$gt":1,"$lt":5}}})", "t:elem{AND[:gt(1), :lt(5)]}"},
      {R"({"t":{"$elemMatch":{"$or":[{"$gt":5},3,{"q":1}],"$options":"i"}}})",
       "t:elem{OR[:gt(5), :eq(3), q:eq(1)]}"},
      {R"({"t":{"$elemMatch":{"$and":[],"$regex":"a","$options":"i"}}})",
       "t:elem{AND[AND[], :regex(/(?i)a/)]}"},
      {R"({"t":{"$elemMatch":{"$options":"i"}}})", "t:elem{ALL}"},
      {R"({"t":{"$elemMatch":{"$elemMatch":{"$gt":1}}}})", "t:elem{:elem{:gt(1)}}"},
      {R"({"t":{"$elemMatch":{"$and":5}}})", "error: $and must be an array"},
      {R"({"t":{"$elemMatch":{"$or":{}}}})", "error: $or must be an array"},
      {R"({"t":{"$elemMatch":{"$gt":1,"qty":5}}})", "error: unknown operator: qty"},
      {R"({"t":{"$elemMatch":{"$nor":[]}}})", "error: unknown operator: $nor"},
      {R"({"t":{"$elemMatch":{"$expr":{}}}})", "error: unknown operator: $expr"},
      {R"({"t":{"$elemMatch":{"$near":[0,0],"$maxDistance":5}}})",
       "error: unknown operator: $maxDistance"},
      {R"({"t":{"$elemMatch":{"$or":[{"$size":"x"}]}}})",
       "error: $size must be a non-negative integer"},
      {R"({"t":{"$elemMatch":{"q":{"$in":0}}}})", "error: $in must be an array"},
      // $geoWithin.
      {R"({"loc":{"$geoWithin":{"$centerSphere":[[1,2],0.5]}}})",
       "loc:within circle(1.0,2.0 r=3185504.4)"},
      {R"({"loc":{"$geoWithin":{"$centerSphere":[{"lon":1,"lat":2},-0]}}})",
       "loc:within circle(1.0,2.0 r=-0.0)"},
      {R"({"loc":{"$geoWithin":{"$box":[[0,0],[10,10]]}}})", "loc:within box(0.0,0.0,10.0,10.0)"},
      {R"({"loc":{"$geoWithin":{"$box":[[3,4],[3,4]]}}})", "loc:within box(3.0,4.0,3.0,4.0)"},
      // The first present of $centerSphere, $box, $geometry decides, whatever the member order.
      {R"({"loc":{"$geoWithin":{"$box":[[0,0],[1,1]],"$centerSphere":[[1,2],0]}}})",
       "loc:within circle(1.0,2.0 r=0.0)"},
      {R"({"loc":{"$geoWithin":{"$geometry":5,"$box":[[0,0],[1,1]]}}})",
       "loc:within box(0.0,0.0,1.0,1.0)"},
      {R"({"loc":{"$geoWithin":{"$center":[[0,0],1],"$geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]}}}})",
       "loc:within polygon(3 points, 0 holes)"},
      {R"({"loc":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":[[[0,0],[9,0],[9,9],[0,9]],[[1,1],[2,1],[2,2]]]}}}})",
       "loc:within polygon(4 points, 1 holes)"},
      {R"({"loc":{"$geoWithin":[]}})",
       "error: $geoWithin takes an object ($centerSphere, $box or $geometry Polygon)"},
      {R"({"loc":{"$geoWithin":{"$centerSphere":[[1,2]]}}})",
       "error: $centerSphere takes [[lon, lat], radius-in-radians]"},
      {R"({"loc":{"$geoWithin":{"$centerSphere":5}}})",
       "error: $centerSphere takes [[lon, lat], radius-in-radians]"},
      {R"({"loc":{"$geoWithin":{"$centerSphere":[[1,200],-1]}}})", kPointError + "[1,200]"},
      {R"({"loc":{"$geoWithin":{"$centerSphere":[[1,2],-1]}}})",
       "error: $centerSphere radius must be a non-negative number of radians"},
      {R"({"loc":{"$geoWithin":{"$centerSphere":[[1,2],"1"]}}})",
       "error: $centerSphere radius must be a non-negative number of radians"},
      {R"({"loc":{"$geoWithin":{"$centerSphere":[[1,2],1e400]}}})",
       "error: $centerSphere radius must be a non-negative number of radians"},
      {R"({"loc":{"$geoWithin":{"$box":[[0,0]]}}})",
       "error: $box takes [[minLon, minLat], [maxLon, maxLat]]"},
      {R"({"loc":{"$geoWithin":{"$box":{}}}})",
       "error: $box takes [[minLon, minLat], [maxLon, maxLat]]"},
      {R"({"loc":{"$geoWithin":{"$box":[[0,"x"],[1]]}}})", kPointError + R"([0,"x"])"},
      {R"({"loc":{"$geoWithin":{"$box":[[0,0],[1]]}}})", kPointError + "[1]"},
      {R"({"loc":{"$geoWithin":{"$box":[[10,10],[5,20]]}}})",
       "error: $box corners must be [min, max] (no antimeridian wrap)"},
      {R"({"loc":{"$geoWithin":{"$box":[[0,10],[5,9]]}}})",
       "error: $box corners must be [min, max] (no antimeridian wrap)"},
      {R"({"loc":{"$geoWithin":{"$geometry":"x"}}})",
       "error: $geoWithin $geometry must be a GeoJSON object"},
      {R"({"loc":{"$geoWithin":{"$geometry":{"type":"Point","coordinates":[0,0]}}}})",
       "error: $geoWithin $geometry supports Polygon, got Some(\"Point\") " + kDash +
           " use $centerSphere for circles"},
      {R"({"loc":{"$geoWithin":{"$geometry":{"coordinates":[]}}}})",
       "error: $geoWithin $geometry supports Polygon, got None " + kDash +
           " use $centerSphere for circles"},
      {R"({"loc":{"$geoWithin":{"$geometry":{"type":7}}}})",
       "error: $geoWithin $geometry supports Polygon, got None " + kDash +
           " use $centerSphere for circles"},
      {R"({"loc":{"$geoWithin":{"$geometry":{"type":"a\"b\\c"}}}})",
       "error: $geoWithin $geometry supports Polygon, got Some(\"a\\\"b\\\\c\") " + kDash +
           " use $centerSphere for circles"},
      {R"({"loc":{"$geoWithin":{"$geometry":{"type":"Polygon"}}}})",
       "error: Polygon needs a 'coordinates' array of rings"},
      {R"({"loc":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":[]}}}})",
       "error: Polygon needs at least an exterior ring"},
      {R"({"loc":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":[3]}}}})",
       "error: Polygon ring must be an array of [lon, lat] points"},
      {R"({"loc":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[0,0]]]}}}})",
       "error: Polygon ring needs at least 3 distinct points"},
      {R"({"loc":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],true]]}}}})",
       kPointError + "true"},
      {R"({"loc":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":[[[-90,0],[90.5,0],[0,1]]]}}}})",
       "error: Polygon spanning more than 180\xC2\xB0 of longitude is ambiguous " + kDash +
           " split it at the antimeridian"},
      {R"({"loc":{"$geoWithin":{"$center":[[0,0],1],"$polygon":[]}}})",
       "error: $geoWithin $center is not supported " + kDash +
           " use $centerSphere (spherical), $box, or $geometry Polygon"},
      {R"({"loc":{"$geoWithin":{"$polygon":[],"$center":[[0,0],1]}}})",
       "error: $geoWithin $center is not supported " + kDash +
           " use $centerSphere (spherical), $box, or $geometry Polygon"},
      {R"({"loc":{"$geoWithin":{"$polygon":[]}}})",
       "error: $geoWithin $polygon is not supported " + kDash +
           " use $centerSphere (spherical), $box, or $geometry Polygon"},
      {R"({"loc":{"$geoWithin":{}}})",
       "error: $geoWithin needs $centerSphere, $box or $geometry Polygon"},
      {R"({"loc":{"$geoWithin":{"$centersphere":[[0,0],1]}}})",
       "error: $geoWithin needs $centerSphere, $box or $geometry Polygon"},
      // $geoIntersects.
      {R"({"loc":{"$geoIntersects":{"$geometry":{"type":"Point","coordinates":[10,20]}}}})",
       "loc:within circle(10.0,20.0 r=0.0)"},
      {R"({"loc":{"$geoIntersects":{"$geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]]]}}}})",
       "loc:within polygon(3 points, 0 holes)"},
      {R"({"loc":{"$geoIntersects":[1,2]}})",
       R"(error: $geoIntersects takes {"$geometry": {...}})"},
      {R"({"loc":{"$geoIntersects":{}}})", R"(error: $geoIntersects takes {"$geometry": {...}})"},
      {R"({"loc":{"$geoIntersects":{"$geometry":[1,2]}}})",
       R"(error: $geoIntersects takes {"$geometry": {...}})"},
      {R"({"loc":{"$geoIntersects":{"$geometry":{"type":"LineString"}}}})",
       "error: $geoIntersects supports Polygon and Point geometries, got Some(\"LineString\")"},
      {R"({"loc":{"$geoIntersects":{"$geometry":{"coordinates":[1,2]}}}})",
       "error: $geoIntersects supports Polygon and Point geometries, got None"},
      {R"({"loc":{"$geoIntersects":{"$geometry":{"type":"Point","coordinates":[10,95]}}}})",
       kPointError + R"({"type":"Point","coordinates":[10,95]})"},
      {R"({"loc":{"$geoIntersects":{"$geometry":{"type":"Polygon","coordinates":5}}}})",
       "error: Polygon needs a 'coordinates' array of rings"},
      // $near, $nearSphere.
      {R"({"loc":{"$near":[10,20],"$maxDistance":500}})", "loc:near(10.0,20.0 max=500.0 min=-)"},
      {R"({"loc":{"$near":{"$geometry":{"type":"Point","coordinates":[10,20]},"$maxDistance":500}}})",
       "loc:near(10.0,20.0 max=500.0 min=-)"},
      {R"({"loc":{"$near":{"$geometry":{"type":"Point","coordinates":[10,20]}},"$maxDistance":500}})",
       "loc:near(10.0,20.0 max=- min=-)"},
      {R"({"loc":{"$minDistance":-0,"$nearSphere":{"lng":1,"lat":2}}})",
       "loc:near(1.0,2.0 max=- min=-0.0)"},
      {R"({"loc":{"$near":{"type":"Point","coordinates":[1,2]},"$minDistance":9,"$maxDistance":3}})",
       "loc:near(1.0,2.0 max=3.0 min=9.0)"},
      {R"({"loc":{"$near":{"$geometry":[1,2],"$minDistance":1.5}}})",
       "loc:near(1.0,2.0 max=- min=1.5)"},
      {R"({"loc":{"$near":[10,20],"$gt":1}})", "AND[loc:near(10.0,20.0 max=- min=-), loc:gt(1)]"},
      {R"({"loc":{"$near":[10,20],"$maxDistance":-1}})",
       "error: $maxDistance must be a non-negative number of meters"},
      {R"({"loc":{"$near":[10,20],"$maxDistance":"5"}})",
       "error: $maxDistance must be a non-negative number of meters"},
      {R"({"loc":{"$near":[10,20],"$minDistance":-1,"$maxDistance":-1}})",
       "error: $maxDistance must be a non-negative number of meters"},
      {R"({"loc":{"$nearSphere":{"$geometry":[1,2],"$minDistance":1e999}}})",
       "error: $minDistance must be a non-negative number of meters"},
      {R"({"loc":{"$near":[10,"20"],"$maxDistance":-1}})", kPointError + R"([10,"20"])"},
      {R"({"loc":{"$near":{"$geometry":{"type":"point","coordinates":[1,2]}}}})",
       kPointError + R"({"type":"point","coordinates":[1,2]})"},
      {R"({"loc":{"$near":5}})", kPointError + "5"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists the failing rows together, each
  // with its filter text.
  for (const auto& c : cases) EXPECT_EQ(compiled(c.filter), c.want) << c.filter;
}

// The table compares the bare detail; here the whole display text is checked, which puts "invalid
// query: " in front of it.
TEST(CompileFilter, ErrorsAreInvalidQuery) {
  auto f = compile_filter(json(R"({"a":{"$size":-1}})"));
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().is<EngineError::InvalidQuery>());
  EXPECT_EQ(f.error().display(), "invalid query: $size must be a non-negative integer");
}

// A change in the order of Condition::Kind fails here first. The rendering above depends on the
// numbers too, since it uses 0 to 5 as positions in its table of names.
TEST(CompileFilter, ConditionKindNumbers) {
  // Evaluators and the planner switch on these numbers.
  const std::pair<const char*, int> cases[] = {
      {R"({"a":{"$eq":1}})", 0},
      {R"({"a":{"$ne":1}})", 1},
      {R"({"a":{"$gt":1}})", 2},
      {R"({"a":{"$gte":1}})", 3},
      {R"({"a":{"$lt":1}})", 4},
      {R"({"a":{"$lte":1}})", 5},
      {R"({"a":{"$in":[]}})", 6},
      {R"({"a":{"$nin":[]}})", 7},
      {R"({"a":{"$exists":true}})", 8},
      {R"({"a":{"$regex":"x"}})", 9},
      {R"({"a":{"$elemMatch":{}}})", 10},
      {R"({"a":{"$not":{"$eq":1}}})", 11},
      {R"({"a":{"$all":[]}})", 12},
      {R"({"a":{"$size":1}})", 13},
      {R"({"a":{"$type":"int"}})", 14},
      {R"({"a":{"$mod":[2,1]}})", 15},
      {R"({"a":{"$geoWithin":{"$box":[[0,0],[1,1]]}}})", 16},
      {R"({"a":{"$near":[0,0]}})", 17},
  };
  for (const auto& [text, kind] : cases) {
    auto f = compile_filter(json(text));
    ASSERT_TRUE(f.has_value()) << text;
    // A lone condition compiles to a bare field filter. This has to hold before condition() is
    // read, hence ASSERT, which leaves the test at once.
    ASSERT_EQ(f->kind(), Filter::Kind::Field) << text;
    EXPECT_EQ(static_cast<int>(f->condition().kind), kind) << text;
  }
}

TEST(CompileFilter, ListCompilesInOrderAndStopsAtFirstFailure) {
  // The parsed JSON is a temporary that is gone after this statement, while the filters are used
  // further down, so they must own what they keep.
  auto ok = compile_filter_list(json(R"([{"a":1},{},{"b":{"$gt":2}}])").as_array());
  ASSERT_TRUE(ok.has_value());
  // Stops the test on a wrong size, since the lines below index the vector.
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ(show((*ok)[0]), "a:eq(1)");
  EXPECT_EQ(show((*ok)[1]), "ALL");
  EXPECT_EQ(show((*ok)[2]), "b:gt(2)");

  // Both entries are invalid with different messages. The 7 would give "query must be a JSON
  // object", so seeing the $in message shows that the first failure is the one returned.
  auto bad = compile_filter_list(json(R"([{"a":{"$in":1}},7])").as_array());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().get_if<EngineError::InvalidQuery>()->detail, "$in must be an array");
  // No filters in is a success with an empty list, not an error.
  EXPECT_TRUE(compile_filter_list({}).value().empty());
}

TEST(ParseFieldCondition, ReadsSiblingOptions) {
  const JsonValue ops = json(R"({"$regex":"ab","$options":"i","$maxDistance":10})");
  // The operator's value and the object it sits in are passed separately. The object is needed
  // because $regex takes its $options from there, which turns "ab" into "(?i)ab".
  auto re = parse_field_condition("$regex", *ops.get("$regex"), ops.as_object());
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(re->regex().pattern, "(?i)ab");
  // The operand here is not a member of ops at all. The point comes from the second argument, and
  // only the distance bound of 10 is looked up among the siblings.
  auto near = parse_field_condition("$near", json("[1,2]"), ops.as_object());
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(show(*near), "near(1.0,2.0 max=10.0 min=-)");
  // Called directly with $options, the parser refuses it as unknown. In a whole filter
  // {"a":{"$options":"i"}} compiles to ALL, so such companion keys have to be skipped before this
  // function is called.
  auto unknown = parse_field_condition("$options", json("\"i\""), ops.as_object());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().get_if<EngineError::InvalidQuery>()->detail,
            "unknown operator: $options");
}

TEST(ParseElementFilter, Shapes) {
  struct Case {
    const char* value;
    const char* want;
  };
  // Three forms are told apart. A non-object is an equality test on the element itself, an object
  // with plain keys is a filter on the element's members, and an object with operators tests the
  // element through an empty path. Inside $and the branches are read the same way again, so
  // [{"$gt":1},{"a":2}] gives one test of the element and one of its member a.
  const Case cases[] = {
      {"5", ":eq(5)"},
      {"null", ":eq(null)"},
      {"[1]", ":eq('[1]')"},
      {"{}", "ALL"},
      {R"({"a":1,"b":{"$lt":2}})", "AND[a:eq(1), b:lt(2)]"},
      {R"({"$gte":3})", ":gte(3)"},
      {R"({"$and":[{"$gt":1},{"a":2}],"$ne":9})", "AND[AND[:gt(1), a:eq(2)], :ne(9)]"},
  };
  for (const auto& c : cases) {
    auto f = parse_element_filter(json(c.value));
    ASSERT_TRUE(f.has_value()) << c.value;
    EXPECT_EQ(show(*f), c.want) << c.value;
  }
  // A plain object is a whole filter document, so its own rules apply.
  auto bad = parse_element_filter(json(R"({"a":{"$in":true}})"));
  // error() may be read only when there is no value, so this check has to stop the test before the
  // next line.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().get_if<EngineError::InvalidQuery>()->detail, "$in must be an array");
}

TEST(ToIndexValues, KeepsOrderAndDuplicates) {
  auto vs =
      to_index_values(json(R"([2,"a",2.0,null,{"k":[1]},"2024-01-01T00:00:00Z"])").as_array());
  // Nothing is sorted or merged at this stage: 2 and 2.0 are equal numbers and both remain, in the
  // places they had. The sorted, duplicate-free lists of $in and $nin must therefore come from a
  // later step.
  EXPECT_EQ(show(vs), R"([2,'a',2.0,null,'{"k":[1]}',date(1704067200000)])");
  EXPECT_TRUE(to_index_values({}).empty());
}

TEST(Regex, SearchIsUnanchoredAndShared) {
  auto f = compile_filter(json(R"({"name":{"$regex":"b.d","$options":"i"}})"));
  ASSERT_TRUE(f.has_value());
  const auto& re = f->condition().regex();
  // No anchors are implied, so the match may sit in the middle: "b.d" finds "BcD" inside
  // "xxaBcDyy", with case ignored through the i option.
  EXPECT_TRUE(re.search("xxaBcDyy"));
  EXPECT_TRUE(re.search("BED"));
  // The dot has to consume one character, and "bd" has none between its two letters.
  EXPECT_FALSE(re.search("bd"));
  EXPECT_FALSE(re.search(""));
  // Unicode-aware: one '.' spans one code point, and case folding reaches beyond ASCII.
  auto u = compile_filter(json(R"({"n":{"$regex":"^\u00c9.t\u00c9$","$options":"i"}})"));
  ASSERT_TRUE(u.has_value());
  // The text is four characters, é é t é, in seven bytes. The pattern is anchored at both ends, so
  // it matches only if the dot takes both bytes of the second é and the capital É folds to é.
  EXPECT_TRUE(u->condition().regex().search("\xC3\xA9\xC3\xA9t\xC3\xA9"));

  // A copy shares the one compiled pattern; concurrent searches on it are fine.
  const Filter copy = *f;
  // Equal addresses show that copying a filter does not compile its pattern a second time.
  EXPECT_EQ(copy.condition().regex().re.get(), re.re.get());
  std::vector<std::thread> threads;
  // One slot for each thread. Writes to different int elements do not conflict, so the counters
  // need no lock.
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // The match lies in the second word: "bed" fits "b.d", while "abd" has nothing between b and
      // d. Finding it takes an actual scan of the text, 500 times in each thread.
      for (int i = 0; i < 500; ++i) hits[t] += copy.condition().regex().search("abd bed") ? 1 : 0;
    });
  // Joining comes before the counters are read; without it the reads below would race with the
  // threads.
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 500);
}

TEST(Regex, PatternBeyondMemoryBudgetIsRefused) {
  // A thousand Unicode letter classes compile to far more than the budget allows.
  auto f = compile_filter(json(R"({"a":{"$regex":"\\pL{1000}"}})"));
  ASSERT_FALSE(f.has_value());
  const std::string detail = f.error().get_if<EngineError::InvalidQuery>()->detail;
  // The expected text comes from a compile with RE2's default memory limit in the helper, so the
  // filter compiler has to report the same error for this pattern.
  EXPECT_EQ(detail, "invalid regex: " + re2_error("\\pL{1000}"));
  // Confirms that size is the reason for the refusal. The comparison above would also pass if both
  // sides had rejected the syntax.
  EXPECT_NE(detail.find("too large"), std::string::npos) << detail;
}

// All the patterns of one filter share one memory budget: a thousand small patterns fit, a
// thousand patterns that each fit alone do not, and are refused with the compiler's own text.
TEST(Regex, PatternsOfOneFilterShareOneBudget) {
  // Builds {"$or":[{"name":{"$regex":...}}, ...]} with n branches. The branch number is appended
  // to the pattern, so the patterns differ and a cache of identical ones could not make a large
  // filter cheap.
  auto or_of = [](const std::string& pattern, int n) {
    JsonValue branches = JsonValue::array();
    for (int i = 0; i < n; ++i) {
      JsonValue cond = JsonValue::object();
      cond.as_object().set("$regex", JsonValue(pattern + std::to_string(i)));
      JsonValue field = JsonValue::object();
      field.as_object().set("name", std::move(cond));
      branches.as_array().push_back(std::move(field));
    }
    JsonValue q = JsonValue::object();
    q.as_object().set("$or", std::move(branches));
    return q;
  };
  EXPECT_TRUE(compile_filter(or_of("^user-[a-z]+-", 1000)).has_value());

  // Heavy enough that the sum matters, light enough that one fits: filters with 1 and with 8 such
  // patterns compile, and one with 1000 does not. The two small cases rule out that a single
  // pattern is already too large.
  const std::string heavy = "\\pL{12}";
  ASSERT_TRUE(compile_filter(or_of(heavy, 1)).has_value());
  ASSERT_TRUE(compile_filter(or_of(heavy, 8)).has_value());
  auto f = compile_filter(or_of(heavy, 1000));
  ASSERT_FALSE(f.has_value());
  const std::string detail = f.error().get_if<EngineError::InvalidQuery>()->detail;
  // Only the prefix and the "too large" part are compared, because the pattern at which the budget
  // runs out is not fixed by this test.
  EXPECT_TRUE(detail.starts_with("invalid regex: ")) << detail;
  EXPECT_NE(detail.find("too large"), std::string::npos) << detail;

  // The same holds under $elemMatch and $not, and for a list compiled at once.
  JsonValue nested = json(R"({"a":{"$elemMatch":{"$not":{"$regex":"x"}}}})");
  EXPECT_TRUE(compile_filter(nested).has_value());
  // Keeps its own copy of the branches, because the document or_of returns is a temporary that
  // ends with this statement.
  const JsonValue branches = or_of(heavy, 1000).as_object().find("$or")->as_array();
  EXPECT_FALSE(compile_filter_list(branches.as_array()).has_value());
  // The first eight entries of the refused list compile when passed alone, so it is the total over
  // the list that is limited.
  EXPECT_TRUE(compile_filter_list(std::span(branches.as_array()).first(8)).has_value());
}

// The search looks at field conditions and goes down into $and, in document order, and returns the
// first shape with its path. It does not enter $or, $nor, $not or $elemMatch: a document can match
// those without its own field lying in the shape, so the shape would not bound the results.
TEST(FilterGeoShape, FindsFirstGeoWithinUnderAndOnly) {
  struct Case {
    const char* filter;
    const char* want;  // "path shape" or <none>
  };
  // In the row with nested $and, the circle on p.q wins over the box on loc because the $and
  // member is written first, even though the circle sits two levels deeper. $near is passed over,
  // so the search goes on to x, while a $geoIntersects counts because it compiles to the same kind
  // of condition.
  const Case cases[] = {
      {R"({"loc":{"$geoWithin":{"$box":[[0,0],[1,1]]}}})", "loc within box(0.0,0.0,1.0,1.0)"},
      {R"({"a":1,"loc":{"$geoIntersects":{"$geometry":{"type":"Point","coordinates":[3,4]}}}})",
       "loc within circle(3.0,4.0 r=0.0)"},
      {R"({"$and":[{"b":1},{"$and":[{"p.q":{"$geoWithin":{"$centerSphere":[[0,0],0]}}}]}],"loc":{"$geoWithin":{"$box":[[0,0],[1,1]]}}})",
       "p.q within circle(0.0,0.0 r=0.0)"},
      {R"({"loc":{"$near":[0,0]},"x":{"$geoWithin":{"$box":[[0,0],[2,2]]}}})",
       "x within box(0.0,0.0,2.0,2.0)"},
      {R"({"loc":{"$near":[0,0]}})", "<none>"},
      {R"({"$or":[{"loc":{"$geoWithin":{"$box":[[0,0],[1,1]]}}}]})", "<none>"},
      {R"({"$nor":[{"loc":{"$geoWithin":{"$box":[[0,0],[1,1]]}}}]})", "<none>"},
      {R"({"loc":{"$not":{"$geoWithin":{"$box":[[0,0],[1,1]]}}}})", "<none>"},
      {R"({"t":{"$elemMatch":{"$geoWithin":{"$box":[[0,0],[1,1]]}}}})", "<none>"},
      {R"({"$expr":{"$eq":["$a",1]}})", "<none>"},
      {"{}", "<none>"},
  };
  for (const auto& c : cases) {
    auto f = compile_filter(json(c.filter));
    ASSERT_TRUE(f.has_value()) << c.filter;
    const auto found = filter_geo_shape(*f);
    std::string got = "<none>";
    // Wraps the found shape in a condition again so that the renderer above can print it, which is
    // where the word "within" in the expected text comes from.
    if (found) got = found->path + " " + show(Condition{Condition::Kind::GeoWithin, found->shape});
    EXPECT_EQ(got, c.want) << c.filter;
  }
}

}  // namespace
}  // namespace talvo
