// $geoNear: parsed through parse_pipeline into its $match and $geoNear stages and run the way a
// runner runs them (exec_match, then exec_geo_near).
#include "aggregate/geo_near_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "aggregate/pipeline.h"
#include "aggregate/row_stages.h"
#include "query/query.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

struct GeoNearStagesOf {
  JsonValue filter;
  GeoNearSpec spec;
};

GeoNearStagesOf stages_of(const JsonValue& options) {
  JsonObject stage;
  stage.push_back_unchecked("$geoNear", options);
  auto p = parse_pipeline(JsonValue(JsonValue::Array{JsonValue(std::move(stage))}));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().display());
  if (!p) return {};
  return {std::get<MatchStage>((*p)[0].payload).filter, std::get<GeoNearSpec>((*p)[1].payload)};
}

// Both stages over `docs`, as compact JSON, or the error's display text.
std::string run(const char* options, const char* docs) {
  auto stages = stages_of(json(options));
  auto matched = exec_match(json(docs).as_array(), stages.filter);
  if (!matched) return matched.error().display();
  return to_json_compact(JsonValue(exec_geo_near(std::move(*matched), stages.spec)));
}

// The $geoNear stage alone over `docs`, as compact JSON.
std::string measure(const char* options, const char* docs) {
  return to_json_compact(
      JsonValue(exec_geo_near(json(docs).as_array(), stages_of(json(options)).spec)));
}

// The distance from [0, 0] to [0, 1]: asin(sin(0.5 degrees)) times the earth's diameter.
const double kOneDegree = std::asin(std::sin(0.5 * kDegreesToRadians)) * kEarthDiameterMeters;

TEST(GeoNearStage, Distances) {
  EXPECT_GT(kOneDegree, 111190.0);
  EXPECT_LT(kOneDegree, 111200.0);
  EXPECT_EQ(measure(R"({"near":[0,0],"key":"loc","distanceField":"d"})",
                    R"([{"_id":1,"loc":[0,1]},{"_id":2,"loc":[0,0]}])"),
            R"([{"_id":2,"loc":[0,0],"d":0.0},{"_id":1,"loc":[0,1],"d":)" +
                format_float(kOneDegree) + "}]");
  // The multiplier scales what is written (kilometres here), not the order.
  EXPECT_EQ(measure(R"({"near":[0,0],"key":"loc","distanceField":"km","distanceMultiplier":0.001})",
                    R"([{"loc":[0,1]}])"),
            R"([{"loc":[0,1],"km":)" + format_float(kOneDegree * 0.001) + "}]");
  // A product beyond the double range is written null.
  EXPECT_EQ(measure(R"({"near":[0,0],"key":"loc","distanceField":"d",)"
                    R"("distanceMultiplier":1e308})",
                    R"([{"loc":[0,1]}])"),
            R"([{"loc":[0,1],"d":null}])");
  // Points in every form geo_parse_point reads; a numeric component indexes an array.
  EXPECT_EQ(
      measure(R"({"near":{"type":"Point","coordinates":[0,0]},"key":"p.0","distanceField":"d"})",
              R"([{"p":[{"lng":0,"lat":1}]},{"p":[{"type":"Point","coordinates":[0,0]}]}])"),
      R"([{"p":[{"type":"Point","coordinates":[0,0]}],"d":0.0},{"p":[{"lng":0,"lat":1}],"d":)" +
          format_float(kOneDegree) + "}]");
}

TEST(GeoNearStage, OrderTiesAndDocumentsWithoutPoint) {
  // Documents without a readable point come last, in input order and untouched; equal
  // distances keep their input order.
  EXPECT_EQ(measure(R"({"near":[0,0],"key":"loc","distanceField":"d"})",
                    R"([{"i":0},{"i":1,"loc":[0,2]},{"i":2,"loc":"x","d":"kept"},)"
                    R"({"i":3,"loc":[0,-1]},{"i":4,"loc":[200,0]},{"i":5,"loc":[0,1]},)"
                    R"({"i":6,"loc":[-1,0]},7])"),
            R"([{"i":3,"loc":[0,-1],"d":)" + format_float(kOneDegree) +
                R"(},{"i":5,"loc":[0,1],"d":)" + format_float(kOneDegree) +
                R"(},{"i":6,"loc":[-1,0],"d":)" + format_float(kOneDegree) +
                R"(},{"i":1,"loc":[0,2],"d":)" +
                format_float(std::asin(std::sin(1.0 * kDegreesToRadians)) * kEarthDiameterMeters) +
                R"(},{"i":0},{"i":2,"loc":"x","d":"kept"},{"i":4,"loc":[200,0]},7])");
  EXPECT_EQ(measure(R"({"near":[0,0],"key":"loc","distanceField":"d"})", "[]"), "[]");
}

TEST(GeoNearStage, DistanceFieldPaths) {
  // A dotted field creates the objects on its way; an existing member is replaced in place.
  EXPECT_EQ(
      measure(R"({"near":[0,0],"key":"loc","distanceField":"a.b"})", R"([{"loc":[0,0],"x":1}])"),
      R"([{"loc":[0,0],"x":1,"a":{"b":0.0}}])");
  EXPECT_EQ(
      measure(R"({"near":[0,0],"key":"loc","distanceField":"d"})", R"([{"d":"old","loc":[0,0]}])"),
      R"([{"d":0.0,"loc":[0,0]}])");
  // A write set_path refuses (padding an array too far) leaves the document as it was.
  EXPECT_EQ(measure(R"({"near":[0,0],"key":"loc","distanceField":"a.9999999"})",
                    R"([{"loc":[0,0],"a":[]}])"),
            R"([{"loc":[0,0],"a":[]}])");
}

TEST(GeoNearStage, BoundsAndQuerySelect) {
  const char* docs =
      R"([{"i":0,"loc":[0,1]},{"i":1,"loc":[0,0]},{"i":2,"loc":[0,3]},{"i":3,"k":1,"loc":[0,0]},)"
      R"({"i":4}])";
  // maxDistance 0 keeps the documents exactly at the point.
  EXPECT_EQ(run(R"({"near":[0,0],"key":"loc","distanceField":"d","maxDistance":0})", docs),
            R"([{"i":1,"loc":[0,0],"d":0.0},{"i":3,"k":1,"loc":[0,0],"d":0.0}])");
  // Both bounds inclusive: the bound at exactly the distance keeps the document.
  const std::string one = format_float(kOneDegree);
  EXPECT_EQ(run((R"({"near":[0,0],"key":"loc","distanceField":"d","minDistance":)" + one +
                 R"(,"maxDistance":)" + one + "}")
                    .c_str(),
                docs),
            R"([{"i":0,"loc":[0,1],"d":)" + one + "}]");
  EXPECT_EQ(run(R"({"near":[0,0],"key":"loc","distanceField":"d","query":{"k":1}})", docs),
            R"([{"i":3,"k":1,"loc":[0,0],"d":0.0}])");
  // A bad query fails where the $match runs, with the filter compiler's error.
  EXPECT_EQ(run(R"({"near":[0,0],"key":"loc","distanceField":"d","query":{"k":{"$bad":1}}})", docs),
            "invalid query: unknown operator: $bad");
}

// Random points: every distance $geoNear writes is the very double the $near filter compares.
// A bound equal to it keeps the document and the next double toward the near point drops it,
// for the upper and the lower bound alike, and the order follows the written distances.
TEST(GeoNearStage, AgreesWithNearFilterToTheBit) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> lon(-180, 180);
  std::uniform_real_distribution<double> lat(-90, 90);
  for (int round = 0; round < 20; ++round) {
    const JsonValue near_point(JsonValue::Array{JsonValue(lon(rng)), JsonValue(lat(rng))});
    JsonObject options;
    options.push_back_unchecked("near", near_point);
    options.push_back_unchecked("key", JsonValue("loc"));
    options.push_back_unchecked("distanceField", JsonValue("d"));
    const GeoNearSpec spec = stages_of(JsonValue(options)).spec;
    std::vector<JsonValue> docs;
    for (int i = 0; i < 50; ++i) {
      JsonObject doc;
      doc.push_back_unchecked("i", JsonValue(i));
      doc.push_back_unchecked(
          "loc", JsonValue(JsonValue::Array{JsonValue(lon(rng)), JsonValue(lat(rng))}));
      docs.push_back(JsonValue(std::move(doc)));
    }
    const auto out = exec_geo_near(docs, spec);
    ASSERT_EQ(out.size(), docs.size());
    double previous = 0;
    for (const JsonValue& doc : out) {
      const double d = *doc.get("d")->as_f64();
      ASSERT_GE(d, previous);
      previous = d;
      auto keeps = [&](const char* bound, double metres) {
        JsonObject with_bound = options;
        with_bound.push_back_unchecked(bound, JsonValue(metres));
        auto filter = compile_filter(stages_of(JsonValue(with_bound)).filter);
        EXPECT_TRUE(filter.has_value());
        return filter && filter_matches(*filter, doc);
      };
      EXPECT_TRUE(keeps("maxDistance", d)) << to_json_compact(doc);
      EXPECT_TRUE(keeps("minDistance", d)) << to_json_compact(doc);
      EXPECT_FALSE(keeps("minDistance", std::nextafter(d, INFINITY))) << to_json_compact(doc);
      if (d > 0) {
        EXPECT_FALSE(keeps("maxDistance", std::nextafter(d, 0.0))) << to_json_compact(doc);
      }
    }
  }
}

}  // namespace
}  // namespace talvo
