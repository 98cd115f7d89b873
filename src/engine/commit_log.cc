#include "engine/commit_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "util/bytes.h"
#include "util/thread.h"

namespace talvo {

namespace {

using namespace std::chrono_literals;

constexpr char kMagic[4] = {'T', 'L', 'T', 'X'};
constexpr size_t kHeaderBytes = 8;
constexpr auto kReceiveTimeout = 50ms;
constexpr auto kShutdownWait = 5s;
// Zeros written ahead of the appends: as much as the log holds, within these bounds.
constexpr uint64_t kMinZeroedTail = 4096;
constexpr uint64_t kMaxZeroedTail = uint64_t{1} << 20;

// Reads up to `len` bytes at `offset`, stopping quietly at the end of the file or at a failure.
std::string read_prefix(const fs::File& file, uint64_t offset, uint64_t len) {
  std::string buf(len, '\0');
  size_t got = 0;
  while (got < len) {
    auto n =
        file.read_at(offset + got, std::as_writable_bytes(std::span(buf.data() + got, len - got)));
    if (!n || *n == 0) break;
    got += *n;
  }
  buf.resize(got);
  return buf;
}

// The error every acknowledgement of a failed batch carries.
EngineError persist_error(const EngineError& e) {
  if (const auto* io = e.get_if<EngineError::Io>()) {
    return IoError::with_message(io->error.kind(), "tx_log persist: " + io->error.display());
  }
  return IoError::other("tx_log persist: " + e.display());
}

// Rewrites the whole log with `ids` through the temporary file. On success `state` describes
// the new file (its handle reopened: the old one holds the replaced inode); on failure, or when
// the new file cannot be appended to safely, the next persist rewrites again.
Result<void> rewrite(const fs::Path& log_path, const fs::Path& tmp_path, CommitLogState& state) {
  state.append_at = 0;
  std::vector<uint64_t> sorted(state.ids.begin(), state.ids.end());
  std::sort(sorted.begin(), sorted.end());
  std::string image;
  image.reserve(kHeaderBytes + 8 * sorted.size());
  image.append(kMagic, 4);
  append_le<uint16_t>(image, kCommitLogVersion);
  append_le<uint16_t>(image, 0);
  for (uint64_t id : sorted) append_le<uint64_t>(image, id);
  if (auto r = fs::replace_file(log_path, tmp_path, image); !r)
    return fail(persist_error(r.error()));
  // The rename is done; a folder that cannot be flushed does not undo it, so the persist stands.
  // Appending to a file whose name may still go back at a power loss could lose acknowledged
  // ids, though: the next persist rewrites again.
  if (!fs::sync_dir(fs::parent_dir(log_path))) return {};
  auto reopened = fs::open(log_path, fs::OpenMode::ReadWrite);
  if (!reopened) return {};
  state.file = std::move(*reopened);
  state.append_at = state.zeroed_end = image.size();
  state.last_id = sorted.empty() ? 0 : sorted.back();
  return {};
}

// Appends `added` (ascending, all above the file's last id) after the file's last id, over the
// zeros written ahead, and flushes it when `flush` is set.
// A failed append is cut back, so no id of a failed batch stays behind to be read later; when
// even that fails, the next persist rewrites the file.
Result<void> append(CommitLogState& state, const std::vector<uint64_t>& added, bool flush) {
  std::string bytes;
  bytes.reserve(8 * added.size());
  for (uint64_t id : added) append_le<uint64_t>(bytes, id);
  const uint64_t ahead = std::clamp(state.append_at, kMinZeroedTail, kMaxZeroedTail);
  Result<void> r =
      fs::write_with_zeros_ahead(state.file, state.append_at, bytes, ahead, state.zeroed_end);
  if (r && flush) r = state.file.sync_data();
  if (!r) {
    // Cut back to what was read or persisted before: no id of the batch can come back.
    if (!state.file.set_len(state.append_at) || !state.file.sync_data()) state.append_at = 0;
    state.zeroed_end = state.append_at;
    return fail(persist_error(r.error()));
  }
  state.append_at += bytes.size();
  state.last_id = added.back();
  return {};
}

}  // namespace

EngineError commit_log_gone_error() {
  return EngineError::io_other("tx_log committer thread is gone");
}

Result<CommitLogState> read_commit_log(const fs::Path& db_dir) {
  if (auto r = fs::create_dirs(db_dir); !r) return fail(r.error());
  auto file = fs::open(db_dir / kCommitLogFileName, fs::OpenMode::ReadWriteCreate);
  if (!file) return fail(file.error());
  // A rewrite that did not reach its rename leaves this behind; the log itself is intact.
  (void)fs::remove_if_exists(db_dir / kCommitLogTmpFileName);

  CommitLogState state{std::move(*file), {}};
  auto size = state.file.size();
  if (!size) return fail(size.error());
  uint64_t start = 0;
  if (*size < kHeaderBytes) return state;  // empty, or a headerless file too short for one id
  std::array<std::byte, kHeaderBytes> header;
  if (auto r = state.file.read_exact_at(0, header); !r) return fail(r.error());
  const auto* h = reinterpret_cast<const char*>(header.data());
  if (std::equal(kMagic, kMagic + 4, h)) {
    auto version = load_le<uint16_t>(h + 4);
    if (version != kCommitLogVersion) {
      return fail(EngineError::io_invalid_data(
          fmt::format("unsupported _tx_commit_log format version {}; this binary understands "
                      "version {}",
                      version, kCommitLogVersion)));
    }
    start = kHeaderBytes;
  }
  std::string bytes = read_prefix(state.file, start, *size - start);
  // Every whole id is kept, in whatever order or place a torn write left it: an id reaches the
  // file only once its commit is whole in the logs. Zeros are no id (a torn append leaves the
  // zeros written ahead of it) and are passed over, never taken as the end: dropping the ids
  // after them would drop whole commits.
  state.ids.reserve(bytes.size() / 8);
  for (size_t off = 0; off + 8 <= bytes.size(); off += 8) {
    if (const uint64_t id = load_le<uint64_t>(bytes.data() + off); id != 0) state.ids.insert(id);
  }
  if (start == 0) return state;  // the headerless form is rewritten before anything is added
  // Appends go on only where the file holds ascending ids, then nothing but zeros (written
  // ahead by earlier appends); any other file is rewritten first.
  uint64_t last = 0;
  size_t off = 0;
  for (; off + 8 <= bytes.size(); off += 8) {
    const uint64_t id = load_le<uint64_t>(bytes.data() + off);
    if (id <= last) break;
    last = id;
  }
  const bool zeros_after =
      bytes.size() == *size - start &&
      std::all_of(bytes.begin() + static_cast<ptrdiff_t>(off), bytes.end(),
                  [](char b) { return b == 0; });
  if (zeros_after) {
    state.append_at = start + off;
    state.zeroed_end = *size;
    state.last_id = last;
  }
  return state;
}

// The set and the file, shared by the writer thread and the commits that persist their ids on
// their own thread (`commit_log_append`). `mu` guards everything below it.
struct CommitLogCore {
  CommitLogCore(fs::Path log, CommitLogState s)
      : log_path(std::move(log)),
        tmp_path(fs::parent_dir(log_path) / kCommitLogTmpFileName),
        state(std::move(s)) {}

  const fs::Path log_path;
  const fs::Path tmp_path;
  std::mutex mu;
  CommitLogState state;
  bool closed = false;  // the writer has ended: nothing is persisted any more
};

namespace {

// Persists a change to the set (mu held): `added` (ids new to the set, any order) alone is
// appended when it lies above the file's last id; with `before` (the set before the change,
// which removed ids) or ids below the last, the file is rewritten. A failure puts the set back,
// so that no id whose commit was reported as failed reaches the file with a later change.
Result<void> persist_change(CommitLogCore& core, std::vector<uint64_t>& added,
                            std::optional<CommittedTxIds>& before, bool flush = true) {
  CommitLogState& state = core.state;
  Result<void> outcome;
  if (before) {
    outcome = rewrite(core.log_path, core.tmp_path, state);
  } else if (!added.empty()) {
    std::sort(added.begin(), added.end());
    outcome = state.append_at != 0 && added.front() > state.last_id
                  ? append(state, added, flush)
                  : rewrite(core.log_path, core.tmp_path, state);
  }  // else every id was already held: the file has them all
  if (!outcome) {
    if (before) {
      state.ids = std::move(*before);
    } else {
      for (uint64_t id : added) state.ids.erase(id);
    }
  }
  return outcome;
}

void run_writer(Receiver<CommitLogRequest>& requests, CommitLogCore& core) {
  std::vector<CommitLogRequest> batch;
  batch.reserve(kCommitLogBatch);
  std::vector<Sender<Result<void>>> acks;
  std::vector<std::pair<Sender<CommittedTxIds>, CommittedTxIds>> syncs;
  while (true) {
    auto first = requests.recv_timeout(kReceiveTimeout);
    if (!first) {
      if (first.error() == RecvFail::Closed) break;
      continue;
    }
    batch.clear();
    batch.push_back(std::move(*first));
    while (batch.size() < kCommitLogBatch) {
      auto next = requests.try_recv();
      if (!next) break;  // empty, or closed: the next wait ends the thread
      batch.push_back(std::move(*next));
    }

    acks.clear();
    syncs.clear();
    std::optional<Sender<std::monostate>> shutdown;
    Result<void> outcome;
    {
      std::lock_guard hold(core.mu);
      CommittedTxIds& ids = core.state.ids;
      // The set as it was before the first change of this batch, for a failed persist to put
      // back. Copied only by a batch that removes ids; one that only adds takes its additions
      // back.
      std::optional<CommittedTxIds> before;
      bool changed = false;
      std::vector<uint64_t> added;  // ids new to the set, in arrival order
      auto change = [&](bool removes) {
        changed = true;
        if (removes && !before) {
          before = ids;
          for (uint64_t id : added) before->erase(id);
        }
      };
      // A Sync answers with the set as it stands after the batch.
      std::vector<Sender<CommittedTxIds>> sync_replies;
      for (auto& request : batch) {
        if (shutdown) break;  // everything after a Shutdown is dropped unanswered
        std::visit(
            [&](auto& r) {
              using R = std::decay_t<decltype(r)>;
              if constexpr (std::is_same_v<R, CommitLogRequest::Commit>) {
                change(false);
                if (ids.insert(r.tx_id).second) added.push_back(r.tx_id);
                acks.push_back(std::move(r.reply));
              } else if constexpr (std::is_same_v<R, CommitLogRequest::Remove>) {
                change(true);
                ids.erase(r.tx_id);
                acks.push_back(std::move(r.reply));
              } else if constexpr (std::is_same_v<R, CommitLogRequest::RemoveMany>) {
                change(true);
                for (uint64_t id : r.tx_ids) ids.erase(id);
                acks.push_back(std::move(r.reply));
              } else if constexpr (std::is_same_v<R, CommitLogRequest::Clear>) {
                change(true);
                ids.clear();
                acks.push_back(std::move(r.reply));
              } else if constexpr (std::is_same_v<R, CommitLogRequest::Sync>) {
                sync_replies.push_back(std::move(r.reply));
              } else {
                shutdown = std::move(r.reply);
              }
            },
            request.kind);
      }
      if (changed) outcome = persist_change(core, added, before);
      for (auto& reply : sync_replies) syncs.emplace_back(std::move(reply), ids);
      if (shutdown) {
        core.closed = true;
        core.state.file = fs::File();
      }
    }
    batch.clear();  // drops the requests after a Shutdown: their requesters see a closed reply

    // A requester that has gone away is skipped: its reply send fails, and that is fine.
    for (auto& ack : acks) (void)ack.try_send(outcome);
    for (auto& [sync, ids] : syncs) (void)sync.try_send(std::move(ids));
    if (shutdown) {
      (void)shutdown->try_send(std::monostate{});
      return;
    }
  }
}

// The thread's body: once it ends, nothing is persisted any more, and leaving closes the log's
// handle and, with `requests`, drops every request still queued unanswered.
void writer_thread(Receiver<CommitLogRequest> requests, std::shared_ptr<CommitLogCore> core) {
  run_writer(requests, *core);
  std::lock_guard hold(core->mu);
  core->closed = true;
  core->state.file = fs::File();
}

}  // namespace

void commit_log_writer(Receiver<CommitLogRequest> requests, fs::Path log_path,
                       CommitLogState state) {
  CommitLogCore core(std::move(log_path), std::move(state));
  run_writer(requests, core);
}

CommitLog::CommitLog(Sender<CommitLogRequest> requests, std::shared_ptr<CommitLogCore> core,
                     fs::Path path, std::thread writer)
    : requests_(std::move(requests)),
      core_(std::move(core)),
      path_(std::move(path)),
      writer_(std::move(writer)) {}

CommitLog::CommitLog(CommitLog&& o) noexcept
    : requests_(std::move(o.requests_)), core_(std::move(o.core_)), path_(std::move(o.path_)) {
  std::lock_guard lock(o.writer_mu_);
  writer_ = std::move(o.writer_);
  o.writer_.reset();
}

CommitLog::~CommitLog() {
  commit_log_shutdown(*this);
  requests_.reset();
}

Result<CommitLog> CommitLog::open(const fs::Path& db_dir) {
  auto state = read_commit_log(db_dir);
  if (!state) return fail(state.error());
  fs::Path path = db_dir / kCommitLogFileName;
  auto core = std::make_shared<CommitLogCore>(path, std::move(*state));
  auto [tx, rx] = Channel<CommitLogRequest>::unbounded();
  auto thread = spawn_thread(
      "talvo-tx-commit", [rx = std::make_shared<Receiver<CommitLogRequest>>(std::move(rx)), core] {
        writer_thread(std::move(*rx), core);
      });
  if (!thread) {
    const auto* io = thread.error().get_if<EngineError::Io>();
    return fail(EngineError::io_other("spawn tx_log committer: " +
                                      (io ? io->error.display() : thread.error().display())));
  }
  return CommitLog(std::move(tx), std::move(core), std::move(path), std::move(*thread));
}

Result<void> commit_log_append(CommitLog& log, std::span<const uint64_t> tx_ids, bool flush) {
  if (!log.core_) return fail(commit_log_gone_error());
  CommitLogCore& core = *log.core_;
  std::lock_guard hold(core.mu);
  if (core.closed) return fail(commit_log_gone_error());
  std::vector<uint64_t> added;
  added.reserve(tx_ids.size());
  for (uint64_t id : tx_ids) {
    if (core.state.ids.insert(id).second) added.push_back(id);
  }
  std::optional<CommittedTxIds> before;
  return persist_change(core, added, before, flush);
}

Result<void> commit_log_flush(CommitLog& log) {
  if (!log.core_) return fail(commit_log_gone_error());
  CommitLogCore& core = *log.core_;
  std::lock_guard hold(core.mu);
  if (core.closed) return fail(commit_log_gone_error());
  // A file about to be rewritten was flushed whole when last written; its name may not be.
  if (core.state.append_at == 0) {
    if (auto r = fs::sync_dir(fs::parent_dir(core.log_path)); !r) {
      return fail(persist_error(r.error()));
    }
    return {};
  }
  if (auto r = core.state.file.sync_data(); !r) return fail(persist_error(r.error()));
  return {};
}

Result<Receiver<Result<void>>> submit_commit(CommitLog& log, uint64_t tx_id) {
  auto [reply_tx, reply_rx] = make_reply_channel<Result<void>>();
  if (!log.requests_.send(CommitLogRequest{CommitLogRequest::Commit{tx_id, std::move(reply_tx)}})) {
    return fail(commit_log_gone_error());
  }
  return std::move(reply_rx);
}

Result<void> commit_log_clear(CommitLog& log) {
  auto [reply_tx, reply_rx] = make_reply_channel<Result<void>>();
  if (!log.requests_.send(CommitLogRequest{CommitLogRequest::Clear{std::move(reply_tx)}})) {
    return fail(commit_log_gone_error());
  }
  auto reply = reply_rx.recv();
  if (!reply) return fail(commit_log_gone_error());
  return std::move(*reply);
}

Result<void> commit_log_remove(CommitLog& log, std::span<const uint64_t> tx_ids) {
  auto [reply_tx, reply_rx] = make_reply_channel<Result<void>>();
  CommitLogRequest::RemoveMany remove{{tx_ids.begin(), tx_ids.end()}, std::move(reply_tx)};
  if (!log.requests_.send(CommitLogRequest{std::move(remove)})) {
    return fail(commit_log_gone_error());
  }
  auto reply = reply_rx.recv();
  if (!reply) return fail(commit_log_gone_error());
  return std::move(*reply);
}

Result<CommittedTxIds> commit_log_sync(CommitLog& log) {
  auto [reply_tx, reply_rx] = make_reply_channel<CommittedTxIds>();
  if (!log.requests_.send(CommitLogRequest{CommitLogRequest::Sync{std::move(reply_tx)}})) {
    return fail(commit_log_gone_error());
  }
  auto reply = reply_rx.recv();
  if (!reply) return fail(commit_log_gone_error());
  return std::move(*reply);
}

void commit_log_shutdown(CommitLog& log) {
  std::optional<std::thread> writer;
  {
    std::lock_guard lock(log.writer_mu_);
    writer = std::move(log.writer_);
    log.writer_.reset();
  }
  if (!writer) return;
  auto [reply_tx, reply_rx] = make_reply_channel<std::monostate>();
  // A writer that has already ended refuses the send; it is joined all the same.
  (void)log.requests_.send(CommitLogRequest{CommitLogRequest::Shutdown{std::move(reply_tx)}});
  (void)reply_rx.recv_timeout(kShutdownWait);
  if (writer->joinable()) writer->join();
}

}  // namespace talvo
