// The work pool's waits: a thread waiting in `run_on_pool` for its own parallel work (while it may
// hold locks) never runs a task of another caller's work, however much of that work is waiting to
// be taken.
#include "util/pool.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace talvo {
namespace {

// Set on the thread that waits in `run_on_pool` as if it held a lock.
thread_local bool t_holds_lock = false;

// A flag threads wait on, with a bound: a wait that is never answered only makes the test slower.
class Signal {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The waiting thread W runs one of its two tasks and then waits while a pool thread holds the
// other; only then does another caller start work of many tasks, of which those the pool's other
// threads take stay busy, so the rest wait in the pool to be taken. W, free to take them, would
// run one at once: that task ends W's own work early. Isolated, W takes none, and its other task
// gives up waiting after a while.
TEST(WorkPool, WaitRunsNoOtherCallersTask) {
  start_work_pool();
  Signal other_half_started, waiter_idle, foreign_taken, release;
  std::atomic<int> taken_by_waiter{0};
  std::atomic<int> waiter_calls{0};
  std::atomic<bool> both_on_waiter{false};

  std::thread foreign([&] {
    if (!waiter_idle.wait()) return;
    run_on_pool([&] {
      tbb::parallel_for(
          0, 4 * static_cast<int>(processor_count()) + 8, 1,
          [&](int) {
            if (t_holds_lock) {
              taken_by_waiter.fetch_add(1);
              foreign_taken.set();
              return;
            }
            (void)release.wait();
          },
          tbb::simple_partitioner());
    });
  });

  t_holds_lock = true;
  run_on_pool([&] {
    tbb::parallel_for(
        0, 2, 1,
        [&](int) {
          if (!t_holds_lock) {
            other_half_started.set();
            // Held until the waiter has taken a foreign task, or for a while.
            (void)foreign_taken.wait(std::chrono::milliseconds(500));
            return;
          }
          // The waiter's first half waits here, outside the pool's wait, until a pool thread
          // holds the other; the waiter then waits for that half in the pool.
          if (waiter_calls.fetch_add(1) > 0 || !other_half_started.wait()) both_on_waiter = true;
          waiter_idle.set();
        },
        tbb::simple_partitioner());
  });
  t_holds_lock = false;
  waiter_idle.set();  // in case the waiter ran both halves itself
  release.set();
  foreign.join();
  if (both_on_waiter) GTEST_SKIP() << "no pool thread was free to take the other half";
  EXPECT_EQ(taken_by_waiter.load(), 0) << "the waiting thread ran another caller's task";
}

}  // namespace
}  // namespace talvo
