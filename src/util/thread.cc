#include "util/thread.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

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

Result<std::thread> spawn_thread(std::string name, std::function<void()> body) {
  try {
    std::string cut = name.substr(0, std::min(name.size(), kMaxThreadNameBytes));
    std::thread t([cut, body = std::move(body)] {
      if (!cut.empty()) set_current_thread_name(cut);
      body();
    });
    // Named from here too, so the name is in place by the time the caller gets the thread.
    if (!cut.empty()) (void)pthread_setname_np(t.native_handle(), cut.c_str());
    return t;
  } catch (const std::system_error& e) {
    return fail(EngineError::io_errno(e.code().value()));
  }
}

}  // namespace talvo
