/*
 * Exercises the blob store through its public calls and through its background loops run directly.
 * The open tests lay out files under "_blobs" by hand, open the store, then compare both the
 * loaded state (state_of) and the files left on disk (tree), so a wrong removal or rename shows
 * even when memory looks right. Bucket tests cover naming, deletion and the lock between writers
 * and removal. The thread tests rely on scope: destroying a store drains and joins its threads, so
 * checks placed after the inner block see the final result. FlushRecorder stands in the file gate
 * to observe, and hold back, folder flushes.
 */
#include "blob/blob_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "blob/blob_test_util.h"
#include "crash_child.h"
#include "test_util.h"
#include "util/fs_fault.h"
#include "util/utf8.h"

namespace talvo {
namespace {

using namespace talvo::testing;

// ---- helpers ---------------------------------------------------------------------------------

std::string meta_text(std::string_view key, std::string_view extra = "",
                      std::string_view bucket = "b") {
  // The extra text is spliced in just before the closing brace, so it must begin with a comma, as
  // in ,"stored_size":5. Key and bucket go in unescaped and must not need JSON escaping. The size
  // is fixed at 3 to match the "abc" data files.
  return fmt::format(
      R"({{"key":"{}","bucket":"{}","size":3,"content_type":"text/plain",)"
      R"("etag":"900150983cd24fb0d6963f7d28e17f72","created_at":"2025-01-31T09:05:07Z",)"
      R"("metadata":{{}}{}}})",
      key, bucket, extra);
}

// The in-memory state of every bucket: "name next=N key=id ..." (keys sorted), one per bucket.
std::string state_of(const BlobStore& store) {
  // Each bucket is read under a shared lock on its mu, and the keys are copied into an ordered map
  // so the text does not depend on the container's order. Nothing may delete buckets during the
  // call: a name that vanished after listing would give a null bucket here.
  std::string out;
  for (const std::string& name : store.list_buckets()) {
    auto b = store.find_bucket(name);
    std::shared_lock lock(b->mu);
    std::map<std::string, uint64_t> keys(b->state.keys.begin(), b->state.keys.end());
    out += name + " next=" + std::to_string(b->state.next_id);
    for (const auto& [k, id] : keys) out += " " + k + "=" + std::to_string(id);
    out += ";";
  }
  return out;
}

// Names of this process's threads that start with "blob-".
std::multiset<std::string> blob_threads() {
  // Linux lists a process's threads under /proc/self/task, each with its name and a newline in
  // comm. A multiset keeps duplicates, so two stores open at once would count twice. The kernel
  // cuts names at 15 characters; "blob-dir-sync" has 13 and fits.
  std::multiset<std::string> names;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::string comm = slurp(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.starts_with("blob-")) names.insert(comm);
  }
  return names;
}

// The key is 32 copies of one character, so different characters give different keys. The result
// is dereferenced unchecked, which relies on 32 bytes being an accepted length.
EncryptionKeyPtr key_of(char fill) { return *EncryptionKey::from_bytes(std::string(32, fill)); }

// ---- open ------------------------------------------------------------------------------------

TEST(BlobStoreOpen, CraftedFolders) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // relative to _blobs; "x/" makes a folder
    std::string state;                         // state_of after the open
    std::vector<std::string> left;             // tree of _blobs after the open
  };
  // This is 2^64 - 1, the top of the uint64_t range. One past it would wrap to 0, so the last case
  // expects the next id to stay at this value.
  const std::string big = "18446744073709551615";
  // The next id is one past the highest id found in a .meta or .meta.corrupt name: records 3 and 7
  // give 8, and a lone 5.meta.corrupt gives 6. A data file without a record reserves nothing, so
  // in "leftovers" 5.data is removed and next is 2, from 1.meta. Ids are compared as numbers:
  // 12.meta and 012.meta are both id 12, so neither counts as the older record and both stay,
  // while 2.meta loses to 9.meta and goes along with 2.data. The twenty-digit name exceeds
  // uint64_t and is treated as no id.
  const Case cases[] = {
      {"no buckets", {}, "", {}},
      {"empty bucket", {{"b/", ""}}, "b next=0;", {"b/"}},
      {"ids and next id",
       {{"b/3.meta", meta_text("x")}, {"b/7.meta", meta_text("y")}, {"b/7.data", "abc"}},
       "b next=8 x=3 y=7;",
       {"b/", "b/3.meta", "b/7.data", "b/7.meta"}},
      {"names that are not ids",
       {{"b/notes.meta", meta_text("n")},
        {"b/.meta", meta_text("n")},
        {"b/-1.meta", meta_text("n")},
        {"b/99999999999999999999.meta", meta_text("n")}},
       "b next=0;",
       {"b/", "b/-1.meta", "b/.meta", "b/99999999999999999999.meta", "b/notes.meta"}},
      {"padded and signed ids",
       {{"b/007.meta", meta_text("a")}},
       "b next=8 a=7;",
       {"b/", "b/007.meta"}},
      {"signed id", {{"b/+7.meta", meta_text("a")}}, "b next=8 a=7;", {"b/", "b/+7.meta"}},
      {"leftovers",
       {{"b/5.data", "orphan"},
        {"b/5.data.tmp", "t"},
        {"b/x.meta.tmp", "t"},
        {"b/.tmp", "t"},
        {"b/abc.data", "keep"},
        {"b/1.meta", meta_text("k")},
        {"b/1.data", "abc"}},
       "b next=2 k=1;",
       {"b/", "b/1.data", "b/1.meta", "b/abc.data"}},
      {"set-aside record keeps its data and id",
       {{"b/5.meta.corrupt", "x"}, {"b/5.data", "kept"}},
       "b next=6;",
       {"b/", "b/5.data", "b/5.meta.corrupt"}},
      {"damaged records are set aside",
       {{"b/2.meta", "not json"},
        {"b/2.data", "abc"},
        {"b/3.meta", ""},
        {"b/3.data", "abc"},
        {"b/4.meta", R"({"key":"k"})"}},
       "b next=5;",
       {"b/", "b/2.data", "b/2.meta.corrupt", "b/3.data", "b/3.meta.corrupt", "b/4.meta.corrupt"}},
      {"another bucket's record and odd folder names",
       {{"b/0.meta", meta_text("k", "", "elsewhere")}, {"my bucket/", ""}, {"plain-file", "x"}},
       "b next=1 k=0;my bucket next=0;",
       {"b/", "b/0.meta", "my bucket/", "plain-file"}},
      {"two records of one key: the higher id wins, the other is retired",
       {{"b/9.meta", meta_text("k")},
        {"b/9.data", "abc"},
        {"b/2.meta", meta_text("k")},
        {"b/2.data", "abc"},
        {"b/12.meta", meta_text("j")},
        {"b/012.meta", meta_text("j")}},
       "b next=13 j=12 k=9;",
       {"b/", "b/012.meta", "b/12.meta", "b/9.data", "b/9.meta"}},
      {"the largest id leaves none to hand out",
       {{"b/" + big + ".meta", meta_text("k")}},
       "b next=" + big + " k=" + big + ";",
       {"b/", "b/" + big + ".meta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case keeps one case's files from changing the ids another case computes.
    TempDir dir;
    const stdfs::path root = dir / "_blobs";
    for (const auto& [rel, bytes] : c.files) {
      if (rel.ends_with("/"))
        stdfs::create_directories(root / rel);
      else
        write(root / rel, bytes);
    }
    auto store = BlobStore::open(dir.path(), nullptr);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    EXPECT_EQ(state_of(**store), c.state);
    // tree gives an empty list both for an empty root and for one that does not exist, so "no
    // buckets" holds whether or not the open creates "_blobs".
    EXPECT_EQ(tree(root), c.left);
  }
}

// The count of 2 covers 5.data and 5.data.tmp. The damaged 2.meta gets its own line and is not
// counted, because it is renamed rather than removed.
TEST(BlobStoreOpen, DiagnosticsNameTheFileAndTheCount) {
  TempDir dir;
  const stdfs::path b = dir / "_blobs" / "b";
  write(b / "2.meta", "not json");
  write(b / "5.data", "orphan");
  write(b / "5.data.tmp", "t");
  ::testing::internal::CaptureStderr();
  auto store = BlobStore::open(dir.path(), nullptr);
  // Capturing ends before the first assertion, so a failed open still leaves stderr restored for
  // the tests that follow.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(err, "[blob] " + (b / "2.meta").string() +
                     ": corrupt meta (expected ident at line 1 column 2); quarantining\n"
                     "[blob] cleaned 2 orphan/temp files from " +
                     b.string() + "\n");
}

TEST(BlobStoreOpen, RecordsKeepWhatTheyHoldAndGainTheirStoredSize) {
  TempDir dir;
  const stdfs::path b = dir / "_blobs" / "b";
  write(b / "007.meta", meta_text("a", "", "other"));
  // The record says size 3 while the file holds 120 bytes, so the check below can tell that
  // stored_size comes from the file. The record is spelled 007 and the data 7: they are matched by
  // number, not by spelling.
  write(b / "7.data", std::string(120, 'x'));
  write(b / "8.meta", meta_text("z", R"(,"stored_size":5)"));
  auto store = BlobStore::open(dir.path(), nullptr);
  ASSERT_TRUE(store.has_value());
  auto bucket = (*store)->find_bucket("b");
  const ObjectMeta& a = bucket->state.metas.at(7);
  EXPECT_EQ(a.stored_size, 120u);
  EXPECT_EQ(a.bucket, "other");
  EXPECT_EQ(bucket->state.metas.at(8).stored_size, 5u);  // 8.data is missing: kept as written
  EXPECT_EQ(slurp(b / "007.meta"), meta_text("a", "", "other"));  // never rewritten
}

// A record that the store cannot judge must stop the open rather than be set aside as damage,
// since setting it aside would hide data that a newer engine or the right key could still read.
TEST(BlobStoreOpen, RefusalsFailTheWholeOpen) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string error;
    std::string about = {};  // the file an I/O error names, under the folder
  };
  const Case cases[] = {
      {"newer format",
       {{"b/4.meta", meta_text("k", R"(,"format_version":2)")}},
       "incompatible on-disk format: blob meta for id 4 has format_version=2 which is newer than "
       "this engine supports (max 1). Refusing to open to prevent silent corruption."},
      {"a folder where a record should be",
       {{"b/5.meta/", ""}},
       ": Is a directory (os error 21)",
       "_blobs/b/5.meta"},
      {"sealed record without a key",
       {{"b/1.meta", std::string("\xff\x01\x02", 3) + std::string(40, '\x80')}},
       "decryption error: blob metadata "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [rel, bytes] : c.files) {
      if (rel.ends_with("/"))
        stdfs::create_directories(dir / "_blobs" / rel);
      else
        write(dir / "_blobs" / rel, bytes);
    }
    // Taken before the open so that the comparison at the end proves a refusal renamed and removed
    // nothing.
    const auto before = tree(dir / "_blobs");
    auto store = BlobStore::open(dir.path(), nullptr);
    ASSERT_FALSE(store.has_value());
    // With a file named, the expected text becomes "io error: ", the full path, then the error;
    // otherwise the error stands alone. Only the start is compared, because the decryption case
    // gives just the beginning of its message.
    const std::string expected =
        c.about.empty() ? c.error : "io error: " + (dir / c.about).string() + c.error;
    EXPECT_TRUE(store.error().display().starts_with(expected)) << store.error().display();
    EXPECT_EQ(tree(dir / "_blobs"), before);
  }
}

TEST(BlobStoreOpen, SealedRecordsOpenOnlyWithTheirKey) {
  TempDir dir;
  const stdfs::path b = dir / "_blobs" / "b";
  auto key = key_of('k');
  // Record and data are sealed separately under the same key. The open has to unseal the record to
  // learn its key name "k".
  write(b / "0.meta", *crypto_seal(*key, meta_text("k")));
  write(b / "0.data", *crypto_seal(*key, "abc"));
  write(b / "1.meta", "short");  // too short to be sealed under any key: damage
  write(b / "1.data", "x");

  {
    // The inner block closes this store before the folder is listed and reopened, so no background
    // thread is still at work on it. The damaged record 1 loads no key but still reserves its id,
    // hence next=2.
    auto store = BlobStore::open(dir.path(), key);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    EXPECT_EQ(state_of(**store), "b next=2 k=0;");
  }
  const auto after_first = tree(dir / "_blobs");
  EXPECT_EQ(after_first, (std::vector<std::string>{"b/", "b/0.data", "b/0.meta", "b/1.data",
                                                   "b/1.meta.corrupt"}));

  // A wrong key and no key refuse the store; neither renames nor removes anything.
  for (int round = 0; round < 2; ++round) {
    // Both refusals are tried twice to show that a failed open leaves nothing behind that alters
    // the next one. They must not treat the record as damaged: renaming 0.meta would lose object
    // "k" for the holder of the right key, which the final open checks.
    auto wrong = BlobStore::open(dir.path(), key_of('w'));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().is<EngineError::Decryption>()) << wrong.error().display();
    auto none = BlobStore::open(dir.path(), nullptr);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().is<EngineError::Decryption>()) << none.error().display();
    EXPECT_EQ(tree(dir / "_blobs"), after_first);
  }
  auto again = BlobStore::open(dir.path(), key);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(state_of(**again), "b next=2 k=0;");
}

TEST(BlobStoreOpen, LinksAndUnspellableNamesAreLeftAlone) {
  TempDir dir;
  TempDir outside;
  const stdfs::path root = dir / "_blobs";
  // If the open followed the linked folder, a bucket "linked" would appear with key "far", and
  // 9.data, having no record beside it, would be deleted as an orphan outside the store.
  write(outside / "0.meta", meta_text("far"));
  write(outside / "9.data", "not ours");
  write(root / "b" / "1.data", "data of a linked record");
  write(outside / "real.meta", meta_text("linked"));
  stdfs::create_directories(root);
  stdfs::create_directory_symlink(outside.path(), root / "linked");
  stdfs::create_symlink(outside / "real.meta", root / "b" / "1.meta");
  // The byte 0xff cannot occur in UTF-8, so this folder name has no valid spelling as a bucket
  // name. Its 3.data would count as an orphan in an ordinary bucket, so its survival shows the
  // folder was not cleaned.
  stdfs::create_directories(root / std::string("bad\xff", 4));
  write(root / std::string("bad\xff", 4) / "3.data", "orphan in an unspellable folder");

  auto store = BlobStore::open(dir.path(), nullptr);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  EXPECT_EQ(state_of(**store), "b next=2;");  // the linked record is not loaded, its id reserved
  EXPECT_TRUE(stdfs::exists(root / "b" / "1.data"));
  EXPECT_TRUE(stdfs::exists(root / std::string("bad\xff", 4) / "3.data"));
  // Compares the link target's contents as well, since cleaning through a link would leave the
  // links themselves looking untouched.
  EXPECT_EQ(tree(outside.path()), (std::vector<std::string>{"0.meta", "9.data", "real.meta"}));
}

TEST(BlobStoreOpen, SyncSettingDecidesTheDirSyncThread) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {"0", false}, {"yes", false},
                        {"TRUE", true},   {"On", true}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    TempDir dir;
    EnvScope env("TALVO_BLOB_SYNC", c.value);
    // Threads that exist already are counted first, so the expectation is what this open adds, not
    // an absolute list.
    const auto before = blob_threads();
    {
      auto store = BlobStore::open(dir.path(), nullptr);
      ASSERT_TRUE(store.has_value());
      EXPECT_EQ((*store)->sync(), c.on);
      // A thread names itself as its first act: give the three a moment to do so.
      std::multiset<std::string> want = before;
      want.insert("blob-gc");
      want.insert("blob-sync");
      if (c.on) want.insert("blob-dir-sync");
      // Polls for up to about a second and stops once the names match. Running out of turns is not
      // a failure in itself; the comparison after the loop decides and prints both sets.
      for (int i = 0; i < 1000 && blob_threads() != want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(blob_threads(), want);
      if (!c.on) {
        // With syncing off there is no thread to do the flush, so the call must return an error.
        // Reporting success would promise durability that nobody provided.
        auto r = (*store)->sync_dir(dir.path());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "io error: blob dir-syncer thread is gone");
      }
    }
    EXPECT_EQ(blob_threads(), before);  // closing joined all of them
  }
}

TEST(BlobStoreOpen, AThreadThatCannotStartFailsTheOpen) {
  TempDir dir;
  // The default thread attributes apply to the whole process, so they are changed in a child. The
  // child reports its result as text through the descriptor and leaves with _exit, which skips the
  // exit handlers and static destructors.
  CrashChild child([&](int out) {
    // No thread can get a stack this large, so the first start fails.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{1} << 60);
    pthread_setattr_default_np(&attr);
    auto store = BlobStore::open(dir.path(), nullptr);
    const std::string msg = store ? "opened" : store.error().display();
    (void)::write(out, msg.data(), msg.size());
    ::_exit(0);
  });
  ASSERT_TRUE(child.started());
  std::string msg;
  char buf[256];
  // Reads until end of file, which comes once the child has exited and its end is closed. Draining
  // first and waiting afterwards means the child cannot be stuck on a full pipe while the parent
  // waits for it.
  ssize_t n;
  while ((n = ::read(child.fd(), buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Just the prefix is compared, because the rest is the system's own wording for the failure.
  EXPECT_TRUE(msg.starts_with("io error: failed to spawn blob-gc thread: ")) << msg;
}

// ---- buckets ---------------------------------------------------------------------------------

TEST(Buckets, NameRules) {
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  };
  const char* kLength = "must be 1-63 characters";
  const char* kChars = "contains invalid characters";
  const char* kEnds = "must start and end with an alphanumeric character";
  const char* kSet = "must be alphanumeric, hyphens, dots, or underscores";
  // The rules are tried in the order of the constants above, and the first one broken is reported:
  // "../x" also starts badly but is refused for its characters. "Alphanumeric" means ASCII, so a
  // leading two-byte letter breaks the ends rule, while the same letter between "a" and "z" breaks
  // the character set rule. That first literal is split in two because a hex escape takes as many
  // hex digits as follow and would swallow the "1". The name with a NUL passes its length, or it
  // would stop at "a".
  const Case cases[] = {
      {std::string(63, 'a'), nullptr},
      {"my-bucket.v2_x", nullptr},
      {"A1", nullptr},
      {std::string(64, 'a'), kLength},
      {"", kLength},
      {"a/b", kChars},
      {"a..b", kChars},
      {"a\\b", kChars},
      {std::string("a\0b", 3), kChars},
      {"../x", kChars},
      {".", kEnds},
      {"-abc", kEnds},
      {"abc_", kEnds},
      {"\xc3\xa4"
       "1",
       kEnds},
      {"a b", kSet},
      {"a+b", kSet},
      {"a\xc3\xa4z", kSet},
  };
  for (const Case& c : cases) {
    auto r = validate_bucket_name(c.name);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    // Its own kind, not an I/O failure, naming the name and the first rule broken.
    const auto* invalid = r.error().get_if<EngineError::InvalidName>();
    ASSERT_NE(invalid, nullptr) << r.error().display();
    EXPECT_EQ(invalid->what, "bucket");
    EXPECT_EQ(invalid->reason, c.error) << c.name;
    EXPECT_EQ(r.error().display(),
              "invalid bucket name '" + utf8_lossy(c.name) + "': " + c.error);
  }
}

TEST(Buckets, CreateListDelete) {
  TempDir dir;
  auto store = *BlobStore::open(dir.path(), nullptr);
  // "beta" comes twice: creating a bucket that exists succeeds and changes nothing in the list.
  // The list is in byte order, so "Alpha" precedes "al", and "al" precedes the longer "alpha".
  for (const char* name : {"beta", "Alpha", "alpha", "beta", "al"}) {
    ASSERT_TRUE(store->create_bucket(name)) << name;
  }
  EXPECT_EQ(store->list_buckets(), (std::vector<std::string>{"Alpha", "al", "alpha", "beta"}));
  EXPECT_TRUE(stdfs::is_directory(dir / "_blobs" / "Alpha"));
  EXPECT_FALSE(store->create_bucket("a b"));
  EXPECT_FALSE(stdfs::exists(dir / "_blobs" / "a b"));

  // Neither the data file nor the nested folder was made through the store, yet deletion has to
  // take the whole folder, unknown contents included.
  write(dir / "_blobs" / "beta" / "0.data", "x");
  write(dir / "_blobs" / "beta" / "sub" / "deep", "y");
  auto keys = store->delete_bucket("beta");
  ASSERT_TRUE(keys.has_value());
  EXPECT_FALSE(stdfs::exists(dir / "_blobs" / "beta"));
  EXPECT_EQ(store->list_buckets(), (std::vector<std::string>{"Alpha", "al", "alpha"}));

  // Unknown names fail without touching the disk, whatever they spell.
  write(dir / "x" / "keep", "z");
  // Joined to "_blobs", the name "../x" would lead to the x folder beside it, so the surviving
  // "keep" file shows that the name is looked up in the map before any path is built from it.
  for (const char* name : {"beta", "../x", "..", "", "a b"}) {
    auto r = store->delete_bucket(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().display(), std::string("bucket not found: ") + name);
  }
  EXPECT_TRUE(stdfs::exists(dir / "x" / "keep"));

  // A folder someone else removed: the deletion still succeeds.
  stdfs::remove_all(dir / "_blobs" / "al");
  EXPECT_TRUE(store->delete_bucket("al").has_value());
  EXPECT_EQ(store->list_buckets(), (std::vector<std::string>{"Alpha", "alpha"}));
}

TEST(Buckets, DeletionDoesNotFollowALinkedFolder) {
  TempDir dir;
  TempDir outside;
  write(outside / "precious", "keep me");
  auto store = *BlobStore::open(dir.path(), nullptr);
  ASSERT_TRUE(store->create_bucket("b"));
  stdfs::remove_all(dir / "_blobs" / "b");
  stdfs::create_directory_symlink(outside.path(), dir / "_blobs" / "b");
  ASSERT_TRUE(store->delete_bucket("b").has_value());
  // symlink_status looks at the link itself. A plain exists on the path would follow it, and could
  // not tell a removed link from a dangling one.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "_blobs" / "b")));
  EXPECT_EQ(slurp(outside / "precious"), "keep me");
}

// Creating, writing to and deleting one bucket name must take turns on its folder. Otherwise a
// removal could delete files of a new bucket with the same name, or a writer could put its file
// into a folder that is being removed.
TEST(Buckets, WritersAndRemovalOfOneNameNeverOverlap) {
  TempDir dir;
  auto store = *BlobStore::open(dir.path(), nullptr);
  ASSERT_TRUE(store->create_bucket("b"));
  // The returned hold keeps the files lock until it is unlocked further down. That lock is what
  // the deletion, and through it the new creation, has to wait for.
  auto writer = store->hold_bucket_for_write("b", false);
  ASSERT_TRUE(writer.has_value());
  write(dir / "_blobs" / "b" / "0.data", "written by the writer");

  std::atomic<bool> deleted{false}, created{false};
  std::thread del([&] {
    EXPECT_TRUE(store->delete_bucket("b").has_value());
    deleted = true;
  });
  // The removal is under way: the name is gone from the map, but the folder waits for the writer.
  while (store->find_bucket("b") != nullptr) std::this_thread::yield();
  std::thread create([&] {
    EXPECT_TRUE(store->create_bucket("b").has_value());
    created = true;
  });
  // Gives both threads time to go ahead wrongly. The pause cannot fail a correct store, since
  // neither may finish while the hold lasts, however long that is.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(deleted.load());
  EXPECT_FALSE(created.load());
  EXPECT_TRUE(stdfs::exists(dir / "_blobs" / "b" / "0.data"));

  // Releasing the lock lets the removal finish and then the creation. Both must be joined before
  // the checks below, which look at the folder as the two leave it.
  writer->files.unlock();
  del.join();
  create.join();
  // The writer's file went with the old bucket; the new bucket starts empty in its own folder.
  EXPECT_TRUE(stdfs::is_directory(dir / "_blobs" / "b"));
  EXPECT_FALSE(stdfs::exists(dir / "_blobs" / "b" / "0.data"));
  EXPECT_EQ(state_of(*store), "b next=0;");
}

// ---- background threads ----------------------------------------------------------------------

TEST(BlobGc, RemovesInOrderAndNeverTouchesARecreatedBucket) {
  TempDir dir;
  const stdfs::path b = dir / "_blobs" / "b";
  {
    auto store = *BlobStore::open(dir.path(), nullptr);
    ASSERT_TRUE(store->create_bucket("b"));
    // This pointer is kept past the deletion below, so that removals can still be queued in the
    // name of the old bucket after a new one has taken its name.
    auto old_bucket = store->find_bucket("b");
    write(b / "1.data", "x");
    // The miss goes in ahead of the real file: if it ended the loop, 1.data would stay and the
    // check after the wait would fail.
    ASSERT_TRUE(store->queue_gc(*old_bucket, b / "missing.data"));  // a miss is dropped quietly
    ASSERT_TRUE(store->queue_gc(*old_bucket, b / "1.data"));
    for (int i = 0; i < 500 && stdfs::exists(b / "1.data"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(stdfs::exists(b / "1.data"));

    // The bucket is deleted and created again; a new object takes id 0 while removals queued
    // for the old bucket are still waiting.
    ASSERT_TRUE(store->delete_bucket("b").has_value());
    ASSERT_TRUE(store->create_bucket("b"));
    write(b / "0.data", "new object");
    // The path is the one the new bucket uses for its object, so the path alone cannot tell the
    // two apart. Removal has to depend on the bucket it was queued for, which is deleted. A
    // hundred entries make it likely that some are still waiting when the store closes.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(store->queue_gc(*old_bucket, b / "0.data"));
    // Closing drains the queue before the thread ends.
  }
  // Checked after the store is gone, so the file was spared by choice and not because its removal
  // had yet to run.
  EXPECT_EQ(slurp(b / "0.data"), "new object");
}

TEST(BlobGc, ClosingDrainsTheQueue) {
  TempDir dir;
  const stdfs::path b = dir / "_blobs" / "b";
  {
    auto store = *BlobStore::open(dir.path(), nullptr);
    ASSERT_TRUE(store->create_bucket("b"));
    auto bucket = store->find_bucket("b");
    for (int i = 0; i < 50; ++i) write(b / (std::to_string(i) + ".data"), "x");
    // The files are queued right before the block ends, so the remaining removals must happen
    // during closing. The folder itself stays, and tree lists it as empty.
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(store->queue_gc(*bucket, b / (std::to_string(i) + ".data")));
  }
  EXPECT_EQ(tree(b), std::vector<std::string>{});
}

// A file gate that records folder flushes and can hold the first one until released.
class FlushRecorder : public fs::FileSystem {
 public:
  // The flush is recorded before the wait, so wait_for can see a call that is still held. Waiting
  // on cv_ gives up mu_, which lets release and flushes run meanwhile. The real flush follows with
  // mu_ held, and its result is passed on, so a missing folder is recorded and still fails.
  Result<void> sync_dir(const fs::Path& dir) override {
    std::unique_lock lock(mu_);
    flushes_.push_back(dir);
    cv_.notify_all();
    if (flushes_.size() == 1) cv_.wait(lock, [&] { return released_; });
    return fs::FileSystem::sync_dir(dir);
  }
  // Returns once n flushes have begun; the last of them may still be held or running.
  void wait_for(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return flushes_.size() >= n; });
  }
  // released_ stays set, so calling this before the first flush means that nothing is held at all.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<fs::Path> flushes() {
    // The list is copied under the lock, since the loop's thread may be appending to it.
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<fs::Path> flushes_;
  bool released_ = false;
};

// Sends a request and returns the receiving end of its reply channel.
Receiver<Result<void>> request(Sender<DirSyncRequest>& tx, const fs::Path& dir) {
  auto [reply_tx, reply_rx] = make_reply_channel<Result<void>>();
  EXPECT_TRUE(tx.send(DirSyncRequest{dir, std::move(reply_tx)}).has_value());
  // The explicit move is needed: a structured binding is not moved implicitly on return, unlike an
  // ordinary local.
  return std::move(reply_rx);
}

TEST(BlobDirSync, BatchesShareOneFlushPerFolderAndNeverAnswerEarly) {
  TempDir dir;
  stdfs::create_directories(dir / "a");
  stdfs::create_directories(dir / "b");
  auto rec = std::make_shared<FlushRecorder>();
  GateScope gate(rec);
  auto [tx, rx] = Channel<DirSyncRequest>::unbounded();
  std::thread loop([rx = std::move(rx)]() mutable { blob_dir_sync_loop(std::move(rx)); });

  // The first batch is one request, held inside its flush while more arrive.
  auto first = request(tx, dir / "a");
  // Without this wait the later requests could join the first batch, and the flush counts at the
  // end would depend on timing.
  rec->wait_for(1);
  std::vector<Receiver<Result<void>>> replies;
  for (int i = 0; i < 600; ++i) replies.push_back(request(tx, dir / "a"));
  replies.push_back(request(tx, dir / "b"));
  replies.push_back(request(tx, dir / "missing"));
  // Empty means the reply channel is still open but unanswered. No reply may come before a flush
  // that started after its request, and the loop is still inside the first flush.
  for (auto& r : replies) EXPECT_EQ(r.try_recv().error(), RecvFail::Empty);  // nothing early
  rec->release();

  EXPECT_TRUE(first.recv()->has_value());
  for (size_t i = 0; i < 600; ++i) EXPECT_TRUE(replies[i].recv()->has_value()) << i;
  // "b" shares its batch with "missing", so this shows that a failure reaches only the requests
  // for the folder that failed.
  EXPECT_TRUE(replies[600].recv()->has_value());
  // The result has two layers: the outer one tells whether a reply arrived, the inner one how the
  // flush went.
  auto missing = replies[601].recv();
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(missing->has_value());
  EXPECT_EQ(missing->error().display(),
            "io error: " + (dir / "missing").string() + ": No such file or directory (os error 2)");
  // Dropping the sender closes the request channel, which ends the loop. Joining with the sender
  // still alive would wait forever.
  tx.reset();
  loop.join();

  // "a" is flushed once for the first batch, once for the next 512 requests and once for the
  // remaining 88 with the other two folders.
  std::map<std::string, int> per_dir;
  for (const auto& p : rec->flushes()) ++per_dir[p.lexically_relative(dir.path()).string()];
  EXPECT_EQ(per_dir, (std::map<std::string, int>{{"a", 3}, {"b", 1}, {"missing", 1}}));
}

TEST(BlobDirSync, AFailedFlushFailsItsRequester) {
  TempDir dir;
  EnvScope env("TALVO_BLOB_SYNC", "1");
  auto fault = std::make_shared<fs::FaultFs>();
  // Declared before the store, so it is destroyed after it: the store's threads are joined while
  // this gate is still installed.
  GateScope gate(fault);
  auto store = *BlobStore::open(dir.path(), nullptr);
  ASSERT_TRUE(store->create_bucket("a"));
  ASSERT_TRUE(store->create_bucket("b"));
  EXPECT_TRUE(store->sync_dir(dir / "_blobs" / "a").has_value());
  // Set only now, so that creating the buckets and the first flush of "a" are not affected.
  fault->fail_from(fs::FaultFs::Op::Fsync, 1, EIO);
  auto r = store->sync_dir(dir / "_blobs" / "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "io error: " + (dir / "_blobs" / "a").string() + ": Input/output error (os error 5)");
  fault->clear_failures();
  // A success after the failure shows that the thread outlives a failed flush and does not carry
  // the error over to the next request.
  EXPECT_TRUE(store->sync_dir(dir / "_blobs" / "b").has_value());
}

TEST(BlobSync, FlushesTheRootAndBucketFoldersOnly) {
  TempDir dir;
  const stdfs::path root = dir / "_blobs";
  stdfs::create_directories(root / "b1");
  stdfs::create_directories(root / "b2");
  // A plain file and a link to a folder sit beside the buckets; neither may be flushed as a bucket
  // folder.
  write(root / "plain", "x");
  stdfs::create_directory_symlink(dir.path(), root / "link");
  auto rec = std::make_shared<FlushRecorder>();
  // Released in advance, so the recorder only records here and the loop runs at its own pace.
  rec->release();
  GateScope gate(rec);
  auto [stop_tx, stop_rx] = Channel<int>::unbounded();
  std::thread loop([&, rx = std::move(stop_rx)]() mutable {
    blob_sync_loop(root, std::move(rx), std::chrono::milliseconds(5));
  });
  // One cycle flushes three folders, the root, b1 and b2, so six flushes span two cycles and show
  // that the loop repeats.
  rec->wait_for(6);  // two cycles at least
  // No value is ever sent: closing the stop channel is the signal that ends the loop and lets the
  // join return.
  stop_tx.reset();
  loop.join();
  std::set<std::string> seen;
  // Collected into a set because the number of cycles depends on timing, while the folders visited
  // do not.
  for (const auto& p : rec->flushes()) seen.insert(p.lexically_relative(dir.path()).string());
  EXPECT_EQ(seen, (std::set<std::string>{"_blobs", "_blobs/b1", "_blobs/b2"}));
}

}  // namespace
}  // namespace talvo
