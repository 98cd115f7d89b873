#include "util/free_memory.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "util/thread.h"

// jemalloc's control interface, when the program links jemalloc; null otherwise (the reference is
// weak, so the engine links and runs with any allocator).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace talvo {

namespace {

// The names below address every arena at once through jemalloc's MALLCTL_ARENAS_ALL (4096),
// spelt out so that the engine needs no allocator header to build.

constexpr std::chrono::milliseconds kFreeMemorySamplePeriod{250};

template <class T>
bool read_allocator_ctl(const char* name, T& out) {
  size_t len = sizeof out;
  return mallctl(name, &out, &len, nullptr, 0) == 0 && len == sizeof out;
}

struct AllocatorFigures {
  uint64_t in_use = 0;
  uint64_t free = 0;
};

// The allocator's statistics are a snapshot it refreshes when asked (its "epoch").
bool read_allocator_figures(AllocatorFigures& out) {
  if (mallctl == nullptr) return false;
  uint64_t epoch = 1;
  size_t len = sizeof epoch;
  if (mallctl("epoch", &epoch, &len, &epoch, len) != 0) return false;
  size_t allocated = 0, page = 0, dirty = 0, muzzy = 0;
  if (!read_allocator_ctl("stats.allocated", allocated) ||
      !read_allocator_ctl("arenas.page", page) ||
      !read_allocator_ctl("stats.arenas.4096.pdirty", dirty) ||
      !read_allocator_ctl("stats.arenas.4096.pmuzzy", muzzy)) {
    return false;
  }
  out.in_use = allocated;
  out.free = (uint64_t{dirty} + muzzy) * page;
  return true;
}

void purge_free_pages() { (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0); }

// The calling thread's cached blocks go back to their arenas, where a purge can reach them.
void flush_thread_cache() { (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0); }

// Called by operator new when the allocator refuses: a retry is worth it only when something
// went back.
void on_allocation_failure() {
  if (!return_free_memory()) throw std::bad_alloc();
}

uint64_t process_cpu_ns() {
  timespec t{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0;
  return uint64_t(t.tv_sec) * 1'000'000'000 + uint64_t(t.tv_nsec);
}

void free_memory_watch_loop() {
  // A second idle (under 2 % of a processor), or ten seconds quiet.
  FreeMemoryWatch watch(FreeMemoryWatch::Rule{});
  for (;;) {
    std::this_thread::sleep_for(kFreeMemorySamplePeriod);
    AllocatorFigures f;
    if (read_allocator_figures(f) && watch.sample(f.in_use, f.free, process_cpu_ns())) {
      purge_free_pages();
    }
  }
}

}  // namespace

bool can_return_free_memory() { return mallctl != nullptr; }

uint64_t free_memory_bytes() {
  AllocatorFigures f;
  return read_allocator_figures(f) ? f.free : 0;
}

bool return_free_memory() {
  if (mallctl == nullptr) return malloc_trim(0) != 0;
  flush_thread_cache();
  if (free_memory_bytes() == 0) return false;
  purge_free_pages();
  return true;
}

void start_returning_free_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!can_return_free_memory()) return;
    // The first read sets up the allocator's statistics, while there is memory for them.
    (void)free_memory_bytes();
    if (std::get_new_handler() == nullptr) std::set_new_handler(on_allocation_failure);
    // The thread lives as long as the process, as the allocator does; it owns nothing that a
    // process exit could destroy under it.
    if (auto t = spawn_thread("talvo-memory", free_memory_watch_loop)) t->detach();
  });
}

FreeMemoryWatch::FreeMemoryWatch(Rule rule) : rule_(rule) {
  rule_.idle_periods = std::max<size_t>(rule_.idle_periods, 1);
  rule_.quiet_periods = std::max<size_t>(rule_.quiet_periods, 1);
  seen_.reserve(std::max(rule_.idle_periods, rule_.quiet_periods) + 1);
}

bool FreeMemoryWatch::sample(uint64_t in_use, uint64_t free, uint64_t cpu_ns) {
  if (seen_.size() == std::max(rule_.idle_periods, rule_.quiet_periods) + 1) {
    seen_.erase(seen_.begin());
  }
  seen_.push_back({in_use, cpu_ns});
  if (free < kMinReturnBytes) return false;
  const size_t n = seen_.size();
  bool idle = n > rule_.idle_periods;
  for (size_t i = n - 1; idle && i + rule_.idle_periods >= n; --i) {
    idle = seen_[i].cpu_ns - seen_[i - 1].cpu_ns < rule_.idle_cpu_ns;
  }
  bool quiet = n > rule_.quiet_periods;
  if (quiet) {
    const auto [lo, hi] = std::minmax_element(
        seen_.end() - static_cast<ptrdiff_t>(rule_.quiet_periods + 1), seen_.end(),
        [](const Seen& a, const Seen& b) { return a.in_use < b.in_use; });
    quiet = hi->in_use - lo->in_use < free / 4;
  }
  if (!idle && !quiet) return false;
  seen_.clear();
  return true;
}

}  // namespace talvo
