// The compaction-by-itself thread: takes the stores' requests one at a time and runs the
// engine's compaction on each.
#include "engine/auto_compact.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "util/thread.h"

namespace talvo {

namespace {

// A compaction skipped for now (a transaction commit was pending) is asked for again by the
// next write that finds the store due; the thread waits this long first, so a stream of commits
// does not turn into a stream of attempts.
constexpr auto kSkippedPause = std::chrono::milliseconds(20);

}  // namespace

AutoCompactor::AutoCompactor(Compact compact) : compact_(std::move(compact)) {}

AutoCompactor::~AutoCompactor() { stop(); }

void AutoCompactor::watch(const std::shared_ptr<Collection>& c) {
  BTreeStore& store = c->store();
  if (!store.disk_first() || !store.options().auto_compact) return;
  Sender<Request> tx;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (!started_) {
      auto [sender, receiver] = Channel<Request>::unbounded();
      auto thread = spawn_thread(
          "talvo-compact", [this, rx = std::make_shared<Receiver<Request>>(
                                      std::move(receiver))]() mutable { run(std::move(*rx)); });
      if (!thread) {
        std::fprintf(stderr,
                     "[talvo] compaction by itself is off: its thread cannot be started: %s\n",
                     thread.error().display().c_str());
        stopped_ = true;
        return;
      }
      thread_ = std::move(*thread);
      tx_ = std::move(sender);
      started_ = true;
    }
    tx = tx_;
  }
  std::weak_ptr<Collection> weak = c;
  store.watch_for_compaction([tx = std::move(tx), weak = std::move(weak)]() mutable {
    // The channel is unbounded: the send never waits. Once the thread is gone it fails, and the
    // request stays open for good, which is all a closing engine needs.
    (void)tx.try_send(Request{weak, false});
  });
}

void AutoCompactor::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    if (stopped_ && !thread_.joinable()) return;
    stopped_ = true;
    if (started_) (void)tx_.send(Request{{}, true});
    tx_.reset();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

void AutoCompactor::run(Receiver<Request> rx) {
  // Collections whose last compaction failed: their failure was said once already.
  std::set<std::string> failing;
  for (;;) {
    auto got = rx.recv();
    if (!got || got->stop) break;
    std::shared_ptr<Collection> c = got->collection.lock();
    if (!c) continue;
    BTreeStore& store = c->store();
    auto r = compact_(c);
    if (!r) {
      if (failing.insert(c->name()).second) {
        std::fprintf(stderr,
                     "[talvo] compaction by itself of collection '%s' failed: %s; its record "
                     "file is left as it was, and it is tried again once the file has grown\n",
                     c->name().c_str(), r.error().display().c_str());
      }
      // A cut copy must not hold the room a full disk needs for anything else.
      store.remove_compaction_leftover();
      store.compaction_request_done(true);
      failed_.fetch_add(1, std::memory_order_acq_rel);
      continue;
    }
    // Its request stays open for good: no further one is made.
    if (!r->has_value()) continue;
    if ((*r)->old_size == 0 && (*r)->new_size == 0) {
      std::this_thread::sleep_for(kSkippedPause);
    } else {
      failing.erase(c->name());
      done_.fetch_add(1, std::memory_order_acq_rel);
    }
    store.compaction_request_done(false);
  }
  // Later requests find the channel closed and are dropped.
  rx.reset();
}

}  // namespace talvo
