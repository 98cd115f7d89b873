// The $project stage: every document of the stream reshaped by keeping, dropping or computing
// paths.
//
// parse_project_spec builds a ProjectSpec once per pipeline; exec_project applies it to the
// documents it takes over, on the caller's thread, and keeps no state. A ProjectSpec is read-only
// after parsing, so one may serve several runs at once.
//
// This is the pipeline stage only: the $project of a pipeline-style update (query/update.h) has
// rules of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "query/expr.h"
#include "util/json.h"
#include "util/memory_budget.h"

namespace talvo {

struct ProjectEntry {
  enum class Action : uint8_t {
    Include,   // copy the value found at `path`
    Exclude,   // leave the value at `path` out
    Computed,  // write the value of `expr` at `path`
  };
  std::string path;  // the member name as written, used as a dotted path
  Action action = Action::Include;
  Expr expr;  // Computed only
};

// The entries in the member order of the $project object; may be empty.
using ProjectSpec = std::vector<ProjectEntry>;

// Parses the $project argument. Per member: true or an integer 1 includes, false or an integer 0
// excludes, and every other value (2, -1, 1.0, strings, null, arrays, objects) is parsed with
// parse_expression and computed. Entries may mix freely. Fails with InvalidPipeline "$project
// must be an object", or with the error of parse_expression unchanged.
Result<ProjectSpec> parse_project_spec(const JsonValue& arg);

// Whether `spec` projects in inclusion mode: some entry is computed, or includes a path other
// than "_id". Exclusion mode otherwise (an empty ProjectSpec included).
bool project_is_inclusion(const ProjectSpec& spec);

// Returns one projected document per input document, in input order. Inclusion mode builds a new
// object: "_id" first (unless "_id" is excluded), then the included values found by get_path and
// the computed values evaluated against the input document, each written with set_path (a path
// set_path refuses is skipped). Exclusion mode removes the excluded paths with
// remove_object_path from the document (a non-object document becomes an empty object).
// Never fails.
// With `budget`, each output document is charged (approx_json_bytes) and the stage stops at
// the first refusal, the rest passing unprojected (the runner reports the budget's error).
std::vector<JsonValue> exec_project(std::vector<JsonValue> docs, const ProjectSpec& spec,
                                    MemoryBudget* budget = nullptr);

}  // namespace talvo
