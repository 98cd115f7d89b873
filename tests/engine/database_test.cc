// The public header as a linking program uses it: every call through `talvo::Database` with
// JSON text in and out, and every failure coming back as a Result.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "talvo.h"
#include "test_util.h"

namespace talvo {
namespace {

// Gives a test its own open handle on a folder. Calling it again on the same folder needs the
// earlier handle closed first, since a second open of a folder in use fails.
Database open_db(const std::filesystem::path& dir, Database::Options options = {}) {
  auto db = Database::open(dir.string(), options);
  // The fatal ASSERT macros return without a value and so do not compile in a function that
  // returns a Database; ADD_FAILURE records the error text instead.
  if (!db) ADD_FAILURE() << db.error().display();
  return std::move(*db);
}

// The steps share one collection, so each expected number depends on the writes above it: four
// orders go in, one total rises by 1 and the Riga order is removed, which leaves three at the end.
TEST(Database, DocumentsIndexesAggregationEndToEnd) {
  testing::TempDir dir;
  Database db = open_db(dir.path());
  for (const char* doc : {R"({"customer": "ada", "total": 40, "city": "Oslo"})",
                          R"({"customer": "bo", "total": 15, "city": "Turku"})"}) {
    ASSERT_TRUE(db.insert("orders", doc));
  }
  auto ids = db.insert_many("orders", {R"({"customer": "ada", "total": 25, "city": "Oslo"})",
                                       R"({"customer": "cy", "total": 5, "city": "Riga"})"});
  ASSERT_TRUE(ids) << ids.error();
  // Ids count up from 1 within the collection and come back in input order. The two single inserts
  // took 1 and 2, so the batch gets 3 and 4.
  EXPECT_EQ(*ids, (std::vector<uint64_t>{3, 4}));
  ASSERT_TRUE(db.create_index("orders", "total"));

  // Totals above 10 are 40, 25 and 15; sorted downwards and cut at two, 40 and 25 remain.
  auto big =
      db.find("orders", R"({"total": {"$gt": 10}})", {.sort = R"({"total": -1})", .limit = 2});
  ASSERT_TRUE(big) << big.error();
  ASSERT_EQ(big->size(), 2u);
  // The whole text is compared, so this also pins the form of a returned document: the engine adds
  // _id and _version, and the keys come out in alphabetical order, not in the order they were
  // inserted.
  EXPECT_EQ((*big)[0], R"({"_id":1,"_version":1,"city":"Oslo","customer":"ada","total":40})");
  EXPECT_NE((*big)[1].find(R"("total":25)"), std::string::npos) << (*big)[1];
  // A failed call turns into 0 here and still fails the test, because the expected count is not 0.
  EXPECT_EQ(db.count("orders", R"({"city": "Oslo"})").value_or(0), 2u);
  EXPECT_EQ(db.count("orders").value_or(0), 4u);

  auto one = db.find_one("orders", R"({"customer": "bo"})");
  // Two layers are checked: the outer Result says the call worked, the inner optional says a
  // document matched.
  ASSERT_TRUE(one && *one);
  EXPECT_NE((*one)->find(R"("_id":2)"), std::string::npos);
  auto none = db.find_one("orders", R"({"customer": "zed"})");
  // No match is a success with an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  EXPECT_EQ(
      db.update("orders", R"({"city": "Oslo"})", R"({"$set": {"country": "NO"}})").value_or(0), 2u);
  // The empty filter matches all four orders, yet one is changed. The sums below show that it was
  // one of ada's.
  EXPECT_EQ(db.update_one("orders", R"({})", R"({"$inc": {"total": 1}})").value_or(0), 1u);
  EXPECT_EQ(db.remove_one("orders", R"({"city": "Riga"})").value_or(0), 1u);

  auto totals =
      db.aggregate("orders", R"([{"$group": {"_id": "$customer", "sum": {"$sum": "$total"}}},
                                           {"$sort": {"sum": -1}}])");
  ASSERT_TRUE(totals) << totals.error();
  // ada has 40 + 25 + 1 = 66. Had the increment gone to bo, the sums would be 65 and 16. cy has no
  // group because the Riga order was cy's only one.
  EXPECT_EQ(*totals,
            (std::vector<std::string>{R"({"_id":"ada","sum":66})", R"({"_id":"bo","sum":15})"}));

  auto indexes = db.list_indexes("orders");
  ASSERT_TRUE(indexes) << indexes.error();
  // Asked before the text and vector indexes are made, so the index on total is the only one to
  // list.
  ASSERT_EQ(indexes->size(), 1u);
  EXPECT_EQ((*indexes)[0].type, "field");
  EXPECT_EQ((*indexes)[0].fields, std::vector<std::string>{"total"});
  EXPECT_EQ(db.list_collections().value_or(std::vector<std::string>{}),
            std::vector<std::string>{"orders"});

  ASSERT_TRUE(db.create_text_index("orders", {"customer"}));
  auto hits = db.text_search("orders", "bo", 5);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_NE((*hits)[0].find(R"("_score")"), std::string::npos);

  ASSERT_TRUE(db.create_vector_index("orders", "v", 2, "cosine"));
  // The index exists before any document has the field v, so this update must feed it. bo is then
  // the only order with a vector and the only possible hit.
  ASSERT_TRUE(db.update_one("orders", R"({"customer": "bo"})", R"({"$set": {"v": [1.0, 0.0]}})"));
  const float q[] = {1.0f, 0.1f};
  auto near = db.vector_search("orders", "v", q, 1);
  ASSERT_TRUE(near) << near.error();
  ASSERT_EQ(near->size(), 1u);
  EXPECT_NE((*near)[0].find(R"("customer":"bo")"), std::string::npos);

  // Closed and opened again: the documents are on disk.
  db.close();
  EXPECT_FALSE(db.is_open());
  // The close above has to come first: it gives up the folder, which could not be opened a second
  // time otherwise.
  Database again = open_db(dir.path());
  EXPECT_EQ(again.count("orders").value_or(0), 3u);
}

// Every metric name the README and the shell take builds an index that measures that way: the
// three documents are each nearest to the query under exactly one metric.
TEST(Database, VectorIndexTakesEveryMetricName) {
  testing::TempDir dir;
  Database db = open_db(dir.path());
  const struct {
    const char* metric;
    const char* nearest;
  } cases[] = {
      {"cosine", "a"}, {"euclidean", "b"}, {"dot_product", "c"}, {"dotproduct", "c"}, {"dot", "c"},
  };
  // Against (1, 0), a points the same way (cosine 1, against about 0.89 for b and 0.8 for c), b is
  // closest (0.5, against 0.8 and about 4.24), and c has the largest dot product (4, against 0.2
  // and 1).
  const float q[] = {1.0f, 0.0f};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric);
    // Each metric gets a collection of its own, m0 to m4, so no index from an earlier round can
    // answer the search.
    const std::string collection = "m" + std::to_string(n++);
    ASSERT_TRUE(db.insert_many(
        collection, {R"({"name": "a", "v": [0.2, 0]})", R"({"name": "b", "v": [1, 0.5]})",
                     R"({"name": "c", "v": [4, 3]})"}));
    // Here the documents come before the index, so creating it has to take in what is already
    // stored.
    auto created = db.create_vector_index(collection, "v", 2, c.metric);
    ASSERT_TRUE(created) << created.error();
    auto near = db.vector_search(collection, "v", q, 1);
    ASSERT_TRUE(near) << near.error();
    ASSERT_EQ(near->size(), 1u);
    EXPECT_NE((*near)[0].find(fmt::format(R"("name":"{}")", c.nearest)), std::string::npos)
        << (*near)[0];
  }
  // Names must match exactly: another case, a space for the underscore or an empty name is
  // refused. The field w has no index yet, so the refusal cannot come from one already there.
  for (const char* wrong : {"manhattan", "Dot_Product", "dot product", ""}) {
    auto refused = db.create_vector_index("m0", "w", 2, wrong);
    ASSERT_FALSE(refused) << wrong;
    EXPECT_TRUE(refused.error().is<EngineError::InvalidQuery>());
    EXPECT_EQ(refused.error().display(),
              fmt::format("invalid query: unknown vector metric '{}' (use cosine, euclidean or "
                          "dot_product)",
                          wrong));
  }
}

TEST(Database, TransactionsCommitConflictAndRollBack) {
  testing::TempDir dir;
  Database db = open_db(dir.path());
  ASSERT_TRUE(db.insert("stock", R"({"item": "pen", "qty": 10})"));

  auto tx = db.begin_transaction();
  ASSERT_TRUE(tx) << tx.error();
  ASSERT_TRUE(tx->find("stock", R"({"item": "pen"})"));
  ASSERT_TRUE(tx->update("stock", R"({"item": "pen"})", R"({"$inc": {"qty": -3}})"));
  // The id is handed out while the insert is still queued; the count by _id after the commit
  // checks that the stored document kept it.
  auto new_id = tx->insert("stock", R"({"item": "ink", "qty": 1})");
  ASSERT_TRUE(new_id) << new_id.error();
  EXPECT_EQ(db.count("stock").value_or(0), 1u);  // queued, not applied
  ASSERT_TRUE(tx->commit());
  // 10 - 3 = 7: the queued increment was applied once, at the commit.
  EXPECT_EQ(db.count("stock", R"({"qty": 7})").value_or(0), 1u);
  EXPECT_EQ(db.count("stock", R"({"_id": )" + std::to_string(*new_id) + "}").value_or(0), 1u);
  // A commit ends the transaction, so the same handle refuses further work.
  auto after = tx->insert("stock", R"({"item": "late"})");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is<EngineError::TxNotFound>()) << after.error();

  // A find in a transaction sorts, skips and limits, as outside one.
  {
    auto reader = db.begin_transaction();
    ASSERT_TRUE(reader);
    // By rising qty the order is ink (1), then pen (7); skipping one and taking one leaves the
    // pen.
    auto top = reader->find("stock", "{}", {.sort = R"({"qty": 1})", .skip = 1, .limit = 1});
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(*top, db.find("stock", "{}", {.sort = R"({"qty": 1})", .skip = 1, .limit = 1}));
    ASSERT_EQ(top->size(), 1u);
    EXPECT_NE((*top)[0].find(R"("qty":7)"), std::string::npos) << (*top)[0];
    Database::FindOptions not_object;
    not_object.sort = "[1]";
    auto bad = reader->find("stock", "{}", not_object);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<EngineError::InvalidQuery>()) << bad.error();
  }

  // A document read by the transaction changed before its commit: nothing is applied.
  auto stale = db.begin_transaction();
  ASSERT_TRUE(stale);
  ASSERT_TRUE(stale->find("stock", R"({"item": "pen"})"));
  ASSERT_TRUE(stale->remove("stock", R"({"item": "pen"})"));
  // This write goes around the transaction, between its read and its commit, and so makes the read
  // out of date.
  ASSERT_TRUE(db.update("stock", R"({"item": "pen"})", R"({"$set": {"qty": 0}})"));
  auto conflict = stale->commit();
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is<EngineError::TxConflict>()) << conflict.error();
  // The pen is still there, so the queued removal was dropped together with the failed commit.
  EXPECT_EQ(db.count("stock", R"({"item": "pen"})").value_or(0), 1u);

  // Rolled back, explicitly or by going out of scope.
  {
    // Never committed or rolled back by hand: its insert has to vanish when the handle is
    // destroyed at the closing brace.
    auto dropped = db.begin_transaction();
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->insert("stock", R"({"item": "gone"})"));
    auto rolled = db.begin_transaction();
    ASSERT_TRUE(rolled);
    ASSERT_TRUE(rolled->insert("stock", R"({"item": "gone"})"));
    ASSERT_TRUE(rolled->rollback());
    EXPECT_FALSE(rolled->commit());
  }
  // The fallback is 9 because 0 is the expected answer; with a fallback of 0, a failed count would
  // pass for an empty result.
  EXPECT_EQ(db.count("stock", R"({"item": "gone"})").value_or(9), 0u);
}

// Each failing call is checked by its error kind, by its text or just by having failed. The handle
// stays in use between them, so an error must not stop the later calls from working.
TEST(Database, ErrorsComeBackAsResults) {
  testing::TempDir dir;
  Database db = open_db(dir.path());
  ASSERT_TRUE(db.create_collection("people"));

  auto again = db.create_collection("people");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<EngineError::CollectionExists>());

  auto bad_json = db.insert("people", R"({"name": )");
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().is<EngineError::Json>()) << bad_json.error();
  // Numbers beyond the double range are refused where they come in, as the shell refuses them.
  auto huge = db.insert("people", R"({"a": 1e400})");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().display().find("number 1e400 is out of range"), std::string::npos)
      << huge.error();
  // The number stands in a filter here, not in a document, so the range check has to cover queries
  // as well.
  auto tiny = db.remove("people", R"({"a": -1e999})");
  ASSERT_FALSE(tiny);
  EXPECT_NE(tiny.error().display().find("number -1e999 is out of range"), std::string::npos)
      << tiny.error();
  // Neither the cut-off JSON nor the number out of range left a document behind.
  EXPECT_EQ(db.count("people", "{}").value(), 0u);
  auto not_object = db.insert("people", "[1, 2]");
  ASSERT_FALSE(not_object);
  EXPECT_TRUE(not_object.error().is<EngineError::NotAnObject>()) << not_object.error();
  Database::FindOptions sorted;
  // A sort direction is 1 or -1; with 2 the sort is a proper object but its value is refused,
  // while the array below fails for not being an object.
  sorted.sort = R"({"name": 2})";
  auto bad_sort = db.find("people", "{}", sorted);
  ASSERT_FALSE(bad_sort);
  EXPECT_TRUE(bad_sort.error().is<EngineError::InvalidQuery>()) << bad_sort.error();
  sorted.sort = "[1]";
  auto sort_not_object = db.find("people", "{}", sorted);
  ASSERT_FALSE(sort_not_object);
  EXPECT_TRUE(sort_not_object.error().is<EngineError::InvalidQuery>());
  auto bad_pipeline = db.aggregate("people", R"([{"$nope": {}}])");
  ASSERT_FALSE(bad_pipeline);
  EXPECT_TRUE(bad_pipeline.error().is<EngineError::InvalidPipeline>()) << bad_pipeline.error();
  auto metric = db.create_vector_index("people", "v", 3, "manhattan");
  ASSERT_FALSE(metric);
  EXPECT_NE(metric.error().display().find("unknown vector metric 'manhattan'"), std::string::npos)
      << metric.error();

  ASSERT_TRUE(db.create_unique_index("people", "email"));
  ASSERT_TRUE(db.insert("people", R"({"email": "a@x"})"));
  auto dup = db.insert("people", R"({"email": "a@x"})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<EngineError::UniqueViolation>()) << dup.error();

  // One program at a time per folder.
  auto second = Database::open(dir.path().string());
  ASSERT_FALSE(second);

  Database::Options keyed;
  keyed.key_file = (dir.path() / "no-such-key").string();
  auto missing_key = Database::open((dir.path() / "enc").string(), keyed);
  ASSERT_FALSE(missing_key);

  auto missing = db.get_object("nobucket", "k");
  ASSERT_FALSE(missing);

  ASSERT_TRUE(db.backup((dir.path() / "b.tar.gz").string()));
  // The target file now exists from the call above, and a backup refuses to write over it.
  auto exists = db.backup((dir.path() / "b.tar.gz").string());
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().is<EngineError::Backup>()) << exists.error();

  db.close();
  auto closed = db.count("people");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "io error: the database is closed");
  // Starting a transaction on a closed database fails too, like the count before it.
  EXPECT_FALSE(db.begin_transaction());
}

// Reads a file as raw bytes, since a PDF must not go through newline translation. A file that
// cannot be opened gives an empty string, which the caller has to check for.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TALVO_SOURCE_DIR) + "/tests/fixtures/extract/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until an object search finds something (the text is indexed in the background).
std::vector<std::string> wait_for_hits(Database& db, std::string_view query) {
  // 600 tries 50 ms apart wait for about 30 seconds at most. A failed search is retried like an
  // empty one, and running out of time returns an empty list, so callers check the size.
  for (int i = 0; i < 600; ++i) {
    auto hits = db.search_objects("", query, 10);
    if (hits && !hits->empty()) return *hits;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

TEST(Database, ObjectsAndTheHelperTheBuildNames) {
  // Linked from this build tree, the default is the helper built beside the library.
  EXPECT_EQ(Database::Options{}.extract_program, std::string(TALVO_EXTRACT_BINARY));

  testing::TempDir dir;
  // The two databases of this test sit in separate subfolders, so both can be open at once.
  Database db = open_db(dir.path() / "db");
  ASSERT_TRUE(db.create_bucket("docs"));
  const std::string pdf = fixture("hello.pdf");
  ASSERT_FALSE(pdf.empty());
  ASSERT_TRUE(db.put_object("docs", "hello.pdf", pdf, "application/pdf"));
  auto back = db.get_object("docs", "hello.pdf");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, pdf);

  auto hits = wait_for_hits(db, "hand-written");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NE(hits[0].find(R"("key":"hello.pdf")"), std::string::npos) << hits[0];

  // A helper named by the program is the one run: here none is there, so the PDF gets no text
  // (the text object stored after it on the same worker shows that its job has run).
  Database::Options no_helper;
  no_helper.extract_program = (dir.path() / "missing" / "talvo-extract").string();
  // Opening succeeds although the helper does not exist; its absence shows only in the missing
  // text of the PDF.
  Database other = open_db(dir.path() / "other", no_helper);
  ASSERT_TRUE(other.create_bucket("docs"));
  ASSERT_TRUE(other.put_object("docs", "hello.pdf", pdf, "application/pdf"));
  ASSERT_TRUE(other.put_object("docs", "note.txt", "plain words", "text/plain"));
  ASSERT_EQ(wait_for_hits(other, "plain").size(), 1u);
  // The order matters: the note was stored after the PDF and has been found, so an empty result
  // means the PDF gave no text, not that its job is still waiting.
  auto pdf_hits = other.search_objects("docs", "hand-written", 10);
  ASSERT_TRUE(pdf_hits);
  EXPECT_TRUE(pdf_hits->empty());

  ASSERT_TRUE(db.delete_object("docs", "hello.pdf"));
  auto gone = db.get_object("docs", "hello.pdf");
  ASSERT_FALSE(gone);
  // A deleted object is reported as an error of its own kind, not as empty content.
  EXPECT_TRUE(gone.error().is<EngineError::BlobNotFound>()) << gone.error();
}

}  // namespace
}  // namespace talvo
