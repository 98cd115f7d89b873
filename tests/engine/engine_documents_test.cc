// Documents by collection name through the engine: find-one and delete with the write-ahead log
// (nothing logged for no match, a failed append deletes nothing, a write-once lock refuses the
// whole delete), and what a failed tombstone write leaves for the next open.
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

// "users" with documents 1..3 logged (recovered into the store by the open).
std::shared_ptr<Engine> open_with_users(const stdfs::path& dir) {
  log_ops(dir, "users",
          {WalOp::insert(1, stored(R"({"_id":1,"_version":1,"name":"ann","n":1})")),
           WalOp::insert(2, stored(R"({"_id":2,"_version":1,"name":"bob","n":2})")),
           WalOp::insert(3, stored(R"({"_id":3,"_version":1,"name":"cyd","n":3})"))});
  return open_engine(dir);
}

uint64_t stored_count(Engine& e, std::string_view name) {
  auto c = e.get_or_open_collection(name);
  EXPECT_TRUE(c.has_value());
  return c ? (*c)->store().len() : 0;
}

TEST(EngineDocuments, FindOne) {
  TempDir tmp;
  auto engine = open_with_users(tmp.path());
  ASSERT_TRUE(engine);
  auto doc = engine->find_one("users", json(R"({"n": {"$gte": 2}})"));
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ(**doc, json(R"({"_id":2,"_version":1,"n":2,"name":"bob"})"));
  // A name never used: created on first use, no document.
  auto none = engine->find_one("fresh", json("{}"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(stdfs::exists(tmp / "fresh.wal"));
  EXPECT_EQ(engine->find_one("a/b", json("{}")).error().display(), "collection not found: a/b");
}

TEST(EngineDocuments, FindAndCount) {
  TempDir tmp;
  auto engine = open_with_users(tmp.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->count("users", json("{}")).value(), 3u);
  EXPECT_EQ(engine->count("users", json(R"({"n": {"$gt": 1}})")).value(), 2u);
  auto bad = engine->count("users", json("[]"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("invalid query: ")) << bad.error().display();

  FindOptions options;
  options.sort = SortSpec{SortField{"n", true}};
  options.limit = 2;
  auto docs = engine->find("users", json(R"({"n": {"$gte": 1}})"), options);
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ(*(*docs)[0].get("name"), json(R"("cyd")"));
  EXPECT_EQ(*(*docs)[1].get("name"), json(R"("bob")"));
  EXPECT_EQ(engine->find_matching("users", json(R"({"name": "ann"})")).value().size(), 1u);

  // A name never used: created with its files, nothing in it.
  EXPECT_EQ(engine->count("fresh", json("{}")).value(), 0u);
  EXPECT_TRUE(engine->find("other", json("{}"), {}).value().empty());
  EXPECT_TRUE(stdfs::exists(tmp / "other.wal"));
  EXPECT_EQ(engine->list_collections(), (std::vector<std::string>{"fresh", "other", "users"}));
}

TEST(EngineDocuments, ListIndexesAnswersTheCatalogueAndSurvivesAReopen) {
  TempDir tmp;
  {
    auto engine = open_with_users(tmp.path());
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->list_indexes("users").value().empty());
    auto c = engine->get_or_open_collection("users");
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(create_text_index(**c, {"name"}).has_value());
    ASSERT_TRUE(create_unique_index(**c, "n").has_value());
    ASSERT_TRUE(create_index(**c, "name").has_value());
    auto list = engine->list_indexes("users");
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> got;
    for (const IndexInfo& i : *list) got.push_back(i.name + ":" + i.index_type);
    // Field indexes in name order, then the text index.
    EXPECT_EQ(got, (std::vector<std::string>{"n:unique", "name:field", "_text:text"}));
  }
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  auto list = engine->list_indexes("users");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "n");
  EXPECT_TRUE((*list)[0].unique);
  EXPECT_EQ(engine->list_indexes("a/b").error().display(), "collection not found: a/b");
}

TEST(EngineDocuments, DeleteIsLoggedAndSurvivesAReopen) {
  TempDir tmp;
  {
    auto engine = open_with_users(tmp.path());
    ASSERT_TRUE(engine);
    const uint64_t log_size = stdfs::file_size(tmp / "users.wal");
    auto none = engine->remove("users", json(R"({"name": "zed"})"), false);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(stdfs::file_size(tmp / "users.wal"), log_size);  // nothing logged

    auto one = engine->remove("users", json(R"({"n": {"$gte": 2}})"), true);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, 1u);
    EXPECT_GT(stdfs::file_size(tmp / "users.wal"), log_size);
    auto bad = engine->remove("users", json(R"({"n": {"$bad": 1}})"), false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().display().starts_with("invalid query: "));
  }
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(stored_count(*engine, "users"), 2u);
  auto gone = engine->find_one("users", json(R"({"_id": 2})"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

TEST(EngineDocuments, UpdateIsLoggedAndSurvivesAReopen) {
  TempDir tmp;
  {
    auto engine = open_with_users(tmp.path());
    ASSERT_TRUE(engine);
    const uint64_t log_size = stdfs::file_size(tmp / "users.wal");
    EXPECT_EQ(
        engine->update("users", json(R"({"name": "zed"})"), json(R"({"$set": {"x": 1}})")).value(),
        0u);
    EXPECT_EQ(stdfs::file_size(tmp / "users.wal"), log_size);  // nothing logged
    // Two match; update_one writes one of them.
    EXPECT_EQ(
        engine->update_one("users", json(R"({"n": {"$gte": 2}})"), json(R"({"$inc": {"n": 10}})"))
            .value(),
        1u);
    EXPECT_EQ(engine->update("users", json(R"({"n": {"$lt": 10}})"), json(R"({"$set": {"t": 1}})"))
                  .value(),
              2u);
    // The collection's refusals come back unchanged; a bad name is refused before anything.
    auto bad = engine->update("users", json("{}"), json(R"({"n": 1})"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().display().starts_with("invalid query: ")) << bad.error().display();
    EXPECT_EQ(
        engine->update_one("a/b", json("{}"), json(R"({"$set": {"x": 1}})")).error().display(),
        "collection not found: a/b");
  }
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  auto docs = engine->find("users", json("{}"), {});
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(*docs,
            (std::vector<JsonValue>{json(R"({"_id":1,"_version":2,"name":"ann","n":1,"t":1})"),
                                    json(R"({"_id":2,"_version":2,"name":"bob","n":12})"),
                                    json(R"({"_id":3,"_version":2,"name":"cyd","n":3,"t":1})")}));
}

// A failed log append deletes nothing, now or after a reopen.
TEST(EngineDocuments, FailedLogAppendDeletesNothing) {
  TempDir tmp;
  {
    auto engine = open_with_users(tmp.path());
    ASSERT_TRUE(engine);
    auto fault = std::make_shared<fs::FaultFs>();
    fs::install(fault);
    fault->fail_nth(fs::FaultFs::Op::Write, 1, EIO);
    auto r = engine->remove("users", json("{}"), false);
    fs::install(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("io error: ")) << r.error().display();
    EXPECT_EQ(stored_count(*engine, "users"), 3u);
  }
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(stored_count(*engine, "users"), 3u);
}

// One write-once locked candidate refuses the whole delete; nothing is logged or deleted.
TEST(EngineDocuments, WriteOnceLockRefusesTheWholeDelete) {
  TempDir tmp;
  std::string record(17, '\0');
  record[0] = 1;
  store_le<uint64_t>(record.data() + 1, 2);
  store_le<uint64_t>(record.data() + 9, UINT64_MAX);
  write_bytes(tmp / "users.worm", record);
  auto engine = open_with_users(tmp.path());
  ASSERT_TRUE(engine);
  const uint64_t log_size = stdfs::file_size(tmp / "users.wal");
  auto r = engine->remove("users", json("{}"), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with(
      "document is WORM-locked on 'users' doc 2 until 18446744073709551615 (now "))
      << r.error().display();
  EXPECT_EQ(stored_count(*engine, "users"), 3u);
  EXPECT_EQ(stdfs::file_size(tmp / "users.wal"), log_size);
  // A delete that does not touch the locked document goes ahead.
  auto one = engine->remove("users", json(R"({"_id": 3})"), false);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, 1u);
}

// A delete whose tombstone write fails is refused with the record file's name and the reason,
// and leaves the document in place: at once, and after the shutdown and the next open (its log
// record was taken back, so the next open does not delete it either).
TEST(EngineDocuments, FailedTombstoneRefusesTheDelete) {
  TempDir tmp;
  {
    auto engine = open_with_users(tmp.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(stdfs::exists(tmp / "users.bdat"));  // the disk-first layout
    auto fault = std::make_shared<fs::FaultFs>();
    fs::install(fault);
    // Writes: the emptied log's header, the log record, then the tombstone.
    fault->fail_nth(fs::FaultFs::Op::Write, 3, EIO);
    auto r = engine->remove("users", json(R"({"_id": 1})"), false);
    fs::install(nullptr);
    ASSERT_FALSE(r.has_value());
    const std::string shown = r.error().display();
    EXPECT_NE(shown.find((tmp / "users.bdat").string()), std::string::npos) << shown;
    EXPECT_NE(shown.find("Input/output error (os error 5)"), std::string::npos) << shown;
    EXPECT_EQ(stored_count(*engine, "users"), 3u);
    auto kept = engine->find_one("users", json(R"({"_id": 1})"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->has_value());
  }
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(stored_count(*engine, "users"), 3u);
  auto kept = engine->find_one("users", json(R"({"_id": 1})"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->has_value());
}

}  // namespace
}  // namespace talvo
