#include "aggregate/pipeline.h"

#include <algorithm>
#include <string_view>

namespace talvo {

namespace {

static_assert(std::variant_size_v<Stage::Payload> == 20);
static_assert(
    std::is_same_v<std::variant_alternative_t<16, Stage::Payload>, DateHistogramFillSpec>);
static_assert(std::is_same_v<std::variant_alternative_t<19, Stage::Payload>, OhlcvSpec>);

std::unexpected<EngineError> invalid(std::string msg) {
  return fail(EngineError::InvalidPipeline{std::move(msg)});
}

// Appends the stage that `parse` makes of `options`, or returns its error.
template <class Parse>
Result<void> append(Pipeline& out, Parse&& parse, const JsonValue& options) {
  auto payload = parse(options);
  if (!payload) return std::unexpected(std::move(payload.error()));
  out.push_back(Stage{std::move(*payload)});
  return {};
}

Result<LookupSpec> parse_lookup_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return invalid("$lookup must be an object");
  LookupSpec spec;
  std::string* targets[] = {&spec.from, &spec.local_field, &spec.foreign_field, &spec.as};
  const char* names[] = {"from", "localField", "foreignField", "as"};
  for (size_t i = 0; i < std::size(names); ++i) {
    const JsonValue* v = obj->find(names[i]);
    if (v == nullptr || !v->is_string()) {
      return invalid(std::string("$lookup requires '") + names[i] + "' string");
    }
    *targets[i] = v->as_string();
  }
  const JsonValue* local = obj->find("localFields");
  const JsonValue* foreign = obj->find("foreignFields");
  if (local != nullptr && foreign != nullptr && local->is_array() && foreign->is_array()) {
    spec.field_pairs = parse_lookup_field_pairs(local->as_array(), foreign->as_array());
  }
  return spec;
}

Result<FacetSpec> parse_facet_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return invalid("$facet must be an object of sub-pipelines");
  if (obj->empty()) return invalid("$facet must define at least one field");
  FacetSpec spec;
  spec.branches.reserve(obj->size());
  for (const auto& [name, value] : *obj) {
    if (!value.is_array()) return invalid("$facet field '" + name + "' must be an array of stages");
    auto branch = parse_pipeline(value);
    if (!branch) return std::unexpected(std::move(branch.error()));
    const bool nested = std::any_of(branch->begin(), branch->end(), [](const Stage& s) {
      return s.kind() == StageKind::Facet || s.kind() == StageKind::Out;
    });
    if (nested) {
      return invalid("$facet sub-pipeline '" + name + "' may not contain $facet or $out");
    }
    spec.branches.push_back(FacetBranch{name, std::move(*branch)});
  }
  return spec;
}

// Parses one stage object's options by its name and appends the stage or stages it makes.
Result<void> parse_stage(std::string_view name, const JsonValue& options, Pipeline& out) {
  if (name == "$match") {
    out.push_back(Stage{MatchStage{options}});
    return {};
  }
  if (name == "$geoNear") {
    if (!out.empty()) return invalid("$geoNear must be the first stage in the pipeline");
    auto stages = parse_geo_near_spec(options);
    if (!stages) return std::unexpected(std::move(stages.error()));
    out.push_back(Stage{MatchStage{std::move(stages->match_filter)}});
    out.push_back(Stage{std::move(stages->spec)});
    return {};
  }
  if (name == "$group") return append(out, parse_group_spec, options);
  if (name == "$sort") return append(out, parse_sort_spec, options);
  if (name == "$skip") {
    return append(
        out,
        [](const JsonValue& v) -> Result<SkipStage> {
          auto n = parse_skip_arg(v);
          if (!n) return std::unexpected(std::move(n.error()));
          return SkipStage{*n};
        },
        options);
  }
  if (name == "$limit") {
    return append(
        out,
        [](const JsonValue& v) -> Result<LimitStage> {
          auto n = parse_limit_arg(v);
          if (!n) return std::unexpected(std::move(n.error()));
          return LimitStage{*n};
        },
        options);
  }
  if (name == "$project") return append(out, parse_project_spec, options);
  if (name == "$count") {
    return append(
        out,
        [](const JsonValue& v) -> Result<CountStage> {
          auto field = parse_count_arg(v);
          if (!field) return std::unexpected(std::move(field.error()));
          return CountStage{std::move(*field)};
        },
        options);
  }
  if (name == "$unwind") return append(out, parse_unwind_spec, options);
  if (name == "$addFields") return append(out, parse_add_fields_spec, options);
  if (name == "$lookup") return append(out, parse_lookup_spec, options);
  if (name == "$graphLookup") return append(out, parse_graph_lookup_spec, options);
  if (name == "$shortestPath") return append(out, parse_shortest_path_spec, options);
  if (name == "$out") {
    if (!options.is_string()) return invalid("$out must be a collection name string");
    out.push_back(Stage{OutStage{options.as_string()}});
    return {};
  }
  if (name == "$facet") return append(out, parse_facet_spec, options);
  if (name == "$setWindowFields") return append(out, parse_set_window_fields, options);
  if (name == "$dateHistogram") {
    auto stages = parse_date_histogram_spec(options);
    if (!stages) return std::unexpected(std::move(stages.error()));
    out.push_back(Stage{std::move(stages->group)});
    if (stages->fill) out.push_back(Stage{std::move(*stages->fill)});
    return {};
  }
  if (name == "$densify") return append(out, parse_densify_spec, options);
  if (name == "$fill") return append(out, parse_fill_spec, options);
  if (name == "$ohlcv") return append(out, parse_ohlcv_spec, options);
  return invalid("unknown stage: " + std::string(name));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_lookup_field_pairs(
    const JsonValue::Array& local_fields, const JsonValue::Array& foreign_fields) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const size_t n = std::min(local_fields.size(), foreign_fields.size());
  for (size_t i = 0; i < n; ++i) {
    if (local_fields[i].is_string() && foreign_fields[i].is_string()) {
      pairs.emplace_back(local_fields[i].as_string(), foreign_fields[i].as_string());
    }
  }
  return pairs;
}

Result<Pipeline> parse_pipeline(const JsonValue& pipeline) {
  const auto* elements = pipeline.if_array();
  if (elements == nullptr) return invalid("pipeline must be an array");
  Pipeline out;
  out.reserve(elements->size());
  for (const JsonValue& element : *elements) {
    // A stage after $out would run on documents that are never written anywhere; the pipeline
    // is refused instead of answering as if that work had been kept.
    if (!out.empty() && out.back().kind() == StageKind::Out) {
      return invalid("$out must be the last stage");
    }
    const JsonObject* stage = element.if_object();
    if (stage == nullptr) return invalid("each pipeline stage must be an object");
    if (stage->size() != 1) return invalid("each pipeline stage must have exactly one key");
    const auto& [name, options] = stage->at_index(0);
    auto appended = parse_stage(name, options, out);
    if (!appended) return std::unexpected(std::move(appended.error()));
  }
  return out;
}

}  // namespace talvo
