#include "util/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace talvo {
namespace {

TEST(Thread, SpawnedThreadCarriesItsNameCutTo15Bytes) {
  struct Case {
    std::string asked;
    std::string seen;
  };
  const Case cases[] = {
      {"talvo-tx-commit", "talvo-tx-commit"},  // exactly 15 bytes: kept whole
      {"blob-gc", "blob-gc"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const auto& c : cases) {
    std::string seen;
    auto t = spawn_thread(c.asked, [&] { seen = current_thread_name(); });
    ASSERT_TRUE(t) << t.error();
    t->join();
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(Thread, EmptyNameKeepsTheCreatorsName) {
  set_current_thread_name("test-main");
  std::string seen;
  auto t = spawn_thread("", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(seen, "test-main");
}

// Waits up to a minute for `flag`; a thread left asleep by a lost wake-up is detached, so that
// the fault fails the test instead of hanging it.
bool arrives(const std::atomic<bool>& flag, std::thread& t) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!flag && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(1));
  }
  if (flag) {
    t.join();
  } else {
    t.detach();
  }
  return flag;
}

TEST(Thread, SleepWhileEqualReturnsOnceTheWordChanges) {
  std::atomic<uint32_t> word{7};
  sleep_while_equal(word, 3);  // another value already: no sleep

  std::atomic<bool> back{false};
  std::thread waiter([&] {
    sleep_while_equal(word, 7);
    back = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(back) << "returned while the word still held the value";
  word = 8;
  wake_one(word);
  EXPECT_TRUE(arrives(back, waiter)) << "the wake-up did not reach the sleeper";
}

// Two threads hand a turn back and forth 2,000 times, each sleeping until the other's word moves.
TEST(Thread, WakeOneHandsTurnsBackAndForth) {
  constexpr uint32_t kTurns = 2000;
  // Static: a thread detached after a failure may still read them.
  static std::atomic<uint32_t> ping{0}, pong{0};
  static std::atomic<bool> finished{false};
  std::thread other([] {
    for (uint32_t i = 1; i <= kTurns; ++i) {
      sleep_while_equal(ping, i - 1);
      pong = i;
      wake_one(pong);
    }
    finished = true;
  });
  std::thread self([] {
    for (uint32_t i = 1; i <= kTurns; ++i) {
      ping = i;
      wake_one(ping);
      sleep_while_equal(pong, i - 1);
    }
  });
  EXPECT_TRUE(arrives(finished, other)) << "stopped at turn " << pong.load();
  if (finished) {
    self.join();
  } else {
    self.detach();
  }
}

}  // namespace
}  // namespace talvo
