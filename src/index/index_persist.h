// The index catalogue (`.idx`) and the index snapshots (`.fidx`), the files through which a
// collection keeps its index definitions and its in-memory field indexes across opens.
//
// `.idx` holds the `IndexMetadata` as compact JSON: {"version":1,"indexes":[...]}, one
// `IndexInfo` per index. It is rebuilt whole from the live indexes at every write and replaced
// durably (temporary sibling, flush, rename, folder flush), so a crash leaves the old catalogue
// or the new one, never a torn file; a catalogue that exists but cannot be read is an error,
// only a missing one means "no indexes".
//
// A snapshot is a 36-byte envelope ("TLIX", version 1, document count stamp, next id stamp,
// CRC-32 of the payload, payload length) followed by the payload. A snapshot is trusted only
// when both stamps match what the open sees, the open replayed no log record (updates leave
// the stamps unchanged, so after a replay the stamps cannot tell a stale snapshot) and the store's
// open lost no record.
//
// With an encryption key every file written here is sealed whole and read by unsealing it into
// memory.
//
// Ownership and concurrency: the collection owns its indexes and their locks; these functions
// take what they read as parameters and lock nothing, except `IndexCatalogueFile`, whose own
// mutex keeps two rewrites of one catalogue from interleaving. Snapshot writes of one collection
// share one temporary file, so they must not overlap (the caller serialises them).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "index/composite_index.h"
#include "index/field_index.h"
#include "index/geo_index.h"
#include "index/vector_index.h"
#include "storage/crypto.h"
#include "util/fs.h"

namespace talvo {

// ---- The catalogue ---------------------------------------------------------------------------

// One catalogue entry. Members in the order they are written.
struct IndexInfo {
  std::string name;
  std::string index_type;  // "field", "unique", "composite", "text", "vector", "geo", "ttl"
  std::vector<std::string> fields;
  bool unique = false;
  std::optional<uint64_t> dimension;             // vector entries only
  std::optional<std::string> metric;             // vector entries only
  std::optional<uint64_t> expire_after_seconds;  // TTL entries only

  friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};

// The whole `.idx` file.
struct IndexMetadata {
  uint32_t version = 1;
  std::vector<IndexInfo> indexes;
};

// The entries each kind of index gives, in the forms the catalogue lists them. The collection's
// `index_catalogue` appends them kind by kind: field indexes (staging ones left out), composite,
// text, vector, geo, TTL. Never fail.
// Nothing for an index whose staging flag is set.
std::optional<IndexInfo> field_index_info(const FieldIndex& index);
IndexInfo composite_index_info(std::span<const std::string> fields);
IndexInfo text_index_info(std::span<const std::string> fields);
IndexInfo vector_index_info(const VectorIndex& index);
IndexInfo geo_index_info(std::string_view field);
IndexInfo ttl_index_info(std::string_view field, uint64_t expire_after_seconds);

// The catalogue as the `.idx` file holds it: compact JSON, "version" 1 then "indexes", each
// entry's optional members left out when absent. Never fails.
std::string index_metadata_json(std::span<const IndexInfo> indexes);

// Reads `.idx` text. Fails with the reader's `JsonError` (message plus line and column):
// syntax faults, "missing field `x`", "duplicate field `x`", "invalid type: ..., expected ..."
// (the expectation "struct IndexMetadata" or "struct IndexInfo" for a misplaced object
// position), "invalid value: ..., expected u32" and the like. Unknown members are skipped;
// "dimension", "metric" and "expire_after_seconds" may be null.
std::expected<IndexMetadata, JsonError> parse_index_metadata(std::string_view text);

// Reads the catalogue at `path`. A missing file is an empty list. Any other failure fails the
// read and writes one "[talvo] " line to standard error: the file gate's error, or an
// InvalidData Io error "corrupt .idx file: <reader message at line L column C>". The catalogue
// is plain JSON even when the database has a key: it names fields only, never indexed values.
Result<std::vector<IndexInfo>> read_index_metadata(const fs::Path& path);

// The `.idx` file of one collection and the lock that orders its rewrites. Owned by the
// collection; `write` may be called from any thread.
class IndexCatalogueFile {
 public:
  // `dir` empty or `in_memory` set: a collection without files, whose writes do nothing. A
  // collection name that could reach outside `dir` ('/', '\', NUL, "..") also gets no file.
  IndexCatalogueFile(fs::Path dir, std::string collection, bool in_memory);

  // The `.idx` path: "<dir>/<collection>.idx"; nothing for a collection without files.
  const std::optional<fs::Path>& path() const { return path_; }

  // Takes the rewrite lock, calls `catalogue` (the collection's `index_catalogue`, which takes
  // the index locks itself) and replaces the file durably with the result, so the file always
  // ends up holding the catalogue of the latest rewrite, whole. Does nothing for a collection
  // without files. Fails with the Io error of the failed step (the old file is then intact).
  Result<void> write(const std::function<std::vector<IndexInfo>()>& catalogue);

 private:
  std::optional<fs::Path> path_;
  std::mutex write_mu_;
};

// Both writers of the catalogue (the index commands' and the collection's) are this call.
inline Result<void> write_index_metadata(IndexCatalogueFile& file,
                                         const std::function<std::vector<IndexInfo>()>& catalogue) {
  return file.write(catalogue);
}

// ---- Snapshot files --------------------------------------------------------------------------

// After a failed rewrite of an index file at `path`, removes the file left there (the older one,
// or a new one whose name is not durable), so that this process does not take it up again.
// Nothing when `written` succeeded or `path` is empty. A failed removal is dropped: the removal
// is not durable either, so what keeps a later open from trusting the file is the caller keeping
// its log (the open then replays and rebuilds).
void drop_unwritten_index_file(const Result<void>& written, const fs::Path& path);

inline constexpr uint64_t kIndexEnvelopeBytes = 36;
inline constexpr uint32_t kIndexEnvelopeVersion = 1;

// "<dir>/<collection>.<ext>" for the collection's own files (".idx", ".fidx", ".cidx", ".tmp");
// nothing when `dir` is empty or the name could reach outside `dir`.
std::optional<fs::Path> collection_file_path(const fs::Path& dir, std::string_view collection,
                                             std::string_view ext);

// What the open expects of a snapshot: the document count after the log replay, the largest
// stored id plus 1, whether the replay applied any record, and whether the store's open cut or
// skipped records (with either, no snapshot or mapped index file is trusted: the stamps cannot
// tell a document that vanished and another that took its place), and, for a reader handed one
// file, whether the last checkpoint vouched for it.
struct SnapshotExpectation {
  uint64_t doc_count = 0;
  uint64_t next_id = 1;
  bool replayed_log_records = false;
  bool store_lost_records = false;
  // Whether the checkpoint that saved the file vouched for it (the collection's record of saved
  // files): false for a file that may be older than the data, which is then not used.
  bool file_vouched_for = true;

  // Whether saved index files may be used at all.
  bool trusts_saved_indexes() const {
    return !replayed_log_records && !store_lost_records && file_vouched_for;
  }
};

// The file image: the 36-byte header then the payload. Never fails.
std::string index_envelope_image(std::string_view payload, uint64_t doc_count_stamp,
                                 uint64_t next_id_stamp);

// Writes the envelope and `payload` to `path` through `tmp` (flushed, renamed over `path`,
// folder flushed), sealed whole with `key` when given. Fails with the Io error of the failed
// step (a temporary file may be left) or `EngineError::Encryption`.
Result<void> index_envelope_write(const fs::Path& path, const fs::Path& tmp,
                                  std::string_view payload, uint64_t doc_count_stamp,
                                  uint64_t next_id_stamp, const EncryptionKey* key = nullptr);

// The payload of a snapshot image, or nothing when it is shorter than the header, the magic or
// version differ, a stamp differs from the expected one, the payload length runs past the end
// (bytes after the payload are ignored) or the CRC-32 does not match.
std::optional<std::string> index_envelope_read(std::string_view file, uint64_t doc_count_stamp,
                                               uint64_t next_id_stamp);

// The `.fidx` payload of `indexes` in the order given: field path, unique flag and, for a Paged
// index, its entries whose id set is not empty (other modes are written with no entries).
std::string encode_field_snapshot(std::span<const FieldIndex* const> indexes);

// Paged `FieldIndex`es from a `.fidx` payload, or nothing when it is truncated, holds a field
// path that is not UTF-8 or a key that does not decode. Bytes after the last index are ignored.
std::optional<std::vector<FieldIndex>> decode_field_snapshot(std::string_view payload);

// Writes the `.fidx` snapshot of the collection's field indexes whose staging flag is clear
// (the collection holds its field-index lock exclusively); with none selected, removes the
// file. A failed write removes the old file (a missing snapshot only costs a rebuild at the next
// open) and is returned, naming the file. Nothing for a collection without files.
Result<void> persist_field_snapshot(const fs::Path& dir, std::string_view collection,
                                    std::span<const FieldIndex* const> indexes,
                                    uint64_t doc_count_stamp, uint64_t next_id_stamp,
                                    const EncryptionKey* key = nullptr);

// The field indexes of the collection's `.fidx` (Paged, staging clear), or nothing: no file, a
// snapshot that does not open or match `expect`, or any log record replayed.
std::optional<std::vector<FieldIndex>> load_field_indexes(const fs::Path& path,
                                                          const SnapshotExpectation& expect,
                                                          const EncryptionKey* key = nullptr);

// The `.cidx` payload of `indexes` in the order given: field paths and, for a Resident index,
// its map's entries in key order (other modes are written with no entries).
std::string encode_composite_snapshot(std::span<const CompositeIndex* const> indexes);

// Resident `CompositeIndex`es from a `.cidx` payload, or nothing when it is truncated, holds a
// field path that is not UTF-8 or a key that does not decode. A repeated key tuple replaces the
// earlier set. Bytes after the last index are ignored.
std::optional<std::vector<CompositeIndex>> decode_composite_snapshot(std::string_view payload);

// Writes the `.cidx` snapshot of the collection's composite indexes (the caller holds the
// composite list's lock shared); with none, removes the file. A failed write removes the old
// file and is returned, naming the file. Nothing for a collection without files. Shares the
// temporary file of `persist_field_snapshot`.
Result<void> persist_composite_snapshot(const fs::Path& dir, std::string_view collection,
                                        std::span<const CompositeIndex* const> indexes,
                                        uint64_t doc_count_stamp, uint64_t next_id_stamp,
                                        const EncryptionKey* key = nullptr);

// The composite indexes of the collection's `.cidx` (Resident), or nothing: no file, a snapshot
// that does not open or match `expect`, or any log record replayed.
std::optional<std::vector<CompositeIndex>> load_composite_indexes(
    const fs::Path& path, const SnapshotExpectation& expect, const EncryptionKey* key = nullptr);

// ---- The memory-mapped pass of a disk-first collection ---------------------------------------

// The save step of a collection's text index (full-text search provides it): rewrites the text
// index file from its base and delta, durably, and maps the new file; nothing without a path or
// when the base is unchanged and the file exists. Called with the text index lock held
// exclusively.
class TextIndexSaver {
 public:
  virtual ~TextIndexSaver() = default;
  virtual Result<void> save() = 0;
};

// The field-index step of the mapped pass (the caller holds the field-index lock exclusively):
// `FieldIndex::persist_mapped` for every index that is not Paged and not staging. A failed write
// removes the index's old file (the next open rebuilds a missing file from the documents); the
// others are still written, and the first failure is returned, naming its file.
Result<void> persist_mapped_field_indexes(std::span<FieldIndex* const> indexes);

// The text step of the mapped pass (the caller holds the text index lock exclusively); the
// error is dropped for the same reason.
inline void persist_mapped_text_index(TextIndexSaver* text) {
  if (text != nullptr) (void)text->save();
}

// The composite step of the mapped pass (the caller holds the composite list's lock
// exclusively): `CompositeIndex::persist_mapped` for every index that is not Resident. Failures
// as for the field step.
Result<void> persist_mapped_composite_indexes(std::span<CompositeIndex* const> indexes);

// The geo step of the mapped pass (the caller holds the geo map's lock exclusively):
// `geo_index_save` for every index. Failures as for the field step.
Result<void> persist_mapped_geo_indexes(std::span<GeoIndex* const> indexes);

}  // namespace talvo
