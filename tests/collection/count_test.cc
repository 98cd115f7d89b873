#include <gtest/gtest.h>

#include <random>

#include "collection/collection.h"
#include "read_fixture.h"
#include "test_util.h"

namespace talvo {
namespace {

using testing::FieldMode;
using testing::json;
using testing::ReadFixture;

uint64_t reference_count(const ReadFixture& f, const char* filter) {
  return f.matching(*compile_filter(json(filter))).size();
}

// Every count route against the plain count on the same random data, in each field-index mode
// (Mapped with changes in its delta and tombstones after the base was written) and with mixed
// modes.
TEST(Count, EveryRouteMatchesThePlainCount) {
  struct Case {
    const char* filter;
    std::optional<CountRoute> route;  // nothing: depends on the modes
  };
  const std::vector<Case> cases = {
      {R"({"b": 3})", CountRoute::Field},
      {R"({"a": 2.0})", CountRoute::Field},
      {R"({"a": null})", CountRoute::Field},
      {R"({"b": {"$gt": 5}})", CountRoute::Field},
      {R"({"a": {"$gte": 1}})", CountRoute::Field},
      {R"({"a": {"$lt": "q"}})", CountRoute::Field},
      {R"({"b": {"$lte": 2}})", CountRoute::Field},
      {R"({"c": {"$in": ["p", "r", 3]}})", CountRoute::Field},
      {R"({"b": {"$gt": 2, "$lte": 7}})", CountRoute::FieldRange},
      {R"({"b": {"$gte": 2, "$gt": 2, "$lt": 9, "$lte": 8}})", CountRoute::FieldRange},
      {R"({"$and": [{"a": 1}, {"a": {"$gte": 1}}, {"a": {"$lte": 1.0}}]})", CountRoute::FieldRange},
      {R"({"$and": [{"a": 1}, {"a": {"$gt": 1}}]})", CountRoute::FieldRange},
      {R"({"b": {"$gt": 7, "$lt": 3}})", CountRoute::FieldRange},
      {R"({"$and": [{"b": 1}, {"b": 2}]})", CountRoute::Contradiction},
      {R"({"$and": [{"d": 1}, {"d": 2}]})", CountRoute::Contradiction},
      {R"({"a": 2, "b": 3})", std::nullopt},
      {R"({"a": 1, "b": 4, "c": "q"})", std::nullopt},
      {R"({"b": 1, "c": "p"})", std::nullopt},
      {R"({"b": 3, "d": 1})", CountRoute::Candidates},
      {R"({"b": {"$ne": 3}, "c": "p"})", CountRoute::Candidates},
      {R"({"$or": [{"b": 1}, {"c": "p"}]})", CountRoute::CoveredCandidates},
      {R"({"b": {"$in": [1, 2]}, "a": {"$lt": 3}})", CountRoute::CoveredCandidates},
      {R"({"b": {"$ne": 3}})", CountRoute::ParallelScan},
      {R"({"d": 1})", CountRoute::ParallelScan},
      {R"({"n.x": {"$exists": false}})", CountRoute::ParallelScan},
      {R"({"$nor": [{"b": 1}]})", CountRoute::ParallelScan},
  };
  struct Layout {
    const char* name;
    FieldMode a, b, c;
  };
  const Layout layouts[] = {
      {"memory", FieldMode::Memory, FieldMode::Memory, FieldMode::Memory},
      {"mapped", FieldMode::Mapped, FieldMode::Mapped, FieldMode::Mapped},
      {"paged", FieldMode::Paged, FieldMode::Paged, FieldMode::Paged},
      {"mapped and memory", FieldMode::Mapped, FieldMode::Memory, FieldMode::Mapped},
      {"paged and memory", FieldMode::Paged, FieldMode::Memory, FieldMode::Paged},
  };
  for (const Layout& l : layouts) {
    ReadFixture f(l.a == FieldMode::Mapped);
    std::mt19937_64 rng(std::hash<std::string>()(l.name));
    const auto doc = [&](uint64_t id) {
      JsonValue d = testing::random_doc(rng);
      if (id % 3 != 0) d.as_object().set("d", static_cast<int>(id % 4));
      return d;
    };
    for (uint64_t id = 1; id <= 400; ++id) f.put(id, doc(id));
    f.add_field_index("a", l.a);
    f.add_field_index("b", l.b);
    f.add_field_index("c", l.c);
    // After the mapped bases: new documents, changed ones (delta and tombstones) and removed ones.
    for (uint64_t id = 401; id <= 470; ++id) f.put(id, doc(id));
    for (uint64_t id = 3; id <= 400; id += 7) f.put(id, doc(id));
    for (uint64_t id = 5; id <= 400; id += 11) f.remove(id);
    const bool mixed = l.a != l.b;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << l.name << " " << c.filter);
      CountRoute route{};
      auto n = count_matching(*f.c, json(c.filter), &route);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, reference_count(f, c.filter));
      if (c.route) {
        EXPECT_EQ(route, *c.route);
      } else if (!mixed) {
        EXPECT_EQ(route, l.a == FieldMode::Paged ? CountRoute::PagedIntersection
                                                 : CountRoute::PostingIntersection);
      } else if (l.a == FieldMode::Paged) {
        EXPECT_TRUE(route == CountRoute::Candidates || route == CountRoute::CoveredCandidates);
      } else {
        EXPECT_EQ(route, CountRoute::PostingIntersection);  // Memory and Mapped intersect
      }
    }
  }
}

// The cases of one field's folded conditions and of the mapped intersection, with known answers.
TEST(Count, EdgeTable) {
  ReadFixture f(true);
  for (uint64_t id = 1; id <= 30; ++id) {
    f.put(id, testing::int_doc({{"v", id % 15}, {"w", id % 2}, {"x", id % 3}}));
  }
  f.add_field_index("v", FieldMode::Memory);
  f.add_field_index("w", FieldMode::Mapped);
  f.add_field_index("x", FieldMode::Mapped);
  struct Case {
    const char* filter;
    uint64_t want;
    CountRoute route;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.filter);
      CountRoute route{};
      auto n = count_matching(*f.c, json(c.filter), &route);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, c.want);
      EXPECT_EQ(*n, reference_count(f, c.filter));
      EXPECT_EQ(route, c.route);
    }
  };
  // v = id % 15 holds each of 0..14 twice.
  check({
      {R"({"v": 5})", 2, CountRoute::Field},
      {R"({"u": 5})", 0, CountRoute::ParallelScan},
      {R"({"v": {"$gt": 5, "$lte": 10}})", 10, CountRoute::FieldRange},
      {R"({"v": {"$gte": 5, "$gt": 5}})", 18, CountRoute::FieldRange},
      {R"({"v": {"$gt": 5, "$gte": 5}})", 18, CountRoute::FieldRange},
      {R"({"v": {"$gt": 10, "$lt": 5}})", 0, CountRoute::FieldRange},
      {R"({"v": {"$gt": 5, "$lt": 5}})", 0, CountRoute::FieldRange},
      {R"({"v": {"$gte": 5, "$lte": 5}})", 2, CountRoute::FieldRange},
      {R"({"$and": [{"v": 1}, {"v": 2}]})", 0, CountRoute::Contradiction},
      {R"({"$and": [{"u": 1}, {"u": 2}]})", 0, CountRoute::Contradiction},
      {R"({"$and": [{"v": 7}, {"v": {"$lt": 7}}]})", 0, CountRoute::FieldRange},
      {R"({"v": {"$ne": 3}})", 28, CountRoute::ParallelScan},
      {R"({"v": {"$ne": 3}, "w": 1})", 14, CountRoute::Candidates},
      {R"({"w": 1, "x": 0})", 5, CountRoute::PostingIntersection},
  });
  // Documents filed under both values in the mapped bases, then removed: not counted. Documents
  // filed under both only in the deltas: counted. One moved out of one value: not counted.
  f.remove(6);   // w 0, x 0
  f.remove(12);  // w 0, x 0
  f.put(31, json(R"({"v": 1, "w": 0, "x": 0})"));
  f.put(32, json(R"({"v": 2, "w": 0, "x": 0})"));
  f.put(18, json(R"({"v": 3, "w": 0, "x": 2})"));
  f.put(7, json(R"({"v": 7, "w": 0, "x": 0})"));  // was w 1, x 1: now in both deltas
  check({
      {R"({"w": 0, "x": 0})", 5 - 3 + 3, CountRoute::PostingIntersection},
      {R"({"x": 0, "w": 0})", 5, CountRoute::PostingIntersection},
      {R"({"w": 1, "x": 1})", 4, CountRoute::PostingIntersection},
      {R"({"w": 0, "x": 7})", 0, CountRoute::PostingIntersection},
  });
  // Paged indexes intersect their sets; a Paged and a Memory index go to the general count.
  f.add_field_index("w", FieldMode::Paged);
  f.add_field_index("x", FieldMode::Paged);
  check({
      {R"({"w": 0, "x": 0})", 5, CountRoute::PagedIntersection},
      {R"({"x": 1, "v": 7})", 1, CountRoute::CoveredCandidates},
  });
}

}  // namespace
}  // namespace talvo
