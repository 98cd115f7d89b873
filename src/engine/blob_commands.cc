/*
 * Changes the blob store first and queues full-text jobs only after the store reports success, so
 * a failed store call queues nothing.
 */
#include "engine/blob_commands.h"

#include <fmt/format.h>

#include <cstdio>

namespace talvo {

namespace {

void queue(FtsJobQueue& jobs, FtsJob job, const char* what) {
  auto r = jobs.enqueue(std::move(job));
  if (!r) fmt::print(stderr, "[fts] failed to queue {} job: {}\n", what, r.error());
}

}  // namespace

Result<JsonValue> blob_put_object(BlobStore& store, FtsJobQueue& jobs, std::string_view bucket,
                                  std::string_view key, std::string_view data,
                                  std::string_view content_type, ObjectMetadata metadata) {
  auto meta = store.put_object(bucket, key, data, content_type, std::move(metadata));
  if (!meta) return fail(meta.error());
  // Type, bucket and key come from the metadata the store returned, not from the arguments, so the
  // job and the reply describe the same object.
  queue(jobs, FtsJob::index(meta->content_type, meta->bucket, meta->key), "index");
  return meta->to_json();
}

Result<void> blob_delete_object(BlobStore& store, FtsJobQueue& jobs, std::string_view bucket,
                                std::string_view key) {
  if (auto r = store.delete_object(bucket, key); !r) return r;
  // The job gets its own strings, since the caller's views may end before a worker runs it.
  queue(jobs, FtsJob::remove(std::string(bucket), std::string(key)), "remove");
  return {};
}

Result<void> blob_delete_bucket(BlobStore& store, FtsJobQueue& jobs, std::string_view bucket) {
  auto keys = store.delete_bucket(bucket);
  if (!keys) return fail(keys.error());
  // One job per key, each with its own copy of the bucket name; a job that fails to queue does not
  // stop the rest, and an empty list queues none.
  for (std::string& key : *keys)
    queue(jobs, FtsJob::remove(std::string(bucket), std::move(key)), "remove");
  return {};
}

}  // namespace talvo
