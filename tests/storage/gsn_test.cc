/*
 * Tests the allocator that hands out increasing 64-bit sequence numbers and keeps a limit for them
 * in the first 8 bytes, little-endian, of the file _gsn. Opening the allocator reserves a block of
 * 10000 numbers by storing a new limit, and allocate() stores a higher one when the block runs
 * out, so a restart can resume above the stored limit without knowing how many numbers were used.
 * The fixture reads and writes that file directly, which lets a test plant a limit before an open
 * and check the disk after it. Failure tests install a FaultFs that fails a chosen write or flush,
 * or simulates a power loss.
 */
#include "storage/gsn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

class GsnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep test processes that run side by side out of each
    // other's directory.
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("talvo_gsn_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Runs even when an ASSERT ended the test early, so a FaultFs with a pending failure does not
    // reach the next test.
    fs::install(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Uses EXPECT because ASSERT needs a function that returns void. A failed read gives an empty
  // string, which stored_limit() turns into 0.
  std::string file_bytes() {
    auto s = fs::read_file(dir_ / "_gsn");
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::string();
  }
  uint64_t stored_limit() {
    std::string b = file_bytes();
    EXPECT_GE(b.size(), 8u);
    return b.size() >= 8 ? load_le<uint64_t>(b.data()) : 0;
  }
  // Here ASSERT leaves only this helper: the calling test is marked failed but runs on.
  void write_raw(std::string_view bytes) {
    ASSERT_TRUE(fs::write_file_durable(dir_ / "_gsn", bytes).has_value());
  }

  std::filesystem::path dir_;
};

TEST_F(GsnTest, NewDatabaseStartsAtOneAndReservesABlock) {
  auto a = GsnAllocator::open(dir_);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(file_bytes().size(), 8u);
  // The first number is 1 and the block is 10000 long, so the stored limit is 1 + 10000, one above
  // the last number it covers.
  EXPECT_EQ(stored_limit(), 10001u);
  auto s = a->allocate();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->gsn, 1u);
  // Microseconds since the epoch: 16 digits for present-day dates.
  EXPECT_EQ(std::to_string(s->wall_clock).size(), 16u);
  EXPECT_EQ(a->next(), 2u);
}

TEST_F(GsnTest, RestartContinuesAboveTheStoredLimit) {
  std::string b;
  append_le<uint64_t>(b, 10001);
  write_raw(b);
  auto a = GsnAllocator::open(dir_);
  ASSERT_TRUE(a.has_value()) << a.error();
  // The open resumes at 10001 + 1 = 10002 and reserves up to 10002 + 10000.
  EXPECT_EQ(stored_limit(), 20002u);
  EXPECT_EQ(a->allocate()->gsn, 10002u);
}

TEST_F(GsnTest, LongerFileKeepsItsTail) {
  std::string b;
  append_le<uint64_t>(b, 7);
  b += "tail-bytes";
  write_raw(b);
  auto a = GsnAllocator::open(dir_);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->allocate()->gsn, 8u);
  std::string after = file_bytes();
  // A stored 7 resumes at 8, giving the limit 10008. Only the first 8 bytes are rewritten.
  EXPECT_EQ(load_le<uint64_t>(after.data()), 8u + 10000u);
  EXPECT_EQ(after.substr(8), "tail-bytes");
}

TEST_F(GsnTest, TruncatedFileRefusesToOpen) {
  // Lengths above zero but short of the 8 bytes that a limit takes.
  for (size_t n : {1u, 3u, 7u}) {
    write_raw(std::string(n, '\x01'));
    auto a = GsnAllocator::open(dir_);
    ASSERT_FALSE(a.has_value()) << n;
    const auto* io = a.error().get_if<EngineError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind(), IoError::Kind::InvalidData);
    EXPECT_EQ(a.error().display(),
              "io error: " + (dir_ / "_gsn").string() + " is truncated (" + std::to_string(n) +
                  " bytes); refusing to restart the GSN sequence \u2014 restore the file or "
                  "delete it ONLY if no archive segments exist");
    // The file is left as found.
    EXPECT_EQ(file_bytes().size(), n);
  }
}

TEST_F(GsnTest, UsedUpBlockIsExtendedOnDisk) {
  auto a = GsnAllocator::open(dir_);
  ASSERT_TRUE(a.has_value());
  for (uint64_t i = 1; i <= 10000; ++i) ASSERT_EQ(a->allocate()->gsn, i);
  // The numbers 1 to 10000 all lie below the limit 10001, so none of them needed a new
  // reservation. The next number equals the limit and does.
  EXPECT_EQ(stored_limit(), 10001u);
  EXPECT_EQ(a->allocate()->gsn, 10001u);
  // next was 10002 when the block ran out.
  EXPECT_EQ(stored_limit(), 20002u);
  EXPECT_EQ(a->reserved_limit(), 20002u);
}

// Near the top of the u64 range the allocator hands out what is left, then refuses: it never
// wraps back to numbers handed out before, and never spins.
TEST_F(GsnTest, NumbersNearTheTopNeverWrap) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t stored;
    uint64_t handed_out;  // how many numbers are left after the open (0: the open fails)
  };
  // The first number is stored + 1 and the last usable one is kMax - 1. A stored kMax - 15 thus
  // leaves kMax - 14 to kMax - 1, which is 14 numbers, while kMax - 1 leaves none.
  for (const Case& c : {Case{kMax - 15, 14}, Case{kMax - 2, 1}, Case{kMax - 1, 0}, Case{kMax, 0},
                        Case{kMax - 10001, 10000}}) {
    SCOPED_TRACE(c.stored);
    std::string bytes;
    append_le<uint64_t>(bytes, c.stored);
    write_raw(bytes);
    const std::string want_error = fmt::format(
        "io error: {}: the global sequence numbers are used up (the largest, {}, is reached); "
        "numbering never starts again from zero",
        (dir_ / "_gsn").string(), kMax - 1);
    auto a = GsnAllocator::open(dir_);
    if (c.handed_out == 0) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().display(), want_error);
      EXPECT_EQ(stored_limit(), c.stored);  // left as it was
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error();
    // A full block would pass the top of the range in the smaller cases, so the limit stops at
    // kMax. For kMax - 10001 the sum is exactly kMax.
    EXPECT_EQ(stored_limit(), kMax);
    uint64_t last = c.stored;
    for (uint64_t i = 0; i < c.handed_out; ++i) {
      auto g = a->allocate();
      ASSERT_TRUE(g.has_value()) << g.error();
      EXPECT_EQ(g->gsn, last + 1);
      last = g->gsn;
    }
    EXPECT_EQ(last, kMax - 1);
    // Repeated refusals must not move next() past kMax, where it would wrap to 0.
    for (int i = 0; i < 3; ++i) {
      auto g = a->allocate();
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error().display(), want_error);
    }
    EXPECT_EQ(a->next(), kMax);
    // The next open refuses rather than start again.
    EXPECT_FALSE(GsnAllocator::open(dir_).has_value());
  }

  // Threads racing for the last numbers get each once; the others are refused.
  std::string bytes;
  // Leaves kMax - 100 to kMax - 1, 100 numbers for 4 x 50 = 200 calls, so 100 calls are refused.
  append_le<uint64_t>(bytes, kMax - 101);
  write_raw(bytes);
  auto a = GsnAllocator::open(dir_);
  ASSERT_TRUE(a.has_value());
  std::mutex mu;
  std::set<uint64_t> got;
  std::atomic<int> refused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto g = a->allocate();
        if (!g) {
          refused++;
          continue;
        }
        // The lock guards only the set; allocate() runs outside it so that the calls really race.
        std::lock_guard lk(mu);
        EXPECT_TRUE(got.insert(g->gsn).second) << g->gsn;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(*got.begin(), kMax - 100);
  EXPECT_EQ(*got.rbegin(), kMax - 1);
  EXPECT_EQ(refused.load(), 100);
}

TEST_F(GsnTest, ConcurrentCallersGetDistinctIncreasingNumbersAndOneWritePerBlock) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  auto a = GsnAllocator::open(dir_);
  ASSERT_TRUE(a.has_value());
  // Counted after the open, which leaves its own reservation out of the total.
  uint64_t writes_before = fault->count(fs::FaultFs::Op::Write);
  constexpr int kThreads = 8, kEach = 6000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto s = a->allocate();
        ASSERT_TRUE(s.has_value());
        // Each thread appends only to its own vector, and the outer vector is never resized, so no
        // lock is needed.
        got[t].push_back(s->gsn);
      }
    });
  for (auto& t : ts) t.join();
  std::set<uint64_t> all;
  for (auto& v : got) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    // is_sorted accepts equal neighbours; this check rules them out, making each thread's numbers
    // strictly increasing.
    EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());
    all.insert(v.begin(), v.end());
  }
  ASSERT_EQ(all.size(), size_t{kThreads} * kEach);
  EXPECT_EQ(*all.begin(), 1u);
  // 48000 distinct numbers from 1 to 48000 also means that none was skipped.
  EXPECT_EQ(*all.rbegin(), uint64_t{kThreads} * kEach);
  EXPECT_GT(stored_limit(), *all.rbegin());
  // 48000 numbers need 4 more blocks; callers crossing a limit together share one write, and
  // a later caller writes again only when next has moved on, so far fewer writes than callers.
  uint64_t writes = fault->count(fs::FaultFs::Op::Write) - writes_before;
  EXPECT_GE(writes, 4u);
  EXPECT_LE(writes, 4u * kThreads);
}

TEST_F(GsnTest, FailedReservationLosesOnlyThatNumber) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  auto a = GsnAllocator::open(dir_);
  ASSERT_TRUE(a.has_value());
  // Uses up the first block, so the next call has to reserve and meets the failing flush.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(a->allocate().has_value());

  fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  auto s = a->allocate();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is<EngineError::Io>());
  EXPECT_EQ(s.error().get_if<EngineError::Io>()->error.os_code(), EIO);

  // The next caller reserves again and goes on above the lost number.
  auto t = a->allocate();
  ASSERT_TRUE(t.has_value()) << t.error();
  // The failed call had taken 10001, which is not given out again.
  EXPECT_EQ(t->gsn, 10002u);
  EXPECT_GT(stored_limit(), t->gsn);

  // A failed write fails the same way.
  uint64_t last = t->gsn;
  // Stops with last one below the limit, so the next call must write a new reservation.
  while (last + 1 < a->reserved_limit()) {
    auto s2 = a->allocate();
    ASSERT_TRUE(s2.has_value());
    last = s2->gsn;
  }
  fault->fail_nth(fs::FaultFs::Op::Write, 1, ENOSPC);
  auto u = a->allocate();
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().get_if<EngineError::Io>()->error.os_code(), ENOSPC);

  // Nothing handed out before the failures is handed out again after a restart.
  fault->simulate_power_loss();
  a = GsnAllocator::open(dir_);
  ASSERT_TRUE(a.has_value());
  // Only the order is checked, since lost numbers and unused parts of a block leave gaps.
  EXPECT_GT(a->allocate()->gsn, last);
}

// An open that succeeded without a flushed limit could hand out numbers that a power loss makes it
// repeat.
TEST_F(GsnTest, OpenFailsWhenTheReservationCannotBeFlushed) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  fault->fail_nth(fs::FaultFs::Op::Fsync, 1, EIO);
  auto a = GsnAllocator::open(dir_);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().is<EngineError::Io>());
}

TEST_F(GsnTest, NumbersGrowAcrossRestartsAndPowerLoss) {
  auto fault = std::make_shared<fs::FaultFs>();
  fs::install(fault);
  uint64_t last = 0;
  for (int round = 0; round < 3; ++round) {
    auto a = GsnAllocator::open(dir_);
    ASSERT_TRUE(a.has_value());
    // More than one block of 10000, so every round relies on a limit stored by allocate() as well
    // as the one stored by the open.
    for (int i = 0; i < 12345; ++i) {
      auto s = a->allocate();
      ASSERT_TRUE(s.has_value());
      ASSERT_GT(s->gsn, last);
      last = s->gsn;
    }
    // Strikes while the allocator is still alive, so nothing done at its destruction can help the
    // next round.
    fault->simulate_power_loss();
  }
}

}  // namespace
}  // namespace talvo
