// Transaction commit: validation, resolution, logging and application under the engine's write
// gate, then the flush, the commit log in ticket order and the finishing of pending records.
//
// From the moment a commit applies its writes they are visible, although the commit log does not
// hold its id yet. A commit that fails after that point cannot take them back, so it marks the
// engine failed: every later write is refused and the shutdown writes nothing that could hold
// them (no checkpoint, no index file), so the next open, which replays only committed ids, shows
// the database without that transaction.
#include "engine/tx_commit.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/tx_resolve.h"
#include "util/file_error.h"

namespace talvo {

namespace {

CommitSeams g_seams;

// One written collection of a commit: its writes in resolution order, where they went in its log
// and the records its store must finish.
struct CommitTarget {
  std::string name;
  std::shared_ptr<Collection> c;
  std::vector<PreparedWrite> writes;
  uint64_t batch = 0;  // the log batch holding the writes; 0 when nothing was logged
  WriteJournal journal;
  std::optional<PendingCommit> pending;
};

// Passes the commit turn on exactly once: `take` waits for the ticket's turn, runs its step and
// passes it on; a commit that never took its turn passes it on when this goes, so a later commit
// and the shutdown never wait for one that gave up.
class CommitTurn {
 public:
  CommitTurn(std::mutex& lock, uint64_t& turn, std::condition_variable& signal, uint64_t ticket)
      : lock_(lock), turn_(turn), signal_(signal), ticket_(ticket) {}
  CommitTurn(const CommitTurn&) = delete;
  CommitTurn& operator=(const CommitTurn&) = delete;
  ~CommitTurn() {
    if (!passed_) take([] {});
  }

  template <class F>
  void take(F&& step) {
    {
      std::unique_lock hold(lock_);
      signal_.wait(hold, [&] { return turn_ == ticket_; });
      step();
      turn_ = ticket_ + 1;
      passed_ = true;
    }
    signal_.notify_all();
  }

 private:
  std::mutex& lock_;
  uint64_t& turn_;
  std::condition_variable& signal_;
  const uint64_t ticket_;
  bool passed_ = false;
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
Result<CommitHandles> open_touched_collections(Engine& engine,
                                               const std::set<std::string>& names) {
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
Result<std::vector<CommitTarget>> resolve_targets(uint64_t tx_id, std::vector<TxOp> ops,
                                                  const CommitHandles& handles) {
  CommitOverlay overlay;
  auto resolved = resolve_queued_writes(tx_id, std::move(ops), handles, overlay);
  if (!resolved) return fail(resolved.error());
  std::vector<CommitTarget> targets;
  targets.reserve(resolved->size());
  for (const auto& [name, c] : handles) {
    const auto it = resolved->find(name);
    if (it == resolved->end()) continue;
    targets.push_back(CommitTarget{name, c, std::move(it->second), 0, {}, {}});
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

// The log of each written collection, one batch each, not flushed yet. A failure leaves records
// in logs under an id that never reaches the commit log, so no replay applies them. The records
// carry the commit's log id, not the transaction id: transactions begin in one order and commit
// in another, and ids in commit order let the commit log append them.
Result<void> log_targets(std::vector<CommitTarget>& targets, uint64_t log_id) {
  for (CommitTarget& t : targets) {
    Wal* wal = t.c->wal();
    if (wal == nullptr) continue;
    std::vector<WalOp> log;
    log.reserve(t.writes.size());
    for (const PreparedWrite& w : t.writes) {
      log.push_back(w.wal_op());
      log.back().tx_id = log_id;
    }
    auto batch = wal->append_batch(log, false);
    if (!batch) return fail(name_file(batch.error(), wal->path()));
    t.batch = *batch;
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
// holds the id, and compaction leaves the store alone meanwhile.
void apply_targets(std::vector<CommitTarget>& targets) {
  for (CommitTarget& t : targets) {
    t.pending.emplace(*t.c);
    t.c->apply_commit_writes(t.writes, t.journal);
  }
}

// One flush per written log; one finished by another writer may have covered it.
Result<void> flush_targets(const std::vector<CommitTarget>& targets) {
  for (const CommitTarget& t : targets) {
    Wal* wal = t.c->wal();
    if (wal == nullptr || t.batch == 0 || t.c->wal_no_sync()) continue;
    if (auto r = wal->sync(t.batch); !r) return fail(name_file(r.error(), wal->path()));
  }
  return {};
}

// Once the commit log holds the id: the pending records go live.
void finish_targets(std::vector<CommitTarget>& targets) {
  for (CommitTarget& t : targets) {
    t.c->finish_commit(t.journal);
    t.pending.reset();
  }
}

}  // namespace

EngineError commit_reply_gone_error() {
  return EngineError::io_other("tx commit-log writer thread is gone");
}

void set_commit_seams_for_testing(CommitSeams seams) { g_seams = std::move(seams); }

Result<void> Engine::check_writable() const {
  if (commit_failed_.load(std::memory_order_seq_cst)) {
    return fail(EngineError::io_other(kCommitFailedMessage));
  }
  return {};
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

Result<Receiver<Result<void>>> Engine::submit_commit_log_id(uint64_t log_id) {
  if (!commit_log_) return fail(commit_log_gone_error());
  if (g_seams.submit) return g_seams.submit(*commit_log_, log_id);
  return submit_commit(*commit_log_, log_id);
}

Result<void> Engine::commit_transaction(uint64_t tx_id) {
  auto in = take_transaction_for_commit(tx_id);
  if (!in) return fail(in.error());
  if (auto r = check_writable(); !r) return r;
  auto handles = open_touched_collections(*this, in->collections);
  if (!handles) return fail(handles.error());

  // Nothing else writes from here to the end of the application.
  std::unique_lock gate(write_gate_);
  if (auto r = check_writable(); !r) return r;
  if (auto r = validate_reads(in->reads, *handles); !r) return r;
  auto resolved = resolve_targets(tx_id, std::move(in->ops), *handles);
  if (!resolved) return fail(resolved.error());
  std::vector<CommitTarget>& targets = *resolved;
  auto collection_gates = share_collection_gates(targets);
  const uint64_t log_id = next_commit_log_id_++;
  if (auto r = log_targets(targets, log_id); !r) return r;
  std::vector<ChangeEvent> events;
  if (change_hub_->subscriber_count() != 0) events = change_events(tx_id, targets);
  apply_targets(targets);

  // The ticket is taken before the gate goes, so tickets follow the order of application.
  collection_gates.clear();
  const uint64_t ticket = next_commit_ticket_.fetch_add(1, std::memory_order_acq_rel);
  CommitTurn turn(commit_turn_lock_, commit_turn_, commit_turn_signal_, ticket);
  gate.unlock();
  doc_locks_->release_tx_locks(tx_id);

  // From here every failure leaves applied writes behind that must never become durable.
  auto fail_applied = [&](EngineError e) -> Result<void> {
    commit_failed_.store(true, std::memory_order_seq_cst);
    // Only now may compaction see the stores without this commit pending.
    for (CommitTarget& t : targets) t.pending.reset();
    return fail(std::move(e));
  };

  const Result<void> flushed = flush_targets(targets);

  // The id goes to the commit log in ticket order. A commit whose turn comes after another
  // failed may have built on that one's writes: it submits nothing. A failure known now is
  // marked before the turn passes on, so that no later commit submits after it.
  std::optional<Result<Receiver<Result<void>>>> submitted;
  bool failed_before = false;
  turn.take([&] {
    if (!flushed) {
      commit_failed_.store(true, std::memory_order_seq_cst);
      return;
    }
    if (commit_failed_.load(std::memory_order_seq_cst)) {
      failed_before = true;
      return;
    }
    submitted.emplace(submit_commit_log_id(log_id));
    if (!*submitted) commit_failed_.store(true, std::memory_order_seq_cst);
  });

  // The reply, waited for after the turn is passed on so that the commit log can persist the
  // ids of several commits at once.
  if (g_seams.after_turn) g_seams.after_turn(tx_id);
  if (!flushed) return fail_applied(flushed.error());
  if (failed_before) return fail_applied(EngineError::io_other(kCommitFailedMessage));
  if (!*submitted) return fail_applied(submitted->error());
  auto reply = (**submitted).recv();
  if (!reply) return fail_applied(commit_reply_gone_error());
  if (!*reply) return fail_applied(reply->error());

  finish_targets(targets);
  for (ChangeEvent& e : events) change_hub_->publish(std::move(e));
  return {};
}

}  // namespace talvo
