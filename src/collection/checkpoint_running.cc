// The checkpoint while running of a disk-first collection, in three steps (collection.h says
// which locks each step holds). Under the gates: the store flush (the pages changed since the
// last one), the copies of the changed field and composite indexes (their changes since the
// last base), the text and geo files that changed (still written whole there), renames, a few
// flushes and two small records. The file of a changed field or composite index, which is
// rewritten whole, is written while the writers go on.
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
#include <functional>

#include "collection/collection.h"
#include "collection/open_steps.h"
#include "collection/saved_files.h"
#include "index/index_persist.h"
#include "index/mmap_composite_index.h"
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
  IndexLocks locks = lock_indexes({.field = Hold::Shared,
                                   .composite = Hold::Shared,
                                   .text = Hold::Shared,
                                   .geo = Hold::Shared});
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
  if (auto r = persist_mapped_indexes(false, false); !r) note(cp.first, std::move(r.error()));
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
  {
    IndexLocks locks = lock_indexes({.composite = Hold::Exclusive});
    for (CompositeIndex& index : locks.composites_mut()) {
      if (index.mode() == CompositeMode::Resident || index.path().empty()) continue;
      if (index.has_base() && index.delta().empty() && index.tombstones().empty()) {
        auto present = fs::exists(index.path());
        if (present && *present) continue;
      }
      RunningCheckpoint::CompositeWrite w;
      w.copy = index.checkpoint_copy();
      w.journal = index.start_journal();
      w.path = index.path();
      w.tmp = mcidx_checkpoint_tmp_path(w.path);
      cp.composites.push_back(std::move(w));
    }
  }
  for (const fs::Path& path : saved_index_files(data_dir_, name_, index_catalogue(*this))) {
    auto is_path = [&](const auto& w) { return w.path == path; };
    const bool rewritten = std::any_of(cp.fields.begin(), cp.fields.end(), is_path) ||
                           std::any_of(cp.composites.begin(), cp.composites.end(), is_path);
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
      end_running_journals(cp);
    }
  }
  return cp;
}

void Collection::end_running_journals(RunningCheckpoint& cp) {
  IndexLocks locks = lock_indexes({.field = Hold::Exclusive, .composite = Hold::Exclusive});
  for (const auto& w : cp.fields) {
    auto it = locks.fields_mut().find(w.field);
    if (it != locks.fields_mut().end() && it->second.journal_token() == w.journal) {
      it->second.end_journal();
    }
  }
  for (const auto& w : cp.composites) {
    for (CompositeIndex& index : locks.composites_mut()) {
      if (index.journal_token() == w.journal) index.end_journal();
    }
  }
  cp.fields.clear();
  cp.composites.clear();
}

namespace {

// Writes one copy's image to its temporary file, flushed, and maps it as the base to install
// (`open` reads the bytes into the kind's base). False after noting the failure.
template <class Write, class Open>
bool write_copy(Write& w, const EncryptionKey* key, std::optional<EngineError>& first,
                const Open& open) {
  auto fail_with = [&](EngineError e) {
    note(first, name_file(std::move(e), w.path));
    (void)fs::remove_if_exists(w.tmp);
    return false;
  };
  auto image = w.copy->mapped_image();
  w.copy.reset();
  if (!image) return fail_with(std::move(image.error()));
  auto stamp = write_index_tmp(w.tmp, *image, key);
  if (!stamp) return fail_with(std::move(stamp.error()));
  w.stamp = *stamp;
  // Mapped from the temporary file, the base stays the same file once it is renamed.
  auto bytes = key != nullptr ? Result<IndexFileBytes>(IndexFileBytes::owned(std::move(*image)))
                              : IndexFileBytes::load(w.tmp, nullptr);
  if (!bytes) return fail_with(std::move(bytes.error()));
  auto base = open(std::move(*bytes));
  if (!base) return fail_with(std::move(base.error()));
  w.base = std::move(*base);
  return true;
}

}  // namespace

void Collection::write_running_checkpoint(RunningCheckpoint& cp) {
  if (cp.first) return;
  const EncryptionKey* key = store_->key().get();
  for (auto& w : cp.fields) {
    if (!write_copy(w, key, cp.first, mfidx_open_bytes)) return;
    w.pairs = mfidx_pair_count(*w.base);
  }
  for (auto& w : cp.composites) {
    if (!write_copy(w, key, cp.first, mcidx_read_bytes)) return;
  }
}

void Collection::abandon_running_checkpoint(RunningCheckpoint& cp) {
  for (const auto& w : cp.fields) (void)fs::remove_if_exists(w.tmp);
  for (const auto& w : cp.composites) (void)fs::remove_if_exists(w.tmp);
  end_running_journals(cp);
}

Collection::CheckpointOutcome Collection::finish_running_checkpoint(RunningCheckpoint& cp) {
  CheckpointOutcome out;
  out.first = cp.first;
  auto gate = lock_write_gate();
  {
    IndexLocks locks = lock_indexes({.field = Hold::Exclusive, .composite = Hold::Exclusive});
    FieldIndexMap& fields = locks.fields_mut();
    // The index each write is for, while it is still the one copied (not dropped or rebuilt
    // meanwhile; a rebuilt one writes its own file).
    auto field_of = [&](const RunningCheckpoint::FieldWrite& w) -> FieldIndex* {
      auto it = fields.find(w.field);
      if (it == fields.end() || it->second.journal_token() != w.journal) return nullptr;
      return &it->second;
    };
    auto composite_of = [&](const RunningCheckpoint::CompositeWrite& w) -> CompositeIndex* {
      for (CompositeIndex& index : locks.composites_mut()) {
        if (index.journal_token() == w.journal) return &index;
      }
      return nullptr;
    };
    // A written file renamed into place, waiting for the folder's flush to be installed.
    struct Renamed {
      const fs::Path* path;
      uint64_t stamp;
      std::function<void()> install;
      std::function<void()> end_journal;
    };
    std::vector<Renamed> renamed;
    auto rename_in = [&](auto& w, auto* index, std::function<void()> install) {
      if (out.first || index == nullptr || !w.base) {
        (void)fs::remove_if_exists(w.tmp);
        if (index != nullptr) index->end_journal();
        return;
      }
      if (auto r = fs::rename(w.tmp, w.path); !r) {
        note(out.first, name_file(r.error(), w.path));
        (void)fs::remove_if_exists(w.tmp);
        index->end_journal();
        return;
      }
      renamed.push_back({&w.path, w.stamp, std::move(install), [index] { index->end_journal(); }});
    };
    for (auto& w : cp.fields) {
      FieldIndex* index = field_of(w);
      rename_in(w, index,
                [index, &w] { index->install_checkpoint_base(std::move(w.base), w.pairs); });
    }
    for (auto& w : cp.composites) {
      CompositeIndex* index = composite_of(w);
      rename_in(w, index, [index, &w] { index->install_checkpoint_base(std::move(w.base)); });
    }
    if (!renamed.empty()) {
      const fs::Path dir = data_dir_.empty() ? fs::Path(".") : data_dir_;
      if (auto r = fs::sync_dir(dir); !r) {
        // The new names may not survive a power loss: the files go, the indexes keep answering
        // from their old bases, and the log stays for the next open to rebuild from.
        note(out.first, name_file(r.error(), dir));
        for (Renamed& w : renamed) {
          (void)fs::remove_if_exists(*w.path);
          w.end_journal();
        }
        renamed.clear();
      }
    }
    for (Renamed& w : renamed) {
      w.install();
      if (!out.first) cp.at_mark.stamps.insert_or_assign(w.path->filename().string(), w.stamp);
    }
  }
  cp.fields.clear();
  cp.composites.clear();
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
