// Reading a collection as of a snapshot: the documents that matched a filter at the moment a
// snapshot of the engine's `SnapshotRegistry` was registered, while writes go on.
//
// A read takes the collection's current matches, replaces each document that changed after the
// snapshot by the pre-image of its first change after it (leaving out one that did not exist
// then), and adds the documents that match only as they were: first the current matches in the
// order of the collection find, then the others in ascending id order, so that the same state
// always reads back the same way. Every document returned has passed the filter in the form it
// is returned in.
//
// The answer is right because every write saves its pre-image before its change becomes visible
// to the collection find and to `Collection::get_doc`, and because the changed ids are read only
// after the find: a change the find saw, or missed, has its saved version by then.
//
// Ownership: the read owns the documents it returns; saved pre-images are read through the
// registry's shared buffers and decoded into new documents. Concurrency: any number of reads may
// run at once, beside writes to the same collection. The registry's mutex is held only inside
// each registry call, never across the collection find or a decode.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/snapshot.h"
#include "error.h"
#include "query/query.h"
#include "storage/doc_cache.h"
#include "util/json.h"

namespace talvo {

class Engine;

// What one read as of a snapshot has gathered.
struct SnapshotReadState {
  // The ids of the collection with saved versions, ascending, listed once the collection find
  // is done: a document outside it has not changed since the snapshot, as far as that find saw.
  std::vector<uint64_t> changed;
  // Per entry of `changed`: whether the read has decided that id.
  std::vector<char> decided;
  // The documents kept, in order.
  std::vector<JsonValue> documents;
};

// The step of a read as of `snapshot_id` for one current document of `collection`, found by the
// collection find (or fetched by id) before `state.changed` was listed. Skips it when it is not
// an object whose "_id" is an unsigned integer within 64 bits, or when `state` has decided its id
// already. Otherwise takes the document as the snapshot saw it: the decoded pre-image when it
// changed after the snapshot, nothing when it did not exist then, else the current document
// (moved when `current` holds the last reference), and appends that to `state.documents` when it
// matches `filter`. Fails only with the decoding error of a saved pre-image.
Result<void> apply_snapshot_version(const SnapshotRegistry& registry, uint64_t snapshot_id,
                                    std::string_view collection, const Filter& filter,
                                    SharedDocument current, SnapshotReadState& state);

// The documents of `collection` that matched `filter` (a filter document) as of snapshot
// `snapshot_id`: the current matches first, in the order of the collection find, each as the
// snapshot saw it, then the documents that match only as they were, in ascending id order.
// Opens (or creates) the collection on first use. Fails with `SnapshotExpired` when the snapshot
// is not open (never registered, or all its registrations released), with the collection
// lookup's, the filter's or the find's error, or with the decoding error of a saved pre-image;
// nothing is returned in part. With `charge`, the read is charged as the collection find
// charges it, and the documents that match only as they were are charged after it.
Result<std::vector<JsonValue>> find_at_snapshot(Engine& engine, uint64_t snapshot_id,
                                                std::string_view collection,
                                                const JsonValue& filter,
                                                ReadCharge* charge = nullptr);

}  // namespace talvo
