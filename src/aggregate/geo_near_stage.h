// The $geoNear stage: the documents near a point, nearest first, each with its distance in
// metres (times a multiplier) written into a field.
//
// One $geoNear in a pipeline stands for two stages. The first is a $match on a "$near" filter
// (the point, the distance bounds and the user's query), so selection and the use of a geo index
// are the ordinary filter machinery, and a leading one becomes the collection find's filter. The
// second, run by exec_geo_near, computes each document's distance, writes it and orders the
// documents by it. Both compute the distance with haversine_distance (query/geo.h) from the same
// point to the same stored point, so the set the filter keeps and the order given here agree to
// the last bit.
//
// A GeoNearSpec is immutable once parsed and may be shared between threads. exec_geo_near runs
// on the caller's thread over documents it takes over and keeps no state.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "query/geo.h"
#include "util/json.h"

namespace talvo {

struct GeoNearSpec {
  std::string key;             // the dotted path of the point field, as written
  std::string distance_field;  // the dotted path receiving the distance, as written
  GeoPoint near;
  double distance_multiplier = 1.0;  // finite, greater than 0
};

// The two stages of one $geoNear: the filter of the $match that selects the documents, then the
// payload of the stage that measures and orders them.
struct GeoNearStages {
  JsonValue match_filter;
  GeoNearSpec spec;
};

// Parses the $geoNear options. The filter is {key: {"$near": {"$geometry": {"type": "Point",
// "coordinates": [lon, lat]}, "$maxDistance": m, "$minDistance": m}}} (each bound only when
// given, every number written by format_float), wrapped as {"$and": [query, that]} when a query
// is given; the query is not compiled here. Fails with InvalidPipeline at the first fault, in
// this order: "$geoNear must be an object"; "$geoNear: unsupported option '<name>'" for a member
// other than near, key, distanceField, maxDistance, minDistance, distanceMultiplier, query and
// spherical (accepted, without effect: distances are always spherical); "$geoNear requires
// 'near' ([lon, lat] or a GeoJSON Point)" (geo_parse_point); "$geoNear requires 'key' (the point
// field path)"; "$geoNear requires 'distanceField'"; "$geoNear maxDistance must be a
// non-negative number of meters" and the same for minDistance (a finite number, -0 accepted,
// null refused); "$geoNear distanceMultiplier must be a positive number"; "$geoNear 'query' must
// be an object".
Result<GeoNearStages> parse_geo_near_spec(const JsonValue& options);

// Returns every document of `docs` (taken over): those whose value at `key` (get_path) is a point
// get the distance from `near` times the multiplier at `distance_field` (set_path; a float, or
// null when the product is not finite; a refused write leaves the document as it was), and come
// first, by distance ascending with ties in input order; the others follow untouched, in input
// order. Never fails.
std::vector<JsonValue> exec_geo_near(std::vector<JsonValue> docs, const GeoNearSpec& spec);

}  // namespace talvo
