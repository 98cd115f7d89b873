/*
 * Creates plain, unique and composite indexes on small collections and checks what each command
 * leaves behind: the entries in memory, the listing, the catalogue file and the index files. Most
 * cases run in both storage layouts, and the layout decides whether an index file is expected. A
 * test fills a fixture's collection, runs one or more commands, then takes the index locks and
 * compares the filed entries with the documents. The failure cases record the catalogue text or
 * the file list first, so that a refused or broken command can be shown to change nothing.
 * Process-wide test hooks (the build chunk hook and the fault-injecting file system) have to be
 * reset before the next test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "index_fixture.h"
#include "test_util.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using talvo::testing::expected_pairs;
using talvo::testing::filed_pairs;
using talvo::testing::FiledPair;
using talvo::testing::IndexFixture;
using talvo::testing::json;
using talvo::testing::published_index;
using talvo::testing::write_document;

// The parameter is handed to the fixture as its layout: true is disk-first, where a built index
// also gets a file, and false is the memory layout, where it gets none. This is why tests compare
// has_file() with GetParam().
class IndexCreate : public ::testing::TestWithParam<bool> {
 protected:
  // Clears the chunk hook even when a failed ASSERT leaves the test body early. The hook captures
  // locals of that body by reference, so a later build that called it would reach dead objects.
  void TearDown() override { set_index_build_chunk_for_testing(0, nullptr); }
};

INSTANTIATE_TEST_SUITE_P(Layouts, IndexCreate, ::testing::Values(false, true),
                         talvo::testing::layout_name);

// Gives "name:type" strings in the order the catalogue lists them, so comparisons with it check
// the order as well as the content.
std::vector<std::string> catalogue_names(const Collection& c) {
  std::vector<std::string> out;
  for (const IndexInfo& info : index_catalogue(c)) out.push_back(info.name + ":" + info.index_type);
  return out;
}

// A random value for field "v": ints with repeats, strings, null, a nested object, or nothing.
std::optional<JsonValue> random_value(std::mt19937_64& rng) {
  // Values 4 and 5 both fall to the default, so a third of the documents get one of 50 integers
  // and many share a key. An empty optional means that the member is left out, while JsonValue()
  // is a null that is stored.
  switch (rng() % 6) {
    case 0:
      return std::nullopt;
    case 1:
      return JsonValue();
    case 2:
      return JsonValue("s" + std::to_string(rng() % 20));
    case 3:
      return json(R"({"x": 1})");
    default:
      return JsonValue(static_cast<int64_t>(rng() % 50));
  }
}

// "w" is set on every document, so one without "v" still has a member.
JsonValue random_doc(std::mt19937_64& rng) {
  JsonValue doc = JsonValue::object();
  doc.as_object().set("w", JsonValue(static_cast<int64_t>(rng() % 7)));
  if (auto v = random_value(rng)) doc.as_object().set("v", std::move(*v));
  return doc;
}

TEST_P(IndexCreate, OnlineBuildFilesEveryDocumentOnceWhileWritesGoOn) {
  IndexFixture f(GetParam());
  // The fixed seed makes the documents and the writes of the hook repeat from run to run.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= 1200; ++id) {
    f.put_doc(id, random_doc(rng));
    ids.push_back(id);
  }
  uint64_t next_id = 1201;
  int hook_calls = 0;
  // The build calls the hook once per chunk of 100 documents, from inside create_index(). The hook
  // takes index locks and writes documents itself, which works only because the build does not
  // hold those locks across the call.
  set_index_build_chunk_for_testing(100, [&] {
    ++hook_calls;
    {
      // Under construction: in the map under its staging key only, and nowhere in the catalogue.
      IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
      EXPECT_EQ(published_index(locks, "v"), nullptr);
      int staging = 0;
      for (const auto& [key, index] : locks.fields()) {
        // A staging key starts with NUL, a byte that a single field path may not contain, so it
        // cannot collide with the key of an index someone asked for. Exactly one such entry is
        // expected, whatever the progress of the build.
        if (index.staging() && key.front() == '\0' && index.field() == "v") ++staging;
      }
      EXPECT_EQ(staging, 1);
    }
    EXPECT_EQ(catalogue_names(*f.c), std::vector<std::string>{});
    // Inserts, updates (the field changed, added or removed) and deletes, before and behind the
    // build's position.
    for (int i = 0; i < 25; ++i) {
      switch (rng() % 3) {
        case 0:
          write_document(*f.c, next_id, random_doc(rng));
          ids.push_back(next_id++);
          break;
        case 1:
          write_document(*f.c, ids[rng() % ids.size()], random_doc(rng));
          break;
        default: {
          // `ids` holds the live documents: a deleted id is erased from it, so later updates and
          // deletes pick documents that still exist.
          const size_t at = rng() % ids.size();
          write_document(*f.c, ids[at], std::nullopt);
          ids.erase(ids.begin() + static_cast<ptrdiff_t>(at));
        }
      }
    }
  });
  ASSERT_TRUE(create_index(*f.c, "v"));
  set_index_build_chunk_for_testing(0, nullptr);
  // 1200 documents in chunks of 100 make 12 calls. The check is a lower bound because documents
  // inserted by the hook can lengthen the build.
  EXPECT_GE(hook_calls, 12);

  // The locks stay held to the end of the test, because `index` points into the map they guard.
  IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
  const FieldIndex* index = published_index(locks, "v");
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(index->staging());
  EXPECT_FALSE(index->unique());
  EXPECT_EQ(locks.fields().size(), 1u);  // the staging entry is gone
  const std::vector<FiledPair> filed = filed_pairs(*index);
  // The right side comes from the collection as the hook's writes left it, so a lost insert, a
  // stale key or a deleted document still filed shows up as a difference.
  EXPECT_EQ(filed, expected_pairs(*f.c, "v"));
  std::set<uint64_t> once;
  // A document filed under both its old and its new value would appear twice. This check names its
  // id, which the comparison of whole lists does not.
  for (const FiledPair& p : filed) EXPECT_TRUE(once.insert(p.id).second) << "id " << p.id;
  EXPECT_EQ(f.has_file(".v.mfidx"), GetParam());
  EXPECT_EQ(f.idx_text(),
            R"({"version":1,"indexes":[{"name":"v","index_type":"field","fields":["v"],)"
            R"("unique":false}]})");
}

TEST_P(IndexCreate, EmptyCollectionGetsAnEmptyListedIndex) {
  IndexFixture f(GetParam());
  ASSERT_TRUE(create_index(*f.c, "a.b"));
  ASSERT_TRUE(create_unique_index(*f.c, "u"));
  auto name = create_composite_index(*f.c, {"x", "y"});
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "x_y");
  // Field indexes, plain and unique, come before composites. A composite is named by joining its
  // paths with "_".
  EXPECT_EQ(catalogue_names(*f.c),
            (std::vector<std::string>{"a.b:field", "u:unique", "x_y:composite"}));
}

// Each case holds two equal keys, and the failed build has to leave memory, catalogue and folder
// as they were.
TEST_P(IndexCreate, UniqueBuildOverDuplicatesLeavesNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> docs;
  };
  // The cases fix what counts as equal: 3 and 3.0 are one key, a whole object is compared as a
  // value, and two stored nulls clash. The document without "v" between those nulls takes no part.
  const std::vector<Case> cases = {
      {"equal ints", {R"({"v": 1})", R"({"v": 2})", R"({"v": 1})"}},
      {"two nulls", {R"({"v": null})", R"({"w": 1})", R"({"v": null})"}},
      {"int and float of one value", {R"({"v": 3})", R"({"v": 3.0})"}},
      {"equal strings", {R"({"v": "a"})", R"({"v": "b"})", R"({"v": "a"})"}},
      {"equal nested paths", {R"({"v": {"x": [1]}})", R"({"v": {"x": [1]}})"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    IndexFixture f(GetParam());
    uint64_t id = 1;
    for (const std::string& d : k.docs) f.put(id++, d);
    // An index on another field gives the comparison something to preserve: a catalogue file with
    // one entry and, in the disk-first layout, an index file.
    ASSERT_TRUE(create_index(*f.c, "w"));
    const std::string idx_before = f.idx_text();
    const auto files_before = f.files();

    auto r = create_unique_index(*f.c, "v");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unique constraint violated: field 'v' value already exists");
    IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
    // The one entry is "w". Counting the map also catches a staging entry left behind, which
    // published_index() would not report.
    EXPECT_EQ(locks.fields().size(), 1u);
    EXPECT_EQ(published_index(locks, "v"), nullptr);
    EXPECT_EQ(f.idx_text(), idx_before);
    EXPECT_EQ(f.files(), files_before);
  }
}

// The unique build stops at the first document, in id order, that fails it: the second holder
// of a key, or a JSON-text document that does not decode.
TEST_P(IndexCreate, UniqueBuildStopsAtTheFirstFailureInIdOrder) {
  // The text ends where the value should start, so decoding fails. It is stored under id 3 in the
  // first case and id 2 in the second.
  const std::string undecodable = R"({"_id": 9, "v": )";
  struct Case {
    std::string name;
    std::vector<std::string> docs;  // stored as given under ids 1, 2, ...
    std::string error_start;
  };
  // Both cases contain a duplicate and an undecodable document, and just their order differs. With
  // keys 1, 1 at ids 1 and 2 the build must fail before it decodes id 3. With the bad text at id 2
  // it must not get as far as the duplicate at id 3.
  const std::vector<Case> cases = {
      {"duplicate first",
       {R"({"_id": 1, "v": 1})", R"({"_id": 2, "v": 1})", undecodable},
       "unique constraint violated: "},
      {"undecodable first",
       {R"({"_id": 1, "v": 1})", undecodable, R"({"_id": 3, "v": 1})"},
       "codec error: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    IndexFixture f(GetParam());
    uint64_t id = 1;
    for (const std::string& d : k.docs) f.put_raw(id++, d);
    auto r = create_unique_index(*f.c, "v");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(k.error_start)) << r.error().display();
    EXPECT_TRUE(index_catalogue(*f.c).empty());
    EXPECT_FALSE(f.has_file(".v.mfidx"));
  }
}

TEST_P(IndexCreate, UniqueBuildFilesDistinctValuesAndSkipsMissingOnes) {
  IndexFixture f(GetParam());
  f.put(1, R"({"v": 1, "n": {"k": "a"}})");
  f.put(2, R"({"w": 1})");
  f.put(3, R"({"w": 2})");  // two documents without the member never conflict
  f.put(4, R"({"v": 2, "n": {"k": "b"}})");
  f.put(5, R"({"v": null, "n": {"k": null}})");
  // JSON-text documents are read whole; one whose "_id" is not an unsigned integer is skipped.
  f.put_raw(6, R"({"_id": 6, "v": 6, "n": {"k": "c"}})");
  // Ids 7 and 8 repeat the values of id 1 in both fields. If they were filed the unique builds
  // would fail, so success shows that they are skipped before the uniqueness check.
  f.put_raw(7, R"({"_id": 7.0, "v": 1, "n": {"k": "a"}})");
  f.put_raw(8, R"({"_id": -8, "v": 1, "n": {"k": "a"}})");
  ASSERT_TRUE(create_unique_index(*f.c, "v"));
  ASSERT_TRUE(create_unique_index(*f.c, "n.k"));
  IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
  for (const char* field : {"v", "n.k"}) {
    SCOPED_TRACE(field);
    const FieldIndex* index = published_index(locks, field);
    ASSERT_NE(index, nullptr);
    EXPECT_TRUE(index->unique());
    std::vector<uint64_t> ids;
    for (const FiledPair& p : filed_pairs(*index)) ids.push_back(p.id);
    std::sort(ids.begin(), ids.end());
    // Id 5 is present because a stored null is filed like a value, and one null alone breaks no
    // constraint. Ids 2 and 3 lack the members, and 7 and 8 have no usable id.
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 4, 5, 6}));
    EXPECT_TRUE(check_unique_constraints(locks.fields(), json(R"({"v": 9, "n": {"k": "z"}})"),
                                         std::nullopt));
  }
  // The value 2 is held by id 4. The document has no "n", which the index on "n.k" accepts, so the
  // error can come from "v" alone.
  auto clash = check_unique_constraints(locks.fields(), json(R"({"v": 2})"), std::nullopt);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().display(), "unique constraint violated: field 'v' value already exists");
  EXPECT_EQ(f.has_file(".v.mfidx"), GetParam());
  // The dot of a nested path is kept in the file name.
  EXPECT_EQ(f.has_file(".n.k.mfidx"), GetParam());
}

TEST_P(IndexCreate, UniqueRequestOverAPlainIndexIsRefused) {
  IndexFixture f(GetParam());
  // Both documents have "p" equal to 1, so a unique build over it would fail on the data. The
  // expected error is "index already exists", so the existing index decides the answer, not the
  // documents.
  f.put(1, R"({"p": 1, "u": 1})");
  f.put(2, R"({"p": 1, "u": 2})");
  ASSERT_TRUE(create_index(*f.c, "p"));
  ASSERT_TRUE(create_unique_index(*f.c, "u"));
  const std::string idx = f.idx_text();

  auto refused = create_unique_index(*f.c, "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "index already exists: p");
  // Requests that find what they ask for, or a plain request over any index, change nothing.
  EXPECT_TRUE(create_index(*f.c, "p"));
  EXPECT_TRUE(create_index(*f.c, "u"));
  EXPECT_TRUE(create_unique_index(*f.c, "u"));
  EXPECT_EQ(f.idx_text(), idx);
  IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
  EXPECT_FALSE(published_index(locks, "p")->unique());
  EXPECT_TRUE(published_index(locks, "u")->unique());
}

// Copies the entries out under a shared lock that is released on return, so the result can be kept
// and compared after further commands. A name that matches no composite gives an empty list.
std::vector<std::pair<KeyTuple, std::vector<uint64_t>>> composite_contents(const Collection& c,
                                                                           std::string_view name) {
  IndexLocks locks = c.lock_indexes({.composite = Hold::Shared});
  std::vector<std::pair<KeyTuple, std::vector<uint64_t>>> out;
  for (const CompositeIndex& index : locks.composites()) {
    if (index.name() != name) continue;
    for (CompositeEntry& e : index.entries()) out.emplace_back(e.key, e.ids.to_vec());
  }
  return out;
}

TEST_P(IndexCreate, CompositeBuilds) {
  IndexFixture f(GetParam());
  f.put(1, R"({"a": 1, "b": "x"})");
  f.put(2, R"({"a": 1})");
  f.put(3, R"({"c": true})");
  f.put_raw(4, R"({"_id": "four", "a": 1, "b": "x"})");  // no usable id: not filed
  f.put(5, R"({"a": {"n": 2}, "b": "x"})");

  auto name = create_composite_index(*f.c, {"a", "b"});
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "a_b");
  const IndexValue null = IndexValue::null();
  const auto contents = composite_contents(*f.c, "a_b");
  // Five documents give four keys: id 3 has neither field, id 2 just "a", id 1 both, and id 5 an
  // object in "a", which sorts after the integers. A composite files documents that lack its
  // fields, where a field index leaves them out.
  ASSERT_EQ(contents.size(), 4u);
  // Missing members are Null, which sorts first.
  EXPECT_EQ(contents[0].first, (KeyTuple{null, null}));
  EXPECT_EQ(contents[0].second, std::vector<uint64_t>{3});
  EXPECT_EQ(contents[1].first, (KeyTuple{IndexValue::integer(1), null}));
  EXPECT_EQ(contents[1].second, std::vector<uint64_t>{2});
  EXPECT_EQ(contents[2].first, (KeyTuple{IndexValue::integer(1), IndexValue::string("x")}));
  EXPECT_EQ(contents[2].second, std::vector<uint64_t>{1});
  EXPECT_EQ(contents[3].second, std::vector<uint64_t>{5});
  EXPECT_EQ(f.has_file(".a_b.mcidx"), GetParam());

  // The same fields again: the existing index answers, nothing changes. Other fields that give
  // the same name ("a_b" alone, or [a_b, c] against [a, b_c]) are refused: reporting success
  // would leave them without the index they asked for.
  const std::string idx = f.idx_text();
  // The file list is compared too, so a repeated or refused command that left a new file behind
  // would be noticed.
  const auto files = f.files();
  auto again = create_composite_index(*f.c, {"a", "b"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "a_b");
  auto taken = create_composite_index(*f.c, {"a_b"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "index already exists: a_b");
  EXPECT_EQ(f.idx_text(), idx);
  EXPECT_EQ(f.files(), files);
  EXPECT_EQ(composite_contents(*f.c, "a_b"), contents);
  ASSERT_TRUE(create_composite_index(*f.c, {"a_b", "c"}));
  auto clash = create_composite_index(*f.c, {"a", "b_c"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().display(), "index already exists: a_b_c");

  // The empty field list: name "", every document with an id under the empty key.
  auto empty = create_composite_index(*f.c, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  const auto all = composite_contents(*f.c, "");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].first.empty());
  EXPECT_EQ(all[0].second, (std::vector<uint64_t>{1, 2, 3, 5}));
  // The composites appear in the order they were created, not by name: the empty name comes last.
  EXPECT_EQ(catalogue_names(*f.c),
            (std::vector<std::string>{"a_b:composite", "a_b_c:composite", ":composite"}));
  // It has no file: one with no field is refused when read back, so the close's checkpoint
  // would fail on it.
  EXPECT_FALSE(f.has_file("..mcidx"));
  auto persisted = f.c->persist_mapped_indexes();
  EXPECT_TRUE(persisted) << persisted.error().display();
  EXPECT_FALSE(f.has_file("..mcidx"));
}

TEST_P(IndexCreate, FieldPathsThatCannotNameAFileGiveWorkingIndexesWithoutOne) {
  IndexFixture f(GetParam());
  // ".." is three empty member names.
  f.put(1, R"({"a/b": 1, "a\\b": 2, "": {"": {"": 3}}})");
  for (const char* field : {"a/b", "a\\b", ".."}) {
    ASSERT_TRUE(create_index(*f.c, field)) << field;
  }
  // A unique index and composites follow the same rule as the plain ones: the command succeeds and
  // the index works from memory.
  ASSERT_TRUE(create_unique_index(*f.c, "a/b/"));
  ASSERT_TRUE(create_composite_index(*f.c, {"a/b", "x"}));
  ASSERT_TRUE(create_composite_index(*f.c, {"n\\ul"}));
  // The explicit length keeps the byte after the NUL, as a plain literal would end at "a". A
  // composite accepts such a path, while a single-field index refuses it.
  ASSERT_TRUE(create_composite_index(*f.c, {std::string("a\0b", 3)}));
  for (const std::string& name : f.files()) {
    EXPECT_FALSE(name.ends_with(".mfidx") || name.ends_with(".mcidx")) << name;
  }
  IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared, .composite = Hold::Shared});
  EXPECT_EQ(published_index(locks, "a/b")->eq_ids(IndexValue::integer(1)), IdSet{1});
  EXPECT_EQ(published_index(locks, "a\\b")->eq_ids(IndexValue::integer(2)), IdSet{1});
  // The path splits at its two dots into three empty names, which lead through the nested objects
  // of the document to 3.
  EXPECT_EQ(published_index(locks, "..")->eq_ids(IndexValue::integer(3)), IdSet{1});
  EXPECT_EQ(locks.composites().size(), 3u);
  // The first composite is the one over "a/b" and "x". The single document gives it one key, 1
  // with Null for the missing "x".
  EXPECT_EQ(locks.composites()[0].entries().size(), 1u);
}

TEST_P(IndexCreate, NulInASingleFieldPathIsRefused) {
  IndexFixture f(GetParam());
  const std::string field("a\0b", 3);
  // The plain and the unique command share one signature, so both run through the same checks.
  for (auto create : {create_index, create_unique_index}) {
    auto r = create(*f.c, field);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid query: index field names may not contain NUL");
  }
  EXPECT_EQ(index_catalogue(*f.c).size(), 0u);
}

// The catalogue rewrite is the last rename of a command (the index file, when there is one, is
// renamed into place before it).
TEST_P(IndexCreate, FailedCatalogueRewriteWithdrawsTheNewIndex) {
  struct Command {
    std::string name;
    std::function<Result<void>(Collection&)> run;
    std::string file;  // the index file a disk-first build writes
  };
  const std::vector<Command> commands = {
      {"plain", [](Collection& c) { return create_index(c, "v"); }, ".v.mfidx"},
      {"unique", [](Collection& c) { return create_unique_index(c, "v"); }, ".v.mfidx"},
      {"composite",
       [](Collection& c) -> Result<void> {
         // Drops the returned name, so that the three commands share one result type.
         auto r = create_composite_index(c, {"v", "w"});
         if (!r) return fail(r.error());
         return {};
       },
       ".v_w.mcidx"},
  };
  for (const Command& cmd : commands) {
    SCOPED_TRACE(cmd.name);
    IndexFixture f(GetParam());
    f.put(1, R"({"v": 1, "w": 1})");
    // This runs before the fault is installed, so its renames are not counted and there is an
    // earlier catalogue that must survive.
    ASSERT_TRUE(create_index(*f.c, "w"));
    const std::string idx = f.idx_text();
    auto fault = std::make_shared<fs::FaultFs>();
    fs::install(fault);
    // Disk-first, the first rename puts the index file in place and the second is the catalogue.
    // In the memory layout there is no index file, so the catalogue is the first.
    fault->fail_nth(fs::FaultFs::Op::Rename, GetParam() ? 2 : 1, EIO);
    auto r = cmd.run(*f.c);
    // Uninstalled before the first assertion, so a failed ASSERT cannot leave the faulty file
    // system in place for later tests.
    fs::install(nullptr);
    ASSERT_FALSE(r);
    const std::string idx_file = (f.dir / "c.idx").string();
    EXPECT_EQ(r.error().display(), "io error: " + idx_file + ".tmp -> " + idx_file +
                                       ": Input/output error (os error 5)");
    EXPECT_EQ(f.idx_text(), idx);
    EXPECT_EQ(catalogue_names(*f.c), std::vector<std::string>{"w:field"});
    IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared, .composite = Hold::Shared});
    EXPECT_EQ(locks.fields().size(), 1u);
    EXPECT_TRUE(locks.composites().empty());
    // In the disk-first layout the index file was already renamed into place when the catalogue
    // failed, so the withdrawal has to delete it again.
    EXPECT_FALSE(f.has_file(cmd.file));
  }
}

TEST(IndexCreateDiskFirst, FailedIndexFileWriteKeepsTheIndexAndRemovesAStaleFile) {
  IndexFixture f(true);
  f.put(1, R"({"v": 1, "w": 2})");
  f.put(2, R"({"v": 3, "w": 4})");
  // Files under the names that the new indexes will use. If one stayed after the failed write, the
  // folder would hold foreign bytes under the name of a listed index.
  for (const char* stale : {".v.mfidx", ".v_w.mcidx"}) {
    ASSERT_TRUE(fs::write_file_durable(f.file(stale), "stale bytes of an earlier index"));
  }
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  fault->fail_nth(fs::FaultFs::Op::Rename, 1, ENOSPC);
  ASSERT_TRUE(create_index(*f.c, "v"));
  // The fault is set again for the second command. In each, the first rename is that of the index
  // file, so the catalogue rename that follows goes through and the command succeeds.
  fault->fail_nth(fs::FaultFs::Op::Rename, 1, ENOSPC);
  ASSERT_TRUE(create_composite_index(*f.c, {"v", "w"}));
  fs::install(nullptr);
  EXPECT_FALSE(f.has_file(".v.mfidx"));
  EXPECT_FALSE(f.has_file(".v_w.mcidx"));
  EXPECT_EQ(catalogue_names(*f.c), (std::vector<std::string>{"v:field", "v_w:composite"}));
  IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared, .composite = Hold::Shared});
  EXPECT_EQ(published_index(locks, "v")->eq_ids(IndexValue::integer(3)), IdSet{2});
  // The index in memory is complete without its file: the documents give the keys (1, 2) and (3,
  // 4).
  EXPECT_EQ(locks.composites()[0].entries().size(), 2u);
}

// After an index command, a collection reopened without a shutdown (no fresh index snapshot)
// has exactly the indexes of its catalogue.
TEST(IndexCreateMemory, ReopenWithoutShutdownRestoresTheCatalogueIndexes) {
  IndexFixture f(false);
  f.put(1, R"({"a": 1, "b": 2})");
  // The reopen happens without a shutdown, so the document is flushed to the store here.
  ASSERT_TRUE(f.c->store().flush());
  ASSERT_TRUE(create_index(*f.c, "a"));
  ASSERT_TRUE(create_composite_index(*f.c, {"a", "b"}));
  // The snapshot holds "a" and "a_b". The commands below add "b" and "b_a" and drop the first two,
  // so snapshot and catalogue have no index in common, and a reopen that trusted the snapshot
  // would restore the wrong pair.
  f.c->persist_indexes();  // as a shutdown leaves them
  ASSERT_TRUE(create_index(*f.c, "b"));
  ASSERT_TRUE(create_composite_index(*f.c, {"b", "a"}));
  ASSERT_TRUE(drop_index(*f.c, "a"));
  ASSERT_TRUE(drop_index(*f.c, "a_b"));
  f.reopen();
  EXPECT_EQ(catalogue_names(*f.c), (std::vector<std::string>{"b:field", "b_a:composite"}));
  IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared, .composite = Hold::Shared});
  // "b" was created after the snapshot, so its content has to be there by some other way than the
  // snapshot.
  EXPECT_EQ(published_index(locks, "b")->eq_ids(IndexValue::integer(2)), IdSet{1});
  ASSERT_EQ(locks.composites().size(), 1u);
  EXPECT_EQ(locks.composites()[0].name(), "b_a");
}

TEST_P(IndexCreate, CatalogueFileAfterEachCommand) {
  IndexFixture f(GetParam());
  f.put(1, R"({"a": 1, "u": 1, "t": "some words", "v": [1, 0]})");
  const std::string head = R"({"version":1,"indexes":[)";
  const std::string a = R"({"name":"a","index_type":"field","fields":["a"],"unique":false})";
  const std::string u = R"({"name":"u","index_type":"unique","fields":["u"],"unique":true})";
  const std::string ab =
      R"({"name":"a_b.c","index_type":"composite","fields":["a","b.c"],"unique":false})";
  const std::string t = R"({"name":"_text","index_type":"text","fields":["t","s"],"unique":false})";
  const std::string v =
      R"({"name":"_vec_v","index_type":"vector","fields":["v"],"unique":false,"dimension":2,)"
      R"("metric":"dotproduct"})";

  EXPECT_EQ(f.idx_text(), "<none>");
  ASSERT_TRUE(create_unique_index(*f.c, "u"));
  EXPECT_EQ(f.idx_text(), head + u + "]}");
  ASSERT_TRUE(create_index(*f.c, "a"));
  // "a" is created after "u" but listed before it: field indexes are ordered by path, not by age.
  // Composite, text and vector entries follow in that order.
  EXPECT_EQ(f.idx_text(), head + a + "," + u + "]}");
  ASSERT_TRUE(create_composite_index(*f.c, {"a", "b.c"}));
  EXPECT_EQ(f.idx_text(), head + a + "," + u + "," + ab + "]}");
  ASSERT_TRUE(create_text_index(*f.c, {"t", "s"}));
  EXPECT_EQ(f.idx_text(), head + a + "," + u + "," + ab + "," + t + "]}");
  // A vector index is listed, but its creation does not rewrite the file.
  ASSERT_TRUE(create_vector_index(*f.c, "v", 2, VectorMetric::DotProduct));
  EXPECT_EQ(f.idx_text(), head + a + "," + u + "," + ab + "," + t + "]}");
  ASSERT_TRUE(drop_index(*f.c, "a"));
  // Dropping "a" rewrites the file from the current listing, and that is when the vector entry
  // first appears in it.
  EXPECT_EQ(f.idx_text(), head + u + "," + ab + "," + t + "," + v + "]}");
  ASSERT_TRUE(drop_index(*f.c, "_text"));
  ASSERT_TRUE(drop_index(*f.c, "u"));
  ASSERT_TRUE(drop_index(*f.c, "a_b.c"));
  EXPECT_EQ(f.idx_text(), head + v + "]}");
  ASSERT_TRUE(drop_index(*f.c, "_vec_v"));
  // Dropping the last index leaves a file with an empty list, unlike the state before the first
  // command, when there was no file.
  EXPECT_EQ(f.idx_text(), head + "]}");
}

TEST(IndexCreateInMemory, InMemoryCollectionListsIndexesWithoutFiles) {
  auto c = Collection::new_in_memory("m");
  ASSERT_TRUE(create_index(*c, "a"));
  ASSERT_TRUE(create_composite_index(*c, {"a", "b"}));
  EXPECT_EQ(catalogue_names(*c), (std::vector<std::string>{"a:field", "a_b:composite"}));
  // Without a path there is nothing to write, and the call still reports success, so the commands
  // need no special case for such a collection.
  EXPECT_TRUE(write_index_metadata(*c));
  EXPECT_FALSE(c->catalogue().path());
}

}  // namespace
}  // namespace talvo
