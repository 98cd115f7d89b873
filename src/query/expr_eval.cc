// eval_expression: computes an Expr against one document.
//
// Operands are read in place where they can be (a literal, a member of the document) and
// arithmetic subtrees are computed in doubles without writing and re-reading the number text in
// between: number_from_double writes every finite double so that it reads back as the same
// double, so the shortcut gives the same results.
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "query/expr.h"
#include "query/path.h"
#include "query/unicode_text.h"
#include "util/utf8.h"

namespace talvo {

namespace {

using Op = Expr::Op;

const JsonValue kNull;

// The budget of the innermost ExprBudgetScope of this thread, or null. A thread-local rather than
// a parameter: only two operators read it, and every evaluation path would otherwise carry it.
thread_local MemoryBudget* t_budget = nullptr;

// Whether a value of about `bytes` may be built; false marks the budget exceeded by `what`.
bool may_build(uint64_t bytes, const char* what) {
  return t_budget == nullptr || t_budget->fits(bytes, what);
}

// The length of the text form of a value whose text form is not computed to know it: the
// string's own bytes, else nothing known (0).
size_t known_text_size(const JsonValue& v) {
  if (const auto* s = v.if_string()) return s->size();
  return 0;
}

JsonValue eval_node(const Expr& e, const JsonValue& doc);

// The value of a number text of at most 15 significant digits and no exponent ("-12", "3.5"):
// the digits as an integer are exact in a double, and so is a power of ten up to 1e22, so one
// correctly rounded division gives the correctly rounded value. False for any other text (the
// caller then reads it the general way).
bool short_decimal(const char* p, const char* e, double& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = p != e && *p == '-';
  if (negative) ++p;
  if (p == e || e - p > 16) return false;
  uint64_t m = 0;
  int digits = 0;
  int fraction = -1;  // digits after the point, once one was seen
  for (; p != e; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      m = m * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
      if (fraction >= 0) ++fraction;
    } else if (c == '.' && fraction < 0) {
      fraction = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || digits > 15 || fraction == 0) return false;
  double d = static_cast<double>(m);
  if (fraction > 0) d /= kPow10[fraction];
  out = negative ? -d : d;
  return true;
}

// Reads `v` as a numeric operand (a JSON number whose text reads as a finite double) into `out`.
// The numeric readers return a flag and write through a reference: an optional<double> passed
// around by value costs a store-forwarding stall per operand here.
bool numeric(const JsonValue& v, double& out) {
  const JsonNumber* n = v.if_number();
  if (!n) return false;
  if (n->is_double()) {
    out = n->double_value();  // finite by construction
    return true;
  }
  const std::string_view t = n->text_view();
  const char* b = t.data();
  const char* e = b + t.size();
  if (short_decimal(b, e, out)) return true;
  const auto [p, ec] = std::from_chars(b, e, out);
  if (ec == std::errc() && p == e) return std::isfinite(out);
  // Range errors: an underflow reads as zero (numeric), an overflow as infinity (not).
  const auto d = v.as_f64();
  if (!d || !std::isfinite(*d)) return false;
  out = *d;
  return true;
}

// The node whose value a $cond chain gives: each condition is tested in turn, in a loop, so a
// long else-if chain does not deepen the call stack.
const Expr& follow_cond(const Expr* e, const JsonValue& doc);

// The value of `e`, borrowed from the expression or the document when it is one of theirs, else
// computed into `scratch`.
const JsonValue& eval_ref(const Expr& e0, const JsonValue& doc, JsonValue& scratch) {
  const Expr& e = follow_cond(&e0, doc);
  switch (e.kind()) {
    case Op::Literal:
      return e.value();
    case Op::FieldPath: {
      const JsonValue* v = get_path(doc, e.path());
      return v ? *v : kNull;
    }
    default:
      scratch = eval_node(e, doc);
      return scratch;
  }
}

const Expr& follow_cond(const Expr* e, const JsonValue& doc) {
  while (e->kind() == Op::Cond) {
    const auto ops = e->operands();
    JsonValue scratch;
    e = &ops[is_truthy(eval_ref(ops[0], doc, scratch)) ? 1 : 2];
  }
  return *e;
}

bool arithmetic(const Expr& e, const JsonValue& doc, double& out);

// Reads `e` as a numeric operand into `out`: false when its value is not a JSON number reading
// as a finite double.
bool eval_number(const Expr& e0, const JsonValue& doc, double& out) {
  const Expr& e = follow_cond(&e0, doc);
  switch (e.kind()) {
    case Op::Literal:
      if (const auto& d = e.literal_number()) {
        out = *d;
        return true;
      }
      return false;
    case Op::FieldPath: {
      const JsonValue* v = get_path(doc, e.path());
      return v && numeric(*v, out);
    }
    case Op::Add:
    case Op::Subtract:
    case Op::Multiply:
    case Op::Divide:
    case Op::Mod:
      return arithmetic(e, doc, out);
    default:
      return numeric(eval_node(e, doc), out);
  }
}

std::optional<double> eval_number(const Expr& e, const JsonValue& doc) {
  double d;
  if (!eval_number(e, doc, d)) return std::nullopt;
  return d;
}

// Computes an arithmetic node into `out`; false when its value is null (an operand that is not
// numeric, a zero divisor, or a result that is not finite).
bool arithmetic(const Expr& e, const JsonValue& doc, double& out) {
  const auto ops = e.operands();
  double r = 0;
  switch (e.kind()) {
    case Op::Add:
    case Op::Multiply: {
      const bool add = e.kind() == Op::Add;
      r = add ? 0.0 : 1.0;
      for (const Expr& o : ops) {
        double x;
        if (!eval_number(o, doc, x)) return false;
        r = add ? r + x : r * x;
      }
      break;
    }
    default: {
      double a, b;
      if (!eval_number(ops[0], doc, a) || !eval_number(ops[1], doc, b)) return false;
      if (e.kind() == Op::Subtract) {
        r = a - b;
      } else {
        if (b == 0) return false;
        // fmod truncates, so the remainder has the sign of the dividend.
        r = e.kind() == Op::Divide ? a / b : std::fmod(a, b);
      }
      break;
    }
  }
  if (!std::isfinite(r)) return false;
  out = r;
  return true;
}

// Appends the text form of `v` (value_to_text); false, appending nothing, for null.
bool append_text(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return false;
    case JsonValue::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return true;
    case JsonValue::Kind::Number:
      v.as_number().append_text(out);
      return true;
    case JsonValue::Kind::String:
      out += v.as_string();
      return true;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      append_json_compact(out, v);
      return true;
  }
  return false;
}

// The text form of `v` as a view: of the string itself, or of `buf` holding the text. Nothing
// for null.
std::optional<std::string_view> text_of(const JsonValue& v, std::string& buf) {
  if (const auto* s = v.if_string()) return std::string_view(*s);
  if (!append_text(buf, v)) return std::nullopt;
  return std::string_view(buf);
}

// The length in bytes of the character at s[i]; a byte that starts no valid UTF-8 sequence
// counts as a character of its own.
size_t char_length(std::string_view s, size_t i) {
  const size_t n = utf8_sequence_length(s, i);
  return n == 0 ? 1 : n;
}

// A $substr bound: truncated toward zero and saturated to 64 bits unsigned; a negative or
// non-numeric value gives 0.
uint64_t substr_bound(std::optional<double> d) {
  if (!d || *d <= 0) return 0;
  if (*d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(*d);
}

JsonValue substr(const Expr& e, const JsonValue& doc) {
  const auto ops = e.operands();
  JsonValue scratch;
  std::string buf;
  const auto text = text_of(eval_ref(ops[0], doc, scratch), buf);
  if (!text) return JsonValue();
  uint64_t start = substr_bound(eval_number(ops[1], doc));
  uint64_t count = substr_bound(eval_number(ops[2], doc));
  const std::string_view s = *text;
  size_t from = 0;
  for (; start > 0 && from < s.size(); --start) from += char_length(s, from);
  if (start > 0) return JsonValue(std::string());
  size_t to = from;
  for (; count > 0 && to < s.size(); --count) to += char_length(s, to);
  return JsonValue(std::string(s.substr(from, to - from)));
}

JsonValue split(const Expr& e, const JsonValue& doc) {
  const auto ops = e.operands();
  JsonValue scratch_text, scratch_sep;
  std::string buf_text, buf_sep;
  const auto text = text_of(eval_ref(ops[0], doc, scratch_text), buf_text);
  if (!text) return JsonValue();
  const auto sep = text_of(eval_ref(ops[1], doc, scratch_sep), buf_sep);
  if (!sep) return JsonValue();
  const std::string_view s = *text;
  // Each piece costs a value beside its bytes: an empty separator makes one per character.
  constexpr uint64_t kPieceBytes = sizeof(JsonValue) + 16;
  JsonValue::Array pieces;
  if (sep->empty()) {
    if (!may_build(s.size() * (kPieceBytes + 1), "$split")) return JsonValue();
    // A match at every character boundary, both ends included.
    pieces.reserve(s.size() + 2);
    pieces.emplace_back(std::string());
    for (size_t i = 0; i < s.size();) {
      const size_t n = char_length(s, i);
      pieces.emplace_back(std::string(s.substr(i, n)));
      i += n;
    }
    pieces.emplace_back(std::string());
    return JsonValue(std::move(pieces));
  }
  size_t count = 1;
  for (size_t at = s.find(*sep); at != std::string_view::npos; at = s.find(*sep, at + sep->size())) {
    ++count;
  }
  if (!may_build(s.size() + count * kPieceBytes, "$split")) return JsonValue();
  pieces.reserve(count);
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(*sep, from);
    if (at == std::string_view::npos) break;
    pieces.emplace_back(std::string(s.substr(from, at - from)));
    from = at + sep->size();
  }
  pieces.emplace_back(std::string(s.substr(from)));
  return JsonValue(std::move(pieces));
}

JsonValue date_part(Op op, const JsonValue& v) {
  const auto p = parse_date_parts(v);
  if (!p) return JsonValue();
  switch (op) {
    case Op::Year:
      return JsonValue(p->year);
    case Op::Month:
      return JsonValue(p->month);
    case Op::DayOfMonth:
      return JsonValue(p->day);
    case Op::Hour:
      return JsonValue(p->hour);
    case Op::Minute:
      return JsonValue(p->minute);
    case Op::Second:
      return JsonValue(p->second);
    default:
      return JsonValue(p->weekday);
  }
}

JsonValue eval_node(const Expr& e0, const JsonValue& doc) {
  const Expr& e = follow_cond(&e0, doc);
  const auto ops = e.operands();
  JsonValue scratch;
  switch (e.kind()) {
    case Op::Literal:
      return e.value();
    case Op::FieldPath: {
      const JsonValue* v = get_path(doc, e.path());
      return v ? *v : JsonValue();
    }
    case Op::Add:
    case Op::Subtract:
    case Op::Multiply:
    case Op::Divide:
    case Op::Mod: {
      double r;
      return arithmetic(e, doc, r) ? number_from_double(r) : JsonValue();
    }
    case Op::Cond:  // followed above
      return JsonValue();
    case Op::IfNull: {
      const JsonValue& a = eval_ref(ops[0], doc, scratch);
      if (!a.is_null()) return &a == &scratch ? std::move(scratch) : a;
      return eval_expression(ops[1], doc);
    }
    case Op::Concat: {
      std::string out;
      // With a budget, the text's size is held from it while the text is built, so that the
      // evaluations on other threads (a pipeline update's documents) count it too. The operands
      // read in place are sized before anything is built, so one that repeats a large field
      // many times is refused without allocating; the hold grows before the text grows past it.
      std::optional<BudgetHold> held;
      uint64_t holding = 0;
      if (t_budget != nullptr) {
        for (const Expr& o : ops) {
          if (o.kind() == Op::Literal) {
            holding += known_text_size(o.value());
          } else if (o.kind() == Op::FieldPath) {
            if (const JsonValue* v = get_path(doc, o.path())) holding += known_text_size(*v);
          }
        }
        held.emplace(*t_budget, holding, "$concat");
        if (!held->ok()) return JsonValue();
        // Sized once: growing by doublings would hold up to twice the text meanwhile.
        out.reserve(holding);
      }
      const auto hold_up_to = [&](uint64_t bytes) {
        if (!held || bytes <= holding) return true;
        const uint64_t more = bytes - holding;
        holding = bytes;
        return held->add(more, "$concat");
      };
      for (const Expr& o : ops) {
        const JsonValue& v = eval_ref(o, doc, scratch);
        if (!hold_up_to(out.size() + known_text_size(v))) return JsonValue();
        if (!append_text(out, v)) return JsonValue();
      }
      if (!hold_up_to(out.size())) return JsonValue();
      return JsonValue(std::move(out));
    }
    case Op::ToLower:
    case Op::ToUpper:
    case Op::Trim: {
      std::string buf;
      const auto text = text_of(eval_ref(ops[0], doc, scratch), buf);
      if (!text) return JsonValue();
      if (e.kind() == Op::Trim) return JsonValue(trim_unicode_white_space(*text));
      return JsonValue(e.kind() == Op::ToLower ? to_lower_full(*text) : to_upper_full(*text));
    }
    case Op::Substr:
      return substr(e, doc);
    case Op::Split:
      return split(e, doc);
    case Op::Year:
    case Op::Month:
    case Op::DayOfMonth:
    case Op::Hour:
    case Op::Minute:
    case Op::Second:
    case Op::DayOfWeek:
      return date_part(e.kind(), eval_ref(ops[0], doc, scratch));
    case Op::Size: {
      const auto* arr = eval_ref(ops[0], doc, scratch).if_array();
      return arr ? JsonValue(static_cast<uint64_t>(arr->size())) : JsonValue();
    }
    case Op::DateBucket: {
      const auto ms = value_to_millis(eval_ref(ops[0], doc, scratch));
      if (!ms) return JsonValue();
      auto label = bucket_start_label(*ms, e.interval());
      return label ? JsonValue(std::move(*label)) : JsonValue();
    }
  }
  return JsonValue();
}

}  // namespace

JsonValue eval_expression(const Expr& expr, const JsonValue& doc) {
  const Expr& e = follow_cond(&expr, doc);
  switch (e.kind()) {
    case Op::Literal:
      return e.value();
    case Op::FieldPath: {
      const JsonValue* v = get_path(doc, e.path());
      return v ? *v : JsonValue();
    }
    default:
      return eval_node(e, doc);
  }
}

ExprBudgetScope::ExprBudgetScope(MemoryBudget& budget) : outer_(t_budget) { t_budget = &budget; }

ExprBudgetScope::~ExprBudgetScope() { t_budget = outer_; }

bool eval_numeric(const Expr& expr, const JsonValue& doc, double& out) {
  return eval_number(expr, doc, out);
}

}  // namespace talvo
