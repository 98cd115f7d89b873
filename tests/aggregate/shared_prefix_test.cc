// The in-place stages on the shared documents of the find: each gives what its executor in the
// stage runner gives, and a $group over the whole collection counted from a paged index gives
// exactly the general grouping's groups (as a set) or declines, for every reason it has.
#include "aggregate/shared_prefix.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "aggregate/aggregate_entry.h"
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

class SharedPrefix : public ::testing::Test {
 protected:
  void fill(const char* docs) {
    c = Collection::new_in_memory("c");
    insert_all(*c, docs);
    reader.add(c);
  }
  // The pipeline through the aggregate entry, checked against the stage runner over the whole
  // collection: exactly, or as a set of groups where the index counting answered.
  std::string run(const std::string& pipeline) {
    trace = AggregateTrace{};
    auto out = aggregate_collection(*c, json(pipeline), reader, &trace);
    auto expected = reference_run(*c, json(pipeline), reader);
    // Only an index route may give another group order.
    const bool by_index = trace.route == AggregateRoute::FieldIndexGroup ||
                          trace.route == AggregateRoute::CompositeIndexGroup;
    if (trace.prefix.grouping == PrefixGrouping::IndexCount || by_index) {
      EXPECT_EQ(as_set(out), as_set(expected)) << pipeline;
    } else {
      EXPECT_EQ(compact(out), compact(expected)) << pipeline;
    }
    return compact(out);
  }

  std::shared_ptr<Collection> c;
  CollectionReader reader;
  AggregateTrace trace;
};

TEST_F(SharedPrefix, InPlaceStagesMatchTheirExecutors) {
  fill(R"([
    {"k":"b","v":2},
    {"v":5},
    {"k":1,"v":1},
    {"k":null,"v":3},
    {"k":"2024-01-01","v":4},
    {"k":true,"v":6},
    {"k":1.0,"v":7},
    {"k":"a","v":8}
  ])");
  // Only in-place stages: owned copies of what is left, in the final order.
  EXPECT_EQ(run(R"([{"$match":{"v":{"$gt":5}}},{"$sort":{"v":-1}},{"$skip":1}])"),
            R"([{"_id":7,"_version":1,"k":1.0,"v":7},{"_id":6,"_version":1,"k":true,"v":6}])");
  EXPECT_EQ(run(R"([{"$skip":100}])"), "[]");
  EXPECT_EQ(run(R"([{"$limit":100},{"$count":"n"}])"), R"([{"n":8}])");
  // Mixed kinds: null (missing too) < booleans < numbers (1 and 1.0 equal, input order kept) <
  // dates < strings.
  run(R"([{"$sort":{"k":1}},{"$project":{"_id":1}}])");
  EXPECT_EQ(run(R"([{"$sort":{"k":1}},{"$project":{"v":1,"_id":0}}])"),
            R"([{"v":5},{"v":3},{"v":6},{"v":1},{"v":7},{"v":4},{"v":8},{"v":2}])");
  // Missing fields last when descending; equal keys keep their input order.
  EXPECT_EQ(run(R"([{"$sort":{"k":-1}},{"$project":{"v":1,"_id":0}}])"),
            R"([{"v":2},{"v":8},{"v":4},{"v":1},{"v":7},{"v":6},{"v":5},{"v":3}])");
  // $count of nothing is one document holding 0, and the stages after it run on it.
  EXPECT_EQ(
      run(R"([{"$match":{"v":{"$gt":100}}},{"$count":"n"},{"$addFields":{"m":{"$add":["$n",1]}}}])"),
      R"([{"n":0,"m":1}])");
  EXPECT_EQ(run(R"([{"$sort":{"v":1}},{"$group":{"_id":null,"s":{"$sum":"$v"}}}])"),
            R"([{"_id":null,"s":36}])");
  EXPECT_EQ(run(R"([{"$match":{"v":0}},{"$group":{"_id":null,"s":{"$sum":"$v"}}}])"), "[]");
  // A stage that needs documents of its own takes copies; the stored ones are untouched.
  run(R"([{"$sort":{"v":1}},{"$addFields":{"v":0}},{"$limit":2}])");
  EXPECT_EQ(run(R"([{"$match":{"v":1}},{"$project":{"v":1,"_id":0}}])"), R"([{"v":1}])");
}

TEST_F(SharedPrefix, SortWithLimitKeepsTheStableOrder) {
  std::mt19937 rng(7);
  std::string docs = "[";
  for (int i = 0; i < 300; ++i) {
    if (i) docs += ',';
    docs += R"({"a":)" + std::to_string(rng() % 5) + R"(,"b":)" + std::to_string(rng() % 3) + "}";
  }
  fill((docs + "]").c_str());
  for (int k : {1, 7, 50, 299, 300, 1000}) {
    run(R"([{"$sort":{"a":1}},{"$limit":)" + std::to_string(k) + "}]");
    run(R"([{"$sort":{"a":-1,"b":1}},{"$limit":)" + std::to_string(k) + "}]");
  }
}

const char* kGrouped = R"([
  {"g":"y","t":5},
  {"g":"x","t":3},
  {"t":9},
  {"g":"z","t":1},
  {"g":"x","t":4},
  {"t":2}
])";

TEST_F(SharedPrefix, IndexCountingGivesTheGeneralGroups) {
  fill(kGrouped);
  ASSERT_TRUE(create_index(*c, "g").has_value());
  const char* group = R"({"$group":{"_id":"$g","n":{"$count":{}},"s":{"$sum":2}}})";
  // Over the whole collection, a $sort keeps it whole: ascending keys, the unindexed documents
  // last as the null group.
  EXPECT_EQ(
      run(std::string(R"([{"$sort":{"t":1}},)") + group + "]"),
      R"([{"_id":"x","n":2,"s":4},{"_id":"y","n":1,"s":2},{"_id":"z","n":1,"s":2},{"_id":null,"n":2,"s":4}])");
  EXPECT_EQ(trace.prefix.grouping, PrefixGrouping::IndexCount);
  // The same stages behind a $match that keeps everything: first-seen order, the sorted order.
  EXPECT_EQ(
      run(std::string(R"([{"$match":{}},{"$sort":{"t":1}},)") + group + "]"),
      R"([{"_id":"z","n":1,"s":2},{"_id":null,"n":2,"s":4},{"_id":"x","n":2,"s":4},{"_id":"y","n":1,"s":2}])");
  EXPECT_EQ(trace.prefix.grouping, PrefixGrouping::General);
  EXPECT_EQ(trace.prefix.decline, IndexGroupDecline::Filtered);

  struct Case {
    const char* before;
    bool counted;
  };
  const Case cases[] = {
      {R"({"$skip":0})", true},
      {R"({"$limit":6})", true},
      {R"({"$limit":100})", true},
      {R"({"$sort":{"g":-1}})", true},
      {R"({"$skip":1})", false},
      {R"({"$limit":5})", false},
      {R"({"$sort":{"t":1}},{"$match":{"t":{"$gt":0}}})", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.before);
    run(std::string("[") + k.before + "," + group + "]");
    EXPECT_EQ(trace.prefix.grouping,
              k.counted ? PrefixGrouping::IndexCount : PrefixGrouping::General);
  }
}

TEST_F(SharedPrefix, LiteralSumsFoldLikeTheGeneralGrouping) {
  // Ten documents in one group: ten additions of 0.1 are not 10 x 0.1.
  fill(R"([{"g":"a"},{"g":"a"},{"g":"a"},{"g":"a"},{"g":"a"},
           {"g":"a"},{"g":"a"},{"g":"a"},{"g":"a"},{"g":"a"},{"g":"b"}])");
  ASSERT_TRUE(create_index(*c, "g").has_value());
  EXPECT_EQ(
      run(R"([{"$skip":0},{"$group":{"_id":"$g","s":{"$sum":0.1},"z":{"$sum":-0.0},"n":{"$count":{}},"big":{"$sum":4503599627370497}}}])"),
      R"([{"_id":"a","s":0.9999999999999999,"z":0,"n":10,"big":45035996273704968},{"_id":"b","s":0.1,"z":0,"n":1,"big":4503599627370497}])");
  EXPECT_EQ(trace.prefix.grouping, PrefixGrouping::IndexCount);
}

// Each reason the counting declines, with the general grouping answering in its place.
TEST_F(SharedPrefix, EveryDeclineGivesTheGeneralGrouping) {
  struct Case {
    const char* name;
    const char* docs;
    const char* index;  // the paged index made through create_index, or "" for none
    const char* pipeline;
    IndexGroupDecline why;
    // Changes the index after the build (files an id twice, or an id with no document).
    void (*tamper)(Collection&) = nullptr;
  };
  const char* plain = R"([{"g":"a"},{"g":"b"},{"g":"a"}])";
  const char* count_g = R"([{"$skip":0},{"$group":{"_id":"$g","n":{"$count":{}}}}])";
  const Case cases[] = {
      {"filtered", plain, "g",
       R"([{"$match":{}},{"$sort":{"g":1}},{"$group":{"_id":"$g","n":{"$count":{}}}}])",
       IndexGroupDecline::Filtered},
      {"expression id", plain, "g",
       R"([{"$skip":0},{"$group":{"_id":{"$toUpper":"$g"},"n":{"$count":{}}}}])",
       IndexGroupDecline::NotFieldPath},
      {"fields id", plain, "g", R"([{"$skip":0},{"$group":{"_id":{"k":"$g"},"n":{"$count":{}}}}])",
       IndexGroupDecline::NotFieldPath},
      {"no index", plain, "", count_g, IndexGroupDecline::NoIndex},
      {"memory index", plain, "", count_g, IndexGroupDecline::NotPaged,
       [](Collection& c) {
         FieldIndex memory = FieldIndex::create("g", false, fs::Path());
         for (uint64_t id = 1; id <= 3; ++id) memory.insert_doc(id, *c.get_doc(id));
         IndexLocks locks = c.lock_indexes({.field = Hold::Exclusive});
         locks.fields_mut().insert_or_assign("g", std::move(memory));
       }},
      {"first", plain, "g",
       R"([{"$sort":{"_id":-1}},{"$group":{"_id":"$g","f":{"$first":"$_id"}}}])",
       IndexGroupDecline::NotCountable},
      {"add to set", plain, "g",
       R"([{"$skip":0},{"$group":{"_id":"$g","s":{"$addToSet":"$_id"}}}])",
       IndexGroupDecline::NotCountable},
      {"percentile", plain, "g",
       R"([{"$skip":0},{"$group":{"_id":"$g","p":{"$percentile":{"input":"$_id","p":[0.5]}}}}])",
       IndexGroupDecline::NotCountable},
      {"sum of a field", plain, "g", R"([{"$skip":0},{"$group":{"_id":"$g","s":{"$sum":"$_id"}}}])",
       IndexGroupDecline::NotCountable},
      {"sum of a string", plain, "g", R"([{"$skip":0},{"$group":{"_id":"$g","s":{"$sum":"1"}}}])",
       IndexGroupDecline::NotCountable},
      {"sum overflowing", plain, "g", R"([{"$skip":0},{"$group":{"_id":"$g","s":{"$sum":1e400}}}])",
       IndexGroupDecline::SumNotFinite},
      {"array index path", R"([{"g":["a","b"]},{"g":["b"]},{"g":"a"}])", "g.0",
       R"([{"$skip":0},{"$group":{"_id":"$g.0","n":{"$count":{}}}}])",
       IndexGroupDecline::ArrayIndexPath},
      {"filed twice", R"([{"g":"a"},{"g":"b"},{"h":1}])", "g", count_g,
       IndexGroupDecline::IdFiledTwice,
       [](Collection& c) {
         IndexLocks locks = c.lock_indexes({.field = Hold::Exclusive});
         locks.fields_mut().find("g")->second.insert_key(2, IndexValue::string("c"));
       }},
      {"more ids than documents", plain, "g", count_g, IndexGroupDecline::MoreIdsThanDocs,
       [](Collection& c) {
         IndexLocks locks = c.lock_indexes({.field = Hold::Exclusive});
         locks.fields_mut().find("g")->second.insert_key(99, IndexValue::string("c"));
       }},
      {"date texts", R"([{"g":"2024-01-01"},{"g":"2024-01-01T00:00:00Z"},{"g":"a"}])", "g", count_g,
       IndexGroupDecline::DateKey},
      {"array or text", R"([{"g":[1,2]},{"g":"[1,2]"},{"g":{"k":1}}])", "g", count_g,
       IndexGroupDecline::JsonTextKey},
      {"integer and float", R"([{"g":1},{"g":1.0},{"g":2}])", "g", count_g,
       IndexGroupDecline::IntegralKey},
      {"large float", R"([{"g":1e20},{"g":"a"}])", "g", count_g, IndexGroupDecline::IntegralKey},
      {"null and missing", R"([{"g":null},{"h":1},{"g":"a"}])", "g", count_g,
       IndexGroupDecline::NullAndMissing},
      // An index its creation is still filling may lack documents: counting it would file them
      // under null.
      {"staging index", plain, "g", count_g, IndexGroupDecline::Staging,
       [](Collection& c) {
         IndexLocks locks = c.lock_indexes({.field = Hold::Exclusive});
         FieldIndex& g = locks.fields_mut().find("g")->second;
         g.remove_key(3, IndexValue::string("a"));
         g.set_staging(true);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fill(k.docs);
    if (*k.index) ASSERT_TRUE(create_index(*c, k.index).has_value());
    if (k.tamper) k.tamper(*c);
    run(k.pipeline);
    EXPECT_EQ(trace.prefix.grouping, PrefixGrouping::General);
    EXPECT_EQ(trace.prefix.decline, k.why);
  }
}

// "The latest per key": sort by time descending, then the first of each group. The index on the
// key changes nothing: the groups hold the latest values, in first-seen order.
TEST_F(SharedPrefix, LatestPerKeyUnderAPagedIndex) {
  fill(R"([
    {"k":"a","t":1,"v":"a1"},
    {"k":"b","t":4,"v":"b4"},
    {"k":"a","t":6,"v":"a6"},
    {"k":"b","t":2,"v":"b2"},
    {"k":"c","t":3,"v":"c3"},
    {"k":"a","t":5,"v":"a5"}
  ])");
  ASSERT_TRUE(create_index(*c, "k").has_value());
  EXPECT_EQ(run(R"([{"$sort":{"t":-1}},{"$group":{"_id":"$k","latest":{"$first":"$v"}}}])"),
            R"([{"_id":"a","latest":"a6"},{"_id":"b","latest":"b4"},{"_id":"c","latest":"c3"}])");
}

TEST_F(SharedPrefix, NullFiledForEveryDocumentIsCounted) {
  fill(R"([{"g":null},{"g":"a"},{"g":false},{"g":2.5},{"g":null}])");
  ASSERT_TRUE(create_index(*c, "g").has_value());
  EXPECT_EQ(run(R"([{"$skip":0},{"$group":{"_id":"$g","n":{"$count":{}}}}])"),
            R"([{"_id":null,"n":2},{"_id":false,"n":1},{"_id":2.5,"n":1},{"_id":"a","n":1}])");
  EXPECT_EQ(trace.prefix.grouping, PrefixGrouping::IndexCount);
}

// Random collections of every kind of key, with and without a paged index on the group field:
// every pipeline of in-place stages gives what the stage runner gives (groups as a set).
TEST_F(SharedPrefix, DifferentialAgainstTheStageRunner) {
  const char* kinds[] = {"1",
                         "2",
                         "1.0",
                         "2.5",
                         R"("2024-01-01")",
                         R"("2024-01-01T00:00:00Z")",
                         R"("a")",
                         R"("[x")",
                         "[1]",
                         R"({"k":1})",
                         "null",
                         "true",
                         "-0.5",
                         R"("b")"};
  const size_t n_kinds = std::size(kinds);
  std::mt19937 rng(2024);
  int counted = 0, general = 0;
  for (int round = 0; round < 100; ++round) {
    // Each collection draws its keys from a random subset of the kinds, so some hold only keys
    // the counting can answer for; a missing field is one more kind.
    std::vector<const char*> pool;
    if ((round / 2) % 2 == 0) {
      // Only keys the counting answers for.
      pool = {"2.5", R"("a")", "-0.5", R"("b")", "true", "null"};
    } else {
      for (size_t i = 0; i < n_kinds; ++i) {
        if (rng() % 3 == 0) pool.push_back(kinds[i]);
      }
    }
    const bool missing = rng() % 2 == 0;
    if (pool.empty()) pool.push_back(kinds[rng() % n_kinds]);
    std::string docs = "[";
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      if (i) docs += ',';
      docs += R"({"t":)" + std::to_string(rng() % 10);
      if (!missing || rng() % 4 != 0) docs += std::string(R"(,"g":)") + pool[rng() % pool.size()];
      docs += "}";
    }
    fill((docs + "]").c_str());
    if (round % 2 == 0) ASSERT_TRUE(create_index(*c, "g").has_value());

    for (int p = 0; p < 8; ++p) {
      std::string pipeline = "[";
      const int stages = static_cast<int>(rng() % 4);
      for (int s = 0; s < stages; ++s) {
        switch (rng() % 5) {
          case 0:
            pipeline += R"({"$match":{"t":{"$gte":)" + std::to_string(rng() % 5) + "}}},";
            break;
          case 1:
            pipeline += rng() % 2 ? R"({"$sort":{"t":-1}},)" : R"({"$sort":{"g":1,"t":1}},)";
            break;
          case 2:
            pipeline += R"({"$skip":)" + std::to_string(rng() % 3 == 0 ? 1 : 0) + "},";
            break;
          default:
            pipeline += R"({"$limit":)" + std::to_string(1 + rng() % 60) + "},";
            break;
        }
      }
      switch (rng() % 4) {
        case 0:
          pipeline += R"({"$count":"n"})";
          break;
        case 1:
          pipeline += R"({"$group":{"_id":"$g","first":{"$first":"$t"},"n":{"$count":{}}}})";
          break;
        default:
          pipeline += R"({"$group":{"_id":"$g","n":{"$count":{}},"s":{"$sum":1.5}}})";
          break;
      }
      pipeline += "]";
      SCOPED_TRACE(docs + " " + pipeline);
      run(pipeline);
      if (trace.prefix.grouping == PrefixGrouping::IndexCount) ++counted;
      if (trace.prefix.grouping == PrefixGrouping::General) ++general;
    }
  }
  // Both groupings were exercised.
  EXPECT_GT(counted, 10);
  EXPECT_GT(general, 10);
}

}  // namespace
}  // namespace talvo
