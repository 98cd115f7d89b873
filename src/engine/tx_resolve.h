// Commit-time resolution of a transaction's queued writes.
//
// A transaction queues its writes as `TxOp`s without touching any collection. When it commits,
// `resolve_queued_writes` turns them, in queue order, into the `PreparedWrite`s the commit logs
// and applies: inserts get their final "_id" and "_version", updates and deletes run their
// queries again against the data as it stands. Each write sees the commit's earlier writes in
// the same collection through that collection's `TxOverlay`: updates and deletes match the
// overlay's version of a document (or skip it once deleted), and every unique check counts the
// overlay's keys instead of those of the stored versions it replaces. Nothing is written here.
//
// Concurrency: the caller holds the engine's write gate exclusively, so no other write changes
// the collections meanwhile. Each op takes the field-index lock shared (planning and unique
// checks), and for planning the composite lock shared after it, and releases both before the
// next op. The overlay and the result belong to the calling commit alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "collection/collection.h"
#include "engine/transaction.h"
#include "error.h"

namespace talvo {

// The resolved writes of a commit per collection name, each list in the order of the ops that
// produced it (the writes of one op in the order they were produced).
using PreparedWrites = std::unordered_map<std::string, std::vector<PreparedWrite>>;
// The commit's view of its own writes, one overlay per collection name.
using CommitOverlay = std::unordered_map<std::string, TxOverlay>;
// The open collections of a commit by name.
using CommitHandles = std::map<std::string, std::shared_ptr<Collection>, std::less<>>;

// The number of ids the first page of a delete's whole-store scan asks for; later pages grow
// eightfold up to a quarter of the store (never below this).
inline constexpr size_t kDeleteScanFirstBatch = 4096;

// Resolves `ops` of transaction `tx_id` (taken over: inserted documents move into the writes),
// in order, over the open collections `collections`
// (every name an op uses must be there) with `overlay` as working state (empty at the start of
// a commit). Per op:
// - Insert: the document (an object) takes its reserved id, or one from the collection's
//   counter, as "_id" and "_version" 1; its unique keys are checked; it is encoded for the log
//   and for the record store.
// - Update: `Collection::prepare_update` against the collection's overlay; each write is
//   encoded for the record store.
// - Delete: the filter is planned against the indexes, and the candidates, or every stored
//   document in ascending id order, are tested as the overlay shows them, then the overlay's
//   own documents (ascending ids); every target must pass the write-once check, and the
//   targets are marked deleted in the overlay.
// Returns the writes, or the first failure: `NotAnObject`, `UniqueViolation`, `InvalidQuery`
// (a filter that does not compile, an update document that is not one), `WormLocked` (a
// locked update or delete target), `Codec` (an encoding, or a stored document that does not
// decode), the record store's `Io` for a record it cannot hold (2^24 bytes or more), or
// `CollectionNotFound` for a name missing from `collections`. Ids taken from a counter stay
// taken; the caller discards the overlay and whatever was resolved.
// A pipeline-style update runs under `budget` when one is given, shared by every update of the
// transaction (`Collection::prepare_update`); past it the commit fails with its InvalidQuery
// error.
Result<PreparedWrites> resolve_queued_writes(uint64_t tx_id, std::vector<TxOp> ops,
                                             const CommitHandles& collections,
                                             CommitOverlay& overlay,
                                             MemoryBudget* budget = nullptr);

// Tests only: called with the number of ids each page of a delete's whole-store scan asks
// `BTreeStore::scan_id_batch` for (nothing: no hook). Set it while no commit runs.
void set_delete_scan_hook_for_testing(std::function<void(size_t asked)> hook);

}  // namespace talvo
