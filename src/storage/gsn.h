// GsnAllocator: the database-wide source of global sequence numbers (GSNs) and wall-clock
// stamps for the write-ahead-log records written under point-in-time recovery.
//
// The engine opens one allocator per database and shares it (std::shared_ptr) with every
// collection's log. Numbers are handed out from a block reserved in the "_gsn" file: the file
// always holds an exclusive upper bound that was flushed to stable storage before any number
// below it was handed out, so after a restart every new number exceeds every earlier one.
//
// Concurrency: `allocate`, `next` and `segment_bytes` may be called from any thread at once.
// The common path of `allocate` is one atomic increment; the reservation lock is taken only when
// a block of numbers is used up. The type is movable only while no other thread uses it.
#pragma once

#include <cstdint>
#include <memory>

#include "error.h"
#include "util/fs.h"

namespace talvo {

// Numbers reserved at a time in "_gsn".
inline constexpr uint64_t kGsnReserveBlock = 10000;

// One stamp: the sequence number and the wall clock in microseconds since the Unix epoch.
struct GsnStamp {
  uint64_t gsn = 0;
  uint64_t wall_clock = 0;
  bool operator==(const GsnStamp&) const = default;
};

// The current real-time clock in whole microseconds since 1970-01-01 00:00:00 UTC (0 for a clock
// set before that instant).
uint64_t wall_clock_micros();

class GsnAllocator {
 public:
  GsnAllocator(const GsnAllocator&) = delete;
  GsnAllocator& operator=(const GsnAllocator&) = delete;
  GsnAllocator(GsnAllocator&&) noexcept;
  GsnAllocator& operator=(GsnAllocator&&) noexcept;
  ~GsnAllocator();

  // Opens or creates "<db_dir>/_gsn" (a new file's name is made durable), reserves the next
  // block and flushes it, and reads the log rotation size (TALVO_WAL_SEGMENT_BYTES). The folder
  // must exist. A block never reaches past the largest u64: near the top it is shorter. Fails
  // with EngineError::Io on any file failure, and with an invalid-data Io error naming the file
  // when it holds 1 to 7 bytes or when no number is left to hand out.
  static Result<GsnAllocator> open(const fs::Path& db_dir);

  // Hands out the next number with the current wall clock. Fails with EngineError::Io when a new
  // block must be reserved and writing or flushing "_gsn" fails (that number is then lost), and
  // with an invalid-data Io error naming the file once every number below the largest u64 has
  // been handed out (numbering never wraps).
  Result<GsnStamp> allocate();

  // The next number that will be handed out (the backup's base sequence number).
  uint64_t next() const;
  // The exclusive bound of the numbers that may be handed out without writing the file again.
  uint64_t reserved_limit() const;
  // The write-ahead-log rotation size read at open.
  uint64_t segment_bytes() const;
  // "<db_dir>/_gsn".
  const fs::Path& path() const;

 private:
  struct State;
  explicit GsnAllocator(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace talvo
