/*
 * Splits one $geoNear into a selecting filter and a measuring step. parse_geo_near_spec checks the
 * options and builds both halves from the same parsed point and key, so they cannot disagree about
 * where distances start. The filter goes to a $match that runs first; exec_geo_near then takes the
 * documents that are left, measures each one against the GeoNearSpec and sorts them. The two steps
 * share no state beyond what parsing put into both.
 */
#include "aggregate/geo_near_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "aggregate/stage_options.h"
#include "query/path.h"

namespace talvo {

namespace {

bool known_option(std::string_view name) {
  static constexpr std::string_view kOptions[] = {
      "near",  "key",      "distanceField", "maxDistance", "minDistance", "distanceMultiplier",
      "query", "spherical"};
  return std::find(std::begin(kOptions), std::end(kOptions), name) != std::end(kOptions);
}

}  // namespace

Result<GeoNearStages> parse_geo_near_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return stage_option_error("$geoNear must be an object");
  // Unknown names are refused before the required options are read, so a misspelt "Near" is
  // reported as unsupported and not as a missing 'near'.
  for (const auto& [name, value] : *obj) {
    if (!known_option(name))
      return stage_option_error("$geoNear: unsupported option '" + name + "'");
  }
  GeoNearStages out;
  GeoNearSpec& spec = out.spec;
  const JsonValue* near = obj->find("near");
  const auto point = near != nullptr ? geo_parse_point(*near) : std::nullopt;
  if (!point) return stage_option_error("$geoNear requires 'near' ([lon, lat] or a GeoJSON Point)");
  spec.near = *point;
  const JsonValue* key = obj->find("key");
  if (key == nullptr || !key->is_string()) {
    return stage_option_error("$geoNear requires 'key' (the point field path)");
  }
  spec.key = key->as_string();
  const JsonValue* distance_field = obj->find("distanceField");
  if (distance_field == nullptr || !distance_field->is_string()) {
    return stage_option_error("$geoNear requires 'distanceField'");
  }
  spec.distance_field = distance_field->as_string();

  // The near condition: the point, then each bound given, numbers in the writer's float form so
  // the filter reads back exactly the doubles parsed here.
  JsonObject geometry;
  geometry.push_back_unchecked("type", JsonValue("Point"));
  geometry.push_back_unchecked(
      "coordinates",
      JsonValue(JsonValue::Array{JsonValue(spec.near.longitude), JsonValue(spec.near.latitude)}));
  JsonObject condition;
  condition.push_back_unchecked("$geometry", JsonValue(std::move(geometry)));
  // A bound of 0 passes, and so does -0 because -0 < 0 is false. When both bounds are bad,
  // maxDistance is the one reported.
  for (const char* bound : {"maxDistance", "minDistance"}) {
    const JsonValue* v = obj->find(bound);
    if (v == nullptr) continue;
    const auto metres = option_finite_number(*v);
    if (!metres || *metres < 0) {
      return stage_option_error(std::string("$geoNear ") + bound +
                                " must be a non-negative number of meters");
    }
    condition.push_back_unchecked(std::string("$") + bound, JsonValue(*metres));
  }
  if (const JsonValue* m = obj->find("distanceMultiplier")) {
    const auto multiplier = option_finite_number(*m);
    if (!multiplier || !(*multiplier > 0)) {
      return stage_option_error("$geoNear distanceMultiplier must be a positive number");
    }
    spec.distance_multiplier = *multiplier;
  }
  JsonObject near_filter;
  near_filter.push_back_unchecked("$near", JsonValue(std::move(condition)));
  JsonObject field_filter;
  field_filter.push_back_unchecked(spec.key, JsonValue(std::move(near_filter)));

  if (const JsonValue* query = obj->find("query")) {
    if (!query->is_object()) return stage_option_error("$geoNear 'query' must be an object");
    JsonObject both;
    // The query and the point condition stand side by side under $and instead of being merged,
    // because the query may have its own member for the same key.
    both.push_back_unchecked(
        "$and", JsonValue(JsonValue::Array{*query, JsonValue(std::move(field_filter))}));
    out.match_filter = JsonValue(std::move(both));
  } else {
    out.match_filter = JsonValue(std::move(field_filter));
  }
  return out;
}

std::vector<JsonValue> exec_geo_near(std::vector<JsonValue> docs, const GeoNearSpec& spec) {
  // Infinity marks a document without a usable point: it sorts after every finite distance, so
  // these documents end up last.
  constexpr double kNoPoint = std::numeric_limits<double>::infinity();
  // (distance, input position): ordering the pairs as a whole is the stable order by distance,
  // and the documents move once, into their final places.
  std::vector<std::pair<double, size_t>> order;
  order.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    JsonValue& doc = docs[i];
    double d = kNoPoint;
    if (const JsonValue* v = get_path(std::as_const(doc), spec.key)) {
      // The argument order of the $near filter's own call, so both round alike.
      if (const auto p = geo_parse_point(*v)) d = haversine_distance(spec.near, *p);
    }
    // The distance is already held in d, so distance_field may overlap key without changing the
    // order. The sort uses d without the multiplier, so a product written as null does not move
    // its document either.
    if (std::isfinite(d)) {
      // JsonValue(double) writes null for a product that overflows.
      (void)set_path(doc, spec.distance_field, JsonValue(d * spec.distance_multiplier));
    }
    order.emplace_back(d, i);
  }
  // Distances 5, none, 5 and 2 at positions 0 to 3 sort into the positions 3, 0, 2, 1. Each
  // position occurs once, so no document is moved from twice below.
  std::sort(order.begin(), order.end());
  std::vector<JsonValue> out;
  out.reserve(docs.size());
  for (const auto& [d, i] : order) out.push_back(std::move(docs[i]));
  return out;
}

}  // namespace talvo
