// The saved id map of a disk-first store: after a save, the next open takes the record places
// from it and ends up exactly as a full read of the record file would leave it; the map is
// ignored (the record file read whole) when the record file changed behind it, when its own bytes
// are damaged, or when it does not open under the store's key; every open removes it, durably;
// it is not written when it could not describe the file.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "collection/id_map_file.h"
#include "collection/record_store.h"
#include "storage/file_stamp_util.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;
using talvo::testing::TempDir;

BinaryJson doc_bytes(uint64_t id, std::string_view value) {
  JsonValue doc = JsonValue::object();
  doc.as_object().set("_id", id);
  doc.as_object().set("v", std::string(value));
  return *encode_document(doc);
}

EncryptionKeyPtr test_key(char fill) { return *EncryptionKey::from_bytes(std::string(32, fill)); }

// Everything a store's open sets up, and what reads give.
struct StoreState {
  std::vector<uint64_t> ids;
  std::vector<RecordLocation> locations;
  std::vector<std::optional<BinaryJson>> documents;
  uint64_t len = 0;
  uint64_t live_bytes = 0;
  uint64_t max_key = 0;
  uint64_t max_stored_id = 0;
  size_t owed = 0;
  uint64_t cut = 0;
  uint64_t skipped = 0;
  bool operator==(const StoreState&) const = default;
};

StoreState state_of(const BTreeStore& s) {
  StoreState out;
  const StoreListing listing = s.list_records();
  out.ids = listing.ids;
  out.locations = listing.locations;
  for (uint64_t id : listing.ids) out.documents.push_back(s.get_bytes(id));
  out.len = s.len();
  out.live_bytes = s.live_bytes();
  out.max_key = s.max_key();
  out.max_stored_id = s.max_stored_id();
  out.owed = s.owed_tombstones();
  out.cut = s.bytes_cut_at_open();
  out.skipped = s.records_skipped_at_open();
  return out;
}

std::string bdat_record(uint8_t flag, std::string_view payload) {
  std::string r(1, static_cast<char>(flag));
  append_le<uint32_t>(r, static_cast<uint32_t>(payload.size()));
  r.append(payload);
  return r;
}

void write_at(const fs::Path& p, uint64_t offset, std::string_view bytes) {
  auto f = fs::open(p, fs::OpenMode::ReadWrite);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write_at(offset, bytes).has_value());
}

class IdMap : public ::testing::Test {
 protected:
  void TearDown() override { fs::install(nullptr); }

  Result<std::unique_ptr<BTreeStore>> try_open(bool use_map, EncryptionKeyPtr key = nullptr) {
    return open_btree_store("c", dir_.path(), std::move(key), StorageOptions{}, {}, use_map);
  }
  std::unique_ptr<BTreeStore> open(bool use_map, EncryptionKeyPtr key = nullptr) {
    auto s = try_open(use_map, std::move(key));
    EXPECT_TRUE(s.has_value()) << s.error().display();
    return s ? std::move(*s) : nullptr;
  }
  static void put(BTreeStore& s, uint64_t id, std::string_view v) {
    auto rec = s.encode(doc_bytes(id, v));
    ASSERT_TRUE(rec.has_value()) << rec.error().display();
    ASSERT_TRUE(s.put(id, std::move(*rec)).has_value());
  }
  // Inserts, replacements (their old records marked deleted) and removals, then a flush. The
  // first records lie more than 64 KiB before the file's end.
  static void fill(BTreeStore& s, std::string_view value = "v") {
    for (uint64_t id = 1; id <= 40; ++id) {
      put(s, id, std::string(value) + std::to_string(id) + std::string(3000, '.'));
    }
    for (uint64_t id = 5; id <= 15; ++id) put(s, id, "second");
    for (uint64_t id = 20; id <= 25; ++id) ASSERT_TRUE(s.remove(id).has_value());
    ASSERT_TRUE(s.flush().has_value());
  }
  // What the engine's clean close leaves: the map saved, the store dropped.
  static void close_cleanly(std::unique_ptr<BTreeStore>& s) {
    auto r = s->save_id_map();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    s.reset();
  }
  fs::Path map_path() const { return id_map_path(dir_.path(), "c"); }
  fs::Path data_path() const { return dir_ / "c.bdat"; }
  std::string map_bytes() const { return *fs::read_file(map_path()); }

  TempDir dir_;
};

TEST_F(IdMap, UsedAfterACleanCloseAndEqualToAFullRead) {
  auto s = open(true);
  EXPECT_FALSE(s->opened_from_id_map());
  fill(*s);
  const StoreState before = state_of(*s);
  close_cleanly(s);
  ASSERT_TRUE(stdfs::exists(map_path()));

  s = open(true);
  EXPECT_TRUE(s->opened_from_id_map());
  EXPECT_FALSE(stdfs::exists(map_path())) << "an open must remove the map before any write";
  const StoreState via_map = state_of(*s);
  s.reset();
  s = open(true);  // nothing saved since: the record file is read
  EXPECT_FALSE(s->opened_from_id_map());
  EXPECT_EQ(state_of(*s), via_map);
  EXPECT_EQ(before, via_map);

  // Writes after an open through the map land where a full read finds them.
  s.reset();
  ASSERT_TRUE(open(false)->save_id_map().has_value());  // a full read's map, saved again
  s = open(true);
  ASSERT_TRUE(s->opened_from_id_map());
  put(*s, 41, "new");
  put(*s, 7, "third");
  ASSERT_TRUE(s->remove(30).has_value());
  ASSERT_TRUE(s->flush().has_value());
  const StoreState written = state_of(*s);
  s.reset();
  s = open(true);
  EXPECT_FALSE(s->opened_from_id_map());
  EXPECT_EQ(state_of(*s), written);
}

// Records a full read leaves out (here one whose "_id" is not a number) stay in the file: the map
// carries their count, so an open through it reports the same loss as a full read.
TEST_F(IdMap, SkippedRecordsAreCarried) {
  std::ofstream(data_path(), std::ios::binary)
      << bdat_record(kRecordLive, doc_bytes(1, "a"))
      << bdat_record(kRecordLive, *encode_document(testing::json(R"({"_id": "x"})")))
      << bdat_record(kRecordLive, doc_bytes(2, "b"));
  auto s = open(true);
  ASSERT_EQ(s->records_skipped_at_open(), 1u);
  const StoreState full = state_of(*s);
  close_cleanly(s);
  s = open(true);
  EXPECT_TRUE(s->opened_from_id_map());
  EXPECT_TRUE(s->lost_records_at_open());
  EXPECT_EQ(state_of(*s), full);
}

// Each change below is one the stamp must catch; the answers are then the full read's, which
// differ from what the saved map would have given.
TEST_F(IdMap, IgnoredWhenTheRecordFileChangedBehindIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::Path& dir, const StoreState& before)> change;
  };
  // Where the record of `id` starts.
  const auto offset_of = [](const StoreState& st, uint64_t id) {
    for (size_t i = 0; i < st.ids.size(); ++i)
      if (st.ids[i] == id) return location_offset(st.locations[i]);
    ADD_FAILURE() << "no record of " << id;
    return uint64_t{0};
  };
  const Case cases[] = {
      // By an earlier build, which keeps no record of how far it flushed: the record is read.
      {"a record appended",
       [](const fs::Path& dir, const StoreState&) {
         std::ofstream(dir / "c.bdat", std::ios::binary | std::ios::app)
             << bdat_record(kRecordLive, doc_bytes(99, "appended"));
         stdfs::remove(dir / "c.bdat.end");
       }},
      {"cut at a record's start",
       [&](const fs::Path& dir, const StoreState& before) {
         stdfs::resize_file(dir / "c.bdat", offset_of(before, 40));
       }},
      {"replaced by a file of the same length and other records",
       [](const fs::Path& dir, const StoreState&) {
         TempDir other;
         auto s = *open_btree_store("c", other.path(), nullptr, StorageOptions{});
         fill(*s, "w");
         s.reset();
         stdfs::copy_file(other / "c.bdat", dir / "c.bdat.new");
         stdfs::rename(dir / "c.bdat.new", dir / "c.bdat");
       }},
      {"replaced by a copy with an early record deleted",
       [&](const fs::Path& dir, const StoreState& before) {
         stdfs::copy_file(dir / "c.bdat", dir / "c.bdat.new");
         write_at(dir / "c.bdat.new", offset_of(before, 2), std::string(1, kRecordDeleted));
         stdfs::rename(dir / "c.bdat.new", dir / "c.bdat");
       }},
      {"an early record deleted in place, the modification time put back",
       [&](const fs::Path& dir, const StoreState& before) {
         ASSERT_GT(stdfs::file_size(dir / "c.bdat") - offset_of(before, 2), kIdMapTailBytes);
         const auto time = stdfs::last_write_time(dir / "c.bdat");
         write_at(dir / "c.bdat", offset_of(before, 2), std::string(1, kRecordDeleted));
         stdfs::last_write_time(dir / "c.bdat", time);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    auto s = *open_btree_store("c", dir.path(), nullptr, StorageOptions{});
    fill(*s);
    const StoreState before = state_of(*s);
    ASSERT_TRUE(s->save_id_map().has_value());
    s.reset();
    k.change(dir.path(), before);
    ::testing::internal::CaptureStderr();
    auto opened = open_btree_store("c", dir.path(), nullptr, StorageOptions{}, {}, true);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_FALSE((*opened)->opened_from_id_map());
    EXPECT_FALSE(stdfs::exists(id_map_path(dir.path(), "c")));
    const StoreState after = state_of(**opened);
    EXPECT_NE(after, before);
    opened->reset();
    s = *open_btree_store("c", dir.path(), nullptr, StorageOptions{});
    EXPECT_EQ(state_of(*s), after) << "the answers are not the full read's";
  }
}

// Every byte flipped, every shorter length, one byte more: the map is ignored and the open reads
// the record file, plain or sealed.
TEST_F(IdMap, DamagedMapIsIgnored) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    TempDir dir;
    const EncryptionKeyPtr key = sealed ? test_key('k') : nullptr;
    auto open_here = [&](bool use_map) {
      auto s = open_btree_store("c", dir.path(), key, StorageOptions{}, {}, use_map);
      EXPECT_TRUE(s.has_value()) << s.error().display();
      return std::move(*s);
    };
    auto s = open_here(true);
    for (uint64_t id = 1; id <= 3; ++id) put(*s, id, "x");
    ASSERT_TRUE(s->remove(2).has_value());
    ASSERT_TRUE(s->flush().has_value());
    const StoreState full = state_of(*s);
    ASSERT_TRUE(s->save_id_map().has_value());
    s.reset();
    const fs::Path path = id_map_path(dir.path(), "c");
    const std::string good = *fs::read_file(path);
    std::vector<std::string> damaged;
    for (size_t i = 0; i < good.size(); ++i) {
      std::string d = good;
      d[i] = static_cast<char>(d[i] ^ 0x10);
      damaged.push_back(std::move(d));
    }
    for (size_t n = 0; n < good.size(); ++n) damaged.push_back(good.substr(0, n));
    damaged.push_back(good + '\0');
    for (size_t i = 0; i < damaged.size(); ++i) {
      ASSERT_TRUE(fs::write_file_durable(path, damaged[i]).has_value());
      s = open_here(true);
      EXPECT_FALSE(s->opened_from_id_map()) << "damaged map " << i << " was used";
      EXPECT_EQ(state_of(*s), full) << i;
      EXPECT_FALSE(stdfs::exists(path));
      s.reset();
    }
    ASSERT_TRUE(fs::write_file_durable(path, good).has_value());
    s = open_here(true);
    EXPECT_TRUE(s->opened_from_id_map()) << "the undamaged map is used";
    EXPECT_EQ(state_of(*s), full);
  }
}

// The map of a sealed store is sealed whole; a wrong or missing key is refused exactly as it is
// without a map, and the refused open leaves the map for the right key. A plain map is not taken
// for a sealed store.
TEST_F(IdMap, SealedWithTheCollection) {
  const EncryptionKeyPtr key = test_key('k');
  auto s = open(true, key);
  fill(*s);
  const StoreState full = state_of(*s);
  close_cleanly(s);
  const std::string sealed = map_bytes();
  EXPECT_FALSE(sealed.starts_with(kIdMapMagic));
  auto plain = crypto_open(*key, testing::stamped_image(sealed));
  ASSERT_TRUE(plain.has_value());
  auto map = decode_id_map(*plain);
  ASSERT_TRUE(map.has_value());
  EXPECT_TRUE(map->sealed);
  EXPECT_EQ(map->ids, full.ids);

  for (const EncryptionKeyPtr& other : {test_key('w'), EncryptionKeyPtr()}) {
    SCOPED_TRACE(other ? "wrong key" : "no key");
    auto with_map = try_open(true, other);
    auto without = try_open(false, other);
    ASSERT_FALSE(with_map.has_value());
    ASSERT_FALSE(without.has_value());
    EXPECT_TRUE(with_map.error().is<EngineError::Decryption>()) << with_map.error().display();
    EXPECT_EQ(with_map.error().display(), without.error().display());
    EXPECT_EQ(map_bytes(), sealed) << "a refused open changed the map";
  }
  s = open(true, key);
  EXPECT_TRUE(s->opened_from_id_map());
  EXPECT_EQ(state_of(*s), full);
  s.reset();

  // The map in the clear next to sealed records: without a key the open is still refused as
  // sealed, and with the key the clear map is not taken.
  const std::string refusal = try_open(false, nullptr).error().display();
  ASSERT_TRUE(fs::write_file_durable(map_path(), *plain + file_stamp_bytes(1)).has_value());
  auto without_key = try_open(true, nullptr);
  ASSERT_FALSE(without_key.has_value()) << "a sealed store opened without its key";
  EXPECT_EQ(without_key.error().display(), refusal);
  map->sealed = false;
  ASSERT_TRUE(
      fs::write_file_durable(map_path(), encode_id_map(*map) + file_stamp_bytes(2)).has_value());
  s = open(true, key);
  EXPECT_FALSE(s->opened_from_id_map()) << "a plain map was taken for a sealed store";
  EXPECT_EQ(state_of(*s), full);
}

// Written durably (a power loss keeps it), removed durably by the open (a power loss does not
// bring it back), and a save or a removal that fails behaves.
TEST_F(IdMap, DurableWriteAndRemoval) {
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  auto s = open(true);
  fill(*s);
  const StoreState full = state_of(*s);
  close_cleanly(s);
  ffs->simulate_power_loss();
  s = open(true);
  EXPECT_TRUE(s->opened_from_id_map()) << "the saved map did not survive a power loss";
  s.reset();
  ffs->simulate_power_loss();
  EXPECT_FALSE(stdfs::exists(map_path())) << "the removed map came back after a power loss";

  // A removal that fails fails the open, naming the map, and leaves it for the next open.
  ASSERT_TRUE(open(false)->save_id_map().has_value());
  ffs->fail_nth(fs::FaultFs::Op::Remove, 2, EIO);  // the leftover temporary file's, then the map's
  auto refused = try_open(true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find(map_path().string()), std::string::npos)
      << refused.error().display();
  s = open(true);
  EXPECT_TRUE(s->opened_from_id_map());
  EXPECT_EQ(state_of(*s), full);

  // A save that fails names the map and leaves none behind.
  for (auto op : {fs::FaultFs::Op::Write, fs::FaultFs::Op::Fsync, fs::FaultFs::Op::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    ffs->fail_nth(op, op == fs::FaultFs::Op::Fsync ? 2 : 1, EIO);  // Fsync 1: the record file's
    auto r = s->save_id_map();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("c.idmap"), std::string::npos) << r.error().display();
    EXPECT_FALSE(stdfs::exists(map_path()));
    EXPECT_FALSE(stdfs::exists(id_map_tmp_path(dir_.path(), "c")));
  }
}

// A deleted mark still owed means the file holds a live record the map would not list: no map is
// written, and an older one goes. The memory layout writes none.
TEST_F(IdMap, NotWrittenWhenItCouldNotDescribeTheFile) {
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  auto s = open(true);
  put(*s, 1, "one");
  put(*s, 2, "two");
  ASSERT_TRUE(s->save_id_map().has_value());
  ASSERT_TRUE(stdfs::exists(map_path()));
  ffs->fail_nth(fs::FaultFs::Op::Write, 2, ENOSPC);  // the append, then the old record's mark
  ASSERT_TRUE(s->put(1, *s->encode(doc_bytes(1, "again"))).has_value());
  ASSERT_EQ(s->owed_tombstones(), 1u);
  ASSERT_TRUE(s->save_id_map().has_value());
  EXPECT_FALSE(stdfs::exists(map_path()));
  ASSERT_TRUE(s->flush().has_value());
  s.reset();
  s = open(true);
  EXPECT_FALSE(s->opened_from_id_map());
  EXPECT_EQ(*s->get_bytes(1), doc_bytes(1, "again"));

  TempDir mem;
  StorageOptions o;
  o.disk_first = false;
  auto m = *open_btree_store("c", mem.path(), nullptr, o);
  put(*m, 1, "one");
  ASSERT_TRUE(m->flush().has_value());
  ASSERT_TRUE(m->save_id_map().has_value());
  EXPECT_FALSE(stdfs::exists(id_map_path(mem.path(), "c")));
}

}  // namespace
}  // namespace talvo
