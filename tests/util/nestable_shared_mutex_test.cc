#include "util/nestable_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace talvo {
namespace {

// Whether another thread would be turned away as a new reader now.
bool fresh_reader_refused(NestableSharedMutex& mu) {
  bool refused = false;
  std::thread probe([&] {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
    } else {
      refused = true;
    }
  });
  probe.join();
  return refused;
}

// A reader takes the lock again while a writer waits: the nested take does not wait, new readers
// queue behind the writer, and the writer gets the lock once the reader lets go.
TEST(NestableSharedMutex, NestedReadWhileAWriterWaits) {
  NestableSharedMutex mu;
  int value = 0;
  std::atomic<bool> written{false};
  std::shared_lock outer(mu);
  std::thread writer([&] {
    std::unique_lock w(mu);
    value = 1;
    written = true;
  });
  while (!fresh_reader_refused(mu)) std::this_thread::yield();  // the writer now waits
  {
    std::shared_lock nested(mu);
    std::shared_lock deeper(mu);
    EXPECT_TRUE(mu.held_shared_by_this_thread());
    EXPECT_EQ(value, 0);
  }
  EXPECT_TRUE(mu.held_shared_by_this_thread());
  EXPECT_FALSE(written);
  outer.unlock();
  EXPECT_FALSE(mu.held_shared_by_this_thread());
  writer.join();
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(fresh_reader_refused(mu));
}

// Readers and writers hammer one counter; writers finish although readers keep coming.
TEST(NestableSharedMutex, ReadersAndWritersExclude) {
  NestableSharedMutex mu;
  uint64_t a = 0, b = 0;  // always equal outside a write
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        std::shared_lock l(mu);
        std::shared_lock nested(mu);
        if (a != b) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock l(mu);
        ++a;
        ++b;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 4000u);
}

// An unlock wakes one waiting writer when no reader waits: with many writers queued and readers
// arriving now and then, every writer still gets through (a lost wake-up would hang here).
TEST(NestableSharedMutex, QueuedWritersAllGetThrough) {
  NestableSharedMutex mu;
  uint64_t count = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) std::shared_lock l(mu);
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::unique_lock l(mu);
        ++count;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(count, 4000u);
}

}  // namespace
}  // namespace talvo
