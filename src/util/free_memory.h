// Giving the allocator's free memory back to the system, once it is no longer being reused.
//
// The programs' allocator (jemalloc, settings in tools/allocator.cc) keeps the pages a query
// frees, so the next query reuses them instead of faulting fresh pages in. It gives nothing back
// on its own: handing freed pages back on a timer also took the pages that a running query, or
// the next query of a steady load, was about to take again (a third of a `$lookup`'s time went
// to mapping them back). The engine gives them back itself instead:
// - once the process is quiet: a thread samples the allocator every quarter second and returns
//   its free pages when, for a whole second, the memory in use moved by less than a quarter of
//   what lies free (nothing could have reused most of it), so a process that ran a large query is
//   back to about its size before within about a second of going quiet, while a steady load that
//   keeps reusing its pages never loses them;
// - when memory is short: an allocation that fails (the process's address space is limited) is
//   retried once the free pages are returned, and so are a file map and a thread start refused
//   for want of memory, and a command abandoned for want of memory returns what it freed.
//
// With any other allocator (a program that embeds the engine and does not link jemalloc, the
// sanitizer builds) returning memory is not offered: these calls do nothing and report so.
// Process-wide, like the allocator; every function may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvo {

// Whether the program's allocator gives its free pages back on request.
bool can_return_free_memory();

// The bytes the allocator holds free now (pages it may give back), or 0 when it cannot tell.
uint64_t free_memory_bytes();

// Gives every page the allocator holds free back to the system now (unmapped, so the address
// space goes back too). Returns whether any free memory was there to return.
bool return_free_memory();

// Starts, once per process and without waiting for it, the thread that returns free memory when
// the process is quiet, and installs an allocation failure handler (std::set_new_handler) that
// returns free memory before the failure is reported, unless the program set a handler of its
// own. Does nothing where the allocator cannot return memory; a thread that cannot be started
// leaves only the quiet-time returns undone.
void start_returning_free_memory();

// The rule the quiet-time thread follows, apart from the allocator so that it can be checked on
// its own. Fed one sample per period; not thread-safe (one owner).
class FreeMemoryWatch {
 public:
  // Free memory below this is left where it is: giving it back saves little and costs the
  // faults of taking it again.
  static constexpr uint64_t kMinReturnBytes = uint64_t{4} << 20;

  // `quiet_samples`: how many periods in a row the memory in use must stay quiet (at least 1).
  explicit FreeMemoryWatch(size_t quiet_samples);

  // One sample: the bytes in live allocations and the bytes held free. True when the free
  // memory should go back now: at least kMinReturnBytes lie free and, over the last
  // `quiet_samples` periods (since the last return), the bytes in use rose and fell by less
  // than a quarter of them.
  bool sample(uint64_t in_use, uint64_t free);

 private:
  size_t quiet_samples_;
  std::vector<uint64_t> in_use_;  // the samples since the last return, the last quiet_samples + 1
};

}  // namespace talvo
