// The process-wide pool for data-parallel work (batch encoding, scans, top-K, counts).
//
// One oneTBB arena serves the whole process, so parallel work from many collections shares one
// set of worker threads instead of each caller starting its own. The arena is made on first use
// and lives until the process ends. Any thread may submit work at any time.
//
// Every wait on the pool is isolated (`run_on_pool`): a thread that waits for its own parallel
// work runs only tasks of that work meanwhile. A waiter free to take any task could run a chunk
// of another caller's work while it holds locks of its own (a reader's scan running a piece of
// a compaction that holds the store's locks, or one that waits for a lock the reader holds), and
// could stay inside that foreign work long after its own was done. The arena itself is reached
// only through the functions below, so no caller can wait on it without isolation.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "error.h"

namespace talvo {

// The number of processors, or 4 when the system reports none.
size_t processor_count();

namespace pool_internal {
// The one arena. Its first call starts the worker threads and makes each one's allocator state
// (prepare_thread_allocator), waiting at most 200 ms for them. Use the functions below.
tbb::task_arena& arena();
}  // namespace pool_internal

// Starts the pool's worker threads now, if they have not started yet (see `pool_internal`).
inline void start_work_pool() { (void)pool_internal::arena(); }

// Runs `work`, which starts parallel algorithms (parallel_for, parallel_reduce, parallel_sort,
// a task_group waited for inside it), on the pool and returns its result once all of it is done.
// The calling thread takes part in that work and, while it waits, runs nothing else: it may hold
// locks. Every wait on the pool goes through here.
template <class Work>
decltype(auto) run_on_pool(const Work& work) {
  return pool_internal::arena().execute(
      [&]() -> decltype(auto) { return tbb::this_task_arena::isolate(work); });
}

// Hands `garbage` to the work pool to be destroyed there, so that freeing it (a batch's evicted
// documents, its spent buffers) costs the calling thread only the hand-over. Nobody waits for it.
template <class T>
void release_on_pool(T garbage) {
  try {
    auto held = std::make_shared<T>(std::move(garbage));
    // The task holds the only reference: the object dies on the pool thread that runs it.
    pool_internal::arena().enqueue([held = std::move(held)] {});
  } catch (const std::bad_alloc&) {
    // No memory for the hand-over: the garbage dies here instead.
  }
}

// Runs `step(i)` (returning `Result<void>`) for every i below n: in order on this thread, or on
// the work pool when `parallel` (`run_on_pool`). The first failure (in time) stops the others
// and is returned.
template <class Step>
Result<void> for_each_index(size_t n, bool parallel, Step&& step) {
  if (!parallel) {
    for (size_t i = 0; i < n; ++i) {
      if (auto r = step(i); !r) return r;
    }
    return {};
  }
  std::atomic<bool> stop{false};
  std::mutex error_mu;
  std::optional<EngineError> first_error;
  run_on_pool([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (auto res = step(i); !res) {
          std::lock_guard lock(error_mu);
          if (!first_error) first_error = std::move(res.error());
          stop.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
  });
  if (first_error) return fail(std::move(*first_error));
  return {};
}

}  // namespace talvo
