// File stamps: the 16 bytes that end every index file and saved id map and name the write that
// made it, so that the checkpoint that made a file durable can record which write it vouches for
// (collection/saved_files.h) and an open can tell that file from an older one under the same
// name, whatever else the folder holds.
//
// A stamp is a random 64-bit value drawn for each write, so two writes of one file never carry
// the same stamp. Its bytes (little-endian): u64 value, u32 CRC-32 of those 8 bytes, "TLST". They
// follow the file's image (its sealed form when the database has a key), and readers take the
// image without them. A file written before stamps existed ends in no stamp: it reads whole, and
// is never taken for a stamped one (nothing vouches for it).
//
// Functions only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "util/fs.h"

namespace talvo {

inline constexpr size_t kFileStampBytes = 16;
inline constexpr std::string_view kFileStampMagic = "TLST";

// A fresh stamp: random, drawn from the system's generator. Never fails.
uint64_t new_file_stamp();

// The 16 bytes of `stamp` as they end a file.
std::string file_stamp_bytes(uint64_t stamp);

// The stamp `file` ends in, or nothing when its last 16 bytes are not one.
std::optional<uint64_t> file_stamp_of(std::string_view file);

// `file` without the stamp it ends in (all of it when it ends in none).
std::string_view without_file_stamp(std::string_view file);

// The stamp the file at `path` ends in (nothing when it ends in none), read from its last 16
// bytes. Fails with the file gate's error (a NotFound Io error when there is no file).
Result<std::optional<uint64_t>> read_file_stamp(const fs::Path& path);

}  // namespace talvo
