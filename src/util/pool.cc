#include "util/pool.h"

#include <tbb/task_scheduler_observer.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "util/thread.h"

namespace talvo {

namespace {

// Makes the allocator's state of every worker that joins the arena before it runs any work
// (prepare_thread_allocator): a worker started or first used once the process has run out of
// address space would otherwise meet the allocator failing inside itself.
class PreparedWorkers final : public tbb::task_scheduler_observer {
 public:
  explicit PreparedWorkers(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
    observe(true);
  }
  void on_scheduler_entry(bool worker) override {
    thread_local bool prepared = false;
    if (worker && !prepared) {
      prepare_thread_allocator();
      prepared = true;
    }
  }
};

// Starts the pool's worker threads now, while memory is there, without waiting for them: the
// pool would otherwise start a worker only at the first parallel work that needs it, perhaps
// once the process has run out of address space. One task per worker slot, each of which waits
// (a short while at most) until every slot has had one, so that no thread takes two; nobody
// waits for the tasks, so an open does not pay for the threads' start.
void start_workers(tbb::task_arena& arena) {
  const int workers = arena.max_concurrency() - 1;  // one slot is the caller's
  if (workers <= 0) return;
  // Once per process, like the arena, which may still hold a task not run yet at exit.
  static std::atomic<int> started{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  for (int i = 0; i < workers; ++i) {
    arena.enqueue([workers, give_up] {
      started.fetch_add(1, std::memory_order_acq_rel);
      while (started.load(std::memory_order_acquire) < workers &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
    });
  }
}

}  // namespace

size_t processor_count() {
  // Read once: each read opens a file under /sys, and batch writes ask for it every time. The
  // pool's size is fixed at its start anyway.
  static const size_t count = [] {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? size_t{4} : size_t{n};
  }();
  return count;
}

tbb::task_arena& pool_internal::arena() {
  // Never destroyed (nor its observer): an engine released at exit, kept in a static object made
  // before the arena, still runs parallel work while it closes.
  static tbb::task_arena& arena = *new tbb::task_arena(static_cast<int>(processor_count()));
  static const bool started = [] {
    arena.initialize();
    static PreparedWorkers& prepared = *new PreparedWorkers(arena);
    (void)prepared;
    start_workers(arena);
    return true;
  }();
  (void)started;
  return arena;
}

}  // namespace talvo
