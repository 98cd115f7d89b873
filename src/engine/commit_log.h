// The transaction commit log: the durable set of committed transaction ids in "_tx_commit_log".
//
// A transaction's writes reach the collections' logs tagged with its id before it is known to be
// committed; a collection's log replay applies a tagged write only when the id is in this set.
// The set and the file sit behind one lock. One thread, "talvo-tx-commit", serves
// `CommitLogRequest`s sent through the engine's `CommitLog` handle, each with its own one-slot
// reply channel; it takes requests in batches of up to 512 and writes the file at most once per
// batch, so concurrent requesters share one write and one flush. A transaction commit instead
// persists its group's ids on its own thread (`commit_log_append`): a hand-off to the thread and
// back would cost two wake-ups per commit on top of the flush.
//
// File ("_tx_commit_log", little-endian): "TLTX", u16 version 1, u16 reserved 0, then the ids as
// u64 in ascending order. A file without the magic is the older headerless form (ids from byte
// 0): read, never written. A batch that only adds ids above the file's last one appends them at
// the end with one flush; any other change (a removal, a clear, an id below the last, a file
// not in that shape) rewrites the whole file through "_tx_commit_log.tmp". Commits hand over
// ids in commit order, so appending is the rule and a commit's cost does not grow with the ids
// held. An append cut short by a crash leaves a torn tail: a part of an id, zeros (0 is never an
// id; it is what a file extended without its data reads, and what the zeros written ahead of
// the appends hold), or whole ids out of order. Ids are written only once their commits are
// whole in the logs, so both readers keep every whole id other than 0, wherever it stands, and
// drop only the part of an id; the writer rewrites any file that is not the header, ascending
// ids and zeros before it appends again.
//
// Concurrency: the `CommitLog` functions may be called from any thread at once; the writer and
// `commit_log_append` touch the set and the file only under the lock. Requests are handled
// strictly in arrival order.
#pragma once

#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "error.h"
#include "util/channel.h"
#include "util/fs.h"

namespace talvo {

// A set of committed transaction ids.
using CommittedTxIds = std::unordered_set<uint64_t>;

inline constexpr char kCommitLogFileName[] = "_tx_commit_log";
inline constexpr char kCommitLogTmpFileName[] = "_tx_commit_log.tmp";
inline constexpr uint16_t kCommitLogVersion = 1;
// Requests handled, and acknowledged by one persist, per batch at most.
inline constexpr size_t kCommitLogBatch = 512;

// One request to the writer; every kind carries the sending end of its own reply channel.
struct CommitLogRequest {
  // Adds `tx_id`; answered after the batch is persisted.
  struct Commit {
    uint64_t tx_id;
    Sender<Result<void>> reply;
  };
  // Removes `tx_id` when present; answered after the batch is persisted.
  struct Remove {
    uint64_t tx_id;
    Sender<Result<void>> reply;
  };
  struct RemoveMany {
    std::vector<uint64_t> tx_ids;
    Sender<Result<void>> reply;
  };
  // Empties the set; answered after the batch is persisted.
  struct Clear {
    Sender<Result<void>> reply;
  };
  // Answered with a copy of the set as it stands after the batch.
  struct Sync {
    Sender<CommittedTxIds> reply;
  };
  // Ends the batch here and stops the writer after it; requests after it in the batch are
  // dropped unanswered. Acknowledged last of all.
  struct Shutdown {
    Sender<std::monostate> reply;
  };

  std::variant<Commit, Remove, RemoveMany, Clear, Sync, Shutdown> kind;
};

// What `read_commit_log` finds at open: the set, and the log's handle that the writer keeps open
// until it ends.
struct CommitLogState {
  fs::File file;
  CommittedTxIds ids;
  // Where the next appended id goes, when the file is exactly the header and ascending ids
  // (durably named), then zero bytes; 0 when the next persist must rewrite it.
  uint64_t append_at = 0;
  uint64_t last_id = 0;  // the file's highest id, 0 with none
  // The file's length: from `append_at` to here it holds zeros, written ahead so that an append
  // overwrites them in place and its flush has no file length to record.
  uint64_t zeroed_end = 0;
};

// Creates `db_dir` (and its parents) when missing, opens or creates "_tx_commit_log", removes a
// leftover "_tx_commit_log.tmp" and reads the set. Files of 0 to 7 bytes give an empty set; ids
// that cannot be read (a short or failing read) are left out, and so is 0 in either form (a torn
// append, or the zeros that appends write ahead of them); every other whole id is kept, in any
// order. Fails with the `Io` variant when
// the folder or the file cannot be made or opened or the header cannot be read, and with an
// invalid-data `Io` error when the header has the magic and another version.
Result<CommitLogState> read_commit_log(const fs::Path& db_dir);

// The writer's body: serves requests from `requests` until a `Shutdown` or until every sender is
// gone and the channel is empty. `log_path` is "_tx_commit_log"; `state` what
// `read_commit_log` gave. Runs on the calling thread.
void commit_log_writer(Receiver<CommitLogRequest> requests, fs::Path log_path,
                       CommitLogState state);

struct CommitLogCore;

// The engine's handle on the writer thread. Movable only while no other thread uses it;
// destroying it runs `commit_log_shutdown`.
class CommitLog {
 public:
  // Reads the log under `db_dir` (see `read_commit_log`) and starts "talvo-tx-commit" on it.
  // Fails as `read_commit_log`, or with an `Io` error "spawn tx_log committer: …" when the thread
  // cannot start.
  static Result<CommitLog> open(const fs::Path& db_dir);

  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;
  CommitLog(CommitLog&& o) noexcept;
  CommitLog& operator=(CommitLog&&) = delete;
  ~CommitLog();

  const fs::Path& path() const { return path_; }

 private:
  friend Result<Receiver<Result<void>>> submit_commit(CommitLog& log, uint64_t tx_id);
  friend Result<void> commit_log_append(CommitLog& log, std::span<const uint64_t> tx_ids,
                                       bool flush);
  friend Result<void> commit_log_flush(CommitLog& log);
  friend Result<void> commit_log_clear(CommitLog& log);
  friend Result<void> commit_log_remove(CommitLog& log, std::span<const uint64_t> tx_ids);
  friend Result<CommittedTxIds> commit_log_sync(CommitLog& log);
  friend void commit_log_shutdown(CommitLog& log);

  CommitLog(Sender<CommitLogRequest> requests, std::shared_ptr<CommitLogCore> core, fs::Path path,
            std::thread writer);

  Sender<CommitLogRequest> requests_;
  std::shared_ptr<CommitLogCore> core_;  // shared with the writer thread
  fs::Path path_;
  std::mutex writer_mu_;
  std::optional<std::thread> writer_;
};

// Sends `Commit` for `tx_id` and returns, without waiting, the receiving end of its reply: success
// or the batch's persist error; a reply channel closed without a reply means the writer ended
// before answering. Fails with `commit_log_gone_error` when the writer has ended.
Result<Receiver<Result<void>>> submit_commit(CommitLog& log, uint64_t tx_id);

// Adds `tx_ids` to the set and persists them on the calling thread, as a batch of `Commit`
// requests would: appended with one flush when all lie above the file's last id, the file
// rewritten otherwise. Without `flush` an append is only written: the caller has another record
// of the ids until `commit_log_flush` (a rewrite is always flushed). Fails with the persist error
// (the ids are then taken back out of the set), or with `commit_log_gone_error` once the writer
// has ended.
Result<void> commit_log_append(CommitLog& log, std::span<const uint64_t> tx_ids,
                               bool flush = true);

// Flushes ids appended without a flush. Fails with the persist error, or with
// `commit_log_gone_error` once the writer has ended.
Result<void> commit_log_flush(CommitLog& log);

// Sends `Clear` and waits, without a time limit, for its reply, which it returns. Fails with
// `commit_log_gone_error` when the writer has ended or drops the request.
Result<void> commit_log_clear(CommitLog& log);

// Sends `RemoveMany` with `tx_ids` and waits, without a time limit, for its reply, which it
// returns. Fails with `commit_log_gone_error` when the writer has ended or drops the request.
Result<void> commit_log_remove(CommitLog& log, std::span<const uint64_t> tx_ids);

// Sends `Sync` and waits, without a time limit, for the set. Fails with `commit_log_gone_error`
// when the writer has ended or drops the request.
Result<CommittedTxIds> commit_log_sync(CommitLog& log);

// Stops the writer: sends one `Shutdown`, waits at most 5 seconds for its acknowledgement, then
// joins the thread. A second call does nothing. Always succeeds.
void commit_log_shutdown(CommitLog& log);

// "io error: tx_log committer thread is gone".
EngineError commit_log_gone_error();

}  // namespace talvo
