// A transaction commit's preparation of its queued updates, and the small scan callbacks of the
// commit's delete preparation and of the engine's find-one.
//
// The commit holds the engine's write gate exclusively while it prepares and applies, so no other
// write changes the collection between the two: the page scan tests each document as it meets
// it, and nothing prepared here can go stale before it is applied. Only the overlay changes.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "collection/collection.h"
#include "index/planner.h"
#include "storage/document.h"
#include "storage/record_file.h"

namespace talvo {

CommitUniqueCheck::CommitUniqueCheck(const FieldIndexMap& fields, const TxOverlay& overlay) {
  for (const auto& [path, index] : fields) {
    if (index.unique()) fields_.emplace(index.field(), Holders{});
  }
  if (fields_.empty()) return;
  for (const auto& [id, doc] : overlay) {
    if (doc) add(id, *doc);
  }
}

bool CommitUniqueCheck::covers(const FieldIndexMap& fields) const {
  size_t unique = 0;
  for (const auto& [path, index] : fields) {
    if (!index.unique()) continue;
    ++unique;
    if (!fields_.contains(index.field())) return false;
  }
  return unique == fields_.size();
}

Result<void> CommitUniqueCheck::check(const FieldIndexMap& fields, const TxOverlay& overlay,
                                      uint64_t id, const JsonValue& doc) const {
  for (const auto& [path, index] : fields) {
    if (!index.unique()) continue;
    auto key = FieldIndex::key_of(doc, index.field());
    if (!key) continue;
    // A stored holder counts only while the commit has left it as stored: a rewritten one holds
    // what its overlay version holds, a deleted one nothing.
    if (index.has_other_doc(*key, id)) {
      for (uint64_t other : index.eq_ids(*key)) {
        if (other != id && !overlay.contains(other)) {
          return fail(EngineError::UniqueViolation{index.field()});
        }
      }
    }
    const auto f = fields_.find(index.field());
    if (f == fields_.end()) continue;
    const auto it = f->second.find(*key);
    if (it == f->second.end()) continue;
    if (std::any_of(it->second.begin(), it->second.end(),
                    [&](uint64_t other) { return other != id; })) {
      return fail(EngineError::UniqueViolation{index.field()});
    }
  }
  return {};
}

void CommitUniqueCheck::replace(uint64_t id, const JsonValue* before, const JsonValue* after) {
  if (fields_.empty()) return;
  if (before != nullptr) remove(id, *before);
  if (after != nullptr) add(id, *after);
}

void CommitUniqueCheck::add(uint64_t id, const JsonValue& doc) {
  for (auto& [field, holders] : fields_) {
    if (auto key = FieldIndex::key_of(doc, field)) holders[std::move(*key)].push_back(id);
  }
}

void CommitUniqueCheck::remove(uint64_t id, const JsonValue& doc) {
  for (auto& [field, holders] : fields_) {
    auto key = FieldIndex::key_of(doc, field);
    if (!key) continue;
    const auto it = holders.find(*key);
    if (it == holders.end()) continue;
    std::erase(it->second, id);
    if (it->second.empty()) holders.erase(it);
  }
}

namespace {

// What one call works with while it visits documents.
struct Preparation {
  const Collection& c;
  const CheckedUpdate& update;
  uint64_t tx_id;
  TxOverlay& overlay;
  const FieldIndexMap& fields;
  CommitUniqueCheck keys;
  uint64_t now_micros;
  MemoryBudget* budget;  // a pipeline-style update's, or none
  std::vector<PreparedWrite> out;

  // The update of one matching document `doc` (its current version as the transaction sees it).
  Result<void> step(uint64_t id, JsonValue doc) {
    if (auto r = worm_check(c.worm(), c.name(), std::span(&id, 1), now_micros); !r) return r;
    JsonValue updated = doc;
    auto applied = update.pipeline ? apply_pipeline_update(updated, update.value(), budget)
                                   : apply_update_operators(updated, update.value());
    if (!applied) return applied;
    // Pipeline stages may write any member: "_id" must keep naming the record.
    if (auto r = check_id_unchanged(doc, updated); !r) return r;
    // One more than the version read, as a plain update gives: an update that sets or removes
    // "_version" must not move it back, or a stale read of it would pass the commit's check.
    const uint64_t version = next_document_version(doc);
    if (auto* obj = updated.if_object()) obj->set("_version", JsonValue(version));
    if (auto r = keys.check(fields, overlay, id, updated); !r) return r;
    auto bytes = encode_document(updated, kRecordPayloadLimit);
    if (!bytes) return fail(bytes.error());
    if (auto r = normalise(updated); !r) return r;
    // Both versions and the new bytes are held until the commit writes them.
    if (update.pipeline && budget != nullptr) {
      const uint64_t held = approx_json_bytes(updated) + approx_json_bytes(doc) + bytes->size();
      if (auto r = budget->charge_or_fail(held, "pipeline update"); !r) return r;
    }

    auto& slot = overlay[id];
    keys.replace(id, slot ? &*slot : nullptr, &updated);
    slot = updated;
    out.push_back(PreparedWrite{WalOpKind::Update, id, tx_id, std::move(*bytes), std::move(updated),
                                std::move(doc), false, std::nullopt});
    return {};
  }
};

}  // namespace

std::optional<JsonValue> Collection::get_doc_owned(uint64_t id) const {
  SharedDocument doc = get_doc(id);
  if (!doc) return std::nullopt;
  return *doc;
}

Result<std::vector<PreparedWrite>> Collection::prepare_update(const JsonValue& filter_doc,
                                                              const JsonValue& update,
                                                              uint64_t tx_id, TxOverlay& overlay,
                                                              MemoryBudget* budget) const {
  auto checked = check_update_document(update);
  if (!checked) return fail(checked.error());
  auto compiled = compile_filter(filter_doc);
  if (!compiled) return fail(compiled.error());
  const Filter& filter = *compiled;

  // The commit excludes every other writer, so the field indexes can stay read-locked for the
  // whole call: planning and the unique checks of every match read them.
  IndexLocks field_lock = lock_indexes({.field = Hold::Shared});
  CandidateSet candidates;
  {
    IndexLocks composite_lock = lock_indexes({.composite = Hold::Shared});
    candidates =
        plan_filter_candidates(geo_index_map(), filter, FieldIndexLookup(field_lock.fields()));
  }
  Preparation prep{*this,
                   *checked,
                   tx_id,
                   overlay,
                   field_lock.fields(),
                   CommitUniqueCheck(field_lock.fields(), overlay),
                   worm_now_micros(),
                   budget,
                   {}};
  std::unordered_set<uint64_t> seen;

  // A stored document as the transaction sees it: its overlay version when it has one.
  const auto visit = [&](uint64_t id, const JsonValue& doc) -> Result<void> {
    seen.insert(id);
    if (!filter_matches(filter, doc)) return {};
    return prep.step(id, doc);
  };
  // A stored document the overlay speaks for: its version there, or nothing once deleted.
  const auto visit_overlay = [&](uint64_t id, const std::optional<JsonValue>& doc) -> Result<void> {
    if (!doc) {
      seen.insert(id);
      return {};
    }
    return visit(id, *doc);
  };

  if (candidates) {
    for (uint64_t id : *candidates) {
      if (const auto it = overlay.find(id); it != overlay.end()) {
        if (auto r = visit_overlay(id, it->second); !r) return fail(r.error());
        continue;
      }
      seen.insert(id);
      if (SharedDocument doc = get_doc(id)) {
        if (auto r = visit(id, *doc); !r) return fail(r.error());
      }
    }
  } else {
    IdPager pager(*store_);
    for (std::vector<uint64_t> page = pager.next(); !page.empty(); page = pager.next()) {
      for (uint64_t id : page) {
        std::optional<BinaryJson> bytes = store_->get_bytes(id);
        if (!bytes) continue;
        if (const auto it = overlay.find(id); it != overlay.end()) {
          if (auto r = visit_overlay(id, it->second); !r) return fail(r.error());
          continue;
        }
        SharedDocument doc = cached_doc(*this, id);
        if (!doc) {
          auto decoded = decode_document(*bytes);
          if (!decoded) return fail(decoded.error());
          doc = std::make_shared<const JsonValue>(std::move(*decoded));
        }
        if (auto r = visit(id, *doc); !r) return fail(r.error());
      }
    }
  }

  // The overlay's documents the store pass did not meet: the transaction's own inserts, and
  // documents it changed so that they match now. Ascending ids, for a repeatable order.
  std::vector<uint64_t> rest;
  for (const auto& [id, doc] : overlay) {
    if (doc && !seen.contains(id)) rest.push_back(id);
  }
  std::sort(rest.begin(), rest.end());
  for (uint64_t id : rest) {
    const JsonValue& doc = *overlay.at(id);
    if (!filter_matches(filter, doc)) continue;
    if (auto r = prep.step(id, doc); !r) return fail(r.error());
  }
  return std::move(prep.out);
}

// ---- Scan callbacks ---------------------------------------------------------------------------

void commit_collect_match(std::vector<std::pair<uint64_t, JsonValue>>& out, uint64_t id,
                          const JsonValue& doc) {
  out.emplace_back(id, doc);
}

void commit_check_candidate(const Filter& filter, uint64_t tx_id, uint64_t id, const JsonValue& doc,
                            std::vector<PreparedWrite>& out) {
  if (!filter_matches(filter, doc)) return;
  out.push_back(
      PreparedWrite{WalOpKind::Delete, id, tx_id, {}, JsonValue(), doc, true, std::nullopt});
}

bool find_one_check_match(const Filter& filter, std::optional<JsonValue>& slot,
                          const JsonValue& doc) {
  if (!filter_matches(filter, doc)) return true;
  slot = doc;
  return false;
}

bool find_one_collect_candidate(const Collection& c, bool covered, const Filter& filter,
                                std::optional<JsonValue>& slot, uint64_t id) {
  SharedDocument doc = c.get_doc(id);
  if (!doc) return true;
  if (!covered && !filter_matches(filter, *doc)) return true;
  slot = *doc;
  return false;
}

}  // namespace talvo
