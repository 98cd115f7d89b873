// Index commands by collection name: every command resolves the name first (refusing names that
// cannot name a collection, creating new collections), then runs on the collection; what a
// reopened engine keeps of the indexes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "engine_test_util.h"
#include "index/index_persist.h"
#include "storage/record_file.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

std::vector<std::string> names_of(const std::vector<IndexInfo>& list) {
  std::vector<std::string> out;
  for (const IndexInfo& info : list) out.push_back(info.name + ":" + info.index_type);
  return out;
}

std::vector<uint64_t> ids_of(const std::vector<JsonValue>& docs) {
  std::vector<uint64_t> out;
  for (const JsonValue& d : docs) out.push_back(*d.get("_id")->as_u64());
  return out;
}

TEST(EngineIndexes, CommandsByNameAndWhatAReopenKeeps) {
  TempDir tmp;
  log_ops(
      tmp.path(), "docs",
      {WalOp::insert(1, stored(R"({"_id":1,"_version":1,"n":1,"body":"red apples","v":[0,0]})")),
       WalOp::insert(2, stored(R"({"_id":2,"_version":1,"n":2,"body":"green apples and red)"
                               R"( pears","v":[3,4]})")),
       WalOp::insert(3, stored(R"({"_id":3,"_version":1,"n":3,"body":"blue sky","v":[1,1]})"))});
  {
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->create_index("docs", "n"));
    ASSERT_TRUE(engine->create_unique_index("docs", "body"));
    EXPECT_EQ(engine->create_composite_index("docs", {"n", "body"}).value(), "n_body");
    ASSERT_TRUE(engine->create_text_index("docs", {"body"}));
    ASSERT_TRUE(engine->create_vector_index("docs", "v", 2, VectorMetric::Euclidean));
    EXPECT_EQ(names_of(engine->list_indexes("docs").value()),
              (std::vector<std::string>{"body:unique", "n:field", "n_body:composite", "_text:text",
                                        "_vec_v:vector"}));

    // The search results come from the collection, with their members.
    auto hits = engine->text_search("docs", "red apples", 10);
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_EQ(ids_of(*hits), (std::vector<uint64_t>{1, 2}));
    EXPECT_NE(hits->front().get("_score"), nullptr);
    const std::vector<float> q = {1, 1};
    auto near = engine->vector_search("docs", "v", q, 2);
    ASSERT_TRUE(near) << near.error().display();
    EXPECT_EQ(ids_of(*near), (std::vector<uint64_t>{3, 1}));
    EXPECT_EQ(near->front().get("_distance")->number_text(), "0.0");

    ASSERT_TRUE(engine->drop_index("docs", "n"));
    EXPECT_EQ(engine->drop_index("docs", "n").error().display(), "index not found: n");
  }

  // Field, unique, composite and text indexes come back from the catalogue; the vector index
  // lives in memory only.
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(names_of(engine->list_indexes("docs").value()),
            (std::vector<std::string>{"body:unique", "n_body:composite", "_text:text"}));
  EXPECT_EQ(ids_of(engine->text_search("docs", "pears", 10).value()), std::vector<uint64_t>{2});
  const std::vector<float> q = {1, 1};
  EXPECT_EQ(engine->vector_search("docs", "v", q, 2).error().display(),
            "invalid query: no vector index on field 'v'; create one with createVectorIndex in the "
            "shell (the create_vector_index command)");
}

// A crash in the middle of writing a disk-first field index file leaves its temporary sibling:
// the next open removes it, and so does a drop.
TEST(EngineIndexes, TemporaryIndexFilesACrashLeftGo) {
  TempDir tmp;
  write_bytes(tmp.path() / "c.bopts", R"({"disk_first": true})");
  {
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->insert("c", json(R"({"n": 7})")));
    ASSERT_TRUE(engine->create_index("c", "n"));
  }
  for (const char* leftover : {"c.n.fidx2.tmp", "c.n.fidx2.ckpt.tmp"}) {
    write_bytes(tmp.path() / leftover, "half written");
  }
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->count("c", json(R"({"n": 7})")).value(), 1u);
  EXPECT_FALSE(stdfs::exists(tmp.path() / "c.n.fidx2.tmp"));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "c.n.fidx2.ckpt.tmp"));

  write_bytes(tmp.path() / "c.n.fidx2.ckpt.tmp", "half written");
  ASSERT_TRUE(engine->drop_collection("c"));
  for (const auto& e : stdfs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("c.")) << e.path();
  }
}

TEST(EngineIndexes, NamesAreResolvedFirst) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  const std::vector<float> q = {1};
  const std::vector<std::pair<std::string, std::function<std::string(std::string_view)>>> commands =
      {
          {"create_index", [&](auto n) { return engine->create_index(n, "a").error().display(); }},
          {"create_unique_index",
           [&](auto n) { return engine->create_unique_index(n, "a").error().display(); }},
          {"create_composite_index",
           [&](auto n) { return engine->create_composite_index(n, {"a"}).error().display(); }},
          {"create_text_index",
           [&](auto n) { return engine->create_text_index(n, {"a"}).error().display(); }},
          {"create_vector_index",
           [&](auto n) {
             return engine->create_vector_index(n, "a", 1, VectorMetric::Cosine).error().display();
           }},
          {"list_indexes", [&](auto n) { return engine->list_indexes(n).error().display(); }},
          {"drop_index", [&](auto n) { return engine->drop_index(n, "a").error().display(); }},
          {"text_search", [&](auto n) { return engine->text_search(n, "x", 1).error().display(); }},
          {"vector_search",
           [&](auto n) { return engine->vector_search(n, "a", q, 1).error().display(); }},
      };
  for (const auto& [cmd, run] : commands) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(run("a/b"), "collection not found: a/b");
    EXPECT_EQ(run(".."), "collection not found: ..");
  }
  EXPECT_EQ(listing(tmp.path()).count("a"), 0u);

  // A name never used is created, then the command runs on the empty collection.
  EXPECT_TRUE(engine->list_indexes("fresh").value().empty());
  EXPECT_TRUE(stdfs::exists(tmp / "fresh.wal"));
  EXPECT_EQ(engine->drop_index("other", "x").error().display(), "index not found: x");
  EXPECT_TRUE(stdfs::exists(tmp / "other.wal"));
  EXPECT_EQ(engine->text_search("third", "x", 5).error().display(),
            "invalid query: no text index on this collection; create one with createTextIndex in "
            "the shell (the create_text_index command)");
  ASSERT_TRUE(engine->create_text_index("third", {"t"}));
  EXPECT_TRUE(engine->text_search("third", "x", 5).value().empty());
}

// ---- Records lost at open -------------------------------------------------------------------

// Collection "c": 200 documents (ids 1..200, "k" = id) under a field index on "g", a unique
// index on "k", a composite index on ("g", "h"), a text index on "t" and a geo index on "loc",
// closed cleanly so every index is saved.
constexpr const char* kWords[] = {"red", "green", "blue", "amber", "violet"};

JsonValue lost_fixture_doc(uint64_t i) {
  return json(fmt::format(R"({{"g": {}, "k": {}, "h": {}, "t": "{} common", "loc": [{}.5, {}.5]}})",
                          i % 10, i, i % 4, kWords[i % 5], i % 20, i / 20));
}

void make_lost_fixture(const stdfs::path& dir, bool disk_first) {
  // Uncompressed records, so one record's payload can be damaged without failing the open.
  write_bytes(dir / "c.bopts", disk_first ? R"({"disk_first": true, "compress": false})"
                                          : R"({"disk_first": false})");
  write_bytes(dir / "c.idx", index_metadata_json(std::vector<IndexInfo>{geo_index_info("loc")}));
  auto engine = open_engine(dir);
  ASSERT_TRUE(engine);
  std::vector<JsonValue> docs;
  for (uint64_t i = 1; i <= 200; ++i) docs.push_back(lost_fixture_doc(i));
  ASSERT_TRUE(engine->insert_many("c", std::move(docs)));
  ASSERT_TRUE(engine->create_index("c", "g"));
  ASSERT_TRUE(engine->create_unique_index("c", "k"));
  ASSERT_TRUE(engine->create_composite_index("c", {"g", "h"}));
  ASSERT_TRUE(engine->create_text_index("c", {"t"}));
}

// Keeps the first three quarters of a file (a torn tail: the cut lands inside a record).
void cut_last_quarter(const stdfs::path& file) {
  const std::string bytes = read_bytes(file);
  write_bytes(file, bytes.substr(0, bytes.size() * 3 / 4));
}

// Makes the live record of the document with "k" `k` in a disk-first record file undecodable.
void damage_record(const stdfs::path& bdat, uint64_t k) {
  std::string bytes = read_bytes(bdat);
  for (size_t p = 0; p + kRecordHeaderBytes <= bytes.size();) {
    const uint64_t n = load_le<uint32_t>(bytes.data() + p + 1);
    const std::string payload = bytes.substr(p + kRecordHeaderBytes, n);
    auto doc = decode_document(payload);
    if (bytes[p] == kRecordLive && doc && doc->get("k")->as_u64() == k) {
      bytes[p + kRecordHeaderBytes] = '\xFF';
      ASSERT_FALSE(decode_document(bytes.substr(p + kRecordHeaderBytes, n)));
      write_bytes(bdat, bytes);
      return;
    }
    p += kRecordHeaderBytes + n;
  }
  FAIL() << "no record with k " << k;
}

double num(const JsonValue& doc, std::string_view path) {
  const JsonValue* v = doc.get(path);
  return v != nullptr ? v->as_f64().value_or(-1) : -1;
}

std::vector<uint64_t> sorted_ids(const std::vector<JsonValue>& docs) {
  std::vector<uint64_t> ids = ids_of(docs);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Every filter answers from the indexes exactly what the stored documents give: count, find and
// the text search agree with the documents a full scan sees. `ks` gets the stored "k" values.
void expect_indexes_match_store(Engine& engine, std::set<uint64_t>* ks = nullptr) {
  auto all = engine.find_matching("c", json("{}"));
  ASSERT_TRUE(all) << all.error().display();
  if (ks != nullptr) {
    for (const JsonValue& d : *all) ks->insert(*d.get("k")->as_u64());
  }
  using Pred = std::function<bool(const JsonValue&)>;
  std::vector<std::pair<std::string, Pred>> cases = {
      {"{}", [](const JsonValue&) { return true; }},
      {R"({"g": {"$gte": 3, "$lt": 6}})",
       [](const JsonValue& d) { return num(d, "g") >= 3 && num(d, "g") < 6; }},
      {R"({"k": {"$gt": 120}})", [](const JsonValue& d) { return num(d, "k") > 120; }},
      {R"({"k": {"$lte": 30}})", [](const JsonValue& d) { return num(d, "k") <= 30; }},
      {R"({"g": {"$in": [1, 7]}})",
       [](const JsonValue& d) { return num(d, "g") == 1 || num(d, "g") == 7; }},
      {R"({"k": 10})", [](const JsonValue& d) { return num(d, "k") == 10; }},
      {R"({"k": 100})", [](const JsonValue& d) { return num(d, "k") == 100; }},
      {R"({"k": 190})", [](const JsonValue& d) { return num(d, "k") == 190; }},
      {R"({"g": 3, "h": 1})",
       [](const JsonValue& d) { return num(d, "g") == 3 && num(d, "h") == 1; }},
      {R"({"g": {"$in": [2, 3]}, "h": {"$gte": 2}})",
       [](const JsonValue& d) {
         return (num(d, "g") == 2 || num(d, "g") == 3) && num(d, "h") >= 2;
       }},
      {R"({"loc": {"$geoWithin": {"$box": [[0, 0], [10, 5]]}}})",
       [](const JsonValue& d) {
         const auto& loc = d.get("loc")->as_array();
         return *loc[0].as_f64() < 10 && *loc[1].as_f64() < 5;
       }},
  };
  for (int g = 0; g < 10; ++g) {
    cases.push_back(
        {fmt::format(R"({{"g": {}}})", g), [g](const JsonValue& d) { return num(d, "g") == g; }});
  }
  for (const auto& [filter, pred] : cases) {
    SCOPED_TRACE(filter);
    std::vector<uint64_t> expected;
    for (const JsonValue& d : *all)
      if (pred(d)) expected.push_back(*d.get("_id")->as_u64());
    std::sort(expected.begin(), expected.end());
    auto found = engine.find_matching("c", json(filter));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(sorted_ids(*found), expected);
    auto counted = engine.count("c", json(filter));
    ASSERT_TRUE(counted) << counted.error().display();
    EXPECT_EQ(*counted, expected.size());
  }
  for (const char* word : {"red", "amber", "fresh"}) {
    SCOPED_TRACE(word);
    std::vector<uint64_t> expected;
    for (const JsonValue& d : *all)
      if (d.get("t")->as_string().starts_with(word)) expected.push_back(*d.get("_id")->as_u64());
    std::sort(expected.begin(), expected.end());
    auto hits = engine.text_search("c", word, 1000);
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_EQ(sorted_ids(*hits), expected);
  }
}

// After the open lost documents: a lost "k" can be inserted again, a kept one cannot, and new
// documents (taking the lost documents' ids when those were the highest) are found through
// every index by their own values only.
void expect_writes_after_loss(Engine& engine, const std::set<uint64_t>& ks) {
  uint64_t lost_k = 0;
  for (uint64_t k = 1; k <= 200 && lost_k == 0; ++k)
    if (!ks.contains(k)) lost_k = k;
  ASSERT_NE(lost_k, 0u);
  auto again = engine.insert(
      "c", json(fmt::format(R"({{"g": 3, "k": {}, "h": 1, "t": "fresh", "loc": [15.5, 8.5]}})",
                            lost_k)));
  EXPECT_TRUE(again) << again.error().display();
  auto kept = engine.insert("c", json(R"({"g": 3, "k": 10, "h": 1})"));
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().display().find("value already exists"), std::string::npos);
  for (uint64_t j = 0; j < 4; ++j) {
    ASSERT_TRUE(engine.insert(
        "c", json(fmt::format(R"({{"g": 3, "k": {}, "h": 1, "t": "fresh", "loc": [1.5, 1.5]}})",
                              1000 + j))));
  }
}

// A cut record file (or store image) and a record skipped in the middle: the open rebuilds every
// index from what the store holds, says so, and the answers stay right after writes and after
// later reopens.
TEST(EngineIndexes, RecordsLostAtOpenLeaveNoIndexEntries) {
  struct Case {
    const char* name;
    bool disk_first;
    std::function<void(const stdfs::path&)> damage;
    uint64_t survivors_at_most;
  };
  const Case cases[] = {
      {"disk-first, last quarter cut", true,
       [](const stdfs::path& d) { cut_last_quarter(d / "c.bdat"); }, 160},
      {"memory layout, last quarter cut", false,
       [](const stdfs::path& d) { cut_last_quarter(d / "c.btree"); }, 160},
      {"disk-first, one record damaged", true,
       [](const stdfs::path& d) { damage_record(d / "c.bdat", 100); }, 199},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    make_lost_fixture(tmp.path(), c.disk_first);
    c.damage(tmp.path());
    {
      auto engine = open_engine(tmp.path());
      ASSERT_TRUE(engine);
      ::testing::internal::CaptureStderr();
      auto n = engine->count("c", json("{}"));
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(n) << n.error().display();
      EXPECT_LE(*n, c.survivors_at_most);
      EXPECT_GT(*n, 100u);
      EXPECT_NE(said.find("[collection] 'c': the "), std::string::npos) << said;
      EXPECT_NE(said.find("lost records at open"), std::string::npos) << said;
      EXPECT_NE(said.find("rebuilding its indexes"), std::string::npos) << said;
      std::set<uint64_t> ks;
      expect_indexes_match_store(*engine, &ks);
      EXPECT_EQ(ks.size(), *n);
      expect_writes_after_loss(*engine, ks);
      expect_indexes_match_store(*engine);
    }
    for (int reopen = 0; reopen < 2; ++reopen) {
      SCOPED_TRACE(reopen);
      ::testing::internal::CaptureStderr();
      auto engine = open_engine(tmp.path());
      ASSERT_TRUE(engine);
      expect_indexes_match_store(*engine);
      ::testing::internal::GetCapturedStderr();
    }
  }
}

// Power lost at each flush of the open that cuts a torn tail: whatever reached the disk, the
// next open answers from indexes that match the store. The saved index files go before the cut,
// so no crash point leaves the cut file beside index files that list its lost documents.
TEST(EngineIndexes, PowerLossWhileAnOpenCutsTheRecordFile) {
  TempDir seed;
  make_lost_fixture(seed.path(), true);
  cut_last_quarter(seed / "c.bdat");
  for (uint64_t crash_at = 1;; ++crash_at) {
    SCOPED_TRACE("power lost at flush " + std::to_string(crash_at));
    TempDir tmp;
    stdfs::copy(seed.path(), tmp.path(), stdfs::copy_options::recursive);
    auto fault = std::make_shared<fs::FaultFs>();
    {
      auto engine = open_engine(tmp.path());
      ASSERT_TRUE(engine);
      fs::install(fault);
      uint64_t flushes = 0;
      fault->on_fsync([&] {
        if (++flushes == crash_at) fault->simulate_crash();
      });
      ::testing::internal::CaptureStderr();
      (void)engine->count("c", json("{}"));
      engine.reset();
      ::testing::internal::GetCapturedStderr();
    }
    const bool crashed = fault->count(fs::FaultFs::Op::Fsync) >= crash_at;
    fault->on_fsync(nullptr);
    fault->simulate_power_loss();
    fs::install(nullptr);
    ::testing::internal::CaptureStderr();
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    std::set<uint64_t> ks;
    expect_indexes_match_store(*engine, &ks);
    ::testing::internal::GetCapturedStderr();
    EXPECT_LT(ks.size(), 200u);
    if (!crashed) break;
  }
}

}  // namespace
}  // namespace talvo
