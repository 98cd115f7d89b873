/*
 * Runs archive_pass over temporary databases and checks what it leaves on disk: a segment for each
 * rotated log, made of the log's bytes and a trailer, and a JSON catalogue of those segments.
 * Expected bytes come from small builders that spell the formats out by hand, so a mistake shared
 * by the writer and the parser still shows. A test usually writes logs into db, calls pass(), then
 * compares the files and the returned counts, often with a second pass that must change nothing.
 * The last group makes file operations fail, checks the error and lets a later pass recover.
 */
#include "storage/archive.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;
using Stamp = std::pair<uint64_t, uint64_t>;

// ---- Byte-level builders, written against the formats rather than the writers --------------

std::string wal_header() {
  std::string h = "TLWA";
  // Format version 1 and a zero field bring the header to 8 bytes, the offset at which the first
  // record starts.
  append_le<uint16_t>(h, 1);
  append_le<uint16_t>(h, 0);
  return h;
}

// Frames one record as checksum, payload length and payload, with both numbers 32-bit
// little-endian. The checksum covers the payload but not the length. A stamp sets bit 0x80 of the
// op byte and puts two 64-bit numbers between the id and the document. With a stamp and "doc" the
// payload is 1 + 8 + 8 + 16 + 3 = 36 bytes and the whole record 44.
std::string record(uint8_t op, uint64_t id, std::string_view doc = {},
                   std::optional<Stamp> stamp = std::nullopt) {
  std::string p(1, static_cast<char>(op | (stamp ? 0x80 : 0)));
  append_le<uint64_t>(p, 0);
  append_le<uint64_t>(p, id);
  if (stamp) {
    append_le<uint64_t>(p, stamp->first);
    append_le<uint64_t>(p, stamp->second);
  }
  p.append(doc);
  std::string f;
  append_le<uint32_t>(f, crc32_ieee(p));
  append_le<uint32_t>(f, static_cast<uint32_t>(p.size()));
  return f + p;
}

// A log of stamped inserts, one per (gsn, wall clock).
std::string stamped_log(std::initializer_list<Stamp> stamps) {
  std::string log = wal_header();
  // Ids count up from 1 in list order, whatever order the stamps are in.
  uint64_t id = 1;
  for (const auto& s : stamps) log += record(1, id++, "doc", s);
  return log;
}

// Builds the 56 bytes that follow the log in a segment: six 64-bit numbers (48 bytes), the
// checksum of the whole log, header included, and four magic bytes. The sequence and clock limits
// are passed in rather than computed, so each test states what the pass has to find.
std::string trailer_bytes(uint64_t start_gsn, uint64_t end_gsn, uint64_t start_wc, uint64_t end_wc,
                          uint64_t count, std::string_view log) {
  std::string t;
  // The braced list needs a single element type, hence the explicit uint64_t around the size.
  for (uint64_t v : {start_gsn, end_gsn, start_wc, end_wc, count, uint64_t{log.size()}})
    append_le<uint64_t>(t, v);
  append_le<uint32_t>(t, crc32_ieee(log));
  return t + "SALT";
}

// Writes straight to disk, around any installed fs gate. A failing ASSERT leaves this helper only;
// the calling test carries on with the failure recorded.
void write(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << p;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about the difference check exists() as well.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tells a file left alone from one replaced through a rename: the replacement has another inode
// even when its bytes are equal.
ino_t inode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  // Keys are relative paths and folders are skipped, so a new or missing empty folder would not
  // show in a comparison.
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[stdfs::relative(e.path(), dir).string()] = read(e.path());
  return out;
}

// Gives each test its own folder with a database beside an archive. Only db exists at the start;
// the pass has to create arc and segments itself.
struct ArchiveFixture : ::testing::Test {
  // Must stay the first member: the paths below are initialised from it in declaration order.
  testing::TempDir tmp;
  stdfs::path db = tmp / "db";
  stdfs::path arc = tmp / "arc";
  stdfs::path segs = arc / "segments";
  stdfs::path manifest = arc / "manifest.json";
  void SetUp() override { stdfs::create_directories(db); }
  // Runs even when an ASSERT ended the test early, so an installed fault gate does not leak into
  // the next test.
  void TearDown() override { fs::install(nullptr); }

  // Runs a pass that is expected to succeed. The three counts in the result are logs archived,
  // logs skipped because a segment already holds them, and empty logs removed. On failure the test
  // is marked failed and zero counts come back, so tests that expect an error call archive_pass
  // directly.
  ArchiveStats pass(EncryptionKeyPtr key = nullptr) {
    auto r = archive_pass(db, arc, std::move(key));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r.value_or(ArchiveStats{});
  }
  // Segment names in catalogue order, unsorted here, so comparisons with the result also check the
  // pass's ordering.
  std::vector<std::string> listed_segments() {
    std::vector<std::string> out;
    auto m = parse_manifest(read(manifest));
    EXPECT_TRUE(m.has_value());
    if (m)
      for (const auto& e : m->segments) out.push_back(e.segment);
    return out;
  }
};

// One catalogue entry as the pretty printer lays it out inside the "segments" array.
std::string entry_text(std::string_view original, uint64_t start_gsn, uint64_t end_gsn,
                       uint64_t start_wc, uint64_t end_wc, uint64_t count, std::string_view log) {
  // Doubled braces are fmt's escape for a single one. The indentation counts, since the result is
  // compared with the file byte for byte.
  return fmt::format(
      "    {{\n"
      "      \"segment\": \"{0}.seg\",\n"
      "      \"original\": \"{0}\",\n"
      "      \"start_gsn\": {1},\n"
      "      \"end_gsn\": {2},\n"
      "      \"start_wall_clock\": {3},\n"
      "      \"end_wall_clock\": {4},\n"
      "      \"record_count\": {5},\n"
      "      \"wal_byte_len\": {6},\n"
      "      \"content_crc\": {7}\n"
      "    }}",
      original, start_gsn, end_gsn, start_wc, end_wc, count, log.size(), crc32_ieee(log));
}

// The text ends at the closing brace, with no newline after it.
constexpr std::string_view kEmptyManifest = "{\n  \"format_version\": 1,\n  \"segments\": []\n}";

// ---- The pass -------------------------------------------------------------------------------

TEST_F(ArchiveFixture, PassWritesByteExactSegmentsAndManifestAndASecondPassChangesNothing) {
  // The stamps are out of order on purpose: the trailer must hold the smallest and largest, 10 and
  // 12, not the first and last record's 12 and 11.
  const std::string orders2 =
      stamped_log({{12, 1700000000000300}, {10, 1700000000000100}, {11, 1700000000000200}});
  const std::string orders10 = stamped_log({{3, 1600000000000000}, {4, 1600000000000001}});
  // Written without point-in-time recovery: no stamps, a legacy file without header.
  const std::string users0 = record(1, 7, "abc") + record(3, 7);
  write(db / "orders.wal.2", orders2);
  write(db / "orders.wal.10", orders10);
  write(db / "users.wal.0", users0);
  write(db / "orders.wal", stamped_log({{20, 5}}));  // the live log is not archived
  write(db / "orders.wal.x", "junk");
  write(db / "orders.data.3", "junk");

  // Three logs count: the live log, the name with a non-numeric ending and the .data file are
  // passed over without being counted as skipped.
  EXPECT_EQ(pass(), (ArchiveStats{3, 0, 0}));

  EXPECT_EQ(read(segs / "orders.wal.2.seg"),
            orders2 + trailer_bytes(10, 12, 1700000000000100, 1700000000000300, 3, orders2));
  EXPECT_EQ(read(segs / "orders.wal.10.seg"),
            orders10 + trailer_bytes(3, 4, 1600000000000000, 1600000000000001, 2, orders10));
  EXPECT_EQ(read(segs / "users.wal.0.seg"), users0 + trailer_bytes(0, 0, 0, 0, 2, users0));
  // Exactly three entries, so neither a temporary file nor a segment for the junk files was left
  // behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(segs), stdfs::directory_iterator()), 3);

  // Unstamped first, then by start sequence number: wal.10 before wal.2.
  const std::string expected =
      "{\n  \"format_version\": 1,\n  \"segments\": [\n" +
      entry_text("users.wal.0", 0, 0, 0, 0, 2, users0) + ",\n" +
      entry_text("orders.wal.10", 3, 4, 1600000000000000, 1600000000000001, 2, orders10) + ",\n" +
      entry_text("orders.wal.2", 10, 12, 1700000000000100, 1700000000000300, 3, orders2) +
      "\n  ]\n}";
  EXPECT_EQ(read(manifest), expected);

  // Nothing new: every rotated file is skipped and no file of the archive is rewritten.
  auto before = snapshot(arc);
  // The snapshot alone would miss a rewrite with equal bytes; the inode catches a catalogue
  // replaced by an identical one.
  ino_t manifest_inode = inode(manifest);
  EXPECT_EQ(pass(), (ArchiveStats{0, 3, 0}));
  EXPECT_EQ(snapshot(arc), before);
  EXPECT_EQ(inode(manifest), manifest_inode);
  // The rotated files stay where they were.
  EXPECT_EQ(read(db / "orders.wal.2"), orders2);
  EXPECT_EQ(read(db / "users.wal.0"), users0);
}

// An empty log gets no segment. With a number above 0 the file is deleted and counted in the third
// field; number 0 stays on disk uncounted, and so does the empty live log.
TEST_F(ArchiveFixture, EmptyRotatedFilesAreRemovedExceptNumberZeroAndDataIsNeverRemoved) {
  write(db / "a.wal.0", "");
  write(db / "a.wal.3", "");
  // A plus sign is accepted in front of the number, so this is a rotated log like the others and
  // is removed too.
  write(db / "b.wal.+7", "");
  write(db / "a.wal.4", stamped_log({{1, 1}}));
  write(db / "a.wal", "");

  EXPECT_EQ(pass(), (ArchiveStats{1, 0, 2}));
  EXPECT_TRUE(stdfs::exists(db / "a.wal.0"));
  EXPECT_FALSE(stdfs::exists(db / "a.wal.3"));
  EXPECT_FALSE(stdfs::exists(db / "b.wal.+7"));
  EXPECT_EQ(read(db / "a.wal.4"), stamped_log({{1, 1}}));
  EXPECT_TRUE(stdfs::exists(db / "a.wal"));
  EXPECT_FALSE(stdfs::exists(segs / "a.wal.0.seg"));
  EXPECT_FALSE(stdfs::exists(segs / "a.wal.3.seg"));
  EXPECT_EQ(listed_segments(), std::vector<std::string>{"a.wal.4.seg"});

  // A removal alone rebuilds the catalogue; the empty number 0 is never counted.
  write(db / "a.wal.5", "");
  // One skipped is a.wal.4, already archived; one removed is a.wal.5. The pass after it finds
  // a.wal.4 alone to count.
  EXPECT_EQ(pass(), (ArchiveStats{0, 1, 1}));
  EXPECT_EQ(pass(), (ArchiveStats{0, 1, 0}));
  EXPECT_TRUE(stdfs::exists(db / "a.wal.0"));
}

TEST(ParseRotatedWalName, Table) {
  // The number is what follows the last dot, and the part before that dot must end in ".wal", in
  // lower case. The rest of the name may be empty or hold more dots. The largest 64-bit value
  // passes and one more is refused rather than wrapped round.
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"orders.wal.3", 3},
      {"orders.wal.0", 0},
      {"x.wal.+3", 3},
      {".wal.5", 5},
      {"a.b.wal.12", 12},
      {"x.wal.18446744073709551615", UINT64_MAX},
      {"x.wal.18446744073709551616", std::nullopt},  // overflow
      {"wal.3", std::nullopt},                       // "wal" does not end in ".wal"
      {"x.wal.", std::nullopt},
      {"x.wal.-1", std::nullopt},
      {"x.wal.+", std::nullopt},
      {"x.wal.1a", std::nullopt},
      {"x.wal.1.seg", std::nullopt},
      {"x.log.3", std::nullopt},
      {"x.wal", std::nullopt},
      {"xwal.3", std::nullopt},
      {"x.WAL.3", std::nullopt},
      {"x.wal. 3", std::nullopt},
      {"nodot", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, n] : cases) EXPECT_EQ(parse_rotated_wal_name(name), n) << name;
}

TEST_F(ArchiveFixture, ReusedRotationNumberKeepsBothSegments) {
  // Rotation numbers start again at 1 when point-in-time recovery was off for a while: the new
  // t.wal.1 (same length, other content) must not be mistaken for the archived one.
  const std::string old_log = stamped_log({{5, 50}, {6, 60}});
  const std::string new_log = stamped_log({{105, 150}, {106, 160}});
  // Equal lengths make this the hard case: comparing sizes would take the new log for the archived
  // one.
  ASSERT_EQ(old_log.size(), new_log.size());
  write(db / "t.wal.1", old_log);
  EXPECT_EQ(pass(), (ArchiveStats{1, 0, 0}));
  write(db / "t.wal.1", new_log);

  EXPECT_EQ(pass(), (ArchiveStats{1, 0, 0}));
  EXPECT_EQ(read(segs / "t.wal.1.seg"), old_log + trailer_bytes(5, 6, 50, 60, 2, old_log));
  // The plain name is taken by other content, so the log's start sequence number, 105, is put in
  // front of the .seg ending. The older segment keeps its name and bytes.
  EXPECT_EQ(read(segs / "t.wal.1.105.seg"),
            new_log + trailer_bytes(105, 106, 150, 160, 2, new_log));
  EXPECT_EQ(listed_segments(), (std::vector<std::string>{"t.wal.1.seg", "t.wal.1.105.seg"}));
  auto m = parse_manifest(read(manifest));
  ASSERT_TRUE(m.has_value());
  // The catalogue's original name carries the suffix as well, so it matches the segment's name
  // rather than the file in the database.
  EXPECT_EQ(m->segments[1].original, "t.wal.1.105");

  // Recognised by content from now on.
  auto before = snapshot(arc);
  EXPECT_EQ(pass(), (ArchiveStats{0, 1, 0}));
  EXPECT_EQ(snapshot(arc), before);

  // A third, longer log under the same number.
  const std::string third = stamped_log({{200, 1}, {201, 2}, {202, 3}});
  // Starts at 200, so it gets a name of its own next to the two earlier segments. Its clock values
  // are lower than theirs, which plays no part in the choice of name.
  write(db / "t.wal.1", third);
  EXPECT_EQ(pass(), (ArchiveStats{1, 0, 0}));
  EXPECT_EQ(read(segs / "t.wal.1.200.seg"), third + trailer_bytes(200, 202, 1, 3, 3, third));
  EXPECT_EQ(listed_segments().size(), 3u);
}

TEST_F(ArchiveFixture, ReusedNameWithTheSameStartGsnOrADamagedSegmentStillKeepsEverything) {
  // Unstamped logs all start at 0, so the start sequence number alone does not separate them.
  std::vector<std::string> logs;
  // Each round overwrites the same file with a log that differs only in the record id. The names
  // tried run from u.wal.2 to u.wal.2.0 (start number 0) to u.wal.2.0.2, where a counter has to
  // break the tie.
  for (int i = 0; i < 3; ++i) {
    logs.push_back(wal_header() + record(1, 1 + i, "d"));
    write(db / "u.wal.2", logs.back());
    EXPECT_EQ(pass(), (ArchiveStats{1, 0, 0})) << i;
  }
  EXPECT_EQ(read(segs / "u.wal.2.seg").substr(0, logs[0].size()), logs[0]);
  EXPECT_EQ(read(segs / "u.wal.2.0.seg").substr(0, logs[1].size()), logs[1]);
  EXPECT_EQ(read(segs / "u.wal.2.0.2.seg").substr(0, logs[2].size()), logs[2]);
  // The database now holds the third log, whose bytes sit under the last of the three names.
  // Finding it means looking past the two segments that do not match.
  EXPECT_EQ(pass(), (ArchiveStats{0, 1, 0}));
  // Equal start numbers sort by the original name, a prefix first.
  EXPECT_EQ(listed_segments(),
            (std::vector<std::string>{"u.wal.2.seg", "u.wal.2.0.seg", "u.wal.2.0.2.seg"}));

  // A stray file that took the segment's name is neither trusted nor overwritten.
  stdfs::create_directories(segs);
  write(segs / "v.wal.1.seg", "0123456789");
  const std::string v = stamped_log({{42, 1}});
  write(db / "v.wal.1", v);
  // The one skipped is u.wal.2, still in the database from the first half of the test.
  EXPECT_EQ(pass(), (ArchiveStats{1, 1, 0}));
  EXPECT_EQ(read(segs / "v.wal.1.seg"), "0123456789");
  EXPECT_EQ(read(segs / "v.wal.1.42.seg"), v + trailer_bytes(42, 42, 1, 1, 1, v));
}

TEST_F(ArchiveFixture, TiesSortByNameBytesAndNamesBecomeText) {
  // One unstamped record, so all five segments start at 0 and only the names can order them. The
  // content is also identical, yet each name gets its own segment: equal bytes count as archived
  // only under the same log name.
  const std::string log = wal_header() + record(3, 1);
  for (const char* name : {"z.wal.1", "\xC3\xA9.wal.1", "a.wal.10", "\xFF.wal.1", "a.wal.1"})
    write(db / name, log);
  EXPECT_EQ(pass(), (ArchiveStats{5, 0, 0}));
  // Bytes compare unsigned: 'z' < 0xC3 (é) < 0xEF (U+FFFD, which stands for the invalid 0xFF).
  EXPECT_EQ(listed_segments(),
            (std::vector<std::string>{"a.wal.1.seg", "a.wal.10.seg", "z.wal.1.seg",
                                      "\xC3\xA9.wal.1.seg", "\xEF\xBF\xBD.wal.1.seg"}));
  // The replacement character is in the file name on disk too, not just in the catalogue text.
  EXPECT_EQ(read(segs / "\xEF\xBF\xBD.wal.1.seg"), log + trailer_bytes(0, 0, 0, 0, 1, log));
}

TEST_F(ArchiveFixture, EmptyDatabaseGetsAnEmptyCatalogueKeptByTheNextPass) {
  EXPECT_EQ(pass(), (ArchiveStats{0, 0, 0}));
  // The folder and the catalogue are created even with nothing to archive, so a reader finds a
  // valid empty archive.
  EXPECT_TRUE(stdfs::is_directory(segs));
  EXPECT_EQ(read(manifest), kEmptyManifest);
  ino_t ino = inode(manifest);
  EXPECT_EQ(pass(), (ArchiveStats{0, 0, 0}));
  EXPECT_EQ(inode(manifest), ino);
  EXPECT_FALSE(stdfs::exists(arc / "manifest.json.tmp"));
}

TEST_F(ArchiveFixture, StraySegmentsAreLeftOutAndLeftoverTemporariesDeleted) {
  // Each stray fails for one reason: short.wal.1.seg is smaller than a trailer, magic.wal.1.seg is
  // long enough but ends in the wrong bytes, ".seg" has a good trailer but no name before the
  // ending, notes.txt has a good trailer but the wrong ending, and dir.seg is a folder.
  stdfs::create_directories(segs);
  write(segs / "short.wal.1.seg", "0123456789");
  std::string wrong_magic(100, 'x');
  write(segs / "magic.wal.1.seg", wrong_magic);
  write(segs / "x.wal.9.seg.tmp", "half");
  write(segs / ".seg", trailer_bytes(0, 0, 0, 0, 0, ""));
  write(segs / "notes.txt", trailer_bytes(0, 0, 0, 0, 0, ""));
  stdfs::create_directories(segs / "dir.seg");
  // A segment without a log in the database any more still belongs in the catalogue.
  const std::string gone = stamped_log({{9, 9}});
  write(segs / "gone.wal.4.seg", gone + trailer_bytes(9, 9, 9, 9, 1, gone));

  // Deleting a leftover temporary is not counted; the third field is for empty logs in the
  // database.
  EXPECT_EQ(pass(), (ArchiveStats{0, 0, 0}));
  EXPECT_FALSE(stdfs::exists(segs / "x.wal.9.seg.tmp"));
  EXPECT_EQ(listed_segments(), std::vector<std::string>{"gone.wal.4.seg"});
  EXPECT_EQ(read(segs / "short.wal.1.seg"), "0123456789");
}

TEST_F(ArchiveFixture, InvalidCatalogueIsRebuiltAndAValidOneKept) {
  const std::string log = stamped_log({{1, 2}});
  write(db / "c.wal.1", log);
  ASSERT_EQ(pass(), (ArchiveStats{1, 0, 0}));
  const std::string good = read(manifest);
  const std::string e = entry_text("c.wal.1", 1, 1, 2, 2, 1, log);

  // Covers text that is no JSON, wrong top-level types, missing and repeated members, and versions
  // that are not a plain unsigned 32-bit integer (4294967296 is one past the largest). The last
  // text is complete up to its closing brace and is refused for the comma after it.
  const std::string broken[] = {
      "",
      "not json",
      "[]",
      "{\"segments\": []}",
      "{\"format_version\": 1}",
      "{\"format_version\": \"1\", \"segments\": []}",
      "{\"format_version\": -1, \"segments\": []}",
      "{\"format_version\": 1.0, \"segments\": []}",
      "{\"format_version\": 4294967296, \"segments\": []}",
      "{\"format_version\": 1, \"segments\": {}}",
      "{\"format_version\": 1, \"segments\": [1]}",
      "{\"format_version\": 1, \"format_version\": 1, \"segments\": []}",
      "{\"format_version\": 1, \"segments\": [{\"segment\": \"a\"}]}",
      // One entry with a member changed or repeated.
      "{\"format_version\": 1, \"segments\": [" + e + "]}" + ",",
  };
  for (const auto& text : broken) {
    write(manifest, text);
    // Nothing is archived in these passes, so it is the unreadable catalogue alone that causes the
    // rebuild, and the result must equal the first one byte for byte.
    EXPECT_EQ(pass(), (ArchiveStats{0, 1, 0})) << text;
    EXPECT_EQ(read(manifest), good) << text;
  }
  // Edits the first match in a known good catalogue, so each case differs from a valid text in one
  // place. A pattern that no longer occurs is reported by name before replace throws.
  auto mutate = [&](std::string from, std::string to) {
    std::string t = good;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return t;
  };
  // The first case leaves the old checksum under the unknown name "x", which the parser ignores,
  // so the number that does not fit 32 bits is the only fault.
  const std::string bad_entries[] = {
      mutate("\"content_crc\": ", "\"content_crc\": 4294967296, \"x\": "),
      mutate("\"content_crc\": ", "\"crc\": "),
      mutate("\"start_gsn\": 1", "\"start_gsn\": \"1\""),
      mutate("\"record_count\": 1", "\"record_count\": 1, \"record_count\": 1"),
      mutate("\"segment\": \"c.wal.1.seg\"", "\"segment\": null"),
      mutate("\"original\": \"c.wal.1\",", ""),
  };
  for (const auto& text : bad_entries) {
    // Asked of the parser first, so a failure here is told apart from a pass that does not
    // rebuild.
    ASSERT_FALSE(parse_manifest(text).has_value()) << text;
    write(manifest, text);
    EXPECT_EQ(pass(), (ArchiveStats{0, 1, 0})) << text;
    EXPECT_EQ(read(manifest), good) << text;
  }

  // Other members are ignored (even repeated ones), and a valid catalogue is not rewritten when
  // nothing changed, even if it is stale.
  const std::string extra =
      mutate("\"format_version\": 1,", "\"format_version\": 1, \"note\": 1, \"note\": [{}],");
  write(manifest, extra);
  EXPECT_EQ(pass(), (ArchiveStats{0, 1, 0}));
  EXPECT_EQ(read(manifest), extra);
}

TEST(Manifest, RoundTripsThroughItsText) {
  Manifest m;
  // Quotes and backslashes must be escaped and restored. The largest 64-bit numbers would lose
  // digits if they went through a double. The catalogue text has no member for the magic, so the
  // parser has to fill it in for the comparison to hold.
  m.segments.push_back({"a\"b\\.wal.1.seg",
                        "a\"b\\.wal.1",
                        {UINT64_MAX, UINT64_MAX, 1, 2, 3, 4, UINT32_MAX, kSegmentMagic}});
  m.segments.push_back({"z.wal.0.seg", "z.wal.0", {}});
  auto back = parse_manifest(manifest_to_json(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
  EXPECT_EQ(manifest_to_json(Manifest{}), kEmptyManifest);
}

TEST(SegmentTrailer, EncodesLittleEndianWithTheMagicReadingSalt) {
  SegmentTrailer t{1, 2, 3, 4, 5, 6, 0xA1B2C3D4, kSegmentMagic};
  std::string b = t.encode();
  ASSERT_EQ(b.size(), kSegmentTrailerBytes);
  // Offsets follow from six 8-byte numbers: the checksum is at 48, the magic at 52, and the sixth
  // number at 40.
  EXPECT_EQ(b.substr(52), "SALT");
  EXPECT_EQ(b.substr(48, 4), "\xD4\xC3\xB2\xA1");
  EXPECT_EQ(load_le<uint64_t>(b.data() + 40), 6u);
  EXPECT_EQ(SegmentTrailer::decode(b), t);
  // Changes the last magic byte. The check after it drops the first byte instead, leaving 55,
  // which is refused for its length.
  b[55] = 'X';
  EXPECT_EQ(SegmentTrailer::decode(b), std::nullopt);
  EXPECT_EQ(SegmentTrailer::decode(t.encode().substr(1)), std::nullopt);
}

TEST_F(ArchiveFixture, SealedRecordsCountOnlyWithTheirKeyAndDamageEndsTheCount) {
  auto key = EncryptionKey::from_bytes(std::string(32, 'k'));
  auto other = EncryptionKey::from_bytes(std::string(32, 'o'));
  ASSERT_TRUE(key && other);
  {
    // Uses the real log writer, since sealed records cannot be spelled out by hand here. The first
    // rotation yields number 0, and this one is archived because it is not empty.
    auto wal = Wal::open(db / "s.wal", *key);
    ASSERT_TRUE(wal.has_value());
    std::vector<WalOp> ops = {WalOp::insert(1, "one"), WalOp::insert(2, "two")};
    ASSERT_TRUE(wal->append_batch(ops, true));
    ASSERT_TRUE(wal->rotate());
  }
  const std::string sealed = read(db / "s.wal.0");
  EXPECT_EQ(pass(*key), (ArchiveStats{1, 0, 0}));
  EXPECT_EQ(read(segs / "s.wal.0.seg"), sealed + trailer_bytes(0, 0, 0, 0, 2, sealed));

  // With another key the first record does not open: no records, but the bytes are complete.
  stdfs::remove_all(arc);
  EXPECT_EQ(pass(*other), (ArchiveStats{1, 0, 0}));
  EXPECT_EQ(read(segs / "s.wal.0.seg"), sealed + trailer_bytes(0, 0, 0, 0, 0, sealed));
}

TEST_F(ArchiveFixture, DamageEndsTheCountButTheCopyHoldsEveryByte) {
  std::string damaged = stamped_log({{1, 1}, {2, 2}, {3, 3}});
  // Hits the second record: 8 header bytes, 44 for the first record and 20 more give offset 72,
  // inside that record's id. Its checksum no longer matches, so counting stops at 1 and the intact
  // third record is not counted either.
  damaged[wal_header().size() + record(1, 1, "doc", Stamp{1, 1}).size() + 20] ^= 0x55;
  write(db / "d.wal.1", damaged);
  EXPECT_EQ(pass(), (ArchiveStats{1, 0, 0}));
  EXPECT_EQ(read(segs / "d.wal.1.seg"), damaged + trailer_bytes(1, 1, 1, 1, 1, damaged));
  EXPECT_EQ(read(db / "d.wal.1"), damaged);
}

// ---- Failures -------------------------------------------------------------------------------

TEST_F(ArchiveFixture, FailedSegmentWriteLeavesNoSegmentAndTheNextPassArchivesIt) {
  const std::string log = stamped_log({{7, 70}, {8, 80}});
  write(db / "f.wal.1", log);
  const std::pair<fs::FaultFs::Op, const char*> faults[] = {
      {fs::FaultFs::Op::Write, "write"},
      {fs::FaultFs::Op::Fsync, "fsync"},
      {fs::FaultFs::Op::Rename, "rename"},
      {fs::FaultFs::Op::Open, "open"},
  };
  for (const auto& [op, what] : faults) {
    SCOPED_TRACE(what);
    // Each fault starts without an archive, so a segment left by the previous round cannot hide a
    // failure.
    stdfs::remove_all(arc);
    auto ffs = std::make_shared<fs::FaultFs>();
    fs::install(ffs);
    // The first write, flush and rename of the pass belong to the segment. The open of the log
    // (to read its records) comes before the segment's, so fail from the second open on.
    ffs->fail_from(op, op == fs::FaultFs::Op::Open ? 3 : 1, ENOSPC);
    auto r = archive_pass(db, arc, nullptr);
    ASSERT_FALSE(r.has_value());
    // Compared by index with an error built from the same errno; the message text is left open.
    EXPECT_EQ(r.error().index(), EngineError(EngineError::io_errno(ENOSPC)).index());
    ffs->clear_failures();
    EXPECT_FALSE(stdfs::exists(segs / "f.wal.1.seg"));
    EXPECT_FALSE(stdfs::exists(manifest));

    // The gate stays installed with its failures cleared, so the retry runs through the same file
    // system that just failed.
    EXPECT_EQ(pass(), (ArchiveStats{1, 0, 0}));
    EXPECT_EQ(read(segs / "f.wal.1.seg"), log + trailer_bytes(7, 8, 70, 80, 2, log));
    EXPECT_EQ(listed_segments(), std::vector<std::string>{"f.wal.1.seg"});
    fs::install(nullptr);
  }
}

TEST_F(ArchiveFixture, FailedCatalogueWriteKeepsTheSegmentAndTheNextPassListsIt) {
  const std::string log = stamped_log({{7, 70}});
  write(db / "g.wal.1", log);
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  // The segment's write succeeds, the catalogue's fails.
  ffs->fail_nth(fs::FaultFs::Op::Write, 2, EIO);
  EXPECT_FALSE(archive_pass(db, arc, nullptr).has_value());
  ffs->clear_failures();
  EXPECT_EQ(read(segs / "g.wal.1.seg"), log + trailer_bytes(7, 7, 70, 70, 1, log));
  EXPECT_FALSE(stdfs::exists(manifest));
  EXPECT_FALSE(stdfs::exists(arc / "manifest.json.tmp"));

  // Nothing new to archive, but the catalogue is missing, so it is rebuilt.
  EXPECT_EQ(pass(), (ArchiveStats{0, 1, 0}));
  EXPECT_EQ(listed_segments(), std::vector<std::string>{"g.wal.1.seg"});
}

// The gate with every listing of the "segments" folder failing.
struct UnlistableSegments : fs::FileSystem {
  Result<std::vector<std::string>> list(const fs::Path& dir) override {
    if (dir.filename() == "segments") return fail(EngineError::io_errno(EMFILE));
    return FileSystem::list(dir);
  }
};

// A failed listing must end in an error. Taken for an empty folder, it would replace a good
// catalogue with one that lists nothing.
TEST_F(ArchiveFixture, UnreadableSegmentsFolderKeepsTheOldCatalogue) {
  write(db / "l.wal.1", stamped_log({{1, 1}}));
  ASSERT_EQ(pass(), (ArchiveStats{1, 0, 0}));
  const std::string good = read(manifest);
  write(db / "l.wal.2", stamped_log({{2, 2}}));
  fs::install(std::make_shared<UnlistableSegments>());
  auto r = archive_pass(db, arc, nullptr);
  fs::install(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read(manifest), good);
  // The segment is already in place when the listing fails, so for now the catalogue is valid but
  // stale. A pass with nothing new would keep it that way, which is why another log is added
  // below.
  EXPECT_TRUE(stdfs::exists(segs / "l.wal.2.seg"));
  // The next pass that archives something lists every segment again.
  write(db / "l.wal.3", stamped_log({{3, 3}}));
  EXPECT_EQ(pass(), (ArchiveStats{1, 2, 0}));
  EXPECT_EQ(listed_segments(),
            (std::vector<std::string>{"l.wal.1.seg", "l.wal.2.seg", "l.wal.3.seg"}));
}

TEST_F(ArchiveFixture, SegmentsAndCatalogueSurviveAPowerLoss) {
  const std::string log = stamped_log({{3, 30}, {4, 40}});
  write(db / "p.wal.1", log);
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  EXPECT_EQ(pass(), (ArchiveStats{1, 0, 0}));
  // Once a pass has returned success, losing power must take back neither the segment, nor the
  // catalogue, nor their names.
  auto before = snapshot(arc);
  ffs->simulate_power_loss();
  EXPECT_EQ(snapshot(arc), before);
  EXPECT_EQ(read(db / "p.wal.1"), log);
}

// An unknown version in the header is an error, unlike a damaged record, which merely ends the
// count while the copy is still made. No segment appears and the log stays as it was.
TEST_F(ArchiveFixture, UnreadableLogEndsThePass) {
  std::string v2 = "TLWA";
  append_le<uint16_t>(v2, 4);
  append_le<uint16_t>(v2, 0);
  write(db / "h.wal.1", v2 + "rest");
  auto r = archive_pass(db, arc, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("unsupported WAL format version 4"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(segs / "h.wal.1.seg"));
  EXPECT_EQ(read(db / "h.wal.1"), v2 + "rest");
}

TEST_F(ArchiveFixture, ArchiveFolderThatCannotBeCreatedFailsThePass) {
  write(tmp / "file", "x");
  // The parent is a regular file, so creating the folder fails with ENOTDIR.
  auto r = archive_pass(db, tmp / "file" / "arc", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().index(), EngineError(EngineError::io_errno(ENOTDIR)).index());
}

}  // namespace
}  // namespace talvo
