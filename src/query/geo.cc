/*
 * Reads points and polygons from JSON and tests whether a point lies in a circle, box or polygon.
 * Every parsed point passes through one range check, with longitude before latitude, so rings hold
 * only finite, in-range vertices. Polygon parsing builds on ring parsing, which stores rings
 * without their closing point; the containment test relies on this by joining the last vertex to
 * the first itself. Parse failures travel up as message text, or as an empty optional from the
 * plain point readers.
 */
#include "query/geo.h"

#include <algorithm>
#include <cmath>

#include "util/json.h"

namespace talvo {

namespace {

// A JSON number whose text reads as a finite float; strings and other kinds are no coordinate.
std::optional<double> coordinate(const JsonValue& v) {
  if (!v.is_number()) return std::nullopt;
  const auto d = v.as_f64();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// Takes pointers so that callers can hand over a failed member lookup directly; a missing
// coordinate then simply gives no point.
std::optional<GeoPoint> checked_point(const JsonValue* lon, const JsonValue* lat) {
  if (lon == nullptr || lat == nullptr) return std::nullopt;
  const auto x = coordinate(*lon);
  const auto y = coordinate(*lat);
  if (!x || !y) return std::nullopt;
  if (!(std::fabs(*x) <= kLongitudeLimit) || !(std::fabs(*y) <= kLatitudeLimit))
    return std::nullopt;
  return GeoPoint{*x, *y};
}

// Even-odd crossing test of one ring, with the ray toward increasing longitude; both
// comparisons strict, so east edges fall outside and west edges inside.
bool ring_contains(const GeoRing& ring, const GeoPoint& p) {
  const size_t n = ring.size();
  // Without this return, n - 1 below would wrap around for an empty ring.
  if (n == 0) return false;
  const double x = p.longitude;
  const double y = p.latitude;
  bool inside = false;
  // j trails i by one and starts at the last vertex, so the closing edge is tested too.
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const double xi = ring[i].longitude, yi = ring[i].latitude;
    const double xj = ring[j].longitude, yj = ring[j].latitude;
    // True only when the edge's ends lie on different sides of y, which skips horizontal edges and
    // so keeps yj - yi from being zero. In the square (0,0), (4,0), (4,4), (0,4), the point (1,2)
    // meets c = 0 on the west edge, no toggle, and c = 4 on the east edge, one toggle: inside.
    if ((y < yi) != (y < yj)) {
      const double c = xi + (y - yi) * (xj - xi) / (yj - yi);
      if (x < c) inside = !inside;
    }
  }
  return inside;
}

}  // namespace

std::optional<GeoPoint> geo_point_from_pair(const JsonValue& longitude, const JsonValue& latitude) {
  return checked_point(&longitude, &latitude);
}

std::optional<GeoPoint> geo_parse_point(const JsonValue& value) {
  if (const auto* arr = value.if_array()) {
    if (arr->size() != 2) return std::nullopt;
    return checked_point(&(*arr)[0], &(*arr)[1]);
  }
  const auto* obj = value.if_object();
  if (obj == nullptr) return std::nullopt;
  if (const auto* coords = obj->find("coordinates"); coords != nullptr && coords->is_array()) {
    // A GeoJSON object decides alone: no fallback to lon/lat members.
    const auto* type = obj->find("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "Point") return std::nullopt;
    const auto& c = coords->as_array();
    if (c.size() != 2) return std::nullopt;
    return checked_point(&c[0], &c[1]);
  }
  const JsonValue* lon = obj->find("lon");
  // "lng" is consulted only when "lon" is absent; a "lon" that is no valid number is not replaced
  // by it.
  if (lon == nullptr) lon = obj->find("lng");
  return checked_point(lon, obj->find("lat"));
}

GeoResult<GeoPoint> geo_expect_point(const JsonValue& value) {
  if (auto p = geo_parse_point(value)) return *p;
  return std::unexpected("expected a point ([lon, lat], GeoJSON Point, or {lon, lat}), got " +
                         to_json_compact(value));
}

GeoResult<GeoRing> geo_parse_ring(const JsonValue& value) {
  const auto* arr = value.if_array();
  if (arr == nullptr)
    return std::unexpected(std::string("Polygon ring must be an array of [lon, lat] points"));
  GeoRing ring;
  ring.reserve(arr->size());
  for (const auto& el : *arr) {
    auto p = geo_expect_point(el);
    if (!p) return std::unexpected(std::move(p.error()));
    ring.push_back(*p);
  }
  // Drops the repeated closing point before counting, so A, B, C, A becomes three vertices, while
  // A, B, A is left with two and fails.
  if (!ring.empty() && ring.back() == ring.front()) ring.pop_back();
  if (ring.size() < 3)
    return std::unexpected(std::string("Polygon ring needs at least 3 distinct points"));
  return ring;
}

GeoResult<GeoShape> geo_parse_polygon(const JsonValue& geometry) {
  const JsonValue* coords = geometry.get("coordinates");
  if (coords == nullptr || !coords->is_array())
    return std::unexpected(std::string("Polygon needs a 'coordinates' array of rings"));
  const auto& rings = coords->as_array();
  if (rings.empty()) return std::unexpected(std::string("Polygon needs at least an exterior ring"));
  GeoShape::Polygon poly;
  auto exterior = geo_parse_ring(rings[0]);
  if (!exterior) return std::unexpected(std::move(exterior.error()));
  poly.exterior = std::move(*exterior);
  poly.holes.reserve(rings.size() - 1);
  for (size_t i = 1; i < rings.size(); ++i) {
    auto hole = geo_parse_ring(rings[i]);
    if (!hole) return std::unexpected(std::move(hole.error()));
    poly.holes.push_back(std::move(*hole));
  }
  // The ring has at least 3 points here, so both iterators can be dereferenced. A ring reaching
  // from -170 to 170 spans 340 degrees and is refused.
  const auto [lo, hi] = std::minmax_element(
      poly.exterior.begin(), poly.exterior.end(),
      [](const GeoPoint& a, const GeoPoint& b) { return a.longitude < b.longitude; });
  if (hi->longitude - lo->longitude > kLongitudeLimit)
    return std::unexpected(std::string(
        "Polygon spanning more than 180\xC2\xB0 of longitude is ambiguous \xE2\x80\x94 split it at "
        "the antimeridian"));
  return GeoShape{std::move(poly)};
}

double haversine_distance(const GeoPoint& a, const GeoPoint& b) {
  // No wrapping is needed at the antimeridian: 179 to -179 gives a half difference of -179
  // degrees, whose squared sine equals that of 1 degree.
  const double h_lon = (b.longitude - a.longitude) * kDegreesToRadians * 0.5;
  const double h_lat = (b.latitude - a.latitude) * kDegreesToRadians * 0.5;
  const double s_lat = std::sin(h_lat);
  const double s_lon = std::sin(h_lon);
  const double sq_lat = s_lat * s_lat;
  const double sq_lon = s_lon * s_lon;
  double h = sq_lat + std::cos(a.latitude * kDegreesToRadians) *
                          std::cos(b.latitude * kDegreesToRadians) * sq_lon;
  // Rounding can push h a hair past 1 for antipodal points; asin would then give NaN.
  if (!(h >= 0.0)) h = 0.0;
  if (h > 1.0) h = 1.0;
  // The arcsine gives half the central angle, hence the diameter rather than the radius.
  return std::asin(std::sqrt(h)) * kEarthDiameterMeters;
}

bool geo_shape_contains(const GeoShape& shape, const GeoPoint& point) {
  switch (shape.kind()) {
    case GeoShape::Kind::Circle: {
      const auto& c = shape.circle();
      return haversine_distance(point, c.center) <= c.radius;
    }
    case GeoShape::Kind::Box: {
      const auto& b = shape.box();
      return b.min_longitude <= point.longitude && point.longitude <= b.max_longitude &&
             b.min_latitude <= point.latitude && point.latitude <= b.max_latitude;
    }
    case GeoShape::Kind::Polygon: {
      const auto& p = shape.polygon();
      if (!ring_contains(p.exterior, point)) return false;
      for (const auto& hole : p.holes)
        if (ring_contains(hole, point)) return false;
      return true;
    }
  }
  return false;
}

}  // namespace talvo
