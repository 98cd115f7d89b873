// Find-one and delete of one collection.
#include "collection/find_one_delete.h"

#include "collection/id_route.h"
#include "index/planner.h"
#include "query/path.h"
#include "query/query.h"
#include "storage/document.h"
#include "util/file_error.h"

namespace talvo {

namespace {

std::function<void()>& write_phase_hook() {
  static std::function<void()> hook;
  return hook;
}

// Bulk deletions beyond this many documents also drop the emptied keys of paged field indexes.
constexpr uint64_t kPrunePagedAbove = 100;

// The document of `id` for a scan: the cached one (counted as a hit or a miss), else the stored
// bytes decoded (not cached). Nothing when the id has no document; a decoding failure is the
// scan's failure.
Result<std::optional<JsonValue>> scan_document(const Collection& c, uint64_t id) {
  auto bytes = c.store().get_bytes(id);
  if (!bytes) return std::optional<JsonValue>();
  if (SharedDocument cached = cached_doc(c, id)) return std::optional<JsonValue>(*cached);
  auto doc = decode_document(*bytes);
  if (!doc) return fail(doc.error());
  return std::optional<JsonValue>(std::move(*doc));
}

// Walks the store in ascending id order, offering each decoded document to `take` until it
// answers false.
template <class Take>
Result<void> scan_store(const Collection& c, Take take) {
  IdPager pager(c.store());
  for (std::vector<uint64_t> ids = pager.next(); !ids.empty(); ids = pager.next()) {
    for (uint64_t id : ids) {
      auto doc = scan_document(c, id);
      if (!doc) return fail(doc.error());
      if (*doc && !take(id, std::move(**doc))) return {};
    }
  }
  return {};
}

}  // namespace

void set_delete_write_phase_hook_for_testing(std::function<void()> hook) {
  write_phase_hook() = std::move(hook);
}

Result<std::optional<JsonValue>> collection_find_one(const Collection& c, const JsonValue& query) {
  auto filter = compile_filter(query);
  if (!filter) return fail(filter.error());
  if (const std::optional<IdSet> ids = id_route_ids(*filter)) {
    return id_route_find_one(c, *filter, *ids);
  }
  const bool match_all = filter->kind() == Filter::Kind::MatchAll;

  CandidateSet plan;
  bool covered = false;
  if (!match_all) {
    IndexLocks locks = c.lock_indexes({.field = Hold::Shared});
    FieldIndexLookup fields(locks.fields());
    covered = filter_is_index_covered(*filter, fields);
    std::optional<JsonValue> found;
    const StreamOutcome outcome = stream_index_candidates(*filter, fields, [&](uint64_t id) {
      SharedDocument doc = c.get_doc(id);
      if (!doc || (!covered && !filter_matches(*filter, *doc))) return true;
      found = *doc;
      return false;
    });
    if (outcome != StreamOutcome::NotApplicable) return found;
    plan = plan_filter_candidates(c.geo_index_map(), *filter, fields);
  }
  if (plan) {
    for (uint64_t id : *plan) {
      if (!c.store().contains(id)) continue;
      SharedDocument doc = c.get_doc(id);
      if (doc && (covered || filter_matches(*filter, *doc))) return std::optional<JsonValue>(*doc);
    }
    return std::optional<JsonValue>();
  }
  std::optional<JsonValue> found;
  auto scanned = scan_store(c, [&](uint64_t, JsonValue doc) {
    if (!filter_matches(*filter, doc)) return true;
    found = std::move(doc);
    return false;
  });
  if (!scanned) return fail(scanned.error());
  return found;
}

Result<DeleteOutcome> collection_delete(Collection& c, const JsonValue& query, bool only_first,
                                        bool keep_documents) {
  auto gate = c.share_write_gate();
  auto filter = compile_filter(query);
  if (!filter) return fail(filter.error());

  // Selection. A candidate keeps its document for the caller's change events, and where field
  // or composite entries must be removed (in case the stored form cannot be read again later).
  struct Candidate {
    uint64_t id;
    std::optional<JsonValue> doc;
  };
  std::vector<Candidate> candidates;
  const uint64_t wanted = only_first ? 1 : UINT64_MAX;
  bool keep = keep_documents;
  auto add = [&](uint64_t id, const JsonValue& doc) {
    candidates.push_back({id, keep ? std::optional<JsonValue>(doc) : std::nullopt});
    return candidates.size() < wanted;
  };
  CandidateSet plan;
  bool streamed = false;
  {
    IndexLocks locks = c.lock_indexes({.field = Hold::Shared, .composite = Hold::Shared});
    FieldIndexLookup fields(locks.fields());
    keep = keep || !locks.fields().empty() || !locks.composites().empty();
    // A filter that fixes "_id" takes its ids as the candidates, ahead of any index.
    plan = id_route_ids(*filter);
    if (only_first && !plan) {
      const bool covered = filter_is_index_covered(*filter, fields);
      const StreamOutcome outcome = stream_index_candidates(*filter, fields, [&](uint64_t id) {
        SharedDocument doc = c.get_doc(id);
        if (!doc || (!covered && !filter_matches(*filter, *doc))) return true;
        if (!c.store().contains(id)) return true;
        return add(id, *doc);
      });
      streamed = outcome != StreamOutcome::NotApplicable;
    }
    if (!streamed && !plan) plan = plan_filter_candidates(c.geo_index_map(), *filter, fields);
    if (plan) {
      for (uint64_t id : *plan) {
        if (!c.store().contains(id)) continue;
        SharedDocument doc = c.get_doc(id);
        if (doc && filter_matches(*filter, *doc) && !add(id, *doc)) break;
      }
    }
  }
  if (!streamed && !plan) {
    auto scanned = scan_store(c, [&](uint64_t id, JsonValue doc) {
      return !filter_matches(*filter, doc) || add(id, doc);
    });
    if (!scanned) return fail(scanned.error());
  }
  DeleteOutcome outcome;
  if (candidates.empty()) return outcome;

  std::vector<uint64_t> ids;
  ids.reserve(candidates.size());
  for (const Candidate& cand : candidates) ids.push_back(cand.id);
  if (auto r = c.check_worm(ids); !r) return fail(r.error());
  WalBatchPlace logged;
  if (Wal* wal = c.wal()) {
    std::vector<WalOp> ops;
    ops.reserve(ids.size());
    for (uint64_t id : ids) ops.push_back(WalOp::remove(id));
    if (auto r = wal->append_batch(ops, !c.wal_no_sync(), &logged); !r) {
      return c.fail_logged_write(logged, name_file(r.error(), wal->path()));
    }
  }

  if (const auto& hook = write_phase_hook()) hook();
  IndexLocks locks = c.lock_indexes({.field = Hold::Exclusive,
                                     .composite = Hold::Exclusive,
                                     .text = Hold::Exclusive,
                                     .vector = Hold::Exclusive,
                                     .geo = Hold::Exclusive});
  // Indexes created since the selection read documents as stored too.
  const bool keyed = !locks.fields().empty() || !locks.composites().empty();
  std::vector<uint64_t> present;
  std::vector<std::optional<JsonValue>> stored_docs;  // beside `present`, when keyed
  std::vector<size_t> candidate_of;                   // beside `present`
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint64_t id = candidates[i].id;
    auto bytes = c.store().get_bytes(id);
    if (!bytes) continue;  // deleted meanwhile by another writer, which removed its entries
    std::optional<JsonValue> stored;
    if (keyed) {
      if (auto doc = decode_document(*bytes)) stored = std::move(*doc);
    }
    present.push_back(id);
    stored_docs.push_back(std::move(stored));
    candidate_of.push_back(i);
  }
  // The store marks every record first: when one cannot be marked, the delete fails with
  // nothing removed (`removed` then lists only documents whose mark could not be taken back,
  // which are gone from the file and so are taken out below too).
  std::vector<uint64_t> removed;
  Result<void> marked = c.store().remove_many(present, removed);
  for (size_t k = 0, r = 0; k < present.size() && r < removed.size(); ++k) {
    if (present[k] != removed[r]) continue;
    ++r;
    const uint64_t id = present[k];
    Candidate& cand = candidates[candidate_of[k]];
    std::optional<JsonValue>& stored = stored_docs[k];
    c.doc_bytes_cache().cache->remove(id, c.doc_bytes_cache().collection_key);
    c.doc_cache().cache->remove(id, c.doc_cache().collection_key);
    const JsonValue* doc = stored ? &*stored : cand.doc ? &*cand.doc : nullptr;
    c.file_change(locks, DocumentChange{.id = id, .before = doc, .after = nullptr});
    ++outcome.deleted;
    if (keep_documents) outcome.documents.emplace_back(id, std::move(*cand.doc));
    cand.doc.reset();
  }
  if (!marked) return c.fail_logged_write(logged, marked.error());
  if (outcome.deleted > kPrunePagedAbove) {
    for (auto& [path, index] : locks.fields_mut()) index.drop_empty_entries();
  }
  return outcome;
}

}  // namespace talvo
