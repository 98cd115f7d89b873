// The record store's compaction of a disk-first record file: the live records copied into a new
// file a step at a time, then swapped in while writes go on.
#include "collection/record_store.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cassert>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <thread>

#include "util/bytes.h"
#include "util/file_error.h"
#include "util/pool.h"
#include "util/strings.h"
#include "util/yield_point.h"

namespace talvo {

// ---- Compaction ---------------------------------------------------------------------------

namespace {

// A compaction copies its records a step at a time: at most this many records, and no more once
// the step holds this many bytes (a larger record makes a step of its own).
constexpr size_t kCompactStepRecords = 4096;
constexpr uint64_t kCompactStepBytes = 4 << 20;
// Where a step's record starts in its copied bytes when the old file's map does not cover it.
constexpr size_t kNotMapped = SIZE_MAX;
// The bulk copy flushes the new file each time this many bytes were written since the last
// flush: a few hundred megabytes left for one flush at the end would hold the writers' own log
// flushes (and the kernel's throttling of dirty pages) for as long as that flush takes.
constexpr uint64_t kCompactFlushBytes = 8 << 20;
// While writers are at work, the bulk copy pauses after each flush step for this share of the
// time the step took (in tenths): writers' own log flushes queue behind the copy's writes, so
// they need stretches of the disk to themselves.
constexpr int kCompactPaceTenths = 25;
// How long the swap waits, a millisecond at a time, for pending commits to finish before the
// compaction gives up and leaves the file as it is.
constexpr int kSwapWaitRounds = 2000;

std::function<void()> g_compact_copied_hook;

using Places = std::vector<std::pair<uint64_t, RecordLocation>>;

// Appends the records of `old_file` at `places`, in order and live, after the end of `out`
// (whose file lock `guard` holds), and writes where each landed to `moved` (beside `places`) and
// the sum of their stored lengths to `live`. With `flush_every`, flushes `out` after each step
// that brings the bytes written since the last flush to that many. Without `may_use_pool`, every
// record is encoded on the calling thread. Plain records are copied as they lie in the old
// file's map; the others are decoded and encoded again for `out`. Sets `unreadable` when the
// failure is an old record that cannot be read.
Result<void> copy_records(const DataFile& old_file, const EncryptionKey* key,
                          DataFile::FileGuard& guard, const RecordSettings& settings,
                          std::span<const std::pair<uint64_t, RecordLocation>> places,
                          std::span<RecordLocation> moved, uint64_t& live, bool& unreadable,
                          uint64_t flush_every = 0, const std::function<void()>& after_flush = {},
                          bool may_use_pool = true) {
  uint64_t flushed_at = guard->end;
  const bool plain = !settings.compress && !settings.key;
  std::string raw;                           // the step's records as they lie in the old file
  std::vector<size_t> starts;                // where each starts in `raw` (kNotMapped: not copied)
  std::vector<uint8_t> recode;               // whether it must be decoded and encoded again
  std::vector<Result<std::string>> recoded;  // beside `recode`
  std::vector<uint8_t> read_failed;
  std::string assembled;
  for (size_t first = 0; first < places.size();) {
    raw.clear();
    starts.clear();
    size_t end = first;
    old_file.with_map([&](std::string_view map) {
      uint64_t step_bytes = 0;
      while (end < places.size() && end - first < kCompactStepRecords &&
             step_bytes < kCompactStepBytes) {
        const RecordLocation loc = places[end++].second;
        const uint64_t at = location_offset(loc) + kRecordHeaderBytes;
        const uint64_t len = location_length(loc);
        step_bytes += kRecordHeaderBytes + len;
        if (at + len > map.size()) {
          starts.push_back(kNotMapped);
          continue;
        }
        starts.push_back(raw.size());
        raw.push_back(static_cast<char>(kRecordLive));
        append_le<uint32_t>(raw, static_cast<uint32_t>(len));
        raw.append(map.substr(at, len));
      }
    });
    const size_t n = end - first;
    auto stored_of = [&](size_t k) {
      return std::string_view(raw).substr(starts[k] + kRecordHeaderBytes,
                                          location_length(places[first + k].second));
    };
    // A record is copied as it is when the new file would store it so: no compression, no
    // seal, and nothing a read would decompress.
    recode.assign(n, 0);
    size_t to_recode = 0;
    for (size_t k = 0; k < n; ++k) {
      recode[k] = starts[k] == kNotMapped || !plain || has_frame_magic(stored_of(k));
      to_recode += recode[k];
    }
    recoded.assign(n, std::string());
    read_failed.assign(n, 0);
    auto recode_one = [&](size_t k) {
      Result<std::string> payload = starts[k] == kNotMapped
                                        ? record_read(old_file, places[first + k].second)
                                        : record_decode(key, stored_of(k));
      if (!payload) {
        read_failed[k] = 1;
        recoded[k] = fail(payload.error());
        return;
      }
      recoded[k] = record_encode(settings, *payload);
    };
    if (may_use_pool && to_recode >= kParallelEncodeMin) {
      // Isolated: the caller may hold the store lock, and must not pick up pool work of a
      // reader that waits for it.
      run_on_pool([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const auto& r) {
          for (size_t k = r.begin(); k != r.end(); ++k) {
            if (recode[k]) recode_one(k);
          }
        });
      });
    } else {
      for (size_t k = 0; k < n; ++k) {
        if (recode[k]) recode_one(k);
      }
    }
    // The step's bytes in the new file: `raw` itself when nothing was encoded again.
    std::string_view bytes = raw;
    if (to_recode != 0) {
      assembled.clear();
      for (size_t k = 0; k < n; ++k) {
        if (!recode[k]) {
          assembled.append(raw, starts[k], kRecordHeaderBytes + stored_of(k).size());
          continue;
        }
        if (!recoded[k]) {
          unreadable = read_failed[k] != 0;
          return fail(recoded[k].error());
        }
        const std::string& stored = *recoded[k];
        assembled.push_back(static_cast<char>(kRecordLive));
        append_le<uint32_t>(assembled, static_cast<uint32_t>(stored.size()));
        assembled.append(stored);
      }
      bytes = assembled;
    }
    // Where each record lands, checked against the limits of a location.
    uint64_t at = guard->end;
    for (size_t k = 0; k < n; ++k) {
      const uint64_t len = load_le<uint32_t>(bytes.data() + (at - guard->end) + 1);
      if (len >= kRecordPayloadLimit || at >= kRecordOffsetLimit) {
        return fail(EngineError::io_invalid_data(std::string(kRecordLimitMessage)));
      }
      moved[first + k] = pack_location(at, len);
      live += len;
      at += kRecordHeaderBytes + len;
    }
    if (auto r = guard->file.write_at(guard->end, bytes); !r) return r;
    guard->end += bytes.size();
    first = end;
    if (flush_every != 0 && guard->end - flushed_at >= flush_every) {
      if (auto r = guard->file.sync_data(); !r) return r;
      flushed_at = guard->end;
      if (after_flush) after_flush();
    }
  }
  return {};
}

// The position of `id` in `places` (sorted by id), or nothing.
std::optional<size_t> place_of(const Places& places, uint64_t id) {
  auto it = std::lower_bound(places.begin(), places.end(), id,
                             [](const auto& p, uint64_t v) { return p.first < v; });
  if (it == places.end() || it->first != id) return std::nullopt;
  return static_cast<size_t>(it - places.begin());
}

}  // namespace

void set_compact_copied_hook_for_testing(std::function<void()> hook) {
  g_compact_copied_hook = std::move(hook);
}

void BTreeStore::note_moved(std::span<const uint64_t> ids) {
  if (!tracking_moves_.load(std::memory_order_seq_cst)) return;
  std::lock_guard hold(moved_mu_);
  moved_ids_.insert(moved_ids_.end(), ids.begin(), ids.end());
}

Result<CompactSizes> BTreeStore::compact_record_file(
    const std::function<Result<void>()>& may_swap) {
  if (layout_ != StoreLayout::DiskFirst) return CompactSizes{};
  // Only a compaction swaps the record file, and flushes wait for it: `data_` stays the same
  // file until the swap below.
  std::lock_guard flush_guard(flush_lock_);
  std::shared_ptr<DataFile> old_owner;
  Places places;
  {
    // From here on every write that moves or removes a document notes its id (under the store
    // lock, shared), so the swap can bring over what changed after this listing.
    std::unique_lock lock(store_lock_);
    if (auto r = check_not_replaced(); !r) return fail(r.error());
    // A pending commit still has to finish its records where they lie in this file.
    if (pending_commits_.load() != 0) return CompactSizes{};
    old_owner = data_;
    {
      std::lock_guard hold(moved_mu_);
      moved_ids_.clear();
    }
    tracking_moves_.store(true, std::memory_order_seq_cst);
  }
  struct StopTracking {
    BTreeStore& store;
    ~StopTracking() {
      store.tracking_moves_.store(false, std::memory_order_seq_cst);
      std::lock_guard hold(store.moved_mu_);
      std::vector<uint64_t>().swap(store.moved_ids_);
    }
  } stop_tracking{*this};

  DataFile& old_file = *old_owner;
  const fs::Path data_path = old_file.path();
  fs::Path compact_path = data_path;
  compact_path += ".compact";
  // Records written since the last flush lie beyond the map: mapped too, every record is copied
  // from memory rather than read one call at a time.
  old_file.remap();
  {
    std::shared_lock lock(store_lock_);
    places = places_locked();
  }
  // In id order, so the result is the same every time and later scans meet documents in id
  // order.
  sort_by_id(places);

  (void)fs::remove_if_exists(compact_path);
  auto opened = DataFile::open(compact_path, key_, options_.compress);
  if (!opened) return fail(name_file(opened.error(), compact_path));
  std::unique_ptr<DataFile> out = std::move(*opened);
  const RecordSettings& settings = out->settings();

  // 1. The bulk of the copy, flushed, while reads and writes go on.
  std::vector<RecordLocation> moved(places.size());
  uint64_t live = 0;
  bool unreadable = false;  // the failure is an old record that cannot be read
  auto failed = [&](const EngineError& e) -> Result<CompactSizes> {
    out.reset();
    if (!unreadable) return fail(name_file(e, compact_path));
    (void)fs::remove_if_exists(compact_path);
    return fail(file_error(e));
  };
  // The copy and the writers share the disk: while writers are at work (the old file grew during
  // the step), each flush step is followed by a pause, so their own log flushes wait behind the
  // copy's for at most one step and then get the disk to themselves. With no writes the copy runs
  // at full speed.
  auto pace = [&, last = std::chrono::steady_clock::now(), seen_end = old_file.len()]() mutable {
    if (old_file.len() != seen_end) {
      std::this_thread::sleep_for((std::chrono::steady_clock::now() - last) * kCompactPaceTenths /
                                  10);
    }
    seen_end = old_file.len();
    last = std::chrono::steady_clock::now();
  };
  // The failure is handled once the file lock is released: `failed` frees `out`, and with it
  // the mutex the guard would unlock.
  Result<void> copied;
  {
    auto guard = out->lock_file();
    copied = [&]() -> Result<void> {
      if (guard->end != 0) {
        // A leftover that could not be removed: none of its records may come back with the file.
        if (auto r = guard->file.set_len(0); !r) return r;
        guard->end = 0;
      }
      if (auto r = copy_records(old_file, key_.get(), guard, settings, places, moved, live,
                                unreadable, kCompactFlushBytes, pace);
          !r) {
        return r;
      }
      return guard->file.sync_data();
    }();
  }
  if (!copied) return failed(copied.error());
  // The map of the new file, built aside and swapped in whole at the swap: building it in place
  // would hold every reader and writer for as long as a pass over all the documents takes.
  ShardedIdMap<RecordLocation> next;
  {
    std::vector<uint64_t> ids;
    ids.reserve(places.size());
    for (const auto& place : places) ids.push_back(place.first);
    next.reserve(ids.size());
    next.put_many(ids, [&](size_t k) { return moved[k]; });
  }
  if (g_compact_copied_hook) g_compact_copied_hook();
  yield_point("compact.copied");

  // 2. Under the store lock, held exclusively: what moved meanwhile, then the swap.
  std::unique_lock lock(store_lock_);
  for (int round = 0; pending_commits_.load() != 0; ++round) {
    // Commits applied before the compaction began finish without a lock of the store's; new
    // ones wait for the engine's write gate, which the compaction's caller holds shared.
    if (round == kSwapWaitRounds) {
      lock.unlock();
      out.reset();
      (void)fs::remove_if_exists(compact_path);
      return CompactSizes{};
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  if (may_swap) {
    if (auto r = may_swap(); !r) {
      lock.unlock();
      out.reset();
      (void)fs::remove_if_exists(compact_path);
      return fail(r.error());
    }
  }
  CompactSizes sizes;
  sizes.old_size = old_file.len();
  std::vector<uint64_t> touched;
  {
    std::lock_guard hold(moved_mu_);
    touched.swap(moved_ids_);
  }
  tracking_moves_.store(false, std::memory_order_seq_cst);
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  // Copies made in step 1 that no longer hold their document, and the documents' places now.
  std::vector<size_t> stale;
  Places fresh;
  for (uint64_t id : touched) {
    const std::optional<size_t> k = place_of(places, id);
    const std::optional<RecordLocation> now = locations_.get(id);
    if (k && now && *now == places[*k].second) continue;
    if (k) stale.push_back(*k);
    if (now) fresh.emplace_back(id, *now);
  }
  std::vector<RecordLocation> fresh_moved(fresh.size());
  {
    auto guard = out->lock_file();
    copied = [&]() -> Result<void> {
      // On this thread alone: with the store lock held exclusively, a thread entering the pool
      // may be handed a waiting writer's pool work, which would wait for that lock for ever.
      if (auto r = copy_records(old_file, key_.get(), guard, settings, fresh, fresh_moved, live,
                                unreadable, 0, {}, false);
          !r) {
        return r;
      }
      for (size_t k : stale) {
        // Guarded by the file lock held above; the mark is a flag byte in place.
        const char deleted = static_cast<char>(kRecordDeleted);
        if (auto r = guard->file.write_at(location_offset(moved[k]), std::string_view(&deleted, 1));
            !r) {
          return r;
        }
        live -= location_length(moved[k]);
      }
      if (fresh.empty() && stale.empty()) return {};
      return guard->file.sync_data();
    }();
    sizes.new_size = guard->end;
  }
  if (!copied) {
    lock.unlock();
    return failed(copied.error());
  }
  out.reset();

  if (auto r = fs::rename(compact_path, data_path); !r) return fail(r.error());
  yield_point("compact.renamed");
  // The new file ends after its last whole record: it needs no walk.
  auto reopened = DataFile::open(data_path, key_, options_.compress, {}, sizes.new_size);
  if (!reopened) {
    // The old handle still reads the replaced file, where the map points; nothing may be written
    // to it any more, since the record file is now the new one.
    replaced_ = true;
    if (!fs::sync_dir(folder_)) folder_sync_owed_ = true;
    return fail(file_error(reopened.error()));
  }
  data_ = std::move(*reopened);
  // The new file's length goes on record before anything is appended to it: the record names
  // the new file, so should a power loss take the swap back, the old file finds its own.
  if (end_file_) (void)end_file_->record(data_->read_handle(), sizes.new_size);
  for (size_t k : stale) next.erase(places[k].first);
  for (size_t k = 0; k < fresh.size(); ++k) next.put(fresh[k].first, fresh_moved[k]);
  locations_.swap_contents(next);
  live_bytes_.store(live, std::memory_order_relaxed);
  // Superseded records still owed a mark were not copied: nothing is owed in the new file.
  {
    std::lock_guard owed_lock(owed_mu_);
    owed_.clear();
    any_owed_.store(false, std::memory_order_release);
  }
  lock.unlock();
  yield_point("compact.swapped");
  // Owed to the next flush when it fails: until the folder is flushed, a power loss brings the
  // old name back. Flushes wait for this (the flush lock).
  if (!fs::sync_dir(folder_)) folder_sync_owed_ = true;
  return sizes;
}

void BTreeStore::watch_for_compaction(std::function<void()> due) {
  if (layout_ != StoreLayout::DiskFirst || !options_.auto_compact) return;
  compaction_due_ = std::move(due);
  std::shared_lock lock(store_lock_);
  check_compaction_due();
}

bool BTreeStore::compaction_due() const {
  if (!compaction_due_) return false;
  std::shared_lock lock(store_lock_);
  return compaction_due_locked();
}

bool BTreeStore::compaction_due_locked() const {
  const uint64_t len = data_->len();
  if (len < options_.compact_min_bytes || len == 0) return false;
  if (len < compaction_retry_len_.load(std::memory_order_relaxed)) return false;
  const double dead_needed = options_.compact_dead_ratio * static_cast<double>(len);
  // The payloads alone first: they bound the live share from below, and the count of records
  // (a pass over the map's shards) is needed only when that bound says the file may be due.
  const uint64_t payloads = live_bytes_.load(std::memory_order_relaxed);
  if (static_cast<double>(len - std::min(payloads, len)) < dead_needed) return false;
  const uint64_t live = payloads + kRecordHeaderBytes * locations_.size();
  return static_cast<double>(len - std::min(live, len)) >= dead_needed;
}

void BTreeStore::check_compaction_due() {
  if (!compaction_due_ || compaction_requested_.load(std::memory_order_relaxed)) return;
  if (!compaction_due_locked()) return;
  if (compaction_requested_.exchange(true, std::memory_order_acq_rel)) return;
  compaction_due_();
}

void BTreeStore::compaction_request_done(bool failed) {
  if (failed) {
    uint64_t len = 0;
    {
      std::shared_lock lock(store_lock_);
      len = data_->len();
    }
    compaction_retry_len_.store(len + std::max(len / 4, options_.compact_min_bytes),
                                std::memory_order_relaxed);
  } else {
    compaction_retry_len_.store(0, std::memory_order_relaxed);
  }
  compaction_requested_.store(false, std::memory_order_release);
  // Writes made while the copy ran may have left the new file due again, and no write may come
  // to find it so.
  std::shared_lock lock(store_lock_);
  check_compaction_due();
}

void BTreeStore::remove_compaction_leftover() {
  if (layout_ != StoreLayout::DiskFirst) return;
  std::lock_guard flush_guard(flush_lock_);
  fs::Path compact_path;
  {
    std::shared_lock lock(store_lock_);
    compact_path = data_->path();
  }
  compact_path += ".compact";
  (void)fs::remove_if_exists(compact_path);
}

}  // namespace talvo
