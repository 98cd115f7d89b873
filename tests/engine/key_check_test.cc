// The folder's key check: an encrypted folder refuses an open without its key or with another key
// at once and unchanged, with the check file and (for folders written before it) from sealed
// records in either store layout; the right key opens everything afterwards; a plain folder
// refuses a key; a damaged check file is written again under the key that opens the records.
#include "engine/key_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/engine.h"
#include "engine_test_util.h"

namespace talvo {
namespace {

using testing::folder_bytes;
using testing::json;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
namespace stdfs = std::filesystem;

constexpr const char* kLayouts[] = {R"({"disk_first": false})", R"({"disk_first": true})"};

EncryptionKeyPtr key_of(char c) { return *EncryptionKey::from_bytes(std::string(32, c)); }

// A folder with documents 1 and 2 in "c" and 3 in "d", written under `key` in `layout`, closed
// cleanly (the stores hold the documents, the logs nothing).
void fill(const stdfs::path& d, const EncryptionKeyPtr& key, const char* layout) {
  stdfs::create_directories(d);
  for (const char* name : {"c", "d"}) write_bytes(d / (std::string(name) + ".bopts"), layout);
  auto engine = Engine::open(d, key);
  ASSERT_TRUE(engine) << engine.error().display();
  ASSERT_TRUE((*engine)->insert("c", json(R"({"a": 1})")));
  ASSERT_TRUE((*engine)->insert("c", json(R"({"a": 2})")));
  ASSERT_TRUE((*engine)->insert("d", json(R"({"a": 3})")));
}

uint64_t count(Engine& e, const char* name) {
  auto n = e.count(name, json("{}"));
  EXPECT_TRUE(n) << n.error().display();
  return n ? *n : 0;
}

TEST(KeyCheck, EncryptedFolderRefusesNoKeyAndOtherKeyUnchanged) {
  const auto key = key_of('k');
  for (const char* layout : kLayouts) {
    for (const bool legacy : {false, true}) {
      SCOPED_TRACE(std::string(layout) + (legacy ? ", written before the check file" : ""));
      TempDir tmp;
      const stdfs::path d = tmp / "db";
      fill(d, key, layout);
      ASSERT_TRUE(stdfs::is_regular_file(d / kKeyCheckFileName));
      const std::string check = read_bytes(d / kKeyCheckFileName);
      EXPECT_EQ(check.substr(0, 8), std::string("TLKC\x01\x00\x00\x00", 8));
      if (legacy) stdfs::remove(d / kKeyCheckFileName);
      // A crash left a sealed record in a log too: nothing may replay it, or empty the log.
      {
        auto wal = Wal::open(d / "c.wal", key);
        ASSERT_TRUE(wal);
        ASSERT_TRUE(wal->append_batch({WalOp::insert(9, testing::stored(R"({"_id": 9})"))}, true));
      }

      const auto before = folder_bytes(tmp.path());
      const std::string folder = "'" + d.string() + "'";
      for (const EncryptionKeyPtr& given : {EncryptionKeyPtr(), key_of('o')}) {
        SCOPED_TRACE(given ? "another key" : "no key");
        auto engine = Engine::open(d, given);
        ASSERT_FALSE(engine);
        const std::string shown = engine.error().display();
        EXPECT_TRUE(engine.error().is<EngineError::Decryption>()) << shown;
        if (given) {
          EXPECT_TRUE(
              shown.starts_with("decryption error: the encryption key does not open "
                                "database folder " +
                                folder))
              << shown;
        } else {
          EXPECT_TRUE(
              shown.starts_with("decryption error: database folder " + folder + " is encrypted"))
              << shown;
          EXPECT_TRUE(shown.ends_with("and no encryption key was given")) << shown;
        }
        EXPECT_EQ(folder_bytes(tmp.path()), before);
        EXPECT_FALSE(testing::engine_threads_running());
      }

      // The right key, after the refusals, opens every collection whole.
      auto engine = Engine::open(d, key);
      ASSERT_TRUE(engine) << engine.error().display();
      EXPECT_EQ(count(**engine, "c"), 3u);
      EXPECT_EQ(count(**engine, "d"), 1u);
      ASSERT_TRUE((*engine)->insert("e", json(R"({"a": 4})")));
      EXPECT_EQ(count(**engine, "e"), 1u);
      engine->reset();
      // A folder written before the check file has one now.
      EXPECT_TRUE(stdfs::is_regular_file(d / kKeyCheckFileName));
      EXPECT_FALSE(Engine::open(d, nullptr));
    }
  }
}

// A folder in the clear refuses a key as the collection's open does, before a sealed file can join
// the plain ones; without a key it opens as before.
TEST(KeyCheck, PlainFolderRefusesAKey) {
  for (const char* layout : kLayouts) {
    SCOPED_TRACE(layout);
    TempDir tmp;
    const stdfs::path d = tmp / "db";
    fill(d, nullptr, layout);
    EXPECT_FALSE(stdfs::exists(d / kKeyCheckFileName));
    const auto before = folder_bytes(tmp.path());
    auto engine = Engine::open(d, key_of('k'));
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().display(),
              fmt::format("decryption error: collection 'c' cannot be opened: the encryption key "
                          "does not open {}",
                          (d / (std::string(layout).find("true") != std::string::npos ? "c.bdat"
                                                                                      : "c.btree"))
                              .string()));
    EXPECT_EQ(folder_bytes(tmp.path()), before);
    auto plain = Engine::open(d, nullptr);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(count(**plain, "c"), 2u);
  }
}

// A store that has not been written yet (a killed session of the memory layout, whose image comes
// at the clean close, or an empty record file) leaves its documents in its log alone: the log
// tells how the folder was written, before the check file is written or the log replayed.
TEST(KeyCheck, DocumentsOnlyInTheLogDecide) {
  const auto key = key_of('k');
  struct Case {
    const char* name;
    EncryptionKeyPtr written, given;
  };
  const Case cases[] = {
      {"plain log, a key", nullptr, key},
      {"sealed log, no key", key, nullptr},
      {"sealed log, another key", key, key_of('o')},
  };
  for (const char* layout : kLayouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(layout) + ", " + c.name);
      TempDir tmp;
      const stdfs::path d = tmp / "db";
      stdfs::create_directories(d);
      write_bytes(d / "_lock", "");
      write_bytes(d / "c.bopts", layout);
      if (std::string(layout).find("true") != std::string::npos) write_bytes(d / "c.bdat", "");
      {
        auto wal = Wal::open(d / "c.wal", c.written);
        ASSERT_TRUE(wal);
        ASSERT_TRUE(wal->append_batch({WalOp::insert(1, testing::stored(R"({"_id": 1})"))}, true));
      }
      const auto before = folder_bytes(tmp.path());
      auto refused = Engine::open(d, c.given);
      ASSERT_FALSE(refused);
      const std::string shown = refused.error().display();
      EXPECT_TRUE(refused.error().is<EngineError::Decryption>()) << shown;
      const std::string wal = (d / "c.wal").string();
      if (!c.written) {
        EXPECT_EQ(shown, "decryption error: collection 'c' cannot be opened: the encryption key "
                         "does not open " + wal);
      } else if (!c.given) {
        EXPECT_EQ(shown, "decryption error: database folder '" + d.string() + "' is encrypted (" +
                             wal + " is sealed) and no encryption key was given");
      } else {
        EXPECT_EQ(shown, "decryption error: the encryption key does not open database folder '" +
                             d.string() + "' (" + wal + ")");
      }
      EXPECT_TRUE(folder_bytes(tmp.path()) == before);
      // The way it was written opens it, with the logged document.
      auto engine = Engine::open(d, c.written);
      ASSERT_TRUE(engine) << engine.error().display();
      EXPECT_EQ(count(**engine, "c"), 1u);
      engine->reset();
      EXPECT_EQ(stdfs::exists(d / kKeyCheckFileName), c.written != nullptr);
    }
  }
}

// A folder the earlier fault left mixed (one collection sealed, one in the clear): without a key
// it is refused; the key that opens the sealed one opens it and gets the check file.
TEST(KeyCheck, MixedFolderIsEncrypted) {
  TempDir tmp;
  const auto key = key_of('k');
  const stdfs::path sealed = tmp / "sealed";
  const stdfs::path plain = tmp / "plain";
  fill(sealed, key, R"({"disk_first": true})");
  fill(plain, nullptr, R"({"disk_first": true})");
  stdfs::remove(sealed / kKeyCheckFileName);
  for (const char* ext : {".bdat", ".bopts", ".wal"}) {
    stdfs::copy_file(plain / (std::string("d") + ext), sealed / (std::string("p") + ext));
  }
  auto refused = Engine::open(sealed, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find((sealed / "c.bdat").string() + " is sealed"),
            std::string::npos)
      << refused.error().display();
  auto engine = Engine::open(sealed, key);
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_EQ(count(**engine, "c"), 2u);
  engine->reset();
  EXPECT_TRUE(stdfs::exists(sealed / kKeyCheckFileName));
}

// A new folder opened with a key is encrypted from its first open on, before any collection.
TEST(KeyCheck, NewFolderWithAKeyIsEncryptedAtOnce) {
  TempDir tmp;
  const stdfs::path d = tmp / "db";
  const auto key = key_of('k');
  ASSERT_TRUE(Engine::open(d, key));
  ASSERT_TRUE(stdfs::exists(d / kKeyCheckFileName));
  const auto before = folder_bytes(tmp.path());
  auto refused = Engine::open(d, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "decryption error: database folder '" + d.string() +
                                           "' is encrypted and no encryption key was given");
  EXPECT_EQ(folder_bytes(tmp.path()), before);
  auto wrong = Engine::open(d, key_of('o'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "decryption error: the encryption key does not open database folder '" + d.string() +
                "' (" + (d / kKeyCheckFileName).string() + ")");
  EXPECT_EQ(folder_bytes(tmp.path()), before);
  EXPECT_TRUE(Engine::open(d, key));
}

// A check file cut short names no key: the records decide, and the key that opens them writes it
// again. A check file of a newer version is refused.
TEST(KeyCheck, DamagedOrNewerCheckFile) {
  TempDir tmp;
  const stdfs::path d = tmp / "db";
  const auto key = key_of('k');
  fill(d, key, R"({"disk_first": true})");
  const std::string whole = read_bytes(d / kKeyCheckFileName);
  write_bytes(d / kKeyCheckFileName, whole.substr(0, 10));
  EXPECT_FALSE(Engine::open(d, nullptr));
  EXPECT_FALSE(Engine::open(d, key_of('o')));
  EXPECT_EQ(read_bytes(d / kKeyCheckFileName), whole.substr(0, 10));
  ::testing::internal::CaptureStderr();
  auto engine = Engine::open(d, key);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_NE(said.find("is damaged"), std::string::npos) << said;
  EXPECT_EQ(count(**engine, "c"), 2u);
  engine->reset();
  EXPECT_EQ(read_bytes(d / kKeyCheckFileName).size(), whole.size());
  EXPECT_TRUE(Engine::open(d, key));

  std::string newer = whole;
  newer[4] = 2;
  write_bytes(d / kKeyCheckFileName, newer);
  auto refused = Engine::open(d, key);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<EngineError::IncompatibleFormat>()) << refused.error().display();
}

}  // namespace
}  // namespace talvo
