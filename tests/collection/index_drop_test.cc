/*
 * Drops indexes by name through drop_index and checks that three views agree after each attempt:
 * the catalogue in memory, the .idx text on disk and the index files beside it. build_every_kind
 * seeds a disk-first collection whose index names collide on purpose, and the tests then drop from
 * it in order, or with renames made to fail. Two further tests try to drop an index during its
 * build and build indexes again after a drop. The installed fault file system and the build hook
 * outlast a single call, so the tests that set them also clear them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "index_fixture.h"
#include "test_util.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using talvo::testing::IndexFixture;
using talvo::testing::published_index;

// The type is part of each string because a name alone is ambiguous here: a field index and a
// composite index can both be called a_b.
std::vector<std::string> catalogue_names(const Collection& c) {
  std::vector<std::string> out;
  for (const IndexInfo& info : index_catalogue(c)) out.push_back(info.name + ":" + info.index_type);
  return out;
}

// A disk-first collection with an index of every kind; geo and TTL come from the catalogue file
// (only an open makes them).
void build_every_kind(IndexFixture& f) {
  // The file is written while the fixture's first collection is open; reopen() then closes that
  // one and loads these two entries.
  ASSERT_TRUE(fs::write_file_durable(
      f.file(".idx"), index_metadata_json(std::vector<IndexInfo>{
                          {"loc", "geo", {"loc"}, false, {}, {}, {}},
                          {"expires_at_ttl", "ttl", {"expires_at"}, false, {}, {}, 60},
                      })));
  f.reopen();
  // The members a_b and _text are ordinary fields, chosen so that their field indexes share a name
  // with the composite index over a and b and with the text index.
  f.put(1, R"({"f": 1, "a": 1, "b": 2, "a_b": 3, "_text": "x", "t": "words here",
               "v": [1, 0], "loc": [1.5, 2.5], "expires_at": 0})");
  ASSERT_TRUE(create_index(*f.c, "f"));
  ASSERT_TRUE(create_composite_index(*f.c, {"a", "b"}));
  ASSERT_TRUE(create_index(*f.c, "a_b"));
  ASSERT_TRUE(create_index(*f.c, "_text"));
  ASSERT_TRUE(create_text_index(*f.c, {"t"}));
  ASSERT_TRUE(create_vector_index(*f.c, "v", 2, VectorMetric::Cosine));
}

TEST(IndexDrop, EveryKindInOrderWithItsFile) {
  IndexFixture f(true);
  build_every_kind(f);
  // A failed ASSERT inside the helper returns only from the helper, so the test has to stop itself
  // here.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // Kinds come in a fixed order, and field indexes sort by name within theirs: '_' is below 'a' in
  // ASCII, so _text leads.
  ASSERT_EQ(catalogue_names(*f.c),
            (std::vector<std::string>{"_text:field", "a_b:field", "f:field", "a_b:composite",
                                      "_text:text", "_vec_v:vector", "_geo_loc:geo",
                                      "expires_at_ttl:ttl"}));
  for (const char* file :
       {"._text.mfidx", ".a_b.mfidx", ".f.mfidx", ".a_b.mcidx", ".mtidx", ".loc.geoidx"}) {
    ASSERT_TRUE(f.has_file(file)) << file;
  }
  struct Step {
    std::string name;
    std::string error;      // empty: dropped
    size_t left;            // catalogue entries afterwards
    std::string gone_file;  // the file that goes with it
    std::string kept_file;  // a file of the same stem that stays
  };
  // The steps depend on each other: eight entries at the start, one fewer after each successful
  // drop, and the same count after a refusal.
  const std::vector<Step> steps = {
      // A field index named like the composite is found first.
      {"a_b", "", 7, ".a_b.mfidx", ".a_b.mcidx"},
      {"a_b", "", 6, ".a_b.mcidx", ""},
      {"a_b", "index not found: a_b", 6, "", ""},
      // A field index named "_text" goes before the text index.
      {"_text", "", 5, "._text.mfidx", ".mtidx"},
      {"_text", "", 4, ".mtidx", ""},
      {"_text", "index not found: _text", 4, "", ""},
      {"_vec_w", "index not found: _vec_w", 4, "", ""},
      {"_vec_v", "", 3, "", ""},
      {"_vec_v", "index not found: _vec_v", 3, "", ""},
      {"_geo_loc", "", 2, ".loc.geoidx", ""},
      {"expires_at_ttl", "", 1, "", ""},
      {"expires_at_ttl", "index not found: expires_at_ttl", 1, "", ""},
      {"ab", "index not found: ab", 1, "", ""},
      {"", "index not found: ", 1, "", ""},
      {"f", "", 0, ".f.mfidx", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = drop_index(*f.c, s.name);
    if (s.error.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), s.error);
    }
    EXPECT_EQ(catalogue_names(*f.c).size(), s.left);
    // The file was rewritten to the same list.
    const std::string idx = f.idx_text();
    size_t listed = 0;
    for (size_t at = idx.find("\"name\":"); at != std::string::npos;
         at = idx.find("\"name\":", at + 1)) {
      ++listed;
    }
    EXPECT_EQ(listed, s.left);
    if (!s.gone_file.empty()) {
      EXPECT_FALSE(f.has_file(s.gone_file));
    }
    if (!s.kept_file.empty()) {
      EXPECT_TRUE(f.has_file(s.kept_file));
    }
  }
  EXPECT_EQ(catalogue_names(*f.c), std::vector<std::string>{});
  EXPECT_EQ(f.idx_text(), R"({"version":1,"indexes":[]})");
  // Nothing comes back at the next open.
  f.reopen();
  EXPECT_EQ(catalogue_names(*f.c), std::vector<std::string>{});
}

// The drops run from inside the build: with a chunk of 4 and ten documents the hook gets its turn
// before the index is published.
TEST(IndexDrop, AFieldIndexBeingBuiltIsNeverMatched) {
  IndexFixture f(false);
  for (uint64_t id = 1; id <= 10; ++id) f.put(id, R"({"v": 1})");
  std::vector<std::string> errors;
  set_index_build_chunk_for_testing(4, [&] {
    // The second name starts with a NUL byte, so its length of 11 is given; built from the bare
    // literal it would be an empty string.
    for (std::string name : {std::string("v"), std::string("\0building:v", 11)}) {
      auto r = drop_index(*f.c, name);
      errors.push_back(r ? "dropped" : r.error().display());
    }
  });
  ASSERT_TRUE(create_index(*f.c, "v"));
  // The hook refers to locals of this test and must be gone before they are.
  set_index_build_chunk_for_testing(0, nullptr);
  // Without this check, a hook that never ran would leave the loop below with nothing to compare.
  ASSERT_FALSE(errors.empty());
  for (size_t i = 0; i < errors.size(); i += 2) {
    EXPECT_EQ(errors[i], "index not found: v");
    // The length is 17 bytes of message plus the 11 of the name, again because of the embedded
    // NUL.
    EXPECT_EQ(errors[i + 1], std::string("index not found: \0building:v", 28));
  }
  IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
  EXPECT_EQ(published_index(locks, "v")->count_eq(IndexValue::integer(1)), 10u);
}

TEST(IndexDrop, FailedCatalogueRewriteKeepsTheIndexAndItsFile) {
  IndexFixture f(true);
  build_every_kind(f);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string idx = f.idx_text();
  const auto names = catalogue_names(*f.c);
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  // Armed only after the indexes are built, so that the failure meets the drops and not the setup.
  // The catalogue is written to c.idx.tmp and renamed over c.idx, as the expected error shows, so
  // a failed rename leaves the old list in place.
  fault->fail_from(fs::FaultFs::Op::Rename, 1, ENOSPC);
  // Here a_b reaches the field index, which is found before the composite of that name.
  for (const char* name : {"f", "a_b", "_vec_v", "_geo_loc", "expires_at_ttl"}) {
    auto r = drop_index(*f.c, name);
    ASSERT_FALSE(r) << name;
    const std::string idx_file = (f.dir / "c.idx").string();
    EXPECT_EQ(r.error().display(), "io error: " + idx_file + ".tmp -> " + idx_file +
                                       ": No space left on device (os error 28)");
  }
  fs::install(nullptr);
  EXPECT_EQ(f.idx_text(), idx);
  EXPECT_EQ(catalogue_names(*f.c), names);
  for (const char* file : {".f.mfidx", ".a_b.mfidx", ".mtidx", ".loc.geoidx"}) {
    EXPECT_TRUE(f.has_file(file)) << file;
  }
  // The index put back is the one that was there, kept current by later writes as before.
  IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
  EXPECT_EQ(published_index(locks, "f")->eq_ids(IndexValue::integer(1)), IdSet{1});
}

TEST(IndexDrop, DroppedIndexCanBeBuiltAgain) {
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first);
    IndexFixture f(disk_first);
    f.put(1, R"({"a": 1, "b": 1, "t": "apple", "v": [1]})");
    // Unique at first, so that the rebuild below can tell a leftover uniqueness rule from a fresh
    // check of the stored documents.
    ASSERT_TRUE(create_unique_index(*f.c, "a"));
    ASSERT_TRUE(create_composite_index(*f.c, {"a", "b"}));
    ASSERT_TRUE(create_text_index(*f.c, {"t"}));
    ASSERT_TRUE(create_vector_index(*f.c, "v", 1, VectorMetric::Euclidean));
    for (const char* name : {"a", "a_b", "_text", "_vec_v"}) ASSERT_TRUE(drop_index(*f.c, name));
    // put() goes straight to the store, past unique checks and index upkeep. Document 2 can
    // therefore repeat a = 1, and it appears in the results below only if the new builds read it
    // from the store.
    f.put(2, R"({"a": 1, "b": 2, "t": "pear", "v": [2]})");
    // A unique index over what is now a duplicate cannot come back; a plain one can.
    EXPECT_FALSE(create_unique_index(*f.c, "a"));
    EXPECT_TRUE(create_index(*f.c, "a"));
    EXPECT_TRUE(create_composite_index(*f.c, {"a", "b"}));
    EXPECT_TRUE(create_text_index(*f.c, {"t"}));
    EXPECT_TRUE(create_vector_index(*f.c, "v", 1, VectorMetric::Euclidean));
    auto pear = text_search(*f.c, "pear", 5);
    ASSERT_TRUE(pear);
    ASSERT_EQ(pear->size(), 1u);
    // Document 2 is at distance 0 from the query and document 1 at distance 1, so a limit of one
    // must return document 2.
    auto near = vector_search(*f.c, "v", std::vector<float>{2}, 1);
    ASSERT_TRUE(near);
    EXPECT_EQ(*near->at(0).get("_id")->as_u64(), 2u);
    IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared, .composite = Hold::Shared});
    EXPECT_EQ(published_index(locks, "a")->eq_ids(IndexValue::integer(1)), (IdSet{1, 2}));
    // The two documents share a but differ in b, giving the separate composite keys (1, 1) and (1,
    // 2).
    EXPECT_EQ(locks.composites().at(0).entries().size(), 2u);
  }
}

}  // namespace
}  // namespace talvo
