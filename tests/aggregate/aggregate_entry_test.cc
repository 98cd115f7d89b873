// The aggregate entry over an open collection: the route each pipeline takes and the filter the
// chosen route read with, the answer of every route against the stage runner over the whole
// collection, the leading filter's shape for the index groupings, failures (nothing partial), and
// a $lookup on the aggregated collection itself while a writer waits for its index lock.
#include "aggregate/aggregate_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collection/find_one_delete.h"
#include "collection_reader.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::as_set;
using talvo::testing::CollectionReader;
using talvo::testing::compact;
using talvo::testing::insert_all;
using talvo::testing::json;
using talvo::testing::reference_run;

const char* kDocs = R"([
  {"a":1,"b":5,"g":"x","t":3},
  {"a":2,"b":3,"g":"y","t":1},
  {"a":1,"b":9,"t":7},
  {"a":3,"b":1,"g":"x","t":2},
  {"a":2,"b":7,"g":"z","t":5},
  {"a":1,"b":2,"g":"y","t":4}
])";

const char* route_name(AggregateRoute r) {
  switch (r) {
    case AggregateRoute::Find:
      return "find";
    case AggregateRoute::FieldIndexGroup:
      return "field-index";
    case AggregateRoute::CompositeIndexGroup:
      return "composite-index";
    case AggregateRoute::GroupScan:
      return "scan";
    case AggregateRoute::Count:
      return "count";
  }
  return "?";
}

class AggregateEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    c = Collection::new_in_memory("c");
    insert_all(*c, kDocs);
    reader.add(c);
  }
  void index_fields() {
    ASSERT_TRUE(create_index(*c, "g").has_value());
    ASSERT_TRUE(create_composite_index(*c, {"a", "b"}).has_value());
  }

  std::shared_ptr<Collection> c;
  CollectionReader reader;
};

TEST_F(AggregateEntry, RouteTable) {
  index_fields();
  struct Case {
    const char* pipeline;
    const char* route;
    const char* filter;  // the filter the route read with; "none" for no filter
    bool tried_field;
    bool tried_composite;
  };
  const Case cases[] = {
      // Empty pipeline: every document in the order of the empty find.
      {"[]", "find", "{}", false, false},
      {R"([{"$match":{"a":1}}])", "find", R"({"a":1})", false, false},
      // Only the filter goes into the find; sort and limit run as stages.
      {R"([{"$match":{"a":{"$gte":1}}},{"$sort":{"b":-1}},{"$limit":2}])", "find",
       R"({"a":{"$gte":1}})", false, false},
      // A $match after another stage is never pushed down.
      {R"([{"$sort":{"b":1}},{"$match":{"a":1}}])", "find", "{}", false, false},
      // A $group after $sort runs among the stages, not through the $group routes.
      {R"([{"$sort":{"b":1}},{"$group":{"_id":"$a","n":{"$count":{}}}}])", "find", "{}", false,
       false},
      // Only stage 0 is pushed: the second $match runs as a stage, so the $group is not leading.
      {R"([{"$match":{"a":1}},{"$match":{"b":{"$gt":2}}},{"$group":{"_id":"$g","n":{"$count":{}}}}])",
       "find", R"({"a":1})", false, false},
      // A leading $group on an indexed field with counts only: the single-field route answers.
      {R"([{"$group":{"_id":"$g","n":{"$count":{}},"s":{"$sum":2}}}])", "field-index", "none", true,
       false},
      // Behind a $match the single-field route is never tried, even for an empty filter.
      {R"([{"$match":{}},{"$group":{"_id":"$g","n":{"$count":{}}}}])", "scan", "{}", false, true},
      {R"([{"$match":{"a":1}},{"$group":{"_id":"$g","n":{"$sum":1}}},{"$sort":{"n":-1}}])", "scan",
       R"({"a":1})", false, true},
      // $avg of a field: not a counting grouping.
      {R"([{"$group":{"_id":"$g","m":{"$avg":"$b"}}}])", "scan", "none", false, true},
      // No field index on the path.
      {R"([{"$group":{"_id":"$h","n":{"$count":{}}}}])", "scan", "none", false, true},
      // "_id" null and only counting: the count route, whatever the filter.
      {R"([{"$group":{"_id":null,"n":{"$count":{}}}}])", "count", "{}", false, false},
      {R"([{"$match":{"a":1}},{"$group":{"_id":null,"n":{"$sum":1},"h":{"$sum":0.1}}}])", "count",
       R"({"a":1})", false, false},
      {R"([{"$match":{"a":1}},{"$count":"n"},{"$addFields":{"m":1}}])", "count", R"({"a":1})",
       false, false},
      // Not a field path and not only counting: neither index route applies.
      {R"([{"$group":{"_id":null,"s":{"$sum":"$b"}}}])", "scan", "none", false, false},
      {R"([{"$group":{"_id":null,"s":{"$sum":1e999}}}])", "scan", "none", false, false},
      {R"([{"$group":{"_id":1,"n":{"$count":{}}}}])", "scan", "none", false, false},
      // A $count after another stage counts that stage's output on the find route.
      {R"([{"$match":{"a":1}},{"$limit":2},{"$count":"n"}])", "find", R"({"a":1})", false, false},
      // A top-level $or has no shape: straight to the scan.
      {R"([{"$match":{"$or":[{"a":1},{"a":2}]}},{"$group":{"_id":"$a","n":{"$count":{}}}}])",
       "scan", R"({"$or":[{"a":1},{"a":2}]})", false, false},
      // Stages after the $group run in the stage runner.
      {R"([{"$group":{"_id":"$a","s":{"$sum":"$b"}}},{"$match":{"s":{"$gt":5}}},{"$sort":{"_id":1}}])",
       "scan", "none", false, true},
      // A trailing $out passes the documents through.
      {R"([{"$match":{"a":2}},{"$out":"elsewhere"}])", "find", R"({"a":2})", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pipeline);
    AggregateTrace trace;
    auto out = aggregate_collection(*c, json(k.pipeline), reader, &trace);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(route_name(trace.route), std::string(k.route));
    EXPECT_EQ(trace.filter ? to_json_compact(*trace.filter) : "none", std::string(k.filter));
    EXPECT_EQ(trace.tried_field_index, k.tried_field);
    EXPECT_EQ(trace.tried_composite_index, k.tried_composite);
    auto expected = reference_run(*c, json(k.pipeline), reader);
    // Only an index route may give another group order.
    if (trace.route == AggregateRoute::FieldIndexGroup ||
        trace.route == AggregateRoute::CompositeIndexGroup) {
      EXPECT_EQ(as_set(out), as_set(expected));
    } else {
      EXPECT_EQ(compact(out), compact(expected));
    }
  }
  EXPECT_TRUE(reader.reads.empty());
}

TEST_F(AggregateEntry, FindRouteHandsTheFilterToThePlanner) {
  index_fields();
  AggregateTrace trace;
  auto out = aggregate_collection(
      *c, json(R"([{"$match":{"g":"x"}},{"$project":{"_id":0,"a":1}}])"), reader, &trace);
  EXPECT_EQ(compact(out), R"([{"a":1},{"a":3}])");
  ASSERT_TRUE(trace.find_plan.has_value());
  EXPECT_EQ(*trace.find_plan, FindPlan::CandidateScan);
  // Without a leading $match the find reads the whole collection.
  out = aggregate_collection(*c, json(R"([{"$skip":5}])"), reader, &trace);
  EXPECT_EQ(compact(out), R"([{"_id":6,"_version":1,"a":1,"b":2,"g":"y","t":4}])");
  EXPECT_EQ(*trace.find_plan, FindPlan::MatchAllPageScan);
}

// The counting stages answer from the collection's count: the documents they output are those of
// the stages over the found documents, for no match too.
TEST_F(AggregateEntry, CountRouteOutputs) {
  index_fields();
  struct Case {
    const char* pipeline;
    const char* want;
  };
  const Case cases[] = {
      {R"([{"$match":{"g":"x"}},{"$count":"n"}])", R"([{"n":2}])"},
      {R"([{"$count":"all"}])", R"([{"all":6}])"},
      // $count of no document is one document holding 0; the next stages run on it.
      {R"([{"$match":{"g":"none"}},{"$count":"n"},{"$addFields":{"m":{"$add":["$n",1]}}}])",
       R"([{"n":0,"m":1}])"},
      {R"([{"$match":{"a":1,"b":{"$gt":2}}},{"$count":""}])", R"([{"":2}])"},
      // A $group of no document emits nothing.
      {R"([{"$match":{"g":"none"}},{"$group":{"_id":null,"n":{"$sum":1}}}])", "[]"},
      // Sums of literals as the grouping folds them: once per document, in doubles.
      {R"([{"$match":{"a":{"$lte":2}}},{"$group":{"_id":null,"n":{"$count":{}},"i":{"$sum":1},)"
       R"("h":{"$sum":0.1},"z":{"$sum":-2.5},"e":{"$sum":1e300},"t":{"$sum":0}}}])",
       R"([{"_id":null,"n":5,"i":5,"h":0.5,"z":-12.5,"e":5e+300,"t":0}])"},
      // A name given twice keeps its first place and takes the last value.
      {R"([{"$group":{"n":{"$sum":2},"_id":null,"m":{"$count":{}},"n":{"$sum":3}}}])",
       R"([{"_id":null,"n":18,"m":6}])"},
      {R"([{"$group":{"_id":null}},{"$project":{"_id":1,"x":"y"}}])", R"([{"_id":null,"x":"y"}])"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pipeline);
    AggregateTrace trace;
    auto out = aggregate_collection(*c, json(k.pipeline), reader, &trace);
    EXPECT_EQ(route_name(trace.route), std::string("count"));
    EXPECT_EQ(compact(out), k.want);
    EXPECT_EQ(compact(out), compact(reference_run(*c, json(k.pipeline), reader)));
  }
}

// ---- The count route against the stages over every document, on random filters ---------------

const char* const kCountValues[] = {"0",
                                    "1",
                                    "1.0",
                                    "2",
                                    "2.5",
                                    "-1",
                                    "1e3",
                                    R"("x")",
                                    R"("y")",
                                    "\"\"",
                                    R"("1")",
                                    "null",
                                    "true",
                                    "false",
                                    "[1,2]",
                                    R"({"z":1})",
                                    R"("2024-01-01")",
                                    R"("2024-01-01T00:00:00Z")"};
const char* const kCountPaths[] = {"a", "b", "n.x", "d"};

std::string pick_value(std::mt19937_64& rng) {
  return kCountValues[rng() % std::size(kCountValues)];
}

std::string random_count_doc(std::mt19937_64& rng) {
  std::string doc = "{";
  const auto member = [&](const std::string& name, const std::string& v) {
    if (doc.size() > 1) doc += ",";
    doc += "\"" + name + "\":" + v;
  };
  // Few distinct values, so that filters match some documents and not others.
  for (const char* name : {"a", "b", "d"}) {
    if (rng() % 6 != 0) member(name, rng() % 3 == 0 ? pick_value(rng) : std::to_string(rng() % 4));
  }
  switch (rng() % 5) {
    case 0:
      break;
    case 1:
      member("n", pick_value(rng));
      break;
    case 2:
      member("n", "[{\"x\":1}]");
      break;
    default:
      member("n", "{\"x\":" + (rng() % 2 ? pick_value(rng) : std::to_string(rng() % 4)) + "}");
  }
  return doc + "}";
}

std::string random_condition(std::mt19937_64& rng) {
  const auto v = [&] { return rng() % 2 ? pick_value(rng) : std::to_string(rng() % 4); };
  const char* const ops[] = {"$eq", "$gt", "$gte", "$lt", "$lte", "$ne"};
  switch (rng() % 11) {
    case 0:
      return v();
    case 1:
      return "{\"$in\":[" + v() + "," + v() + "," + v() + "]}";
    case 2:
      return "{\"$nin\":[" + v() + "," + v() + "]}";
    case 3:
      return rng() % 2 ? R"({"$exists":true})" : R"({"$exists":false})";
    case 4:
      return "{\"$gt\":" + v() + ",\"$lte\":" + v() + "}";
    case 5:
      return "{\"$gte\":" + v() + ",\"$lt\":" + v() + "}";
    default:
      return std::string("{\"") + ops[rng() % std::size(ops)] + "\":" + v() + "}";
  }
}

std::string random_count_filter(std::mt19937_64& rng) {
  const auto path = [&] { return std::string(kCountPaths[rng() % std::size(kCountPaths)]); };
  const auto leaf = [&](const std::string& p) {
    return "{\"" + p + "\":" + random_condition(rng) + "}";
  };
  switch (rng() % 12) {
    case 0:
      return "{}";
    case 1: {
      const std::string p = path();
      std::string q = path();
      while (q == p) q = path();
      return "{\"" + p + "\":" + random_condition(rng) + ",\"" + q + "\":" + random_condition(rng) +
             "}";
    }
    case 2: {
      const std::string p = path();
      return "{\"$and\":[" + leaf(p) + "," + leaf(p) + "," + leaf(rng() % 2 ? p : path()) + "]}";
    }
    case 3:
      return "{\"$or\":[" + leaf(path()) + "," + leaf(path()) + "]}";
    case 4:
      return rng() % 2 ? "{\"_id\":" + std::to_string(rng() % 40) + "}"
                       : "{\"_id\":{\"$in\":[3,7," + std::to_string(rng() % 300) +
                             "]},\"a\":" + random_condition(rng) + "}";
    case 5: {
      const std::string p = path();
      std::string q = path();
      while (q == p) q = path();
      return "{\"" + p + "\":" + std::to_string(rng() % 4) + ",\"" + q +
             "\":" + std::to_string(rng() % 4) + "}";
    }
    default:
      return leaf(path());
  }
}

// Every filter the count route is handed gives the count of the documents the stages keep, in
// both layouts, without indexes and with field and composite indexes that later writes changed.
TEST(AggregateCountRoute, DifferentialOnRandomFilters) {
  uint64_t from_indexes = 0;
  for (const bool disk_first : {false, true}) {
    for (const bool indexed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (disk_first ? "disk-first" : "memory")
                                        << (indexed ? ", indexed" : ", no index"));
      talvo::testing::TempDir dir;
      std::shared_ptr<Collection> c;
      if (disk_first) {
        StorageOptions options;
        options.disk_first = true;
        auto opened = open_collection("c", dir.path(), nullptr, nullptr, options, {});
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        c = *opened;
      } else {
        c = Collection::new_in_memory("c");
      }
      CollectionReader reader;
      reader.add(c);
      std::mt19937_64 rng(disk_first * 2 + indexed + 11);
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(c->insert(json(random_count_doc(rng))));
      if (indexed) {
        for (const char* p : kCountPaths) ASSERT_TRUE(create_index(*c, p).has_value());
        ASSERT_TRUE(create_composite_index(*c, {"a", "b"}).has_value());
      }
      // Writes after the builds: new documents, new versions and deletions.
      for (int i = 0; i < 60; ++i) ASSERT_TRUE(c->insert(json(random_count_doc(rng))));
      for (const char* f : {R"({"a":1})", R"({"b":"x"})"}) {
        auto updated =
            c->apply_update(json(f), json(R"({"$set":{"d":2.5,"n":{"x":3}}})"), false, false);
        ASSERT_TRUE(updated.has_value()) << updated.error().display();
      }
      for (const char* f : {R"({"a":2,"b":3})", R"({"d":"x"})"}) {
        auto removed = collection_delete(*c, json(f), false, false);
        ASSERT_TRUE(removed.has_value()) << removed.error().display();
      }
      for (int round = 0; round < 200; ++round) {
        const std::string filter = random_count_filter(rng);
        const std::string pipeline =
            rng() % 4 == 0
                ? R"([{"$match":)" + filter + R"(},{"$group":{"_id":null,"n":{"$sum":1}}}])"
                : R"([{"$match":)" + filter + R"(},{"$count":"n"}])";
        SCOPED_TRACE(pipeline);
        AggregateTrace trace;
        auto out = aggregate_collection(*c, json(pipeline), reader, &trace);
        ASSERT_EQ(trace.route, AggregateRoute::Count);
        EXPECT_EQ(compact(out), compact(reference_run(*c, json(pipeline), reader)));
        if (trace.count_route && *trace.count_route != CountRoute::ParallelScan &&
            *trace.count_route != CountRoute::Candidates &&
            *trace.count_route != CountRoute::IdRoute)
          ++from_indexes;
      }
    }
  }
  // The indexes answered often enough for the comparison to mean something.
  EXPECT_GT(from_indexes, 100u);
}

TEST_F(AggregateEntry, FailuresComeBackWhole) {
  struct Case {
    const char* pipeline;
    const char* error;
  };
  const Case cases[] = {
      {R"({"$match":{}})", "invalid pipeline: pipeline must be an array"},
      {R"([{"$out":"x"},{"$match":{}}])", "invalid pipeline: $out must be the last stage"},
      {R"([{"$match":{"a":{"$bogus":1}}}])", "invalid query: unknown operator: $bogus"},
      {R"([{"$match":{"a":{"$bogus":1}}},{"$sort":{"a":1}}])",
       "invalid query: unknown operator: $bogus"},
      {R"([{"$match":{"a":{"$bogus":1}}},{"$group":{"_id":"$a"}}])",
       "invalid query: unknown operator: $bogus"},
      {R"([{"$match":{"a":{"$bogus":1}}},{"$count":"n"}])",
       "invalid query: unknown operator: $bogus"},
      {R"([{"$match":5},{"$group":{"_id":null}}])", "invalid query: query must be a JSON object"},
      {R"([{"$match":5},{"$group":{"_id":"$a"}}])", "invalid query: query must be a JSON object"},
      {R"([{"$sort":{"a":1}},{"$match":{"b":{"$where":1}}}])",
       "invalid query: unknown operator: $where"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pipeline);
    auto out = aggregate_collection(*c, json(k.pipeline), reader);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), k.error);
  }
}

TEST_F(AggregateEntry, UnreadableDocumentFailsEveryFindRoute) {
  // A record whose bytes do not decode: the whole-collection find fails on it, and so does every
  // route that reads through it. The storage scan of a leading $group leaves it out instead, as
  // a document that is not there.
  const char* grouping = R"([{"$group":{"_id":"$a","n":{"$count":{}}}}])";
  auto groups_before = aggregate_collection(*c, json(grouping), reader);
  ASSERT_TRUE(groups_before.has_value()) << groups_before.error().display();
  auto rec = c->store().encode(BinaryJson("\x07not a document"));
  ASSERT_TRUE(rec.has_value());
  c->store().put(99, std::move(*rec));
  auto groups_after = aggregate_collection(*c, json(grouping), reader);
  ASSERT_TRUE(groups_after.has_value()) << groups_after.error().display();
  EXPECT_EQ(to_json_compact(JsonValue(*groups_after)), to_json_compact(JsonValue(*groups_before)));
  auto expected = c->find(json("{}"), FindOptions{});
  ASSERT_FALSE(expected.has_value());
  for (const char* p : {"[]", R"([{"$sort":{"a":1}},{"$limit":1}])"}) {
    SCOPED_TRACE(p);
    auto out = aggregate_collection(*c, json(p), reader);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), expected.error().display());
  }
}

// Describes a shape: "a==1 b==\"x\" r:[lo,hi)" with '(' ')' for exclusive bounds.
std::string describe(const std::optional<GroupFilterShape>& s) {
  if (!s) return "none";
  std::string out;
  for (const auto& eq : s->equalities) {
    if (!out.empty()) out += ' ';
    out += eq.path + "==" + to_json_compact(eq.value.to_json());
  }
  if (s->range) {
    if (!out.empty()) out += ' ';
    out += s->range->path + ":";
    out += s->range->lower ? (s->range->lower->inclusive ? "[" : "(") +
                                 to_json_compact(s->range->lower->value.to_json())
                           : "(";
    out += ",";
    out += s->range->upper ? to_json_compact(s->range->upper->value.to_json()) +
                                 (s->range->upper->inclusive ? "]" : ")")
                           : ")";
  }
  return out.empty() ? "empty" : out;
}

TEST(GroupFilterShapeTest, Table) {
  struct Case {
    const char* filter;
    const char* shape;
  };
  const Case cases[] = {
      {"{}", "empty"},
      {R"({"$and":[]})", "empty"},
      {R"({"a":1})", "a==1"},
      {R"({"a":{"$eq":"x"},"b":true})", R"(a=="x" b==true)"},
      {R"({"a":1,"b":{"$gte":2,"$lt":9}})", "a==1 b:[2,9)"},
      {R"({"b":{"$gt":2}})", "b:(2,)"},
      {R"({"b":{"$lte":2}})", "b:(,2]"},
      {R"({"$and":[{"a":1},{"a":2}]})", "a==1 a==2"},
      {R"({"a.b":null,"c":{"$lt":0.5,"$gte":-1}})", "a.b==null c:[-1,0.5)"},
      // Equality and range on one path.
      {R"({"a":{"$eq":1,"$lt":5}})", "none"},
      {R"({"a":{"$gt":1},"b":{"$lt":2}})", "none"},
      {R"({"a":{"$gt":1,"$gte":2}})", "none"},
      {R"({"a":{"$lt":1,"$lte":2}})", "none"},
      {R"({"$or":[{"a":1}]})", "none"},
      {R"({"$nor":[{"a":1}]})", "none"},
      {R"({"$expr":{"$eq":["$a",1]}})", "none"},
      // Nested logical nodes are not looked into.
      {R"({"a":1,"$and":[{"b":2}]})", "none"},
      {R"({"$and":[{"a":1},{"$or":[{"b":2}]}]})", "none"},
      {R"({"a":{"$ne":1}})", "none"},
      {R"({"a":{"$in":[1,2]}})", "none"},
      {R"({"a":{"$nin":[1]}})", "none"},
      {R"({"a":{"$exists":true}})", "none"},
      {R"({"a":{"$regex":"^x"}})", "none"},
      {R"({"a":{"$elemMatch":{"b":1}}})", "none"},
      {R"({"a":{"$not":{"$gt":1}}})", "none"},
      {R"({"a":{"$all":[1]}})", "none"},
      {R"({"a":{"$size":1}})", "none"},
      {R"({"a":{"$type":"string"}})", "none"},
      {R"({"a":{"$mod":[2,0]}})", "none"},
      {R"({"a":{"$geoWithin":{"$centerSphere":[[0,0],0.1]}}})", "none"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.filter);
    auto filter = compile_filter(json(k.filter));
    ASSERT_TRUE(filter.has_value()) << filter.error().display();
    EXPECT_EQ(describe(group_filter_shape(*filter)), std::string(k.shape));
  }
}

TEST_F(AggregateEntry, GroupingPathRecordsTheShape) {
  index_fields();
  AggregateTrace trace;
  auto out = aggregate_collection(
      *c, json(R"([{"$match":{"a":1,"b":{"$gt":2}}},{"$group":{"_id":"$a","n":{"$count":{}}}}])"),
      reader, &trace);
  EXPECT_EQ(compact(out), R"([{"_id":1,"n":2}])");
  EXPECT_EQ(describe(trace.shape), "a==1 b:(2,)");
  EXPECT_TRUE(trace.tried_composite_index);
}

// Float sums and averages of a $group through the composite index route and through the storage
// scan: the same documents as the stages over every document give, bit for bit (the groups as a
// set). Disk-first and written once, so that the scan's file order is the id order too.
TEST(AggregateGroupRoutes, FloatSumsWithAndWithoutTheIndex) {
  const char* const values[] = {"0.1",  "1e16",   "-1e16", "3",    "0.7",  "-2.25",
                                "null", R"("s")", "[1.5]", "1e-9", "7.125"};
  talvo::testing::TempDir dir;
  StorageOptions options;
  options.disk_first = true;
  auto opened = open_collection("c", dir.path(), nullptr, nullptr, options, {});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  std::shared_ptr<Collection> c = *opened;
  CollectionReader reader;
  reader.add(c);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::string d =
        std::string(R"({"a":")") + "uv"[rng() % 2] + R"(","g":")" + "pqrs"[rng() % 4] + "\"";
    if (rng() % 8 != 0) d += std::string(R"(,"x":)") + values[rng() % std::size(values)];
    if (rng() % 8 != 0) d += std::string(R"(,"y":)") + values[rng() % std::size(values)];
    ASSERT_TRUE(c->insert(json(d + "}")));
  }
  const char* const pipelines[] = {
      R"([{"$group":{"_id":"$a","s":{"$sum":"$x"},"m":{"$avg":"$y"},"n":{"$count":{}}}}])",
      R"([{"$match":{"a":"u"}},{"$group":{"_id":"$g","s":{"$sum":"$y"},"t":{"$sum":"$x"}}}])",
      R"([{"$match":{"a":"v","g":{"$gt":"p"}}},{"$group":{"_id":"$g","m":{"$avg":"$x"}}},)"
      R"({"$sort":{"_id":1}}])",
  };
  for (const bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_TRUE(create_index(*c, "a").has_value());
      ASSERT_TRUE(create_composite_index(*c, {"a", "g", "x", "y"}).has_value());
    }
    for (const char* p : pipelines) {
      SCOPED_TRACE(std::string(indexed ? "indexed: " : "no index: ") + p);
      AggregateTrace trace;
      auto out = aggregate_collection(*c, json(p), reader, &trace);
      EXPECT_EQ(route_name(trace.route), std::string(indexed ? "composite-index" : "scan"));
      EXPECT_EQ(as_set(out), as_set(reference_run(*c, json(p), reader)));
    }
  }
}

// A $lookup on the collection being aggregated reads it while the aggregation holds its
// field-index lock shared. A writer that waits for that lock in between must not block the
// lookup's second shared hold: with a lock that queued it behind the writer, this would hang.
TEST_F(AggregateEntry, SelfLookupCompletesWhileAWriterWaits) {
  std::future<Result<uint64_t>> writer;
  std::atomic<bool> writer_started{false};
  reader.before_read = [&] {
    if (writer.valid()) return;
    writer = std::async(std::launch::async, [&] {
      writer_started = true;
      return c->insert(json(R"({"a":9,"b":9,"g":"w"})"));
    });
    while (!writer_started) std::this_thread::yield();
    // Give the insert time to reach the index lock and queue for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  const char* pipeline =
      R"([{"$match":{"a":2}},{"$lookup":{"from":"c","localField":"a","foreignField":"a","as":"m"}}])";
  auto out = aggregate_collection(*c, json(pipeline), reader);
  ASSERT_TRUE(writer.valid());
  auto written = writer.get();
  ASSERT_TRUE(written.has_value()) << written.error().display();
  ASSERT_TRUE(out.has_value()) << out.error().display();
  // "<_id>:<ids found>" per document.
  std::string seen;
  for (const JsonValue& d : *out) {
    seen += to_json_compact(*d.get("_id")) + ":";
    for (const JsonValue& m : d.get("m")->as_array()) seen += to_json_compact(*m.get("_id")) + ",";
    seen += ' ';
  }
  EXPECT_EQ(seen, "2:2,5, 5:2,5, ");
  EXPECT_EQ(reader.reads, std::vector<std::string>{"c"});
  // The insert landed once the aggregation let go.
  auto after = c->find(json(R"({"a":9})"), FindOptions{});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 1u);
}

}  // namespace
}  // namespace talvo
