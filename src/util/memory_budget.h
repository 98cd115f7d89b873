// MemoryBudget: the memory one query may build, counted approximately as it is built, so that a
// query that would exhaust the process fails with an error instead.
//
// A run owns one budget (the engine makes it from TALVO_QUERY_MEMORY_BYTES or its override) and
// lends it to every stage and expression of the run. The stages that hold growing memory charge
// what they build ($lookup matches, $unwind copies, $group arrays, window outputs, ...); the
// operators that build large values ($concat, $split) ask whether a value fits before building
// it; the stage runner releases a list's charges when a stage replaces the list. The counts are
// estimates of heap use (approx_json_bytes), not allocator figures.
//
// Going past the limit is sticky: the first refusal records what refused and every later check
// fails, so code that cannot return an error (an accumulator fold, an expression) stops growing
// and leaves the report to whoever checks next. Counters are atomic, so parallel work may charge
// one budget; the object is neither copied nor moved.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "error.h"
#include "util/json.h"

namespace talvo {

// The setting that sets the budget, named in the error so users know what to raise.
inline constexpr const char* kQueryMemorySetting = "TALVO_QUERY_MEMORY_BYTES";

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  bool exceeded() const { return exceeded_.load(std::memory_order_relaxed); }

  // Counts `bytes` as held. False, with the budget marked exceeded by `what` (a stage or operator
  // name with static storage), when the count passes the limit or it was exceeded before; the
  // bytes stay counted either way.
  bool charge(uint64_t bytes, const char* what);
  // Whether `bytes` more would stay within the limit, without counting them; false marks the
  // budget exceeded by `what` as charge does.
  bool fits(uint64_t bytes, const char* what);
  // Stops counting `bytes` (never below zero).
  void release(uint64_t bytes);
  // charge for a positive `delta`, release for a negative one (which always succeeds, unless
  // the budget was exceeded before).
  bool adjust(int64_t delta, const char* what);

  // charge as a Result: the budget's error when it refuses.
  Result<void> charge_or_fail(uint64_t bytes, const char* what);
  // Success while within the limit, else the budget's error.
  Result<void> check() const;
  // The InvalidQuery error naming the budget, its setting and what went past it.
  EngineError error() const;

 private:
  void mark(const char* what);

  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
  std::atomic<bool> exceeded_{false};
  std::atomic<const char*> what_{nullptr};
};

// Charges `bytes` on construction and releases them when it goes: working memory of one stage
// (sort keys, a table of a foreign collection).
class BudgetHold {
 public:
  BudgetHold(MemoryBudget& budget, uint64_t bytes, const char* what)
      : budget_(budget), bytes_(bytes), ok_(budget.charge(bytes, what)) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { budget_.release(bytes_); }
  // Whether the charge stayed within the limit.
  bool ok() const { return ok_; }
  MemoryBudget& budget() const { return budget_; }
  // Counts `more` bytes in this hold as well.
  bool add(uint64_t more, const char* what) {
    bytes_ += more;
    return budget_.charge(more, what);
  }

 private:
  MemoryBudget& budget_;
  uint64_t bytes_;
  bool ok_;
};

// An estimate of the heap bytes `v` takes, its own JsonValue included: every string's bytes
// beyond the inline form, every array's and object's element storage, object keys, plus a small
// per-block allocator overhead. Linear in the size of `v`; never fails.
uint64_t approx_json_bytes(const JsonValue& v);

}  // namespace talvo
