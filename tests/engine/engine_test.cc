// Engine opening, routing and collection commands: the opening steps and their refusals (each
// releasing the threads it started), the replay filter of the commit log, the names of the
// collections recovered at open, the name rule, concurrent first use, listing, creation and drop.
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "engine/blob_commands.h"
#include "engine_test_util.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

// ---- Opening ---------------------------------------------------------------------------------

TEST(EngineOpen, EmptyDatabase) {
  TempDir tmp;
  const stdfs::path dir = tmp / "a/b/db";  // missing parents are created
  {
    auto engine = open_engine(dir);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(stdfs::is_directory(dir / "_blobs"));
    EXPECT_TRUE(stdfs::is_directory(dir / "_fts"));
    // A new commit log starts as an empty file without a header. The 8 header bytes compared after
    // the block appear only when the shutdown clears the log, so the two checks cover different
    // moments.
    EXPECT_EQ(stdfs::file_size(dir / "_tx_commit_log"), 0u);
    EXPECT_TRUE(engine->list_collections().empty());
    EXPECT_TRUE(engine->committed_tx_ids().empty());
    // No allocator exists unless TALVO_PITR turns point-in-time recovery on, so this check relies
    // on the variable being unset in the environment the tests run in.
    EXPECT_EQ(engine->gsn_allocator(), nullptr);
    EXPECT_EQ(engine->data_dir(), dir);  // kept as given
    // The names come from /proc/self/task. Finding this thread while the engine lives gives the
    // check after the block its meaning: the same name must be gone by then.
    EXPECT_TRUE(thread_names().contains("talvo-tx-commit"));
  }
  // The block held the only shared pointer to the engine, so its end ran the destructor, which has
  // to stop the threads before it returns.
  EXPECT_FALSE(engine_threads_running());
  // A clean shutdown clears the commit log, which leaves its header alone.
  EXPECT_EQ(read_bytes(dir / "_tx_commit_log"), std::string("TLTX\x01\x00\x00\x00", 8));
}

// Every refusal of the opening returns its error and stops the threads it had started.
TEST(EngineOpen, RefusalsReleaseWhatTheyStarted) {
  // `setup` prepares the folder before the opening. `message` is compared as a prefix, so a case
  // can leave out the parts of the text that vary, such as a path or a parser's wording.
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"legacy layout", [](const stdfs::path& d) { write_bytes(d / "users.dat", "x"); },
       "io error: legacy .dat collection files detected without matching .btree: [users]."},
      {"commit log version 2",
       [](const stdfs::path& d) {
         // The length 8 has to be given: a string built from the literal alone would end at its
         // first zero byte, after 5 bytes, and the case would test a cut-off header instead of
         // another version.
         write_bytes(d / "_tx_commit_log", std::string("TLTX\x02\x00\x00\x00", 8));
       },
       "io error: "},
      {"malformed links file", [](const stdfs::path& d) { write_bytes(d / "_links.json", "[{"); },
       "io error: parse "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    c.setup(tmp.path());
    // Engine::open is called directly because open_engine() records a test failure of its own when
    // the opening is refused.
    auto e = Engine::open(tmp.path(), nullptr);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().display().starts_with(c.message)) << e.error().display();
    EXPECT_FALSE(engine_threads_running());
    // The folder's lock went with the failed opening.
    auto lock = lock_database_folder(tmp.path());
    // Taking the lock here succeeds only if the refused opening let go of it. The streamed text is
    // evaluated only when the check fails, so error() is not called on a held lock.
    EXPECT_TRUE(lock.has_value()) << lock.error().display();
  }
}

// A folder that cannot be made or written is named in the error: a path under a regular file,
// and a folder where no file may be created (root ignores permission bits, so the refusal comes
// from the FaultFs).
TEST(EngineOpen, FolderErrorsNameTheFolder) {
  TempDir tmp;
  write_bytes(tmp / "plain", "x");
  // The parent of this path is a regular file, so the folder cannot be created and the system
  // answers ENOTDIR, which is the 20 in the expected text.
  const stdfs::path under_file = tmp / "plain" / "db";
  auto not_dir = Engine::open(under_file, nullptr);
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().display(),
            "io error: " + under_file.string() + ": Not a directory (os error 20)");

  const stdfs::path dir = tmp / "db";
  stdfs::create_directory(dir);
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  // The folder already exists, so the refusal strikes when a file is opened in it. The error must
  // name `_lock`, and the listing below must stay empty.
  fault->fail_from(fs::FaultFs::Op::Open, 1, EACCES);
  auto denied = Engine::open(dir, nullptr);
  // The normal file system comes back before the first assertion on the result. A failing ASSERT
  // returns from the test at once, and a fault still installed would then break the tests that run
  // after it.
  fs::install(nullptr);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().get_if<EngineError::Io>()->error.kind(),
            IoError::Kind::PermissionDenied);
  EXPECT_EQ(denied.error().display(),
            "io error: " + (dir / "_lock").string() + ": Permission denied (os error 13)");
  EXPECT_TRUE(listing(dir).empty());
  EXPECT_FALSE(engine_threads_running());
}

TEST(EngineOpen, LegacyDataFiles) {
  TempDir tmp;
  const stdfs::path d = tmp.path();
  // None of these four files counts as legacy data: empty.dat has no bytes, twin.dat has a .btree
  // beside it (even an empty one will do), and ".dat" has no collection name before the extension.
  write_bytes(d / "empty.dat", "");
  write_bytes(d / "twin.dat", "x");
  write_bytes(d / "twin.btree", "");
  write_bytes(d / ".dat", "x");
  EXPECT_TRUE(check_legacy_dat(d).has_value());

  write_bytes(d / "a.dat", "x");
  write_bytes(d / "b.dat", "x");
  auto r = check_legacy_dat(d);
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().display();
  // Both orders are accepted because a directory is iterated in no defined order. The two names
  // must still come in one list, and neither twin nor empty may be in it.
  EXPECT_TRUE(text.find("[a, b]") != std::string::npos || text.find("[b, a]") != std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("Set TALVO_ALLOW_LEGACY_DAT=1 to bypass (acknowledges data loss)."));

  // Only the exact text "1" lifts the refusal. These near misses would pass if the value were read
  // as a number or a flag, or trimmed first. The guard unsets the variable at the end of each
  // turn.
  for (const char* value : {"true", "01", " 1"}) {
    EnvGuard env("TALVO_ALLOW_LEGACY_DAT", value);
    EXPECT_FALSE(check_legacy_dat(d).has_value()) << value;
  }
  // This guard lives to the end of the test, so the full opening below runs under the same setting
  // as the direct check.
  EnvGuard env("TALVO_ALLOW_LEGACY_DAT", "1");
  EXPECT_TRUE(check_legacy_dat(d).has_value());
  EXPECT_TRUE(open_engine(d));
}

TEST(EngineOpen, PointInTimeRecoveryFlag) {
  // The flag ignores case, as "TRUE" and "On" show, but the value is not trimmed, so " 1" leaves
  // recovery off, and so does a word outside the accepted set such as "yes".
  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{
           {"TRUE", true}, {"On", true}, {"1", true}, {"yes", false}, {" 1", false}}) {
    SCOPED_TRACE(value);
    EnvGuard env("TALVO_PITR", value);
    TempDir tmp;
    // The engine is declared after the guard and the folder, so it is destroyed first and shuts
    // down while both are still in place.
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->gsn_allocator() != nullptr, on);
    EXPECT_EQ(stdfs::exists(tmp / "_gsn"), on);
  }
}

// Logged records of a transaction are replayed only when the commit log names it; the commit
// log is emptied once every collection with log data has opened.
TEST(EngineOpen, ReplayFilterAndCommitLogClear) {
  for (bool header : {true, false}) {
    SCOPED_TRACE(header ? "current form" : "headerless form");
    TempDir tmp;
    // With the header the file has 24 bytes, 8 for the header and 8 for each id; without it, 16.
    // Both forms must yield the same two ids.
    write_commit_log(tmp.path(), {4, 9}, header);
    // A log written before logs marked every commit: the commit log alone decides.
    log_ops(tmp.path(), "users",
            {WalOp::insert(1, stored(R"({"_id":1,"_version":1,"t":9})"), 9),
             WalOp::insert(2, stored(R"({"_id":2,"_version":1,"t":5})"), 5),
             WalOp::insert(3, stored(R"({"_id":3,"_version":1,"t":0})"), 0)},
            1);
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    // The ids read at open stay available in memory although the file has been cleared. Id 4 is
    // kept too, though no record in the log belongs to it.
    EXPECT_EQ(engine->committed_tx_ids(), (CommittedTxIds{4, 9}));
    // The engine is still running, so the clearing was done by the opening and not by a shutdown.
    // The headerless file comes out in the current form, with the header alone.
    EXPECT_EQ(read_bytes(tmp / "_tx_commit_log"), std::string("TLTX\x01\x00\x00\x00", 8));
    auto users = engine->get_or_open_collection("users");
    ASSERT_TRUE(users.has_value());
    BTreeStore& store = (*users)->store();
    // Document 1 belongs to transaction 9, which the commit log names, so it is replayed. Document
    // 2 belongs to 5, which is not named, and is dropped. Document 3 carries 0, meaning no
    // transaction, and needs no entry. Two of the three remain.
    EXPECT_EQ(store.len(), 2u);
    EXPECT_TRUE(store.contains(1));
    EXPECT_FALSE(store.contains(2));
    EXPECT_TRUE(store.contains(3));
  }
}

TEST(EngineOpen, CommitLogClearedWithoutCollections) {
  TempDir tmp;
  write_commit_log(tmp.path(), {7});
  // The engine lives for this statement only, so the size below is taken after its shutdown. The
  // log shrinks from 16 bytes, header and one id, to the header's 8.
  ASSERT_TRUE(open_engine(tmp.path()));
  EXPECT_EQ(stdfs::file_size(tmp / "_tx_commit_log"), 8u);
}

// Of three collections with log data the second fails to open: the first is recovered, the
// third is not touched, and the commit log keeps its ids for them.
TEST(EngineOpen, FailingCollectionKeepsTheCommitLog) {
  TempDir tmp;
  const stdfs::path d = tmp.path();
  // All three logs hold a write of transaction 3 in the old log version, which has no commit
  // marks. Each write therefore survives only as long as this file still names the id.
  write_commit_log(d, {3});
  for (const char* name : {"a", "b", "c"})
    log_ops(d, name, {WalOp::insert(1, stored(R"({"_id":1,"_version":1})"), 3)}, 1);
  stdfs::create_directory(d / "b.worm");  // the write-once table cannot be read
  // Both files are read before the opening so that their bytes can be compared afterwards. An
  // equal c.wal shows that recovery, which takes the names in sorted order, stopped at b.
  const std::string c_log = read_bytes(d / "c.wal");
  const std::string commit_log = read_bytes(d / "_tx_commit_log");

  auto e = Engine::open(d, nullptr);
  ASSERT_FALSE(e.has_value());
  EXPECT_FALSE(engine_threads_running());
  // Clearing the commit log here would lose data: at the next opening the write in c.wal would
  // belong to a transaction that no one names, and the replay would drop it.
  EXPECT_EQ(read_bytes(d / "_tx_commit_log"), commit_log);
  EXPECT_EQ(read_bytes(d / "c.wal"), c_log);
  // At most the 8 header bytes are left, so the write of a has moved from the log into its store
  // and does not depend on the commit log any more.
  EXPECT_LE(stdfs::file_size(d / "a.wal"), 8u);  // replayed and checkpointed

  // Once b can open, everything is recovered, the committed write of c included.
  stdfs::remove(d / "b.worm");
  auto engine = open_engine(d);
  ASSERT_TRUE(engine);
  for (const char* name : {"a", "b", "c"}) {
    auto c = engine->get_or_open_collection(name);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE((*c)->store().contains(1)) << name;
  }
  // The engine is still open, so it was the successful opening that cleared the log, once b and c
  // no longer needed id 3.
  EXPECT_EQ(stdfs::file_size(d / "_tx_commit_log"), 8u);
}

// A folder with a sealed collection opened without its key, or with another key, is refused at
// once, whether the store or (as after a crash) the log holds the sealed data: the collection's
// files keep their bytes; under the right key every document reads and the next id is fresh.
TEST(EngineOpen, SealedCollectionRefusedWithoutItsKey) {
  TempDir tmp;
  const stdfs::path d = tmp.path();
  const auto key = *EncryptionKey::from_bytes(std::string(32, 'k'));
  const auto other = *EncryptionKey::from_bytes(std::string(32, 'o'));
  {
    auto engine = Engine::open(d, key);
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    for (const char* doc : {R"({"a": 1})", R"({"a": 2})"})
      ASSERT_TRUE((*engine)->insert("c", json(doc)).has_value());
  }  // the shutdown checkpoints: the store holds the sealed documents, the log nothing
  // Only files whose names begin with "c." are compared, so the check covers the collection's own
  // data and says nothing about the files of the database folder itself.
  auto collection_files = [&] {
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : folder_bytes(d))
      if (name.starts_with("c.")) files.emplace(name, bytes);
    return files;
  };
  const std::string no_key =
      "decryption error: database folder '" + d.string() + "' is encrypted and no encryption key";
  const std::string wrong_key =
      "decryption error: the encryption key does not open database folder '" + d.string() + "'";

  // The order of the turns matters. The first finds the documents in the store and the log empty;
  // the second adds a sealed record to the log, which then stays there for the opening with the
  // right key.
  for (const bool logged : {false, true}) {
    if (logged) {
      // A sealed insert the log holds and the store never got, as after a crash.
      auto wal = Wal::open(d / "c.wal", key);
      ASSERT_TRUE(wal.has_value());
      // The two inserts above used up ids 1 and 2, so the crafted record takes 3. The log is
      // closed at the end of this block, before an engine opens the folder.
      ASSERT_TRUE(wal->append_batch({WalOp::insert(3, stored(R"({"_id": 3, "a": 3})"))}, true));
    }
    // The bytes are taken again in each turn, after the log may have grown, so the comparison
    // shows only what the refused openings change.
    const auto files = collection_files();
    // The empty pointer stands for opening without a key. It also selects the expected message
    // below, since a missing key and a wrong one are reported differently.
    for (const EncryptionKeyPtr& given : {EncryptionKeyPtr(), other}) {
      SCOPED_TRACE(std::string(given ? "wrong key" : "no key") + (logged ? ", log" : ""));
      auto engine = Engine::open(d, given);
      ASSERT_FALSE(engine.has_value());
      EXPECT_TRUE(engine.error().display().starts_with(given ? wrong_key : no_key))
          << engine.error().display();
      EXPECT_FALSE(engine_threads_running());
      EXPECT_EQ(collection_files(), files);
    }
  }

  auto engine = Engine::open(d, key);
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  auto all = (*engine)->find("c", json("{}"), FindOptions{});
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(all->size(), 3u);
  auto fresh = (*engine)->insert("c", json(R"({"a": 4})"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  // The next id is 4 only if the logged document 3 was counted in recovery. Counting the store
  // alone would give out 3 again and clash with it.
  EXPECT_EQ(*fresh, 4u);
}

TEST(EngineOpen, WalCollectionNames) {
  TempDir tmp;
  const stdfs::path d = tmp.path();
  // Nine bytes is the smallest size that counts as log data, one more than the 8-byte header.
  // small.wal, cut to 8, must therefore be missing from the result.
  const std::string nine(9, 'x');
  write_bytes(d / "orders.wal", nine);              // more than the header
  write_bytes(d / "small.wal", nine.substr(0, 8));  // the header alone
  write_bytes(d / "rot.wal.0", "");                 // rotated, whatever its size
  write_bytes(d / "orders.wal.x", nine);
  write_bytes(d / "orders.wal.", nine);
  write_bytes(d / "a.b.wal.3", "");
  write_bytes(d / "..wal", nine);  // stems that cannot name a collection
  write_bytes(d / ".wal", nine);
  write_bytes(d / "a\\b.wal", nine);
  write_bytes(d / "other.bdat", nine);
  // The names come sorted and without repeats. "a.b" and "rot" come from rotated logs, whose
  // suffix is a number. "orders" comes from orders.wal alone, since the suffix "x" and the empty
  // one match no rotated log.
  EXPECT_EQ(wal_collection_names(d), (std::vector<std::string>{"a.b", "orders", "rot"}));
  EXPECT_TRUE(wal_collection_names(d / "missing").empty());
}

// A stray file whose stem names no collection no longer stops every open.
TEST(EngineOpen, StrayLogNamesDoNotStopTheOpen) {
  TempDir tmp;
  write_bytes(tmp / "..wal", std::string(9, 'x'));
  write_bytes(tmp / "a\\b.wal", std::string(9, 'x'));
  ::testing::internal::CaptureStderr();
  auto engine = open_engine(tmp.path());
  // The output is collected before the assertion. GoogleTest allows one capture of stderr at a
  // time, so leaving the test with it still running would break the next test that captures.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(engine);
  EXPECT_NE(err.find("[talvo] skipping log file "), std::string::npos) << err;
}

// ---- The blob search index at open -------------------------------------------------------------

TEST(EngineOpen, BlobSearchIndexLoad) {
  // A document id is the bucket, a tab and the key. Within the raw string, `\t` is a JSON escape
  // that the parser turns into the tab.
  const std::string two_docs = R"({"postings":{"cat":[{"doc_id":"a\tx","frequency":1}]},"docs":{
      "a\tx":{"bucket":"a","key":"x","total_terms":3},
      "a\ty":{"bucket":"a","key":"y","total_terms":4}},"total_term_count":0})";
  {
    SCOPED_TRACE("legacy file with documents is migrated");
    TempDir tmp;
    stdfs::create_directories(tmp / "_fts");
    write_bytes(tmp / "_fts/index.json", two_docs);
    // The flag starts with the opposite of the expected value, here and in the later cases, so the
    // check passes only if the call really sets it.
    bool rebuild = true;
    auto index = load_blob_text_index(tmp.path(), nullptr, &rebuild);
    ASSERT_TRUE(index.has_value());
    EXPECT_FALSE(rebuild);
    EXPECT_TRUE(stdfs::exists(tmp / "_fts/index.mtidx"));
    EXPECT_FALSE(stdfs::exists(tmp / "_fts/index.json"));
    EXPECT_EQ(index->live_doc_count(), 2u);
    // The count is the sum of the documents' own totals, 3 + 4 = 7. The stored total_term_count of
    // 0 is not what decides it.
    EXPECT_EQ(index->live_token_count(), 7u);

    SCOPED_TRACE("a valid base wins over a leftover legacy file, silently");
    // Text that is not JSON shows whether the leftover file is parsed: that would print a message
    // about a corrupt file. It has to be deleted without a word instead.
    write_bytes(tmp / "_fts/index.json", "not json");
    ::testing::internal::CaptureStderr();
    auto again = load_blob_text_index(tmp.path(), nullptr, &rebuild);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->base(), nullptr);
    EXPECT_FALSE(stdfs::exists(tmp / "_fts/index.json"));
    EXPECT_FALSE(rebuild);
  }
  {
    SCOPED_TRACE("legacy file without documents stays");
    TempDir tmp;
    stdfs::create_directories(tmp / "_fts");
    write_bytes(tmp / "_fts/index.json", R"({"postings":{},"docs":{}})");
    bool rebuild = false;
    auto index = load_blob_text_index(tmp.path(), nullptr, &rebuild);
    ASSERT_TRUE(index.has_value());
    EXPECT_TRUE(stdfs::exists(tmp / "_fts/index.json"));
    EXPECT_FALSE(stdfs::exists(tmp / "_fts/index.mtidx"));
    // An index without documents gives nothing to migrate, so no base file is written, and the
    // caller is told to build the index from the stored objects.
    EXPECT_TRUE(rebuild);
  }
  {
    SCOPED_TRACE("corrupt legacy file is set aside");
    TempDir tmp;
    stdfs::create_directories(tmp / "_fts");
    write_bytes(tmp / "_fts/index.json", "{");
    ::testing::internal::CaptureStderr();
    bool rebuild = false;
    auto index = load_blob_text_index(tmp.path(), nullptr, &rebuild);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(index.has_value());
    EXPECT_TRUE(err.starts_with("[fts] ")) << err;
    EXPECT_NE(err.find("index.json is corrupt ("), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("); starting with an empty FTS index\n")) << err;
    // The corrupt file is renamed and not deleted, so its content can still be looked at, and the
    // next opening does not trip over it again.
    EXPECT_TRUE(stdfs::exists(tmp / "_fts/index.json.corrupt"));
    EXPECT_FALSE(stdfs::exists(tmp / "_fts/index.json"));
    EXPECT_EQ(index->live_doc_count(), 0u);
    EXPECT_TRUE(rebuild);
  }
  {
    SCOPED_TRACE("damaged base, no legacy file: empty, silent, to be rebuilt");
    TempDir tmp;
    stdfs::create_directories(tmp / "_fts");
    write_bytes(tmp / "_fts/index.mtidx", "TLTB garbage");
    ::testing::internal::CaptureStderr();
    bool rebuild = false;
    auto index = load_blob_text_index(tmp.path(), nullptr, &rebuild);
    // Unlike the corrupt legacy file, a damaged base prints nothing; the flag alone tells the
    // caller that the empty index has to be filled.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->live_doc_count(), 0u);
    EXPECT_TRUE(rebuild);
  }
}

// Objects stored before the blob search index file was lost are indexed again at open.
TEST(EngineOpen, LostBlobSearchIndexIsRebuilt) {
  TempDir tmp;
  // Indexing runs on the pool's threads, so the search first waits until no job is queued. Without
  // the wait it could run ahead of the put, or of the rebuild after the second opening.
  auto search = [](Engine& e) {
    while (e.fts_pool().queued_jobs() != 0) std::this_thread::yield();
    return blob_search(*e.blob_search_index(), std::nullopt, "lighthouse", 10);
  };
  {
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(blob_put_object(*engine->blob_store(), engine->fts_pool(), "docs", "a.txt",
                                "the lighthouse keeper", "text/plain", {})
                    .has_value());
    EXPECT_EQ(search(*engine).size(), 1u);
  }
  // remove() returns false when there is no file, so this assertion also shows that the first
  // engine had saved its index by the time it was destroyed.
  ASSERT_TRUE(stdfs::remove(tmp / "_fts/index.mtidx"));
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  auto hits = search(*engine);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(*hits[0].get("bucket"), json(R"("docs")"));
  EXPECT_EQ(*hits[0].get("key"), json(R"("a.txt")"));
}

// ---- Routing ---------------------------------------------------------------------------------

TEST(EngineRouting, NamesThatCannotNameACollection) {
  TempDir tmp;
  // The database sits one level below the temporary folder, so a name such as "../x" would leave
  // its files in `tmp`, where the second listing would show them.
  const stdfs::path d = tmp / "db";
  auto engine = open_engine(d);
  ASSERT_TRUE(engine);
  const auto inside = listing(d);
  const auto outside = listing(tmp.path());
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
        std::string("a\\b"), std::string("a\0b", 3), std::string("../x")}) {
    SCOPED_TRACE(name);
    const std::string message = "collection not found: " + name;
    auto c = engine->get_or_open_collection(name);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().display(), message);
    auto created = engine->create_collection(name);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().display(), message);
    // Dropping refuses these names as well, although dropping a valid name that does not exist
    // succeeds, as the test of the dropped files shows with "ghost".
    auto dropped = engine->drop_collection(name);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().display(), message);
  }
  EXPECT_EQ(listing(d), inside);
  EXPECT_EQ(listing(tmp.path()), outside);
}

// A name with a dot, or one starting with '_', is refused for a new collection through every
// way a name comes in, and nothing is written for it; a collection of such a name already in the
// folder keeps working through the same ways.
TEST(EngineRouting, DottedAndUnderscoreNamesOnlyForExistingCollections) {
  TempDir tmp;
  const stdfs::path d = tmp.path();
  log_ops(d, "old.one", {WalOp::insert(1, stored(R"({"_id":1,"_version":1,"k":"a"})"))});
  log_ops(d, "_old", {WalOp::insert(1, stored(R"({"_id":1,"_version":1,"k":"a"})"))});
  auto engine = open_engine(d);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->insert("src", json(R"({"k":"a"})")).has_value());

  using Entry = std::function<Result<void>(Engine&, const std::string&)>;
  // Each command returns a Result of its own type. This keeps the error and throws the value away,
  // so that all of them fit the one signature of Entry.
  auto drop_value = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<std::pair<std::string, Entry>> entries = {
      {"open", [&](Engine& e, const std::string& n) { return drop_value(e.get_or_open_collection(n)); }},
      {"create", [](Engine& e, const std::string& n) { return e.create_collection(n); }},
      {"insert",
       [&](Engine& e, const std::string& n) { return drop_value(e.insert(n, json(R"({"k":"b"})"))); }},
      {"find", [&](Engine& e, const std::string& n) { return drop_value(e.find(n, json("{}"), {})); }},
      {"count", [&](Engine& e, const std::string& n) { return drop_value(e.count(n, json("{}"))); }},
      {"$out",
       [&](Engine& e, const std::string& n) {
         return drop_value(e.aggregate("src", json(R"([{"$out":")" + n + R"("}])")));
       }},
      {"$out of nothing",
       [&](Engine& e, const std::string& n) {
         // The $match lets no document through, so nothing would be written to the target. The
         // name has to be refused all the same, not only when a first document arrives.
         return drop_value(
             e.aggregate("src", json(R"([{"$match":{"k":"none"}},{"$out":")" + n + R"("}])")));
       }},
      {"$lookup",
       [&](Engine& e, const std::string& n) {
         return drop_value(e.aggregate(
             "src", json(R"([{"$lookup":{"from":")" + n +
                         R"(","localField":"k","foreignField":"k","as":"j"}}])")));
       }},
      {"transaction insert",
       [&](Engine& e, const std::string& n) -> Result<void> {
         const uint64_t tx = e.begin_transaction();
         auto id = e.tx_insert(tx, n, json(R"({"k":"b"})"));
         // A refused insert leaves its transaction open, so it is rolled back before the error is
         // passed on; otherwise each refused name would leave one behind in the engine.
         if (!id) {
           (void)e.rollback_transaction(tx);
           return std::unexpected(id.error());
         }
         return e.commit_transaction(tx);
       }},
      {"transaction find",
       [&](Engine& e, const std::string& n) -> Result<void> {
         const uint64_t tx = e.begin_transaction();
         auto found = e.tx_find(tx, n, json("{}"));
         (void)e.rollback_transaction(tx);
         return drop_value(found);
       }},
  };
  // The names cover a dot in the middle, at the start and at the end, and a leading underscore.
  // `_lock`, `_fts` and `_gsn` are also names the database uses for entries of its own folder.
  for (const std::string name : {"c.g", "_lock", "_x", ".hidden", "a.", "x._y", "_fts", "_gsn"}) {
    for (const auto& [entry, run] : entries) {
      SCOPED_TRACE(name + " through " + entry);
      const auto before = listing(d);
      auto r = run(*engine, name);
      ASSERT_FALSE(r.has_value());
      // The error's type is checked as well as its text: these names could name a collection and
      // are refused only for new ones, while names like "a/b" get "collection not found".
      const auto* refused = r.error().get_if<EngineError::InvalidName>();
      ASSERT_NE(refused, nullptr) << r.error().display();
      EXPECT_EQ(refused->what, "collection");
      EXPECT_EQ(refused->name, name);
      EXPECT_TRUE(r.error().display().starts_with("invalid collection name '" + name +
                                                  "': a new collection's name may not "))
          << r.error().display();
      EXPECT_EQ(listing(d), before);
    }
  }
  for (const std::string name : {"old.one", "_old"}) {
    // The document count after this loop depends on $out adding to its target: "$out" brings the
    // one document of src, and "$out of nothing" brings none and removes none.
    for (const auto& [entry, run] : entries) {
      if (entry == "create") continue;  // it exists
      SCOPED_TRACE(name + " through " + entry);
      auto r = run(*engine, name);
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }
  }
  // The logged one, the insert's, the one through $out and the transaction's.
  EXPECT_EQ(*engine->count("old.one", json("{}")), 4u);
  EXPECT_EQ(engine->list_collections(), (std::vector<std::string>{"_old", "old.one", "src"}));
}

TEST(EngineRouting, ConcurrentFirstUseGivesOneHandle) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<Collection>> got(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The barrier holds the threads back until all eight have arrived, so that their first calls
      // for the name overlap.
      start.arrive_and_wait();
      auto c = engine->get_or_open_collection("shared");
      // Each thread writes only its own slot, and the slots are read after the joins, so no lock
      // is needed. A failed call leaves its slot null, which the comparison with got[0] catches.
      if (c) got[i] = *c;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(engine->list_collections(), std::vector<std::string>{"shared"});
}

TEST(EngineRouting, ListCollections) {
  TempDir tmp;
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->get_or_open_collection("b").has_value());
  for (const char* f : {"a.wal", "a.bdat", "c.d.btree", ".wal", "e.wal.1", "_gsn", "f.idx"})
    write_bytes(tmp / f, "");
  // "b" is listed because it is open. "a" has two files but appears once, and "c.d" keeps its
  // inner dot. A rotated log alone (e.wal.1), an index file (f.idx) and ".wal" add no name.
  EXPECT_EQ(engine->list_collections(), (std::vector<std::string>{"a", "b", "c.d"}));
}

TEST(EngineRouting, CreateCollection) {
  TempDir tmp;
  log_ops(tmp.path(), "old", {});
  {
    auto engine = open_engine(tmp.path());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->create_collection("fresh").has_value());
    auto again = engine->create_collection("fresh");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "collection already exists: fresh");
    // Merely opening a collection creates it, so a later create_collection of that name is refused
    // just as after an explicit creation.
    ASSERT_TRUE(engine->get_or_open_collection("used").has_value());
    EXPECT_FALSE(engine->create_collection("used").has_value());
  }
  // Files from an earlier run: created (recovered) once, then open.
  log_ops(tmp.path(), "old", {WalOp::insert(1, stored(R"({"_id":1,"_version":1})"))});
  auto engine = open_engine(tmp.path());
  ASSERT_TRUE(engine);
  // "fresh" has been created before, but not in this run, so creating it succeeds once more. "old"
  // is refused below because its log held a record, and the opening had already recovered it.
  auto fresh = engine->create_collection("fresh");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_EQ(engine->create_collection("old").error().display(), "collection already exists: old");
}

TEST(EngineRouting, DropRemovesTheCollectionsFilesOnly) {
  TempDir tmp;
  const stdfs::path d = tmp.path();
  auto engine = open_engine(d);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->get_or_open_collection("users").has_value());
  ASSERT_TRUE(engine->get_or_open_collection("other").has_value());
  const std::vector<std::string> gone = {"users.wal.3", "users.email.mfidx", "users.idx",
                                         "users.fidx",  "users.cidx",        "users.vidx",
                                         "users.bopts", "users.dat"};
  // These are near misses: a log suffix that is not a number, extensions the drop does not take
  // for its own, and names of other collections, one of which merely begins with "users".
  const std::vector<std::string> kept = {"users.mtidx",  "users.wal.tmp", "users.a_b.mcidx",
                                         "users.geoidx", "usersx.wal.1",  "other.email.mfidx"};
  for (const auto& f : gone) write_bytes(d / f, "");
  for (const auto& f : kept) write_bytes(d / f, "");
  const auto before = listing(d);

  ASSERT_TRUE(engine->drop_collection("users").has_value());
  const auto after = listing(d);
  for (const auto& f : gone) EXPECT_FALSE(after.contains(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(after.contains(f)) << f;
  for (const auto& f : before) {
    if (!f.starts_with("users.")) {
      EXPECT_TRUE(after.contains(f)) << f;
    }
  }
  for (const auto& f : after) {
    // The collection's real files are checked here, not just the planted ones. The prefix
    // "users.b" covers .bdat, .btree and .bopts together.
    EXPECT_FALSE(f == "users.wal" || f == "users.worm" || f.starts_with("users.b")) << f;
  }
  EXPECT_EQ(engine->list_collections(), std::vector<std::string>{"other"});

  // A name neither open nor on disk.
  EXPECT_TRUE(engine->drop_collection("ghost").has_value());
  // The name opens again as a new, empty collection.
  auto users = engine->get_or_open_collection("users");
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ((*users)->store().len(), 0u);
}

// A write-once lock in force refuses the drop, open or not; nothing is removed.
TEST(EngineRouting, DropRefusedWhileAWriteOnceLockHolds) {
  TempDir tmp;
  const stdfs::path d = tmp.path();
  log_ops(d, "vault", {WalOp::insert(5, stored(R"({"_id":5,"_version":1})"))});
  // A record has 17 bytes: one for the kind, eight for the document id and eight for the time the
  // lock ends, both numbers in little-endian order.
  std::string record(17, '\0');
  record[0] = 1;  // set a lock
  store_le<uint64_t>(record.data() + 1, 5);
  store_le<uint64_t>(record.data() + 9, UINT64_MAX);
  std::string expired(17, '\0');
  expired[0] = 1;
  store_le<uint64_t>(expired.data() + 1, 2);
  store_le<uint64_t>(expired.data() + 9, 1);  // long past
  // The expired lock comes first, so a check that stopped at the first record would let the drop
  // through. The refusal has to name document 5.
  write_bytes(d / "vault.worm", expired + record);

  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "on disk only");
    auto engine = open_engine(d);
    ASSERT_TRUE(engine);
    if (open) {
      ASSERT_TRUE(engine->get_or_open_collection("vault").has_value());
    }
    auto r = engine->drop_collection("vault");
    ASSERT_FALSE(r.has_value());
    // The text is compared only up to "(now ", because the current time follows. The long number
    // is UINT64_MAX, the end time stored in the record.
    EXPECT_TRUE(r.error().display().starts_with(
        "document is WORM-locked on 'vault' doc 5 until 18446744073709551615 (now "))
        << r.error().display();
    EXPECT_TRUE(stdfs::exists(d / "vault.worm"));
    EXPECT_TRUE(stdfs::exists(d / "vault.wal"));
  }
  // Only an expired lock left: the drop goes ahead.
  write_bytes(d / "vault.worm", expired);
  // The engines of the loop are gone by now, so this opening reads the rewritten lock file and not
  // a table still held in memory.
  auto engine = open_engine(d);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->drop_collection("vault").has_value());
  EXPECT_FALSE(stdfs::exists(d / "vault.worm"));
}

}  // namespace
}  // namespace talvo
