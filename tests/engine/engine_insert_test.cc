// Inserts by collection name: id ranges and what a failed batch leaves of them, the members a
// batch sets, unique refusals within a batch and against stored documents (nothing written),
// sequential and parallel encoding giving the same records, and a large batch into a collection
// whose only index is geographic.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine_test_util.h"
#include "index/geo_index.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

std::vector<JsonValue> docs_of(std::initializer_list<const char*> texts) {
  std::vector<JsonValue> out;
  for (const char* t : texts) out.push_back(json(t));
  return out;
}

uint64_t stored_count(Engine& e, std::string_view name) {
  return e.count(name, json("{}")).value();
}

TEST(EngineInsert, IdRangesAndGaps) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  // An empty batch touches nothing, not even the collection's files.
  EXPECT_TRUE(engine->insert_many("c", {}).value().empty());
  EXPECT_FALSE(stdfs::exists(tmp / "c.wal"));

  EXPECT_EQ(engine->insert("c", json(R"({"a": 0})")).value(), 1u);
  EXPECT_EQ(
      engine->insert_many("c", docs_of({R"({"a": 1})", R"({"a": 2})", R"({"a": 3})"})).value(),
      (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(engine->insert("c", json(R"({"a": 4})")).value(), 5u);

  // A non-object third document fails the batch before ids are taken: nothing stored or logged,
  // and the next insert gets the next id.
  const uint64_t log_size = stdfs::file_size(tmp / "c.wal");
  auto bad = engine->insert_many("c", docs_of({R"({"a": 5})", R"({"a": 6})", R"("text")"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "document must be a JSON object");
  EXPECT_EQ(stdfs::file_size(tmp / "c.wal"), log_size);
  EXPECT_EQ(stored_count(*engine, "c"), 5u);
  EXPECT_EQ(engine->insert("c", json(R"({"a": 7})")).value(), 6u);
  EXPECT_EQ(engine->insert("c", json("[1]")).error().display(), "document must be a JSON object");
  EXPECT_EQ(engine->insert_many("a/b", docs_of({"{}"})).error().display(),
            "collection not found: a/b");
}

// Batches and single inserts from several threads: each batch's ids form one unbroken range in
// input order, no id is given twice, and every document is stored under its id.
TEST(EngineInsert, ConcurrentBatchesKeepTheirRanges) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  constexpr int kThreads = 4, kRounds = 15, kBatch = 5;
  std::vector<std::vector<uint64_t>> ids(2 * kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string tag = R"({"t": )" + std::to_string(t) + R"(, "r": )" + std::to_string(r);
        if (t < kThreads) {
          std::vector<JsonValue> batch;
          for (int i = 0; i < kBatch; ++i)
            batch.push_back(json(tag + R"(, "i": )" + std::to_string(i) + "}"));
          auto got = engine->insert_many("c", std::move(batch));
          if (!got) return;
          ids[t].insert(ids[t].end(), got->begin(), got->end());
        } else {
          auto got = engine->insert("c", json(tag + R"(, "i": 0})"));
          if (got) ids[t].push_back(*got);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (int t = 0; t < 2 * kThreads; ++t) {
    const size_t per_round = t < kThreads ? kBatch : 1;
    ASSERT_EQ(ids[t].size(), kRounds * per_round) << "thread " << t;
    for (size_t k = 0; k < ids[t].size(); ++k) {
      all.insert(ids[t][k]);
      if (k % per_round != 0) {
        EXPECT_EQ(ids[t][k], ids[t][k - 1] + 1) << "thread " << t;
      }
      auto doc = engine->find_one("c", json(R"({"_id": )" + std::to_string(ids[t][k]) + "}"));
      ASSERT_TRUE(doc.has_value() && doc->has_value());
      EXPECT_EQ(*(**doc).get("t"), JsonValue(t));
      EXPECT_EQ(*(**doc).get("i"), JsonValue(static_cast<int>(k % per_round)));
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kRounds * (kBatch + 1)));
  EXPECT_EQ(stored_count(*engine, "c"), all.size());
}

// A document's own "_id" and "_version" take the assigned values; the documents survive a reopen
// as they were acknowledged.
TEST(EngineInsert, MembersAndReopen) {
  TempDir tmp;
  {
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine
                  ->insert_many("c", docs_of({R"({"x": 1, "_id": 99, "_version": 7, "y": 2})",
                                              R"({"_version": "v", "z": 3})"}))
                  .value(),
              (std::vector<uint64_t>{1, 2}));
  }
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  auto docs = engine->find("c", json("{}"), {});
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 2u);
  // The stored form orders members by name.
  EXPECT_EQ(to_json_compact((*docs)[0]), R"({"_id":1,"_version":1,"x":1,"y":2})");
  EXPECT_EQ(to_json_compact((*docs)[1]), R"({"_id":2,"_version":1,"z":3})");
  EXPECT_EQ(engine->insert("c", json("{}")).value(), 3u);
}

// A batch's documents read back the same from the document cache (right after the insert) as
// from the stored bytes after a reopen: members in name order at every depth, numbers in their
// stored form.
TEST(EngineInsert, BatchReadsTheSameCachedAndStored) {
  TempDir tmp;
  auto read_both = [&](Engine& engine) {
    auto c = engine.get_or_open_collection("c");
    EXPECT_TRUE(c.has_value());
    std::vector<std::string> out;
    for (uint64_t id : {1, 2}) {
      SharedDocument d = (*c)->get_doc(id);
      EXPECT_TRUE(d != nullptr);
      out.push_back(d ? to_json_compact(*d) : "");
    }
    return out;
  };
  std::vector<std::string> cached;
  {
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->insert_many("c", docs_of({R"({"z": {"y": 2.50, "b": [3, 1.0]}, "a": 1e2})",
                                                  R"({"m": -0.0, "c": {"k": "v", "e": 10}})"})));
    cached = read_both(*engine);
  }
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  const std::vector<std::string> stored = read_both(*engine);
  EXPECT_EQ(cached, stored);
  EXPECT_EQ(stored[0].find(R"({"_id":1,"_version":1,"a":)"), 0u) << stored[0];
  EXPECT_NE(stored[0].find(R"("z":{"b":[3,)"), std::string::npos) << stored[0];
  EXPECT_EQ(stored[0].find("2.50"), std::string::npos) << stored[0];
}

TEST(EngineInsert, UniqueRefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::vector<const char*> batch;
    bool ok;
  };
  const Case cases[] = {
      {"two equal values", {R"({"u": 5})", R"({"u": 6})", R"({"u": 5})"}, false},
      {"1 and 1.0 are one key", {R"({"u": 1})", R"({"u": 1.0})"}, false},
      {"two nulls", {R"({"u": null})", R"({"u": null})"}, false},
      {"two missing fields", {R"({"a": 1})", R"({"a": 2})"}, true},
      {"a stored value", {R"({"u": 8})", R"({"u": 100.0})"}, false},
      {"distinct values", {R"({"u": 8})", R"({"u": "100"})", R"({"u": 8.5})"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    auto coll = engine->get_or_open_collection("c");
    ASSERT_TRUE(coll.has_value());
    ASSERT_TRUE(create_unique_index(**coll, "u").has_value());
    ASSERT_EQ(engine->insert("c", json(R"({"u": 100})")).value(), 1u);
    const uint64_t log_size = stdfs::file_size(tmp / "c.wal");
    std::vector<JsonValue> batch;
    for (const char* t : c.batch) batch.push_back(json(t));
    auto r = engine->insert_many("c", std::move(batch));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(stored_count(*engine, "c"), 1 + c.batch.size());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "unique constraint violated: field 'u' value already exists");
    EXPECT_EQ(stored_count(*engine, "c"), 1u);
    EXPECT_EQ(stdfs::file_size(tmp / "c.wal"), log_size);
    // The single insert is refused the same way.
    EXPECT_FALSE(engine->insert("c", json(R"({"u": 100.0})")).has_value());
  }
}

// 600 documents: a collection with a unique index (on a field they lack) encodes them in input
// order, one without any index on the work pool; both store the same records under the same ids.
TEST(EngineInsert, SequentialAndParallelEncodingAgree) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  auto seq = engine->get_or_open_collection("seq");
  auto par = engine->get_or_open_collection("par");
  ASSERT_TRUE(seq && par);
  ASSERT_TRUE(create_unique_index(**seq, "absent").has_value());
  auto make = [] {
    std::vector<JsonValue> docs;
    for (int i = 0; i < 600; ++i) {
      docs.push_back(json(R"({"i": )" + std::to_string(i) + R"(, "f": )" + std::to_string(i) +
                          R"(.25, "s": ")" + std::string(50 + i % 40, 'a' + i % 26) +
                          R"(", "n": {"t": [1, "two", null]}})"));
    }
    return docs;
  };
  auto seq_ids = engine->insert_many("seq", make());
  auto par_ids = engine->insert_many("par", make());
  ASSERT_TRUE(seq_ids && par_ids);
  ASSERT_EQ(seq_ids->size(), 600u);
  EXPECT_EQ(*seq_ids, *par_ids);
  for (size_t i = 0; i < seq_ids->size(); ++i) {
    EXPECT_EQ((*seq_ids)[i], i + 1);
    auto a = (*seq)->store().get_bytes((*seq_ids)[i]);
    auto b = (*par)->store().get_bytes((*par_ids)[i]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << "id " << (*seq_ids)[i];
  }
}

// Texts of every kind the stored form distinguishes, documents that carry their own "_id" and
// "_version", escaped and repeated keys, and enough of them for the parallel encoding: loaded
// as text and as parsed values, the records are byte for byte the same.
std::vector<std::string> load_texts() {
  std::vector<std::string> texts = {
      R"({"b":1,"a":{"y":[1,2.50,-0.0,1e400,"s"],"x":null},"_id":99,"_version":"v"})",
      R"({"\u005fid":"escaped","\u00e9":"\ud83d\ude00","k":"\n\t\"","k":"last"})",
      " { \"sp\" : [ true , false , { } , [ ] ] } ",
      R"({"big":18446744073709551616,"neg":-9223372036854775808,"f":123456789012345678901234567890})",
      "{}",
  };
  for (int i = 0; i < 1200; ++i) {
    texts.push_back(R"({"name":"n)" + std::to_string(i) + R"(","score":)" + std::to_string(i) +
                    ".25,\"tags\":[\"t" + std::to_string(i % 7) + R"(",1],"age":)" +
                    std::to_string(i % 90) + R"(,"nested":{"z":)" + std::to_string(-i) +
                    R"(,"a":"x"})" + (i % 300 == 0 ? R"(,"inf":-1e400})" : "}"));
  }
  return texts;
}

TEST(EngineInsert, TextBatchesStoreTheParsedBatchesRecords) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  const std::vector<std::string> texts = load_texts();
  // Batches of 5, 1001 (encoded on the pool, the documents not kept: an infinite number is
  // stored as such, not as the null normalising makes it) and the rest.
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 5}, {5, 1006}, {1006, texts.size()}}) {
    std::vector<JsonValue> docs;
    std::vector<std::string_view> views;
    for (size_t i = from; i < to; ++i) {
      docs.push_back(json(texts[i]));
      views.push_back(texts[i]);
    }
    auto a = engine->insert_many("tree", std::move(docs));
    auto b = engine->insert_many_text("text", views);
    ASSERT_TRUE(a && b) << (a ? b.error().display() : a.error().display());
    EXPECT_EQ(*a, *b);
  }
  auto tree = engine->get_or_open_collection("tree");
  auto text = engine->get_or_open_collection("text");
  ASSERT_TRUE(tree && text);
  for (uint64_t id = 1; id <= texts.size(); ++id) {
    auto a = (*tree)->store().get_bytes(id);
    auto b = (*text)->store().get_bytes(id);
    ASSERT_TRUE(a && b) << id;
    ASSERT_EQ(*a, *b) << "id " << id;
  }
  auto first = engine->find_one("text", json(R"({"_id": 1})")).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get("_version")->number_text(), "1");
  EXPECT_TRUE(engine->insert_many_text("text", {}).value().empty());
}

// With indexes the loaded documents are filed (a unique index refuses a repeated key within the
// batch and writes nothing); failures give the error parsing first would give: the first text
// the reader refuses, then a non-object, each with nothing written.
TEST(EngineInsert, TextBatchesIndexesAndErrors) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->create_index("c", "age").has_value());
  ASSERT_TRUE(engine->create_unique_index("c", "email").has_value());
  const std::vector<std::string_view> good = {
      R"({"email":"a@x","age":30})", R"({"email":"b@x","age":31})", R"({"age":30,"email":"c@x"})"};
  ASSERT_EQ(engine->insert_many_text("c", good).value(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(engine->find("c", json(R"({"age": 30})"), {}).value().size(), 2u);
  EXPECT_EQ(engine->find("c", json(R"({"email": "b@x"})"), {}).value().size(), 1u);

  const uint64_t log_size = stdfs::file_size(tmp / "c.wal");
  auto dup = engine->insert_many_text(
      "c", std::vector<std::string_view>{R"({"email":"d@x"})", R"({"email":"a@x"})"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is<EngineError::UniqueViolation>()) << dup.error().display();

  // A non-object before a text the reader refuses: the reader's error, as parsing first gives.
  auto bad = engine->insert_many_text(
      "c", std::vector<std::string_view>{R"({"age":1})", "[1]", R"({"age":2,})"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), parse_json(R"({"age":2,})").error().display());
  auto not_object = engine->insert_many_text(
      "c", std::vector<std::string_view>{R"({"age":1})", R"("text")", R"({"age":2})"});
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().display(), "document must be a JSON object");
  EXPECT_EQ(stdfs::file_size(tmp / "c.wal"), log_size);
  EXPECT_EQ(stored_count(*engine, "c"), 3u);
  EXPECT_EQ(engine->insert_many_text("a/b", good).error().display(), "collection not found: a/b");
  // A refused text comes before the name's error, as when the texts are parsed first.
  EXPECT_EQ(
      engine->insert_many_text("a/b", std::vector<std::string_view>{"{", "{}"}).error().display(),
      parse_json("{").error().display());
}

// A batch of 1001 whose collection's only index is geographic keeps its documents for that
// index: a geographic query finds every one.
TEST(EngineInsert, LargeBatchFilesAGeoOnlyIndex) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  auto coll = engine->get_or_open_collection("c");
  ASSERT_TRUE(coll.has_value());
  {
    IndexLocks locks = (*coll)->lock_indexes({.geo = Hold::Exclusive});
    locks.geo_mut().insert_or_assign("loc", geo_index_empty());
  }
  std::vector<JsonValue> docs;
  for (int i = 0; i < 1001; ++i) {
    docs.push_back(
        json(R"({"loc": [)" + std::to_string(i % 50) + ", " + std::to_string(i / 50) + "]}"));
  }
  ASSERT_EQ(engine->insert_many("c", std::move(docs)).value().size(), 1001u);
  FindPlan plan;
  auto found = (*coll)->find_shared(
      json(R"({"loc": {"$geoWithin": {"$box": [[-1, -1], [60, 60]]}}})"), {}, &plan);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(plan, FindPlan::CandidateScan);  // the candidates come from the geo index
  EXPECT_EQ(found->size(), 1001u);
}

}  // namespace
}  // namespace talvo
