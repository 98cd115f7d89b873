// The shared-document prefix of a live aggregation: the leading in-place stages ($match, $sort,
// $skip, $limit, $count, $group) run directly on the reference-counted documents the collection
// find returned, and the rest of the pipeline goes to the stage runner.
//
// $match, $skip and $limit only drop handles and $sort only reorders them, so no document is
// copied until the first stage that needs documents of its own (or the end of the pipeline),
// and then each remaining one is copied once. Every in-place stage gives exactly what its
// executor in run_stages gives. A $group over the whole, unfiltered collection that only counts
// may be answered from a paged field index by the single-field index route
// (aggregate/group_index_route.h), which answers only when it gives the general grouping's groups
// (in ascending key order rather than first-seen order), and declines otherwise.
//
// run_stages_shared runs on the caller's thread and keeps nothing between calls. The caller holds
// the collection's field-index lock shared for the whole call, the hand-off to run_stages
// included; `fields` is the map that lock guards. A find that a later stage runs on the same
// collection takes that lock shared again on the same thread, which the lock allows even while
// a writer waits. Shared documents are never changed here; the cache may hold them meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "aggregate/group_index_route.h"
#include "aggregate/pipeline.h"
#include "collection/collection.h"
#include "error.h"
#include "storage/doc_cache.h"
#include "util/json.h"

namespace talvo {

// How the in-place $group of a run was answered, when the prefix reached one.
enum class PrefixGrouping : uint8_t { None, General, IndexCount };

// What the prefix did, for callers that report or test it.
struct PrefixTrace {
  PrefixGrouping grouping = PrefixGrouping::None;
  // Set when the counting was considered and declined.
  std::optional<IndexGroupDecline> decline;
};

// Runs `stages[start..]` over `docs` (taken over): the in-place stages on the shared handles,
// then, from the first other stage (or after a $count or $group), run_stages over owned copies.
// `unfiltered_input` says that `docs` is every document of the collection in the order of its
// find. `start` never exceeds stages.size(). Fails with compile_filter's invalid-query error for
// a $match filter that does not compile (before any later stage runs), or with run_stages'
// error unchanged. `trace`, when given, receives how a $group was answered. `documents_charge`
// is what the run's budget counts for `docs` (their read's charge): released once a $count or
// $group has consumed them, handed to run_stages with the owned copies otherwise.
Result<std::vector<JsonValue>> run_stages_shared(const Pipeline& stages, size_t start,
                                                 std::vector<SharedDocument> docs,
                                                 ForeignReader& reader, const FieldIndexMap& fields,
                                                 bool unfiltered_input,
                                                 PrefixTrace* trace = nullptr,
                                                 uint64_t documents_charge = 0);

// $sort over shared handles: the order exec_sort gives (stable, each key computed once). With
// `keep`, only the first `keep` documents of that order are returned (a partial selection that
// gives the same documents as sorting everything and cutting). Never fails.
std::vector<SharedDocument> sort_shared_docs(std::vector<SharedDocument> docs, const SortSpec& spec,
                                             std::optional<uint64_t> keep = std::nullopt);

}  // namespace talvo
