// The steps of a collection open that tests and the engine reach on their own: the log replay
// into the store, the TTL definitions of a catalogue, the replay checkpoint file of point-in-time
// recovery, and the id rule of index rebuilds. Collection-internal; the public face is
// collection.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collection/collection.h"
#include "collection/record_store.h"
#include "collection/saved_files.h"
#include "error.h"
#include "index/index_persist.h"
#include "storage/wal.h"
#include "util/fs.h"
#include "util/json.h"

namespace talvo {

// Applies logged entries to the store in order: an entry of transaction 0, or of a transaction
// in `committed`, is applied (Insert and Update store the bytes, Delete removes the id), others
// are skipped; with `checkpoint_gsn` set, a stamped entry whose sequence number is at or below
// it is skipped too (the store already holds it); so is an entry taken back (`kWalVoidTxId`).
// Returns the number applied. Fails when a document cannot be encoded for the store (a record
// of 16 MiB or more in the disk-first layout), or at the first write the store cannot make (the
// file's error, saying the log is kept): the open must then keep the log rather than drop it.
// With `ended` given, the entries are of a log that marks every commit (version 2): the first
// entry of a transaction not in `committed` ends the replay and sets `*ended`, since every write
// logged after it may have been built on it; a replay called with `*ended` set applies nothing
// (the later files of the same log).
Result<uint64_t> wal_replay_into_store(std::span<const WalEntry> entries, BTreeStore& store,
                                       const std::unordered_set<uint64_t>& committed,
                                       uint64_t checkpoint_gsn = 0, bool* ended = nullptr);

// The TTL definitions of a catalogue: each "ttl" entry with expire_after_seconds and a field.
std::vector<TtlSpec> collect_ttl_specs(std::span<const IndexInfo> catalogue);

// The id a rebuild files a stored document under: its "_id" when that is a number written as an
// optional '+' and digits within 64 bits; nothing otherwise.
std::optional<uint64_t> stored_document_id(const JsonValue& doc);
// `stored_record_id` (record_store.h) reads the same from stored bytes in place.

// The replay checkpoint of point-in-time recovery, "<name>.ckpt": "TLCK", u16 version 1, u16 0,
// u64 the highest sequence number whose entry the durable store holds, u32 CRC-32 of the 16
// bytes before it. Written durably after a store flush with no write in flight.
inline constexpr std::string_view kCheckpointMagic = "TLCK";
inline constexpr size_t kCheckpointBytes = 20;
fs::Path replay_checkpoint_path(const fs::Path& dir, std::string_view collection);
// Whether a rotated file of the log `live` holds records (a size that cannot be read counts as
// records); clearing them leaves number 0 in place, empty. Rotated files with records are replayed
// as the replay checkpoint says, whether or not point-in-time recovery is on now.
bool rotated_logs_left(const fs::Path& live);
// Nothing when the file does not exist; an invalid-data Io error when it is damaged.
Result<std::optional<uint64_t>> read_replay_checkpoint(const fs::Path& path);
Result<void> write_replay_checkpoint(const fs::Path& path, uint64_t gsn);

// Every file the catalogue's indexes may be saved in: the memory layout's snapshots and the
// disk-first layout's mapped files (field, composite, text, geo).
std::vector<fs::Path> saved_index_files(const fs::Path& dir, std::string_view name,
                                        std::span<const IndexInfo> catalogue);

// What the index loading of an open needs: the catalogue, the store and where its files are,
// what the open saw (document count, next id, whether it replayed anything) and the files the
// last checkpoint vouched for.
struct IndexLoad {
  const fs::Path& dir;
  std::string_view name;
  const BTreeStore& store;
  const EncryptionKeyPtr& key;
  SnapshotExpectation expect;
  std::span<const IndexInfo> catalogue;
  const SavedFiles& saved;
  // Disk-first: the field index files already opened (`open_field_index_files`), one per field
  // entry of the catalogue in its order, or null. Taken only where the files are trusted.
  std::vector<std::optional<Result<FieldIndex>>>* opened_fields = nullptr;
};

// Opens (and so checks) the `.mfidx` file of each field entry of `catalogue`, in its order
// (nothing where the entry has no file name), for `load_indexes` to take when it trusts them:
// an open after a clean close runs this beside the store's open. Reads only.
std::vector<std::optional<Result<FieldIndex>>> open_field_index_files(
    const fs::Path& dir, std::string_view name, std::span<const IndexInfo> catalogue,
    const EncryptionKeyPtr& key);

// The field, composite and geo indexes of the catalogue: taken from their files where those can
// be trusted (nothing replayed and no record lost by the store's open; the last checkpoint
// vouched for the file; disk-first: the file is the entry's own; memory layout: the `.fidx` /
// `.cidx` snapshots with matching stamps), rebuilt
// from the stored documents otherwise, all rebuilds in one walk; rebuilt disk-first indexes are
// written back (a failed write removes the older file). A disk-first file that is present but
// refused at open (damaged) is named in one line on standard error before its index is rebuilt.
// Never fails.
struct LoadedIndexes {
  FieldIndexMap fields;
  CompositeIndexList composites;
  GeoIndexes geo;
};
LoadedIndexes load_indexes(const IndexLoad& in);

}  // namespace talvo
