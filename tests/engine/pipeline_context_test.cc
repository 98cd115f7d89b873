// Pipelines run over an engine's collections through the two readers: live (recording each
// foreign collection it reads) and as of a registered snapshot (seeing foreign collections as
// they were, recording nothing).
#include "engine/pipeline_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "aggregate/stage_runner.h"
#include "engine/snapshot_read.h"
#include "query/path.h"
#include "engine_test_util.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

// "orders" (the main collection), "items" (joined by $lookup), "g" (a graph for $graphLookup)
// and "e" (weighted edges for $shortestPath).
class PipelineRuns : public ::testing::Test {
 protected:
  // A failed ASSERT inside insert_all returns from that helper only, so the remaining inserts
  // still run; googletest then skips the test body because set-up had a fatal failure.
  void SetUp() override {
    engine = open_engine(tmp.path());
    ASSERT_NE(engine, nullptr);
    // The sku values cover an integer 1, a float 1.0, a missing field and a string, so the joins
    // meet each kind of key.
    insert_all("orders", R"([
      {"o":1,"sku":1,"qty":5,"at":"2024-01-01T00:00:00Z","p":[0,1],"from":1,"to":3},
      {"o":2,"sku":1.0,"qty":2,"at":"2024-01-01T02:00:00Z","p":[0,2],"from":1,"to":2},
      {"o":3,"qty":7,"at":"2024-01-01T05:00:00Z","p":[0,3],"from":2,"to":3},
      {"o":4,"sku":"x","qty":1,"at":"2024-01-02T00:00:00Z","p":[1,1],"from":3,"to":1}])");
    // Each tag repeats its sku with the same number type, which lets a lookup on tag tell 1 from
    // 1.0. One item stores a null sku and another has none.
    insert_all("items", R"([
      {"sku":1,"name":"one","tag":1},
      {"sku":1.0,"name":"one-float","tag":1.0},
      {"sku":null,"name":"null-sku"},
      {"name":"no-sku"},
      {"sku":"x","name":"ex"}])");
    // Starting at 1 the links run 1, 2, 3 and stop, since 3 has no "next".
    insert_all("g", R"([
      {"name":1,"next":2},{"name":2,"next":3},{"name":3},{"name":"x","next":1}])");
    // From 1 to 3 the two-hop route costs 1 + 1 = 2 and beats the direct edge of 5, so a search
    // counting hops alone would pick the wrong path.
    insert_all("e", R"([
      {"a":1,"b":2,"w":1},{"a":2,"b":3,"w":1},{"a":1,"b":3,"w":5}])");
  }

  void insert_all(const char* collection, const char* docs) {
    const JsonValue all = json(docs);
    for (const JsonValue& d : all.as_array()) {
      auto id = engine->insert(collection, d);
      ASSERT_TRUE(id.has_value()) << id.error().display();
    }
  }

  // The gate is held only for the registration and let go on return, so the tests can write
  // afterwards. The caller owns the id and hands it to snapshot_release.
  uint64_t register_snapshot() {
    std::unique_lock gate(engine->write_gate());
    return engine->snapshot_registry()->snapshot_register();
  }

  // The pipeline over the "orders" documents matching `filter`, live, recording into `reads`.
  Result<std::vector<JsonValue>> live(const std::string& pipeline, ReadSet* reads,
                                      const char* filter = "{}") {
    auto p = parse_pipeline(json(pipeline));
    if (!p) return std::unexpected(p.error());
    // The main documents are fetched without the read set, so nothing here records "orders"; tests
    // that compare the set put that name in beforehand.
    auto docs = engine->find_matching("orders", json(filter));
    if (!docs) return docs;
    PipelineContext context(*engine, reads);
    return run_stages(*p, 0, std::move(*docs), context);
  }

  // The same as of snapshot `id`.
  Result<std::vector<JsonValue>> at(uint64_t id, const std::string& pipeline,
                                    const char* filter = "{}") {
    auto p = parse_pipeline(json(pipeline));
    if (!p) return std::unexpected(p.error());
    // The main find and the context below take the same id, so the "orders" documents and the
    // foreign collections are read as of one snapshot.
    auto docs = find_at_snapshot(*engine, id, "orders", json(filter));
    if (!docs) return docs;
    SnapshotContext context(*engine, id);
    return run_stages_at_snapshot(*p, 0, std::move(*docs), context);
  }

  // Members are destroyed in reverse order, so the fixture drops its engine reference before the
  // directory object goes. Keep tmp declared first; SetUp also needs its path.
  TempDir tmp;
  std::shared_ptr<Engine> engine;
};

// Errors become text so that two results can be compared with one EXPECT_EQ. Two runs failing with
// the same message would compare equal, so callers first assert that the live run succeeded.
std::string text_of(const Result<std::vector<JsonValue>>& r) {
  if (!r) return "error: " + r.error().display();
  return to_json_compact(JsonValue(*r));
}

// "<o>:<names of the joined items>" per document.
std::string joined(const Result<std::vector<JsonValue>>& r, const char* as = "m") {
  if (!r) return "error: " + r.error().display();
  std::string s;
  for (const JsonValue& d : *r) {
    if (!s.empty()) s += ' ';
    s += to_json_compact(*d.get("o")) + ":";
    const JsonValue* m = get_path(d, as);
    if (m == nullptr || !m->is_array()) {
      s += "<none>";
      continue;
    }
    for (size_t i = 0; i < m->as_array().size(); ++i) {
      // Relies on each joined document having a string "name", as all of "items" do.
      s += (i ? "," : "") + m->as_array()[i].get("name")->as_string();
    }
  }
  return s;
}

TEST_F(PipelineRuns, LookupTableLiveAndAtASnapshot) {
  struct Case {
    const char* name;
    const char* filter;  // over "orders"
    const char* lookup;
    const char* as;
    const char* expected;
  };
  const Case cases[] = {
      {"1 and 1.0 join one group", R"({"o":{"$lte":2}})",
       R"({"from":"items","localField":"sku","foreignField":"sku","as":"m"})", "m",
       "1:one,one-float 2:one,one-float"},
      // The find's $in [null] returns the stored null, not the item without "sku".
      {"a missing local field joins the null foreign value", R"({"o":3})",
       R"({"from":"items","localField":"sku","foreignField":"sku","as":"m"})", "m", "3:null-sku"},
      {"pairs drop 1.0 against 1", R"({"o":{"$lte":2}})",
       R"({"from":"items","localField":"sku","foreignField":"sku","as":"m",
           "localFields":["sku"],"foreignFields":["tag"]})",
       "m", "1:one 2:one-float"},
      {"as replaces a member", R"({"o":4})",
       R"({"from":"items","localField":"sku","foreignField":"sku","as":"qty"})", "qty", "4:ex"},
  };
  // One snapshot serves all the cases, because nothing is written while they run and the same
  // expected text holds for both readers.
  const uint64_t id = register_snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pipeline = std::string("[{\"$lookup\":") + c.lookup + "}]";
    // A fresh set for each case, so that "items" recorded by an earlier case cannot satisfy a
    // later one.
    ReadSet reads{"orders"};
    EXPECT_EQ(joined(live(pipeline, &reads, c.filter), c.as), c.expected);
    EXPECT_EQ(reads, (ReadSet{"orders", "items"}));
    EXPECT_EQ(joined(at(id, pipeline, c.filter), c.as), c.expected);
  }
  engine->snapshot_registry()->snapshot_release(id);
}

// No order has "o" equal to 99, so the $lookup stage receives no documents and has no key to look
// up.
TEST_F(PipelineRuns, EmptyInputReadsNothing) {
  ReadSet reads{"orders"};
  // "nowhere" does not exist: a read would create it.
  auto out = live(R"([{"$lookup":{"from":"nowhere","localField":"a","foreignField":"b","as":"m"}}])",
                  &reads, R"({"o":99})");
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(reads, ReadSet{"orders"});
  // Checked apart from the read set: a read that created the collection but went unrecorded would
  // pass the comparison above.
  auto names = engine->list_collections();
  EXPECT_EQ(std::count(names.begin(), names.end(), "nowhere"), 0);
}

// The $graphLookup sits inside a $facet branch, so "g" appears in the set only if recording also
// reaches nested pipelines.
TEST_F(PipelineRuns, LiveRunRecordsEveryForeignCollectionItReads) {
  const std::string pipeline = R"([
    {"$lookup":{"from":"items","localField":"sku","foreignField":"sku","as":"m"}},
    {"$facet":{"g":[{"$graphLookup":{"from":"g","startWith":"$sku","connectFromField":"next",
                                     "connectToField":"name","as":"r"}}],
               "n":[{"$count":"n"}]}}])";
  ReadSet reads{"orders"};
  auto out = live(pipeline, &reads);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  // Equality also rejects extra names, such as "e", which this pipeline does not read.
  EXPECT_EQ(reads, (ReadSet{"orders", "items", "g"}));
  // Without a read set the run records nothing and answers the same.
  auto unrecorded = live(pipeline, nullptr);
  EXPECT_EQ(text_of(unrecorded), text_of(out));
  // At a snapshot of the unchanged data the same answer, with no set to record into.
  const uint64_t id = register_snapshot();
  EXPECT_EQ(text_of(at(id, pipeline)), text_of(out));
  engine->snapshot_registry()->snapshot_release(id);
}

// Pipelines over every stage kind give the same documents live and at a snapshot of unchanged
// data.
TEST_F(PipelineRuns, LiveAndSnapshotRunsAgreeOnUnchangedData) {
  // No expected answers are written down; the two runs check each other as text, so document order
  // counts too. In the first pipeline qty above 1 leaves 5, 2 and 7, sorted to 7, 5, 2, and the
  // skip and limit keep 5 and 2.
  const char* pipelines[] = {
      R"([{"$match":{"qty":{"$gt":1}}},{"$sort":{"qty":-1}},{"$skip":1},{"$limit":2}])",
      R"([{"$geoNear":{"near":[0,0],"key":"p","distanceField":"d"}},{"$project":{"o":1,"d":1}}])",
      R"([{"$group":{"_id":"$sku","n":{"$sum":1},"q":{"$push":"$qty"}}},{"$sort":{"n":-1}}])",
      R"([{"$project":{"o":1,"twice":{"$multiply":["$qty",2]}}},{"$count":"n"}])",
      R"([{"$addFields":{"tags":["a","b"]}},{"$unwind":"$tags"}])",
      R"([{"$lookup":{"from":"items","localField":"sku","foreignField":"sku","as":"m"}}])",
      R"([{"$graphLookup":{"from":"g","startWith":"$sku","connectFromField":"next",
                           "connectToField":"name","as":"r","depthField":"d"}}])",
      R"([{"$shortestPath":{"from":"e","source":"$from","target":"$to","edgeFrom":"a",
                            "edgeTo":"b","weight":"w","as":"path"}}])",
      R"([{"$facet":{"a":[{"$lookup":{"from":"items","localField":"sku","foreignField":"sku",
                                      "as":"m"}}],"b":[{"$limit":1}]}}])",
      R"([{"$setWindowFields":{"sortBy":{"qty":1},"output":{"s":{"$sum":"$qty",
                               "window":{"documents":["unbounded","current"]}}}}}])",
      R"([{"$dateHistogram":{"field":"at","interval":"hour","fillGaps":true}}])",
      R"([{"$densify":{"field":"qty","range":{"step":1,"bounds":"full"}}}])",
      R"([{"$fill":{"sortBy":{"o":1},"output":{"sku":{"method":"locf"}}}}])",
      R"([{"$ohlcv":{"time":"at","price":"qty","interval":"day"}}])",
      R"([{"$out":"elsewhere"}])",
  };
  const uint64_t id = register_snapshot();
  for (const char* p : pipelines) {
    SCOPED_TRACE(p);
    ReadSet reads{"orders"};
    auto l = live(p, &reads);
    // Without this check a pipeline that both readers refuse with the same error would count as
    // agreement.
    ASSERT_TRUE(l.has_value()) << l.error().display();
    EXPECT_EQ(text_of(at(id, p)), text_of(l));
  }
  engine->snapshot_registry()->snapshot_release(id);
}

TEST_F(PipelineRuns, SnapshotRunSeesForeignCollectionsAsTheyWere) {
  const std::string pipeline = R"([
    {"$match":{"o":1}},
    {"$lookup":{"from":"items","localField":"sku","foreignField":"sku","as":"m"}},
    {"$graphLookup":{"from":"g","startWith":"$sku","connectFromField":"next",
                     "connectToField":"name","as":"r"}},
    {"$shortestPath":{"from":"e","source":"$from","target":"$to","edgeFrom":"a","edgeTo":"b",
                      "weight":"w","as":"path","costField":"c"}}])";
  // The joined item names, the names the traversal found, and the path's cost.
  auto summary = [](const Result<std::vector<JsonValue>>& r) -> std::string {
    if (!r) return "error: " + r.error().display();
    // With any other number of documents the whole result is returned, so the failed comparison
    // shows what came back.
    if (r->size() != 1) return text_of(r);
    const JsonValue& d = (*r)[0];
    // A read at a snapshot lists the documents changed since after the others: names sorted.
    auto names = [&](const char* member) {
      std::vector<std::string> names;
      for (const JsonValue& m : d.get(member)->as_array()) {
        // Names are written as JSON because "g" mixes numbers and strings: strings keep their
        // quotes and numbers stay bare, as in the expected texts.
        names.push_back(to_json_compact(*m.get("name")));
      }
      std::sort(names.begin(), names.end());
      std::string s;
      // The comma follows each name, the last included, hence "r=1,2,3," in the expected text.
      for (const std::string& n : names) s += n + ",";
      return s;
    };
    return "m=" + names("m") + " r=" + names("r") + " c=" + to_json_compact(*d.get("c"));
  };
  const std::string before = summary(live(pipeline, nullptr));
  // Order 1 has sku 1, which joins both the 1 and the 1.0 item; the traversal visits 1, 2, 3; the
  // path from 1 to 3 costs 2 by way of 2.
  EXPECT_EQ(before, R"(m="one","one-float", r=1,2,3, c=2.0)");

  // Registered before the writes below, which delete, update and insert in "items", redirect a
  // link in "g" and add an edge to "e".
  const uint64_t id = register_snapshot();
  ASSERT_TRUE(engine->remove("items", json(R"({"name":"one"})"), false).has_value());
  ASSERT_TRUE(engine->update("items", json(R"({"name":"one-float"})"),
                             json(R"({"$set":{"name":"renamed"}})"))
                  .has_value());
  ASSERT_TRUE(engine->insert("items", json(R"({"sku":1,"name":"new"})")).has_value());
  // No document in "g" is named 9, so a live traversal from 1 now ends at 2.
  ASSERT_TRUE(engine->update("g", json(R"({"name":2})"), json(R"({"$set":{"next":9}})"))
                  .has_value());
  // A direct edge of weight 0 undercuts the two-hop cost of 2, so the live cost drops to 0.
  ASSERT_TRUE(engine->insert("e", json(R"({"a":1,"b":3,"w":0})")).has_value());

  EXPECT_EQ(summary(at(id, pipeline)), before);
  // The live run proves that the writes took effect; without it the snapshot check above would
  // also pass if they had changed nothing.
  EXPECT_EQ(summary(live(pipeline, nullptr)), R"(m="new","renamed", r=1,2, c=0.0)");
  engine->snapshot_registry()->snapshot_release(id);
  // Once released, the snapshot run fails with the reader's error.
  auto gone = at(id, R"([{"$lookup":{"from":"items","localField":"sku","foreignField":"sku",
                                      "as":"m"}}])");
  // Stops here if a value came back, since the next check reads error(), which is valid only on a
  // failed result.
  ASSERT_FALSE(gone.has_value());
  // The released id reaches the find over "orders" first in at, and an error there returns before
  // any stage runs.
  EXPECT_TRUE(std::holds_alternative<EngineError::SnapshotExpired>(gone.error().variant()))
      << gone.error().display();
}

}  // namespace
}  // namespace talvo
