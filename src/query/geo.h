// Geographic points and regions: the one reading of a point from a JSON value, GeoJSON polygon
// rings, the region type GeoShape, great-circle distance and point-in-region tests.
//
// Coordinates are degrees, longitude first, in JSON as in memory; distances are metres on a
// sphere of mean radius 6371008.8 m. Longitudes are plain numbers: nothing wraps at the 180th
// meridian, which is why boxes and polygons that would need a wrap are refused by their readers.
// Everything here is a pure function over plain value types; distinct values may be used from
// different threads and concurrent reads of one value are safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace talvo {

class JsonValue;

inline constexpr double kDegreesToRadians = 0.017453292519943295;
inline constexpr double kEarthRadiusMeters = 6371008.8;
inline constexpr double kEarthDiameterMeters = 12742017.6;
inline constexpr double kLongitudeLimit = 180.0;
inline constexpr double kLatitudeLimit = 90.0;

// A location on the sphere. Every point made by this module is finite with
// |longitude| <= 180 and |latitude| <= 90.
struct GeoPoint {
  double longitude = 0.0;
  double latitude = 0.0;
  bool operator==(const GeoPoint&) const = default;
};

// A polygon ring: its points in the order given, without a repeated closing point, at least 3.
using GeoRing = std::vector<GeoPoint>;

// A region: a tagged union of three kinds, in this order.
struct GeoShape {
  enum class Kind : uint8_t { Circle = 0, Box = 1, Polygon = 2 };

  // Points whose great-circle distance from the center is at most the radius (metres).
  struct Circle {
    GeoPoint center;
    double radius = 0.0;
    bool operator==(const Circle&) const = default;
  };
  // The closed longitude/latitude rectangle, corners as given (min <= max is the caller's job).
  struct Box {
    double min_longitude = 0.0;
    double min_latitude = 0.0;
    double max_longitude = 0.0;
    double max_latitude = 0.0;
    bool operator==(const Box&) const = default;
  };
  // Points inside the exterior ring and inside none of the holes (even-odd rule).
  struct Polygon {
    GeoRing exterior;
    std::vector<GeoRing> holes;
    bool operator==(const Polygon&) const = default;
  };

  std::variant<Circle, Box, Polygon> shape;

  Kind kind() const { return static_cast<Kind>(shape.index()); }
  // Payload access; the caller checks kind() first.
  const Circle& circle() const { return std::get<Circle>(shape); }
  const Box& box() const { return std::get<Box>(shape); }
  const Polygon& polygon() const { return std::get<Polygon>(shape); }

  bool operator==(const GeoShape&) const = default;
};

// A reading failure: the plain message text; callers wrap it into their own error.
template <class T>
using GeoResult = std::expected<T, std::string>;

// Reads a point from [lon, lat], a GeoJSON {"type": "Point", "coordinates": [lon, lat]} object,
// or an object with "lon" (or "lng") and "lat". Coordinates must be JSON numbers whose text reads
// as a finite float, within range (bounds inclusive). Nothing when the value is no such point.
std::optional<GeoPoint> geo_parse_point(const JsonValue& value);

// The point of two coordinate values (longitude, latitude) under the same rules, or nothing.
std::optional<GeoPoint> geo_point_from_pair(const JsonValue& longitude, const JsonValue& latitude);

// geo_parse_point, failing with "expected a point ([lon, lat], GeoJSON Point, or {lon, lat}),
// got <compact JSON of value>".
GeoResult<GeoPoint> geo_expect_point(const JsonValue& value);

// Reads one ring: an array of points; a closing point equal to the first is dropped once; at
// least 3 points must remain. Fails with the message of the first fault.
GeoResult<GeoRing> geo_parse_ring(const JsonValue& value);

// Reads the "coordinates" of a GeoJSON polygon object (ring 0 the exterior, then the holes) into
// a Polygon shape. The "type" member is not looked at (the caller checks it). Fails with the
// message of the first fault, or when the exterior spans more than 180 degrees of longitude.
GeoResult<GeoShape> geo_parse_polygon(const JsonValue& geometry);

// Great-circle distance in metres (haversine on the mean-radius sphere). Symmetric; 0 for a
// point and itself. Never NaN for points made by this module.
double haversine_distance(const GeoPoint& a, const GeoPoint& b);

// Whether the region holds the point: circle by distance <= radius, box with all four edges
// inclusive, polygon by the even-odd rule (a point on an east edge is outside, on a west edge
// inside).
bool geo_shape_contains(const GeoShape& shape, const GeoPoint& point);

}  // namespace talvo
