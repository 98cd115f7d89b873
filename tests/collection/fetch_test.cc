#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "collection/collection.h"
#include "read_fixture.h"
#include "test_util.h"

namespace talvo {
namespace {

using testing::json;
using testing::ReadFixture;

Filter compile(std::string_view text) { return *compile_filter(json(text)); }

bool cached(const Collection& c, uint64_t id) {
  return c.doc_cache().cache->get(id, c.doc_cache().collection_key) != nullptr;
}

void evict(Collection& c, uint64_t id) {
  c.doc_cache().cache->remove(id, c.doc_cache().collection_key);
}

// Puts raw stored bytes, bypassing the document codec.
void put_raw(Collection& c, uint64_t id, std::string bytes) {
  c.store().put(id, *c.store().encode(std::move(bytes)));
}

class Fetch : public ::testing::TestWithParam<bool> {};

TEST_P(Fetch, AbsentUndecodableAndCacheEffects) {
  ReadFixture f(GetParam());
  Collection& c = *f.c;
  f.put(1, json(R"({"v": 1, "arr": [1, 2]})"));
  f.put(2, json(R"({"v": 2})"));
  put_raw(c, 3, "\x07 not a stored document");
  for (uint64_t id : {1, 2}) evict(c, id);
  const Filter v1 = compile(R"({"v": 1})");

  // Absent and undecodable ids are absent to both reads; nothing is cached for them.
  for (uint64_t id : {3, 99}) {
    EXPECT_EQ(c.get_doc(id), nullptr) << id;
    EXPECT_EQ(fetch_filtered_record(c, v1, id), nullptr) << id;
    EXPECT_EQ(fetch_filtered_record(c, Filter::match_all(), id), nullptr) << id;
  }

  // A raw no-match is neither decoded nor cached; get_doc caches.
  EXPECT_EQ(fetch_filtered_record(c, v1, 2), nullptr);
  EXPECT_FALSE(cached(c, 2));
  ASSERT_NE(c.get_doc(2), nullptr);
  EXPECT_TRUE(cached(c, 2));

  // A raw match is decoded and cached.
  auto d1 = fetch_filtered_record(c, v1, 1);
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(*d1->get("v")->as_i64(), 1);
  EXPECT_TRUE(cached(c, 1));

  // An undecided raw test ($size) that then fails still leaves the document cached.
  evict(c, 1);
  EXPECT_EQ(fetch_filtered_record(c, compile(R"({"arr": {"$size": 3}})"), 1), nullptr);
  EXPECT_TRUE(cached(c, 1));
  EXPECT_NE(fetch_filtered_record(c, compile(R"({"arr": {"$size": 2}})"), 1), nullptr);

  // The stored bytes are tested even when a version is cached: a cached copy that would match
  // does not make a stored document that does not match come back.
  c.doc_cache().cache->put(2, c.doc_cache().collection_key,
                           std::make_shared<const JsonValue>(json(R"({"_id": 2, "v": 1})")));
  EXPECT_EQ(fetch_filtered_record(c, v1, 2), nullptr);
  // ... and a cached version that does not match the filter is not returned either (the stored
  // bytes are newer than the cache while a writer is between the two).
  EXPECT_EQ(fetch_filtered_record(c, compile(R"({"v": 2})"), 2), nullptr);

  // Hits and misses are counted on the collection's handle.
  const uint64_t hits = c.doc_cache().hits, misses = c.doc_cache().misses;
  evict(c, 2);
  c.get_doc(2);
  c.get_doc(2);
  EXPECT_EQ(c.doc_cache().misses - misses, 1u);
  EXPECT_EQ(c.doc_cache().hits - hits, 1u);
}

// A batch that bypasses the cache gives what the cached batch gives (absent, undecodable and
// raw no-match records null, a record too large to decode in place decoded from a copy) without
// looking into the cache or filling it, and each document it returns is held by `out` alone.
TEST_P(Fetch, BypassBatchAnswersAsTheCachedOneWithoutTheCache) {
  ReadFixture f(GetParam());
  Collection& c = *f.c;
  for (uint64_t id = 1; id <= 6; ++id) f.put(id, json(R"({"v": )" + std::to_string(id % 2) + "}"));
  JsonValue big = json(R"({"v": 1})");
  big.as_object().set("s", std::string(70 * 1024, 'q'));
  f.put(7, big);
  put_raw(c, 8, "\x07 not a stored document");
  const std::vector<uint64_t> ids = {1, 2, 3, 4, 5, 6, 7, 8, 99};
  for (uint64_t id : ids) evict(c, id);
  for (const char* text : {R"({"v": 1})", R"({"$nor": [{"v": 0}]})", "{}"}) {
    SCOPED_TRACE(text);
    const Filter filter = compile(text);
    const uint64_t lookups = c.doc_cache().hits + c.doc_cache().misses;
    std::vector<SharedDocument> bypassed;
    fetch_filtered_batch(c, filter, ids, bypassed, {}, {}, CacheUse::Bypass);
    EXPECT_EQ(c.doc_cache().hits + c.doc_cache().misses, lookups);
    for (uint64_t id : ids) EXPECT_FALSE(cached(c, id)) << id;
    std::vector<SharedDocument> filled;
    fetch_filtered_batch(c, filter, ids, filled);
    ASSERT_EQ(bypassed.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      const bool want = f.docs.contains(ids[i]) && filter_matches(filter, f.docs.at(ids[i]));
      ASSERT_EQ(bypassed[i] != nullptr, want);
      ASSERT_EQ(filled[i] != nullptr, want);
      if (!want) continue;
      EXPECT_EQ(*bypassed[i], f.docs.at(ids[i]));
      EXPECT_EQ(bypassed[i].use_count(), 1);
    }
    for (uint64_t id : ids) evict(c, id);
  }
}

// The batch read gives, position by position, what `get_doc` gives: number-heavy and mixed
// documents equal to the stored ones, whether they came from the cache or the store (a record too
// large to decode in place included), null for absent and undecodable ids; the misses it read
// are cached afterwards.
TEST_P(Fetch, BatchGetAnswersAsGetDocOfEachId) {
  ReadFixture f(GetParam());
  Collection& c = *f.c;
  JsonValue vector = JsonValue::array();
  for (int i = 0; i < 128; ++i) {
    // 32-bit values widened, as a float vector stores them, across the float layouts.
    const float x = static_cast<float>((i % 2 ? -1.0 : 1.0) * std::pow(10.0, i % 25 - 8) / 3.0);
    vector.as_array().push_back(JsonValue(static_cast<double>(x)));
  }
  vector.as_array().push_back(JsonValue(1e300 * 1e300));  // infinite: kept as null
  JsonValue vec_doc = JsonValue::object();
  vec_doc.as_object().set("label", "v");
  vec_doc.as_object().set("emb", vector);
  f.put(1, vec_doc);
  f.put(2, json(R"({"s": "x", "n": [1, -2, 3.5, 1e-7, 12345678901234567890], "o": {"b": true}})"));
  JsonValue big = json(R"({"v": 1})");
  big.as_object().set("s", std::string(70 * 1024, 'q'));
  f.put(3, big);
  f.put(4, json(R"({"v": 4})"));
  put_raw(c, 5, "\x07 not a stored document");
  evict(c, 1);
  evict(c, 3);
  ASSERT_NE(c.get_doc(4), nullptr);  // a hit among misses
  const std::vector<uint64_t> ids = {1, 99, 2, 3, 4, 5, 1};
  const std::vector<SharedDocument> got = c.get_docs(ids);
  ASSERT_EQ(got.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    const bool present = f.docs.contains(ids[i]);
    ASSERT_EQ(got[i] != nullptr, present);
    if (!present) continue;
    EXPECT_EQ(*got[i], f.docs.at(ids[i]));
    EXPECT_TRUE(cached(c, ids[i]));
    const SharedDocument one = c.get_doc(ids[i]);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(*one, *got[i]);
  }
  EXPECT_EQ(got[0]->get("emb")->as_array().back(), JsonValue());
  EXPECT_TRUE(c.get_docs({}).empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, Fetch, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "DiskFirst" : "Memory"; });

// A reader that read a document's bytes before a writer stored a new version (or removed it) and
// updated the cache must not put its old version back: later reads see the writer's version.
TEST(Fetch, StaleFillLosesToTheWriter) {
  enum class Write { Update, Remove };
  enum class Read { GetDoc, GetDocs, Filtered };
  for (Write write : {Write::Update, Write::Remove}) {
    for (Read read : {Read::GetDoc, Read::GetDocs, Read::Filtered}) {
      SCOPED_TRACE(::testing::Message()
                   << "write " << static_cast<int>(write) << " read " << static_cast<int>(read));
      ReadFixture f(true);
      Collection& c = *f.c;
      f.put(7, json(R"({"v": "old"})"));
      evict(c, 7);

      // The writer runs on its own thread while the reader waits between its read and its fill.
      std::atomic<int> fills{0};
      set_fetch_fill_hook_for_testing([&](uint64_t id) {
        if (id != 7 || fills++ != 0) return;
        std::thread writer([&] {
          if (write == Write::Update) {
            f.put(7, json(R"({"v": "new"})"));
          } else {
            f.remove(7);
          }
        });
        writer.join();
      });
      const uint64_t id = 7;
      SharedDocument seen = read == Read::GetDoc ? c.get_doc(7)
                            : read == Read::GetDocs
                                ? c.get_docs(std::span(&id, 1)).front()
                                : fetch_filtered_record(c, compile(R"({"v": "old"})"), 7);
      set_fetch_fill_hook_for_testing(nullptr);
      EXPECT_EQ(fills.load(), 1);
      // The reader itself may return what it read before the write...
      ASSERT_NE(seen, nullptr);
      EXPECT_EQ(seen->get("v")->as_string(), "old");
      // ... but the cache holds the writer's version, and so does every later read.
      SharedDocument later = c.get_doc(7);
      if (write == Write::Update) {
        ASSERT_NE(later, nullptr);
        EXPECT_EQ(later->get("v")->as_string(), "new");
      } else {
        EXPECT_EQ(later, nullptr);
        EXPECT_FALSE(cached(c, 7));
      }
    }
  }
}

TEST(Fetch, FillWithoutAWriterCaches) {
  ReadFixture f;
  f.put(1, json(R"({"v": 1})"));
  evict(*f.c, 1);
  std::atomic<int> fills{0};
  set_fetch_fill_hook_for_testing([&](uint64_t) { ++fills; });
  ASSERT_NE(f.c->get_doc(1), nullptr);
  set_fetch_fill_hook_for_testing(nullptr);
  EXPECT_EQ(fills.load(), 1);
  EXPECT_TRUE(cached(*f.c, 1));
}

TEST(SkipSharedDocs, Table) {
  std::vector<SharedDocument> docs;
  for (int i = 0; i < 4; ++i) docs.push_back(std::make_shared<const JsonValue>(JsonValue(i)));
  const struct {
    uint64_t n;
    std::vector<int64_t> want;
  } cases[] = {{0, {0, 1, 2, 3}}, {1, {1, 2, 3}}, {3, {3}}, {4, {}}, {UINT64_MAX, {}}};
  for (const auto& tc : cases) {
    std::vector<int64_t> got;
    for (const auto& d : skip_shared_docs(docs, tc.n)) got.push_back(*d->as_i64());
    EXPECT_EQ(got, tc.want) << tc.n;
  }
  // The dropped documents are released.
  std::weak_ptr<const JsonValue> first = docs[0];
  auto rest = skip_shared_docs(std::move(docs), 2);
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(rest.size(), 2u);
}

}  // namespace
}  // namespace talvo
