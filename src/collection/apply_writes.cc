// Applying writes: the one step that files a document change in every index kind, the index
// questions writers ask before they lock, and a transaction commit's application to the store,
// the indexes and the caches.
//
// Every write path (insert, bulk insert, update, delete, commit) files its documents through
// `Collection::file_change`, so a new index kind, or a change to how one kind takes a write, is
// made here once. Lock order and crash safety stay with the callers: each takes its locks and
// makes its store write before it files.

#include <algorithm>
#include <cstdio>
#include <string>

#include "collection/collection.h"
#include "query/path.h"

namespace talvo {

namespace {

bool any_related(const DocumentChange& change, std::string_view path) {
  if (change.touched == nullptr || !*change.touched) return true;
  const std::vector<std::string>& touched = **change.touched;
  return std::any_of(touched.begin(), touched.end(),
                     [&](const std::string& t) { return paths_related(t, path); });
}

// What every keyed index does alike: a delete takes the filed version out (when known), a new
// document goes in. False when the change replaces one version by another.
template <class Index>
bool file_added_or_removed(Index& index, const DocumentChange& change) {
  if (change.after == nullptr) {
    if (change.before != nullptr) index.remove_doc(change.id, *change.before);
    return true;
  }
  if (change.before == nullptr) {
    index.insert_doc(change.id, *change.after);
    return true;
  }
  return false;
}

// What a field index takes for one change: `remove(key)` for the version it drops, then
// `insert(key)` for the one it files. A changed document is re-filed only when its value at the
// field changed.
template <class Remove, class Insert>
void field_edits(const FieldIndex& index, const DocumentChange& change, const Remove& remove,
                 const Insert& insert) {
  auto key = [&](const JsonValue& doc) { return FieldIndex::key_of(doc, index.field()); };
  if (change.after == nullptr) {
    if (change.before == nullptr) return;
    if (auto k = key(*change.before)) remove(std::move(*k));
    return;
  }
  if (change.before != nullptr) {
    if (!any_related(change, index.field())) return;
    const JsonValue* before = get_object_path(*change.before, index.field());
    const JsonValue* after = get_object_path(*change.after, index.field());
    if (before == nullptr && after == nullptr) return;
    if (before != nullptr && after != nullptr && *before == *after) return;
    if (auto k = key(*change.before)) remove(std::move(*k));
  }
  if (auto k = key(*change.after)) insert(std::move(*k));
}

void file_field(FieldIndex& index, const DocumentChange& change) {
  field_edits(
      index, change, [&](const IndexValue& k) { index.remove_key(change.id, k); },
      [&](const IndexValue& k) { index.insert_key(change.id, k); });
}

// Each change of a batch with a different document: every removal first, then every filing,
// each grouped by key (a document's removal still comes before its filing).
void file_fields(FieldIndex& index, std::span<const DocumentChange> changes) {
  std::vector<std::pair<IndexValue, uint64_t>> removed, filed;
  for (const DocumentChange& change : changes) {
    field_edits(
        index, change, [&](IndexValue k) { removed.emplace_back(std::move(k), change.id); },
        [&](IndexValue k) { filed.emplace_back(std::move(k), change.id); });
  }
  index.remove_keys(removed);
  index.insert_keys(filed);
}

// What a composite index takes for one change, as `field_edits` says: a changed document is
// re-filed only when its key tuple changed.
template <class Remove, class Insert>
void composite_edits(const CompositeIndex& index, const DocumentChange& change,
                     const Remove& remove, const Insert& insert) {
  if (change.after == nullptr) {
    if (change.before != nullptr) remove(index.key_of(*change.before));
    return;
  }
  if (change.before == nullptr) {
    insert(index.key_of(*change.after));
    return;
  }
  const auto& fields = index.fields();
  if (fields.empty()) return;
  if (std::none_of(fields.begin(), fields.end(),
                   [&](const std::string& f) { return any_related(change, f); })) {
    return;
  }
  KeyTuple before = index.key_of(*change.before);
  KeyTuple after = index.key_of(*change.after);
  if (before == after) return;
  remove(std::move(before));
  insert(std::move(after));
}

void file_composite(CompositeIndex& index, const DocumentChange& change) {
  composite_edits(
      index, change, [&](const KeyTuple& k) { index.remove_key(k, change.id); },
      [&](const KeyTuple& k) { index.insert_key(k, change.id); });
}

// As `file_fields`, for a composite index.
void file_composites(CompositeIndex& index, std::span<const DocumentChange> changes) {
  std::vector<std::pair<KeyTuple, uint64_t>> removed, filed;
  for (const DocumentChange& change : changes) {
    composite_edits(
        index, change, [&](KeyTuple k) { removed.emplace_back(std::move(k), change.id); },
        [&](KeyTuple k) { filed.emplace_back(std::move(k), change.id); });
  }
  index.remove_keys(removed);
  index.insert_keys(filed);
}

void file_geo(GeoIndexes& geo, const DocumentChange& change) {
  for (auto& [path, index] : geo) {
    if (change.after == nullptr) {
      geo_index_remove(index, change.id);
    } else {
      geo_index_insert(index, change.id, get_object_path(*change.after, path));
    }
  }
}

}  // namespace

// ---- Index questions --------------------------------------------------------------------------

IndexSurvey Collection::survey_indexes() const {
  IndexLocks survey = lock_indexes({.field = Hold::Shared,
                                    .composite = Hold::Shared,
                                    .text = Hold::Shared,
                                    .vector = Hold::Shared,
                                    .geo = Hold::Shared});
  IndexSurvey s;
  for (const auto& [path, index] : survey.fields()) s.any_unique |= index.unique();
  s.any_index = !survey.fields().empty() || !survey.composites().empty() ||
                survey.text().has_value() || !survey.vectors().empty() || !survey.geo().empty();
  return s;
}

bool Collection::has_field_index(std::string_view path) const {
  IndexLocks lock = lock_indexes({.field = Hold::Shared});
  return lock.fields().find(path) != lock.fields().end();
}

CandidateSet Collection::filter_candidates(const Filter& filter) const {
  IndexLocks field_lock = lock_indexes({.field = Hold::Shared});
  IndexLocks composite_lock = lock_indexes({.composite = Hold::Shared});
  return plan_filter_candidates(geo_index_map(), filter, FieldIndexLookup(field_lock.fields()));
}

Result<void> Collection::check_commit_unique(std::optional<CommitUniqueCheck>& check,
                                             const TxOverlay& overlay, uint64_t id,
                                             const JsonValue& doc) const {
  IndexLocks field_lock = lock_indexes({.field = Hold::Shared});
  const FieldIndexMap& fields = field_lock.fields();
  if (!check || !check->covers(fields)) check.emplace(fields, overlay);
  return check->check(fields, overlay, id, doc);
}

// ---- Filing one change ------------------------------------------------------------------------

void Collection::file_change(IndexLocks& field_lock, IndexLocks& locks,
                             const DocumentChange& change) const {
  for (auto& [path, index] : field_lock.fields_mut()) file_field(index, change);
  for (CompositeIndex& index : locks.composites_mut()) file_composite(index, change);
  file_change_in_the_rest(locks, change);
}

void Collection::file_changes(IndexLocks& locks, std::span<const DocumentChange> changes) const {
  for (auto& [path, index] : locks.fields_mut()) file_fields(index, changes);
  for (CompositeIndex& index : locks.composites_mut()) file_composites(index, changes);
  for (const DocumentChange& change : changes) file_change_in_the_rest(locks, change);
}

void Collection::file_change_in_the_rest(IndexLocks& locks, const DocumentChange& change) const {
  if (auto& text = locks.text_mut()) {
    if (change.after == nullptr) {
      text->remove_doc(change.id);
    } else {
      text->index_document(change.id, *change.after);  // replaces the old entry
    }
  }
  for (auto& [path, index] : locks.vectors_mut()) {
    if (!change.fresh) index.remove(change.id);
    if (change.after != nullptr) (void)index.insert_doc(change.id, *change.after);
  }
  // Geo comes last in the lock order, so it may be taken here while the others are held.
  if (locks.plan_.geo == Hold::Exclusive) {
    file_geo(locks.geo_mut(), change);
  } else {
    IndexLocks geo = lock_indexes({.geo = Hold::Exclusive});
    file_geo(geo.geo_mut(), change);
  }
}

// ---- A transaction commit's application ------------------------------------------------------

void Collection::commit_store_failed(std::string_view step, const EngineError& e) {
  mark_degraded();
  std::fprintf(stderr,
               "[talvo] collection '%s': a transaction's %s failed (%s); its write-ahead log is "
               "kept for the next open\n",
               name_.c_str(), std::string(step).c_str(), e.display().c_str());
}

Result<void> Collection::stage_commit_writes(std::span<PreparedWrite> writes) {
  for (PreparedWrite& w : writes) {
    if (w.is_delete) {
      if (auto r = store_->stage_remove(w.doc_id); !r) return r;
      continue;
    }
    // Resolution encodes every insert and update; a write without its record cannot be stored.
    if (!w.record) return fail(EngineError::io_other("a commit's write has no encoded record"));
    auto staged = store_->stage_put(*w.record);
    if (!staged) return fail(staged.error());
    w.staged = *staged;
  }
  return {};
}

Result<void> Collection::apply_commit_writes(std::span<PreparedWrite> writes,
                                             WriteJournal& journal) {
  const uint64_t doc_key = doc_cache_.collection_key;
  const uint64_t bytes_key = doc_bytes_cache_.collection_key;
  IndexLocks locks = lock_indexes({.field = Hold::Exclusive,
                                   .composite = Hold::Exclusive,
                                   .text = Hold::Exclusive,
                                   .vector = Hold::Exclusive,
                                   .geo = Hold::Exclusive});
  Result<void> out;
  for (PreparedWrite& w : writes) {
    const uint64_t id = w.doc_id;
    const JsonValue* before = w.old_document ? &*w.old_document : nullptr;
    if (w.is_delete) {
      if (auto r = store_->remove(id, &journal); !r) {
        if (out) out = fail(r.error());
        continue;
      }
      doc_bytes_cache_.cache->remove(id, bytes_key);
      doc_cache_.cache->remove(id, doc_key);
      file_change(locks, DocumentChange{.id = id, .before = before, .after = nullptr});
      continue;
    }
    if (!w.record) {
      if (out) out = fail(EngineError::io_other("a commit's write has no encoded record"));
      continue;
    }
    store_->put_staged(id, std::move(*w.record), w.staged, journal);
    w.record.reset();
    const JsonValue& doc = w.new_document;
    file_change(locks, DocumentChange{.id = id, .before = before, .after = &doc});
    doc_bytes_cache_.cache->remove(id, bytes_key);
    doc_cache_.cache->put(id, doc_key, std::make_shared<const JsonValue>(doc));
  }
  return out;
}

void Collection::finish_commit(const WriteJournal& journal) {
  if (auto r = store_->finish_journal(journal); !r) {
    commit_store_failed("record flag write", r.error());
  }
}

}  // namespace talvo
