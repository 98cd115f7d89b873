/*
 * Exercises the geographic layer from JSON input to containment answers. Parsing is tested from
 * the inside out: points first, then rings made of points, then polygons made of an exterior ring
 * and holes, with the exact error text wherever a parser reports one. Distance tests follow, and
 * the circle tests take a radius from the same distance function. The containment tests build
 * circles and boxes directly but get most polygons from the parser, so a parser failure shows up
 * there as well. Coordinates are longitude first throughout.
 */
#include "query/geo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "util/json.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

// Turns an optional point into text, so that one string comparison covers both acceptance and the
// two coordinates. A missing point becomes a marker that no formatted pair can equal.
std::string shown(const std::optional<GeoPoint>& p) {
  if (!p) return "<none>";
  return format_float(p->longitude) + "," + format_float(p->latitude);
}

TEST(GeoPoint, ParseTable) {
  struct Case {
    const char* json;
    const char* want;  // "lon,lat" or <none>
  };
  // Range limits are inclusive: 180 and -90 pass, 180.000001 does not. A number too large for a
  // double (1e400) is refused, while one too small (1e-400) becomes zero and is accepted. In the
  // object form "lon" wins over "lng" by being present, not by being usable: with "lon":"1" and
  // "lng":5 there is no point, as the parser must not fall back to 5.
  const Case cases[] = {
      {"[10, 20]", "10.0,20.0"},
      {"[10.5, -20.25]", "10.5,-20.25"},
      {"[10, 20, 0]", "<none>"},
      {"[10]", "<none>"},
      {"[]", "<none>"},
      {R"(["10", 20])", "<none>"},
      {"[10, null]", "<none>"},
      {"[180, -90]", "180.0,-90.0"},
      {"[-180, 90]", "-180.0,90.0"},
      {"[180.000001, 0]", "<none>"},
      {"[0, 90.0000001]", "<none>"},
      {"[0, -91]", "<none>"},
      {"[1e400, 0]", "<none>"},
      {"[0, -1e400]", "<none>"},
      {"[1e-400, 0]", "0.0,0.0"},
      {R"({"type": "Point", "coordinates": [10, 20]})", "10.0,20.0"},
      {R"({"coordinates": [10, 20], "type": "Point", "extra": 1})", "10.0,20.0"},
      // GeoJSON form decides alone once "coordinates" is an array.
      {R"({"coordinates": [10, 20]})", "<none>"},
      {R"({"coordinates": [10, 20], "lon": 1, "lat": 2})", "<none>"},
      {R"({"type": "point", "coordinates": [10, 20]})", "<none>"},
      {R"({"type": "Point", "coordinates": [10, 20, 30]})", "<none>"},
      {R"({"type": "Point", "coordinates": [200, 20]})", "<none>"},
      {R"({"type": ["Point"], "coordinates": [10, 20]})", "<none>"},
      // A non-array "coordinates" falls through to lon/lat.
      {R"({"coordinates": "x", "lon": 1, "lat": 2})", "1.0,2.0"},
      {R"({"lng": 1, "lat": 2})", "1.0,2.0"},
      {R"({"lon": 1, "lng": 5, "lat": 2})", "1.0,2.0"},
      {R"({"lon": "1", "lng": 5, "lat": 2})", "<none>"},
      {R"({"lat": 2, "lon": 1, "name": "x"})", "1.0,2.0"},
      {R"({"lon": 1})", "<none>"},
      {R"({"lat": 1})", "<none>"},
      {R"({})", "<none>"},
      {"null", "<none>"},
      {"true", "<none>"},
      {"12", "<none>"},
      {R"("1,2")", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(geo_parse_point(json(c.json))), c.want) << c.json;
}

TEST(GeoPoint, FromPairAndExpect) {
  EXPECT_EQ(shown(geo_point_from_pair(json("-180"), json("90"))), "-180.0,90.0");
  EXPECT_EQ(shown(geo_point_from_pair(json("181"), json("0"))), "<none>");
  EXPECT_EQ(shown(geo_point_from_pair(json("\"1\""), json("0"))), "<none>");

  auto ok = geo_expect_point(json("[1, 2]"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (GeoPoint{1, 2}));
  // The message quotes the offending value as compact JSON, so the spaces of the input are gone
  // from the expected text.
  auto bad = geo_expect_point(json(R"({"lon": 1, "lat": "x"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error(),
      R"(expected a point ([lon, lat], GeoJSON Point, or {lon, lat}), got {"lon":1,"lat":"x"})");
}

TEST(GeoRing, ParseTable) {
  struct Case {
    const char* json;
    size_t points;      // when accepted
    const char* error;  // nullptr when accepted
  };
  // Closing the ring is optional, and the minimum of three is counted after the closing point is
  // dropped: [0,0],[1,0],[0,0] leaves two points and fails. With several bad points the first one
  // is reported, here [1,"x"] and not [7].
  const Case cases[] = {
      {"[[0,0],[1,0],[1,1],[0,0]]", 3, nullptr},
      {"[[0,0],[1,0],[1,1]]", 3, nullptr},
      {"[[0,0],[1,0],[1,1],[0,1],[0,0]]", 4, nullptr},
      // Only the closing point is dropped, once; the rest are not compared.
      {"[[0,0],[0,0],[0,0],[0,0]]", 3, nullptr},
      {"[[0,0],[1,0],[0,0]]", 0, "Polygon ring needs at least 3 distinct points"},
      {"[[0,0],[1,0]]", 0, "Polygon ring needs at least 3 distinct points"},
      {"[]", 0, "Polygon ring needs at least 3 distinct points"},
      {R"({"a":1})", 0, "Polygon ring must be an array of [lon, lat] points"},
      {"5", 0, "Polygon ring must be an array of [lon, lat] points"},
      {"[[0,0],[1,0],[1,\"x\"],[7]]", 0,
       R"(expected a point ([lon, lat], GeoJSON Point, or {lon, lat}), got [1,"x"])"},
      {R"([[0,0],{"lon":1,"lat":0},{"type":"Point","coordinates":[1,1]}])", 3, nullptr},
  };
  for (const auto& c : cases) {
    auto r = geo_parse_ring(json(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
      EXPECT_EQ(r->size(), c.points) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
  // An unclosed ring keeps its points, their order and its starting point.
  auto kept = geo_parse_ring(json("[[3,4],[1,0],[1,1]]"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, (GeoRing{{3, 4}, {1, 0}, {1, 1}}));
}

TEST(GeoPolygon, ParseTable) {
  // The escapes are the UTF-8 bytes of the degree sign and a dash. A hex escape takes in any hex
  // digits that follow it, so the space after each run matters.
  const std::string span =
      "Polygon spanning more than 180\xC2\xB0 of longitude is ambiguous \xE2\x80\x94 split it at "
      "the antimeridian";
  struct Case {
    const char* json;
    size_t holes;
    std::string error;  // empty when accepted
  };
  // The span limit itself is allowed: -90 to 90 is exactly 180 degrees and passes, -90 to 90.5 is
  // 180.5 and fails. "type" may be left out. The last hole in the accepted rows spans 200 degrees,
  // which would be refused in an exterior ring.
  const Case cases[] = {
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})", 0, ""},
      {R"({"coordinates":[[[0,0],[10,0],[10,10],[0,10]],[[1,1],[2,1],[2,2]],[[5,5],[6,5],[6,6]]]})",
       2, ""},
      {R"({"coordinates":[[[-90,0],[90,0],[0,10]]]})", 0, ""},
      {R"({"coordinates":[[[-90,0],[90.5,0],[0,10]]]})", 0, span},
      // A failing hole reports its own message even though the exterior spans too far.
      {R"({"coordinates":[[[-90,0],[90.5,0],[0,10]],[[0,0],[1,1]]]})", 0,
       "Polygon ring needs at least 3 distinct points"},
      // Holes are not checked for their span.
      {R"({"coordinates":[[[0,0],[1,0],[1,1]],[[-100,0],[100,0],[0,1]]]})", 1, ""},
      {R"({"type":"Polygon"})", 0, "Polygon needs a 'coordinates' array of rings"},
      {R"({"coordinates":{}})", 0, "Polygon needs a 'coordinates' array of rings"},
      {R"({"coordinates":[]})", 0, "Polygon needs at least an exterior ring"},
      {R"({"coordinates":[5]})", 0, "Polygon ring must be an array of [lon, lat] points"},
      {"[1,2]", 0, "Polygon needs a 'coordinates' array of rings"},
  };
  for (const auto& c : cases) {
    auto r = geo_parse_polygon(json(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
      // Must hold before polygon() is read on the next line.
      ASSERT_EQ(r->kind(), GeoShape::Kind::Polygon);
      EXPECT_EQ(r->polygon().holes.size(), c.holes) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

TEST(Haversine, KnownDistances) {
  const GeoPoint origin{0, 0};
  EXPECT_EQ(haversine_distance(origin, origin), 0.0);
  EXPECT_EQ(haversine_distance({13.4, 52.5}, {13.4, 52.5}), 0.0);
  // One degree along a meridian is R * pi / 180.
  const double one_degree = 12742017.6 * std::asin(std::sin(0.5 * kDegreesToRadians));
  // asin undoes sin for half a degree, so the expected value is 12742017.6 * 0.5 * pi / 180, about
  // 111195.08 m.
  EXPECT_NEAR(haversine_distance(origin, {0, 1}), one_degree, 1e-6);
  EXPECT_NEAR(one_degree, 111195.08, 0.01);
  // Quarter and half of a great circle.
  EXPECT_NEAR(haversine_distance(origin, {0, 90}), kEarthRadiusMeters * std::numbers::pi / 2, 1e-4);
  // On the equator, 180 degrees of longitude leads to the opposite point, half the circle away.
  EXPECT_NEAR(haversine_distance(origin, {180, 0}), kEarthRadiusMeters * std::numbers::pi, 1e-4);
  // Paris - London (about 343.5 km) and New York - London (about 5570 km) on the mean sphere.
  const GeoPoint paris{2.3522, 48.8566}, london{-0.1276, 51.5072}, new_york{-74.0060, 40.7128};
  EXPECT_NEAR(haversine_distance(paris, london), 343530.34, 0.01);
  EXPECT_NEAR(haversine_distance(new_york, london), 5570250.01, 0.01);
  // Symmetric, bit for bit.
  EXPECT_EQ(haversine_distance(paris, new_york), haversine_distance(new_york, paris));
}

TEST(Haversine, NearAntipodesNeverNaN) {
  // For these pairs rounding pushes the haversine term to 1 + 2 ulp, whose square root is
  // above 1; without the clamp asin would give NaN.
  const double half = kEarthRadiusMeters * std::numbers::pi;
  const GeoPoint pairs[][2] = {
      {{82.92665009261185, 51.106778483495845}, {-97.07334990738815, -51.10677848349484}},
      {{142.3638718022849, 51.661735995857185}, {-37.636128197715095, -51.66173599585618}},
      {{111.62698316484818, 40.18561145586986}, {-68.37301683515182, -40.18561145586886}},
  };
  for (const auto& p : pairs) {
    const double d = haversine_distance(p[0], p[1]);
    EXPECT_FALSE(std::isnan(d)) << p[0].longitude;
    // The tolerance is a whole metre because asin is very steep near 1: a haversine term only
    // 1e-16 short of 1 shortens the angle by about 1e-8, which over the Earth's diameter is some
    // 0.13 m.
    EXPECT_NEAR(d, half, 1.0) << p[0].longitude;
    EXPECT_EQ(d, haversine_distance(p[1], p[0]));
  }
}

TEST(GeoContains, CircleBoxAndEdges) {
  // A radius of zero still holds its own centre. The second point is 0.000001 degrees north, about
  // 0.11 m away, and must be out.
  const GeoShape dot{GeoShape::Circle{{10, 20}, 0}};
  EXPECT_TRUE(geo_shape_contains(dot, {10, 20}));
  EXPECT_FALSE(geo_shape_contains(dot, {10, 20.000001}));

  const double one_degree = haversine_distance({0, 0}, {0, 1});
  // With the computed distance to (0, 1) as radius, the rim check below asks that a distance equal
  // to the radius counts as inside.
  const GeoShape circle{GeoShape::Circle{{0, 0}, one_degree}};
  EXPECT_TRUE(geo_shape_contains(circle, {0, 1}));  // on the rim
  EXPECT_TRUE(geo_shape_contains(circle, {0.5, 0.5}));
  EXPECT_FALSE(geo_shape_contains(circle, {0, 1.0001}));
  // Both offsets are below one degree, but together they make about 1.13 degrees, so comparing the
  // coordinates one by one would get this wrong.
  EXPECT_FALSE(geo_shape_contains(circle, {0.8, 0.8}));

  // The order is west, south, east, north, and the corners and edges belong to the box.
  const GeoShape box{GeoShape::Box{-10, -5, 10, 5}};
  for (GeoPoint p : {GeoPoint{-10, -5}, GeoPoint{10, 5}, GeoPoint{-10, 5}, GeoPoint{10, -5},
                     GeoPoint{0, 5}, GeoPoint{10, 0}, GeoPoint{0, 0}})
    EXPECT_TRUE(geo_shape_contains(box, p)) << p.longitude << "," << p.latitude;
  for (GeoPoint p : {GeoPoint{10.0001, 0}, GeoPoint{0, -5.0001}, GeoPoint{-170, 0}})
    EXPECT_FALSE(geo_shape_contains(box, p)) << p.longitude << "," << p.latitude;
  // No wrap: a degenerate box is a line or a point.
  EXPECT_TRUE(geo_shape_contains(GeoShape{GeoShape::Box{3, 4, 3, 4}}, {3, 4}));
}

TEST(GeoContains, PolygonEvenOddRule) {
  auto square = geo_parse_polygon(json(R"({"coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]})"));
  ASSERT_TRUE(square.has_value());
  struct Case {
    GeoPoint p;
    bool inside;
  };
  // The results fit counting the edges strictly east of the point, odd meaning inside. At (0,5)
  // the east edge is the one crossing, so the point is in; at (10,5) there is none, so it is out.
  // Two squares sharing an edge therefore do not both claim a point on it.
  const Case cases[] = {
      {{5, 5}, true},           // inside
      {{0, 5}, true},           // west edge: inside
      {{10, 5}, false},         // east edge: outside
      {{9.999999, 5}, true},    // just inside the east edge
      {{-0.000001, 5}, false},  // just outside the west edge
      {{15, 5}, false},         // east of the square
      {{5, 0}, true},           // south edge: the latitude tests are strict, the bottom counts
      {{5, 10}, false},         // north edge
      {{5, -1}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(geo_shape_contains(*square, c.p), c.inside) << c.p.longitude << "," << c.p.latitude;

  auto holed = geo_parse_polygon(json(
      R"({"coordinates":[[[0,0],[10,0],[10,10],[0,10]],[[2,2],[4,2],[4,4],[2,4]],[[6,6],[8,6],[8,8],[6,8]]]})"));
  ASSERT_TRUE(holed.has_value());
  EXPECT_FALSE(geo_shape_contains(*holed, {3, 3}));
  EXPECT_FALSE(geo_shape_contains(*holed, {7, 7}));
  EXPECT_TRUE(geo_shape_contains(*holed, {5, 5}));
  EXPECT_TRUE(geo_shape_contains(*holed, {4, 3}));  // east edge of a hole is outside the hole

  // A concave ring (a "U"): the notch is outside.
  auto u = geo_parse_polygon(
      json(R"({"coordinates":[[[0,0],[9,0],[9,9],[6,9],[6,3],[3,3],[3,9],[0,9]]]})"));
  ASSERT_TRUE(u.has_value());
  // At latitude 6 the upright edges lie at 0, 3, 6 and 9. From 4.5 two of them are to the east, so
  // the point is out; from 1 there are three and from 7 there is one, so both are in.
  EXPECT_FALSE(geo_shape_contains(*u, {4.5, 6}));
  EXPECT_TRUE(geo_shape_contains(*u, {1, 6}));
  EXPECT_TRUE(geo_shape_contains(*u, {7, 6}));
  EXPECT_TRUE(geo_shape_contains(*u, {4.5, 1}));

  // An empty ring holds nothing.
  EXPECT_FALSE(geo_shape_contains(GeoShape{GeoShape::Polygon{}}, {0, 0}));
}

}  // namespace
}  // namespace talvo
