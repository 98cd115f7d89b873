// Transaction commit: validation, resolution, logging and application under the engine's write
// gate, then the group flush of the logs, the commit log's write and the finishing of pending
// records.
//
// Group commit in one stage of flushes, led by one of the committing threads. A commit queues
// itself, in commit order, under the write gate. Once the gate is released, the first commit to
// find no leader becomes one: it takes every commit queued so far into a round whose jobs are
// each log they wrote (flushed once). Commits that queue meanwhile take a job still unclaimed, so
// the logs flush side by side; whoever finishes the last job writes the ids of the round's
// commits into the commit log, settles the group, wakes its commits and passes the leadership to
// the first commit queued meanwhile. Rounds run one at a time, so ids reach the commit log in
// commit order, and a commit is acknowledged only with every commit applied before it. On this
// kind of machine wake-ups and hand-offs between threads, not the engine's work, set the cost of
// a commit: one stage of flushes a commit instead of two in a row.
//
// Every log a commit writes ends its batch with a commit mark (storage/wal.h) that says how many
// logs carry the commit's marks. After a crash the opening judges the commits by their marks
// (commit_marks.h): a commit whose marks are all found is committed even when the commit log lost
// its id, and none is replayed after one that did not reach all its logs. So the ids are written
// into the commit log once the logs are flushed, without a flush of their own (unless a commit of
// the group marked no log, the commit log then being its only record): an id on disk always
// names a commit whose logs are whole. A mark also carries the id up to which every commit is
// known whole, so that marks lost later on purpose (a log emptied by a checkpoint, a dropped
// collection) do not make a whole commit look torn; before any of those, the commit log is
// flushed and that id is written into the logs that stay (`write_settled_marks`). A commit that
// fails once its marks may be written gets a revoking mark in its logs, so that no opening takes
// it for a whole one.
//
// A commit writes all its records into the stores (pending) before it applies any write, so a
// store that cannot take them (a full disk) fails the commit while none of it is visible; its
// log batches are then taken back. From the moment a commit applies its writes they are
// visible, although its logs may not be flushed yet. A write outside a transaction into one of
// its collections waits until the commit has finished (its records live) before it logs anything
// (`begin_write`), and so does a checkpoint before it writes any store. A commit that fails after
// that point cannot take its writes back, so it marks the engine failed: every later write is
// refused, so are the reads of the collections it wrote (what they show would never be durable),
// and the shutdown writes nothing that could hold them (no checkpoint, no index file), so the next
// open, which replays only committed ids, shows the database without that transaction.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/commit_marks.h"
#include "engine/engine.h"
#include "engine/tx_commit.h"
#include "engine/tx_resolve.h"
#include "util/file_error.h"
#include "util/thread.h"
#include "util/yield_point.h"

namespace talvo {

// A queued commit. It moves from kQueued through kFlushing (its group's round running) to kDone;
// kLead hands its owner the leadership of the next round. The owner waits on `state` and reads
// `outcome` once it is kDone; the thread that settles it writes `outcome` before it sets kDone
// (under the engine's queue lock).
struct CommitSlot {
  static constexpr uint32_t kQueued = 0;
  static constexpr uint32_t kLead = 1;  // run the round of every queued commit, this one with them
  static constexpr uint32_t kFlushing = 2;
  static constexpr uint32_t kDone = 3;

  uint64_t log_id = 0;
  // The logs to flush and the commit's batch in each; the commit's targets keep them open.
  std::vector<std::pair<Wal*, uint64_t>> batches;
  // Every log that holds the commit's mark, flushed or not.
  std::vector<Wal*> marked;
  Result<void> outcome;
  std::atomic<uint32_t> state{kQueued};
};

// The flushes of one group: each log once, claimed one at a time by the leader and by any commit
// that queues meanwhile; whoever finishes the last one writes the ids and settles the group.
struct LogFlushRound {
  std::vector<std::shared_ptr<CommitSlot>> group;
  std::vector<std::pair<Wal*, uint64_t>> logs;  // set before the round is shared
  bool failed_before = false;                   // the engine had failed when the round began
  std::atomic<size_t> next{0};                  // the next log to claim
  std::atomic<size_t> remaining{0};             // logs not flushed yet
};

namespace {

CommitSeams g_seams;

// One written collection of a commit: its writes in resolution order, where they went in its log
// and the records its store must finish.
struct CommitTarget {
  std::string name;
  std::shared_ptr<Collection> c;
  std::vector<PreparedWrite> writes;
  uint64_t batch = 0;   // the log batch holding the writes; 0 when nothing was logged
  WalBatchPlace place;  // where that batch lies in the log
  WriteJournal journal;
  std::optional<PendingCommit> pending;
};

// The change event of one write.
ChangeEvent change_event(uint64_t tx_id, const std::string& collection, const PreparedWrite& w) {
  ChangeEvent e{.tx_id = tx_id,
                .collection = collection,
                .document = std::nullopt,
                .seq = 0,
                .doc_id = w.doc_id,
                .op = ChangeOp::Insert};
  if (w.is_delete) {
    e.op = ChangeOp::Delete;
    e.document = w.old_document;
  } else {
    e.op = w.old_document ? ChangeOp::Update : ChangeOp::Insert;
    e.document = w.new_document;
  }
  return e;
}

// ---- Steps of a commit, in the order `commit_transaction` runs them ---------------------------

// Opens every collection the transaction touched, read or written, in ascending name order.
Result<CommitHandles> open_touched_collections(Engine& engine, const std::set<std::string>& names) {
  CommitHandles handles;
  for (const std::string& name : names) {
    auto c = engine.get_or_open_collection(name);
    if (!c) return fail(c.error());
    handles.emplace(name, std::move(*c));
  }
  return handles;
}

// The read set: each document read must still have the "_version" the transaction saw.
Result<void> validate_reads(const std::vector<TxRead>& reads, const CommitHandles& handles) {
  for (const TxRead& read : reads) {
    const auto it = handles.find(read.collection);
    if (it == handles.end()) return fail(EngineError::CollectionNotFound{read.collection});
    const uint64_t found = doc_version(*it->second, read.doc_id);
    if (found != read.version) {
      return fail(EngineError::TxConflict{read.collection, read.doc_id, read.version, found});
    }
  }
  return {};
}

// The queued writes resolved against the data as it stands, as one list in name order: logging,
// application and flushing all walk it the same way.
// Pipeline-style updates among them run under the query memory budget, as outside a transaction.
Result<std::vector<CommitTarget>> resolve_targets(uint64_t tx_id, std::vector<TxOp> ops,
                                                  const CommitHandles& handles,
                                                  uint64_t budget_bytes) {
  CommitOverlay overlay;
  MemoryBudget budget(budget_bytes);
  auto resolved = resolve_queued_writes(tx_id, std::move(ops), handles, overlay, &budget);
  if (!resolved) return fail(resolved.error());
  std::vector<CommitTarget> targets;
  targets.reserve(resolved->size());
  for (const auto& [name, c] : handles) {
    const auto it = resolved->find(name);
    if (it == resolved->end()) continue;
    targets.push_back(CommitTarget{name, c, std::move(it->second), 0, {}, {}, {}});
  }
  return targets;
}

// The write gate of each written collection, shared: index builds wait from here.
std::vector<std::shared_lock<std::shared_mutex>> share_collection_gates(
    std::vector<CommitTarget>& targets) {
  std::vector<std::shared_lock<std::shared_mutex>> gates;
  gates.reserve(targets.size());
  for (CommitTarget& t : targets) gates.push_back(t.c->share_write_gate());
  return gates;
}

// Whether a commit logs writes of this target, and so marks its batch there. A log that is never
// flushed is marked too: a replay must find every commit's mark behind its records.
bool marks_log(const CommitTarget& t) { return t.c->wal() != nullptr && !t.writes.empty(); }

// Takes back the batches already logged for a commit that fails before it is applied
// (`Wal::retract`): left there, their marks would make this commit look torn, and an opening
// replays no commit after a torn one. Sets `*take_back_failed` when one of them cannot be taken
// back: the engine must then take no more writes.
void take_back_batches(const std::vector<CommitTarget>& targets, bool* take_back_failed) {
  for (const CommitTarget& t : targets) {
    Wal* wal = t.c->wal();
    if (wal == nullptr || t.batch == 0) continue;
    if (auto r = wal->retract(t.place); !r) {
      std::fprintf(stderr,
                   "[talvo] a refused commit could not be taken back from %s: %s; no more "
                   "writes are taken\n",
                   wal->path().c_str(), r.error().display().c_str());
      *take_back_failed = true;
    }
  }
}

// The log of each written collection, one batch each, not flushed yet. The records carry the
// commit's log id, not the transaction id: transactions begin in one order and commit in another,
// and ids in commit order let the commit log append them. Each batch ends with the commit's mark;
// `settled` is the id up to which every commit is whole. When one log refuses its batch, the
// batches already in the others are taken back (`take_back_batches`).
Result<void> log_targets(std::vector<CommitTarget>& targets, uint64_t log_id, uint64_t settled,
                         bool* take_back_failed) {
  const auto marked =
      static_cast<uint64_t>(std::count_if(targets.begin(), targets.end(), marks_log));
  for (CommitTarget& t : targets) {
    Wal* wal = t.c->wal();
    if (wal == nullptr) continue;
    std::vector<WalOp> log;
    log.reserve(t.writes.size() + 1);
    for (const PreparedWrite& w : t.writes) {
      log.push_back(w.wal_op());
      log.back().tx_id = log_id;
    }
    if (marks_log(t)) log.push_back(WalOp::mark(log_id, marked, settled));
    auto batch = wal->append_batch(log, false, &t.place);
    if (!batch) {
      take_back_batches(targets, take_back_failed);
      return fail(name_file(batch.error(), wal->path()));
    }
    t.batch = *batch;
  }
  return {};
}

// Every record of the commit written to its store before any write is applied: a store that
// cannot take one (a full disk) fails the commit while nothing of it is visible. From here to
// the finish each store holds the commit pending, so that no compaction swaps its file meanwhile.
Result<void> stage_targets(std::vector<CommitTarget>& targets) {
  for (CommitTarget& t : targets) {
    t.pending.emplace(*t.c);
    if (auto r = t.c->stage_commit_writes(t.writes); !r) return r;
  }
  return {};
}

// The change events of every write, in application order.
std::vector<ChangeEvent> change_events(uint64_t tx_id, const std::vector<CommitTarget>& targets) {
  std::vector<ChangeEvent> events;
  for (const CommitTarget& t : targets) {
    for (const PreparedWrite& w : t.writes) events.push_back(change_event(tx_id, t.name, w));
  }
  return events;
}

// Application: visible from here on. New disk-first records stay pending until the commit log
// holds the id, and compaction leaves the store alone meanwhile. Each collection notes the commit,
// so that the writes that follow it there wait for it. Fails when a store refused a staged write
// (every other write is applied all the same): the commit must then fail.
Result<void> apply_targets(std::vector<CommitTarget>& targets, uint64_t log_id) {
  Result<void> out;
  for (CommitTarget& t : targets) {
    yield_point("commit.apply_target");
    t.c->note_commit(log_id);
    if (auto r = t.c->apply_commit_writes(t.writes, t.journal); !r && out) out = r;
  }
  return out;
}

// A commit that applied its writes failed: what memory shows of them will never be durable, so
// nothing reads those collections again until the database is reopened.
void refuse_target_reads(std::vector<CommitTarget>& targets) {
  for (CommitTarget& t : targets) t.c->refuse_reads();
}

// Once the commit log holds the id: the pending records go live.
void finish_targets(std::vector<CommitTarget>& targets) {
  for (CommitTarget& t : targets) {
    yield_point("commit.finish_target");
    t.c->finish_commit(t.journal);
    t.pending.reset();
  }
}

// Marks each failed commit revoked in every log it marked, flushed, so that an opening never
// takes it for a whole commit should all its marks have reached the disk. The logs are failing
// already: what cannot be written is left, and said, since the next open may then find such a
// commit whole and replay it.
void revoke_commit_marks(std::span<const CommitSlot* const> failed) {
  std::vector<std::pair<Wal*, std::vector<WalOp>>> per_log;
  for (const CommitSlot* slot : failed) {
    for (Wal* wal : slot->marked) {
      auto it = std::find_if(per_log.begin(), per_log.end(),
                             [wal = wal](const auto& l) { return l.first == wal; });
      if (it == per_log.end()) it = per_log.insert(per_log.end(), {wal, {}});
      it->second.push_back(WalOp::mark(slot->log_id, kCommitMarkRevoked, 0));
    }
  }
  for (const auto& [wal, marks] : per_log) {
    if (auto r = wal->append_batch(marks, true); !r) {
      std::fprintf(stderr,
                   "[talvo] failed commits could not be marked revoked in %s: %s; if none of "
                   "their logs holds that mark, the next open replays those whose logs hold "
                   "them whole\n",
                   wal->path().c_str(), r.error().display().c_str());
    }
  }
}

}  // namespace

void set_commit_seams_for_testing(CommitSeams seams) { g_seams = std::move(seams); }

Result<void> Engine::check_writable() const {
  if (commit_failed_.load(std::memory_order_seq_cst)) {
    return fail(EngineError::io_other(kCommitFailedMessage));
  }
  return {};
}

bool Engine::commits_finished_to_locked(uint64_t id) const {
  return unfinished_commits_.empty() || *unfinished_commits_.begin() > id;
}

void Engine::wait_commits_finished(uint64_t id) {
  std::unique_lock lock(commit_queue_mu_);
  const auto done = [&] {
    return commits_finished_to_locked(id) || commit_failed_.load(std::memory_order_seq_cst);
  };
  if (done()) return;
  if (g_seams.waits_for_finish) {
    lock.unlock();
    g_seams.waits_for_finish();
    lock.lock();
  }
  commit_progress_signal_.wait(lock, done);
}

void Engine::note_commit_finished(uint64_t id) {
  {
    std::lock_guard hold(commit_queue_mu_);
    unfinished_commits_.erase(id);
  }
  commit_progress_signal_.notify_all();
}

Result<Engine::WriteAccess> Engine::begin_write(std::string_view name) {
  if (auto r = check_writable(); !r) return fail(r.error());
  const auto finished_to = [this](uint64_t id) {
    std::lock_guard hold(commit_queue_mu_);
    return commits_finished_to_locked(id);
  };
  for (bool waited = false;;) {
    auto c = get_or_open_collection(name);
    if (!c) return fail(c.error());
    std::shared_lock gate(write_gate_);
    yield_point("write.gate_taken");
    if (lookup_open(name) != *c) continue;  // dropped meanwhile
    // A commit applied here and not yet acknowledged may still fail, or be cut by a power loss:
    // a write logged after it would carry its effects into a log where no replay can tell them
    // from the commit's. Once settled, its records stay pending until it finishes, and a delete
    // or replacement of one of them would be undone by the finish. So the write waits for the
    // finish: first without the gate, so that the commits that would help flush its round can
    // still apply; once more, if another one applied meanwhile, with the gate held, so that no
    // stream of commits holds the write off for ever (a finish never takes the gate).
    const uint64_t id = (*c)->last_commit_id();
    if (id != 0 && !finished_to(id)) {
      if (!waited) {
        gate.unlock();
        wait_commits_finished(id);
        yield_point("write.waited");
        waited = true;
        continue;
      }
      wait_commits_finished(id);
    }
    // Again under the gate: a commit that fails after applying sets the mark only after it let
    // the gate go.
    if (auto r = check_writable(); !r) return fail(r.error());
    if (auto r = (*c)->check_writes_taken(); !r) return fail(r.error());
    return WriteAccess{std::move(*c), std::move(gate)};
  }
}

Result<void> Engine::commit_and_release_locks(uint64_t tx_id) {
  Result<void> r = commit_transaction(tx_id);
  doc_locks_->release_tx_locks(tx_id);
  return r;
}

Result<TxCommitInput> Engine::take_transaction_for_commit(uint64_t tx_id) {
  // The transaction leaves the table, whatever follows.
  std::shared_ptr<Transaction> tx;
  {
    std::unique_lock lock(transactions_mu_);
    auto node = transactions_.extract(tx_id);
    if (node) tx = std::move(node.mapped());
  }
  if (!tx) {
    std::lock_guard expired(expired_tx_ids_mu_);
    if (expired_tx_ids_.contains(tx_id)) return fail(EngineError::TxExpired{tx_id});
    return fail(EngineError::TxNotFound{tx_id});
  }
  TxCommitInput in;
  Transaction::Clock::time_point last_activity;
  {
    std::lock_guard hold(tx->mu);
    in.ops = std::move(tx->ops);
    in.reads = std::move(tx->reads);
    in.collections = std::move(tx->collections);
    last_activity = tx->last_activity;
  }
  if (tx_idle_past(tx_now() - last_activity, tx_max_idle_ms_)) {
    remember_finished_tx(tx_id);
    return fail(EngineError::TxExpired{tx_id});
  }
  return in;
}

Result<void> Engine::persist_commit_log_ids(std::span<const uint64_t> log_ids, bool flush) {
  if (!commit_log_) return fail(commit_log_gone_error());
  if (g_seams.persist) return g_seams.persist(*commit_log_, log_ids);
  return commit_log_append(*commit_log_, log_ids, flush);
}

void Engine::start_log_flush(const CommitSlot* self) {
  auto round = std::make_shared<LogFlushRound>();
  {
    std::lock_guard hold(commit_queue_mu_);
    round->group.swap(commit_queue_);
    // After a failure nothing more is flushed or persisted: every commit of the round fails.
    round->failed_before = commit_failed_.load(std::memory_order_seq_cst);
    if (!round->failed_before) {
      // Each written log once, up to the group's last batch in it.
      auto& logs = round->logs;
      for (const auto& slot : round->group) {
        slot->state.store(CommitSlot::kFlushing);
        for (const auto& [wal, batch] : slot->batches) {
          auto it =
              std::find_if(logs.begin(), logs.end(), [&](const auto& l) { return l.first == wal; });
          if (it == logs.end()) {
            logs.emplace_back(wal, batch);
          } else {
            it->second = std::max(it->second, batch);
          }
        }
      }
      round->remaining.store(logs.size());
      if (!logs.empty()) log_flush_round_ = round;
    }
  }
  if (round->failed_before || round->logs.empty()) {
    finish_log_flush(*round, self);
    return;
  }
  help_log_flush(*round, self);
}

void Engine::help_log_flush(LogFlushRound& round, const CommitSlot* self) {
  while (true) {
    const size_t i = round.next.fetch_add(1);
    if (i >= round.logs.size()) return;
    // A failure cuts the batches it was to cover, which each commit's own check then finds.
    yield_point("commit.log_flush");
    (void)round.logs[i].first->sync(round.logs[i].second);
    if (round.remaining.fetch_sub(1) == 1) {
      finish_log_flush(round, self);
      return;
    }
  }
}

void Engine::finish_log_flush(LogFlushRound& round, const CommitSlot* self) {
  // In commit order. A commit behind one that failed may have built on that one's writes: it
  // fails too. Only the ids of the commits before the first failure go into the commit log; each
  // failed commit's logs get its revoking mark, and where even that cannot be written, a log that
  // a failed flush cut back lacks the commit's mark, which keeps the next open from replaying it.
  bool failed = round.failed_before;
  std::vector<const CommitSlot*> failed_slots;
  std::vector<uint64_t> ids;
  bool flush_ids = false;  // a commit marked no log: the commit log is its only record
  for (const auto& slot : round.group) {
    if (failed) {
      slot->outcome = fail(EngineError::io_other(kCommitFailedMessage));
      failed_slots.push_back(slot.get());
      continue;
    }
    for (const auto& [wal, batch] : slot->batches) {
      if (auto r = wal->sync(batch); !r) {
        slot->outcome = fail(name_file(r.error(), wal->path()));
        break;
      }
    }
    if (!slot->outcome) {
      failed = true;
      failed_slots.push_back(slot.get());
      continue;
    }
    ids.push_back(slot->log_id);
    if (slot->batches.empty()) flush_ids = true;
  }
  // Written once every log of the round is flushed, so an id the disk holds names a commit whose
  // logs are whole. A failed write takes the ids back out: those commits fail too.
  if (!ids.empty()) {
    if (auto r = persist_commit_log_ids(ids, flush_ids); !r) {
      for (const auto& slot : round.group) {
        if (!slot->outcome) continue;
        slot->outcome = r;
        failed_slots.push_back(slot.get());
      }
      std::sort(failed_slots.begin(), failed_slots.end(),
                [](const CommitSlot* a, const CommitSlot* b) { return a->log_id < b->log_id; });
      failed = true;
      ids.clear();
    }
  }
  yield_point("commit.ids_persisted");
  if (!ids.empty()) settled_log_id_.store(ids.back(), std::memory_order_seq_cst);
  yield_point("commit.settled_id_stored");
  if (failed) {
    commit_failed_.store(true, std::memory_order_seq_cst);
    revoke_commit_marks(failed_slots);
  }
  std::shared_ptr<CommitSlot> next;
  {
    std::lock_guard hold(commit_queue_mu_);
    for (const auto& slot : round.group) slot->state.store(CommitSlot::kDone);
    commits_settled_ += round.group.size();
    log_flush_round_.reset();
    if (commit_queue_.empty()) {
      log_flush_leader_ = false;
    } else {
      next = commit_queue_.front();
      next->state.store(CommitSlot::kLead);
    }
  }
  yield_point("commit.group_settled");
  // The next leader first: the commits queued meanwhile wait on it. The slots are held here, so
  // a woken owner leaving with its own does not free what is notified.
  if (next && next.get() != self) wake_one(next->state);
  for (const auto& slot : round.group) {
    if (slot.get() != self) wake_one(slot->state);
  }
  commit_progress_signal_.notify_all();
}

Result<void> Engine::await_commit_group(const std::shared_ptr<CommitSlot>& slot) {
  std::shared_ptr<LogFlushRound> round;
  {
    std::lock_guard hold(commit_queue_mu_);
    if (slot->state.load() == CommitSlot::kQueued) {
      if (!log_flush_leader_) {
        log_flush_leader_ = true;
        slot->state.store(CommitSlot::kLead);
      } else {
        round = log_flush_round_;
      }
    }
  }
  // Rather than sleep at once, a commit that finds a round under way takes a job of it still
  // unclaimed: the files of one group then flush side by side.
  if (round) help_log_flush(*round, slot.get());
  while (true) {
    const uint32_t state = slot->state.load();
    switch (state) {
      case CommitSlot::kDone:
        return std::move(slot->outcome);
      case CommitSlot::kLead:
        start_log_flush(slot.get());  // runs this slot's round with the rest of the queue
        break;
      default:
        sleep_while_equal(slot->state, state);
    }
  }
}

Result<void> Engine::write_settled_marks(std::span<const std::shared_ptr<Collection>> collections) {
  const uint64_t settled = settled_log_id_.load(std::memory_order_seq_cst);
  if (settled == 0) return {};  // no commit marked a log
  // The ids of the commits whose marks go are then on stable storage in the commit log.
  if (!commit_log_) return fail(commit_log_gone_error());
  if (auto r = commit_log_flush(*commit_log_); !r) return r;
  yield_point("commit.settled_marks");
  const std::vector<WalOp> mark{WalOp::mark(0, 0, settled)};
  for (const auto& c : collections) {
    Wal* wal = c->wal();
    if (wal == nullptr) continue;
    if (auto r = wal->append_batch(mark, true); !r) return fail(name_file(r.error(), wal->path()));
  }
  return {};
}

Result<void> Engine::commit_transaction(uint64_t tx_id) {
  auto in = take_transaction_for_commit(tx_id);
  if (!in) return fail(in.error());
  if (auto r = check_writable(); !r) return r;
  auto handles = open_touched_collections(*this, in->collections);
  if (!handles) return fail(handles.error());
  if (g_seams.before_gate) g_seams.before_gate(tx_id);

  // Nothing else writes from here to the end of the application.
  std::unique_lock gate(write_gate_);
  yield_point("commit.gate_taken");
  if (auto r = check_writable(); !r) return r;
  // A drop that took the gate first removed the files of a collection opened above: the commit
  // goes to the collection its name opens now (its reads then find nothing they saw), never to
  // the removed files, whose log no replay reads.
  for (auto& [name, c] : *handles) {
    if (lookup_open(name) == c) continue;
    auto now = get_or_open_collection(name);
    if (!now) return fail(now.error());
    c = std::move(*now);
  }
  if (auto r = validate_reads(in->reads, *handles); !r) return r;
  auto resolved = resolve_targets(tx_id, std::move(in->ops), *handles, query_memory_bytes());
  if (!resolved) return fail(resolved.error());
  std::vector<CommitTarget>& targets = *resolved;
  for (const CommitTarget& t : targets) {
    if (auto r = t.c->check_writes_taken(); !r) return r;
  }
  auto collection_gates = share_collection_gates(targets);
  const uint64_t log_id = next_commit_log_id_++;
  bool take_back_failed = false;
  if (auto r = log_targets(targets, log_id, settled_log_id_.load(), &take_back_failed); !r) {
    if (take_back_failed) commit_failed_.store(true, std::memory_order_seq_cst);
    return r;
  }
  if (auto r = stage_targets(targets); !r) {
    take_back_batches(targets, &take_back_failed);
    if (take_back_failed) commit_failed_.store(true, std::memory_order_seq_cst);
    return r;
  }
  std::vector<ChangeEvent> events;
  if (change_hub_->subscriber_count() != 0) events = change_events(tx_id, targets);
  if (auto r = apply_targets(targets, log_id); !r) {
    // Applied in part: it must never become durable. Set before the commit queues, so the round
    // that takes it fails it and revokes its marks.
    std::fprintf(stderr, "[talvo] a transaction commit could not apply its writes: %s\n",
                 r.error().display().c_str());
    commit_failed_.store(true, std::memory_order_seq_cst);
    refuse_target_reads(targets);
  }
  yield_point("commit.applied");

  // Queued before the gate goes, so the queue follows the order of application. A log that is
  // never flushed is not waited for.
  collection_gates.clear();
  auto slot = std::make_shared<CommitSlot>();
  slot->log_id = log_id;
  for (const CommitTarget& t : targets) {
    Wal* wal = t.c->wal();
    if (wal == nullptr || t.batch == 0) continue;
    slot->marked.push_back(wal);
    if (!t.c->wal_no_sync()) slot->batches.emplace_back(wal, t.batch);
  }
  {
    std::lock_guard hold(commit_queue_mu_);
    commit_queue_.push_back(slot);
    ++commits_queued_;
    unfinished_commits_.insert(log_id);
    last_queued_log_id_ = log_id;
  }
  // Whatever happens from here, the commit ends as finished for those waiting on it once this
  // call returns: its records live, or the engine marked failed.
  struct FinishNote {
    Engine& engine;
    uint64_t id;
    ~FinishNote() { engine.note_commit_finished(id); }
  } finish_note{*this, log_id};
  gate.unlock();
  yield_point("commit.gate_released");
  doc_locks_->release_tx_locks(tx_id);

  if (g_seams.queued) g_seams.queued(tx_id);
  if (auto r = await_commit_group(slot); !r) {
    yield_point("commit.failed");
    // Applied writes that must never become durable: every later write is refused, and every
    // read of what they wrote.
    commit_failed_.store(true, std::memory_order_seq_cst);
    refuse_target_reads(targets);
    // Only now may compaction see the stores without this commit pending.
    for (CommitTarget& t : targets) t.pending.reset();
    return r;
  }

  yield_point("commit.settled");
  if (g_seams.settled) g_seams.settled(tx_id);
  finish_targets(targets);
  yield_point("commit.finished");
  for (ChangeEvent& e : events) change_hub_->publish(std::move(e));
  return {};
}

}  // namespace talvo
