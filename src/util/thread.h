// Named threads: every background thread of the engine carries a name that shows in debuggers,
// `top -H` and /proc, so a stuck or busy thread can be told apart.
//
// `spawn_thread` starts a `std::thread` whose first act is to name itself; the caller owns the
// returned thread (joins or detaches it). Any thread may spawn threads at any time.
//
// `sleep_while_equal` and `wake_one` put a thread to sleep on a word and wake it, straight through
// the kernel's futex.
#pragma once

#include <atomic>
#include <cstdint>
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

// Makes the allocator's state of the calling thread (its cache, its arena) now, as every thread
// the engine starts does first. The allocator makes it at a thread's first allocation, and a
// thread that first allocates once the process has run out of address space (a worker idle
// until the engine shuts down) meets the allocator failing inside itself, which ends the
// process, where any later allocation would only be refused.
void prepare_thread_allocator();

// Names the calling thread (cut to 15 bytes as above).
void set_current_thread_name(std::string_view name);

// The calling thread's name, or "" when the system cannot tell.
std::string current_thread_name();

// Returns once `word` no longer holds `old`, sleeping meanwhile. Unlike `std::atomic::wait` it
// does not first yield the processor a dozen times: on a paravirtualised machine each yield is a
// system call and often a context switch, which cost a thread that waits for a flush more CPU
// than the sleep saves. A change of `word` must be followed by `wake_one` or another wake.
void sleep_while_equal(const std::atomic<uint32_t>& word, uint32_t old);

// Wakes one thread sleeping in `sleep_while_equal` on `word`, if any.
void wake_one(const std::atomic<uint32_t>& word);

}  // namespace talvo
