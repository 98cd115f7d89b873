// run_stages: the loop that carries a document list through the stages of a parsed Pipeline,
// and the stages no executor owns ($lookup, $facet and $out).
//
// Every stage but those three is one call to its executor; the list moves from stage to stage and
// nothing is shared between them. Foreign collections ($lookup, $graphLookup, $shortestPath) are
// read through the ForeignReader the caller hands in: the engine's live reader records each name it
// reads in the run's read set, its snapshot reader reads as of a registered snapshot and records
// nothing. That reader is the whole difference between a live run and a run at a snapshot, so both
// are this one loop.
//
// The runner keeps no state between calls, takes no lock of its own and runs on the caller's
// thread; the reader is borrowed for the run and used by one stage at a time. The first error
// ends the run: every list of the run is released and the error comes back unchanged.
#pragma once

#include <cstddef>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "aggregate/pipeline.h"
#include "error.h"
#include "util/json.h"

namespace talvo {

// Runs `stages[start..]` over `documents` (taken over) and returns the last stage's list.
// `start` never exceeds stages.size() (a caller's invariant); with start == stages.size() the
// documents come back unchanged.
Result<std::vector<JsonValue>> run_stages(const Pipeline& stages, size_t start,
                                          std::vector<JsonValue> documents,
                                          ForeignReader& reader);

// $lookup: one read of `spec.from` per stage (none for an empty input) with the distinct local
// values in an $in list; each input document gets at `as` the array of the found documents whose
// foreignField key equals its localField key (IndexValue order: 1 and 1.0 meet, a missing value
// reads as null), kept only when every extra (local, foreign) pair holds JSON-equal values. A
// path `set_path` refuses leaves the document as it was. Fails only with the reader's error.
Result<std::vector<JsonValue>> exec_lookup(std::vector<JsonValue> documents,
                                           const LookupSpec& spec, ForeignReader& reader);

// $facet: each branch runs over the whole input (every branch but the last over its own copy);
// the stage yields exactly one document, one member per branch in order, holding the array of
// that branch's output. The first failing branch fails the stage.
Result<std::vector<JsonValue>> exec_facet(std::vector<JsonValue> documents, const FacetSpec& spec,
                                          ForeignReader& reader);

}  // namespace talvo
