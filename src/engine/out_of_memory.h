// The engine's last line against an allocation failure: a std::bad_alloc that escapes a read or
// an aggregation becomes that command's error instead of ending the process. The query memory
// budget (util/memory_budget.h) stops the queries it can foresee before this; this catches the
// rest (an allocation the budget does not count, memory taken by other work meanwhile).
//
// A read is wrapped whole: what it built is freed as the exception unwinds, and the engine's
// state is as it was. A write is wrapped where it reaches its collection: every step before its
// log append leaves the collection as it was, and one that fails after it may leave the write
// half applied in memory, so the collection's log is kept for the next open to replay (the
// collection is marked degraded and takes no more writes). Stateless; any thread.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "collection/collection.h"
#include "error.h"

namespace talvo {

// out_of_memory_error (error.h) is the error of a command abandoned for want of memory.

// Whether `e` is an error of a command abandoned for want of memory.
inline bool is_out_of_memory(const EngineError& e) {
  const auto* io = e.get_if<EngineError::Io>();
  return io != nullptr && io->error.kind() == IoError::Kind::OutOfMemory;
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

// The error of a write abandoned for want of memory after its log may have taken it.
inline EngineError out_of_memory_logged_error(std::string_view command) {
  return EngineError::Io{IoError::with_message(
      IoError::Kind::OutOfMemory,
      "out of memory while running " + std::string(command) +
          "; the command was abandoned after its write-ahead log took it, and the collection "
          "is repaired from the log when it is next opened")};
}

// `body()` (a write to `c`, returning a Result), or an out-of-memory error of `command` when it
// throws std::bad_alloc. When the collection's log took a batch meanwhile (this write's, or a
// concurrent one's: either way the memory state may be behind the log), the collection is
// marked degraded, takes no more writes (one checked against the memory state could contradict
// what the replay brings back) and the error says the write is kept.
template <class Body>
auto catch_out_of_memory_in_write(std::string_view command, Collection& c, Body&& body)
    -> decltype(body()) {
  const Wal* wal = c.wal();
  const uint64_t logged_before = wal != nullptr ? wal->written() : 0;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    if (wal != nullptr && wal->written() != logged_before) {
      c.mark_degraded();
      c.refuse_writes();
      return fail(out_of_memory_logged_error(command));
    }
    return fail(out_of_memory_error(command));
  }
}

}  // namespace talvo
