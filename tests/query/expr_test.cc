/*
 * Turns JSON texts into expressions with parse_expression, evaluates them against a document with
 * eval_expression and compares the compact JSON of the result with a fixed text. Most operators go
 * through tables of EvalCase rows that run_table walks. Parse errors, date buckets, the number
 * writer and the text and truth helpers are checked by direct calls. A parsed expression keeps no
 * document, so one tree can be evaluated on many documents, and the last test does this from
 * several threads at once. Faults in the data give null at evaluation, while faults in the shape
 * of an expression are errors at parse time.
 */
#include "query/expr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

// The document the table evaluates against unless a case brings its own.
constexpr const char* kDoc =
    R"({"a":5,"b":2.5,"p":1.50,"s":"Hello","n":null,"arr":[1,2,3],"o":{"x":1},)"
    R"("t":"2024-05-06T10:11:12Z","big":9223372036854775807})";

// One row of a table. The fields are in the order a row is written, so a new field belongs at the
// end, with a default, or the existing rows change meaning.
struct EvalCase {
  const char* expr;
  const char* want;  // compact JSON of the result
  // Rows with two values get kDoc; a third value replaces the whole document and is not merged
  // into it.
  const char* doc = kDoc;
};

// A row that does not parse ends this function through ASSERT_TRUE, so the rows after it are not
// run; a wrong result is only recorded and the walk goes on. Both messages carry the expression
// text, as rows have no other name.
void run_table(std::span<const EvalCase> cases) {
  for (const auto& c : cases) {
    auto e = parse_expression(json(c.expr));
    ASSERT_TRUE(e) << c.expr << ": " << e.error();
    // Comparing text and not values makes the spelling of numbers part of the test: the literal
    // 1.50 must come back as 1.50, while {"$add":[1.50]} must give 1.5.
    EXPECT_EQ(to_json_compact(eval_expression(*e, json(c.doc))), c.want) << c.expr;
  }
}

// A path that leads nowhere is not an error. "$arr.7" asks for an eighth element of three, and
// "$s.x" steps into a string; both give null, just like a field that is absent, so a result of
// null does not tell which of these happened.
TEST(Expr, LiteralsAndFieldPaths) {
  const EvalCase cases[] = {
      // Literals keep their value exactly, number text included.
      {"1.50", "1.50"},
      {"-0", "-0"},
      {"1e400", "1e400"},
      {"null", "null"},
      {"true", "true"},
      {R"("abc")", R"("abc")"},
      {R"("")", R"("")"},
      // Array elements are not parsed: '$' strings and operator objects stay data.
      {R"(["$a",{"$add":[1,2]}])", R"(["$a",{"$add":[1,2]}])"},
      // Objects of several members, or whose one key does not begin with '$', are literal
      // objects, operator keys or not.
      {R"({"$add":[1,2],"x":1})", R"({"$add":[1,2],"x":1})"},
      {R"({"$mulitply":[1,2],"$add":1})", R"({"$mulitply":[1,2],"$add":1})"},
      {R"({"k":"$a"})", R"({"k":"$a"})"},
      {R"({"k":{"$add":[1]}})", R"({"k":{"$add":[1]}})"},
      {"{}", "{}"},
      // Field paths: objects by key, arrays by index, missing gives null.
      {R"("$a")", "5"},
      {R"("$p")", "1.50"},
      {R"("$o.x")", "1"},
      {R"("$arr.1")", "2"},
      {R"("$arr.7")", "null"},
      {R"("$missing")", "null"},
      {R"("$s.x")", "null"},
      // "$" alone is the member with the empty key.
      {R"("$")", "null"},
      {R"("$")", "7", R"({"":7})"},
  };
  run_table(cases);
}

// One operand that is not a finite number makes the whole result null; it is not skipped or taken
// as 0. The null then spreads outward: {"$add":[1e308,1e308]} overflows to null, so a $multiply
// around it gives null too. Empty lists give the neutral value, 0 for $add and 1 for $multiply.
// $mod takes the sign of the dividend, so -7 by 3 is -1 and 7 by -3 is 1.
TEST(Expr, Arithmetic) {
  // Sums are made in double, which shows in large integers. 9007199254740993 is 2^53+1 and has no
  // double of its own, so adding 0 gives 9007199254740992. "$big" is 2^63-1, which rounds up to
  // 2^63 as a double; the writer then saturates it back to 9223372036854775807, so it only seems
  // to pass through unchanged.
  const EvalCase cases[] = {
      {R"({"$add":[]})", "0"},
      {R"({"$multiply":[]})", "1"},
      {R"({"$add":[1,2]})", "3"},
      {R"({"$add":[1.5,1.5]})", "3"},
      {R"({"$add":["$a","$b"]})", "7.5"},
      {R"({"$add":["$a",{"$multiply":["$b",2]}]})", "10"},
      {R"({"$add":[0.1,0.2]})", "0.30000000000000004"},
      // Strings are never numbers; nor are null, booleans, missing fields or 1e400.
      {R"({"$add":[1,"2"]})", "null"},
      {R"({"$add":[1,"$missing"]})", "null"},
      {R"({"$add":[1,"$n"]})", "null"},
      {R"({"$add":[1,true]})", "null"},
      {R"({"$add":[1,1e400]})", "null"},
      {R"({"$add":[1,[2]]})", "null"},
      // The number writer: integers up to 2^63 (saturating), else shortest text with exponent.
      {R"({"$add":[1e308,1e308]})", "null"},
      {R"({"$add":[9007199254740993,0]})", "9007199254740992"},
      {R"({"$add":["$big",0]})", "9223372036854775807"},
      {R"({"$add":[9223372036854775808]})", "9223372036854775807"},
      {R"({"$add":[-9223372036854775808]})", "-9223372036854775808"},
      {R"({"$add":[-9223372036854775809]})", "-9223372036854775808"},
      {R"({"$add":[18446744073709551616]})", "1.8446744073709552e+19"},
      {R"({"$add":[1e20]})", "1e+20"},
      {R"({"$add":[1.5e-7]})", "1.5e-7"},
      {R"({"$add":[0.00001]})", "0.00001"},
      {R"({"$add":[1234567890123456.5]})", "1234567890123456.5"},
      {R"({"$add":[-0.0]})", "0"},
      {R"({"$add":[1.50]})", "1.5"},
      {R"({"$multiply":["$b",2]})", "5"},
      {R"({"$multiply":[1e200,1e200]})", "null"},
      // An overflow on the way stays null even when a later factor is zero.
      {R"({"$multiply":[1e200,1e200,0]})", "null"},
      {R"({"$multiply":[{"$add":[1e308,1e308]},0]})", "null"},
      {R"({"$subtract":[5,7.5]})", "-2.5"},
      {R"({"$subtract":[1,"x"]})", "null"},
      {R"({"$divide":[1,3]})", "0.3333333333333333"},
      {R"({"$divide":[6,3]})", "2"},
      {R"({"$divide":[1,0]})", "null"},
      {R"({"$divide":[1,-0.0]})", "null"},
      {R"({"$divide":[1e308,1e-10]})", "null"},
      {R"({"$divide":["$missing",2]})", "null"},
      {R"({"$mod":[7,3]})", "1"},
      {R"({"$mod":[-7,3]})", "-1"},
      {R"({"$mod":[7,-3]})", "1"},
      {R"({"$mod":[7.5,2]})", "1.5"},
      {R"({"$mod":[7,0]})", "null"},
      {R"({"$mod":["7",2]})", "null"},
      // A number computed inside another operator feeds it as a number.
      {R"({"$divide":[{"$subtract":[10,4]},{"$mod":[8,5]}]})", "2"},
      {R"({"$add":[{"$cond":[true,2,"x"]},1]})", "3"},
      {R"({"$add":[{"$ifNull":["$missing",4]},1]})", "5"},
      {R"({"$add":[{"$size":"$arr"},1]})", "4"},
      {R"({"$add":[{"$concat":["1"]},1]})", "null"},
  };
  run_table(cases);
}

// Operators read a decoded float (a double-form number) as the same operand as its text.
TEST(Expr, DoubleFormOperandsReadAsTheirText) {
  // The arithmetic expressions compare computed values. $toUpper and $concat copy the number's
  // spelling into their result, so they also catch a double that is written differently from its
  // text form.
  for (const char* expr :
       {R"({"$add":["$x",1]})", R"({"$multiply":["$x","$x"]})", R"({"$subtract":["$x",0.25]})",
        R"({"$toUpper":"$x"})", R"({"$concat":["$x","!"]})"}) {
    auto e = parse_expression(json(expr));
    ASSERT_TRUE(e) << expr;
    // These values lie where the two forms could part: a negative zero, sizes near a switch to
    // exponents, and 0.1f, which widens to about 0.10000000149011612 and not to 0.1.
    for (const double d : {0.5, -0.0, 1e16, 1e-7, static_cast<double>(0.1f)}) {
      // The first document holds the double itself and the second the text format_float makes of
      // it. Building them by hand matters, since parsing JSON text would not put a chosen double
      // into the tree. The two results are compared with each other, so no expected text is fixed
      // here.
      JsonValue dbl = JsonValue::object();
      dbl.as_object().set("x", JsonValue(JsonNumber::of_double(d)));
      JsonValue txt = JsonValue::object();
      txt.as_object().set("x", JsonValue::number(format_float(d)));
      EXPECT_EQ(to_json_compact(eval_expression(*e, dbl)),
                to_json_compact(eval_expression(*e, txt)))
          << expr << " " << d;
    }
  }
}

// Truth differs from being null. $cond takes 0, -0.0, "", null, a missing field and 1e400 as
// false, but "0", [] and {} as true. $ifNull looks for null only, so 0 and false are kept as they
// are. The object form of $cond accepts its keys in any order and ignores others, such as "note".
TEST(Expr, ConditionsAndNulls) {
  // In the else-if chain "$a" is 5: 5-5 is 0, so the first link fails and its else part is
  // evaluated; 5 mod 2 is 1, so that link gives "two". In the last but one $ifNull row 1/0 is
  // null, so the second operand is computed, giving 4.
  const EvalCase cases[] = {
      {R"({"$cond":[true,1,2]})", "1"},
      {R"({"$cond":[false,1,2]})", "2"},
      {R"({"$cond":[0,1,2]})", "2"},
      {R"({"$cond":[-0.0,1,2]})", "2"},
      {R"({"$cond":[0.5,1,2]})", "1"},
      {R"({"$cond":[1e400,1,2]})", "2"},
      {R"({"$cond":["",1,2]})", "2"},
      {R"({"$cond":["0",1,2]})", "1"},
      {R"({"$cond":[null,1,2]})", "2"},
      {R"({"$cond":["$missing",1,2]})", "2"},
      {R"({"$cond":[[],1,2]})", "1"},
      {R"({"$cond":[{},1,2]})", "1"},
      {R"({"$cond":{"if":"$a","then":"$s","else":"$b","note":1}})", R"("Hello")"},
      {R"({"$cond":{"else":"e","then":"t","if":false}})", R"("e")"},
      // An else-if chain, the condition of each link computed.
      {R"({"$cond":[{"$subtract":["$a",5]},"one",{"$cond":[{"$mod":["$a",2]},"two",)"
       R"({"$cond":[true,"three","four"]}]}]})",
       R"("two")"},
      // A condition that is itself a $cond.
      {R"({"$cond":[{"$cond":[false,1,0]},"then","else"]})", R"("else")"},
      // Only the chosen branch counts: the other may be anything.
      {R"({"$cond":[true,"$a",{"$divide":[1,0]}]})", "5"},
      {R"({"$ifNull":["$missing","d"]})", R"("d")"},
      {R"({"$ifNull":["$n",1]})", "1"},
      {R"({"$ifNull":[0,1]})", "0"},
      {R"({"$ifNull":[false,1]})", "false"},
      {R"({"$ifNull":["$o",1]})", R"({"x":1})"},
      {R"({"$ifNull":[{"$divide":[1,0]},{"$add":[2,2]}]})", "4"},
      {R"({"$ifNull":["$missing","$n"]})", "null"},
  };
  run_table(cases);
}

// Values that are not strings are first turned into text, and null stays null. Numbers keep their
// own spelling, so "$p" joins as 1.50, and an array becomes its compact JSON, which $toUpper then
// changes as text. Case mapping can change the length (ß becomes SS) and depends on position: a Σ
// that ends a word becomes ς. $trim removes Unicode white space, and its "chars" member has no
// effect.
TEST(Expr, Strings) {
  // $substr treats its two numbers differently. An unusable start (-1, "1", 1e400) counts as 0, so
  // the text is cut from its beginning, but an unusable length gives "". Fractions are cut off:
  // 1.9 and 2.9 act as 1 and 2, so "hello" gives "el". A length past the end stops at the end, and
  // huge values must not wrap round. $split scans from the left without overlap, so "aaa" by "aa"
  // is "" and "a"; an empty separator matches at all four boundaries of "abc", which makes five
  // pieces.
  const EvalCase cases[] = {
      {R"({"$concat":[]})", R"("")"},
      {R"({"$concat":["a","$missing"]})", "null"},
      {R"({"$concat":["a",null]})", "null"},
      {R"({"$concat":["x",5,true]})", R"("x5true")"},
      {R"({"$concat":["$s","-","$p","-","$b"]})", R"("Hello-1.50-2.5")"},
      {R"({"$concat":[[1,"b"],{"k":"$a"}]})", R"("[1,\"b\"]{\"k\":\"$a\"}")"},
      {R"({"$concat":["$o","$arr"]})", R"("{\"x\":1}[1,2,3]")"},
      {R"({"$toUpper":12})", R"("12")"},
      {R"({"$toUpper":true})", R"("TRUE")"},
      {R"({"$toLower":null})", "null"},
      {R"({"$toLower":"$missing"})", "null"},
      {R"({"$toLower":"$s"})", R"("hello")"},
      {R"({"$toUpper":"straße"})", R"("STRASSE")"},
      {R"({"$toLower":"ΟΔΟΣ ΟΔΟΣ."})", R"("οδος οδος.")"},
      {R"({"$toLower":"ÀÉÎ İ"})", R"("àéî i̇")"},
      {R"({"$toUpper":["a"]})", R"("[\"A\"]")"},
      {R"({"$trim":"  hi  "})", R"("hi")"},
      {"{\"$trim\":\"\\t\\u00a0\\u3000 h i\\u2029\\n\\u0085\"}", R"("h i")"},
      {"{\"$trim\":\"\\u200bx\\u200b\"}", "\"\u200bx\u200b\""},  // ZWSP is not White_Space
      {R"({"$trim":{"input":"  x ","chars":"x"}})", R"("x")"},
      {R"({"$trim":{"input":{"$concat":[" a"," "]}}})", R"("a")"},
      {R"({"$trim":5})", R"("5")"},
      {R"({"$trim":null})", "null"},
      {R"({"$trim":"   "})", R"("")"},
      // $substr counts characters (scalar values), not bytes.
      {R"({"$substr":["héllo",1,3]})", R"("éll")"},
      {R"({"$substr":["a😀b😀c",1,3]})", R"("😀b😀")"},
      {R"({"$substr":["hello",10,2]})", R"("")"},
      {R"({"$substr":["hello",5,1]})", R"("")"},
      {R"({"$substr":["hello",1,-1]})", R"("")"},
      {R"({"$substr":["hello",1,"2"]})", R"("")"},
      {R"({"$substr":["hello",1,0]})", R"("")"},
      {R"({"$substr":["hello",-1,2]})", R"("he")"},
      {R"({"$substr":["hello","1",2]})", R"("he")"},
      {R"({"$substr":["hello",1e400,2]})", R"("he")"},
      {R"({"$substr":["hello",1.9,2.9]})", R"("el")"},
      {R"({"$substr":["hello",3,1e300]})", R"("lo")"},
      {R"({"$substr":["hello",18446744073709551615,18446744073709551615]})", R"("")"},
      {R"({"$substr":[12345,1,2]})", R"("23")"},
      {R"({"$substr":[null,0,1]})", "null"},
      {R"({"$substr":["$missing",0,1]})", "null"},
      {R"({"$split":["a,b,,c",","]})", R"(["a","b","","c"])"},
      {R"({"$split":[",a,",","]})", R"(["","a",""])"},
      {R"({"$split":["",","]})", R"([""])"},
      {R"({"$split":["aaa","aa"]})", R"(["","a"])"},
      {R"({"$split":["a::b","::"]})", R"(["a","b"])"},
      {R"({"$split":["abc",""]})", R"(["","a","b","c",""])"},
      {R"({"$split":["é€",""]})", R"(["","é","€",""])"},
      // The empty text has one boundary, so one match: two empty pieces.
      {R"({"$split":["",""]})", R"(["",""])"},
      {R"({"$split":[123,2]})", R"(["1","3"])"},
      {R"({"$split":["a","$missing"]})", "null"},
      {R"({"$split":[null,","]})", "null"},
  };
  run_table(cases);
}

// $dayOfWeek counts from Sunday as 1 to Saturday as 7: 2024-06-02 is a Sunday and 2024-06-01 a
// Saturday. The parts are read from strings only, so a number of milliseconds gives null, and so
// does "2024-05", which is too short for a date. The hour needs the 'T' after the date: with a
// space there the result is 0, not null.
TEST(Expr, DatePartsAndSize) {
  const EvalCase cases[] = {
      {R"({"$year":"$t"})", "2024"},
      {R"({"$month":"$t"})", "5"},
      {R"({"$dayOfMonth":"$t"})", "6"},
      {R"({"$hour":"$t"})", "10"},
      {R"({"$minute":"$t"})", "11"},
      {R"({"$second":"$t"})", "12"},
      {R"({"$dayOfWeek":"$t"})", "2"},
      {R"({"$dayOfWeek":"2024-06-01"})", "7"},
      {R"({"$dayOfWeek":"2024-06-02"})", "1"},
      // Fixed byte positions, no checks of separators or ranges, no zone conversion.
      {R"({"$month":"2024/13/01"})", "13"},
      {R"({"$dayOfMonth":"2024-01-45"})", "45"},
      {R"({"$hour":"2024-05-06 10:11:12"})", "0"},
      {R"({"$hour":"2024-05-06T23:11:12-05:00"})", "23"},
      {R"({"$year":"-001-01-01"})", "-1"},
      {R"({"$year":1714990272000})", "null"},
      {R"({"$year":"2024-05"})", "null"},
      {R"({"$year":"$missing"})", "null"},
      // A one-operand operator takes an array as a literal array.
      {R"({"$size":[1,2]})", "2"},
      {R"({"$size":[]})", "0"},
      {R"({"$size":"$arr"})", "3"},
      {R"({"$size":"abc"})", "null"},
      {R"({"$size":"$o"})", "null"},
      {R"({"$size":"$missing"})", "null"},
      {R"({"$year":["2024-01-01"]})", "null"},
  };
  run_table(cases);
}

// Unlike the date parts above, buckets accept milliseconds since 1970 as well as date strings.
// 1714990272000 is 10:11:12 on 2024-05-06, so an hour bucket starts at 10:00. Times before 1970
// must round down and not toward zero: -1 belongs to the minute that starts at 23:59:00 on the day
// before. Input that is not a usable time gives null, including the lowest 64-bit integer.
TEST(Expr, DateBucketGivesTheStartLabelOfItsInterval) {
  const struct {
    TimeInterval interval;
    const char* doc;
    const char* want;
  } cases[] = {
      {TimeInterval::fixed(86400), kDoc, R"("2024-05-06T00:00:00Z")"},
      {TimeInterval::fixed(3600), R"({"t":1714990272000})", R"("2024-05-06T10:00:00Z")"},
      {TimeInterval::month(), R"({"t":"2024-05-06"})", R"("2024-05-01T00:00:00Z")"},
      {TimeInterval::year(), R"({"t":"2024-05-06 10:11:12"})", R"("2024-01-01T00:00:00Z")"},
      {TimeInterval::fixed(60), R"({"t":-1})", R"("1969-12-31T23:59:00Z")"},
      {TimeInterval::fixed(60), R"({"t":"20240506"})", "null"},
      {TimeInterval::fixed(60), R"({"t":true})", "null"},
      {TimeInterval::fixed(60), R"({})", "null"},
      {TimeInterval::year(), R"({"t":-9223372036854775808})", "null"},
  };
  for (const auto& c : cases) {
    // The bucket is built directly from its parts, with no JSON text to parse. The path is given
    // here without the leading '$' that JSON expressions use.
    const Expr e = Expr::date_bucket(c.interval, Expr::field_path("t"));
    EXPECT_EQ(to_json_compact(eval_expression(e, json(c.doc))), c.want) << c.doc;
  }
}

// The order of checks is part of what is tested: the kind of the argument comes first, then the
// number of operands, then the operands themselves from left to right. So {"$ifNull":"$a"} asks
// for an array, while {"$ifNull":[]} asks for exactly 2 arguments.
TEST(Expr, ParseMessages) {
  const struct {
    const char* expr;
    const char* message;
  } cases[] = {
      {R"({"$add":1})", "$add requires an array"},
      {R"({"$multiply":{"a":1}})", "$multiply requires an array"},
      {R"({"$concat":"x"})", "$concat requires an array"},
      {R"({"$subtract":5})", "$subtract requires an array"},
      {R"({"$subtract":[1]})", "$subtract requires exactly 2 arguments"},
      {R"({"$divide":null})", "$divide requires an array"},
      {R"({"$divide":[1,2,3]})", "$divide requires exactly 2 arguments"},
      {R"({"$ifNull":"$a"})", "$ifNull requires an array"},
      {R"({"$ifNull":[]})", "$ifNull requires exactly 2 arguments"},
      {R"({"$mod":true})", "$mod requires an array"},
      {R"({"$mod":[1]})", "$mod requires exactly 2 arguments"},
      {R"({"$split":"a,b"})", "$split requires an array"},
      {R"({"$split":["a"]})", "$split requires exactly 2 arguments"},
      {R"({"$substr":"abc"})", "$substr requires an array"},
      {R"({"$substr":["abc",1]})", "$substr requires exactly 3 arguments"},
      {R"({"$cond":[true,1]})", "$cond requires array [if,then,else] or object {if,then,else}"},
      {R"({"$cond":"x"})", "$cond requires array [if,then,else] or object {if,then,else}"},
      {R"({"$cond":{"then":1,"else":2}})", "$cond requires 'if' field"},
      {R"({"$cond":{"if":true,"else":2}})", "$cond requires 'then' field"},
      {R"({"$cond":{"if":true,"then":1}})", "$cond requires 'else' field"},
      // A missing key is found before any operand is parsed.
      {R"({"$cond":{"if":{"$add":1},"then":1}})", "$cond requires 'else' field"},
      {R"({"$trim":{"chars":" "}})", "$trim requires 'input' field"},
      // An operator object given straight to $trim is read as its object form.
      {R"({"$trim":{"$concat":["a"]}})", "$trim requires 'input' field"},
      // An error inside an operand comes back unchanged, the first one in order.
      {R"({"$add":[1,{"$divide":1},{"$mod":1}]})", "$divide requires an array"},
      {R"({"$toLower":{"$substr":[1]}})", "$substr requires exactly 3 arguments"},
      {R"({"$cond":[{"$split":1},1,{"$add":1}]})", "$split requires an array"},
      // A one-member object whose key begins with '$' and names no operator is a mistake, not
      // data: operators of other places, case slips and typos, at the top or in an operand.
      {R"({"$mulitply":["$p",2]})", "unknown expression operator '$mulitply'"},
      {R"({"$ADD":[1]})", "unknown expression operator '$ADD'"},
      {R"({"$sum":"$a"})", "unknown expression operator '$sum'"},
      {R"({"$slice":["$a",2]})", "unknown expression operator '$slice'"},
      {R"({"$":1})", "unknown expression operator '$'"},
      {R"({"$cond":{"if":{"$gt":["$a",1]},"then":1,"else":2}})",
       "unknown expression operator '$gt'"},
      {R"({"$add":[1,{"$round":["$b",1]}]})", "unknown expression operator '$round'"},
  };
  for (const auto& c : cases) {
    auto e = parse_expression(json(c.expr));
    // This must stop the test, as the lines below read the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(e) << c.expr;
    const auto* p = e.error().get_if<EngineError::InvalidPipeline>();
    ASSERT_NE(p, nullptr) << c.expr << ": " << e.error();
    EXPECT_EQ(p->detail, c.message) << c.expr;
    // Pins the number of this error kind, so adding or moving kinds ahead of it fails here.
    EXPECT_EQ(e.error().index(), 11u);
    // The detail holds the bare message; the prefix is added only for display.
    EXPECT_EQ(e.error().display(), std::string("invalid pipeline: ") + c.message);
  }

  // The list parser reports the first bad element and drops the good ones before it: the third
  // element's $add error comes back, not the $mod error of the fourth.
  auto list = parse_expression_list(json(R"([1,"$a",{"$add":"x"},{"$mod":1}])").as_array());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().display(), "invalid pipeline: $add requires an array");
}

// A whole number from -2^63 to 2^63 is written with plain digits, and 2^63 itself becomes
// 9223372036854775807, the largest signed 64-bit value. Beyond that the shortest text with an
// exponent is used, as for -1e19. Doubles near 1e16 are 2 apart, so 1e16 + 0.5 is already 1e16
// before the call. Infinities and NaN have no JSON number and give null.
TEST(Expr, NumberFromDouble) {
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {3.0, "3"},
      {-2.5, "-2.5"},
      {9223372036854775808.0, "9223372036854775807"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {-1e19, "-1e+19"},
      {1e20, "1e+20"},
      {1e16 + 0.5, "10000000000000000"},
      {123456789012345.67, "123456789012345.67"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-5, "0.00001"},
      {1e308 * 10, "null"},
      {-HUGE_VAL, "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_compact(number_from_double(c.x)), c.want) << c.x;
}

// Every number text an operator reads gives the double the general reader gives: short decimals
// take a quicker road, which must land on the same value.
TEST(Expr, NumberOperandsReadAsTheirDouble) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // Hand-picked texts for cases the random ones below do not make, such as exponents and a value
  // too small for a double, along with decimals of 15 and 16 digits.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "0.5",
                                    "-0.0",
                                    "1e-400",
                                    "1E2",
                                    "2.5e-3",
                                    "1e308",
                                    "1e-7",
                                    "123456789012345",
                                    "0.1",
                                    "0.7",
                                    "9.95",
                                    "1.005",
                                    "123456789012345.6",
                                    "1234567890123456",
                                    "0.000000000000001",
                                    "4.35"};
  for (int i = 0; i < 20000; ++i) {
    // From 1 to 17 digits, so that both short decimals and ones with more digits than a double can
    // keep exactly are covered.
    const int digits = 1 + static_cast<int>(rng() % 17);
    std::string t = rng() % 2 ? "-" : "";
    std::string ds;
    for (int d = 0; d < digits; ++d) ds.push_back(static_cast<char>('0' + rng() % 10));
    // JSON allows no leading zeros, so they are cut: "0042" becomes "42". When all digits are zero
    // the last one stays, so "000" becomes "0" and the text is not empty.
    ds = ds.substr(ds.find_first_not_of('0') == std::string::npos ? ds.size() - 1
                                                                  : ds.find_first_not_of('0'));
    // The point may fall on either end. With "42", 0 gives "0.42", 1 gives "4.2" and 2 leaves the
    // integer "42", since JSON allows neither ".42" nor "42.".
    const size_t point = rng() % (ds.size() + 1);
    if (point > 0 && point < ds.size()) ds.insert(point, ".");
    if (point == 0) ds = "0." + ds;
    texts.push_back(t + ds);
  }
  // Read from the document, where operands are read on every evaluation.
  auto e = parse_expression(json(R"({"$add":["$x"]})"));
  ASSERT_TRUE(e);
  for (const std::string& t : texts) {
    const JsonValue doc = json(R"({"x":)" + t + "}");
    // Dereferenced without a check, so a text added to the list must have a finite double value.
    const double want = *doc.get("x")->as_f64();
    // Adding a single operand changes nothing, and both sides end in the same number format, so a
    // difference comes from how the operand was read. The sign of zero is not covered, because
    // -0.0 is written as 0.
    EXPECT_EQ(to_json_compact(eval_expression(*e, doc)), to_json_compact(number_from_double(want)))
        << t;
  }
}

// Null has no text at all, which differs from an empty text. Strings come out without quotes,
// while objects and arrays become compact JSON with the spaces removed.
TEST(Expr, ValueToTextAndTruth) {
  EXPECT_EQ(value_to_text(json("null")), std::nullopt);
  EXPECT_EQ(value_to_text(json("false")), "false");
  EXPECT_EQ(value_to_text(json("1.50")), "1.50");
  EXPECT_EQ(value_to_text(json(R"("x")")), "x");
  EXPECT_EQ(value_to_text(json(R"({"a":[1, {"b":"c"}]})")), R"({"a":[1,{"b":"c"}]})");

  for (const char* t : {"true", "1", "-0.5", "\"0\"", "[]", "{}", "[0]"})
    EXPECT_TRUE(is_truthy(json(t))) << t;
  // Zero is judged by value and not by spelling, so "0e5" is false as well.
  for (const char* t : {"false", "null", "0", "-0", "0.0", "0e5", "1e400", "\"\""})
    EXPECT_FALSE(is_truthy(json(t))) << t;
}

TEST(Expr, OneTreeServesManyThreadsAndDocuments) {
  // Parsed once and then shared by the threads without a lock, so evaluation must not write to the
  // tree.
  auto e = parse_expression(json(R"({"$concat":[{"$toUpper":"$s"},"-",{"$add":["$a",1]}]})"));
  ASSERT_TRUE(e);
  std::vector<std::thread> threads;
  // The threads only count mistakes here; the check itself is made in the test's own thread after
  // they end.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The loop changes t while threads run, so each takes its own copy. The rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The numbers of two threads do not overlap, so a value leaking from one evaluation into
        // another shows up as a wrong result. With t 2 and i 5 the document has 2005 and the
        // answer must be "AB-2006".
        const JsonValue doc = json(R"({"s":"ab","a":)" + std::to_string(t * 1000 + i) + "}");
        const JsonValue want = JsonValue("AB-" + std::to_string(t * 1000 + i + 1));
        if (!(eval_expression(*e, doc) == want)) ++wrong;
      }
    });
  }
  // Joining must come before the counter is read, or late mistakes would be missed; a thread still
  // joinable when the vector is destroyed would also end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace talvo
