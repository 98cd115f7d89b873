// Engine::aggregate: one live run when nothing it read changed, the run as of the registered
// snapshot when something did (a write made through the test seam between the live run and the
// check), registrations released on every path, and $out writing its copies as of the snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/snapshot_read.h"
#include "engine_test_util.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

std::string text_of(const Result<std::vector<JsonValue>>& r) {
  if (!r) return "error: " + r.error().display();
  return to_json_compact(JsonValue(*r));
}

// "c" with {"n": 1..3} (ids 1..3), "items" with two items, "other" with one document.
struct Db {
  TempDir tmp;
  std::shared_ptr<Engine> engine = open_engine(tmp.path());

  Db() {
    for (int n = 1; n <= 3; ++n) must_insert("c", "{\"n\":" + std::to_string(n) + "}");
    must_insert("items", R"({"n":1,"name":"one"})");
    must_insert("items", R"({"n":2,"name":"two"})");
    must_insert("other", R"({"x":1})");
  }
  void must_insert(const char* collection, const std::string& doc) {
    auto id = engine->insert(collection, json(doc));
    ASSERT_TRUE(id.has_value()) << id.error().display();
  }
  // The registry holds nothing once no aggregation runs.
  void expect_registry_idle() {
    const SnapshotRegistry& r = *engine->snapshot_registry();
    EXPECT_EQ(r.open_snapshot_count(), 0u);
    EXPECT_EQ(r.saved_version_count(), 0u);
  }
};

constexpr const char* kLookup =
    R"([{"$lookup":{"from":"items","localField":"n","foreignField":"n","as":"m"}},
        {"$project":{"_id":0,"n":1,"size":{"$size":"$m"}}}])";

TEST(EngineAggregate, WritesBetweenTheLiveRunAndTheCheck) {
  struct Case {
    const char* name;
    std::function<void(Engine&)> write;  // through the seam
    const char* pipeline;
    uint64_t snapshot_runs;
    const char* expected;
  };
  auto ok = [](auto r) { ASSERT_TRUE(r.has_value()) << r.error().display(); };
  const char* sorted = R"([{"$sort":{"n":1}},{"$project":{"_id":1,"n":1}}])";
  const Case cases[] = {
      {"no write", nullptr, sorted, 0, R"([{"_id":1,"n":1},{"_id":2,"n":2},{"_id":3,"n":3}])"},
      {"insert into the main collection",
       [&](Engine& e) { ok(e.insert("c", json(R"({"n":0})"))); }, sorted, 1,
       R"([{"_id":1,"n":1},{"_id":2,"n":2},{"_id":3,"n":3}])"},
      {"delete from the main collection",
       [&](Engine& e) { ok(e.remove("c", json(R"({"n":2})"), true)); }, sorted, 1,
       R"([{"_id":1,"n":1},{"_id":2,"n":2},{"_id":3,"n":3}])"},
      {"update in the main collection",
       [&](Engine& e) { ok(e.update("c", json(R"({"n":3})"), json(R"({"$set":{"n":30}})"))); },
       sorted, 1, R"([{"_id":1,"n":1},{"_id":2,"n":2},{"_id":3,"n":3}])"},
      {"insert into a collection $lookup reads",
       [&](Engine& e) { ok(e.insert("items", json(R"({"n":3,"name":"three"})"))); }, kLookup, 1,
       R"([{"n":1,"size":1},{"n":2,"size":1},{"n":3,"size":0}])"},
      {"update in a collection $lookup reads",
       [&](Engine& e) {
         ok(e.update("items", json(R"({"n":1})"), json(R"({"$set":{"n":3}})")));
       },
       kLookup, 1, R"([{"n":1,"size":1},{"n":2,"size":1},{"n":3,"size":0}])"},
      {"write to a collection the pipeline does not read",
       [&](Engine& e) { ok(e.insert("other", json(R"({"x":2})"))); }, kLookup, 0,
       R"([{"n":1,"size":1},{"n":2,"size":1},{"n":3,"size":0}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    Engine& e = *db.engine;
    e.set_aggregate_seam_for_testing([&] {
      if (c.write) c.write(e);
    });
    const uint64_t runs = e.snapshot_aggregation_runs();
    auto out = e.aggregate("c", json(c.pipeline));
    e.set_aggregate_seam_for_testing(nullptr);
    EXPECT_EQ(text_of(out), c.expected);
    EXPECT_EQ(e.snapshot_aggregation_runs() - runs, c.snapshot_runs);
    db.expect_registry_idle();
  }
}

TEST(EngineAggregate, PipelinesThatFailToParseRegisterNothing) {
  Db db;
  const SnapshotRegistry& r = *db.engine->snapshot_registry();
  const uint64_t counter = r.version_counter();
  for (const char* p : {R"({"$match":{}})", R"([{"$nope":1}])",
                        R"([{"$out":"t"},{"$match":{}}])", R"([{"$limit":0}])"}) {
    SCOPED_TRACE(p);
    auto out = db.engine->aggregate("c", json(p));
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(std::holds_alternative<EngineError::InvalidPipeline>(out.error().variant()))
        << out.error().display();
    EXPECT_EQ(r.version_counter(), counter);
    db.expect_registry_idle();
  }
  EXPECT_EQ(db.engine->snapshot_aggregation_runs(), 0u);
}

TEST(EngineAggregate, FailingLiveRunIsNotRunAgain) {
  Db db;
  Engine& e = *db.engine;
  // The bad filter fails after the find, in the second stage; the seam never runs.
  bool seam_ran = false;
  e.set_aggregate_seam_for_testing([&] { seam_ran = true; });
  ASSERT_TRUE(e.insert("c", json(R"({"n":9})")).has_value());
  auto out = e.aggregate("c", json(R"([{"$sort":{"n":1}},{"$match":{"n":{"$bogus":1}}}])"));
  e.set_aggregate_seam_for_testing(nullptr);
  EXPECT_FALSE(out.has_value());
  EXPECT_FALSE(seam_ran);
  EXPECT_EQ(e.snapshot_aggregation_runs(), 0u);
  db.expect_registry_idle();
}

TEST(EngineAggregate, OutWritesCopiesWithFreshIds) {
  Db db;
  Engine& e = *db.engine;
  auto out = e.aggregate("c", json(R"([{"$match":{"n":{"$gte":2}}},{"$out":"t"}])"));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  // The output keeps the source's ids and versions.
  EXPECT_EQ(text_of(out), R"([{"_id":2,"_version":1,"n":2},{"_id":3,"_version":1,"n":3}])");
  EXPECT_EQ(e.snapshot_aggregation_runs(), 1u);
  auto written = e.find("t", json("{}"), FindOptions{});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(text_of(written), R"([{"_id":1,"_version":1,"n":2},{"_id":2,"_version":1,"n":3}])");
  db.expect_registry_idle();

  // Into its own source: the view was taken before the first insert, so two become four.
  ASSERT_TRUE(e.aggregate("t", json(R"([{"$out":"t"}])")).has_value());
  EXPECT_EQ(e.count("t", json("{}")).value_or(0), 4u);
  db.expect_registry_idle();
}

TEST(EngineAggregate, OutIsRefusedAfterAFailedCommit) {
  Db db;
  Engine& e = *db.engine;
  const uint64_t tx = e.begin_transaction();
  ASSERT_TRUE(e.tx_insert(tx, "c", json(R"({"n":4})")).has_value());
  auto fault = std::make_shared<fs::FaultFs>();
  fault->fail_nth(fs::FaultFs::Op::Rename, 1, EIO);  // the commit log's rewrite
  fs::install(fault);
  auto committed = e.commit_transaction(tx);
  fs::install(nullptr);
  ASSERT_FALSE(committed.has_value());

  auto out = e.aggregate("c", json(R"([{"$out":"t"}])"));
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().display().find("a transaction commit failed"), std::string::npos)
      << out.error().display();
  // The collection holds the failed commit's writes: reads of it are refused too, clearly.
  auto count = e.aggregate("c", json(R"([{"$count":"n"}])"));
  ASSERT_FALSE(count.has_value());
  EXPECT_NE(count.error().display().find("reads are refused until the database is reopened"),
            std::string::npos)
      << count.error().display();
  db.expect_registry_idle();
}

// While one aggregation writes a large $out, snapshots registered meanwhile each see the target
// exactly as it was at their registration.
TEST(EngineAggregate, SnapshotsDuringALargeOutSeeAConsistentTarget) {
  Db db;
  Engine& e = *db.engine;
  std::vector<JsonValue> many;
  for (int i = 0; i < 3000; ++i) many.push_back(json("{\"k\":" + std::to_string(i) + "}"));
  ASSERT_TRUE(e.insert_many("src", std::move(many)).has_value());
  ASSERT_TRUE(e.get_or_open_collection("t").has_value());
  (*e.get_or_open_collection("t"))->set_wal_no_sync(true);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto out = e.aggregate("src", json(R"([{"$out":"t"}])"));
    EXPECT_TRUE(out.has_value()) << out.error().display();
    done = true;
  });
  SnapshotRegistry& registry = *e.snapshot_registry();
  int checked = 0;
  while (!done.load() && !HasFailure()) {
    uint64_t snap;
    std::string want;
    {
      std::unique_lock gate(e.write_gate());
      snap = registry.snapshot_register();
      want = text_of(e.find("t", json("{}"), FindOptions{}));
    }
    std::this_thread::yield();
    auto got = find_at_snapshot(e, snap, "t", json("{}"));
    registry.snapshot_release(snap);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    std::sort(got->begin(), got->end(), [](const JsonValue& a, const JsonValue& b) {
      return a.get("_id")->as_u64() < b.get("_id")->as_u64();
    });
    ASSERT_EQ(text_of(got), want) << "snapshot " << snap;
    ++checked;
  }
  writer.join();
  EXPECT_GT(checked, 0);
  EXPECT_EQ(e.count("t", json("{}")).value_or(0), 3000u);
  db.expect_registry_idle();
}

// A run as of a snapshot takes the plain run's route while the collection is unchanged since the
// snapshot: here the field-index route, whose groups come in key order (the documents give them
// first-seen as b, a). The re-run after a write to a collection $lookup reads takes it too. Once
// the collection itself changes, the run reads it as the snapshot saw it, without the new key.
TEST(EngineAggregate, SnapshotRunTakesThePlainRouteWhileTheCollectionIsUnchanged) {
  Db db;
  Engine& e = *db.engine;
  for (const char* k : {"b", "a", "b"}) db.must_insert("g", std::string(R"({"k":")") + k + "\"}");
  ASSERT_TRUE(e.create_index("g", "k").has_value());
  const char* group = R"([{"$group":{"_id":"$k","n":{"$count":{}}}}])";
  const char* key_order = R"([{"_id":"a","n":1},{"_id":"b","n":2}])";
  ASSERT_EQ(text_of(e.aggregate("g", json(group))), key_order);

  const char* looked_up =
      R"([{"$group":{"_id":"$k","n":{"$count":{}}}},
          {"$lookup":{"from":"items","localField":"n","foreignField":"n","as":"m"}},
          {"$project":{"n":1,"size":{"$size":"$m"}}}])";
  e.set_aggregate_seam_for_testing([&] { db.must_insert("items", R"({"n":1,"name":"uno"})"); });
  auto rerun = e.aggregate("g", json(looked_up));
  e.set_aggregate_seam_for_testing(nullptr);
  EXPECT_EQ(e.snapshot_aggregation_runs(), 1u);
  EXPECT_EQ(text_of(rerun), R"([{"_id":"a","n":1,"size":1},{"_id":"b","n":2,"size":1}])");

  uint64_t snap = 0;
  {
    std::unique_lock gate(e.write_gate());
    snap = e.snapshot_registry()->snapshot_register();
  }
  EXPECT_EQ(text_of(e.aggregate_at_snapshot("g", json(group), snap)), key_order);
  db.must_insert("g", R"({"k":"c"})");
  EXPECT_EQ(text_of(e.aggregate_at_snapshot("g", json(group), snap)),
            R"([{"_id":"b","n":2},{"_id":"a","n":1}])");
  e.snapshot_registry()->snapshot_release(snap);
  db.expect_registry_idle();
}

}  // namespace
}  // namespace talvo
