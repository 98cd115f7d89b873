// The record store of a collection and what it needs of the layers above it.
//
// The record store keeps each document's stored bytes under its id. While a snapshot is open, a
// write first hands the document's previous stored bytes (its pre-image) to the engine's
// snapshot registry, so that readers of the snapshot keep seeing the old version. The registry
// lives in the engine, above this layer; the store sees it only through `SnapshotPreImageSink`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/document.h"

namespace talvo {

// Where a record store saves pre-images: implemented by the engine's snapshot registry, handed
// to a collection's store once, when the engine first hands the collection out. Both calls may
// come from any number of threads at once and must not call back into the record store.
class SnapshotPreImageSink {
 public:
  virtual ~SnapshotPreImageSink() = default;

  // The number of snapshots open now. The store reads it before each write: while it is 0, no
  // pre-image is read or saved.
  virtual uint64_t open_snapshot_count() const = 0;

  // Records the stored bytes document `id` of `collection` held before a write (nothing when it
  // did not exist or its old record could not be read) under the next version for that id, so
  // that snapshots opened before the write still read the old bytes. Does nothing while no
  // snapshot is open. Never fails. The store calls it before the write becomes visible to
  // readers, and not at all when the write failed.
  virtual void snapshot_record_version(std::string_view collection, uint64_t id,
                                       std::optional<BinaryJson> pre_image) = 0;
};

}  // namespace talvo
