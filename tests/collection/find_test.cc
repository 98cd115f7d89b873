#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "collection/collection.h"
#include "read_fixture.h"
#include "test_util.h"

namespace talvo {
namespace {

using testing::FieldMode;
using testing::json;
using testing::OrderCheck;
using testing::ReadFixture;

constexpr auto kNone = std::nullopt;

FindOptions opts(std::optional<SortSpec> sort, std::optional<uint64_t> skip,
                 std::optional<uint64_t> limit) {
  return FindOptions{std::move(sort), skip, limit};
}
SortSpec by(std::string path, bool descending = false) {
  return {SortField{std::move(path), descending}};
}

std::vector<uint64_t> ids_of(const std::vector<SharedDocument>& docs) {
  std::vector<uint64_t> ids;
  for (const auto& d : docs) ids.push_back(testing::id_of(d));
  return ids;
}

// A random collection for the plan tests: the random fields plus "d" (never indexed) and a point
// "loc" on most documents, with field indexes on a, b and c in `mode`, composite indexes (c,
// n.x) and (b, a), and a geo index on loc; then changes made after the mapped files were written.
void fill(ReadFixture& f, FieldMode mode, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto doc = [&](uint64_t id) {
    JsonValue d = testing::random_doc(rng);
    if (id % 5 != 0) d.as_object().set("d", static_cast<int>(id % 4));
    if (id % 7 != 0) {
      JsonValue loc = JsonValue::array();
      loc.as_array().push_back(JsonValue(static_cast<double>(rng() % 2000) / 100.0 - 10.0));
      loc.as_array().push_back(JsonValue(static_cast<double>(rng() % 2000) / 100.0 - 10.0));
      d.as_object().set("loc", std::move(loc));
    }
    return d;
  };
  for (uint64_t id = 1; id <= 300; ++id) f.put(id, doc(id));
  for (const char* p : {"a", "b", "c"}) f.add_field_index(p, mode);
  f.add_composite_index({"c", "n.x"}, CompositeMode::Mapped);
  f.add_composite_index({"b", "a"}, CompositeMode::Memory);
  f.add_geo_index("loc");
  for (uint64_t id = 301; id <= 360; ++id) f.put(id, doc(id));
  for (uint64_t id = 4; id <= 300; id += 11) f.put(id, doc(id));
  for (uint64_t id = 9; id <= 300; id += 17) f.remove(id);
}

// Each of the nine plans, forced by the indexes, the options and the filter, against the plain
// answer (order compared only where the plan defines it), in each field-index mode.
TEST(Find, EveryPlanMatchesTheReference) {
  struct Case {
    const char* filter;
    FindOptions options;
    FindPlan plan;
    OrderCheck check;
  };
  const std::vector<Case> cases = {
      {"{}", opts(kNone, kNone, kNone), FindPlan::MatchAllPageScan, OrderCheck::Ids},
      {"{}", opts(kNone, 10, 5), FindPlan::MatchAllPageScan, OrderCheck::Ids},
      {"{}", opts(kNone, 1000, kNone), FindPlan::MatchAllPageScan, OrderCheck::Ids},
      {"{}", opts(by("a"), kNone, 7), FindPlan::IndexOrder, OrderCheck::SortKeys},
      {"{}", opts(by("b", true), 3, kNone), FindPlan::IndexOrder, OrderCheck::SortKeys},
      // est(c = "q") squared beats N x 1: the index order stays.
      {R"({"c": "q", "d": {"$gte": 1}})", opts(by("a"), kNone, 1), FindPlan::IndexOrder,
       OrderCheck::SortKeys},
      {R"({"c": "p"})", opts(by("n.x"), 2, 6), FindPlan::CompositeOrder, OrderCheck::SortKeys},
      {R"({"c": "r", "d": 2})", opts(by("n.x", true), kNone, kNone), FindPlan::CompositeOrder,
       OrderCheck::SortKeys},
      // b = 3 selects few: the index order on a loses the cost test, the composite (b, a) wins.
      {R"({"b": 3})", opts(by("a"), kNone, 100), FindPlan::CompositeOrder, OrderCheck::SortKeys},
      {R"({"b": 3})", opts(kNone, kNone, 5), FindPlan::IndexStream, OrderCheck::Set},
      {R"({"b": {"$gte": 5}, "c": "q"})", opts(kNone, kNone, 3), FindPlan::IndexStream,
       OrderCheck::Set},
      {R"({"a": {"$in": [1, 2, "p"]}, "d": 1})", opts(kNone, kNone, 1000), FindPlan::IndexStream,
       OrderCheck::Set},
      {R"({"loc": {"$near": [0, 0]}})", opts(kNone, kNone, 5), FindPlan::NearExpansion,
       OrderCheck::Distance},
      {R"({"loc": {"$near": [3, -2], "$minDistance": 100000}, "d": 1})", opts(kNone, 2, 4),
       FindPlan::NearExpansion, OrderCheck::Distance},
      {R"({"c": "q"})", opts(by("a"), kNone, kNone), FindPlan::CandidateScan, OrderCheck::SortKeys},
      {R"({"b": 3, "d": 1})", opts(kNone, kNone, kNone), FindPlan::CandidateScan, OrderCheck::Ids},
      {R"({"b": {"$in": [1, 2]}})", opts(kNone, 2, 3), FindPlan::CandidateScan, OrderCheck::Ids},
      {R"({"$or": [{"b": 1}, {"c": "p"}]})", opts(kNone, kNone, kNone), FindPlan::CandidateScan,
       OrderCheck::Ids},
      {R"({"loc": {"$geoWithin": {"$box": [[-3, -3], [3, 3]]}}, "b": {"$lt": 4}})",
       opts(kNone, kNone, kNone), FindPlan::CandidateScan, OrderCheck::Ids},
      {R"({"loc": {"$near": [0, 0], "$maxDistance": 500000}, "b": 2})", opts(kNone, kNone, 3),
       FindPlan::CandidateScan, OrderCheck::Distance},
      {R"({"d": 1})", opts(kNone, kNone, 5), FindPlan::FilteredPageScan, OrderCheck::Ids},
      {R"({"n.x": {"$exists": true}})", opts(kNone, kNone, 40), FindPlan::FilteredPageScan,
       OrderCheck::Ids},
      {R"({"d": {"$gte": 1}})", opts(by("n.x"), kNone, 5), FindPlan::ParallelTopK,
       OrderCheck::SortKeys},
      {"{}", opts(by("d", true), 3, 4), FindPlan::ParallelTopK, OrderCheck::SortKeys},
      {"{}", opts(SortSpec{{"a", false}, {"b", true}}, kNone, 10), FindPlan::ParallelTopK,
       OrderCheck::SortKeys},
      {"{}", opts(SortSpec{}, 5, 10), FindPlan::ParallelTopK, OrderCheck::Set},
      {R"({"d": 1})", opts(kNone, kNone, kNone), FindPlan::ParallelScan, OrderCheck::Set},
      {"{}", opts(by("d"), kNone, kNone), FindPlan::ParallelScan, OrderCheck::SortKeys},
      {R"({"d": {"$ne": 2}})", opts(kNone, 3, kNone), FindPlan::ParallelScan, OrderCheck::Set},
      {"{}", opts(SortSpec{{"b", false}, {"a", true}}, 4, kNone), FindPlan::ParallelScan,
       OrderCheck::SortKeys},
      // A near condition does not keep the index order out; the sort then decides the order.
      {R"({"loc": {"$near": [1, 1]}})", opts(by("b"), kNone, 6), FindPlan::IndexOrder,
       OrderCheck::SortKeys},
      {R"({"loc": {"$near": [1, 1]}})", opts(by("d"), kNone, 6), FindPlan::ParallelScan,
       OrderCheck::SortKeys},
      {R"({"loc": {"$near": [1, 1]}, "d": 3})", opts(kNone, kNone, kNone), FindPlan::ParallelScan,
       OrderCheck::Distance},
  };
  for (FieldMode mode : {FieldMode::Memory, FieldMode::Mapped, FieldMode::Paged}) {
    ReadFixture f(mode == FieldMode::Mapped);
    fill(f, mode, 100 + static_cast<uint64_t>(mode));
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << testing::mode_name(mode) << " " << c.filter << " skip "
                   << c.options.skip.value_or(99) << " limit " << c.options.limit.value_or(99));
      const Filter filter = *compile_filter(json(c.filter));
      FindPlan plan{};
      auto got = f.c->find_shared(json(c.filter), c.options, &plan);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(static_cast<int>(plan), static_cast<int>(c.plan));
      testing::expect_answer(f, filter, c.options, *got, c.check);
      // The owned documents are equal in content and order.
      auto owned = f.c->find(json(c.filter), c.options);
      ASSERT_TRUE(owned.has_value());
      if (c.check == OrderCheck::Ids || c.plan == FindPlan::IndexOrder ||
          c.plan == FindPlan::CompositeOrder) {
        ASSERT_EQ(owned->size(), got->size());
        for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*owned)[i], *(*got)[i]);
      }
    }
    // Moving documents out of handles never empties a cached document.
    for (const auto& [id, doc] : f.docs) {
      auto cached = f.c->get_doc(id);
      ASSERT_NE(cached, nullptr);
      ASSERT_EQ(*cached, doc) << id;
    }
  }
}

// Limits of 0, skips past the end and an empty collection, on every plan.
TEST(Find, EmptyAnswers) {
  ReadFixture f;
  {
    FindPlan plan{};
    auto r = f.c->find_shared(json("{}"), {}, &plan);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(plan, FindPlan::MatchAllPageScan);
  }
  fill(f, FieldMode::Memory, 7);
  const struct {
    const char* filter;
    std::optional<SortSpec> sort;
  } queries[] = {
      {"{}", kNone},
      {"{}", by("a")},
      {R"({"c": "p"})", by("n.x")},
      {R"({"b": 3})", kNone},
      {R"({"loc": {"$near": [0, 0]}})", kNone},
      {R"({"b": 2, "d": 1})", kNone},
      {R"({"d": 1})", kNone},
      {R"({"d": 1})", by("n.x")},
      {R"({"d": {"$ne": 1}})", by("d")},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.filter);
    for (auto [skip, limit] :
         {std::pair<std::optional<uint64_t>, std::optional<uint64_t>>{kNone, 0},
          {3, 0},
          {100000, kNone},
          {100000, 5}}) {
      auto r = f.c->find_shared(json(q.filter), opts(q.sort, skip, limit));
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->empty()) << "skip " << skip.value_or(99) << " limit " << limit.value_or(99);
    }
  }
}

TEST(Find, PlanChoiceEdges) {
  ReadFixture f;
  for (uint64_t id = 1; id <= 200; ++id) {
    f.put(id, testing::int_doc({{"e", id % 50}, {"s", id % 7}, {"u", id % 3}}));
  }
  f.add_field_index("e", FieldMode::Memory);
  f.add_field_index("s", FieldMode::Memory);
  const auto plan_of = [&](const char* filter, const FindOptions& o) {
    FindPlan plan{};
    auto r = f.c->find_shared(json(filter), o, &plan);
    EXPECT_TRUE(r.has_value());
    if (r)
      testing::expect_answer(f, *compile_filter(json(filter)), o, *r,
                             o.sort && !o.sort->empty() ? OrderCheck::SortKeys : OrderCheck::Set);
    return plan;
  };
  // An empty filter sorted on an indexed field walks the index; on another field, top-K with a
  // limit and the parallel scan plus a full sort without one.
  EXPECT_EQ(plan_of("{}", opts(by("s"), kNone, 3)), FindPlan::IndexOrder);
  EXPECT_EQ(plan_of("{}", opts(by("u"), kNone, 3)), FindPlan::ParallelTopK);
  EXPECT_EQ(plan_of("{}", opts(by("u"), kNone, kNone)), FindPlan::ParallelScan);
  // Two sort fields never walk an index.
  EXPECT_EQ(plan_of("{}", opts(SortSpec{{"s", false}, {"e", false}}, kNone, 3)),
            FindPlan::ParallelTopK);
  // A present, empty sort disables the page scan and the index stream.
  EXPECT_EQ(plan_of("{}", opts(SortSpec{}, kNone, kNone)), FindPlan::ParallelScan);
  EXPECT_EQ(plan_of(R"({"e": 3})", opts(SortSpec{}, kNone, 2)), FindPlan::CandidateScan);
  // The cost test: e = 3 selects 4 of 200; 4^2 < 200 x 3, so no index order...
  EXPECT_EQ(plan_of(R"({"e": 3})", opts(by("s"), kNone, 3)), FindPlan::CandidateScan);
  // ... but with limit 1 (16 < 200) still none, and with an unselective equality it stays.
  EXPECT_EQ(plan_of(R"({"e": 3})", opts(by("s"), kNone, 1)), FindPlan::CandidateScan);
  EXPECT_EQ(plan_of(R"({"s": 3, "u": 1})", opts(by("e"), kNone, 1)), FindPlan::IndexOrder);
  // Without a limit the index order needs an unindexed equality (or an estimate of 2^32).
  EXPECT_EQ(plan_of(R"({"u": 1})", opts(by("s"), kNone, kNone)), FindPlan::IndexOrder);
  EXPECT_EQ(plan_of(R"({"s": 1})", opts(by("e"), kNone, kNone)), FindPlan::CandidateScan);

  // An empty filter with skip 10 and limit 5: the 11th to 15th documents, only those five
  // looked up in the cache.
  const uint64_t lookups = f.c->doc_cache().hits + f.c->doc_cache().misses;
  auto r = f.c->find_shared(json("{}"), opts(kNone, 10, 5));
  ASSERT_TRUE(r);
  EXPECT_EQ(ids_of(*r), (std::vector<uint64_t>{11, 12, 13, 14, 15}));
  EXPECT_EQ(f.c->doc_cache().hits + f.c->doc_cache().misses - lookups, 5u);
}

// A document that does not decode fails the page scans (plans 1 and 7) with its decoding error;
// every other plan leaves it out.
TEST(Find, UndecodableDocument) {
  ReadFixture f(true);
  for (uint64_t id = 1; id <= 20; ++id) f.put(id, testing::int_doc({{"b", id % 4}}));
  f.add_field_index("b", FieldMode::Memory);
  f.c->store().put(6, *f.c->store().encode("\x0b damaged"));  // b was 2; still filed under 2
  f.c->doc_cache().cache->remove(6, f.c->doc_cache().collection_key);
  f.docs.erase(6);
  const struct {
    const char* filter;
    FindOptions options;
    FindPlan plan;
    bool fails;
  } cases[] = {
      {"{}", opts(kNone, kNone, kNone), FindPlan::MatchAllPageScan, true},
      {R"({"_id": {"$gte": 1}})", opts(kNone, kNone, 100), FindPlan::FilteredPageScan, true},
      {R"({"b": 2})", opts(kNone, kNone, kNone), FindPlan::CandidateScan, false},
      {R"({"b": 2})", opts(kNone, kNone, 10), FindPlan::IndexStream, false},
      {"{}", opts(by("b"), kNone, 10), FindPlan::IndexOrder, false},
      {R"({"_id": {"$gte": 1}})", opts(by("_id"), kNone, 10), FindPlan::ParallelTopK, false},
      {R"({"_id": {"$gte": 1}})", opts(kNone, kNone, kNone), FindPlan::ParallelScan, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.filter << " plan " << static_cast<int>(c.plan));
    FindPlan plan{};
    auto r = f.c->find_shared(json(c.filter), c.options, &plan);
    EXPECT_EQ(plan, c.plan);
    if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is<EngineError::Codec>()) << r.error().display();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    testing::expect_answer(f, *compile_filter(json(c.filter)), c.options, *r,
                           c.options.sort ? OrderCheck::SortKeys : OrderCheck::Set);
  }
  // Skipped by the page scan, the document is passed over undecoded (and counts as skipped).
  auto r = f.c->find_shared(json("{}"), opts(kNone, 6, kNone));
  ASSERT_TRUE(r.has_value());
  std::vector<uint64_t> want;
  for (uint64_t id = 7; id <= 20; ++id) want.push_back(id);
  EXPECT_EQ(ids_of(*r), want);
}

// The top-K plan fetches its survivors again: one changed after the scan so that it no longer
// matches, or removed, is left out and not replaced.
TEST(Find, TopKLeavesOutSurvivorsChangedAfterTheScan) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "changed");
    ReadFixture f;
    for (uint64_t id = 1; id <= 10; ++id) {
      f.put(id, json("{\"v\": " + std::to_string(id) + ", \"keep\": true}"));
      f.c->doc_cache().cache->remove(id, f.c->doc_cache().collection_key);
    }
    std::atomic<bool> done{false};
    // The scan reads document 1 (a survivor); a writer changes it before the find fetches it.
    // The filter is one the stored-bytes test leaves undecided, so the scan decodes and caches
    // the documents, and the hook runs at that fill.
    set_fetch_fill_hook_for_testing([&](uint64_t id) {
      if (id != 1 || done.exchange(true)) return;
      if (remove) {
        f.remove(1);
      } else {
        f.put(1, json(R"({"v": 1, "keep": false})"));
      }
    });
    FindPlan plan{};
    auto r =
        f.c->find_shared(json(R"({"$nor": [{"keep": false}]})"), opts(by("v"), kNone, 3), &plan);
    set_fetch_fill_hook_for_testing(nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(done.load());
    EXPECT_EQ(plan, FindPlan::ParallelTopK);
    EXPECT_EQ(ids_of(*r), (std::vector<uint64_t>{2, 3}));
  }
}

// The point `meters` east of (0, 0) along the equator.
JsonValue point_east(double meters) {
  JsonValue p = JsonValue::array();
  p.as_array().push_back(JsonValue(meters / (kEarthRadiusMeters * kDegreesToRadians)));
  p.as_array().push_back(JsonValue(0.0));
  return p;
}

// The near expansion grows its ring fourfold from 500 m until K matches lie inside; with fewer
// than K matches inside 32,768,000 m it returns every match, nearest first.
TEST(Find, NearExpansionRings) {
  ReadFixture f;
  const double meters[] = {9000000, 100, 1500, 30000, 6000, 700000, 19000000};
  uint64_t id = 1;
  for (double m : meters) {
    JsonValue d = JsonValue::object();
    d.as_object().set("loc", point_east(m));
    d.as_object().set("m", static_cast<int64_t>(m));
    f.put(id++, std::move(d));
  }
  f.put(id++, json(R"({"m": -1})"));  // no point: never a near match
  f.add_geo_index("loc");
  const auto near_ms = [&](const char* filter, std::optional<uint64_t> skip, uint64_t limit) {
    FindPlan plan{};
    auto r = f.c->find_shared(json(filter), opts(kNone, skip, limit), &plan);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(plan, FindPlan::NearExpansion);
    std::vector<int64_t> out;
    for (const auto& d : *r) out.push_back(*d->get("m")->as_i64());
    return out;
  };
  const char* near = R"({"loc": {"$near": [0, 0]}})";
  EXPECT_EQ(near_ms(near, kNone, 1), (std::vector<int64_t>{100}));
  EXPECT_EQ(near_ms(near, kNone, 3), (std::vector<int64_t>{100, 1500, 6000}));
  EXPECT_EQ(near_ms(near, 2, 2), (std::vector<int64_t>{6000, 30000}));
  EXPECT_EQ(near_ms(near, kNone, 100),
            (std::vector<int64_t>{100, 1500, 6000, 30000, 700000, 9000000, 19000000}));
  EXPECT_EQ(near_ms(near, 5, 100), (std::vector<int64_t>{9000000, 19000000}));
  EXPECT_EQ(near_ms(R"({"loc": {"$near": [0, 0], "$minDistance": 1000}})", kNone, 2),
            (std::vector<int64_t>{1500, 6000}));
  // With a maximum distance the ring expansion is not used; still nearest first.
  FindPlan plan{};
  auto r = f.c->find_shared(json(R"({"loc": {"$near": [0, 0], "$maxDistance": 50000}})"),
                            opts(kNone, kNone, 10), &plan);
  ASSERT_TRUE(r);
  EXPECT_NE(plan, FindPlan::NearExpansion);
  EXPECT_EQ(ids_of(*r), (std::vector<uint64_t>{2, 3, 5, 4}));
}

// Large results bypass the document cache: a big candidate scan, a parallel scan, a count and a
// top-K scan neither look documents up in the cache nor add any, so a working set cached before
// them is still there after, and the documents of a large result are held by the result alone
// (`find` moves them out instead of copying).
TEST(Find, LargeResultsLeaveTheCachedWorkingSetInPlace) {
  const std::shared_ptr<DocCache>& cache = DocCache::global();
  const uint64_t capacity = cache->per_shard_capacity() * 16;
  cache->set_capacity(16 * 64);  // 64 entries a shard, far below the results below
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory");
    ReadFixture f(disk_first);
    for (uint64_t id = 1; id <= 3000; ++id)
      f.put(id, testing::int_doc({{"b", id % 100}, {"k", id}}));
    f.add_field_index("k", FieldMode::Memory);
    const DocCacheHandle& h = f.c->doc_cache();
    const auto cached = [&](uint64_t id) { return h.cache->get(id, h.collection_key) != nullptr; };
    for (uint64_t id = 1; id <= 3000; ++id) h.cache->remove(id, h.collection_key);
    // The working set: two documents a shard, read through the cache.
    for (uint64_t id = 1; id <= 32; ++id) ASSERT_NE(f.c->get_doc(id), nullptr);
    const uint64_t lookups = h.hits + h.misses;

    const JsonValue range = json(R"({"k": {"$gte": 100, "$lt": 2600}})");
    FindPlan plan{};
    auto got = f.c->find_shared(range, {}, &plan);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(plan, FindPlan::CandidateScan);
    testing::expect_answer(f, *compile_filter(range), {}, *got, OrderCheck::Ids);
    for (const SharedDocument& d : *got) EXPECT_EQ(d.use_count(), 1);
    got->clear();

    const JsonValue unindexed = json(R"({"b": {"$lt": 50}})");
    got = f.c->find_shared(unindexed, {}, &plan);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(plan, FindPlan::ParallelScan);
    EXPECT_EQ(got->size(), 1500u);
    for (const SharedDocument& d : *got) EXPECT_EQ(d.use_count(), 1);
    got->clear();

    auto owned = f.c->find(range, {});
    ASSERT_TRUE(owned.has_value());
    ASSERT_EQ(owned->size(), 2500u);
    for (size_t i = 0; i < owned->size(); ++i) EXPECT_EQ((*owned)[i], f.docs.at(100 + i));

    // Undecided on the stored bytes ($nor), so every scanned document is decoded.
    auto n = count_matching(*f.c, json(R"({"$nor": [{"b": 7}]})"));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 2970u);
    CountRoute route{};
    n = count_matching(*f.c, json(R"({"k": {"$gte": 100, "$lt": 2600}, "b": {"$lt": 50}})"),
                       &route);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(route, CountRoute::Candidates);
    EXPECT_EQ(*n, 1250u);
    EXPECT_EQ(h.hits + h.misses, lookups);  // none of the above looked into the cache

    // The top-K scan decodes without the cache too; only its 3 survivors are read through it.
    got = f.c->find_shared(json(R"({"$nor": [{"b": 7}]})"), opts(by("b", true), kNone, 3), &plan);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(plan, FindPlan::ParallelTopK);
    EXPECT_EQ(h.hits + h.misses, lookups + 3);

    for (uint64_t id = 1; id <= 32; ++id) EXPECT_TRUE(cached(id)) << id;
    for (uint64_t id = 100; id < 2600; id += 97) EXPECT_FALSE(cached(id)) << id;
  }
  cache->set_capacity(capacity);
}

// A candidate set past the cached-fetch size is fetched without the cache, tested on its stored
// bytes; the answer is the reference one in every layout, with sort, skip and limit, whether the
// index covers the filter or not, with a damaged record and a record too large to be decoded in
// place among the candidates.
TEST(Find, LargeCandidateSetsAnswerAsTheReference) {
  const std::vector<std::pair<const char*, FindOptions>> cases = {
      {R"({"k": {"$gte": 40, "$lt": 400}})", opts(kNone, kNone, kNone)},
      {R"({"k": {"$gte": 40, "$lt": 400}})", opts(by("b", true), kNone, kNone)},
      {R"({"k": {"$gte": 40, "$lt": 400}})", opts(by("b"), 20, 50)},
      {R"({"k": {"$gte": 40, "$lt": 400}})", opts(kNone, 300, kNone)},
      {R"({"k": {"$gte": 40, "$lt": 400}, "b": {"$in": [1, 3]}})", opts(kNone, kNone, kNone)},
      {R"({"k": {"$gte": 40, "$lt": 400}, "t": {"$size": 2}})", opts(by("b", true), 5, kNone)},
      {R"({"k": {"$in": [1, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 45, 49, 53, 57, 61, 65, 69, 73,
          77, 81, 85, 89, 93, 97, 101, 105, 109, 113, 117, 121, 125, 129, 133]}})",
       opts(kNone, kNone, kNone)},
  };
  for (const auto& [disk_first, compress] :
       {std::pair{false, false}, {true, false}, {true, true}}) {
    SCOPED_TRACE(::testing::Message() << "disk_first " << disk_first << " compress " << compress);
    ReadFixture f(disk_first, compress);
    for (uint64_t id = 1; id <= 500; ++id) {
      JsonValue d = testing::int_doc({{"b", id % 5}, {"k", id}});
      JsonValue tags = JsonValue::array();
      for (uint64_t t = 0; t < id % 3; ++t) tags.as_array().push_back(JsonValue("x"));
      d.as_object().set("t", std::move(tags));
      if (id == 77) d.as_object().set("big", std::string(100 * 1024, 'z'));
      f.put(id, std::move(d));
    }
    f.add_field_index("k", FieldMode::Memory);
    f.c->store().put(90, *f.c->store().encode("\x0b damaged"));  // still filed under k = 90
    f.c->doc_cache().cache->remove(90, f.c->doc_cache().collection_key);
    f.docs.erase(90);
    for (const auto& [text, options] : cases) {
      SCOPED_TRACE(text);
      const JsonValue q = json(text);
      FindPlan plan{};
      auto got = f.c->find_shared(q, options, &plan);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(plan, FindPlan::CandidateScan);
      const Filter filter = *compile_filter(q);
      testing::expect_answer(f, filter, options, *got,
                             options.sort ? OrderCheck::SortKeys : OrderCheck::Ids);
      auto owned = f.c->find(q, options);
      ASSERT_TRUE(owned.has_value());
      ASSERT_EQ(owned->size(), got->size());
      for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*owned)[i], *(*got)[i]);
    }
  }
}

}  // namespace
}  // namespace talvo
