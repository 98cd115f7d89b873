#include "collection/record_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;
using talvo::testing::folder_bytes;
using talvo::testing::json;
using talvo::testing::TempDir;

BinaryJson doc_bytes(uint64_t id, std::string_view value) {
  JsonValue doc = JsonValue::object();
  doc.as_object().set("_id", id);
  doc.as_object().set("v", std::string(value));
  return *encode_document(doc);
}

std::string read_raw(const fs::Path& p) { return *fs::read_file(p); }

void write_raw(const fs::Path& p, std::string_view bytes) {
  auto f = fs::open(p, fs::OpenMode::Truncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(0, bytes));
}

std::string image_record(uint64_t id, std::string_view bytes) {
  std::string r;
  append_le<uint64_t>(r, id);
  append_le<uint32_t>(r, static_cast<uint32_t>(bytes.size()));
  r.append(bytes);
  return r;
}

std::string image_header(uint16_t version = 1) {
  std::string h(kBtreeMagic);
  append_le<uint16_t>(h, version);
  append_le<uint16_t>(h, 0);
  return h;
}

std::string bdat_record(uint8_t flag, std::string_view payload) {
  std::string r(1, static_cast<char>(flag));
  append_le<uint32_t>(r, static_cast<uint32_t>(payload.size()));
  r.append(payload);
  return r;
}

EncryptionKeyPtr test_key(char fill) { return *EncryptionKey::from_bytes(std::string(32, fill)); }

StorageOptions layout_options(bool disk_first, bool compress = false) {
  StorageOptions o;
  o.disk_first = disk_first;
  o.compress = compress;
  return o;
}

// An I/O error whose display names the file and carries the system's reason.
void expect_names(const EngineError& e, const fs::Path& file, std::string_view reason) {
  const std::string shown = e.display();
  EXPECT_TRUE(shown.starts_with("io error: ")) << shown;
  EXPECT_NE(shown.find(file.string()), std::string::npos) << shown;
  EXPECT_NE(shown.find(reason), std::string::npos) << shown;
}

// The store's documents as id -> bytes, read back through get_bytes.
std::map<uint64_t, BinaryJson> contents(const BTreeStore& s) {
  std::map<uint64_t, BinaryJson> out;
  for (uint64_t id : s.scan_id_batch(std::nullopt, std::nullopt, 1 << 20).ids) {
    auto b = s.get_bytes(id);
    EXPECT_TRUE(b.has_value()) << id;
    if (b) out[id] = *b;
  }
  return out;
}

class RecordStore : public ::testing::Test {
 protected:
  void TearDown() override { fs::install(nullptr); }

  std::unique_ptr<BTreeStore> open(const StorageOptions& o, EncryptionKeyPtr key = nullptr) {
    auto s = open_btree_store("c", dir_.path(), std::move(key), o);
    EXPECT_TRUE(s.has_value()) << s.error().display();
    return s ? std::move(*s) : nullptr;
  }
  Result<std::unique_ptr<BTreeStore>> try_open(const StorageOptions& o,
                                               EncryptionKeyPtr key = nullptr) {
    return open_btree_store("c", dir_.path(), std::move(key), o);
  }
  static void put(BTreeStore& s, uint64_t id, std::string_view v) {
    auto rec = s.encode(doc_bytes(id, v));
    ASSERT_TRUE(rec.has_value()) << rec.error().display();
    auto r = s.put(id, std::move(*rec));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  fs::Path path(const std::string& ext) const { return dir_ / ("c" + ext); }

  TempDir dir_;
};

// ---- Storage options --------------------------------------------------------------------

TEST(StorageOptionsEnv, VariableRules) {
  using O = std::optional<std::string_view>;
  for (auto [v, want] : std::vector<std::pair<O, bool>>{{std::nullopt, true},
                                                        {"OFF", false},
                                                        {"False", false},
                                                        {"0", false},
                                                        {" 0", true},
                                                        {"no", true},
                                                        {"00", true},
                                                        {"", true}}) {
    EXPECT_EQ(storage_default_on_from(v), want) << (v ? *v : "<unset>");
  }
  EXPECT_TRUE(storage_compress_from("TRUE", std::nullopt));
  EXPECT_FALSE(storage_compress_from("TRUE", "on"));
  EXPECT_FALSE(storage_compress_from("yes", std::nullopt));
  EXPECT_FALSE(storage_compress_from(std::nullopt, std::nullopt));
  for (auto [v, want] : std::vector<std::pair<O, uint64_t>>{{"+1024", 1024},
                                                            {"0", 0},
                                                            {"-1", 4194304},
                                                            {"1k", 4194304},
                                                            {" 1024", 4194304},
                                                            {"18446744073709551616", 4194304},
                                                            {"+", 4194304},
                                                            {std::nullopt, 4194304}}) {
    EXPECT_EQ(storage_compact_min_bytes_from(v), want) << (v ? *v : "<unset>");
  }
  for (auto [v, want] : std::vector<std::pair<O, double>>{{"0.25", 0.25},
                                                          {".25", 0.25},
                                                          {"+2.5e-1", 0.25},
                                                          {"1", 0.5},
                                                          {"0", 0.5},
                                                          {"-0.5", 0.5},
                                                          {"nan", 0.5},
                                                          {"inf", 0.5},
                                                          {" 0.25", 0.5},
                                                          {"0.25x", 0.5},
                                                          {std::nullopt, 0.5}}) {
    EXPECT_EQ(storage_compact_dead_ratio_from(v), want) << (v ? *v : "<unset>");
  }
}

TEST(StorageOptionsFile, ExactBytes) {
  EXPECT_EQ(storage_options_json(StorageOptions{}),
            "{\n  \"disk_first\": true,\n  \"compress\": false,\n  \"auto_compact\": true,\n"
            "  \"compact_min_bytes\": 4194304,\n  \"compact_dead_ratio\": 0.5\n}");
  StorageOptions o{false, true, false, 0, 1.0};
  EXPECT_EQ(storage_options_json(o),
            "{\n  \"disk_first\": false,\n  \"compress\": true,\n  \"auto_compact\": false,\n"
            "  \"compact_min_bytes\": 0,\n  \"compact_dead_ratio\": 1.0\n}");
  o.compact_dead_ratio = std::numeric_limits<double>::infinity();
  EXPECT_NE(storage_options_json(o).find("\"compact_dead_ratio\": null\n}"), std::string::npos);
  EXPECT_EQ(parse_storage_options(storage_options_json(StorageOptions{})), StorageOptions{});
}

TEST(StorageOptionsFile, ParseTable) {
  const StorageOptions file_defaults{true, true, true, 4194304, 0.5};
  struct Case {
    const char* text;
    std::optional<StorageOptions> want;
  };
  const Case cases[] = {
      {R"({"disk_first": false})", StorageOptions{false, true, true, 4194304, 0.5}},
      {R"({})", file_defaults},
      {" \n{\"other\": [1, {\"x\": null}], \"compress\": false}\t\r\n",
       StorageOptions{true, false, true, 4194304, 0.5}},
      {R"({"compact_dead_ratio": 7})", StorageOptions{true, true, true, 4194304, 7.0}},
      {R"({"compact_min_bytes": 18446744073709551615})",
       StorageOptions{true, true, true, UINT64_MAX, 0.5}},
      {R"({"disk_first": false, "disk_first": false})", std::nullopt},
      {R"({"compact_min_bytes": 1.5})", std::nullopt},
      {R"({"compact_min_bytes": -1})", std::nullopt},
      {R"({"compact_min_bytes": 1e3})", std::nullopt},
      {R"({"compact_min_bytes": 18446744073709551616})", std::nullopt},
      {R"({"compact_dead_ratio": null})", std::nullopt},
      {R"({"compress": 1})", std::nullopt},
      {R"({"disk_first": "false"})", std::nullopt},
      {R"({"Disk_First": 3})", file_defaults},  // keys are case-sensitive; unknown ones skipped
      {R"({"disk_first": true} x)", std::nullopt},
      {R"([])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_storage_options(c.text), c.want) << c.text;
  }
}

TEST_F(RecordStore, OptionsFileWrittenOnceAndResolved) {
  const StorageOptions env = StorageOptions::from_environment();
  // No files: the environment decides.
  EXPECT_EQ(resolve_storage_options(dir_.path(), "c"), env);
  // Only the image: memory layout whatever the environment says; both record files: disk-first.
  write_raw(path(".btree"), image_header());
  StorageOptions want = env;
  want.disk_first = false;
  EXPECT_EQ(resolve_storage_options(dir_.path(), "c"), want);
  write_raw(path(".bdat"), "");
  want.disk_first = true;
  EXPECT_EQ(resolve_storage_options(dir_.path(), "c"), want);
  // An unparsable file is ignored and never rewritten.
  write_raw(path(".bopts"), "{\"disk_first\": false,");
  EXPECT_EQ(resolve_storage_options(dir_.path(), "c"), want);
  save_storage_options(path(".bopts"), StorageOptions{});
  EXPECT_EQ(read_raw(path(".bopts")), "{\"disk_first\": false,");
  // A usable file wins over the record files present.
  write_raw(path(".bopts"), R"({"disk_first": false})");
  EXPECT_EQ(resolve_storage_options(dir_.path(), "c"),
            (StorageOptions{false, true, true, 4194304, 0.5}));
}

TEST_F(RecordStore, DiskFirstOpenWritesMissingOptionsOnce) {
  StorageOptions o = layout_options(true, true);
  o.compact_dead_ratio = 0.25;
  auto s = open(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->len(), 0u);
  EXPECT_EQ(read_raw(path(".bopts")), storage_options_json(o));
  s.reset();
  s = open(layout_options(true));  // other options: the file stays as first written
  EXPECT_EQ(read_raw(path(".bopts")), storage_options_json(o));
  // The memory layout writes none.
  TempDir other;
  auto m = open_btree_store("m", other.path(), nullptr, layout_options(false));
  ASSERT_TRUE(m);
  EXPECT_FALSE(stdfs::exists(other / "m.bopts"));
}

// ---- Memory layout image ----------------------------------------------------------------

TEST_F(RecordStore, ImageTable) {
  const BinaryJson a = doc_bytes(1, "a"), b = doc_bytes(7, "bb");
  const std::string records = image_record(1, a) + image_record(7, b);
  const std::string partial = image_header() + records + image_record(9, doc_bytes(9, "x"));
  const std::string cut = partial.substr(0, partial.size() - 3);
  const auto key = test_key('k');
  const std::string sealed = *crypto_seal(*key, image_header() + records);
  const std::string wrong_key =
      "decryption error: collection 'c' cannot be opened: the "
      "encryption key does not open " +
      path(".btree").string();
  const std::string no_key =
      "decryption error: collection 'c' cannot be opened: " + path(".btree").string() +
      " is sealed and no encryption key was given";
  struct Case {
    std::string name;
    std::string file;
    EncryptionKeyPtr key;
    std::map<uint64_t, BinaryJson> want;  // when the open succeeds
    std::string error;                    // else a part of the error's text
    std::string stderr_text;
    uint64_t cut = 0;  // the bytes left unread at the end
  };
  const std::vector<Case> cases = {
      {"header only", image_header(), nullptr, {}, "", ""},
      {"header and 11 bytes", image_header() + std::string(11, 'z'), nullptr, {}, "", "", 11},
      {"with header", image_header() + records, nullptr, {{1, a}, {7, b}}, "", ""},
      {"headerless", records, nullptr, {{1, a}, {7, b}}, "", ""},
      {"empty headerless", "", nullptr, {}, "", ""},
      {"later record of an id wins",
       image_header() + records + image_record(1, b),
       nullptr,
       {{1, b}, {7, b}},
       "",
       ""},
      {"version 2",
       image_header(2) + records,
       nullptr,
       {},
       "unsupported .btree format version 2 at " + path(".btree").string() +
           "; this binary understands version 1",
       ""},
      {"truncated last record",
       cut,
       nullptr,
       {{1, a}, {7, b}},
       "",
       fmt::format("[btree] c.btree partially loaded (2 records, {} bytes total) before error: "
                   "codec error: truncated btree file — WAL replay will reconcile\n",
                   cut.size()),
       cut.size() - image_header().size() - records.size()},
      {"sealed, right key", sealed, key, {{1, a}, {7, b}}, "", ""},
      {"sealed, wrong key", sealed, test_key('w'), {}, wrong_key, ""},
      {"sealed, no key", sealed, nullptr, {}, no_key, ""},
      {"sealed empty image, no key", *crypto_seal(*key, image_header()), nullptr, {}, no_key, ""},
      {"plain image, key given", image_header() + records, key, {}, wrong_key, ""},
      // Its first record fits: a damaged plain image, not a sealed one.
      {"headerless with a torn tail, no key",
       records + "xyz",
       nullptr,
       {},
       path(".btree").string() + " is not a readable .btree image",
       ""},
      // Too short to be a sealed image.
      {"headerless, shorter than a seal",
       std::string(30, 'z'),
       nullptr,
       {},
       "is not a readable .btree image",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(path(".btree"), c.file);
    write_raw(path(".btree.tmp"), "an unfinished flush");
    const auto before = folder_bytes(dir_.path());
    ::testing::internal::CaptureStderr();
    auto s = try_open(layout_options(false), c.key);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().display().find(c.error), std::string::npos) << s.error().display();
      // A refused image is left exactly as it was, and so is the rest of the folder.
      EXPECT_EQ(folder_bytes(dir_.path()), before);
      continue;
    }
    EXPECT_FALSE(stdfs::exists(path(".btree.tmp")));
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(contents(**s), c.want);
    uint64_t bytes = 0;
    for (const auto& [id, v] : c.want) bytes += v.size();
    EXPECT_EQ((*s)->live_bytes(), bytes);
    EXPECT_EQ((*s)->bytes_cut_at_open(), c.cut);
    EXPECT_EQ((*s)->records_skipped_at_open(), 0u);
    EXPECT_EQ((*s)->lost_records_at_open(), c.cut != 0);
  }
}

TEST_F(RecordStore, ImageFlushRoundTrip) {
  const auto key = test_key('k');
  auto s = open(layout_options(false), key);
  for (uint64_t id = 1; id <= 50; ++id) put(*s, id, std::string(id, 'x'));
  s->remove(10);
  write_raw(path(".btree.tmp"), "left over");
  ASSERT_TRUE(s->flush());
  const std::string first = read_raw(path(".btree"));
  ASSERT_TRUE(s->flush());
  EXPECT_NE(read_raw(path(".btree")), first);  // a fresh nonce each time
  auto want = contents(*s);
  EXPECT_EQ(want.size(), 49u);
  s.reset();
  write_raw(path(".btree.tmp"), "left over");
  s = open(layout_options(false), key);
  EXPECT_FALSE(stdfs::exists(path(".btree.tmp")));
  EXPECT_EQ(contents(*s), want);
  EXPECT_EQ(s->max_stored_id(), 50u);

  // The store of an in-memory collection writes nothing.
  auto mem = BTreeStore::in_memory("c2");
  put(*mem, 1, "a");
  ASSERT_TRUE(mem->flush());
  EXPECT_EQ(mem->max_stored_id(), 1u);
  EXPECT_FALSE(stdfs::exists(stdfs::current_path() / "c2.btree"));
}

TEST_F(RecordStore, ImageFlushFailuresKeepOldImage) {
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  auto s = open(layout_options(false));
  put(*s, 1, "one");
  ASSERT_TRUE(s->flush());
  const std::string durable = read_raw(path(".btree"));
  put(*s, 2, "two");
  for (auto op : {fs::FaultFs::Op::Write, fs::FaultFs::Op::Fsync, fs::FaultFs::Op::Rename}) {
    ffs->fail_nth(op, 1, EIO);
    auto r = s->flush();
    ASSERT_FALSE(r);
    expect_names(r.error(), path(".btree"), "Input/output error (os error 5)");
    ffs->clear_failures();
    EXPECT_EQ(read_raw(path(".btree")), durable);
  }
  // A failed folder flush fails the flush: the rename may not survive a power loss, so the
  // caller must keep its log.
  ffs->fail_nth(fs::FaultFs::Op::Fsync, 2, EIO);
  EXPECT_FALSE(s->flush());
  ffs->clear_failures();
  EXPECT_TRUE(s->flush());
}

// ---- Disk-first layout ------------------------------------------------------------------

TEST_F(RecordStore, DiskFirstOpenScan) {
  const BinaryJson a1 = doc_bytes(1, "first"), a2 = doc_bytes(1, "second");
  const BinaryJson b = doc_bytes(2, "deleted"), c = doc_bytes(3, "pending");
  const BinaryJson d = doc_bytes(4, "d");
  const BinaryJson zero = *encode_document(json(R"({"_id": 0, "z": 1})"));
  const BinaryJson top = *encode_document(json(R"({"_id": 18446744073709551615})"));
  BinaryJson bad_text = *encode_document(json(R"({"_id": 9, "s": "x"})"));
  bad_text.back() = '\xFF';  // no longer UTF-8: the record does not decode
  const std::string before_a1 = bdat_record(0, zero) + bdat_record(0, top) +
                                bdat_record(0, bad_text) +
                                bdat_record(0, *encode_document(json(R"({"_id": 7.0})")));
  std::string file = before_a1 + bdat_record(0, a1) + bdat_record(1, b) + bdat_record(2, c) +
                     bdat_record(0, d) + bdat_record(0, "not a document") +
                     bdat_record(0, *encode_document(json(R"({"_id": -3})"))) +
                     bdat_record(0, *encode_document(json(R"({"v": 1})"))) +
                     bdat_record(0, *encode_document(json(R"({"_id": 1.5})"))) +
                     bdat_record(0, R"({"_id": 5, "legacy": true})") + bdat_record(0, a2);
  write_raw(path(".bdat"), file);
  auto s = open(layout_options(true));
  std::map<uint64_t, BinaryJson> want = {
      {0, zero}, {1, a2}, {4, d}, {5, R"({"_id": 5, "legacy": true})"}, {UINT64_MAX, top}};
  EXPECT_EQ(contents(*s), want);
  EXPECT_EQ(s->live_bytes(), zero.size() + a2.size() + d.size() + want[5].size() + top.size());
  EXPECT_FALSE(s->contains(2));
  EXPECT_FALSE(s->contains(3));
  // The scan changes nothing but the flag of the record a later one of its id supersedes.
  std::string marked = file;
  marked[before_a1.size()] = static_cast<char>(kRecordDeleted);
  EXPECT_EQ(read_raw(path(".bdat")), marked);
  // Live records left out: bad text, "_id" 7.0, not a document, -3, no "_id", 1.5.
  EXPECT_EQ(s->records_skipped_at_open(), 6u);
  EXPECT_EQ(s->bytes_cut_at_open(), 0u);
  EXPECT_TRUE(s->lost_records_at_open());
  s.reset();

  // Only whole, readable records: nothing lost. A torn tail: its bytes are reported as cut.
  const std::string whole = bdat_record(0, a1) + bdat_record(1, b) + bdat_record(0, d);
  write_raw(path(".bdat"), whole);
  s = open(layout_options(true));
  EXPECT_FALSE(s->lost_records_at_open());
  s.reset();
  write_raw(path(".bdat"), whole + bdat_record(0, a2).substr(0, 9));
  ::testing::internal::CaptureStderr();
  s = open(layout_options(true));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s->bytes_cut_at_open(), 9u);
  EXPECT_EQ(s->records_skipped_at_open(), 0u);
  EXPECT_TRUE(s->lost_records_at_open());
  EXPECT_EQ(contents(*s), (std::map<uint64_t, BinaryJson>{{1, a1}, {4, d}}));
}

// A batch whose layout was deferred writes the same file as one laid out at once, whether the
// caller lays it out before `put_batch` or leaves it to it; a compressing store lays out at once.
TEST(RecordStoreBatch, DeferredLayoutWritesTheSameRecords) {
  for (const bool compress : {false, true}) {
    std::string files[3];
    for (int mode = 0; mode < 3; ++mode) {  // laid out at once, by the caller, by put_batch
      SCOPED_TRACE(::testing::Message() << "compress " << compress << " mode " << mode);
      TempDir dir;
      auto s = *open_btree_store("c", dir.path(), nullptr, layout_options(true, compress));
      std::vector<BinaryJson> bytes;
      std::vector<uint64_t> ids;
      for (uint64_t id = 1; id <= 300; ++id) {
        bytes.push_back(doc_bytes(id, std::string(id % 7 == 0 ? 400 : 20, 'a' + id % 26)));
        ids.push_back(id);
      }
      const std::vector<BinaryJson> kept = bytes;
      auto batch = s->encode_batch(bytes, true, /*defer_layout=*/mode != 0);
      ASSERT_TRUE(batch.has_value()) << batch.error().display();
      if (mode == 1) s->lay_out(*batch);
      s->put_batch(ids, std::move(*batch));
      EXPECT_EQ(bytes, kept);  // the caller's bytes are left as they were
      for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(s->get_bytes(ids[i]), kept[i]) << ids[i];
      ASSERT_TRUE(s->flush());
      s.reset();
      files[mode] = read_raw(dir / "c.bdat");
      auto reopened = *open_btree_store("c", dir.path(), nullptr, layout_options(true, compress));
      EXPECT_EQ(reopened->get_bytes(300), kept.back());
    }
    EXPECT_EQ(files[1], files[0]);
    EXPECT_EQ(files[2], files[0]);
  }
}

TEST_F(RecordStore, DiskFirstUnopenableRecordFailsOpen) {
  {
    auto s = open(layout_options(true, true), test_key('k'));
    put(*s, 1, "sealed");
    ASSERT_TRUE(s->flush());
  }
  auto r = try_open(layout_options(true), test_key('w'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<EngineError::Decryption>()) << r.error().display();
  auto s = open(layout_options(true), test_key('k'));
  EXPECT_EQ(s->len(), 1u);
}

// Records that do not open tell a key problem from damage: a store of which not one record
// opens (and some may be sealed) is refused as a key problem, with the folder left exactly as it
// was; a record that fails among records that open is damage (the open fails with its own error
// under a key; without one it is left out).
TEST_F(RecordStore, DiskFirstKeyProblemOrDamage) {
  const auto key = test_key('k');
  const BinaryJson d1 = doc_bytes(1, "one"), d2 = doc_bytes(2, "two"), d3 = doc_bytes(3, "three");
  auto sealed = [&](const BinaryJson& d, bool compress = false) {
    return bdat_record(kRecordLive, *record_encode(RecordSettings{compress, key}, d));
  };
  std::string tampered = sealed(d2);
  tampered[kRecordHeaderBytes + kNonceBytes + 2] ^= 1;
  const std::string wrong_key =
      "decryption error: collection 'c' cannot be opened: the "
      "encryption key does not open " +
      path(".bdat").string();
  const std::string no_key =
      "decryption error: collection 'c' cannot be opened: " + path(".bdat").string() +
      " is sealed and no encryption key was given";
  const std::string damage = "decryption error: decryption failed";
  struct Case {
    std::string name;
    std::string file;
    EncryptionKeyPtr key;
    std::map<uint64_t, BinaryJson> want;  // when the open succeeds
    std::string error;                    // else the error's text starts so
  };
  const std::vector<Case> cases = {
      {"sealed, right key", sealed(d1) + sealed(d2), key, {{1, d1}, {2, d2}}, ""},
      {"sealed, wrong key", sealed(d1) + sealed(d2), test_key('w'), {}, wrong_key},
      {"sealed, no key", sealed(d1) + sealed(d2), nullptr, {}, no_key},
      {"sealed and compressed, no key", sealed(d1, true) + sealed(d2, true), nullptr, {}, no_key},
      {"plain store, key given", bdat_record(kRecordLive, d1), key, {}, wrong_key},
      {"one damaged seal among good ones", sealed(d1) + tampered + sealed(d3), key, {}, damage},
      {"a damaged seal before good ones", tampered + sealed(d1) + sealed(d3), key, {}, damage},
      {"one sealed record among plain ones, no key",
       bdat_record(kRecordLive, d1) + sealed(d2) + bdat_record(kRecordLive, d3),
       nullptr,
       {{1, d1}, {3, d3}},
       ""},
      // Too short to carry a seal: damage, left out.
      {"only short undecodable records, no key",
       bdat_record(kRecordLive, "junk") + bdat_record(kRecordLive, std::string(27, 'x')),
       nullptr,
       {},
       ""},
      {"only deleted sealed records, no key",
       bdat_record(kRecordDeleted, sealed(d1).substr(kRecordHeaderBytes)),
       nullptr,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : stdfs::directory_iterator(dir_.path())) stdfs::remove(e.path());
    write_raw(path(".bdat"), c.file);
    const auto before = folder_bytes(dir_.path());
    auto s = try_open(layout_options(true), c.key);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().is<EngineError::Decryption>()) << s.error().display();
      EXPECT_TRUE(s.error().display().starts_with(c.error)) << s.error().display();
      if (c.error == damage) {
        EXPECT_EQ(s.error().display().find("cannot be opened"), std::string::npos);
      }
      EXPECT_EQ(folder_bytes(dir_.path()), before);
      continue;
    }
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(contents(**s), c.want);
    EXPECT_TRUE(stdfs::exists(path(".bopts")));
  }
}

TEST_F(RecordStore, DiskFirstPutRemoveAndJournal) {
  auto s = open(layout_options(true));
  put(*s, 1, "one");
  put(*s, 2, "two");
  const uint64_t before = s->live_bytes();
  const BinaryJson longer = doc_bytes(1, "one, longer");
  s->put(1, *s->encode(longer));
  EXPECT_EQ(s->live_bytes(), before - doc_bytes(1, "one").size() + longer.size());
  EXPECT_EQ(*s->get_bytes(1), longer);
  // Exactly one live record for id 1: the old one is flagged deleted.
  std::string file = read_raw(path(".bdat"));
  EXPECT_EQ(file[0], '\x01');

  s->remove(2);
  s->remove(99);  // absent: nothing
  EXPECT_FALSE(s->get_bytes(2));
  EXPECT_FALSE(s->get_bytes(99));

  WriteJournal journal;
  const BinaryJson pending = doc_bytes(1, "from a commit");
  s->put(1, *s->encode(pending), &journal);
  put(*s, 3, "three");
  s->remove(3, &journal);
  ASSERT_EQ(journal.written.size(), 1u);
  ASSERT_EQ(journal.superseded.size(), 2u);
  EXPECT_EQ(read_raw(path(".bdat"))[location_offset(journal.written[0])], '\x02');
  EXPECT_EQ(*s->get_bytes(1), pending);
  ASSERT_TRUE(s->flush());
  s.reset();
  // Before the commit finishes, a reopen sees the superseded records and not the pending one.
  s = open(layout_options(true));
  EXPECT_EQ(*s->get_bytes(1), longer);
  EXPECT_TRUE(s->get_bytes(3));
  s.reset();

  // Once finished, the pending record is live and the superseded ones are gone.
  s = open(layout_options(true));
  WriteJournal j2;
  s->put(1, *s->encode(pending), &j2);
  s->remove(3, &j2);
  s->finish_journal(j2);
  ASSERT_TRUE(s->flush());
  s.reset();
  s = open(layout_options(true));
  EXPECT_EQ(contents(*s), (std::map<uint64_t, BinaryJson>{{1, pending}}));
}

// peek_bytes hands out what get_bytes gives, in every layout and record form, and list_ids
// lists every id in ascending order.
TEST_F(RecordStore, PeekBytesAndListIds) {
  struct Case {
    const char* name;
    StorageOptions options;
    EncryptionKeyPtr key;
    bool flush;  // a flush maps the records, so plain ones are read in place
  };
  const Case cases[] = {
      {"memory", layout_options(false), nullptr, false},
      {"disk-first, not yet mapped", layout_options(true), nullptr, false},
      {"disk-first, mapped", layout_options(true), nullptr, true},
      {"disk-first, compressed", layout_options(true, true), nullptr, true},
      {"disk-first, sealed", layout_options(true), test_key('k'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_.path());
    stdfs::create_directories(dir_.path());
    auto s = open(c.options, c.key);
    ASSERT_TRUE(s);
    const std::string long_value(400, 'x');  // long enough that compression wins
    for (uint64_t id : {9, 2, 5}) put(*s, id, id == 5 ? long_value : "v" + std::to_string(id));
    s->remove(2);
    if (c.flush) {
      ASSERT_TRUE(s->flush());
    }
    EXPECT_EQ(s->list_ids(), (std::vector<uint64_t>{5, 9}));
    for (uint64_t id : {5, 9, 2, 77}) {
      std::optional<std::string> seen;
      const bool found = s->peek_bytes(id, [&](std::string_view b) { seen.emplace(b); });
      EXPECT_EQ(found, seen.has_value());
      EXPECT_EQ(seen, s->get_bytes(id)) << id;
    }
    // The bulk read: enough records for several file pages and worker ranges, some rewritten
    // (their newer record is further on in the file) and some removed; each document once, with
    // the bytes a lookup gives.
    for (uint64_t id = 100; id < 3100; ++id) put(*s, id, "w" + std::to_string(id));
    for (uint64_t id = 100; id < 3100; id += 7) put(*s, id, "again" + std::to_string(id));
    for (uint64_t id = 103; id < 3100; id += 11) s->remove(id);
    if (c.flush) {
      ASSERT_TRUE(s->flush());
    }
    std::mutex mu;
    std::map<uint64_t, BinaryJson> seen;
    size_t calls = 0;
    s->peek_all_parallel([&](uint64_t id, std::string_view bytes) {
      std::lock_guard lock(mu);
      ++calls;
      seen.emplace(id, std::string(bytes));
    });
    EXPECT_EQ(calls, seen.size());
    EXPECT_EQ(seen, contents(*s));

    // The listing of whole-store scans: every id ascending (enough ids, and large enough ones,
    // for each pass of its id sort) beside a place that reads what a lookup reads.
    for (uint64_t id = 1; id <= 2000; ++id) put(*s, id << 30 | id, "z" + std::to_string(id));
    if (c.flush) {
      ASSERT_TRUE(s->flush());
    }
    const StoreListing listing = s->list_records();
    EXPECT_EQ(listing.ids, s->list_ids());
    if (c.options.disk_first) {
      ASSERT_EQ(listing.locations.size(), listing.ids.size());
      std::map<uint64_t, BinaryJson> listed;
      ASSERT_TRUE(s->peek_listed(listing, 0, listing.ids.size(), [&](size_t i, std::string_view b) {
        listed.emplace(listing.ids[i], std::string(b));
      }));
      EXPECT_EQ(listed, contents(*s));
    } else {
      EXPECT_TRUE(listing.locations.empty());
    }
  }
}

TEST_F(RecordStore, EncodeRefusesOversizedRecords) {
  std::string big(kRecordPayloadLimit, 'a');
  const std::string limit_text =
      "io error: document too large: 16777216 bytes, the limit is 16777215 bytes";
  auto plain = open(layout_options(true));
  auto r = plain->encode(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), limit_text);
  EXPECT_TRUE(plain->encode(std::string(kRecordPayloadLimit - 1, 'a')));
  plain.reset();
  // With compression the encoded size counts: a compressible payload fits.
  TempDir other;
  auto compressed = *open_btree_store("z", other.path(), nullptr, layout_options(true, true));
  auto enc = compressed->encode(big);
  ASSERT_TRUE(enc);
  EXPECT_LT(enc->size(), 1u << 20);
  compressed->put(5, std::move(*enc));
  EXPECT_EQ(compressed->get_bytes(5)->size(), big.size());
  // The memory layout keeps whole documents; it has no record limit.
  auto mem = BTreeStore::in_memory("m");
  EXPECT_TRUE(mem->encode(big));
}

// Every record write that fails returns the file's error (its name and the system's reason)
// and leaves the store as it was: in memory at once, and in the file after a power loss and a
// reopen. A remove of several documents whose second mark fails takes the first mark back.
TEST_F(RecordStore, FailedRecordWritesFailAndChangeNothing) {
  struct Case {
    const char* name;
    uint64_t failing_write;  // counted from the operation's start
    std::function<Result<void>(BTreeStore&)> op;
  };
  auto batch_of = [](BTreeStore& s, std::vector<uint64_t> ids) -> Result<void> {
    std::vector<BinaryJson> bytes;
    for (uint64_t id : ids) bytes.push_back(doc_bytes(id, "batch"));
    auto batch = s.encode_batch(bytes, false);
    if (!batch) return fail(batch.error());
    return s.put_batch(ids, std::move(*batch));
  };
  const std::vector<Case> cases = {
      {"put of a new id", 1,
       [](BTreeStore& s) { return s.put(5, *s.encode(doc_bytes(5, "five"))); }},
      {"put over a document", 1,
       [](BTreeStore& s) { return s.put(1, *s.encode(doc_bytes(1, "changed"))); }},
      {"batch of new ids", 1,
       [&](BTreeStore& s) {
         return batch_of(s, {5, 6, 7});
       }},
      {"put_many", 1,
       [](BTreeStore& s) {
         std::vector<EncodedRecord> records;
         records.push_back(*s.encode(doc_bytes(1, "changed")));
         records.push_back(*s.encode(doc_bytes(5, "five")));
         const uint64_t ids[] = {1, 5};
         return s.put_many(ids, records);
       }},
      {"remove", 1, [](BTreeStore& s) { return s.remove(1); }},
      {"remove_many, second mark", 2,
       [](BTreeStore& s) {
         std::vector<uint64_t> removed;
         const uint64_t ids[] = {1, 2};
         auto r = s.remove_many(ids, removed);
         EXPECT_TRUE(removed.empty());
         return r;
       }},
  };
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    auto s = *open_btree_store("c", dir.path(), nullptr, layout_options(true));
    put(*s, 1, "one");
    put(*s, 2, "two");
    ASSERT_TRUE(s->flush());
    const auto before = contents(*s);
    const std::string file_before = read_raw(dir / "c.bdat");
    ffs->fail_nth(fs::FaultFs::Op::Write, k.failing_write, ENOSPC);
    auto r = k.op(*s);
    ffs->clear_failures();
    ASSERT_FALSE(r.has_value());
    expect_names(r.error(), dir / "c.bdat", "No space left on device (os error 28)");
    EXPECT_EQ(contents(*s), before);
    EXPECT_EQ(s->len(), 2u);
    EXPECT_EQ(read_raw(dir / "c.bdat"), file_before);  // cut back, marks taken back
    // The store goes on: a later write lands and the flush succeeds.
    put(*s, 3, "three");
    ASSERT_TRUE(s->flush());
    ffs->simulate_power_loss();
    s.reset();
    s = *open_btree_store("c", dir.path(), nullptr, layout_options(true));
    auto expected = before;
    expected[3] = doc_bytes(3, "three");
    EXPECT_EQ(contents(*s), expected);
  }
}

// A replace whose old record cannot be marked deleted succeeds (the new record comes later in
// the file and wins at every open) and owes the mark: a remove of the id pays it first, so the
// old record cannot bring the document back; a remove that cannot pay it fails and changes
// nothing. An open marks an old record a later one supersedes, as a write stopped between its
// append and the mark leaves it.
TEST_F(RecordStore, UnmarkedOldRecordsAreOwedUntilARemove) {
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  for (bool reopen_first : {false, true}) {
    SCOPED_TRACE(reopen_first ? "reopened before the remove" : "removed in the same run");
    TempDir dir;
    auto s = *open_btree_store("c", dir.path(), nullptr, layout_options(true));
    put(*s, 1, "one");
    ffs->fail_nth(fs::FaultFs::Op::Write, 2, ENOSPC);  // the append, then the old record's mark
    ASSERT_TRUE(s->put(1, *s->encode(doc_bytes(1, "two"))));
    EXPECT_EQ(*s->get_bytes(1), doc_bytes(1, "two"));
    EXPECT_EQ(s->owed_tombstones(), 1u);
    if (reopen_first) {
      ASSERT_TRUE(s->flush());
      s.reset();
      s = *open_btree_store("c", dir.path(), nullptr, layout_options(true));
      EXPECT_EQ(*s->get_bytes(1), doc_bytes(1, "two"));
      EXPECT_EQ(s->owed_tombstones(), 0u);
    } else {
      ffs->fail_nth(fs::FaultFs::Op::Write, 1, ENOSPC);  // the owed mark
      auto r = s->remove(1);
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().display().find("No space left on device"), std::string::npos);
      EXPECT_EQ(*s->get_bytes(1), doc_bytes(1, "two"));
      EXPECT_EQ(s->owed_tombstones(), 1u);
    }
    ASSERT_TRUE(s->remove(1));
    EXPECT_EQ(s->owed_tombstones(), 0u);
    EXPECT_FALSE(s->contains(1));
    s.reset();
    s = *open_btree_store("c", dir.path(), nullptr, layout_options(true));
    EXPECT_FALSE(s->contains(1)) << "a removed document came back";
  }
  // Two live records of one id, as a crash between an append and the old record's mark leaves
  // them: the later one wins, and a remove after the open keeps the id removed.
  fs::install(nullptr);
  TempDir dir;
  write_raw(dir / "c.bdat", bdat_record(kRecordLive, doc_bytes(1, "old")) +
                                bdat_record(kRecordLive, doc_bytes(1, "new")));
  auto s = *open_btree_store("c", dir.path(), nullptr, layout_options(true));
  EXPECT_EQ(*s->get_bytes(1), doc_bytes(1, "new"));
  ASSERT_TRUE(s->remove(1));
  s.reset();
  s = *open_btree_store("c", dir.path(), nullptr, layout_options(true));
  EXPECT_FALSE(s->contains(1)) << "the older record brought the document back";
}

// A commit flag that cannot be written fails the journal's finish with the file's error; the
// other commit flags are still written, and the superseded records are left live, so that the
// next open finds the old version of a document whose new one stayed pending.
TEST_F(RecordStore, FailedCommitFlagIsReturned) {
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  auto s = open(layout_options(true));
  put(*s, 1, "one");
  WriteJournal journal;
  ASSERT_TRUE(s->put(1, *s->encode(doc_bytes(1, "two")), &journal));
  ASSERT_TRUE(s->put(2, *s->encode(doc_bytes(2, "two")), &journal));
  ffs->fail_nth(fs::FaultFs::Op::Write, 1, ENOSPC);
  auto r = s->finish_journal(journal);
  ASSERT_FALSE(r.has_value());
  expect_names(r.error(), path(".bdat"), "No space left on device (os error 28)");
  ASSERT_TRUE(s->flush());
  s.reset();
  s = open(layout_options(true));
  EXPECT_EQ(contents(*s),
            (std::map<uint64_t, BinaryJson>{{1, doc_bytes(1, "one")}, {2, doc_bytes(2, "two")}}));
}

// ---- Pages ------------------------------------------------------------------------------

TEST_F(RecordStore, ScanIdBatchTable) {
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first);
    TempDir dir;
    auto s = *open_btree_store("c", dir.path(), nullptr, layout_options(disk_first));
    EXPECT_EQ(s->scan_id_batch(std::nullopt, std::nullopt, 10).largest, 0u);
    EXPECT_EQ(s->max_stored_id(), 0u);
    for (uint64_t id : {7, 3, 10, 1, 5, 2, 9, 4, 8, 6}) put(*s, id, "x");
    struct Case {
      std::optional<uint64_t> cursor, bound;
      size_t n;
      std::vector<uint64_t> ids;
    };
    const Case cases[] = {
        {3, 8, 3, {4, 5, 6}},
        {std::nullopt, std::nullopt, 0, {}},
        {std::nullopt, std::nullopt, 4, {1, 2, 3, 4}},
        {std::nullopt, std::nullopt, 100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {10, std::nullopt, 5, {}},
        {12, std::nullopt, 5, {}},
        {std::nullopt, 0, 5, {}},
        {8, 8, 5, {}},
        {7, 9, 5, {8, 9}},
    };
    for (const Case& c : cases) {
      IdBatch b = s->scan_id_batch(c.cursor, c.bound, c.n);
      EXPECT_EQ(b.ids, c.ids);
      EXPECT_EQ(b.largest, 10u);
    }
    EXPECT_EQ(s->len(), 10u);
    EXPECT_EQ(s->max_stored_id(), 10u);
  }
}

TEST_F(RecordStore, PagerRule) {
  auto s = BTreeStore::in_memory("c");
  const uint64_t total = 100000;
  for (uint64_t id = 1; id <= total; ++id) s->put(id, *s->encode("x"));
  IdPager pager(*s);
  std::vector<size_t> sizes;
  uint64_t expect = 1;
  bool inserted = false;
  for (auto page = pager.next(); !page.empty(); page = pager.next()) {
    sizes.push_back(page.size());
    for (uint64_t id : page) EXPECT_EQ(id, expect++);
    if (!inserted) {
      // Documents inserted during the walk get higher ids and are not visited.
      s->put(total + 1, *s->encode("late"));
      inserted = true;
    }
  }
  EXPECT_EQ(expect, total + 1);
  // 4096 first, then 8 x the previous page up to max(4096, 100000 / 4); the last page is short.
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 25000, 25000, 25000, 20904}));
  EXPECT_TRUE(pager.next().empty());

  // A store whose size is a multiple of the page ends with an empty page.
  auto small = BTreeStore::in_memory("s");
  for (uint64_t id = 1; id <= 4096; ++id) small->put(id, *small->encode("x"));
  IdPager p2(*small);
  EXPECT_EQ(p2.next().size(), 4096u);
  EXPECT_TRUE(p2.next().empty());
}

// ---- Pre-images -------------------------------------------------------------------------

class FakeRegistry : public SnapshotPreImageSink {
 public:
  explicit FakeRegistry(const BTreeStore* store) : store_(store) {}
  uint64_t open_snapshot_count() const override { return open; }
  void snapshot_record_version(std::string_view collection, uint64_t id,
                               std::optional<BinaryJson> pre_image) override {
    calls.push_back({std::string(collection), id, pre_image});
    // The write is not visible yet: the store still gives the pre-image.
    if (store_ != nullptr) {
      EXPECT_EQ(store_->get_bytes(id), pre_image) << id;
    }
  }
  struct Call {
    std::string collection;
    uint64_t id;
    std::optional<BinaryJson> pre_image;
    bool operator==(const Call&) const = default;
  };
  std::atomic<uint64_t> open{0};
  std::vector<Call> calls;

 private:
  const BTreeStore* store_;
};

TEST_F(RecordStore, PreImagesOnlyWhileASnapshotIsOpen) {
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first);
    TempDir dir;
    auto s = *open_btree_store("c", dir.path(), nullptr, layout_options(disk_first));
    // The memory layout holds no lock while it calls the registry, so the fake may look back.
    auto reg = std::make_shared<FakeRegistry>(disk_first ? nullptr : s.get());
    put(*s, 1, "before registry");
    s->set_snapshot_registry(reg);
    s->set_snapshot_registry(std::make_shared<FakeRegistry>(nullptr));  // ignored
    put(*s, 1, "no snapshot");
    s->remove(1);
    EXPECT_TRUE(reg->calls.empty());

    put(*s, 1, "v1");
    reg->open = 1;
    put(*s, 2, "new");
    put(*s, 1, "v2");
    s->remove(1);
    s->remove(77);  // absent: no pre-image
    WriteJournal journal;
    s->put(2, *s->encode(doc_bytes(2, "tx")), disk_first ? &journal : nullptr);
    using Call = FakeRegistry::Call;
    EXPECT_EQ(reg->calls, (std::vector<Call>{{"c", 2, std::nullopt},
                                             {"c", 1, doc_bytes(1, "v1")},
                                             {"c", 1, doc_bytes(1, "v2")},
                                             {"c", 2, doc_bytes(2, "new")}}));
    reg->open = 0;
    put(*s, 3, "closed again");
    EXPECT_EQ(reg->calls.size(), 4u);
  }
}

TEST_F(RecordStore, FailedAppendSavesNoPreImage) {
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  auto s = open(layout_options(true));
  auto reg = std::make_shared<FakeRegistry>(nullptr);
  s->set_snapshot_registry(reg);
  put(*s, 1, "one");
  reg->open = 1;
  ffs->fail_nth(fs::FaultFs::Op::Write, 1, EIO);
  EXPECT_FALSE(s->put(1, *s->encode(doc_bytes(1, "two"))));
  EXPECT_TRUE(reg->calls.empty());
}

// ---- Concurrency ------------------------------------------------------------------------

// Writers put and remove while walkers page, count and read; run under the sanitizers.
TEST_F(RecordStore, WritersRaceWalks) {
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first);
    TempDir dir;
    auto s = *open_btree_store("c", dir.path(), nullptr, layout_options(disk_first, true));
    constexpr int kWriters = 4;
    constexpr uint64_t kPerWriter = 600;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        // Each writer owns the ids w+1, w+1+kWriters, ...: puts each twice, removes every third.
        for (uint64_t i = 0; i < kPerWriter; ++i) {
          const uint64_t id = 1 + w + i * kWriters;
          for (int round = 0; round < 2; ++round) {
            auto rec = s->encode(
                doc_bytes(id, std::string(1 + (id + round) % 40, static_cast<char>('a' + round))));
            if (!rec) ++bad;
            if (rec) s->put(id, std::move(*rec));
          }
          if (id % 3 == 0) s->remove(id);
        }
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        while (!stop) {
          uint64_t prev = 0;
          IdPager pager(*s);
          for (auto page = pager.next(); !page.empty(); page = pager.next()) {
            for (uint64_t id : page) {
              if (id <= prev) ++bad;  // pages ascend without repeats
              prev = id;
              if (auto b = s->get_bytes(id)) {
                auto doc = decode_document(*b);
                if (!doc || doc->get("_id")->as_u64() != id) ++bad;
              }
            }
          }
          (void)s->len();
          (void)s->max_stored_id();
        }
      });
    }
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    stop = true;
    for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(bad.load(), 0u);

    std::map<uint64_t, BinaryJson> want;
    uint64_t bytes = 0;
    for (uint64_t id = 1; id <= kWriters * kPerWriter; ++id) {
      if (id % 3 == 0) continue;
      want[id] = doc_bytes(id, std::string(1 + (id + 1) % 40, 'b'));
    }
    EXPECT_EQ(contents(*s), want);
    if (!disk_first) {
      for (const auto& [id, v] : want) bytes += v.size();
      EXPECT_EQ(s->live_bytes(), bytes);
    }
    ASSERT_TRUE(s->flush());
    const uint64_t live = s->live_bytes();
    s.reset();
    s = *open_btree_store("c", dir.path(), nullptr, layout_options(disk_first, true));
    EXPECT_EQ(contents(*s), want);
    EXPECT_EQ(s->live_bytes(), live);
  }
}

}  // namespace
}  // namespace talvo
