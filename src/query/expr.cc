// Expression parsing, the number writer and the value readers shared by the evaluator.
#include "query/expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "util/civil_time.h"
#include "util/invalid.h"

namespace talvo {

namespace {

// How the operand of an operator is written.
enum class Shape : uint8_t { List, Two, Three, One, Cond, Trim };

// One row of the operator table. The name includes its '$', and the shape alone selects the branch
// of parse_operator, so an operator with an existing shape needs no new parsing code.
struct OpName {
  std::string_view name;
  Expr::Op op;
  Shape shape;
};

// The 21 operators users may write.
constexpr OpName kOps[] = {
    {"$add", Expr::Op::Add, Shape::List},
    {"$subtract", Expr::Op::Subtract, Shape::Two},
    {"$multiply", Expr::Op::Multiply, Shape::List},
    {"$divide", Expr::Op::Divide, Shape::Two},
    {"$cond", Expr::Op::Cond, Shape::Cond},
    {"$ifNull", Expr::Op::IfNull, Shape::Two},
    {"$concat", Expr::Op::Concat, Shape::List},
    {"$toLower", Expr::Op::ToLower, Shape::One},
    {"$toUpper", Expr::Op::ToUpper, Shape::One},
    {"$substr", Expr::Op::Substr, Shape::Three},
    {"$trim", Expr::Op::Trim, Shape::Trim},
    {"$split", Expr::Op::Split, Shape::Two},
    {"$year", Expr::Op::Year, Shape::One},
    {"$month", Expr::Op::Month, Shape::One},
    {"$dayOfMonth", Expr::Op::DayOfMonth, Shape::One},
    {"$hour", Expr::Op::Hour, Shape::One},
    {"$minute", Expr::Op::Minute, Shape::One},
    {"$second", Expr::Op::Second, Shape::One},
    {"$dayOfWeek", Expr::Op::DayOfWeek, Shape::One},
    {"$mod", Expr::Op::Mod, Shape::Two},
    {"$size", Expr::Op::Size, Shape::One},
};

// Null means the key is no operator; parse_expression then decides between an error and plain
// data. The pointer leads into the constant table and stays valid.
const OpName* find_op(std::string_view key) {
  for (const OpName& o : kOps)
    if (o.name == key) return &o;
  return nullptr;
}

std::string requires_array(std::string_view name) {
  return std::string(name) + " requires an array";
}

// Fixes how many operands each shape yields: two, three, one for One and Trim, and three for Cond
// in the order if, then, else. List takes any number, so {"$add": []} gives a node without
// operands.
Result<Expr> parse_operator(const OpName& o, const JsonValue& operand) {
  const auto* arr = operand.if_array();
  switch (o.shape) {
    case Shape::List: {
      if (!arr) return invalid_pipeline(requires_array(o.name));
      auto list = parse_expression_list(*arr);
      if (!list) return std::unexpected(std::move(list.error()));
      return Expr::op(o.op, std::move(*list));
    }
    case Shape::Two:
    case Shape::Three: {
      const size_t want = o.shape == Shape::Two ? 2 : 3;
      if (!arr) return invalid_pipeline(requires_array(o.name));
      if (arr->size() != want)
        return invalid_pipeline(std::string(o.name) + " requires exactly " + std::to_string(want) +
                                " arguments");
      auto list = parse_expression_list(*arr);
      if (!list) return std::unexpected(std::move(list.error()));
      return Expr::op(o.op, std::move(*list));
    }
    case Shape::One: {
      // Whatever the operand is: an array here is a literal array, not an argument list.
      auto e = parse_expression(operand);
      if (!e) return e;
      std::vector<Expr> one;
      one.push_back(std::move(*e));
      return Expr::op(o.op, std::move(one));
    }
    case Shape::Cond: {
      // Both spellings are reduced to the same three pointers, so the parsing below is written
      // once. An array of another length is not an object either and ends in the last error.
      const JsonValue* parts[3] = {};
      if (arr && arr->size() == 3) {
        for (size_t i = 0; i < 3; ++i) parts[i] = &(*arr)[i];
      } else if (const auto* obj = operand.if_object()) {
        static constexpr std::string_view kKeys[3] = {"if", "then", "else"};
        for (size_t i = 0; i < 3; ++i) {
          parts[i] = obj->find(kKeys[i]);
          if (!parts[i])
            return invalid_pipeline("$cond requires '" + std::string(kKeys[i]) + "' field");
        }
      } else {
        return invalid_pipeline("$cond requires array [if,then,else] or object {if,then,else}");
      }
      std::vector<Expr> three;
      three.reserve(3);
      for (const JsonValue* p : parts) {
        auto e = parse_expression(*p);
        if (!e) return e;
        three.push_back(std::move(*e));
      }
      return Expr::op(o.op, std::move(three));
    }
    case Shape::Trim: {
      // {"$trim": "$name"} and {"$trim": {"input": "$name"}} give the same node. An object is
      // taken as the wrapper whatever its keys, so a nested operator has to be placed under
      // "input".
      const JsonValue* input = &operand;
      if (const auto* obj = operand.if_object()) {
        input = obj->find("input");
        if (!input) return invalid_pipeline("$trim requires 'input' field");
      }
      auto e = parse_expression(*input);
      if (!e) return e;
      std::vector<Expr> one;
      one.push_back(std::move(*e));
      return Expr::op(o.op, std::move(one));
    }
  }
  return invalid_pipeline("unknown operator");  // unreachable: every shape is handled above
}

// Reads an optional sign ('+' always; '-' when `allow_minus`) then one or more ASCII digits.
// Bytes of a multi-byte character are never digits, so a range cut inside one does not read.
std::optional<int64_t> read_decimal(std::string_view s, bool allow_minus) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text; without it both would read as 0.
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');  // at most four digits: cannot overflow
  }
  return negative ? -n : n;
}

// For a positive b the result lies in 0 to b - 1 even when a is negative: floor_mod(-1, 7) is 6,
// where -1 % 7 would be -1.
constexpr int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Zeller's congruence for the Gregorian calendar, 1 = Sunday .. 7 = Saturday. Floor division
// throughout, so years before 1 count back on the proleptic calendar like all others.
uint32_t weekday_of(int64_t year, int64_t month, int64_t day) {
  int64_t y = year;
  int64_t m = month;
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  if (month < 3) {
    y = year - 1;
    m = month + 12;
  }
  const int64_t k = floor_mod(y, 100);
  // For 2024-02-29, y is 2023, m is 14 and k is 23: 29 + 39 + 23 + 5 + 5 - 40 = 61, and 61 mod 7
  // is 5, a Thursday. A result of 0 stands for Saturday and is returned as 7.
  const int64_t h =
      floor_mod(day + (13 * m + 13) / 5 + k + k / 4 + floor_div(y, 400) - 2 * floor_div(y, 100), 7);
  return h == 0 ? 7 : static_cast<uint32_t>(h);
}

}  // namespace

Expr Expr::literal(JsonValue value) {
  Expr e;
  e.op_ = Op::Literal;
  // Keeps the number ready beside the value, so it need not be read from its text again. This must
  // happen before the move below empties `value`. Without a finite reading number_ keeps its
  // default.
  if (const auto d = value.as_f64(); d && std::isfinite(*d)) e.number_ = *d;
  e.value_ = std::move(value);
  return e;
}

// Expects the path without its leading '$', which parse_expression has already cut off.
Expr Expr::field_path(std::string path) {
  Expr e;
  e.op_ = Op::FieldPath;
  e.path_ = std::move(path);
  return e;
}

// Takes the operands as given; their number is checked in parse_operator, so code that builds a
// node directly must supply the right count.
Expr Expr::op(Op op, std::vector<Expr> operands) {
  Expr e;
  e.op_ = op;
  e.operands_ = std::move(operands);
  return e;
}

// No name in kOps leads to this operation, so it can be built by code but not written in an
// expression.
Expr Expr::date_bucket(TimeInterval interval, Expr input) {
  Expr e;
  e.op_ = Op::DateBucket;
  e.interval_ = interval;
  e.operands_.push_back(std::move(input));
  return e;
}

// A string that begins with '$' is a path and an object with exactly one key may be an operator;
// everything else is a literal, taken whole. Thus ["$a"] is an array holding the text "$a", and an
// object with two keys is data even if one of them is "$add".
Result<Expr> parse_expression(const JsonValue& value) {
  if (const auto* s = value.if_string()) {
    if (!s->empty() && (*s)[0] == '$') return Expr::field_path(s->substr(1));
    return Expr::literal(value);
  }
  if (const auto* obj = value.if_object(); obj && obj->size() == 1) {
    const auto& [key, operand] = obj->at_index(0);
    if (const OpName* o = find_op(key)) return parse_operator(*o, operand);
    // A misspelt or unsupported operator would otherwise compute itself as data, and a pipeline
    // update would store it.
    if (key.starts_with('$')) return invalid_pipeline("unknown expression operator '" + key + "'");
  }
  return Expr::literal(value);
}

Result<std::vector<Expr>> parse_expression_list(std::span<const JsonValue> values) {
  std::vector<Expr> out;
  out.reserve(values.size());
  for (const JsonValue& v : values) {
    auto e = parse_expression(v);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

// Whole numbers up to 2^63 in size are written as integers, so 3.0 becomes 3; others, such as 2.5,
// go through append_float. NaN and the infinities have no JSON form and become null.
JsonValue number_from_double(double x) {
  if (!std::isfinite(x)) return JsonValue();
  constexpr double kTwo63 = 9223372036854775808.0;
  if (x == std::trunc(x) && std::fabs(x) <= kTwo63) {
    // Saturate before converting: 2^63 itself has no int64 (a plain cast would be undefined).
    const int64_t i = x >= kTwo63 ? INT64_MAX : static_cast<int64_t>(x);
    // The longest int64 text, a sign and 19 digits, takes 20 characters, so the conversion cannot
    // run out of room.
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
    (void)ec;
    // The text never passes the buffer's end, but the compiler cannot see that through
    // to_chars: bounded here, it knows the text fits JsonNumber's inline form and reads no more
    // of `buf` than there is.
    const size_t len = std::min(static_cast<size_t>(end - buf), sizeof buf);
    return JsonValue(JsonNumber(std::string_view(buf, len)));
  }
  std::string text;
  append_float(text, x);
  return JsonValue(JsonNumber(text));
}

// Only null gives no text, which keeps it distinct from the empty string. A number is returned as
// its own text, without a detour through a double.
std::optional<std::string> value_to_text(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return std::nullopt;
    case JsonValue::Kind::Bool:
      return std::string(v.as_bool() ? "true" : "false");
    case JsonValue::Kind::Number:
      return v.number_text().str();
    case JsonValue::Kind::String:
      return v.as_string();
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      return to_json_compact(v);
  }
  return std::nullopt;
}

// False are null, false, zero, the empty string and a number without a finite double. Empty arrays
// and objects are true, and so is the string "0".
bool is_truthy(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return false;
    case JsonValue::Kind::Bool:
      return v.as_bool();
    case JsonValue::Kind::Number: {
      const auto d = v.as_f64();
      return d && std::isfinite(*d) && *d != 0;
    }
    case JsonValue::Kind::String:
      return !v.as_string().empty();
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      return true;
  }
  return false;
}

std::optional<DateParts> parse_date_parts(const JsonValue& v) {
  const auto* str = v.if_string();
  // Ten characters cover the date, so the substr calls below stay within the text.
  if (!str || str->size() < 10) return std::nullopt;
  const std::string_view s = *str;
  // The sign takes one of the four places: "-044-03-15" gives the year -44.
  const auto year = read_decimal(s.substr(0, 4), true);
  const auto month = read_decimal(s.substr(5, 2), false);
  const auto day = read_decimal(s.substr(8, 2), false);
  if (!year || !month || !day) return std::nullopt;
  DateParts p;
  p.year = static_cast<int32_t>(*year);
  p.month = static_cast<uint32_t>(*month);
  p.day = static_cast<uint32_t>(*day);
  // The time is read only when it is there down to the seconds: "2024-02-29T10:30" has 16
  // characters and yields the date alone. A part that is not a number counts as 0 and does not
  // fail the date. Text after the seconds, such as an offset, is not read.
  if (s.size() >= 19 && s[10] == 'T') {
    p.hour = static_cast<uint32_t>(read_decimal(s.substr(11, 2), false).value_or(0));
    p.minute = static_cast<uint32_t>(read_decimal(s.substr(14, 2), false).value_or(0));
    p.second = static_cast<uint32_t>(read_decimal(s.substr(17, 2), false).value_or(0));
  }
  p.weekday = weekday_of(p.year, p.month, p.day);
  return p;
}

}  // namespace talvo
