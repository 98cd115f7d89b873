// LineMeasure: what a command line's pipeline or pipeline update would take in memory once
// parsed, measured from the line's text while it is read, so that a line too large for the query
// memory budget is refused before it is held whole or parsed.
//
// The line itself is input: its text is not counted. What is counted is the value the engine
// would hold for the run, the argument of `db.<collection>.aggregate(...)`, or the second
// argument of `update` / `updateOne` when it is an array (a pipeline update; an update document
// is a write, not a query), the way the engine counts it before a run: the value as given and
// its parsed copy (util/memory_budget.h, JsonTextMeasure). Every other line passes unmeasured.
//
// One measure per line source, fed the bytes of one line at a time and reset between lines; not
// for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/memory_budget.h"

namespace talvo::shell {

class LineMeasure {
 public:
  // `budget` is the query memory budget in bytes.
  explicit LineMeasure(uint64_t budget) : budget_(budget) {}

  // Takes the next bytes of the current line (no line end).
  void feed(std::string_view piece);
  // Whether the line's pipeline or update, as far as it was read, is past the budget.
  bool over() const;
  // The refusal of a line past the budget, as the engine words it.
  std::string refusal() const;
  // Starts a new line.
  void reset();

 private:
  enum class Phase : uint8_t { Head, Arguments, Measured, Unmeasured };

  void feed_head(std::string_view piece, size_t& used);
  void feed_arguments(std::string_view piece);

  uint64_t budget_;
  Phase phase_ = Phase::Head;
  std::string head_;  // the line up to its first '('
  // Within the update's arguments: nesting depth, string state, and whether the second one
  // was reached.
  uint32_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool second_ = false;
  JsonTextMeasure measure_;
};

}  // namespace talvo::shell
