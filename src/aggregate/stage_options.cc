#include "aggregate/stage_options.h"

#include <utility>

#include "aggregate/accumulator.h"
#include "aggregate/row_stages.h"
#include "query/query.h"

namespace talvo {

namespace {

std::unexpected<EngineError> invalid(std::string msg) {
  return fail(EngineError::InvalidPipeline{std::move(msg)});
}

Result<std::string> required_string(const JsonObject& options, std::string_view stage,
                                    std::string_view option) {
  const JsonValue* v = options.find(option);
  if (v == nullptr || !v->is_string()) {
    return invalid(std::string(stage) + " requires '" + std::string(option) + "' string");
  }
  return v->as_string();
}

std::optional<std::string> optional_string(const JsonObject& options, std::string_view option) {
  const JsonValue* v = options.find(option);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// restrictSearchWithMatch: compiled only to refuse a bad filter before any document is read;
// the traversal builds its own filters around the JSON each time it reads.
Result<std::optional<JsonValue>> restrict_filter(const JsonObject& options) {
  const JsonValue* v = options.find("restrictSearchWithMatch");
  if (v == nullptr) return std::optional<JsonValue>();
  auto compiled = compile_filter(*v);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return std::optional<JsonValue>(*v);
}

}  // namespace

// ---- $graphLookup ---------------------------------------------------------------------------

Result<std::string> graph_lookup_required_string(const JsonObject& options,
                                                 std::string_view option) {
  return required_string(options, "$graphLookup", option);
}

Result<GraphLookupSpec> parse_graph_lookup_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return invalid("$graphLookup must be an object");
  GraphLookupSpec spec;
  const JsonValue* start = obj->find("startWith");
  if (start == nullptr) return invalid("$graphLookup requires 'startWith'");
  auto start_expr = parse_expression(*start);
  if (!start_expr) return std::unexpected(std::move(start_expr.error()));
  spec.start_with = std::move(*start_expr);
  auto restrict = restrict_filter(*obj);
  if (!restrict) return std::unexpected(std::move(restrict.error()));
  spec.restrict_search_with_match = std::move(*restrict);
  if (const JsonValue* depth = obj->find("maxDepth")) {
    spec.max_depth = option_non_negative_integer(*depth);
    if (!spec.max_depth) return invalid("$graphLookup maxDepth must be a non-negative integer");
  }
  std::string* targets[] = {&spec.from, &spec.connect_from_field, &spec.connect_to_field, &spec.as};
  const char* names[] = {"from", "connectFromField", "connectToField", "as"};
  for (size_t i = 0; i < std::size(names); ++i) {
    auto s = graph_lookup_required_string(*obj, names[i]);
    if (!s) return std::unexpected(std::move(s.error()));
    *targets[i] = std::move(*s);
  }
  spec.depth_field = optional_string(*obj, "depthField");
  return spec;
}

// ---- $shortestPath --------------------------------------------------------------------------

Result<std::string> shortest_path_required_string(const JsonObject& options,
                                                  std::string_view option) {
  return required_string(options, "$shortestPath", option);
}

Result<ShortestPathSpec> parse_shortest_path_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return invalid("$shortestPath must be an object");
  ShortestPathSpec spec;
  auto restrict = restrict_filter(*obj);
  if (!restrict) return std::unexpected(std::move(restrict.error()));
  spec.restrict_search_with_match = std::move(*restrict);
  if (const JsonValue* cost = obj->find("maxCost")) {
    spec.max_cost = option_finite_number(*cost);
    // -0.0 < 0 is false, so negative zero passes as the zero it equals.
    if (!spec.max_cost || *spec.max_cost < 0) {
      return invalid("$shortestPath maxCost must be a non-negative number");
    }
  }
  auto from = shortest_path_required_string(*obj, "from");
  if (!from) return std::unexpected(std::move(from.error()));
  spec.from = std::move(*from);
  for (auto [name, slot] : {std::pair{"source", &spec.source}, std::pair{"target", &spec.target}}) {
    const JsonValue* v = obj->find(name);
    if (v == nullptr) return invalid(std::string("$shortestPath requires '") + name + "'");
    auto expr = parse_expression(*v);
    if (!expr) return std::unexpected(std::move(expr.error()));
    *slot = std::move(*expr);
  }
  auto edge_from = shortest_path_required_string(*obj, "edgeFrom");
  if (!edge_from) return std::unexpected(std::move(edge_from.error()));
  spec.edge_from = std::move(*edge_from);
  auto edge_to = shortest_path_required_string(*obj, "edgeTo");
  if (!edge_to) return std::unexpected(std::move(edge_to.error()));
  spec.edge_to = std::move(*edge_to);
  spec.weight = optional_string(*obj, "weight");
  const JsonValue* undirected = obj->find("undirected");
  spec.undirected = undirected != nullptr && undirected->is_bool() && undirected->as_bool();
  auto as = shortest_path_required_string(*obj, "as");
  if (!as) return std::unexpected(std::move(as.error()));
  spec.as = std::move(*as);
  spec.cost_field = optional_string(*obj, "costField");
  return spec;
}

// ---- $densify -------------------------------------------------------------------------------

Result<double> parse_densify_bound(const JsonValue& value, bool has_unit) {
  if (has_unit) {
    const auto ms = value_to_millis(value);
    if (!ms) return invalid("$densify bounds must be dates when 'unit' is set");
    return static_cast<double>(*ms);
  }
  const auto d = option_finite_number(value);
  if (!d) return invalid("$densify bounds must be numbers");
  return *d;
}

Result<DensifySpec> parse_densify_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return invalid("$densify must be an object");
  DensifySpec spec;
  const JsonValue* field = obj->find("field");
  if (field == nullptr || !field->is_string()) return invalid("$densify requires 'field' string");
  spec.field = field->as_string();
  if (const JsonValue* parts = obj->find("partitionByFields")) {
    if (!parts->is_array()) {
      return invalid("$densify 'partitionByFields' must be an array of strings");
    }
    for (const JsonValue& p : parts->as_array()) {
      if (!p.is_string()) return invalid("$densify partitionByFields must be strings");
      spec.partition_by_fields.push_back(p.as_string());
    }
  }
  const JsonValue* range = obj->find("range");
  if (range == nullptr || !range->is_object()) return invalid("$densify requires a 'range' object");
  const JsonValue* step = range->get("step");
  const auto step_value = step != nullptr ? option_finite_number(*step) : std::nullopt;
  if (!step_value || !(*step_value > 0)) return invalid("$densify range 'step' must be > 0");
  spec.step = *step_value;
  if (const JsonValue* unit = range->get("unit"); unit != nullptr && unit->is_string()) {
    spec.unit_millis = densify_unit_millis(unit->as_string());
    if (!spec.unit_millis) {
      return invalid("$densify unit '" + unit->as_string() +
                     "' not supported (fixed units only: "
                     "millisecond/second/minute/hour/day/week)");
    }
  }
  const JsonValue* bounds = range->get("bounds");
  if (bounds != nullptr && bounds->is_string() && bounds->as_string() == "full") {
    spec.bounds.kind = DensifyBounds::Kind::Full;
  } else if (bounds != nullptr && bounds->is_string() && bounds->as_string() == "partition") {
    spec.bounds.kind = DensifyBounds::Kind::Partition;
  } else if (bounds != nullptr && bounds->is_array() && bounds->as_array().size() == 2) {
    const bool has_unit = spec.unit_millis.has_value();
    auto lo = parse_densify_bound(bounds->as_array()[0], has_unit);
    if (!lo) return std::unexpected(std::move(lo.error()));
    auto hi = parse_densify_bound(bounds->as_array()[1], has_unit);
    if (!hi) return std::unexpected(std::move(hi.error()));
    if (*hi < *lo) return invalid("$densify bounds must be [lo, hi] with lo <= hi");
    spec.bounds = DensifyBounds{DensifyBounds::Kind::Range, *lo, *hi};
  } else {
    return invalid(R"($densify range 'bounds' must be "full", "partition" or [lo, hi])");
  }
  return spec;
}

// ---- $ohlcv ---------------------------------------------------------------------------------

Result<std::string> ohlcv_required_string(const JsonObject& options, std::string_view option) {
  return required_string(options, "$ohlcv", option);
}

Result<OhlcvSpec> parse_ohlcv_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return invalid("$ohlcv must be an object");
  OhlcvSpec spec;
  auto time = ohlcv_required_string(*obj, "time");
  if (!time) return std::unexpected(std::move(time.error()));
  spec.time = std::move(*time);
  auto price = ohlcv_required_string(*obj, "price");
  if (!price) return std::unexpected(std::move(price.error()));
  spec.price = std::move(*price);
  auto interval_text = ohlcv_required_string(*obj, "interval");
  if (!interval_text) return std::unexpected(std::move(interval_text.error()));
  const auto interval = parse_time_interval(*interval_text);
  if (!interval) {
    return invalid("$ohlcv: unsupported interval '" + *interval_text +
                   "' (try '1s', '1m', '5m', '1h', '1d', '1w', '1M', '1y')");
  }
  spec.interval = *interval;
  spec.volume = optional_string(*obj, "volume");
  spec.symbol = optional_string(*obj, "symbol");
  if (auto fill = optional_string(*obj, "fill")) {
    if (*fill == "previous") {
      spec.fill_previous = true;
    } else if (*fill != "none") {
      return invalid("$ohlcv: unknown fill mode '" + *fill + "' (expected 'previous' or 'none')");
    }
  }
  return spec;
}

// ---- $dateHistogram -------------------------------------------------------------------------

Result<DateHistogramStages> parse_date_histogram_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return invalid("$dateHistogram must be an object");
  const JsonValue* field = obj->find("field");
  if (field == nullptr || !field->is_string()) {
    return invalid("$dateHistogram requires 'field' string");
  }
  const JsonValue* interval_text = obj->find("interval");
  if (interval_text == nullptr || !interval_text->is_string()) {
    return invalid("$dateHistogram requires 'interval' string");
  }
  const auto interval = parse_time_interval(interval_text->as_string());
  if (!interval) {
    return invalid("$dateHistogram: unsupported interval '" + interval_text->as_string() +
                   "' (try '1m', '5m', '1h', '1d', '1w', '1M', '1y', or 'minute'/'hour'/...)");
  }
  std::string count_field = optional_string(*obj, "count_field").value_or("count");
  const JsonValue* min_doc_count = obj->find("min_doc_count");
  const bool gap_fill =
      min_doc_count != nullptr && option_non_negative_integer(*min_doc_count) == uint64_t{0};

  DateHistogramStages out;
  out.group.id.form = GroupId::Form::Expression;
  out.group.id.expr = Expr::date_bucket(*interval, Expr::field_path(field->as_string()));
  out.group.accumulators.emplace_back(
      count_field, Accumulator{AccumulatorKind::Count, Expr::literal(JsonValue()), {}});
  if (const JsonValue* accumulators = obj->find("accumulators")) {
    if (!accumulators->is_object()) {
      return invalid("$dateHistogram 'accumulators' must be an object");
    }
    for (const auto& [name, value] : accumulators->as_object()) {
      auto acc = parse_accumulator(value);
      if (!acc) return std::unexpected(std::move(acc.error()));
      out.group.accumulators.emplace_back(name, std::move(*acc));
    }
  }
  if (gap_fill) out.fill = DateHistogramFillSpec{*interval, std::move(count_field), "_id"};
  return out;
}

}  // namespace talvo
