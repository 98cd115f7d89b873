// Find-one and delete of one collection: the collection side of the engine's "find_one",
// "delete" and "delete_one" by name (the engine resolves the name and holds its own write gate).
//
// A filter that fixes "_id" is answered over its ids, ascending (id_route.h). Otherwise both try
// an index stream first (candidates in index order, stopping at the first match), then a
// candidate set from the planner (ascending ids), and only then a scan of the store in ascending
// id order whose batches start small and grow, so an early match stays cheap.
//
// Concurrency: `collection_find_one` takes the field-index read lock while it streams or plans
// and walks a candidate set, and no lock during a scan. `collection_delete` holds the
// collection's write gate shared throughout, the field-index read lock while it selects, and
// after the log append the write locks of every index kind, in the collection's lock order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "collection/collection.h"
#include "error.h"
#include "util/json.h"

namespace talvo {

// The first document matching `query`: in index order when a field index streams the filter's
// candidates (and the filter does not fix "_id"), else the one with the smallest id. Nothing when none matches. Fails with
// `InvalidQuery` for a bad query, and with `Codec` when the scan meets a stored document that
// cannot be decoded (on the index paths such a document is passed over).
Result<std::optional<JsonValue>> collection_find_one(const Collection& c, const JsonValue& query);

struct DeleteOutcome {
  uint64_t deleted = 0;
  // With `keep_documents`: (id, document as selected) of each deleted document, in selection
  // order.
  std::vector<std::pair<uint64_t, JsonValue>> documents;
};

// Deletes the documents matching `query` (with `only_first`, the first one as
// `collection_find_one` would find it). All candidates are selected first, then checked against
// the write-once locks (`WormLocked`: nothing is logged or deleted), logged with one flushed
// append (its failure deletes nothing), then removed from the store, the caches and every index
// under the index write locks. Index entries are removed for the document as stored at that
// moment, so a change made between selection and removal leaves no key behind. A document that
// is gone by then is not counted. Fails with `InvalidQuery`, `Codec` (scan only, before anything
// is logged), `WormLocked`, the log's error, or the record file's error naming the file when a
// record cannot be marked deleted: the log batch is then taken back and nothing is deleted
// (except a document whose mark could not be taken back either, removed everywhere).
Result<DeleteOutcome> collection_delete(Collection& c, const JsonValue& query, bool only_first,
                                        bool keep_documents);

// Tests only: called by `collection_delete` after the log append and before the index write
// locks are taken (nothing: no hook). Set it while no delete runs.
void set_delete_write_phase_hook_for_testing(std::function<void()> hook);

}  // namespace talvo
