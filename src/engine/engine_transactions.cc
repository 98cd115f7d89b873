// The engine's transaction operations: begin, the reads and queued writes of an open
// transaction, rollback and expiry. The commit is engine_commit.cc.
#include <fmt/core.h>

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "engine/engine.h"
#include "util/shared_take.h"

namespace talvo {

namespace {

// The expired ids kept; older ones answer `TxNotFound`.
constexpr size_t kExpiredIdsKept = 1024;

}  // namespace

Transaction::Clock::time_point Engine::tx_now() const {
  return tx_clock_ ? tx_clock_() : Transaction::Clock::now();
}

void Engine::set_tx_clock_for_testing(std::function<Transaction::Clock::time_point()> clock) {
  tx_clock_ = std::move(clock);
}

std::shared_ptr<Transaction> Engine::open_transaction(uint64_t tx_id) {
  std::shared_lock lock(transactions_mu_);
  const auto it = transactions_.find(tx_id);
  return it == transactions_.end() ? nullptr : it->second;
}

Result<Engine::TxAccess> Engine::lookup_transaction(uint64_t tx_id) {
  TxAccess access;
  access.map = std::shared_lock(transactions_mu_);
  const auto it = transactions_.find(tx_id);
  if (it == transactions_.end()) {
    access.map.unlock();
    std::lock_guard expired(expired_tx_ids_mu_);
    if (expired_tx_ids_.contains(tx_id)) return fail(EngineError::TxExpired{tx_id});
    return fail(EngineError::TxNotFound{tx_id});
  }
  access.tx = it->second;
  access.lock = std::unique_lock(access.tx->mu);
  const auto now = tx_now();
  if (tx_idle_past(now - access.tx->last_activity, tx_max_idle_ms_)) {
    access.lock.unlock();
    access.map.unlock();
    expire_transaction(tx_id);
    return fail(EngineError::TxExpired{tx_id});
  }
  access.tx->last_activity = now;
  return access;
}

uint64_t Engine::begin_transaction() {
  if (tx_max_idle_ms_ != 0) {
    std::vector<uint64_t> idle;
    {
      std::shared_lock lock(transactions_mu_);
      const auto now = tx_now();
      for (const auto& [id, tx] : transactions_) {
        // A transaction in use now is not idle; the sweep never waits for one.
        std::unique_lock tx_lock(tx->mu, std::try_to_lock);
        if (!tx_lock.owns_lock()) continue;
        if (tx_idle_past(now - tx->last_activity, tx_max_idle_ms_)) idle.push_back(id);
      }
    }
    for (uint64_t id : idle) expire_transaction(id);
  }
  const uint64_t id = next_tx_id_.fetch_add(1, std::memory_order_relaxed);
  auto tx = std::make_shared<Transaction>(id);
  tx->last_activity = tx_now();
  std::unique_lock lock(transactions_mu_);
  transactions_.emplace(id, std::move(tx));
  return id;
}

Result<std::vector<SharedDocument>> Engine::tx_read(uint64_t tx_id, std::string_view name,
                                                    const JsonValue& query, TxAccess& access) {
  auto c = get_or_open_collection(name);
  if (!c) return fail(c.error());
  auto docs = (*c)->find_shared(query, FindOptions{});
  if (!docs) return fail(docs.error());
  auto found = lookup_transaction(tx_id);
  if (!found) return fail(found.error());
  access = std::move(*found);
  Transaction& tx = *access.tx;
  tx.collections.emplace(name);
  // Each returned document is recorded, twice when read twice; the version is read again, not
  // taken from the document returned.
  for (const SharedDocument& doc : *docs) {
    if (auto id = unsigned_member(*doc, "_id")) {
      tx.reads.push_back(TxRead{std::string(name), *id, doc_version(**c, *id)});
    }
  }
  return docs;
}

Result<std::vector<JsonValue>> Engine::tx_find(uint64_t tx_id, std::string_view name,
                                               const JsonValue& query, const FindOptions& options) {
  std::vector<SharedDocument> docs;
  {
    TxAccess access;
    auto read = tx_read(tx_id, name, query, access);
    if (!read) return fail(read.error());
    docs = std::move(*read);
  }
  // Every match is in the read set, the ones sort, skip and limit leave out included: a change
  // to any of them could change what this find returns, so the commit checks them all.
  docs = sort_skip_limit(std::move(docs), options);
  std::vector<JsonValue> out;
  out.reserve(docs.size());
  for (SharedDocument& doc : docs) out.push_back(take_shared(doc));
  return out;
}

Result<uint64_t> Engine::tx_insert(uint64_t tx_id, std::string_view name, JsonValue document) {
  auto c = get_or_open_collection(name);
  if (!c) return fail(c.error());
  const uint64_t id = (*c)->next_id().fetch_add(1, std::memory_order_acq_rel);
  auto access = lookup_transaction(tx_id);
  if (!access) return fail(access.error());
  Transaction& tx = *access->tx;
  tx.collections.emplace(name);
  tx.ops.push_back(TxOp{TxOp::Insert{std::string(name), std::move(document), id}});
  return id;
}

Result<void> Engine::tx_update(uint64_t tx_id, std::string_view name, const JsonValue& query,
                               const JsonValue& update) {
  // Refused when queued: at the commit it would fail the transaction's other writes too.
  if (auto r = check_update_document(update); !r) return fail(r.error());
  TxAccess access;
  if (auto r = tx_read(tx_id, name, query, access); !r) return fail(r.error());
  access.tx->ops.push_back(TxOp{TxOp::Update{std::string(name), query, update}});
  return {};
}

Result<void> Engine::tx_delete(uint64_t tx_id, std::string_view name, const JsonValue& query) {
  TxAccess access;
  if (auto r = tx_read(tx_id, name, query, access); !r) return fail(r.error());
  access.tx->ops.push_back(TxOp{TxOp::Delete{std::string(name), query}});
  return {};
}

Result<void> Engine::rollback_transaction(uint64_t tx_id) {
  std::shared_ptr<Transaction> removed;
  {
    std::unique_lock lock(transactions_mu_);
    if (auto node = transactions_.extract(tx_id)) removed = std::move(node.mapped());
  }
  doc_locks_->release_tx_locks(tx_id);
  return {};
}

void Engine::expire_transaction(uint64_t tx_id) {
  {
    std::unique_lock lock(transactions_mu_);
    auto node = transactions_.extract(tx_id);
    if (!node) return;
  }
  doc_locks_->release_tx_locks(tx_id);
  remember_finished_tx(tx_id);
  if (expiry_notice_) {
    fmt::print(stderr, "transaction {} expired (idle past TALVO_TX_MAX_IDLE_SECS); rolled back\n",
               tx_id);
  }
}

void Engine::remember_finished_tx(uint64_t tx_id) {
  std::lock_guard lock(expired_tx_ids_mu_);
  expired_tx_ids_.insert(tx_id);
  while (expired_tx_ids_.size() > kExpiredIdsKept) expired_tx_ids_.erase(expired_tx_ids_.begin());
}

}  // namespace talvo
