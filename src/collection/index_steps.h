// Steps the index commands share (index_create.cc, index_drop.cc, text_search.cc,
// vector_search.cc): the catalogue of locked containers and its rewrite, the lock plans that
// allow one, and the removal of an index's own file. Collection-internal; the public face is
// collection.h.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "collection/collection.h"
#include "error.h"
#include "index/index_persist.h"
#include "util/fs.h"
#include "util/json.h"

namespace talvo {

// Every index kind shared, except `exclusive`'s non-None members, which are taken as given.
// The locks a command holds while it changes one kind and rewrites the catalogue.
IndexLockPlan catalogue_lock_plan(IndexLockPlan exclusive);

// The catalogue of the containers `locks` holds (every kind held, at least shared) and the TTL
// definitions, in the six groups of `index_catalogue`.
std::vector<IndexInfo> catalogue_of(const IndexLocks& locks, std::span<const TtlSpec> ttl);

// Rewrites the `.idx` file with the catalogue of what `locks` holds. Called with the locks still
// held, so the file shows exactly the state just made; every rewrite takes the index locks
// before the file's own lock, which keeps that order free of deadlocks.
Result<void> write_catalogue_locked(Collection& c, const IndexLocks& locks);

// Removes an index file that no longer belongs to a live index (a dropped or withdrawn index,
// an unfinished build), so a later open cannot take it for the current index. Removes the name
// itself, never what a link points to. Nothing for an empty path; a failure is dropped (a stale
// file is refused by the open's own checks or only costs a rebuild).
void remove_index_file(const fs::Path& path);

// Memory layout: removes the `.fidx` / `.cidx` snapshots after the set of field or composite
// indexes changed, so the next open rebuilds from the catalogue instead of restoring the set the
// snapshot holds. Nothing for a disk-first collection or one without files.
void forget_index_snapshots(const Collection& c);

// The search results' documents: the documents stored under `ids`, in the order of the ids,
// leaving out each one that is gone or does not decode to an object. A cached one is copied; the
// others are decoded from stored bytes read in one pass and are not cached (fetch.cc). Each has
// room for `extra` more members; `kept` (when given) receives the position in `ids` of each one.
std::vector<JsonValue> fetch_result_documents(const Collection& c, std::span<const uint64_t> ids,
                                              size_t extra, std::vector<size_t>* kept = nullptr);

}  // namespace talvo
