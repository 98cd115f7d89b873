/*
 * Drives a blob store through its public calls in temporary directories and checks the returned
 * metadata, the error texts and the files left on disk. Objects go in through puts, which give
 * them a numeric id within their bucket, and come back through get, head and list. Several tests
 * end a scope to close the store, then list its folder or reopen it, because data files are
 * removed in the background and the in-memory index is rebuilt at open. The later tests add
 * injected file errors, racing threads and a killed child process, and compare what the reopened
 * store holds with what was acknowledged.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "blob/blob_store.h"
#include "blob/blob_test_util.h"
#include "crash_child.h"
#include "test_util.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using namespace talvo::testing;

// Gives the expected etag independently of the store. EVP_Digest sets len to 16 for MD5, and each
// byte becomes two lower-case hex digits with a leading zero kept, so the result has 32
// characters.
std::string md5_of(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The fixed seed makes the bytes the same on each run, and the cast keeps the low 8 bits of each
// generated number. Such data has no repetition for zstd to use, which is what the round-trip
// table needs from it.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Repeats a 45-byte sentence until there are at least n bytes, then cuts: for 255 it builds 6
// copies, 270 bytes, and trims 15. The result depends on n alone, so a test can call it again to
// get the expected value.
std::string text_bytes(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog. ";
  s.resize(n);
  return s;
}

// Returns the same key on every call, so a store opened a second time can unseal what the first
// one wrote.
EncryptionKeyPtr test_key() { return *EncryptionKey::from_bytes(std::string(32, 'k')); }

// A store configuration of the round-trip table.
struct Config {
  const char* name;
  bool compress;
  bool sealed;
};
// The order matters: the injected-failure test picks entries 0 and 3 by index, as the form with
// neither feature and the form with both.
constexpr Config kConfigs[] = {{"plain", false, false},
                               {"compressed", true, false},
                               {"sealed", false, true},
                               {"compressed+sealed", true, true}};

// The environment scope ends when this function returns, before the caller puts anything. The
// compression tests therefore rely on the store reading the variable at open. A failed open is
// recorded as a test failure and gives a null pointer.
std::shared_ptr<BlobStore> open_store(const stdfs::path& dir, const Config& c) {
  EnvScope compress("TALVO_BLOB_COMPRESS", c.compress ? "1" : nullptr);
  auto store = BlobStore::open(dir, c.sealed ? test_key() : nullptr);
  EXPECT_TRUE(store.has_value()) << store.error().display();
  return store ? *store : nullptr;
}

// The metadata file of (bucket, key) as JSON text (unsealed when the store has a key).
std::string meta_file_text(const BlobStore& store, std::string_view bucket, std::string_view key) {
  // Files are named by id, so the key is first mapped to its current id through the bucket state.
  // The at() call throws for a key the bucket does not hold, so the object must already have been
  // put.
  auto b = store.find_bucket(bucket);
  uint64_t id = b->state.keys.at(std::string(key));
  std::string bytes = slurp(blob_meta_path(store.root(), bucket, id));
  if (store.encryption_key()) return *crypto_open(*store.encryption_key(), bytes);
  return bytes;
}

// Every object file of a bucket folder, after the store is closed (so blob-gc has drained).
std::vector<std::string> files_of(const stdfs::path& bucket_dir) { return tree(bucket_dir); }

// ---- writes and reads ------------------------------------------------------------------------

TEST(BlobObjects, PutGetHeadRoundTripOverEveryStoreForm) {
  struct Object {
    std::string key;
    std::string data;
    std::string content_type;
    bool compressed_when_on;  // stored as zstd when compression is on
  };
  const std::string text = text_bytes(4000);
  // The rows mark the edges of the compression choice. Text of 255 bytes stays as it is and 256 is
  // compressed, while random bytes stay as they are whatever their declared type. PNG, PDF and ODT
  // types are skipped in any letter case, but a PDF type with a parameter no longer matches and is
  // compressed. The last two rows cover an empty key with empty data, and a key with a slash, a
  // space and a non-ASCII letter.
  const std::vector<Object> objects = {
      {"t255", text_bytes(255), "text/plain", false},
      {"t256", text_bytes(256), "text/plain", true},
      {"random", random_bytes(4000, 7), "text/plain", false},
      {"png", text, "IMAGE/PNG", false},
      {"pdf", text, "Application/PDF", false},
      {"odt", text, "application/vnd.oasis.opendocument.text", false},
      {"pdf-param", text, "application/pdf; charset=binary", true},
      {"html", text, "text/html", true},
      {"", "", "application/octet-stream", false},
      {"dir/ü key", "x", "text/plain", false},
  };
  const std::regex kTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  for (const Config& c : kConfigs) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto store = open_store(dir.path(), c);
      for (const Object& o : objects) {
        SCOPED_TRACE(o.key);
        auto meta = store->put_object("b", o.key, o.data, o.content_type, {{"owner", "ann"}});
        ASSERT_TRUE(meta.has_value()) << meta.error().display();
        EXPECT_EQ(meta->key, o.key);
        EXPECT_EQ(meta->bucket, "b");
        EXPECT_EQ(meta->size, o.data.size());
        EXPECT_EQ(meta->content_type, o.content_type);
        EXPECT_EQ(meta->etag, md5_of(o.data));
        EXPECT_TRUE(std::regex_match(meta->created_at, kTime)) << meta->created_at;
        EXPECT_EQ(meta->metadata, (ObjectMetadata{{"owner", "ann"}}));
        EXPECT_EQ(meta->format_version, 1u);
        // Both conditions are needed: the store must have compression on and the row must qualify.
        // The 256-byte text is thus expected as zstd in two of the four configurations.
        const bool zstd = c.compress && o.compressed_when_on;
        EXPECT_EQ(meta->storage_compression,
                  zstd ? std::optional<std::string>("zstd") : std::nullopt);
        // Sealing adds a fixed number of bytes, so an uncompressed object has an exact stored
        // size: 255 bytes of text take 255 unsealed and 255 + kSealOverhead sealed.
        const uint64_t seal = c.sealed ? kSealOverhead : 0;
        if (zstd) {
          // The size of a zstd frame depends on the library, so the check is just that it is
          // smaller than the input. In the sealed form this includes the sealing overhead.
          EXPECT_LT(*meta->stored_size, o.data.size());
        } else {
          EXPECT_EQ(*meta->stored_size, o.data.size() + seal);
        }
        // The files hold exactly the stored form and the metadata's compact JSON.
        auto b = store->find_bucket("b");
        const uint64_t id = b->state.keys.at(o.key);
        const std::string data_file = slurp(blob_data_path(store->root(), "b", id));
        EXPECT_EQ(data_file.size(), *meta->stored_size);
        EXPECT_EQ(meta_file_text(*store, "b", o.key), meta->to_json_text());
        // Short data is left out because the search would prove nothing: an empty string is found
        // at position 0 of any file, and the single byte "x" can turn up in ciphertext by chance.
        if (c.sealed && o.data.size() > 16) {
          EXPECT_EQ(data_file.find(o.data), std::string::npos);
          EXPECT_EQ(slurp(blob_meta_path(store->root(), "b", id)).find("owner"), std::string::npos);
        }
      }
    }
    // Everything reads back after a reopen, from the cache the open rebuilt.
    auto store = open_store(dir.path(), c);
    for (const Object& o : objects) {
      SCOPED_TRACE(o.key);
      auto got = store->get_object("b", o.key);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->first, o.data);
      auto head = store->head_object("b", o.key);
      ASSERT_TRUE(head.has_value());
      EXPECT_EQ(*head, got->second);
      // The etag is the digest of the caller's bytes, so it is the same in all four configurations
      // although the stored files differ.
      EXPECT_EQ(head->get("etag")->as_string(), md5_of(o.data));
    }
  }
  // Checks the helper itself against the well-known MD5 of empty input, since the etag checks
  // above compare the store with nothing but this helper.
  EXPECT_EQ(md5_of(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(BlobObjects, OverwritesTakeAFreshIdAndLeaveOneObject) {
  TempDir dir;
  const stdfs::path b = dir / "_blobs" / "b";
  {
    auto store = *BlobStore::open(dir.path(), nullptr);
    ASSERT_TRUE(store->put_object("b", "k", "first", "text/plain", {}));
    ASSERT_TRUE(store->put_object("b", "other", "o", "text/plain", {}));
    auto second = store->put_object("b", "k", "second!", "text/plain", {});
    ASSERT_TRUE(second.has_value());
    // The first put of k took id 0 and "other" took 1, so the overwrite gets 2. An overwrite
    // writes new files under a new id and does not touch the old ones in place.
    EXPECT_EQ(store->find_bucket("b")->state.keys.at("k"), 2u);
    auto got = store->get_object("b", "k");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, "second!");
    EXPECT_EQ(got->second.get("etag")->as_string(), md5_of("second!"));
    // Deleted, then put again: the bucket's next id, not the old one.
    ASSERT_TRUE(store->delete_object("b", "k"));
    ASSERT_TRUE(store->put_object("b", "k", "third", "text/plain", {}));
    EXPECT_EQ(store->find_bucket("b")->state.keys.at("k"), 3u);
    // A new bucket counts from 0, independently.
    ASSERT_TRUE(store->put_object("c", "k", "x", "text/plain", {}));
    EXPECT_EQ(store->find_bucket("c")->state.keys.at("k"), 0u);
    EXPECT_EQ(store->list_buckets(), (std::vector<std::string>{"b", "c"}));
  }
  // Four puts went into this bucket. Id 0 was replaced by the overwrite and id 2 was deleted,
  // which leaves the files of 1 ("other") and 3 (the last k).
  EXPECT_EQ(files_of(b), (std::vector<std::string>{"1.data", "1.meta", "3.data", "3.meta"}));
}

TEST(BlobObjects, BucketWithoutIdsLeftRefusesPuts) {
  TempDir dir;
  // The file name is the largest 64-bit unsigned value, so the id after it would wrap to 0. The
  // metadata file is enough for the open to count this id as used, even with no data file beside
  // it.
  write(dir / "_blobs" / "b" / "18446744073709551615.meta",
        R"({"key":"k","bucket":"b","size":0,"content_type":"t","etag":"e","created_at":"c",)"
        R"("metadata":{}})");
  auto store = *BlobStore::open(dir.path(), nullptr);
  // The existing key "k" is refused as well as the new one, because an overwrite also needs a
  // fresh id.
  for (const char* key : {"new", "k"}) {
    auto r = store->put_object("b", key, "x", "text/plain", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "io error: bucket b has no object ids left");
  }
  // The refused puts must leave no files behind, and the old record must still be there.
  EXPECT_EQ(files_of(dir / "_blobs" / "b"),
            (std::vector<std::string>{"18446744073709551615.meta"}));
}

TEST(BlobObjects, ListingSelectsSortsAndLimits) {
  TempDir dir;
  auto store = *BlobStore::open(dir.path(), nullptr);
  // The keys go in unsorted, so the expected lists below cannot come from insertion order.
  for (const char* key : {"b", "a/2", "a/10", "a"})
    ASSERT_TRUE(store->put_object("b", key, key, "t", {}));
  auto keys = [&](std::optional<std::string_view> prefix, std::optional<uint64_t> limit) {
    std::vector<std::string> out;
    auto list = store->list_objects("b", prefix, limit);
    EXPECT_TRUE(list.has_value());
    if (list)
      for (const JsonValue& m : *list) out.push_back(m.get("key")->as_string());
    return out;
  };
  using V = std::vector<std::string>;
  // Keys sort as plain strings, not by number: "a/10" comes before "a/2" because '1' is less than
  // '2'.
  EXPECT_EQ(keys(std::nullopt, std::nullopt), (V{"a", "a/10", "a/2", "b"}));
  EXPECT_EQ(keys("", std::nullopt), (V{"a", "a/10", "a/2", "b"}));
  // The prefix is compared as text, slash included, so the key "a" is not selected.
  EXPECT_EQ(keys("a/", std::nullopt), (V{"a/10", "a/2"}));
  EXPECT_EQ(keys(std::nullopt, 0), V{});
  // The limit counts from the start of the sorted list. Applied before sorting, it would have kept
  // "b", which was put first.
  EXPECT_EQ(keys(std::nullopt, 2), (V{"a", "a/10"}));
  EXPECT_EQ(keys(std::nullopt, 99), (V{"a", "a/10", "a/2", "b"}));
  EXPECT_EQ(keys("zz", std::nullopt), V{});

  ASSERT_TRUE(store->create_bucket("empty"));
  EXPECT_EQ(store->list_objects("empty", std::nullopt, std::nullopt)->size(), 0u);
  auto unknown = store->list_objects("nope", std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "bucket not found: nope");

  // One object more than the default limit of 1000. Padding to four digits makes string order
  // equal numeric order, so the key that falls off the end is "1000" and the last one listed is
  // "0999".
  for (int i = 0; i < 1001; ++i)
    ASSERT_TRUE(store->put_object("many", fmt::format("{:04}", i), "", "t", {}));
  auto many = store->list_objects("many", std::nullopt, std::nullopt);
  ASSERT_EQ(many->size(), 1000u);
  EXPECT_EQ(many->back().get("key")->as_string(), "0999");
}

TEST(BlobObjects, ReadsTrustTheCacheAndCheckTheData) {
  TempDir dir;
  // This scope lasts for the whole test. With compression on, the 10-byte "plain" is still stored
  // raw because it is under 256 bytes, while the 5000-byte "zip" becomes a zstd frame, so both
  // read paths get damaged below.
  EnvScope compress("TALVO_BLOB_COMPRESS", "1");
  auto store = *BlobStore::open(dir.path(), nullptr);
  const std::string text = text_bytes(5000);
  ASSERT_TRUE(store->put_object("b", "plain", "0123456789", "text/plain", {}));
  ASSERT_TRUE(store->put_object("b", "zip", text, "text/plain", {}));
  ASSERT_TRUE(store->put_object("b", "gone", "abc", "text/plain", {}));
  const auto id = [&](const char* key) { return store->find_bucket("b")->state.keys.at(key); };
  const stdfs::path root = store->root();

  // A changed metadata file is not seen until the next open.
  write(blob_meta_path(root, "b", id("plain")), "garbage");
  EXPECT_TRUE(store->head_object("b", "plain").has_value());
  // A missing data file: head still answers, get fails.
  stdfs::remove(blob_data_path(root, "b", id("gone")));
  EXPECT_TRUE(store->head_object("b", "gone").has_value());
  auto gone = store->get_object("b", "gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(), "io error: " + blob_data_path(root, "b", id("gone")).string() +
                                        ": No such file or directory (os error 2)");

  // Damaged data is an Io error, never wrong bytes.
  write(blob_data_path(root, "b", id("plain")), "0123456789+");
  auto longer = store->get_object("b", "plain");
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().display(),
            "io error: data file of b/plain holds 11 bytes, its metadata says 10");
  std::string frame = slurp(blob_data_path(root, "b", id("zip")));
  // Flips one bit in the middle of the frame and keeps its length, so a check of the file size
  // alone would not notice the damage.
  frame[frame.size() / 2] ^= 0x20;
  write(blob_data_path(root, "b", id("zip")), frame);
  auto flipped = store->get_object("b", "zip");
  ASSERT_FALSE(flipped.has_value());
  // The test compares just the start of the message, because the rest is the decoder's own wording
  // for whatever it ran into.
  EXPECT_TRUE(flipped.error().display().starts_with("io error: zstd decode: "))
      << flipped.error().display();
  EXPECT_TRUE(flipped.error().is<EngineError::Io>());
}

TEST(BlobObjects, StoredFormsThatDisagreeWithTheirRecordFailAtRead) {
  TempDir dir;
  const stdfs::path b = dir / "_blobs" / "b";
  // Builds a metadata file by hand, so it can claim sizes that a put would not write. Doubled
  // braces are fmt's escape for one brace. The codec and extra parts bring their own leading
  // comma, so leaving them out still gives valid JSON.
  auto record = [](std::string_view key, uint64_t size, std::string_view codec,
                   std::string_view extra = "") {
    return fmt::format(
        R"({{"key":"{}","bucket":"b","size":{},"content_type":"t","etag":"e","created_at":"c",)"
        R"("metadata":{{}}{}{}}})",
        key, size, codec.empty() ? "" : fmt::format(R"(,"storage_compression":"{}")", codec),
        extra);
  };
  // With with_size set, the frame header states the decoded length. Without it a reader cannot
  // tell the length in advance and has to notice the excess while decoding. The buffer starts at
  // zstd's worst-case bound and is then cut to the bytes written.
  auto frame = [](const std::string& plain, bool with_size) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
    std::string out(ZSTD_compressBound(plain.size()), '\0');
    out.resize(ZSTD_compress2(c, out.data(), out.size(), plain.data(), plain.size()));
    ZSTD_freeCCtx(c);
    return out;
  };
  // 10 << 20 is 10,485,760 zero bytes, which compress to a very small frame, while the record
  // claims 10 bytes. Decoding has to stop at the claimed size instead of expanding the whole
  // frame.
  const std::string big(10 << 20, '\0');
  const std::string text = text_bytes(1000);
  std::string cut = frame(text, true);
  cut.resize(cut.size() - 5);
  // Each map key is an object id and becomes the file name. The "huge" record claims 2^60 bytes
  // for a frame that holds 1000, so a reader that sized its buffer from the record would ask for
  // 2^60 bytes. In "huge-stored" the size of 3 is right and the stored_size is wrong.
  const std::map<std::string, std::pair<std::string, std::string>> files = {
      {"0", {record("bomb", 10, "zstd"), frame(big, true)}},
      {"1", {record("bomb-no-size", 10, "zstd"), frame(big, false)}},
      {"2", {record("cut", text.size(), "zstd"), cut}},
      {"3", {record("lz4", 3, "lz4"), "abc"}},
      {"4", {record("huge", uint64_t{1} << 60, "zstd"), frame(text, true)}},
      {"5", {record("huge-stored", 3, "", R"(,"stored_size":1152921504606846976)"), "abc"}},
  };
  // The files must be in place before the open below, since the store loads metadata at that point
  // and later reads answer from the cache.
  for (const auto& [id, f] : files) {
    write(b / (id + ".meta"), f.first);
    write(b / (id + ".data"), f.second);
  }
  auto store = *BlobStore::open(dir.path(), nullptr);
  struct Case {
    const char* key;
    const char* error;
  };
  const Case cases[] = {
      {"bomb", "io error: zstd decode: the data decodes to more than the 10 bytes of its metadata"},
      {"bomb-no-size",
       "io error: zstd decode: the data decodes to more than the 10 bytes of its metadata"},
      {"cut", "io error: zstd decode: incomplete frame"},
      {"lz4", "io error: unknown storage_compression codec: lz4"},
      {"huge",
       "io error: data of b/huge decodes to 1000 bytes, its metadata says 1152921504606846976"},
      {"huge-stored",
       "io error: data file of b/huge-stored holds 3 bytes, its metadata says 1152921504606846976"},
  };
  for (const Case& c : cases) {
    auto got = store->get_object("b", c.key);
    ASSERT_FALSE(got.has_value()) << c.key;
    EXPECT_EQ(got.error().display(), c.error);
    // Head works from the metadata alone, so it still answers for an object whose data cannot be
    // read.
    EXPECT_TRUE(store->head_object("b", c.key).has_value()) << c.key;
  }
}

TEST(BlobObjects, LookupsNameWhatIsMissing) {
  TempDir dir;
  auto store = *BlobStore::open(dir.path(), nullptr);
  // The bucket has to exist here, so that the errors for b/k name the missing object and not a
  // missing bucket.
  ASSERT_TRUE(store->create_bucket("b"));
  EXPECT_EQ(store->get_object("nope", "k").error().display(), "bucket not found: nope");
  EXPECT_EQ(store->head_object("b", "k").error().display(), "blob not found: b/k");
  EXPECT_EQ(store->delete_object("nope", "k").error().display(), "bucket not found: nope");
  EXPECT_EQ(store->delete_object("b", "k").error().display(), "blob not found: b/k");
  EXPECT_EQ(store->put_object("a b", "k", "x", "t", {}).error().display(),
            "invalid bucket name 'a b': must be alphanumeric, hyphens, dots, or underscores");
}

// ---- deletion ----------------------------------------------------------------------------------

TEST(BlobObjects, DeletionHidesAtOnceAndRemovesFilesInTheBackground) {
  TempDir dir;
  const stdfs::path b = dir / "_blobs" / "b";
  {
    auto store = *BlobStore::open(dir.path(), nullptr);
    ASSERT_TRUE(store->put_object("b", "k", "abc", "t", {}));
    ASSERT_TRUE(store->put_object("b", "hand", "abc", "t", {}));
    ASSERT_TRUE(store->delete_object("b", "k"));
    EXPECT_EQ(store->get_object("b", "k").error().display(), "blob not found: b/k");
    EXPECT_EQ(store->head_object("b", "k").error().display(), "blob not found: b/k");
    EXPECT_EQ(store->delete_object("b", "k").error().display(), "blob not found: b/k");
    EXPECT_EQ(store->list_objects("b", std::nullopt, std::nullopt)->size(), 1u);
    // The metadata file is already gone when the deletion returns. As an open finds objects
    // through these files, the object cannot come back after a restart even if its data file is
    // still there.
    EXPECT_FALSE(stdfs::exists(b / "0.meta"));
    // The data file is removed by a background task, so the test polls: up to 500 waits of 2 ms,
    // about one second, before the check below fails.
    for (int i = 0; i < 500 && stdfs::exists(b / "0.data"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(stdfs::exists(b / "0.data"));
    // A metadata file removed by hand: the deletion still succeeds.
    stdfs::remove(b / "1.meta");
    // The store knows the object from its cache, so a metadata file that is already missing counts
    // as removed and not as an error.
    EXPECT_TRUE(store->delete_object("b", "hand"));
  }
  EXPECT_EQ(files_of(b), std::vector<std::string>{});
}

// ---- failures and races ------------------------------------------------------------------------

// What the store answers for (b, k), as text: the bytes, or the error.
std::string answer(BlobStore& store, std::string_view key) {
  auto got = store.get_object("b", key);
  return got ? got->first : got.error().display();
}

TEST(BlobObjects, InjectedFailuresKeepThePreviousObject) {
  using Op = fs::FaultFs::Op;
  // Syncing has to be on, both for the Fsync failures to have calls to hit and for the check after
  // the power loss to hold.
  EnvScope sync("TALVO_BLOB_SYNC", "1");
  // The file operations of a put and a deletion are the same in every store form but two.
  for (const Config& c : {kConfigs[0], kConfigs[3]}) {
    for (Op op : {Op::Open, Op::Write, Op::Fsync, Op::Rename, Op::Remove}) {
      // Fails the nth call of `op` for n = 1, 2, ... until a put and a delete get through.
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(fmt::format("{} op {} call {}", c.name, static_cast<int>(op), n));
        TempDir dir;
        auto fault = std::make_shared<fs::FaultFs>();
        GateScope gate(fault);
        bool put_ok = false, delete_ok = false;
        std::string before_close;
        {
          auto store = open_store(dir.path(), c);
          ASSERT_TRUE(store->put_object("b", "k", "old", "text/plain", {}));
          ASSERT_TRUE(store->put_object("b", "gone", "x", "text/plain", {}));
          // Armed after the two setup puts, so both objects are known to be stored before anything
          // fails.
          fault->fail_nth(op, n, EIO);
          // 300 bytes is above the 256-byte threshold, so in the second configuration the new
          // value takes the compressed path, which the short "old" does not.
          auto put = store->put_object("b", "k", text_bytes(300), "text/plain", {});
          put_ok = put.has_value();
          // Cleared before the answer is read. Otherwise an Open failure that the put did not use
          // up could hit the read and look like a lost object.
          fault->clear_failures();
          if (!put_ok)
            EXPECT_EQ(answer(*store, "k"), "old");
          else
            EXPECT_EQ(answer(*store, "k"), text_bytes(300));
          // The deletion gets the same n, so one pass of the loop tests the nth call of both
          // operations.
          fault->fail_nth(op, n, EIO);
          auto del = store->delete_object("b", "gone");
          delete_ok = del.has_value();
          fault->clear_failures();
          if (!delete_ok)
            EXPECT_EQ(answer(*store, "gone"), "x");
          else
            EXPECT_EQ(answer(*store, "gone"), "blob not found: b/gone");
          // Both answers in one string, taken while the store still runs. If both operations
          // failed it is "old|x"; if both succeeded it is the new text followed by "|blob not
          // found: b/gone".
          before_close = answer(*store, "k") + "|" + answer(*store, "gone");
        }
        // Memory and disk agree: the reopened store answers what the running one did, also
        // after a power loss (with sync on, what a put or a deletion reports is durable, and
        // what it undid was never made durable).
        {
          auto again = open_store(dir.path(), c);
          EXPECT_EQ(answer(*again, "k") + "|" + answer(*again, "gone"), before_close);
        }
        fault->simulate_power_loss();
        auto again = open_store(dir.path(), c);
        EXPECT_EQ(answer(*again, "k") + "|" + answer(*again, "gone"), before_close);
        // When both calls succeed, a failure at position n no longer stops either of them, so the
        // loop moves on to the next kind of operation. A failed put or deletion alone is enough to
        // go on to n + 1.
        if (put_ok && delete_ok) break;
        // Ends the test if some operation still fails at n = 40, where the loop would otherwise
        // run forever.
        ASSERT_LT(n, 40u) << "failures never stop";
      }
    }
  }
}

TEST(BlobObjects, ConcurrentPutsOfOneKeyLeaveOneConsistentObject) {
  TempDir dir;
  {
    auto store = *BlobStore::open(dir.path(), nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // The run of x has 0, 7, 14 or 21 characters depending on the thread, so writers differ
          // in length as well as in content. Data of one put paired with metadata of another would
          // show up as an error or a wrong etag.
          const std::string data =
              fmt::format("writer {} round {} {}", t, i, std::string(t * 7, 'x'));
          EXPECT_TRUE(store->put_object("b", "k", data, "t", {}));
          auto got = store->get_object("b", "k");
          ASSERT_TRUE(got.has_value()) << got.error().display();
          // Another thread may have overwritten the key in the meantime, so the bytes need not be
          // this thread's own. What must hold is that data and etag come from the same put.
          EXPECT_EQ(got->second.get("etag")->as_string(), md5_of(got->first));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  auto store = *BlobStore::open(dir.path(), nullptr);
  auto got = store->get_object("b", "k");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second.get("etag")->as_string(), md5_of(got->first));
  auto files = files_of(dir / "_blobs" / "b");
  // 200 puts leave a single pair of files. A larger count would mean that a replaced version was
  // not cleaned up.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].ends_with(".data") && files[1].ends_with(".meta"));
}

TEST(BlobObjects, PutsRacingBucketDeletionNeverResurrect) {
  TempDir dir;
  std::set<std::string> acked_after_delete;
  {
    auto store = *BlobStore::open(dir.path(), nullptr);
    ASSERT_TRUE(store->put_object("b", "seed", "x", "t", {}));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop; ++i) {
        // A put must succeed even when it meets a bucket deletion, because putting into a missing
        // bucket creates it.
        EXPECT_TRUE(
            store->put_object("b", fmt::format("k{}", i % 20), fmt::format("v{}", i), "t", {}));
      }
    });
    for (int round = 0; round < 20; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto r = store->delete_bucket("b");
      // BucketNotFound is a valid outcome: two deletions can run with no put between them, and the
      // second then finds nothing.
      EXPECT_TRUE(r.has_value() || r.error().is<EngineError::BucketNotFound>());
    }
    // The writer loops until it sees this flag, so it must be set before the join or the join
    // would wait forever.
    stop = true;
    writer.join();
  }
  // Whatever survived the last deletion is whole, and nothing deleted came back.
  auto store = *BlobStore::open(dir.path(), nullptr);
  auto bucket = store->find_bucket("b");
  // If the last deletion came after the writer's last put, no bucket is left and there is nothing
  // more to check.
  if (!bucket) return;
  auto list = store->list_objects("b", std::nullopt, std::nullopt);
  ASSERT_TRUE(list.has_value());
  for (const JsonValue& m : *list) {
    auto got = store->get_object("b", m.get("key")->as_string());
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->second.get("etag")->as_string(), md5_of(got->first));
  }
  // Two files for each listed object. Leftovers from a deleted bucket would raise the count, even
  // if the listing did not show them.
  EXPECT_EQ(files_of(dir / "_blobs" / "b").size(), 2 * list->size());
}

// A child overwrites a few keys in a loop and reports each acknowledged put ("key seq\n") on a
// pipe until it is killed; the reopened store must hold, for every key, whole bytes of a put at
// least as new as the last one acknowledged.
TEST(BlobObjects, KilledWriterLeavesEveryAcknowledgedPutReadable) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    TempDir dir;
    CrashChild writer([&](int fd) {
      // Set inside the child, before its open, so the parent's environment stays as it was. The
      // reopen below therefore reads compressed objects without this setting.
      if (compress) ::setenv("TALVO_BLOB_COMPRESS", "1", 1);
      auto store = BlobStore::open(dir.path(), nullptr);
      if (!store) ::_exit(2);
      for (uint64_t seq = 0;; ++seq) {
        const std::string key = fmt::format("k{}", seq % 3);
        // The data starts with its sequence number, so the parent can tell which put it came from.
        // The length changes with seq as well, so consecutive versions of a key differ in size.
        const std::string data = fmt::format("{} {}", seq, text_bytes(300 + seq % 5000));
        if (!(*store)->put_object("b", key, data, "text/plain", {})) ::_exit(3);
        // Reported after the put has returned, so a line on the pipe means that the put was
        // acknowledged.
        const std::string line = fmt::format("{} {}\n", key, seq);
        if (::write(fd, line.data(), line.size()) < 0) ::_exit(4);
      }
    });
    ASSERT_TRUE(writer.started());
    std::map<std::string, uint64_t> acked;
    std::string buf;
    char chunk[4096];
    // The first map entry is k0, whose numbers are multiples of 3, so the loop ends once 201 is
    // read. The empty check comes first because begin() of an empty map must not be dereferenced.
    while (acked.empty() || acked.begin()->second < 200) {
      ssize_t n = ::read(writer.fd(), chunk, sizeof chunk);
      // Zero means that the child closed the pipe by exiting, and a negative value is a read
      // error. Both end the test.
      ASSERT_GT(n, 0) << "writer ended early";
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      // A read can stop in the middle of a line. Complete lines are taken out here and the rest
      // stays in buf until the next read completes it.
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        const size_t sp = line.find(' ');
        // The numbers of a key rise over time, so overwriting the entry keeps the newest
        // acknowledged one: "k1 4" is replaced by "k1 7".
        acked[line.substr(0, sp)] = std::stoull(line.substr(sp + 1));
      }
    }
    writer.kill_after();

    auto store = *BlobStore::open(dir.path(), nullptr);
    for (const auto& [key, seq] : acked) {
      auto got = store->get_object("b", key);
      ASSERT_TRUE(got.has_value()) << key << ": " << got.error().display();
      EXPECT_EQ(got->second.get("etag")->as_string(), md5_of(got->first));
      EXPECT_EQ(got->second.get("size")->as_u64(), got->first.size());
      // Greater is allowed because the child kept writing until it was killed. With 201 as the
      // last line read for k0, the store may already hold 204; anything below 201 would be a lost
      // acknowledged put.
      EXPECT_GE(std::stoull(got->first.substr(0, got->first.find(' '))), seq) << key;
    }
  }
}

}  // namespace
}  // namespace talvo
