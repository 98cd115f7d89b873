/*
 * Checks the query planner first on small document lists with answers worked out by hand, then on
 * random documents and filters. Fixture holds the documents and builds the indexes over them; its
 * scan tests every document with filter_matches and serves as the reference answer. Its find and
 * stream take the two routes through the planner: a whole candidate set at once, or ids handed one
 * by one to a visitor. Both skip the document test when filter_is_index_covered says the index
 * answer is exact, so a wrong claim of coverage shows up as a difference from scan.
 */
#include "index/planner.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "index/paged_field_index.h"
#include "query/path.h"
#include "test_util.h"
#include "util/json.h"

namespace talvo {
namespace {

using testing::TempDir;

// The text must be valid JSON and a valid filter. The checks are EXPECT because gtest's ASSERT
// macros can only stand in functions that return void.
Filter compile(const std::string& text) {
  auto j = parse_json(text);
  EXPECT_TRUE(j) << text;
  auto f = compile_filter(*j);
  EXPECT_TRUE(f) << text;
  return std::move(*f);
}

JsonValue doc(const std::string& text) {
  auto j = parse_json(text);
  EXPECT_TRUE(j) << text;
  return *j;
}

// A collection's indexes over a list of documents, every index in one mode.
struct Fixture {
  // Declared before the indexes so that it is destroyed after them: Mapped indexes are created on
  // files inside this directory.
  TempDir dir;
  std::map<std::string, FieldIndex> fields;
  GeoIndexMap geo;
  std::vector<std::pair<uint64_t, JsonValue>> docs;

  Fixture(std::vector<std::string> paths, std::vector<std::string> texts,
          IndexMode mode = IndexMode::Memory) {
    // Ids follow position and start at 1, so texts[0] becomes document 1. They ascend through
    // docs, which is why scan returns a sorted set.
    for (size_t i = 0; i < texts.size(); ++i) docs.emplace_back(i + 1, doc(texts[i]));
    for (const auto& p : paths) {
      FieldIndex idx = mode == IndexMode::Paged ? FieldIndex::create_paged(p, false)
                       : mode == IndexMode::Mapped
                           ? FieldIndex::create(p, false, dir / ("c." + p + ".mfidx"))
                           : FieldIndex::create(p, false, "");
      // Half before the base is written, half after, so Mapped lookups merge both layers.
      for (size_t i = 0; i < docs.size(); ++i) {
        // With the twelve kDocs this falls at i = 6: ids 1 to 6 are inserted before the base is
        // written and ids 7 to 12 after it.
        if (mode == IndexMode::Mapped && i == docs.size() / 2) {
          EXPECT_TRUE(idx.persist_mapped());
        }
        idx.insert_doc(docs[i].first, docs[i].second);
      }
      fields.emplace(p, std::move(idx));
    }
  }

  // Indexes the documents already in docs, so it works at any point after construction. Until it
  // is called geo is empty and plan_filter_candidates has only the field indexes to work with.
  void add_geo(const std::string& path) {
    GeoIndex g = geo_index_empty();
    for (const auto& [id, d] : docs) geo_index_insert(g, id, get_object_path(d, path));
    geo.indexes.emplace(path, std::move(g));
  }

  IdSet scan(const Filter& f) const {
    IdSet out;
    for (const auto& [id, d] : docs)
      if (filter_matches(f, d)) out.push_back(id);
    return out;
  }
  // The pointer refers into docs and stays valid only while that vector is unchanged; an id that
  // no document has gives nullptr.
  const JsonValue* get(uint64_t id) const {
    for (const auto& [i, d] : docs)
      if (i == id) return &d;
    return nullptr;
  }
  // The planner's answer as a find gives it: candidates tested unless covered, or a scan.
  IdSet find(const Filter& f) const {
    CandidateSet c = plan_filter_candidates(geo, f, fields);
    // No value means the filter cannot be planned, which differs from an empty set: that one is a
    // real answer, saying that no document can match.
    if (!c) return scan(f);
    // For a covered filter the candidates are returned untested, so an extra id from the planner
    // reaches the caller and fails the comparison with scan.
    if (filter_is_index_covered(f, fields)) return *c;
    IdSet out;
    for (uint64_t id : *c)
      if (const JsonValue* d = get(id); d && filter_matches(f, *d)) out.push_back(id);
    return out;
  }
  // Streams with a limit; the ids the visitor kept and the outcome.
  std::pair<IdSet, StreamOutcome> stream(const Filter& f, size_t limit) const {
    const bool covered = filter_is_index_covered(f, fields);
    IdSet kept;
    // Returning true asks for the next id, so a rejected document does not count towards the
    // limit.
    auto visit = [&](uint64_t id) {
      const JsonValue* d = get(id);
      if (d == nullptr || (!covered && !filter_matches(f, *d))) return true;
      kept.push_back(id);
      // The id is kept before the limit is tested, so limit must be at least 1: with 0, one id
      // would still be kept.
      return kept.size() < limit;
    };
    const StreamOutcome o = stream_index_candidates(f, fields, visit);
    return {kept, o};
  }
};

// Ids are 1 to 12 in this order. Field a equals 5 in ids 3, 4 and 10 (written 5.0 in the last), is
// a string in 8 and is missing from 9; b is missing from 11, and c occurs only in 12.
const std::vector<std::string> kDocs = {
    R"({"a":1,"b":1})",  R"({"a":3,"b":2})",   R"({"a":5,"b":1})",       R"({"a":5,"b":2})",
    R"({"a":7,"b":1})",  R"({"a":10,"b":2})",  R"({"a":11,"b":1})",      R"({"a":"x","b":3})",
    R"({"b":1})",        R"({"a":5.0,"b":9})", R"({"n":{"x":4},"a":2})", R"({"a":6,"b":1,"c":0})",
};

TEST(Planner, MatchAllAndNe) {
  Fixture fx({"a", "b"}, kDocs);
  const Filter all = compile("{}");
  EXPECT_FALSE(plan_index_candidates(all, fx.fields));
  EXPECT_EQ(fx.stream(all, 5).second, StreamOutcome::NotApplicable);
  EXPECT_FALSE(estimate_candidates(all, fx.fields));
  // Coverage alone does not mean there are candidates: the empty filter needs no document test,
  // yet no index can list its matches. That is why find asks for a plan before it asks about
  // coverage.
  EXPECT_TRUE(filter_is_index_covered(all, fx.fields));

  const Filter ne = compile(R"({"a":{"$ne":5}})");
  EXPECT_FALSE(plan_index_candidates(ne, fx.fields));
  EXPECT_EQ(fx.stream(ne, 5).second, StreamOutcome::NotApplicable);
  EXPECT_FALSE(estimate_candidates(ne, fx.fields));
  EXPECT_FALSE(filter_is_index_covered(ne, fx.fields));

  // The $ne beside an equality: the equality's set, tested by the residual filter.
  const Filter mixed = compile(R"({"a":{"$ne":5},"b":1})");
  EXPECT_EQ(*plan_index_candidates(mixed, fx.fields), (IdSet{1, 3, 5, 7, 9, 12}));
  EXPECT_FALSE(filter_is_index_covered(mixed, fx.fields));
  // Ids 3 and 9 show the residual test at work: 3 is dropped because its a is 5, while 9 has no a
  // at all and still satisfies $ne.
  EXPECT_EQ(fx.find(mixed), (IdSet{1, 5, 7, 9, 12}));
  EXPECT_EQ(fx.find(mixed), fx.scan(mixed));

  // A covered And with an empty-filter child: the streamed ids must still be narrowed by the
  // other equality, since a covered filter's visitor does not test documents.
  const Filter with_all = compile(R"({"$and":[{"a":{"$gte":5}},{},{"b":1}]})");
  EXPECT_TRUE(filter_is_index_covered(with_all, fx.fields));
  auto [kept, outcome] = fx.stream(with_all, 100);
  EXPECT_EQ(outcome, StreamOutcome::Exhausted);
  // Streamed ids arrive in the order of the index that drives, not by id, so they are sorted
  // before being compared with the scan.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, fx.scan(with_all));
  EXPECT_EQ(kept, (IdSet{3, 5, 7, 12}));

  // No indexes at all: nothing is plannable.
  std::map<std::string, FieldIndex> none;
  EXPECT_FALSE(plan_index_candidates(compile(R"({"a":5})"), none));
  EXPECT_FALSE(filter_is_index_covered(compile(R"({"a":5})"), none));
}

TEST(Planner, RangeMerging) {
  for (IndexMode mode : {IndexMode::Memory, IndexMode::Mapped, IndexMode::Paged}) {
    Fixture fx({"a", "b"}, kDocs, mode);
    const auto children = [](const Filter& f) { return std::span<const Filter>(f.children()); };
    // merged tells whether merge_range_bounds yields one range. It is false for contradictory
    // bounds, for children on different fields, for an equality among the children and for the
    // unindexed c. Contradictory bounds still give a plan, the empty set. A range without an upper
    // bound runs on past the numbers, so $gt 5 also takes id 8, whose a is a string. Where $lte 10
    // meets $lt 10 the stricter one wins, and id 6, with a = 10, is left out.
    struct Case {
      std::string filter;
      bool merged;
      IdSet set;
    } cases[] = {
        {R"({"$and":[{"a":{"$gt":5}},{"a":{"$lt":3}}]})", false, {}},
        {R"({"$and":[{"a":{"$gte":5}},{"a":{"$lte":5}}]})", true, {3, 4, 10}},
        {R"({"$and":[{"a":{"$gt":5}},{"a":{"$lte":5}}]})", false, {}},
        {R"({"$and":[{"a":{"$gt":5}},{"a":{"$gte":5}}]})", true, {5, 6, 7, 8, 12}},
        {R"({"$and":[{"a":{"$gte":5}},{"a":{"$gt":5}}]})", true, {5, 6, 7, 8, 12}},
        {R"({"$and":[{"a":{"$gt":3}},{"a":{"$lte":10}},{"a":{"$lt":10}}]})", true, {3, 4, 5, 10, 12}},
        {R"({"$and":[{"a":{"$gt":2}},{"b":{"$lt":2}}]})", false, {3, 5, 7, 12}},
        {R"({"a":{"$gte":5,"$lte":10},"b":1})", false, {3, 5, 12}},
        {R"({"$and":[{"c":{"$gt":2}},{"c":{"$lt":3}}]})", false, {}},
    };
    for (const auto& c : cases) {
      const Filter f = compile(c.filter);
      auto m = merge_range_bounds(children(f), fx.fields);
      EXPECT_EQ(m.has_value(), c.merged) << c.filter;
      auto set = plan_index_candidates(f, fx.fields);
      // Field c has no index here, so there must be no set at all, and the checks below, which
      // dereference it, are skipped.
      if (c.filter.find("\"c\"") != std::string::npos) {
        EXPECT_FALSE(set) << c.filter;
        continue;
      }
      ASSERT_TRUE(set) << c.filter;
      EXPECT_EQ(*set, c.set) << c.filter;
      EXPECT_EQ(fx.find(f), fx.scan(f)) << c.filter;
    }
    // $gt 5 then $gte 5, in either order: the lower bound stays Exclusive 5.
    for (const char* text : {R"({"$and":[{"a":{"$gt":5}},{"a":{"$gte":5}}]})",
                             R"({"$and":[{"a":{"$gte":5}},{"a":{"$gt":5}}]})"}) {
      const Filter f = compile(text);
      auto m = merge_range_bounds(children(f), fx.fields);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->lower.kind, RangeBound::Kind::Exclusive);
      EXPECT_TRUE(IndexValue::compare(m->lower.value, IndexValue::integer(5)) == 0);
      EXPECT_EQ(m->upper.kind, RangeBound::Kind::Unbounded);
      // The merged range points at the fixture's own index, not at a copy, so fx.fields must
      // outlive it.
      EXPECT_EQ(m->index, &fx.fields.at("a"));
    }
    // A merged range streams in key order, ids ascending within a key (3, 4 and 10 share 5).
    const Filter range = compile(R"({"$and":[{"a":{"$gte":3}},{"a":{"$lt":10}}]})");
    auto [ids, outcome] = fx.stream(range, 100);
    EXPECT_EQ(outcome, StreamOutcome::Exhausted);
    // Keys 3, 5, 6 and 7 give ids 2, then 3, 4 and 10, then 12, then 5. In Mapped mode ids 3 and 4
    // were inserted before the base was written and 10 after it, so key 5 also checks the order
    // across both layers.
    EXPECT_EQ(ids, (IdSet{2, 3, 4, 10, 12, 5}));
    auto [first, stopped] = fx.stream(range, 2);
    EXPECT_EQ(stopped, StreamOutcome::Stopped);
    EXPECT_EQ(first, (IdSet{2, 3}));
  }
}

TEST(Planner, OrAndEstimates) {
  Fixture fx({"a", "b"}, kDocs);
  const Filter both = compile(R"({"$or":[{"a":5},{"b":3}]})");
  EXPECT_EQ(*plan_index_candidates(both, fx.fields), (IdSet{3, 4, 8, 10}));
  EXPECT_EQ(estimate_candidates(both, fx.fields), 4u);
  EXPECT_TRUE(filter_is_index_covered(both, fx.fields));
  EXPECT_EQ(fx.find(both), fx.scan(both));
  const Filter overlap = compile(R"({"$or":[{"a":5},{"b":2}]})");
  // a = 5 gives 3, 4 and 10, b = 2 gives 2, 4 and 6; id 4 is in both branches but must appear
  // once.
  EXPECT_EQ(*plan_index_candidates(overlap, fx.fields), (IdSet{2, 3, 4, 6, 10}));
  const Filter open = compile(R"({"$or":[{"a":5},{"c":0}]})");
  EXPECT_FALSE(plan_index_candidates(open, fx.fields));
  // The estimate counts only the branch on a, although the Or has no plan because c is unindexed.
  // An estimate is therefore no proof that candidates can be had.
  EXPECT_EQ(estimate_candidates(open, fx.fields), 3u);
  EXPECT_FALSE(filter_is_index_covered(open, fx.fields));
  // An Or without branches matches nothing, so it is planned as an empty set and not reported as
  // unplannable.
  EXPECT_EQ(*plan_index_candidates(compile(R"({"$or":[]})"), fx.fields), IdSet{});

  // The Or's estimate (3 + 1) is below the range's, so the Or drives and cannot stream.
  const Filter or_range = compile(R"({"$or":[{"a":5},{"b":3}],"a":{"$gte":1}})");
  EXPECT_EQ(estimate_candidates(or_range, fx.fields), 4u);
  EXPECT_EQ(fx.stream(or_range, 2).second, StreamOutcome::NotApplicable);
  EXPECT_EQ(fx.find(or_range), fx.scan(or_range));

  // Equal estimates (two ids each): the first child in filter order drives. An unindexed third
  // child leaves the driver's ids unnarrowed, so the offered ids show which child drove.
  const auto offered = [&](const std::string& text) {
    std::vector<uint64_t> out;
    // This visitor tests no document and never stops, so it records the ids exactly as offered. Id
    // 5 turns up below although its document has no c.
    const auto o = stream_index_candidates(compile(text), fx.fields, [&](uint64_t id) {
      out.push_back(id);
      return true;
    });
    EXPECT_EQ(o, StreamOutcome::Exhausted) << text;
    return out;
  };
  // The list on a gives ids 5 (a = 7) and 8 (the string); the list on b gives 8 (b = 3) and 10 (b
  // = 9). Only 8 is in both.
  EXPECT_EQ(offered(R"({"$and":[{"a":{"$in":[7,"x"]}},{"b":{"$in":[3,9]}},{"c":{"$exists":true}}]})"),
            (std::vector<uint64_t>{5, 8}));
  EXPECT_EQ(offered(R"({"$and":[{"b":{"$in":[3,9]}},{"a":{"$in":[7,"x"]}},{"c":{"$exists":true}}]})"),
            (std::vector<uint64_t>{8, 10}));
  // With every child plannable the driver's ids are narrowed by the others' sets.
  EXPECT_EQ(offered(R"({"$and":[{"a":{"$in":[7,"x"]}},{"b":{"$in":[3,9]}}]})"),
            (std::vector<uint64_t>{8}));
}

TEST(Planner, DottedPathsAndGeo) {
  Fixture fx({"n.x", "b"},
             {R"({"n":{"x":4},"loc":[1,1],"b":1})", R"({"n":{"x":4},"loc":[50,50],"b":1})",
              R"({"n.x":4,"loc":[1.001,1.001],"b":2})", R"({"loc":[1.002,1.0],"b":1})",
              R"({"loc":"nowhere","b":1})"});
  // Document 3 has a key literally spelled n.x. The path means member x inside n, so that document
  // is not indexed.
  EXPECT_EQ(*plan_index_candidates(compile(R"({"n.x":4})"), fx.fields), (IdSet{1, 2}));
  Fixture other({"n"}, {R"({"n":{"x":4}})"});
  // An index on the parent n does not serve the path n.x.
  EXPECT_FALSE(plan_index_candidates(compile(R"({"n.x":4})"), other.fields));

  fx.add_geo("loc");
  const Filter near_b =
      compile(R"({"loc":{"$geoWithin":{"$box":[[0.5,0.5],[1.5,1.5]]}},"b":1})");
  // The box holds ids 1, 3 and 4, and b = 1 holds 1, 2, 4 and 5, so the geo and field plans are
  // intersected to 1 and 4.
  EXPECT_EQ(*plan_filter_candidates(fx.geo, near_b, fx.fields), (IdSet{1, 4}));
  EXPECT_FALSE(filter_is_index_covered(near_b, fx.fields));
  EXPECT_EQ(fx.find(near_b), fx.scan(near_b));
  const Filter geo_only = compile(R"({"loc":{"$geoWithin":{"$box":[[0.5,0.5],[1.5,1.5]]}}})");
  EXPECT_FALSE(plan_index_candidates(geo_only, fx.fields));
  EXPECT_EQ(*plan_filter_candidates(fx.geo, geo_only, fx.fields), (IdSet{1, 3, 4}));
  EXPECT_EQ(fx.find(geo_only), fx.scan(geo_only));
  // No geo index on the path: the field plan stands.
  const Filter elsewhere = compile(R"({"pos":{"$geoWithin":{"$box":[[0,0],[1,1]]}},"b":2})");
  // Document 3 has no pos and does not match. The set only has to contain every match; the
  // residual test removes the rest.
  EXPECT_EQ(*plan_filter_candidates(fx.geo, elsewhere, fx.fields), (IdSet{3}));
}

// ---- Differential: planner plus residual test against a full scan ----------------------

std::string random_value(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0:
      return "\"s" + std::to_string(rng() % 4) + "\"";
    case 1:
      return std::to_string(rng() % 10) + ".5";
    case 2:
      return "null";
    case 3:
      return rng() % 2 ? "true" : "[1,2]";
    default:
      return std::to_string(rng() % 10);
  }
}

std::string random_leaf(std::mt19937_64& rng) {
  // Path c has no index in the differential test, so some leaves cannot be planned and force a
  // scan or a residual test.
  static const char* kPaths[] = {"a", "b", "c", "n.x"};
  static const char* kOps[] = {"$eq", "$gt", "$gte", "$lt", "$lte", "$in", "$ne", "$nin", "$exists"};
  const std::string path = kPaths[rng() % 4];
  const std::string op = kOps[rng() % 9];
  std::string operand;
  if (op == "$in" || op == "$nin") {
    operand = "[";
    // The list holds 0 to 3 values, so empty $in and $nin operands occur too.
    for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
      operand += (i ? "," : "") + random_value(rng);
    operand += "]";
  } else if (op == "$exists") {
    operand = rng() % 2 ? "true" : "false";
  } else {
    operand = random_value(rng);
  }
  return "{\"" + path + "\":{\"" + op + "\":" + operand + "}}";
}

std::string random_filter(std::mt19937_64& rng, int depth) {
  // Past depth 2 only leaves are made, which ends the recursion after at most three levels of
  // logic. Otherwise half the picks are leaves.
  const unsigned pick = depth > 2 ? 0 : rng() % 6;
  if (pick <= 2) return random_leaf(rng);
  if (pick == 5 && depth > 0) return "{}";
  static const char* kLogic[] = {"$and", "$or", "$nor"};
  // Pick 3 gives $and and 4 gives $or. Pick 5 gets here only at depth 0, since deeper it has
  // already returned the empty filter; there it becomes $nor one time in three and $and otherwise,
  // so $nor occurs only at the top.
  std::string out = std::string("{\"") + kLogic[(pick - 3) % 3 == 2 && rng() % 3 ? 0 : pick - 3] +
                    "\":[";
  for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i)
    out += (i ? "," : "") + random_filter(rng, depth + 1);
  return out + "]}";
}

TEST(Planner, DifferentialAgainstFullScan) {
  // The fixed seed makes a failure repeatable. One generator runs through all three modes, so each
  // gets other documents and filters, and an added or removed draw shifts everything after it.
  std::mt19937_64 rng(2026);
  for (IndexMode mode : {IndexMode::Memory, IndexMode::Mapped, IndexMode::Paged}) {
    std::vector<std::string> texts;
    for (int i = 0; i < 120; ++i) {
      std::string d = "{";
      // Fields are left out at random, a and b one time in six, c and n one time in three, so
      // missing values are tested. The member i is always written last, which keeps the trailing
      // commas valid.
      if (rng() % 6) d += "\"a\":" + random_value(rng) + ",";
      if (rng() % 6) d += "\"b\":" + random_value(rng) + ",";
      if (rng() % 3) d += "\"c\":" + random_value(rng) + ",";
      if (rng() % 3) d += "\"n\":{\"x\":" + random_value(rng) + "},";
      d += "\"i\":" + std::to_string(i) + "}";
      texts.push_back(d);
    }
    Fixture fx({"a", "b", "n.x"}, texts, mode);
    for (int round = 0; round < 400; ++round) {
      const std::string text = random_filter(rng, 0);
      const Filter f = compile(text);
      const IdSet expected = fx.scan(f);
      CandidateSet set = plan_filter_candidates(fx.geo, f, fx.fields);
      if (set) {
        // std::includes needs both ranges sorted; expected already is, because scan walks the ids
        // upwards.
        ASSERT_TRUE(std::is_sorted(set->begin(), set->end())) << text;
        // Without coverage the candidates may hold too many ids but must not lack a match, since
        // find never looks outside them.
        ASSERT_TRUE(std::includes(set->begin(), set->end(), expected.begin(), expected.end()))
            << text;
        if (filter_is_index_covered(f, fx.fields)) {
          ASSERT_EQ(*set, expected) << text;
        }
      }
      ASSERT_EQ(fx.find(f), expected) << text;
      const size_t limit = 1 + rng() % 5;
      auto [kept, outcome] = fx.stream(f, limit);
      if (outcome == StreamOutcome::NotApplicable) {
        ASSERT_TRUE(kept.empty()) << text;
        continue;
      }
      std::sort(kept.begin(), kept.end());
      // After sorting, equal neighbours would mean that the stream offered the same document
      // twice.
      ASSERT_TRUE(std::adjacent_find(kept.begin(), kept.end()) == kept.end()) << text;
      ASSERT_TRUE(std::includes(expected.begin(), expected.end(), kept.begin(), kept.end()))
          << text;
      // A stream that ran to its end must have delivered every match; one that was stopped must
      // hold exactly limit ids. If exactly limit documents match, either outcome passes.
      if (outcome == StreamOutcome::Exhausted) {
        ASSERT_EQ(kept, expected) << text;
      } else {
        ASSERT_EQ(kept.size(), limit) << text;
      }
    }
  }
}

}  // namespace
}  // namespace talvo
