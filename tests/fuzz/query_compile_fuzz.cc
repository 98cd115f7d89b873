// Feeds arbitrary JSON to the filter compiler and the point readers. Compilation must either
// fail with an InvalidQuery carrying a message or give a tree that keeps the promises the
// evaluators rely on: sorted de-duplicated $in lists, a non-zero $mod divisor, a non-empty
// $not, a compiled pattern, in-range points, rings of at least 3 points, ordered box corners
// and non-negative distances. Points read from anywhere must give finite distances.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "query/geo.h"
#include "query/query.h"
#include "util/json.h"

namespace {

using namespace talvo;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_point(const GeoPoint& p) {
  check(std::isfinite(p.longitude) && std::isfinite(p.latitude));
  check(std::fabs(p.longitude) <= 180 && std::fabs(p.latitude) <= 90);
}

void check_shape(const GeoShape& s) {
  switch (s.kind()) {
    case GeoShape::Kind::Circle:
      check_point(s.circle().center);
      check(!std::isnan(s.circle().radius) && !(s.circle().radius < 0));
      break;
    case GeoShape::Kind::Box:
      check(s.box().min_longitude <= s.box().max_longitude);
      check(s.box().min_latitude <= s.box().max_latitude);
      break;
    case GeoShape::Kind::Polygon:
      check(s.polygon().exterior.size() >= 3);
      for (const auto& p : s.polygon().exterior) check_point(p);
      for (const auto& h : s.polygon().holes) check(h.size() >= 3);
      break;
  }
  (void)geo_shape_contains(s, GeoPoint{0, 0});
}

void check_filter(const Filter& f);

void check_condition(const Condition& c) {
  using K = Condition::Kind;
  switch (c.kind) {
    case K::In:
    case K::Nin: {
      const auto& v = c.values();
      for (size_t i = 1; i < v.size(); ++i) check(IndexValue::compare(v[i - 1], v[i]) < 0);
      break;
    }
    case K::Mod:
      check(c.mod().divisor != 0);
      break;
    case K::Not:
      check(!c.negated().empty());
      for (const auto& n : c.negated()) check_condition(n);
      break;
    case K::Regex:
      check(c.regex().re != nullptr);
      (void)c.regex().search("fuzz");
      break;
    case K::ElemMatch:
      check_filter(c.elem_filter());
      break;
    case K::GeoWithin:
      check_shape(c.shape());
      break;
    case K::Near:
      check_point(c.near().center);
      if (c.near().max_distance) check(!(*c.near().max_distance < 0));
      if (c.near().min_distance) check(!(*c.near().min_distance < 0));
      break;
    default:
      break;
  }
}

void check_filter(const Filter& f) {
  switch (f.kind()) {
    case Filter::Kind::And:
    case Filter::Kind::Or:
    case Filter::Kind::Nor:
      for (const auto& c : f.children()) check_filter(c);
      break;
    case Filter::Kind::Field:
      check_condition(f.condition());
      break;
    default:
      break;
  }
}

void check_compiled(const Result<Filter>& f) {
  if (!f) {
    const auto* q = f.error().get_if<EngineError::InvalidQuery>();
    check(q != nullptr && !q->detail.empty());
    return;
  }
  check_filter(*f);
  if (auto g = filter_geo_shape(*f)) check_shape(g->shape);
}

// Every point met anywhere in the value must be in range and give finite distances.
void walk_points(const JsonValue& v, int depth) {
  if (depth > 8) return;
  if (auto p = geo_parse_point(v)) {
    check_point(*p);
    check(std::isfinite(haversine_distance(*p, GeoPoint{-180, -90})));
    check(std::isfinite(haversine_distance(*p, GeoPoint{-p->longitude, -p->latitude})));
  }
  if (auto r = geo_parse_polygon(v)) check_shape(*r);
  if (const auto* a = v.if_array())
    for (const auto& e : *a) walk_points(e, depth + 1);
  if (const auto* o = v.if_object())
    for (const auto& [k, e] : *o) walk_points(e, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  check_compiled(compile_filter(*v));
  check_compiled(parse_element_filter(*v));
  walk_points(*v, 0);
  return 0;
}
