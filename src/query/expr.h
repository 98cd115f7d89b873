// Expr: the expression language of the query language, which computes one value from one
// document (computed fields, group keys, accumulator inputs, window outputs, time buckets and
// pipeline-style updates).
//
// parse_expression turns a JSON value into an Expr tree once; eval_expression computes the tree
// against a document, as often as there are documents. Parsing fails with an invalid-pipeline
// error; evaluation never fails: an operand of the wrong kind, a division by zero, a result
// outside the double range or an unreadable date gives null.
//
// Numbers: operands are JSON numbers whose text reads as a finite double (strings never count,
// whatever they hold); arithmetic is done in double precision and every computed number is
// written back through number_from_double.
//
// An Expr owns its operands; a parsed tree is immutable, so one tree may be evaluated for many
// documents and from several threads at once. The functions keep no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "query/timestamp.h"
#include "util/json.h"
#include "util/memory_budget.h"

namespace talvo {

class Expr {
 public:
  // The variants, in this order. Literal and FieldPath are written as plain values; the others as
  // one-member objects {"$op": operands}; DateBucket is never written by users (the date
  // histogram builds it).
  enum class Op : uint8_t {
    Literal,
    FieldPath,
    Add,
    Subtract,
    Multiply,
    Divide,
    Cond,
    IfNull,
    Concat,
    ToLower,
    ToUpper,
    Substr,
    Trim,
    Split,
    Year,
    Month,
    DayOfMonth,
    Hour,
    Minute,
    Second,
    DayOfWeek,
    Mod,
    Size,
    DateBucket,
  };

  // A literal: the value exactly as given, number text included.
  static Expr literal(JsonValue value);
  // A field path: the dotted path after the leading '$' (possibly empty).
  static Expr field_path(std::string path);
  // An operator node with its operands in order. Precondition: `op` is neither Literal,
  // FieldPath nor DateBucket, and the operand count suits it (two for Subtract, Divide, IfNull,
  // Mod and Split; three for Cond and Substr; one for the one-operand operators).
  static Expr op(Op op, std::vector<Expr> operands);
  // The start label of the `interval` bucket of what `input` gives. Precondition: a fixed
  // interval has seconds >= 1.
  static Expr date_bucket(TimeInterval interval, Expr input);

  Op kind() const { return op_; }
  // The literal's value (null for other variants).
  const JsonValue& value() const { return value_; }
  // The field path (empty for other variants).
  const std::string& path() const { return path_; }
  std::span<const Expr> operands() const { return operands_; }
  // The DateBucket's interval.
  const TimeInterval& interval() const { return interval_; }
  // A literal's value as a numeric operand, read once when it is built.
  const std::optional<double>& literal_number() const { return number_; }

 private:
  Op op_ = Op::Literal;
  JsonValue value_;
  std::string path_;
  std::vector<Expr> operands_;
  TimeInterval interval_;
  std::optional<double> number_;
};

// Parses one JSON value (borrowed; the Expr copies what it keeps). Null, booleans, numbers and
// arrays are literals (array elements are not parsed); a string beginning with '$' is a field
// path and any other string a literal; an object with exactly one member whose key is one of the
// 21 operator names is that operator, and every other object a literal, except that an object
// whose one member's key begins with '$' and names no operator fails ("unknown expression
// operator '$mulitply'"). Fails with EngineError::InvalidPipeline carrying the first operator's
// message ("$add requires an array", "$subtract requires exactly 2 arguments", "$cond requires
// 'if' field", ...).
Result<Expr> parse_expression(const JsonValue& value);
// The Exprs of `values` in order, or the first error.
Result<std::vector<Expr>> parse_expression_list(std::span<const JsonValue> values);

// Computes `expr` against `doc` (both borrowed). Never fails.
JsonValue eval_expression(const Expr& expr, const JsonValue& doc);

// While alive, the operators that build values of unbounded size ($concat, $split) evaluated on
// this thread first ask `budget` whether the value fits (MemoryBudget::fits) and give null when
// it does not, the budget then marked exceeded for the caller to report. Scopes nest (the
// innermost counts) and belong to the thread that made them; without one nothing is limited.
class ExprBudgetScope {
 public:
  explicit ExprBudgetScope(MemoryBudget& budget);
  ExprBudgetScope(const ExprBudgetScope&) = delete;
  ExprBudgetScope& operator=(const ExprBudgetScope&) = delete;
  ~ExprBudgetScope();

 private:
  MemoryBudget* outer_;
};

// The value of `expr` for `doc` as a numeric operand: true with `out` set when it is a JSON
// number whose text reads as a finite double (an underflow reads as zero), false for anything
// else (numeric strings included). Literals and field paths are read in place, arithmetic is
// computed in doubles; the result is the one eval_expression's value would read as. Never fails.
bool eval_numeric(const Expr& expr, const JsonValue& doc, double& out);

// The number result of a double: an integral value within plus or minus 2^63 as a signed 64-bit
// integer in plain decimal (saturating, so 2^63 is 9223372036854775807; -0 is 0); infinity and
// NaN as null; any other value as the shortest decimal that reads back as it (format_float:
// plain from 1e-5 up to 1e16, else with an exponent and its sign, 1.5e-7, 1e+20).
JsonValue number_from_double(double x);

// The text form the string operators use: none for null, "true"/"false", a number's text as
// stored, a string itself, the compact JSON of an array or object.
std::optional<std::string> value_to_text(const JsonValue& v);

// The truth of a $cond condition: null false, a boolean itself, a number true when its text
// reads as a finite double other than zero, a string when non-empty, arrays and objects true.
bool is_truthy(const JsonValue& v);

// A date read by fixed byte positions, with no range checks.
struct DateParts {
  int32_t year = 0;
  uint32_t month = 0;
  uint32_t day = 0;
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t weekday = 0;  // 1 = Sunday .. 7 = Saturday
  bool operator==(const DateParts&) const = default;
};

// Reads a string of at least 10 bytes: year from bytes 0-3 (optional '+' or '-', then digits),
// month from bytes 5-6 and day from bytes 8-9 (optional '+', then digits); when the string has
// at least 19 bytes and byte 10 is 'T', hour, minute and second from bytes 11-12, 14-15 and
// 17-18 (0 for a part that does not read), else all 0. Separators and what follows byte 18 are
// not looked at (no time-zone conversion). Gives none for other values and when year, month or
// day does not read; a byte range cut inside a multi-byte character does not read. The weekday
// is that of the proleptic Gregorian calendar (month and day are extrapolated when out of range:
// month 13 is January of the next year).
std::optional<DateParts> parse_date_parts(const JsonValue& v);

}  // namespace talvo
