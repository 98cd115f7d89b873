#include "storage/wal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "crash_child.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// ---- Byte-level builders, written against the format rather than the writer ----------------

std::string header(uint16_t version = 2) {
  std::string h = "TLWA";
  append_le<uint16_t>(h, version);
  append_le<uint16_t>(h, 0);
  return h;
}

std::string payload(uint8_t op, uint64_t tx, uint64_t id, std::string_view doc = {},
                    std::optional<std::pair<uint64_t, uint64_t>> stamp = std::nullopt) {
  std::string p(1, static_cast<char>(op));
  append_le<uint64_t>(p, tx);
  append_le<uint64_t>(p, id);
  if (stamp) {
    append_le<uint64_t>(p, stamp->first);
    append_le<uint64_t>(p, stamp->second);
  }
  p.append(doc);
  return p;
}

std::string frame(std::string_view p, std::optional<uint32_t> crc = std::nullopt,
                  std::optional<uint32_t> len = std::nullopt) {
  std::string f;
  append_le<uint32_t>(f, crc.value_or(crc32_ieee(p)));
  append_le<uint32_t>(f, len.value_or(static_cast<uint32_t>(p.size())));
  f.append(p);
  return f;
}

EncryptionKeyPtr make_key(char fill) {
  auto k = EncryptionKey::from_bytes(std::string(32, fill));
  EXPECT_TRUE(k.has_value());
  return k ? *k : nullptr;
}

class WalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fs::install(nullptr);
    unsetenv("TALVO_WAL_SEGMENT_BYTES");
  }

  fs::Path live() const { return dir_ / "orders.wal"; }

  void write_raw(const fs::Path& p, std::string_view bytes) {
    ASSERT_TRUE(fs::write_file_durable(p, bytes).has_value());
  }
  std::string read_raw(const fs::Path& p) {
    auto s = fs::read_file(p);
    EXPECT_TRUE(s.has_value()) << p;
    return s ? *s : std::string();
  }
  // The live log's frames, without the zeros written ahead of its appends (anything but zeros
  // after the last whole frame stays, and fails the comparison).
  std::string live_bytes() {
    std::string b = read_raw(live());
    size_t at = b.starts_with(kWalMagic) ? kWalHeaderBytes : 0;
    while (at < b.size()) {
      if (b.find_first_not_of('\0', at) == std::string::npos) return b.substr(0, at);
      if (b.size() - at < kWalFrameHeaderBytes) break;
      at += kWalFrameHeaderBytes + load_le<uint32_t>(b.data() + at + 4);
    }
    return b;
  }
  Wal open_wal(EncryptionKeyPtr key = nullptr) {
    auto w = Wal::open(live(), std::move(key));
    EXPECT_TRUE(w.has_value()) << w.error();
    return std::move(*w);
  }
  std::vector<WalEntry> read_all(Wal& w) {
    auto e = w.read_entries();
    EXPECT_TRUE(e.has_value());
    return e ? *e : std::vector<WalEntry>{};
  }
  std::vector<WalEntry> read_file(const fs::Path& p, EncryptionKeyPtr key = nullptr) {
    auto w = Wal::open(p, std::move(key));
    EXPECT_TRUE(w.has_value()) << w.error();
    if (!w) return {};
    return read_all(*w);
  }

  testing::TempDir dir_;
};

WalEntry entry(WalOp op, uint64_t gsn = 0, uint64_t wall = 0) { return {std::move(op), gsn, wall}; }

// ---- Format and round trip ---------------------------------------------------------------

TEST_F(WalTest, WritesTheDocumentedBytes) {
  Wal w = open_wal();
  EXPECT_EQ(w.header_state(), WalHeaderState::Empty);
  std::vector<WalOp> ops = {WalOp::insert(5, "abc", 7), WalOp::remove(9)};
  ASSERT_TRUE(w.append_batch(ops, true).has_value());
  EXPECT_EQ(w.header_state(), WalHeaderState::Header);
  EXPECT_EQ(live_bytes(), header() + frame(payload(1, 7, 5, "abc")) + frame(payload(3, 0, 9)));
  EXPECT_EQ(wal_frame(payload(2, 1, 2, "z")), frame(payload(2, 1, 2, "z")));
  EXPECT_EQ(w.written(), 1u);
  EXPECT_EQ(w.synced(), 1u);
}

// Commit marks: written as documented (never sealed), left out of the records, read back apart
// with their stamp; a mark whose body is not one id ends the log like any damage.
TEST_F(WalTest, CommitMarksAreFramesOfTheirOwn) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    std::filesystem::remove(live());
    EncryptionKeyPtr key = sealed ? make_key('k') : nullptr;
    Wal w = open_wal(key);
    ASSERT_TRUE(w.append_batch(
        std::vector<WalOp>{WalOp::insert(5, "abc", 7), WalOp::mark(7, 2, 4)}, true));
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::mark(0, 0, 7)}, true));
    std::string body;
    append_le<uint64_t>(body, 4);
    const std::string bytes = live_bytes();
    const std::string mark = frame(payload(0x4D, 7, 2, body));
    EXPECT_NE(bytes.find(mark), std::string::npos);
    EXPECT_EQ(read_file(live(), key), std::vector<WalEntry>{entry(WalOp::insert(5, "abc", 7))});
    EXPECT_EQ(wal_read_commit_trace(live()).value().marks,
              (std::vector<WalMark>{{7, 2, 4, 0}, {0, 0, 7, 0}}));
  }
  EXPECT_EQ(wal_read_commit_trace(dir_ / "missing.wal").value().marks, std::vector<WalMark>{});

  std::string body;
  append_le<uint64_t>(body, 4);
  write_raw(live(), header() + frame(payload(0xCD, 7, 2, body, std::pair{11, 12})) +
                        frame(payload(0x4D, 8, 2, "1234567")) + frame(payload(1, 8, 1, "x")));
  EXPECT_EQ(wal_read_commit_trace(live()).value().marks, (std::vector<WalMark>{{7, 2, 4, 11}}));
  CaptureStderr();
  EXPECT_EQ(read_file(live()), std::vector<WalEntry>{});
  EXPECT_NE(GetCapturedStderr().find("malformed commit mark"), std::string::npos);
}

TEST_F(WalTest, RoundTripsBatchesAcrossReopen) {
  std::vector<WalOp> all;
  {
    Wal w = open_wal();
    std::vector<WalOp> b1 = {WalOp::insert(1, "doc-1"), WalOp::insert(2, std::string(70000, 'x'))};
    std::vector<WalOp> b2 = {WalOp::update(1, "doc-1b", 44), WalOp::remove(2, 44)};
    ASSERT_TRUE(w.append_batch(b1, false).has_value());
    ASSERT_TRUE(w.append_batch(b2, true).has_value());
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{}, true).has_value());  // nothing at all
    EXPECT_EQ(w.written(), 2u);
    all = b1;
    all.insert(all.end(), b2.begin(), b2.end());
  }
  Wal w = open_wal();
  EXPECT_EQ(w.header_state(), WalHeaderState::Header);
  auto ops = w.replay();
  ASSERT_TRUE(ops.has_value());
  EXPECT_EQ(*ops, all);
  for (const auto& e : read_all(w)) {
    EXPECT_EQ(e.gsn, 0u);
    EXPECT_EQ(e.wall_clock, 0u);
  }
}

TEST_F(WalTest, DeleteIgnoresDocumentBytes) {
  Wal w = open_wal();
  WalOp del = WalOp::remove(3);
  del.doc = "ignored";
  ASSERT_TRUE(w.append_batch({del}, false).has_value());
  EXPECT_EQ(live_bytes(), header() + frame(payload(3, 0, 3)));
}

TEST_F(WalTest, SealsDocumentsWithAKey) {
  auto key = make_key('k');
  {
    Wal w = open_wal(key);
    std::vector<WalOp> ops = {WalOp::insert(1, "secret-document"), WalOp::remove(1)};
    ASSERT_TRUE(w.append_batch(ops, true).has_value());
  }
  std::string raw = live_bytes();
  EXPECT_EQ(raw.find("secret-document"), std::string::npos);
  // The sealed form is 28 bytes longer than the document.
  EXPECT_EQ(raw.size(), 8 + (8 + 17 + 15 + 28) + (8 + 17));

  auto plain = read_file(live(), key);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].op, WalOp::insert(1, "secret-document"));
  EXPECT_EQ(plain[1].op, WalOp::remove(1));
  // Without the key the sealed bytes come back as they are.
  auto sealed = read_file(live());
  ASSERT_EQ(sealed.size(), 2u);
  EXPECT_EQ(sealed[0].op.doc.size(), 15u + 28u);
  // Under another key not one sealed record opens: the read fails with the decryption error
  // (a log read with the wrong key must not look like a shorter log), and since the key is the
  // problem and not the log, no copy is taken and nothing is reported as damage.
  CaptureStderr();
  auto other = Wal::open(live(), make_key('o'));
  ASSERT_TRUE(other.has_value());
  auto refused = other->read_entries();
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "decryption error: the encryption key does not open the log " + live().string());
  EXPECT_FALSE(std::filesystem::exists(live().string() + ".corrupt"));
  EXPECT_EQ(live_bytes(), raw);
}

// A batch large enough to be sealed on the work pool (frames built in place, in parallel) reads
// back as the same operations in the same order, each frame where the one before it ends.
TEST_F(WalTest, LargeSealedBatchReadsBackInOrder) {
  auto key = make_key('k');
  std::vector<WalOp> ops;
  size_t doc_bytes = 0;
  for (uint64_t i = 1; i <= 400; ++i) {
    if (i % 7 == 0) {
      ops.push_back(WalOp::remove(i - 1, i));
      continue;
    }
    std::string doc(200 + i % 50, static_cast<char>('a' + i % 26));
    doc_bytes += doc.size();
    ops.push_back(WalOp::insert(i, std::move(doc)));
  }
  {
    Wal w = open_wal(key);
    ASSERT_TRUE(w.append_batch(ops, true).has_value());
  }
  size_t inserts = 0;
  for (const WalOp& op : ops) inserts += op.kind == WalOpKind::Insert ? 1 : 0;
  EXPECT_EQ(live_bytes().size(), 8 + ops.size() * (8 + 17) + doc_bytes + inserts * 28);
  auto back = read_file(live(), key);
  ASSERT_EQ(back.size(), ops.size());
  for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(back[i].op, ops[i]) << i;
}

// ---- Damaged files -----------------------------------------------------------------------

// The line that names the copy of a log whose replay stopped `at` bytes into its `size`.
std::string kept_line(const fs::Path& copy, uint64_t size, uint64_t at) {
  return fmt::format(
      "[wal] {} bytes from offset {} on were not replayed; kept a copy of the log as {}\n",
      size - at, at, copy.string());
}

TEST_F(WalTest, DamagedFilesReplayThePrefixWithExactDiagnostics) {
  const std::string f1 = frame(payload(1, 0, 1, "one"));
  const std::string f2 = frame(payload(2, 0, 1, "two"));
  const std::string f3 = frame(payload(3, 0, 1));
  const std::vector<WalEntry> e1 = {entry(WalOp::insert(1, "one"))};
  const std::vector<WalEntry> e12 = {entry(WalOp::insert(1, "one")),
                                     entry(WalOp::update(1, "two"))};
  const uint64_t off2 = 8 + f1.size();
  const std::string bad_crc_p = payload(2, 0, 1, "two");
  const uint32_t good = crc32_ieee(bad_crc_p);
  const uint32_t bad = 0x0000abcd;
  ASSERT_NE(good, bad);

  struct Case {
    std::string name;
    std::string bytes;
    EncryptionKeyPtr key;
    std::vector<WalEntry> want;
    // The reader's line when it stops before the end of the file (then the whole file is kept
    // in a copy, named on the next line), and where it stops; empty when it reads to the end.
    std::string stop;
    uint64_t stop_at = 0;
    // A checksummed record that does not open under the key fails the read.
    bool unsealable = false;
  };
  auto key = make_key('k');
  auto sealed = crypto_seal(*key, "sealed-doc");
  ASSERT_TRUE(sealed.has_value());
  std::string tampered = *sealed;
  tampered[14] ^= 1;
  auto tamper_error = crypto_open(*key, tampered);
  ASSERT_FALSE(tamper_error.has_value());
  const std::string good_seal = frame(payload(1, 0, 2, *sealed));
  const std::string bad_seal = frame(payload(1, 0, 1, tampered));

  std::vector<Case> cases = {
      {"empty", "", nullptr, {}, ""},
      {"header only", header(), nullptr, {}, ""},
      {"truncated header", header() + f1 + f2.substr(0, 5), nullptr, e1,
       fmt::format("[wal] truncated frame header at offset {}: 5 of 8 bytes, stopping replay (1 "
                   "entries recovered)\n",
                   off2),
       off2},
      {"truncated payload", header() + f1 + f2.substr(0, 8) + "tw", nullptr, e1,
       fmt::format("[wal] truncated payload at offset {} (need {} bytes, file has 2), stopping "
                   "replay\n",
                   off2, f2.size() - 8),
       off2},
      {"frame header without payload",
       header() + f1.substr(0, 8),
       nullptr,
       {},
       fmt::format("[wal] truncated payload at offset 8 (need {} bytes, file has 0), stopping "
                   "replay\n",
                   f1.size() - 8),
       8},
      {"crc mismatch", header() + f1 + frame(bad_crc_p, bad), nullptr, e1,
       fmt::format("[wal] CRC mismatch at offset {}: stored=0x0000abcd computed={:#010x}, "
                   "stopping replay (1 entries recovered)\n",
                   off2, good),
       off2},
      {"short payload", header() + f1 + frame(std::string(16, '\x01')), nullptr, e1,
       fmt::format("[wal] short payload at offset {}: 16 bytes, a record needs at least 17, "
                   "stopping replay (1 entries recovered)\n",
                   off2),
       off2},
      {"short stamped payload", header() + f1 + frame(payload(0x81, 0, 1, "abcdefghijklmno")),
       nullptr, e1,
       fmt::format("[wal] short payload at offset {}: 32 bytes, a stamped record needs at least "
                   "33, stopping replay (1 entries recovered)\n",
                   off2),
       off2},
      {"unknown op", header() + f1 + frame(payload(4, 0, 1, "four")), nullptr, e1,
       fmt::format("[wal] unknown operation at offset {}: byte 0x04, stopping replay (1 entries "
                   "recovered)\n",
                   off2),
       off2},
      {"unknown stamped op", header() + f1 + frame(payload(0x80, 0, 1, {}, {{1, 2}})), nullptr, e1,
       fmt::format("[wal] unknown operation at offset {}: byte 0x80, stopping replay (1 entries "
                   "recovered)\n",
                   off2),
       off2},
      {"delete with trailing bytes",
       header() + frame(payload(3, 9, 4, "tail")),
       nullptr,
       {entry(WalOp::remove(4, 9))},
       ""},
      {"stamped records",
       header() + frame(payload(0x81, 0, 1, "one", {{10, 1700000000000000}})) +
           frame(payload(0x83, 0, 1, {}, {{11, 1700000000000001}})),
       nullptr,
       {entry(WalOp::insert(1, "one"), 10, 1700000000000000),
        entry(WalOp::remove(1), 11, 1700000000000001)},
       ""},
      {"sealed record",
       header() + frame(payload(1, 0, 1, *sealed)),
       key,
       {entry(WalOp::insert(1, "sealed-doc"))},
       ""},
      // A seal that fails among seals that open is damage: kept in a copy, and the read fails.
      {"bad seal after a good one",
       header() + f3 + good_seal + bad_seal,
       key,
       {},
       fmt::format("[wal] record that does not open under the log's key at offset {}: {}, "
                   "stopping replay (2 entries recovered)\n",
                   8 + f3.size() + good_seal.size(), tamper_error.error().display()),
       8 + f3.size() + good_seal.size(),
       true},
      {"bad seal before a good one",
       header() + bad_seal + f3 + good_seal,
       key,
       {},
       fmt::format("[wal] record that does not open under the log's key at offset 8: {}, "
                   "stopping replay (0 entries recovered)\n",
                   tamper_error.error().display()),
       8,
       true},
      // Not one seal opens: the key is the problem; the read fails quietly and takes no copy.
      {"no seal opens", header() + f3 + bad_seal + bad_seal, key, {}, "", 0, true},
      {"legacy header-less file", f1 + f2, nullptr, e12, ""},
      {"legacy file of 5 bytes",
       "TLWA\x01",
       nullptr,
       {},
       "[wal] truncated frame header at offset 0: 5 of 8 bytes, stopping replay (0 entries "
       "recovered)\n",
       0},
      {"legacy crc mismatch at 0",
       frame(bad_crc_p, bad),
       nullptr,
       {},
       fmt::format("[wal] CRC mismatch at offset 0: stored=0x0000abcd computed={:#010x}, "
                   "stopping replay (0 entries recovered)\n",
                   good),
       0},
  };
  const fs::Path copy = dir_ / "orders.wal.corrupt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(live(), c.bytes);
    std::filesystem::remove(copy);
    auto w = Wal::open(live(), c.key);
    ASSERT_TRUE(w.has_value()) << w.error();
    CaptureStderr();
    auto got = w->read_entries();
    std::string err = GetCapturedStderr();
    if (c.unsealable) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is<EngineError::Decryption>());
      // A key problem says so; damage fails with the seal's own error.
      const bool key_problem =
          got.error().display().find("does not open the log") != std::string::npos;
      EXPECT_EQ(key_problem, c.stop.empty()) << got.error();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
    if (c.stop.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_FALSE(std::filesystem::exists(copy));
      continue;
    }
    EXPECT_EQ(err, c.stop + kept_line(copy, c.bytes.size(), c.stop_at));
    EXPECT_EQ(read_raw(copy), c.bytes);
  }
}

// However the log ends after a whole first frame, the frame is replayed and every byte after it
// is kept in a copy of the whole log before anything may empty it: a torn last append cannot be
// told from damage. When the copy cannot be written, the read fails and the log stays as it was.
TEST_F(WalTest, EveryTailAfterAValidFrameIsKeptBeforeTheLogIsEmptied) {
  const std::string f1 = frame(payload(1, 0, 1, "one"));
  const std::string p2 = payload(2, 0, 1, "two");
  const std::string f2 = frame(p2);
  const uint64_t off2 = 8 + f1.size();
  const std::string entries_1 = ", stopping replay (1 entries recovered)\n";
  struct Case {
    std::string name;
    std::string tail;
    std::string stop;
  };
  const std::vector<Case> cases = {
      {"bad checksum on the last frame", frame(p2, crc32_ieee(p2) ^ 1),
       fmt::format("[wal] CRC mismatch at offset {}: stored={:#010x} computed={:#010x}", off2,
                   crc32_ieee(p2) ^ 1, crc32_ieee(p2)) +
           entries_1},
      {"frame header with no payload", f2.substr(0, 8),
       fmt::format("[wal] truncated payload at offset {} (need 20 bytes, file has 0), stopping "
                   "replay\n",
                   off2)},
      {"payload one byte short", f2.substr(0, f2.size() - 1),
       fmt::format("[wal] truncated payload at offset {} (need 20 bytes, file has 19), stopping "
                   "replay\n",
                   off2)},
      {"fragment of 5 bytes", f2.substr(0, 5),
       fmt::format("[wal] truncated frame header at offset {}: 5 of 8 bytes", off2) + entries_1},
      {"fragment of 7 bytes", f2.substr(0, 7),
       fmt::format("[wal] truncated frame header at offset {}: 7 of 8 bytes", off2) + entries_1},
      {"checksummed payload of 16 bytes", frame(p2.substr(0, 16)),
       fmt::format("[wal] short payload at offset {}: 16 bytes, a record needs at least 17", off2) +
           entries_1},
  };
  const fs::Path copy = dir_ / "orders.wal.corrupt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = header() + f1 + c.tail;
    {
      SCOPED_TRACE("copy kept");
      write_raw(live(), bytes);
      write_raw(copy, "an older copy");
      Wal w = open_wal();
      CaptureStderr();
      auto got = w.read_entries();
      std::string err = GetCapturedStderr();
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, std::vector<WalEntry>{entry(WalOp::insert(1, "one"))});
      EXPECT_EQ(err, c.stop + kept_line(copy, bytes.size(), off2));
      EXPECT_EQ(read_raw(copy), bytes);
      // The checkpoint that follows a replay empties the log; the copy stays.
      ASSERT_TRUE(w.truncate().has_value());
      EXPECT_EQ(live_bytes(), "");
      EXPECT_EQ(read_raw(copy), bytes);
    }
    {
      SCOPED_TRACE("copy failed");
      write_raw(live(), bytes);
      std::filesystem::remove(copy);
      Wal w = open_wal();
      auto fault = std::make_shared<fs::FaultFs>();
      fs::install(fault);
      fault->fail_nth(fs::FaultFs::Op::Write, 1, ENOSPC);
      CaptureStderr();
      auto got = w.read_entries();
      std::string err = GetCapturedStderr();
      fs::install(nullptr);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().get_if<EngineError::Io>()->error.os_code(), ENOSPC);
      EXPECT_TRUE(err.starts_with(
          c.stop + fmt::format("[wal] {} bytes from offset {} on were not replayed; could not "
                               "keep a copy of the log as {}: ",
                               bytes.size() - off2, off2, copy.string())))
          << err;
      EXPECT_EQ(live_bytes(), bytes);
      EXPECT_FALSE(std::filesystem::exists(copy));
    }
  }
}

TEST_F(WalTest, HeaderStatesAtOpen) {
  struct Case {
    std::string bytes;
    WalHeaderState want;
  };
  std::vector<Case> cases = {
      {"", WalHeaderState::Empty},
      {"T", WalHeaderState::Legacy},
      {std::string("TLWA\x01\x00\x00", 7), WalHeaderState::Legacy},
      {std::string("TLWB\x01\x00\x00\x00", 8), WalHeaderState::Legacy},
      {header(), WalHeaderState::Header},
      {header() + "xyz", WalHeaderState::Header},
      {std::string("TLWA\x01\x00\xff\xff", 8), WalHeaderState::Header},  // reserved: ignored
  };
  for (const auto& c : cases) {
    write_raw(live(), c.bytes);
    EXPECT_EQ(open_wal().header_state(), c.want) << c.bytes.size();
  }
}

TEST_F(WalTest, UnsupportedVersionFailsToOpen) {
  for (const uint16_t version : {uint16_t{0}, uint16_t{4}}) {
    write_raw(live(), header(version) + frame(payload(1, 0, 1, "x")));
    auto w = Wal::open(live());
    ASSERT_FALSE(w.has_value());
    const auto* io = w.error().get_if<EngineError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind(), IoError::Kind::InvalidData);
    EXPECT_EQ(w.error().display(),
              fmt::format("io error: unsupported WAL format version {} at {}; this binary "
                          "understands versions 1 to 3",
                          version, live().string()));
    // Nothing of the file is touched.
    EXPECT_EQ(read_raw(live()), header(version) + frame(payload(1, 0, 1, "x")));
  }
}

// A version 1 log reads as before; before anything is appended to it, its header says version 2
// on stable storage, so that a build that reads only version 1 refuses it rather than cutting it
// at the first record it does not know.
TEST_F(WalTest, VersionOneLogIsRaisedBeforeItsFirstAppend) {
  const std::string records = frame(payload(1, 0, 1, "a")) + frame(payload(1, 5, 2, "b"));
  write_raw(live(), header(1) + records);
  auto faults = std::make_shared<fs::FaultFs>();
  fs::install(faults);
  Wal w = open_wal();
  EXPECT_EQ(w.version(), 1);
  EXPECT_EQ(read_all(w).size(), 2u);
  EXPECT_EQ(read_raw(live()), header(1) + records);
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::mark(0, 0, 5)}, false).has_value());
  EXPECT_EQ(w.version(), 2);
  // The mark was not flushed; the new header was.
  faults->simulate_power_loss();
  fs::install(nullptr);
  EXPECT_EQ(read_raw(live()).substr(0, kWalHeaderBytes + records.size()), header(2) + records);
  EXPECT_EQ(read_file(live()).size(), 2u);
}

// A torn append at the end of a log: an opening that appends first keeps the log in its copy and
// cuts it back to its readable frames, so that the appended mark is read back; a clean log is
// left as it is.
TEST_F(WalTest, DamagedTailIsCutBeforeAnAppend) {
  std::string body;
  append_le<uint64_t>(body, 4);
  const std::string good =
      header() + frame(payload(1, 4, 1, "a")) + frame(payload(0x4D, 4, 2, body));
  struct Case {
    const char* name;
    std::string tail;
    bool cut;
  };
  const Case cases[] = {
      {"clean", "", false},
      {"zeros written ahead", std::string(64, '\0'), false},
      {"torn frame", frame(payload(1, 5, 2, "bbbb"), 0xdeadbeef), true},
      {"length past the end", frame(payload(1, 5, 2, "b"), std::nullopt, 1000), true},
      {"torn frame, then zeros", frame(payload(1, 5, 2, "b"), 1) + std::string(32, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "orders.wal.corrupt");
    write_raw(live(), good + c.tail);
    Wal w = open_wal();
    CaptureStderr();
    auto cut = w.cut_damaged_tail();
    GetCapturedStderr();
    ASSERT_TRUE(cut.has_value()) << cut.error();
    EXPECT_EQ(*cut, c.cut);
    EXPECT_EQ(std::filesystem::exists(dir_ / "orders.wal.corrupt"), c.cut);
    if (c.cut) {
      EXPECT_EQ(read_raw(dir_ / "orders.wal.corrupt"), good + c.tail);
      EXPECT_EQ(read_raw(live()), good);
    }
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::mark(0, 0, 4)}, true).has_value());
    EXPECT_EQ(wal_read_commit_trace(live()).value().marks,
              (std::vector<WalMark>{{4, 2, 4, 0}, {0, 0, 4, 0}}));
  }
}

// What a log says of its transactions: records followed by their own mark are whole in it; a
// revoking mark or another transaction's mark does not close them.
TEST_F(WalTest, CommitTraceNamesTransactionsWithoutTheirMark) {
  std::string body;
  append_le<uint64_t>(body, 0);
  const auto mark = [&](uint64_t tx, uint64_t logs) {
    return frame(payload(0x4D, tx, logs, body));
  };
  write_raw(live(), header() + frame(payload(1, 3, 1, "a")) + mark(3, 2) +
                        frame(payload(0x81, 4, 2, "b", std::pair{7, 70})) + mark(5, 1) +
                        frame(payload(0x81, 6, 3, "c", std::pair{9, 90})) +
                        mark(6, UINT64_MAX) + frame(payload(1, 0, 4, "d")) +
                        frame(payload(1, kWalVoidTxId, 5, "e")) + frame(payload(1, 3, 6, "f")));
  auto trace = wal_read_commit_trace(live());
  ASSERT_TRUE(trace.has_value());
  EXPECT_EQ(trace->version, 2);
  EXPECT_EQ(trace->marks.size(), 3u);
  EXPECT_EQ(trace->unmarked,
            (std::vector<std::pair<uint64_t, uint64_t>>{{4, 7}, {6, 9}, {3, 0}}));
  write_raw(live(), header(1) + frame(payload(1, 3, 1, "a")));
  EXPECT_EQ(wal_read_commit_trace(live()).value().version, 1);
}

TEST_F(WalTest, LegacyLogGainsAHeaderAtItsFirstCheckpoint) {
  write_raw(live(), std::string("\x01\x02\x03\x04\x05", 5));
  Wal w = open_wal();
  EXPECT_EQ(w.header_state(), WalHeaderState::Legacy);
  CaptureStderr();
  EXPECT_TRUE(read_all(w).empty());
  GetCapturedStderr();
  // Five bytes that are no frame were not replayed: they are kept before the checkpoint.
  EXPECT_EQ(read_raw(dir_ / "orders.wal.corrupt"), std::string("\x01\x02\x03\x04\x05", 5));
  ASSERT_TRUE(w.truncate().has_value());
  EXPECT_EQ(w.header_state(), WalHeaderState::Empty);
  std::vector<WalOp> ops = {WalOp::insert(1, "a")};
  ASSERT_TRUE(w.append_batch(ops, false).has_value());
  EXPECT_EQ(live_bytes(), header() + frame(payload(1, 0, 1, "a")));

  // A legacy log with records keeps appending without a header and reads back whole.
  write_raw(live(), frame(payload(1, 0, 1, "a")));
  Wal l = open_wal();
  ASSERT_TRUE(l.append_batch(std::vector<WalOp>{WalOp::remove(1)}, false).has_value());
  EXPECT_EQ(live_bytes(), frame(payload(1, 0, 1, "a")) + frame(payload(3, 0, 1)));
  EXPECT_EQ(read_all(l).size(), 2u);
}

TEST_F(WalTest, DamageBeforeLaterRecordsKeepsACopyOfTheLog) {
  const std::string f1 = frame(payload(1, 0, 1, "one"));
  const std::string f3 = frame(payload(1, 0, 3, "three"));
  const std::string bad_p = payload(1, 0, 2, "two");
  const uint64_t off2 = 8 + f1.size();
  struct Case {
    std::string name;
    std::string damaged;  // the frame at off2
    std::string first_line;
  };
  std::vector<Case> cases = {
      {"crc mismatch", frame(bad_p, 0x12345678),
       fmt::format("[wal] CRC mismatch at offset {}: stored=0x12345678 computed={:#010x}, "
                   "stopping replay (1 entries recovered)\n",
                   off2, crc32_ieee(bad_p))},
      {"unknown op", frame(payload(9, 0, 2, "two")),
       fmt::format("[wal] unknown operation at offset {}: byte 0x09, stopping replay (1 entries "
                   "recovered)\n",
                   off2)},
      {"short payload", frame("0123456789"),
       fmt::format("[wal] short payload at offset {}: 10 bytes, a record needs at least 17, "
                   "stopping replay (1 entries recovered)\n",
                   off2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An older copy is replaced.
    write_raw(dir_ / "orders.wal.corrupt", "old");
    const std::string bytes = header() + f1 + c.damaged + f3;
    write_raw(live(), bytes);
    Wal w = open_wal();
    CaptureStderr();
    auto got = w.read_entries();
    std::string err = GetCapturedStderr();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(err,
              c.first_line +
                  fmt::format("[wal] {} bytes from offset {} on were not replayed; kept a "
                              "copy of the log as {}\n",
                              bytes.size() - off2, off2, (dir_ / "orders.wal.corrupt").string()));
    EXPECT_EQ(read_raw(dir_ / "orders.wal.corrupt"), bytes);
    // The checkpoint empties the live log; the copy is what is left to recover by hand.
    ASSERT_TRUE(w.truncate().has_value());
    EXPECT_EQ(read_raw(dir_ / "orders.wal.corrupt"), bytes);
    // The copy is not mistaken for a rotated file.
    EXPECT_TRUE(wal_list_rotated(live()).empty());
  }
}

// A frame whose declared end lies past the file stops the replay there, whether or not whole
// frames follow it (a torn last append and a damaged length look alike), and what was not
// replayed is kept before the checkpoint can empty the log.
TEST_F(WalTest, LengthRunningPastTheEndStopsTheReplayAndKeepsTheRest) {
  const std::string f[3] = {frame(payload(1, 0, 1, "first")), frame(payload(1, 0, 2, "second")),
                            frame(payload(3, 0, 3))};
  const std::vector<WalEntry> e = {entry(WalOp::insert(1, "first")),
                                   entry(WalOp::insert(2, "second")), entry(WalOp::remove(3))};
  auto with_high_length = [&](int i) {
    std::string b = header();
    for (int k = 0; k < 3; ++k) {
      std::string fr = f[k];
      if (k == i) fr[7] = static_cast<char>(fr[7] | 0x01);  // length |= 0x01000000
      b += fr;
    }
    return b;
  };
  const uint64_t off[3] = {8, 8 + f[0].size(), 8 + f[0].size() + f[1].size()};
  struct Case {
    std::string name;
    std::string bytes;
    size_t replayed;
  };
  std::vector<Case> cases = {
      {"first of three", with_high_length(0), 0},
      {"second of three", with_high_length(1), 1},
      {"last of three", with_high_length(2), 2},
      {"last cut short", header() + f[0] + f[1] + f[2].substr(0, 20), 2},
      {"zeros, then a frame", header() + f[0] + std::string(30, '\0') + f[2], 1},
  };
  const fs::Path copy = dir_ / "orders.wal.corrupt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(live(), c.bytes);
    std::filesystem::remove(copy);
    Wal w = open_wal();
    CaptureStderr();
    auto got = w.read_entries();
    std::string err = GetCapturedStderr();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::vector<WalEntry>(e.begin(), e.begin() + c.replayed));
    EXPECT_EQ(read_raw(copy), c.bytes);
    EXPECT_TRUE(err.ends_with(kept_line(copy, c.bytes.size(), off[c.replayed]))) << err;
    // The checkpoint empties the live log; the copy stays.
    ASSERT_TRUE(w.truncate().has_value());
    EXPECT_EQ(read_raw(copy), c.bytes);
  }
}

// Appends write zeros ahead of them and overwrite those in place, so that most flushes record no
// new file length. Zeros after the last frame are therefore a clean end, not damage: nothing is
// reported or copied, and a reopened log appends over them, never after them. A rotated file keeps
// its frames only.
TEST_F(WalTest, ZerosAfterTheLastFrameAreWrittenAheadOfTheAppends) {
  const std::string f0 = frame(payload(1, 0, 1, "first")), f1 = frame(payload(1, 0, 2, "second"));
  write_raw(live(), header() + f0 + f1 + std::string(100, '\0'));
  const fs::Path copy = dir_ / "orders.wal.corrupt";
  {
    Wal w = open_wal();
    CaptureStderr();
    auto got = w.read_entries();
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<WalEntry>{entry(WalOp::insert(1, "first")),
                                           entry(WalOp::insert(2, "second"))}));
    EXPECT_FALSE(std::filesystem::exists(copy));
    ASSERT_TRUE(w.append_batch({WalOp::insert(3, "third")}, true).has_value());
  }
  const std::string f2 = frame(payload(1, 0, 3, "third"));
  EXPECT_EQ(live_bytes(), header() + f0 + f1 + f2);

  Wal w = open_wal();
  std::string frames = header() + f0 + f1 + f2;
  // Past the 100 zeros: a new stretch is written ahead.
  const std::string big(200, 'x');
  ASSERT_TRUE(w.append_batch({WalOp::insert(4, big)}, true).has_value());
  frames += frame(payload(1, 0, 4, big));
  const uint64_t length = std::filesystem::file_size(live());
  EXPECT_GT(length, frames.size() + 1000);
  for (uint64_t id = 5; id < 40; ++id) {
    ASSERT_TRUE(w.append_batch({WalOp::insert(id, "more")}, true).has_value());
    frames += frame(payload(1, 0, id, "more"));
  }
  EXPECT_EQ(std::filesystem::file_size(live()), length);  // overwritten in place
  EXPECT_EQ(live_bytes(), frames);
  EXPECT_EQ(read_all(w).size(), 39u);

  ASSERT_TRUE(w.rotate().has_value());
  EXPECT_EQ(read_raw(wal_rotated_path(live(), 0)), frames);
  EXPECT_FALSE(std::filesystem::exists(copy));
}

// A batch too large for the zeros to pay (its flush would carry them too, and each of its bytes
// would reach the disk twice) extends the file instead; small batches after it write zeros ahead
// again. Read back, and reopened, the log is the same either way.
TEST_F(WalTest, ALargeBatchExtendsTheLogWithoutZerosAhead) {
  const std::string large(200 * 1024, 'L');
  std::string frames = header();
  {
    Wal w = open_wal();
    ASSERT_TRUE(w.append_batch({WalOp::insert(1, "small")}, true).has_value());
    frames += frame(payload(1, 0, 1, "small"));
    EXPECT_GT(std::filesystem::file_size(live()), frames.size()) << "no zeros ahead of a small one";
    ASSERT_TRUE(w.append_batch({WalOp::insert(2, large)}, true).has_value());
    frames += frame(payload(1, 0, 2, large));
    EXPECT_EQ(read_raw(live()), frames) << "the large batch left zeros after it";
    ASSERT_TRUE(w.append_batch({WalOp::insert(3, "after")}, true).has_value());
    frames += frame(payload(1, 0, 3, "after"));
    EXPECT_GT(std::filesystem::file_size(live()), frames.size());
    EXPECT_EQ(live_bytes(), frames);
  }
  // Longer than the zeros after "after" (about as long as the log was then).
  const std::string larger(500 * 1024, 'M');
  Wal w = open_wal();
  ASSERT_TRUE(w.append_batch({WalOp::insert(4, larger)}, true).has_value());
  frames += frame(payload(1, 0, 4, larger));
  EXPECT_EQ(read_raw(live()), frames) << "a reopened log appends over its zeros, then extends";
  EXPECT_EQ(read_all(w), (std::vector<WalEntry>{
                             entry(WalOp::insert(1, "small")), entry(WalOp::insert(2, large)),
                             entry(WalOp::insert(3, "after")), entry(WalOp::insert(4, larger))}));
}

// A gate whose reads fail over one byte range, to reach the reader's failed-read paths.
class FailingReadFs : public fs::FileSystem {
 public:
  FailingReadFs(uint64_t from, uint64_t to) : from_(from), to_(to) {}
  Result<size_t> pread(int fd, void* buf, size_t len, uint64_t offset) override {
    if (offset < to_ && offset + len > from_) return fail(EngineError::io_errno(EIO));
    return FileSystem::pread(fd, buf, len, offset);
  }

 private:
  uint64_t from_, to_;
};

// A read that fails stops the replay. What was not read must be kept before the log may be
// emptied: when the copy cannot be read either, the read fails rather than let a checkpoint run.
TEST_F(WalTest, FailedReadsStopTheReplay) {
  const std::string f1 = frame(payload(1, 0, 1, "one"));
  const std::string f2 = frame(payload(1, 0, 2, "two"));
  const uint64_t off2 = 8 + f1.size();
  // The gate names the file a failed read was about.
  const std::string eio = EngineError(IoError::from_errno(EIO).about(live().string())).display();
  struct Case {
    std::string name;
    std::string bytes;
    uint64_t from, to;
    // Where the replay stops and the line saying why.
    uint64_t stop_at;
    std::string first_line;
  };
  std::vector<Case> cases = {
      {"frame header", header() + f1 + f2 + f1, off2, off2 + 8, off2,
       fmt::format("[wal] unreadable frame header at offset {}: {}, stopping replay (1 entries "
                   "recovered)\n",
                   off2, eio)},
      {"payload", header() + f1 + f2 + f1, off2 + 8, off2 + 9, off2,
       fmt::format("[wal] unreadable payload at offset {}: {}, stopping replay (1 entries "
                   "recovered)\n",
                   off2, eio)},
      {"legacy first header", f1, 0, 8, 0,
       fmt::format("[wal] unreadable frame header at offset 0: {}, stopping replay (0 entries "
                   "recovered)\n",
                   eio)},
  };
  const fs::Path copy = dir_ / "orders.wal.corrupt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::install(nullptr);
    write_raw(live(), c.bytes);
    Wal w = open_wal();
    fs::install(std::make_shared<FailingReadFs>(c.from, c.to));
    CaptureStderr();
    auto got = w.read_entries();
    std::string err = GetCapturedStderr();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().get_if<EngineError::Io>()->error.os_code(), EIO);
    EXPECT_TRUE(err.starts_with(c.first_line +
                                fmt::format("[wal] {} bytes from offset {} on were not replayed; "
                                            "could not keep a copy of the log as {}: ",
                                            c.bytes.size() - c.stop_at, c.stop_at, copy.string())))
        << err;
    EXPECT_FALSE(std::filesystem::exists(copy));
  }
}

// ---- Recycling -----------------------------------------------------------------------------

// A recycled file's header and the zero frame header that ends its frames.
std::string recycled_header(uint32_t salt) {
  std::string h = header(3);
  append_le<uint32_t>(h, salt);
  append_le<uint32_t>(h, 0);
  return h;
}

std::string salted_frame(std::string_view p, uint32_t salt) {
  return frame(p, crc32_ieee(p) ^ salt);
}

const std::string kEnd(kWalFrameHeaderBytes, '\0');

// The file keeps its length; the next frames go over the older ones under the next salt and
// end with a zero frame header; the records read back, then and after an opening, are only the
// new ones, with no diagnostic and no copy. Emptying returns to version 2.
TEST_F(WalTest, RecycledFileWritesTheDocumentedBytes) {
  {
    Wal w = open_wal();
    std::vector<WalOp> old_ops;
    for (uint64_t i = 1; i <= 20; ++i) old_ops.push_back(WalOp::insert(i, std::string(30, 'o')));
    ASSERT_TRUE(w.append_batch(old_ops, true));
    const std::string before = read_raw(live());
    ASSERT_TRUE(w.recycle());
    EXPECT_EQ(w.version(), kWalRecycledVersion);
    EXPECT_EQ(w.frames_start(), kWalRecycledHeaderBytes);
    EXPECT_EQ(w.live_bytes(), kWalRecycledHeaderBytes);
    std::string after = read_raw(live());
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, 24), recycled_header(1) + kEnd);
    EXPECT_EQ(after.substr(24), before.substr(24));
    EXPECT_TRUE(read_all(w).empty());

    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(7, "new", 3)}, true));
    const std::string one = salted_frame(payload(1, 3, 7, "new"), 1);
    after = read_raw(live());
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, 24 + one.size()), recycled_header(1) + one + kEnd);
    EXPECT_EQ(w.live_bytes(), kWalRecycledHeaderBytes + one.size());
    EXPECT_EQ(wal_frames_end(live()).value(), kWalRecycledHeaderBytes + one.size());
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::remove(8)}, true));
    CaptureStderr();
    EXPECT_EQ(read_all(w),
              (std::vector<WalEntry>{entry(WalOp::insert(7, "new", 3)), entry(WalOp::remove(8))}));
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  CaptureStderr();
  {
    Wal w = open_wal();
    EXPECT_EQ(w.version(), kWalRecycledVersion);
    EXPECT_EQ(read_all(w),
              (std::vector<WalEntry>{entry(WalOp::insert(7, "new", 3)), entry(WalOp::remove(8))}));
    // Appends after an opening go on where the frames end.
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::remove(9)}, true));
    EXPECT_EQ(read_all(w).size(), 3u);
    ASSERT_TRUE(w.recycle());
    EXPECT_EQ(read_raw(live()).substr(0, 24), recycled_header(2) + kEnd);
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::remove(10)}, true));
    EXPECT_EQ(read_all(w), (std::vector<WalEntry>{entry(WalOp::remove(10))}));
    EXPECT_EQ(wal_read_commit_trace(live())->version, kWalRecycledVersion);
    EXPECT_TRUE(wal_read_stamp_reach(live())->all_stamped == false);
    ASSERT_TRUE(w.truncate());
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::remove(11)}, true));
    EXPECT_EQ(live_bytes(), header() + frame(payload(3, 0, 11)));
  }
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(live().string() + ".corrupt"));
}

// Recycling empties the file by truncation instead where it cannot or should not keep it: a file
// too short for the recycled header, and one that a burst made more than twice as long as the
// log it holds.
TEST_F(WalTest, RecyclingEmptiesFilesItShouldNotKeep) {
  Wal w = open_wal();
  ASSERT_TRUE(w.recycle());  // nothing written yet
  EXPECT_EQ(read_raw(live()), "");
  ASSERT_TRUE(
      w.append_batch(std::vector<WalOp>{WalOp::insert(1, std::string(3 << 20, 'b'))}, true));
  ASSERT_TRUE(w.recycle());
  EXPECT_EQ(w.version(), kWalRecycledVersion);
  EXPECT_GT(read_raw(live()).size(), size_t{3} << 20);
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(2, "small")}, true));
  ASSERT_TRUE(w.recycle());
  EXPECT_EQ(read_raw(live()), "");
  EXPECT_EQ(w.version(), kWalVersion);
}

// A retraction in a recycled file voids the records under the file's salt.
TEST_F(WalTest, RetractionInARecycledFile) {
  Wal w = open_wal();
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(1, std::string(100, 'x'))}, true));
  ASSERT_TRUE(w.recycle());
  WalBatchPlace placed;
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(2, "two")}, true, &placed));
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(3, "three")}, true));
  ASSERT_TRUE(w.retract(placed));
  const auto entries = read_file(live());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].op.tx_id, kWalVoidTxId);
  EXPECT_EQ(entries[1].op, WalOp::insert(3, "three"));
}

// A power loss while a recycled file is written over, with the writes torn (a prefix of them
// kept, or random pages of them): what reads back is the acknowledged batch, then a prefix of the
// unacknowledged one, and never a frame of before the recycling, although the older frames lie
// exactly where the new ones start (equal sizes, pages starting at frame boundaries).
TEST_F(WalTest, PowerLossNeverReadsAFrameFromBeforeTheRecycling) {
  // One frame up to offset 4096, then frames of 64 bytes, in both generations.
  auto record = [](uint64_t id, size_t frame_bytes) {
    return WalOp::insert(id, std::string(frame_bytes - kWalFrameHeaderBytes - kWalPayloadMin, 'd'));
  };
  size_t stale_reads = 0;
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE(seed);
    testing::TempDir dir;
    const fs::Path path = dir / "c.wal";
    auto fault = std::make_shared<fs::FaultFs>();
    fs::install(fault);
    std::vector<WalOp> acknowledged, pending;
    {
      Wal w = *Wal::open(path);
      std::vector<WalOp> old_ops{record(1, 4096 - kWalHeaderBytes)};
      for (uint64_t i = 2; i <= 400; ++i) old_ops.push_back(record(i, 64));
      ASSERT_TRUE(w.append_batch(old_ops, true));
      ASSERT_TRUE(w.recycle());
      acknowledged.push_back(record(1001, 4096 - kWalRecycledHeaderBytes));
      for (uint64_t i = 1002; i <= 1020; ++i) acknowledged.push_back(record(i, 64));
      ASSERT_TRUE(w.append_batch(acknowledged, true));
      for (uint64_t i = 1021; i <= 1300; ++i) pending.push_back(record(i, 64));
      ASSERT_TRUE(w.append_batch(pending, false));
    }
    fault->tear_unflushed_writes(seed);
    fault->simulate_power_loss();
    fs::install(nullptr);
    CaptureStderr();
    const auto entries = read_file(path);
    GetCapturedStderr();
    ASSERT_GE(entries.size(), acknowledged.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const WalOp& want =
          i < acknowledged.size() ? acknowledged[i] : pending[i - acknowledged.size()];
      if (entries[i].op.doc_id < 1001) ++stale_reads;
      ASSERT_EQ(entries[i].op, want) << "record " << i;
    }
  }
  EXPECT_EQ(stale_reads, 0u);
}

// A rotated file that `remove_rotated` let go of is kept as the spare; the next rotation
// recycles it as the live file, whose records then read back alone, before and after a power
// loss. The spare is no rotated log.
TEST_F(WalTest, RotationRecyclesTheSpare) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  auto batch = [](uint64_t first, uint64_t count) {
    std::vector<WalOp> ops;
    for (uint64_t i = first; i < first + count; ++i) ops.push_back(WalOp::insert(i, "doc"));
    return ops;
  };
  auto entries_of = [](const std::vector<WalOp>& ops) {
    std::vector<WalEntry> out;
    for (const WalOp& op : ops) out.push_back(entry(op));
    return out;
  };
  const fs::Path spare = wal_spare_path(live());
  {
    Wal w = open_wal();
    ASSERT_TRUE(w.append_batch(batch(1, 50), true));
    ASSERT_TRUE(w.rotate());
    ASSERT_TRUE(w.remove_rotated());
    EXPECT_TRUE(std::filesystem::exists(spare));
    EXPECT_EQ(read_raw(wal_rotated_path(live(), 0)), "");
    ASSERT_TRUE(w.append_batch(batch(100, 40), true));
    ASSERT_TRUE(w.rotate());
    EXPECT_FALSE(std::filesystem::exists(spare));
    EXPECT_EQ(w.version(), kWalRecycledVersion);
    ASSERT_TRUE(w.append_batch(batch(200, 5), true));
    EXPECT_EQ(read_all(w), entries_of(batch(200, 5)));
    std::vector<fs::Path> listed;
    for (const auto& [n, path] : wal_list_rotated(live())) listed.push_back(path);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed,
              (std::vector<fs::Path>{wal_rotated_path(live(), 0), wal_rotated_path(live(), 1)}));
  }
  fault->simulate_power_loss();
  fs::install(nullptr);
  CaptureStderr();
  EXPECT_EQ(read_file(live()), entries_of(batch(200, 5)));
  EXPECT_EQ(read_file(wal_rotated_path(live(), 1)), entries_of(batch(100, 40)));
  EXPECT_EQ(GetCapturedStderr(), "");
}

// A spare much longer than the log being rotated out is removed instead of recycled.
TEST_F(WalTest, SpareTooLongForTheLogIsRemoved) {
  Wal w = open_wal();
  ASSERT_TRUE(
      w.append_batch(std::vector<WalOp>{WalOp::insert(1, std::string(3 << 20, 'b'))}, true));
  ASSERT_TRUE(w.rotate());
  ASSERT_TRUE(w.remove_rotated());
  ASSERT_TRUE(std::filesystem::exists(wal_spare_path(live())));
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(2, "small")}, true));
  ASSERT_TRUE(w.rotate());
  EXPECT_FALSE(std::filesystem::exists(wal_spare_path(live())));
  EXPECT_EQ(w.version(), kWalVersion);
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(3, "next")}, true));
  EXPECT_EQ(read_all(w), (std::vector<WalEntry>{entry(WalOp::insert(3, "next"))}));
  // Kept again, then let go of with the rotated files (as a clean close does).
  ASSERT_TRUE(w.rotate());
  ASSERT_TRUE(w.remove_rotated());
  ASSERT_TRUE(std::filesystem::exists(wal_spare_path(live())));
  ASSERT_TRUE(w.remove_rotated(false));
  EXPECT_FALSE(std::filesystem::exists(wal_spare_path(live())));
}

// ---- Rotation and listing ------------------------------------------------------------------

TEST_F(WalTest, RotatedPathsAndListingRules) {
  EXPECT_EQ(wal_rotated_path(live(), 0), dir_ / "orders.wal.0");
  EXPECT_EQ(wal_rotated_path(live(), 12), dir_ / "orders.wal.12");
  EXPECT_EQ(wal_rotated_path("orders.wal", 3), fs::Path("orders.wal.3"));

  auto listed = [&] {
    auto v = wal_list_rotated(live());
    std::map<uint64_t, std::string> m;
    for (auto& [n, p] : v) m[n] = p.filename().string();
    EXPECT_EQ(m.size(), v.size());
    return m;
  };
  for (const char* n : {"orders.wal.2", "orders.wal.x", "orders.wal.1a", "orders.wal.",
                        "orders.wal.+", "orders.wal.-3", "orders.wall.4", "other.wal.5"})
    write_raw(dir_ / n, "");
  // Neither number 0 nor number 1 exists: the folder is not read at all.
  EXPECT_TRUE(listed().empty());

  write_raw(dir_ / "orders.wal.1", "");
  write_raw(dir_ / "orders.wal.+7", "");
  write_raw(dir_ / "orders.wal.18446744073709551615", "");
  write_raw(dir_ / "orders.wal.18446744073709551616", "");
  std::map<uint64_t, std::string> want = {
      {1, "orders.wal.1"},
      {2, "orders.wal.2"},
      {7, "orders.wal.+7"},
      {18446744073709551615u, "orders.wal.18446744073709551615"}};
  EXPECT_EQ(listed(), want);

  std::filesystem::remove(dir_ / "orders.wal.18446744073709551615");
  EXPECT_EQ(open_wal().next_rotation(), 8u);
}

TEST_F(WalTest, RotationNumbersAndRemoval) {
  {
    Wal w = open_wal();
    EXPECT_EQ(w.next_rotation(), 0u);
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(1, "a")}, false).has_value());
    ASSERT_TRUE(w.rotate().has_value());
    EXPECT_EQ(w.header_state(), WalHeaderState::Empty);
    EXPECT_EQ(w.synced(), w.written());
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(2, "b")}, false).has_value());
    ASSERT_TRUE(w.rotate().has_value());
    EXPECT_TRUE(read_all(w).empty());
  }
  EXPECT_EQ(read_file(dir_ / "orders.wal.0"), std::vector<WalEntry>{entry(WalOp::insert(1, "a"))});
  EXPECT_EQ(read_file(dir_ / "orders.wal.1"), std::vector<WalEntry>{entry(WalOp::insert(2, "b"))});
  write_raw(dir_ / "orders.wal.5", "x");

  Wal w = open_wal();
  EXPECT_EQ(w.next_rotation(), 6u);
  ASSERT_TRUE(w.remove_rotated().has_value());
  EXPECT_EQ(read_raw(dir_ / "orders.wal.0"), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "orders.wal.1"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "orders.wal.5"));
  // The empty number 0 keeps the family visible, so the next open numbers on from 1.
  EXPECT_EQ(open_wal().next_rotation(), 1u);

  // Number 0 is made again when only higher numbers were left.
  std::filesystem::remove(dir_ / "orders.wal.0");
  write_raw(dir_ / "orders.wal.1", "y");
  ASSERT_TRUE(open_wal().remove_rotated().has_value());
  EXPECT_EQ(read_raw(dir_ / "orders.wal.0"), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "orders.wal.1"));
  // Nothing rotated: nothing to do, nothing made.
  std::filesystem::remove(dir_ / "orders.wal.0");
  ASSERT_TRUE(open_wal().remove_rotated().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "orders.wal.0"));
}

TEST_F(WalTest, StampedAppendsRotateAtTheSegmentSize) {
  setenv("TALVO_WAL_SEGMENT_BYTES", "1", 1);
  auto gsn = GsnAllocator::open(dir_.path());
  ASSERT_TRUE(gsn.has_value());
  auto alloc = std::make_shared<GsnAllocator>(std::move(*gsn));
  EXPECT_EQ(alloc->segment_bytes(), 1u);

  Wal w = open_wal();
  w.set_allocator(alloc);
  for (uint64_t i = 0; i < 3; ++i) {
    std::vector<WalOp> ops = {WalOp::insert(i, "doc"), WalOp::remove(i)};
    ASSERT_TRUE(w.append_batch(ops, false).has_value());
    EXPECT_EQ(live_bytes(), "");
    EXPECT_EQ(w.next_rotation(), i + 1);
  }
  uint64_t last_gsn = 0;
  for (uint64_t i = 0; i < 3; ++i) {
    auto e = read_file(wal_rotated_path(live(), i));
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].op, WalOp::insert(i, "doc"));
    EXPECT_EQ(e[1].op, WalOp::remove(i));
    for (const auto& x : e) {
      EXPECT_GT(x.gsn, last_gsn);
      last_gsn = x.gsn;
      EXPECT_EQ(std::to_string(x.wall_clock).size(), 16u);
    }
    // Stamped records carry the 0x80 flag.
    EXPECT_EQ(static_cast<uint8_t>(read_raw(wal_rotated_path(live(), i))[16]), 0x81);
  }
  EXPECT_EQ(last_gsn, 6u);

  // Detached, records are plain again and the file stays put.
  w.set_allocator(nullptr);
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::remove(9)}, false).has_value());
  EXPECT_EQ(live_bytes(), header() + frame(payload(3, 0, 9)));
}

TEST_F(WalTest, RotationBelowTheSegmentSizeWaits) {
  setenv("TALVO_WAL_SEGMENT_BYTES", "200", 1);
  auto alloc = std::make_shared<GsnAllocator>(std::move(*GsnAllocator::open(dir_.path())));
  Wal w = open_wal();
  w.set_allocator(alloc);
  // 8 + 8 + 33 + 100 = 149 bytes: below 200.
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(1, std::string(100, 'a'))}, false));
  EXPECT_EQ(w.next_rotation(), 0u);
  // 149 + 141 = 290: at least 200, so this append rotates.
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(2, std::string(100, 'b'))}, false));
  EXPECT_EQ(w.next_rotation(), 1u);
  EXPECT_EQ(read_file(wal_rotated_path(live(), 0)).size(), 2u);
}

// ---- Failures ------------------------------------------------------------------------------

TEST_F(WalTest, FailedWriteLeavesNothingBehind) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  Wal w = open_wal();
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(1, "a")}, true).has_value());
  const std::string before = live_bytes();

  fault->fail_nth(fs::FaultFs::Op::Write, 1, ENOSPC);
  std::vector<WalOp> batch = {WalOp::insert(2, std::string(5000, 'b')), WalOp::remove(1)};
  auto r = w.append_batch(batch, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.os_code(), ENOSPC);
  EXPECT_EQ(live_bytes(), before);
  EXPECT_EQ(w.written(), 1u);

  // The retry is logged once.
  ASSERT_TRUE(w.append_batch(batch, true).has_value());
  EXPECT_EQ(read_all(w).size(), 3u);
}

TEST_F(WalTest, FailedFlushCutsTheBatchBackSoARetryIsNotDuplicated) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  Wal w = open_wal();
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(1, "a")}, true).has_value());
  const std::string before = live_bytes();

  fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  std::vector<WalOp> batch = {WalOp::update(1, "b")};
  auto r = w.append_batch(batch, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.os_code(), EIO);
  EXPECT_EQ(live_bytes(), before);
  EXPECT_EQ(w.written(), 2u);  // numbered, then cut
  EXPECT_EQ(w.synced(), 1u);

  ASSERT_TRUE(w.append_batch(batch, true).has_value());
  EXPECT_EQ(w.replay().value(), (std::vector<WalOp>{WalOp::insert(1, "a"), WalOp::update(1, "b")}));

  // The same when the failed batch was the first one of an empty log.
  ASSERT_TRUE(w.truncate().has_value());
  fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  ASSERT_FALSE(w.append_batch(batch, true).has_value());
  EXPECT_EQ(live_bytes().size(), 8u);
  ASSERT_TRUE(w.append_batch(batch, true).has_value());
  EXPECT_EQ(w.replay().value(), batch);
}

TEST_F(WalTest, FailedRotationAfterALoggedBatchIsOnlyReported) {
  setenv("TALVO_WAL_SEGMENT_BYTES", "1", 1);
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  auto alloc = std::make_shared<GsnAllocator>(std::move(*GsnAllocator::open(dir_.path())));
  Wal w = open_wal();
  w.set_allocator(alloc);

  fault->fail_nth(fs::FaultFs::Op::Rename, 1, EACCES);
  CaptureStderr();
  auto r = w.append_batch(std::vector<WalOp>{WalOp::insert(1, "a")}, true);
  std::string err = GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(err.starts_with("[wal] rotation of " + live().string() + " failed after an append: "))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(read_all(w).size(), 1u);
  EXPECT_EQ(w.written(), 1u);

  // The next append rotates both batches out.
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(2, "b")}, true).has_value());
  auto rotated = wal_list_rotated(live());
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(read_file(rotated[0].second).size(), 2u);
}

// Renames that keep failing: the first failed rotation is reported and each later one waits for
// another segment, so many appends print one line; no attempt takes a number, so once renames
// work again the rotated files are numbered on without a gap and hold every batch.
TEST_F(WalTest, RotationsThatKeepFailingAreReportedOnceAndTakeNoNumber) {
  setenv("TALVO_WAL_SEGMENT_BYTES", "200", 1);
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  auto alloc = std::make_shared<GsnAllocator>(std::move(*GsnAllocator::open(dir_.path())));
  Wal w = open_wal();
  w.set_allocator(alloc);
  // Each append of 8 + 33 + 100 bytes reaches past the segment.
  const auto append = [&](uint64_t id) {
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(id, std::string(100, 'x'))}, true)
                    .has_value());
  };
  append(1);
  append(2);
  ASSERT_EQ(w.next_rotation(), 1u);

  fault->fail_from(fs::FaultFs::Op::Rename, 1, EIO);
  CaptureStderr();
  for (uint64_t id = 3; id < 63; ++id) append(id);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(w.next_rotation(), 1u);
  // Tried again a segment (two appends) further on each time, not at every append.
  EXPECT_LE(fault->count(fs::FaultFs::Op::Rename), 60u / 2 + 1);

  fault->clear_failures();
  for (uint64_t id = 63; w.next_rotation() < 3; ++id) {
    ASSERT_LT(id, 80u);
    append(id);
  }
  std::set<uint64_t> numbers;
  size_t records = 0;
  for (const auto& [n, path] : wal_list_rotated(live())) {
    numbers.insert(n);
    records += read_file(path).size();
  }
  EXPECT_EQ(numbers, (std::set<uint64_t>{0, 1, 2}));
  EXPECT_EQ(records + read_all(w).size(), w.written());
}

TEST_F(WalTest, FailedStampOrSealWritesNothing) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  auto alloc = std::make_shared<GsnAllocator>(std::move(*GsnAllocator::open(dir_.path())));
  Wal w = open_wal();
  w.set_allocator(alloc);
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(1, "a")}, true).has_value());
  const std::string before = live_bytes();
  // Use up the reserved block but one number, then make the next reservation fail.
  while (alloc->next() + 1 < alloc->reserved_limit()) ASSERT_TRUE(alloc->allocate().has_value());
  fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  std::vector<WalOp> batch = {WalOp::insert(2, "b"), WalOp::insert(3, "c")};
  ASSERT_FALSE(w.append_batch(batch, true).has_value());
  EXPECT_EQ(live_bytes(), before);
  EXPECT_EQ(w.written(), 1u);
}

// A batch taken back after its write failed: cut off when it is the last one, voided in place
// when later batches follow (their records stay as they are), so that no replay applies it.
TEST_F(WalTest, RetractCutsTheLastBatchAndVoidsAnEarlierOne) {
  Wal w = open_wal();
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(1, "kept")}, true));
  const std::string before = live_bytes();
  WalBatchPlace second, third;
  ASSERT_TRUE(
      w.append_batch(std::vector<WalOp>{WalOp::insert(2, "two"), WalOp::remove(1)}, true, &second));
  EXPECT_EQ(second.number, 2u);
  EXPECT_EQ(second.start, before.size());
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::update(3, "three")}, false, &third));
  EXPECT_EQ(third.start, second.end);

  // Not the last one: voided in place, the batch after it untouched.
  ASSERT_TRUE(w.retract(second));
  EXPECT_EQ(live_bytes(), before + frame(payload(1, kWalVoidTxId, 2, "two")) +
                                  frame(payload(3, kWalVoidTxId, 1)) +
                                  frame(payload(2, 0, 3, "three")));
  // The last one: cut off.
  ASSERT_TRUE(w.retract(third));
  const std::string voided =
      before + frame(payload(1, kWalVoidTxId, 2, "two")) + frame(payload(3, kWalVoidTxId, 1));
  EXPECT_EQ(live_bytes(), voided);
  // Appends go on where the cut left the file, and the retraction survives a reopen.
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(4, "four")}, true));
  EXPECT_EQ(live_bytes(), voided + frame(payload(1, 0, 4, "four")));
  EXPECT_EQ(read_file(live()).size(), 4u);
}

// The cut and the voided records are flushed: a power loss right after the retraction does not
// bring a flushed batch back.
TEST_F(WalTest, RetractionSurvivesAPowerLoss) {
  for (bool last : {true, false}) {
    SCOPED_TRACE(last ? "cut" : "voided");
    testing::TempDir dir;
    auto fault = std::make_shared<fs::FaultFs>();
    fs::install(fault);
    const fs::Path path = dir / "c.wal";
    {
      Wal w = *Wal::open(path);
      WalBatchPlace placed;
      ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(1, "one")}, true, &placed));
      if (!last) {
        ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(2, "two")}, true));
      }
      ASSERT_TRUE(w.retract(placed));
    }
    fault->simulate_power_loss();
    fs::install(nullptr);
    const auto entries = read_file(path);
    ASSERT_EQ(entries.size(), last ? 0u : 2u);
    if (!last) {
      EXPECT_EQ(entries[0].op.tx_id, kWalVoidTxId);
      EXPECT_EQ(entries[1].op, WalOp::insert(2, "two"));
    }
  }
}

// A batch a failed flush already cut, or a checkpoint emptied, needs nothing; one whose file
// was rotated since is voided in the rotated file.
TEST_F(WalTest, RetractAfterACutACheckpointOrARotation) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  {
    Wal w = open_wal();
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(1, "a")}, true));
    WalBatchPlace cut;
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(2, "b")}, false, &cut));
    fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
    ASSERT_FALSE(w.sync(cut.number));
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(3, "c")}, true));
    const std::string after_cut = live_bytes();
    ASSERT_TRUE(w.retract(cut));
    EXPECT_EQ(live_bytes(), after_cut);

    WalBatchPlace emptied;
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(4, "d")}, true, &emptied));
    ASSERT_TRUE(w.truncate());
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(5, "e")}, true));
    const std::string after_checkpoint = live_bytes();
    ASSERT_TRUE(w.retract(emptied));
    EXPECT_EQ(live_bytes(), after_checkpoint);
  }
  fs::install(nullptr);

  setenv("TALVO_WAL_SEGMENT_BYTES", "1", 1);
  auto alloc = std::make_shared<GsnAllocator>(std::move(*GsnAllocator::open(dir_.path())));
  testing::TempDir dir;
  Wal w = *Wal::open(dir / "r.wal");
  w.set_allocator(alloc);
  WalBatchPlace rotated;
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(6, "f")}, true, &rotated));
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(7, "g")}, true));
  ASSERT_EQ(w.next_rotation(), 2u);  // each append rotated its own file
  ASSERT_TRUE(w.retract(rotated));
  const auto first = read_file(wal_rotated_path(dir / "r.wal", 0));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].op, WalOp::insert(6, "f", kWalVoidTxId));
  EXPECT_EQ(read_file(wal_rotated_path(dir / "r.wal", 1))[0].op, WalOp::insert(7, "g"));
}

// A failed flush whose cut back cannot be flushed either: the batch may come back at a power
// loss, so taking it back fails with the cut's error (its writer then takes no more writes).
TEST_F(WalTest, RetractFailsWhenTheCutOfAFailedFlushCouldNotBeFlushed) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  {
    Wal w = open_wal();
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(1, "a")}, true));
    WalBatchPlace cut;
    fault->fail_from(fs::FaultFs::Op::Fsync, 1, EIO);
    auto r = w.append_batch(std::vector<WalOp>{WalOp::insert(2, "b")}, true, &cut);
    ASSERT_FALSE(r);
    ASSERT_NE(cut.number, 0u);
    auto taken = w.retract(cut);
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().display().find("orders.wal"), std::string::npos) << taken.error().display();
    // A cut that was flushed holds: nothing to take back.
    fault->clear_failures();
    WalBatchPlace held;
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(3, "c")}, false, &held));
    fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
    ASSERT_FALSE(w.sync(held.number));
    EXPECT_TRUE(w.retract(held));
  }
  fs::install(nullptr);
}

TEST_F(WalTest, TruncateEmptiesAndResetsTheHeader) {
  Wal w = open_wal();
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(1, "a")}, false).has_value());
  EXPECT_EQ(w.synced(), 0u);
  ASSERT_TRUE(w.truncate().has_value());
  EXPECT_EQ(live_bytes(), "");
  EXPECT_EQ(w.synced(), 1u);
  EXPECT_TRUE(read_all(w).empty());
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(2, "b")}, false).has_value());
  EXPECT_EQ(live_bytes(), header() + frame(payload(1, 0, 2, "b")));

  // A failed flush still leaves the state matching the now empty file.
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  ASSERT_FALSE(w.truncate().has_value());
  ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(3, "c")}, false).has_value());
  EXPECT_EQ(read_all(w), std::vector<WalEntry>{entry(WalOp::insert(3, "c"))});
}

TEST_F(WalTest, OpenCreatesMissingFolders) {
  auto w = Wal::open(dir_ / "a" / "b" / "c.wal");
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a" / "b" / "c.wal"));
  write_raw(dir_ / "file", "");
  EXPECT_FALSE(Wal::open(dir_ / "file" / "x.wal").has_value());
}

// ---- Durability ----------------------------------------------------------------------------

TEST_F(WalTest, SyncedBatchesSurviveAPowerLoss) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  {
    Wal w = open_wal();
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(1, "a")}, true).has_value());
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(2, "b")}, false).has_value());
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(3, "c")}, false).has_value());
    ASSERT_TRUE(w.sync().has_value());
    EXPECT_EQ(w.synced(), 3u);
    ASSERT_TRUE(w.append_batch(std::vector<WalOp>{WalOp::insert(4, "d")}, false).has_value());
    fault->simulate_power_loss();
  }
  Wal w = open_wal();
  auto ops = w.replay();
  ASSERT_TRUE(ops.has_value());
  EXPECT_EQ(*ops, (std::vector<WalOp>{WalOp::insert(1, "a"), WalOp::insert(2, "b"),
                                      WalOp::insert(3, "c")}));
}

TEST_F(WalTest, SyncFailsWhenTheFlushFails) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  Wal w = open_wal();
  const uint64_t flushes = fault->count(fs::FaultFs::Op::Fsync);
  EXPECT_TRUE(w.sync().has_value());  // nothing written: no flush
  EXPECT_EQ(fault->count(fs::FaultFs::Op::Fsync), flushes);
  auto one = w.append_batch(std::vector<WalOp>{WalOp::insert(1, "a")}, false);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, 1u);
  fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  EXPECT_FALSE(w.sync().has_value());
  EXPECT_EQ(w.synced(), 0u);
  // The batch was cut from the file: no later flush can make it durable.
  EXPECT_EQ(live_bytes(), header());
  EXPECT_FALSE(w.sync(*one).has_value());
  auto two = w.append_batch(std::vector<WalOp>{WalOp::insert(2, "b")}, false);
  ASSERT_TRUE(two.has_value());
  EXPECT_TRUE(w.sync(*two).has_value());
  EXPECT_FALSE(w.sync(*one).has_value());
  EXPECT_EQ(w.synced(), 2u);
  EXPECT_EQ(w.replay().value(), std::vector<WalOp>{WalOp::insert(2, "b")});
}

// Group commit: threads that need their batches durable while a flush is in flight wait for it,
// then one flush covers all of them. When the shared flush fails, every batch it was to cover
// (and every batch appended before its failure) fails and is cut from the file; batches made
// durable before it, and those appended after, do not fail.
TEST_F(WalTest, GroupFlushSharesOneFlushAndItsFailure) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  Wal w = open_wal();
  auto durable = w.append_batch({WalOp::insert(1, "durable")}, true);
  ASSERT_TRUE(durable.has_value());

  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    const uint64_t before = w.written();
    std::vector<std::thread> joiners;
    std::atomic<int> failed{0}, succeeded{0};
    std::optional<uint64_t> unflagged;
    bool once = false;
    // Inside the leader's flush: two threads append with the flag and a third without; all of
    // them are in the file before the flush returns.
    fault->on_fsync([&] {
      if (once) return;
      once = true;
      for (uint64_t id : {11, 12})
        joiners.emplace_back([&, id] {
          auto r = w.append_batch({WalOp::insert(id + (fails ? 10 : 0), "joiner")}, true);
          (r ? succeeded : failed)++;
        });
      unflagged = w.append_batch({WalOp::insert(fails ? 23 : 13, "unflagged")}, false).value();
      while (w.written() < before + 4) std::this_thread::yield();
      // Let the joiners reach their wait (the outcome does not depend on it, the flush count does).
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    const uint64_t flushes = fault->count(fs::FaultFs::Op::Fsync);
    if (fails) fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
    auto leader = w.append_batch({WalOp::insert(fails ? 20 : 10, "leader")}, true);
    for (auto& t : joiners) t.join();
    fault->on_fsync(nullptr);
    ASSERT_TRUE(unflagged.has_value());
    if (!fails) {
      ASSERT_TRUE(leader.has_value());
      EXPECT_EQ(succeeded.load(), 2);
      EXPECT_TRUE(w.sync(*unflagged).has_value());
      // The leader's flush, then one flush for the three batches that arrived during it.
      EXPECT_EQ(fault->count(fs::FaultFs::Op::Fsync) - flushes, 2u);
      continue;
    }
    ASSERT_FALSE(leader.has_value());
    EXPECT_EQ(leader.error().get_if<EngineError::Io>()->error.os_code(), EIO);
    EXPECT_EQ(failed.load(), 2);
    EXPECT_FALSE(w.sync(*unflagged).has_value());
    EXPECT_TRUE(w.sync(*durable).has_value());
    // None other: a batch appended afterwards is acknowledged, and the earlier ones stay.
    auto after = w.append_batch({WalOp::insert(30, "after")}, true);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(w.sync(*unflagged).has_value());
    fault->simulate_power_loss();
    std::vector<uint64_t> ids;
    auto ops = w.replay();
    ASSERT_TRUE(ops.has_value());
    for (const auto& op : *ops) ids.push_back(op.doc_id);
    std::sort(ids.begin() + 1, ids.begin() + 5);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 10, 11, 12, 13, 30}));
  }
}

TEST_F(WalTest, ConcurrentAppendersReplayEveryBatchOnce) {
  constexpr uint64_t kThreads = 8, kEach = 150;
  {
    Wal w = open_wal();
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (uint64_t t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (uint64_t i = 0; i < kEach; ++i) {
          uint64_t id = t * 1000 + i;
          // Half the threads flush per append, half group-commit through sync().
          bool flag = t % 2 == 0;
          auto r = w.append_batch(std::vector<WalOp>{WalOp::insert(id, std::to_string(id))}, flag);
          if (!r || (!flag && !w.sync())) failures++;
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(w.written(), kThreads * kEach);
    EXPECT_EQ(w.synced(), kThreads * kEach);
  }
  Wal w = open_wal();
  auto ops = w.replay();
  ASSERT_TRUE(ops.has_value());
  ASSERT_EQ(ops->size(), kThreads * kEach);
  std::map<uint64_t, uint64_t> last_of_thread;
  std::set<uint64_t> seen;
  for (const auto& op : *ops) {
    EXPECT_EQ(op.doc, std::to_string(op.doc_id));
    EXPECT_TRUE(seen.insert(op.doc_id).second) << op.doc_id;
    // Each thread's batches appear in the order it appended them.
    uint64_t t = op.doc_id / 1000;
    if (last_of_thread.contains(t)) {
      EXPECT_GT(op.doc_id, last_of_thread[t]);
    }
    last_of_thread[t] = op.doc_id;
  }
}

// ---- Power loss through the gate's model of stable storage ---------------------------------

using testing::CrashAt;
using testing::CrashChild;

// What a collection replays: the rotated files in ascending number, then the live file.
std::vector<WalEntry> replay_family(const fs::Path& live) {
  auto rotated = wal_list_rotated(live);
  std::sort(rotated.begin(), rotated.end());
  std::vector<fs::Path> files;
  for (const auto& [n, p] : rotated) files.push_back(p);
  if (std::filesystem::exists(live)) files.push_back(live);
  std::vector<WalEntry> out;
  CaptureStderr();
  for (const auto& f : files) {
    auto w = Wal::open(f);
    EXPECT_TRUE(w.has_value()) << w.error();
    if (!w) continue;
    auto e = w->read_entries();
    EXPECT_TRUE(e.has_value());
    if (e) out.insert(out.end(), e->begin(), e->end());
  }
  GetCapturedStderr();
  return out;
}

// Every acknowledged id replays exactly once, no id twice, and ids come in the order written.
void expect_acknowledged_once(const std::vector<WalEntry>& entries,
                              const std::set<uint64_t>& acked) {
  std::map<uint64_t, int> count;
  uint64_t last = 0;
  for (const auto& e : entries) {
    count[e.op.doc_id]++;
    EXPECT_GT(e.op.doc_id, last);
    last = e.op.doc_id;
  }
  for (uint64_t id : acked) EXPECT_EQ(count[id], 1) << "acknowledged id " << id;
}

// A new database's log, stamped and rotating every second batch: the crash lands on every
// flush in turn, including those that make the new "_gsn", the new live file and each rotation
// durable.
TEST_F(WalTest, CrashAtEveryFlushKeepsAcknowledgedBatchesThroughRotations) {
  setenv("TALVO_WAL_SEGMENT_BYTES", "250", 1);
  bool reached_end = false;
  for (uint64_t at = 1; !reached_end; ++at) {
    SCOPED_TRACE(at);
    testing::TempDir dir;
    const fs::Path live = dir / "db" / "orders.wal";
    ASSERT_TRUE(fs::create_dirs(dir / "db"));
    std::set<uint64_t> acked;
    {
      CrashAt crash(at);
      auto run = [&]() -> bool {
        auto g = GsnAllocator::open(dir / "db");
        if (!g) return false;
        auto w = Wal::open(live);
        if (!w) return false;
        w->set_allocator(std::make_shared<GsnAllocator>(std::move(*g)));
        for (uint64_t id = 1; id <= 12; id += 2) {
          std::vector<WalOp> ops = {WalOp::insert(id, std::string(40, 'a')),
                                    WalOp::update(id + 1, std::string(30, 'b'))};
          // Odd batches flush as they go, even ones through the group flush.
          bool flag = id % 4 == 1;
          CaptureStderr();  // a failed rotation is reported
          bool ok = w->append_batch(ops, flag).has_value() && (flag || w->sync().has_value());
          GetCapturedStderr();
          if (!ok) return false;
          if (!crash.crashed) acked.insert({id, id + 1});
        }
        return true;
      };
      reached_end = run() && !crash.crashed;
    }
    auto entries = replay_family(live);
    expect_acknowledged_once(entries, acked);
    // Numbers stay above every stamp that reached the disk.
    uint64_t top = 0;
    for (const auto& e : entries) top = std::max(top, e.gsn);
    if (std::filesystem::exists(dir / "db" / "_gsn")) {
      auto g = GsnAllocator::open(dir / "db");
      ASSERT_TRUE(g.has_value()) << g.error();
      EXPECT_GT(g->allocate()->gsn, top);
    } else {
      EXPECT_EQ(top, 0u) << "stamped records outlived the sequence file";
    }
    if (reached_end) {
      EXPECT_EQ(acked.size(), 12u);
      EXPECT_GT(wal_list_rotated(live).size(), 2u);
    }
  }
}

// The checkpoint after a replay: once `remove_rotated` or `truncate` has returned, the records
// they dropped never replay again, whatever flush the crash lands on; batches logged after the
// checkpoint are kept when acknowledged.
TEST_F(WalTest, CrashAtEveryFlushOfACheckpoint) {
  bool reached_end = false;
  for (uint64_t at = 1; !reached_end; ++at) {
    SCOPED_TRACE(at);
    testing::TempDir dir;
    const fs::Path live = dir / "orders.wal";
    {
      auto w = Wal::open(live);
      ASSERT_TRUE(w.has_value());
      for (uint64_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(w->append_batch({WalOp::insert(id, "old")}, true).has_value());
        ASSERT_TRUE(w->rotate().has_value());
      }
      ASSERT_TRUE(w->append_batch({WalOp::insert(4, "old-live")}, true).has_value());
    }
    bool removed = false, truncated = false;
    std::set<uint64_t> acked;
    {
      CrashAt crash(at);
      auto run = [&]() -> bool {
        auto w = Wal::open(live);
        if (!w) return false;
        if (!w->remove_rotated()) return false;
        removed = !crash.crashed;
        if (!w->truncate()) return false;
        truncated = !crash.crashed;
        for (uint64_t id = 10; id < 13; ++id) {
          if (!w->append_batch({WalOp::insert(id, "new")}, true)) return false;
          if (!crash.crashed) acked.insert(id);
        }
        return true;
      };
      reached_end = run() && !crash.crashed;
    }
    auto entries = replay_family(live);
    std::set<uint64_t> seen;
    for (const auto& e : entries) seen.insert(e.op.doc_id);
    if (removed) {
      EXPECT_FALSE(seen.contains(1) || seen.contains(2) || seen.contains(3));
    }
    if (truncated) {
      EXPECT_FALSE(seen.contains(4));
    }
    expect_acknowledged_once(entries, acked);
    if (reached_end) {
      EXPECT_EQ(seen, (std::set<uint64_t>{10, 11, 12}));
    }
  }
}

// A folder flush that fails after a rotation leaves the new live file's name pending: the next
// acknowledgement must wait for a folder flush that succeeds.
TEST_F(WalTest, FailedFolderFlushAfterARotationHoldsBackLaterAcknowledgements) {
  setenv("TALVO_WAL_SEGMENT_BYTES", "1", 1);
  auto alloc = std::make_shared<GsnAllocator>(std::move(*GsnAllocator::open(dir_.path())));
  Wal w = open_wal();
  w.set_allocator(alloc);
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  // The rotation's flush of the old file (which makes the batch durable), then its folder flush
  // fails.
  fault->fail_nth(fs::FaultFs::Op::Fsync, 2, EIO);
  CaptureStderr();
  ASSERT_TRUE(w.append_batch({WalOp::insert(1, "a")}, true).has_value());
  EXPECT_TRUE(GetCapturedStderr().starts_with("[wal] rotation of "));
  w.set_allocator(nullptr);  // no more rotations: batches stay in the new live file
  // Its flush succeeds, the folder flush fails again: not acknowledged.
  fault->fail_nth(fs::FaultFs::Op::Fsync, 2, EIO);
  ASSERT_FALSE(w.append_batch({WalOp::insert(2, "b")}, true).has_value());
  ASSERT_TRUE(w.append_batch({WalOp::insert(3, "c")}, false).has_value());
  fault->fail_nth(fs::FaultFs::Op::Fsync, 2, EIO);
  ASSERT_FALSE(w.sync().has_value());
  ASSERT_TRUE(w.append_batch({WalOp::insert(4, "d")}, true).has_value());
  fault->simulate_power_loss();
  fs::install(nullptr);
  auto entries = replay_family(live());
  std::vector<uint64_t> ids;
  for (const auto& e : entries) ids.push_back(e.op.doc_id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 4}));
}

// Several threads append, half flushing each batch, half through the group flush, until a crash
// lands on a flush in the middle; every batch acknowledged before it replays exactly once.
TEST_F(WalTest, CrashDuringConcurrentAppendsKeepsAcknowledgedBatches) {
  constexpr uint64_t kThreads = 4, kEach = 60;
  for (uint64_t at : {3, 15, 40}) {
    SCOPED_TRACE(at);
    testing::TempDir dir;
    const fs::Path live = dir / "orders.wal";
    std::mutex mu;
    std::set<uint64_t> acked;
    {
      CrashAt crash(at);
      auto w = Wal::open(live);
      ASSERT_TRUE(w.has_value());
      std::vector<std::thread> ts;
      for (uint64_t t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
          for (uint64_t i = 0; i < kEach; ++i) {
            uint64_t id = (t + 1) * 1000 + i;
            bool flag = t % 2 == 0;
            auto n = w->append_batch({WalOp::insert(id, std::to_string(id))}, flag);
            if (!n) return;
            if (!flag && !w->sync(*n)) return;
            std::lock_guard lk(mu);
            if (!crash.crashed) acked.insert(id);
          }
        });
      for (auto& t : ts) t.join();
      ASSERT_TRUE(crash.crashed.load());
    }
    std::map<uint64_t, int> count;
    for (const auto& e : replay_family(live)) count[e.op.doc_id]++;
    for (const auto& [id, n] : count) EXPECT_EQ(n, 1) << id;
    for (uint64_t id : acked) EXPECT_EQ(count[id], 1) << "acknowledged id " << id;
  }
}

// A child appends synced batches and reports each acknowledged one through a pipe; it is killed
// at a random moment. Every acknowledged batch must replay exactly once, and nothing may replay
// twice. With `stamped`, the child stamps its records and rotates the live file every 64 KiB,
// so kills also land inside rotations; the log is then read as a collection reads it: rotated
// files in ascending number, then the live file.
void crash_rounds(const fs::Path& dir, bool stamped) {
  const fs::Path live = dir / "orders.wal";
  std::mt19937_64 rng(std::random_device{}());
  uint64_t base = 1, last_gsn = 0;
  size_t total_acked = 0, rotated_files = 0;
  for (int round = 0; round < 10; ++round) {
    CrashChild child([&](int fd) {
      auto w = Wal::open(live);
      if (!w) ::_exit(2);
      if (stamped) {
        setenv("TALVO_WAL_SEGMENT_BYTES", "65536", 1);
        auto g = GsnAllocator::open(dir);
        if (!g) ::_exit(5);
        w->set_allocator(std::make_shared<GsnAllocator>(std::move(*g)));
      }
      std::mt19937_64 crng(base);
      for (uint64_t id = base;;) {
        size_t n = 1 + crng() % 4;
        std::vector<WalOp> ops;
        for (size_t k = 0; k < n; ++k)
          ops.push_back(WalOp::insert(id + k, std::string(crng() % 40000, char('a' + k))));
        if (!w->append_batch(ops, true)) ::_exit(3);
        uint64_t ack[2] = {id, n};
        if (::write(fd, ack, sizeof ack) != sizeof ack) ::_exit(4);
        id += n;
      }
    });
    ASSERT_TRUE(child.started());
    std::vector<std::pair<uint64_t, uint64_t>> acked;
    uint64_t ack[2];
    // Kill at a random moment once the child is under way.
    if (child.read(ack)) acked.emplace_back(ack[0], ack[1]);
    const int status = child.kill_after(std::chrono::microseconds(rng() % 50000));
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    while (child.read(ack)) acked.emplace_back(ack[0], ack[1]);

    auto rotated = wal_list_rotated(live);
    std::sort(rotated.begin(), rotated.end());
    std::vector<fs::Path> files;
    for (const auto& [n, p] : rotated) files.push_back(p);
    files.push_back(live);
    rotated_files += rotated.size();
    std::vector<WalEntry> entries;
    for (const auto& f : files) {
      fs::Path copy = f;
      copy += ".corrupt";
      std::filesystem::remove(copy);
      // A kill inside a rotation can leave no live file: the open makes an empty one.
      auto w = Wal::open(f);
      ASSERT_TRUE(w.has_value()) << w.error();
      auto read = fs::read_file(f);
      ASSERT_TRUE(read.has_value()) << f;
      const std::string bytes = std::move(*read);
      CaptureStderr();  // a torn tail is reported
      auto e = w->read_entries();
      GetCapturedStderr();
      ASSERT_TRUE(e.has_value());
      // A kill inside a write can leave a torn last frame: whatever the replay stopped short of
      // is kept whole in the copy, and nothing is copied when it read to the end.
      uint64_t end = w->header_state() == WalHeaderState::Header ? kWalHeaderBytes : 0;
      for (const auto& x : *e)
        end += kWalFrameHeaderBytes + (x.gsn ? kWalStampedPayloadMin : kWalPayloadMin) +
               x.op.doc.size();
      // Zeros after the last frame were written ahead of the appends: a clean end.
      if (end < bytes.size() && bytes.find_first_not_of('\0', end) != std::string::npos)
        EXPECT_EQ(fs::read_file(copy).value_or("<no copy>"), bytes) << f;
      else
        EXPECT_FALSE(std::filesystem::exists(copy)) << f;
      entries.insert(entries.end(), e->begin(), e->end());
    }
    std::map<uint64_t, int> count;
    for (const auto& e : entries) count[e.op.doc_id]++;
    for (const auto& [id, n] : count) EXPECT_EQ(n, 1) << "id " << id << " replayed twice";
    for (const auto& [first, n] : acked)
      for (uint64_t id = first; id < first + n; ++id)
        ASSERT_EQ(count[id], 1) << "acknowledged id " << id << " lost in round " << round;
    // The records are a clean prefix of what the child tried to write, in order.
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].op.doc_id, base + i);
      if (stamped) {
        EXPECT_GT(entries[i].gsn, last_gsn);
        last_gsn = entries[i].gsn;
      }
    }
    total_acked += acked.size();
    // As at a collection open: the checkpoint follows the replay.
    auto w = Wal::open(live);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->remove_rotated().has_value());
    ASSERT_TRUE(w->truncate().has_value());
    base += 1000000;
  }
  // The kills must have landed while the child was appending (and rotating).
  EXPECT_GT(total_acked, 0u);
  if (stamped) {
    EXPECT_GT(rotated_files, 0u);
  }
}

TEST_F(WalTest, SigkillCrashKeepsEveryAcknowledgedBatchExactlyOnce) {
  crash_rounds(dir_.path(), false);
}

TEST_F(WalTest, SigkillCrashDuringRotationsKeepsEveryAcknowledgedBatchExactlyOnce) {
  crash_rounds(dir_.path(), true);
}

}  // namespace
}  // namespace talvo
