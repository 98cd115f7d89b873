// Log archive: copies the rotated write-ahead-log files of a database into an archive folder,
// once each, as segments that end in a trailer describing their sequence-number and time range,
// and keeps "manifest.json", the catalogue of every segment.
//
// Archive folder layout: "segments/<rotated name>.seg" (written as "<name>.seg.tmp" and renamed
// once flushed, so a ".seg" name always stands for a complete segment) and "manifest.json"
// (replaced whole through "manifest.json.tmp"). A segment is the log file's bytes unchanged,
// then the 56-byte `SegmentTrailer`. The archive only grows: segments are never rewritten or
// deleted, and the pass never touches a rotated file holding data; it says which ones the archive
// holds durably, so that the engine can let them go once its replay checkpoint covers them
// (`archived_log_releasable`), and the folder keeps no second copy. A rotated file whose segment
// name is already taken by different content (rotation numbers start again at 1 after point-in-time
// recovery was off for a while) is archived under that name plus "." and its start sequence
// number, so no history is lost.
//
// Ownership and concurrency: free functions and plain values. `archive_pass` runs on the thread
// that shuts the engine down, after every log was rotated; nothing else may write the archive
// folder or the database's rotated files meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/crypto.h"
#include "error.h"
#include "util/fs.h"
#include "storage/wal.h"
#include "settings.h"

namespace talvo {

inline constexpr size_t kSegmentTrailerBytes = 56;
// "TLAS" read as a big-endian number; stored little-endian it reads "SALT" on disk.
inline constexpr uint32_t kSegmentMagic = 0x544C4153;
inline constexpr uint64_t kManifestFormatVersion = 1;
inline constexpr std::string_view kArchiveSegmentsDir = "segments";
inline constexpr std::string_view kArchiveManifestName = "manifest.json";
inline constexpr std::string_view kSegmentExtension = ".seg";

// The result of one pass.
struct ArchiveStats {
  // Segments written by the pass.
  uint64_t archived = 0;
  // Non-empty rotated files whose segment was already in place.
  uint64_t skipped = 0;
  // Empty rotated files numbered 1 and above whose deletion was attempted.
  uint64_t removed = 0;
  bool operator==(const ArchiveStats&) const = default;
};

// The last 56 bytes of a segment (all fields little-endian, in this order).
struct SegmentTrailer {
  // Smallest non-zero / largest sequence number among the log's records, 0 when none is stamped.
  uint64_t start_gsn = 0;
  uint64_t end_gsn = 0;
  // Smallest non-zero / largest wall clock (microseconds since the Unix epoch), 0 when none.
  uint64_t start_wall_clock = 0;
  uint64_t end_wall_clock = 0;
  // Records read from the log (up to the first damage or the first record the key cannot open).
  uint64_t record_count = 0;
  // Length of the copied log bytes, which is also the trailer's offset in the segment.
  uint64_t wal_byte_len = 0;
  // CRC-32 (IEEE) of the copied log bytes.
  uint32_t content_crc = 0;
  uint32_t magic = kSegmentMagic;
  bool operator==(const SegmentTrailer&) const = default;

  // The 56 bytes.
  std::string encode() const;
  // Reads 56 bytes; nothing when `bytes` is not 56 bytes long or the magic differs.
  static std::optional<SegmentTrailer> decode(std::string_view bytes);
  // The trailer of a log file's `bytes` and the `entries` read from it.
  static SegmentTrailer compute(std::string_view bytes, const std::vector<WalEntry>& entries);
};

// One row of the catalogue: a segment's file name, the name without ".seg", and its trailer.
struct ManifestEntry {
  std::string segment;
  std::string original;
  SegmentTrailer trailer;
  bool operator==(const ManifestEntry&) const = default;
};

// The content of "manifest.json".
struct Manifest {
  uint64_t format_version = kManifestFormatVersion;
  // Sorted by start sequence number, ties by `original` compared bytewise.
  std::vector<ManifestEntry> segments;
  bool operator==(const Manifest&) const = default;
};

// Pretty JSON (two-space indent, one member per line, no line end after the closing brace) with
// the members in their fixed order. Entries are written in the order held.
std::string manifest_to_json(const Manifest& m);

// Reads a catalogue. Fails with EngineError::Io (invalid data) when the text is not JSON, is not
// an object, or lacks "format_version" or "segments", or an entry lacks one of its members, or a
// member has the wrong type (numbers must be unsigned integers, "content_crc" within 32 bits,
// "format_version" within 32 bits), or one of those members is repeated. Other members are
// ignored.
Result<Manifest> parse_manifest(std::string_view text);

// n when `name` is a rotated log's name: it contains a dot, the text after its last dot is an
// unsigned 64-bit decimal (an optional '+' then digits, nothing else), and the text before that
// dot ends in ".wal" (it may be exactly ".wal"). Nothing otherwise.
std::optional<uint64_t> parse_rotated_wal_name(std::string_view name);

// A rotated file whose bytes a segment holds, as the pass read it.
struct ArchivedLog {
  fs::Path path;
  uint64_t bytes = 0;
  uint32_t crc = 0;
};

// One archive pass: creates "<archive_dir>/segments", deletes leftover ".seg.tmp" files, deletes
// empty rotated files numbered 1 and above in `db_dir`, archives every non-empty rotated file
// that has no segment yet (reading its records with `key`), and rebuilds "manifest.json" from
// the segment files when something was archived or removed or the catalogue is missing or
// invalid. With `archived`, then flushes the segments folder and the archive folder and lists
// there every non-empty rotated file whose bytes a segment holds (written now or before): each
// of them is then durably in the archive. Fails with EngineError::Io at the first failure to
// create the folder, to read a rotated file's size or bytes, to open or read it as a log, to
// write, flush or rename a segment or the catalogue, to read a segment, or to flush those
// folders (`archived` is then left empty); work done before it stays (complete segments only).
Result<ArchiveStats> archive_pass(const fs::Path& db_dir, const fs::Path& archive_dir,
                                  EncryptionKeyPtr key = nullptr,
                                  std::vector<ArchivedLog>* archived = nullptr);

// Whether the rotated file `log` may leave the database folder: it still holds exactly the bytes
// the pass found in the archive, and every record in it is stamped at or below `covered_gsn`
// (the replay checkpoint, flushed: the durable store holds them all), so no opening needs it.
// False when it cannot be read.
bool archived_log_releasable(const ArchivedLog& log, uint64_t covered_gsn);

}  // namespace talvo
