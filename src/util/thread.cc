#include "util/thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "util/free_memory.h"

namespace talvo {

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, kMaxThreadNameBytes));
  // Naming is a diagnostic aid: a refusal leaves the thread working, only unnamed.
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "";
  return buf;
}

void prepare_thread_allocator() {
  // Through a volatile pointer, so the pair is not optimised away.
  void* volatile block = std::malloc(1);
  std::free(block);
}

Result<std::thread> spawn_thread(std::string name, std::function<void()> body) {
  std::string cut = name.substr(0, std::min(name.size(), kMaxThreadNameBytes));
  const auto run = [cut, body = std::move(body)] {
    prepare_thread_allocator();
    if (!cut.empty()) set_current_thread_name(cut);
    body();
  };
  for (bool retried = false;; retried = true) {
    try {
      std::thread t(run);  // a copy, so that a refused start leaves `run` for the retry
      // Named from here too, so the name is in place by the time the caller gets the thread.
      if (!cut.empty()) (void)pthread_setname_np(t.native_handle(), cut.c_str());
      return t;
    } catch (const std::system_error& e) {
      // A stack is address space too: under a limit, what the allocator holds free goes back
      // and the start is tried once more.
      if (!retried && return_free_memory()) continue;
      return fail(EngineError::io_errno(e.code().value()));
    }
  }
}

namespace {

long futex(const std::atomic<uint32_t>& word, int op, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  // The futex reads the word itself; the atomic holds nothing but the value.
  auto* addr = const_cast<uint32_t*>(reinterpret_cast<const volatile uint32_t*>(&word));
  return ::syscall(SYS_futex, addr, op, value, nullptr, nullptr, 0);
}

}  // namespace

void sleep_while_equal(const std::atomic<uint32_t>& word, uint32_t old) {
  // The kernel sleeps only while the word still holds `old`; any return (a wake-up, a signal, a
  // change meanwhile) is checked here again.
  while (word.load(std::memory_order_acquire) == old) (void)futex(word, FUTEX_WAIT_PRIVATE, old);
}

void wake_one(const std::atomic<uint32_t>& word) { (void)futex(word, FUTEX_WAKE_PRIVATE, 1); }

}  // namespace talvo
