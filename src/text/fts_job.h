// FtsJob and FtsJobQueue: how the engine's object commands ask the full-text workers to keep
// the blob search index in step with the objects.
//
// A put queues an Index job for its object, a deletion a Remove job; the full-text worker pool
// implements `FtsJobQueue` and runs the jobs on its own threads. A job is a plain value; the
// queue's `enqueue` may be called from any thread at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace talvo {

struct FtsJob {
  enum class Kind : uint8_t { Index, Remove };
  Kind kind = Kind::Index;
  std::string content_type;  // Index only: the content type as the client gave it
  std::string bucket;
  std::string key;

  static FtsJob index(std::string content_type, std::string bucket, std::string key) {
    return FtsJob{Kind::Index, std::move(content_type), std::move(bucket), std::move(key)};
  }
  static FtsJob remove(std::string bucket, std::string key) {
    return FtsJob{Kind::Remove, {}, std::move(bucket), std::move(key)};
  }

  friend bool operator==(const FtsJob&, const FtsJob&) = default;
};

class FtsJobQueue {
 public:
  virtual ~FtsJobQueue() = default;
  // Hands the job to a worker (waiting for room when every worker's queue is full). Fails only
  // when the job cannot be delivered because its worker is gone, with the send error's text
  // ("sending on a closed channel"); the job is then dropped.
  virtual std::expected<void, std::string> enqueue(FtsJob job) = 0;
};

}  // namespace talvo
