// The saved id map of a disk-first collection, "<name>.idmap": where each document's record lies
// in the record file, written at a clean close so that the next open need not read the whole
// record file to learn it. The memory layout has none: its open reads its whole image (".btree")
// anyway, and the ids come with the documents.
//
// The file describes the record file exactly as it was when the map was written, and only then:
// - it is written at the engine's clean shutdown, after the store's flush and before the logs are
//   emptied (through "<name>.idmap.tmp", a flush, a rename and a folder flush), and only when the
//   store holds nothing the record file does not show (no deleted mark owed, no commit pending);
// - every open of the store removes it (durably) before anything can write to the record file,
//   so it exists only between a clean close and the next open;
// - an open uses it only when the logs hold no record (a crash leaves them full), the close's
//   checkpoint vouched for this very file, and the record file's stamp it holds matches the
//   record file as the system shows it now. That stamp is the file's length, its device and
//   inode, its modification and change times, and the CRC-32 of its last 64 KiB. The length
//   catches an append or a cut; device and inode a file put in its place; the change time any
//   write, length change, rename onto it or time reset since the stamp (no call can set it
//   back); the tail's CRC a replacement on a system whose times are coarse. The record file has
//   no header, so it carries no generation of its own to compare with.
// Anything else (no file, a damaged or short file, another version, a stamp that differs, a seal
// that does not open) makes the open read the record file as before; nothing is reported.
//
// The file is the image below, sealed whole (crypto.h) when the collection has a key, then the
// stamp of the write that made it (storage/file_stamp.h). An open uses the map only where the
// last checkpoint vouched for that stamp (collection/saved_files.h).
//
// Image (little-endian):
//   0  "TLIM"          4  u16 version 1     6  u16 flags (bit 0: sealed collection; others 0)
//   8  u64 record file length   16 u64 device   24 u64 inode
//  32  i64 modification time (ns)   40  i64 change time (ns)
//  48  u32 CRC-32 of the record file's last min(length, 64 KiB) bytes   52  u32 0
//  56  u64 entry count n   64  u64 live bytes (sum of the entries' payload lengths)
//  72  u64 records the store's open skipped (undecodable, no usable "_id"), which stay in the file
//  80  u32 CRC-32 of the entries   84  u32 CRC-32 of bytes 0-83
//  88  n entries: u64 id, u64 record location (record_file.h), ids strictly ascending.
//
// Functions only; nothing here is shared or locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "storage/record_file.h"
#include "util/bytes.h"
#include "util/fs.h"

namespace talvo {

inline constexpr std::string_view kIdMapMagic = "TLIM";
inline constexpr uint16_t kIdMapVersion = 1;
inline constexpr size_t kIdMapHeaderBytes = 88;
inline constexpr size_t kIdMapEntryBytes = 16;
// How much of the record file's end the stamp's CRC covers.
inline constexpr uint64_t kIdMapTailBytes = 64 * 1024;

// What the map was written against.
struct IdMapStamp {
  fs::FileIdentity record_file;  // its `size` is the record file's length
  uint32_t tail_crc = 0;

  bool operator==(const IdMapStamp&) const = default;
};

// A whole map, as written and as read back.
struct IdMapImage {
  bool sealed = false;
  IdMapStamp stamp;
  uint64_t live_bytes = 0;
  uint64_t skipped_records = 0;
  std::vector<uint64_t> ids;              // strictly ascending
  std::vector<RecordLocation> locations;  // beside `ids`

  bool operator==(const IdMapImage&) const = default;
};

// "<folder>/<name>.idmap" and its temporary sibling "<folder>/<name>.idmap.tmp".
fs::Path id_map_path(const fs::Path& folder, std::string_view name);
fs::Path id_map_tmp_path(const fs::Path& folder, std::string_view name);

// The plain image of `map` (not sealed). `ids` must be strictly ascending and as long as
// `locations`. Never fails.
std::string encode_id_map(const IdMapImage& map);

// Builds the same plain image entry by entry, so that a store can write its map straight from
// its id map without first copying every id and location: the header is filled in by `finish`,
// with the count, the live bytes (the sum of the locations' payload lengths) and both CRCs.
class IdMapEncoder {
 public:
  // `expected`: the number of entries to make room for.
  IdMapEncoder(bool sealed, const IdMapStamp& stamp, uint64_t skipped_records, size_t expected);
  // Appends an entry; ids must come strictly ascending.
  void add(uint64_t id, RecordLocation location);
  // The image. The encoder is spent.
  std::string finish() &&;

 private:
  std::string out_;
  uint64_t count_ = 0;
  uint64_t live_bytes_ = 0;
};

// A plain image checked in place: its header's fields, and its entries read where they lie (an
// open reads a map of a million entries without copying 16 MiB into fresh memory first). Valid
// while the image's bytes are.
struct IdMapView {
  bool sealed = false;
  IdMapStamp stamp;
  uint64_t live_bytes = 0;
  uint64_t skipped_records = 0;
  std::string_view entries;  // `count()` entries of `kIdMapEntryBytes`

  size_t count() const { return entries.size() / kIdMapEntryBytes; }
  // Entry `i` (below `count()`); ids strictly ascending.
  uint64_t id(size_t i) const { return load_le<uint64_t>(entries.data() + i * kIdMapEntryBytes); }
  RecordLocation location(size_t i) const {
    return load_le<uint64_t>(entries.data() + i * kIdMapEntryBytes + 8);
  }
};

// A saved map read for an open: its bytes (the file mapped, or its seal opened) and the view
// over them. Not movable: the view points into the bytes.
struct SavedIdMap {
  fs::MappedFile mapped;
  std::string opened;
  IdMapView view;

  SavedIdMap() = default;
  SavedIdMap(const SavedIdMap&) = delete;
  SavedIdMap& operator=(const SavedIdMap&) = delete;
};

// The view of a plain image, or nothing when it is not exactly such an image: a wrong magic,
// version, flag or reserved field, a CRC that does not match, a length other than the header and
// its entries, ids not strictly ascending, a record that would reach past the stamped length, or
// payload lengths that do not add up to the live bytes. Reads nothing outside `image`.
std::optional<IdMapView> check_id_map(std::string_view image);
// The map a plain image holds (`check_id_map`'s checks), copied out of it.
std::optional<IdMapImage> decode_id_map(std::string_view image);

// The stamp of the open record file `file` as it is now. Fails with the file gate's error,
// naming the file.
Result<IdMapStamp> stamp_record_file(const fs::File& file);

}  // namespace talvo
