/*
 * Checks the exact bytes, the refusals and the crash behaviour of persisted index data. Three
 * layers are tested in turn: a JSON catalogue that lists index definitions, a checksummed envelope
 * carrying two stamps, and the field and composite snapshots encoded inside that envelope. Most
 * tests build an index in memory, write or encode it, then read it back and compare; the format
 * tests also spell out the expected bytes by hand, so a change on both the writing and the reading
 * side still shows. Stamps given when a snapshot is persisted must be given again when it is
 * loaded, or the load yields nothing. Fault tests swap in a process-wide file system through
 * fs::install, which has to be put back before other tests run.
 */
#include "index/index_persist.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "storage/file_stamp_util.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using testing::TempDir;

// Puts the default file system back when the scope ends. A failed ASSERT returns from the test
// early, and without this guard the fault-injecting file system would stay installed for the tests
// that follow.
struct RestoreFs {
  ~RestoreFs() { fs::install(nullptr); }
};

// Dereferences the result unchecked, so the file must exist and be readable when this is called.
std::string read(const fs::Path& p) { return *fs::read_file(p); }
// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper but not the
// calling test, which goes on running with the failure recorded.
void put(const fs::Path& p, std::string_view bytes) {
  auto f = fs::open(p, fs::OpenMode::Truncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(0, bytes));
}

IndexValue S(std::string_view s) { return IndexValue::string(s); }
// Integer keys are built through from_json, so they take the same conversion as a number found in
// a document.
IndexValue I(int64_t i) { return IndexValue::from_json(JsonValue(i)); }

// ---- Catalogue --------------------------------------------------------------------------------

TEST(IndexCatalogue, EntriesOfEveryKindInTheirBytes) {
  FieldIndex email = FieldIndex::create_paged("email", true);
  FieldIndex age = FieldIndex::create_paged("a.b", false);
  FieldIndex building = FieldIndex::create_paged("x", false);
  building.set_staging(true);
  // A staging index yields an empty optional, so field_index_info may be dereferenced only for an
  // index that is not staging, as the two calls below do.
  EXPECT_FALSE(field_index_info(building));  // not listed until published
  VectorIndex vec("emb", 3, VectorMetric::DotProduct);
  const std::vector<std::string> comp{"a", "b.c"};
  const std::vector<std::string> text{"title", "body"};

  std::vector<IndexInfo> list{*field_index_info(email),       *field_index_info(age),
                              composite_index_info(comp),     text_index_info(text),
                              vector_index_info(vec),         geo_index_info("loc"),
                              ttl_index_info("created", 3600)};
  // The text is compared whole, so member order and spacing are part of the format. Names are
  // derived from the fields: a composite joins its paths with an underscore and keeps the dots
  // ("a" and "b.c" give "a_b.c"), text has the fixed name "_text", and a ttl index adds "_ttl".
  // The dimension, metric and expire_after_seconds members are left out when unset, not written as
  // null.
  EXPECT_EQ(
      index_metadata_json(list),
      R"({"version":1,"indexes":[)"
      R"({"name":"email","index_type":"unique","fields":["email"],"unique":true},)"
      R"({"name":"a.b","index_type":"field","fields":["a.b"],"unique":false},)"
      R"({"name":"a_b.c","index_type":"composite","fields":["a","b.c"],"unique":false},)"
      R"({"name":"_text","index_type":"text","fields":["title","body"],"unique":false},)"
      R"({"name":"_vec_emb","index_type":"vector","fields":["emb"],"unique":false,"dimension":3,"metric":"dotproduct"},)"
      R"({"name":"_geo_loc","index_type":"geo","fields":["loc"],"unique":false},)"
      R"({"name":"created_ttl","index_type":"ttl","fields":["created"],"unique":false,"expire_after_seconds":3600}]})");
  EXPECT_EQ(index_metadata_json({}), R"({"version":1,"indexes":[]})");

  // Escaping, and the text reads back to the same list.
  list.push_back(geo_index_info("q\"\\\n"));
  auto back = parse_index_metadata(index_metadata_json(list));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->version, 1u);
  EXPECT_EQ(back->indexes, list);
}

TEST(IndexCatalogue, ReaderAcceptsLooseForms) {
  // Any member order, unknown members skipped, optional members null or absent, white space.
  auto md = parse_index_metadata(
      " {\"extra\":{\"a\":[1,{\"b\":null}]},\"indexes\":[{\"unique\":false,\"fields\":[],"
      "\"metric\":null,\"dimension\":null,\"index_type\":\"vector\",\"name\":\"v\","
      "\"expire_after_seconds\":7,\"zz\":\"}\"}],\"version\":4000000000}\n");
  ASSERT_TRUE(md) << md.error().display();
  // 4000000000 is above the signed 32-bit maximum of 2147483647 but fits in u32, so the value must
  // not pass through a signed int. It also shows that the reader takes version numbers other than
  // 1.
  EXPECT_EQ(md->version, 4000000000u);
  ASSERT_EQ(md->indexes.size(), 1u);
  const IndexInfo& e = md->indexes[0];
  EXPECT_EQ(e.name, "v");
  EXPECT_TRUE(e.fields.empty());
  EXPECT_FALSE(e.metric);
  EXPECT_FALSE(e.dimension);
  // The expiry is kept although the entry is of type "vector": the reader does not tie optional
  // members to the index type. The unknown member "zz" next to it holds a brace inside a string,
  // which a skip that merely counted braces would get wrong.
  EXPECT_EQ(e.expire_after_seconds, 7u);
}

TEST(IndexCatalogue, ReaderRefusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and mark the last character consumed. A missing field is reported at the
  // closing brace: {"version":1} is 13 characters long, hence column 13. A wrong value is reported
  // at its own last character, so the ten digits of 4294967296, in columns 12 to 21, give 21. A
  // duplicate is reported at the colon after the second key. 4294967296 is 2^32, the first value
  // too big for u32.
  const Case cases[] = {
      {R"({"version":1})", "missing field `indexes` at line 1 column 13"},
      {"{\n\"indexes\":[]}", "missing field `version` at line 2 column 13"},
      {R"({"version":1,"indexes":[{"name":"a","index_type":"field","fields":["a"]}]})",
       "missing field `unique` at line 1 column 72"},
      {R"({"version":1,"version":1,"indexes":[]})",
       "duplicate field `version` at line 1 column 23"},
      {R"({"version":1,"indexes":[{"name":"a","name":"b"}]})",
       "duplicate field `name` at line 1 column 43"},
      {R"({"version":1,"indexes":[{"name":"a","index_type":"f","fields":["a"],"unique":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 78"},
      {R"({"version":1,"indexes":[{"name":"a","index_type":"f","fields":"a","unique":true}]})",
       "invalid type: string \"a\", expected a sequence at line 1 column 65"},
      {R"({"version":1,"indexes":[{"name":"a","index_type":"f","fields":[3],"unique":true}]})",
       "invalid type: integer `3`, expected a string at line 1 column 64"},
      {R"({"version":1,"indexes":[7]})",
       "invalid type: integer `7`, expected struct IndexInfo at line 1 column 25"},
      {R"([1])", "invalid type: sequence, expected struct IndexMetadata at line 1 column 3"},
      {R"({"version":-1,"indexes":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296,"indexes":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":1.5,"indexes":[]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {R"({"version":1,"indexes":[{"name":"a","index_type":"v","fields":[],"unique":false,"dimension":"3"}]})",
       "invalid type: string \"3\", expected u64 at line 1 column 95"},
  };
  for (const Case& c : cases) {
    auto md = parse_index_metadata(c.text);
    ASSERT_FALSE(md) << c.text;
    EXPECT_EQ(md.error().display(), c.message) << c.text;
  }
  // Syntax faults and trailing text come from the JSON reader, with its position.
  for (const char* bad : {"", R"({"version":1,"indexes":[]} x)", R"({"version":1,"indexes":[)"}) {
    auto md = parse_index_metadata(bad);
    ASSERT_FALSE(md) << bad;
    // Only a nonzero line is required here, because the wording of syntax errors belongs to the
    // JSON reader. Even empty input has to carry a position.
    EXPECT_NE(md.error().line, 0u) << bad;
  }
}

TEST(IndexCatalogue, ReadMissingEmptyAndCorruptFiles) {
  TempDir dir;
  const fs::Path path = dir / "c.idx";
  auto none = read_index_metadata(path);
  // A missing file is success with an empty list, unlike an existing file that is empty, which
  // fails below.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A catalogue that exists but does not parse (a torn write, an empty file) fails: reading it
  // as "no indexes" would drop unique constraints silently.
  for (std::string_view torn : {std::string_view(R"({"version":1,"indexes":[{"name")"),
                                std::string_view(""), std::string_view(R"({"version":1})")}) {
    put(path, torn);
    ::testing::internal::CaptureStderr();
    auto r = read_index_metadata(path);
    // The capture has to end before any ASSERT can leave the test, otherwise stderr would stay
    // redirected for later tests.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << torn;
    EXPECT_TRUE(std::holds_alternative<EngineError::Io>(r.error().variant())) << torn;
    EXPECT_EQ(r.error().display().rfind("io error: corrupt .idx file: ", 0), 0u)
        << r.error().display();
    EXPECT_EQ(err.rfind("[talvo] ", 0), 0u) << err;
    // One newline means the failure is logged as a single line, whatever the parse error says.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  put(path, R"({"version":1})");
  EXPECT_EQ(read_index_metadata(path).error().display(),
            "io error: corrupt .idx file: missing field `indexes` at line 1 column 13");
}

TEST(IndexCatalogue, WriteIsDurableAndWholeUnderFaults) {
  TempDir dir;
  IndexCatalogueFile file(dir.path(), "c", false);
  ASSERT_TRUE(file.path());
  const fs::Path path = *file.path();
  EXPECT_EQ(path, dir / "c.idx");
  std::vector<IndexInfo> list{geo_index_info("loc")};
  // Captures the list by reference, so each write serialises the list as it stands at that moment.
  // The test changes the list between writes and relies on this.
  auto catalogue = [&] { return list; };

  ASSERT_TRUE(write_index_metadata(file, catalogue));
  const std::string first = read(path);
  EXPECT_EQ(first, index_metadata_json(list));

  auto ffs = std::make_shared<fs::FaultFs>();
  RestoreFs restore;
  // Installed after the first write, so the operation counts checked below cover the second write
  // alone.
  fs::install(ffs);
  // Committed: a power loss right after the write keeps it (file and folder were flushed).
  list.push_back(ttl_index_info("t", 5));
  ASSERT_TRUE(write_index_metadata(file, catalogue));
  ffs->simulate_power_loss();
  const std::string second = read(path);
  EXPECT_EQ(second, index_metadata_json(list));
  EXPECT_GE(ffs->count(fs::FaultFs::Op::Fsync), 2u);  // the file and its folder
  EXPECT_GE(ffs->count(fs::FaultFs::Op::Rename), 1u);

  // A failure at any step leaves the last catalogue whole and is reported.
  list.push_back(geo_index_info("other"));
  // The list now holds one entry more than the file on disk, so a new catalogue that slipped
  // through would differ from `second`. The failure is armed afresh for each operation and hits
  // the next one of its kind, even though flushes and renames have already been counted. The power
  // loss after the failed write then checks that the old contents were durable and not just still
  // visible.
  for (auto op : {fs::FaultFs::Op::Write, fs::FaultFs::Op::Fsync, fs::FaultFs::Op::Rename}) {
    ffs->clear_failures();
    ffs->fail_nth(op, 1, ENOSPC);
    auto r = write_index_metadata(file, catalogue);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<EngineError::Io>(r.error().variant()));
    ffs->simulate_power_loss();
    EXPECT_EQ(read(path), second);
  }
  ffs->clear_failures();
  // The remaining checks run on the default file system. The guard installs null again at the end
  // of the test, which changes nothing.
  fs::install(nullptr);

  // The empty catalogue, and reading back through the reader.
  list.clear();
  ASSERT_TRUE(write_index_metadata(file, catalogue));
  EXPECT_EQ(read(path), R"({"version":1,"indexes":[]})");
  EXPECT_TRUE(read_index_metadata(path)->empty());
}

TEST(IndexCatalogue, CollectionsWithoutFilesWriteNothing) {
  TempDir dir;
  int calls = 0;
  auto catalogue = [&] {
    ++calls;
    return std::vector<IndexInfo>{};
  };
  // Three ways to have no catalogue file: an in-memory collection, an empty directory, and a
  // collection name that would climb out of the directory. Each has no path, and write still
  // returns success, so callers need no special case.
  IndexCatalogueFile in_memory(dir.path(), "c", true);
  IndexCatalogueFile no_dir("", "c", false);
  IndexCatalogueFile escaping(dir.path(), "../c", false);
  for (IndexCatalogueFile* f : {&in_memory, &no_dir, &escaping}) {
    EXPECT_FALSE(f->path());
    EXPECT_TRUE(f->write(catalogue));
  }
  // The callback must not run when there is no path, which spares the cost of building a list that
  // would be thrown away.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs::list(dir.path())->empty());
}

TEST(IndexCatalogue, StaysPlainJsonUnderAKey) {
  // The catalogue names fields only; it stays readable so the format is the same with or
  // without a key (index files that hold values are the ones sealed).
  TempDir dir;
  IndexCatalogueFile file(dir.path(), "c", false);
  const std::vector<IndexInfo> list{geo_index_info("loc")};
  ASSERT_TRUE(file.write([&] { return list; }));
  EXPECT_EQ(read(*file.path()), index_metadata_json(list));
  EXPECT_EQ(*read_index_metadata(*file.path()), list);
}

// ---- Snapshot envelope ------------------------------------------------------------------------

TEST(IndexEnvelope, HeaderBytesAndRefusals) {
  const std::string payload = "hello";
  const std::string img = index_envelope_image(payload, 7, 9);
  // The header takes 36 bytes and the payload 5. The little-endian fields are: magic at 0, format
  // version (u32) at 4, document count (u64) at 8, next id (u64) at 16, payload CRC (u32) at 24
  // and payload length (u64) at 28, with the payload from 36.
  ASSERT_EQ(img.size(), 41u);
  EXPECT_EQ(img.substr(0, 4), "TLIX");
  EXPECT_EQ(load_le<uint32_t>(img.data() + 4), 1u);
  EXPECT_EQ(load_le<uint64_t>(img.data() + 8), 7u);
  EXPECT_EQ(load_le<uint64_t>(img.data() + 16), 9u);
  EXPECT_EQ(load_le<uint32_t>(img.data() + 24), crc32_ieee(payload));
  EXPECT_EQ(load_le<uint64_t>(img.data() + 28), 5u);
  EXPECT_EQ(img.substr(36), payload);

  EXPECT_EQ(index_envelope_read(img, 7, 9), payload);
  EXPECT_EQ(index_envelope_read(img + "x", 7, 9), payload);  // trailing bytes ignored
  // 36 bytes, empty payload, CRC of nothing (0).
  EXPECT_EQ(index_envelope_read(index_envelope_image("", 0, 1), 0, 1), "");

  // Works on a copy and replaces as many bytes as it writes, so the image keeps its 41 bytes and
  // each case spoils one field alone.
  auto patched = [&](size_t at, std::string_view bytes) {
    std::string s = img;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  std::string len_max = img;
  // Guards against wraparound in the bounds check. In 64 bits, 36 plus 2^64-1 wraps to 35, which
  // is below the image size of 41, so a check that adds the length to the header size would accept
  // it. The length has to be compared with the bytes that remain.
  store_le<uint64_t>(len_max.data() + 28, ~uint64_t{0});
  std::string len_long = img;
  // One more than the 5 payload bytes present, the smallest length that runs past the end.
  store_le<uint64_t>(len_long.data() + 28, 6);
  // 35 bytes is one short of the header. The version bytes are passed with an explicit size
  // because a plain literal would end at its first zero byte. The CRC-32 of "hello" is 0x3610a686,
  // so its low byte 0x86 sits at offset 24 and writing 0xff there does change the checksum.
  const std::pair<const char*, std::string> refused[] = {
      {"short", img.substr(0, 35)},
      {"magic", patched(0, "TLIY")},
      {"version", patched(4, std::string("\2\0\0\0", 4))},
      {"length past the end", len_long},
      {"length overflowing", len_max},
      {"crc", patched(36, "j")},
      {"checksum field", patched(24, "\xff")},
  };
  for (const auto& [what, bytes] : refused) EXPECT_FALSE(index_envelope_read(bytes, 7, 9)) << what;
  EXPECT_FALSE(index_envelope_read(img, 8, 9)) << "document count stamp";
  EXPECT_FALSE(index_envelope_read(img, 7, 10)) << "next id stamp";
  // Every payload byte is covered by the checksum.
  for (size_t i = 36; i < img.size(); ++i) {
    std::string s = img;
    // Flips a single bit, which a CRC-32 is certain to detect, so no payload position can pass by
    // chance.
    s[i] ^= 0x01;
    EXPECT_FALSE(index_envelope_read(s, 7, 9)) << i;
  }
}

TEST(IndexEnvelope, WriteReplacesTheTarget) {
  TempDir dir;
  const fs::Path path = dir / "c.fidx", tmp = dir / "c.tmp";
  ASSERT_TRUE(index_envelope_write(path, tmp, "abc", 1, 2));
  const std::string first = read(path);
  EXPECT_EQ(testing::stamped_image(first), index_envelope_image("abc", 1, 2));
  EXPECT_FALSE(*fs::exists(tmp));
  auto ffs = std::make_shared<fs::FaultFs>();
  RestoreFs restore;
  fs::install(ffs);
  // The rename is the step that makes the new image visible. When it fails, the target must still
  // hold its old bytes. Both writes use the stamps 1 and 2, so the payload is what tells them
  // apart.
  ffs->fail_nth(fs::FaultFs::Op::Rename, 1, EIO);
  EXPECT_FALSE(index_envelope_write(path, tmp, "xyz", 1, 2));
  fs::install(nullptr);
  EXPECT_EQ(read(path), first);
}

// ---- .fidx ------------------------------------------------------------------------------------

FieldIndex paged(std::string field, bool unique,
                 std::vector<std::pair<IndexValue, uint64_t>> pairs) {
  FieldIndex idx = FieldIndex::create_paged(std::move(field), unique);
  // Pairs may come in any order and repeat a key. Ids of equal keys are gathered into one entry in
  // ascending order: {1,3} and {1,2} become key 1 with ids 2 and 3.
  idx.bulk_load(std::move(pairs));
  return idx;
}

// Takes the original first and the decoded index second: a decoded index must be Paged and already
// published. Entries are compared by position, so their order counts too. The ASSERT on the sizes
// keeps the loop from running past the shorter vector.
void expect_same(const FieldIndex& a, const FieldIndex& b) {
  EXPECT_EQ(a.field(), b.field());
  EXPECT_EQ(a.unique(), b.unique());
  EXPECT_EQ(b.mode(), IndexMode::Paged);
  EXPECT_FALSE(b.staging());
  ASSERT_EQ(a.entries().size(), b.entries().size());
  for (size_t i = 0; i < a.entries().size(); ++i) {
    EXPECT_TRUE(IndexValue::compare(a.entries()[i].key, b.entries()[i].key) == 0);
    EXPECT_EQ(a.entries()[i].ids, b.entries()[i].ids);
  }
}

TEST(FieldSnapshot, PayloadBytesAndRoundTrip) {
  FieldIndex a = paged("a", true, {{S("x"), 5}});
  // The ids of key 1 are given as 3 then 2 on purpose; the expected bytes below hold 2 before 3.
  FieldIndex b = paged("b.c", false, {{I(1), 3}, {I(1), 2}, {S("z"), 9}});
  FieldIndex mem = FieldIndex::create("m", false, "");
  mem.insert_key(1, I(1));  // Memory mode: listed without entries
  const FieldIndex* list[] = {&a, &b, &mem};
  const std::string payload = encode_field_snapshot(list);

  // The layout is a u32 index count, then for each index a u32 name length, the name, one unique
  // byte and a u32 entry count. Each entry is the encoded key, a u32 id count and the ids as u64.
  // Integers are little-endian and nothing is padded, which the fixed offsets used further down
  // depend on.
  std::string want;
  append_le<uint32_t>(want, 3);
  append_le<uint32_t>(want, 1);
  want += "a";
  want.push_back(1);
  append_le<uint32_t>(want, 1);
  S("x").encode(want);
  append_le<uint32_t>(want, 1);
  append_le<uint64_t>(want, 5);
  append_le<uint32_t>(want, 3);
  want += "b.c";
  want.push_back(0);
  append_le<uint32_t>(want, 2);
  I(1).encode(want);
  append_le<uint32_t>(want, 2);
  append_le<uint64_t>(want, 2);
  append_le<uint64_t>(want, 3);
  S("z").encode(want);
  append_le<uint32_t>(want, 1);
  append_le<uint64_t>(want, 9);
  append_le<uint32_t>(want, 1);
  want += "m";
  want.push_back(0);
  append_le<uint32_t>(want, 0);
  EXPECT_EQ(payload, want);

  auto back = decode_field_snapshot(payload + "trailing");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  expect_same(a, (*back)[0]);
  expect_same(b, (*back)[1]);
  EXPECT_EQ((*back)[2].field(), "m");
  // The index held key 1 before encoding but comes back empty, so a Memory-mode index cannot be
  // restored from this snapshot.
  EXPECT_TRUE((*back)[2].entries().empty());
  EXPECT_EQ((*back)[1].eq_ids(I(1)), (IdSet{2, 3}));

  // Every cut short of the whole payload is refused.
  for (size_t n = 0; n < payload.size(); ++n)
    EXPECT_FALSE(decode_field_snapshot(payload.substr(0, n))) << n;
  // A field path that is not UTF-8, an undecodable key tag, a huge id count.
  std::string bad_name = payload;
  // Offset 8 is the first byte of the name "a", after the index count (4) and the name length (4).
  // The byte 0xff never occurs in valid UTF-8.
  bad_name[8] = '\xff';
  EXPECT_FALSE(decode_field_snapshot(bad_name));
  std::string bad_tag = payload;
  // Offset 14 is the tag of the first key: 4 for the index count, 4 for the name length, 1 for the
  // name, 1 for the unique byte and 4 for the entry count.
  bad_tag[14] = 9;
  EXPECT_FALSE(decode_field_snapshot(bad_tag));
  std::string many = payload.substr(0, 4 + 4 + 1 + 1 + 4);
  S("x").encode(many);
  // Claims 0xFFFFFFFF ids with no bytes behind them. At 8 bytes each that is about 34 GB, so the
  // count must be held against the remaining input before memory is set aside for it.
  append_le<uint32_t>(many, 0xFFFFFFFF);
  // Lowers the index count from 3 to 1, which leaves the id count as the one thing wrong with this
  // payload.
  store_le<uint32_t>(many.data(), 1);
  EXPECT_FALSE(decode_field_snapshot(many));
  // Nonzero unique bytes mean unique; repeated ids collapse; keys out of order are put in order.
  std::string loose;
  append_le<uint32_t>(loose, 1);
  append_le<uint32_t>(loose, 1);
  loose += "f";
  loose.push_back(7);
  append_le<uint32_t>(loose, 2);
  I(9).encode(loose);
  append_le<uint32_t>(loose, 2);
  append_le<uint64_t>(loose, 4);
  append_le<uint64_t>(loose, 4);
  I(2).encode(loose);
  // An entry without ids is accepted on reading and adds nothing to the full range query below.
  append_le<uint32_t>(loose, 0);
  auto l = decode_field_snapshot(loose);
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l)[0].unique());
  EXPECT_EQ((*l)[0].eq_ids(I(9)), (IdSet{4}));
  EXPECT_EQ((*l)[0].range_ids(RangeBound::unbounded(), RangeBound::unbounded()), (IdSet{4}));
}

TEST(FieldSnapshot, EmptiedEntriesAreNotWritten) {
  std::vector<std::pair<IndexValue, uint64_t>> pairs;
  // Key i holds id i + 1, so key 0 holds id 1 alone and removing that pair empties one whole
  // entry.
  for (int64_t i = 0; i < 10001; ++i) pairs.emplace_back(I(i), static_cast<uint64_t>(i) + 1);
  FieldIndex big = paged("n", false, std::move(pairs));
  big.remove_key(1, I(0));
  ASSERT_EQ(big.entries().size(), 10001u);  // the emptied entry stays in the vector
  const FieldIndex* list[] = {&big};
  auto back = decode_field_snapshot(encode_field_snapshot(list));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].entries().size(), 10000u);
  // Offset 10 is the entry count of the first index. It must be the number of entries really
  // written, 10000, and not the vector size of 10001; otherwise the decoder would look for an
  // entry that is not there.
  EXPECT_EQ(load_le<uint32_t>(encode_field_snapshot(list).data() + 4 + 4 + 1 + 1), 10000u);
}

TEST(FieldSnapshot, PersistAndLoadWithStampsAndReplays) {
  TempDir dir;
  const fs::Path fidx = dir / "c.fidx";
  FieldIndex a = paged("a", false, {{I(1), 1}, {I(2), 2}});
  FieldIndex staging = paged("s", false, {});
  staging.set_staging(true);
  const FieldIndex* list[] = {&a, &staging};
  // The last two numbers are the stamps, document count 2 and next id 3. The load below repeats
  // them, and its third value says whether log records were replayed.
  persist_field_snapshot(dir.path(), "c", list, 2, 3);
  EXPECT_FALSE(*fs::exists(dir / "c.tmp"));

  auto loaded = load_field_indexes(fidx, {2, 3, false});
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);  // the staging index is left out
  expect_same(a, (*loaded)[0]);
  // Stale stamps (a document added, the highest id deleted), and any replayed log record:
  // the replay may have applied updates, which leave both stamps unchanged.
  EXPECT_FALSE(load_field_indexes(fidx, {3, 3, false}));
  EXPECT_FALSE(load_field_indexes(fidx, {2, 2, false}));
  EXPECT_FALSE(load_field_indexes(fidx, {2, 3, true}));
  // A missing snapshot gives an empty result like a stale one, so the caller treats both in the
  // same way.
  EXPECT_FALSE(load_field_indexes(dir / "none.fidx", {2, 3, false}));
  // A 36-byte snapshot of nothing is refused (no index count).
  put(fidx, index_envelope_image("", 2, 3));
  EXPECT_FALSE(load_field_indexes(fidx, {2, 3, false}));

  // Only staging indexes (or none): the snapshot is removed.
  persist_field_snapshot(dir.path(), "c", list, 2, 3);
  ASSERT_TRUE(*fs::exists(fidx));
  const FieldIndex* only_staging[] = {&staging};
  persist_field_snapshot(dir.path(), "c", only_staging, 2, 3);
  EXPECT_FALSE(*fs::exists(fidx));
  persist_field_snapshot(dir.path(), "c", {}, 2, 3);  // a missing file is fine
  // No directory: nothing written.
  persist_field_snapshot("", "c", list, 2, 3);
  EXPECT_FALSE(*fs::exists(fidx));
}

TEST(FieldSnapshot, SealedUnderAKey) {
  TempDir dir;
  auto key = *EncryptionKey::from_bytes(std::string(kKeyBytes, 'k'));
  auto other = *EncryptionKey::from_bytes(std::string(kKeyBytes, 'o'));
  FieldIndex a = paged("secret_field", false, {{S("secret_value"), 1}});
  // The field name and the stored value both contain "secret", so the one search below covers
  // names as well as keys. The envelope magic must not be readable either, which means that the
  // header is sealed along with the payload.
  const FieldIndex* list[] = {&a};
  persist_field_snapshot(dir.path(), "c", list, 1, 2, key.get());
  const std::string bytes = read(dir / "c.fidx");
  EXPECT_EQ(bytes.find("TLIX"), std::string::npos);
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
  auto loaded = load_field_indexes(dir / "c.fidx", {1, 2, false}, key.get());
  ASSERT_TRUE(loaded);
  expect_same(a, (*loaded)[0]);
  // A wrong key and a missing key both end in an empty result and not in a wrongly decoded index.
  EXPECT_FALSE(load_field_indexes(dir / "c.fidx", {1, 2, false}, other.get()));
  EXPECT_FALSE(load_field_indexes(dir / "c.fidx", {1, 2, false}, nullptr));
}

// ---- .cidx ------------------------------------------------------------------------------------

CompositeIndex resident(std::vector<std::string> fields,
                        std::vector<std::pair<KeyTuple, uint64_t>> pairs) {
  CompositeIndex idx = CompositeIndex::create_resident(std::move(fields), {});
  for (auto& [k, id] : pairs) idx.insert_key(k, id);
  return idx;
}

// The composite counterpart of the check above. Both maps are walked in step, so key order is
// checked as well, and the ASSERT on the sizes keeps x from passing the end.
void expect_same(const CompositeIndex& a, const CompositeIndex& b) {
  EXPECT_EQ(a.fields(), b.fields());
  EXPECT_EQ(b.mode(), CompositeMode::Resident);
  ASSERT_EQ(a.resident().size(), b.resident().size());
  auto x = a.resident().begin();
  for (auto y = b.resident().begin(); y != b.resident().end(); ++x, ++y) {
    EXPECT_TRUE(compare_tuples(x->first, y->first) == 0);
    EXPECT_EQ(x->second, y->second);
  }
}

TEST(CompositeSnapshot, PayloadBytesAndRoundTrip) {
  // Tuples and ids are inserted out of order. The snapshot follows map order: (0, default value)
  // comes before (1, "x"), whose ids are written as 2 then 4.
  CompositeIndex a =
      resident({"a", "b.c"}, {{{I(1), S("x")}, 4}, {{I(1), S("x")}, 2}, {{I(0), IndexValue()}, 9}});
  CompositeIndex mem = CompositeIndex::create({"p", "q"}, "");
  mem.insert_key({I(1), I(2)}, 1);  // Memory mode: listed without entries
  const CompositeIndex* list[] = {&a, &mem};
  const std::string payload = encode_composite_snapshot(list);

  // Differs from the field layout in two ways: a u32 field count precedes the length-prefixed
  // names, and there is no unique byte. The key tuple has no count of its own, since it holds one
  // encoded value per field, so the decoder must know the field count before it reads entries.
  std::string want;
  append_le<uint32_t>(want, 2);
  append_le<uint32_t>(want, 2);
  append_le<uint32_t>(want, 1);
  want += "a";
  append_le<uint32_t>(want, 3);
  want += "b.c";
  append_le<uint32_t>(want, 2);
  I(0).encode(want);
  IndexValue().encode(want);
  append_le<uint32_t>(want, 1);
  append_le<uint64_t>(want, 9);
  I(1).encode(want);
  S("x").encode(want);
  append_le<uint32_t>(want, 2);
  append_le<uint64_t>(want, 2);
  append_le<uint64_t>(want, 4);
  append_le<uint32_t>(want, 2);
  append_le<uint32_t>(want, 1);
  want += "p";
  append_le<uint32_t>(want, 1);
  want += "q";
  append_le<uint32_t>(want, 0);
  EXPECT_EQ(payload, want);

  auto back = decode_composite_snapshot(payload + "zz");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  expect_same(a, (*back)[0]);
  EXPECT_EQ((*back)[1].fields(), (std::vector<std::string>{"p", "q"}));
  EXPECT_TRUE((*back)[1].resident().empty());
  // Scans by a prefix, giving one value for a two-field index, to show that the decoded map can be
  // queried. Ids 2 and 4 come back in ascending order, and id 9 under key 0 is not visited.
  std::vector<uint64_t> seen;
  (*back)[0].scan(std::vector<IndexValue>{I(1)}, ScanDirection::Ascending, [&](uint64_t id) {
    seen.push_back(id);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint64_t>{2, 4}));

  for (size_t n = 0; n < payload.size(); ++n)
    EXPECT_FALSE(decode_composite_snapshot(payload.substr(0, n))) << n;
  std::string bad_name = payload;
  // Offset 12 is the first byte of the name "a": index count, field count and name length take 4
  // bytes each.
  bad_name[12] = '\xff';
  EXPECT_FALSE(decode_composite_snapshot(bad_name));
  std::string empty;
  // An explicit count of zero is a valid empty snapshot, whereas input with no bytes at all is
  // refused by the loop above.
  append_le<uint32_t>(empty, 0);
  ASSERT_TRUE(decode_composite_snapshot(empty));
  EXPECT_TRUE(decode_composite_snapshot(empty)->empty());

  // A repeated key tuple replaces the earlier set (repeated ids collapse); an entry with no id
  // is not kept.
  std::string rep;
  append_le<uint32_t>(rep, 1);
  append_le<uint32_t>(rep, 1);
  append_le<uint32_t>(rep, 1);
  rep += "f";
  // Three entries are announced and read, but one remains: 5 with id 1, then 5 with id 3 twice,
  // then 6 without ids. The second entry for 5 takes the place of the first and is not merged with
  // it, so id 1 is gone.
  append_le<uint32_t>(rep, 3);
  I(5).encode(rep);
  append_le<uint32_t>(rep, 1);
  append_le<uint64_t>(rep, 1);
  I(5).encode(rep);
  append_le<uint32_t>(rep, 2);
  append_le<uint64_t>(rep, 3);
  append_le<uint64_t>(rep, 3);
  I(6).encode(rep);
  append_le<uint32_t>(rep, 0);
  auto r = decode_composite_snapshot(rep);
  ASSERT_TRUE(r);
  const CompositeMap& m = (*r)[0].resident();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(compare_tuples(m.begin()->first, KeyTuple{I(5)}) == 0);
  EXPECT_EQ(m.begin()->second, DocIdSet::of_one(3));
}

TEST(CompositeSnapshot, PersistAndLoadWithStampsAndReplays) {
  TempDir dir;
  const fs::Path cidx = dir / "c.cidx";
  CompositeIndex a = resident({"a", "b"}, {{{I(1), I(2)}, 1}});
  const CompositeIndex* list[] = {&a};
  persist_composite_snapshot(dir.path(), "c", list, 1, 2);
  auto loaded = load_composite_indexes(cidx, {1, 2, false});
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  expect_same(a, (*loaded)[0]);
  // Either stamp being off is enough to refuse the snapshot, and so is a replayed log when both
  // stamps match.
  EXPECT_FALSE(load_composite_indexes(cidx, {1, 3, false}));
  EXPECT_FALSE(load_composite_indexes(cidx, {0, 2, false}));
  EXPECT_FALSE(load_composite_indexes(cidx, {1, 2, true}));
  put(cidx, index_envelope_image("", 1, 2));
  EXPECT_FALSE(load_composite_indexes(cidx, {1, 2, false}));
  // The last composite index dropped: the snapshot goes at the next persist.
  persist_composite_snapshot(dir.path(), "c", list, 1, 2);
  ASSERT_TRUE(*fs::exists(cidx));
  persist_composite_snapshot(dir.path(), "c", {}, 1, 2);
  EXPECT_FALSE(*fs::exists(cidx));
  EXPECT_FALSE(*fs::exists(dir / "c.tmp"));

  // Sealed under a key.
  auto key = *EncryptionKey::from_bytes(std::string(kKeyBytes, 'k'));
  persist_composite_snapshot(dir.path(), "c", list, 1, 2, key.get());
  // Loading a sealed file without its key must yield nothing, not an error or a partial list.
  EXPECT_FALSE(load_composite_indexes(cidx, {1, 2, false}));
  auto sealed = load_composite_indexes(cidx, {1, 2, false}, key.get());
  ASSERT_TRUE(sealed);
  expect_same(a, (*sealed)[0]);
}

TEST(MappedPass, PersistsFieldIndexesAndCallsTheTextSaver) {
  TempDir dir;
  FieldIndex mem = FieldIndex::create("f", false, dir / "c.f.mfidx");
  mem.insert_key(1, I(1));
  // Has a path of its own just like the first index, so the missing file checked below is due to
  // the staging flag and not to the lack of a place to write.
  FieldIndex staging = FieldIndex::create("g", false, dir / "c.g.mfidx");
  staging.set_staging(true);
  FieldIndex pg = paged("p", false, {{I(1), 1}});
  FieldIndex* list[] = {&mem, &staging, &pg};
  persist_mapped_field_indexes(list);
  CompositeIndex comp = CompositeIndex::create({"a", "b"}, dir / "c.a_b.mcidx");
  comp.insert_key({I(1), I(2)}, 1);
  CompositeIndex* comps[] = {&comp};
  persist_mapped_composite_indexes(comps);
  // A successful pass switches the index itself to Mapped, so it changes the object as well as the
  // disk. That is why these functions take pointers to non-const indexes.
  EXPECT_EQ(comp.mode(), CompositeMode::Mapped);
  GeoIndex geo = geo_index_new(dir / "c.loc.geoidx", "loc");
  const JsonValue point = *parse_json("[1.5, 2.5]");
  geo_index_insert(geo, 1, &point);
  GeoIndex* geos[] = {&geo};
  persist_mapped_geo_indexes(geos);
  EXPECT_TRUE(geo.has_base);
  EXPECT_TRUE(*fs::exists(dir / "c.loc.geoidx"));
  EXPECT_EQ(mem.mode(), IndexMode::Mapped);
  EXPECT_TRUE(*fs::exists(dir / "c.f.mfidx"));
  EXPECT_FALSE(*fs::exists(dir / "c.g.mfidx"));
  // A Paged index is passed over here and keeps its mode; the .fidx snapshot is what carries it.
  EXPECT_EQ(pg.mode(), IndexMode::Paged);

  // Counts its calls and always fails, so the test can tell a saver that was called and had its
  // error dropped from one that was never called.
  struct Saver : TextIndexSaver {
    int calls = 0;
    Result<void> save() override {
      ++calls;
      return fail(EngineError::io_other("disk gone"));
    }
  } saver;
  persist_mapped_text_index(&saver);  // the error is dropped
  // A null saver is allowed and does nothing, so the count stays at 1.
  persist_mapped_text_index(nullptr);
  EXPECT_EQ(saver.calls, 1);
}

}  // namespace
}  // namespace talvo
