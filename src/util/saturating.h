// Counter arithmetic that stops at the ends of uint64_t instead of wrapping: counts read from
// files may be anything, and a wrapped total would turn into a plausible small number.
#pragma once

#include <cstdint>
#include <limits>

namespace talvo {

// A count or byte limit that never binds.
inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kNoLimit : r;
}

inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace talvo
