// The $facet stage: its options (FacetSpec, parse_facet_spec) and its executor (exec_facet),
// which runs several sub-pipelines over the same input and yields one document holding each
// one's output.
//
// A branch is a pipeline of its own, so this header and pipeline.h refer to each other: the
// branch holds a Pipeline of Stages (complete in pipeline.h), and parse_facet_spec and exec_facet
// call back into parse_pipeline and run_stages. A FacetSpec owns its branches, is immutable once
// parsed and may be shared between threads; exec_facet runs on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "error.h"
#include "util/json.h"

namespace talvo {

struct Stage;
// The stages of a pipeline in order (pipeline.h).
using Pipeline = std::vector<Stage>;

// One $facet branch: its output field and its own pipeline, which holds no $facet or $out.
struct FacetBranch {
  std::string name;
  Pipeline pipeline;
};
struct FacetSpec {
  std::vector<FacetBranch> branches;  // in member order; never empty
};

// Reads, in this order: "$facet must be an object of sub-pipelines"; "$facet must define at
// least one field"; per member, in order, "$facet field '<name>' must be an array of stages",
// the branch's own parse_pipeline error unchanged, and "$facet sub-pipeline '<name>' may not
// contain $facet or $out". Fails with InvalidPipeline.
Result<FacetSpec> parse_facet_spec(const JsonValue& options);

// Each branch runs over the whole input (every branch but the last over its own copy, charged to
// the reader's budget); the stage yields exactly one document, one member per branch in order,
// holding the array of that branch's output. The first failing branch fails the stage.
Result<std::vector<JsonValue>> exec_facet(std::vector<JsonValue> documents, const FacetSpec& spec,
                                          ForeignReader& reader);

}  // namespace talvo
