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

// The charge of one read for a query (the documents an aggregation reads from a collection):
// each document the read keeps is charged to `budget` under `what` as it is read, so a read that
// goes past the budget stops there instead of reading on. A document costs its decoded form
// (approx_json_bytes) and, when it was decoded from a record of a mapped file, the record's
// bytes: the pages the read touched stay resident in the process while the run goes on. The
// read's documents carry the charge to whoever takes them; `charged` says how much it was, for a
// holder that releases it when it lets them go. Parallel readers may charge one ReadCharge at
// once.
class ReadCharge {
 public:
  // `what` has static storage (a stage's name).
  ReadCharge(MemoryBudget& budget, const char* what) : budget_(budget), what_(what) {}
  ReadCharge(const ReadCharge&) = delete;
  ReadCharge& operator=(const ReadCharge&) = delete;

  // Charges `doc`, decoded from `stored` bytes of a record (0: none read for it, a cached
  // document say); false when the budget refused it (or had refused before): the read stops.
  bool charge(const JsonValue& doc, uint64_t stored = 0);
  // Whether the budget refused: a read stops taking documents.
  bool stopped() const { return budget_.exceeded(); }
  // The bytes charged and the documents counted so far.
  uint64_t charged() const { return bytes_.load(std::memory_order_relaxed); }
  uint64_t documents() const { return documents_.load(std::memory_order_relaxed); }
  MemoryBudget& budget() const { return budget_; }

 private:
  MemoryBudget& budget_;
  const char* what_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> documents_{0};
};

// approx_json_bytes of the value a JSON text reads as, estimated from the text alone as it
// arrives in pieces (a command line still being read), so that a text too large to parse within
// a budget is refused without building anything. Strings count their text's length (an escape
// as the characters it is written with); a string or a number still open counts what came of it
// so far. The text is not checked: a text that is not JSON gets some figure, and the reader's
// error comes when it is parsed. One measure per text; not for concurrent use.
class JsonTextMeasure {
 public:
  // Takes the next bytes of the text.
  void feed(std::string_view piece);
  // The estimate for what was fed so far.
  uint64_t bytes() const;

 private:
  enum class State : uint8_t { Between, String, Escape, Scalar };
  void end_scalar();

  State state_ = State::Between;
  uint64_t total_ = 0;
  uint64_t length_ = 0;        // of the string or scalar under way
  bool after_string_ = false;  // the last token was a string: a ':' makes it a member's key
};

// Asks the allocator to give the freed memory it keeps back to the system now (the calling
// thread's cached blocks included), rather than after its decay: after a command that built or
// read far more than usual, so the process is back near its size before it within the command.
// Costs about a millisecond; any thread.
void return_freed_memory();

// An estimate of the heap bytes `v` takes, its own JsonValue included: every string's bytes
// beyond the inline form, every array's and object's element storage, object keys, plus a small
// per-block allocator overhead. Linear in the size of `v`; never fails.
uint64_t approx_json_bytes(const JsonValue& v);

}  // namespace talvo
