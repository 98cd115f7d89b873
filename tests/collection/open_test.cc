#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "collection/collection.h"
#include "collection/open_steps.h"
#include "query/path.h"
#include "storage/file_stamp.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;
using talvo::testing::folder_bytes;
using talvo::testing::json;
using talvo::testing::TempDir;

const std::unordered_set<uint64_t> kNoTx;

BinaryJson doc(std::string_view text) { return *encode_document(json(text)); }

BinaryJson doc_with(uint64_t id, std::string_view members) {
  return doc(R"({"_id": )" + std::to_string(id) + (members.empty() ? "" : ", ") +
             std::string(members) + "}");
}

StorageOptions layout(bool disk_first) {
  StorageOptions o;
  o.disk_first = disk_first;
  return o;
}

void append(const fs::Path& wal_path, const std::vector<WalOp>& ops, EncryptionKeyPtr key = {}) {
  auto w = Wal::open(wal_path, std::move(key));
  ASSERT_TRUE(w) << w.error().display();
  ASSERT_TRUE(w->append_batch(ops, true));
}

void write_catalogue(const fs::Path& dir, std::string_view name, std::vector<IndexInfo> infos) {
  ASSERT_TRUE(
      fs::write_file_durable(dir / (std::string(name) + ".idx"), index_metadata_json(infos)));
}

IndexInfo field_entry(std::string field, bool unique = false) {
  return {field, unique ? "unique" : "field", {field}, unique, {}, {}, {}};
}
IndexInfo composite_entry(std::vector<std::string> fields) {
  return {"c", "composite", std::move(fields), false, {}, {}, {}};
}
IndexInfo geo_entry(std::string field) { return {field, "geo", {field}, false, {}, {}, {}}; }

std::shared_ptr<Collection> open(const fs::Path& dir, std::string_view name,
                                 std::optional<StorageOptions> o,
                                 const std::unordered_set<uint64_t>& committed = kNoTx,
                                 EncryptionKeyPtr key = {},
                                 std::shared_ptr<GsnAllocator> gsn = {}) {
  auto c = open_collection(name, dir, std::move(key), std::move(gsn), o, committed);
  EXPECT_TRUE(c.has_value()) << c.error().display();
  return c ? *c : nullptr;
}

std::map<uint64_t, BinaryJson> contents(const BTreeStore& s) {
  std::map<uint64_t, BinaryJson> out;
  for (uint64_t id : s.scan_id_batch(std::nullopt, std::nullopt, 1 << 20).ids)
    out[id] = *s.get_bytes(id);
  return out;
}

// What the engine's shutdown does for a collection: a checkpoint (store, index files, id map, the
// record of saved files, the log emptied), then the handle goes.
void close_cleanly(std::shared_ptr<Collection>& c) {
  const Collection::CheckpointOutcome done = c->checkpoint(true);
  EXPECT_FALSE(done.first) << done.first->display();
  c.reset();
}

uint64_t count_key(const Collection& c, std::string_view field, const JsonValue& value) {
  IndexLocks r = c.lock_indexes({.field = Hold::Shared});
  auto it = r.fields().find(field);
  if (it == r.fields().end()) return UINT64_MAX;
  return it->second.count_eq(IndexValue::from_json(value));
}

// ---- Log replay ---------------------------------------------------------------------------

TEST(OpenReplay, TransactionsAndCounts) {
  struct Case {
    std::string name;
    std::unordered_set<uint64_t> committed;
    uint64_t applied;
  };
  const std::vector<WalEntry> entries = {
      {WalOp::insert(1, doc_with(1, R"("v": "tx7")"), 7), 0, 0},
      {WalOp::update(2, doc_with(2, R"("v": "plain")"), 0), 0, 0},
  };
  for (const Case& c : {Case{"7 committed", {7}, 2}, Case{"7 not committed", {3}, 1},
                        Case{"nothing committed", {}, 1}}) {
    SCOPED_TRACE(c.name);
    auto store = BTreeStore::in_memory("c");
    auto applied = wal_replay_into_store(entries, *store, c.committed);
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, c.applied);
    EXPECT_EQ(store->contains(1), c.applied == 2);
    EXPECT_TRUE(store->contains(2));
  }
  // Stamped entries the checkpoint covers are skipped; unstamped ones always apply.
  const std::vector<WalEntry> stamped = {
      {WalOp::insert(1, doc_with(1, "")), 5, 100},
      {WalOp::insert(2, doc_with(2, "")), 6, 100},
      {WalOp::remove(2), 0, 0},
  };
  auto store = BTreeStore::in_memory("c");
  EXPECT_EQ(*wal_replay_into_store(stamped, *store, kNoTx, 5), 2u);
  EXPECT_FALSE(store->contains(1));
  EXPECT_FALSE(store->contains(2));
  // Replaying twice gives what replaying once gives.
  auto twice = BTreeStore::in_memory("c");
  (void)wal_replay_into_store(stamped, *twice, kNoTx);
  (void)wal_replay_into_store(stamped, *twice, kNoTx);
  EXPECT_EQ(contents(*twice), (std::map<uint64_t, BinaryJson>{{1, doc_with(1, "")}}));
}

TEST(OpenReplay, LogFilesTable) {
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first);
    {
      // Rotated logs apply in number order (0, 2, 10), then the live log.
      TempDir dir;
      append(dir / "c.wal.0", {WalOp::insert(1, doc_with(1, R"("v": 0)"))});
      append(dir / "c.wal.10", {WalOp::update(1, doc_with(1, R"("v": 10)")),
                                WalOp::insert(2, doc_with(2, R"("v": 10)"))});
      append(dir / "c.wal.2", {WalOp::update(1, doc_with(1, R"("v": 2)")),
                               WalOp::update(2, doc_with(2, R"("v": 2)"))});
      append(dir / "c.wal", {WalOp::update(2, doc_with(2, R"("v": "live")"))});
      auto c = open(dir.path(), "c", layout(disk_first));
      ASSERT_TRUE(c);
      EXPECT_EQ(contents(c->store()),
                (std::map<uint64_t, BinaryJson>{{1, doc_with(1, R"("v": 10)")},
                                                {2, doc_with(2, R"("v": "live")")}}));
      EXPECT_EQ(c->next_id_value(), 3u);
      // Point-in-time recovery is off: rotated logs go (number 0 stays, empty), the live log
      // is emptied, and what they held is in the durable store.
      EXPECT_FALSE(stdfs::exists(dir / "c.wal.2"));
      EXPECT_FALSE(stdfs::exists(dir / "c.wal.10"));
      EXPECT_EQ(stdfs::file_size(dir / "c.wal.0"), 0u);
      EXPECT_EQ(stdfs::file_size(dir / "c.wal"), 0u);
      c.reset();
      c = open(dir.path(), "c", layout(disk_first));
      EXPECT_EQ(contents(c->store()).size(), 2u);
    }
    {
      // Without number 0 or 1 the rotated files are not found.
      TempDir dir;
      append(dir / "c.wal.2", {WalOp::insert(1, doc_with(1, ""))});
      auto c = open(dir.path(), "c", layout(disk_first));
      EXPECT_EQ(c->store().len(), 0u);
      EXPECT_TRUE(stdfs::exists(dir / "c.wal.2"));
    }
    {
      // A log holding only its header is left alone; one with a byte more is emptied.
      TempDir dir;
      std::string header(kWalMagic);
      append_le<uint16_t>(header, 1);
      append_le<uint16_t>(header, 0);
      ASSERT_TRUE(fs::write_file_durable(dir / "c.wal", header));
      auto c = open(dir.path(), "c", layout(disk_first));
      EXPECT_EQ(*fs::read_file(dir / "c.wal"), header);
      c.reset();
      ASSERT_TRUE(fs::write_file_durable(dir / "c.wal", header + "x"));
      ::testing::internal::CaptureStderr();
      c = open(dir.path(), "c", layout(disk_first));
      ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(stdfs::file_size(dir / "c.wal"), 0u);
    }
  }
}

TEST(OpenReplay, NextIdStaysAboveLoggedAndMappedIds) {
  TempDir dir;
  // The highest stored id is 41.
  append(dir / "c.wal", {WalOp::insert(41, doc_with(41, "")), WalOp::insert(3, doc_with(3, ""))});
  auto c = open(dir.path(), "c", layout(true));
  EXPECT_EQ(c->next_id_value(), 42u);
  c.reset();
  // A logged insert removed again in the same log still counts: its id is not handed out again
  // while the log that named it was just replayed.
  append(dir / "c.wal", {WalOp::insert(50, doc_with(50, "")), WalOp::remove(50)});
  c = open(dir.path(), "c", layout(true));
  EXPECT_EQ(c->next_id_value(), 51u);
  c.reset();
  c = open(dir.path(), "c", layout(true));
  EXPECT_EQ(c->next_id_value(), 42u);
  // An empty new collection starts at 1.
  TempDir fresh;
  EXPECT_EQ(open(fresh.path(), "n", layout(false))->next_id_value(), 1u);
}

TEST(OpenReplay, NamesAndFailures) {
  TempDir dir;
  for (std::string bad : {std::string(""), std::string("a/b"), std::string("a\\b"),
                          std::string("a\0b", 3), std::string("."), std::string("..")}) {
    auto r = open_collection(bad, dir.path(), nullptr, nullptr, layout(true), kNoTx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<EngineError::CollectionNotFound>());
  }
  EXPECT_TRUE(is_plain_collection_name("a.b"));
  EXPECT_TRUE(is_plain_collection_name("...x"));
  // Names only an existing collection may have: refused while the folder holds none of theirs.
  for (std::string reserved : {"a.b", "...x", "_x", "_", "x."}) {
    EXPECT_FALSE(is_new_collection_name(reserved));
    auto r = open_collection(reserved, dir.path(), nullptr, nullptr, layout(true), kNoTx);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("invalid collection name"), std::string::npos)
        << r.error().display();
  }
  EXPECT_TRUE(is_new_collection_name("x_"));
  EXPECT_TRUE(stdfs::is_empty(dir.path()));

  // A catalogue that cannot be read fails the open (the unique constraints it names would be
  // dropped silently otherwise), and so does a lock table that cannot be read.
  ASSERT_TRUE(fs::write_file_durable(dir / "c.idx", "{not json"));
  ::testing::internal::CaptureStderr();
  auto r = open_collection("c", dir.path(), nullptr, nullptr, layout(true), kNoTx);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("corrupt .idx file"), std::string::npos);
  EXPECT_EQ(*fs::read_file(dir / "c.idx"), "{not json");
}

// A log sealed under another key fails the open with the decryption error; nothing is emptied.
TEST(OpenReplay, WrongKeyFailsAndKeepsTheLog) {
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first);
    TempDir dir;
    auto right = *EncryptionKey::from_bytes(std::string(32, 'r'));
    auto wrong = *EncryptionKey::from_bytes(std::string(32, 'w'));
    append(dir / "c.wal", {WalOp::insert(1, doc_with(1, R"("v": 1)"))}, right);
    const std::string log = *fs::read_file(dir / "c.wal");
    ::testing::internal::CaptureStderr();
    auto r = open_collection("c", dir.path(), wrong, nullptr, layout(disk_first), kNoTx);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<EngineError::Decryption>()) << r.error().display();
    EXPECT_EQ(*fs::read_file(dir / "c.wal"), log);
    auto c = open(dir.path(), "c", layout(disk_first), kNoTx, right);
    EXPECT_EQ(*c->store().get_bytes(1), doc_with(1, R"("v": 1)"));
  }
}

// However the log ends after its first whole frame, the open applies that frame, keeps the whole
// log as "c.wal.corrupt" (the reader's line first, then the one naming the copy) and only then
// empties the log. When the copy cannot be written the open fails and the log stays as it was.
TEST(OpenReplay, TailAfterAWholeFrameIsKeptBeforeTheLogIsEmptied) {
  auto checksummed = [](std::string_view payload, uint32_t flip = 0) {
    std::string f;
    append_le<uint32_t>(f, crc32_ieee(payload) ^ flip);
    append_le<uint32_t>(f, static_cast<uint32_t>(payload.size()));
    return f + std::string(payload);
  };
  std::string second(1, '\x02');  // an update of document 1, no transaction
  append_le<uint64_t>(second, 0);
  append_le<uint64_t>(second, 1);
  second += doc_with(1, R"("v": 2)");
  const std::string whole = checksummed(second);
  struct Case {
    std::string name;
    std::string tail;
    std::string stop;  // how the reader's line starts
  };
  const std::vector<Case> cases = {
      {"bad checksum on the last frame", checksummed(second, 1), "[wal] CRC mismatch at offset "},
      {"frame header with no payload", whole.substr(0, 8), "[wal] truncated payload at offset "},
      {"payload one byte short", whole.substr(0, whole.size() - 1),
       "[wal] truncated payload at offset "},
      {"fragment of 5 bytes", whole.substr(0, 5), "[wal] truncated frame header at offset "},
      {"fragment of 7 bytes", whole.substr(0, 7), "[wal] truncated frame header at offset "},
      {"checksummed payload of 16 bytes", checksummed(second.substr(0, 16)),
       "[wal] short payload at offset "},
  };
  for (bool disk_first : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(disk_first ? "disk-first, " : "memory, ") + c.name);
      TempDir dir;
      const fs::Path log = dir / "c.wal";
      const fs::Path copy = dir / "c.wal.corrupt";
      append(log, {WalOp::insert(1, doc_with(1, R"("v": 1)"))});
      // The log as an earlier version wrote it, with no zeros written ahead after its frame.
      const std::string written = fs::read_file(log).value_or("");
      const uint64_t at = kWalHeaderBytes + kWalFrameHeaderBytes +
                          load_le<uint32_t>(written.data() + kWalHeaderBytes + 4);
      stdfs::resize_file(log, at);
      {
        auto f = fs::open(log, fs::OpenMode::ReadWrite);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_at(at, c.tail));
      }
      const std::string bytes = fs::read_file(log).value_or("");
      const std::string kept = fmt::format("[wal] {} bytes from offset {} on were not replayed; ",
                                           bytes.size() - at, at);

      // The copy fails: the open fails and empties nothing.
      auto fault = std::make_shared<fs::FaultFs>();
      fs::install(fault);
      fault->fail_from(fs::FaultFs::Op::Write, 1, ENOSPC);
      ::testing::internal::CaptureStderr();
      auto refused = open_collection("c", dir.path(), nullptr, nullptr, layout(disk_first), kNoTx);
      std::string err = ::testing::internal::GetCapturedStderr();
      fs::install(nullptr);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().get_if<EngineError::Io>()->error.os_code(), ENOSPC);
      EXPECT_TRUE(err.starts_with(c.stop)) << err;
      EXPECT_NE(err.find("\n" + kept + "could not keep a copy of the log as " + copy.string()),
                std::string::npos)
          << err;
      EXPECT_EQ(fs::read_file(log).value_or("<unreadable>"), bytes);
      EXPECT_FALSE(stdfs::exists(copy));

      ::testing::internal::CaptureStderr();
      auto c1 = open(dir.path(), "c", layout(disk_first));
      err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(c1);
      EXPECT_EQ(*c1->store().get_bytes(1), doc_with(1, R"("v": 1)"));
      EXPECT_EQ(fs::read_file(copy).value_or("<no copy>"), bytes);
      EXPECT_EQ(stdfs::file_size(log), 0u);
      // Exactly two lines: the reader's, then the one naming the copy.
      const size_t first_end = err.find('\n');
      ASSERT_NE(first_end, std::string::npos) << err;
      EXPECT_TRUE(err.starts_with(c.stop)) << err;
      EXPECT_NE(err.substr(0, first_end).find(", stopping replay"), std::string::npos) << err;
      EXPECT_EQ(err.substr(first_end + 1),
                kept + "kept a copy of the log as " + copy.string() + "\n");
    }
  }
}

// A sealed collection opened without its key, or with another key, is refused before anything
// is written: the error names the collection and says which, every file of the folder keeps its
// bytes (no log emptied, no ".corrupt" copy, no options file, no image rewritten), and the right
// key afterwards reads every document and hands out a fresh id. The sealed documents lie in the
// store (checkpointed), in the store and the log (the collection was let go before a
// checkpoint, as at a crash), or in the log alone (the writer stopped after logging).
TEST(OpenSealed, RefusedWithoutTheRightKey) {
  enum class Where { Store, StoreAndLog, LogOnly };
  const auto right = *EncryptionKey::from_bytes(std::string(32, 'r'));
  const auto wrong = *EncryptionKey::from_bytes(std::string(32, 'w'));
  const JsonValue docs[] = {json(R"({"a": "one"})"), json(R"({"a": "two"})"),
                            json(R"({"a": "three"})")};
  for (const bool disk_first : {false, true}) {
    for (const Where where : {Where::Store, Where::StoreAndLog, Where::LogOnly}) {
      for (const bool give_wrong_key : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "disk_first " << disk_first << ", where " << static_cast<int>(where)
                     << ", wrong key " << give_wrong_key);
        TempDir dir;
        if (where == Where::LogOnly) {
          open(dir.path(), "c", layout(disk_first), kNoTx, right).reset();
          std::vector<WalOp> ops;
          for (uint64_t id = 1; id <= 3; ++id) {
            JsonValue d = docs[id - 1];
            d.as_object().set("_id", id);
            ops.push_back(WalOp::insert(id, *encode_document(d)));
          }
          append(dir / "c.wal", ops, right);
        } else {
          auto c = open(dir.path(), "c", layout(disk_first), kNoTx, right);
          for (const JsonValue& d : docs) ASSERT_TRUE(c->insert(d));
          c.reset();  // the log stays: no checkpoint
          // Reopened with the key: replayed into the store, which is flushed, and the log emptied.
          if (where == Where::Store) {
            open(dir.path(), "c", layout(disk_first), kNoTx, right).reset();
          }
        }
        // Where the refusal finds the sealed data first.
        // Records a disk-first store never flushed are in its log alone.
        const std::string file = where == Where::LogOnly || where == Where::StoreAndLog
                                     ? "c.wal"
                                     : (disk_first ? "c.bdat" : "c.btree");
        // A leftover of an unfinished image flush is not removed either.
        if (!disk_first) {
          ASSERT_TRUE(fs::write_file_durable(dir / "c.btree.tmp", "unfinished"));
        }
        const auto before = folder_bytes(dir.path());

        ::testing::internal::CaptureStderr();
        auto r = open_collection("c", dir.path(), give_wrong_key ? wrong : nullptr, nullptr,
                                 layout(disk_first), kNoTx);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<EngineError::Decryption>());
        const std::string path = (dir / file).string();
        EXPECT_EQ(r.error().display(),
                  give_wrong_key
                      ? "decryption error: collection 'c' cannot be opened: the encryption key "
                        "does not open " +
                            std::string(file == "c.wal" ? "the log " : "") + path
                      : "decryption error: collection 'c' cannot be opened: " + path +
                            " is sealed and no encryption key was given");
        EXPECT_EQ(folder_bytes(dir.path()), before);

        auto c = open(dir.path(), "c", layout(disk_first), kNoTx, right);
        ASSERT_TRUE(c);
        std::vector<JsonValue> found;
        for (uint64_t id = 1; id <= 3; ++id) {
          auto bytes = c->store().get_bytes(id);
          ASSERT_TRUE(bytes) << id;
          const JsonValue back = *decode_document(*bytes);
          EXPECT_EQ(*back.get("a"), *docs[id - 1].get("a")) << id;
        }
        auto fresh = c->insert(json(R"({"a": "four"})"));
        ASSERT_TRUE(fresh) << fresh.error().display();
        EXPECT_EQ(*fresh, 4u);
      }
    }
  }
}

// ---- Index loading ------------------------------------------------------------------------

// Writes documents through the log, so the open replays them, with a catalogue of a field, a
// unique, a composite and a geo index.
void seed(const fs::Path& dir, std::string_view name, uint64_t first, uint64_t last) {
  std::vector<WalOp> ops;
  for (uint64_t id = first; id <= last; ++id) {
    ops.push_back(WalOp::insert(
        id, doc_with(id, R"("a": )" + std::to_string(id % 3) + R"(, "u": )" + std::to_string(id) +
                             R"(, "b": "x", "loc": [10.0, )" + std::to_string(id) + "]")));
  }
  append(dir / (std::string(name) + ".wal"), ops);
  write_catalogue(
      dir, name,
      {field_entry("a"), field_entry("u", true), composite_entry({"a", "b"}), geo_entry("loc")});
}

IndexMode field_mode(const Collection& c, std::string_view field) {
  IndexLocks r = c.lock_indexes({.field = Hold::Shared});
  return r.fields().find(field)->second.mode();
}

TEST(OpenIndexes, DiskFirstMappedWhenCleanRebuiltAfterReplay) {
  TempDir dir;
  seed(dir.path(), "c", 1, 30);
  auto c = open(dir.path(), "c", layout(true));
  // Rebuilt (a replay happened) and written back.
  EXPECT_EQ(count_key(*c, "a", JsonValue(1)), 10u);
  const std::vector<std::string> a{"a"}, u{"u"}, ab{"a", "b"};
  const auto a_file = *index_file_path(dir.path(), "c", a, "mfidx");
  const auto u_file = *index_file_path(dir.path(), "c", u, "mfidx");
  EXPECT_TRUE(stdfs::exists(a_file));
  EXPECT_TRUE(stdfs::exists(*index_file_path(dir.path(), "c", ab, "mcidx")));
  EXPECT_TRUE(stdfs::exists(*geo_index_path(dir.path(), "c", "loc")));
  close_cleanly(c);

  // Clean open: every index comes from its file.
  c = open(dir.path(), "c", layout(true));
  EXPECT_EQ(field_mode(*c, "a"), IndexMode::Mapped);
  {
    IndexLocks r = c->lock_indexes({.composite = Hold::Shared, .geo = Hold::Shared});
    ASSERT_EQ(r.composites().size(), 1u);
    EXPECT_EQ(r.composites()[0].mode(), CompositeMode::Mapped);
    EXPECT_TRUE(r.geo().at("loc").has_base);
  }
  close_cleanly(c);

  // One file gone: that index is rebuilt and written back, the others stay mapped.
  const auto u_before = *fs::read_file(u_file);
  stdfs::remove(a_file);
  c = open(dir.path(), "c", layout(true));
  EXPECT_EQ(count_key(*c, "a", JsonValue(2)), 10u);
  EXPECT_TRUE(stdfs::exists(a_file));
  EXPECT_EQ(*fs::read_file(u_file), u_before);
  c.reset();

  // One replayed entry: every index is rebuilt from the store, so it sees the new document.
  append(dir / "c.wal", {WalOp::insert(31, doc_with(31, R"("a": 1, "u": 31, "b": "x")"))});
  c = open(dir.path(), "c", layout(true));
  EXPECT_EQ(count_key(*c, "a", JsonValue(1)), 11u);
  EXPECT_EQ(count_key(*c, "u", JsonValue(31)), 1u);
  {
    IndexLocks r = c->lock_indexes({.composite = Hold::Shared});
    std::vector<uint64_t> ids;
    const std::vector<IndexValue> prefix = {IndexValue::from_json(JsonValue(1))};
    r.composites()[0].scan(prefix, ScanDirection::Ascending, [&](uint64_t id) {
      ids.push_back(id);
      return true;
    });
    EXPECT_EQ(ids.size(), 11u);
  }
}

// Swaps `len`-byte runs at `a` and `b` of the file at `path`.
void swap_bytes(const fs::Path& path, uint64_t a, uint64_t b, uint64_t len) {
  auto bytes = fs::read_file(path);
  ASSERT_TRUE(bytes);
  std::string s = *bytes;
  ASSERT_LE(std::max(a, b) + len, s.size());
  std::swap_ranges(s.begin() + a, s.begin() + a + len, s.begin() + b);
  ASSERT_TRUE(fs::write_file_durable(path, s));
}

TEST(OpenIndexes, DamagedFilesAreRebuiltWithOneLineEach) {
  TempDir dir;
  seed(dir.path(), "c", 1, 30);
  append(dir / "c.wal", {WalOp::insert(31, doc_with(31, R"("t": "quick brown fox")"))});
  write_catalogue(dir.path(), "c",
                  {field_entry("a"),
                   field_entry("u", true),
                   composite_entry({"a", "b"}),
                   geo_entry("loc"),
                   {"t", "text", {"t"}, false, {}, {}, {}}});
  auto first = open(dir.path(), "c", layout(true));  // rebuilt after the replay, files written
  close_cleanly(first);
  const std::vector<std::string> a{"a"}, ab{"a", "b"};
  const fs::Path a_file = *index_file_path(dir.path(), "c", a, "mfidx");
  const fs::Path ab_file = *index_file_path(dir.path(), "c", ab, "mcidx");
  const fs::Path geo_file = *geo_index_path(dir.path(), "c", "loc");
  const fs::Path text_file = *collection_file_path(dir.path(), "c", "mtidx");
  // The last two ids of the last list of each id file, and the first two geo records, swapped;
  // the text file one byte short. Each file keeps the stamp it ends in, so the damage, not the
  // stamp, is what refuses it.
  const uint64_t a_end = stdfs::file_size(a_file) - kFileStampBytes;
  const uint64_t ab_end = stdfs::file_size(ab_file) - kFileStampBytes;
  swap_bytes(a_file, a_end - 16, a_end - 8, 8);
  swap_bytes(ab_file, ab_end - 16, ab_end - 8, 8);
  swap_bytes(geo_file, 21, 21 + 17, 17);
  std::string text_bytes = *fs::read_file(text_file);
  text_bytes.erase(text_bytes.size() - kFileStampBytes - 1, 1);
  ASSERT_TRUE(fs::write_file_durable(text_file, text_bytes));

  const auto check_answers = [&](const Collection& c) {
    EXPECT_EQ(count_key(c, "a", JsonValue(2)), 10u);
    EXPECT_EQ(count_key(c, "u", JsonValue(29)), 1u);
    IndexLocks r = c.lock_indexes({.field = Hold::Shared,
                                   .composite = Hold::Shared,
                                   .text = Hold::Shared,
                                   .geo = Hold::Shared});
    std::vector<uint64_t> asc, desc;
    r.fields().at("a").for_each_eq(IndexValue::integer(2), [&](uint64_t id) {
      asc.push_back(id);
      return true;
    });
    EXPECT_EQ(asc, (std::vector<uint64_t>{2, 5, 8, 11, 14, 17, 20, 23, 26, 29}));
    asc.clear();
    const std::vector<IndexValue> prefix = {IndexValue::integer(2)};
    r.composites()[0].scan(prefix, ScanDirection::Ascending, [&](uint64_t id) {
      asc.push_back(id);
      return true;
    });
    r.composites()[0].scan(prefix, ScanDirection::Descending, [&](uint64_t id) {
      desc.insert(desc.begin(), id);
      return true;
    });
    EXPECT_EQ(asc, (std::vector<uint64_t>{2, 5, 8, 11, 14, 17, 20, 23, 26, 29}));
    EXPECT_EQ(desc, asc);
    auto near = geo_cover_query(r.geo().at("loc"), GeoShape{GeoShape::Circle{{10, 1}, 1000}});
    ASSERT_TRUE(near);
    EXPECT_EQ(*near, std::vector<uint64_t>{1});
    ASSERT_TRUE(r.text().has_value());
    EXPECT_EQ(r.text()->live_doc_count(), 1u);
    EXPECT_EQ(r.text()->rank("fox", 10).size(), 1u);
  };

  ::testing::internal::CaptureStderr();
  auto c = open(dir.path(), "c", layout(true));
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c);
  check_answers(*c);
  // One line per refused file, naming it and its fault.
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = said.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(said.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 4u) << said;
  const std::pair<fs::Path, std::string> expected[] = {
      {a_file, "fidx v2 entry 2 ids are out of order"},
      {ab_file, "mcidx: entry 3 ids are out of order"},
      {geo_file, ".geoidx records out of order"},
      {text_file, "TLTI length mismatch"},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i], "[talvo] " + expected[i].first.string() +
                            ": index file refused (io error: " + expected[i].second +
                            "); rebuilding it from the stored documents");
  }
  close_cleanly(c);

  // The rebuilt files were written back: the next open maps them and says nothing.
  ::testing::internal::CaptureStderr();
  c = open(dir.path(), "c", layout(true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(c);
  EXPECT_EQ(field_mode(*c, "a"), IndexMode::Mapped);
  {
    IndexLocks r = c->lock_indexes({.composite = Hold::Shared, .geo = Hold::Shared});
    EXPECT_EQ(r.composites()[0].mode(), CompositeMode::Mapped);
    EXPECT_TRUE(r.geo().at("loc").has_base);
  }
  check_answers(*c);
}

TEST(OpenIndexes, MemoryLayoutSnapshotsAndRebuilds) {
  TempDir dir;
  seed(dir.path(), "c", 1, 30);
  auto c = open(dir.path(), "c", layout(false));
  // No snapshot yet: Paged field indexes and a Resident composite rebuilt from the store, geo
  // rebuilt in memory with no file.
  EXPECT_EQ(field_mode(*c, "a"), IndexMode::Paged);
  EXPECT_EQ(count_key(*c, "a", JsonValue(0)), 10u);
  {
    IndexLocks r = c->lock_indexes({.composite = Hold::Shared, .geo = Hold::Shared});
    ASSERT_EQ(r.composites().size(), 1u);
    EXPECT_EQ(r.composites()[0].mode(), CompositeMode::Resident);
    EXPECT_EQ(r.composites()[0].resident().size(), 3u);
    EXPECT_FALSE(r.geo().at("loc").path);
  }
  EXPECT_FALSE(stdfs::exists(*geo_index_path(dir.path(), "c", "loc")));
  close_cleanly(c);

  // A current snapshot is used: take the field index out of the snapshot's catalogue view by
  // listing another field; the snapshot, not the catalogue, decides.
  write_catalogue(dir.path(), "c", {field_entry("zzz"), composite_entry({"a", "b"})});
  c = open(dir.path(), "c", layout(false));
  EXPECT_EQ(count_key(*c, "a", JsonValue(0)), 10u);
  EXPECT_EQ(count_key(*c, "zzz", JsonValue(0)), UINT64_MAX);
  c.reset();

  // A stale snapshot (a document was added since) is not used: the catalogue's indexes are
  // rebuilt.
  append(dir / "c.wal", {WalOp::insert(31, doc_with(31, R"("a": 0)"))});
  c = open(dir.path(), "c", layout(false));
  EXPECT_EQ(count_key(*c, "a", JsonValue(0)), UINT64_MAX);
  EXPECT_EQ(count_key(*c, "zzz", JsonValue(0)), 0u);
}

// An open that replays the log rebuilds the indexes and empties the log; the snapshot it did not
// trust must not outlive that log: an update leaves both stamps as they were, so a later open
// with nothing to replay (the collection was not closed cleanly) would take the older keys.
TEST(OpenIndexes, SnapshotNotTrustedAfterAReplayIsGoneWithTheLog) {
  TempDir dir;
  seed(dir.path(), "c", 1, 30);
  auto c = open(dir.path(), "c", layout(false));
  c->persist_indexes();
  c.reset();
  ASSERT_TRUE(stdfs::exists(dir / "c.fidx"));
  ASSERT_TRUE(stdfs::exists(dir / "c.cidx"));
  // Document 5 moves from "a" 2 to "a" 0: same count, same next id.
  append(dir / "c.wal", {WalOp::update(5, doc_with(5, R"("a": 0, "u": 5, "b": "x")"))});
  c = open(dir.path(), "c", layout(false));
  EXPECT_EQ(count_key(*c, "a", JsonValue(0)), 11u);
  EXPECT_EQ(stdfs::file_size(dir / "c.wal"), 0u);
  EXPECT_FALSE(stdfs::exists(dir / "c.fidx"));
  EXPECT_FALSE(stdfs::exists(dir / "c.cidx"));
  c.reset();  // no snapshot written: as after a crash
  c = open(dir.path(), "c", layout(false));
  EXPECT_EQ(count_key(*c, "a", JsonValue(0)), 11u);
  EXPECT_EQ(count_key(*c, "a", JsonValue(2)), 9u);
  IndexLocks r = c->lock_indexes({.composite = Hold::Shared});
  std::vector<uint64_t> ids;
  const std::vector<IndexValue> prefix = {IndexValue::from_json(JsonValue(0))};
  r.composites()[0].scan(prefix, ScanDirection::Ascending, [&](uint64_t id) {
    ids.push_back(id);
    return true;
  });
  EXPECT_EQ(ids.size(), 11u);
}

// An index file older than the data beside it, as a checkpoint that could not replace it or a
// power loss that brought it back leaves it, with nothing in the log to replay: the open rebuilds
// the index rather than take the file, in both layouts. The older snapshots' stamps of count and
// next id match the store (only values changed), so they alone cannot tell.
TEST(OpenIndexes, OlderIndexFileBesideNewerDataIsRebuilt) {
  for (const bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory");
    TempDir dir;
    seed(dir.path(), "c", 1, 30);
    auto c = open(dir.path(), "c", layout(disk_first));
    close_cleanly(c);
    std::map<stdfs::path, std::string> older;
    for (const auto& e : stdfs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("c.") && name.ends_with("idx"))
        older[e.path()] = *fs::read_file(e.path());
    }
    ASSERT_GE(older.size(), 2u);
    // Document 5 moves from "a" 2 to "a" 0 and from "u" 5 to "u" 99; the close empties the log.
    c = open(dir.path(), "c", layout(disk_first));
    ASSERT_TRUE(c->apply_update(json(R"({"_id": 5})"), json(R"({"$set": {"a": 0, "u": 99}})"), true,
                                false));
    close_cleanly(c);
    for (const auto& [path, bytes] : older) ASSERT_TRUE(fs::write_file_durable(path, bytes));

    c = open(dir.path(), "c", layout(disk_first));
    EXPECT_EQ(count_key(*c, "a", JsonValue(0)), 11u);
    EXPECT_EQ(count_key(*c, "a", JsonValue(2)), 9u);
    EXPECT_EQ(count_key(*c, "u", JsonValue(99)), 1u);
    EXPECT_EQ(count_key(*c, "u", JsonValue(5)), 0u);
    IndexLocks r = c->lock_indexes({.composite = Hold::Shared});
    uint64_t n = 0;
    const std::vector<IndexValue> prefix = {IndexValue::integer(0)};
    r.composites()[0].scan(prefix, ScanDirection::Ascending, [&](uint64_t) { return ++n, true; });
    EXPECT_EQ(n, 11u);
  }
}

// The saved id map stands in for reading the record file only where the close's checkpoint
// vouched for it: without the record of saved files (a folder of an earlier build, or one whose
// record went) the record file is read whole.
TEST(OpenIndexes, IdMapOnlyWhereTheCloseVouchedForIt) {
  TempDir dir;
  seed(dir.path(), "c", 1, 30);
  auto c = open(dir.path(), "c", layout(true));
  close_cleanly(c);
  c = open(dir.path(), "c", layout(true));
  EXPECT_TRUE(c->store().opened_from_id_map());
  close_cleanly(c);
  ASSERT_TRUE(stdfs::exists(dir / "c.idmap"));
  stdfs::remove(dir / "c.saved");
  c = open(dir.path(), "c", layout(true));
  EXPECT_FALSE(c->store().opened_from_id_map()) << "a map nothing vouched for was used";
  EXPECT_EQ(c->store().len(), 30u);
  EXPECT_EQ(count_key(*c, "u", JsonValue(30)), 1u);
}

TEST(OpenIndexes, RebuildIdRules) {
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first);
    TempDir dir;
    // Stored under 5 with "_id" the text "5": the memory layout's field rebuild files the store
    // key; every other rebuild needs a numeric "_id".
    append(dir / "c.wal", {WalOp::insert(5, doc(R"({"_id": "5", "a": 1, "b": 2, "loc": [1, 2]})")),
                           WalOp::insert(6, doc(R"({"_id": 6, "a": 1, "b": 2, "loc": [1, 2]})"))});
    write_catalogue(
        dir.path(), "c",
        {field_entry("a"), field_entry("a"), composite_entry({"a", "b"}), geo_entry("loc")});
    auto c = open(dir.path(), "c", layout(disk_first));
    EXPECT_EQ(count_key(*c, "a", JsonValue(1)), disk_first ? 1u : 2u);
    IndexLocks r = c->lock_indexes({.field = Hold::Shared, .composite = Hold::Shared});
    EXPECT_EQ(r.fields().size(), 1u);  // two entries of one path give one index
    std::vector<uint64_t> ids;
    r.composites()[0].scan({}, ScanDirection::Ascending, [&](uint64_t id) {
      ids.push_back(id);
      return true;
    });
    EXPECT_EQ(ids, std::vector<uint64_t>{6});
  }
}

// An object's stored bytes with its members in the order given (the writer sorts them), each
// value a small unsigned number.
BinaryJson raw_object(const std::vector<std::pair<std::string, uint8_t>>& members) {
  BinaryJson b;
  append_be<uint32_t>(b, 0x40000000u | static_cast<uint32_t>(members.size()));
  for (const auto& [key, value] : members) {
    append_be<uint32_t>(b, (1u << 28) | static_cast<uint32_t>(key.size()));
  }
  for (size_t i = 0; i < members.size(); ++i) append_be<uint32_t>(b, (2u << 28) | 2u);
  for (const auto& [key, value] : members) b += key;
  for (const auto& [key, value] : members) {
    b.push_back('\x50');
    b.push_back(static_cast<char>(value));
  }
  return b;
}

// Paged entries as comparable text: each key's binary form and its ids.
std::string render(const std::vector<IndexEntry>& entries) {
  std::string out;
  for (const IndexEntry& e : entries) {
    e.key.encode(out);
    for (uint64_t id : e.ids.ids()) out += " " + std::to_string(id);
    out += ";";
  }
  return out;
}

// Every kind of stored record a rebuild meets. The rebuilt field indexes must hold exactly what
// filing the decoded documents one by one in id order gives (their key at the field path, their
// "_id", or the store key in the memory layout), whether the keys are read from the stored bytes
// in place (field indexes alone) or from decoded documents (a composite index takes those); a
// disk-first rebuild writes the same `.mfidx` bytes as that filing.
TEST(OpenIndexes, RebuildFilesWhatTheDecodedDocumentsGive) {
  BinaryJson bad_text = doc(R"({"_id": 14, "a": 1, "z": "x"})");
  bad_text.back() = '\xFF';
  const std::vector<BinaryJson> records = {
      doc(R"({"_id": 1, "a": 5, "s": {"b": 1}})"),
      doc(R"({"_id": 2, "a": 5.0})"),
      doc(R"({"_id": 3, "a": {"c": [1, "x"], "b": 1}})"),
      doc(R"({"_id": 4, "a": [1, 2], "s": {"b": "2024-01-02"}})"),
      doc(R"({"_id": 5, "a": "2024-01-02T10:00:00Z", "s": [{"b": 1}]})"),
      doc(R"({"_id": 6, "a": 18446744073709551615, "s": {"b": -0.0}})"),
      doc(R"({"_id": 7})"),
      doc(R"({"_id": 8, "a": null, "s": 3})"),
      doc(R"({"_id": "9", "a": 1})"),
      doc(R"({"_id": -10, "a": 1})"),
      doc(R"({"_id": 11.0, "a": 1})"),
      doc(R"({"_id": 1e400, "a": 1})"),
      R"({"_id": 13, "a": 7, "s": {"b": 2}})",  // legacy JSON text
      bad_text,
      raw_object({{"_id", 15}, {"b", 1}, {"a", 3}}),     // keys out of order: decodes
      raw_object({{"_id", 16}, {"a", 1}, {"_id", 16}}),  // a key twice: does not decode
      doc("[1, 2]"),
      doc(R"({"_id": 18, "a": 1.5, "s": {"b": null}})"),
      doc(R"({"_id": 1, "a": 6, "s": {"b": 1}})"),  // the "_id" of another document
      doc(R"({"_id": 0, "a": "", "s.b": 9})"),
  };
  const std::vector<std::string> fields = {"a", "s.b"};
  struct Layout {
    const char* name;
    StorageOptions options;
  };
  StorageOptions compressed = layout(true);
  compressed.compress = true;
  const Layout layouts[] = {
      {"memory", layout(false)}, {"disk-first", layout(true)}, {"compressed", compressed}};
  for (const Layout& l : layouts) {
    for (bool with_composite : {false, true}) {
      SCOPED_TRACE(std::string(l.name) + (with_composite ? ", with a composite" : ""));
      TempDir dir;
      auto store = open_btree_store("c", dir.path(), nullptr, l.options);
      ASSERT_TRUE(store) << store.error().display();
      for (size_t i = 0; i < records.size(); ++i) {
        (*store)->put(i + 1, *(*store)->encode(records[i]));
      }
      ASSERT_TRUE((*store)->flush());
      std::vector<IndexInfo> catalogue = {field_entry("a"), field_entry("s.b")};
      if (with_composite) catalogue.push_back(composite_entry({"a"}));
      LoadedIndexes loaded = load_indexes({dir.path(),
                                           "c",
                                           **store,
                                           nullptr,
                                           {(*store)->len(), records.size() + 1, true},
                                           catalogue,
                                           SavedFiles{}});

      for (const std::string& field : fields) {
        SCOPED_TRACE(field);
        // The reference: the decoded documents filed one by one in id order.
        FieldIndex expected = l.options.disk_first
                                  ? FieldIndex::create(field, false, dir / "expected.mfidx")
                                  : FieldIndex::create_paged(field, false);
        for (size_t i = 0; i < records.size(); ++i) {
          auto decoded = decode_document(records[i]);
          if (!decoded) continue;
          const auto key = FieldIndex::key_of(*decoded, field);
          const auto id =
              l.options.disk_first ? stored_document_id(*decoded) : std::optional<uint64_t>(i + 1);
          if (key && id) expected.insert_key(*id, *key);
        }
        const FieldIndex& rebuilt = loaded.fields.at(field);
        if (l.options.disk_first) {
          ASSERT_TRUE(expected.persist_mapped());
          const std::vector<std::string> one{field};
          EXPECT_EQ(rebuilt.mode(), IndexMode::Mapped);
          // The same image; each write ends in a stamp of its own.
          EXPECT_EQ(
              without_file_stamp(*fs::read_file(*index_file_path(dir.path(), "c", one, "mfidx"))),
              without_file_stamp(*fs::read_file(dir / "expected.mfidx")));
        } else {
          EXPECT_EQ(render(rebuilt.entries()), render(expected.entries()));
        }
      }
    }
  }
}

// Collection "a" with field "b.c" and collection "a.b" with field "c" share one file name.
TEST(OpenIndexes, CollidingFileNamesAreNotTrusted) {
  TempDir dir;
  append(dir / "a.b.wal", {WalOp::insert(1, doc(R"({"_id": 1, "c": 7})"))});
  write_catalogue(dir.path(), "a.b", {field_entry("c")});
  append(dir / "a.wal", {WalOp::insert(1, doc(R"({"_id": 1, "b": {"c": 8}})"))});
  write_catalogue(dir.path(), "a", {field_entry("b.c")});
  ASSERT_TRUE(open(dir.path(), "a", layout(true)));
  ASSERT_TRUE(open(dir.path(), "a.b", layout(true)));  // the file now holds field "c"
  auto a = open(dir.path(), "a", layout(true));        // clean open: the file is not its own
  EXPECT_EQ(count_key(*a, "b.c", JsonValue(8)), 1u);
  EXPECT_EQ(count_key(*a, "b.c", JsonValue(7)), 0u);
  auto ab = open(dir.path(), "a.b", layout(true));
  EXPECT_EQ(count_key(*ab, "c", JsonValue(7)), 1u);
}

// A rebuilt index whose file cannot be written must not leave the older file to be trusted by
// the next clean open.
TEST(OpenIndexes, FailedIndexWriteThenCleanReopen) {
  TempDir dir;
  seed(dir.path(), "c", 1, 6);
  ASSERT_TRUE(open(dir.path(), "c", layout(true)));
  append(dir / "c.wal",
         {WalOp::insert(7, doc_with(7, R"("a": 1, "u": 7, "b": "x", "loc": [1, 1])"))});
  {
    auto ffs = std::make_shared<fs::FaultFs>();
    fs::install(ffs);
    ffs->fail_from(fs::FaultFs::Op::Rename, 1, EIO);
    auto c = open(dir.path(), "c", layout(true));
    fs::install(nullptr);
    ASSERT_TRUE(c);
    EXPECT_EQ(count_key(*c, "a", JsonValue(1)), 3u);  // in memory all the same
  }
  auto c = open(dir.path(), "c", layout(true));
  EXPECT_EQ(count_key(*c, "a", JsonValue(1)), 3u);
  EXPECT_EQ(count_key(*c, "u", JsonValue(7)), 1u);
  IndexLocks r = c->lock_indexes({.composite = Hold::Shared, .geo = Hold::Shared});
  const std::vector<IndexValue> prefix = {IndexValue::from_json(JsonValue(1))};
  uint64_t n = 0;
  r.composites()[0].scan(prefix, ScanDirection::Ascending, [&](uint64_t) { return ++n, true; });
  EXPECT_EQ(n, 3u);
}

// The shutdown's mapped pass fails after a write, then the log is emptied: the next clean open
// must not trust the older index files.
TEST(OpenIndexes, FailedMappedPassThenCheckpoint) {
  TempDir dir;
  seed(dir.path(), "c", 1, 6);
  ASSERT_TRUE(open(dir.path(), "c", layout(true)));
  {
    auto c = open(dir.path(), "c", layout(true));  // clean: mapped from the files
    ASSERT_EQ(field_mode(*c, "a"), IndexMode::Mapped);
    // What an insert does: log, store, indexes.
    const JsonValue d = json(R"({"_id": 7, "a": 1, "u": 7, "b": "x", "loc": [1, 1]})");
    const BinaryJson bytes = *encode_document(d);
    ASSERT_TRUE(c->wal()->append_batch({WalOp::insert(7, bytes)}, true));
    c->store().put(7, *c->store().encode(bytes));
    {
      IndexLocks w = c->lock_indexes(
          {.field = Hold::Exclusive, .composite = Hold::Exclusive, .geo = Hold::Exclusive});
      for (auto& [field, index] : w.fields_mut()) index.insert_doc(7, d);
      for (CompositeIndex& index : w.composites_mut()) index.insert_doc(7, d);
      for (auto& [field, index] : w.geo_mut())
        geo_index_insert(index, 7, get_object_path(d, field));
    }
    auto ffs = std::make_shared<fs::FaultFs>();
    fs::install(ffs);
    ffs->fail_from(fs::FaultFs::Op::Rename, 1, EIO);
    c->persist_mapped_indexes();
    fs::install(nullptr);
    ASSERT_TRUE(c->flush_store());
    ASSERT_TRUE(c->wal()->truncate());
  }
  auto c = open(dir.path(), "c", layout(true));
  EXPECT_EQ(count_key(*c, "a", JsonValue(1)), 3u);
  EXPECT_EQ(count_key(*c, "u", JsonValue(7)), 1u);
  IndexLocks r = c->lock_indexes({.composite = Hold::Shared, .geo = Hold::Shared});
  const std::vector<IndexValue> prefix = {IndexValue::from_json(JsonValue(1))};
  uint64_t n = 0;
  r.composites()[0].scan(prefix, ScanDirection::Ascending, [&](uint64_t) { return ++n, true; });
  EXPECT_EQ(n, 3u);
  auto near = geo_cover_query(r.geo().at("loc"), GeoShape{GeoShape::Circle{{1, 1}, 1000}});
  ASSERT_TRUE(near);
  EXPECT_EQ(*near, std::vector<uint64_t>{7});
}

TEST(OpenIndexes, TextTtlAndVectorEntries) {
  TempDir dir;
  append(dir / "c.wal", {WalOp::insert(1, doc(R"({"_id": 1, "t": "quick brown fox"})"))});
  write_catalogue(dir.path(), "c",
                  {{"t", "text", {"t"}, false, {}, {}, {}},
                   {"v", "vector", {"v"}, false, 3, "cosine", {}},
                   {"exp_ttl", "ttl", {"exp"}, false, {}, {}, 60},
                   {"bad_ttl", "ttl", {}, false, {}, {}, 60},
                   {"nottl_ttl", "ttl", {"x"}, false, {}, {}, {}}});
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first);
    TempDir d;
    stdfs::copy(dir.path(), d.path(), stdfs::copy_options::recursive);
    auto c = open(d.path(), "c", layout(disk_first));
    EXPECT_EQ(c->ttl_specs(), (std::vector<TtlSpec>{{"exp", 60}}));
    IndexLocks r = c->lock_indexes({.text = Hold::Shared, .vector = Hold::Shared});
    ASSERT_TRUE(r.text().has_value());
    EXPECT_EQ(r.text()->rank("fox", 10).size(), 1u);
    EXPECT_TRUE(r.vectors().empty());
  }
}

// ---- Point-in-time recovery ---------------------------------------------------------------

// With point-in-time recovery the rotated logs stay; a later change that no rotated file holds
// must survive the next opens.
TEST(OpenPitr, RotatedLogsDoNotUndoLaterChanges) {
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first);
    TempDir dir;
    auto gsn = std::make_shared<GsnAllocator>(std::move(*GsnAllocator::open(dir.path())));
    {
      auto c = open(dir.path(), "c", layout(disk_first), kNoTx, {}, gsn);
      // Insert, then a clean exit: the engine rotates the log and flushes the store.
      auto bytes = doc_with(1, R"("v": "inserted")");
      ASSERT_TRUE(c->wal()->append_batch({WalOp::insert(1, bytes)}, true));
      c->store().put(1, *c->store().encode(bytes));
      ASSERT_TRUE(c->wal()->rotate());
      ASSERT_TRUE(c->flush_store());
      ASSERT_TRUE(c->wal()->truncate());
    }
    {
      // An update, then the process dies: logged, not flushed.
      auto c = open(dir.path(), "c", layout(disk_first), kNoTx, {}, gsn);
      auto bytes = doc_with(1, R"("v": "updated")");
      ASSERT_TRUE(c->wal()->append_batch({WalOp::update(1, bytes)}, true));
    }
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto c = open(dir.path(), "c", layout(disk_first), kNoTx, {}, gsn);
      EXPECT_EQ(*c->store().get_bytes(1), doc_with(1, R"("v": "updated")")) << reopen;
      EXPECT_TRUE(stdfs::exists(dir / "c.wal.0"));  // rotated logs stay for recovery
    }
    // A damaged checkpoint refuses the open instead of replaying old logs over the store.
    ASSERT_TRUE(fs::write_file_durable(dir / "c.ckpt", "garbage"));
    auto r = open_collection("c", dir.path(), nullptr, gsn, layout(disk_first), kNoTx);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("c.ckpt"), std::string::npos);
  }
}

}  // namespace
}  // namespace talvo
