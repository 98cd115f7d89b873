// Filter evaluation on decoded documents, and the distance order of near queries.
#include <algorithm>
#include <cmath>
#include <limits>

#include "query/path.h"
#include "query/query.h"
#include "query/compare.h"

namespace talvo {

namespace {


bool expr_holds(std::weak_ordering o, CompareOp op) {
  switch (op) {
    case CompareOp::Eq:
      return o == 0;
    case CompareOp::Ne:
      return o != 0;
    case CompareOp::Gt:
      return o > 0;
    case CompareOp::Gte:
      return o >= 0;
    case CompareOp::Lt:
      return o < 0;
    case CompareOp::Lte:
      return o <= 0;
  }
  return false;
}

// An integer text ("int", "long", "integer"): reads as i64, or as u64.
bool is_integer_number(const JsonValue& v) { return v.as_i64() || v.as_u64(); }

// A "double": a text with '.', 'e' or 'E' that reads as a finite float.
bool is_double_number(const JsonValue& v) {
  // The spelling decides, not the value: 2.0 and 2e0 are doubles while 2 is not. A text such as
  // 1e999 fails the finite test below.
  const NumberString text = v.number_text();
  if (text.view().find_first_of(".eE") == std::string_view::npos) return false;
  const auto d = v.as_f64();
  return d && std::isfinite(*d);
}

// Width is not told apart: 3000000000 matches "int" as well as "long". An integer text beyond u64
// matches no name, not even "number", since both helpers refuse it. An unknown name matches
// nothing.
bool type_matches(std::string_view name, const JsonValue& v) {
  if (name == "int" || name == "long" || name == "integer")
    return v.is_number() && is_integer_number(v);
  if (name == "double") return v.is_number() && is_double_number(v);
  if (name == "number") return v.is_number() && (is_double_number(v) || is_integer_number(v));
  if (name == "string") return v.is_string();
  if (name == "object") return v.is_object();
  if (name == "array") return v.is_array();
  if (name == "bool" || name == "boolean") return v.is_bool();
  if (name == "null") return v.is_null();
  return false;
}

// A fraction is cut toward zero, so 7.9 with divisor 4 leaves 3. The remainder takes the sign of
// the value: -7 leaves -3 and does not match remainder 1. The divisor must not be 0 here, since %
// by zero is undefined.
bool mod_matches(const Condition::Mod& m, const JsonValue& v) {
  if (!v.is_number()) return false;
  int64_t x;
  // Integers stay exact on this route; as a double, 9007199254740993 would round to
  // 9007199254740992 and change its remainder.
  if (const auto i = v.as_i64()) {
    x = *i;
  } else {
    const auto d = v.as_f64();
    if (!d || !std::isfinite(*d)) return false;
    const double t = std::trunc(*d);
    // [-2^63, 2^63): both bounds are exact doubles, so the cast below stays defined.
    constexpr double kLow = -9223372036854775808.0;
    if (t < kLow || t >= -kLow) return false;
    x = static_cast<int64_t>(t);
  }
  // A divisor of -1 always leaves 0, and INT64_MIN % -1 would trap.
  const int64_t r = m.divisor == -1 ? 0 : x % m.divisor;
  return r == m.remainder;
}

bool near_matches(const Condition::Near& n, const JsonValue& v) {
  const auto p = geo_parse_point(v);
  if (!p) return false;
  const double d = haversine_distance(n.center, *p);
  // Both bounds are optional and inclusive. The negated form matters for a NaN distance: d <= max
  // is then false, so a bound that is set rejects it.
  if (n.max_distance && !(d <= *n.max_distance)) return false;
  if (n.min_distance && !(d >= *n.min_distance)) return false;
  return true;
}

// A scalar does not match even when it equals the one operand value; the test is on array
// elements.
bool all_matches(const std::vector<IndexValue>& operand, const JsonValue& v) {
  const auto* arr = v.if_array();
  if (arr == nullptr || operand.empty()) return false;
  std::vector<IndexValue> keys = to_index_values(*arr);
  return all_values_present(operand, keys);
}

std::optional<IndexValue> operand_value(const ExprOperand& op, const JsonValue& doc) {
  if (op.kind == ExprOperand::Kind::Literal) return op.literal;
  const JsonValue* v = get_object_path(doc, op.path, EmptyPath::Self);
  // A missing member gives nothing, and filter_matches then answers false for every operator, Ne
  // included. A member holding null gives a null value that is compared like others.
  if (v == nullptr) return std::nullopt;
  return IndexValue::from_json(*v);
}

}  // namespace

// The list must already be in ascending IndexValue::compare order, the In and Nin operands
// included; otherwise the search could miss a value that is there.
bool index_value_bsearch(std::span<const IndexValue> sorted, const IndexValue& value) {
  return std::binary_search(
      sorted.begin(), sorted.end(), value,
      [](const IndexValue& a, const IndexValue& b) { return IndexValue::compare(a, b) < 0; });
}

// Order and repeats do not matter: operand [1, 1] is satisfied by elements [2, 1], since one
// element may serve several wanted values.
bool all_values_present(std::span<const IndexValue> operand, std::span<const IndexValue> elements) {
  if (operand.empty()) return false;
  for (const IndexValue& want : operand) {
    const bool found = std::any_of(elements.begin(), elements.end(), [&](const IndexValue& e) {
      return IndexValue::compare(want, e) == 0;
    });
    if (!found) return false;
  }
  return true;
}

// A null v means the path led nowhere, which differs from a JSON null. Each kind settles that case
// before reading *v: Gt and In fail, Ne 5 holds, and Nin looks the member up as null.
bool match_condition(const Condition& c, const JsonValue* v) {
  using K = Condition::Kind;
  switch (c.kind) {
    case K::Eq:
    case K::Gt:
    case K::Gte:
    case K::Lt:
    case K::Lte:
      if (v == nullptr) return false;
      return query_detail::compare_holds(IndexValue::compare(IndexValue::from_json(*v), c.value()), c.kind);
    case K::Ne:
      if (v == nullptr) return !c.value().is_null();
      return IndexValue::compare(IndexValue::from_json(*v), c.value()) != 0;
    case K::In:
      if (v == nullptr) return false;
      return index_value_bsearch(c.values(), IndexValue::from_json(*v));
    case K::Nin:
      if (v == nullptr) return !index_value_bsearch(c.values(), IndexValue::null());
      return !index_value_bsearch(c.values(), IndexValue::from_json(*v));
    case K::Exists:
      return (v != nullptr) == c.exists();
    case K::Regex:
      return v != nullptr && v->is_string() && c.regex().search(v->as_string());
    // Each element is handed to filter_matches as if it were a document; a field filter with the
    // empty path then tests the element itself, so scalars can match too.
    case K::ElemMatch: {
      const auto* arr = v != nullptr ? v->if_array() : nullptr;
      if (arr == nullptr) return false;
      const Filter& f = c.elem_filter();
      return std::any_of(arr->begin(), arr->end(),
                         [&](const JsonValue& e) { return filter_matches(f, e); });
    }
    // Negates the inner conditions taken together: for Gt 3 and Lt 8, the value 5 meets both and
    // fails, while 9 misses Lt and passes. A missing member also passes, because Gt 3 is false for
    // it.
    case K::Not:
      for (const Condition& inner : c.negated())
        if (!match_condition(inner, v)) return true;
      return false;
    case K::All:
      return v != nullptr && all_matches(c.values(), *v);
    case K::Size: {
      const auto* arr = v != nullptr ? v->if_array() : nullptr;
      return arr != nullptr && arr->size() == c.length();
    }
    case K::Type:
      return v != nullptr && type_matches(c.type_name(), *v);
    case K::Mod:
      return v != nullptr && mod_matches(c.mod(), *v);
    case K::GeoWithin: {
      if (v == nullptr) return false;
      const auto p = geo_parse_point(*v);
      return p && geo_shape_contains(c.shape(), *p);
    }
    case K::Near:
      return v != nullptr && near_matches(c.near(), *v);
  }
  return false;
}

// Children are tried in order and the first deciding one ends the loop. Without children, And and
// Nor hold and Or does not.
bool filter_matches(const Filter& filter, const JsonValue& doc) {
  switch (filter.kind()) {
    case Filter::Kind::And:
      for (const Filter& child : filter.children())
        if (!filter_matches(child, doc)) return false;
      return true;
    case Filter::Kind::Or:
      for (const Filter& child : filter.children())
        if (filter_matches(child, doc)) return true;
      return false;
    case Filter::Kind::Nor:
      for (const Filter& child : filter.children())
        if (filter_matches(child, doc)) return false;
      return true;
    case Filter::Kind::ExprCompare: {
      const Filter::Expr& e = filter.expr();
      const auto left = operand_value(e.left, doc);
      if (!left) return false;
      const auto right = operand_value(e.right, doc);
      if (!right) return false;
      return expr_holds(IndexValue::compare(*left, *right), e.op);
    }
    case Filter::Kind::MatchAll:
      return true;
    case Filter::Kind::Field:
      return match_condition(filter.condition(),
                             get_object_path(doc, filter.path(), EmptyPath::Self));
  }
  return false;
}

// ---- Geo-near ordering -----------------------------------------------------------------

std::optional<GeoNearOrder> geo_near_order(const Filter& filter) {
  switch (filter.kind()) {
    case Filter::Kind::Field:
      // The first Near in child order wins, and the search goes down through And alone. A Near
      // under Or, Nor or Not gives no order.
      if (filter.condition().kind == Condition::Kind::Near)
        return GeoNearOrder{filter.path(), filter.condition().near().center};
      return std::nullopt;
    case Filter::Kind::And:
      for (const Filter& child : filter.children())
        if (auto o = geo_near_order(child)) return o;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Infinity places documents without a readable point after those at a finite distance.
double geo_distance_key(const GeoNearOrder& order, const JsonValue& doc) {
  constexpr double kNoPoint = std::numeric_limits<double>::infinity();
  const JsonValue* v = get_object_path(doc, order.path);
  if (v == nullptr) return kNoPoint;
  const auto p = geo_parse_point(*v);
  if (!p) return kNoPoint;
  const double d = haversine_distance(*p, order.point);
  // A NaN key would break the strict weak order a sort relies on.
  return std::isnan(d) ? kNoPoint : d;
}

bool geo_distance_less(const GeoNearOrder& order, const JsonValue& a, const JsonValue& b) {
  return geo_distance_key(order, a) < geo_distance_key(order, b);
}

bool geo_distance_less(const GeoNearOrder& order, const std::shared_ptr<const JsonValue>& a,
                       const std::shared_ptr<const JsonValue>& b) {
  return geo_distance_less(order, *a, *b);
}

// Each key is computed once, before sorting. The stable sort keeps documents at equal distance in
// their incoming order, as it does those without a point, which share the infinite key.
void sort_by_geo_distance(const GeoNearOrder& order,
                          std::vector<std::shared_ptr<const JsonValue>>& docs) {
  if (docs.size() < 2) return;
  std::vector<std::pair<double, std::shared_ptr<const JsonValue>>> keyed;
  keyed.reserve(docs.size());
  // std::move(d) is just a cast; the pointer leaves docs when the pair is built, after the key was
  // computed from *d. The slots stay empty until the last loop refills them.
  for (auto& d : docs) keyed.emplace_back(geo_distance_key(order, *d), std::move(d));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < docs.size(); ++i) docs[i] = std::move(keyed[i].second);
}

}  // namespace talvo
