// An allocation-failure injection point for the test program that includes this header (in one
// file only): it replaces the global operator new/delete with ones over malloc/free that throw
// std::bad_alloc for any single request larger than a chosen size, the way an allocator at the
// end of its address space refuses a genuinely large request. Everything else allocates as
// usual, so the code under test meets a real allocation failure at the point where it really
// asks for the memory.
#pragma once

#include <atomic>
#include <cstddef>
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

inline void* refusing_malloc(size_t n) noexcept {
  if (n > g_refuse_above.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(n != 0 ? n : 1);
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
