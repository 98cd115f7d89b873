// The durable end of a record file ("<name>.bdat.end"): its two slots, and what an open makes
// of a record file whose unflushed bytes a power loss left half written: torn zeros and spoilt
// headers past the flushed length go, the log writes their documents again, and damage before
// that length is still refused.
#include "storage/record_end.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine_test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using testing::copy_folder;
using testing::json;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
namespace stdfs = std::filesystem;

// ---- The slots ----------------------------------------------------------------------------

fs::File open_rw(const stdfs::path& p) {
  auto f = fs::open(p, fs::OpenMode::ReadWriteCreate);
  EXPECT_TRUE(f.has_value());
  return std::move(*f);
}

TEST(RecordEnd, OnlyTheNewestSlotSpeaksAndOnlyForItsOwnFile) {
  TempDir dir;
  const stdfs::path data = dir / "c.bdat";
  const stdfs::path end = dir / "c.bdat.end";
  write_bytes(data, std::string(8000, 'x'));
  fs::File file = open_rw(data);
  {
    auto f = RecordEndFile::open(end);
    ASSERT_TRUE(f.has_value()) << f.error().display();
    EXPECT_FALSE(f->durable_end(file, 8000)) << "an empty file says nothing";
    ASSERT_TRUE(f->record(file, 1000));
    EXPECT_EQ(f->durable_end(file, 8000), 1000u);
    ASSERT_TRUE(f->record(file, 3000));
  }
  auto reopened = RecordEndFile::open(end);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->durable_end(file, 8000), 3000u);
  EXPECT_FALSE(reopened->durable_end(file, 2999)) << "a file shorter than its flushed length";

  // Another file in the record file's place, however alike: nothing is known of it.
  write_bytes(dir / "other.bdat", std::string(8000, 'x'));
  EXPECT_FALSE(reopened->durable_end(open_rw(dir / "other.bdat"), 8000));

  // A torn write of the newest slot leaves the one before it, which still holds.
  const std::string image = read_bytes(end);
  ASSERT_EQ(image.size(), 2 * kRecordEndSlotBytes);
  const size_t newest = RecordEndFile::decode_slot(image.substr(0, kRecordEndSlotBytes))->length ==
                                3000
                            ? 0
                            : kRecordEndSlotBytes;
  for (size_t torn_at : {size_t{0}, size_t{9}, size_t{17}, size_t{33}, size_t{47}}) {
    SCOPED_TRACE(torn_at);
    std::string torn = image;
    torn[newest + torn_at] ^= 0x40;
    write_bytes(end, torn);
    auto f = RecordEndFile::open(end);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->durable_end(file, 8000), 1000u);
    // The next write goes over the spoilt slot, never the whole one.
    ASSERT_TRUE(f->record(file, 5000));
    EXPECT_EQ(f->durable_end(file, 8000), 5000u);
    const std::string after = read_bytes(end);
    const size_t other = kRecordEndSlotBytes - newest;
    EXPECT_EQ(after.substr(other, kRecordEndSlotBytes), image.substr(other, kRecordEndSlotBytes));
  }

  // A compaction's file takes the name: its own length goes on record, and should the swap be
  // taken back, the old file still finds its own.
  fs::File swapped = open_rw(dir / "other.bdat");
  write_bytes(end, image);
  auto f = RecordEndFile::open(end);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->record(swapped, 2000));
  EXPECT_EQ(f->durable_end(swapped, 8000), 2000u);
  EXPECT_EQ(f->durable_end(file, 8000), 3000u);
}

// A slot whose flush fails leaves the other whole, and a power loss then finds that one.
TEST(RecordEnd, AFailedFlushKeepsTheOtherSlot) {
  TempDir dir;
  const stdfs::path data = dir / "c.bdat";
  write_bytes(data, std::string(10000, 'y'));
  fs::File file = open_rw(data);
  auto f = RecordEndFile::open(dir / "c.bdat.end");
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->record(file, 4000));
  ASSERT_TRUE(f->record(file, 6000));
  auto gate = std::make_shared<fs::FaultFs>();
  fs::install(gate);
  gate->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  EXPECT_FALSE(f->record(file, 9000));
  gate->simulate_power_loss();
  fs::install(nullptr);
  auto reopened = RecordEndFile::open(dir / "c.bdat.end");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->durable_end(file, 10000), 6000u);
}

// ---- The open after a power loss ----------------------------------------------------------

// The length of each document's padding: the tests of large batches raise it.
size_t g_pad_bytes = 150;

std::string pad(int64_t k) {
  return fmt::format("doc {} {}", k, std::string(g_pad_bytes, 'a' + k % 26));
}

JsonValue doc(int64_t k) { return json(fmt::format(R"({{"k": {}, "pad": "{}"}})", k, pad(k))); }

// Every document of `name` by its "k", each checked whole; fails the test on one that is not.
std::map<int64_t, int> documents(Engine& engine, const std::string& name) {
  std::map<int64_t, int> out;
  auto all = engine.find_matching(name, json("{}"));
  EXPECT_TRUE(all.has_value()) << all.error().display();
  if (!all) return out;
  for (const JsonValue& d : *all) {
    const JsonValue* k = d.get("k");
    const JsonValue* p = d.get("pad");
    EXPECT_TRUE(k != nullptr && p != nullptr && k->as_i64()) << to_json_compact(d);
    if (k == nullptr || p == nullptr || !k->as_i64()) continue;
    EXPECT_TRUE(p->is_string() && p->as_string() == pad(*k->as_i64())) << "a document came back spoilt";
    ++out[*k->as_i64()];
  }
  return out;
}

// What an open of `dir` finds: the documents of each of `names` by "k" (nothing when the open,
// or a count of `counted`, was refused: then why), and what it said on standard error.
struct Reopened {
  std::optional<std::vector<std::map<int64_t, int>>> docs;
  std::string refusal;
  std::string said;
};

Reopened reopen(const stdfs::path& dir, const std::string& counted,
                const std::vector<std::string>& names) {
  Reopened out;
  ::testing::internal::CaptureStderr();
  {
    auto opened = Engine::open(dir, nullptr);
    if (!opened) {
      out.refusal = opened.error().display();
    } else if (auto count = (*opened)->count(counted, json("{}")); !count) {
      out.refusal = count.error().display();
    } else {
      out.docs.emplace();
      for (const std::string& name : names) out.docs->push_back(documents(**opened, name));
    }
  }
  out.said = ::testing::internal::GetCapturedStderr();
  return out;
}

uint64_t newest_length(const stdfs::path& end_file) {
  auto f = RecordEndFile::open(end_file);
  EXPECT_TRUE(f.has_value());
  std::optional<RecordEndFile::Slot> newest;
  for (const auto& s : f->slots()) {
    if (s && (!newest || s->sequence > newest->sequence)) newest = s;
  }
  EXPECT_TRUE(newest.has_value()) << "no length on record";
  return newest ? newest->length : 0;
}

void zero(std::string& bytes, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < std::min<uint64_t>(to, bytes.size()); ++i) bytes[i] = '\0';
}

uint64_t page_after(uint64_t at) { return (at / 4096 + 1) * 4096; }

// In `dir`, a folder as a crash leaves it (the files are the ones written, so they keep their
// identity): "c" flushed by a checkpoint at 100 documents and 300 more logged since; "n", made
// after the checkpoint, never flushed, with 200. Every write was acknowledged. Returns how far
// "c" was flushed.
uint64_t crashed_folder(const stdfs::path& dir) {
  stdfs::create_directories(dir);
  for (const char* name : {"c", "n"}) {
    write_bytes(dir / (std::string(name) + ".bopts"), R"({"disk_first": true})");
  }
  auto gate = std::make_shared<fs::FaultFs>();
  fs::install(gate);
  {
    auto engine = testing::open_engine(dir);
    EXPECT_TRUE(engine);
    if (!engine) return 0;
    for (int64_t k = 0; k < 100; ++k) EXPECT_TRUE(engine->insert("c", doc(k)));
    engine->checkpoint_logs_for_testing();
    for (int64_t k = 100; k < 400; ++k) EXPECT_TRUE(engine->insert("c", doc(k)));
    for (int64_t k = 0; k < 200; ++k) EXPECT_TRUE(engine->insert("n", doc(k)));
    gate->simulate_kill();
    ::testing::internal::CaptureStderr();
    engine.reset();
    ::testing::internal::GetCapturedStderr();
  }
  fs::install(nullptr);
  EXPECT_EQ(newest_length(dir / "n.bdat.end"), 0u);
  return newest_length(dir / "c.bdat.end");
}

TEST(RecordEndOpen, UnflushedBytesAPowerLossSpoiltGoAndTheLogWritesThemAgain) {
  TempDir base;
  const uint64_t c_flushed = crashed_folder(base / "probe");
  const uint64_t c_size = stdfs::file_size(base / "probe" / "c.bdat");
  ASSERT_GT(c_flushed, 4096u);
  ASSERT_GT(c_size, c_flushed + 3 * 4096) << "the test needs unflushed pages past the end";

  struct Row {
    const char* what;
    const char* file;
    std::function<void(std::string&)> spoil;
    bool without_end_file = false;
    bool opens = true;
  };
  const std::vector<Row> rows = {
      {"c: from the flushed end to two pages on, zeros; the pages after kept", "c.bdat",
       [&](std::string& b) { zero(b, c_flushed, page_after(c_flushed) + 4096); }},
      {"c: a page in the middle of the unflushed bytes, zeros", "c.bdat",
       [&](std::string& b) {
         const uint64_t at = page_after(c_flushed) + 4096;
         zero(b, at, at + 4096);
       }},
      {"c: the first unflushed record's flag spoilt", "c.bdat",
       [&](std::string& b) { b[c_flushed] = '\x7f'; }},
      {"n: never flushed, its first page zeros and the rest kept", "n.bdat",
       [](std::string& b) { zero(b, 0, 4096); }},
      // Damage of flushed bytes is not a power loss's doing: the file is refused as it stands.
      {"c: the first record's flag spoilt", "c.bdat", [](std::string& b) { b[0] = '\x7f'; },
       false, false},
      // Without the length on record (a folder of an earlier build) the zeros cannot be told
      // from damage, and the open refuses the file as it did.
      {"c: zeros past the flushed end, no length on record", "c.bdat",
       [&](std::string& b) { zero(b, c_flushed, page_after(c_flushed) + 4096); }, true, false},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const stdfs::path dir = base / fmt::format("r{}", round++);
    ASSERT_EQ(crashed_folder(dir), c_flushed);
    std::string bytes = read_bytes(dir / row.file);
    row.spoil(bytes);
    write_bytes(dir / row.file, bytes);
    if (row.without_end_file) stdfs::remove(dir / (std::string(row.file) + ".end"));

    const Reopened r = reopen(dir, row.file[0] == 'c' ? "c" : "n", {"c", "n"});
    if (!row.opens) {
      EXPECT_NE(r.refusal.find("is damaged at byte"), std::string::npos) << r.refusal << r.said;
      EXPECT_EQ(read_bytes(dir / row.file), bytes) << "a refused record file was changed";
      continue;
    }
    ASSERT_TRUE(r.docs) << r.refusal << "\n" << r.said;
    const auto& c = (*r.docs)[0];
    const auto& n = (*r.docs)[1];
    EXPECT_EQ(c.size(), 400u);
    EXPECT_EQ(n.size(), 200u);
    for (const auto& [k, times] : c) EXPECT_EQ(times, 1) << "c: " << k;
    for (const auto& [k, times] : n) EXPECT_EQ(times, 1) << "n: " << k;
    EXPECT_NE(r.said.find("which were never flushed"), std::string::npos) << r.said;
  }
}

// A power cut at every flush of a run of batches of 40 documents of `pad_bytes` each, a
// checkpoint, deletes and a compaction, each torn several ways: every acknowledged document is
// there once and whole, no deleted one is back, and the folder opens.
void power_cut_at_every_flush(size_t pad_bytes) {
  g_pad_bytes = pad_bytes;
  constexpr uint64_t kTearings = 6;
  TempDir base;
  const stdfs::path empty = base / "empty";
  stdfs::create_directories(empty);
  write_bytes(empty / "c.bopts", R"({"disk_first": true})");
  bool reached_end = false;
  for (uint64_t round = 0; !reached_end; ++round) {
    // Each flush point a few times over, each time torn another way.
    const uint64_t at = round / kTearings + 1;
    SCOPED_TRACE(fmt::format("power cut at flush {}, tearing {}", at, round));
    ASSERT_LT(at, 400u) << "the run never ends";
    const stdfs::path dir = base / fmt::format("r{}", round);
    stdfs::create_directories(dir);
    copy_folder(empty, dir);
    auto gate = std::make_shared<fs::FaultFs>();
    gate->tear_unflushed_writes(round);
    std::atomic<uint64_t> flushes{0};
    gate->on_fsync([&] {
      if (++flushes == at) gate->simulate_crash();
    });
    std::set<int64_t> acked, deleted;
    fs::install(gate);
    ::testing::internal::CaptureStderr();
    {
      auto opened = Engine::open(dir, nullptr);
      if (opened) {
        Engine& engine = **opened;
        int64_t next = 0;
        bool up = true;
        for (int step = 0; step < 8 && up; ++step) {
          std::vector<JsonValue> batch;
          std::vector<int64_t> ks;
          for (int i = 0; i < 40; ++i) {
            ks.push_back(next);
            batch.push_back(doc(next++));
          }
          up = engine.insert_many("c", std::move(batch)).has_value();
          if (up) acked.insert(ks.begin(), ks.end());
          if (step == 2) engine.checkpoint_logs_for_testing();
          if (step == 4 && up) {
            auto gone = engine.remove("c", json(R"({"k": {"$lt": 60}})"), false);
            up = gone.has_value();
            // A delete cut short by the power loss may be there or not.
            for (int64_t k = 0; k < 60; ++k) {
              acked.erase(k);
              if (up) deleted.insert(k);
            }
          }
          if (step == 5 && up) up = engine.compact("c").has_value();
        }
      }
      reached_end = flushes.load() < at && round % kTearings == kTearings - 1;
    }
    ::testing::internal::GetCapturedStderr();
    gate->on_fsync(nullptr);
    gate->simulate_power_loss();
    fs::install(nullptr);

    const Reopened r = reopen(dir, "c", {"c"});
    ASSERT_TRUE(r.docs) << "a folder that only lost power was refused: " << r.refusal << "\n"
                        << r.said;
    const std::map<int64_t, int>& found = (*r.docs)[0];
    const std::string& said = r.said;
    size_t lost = 0;
    for (int64_t k : acked) lost += found.contains(k) ? 0 : 1;
    EXPECT_EQ(lost, 0u) << "acknowledged documents lost (" << acked.size() << " acknowledged, " << found.size() << " found); the open said:\n" << said;
    for (int64_t k : acked) EXPECT_TRUE(found.contains(k)) << "acknowledged " << k << " lost";
    for (int64_t k : deleted) EXPECT_FALSE(found.contains(k)) << "deleted " << k << " is back";
    for (const auto& [k, times] : found) EXPECT_EQ(times, 1) << k << " is there twice";
    if (::testing::Test::HasFailure()) break;
    stdfs::remove_all(dir);
  }
  g_pad_bytes = 150;
}

TEST(RecordEndOpen, PowerCutAtEveryFlushWithTornWrites) { power_cut_at_every_flush(150); }

// Batches of about 160 KB, which the log appends by extending its file rather than over zeros
// written ahead.
TEST(RecordEndOpen, PowerCutAtEveryFlushWithLargeBatches) { power_cut_at_every_flush(4000); }

}  // namespace
}  // namespace talvo
