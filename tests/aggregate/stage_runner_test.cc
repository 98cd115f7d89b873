// The stage runner over an in-memory foreign collection: the loop (start positions, the first
// error ending the run), $lookup's keys, pairs and `as` writes, $facet's branches, $out passing
// through, and one pipeline per stage kind to show each reaches its executor.
#include "aggregate/stage_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_reader.h"
#include "query/index_value.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;
using talvo::testing::MemoryReader;

// A pipeline that does not parse is recorded as a failure but does not stop the test: the caller
// gets an empty pipeline, so the run goes on with no stages and hands its input back.
Pipeline parsed(const std::string& text) {
  auto p = parse_pipeline(json(text));
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().display());
  return p ? std::move(*p) : Pipeline{};
}

std::vector<JsonValue> docs(const char* text) { return json(text).as_array(); }

// Success and failure both come back as one string, so a single EXPECT_EQ covers either. The
// compact JSON makes document order and member order part of each comparison.
std::string run(const std::string& pipeline, const char* input, ForeignReader& reader,
                size_t start = 0) {
  auto out = run_stages(parsed(pipeline), start, docs(input), reader);
  if (!out) return "error: " + out.error().display();
  return to_json_compact(JsonValue(std::move(*out)));
}

// The foreign collection "f".
MemoryReader foreign() {
  // The k values cover the join's edge cases: 1 and 1.0 are equal as keys but not as JSON values,
  // _id 4 has no k while _id 5 stores null, and k 3 occurs once, for tests that want a single
  // match.
  return MemoryReader(docs(R"([
    {"_id":1,"k":1,"t":"one"},
    {"_id":2,"k":1.0,"t":"one-float"},
    {"_id":3,"k":2,"t":"two"},
    {"_id":4,"t":"no-k"},
    {"_id":5,"k":null,"t":"null-k"},
    {"_id":6,"k":"2024-01-01","t":"date"},
    {"_id":7,"k":3,"t":"three"}
  ])"),
                      "f");
}

// "<input _id>:<found _ids>" per output document.
std::string joined(const std::string& out_json, const char* as = "m") {
  JsonValue out = json(out_json);
  // A result that is not an array is returned as it stands, so the failing comparison shows it.
  if (!out.is_array()) return out_json;
  std::string s;
  for (const JsonValue& d : out.as_array()) {
    if (!s.empty()) s += ' ';
    // The _id is written as JSON, so a string keeps its quotes: input "a" with matches 1 and 2
    // reads "a":1,2.
    s += to_json_compact(*d.get("_id")) + ":";
    const JsonValue* m = get_path(d, as);
    // A missing or non-array value is marked, which keeps it apart from an empty array: that one
    // leaves nothing after the colon.
    if (m == nullptr || !m->is_array()) {
      s += "<none>";
      continue;
    }
    for (size_t i = 0; i < m->as_array().size(); ++i) {
      if (i) s += ',';
      s += to_json_compact(*m->as_array()[i].get("_id"));
    }
  }
  return s;
}

TEST(StageRunner, StartPositionsAndEmptyPipelines) {
  MemoryReader reader = foreign();
  const char* input = R"([{"_id":1,"a":2},{"_id":2,"a":1}])";
  EXPECT_EQ(run("[]", input, reader), R"([{"_id":1,"a":2},{"_id":2,"a":1}])");
  // Start at the end: nothing runs.
  EXPECT_EQ(run(R"([{"$sort":{"a":1}},{"$limit":1}])", input, reader, 2),
            R"([{"_id":1,"a":2},{"_id":2,"a":1}])");
  // Start past the first stage: only the $limit runs.
  EXPECT_EQ(run(R"([{"$sort":{"a":1}},{"$limit":1}])", input, reader, 1), R"([{"_id":1,"a":2}])");
  // With the $sort included, the document with a 1 comes first and the $limit keeps _id 2.
  // Starting at 1 above skipped the sort and kept _id 1.
  EXPECT_EQ(run(R"([{"$sort":{"a":1}},{"$limit":1}])", input, reader), R"([{"_id":2,"a":1}])");
}

TEST(StageRunner, LookupTable) {
  struct Case {
    const char* name;
    // Only the argument of $lookup; the loop below wraps it into a one-stage pipeline.
    const char* stage;
    const char* input;
    const char* expected;  // joined()
    const char* filter;    // the one read's filter, or "" for no read
  };
  // In the row where pairs drop 1.0 against 1, the key read finds foreign documents 1 and 2 for
  // both inputs. The pair check then leaves 1 for the input with x 1 and 2 for the one with x 1.0,
  // although the read's $in holds a single value.
  const Case cases[] = {
      {"1 and 1.0 share one key and one $in value",
       R"({"from":"f","localField":"x","foreignField":"k","as":"m"})",
       R"([{"_id":"a","x":1},{"_id":"b","x":1.0},{"_id":"c","x":2}])", "\"a\":1,2 \"b\":1,2 \"c\":3",
       R"({"k":{"$in":[1,2]}})"},
      // The find's $in [null] matches a stored null but not a missing member, so only 5 is found.
      {"a missing local field joins null foreign values",
       R"({"from":"f","localField":"x","foreignField":"k","as":"m"})",
       R"([{"_id":"a"},{"_id":"b","x":null}])", "\"a\":5 \"b\":5", R"({"k":{"$in":[null]}})"},
      {"a date text joins the same instant",
       R"({"from":"f","localField":"x","foreignField":"k","as":"m"})",
       R"([{"_id":"a","x":"2024-01-01T00:00:00Z"}])", "\"a\":6",
       R"({"k":{"$in":["2024-01-01T00:00:00Z"]}})"},
      {"no match gives an empty array",
       R"({"from":"f","localField":"x","foreignField":"k","as":"m"})", R"([{"_id":"a","x":9}])",
       "\"a\":", R"({"k":{"$in":[9]}})"},
      {"pairs compare JSON values: 1.0 is dropped against 1",
       R"({"from":"f","localField":"x","foreignField":"k","as":"m",
           "localFields":["x"],"foreignFields":["k"]})",
       R"([{"_id":"a","x":1},{"_id":"b","x":1.0}])", "\"a\":1 \"b\":2", R"({"k":{"$in":[1]}})"},
      {"pairs: a missing value equals a stored null",
       R"({"from":"f","localField":"x","foreignField":"k","as":"m",
           "localFields":["x"],"foreignFields":["k"]})",
       R"([{"_id":"a"}])", "\"a\":5", R"({"k":{"$in":[null]}})"},
      {"as replaces an existing member, and a dotted as creates objects",
       R"({"from":"f","localField":"x","foreignField":"k","as":"m.n"})",
       R"([{"_id":"a","x":3,"m":{"n":"old","o":1}},{"_id":"b","x":3,"m":7}])", "\"a\":7 \"b\":7",
       R"({"k":{"$in":[3]}})"},
      {"empty input reads nothing", R"({"from":"f","localField":"x","foreignField":"k","as":"m"})",
       "[]", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader records its reads, so each row needs a fresh one for the counts and for index 0
    // below to belong to that row.
    MemoryReader reader = foreign();
    // The output path is recognised by searching the stage text for "m.n". A row with any other as
    // path needs this line extended, or joined() looks in the wrong place.
    std::string as = std::string(c.stage).find("m.n") != std::string::npos ? "m.n" : "m";
    EXPECT_EQ(joined(run(std::string("[{\"$lookup\":") + c.stage + "}]", c.input, reader),
                     as.c_str()),
              c.expected);
    if (*c.filter == '\0') {
      EXPECT_EQ(reader.finds, 0u);
    } else {
      // This must be an ASSERT because the next lines index the first recorded read. A failure
      // here also ends the test, so later rows do not run.
      ASSERT_EQ(reader.finds, 1u);
      EXPECT_EQ(reader.collections[0], "f");
      // The exact text pins both the removal of repeated keys and the order of the $in values:
      // inputs 1, 1.0 and 2 give [1,2].
      EXPECT_EQ(reader.filters[0], c.filter);
    }
  }
}

// Thousands of keys, many repeated, of several kinds: each input document gets exactly the
// foreign documents whose key equals its own (1 and 1.0 alike), in the order the read gave them.
TEST(StageRunner, LookupOfManyKeysMatchesAPairwiseJoin) {
  // The remainder picks the kind and the quotient the value: 4 gives 1, 5 gives 1.0, 6 gives 1.5
  // and 7 gives "s1". So 4 and 5 are equal keys with different spellings.
  const auto key_text = [](int n) {
    switch (n % 4) {
      case 0: return std::to_string(n / 4);                  // integers
      case 1: return std::to_string(n / 4) + ".0";           // the same integers as floats
      case 2: return std::to_string(n / 4) + ".5";           // halves, distinct
      default: return "\"s" + std::to_string(n / 4) + "\"";  // strings
    }
  };
  std::string foreign_text = "[", input_text = "[";
  // 7 and 1200 share no factor, so the first 1200 documents take each key number once and the last
  // 300 repeat the first 300. Some keys therefore have several foreign documents, far apart in the
  // collection.
  for (int i = 0; i < 1500; ++i) {
    if (i) foreign_text += ',';
    foreign_text += "{\"_id\":" + std::to_string(i) + ",\"k\":" + key_text((i * 7) % 1200) + "}";
  }
  // Key numbers here run up to 1499, while the foreign ones stop at 1199. Those from 1200 on match
  // nothing, so empty results are checked among the full ones; the last 500 documents repeat
  // earlier keys.
  for (int i = 0; i < 2000; ++i) {
    if (i) input_text += ',';
    input_text += "{\"_id\":" + std::to_string(i) + ",\"x\":" + key_text((i * 13) % 1500) + "}";
  }
  input_text += "]";
  foreign_text += "]";
  const std::vector<JsonValue> foreign_docs = docs(foreign_text.c_str());
  MemoryReader reader(foreign_docs, "f");
  auto out = run_stages(
      parsed(R"([{"$lookup":{"from":"f","localField":"x","foreignField":"k","as":"m"}}])"), 0,
      docs(input_text.c_str()), reader);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2000u);
  // Converted once up front, because the loops below compare every input with every foreign
  // document, three million pairs.
  std::vector<IndexValue> foreign_keys;
  for (const JsonValue& f : foreign_docs) foreign_keys.push_back(IndexValue::from_json(*f.get("k")));
  size_t matched = 0;
  for (const JsonValue& d : *out) {
    const IndexValue key = IndexValue::from_json(*d.get("x"));
    std::vector<std::string> want, got;
    // Walking the foreign documents in stored order puts the expected _ids in that order too, so
    // the comparison below checks the order of matches as well as the set.
    for (size_t j = 0; j < foreign_docs.size(); ++j) {
      if (IndexValue::compare(foreign_keys[j], key) == 0) {
        want.push_back(to_json_compact(*foreign_docs[j].get("_id")));
      }
    }
    // The member is read without a null check: $lookup writes an array even for a document with no
    // match.
    for (const JsonValue& m : d.get("m")->as_array()) got.push_back(to_json_compact(*m.get("_id")));
    ASSERT_EQ(got, want) << to_json_compact(d);
    matched += got.size();
  }
  // Guards against an empty pass: if no key ever matched, got and want would agree on empty lists
  // throughout.
  EXPECT_GT(matched, 2000u);  // most documents found something, many found two
}

TEST(StageRunner, LookupKeepsTheRestOfTheDocumentAndCopiesEachMatch) {
  MemoryReader reader = foreign();
  // Both inputs match foreign document 7, so each must carry its own full match for $m.t to read
  // "three" twice. The second input has no y, and $project leaves it out instead of writing null.
  std::string out = run(R"([{"$lookup":{"from":"f","localField":"x","foreignField":"k","as":"m"}},
                             {"$unwind":"$m"},{"$project":{"_id":1,"y":1,"t":"$m.t"}}])",
                        R"([{"_id":"a","x":3,"y":true},{"_id":"b","x":3}])", reader);
  EXPECT_EQ(out, R"([{"_id":"a","y":true,"t":"three"},{"_id":"b","t":"three"}])");
}

TEST(StageRunner, LookupPathThatCannotBeWrittenLeavesTheDocument) {
  MemoryReader reader = foreign();
  std::string deep = "m";
  // Builds a path of 201 segments. The write is refused without an error: the run succeeds and the
  // document comes back without the member.
  for (int i = 0; i < 200; ++i) deep += ".m";
  EXPECT_EQ(run(R"([{"$lookup":{"from":"f","localField":"x","foreignField":"k","as":")" + deep +
                    R"("}}])",
                R"([{"_id":"a","x":3}])", reader),
            R"([{"_id":"a","x":3}])");
}

TEST(StageRunner, FirstErrorEndsTheRun) {
  {
    // The reader fails: the error comes back unchanged and no later stage runs.
    MemoryReader reader = foreign();
    reader.fail_at(1);
    EXPECT_EQ(run(R"([{"$lookup":{"from":"f","localField":"x","foreignField":"k","as":"m"}},
                      {"$lookup":{"from":"f","localField":"x","foreignField":"k","as":"n"}}])",
                  R"([{"_id":1,"x":1}])", reader),
              "error: io error: edge store unreadable");
    // The failed read is counted, so 1 means that the second $lookup never asked the reader.
    EXPECT_EQ(reader.finds, 1u);
  }
  {
    // A $match whose filter does not compile fails where it runs, before the $lookup reads.
    MemoryReader reader = foreign();
    // The unknown operator gets through parsed(), which would otherwise record a failure; the
    // filter is compiled only when the stage runs.
    std::string out = run(R"([{"$match":{"a":{"$bogus":1}}},
                              {"$lookup":{"from":"f","localField":"x","foreignField":"k","as":"m"}}])",
                          R"([{"_id":1,"x":1}])", reader);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The wording of the message is left open.
    EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
    EXPECT_EQ(reader.finds, 0u);
  }
}

TEST(StageRunner, FacetBranchesEachSeeTheWholeInput) {
  MemoryReader reader = foreign();
  // The "changed" branch sets x to 0 before "joined" runs. If that leaked, the lookup would search
  // for 0 and find nothing; instead x 1 finds two documents, and 2 and 3 find one each.
  std::string out = run(R"([{"$facet":{
      "kept": [{"$match":{"x":{"$gt":1}}}],
      "changed": [{"$addFields":{"x":0}},{"$project":{"_id":1,"x":1}}],
      "counted": [{"$count":"n"}],
      "joined": [{"$lookup":{"from":"f","localField":"x","foreignField":"k","as":"m"}},
                 {"$project":{"_id":1,"n":{"$size":"$m"}}}],
      "empty": [{"$match":{"x":99}}]}}])",
                        R"([{"_id":1,"x":1},{"_id":2,"x":2},{"_id":3,"x":3}])", reader);
  EXPECT_EQ(out,
            R"([{"kept":[{"_id":2,"x":2},{"_id":3,"x":3}],)"
            R"("changed":[{"_id":1,"x":0},{"_id":2,"x":0},{"_id":3,"x":0}],)"
            R"("counted":[{"n":3}],)"
            R"("joined":[{"_id":1,"n":2},{"_id":2,"n":1},{"_id":3,"n":1}],)"
            R"("empty":[]}])");
  // One read serves all three input documents, and the other branches read nothing.
  EXPECT_EQ(reader.finds, 1u);
}

TEST(StageRunner, FacetOverNoDocumentsStillGivesOneDocument) {
  MemoryReader reader = foreign();
  // $count over no documents still yields a document with 0, while a branch without stages hands
  // on its empty input as an empty array.
  EXPECT_EQ(run(R"([{"$facet":{"a":[{"$count":"n"}],"b":[]}}])", "[]", reader),
            R"([{"a":[{"n":0}],"b":[]}])");
}

TEST(StageRunner, FailingFacetFailsTheRunAndLaterFacetsDoNotRun) {
  MemoryReader reader = foreign();
  // The failing branch comes first on purpose: a read count of 0 then shows that the branch after
  // it was not started.
  std::string out = run(R"([{"$facet":{
      "bad": [{"$match":{"x":{"$bogus":1}}}],
      "later": [{"$lookup":{"from":"f","localField":"x","foreignField":"k","as":"m"}}]}}])",
                        R"([{"_id":1,"x":1}])", reader);
  EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
  EXPECT_EQ(reader.finds, 0u);
}

// One pipeline per stage kind, each with an answer that only its own executor gives.
TEST(StageRunner, EveryStageKindReachesItsExecutor) {
  struct Case {
    const char* pipeline;
    const char* input;
    const char* expected;
  };
  // The a values are in neither ascending nor descending order, so a sort visibly moves documents
  // and $skip or $limit without one keeps input order.
  const char* three = R"([{"_id":1,"a":3},{"_id":2,"a":1},{"_id":3,"a":2}])";
  // Some rows add a second stage to keep the answer short or its order fixed. $densify fills 2 and
  // 3 between 1 and 4, so the count is 4; $geoNear puts _id 2 first because [0,1] is nearer to the
  // origin than [0,2].
  const Case cases[] = {
      {R"([{"$match":{"a":{"$gte":2}}}])", three, R"([{"_id":1,"a":3},{"_id":3,"a":2}])"},
      {R"([{"$group":{"_id":null,"s":{"$sum":"$a"}}}])", three, R"([{"_id":null,"s":6}])"},
      {R"([{"$sort":{"a":1}}])", three, R"([{"_id":2,"a":1},{"_id":3,"a":2},{"_id":1,"a":3}])"},
      {R"([{"$skip":2}])", three, R"([{"_id":3,"a":2}])"},
      {R"([{"$limit":1}])", three, R"([{"_id":1,"a":3}])"},
      {R"([{"$project":{"_id":0,"b":"$a"}},{"$limit":1}])", three, R"([{"b":3}])"},
      {R"([{"$count":"n"}])", three, R"([{"n":3}])"},
      {R"([{"$unwind":"$a"}])", R"([{"_id":1,"a":[1,2]}])", R"([{"_id":1,"a":1},{"_id":1,"a":2}])"},
      {R"([{"$addFields":{"b":{"$add":["$a",1]}}},{"$limit":1}])", three,
       R"([{"_id":1,"a":3,"b":4}])"},
      {R"([{"$out":"elsewhere"}])", three, three},
      {R"([{"$setWindowFields":{"sortBy":{"a":1},"output":{"r":{"$rank":{}}}}},{"$sort":{"_id":1}}])",
       three, R"([{"_id":1,"a":3,"r":3},{"_id":2,"a":1,"r":1},{"_id":3,"a":2,"r":2}])"},
      {R"([{"$densify":{"field":"a","range":{"step":1,"bounds":"full"}}},{"$count":"n"}])",
       R"([{"a":1},{"a":4}])", R"([{"n":4}])"},
      {R"([{"$fill":{"sortBy":{"t":1},"output":{"v":{"method":"locf"}}}}])",
       R"([{"t":1,"v":5},{"t":2}])", R"([{"t":1,"v":5},{"t":2,"v":5}])"},
      {R"([{"$geoNear":{"near":[0,0],"key":"p","distanceField":"d"}},{"$project":{"_id":1,"q":1}}])",
       R"([{"_id":1,"p":[0,2]},{"_id":2,"p":[0,1]}])", R"([{"_id":2},{"_id":1}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipeline);
    MemoryReader reader = foreign();
    // The expected text is parsed and written out again, so its spacing cannot cause a mismatch.
    EXPECT_EQ(run(c.pipeline, c.input, reader), to_json_compact(json(c.expected)));
  }
}

}  // namespace
}  // namespace talvo
