/*
 * Turns the pipeline array into a flat list of stages, checking each element's shape before
 * parse_stage picks a parser by name. Most names go through append, which wraps the parser's
 * result in a Stage or hands its error back unchanged. All of them write to one vector, and its
 * contents so far also decide the position rules for $geoNear and $out. On failure that vector is
 * local to parse_pipeline and is dropped with whatever it already holds.
 */
#include "aggregate/pipeline.h"

#include <string_view>
#include <type_traits>

#include "util/invalid.h"

namespace talvo {

namespace {

// Appends the stage that `parse` makes of `options`, or returns its error. With a Payload, the
// parsed argument is that payload's one member.
template <class Payload = void, class Parse>
Result<void> append(Pipeline& out, Parse&& parse, const JsonValue& options) {
  auto parsed = parse(options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The variant picks its alternative from the type it is given. A spec type identifies itself,
  // while the arguments of $skip, $limit and $count are wrapped in the payload named by the
  // caller.
  if constexpr (std::is_void_v<Payload>) {
    out.push_back(Stage{std::move(*parsed)});
  } else {
    out.push_back(Stage{Payload{std::move(*parsed)}});
  }
  return {};
}

// Parses one stage object's options by its name and appends the stage or stages it makes.
Result<void> parse_stage(std::string_view name, const JsonValue& options, Pipeline& out) {
  if (name == "$match") {
    out.push_back(Stage{MatchStage{options}});
    return {};
  }
  if (name == "$geoNear") {
    // Every element parsed successfully adds at least one stage, so an empty list means this is
    // the first element. The test has to come before the pushes below, which add two stages.
    if (!out.empty()) return invalid_pipeline("$geoNear must be the first stage in the pipeline");
    auto stages = parse_geo_near_spec(options);
    if (!stages) return std::unexpected(std::move(stages.error()));
    // The filter goes in ahead of the geo stage, so $geoNear followed by $limit yields three
    // stages: Match, GeoNear, Limit.
    out.push_back(Stage{MatchStage{std::move(stages->match_filter)}});
    out.push_back(Stage{std::move(stages->spec)});
    return {};
  }
  if (name == "$group") return append(out, parse_group_spec, options);
  if (name == "$sort") return append(out, parse_sort_spec, options);
  if (name == "$skip") return append<SkipStage>(out, parse_skip_arg, options);
  if (name == "$limit") return append<LimitStage>(out, parse_limit_arg, options);
  if (name == "$project") return append(out, parse_project_spec, options);
  if (name == "$count") return append<CountStage>(out, parse_count_arg, options);
  if (name == "$unwind") return append(out, parse_unwind_spec, options);
  if (name == "$addFields") return append(out, parse_add_fields_spec, options);
  if (name == "$lookup") return append(out, parse_lookup_spec, options);
  if (name == "$graphLookup") return append(out, parse_graph_lookup_spec, options);
  if (name == "$shortestPath") return append(out, parse_shortest_path_spec, options);
  if (name == "$out") {
    if (!options.is_string()) return invalid_pipeline("$out must be a collection name string");
    out.push_back(Stage{OutStage{options.as_string()}});
    return {};
  }
  if (name == "$facet") return append(out, parse_facet_spec, options);
  if (name == "$setWindowFields") return append(out, parse_set_window_fields, options);
  if (name == "$dateHistogram") {
    auto stages = parse_date_histogram_spec(options);
    if (!stages) return std::unexpected(std::move(stages.error()));
    // The group must precede the fill, which is pushed only when the parser returned one; one
    // element therefore yields one or two stages.
    out.push_back(Stage{std::move(stages->group)});
    if (stages->fill) out.push_back(Stage{std::move(*stages->fill)});
    return {};
  }
  if (name == "$densify") return append(out, parse_densify_spec, options);
  if (name == "$fill") return append(out, parse_fill_spec, options);
  if (name == "$ohlcv") return append(out, parse_ohlcv_spec, options);
  return invalid_pipeline("unknown stage: " + std::string(name));
}

}  // namespace

Result<Pipeline> parse_pipeline(const JsonValue& pipeline) {
  const auto* elements = pipeline.if_array();
  if (elements == nullptr) return invalid_pipeline("pipeline must be an array");
  Pipeline out;
  // This is only a starting size, since rewritten stages can make the result longer than the
  // array.
  out.reserve(elements->size());
  for (const JsonValue& element : *elements) {
    // A stage after $out would run on documents that are never written anywhere; the pipeline
    // is refused instead of answering as if that work had been kept.
    if (!out.empty() && out.back().kind() == StageKind::Out) {
      // The test runs when the next element is reached, before that element's own shape is
      // examined, so a $out at the end passes and a $out followed by the number 5 gets this error.
      return invalid_pipeline("$out must be the last stage");
    }
    const JsonObject* stage = element.if_object();
    if (stage == nullptr) return invalid_pipeline("each pipeline stage must be an object");
    if (stage->size() != 1)
      return invalid_pipeline("each pipeline stage must have exactly one key");
    // The size check above guarantees that index 0 exists; an empty object has already been
    // refused.
    const auto& [name, options] = stage->at_index(0);
    auto appended = parse_stage(name, options, out);
    if (!appended) return std::unexpected(std::move(appended.error()));
  }
  return out;
}

}  // namespace talvo
