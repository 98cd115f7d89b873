#include "util/pool.h"

#include <tbb/parallel_for.h>

#include <chrono>
#include <thread>

#include "util/thread.h"

namespace talvo {

namespace {

// Starts the pool's worker threads and makes each one's allocator state while memory is there
// (prepare_thread_allocator): the pool would otherwise start a worker at the first parallel work
// that needs it, perhaps once the process has run out of address space. Each task waits (a short
// while at most) until every slot has had one, so that no thread takes two.
void prepare_workers(tbb::task_arena& arena) {
  const int slots = arena.max_concurrency();
  std::atomic<int> prepared{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  arena.execute([&] {
    tbb::parallel_for(0, slots, 1, [&](int) {
      prepare_thread_allocator();
      prepared.fetch_add(1, std::memory_order_acq_rel);
      while (prepared.load(std::memory_order_acquire) < slots &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
    });
  });
}

}  // namespace

size_t processor_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

tbb::task_arena& pool_internal::arena() {
  static tbb::task_arena arena(static_cast<int>(processor_count()));
  static const bool prepared = (prepare_workers(arena), true);
  (void)prepared;
  return arena;
}

}  // namespace talvo
