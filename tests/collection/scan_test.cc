/*
 * Checks the two document orders (the bounded top-K heap and the full sort) and the parallel scans
 * that build on them. A hand-made table states where the two orders agree and where they differ.
 * The scans then run over random data in several storage modes and must give the answer of a plain
 * serial loop over the fixture's own copy of the documents. That reference ranks its matches
 * through the same top-K helper as the table test, so the table is what pins the order itself. The
 * last test reads through a listing taken before the store changed.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <random>

#include "collection/collection.h"
#include "read_fixture.h"
#include "test_util.h"

namespace talvo {
namespace {

using testing::json;
using testing::ReadFixture;

SharedDocument shared(std::string_view text) {
  return std::make_shared<const JsonValue>(json(text));
}

SortSpec sort_of(std::string path, bool descending = false) {
  return {SortField{std::move(path), descending}};
}

// The entry keeps a pointer to `sort`, not a copy, so the caller's SortSpec must outlive the entry
// and the heap holding it. The document must have an unsigned `_id`, since both lookups are
// dereferenced unchecked.
TopKEntry entry_of(const SharedDocument& d, const SortSpec& sort) {
  return {top_k_sort_keys(*d, sort), *d->get("_id")->as_u64(), &sort};
}

// The ids of `docs` ordered by the top-K order and by the full sort.
std::vector<uint64_t> top_k_order(const std::vector<SharedDocument>& docs, const SortSpec& sort) {
  TopKHeap heap;
  // With K equal to the number of documents nothing is pushed out, so the heap yields the complete
  // order rather than a prefix.
  for (const auto& d : docs) top_k_push(heap, entry_of(d, sort), docs.size());
  std::vector<uint64_t> ids;
  for (const TopKEntry& e : top_k_into_sorted(std::move(heap))) ids.push_back(e.id);
  return ids;
}
// Takes the list by value because the sort works in place; the caller's documents stay in
// collection order for later checks.
std::vector<uint64_t> full_sort_order(std::vector<SharedDocument> docs, const SortSpec& sort) {
  sort_documents(sort, docs);
  std::vector<uint64_t> ids;
  for (const auto& d : docs) ids.push_back(*d->get("_id")->as_u64());
  return ids;
}

// The orders of the two sorts on small hand-made lists (the documents are given in collection
// order).
TEST(SortOrders, Table) {
  struct Case {
    const char* name;
    std::vector<const char*> docs;
    SortSpec sort;
    // Expected ids, first to last, for each order.
    std::vector<uint64_t> top_k, full;
  };
  // Top-K breaks ties by id and the full sort by collection order. Descending flips the id
  // tie-break too: with documents listed as 5, 2, 9, the tied 5 and 2 come out as 2, 5 ascending
  // but 5, 2 descending. Missing and null tie with each other, which is why ids 5 and 6 swap in
  // the descending top-K only. For "items.0" the full sort sees 3, 1, 2 and gives ids 2, 3, 1,
  // while top-K sees equal keys and falls back to ids 1, 2, 3.
  const std::vector<Case> cases = {
      {"ties asc: smaller id first in top-K, collection order in the full sort",
       {R"({"_id": 5, "k": 1})", R"({"_id": 2, "k": 1})", R"({"_id": 9, "k": 0})"},
       sort_of("k"),
       {9, 2, 5},
       {9, 5, 2}},
      {"ties desc: larger id first in top-K",
       {R"({"_id": 5, "k": 1})", R"({"_id": 2, "k": 1})", R"({"_id": 9, "k": 0})"},
       sort_of("k", true),
       {5, 2, 9},
       {5, 2, 9}},
      {"missing and null before bool, number, date, string; after them descending",
       {R"({"_id": 1, "k": "s"})", R"({"_id": 2, "k": "2024-01-01"})", R"({"_id": 3, "k": 7})",
        R"({"_id": 4, "k": true})", R"({"_id": 5})", R"({"_id": 6, "k": null})"},
       sort_of("k"),
       {5, 6, 4, 3, 2, 1},
       {5, 6, 4, 3, 2, 1}},
      {"descending",
       {R"({"_id": 1, "k": "s"})", R"({"_id": 2, "k": "2024-01-01"})", R"({"_id": 3, "k": 7})",
        R"({"_id": 4, "k": true})", R"({"_id": 5})", R"({"_id": 6, "k": null})"},
       sort_of("k", true),
       {1, 2, 3, 4, 6, 5},
       {1, 2, 3, 4, 5, 6}},
      {"Int 2 equals Float 2.0; an overflowing number is Null",
       {R"({"_id": 1, "k": 2.0})", R"({"_id": 2, "k": 2})", R"({"_id": 3, "k": 1e400})",
        R"({"_id": 4, "k": 1.5})"},
       sort_of("k"),
       {3, 4, 1, 2},
       {3, 4, 1, 2}},
      {"arrays and objects sort as their compact JSON text",
       {R"({"_id": 1, "k": {"z": 1}})", R"({"_id": 2, "k": [2]})", R"({"_id": 3, "k": "[1]"})",
        R"({"_id": 4, "k": 9})"},
       sort_of("k"),
       {4, 3, 2, 1},
       {4, 3, 2, 1}},
      {"items.0: the element in the full sort, Null in top-K",
       {R"({"_id": 1, "items": [3]})", R"({"_id": 2, "items": [1]})",
        R"({"_id": 3, "items": [2]})"},
       sort_of("items.0"),
       {1, 2, 3},
       {2, 3, 1}},
      {"nested objects; second key breaks ties",
       {R"({"_id": 1, "n": {"x": 2}, "b": 1})", R"({"_id": 2, "n": {"x": 1}, "b": 5})",
        R"({"_id": 3, "n": {"x": 2}, "b": 0})"},
       {SortField{"n.x", true}, SortField{"b", false}},
       {3, 1, 2},
       {3, 1, 2}},
      {"an empty sort keeps the collection order (top-K: ascending ids)",
       {R"({"_id": 3})", R"({"_id": 1})", R"({"_id": 2})"},
       {},
       {1, 2, 3},
       {3, 1, 2}},
      {"pointer escapes: ~1 is '/', ~0 is '~'",
       {R"({"_id": 1, "a/b": 2, "a~b": 1})", R"({"_id": 2, "a/b": 1, "a~b": 2})"},
       sort_of("a~1b"),
       {1, 2},
       {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SharedDocument> docs;
    for (const char* d : c.docs) docs.push_back(shared(d));
    EXPECT_EQ(top_k_order(docs, c.sort), c.top_k);
    EXPECT_EQ(full_sort_order(docs, c.sort), c.full);
    // The comparator itself agrees with the full sort.
    for (size_t i = 0; i + 1 < c.full.size(); ++i) {
      // Looks a document up by id and dereferences the result, so each id in `full` must occur in
      // the case's documents.
      auto at = [&](uint64_t id) {
        return *std::find_if(docs.begin(), docs.end(),
                             [&](const auto& d) { return *d->get("_id")->as_u64() == id; });
      };
      // Asks only that the later document is not less than the earlier one, so neighbours with
      // equal keys pass as well.
      EXPECT_FALSE(document_sort_less(c.sort, at(c.full[i + 1]), at(c.full[i])));
    }
  }
}

TEST(TopK, SizeAndBoundedHeap) {
  // The two values add up. The result is at least 1, is UINT64_MAX when neither is given, and
  // saturates: 3 + (UINT64_MAX - 1) would otherwise wrap round to 1.
  EXPECT_EQ(top_k_size(5, 10), 15u);
  EXPECT_EQ(top_k_size(std::nullopt, 10), 10u);
  EXPECT_EQ(top_k_size(0, 0), 1u);
  EXPECT_EQ(top_k_size(std::nullopt, std::nullopt), UINT64_MAX);
  EXPECT_EQ(top_k_size(3, UINT64_MAX - 1), UINT64_MAX);

  // The heap never holds more than K entries and keeps the best ones.
  std::mt19937_64 rng(5);
  const SortSpec sort = sort_of("k");
  TopKHeap heap;
  std::vector<uint64_t> all;
  for (uint64_t id = 1; id <= 500; ++id) {
    // Only 50 distinct keys for 500 ids, so ties are certain and the id tie-break is exercised.
    const int64_t k = static_cast<int64_t>(rng() % 50);
    top_k_push(heap, TopKEntry{{IndexValue::integer(k)}, id, &sort}, 7);
    EXPECT_LE(heap.size(), 7u);
    // Packs key and id into one number whose plain order is key first, then id. Key 2 with id 7
    // becomes 2 * 2^32 + 7. Ids stay below 2^32, so they never spill into the key.
    all.push_back(static_cast<uint64_t>(k) << 32 | id);
  }
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> got;
  for (const TopKEntry& e : top_k_into_sorted(heap))
    got.push_back(static_cast<uint64_t>(e.keys[0].as_int()) << 32 | e.id);
  EXPECT_EQ(got, std::vector<uint64_t>(all.begin(), all.begin() + 7));
}

// The parallel scans against the plain answer on random data, also with ids listed out of order
// and ids that do not exist, and with the pool limited to one and two threads.
TEST(ParallelScans, MatchTheReference) {
  const char* filters[] = {
      "{}",
      R"({"a": {"$gte": 2}})",
      R"({"b": {"$in": [1, 3, 5]}, "c": "p"})",
      R"({"n.x": {"$exists": true}})",
      R"({"$or": [{"a": null}, {"b": {"$lt": 3}}]})",
      R"({"a": {"$size": 2}})",
      R"({"c": {"$regex": "^q"}})",
  };
  // One ascending key, one descending key, and two keys with mixed directions.
  const std::vector<SortSpec> sorts = {
      sort_of("a"), sort_of("b", true), {SortField{"n.x", false}, SortField{"c", true}}};
  // In memory; disk-first compressed (records decoded from the file); disk-first plain (records
  // tested in place through the file's map).
  for (const auto& [disk_first, compress] :
       {std::pair{false, false}, {true, true}, {true, false}}) {
    ReadFixture f(disk_first, compress);
    // Each storage mode has its own fixed seed, so the data differs between modes but repeats from
    // run to run.
    std::mt19937_64 rng(disk_first ? (compress ? 11 : 13) : 12);
    // Stored ids are the multiples of 3 from 3 to 1800, which leaves gaps for the scans to skip.
    for (uint64_t id = 1; id <= 600; ++id) f.put(id * 3, testing::random_doc(rng));
    // Steps of 7 hit a stored id every third time (30, 51, 72, up to 282), so 13 documents go and
    // the other calls name absent ids.
    for (uint64_t id = 30; id < 300; id += 7) f.remove(id);
    // Half the documents are read from the store, half come from the cache.
    for (uint64_t id = 0; id <= 1800; id += 2)
      f.c->doc_cache().cache->remove(id, f.c->doc_cache().collection_key);
    std::vector<uint64_t> ids;
    for (uint64_t id = 0; id <= 1850; ++id) ids.push_back(id);  // includes absent ids
    // Shuffled so that a scan returning ascending ids instead of the order of the list would fail.
    std::shuffle(ids.begin(), ids.end(), rng);
    // Here 0 means no limit is set, so that pass runs with TBB's default parallelism.
    for (size_t threads : {size_t{1}, size_t{0}}) {
      // The limit holds only while this object lives. Declaring it inside the loop lifts it before
      // the next pass.
      std::optional<tbb::global_control> limit;
      if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
      for (const char* text : filters) {
        SCOPED_TRACE(::testing::Message() << text << " threads " << threads);
        const Filter filter = *compile_filter(json(text));
        // The serial reference: walks the same shuffled list, so it fixes the expected order as
        // well as the set.
        std::vector<uint64_t> want_in_id_order;
        for (uint64_t id : ids)
          if (f.docs.contains(id) && filter_matches(filter, f.docs.at(id)))
            want_in_id_order.push_back(id);
        std::vector<uint64_t> got;
        for (const auto& d : parallel_fetch_filtered(*f.c, filter, ids))
          got.push_back(testing::id_of(d));
        EXPECT_EQ(got, want_in_id_order);
        EXPECT_EQ(parallel_count_filtered(*f.c, filter, ids), want_in_id_order.size());

        // Over the whole store as listed: ascending ids.
        const StoreListing listing = f.c->store().list_records();
        // Only the disk-first store lists record locations, one per id; in memory the list is
        // empty.
        EXPECT_EQ(listing.locations.size(), disk_first ? listing.ids.size() : 0);
        const std::vector<uint64_t> want_all = f.matching(filter);
        got.clear();
        for (const auto& d : parallel_fetch_filtered(*f.c, filter, listing))
          got.push_back(testing::id_of(d));
        EXPECT_EQ(got, want_all);
        EXPECT_EQ(parallel_count_filtered(*f.c, filter, listing), want_all.size());

        for (const SortSpec& sort : sorts) {
          std::vector<SharedDocument> matches;
          for (uint64_t id : want_in_id_order)
            matches.push_back(std::make_shared<const JsonValue>(f.docs.at(id)));
          // Ties are settled by id, so the shuffled order of `matches` has no effect on this
          // ranking.
          const std::vector<uint64_t> order = top_k_order(matches, sort);
          // 100000 exceeds the number of documents, so that round must return every match; the
          // `min` below keeps the expected range inside the vector.
          for (uint64_t k : {1, 10, 100000}) {
            std::vector<uint64_t> best;
            for (const TopKEntry& e :
                 top_k_into_sorted(parallel_top_k_scan(*f.c, filter, sort, k, ids)))
              best.push_back(e.id);
            EXPECT_EQ(best, std::vector<uint64_t>(
                                order.begin(), order.begin() + std::min<size_t>(k, order.size())))
                << "k " << k;
            // The listing holds exactly the ids that match here (want_all); same order.
            std::vector<SharedDocument> all_matches;
            for (uint64_t id : want_all)
              all_matches.push_back(std::make_shared<const JsonValue>(f.docs.at(id)));
            const std::vector<uint64_t> all_order = top_k_order(all_matches, sort);
            best.clear();
            for (const TopKEntry& e :
                 top_k_into_sorted(parallel_top_k_scan(*f.c, filter, sort, k, listing)))
              best.push_back(e.id);
            EXPECT_EQ(best, std::vector<uint64_t>(
                                all_order.begin(),
                                all_order.begin() + std::min<size_t>(k, all_order.size())))
                << "listed, k " << k;
          }
        }
      }
    }
  }
}

// A listing read after its documents changed: documents still come from the store's current
// bytes (a replaced or removed one is not returned as it was), and the cache never receives a
// document made from listed bytes.
TEST(ParallelScans, ListingOlderThanTheStore) {
  ReadFixture f(true);
  for (uint64_t id = 1; id <= 300; ++id) f.put(id, testing::int_doc({{"v", 1}}));
  // Taken before the two writes below, so for ids 5 and 7 it describes records that are no longer
  // current.
  const StoreListing listing = f.c->store().list_records();
  f.put(5, testing::int_doc({{"v", 2}}));
  f.remove(7);
  const DocCacheHandle& h = f.c->doc_cache();
  // Emptying the cache after the writes forces the scan to the store, and means a cached document
  // found later was put there by the scan.
  for (uint64_t id = 1; id <= 300; ++id) h.cache->remove(id, h.collection_key);

  const Filter v1 = *compile_filter(json(R"({"v": 1})"));
  const std::vector<SharedDocument> found = parallel_fetch_filtered(*f.c, v1, listing);
  std::vector<uint64_t> got;
  for (const auto& d : found) got.push_back(testing::id_of(d));
  // Expects 298 ids: 5 now has v 2 and 7 is gone.
  EXPECT_EQ(got, f.matching(v1));
  // Must come before the get_doc call below, so that nothing but the scan could have filled these
  // entries.
  EXPECT_EQ(cached_doc(*f.c, 5), nullptr);
  EXPECT_EQ(cached_doc(*f.c, 7), nullptr);
  const SharedDocument five = f.c->get_doc(5);
  ASSERT_NE(five, nullptr);
  // A normal read still gives the replaced document with v 2, not the listed one.
  EXPECT_EQ(*five, f.docs.at(5));
}

}  // namespace
}  // namespace talvo
