/*
 * Turns a query document from JSON into a tree of Filter nodes, or into an error for input it
 * cannot read. filter_document walks the members of an object: logical keys recurse through
 * filter_list, $expr goes to parse_expr, and the operators of a field go one by one to
 * field_condition. From there $not leads back into field_condition and $elemMatch into
 * element_filter, so the parsers are mutually recursive. The first error met ends the work and is
 * handed up unchanged. The compile entry points count the patterns of the request before
 * descending, and that one RegexBudget is passed down by reference, so patterns at different
 * depths draw on the same total.
 */
#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "query/query.h"
#include "util/invalid.h"
#include "util/strings.h"

namespace talvo {

namespace {

// The empty test must come first: front() on an empty view is undefined. An empty key is therefore
// an ordinary path.
bool is_operator_key(std::string_view key) { return !key.empty() && key.front() == '$'; }

// One '$' key is enough for the whole object to be read as operators. In {"$gt": 1, "b": 2} the
// "b" then reaches field_condition and is refused as an unknown operator. An empty object has no
// such key, so {"a": {}} is an equality with {}.
bool has_operator_key(const JsonObject& obj) {
  return std::any_of(obj.begin(), obj.end(),
                     [](const JsonObject::Member& m) { return is_operator_key(m.first); });
}

// Nodes gathered from one filter document: none is MatchAll, one is itself, more an And.
Filter combine(std::vector<Filter> nodes) {
  if (nodes.empty()) return Filter::match_all();
  if (nodes.size() == 1) return std::move(nodes.front());
  return Filter::logical(Filter::Kind::And, std::move(nodes));
}

// Nothing here checks that the operand's type suits the kind; the caller must pair them, as with
// Size and a uint64_t, or Mod and a Condition::Mod.
Condition make(Condition::Kind kind, Condition::Operand operand) {
  Condition c;
  c.kind = kind;
  c.operand = std::move(operand);
  return c;
}

// The memory the patterns of one filter may use together (their programs and their matching
// caches), shared out evenly: each pattern's budget is the total over the number of patterns in
// the request, at most kRegexMaxMemory. A pattern that does not fit its share fails to compile.
struct RegexBudget {
  // The share of a pattern when nothing was counted; parse_field_condition relies on this default.
  int64_t per_pattern = kRegexMaxMemory;

  // Needs the whole request, not a part of it: patterns left out of the count would make the
  // shares add up to more than the total.
  static RegexBudget for_request(const JsonValue& request) {
    return shared(count_patterns(request));
  }

  // The division rounds down, so the shares together stay within kRegexFilterMemory. With 4
  // patterns each gets a quarter of it, or kRegexMaxMemory if that is less.
  static RegexBudget shared(uint64_t patterns) {
    RegexBudget b;
    // With no patterns the default stays, which also keeps the division below away from zero.
    if (patterns > 0)
      b.per_pattern =
          static_cast<int64_t>(std::min<uint64_t>(kRegexMaxMemory, kRegexFilterMemory / patterns));
    return b;
  }

  // Operands of "$regex" anywhere in `v` (a value that merely looks like one counts too, which
  // only makes the shares smaller).
  static uint64_t count_patterns(const JsonValue& v) {
    // Scalars add nothing. {"a": {"$regex": "x"}, "$or": [{"b": {"$not": {"$regex": "y"}}}]} gives
    // 2: one found under "a", the other through the array and the $not.
    uint64_t n = 0;
    if (const auto* a = v.if_array()) {
      for (const auto& e : *a) n += count_patterns(e);
    } else if (const auto* o = v.if_object()) {
      for (const auto& [k, e] : *o) n += (k == "$regex" ? 1 : 0) + count_patterns(e);
    }
    return n;
  }
};

// Declared ahead because the parsers call each other in a cycle: parse_not, defined before
// field_condition, needs it, and field_condition reaches filter_document through element_filter.
Result<Condition> field_condition(std::string_view op, const JsonValue& value,
                                  const JsonObject& siblings, const RegexBudget& budget);
Result<Filter> element_filter(const JsonValue& value, const RegexBudget& budget);
Result<Filter> filter_document(const JsonValue& query, const RegexBudget& budget);
Result<std::vector<Filter>> filter_list(std::span<const JsonValue> elements,
                                        const RegexBudget& budget);

// A distance or radius: a number whose text reads as a finite float not below 0.
std::optional<double> non_negative_number(const JsonValue& v) {
  const auto d = v.as_f64();
  // The sign test alone would let NaN and positive infinity through, since neither compares below
  // 0. Zero is accepted.
  if (!d || !std::isfinite(*d) || *d < 0) return std::nullopt;
  return d;
}

// How a geometry's "type" member shows in messages: None, or Some("text").
std::string geometry_type_text(const JsonValue& geometry) {
  const JsonValue* type = geometry.get("type");
  if (type == nullptr || !type->is_string()) return "None";
  std::string out = "Some(\"";
  for (char c : type->as_string()) {
    // Quotes and backslashes are escaped so the text stays readable inside its own quotes: a type
    // of a"b shows as Some("a\"b").
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// The geo helpers report plain text; this wrapper and parse_polygon turn it into the invalid-query
// error that the other parsers return.
Result<GeoPoint> expect_point(const JsonValue& v) {
  auto p = geo_expect_point(v);
  if (!p) return invalid_query(std::move(p.error()));
  return *p;
}

Result<GeoShape> parse_polygon(const JsonValue& geometry) {
  auto shape = geo_parse_polygon(geometry);
  if (!shape) return invalid_query(std::move(shape.error()));
  return std::move(*shape);
}

// The shape keys are tried in a fixed order, $centerSphere, $box, $geometry, and the first one
// present decides both the result and the error. Each of them ends in the same condition kind,
// with a different GeoShape as operand.
Result<Condition> parse_geo_within(const JsonValue& value) {
  const auto* obj = value.if_object();
  if (obj == nullptr)
    return invalid_query("$geoWithin takes an object ($centerSphere, $box or $geometry Polygon)");

  if (const JsonValue* cs = obj->find("$centerSphere")) {
    const auto* arr = cs->if_array();
    if (arr == nullptr || arr->size() != 2)
      return invalid_query("$centerSphere takes [[lon, lat], radius-in-radians]");
    auto center = expect_point((*arr)[0]);
    if (!center) return std::unexpected(std::move(center.error()));
    const auto radians = non_negative_number((*arr)[1]);
    if (!radians)
      return invalid_query("$centerSphere radius must be a non-negative number of radians");
    // An angle in radians times the sphere's radius is the arc length, so the circle is stored in
    // metres: 0.001 radians becomes a thousandth of the Earth's radius, about 6.4 km.
    return make(Condition::Kind::GeoWithin,
                GeoShape{GeoShape::Circle{*center, *radians * kEarthRadiusMeters}});
  }

  if (const JsonValue* box = obj->find("$box")) {
    const auto* arr = box->if_array();
    if (arr == nullptr || arr->size() != 2)
      return invalid_query("$box takes [[minLon, minLat], [maxLon, maxLat]]");
    auto lo = expect_point((*arr)[0]);
    if (!lo) return std::unexpected(std::move(lo.error()));
    auto hi = expect_point((*arr)[1]);
    if (!hi) return std::unexpected(std::move(hi.error()));
    // Equal corners pass and give a box without width or height. A box from longitude 170 to -170
    // is refused because 170 > -170; an area across the antimeridian needs two boxes under $or.
    if (lo->longitude > hi->longitude || lo->latitude > hi->latitude)
      return invalid_query("$box corners must be [min, max] (no antimeridian wrap)");
    return make(Condition::Kind::GeoWithin,
                GeoShape{GeoShape::Box{lo->longitude, lo->latitude, hi->longitude, hi->latitude}});
  }

  if (const JsonValue* geometry = obj->find("$geometry")) {
    if (!geometry->is_object())
      return invalid_query("$geoWithin $geometry must be a GeoJSON object");
    const JsonValue* type = geometry->get("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "Polygon")
      return invalid_query("$geoWithin $geometry supports Polygon, got " +
                           geometry_type_text(*geometry) +
                           " \xE2\x80\x94 use $centerSphere for circles");
    auto shape = parse_polygon(*geometry);
    if (!shape) return std::unexpected(std::move(shape.error()));
    return make(Condition::Kind::GeoWithin, std::move(*shape));
  }

  // Reached when no supported shape was found, so that these two names get advice on what to use
  // in place of the general message below.
  for (const char* unsupported : {"$center", "$polygon"}) {
    if (obj->contains(unsupported))
      return invalid_query(std::string("$geoWithin ") + unsupported +
                           " is not supported \xE2\x80\x94 use $centerSphere (spherical), $box, or "
                           "$geometry Polygon");
  }
  return invalid_query("$geoWithin needs $centerSphere, $box or $geometry Polygon");
}

// Produces the same GeoWithin kind as $geoWithin, so code that handles that condition,
// filter_geo_shape among it, covers both operators.
Result<Condition> parse_geo_intersects(const JsonValue& value) {
  const JsonValue* geometry = value.get("$geometry");
  if (geometry == nullptr || !geometry->is_object())
    return invalid_query(R"($geoIntersects takes {"$geometry": {...}})");
  const JsonValue* type = geometry->get("type");
  // A missing type and one that is not a string both leave this null; neither branch is taken and
  // the final error shows the type as None.
  const std::string* name = type != nullptr ? type->if_string() : nullptr;
  if (name != nullptr && *name == "Point") {
    auto center = expect_point(*geometry);
    if (!center) return std::unexpected(std::move(center.error()));
    // A point is expressed as a circle of radius 0, which spares the matcher a shape of its own
    // for it.
    return make(Condition::Kind::GeoWithin, GeoShape{GeoShape::Circle{*center, 0.0}});
  }
  if (name != nullptr && *name == "Polygon") {
    auto shape = parse_polygon(*geometry);
    if (!shape) return std::unexpected(std::move(shape.error()));
    return make(Condition::Kind::GeoWithin, std::move(*shape));
  }
  return invalid_query("$geoIntersects supports Polygon and Point geometries, got " +
                       geometry_type_text(*geometry));
}

// Two spellings are read. In {"$near": [1, 2], "$maxDistance": 500} the distance is found in
// `siblings`; in {"$near": {"$geometry": {...}, "$maxDistance": 500}} it is found in the value
// itself.
Result<Condition> parse_near(const JsonValue& value, const JsonObject& siblings) {
  // With "$geometry" the distances sit beside it; otherwise beside the operator.
  const JsonValue* geometry = value.get("$geometry");
  // as_object() is called only after get() has found a member, which proves that the value is an
  // object.
  const JsonObject& options = geometry != nullptr ? value.as_object() : siblings;
  auto center = expect_point(geometry != nullptr ? *geometry : value);
  if (!center) return std::unexpected(std::move(center.error()));
  Condition::Near near{*center, std::nullopt, std::nullopt};
  // The pointers aim into the local `near`, so it must stay in place until the loop has filled it.
  // A key that is absent leaves its slot empty, which means no bound on that side.
  const std::pair<const char*, std::optional<double>*> distances[] = {
      {"$maxDistance", &near.max_distance}, {"$minDistance", &near.min_distance}};
  for (const auto& [key, slot] : distances) {
    const JsonValue* d = options.find(key);
    if (d == nullptr) continue;
    const auto metres = non_negative_number(*d);
    if (!metres)
      return invalid_query(std::string(key) + " must be a non-negative number of meters");
    *slot = *metres;
  }
  return make(Condition::Kind::Near, near);
}

// The compiled pattern and its text are kept together in the condition, so a bad pattern is
// refused here and not when documents are matched.
Result<Condition> parse_regex(const JsonValue& value, const JsonObject& siblings,
                              const RegexBudget& budget) {
  const std::string* text = value.if_string();
  if (text == nullptr) return invalid_query("$regex must be a string");
  std::string pattern;
  // The option is written into the pattern as an inline flag, so the stored text says by itself
  // how it matches: "ab" with "i" is kept as "(?i)ab".
  const JsonValue* options = siblings.find("$options");
  if (options != nullptr && options->is_string() &&
      options->as_string().find('i') != std::string::npos)
    pattern = "(?i)";
  pattern += *text;

  RE2::Options opts;
  // RE2 logs a failed compilation by default. The pattern comes from the request and its error is
  // returned to the caller, so the log would only repeat it.
  opts.set_log_errors(false);
  opts.set_max_mem(budget.per_pattern);
  // An RE2 cannot be copied; the shared pointer lets copies of the condition use one compiled
  // program.
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return invalid_query("invalid regex: " + re->error());
  return make(Condition::Kind::Regex, Condition::Regex{std::move(pattern), std::move(re)});
}

Result<Condition> parse_mod(const JsonValue& value) {
  const auto* arr = value.if_array();
  if (arr == nullptr) return invalid_query("$mod must be an array [divisor, remainder]");
  if (arr->size() != 2)
    return invalid_query("$mod must have exactly 2 elements [divisor, remainder]");
  const auto divisor = (*arr)[0].as_i64();
  if (!divisor) return invalid_query("$mod divisor must be an integer");
  // A remainder by zero is undefined, so it has to be refused before any document is matched. A
  // negative divisor is accepted.
  if (*divisor == 0) return invalid_query("$mod divisor must not be zero");
  const auto remainder = (*arr)[1].as_i64();
  if (!remainder) return invalid_query("$mod remainder must be an integer");
  return make(Condition::Kind::Mod, Condition::Mod{*divisor, *remainder});
}

// The object under $not is passed on as the siblings of its own operators, so {"$not": {"$regex":
// "a", "$options": "i"}} finds its options. Several operators are kept as one list in a single Not
// condition.
Result<Condition> parse_not(const JsonValue& value, const RegexBudget& budget) {
  const auto* obj = value.if_object();
  if (obj == nullptr) return invalid_query("$not must be an object");
  std::vector<Condition> conditions;
  conditions.reserve(obj->size());
  for (const auto& [key, operand] : *obj) {
    // parse_regex reads this through the siblings; as an operator of its own it would be refused
    // as unknown.
    if (key == "$options") continue;
    auto c = field_condition(key, operand, *obj, budget);
    if (!c) return c;
    conditions.push_back(std::move(*c));
  }
  // Tested after the loop, not on the object's size, so that {"$options": "i"} is refused just as
  // {} is.
  if (conditions.empty()) return invalid_query("$not must contain at least one operator");
  return make(Condition::Kind::Not, std::move(conditions));
}

// "$qty" becomes the path "qty" and "$$name" the path "$name", since one '$' is removed. Other
// strings, and values that are not strings, are literals.
ExprOperand expr_operand(const JsonValue& v) {
  ExprOperand out;
  if (const std::string* s = v.if_string(); s != nullptr && is_operator_key(*s)) {
    out.kind = ExprOperand::Kind::Path;
    out.path = s->substr(1);
  } else {
    out.kind = ExprOperand::Kind::Literal;
    out.literal = IndexValue::from_json(v);
  }
  return out;
}

Result<Filter> parse_expr(const JsonValue& value) {
  const auto* obj = value.if_object();
  if (obj == nullptr) return invalid_query("$expr must be an object");
  // Also guards at_index(0) below, which needs a first member.
  if (obj->size() != 1) return invalid_query("$expr must contain exactly one comparison operator");
  const auto& [key, operands] = obj->at_index(0);
  static constexpr std::pair<std::string_view, CompareOp> kOps[] = {
      {"$eq", CompareOp::Eq},   {"$ne", CompareOp::Ne}, {"$gt", CompareOp::Gt},
      {"$gte", CompareOp::Gte}, {"$lt", CompareOp::Lt}, {"$lte", CompareOp::Lte},
  };
  const auto* op =
      std::find_if(std::begin(kOps), std::end(kOps), [&](const auto& e) { return e.first == key; });
  if (op == std::end(kOps)) return invalid_query("$expr: unsupported operator: " + key);
  const auto* arr = operands.if_array();
  if (arr == nullptr) return invalid_query("$expr operator value must be a 2-element array");
  if (arr->size() != 2) return invalid_query("$expr operator value must have exactly 2 elements");
  Filter::Expr e;
  e.op = op->second;
  e.left = expr_operand((*arr)[0]);
  e.right = expr_operand((*arr)[1]);
  return Filter::expr(std::move(e));
}

// std::unique drops only neighbours, so the sort must come first and use the same ordering: 3, 1,
// 3 becomes 1, 3.
std::vector<IndexValue> sorted_unique(std::vector<IndexValue> values) {
  // Stable, so the first of a run of Equal values is the one kept.
  std::stable_sort(values.begin(), values.end(), [](const IndexValue& a, const IndexValue& b) {
    return IndexValue::compare(a, b) < 0;
  });
  values.erase(std::unique(values.begin(), values.end(),
                           [](const IndexValue& a, const IndexValue& b) {
                             return IndexValue::compare(a, b) == 0;
                           }),
               values.end());
  return values;
}

// Whatever is not one of the first five names comes out as Lte, so the caller must have checked
// the name, as field_condition does.
Condition::Kind comparison_kind(std::string_view op) {
  if (op == "$eq") return Condition::Kind::Eq;
  if (op == "$ne") return Condition::Kind::Ne;
  if (op == "$gt") return Condition::Kind::Gt;
  if (op == "$gte") return Condition::Kind::Gte;
  if (op == "$lt") return Condition::Kind::Lt;
  return Condition::Kind::Lte;
}

}  // namespace

// Unanchored, so a match anywhere in the text counts. No submatches are asked for, which spares
// RE2 the work of locating them. The length is passed along, so a zero byte does not end the text.
bool Condition::Regex::search(std::string_view text) const {
  return re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                   nullptr, 0);
}

// Order and duplicates are kept. $all uses the list as it is, while $in and $nin pass it through
// sorted_unique.
std::vector<IndexValue> to_index_values(std::span<const JsonValue> array) {
  std::vector<IndexValue> out;
  out.reserve(array.size());
  for (const auto& v : array) out.push_back(IndexValue::from_json(v));
  return out;
}

namespace {

// `siblings` must be the object that holds the operator, because $regex and $near look there for
// their options. A name that no branch takes falls to the error at the end, so a new operator has
// to be tested before it.
Result<Condition> field_condition(std::string_view op, const JsonValue& value,
                                  const JsonObject& siblings, const RegexBudget& budget) {
  if (op == "$eq" || op == "$ne" || op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte")
    return make(comparison_kind(op), IndexValue::from_json(value));

  if (op == "$in" || op == "$nin") {
    const auto* arr = value.if_array();
    if (arr == nullptr) return invalid_query(std::string(op) + " must be an array");
    // Membership depends neither on order nor on repeats, so the list may be sorted and thinned.
    // An empty array is accepted.
    return make(op == "$in" ? Condition::Kind::In : Condition::Kind::Nin,
                sorted_unique(to_index_values(*arr)));
  }
  if (op == "$all") {
    const auto* arr = value.if_array();
    if (arr == nullptr) return invalid_query("$all must be an array");
    return make(Condition::Kind::All, to_index_values(*arr));
  }
  if (op == "$exists") {
    const bool* b = value.if_bool();
    if (b == nullptr) return invalid_query("$exists must be a boolean");
    return make(Condition::Kind::Exists, *b);
  }
  if (op == "$type") {
    const std::string* s = value.if_string();
    if (s == nullptr) return invalid_query("$type must be a string");
    // Checked here because a misspelt type name would otherwise compile; the error lists the known
    // names.
    if (std::find(std::begin(kTypeNames), std::end(kTypeNames), *s) == std::end(kTypeNames)) {
      std::string known;
      for (std::string_view name : kTypeNames)
        known += (known.empty() ? "" : ", ") + std::string(name);
      return invalid_query("unknown $type name: " + *s + " (known: " + known + ")");
    }
    return make(Condition::Kind::Type, *s);
  }
  if (op == "$size") {
    // Stays empty for a value that is not a number, so that case and a number that does not parse
    // share one error. Reading the digits as text avoids the rounding a double would bring above
    // 2^53.
    std::optional<uint64_t> n;
    if (value.is_number()) {
      const NumberString text = value.number_text();
      n = parse_unsigned(text);
    }
    if (!n) return invalid_query("$size must be a non-negative integer");
    return make(Condition::Kind::Size, *n);
  }
  if (op == "$mod") return parse_mod(value);
  if (op == "$regex") return parse_regex(value, siblings, budget);
  if (op == "$not") return parse_not(value, budget);
  if (op == "$elemMatch") {
    auto f = element_filter(value, budget);
    if (!f) return std::unexpected(std::move(f.error()));
    // A Filter can hold a Condition and this Condition holds a Filter, so the nested one sits
    // behind a pointer, which copies of the condition share.
    return make(Condition::Kind::ElemMatch, std::make_shared<const Filter>(std::move(*f)));
  }
  if (op == "$geoWithin") return parse_geo_within(value);
  if (op == "$geoIntersects") return parse_geo_intersects(value);
  if (op == "$near" || op == "$nearSphere") return parse_near(value, siblings);
  return invalid_query("unknown operator: " + std::string(op));
}

// Children keep the order of the array, and one bad element fails the whole list. An empty array
// gives an empty list, not an error.
Result<std::vector<Filter>> filter_list(std::span<const JsonValue> elements,
                                        const RegexBudget& budget) {
  std::vector<Filter> out;
  out.reserve(elements.size());
  for (const auto& el : elements) {
    auto f = filter_document(el, budget);
    if (!f) return std::unexpected(std::move(f.error()));
    out.push_back(std::move(*f));
  }
  return out;
}

// The members are joined by an implicit And. A field with several operators gives one node for
// each, so {"a": {"$gt": 1, "$lt": 5}} becomes an And of two Field nodes on "a". The empty query
// {} leaves no nodes and matches everything.
Result<Filter> filter_document(const JsonValue& query, const RegexBudget& budget) {
  const auto* obj = query.if_object();
  if (obj == nullptr) return invalid_query("query must be a JSON object");
  std::vector<Filter> nodes;
  nodes.reserve(obj->size());
  for (const auto& [key, value] : *obj) {
    if (key == "$and" || key == "$or" || key == "$nor") {
      const auto* arr = value.if_array();
      if (arr == nullptr) return invalid_query(key + " must be an array");
      auto children = filter_list(*arr, budget);
      if (!children) return std::unexpected(std::move(children.error()));
      const auto kind = key == "$and"  ? Filter::Kind::And
                        : key == "$or" ? Filter::Kind::Or
                                       : Filter::Kind::Nor;
      nodes.push_back(Filter::logical(kind, std::move(*children)));
      continue;
    }
    if (key == "$expr") {
      auto e = parse_expr(value);
      if (!e) return e;
      nodes.push_back(std::move(*e));
      continue;
    }
    // A misspelt operator would otherwise be a field path that matches nothing, and a delete or
    // update with it would say it succeeded. A field whose name begins with '$' is reached
    // through $expr ("$$name").
    if (is_operator_key(key))
      return invalid_query("unknown top-level operator: " + key +
                           " (the top level takes $and, $or, $nor and $expr)");
    const auto* ops = value.if_object();
    // Decides between operators and data: {"a": {"$gt": 1}} is a comparison, while {"a": {"b": 1}}
    // falls through to equality with the whole object {"b": 1}.
    if (ops != nullptr && has_operator_key(*ops)) {
      for (const auto& [op, operand] : *ops) {
        // Options of $regex and $near, read there as siblings.
        if (op == "$options" || op == "$maxDistance" || op == "$minDistance") continue;
        auto c = field_condition(op, operand, *ops, budget);
        if (!c) return std::unexpected(std::move(c.error()));
        nodes.push_back(Filter::field(key, std::move(*c)));
      }
      continue;
    }
    nodes.push_back(Filter::field(key, make(Condition::Kind::Eq, IndexValue::from_json(value))));
  }
  return combine(std::move(nodes));
}

// The filter is read against one array element. A value that is not an object must equal the
// element, {} takes any element, and an object without '$' keys such as {"x": 1} is a query on the
// element's own fields. With operators, as in {"$gt": 1, "$lt": 5}, each applies to the element
// itself, which the empty path stands for.
Result<Filter> element_filter(const JsonValue& value, const RegexBudget& budget) {
  const auto* obj = value.if_object();
  if (obj == nullptr)
    return Filter::field("", make(Condition::Kind::Eq, IndexValue::from_json(value)));
  if (obj->empty()) return Filter::match_all();
  if (!has_operator_key(*obj)) return filter_document(value, budget);

  std::vector<Filter> nodes;
  nodes.reserve(obj->size());
  for (const auto& [key, operand] : *obj) {
    if (key == "$and" || key == "$or") {
      const auto* arr = operand.if_array();
      if (arr == nullptr) return invalid_query(key + " must be an array");
      std::vector<Filter> children;
      children.reserve(arr->size());
      for (const auto& el : *arr) {
        // Recurses here and not through filter_document, so a branch may test the element itself
        // or its fields: {"$or": [{"$lt": 0}, {"x": 1}]}.
        auto f = element_filter(el, budget);
        if (!f) return f;
        children.push_back(std::move(*f));
      }
      nodes.push_back(Filter::logical(key == "$and" ? Filter::Kind::And : Filter::Kind::Or,
                                      std::move(children)));
      continue;
    }
    if (key == "$options") continue;
    auto c = field_condition(key, operand, *obj, budget);
    if (!c) return std::unexpected(std::move(c.error()));
    nodes.push_back(Filter::field("", std::move(*c)));
  }
  return combine(std::move(nodes));
}

}  // namespace

// Counts no patterns: each one inside `value` compiles with the default budget.
Result<Condition> parse_field_condition(std::string_view op, const JsonValue& value,
                                        const JsonObject& siblings) {
  return field_condition(op, value, siblings, RegexBudget{});
}

// The count runs over all elements before the first is compiled, so the list shares one total.
// Compiling the elements separately would grant each of them the full amount.
Result<std::vector<Filter>> compile_filter_list(std::span<const JsonValue> elements) {
  uint64_t n = 0;
  for (const auto& el : elements) n += RegexBudget::count_patterns(el);
  return filter_list(elements, RegexBudget::shared(n));
}

Result<Filter> compile_filter(const JsonValue& query) {
  return filter_document(query, RegexBudget::for_request(query));
}

// Counts its own patterns, so it is meant for an element filter that arrives as a request by
// itself; a nested $elemMatch uses element_filter with the budget already shared out.
Result<Filter> parse_element_filter(const JsonValue& value) {
  return element_filter(value, RegexBudget::for_request(value));
}

// Finds a shape that each match must satisfy, taking the first in child order, depth first. Only
// And is descended into: under Or or Nor a document can match without lying in the shape. A shape
// inside $not is not found either, as its condition has the kind Not.
std::optional<FilterGeoShape> filter_geo_shape(const Filter& filter) {
  switch (filter.kind()) {
    case Filter::Kind::Field:
      if (filter.condition().kind == Condition::Kind::GeoWithin)
        return FilterGeoShape{filter.path(), filter.condition().shape()};
      return std::nullopt;
    case Filter::Kind::And:
      for (const auto& child : filter.children())
        if (auto found = filter_geo_shape(child)) return found;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace talvo
