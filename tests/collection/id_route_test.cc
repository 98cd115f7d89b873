// The id route: every operation that takes it (find, find-one, count, update, update-one, delete,
// delete-one) answers a table of "_id" filters exactly as the scan does, in both storage layouts:
// the same documents in the same order, counts, written ids and documents, stored state and log.
// The scan is the same operation with the route switched off on a collection without indexes;
// the route runs on a twin with field indexes (one on "_id" itself), which it must win over.
#include "collection/id_route.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "collection/find_one_delete.h"
#include "read_fixture.h"
#include "storage/document.h"
#include "test_util.h"

namespace talvo::testing {
namespace {

// Stored above 2^63, so its "_id" reads back as the float 2^63 (ids round to multiples of 2048).
constexpr uint64_t kHighId = (uint64_t{1} << 63) + 1000;

// Switches the route off for one scope.
struct ScanOnly {
  ScanOnly() { set_id_route_enabled_for_testing(false); }
  ~ScanOnly() { set_id_route_enabled_for_testing(true); }
  ScanOnly(const ScanOnly&) = delete;
  ScanOnly& operator=(const ScanOnly&) = delete;
};

// A collection in one storage layout in the fixture's folder, with its write-ahead log, holding
// ids 1..24 without 5 and 12, plus kHighId and 2^64 - 1. `indexed`: field indexes on "a"
// (memory) and "_id" (paged).
struct RouteDb : ReadFixture {
  RouteDb(bool disk_first, bool indexed) {
    StorageOptions o;
    o.disk_first = disk_first;
    o.compress = false;
    auto store = open_btree_store("c", dir.path(), nullptr, o);
    EXPECT_TRUE(store.has_value());
    auto wal = Wal::open(dir / "c.wal");
    EXPECT_TRUE(wal.has_value());
    Collection::Parts parts;
    parts.store = std::move(*store);
    parts.name = "c";
    parts.data_dir = dir.path();
    parts.wal = std::move(*wal);
    c = Collection::assemble(std::move(parts));
    c->set_wal_no_sync(true);  // the log's contents are compared, not its durability
    for (uint64_t id = 1; id <= 24; ++id) put(id, doc(id));
    put(kHighId, doc(25));
    put(UINT64_MAX, doc(26));
    remove(5);
    remove(12);
    if (indexed) {
      add_field_index("a", FieldMode::Memory);
      add_field_index("_id", FieldMode::Paged);
    }
  }

  // "a" repeats every 4 documents (sort ties), "tags" is an array (a sort path through it reads
  // differently in the top-K keys and the full sort), "loc" a point.
  static JsonValue doc(uint64_t n) {
    return json(fmt::format(
        R"({{"_version":1,"a":{},"s":"{}","tags":[{},{}],"loc":[{},{}],"n":{}}})", n % 4,
        static_cast<char>('p' + n % 3), n % 3, n % 5, n % 7, static_cast<int>(n % 3) - 1, n));
  }

  // Every stored document, and every logged operation, as text.
  std::string state() const {
    std::string out;
    for (uint64_t id : c->store().list_ids()) {
      auto bytes = c->store().get_bytes(id);
      auto d = decode_document(bytes.value_or(""));
      out += fmt::format("{}={} ", id, d ? to_json_compact(*d) : "?");
    }
    out += "| log:";
    auto ops = c->wal()->replay();
    EXPECT_TRUE(ops.has_value());
    for (const WalOp& op : ops.value_or(std::vector<WalOp>{})) {
      auto d = decode_document(op.doc);
      out += fmt::format(" {}:{}:{}", static_cast<int>(op.kind), op.doc_id,
                         op.doc.empty() ? ""
                         : d            ? to_json_compact(*d)
                                        : "?");
    }
    return out;
  }
};

std::string docs_text(const std::vector<SharedDocument>& docs) {
  std::string out;
  for (const SharedDocument& d : docs) out += to_json_compact(*d) + " ";
  return out;
}

std::string error_text(const EngineError& e) { return "error: " + e.display(); }

// The table: "_id" alone, of every other type, with other conditions, $in with missing,
// duplicate and mixed values, nested $and members and several "_id" conditions together.
const char* const kFilters[] = {
    R"({"_id":3})",
    R"({"_id":5})",  // removed
    R"({"_id":3.0})",
    R"({"_id":"3"})",
    R"({"_id":-1})",
    R"({"_id":-0.0})",
    R"({"_id":1.5})",
    R"({"_id":null})",
    R"({"_id":true})",
    R"({"_id":{"k":3}})",
    R"({"_id":[3]})",
    R"({"_id":"2024-01-03"})",
    R"({"_id":18446744073709551616})",  // 2^64: 2^64 - 1 rounds to it
    R"({"_id":18446744073709551615})",
    R"({"_id":9223372036854775808})",   // 2^63: kHighId rounds to it
    R"({"_id":9223372036854776808})",   // kHighId itself, read as the same float
    R"({"_id":36893488147419103232})",  // 2^65
    R"({"_id":1e400})",
    R"({"_id":{"$eq":7}})",
    R"({"_id":{"$eq":7.0},"a":3})",
    R"({"_id":7,"a":0})",
    R"({"_id":{"$in":[4,5,4,9,100,4.0,2,9]}})",
    R"({"_id":{"$in":[2,2.0,"2",null,3.5,-4,11,[11],{"x":1},9223372036854775808]}})",
    R"({"_id":{"$in":[]}})",
    R"({"_id":{"$in":[1,2,3,4,6,7,8]},"a":{"$gte":1}})",
    R"({"$and":[{"_id":{"$in":[1,2,3,4,6,8,10]}},{"a":{"$in":[0,2]}}]})",
    R"({"$and":[{"$and":[{"_id":{"$in":[1,2,3,6]}}]}],"_id":{"$in":[2,3,6,7]}})",
    R"({"_id":{"$in":[1,2,3,4],"$gt":2}})",
    R"({"_id":{"$in":[2,3,4,5,6]},"$or":[{"a":2},{"s":"p"}]})",
    R"({"_id":{"$in":[1,2,3,4,6,7,8,9,10,11,13,14]},"tags":{"$elemMatch":{"$gte":4}}})",
};

FindOptions opts(std::optional<SortSpec> sort, std::optional<uint64_t> skip,
                 std::optional<uint64_t> limit) {
  return FindOptions{std::move(sort), skip, limit};
}

// Find options of each kind of plan the scan would choose: none, an early stop, skip, a stable
// sort, top-K selections (ties, a descending first key, a path through an array), limit 0.
const std::vector<FindOptions>& find_options() {
  static const std::vector<FindOptions> all = {
      opts(std::nullopt, std::nullopt, std::nullopt),
      opts(std::nullopt, std::nullopt, 2),
      opts(std::nullopt, 1, 3),
      opts(std::nullopt, std::nullopt, 0),
      opts(SortSpec{{"a", false}}, std::nullopt, std::nullopt),
      opts(SortSpec{{"a", true}}, 1, std::nullopt),
      opts(SortSpec{{"a", true}}, std::nullopt, 3),
      opts(SortSpec{{"a", false}, {"s", true}}, 1, 2),
      opts(SortSpec{{"tags.1", false}}, std::nullopt, 4),
      opts(SortSpec{{"tags.1", true}}, std::nullopt, std::nullopt),
      opts(SortSpec{}, std::nullopt, 2),
      opts(SortSpec{{"a", false}}, std::nullopt, 0),
  };
  return all;
}

std::string find_text(const Collection& c, const JsonValue& filter, const FindOptions& o,
                      FindPlan* plan) {
  auto r = c.find_shared(filter, o, plan);
  return r ? docs_text(*r) : error_text(r.error());
}

std::string count_text(const Collection& c, const JsonValue& filter, CountRoute* route) {
  auto r = count_matching(c, filter, route);
  return r ? std::to_string(*r) : error_text(r.error());
}

std::string find_one_text(const Collection& c, const JsonValue& filter) {
  auto r = collection_find_one(c, filter);
  if (!r) return error_text(r.error());
  return *r ? to_json_compact(**r) : "none";
}

class IdRoute : public ::testing::TestWithParam<bool> {};

TEST_P(IdRoute, ReadsAnswerAsTheScanDoes) {
  RouteDb scan(GetParam(), false);
  RouteDb route(GetParam(), true);
  std::vector<const char*> filters(std::begin(kFilters), std::end(kFilters));
  // A near condition without a geo index: the documents come nearest first.
  filters.push_back(R"({"_id":{"$in":[1,2,3,4,6,7,8,9]},"loc":{"$near":[0,0]}})");
  for (const char* text : filters) {
    SCOPED_TRACE(text);
    const JsonValue filter = json(text);
    for (size_t i = 0; i < find_options().size(); ++i) {
      SCOPED_TRACE(i);
      const FindOptions& o = find_options()[i];
      FindPlan scan_plan{}, route_plan{};
      std::string want;
      {
        ScanOnly off;
        want = find_text(*scan.c, filter, o, &scan_plan);
      }
      EXPECT_NE(scan_plan, FindPlan::IdRoute);
      EXPECT_EQ(find_text(*route.c, filter, o, &route_plan), want);
      EXPECT_EQ(route_plan, FindPlan::IdRoute);
    }
    CountRoute scan_count{}, route_count{};
    std::string want_count, want_one;
    {
      ScanOnly off;
      want_count = count_text(*scan.c, filter, &scan_count);
      want_one = find_one_text(*scan.c, filter);
    }
    EXPECT_NE(scan_count, CountRoute::IdRoute);
    EXPECT_EQ(count_text(*route.c, filter, &route_count), want_count);
    EXPECT_EQ(route_count, CountRoute::IdRoute);
    EXPECT_EQ(find_one_text(*route.c, filter), want_one);
  }
  // A route read that found documents leaves nothing behind (it only fills the cache).
  EXPECT_EQ(route.state(), scan.state());
}

// The outcome of one write, then the collection's documents and log.
using Write = std::function<std::string(RouteDb&, const JsonValue&)>;

std::string update_outcome(Result<UpdateOutcome> r) {
  if (!r) return error_text(r.error());
  std::string out = "modified:";
  for (uint64_t id : r->modified_ids) out += fmt::format(" {}", id);
  return out + " events: " + docs_text(r->new_documents);
}

std::string delete_outcome(Result<DeleteOutcome> r) {
  if (!r) return error_text(r.error());
  std::string out = fmt::format("deleted {}:", r->deleted);
  for (const auto& [id, doc] : r->documents) out += fmt::format(" {}={}", id, to_json_compact(doc));
  return out;
}

TEST_P(IdRoute, WritesChangeWhatTheScanChanges) {
  const std::vector<std::pair<const char*, Write>> writes = {
      {"update",
       [](RouteDb& f, const JsonValue& q) {
         return update_outcome(f.c->apply_update(q, json(R"({"$inc":{"n":100}})"), false, true));
       }},
      {"update one",
       [](RouteDb& f, const JsonValue& q) {
         return update_outcome(f.c->apply_update(q, json(R"({"$set":{"z":1}})"), true, true));
       }},
      // Documents left equal are neither written nor counted.
      {"update to the same value",
       [](RouteDb& f, const JsonValue& q) {
         return update_outcome(f.c->apply_update(q, json(R"({"$set":{"a":1}})"), false, true));
       }},
      {"delete",
       [](RouteDb& f, const JsonValue& q) {
         return delete_outcome(collection_delete(*f.c, q, false, true));
       }},
      {"delete one",
       [](RouteDb& f, const JsonValue& q) {
         return delete_outcome(collection_delete(*f.c, q, true, true));
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    for (const char* text : kFilters) {
      SCOPED_TRACE(text);
      const JsonValue filter = json(text);
      RouteDb scan(GetParam(), false);
      RouteDb route(GetParam(), true);
      std::string want;
      {
        ScanOnly off;
        want = write(scan, filter);
        want += " | " + scan.state();
      }
      std::string got = write(route, filter);
      got += " | " + route.state();
      EXPECT_EQ(got, want);
    }
  }
}

// What the route fetches is the document as it stands: gone once deleted, new once updated,
// whether the cache held it or not.
TEST_P(IdRoute, SeesEachWriteAtOnce) {
  RouteDb f(GetParam(), true);
  const JsonValue by_id = json(R"({"_id":{"$in":[3,4]}})");
  ASSERT_EQ(f.c->find(by_id, {})->size(), 2u);  // both now cached

  auto deleted = collection_delete(*f.c, json(R"({"_id":3})"), false, false);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->deleted, 1u);
  FindPlan plan{};
  auto found = f.c->find_shared(by_id, {}, &plan);
  EXPECT_EQ(plan, FindPlan::IdRoute);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(id_of((*found)[0]), 4u);
  EXPECT_EQ(count_matching(*f.c, json(R"({"_id":3})")), 0u);
  EXPECT_EQ(*collection_find_one(*f.c, json(R"({"_id":3})")), std::nullopt);
  // Deleting it again finds nothing to delete and logs nothing more.
  EXPECT_EQ(collection_delete(*f.c, json(R"({"_id":3})"), true, false)->deleted, 0u);
  EXPECT_EQ(f.c->wal()->replay()->size(), 1u);

  auto updated = f.c->apply_update(json(R"({"_id":4})"), json(R"({"$set":{"a":9}})"), true, false);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->modified_ids, std::vector<uint64_t>{4});
  auto one = collection_find_one(*f.c, json(R"({"_id":4,"a":9})"));
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->get("_version")->as_u64(), 2u);
  EXPECT_EQ(count_matching(*f.c, json(R"({"_id":4,"a":0})")), 0u);
  EXPECT_EQ(f.c->find(json(R"({"_id":{"$in":[3,4]},"a":9})"), {})->size(), 1u);

  // The same after the cache lost them: the store's bytes are read.
  f.c->doc_cache().cache->remove(4, f.c->doc_cache().collection_key);
  EXPECT_EQ(f.c->find(json(R"({"_id":{"$in":[3,4]},"a":9})"), {})->size(), 1u);
  EXPECT_EQ(count_matching(*f.c, json(R"({"_id":{"$in":[3,4]}})")), 1u);
}

// The route reads only the listed documents: a damaged record elsewhere, which fails every scan
// that decodes it, does not touch an answer by "_id".
TEST_P(IdRoute, ReadsOnlyTheListedDocuments) {
  RouteDb f(GetParam(), false);
  auto damaged = f.c->store().encode(std::string("\x07 not a stored document", 23));
  ASSERT_TRUE(damaged.has_value());
  ASSERT_TRUE(f.c->store().put(1, std::move(*damaged)).has_value());
  f.c->doc_cache().cache->remove(1, f.c->doc_cache().collection_key);

  const JsonValue q = json(R"({"_id":{"$in":[2,3]}})");
  {
    ScanOnly off;
    EXPECT_FALSE(collection_find_one(*f.c, q).has_value());
    EXPECT_FALSE(f.c->find_shared(q, opts(std::nullopt, std::nullopt, 1)).has_value());
    EXPECT_FALSE(f.c->apply_update(q, json(R"({"$set":{"z":1}})"), false, false).has_value());
    EXPECT_FALSE(collection_delete(*f.c, q, true, false).has_value());
  }
  EXPECT_EQ((*collection_find_one(*f.c, q))->get("_id")->as_u64(), 2u);
  EXPECT_EQ(f.c->find_shared(q, opts(std::nullopt, std::nullopt, 1))->size(), 1u);
  EXPECT_EQ(f.c->apply_update(q, json(R"({"$set":{"z":1}})"), false, false)->modified_ids,
            (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(collection_delete(*f.c, q, true, false)->deleted, 1u);
  EXPECT_EQ(count_matching(*f.c, q), 1u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, IdRoute, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "DiskFirst" : "Memory";
                         });

}  // namespace
}  // namespace talvo::testing
