// The process-wide pool for data-parallel work (batch encoding, scans, top-K, counts).
//
// One oneTBB arena serves the whole process, so parallel work from many collections shares one
// set of worker threads instead of each caller starting its own. The arena is made on first use
// and lives until the process ends. Any thread may submit work at any time.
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

// The one arena for data-parallel work; run parallel algorithms inside `work_arena().execute`.
// Its first call starts the worker threads without waiting for them; each worker makes its
// allocator state (prepare_thread_allocator) as it starts, before it runs any work.
tbb::task_arena& work_arena();

// Hands `garbage` to the work pool to be destroyed there, so that freeing it (a batch's evicted
// documents, its spent buffers) costs the calling thread only the hand-over.
template <class T>
void release_on_pool(T garbage) {
  try {
    auto held = std::make_shared<T>(std::move(garbage));
    // The task holds the only reference: the object dies on the pool thread that runs it.
    work_arena().enqueue([held = std::move(held)] {});
  } catch (const std::bad_alloc&) {
    // No memory for the hand-over: the garbage dies here instead.
  }
}

// Runs `step(i)` (returning `Result<void>`) for every i below n: in order on this thread, or on
// the work pool when `parallel`, isolated so the waiting thread takes no unrelated pool work (a
// caller may hold locks). The first failure (in time) stops the others and is returned.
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
  work_arena().execute([&] {
    tbb::this_task_arena::isolate([&] {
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
  });
  if (first_error) return fail(std::move(*first_error));
  return {};
}

}  // namespace talvo
