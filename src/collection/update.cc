// Update outside transactions: selection of the matches, the write-once check, the new versions
// (in parallel for large updates), the unique checks, one log batch, then store, indexes and
// caches.
//
// Every step that can fail runs before the log append, except the record write of the new
// versions, one append for all of them: when it fails, the log batch is taken back and nothing
// else is changed, so a failed update leaves the collection as it was. Selection runs under read
// locks only, so two updates may select at once; their write phases follow one another under the
// index write locks. A document another writer changed between selection and the write phase is
// re-read and re-tested by `update_record`.

#include <algorithm>
#include <utility>

#include "collection/collection.h"
#include "collection/id_route.h"
#include "index/planner.h"
#include "query/path.h"
#include "storage/document.h"
#include "util/file_error.h"
#include "util/invalid.h"
#include "util/pool.h"

namespace talvo {

namespace {

// Up to this many matches the new versions are computed on the calling thread.
constexpr size_t kSequentialMatches = 64;
// Up to this many written documents the cache receives their new versions; above, their
// entries are dropped instead (a large update would only churn the cache).
constexpr size_t kCachedWrites = 64;

// One changed document, ready for the log and the store.
struct Written {
  UpdatedRecord record;   // record.doc is normalised (as reading the bytes back gives it)
  EncodedRecord encoded;  // record.bytes as the store keeps them
};

// What a written version holds until the update ends: both versions of the document, the new
// bytes, the store's copy and, when logged, the log's frame of them.
uint64_t written_bytes(const Written& w, bool logged) {
  const uint64_t old = w.record.old_doc ? approx_json_bytes(*w.record.old_doc) : 0;
  return approx_json_bytes(w.record.doc) + old + w.encoded.size() +
         (logged ? 2 * w.record.bytes.size() : 0);
}

// The new version of one match: nothing when it vanished, no longer matches or is unchanged.
// `logged`: the bytes also go to the log, so the store gets a copy. With a budget in `ctx`, what
// the version holds is charged to it, and the update fails once it goes past it.
Result<std::optional<Written>> compute_one(const Collection& c, const UpdateContext& ctx,
                                           bool logged, UpdateCandidate match) {
  auto updated = update_record(ctx, std::move(match));
  if (!updated) return fail(updated.error());
  if (!*updated || (*updated)->unchanged()) return std::nullopt;
  UpdatedRecord& rec = **updated;
  // The caches and indexes hold the document as it reads back from the store.
  if (auto n = normalise(rec.doc); !n) return fail(n.error());
  auto encoded = logged ? c.store().encode(rec.bytes) : c.store().encode(std::move(rec.bytes));
  if (!encoded) return fail(encoded.error());
  Written w{std::move(rec), std::move(*encoded)};
  if (ctx.budget != nullptr) {
    if (auto r = ctx.budget->charge_or_fail(written_bytes(w, logged), "pipeline update"); !r) {
      return fail(r.error());
    }
  }
  return w;
}

// The new versions of all matches in match order; the first error (in time) fails the lot.
Result<std::vector<Written>> compute_all(const Collection& c, const UpdateContext& ctx, bool logged,
                                         std::vector<UpdateCandidate> matches) {
  std::vector<std::optional<Written>> results(matches.size());
  // The caller holds the index write locks: the pool run is isolated (see `for_each_index`).
  auto done = for_each_index(matches.size(), matches.size() > kSequentialMatches,
                             [&](size_t i) -> Result<void> {
                               auto r = compute_one(c, ctx, logged, std::move(matches[i]));
                               if (!r) return fail(r.error());
                               results[i] = std::move(*r);
                               return {};
                             });
  if (!done) return fail(done.error());
  std::vector<Written> out;
  out.reserve(results.size());
  for (auto& r : results) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// Each new document against the unique indexes as they stand and against the other documents
// of this update (so two documents cannot both take one value, whether stored as 1 or 1.0).
Result<void> check_unique(const FieldIndexMap& fields, const std::vector<Written>& writes) {
  UniqueBatchCheck check(fields);
  if (!check.active()) return {};
  for (const Written& w : writes) {
    if (auto r = check.add(w.record.id, w.record.doc); !r) return r;
  }
  return {};
}

// The candidate test of the candidate-set walk: the stored bytes first, decoding only when they
// cannot decide. The document decoded here goes with the match (it is the decoding of the very
// bytes the match holds). A document that does not decode fails the update.
Result<bool> candidate_matches(const Filter& filter, const std::string& bytes,
                               SharedDocument& doc) {
  if (!bytes.empty() && bytes[0] != '{' && bytes[0] != '[') {
    const RawMatch raw = match_raw_extended(filter, bytes);
    if (raw == RawMatch::NoMatch) return false;
    if (raw == RawMatch::Match) return true;
  }
  auto decoded = decode_document(bytes);
  if (!decoded) return fail(decoded.error());
  if (!filter_matches(filter, *decoded)) return false;
  doc = std::make_shared<const JsonValue>(std::move(*decoded));
  return true;
}

// The matches among candidate ids (ascending), in their order; the first one only when `one`.
// `covered`: the candidates are the matches, untested.
Result<void> collect_candidates(const Collection& c, const Filter& filter, const IdSet& candidates,
                                bool covered, bool one, std::vector<UpdateCandidate>& out) {
  for (uint64_t id : candidates) {
    std::optional<BinaryJson> bytes = c.store().get_bytes(id);
    if (!bytes) continue;
    SharedDocument doc;
    if (!covered) {
      auto m = candidate_matches(filter, *bytes, doc);
      if (!m) return fail(m.error());
      if (!*m) continue;
    }
    out.push_back(UpdateCandidate{id, std::move(*bytes), std::move(doc)});
    if (one) break;
  }
  return {};
}

// Selection: the matches in selection order (index order for a streamed update-one, ascending
// ids otherwise).
Result<std::vector<UpdateCandidate>> select_matches(const Collection& c, const Filter& filter,
                                                    bool one) {
  std::vector<UpdateCandidate> out;
  // A filter that fixes "_id" takes its ids as the candidates, ahead of any index.
  if (const std::optional<IdSet> ids = id_route_ids(filter)) {
    if (auto r = collect_candidates(c, filter, *ids, false, one, out); !r) return fail(r.error());
    return out;
  }
  CandidateSet candidates;
  {
    IndexLocks field_lock = c.lock_indexes({.field = Hold::Shared});
    const FieldIndexMap& fields = field_lock.fields();
    const bool covered = filter_is_index_covered(filter, fields);
    if (one) {
      UpdateStreamCollector ctx{c, covered, filter, out, 1};
      const StreamOutcome outcome = stream_index_candidates(
          filter, fields, [&](uint64_t id) { return collect_update_candidate(ctx, id); });
      if (outcome != StreamOutcome::NotApplicable) return out;
    }
    {
      IndexLocks composite_lock = c.lock_indexes({.composite = Hold::Shared});
      candidates = plan_filter_candidates(c.geo_index_map(), filter, FieldIndexLookup(fields));
    }
    if (candidates) {
      if (auto r = collect_candidates(c, filter, *candidates, covered, one, out); !r) {
        return fail(r.error());
      }
      return out;
    }
  }
  // No index narrows the filter: page through the store. The cache decides most documents
  // without decoding; a match is decoded from the bytes it is paired with, since a cached
  // version may be older than the stored bytes while a writer is between its store write and
  // its cache update (updating it would undo that writer's change).
  IdPager pager(c.store());
  for (std::vector<uint64_t> page = pager.next(); !page.empty(); page = pager.next()) {
    for (uint64_t id : page) {
      std::optional<BinaryJson> bytes = c.store().get_bytes(id);
      if (!bytes) continue;
      SharedDocument cached = cached_doc(c, id);
      if (cached && !filter_matches(filter, *cached)) continue;
      auto decoded = decode_document(*bytes);
      if (!decoded) return fail(decoded.error());
      if (!filter_matches(filter, *decoded)) continue;
      out.push_back(UpdateCandidate{id, std::move(*bytes),
                                    std::make_shared<const JsonValue>(std::move(*decoded))});
      if (one) return out;
    }
  }
  return out;
}

}  // namespace

// ---- Update document checks -----------------------------------------------------------------

Result<CheckedUpdate> check_update_document(const JsonValue& update) {
  CheckedUpdate out;
  out.original = &update;
  if (update.is_array()) {
    if (auto r = check_pipeline_update(update); !r) return fail(r.error());
    out.pipeline = true;
    return out;
  }
  const JsonObject* obj = update.if_object();
  if (obj == nullptr) return invalid_query("update must be an object");
  if (obj->size() == 0) return invalid_query("update must contain at least one operator");
  if (auto r = check_update_operator_names(*obj); !r) return fail(r.error());
  if (obj->find("$setOnInsert") != nullptr) {
    // Updates never insert, so what would only apply to an inserted document is dropped.
    JsonValue copy = JsonValue::object();
    for (const auto& [name, value] : *obj) {
      if (name != "$setOnInsert") copy.as_object().set(name, value);
    }
    if (copy.as_object().size() == 0) copy.as_object().set("$set", JsonValue::object());
    out.copy = std::move(copy);
  }
  return out;
}

std::optional<std::vector<std::string>> touched_update_paths(const CheckedUpdate& update) {
  if (update.pipeline) return std::nullopt;
  static constexpr std::string_view kNamingOperators[] = {
      "$set",  "$inc",  "$mul",   "$min",      "$max",        "$pop",
      "$push", "$pull", "$unset", "$addToSet", "$currentDate"};
  std::vector<std::string> paths{"_version"};
  for (const auto& [op, value] : update.value().as_object()) {
    const JsonObject* members = value.if_object();
    if (members == nullptr) return std::nullopt;
    const bool rename = op == "$rename";
    if (!rename && std::find(std::begin(kNamingOperators), std::end(kNamingOperators), op) ==
                       std::end(kNamingOperators)) {
      return std::nullopt;
    }
    for (const auto& [path, operand] : *members) {
      paths.push_back(path);
      if (rename && operand.is_string()) paths.push_back(operand.as_string());
    }
  }
  return paths;
}

bool paths_related(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '.');
}

// ---- Collection::apply_update ---------------------------------------------------------------

Result<UpdateOutcome> Collection::apply_update(const JsonValue& filter_doc, const JsonValue& update,
                                               bool one, bool collect_events,
                                               MemoryBudget* budget) {
  auto gate = share_write_gate();
  auto checked = check_update_document(update);
  if (!checked) return fail(checked.error());
  auto filter = compile_filter(filter_doc);
  if (!filter) return fail(filter.error());

  auto matches = select_matches(*this, *filter, one);
  if (!matches) return fail(matches.error());
  UpdateOutcome outcome;
  if (matches->empty()) return outcome;

  {
    std::vector<uint64_t> ids;
    ids.reserve(matches->size());
    for (const UpdateCandidate& m : *matches) ids.push_back(m.id);
    if (auto r = check_worm(ids); !r) return fail(r.error());
  }
  const std::optional<std::vector<std::string>> touched = touched_update_paths(*checked);

  IndexLocks locks = lock_indexes({.field = Hold::Exclusive,
                                   .composite = Hold::Exclusive,
                                   .text = Hold::Exclusive,
                                   .vector = Hold::Exclusive});
  const UpdateContext ctx{*store_, *filter, checked->pipeline, checked->value(),
                          checked->pipeline ? budget : nullptr};
  auto writes = compute_all(*this, ctx, wal_.has_value(), std::move(*matches));
  if (!writes) return fail(writes.error());
  if (writes->empty()) return outcome;
  if (auto r = check_unique(locks.fields(), *writes); !r) return fail(r.error());

  WalBatchPlace logged;
  if (wal_) {
    std::vector<WalOp> ops;
    ops.reserve(writes->size());
    for (Written& w : *writes) {
      ops.push_back(WalOp::update(w.record.id, std::move(w.record.bytes)));
    }
    if (auto r = wal_->append_batch(ops, !wal_no_sync(), &logged); !r) {
      return fail_logged_write(logged, name_file(r.error(), wal_->path()));
    }
  }
  {
    std::vector<uint64_t> ids;
    std::vector<EncodedRecord> records;
    ids.reserve(writes->size());
    records.reserve(writes->size());
    for (Written& w : *writes) {
      ids.push_back(w.record.id);
      records.push_back(std::move(w.encoded));
    }
    if (auto r = store_->put_many(ids, records); !r) return fail_logged_write(logged, r.error());
  }

  const bool cache_new = writes->size() <= kCachedWrites;
  outcome.modified_ids.reserve(writes->size());
  if (collect_events) outcome.new_documents.reserve(writes->size());
  {
    std::vector<DocumentChange> changes;
    changes.reserve(writes->size());
    for (const Written& w : *writes) {
      changes.push_back(DocumentChange{.id = w.record.id,
                                       .before = &*w.record.old_doc,
                                       .after = &w.record.doc,
                                       .touched = &touched});
    }
    file_changes(locks, changes);
  }
  for (Written& w : *writes) {
    const uint64_t id = w.record.id;
    doc_bytes_cache_.cache->remove(id, doc_bytes_cache_.collection_key);
    SharedDocument doc;
    if (cache_new || collect_events) {
      doc = std::make_shared<const JsonValue>(std::move(w.record.doc));
    }
    if (cache_new) {
      doc_cache_.cache->put(id, doc_cache_.collection_key, doc);
    } else {
      doc_cache_.cache->remove(id, doc_cache_.collection_key);
    }
    outcome.modified_ids.push_back(id);
    if (collect_events) outcome.new_documents.push_back(std::move(doc));
  }
  return outcome;
}

}  // namespace talvo
