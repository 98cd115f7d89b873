#include "shell/line_measure.h"

namespace talvo::shell {

namespace {

// A line whose first '(' comes later than this is no collection call worth measuring.
constexpr size_t kHeadLimit = 1024;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void LineMeasure::reset() { *this = LineMeasure(budget_); }

void LineMeasure::feed_head(std::string_view piece, size_t& used) {
  const size_t open = piece.find('(');
  const size_t take = open == std::string_view::npos ? piece.size() : open;
  if (head_.size() + take > kHeadLimit) {
    phase_ = Phase::Unmeasured;
    used = piece.size();
    return;
  }
  head_.append(piece.substr(0, take));
  used = take;
  if (open == std::string_view::npos) return;
  used = open + 1;
  // db.<collection>.<method>: the collection ends at the first dot, the method at the '(', as
  // the parser reads them (a line's leading blanks aside).
  std::string_view head = head_;
  while (!head.empty() && is_blank(head.front())) head.remove_prefix(1);
  phase_ = Phase::Unmeasured;
  if (!head.starts_with("db.")) return;
  head.remove_prefix(3);
  const size_t dot = head.find('.');
  if (dot == std::string_view::npos) return;
  const std::string_view method = head.substr(dot + 1);
  if (method == "aggregate") {
    phase_ = Phase::Measured;
  } else if (method == "update" || method == "updateOne") {
    phase_ = Phase::Arguments;
  }
}

void LineMeasure::feed_arguments(std::string_view piece) {
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (second_) {
      if (is_blank(c)) continue;
      // Only a pipeline update runs under the budget.
      if (c != '[') {
        phase_ = Phase::Unmeasured;
        return;
      }
      phase_ = Phase::Measured;
      measure_.feed(piece.substr(i));
      return;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth_;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth_ == 0) {
        // The call ended with one argument.
        phase_ = Phase::Unmeasured;
        return;
      }
      --depth_;
    } else if (c == ',' && depth_ == 0) {
      second_ = true;
    }
  }
}

void LineMeasure::feed(std::string_view piece) {
  if (phase_ == Phase::Head) {
    size_t used = 0;
    feed_head(piece, used);
    piece.remove_prefix(used);
  }
  switch (phase_) {
    case Phase::Arguments:
      feed_arguments(piece);
      break;
    case Phase::Measured:
      measure_.feed(piece);
      break;
    case Phase::Head:
    case Phase::Unmeasured:
      break;
  }
}

bool LineMeasure::over() const {
  // The value as given and its parsed copy: twice the estimate, as the engine charges it.
  return phase_ == Phase::Measured && measure_.bytes() > budget_ / 2;
}

std::string LineMeasure::refusal() const {
  MemoryBudget budget(budget_);
  budget.charge(budget_ + 1, "the pipeline");
  return budget.error().display();
}

}  // namespace talvo::shell
