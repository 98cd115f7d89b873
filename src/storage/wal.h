// Wal: a collection's write-ahead log, the file "<collection>.wal" and its rotated siblings.
//
// Every insert, update and delete of a collection is appended here, one framed and checksummed
// record per operation and one write per batch, before the record store changes. When the
// collection opens again it reads the log back (`read_entries` / `replay`), applies it and empties
// it (`truncate`). With point-in-time recovery on, the owning collection attaches the shared
// `GsnAllocator`: every record is then stamped with a global sequence number and a wall clock,
// and the live file is rotated to "<name>.wal.<n>" once it reaches the allocator's segment size.
//
// File layout (little-endian): header "TLWA", u16 version (2; 1 and 3 are read too), u16
// reserved; then frames of u32 CRC-32 of the payload, u32 payload length, payload. A payload is the
// operation byte (1 insert, 2 update, 3 delete, 0x4D ('M') commit mark, plus 0x80 when stamped),
// u64 transaction id, u64 document id, [u64 gsn, u64 wall clock], then for inserts and updates the
// stored document bytes (sealed when the log has a key). Files without the header ("legacy")
// hold frames from offset 0.
//
// A commit mark ends a transaction's batch in each log it writes: its transaction id, in place
// of the document id the number of logs that carry the transaction's marks, and as its body (never
// sealed) a u64 "settled" id below or at which every transaction is known to be whole on disk. A
// mark with transaction id 0 only states that id. The reads of the records (`read_entries`,
// `replay`) leave marks out; `wal_read_commit_trace` reads them.
//
// Version 2 says what a version 1 file may not: every transaction's records in the file are
// followed by its mark, and no write was acknowledged while a transaction logged before it in the
// file had not yet reached all its logs (the engine orders its acknowledgements so), so a replay
// may stop at the first record of a transaction that did not commit. Marks were first written into
// version 1 files, which a build that cannot read them would cut at the first one: a version 1
// file gets the version 2 header, flushed, before anything is appended to it, except for the
// marks an opening adds before it replays the file (`append_marks_keeping_version`). A version 1
// file is replayed by version 1 rules, and raised only once it has been replayed and emptied.
//
// A checkpoint while running recycles the file (`recycle`) instead of emptying it: the file keeps
// its length, and the next appends overwrite the frames it made durable in place. Overwriting
// written blocks spares each flush the file system's journal commit that a longer file costs. A
// recycled file is version 3: its header is 16 bytes, "TLWA", u16 3, u16 reserved, u32 salt
// (never 0), u32 reserved, and each frame's CRC field holds the payload's CRC-32 xor the salt. Each
// recycling takes a salt above every earlier one of the file, so a frame left from before never
// checks under the new one, even where a torn write leaves it exactly where a new frame would
// start. Every append to a version 3 file ends with a zero frame header, which the next append
// overwrites: a read stops there, at the end of what was written, and never reads on into the
// older frames behind it. A version 3 file returns to version 2 when it is emptied.
//
// Ownership: the collection owns its `Wal` (movable, not copyable); the key and the allocator are
// shared. Concurrency: every member function may be called from any thread. An append lock
// serialises appends, reads, rotation and truncation on the file. Flushes are group commits: at
// most one runs at a time, outside the append lock (which it takes only to duplicate the handle
// and note how far the file is written), so new appends go on meanwhile; a thread that needs its
// batch durable returns at once when a finished flush covered it, and otherwise waits for the
// flush in flight, after which the first waiter flushes once for every batch written by then.
// The sync lock is never held together with the append lock, and the allocator's lock may be
// taken while the append lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "storage/crypto.h"
#include "storage/gsn.h"
#include "util/fs.h"

namespace talvo {

inline constexpr std::string_view kWalMagic = "TLWA";
// The version of a new log file.
inline constexpr uint16_t kWalVersion = 2;
// The version of a recycled one, and the newest this build reads.
inline constexpr uint16_t kWalRecycledVersion = 3;
// The oldest version this build reads.
inline constexpr uint16_t kWalOldestVersion = 1;
inline constexpr size_t kWalHeaderBytes = 8;
inline constexpr size_t kWalRecycledHeaderBytes = 16;
inline constexpr size_t kWalFrameHeaderBytes = 8;
// Operation byte, transaction id, document id.
inline constexpr size_t kWalPayloadMin = 17;
// The same plus the gsn and the wall clock.
inline constexpr size_t kWalStampedPayloadMin = 33;
inline constexpr uint8_t kWalStampedFlag = 0x80;
// The transaction id of a record taken back after its write failed (`Wal::retract`): no
// transaction ever commits under it, so every replay skips the record.
inline constexpr uint64_t kWalVoidTxId = UINT64_MAX;
// The number of logs a revoking mark names: its transaction failed, and no opening replays it.
inline constexpr uint64_t kWalMarkRevoked = UINT64_MAX;

// The mark's byte stands well apart from the record kinds.
enum class WalOpKind : uint8_t { Insert = 1, Update = 2, Delete = 3, Mark = 0x4D };

// Whether an operation of this kind logs a document.
constexpr bool wal_logs_document(WalOpKind kind) {
  return kind == WalOpKind::Insert || kind == WalOpKind::Update;
}

// One logged operation.
struct WalOp {
  WalOpKind kind = WalOpKind::Insert;
  uint64_t doc_id = 0;
  // 0 when the write is not part of a transaction.
  uint64_t tx_id = 0;
  // The document in its stored form for Insert and Update; empty (and never logged) for Delete.
  std::string doc;

  static WalOp insert(uint64_t doc_id, std::string doc, uint64_t tx_id = 0) {
    return {WalOpKind::Insert, doc_id, tx_id, std::move(doc)};
  }
  static WalOp update(uint64_t doc_id, std::string doc, uint64_t tx_id = 0) {
    return {WalOpKind::Update, doc_id, tx_id, std::move(doc)};
  }
  static WalOp remove(uint64_t doc_id, uint64_t tx_id = 0) {
    return {WalOpKind::Delete, doc_id, tx_id, {}};
  }
  // The commit mark of transaction `tx_id` (0: only the settled id), written in each of `logs`
  // logs, with every transaction up to `settled` whole on disk.
  static WalOp mark(uint64_t tx_id, uint64_t logs, uint64_t settled);
  bool operator==(const WalOp&) const = default;
};

// An operation to log whose document bytes the caller keeps (`Wal::append_batch` over borrowed
// bytes): a batch's documents are then never copied on their way to the log buffer.
struct WalOpRef {
  WalOpKind kind = WalOpKind::Insert;
  uint64_t doc_id = 0;
  uint64_t tx_id = 0;
  std::string_view doc;
};

// One record read back: the operation and its stamp (both 0 when the record has none).
struct WalEntry {
  WalOp op;
  uint64_t gsn = 0;
  uint64_t wall_clock = 0;
  bool operator==(const WalEntry&) const = default;
};

// Where `Wal::append_batch` put a batch: its number, the live file it went to (`generation`
// changes whenever the live file is rotated or emptied) and its bytes [start, end) there.
struct WalBatchPlace {
  uint64_t number = 0;
  uint64_t generation = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Empty: no byte in the file. Header: the file starts with the 8-byte header. Legacy: a file
// without header, frames from offset 0.
enum class WalHeaderState : uint8_t { Empty, Header, Legacy };

// A rotated log file: its number and its path as found in the folder.
using WalRotatedFile = std::pair<uint64_t, fs::Path>;

class Wal {
 public:
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  Wal(Wal&&) noexcept;
  Wal& operator=(Wal&&) noexcept;
  ~Wal();

  // Opens or creates the log at `path` (creating missing parent folders), numbers the next
  // rotation after the rotated files found, and reads the header state. Sealing is on when `key`
  // is set; no allocator is attached. Fails with EngineError::Io on a file failure, or with an
  // invalid-data Io error for a header of a format version this build does not read.
  static Result<Wal> open(const fs::Path& path, EncryptionKeyPtr key = nullptr);

  // Attaches the database's allocator: from now on records are stamped and the live file rotates
  // at the allocator's segment size. Passing nullptr detaches it.
  void set_allocator(std::shared_ptr<GsnAllocator> allocator);

  // Appends `ops` as one write and returns the batch's number (batches are numbered 1, 2, ... in
  // file order since open; 0 for an empty list, which does nothing). With `sync`, returns once
  // the batch is on stable storage: the flush runs outside the append lock and covers every
  // batch written by then, so concurrent callers share flushes (group commit). Fails with the
  // allocator's or the cipher's error before anything is written, or with EngineError::Io when
  // the write or the flush fails. A failed flush cuts the file back to its last durable batch and
  // fails every batch that was cut (so none is ever replayed after its caller was told it
  // failed), including batches appended without the flag that were not yet flushed. Once the
  // batch is logged, a failed rotation is reported on standard error (once, until a rotation
  // succeeds) and the append succeeds; the rotation is tried again once the live file has grown
  // by another segment, and a failed one takes no rotation number.
  // With `placed`, a logged batch's place is written there.
  Result<uint64_t> append_batch(const std::vector<WalOp>& ops, bool sync,
                                WalBatchPlace* placed = nullptr);
  // The same over borrowed document bytes.
  Result<uint64_t> append_batch(std::span<const WalOpRef> ops, bool sync,
                                WalBatchPlace* placed = nullptr);

  // Appends `marks` (commit marks only) as one flushed batch, as `append_batch` does, except that
  // a file of an older version keeps its version: an opening that has not replayed a version 1
  // log yet must leave it to be read by version 1 rules. Only a mark that states a settled id
  // and no cut reads the same under both versions. Fails as `append_batch`, and with an
  // invalid-data Io error for an operation that is not a mark.
  Result<void> append_marks_keeping_version(const std::vector<WalOp>& marks);

  // Takes back a logged batch whose write failed after the append, so that no replay applies
  // it: when nothing was appended after it, the file is cut back to where it started; otherwise
  // each of its records is rewritten in place under `kWalVoidTxId` (in the rotated file, when
  // the live file was rotated since). The change is flushed. A batch that a failed flush already
  // cut, or that a checkpoint emptied, needs nothing, unless that cut could not be flushed itself:
  // it fails then with the cut's error, since a power loss may bring the batch back. Waits for a
  // flush in flight and holds off new ones meanwhile. Fails with EngineError::Io when a read,
  // write or flush fails: the batch may then still be replayed.
  Result<void> retract(const WalBatchPlace& batch);

  // Makes batch number `batch` and every batch before it durable: returns at once when a finished
  // flush covered it, waits for a flush in flight, or flushes everything written so far when
  // none is. Fails with EngineError::Io when the flush that was to cover the batch failed (the
  // batch was then cut from the file and never becomes durable).
  Result<void> sync(uint64_t batch);
  // `sync` of the last batch appended so far. A caller that appended without the flag should pass
  // its own batch number instead: after a failed flush, batches appended since by others say
  // nothing about its own.
  Result<void> sync();

  // The records of the live file in file order. Damage ends the list early, with a diagnostic on
  // standard error saying where and why. Whenever the read stops before the end of the file, for
  // whatever reason (a torn last frame or a fragment too), the whole file is first kept in a
  // copy "<path>.corrupt" (replacing an older one), named on standard error after the
  // diagnostic. Fails when the file's size cannot be read, or when that copy cannot be written
  // (the log must then not be emptied). A checksummed record that does not open under the log's
  // key fails the read with the decryption error by default, since a replay must not take it for
  // the end of the log; `EndsTheLog` treats it as damage instead (for readers that only count
  // what they can read). By default, when not one record of the log that carries a document
  // opens under the key, the key is the problem rather than the log: the read fails with
  // `EngineError::Decryption` ("the encryption key does not open the log <path>") and takes no
  // copy.
  enum class Unsealable : uint8_t { Fail, EndsTheLog };
  Result<std::vector<WalEntry>> read_entries(Unsealable unsealable = Unsealable::Fail);
  // `read_entries` without the stamps.
  Result<std::vector<WalOp>> replay();

  // Flushes the live file, renames it to the next rotated name, starts a new empty live file (the
  // spare, recycled, when there is one fit for a log of about the same length) and flushes the
  // folder. Fails with EngineError::Io when any of these fails; after a failed folder
  // flush the rotation stands and every later flush of the log tries the folder again first.
  Result<void> rotate();
  // The checkpoint: empties the live file and flushes it. Fails with EngineError::Io.
  Result<void> truncate();
  // The checkpoint while running: empties the live file as `truncate` does, but keeps its length
  // (see recycling above). The new header and the zero frame header behind it are flushed
  // before anything is appended. A file too short to hold them, or whose salts ran out, is
  // emptied by `truncate`, as is one whose recycling failed. Fails with EngineError::Io.
  Result<void> recycle();
  // Before an opening appends to a log it has not replayed yet: when the frames stop before the
  // end of the live file (a torn last append, damage), keeps the whole file in the copy
  // "<path>.corrupt" the replay would keep, then cuts the file back to where the readable frames
  // end and flushes it, so that what is appended next is read back. Returns whether it cut.
  // Fails with EngineError::Io (nothing is cut when the copy cannot be written).
  Result<bool> cut_damaged_tail();
  // Deletes the rotated files, except that number 0 is emptied (and created when missing) so that
  // the family is still found and the next rotation is numbered 1, then flushes number 0 and the
  // folder. With `keep_spare`, the last rotated file is renamed to the spare instead (replacing
  // an older spare), which the next rotation recycles as the live file once the folder flush made
  // its name durable; without, the spare goes too. The first failure stops and is returned as
  // EngineError::Io.
  Result<void> remove_rotated(bool keep_spare = true);
  // The same for the rotated files `release(number, path)` picks only (number 0, when picked, is
  // emptied; when anything is picked, number 0 is created if missing). Returns how many were
  // picked; nothing is touched when none is.
  Result<size_t> remove_rotated_if(
      const std::function<bool(uint64_t number, const fs::Path& path)>& release);

  const fs::Path& path() const;
  WalHeaderState header_state() const;
  // The format version of the live file's header; kWalVersion for an empty file (its header is
  // written with the first append), 0 for a legacy file.
  uint16_t version() const;
  // Where the live file's frames begin: after its header, if it has one.
  uint64_t frames_start() const;
  // Batches appended since open, and the highest such count known to be on stable storage.
  uint64_t written() const;
  uint64_t synced() const;
  // The number the next rotation will use.
  uint64_t next_rotation() const;
  // The bytes the live file holds as written so far (header included).
  uint64_t live_bytes() const;

 private:
  struct State;
  explicit Wal(std::unique_ptr<State> s);
  // `append_batch`; with `raise`, a file of an older version first takes this version.
  Result<uint64_t> append(std::span<const WalOpRef> ops, bool sync, WalBatchPlace* placed,
                          bool raise);
  std::unique_ptr<State> s_;
};

// "<live>.<n>", in the live file's folder.
fs::Path wal_rotated_path(const fs::Path& live, uint64_t n);

// A rotated file that `Wal::remove_rotated` kept for the next rotation to recycle: "<live>.spare".
// It holds nothing to replay.
inline constexpr std::string_view kWalSpareSuffix = ".spare";
fs::Path wal_spare_path(const fs::Path& live);

// The rotated files of `live` in folder order: every "<live name>.<u64>" entry of its folder (an
// optional '+' then digits). Empty without reading the folder when neither number 0 nor number 1
// exists, and empty when the folder cannot be read.
std::vector<WalRotatedFile> wal_list_rotated(const fs::Path& live);

// The document bytes of the first `max` inserts and updates of the log at `path`, as stored (sealed
// when the log is), in file order, looked for among its first 4 x `max` records only. Reading stops
// quietly at damage or a header of another version.
// Only reads: nothing is created, copied or cut, and no diagnostic is printed. Fails when the file
// cannot be opened or read.
Result<std::vector<std::string>> wal_stored_documents(const fs::Path& path, size_t max);

// One commit mark read back (see the file layout above), with its stamp's sequence number (0 when
// it has none).
struct WalMark {
  uint64_t tx_id = 0;
  uint64_t logs = 0;
  uint64_t settled = 0;
  uint64_t gsn = 0;
  bool operator==(const WalMark&) const = default;
};

// What one log file says of the transactions in it, read without a key (marks are never sealed) up
// to the first damage, as far as a replay would read.
struct WalCommitTrace {
  // The header's version; 0 for a legacy or empty file.
  uint16_t version = 0;
  // The commit marks in file order.
  std::vector<WalMark> marks;
  // Transactions whose last records in the file are followed by no mark of theirs (a revoking
  // mark does not count), with the sequence number of the first of those records (0 unstamped),
  // in file order. A version 2 log marks every transaction it holds, so these were cut short.
  std::vector<std::pair<uint64_t, uint64_t>> unmarked;
};

// The trace of the log at `path`. Only reads: nothing is created, copied or cut, and no diagnostic
// is printed. A missing file, or one of a version this build does not read, holds nothing. Fails
// when the file cannot be opened or read.
Result<WalCommitTrace> wal_read_commit_trace(const fs::Path& path);

// How far the stamps of a log's records reach.
struct WalStampReach {
  // The highest sequence number among the records (0 with none).
  uint64_t last_gsn = 0;
  // Every byte of the file was read as whole frames (checksums only, without a key) and every
  // record carries a stamp: nothing in the file lies beyond `last_gsn`.
  bool all_stamped = false;
};

// The reach of the log at `path`. Only reads, as `wal_read_commit_trace`; a file of a version
// this build does not read reaches nothing known (`all_stamped` false). Fails when the file
// cannot be opened or read.
Result<WalStampReach> wal_read_stamp_reach(const fs::Path& path);

// Where the frames of the log at `path` end: its length, less the zeros written ahead of its
// appends or, in a recycled file, the older frames behind its last append. Only reads, as
// `wal_read_commit_trace`; 0 for a file of a version this build does not read. Fails when the
// file cannot be opened or read.
Result<uint64_t> wal_frames_end(const fs::Path& path);

// The frame of one payload: CRC-32 (xor `salt`), length, payload. The payload must be under
// 4 GiB.
std::string wal_frame(std::string_view payload, uint32_t salt = 0);

// Writes the 8-byte header at offset 0 when `state` is Empty and sets it to Header; does nothing
// in the other states. Fails with EngineError::Io (the state is then unchanged).
Result<void> wal_write_header(fs::File& file, WalHeaderState& state);

}  // namespace talvo
