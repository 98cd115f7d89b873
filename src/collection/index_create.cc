// The index catalogue and its rewrite, and the creation of field, unique and composite indexes.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cassert>

#include "collection/collection.h"
#include "collection/index_steps.h"
#include "collection/open_steps.h"
#include "query/query.h"
#include "storage/document.h"
#include "util/pool.h"

namespace talvo {

// ---- Catalogue --------------------------------------------------------------------------

IndexLockPlan catalogue_lock_plan(IndexLockPlan exclusive) {
  auto pick = [](Hold h) { return h == Hold::None ? Hold::Shared : h; };
  return {pick(exclusive.field), pick(exclusive.composite), pick(exclusive.text),
          pick(exclusive.vector), pick(exclusive.geo)};
}

std::vector<IndexInfo> catalogue_of(const IndexLocks& locks, std::span<const TtlSpec> ttl) {
  std::vector<IndexInfo> out;
  for (const auto& [key, index] : locks.fields()) {
    if (auto info = field_index_info(index)) out.push_back(std::move(*info));
  }
  for (const CompositeIndex& index : locks.composites()) {
    out.push_back(composite_index_info(index.fields()));
  }
  if (const std::optional<TextIndex>& text = locks.text()) {
    out.push_back(text_index_info(text->fields()));
  }
  for (const auto& [field, index] : locks.vectors()) out.push_back(vector_index_info(index));
  for (const auto& [field, index] : locks.geo()) out.push_back(geo_index_info(field));
  for (const TtlSpec& t : ttl) out.push_back(ttl_index_info(t.field, t.expire_after_seconds));
  return out;
}

std::vector<IndexInfo> index_catalogue(const Collection& c) {
  IndexLocks locks = c.lock_indexes(catalogue_lock_plan({}));
  return catalogue_of(locks, c.ttl_specs());
}

Result<void> write_catalogue_locked(Collection& c, const IndexLocks& locks) {
  std::vector<IndexInfo> list = catalogue_of(locks, c.ttl_specs());
  return write_index_metadata(c.catalogue(), [&list] { return std::move(list); });
}

Result<void> write_index_metadata(Collection& c) {
  IndexLocks locks = c.lock_indexes(catalogue_lock_plan({}));
  return write_catalogue_locked(c, locks);
}

void remove_index_file(const fs::Path& path) {
  if (!path.empty()) (void)fs::remove_if_exists(path);
}

void forget_index_snapshots(const Collection& c) {
  if (c.store().disk_first() || c.in_memory()) return;
  for (std::string_view ext : {"fidx", "cidx"}) {
    if (auto path = collection_file_path(c.data_dir(), c.name(), ext)) remove_index_file(*path);
  }
}

// ---- Field and unique indexes -----------------------------------------------------------

namespace {

std::atomic<size_t> g_chunk_for_testing{0};
std::function<void()> g_between_chunks_for_testing;

size_t build_chunk() {
  const size_t n = g_chunk_for_testing.load(std::memory_order_relaxed);
  return n == 0 ? kIndexBuildChunk : n;
}

void between_chunks() {
  if (g_between_chunks_for_testing) g_between_chunks_for_testing();
}

// Where a field index sits while it is built: a NUL first, which no field path holds, so no
// lookup by field path can find it.
std::string staging_key(std::string_view field) {
  std::string key("\0building:", 10);
  key.append(field);
  return key;
}

Result<void> refuse_nul(std::string_view field) {
  if (field.find('\0') != std::string_view::npos) {
    return fail(EngineError::InvalidQuery{"index field names may not contain NUL"});
  }
  return {};
}

// A new single-field index: disk-first, in memory and bound to its `.mfidx` file (none when the
// field cannot name one); memory layout, Paged without a file.
FieldIndex new_field_index(const Collection& c, std::string_view field, bool unique) {
  if (!c.store().disk_first()) return FieldIndex::create_paged(std::string(field), unique);
  const std::vector<std::string> one{std::string(field)};
  auto path = index_file_path(c.data_dir(), c.name(), one, "mfidx");
  return FieldIndex::create(std::string(field), unique, path.value_or(fs::Path()), c.store().key());
}

// Runs `one(i)` for every position of `ids` on the work pool and waits. Isolated: while it
// waits, the calling thread (which may hold the write gate) runs only these tasks.
template <class One>
void for_each_position(std::span<const uint64_t> ids, One&& one) {
  run_on_pool([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, ids.size(), 256),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) one(i);
                      });
  });
}

bool holds_json_text(std::string_view stored) {
  return stored.empty() || stored.front() == '{' || stored.front() == '[';
}

// The key of a document at `field`, exactly as decoding it and walking its objects gives it:
// binary documents are checked in place and the value read alone. Nothing for a document that
// does not decode or lacks the field.
std::optional<IndexValue> stored_key(std::string_view stored, std::string_view field) {
  if (!holds_json_text(stored)) {
    if (!document_decodes(stored)) return std::nullopt;
    return raw_index_value_at_path(stored, field);
  }
  auto doc = decode_document(stored);
  if (!doc) return std::nullopt;
  return FieldIndex::key_of(*doc, field);
}

// The keys of the chunk's documents at `field`, read on the work pool: nothing for an id without
// a readable document, a document that does not decode, or one without the field. The caller
// holds the write gate, so the documents cannot change meanwhile.
std::vector<std::optional<IndexValue>> chunk_keys(const BTreeStore& store,
                                                  std::span<const uint64_t> ids,
                                                  std::string_view field) {
  std::vector<std::optional<IndexValue>> keys(ids.size());
  for_each_position(ids, [&](size_t i) {
    store.peek_bytes(ids[i], [&](std::string_view stored) { keys[i] = stored_key(stored, field); });
  });
  return keys;
}

// What a single-field request finds under the field: nothing, a plain index or a unique one.
enum class Existing : uint8_t { None, Plain, Unique };

Existing existing_field_index(const Collection& c, std::string_view field) {
  IndexLocks locks = c.lock_indexes({.field = Hold::Shared});
  auto it = locks.fields().find(field);
  if (it == locks.fields().end()) return Existing::None;
  return it->second.unique() ? Existing::Unique : Existing::Plain;
}

// Registers `index` (its file, if any, written by its build) under `field` and rewrites the
// catalogue to list it. On a failed rewrite takes it out again (with its file) and fails. The
// caller holds the write gate exclusively.
Result<void> publish_field_index(Collection& c, std::string_view field, FieldIndex index) {
  IndexLocks locks = c.lock_indexes(catalogue_lock_plan({.field = Hold::Exclusive}));
  FieldIndexMap& fields = locks.fields_mut();
  auto [pos, inserted] = fields.insert_or_assign(std::string(field), std::move(index));
  assert(inserted);
  forget_index_snapshots(c);
  if (auto r = write_catalogue_locked(c, locks); !r) {
    const fs::Path file = pos->second.path();
    fields.erase(pos);
    remove_index_file(file);
    return r;
  }
  return {};
}

using KeyedIds = std::vector<std::pair<IndexValue, uint64_t>>;

bool pair_before(const std::pair<IndexValue, uint64_t>& a,
                 const std::pair<IndexValue, uint64_t>& b) {
  const auto order = IndexValue::compare(a.first, b.first);
  return order != 0 ? order < 0 : a.second < b.second;
}

bool same_pair(const std::pair<IndexValue, uint64_t>& a, const std::pair<IndexValue, uint64_t>& b) {
  return a.second == b.second && IndexValue::compare(a.first, b.first) == 0;
}

// The content of a finished plain build: the pairs its chunks gathered (none the staging index
// held then), less those a write took out since (the staging index's tombstones), plus those the
// writes filed (its delta); sorted by key then id, each once. A gathered pair that a write
// removes is not in the delta, so its removal always leaves a tombstone; one filed again later
// is in the delta.
KeyedIds merge_build(KeyedIds gathered, const FieldIndex& staging) {
  const FieldIndex::Tombstones& gone = staging.tombstones();
  if (!gone.empty()) {
    std::erase_if(gathered, [&](const std::pair<IndexValue, uint64_t>& p) {
      auto it = gone.find(p.second);
      if (it == gone.end()) return false;
      return std::ranges::any_of(
          it->second, [&](const IndexValue& k) { return IndexValue::compare(k, p.first) == 0; });
    });
  }
  for (const auto& [key, ids] : staging.delta()) {
    for (uint64_t id : ids.ids()) gathered.emplace_back(key, id);
  }
  run_on_pool([&] { tbb::parallel_sort(gathered.begin(), gathered.end(), pair_before); });
  gathered.erase(std::unique(gathered.begin(), gathered.end(), same_pair), gathered.end());
  return gathered;
}

// The published form of a plain build's content. Disk-first: in memory, bound to its file, which
// is written straight from the sorted pairs and mapped; when that fails (or the field names no
// file) the pairs are filed in memory and no older file of that name stays. Memory layout:
// Paged, loaded in one pass.
FieldIndex built_field_index(const Collection& c, std::string_view field, bool unique,
                             KeyedIds pairs) {
  FieldIndex index = new_field_index(c, field, unique);
  if (index.mode() == IndexMode::Paged) {
    index.bulk_load(std::move(pairs));
    return index;
  }
  if (!index.path().empty()) {
    auto written = index.persist_sorted(pairs);
    if (written) return index;
    drop_unwritten_index_file(written, index.path());
  }
  for (const auto& [key, id] : pairs) index.insert_key(id, key);
  return index;
}

}  // namespace

void set_index_build_chunk_for_testing(size_t chunk, std::function<void()> between) {
  g_chunk_for_testing.store(chunk, std::memory_order_relaxed);
  g_between_chunks_for_testing = std::move(between);
}

Result<void> create_index(Collection& c, std::string_view field) {
  if (auto r = refuse_nul(field); !r) return r;
  std::lock_guard build(c.index_build_lock());
  if (existing_field_index(c, field) != Existing::None) return {};

  // The staging index only records what writes do while the build runs (filed pairs in its delta,
  // taken-out ones as tombstones); the chunks gather their pairs beside it, and both are merged
  // once at the end, which spares filing every document into an ordered map one by one.
  const std::string staging = staging_key(field);
  {
    auto gate = c.lock_write_gate();
    IndexLocks locks = c.lock_indexes({.field = Hold::Exclusive});
    FieldIndex index = FieldIndex::create(std::string(field), false, fs::Path());
    index.set_staging(true);
    locks.fields_mut().insert_or_assign(staging, std::move(index));
  }
  between_chunks();

  // Documents written after the snapshot are filed by their writes; a document gathered twice
  // is kept once, and one gone by its chunk is skipped.
  const std::vector<uint64_t> ids = c.store().list_ids();
  const size_t chunk = build_chunk();
  KeyedIds gathered;
  gathered.reserve(ids.size());
  for (size_t start = 0; start < ids.size(); start += chunk) {
    const std::span<const uint64_t> part(ids.data() + start, std::min(chunk, ids.size() - start));
    {
      // Held so that no write changes the chunk's documents between their read and the record
      // of the gathered pairs.
      auto gate = c.lock_write_gate();
      auto keys = chunk_keys(c.store(), part, field);
      IndexLocks locks = c.lock_indexes({.field = Hold::Shared});
      auto it = locks.fields().find(staging);
      assert(it != locks.fields().end() && "the staging index vanished during its build");
      for (size_t i = 0; i < part.size(); ++i) {
        if (!keys[i]) continue;
        // A pair a write filed already is the staging index's to keep: a later removal finds it
        // there and leaves no tombstone, so a gathered copy would outlive it.
        const DocIdSet* filed = it->second.delta_get(*keys[i]);
        if (filed != nullptr && filed->contains(part[i])) continue;
        gathered.emplace_back(std::move(*keys[i]), part[i]);
      }
    }
    between_chunks();
  }

  auto gate = c.lock_write_gate();
  std::optional<FieldIndex> staged;
  {
    IndexLocks locks = c.lock_indexes({.field = Hold::Exclusive});
    auto node = locks.fields_mut().extract(staging);
    assert(!node.empty() && "the staging index vanished during its build");
    staged.emplace(std::move(node.mapped()));
  }
  FieldIndex index = built_field_index(c, field, false, merge_build(std::move(gathered), *staged));
  staged.reset();
  return publish_field_index(c, field, std::move(index));
}

namespace {

// What the unique build reads of one stored document: its unsigned "_id" and its key at `field`
// (binary documents: both read alone, nothing else decoded), or nothing when either is missing.
// Fails with the decoding error of a JSON-text document.
Result<std::optional<std::pair<IndexValue, uint64_t>>> unique_entry(std::string_view field,
                                                                    std::string_view stored) {
  std::optional<uint64_t> id;
  std::optional<IndexValue> key;
  if (holds_json_text(stored)) {
    auto doc = decode_document(stored);
    if (!doc) return fail(doc.error());
    id = stored_document_id(*doc);
    if (id) key = FieldIndex::key_of(*doc, field);
  } else {
    id = stored_record_id(stored);
    if (id) key = raw_index_value_at_path(stored, field);
  }
  if (!id || !key) return std::nullopt;
  return std::pair(std::move(*key), *id);
}

}  // namespace

Result<void> create_unique_index(Collection& c, std::string_view field) {
  if (auto r = refuse_nul(field); !r) return r;
  std::lock_guard build(c.index_build_lock());
  // A plain index enforces nothing, so a unique request must not pass for done over it.
  auto settled = [&]() -> std::optional<Result<void>> {
    switch (existing_field_index(c, field)) {
      case Existing::None:
        return std::nullopt;
      case Existing::Unique:
        return Result<void>();
      case Existing::Plain:
        return Result<void>(fail(EngineError::IndexExists{std::string(field)}));
    }
    return std::nullopt;
  };
  if (auto r = settled()) return *r;
  auto gate = c.lock_write_gate();
  if (auto r = settled()) return *r;

  // Every document is read on the pool; sorted by key, a duplicate is two neighbours.
  const std::vector<uint64_t> ids = c.store().list_ids();
  std::vector<std::optional<std::pair<IndexValue, uint64_t>>> entries(ids.size());
  std::vector<std::optional<EngineError>> errors(ids.size());
  for_each_position(ids, [&](size_t i) {
    c.store().peek_bytes(ids[i], [&](std::string_view stored) {
      auto entry = unique_entry(field, stored);
      if (entry) {
        entries[i] = std::move(*entry);
      } else {
        errors[i] = std::move(entry.error());
      }
    });
  });
  // The build walks the documents in id order and stops at the first that fails it: a
  // JSON-text document that does not decode, or the second holder of a key.
  std::optional<size_t> undecodable;
  for (size_t i = 0; i < ids.size() && !undecodable; ++i) {
    if (errors[i]) undecodable = i;
  }
  KeyedIds pairs;
  pairs.reserve(ids.size());
  for (size_t i = 0; i < ids.size() && (!undecodable || i < *undecodable); ++i) {
    if (entries[i]) pairs.push_back(std::move(*entries[i]));
  }
  run_on_pool([&] { tbb::parallel_sort(pairs.begin(), pairs.end(), pair_before); });
  for (size_t i = 1; i < pairs.size(); ++i) {
    // One document stored under two ids of the store counts once, as filing it twice would.
    if (IndexValue::compare(pairs[i - 1].first, pairs[i].first) == 0 &&
        pairs[i - 1].second != pairs[i].second) {
      return fail(EngineError::UniqueViolation{std::string(field)});
    }
  }
  if (undecodable) return fail(std::move(*errors[*undecodable]));
  pairs.erase(std::unique(pairs.begin(), pairs.end(), same_pair), pairs.end());
  return publish_field_index(c, field, built_field_index(c, field, true, std::move(pairs)));
}

// ---- Composite indexes ------------------------------------------------------------------

namespace {

// The fields of the composite index called `name`, if there is one. Names join the fields with
// '_', so two field lists ([a_b, c] and [a, b_c]) can share one.
std::optional<std::vector<std::string>> composite_named(const Collection& c,
                                                        std::string_view name) {
  IndexLocks locks = c.lock_indexes({.composite = Hold::Shared});
  for (const CompositeIndex& index : locks.composites()) {
    if (index.name() == name) return index.fields();
  }
  return std::nullopt;
}

// Whether the composite index `name` exists already: yes over the same fields; an error when over
// other fields, as the new index could take neither the name nor its file.
Result<bool> composite_exists(const Collection& c, const std::string& name,
                              const std::vector<std::string>& fields) {
  auto existing = composite_named(c, name);
  if (!existing) return false;
  if (*existing != fields) return fail(EngineError::IndexExists{name});
  return true;
}

}  // namespace

Result<std::string> create_composite_index(Collection& c, std::vector<std::string> fields) {
  std::string name;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) name.push_back('_');
    name += fields[i];
  }
  auto exists = composite_exists(c, name, fields);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists) return name;
  auto gate = c.lock_write_gate();
  exists = composite_exists(c, name, fields);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists) return name;

  const bool disk_first = c.store().disk_first();
  CompositeIndex index =
      disk_first
          ? CompositeIndex::create(
                fields,
                index_file_path(c.data_dir(), c.name(), fields, "mcidx").value_or(fs::Path()),
                c.store().key())
          : CompositeIndex::create_resident(fields, {});
  // Every document is decoded on the pool; the (key tuple, id) pairs are sorted once and handed
  // over as a whole. The first undecodable document in id order ends the build.
  const std::vector<uint64_t> ids = c.store().list_ids();
  std::vector<std::optional<std::pair<KeyTuple, uint64_t>>> pairs(ids.size());
  std::vector<std::optional<EngineError>> errors(ids.size());
  for_each_position(ids, [&](size_t i) {
    auto bytes = c.store().get_bytes(ids[i]);
    if (!bytes) return;
    auto doc = decode_document(*bytes);
    if (!doc) {
      errors[i] = std::move(doc.error());
      return;
    }
    if (auto id = stored_document_id(*doc))
      pairs[i].emplace(CompositeIndex::key_of(*doc, fields), *id);
  });
  for (auto& e : errors) {
    if (e) return fail(std::move(*e));
  }
  std::vector<std::pair<KeyTuple, uint64_t>> sorted;
  sorted.reserve(ids.size());
  for (auto& p : pairs) {
    if (p) sorted.push_back(std::move(*p));
  }
  pairs = {};
  run_on_pool([&] {
    tbb::parallel_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      const auto order = compare_tuples(a.first, b.first);
      return order != 0 ? order < 0 : a.second < b.second;
    });
  });
  std::vector<CompositeEntry> entries;
  for (size_t i = 0; i < sorted.size();) {
    std::vector<uint64_t> run;
    size_t j = i;
    for (; j < sorted.size() && compare_tuples(sorted[i].first, sorted[j].first) == 0; ++j) {
      if (run.empty() || run.back() != sorted[j].second) run.push_back(sorted[j].second);
    }
    entries.push_back({std::move(sorted[i].first), DocIdSet::from_sorted(std::move(run))});
    i = j;
  }
  sorted = {};
  if (index.mode() == CompositeMode::Resident) {
    CompositeMap map;
    for (CompositeEntry& e : entries) {
      map.emplace_hint(map.end(), std::move(e.key), std::move(e.ids));
    }
    index = CompositeIndex::create_resident(fields, std::move(map));
  } else {
    // Disk-first: the file written straight from the sorted entries; when that fails (or the
    // fields name no file) they are filed in memory and no older file of that name stays.
    bool handed_over = false;
    if (!index.path().empty()) {
      auto written = index.persist_sorted(entries);
      handed_over = written.has_value();
      drop_unwritten_index_file(written, index.path());
    }
    if (!handed_over) {
      for (const CompositeEntry& e : entries) {
        for (uint64_t id : e.ids.ids()) index.insert_key(e.key, id);
      }
    }
  }

  IndexLocks locks = c.lock_indexes(catalogue_lock_plan({.composite = Hold::Exclusive}));
  CompositeIndexList& list = locks.composites_mut();
  list.push_back(std::move(index));
  forget_index_snapshots(c);
  if (auto r = write_catalogue_locked(c, locks); !r) {
    const fs::Path file = list.back().path();
    list.pop_back();
    remove_index_file(file);
    return fail(r.error());
  }
  return name;
}

}  // namespace talvo
