// The collection object: construction, the index locks and the index snapshot wrappers.
#include "collection/collection.h"

#include <fmt/format.h>

#include <cassert>
#include <cstdio>

#include "collection/open_steps.h"
#include "collection/saved_files.h"
#include "util/file_error.h"
#include "util/yield_point.h"

namespace talvo {

namespace {

// Lock levels in the lock order (the write gate, level 0, is not tracked here).
constexpr int kFieldLevel = 1;
constexpr int kCompositeLevel = 2;
constexpr int kTextLevel = 3;
constexpr int kVectorLevel = 4;
constexpr int kGeoLevel = 5;

// The index locks the calling thread holds, one entry per live `IndexLocks`: its collection and
// the highest level it holds. Used to check the lock order.
struct HeldLevel {
  const Collection* collection;
  int level;
};
std::vector<HeldLevel>& held_levels() {
  thread_local std::vector<HeldLevel> held;
  return held;
}

int highest_level(IndexLockPlan p) {
  if (p.geo != Hold::None) return kGeoLevel;
  if (p.vector != Hold::None) return kVectorLevel;
  if (p.text != Hold::None) return kTextLevel;
  if (p.composite != Hold::None) return kCompositeLevel;
  if (p.field != Hold::None) return kFieldLevel;
  return 0;
}

template <class M>
void take(M& mu, Hold h) {
  if (h == Hold::Shared) mu.lock_shared();
  if (h == Hold::Exclusive) mu.lock();
}

template <class M>
void give_back(M& mu, Hold h) {
  if (h == Hold::Shared) mu.unlock_shared();
  if (h == Hold::Exclusive) mu.unlock();
}

}  // namespace

// ---- Construction -------------------------------------------------------------------------

Collection::Collection(Made, Parts parts)
    : store_(std::move(parts.store)),
      name_(std::move(parts.name)),
      data_dir_(std::move(parts.data_dir)),
      wal_(std::move(parts.wal)),
      worm_(std::move(parts.worm)),
      gsn_(std::move(parts.gsn)),
      doc_cache_(DocCache::global()->handle()),
      doc_bytes_cache_(DocBytesCache::global()->handle()),
      in_memory_(parts.in_memory),
      catalogue_(data_dir_, name_, parts.in_memory) {}

Collection::~Collection() = default;

std::shared_ptr<Collection> Collection::assemble(Parts parts) {
  return std::make_shared<Collection>(Made{}, std::move(parts));
}

std::shared_ptr<Collection> Collection::new_in_memory(std::string name) {
  Parts parts;
  parts.store = BTreeStore::in_memory(name);
  parts.name = std::move(name);
  parts.in_memory = true;
  return assemble(std::move(parts));
}

// ---- Index locks --------------------------------------------------------------------------

IndexLocks Collection::lock_indexes(IndexLockPlan plan) const {
  return IndexLocks(const_cast<Collection&>(*this), plan);
}

IndexLocks::IndexLocks(Collection& c, IndexLockPlan plan) : c_(c), plan_(plan) {
#ifndef NDEBUG
  int held = 0;
  for (const HeldLevel& h : held_levels()) {
    if (h.collection == &c_) held = std::max(held, h.level);
  }
  auto in_order = [&](int level, Hold hold) {
    if (hold == Hold::None || level > held) return true;
    // The one nesting allowed: the field-index lock, shared again by a thread that reads it.
    return level == kFieldLevel && hold == Hold::Shared &&
           c_.field_mu_.held_shared_by_this_thread();
  };
  assert(in_order(kFieldLevel, plan.field) && in_order(kCompositeLevel, plan.composite) &&
         in_order(kTextLevel, plan.text) && in_order(kVectorLevel, plan.vector) &&
         in_order(kGeoLevel, plan.geo) && "index locks taken out of order");
#endif
  take(c_.field_mu_, plan.field);
  take(c_.composite_mu_, plan.composite);
  take(c_.text_mu_, plan.text);
  take(c_.vector_mu_, plan.vector);
  take(c_.geo_indexes_.mutex, plan.geo);
  held_levels().push_back({&c_, highest_level(plan)});
}

IndexLocks::~IndexLocks() { release(); }

void IndexLocks::release() {
  auto& held = held_levels();
  for (size_t i = held.size(); i-- > 0;) {
    if (held[i].collection == &c_) {
      held.erase(held.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  give_back(c_.geo_indexes_.mutex, plan_.geo);
  give_back(c_.vector_mu_, plan_.vector);
  give_back(c_.text_mu_, plan_.text);
  give_back(c_.composite_mu_, plan_.composite);
  give_back(c_.field_mu_, plan_.field);
}

const FieldIndexMap& IndexLocks::fields() const {
  assert(plan_.field != Hold::None);
  return c_.field_indexes_;
}
FieldIndexMap& IndexLocks::fields_mut() {
  assert(plan_.field == Hold::Exclusive);
  return c_.field_indexes_;
}
const CompositeIndexList& IndexLocks::composites() const {
  assert(plan_.composite != Hold::None);
  return c_.composite_indexes_;
}
CompositeIndexList& IndexLocks::composites_mut() {
  assert(plan_.composite == Hold::Exclusive);
  return c_.composite_indexes_;
}
const std::optional<TextIndex>& IndexLocks::text() const {
  assert(plan_.text != Hold::None);
  return c_.text_index_;
}
std::optional<TextIndex>& IndexLocks::text_mut() {
  assert(plan_.text == Hold::Exclusive);
  return c_.text_index_;
}
const VectorIndexMap& IndexLocks::vectors() const {
  assert(plan_.vector != Hold::None);
  return c_.vector_indexes_;
}
VectorIndexMap& IndexLocks::vectors_mut() {
  assert(plan_.vector == Hold::Exclusive);
  return c_.vector_indexes_;
}
const GeoIndexes& IndexLocks::geo() const {
  assert(plan_.geo != Hold::None);
  return c_.geo_indexes_.indexes;
}
GeoIndexes& IndexLocks::geo_mut() {
  assert(plan_.geo == Hold::Exclusive);
  return c_.geo_indexes_.indexes;
}

// ---- TTL and WORM -------------------------------------------------------------------------

std::vector<TtlSpec> Collection::ttl_specs() const {
  std::shared_lock lock(ttl_mu_);
  return ttl_specs_;
}

void Collection::set_ttl_specs(std::vector<TtlSpec> specs) {
  std::unique_lock lock(ttl_mu_);
  ttl_specs_ = std::move(specs);
}

EngineError Collection::degraded_error() const {
  return EngineError::io_other(
      fmt::format("collection '{}': a logged write did not reach its record store", name_));
}

Result<void> Collection::flush_store() {
  auto gate = lock_write_gate();
  if (degraded()) return fail(degraded_error());
  // Every entry stamped before this point belongs to a write that has finished.
  const uint64_t mark = gsn_ ? gsn_->next() - 1 : 0;
  if (auto r = store_->flush(); !r) return r;
  if (!gsn_ || data_dir_.empty()) return {};
  // The next open skips what the replay checkpoint covers, which the index files saved before
  // may miss: the record that vouches for them goes first.
  saved_files_written_.reset();
  if (auto r = forget_saved_files(saved_files_path(data_dir_, name_)); !r) return r;
  return write_replay_checkpoint(replay_checkpoint_path(data_dir_, name_), mark);
}

Result<void> Collection::record_saved_files(bool with_id_map) {
  if (in_memory_ || data_dir_.empty()) return {};
  SavedFiles saved;
  for (const fs::Path& path : saved_index_files(data_dir_, name_, index_catalogue(*this))) {
    saved.add(path);
  }
  if (with_id_map) saved.add(id_map_path(data_dir_, name_));
  if (saved_files_written_ == saved) return {};
  saved_files_written_.reset();
  if (auto r = write_saved_files(saved_files_path(data_dir_, name_), saved); !r) return r;
  saved_files_written_ = std::move(saved);
  return {};
}

Collection::CheckpointOutcome Collection::checkpoint(bool at_close) {
  CheckpointOutcome out;
  auto note = [&out](Result<void> r) {
    if (!r && !out.first) out.first = std::move(r.error());
    return r.has_value();
  };
  auto gate = lock_write_gate();
  yield_point("collection.checkpoint_gate");
  if (degraded()) {
    out.first = degraded_error();
    return out;
  }
  // Every entry stamped before this point belongs to a write that has finished.
  const uint64_t mark = gsn_ ? gsn_->next() - 1 : 0;
  if (!note(store_->flush())) return out;
  yield_point("collection.store_flushed");
  // An open that replays nothing trusts the index files it finds: the log lets go only once
  // every one of them is durable under its name. One that is not (its write, flush, rename or
  // folder flush failed) may leave an older file there, or bring one back at a power loss, so
  // the log is kept whole for the next open to replay, which then trusts none of them.
  (void)note(persist_mapped_indexes());
  (void)note(persist_indexes());
  yield_point("collection.indexes_written");
  if (out.first) return out;
  // Like the index files, the id map goes before the log is emptied; one that cannot be written
  // only costs the next open a read of the record file, so its failure is not noted. While
  // running it is not written at all: the next write would make it stale at once.
  const bool map_saved =
      at_close && !in_memory_ && !data_dir_.empty() && store_->save_id_map().has_value();
  // From here on the next open takes these files as they are: the record naming each by its
  // stamp is durable before the log lets go of anything.
  if (!note(record_saved_files(map_saved))) return out;
  if (gsn_ && !data_dir_.empty()) {
    if (!note(write_replay_checkpoint(replay_checkpoint_path(data_dir_, name_), mark))) return out;
    out.log_kept = at_close;
  }
  if (!wal_) {
    out.log_kept = false;
    return out;
  }
  yield_point("collection.log_emptying");
  if (at_close) {
    // The spare serves only the rotations of this run.
    Result<void> emptied = gsn_ ? Result<void>() : wal_->remove_rotated(false);
    if (emptied) emptied = wal_->truncate();
    out.log_kept = !note(std::move(emptied));
  } else if (!gsn_) {
    // Recycled rather than emptied: the appends that follow overwrite it in place.
    if (note(wal_->recycle())) out.log_kept = false;
  }
  return out;
}

Result<void> Collection::check_writes_taken() const {
  if (!writes_refused_.load(std::memory_order_acquire)) return {};
  return fail(EngineError::io_other(
      fmt::format("collection '{}': a failed write is still in its write-ahead log and the next "
                  "open applies it; no more writes are taken until the database is reopened",
                  name_)));
}

Result<void> Collection::check_readable() const {
  if (!reads_refused_.load(std::memory_order_acquire)) return {};
  return fail(EngineError::io_other(
      fmt::format("collection '{}': a transaction commit failed after applying its writes here; "
                  "reads are refused until the database is reopened",
                  name_)));
}

std::unexpected<EngineError> Collection::fail_logged_write(const WalBatchPlace& batch,
                                                           EngineError error) {
  if (wal_) {
    if (auto r = wal_->retract(batch); !r) {
      // The write may come back at the next open: nothing written meanwhile may contradict it.
      refuse_writes();
      fmt::print(stderr,
                 "[talvo] collection '{}': a failed write could not be taken back from its log "
                 "({}); the next open may apply it, and no more writes are taken until then\n",
                 name_, name_file(r.error(), wal_->path()).display());
    }
  }
  return fail(std::move(error));
}

Result<void> Collection::check_worm(std::span<const uint64_t> ids) const {
  if (!worm_) return {};
  return worm_check(&*worm_, name_, ids, worm_now_micros());
}

// ---- Index files --------------------------------------------------------------------------

Result<void> Collection::persist_id_map() {
  if (in_memory_ || data_dir_.empty()) return {};
  auto gate = lock_write_gate();
  return store_->save_id_map();
}

Result<void> Collection::persist_indexes() {
  if (in_memory_ || data_dir_.empty()) return {};
  std::lock_guard persist(persist_mu_);
  const uint64_t doc_count = store_->len();
  const uint64_t next_id = next_id_value();
  const EncryptionKey* key = store_->key().get();
  // A snapshot written from indexes that took no edit since, over the same document count and
  // id counter, and still named by the record of saved files with the stamp it ends in, holds
  // what it would be written with: it stays, and the checkpoint's cost follows the changes.
  auto unchanged = [&](const std::vector<uint64_t>& was, const std::vector<uint64_t>& now,
                       std::string_view ext) {
    if (was.empty() || was != now || !saved_files_written_) return false;
    auto path = collection_file_path(data_dir_, name_, ext);
    return path && saved_files_written_->vouches_for(*path);
  };
  Result<void> first;
  {
    IndexLocks locks = lock_indexes({.field = Hold::Exclusive});
    std::vector<const FieldIndex*> indexes;
    std::vector<uint64_t> from{doc_count, next_id};
    for (const auto& [path, index] : locks.fields()) {
      indexes.push_back(&index);
      from.insert(from.end(), {index.serial(), index.edits(), index.staging() ? 1u : 0u});
    }
    if (!unchanged(fidx_written_from_, from, "fidx")) {
      fidx_written_from_.clear();
      first = persist_field_snapshot(data_dir_, name_, indexes, doc_count, next_id, key);
      if (first) fidx_written_from_ = std::move(from);
    }
  }
  if (store_->disk_first()) return first;
  IndexLocks locks = lock_indexes({.composite = Hold::Shared});
  std::vector<const CompositeIndex*> indexes;
  std::vector<uint64_t> from{doc_count, next_id};
  for (const CompositeIndex& index : locks.composites()) {
    indexes.push_back(&index);
    from.insert(from.end(), {index.serial(), index.edits()});
  }
  if (unchanged(cidx_written_from_, from, "cidx")) return first;
  cidx_written_from_.clear();
  auto r = persist_composite_snapshot(data_dir_, name_, indexes, doc_count, next_id, key);
  if (r) cidx_written_from_ = std::move(from);
  if (!r && first) first = std::move(r);
  return first;
}

Result<void> Collection::persist_mapped_indexes(bool with_fields, bool with_composites) {
  if (!store_->disk_first()) return {};
  Result<void> first;
  auto keep_first = [&first](Result<void> r) {
    if (!r && first) first = std::move(r);
  };
  if (with_fields) {
    IndexLocks locks = lock_indexes({.field = Hold::Exclusive});
    std::vector<FieldIndex*> indexes;
    for (auto& [path, index] : locks.fields_mut()) indexes.push_back(&index);
    keep_first(persist_mapped_field_indexes(indexes));
  }
  if (with_composites) {
    IndexLocks locks = lock_indexes({.composite = Hold::Exclusive});
    std::vector<CompositeIndex*> indexes;
    for (CompositeIndex& index : locks.composites_mut()) indexes.push_back(&index);
    keep_first(persist_mapped_composite_indexes(indexes));
  }
  {
    IndexLocks locks = lock_indexes({.text = Hold::Exclusive});
    if (std::optional<TextIndex>& text = locks.text_mut(); text && text->path()) {
      Result<void> saved = text->save();
      drop_unwritten_index_file(saved, *text->path());
      if (!saved) keep_first(fail(name_file(saved.error(), *text->path())));
    }
  }
  {
    IndexLocks locks = lock_indexes({.geo = Hold::Exclusive});
    std::vector<GeoIndex*> indexes;
    for (auto& [path, index] : locks.geo_mut()) indexes.push_back(&index);
    keep_first(persist_mapped_geo_indexes(indexes));
  }
  return first;
}

}  // namespace talvo
