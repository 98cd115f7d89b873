// parse_pipeline: the stage kinds each pipeline text becomes, or the exact error it fails with,
// and the payloads of the stages whose options are read into fields.
#include "aggregate/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;
using K = StageKind;

// Gives the top-level kinds in pipeline order. Facet branches are not entered, so a $facet holding
// three stages still shows as one K::Facet; a test that cares about a branch calls this again on
// the branch's own pipeline.
std::vector<K> kinds_of(const Pipeline& p) {
  std::vector<K> out;
  for (const Stage& s : p) out.push_back(s.kind());
  return out;
}

// A pipeline text and either the stage kinds it parses to or the display text of its error.
struct ParseCase {
  // Goes through json() before the parser sees it, so each row must be well-formed JSON even when
  // the pipeline is wrong. The spelling of a number matters: 10.0 and 10 are different inputs to
  // the count checks.
  const char* pipeline;
  // Compared when error is null; rows that expect an error leave it as {}. The list can be longer
  // than the input, because a $geoNear becomes Match and GeoNear, and a gap-filling $dateHistogram
  // becomes Group and DateHistogramFill.
  std::vector<K> kinds;
  // Null, the default, means that the text must parse, so success rows stop after the kinds.
  // Otherwise it is the whole display text, prefix included, and any change of wording in the
  // parser has to be made here as well.
  const char* error = nullptr;
};

// Returns void because the ASSERT macros leave the function they stand in with a plain return. A
// row that parses when it should fail, or the reverse, therefore ends the table at that row, while
// a wrong kind list or message is recorded and the next rows still run.
void run_table(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    auto p = parse_pipeline(json(c.pipeline));
    if (c.error == nullptr) {
      // Must be fatal: the next line dereferences the result, which holds no pipeline after a
      // failed parse.
      ASSERT_TRUE(p.has_value()) << c.pipeline << ": " << p.error();
      EXPECT_EQ(kinds_of(*p), c.kinds) << c.pipeline;
    } else {
      ASSERT_FALSE(p.has_value()) << c.pipeline << " parsed";
      // Comparing the full text also checks the error's category. A row written without PIPE, such
      // as one starting with "invalid query: ", shows that the filter compiler's error came
      // through without being rewrapped as a pipeline error.
      EXPECT_EQ(p.error().display(), c.error) << c.pipeline;
    }
  }
}

// A valid $geoNear's options, for the cases that need one.
#define GEO R"({"near":[0,0],"key":"loc","distanceField":"d"})"
// Joined to the literal after it by the compiler's concatenation of adjacent strings, so it works
// before plain and raw literals alike but not before a variable.
#define PIPE "invalid pipeline: "

// Many rows pin down which check comes first as well as the message. A $geoNear in second place
// with the invalid options 5 must report its position, and a $facet branch holding another $facet
// is refused under the name of the outer branch, 'a'. Moving a check in the parser can fail a row
// here even though the same inputs are still refused.
TEST(ParsePipeline, ShapeCoreStagesAndFacet) {
  // The count rows test how the number is written as well as its value: 10.0, 1e3 and -0 are whole
  // numbers, yet $skip refuses them. The upper edge is 18446744073709551615, the largest unsigned
  // 64-bit value; one more must give an error and not wrap round to 0.
  run_table({
      {"[]", {}},
      {"{}", {}, PIPE "pipeline must be an array"},
      {R"({"$match":{}})", {}, PIPE "pipeline must be an array"},
      {"[1]", {}, PIPE "each pipeline stage must be an object"},
      {R"([{"$match":{}},[]])", {}, PIPE "each pipeline stage must be an object"},
      {"[{}]", {}, PIPE "each pipeline stage must have exactly one key"},
      {R"([{"$match":{},"$limit":1}])", {}, PIPE "each pipeline stage must have exactly one key"},
      {R"([{"$Match":{}}])", {}, PIPE "unknown stage: $Match"},
      {R"([{"match":{}}])", {}, PIPE "unknown stage: match"},
      // The gap-fill stage has no name of its own.
      {R"([{"$dateHistogramFill":{}}])", {}, PIPE "unknown stage: $dateHistogramFill"},
      // $match is kept unexamined: a number parses and fails only where it runs.
      {R"([{"$match":5}])", {K::Match}},
      {R"([{"$match":{"a":{"$bogus":1}}}])", {K::Match}},
      // Counts: digits only, within 64 bits; $limit at least 1.
      {R"([{"$skip":0},{"$limit":1},{"$skip":18446744073709551615}])",
       {K::Skip, K::Limit, K::Skip}},
      {R"([{"$skip":-1}])", {}, PIPE "$skip must be a non-negative integer"},
      {R"([{"$skip":2.0}])", {}, PIPE "$skip must be a non-negative integer"},
      {R"([{"$skip":10.0}])", {}, PIPE "$skip must be a non-negative integer"},
      {R"([{"$skip":1e3}])", {}, PIPE "$skip must be a non-negative integer"},
      {R"([{"$skip":-0}])", {}, PIPE "$skip must be a non-negative integer"},
      {R"([{"$skip":18446744073709551616}])", {}, PIPE "$skip must be a non-negative integer"},
      {R"([{"$skip":"1"}])", {}, PIPE "$skip must be a non-negative integer"},
      {R"([{"$limit":0}])", {}, PIPE "$limit must be a positive integer"},
      {R"([{"$limit":-1}])", {}, PIPE "$limit must be a positive integer"},
      {R"([{"$limit":2.5}])", {}, PIPE "$limit must be a positive integer"},
      {R"([{"$limit":"3"}])", {}, PIPE "$limit must be a positive integer"},
      {R"([{"$limit":18446744073709551616}])", {}, PIPE "$limit must be a positive integer"},
      {R"([{"$count":""},{"$count":"a.b"}])", {K::Count, K::Count}},
      {R"([{"$count":5}])", {}, PIPE "$count must be a string"},
      {R"([{"$out":5}])", {}, PIPE "$out must be a collection name string"},
      {R"([{"$addFields":{}},{"$addFields":{"a":1,"b":"$a"}}])", {K::AddFields, K::AddFields}},
      {R"([{"$addFields":[]}])", {}, PIPE "$addFields must be an object"},
      {R"([{"$addFields":{"a":{"$cond":{}}}}])", {}, PIPE "$cond requires 'if' field"},
      {R"([{"$lookup":{"from":"f","localField":"a","foreignField":"b","as":"r"}}])", {K::Lookup}},
      {R"([{"$lookup":[]}])", {}, PIPE "$lookup must be an object"},
      {R"([{"$lookup":{"localField":"a","foreignField":"b","as":"r"}}])",
       {},
       PIPE "$lookup requires 'from' string"},
      {R"([{"$lookup":{"from":"f","localField":1,"foreignField":"b","as":"r"}}])",
       {},
       PIPE "$lookup requires 'localField' string"},
      {R"([{"$lookup":{"from":"f","localField":"a","as":"r"}}])",
       {},
       PIPE "$lookup requires 'foreignField' string"},
      {R"([{"$lookup":{"from":"f","localField":"a","foreignField":"b","as":null}}])",
       {},
       PIPE "$lookup requires 'as' string"},
      // Delegated parsers keep their own messages.
      {R"([{"$group":{"_id":"$a","n":{"$sum":1}}},{"$sort":{"n":-1}},{"$project":{"n":1}},)"
       R"({"$unwind":"$n"}])",
       {K::Group, K::Sort, K::Project, K::Unwind}},
      {R"([{"$group":5}])", {}, PIPE "$group must be an object"},
      {R"([{"$group":{"n":{"$sum":1}}}])", {}, PIPE "$group requires '_id' field"},
      {R"([{"$sort":[]}])", {}, PIPE "$sort must be an object"},
      {R"([{"$sort":{"a":2}}])", {}, PIPE "sort direction must be 1 or -1"},
      {R"([{"$project":5}])", {}, PIPE "$project must be an object"},
      {R"([{"$unwind":"tags"}])", {}, PIPE "$unwind must be a string or object"},
      {R"([{"$unwind":{"path":5}}])", {}, PIPE "$unwind requires 'path' string"},
      {R"([{"$unwind":{"path":"tags"}}])", {}, PIPE "$unwind path must start with $"},
      // $geoNear only first, before its options are looked at; each branch is its own pipeline.
      {"[{\"$geoNear\":" GEO "},{\"$limit\":2}]", {K::Match, K::GeoNear, K::Limit}},
      {R"([{"$sort":{"a":1}},{"$geoNear":5}])",
       {},
       PIPE "$geoNear must be the first stage in the pipeline"},
      {"[{\"$geoNear\":" GEO "},{\"$geoNear\":" GEO "}]",
       {},
       PIPE "$geoNear must be the first stage in the pipeline"},
      {"[{\"$match\":{}},{\"$facet\":{\"near\":[{\"$geoNear\":" GEO "}],\"n\":[]}}]",
       {K::Match, K::Facet}},
      {"[{\"$facet\":{\"near\":[{\"$limit\":1},{\"$geoNear\":" GEO "}]}}]",
       {},
       PIPE "$geoNear must be the first stage in the pipeline"},
      {R"([{"$facet":[]}])", {}, PIPE "$facet must be an object of sub-pipelines"},
      {R"([{"$facet":{}}])", {}, PIPE "$facet must define at least one field"},
      {R"([{"$facet":{"a":[],"b":{}}}])", {}, PIPE "$facet field 'b' must be an array of stages"},
      {R"([{"$facet":{"a":[{"$facet":{"x":[]}}]}}])",
       {},
       PIPE "$facet sub-pipeline 'a' may not contain $facet or $out"},
      {R"([{"$facet":{"a":[{"$match":{}},{"$out":"t"}]}}])",
       {},
       PIPE "$facet sub-pipeline 'a' may not contain $facet or $out"},
      // A branch's own error comes back as it is, without a word about the branch.
      {R"([{"$facet":{"a":[{"$bogus":1}]}}])", {}, PIPE "unknown stage: $bogus"},
      {R"([{"$facet":{"a":[{"$limit":0}]}}])", {}, PIPE "$limit must be a positive integer"},
  });
}

// The position of $out and its presence in a branch are separate rules with separate messages. A
// branch goes through the ordinary pipeline rules before it is searched for forbidden stages, so
// [$out, $match] in a branch reports the position, while [$out] alone satisfies that rule and is
// then refused by the facet.
TEST(ParsePipeline, OutOnlyLast) {
  // The row with 5 after $out shows the order: taken by itself, 5 would give "each pipeline stage
  // must be an object", but the $out message wins.
  run_table({
      {R"([{"$match":{}},{"$out":"t"}])", {K::Match, K::Out}},
      {R"([{"$out":"t"}])", {K::Out}},
      // Whatever follows a $out is refused before it is looked at.
      {R"([{"$out":"t"},{"$match":{}}])", {}, PIPE "$out must be the last stage"},
      {R"([{"$out":"t"},{"$bogus":1}])", {}, PIPE "$out must be the last stage"},
      {R"([{"$out":"t"},5])", {}, PIPE "$out must be the last stage"},
      {R"([{"$out":"t"},{"$out":"u"}])", {}, PIPE "$out must be the last stage"},
      // In a branch the same check runs first and its message is returned unchanged; a branch
      // that ends in $out is refused for holding it.
      {R"([{"$facet":{"a":[{"$out":"t"},{"$match":{}}]}}])",
       {},
       PIPE "$out must be the last stage"},
      {R"([{"$facet":{"a":[{"$out":"t"}]}}])",
       {},
       PIPE "$facet sub-pipeline 'a' may not contain $facet or $out"},
  });
}

// Options are often left out on purpose to show the order of the checks.
// {"startWith":"$a","maxDepth":1.5} also lacks 'from', yet the error names maxDepth, so
// $graphLookup checks its depth and filter before its required strings. $shortestPath likewise
// checks maxCost and the filter before 'from'. A row completed with the missing options would no
// longer test this.
TEST(ParsePipeline, AnalyticAndGraphStageOptions) {
  // Some limits differ between stages that look alike. maxCost takes -0.0 as zero but refuses
  // 1e400, which is beyond the range of a double. $densify takes equal bounds such as [5,5] but
  // not [6,5], and a missing step gives the same error as a step of 0. A min_doc_count of 0.0 or
  // -0 is no error; it just leaves out the DateHistogramFill stage.
  run_table({
      // $graphLookup
      {R"([{"$graphLookup":{"startWith":"$a","from":"f","connectFromField":"x",)"
       R"("connectToField":"y","as":"r","maxDepth":0,"restrictSearchWithMatch":{"k":1}}}])",
       {K::GraphLookup}},
      {R"([{"$graphLookup":5}])", {}, PIPE "$graphLookup must be an object"},
      {R"([{"$graphLookup":{"from":"f"}}])", {}, PIPE "$graphLookup requires 'startWith'"},
      {R"([{"$graphLookup":{"startWith":{"$add":1}}}])", {}, PIPE "$add requires an array"},
      // The filter compiler's own error and variant.
      {R"([{"$graphLookup":{"startWith":"$a","restrictSearchWithMatch":5}}])",
       {},
       "invalid query: query must be a JSON object"},
      {R"([{"$graphLookup":{"startWith":"$a","maxDepth":1.5}}])",
       {},
       PIPE "$graphLookup maxDepth must be a non-negative integer"},
      {R"([{"$graphLookup":{"startWith":"$a","maxDepth":-1}}])",
       {},
       PIPE "$graphLookup maxDepth must be a non-negative integer"},
      {R"([{"$graphLookup":{"startWith":"$a","maxDepth":null}}])",
       {},
       PIPE "$graphLookup maxDepth must be a non-negative integer"},
      {R"([{"$graphLookup":{"startWith":"$a","from":"f","connectFromField":"x",)"
       R"("connectToField":5,"as":"r"}}])",
       {},
       PIPE "$graphLookup requires 'connectToField' string"},
      {R"([{"$graphLookup":{"startWith":"$a","from":"f","connectFromField":"x",)"
       R"("connectToField":"y"}}])",
       {},
       PIPE "$graphLookup requires 'as' string"},
      // $shortestPath
      {R"([{"$shortestPath":{"from":"e","source":"$s","target":"$t","edgeFrom":"a",)"
       R"("edgeTo":"b","as":"p","maxCost":0}}])",
       {K::ShortestPath}},
      {R"([{"$shortestPath":{"from":"e","source":"$s","target":"$t","edgeFrom":"a",)"
       R"("edgeTo":"b","as":"p","maxCost":-0.0}}])",
       {K::ShortestPath}},
      {R"([{"$shortestPath":[]}])", {}, PIPE "$shortestPath must be an object"},
      {R"([{"$shortestPath":{"restrictSearchWithMatch":{"$or":1}}}])",
       {},
       "invalid query: $or must be an array"},
      {R"([{"$shortestPath":{"maxCost":-1}}])",
       {},
       PIPE "$shortestPath maxCost must be a non-negative number"},
      {R"([{"$shortestPath":{"maxCost":"1"}}])",
       {},
       PIPE "$shortestPath maxCost must be a non-negative number"},
      {R"([{"$shortestPath":{"maxCost":1e400}}])",
       {},
       PIPE "$shortestPath maxCost must be a non-negative number"},
      // Without from and without source, from is tested first.
      {R"([{"$shortestPath":{"target":"$t"}}])", {}, PIPE "$shortestPath requires 'from' string"},
      {R"([{"$shortestPath":{"from":"e","target":"$t"}}])",
       {},
       PIPE "$shortestPath requires 'source'"},
      {R"([{"$shortestPath":{"from":"e","source":"$s"}}])",
       {},
       PIPE "$shortestPath requires 'target'"},
      {R"([{"$shortestPath":{"from":"e","source":"$s","target":"$t","edgeFrom":"a"}}])",
       {},
       PIPE "$shortestPath requires 'edgeTo' string"},
      {R"([{"$shortestPath":{"from":"e","source":"$s","target":"$t","edgeFrom":"a",)"
       R"("edgeTo":"b"}}])",
       {},
       PIPE "$shortestPath requires 'as' string"},
      // $densify
      {R"([{"$densify":{"field":"t","range":{"step":1,"unit":5,"bounds":[5,5]}}}])", {K::Densify}},
      {R"([{"$densify":1}])", {}, PIPE "$densify must be an object"},
      {R"([{"$densify":{"field":1}}])", {}, PIPE "$densify requires 'field' string"},
      {R"([{"$densify":{"field":"t","partitionByFields":"p"}}])",
       {},
       PIPE "$densify 'partitionByFields' must be an array of strings"},
      {R"([{"$densify":{"field":"t","partitionByFields":["p",1]}}])",
       {},
       PIPE "$densify partitionByFields must be strings"},
      {R"([{"$densify":{"field":"t","range":[]}}])", {}, PIPE "$densify requires a 'range' object"},
      {R"([{"$densify":{"field":"t","range":{"step":0}}}])",
       {},
       PIPE "$densify range 'step' must be > 0"},
      {R"([{"$densify":{"field":"t","range":{"bounds":"full"}}}])",
       {},
       PIPE "$densify range 'step' must be > 0"},
      {R"([{"$densify":{"field":"t","range":{"step":1,"unit":"days","bounds":"full"}}}])",
       {},
       PIPE "$densify unit 'days' not supported (fixed units only: "
            "millisecond/second/minute/hour/day/week)"},
      {R"([{"$densify":{"field":"t","range":{"step":1,"unit":"Hour","bounds":"full"}}}])",
       {},
       PIPE "$densify unit 'Hour' not supported (fixed units only: "
            "millisecond/second/minute/hour/day/week)"},
      {R"([{"$densify":{"field":"t","range":{"step":1,"unit":"day","bounds":["x",5]}}}])",
       {},
       PIPE "$densify bounds must be dates when 'unit' is set"},
      {R"([{"$densify":{"field":"t","range":{"step":1,"bounds":["2024-01-01",5]}}}])",
       {},
       PIPE "$densify bounds must be numbers"},
      {R"([{"$densify":{"field":"t","range":{"step":1,"bounds":[6,5]}}}])",
       {},
       PIPE "$densify bounds must be [lo, hi] with lo <= hi"},
      {R"([{"$densify":{"field":"t","range":{"step":1,"bounds":[1,2,3]}}}])",
       {},
       PIPE R"($densify range 'bounds' must be "full", "partition" or [lo, hi])"},
      {R"([{"$densify":{"field":"t","range":{"step":1,"bounds":"all"}}}])",
       {},
       PIPE R"($densify range 'bounds' must be "full", "partition" or [lo, hi])"},
      {R"([{"$densify":{"field":"t","range":{"step":1}}}])",
       {},
       PIPE R"($densify range 'bounds' must be "full", "partition" or [lo, hi])"},
      // $fill
      {R"([{"$fill":{"output":{"a":{"value":0}}}}])", {K::Fill}},
      {R"([{"$fill":[]}])", {}, PIPE "$fill must be an object"},
      {R"([{"$fill":{"output":{}}}])", {}, PIPE "$fill requires a non-empty 'output' object"},
      {R"([{"$fill":{"output":{"a":1}}}])", {}, PIPE "$fill output 'a' must be an object"},
      {R"([{"$fill":{"output":{"a":{"value":1,"method":"locf"}}}}])",
       {},
       PIPE "$fill output 'a' must have exactly one of 'method' or 'value'"},
      {R"([{"$fill":{"output":{"a":{"method":"mean"}}}}])",
       {},
       PIPE R"($fill output 'a': unknown method Some("mean") (expected "locf" or "linear"))"},
      {R"([{"$fill":{"output":{"a":{"method":3}}}}])",
       {},
       PIPE R"($fill output 'a': unknown method None (expected "locf" or "linear"))"},
      {R"([{"$fill":{"output":{"a":{"method":"locf"}}}}])",
       {},
       PIPE "$fill with method locf/linear requires 'sortBy'"},
      {R"([{"$fill":{"sortBy":{"t":1,"u":1},"output":{"a":{"method":"linear"}}}}])",
       {},
       PIPE "$fill method 'linear' requires exactly one sortBy field"},
      // $ohlcv
      {R"([{"$ohlcv":{"time":"t","price":"p","interval":"1h","fill":true}}])", {K::Ohlcv}},
      {R"([{"$ohlcv":5}])", {}, PIPE "$ohlcv must be an object"},
      {R"([{"$ohlcv":{"time":"t","interval":"1h"}}])", {}, PIPE "$ohlcv requires 'price' string"},
      {R"([{"$ohlcv":{"time":"t","price":"p","interval":"2M"}}])",
       {},
       PIPE "$ohlcv: unsupported interval '2M' (try '1s', '1m', '5m', '1h', '1d', '1w', '1M', "
            "'1y')"},
      {R"([{"$ohlcv":{"time":"t","price":"p","interval":"1h","fill":"Previous"}}])",
       {},
       PIPE "$ohlcv: unknown fill mode 'Previous' (expected 'previous' or 'none')"},
      // $dateHistogram: gap filling only for min_doc_count the integer 0.
      {R"([{"$dateHistogram":{"field":"ts","interval":"1d","min_doc_count":0}}])",
       {K::Group, K::DateHistogramFill}},
      {R"([{"$dateHistogram":{"field":"ts","interval":"1d"}}])", {K::Group}},
      {R"([{"$dateHistogram":{"field":"ts","interval":"1d","min_doc_count":0.0}}])", {K::Group}},
      {R"([{"$dateHistogram":{"field":"ts","interval":"1d","min_doc_count":-0}}])", {K::Group}},
      {R"([{"$dateHistogram":{"field":"ts","interval":"1d","min_doc_count":"0"}}])", {K::Group}},
      {R"([{"$dateHistogram":{"field":"ts","interval":"1d","min_doc_count":1}}])", {K::Group}},
      {R"([{"$dateHistogram":{"field":"ts","interval":"1d","min_doc_count":5}}])", {K::Group}},
      {R"([{"$dateHistogram":[]}])", {}, PIPE "$dateHistogram must be an object"},
      {R"([{"$dateHistogram":{"field":5,"interval":"1d"}}])",
       {},
       PIPE "$dateHistogram requires 'field' string"},
      {R"([{"$dateHistogram":{"field":"ts"}}])",
       {},
       PIPE "$dateHistogram requires 'interval' string"},
      {R"([{"$dateHistogram":{"field":"ts","interval":"2M"}}])",
       {},
       PIPE "$dateHistogram: unsupported interval '2M' (try '1m', '5m', '1h', '1d', '1w', '1M', "
            "'1y', or 'minute'/'hour'/...)"},
      {R"([{"$dateHistogram":{"field":"ts","interval":"1d","accumulators":[]}}])",
       {},
       PIPE "$dateHistogram 'accumulators' must be an object"},
      {R"([{"$dateHistogram":{"field":"ts","interval":"1d","accumulators":{"x":{"$median":1}}}}])",
       {},
       PIPE "unknown accumulator: $median"},
      // $setWindowFields keeps its own messages.
      {R"([{"$setWindowFields":{"output":{"n":{"$count":{}}}}}])", {K::SetWindowFields}},
      {R"([{"$setWindowFields":5}])", {}, PIPE "$setWindowFields must be an object"},
  });
}

// The rows add one option at a time and so follow the order of the checks: unknown members, near,
// key, distanceField, then the numeric options. An out-of-range longitude such as 181 gives the
// same message as a missing near, and an explicit null for maxDistance is an error, not the same
// as leaving it out.
TEST(ParsePipeline, GeoNearOptions) {
  // The first row collects values at the edge of what is accepted: an empty key, a maxDistance of
  // 0 and a minDistance of -0.0. The multiplier differs from the distances in that 0 is refused,
  // so 0.001 stands for a small but valid one.
  run_table({
      {R"([{"$geoNear":{"near":{"type":"Point","coordinates":[1,2]},"key":"","distanceField":"d",)"
       R"("spherical":false,"maxDistance":0,"minDistance":-0.0,"distanceMultiplier":0.001,)"
       R"("query":{"a":1}}}])",
       {K::Match, K::GeoNear}},
      {R"([{"$geoNear":[]}])", {}, PIPE "$geoNear must be an object"},
      // Unknown members are refused, before near is looked at.
      {R"([{"$geoNear":{"limit":5}}])", {}, PIPE "$geoNear: unsupported option 'limit'"},
      {R"([{"$geoNear":{"key":"loc"}}])",
       {},
       PIPE "$geoNear requires 'near' ([lon, lat] or a GeoJSON Point)"},
      {R"([{"$geoNear":{"near":[181,0],"key":"loc"}}])",
       {},
       PIPE "$geoNear requires 'near' ([lon, lat] or a GeoJSON Point)"},
      {R"([{"$geoNear":{"near":[0,0],"key":5}}])",
       {},
       PIPE "$geoNear requires 'key' (the point field path)"},
      {R"([{"$geoNear":{"near":[0,0],"key":"loc"}}])",
       {},
       PIPE "$geoNear requires 'distanceField'"},
      {R"([{"$geoNear":{"near":[0,0],"key":"loc","distanceField":"d","maxDistance":-1}}])",
       {},
       PIPE "$geoNear maxDistance must be a non-negative number of meters"},
      {R"([{"$geoNear":{"near":[0,0],"key":"loc","distanceField":"d","maxDistance":null}}])",
       {},
       PIPE "$geoNear maxDistance must be a non-negative number of meters"},
      {R"([{"$geoNear":{"near":[0,0],"key":"loc","distanceField":"d","minDistance":"5"}}])",
       {},
       PIPE "$geoNear minDistance must be a non-negative number of meters"},
      {R"([{"$geoNear":{"near":[0,0],"key":"loc","distanceField":"d","distanceMultiplier":0}}])",
       {},
       PIPE "$geoNear distanceMultiplier must be a positive number"},
      {R"([{"$geoNear":{"near":[0,0],"key":"loc","distanceField":"d","query":[]}}])",
       {},
       PIPE "$geoNear 'query' must be an object"},
  });
}

// Numbers the JSON reader never produces (a leading '+') still follow the option rule when a
// pipeline is built in memory.
TEST(ParsePipeline, PlusSignedIntegers) {
  // Builds [{name: options}] directly as values, without going through JSON text. The object is
  // new and receives a single key, which meets the rule of one key per stage and leaves no chance
  // of a duplicate.
  auto stage = [](const char* name, JsonValue options) {
    JsonObject s;
    s.push_back_unchecked(name, std::move(options));
    return JsonValue(JsonValue::Array{JsonValue(std::move(s))});
  };
  // "+5" has to count as 5; the sign alone must not make it a non-integer.
  auto skip = parse_pipeline(stage("$skip", JsonValue::number("+5")));
  ASSERT_TRUE(skip.has_value()) << skip.error();
  EXPECT_EQ(std::get<SkipStage>((*skip)[0].payload).count, 5u);
  // Here the sign is harmless but the value is not: "+0" is zero, below the smallest $limit of 1,
  // so the error is the one a plain 0 gets.
  auto limit = parse_pipeline(stage("$limit", JsonValue::number("+0")));
  ASSERT_FALSE(limit.has_value());
  EXPECT_EQ(limit.error().display(), PIPE "$limit must be a positive integer");

  // The other options come from text, since they need nothing unusual. They have to be complete,
  // because a missing 'from' or 'as' would fail the parse and hide the result for maxDepth.
  JsonValue graph = json(R"({"startWith":"$a","from":"f","connectFromField":"x",)"
                         R"("connectToField":"y","as":"r"})");
  // Added after parsing because JSON's grammar has no number with a leading plus sign, so the text
  // above could not carry it.
  graph.as_object().set("maxDepth", JsonValue::number("+7"));
  auto g = parse_pipeline(stage("$graphLookup", graph));
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(std::get<GraphLookupSpec>((*g)[0].payload).max_depth, 7u);

  // No min_doc_count yet, so as it stands this would parse to a lone $group; the member set next
  // is what asks for the gap-fill stage.
  JsonValue histogram = json(R"({"field":"ts","interval":"1h"})");
  // "+0" counts as the integer 0 and turns gap filling on, unlike the -0 and 0.0 of the options
  // table, which leave it off.
  histogram.as_object().set("min_doc_count", JsonValue::number("+0"));
  auto h = parse_pipeline(stage("$dateHistogram", histogram));
  ASSERT_TRUE(h.has_value()) << h.error();
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
  // without them the comma between the two kinds would split the macro's arguments.
  EXPECT_EQ(kinds_of(*h), (std::vector<K>{K::Group, K::DateHistogramFill}));
}

// Each stage of this input yields one parsed stage, so the indexes below match the positions in
// the text. std::get throws if the payload holds another type, so a shifted index ends the test
// with an exception and does not compare the wrong fields.
TEST(ParsePipeline, Payloads) {
  auto p = parse_pipeline(
      json(R"([{"$match":[1,"x"]},{"$skip":3},{"$limit":18446744073709551615},{"$count":"n"},)"
           R"({"$lookup":{"from":"f","localField":"a","foreignField":"b","as":"r",)"
           R"("localFields":["a",1,"c"],"foreignFields":["x","y"]}},)"
           R"({"$lookup":{"from":"f","localField":"a","foreignField":"b","as":"r",)"
           R"("localFields":"a","foreignFields":["x"]}},)"
           R"({"$facet":{"one":[{"$limit":1}],"none":[]}},{"$out":"target"}])"));
  ASSERT_TRUE(p.has_value()) << p.error();
  // Fatal, since the lines below index up to 7 and operator[] on a vector does not check its
  // range.
  ASSERT_EQ(p->size(), 8u);
  // The filter is an array, which is no valid query, and must come back unchanged: parsing $match
  // stores the value and leaves judging it to a later step.
  EXPECT_EQ(to_json_compact(std::get<MatchStage>((*p)[0].payload).filter), R"([1,"x"])");
  EXPECT_EQ(std::get<SkipStage>((*p)[1].payload).count, 3u);
  // The largest count has to arrive exactly. Passing it through a double would round it up to 2 to
  // the power 64, which no longer fits the type.
  EXPECT_EQ(std::get<LimitStage>((*p)[2].payload).count, UINT64_MAX);
  EXPECT_EQ(std::get<CountStage>((*p)[3].payload).field, "n");
  const auto& lookup = std::get<LookupSpec>((*p)[4].payload);
  EXPECT_EQ(lookup.from, "f");
  EXPECT_EQ(lookup.local_field, "a");
  EXPECT_EQ(lookup.foreign_field, "b");
  EXPECT_EQ(lookup.as, "r");
  // The two lists are paired by position. "a" goes with "x", the number 1 opposite "y" gives no
  // pair, and "c" has no partner. Dropping the non-strings before pairing would wrongly add
  // {"c","y"}. The single localField and foreignField above are kept beside the pairs and not
  // merged into them.
  EXPECT_EQ(lookup.field_pairs, (std::vector<std::pair<std::string, std::string>>{{"a", "x"}}));
  // localFields is a string here and not an array, so there is nothing to pair with "x". That is
  // not an error: the stage parses and still has its single pair of fields.
  EXPECT_TRUE(std::get<LookupSpec>((*p)[5].payload).field_pairs.empty());
  const auto& facet = std::get<FacetSpec>((*p)[6].payload);
  // Branches keep the order in which the text names them, so "one" comes before "none".
  ASSERT_EQ(facet.branches.size(), 2u);
  EXPECT_EQ(facet.branches[0].name, "one");
  EXPECT_EQ(kinds_of(facet.branches[0].pipeline), std::vector<K>{K::Limit});
  EXPECT_EQ(facet.branches[1].name, "none");
  // A branch with no stages is valid, just as "[]" is a valid pipeline; what the parser refuses is
  // a $facet with no branches.
  EXPECT_TRUE(facet.branches[1].pipeline.empty());
  EXPECT_EQ(std::get<OutStage>((*p)[7].payload).collection, "target");
}

// Shows the two ways a wrongly typed option is treated. Optional settings such as depthField,
// costField and undirected fall back to being unset, whereas the options table expects errors for
// a bad maxDepth, maxCost or required string. Making one of the lenient options strict would break
// this parse.
TEST(ParsePipeline, GraphStagePayloads) {
  auto p = parse_pipeline(
      json(R"([{"$graphLookup":{"startWith":"$a","from":"f","connectFromField":"x",)"
           R"("connectToField":"y","as":"r","depthField":5,"restrictSearchWithMatch":{"k":1}}},)"
           R"({"$shortestPath":{"from":"e","source":"$s","target":1,"edgeFrom":"a","edgeTo":"b",)"
           R"("as":"p","undirected":1,"weight":"w","costField":false,"maxCost":2.5}}])"));
  ASSERT_TRUE(p.has_value()) << p.error();
  const auto& g = std::get<GraphLookupSpec>((*p)[0].payload);
  // startWith is a full expression, so "$a" becomes a field path with the dollar sign removed.
  // connectFromField and the other names are plain strings and are stored as written.
  EXPECT_EQ(g.start_with.kind(), Expr::Op::FieldPath);
  EXPECT_EQ(g.start_with.path(), "a");
  EXPECT_EQ(g.from, "f");
  EXPECT_EQ(g.connect_from_field, "x");
  EXPECT_EQ(g.connect_to_field, "y");
  EXPECT_EQ(g.as, "r");
  // Unset is different from 0: the options table shows that a maxDepth of 0 is also accepted, so
  // code using the spec must test for a value before reading it.
  EXPECT_FALSE(g.max_depth.has_value());
  EXPECT_FALSE(g.depth_field.has_value());  // not a string: as if absent
  // Fatal because the next line dereferences the optional.
  ASSERT_TRUE(g.restrict_search_with_match.has_value());
  // The spec holds the filter in its JSON form, although a bad filter already fails the parse, as
  // the row with restrictSearchWithMatch 5 shows.
  EXPECT_EQ(to_json_compact(*g.restrict_search_with_match), R"({"k":1})");

  const auto& s = std::get<ShortestPathSpec>((*p)[1].payload);
  EXPECT_EQ(s.from, "e");
  // Source and target are expressions too: "$s" turns into the path "s", while the plain number 1
  // given as target becomes a literal, so an endpoint may be a constant.
  EXPECT_EQ(s.source.path(), "s");
  EXPECT_EQ(s.target.kind(), Expr::Op::Literal);
  EXPECT_EQ(s.edge_from, "a");
  EXPECT_EQ(s.edge_to, "b");
  EXPECT_EQ(s.weight, "w");
  EXPECT_FALSE(s.undirected);  // the number 1 is no boolean
  EXPECT_EQ(s.as, "p");
  // false is no string, so no cost field is set. It is not read as a field called "false".
  EXPECT_FALSE(s.cost_field.has_value());
  // 2.5 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(s.max_cost, 2.5);
  EXPECT_FALSE(s.restrict_search_with_match.has_value());
}

// Covers values that the parser converts: time units to milliseconds, dates to epoch numbers,
// interval texts to TimeInterval, and a $dateHistogram to the stages it is built from. The input
// also mixes in wrongly typed options, which must leave their fields unset or at a default without
// failing the parse.
TEST(ParsePipeline, AnalyticStagePayloads) {
  auto p = parse_pipeline(
      json(R"([{"$densify":{"field":"t","partitionByFields":["p","q"],)"
           R"("range":{"step":2,"unit":"hour","bounds":["2024-01-01T00:00:00Z",1704070800000]}}},)"
           R"({"$densify":{"field":"v","range":{"step":0.5,"unit":5,"bounds":"partition"}}},)"
           R"({"$ohlcv":{"time":"t","price":"p","interval":" 5m ","volume":"v","symbol":7,)"
           R"("fill":"previous"}},)"
           R"({"$dateHistogram":{"field":"$ts","interval":"1M","count_field":7,"min_doc_count":0,)"
           R"("accumulators":{"total":{"$sum":"$v"}}}},)"
           R"({"$dateHistogram":{"field":"ts","interval":"hour","count_field":""}}])"));
  ASSERT_TRUE(p.has_value()) << p.error();
  // Five stages go in and six come out. The first $dateHistogram has min_doc_count 0 and takes
  // indexes 3 and 4, which puts the $group of the second at 5.
  ASSERT_EQ(p->size(), 6u);
  const auto& d = std::get<DensifySpec>((*p)[0].payload);
  EXPECT_EQ(d.field, "t");
  EXPECT_EQ(d.partition_by_fields, (std::vector<std::string>{"p", "q"}));
  // Step and unit are stored apart and not multiplied: a step of 2 with unit "hour" stays 2.0
  // beside 3600000.0 milliseconds, so the real distance between points, 7200000, is left to the
  // code that uses the spec.
  EXPECT_EQ(d.step, 2.0);
  EXPECT_EQ(d.unit_millis, 3600000.0);
  EXPECT_EQ(d.bounds.kind, DensifyBounds::Kind::Range);
  // With a unit set, each bound may be a date string or a number of epoch milliseconds. The string
  // for the start of 2024 becomes 1704067200000, and the numeric upper bound lies 3600000 above
  // it, one hour later.
  EXPECT_EQ(d.bounds.lo, 1704067200000.0);
  EXPECT_EQ(d.bounds.hi, 1704070800000.0);
  const auto& numeric = std::get<DensifySpec>((*p)[1].payload);
  EXPECT_FALSE(numeric.unit_millis.has_value());  // a unit that is no string is ignored
  EXPECT_EQ(numeric.bounds.kind, DensifyBounds::Kind::Partition);

  const auto& o = std::get<OhlcvSpec>((*p)[2].payload);
  EXPECT_EQ(o.time, "t");
  EXPECT_EQ(o.price, "p");
  // The blanks around " 5m " are ignored, and five minutes are held as 300 seconds. Fixed
  // intervals count seconds, unlike the milliseconds of the $densify unit.
  EXPECT_EQ(o.interval, TimeInterval::fixed(300));
  EXPECT_EQ(o.volume, "v");
  // The number 7 is no field name, so the stage behaves as if symbol had not been given.
  EXPECT_FALSE(o.symbol.has_value());
  EXPECT_TRUE(o.fill_previous);

  // The $group counts under the count field first, then the user's accumulators; the field
  // path keeps its '$'. A count_field that is no string gives "count".
  const auto& g = std::get<GroupSpec>((*p)[3].payload);
  EXPECT_EQ(g.id.form, GroupId::Form::Expression);
  EXPECT_EQ(g.id.expr.kind(), Expr::Op::DateBucket);
  // A month has its own interval value because its length varies; it cannot be expressed as a
  // fixed number of seconds as "hour" can.
  EXPECT_EQ(g.id.expr.interval(), TimeInterval::month());
  ASSERT_EQ(g.id.expr.operands().size(), 1u);
  // Here the option is taken as a path, not parsed as an expression, so "$ts" differs from the
  // "$a" of a $graphLookup's startWith, which loses its dollar sign.
  EXPECT_EQ(g.id.expr.operands()[0].path(), "$ts");
  ASSERT_EQ(g.accumulators.size(), 2u);
  EXPECT_EQ(g.accumulators[0].first, "count");
  EXPECT_EQ(g.accumulators[0].second.kind, AccumulatorKind::Count);
  EXPECT_EQ(g.accumulators[1].first, "total");
  EXPECT_EQ(g.accumulators[1].second.kind, AccumulatorKind::Sum);
  // The fill stage repeats the interval and the count field of the $group before it. The two have
  // to agree, so a change to how one is derived, including the fallback to "count" for the number
  // 7, must reach the other.
  const auto& fill = std::get<DateHistogramFillSpec>((*p)[4].payload);
  EXPECT_EQ(fill.interval, TimeInterval::month());
  EXPECT_EQ(fill.count_field, "count");
  EXPECT_EQ(fill.id_field, "_id");

  // An empty string is still a string, so it is kept as the count's name and not replaced by
  // "count" as the number 7 was. The word "hour" gives the same interval as 3600 seconds.
  const auto& empty_name = std::get<GroupSpec>((*p)[5].payload);
  EXPECT_EQ(empty_name.accumulators[0].first, "");
  EXPECT_EQ(empty_name.id.expr.interval(), TimeInterval::fixed(3600));
}

// The $match of a $geoNear: the near condition on the key, numbers in the writer's float form,
// bounds only when given, the query first under $and.
TEST(ParsePipeline, GeoNearGeneratedFilter) {
  // Whole numbers in the input show the float form: 10 is written as 10.0 and 1500 as 1500.0. With
  // no query given, the near condition is the entire filter and no $and is wrapped round it.
  auto p = parse_pipeline(json(
      R"([{"$geoNear":{"near":[10,-2.5],"key":"a.loc","distanceField":"d","maxDistance":1500}}])"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(to_json_compact(std::get<MatchStage>((*p)[0].payload).filter),
            R"({"a.loc":{"$near":{"$geometry":{"type":"Point","coordinates":[10.0,-2.5]},)"
            R"("$maxDistance":1500.0}}})");
  const auto& spec = std::get<GeoNearSpec>((*p)[1].payload);
  EXPECT_EQ(spec.key, "a.loc");
  EXPECT_EQ(spec.distance_field, "d");
  // Longitude comes first, as in the array. The parentheses keep the comma inside the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(spec.near, (GeoPoint{10, -2.5}));
  // The default multiplier is 1, which leaves distances in meters unchanged.
  EXPECT_EQ(spec.distance_multiplier, 1.0);

  // Uses the {"lon","lat"} object form of near and lists the options in a different order, with
  // query first and minDistance ahead of near, to show that the generated filter does not follow
  // the order of the input.
  auto q = parse_pipeline(
      json(R"([{"$geoNear":{"query":{"k":{"$gt":1}},"minDistance":2,"near":{"lon":1,"lat":2},)"
           R"("key":"loc","distanceField":"d","maxDistance":1e3,"distanceMultiplier":2}}])"));
  ASSERT_TRUE(q.has_value()) << q.error();
  // $maxDistance comes before $minDistance although the input names the minimum first, and 1e3 is
  // written out as 1000.0. The text is compared exactly, so the order of members matters as much
  // as their values.
  EXPECT_EQ(to_json_compact(std::get<MatchStage>((*q)[0].payload).filter),
            R"({"$and":[{"k":{"$gt":1}},{"loc":{"$near":{"$geometry":{"type":"Point",)"
            R"("coordinates":[1.0,2.0]},"$maxDistance":1000.0,"$minDistance":2.0}}}]})");
  // The multiplier is kept in the GeoNear payload and does not appear in the filter, whose
  // distance bounds stay as given: the minimum is 2.0, not 4.0.
  EXPECT_EQ(std::get<GeoNearSpec>((*q)[1].payload).distance_multiplier, 2.0);
}

}  // namespace
}  // namespace talvo
