/*
 * Parses the named sub-pipelines of $facet and runs them one after another over the same
 * documents, gathering their results into a single document. Parsing and execution both hand a
 * branch to the general pipeline code, so stages behave there as they do elsewhere. The input is
 * copied for the branches before the last, which takes the original.
 */
#include "aggregate/facet_stage.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "aggregate/pipeline.h"
#include "aggregate/stage_runner.h"

namespace talvo {

namespace {

using Docs = std::vector<JsonValue>;

}  // namespace

Result<FacetSpec> parse_facet_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return stage_option_error("$facet must be an object of sub-pipelines");
  if (obj->empty()) return stage_option_error("$facet must define at least one field");
  FacetSpec spec;
  spec.branches.reserve(obj->size());
  for (const auto& [name, value] : *obj) {
    if (!value.is_array())
      return stage_option_error("$facet field '" + name + "' must be an array of stages");
    auto branch = parse_pipeline(value);
    if (!branch) return std::unexpected(std::move(branch.error()));
    // Runs after the branch has parsed, so a syntax error inside it is reported before a forbidden
    // stage.
    const bool nested = std::any_of(branch->begin(), branch->end(), [](const Stage& s) {
      return s.kind() == StageKind::Facet || s.kind() == StageKind::Out;
    });
    if (nested) {
      return stage_option_error("$facet sub-pipeline '" + name +
                                "' may not contain $facet or $out");
    }
    spec.branches.push_back(FacetBranch{name, std::move(*branch)});
  }
  return spec;
}

Result<Docs> exec_facet(Docs documents, const FacetSpec& spec, ForeignReader& reader) {
  JsonValue::Object out;
  out.reserve(spec.branches.size());
  for (size_t b = 0; b < spec.branches.size(); ++b) {
    const bool last = b + 1 == spec.branches.size();
    if (!last) {
      // The branch's own copy of the input.
      uint64_t bytes = 0;
      // Charged before the copy is made, so a refusal avoids the allocation. Three branches mean
      // two copies and two charges.
      for (const JsonValue& doc : documents) bytes += approx_json_bytes(doc);
      if (!reader.budget().charge(bytes, "$facet")) return std::unexpected(reader.budget().error());
    }
    // Only the last round may move, since `documents` is not to be read afterwards.
    Docs input = last ? std::move(documents) : documents;
    auto result = run_stages(spec.branches[b].pipeline, 0, std::move(input), reader);
    if (!result) return std::unexpected(std::move(result.error()));
    out.push_back_unchecked(spec.branches[b].name, JsonValue(std::move(*result)));
  }
  Docs one;
  one.emplace_back(std::move(out));
  return one;
}

}  // namespace talvo
