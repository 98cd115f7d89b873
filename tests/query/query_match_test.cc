/*
 * Runs filters against documents and pins the answers, with filter_matches on a decoded document
 * as the reference for the matchers that read stored bytes. Filter text goes through
 * compile_filter, document text through encode_document, and match_raw_document and
 * match_raw_extended then have to give the reference answer or Undecided. Tables fix chosen
 * answers, hand-built records cover number encodings and date strings, and a seeded generator
 * compares the matchers on random pairs. The remaining tests share one compiled filter between
 * threads and check that documents sort by distance from a $near centre.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/document.h"
#include "query/query.h"

namespace talvo {
namespace {

// Bad text is recorded as a test failure, but a default value is still returned, so a table loop
// carries on with its remaining rows. The helpers compile and stored work the same way.
JsonValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue();
}

Filter compile(std::string_view text) {
  auto f = compile_filter(json(text));
  EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : f.error().display());
  return f ? std::move(*f) : Filter();
}

// Goes through encode_document, so the matchers see the bytes the encoder really writes. Records
// the encoder would not produce are put together by record_with_number instead.
BinaryJson stored(std::string_view doc_text) {
  auto b = encode_document(json(doc_text));
  EXPECT_TRUE(b.has_value()) << doc_text;
  return b ? std::move(*b) : BinaryJson();
}

// The table tests compare these words with EXPECT_STREQ, which compares the characters and prints
// both names on a mismatch. The final return is reached just for a value outside the three
// enumerators.
const char* name(RawMatch r) {
  switch (r) {
    case RawMatch::NoMatch:
      return "NoMatch";
    case RawMatch::Match:
      return "Match";
    case RawMatch::Undecided:
      return "Undecided";
  }
  return "?";
}

// A raw answer must be Undecided or what filter_matches gives on the decoded record.
void expect_agrees(RawMatch raw, bool decoded, const std::string& what) {
  // Undecided passes whatever the reference says, so a matcher that gave up on everything would
  // pass this check. That is why the raw tables also pin the exact answer and the random test
  // counts decided ones.
  if (raw == RawMatch::Undecided) return;
  EXPECT_EQ(raw == RawMatch::Match, decoded) << what << ": raw " << name(raw);
}

// Checks both raw matchers on the stored form of `doc_text` (and match_raw_document on its legacy
// text) against filter_matches on the decoded document.
void expect_raw_agrees(const Filter& f, std::string_view filter_text, std::string_view doc_text) {
  const BinaryJson bin = stored(doc_text);
  auto decoded = decode_document(bin);
  // In a helper, ASSERT_TRUE returns from the helper alone. The calling test records the failure
  // and goes on with its next row.
  ASSERT_TRUE(decoded.has_value());
  // The reference is taken from the decoded record, not from doc_text, because storing can change
  // the order of members. A document written {"a": {"y": 2, "x": 1}} equals the filter value {"x":
  // 1, "y": 2} once stored, and whole objects are compared with their order.
  const bool want = filter_matches(f, *decoded);
  const std::string what = std::string(filter_text) + " on " + std::string(doc_text);
  expect_agrees(match_raw_document(f, bin), want, what + " (document)");
  expect_agrees(match_raw_extended(f, bin), want, what + " (extended)");
  // The compact text keeps the member order of doc_text, so it can give another answer than the
  // stored record. It is therefore checked against a reference decoded from this same text.
  const std::string legacy = to_json_compact(json(doc_text));
  // A bare scalar document, such as the 5 in the raw table, has no legacy check. Only text that
  // opens an object or an array goes on.
  if (legacy[0] == '{' || legacy[0] == '[') {
    auto d = decode_document(legacy);
    ASSERT_TRUE(d.has_value());
    expect_agrees(match_raw_document(f, legacy), filter_matches(f, *d), what + " (legacy)");
  }
}

// One row: expected is what filter_matches gives on the document as parsed. The raw matchers are
// not held to this flag but to the reference that expect_raw_agrees works out for itself.
struct Case {
  const char* filter;
  const char* doc;
  bool expected;
};

// A missing path is not null: {"a": null} fails on {}, while $ne 5, $nin without null, $exists
// false and $not hold there. $ne null and $nin with null in its list fail on a missing path too,
// so $ne is not simply the reverse of equality.
TEST(FilterMatches, Table) {
  // Worked $mod rows: 4.9 truncates to 4 and 4 % 3 is 1, so [3, 1] matches; -2 % 3 is -2 in C++,
  // so it does not. The least 64-bit integer with divisor -1 has its own row because the plain C++
  // remainder is undefined there. For $near, 0.01 degrees of latitude is about 1112 metres and
  // 0.001 about 111, on either side of the limit of 1000.
  const Case cases[] = {
      // Missing paths.
      {R"({"a": null})", R"({})", false},
      {R"({"a": null})", R"({"a": null})", true},
      {R"({"a": {"$ne": null}})", R"({})", false},
      {R"({"a": {"$ne": 5}})", R"({})", true},
      {R"({"a": {"$ne": 5}})", R"({"a": 5.0})", false},
      {R"({"a": {"$nin": [5]}})", R"({})", true},
      {R"({"a": {"$nin": [null, 5]}})", R"({})", false},
      {R"({"a": {"$nin": [null, 5]}})", R"({"a": 6})", true},
      {R"({"a": {"$in": [null, 5]}})", R"({})", false},
      {R"({"a": {"$gt": 5}})", R"({})", false},
      {R"({"a": {"$lte": null}})", R"({})", false},
      {R"({"a": {"$exists": false}})", R"({})", true},
      {R"({"a": {"$exists": false}})", R"({"a": null})", false},
      {R"({"a": {"$exists": true}})", R"({"a": null})", true},
      {R"({"a": {"$not": {"$gt": 5}}})", R"({})", true},
      {R"({"a": {"$not": {"$gt": 5}}})", R"({"a": 3})", true},
      {R"({"a": {"$not": {"$gt": 5}}})", R"({"a": 7})", false},
      {R"({"a": {"$not": {"$gt": 5, "$lt": 9}}})", R"({"a": 7})", false},
      {R"({"a": {"$not": {"$gt": 5, "$lt": 9}}})", R"({"a": 10})", true},
      {R"({"a": {"$regex": "x"}})", R"({})", false},
      // Whole-value comparison of arrays and objects.
      {R"({"tags": "x"})", R"({"tags": ["x", "y"]})", false},
      {R"({"tags": ["x", "y"]})", R"({"tags": ["x", "y"]})", true},
      {R"({"tags": ["y", "x"]})", R"({"tags": ["x", "y"]})", false},
      {R"({"tags": {"$in": [["x", "y"]]}})", R"({"tags": ["x", "y"]})", true},
      {R"({"a": {"x": 1, "y": 2}})", R"({"a": {"x": 1, "y": 2}})", true},
      {R"({"a": {"y": 2, "x": 1}})", R"({"a": {"x": 1, "y": 2}})", false},
      {R"({"a.b": 1})", R"({"a": {"b": 1}})", true},
      {R"({"a.b": 1})", R"({"a": [{"b": 1}]})", false},
      {R"({"a.0": 1})", R"({"a": [1]})", false},
      // Numbers: 5 and 5.0 meet, -0.0 and 0 do not.
      {R"({"n": 1})", R"({"n": 1.0})", true},
      {R"({"n": 5.0})", R"({"n": 5})", true},
      {R"({"n": 0})", R"({"n": -0.0})", false},
      {R"({"n": -0.0})", R"({"n": -0.0})", true},
      {R"({"n": {"$lt": 0}})", R"({"n": -0.0})", true},
      {R"({"n": {"$in": [1, 2]}})", R"({"n": 2.0})", true},
      {R"({"n": 18446744073709551615})", R"({"n": 18446744073709551615})", true},
      // Dates sit between numbers and strings.
      {R"({"d": {"$gt": "2024-01-01"}})", R"({"d": "2024-06-01"})", true},
      {R"({"d": {"$gt": "2024-01-01"}})", R"({"d": "hello"})", true},
      {R"({"d": {"$gt": "2024-01-01"}})", R"({"d": 42})", false},
      {R"({"d": "2024-01-01"})", R"({"d": "2024-01-01T00:00:00Z"})", true},
      // Regex: strings only, unanchored.
      {R"({"s": {"$regex": "b"}})", R"({"s": "abc"})", true},
      {R"({"s": {"$regex": "^b"}})", R"({"s": "abc"})", false},
      {R"({"s": {"$regex": "^A", "$options": "i"}})", R"({"s": "abc"})", true},
      {R"({"s": {"$regex": "1"}})", R"({"s": 1})", false},
      {R"({"s": {"$regex": "x"}})", R"({"s": ["x"]})", false},
      // $elemMatch.
      {R"({"tags": {"$elemMatch": {"$eq": "x"}}})", R"({"tags": ["x", "y"]})", true},
      {R"({"tags": {"$elemMatch": "x"}})", R"({"tags": ["x", "y"]})", true},
      {R"({"tags": {"$elemMatch": "z"}})", R"({"tags": ["x", "y"]})", false},
      {R"({"tags": {"$elemMatch": "x"}})", R"({"tags": "x"})", false},
      {R"({"tags": {"$elemMatch": "x"}})", R"({"tags": []})", false},
      {R"({"items": {"$elemMatch": {"qty": {"$gt": 5}}}})",
       R"({"items": [{"qty": 3}, {"qty": 9}]})", true},
      {R"({"items": {"$elemMatch": {"qty": {"$gt": 5}}}})", R"({"items": [{"qty": 3}, 9]})", false},
      // $all and $size.
      {R"({"tags": {"$all": []}})", R"({"tags": []})", false},
      {R"({"tags": {"$all": []}})", R"({"tags": ["x"]})", false},
      {R"({"tags": {"$all": ["x", "x"]}})", R"({"tags": ["x"]})", true},
      {R"({"tags": {"$all": ["x", "z"]}})", R"({"tags": ["x", "y"]})", false},
      {R"({"tags": {"$all": ["x"]}})", R"({"tags": "x"})", false},
      {R"({"n": {"$all": [1]}})", R"({"n": [1.0]})", true},
      {R"({"a": {"$size": 0}})", R"({"a": []})", true},
      {R"({"a": {"$size": 0}})", R"({"a": "abc"})", false},
      {R"({"a": {"$size": 2}})", R"({"a": [1, [2, 3]]})", true},
      {R"({"a": {"$size": 0}})", R"({})", false},
      // $type.
      {R"({"a": {"$type": "int"}})", R"({"a": 5})", true},
      {R"({"a": {"$type": "int"}})", R"({"a": 18446744073709551615})", true},
      {R"({"a": {"$type": "long"}})", R"({"a": -9223372036854775808})", true},
      {R"({"a": {"$type": "int"}})", R"({"a": 18446744073709551616})", false},
      {R"({"a": {"$type": "int"}})", R"({"a": 5.0})", false},
      {R"({"a": {"$type": "double"}})", R"({"a": 5.0})", true},
      {R"({"a": {"$type": "double"}})", R"({"a": 1.5e-7})", true},
      {R"({"a": {"$type": "double"}})", R"({"a": 1e999})", false},
      {R"({"a": {"$type": "double"}})", R"({"a": 5})", false},
      {R"({"a": {"$type": "number"}})", R"({"a": 5})", true},
      {R"({"a": {"$type": "number"}})", R"({"a": 18446744073709551615})", true},
      {R"({"a": {"$type": "number"}})", R"({"a": 5.0})", true},
      {R"({"a": {"$type": "number"}})", R"({"a": 1.5e-7})", true},
      {R"({"a": {"$type": "number"}})", R"({"a": "5"})", false},
      {R"({"a": {"$type": "string"}})", R"({"a": "5"})", true},
      {R"({"a": {"$type": "object"}})", R"({"a": {}})", true},
      {R"({"a": {"$type": "array"}})", R"({"a": []})", true},
      {R"({"a": {"$type": "bool"}})", R"({"a": false})", true},
      {R"({"a": {"$type": "boolean"}})", R"({"a": true})", true},
      {R"({"a": {"$type": "null"}})", R"({"a": null})", true},
      {R"({"a": {"$type": "null"}})", R"({})", false},
      // $mod: truncated division, divisor -1 leaves 0, floats truncated within i64.
      {R"({"a": {"$mod": [3, 1]}})", R"({"a": 4})", true},
      {R"({"a": {"$mod": [3, 1]}})", R"({"a": 4.9})", true},
      {R"({"a": {"$mod": [3, 1]}})", R"({"a": 7})", true},
      {R"({"a": {"$mod": [3, 1]}})", R"({"a": -2})", false},
      {R"({"a": {"$mod": [3, -1]}})", R"({"a": -7})", true},
      {R"({"a": {"$mod": [3, 1]}})", R"({"a": "4"})", false},
      {R"({"a": {"$mod": [-1, 0]}})", R"({"a": -9223372036854775808})", true},
      {R"({"a": {"$mod": [-1, 0]}})", R"({"a": 9223372036854775807})", true},
      {R"({"a": {"$mod": [-1, 0]}})", R"({"a": -9.2233720368547758e18})", true},
      {R"({"a": {"$mod": [-1, 0]}})", R"({"a": 9.2233720368547758e18})", false},
      {R"({"a": {"$mod": [-1, 0]}})", R"({"a": 18446744073709551615})", false},
      {R"({"a": {"$mod": [-1, 0]}})", R"({"a": 1e999})", false},
      {R"({"a": {"$mod": [-1, 0]}})", R"({"a": -1e999})", false},
      {R"({"a": {"$mod": [2, 0]}})", R"({"a": -9223372036854775808})", true},
      {R"({"a": {"$mod": [2, 0]}})", R"({"a": -0.5})", true},
      // $expr: a missing operand path makes every comparison false.
      {R"({"$expr": {"$ne": ["$a", "$b"]}})", R"({"a": 1})", false},
      {R"({"$expr": {"$ne": ["$a", "$b"]}})", R"({"a": 1, "b": 2})", true},
      {R"({"$expr": {"$gt": ["$a", "$b"]}})", R"({"a": 2, "b": 1.5})", true},
      {R"({"$expr": {"$eq": ["$a", "$b"]}})", R"({"a": 2, "b": 2.0})", true},
      {R"({"$expr": {"$lte": ["$a.x", 3]}})", R"({"a": {"x": 3}})", true},
      // A field whose name begins with '$' is reached through $expr.
      {R"({"$expr": {"$eq": ["$$foo", 1]}})", R"({"$foo": 1, "foo": 2})", true},
      {R"({"$expr": {"$eq": ["$$foo", 2]}})", R"({"$foo": 1, "foo": 2})", false},
      // Logical nodes.
      {R"({"$and": []})", R"({})", true},
      {R"({"$or": []})", R"({})", false},
      {R"({"$nor": []})", R"({})", true},
      {R"({"$or": [{"a": 1}, {"b": 1}]})", R"({"b": 1})", true},
      {R"({"$nor": [{"a": 1}, {"b": 1}]})", R"({"b": 1})", false},
      {R"({"$nor": [{"a": 1}, {"b": 1}]})", R"({"b": 2})", true},
      {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 3})", false},
      {R"({})", R"({"x": 1})", true},
      // Geo: box edges are inside, the near window is inclusive.
      {R"({"p": {"$geoWithin": {"$box": [[0, 0], [10, 10]]}}})", R"({"p": [10, 5]})", true},
      {R"({"p": {"$geoWithin": {"$box": [[0, 0], [10, 10]]}}})", R"({"p": [0, 0]})", true},
      {R"({"p": {"$geoWithin": {"$box": [[0, 0], [10, 10]]}}})", R"({"p": [10.001, 5]})", false},
      {R"({"p": {"$geoWithin": {"$box": [[0, 0], [10, 10]]}}})",
       R"({"p": {"type": "Point", "coordinates": [5, 5]}})", true},
      {R"({"p": {"$geoWithin": {"$box": [[0, 0], [10, 10]]}}})", R"({"p": {"lng": 5, "lat": 5}})",
       true},
      {R"({"p": {"$geoWithin": {"$box": [[0, 0], [10, 10]]}}})", R"({"p": "5,5"})", false},
      {R"({"p": {"$geoWithin": {"$box": [[0, 0], [10, 10]]}}})", R"({})", false},
      {R"({"p": {"$geoIntersects": {"$geometry": {"type": "Point", "coordinates": [1, 2]}}}})",
       R"({"p": [1, 2]})", true},
      {R"({"p": {"$geoIntersects": {"$geometry": {"type": "Point", "coordinates": [1, 2]}}}})",
       R"({"p": [1, 2.000001]})", false},
      {R"({"p": {"$near": [0, 0], "$minDistance": 1000}})", R"({"p": [0, 0]})", false},
      {R"({"p": {"$near": [0, 0], "$minDistance": 1000}})", R"({"p": [0, 0.01]})", true},
      {R"({"p": {"$near": [0, 0], "$maxDistance": 1000}})", R"({"p": [0, 0.01]})", false},
      {R"({"p": {"$near": [0, 0], "$maxDistance": 1000}})", R"({"p": [0, 0.001]})", true},
      {R"({"p": {"$near": [0, 0]}})", R"({"p": [180, 90]})", true},
      {R"({"p": {"$near": [0, 0]}})", R"({"p": [181, 0]})", false},
      {R"({"p": {"$near": [0, 0]}})", R"({})", false},
  };
  for (const Case& c : cases) {
    const Filter f = compile(c.filter);
    EXPECT_EQ(filter_matches(f, json(c.doc)), c.expected) << c.filter << " on " << c.doc;
    // Runs the same row through the raw matchers, so a row added for the decoded path also covers
    // the stored and legacy forms.
    expect_raw_agrees(f, c.filter, c.doc);
  }
}

TEST(FilterMatches, NearMinimumIsInclusive) {
  // A window whose minimum is the exact distance of the point holds it.
  const GeoPoint centre{0, 0};
  const GeoPoint p{0, 0.01};
  // Built by hand so that the bound is the very double haversine_distance returns. A decimal
  // written in a filter text could round to a neighbour and miss the edge.
  Condition c;
  c.kind = Condition::Kind::Near;
  c.operand = Condition::Near{centre, std::nullopt, haversine_distance(centre, p)};
  const JsonValue point = json("[0, 0.01]");
  EXPECT_TRUE(match_condition(c, &point));
  // The first window had its bound in the third member of Near, this one has it in the second. A
  // point lying exactly on the bound has to match under both.
  c.operand = Condition::Near{centre, haversine_distance(centre, p), std::nullopt};
  EXPECT_TRUE(match_condition(c, &point));
}

TEST(FilterMatches, EmptyPathIsTheTestedValue) {
  // An element filter over scalars: the empty path names the element itself.
  auto f = parse_element_filter(json(R"({"$gt": 5})"));
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(filter_matches(*f, json("7")));
  EXPECT_FALSE(filter_matches(*f, json("3")));
  // At the top level the empty key also names the document itself, never a member "".
  const Filter top = compile(R"({"": {"$type": "object"}})");
  EXPECT_TRUE(filter_matches(top, json(R"({"b": 1})")));
  expect_raw_agrees(top, "empty path", R"({"b": 1})");
  // The document has a member "" equal to 1, yet the filter compares the whole document with 1 and
  // the reference is false. A raw matcher that looked the key up among the members would answer
  // Match and fail here.
  expect_raw_agrees(compile(R"({"": 1})"), "empty path", R"({"": 1})");
}

TEST(FilterMatches, Helpers) {
  // The search needs its list in ascending index order: null, then numbers by value, then strings.
  // A value added out of place could make the lookups below miss.
  const std::vector<IndexValue> sorted = {IndexValue::null(), IndexValue::integer(1),
                                          IndexValue::floating(2.5), IndexValue::string("x")};
  // Integer 1 and float 1.0 are equal in this order, so a float key finds the integer entry.
  EXPECT_TRUE(index_value_bsearch(sorted, IndexValue::floating(1.0)));
  EXPECT_TRUE(index_value_bsearch(sorted, IndexValue::null()));
  EXPECT_FALSE(index_value_bsearch(sorted, IndexValue::integer(2)));
  EXPECT_FALSE(index_value_bsearch({}, IndexValue::integer(2)));
  const std::vector<IndexValue> elems = {IndexValue::integer(1), IndexValue::string("y")};
  // The wanted values come first and the array's elements second. Here 1.0 is satisfied by the
  // integer 1.
  EXPECT_TRUE(all_values_present(std::vector{IndexValue::floating(1.0)}, elems));
  EXPECT_FALSE(all_values_present(std::vector{IndexValue::string("x")}, elems));
  // An empty list of wanted values gives false, not the usual vacuous truth. This is what makes
  // {"$all": []} match nothing in the table above.
  EXPECT_FALSE(all_values_present({}, elems));
}

// ---- Raw matchers ----------------------------------------------------------------------

struct RawCase {
  const char* filter;
  const char* doc;
  // The exact answer of match_raw_document, Undecided included. A row therefore fails when the
  // matcher starts or stops deciding a case, even if its answer would be right, and has to be
  // updated along with it.
  RawMatch document;
  // The exact answer of match_raw_extended on the same record. It is listed apart because neither
  // matcher decides a superset of what the other decides.
  RawMatch extended;
};

// The extended matcher settles $nin, $exists, $regex and a $gt on a missing member, where the
// other stays Undecided. The reverse also occurs: for {"$or": [{"a": {"$size": 1}}, {"b": 1}]} on
// {"b": 1}, match_raw_document answers Match from the second branch while the extended one gives
// Undecided. In a conjunction one false part is enough, so {"a": 1, "b": {"$size": 1}} on {"a": 2}
// is NoMatch in both.
TEST(RawMatch, Table) {
  using R = RawMatch;
  // Arrays compare as one value by their compact text, so [1, 2.5, "s"] differs from [1.0, 2.5,
  // "s"] although the scalars 1 and 1.0 are equal. Among scalars, 0 equals the integer -0 but not
  // the float -0.0, and 1e999, too large for a double, equals null.
  const RawCase cases[] = {
      {R"({"a": null})", R"({"b": 1})", R::NoMatch, R::NoMatch},
      {R"({"a": {"$in": [null, 5]}})", R"({"b": 1})", R::NoMatch, R::NoMatch},
      {R"({"a": {"$ne": null}})", R"({"b": 1})", R::NoMatch, R::NoMatch},
      {R"({"a": {"$ne": 5}})", R"({"b": 1})", R::Match, R::Match},
      {R"({"a": {"$gt": 5}})", R"({"b": 1})", R::Undecided, R::NoMatch},
      {R"({"a": {"$gt": 5}})", R"({"a": 6})", R::Match, R::Match},
      {R"({"a": {"$nin": [5]}})", R"({"a": 5})", R::Undecided, R::NoMatch},
      {R"({"a": {"$nin": [5]}})", R"({"b": 5})", R::Undecided, R::Match},
      {R"({"a": {"$nin": [null]}})", R"({"b": 5})", R::Undecided, R::NoMatch},
      {R"({"a": {"$exists": true}})", R"({"a": null})", R::Undecided, R::Match},
      {R"({"a": {"$exists": false}})", R"({"a": null})", R::Undecided, R::NoMatch},
      {R"({"a.b": 2})", R"({"a": {"b": 2}})", R::Match, R::Match},
      {R"({"a.b": 2})", R"({"a": [{"b": 2}]})", R::NoMatch, R::NoMatch},
      {R"({"a": {"x": 1, "y": 2}})", R"({"a": {"y": 2, "x": 1}})", R::Match, R::Match},
      {R"({"a": {"y": 2, "x": 1}})", R"({"a": {"y": 2, "x": 1}})", R::NoMatch, R::NoMatch},
      {R"({"a": [1, 2.5, "s"]})", R"({"a": [1.0, 2.5, "s"]})", R::NoMatch, R::NoMatch},
      {R"({"a": [1.0, 2.5, "s"]})", R"({"a": [1.0, 2.5, "s"]})", R::Match, R::Match},
      {R"({"$or": [{"a": {"$size": 1}}, {"b": 1}]})", R"({"b": 1})", R::Match, R::Undecided},
      {R"({"$or": [{"a": {"$size": 1}}, {"b": 2}]})", R"({"b": 1})", R::Undecided, R::Undecided},
      {R"({"$or": [{"a": 1}, {"b": 2}]})", R"({"b": 1})", R::NoMatch, R::NoMatch},
      {R"({"a": 1, "b": {"$size": 1}})", R"({"a": 2})", R::NoMatch, R::NoMatch},
      {R"({"a": 1, "b": {"$size": 1}})", R"({"a": 1})", R::Undecided, R::Undecided},
      {R"({"name": {"$regex": "^A"}})", R"({"name": 7})", R::Undecided, R::NoMatch},
      {R"({"name": {"$regex": "^A"}})", R"({"name": "Ann"})", R::Undecided, R::Match},
      {R"({"name": {"$regex": "^A"}})", R"({})", R::Undecided, R::NoMatch},
      {R"({"d": "2024-01-01"})", R"({"d": "2024-01-01T00:00:00Z"})", R::Match, R::Match},
      {R"({"n": 1})", R"({"n": 1.0})", R::Match, R::Match},
      {R"({"n": 0})", R"({"n": -0.0})", R::NoMatch, R::NoMatch},
      {R"({"n": 0})", R"({"n": -0})", R::Match, R::Match},
      {R"({"n": 9223372036854775808})", R"({"n": 9223372036854775808})", R::Match, R::Match},
      {R"({"n": {"$gt": 9223372036854775807}})", R"({"n": 18446744073709551615})", R::Match,
       R::Match},
      {R"({"n": null})", R"({"n": 1e999})", R::Match, R::Match},
      {R"({"$nor": [{"a": 1}]})", R"({"b": 1})", R::Undecided, R::Undecided},
      {R"({"$expr": {"$eq": ["$a", 1]}})", R"({"a": 1})", R::Undecided, R::Undecided},
      {R"({})", R"({"a": 1})", R::Match, R::Match},
      {R"({"a": 1})", R"([1, 2])", R::NoMatch, R::NoMatch},
      {R"({"a": 1})", R"(5)", R::NoMatch, R::NoMatch},
      {R"({"": 1})", R"({"": 1})", R::Undecided, R::Undecided},
  };
  for (const RawCase& c : cases) {
    const Filter f = compile(c.filter);
    const BinaryJson bin = stored(c.doc);
    EXPECT_STREQ(name(match_raw_document(f, bin)), name(c.document)) << c.filter << " on " << c.doc;
    EXPECT_STREQ(name(match_raw_extended(f, bin)), name(c.extended)) << c.filter << " on " << c.doc;
    // Ties the row to filter_matches as well, so a wrong decided answer written into the table
    // fails here instead of becoming the accepted one.
    expect_raw_agrees(f, c.filter, c.doc);
  }
}

TEST(RawMatch, ManyMembersAndLookalikeKeys) {
  // One record with more members than the other tables: keys of one length that differ only in
  // their last byte, keys past 16 bytes sharing a long prefix, the empty key, and a nested object.
  // Filters test several members of it at once, missing ones among them.
  const char* doc = R"({"_id": 41, "_version": 1, "age": 34, "city": "Paris", "cite": "Lyon",
      "citx": 3, "email": "ines.leroy@example.com", "name": "Ines", "score": 71.5,
      "tags": ["beta", "mobile"], "": "empty",
      "preferences_notification_email": true, "preferences_notification_phone": false,
      "address": {"city": "Lyon", "zip": "69001", "geo": {"lat": 45.76}},
      "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9})";
  using R = RawMatch;
  // The absent keys sit close to present ones: "cits" differs from "city" in its last byte, "cit"
  // is a prefix of it, "cityy" extends it, and "k10" extends "k1". A lookup that compared just a
  // prefix or just the length would find a member and answer wrongly. "city.x" steps into a string
  // and finds nothing.
  const RawCase cases[] = {
      {R"({"city": "Paris", "age": {"$gt": 30}})", doc, R::Match, R::Match},
      {R"({"city": "Paris", "age": {"$gt": 34}})", doc, R::NoMatch, R::NoMatch},
      {R"({"age": {"$gt": 30}, "city": "Lyon"})", doc, R::NoMatch, R::NoMatch},
      {R"({"cite": "Lyon", "citx": 3, "city": "Paris"})", doc, R::Match, R::Match},
      {R"({"cits": "Paris"})", doc, R::NoMatch, R::NoMatch},
      {R"({"cit": "Paris"})", doc, R::NoMatch, R::NoMatch},
      {R"({"cityy": "Paris"})", doc, R::NoMatch, R::NoMatch},
      {R"({"preferences_notification_phone": false,
           "preferences_notification_email": true})",
       doc, R::Match, R::Match},
      {R"({"preferences_notification_emaik": true})", doc, R::NoMatch, R::NoMatch},
      {R"({"preferences_notification_email": {"$exists": true},
           "preferences_notification_fax": {"$exists": false}})",
       doc, R::Undecided, R::Match},
      {R"({"k9": 9, "k1": 1, "k5": {"$in": [4, 5]}, "k0": {"$ne": 1}})", doc, R::Match, R::Match},
      {R"({"k9": 9, "k10": 10})", doc, R::NoMatch, R::NoMatch},
      {R"({"address.city": "Lyon", "city": "Paris", "address.geo.lat": {"$lt": 46}})", doc,
       R::Match, R::Match},
      {R"({"address.zip": "69002", "city": "Paris"})", doc, R::NoMatch, R::NoMatch},
      {R"({"address.cityy": "Lyon"})", doc, R::NoMatch, R::NoMatch},
      {R"({"city.x": "Paris"})", doc, R::NoMatch, R::NoMatch},
      {R"({"$or": [{"citx": 4}, {"cite": "Lyon"}]})", doc, R::Match, R::Match},
      {R"({"$or": [{"citz": 3}, {"k0": 0}]})", doc, R::NoMatch, R::NoMatch},
      {R"({"email": {"$regex": "@example"}, "name": "Ines"})", doc, R::Undecided, R::Match},
      {R"({"nam": {"$regex": "I"}})", doc, R::Undecided, R::NoMatch},
  };
  for (const RawCase& c : cases) {
    const Filter f = compile(c.filter);
    const BinaryJson bin = stored(c.doc);
    EXPECT_STREQ(name(match_raw_document(f, bin)), name(c.document)) << c.filter;
    EXPECT_STREQ(name(match_raw_extended(f, bin)), name(c.extended)) << c.filter;
    // Also repeats the lookalike keys on the legacy text of the record, which the two expectations
    // above do not touch.
    expect_raw_agrees(f, c.filter, c.doc);
  }
}

TEST(RawMatch, LegacyText) {
  // The number is spelled 1.50 so that the filter {"n": 1.5} can match only by value and not by
  // comparing the characters.
  const std::string text = R"({"a": {"b": 2}, "s": "Ann", "n": 1.50})";
  EXPECT_EQ(match_raw_document(compile(R"({"a.b": 2})"), text), RawMatch::Match);
  EXPECT_EQ(match_raw_document(compile(R"({"n": 1.5})"), text), RawMatch::Match);
  EXPECT_EQ(match_raw_document(compile(R"({"a.b": 3})"), text), RawMatch::NoMatch);
  // A missing member under $gt is Undecided here just as it is on a binary record, so the caller
  // has to decode in both cases.
  EXPECT_EQ(match_raw_document(compile(R"({"x": {"$gt": 3}})"), text), RawMatch::Undecided);
  // The extended matcher is for the binary form only; it never misreads text.
  EXPECT_EQ(match_raw_extended(compile(R"({"a": {"$ne": 5}})"), text), RawMatch::Undecided);
  // Unreadable text holds no values.
  EXPECT_EQ(match_raw_document(compile(R"({"a": 1})"), "{\"a\": 1"), RawMatch::NoMatch);
}

// Two kinds of lookup meet here. raw_value_at_path takes its argument as one member key, dots
// included, while raw_index_value_at_path and raw_string_at_path split it at the dots and step
// through objects.
TEST(RawMatch, PathReaders) {
  const BinaryJson bin =
      stored(R"({"a": {"b": "text", "c": [1, {"z": 2}], "d": 2.0}, "n": 7, "": "empty"})");
  auto a = raw_value_at_path(bin, "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(to_json_compact(*a), R"({"b":"text","c":[1,{"z":2}],"d":2.0})");
  EXPECT_FALSE(raw_value_at_path(bin, "a.b").has_value());  // one member key, not a path
  EXPECT_FALSE(raw_value_at_path(bin, "zz").has_value());
  // For this reader the empty string names the member "". In a filter the empty path names the
  // document itself, so the two must not be swapped.
  EXPECT_EQ(to_json_compact(*raw_value_at_path(bin, "")), R"("empty")");
  // Legacy text is accepted too, and the number keeps its spelling: 2.50 comes back as 2.50, not
  // 2.5.
  EXPECT_EQ(to_json_compact(*raw_value_at_path(R"({"k": [1, 2.50]})", "k")), "[1,2.50]");

  // An array becomes a string index value holding its compact text, which is how whole arrays get
  // compared. Steps go through objects alone, so below, "a.c.0" into an array and "n.x" into a
  // number both give no value.
  auto k = raw_index_value_at_path(bin, "a.c");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->as_string(), R"([1,{"z":2}])");
  EXPECT_EQ(raw_index_value_at_path(bin, "a.d")->kind(), IndexValue::Kind::Float);
  EXPECT_EQ(raw_index_value_at_path(bin, "n")->as_int(), 7);
  EXPECT_FALSE(raw_index_value_at_path(bin, "a.c.0").has_value());
  EXPECT_FALSE(raw_index_value_at_path(bin, "n.x").has_value());

  const RawString s = raw_string_at_path(bin, "a.b");
  ASSERT_EQ(s.state, RawString::State::Found);
  EXPECT_EQ(s.text, "text");
  // NoString covers a number, an array and a missing member alike. The caller learns that there is
  // no string to test, not why.
  EXPECT_EQ(raw_string_at_path(bin, "n").state, RawString::State::NoString);
  EXPECT_EQ(raw_string_at_path(bin, "a.c").state, RawString::State::NoString);
  EXPECT_EQ(raw_string_at_path(bin, "q").state, RawString::State::NoString);

  const Filter re = compile(R"({"s": {"$regex": "ex"}})");
  // The regex step takes the result of raw_string_at_path instead of the record: a found string is
  // searched, NoString means NoMatch, and Undecided passes through unchanged.
  EXPECT_EQ(raw_regex_match(re.condition(), s), RawMatch::Match);
  EXPECT_EQ(raw_regex_match(re.condition(), raw_string_at_path(bin, "n")), RawMatch::NoMatch);
  EXPECT_EQ(raw_regex_match(re.condition(), RawString{RawString::State::Undecided, {}}),
            RawMatch::Undecided);
}

TEST(RawMatch, StringOperandsKeepDateSemantics) {
  // A String operand holding a date text (only a hand-built condition has one) is not Equal to a
  // stored date string with the same bytes: the stored text reads as a Date.
  const BinaryJson bin = stored(R"({"a": "2024-01-01", "b": "[1,2]"})");
  auto decoded = decode_document(bin);
  ASSERT_TRUE(decoded.has_value());
  // Eq and Ne are tested as a pair. With the operand text "2024-01-01", comparing bytes would make
  // Eq true and Ne false, while the date reading makes them false and true.
  for (Condition::Kind kind : {Condition::Kind::Eq, Condition::Kind::Ne}) {
    for (const char* text : {"2024-01-01", "2024-01-02", "x"}) {
      Condition c;
      c.kind = kind;
      c.operand = IndexValue::string(text);
      // Filter::field takes the condition as it is. Compiling the same text would go through JSON,
      // where a date text compares as a date, and the String operand under test would be lost.
      const Filter f = Filter::field("a", c);
      const bool want = filter_matches(f, *decoded);
      expect_agrees(match_raw_document(f, bin), want, text);
      expect_agrees(match_raw_extended(f, bin), want, text);
      // Agreement alone would let Undecided through. The extended matcher has to settle these
      // simple comparisons, date-like operands included.
      EXPECT_NE(match_raw_extended(f, bin), RawMatch::Undecided);
    }
  }
  // A stored string equal to an array operand's compact text is Equal to it, decoded or not.
  const Filter arr = compile(R"({"b": [1, 2]})");
  EXPECT_TRUE(filter_matches(arr, *decoded));
  EXPECT_EQ(match_raw_extended(arr, bin), RawMatch::Match);
}

// A hand-built record: {"a": <number data>} with the given number bytes.
BinaryJson record_with_number(std::string_view number) {
  BinaryJson out;
  // The header and two entry words come first, then the bytes they describe in the same order: the
  // key 'a', whose entry ends in its length 1, then the number, whose entry ends in number.size().
  // All words are big-endian, and a length that disagreed with the bytes would make the record
  // unreadable.
  append_be<uint32_t>(out, kStoredObject | 1);
  append_be<uint32_t>(out, (1u << 28) | 1);
  append_be<uint32_t>(out, (2u << 28) | static_cast<uint32_t>(number.size()));
  out += 'a';
  out += number;
  return out;
}

TEST(RawMatch, StoredNumberKindsDecodeAlike) {
  // The literals below are passed with their byte counts because many contain zero bytes, at which
  // a plain C string would end. A count has to be changed together with its literal.
  std::vector<std::string> numbers;
  // Decimals of every length, NaN-bit floats, a float NaN tag, non-canonical integer widths.
  numbers.push_back(std::string("\x70\x00\x00\x00\x00\x00\x00\x01\xF4\x02", 10));  // 5.00
  numbers.push_back(std::string("\x70\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 10));  // -0.1
  std::string d18(18, '\0');
  d18[0] = 0x70, d18[16] = 0x07, d18[17] = 0;
  numbers.push_back(d18);
  std::string d35(35, '\0');
  d35[0] = 0x70, d35[1] = 0x40, d35[34] = 30;
  numbers.push_back(d35);
  numbers.push_back(std::string("\x60\x7F\xF8\x00\x00\x00\x00\x00\x01", 9));  // NaN bits
  numbers.push_back(std::string("\x60\x7F\xF0\x00\x00\x00\x00\x00\x00", 9));  // +inf bits
  numbers.push_back(std::string("\x60\x00\x00\x00\x00\x00\x00\x00\x01", 9));  // min subnormal
  numbers.push_back(std::string("\x10", 1));
  numbers.push_back(std::string("\x30", 1));
  numbers.push_back(std::string("\x40\x00\x00\x00\x00\x00\x00\x00\x05", 9));
  numbers.push_back(std::string("\x50\x80\x00\x00\x00\x00\x00\x00\x00", 9));
  numbers.push_back(std::string("\x50\x00\x00\x00\x00", 5));
  // The operands cover equality in both spellings of 5, both signs, null and list membership, so a
  // number read with the wrong value, sign or kind shows up in at least some of them.
  const char* filters[] = {R"({"a": 5})",
                           R"({"a": 5.0})",
                           R"({"a": {"$gt": 0}})",
                           R"({"a": {"$lt": 0}})",
                           R"({"a": null})",
                           R"({"a": {"$ne": null}})",
                           R"({"a": 0})",
                           R"({"a": {"$in": [-0.1, 7, 5e-324]}})",
                           R"({"a": {"$nin": [null, 0]}})"};
  for (const std::string& n : numbers) {
    const BinaryJson bin = record_with_number(n);
    auto decoded = decode_document(bin);
    // Decoding has to accept these records, non-canonical ones included, since the decoded form
    // supplies the reference answer for the raw matchers.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    for (const char* ft : filters) {
      const Filter f = compile(ft);
      const bool want = filter_matches(f, *decoded);
      const std::string what = std::string(ft) + " on " + to_json_compact(*decoded);
      expect_agrees(match_raw_document(f, bin), want, what);
      expect_agrees(match_raw_extended(f, bin), want, what);
    }
    // Compares the index value read straight from the bytes with the one made from the decoded
    // number. This still catches a misread number when the matchers answer Undecided for the
    // filters above.
    EXPECT_TRUE(IndexValue::compare(*raw_index_value_at_path(bin, "a"),
                                    IndexValue::from_json(*decoded->get("a"))) == 0)
        << to_json_compact(*decoded);
  }
}

// ---- Differential test: random documents x random filters ------------------------------

class Gen {
 public:
  // The same seed repeats the same documents and filters, but only with the same compiler and
  // standard library. C++ leaves open how the distribution maps engine output and in which order
  // function arguments are evaluated.
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1: with 0 the unsigned n - 1 would wrap round to the
  // largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }

  // Two of the five draws lead to a number, one each to null, a boolean and a string.
  JsonValue scalar() {
    // Kept as text and passed to JsonValue::number so that the spelling survives: "5" against
    // "5.0", "1E2" against "100", "-0" against "-0.0". The rest sit at edges, such as the ends of
    // the signed 64-bit range, the smallest subnormal, and values that overflow or underflow a
    // double.
    static const char* numbers[] = {"0",
                                    "-0",
                                    "5",
                                    "5.0",
                                    "-0.0",
                                    "0.0",
                                    "4.9",
                                    "7",
                                    "-2",
                                    "-7",
                                    "1.5e-7",
                                    "1e300",
                                    "1e999",
                                    "5e-324",
                                    "2.2250738585072014e-308",
                                    "18446744073709551615",
                                    "9223372036854775808",
                                    "-9223372036854775808",
                                    "9223372036854775807",
                                    "1E2",
                                    "100",
                                    "0.1",
                                    "-1e-400",
                                    "42"};
    // Includes two spellings of one instant, "2024-01-01" and "2024-01-01T00:00:00Z", which
    // compare equal as dates though their bytes differ. The empty string is there to meet the
    // pattern "^$".
    static const char* strings[] = {"x",
                                    "y",
                                    "abc",
                                    "Ann",
                                    "2024-01-01",
                                    "2024-01-01T00:00:00Z",
                                    "2024-06-01",
                                    "hello",
                                    "a string longer than eight bytes",
                                    ""};
    switch (pick(5)) {
      case 0:
        return JsonValue();
      case 1:
        return JsonValue(coin());
      case 2:
      case 3:
        return JsonValue::number(numbers[pick(std::size(numbers))]);
      default:
        return JsonValue(strings[pick(std::size(strings))]);
    }
  }

  // With depth left, 0 to 5 give a scalar, 6 an array and 7 an object. At depth 0 the draw is
  // skipped and a scalar comes out, and since both containers pass depth - 1 down, the recursion
  // ends.
  JsonValue value(int depth) {
    const size_t k = depth > 0 ? pick(8) : 0;
    if (k == 6) {
      JsonValue::Array a;
      const size_t n = pick(4);
      for (size_t i = 0; i < n; ++i) a.push_back(value(depth - 1));
      return JsonValue(std::move(a));
    }
    if (k == 7) return object(depth - 1);
    return scalar();
  }

  JsonValue object(int depth) {
    static const char* keys[] = {"a", "b", "c", "x", "y", ""};
    JsonObject o;
    // Counts draws, not members: 0 to 4 keys are drawn from six, and the same key can come up
    // twice. Empty objects occur as well.
    const size_t n = pick(5);
    for (size_t i = 0; i < n; ++i) o.set(keys[pick(std::size(keys))], value(depth));
    return JsonValue(std::move(o));
  }

  std::string path() {
    // Chosen to overlap the keys used by object(), so that many paths hit a member. The list also
    // has "a.", which ends in an empty step, and "", which names the whole document.
    static const char* paths[] = {"a", "b", "c", "a.b", "a.x", "b.y", "a.b.c", "x", "a.", ""};
    return paths[pick(std::size(paths))];
  }

  JsonValue list() {
    JsonValue::Array a;
    // From 0 to 3 elements, so $in, $nin and $all also get empty lists.
    const size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) a.push_back(value(1));
    return JsonValue(std::move(a));
  }

  // Draws one operator for a path. Results 1 and 2 share a branch, which makes the ordered
  // comparisons twice as frequent as the others, and 12 falls to the default, $elemMatch. A result
  // that compile_filter rejects does no harm, because the test draws again.
  JsonValue condition() {
    static const char* cmp[] = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte"};
    static const char* types[] = {"int",   "double", "number", "string", "object",
                                  "array", "bool",   "null",   "Int"};
    static const char* patterns[] = {"^A", "x", "2024", "^$", "b"};
    JsonObject o;
    switch (pick(13)) {
      case 0:
        // Returned without an operator object, so the value itself is the operand, as in {"a": 5}
        // or {"a": [1, 2]}.
        return value(1);  // implicit equality
      case 1:
      case 2:
        o.set(cmp[pick(std::size(cmp))], value(1));
        break;
      case 3:
        o.set("$in", list());
        break;
      case 4:
        o.set("$nin", list());
        break;
      case 5:
        o.set("$exists", JsonValue(coin()));
        break;
      case 6:
        o.set("$regex", JsonValue(patterns[pick(std::size(patterns))]));
        break;
      case 7:
        o.set("$size", JsonValue(static_cast<int>(pick(3))));
        break;
      case 8:
        o.set("$type", JsonValue(types[pick(std::size(types))]));
        break;
      case 9: {
        static const int divisors[] = {3, -1, 2, -3};
        // The remainder runs from -1 to 1. The cast comes before the subtraction because pick
        // returns an unsigned value, and 0 - 1 would wrap there instead of giving -1.
        JsonValue::Array m{JsonValue(divisors[pick(4)]), JsonValue(static_cast<int>(pick(3)) - 1)};
        o.set("$mod", JsonValue(std::move(m)));
        break;
      }
      case 10:
        o.set("$all", list());
        break;
      case 11: {
        JsonObject inner;
        inner.set(cmp[pick(std::size(cmp))], scalar());
        o.set("$not", JsonValue(std::move(inner)));
        break;
      }
      default:
        o.set("$elemMatch", value(1));
        break;
    }
    return JsonValue(std::move(o));
  }

  // Makes one or two members. With depth left, 0 to 5 give a path with a condition, 6 an $expr and
  // 7 to 9 a logical node over smaller filters; at depth 0 a path condition is the sole choice,
  // which ends the recursion.
  JsonValue filter(int depth) {
    JsonObject o;
    const size_t n = 1 + pick(2);
    for (size_t i = 0; i < n; ++i) {
      const size_t k = depth > 0 ? pick(10) : 0;
      if (k >= 7) {
        static const char* ops[] = {"$and", "$or", "$nor"};
        JsonValue::Array children;
        // Zero children are possible on purpose of coverage: the empty $and and $nor match while
        // the empty $or does not.
        const size_t m = pick(4);
        for (size_t j = 0; j < m; ++j) children.push_back(filter(depth - 1));
        // k is 7, 8 or 9 here, so k - 7 selects $and, $or or $nor. The bound in the test on k and
        // the length of ops have to change together.
        o.set(ops[k - 7], JsonValue(std::move(children)));
      } else if (k == 6) {
        JsonObject e;
        // The first operand is a path, the second a path or a constant. The paths often lead
        // nowhere in a random document, which exercises the rule that a missing operand makes the
        // comparison false.
        JsonValue::Array args{JsonValue("$" + path()), coin() ? JsonValue("$" + path()) : scalar()};
        e.set(coin() ? "$ne" : "$gt", JsonValue(std::move(args)));
        o.set("$expr", JsonValue(std::move(e)));
      } else {
        o.set(path(), condition());
      }
    }
    return JsonValue(std::move(o));
  }

 private:
  // One engine feeds all draws. Adding a draw, or an entry to one of the tables, shifts what
  // follows, so a seed noted from an earlier failure then gives other documents.
  std::mt19937_64 rng_;
};

TEST(RawMatch, AgreesWithFilterMatchesOnRandomDocuments) {
  // Fixed seed in CI; TALVO_DIFF_SEED and TALVO_DIFF_ROUNDS run it longer by hand.
  const char* seed_env = std::getenv("TALVO_DIFF_SEED");
  const char* rounds_env = std::getenv("TALVO_DIFF_ROUNDS");
  const uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : 20240601;
  // Zero rounds, or text that strtoull reads as 0, leaves checked at 0, and the closing
  // expectations then fail because 0 is not greater than 0.
  const size_t rounds = rounds_env ? std::strtoull(rounds_env, nullptr, 10) : 300;
  Gen gen(seed);

  std::vector<Filter> filters;
  std::vector<std::string> texts;
  // Draws until 200 filters have compiled; rejected ones do not count.
  while (filters.size() < 200) {
    const JsonValue fj = gen.filter(2);
    auto f = compile_filter(fj);
    if (!f) continue;  // e.g. a $size drawn negative, an $elemMatch on a bad operand
    // The two lists grow together, so texts[i] is the source of filters[i]. The failure message
    // relies on that.
    filters.push_back(std::move(*f));
    texts.push_back(to_json_compact(fj));
  }

  // With the defaults, 300 rounds over 200 filters make 60000 checks, and each of the two counts
  // has to exceed 6000. Legacy answers are compared but not counted.
  size_t decided = 0, decided_extended = 0, checked = 0;
  for (size_t r = 0; r < rounds; ++r) {
    const JsonValue doc = gen.object(3);
    auto bin = encode_document(doc);
    ASSERT_TRUE(bin.has_value());
    auto decoded = decode_document(*bin);
    ASSERT_TRUE(decoded.has_value());
    const std::string legacy = to_json_compact(doc);
    for (size_t i = 0; i < filters.size(); ++i) {
      const Filter& f = filters[i];
      const bool want = filter_matches(f, *decoded);
      const RawMatch rd = match_raw_document(f, *bin);
      const RawMatch re = match_raw_extended(f, *bin);
      const RawMatch rl = match_raw_document(f, legacy);
      // The legacy text keeps the member order of doc, so its reference comes from doc itself. The
      // decoded record may order members differently and can rightly give another answer for
      // whole-object comparisons.
      const bool want_legacy = filter_matches(f, doc);
      ++checked;
      decided += rd != RawMatch::Undecided;
      decided_extended += re != RawMatch::Undecided;
      // A decided answer is wrong when it differs from its own reference; Undecided is skipped.
      // FAIL returns from the test at the first disagreement, with the seed, filter and document
      // needed to repeat it.
      if ((rd != RawMatch::Undecided && (rd == RawMatch::Match) != want) ||
          (re != RawMatch::Undecided && (re == RawMatch::Match) != want) ||
          (rl != RawMatch::Undecided && (rl == RawMatch::Match) != want_legacy)) {
        FAIL() << "seed " << seed << ": filter " << texts[i] << " on " << legacy << ": decoded "
               << want << ", document " << name(rd) << ", extended " << name(re) << ", legacy "
               << name(rl);
      }
    }
  }
  // The generator must exercise decided answers, or the test proves nothing.
  EXPECT_GT(decided, checked / 10);
  EXPECT_GT(decided_extended, checked / 10);
}

TEST(FilterMatches, OneFilterServesManyThreads) {
  // A parallel scan shares one compiled filter, regex included, between its threads.
  const Filter f = compile(R"({"$or": [{"s": {"$regex": "^a.*z$"}}, {"n": {"$in": [3, 7]}}]})");
  std::vector<BinaryJson> records;
  std::vector<bool> expected;
  for (int i = 0; i < 64; ++i) {
    const std::string doc = "{\"s\": \"" + std::string(i % 3 == 0 ? "abcz" : "abcy") +
                            "\", \"n\": " + std::to_string(i % 10) + "}";
    records.push_back(stored(doc));
    // Worked out from i alone, without the matcher: i = 3 matches by the regex, i = 7 has "abcy"
    // but n = 7 and matches by $in, and i = 1 matches neither way.
    expected.push_back(i % 3 == 0 || i % 10 == 3 || i % 10 == 7);
  }
  // One counter per thread, so no two threads write the same element. The vector<bool> above packs
  // its elements together, which is fine there because the threads only read it.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. Everything else is
    // captured by reference and has to outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < records.size(); ++i) {
          const bool got = filter_matches(f, *decode_document(records[i]));
          const RawMatch raw = match_raw_extended(f, records[i]);
          // Counts a wrong decoded answer, or a decided raw answer that differs from it. Each
          // thread makes 50 passes over the 64 records, 3200 checks.
          if (got != expected[i] || (raw != RawMatch::Undecided && (raw == RawMatch::Match) != got))
            ++wrong[t];
        }
      }
    });
  }
  // Joining comes before reading the counters; until then the threads may still be writing to
  // them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// ---- Geo-near ordering -----------------------------------------------------------------

TEST(GeoNear, OrdersNearestFirstStably) {
  // The $near condition supplies the order even though it stands beside another condition. Under
  // $or, checked below, there is no order to take.
  const Filter f = compile(R"({"k": 1, "p": {"$near": [0, 0]}})");
  auto order = geo_near_order(f);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->path, "p");
  EXPECT_FALSE(geo_near_order(compile(R"({"$or": [{"p": {"$near": [0, 0]}}]})")).has_value());

  const char* docs[] = {
      R"({"id": 0, "p": "abc"})",
      R"({"id": 1, "p": [0, 2]})",
      R"({"id": 2})",
      R"({"id": 3, "p": [0, 0]})",
      R"({"id": 4, "p": [0, 1]})",
      R"({"id": 5, "p": null})",
      R"({"id": 6, "p": [0, 0]})",
      R"({"id": 7, "p": [200, 0]})",
      R"({"id": 8, "p": [0, 1]})",
      R"({"id": 9, "q": {"p": [0, 0]}})",
      R"({"id": 10, "p": [[0, 0]]})",
      R"({"id": 11, "p": {"lon": 0, "lat": 0.5}})",
  };
  std::vector<std::shared_ptr<const JsonValue>> list;
  for (const char* d : docs) list.push_back(std::make_shared<const JsonValue>(json(d)));
  // Copied before either list is sorted, so both sorts start from the same order and ties can be
  // compared as well.
  auto by_less = list;
  std::stable_sort(by_less.begin(), by_less.end(),
                   [&](const auto& a, const auto& b) { return geo_distance_less(*order, *a, *b); });
  sort_by_geo_distance(*order, list);
  std::string ids, ids_less;
  for (size_t i = 0; i < list.size(); ++i) {
    ids += to_json_compact(*list[i]->get("id")) + " ";
    ids_less += to_json_compact(*by_less[i]->get("id")) + " ";
  }
  // Ids 3 and 6 lie on the centre, 11 at half a degree, 4 and 8 at one degree and 1 at two, with
  // ties left in input order. The last six have no usable point at "p" and keep their order at the
  // end: id 7 has longitude 200, id 9 keeps its point under "q", and id 10 wraps it in a list.
  EXPECT_EQ(ids, "3 6 11 4 8 1 0 2 5 7 9 10 ");
  // A stable sort with geo_distance_less has to give the same sequence as sort_by_geo_distance, so
  // callers can use either one.
  EXPECT_EQ(ids_less, ids);
  EXPECT_EQ(geo_distance_key(*order, json(R"({"p": [0, 0]})")), 0.0);
}

TEST(GeoNear, StrictWeakOrderEvenForANanCentre) {
  // Built by hand because JSON has no way to write NaN. Distances from this centre cannot be
  // ordered by plain comparison, since comparisons with NaN are false.
  const GeoNearOrder bad{"p", GeoPoint{std::numeric_limits<double>::quiet_NaN(), 0}};
  const JsonValue a = json(R"({"p": [0, 0]})");
  const JsonValue b = json(R"({"p": [1, 1]})");
  EXPECT_FALSE(geo_distance_less(bad, a, a));
  // No element may come before itself, and no two may each come before the other. A comparison
  // that breaks these rules makes the behaviour of the standard sorts undefined.
  EXPECT_FALSE(geo_distance_less(bad, a, b) && geo_distance_less(bad, b, a));
  std::vector<std::shared_ptr<const JsonValue>> one{std::make_shared<const JsonValue>(a)};
  // Even with an unusable centre, sorting has to keep the element and not drop it.
  sort_by_geo_distance(bad, one);
  EXPECT_EQ(one.size(), 1u);
}

}  // namespace
}  // namespace talvo
