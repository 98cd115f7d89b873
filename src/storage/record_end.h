// The durable end of a record file, "<record file>.end" (for "<name>.bdat": "<name>.bdat.end"):
// how far the record file was flushed the last time, so that an open after a power loss can tell
// bytes that were flushed from bytes that never were.
//
// The record file is not flushed with each write: the write-ahead log carries durability, and a
// store flush comes before every log lets go of anything. So whatever lies beyond the last
// flushed length belongs to writes the logs still hold, and a power loss can leave those bytes in
// any state: cut short, zeros with later pages kept, a page of a record without the one before
// it, a record whose header is whole and whose payload is not. The record file's open therefore
// walks only the flushed bytes and cuts the rest off; the replay of the log writes those
// documents again. Damage in the flushed bytes is refused as before.
//
// Which file a length describes: a slot names the record file it was written for (its device
// and inode), and the open takes the newest slot that names the record file it finds. A file put
// in its place (a compaction's, one put there by hand or by an earlier build, a copy) is named by
// no slot until its first length is recorded, and is walked as before; should a power loss take
// a compaction's swap back, the old file finds its own slot again. A record made before a
// failure (the file gate's, a failed write of the slot) is still true: the length of one file
// only grows.
//
// Image: two 48-byte slots, each written in place and flushed, always over the older one, so a
// write cut short by a power loss spoils only itself and the other still holds what was true
// before it (the logs let go of nothing until the write is flushed). A slot (little-endian):
// "TLRE", u32 version 1, u64 sequence (higher is newer), u64 length, u64 device, u64 inode, u32 0,
// u32 CRC-32 of the slot's first 44 bytes. A slot that is not exactly that holds nothing. A
// missing file or one whose slots name no such file says nothing, and the open walks the record
// file as it did before there were such files.
//
// Ownership: the record store owns one per disk-first collection and writes it under its flush
// lock; nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "error.h"
#include "util/fs.h"

namespace talvo {

inline constexpr std::string_view kRecordEndMagic = "TLRE";
inline constexpr uint32_t kRecordEndVersion = 1;
inline constexpr size_t kRecordEndSlotBytes = 48;

// "<record file>.end".
fs::Path record_end_path(const fs::Path& record_file);

class RecordEndFile {
 public:
  struct Slot {
    uint64_t sequence = 0;
    uint64_t length = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const Slot&) const = default;
  };

  // Opens the file at `path`, creating it with a durable name (its folder flushed) when it is
  // missing, and reads its slots. Fails with the file gate's error.
  static Result<RecordEndFile> open(const fs::Path& path);
  // Reads the slots of the file at `path` when there is one, creating nothing: without a file,
  // one that has no slots and no file (`has_file` false, and `record` fails). Fails with the
  // file gate's error.
  static Result<RecordEndFile> read(const fs::Path& path);
  bool has_file() const { return file_.is_open(); }

  // How far `file` (`len` bytes long) is known to have been flushed: the length of the newest
  // slot that names this file, when it is not beyond `len`. Nothing otherwise (the file's
  // identity cannot be read included).
  std::optional<uint64_t> durable_end(const fs::File& file, uint64_t len) const;

  // Records that the first `length` bytes of `file` are flushed: writes the older slot and
  // flushes. Fails with the file gate's error; the other slot then still holds what it held,
  // and the spoilt one is written again next time.
  Result<void> record(const fs::File& file, uint64_t length);

  // The slots by their place in the file (nothing where a slot holds nothing).
  std::array<std::optional<Slot>, 2> slots() const { return slots_; }

  // The bytes of a slot, and the slot bytes hold (nothing unless exactly a slot). For tests too.
  static std::array<char, kRecordEndSlotBytes> encode_slot(const Slot& slot);
  static std::optional<Slot> decode_slot(std::string_view bytes);

 private:
  explicit RecordEndFile(fs::File file) : file_(std::move(file)) {}
  // The slots of `file_`.
  Result<void> read_slots();
  fs::File file_;
  // Indexed by place in the file (slot 0 at byte 0, slot 1 after it).
  std::array<std::optional<Slot>, 2> slots_;
};

}  // namespace talvo
