// NestableSharedMutex: a writer-preferring reader-writer lock that a thread already holding it
// shared may take shared again.
//
// With a plain `std::shared_mutex`, a thread that holds the lock shared and asks for it shared
// once more deadlocks as soon as a writer waits in between: the writer waits for the first hold,
// the second hold waits behind the writer. Here each thread counts its own shared holds of each
// lock: a nested shared take only raises the count and never waits. New readers that do not hold
// it yet wait while a writer waits, so writers do not starve.
//
// A thread must not ask for the lock exclusively while it holds it (shared or exclusive), and
// must release every hold on the thread that took it. Meets the SharedMutex requirements used by
// `std::shared_lock` and `std::unique_lock`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace talvo {

class NestableSharedMutex {
 public:
  NestableSharedMutex() = default;
  NestableSharedMutex(const NestableSharedMutex&) = delete;
  NestableSharedMutex& operator=(const NestableSharedMutex&) = delete;

  void lock_shared() {
    if (uint32_t* n = held()) {
      ++*n;  // this thread already reads: no writer can hold it now, so no wait
      return;
    }
    {
      std::unique_lock lock(mu_);
      ++waiting_readers_;
      cv_.wait(lock, [&] { return !writer_ && waiting_writers_ == 0; });
      --waiting_readers_;
      ++readers_;
    }
    holds().push_back({this, 1});
  }

  bool try_lock_shared() {
    if (uint32_t* n = held()) {
      ++*n;
      return true;
    }
    {
      std::lock_guard lock(mu_);
      if (writer_ || waiting_writers_ != 0) return false;
      ++readers_;
    }
    holds().push_back({this, 1});
    return true;
  }

  void unlock_shared() {
    auto& list = holds();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].mutex != this) continue;
      if (--list[i].count > 0) return;
      list[i] = list.back();
      list.pop_back();
      break;
    }
    bool last;
    {
      std::lock_guard lock(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

  void lock() {
    std::unique_lock lock(mu_);
    ++waiting_writers_;
    cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }

  bool try_lock() {
    std::lock_guard lock(mu_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
  }

  void unlock() {
    std::unique_lock lock(mu_);
    writer_ = false;
    // Any one waiting writer can take the lock now: waking them all (committing threads queue
    // here) costs a wake-up each, and all but one would only sleep again. Notified under `mu_`,
    // so that every thread it can wake is one of those writers: a reader arriving after the
    // check could otherwise take the one wake-up and sleep on, leaving the writers asleep. A
    // reader that waits needs everyone woken, the writers being what it waits behind.
    if (waiting_readers_ == 0) {
      cv_.notify_one();
      return;
    }
    lock.unlock();
    cv_.notify_all();
  }

  // Whether the calling thread holds the lock shared.
  bool held_shared_by_this_thread() const { return held() != nullptr; }

 private:
  struct Hold {
    const NestableSharedMutex* mutex;
    uint32_t count;
  };
  // The calling thread's shared holds; a thread holds few locks at once, so a short list serves.
  static std::vector<Hold>& holds() {
    thread_local std::vector<Hold> list;
    return list;
  }
  uint32_t* held() const {
    for (Hold& h : holds()) {
      if (h.mutex == this) return &h.count;
    }
    return nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t readers_ = 0;
  uint64_t waiting_writers_ = 0;
  uint64_t waiting_readers_ = 0;
  bool writer_ = false;
};

}  // namespace talvo
