// Named threads: every background thread of the engine carries a name that shows in debuggers,
// `top -H` and /proc, so a stuck or busy thread can be told apart.
//
// `spawn_thread` starts a `std::thread` whose first act is to name itself; the caller owns the
// returned thread (joins or detaches it). Any thread may spawn threads at any time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "error.h"

namespace talvo {

// The longest thread name the system keeps, in bytes.
inline constexpr size_t kMaxThreadNameBytes = 15;

// Starts a thread named `name` running `body`. A name longer than 15 bytes is cut to its first
// 15; an empty name leaves the thread unnamed (it keeps its creator's name). Fails with the
// `Io` variant holding the system's error when the thread cannot be started.
Result<std::thread> spawn_thread(std::string name, std::function<void()> body);

// Names the calling thread (cut to 15 bytes as above).
void set_current_thread_name(std::string_view name);

// The calling thread's name, or "" when the system cannot tell.
std::string current_thread_name();

}  // namespace talvo
