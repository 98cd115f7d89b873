// AutoCompactor: compaction by itself. One background thread of the engine ("talvo-compact")
// compacts a collection whose record store asked for it (`BTreeStore::watch_for_compaction`:
// enough of its record file dead), one collection at a time, so no collection is ever compacted
// twice at once by it.
//
// Ownership: the engine owns its compactor and stops it first when it closes, before any
// collection closes; a compaction under way is finished (or given up by the compaction itself),
// never cut. The thread starts with the first collection watched. Concurrency: `watch` and
// `stop` may be called on any thread at once; the stores' requests arrive through a channel,
// sent from the write that made the store due (never waiting).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "collection/collection.h"
#include "error.h"
#include "util/channel.h"

namespace talvo {

class AutoCompactor {
 public:
  // What the thread runs for a collection that asked: the engine's compaction of an open
  // collection. Its failure is reported on standard error (once until one succeeds); a result
  // with both sizes 0 is a compaction skipped for now (asked for again); nothing means the
  // collection is not to be compacted any more (dropped, or the engine takes no writes).
  using Compact =
      std::function<Result<std::optional<CompactResult>>(const std::shared_ptr<Collection>&)>;

  explicit AutoCompactor(Compact compact);
  AutoCompactor(const AutoCompactor&) = delete;
  AutoCompactor& operator=(const AutoCompactor&) = delete;
  // Stops the thread (see `stop`).
  ~AutoCompactor();

  // Makes `c`'s store ask for a compaction when it is due (nothing for a store that does not
  // compact by itself: memory layout, or `auto_compact` off). Starts the thread at the first
  // call; when it cannot be started the collection is not watched and one line says so. Call
  // once per collection, before it is published. Nothing after `stop`.
  void watch(const std::shared_ptr<Collection>& c);

  // Asks the thread to end once the compaction under way (if any) is over, and joins it. Requests
  // that arrive afterwards are dropped. Idempotent.
  void stop();

  // The compactions the thread finished with success, and those that failed (tests read them).
  uint64_t compactions_done() const { return done_.load(std::memory_order_acquire); }
  uint64_t compactions_failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  struct Request {
    std::weak_ptr<Collection> collection;
    bool stop = false;
  };

  void run(Receiver<Request> rx);

  const Compact compact_;
  std::mutex mu_;  // guards the fields below
  Sender<Request> tx_;
  std::thread thread_;
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> failed_{0};
};

}  // namespace talvo
