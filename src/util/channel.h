// Channel<T>: the one way values travel to and from background threads.
//
// A channel has any number of sending ends (`Sender<T>`, copyable) and exactly one receiving end
// (`Receiver<T>`, movable only); both share the channel's state through a reference count. Its
// capacity is chosen at creation:
//   - unbounded: a send never waits;
//   - bounded(n), n >= 1: a send waits while n values are queued;
//   - bounded(0), a rendezvous: a send returns only once the receiver has taken its value.
// The channel is closed for the receiver when every sender is gone: values already queued are
// still received, then every receive reports `Closed`. It is closed for the senders when the
// receiver is gone: every send fails and hands its value back, and values still queued are
// destroyed at once (so a request that carries a reply channel is seen by its requester as
// "closed without a reply").
//
// A request that needs an answer carries its own reply channel: `make_reply_channel<T>()` is a
// bounded channel of capacity one, so the answering thread never blocks on it, and a requester
// whose `recv` gives `Closed` knows the other side ended before it answered.
//
// Concurrency: every operation may run on any thread at once; one mutex guards the queue. The
// values are moved in and out, never copied.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace talvo {

// Why a send did not deliver its value.
enum class SendFail : uint8_t {
  Full,    // try_send only: no room now (rendezvous: no receiver waiting)
  Closed,  // the receiver is gone
};

// A failed send hands its value back to the caller.
template <class T>
struct SendError {
  SendFail kind;
  T value;
};

template <class T>
using SendResult = std::expected<void, SendError<T>>;

// Why a receive gave no value.
enum class RecvFail : uint8_t {
  Empty,    // try_recv only: nothing queued now
  Timeout,  // recv_timeout only: nothing arrived in time
  Closed,   // every sender is gone and nothing is queued
};

template <class T>
using RecvResult = std::expected<T, RecvFail>;

template <class T>
class Sender;
template <class T>
class Receiver;

// The shared state of one channel; reached only through its two kinds of ends.
template <class T>
class Channel {
 public:
  using Ends = std::pair<Sender<T>, Receiver<T>>;

  // A channel that holds at most `capacity` queued values; 0 makes a rendezvous channel.
  static Ends bounded(size_t capacity) { return make(capacity); }
  // A channel whose sends never wait.
  static Ends unbounded() { return make(std::nullopt); }

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

 private:
  // Construction goes through `bounded` and `unbounded` only: the tag's name is private.
  struct Made {
    explicit Made() = default;
  };

 public:
  Channel(Made, std::optional<size_t> capacity) : capacity_(capacity) {}

 private:
  friend class Sender<T>;
  friend class Receiver<T>;

  struct Slot {
    uint64_t seq;
    // A rendezvous send that blocks waiting for its value to be taken: the value stays in the
    // queue for that sender to take back if the receiver goes away.
    bool owner_waiting;
    T value;
  };

  static Ends make(std::optional<size_t> capacity) {
    auto core = std::make_shared<Channel>(Made{}, capacity);
    core->senders_ = 1;
    return Ends(Sender<T>(core), Receiver<T>(core));
  }

  bool rendezvous() const { return capacity_ && *capacity_ == 0; }
  // Room for one more value without waiting (mutex held).
  bool has_room() const {
    if (!capacity_) return true;
    if (*capacity_ == 0) return receivers_waiting_ > queue_.size();
    return queue_.size() < *capacity_;
  }

  // Appends a value and wakes the receiver (mutex held). Returns the value's sequence number.
  uint64_t push(T&& value, bool owner_waiting) {
    uint64_t seq = ++pushed_;
    queue_.push_back(Slot{seq, owner_waiting, std::move(value)});
    if (receivers_waiting_ > 0) not_empty_.notify_one();
    return seq;
  }

  SendResult<T> send(T value) {
    std::unique_lock lock(mu_);
    if (!receiver_alive_) return std::unexpected(SendError<T>{SendFail::Closed, std::move(value)});
    if (rendezvous()) {
      uint64_t seq = push(std::move(value), true);
      ++senders_waiting_;
      space_.wait(lock, [&] { return taken_ >= seq || !receiver_alive_; });
      --senders_waiting_;
      if (taken_ >= seq) return {};
      // The receiver went away first: our value is still queued; take it back.
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->seq == seq) {
          SendError<T> err{SendFail::Closed, std::move(it->value)};
          queue_.erase(it);
          return std::unexpected(std::move(err));
        }
      }
      return {};  // unreachable: a value is either taken or still queued
    }
    if (!has_room()) {
      ++senders_waiting_;
      space_.wait(lock, [&] { return has_room() || !receiver_alive_; });
      --senders_waiting_;
      if (!receiver_alive_) {
        return std::unexpected(SendError<T>{SendFail::Closed, std::move(value)});
      }
    }
    push(std::move(value), false);
    return {};
  }

  SendResult<T> try_send(T value) {
    std::lock_guard lock(mu_);
    if (!receiver_alive_) return std::unexpected(SendError<T>{SendFail::Closed, std::move(value)});
    if (!has_room()) return std::unexpected(SendError<T>{SendFail::Full, std::move(value)});
    // A rendezvous value goes in only when a receiver is already waiting for it, and a waiting
    // receiver takes what is queued before it looks at its deadline, so the hand-over is certain.
    push(std::move(value), false);
    return {};
  }

  // Takes the oldest value (mutex held, queue not empty).
  T pop() {
    // Values leave in queue order, so every value up to this one has now been taken.
    taken_ = queue_.front().seq;
    T v = std::move(queue_.front().value);
    queue_.pop_front();
    if (senders_waiting_ > 0) space_.notify_all();
    return v;
  }

  template <class Wait>
  RecvResult<T> recv_with(Wait&& wait) {
    std::unique_lock lock(mu_);
    if (queue_.empty() && senders_ > 0) {
      ++receivers_waiting_;
      wait(lock);
      --receivers_waiting_;
    }
    if (!queue_.empty()) return pop();
    return std::unexpected(senders_ == 0 ? RecvFail::Closed : RecvFail::Timeout);
  }

  RecvResult<T> recv() {
    return recv_with([&](std::unique_lock<std::mutex>& lock) {
      not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    });
  }

  RecvResult<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    return recv_with([&](std::unique_lock<std::mutex>& lock) {
      not_empty_.wait_until(lock, deadline, [&] { return !queue_.empty() || senders_ == 0; });
    });
  }

  RecvResult<T> try_recv() {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) return pop();
    return std::unexpected(senders_ == 0 ? RecvFail::Closed : RecvFail::Empty);
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void drop_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) not_empty_.notify_all();
  }

  // Runs in a destructor, so it must not throw: nothing is allocated when nothing is queued (a
  // receiver usually goes once its channel is drained, possibly when the process has no memory
  // left), and values that cannot be moved out for want of memory die under the lock instead.
  void drop_receiver() noexcept {
    std::vector<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_alive_ = false;
      // Queued values die now (their reply channels close); a blocked rendezvous sender takes
      // its own value back.
      const auto is_dropped = [](const Slot& slot) { return !slot.owner_waiting; };
      const auto n = static_cast<size_t>(std::count_if(queue_.begin(), queue_.end(), is_dropped));
      if (n != 0) {
        try {
          dropped.reserve(n);
          for (Slot& slot : queue_) {
            if (is_dropped(slot)) dropped.push_back(std::move(slot.value));
          }
        } catch (const std::bad_alloc&) {
          dropped.clear();
        }
        std::erase_if(queue_, is_dropped);
      }
      space_.notify_all();
    }
    // `dropped` is destroyed here, outside the lock: a value's destructor may close other
    // channels.
  }

  size_t len() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  const std::optional<size_t> capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;  // the receiver waits here
  std::condition_variable space_;      // blocked senders wait here
  std::deque<Slot> queue_;
  size_t senders_ = 0;
  bool receiver_alive_ = true;
  size_t receivers_waiting_ = 0;
  size_t senders_waiting_ = 0;
  uint64_t pushed_ = 0;  // values ever queued
  uint64_t taken_ = 0;   // values ever taken by the receiver
};

// A sending end. Copying makes another sender of the same channel; the channel closes for the
// receiver when the last copy is destroyed. A default-constructed sender belongs to no channel
// and every send on it fails with `Closed`.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`, waiting while the channel is full (rendezvous: until the receiver has taken
  // it). Fails with `Closed`, handing the value back, when the receiver is gone.
  SendResult<T> send(T value) {
    if (!core_) return std::unexpected(SendError<T>{SendFail::Closed, std::move(value)});
    return core_->send(std::move(value));
  }

  // Queues `value` only when that needs no wait: fails with `Full` (rendezvous: no receiver is
  // waiting) or `Closed`, handing the value back.
  SendResult<T> try_send(T value) {
    if (!core_) return std::unexpected(SendError<T>{SendFail::Closed, std::move(value)});
    return core_->try_send(std::move(value));
  }

  // Lets go of the channel now (as the destructor would).
  void reset() {
    if (core_) {
      core_->drop_sender();
      core_.reset();
    }
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class Channel<T>;
  explicit Sender(std::shared_ptr<Channel<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<Channel<T>> core_;
};

// The receiving end. Destroying it closes the channel for the senders and destroys the values
// still queued.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Waits for the next value; fails with `Closed` once every sender is gone and nothing is
  // queued.
  RecvResult<T> recv() {
    if (!core_) return std::unexpected(RecvFail::Closed);
    return core_->recv();
  }

  // As `recv`, but gives up with `Timeout` after `timeout`.
  template <class Rep, class Period>
  RecvResult<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::unexpected(RecvFail::Closed);
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    // A timeout past the clock's range waits as long as the clock can express.
    auto max_wait = Clock::time_point::max() - now;
    Clock::duration wait = max_wait;
    if (std::chrono::duration<double>(timeout) < std::chrono::duration<double>(max_wait)) {
      wait = std::chrono::duration_cast<Clock::duration>(timeout);
    }
    return core_->recv_until(now + wait);
  }

  // As `recv`, but waits at most until `deadline`.
  RecvResult<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!core_) return std::unexpected(RecvFail::Closed);
    return core_->recv_until(deadline);
  }

  // Takes a queued value without waiting: fails with `Empty` when none is queued and a sender
  // is left, with `Closed` when none is queued and no sender is left.
  RecvResult<T> try_recv() {
    if (!core_) return std::unexpected(RecvFail::Closed);
    return core_->try_recv();
  }

  // Values queued now.
  size_t len() const { return core_ ? core_->len() : 0; }

  // Lets go of the channel now (as the destructor would).
  void reset() {
    if (core_) {
      core_->drop_receiver();
      core_.reset();
    }
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class Channel<T>;
  explicit Receiver(std::shared_ptr<Channel<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<Channel<T>> core_;
};

// A one-slot reply channel: the requester keeps the receiver and sends the sender along with
// its request. The answering side's single send never waits; a `Closed` receive means the
// request was dropped unanswered.
template <class T>
typename Channel<T>::Ends make_reply_channel() {
  return Channel<T>::bounded(1);
}

}  // namespace talvo
