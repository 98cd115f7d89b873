// Update outside transactions (apply_update) and the commit-time preparation of transactional
// updates (prepare_update), over collections filled through the record store and index APIs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "query/path.h"
#include "read_fixture.h"
#include "storage/document.h"
#include "test_util.h"
#include "util/bytes.h"

namespace talvo::testing {
namespace {

// A ReadFixture whose collection is either in memory (no log) or disk-first with its write-ahead
// log and write-once table in the fixture's folder.
struct Db : ReadFixture {
  // Without `logged` the constructor returns early, so lock records passed along are ignored. With
  // it, c.worm has to be written before WormLog::open, which reads the locks when it opens the
  // file.
  explicit Db(bool logged = false, const std::string& worm_records = "") {
    if (!logged) return;
    if (!worm_records.empty()) {
      std::ofstream(dir / "c.worm", std::ios::binary) << worm_records;
    }
    StorageOptions o;
    o.disk_first = true;
    o.compress = false;
    Collection::Parts parts;
    parts.store = std::move(*open_btree_store("c", dir.path(), nullptr, o));
    parts.name = "c";
    parts.data_dir = dir.path();
    parts.wal = std::move(*Wal::open(dir / "c.wal"));
    parts.worm = std::move(*WormLog::open(dir / "c"));
    c = Collection::assemble(std::move(parts));
  }

  // Builds the index from the fixture's `docs`, so the documents must be put before the call. A
  // document without the path gets no entry, which is why several may lack a unique field. The
  // lock is needed only for the final swap into the map, which replaces an index already there.
  void add_unique_index(const std::string& path) {
    FieldIndex index = FieldIndex::create(path, true, {});
    for (const auto& [id, doc] : docs) {
      if (auto key = FieldIndex::key_of(doc, path)) index.insert_key(id, *key);
    }
    IndexLocks locks = c->lock_indexes({.field = Hold::Exclusive});
    locks.fields_mut().insert_or_assign(path, std::move(index));
  }

  // `one` limits the update to the first match, and `events` asks for the new documents in the
  // outcome beside the modified ids.
  Result<UpdateOutcome> update(std::string_view filter, std::string_view upd, bool one = false,
                               bool events = false) {
    return c->apply_update(json(filter), json(upd), one, events);
  }

  // Every stored document, decoded.
  std::map<uint64_t, JsonValue> stored() const {
    std::map<uint64_t, JsonValue> out;
    for (uint64_t id : c->store().list_ids()) out[id] = *decode_document(*c->store().get_bytes(id));
    return out;
  }

  // The ids a field index holds under `value`.
  IdSet indexed(const std::string& field, std::string_view value) const {
    // The shared lock lasts until the return, and the ids come back as a separate set, so the
    // caller holds no lock afterwards. The field must have an index, since at() throws for an
    // unknown key.
    IndexLocks locks = c->lock_indexes({.field = Hold::Shared});
    return locks.fields().at(field).eq_ids(IndexValue::from_json(json(value)));
  }

  // Counts what replay finds in the log. Documents filled in through put() are not logged, so the
  // number reflects updates alone.
  size_t logged_records() { return c->wal()->replay()->size(); }
};

// The kind is at byte 0, the id at bytes 1 to 8 and the time at bytes 9 to 16, the numbers in
// little-endian order.
std::string worm_record(uint8_t kind, uint64_t id, uint64_t until) {
  std::string r(kWormRecordBytes, '\0');
  r[0] = static_cast<char>(kind);
  store_le<uint64_t>(r.data() + 1, id);
  store_le<uint64_t>(r.data() + 9, until);
  return r;
}

// Needs a document whose "_version" is a non-negative integer; both dereferences rely on it.
uint64_t version_of(const JsonValue& doc) { return *doc.get("_version")->as_u64(); }

std::string error_text(const EngineError& e) { return e.display(); }

// ---- Update document checks and touched paths --------------------------------------------------

TEST(UpdateChecks, UpdateDocumentIsCheckedBeforeTheFilter) {
  Db f;
  f.put(1, json(R"({"a":1,"_version":1})"));
  // Several rows pair the bad filter "5" with a bad update, and the message shows which was
  // checked first. The filter's own error appears only once the update has passed the early
  // checks, as with {"$set":{"a":2}}.
  struct Case {
    const char* filter;
    const char* update;
    const char* error;  // a part of the message; nullptr: succeeds
  } cases[] = {
      {"5", "{}", "update must contain at least one operator"},
      {"5", "5", "update must be an object"},
      {"{}", R"("text")", "update must be an object"},
      {"5", R"({"$set":{"a":2}})", "query must be a JSON object"},
      {"{}", R"({"$frobnicate":{"a":2}})", "unknown update operator"},
      {"{}", R"({"$set":{"_id":9}})", "cannot modify '_id'"},
      // A replacement document and a pipeline that cannot run are refused before the filter is
      // read, so even a filter no document matches (or one that does not compile) says so.
      {"5", R"({"qty":9})", "not a replacement document: 'qty' is not an operator"},
      {R"({"a":7})", R"({"$set":{"b":1},"qty":9})", "'qty' is not an operator"},
      {"5", R"([{"$set":{"y":{"$mulitply":["$a",2]}}}])",
       "invalid pipeline: unknown expression operator '$mulitply'"},
      {R"({"a":7})", R"([{"$match":{}}])", "stage $match is not allowed in an update pipeline"},
      {R"({"a":7})", "[5]", "each update pipeline stage must be a single-key object"},
  };
  for (const Case& t : cases) {
    auto r = f.update(t.filter, t.update);
    ASSERT_FALSE(r.has_value()) << t.update;
    EXPECT_NE(error_text(r.error()).find(t.error), std::string::npos)
        << t.update << ": " << error_text(r.error());
  }
  // All the refused updates ran against the same document, so one comparison at the end shows that
  // none of them left a trace.
  EXPECT_EQ(f.stored().at(1), f.docs.at(1));
}

TEST(UpdateChecks, SetOnInsertIsDropped) {
  Db f(true);
  f.put(1, json(R"({"a":1,"_version":1})"));
  // Dropping $setOnInsert leaves no operator at all, yet this succeeds with nothing modified,
  // while an update that was empty from the start is refused.
  auto only = f.update("{}", R"({"$setOnInsert":{"b":1}})");
  ASSERT_TRUE(only.has_value());
  EXPECT_TRUE(only->modified_ids.empty());
  EXPECT_EQ(f.stored().at(1), f.docs.at(1));
  EXPECT_EQ(f.logged_records(), 0u);

  auto mixed = f.update("{}", R"({"$setOnInsert":{"b":1},"$set":{"c":2}})");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->modified_ids, std::vector<uint64_t>{1});
  EXPECT_EQ(f.stored().at(1), json(R"({"_id":1,"_version":2,"a":1,"c":2})"));

  // The checked copy loses $setOnInsert, and the remaining operators keep the order in which they
  // were written.
  auto copy = check_update_document(json(R"({"$inc":{"n":1},"$setOnInsert":{},"$set":{"x":1}})"));
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(to_json_compact(copy->value()), R"({"$inc":{"n":1},"$set":{"x":1}})");
}

TEST(UpdateChecks, TouchedPathsAndRelation) {
  struct Case {
    const char* update;
    // No value means that the touched paths cannot be listed, as for a pipeline, an unknown
    // operator or an operator whose argument is not an object. Where there is a list, "_version"
    // leads it, and $rename adds both the old and the new name; the non-string target 5 adds only
    // "b".
    std::optional<std::vector<std::string>> paths;
  } cases[] = {
      {R"({"$set":{"a.b":1,"c":2},"$inc":{"n":1}})",
       std::vector<std::string>{"_version", "a.b", "c", "n"}},
      {R"({"$rename":{"a":"z","b":5}})", std::vector<std::string>{"_version", "a", "z", "b"}},
      {R"({"$unset":{"u":""},"$currentDate":{"d":true},"$pop":{"p":1}})",
       std::vector<std::string>{"_version", "u", "d", "p"}},
      {R"({"$set":5})", std::nullopt},
      {R"({"$frobnicate":{"a":1}})", std::nullopt},
      {R"([{"$set":{"a":1}}])", std::nullopt},
  };
  for (const Case& t : cases) {
    const JsonValue u = json(t.update);
    // This check lets {"$set":5} and an unknown operator through, so touched_update_paths has to
    // cope with both.
    auto checked = check_update_document(u);
    ASSERT_TRUE(checked.has_value()) << t.update;
    EXPECT_EQ(touched_update_paths(*checked), t.paths) << t.update;
  }
  // Two paths are related when they are equal or one is a parent of the other at a dot. "a" and
  // "ab" share a first letter but no path step, so they are not.
  EXPECT_TRUE(paths_related("a", "a"));
  EXPECT_TRUE(paths_related("a", "a.b"));
  EXPECT_TRUE(paths_related("a.b.c", "a.b"));
  EXPECT_FALSE(paths_related("a", "ab"));
  EXPECT_FALSE(paths_related("a.b", "a.c"));
  EXPECT_FALSE(paths_related("ab.c", "a"));
}

// ---- Selection, sequential and parallel steps --------------------------------------------------

// Documents 1..100 with g = 1 for ids up to `matching`, b = (37 i) mod 100; $max of b to 40
// changes only those with b below 40.
void fill_numbered(Db& f, uint64_t matching) {
  // 37 and 100 have no common factor, so b takes each value from 0 to 99 once: 37 for document 1,
  // 11 for document 3 and 0 for document 100. Exactly 40 documents therefore have b below 40.
  for (uint64_t i = 1; i <= 100; ++i) {
    JsonValue d = json(R"({"_version":1})");
    d.as_object().set("g", JsonValue(i <= matching ? 1 : 0));
    d.as_object().set("b", JsonValue(static_cast<int64_t>((37 * i) % 100)));
    f.put(i, std::move(d));
  }
}

TEST(UpdateApply, SixtyFourAndSixtyFiveMatchesAgree) {
  // Both sizes, with and without an index on g, have to agree with the same expected result,
  // worked out below one document at a time.
  for (uint64_t n : {64u, 65u}) {
    for (bool indexed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << n << " matches, indexed " << indexed);
      Db f;
      fill_numbered(f, n);
      // Replaces document 30, whose b was 10. The string survives $max, and it later makes the
      // $inc fail for one document among many. It has to be put before the index is added so that
      // the index is built with this version.
      f.put(30, json(R"({"g":1,"b":"s","_version":1})"));  // $max keeps a string
      if (indexed) f.add_field_index("g", FieldMode::Memory);
      const JsonValue upd = json(R"({"$max":{"b":40},"$set":{"t":"x"}})");
      // The expected state starts as a copy of the store, and matching documents are updated in
      // place; the others stay as they are and so also check that nothing else was touched.
      std::map<uint64_t, JsonValue> want = f.stored();
      std::vector<uint64_t> want_ids;
      for (auto& [id, doc] : want) {
        if (*doc.get("g") != JsonValue(1)) continue;
        JsonValue next = doc;
        ASSERT_TRUE(apply_update_operators(next, upd).has_value());
        // The documents start at version 1 and the $set of t changes each match, so version 2 is
        // right even where $max does nothing. Normalising afterwards brings the document into the
        // form in which it is stored.
        next.as_object().set("_version", JsonValue(2));
        ASSERT_TRUE(normalise(next).has_value());
        doc = std::move(next);
        want_ids.push_back(id);
      }
      auto r = f.c->apply_update(json(R"({"g":1})"), upd, false, true);
      ASSERT_TRUE(r.has_value()) << error_text(r.error());
      EXPECT_EQ(r->modified_ids, want_ids);
      // The size is checked first because the loop below indexes new_documents with positions from
      // want_ids; the two lists must run in the same order.
      ASSERT_EQ(r->new_documents.size(), want_ids.size());
      for (size_t i = 0; i < want_ids.size(); ++i)
        EXPECT_EQ(*r->new_documents[i], want.at(want_ids[i]));
      EXPECT_EQ(f.stored(), want);

      // One failing document fails the lot, in both modes.
      auto failing = f.update(R"({"g":1})", R"({"$inc":{"b":1}})");
      // Document 30 holds the string "s" in b, which $inc cannot add to. The other matches could
      // be updated, but the stored state must stay exactly as the first update left it.
      ASSERT_FALSE(failing.has_value());
      EXPECT_NE(error_text(failing.error()).find("non-numeric"), std::string::npos);
      EXPECT_EQ(f.stored(), want);
    }
  }
}

TEST(UpdateApply, UnchangedDocumentsAreNotWritten) {
  Db f(true);
  fill_numbered(f, 100);
  f.add_field_index("b", FieldMode::Mapped);
  const auto before = f.stored();
  // b is 40 or more for most documents: $max leaves them as they are.
  auto r = f.update("{}", R"({"$max":{"b":40}})");
  ASSERT_TRUE(r.has_value());
  const auto after = f.stored();
  // One log record belongs to each modified document, so the matched but unchanged ones must not
  // reach the log.
  EXPECT_EQ(f.logged_records(), r->modified_ids.size());
  for (const auto& [id, doc] : after) {
    const bool changed =
        std::find(r->modified_ids.begin(), r->modified_ids.end(), id) != r->modified_ids.end();
    // Looks at the old value because afterwards b is at least 40 everywhere. A document that had
    // exactly 40 counts as unchanged.
    EXPECT_EQ(changed, *before.at(id).get("b")->as_u64() < 40) << id;
    EXPECT_EQ(version_of(doc), changed ? 2u : 1u) << id;
    if (!changed) {
      EXPECT_EQ(doc, before.at(id));
    }
  }
  // Re-setting a value to what it holds writes nothing either.
  auto same = f.update(R"({"b":{"$gte":40}})", R"({"$set":{"g":1}})");
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->modified_ids.empty());
  EXPECT_EQ(f.stored(), after);
}

TEST(UpdateApply, UpdateOneTakesTheFirstMatch) {
  Db f;
  f.put(1, json(R"({"k":5,"v":0,"_version":1})"));
  f.put(2, json(R"({"k":3,"v":0,"_version":1})"));
  f.put(3, json(R"({"k":4,"v":0,"_version":1})"));
  // Without an index: the smallest id.
  auto scan = f.update(R"({"k":{"$gte":4}})", R"({"$set":{"v":1}})", true);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->modified_ids, std::vector<uint64_t>{1});
  // With one: the first in key order.
  f.add_field_index("k", FieldMode::Memory);
  // All three documents match, and key order puts document 2 (k = 3) first, so the same kind of
  // update can pick another document once an index exists.
  auto streamed = f.update(R"({"k":{"$gte":3}})", R"({"$set":{"v":2}})", true);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->modified_ids, std::vector<uint64_t>{2});
  EXPECT_EQ(*f.stored().at(2).get("v"), JsonValue(2));
  EXPECT_EQ(*f.stored().at(3).get("v"), JsonValue(0));
  // No match: nothing.
  auto none = f.update(R"({"k":99})", R"({"$set":{"v":3}})", true);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->modified_ids.empty());
}

// ---- Unique indexes ----------------------------------------------------------------------------

TEST(UpdateUnique, ConflictsWithTheIndexAndWithinTheUpdate) {
  // The rows cover clashes inside one update, clashes with a document that is not updated, and
  // updates that look like clashes but are not. 1 and 1.0 count as the same key, while a missing
  // field gives no key and so cannot collide.
  struct Case {
    const char* name;
    const char* filter;
    const char* update;
    bool refused;
  } cases[] = {
      {"two documents to one value", R"({"_id":{"$in":[1,2]}})", R"({"$set":{"u":3}})", true},
      {"two documents to 1 and 1.0", R"({"grp":"b"})", R"({"$rename":{"p":"n"}})", true},
      {"value another document holds", R"({"_id":1})", R"({"$set":{"u":4}})", true},
      {"a document keeps its own value", R"({"_id":1})", R"({"$set":{"u":1,"x":1}})", false},
      {"two documents lacking the field", R"({"grp":"b"})", R"({"$set":{"x":1}})", false},
      {"two documents losing the field", R"({"grp":"a"})", R"({"$unset":{"u":""}})", false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Db f;
    f.put(1, json(R"({"u":1,"grp":"a","_version":1})"));
    f.put(2, json(R"({"u":2,"grp":"a","_version":1})"));
    f.put(4, json(R"({"u":4,"_version":1})"));
    f.put(5, json(R"({"grp":"b","p":1,"_version":1})"));
    f.put(6, json(R"({"grp":"b","p":1.0,"_version":1})"));
    f.add_unique_index("u");
    // No document has n at first, so this index starts empty and a clash on it can come only from
    // the keys that the update itself would add.
    f.add_unique_index("n");
    const auto before = f.stored();
    auto r = f.update(t.filter, t.update);
    if (t.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(error_text(r.error()).find("unique constraint violated"), std::string::npos);
      EXPECT_EQ(f.stored(), before);
    } else {
      ASSERT_TRUE(r.has_value()) << error_text(r.error());
      // The permitted updates must really change something; a no-op would pass without testing
      // uniqueness.
      EXPECT_FALSE(r->modified_ids.empty());
    }
  }
}

TEST(UpdateUnique, SwapIsCheckedAgainstTheIndexAsItStood) {
  Db f;
  f.put(1, json(R"({"u":1,"_version":1})"));
  f.put(2, json(R"({"u":2,"_version":1})"));
  f.add_unique_index("u");
  // u becomes 3 - u: the two documents would swap their values.
  auto r = f.update("{}", R"({"$mul":{"u":-1},"$inc":{"u":3}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()), "unique constraint violated: field 'u' value already exists");
  // The refusal must come before any key is moved, so both documents are still filed under their
  // old values.
  EXPECT_EQ(f.indexed("u", "1"), IdSet{1});
  EXPECT_EQ(f.indexed("u", "2"), IdSet{2});
}

// ---- Write-once locks --------------------------------------------------------------------------

TEST(UpdateWorm, OneLockedMatchRefusesTheWholeUpdate) {
  // The lock record has to be passed to the constructor, since the log reads its file when it is
  // opened.
  Db f(true, worm_record(1, 3, kWormForever));
  for (uint64_t i = 1; i <= 5; ++i) f.put(i, json(R"({"a":1,"_version":1})"));
  const auto before = f.stored();
  auto r = f.update(R"({"a":1})", R"({"$set":{"a":2}})");
  ASSERT_FALSE(r.has_value());
  const auto* locked = r.error().get_if<EngineError::WormLocked>();
  ASSERT_NE(locked, nullptr) << error_text(r.error());
  EXPECT_EQ(locked->doc_id, 3u);
  EXPECT_EQ(locked->until_micros, kWormForever);
  EXPECT_NE(error_text(r.error()).find("doc 3"), std::string::npos);
  EXPECT_EQ(f.stored(), before);
  // An empty log shows that the lock check comes before the append; a record left here would bring
  // the refused change back on replay.
  EXPECT_EQ(f.logged_records(), 0u);
  // The unlocked ones alone may change.
  auto ok = f.update(R"({"_id":{"$ne":3}})", R"({"$set":{"a":2}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->modified_ids, (std::vector<uint64_t>{1, 2, 4, 5}));
}

// ---- Index maintenance -------------------------------------------------------------------------

TEST(UpdateIndexes, OnlyTouchedAndChangedKeysAreRefiled) {
  Db f(true);
  f.put(1, json(R"({"a":1,"b":1,"c":{"d":1},"_version":1})"));
  f.put(2, json(R"({"a":2,"b":2,"c":{"d":2},"_version":1})"));
  // Mapped indexes: every re-filing shows in the delta or the tombstones.
  f.add_field_index("a", FieldMode::Mapped);
  f.add_field_index("b", FieldMode::Mapped);
  f.add_field_index("z", FieldMode::Mapped);
  f.add_field_index("c.d", FieldMode::Mapped);
  f.add_composite_index({"a", "b"}, CompositeMode::Mapped);
  // Takes the lock inside the call and releases it on return, so that the updates between the
  // checks can take their own index locks.
  const auto untouched = [&](const std::string& field) {
    IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
    const FieldIndex& index = locks.fields().at(field);
    return index.delta().empty() && index.tombstones().empty();
  };
  const auto composite_untouched = [&] {
    IndexLocks locks = f.c->lock_indexes({.composite = Hold::Shared});
    const CompositeIndex& index = locks.composites().front();
    return index.delta().empty() && index.tombstones().empty();
  };

  // b changes: a and c.d stay as they were; the composite (a, b) is re-filed.
  ASSERT_TRUE(f.update(R"({"_id":1})", R"({"$inc":{"b":10}})").has_value());
  EXPECT_TRUE(untouched("a"));
  EXPECT_TRUE(untouched("c.d"));
  EXPECT_FALSE(untouched("b"));
  EXPECT_FALSE(composite_untouched());
  EXPECT_EQ(f.indexed("b", "11"), IdSet{1});
  EXPECT_TRUE(f.indexed("b", "1").empty());

  // A parent path touches its children's indexes.
  ASSERT_TRUE(f.update(R"({"_id":2})", R"({"$set":{"c":{"d":7}}})").has_value());
  EXPECT_EQ(f.indexed("c.d", "7"), IdSet{2});
  EXPECT_TRUE(f.indexed("c.d", "2").empty());
  EXPECT_TRUE(untouched("a"));

  // $rename moves the document from a's index to z's.
  ASSERT_TRUE(f.update(R"({"_id":2})", R"({"$rename":{"a":"z"}})").has_value());
  EXPECT_TRUE(f.indexed("a", "2").empty());
  EXPECT_EQ(f.indexed("z", "2"), IdSet{2});
  {
    IndexLocks locks = f.c->lock_indexes({.composite = Hold::Shared});
    IdSet ids;
    // Empty bounds walk the whole composite, and returning true keeps the scan going. Document 2
    // stays filed although it has lost a, because a missing part counts as null.
    locks.composites().front().scan({}, ScanDirection::Ascending, [&](uint64_t id) {
      ids.push_back(id);
      return true;
    });
    EXPECT_EQ(ids.size(), 2u);  // (null, 2) for document 2 now, (1, 11) for document 1
  }
  // Document 2 was changed by two of the three updates, hence version 3; the $inc on document 1
  // did not raise it.
  EXPECT_EQ(f.stored().at(2), json(R"({"_id":2,"_version":3,"b":2,"c":{"d":7},"z":2})"));
}

TEST(UpdateIndexes, TextVectorAndGeoIndexesFollow) {
  Db f;
  f.put(
      1,
      json(
          R"({"t":"red apple","v":[1,0],"p":{"type":"Point","coordinates":[10,20]},"_version":1})"));
  f.add_geo_index("p");
  {
    // The text and vector indexes are built by hand under exclusive locks, and document 1 is filed
    // in each so that there is an old entry to replace. The block releases the locks before the
    // update needs them.
    IndexLocks locks = f.c->lock_indexes({.text = Hold::Exclusive, .vector = Hold::Exclusive});
    locks.text_mut().emplace(std::vector<std::string>{"t"});
    locks.text_mut()->index_document(1, f.docs.at(1));
    locks.vectors_mut().emplace("v", VectorIndex("v", 2, VectorMetric::Euclidean));
    ASSERT_TRUE(locks.vectors_mut().at("v").insert_doc(1, f.docs.at(1)).has_value());
  }
  ASSERT_TRUE(
      f.update(
           "{}",
           R"({"$set":{"t":"green pear","v":[0,1],"p":{"type":"Point","coordinates":[-70,-30]}}})")
          .has_value());
  IndexLocks locks =
      f.c->lock_indexes({.text = Hold::Shared, .vector = Hold::Shared, .geo = Hold::Shared});
  EXPECT_EQ(locks.text()->doc_freq("pear"), 1u);
  // The text index files words by stem, so "apple" is looked up as "appl". A count of 0 shows that
  // the old text was taken out and not merely joined by the new one.
  EXPECT_EQ(locks.text()->doc_freq("appl"), 0u);
  const auto near = locks.vectors().at("v").search(std::vector<float>{0, 1}, 1);
  ASSERT_EQ(near.size(), 1u);
  // The old vector (1, 0) lies about 1.41 from the query (0, 1), so a distance near zero can come
  // only from the new one.
  EXPECT_NEAR(near[0].distance, 0.0, 1e-6);
  const GeoIndex& geo = locks.geo().at("p");
  // Queries around the old and the new point together show that the document was moved: finding it
  // at the new place alone would not rule out a leftover entry at the old one.
  const auto old_cell = geo_cover_query(geo, GeoShape{GeoShape::Circle{{10, 20}, 1000}});
  const auto new_cell = geo_cover_query(geo, GeoShape{GeoShape::Circle{{-70, -30}, 1000}});
  ASSERT_TRUE(old_cell && new_cell);
  EXPECT_TRUE(old_cell->empty());
  EXPECT_EQ(*new_cell, IdSet{1});
}

// ---- Caches and the log ------------------------------------------------------------------------

TEST(UpdateCaches, CachedReadsEqualStoredReads) {
  for (uint64_t matching : {10u, 100u}) {  // replaced in the cache, then dropped from it
    SCOPED_TRACE(matching);
    Db f(true);
    fill_numbered(f, matching);
    // Reading each document first fills the cache; without this a stale entry could not show up
    // after the update.
    for (uint64_t id = 1; id <= 100; ++id) ASSERT_NE(f.c->get_doc(id), nullptr);  // cached
    // The new object lists y before x on purpose, so the text comparison below would notice a
    // cached copy whose members are ordered differently from the stored one.
    auto r = f.update(R"({"g":1})", R"({"$set":{"s":{"y":1,"x":2}},"$inc":{"b":1}})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->modified_ids.size(), matching);
    // Goes through all 100 documents, so with 10 matches it also checks the 90 that the update
    // should have left alone.
    for (uint64_t id = 1; id <= 100; ++id) {
      const SharedDocument cached = f.c->get_doc(id);
      ASSERT_NE(cached, nullptr);
      EXPECT_EQ(*cached, *decode_document(*f.c->store().get_bytes(id))) << id;
      // Members in stored order, as a read from the store gives them.
      EXPECT_EQ(to_json_compact(*cached),
                to_json_compact(*decode_document(*f.c->store().get_bytes(id))));
    }
  }
}

TEST(UpdateLog, FailedLogAppendChangesNothing) {
  Db f(true);
  fill_numbered(f, 100);
  f.add_field_index("g", FieldMode::Memory);
  for (uint64_t id = 1; id <= 100; ++id) ASSERT_NE(f.c->get_doc(id), nullptr);
  const auto before = f.stored();
  // A failed write stops the append itself, while a failed fsync comes after bytes have been
  // written. In both cases replay must find nothing afterwards.
  for (fs::FaultFs::Op op : {fs::FaultFs::Op::Write, fs::FaultFs::Op::Fsync}) {
    auto fault = std::make_shared<fs::FaultFs>();
    fault->fail_nth(op, 1, EIO);
    // Installed only after the collection is filled and cached, so the first write or fsync that
    // it counts belongs to the update.
    fs::install(fault);
    auto r = f.update(R"({"g":1})", R"({"$set":{"g":2}})");
    fs::install(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().get_if<EngineError::Io>() != nullptr) << error_text(r.error());
    EXPECT_EQ(f.stored(), before);
    // The store, the index on g and the cache are compared one after another, because a change
    // applied to any of them before the log append succeeded would survive the failure.
    EXPECT_EQ(f.indexed("g", "1").size(), 100u);
    EXPECT_TRUE(f.indexed("g", "2").empty());
    for (uint64_t id = 1; id <= 100; ++id) EXPECT_EQ(*f.c->get_doc(id), before.at(id));
    EXPECT_EQ(f.logged_records(), 0u);
  }
  auto r = f.update(R"({"g":1})", R"({"$set":{"g":2}})");
  ASSERT_TRUE(r.has_value());
  // Exactly 100 records means that the two failed attempts left nothing behind and that the log
  // can be used again after an error.
  EXPECT_EQ(f.logged_records(), 100u);
  EXPECT_EQ(f.indexed("g", "2").size(), 100u);
}

// ---- Commit-time preparation -------------------------------------------------------------------

std::vector<uint64_t> ids_of(const std::vector<PreparedWrite>& writes) {
  // Keeps the order and any repeated id, so comparing the result checks both as well as the
  // membership.
  std::vector<uint64_t> ids;
  for (const PreparedWrite& w : writes) ids.push_back(w.doc_id);
  return ids;
}

TEST(PrepareUpdate, SeesAndUpdatesTheOverlay) {
  Db f;
  f.put(1, json(R"({"a":1,"_version":4})"));
  f.put(2, json(R"({"a":2,"_version":1})"));
  const auto before = f.stored();
  TxOverlay overlay;
  // Document 9 exists in the overlay alone, so only a search that looks beyond the store can find
  // it.
  overlay[9] = json(R"({"_id":9,"_version":1,"a":1})");  // inserted by this transaction

  auto first = f.c->prepare_update(json(R"({"a":1})"), json(R"({"$set":{"b":1}})"), 77, overlay);
  ASSERT_TRUE(first.has_value()) << error_text(first.error());
  ASSERT_EQ(ids_of(*first), (std::vector<uint64_t>{1, 9}));
  // Position 1 is document 9, the one without a stored version; its old document therefore has to
  // come from the overlay.
  const PreparedWrite& w = (*first)[1];
  EXPECT_EQ(w.kind, WalOpKind::Update);
  EXPECT_EQ(w.tx_id, 77u);
  EXPECT_FALSE(w.is_delete);
  EXPECT_EQ(w.new_document, json(R"({"_id":9,"_version":2,"a":1,"b":1})"));
  EXPECT_EQ(w.old_document, json(R"({"_id":9,"_version":1,"a":1})"));
  EXPECT_EQ(*decode_document(w.bytes), w.new_document);
  EXPECT_EQ(w.wal_op(), WalOp::update(9, w.bytes, 77));
  // The stored version is 4, so the prepared one is 5: the version grows from what was read and
  // does not start again at 1 or 2.
  EXPECT_EQ(version_of((*first)[0].new_document), 5u);
  // The call also writes its result back to the overlay, and the next update in this test depends
  // on that.
  EXPECT_EQ(overlay.at(1), (*first)[0].new_document);

  // A second update sees the first one's versions, and a document that now matches only in the
  // overlay (2 is stored with a = 2).
  overlay[2] = json(R"({"_id":2,"_version":1,"a":1})");
  auto second = f.c->prepare_update(json(R"({"a":1})"), json(R"({"$inc":{"b":1}})"), 77, overlay);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(ids_of(*second), (std::vector<uint64_t>{1, 2, 9}));
  // The new document of the first update is the old document of the second, so the chain of
  // versions has no gap even though nothing has been stored.
  EXPECT_EQ((*second)[0].old_document, (*first)[0].new_document);
  EXPECT_EQ((*second)[0].new_document, json(R"({"_id":1,"_version":6,"a":1,"b":2})"));
  EXPECT_EQ((*second)[2].new_document, json(R"({"_id":9,"_version":3,"a":1,"b":2})"));
  // A document the overlay changed so that it no longer matches is not updated.
  overlay[1] = json(R"({"_id":1,"_version":6,"a":0})");
  auto third = f.c->prepare_update(json(R"({"a":1})"), json(R"({"$set":{"c":1}})"), 77, overlay);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(ids_of(*third), (std::vector<uint64_t>{2, 9}));
  // Nothing was written.
  EXPECT_EQ(f.stored(), before);
}

TEST(PrepareUpdate, VersionsAndNoOps) {
  // Unlike apply_update, preparation produces a write for each match, even when the values stay
  // the same. The documents start at version 3, so 4 is expected in all rows.
  struct Case {
    const char* update;
    const char* want;
  } cases[] = {
      {R"({"$set":{"a":1}})", R"({"_id":1,"_version":4,"a":1})"},  // unchanged, still bumped
      {R"({"$setOnInsert":{"z":1}})", R"({"_id":1,"_version":4,"a":1})"},
      // The version read is the base, whatever the update does to "_version": setting it back
      // or dropping it would let a stale read of the document pass a commit's version check.
      {R"({"$set":{"_version":10}})", R"({"_id":1,"_version":4,"a":1})"},
      {R"({"$set":{"_version":1}})", R"({"_id":1,"_version":4,"a":1})"},
      {R"({"$set":{"_version":"x"}})", R"({"_id":1,"_version":4,"a":1})"},
      {R"({"$set":{"_version":18446744073709551615}})", R"({"_id":1,"_version":4,"a":1})"},
      {R"({"$unset":{"_version":1}})", R"({"_id":1,"_version":4,"a":1})"},
      {R"([{"$project":{"a":1}}])", R"({"_id":1,"_version":4,"a":1})"},
  };
  // Documents are found by another route when a is indexed, and the versions must not depend on
  // it.
  for (bool indexed : {false, true}) {
    for (const Case& t : cases) {
      SCOPED_TRACE(::testing::Message() << t.update << " indexed " << indexed);
      Db f;
      f.put(1, json(R"({"a":1,"_version":3})"));
      if (indexed) f.add_field_index("a", FieldMode::Memory);
      TxOverlay overlay;
      auto r = f.c->prepare_update(json(R"({"a":1})"), json(t.update), 5, overlay);
      ASSERT_TRUE(r.has_value()) << error_text(r.error());
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].new_document, json(t.want));
      EXPECT_EQ(overlay.at(1), json(t.want));
    }
  }
  Db f;
  f.put(1, json(R"({"a":1,"_version":3})"));
  TxOverlay overlay;
  // $setOnInsert does not create a document here when nothing matches; the list of writes and the
  // overlay both stay empty.
  auto none =
      f.c->prepare_update(json(R"({"a":2})"), json(R"({"$setOnInsert":{"a":2}})"), 5, overlay);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(overlay.empty());
}

TEST(PrepareUpdate, RefusesLockedAndDuplicateDocuments) {
  {
    Db f(true, worm_record(1, 2, kWormForever));
    f.put(1, json(R"({"a":1,"_version":1})"));
    f.put(2, json(R"({"a":1,"_version":1})"));
    TxOverlay overlay;
    // Document 1 is free and 2 is locked. One locked match refuses the whole preparation, and the
    // error names the locked document.
    auto r = f.c->prepare_update(json(R"({"a":1})"), json(R"({"$set":{"b":1}})"), 5, overlay);
    ASSERT_FALSE(r.has_value());
    const auto* locked = r.error().get_if<EngineError::WormLocked>();
    ASSERT_NE(locked, nullptr) << error_text(r.error());
    EXPECT_EQ(locked->doc_id, 2u);
  }
  // A new key has to be free in three places: among the other documents of this update, in the
  // overlay and in the stored index. Numbers are compared by value, so 5 clashes with 5.0, and 9.0
  // with the 9 in the overlay.
  struct Case {
    const char* name;
    const char* filter;
    const char* update;
    bool refused;
  } cases[] = {
      {"two documents of one update", R"({"grp":"b"})", R"({"$set":{"u":7}})", true},
      {"5 and 5.0 within one update", R"({"grp":"b"})", R"({"$rename":{"p":"u"}})", true},
      {"an earlier insert of the transaction", R"({"_id":1})", R"({"$set":{"u":9}})", true},
      {"1.0 against an inserted 1", R"({"_id":2})", R"({"$set":{"u":9.0}})", true},
      {"a stored document", R"({"_id":1})", R"({"$set":{"u":2}})", true},
      {"its own value", R"({"_id":1})", R"({"$set":{"u":1}})", false},
      {"documents lacking the field", R"({"grp":"b"})", R"({"$set":{"x":1}})", false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Db f;
    f.put(1, json(R"({"u":1,"grp":"a","_version":1})"));
    f.put(2, json(R"({"u":2,"grp":"a","_version":1})"));
    f.put(3, json(R"({"grp":"b","p":5,"_version":1})"));
    f.put(4, json(R"({"grp":"b","p":5.0,"_version":1})"));
    f.add_unique_index("u");
    TxOverlay overlay;
    // Placed in the overlay only. The unique index was built from the stored documents and knows
    // nothing of the 9, so a clash with it must be found through the overlay.
    overlay[10] = json(R"({"_id":10,"_version":1,"u":9})");
    auto r = f.c->prepare_update(json(t.filter), json(t.update), 5, overlay);
    if (t.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().get_if<EngineError::UniqueViolation>(), nullptr) << error_text(r.error());
    } else {
      EXPECT_TRUE(r.has_value()) << error_text(r.error());
    }
  }
}

TEST(PrepareUpdate, ScanAndCandidatePathsAgree) {
  // The same writes either way; only where a document the overlay made match comes differs
  // (met by the scan in id order, by the overlay pass after the candidates).
  std::vector<std::map<uint64_t, JsonValue>> results;
  for (bool indexed : {false, true}) {
    Db f;
    // The generator starts from the same seed in both rounds, so the two collections hold
    // identical documents and their results can be compared.
    std::mt19937_64 rng(11);
    for (uint64_t id = 1; id <= 300; ++id) {
      JsonValue d = random_doc(rng);
      d.as_object().set("_version", JsonValue(1));
      f.put(id, std::move(d));
    }
    if (indexed) f.add_field_index("b", FieldMode::Paged);
    TxOverlay overlay;
    // Replaces whatever document 7 holds in the store with one that matches, while 500 has no
    // stored version at all. Together they cover both ways in which the overlay adds a match.
    overlay[7] = json(R"({"_id":7,"_version":2,"b":3})");
    overlay[500] = json(R"({"_id":500,"_version":1,"b":4})");
    auto r = f.c->prepare_update(json(R"({"b":{"$in":[3,4]}})"), json(R"({"$inc":{"b":10}})"), 1,
                                 overlay);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->back().doc_id, 500u);
    std::map<uint64_t, JsonValue> writes;
    for (const PreparedWrite& w : *r) {
      // emplace reports false for an id already present, so a document prepared twice, once from
      // the store and once from the overlay, would fail here.
      EXPECT_TRUE(writes.emplace(w.doc_id, w.new_document).second) << w.doc_id;
      EXPECT_EQ(overlay.at(w.doc_id), w.new_document);
    }
    EXPECT_TRUE(writes.contains(7));
    std::vector<uint64_t> stored_part = ids_of(*r);
    // Removes the last entry, checked above to be document 500, so the order test looks only at
    // ids that exist in the store.
    stored_part.pop_back();
    if (!indexed) {
      EXPECT_TRUE(std::is_sorted(stored_part.begin(), stored_part.end()));
    }
    results.push_back(std::move(writes));
  }
  // Maps sort by id, so this compares which documents were written and their contents, leaving
  // aside the order in which the two routes met them.
  EXPECT_EQ(results[0], results[1]);
}

// ---- Scan callbacks ----------------------------------------------------------------------------

TEST(CommitCallbacks, CollectCheckAndFindOne) {
  Db f;
  f.put(1, json(R"({"a":1,"_version":1})"));
  f.put(2, json(R"({"a":2,"_version":1})"));
  f.put(3, json(R"({"a":2,"_version":1})"));
  const Filter filter = *compile_filter(json(R"({"a":2})"));

  std::vector<std::pair<uint64_t, JsonValue>> collected;
  std::vector<PreparedWrite> deletes;
  for (uint64_t id = 1; id <= 3; ++id) {
    // Collects each document it is given without testing a filter, so document 1 is kept too; the
    // call after it applies the filter and turns documents 2 and 3 into deletes.
    commit_collect_match(collected, id, f.docs.at(id));
    commit_check_candidate(filter, 8, id, f.docs.at(id), deletes);
  }
  ASSERT_EQ(collected.size(), 3u);
  EXPECT_EQ(collected[2].second, f.docs.at(3));
  ASSERT_EQ(ids_of(deletes), (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE(deletes[0].is_delete);
  EXPECT_EQ(deletes[0].wal_op(), WalOp::remove(2, 8));
  // A delete has no new document, but it keeps the old one beside the log record that removes the
  // id.
  EXPECT_TRUE(deletes[0].new_document.is_null());
  EXPECT_EQ(deletes[0].old_document, f.docs.at(2));

  std::optional<JsonValue> slot;
  // Returning true asks the scan to go on, and false stops it once the slot has been filled.
  EXPECT_TRUE(find_one_check_match(filter, slot, f.docs.at(1)));
  EXPECT_FALSE(slot.has_value());
  EXPECT_FALSE(find_one_check_match(filter, slot, f.docs.at(3)));
  EXPECT_EQ(slot, f.docs.at(3));

  // The stream visitor: an absent id and a non-match go on; a match stops; covered skips the test.
  slot.reset();
  EXPECT_TRUE(find_one_collect_candidate(*f.c, false, filter, slot, 99));
  EXPECT_TRUE(find_one_collect_candidate(*f.c, false, filter, slot, 1));
  EXPECT_FALSE(slot.has_value());
  EXPECT_FALSE(find_one_collect_candidate(*f.c, false, filter, slot, 2));
  EXPECT_EQ(slot, f.docs.at(2));
  // With the second argument true the candidate is accepted without the filter, so document 1 is
  // taken although its a is 1. The slot's earlier content is replaced.
  EXPECT_FALSE(find_one_collect_candidate(*f.c, true, filter, slot, 1));
  EXPECT_EQ(slot, f.docs.at(1));
  EXPECT_EQ(f.c->get_doc_owned(3), f.docs.at(3));
  EXPECT_EQ(f.c->get_doc_owned(99), std::nullopt);
}

}  // namespace
}  // namespace talvo::testing
