// Geohash index: one collection field's points filed under their 9-character geohash cells, and
// the cover query that turns a region into a superset of the documents whose point may lie in it.
//
// An index has two layers. The base is a sorted `.geoidx` file read through `IndexFileBytes`
// (mapped read-only, or unsealed into memory when the database has a key); the in-memory layer
// holds the documents indexed since the base was written and the ids whose base records no longer
// count. `geo_index_save` merges both into a new file, takes it as the base and empties the
// in-memory layer. An index of an in-memory collection has no file and lives in memory alone.
//
// The `.geoidx` file, version 2 (little-endian): "TLGE", u32 version, u16 L, the field path (L
// bytes), u64 record count N, then N records of 17 bytes (9 cell bytes, u64 document id) sorted by
// cell bytes then id. The field path in the header ties a file to its field: file names made of
// collection and field names can coincide ("a" + "b.c" and "a.b" + "c"), so a file whose field
// differs from the one asked for is refused and the caller rebuilds. Version 1 (no field path)
// is refused the same way.
//
// Ownership and concurrency: a `GeoIndex` is owned by its collection's geo-index map and has no
// lock of its own: inserts, removes and saves need exclusive access (the map's write lock), cover
// queries may run on any number of threads at once under its read lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/crypto.h"
#include "error.h"
#include "query/geo.h"
#include "index/mmap_field_index.h"
#include "util/fs.h"

namespace talvo {

class JsonValue;

inline constexpr int kGeoCellPrecision = 9;
inline constexpr std::string_view kGeohashAlphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
inline constexpr std::string_view kGeoidxMagic = "TLGE";
inline constexpr uint32_t kGeoidxVersion = 2;
inline constexpr uint64_t kGeoidxRecordBytes = 17;
// The cover query gives up (no plan) when every precision needs more grid points than this.
inline constexpr uint64_t kGeoCoverMaxCells = 64;
// The circle's box is widened by this fraction so that rounding never leaves a match outside it.
inline constexpr double kGeoCircleBoxMargin = 0.01;

// The geohash of (longitude, latitude) with `precision` characters (1..12; other values are
// clamped into that range). Coordinates outside the valid range land in the edge cells.
std::string geohash_encode(double longitude, double latitude, int precision);

struct GeoIndex {
  // The base file's bytes; its N records start at `records_offset`.
  IndexFileBytes base;
  uint64_t records_offset = 0;
  bool has_base = false;
  uint64_t base_count = 0;
  // Where the file goes; absent for an index of an in-memory collection.
  std::optional<fs::Path> path;
  // The field path the file is written for and checked against on open.
  std::string field;
  EncryptionKeyPtr key;
  std::unordered_map<uint64_t, std::string> cell_of;
  std::unordered_set<uint64_t> removed_from_base;
  std::map<std::string, std::set<uint64_t>, std::less<>> ids_by_cell;
  bool dirty = false;

  GeoIndex() = default;
  GeoIndex(GeoIndex&&) noexcept = default;
  GeoIndex& operator=(GeoIndex&&) noexcept = default;
  GeoIndex(const GeoIndex&) = delete;
  GeoIndex& operator=(const GeoIndex&) = delete;
};

// A collection's geo indexes by field path, behind their reader-writer lock.
struct GeoIndexMap {
  mutable std::shared_mutex mutex;
  std::map<std::string, GeoIndex, std::less<>> indexes;
};

// The `.geoidx` path of `field` of `collection` in `dir` (the shared index-file naming); nothing
// when the collection has no directory or a name could leave it.
std::optional<fs::Path> geo_index_path(const fs::Path& dir, std::string_view collection,
                                       std::string_view field);

// "x.loc.geoidx" -> "x.loc.geoidx.tmp".
fs::Path geo_index_tmp_path(const fs::Path& path);

// An index with no base, no file, empty maps, not dirty.
GeoIndex geo_index_empty();
// As `geo_index_empty`, bound to its file `path` for `field` (sealed under `key` when set).
GeoIndex geo_index_new(fs::Path path, std::string field, EncryptionKeyPtr key = nullptr);
// The index whose base is the file at `path`. Fails with the file gate's error,
// `EngineError::Decryption` for a sealed file that does not open under `key`, or an InvalidData
// Io error: "not a .geoidx file", "unsupported .geoidx version", ".geoidx belongs to another
// field", ".geoidx truncated", ".geoidx records out of order" (records must not descend by cell
// bytes, then id: the cover query bisects them).
Result<GeoIndex> geo_index_open(const fs::Path& path, std::string_view field,
                                EncryptionKeyPtr key = nullptr);

// Files `id` under the cell of the point read from `value` (the document's value at the field,
// nullptr when missing); a value without a readable point leaves the id unindexed. Exclusive.
void geo_index_insert(GeoIndex& index, uint64_t id, const JsonValue* value);
// Unfiles `id`. Exclusive.
void geo_index_remove(GeoIndex& index, uint64_t id);

// The ids (ascending) of every document whose point may lie in `shape`: a superset of the
// matches. Nothing when the shape's box needs more than kGeoCoverMaxCells cells even at
// precision 1 (the caller scans). Read-only.
std::optional<std::vector<uint64_t>> geo_cover_query(const GeoIndex& index, const GeoShape& shape);

// The cells the cover query reads for `shape`, ascending, or nothing (as geo_cover_query).
std::optional<std::vector<std::string>> geo_cover_cells(const GeoShape& shape);

// Writes the merged layers to the file and takes it as the new base. Nothing to do without a
// path, or with a base and nothing changed. On failure returns the Io (or Encryption) error and
// the index is unchanged; the temporary file may remain.
Result<void> geo_index_save(GeoIndex& index);

// The complete file image of `records` ((cell, id) pairs in file order) for `field`.
std::string geoidx_image(std::string_view field,
                         const std::vector<std::pair<std::string, uint64_t>>& records);

}  // namespace talvo
