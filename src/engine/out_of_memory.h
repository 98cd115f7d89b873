// The engine's last line against an allocation failure: a std::bad_alloc that escapes a read or
// an aggregation becomes that command's error instead of ending the process. The query memory
// budget (util/memory_budget.h) stops the queries it can foresee before this; this catches the
// rest (an allocation the budget does not count, memory taken by other work meanwhile).
//
// Only commands that write nothing are wrapped here: what a read built is freed as the exception
// unwinds, and the engine's state is as it was. Stateless; any thread.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "error.h"

namespace talvo {

// The error of a command abandoned for want of memory.
inline EngineError out_of_memory_error(std::string_view command) {
  return EngineError::Io{IoError::with_message(
      IoError::Kind::OutOfMemory,
      "out of memory while running " + std::string(command) + "; the command was abandoned")};
}

// `body()` (which returns a Result), or the out-of-memory error of `command` when it throws
// std::bad_alloc.
template <class Body>
auto catch_out_of_memory(std::string_view command, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_error(command));
  }
}

}  // namespace talvo
