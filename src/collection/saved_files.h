// The saved files of a collection, "<name>.saved": the index files and the id map that the last
// checkpoint made durable, each named with the stamp it ends in (storage/file_stamp.h).
//
// An open that replays nothing would trust the index files and the id map it finds, but a file
// may be older than the data beside it: one that a checkpoint could not replace, or that a power
// loss brought back. So a checkpoint, once every such file is flushed and named in a flushed
// folder and before its log lets go of anything, records the stamp of each one here; an open
// uses a file only when this record names it with the stamp it ends in now, and rebuilds it
// (or reads the record file instead of the id map) otherwise, whatever the log holds. Anything
// that lets a log go without a new record (an open that replayed a log, a store flush that moves
// the replay checkpoint) removes the record first, durably.
//
// A folder of a build before stamps has no record: its indexes are all rebuilt at the first open
// and the record written by the first checkpoint. A record that is damaged names no file.
//
// Image (little-endian): "TLSV", u16 version 1, u16 0, u32 count, then per file u16 name length,
// the name (the file's name in the collection's folder), u64 stamp; then u32 CRC-32 of everything
// before it. Written whole and durably (temporary sibling, flush, rename, folder flush).
//
// Functions and a value type; nothing here is shared or locked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "util/fs.h"

namespace talvo {

inline constexpr std::string_view kSavedFilesMagic = "TLSV";
inline constexpr uint16_t kSavedFilesVersion = 1;

// What a record holds: file name → stamp.
struct SavedFiles {
  std::map<std::string, uint64_t, std::less<>> stamps;

  // Records the file at `path` with the stamp it ends in now; nothing when it is missing, ends
  // in no stamp or cannot be read (an open then rebuilds what it holds).
  void add(const fs::Path& path);
  // Whether the file at `path` is the one recorded: its name is listed and it ends in that
  // stamp now.
  bool vouches_for(const fs::Path& path) const;

  bool operator==(const SavedFiles&) const = default;
};

// "<dir>/<collection>.saved".
fs::Path saved_files_path(const fs::Path& dir, std::string_view collection);

// The image of `files`. Never fails.
std::string encode_saved_files(const SavedFiles& files);
// The record an image holds, or nothing when it is not exactly such an image.
std::optional<SavedFiles> decode_saved_files(std::string_view image);

// The record at `path`: empty when there is none, or when it cannot be read or is damaged (no
// file is then trusted).
SavedFiles read_saved_files(const fs::Path& path);
// Replaces the record at `path` durably. Fails with the file gate's error, naming the file; the
// record there is then the old one, the new one, or (after a failed folder flush) either after a
// power loss.
Result<void> write_saved_files(const fs::Path& path, const SavedFiles& files);
// Removes the record at `path` and flushes the folder, when there is one. Fails with the file
// gate's error.
Result<void> forget_saved_files(const fs::Path& path);

}  // namespace talvo
