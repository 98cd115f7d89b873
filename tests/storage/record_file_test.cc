/*
 * Drives a file of flagged, length-prefixed records through append, read, sync, tombstone and
 * reopen, then through torn tails, damage, failed I/O and power loss. An append returns a packed
 * location holding offset and length, and that location is what the later reads and tombstones
 * take. Reads can be served from a memory map or from the file itself, and sync_and_remap is the
 * step that flushes appends and brings them under the map. Expected file contents are built by
 * hand with record_bytes and compared with the raw bytes on disk. Faults are injected through a
 * file system installed for the whole process, which TearDown removes again.
 */
#include "storage/record_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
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

// Gives a test its own folder, plus helpers that write and read raw bytes without going through
// the record functions, so a layout check does not rely on the code it checks.
class RecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // A random number and the process id make up the name, so test processes running side by side
    // do not share a folder.
    dir_ = stdfs::temp_directory_path() /
           ("talvo-storage-" + std::to_string(rd()) + "-" + std::to_string(::getpid()));
    stdfs::create_directories(dir_);
  }
  void TearDown() override {
    // The installed file system is global. Without this reset, a fault one test planned could hit
    // the cleanup below or the next test.
    fs::install(nullptr);
    std::error_code ec;
    // The error_code overload reports a failure through ec instead of throwing out of TearDown.
    stdfs::remove_all(dir_, ec);
  }

  fs::Path path(const std::string& name = "c.bdat") const { return dir_ / name; }

  // Returns null after recording a failure, so a test that may see a failed open has to check the
  // pointer before using it. Tests that expect an open to fail call DataFile::open directly.
  std::unique_ptr<DataFile> open(const fs::Path& p, EncryptionKeyPtr key = nullptr,
                                 bool compress = false) {
    auto f = DataFile::open(p, std::move(key), compress);
    // The streamed message is evaluated just when the expectation fails, so error() is not reached
    // on a successful result.
    EXPECT_TRUE(f.has_value()) << f.error().display();
    return f ? std::move(*f) : nullptr;
  }

  static std::string raw(const fs::Path& p) { return *fs::read_file(p); }

  // Replaces the whole content of the file. The ASSERT macros return from this helper alone, which
  // is why it returns void, and the calling test carries on after such a failure.
  static void write_raw(const fs::Path& p, std::string_view bytes) {
    auto f = fs::open(p, fs::OpenMode::Truncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_at(0, bytes));
  }

  // Builds a record as one flag byte, a little-endian 32-bit payload length and the payload.
  // "hello" with flag 0 becomes 00 05 00 00 00 and five letters, 10 bytes in all. The 5-byte
  // header is behind the offsets expected throughout these tests.
  static std::string record_bytes(uint8_t flag, std::string_view payload) {
    std::string r(1, static_cast<char>(flag));
    append_le<uint32_t>(r, static_cast<uint32_t>(payload.size()));
    r.append(payload);
    return r;
  }

  stdfs::path dir_;
};

// Fills n bytes with lowercase letters in a pattern that the seed shifts: seed 1 starts b, i, p.
// Seeds that differ modulo 26 differ at every position, so mixed-up records are noticed. No byte
// is zero, which matters to the tests where a run of zeros counts as a torn tail.
std::string payload_of(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// Gives false for an error that is not an I/O error, since get_if then yields null.
bool is_invalid_data(const EngineError& e) {
  const auto* io = e.get_if<EngineError::Io>();
  return io && io->error.kind() == IoError::Kind::InvalidData;
}

// A fresh file must not look like a repaired one, so the open has to stay silent even though it
// creates two missing folders.
TEST_F(RecordFile, OpenCreatesFolderAndEmptyFile) {
  fs::Path p = dir_ / "a" / "b" / "c.bdat";
  ::testing::internal::CaptureStderr();
  auto f = open(p);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->len(), 0u);
  EXPECT_EQ(f->mapped_len(), 0u);
  EXPECT_TRUE(stdfs::exists(p));
  EXPECT_EQ(stdfs::file_size(p), 0u);
}

TEST_F(RecordFile, AppendLayoutLocationsAndReads) {
  auto f = open(path());
  auto a = record_write(*f, "hello");
  ASSERT_TRUE(a);
  // The length sits in the low bits of a location, so at offset 0 the packed value equals the
  // length.
  EXPECT_EQ(*a, 5u);  // offset 0, length 5
  auto b = record_write(*f, "");
  ASSERT_TRUE(b);
  // The first record takes 5 + 5 = 10 bytes, so the empty one starts at 10. It still occupies its
  // 5-byte header, which puts the third record at 15.
  EXPECT_EQ(*b, pack_location(10, 0));
  RecordLocation c;
  {
    auto guard = f->lock_file();
    // Appending through the guard lets the test choose the flag, here 2. In this test record_write
    // produces flag 0.
    auto r = record_append(*guard, "xyz", 2);
    ASSERT_TRUE(r);
    c = *r;
  }
  EXPECT_EQ(location_offset(c), 15u);
  EXPECT_EQ(location_length(c), 3u);
  // 15 + 5 + 3 = 23: the start of the last record, its header and its payload.
  EXPECT_EQ(f->len(), 23u);
  EXPECT_EQ(raw(path()), record_bytes(0, "hello") + record_bytes(0, "") + record_bytes(2, "xyz"));

  // Appended after open: read through the file until the map is replaced.
  EXPECT_EQ(f->mapped_len(), 0u);
  EXPECT_EQ(*record_read(*f, *a), "hello");
  ASSERT_TRUE(f->sync_and_remap());
  EXPECT_EQ(f->mapped_len(), 23u);
  // Once the map covers the file, both read paths must agree, including on the zero-length record.
  for (auto [loc, want] : {std::pair{*a, "hello"}, std::pair{*b, ""}, std::pair{c, "xyz"}}) {
    EXPECT_EQ(*record_read(*f, loc), want);
    EXPECT_EQ(*record_read_file(*f, loc), want);
  }

  // Reopen: the walk ignores flags; everything is mapped.
  f.reset();
  f = open(path());
  EXPECT_EQ(f->len(), 23u);
  EXPECT_EQ(f->mapped_len(), 23u);
  EXPECT_EQ(*record_read(*f, c), "xyz");
}

// Runs the four combinations of compression and sealing over one large, repetitive document and
// one of three bytes.
TEST_F(RecordFile, SettingsTable) {
  auto key = *EncryptionKey::from_bytes(std::string(32, 'k'));
  std::string doc = "\x80" + std::string(5000, 'd');
  std::string small = "\x80{}";
  struct Case {
    bool compress;
    bool sealed;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "compress " << c.compress << " sealed " << c.sealed);
    fs::Path p = path(fmt::format("s{}{}.bdat", c.compress, c.sealed));
    EncryptionKeyPtr k = c.sealed ? key : nullptr;
    auto f = open(p, k, c.compress);
    RecordLocation l1 = *record_write(*f, doc);
    RecordLocation l2 = *record_write(*f, small);
    // The compressed size is not known beforehand, so it is taken from the location minus the 28
    // bytes sealing adds. Without compression it is the document's 5001 bytes, which gives 5029
    // when sealed.
    size_t plain_len = c.compress ? location_length(l1) - (c.sealed ? 28 : 0) : doc.size();
    EXPECT_EQ(location_length(l1), plain_len + (c.sealed ? 28 : 0));
    if (c.compress) {
      // This is the real check on compression: 5001 bytes, nearly all the same letter, have to
      // shrink below 200.
      EXPECT_LT(plain_len, 200u);
    }
    // The three-byte document keeps its length even with compression on: 3 bytes stored, or 31
    // when sealed.
    EXPECT_EQ(location_length(l2), small.size() + (c.sealed ? 28 : 0));
    EXPECT_EQ(*record_read(*f, l1), doc);
    ASSERT_TRUE(f->sync_and_remap());
    EXPECT_EQ(*record_read(*f, l1), doc);
    EXPECT_EQ(*record_read(*f, l2), small);
    // Reading never consults the compress flag.
    f.reset();
    f = open(p, k, !c.compress);
    EXPECT_EQ(*record_read(*f, l1), doc);
    if (c.sealed) {
      auto other = *EncryptionKey::from_bytes(std::string(32, 'o'));
      f.reset();
      // Opening with the wrong key succeeds, because the walk needs just flags and lengths. The
      // mismatch shows up when a payload is read, through the map or through the file.
      f = open(p, other, c.compress);
      EXPECT_TRUE(record_read(*f, l1).error().is<EngineError::Decryption>());
      EXPECT_TRUE(record_read_file(*f, l2).error().is<EngineError::Decryption>());
    }
  }
}

// Every prefix of a valid file opens to its last whole record, or to the first record boundary
// of a run of zero bytes that ends the prefix (what a power loss can leave, here the empty
// records); the rest is copied aside and cut, with two lines naming both.
TEST_F(RecordFile, CutAtEveryByteOffset) {
  std::vector<std::string> payloads = {"", "a",  payload_of(7, 1), payload_of(300, 2),
                                       "", "bc", payload_of(64, 3)};
  std::string full;
  // Holds the record boundaries, starting with 0: here 0, 5, 11, 23, 328, 333, 340 and 409. Entry
  // i + 1 is the end of payload i.
  std::vector<uint64_t> ends = {0};
  for (const auto& p : payloads) {
    full += record_bytes(0, p);
    ends.push_back(full.size());
  }
  fs::Path p = path();
  fs::Path torn = path("c.bdat.torn");
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    write_raw(p, std::string_view(full).substr(0, cut));
    // Finds the last nonzero byte of the prefix. The next line turns it into the offset where the
    // trailing zeros begin, or 0 when the prefix is empty or holds nothing but zeros.
    uint64_t zeros = full.find_last_not_of('\0', cut == 0 ? 0 : cut - 1);
    zeros = cut == 0 || zeros == std::string::npos ? 0 : std::min<uint64_t>(zeros + 1, cut);
    // Takes the smaller of the last boundary at or before the cut and the first boundary at or
    // after the start of the zeros. With cut 334 these are 333 and 328, so the empty record at 328
    // goes too. With cut 335 the byte 02 ends the zeros, the second value is 340, and 333 is kept.
    uint64_t want = std::min(*std::prev(std::upper_bound(ends.begin(), ends.end(), cut)),
                             *std::lower_bound(ends.begin(), ends.end(), zeros));
    std::error_code ec;
    // A copy left by the previous cut would spoil the check that an intact file produces none.
    stdfs::remove(torn, ec);
    ::testing::internal::CaptureStderr();
    auto f = open(p);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(f) << cut;
    EXPECT_EQ(f->len(), want) << cut;
    EXPECT_EQ(f->mapped_len(), want) << cut;
    EXPECT_EQ(stdfs::file_size(p), want) << cut;
    EXPECT_EQ(f->cut_at_open(), cut - want) << cut;
    if (want == cut) {
      EXPECT_EQ(err, "") << cut;
      EXPECT_FALSE(stdfs::exists(torn)) << cut;
    } else {
      EXPECT_EQ(err, fmt::format("[talvo] {0}: truncating torn tail at byte {1} (file was {2} "
                                 "bytes)\n[talvo] {0}: kept the {3} cut bytes as {4}\n",
                                 p.string(), want, cut, cut - want, torn.string()));
      EXPECT_EQ(raw(torn), full.substr(want, cut - want)) << cut;
    }
    uint64_t off = 0;
    // Reads back the records that end at or before the expected length, stepping from boundary to
    // boundary.
    for (size_t i = 0; i < payloads.size() && ends[i + 1] <= want; ++i) {
      auto r = record_read(*f, pack_location(off, payloads[i].size()));
      ASSERT_TRUE(r) << cut;
      EXPECT_EQ(*r, payloads[i]);
      off = ends[i + 1];
    }
    // The next append goes exactly where the cut left the file.
    auto loc = record_write(*f, "next");
    ASSERT_TRUE(loc);
    EXPECT_EQ(location_offset(*loc), want);
  }
}

// Records larger than the open walk's buffer, and headers straddling its edges.
TEST_F(RecordFile, WalkAcrossBufferEdges) {
  // The first record fills 5 + 262139 = 262144 bytes, so the second header starts exactly there.
  // The following boundaries are 262152, 262158, 662163, 924303, 924308 and 924413.
  std::vector<size_t> sizes = {262139, 3, 1, 400000, 262144 - 9, 0, 100};
  std::string full;
  std::vector<uint64_t> ends = {0};
  for (size_t i = 0; i < sizes.size(); ++i) {
    full += record_bytes(0, payload_of(sizes[i], static_cast<int>(i)));
    ends.push_back(full.size());
  }
  fs::Path p = path();
  // The cuts fall on boundaries, inside headers and inside the last payload. For example, 262146
  // and ends[1] + 4 both leave part of the second header and must fall back to 262144.
  for (size_t cut : {full.size(), full.size() - 1, ends[4] + 2, ends[3] + 1, size_t{262144},
                     size_t{262146}, ends[1] + 4}) {
    write_raw(p, std::string_view(full).substr(0, cut));
    uint64_t want = *std::prev(std::upper_bound(ends.begin(), ends.end(), cut));
    ::testing::internal::CaptureStderr();
    auto f = open(p);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->len(), want) << cut;
    EXPECT_EQ(stdfs::file_size(p), want) << cut;
  }
}

// Only what an interrupted append could leave is cut: a last record cut short with a known flag
// and a length it could have written, or zero bytes. Any other bytes after the last whole
// record are damage: the file stays as it is and the open fails, so the records behind the
// damage are not lost.
TEST_F(RecordFile, DamageIsKeptAndOnlyTornTailsAreCut) {
  const std::string first = record_bytes(0, "first"), second = record_bytes(0, "second"),
                    third = record_bytes(0, "third");
  const std::string good = first + second + third;
  // Pins the sizes behind the literal offsets in the table: the records start at 0, 10 and 21, and
  // the file ends at 31.
  ASSERT_EQ(good.size(), 31u);
  // Overwrites the four length bytes that follow the flag at `at` and leaves the file size as it
  // was. With length 0 at offset 10 the walk goes on at 15, where it meets the "s" of "second",
  // 0x73, as a flag.
  auto with_length = [&](size_t at, uint32_t n) {
    std::string b = good;
    std::string le;
    append_le<uint32_t>(le, n);
    b.replace(at + 1, 4, le);
    return b;
  };
  auto with_flag = [&](size_t at, char flag) {
    std::string b = good;
    b[at] = flag;
    return b;
  };
  struct Case {
    std::string name;
    std::string bytes;
    uint64_t at;         // where the walk stops
    std::string damage;  // empty: a torn tail, cut at `at`
  };
  std::vector<Case> cases = {
      {"length of 2^31-1 in the middle", with_length(10, 0x7fffffff), 10,
       "record length 2147483647 exceeds the 16 MiB limit"},
      {"length of 2^24 on the last record", with_length(21, 1u << 24), 21,
       "record length 16777216 exceeds the 16 MiB limit"},
      {"length 0 lands inside a payload", with_length(10, 0), 15, "unknown record flag 0x73"},
      {"unknown flag in the middle", with_flag(10, '\x07'), 10, "unknown record flag 0x07"},
      {"unknown flag on a header cut short", good + "\x09\x05", 31, "unknown record flag 0x09"},
      {"flags 1 and 2 are known", with_flag(0, '\x02').substr(0, 21) + record_bytes(1, "x"), 27,
       ""},
      {"last record declares more than it holds", with_length(21, 100), 21, ""},
      {"last record declares the largest length", with_length(21, (1u << 24) - 1), 21, ""},
      {"header cut short", good + std::string("\x00\x05\x00", 3), 31, ""},
      {"zero tail", good + std::string(4099, '\0'), 31, ""},
      {"zero tail holding whole empty records", good + std::string(10, '\0'), 31, ""},
  };
  const fs::Path p = path(), torn = path("c.bdat.torn");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(p, c.bytes);
    // A copy from earlier must survive when the open fails or finds nothing to cut, and must be
    // replaced when a tail is cut.
    write_raw(torn, "older copy");
    ::testing::internal::CaptureStderr();
    auto f = DataFile::open(p, nullptr, false);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.damage.empty()) {
      ASSERT_FALSE(f);
      EXPECT_TRUE(is_invalid_data(f.error()));
      EXPECT_EQ(f.error().display(),
                fmt::format("io error: record file {} is damaged at byte {}: {}", p.string(), c.at,
                            c.damage));
      EXPECT_EQ(err, fmt::format("[talvo] {}: damaged record at byte {} ({}, file is {} bytes); "
                                 "not truncating\n",
                                 p.string(), c.at, c.damage, c.bytes.size()));
      EXPECT_EQ(raw(p), c.bytes);
      EXPECT_EQ(raw(torn), "older copy");
      continue;
    }
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ((*f)->len(), c.at);
    EXPECT_EQ(raw(p), c.bytes.substr(0, c.at));
    if (c.at == c.bytes.size()) {  // nothing to cut
      EXPECT_EQ(err, "");
      EXPECT_EQ(raw(torn), "older copy");
    } else {
      EXPECT_EQ(raw(torn), c.bytes.substr(c.at));
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    }
  }
}

// The caller's step before a cut runs once, after the tail is copied aside and while the file
// is still whole; when it fails, the open fails and nothing is cut. Nothing to cut: no call.
TEST_F(RecordFile, StepBeforeTheCut) {
  const std::string bytes = record_bytes(0, "first") + record_bytes(0, "second");
  // Two bytes short of 21 leaves 19: a whole record of 10 bytes and 9 bytes of the second, which
  // is the amount cut_at_open reports.
  const std::string torn_file = bytes.substr(0, bytes.size() - 2);
  const fs::Path p = path();
  for (bool step_fails : {true, false}) {
    SCOPED_TRACE(step_fails);
    write_raw(p, torn_file);
    std::error_code ec;
    stdfs::remove(path("c.bdat.torn"), ec);
    int calls = 0;
    // The step checks the order from the inside: when it runs, the copy already holds the tail and
    // the record file still has its full length.
    const std::function<Result<void>()> step = [&]() -> Result<void> {
      ++calls;
      EXPECT_EQ(raw(p), torn_file);
      EXPECT_EQ(raw(path("c.bdat.torn")), torn_file.substr(10));
      if (step_fails) return fail(EngineError::io_invalid_data("index files stay"));
      return {};
    };
    ::testing::internal::CaptureStderr();
    auto f = DataFile::open(p, nullptr, false, step);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 1);
    if (step_fails) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().display(), "io error: index files stay");
      EXPECT_EQ(raw(p), torn_file);
      EXPECT_EQ(err, "");
    } else {
      ASSERT_TRUE(f) << f.error();
      EXPECT_EQ(raw(p), bytes.substr(0, 10));
      EXPECT_EQ((*f)->cut_at_open(), torn_file.size() - 10);
      EXPECT_NE(err, "");
    }
  }
  write_raw(p, bytes);
  int calls = 0;
  auto f = DataFile::open(p, nullptr, false, [&]() -> Result<void> {
    ++calls;
    return {};
  });
  ASSERT_TRUE(f);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ((*f)->cut_at_open(), 0u);
}

// When the cut tail cannot be copied aside, nothing is cut and the open fails.
TEST_F(RecordFile, TornTailThatCannotBeCopiedIsNotCut) {
  const std::string bytes = record_bytes(0, "first") + record_bytes(0, "sec");
  const fs::Path p = path();
  write_raw(p, bytes.substr(0, bytes.size() - 1));
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  // A failing rename is enough to stop the copy. The open must pass that error on, keep the tail
  // in place and leave nothing under the .torn name.
  ffs->fail_nth(fs::FaultFs::Op::Rename, 1, ENOSPC);
  ::testing::internal::CaptureStderr();
  auto f = DataFile::open(p, nullptr, false);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().get_if<EngineError::Io>()->error.os_code(), ENOSPC);
  EXPECT_EQ(raw(p), bytes.substr(0, bytes.size() - 1));
  EXPECT_FALSE(stdfs::exists(path("c.bdat.torn")));
}

TEST_F(RecordFile, PayloadLengthLimit) {
  auto f = open(path());
  const std::string limit_msg =
      "io error: record exceeds packed offset-index limits (1 TiB file offset / 16 MiB document)";
  // One byte below the limit is the largest payload that fits. The limit itself is already
  // refused, as the loop below shows.
  std::string biggest = payload_of(kRecordPayloadLimit - 1, 5);
  auto loc = record_write(*f, biggest);
  ASSERT_TRUE(loc) << loc.error().display();
  EXPECT_EQ(location_length(*loc), kRecordPayloadLimit - 1);
  EXPECT_EQ(*record_read(*f, *loc), biggest);
  uint64_t end = f->len();
  for (size_t n : {kRecordPayloadLimit, kRecordPayloadLimit + 1}) {
    auto r = record_write(*f, payload_of(n, 6));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_invalid_data(r.error()));
    EXPECT_EQ(r.error().display(), limit_msg);
    // A refused record must move neither the tracked end nor the size on disk, or the next append
    // would land in the wrong place.
    EXPECT_EQ(f->len(), end);
    EXPECT_EQ(stdfs::file_size(path()), end);
  }
  // The limit is on the stored bytes: a large payload that compresses well fits.
  auto zf = open(path("z.bdat"), nullptr, true);
  std::string zeros(kRecordPayloadLimit + 100, '\x80');
  auto z = record_write(*zf, zeros);
  ASSERT_TRUE(z) << z.error().display();
  EXPECT_EQ(*record_read(*zf, *z), zeros);
}

TEST_F(RecordFile, OffsetLimit) {
  auto f = open(path());
  // The limit applies to where a record starts, not to where it ends. This is the last offset that
  // can still be packed.
  const uint64_t last_start = kRecordOffsetLimit - 1;
  {
    auto guard = f->lock_file();
    guard->end = last_start;  // as if the file held 1 TiB of records (sparse on disk)
  }
  auto loc = record_write(*f, "abc");
  ASSERT_TRUE(loc) << loc.error().display();
  EXPECT_EQ(location_offset(*loc), last_start);
  EXPECT_EQ(location_length(*loc), 3u);
  EXPECT_EQ(*record_read(*f, *loc), "abc");
  // The record starts at limit - 1 and takes 5 + 3 bytes, so the end is limit + 7. From there even
  // an empty payload is refused, because its start no longer fits.
  EXPECT_EQ(f->len(), kRecordOffsetLimit + 7);
  uint64_t size = stdfs::file_size(path());
  for (std::string_view p : {std::string_view("x"), std::string_view("")}) {
    auto r = record_write(*f, p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_invalid_data(r.error()));
    EXPECT_EQ(f->len(), kRecordOffsetLimit + 7);
    EXPECT_EQ(stdfs::file_size(path()), size);
  }
  {
    auto guard = f->lock_file();
    // Tests the exact edge: a start equal to the limit is the first one refused.
    guard->end = kRecordOffsetLimit;
    EXPECT_FALSE(record_append(*guard, "y", 0));
  }
}

TEST_F(RecordFile, FailedAppendLeavesFileAtTrackedEnd) {
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  auto f = open(path());
  ASSERT_TRUE(record_write(*f, "one"));
  const uint64_t end = f->len();
  struct Case {
    size_t size;
    uint64_t nth_write;  // small records go out in one write, large ones in two
  };
  for (Case c : {Case{10, 1}, Case{200000, 1}, Case{200000, 2}}) {
    SCOPED_TRACE(c.size);
    // The count starts here, after "one" has been written. With nth_write 2 the first part of the
    // large record is already on disk, so the size check below also proves that it was taken off
    // again.
    ffs->fail_nth(fs::FaultFs::Op::Write, c.nth_write, ENOSPC);
    auto r = record_write(*f, payload_of(c.size, 1));
    ASSERT_FALSE(r);
    const auto* io = r.error().get_if<EngineError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.os_code(), ENOSPC);
    EXPECT_EQ(f->len(), end);
    EXPECT_EQ(stdfs::file_size(path()), end);
    ffs->clear_failures();
  }
  auto next = record_write(*f, "two");
  ASSERT_TRUE(next);
  EXPECT_EQ(location_offset(*next), end);
  f.reset();
  ::testing::internal::CaptureStderr();
  f = open(path());
  // A silent reopen shows that the failed appends left no partial record behind.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(*record_read(*f, *next), "two");
}

TEST_F(RecordFile, TombstoneMarksFlagOnly) {
  auto f = open(path());
  auto a = *record_write(*f, "alpha");
  auto b = *record_write(*f, "beta");
  ASSERT_TRUE(f->sync_and_remap());
  ASSERT_TRUE(record_tombstone(*f, b));
  std::string bytes = raw(path());
  EXPECT_EQ(bytes[0], '\0');
  // The record "beta" starts at 10, after the 10 bytes of "alpha". Its flag byte becomes 1 while
  // the payload stays readable, so skipping tombstoned records is up to the caller.
  EXPECT_EQ(bytes[location_offset(b)], '\x01');
  EXPECT_EQ(*record_read(*f, b), "beta");
  EXPECT_EQ(*record_read_file(*f, b), "beta");
  EXPECT_EQ(*record_read(*f, a), "alpha");
  // A location past the last record is refused and writes nothing.
  auto r = record_tombstone(*f, pack_location(f->len(), 0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_invalid_data(r.error()));
  EXPECT_EQ(raw(path()), bytes);
}

TEST_F(RecordFile, ReadPastEndFails) {
  auto f = open(path());
  auto a = *record_write(*f, "alpha");
  ASSERT_TRUE(f->sync_and_remap());
  // The file is 10 bytes long. The first location claims 100 bytes, the second starts inside the
  // record and would end at 3 + 5 + 4 = 12, and the third starts far past the end.
  for (RecordLocation bad : {pack_location(0, 100), pack_location(location_offset(a) + 3, 4),
                             pack_location(1 << 20, 1)}) {
    auto r = record_read(*f, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<EngineError::Io>());
  }
}

TEST_F(RecordFile, FailedSyncKeepsMap) {
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  auto f = open(path());
  auto a = *record_write(*f, "alpha");
  ffs->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  auto r = f->sync_and_remap();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.os_code(), EIO);
  // The map must not grow when the flush fails. The record is in the file but not yet durable, and
  // the second attempt covers it.
  EXPECT_EQ(f->mapped_len(), 0u);
  ASSERT_TRUE(f->sync_and_remap());
  EXPECT_EQ(f->mapped_len(), f->len());
  EXPECT_EQ(*record_read(*f, a), "alpha");
  // Appends are durable once synced: a power loss keeps them.
  ffs->simulate_power_loss();
  EXPECT_EQ(stdfs::file_size(path()), f->len());
}

// A new record file through a crash at every flush: the records of every `sync_and_remap` that
// returned before the crash are there after it (the file's name was made durable when it was
// created), and the file opens cleanly.
TEST_F(RecordFile, CrashAtEveryFlushKeepsFlushedRecords) {
  // Each pass uses a new file and crashes one flush later. The loop ends with the first pass that
  // completes without reaching its crash point, so it adapts to the number of flushes.
  bool reached_end = false;
  for (uint64_t at = 1; !reached_end; ++at) {
    SCOPED_TRACE(at);
    const fs::Path p = dir_ / fmt::format("c{}.bdat", at);
    std::vector<std::pair<RecordLocation, std::string>> flushed;
    {
      testing::CrashAt crash(at);
      auto run = [&]() -> bool {
        auto f = DataFile::open(p, nullptr, false);
        if (!f) return false;
        std::vector<std::pair<RecordLocation, std::string>> written;
        for (int round = 0; round < 3; ++round) {
          for (int i = 0; i < 3; ++i) {
            // The seeds run from 0 to 8, so the nine payloads differ and a location that returned
            // another record's text would be caught.
            std::string payload = payload_of(50 + 10 * i, round * 3 + i);
            auto loc = record_write(**f, payload);
            if (!loc) return false;
            written.emplace_back(*loc, payload);
          }
          if (!(*f)->sync_and_remap()) return false;
          // Calls may still report success after the simulated crash, so the list is updated just
          // while no crash has happened. It is cumulative: a later sync also vouches for the
          // earlier rounds.
          if (!crash.crashed) flushed = written;
        }
        return true;
      };
      reached_end = run() && !crash.crashed;
    }
    ::testing::internal::CaptureStderr();
    auto f = DataFile::open(p, nullptr, false);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(f) << f.error();
    for (const auto& [loc, payload] : flushed) {
      auto r = record_read(**f, loc);
      ASSERT_TRUE(r) << loc;
      EXPECT_EQ(*r, payload);
    }
    if (reached_end) {
      // Three rounds of three records. This keeps the final pass from succeeding with nothing
      // checked.
      EXPECT_EQ(flushed.size(), 9u);
    }
  }
}

// Readers through the map and the file race appends, tombstones and remaps.
TEST_F(RecordFile, ReadsRaceAppendsAndRemaps) {
  auto key = *EncryptionKey::from_bytes(std::string(32, 'r'));
  auto f = open(path(), key, true);
  // Guards the list, not the record file. Appends, reads and tombstones run outside this lock, so
  // they really overlap.
  std::mutex mu;
  std::vector<std::pair<RecordLocation, std::string>> written;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<uint64_t> reads{0};

  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      std::string p = payload_of(static_cast<size_t>(i % 500 + 1), i);
      auto loc = record_write(*f, p);
      if (!loc) {
        ++failures;
        // Carries on after a failure so that `done` is still set in the end. The other threads
        // loop until then.
        continue;
      }
      std::lock_guard lock(mu);
      // A location is published after its append has returned, so readers do not ask for a record
      // that is still being written.
      written.emplace_back(*loc, std::move(p));
    }
    done = true;
  });
  std::thread remapper([&] {
    while (!done) {
      if (!f->sync_and_remap()) ++failures;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread tombstoner([&] {
    std::mt19937 rng(7);
    while (!done) {
      RecordLocation loc = 0;
      {
        std::lock_guard lock(mu);
        if (written.empty()) continue;
        loc = written[rng() % written.size()].first;
      }
      // The same record may be marked repeatedly. Readers compare payloads alone, so a changed
      // flag must not disturb them.
      if (!record_tombstone(*f, loc)) ++failures;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      while (!done) {
        std::pair<RecordLocation, std::string> item;
        {
          std::lock_guard lock(mu);
          if (written.empty()) continue;
          // Copied under the lock, because a push_back by the writer can move the elements.
          item = written[rng() % written.size()];
        }
        // About a quarter of the reads go to the file and the rest through record_read, while the
        // remapper keeps replacing the map.
        auto r = (rng() % 4 == 0) ? record_read_file(*f, item.first) : record_read(*f, item.first);
        if (!r || *r != item.second) ++failures;
        ++reads;
      }
    });
  }
  // The writer sets `done`, so once it has finished the other threads leave their loops and can be
  // joined.
  writer.join();
  remapper.join();
  tombstoner.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0u);
  ASSERT_TRUE(f->sync_and_remap());
  EXPECT_EQ(f->mapped_len(), f->len());
  // A last pass over the full map checks the records the random picks may have missed.
  for (const auto& [loc, p] : written) ASSERT_EQ(*record_read(*f, loc), p);
}

}  // namespace
}  // namespace talvo
