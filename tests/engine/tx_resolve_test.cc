// Commit-time resolution of queued writes, over one small collection: a unique index on "email",
// a write-once lock on document 3 and three stored documents.
#include "engine/tx_resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "storage/document.h"
#include "util/bytes.h"

namespace talvo {
namespace {

using testing::json;
using testing::TempDir;

// Handed to the resolver as the transaction id; the table check expects it back in the tx_id of
// each prepared write.
constexpr uint64_t kTx = 42;

// Builds one lock record in a zero-filled buffer: byte 0 is 1, bytes 1 to 8 hold the document id
// and bytes 9 to 16 the end time, both little-endian. For id 3, byte 1 is 3 and bytes 2 to 8 stay
// zero. kWormRecordBytes must be at least 17, or the second store would run past the string.
std::string worm_lock(uint64_t id, uint64_t until) {
  std::string r(kWormRecordBytes, '\0');
  r[0] = 1;
  store_le<uint64_t>(r.data() + 1, id);
  store_le<uint64_t>(r.data() + 9, until);
  return r;
}

// Opens an engine over a fresh directory, fills the collection and keeps the handles the resolver
// needs. Members are destroyed in reverse order, so dir, declared first, outlives the engine and
// the collection handles.
struct People {
  TempDir dir;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Collection> c;
  CommitHandles handles;

  People() {
    // The lock file has to be on disk before the engine opens. It names document 3 before that
    // document exists, and the third insert below still succeeds.
    testing::write_bytes(dir / "people.worm", worm_lock(3, kWormForever));
    engine = testing::open_engine(dir.path());
    // Insertion order fixes the ids the tests rely on: a@x becomes 1, b@x becomes 2 and c@x
    // becomes 3. The next free id is 4, which is why most rows reserve 4 for an insert.
    for (const char* doc :
         {R"({"email":"a@x","n":1})", R"({"email":"b@x","n":2})", R"({"email":"c@x","n":3})"}) {
      EXPECT_TRUE(engine->insert("people", json(doc)).has_value());
    }
    // Created after the inserts, so the index has to take in the three documents already stored.
    EXPECT_TRUE(engine->create_unique_index("people", "email").has_value());
    c = *engine->get_or_open_collection("people");
    handles.emplace("people", c);
  }

  // Decodes each stored document into a map keyed by id, so two snapshots compare equal whatever
  // order list_ids returns. It reads the store only, so writes that are merely queued or prepared
  // do not appear.
  std::map<uint64_t, JsonValue> stored() const {
    std::map<uint64_t, JsonValue> out;
    for (uint64_t id : c->store().list_ids()) {
      out[id] = *decode_document(*c->store().get_bytes(id));
    }
    return out;
  }

  // Each call starts with an empty overlay, so nothing from an earlier resolve, failed or not,
  // carries over into the next one.
  Result<PreparedWrites> resolve(std::vector<TxOp> ops) {
    CommitOverlay overlay;
    return resolve_queued_writes(kTx, std::move(ops), handles, overlay);
  }
};

// With reserved set, the insert uses that id; with nullopt, the resolver takes one from the
// collection's id counter.
TxOp insert(const char* doc, std::optional<uint64_t> reserved) {
  return TxOp{TxOp::Insert{"people", json(doc), reserved}};
}
TxOp update(const char* filter, const char* upd) {
  return TxOp{TxOp::Update{"people", json(filter), json(upd)}};
}
TxOp remove(const char* filter) { return TxOp{TxOp::Delete{"people", json(filter)}}; }

// One expected write: its kind and id, the document it starts from (null: none) and the one it
// leaves (null: a delete).
struct Want {
  WalOpKind kind;
  uint64_t id;
  const char* old_doc;
  const char* new_doc;
};

// Documents 1 and 2 as stored: the inserted fields plus _id and a _version of 1. Rows use them as
// the document a first update or delete starts from.
const char* const kA = R"({"_id":1,"_version":1,"email":"a@x","n":1})";
const char* const kB = R"({"_id":2,"_version":1,"email":"b@x","n":2})";

TEST(ResolveQueuedWrites, Table) {
  struct Row {
    const char* name;
    std::vector<TxOp> ops;
    std::vector<Want> want;
    // Instead of writes, the failure expected: its display text (a write-once lock's without
    // the time of the check).
    const char* error = nullptr;
    // Zero leaves the counter where the three inserts put it.
    uint64_t counter = 0;  // when set, the id counter before resolving
  };
  std::vector<Row> rows;
  // Document 4 exists only as a queued insert when the update runs, so the update must read it
  // from the overlay. The two writes stay separate, and the second starts from the first one's
  // result, taking _version from 1 to 2.
  rows.push_back(
      {"insert, then update by _id",
       {insert(R"({"email":"d@x","n":4})", 4), update(R"({"_id":4})", R"({"$set":{"n":40}})")},
       {{WalOpKind::Insert, 4, nullptr, R"({"_id":4,"_version":1,"email":"d@x","n":4})"},
        {WalOpKind::Update, 4, R"({"_id":4,"_version":1,"email":"d@x","n":4})",
         R"({"_id":4,"_version":2,"email":"d@x","n":40})"}}});
  // The filter matches a stored document, so the $setOnInsert value 9 is ignored and n stays 1.
  // The update still yields a write, with _version 2.
  rows.push_back({"$setOnInsert only raises the version",
                  {update(R"({"_id":1})", R"({"$setOnInsert":{"n":9}})")},
                  {{WalOpKind::Update, 1, kA, R"({"_id":1,"_version":2,"email":"a@x","n":1})"}}});
  // The reserved 12 is kept although the counter already stands at 20; the insert without a
  // reservation then gets 20 itself.
  rows.push_back({"a reserved id after the counter moved on",
                  {insert(R"({"email":"d@x"})", 12), insert(R"({"email":"e@x"})", std::nullopt)},
                  {{WalOpKind::Insert, 12, nullptr, R"({"_id":12,"_version":1,"email":"d@x"})"},
                   {WalOpKind::Insert, 20, nullptr, R"({"_id":20,"_version":1,"email":"e@x"})"}},
                  nullptr,
                  20});
  // The reserved id 4 replaces the caller's 99, and _version starts at 1 rather than the given 5.
  rows.push_back({"an insert carrying _id and _version",
                  {insert(R"({"_id":99,"email":"d@x","_version":5})", 4)},
                  {{WalOpKind::Insert, 4, nullptr, R"({"_id":4,"email":"d@x","_version":1})"}}});
  // Deletes see the commit's earlier writes.
  for (const char* filter : {R"({"email":"d@x"})", R"({"n":4})"}) {  // index, scan
    rows.push_back(
        {"a delete of a document inserted earlier",
         {insert(R"({"email":"d@x","n":4})", 4), remove(filter)},
         {{WalOpKind::Insert, 4, nullptr, R"({"_id":4,"_version":1,"email":"d@x","n":4})"},
          {WalOpKind::Delete, 4, R"({"_id":4,"_version":1,"email":"d@x","n":4})", nullptr}}});
  }
  // The delete matches n 20, which only the updated version has. It frees z@x, held by the pending
  // update, and b@x, which the index still files under document 2, so both later inserts pass the
  // unique check.
  rows.push_back(
      {"a delete after an update deletes the updated version; its keys are free again",
       {update(R"({"_id":2})", R"({"$set":{"email":"z@x","n":20}})"), remove(R"({"n":20})"),
        insert(R"({"email":"z@x"})", 4), insert(R"({"email":"b@x"})", 5)},
       {{WalOpKind::Update, 2, kB, R"({"_id":2,"_version":2,"email":"z@x","n":20})"},
        {WalOpKind::Delete, 2, R"({"_id":2,"_version":2,"email":"z@x","n":20})", nullptr},
        {WalOpKind::Insert, 4, nullptr, R"({"_id":4,"_version":1,"email":"z@x"})"},
        {WalOpKind::Insert, 5, nullptr, R"({"_id":5,"_version":1,"email":"b@x"})"}}});
  for (const char* filter : {R"({"email":"b@x"})", R"({"n":2})"}) {  // index, scan
    // The stored version still matches either filter, but the commit's version holds y@x and 5.
    // The filter has to be judged against the latter, leaving the update as the only write.
    rows.push_back({"a stored document updated away from the filter is not deleted",
                    {update(R"({"_id":2})", R"({"$set":{"email":"y@x","n":5}})"), remove(filter)},
                    {{WalOpKind::Update, 2, kB,
                      R"({"_id":2,"_version":2,"email":"y@x","n":5})"}}});
  }
  // The index still files document 2 under "b@x": the updated version is found all the same.
  rows.push_back(
      {"a stored document updated into an indexed filter is deleted in its new version",
       {update(R"({"_id":2})", R"({"$set":{"email":"y@x"}})"), remove(R"({"email":"y@x"})")},
       {{WalOpKind::Update, 2, kB, R"({"_id":2,"_version":2,"email":"y@x","n":2})"},
        {WalOpKind::Delete, 2, R"({"_id":2,"_version":2,"email":"y@x","n":2})", nullptr}}});
  // Four operations give three writes: deleting document 4 releases d@x for document 5, and the
  // last update matches nothing, which is not an error.
  rows.push_back({"an insert, its delete, then an insert of the same key and an update of the "
                  "deleted id",
                  {insert(R"({"email":"d@x"})", 4), remove(R"({"_id":4})"),
                   insert(R"({"email":"d@x"})", 5), update(R"({"_id":4})", R"({"$set":{"n":1}})")},
                  {{WalOpKind::Insert, 4, nullptr, R"({"_id":4,"_version":1,"email":"d@x"})"},
                   {WalOpKind::Delete, 4, R"({"_id":4,"_version":1,"email":"d@x"})", nullptr},
                   {WalOpKind::Insert, 5, nullptr, R"({"_id":5,"_version":1,"email":"d@x"})"}}});
  for (const char* filter : {R"({"email":"a@x"})", R"({"n":1})"}) {  // index, scan
    // Document 1 is still in the store and the index, so both filters can reach it there; its
    // deletion mark in the overlay must win.
    rows.push_back({"a deleted document does not come back through a later update",
                    {remove(R"({"_id":1})"), update(filter, R"({"$set":{"m":1}})")},
                    {{WalOpKind::Delete, 1, kA, nullptr}}});
  }
  rows.push_back({"two deletes of one document",
                  {remove(R"({"n":1})"), remove(R"({"n":1})")},
                  {{WalOpKind::Delete, 1, kA, nullptr}}});
  // Unique keys across the commit.
  rows.push_back({"two inserts of one value",
                  {insert(R"({"email":"d@x"})", 4), insert(R"({"email":"d@x"})", 5)},
                  {},
                  "unique constraint violated: field 'email' value already exists"});
  rows.push_back(
      {"an update taking an inserted value",
       {insert(R"({"email":"d@x"})", 4), update(R"({"_id":1})", R"({"$set":{"email":"d@x"}})")},
       {},
       "unique constraint violated: field 'email' value already exists"});
  rows.push_back(
      {"an insert taking an updated value",
       {update(R"({"_id":1})", R"({"$set":{"email":"d@x"}})"), insert(R"({"email":"d@x"})", 4)},
       {},
       "unique constraint violated: field 'email' value already exists"});
  rows.push_back({"an insert taking a stored value",
                  {insert(R"({"email":"b@x"})", 4)},
                  {},
                  "unique constraint violated: field 'email' value already exists"});
  // The index still maps a@x to document 1, but that document's pending version holds q@x, so the
  // value counts as free.
  rows.push_back(
      {"an insert taking a value an update moved away",
       {update(R"({"_id":1})", R"({"$set":{"email":"q@x"}})"), insert(R"({"email":"a@x"})", 4)},
       {{WalOpKind::Update, 1, kA, R"({"_id":1,"_version":2,"email":"q@x","n":1})"},
        {WalOpKind::Insert, 4, nullptr, R"({"_id":4,"_version":1,"email":"a@x"})"}}});
  // The order matters: b@x is available to document 1 only because the delete of document 2 was
  // queued first.
  rows.push_back({"an update taking a value a delete freed",
                  {remove(R"({"_id":2})"), update(R"({"_id":1})", R"({"$set":{"email":"b@x"}})")},
                  {{WalOpKind::Delete, 2, kB, nullptr},
                   {WalOpKind::Update, 1, kA, R"({"_id":1,"_version":2,"email":"b@x","n":1})"}}});
  // Write-once locks and the other failures.
  rows.push_back({"a delete of the locked document",
                  {remove(R"({"_id":3})")},
                  {},
                  "document is WORM-locked on 'people' doc 3 until 18446744073709551615"});
  // The filter matches documents 1, 2 and 3. The lock on 3 fails the whole resolve, so no writes
  // for 1 and 2 are returned.
  rows.push_back({"a delete reaching the locked document among others",
                  {remove(R"({"n":{"$gte":1}})")},
                  {},
                  "document is WORM-locked on 'people' doc 3 until 18446744073709551615"});
  // An array is valid JSON, so the text parses in the helper and the refusal comes from the
  // resolver.
  rows.push_back({"an insert that is not an object",
                  {insert("[1]", 4)},
                  {},
                  "document must be a JSON object"});
  rows.push_back({"a delete whose filter does not compile",
                  {remove(R"({"n":{"$nope":1}})")},
                  {},
                  "invalid query: unknown operator: $nope"});
  rows.push_back({"an update document that is not one",
                  {update("{}", "5")},
                  {},
                  "invalid query: update must be an object"});

  // A failed assertion ends its row only.
  const auto check = [](Row& row) {
    // Each row gets its own engine and directory, so ids, index entries and counters cannot leak
    // between rows.
    People f;
    if (row.counter != 0) f.c->next_id().store(row.counter);
    const auto before = f.stored();
    // The operations are moved out of the row, so a row can be checked only once.
    auto r = f.resolve(std::move(row.ops));
    EXPECT_EQ(f.stored(), before);  // nothing written
    if (row.error != nullptr) {
      ASSERT_FALSE(r.has_value());
      // The time of the check is no part of the row.
      std::string text = r.error().display();
      if (r.error().get_if<EngineError::WormLocked>() != nullptr) {
        // rfind returns npos when the suffix is absent, and erase throws for a position past the
        // end. Clamping to the size turns that case into erasing nothing.
        text.erase(std::min(text.size(), text.rfind(" (now ")));
      }
      EXPECT_EQ(text, row.error);
      return;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    if (row.want.empty()) {
      EXPECT_TRUE(r->empty());
      return;
    }
    ASSERT_EQ(r->size(), 1u);
    const std::vector<PreparedWrite>& writes = r->at("people");
    ASSERT_EQ(writes.size(), row.want.size());
    for (size_t i = 0; i < writes.size(); ++i) {
      SCOPED_TRACE(i);
      const PreparedWrite& w = writes[i];
      const Want& want = row.want[i];
      EXPECT_EQ(w.kind, want.kind);
      EXPECT_EQ(w.doc_id, want.id);
      EXPECT_EQ(w.tx_id, kTx);
      EXPECT_EQ(w.is_delete, want.kind == WalOpKind::Delete);
      if (want.old_doc == nullptr) {
        EXPECT_FALSE(w.old_document.has_value());
      } else {
        // An empty optional never equals a document, so this also checks that old_document is
        // present.
        EXPECT_EQ(w.old_document, json(want.old_doc));
      }
      if (want.new_doc == nullptr) {
        EXPECT_TRUE(w.new_document.is_null());
        EXPECT_TRUE(w.bytes.empty());
        EXPECT_FALSE(w.record.has_value());
      } else {
        EXPECT_EQ(w.new_document, json(want.new_doc));
        // The encoded bytes must carry the same document as new_document, including its final _id
        // and _version.
        EXPECT_EQ(*decode_document(w.bytes), w.new_document);
        ASSERT_TRUE(w.record.has_value());
        EXPECT_GT(w.record->size(), 0u);
      }
    }
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

TEST(ResolveQueuedWrites, RecordLimitMatchesThePlainInsert) {
  People f;
  JsonValue doc = json(R"({"email":"big@x"})");
  // The string alone is 16,777,216 characters, so the other fields and the encoding push the
  // document beyond that size.
  doc.as_object().set("s", JsonValue(std::string(uint64_t{1} << 24, 'x')));
  std::vector<TxOp> ops;
  ops.push_back(TxOp{TxOp::Insert{"people", doc, 4}});
  auto r = f.resolve(std::move(ops));
  // Runs after the resolve with the same email. That works because resolving stores nothing, so
  // big@x is still free for the plain insert.
  auto plain = f.engine->insert("people", doc);
  // Only a record file has the limit; the memory layout (TALVO_DISK_FIRST=0) takes both.
  if (f.c->store().layout() == StoreLayout::Memory) {
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(plain.has_value());
    return;
  }
  ASSERT_FALSE(r.has_value());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(r.error().display(), plain.error().display());
}

TEST(ResolveQueuedWrites, LockedDeleteFailsAsThePlainOne) {
  People f;
  auto r = f.resolve([] {
    std::vector<TxOp> ops;
    ops.push_back(remove(R"({"_id":3})"));
    return ops;
  }());
  ASSERT_FALSE(r.has_value());
  const auto* locked = r.error().get_if<EngineError::WormLocked>();
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->collection, "people");
  EXPECT_EQ(locked->doc_id, 3u);
  EXPECT_EQ(locked->until_micros, kWormForever);
  auto plain = f.engine->remove("people", json(R"({"_id":3})"), false);
  ASSERT_FALSE(plain.has_value());
  // Only the kind of error is compared here; the fields were checked above on the resolver's
  // error.
  ASSERT_NE(plain.error().get_if<EngineError::WormLocked>(), nullptr);
}

TEST(ResolveQueuedWrites, CollectionsKeepTheirOwnOverlays) {
  People f;
  auto other = f.engine->get_or_open_collection("other");
  ASSERT_TRUE(other.has_value());
  f.handles.emplace("other", *other);
  std::vector<TxOp> ops;
  // The same email goes into both collections and is then deleted from "other" alone. The insert
  // into "people" must survive that delete.
  ops.push_back(insert(R"({"email":"d@x"})", 4));
  ops.push_back(TxOp{TxOp::Insert{"other", json(R"({"email":"d@x"})"), 1}});
  ops.push_back(TxOp{TxOp::Delete{"other", json(R"({"email":"d@x"})")}});
  // No handle was registered for "missing", so this last operation fails the resolve even though
  // the three before it are valid.
  ops.push_back(TxOp{TxOp::Update{"missing", json("{}"), json(R"({"$set":{"a":1}})")}});
  // Passes a copy, so the list can be shortened and resolved again. The second run reuses ids 4
  // and 1 and the same emails without a clash, since the failed run left nothing behind.
  auto r = f.resolve(ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<EngineError::CollectionNotFound>(), nullptr);
  ops.pop_back();
  r = f.resolve(ops);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->at("people").size(), 1u);
  const auto& in_other = r->at("other");
  ASSERT_EQ(in_other.size(), 2u);
  EXPECT_EQ(in_other[1].kind, WalOpKind::Delete);
  EXPECT_EQ(in_other[1].doc_id, 1u);
}

TEST(ResolveQueuedWrites, DeleteScanPagesInAscendingIdOrder) {
  TempDir dir;
  auto engine = testing::open_engine(dir.path());
  std::vector<JsonValue> docs;
  // Ids are handed out in order from 1, so n equals the document's id, and the filter below can be
  // read as a range of ids.
  for (int i = 1; i <= 40'000; ++i) {
    JsonValue d = json("{}");
    d.as_object().set("n", JsonValue(i));
    docs.push_back(std::move(d));
  }
  ASSERT_TRUE(engine->insert_many("big", std::move(docs)).has_value());
  CommitHandles handles;
  handles.emplace("big", *engine->get_or_open_collection("big"));

  std::vector<size_t> asked;
  // The hook captures asked by reference and stays installed after the call, so it is cleared
  // before the first assertion that could leave the test early.
  set_delete_scan_hook_for_testing([&](size_t n) { asked.push_back(n); });
  // Kept by the test itself, because the deletion marks are inspected after resolving.
  CommitOverlay overlay;
  std::vector<TxOp> ops;
  ops.push_back(
      TxOp{TxOp::Delete{"big", json(R"({"$or":[{"n":{"$lt":4}},{"n":{"$gt":39997}}]})")}});
  auto r = resolve_queued_writes(kTx, std::move(ops), handles, overlay);
  set_delete_scan_hook_for_testing(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The first page asks for 4096 ids and the later ones for 10,000. After four pages 34,096 ids
  // are covered; the fifth asks for 10,000 again although only 5,904 remain.
  EXPECT_EQ(asked, (std::vector<size_t>{4096, 10'000, 10'000, 10'000, 10'000}));
  std::vector<uint64_t> ids;
  for (const PreparedWrite& w : r->at("big")) ids.push_back(w.doc_id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 39'998, 39'999, 40'000}));
  // The deleted ids are marked in the overlay, and nothing else is.
  const TxOverlay& marked = overlay.at("big");
  EXPECT_EQ(marked.size(), 6u);
  // An entry without a value is what marks a document as deleted in this commit.
  for (uint64_t id : ids) EXPECT_FALSE(marked.at(id).has_value());
}

}  // namespace
}  // namespace talvo
