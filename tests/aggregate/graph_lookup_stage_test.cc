// $graphLookup: options parsed by the pipeline parser, then the executor over input documents,
// reading a small foreign collection through an in-memory reader that counts its reads.
#include "aggregate/graph_lookup_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aggregate/pipeline.h"
#include "memory_reader.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;
using talvo::testing::MemoryReader;

GraphLookupSpec spec_of(const std::string& options) {
  auto p = parse_pipeline(json("[{\"$graphLookup\":" + options + "}]"));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().display());
  if (!p) return {};
  return std::get<GraphLookupSpec>((*p)[0].payload);
}

// Chain 10 -> 20 -> 30 (20 also leads back to 10), a cycle a <-> b, a diamond top -> l, r ->
// bottom with l marked, nulls in connectFromField, and 1.0 -> 2 -> 1.
std::vector<JsonValue> fixture() {
  return json(R"([
    {"_id":1,"name":10,"next":20},
    {"_id":2,"name":20,"next":[30,10]},
    {"_id":3,"name":30},
    {"_id":4,"name":"a","next":"b"},
    {"_id":5,"name":"b","next":"a"},
    {"_id":6,"name":"top","next":["l","r"]},
    {"_id":7,"name":"l","next":"bottom","kind":"blocked"},
    {"_id":8,"name":"r","next":"bottom"},
    {"_id":9,"name":"bottom"},
    {"_id":10,"name":"n","next":null},
    {"_id":11,"name":"m","next":[null,"x"]},
    {"_id":12,"name":null,"next":"x"},
    {"_id":13,"name":"x"},
    {"_id":14,"name":1.0,"next":2},
    {"_id":15,"name":2,"next":1}
  ])")
      .as_array();
}

// "<_id>/<depth>" of each found document, blank-separated.
std::string found_of(const JsonValue& doc, const char* as = "r") {
  const JsonValue* r = doc.get(as);
  if (r == nullptr || !r->is_array()) return "<no " + std::string(as) + ">";
  std::string out;
  for (const JsonValue& d : r->as_array()) {
    if (!out.empty()) out += ' ';
    out += to_json_compact(*d.get("_id"));
    if (const JsonValue* depth = d.get("d")) out += "/" + to_json_compact(*depth);
  }
  return out;
}

constexpr const char* kBase =
    R"("startWith":"$s","from":"g","connectFromField":"next","connectToField":"name",)"
    R"("as":"r","depthField":"d")";

TEST(GraphLookupStage, Traversals) {
  struct Case {
    const char* extra;  // further options, each followed by a comma
    const char* input;
    const char* want;  // found_of the output
    size_t finds;
    std::vector<std::string> filters;  // checked when not empty
  };
  const Case cases[] = {
      // A chain: one find per level, each with that level's values only.
      {"",
       R"({"s":10})",
       "1/0 2/1 3/2",
       3,
       {R"({"name":{"$in":[10]}})", R"({"name":{"$in":[20]}})", R"({"name":{"$in":[30]}})"}},
      // A cycle ends when no new value is left.
      {"", R"({"s":"a"})", "4/0 5/1", 2, {}},
      // A diamond: both branches in one find; the shared bottom is looked up once.
      {"",
       R"({"s":"top"})",
       "6/0 7/1 8/1 9/2",
       3,
       {R"({"name":{"$in":["top"]}})", R"({"name":{"$in":["l","r"]}})",
        R"({"name":{"$in":["bottom"]}})"}},
      // null inside a connectFromField array is looked up like any value; a null
      // connectFromField adds nothing.
      {"",
       R"({"s":"m"})",
       "11/0 12/1 13/1",
       2,
       {R"({"name":{"$in":["m"]}})", R"({"name":{"$in":[null,"x"]}})"}},
      {"", R"({"s":"n"})", "10/0", 1, {}},
      // null or missing start: no find, an empty result.
      {"", R"({"s":null})", "", 0, {}},
      {"", R"({"t":1})", "", 0, {}},
      {"", R"({"s":[]})", "", 0, {}},
      // An array start keeps its repetitions in the first list; documents are taken once.
      {"",
       R"({"s":[10,10.0,"a"]})",
       "1/0 4/0 2/1 5/1 3/2",
       3,
       {R"({"name":{"$in":[10,10.0,"a"]}})", R"({"name":{"$in":[20,"b"]}})",
        R"({"name":{"$in":[30]}})"}},
      // maxDepth n searches levels 0 to n.
      {R"("maxDepth":0,)", R"({"s":10})", "1/0", 1, {}},
      {R"("maxDepth":1,)", R"({"s":10})", "1/0 2/1", 2, {}},
      // 1 and 1.0 are one value: 1 is not looked up again at level 2.
      {"", R"({"s":1})", "14/0 15/1", 2, {R"({"name":{"$in":[1]}})", R"({"name":{"$in":[2]}})"}},
      // The restriction is ANDed into every find and prunes the branch through l.
      {R"("restrictSearchWithMatch":{"kind":{"$ne":"blocked"}},)",
       R"({"s":"top"})",
       "6/0 8/1 9/2",
       3,
       {R"({"$and":[{"name":{"$in":["top"]}},{"kind":{"$ne":"blocked"}}]})",
        R"({"$and":[{"name":{"$in":["l","r"]}},{"kind":{"$ne":"blocked"}}]})",
        R"({"$and":[{"name":{"$in":["bottom"]}},{"kind":{"$ne":"blocked"}}]})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extra) + c.input);
    MemoryReader reader(fixture());
    const GraphLookupSpec spec = spec_of(std::string("{") + c.extra + kBase + "}");
    std::vector<JsonValue> docs{json(c.input)};
    auto out = exec_graph_lookup(std::move(docs), spec, reader);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(found_of((*out)[0]), c.want);
    EXPECT_EQ(reader.finds, c.finds);
    if (!c.filters.empty()) {
      EXPECT_EQ(reader.filters, c.filters);
    }
    EXPECT_EQ(reader.collections, std::vector<std::string>(c.finds, "g"));
  }
}

// The found documents are whole copies; `as` and `depthField` are replaced in place, and the
// depth is written after connectFromField has been read, even when they are the same member.
TEST(GraphLookupStage, MembersWrittenInPlace) {
  MemoryReader reader(fixture());
  const GraphLookupSpec spec =
      spec_of(R"({"startWith":"$s","from":"g","connectFromField":"next","connectToField":"name",)"
              R"("as":"r","depthField":"next"})");
  std::vector<JsonValue> docs{json(R"({"r":"old","s":"a","z":1})")};
  auto out = exec_graph_lookup(std::move(docs), spec, reader);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(to_json_compact((*out)[0]),
            R"({"r":[{"_id":4,"name":"a","next":0},{"_id":5,"name":"b","next":1}],"s":"a","z":1})");
}

// One output per input in order; a non-object input passes unchanged even when its start
// values (here a literal) lead to finds, and each input document starts a fresh traversal.
TEST(GraphLookupStage, SeveralInputsAndNonObjects) {
  MemoryReader reader(fixture());
  const GraphLookupSpec spec =
      spec_of(R"({"startWith":"a","from":"g","connectFromField":"next","connectToField":"name",)"
              R"("as":"r","depthField":"d"})");
  std::vector<JsonValue> docs = json(R"([5,{"k":1},"x",{"k":2}])").as_array();
  auto out = exec_graph_lookup(std::move(docs), spec, reader);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->size(), 4u);
  EXPECT_EQ(to_json_compact((*out)[0]), "5");
  EXPECT_EQ(found_of((*out)[1]), "4/0 5/1");
  EXPECT_EQ(to_json_compact((*out)[2]), R"("x")");
  EXPECT_EQ(found_of((*out)[3]), "4/0 5/1");
  EXPECT_EQ(reader.finds, 8u);
}

// A failing read ends the stage with its error, whatever was found before.
TEST(GraphLookupStage, ReadErrorEndsTheStage) {
  MemoryReader reader(fixture());
  reader.fail_at(4);
  const GraphLookupSpec spec = spec_of(std::string("{") + kBase + "}");
  std::vector<JsonValue> docs = json(R"([{"s":10},{"s":"a"}])").as_array();
  auto out = exec_graph_lookup(std::move(docs), spec, reader);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "io error: edge store unreadable");
  EXPECT_EQ(reader.finds, 4u);
}

// n documents all holding the start value in connectToField.
std::vector<JsonValue> flat_collection(size_t n) {
  std::vector<JsonValue> docs;
  docs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    JsonValue d = JsonValue::object();
    d.as_object().push_back_unchecked("_id", JsonValue(static_cast<uint64_t>(i + 1)));
    d.as_object().push_back_unchecked("name", JsonValue(0));
    docs.push_back(std::move(d));
  }
  return docs;
}

TEST(GraphLookupStage, DocumentBudget) {
  const GraphLookupSpec spec = spec_of(
      R"({"startWith":0,"from":"g","connectFromField":"next","connectToField":"name","as":"r"})");
  {
    // At the limit, for each of two input documents: the count starts afresh for each.
    MemoryReader reader(flat_collection(kGraphLookupMaxDocuments));
    reader.index_on("name");
    auto out = exec_graph_lookup({JsonValue::object(), JsonValue::object()}, spec, reader);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ((*out)[0].get("r")->as_array().size(), kGraphLookupMaxDocuments);
    EXPECT_EQ((*out)[1].get("r")->as_array().size(), kGraphLookupMaxDocuments);
  }
  MemoryReader reader(flat_collection(kGraphLookupMaxDocuments + 1));
  reader.index_on("name");
  auto out = exec_graph_lookup({JsonValue::object()}, spec, reader);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(),
            "invalid pipeline: $graphLookup found more than 100000 documents for one input "
            "document \u2014 narrow the traversal with maxDepth or restrictSearchWithMatch");
}

}  // namespace
}  // namespace talvo
