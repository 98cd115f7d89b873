// Giving the allocator's free memory back to the system, once it is no longer being reused.
//
// The programs' allocator (jemalloc, settings in tools/allocator.cc) keeps the pages a query
// frees, so the next query reuses them instead of faulting fresh pages in. It gives nothing back
// on its own: handing freed pages back on a timer also took the pages that a running query, or
// the next query of a steady load, was about to take again (a third of a `$lookup`'s time went
// to mapping them back). The engine gives them back itself instead:
// - once nothing reuses them: a thread samples the allocator and the process's processor time
//   every quarter second and returns the free pages after a second in which the process was idle
//   (so a process that ran a large query is back to about its size before within about a second
//   of going quiet), or after ten seconds in which the memory in use moved by less than a quarter
//   of what lies free (a process kept busy by other work reuses little of it); a steady load of
//   queries, which keeps taking its pages again, never loses them;
// - when memory is short: an allocation that fails (the process's address space is limited) is
//   retried once the free pages are returned, and so are a file map and a thread start refused
//   for want of memory, and a command abandoned for want of memory returns what it freed.
//
// With any other allocator (a program that embeds the engine and does not link jemalloc, the
// sanitizer builds) only a return on request is offered (the C library's trim): nothing watches
// for quiet, and the calls below report that they cannot tell.
// Process-wide, like the allocator; every function may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvo {

// Whether the program's allocator is one whose free memory can be measured and watched (jemalloc).
bool can_return_free_memory();

// The bytes the allocator holds free now (pages it may give back), or 0 when it cannot tell.
uint64_t free_memory_bytes();

// Gives every page the allocator holds free back to the system now (unmapped, so the address
// space goes back too), the calling thread's cached blocks first. Returns whether any free memory
// was there to return. With another allocator, asks the C library's to trim its heap instead.
// Costs about a millisecond.
bool return_free_memory();

// Starts, once per process and without waiting for it, the thread that returns free memory when
// the process is quiet, and installs an allocation failure handler (std::set_new_handler) that
// returns free memory before the failure is reported, unless the program set a handler of its
// own. Does nothing where the allocator cannot return memory; a thread that cannot be started
// leaves only the quiet-time returns undone.
void start_returning_free_memory();

// The rule the quiet-time thread follows, apart from the allocator and the clock so that it can
// be checked on its own. Fed one sample per period; not thread-safe (one owner).
class FreeMemoryWatch {
 public:
  // Free memory below this is left where it is: giving it back saves little and costs the
  // faults of taking it again.
  static constexpr uint64_t kMinReturnBytes = uint64_t{4} << 20;

  struct Rule {
    // Periods in a row in which the process used less than `idle_cpu_ns` of processor time
    // each: it is idle, and nothing it holds free is about to be reused.
    size_t idle_periods = 4;
    uint64_t idle_cpu_ns = 5'000'000;
    // Periods in a row over which the bytes in use rose and fell by less than a quarter of the
    // free bytes: whatever the process is busy with, it reuses little of what lies free.
    size_t quiet_periods = 40;
  };

  explicit FreeMemoryWatch(Rule rule);

  // One sample: the bytes in live allocations, the bytes held free and the processor time the
  // process has used so far. True when the free memory should go back now: at least
  // kMinReturnBytes lie free, and since the last return the process has been idle for the
  // last `idle_periods` periods or quiet for the last `quiet_periods`.
  bool sample(uint64_t in_use, uint64_t free, uint64_t cpu_ns);

 private:
  struct Seen {
    uint64_t in_use;
    uint64_t cpu_ns;
  };
  Rule rule_;
  std::vector<Seen> seen_;  // since the last return, at most the longer window's periods + 1
};

}  // namespace talvo
