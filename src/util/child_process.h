// Running a helper program in a child process: its standard input fed from memory, its standard
// output collected, its memory and CPU bounded by resource limits and its run by a wall-clock
// timeout. Work that may crash or run away (a third-party file parser) runs this way so that it
// can only end itself, never the engine.
//
// `run_child` blocks the calling thread until the child has ended and been reaped; any number of
// threads may run children at once. Every descriptor it makes is close-on-exec, so a child started
// by another thread never inherits them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace talvo {

struct ChildLimits {
  uint64_t address_space_bytes = 0;      // RLIMIT_AS of the child; 0 for none
  uint64_t cpu_seconds = 0;              // RLIMIT_CPU of the child; 0 for none
  std::chrono::milliseconds timeout{0};  // wall clock from the start; 0 for none
};

// How a child run ended.
struct ChildRun {
  enum class End : uint8_t {
    Exited,      // the child exited; `code` is its exit status
    Signalled,   // the child was ended by signal `code` (a crash, or a resource limit)
    TimedOut,    // the timeout passed; the child was killed
    OutputFull,  // the output reached its cap; the child was killed
  };
  End end = End::Exited;
  int code = 0;
  std::string output;  // what the child wrote to its standard output, at most the cap
};

// Receives the child's standard output as it arrives, one piece at a time; returns false when it
// wants no more, which ends the run with OutputFull.
using ChildOutputSink = std::function<bool(std::string_view piece)>;

// Runs `program` (an absolute or relative path, not searched in PATH) with `args` as its
// arguments after the program name. The child gets `input` on its standard input (then end of
// input), /dev/null as its standard error, no core dumps, and the limits; its standard output
// goes to `sink` (`ChildRun::output` stays empty). Returns how the child ended; fails with the Io
// variant, "cannot start <program>: <reason>", when the pipes or the process cannot be made or
// the program cannot be executed.
Result<ChildRun> run_child(const std::string& program, const std::vector<std::string>& args,
                           std::string_view input, const ChildOutputSink& sink,
                           const ChildLimits& limits);

// The same, collecting the standard output in `ChildRun::output` up to `output_cap` bytes; more
// output than that ends the run with OutputFull.
Result<ChildRun> run_child(const std::string& program, const std::vector<std::string>& args,
                           std::string_view input, uint64_t output_cap, const ChildLimits& limits);

}  // namespace talvo
