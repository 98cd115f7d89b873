// The checkpoint while running of a disk-first collection, in three steps (collection.h says
// which locks each step holds). Under the gates: the store flush (the pages changed since the
// last one), the copies of the changed field indexes (their changes since the last base), the
// composite, text and geo files that changed (still written whole there), renames, a few flushes
// and two small records. The file of a changed field index, which is rewritten whole, is
// written while the writers go on.
//
// What an open finds after a crash at any point: the log still holds every record after the
// mark (with point-in-time recovery the replay checkpoint moves to the mark only at the end;
// without it the records up to the mark wait in the rotated log, which goes only at the end), so
// whatever was written after the mark is replayed, and an open that replays a record trusts no
// index file. An open that replays nothing trusts only the files the record of saved files
// names with the stamps they end in, and that record is written at the end from stamps that
// hold the content at the mark: the new files written from the copies, and the others as they
// stood at the mark, each only while it still ends in that stamp.
#include <algorithm>

#include "collection/collection.h"
#include "collection/open_steps.h"
#include "collection/saved_files.h"
#include "index/index_persist.h"
#include "index/mmap_field_index.h"
#include "storage/file_stamp.h"
#include "util/file_error.h"

namespace talvo {

namespace {

void note(std::optional<EngineError>& first, EngineError error) {
  if (!first) first = std::move(error);
}

}  // namespace

uint64_t Collection::checkpoint_rewrite_bytes() const {
  if (in_memory_ || data_dir_.empty()) return 0;
  uint64_t total = 0;
  auto add_file = [&](const std::optional<fs::Path>& path) {
    if (!path) return;
    auto size = fs::file_size(*path);
    if (size) total += *size;
  };
  if (!store_->disk_first()) {
    // The image: each document's bytes after its id and length.
    total += store_->live_bytes() + 12 * store_->len();
    add_file(collection_file_path(data_dir_, name_, "fidx"));
    add_file(collection_file_path(data_dir_, name_, "cidx"));
    return total;
  }
  IndexLocks locks = lock_indexes(
      {.field = Hold::Shared, .composite = Hold::Shared, .text = Hold::Shared, .geo = Hold::Shared});
  for (const auto& [field, index] : locks.fields()) {
    if (index.mode() == IndexMode::Paged || index.staging() || index.path().empty()) continue;
    if (index.has_base() && index.delta().empty() && index.tombstones().empty()) continue;
    add_file(index.path());
  }
  for (const CompositeIndex& index : locks.composites()) {
    if (index.mode() == CompositeMode::Resident || index.path().empty()) continue;
    if (index.has_base() && index.delta().empty() && index.tombstones().empty()) continue;
    add_file(index.path());
  }
  if (const std::optional<TextIndex>& text = locks.text(); text && text->path()) {
    if (text->base() == nullptr || text->delta_doc_count() != 0 || text->tombstone_count() != 0) {
      add_file(*text->path());
    }
  }
  for (const auto& [field, index] : locks.geo()) {
    if (index.dirty) add_file(index.path);
  }
  return total;
}

Collection::RunningCheckpoint Collection::begin_running_checkpoint() {
  RunningCheckpoint cp;
  auto gate = lock_write_gate();
  if (degraded()) {
    cp.first = degraded_error();
    return cp;
  }
  // Every entry stamped before this point belongs to a write that has finished.
  cp.mark = gsn_ ? gsn_->next() - 1 : 0;
  if (auto r = store_->flush(); !r) {
    cp.first = std::move(r.error());
    return cp;
  }
  // The other index files are written here, at the mark, as the close writes them.
  if (auto r = persist_mapped_indexes(false); !r) note(cp.first, std::move(r.error()));
  if (auto r = persist_indexes(); !r) note(cp.first, std::move(r.error()));
  if (cp.first) return cp;
  {
    IndexLocks locks = lock_indexes({.field = Hold::Exclusive});
    for (auto& [field, index] : locks.fields_mut()) {
      if (index.mode() == IndexMode::Paged || index.staging() || index.path().empty()) continue;
      if (index.has_base() && index.delta().empty() && index.tombstones().empty()) {
        auto present = fs::exists(index.path());
        if (present && *present) continue;
      }
      RunningCheckpoint::FieldWrite w;
      w.field = field;
      w.copy = index.checkpoint_copy();
      w.journal = index.start_journal();
      w.path = index.path();
      w.tmp = mfidx_checkpoint_tmp_path(w.path);
      cp.fields.push_back(std::move(w));
    }
  }
  for (const fs::Path& path : saved_index_files(data_dir_, name_, index_catalogue(*this))) {
    const bool rewritten = std::any_of(cp.fields.begin(), cp.fields.end(),
                                       [&](const auto& w) { return w.path == path; });
    if (!rewritten) cp.at_mark.add(path);
  }
  cp.began = true;
  // Without point-in-time recovery the log is emptied, not covered by a replay checkpoint: what
  // it holds up to the mark moves to a rotated log that the finish removes, and the records
  // after the mark go to a fresh live log that stays.
  if (!gsn_ && wal_) {
    if (auto r = wal_->rotate(); !r) {
      note(cp.first, name_file(r.error(), wal_->path()));
      cp.began = false;
      IndexLocks locks = lock_indexes({.field = Hold::Exclusive});
      for (const auto& w : cp.fields) {
        auto it = locks.fields_mut().find(w.field);
        if (it != locks.fields_mut().end() && it->second.journal_token() == w.journal) {
          it->second.end_journal();
        }
      }
      cp.fields.clear();
    }
  }
  return cp;
}

void Collection::write_running_checkpoint(RunningCheckpoint& cp) {
  if (cp.first) return;
  const EncryptionKey* key = store_->key().get();
  for (auto& w : cp.fields) {
    auto fail_with = [&](EngineError e) {
      note(cp.first, name_file(std::move(e), w.path));
      (void)fs::remove_if_exists(w.tmp);
    };
    auto image = w.copy->mapped_image();
    w.copy.reset();
    if (!image) {
      fail_with(std::move(image.error()));
      return;
    }
    auto stamp = write_index_tmp(w.tmp, *image, key);
    if (!stamp) {
      fail_with(std::move(stamp.error()));
      return;
    }
    w.stamp = *stamp;
    // Mapped from the temporary file, the base stays the same file once it is renamed.
    auto bytes = key != nullptr ? Result<IndexFileBytes>(IndexFileBytes::owned(std::move(*image)))
                                : IndexFileBytes::load(w.tmp, nullptr);
    if (!bytes) {
      fail_with(std::move(bytes.error()));
      return;
    }
    auto base = mfidx_open_bytes(std::move(*bytes));
    if (!base) {
      fail_with(std::move(base.error()));
      return;
    }
    w.pairs = mfidx_pair_count(**base);
    w.base = std::move(*base);
  }
}

void Collection::abandon_running_checkpoint(RunningCheckpoint& cp) {
  IndexLocks locks = lock_indexes({.field = Hold::Exclusive});
  for (auto& w : cp.fields) {
    (void)fs::remove_if_exists(w.tmp);
    auto it = locks.fields_mut().find(w.field);
    if (it != locks.fields_mut().end() && it->second.journal_token() == w.journal) {
      it->second.end_journal();
    }
  }
  cp.fields.clear();
}

Collection::CheckpointOutcome Collection::finish_running_checkpoint(RunningCheckpoint& cp) {
  CheckpointOutcome out;
  out.first = cp.first;
  auto gate = lock_write_gate();
  {
    IndexLocks locks = lock_indexes({.field = Hold::Exclusive});
    FieldIndexMap& fields = locks.fields_mut();
    // The index each write is for, while it is still the one copied (not dropped or rebuilt
    // meanwhile; a rebuilt one writes its own file).
    auto index_of = [&](const RunningCheckpoint::FieldWrite& w) -> FieldIndex* {
      auto it = fields.find(w.field);
      if (it == fields.end() || it->second.journal_token() != w.journal) return nullptr;
      return &it->second;
    };
    std::vector<RunningCheckpoint::FieldWrite*> renamed;
    for (auto& w : cp.fields) {
      FieldIndex* index = index_of(w);
      if (out.first || index == nullptr || !w.base) {
        (void)fs::remove_if_exists(w.tmp);
        if (index != nullptr) index->end_journal();
        continue;
      }
      if (auto r = fs::rename(w.tmp, w.path); !r) {
        note(out.first, name_file(r.error(), w.path));
        (void)fs::remove_if_exists(w.tmp);
        index->end_journal();
        continue;
      }
      renamed.push_back(&w);
    }
    if (!renamed.empty()) {
      const fs::Path dir = data_dir_.empty() ? fs::Path(".") : data_dir_;
      if (auto r = fs::sync_dir(dir); !r) {
        // The new names may not survive a power loss: the files go, the indexes keep answering
        // from their old bases, and the log stays for the next open to rebuild from.
        note(out.first, name_file(r.error(), dir));
        for (auto* w : renamed) {
          (void)fs::remove_if_exists(w->path);
          index_of(*w)->end_journal();
        }
        renamed.clear();
      }
    }
    for (auto* w : renamed) {
      index_of(*w)->install_checkpoint_base(std::move(w->base), w->pairs);
      if (!out.first) cp.at_mark.stamps.insert_or_assign(w->path.filename().string(), w->stamp);
    }
  }
  cp.fields.clear();
  if (out.first || !cp.began) return out;
  // Each file as it stood at the mark, while it still does: one replaced meanwhile (a build, a
  // compaction's rewrite) may hold writes after the mark that a power loss takes from the log.
  SavedFiles saved;
  for (const auto& [name, stamp] : cp.at_mark.stamps) {
    const fs::Path path = data_dir_ / name;
    auto now = read_file_stamp(path);
    if (now && *now && **now == stamp) saved.stamps.emplace(name, stamp);
  }
  if (saved_files_written_ != saved) {
    saved_files_written_.reset();
    if (auto r = write_saved_files(saved_files_path(data_dir_, name_), saved); !r) {
      note(out.first, std::move(r.error()));
      return out;
    }
    saved_files_written_ = std::move(saved);
  }
  if (gsn_) {
    if (auto r = write_replay_checkpoint(replay_checkpoint_path(data_dir_, name_), cp.mark); !r) {
      note(out.first, std::move(r.error()));
      return out;
    }
    out.log_kept = false;
  } else if (wal_) {
    // The mark's records are durable in the store and the files the open trusts: the rotated
    // logs may go, which the caller does without the gates.
    out.rotated_owed = true;
  }
  return out;
}

}  // namespace talvo
