// Filters: a JSON filter document compiled once per request into an immutable tree.
//
// compile_filter does all validation, so a Filter that compiled never fails when evaluated. A
// Filter owns everything in it (paths, values, lists, compiled patterns, child filters); parts
// that are expensive to copy and never change after compilation (compiled regular expressions,
// the filter of an $elemMatch) are held through shared pointers to const, so copying a Filter is
// cheap where it matters and every copy stays read-only. Any number of threads may read one
// Filter at once, including concurrent searches with one compiled pattern.
//
// Node kinds: And, Or, Nor (lists of child filters, possibly empty), ExprCompare (two operands
// and a comparison), MatchAll, and Field (a dotted path as written, possibly empty, with one
// Condition). Condition kinds are numbered 0..17 in the order of Condition::Kind; evaluators and
// the planner switch on that number.
//
// Every failure is EngineError::InvalidQuery whose detail is the message users see.
//
// Evaluation never fails: filter_matches tests a decoded document (or one array element), and the
// raw matchers test stored document bytes, answering Match or NoMatch only when that answer is
// what filter_matches gives on the decoded document, and Undecided otherwise. geo_distance_less
// orders the results of a near query. All of them only read the Filter and the document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "query/geo.h"
#include "query/index_value.h"
#include "util/json.h"

namespace re2 {
class RE2;
}

namespace talvo {

class Filter;

// The comparison of an ExprCompare node.
enum class CompareOp : uint8_t { Eq = 0, Ne = 1, Gt = 2, Gte = 3, Lt = 4, Lte = 5 };

// One side of an ExprCompare: a dotted path into the document, or a literal key value.
struct ExprOperand {
  enum class Kind : uint8_t { Path = 0, Literal = 1 };
  Kind kind = Kind::Literal;
  std::string path;    // Path only: the text after the leading '$'
  IndexValue literal;  // Literal only
};

// One field operator with its parsed operand.
struct Condition {
  enum class Kind : uint8_t {
    Eq = 0,
    Ne = 1,
    Gt = 2,
    Gte = 3,
    Lt = 4,
    Lte = 5,
    In = 6,
    Nin = 7,
    Exists = 8,
    Regex = 9,
    ElemMatch = 10,
    Not = 11,
    All = 12,
    Size = 13,
    Type = 14,
    Mod = 15,
    GeoWithin = 16,
    Near = 17,
  };

  // A compiled pattern: searches are unanchored and may run from many threads at once.
  struct Regex {
    std::string pattern;  // the text compiled, "(?i)" included when it was added
    std::shared_ptr<const re2::RE2> re;
    // True when the pattern matches somewhere in `text`.
    bool search(std::string_view text) const;
  };
  struct Mod {
    int64_t divisor = 1;  // never 0
    int64_t remainder = 0;
  };
  struct Near {
    GeoPoint center;
    std::optional<double> max_distance;  // metres
    std::optional<double> min_distance;  // metres
  };

  // Operand by kind:
  //   Eq..Lte     IndexValue
  //   In, Nin     std::vector<IndexValue>, ascending by IndexValue::compare, no two Equal
  //   All         std::vector<IndexValue>, in the operand's order, duplicates kept
  //   Exists      bool
  //   Regex       Regex
  //   ElemMatch   std::shared_ptr<const Filter>, never null
  //   Not         std::vector<Condition>, at least one
  //   Size        uint64_t
  //   Type        std::string (one of kTypeNames)
  //   Mod         Mod
  //   GeoWithin   GeoShape
  //   Near        Near
  using Operand =
      std::variant<IndexValue, std::vector<IndexValue>, bool, Regex, std::shared_ptr<const Filter>,
                   std::vector<Condition>, uint64_t, std::string, Mod, GeoShape, Near>;

  Kind kind = Kind::Eq;
  Operand operand;

  // Typed operand access; the caller checks `kind` first (see the table above).
  const IndexValue& value() const { return std::get<IndexValue>(operand); }
  const std::vector<IndexValue>& values() const {
    return std::get<std::vector<IndexValue>>(operand);
  }
  bool exists() const { return std::get<bool>(operand); }
  const Regex& regex() const { return std::get<Regex>(operand); }
  const Filter& elem_filter() const { return *std::get<std::shared_ptr<const Filter>>(operand); }
  const std::vector<Condition>& negated() const {
    return std::get<std::vector<Condition>>(operand);
  }
  uint64_t length() const { return std::get<uint64_t>(operand); }
  const std::string& type_name() const { return std::get<std::string>(operand); }
  const Mod& mod() const { return std::get<Mod>(operand); }
  const GeoShape& shape() const { return std::get<GeoShape>(operand); }
  const Near& near() const { return std::get<Near>(operand); }
};

// A compiled filter document.
class Filter {
 public:
  enum class Kind : uint8_t { And = 0, Or = 1, Nor = 2, ExprCompare = 3, MatchAll = 4, Field = 5 };

  struct Expr {
    ExprOperand left;
    CompareOp op = CompareOp::Eq;
    ExprOperand right;
  };
  struct FieldNode {
    std::string path;
    Condition condition;
  };

  // MatchAll.
  Filter() = default;

  static Filter match_all() { return Filter(); }
  // `kind` is And, Or or Nor.
  static Filter logical(Kind kind, std::vector<Filter> children) {
    return Filter(kind, std::move(children));
  }
  static Filter field(std::string path, Condition condition) {
    return Filter(Kind::Field, FieldNode{std::move(path), std::move(condition)});
  }
  static Filter expr(Expr e) { return Filter(Kind::ExprCompare, std::move(e)); }

  Kind kind() const { return kind_; }
  // And, Or, Nor: the children in order.
  const std::vector<Filter>& children() const { return std::get<std::vector<Filter>>(node_); }
  // Field: the dotted path as written and its condition.
  const std::string& path() const { return std::get<FieldNode>(node_).path; }
  const Condition& condition() const { return std::get<FieldNode>(node_).condition; }
  // ExprCompare.
  const Expr& expr() const { return std::get<Expr>(node_); }

 private:
  using Node = std::variant<std::monostate, std::vector<Filter>, FieldNode, Expr>;
  Filter(Kind kind, Node node) : kind_(kind), node_(std::move(node)) {}

  Kind kind_ = Kind::MatchAll;
  Node node_;
};

// The memory budget of one compiled pattern; a pattern that needs more fails to compile.
inline constexpr int64_t kRegexMaxMemory = 8 << 20;
// The memory budget of all the patterns of one filter together: with more than eight patterns,
// each gets an even share of it, and one that does not fit its share fails to compile.
inline constexpr uint64_t kRegexFilterMemory = 64 << 20;

// The names $type knows (case matters); any other name is refused when the filter compiles.
inline constexpr std::string_view kTypeNames[] = {"int",    "long",    "integer", "double",
                                                  "number", "string",  "object",  "array",
                                                  "bool",   "boolean", "null"};

// Compiles a filter document. Fails with "query must be a JSON object" for a non-object and with
// the first fault met in member order otherwise; at the top level a key beginning with '$' other
// than $and, $or, $nor and $expr is refused ("unknown top-level operator: $x ..."), not read as a
// field name.
Result<Filter> compile_filter(const JsonValue& query);

// Compiles each element (each must be an object) in order; the first failure is returned.
Result<std::vector<Filter>> compile_filter_list(std::span<const JsonValue> elements);

// Parses one operator `op` with its `value`; `siblings` is the operator object holding it, read
// for "$options", "$maxDistance" and "$minDistance". Fails with "unknown operator: <op>" for an
// operator it does not know, or the operator's own message.
Result<Condition> parse_field_condition(std::string_view op, const JsonValue& value,
                                        const JsonObject& siblings);

// The filter applied to one array element ($elemMatch, an update's $pull): operators written on
// the element itself become Field nodes with the empty path (the element itself); a plain object
// is a filter document over the element's members; a non-object is an equality on the element.
Result<Filter> parse_element_filter(const JsonValue& value);

// IndexValue::from_json of each element, in order.
std::vector<IndexValue> to_index_values(std::span<const JsonValue> array);

// The region a geohash index may be asked about.
struct FilterGeoShape {
  std::string path;
  GeoShape shape;
};

// The path and shape of the first GeoWithin condition found in `filter` itself or, depth first
// in list order, under And nodes only; nothing when there is none.
std::optional<FilterGeoShape> filter_geo_shape(const Filter& filter);

// ---- Evaluation on decoded documents ---------------------------------------------------

// Whether `doc` (a whole document, or one array element for $elemMatch and $pull) satisfies
// `filter`. Field paths walk nested objects only; the empty path is `doc` itself.
bool filter_matches(const Filter& filter, const JsonValue& doc);

// Whether `value` (the value found at the condition's path, or nullptr when the path is missing)
// satisfies `condition`.
bool match_condition(const Condition& condition, const JsonValue* value);

// True when `operand` is not empty and each of its values is Equal (IndexValue::compare) to at
// least one of `elements`.
bool all_values_present(std::span<const IndexValue> operand, std::span<const IndexValue> elements);

// Binary search of `value` in `sorted` (ascending by IndexValue::compare).
bool index_value_bsearch(std::span<const IndexValue> sorted, const IndexValue& value);

// ---- Evaluation on stored bytes --------------------------------------------------------

// The answer of a raw matcher. Match and NoMatch are final and always equal what filter_matches
// gives on the decoded document; Undecided asks the caller to decode and call filter_matches.
enum class RawMatch : uint8_t { NoMatch = 0, Match = 1, Undecided = 2 };

// Tests `filter` on the stored bytes of one record, in the binary form or legacy JSON text (first
// byte '{' or '['). Decides equality, comparisons (when the value is there), $in and $ne; leaves
// the rest Undecided. Never fails; damaged bytes at a sought place read as a missing value.
RawMatch match_raw_document(const Filter& filter, std::string_view stored);

// Tests `filter` on the stored bytes of one record in the binary form, deciding more condition
// kinds than match_raw_document ($nin, $exists, $regex, comparisons on a missing value). A record
// in legacy JSON text is answered Undecided. Never fails.
RawMatch match_raw_extended(const Filter& filter, std::string_view stored);

// An owned copy of the top-level member `key` of a stored record (either form), decoded as
// decode_document would; nothing when the record is no object, lacks the key, or the member's
// bytes cannot be decoded.
std::optional<JsonValue> raw_value_at_path(std::string_view stored, std::string_view key);

// The IndexValue that IndexValue::from_json gives for the decoded value at dotted `path` of a
// binary-form record, read from the stored kind; the walk enters nested objects only. Nothing
// when the path is missing or the bytes on the way cannot be read.
std::optional<IndexValue> raw_index_value_at_path(std::string_view stored, std::string_view path);

// What raw_string_at_path finds: a string (borrowing the record's bytes), no string (missing
// path, or a value of another kind), or Undecided (the bytes at the found place are unreadable).
struct RawString {
  enum class State : uint8_t { Found, NoString, Undecided };
  State state = State::NoString;
  std::string_view text;  // Found only
};
RawString raw_string_at_path(std::string_view stored, std::string_view path);

// Match when `found` holds a string in which the pattern finds a match, Undecided when `found`
// is Undecided, else NoMatch. The Condition overload requires a Regex condition.
RawMatch raw_regex_match(const Condition::Regex& regex, const RawString& found);
RawMatch raw_regex_match(const Condition& condition, const RawString& found);

// ---- Geo-near ordering -----------------------------------------------------------------

// What a near query orders its results by: the near condition's field path and its centre.
struct GeoNearOrder {
  std::string path;
  GeoPoint point;
};

// The ordering of a filter holding a Near condition in itself or, depth first in list order,
// under And nodes only; nothing when there is none.
std::optional<GeoNearOrder> geo_near_order(const Filter& filter);

// The distance key of one document: the haversine distance in metres from the query point to the
// point at the order's path (objects only), or +infinity when there is no readable point. Never
// NaN.
double geo_distance_key(const GeoNearOrder& order, const JsonValue& doc);

// True when `a` sorts before `b`: a strictly smaller distance key. A strict weak order, so a
// stable sort with it puts documents nearest first, keeps ties in input order and puts documents
// without a point last.
bool geo_distance_less(const GeoNearOrder& order, const JsonValue& a, const JsonValue& b);
// The same over shared document handles. Precondition: neither handle is null.
bool geo_distance_less(const GeoNearOrder& order, const std::shared_ptr<const JsonValue>& a,
                       const std::shared_ptr<const JsonValue>& b);

// Stable-sorts shared document handles nearest first, computing each key once; only the handles
// move. Precondition: no handle is null.
void sort_by_geo_distance(const GeoNearOrder& order,
                          std::vector<std::shared_ptr<const JsonValue>>& docs);

}  // namespace talvo
