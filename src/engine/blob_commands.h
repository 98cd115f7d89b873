// The engine's object commands that reach past the blob store: a put or a deletion also asks the
// full-text workers to index or drop the object, and a bucket's deletion drops all its objects.
//
// They are functions over the store and the job queue (the engine calls them with its own
// store and worker pool); neither takes an engine-wide lock, and any number may run at once.
// A job that cannot be queued is reported on standard error with the tag "[fts] " and does not
// fail the command.
#pragma once

#include <string_view>

#include "blob/blob_store.h"
#include "error.h"
#include "text/fts_job.h"
#include "util/json.h"

namespace talvo {

// `BlobStore::put_object`, then an Index job for the object; returns the metadata as JSON. The
// store's error is returned unchanged and queues nothing.
Result<JsonValue> blob_put_object(BlobStore& store, FtsJobQueue& jobs, std::string_view bucket,
                                  std::string_view key, std::string_view data,
                                  std::string_view content_type, ObjectMetadata metadata);

// `BlobStore::delete_object`, then a Remove job for the object.
Result<void> blob_delete_object(BlobStore& store, FtsJobQueue& jobs, std::string_view bucket,
                                std::string_view key);

// `BlobStore::delete_bucket`, then a Remove job for every key the bucket held.
Result<void> blob_delete_bucket(BlobStore& store, FtsJobQueue& jobs, std::string_view bucket);

}  // namespace talvo
