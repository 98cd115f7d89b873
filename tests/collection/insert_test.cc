// Single and bulk insert: ids and members, unique checks against the store and within a batch,
// record limits, what the log, the store, the indexes and the cache hold after success and
// after each kind of failure, and what a restart finds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collection/collection.h"
#include "crash_child.h"
#include "storage/document.h"
#include "test_util.h"
#include "util/fs_fault.h"

namespace talvo::testing {
namespace {

const std::unordered_set<uint64_t> kNoTx;

// A collection opened from files as the engine opens it (or an in-memory one), with the
// engine's side of a bulk insert.
struct Db {
  TempDir dir;
  StorageOptions options;
  bool in_memory = false;
  std::shared_ptr<Collection> c;

  explicit Db(bool disk_first = true, bool compress = false, bool memory_only = false)
      : in_memory(memory_only) {
    options.disk_first = disk_first;
    options.compress = compress;
    reopen();
  }

  // A restart: the collection is dropped without any flush and opened again from its files.
  void reopen() {
    c.reset();
    if (in_memory) {
      c = Collection::new_in_memory("c");
      return;
    }
    auto r = open_collection("c", dir.path(), nullptr, nullptr, options, kNoTx);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    c = *r;
  }

  // What the engine hands `insert_batch`: ids reserved at once, members set, documents encoded.
  std::vector<BatchRecord> prepare(const std::vector<JsonValue>& docs, bool keep = true) {
    const uint64_t first = c->next_id().fetch_add(docs.size());
    std::vector<BatchRecord> out;
    for (size_t i = 0; i < docs.size(); ++i) {
      JsonValue d = docs[i];
      set_insert_members(d.as_object(), first + i);
      BatchRecord r{first + i, *encode_document(d), std::nullopt};
      if (keep) r.document = std::move(d);
      out.push_back(std::move(r));
    }
    return out;
  }

  Result<std::vector<uint64_t>> batch(const std::vector<JsonValue>& docs, bool keep = true) {
    return c->insert_batch(prepare(docs, keep));
  }

  size_t logged() const {
    if (in_memory) return 0;
    auto w = Wal::open(dir / "c.wal");
    EXPECT_TRUE(w.has_value());
    auto e = w->read_entries();
    EXPECT_TRUE(e.has_value());
    return e ? e->size() : 0;
  }

  // Every stored document as it reads back, in compact JSON (member order shows).
  std::map<uint64_t, std::string> stored() const {
    std::map<uint64_t, std::string> out;
    for (uint64_t id : c->store().list_ids()) {
      out[id] = to_json_compact(*decode_document(*c->store().get_bytes(id)));
    }
    return out;
  }

  SharedDocument cached(uint64_t id) const {
    return c->doc_cache().cache->get(id, c->doc_cache().collection_key);
  }

  std::string file(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

std::vector<JsonValue> docs_of(std::initializer_list<std::string_view> texts) {
  std::vector<JsonValue> out;
  for (auto t : texts) out.push_back(json(t));
  return out;
}

std::vector<std::string> member_names(const JsonValue& doc) {
  std::vector<std::string> out;
  for (const auto& [name, value] : doc.as_object()) out.push_back(name);
  return out;
}

TEST(InsertMembers, IdAndVersionKeepTheirPlaces) {
  struct Case {
    std::string_view doc;
    std::vector<std::string> names;
  };
  for (const Case& k : std::vector<Case>{
           {R"({})", {"_id", "_version"}},
           {R"({"a": 1})", {"a", "_id", "_version"}},
           {R"({"_version": 7, "a": 1, "_id": "x"})", {"_version", "a", "_id"}},
           {R"({"_id": {"n": 1}, "b": 2})", {"_id", "b", "_version"}},
       }) {
    JsonValue d = json(k.doc);
    set_insert_members(d.as_object(), 42);
    EXPECT_EQ(member_names(d), k.names) << k.doc;
    EXPECT_EQ(to_json_compact(*d.get("_id")), "42") << k.doc;
    EXPECT_EQ(to_json_compact(*d.get("_version")), "1") << k.doc;
  }
}

// Ids, members, refusals of non-objects, and the cached form equal to the stored one, in both
// layouts and in memory.
TEST(Insert, IdsMembersAndCachedForm) {
  struct Layout {
    bool disk_first, memory_only;
  };
  for (Layout l : {Layout{true, false}, Layout{false, false}, Layout{false, true}}) {
    SCOPED_TRACE(l.disk_first ? "disk-first" : l.memory_only ? "in memory" : "memory layout");
    Db db(l.disk_first, false, l.memory_only);
    auto id = db.c->insert(json("{}"));
    ASSERT_TRUE(id.has_value()) << id.error().display();
    EXPECT_EQ(*id, 1u);
    for (std::string_view bad : {R"("s")", "1", "[1]", "true", "null"}) {
      auto r = db.c->insert(json(bad));
      ASSERT_FALSE(r.has_value()) << bad;
      EXPECT_EQ(r.error().display(), "document must be a JSON object");
    }
    // Refusals take no id.
    EXPECT_EQ(
        *db.c->insert(json(R"({"_version": 7, "b": 1.50, "_id": "x", "a": {"z": 1, "y": 2}})")),
        2u);
    const std::map<uint64_t, std::string> expected{
        {1, R"({"_id":1,"_version":1})"},
        {2, R"({"_id":2,"_version":1,"a":{"y":2,"z":1},"b":1.5})"},
    };
    EXPECT_EQ(db.stored(), expected);
    for (const auto& [i, text] : expected) {
      ASSERT_NE(db.cached(i), nullptr);
      EXPECT_EQ(to_json_compact(*db.cached(i)), text);
    }
    EXPECT_EQ(db.logged(), l.memory_only ? 0u : 2u);
    db.reopen();
    const std::map<uint64_t, std::string> none;
    EXPECT_EQ(db.stored(), l.memory_only ? none : expected);
  }
}

TEST(InsertBatch, IdsInOrderCachedAndLoggedOnce) {
  for (bool keep : {true, false}) {
    Db db;
    ASSERT_TRUE(db.c->insert(json(R"({"x": 0})")));
    auto ids = db.batch(docs_of({R"({"x": 1})", R"({"x": 2.0, "_id": "y"})", R"({})"}), keep);
    ASSERT_TRUE(ids.has_value()) << ids.error().display();
    EXPECT_EQ(*ids, (std::vector<uint64_t>{2, 3, 4}));
    EXPECT_EQ(*db.c->insert(json("{}")), 5u);
    const std::map<uint64_t, std::string> expected{{1, R"({"_id":1,"_version":1,"x":0})"},
                                                   {2, R"({"_id":2,"_version":1,"x":1})"},
                                                   {3, R"({"_id":3,"_version":1,"x":2.0})"},
                                                   {4, R"({"_id":4,"_version":1})"},
                                                   {5, R"({"_id":5,"_version":1})"}};
    EXPECT_EQ(db.stored(), expected);
    for (const auto& [i, text] : expected) {
      ASSERT_NE(db.cached(i), nullptr) << i;
      EXPECT_EQ(to_json_compact(*db.cached(i)), text);
    }
    EXPECT_EQ(db.logged(), 5u);

    // An empty batch writes nothing, not even a header.
    Db empty;
    EXPECT_EQ(empty.c->insert_batch({}), std::vector<uint64_t>{});
    EXPECT_EQ(empty.file("c.wal"), "");
    EXPECT_EQ(empty.file("c.bdat"), "");
  }
}

// Every refusal of a unique index leaves no log record, stores nothing and uses up its ids.
// Documents of a mebibyte each, inserted one by one and in batches and read back: the document
// cache, which holds 2048 entries per shard whatever their size, stays within its byte budget,
// and keeps the newest ones.
TEST(Insert, CacheStaysWithinItsByteBudgetUnderLargeDocuments) {
  Db db(false, false, /*memory_only=*/true);
  const DocCache& cache = *db.c->doc_cache().cache;
  const uint64_t budget = doc_cache_bytes();
  auto within = [&](uint64_t step) {
    for (size_t k = 0; k < 16; ++k) ASSERT_LE(cache.shard_bytes(k), budget / 16) << step;
    ASSERT_LE(cache.bytes(), budget) << step;
  };
  const std::string text(1 << 20, 'x');
  const size_t n = static_cast<size_t>(budget >> 20) + 32;  // well past the budget
  for (size_t i = 0; i < n; ++i) {
    JsonValue d = JsonValue::object();
    d.as_object().set("text", JsonValue(text));
    auto id = db.c->insert(std::move(d));
    ASSERT_TRUE(id.has_value()) << id.error().display();
    ASSERT_NE(db.cached(*id), nullptr);
    within(*id);
  }
  std::vector<JsonValue> batch;
  for (int i = 0; i < 24; ++i) {
    batch.push_back(JsonValue::object());
    batch.back().as_object().set("text", JsonValue(text));
  }
  auto ids = db.batch(batch);
  ASSERT_TRUE(ids.has_value()) << ids.error().display();
  within(ids->back());
  EXPECT_NE(db.cached(ids->back()), nullptr);
  for (uint64_t id = 1; id <= ids->back(); ++id) {
    ASSERT_NE(db.c->get_doc(id), nullptr) << id;
    within(id);
  }
}

TEST(Insert, UniqueViolationsLeaveNothing) {
  Db db;
  ASSERT_TRUE(create_unique_index(*db.c, "k"));
  ASSERT_TRUE(db.c->insert(json(R"({"k": 1})")));
  ASSERT_TRUE(db.c->insert(json(R"({"k": null})")));
  ASSERT_TRUE(db.c->insert(json(R"({"other": 1})")));
  ASSERT_TRUE(db.c->insert(json(R"({"other": 2})")));  // a missing field holds no key

  struct Case {
    std::vector<std::string_view> docs;  // one: a single insert
    bool refused;
  };
  const std::vector<Case> cases = {
      {{R"({"k": 1})"}, true},
      {{R"({"k": 1.0})"}, true},
      {{R"({"k": null})"}, true},
      {{R"({"k": 1.5})"}, false},
      {{R"({"k": 2})", R"({"k": 2.0})"}, true},    // within the batch, 1 vs 1.0
      {{R"({"k": "n"})", R"({"k": "n"})"}, true},  // within the batch
      {{R"({"k": 7})", R"({"k": null})"}, true},   // against a stored null
      {{R"({"k": 8})", R"({"k": 1.0})"}, true},    // against a stored 1
      {{R"({"j": 1})", R"({"j": 1})"}, false},     // both lack the field
      {{R"({"k": 3})", R"({"k": 4})"}, false},
  };
  for (const Case& k : cases) {
    std::string what;
    for (auto d : k.docs) what += std::string(d) + " ";
    SCOPED_TRACE(what);
    const auto before = db.stored();
    const size_t logged = db.logged();
    const uint64_t next = db.c->next_id_value();
    std::vector<JsonValue> docs;
    for (auto d : k.docs) docs.push_back(json(d));
    Result<void> r;
    if (docs.size() == 1) {
      auto id = db.c->insert(std::move(docs[0]));
      if (!id) r = fail(id.error());
    } else {
      auto ids = db.batch(docs);
      if (!ids) r = fail(ids.error());
    }
    // A refused write hands its ids back: nothing was logged under them.
    EXPECT_EQ(db.c->next_id_value(), k.refused ? next : next + k.docs.size());
    if (!k.refused) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(db.logged(), logged + k.docs.size());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "unique constraint violated: field 'k' value already exists");
    EXPECT_EQ(db.logged(), logged);
    EXPECT_EQ(db.stored(), before);
    for (uint64_t id = next; id < next + k.docs.size(); ++id) EXPECT_EQ(db.cached(id), nullptr);
  }
  // The index holds exactly what the store holds.
  EXPECT_EQ(*count_matching(*db.c, json(R"({"k": {"$gte": 0}})")), 4u);  // 1, 1.5, 3, 4
  db.reopen();
  EXPECT_EQ(*count_matching(*db.c, json(R"({"k": {"$gte": 0}})")), 4u);
  EXPECT_EQ(*count_matching(*db.c, json(R"({"j": 1})")), 2u);
}

std::string incompressible(size_t n) {
  std::mt19937_64 rng(7);
  std::string s(n, ' ');
  for (char& ch : s) ch = static_cast<char>(' ' + rng() % 95);
  return s;
}

// A record of 16 MiB or more cannot be stored: refused as the caller's mistake before the log, in
// both paths, with its ids handed back (the next insert gets the next id), and so absent after a
// restart.
TEST(Insert, RecordLimitRefusedBeforeTheLog) {
  Db db(true, true);
  const std::string big = incompressible(24u << 20);
  JsonValue doc = JsonValue::object();
  doc.as_object().set("big", JsonValue(big));
  const std::regex too_large(
      R"(io error: document too large: (\d+) bytes, the limit is 16777215 bytes)");
  auto single = db.c->insert(doc);
  ASSERT_FALSE(single.has_value());
  std::smatch m;
  const std::string single_text = single.error().display();
  ASSERT_TRUE(std::regex_match(single_text, m, too_large)) << single_text;
  EXPECT_GE(std::stoull(m[1]), 1u << 24);  // the stored (compressed) size
  EXPECT_EQ(single.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::InvalidInput);
  EXPECT_EQ(db.c->next_id_value(), 1u);
  auto batch = db.batch({json(R"({"a": 1})"), doc});
  ASSERT_FALSE(batch.has_value());
  const std::string batch_text = batch.error().display();
  EXPECT_TRUE(std::regex_match(batch_text, too_large)) << batch_text;
  EXPECT_EQ(db.logged(), 0u);
  EXPECT_EQ(*db.c->insert(json(R"({"a": 2})")), 1u);
  // Ids another write took meanwhile stay taken: only the last ones taken can go back.
  const uint64_t first = db.c->next_id().fetch_add(2);
  db.c->next_id().fetch_add(1);
  db.c->give_back_ids(first, 2);
  EXPECT_EQ(db.c->next_id_value(), first + 3);
  db.reopen();
  EXPECT_EQ(db.stored(), (std::map<uint64_t, std::string>{{1, R"({"_id":1,"_version":1,"a":2})"}}));
}

// A failed log write fails the insert and leaves store, indexes and cache as they were; so does
// a failed record-file write, which also takes the insert back from the log, so that the next
// open does not bring the refused documents back.
TEST(Insert, FailedWritesThroughTheFileGate) {
  // A batch without indexes takes another path (the cache fill beside the record write).
  for (auto [batch, indexed] : {std::pair{false, true}, {true, true}, {true, false}}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    SCOPED_TRACE(indexed ? "indexed" : "no index");
    Db db;
    if (indexed) ASSERT_TRUE(create_index(*db.c, "g"));
    ASSERT_TRUE(db.c->insert(json(R"({"g": 0})")));  // the log has its header from here on
    auto write = [&](std::vector<JsonValue> docs) -> Result<void> {
      if (!batch) {
        for (JsonValue& d : docs) {
          if (auto r = db.c->insert(std::move(d)); !r) return fail(r.error());
        }
        return {};
      }
      auto r = db.batch(docs);
      if (!r) return fail(r.error());
      return {};
    };
    auto fault = std::make_shared<fs::FaultFs>();
    fs::install(fault);

    fault->fail_nth(fs::FaultFs::Op::Write, 1, EIO);  // the log's
    const auto before = db.stored();
    auto r = write({json(R"({"g": 1})")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(db.stored(), before);
    EXPECT_EQ(db.cached(2), nullptr);
    EXPECT_EQ(*count_matching(*db.c, json(R"({"g": 1})")), 0u);

    fault->fail_nth(fs::FaultFs::Op::Write, 2, EIO);  // the log's, then the record file's
    const size_t logged = db.logged();
    r = write(batch ? docs_of({R"({"g": 2})", R"({"g": 3})", R"({"g": 4})"})
                    : docs_of({R"({"g": 2})"}));
    fs::install(nullptr);
    ASSERT_FALSE(r.has_value());
    const std::string shown = r.error().display();
    EXPECT_NE(shown.find((db.dir / "c.bdat").string()), std::string::npos) << shown;
    EXPECT_NE(shown.find("Input/output error (os error 5)"), std::string::npos) << shown;
    EXPECT_EQ(db.stored(), before);
    EXPECT_EQ(db.logged(), logged);
    EXPECT_EQ(db.cached(3), nullptr);
    EXPECT_EQ(*count_matching(*db.c, json(R"({"g": {"$gte": 2}})")), 0u);
    EXPECT_TRUE(db.c->flush_store().has_value());

    db.reopen();
    EXPECT_EQ(db.stored(), before);
    EXPECT_EQ(*count_matching(*db.c, json(R"({"g": {"$gte": 2}})")), 0u);
  }
}

std::vector<uint64_t> ids_of(const Result<std::vector<JsonValue>>& docs) {
  std::vector<uint64_t> out;
  EXPECT_TRUE(docs.has_value()) << docs.error().display();
  if (!docs) return out;
  for (const JsonValue& d : *docs) out.push_back(*d.get("_id")->as_u64());
  std::sort(out.begin(), out.end());
  return out;
}

// Both paths file a document in every index kind (a vector of the wrong size only stays out of
// its vector index).
TEST(Insert, FilesEveryIndexKind) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    Db db;
    ASSERT_TRUE(create_index(*db.c, "a"));
    ASSERT_TRUE(create_composite_index(*db.c, {"a", "b"}));
    ASSERT_TRUE(create_text_index(*db.c, {"t"}));
    ASSERT_TRUE(create_vector_index(*db.c, "v", 2, VectorMetric::Euclidean));
    {
      IndexLocks locks = db.c->lock_indexes({.geo = Hold::Exclusive});
      locks.geo_mut().insert_or_assign("loc", geo_index_empty());
    }
    const auto docs = docs_of({
        R"({"a": 1, "b": 2, "t": "quick brown fox", "v": [1, 0], "loc": [10, 20]})",
        R"({"a": 1, "b": 3, "t": "lazy fox", "v": [0, 1, 5], "loc": [50, 50]})",
        R"({"b": 2, "t": "dog", "v": [0, 1]})",
    });
    if (batch) {
      ASSERT_TRUE(db.batch(docs));
    } else {
      for (const JsonValue& d : docs) ASSERT_TRUE(db.c->insert(d));
    }
    FindPlan plan;
    auto found = db.c->find(json(R"({"a": 1})"), {});
    EXPECT_EQ(ids_of(found), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(ids_of(db.c->find(json(R"({"a": 1, "b": 2})"), {})), std::vector<uint64_t>{1});
    auto near = db.c->find_shared(json(R"({"loc": {"$geoWithin": {"$box": [[0, 0], [30, 30]]}}})"),
                                  {}, &plan);
    ASSERT_TRUE(near.has_value());
    EXPECT_EQ(plan, FindPlan::CandidateScan);
    ASSERT_EQ(near->size(), 1u);
    EXPECT_EQ(*(*near)[0]->get("_id")->as_u64(), 1u);
    EXPECT_EQ(ids_of(text_search(*db.c, "fox", 10)), (std::vector<uint64_t>{1, 2}));
    const float q[] = {1, 0};
    EXPECT_EQ(ids_of(vector_search(*db.c, "v", q, 10)), (std::vector<uint64_t>{1, 3}));
  }
}

// A geo index alone makes a batch above 1000 keep its documents, so every one is filed.
TEST(InsertBatch, GeoIndexAloneFilesALargeBatch) {
  Db db;
  db.c->set_wal_no_sync(true);
  {
    IndexLocks locks = db.c->lock_indexes({.geo = Hold::Exclusive});
    locks.geo_mut().insert_or_assign("loc", geo_index_empty());
  }
  std::vector<JsonValue> docs;
  for (int i = 0; i < 2000; ++i) {
    docs.push_back(json(fmt::format(R"({{"loc": [{}, {}]}})", i % 40 * 0.5, i / 40 * 0.5)));
  }
  ASSERT_TRUE(db.batch(docs, false));  // the batch decodes what it needs
  EXPECT_EQ(db.cached(1), nullptr);
  FindPlan plan;
  auto found = db.c->find_shared(json(R"({"loc": {"$geoWithin": {"$box": [[-1, -1], [30, 30]]}}})"),
                                 {}, &plan);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(plan, FindPlan::CandidateScan);
  EXPECT_EQ(found->size(), 2000u);
}

// Documents of about 300 bytes that compress.
std::vector<JsonValue> sample_docs(size_t n) {
  std::vector<JsonValue> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(json(fmt::format(
        R"({{"g": {}, "f": {}.5, "s": "{}", "tags": ["alpha", "beta", "gamma", "delta"]}})", i % 7,
        i, std::string(200, static_cast<char>('a' + i % 26)))));
  }
  return out;
}

// On both sides of each batch-size threshold (parallel compression from 256, no cache fill and
// a parallel memory insert above 1000) a batch stores the same bytes under the same ids as
// one-by-one inserts.
TEST(InsertBatch, ThresholdsGiveTheRecordsOfSingleInserts) {
  struct Case {
    size_t n;
    bool disk_first, compress, indexed;
  };
  for (const Case& k : std::vector<Case>{{255, true, true, false},
                                         {256, true, true, false},
                                         {1000, false, false, false},
                                         {1001, false, false, false},
                                         {1001, true, true, true}}) {
    SCOPED_TRACE(fmt::format("n={} disk_first={} indexed={}", k.n, k.disk_first, k.indexed));
    Db one(k.disk_first, k.compress), many(k.disk_first, k.compress);
    for (Db* db : {&one, &many}) {
      db->c->set_wal_no_sync(true);  // hundreds of flushes would only slow the test
      if (k.indexed) {
        ASSERT_TRUE(create_index(*db->c, "g"));
      }
    }
    const auto docs = sample_docs(k.n);
    for (const JsonValue& d : docs) ASSERT_TRUE(one.c->insert(d));
    auto ids = many.batch(docs, k.indexed || k.n <= 1000);
    ASSERT_TRUE(ids.has_value()) << ids.error().display();
    ASSERT_EQ(ids->size(), k.n);
    for (size_t i = 0; i < k.n; ++i) ASSERT_EQ((*ids)[i], i + 1);
    if (k.disk_first) {
      const std::string bdat = many.file("c.bdat");
      EXPECT_EQ(bdat, one.file("c.bdat"));
      if (k.compress) {
        EXPECT_LT(bdat.size(), k.n * 200);  // the records really are compressed
      }
    }
    const auto stored = many.stored();
    EXPECT_EQ(stored, one.stored());
    EXPECT_EQ(stored.size(), k.n);
    size_t cached = 0;
    for (const auto& [id, text] : stored) {
      if (SharedDocument d = many.cached(id)) {
        EXPECT_EQ(to_json_compact(*d), text);
        ++cached;
      }
    }
    EXPECT_EQ(cached, k.n <= 1000 ? k.n : 0);
    if (k.indexed) {
      EXPECT_EQ(*count_matching(*many.c, json(R"({"g": 3})")),
                *count_matching(*one.c, json(R"({"g": 3})")));
    }
    EXPECT_EQ(many.logged(), k.n);
  }
}

// With point-in-time recovery the inserts are stamped and the log rotates inside the appends
// (a segment of 4 KiB): after a clean exit and after a crash, every insert comes back once.
TEST(Insert, PointInTimeRecoveryRotatesAndReplays) {
  ::setenv("TALVO_WAL_SEGMENT_BYTES", "4096", 1);
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory layout");
    TempDir dir;
    auto gsn = std::make_shared<GsnAllocator>(std::move(*GsnAllocator::open(dir.path())));
    StorageOptions o;
    o.disk_first = disk_first;
    auto open = [&] {
      auto r = open_collection("c", dir.path(), nullptr, gsn, o, kNoTx);
      EXPECT_TRUE(r.has_value()) << r.error().display();
      return r ? *r : nullptr;
    };
    std::map<uint64_t, std::string> expected;
    auto write = [&](Collection& c, int from) {
      const std::string pad(300, 'p');
      for (int i = from; i < from + 20; ++i) {
        auto id = c.insert(json(fmt::format(R"({{"n": {}, "pad": "{}"}})", i, pad)));
        ASSERT_TRUE(id.has_value());
        expected[*id] = fmt::format(R"({{"_id":{},"_version":1,"n":{},"pad":"{}"}})", *id, i, pad);
      }
      std::vector<JsonValue> docs;
      for (int i = from + 20; i < from + 40; ++i) {
        docs.push_back(json(fmt::format(R"({{"n": {}, "pad": "{}"}})", i, pad)));
      }
      const uint64_t first = c.next_id().fetch_add(docs.size());
      std::vector<BatchRecord> records;
      for (size_t k = 0; k < docs.size(); ++k) {
        set_insert_members(docs[k].as_object(), first + k);
        records.push_back({first + k, *encode_document(docs[k]), std::move(docs[k])});
      }
      auto ids = c.insert_batch(std::move(records));
      ASSERT_TRUE(ids.has_value());
      for (size_t k = 0; k < ids->size(); ++k) {
        expected[(*ids)[k]] = fmt::format(R"({{"_id":{},"_version":1,"n":{},"pad":"{}"}})",
                                          (*ids)[k], from + 20 + static_cast<int>(k), pad);
      }
    };
    {
      auto c = open();
      write(*c, 0);
      // A clean exit: rotate, flush the store, empty the live log.
      ASSERT_TRUE(c->wal()->rotate());
      ASSERT_TRUE(c->flush_store());
      ASSERT_TRUE(c->wal()->truncate());
    }
    {
      auto c = open();
      write(*c, 100);  // then the process dies: logged, not flushed
    }
    EXPECT_GT(wal_list_rotated(dir / "c.wal").size(), 3u);  // rotated inside the appends too
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto c = open();
      std::map<uint64_t, std::string> stored;
      for (uint64_t id : c->store().list_ids()) {
        stored[id] = to_json_compact(*decode_document(*c->store().get_bytes(id)));
      }
      EXPECT_EQ(stored, expected) << reopen;
      EXPECT_GT(c->next_id_value(), expected.rbegin()->first);
    }
  }
  ::unsetenv("TALVO_WAL_SEGMENT_BYTES");
}

// Writers racing for the same unique keys, single inserts and batches mixed: each key is taken
// exactly once, and the log holds exactly the accepted documents.
TEST(Insert, RacingWritersTakeEachUniqueKeyOnce) {
  Db db;
  db.c->set_wal_no_sync(true);
  ASSERT_TRUE(create_unique_index(*db.c, "k"));
  constexpr int kKeys = 40, kThreads = 6;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int key = 0; key < kKeys; ++key) {
        // Half the writers send the key as a float, and batches carry a second, free key.
        const std::string k = t % 2 == 0 ? std::to_string(key) : std::to_string(key) + ".0";
        if (t % 3 == 0) {
          if (db.c->insert(json(fmt::format(R"({{"k": {}}})", k)))) ++accepted;
        } else {
          auto r = db.batch(
              docs_of({fmt::format(R"({{"free": {}}})", t), fmt::format(R"({{"k": {}}})", k)}));
          if (r) ++accepted;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(accepted.load(), kKeys);
  for (int key = 0; key < kKeys; ++key) {
    EXPECT_EQ(*count_matching(*db.c, json(fmt::format(R"({{"k": {}}})", key))), 1u) << key;
  }
  const uint64_t stored = db.c->store().len();
  EXPECT_EQ(db.logged(), stored);
  db.reopen();
  EXPECT_EQ(db.c->store().len(), stored);
}

// Without a unique index a batch logs outside the index locks: a second batch reaches the log
// while the first one's flush is still under way, so both can share the next flush.
TEST(InsertBatch, BatchesWithoutAUniqueIndexLogDuringAnotherFlush) {
  struct Case {
    const char* name;
    bool indexed;
    size_t size;
  };
  for (const Case& k : {Case{"no index, cached", false, 3}, Case{"no index, large", false, 1001},
                        Case{"field index", true, 3}}) {
    SCOPED_TRACE(k.name);
    Db db;
    if (k.indexed) ASSERT_TRUE(create_index(*db.c, "g"));
    ASSERT_TRUE(db.c->insert(json(R"({"g": 0})")));  // the log has its header from here on
    auto docs = [&](int g) {
      return std::vector<JsonValue>(k.size, json(fmt::format(R"({{"g": {}}})", g)));
    };
    auto fault = std::make_shared<fs::FaultFs>();
    fs::install(fault);
    std::atomic<bool> armed{true};
    bool second_logged = false;
    std::thread second;
    Result<std::vector<uint64_t>> second_ids;
    fault->on_fsync([&] {
      if (!armed.exchange(false)) return;
      const uint64_t writes = fault->count(fs::FaultFs::Op::Write);
      second = std::thread([&] { second_ids = db.batch(docs(2)); });
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!second_logged && std::chrono::steady_clock::now() < give_up) {
        second_logged = fault->count(fs::FaultFs::Op::Write) > writes;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto first_ids = db.batch(docs(1));
    if (second.joinable()) second.join();
    fault->on_fsync(nullptr);
    fs::install(nullptr);
    ASSERT_TRUE(first_ids.has_value()) << first_ids.error().display();
    ASSERT_TRUE(second_ids.has_value()) << second_ids.error().display();
    EXPECT_TRUE(second_logged);
    EXPECT_EQ(db.logged(), 1 + 2 * k.size);
    for (int g : {1, 2}) {
      EXPECT_EQ(*count_matching(*db.c, json(fmt::format(R"({{"g": {}}})", g))), k.size) << g;
    }
    db.reopen();
    EXPECT_EQ(db.c->store().len(), 1 + 2 * k.size);
    EXPECT_EQ(*count_matching(*db.c, json(R"({"g": 2})")), k.size);
  }
}

// An update that finds the documents of an unindexed batch in the store waits until the batch's
// cache fill, shared with a side task on the work pool, is done: otherwise the side task could
// put a document as inserted over the updated one, and reads would keep finding the old one.
TEST(InsertBatch, UpdateRightAfterABatchIsNotUndoneInTheCache) {
  constexpr size_t kDocs = 64;  // every shard of the cache gets some
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk first" : "memory");
    // The side task may not have started when this thread is done with its work; it then runs on
    // this thread, and nothing shows. A few tries give it its start.
    bool side_held = false;
    for (int attempt = 0; attempt < 50 && !side_held; ++attempt) {
      Db db(disk_first);
      std::mutex mu;
      std::condition_variable cv;
      bool side_holds = false, batch_done = false, updated = false;
      const std::thread::id inserter = std::this_thread::get_id();
      set_batch_side_fill_hook_for_testing([&] {
        std::unique_lock lock(mu);
        if (std::this_thread::get_id() == inserter) {
          // This thread fills no shard before the side task holds one (if it has started).
          cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return side_holds; });
          return;
        }
        if (side_holds) return;
        side_holds = true;
        cv.notify_all();
        // Holds its shard until the update is done; a batch that waits for its side task before
        // letting the update in gives up waiting instead.
        cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return updated; });
      });
      std::thread updater([&] {
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return side_holds || batch_done; });
          if (!side_holds) return;
        }
        while (db.c->store().len() < kDocs) std::this_thread::yield();
        auto r = db.c->apply_update(json(R"({"b": 1})"), json(R"({"$set": {"v": 2}})"), false,
                                    false);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->modified_ids.size(), kDocs);
        std::lock_guard lock(mu);
        updated = true;
        cv.notify_all();
      });
      auto ids = db.batch(std::vector<JsonValue>(kDocs, json(R"({"b": 1, "v": 1})")));
      {
        std::lock_guard lock(mu);
        batch_done = true;
        side_held = side_holds;
      }
      cv.notify_all();
      updater.join();
      set_batch_side_fill_hook_for_testing(nullptr);
      ASSERT_TRUE(ids.has_value()) << ids.error().display();
      if (!side_held) continue;
      for (uint64_t id : *ids) {
        const JsonValue stored = *decode_document(*db.c->store().get_bytes(id));
        const JsonValue* v = stored.get("v");
        ASSERT_TRUE(v != nullptr && to_json_compact(*v) == "2") << to_json_compact(stored);
        if (SharedDocument doc = db.cached(id)) {
          v = doc->get("v");
          EXPECT_TRUE(v != nullptr && to_json_compact(*v) == "2")
              << "cached as inserted: " << to_json_compact(*doc);
        }
      }
      EXPECT_EQ(*count_matching(*db.c, json(R"({"v": 1})")), 0u);
    }
    EXPECT_TRUE(side_held) << "the side task never filled a shard";
  }
}

// ---- Crash: acknowledged inserts survive a SIGKILL -----------------------------------------

constexpr const char* kCrashDirVar = "TALVO_INSERT_CRASH_DIR";
constexpr const char* kCrashFdVar = "TALVO_INSERT_CRASH_FD";
constexpr const char* kCrashBaseVar = "TALVO_INSERT_CRASH_BASE";
constexpr const char* kCrashLayoutVar = "TALVO_INSERT_CRASH_DISK_FIRST";

StorageOptions crash_layout(bool disk_first) {
  StorageOptions o;
  o.disk_first = disk_first;
  return o;
}

// The writer of the crash test, run as a process of its own (this binary started again with the
// variables set), so that its work pool starts fresh: opens the collection, then inserts until
// it is killed, single documents and batches of 2 to 5 in turn, and reports each acknowledged
// (id, sequence number) pair on the pipe.
TEST(InsertCrash, Writer) {
  const char* dir = std::getenv(kCrashDirVar);
  if (dir == nullptr)
    GTEST_SKIP() << "the writer process of InsertCrash.AcknowledgedSurviveSigkill";
  const int fd = std::atoi(std::getenv(kCrashFdVar));
  uint64_t seq = std::strtoull(std::getenv(kCrashBaseVar), nullptr, 10);
  const bool disk_first = std::string_view(std::getenv(kCrashLayoutVar)) == "1";
  auto c = open_collection("c", dir, nullptr, nullptr, crash_layout(disk_first), kNoTx);
  if (!c) ::_exit(2);
  if (!create_unique_index(**c, "u")) ::_exit(3);
  std::mt19937_64 rng(seq);
  auto doc = [&](uint64_t s) {
    return json(
        fmt::format(R"({{"u": {}, "n": {}, "pad": "{}"}})", s, s, std::string(rng() % 3000, 'p')));
  };
  for (bool batch = false;; batch = !batch) {
    std::vector<uint64_t> acks;
    if (!batch) {
      auto id = (*c)->insert(doc(seq));
      if (!id) ::_exit(4);
      acks = {*id, seq++};
    } else {
      const size_t n = 2 + rng() % 4;
      const uint64_t first = (*c)->next_id().fetch_add(n);
      std::vector<BatchRecord> records;
      for (size_t i = 0; i < n; ++i) {
        JsonValue d = doc(seq + i);
        set_insert_members(d.as_object(), first + i);
        records.push_back({first + i, *encode_document(d), std::move(d)});
      }
      auto ids = (*c)->insert_batch(std::move(records));
      if (!ids) ::_exit(5);
      for (uint64_t id : *ids) acks.insert(acks.end(), {id, seq++});
    }
    const ssize_t bytes = static_cast<ssize_t>(acks.size() * sizeof(uint64_t));
    if (::write(fd, acks.data(), static_cast<size_t>(bytes)) != bytes) ::_exit(6);
  }
}

// A writer killed at a random moment, three times over one collection, in each store layout
// (the memory layout holds nothing but the log between two flushes): after each restart every
// acknowledged document is there with its own content, each once; every stored document reads
// whole under its own id; the unique index, rebuilt or loaded by the open, files each stored
// document under its key and nothing else; and new ids stay above every stored one.
TEST(InsertCrash, AcknowledgedSurviveSigkill) {
  for (bool disk_first : {true, false}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory layout");
    TempDir dir;
    std::mt19937_64 rng(std::random_device{}());
    std::map<uint64_t, uint64_t> acked;  // id -> sequence number
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const std::string base = std::to_string(uint64_t(round) * 1000000 + 1);
      CrashChild writer([&](int fd) {
        exec_self("InsertCrash.Writer", {{kCrashDirVar, dir.path().string()},
                                         {kCrashFdVar, std::to_string(fd)},
                                         {kCrashBaseVar, base},
                                         {kCrashLayoutVar, disk_first ? "1" : "0"}});
      });
      ASSERT_TRUE(writer.started());
      uint64_t pair[2];
      auto read_pair = [&] {
        if (!writer.read(pair)) return false;
        acked[pair[0]] = pair[1];
        return true;
      };
      // Two acknowledgements before the kill, whatever the machine's load: each round then
      // checks writes that landed before it, not only the first one.
      ASSERT_TRUE(read_pair()) << "the writer acknowledged nothing";
      ASSERT_TRUE(read_pair()) << "the writer acknowledged one insert only";
      const int status = writer.kill_after(std::chrono::microseconds(rng() % 100000));
      ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
      while (read_pair()) {
      }

      ::testing::internal::CaptureStderr();  // a torn tail may be reported
      auto c = open_collection("c", dir.path(), nullptr, nullptr, crash_layout(disk_first), kNoTx);
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(c.has_value()) << c.error().display();
      EXPECT_EQ((*c)->store().disk_first(), disk_first);
      std::map<uint64_t, uint64_t> seen;  // sequence number -> id
      uint64_t max_id = 0;
      {
        IndexLocks locks = (*c)->lock_indexes({.field = Hold::Shared});
        const auto unique = locks.fields().find("u");
        ASSERT_NE(unique, locks.fields().end());
        for (uint64_t id : (*c)->store().list_ids()) {
          auto d = decode_document(*(*c)->store().get_bytes(id));
          ASSERT_TRUE(d.has_value()) << "document " << id << " does not read whole";
          const uint64_t s = *d->get("n")->as_u64();
          EXPECT_EQ(*d->get("_id")->as_u64(), id);
          EXPECT_EQ(*d->get("u")->as_u64(), s);
          EXPECT_TRUE(seen.emplace(s, id).second) << "sequence number " << s << " stored twice";
          EXPECT_EQ(unique->second.eq_ids(IndexValue::integer(static_cast<int64_t>(s))), IdSet{id})
              << "the unique index disagrees with the store at " << s;
          max_id = std::max(max_id, id);
        }
      }
      for (const auto& [id, s] : acked) {
        auto it = seen.find(s);
        ASSERT_NE(it, seen.end()) << "acknowledged id " << id << " lost";
        EXPECT_EQ(it->second, id);
      }
      EXPECT_EQ(*count_matching(**c, json(R"({"u": {"$gte": 0}})")), seen.size());
      EXPECT_GT((*c)->next_id_value(), max_id);
    }
    EXPECT_GT(acked.size(), 3u);
  }
}

}  // namespace
}  // namespace talvo::testing
