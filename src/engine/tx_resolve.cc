// Commit-time resolution of queued writes: inserts numbered and checked, updates prepared by the
// collection, deletes matched here, all through the commit's overlay.
#include "engine/tx_resolve.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "index/planner.h"
#include "storage/document.h"

namespace talvo {

namespace {

std::function<void(size_t)> g_delete_scan_hook;

// The resolution's state for one collection: its overlay and the unique check over it. The
// check is built on first use and dropped when an update changes the overlay behind its back
// (`prepare_update` keeps a check of its own for its call).
struct Target {
  Collection& c;
  TxOverlay& overlay;
  std::optional<CommitUniqueCheck>& unique;
  std::vector<PreparedWrite>& out;
};

// `w.bytes` as the record store takes them: the store's limits are met before anything is
// logged.
Result<void> encode_record(const Collection& c, PreparedWrite& w) {
  auto record = c.encode_record(BinaryJson(w.bytes));
  if (!record) return fail(record.error());
  w.record = std::move(*record);
  return {};
}

Result<void> resolve_insert(uint64_t tx_id, TxOp::Insert& op, Target& t) {
  JsonValue doc = std::move(op.document);
  JsonObject* obj = doc.if_object();
  if (obj == nullptr) return fail(EngineError::NotAnObject{});
  const uint64_t id =
      op.reserved_id ? *op.reserved_id : t.c.next_id().fetch_add(1, std::memory_order_acq_rel);
  set_insert_members(*obj, id);
  // As it reads back, which is what the overlay, the indexes and the caches must see.
  if (auto r = normalise(doc); !r) return fail(r.error());
  if (auto r = t.c.check_commit_unique(t.unique, t.overlay, id, doc); !r) return fail(r.error());
  auto bytes = encode_document(doc);
  if (!bytes) return fail(bytes.error());
  PreparedWrite w{WalOpKind::Insert, id,           tx_id, std::move(*bytes),
                  JsonValue(),       std::nullopt, false, std::nullopt};
  if (auto r = encode_record(t.c, w); !r) return r;

  std::optional<JsonValue>& slot = t.overlay[id];
  t.unique->replace(id, slot ? &*slot : nullptr, &doc);
  slot = doc;
  w.new_document = std::move(doc);
  t.out.push_back(std::move(w));
  return {};
}

Result<void> resolve_update(uint64_t tx_id, const TxOp::Update& op, Target& t,
                            MemoryBudget* budget) {
  auto writes = t.c.prepare_update(op.query, op.update, tx_id, t.overlay, budget);
  t.unique.reset();
  if (!writes) return fail(writes.error());
  for (PreparedWrite& w : *writes) {
    if (auto r = encode_record(t.c, w); !r) return r;
  }
  std::move(writes->begin(), writes->end(), std::back_inserter(t.out));
  return {};
}

// Every stored document in ascending id order, as the overlay shows it, into `kept` (a document
// the commit deleted is left out); `seen` receives every stored id met. Pages start at 4096 ids
// and grow eightfold up to a quarter of the store; documents come from the cache when there.
Result<void> scan_store(const Collection& c, const TxOverlay& overlay,
                        std::vector<std::pair<uint64_t, JsonValue>>& kept,
                        std::unordered_set<uint64_t>& seen) {
  const size_t limit = std::max<uint64_t>(c.document_count() / 4, kDeleteScanFirstBatch);
  size_t asked = kDeleteScanFirstBatch;
  std::optional<uint64_t> cursor;
  std::optional<uint64_t> bound;
  for (;;) {
    if (g_delete_scan_hook) g_delete_scan_hook(asked);
    IdBatch batch = c.scan_id_batch(cursor, bound, asked);
    if (!bound) bound = batch.largest;
    for (uint64_t id : batch.ids) {
      if (const auto it = overlay.find(id); it != overlay.end()) {
        seen.insert(id);
        if (it->second) commit_collect_match(kept, id, *it->second);
        continue;
      }
      std::optional<BinaryJson> bytes = c.stored_bytes(id);
      if (!bytes) continue;
      seen.insert(id);
      if (SharedDocument cached = cached_doc(c, id)) {
        commit_collect_match(kept, id, *cached);
        continue;
      }
      auto decoded = decode_document(*bytes);
      if (!decoded) return fail(decoded.error());
      kept.emplace_back(id, std::move(*decoded));
    }
    if (batch.ids.size() < asked) return {};
    cursor = batch.ids.back();
    asked = std::min(limit, asked * 8);
  }
}

Result<void> resolve_delete(uint64_t tx_id, const TxOp::Delete& op, Target& t) {
  auto compiled = compile_filter(op.query);
  if (!compiled) return fail(compiled.error());
  const Filter& filter = *compiled;
  const CandidateSet candidates = t.c.filter_candidates(filter);

  std::vector<PreparedWrite> writes;
  std::unordered_set<uint64_t> seen;
  if (candidates) {
    for (uint64_t id : *candidates) {
      if (const auto it = t.overlay.find(id); it != t.overlay.end()) {
        seen.insert(id);
        if (it->second) commit_check_candidate(filter, tx_id, id, *it->second, writes);
        continue;
      }
      std::optional<JsonValue> doc = t.c.get_doc_owned(id);
      if (!doc) continue;
      seen.insert(id);
      commit_check_candidate(filter, tx_id, id, *doc, writes);
    }
  } else {
    std::vector<std::pair<uint64_t, JsonValue>> kept;
    if (auto r = scan_store(t.c, t.overlay, kept, seen); !r) return r;
    for (const auto& [id, doc] : kept) commit_check_candidate(filter, tx_id, id, doc, writes);
  }
  // The commit's own documents that no stored pass met: its inserts. Ascending ids, as updates
  // take them.
  std::vector<uint64_t> rest;
  for (const auto& [id, doc] : t.overlay) {
    if (doc && !seen.contains(id)) rest.push_back(id);
  }
  std::sort(rest.begin(), rest.end());
  for (uint64_t id : rest) commit_check_candidate(filter, tx_id, id, *t.overlay.at(id), writes);

  std::vector<uint64_t> ids;
  ids.reserve(writes.size());
  for (const PreparedWrite& w : writes) ids.push_back(w.doc_id);
  if (auto r = t.c.check_worm(ids); !r) return r;
  for (uint64_t id : ids) {
    std::optional<JsonValue>& slot = t.overlay[id];
    if (t.unique && slot) t.unique->replace(id, &*slot, nullptr);
    slot.reset();
  }
  std::move(writes.begin(), writes.end(), std::back_inserter(t.out));
  return {};
}

}  // namespace

Result<PreparedWrites> resolve_queued_writes(uint64_t tx_id, std::vector<TxOp> ops,
                                             const CommitHandles& collections,
                                             CommitOverlay& overlay, MemoryBudget* budget) {
  PreparedWrites prepared;
  std::unordered_map<std::string, std::optional<CommitUniqueCheck>> unique;
  for (TxOp& op : ops) {
    const std::string& name = op.collection();
    const auto handle = collections.find(name);
    if (handle == collections.end() || !handle->second) {
      return fail(EngineError::CollectionNotFound{name});
    }
    Target t{*handle->second, overlay[name], unique[name], prepared[name]};
    Result<void> r = std::visit(
        [&](auto& o) -> Result<void> {
          using Op = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<Op, TxOp::Insert>) {
            return resolve_insert(tx_id, o, t);
          } else if constexpr (std::is_same_v<Op, TxOp::Update>) {
            return resolve_update(tx_id, o, t, budget);
          } else {
            return resolve_delete(tx_id, o, t);
          }
        },
        op.op);
    if (!r) return fail(r.error());
  }
  // An op that resolved to no write leaves no empty list behind.
  std::erase_if(prepared, [](const auto& entry) { return entry.second.empty(); });
  return prepared;
}

void set_delete_scan_hook_for_testing(std::function<void(size_t asked)> hook) {
  g_delete_scan_hook = std::move(hook);
}

}  // namespace talvo
