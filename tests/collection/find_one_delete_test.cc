// Find-one and delete on one collection: which document comes first (index order or smallest
// id), deletions against a model of the documents in both layouts and every field-index mode
// (no entry left for a deleted id), the first-match delete, paged pruning after 100/101
// deletions, and index entries removed for the document as stored at the write phase.
#include "collection/find_one_delete.h"

#include <gtest/gtest.h>

#include <random>

#include "query/query.h"
#include "read_fixture.h"

namespace talvo {
namespace {

using testing::FieldMode;
using testing::json;
using testing::ReadFixture;

std::optional<uint64_t> found_id(const Result<std::optional<JsonValue>>& r) {
  EXPECT_TRUE(r.has_value());
  if (!r || !*r) return std::nullopt;
  return (*r)->get("_id")->as_u64();
}

TEST(FindOne, OrderRules) {
  ReadFixture f;
  EXPECT_EQ(found_id(collection_find_one(*f.c, json("{}"))), std::nullopt);
  f.put(1, json(R"({"b": 5})"));
  f.put(2, json(R"({"b": 1})"));
  f.put(3, json(R"({"b": 3})"));
  f.put(4, json(R"({"c": 1})"));
  EXPECT_EQ(found_id(collection_find_one(*f.c, json("{}"))), 1u);
  EXPECT_EQ(found_id(collection_find_one(*f.c, json(R"({"b": {"$gt": 0}})"))), 1u);
  EXPECT_EQ(found_id(collection_find_one(*f.c, json(R"({"b": 9})"))), std::nullopt);
  for (FieldMode mode : {FieldMode::Memory, FieldMode::Mapped, FieldMode::Paged}) {
    SCOPED_TRACE(testing::mode_name(mode));
    ReadFixture g;
    for (const auto& [id, doc] : f.docs) g.put(id, doc);
    g.add_field_index("b", mode);
    // The index stream offers ids in key order: the first match is the smallest key.
    EXPECT_EQ(found_id(collection_find_one(*g.c, json(R"({"b": {"$gt": 0}})"))), 2u);
    EXPECT_EQ(found_id(collection_find_one(*g.c, json(R"({"b": {"$gt": 2}})"))), 3u);
    // No stream for an And holding an Or: the candidate set is walked in ascending id order,
    // and the residual test passes over id 2.
    EXPECT_EQ(found_id(collection_find_one(
                  *g.c, json(R"({"b": {"$gt": 0}, "$or": [{"b": 1, "c": 2}, {"b": 5}]})"))),
              1u);
    EXPECT_EQ(found_id(collection_find_one(
                  *g.c, json(R"({"b": {"$gt": 0}, "$or": [{"b": 1, "c": 2}, {"b": 3}]})"))),
              3u);
  }
  auto bad = collection_find_one(*f.c, json(R"({"b": {"$nope": 1}})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("invalid query: ")) << bad.error().display();
}

// Every id a field index holds must still be stored.
void expect_indexes_consistent(const ReadFixture& f) {
  IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
  for (const auto& [path, index] : locks.fields()) {
    for (uint64_t id : index.range_ids(RangeBound::unbounded(), RangeBound::unbounded())) {
      EXPECT_TRUE(f.docs.contains(id)) << path << " still files deleted id " << id;
    }
  }
}

TEST(Delete, MatchesAgainstAModel) {
  const std::vector<std::string> filters = {R"({"b": {"$gte": 5}})",
                                            R"({"a": null})",
                                            R"({"c": "p"})",
                                            R"({"$or": [{"b": 1}, {"c": "q"}]})",
                                            R"({"n.x": {"$exists": true}})",
                                            "{}"};
  for (bool disk_first : {false, true}) {
    for (std::optional<FieldMode> mode :
         {std::optional<FieldMode>(), std::optional(FieldMode::Memory),
          std::optional(FieldMode::Mapped), std::optional(FieldMode::Paged)}) {
      SCOPED_TRACE(std::string(disk_first ? "disk-first " : "memory ") +
                   (mode ? testing::mode_name(*mode) : "no index"));
      ReadFixture f(disk_first);
      std::mt19937_64 rng(7);
      for (uint64_t id = 1; id <= 300; ++id) f.put(id, testing::random_doc(rng));
      if (mode) {
        f.add_field_index("b", *mode);
        f.add_field_index("c", *mode);
      }
      for (const std::string& text : filters) {
        SCOPED_TRACE(text);
        auto filter = compile_filter(json(text));
        ASSERT_TRUE(filter.has_value());
        const std::vector<uint64_t> want = f.matching(*filter);
        auto r = collection_delete(*f.c, json(text), false, true);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->deleted, want.size());
        std::vector<uint64_t> got;
        for (const auto& [id, doc] : r->documents) {
          got.push_back(id);
          EXPECT_EQ(doc, f.docs.at(id));
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        for (uint64_t id : want) {
          EXPECT_FALSE(f.c->store().contains(id));
          EXPECT_EQ(f.c->get_doc(id), nullptr);
          f.docs.erase(id);
        }
        EXPECT_EQ(f.c->store().len(), f.docs.size());
        expect_indexes_consistent(f);
      }
    }
  }
}

TEST(Delete, FirstMatchOnly) {
  ReadFixture f;
  f.put(1, json(R"({"b": 5})"));
  f.put(2, json(R"({"b": 1})"));
  f.put(3, json(R"({"b": 3})"));
  auto none = collection_delete(*f.c, json(R"({"b": 7})"), true, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->deleted, 0u);
  // Without an index: the smallest matching id.
  auto r = collection_delete(*f.c, json(R"({"b": {"$gt": 0}})"), true, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->deleted, 1u);
  EXPECT_FALSE(f.c->store().contains(1));
  f.docs.erase(1);
  // With one: the first in index order.
  f.put(4, json(R"({"b": 0})"));
  f.add_field_index("b", FieldMode::Memory);
  r = collection_delete(*f.c, json(R"({"b": {"$gt": 0}})"), true, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->deleted, 1u);
  EXPECT_FALSE(f.c->store().contains(2));
  EXPECT_TRUE(f.c->store().contains(3));
  EXPECT_TRUE(f.c->store().contains(4));
}

// A large paged index keeps emptied keys in place; a deletion of more than 100 documents drops
// them.
TEST(Delete, PagedPruningAfterMoreThanAHundred) {
  ReadFixture f;
  constexpr uint64_t kDocs = 10250;  // above the size from which emptied entries stay
  for (uint64_t id = 1; id <= kDocs; ++id) {
    JsonValue doc = JsonValue::object();
    doc.as_object().set("k", id);
    f.put(id, std::move(doc));
  }
  f.add_field_index("k", FieldMode::Paged);
  auto empty_entries = [&] {
    IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
    uint64_t n = 0;
    for (const IndexEntry& e : locks.fields().at("k").entries()) n += e.ids.empty() ? 1 : 0;
    return n;
  };
  auto r = collection_delete(*f.c, json(R"({"k": {"$lte": 100}})"), false, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->deleted, 100u);
  EXPECT_EQ(empty_entries(), 100u);
  r = collection_delete(*f.c, json(R"({"k": {"$gt": 100, "$lte": 201}})"), false, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->deleted, 101u);
  EXPECT_EQ(empty_entries(), 0u);
}

// A change made between the selection and the removal: the entries of the document as it is
// stored then are removed, not those of the version selected.
TEST(Delete, RemovesTheEntriesOfTheStoredVersion) {
  for (FieldMode mode : {FieldMode::Memory, FieldMode::Paged}) {
    SCOPED_TRACE(testing::mode_name(mode));
    ReadFixture f;
    f.put(1, json(R"({"a": 1, "email": "old@x"})"));
    f.put(2, json(R"({"a": 2, "email": "other@x"})"));
    f.add_field_index("email", mode);
    set_delete_write_phase_hook_for_testing(
        [&] { f.put(1, json(R"({"a": 1, "email": "new@x"})")); });
    auto r = collection_delete(*f.c, json(R"({"a": 1})"), false, false);
    set_delete_write_phase_hook_for_testing(nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->deleted, 1u);
    IndexLocks locks = f.c->lock_indexes({.field = Hold::Shared});
    const FieldIndex& index = locks.fields().at("email");
    EXPECT_TRUE(index.eq_ids(IndexValue::from_json(json(R"("new@x")"))).empty());
    EXPECT_TRUE(index.eq_ids(IndexValue::from_json(json(R"("old@x")"))).empty());
    EXPECT_EQ(index.eq_ids(IndexValue::from_json(json(R"("other@x")"))), IdSet{2});
  }
}

}  // namespace
}  // namespace talvo
