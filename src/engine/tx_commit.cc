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
#include "query/path.h"
#include "util/file_error.h"

namespace talvo {

namespace {

CommitSeams g_seams;

// Raises a store's count of unfinished commits for as long as it lives.
class PendingCommit {
 public:
  explicit PendingCommit(BTreeStore& store) : store_(&store) {
    store_->pending_commits().fetch_add(1, std::memory_order_seq_cst);
  }
  PendingCommit(PendingCommit&& o) noexcept : store_(std::exchange(o.store_, nullptr)) {}
  PendingCommit(const PendingCommit&) = delete;
  PendingCommit& operator=(const PendingCommit&) = delete;
  PendingCommit& operator=(PendingCommit&&) = delete;
  ~PendingCommit() {
    if (store_ != nullptr) store_->pending_commits().fetch_sub(1, std::memory_order_seq_cst);
  }

 private:
  BTreeStore* store_;
};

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

// A store step of a commit that failed after the commit was logged: the log still holds the
// write, so the collection keeps its log for the next open to repair the store.
void store_fell_behind(Collection& c, std::string_view step, const EngineError& e) {
  c.mark_degraded();
  std::fprintf(stderr,
               "[talvo] collection '%s': a transaction's %s failed (%s); its write-ahead log is "
               "kept for the next open\n",
               c.name().c_str(), std::string(step).c_str(), e.display().c_str());
}

// Applies a target's writes to its store, indexes and caches, with every index lock held
// exclusively. A write the store cannot make changes nothing else: the document stays as the
// store has it, and the log keeps the write for the next open.
void apply_writes(CommitTarget& t) {
  Collection& c = *t.c;
  BTreeStore& store = c.store();
  const uint64_t doc_key = c.doc_cache().collection_key;
  const uint64_t bytes_key = c.doc_bytes_cache().collection_key;
  IndexLocks locks = c.lock_indexes({.field = Hold::Exclusive,
                                     .composite = Hold::Exclusive,
                                     .text = Hold::Exclusive,
                                     .vector = Hold::Exclusive,
                                     .geo = Hold::Exclusive});
  for (PreparedWrite& w : t.writes) {
    const uint64_t id = w.doc_id;
    if (w.is_delete) {
      if (auto r = store.remove(id, &t.journal); !r) {
        store_fell_behind(c, "record delete", r.error());
        continue;
      }
      c.doc_bytes_cache().cache->remove(id, bytes_key);
      c.doc_cache().cache->remove(id, doc_key);
      if (w.old_document) {
        for (auto& [path, index] : locks.fields_mut()) index.remove_doc(id, *w.old_document);
        for (CompositeIndex& index : locks.composites_mut()) index.remove_doc(id, *w.old_document);
      }
      if (auto& text = locks.text_mut()) text->remove_doc(id);
      for (auto& [path, index] : locks.vectors_mut()) index.remove(id);
      for (auto& [path, index] : locks.geo_mut()) geo_index_remove(index, id);
      continue;
    }
    if (!w.record) {
      // Resolution encodes every insert and update; a write without its record is not stored.
      store_fell_behind(c, "record write", EngineError::io_other("no encoded record"));
      continue;
    }
    if (auto r = store.put(id, std::move(*w.record), &t.journal); !r) {
      store_fell_behind(c, "record write", r.error());
      continue;
    }
    const JsonValue& doc = w.new_document;
    if (w.old_document) {
      for (auto& [path, index] : locks.fields_mut()) index.remove_doc(id, *w.old_document);
      for (CompositeIndex& index : locks.composites_mut()) index.remove_doc(id, *w.old_document);
    }
    for (auto& [path, index] : locks.fields_mut()) index.insert_doc(id, doc);
    for (CompositeIndex& index : locks.composites_mut()) index.insert_doc(id, doc);
    if (auto& text = locks.text_mut()) text->index_document(id, doc);
    for (auto& [path, index] : locks.vectors_mut()) {
      index.remove(id);
      (void)index.insert_doc(id, doc);  // a vector of the wrong size is left out
    }
    for (auto& [path, index] : locks.geo_mut()) {
      geo_index_insert(index, id, get_object_path(doc, path));
    }
    c.doc_bytes_cache().cache->remove(id, bytes_key);
    c.doc_cache().cache->put(id, doc_key, std::make_shared<const JsonValue>(doc));
  }
}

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

Result<void> Engine::commit_transaction(uint64_t tx_id) {
  // 1. The transaction leaves the table, whatever follows.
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
  std::vector<TxOp> ops;
  std::vector<TxRead> reads;
  std::set<std::string> names;
  Transaction::Clock::time_point last_activity;
  {
    std::lock_guard hold(tx->mu);
    ops = std::move(tx->ops);
    reads = std::move(tx->reads);
    names = std::move(tx->collections);
    last_activity = tx->last_activity;
  }

  // 2. Expiry.
  if (tx_idle_past(tx_now() - last_activity, tx_max_idle_ms_)) {
    remember_finished_tx(tx_id);
    return fail(EngineError::TxExpired{tx_id});
  }
  if (auto r = check_writable(); !r) return r;

  // 3. Every touched collection, read or written, in ascending name order.
  CommitHandles handles;
  for (const std::string& name : names) {
    auto c = get_or_open_collection(name);
    if (!c) return fail(c.error());
    handles.emplace(name, std::move(*c));
  }

  // 4. Nothing else writes from here to the end of the application.
  std::unique_lock gate(write_gate_);
  if (auto r = check_writable(); !r) return r;

  // 5. The read set.
  for (const TxRead& read : reads) {
    const auto it = handles.find(read.collection);
    if (it == handles.end()) return fail(EngineError::CollectionNotFound{read.collection});
    const uint64_t found = doc_version(*it->second, read.doc_id);
    if (found != read.version) {
      return fail(EngineError::TxConflict{read.collection, read.doc_id, read.version, found});
    }
  }

  // 6. The queued writes, resolved against the data as it stands.
  CommitOverlay overlay;
  auto resolved = resolve_queued_writes(tx_id, std::move(ops), handles, overlay);
  if (!resolved) return fail(resolved.error());
  // One list in name order: logging, application and flushing all walk it the same way.
  std::vector<CommitTarget> targets;
  targets.reserve(resolved->size());
  for (const auto& [name, c] : handles) {
    const auto it = resolved->find(name);
    if (it == resolved->end()) continue;
    targets.push_back(CommitTarget{name, c, std::move(it->second), 0, {}, {}});
  }

  // 7. Index builds of the written collections wait from here.
  std::vector<std::shared_lock<std::shared_mutex>> collection_gates;
  collection_gates.reserve(targets.size());
  for (CommitTarget& t : targets) collection_gates.push_back(t.c->share_write_gate());

  // 8. The log of each written collection, one batch each, not flushed yet. A failure leaves
  // records in logs under an id that never reaches the commit log, so no replay applies them.
  // The records carry the commit's log id, not the transaction id: transactions begin in one
  // order and commit in another, and ids in commit order let the commit log append them.
  const uint64_t log_id = next_commit_log_id_++;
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

  // 9. Change events, only for subscribers.
  std::vector<ChangeEvent> events;
  if (change_hub_->subscriber_count() != 0) {
    for (const CommitTarget& t : targets) {
      for (const PreparedWrite& w : t.writes) events.push_back(change_event(tx_id, t.name, w));
    }
  }

  // 10. Application: visible from here on. New disk-first records stay pending until the commit
  // log holds the id, and compaction leaves the store alone meanwhile.
  for (CommitTarget& t : targets) {
    t.pending.emplace(t.c->store());
    apply_writes(t);
  }

  // 11. The ticket is taken before the gate goes, so tickets follow the order of application.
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

  // 12. One flush per written log; one finished by another writer may have covered it.
  Result<void> flushed;
  for (const CommitTarget& t : targets) {
    Wal* wal = t.c->wal();
    if (wal == nullptr || t.batch == 0 || t.c->wal_no_sync()) continue;
    if (auto r = wal->sync(t.batch); !r) {
      flushed = fail(name_file(r.error(), wal->path()));
      break;
    }
  }

  // 13. The id goes to the commit log in ticket order. A commit whose turn comes after another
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
    if (!commit_log_) {
      submitted.emplace(fail(commit_log_gone_error()));
    } else if (g_seams.submit) {
      submitted.emplace(g_seams.submit(*commit_log_, log_id));
    } else {
      submitted.emplace(submit_commit(*commit_log_, log_id));
    }
    if (!*submitted) commit_failed_.store(true, std::memory_order_seq_cst);
  });

  // 14. The reply, waited for after the turn is passed on so that the commit log can persist
  // the ids of several commits at once.
  if (g_seams.after_turn) g_seams.after_turn(tx_id);
  if (!flushed) return fail_applied(flushed.error());
  if (failed_before) return fail_applied(EngineError::io_other(kCommitFailedMessage));
  if (!*submitted) return fail_applied(submitted->error());
  auto reply = (**submitted).recv();
  if (!reply) return fail_applied(commit_reply_gone_error());
  if (!*reply) return fail_applied(reply->error());

  for (CommitTarget& t : targets) {
    if (auto r = t.c->store().finish_journal(t.journal); !r) {
      store_fell_behind(*t.c, "record flag write", r.error());
    }
    t.pending.reset();
  }
  for (ChangeEvent& e : events) change_hub_->publish(std::move(e));
  return {};
}

}  // namespace talvo
