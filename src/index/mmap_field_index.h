// The `.mfidx` file ("fidx v2"): the read-only base of a Mapped `FieldIndex`, and the byte span
// that index files are read through.
//
// Layout (little-endian): "TLFI", u32 version 2, u32 flags (bit 0 unique), u16 L, the field name
// (L bytes of UTF-8), u64 N entries, u64 total ids, N packed 25-byte entries (u8 tag, u64 value or
// string offset, u32 string length, u64 postings offset, u32 count) in ascending key order, the
// string table, then the id lists (u64 each, ascending), which end the file.
//
// `IndexFileBytes` is the one way index files are read: a read-only memory map of the file, or,
// when the database has an encryption key, an owned buffer holding the unsealed content (index
// files are sealed whole when a key is set). Every index file ends in the stamp of the write that
// made it (storage/file_stamp.h), after its image or its seal; the bytes read are the image
// alone. Every reader here works on its bytes alone and checks each range it reads without
// integer wrap-around, so a damaged file is never read outside its bytes. The `.mfidx` open also
// reads the whole entry table and every id list once, so a file whose keys or ids are out of
// order, or whose offsets or counts point outside their areas, is refused rather than answered
// differently by different walks.
//
// A base is immutable once made; any number of threads may read it at once.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/crypto.h"
#include "error.h"
#include "index/field_index.h"
#include "util/fs.h"

namespace talvo {

// The bytes of one index file: mapped, or unsealed into memory. Movable only.
class IndexFileBytes {
 public:
  IndexFileBytes() = default;
  IndexFileBytes(IndexFileBytes&&) noexcept = default;
  IndexFileBytes& operator=(IndexFileBytes&&) noexcept = default;
  IndexFileBytes(const IndexFileBytes&) = delete;
  IndexFileBytes& operator=(const IndexFileBytes&) = delete;

  // Without a key, maps the whole file read-only; with one, reads it and unseals it. Fails with
  // the file gate's error or `EngineError::Decryption`.
  static Result<IndexFileBytes> load(const fs::Path& path, const EncryptionKey* key);
  static IndexFileBytes owned(std::string bytes);

  // The file's image, without the stamp it ends in (storage/file_stamp.h).
  std::string_view view() const {
    return is_owned_ ? std::string_view(owned_) : map_.view().substr(0, mapped_len_);
  }

 private:
  fs::MappedFile map_;
  size_t mapped_len_ = 0;
  std::string owned_;
  bool is_owned_ = false;
};

// Writes an index file image: to `tmp` (created or emptied) with a fresh stamp after it, flushed,
// renamed over `path`, then the folder is flushed. With a key the image is sealed whole first.
// Every failure is returned; the target is untouched unless the rename ran, and after a failed
// folder flush the new file is in place but its name is not durable (a power loss may bring the
// older file back).
Result<void> write_index_file(const fs::Path& path, const fs::Path& tmp, std::string_view image,
                              const EncryptionKey* key);

// The first half of `write_index_file`: the image (sealed whole with `key` when given) and a
// fresh stamp written to `tmp` (created or emptied) and flushed. Returns the stamp. Fails with the
// file gate's error or `EngineError::Encryption` (a partial `tmp` may be left).
Result<uint64_t> write_index_tmp(const fs::Path& tmp, std::string_view image,
                                 const EncryptionKey* key);

// `write_index_file`, then the bytes to install as the new base: the plain image itself when it
// was sealed (the file on disk is ciphertext), else a fresh map of the written file.
Result<IndexFileBytes> write_and_reload_index_file(const fs::Path& path, const fs::Path& tmp,
                                                   std::string image, const EncryptionKey* key);

// Says on standard error, in one line naming the file and the fault, that the index file at
// `path` was refused at open with `error` and that its index is rebuilt from the stored
// documents. Says nothing for a missing file (NotFound): that index is simply built.
void report_index_file_refused(const fs::Path& path, const EngineError& error);

inline constexpr uint32_t kMfidxVersion = 2;
inline constexpr uint64_t kMfidxHeaderBytes = 30;  // plus L
inline constexpr uint64_t kMfidxEntryBytes = 25;

// A parsed `.mfidx` base. Built in place (its view points into `file`), so it is never moved.
struct MfidxBase {
  IndexFileBytes file;
  std::string_view bytes;
  std::string field;
  bool unique = false;
  uint64_t entry_off = 0;     // 30 + L
  uint64_t string_off = 0;    // S
  uint64_t postings_off = 0;  // S + T
  uint64_t n = 0;
  uint64_t total_ids = 0;  // as read from the header

  MfidxBase() = default;
  MfidxBase(const MfidxBase&) = delete;
  MfidxBase& operator=(const MfidxBase&) = delete;
};

// One raw entry of a base's entry table.
struct MfidxEntry {
  uint8_t tag = 0;
  uint64_t value = 0;
  uint32_t str_len = 0;
  uint64_t post_off = 0;
  uint32_t count = 0;
};

// Entry `i`, or nothing when its 25 bytes do not lie inside the file.
std::optional<MfidxEntry> mfidx_entry(const MfidxBase& b, uint64_t i);
// The key of an entry, or nothing for an unknown tag or a String out of range or not UTF-8.
std::optional<IndexValue> mfidx_key(const MfidxBase& b, const MfidxEntry& e);
// Whether `mfidx_key` would give a key, without building it.
bool mfidx_key_ok(const MfidxBase& b, const MfidxEntry& e);
// The entry's key compared with `key` (entry <=> key), or nothing when the key cannot be decoded.
// Allocates nothing.
std::optional<std::weak_ordering> mfidx_compare(const MfidxBase& b, const MfidxEntry& e,
                                                const IndexValue& key);
// The entry's id list, or nothing when its count is 0 or the list does not lie inside the file.
std::optional<MappedPostings> mfidx_list(const MfidxBase& b, const MfidxEntry& e);

// The little-endian value at `offset`; the caller guarantees the bytes lie inside `view`.
uint32_t mapped_read_u32(std::string_view view, uint64_t offset);
uint64_t mapped_read_u64(std::string_view view, uint64_t offset);

// Takes `file` as a base after the open checks, in order: "fidx v2 file too small", "bad magic in
// fidx v2", "unsupported fidx version N", "fidx v2 truncated field name", the field name's UTF-8
// fault, "fidx v2 entry count overflow", "fidx v2 truncated entry table", "fidx v2 string range
// overflow", "fidx v2 truncated string table", "fidx v2 id area does not match the id total" (the
// header's id total, 8 bytes each, must fill the rest of the file), then entry by entry "fidx v2
// entry I has unknown key tag T", "... string key is not UTF-8", "... is out of key order" (keys
// strictly ascend), "... id list lies outside the id area", "... ids are out of order" (ids
// strictly ascend); each an InvalidData Io error.
Result<std::unique_ptr<MfidxBase>> mfidx_open_bytes(IndexFileBytes file);

// Builds a file image entry by entry, so a rewrite need not gather the index's entries first.
class MfidxWriter {
 public:
  MfidxWriter(std::string_view field, bool unique) : field_(field), unique_(unique) {}
  // Appends one entry; keys must come in ascending order. Fails when the entry does not fit the
  // format ("fidx v2 too many ids under one key", "fidx v2 string key too long").
  Result<void> add(const IndexValue& key, std::span<const uint64_t> ids);
  // The ids written so far.
  uint64_t total_ids() const { return total_; }
  // The complete image; fails with "fidx v2 field name too long".
  Result<std::string> finish();

 private:
  std::string_view field_;
  bool unique_;
  std::string table_, strings_, postings_;
  uint64_t n_ = 0, total_ = 0;
};

// The complete file image of a key-ordered entry list (ids ascending per entry). Fails with an
// InvalidData Io error when the content does not fit the format: "fidx v2 field name too long",
// "fidx v2 too many ids under one key", "fidx v2 string key too long".
Result<std::string> mfidx_image(std::string_view field, bool unique,
                                std::span<const IndexEntry> entries);

// Writes `entries` as a complete `.mfidx` file at `path` through the temporary sibling whose last
// extension is replaced by "fidx2.tmp" (sealed whole with `key`). Fails as `mfidx_image` and
// `write_index_file` do.
Result<void> mfidx_write(const fs::Path& path, std::string_view field, bool unique,
                         std::span<const IndexEntry> entries, const EncryptionKey* key = nullptr);

// "x.y.mfidx" → "x.y.fidx2.tmp".
fs::Path mfidx_tmp_path(const fs::Path& path);
// "x.y.mfidx" → "x.y.fidx2.ckpt.tmp": the temporary sibling of a checkpoint that writes while
// the writers go on, apart from the one an index build may be using meanwhile.
fs::Path mfidx_checkpoint_tmp_path(const fs::Path& path);

// The ids a base's entries hold together (saturating; counted up to the first unreadable entry).
uint64_t mfidx_pair_count(const MfidxBase& base);

}  // namespace talvo
