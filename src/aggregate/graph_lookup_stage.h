// The $graphLookup stage: its options (GraphLookupSpec, parse_graph_lookup_spec) and its
// executor, a breadth-first traversal of a foreign collection for each input document.
//
// From the startWith values of an input document it finds the foreign documents whose
// connectToField holds one of them, then the documents whose connectToField holds a
// connectFromField value of the documents just found, and so on, level by level. Each level is
// one read through the ForeignReader with every value of the level in one "$in" list, never one
// read per value, when an index answers such reads; without one the stage run reads the
// collection once and answers every level from a table of it (aggregate/value_reads.h), with the
// same documents in the same order. Values, and documents by their "_id", are remembered under
// IndexValue equality (1 and 1.0 are one value), so every value is looked up once and every
// document taken once, and the traversal ends on cyclic data.
//
// The executor keeps no state between calls and runs on the caller's thread; its options are only
// read and may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "aggregate/stage_limits.h"
#include "error.h"
#include "query/expr.h"
#include "util/json.h"

namespace talvo {

struct GraphLookupSpec {
  Expr start_with;                                      // the start values
  std::optional<JsonValue> restrict_search_with_match;  // a filter that compiled, as written
  std::optional<uint64_t> max_depth;                    // the deepest level searched
  std::string from;                                     // the collection traversed
  std::string connect_from_field;                       // whose values lead to the next documents
  std::string connect_to_field;                         // matched against those values
  std::string as;                                       // receives the documents found
  std::optional<std::string> depth_field;               // receives each found document's level
};

// The named member of the $graphLookup options when it is a string. Fails with InvalidPipeline
// "$graphLookup requires '<option>' string" when it is missing or of another kind.
Result<std::string> graph_lookup_required_string(const JsonObject& options,
                                                 std::string_view option);

// Reads, in this order: "$graphLookup must be an object"; "$graphLookup requires 'startWith'"
// and the startWith expression's error; restrictSearchWithMatch through compile_filter (its
// InvalidQuery error unchanged); "$graphLookup maxDepth must be a non-negative integer"
// (option_non_negative_integer); from, connectFromField, connectToField and as
// (graph_lookup_required_string); depthField when a string.
Result<GraphLookupSpec> parse_graph_lookup_spec(const JsonValue& options);

// Runs the stage over `docs` (taken over): one output document per input document, in order.
// An object gets the member named `as` (a literal name, not a path; replaced in place when it
// exists) set to the documents found, in the order they were taken, each a whole copy of the
// foreign document with `depthField`, when set, holding its level (0 for the documents the start
// values find). Any other input passes unchanged. `max_depth` n allows levels 0 to n.
//
// Fails, with nothing returned, with the reader's error, or with InvalidPipeline "$graphLookup
// found more than 100000 documents for one input document — narrow the traversal with maxDepth
// or restrictSearchWithMatch" when one input document collects more than
// kGraphLookupMaxDocuments documents.
Result<std::vector<JsonValue>> exec_graph_lookup(std::vector<JsonValue> docs,
                                                 const GraphLookupSpec& spec,
                                                 ForeignReader& reader);

}  // namespace talvo
