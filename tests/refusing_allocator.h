// The allocator of the test program that includes this header (in one file only): it replaces
// the global operator new/delete with ones over malloc/free that
// - throw std::bad_alloc for any single request larger than a chosen size, the way an allocator
//   at the end of its address space refuses a genuinely large request (everything else allocates
//   as usual, so the code under test meets a real allocation failure at the point where it really
//   asks for the memory), and
// - keep the bytes the program holds through them (each block's usable size) and the most it has
//   held, so a test can tell how far a call grew the heap at its peak, as the allocator counts it
//   rather than as the code estimates it (memory taken with malloc directly is not counted).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

namespace talvo::testing {

inline std::atomic<size_t> g_refuse_above{std::numeric_limits<size_t>::max()};

// While alive, requests of more than `bytes` fail; scopes nest (the innermost counts).
class RefuseAllocationsAbove {
 public:
  explicit RefuseAllocationsAbove(size_t bytes) : outer_(g_refuse_above.exchange(bytes)) {}
  RefuseAllocationsAbove(const RefuseAllocationsAbove&) = delete;
  RefuseAllocationsAbove& operator=(const RefuseAllocationsAbove&) = delete;
  ~RefuseAllocationsAbove() { g_refuse_above.store(outer_); }

 private:
  size_t outer_;
};

inline std::atomic<int64_t> g_heap_live{0};
inline std::atomic<int64_t> g_heap_peak{0};

// The heap's growth at its peak from the moment this is made: the most held since, less what was
// held then. One at a time.
class HeapPeak {
 public:
  HeapPeak() : base_(g_heap_live.load()) { g_heap_peak.store(base_); }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;
  int64_t growth() const { return g_heap_peak.load() - base_; }

 private:
  int64_t base_;
};

inline void* refusing_malloc(size_t n) noexcept {
  if (n > g_refuse_above.load(std::memory_order_relaxed)) return nullptr;
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) return nullptr;
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = g_heap_live.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

inline void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_heap_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace talvo::testing

void* operator new(size_t n) {
  if (void* p = talvo::testing::refusing_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = talvo::testing::refusing_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return talvo::testing::refusing_malloc(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return talvo::testing::refusing_malloc(n);
}
void operator delete(void* p) noexcept { talvo::testing::counted_free(p); }
void operator delete[](void* p) noexcept { talvo::testing::counted_free(p); }
void operator delete(void* p, size_t) noexcept { talvo::testing::counted_free(p); }
void operator delete[](void* p, size_t) noexcept { talvo::testing::counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { talvo::testing::counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { talvo::testing::counted_free(p); }
