#include "util/thread.h"

#include <pthread.h>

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
    return std::thread([name = std::move(name), body = std::move(body)] {
      if (!name.empty()) set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return fail(EngineError::io_errno(e.code().value()));
  }
}

}  // namespace talvo
