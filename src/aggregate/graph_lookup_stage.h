// The $graphLookup executor: a breadth-first traversal of a foreign collection for each input
// document. Its options (GraphLookupSpec) are parsed with the pipeline (stage_options.h).
//
// From the startWith values of an input document it finds the foreign documents whose
// connectToField holds one of them, then the documents whose connectToField holds a
// connectFromField value of the documents just found, and so on, level by level. Each level is
// one read through the ForeignReader with every value of the level in one "$in" list, never one
// read per value, when an index answers such reads; without one the stage run reads the
// collection once and answers every level from a table of it (aggregate/value_reads.h), with the
// same documents in the same order. Values, and documents by their "_id", are remembered under IndexValue
// equality (1 and 1.0 are one value), so every value is looked up once and every document taken
// once, and the traversal ends on cyclic data.
//
// The executor keeps no state between calls and runs on the caller's thread; its options are only
// read and may be shared between threads.
#pragma once

#include <cstddef>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "aggregate/stage_options.h"
#include "error.h"
#include "util/json.h"

namespace talvo {

// The most documents one input document may collect.
inline constexpr size_t kGraphLookupMaxDocuments = 100000;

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
