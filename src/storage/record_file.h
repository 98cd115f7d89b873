// The record file (".bdat"): a collection's append-only sequence of stored payloads.
//
// A record is a 1-byte flag (0 live; 1 deleted, set in place by `record_tombstone`; the record
// store also appends some records with 2), a u32 little-endian payload length and the stored
// payload (record_codec.h: raw, a zstd frame, or sealed). Records follow each other from offset
// 0 with no file header, gaps or padding, and are never moved or rewritten. A record is found by
// its `RecordLocation`; this module knows nothing of document ids.
//
// Ownership: the record store owns one `DataFile` per collection (not copyable, not movable;
// held by pointer). Dropping it closes both handles and the map.
//
// Concurrency: two locks, never held together. The file lock guards the read-write handle and
// the tracked end (appends, reads through the file, tombstones, `len`, the flush). The map lock
// guards the read-only map: reads through the map share it and so run in parallel with each
// other and with appends (which only write beyond the mapped range); only `sync_and_remap` and
// `remap` take it exclusively, to swap in a new map. Encoding and decoding run outside the file
// lock. Appends are not flushed here: the write-ahead log carries durability and the record
// store's flush calls `sync_and_remap`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "error.h"
#include "storage/crypto.h"
#include "storage/record_codec.h"
#include "util/fs.h"

namespace talvo {

// A record's address: its file offset shifted left by 24 bits, ORed with the payload length.
// The payload lies at (L >> 24) + 5 and is L & 0xFFFFFF bytes long.
using RecordLocation = uint64_t;

inline constexpr uint64_t kRecordHeaderBytes = 5;
// Payloads must be shorter than this (16 MiB) ...
inline constexpr uint64_t kRecordPayloadLimit = uint64_t{1} << 24;
// ... and records must start below this offset (1 TiB).
inline constexpr uint64_t kRecordOffsetLimit = uint64_t{1} << 40;
inline constexpr uint8_t kRecordLive = 0;
inline constexpr uint8_t kRecordDeleted = 1;
// The highest flag any writer uses (the record store appends some records with 2). A higher flag
// at a record's start means the file is damaged there.
inline constexpr uint8_t kRecordLastFlag = 2;

inline constexpr RecordLocation pack_location(uint64_t offset, uint64_t length) {
  return offset << 24 | length;
}
inline constexpr uint64_t location_offset(RecordLocation loc) { return loc >> 24; }
inline constexpr uint64_t location_length(RecordLocation loc) { return loc & 0xFFFFFF; }

class DataFile {
 public:
  // The state behind the file lock: the read-write handle and the tracked end, where the next
  // record starts. Whoever holds the lock and writes records must advance `end` by the bytes
  // written (the batch insert appends through `record_append` or writes records itself).
  struct FilePart {
    fs::File file;
    uint64_t end = 0;
  };

  // Holds the file lock for its lifetime and gives access to the `FilePart`.
  class FileGuard {
   public:
    FilePart& operator*() const { return *part_; }
    FilePart* operator->() const { return part_; }

   private:
    friend class DataFile;
    FileGuard(std::mutex& mu, FilePart& part) : lock_(mu), part_(&part) {}
    std::unique_lock<std::mutex> lock_;
    FilePart* part_;
  };

  // Opens (creating it and its folder when missing, with a durable name) the record file at
  // `path` and walks its records. A torn tail (after the last whole record: one record cut short
  // with a known flag and a length below the limit, or only zero bytes) is copied to
  // "<path>.torn" (replacing an older copy), reported on standard error and cut off; when the
  // copy cannot be written the open fails and nothing is cut. Any other bytes there (an unknown
  // flag, a length of 2^24 or more) are damage: the file is left untouched, reported on standard
  // error, and the open fails with an invalid-data `EngineError::Io`. Other failures are the
  // system's `EngineError::Io`.
  // `before_cut`, when given, runs once after the copy is written and before anything is cut,
  // so the caller can first set aside what describes the records about to go (index files);
  // its failure fails the open with nothing cut.
  // `whole_up_to`, when given, is a length at which the caller knows the file ended after its
  // last whole record (a saved id map whose stamp matched): a file of exactly that length is not
  // walked. Any other length is walked as usual.
  // `durable_end`, when given, tells how far the file (open, and this many bytes long) is known
  // to have been flushed (storage/record_end.h), when it knows. The bytes beyond that were never
  // flushed, and every record among them belongs to a write a log still holds: a power loss may
  // have left any part of them, so they are neither walked nor kept. The tracked end is the
  // flushed length, nothing past it is read, and `cut_unflushed` cuts them off (no copy: the log
  // holds them) once the caller knows its open goes on; the caller's replay of the log writes
  // them again. Only the flushed bytes are walked, and damage there is refused as above.
  using DurableEnd = std::function<std::optional<uint64_t>(const fs::File& file, uint64_t len)>;
  static Result<std::unique_ptr<DataFile>> open(
      const fs::Path& path, EncryptionKeyPtr key, bool compress,
      const std::function<Result<void>()>& before_cut = {},
      std::optional<uint64_t> whole_up_to = std::nullopt, const DurableEnd& durable_end = {});

  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  const fs::Path& path() const { return path_; }
  const RecordSettings& settings() const { return settings_; }
  // The bytes of the torn tail the open cut off (0: nothing was cut). Bytes cut because they
  // were never flushed (`durable_end`) are not counted: nothing of them is lost.
  uint64_t cut_at_open() const { return cut_at_open_; }

  // Cuts off the bytes past the flushed length that the open left out (`durable_end`), saying
  // so on standard error; nothing when there are none. Not flushed: until the next flush
  // records a new length, an open leaves them out again. Fails with the system's error.
  Result<void> cut_unflushed();

  // The tracked end (where the next record starts), read under the file lock.
  uint64_t len() const;
  // The length of the current map (0 without one).
  uint64_t mapped_len() const;

  // Takes the file lock.
  FileGuard lock_file() { return FileGuard(file_mu_, part_); }

  // The stored payload at `loc` when it can be read in place from `map` (what `with_map` hands
  // out): the file has no key, the map covers the record and the payload is not compressed.
  std::optional<std::string_view> plain_payload(std::string_view map, RecordLocation loc) const {
    if (settings_.key) return std::nullopt;
    const uint64_t start = location_offset(loc) + kRecordHeaderBytes;
    const uint64_t len = location_length(loc);
    if (map.size() < start + len) return std::nullopt;
    const std::string_view payload = map.substr(start, len);
    if (has_frame_magic(payload)) return std::nullopt;
    return payload;
  }

  // Calls `fn(map)` with the bytes the current map covers (empty without a map) under the map
  // lock, shared, and returns its result. `fn` must be short and must not flush this file.
  template <class F>
  decltype(auto) with_map(F&& fn) const {
    std::shared_lock lock(map_mu_);
    return fn(map_.empty() ? std::string_view() : map_.view().substr(0, mapped_len_));
  }

  // Flushes the file to stable storage (a failure is returned as the system's `EngineError::Io`)
  // and, when records were appended beyond the map, maps the file anew at its current length and
  // swaps the new map in. A failed length read or mapping keeps the old map and still succeeds.
  // Returns the length the flush covered whole (the tracked end when it began).
  Result<uint64_t> sync_and_remap();

  // A read-only handle on the file (its identity, reads that take no lock).
  const fs::File& read_handle() const { return map_file_; }

  // The remapping of `sync_and_remap` without the flush: for a reader about to read most of
  // the file (compaction), which then finds every record in the map. A failed length read or
  // mapping keeps the old map.
  void remap();

  struct Opened {
    explicit Opened() = default;
  };
  DataFile(Opened, fs::Path path, RecordSettings settings);

 private:
  friend Result<std::string> record_read(const DataFile& f, RecordLocation loc);
  friend Result<std::string> record_read_file(const DataFile& f, RecordLocation loc);
  friend Result<void> record_set_flag(DataFile& f, RecordLocation loc, uint8_t flag);

  const fs::Path path_;
  mutable std::mutex file_mu_;
  FilePart part_;
  fs::File map_file_;  // read-only, for mapping
  const RecordSettings settings_;
  mutable std::shared_mutex map_mu_;
  fs::MappedFile map_;
  uint64_t mapped_len_ = 0;
  uint64_t cut_at_open_ = 0;
  // Bytes past the tracked end that were never flushed and are not cut yet; guarded by file_mu_.
  uint64_t unflushed_at_open_ = 0;
};

// Appends one record with already encoded `stored` bytes and `flag` at the tracked end; the
// caller holds the file lock. Returns its location. A payload of 2^24 bytes or more, or a
// tracked end at 2^40 or beyond, fails with an invalid-data `EngineError::Io` and writes
// nothing. A failed write sets the file back to the tracked end and returns the write's error;
// the tracked end does not move.
Result<RecordLocation> record_append(DataFile::FilePart& part, std::string_view stored,
                                     uint8_t flag);

// Encodes `payload` with the file's settings (outside the lock), then appends it with flag 0.
// Fails with the encoding error or as `record_append`.
Result<RecordLocation> record_write(DataFile& f, std::string_view payload);

// The decoded payload at `loc`: straight from the map when the map covers it, else through the
// file. Fails with `EngineError::Io` (a payload past the end of the file, a damaged frame) or
// `EngineError::Decryption`.
Result<std::string> record_read(const DataFile& f, RecordLocation loc);

// The same, always through the read-write handle under the file lock.
Result<std::string> record_read_file(const DataFile& f, RecordLocation loc);

// Marks the record at `loc` deleted (its flag byte becomes 1). Nothing is flushed. A location
// whose record does not lie wholly before the tracked end fails with an invalid-data
// `EngineError::Io` and writes nothing.
Result<void> record_tombstone(DataFile& f, RecordLocation loc);

// Sets the flag byte of the record at `loc` (a tombstone taken back, a pending record made
// live). Nothing is flushed. Fails as `record_tombstone`.
Result<void> record_set_flag(DataFile& f, RecordLocation loc, uint8_t flag);

}  // namespace talvo
