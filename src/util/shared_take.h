// Taking a value out of a shared handle: moved when the handle is its last owner, copied
// otherwise. Functions only; the handle passed in belongs to the caller alone (other threads may
// hold other handles to the same value, and drop them at any time).
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace talvo {

// The value `p` points to, and `p` emptied. Precondition: `p` is not empty, the value was made
// as a mutable object (only the handles' view of it is const), and nothing holds a weak_ptr to
// it (a weak_ptr could make a new owner after the check below).
//
// `use_count()` is a relaxed load. Seeing 1 says every other owner has dropped its handle, but
// not that their reads of the value happened before our move: that takes an acquire matching the
// release of their count decrement. An acquire fence after the load gives it (the load read
// the decrement's value, or a later one of its release sequence). Thread sanitizer does not model
// standalone fences, so under it the same ordering comes from an acquire-release increment of the
// count instead (a copy of the handle), which it does model.
template <class T>
T take_shared(std::shared_ptr<const T>& p) {
  if (p.use_count() == 1) {
#if defined(__SANITIZE_THREAD__)
    { const std::shared_ptr<const T> order = p; }
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    T out = std::move(const_cast<T&>(*p));
    p.reset();
    return out;
  }
  T out = *p;
  p.reset();
  return out;
}

}  // namespace talvo
