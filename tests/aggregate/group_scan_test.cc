#include "aggregate/group_scan.h"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/document.h"
#include "test_util.h"
#include "util/bytes.h"

namespace talvo {
namespace {

using talvo::testing::json;
using talvo::testing::TempDir;

const std::unordered_set<uint64_t> kNoTx;

enum class Layout { InMemory, MemoryImage, DiskFirst, Zstd, Lz4, Sealed, SealedZstd };

const char* layout_name(Layout l) {
  switch (l) {
    case Layout::InMemory:
      return "InMemory";
    case Layout::MemoryImage:
      return "MemoryImage";
    case Layout::DiskFirst:
      return "DiskFirst";
    case Layout::Zstd:
      return "Zstd";
    case Layout::Lz4:
      return "Lz4";
    case Layout::Sealed:
      return "Sealed";
    case Layout::SealedZstd:
      return "SealedZstd";
  }
  return "";
}

// The documents every walk groups: keys of several kinds (2 and 2.0, missing, null, arrays),
// numbers and text to filter on.
JsonValue doc_of(int i) {
  JsonObject d;
  switch (i % 7) {
    case 0:
      d.set("k", JsonValue::number("2"));
      break;
    case 1:
      d.set("k", JsonValue::number("2.0"));
      break;
    case 2:
      break;
    case 3:
      d.set("k", JsonValue());
      break;
    case 4:
      d.set("k", JsonValue(static_cast<int64_t>(i % 5)));
      break;
    case 5:
      d.set("k", json(R"([1, "x"])"));
      break;
    default:
      d.set("k", JsonValue(std::string(i % 2 == 0 ? "Ab" : "ab")));
      break;
  }
  d.set("v", JsonValue(static_cast<int64_t>(i * 3 % 11)));
  if (i % 4 != 0) d.set("w", JsonValue::number(std::to_string(i) + ".5"));
  d.set("s", JsonValue(std::string(i % 3 == 0 ? "Alpha" : "beta")));
  d.set("a", json(i % 2 == 0 ? "[5, 6]" : R"({"0": 7})"));
  return JsonValue(std::move(d));
}

// The stored form of a record the way a legacy record file may hold it: a document with its
// "_id" as an LZ4 frame, or as JSON text.
std::string lz4_frame(std::string_view in) {
  LZ4F_preferences_t prefs{};
  std::string out(LZ4F_compressFrameBound(in.size(), &prefs), '\0');
  const size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

struct Db {
  TempDir dir;
  Layout layout;
  StorageOptions options;
  EncryptionKeyPtr key;
  std::shared_ptr<Collection> c;

  explicit Db(Layout l) : layout(l) {
    options.disk_first = l != Layout::MemoryImage;
    options.compress = l == Layout::Zstd || l == Layout::SealedZstd;
    if (l == Layout::Sealed || l == Layout::SealedZstd) {
      key = *EncryptionKey::from_bytes(std::string(32, 'k'));
    }
    if (l == Layout::InMemory) {
      c = Collection::new_in_memory("c");
    } else {
      reopen();
    }
  }

  // Drops the collection without a flush and opens it again: its log is replayed into the
  // store and no document is cached any more.
  void reopen() {
    ASSERT_NE(layout, Layout::InMemory);
    c.reset();
    auto r = open_collection("c", dir.path(), key, nullptr, options, kNoTx);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    c = *r;
  }

  // Fills the collection with `n` documents. The LZ4 layout writes its record file by hand
  // (every third record JSON text, the others LZ4 frames) and opens it.
  void fill(int n) {
    if (layout != Layout::Lz4) {
      for (int i = 0; i < n; ++i) ASSERT_TRUE(c->insert(doc_of(i)));
      return;
    }
    c.reset();
    std::string file;
    for (int i = 0; i < n; ++i) {
      JsonValue d = doc_of(i);
      d.as_object().set("_id", JsonValue(static_cast<int64_t>(i + 1)));
      d.as_object().set("_version", JsonValue(int64_t{1}));
      std::string payload;
      if (i % 3 == 0) {
        payload = to_json_compact(d);
      } else {
        auto bytes = encode_document(d);
        ASSERT_TRUE(bytes);
        payload = lz4_frame(*bytes);
      }
      file.push_back('\0');
      char len[4];
      store_le<uint32_t>(len, static_cast<uint32_t>(payload.size()));
      file.append(len, 4);
      file += payload;
    }
    std::ofstream(dir / "c.bdat", std::ios::binary) << file;
    // Written as an earlier build left it: with no record of how far it was flushed.
    std::filesystem::remove(dir / "c.bdat.end");
    reopen();
    ASSERT_EQ(c->store().len(), static_cast<uint64_t>(n));
  }

  // Puts every document with an id in `ids` into the cache, as a read would.
  void warm(const std::function<bool(uint64_t)>& which) {
    for (uint64_t id : c->store().list_ids()) {
      if (which(id)) {
        ASSERT_NE(c->get_doc(id), nullptr);
      }
    }
  }
};

// The ids in the order the unfiltered walk meets them.
std::vector<uint64_t> walk_order(const Collection& c) {
  std::vector<uint64_t> ids;
  auto r = c.store().walk_in_file_order([&](uint64_t id, std::string_view) { ids.push_back(id); });
  EXPECT_TRUE(r);
  return ids;
}

// What the scan must give: exec_group over the find's documents put in the walk's order.
std::string expected(const Collection& c, const JsonValue& filter, const GroupSpec& spec,
                     const std::vector<uint64_t>& order) {
  auto found = c.find(filter, {});
  EXPECT_TRUE(found);
  std::map<uint64_t, JsonValue> by_id;
  for (JsonValue& d : *found) {
    const uint64_t id = *d.get("_id")->as_u64();
    by_id.emplace(id, std::move(d));
  }
  std::vector<JsonValue> docs;
  for (uint64_t id : order) {
    auto it = by_id.find(id);
    if (it != by_id.end()) docs.push_back(std::move(it->second));
  }
  EXPECT_EQ(docs.size(), found->size());
  return to_json_compact(JsonValue(exec_group(std::move(docs), spec)));
}

std::string scan(const Collection& c, const JsonValue* filter, const GroupSpec& spec) {
  auto out = aggregate_group_scan(c, filter, spec.id, spec.accumulators);
  EXPECT_TRUE(out) << out.error().display();
  if (!out) return "<error>";
  return to_json_compact(JsonValue(std::move(*out)));
}

GroupSpec spec_of(const char* stage) {
  auto spec = parse_group_spec(json(stage));
  EXPECT_TRUE(spec) << spec.error();
  return spec ? std::move(*spec) : GroupSpec{};
}

const char* const kSpecs[] = {
    R"({"_id": "$k", "n": {"$count": {}}, "s": {"$sum": "$w"}, "av": {"$avg": "$v"},
        "mn": {"$min": "$w"}, "mx": {"$max": "$k"}, "f": {"$first": "$w"}, "l": {"$last": "$v"},
        "p": {"$push": "$v"}, "u": {"$addToSet": "$s"}})",
    R"({"_id": {"k": "$k", "a": "$a.0"}, "n": {"$count": {}}})",
    R"({"_id": null, "n": {"$count": {}}, "s": {"$sum": "$v"}})",
    R"({"_id": {"$toLower": "$s"}, "s": {"$sum": {"$multiply": ["$v", 2]}},
        "pc": {"$percentile": {"input": "$v", "p": [0.5]}}})",
};

class GroupScanWalks : public ::testing::TestWithParam<Layout> {};

// Every walk gives the groups exec_group gives over the find's documents in the walk's order:
// cold, half-cached and cached; without a filter, with one no index plans, and with index
// candidates that decide the filter alone and that need the filter tested.
TEST_P(GroupScanWalks, SameGroupsAsExecGroup) {
  Db db(GetParam());
  db.fill(150);
  if (GetParam() != Layout::Lz4) {
    // Rewritten documents move to the end of a record file; removed ones leave it.
    for (int id : {3, 10, 11}) {
      ASSERT_TRUE(db.c->apply_update(json(R"({"_id": )" + std::to_string(id) + "}"),
                                     json(R"({"$set": {"v": 100, "k": 2}})"), true, false));
    }
    ASSERT_TRUE(
        db.c->apply_update(json(R"({"_id": 20})"), json(R"({"$unset": {"k": 1}})"), true, false));
  }
  if (GetParam() != Layout::InMemory && GetParam() != Layout::Lz4) db.reopen();

  const JsonValue unindexed = json(R"({"v": {"$gte": 4}})");
  const JsonValue indexed = json(R"({"k": {"$in": [2, 3]}})");
  const JsonValue residual = json(R"({"k": {"$gte": 1}, "s": {"$regex": "^b"}})");
  const JsonValue empty = json("{}");
  for (const char* stage : kSpecs) {
    SCOPED_TRACE(stage);
    const GroupSpec spec = spec_of(stage);
    for (int warmth = 0; warmth < 3; ++warmth) {
      SCOPED_TRACE(warmth);
      if (warmth == 1) db.warm([](uint64_t id) { return id % 2 == 0; });
      if (warmth == 2) db.warm([](uint64_t) { return true; });
      const std::vector<uint64_t> order = walk_order(*db.c);
      EXPECT_EQ(scan(*db.c, nullptr, spec), expected(*db.c, empty, spec, order));
      EXPECT_EQ(scan(*db.c, &empty, spec), expected(*db.c, empty, spec, order));
      EXPECT_EQ(scan(*db.c, &unindexed, spec), expected(*db.c, unindexed, spec, order));
    }
  }
  // Candidates come in ascending id order.
  ASSERT_TRUE(create_index(*db.c, "k"));
  std::vector<uint64_t> ascending = db.c->store().list_ids();
  for (const char* stage : kSpecs) {
    SCOPED_TRACE(stage);
    const GroupSpec spec = spec_of(stage);
    if (GetParam() != Layout::InMemory) db.reopen();
    for (const JsonValue* f : {&indexed, &residual}) {
      EXPECT_EQ(scan(*db.c, f, spec), expected(*db.c, *f, spec, ascending));
      db.warm([](uint64_t id) { return id % 3 == 0; });
      EXPECT_EQ(scan(*db.c, f, spec), expected(*db.c, *f, spec, ascending));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, GroupScanWalks,
                         ::testing::Values(Layout::InMemory, Layout::MemoryImage, Layout::DiskFirst,
                                           Layout::Zstd, Layout::Lz4, Layout::Sealed,
                                           Layout::SealedZstd),
                         [](const auto& info) { return layout_name(info.param); });

TEST(GroupScan, GroupsComeInFileOrderAndCachedDocumentsWin) {
  Db db(Layout::DiskFirst);
  for (int k : {1, 2, 3}) ASSERT_TRUE(db.c->insert(json(R"({"k": )" + std::to_string(k) + "}")));
  // The rewritten first document now lies last in the file.
  ASSERT_TRUE(
      db.c->apply_update(json(R"({"_id": 1})"), json(R"({"$set": {"x": 1}})"), true, false));
  db.reopen();
  const GroupSpec spec = spec_of(R"({"_id": "$k", "ids": {"$push": "$_id"}})");
  EXPECT_EQ(scan(*db.c, nullptr, spec),
            R"([{"_id":2,"ids":[2]},{"_id":3,"ids":[3]},{"_id":1,"ids":[1]}])");
  // A cached document is folded as the cache holds it, not as its bytes read.
  const uint64_t misses = db.c->doc_cache().misses.load();
  db.c->doc_cache().cache->put(3, db.c->doc_cache().collection_key,
                               std::make_shared<const JsonValue>(json(R"({"_id": 3, "k": 9})")));
  EXPECT_EQ(scan(*db.c, nullptr, spec),
            R"([{"_id":2,"ids":[2]},{"_id":9,"ids":[3]},{"_id":1,"ids":[1]}])");
  EXPECT_EQ(db.c->doc_cache().misses.load(), misses + 2);
  // Nothing to group gives nothing, whatever the key.
  const JsonValue none = json(R"({"k": 7})");
  EXPECT_EQ(scan(*db.c, &none, spec_of(R"({"_id": null, "n": {"$count": {}}})")), "[]");
  Db empty(Layout::DiskFirst);
  EXPECT_EQ(scan(*empty.c, nullptr, spec_of(R"({"_id": null, "n": {"$count": {}}})")), "[]");
}

TEST(GroupScan, RecordAppendedAfterTheFileWasMapped) {
  Db db(Layout::DiskFirst);
  for (int k : {1, 2}) ASSERT_TRUE(db.c->insert(json(R"({"k": )" + std::to_string(k) + "}")));
  ASSERT_TRUE(db.c->flush_store());  // maps the file as it is now
  for (int k : {2, 3}) ASSERT_TRUE(db.c->insert(json(R"({"k": )" + std::to_string(k) + "}")));
  for (uint64_t id = 1; id <= 4; ++id) {
    db.c->doc_cache().cache->remove(id, db.c->doc_cache().collection_key);
  }
  EXPECT_EQ(scan(*db.c, nullptr, spec_of(R"({"_id": "$k", "ids": {"$push": "$_id"}})")),
            R"([{"_id":1,"ids":[1]},{"_id":2,"ids":[2,3]},{"_id":3,"ids":[4]}])");
}

TEST(GroupScan, FilterErrorsComeBeforeAnyRead) {
  Db db(Layout::DiskFirst);
  ASSERT_TRUE(db.c->insert(json(R"({"k": 1})")));
  const JsonValue bad = json(R"({"k": {"$bogus": 1}})");
  const GroupSpec spec = spec_of(R"({"_id": "$k"})");
  auto out = aggregate_group_scan(*db.c, &bad, spec.id, spec.accumulators);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<EngineError::InvalidQuery>()) << out.error().display();
}

// A record whose compressed bytes are damaged fails the scan with the decompression error,
// naming the file; a record stored soundly whose document does not decode is left out, on the
// filtered walks as on the others.
TEST(GroupScan, DamagedRecords) {
  Db db(Layout::Zstd);
  const std::string big(400, 'z');  // long enough that the record is compressed
  for (int k : {1, 2, 3}) {
    ASSERT_TRUE(db.c->insert(json(R"({"k": )" + std::to_string(k) + R"(, "t": ")" + big + "\"}")));
  }
  // Document 4: a sound record holding bytes that do not decode (a string that is not UTF-8).
  std::string undecodable = *encode_document(json(R"({"_id": 4, "k": 1, "t": "ab"})"));
  undecodable.replace(undecodable.find("ab"), 2, "\xff\xfe");
  ASSERT_FALSE(decode_document(undecodable));
  ASSERT_TRUE(db.c->store().put(4, *db.c->store().encode(undecodable)));
  ASSERT_TRUE(db.c->flush_store());
  for (uint64_t id = 1; id <= 3; ++id) {
    db.c->doc_cache().cache->remove(id, db.c->doc_cache().collection_key);
  }
  const GroupSpec spec = spec_of(R"({"_id": "$k", "n": {"$count": {}}})");
  const JsonValue filter = json(R"({"k": {"$lte": 2}})");
  EXPECT_EQ(scan(*db.c, nullptr, spec), R"([{"_id":1,"n":1},{"_id":2,"n":1},{"_id":3,"n":1}])");
  EXPECT_EQ(scan(*db.c, &filter, spec), R"([{"_id":1,"n":1},{"_id":2,"n":1}])");
  ASSERT_TRUE(create_index(*db.c, "k"));
  EXPECT_EQ(scan(*db.c, &filter, spec), R"([{"_id":1,"n":1},{"_id":2,"n":1}])");

  // Damage the zstd frame of document 2 in place: the map sees the file's bytes.
  std::string file;
  {
    std::ifstream in(db.dir / "c.bdat", std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string magic("\x28\xb5\x2f\xfd", 4);
  const size_t first = file.find(magic);
  const size_t second = file.find(magic, first + 1);
  ASSERT_NE(second, std::string::npos);
  {
    std::fstream out(db.dir / "c.bdat", std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(second + 6));
    out.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  }
  for (const JsonValue* f : {static_cast<const JsonValue*>(nullptr), &filter}) {
    // The filter is planned from the index now; without it, the file is walked.
    if (f != nullptr) {
      ASSERT_TRUE(drop_index(*db.c, "k"));
    }
    auto out = aggregate_group_scan(*db.c, f, spec.id, spec.accumulators);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<EngineError::Io>()) << out.error().display();
    EXPECT_NE(out.error().display().find("c.bdat"), std::string::npos) << out.error().display();
  }
}

}  // namespace
}  // namespace talvo
