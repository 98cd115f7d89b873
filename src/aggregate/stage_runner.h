// run_stages: the loop that carries a document list through the stages of a parsed Pipeline.
//
// Every stage is one call to its executor, except $out, whose list passes (the target is written
// by whoever runs the whole pipeline); the list moves from stage to stage and nothing is shared
// between them. Foreign collections ($lookup, $graphLookup, $shortestPath) are read through the
// ForeignReader the caller hands in: the engine's live reader records each name it reads in the
// run's read set, its snapshot reader reads as of a registered snapshot and records nothing. That
// reader is the whole difference between a live run and a run at a snapshot, so both are this
// one loop.
//
// The runner keeps no state between calls, takes no lock of its own and runs on the caller's
// thread; the reader is borrowed for the run and used by one stage at a time. The first error
// ends the run: every list of the run is released and the error comes back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "aggregate/pipeline.h"
#include "error.h"
#include "util/json.h"

namespace talvo {

// Runs `stages[start..]` over `documents` (taken over) and returns the last stage's list.
// `start` never exceeds stages.size() (a caller's invariant); with start == stages.size() the
// documents come back unchanged. `documents_charge` is what the run's budget counts for the
// documents (the read that made them charged it); it is released with the list when a stage
// replaces it. A stage that runs out of memory (std::bad_alloc) fails the run with the
// out-of-memory error naming that stage.
Result<std::vector<JsonValue>> run_stages(const Pipeline& stages, size_t start,
                                          std::vector<JsonValue> documents, ForeignReader& reader,
                                          uint64_t documents_charge = 0);

// The name a pipeline gives the stage of `kind` ("$lookup"); static storage.
const char* stage_name(StageKind kind);

}  // namespace talvo
