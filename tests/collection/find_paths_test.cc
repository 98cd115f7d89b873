/*
 * Calls the read paths of a collection one level below the public find and compares their answers
 * with hand-worked tables or with a reference computed from the fixture's documents. The filter is
 * first analysed for its near condition, its equalities and the ones an index can decide. Those
 * results then feed the index-order walk, the composite-order walk and the candidate stream with
 * its collectors. Tests write their documents and build their indexes first, then take the index
 * locks, and keep them while references into the locked indexes are in use. The last test repeats
 * the three walks on random data after updates and removals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "collection/collection.h"
#include "index/planner.h"
#include "read_fixture.h"
#include "test_util.h"

namespace talvo {
namespace {

using testing::FieldMode;
using testing::json;
using testing::OrderCheck;
using testing::ReadFixture;

// Dereferences the result without testing it, so the text has to be a valid filter; error cases
// don't belong in these tables.
Filter compile(std::string_view text) { return *compile_filter(json(text)); }

// Keeps the order of the documents, so a comparison with an expected list checks the order of an
// answer as well as its members.
std::vector<uint64_t> ids_of(const std::vector<SharedDocument>& docs) {
  std::vector<uint64_t> ids;
  for (const auto& d : docs) ids.push_back(testing::id_of(d));
  return ids;
}

// Builds indexes with no documents filed in them: the analysis table only varies which paths have
// an index.
FieldIndexMap index_map(std::initializer_list<const char*> paths) {
  FieldIndexMap m;
  for (const char* p : paths) m.emplace(p, FieldIndex::create(p, false, {}));
  return m;
}

TEST(FilterAnalysis, Table) {
  // find_near_condition: the filter itself or depth first through And nodes only.
  struct NearCase {
    const char* filter;
    std::optional<std::string> path;
  };
  // The second row descends twice: from the And joining a with $and, into the inner And, to q. In
  // the third the $near sits under an Or, where a document may match without it, so nothing is
  // found.
  const NearCase near_cases[] = {
      {R"({"p": {"$near": [1, 2]}})", "p"},
      {R"({"a": 1, "$and": [{"b": 2}, {"q": {"$nearSphere": [1, 2], "$maxDistance": 5}}]})", "q"},
      {R"({"$or": [{"p": {"$near": [1, 2]}}, {"a": 1}]})", std::nullopt},
      {R"({"a": {"$gt": 1}})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : near_cases) {
    auto got = find_near_condition(compile(c.filter));
    EXPECT_EQ(got ? std::optional(got->path) : std::nullopt, c.path) << c.filter;
  }
  auto near = find_near_condition(compile(R"({"q": {"$near": [1, 2], "$maxDistance": 5}})"));
  ASSERT_TRUE(near);
  EXPECT_EQ(near->near.center, (GeoPoint{1, 2}));
  EXPECT_EQ(near->near.max_distance, 5.0);

  // collect_equality_conditions: top level only, a later condition on a path wins.
  struct EqCase {
    const char* filter;
    std::map<std::string, IndexValue> want;  // empty: absent
  };
  // The list in $and is itself the top level: a = 1 is recorded first and a = 2 replaces it. An
  // And nested inside that list is not entered, so b = 2 is missing from the fourth row. An Or
  // with a single child is not unwrapped either.
  const EqCase eq_cases[] = {
      {R"({"a": 1})", {{"a", IndexValue::integer(1)}}},
      {R"({"a": 1, "b": {"$eq": "x"}, "c": {"$gt": 1}})",
       {{"a", IndexValue::integer(1)}, {"b", IndexValue::string("x")}}},
      {R"({"$and": [{"a": 1}, {"a": 2}]})", {{"a", IndexValue::integer(2)}}},
      {R"({"$and": [{"a": 1}, {"$and": [{"b": 2}]}]})", {{"a", IndexValue::integer(1)}}},
      {R"({"$or": [{"a": 1}]})", {}},
      {R"({"a": {"$ne": 1}})", {}},
  };
  for (const auto& c : eq_cases) {
    auto got = collect_equality_conditions(compile(c.filter));
    // An absent result is the only accepted answer for a row with an empty want; a present but
    // empty map would fail here.
    EXPECT_EQ(got.has_value(), !c.want.empty()) << c.filter;
    if (!got) continue;
    const std::map<std::string, IndexValue> sorted(got->begin(), got->end());
    EXPECT_EQ(sorted, c.want) << c.filter;
  }

  // select_indexed_equalities and filter_is_equality_only.
  const FieldIndexMap indexes = index_map({"a", "b", "s"});
  // Here checks is the number of equalities an index can decide, and only says whether those
  // checks settle the whole filter, so that a document passing them needs no further test.
  struct OnlyCase {
    const char* filter;
    size_t checks;
    bool only;
  };
  // The indexed paths are a, b and s, with s passed as the sort field. In the second row s = 2 has
  // an index but is not selected, which leaves one check (a = 1) and a filter that must still be
  // tested.
  const OnlyCase only_cases[] = {
      {R"({"a": 1, "b": 2})", 2, true},
      {R"({"a": 1, "s": 2})", 1, false},  // the sort field is no check; its $eq stays to test
      {R"({"a": 1, "c": 2})", 1, false},  // c has no index
      {R"({"a": 1, "b": {"$gt": 2}})", 1, false},
      {R"({"$and": [{"a": 1}, {"a": 2}]})", 1, false},  // the map keeps a = 2; a = 1 undecided
      {R"({"a": 1, "$and": [{"b": 2}]})", 1, false},    // nested $eq is no check
      {R"({"c": 1})", 0, false},
  };
  for (const auto& c : only_cases) {
    const Filter f = compile(c.filter);
    // Stays empty when the filter yields no equalities. The last row gets to zero the other way: c
    // = 1 is collected, then dropped for want of an index.
    EqualityChecks checks;
    if (auto eq = collect_equality_conditions(f))
      checks = select_indexed_equalities(*eq, indexes, "s");
    EXPECT_EQ(checks.size(), c.checks) << c.filter;
    EXPECT_EQ(filter_is_equality_only(f, checks), c.only) << c.filter;
  }

  // The values follow the order of the path list, not that of the map: y comes first, so the
  // prefix is "z", 1. A composite key has to be built in the index's own field order.
  const EqualityMap eq = {{"x", IndexValue::integer(1)}, {"y", IndexValue::string("z")}};
  const std::vector<std::string> paths = {"y", "x"};
  EXPECT_EQ(composite_prefix_values(paths, eq),
            (std::vector<IndexValue>{IndexValue::string("z"), IndexValue::integer(1)}));
}

// Documents for the index-order and composite-order tables: s is the sort field (missing in 4
// and 9), e and g are other indexed fields.
void fill_table_docs(ReadFixture& f) {
  // By key of s the documents file as 0: 6; 1: 2; 2: 3 and 5; 3: 1, with 4 and 9 unindexed. Every
  // expected list in the tables derives from this.
  f.put(1, json(R"({"s": 3, "e": 1, "g": 1})"));
  f.put(2, json(R"({"s": 1, "e": 1, "g": 2})"));
  f.put(3, json(R"({"s": 2, "e": 2, "g": 1})"));
  f.put(4, json(R"({"e": 1, "g": 1})"));
  // 2.0 shares its key with the integer 2 of document 3, which gives the tables a tie to order by
  // id.
  f.put(5, json(R"({"s": 2.0, "e": 1, "g": 1})"));
  f.put(6, json(R"({"s": 0, "e": 2, "g": 2})"));
  f.put(9, json(R"({"e": 1, "g": 2})"));
}

TEST(IndexOrderFind, Table) {
  struct Case {
    const char* name;
    const char* filter;
    bool descending;
    std::optional<uint64_t> skip, limit;
    std::vector<uint64_t> want;
  };
  // With e = 1 the ascending walk passes 4, 9, 2, 5, 1, so skip 2 leaves 2, 5, 1; ids 6 and 3 fail
  // the check and use up no skip. With s >= 2 added only 5 and 1 match, and skip 1 leaves 1.
  const std::vector<Case> cases = {
      {"ascending: unindexed first (store order), then keys, ids ascending within a key",
       "{}",
       false,
       {},
       {},
       {4, 9, 6, 2, 3, 5, 1}},
      {"descending: keys, ids descending within a key, unindexed last",
       "{}",
       true,
       {},
       {},
       {1, 5, 3, 2, 6, 4, 9}},
      {"limit", "{}", false, {}, 3, {4, 9, 6}},
      {"limit 0", "{}", false, {}, 0, {}},
      {"skip and limit", "{}", true, 2, 3, {3, 2, 6}},
      {"skip counts only ids passing the checks", R"({"e": 1})", false, 2, {}, {2, 5, 1}},
      {"equality checks decide", R"({"e": 1, "g": 1})", false, {}, {}, {4, 5, 1}},
      {"a filter to test", R"({"e": 1, "s": {"$gte": 2}})", false, 1, 5, {1}},
      {"two different $eq on one indexed field: nothing",
       R"({"$and": [{"e": 1}, {"e": 2}]})",
       false,
       {},
       {},
       {}},
      {"skip beyond the matches", R"({"e": 2})", false, 5, {}, {}},
  };
  for (FieldMode mode : {FieldMode::Memory, FieldMode::Mapped, FieldMode::Paged}) {
    ReadFixture f;
    fill_table_docs(f);
    for (const char* p : {"s", "e", "g"}) f.add_field_index(p, mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << mode_name(mode) << ": " << c.name);
      // Must outlive the find, which works on references into the locked indexes.
      IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
      const SortField sort{"s", c.descending};
      auto got = index_order_find(*f.c, locks.fields(), compile(c.filter), sort,
                                  locks.fields().at("s"), c.skip, c.limit);
      EXPECT_EQ(ids_of(got), c.want);
    }
  }
}

// With a match-all filter or deciding equality checks, skipped positions are passed over without
// reading their documents: an unreadable document among them costs nothing.
TEST(IndexOrderFind, SkippedPositionsAreNotRead) {
  ReadFixture f;
  fill_table_docs(f);
  f.add_field_index("s", FieldMode::Memory);
  f.add_field_index("e", FieldMode::Memory);
  // Written straight to the store, past the indexes, so s still files id 6 under key 0 and the
  // walk still meets it.
  f.c->store().put(6, *f.c->store().encode("\x09 damaged"));  // first in ascending key order
  // Without this the find could be served the intact document from the cache and never meet the
  // damaged bytes.
  f.c->doc_cache().cache->remove(6, f.c->doc_cache().collection_key);
  IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
  const FieldIndex& s = locks.fields().at("s");
  // The ascending order is 4, 9, 6, 2, 3, 5, 1. Skip 3 passes over 4, 9 and the damaged 6 by
  // position, so the two results are 2 and 3.
  EXPECT_EQ(ids_of(index_order_find(*f.c, locks.fields(), compile("{}"), {"s", false}, s, 3, 2)),
            (std::vector<uint64_t>{2, 3}));
  // Not skipped, an unreadable document is left out.
  EXPECT_EQ(ids_of(index_order_find(*f.c, locks.fields(), compile("{}"), {"s", false}, s, 2, 2)),
            (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(ids_of(index_order_find(*f.c, locks.fields(), compile(R"({"e": 2})"), {"s", false}, s,
                                    {}, {})),
            (std::vector<uint64_t>{3}));
}

TEST(CompositeOrderFind, StopsAtSkipPlusLimitAndMatchesNumbersAcrossKinds) {
  for (CompositeMode mode :
       {CompositeMode::Memory, CompositeMode::Mapped, CompositeMode::Resident}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ReadFixture f;
    for (uint64_t id = 1; id <= 30; ++id) {
      JsonValue d = JsonValue::object();
      // g is Int 1 or Float 1.0 on alternate documents, 2 on every third.
      d.as_object().set("g", id % 3 == 0 ? JsonValue(2)
                             : id % 2    ? JsonValue(1)
                                         : JsonValue::number("1.0"));
      // s falls as the id rises, so ascending s means descending id.
      d.as_object().set("s", static_cast<int>(100 - id));
      f.put(id, std::move(d));
    }
    f.add_composite_index({"g", "s"}, mode);
    const Filter filter = compile(R"({"g": 1})");
    const EqualityMap eq = *collect_equality_conditions(filter);
    IndexLocks locks = f.c->lock_indexes({.composite = Hold::Shared});
    const CompositeIndex& index = locks.composites().front();
    // Ascending s: highest ids first. Skip 5 + limit 10: the walk stops at 15 documents.
    auto asc = composite_order_find(*f.c, filter, index, false, eq, 5, 10);
    // The walk returns the documents to be skipped as well, leaving the cut to its caller: 15 ids
    // from 29 down to 8, without the multiples of 3. There are 20 such ids up to 30, so the loop
    // ends before the unsigned id could pass zero.
    std::vector<uint64_t> want;
    for (uint64_t id = 29; want.size() < 15; --id)
      if (id % 3 != 0) want.push_back(id);
    EXPECT_EQ(ids_of(asc), want);
    auto desc = composite_order_find(*f.c, filter, index, true, eq, std::nullopt, 2);
    // Id 1 holds the integer 1 and id 2 the float 1.0; finding both shows that one pinned value
    // reaches both kinds of number.
    EXPECT_EQ(ids_of(desc), (std::vector<uint64_t>{1, 2}));
    // Limit 0 still collects one document; the find cuts it.
    EXPECT_EQ(composite_order_find(*f.c, filter, index, false, eq, 0, 0).size(), 1u);
  }
}

TEST(IndexStreams, CollectorsAndIntersection) {
  ReadFixture f;
  for (uint64_t id = 1; id <= 40; ++id) {
    // a = 1 with b = 2 holds for ids that leave 17 when divided by 20, so 17 and 37 up to 40. c
    // gets no index, which makes a filter on it uncovered.
    f.put(id, testing::int_doc({{"a", id % 4}, {"b", id % 5}, {"c", id % 2}}));
  }
  f.add_field_index("a", FieldMode::Memory);
  f.add_field_index("b", FieldMode::Memory);
  IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
  const FieldIndexMap& fields = locks.fields();

  // An And streamed by one child: ids outside the other child's set never reach the visitor.
  const Filter both = compile(R"({"a": 1, "b": 2})");
  std::vector<uint64_t> offered;
  std::vector<SharedDocument> out;
  // The limit of 100 exceeds the 40 documents, so it cannot end this walk and the offered ids are
  // complete.
  StreamCollector ctx{*f.c, filter_is_index_covered(both, fields), both, out, 100};
  EXPECT_TRUE(ctx.covered);
  stream_index_candidates(both, fields, [&](uint64_t id) {
    offered.push_back(id);
    return collect_until_limit_prefiltered(ctx, id);
  });
  for (uint64_t id : offered) EXPECT_TRUE(id % 4 == 1 && id % 5 == 2) << id;
  EXPECT_EQ(ids_of(out), (std::vector<uint64_t>{17, 37}));

  // Not covered: the filter is tested; the limit stops the walk after appending.
  const Filter partly = compile(R"({"a": 1, "c": 1})");
  std::vector<SharedDocument> some;
  StreamCollector two{*f.c, filter_is_index_covered(partly, fields), partly, some, 2};
  EXPECT_FALSE(two.covered);
  EXPECT_EQ(
      stream_index_candidates(
          partly, fields, [&](uint64_t id) { return collect_until_limit_prefiltered(two, id); }),
      StreamOutcome::Stopped);
  // Ids with a = 1 are 1, 5, 9 and so on, all odd, so c = 1 holds for each of them and the limit
  // of 2 is reached at id 5.
  EXPECT_EQ(ids_of(some), (std::vector<uint64_t>{1, 5}));

  // The update stream carries the stored bytes with the document decoded from them.
  std::vector<UpdateCandidate> cands;
  UpdateStreamCollector up{*f.c, false, partly, cands, 1};
  stream_index_candidates(partly, fields,
                          [&](uint64_t id) { return collect_update_candidate(up, id); });
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0].id, 1u);
  EXPECT_EQ(cands[0].bytes, *f.c->store().get_bytes(1));
  EXPECT_EQ(*cands[0].doc, f.docs.at(1));
}

// The index-order find, the composite-order find and the index stream against the reference
// answer on random data, for each field-index mode (Mapped with a delta and tombstones).
TEST(FindPaths, RandomAgainstTheReference) {
  const char* filters[] = {
      "{}",
      R"({"b": 3})",
      R"({"b": 3, "c": "p"})",
      R"({"a": {"$gte": 2}, "c": "q"})",
      R"({"c": {"$in": ["p", "r"]}})",
      R"({"b": {"$lt": 4}, "n.x": {"$exists": true}})",
      R"({"$or": [{"b": 1}, {"c": "r"}]})",
      R"({"a": null})",
  };
  // At most 360 documents exist, so a skip of 1000 must give an empty answer and a limit of 1000
  // must cut nothing.
  const std::pair<std::optional<uint64_t>, std::optional<uint64_t>> skip_limits[] = {
      {std::nullopt, std::nullopt}, {std::nullopt, 1}, {3, 7}, {1000, std::nullopt}, {0, 1000}};
  for (FieldMode mode : {FieldMode::Memory, FieldMode::Mapped, FieldMode::Paged}) {
    SCOPED_TRACE(mode_name(mode));
    ReadFixture f(mode == FieldMode::Mapped);
    // A fixed seed per mode keeps a failure repeatable while giving the modes different data.
    std::mt19937_64 rng(static_cast<uint64_t>(mode) + 40);
    for (uint64_t id = 1; id <= 300; ++id) f.put(id, testing::random_doc(rng));
    for (const char* p : {"a", "b", "c", "n.x"}) f.add_field_index(p, mode);
    f.add_composite_index({"c", "b"}, CompositeMode::Mapped);
    f.add_composite_index({"b", "a"}, CompositeMode::Memory);
    // Changes after the mapped bases were written: deltas and tombstones.
    for (uint64_t id = 301; id <= 360; ++id) f.put(id, testing::random_doc(rng));
    for (uint64_t id = 5; id <= 300; id += 9) f.put(id, testing::random_doc(rng));
    // Some ids, such as 59, were rewritten by the loop above and are removed here, so a removal
    // also has to hide a newer entry.
    for (uint64_t id = 7; id <= 300; id += 13) f.remove(id);

    IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared, .composite = Hold::Shared});
    const FieldIndexMap& fields = locks.fields();
    for (const char* text : filters) {
      const Filter filter = compile(text);
      const auto eq = collect_equality_conditions(filter);
      for (const char* sort_path : {"a", "b", "n.x"}) {
        for (bool desc : {false, true}) {
          for (const auto& [skip, limit] : skip_limits) {
            SCOPED_TRACE(::testing::Message()
                         << text << " sort " << sort_path << (desc ? " desc" : "") << " skip "
                         << skip.value_or(99) << " limit " << limit.value_or(99));
            FindOptions o{SortSpec{{sort_path, desc}}, skip, limit};
            auto got = index_order_find(*f.c, fields, filter, o.sort->front(), fields.at(sort_path),
                                        skip, limit);
            testing::expect_answer(f, filter, o, got, OrderCheck::SortKeys);
          }
        }
      }
      // Composite order: the sort field "b" behind the pinned "c", or "a" behind "b".
      for (const CompositeIndex& index : locks.composites()) {
        const auto& fs = index.fields();
        // The walk needs a value for the leading field. With b = 3 alone the index (c, b) is
        // passed over and (b, a) is walked; with b and c both given, both are.
        if (!eq || !eq->contains(fs[0])) continue;
        for (bool desc : {false, true}) {
          FindOptions o{SortSpec{{fs[1], desc}}, 2, 5};
          auto got = composite_order_find(*f.c, filter, index, desc, *eq, o.skip, o.limit);
          // composite_order_find stops at skip + limit, here 7 documents, and leaves the cutting
          // to its caller: drop 2, then keep at most 5.
          got = skip_shared_docs(std::move(got), 2);
          if (got.size() > 5) got.resize(5);
          testing::expect_answer(f, filter, o, got, OrderCheck::SortKeys);
        }
      }
      // The index stream (no sort, a limit): any `limit` of the matches.
      for (uint64_t limit : {1, 5, 1000}) {
        std::vector<SharedDocument> out;
        StreamCollector ctx{*f.c, filter_is_index_covered(filter, fields), filter, out, limit};
        const auto outcome = stream_index_candidates(
            filter, fields, [&](uint64_t id) { return collect_until_limit_prefiltered(ctx, id); });
        // The stream may decline a filter; nothing was then collected that could be compared.
        if (outcome == StreamOutcome::NotApplicable) continue;
        testing::expect_answer(f, filter, FindOptions{std::nullopt, std::nullopt, limit}, out,
                               OrderCheck::Set);
      }
    }
  }
}

}  // namespace
}  // namespace talvo
