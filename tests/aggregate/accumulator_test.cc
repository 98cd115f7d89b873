/*
 * Checks accumulators as a pipeline: JSON text is parsed into an accumulator, an initial state is
 * made from it, documents are folded into that state one at a time, and the state is finalised
 * into a JSON value. The fold table runs that whole path and compares compact JSON text. Other
 * tests stop at one step: the initial states, the percentile arithmetic, the parser's messages and
 * accepted forms, and the reading of numeric input. Expected values are text wherever the written
 * form of a number matters, since 1 and 1.0 are different results here.
 */
#include "aggregate/accumulator.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

// Every document of `docs` (a JSON array text) folded into a fresh state of `acc`, finalised.
std::string fold(const char* acc, const char* docs) {
  // Uses EXPECT rather than ASSERT because the function returns a string, and gtest's ASSERT
  // macros only work in functions returning void. The explicit return below then keeps the failed
  // result from being dereferenced; its placeholder matches no expected value, so the row fails
  // and the table goes on.
  auto parsed = parse_accumulator(json(acc));
  EXPECT_TRUE(parsed) << acc << ": " << parsed.error();
  if (!parsed) return "<parse error>";
  AccumulatorState state = init_accumulator_state(*parsed);
  // Held in a local so that the array outlives the loop; a temporary inside the range expression
  // could be destroyed before the first iteration.
  const JsonValue list = json(docs);
  for (const JsonValue& doc : list.as_array()) accumulate_document(state, *parsed, doc);
  // Finalising consumes the state, so nothing may be folded into it afterwards.
  return to_json_compact(finalize_accumulator(std::move(state)));
}

// One row: the accumulator, the array of documents and the exact compact JSON expected. The
// comparison is by text, so member order, array order and 1 against 1.0 all count.
struct FoldCase {
  const char* acc;
  const char* docs;
  const char* want;
};

TEST(Accumulator, FoldTable) {
  // Two overflow rows look alike but differ: 1e308 twice are both finite and only their sum
  // overflows, giving null, while 1e400 is not finite by itself, so it is skipped and the other
  // value, 2, remains. For percentiles the rank is p * (n - 1): with samples 10, 20, 30 and p 0.9
  // it is 1.8, hence 20 + 0.8 * 10 = 28. Results come in the order of p, not sorted.
  const FoldCase cases[] = {
      // $sum: numbers only, numeric strings and booleans skipped; doubles written by the number
      // rule, overflow null.
      {R"({"$sum": 1})", R"([{}, {}, {"x": 5}])", "3"},
      {R"({"$sum": "$x"})", R"([{"x": 1}, {"x": "2"}, {"x": true}, {}])", "1"},
      {R"({"$sum": "$x"})", R"([{"x": "1"}, {"x": "2"}])", "0"},
      {R"({"$sum": "$x"})", R"([{"x": 1}, {"x": 2.5}, {}])", "3.5"},
      {R"({"$sum": "$x"})", R"([{"x": 1.5}, {"x": 2.5}])", "4"},
      {R"({"$sum": "$x"})", R"([{"x": 0.1}, {"x": 0.2}])", "0.30000000000000004"},
      {R"({"$sum": "$x"})", R"([{"x": 1e308}, {"x": 1e308}])", "null"},
      {R"({"$sum": "$x"})", R"([{"x": 1e400}, {"x": 2}])", "2"},
      {R"({"$sum": "$x"})", R"([])", "0"},
      {R"({"$sum": "$a.b"})", R"([{"a": {"b": 2}}, {"a": [1]}, {"a": {"b": -5}}])", "-3"},
      {R"({"$sum": {"$multiply": ["$x", 2]}})", R"([{"x": 1}, {"x": "s"}, {"x": 3}])", "8"},
      // $avg: only numeric values count.
      {R"({"$avg": "$x"})", R"([{"x": "a"}, {}, {"x": null}])", "null"},
      {R"({"$avg": "$x"})", R"([])", "null"},
      {R"({"$avg": "$x"})", R"([{"x": 1}, {"x": 2}, {"x": "9"}])", "1.5"},
      {R"({"$avg": "$x"})", R"([{"x": 2}, {"x": 4}])", "3"},
      // $min/$max: null and missing skipped, IndexValue order, ties keep the earlier value.
      {R"({"$min": "$x"})", R"([{"x": null}, {"x": 3}, {"x": "a"}, {"x": false}])", "false"},
      {R"({"$max": "$x"})", R"([{"x": null}, {"x": 3}, {"x": "a"}, {"x": false}])", "\"a\""},
      {R"({"$min": "$x"})", R"([{"x": 3}, {"x": null}, {"x": "a"}, {}])", "3"},
      {R"({"$min": "$x"})", R"([{"x": "a"}, {"x": 3}])", "3"},
      {R"({"$min": "$x"})", R"([{"x": 1.0}, {"x": 1}])", "1.0"},
      {R"({"$max": "$x"})", R"([{"x": 1}, {"x": 1.0}])", "1"},
      {R"({"$max": "$x"})", R"([{"x": 1.0}, {"x": 1}])", "1.0"},
      {R"({"$min": "$x"})", R"([{}, {"x": null}])", "null"},
      {R"({"$max": "$t"})", R"([{"t": "2024-01-02"}, {"t": "2024-01-01T23:00:00Z"}])",
       "\"2024-01-02\""},
      {R"({"$max": "$x"})", R"([{"x": [1]}, {"x": 99}])", "[1]"},
      // $count ignores its argument and counts every document.
      {R"({"$count": {}})", R"([{}, {"x": null}, {"x": 1}])", "3"},
      {R"({"$count": null})", R"([])", "0"},
      // $first/$last keep a null or a missing field as null.
      {R"({"$first": "$x"})", R"([{}, {"x": 1}, {"x": 2}])", "null"},
      {R"({"$first": "$x"})", R"([{"x": {"a": [1]}}, {"x": 2}])", "{\"a\":[1]}"},
      {R"({"$last": "$x"})", R"([{"x": 1}, {}])", "null"},
      {R"({"$last": "$x"})", R"([{}, {"x": 2}])", "2"},
      {R"({"$first": "$x"})", R"([])", "null"},
      // $push keeps everything; $addToSet drops JSON-equal values only.
      {R"({"$push": "$x"})", R"([{}, {}])", "[null,null]"},
      {R"({"$push": "$x"})", R"([{"x": 1}, {"x": 1}])", "[1,1]"},
      {R"({"$addToSet": "$x"})", R"([{}, {}])", "[null]"},
      {R"({"$addToSet": "$x"})", R"([{"x": 1}, {"x": 1.0}, {"x": 1}])", "[1,1.0]"},
      {R"({"$addToSet": "$x"})", R"([{"x": 1}, {"x": 1}, {"x": 1.0}, {"x": {"a": 1}}])",
       "[1,1.0,{\"a\":1}]"},
      {R"({"$addToSet": "$x"})", R"([{"x": {"a": 1, "b": 2}}, {"x": {"b": 2, "a": 1}}])",
       "[{\"a\":1,\"b\":2}]"},
      {R"({"$addToSet": {"$toUpper": "$s"}})", R"([{"s": "a"}, {"s": "A"}, {"s": "b"}])",
       "[\"A\",\"B\"]"},
      // $percentile: linear interpolation between the closest ranks, null without samples.
      {R"({"$percentile": {"input": "$x", "p": [0.5]}})",
       R"([{"x": 4}, {"x": 1}, {"x": 3}, {"x": 2}])", "[2.5]"},
      {R"({"$percentile": {"input": "$x", "p": [0, 1]}})", R"([{"x": 7}])", "[7,7]"},
      {R"({"$percentile": {"input": "$x", "p": [0.9, 0, 1, 0.5]}})",
       R"([{"x": 30}, {"x": 10}, {"x": "40"}, {"x": 20}])", "[28,10,30,20]"},
      {R"({"$percentile": {"input": "$x", "p": [0.5, 0.9]}})", R"([{"x": "1"}, {}])",
       "[null,null]"},
      {R"({"$percentile": {"input": "$x", "p": [0.25]}})", R"([{"x": 1}, {"x": 2}])", "[1.25]"},
  };
  // A failing row does not stop the loop, so one run reports every row that broke.
  for (const auto& c : cases) EXPECT_EQ(fold(c.acc, c.docs), c.want) << c.acc << " over " << c.docs;
}

// The state's kind is fixed when it is made. Folding with an accumulator of another kind must
// neither convert the state nor add to it.
TEST(Accumulator, StateOfAnotherKindIsLeftAlone) {
  auto sum = parse_accumulator(json(R"({"$sum": "$x"})"));
  auto push = parse_accumulator(json(R"({"$push": "$x"})"));
  ASSERT_TRUE(sum && push);
  AccumulatorState state = init_accumulator_state(*push);
  accumulate_document(state, *sum, json(R"({"x": 5})"));
  // A matching fold after the mismatched one shows that the state still works: the result is [6],
  // with no trace of the 5.
  accumulate_document(state, *push, json(R"({"x": 6})"));
  EXPECT_EQ(to_json_compact(finalize_accumulator(std::move(state))), "[6]");
}

TEST(Accumulator, InitialStatesFollowTheList) {
  std::vector<std::pair<std::string, Accumulator>> accs;
  for (const char* text : {R"({"$avg": 1})", R"({"$percentile": {"input": 1, "p": [0.5, 0.1]}})",
                           R"({"$first": "$a"})"}) {
    auto a = parse_accumulator(json(text));
    ASSERT_TRUE(a) << text;
    // All three share the name "f", so the states below can only be matched to their accumulators
    // by position.
    accs.emplace_back("f", std::move(*a));
  }
  const auto states = init_accumulator_states(accs);
  // Must stop the test on a wrong size, since the indexing below would run past the end.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<AvgState>(states[0]));
  ASSERT_TRUE(std::holds_alternative<PercentileState>(states[1]));
  // The requested percentiles are carried into the state in the order written, unsorted, because
  // the output array follows that order.
  EXPECT_EQ(std::get<PercentileState>(states[1]).data->p, (std::vector<double>{0.5, 0.1}));
  ASSERT_TRUE(std::holds_alternative<FirstState>(states[2]));
  EXPECT_EQ(std::get<FirstState>(states[2]).value, nullptr);
}

TEST(PercentileValues, InterpolatesClampsAndSurvivesHugeGaps) {
  // Joins the results as compact JSON with a space after each one, which is why every expected
  // string ends in a space.
  const auto values = [](std::vector<double> p, std::vector<double> s) {
    std::string out;
    for (const JsonValue& v : percentile_values(p, s)) out += to_json_compact(v) + " ";
    return out;
  };
  // Rank 0.9 * 2 = 1.8, so the answer lies 0.8 of the way from 20 to 30.
  EXPECT_EQ(values({0.9}, {10, 20, 30}), "28 ");
  // With a single sample there is no neighbour to interpolate towards, so any p gives that sample.
  EXPECT_EQ(values({0, 0.3, 1}, {7}), "7 7 7 ");
  // Out-of-range p is clamped to the ends: 1.5 reads as 1 and -0.5 as 0. The parser rejects such
  // values, so this is only reachable by calling the function directly.
  EXPECT_EQ(values({1.5, -0.5}, {1, 2, 3}), "3 1 ");
  EXPECT_EQ(values({0.5}, {1, 2, 3, 4}), "2.5 ");
  EXPECT_EQ(values({0.1}, {0.5, 1.5}), "0.6 ");
  // The gap between the ends of the double range overflows; the answer does not.
  EXPECT_EQ(values({0, 0.5, 1}, {-1e308, 1e308}), "-1e+308 0 1e+308 ");
}

// One rejected accumulator, given as JSON text without the output field name that would surround
// it in a $group.
struct ParseCase {
  const char* value;
  const char* error;  // the message behind "invalid pipeline: "
};

TEST(ParseAccumulator, Messages) {
  // Errors inside a nested expression come through with that expression's own message. 1e400 is a
  // JSON number but not a finite double, so it fails as a non-number before the range check. The
  // range message writes the value in plain decimal: 2.0 as 2, -1e-7 as -0.0000001.
  const ParseCase cases[] = {
      {"5", "accumulator must be an object"},
      {"[]", "accumulator must be an object"},
      {R"("$x")", "accumulator must be an object"},
      {"{}", "accumulator must have exactly one operator"},
      {R"({"$sum": 1, "$avg": 1})", "accumulator must have exactly one operator"},
      {R"({"$median": "$x"})", "unknown accumulator: $median"},
      {R"({"$SUM": "$x"})", "unknown accumulator: $SUM"},
      {R"({"sum": "$x"})", "unknown accumulator: sum"},
      {R"({"": 1})", "unknown accumulator: "},
      {R"({"$percentiles": 1})", "unknown accumulator: $percentiles"},
      {R"({"$sum": {"$subtract": [1]}})", "$subtract requires exactly 2 arguments"},
      {R"({"$percentile": 0.5})", "$percentile must be an object: { input, p: [...] }"},
      {R"({"$percentile": {"p": [0.5]}})", "$percentile requires 'input'"},
      {R"({"$percentile": {"input": {"$cond": {}}, "p": [0.5]}})", "$cond requires 'if' field"},
      {R"({"$percentile": {"input": "$x"}})", "$percentile requires 'p' as an array of numbers"},
      {R"({"$percentile": {"input": "$x", "p": 0.5}})",
       "$percentile requires 'p' as an array of numbers"},
      {R"({"$percentile": {"input": "$x", "p": []}})", "$percentile 'p' array must not be empty"},
      {R"({"$percentile": {"input": "$x", "p": ["0.5"]}})",
       "$percentile 'p' values must be numbers"},
      {R"({"$percentile": {"input": "$x", "p": [0.5, 1e400]}})",
       "$percentile 'p' values must be numbers"},
      {R"({"$percentile": {"input": "$x", "p": [1.5]}})",
       "$percentile 'p' values must be in [0, 1], got 1.5"},
      {R"({"$percentile": {"input": "$x", "p": [2]}})",
       "$percentile 'p' values must be in [0, 1], got 2"},
      {R"({"$percentile": {"input": "$x", "p": [2.0]}})",
       "$percentile 'p' values must be in [0, 1], got 2"},
      {R"({"$percentile": {"input": "$x", "p": [0.1, -0.5]}})",
       "$percentile 'p' values must be in [0, 1], got -0.5"},
      {R"({"$percentile": {"input": "$x", "p": [1e21]}})",
       "$percentile 'p' values must be in [0, 1], got 1000000000000000000000"},
      {R"({"$percentile": {"input": "$x", "p": [-1e-7]}})",
       "$percentile 'p' values must be in [0, 1], got -0.0000001"},
  };
  for (const auto& c : cases) {
    auto a = parse_accumulator(json(c.value));
    // Stops here if parsing succeeded, because there would be no error to read on the next line.
    ASSERT_FALSE(a) << c.value;
    EXPECT_EQ(a.error().display(), std::string("invalid pipeline: ") + c.error) << c.value;
  }
}

TEST(ParseAccumulator, AcceptedForms) {
  // $count takes any value unexamined, an operator-shaped one included.
  for (const char* v : {R"({"$count": {}})", R"({"$count": 1})", R"({"$count": null})",
                        R"({"$count": {"$subtract": [1]}})"}) {
    auto a = parse_accumulator(json(v));
    ASSERT_TRUE(a) << v;
    EXPECT_EQ(a->kind, AccumulatorKind::Count);
  }
  // Unknown members such as "extra" are ignored, and p keeps its order and its duplicates.
  auto pct = parse_accumulator(
      json(R"({"$percentile": {"input": "$x", "p": [1, 0, 0.5, 0.5, -0], "extra": true}})"));
  ASSERT_TRUE(pct);
  EXPECT_EQ(pct->kind, AccumulatorKind::Percentile);
  // -0 compares equal to 0, so this does not tell whether the sign was kept.
  EXPECT_EQ(pct->p, (std::vector<double>{1, 0, 0.5, 0.5, 0}));
  // The operators that take a plain expression; $count and $percentile have their own checks
  // above.
  const std::pair<const char*, AccumulatorKind> kinds[] = {
      {"$sum", AccumulatorKind::Sum},     {"$avg", AccumulatorKind::Avg},
      {"$min", AccumulatorKind::Min},     {"$max", AccumulatorKind::Max},
      {"$first", AccumulatorKind::First}, {"$last", AccumulatorKind::Last},
      {"$push", AccumulatorKind::Push},   {"$addToSet", AccumulatorKind::AddToSet},
  };
  for (const auto& [name, kind] : kinds) {
    auto a = parse_accumulator(json(std::string("{\"") + name + "\": \"$f.g\"}"));
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->kind, kind) << name;
    EXPECT_EQ(a->input.kind(), Expr::Op::FieldPath) << name;
    // The stored path drops the leading dollar sign.
    EXPECT_EQ(a->input.path(), "f.g") << name;
  }
}

// Numeric input is judged by the type of the evaluated value: strings are never converted, whether
// literal, read from a field or computed.
TEST(AccumulatorNumericInput, OnlyFiniteJsonNumbersCount) {
  const auto read = [](const char* expr, const char* doc) {
    auto e = parse_expression(json(expr));
    EXPECT_TRUE(e);
    return accumulator_numeric_input(*e, json(doc));
  };
  EXPECT_EQ(read("2.5", "{}"), 2.5);
  EXPECT_EQ(read("\"3\"", "{}"), std::nullopt);
  EXPECT_EQ(read("\"$x\"", R"({"x": -4})"), -4.0);
  EXPECT_EQ(read("\"$x\"", R"({"x": "4"})"), std::nullopt);
  // Overflow and underflow differ: 1e999 has no finite double and is skipped, while 1e-999 rounds
  // to 0.0, which is finite and counts.
  EXPECT_EQ(read("\"$x\"", R"({"x": 1e999})"), std::nullopt);
  EXPECT_EQ(read("\"$x\"", R"({"x": 1e-999})"), 0.0);
  EXPECT_EQ(read("\"$x\"", R"({})"), std::nullopt);
  EXPECT_EQ(read("\"$x\"", R"({"x": [1]})"), std::nullopt);
  EXPECT_EQ(read(R"({"$add": ["$x", 1]})", R"({"x": 1})"), 2.0);
  // $concat yields the string "1", which looks numeric but is still not a number.
  EXPECT_EQ(read(R"({"$concat": ["1"]})", R"({})"), std::nullopt);
}

}  // namespace
}  // namespace talvo
