// The record store's reads and writes of single documents and batches: encoding, layout, puts,
// removes and the journal of a transaction commit.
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

namespace {

// Memory layout: batches above this many documents go into the map on the work pool.
constexpr size_t kSequentialBatchPuts = 1000;

}  // namespace

// ---- Reads and writes ---------------------------------------------------------------------

Result<EncodedRecord> BTreeStore::encode(BinaryJson bytes) const {
  // The memory layout keeps the bytes as they come: no compression, no key and no payload limit
  // apply.
  if (layout_ == StoreLayout::Memory) return EncodedRecord(std::move(bytes));
  // `settings` refers into `*data_`, so the shared lock is held until the record is encoded.
  std::shared_lock lock(store_lock_);
  const RecordSettings& settings = data_->settings();
  std::string stored;
  if (settings.compress || settings.key) {
    auto encoded = record_encode(settings, bytes);
    if (!encoded) return fail(encoded.error());
    stored = std::move(*encoded);
  } else {
    stored = std::move(bytes);
  }
  // The limit applies to the form that reaches the file, after compression or encryption, so a
  // document over the limit can still pass if it compresses below it. A length equal to the limit
  // is refused.
  if (stored.size() >= kRecordPayloadLimit) {
    return fail(document_too_large(stored.size(), kRecordPayloadLimit));
  }
  return EncodedRecord(std::move(stored));
}

// The largest batch write buffer a store keeps for its next batch.
constexpr size_t kKeptBatchBufferBytes = 1024 * 1024;

// Prepares a batch for `put_batch` and works out where each record will start relative to the
// batch's own beginning; the real file offset is added only when the batch is appended. With
// `keep` (memory layout) or `defer_layout` (file layout, records stored as they are) the result
// only points at the caller's `bytes`, which must then stay alive and unchanged until `put_batch`
// has run or, for a deferred layout, `lay_out`.
Result<EncodedBatch> BTreeStore::encode_batch(std::span<BinaryJson> bytes, bool keep,
                                              bool defer_layout) const {
  EncodedBatch out;
  out.count_ = bytes.size();
  if (layout_ == StoreLayout::Memory) {
    for (const BinaryJson& b : bytes) out.stored_bytes_ += b.size();
    if (keep) {
      out.borrowed_ = bytes;
      return out;
    }
    out.values_.reserve(bytes.size());
    for (BinaryJson& b : bytes) out.values_.push_back(std::move(b));
    return out;
  }
  std::shared_lock lock(store_lock_);
  const RecordSettings& settings = data_->settings();
  std::optional<std::vector<std::string>> encoded;
  if (settings.compress || settings.key) {
    auto r = record_encode_batch(settings, bytes);
    if (!r) return fail(r.error());
    encoded = std::move(*r);
  }
  // Record `i` as it will be stored: from the encoded copies if there are any, else straight from
  // the caller's bytes, so a plain batch is not copied here.
  auto stored = [&](size_t i) -> std::string_view {
    return encoded ? std::string_view((*encoded)[i]) : std::string_view(bytes[i]);
  };
  // Both limits of a `RecordLocation` are checked here, before the caller logs anything; the
  // write checks the offset again under the file lock, since other writers append meanwhile.
  const uint64_t end = data_->len();
  out.starts_.reserve(bytes.size());
  uint64_t at = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const size_t len = stored(i).size();
    if (len >= kRecordPayloadLimit) return fail(document_too_large(len, kRecordPayloadLimit));
    // Only the start of a record has to lie below the offset limit; the last one may reach past
    // it.
    if (end + at >= kRecordOffsetLimit) {
      return fail(EngineError::io_invalid_data(std::string(kRecordLimitMessage)));
    }
    // With a header of H bytes and payloads of 10 and 20 bytes, the starts are 0 and H + 10, and
    // `file_len_` becomes 2H + 30. `stored_bytes_` counts payloads alone, here 30.
    out.starts_.push_back(at);
    at += kRecordHeaderBytes + len;
    out.stored_bytes_ += len;
  }
  out.file_len_ = at;
  // Encoded records are laid out at once even when the caller asked to defer: `encoded` is local,
  // and a span over it would dangle after the return.
  if (encoded) {
    lay_out(out, *encoded);
  } else if (defer_layout) {
    out.unlaid_ = bytes;
  } else {
    lay_out(out, bytes);
  }
  return out;
}

// Writes header and payload of each record to its place in `starts_`. The buffer is the store's
// spare one, taken by swap so that the mutex is not held while copying; a second batch at the same
// time finds no spare and grows its own. The buffer can be longer than `file_len_` and hold old
// bytes at its end, so readers of `file_bytes_` must stop at `file_len_`.
void BTreeStore::lay_out(EncodedBatch& batch, std::span<const std::string> stored) const {
  {
    std::lock_guard spare(spare_mu_);
    batch.file_bytes_.swap(spare_batch_buffer_);
  }
  // Every byte up to `file_len_` is written below; only a larger batch grows the buffer.
  if (batch.file_bytes_.size() < batch.file_len_) batch.file_bytes_.resize(batch.file_len_);
  char* buf = batch.file_bytes_.data();
  for (size_t i = 0; i < stored.size(); ++i) {
    const std::string_view v = stored[i];
    char* p = buf + batch.starts_[i];
    p[0] = static_cast<char>(kRecordLive);
    store_le<uint32_t>(p + 1, static_cast<uint32_t>(v.size()));
    if (!v.empty()) std::memcpy(p + kRecordHeaderBytes, v.data(), v.size());
  }
  // Marks the layout as done, which turns a later `lay_out(batch)` into a no-op.
  batch.unlaid_ = {};
}

void BTreeStore::lay_out(EncodedBatch& batch) const {
  if (!batch.unlaid_.empty()) lay_out(batch, batch.unlaid_);
}

// Stores a whole batch under ids that are taken to be new: the registry is told there was no
// earlier version, and nothing replaced is retired or subtracted from `live_bytes_`. Ids that may
// already exist belong in `put` or `put_many`. In the file layout the bytes are written first and
// the locations published after, so a failed write leaves the map as it was.
Result<void> BTreeStore::put_batch(std::span<const uint64_t> ids, EncodedBatch batch) {
  assert(ids.size() == batch.size());
  // An empty batch must leave here, since `starts.back()` below needs at least one record.
  if (ids.empty()) return {};
  const uint64_t total = batch.stored_bytes_;
  SnapshotPreImageSink* registry = pre_image_due();

  if (layout_ == StoreLayout::Memory) {
    if (registry) {
      for (uint64_t id : ids) registry->snapshot_record_version(name_, id, std::nullopt);
    }
    // Borrowed values are the caller's own strings; they are moved from below, so the caller must
    // not expect their contents afterwards.
    std::span<std::string> values =
        batch.borrowed_.empty() ? std::span<std::string>(batch.values_) : batch.borrowed_;
    auto put_range = [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) documents_.put(ids[i], std::move(values[i]));
    };
    // A batch of 1000 documents still goes in on this thread; 1001 go to the pool. The parallel
    // ranges touch separate slots of `ids` and `values`, but a repeated id would have no fixed
    // winner there.
    if (ids.size() <= kSequentialBatchPuts) {
      documents_.put_many(ids, [&](size_t i) { return std::move(values[i]); });
    } else {
      run_on_pool([&] {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, ids.size()),
            [&](const tbb::blocked_range<size_t>& r) { put_range(r.begin(), r.end()); });
      });
    }
    live_bytes_.fetch_add(total, std::memory_order_relaxed);
    return {};
  }

  lay_out(batch);  // when the caller left it to this call
  // One buffer of whole records, written at once: a failure leaves no partial record behind.
  const std::string_view buf(batch.file_bytes_.data(), batch.file_len_);
  const std::vector<uint64_t>& starts = batch.starts_;

  std::shared_lock lock(store_lock_);
  // From here on each exit hands the buffer back, so that a failed batch does not cost the next
  // one its spare.
  if (auto r = check_not_replaced(); !r) {
    keep_batch_buffer(std::move(batch.file_bytes_));
    return r;
  }
  DataFile& f = *data_;
  // The file lock covers only the choice of `end`, the write and the move of `end`. Other writers
  // may have appended since `encode_batch` looked at the length, hence the second check of the
  // offset limit; starts ascend, so testing the last one covers the batch.
  Result<uint64_t> base = [&]() -> Result<uint64_t> {
    auto guard = f.lock_file();
    const uint64_t end = guard->end;
    if (end + starts.back() >= kRecordOffsetLimit) {
      return fail(EngineError::io_invalid_data(std::string(kRecordLimitMessage)));
    }
    if (auto r = guard->file.write_at(end, buf); !r) {
      (void)guard->file.set_len(end);  // the next append starts clean at `end`
      return fail(r.error());
    }
    // `end` moves only after a complete write; until then the next append would reuse the same
    // place.
    guard->end += buf.size();
    return end;
  }();
  if (!base) {
    keep_batch_buffer(std::move(batch.file_bytes_));
    return fail(file_error(base.error()));
  }
  if (registry) {
    for (uint64_t id : ids) registry->snapshot_record_version(name_, id, std::nullopt);
  }
  // Payload lengths are recovered from neighbouring starts. For payloads of 10 and 20 bytes behind
  // headers of H, the first is (H + 10) - 0 - H = 10; the last record has no successor and uses
  // the end of the buffer, (2H + 30) - (H + 10) - H = 20.
  locations_.put_many(ids, [&](size_t i) {
    const uint64_t next = i + 1 < ids.size() ? starts[i + 1] : buf.size();
    const uint64_t len = next - starts[i] - kRecordHeaderBytes;
    return pack_location(*base + starts[i], len);
  });
  note_moved(ids);
  live_bytes_.fetch_add(total, std::memory_order_relaxed);
  keep_batch_buffer(std::move(batch.file_bytes_));
  return {};
}

// Keeps the larger of the spare buffer and this one, and drops any above 1 MiB so that one huge
// batch does not pin its memory. The size is compared, not the capacity, because `lay_out`
// resizes, and so fills, only what lies beyond the current size.
void BTreeStore::keep_batch_buffer(std::string buffer) const {
  if (buffer.size() > kKeptBatchBufferBytes) return;
  std::lock_guard spare(spare_mu_);
  if (spare_batch_buffer_.size() < buffer.size()) spare_batch_buffer_.swap(buffer);
}

// An absent id and a record that cannot be read both give no value; callers cannot tell them apart
// here. The shared lock spans lookup and read, so the location is used with the same `data_` it
// was found under.
std::optional<BinaryJson> BTreeStore::get_bytes(uint64_t id) const {
  if (layout_ == StoreLayout::Memory) return documents_.get(id);
  std::shared_lock lock(store_lock_);
  auto loc = locations_.get(id);
  if (!loc) return std::nullopt;
  auto bytes = record_read(*data_, *loc);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Looks only at the map, so it can be true for a record that `get_bytes` fails to read.
bool BTreeStore::contains(uint64_t id) const {
  return layout_ == StoreLayout::Memory ? documents_.contains(id) : locations_.contains(id);
}

// Stores one document, new or replacing. Without a journal the record is live as soon as it is
// appended and the old one is retired at once. With a journal it is appended as pending, and both
// locations are noted for `finish_journal`, which settles the flags. The memory layout ignores the
// journal and always succeeds.
Result<void> BTreeStore::put(uint64_t id, EncodedRecord record, WriteJournal* journal) {
  std::string bytes = std::move(record.bytes_);
  const uint64_t len = bytes.size();
  if (layout_ == StoreLayout::Memory) {
    if (SnapshotPreImageSink* registry = pre_image_due()) {
      registry->snapshot_record_version(name_, id, documents_.get(id));
    }
    auto old = documents_.put(id, std::move(bytes));
    if (old) live_bytes_.fetch_sub(old->size(), std::memory_order_relaxed);
    live_bytes_.fetch_add(len, std::memory_order_relaxed);
    return {};
  }

  std::shared_lock lock(store_lock_);
  if (auto r = check_not_replaced(); !r) return r;
  DataFile& f = *data_;
  SnapshotPreImageSink* registry = pre_image_due();
  // The old version is read before the file lock is taken, so other appenders do not wait for that
  // read.
  std::optional<BinaryJson> pre_image;
  if (registry) {
    if (auto loc = locations_.get(id)) {
      if (auto old = record_read(f, *loc)) pre_image = std::move(*old);
    }
  }
  Result<RecordLocation> appended = [&] {
    auto guard = f.lock_file();
    return record_append(*guard, bytes, journal ? kRecordPending : kRecordLive);
  }();
  if (!appended) return fail(file_error(appended.error()));
  // The pre-image goes to the registry before the new record becomes visible.
  if (registry) registry->snapshot_record_version(name_, id, std::move(pre_image));
  auto old = locations_.put(id, *appended);
  note_moved(std::span(&id, 1));
  // The superseded record must keep its flag for now: if the commit is never finished, it is the
  // version the next open has to find.
  if (journal) {
    journal->written.push_back(*appended);
    if (old) journal->superseded.push_back(*old);
  } else if (old) {
    retire(id, *old);
  }
  // Replacing a stored record of 120 bytes by one of 150 takes off 120 and adds 150. Only a
  // replacement leaves dead bytes behind, so only then is compaction considered.
  if (old) live_bytes_.fetch_sub(location_length(*old), std::memory_order_relaxed);
  live_bytes_.fetch_add(location_length(*appended), std::memory_order_relaxed);
  if (old) check_compaction_due();
  return {};
}

// First half of a put in two steps: appends the record as pending, which is the part that can
// fail, and leaves map and `live_bytes_` alone. `put_staged` later publishes the location
// returned. The memory layout has nothing to stage and returns an empty location that `put_staged`
// does not use.
Result<RecordLocation> BTreeStore::stage_put(const EncodedRecord& record) {
  if (layout_ == StoreLayout::Memory) return RecordLocation{};
  std::shared_lock lock(store_lock_);
  if (auto r = check_not_replaced(); !r) return fail(r.error());
  auto guard = data_->lock_file();
  auto appended = record_append(*guard, record.bytes_, kRecordPending);
  if (!appended) return fail(file_error(appended.error()));
  return *appended;
}

// Second half, after `stage_put`: it writes nothing to the file and so has no error to report.
// `staged` must be the location `stage_put` gave for this same record; in the file layout `record`
// itself is not looked at again.
void BTreeStore::put_staged(uint64_t id, EncodedRecord record, RecordLocation staged,
                            WriteJournal& journal) {
  if (layout_ == StoreLayout::Memory) {
    (void)put(id, std::move(record), &journal);  // never fails in this layout
    return;
  }
  std::shared_lock lock(store_lock_);
  if (SnapshotPreImageSink* registry = pre_image_due()) {
    std::optional<BinaryJson> pre_image;
    if (auto loc = locations_.get(id)) {
      if (auto old = record_read(*data_, *loc)) pre_image = std::move(*old);
    }
    // The pre-image goes to the registry before the new record becomes visible.
    registry->snapshot_record_version(name_, id, std::move(pre_image));
  }
  auto old = locations_.put(id, staged);
  note_moved(std::span(&id, 1));
  journal.written.push_back(staged);
  if (old) {
    journal.superseded.push_back(*old);
    live_bytes_.fetch_sub(location_length(*old), std::memory_order_relaxed);
  }
  live_bytes_.fetch_add(location_length(staged), std::memory_order_relaxed);
}

// Settles the owed marks of `id` ahead of the removal, so that an error shows before anything has
// changed. The document itself stays in place until `remove`.
Result<void> BTreeStore::stage_remove(uint64_t id) {
  if (layout_ == StoreLayout::Memory) return {};
  std::shared_lock lock(store_lock_);
  if (auto r = check_not_replaced(); !r) return r;
  return pay_owed(std::span(&id, 1));
}

// Like `put` without a journal for many documents, with one file lock for all appends. Unlike
// `put_batch` it accepts ids that already exist, reading their old versions and retiring them. No
// location changes until every record is in the file.
Result<void> BTreeStore::put_many(std::span<const uint64_t> ids, std::span<EncodedRecord> records) {
  assert(ids.size() == records.size());
  if (layout_ == StoreLayout::Memory) {
    for (size_t i = 0; i < ids.size(); ++i) (void)put(ids[i], std::move(records[i]));
    return {};
  }
  if (ids.empty()) return {};
  std::shared_lock lock(store_lock_);
  if (auto r = check_not_replaced(); !r) return r;
  DataFile& f = *data_;
  SnapshotPreImageSink* registry = pre_image_due();
  std::vector<std::optional<BinaryJson>> pre_images;
  if (registry) {
    pre_images.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (auto loc = locations_.get(ids[i])) {
        if (auto old = record_read(f, *loc)) pre_images[i] = std::move(*old);
      }
    }
  }
  std::vector<RecordLocation> placed(ids.size());
  Result<void> written = [&]() -> Result<void> {
    auto guard = f.lock_file();
    const uint64_t start = guard->end;
    uint64_t at = start;
    // All places are fixed and checked before the first byte is written. From a start of 1000 with
    // payloads of 10 and 20 and headers of H, the records lie at 1000 and 1010 + H, and the new
    // end is 1030 + 2H.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (at >= kRecordOffsetLimit) {
        return fail(EngineError::io_invalid_data(std::string(kRecordLimitMessage)));
      }
      placed[i] = pack_location(at, records[i].size());
      at += kRecordHeaderBytes + records[i].size();
    }
    // A megabyte at a time; a failure cuts the file back to where the first record starts.
    std::string buf;
    uint64_t written_to = start;
    auto write = [&]() -> Result<void> {
      if (auto r = guard->file.write_at(written_to, buf); !r) return r;
      written_to += buf.size();
      buf.clear();
      return {};
    };
    Result<void> r;
    for (size_t i = 0; i < ids.size() && r; ++i) {
      const std::string_view v = records[i].bytes_;
      char header[kRecordHeaderBytes];
      header[0] = static_cast<char>(kRecordLive);
      store_le<uint32_t>(header + 1, static_cast<uint32_t>(v.size()));
      buf.append(header, kRecordHeaderBytes);
      buf.append(v);
      // The size is tested after appending, so a chunk can exceed 1 MiB by part of a record: with
      // payloads of 600,000 bytes each write takes two. The last record forces out whatever
      // remains.
      if (buf.size() >= kKeptBatchBufferBytes || i + 1 == ids.size()) r = write();
    }
    if (!r) {
      (void)guard->file.set_len(start);
      return r;
    }
    // Moved once, after the last chunk, so `end` never covers a batch that was written only in
    // part.
    guard->end = at;
    return {};
  }();
  if (!written) return fail(file_error(written.error()));
  bool replaced = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Pre-image, then location, id by id: the registry has the old version before a reader can
    // meet the new one.
    if (registry) registry->snapshot_record_version(name_, ids[i], std::move(pre_images[i]));
    auto old = locations_.put(ids[i], placed[i]);
    if (old) {
      retire(ids[i], *old);
      live_bytes_.fetch_sub(location_length(*old), std::memory_order_relaxed);
      replaced = true;
    }
    live_bytes_.fetch_add(location_length(placed[i]), std::memory_order_relaxed);
  }
  note_moved(ids);
  if (replaced) check_compaction_due();
  return {};
}

// Without a journal this is a `remove_many` of one id. With one, the document leaves the map now
// while its record keeps its flag until `finish_journal` marks it. Removing an absent id succeeds.
Result<void> BTreeStore::remove(uint64_t id, WriteJournal* journal) {
  std::vector<uint64_t> removed;
  if (!journal) return remove_many(std::span(&id, 1), removed);
  if (layout_ == StoreLayout::Memory) return remove_many(std::span(&id, 1), removed);

  std::shared_lock lock(store_lock_);
  if (auto r = check_not_replaced(); !r) return r;
  if (auto r = pay_owed(std::span(&id, 1)); !r) return r;
  if (SnapshotPreImageSink* registry = pre_image_due()) {
    auto loc = locations_.get(id);
    // Tested before the registry is called, so an absent id produces no snapshot entry.
    if (!loc) return {};
    std::optional<BinaryJson> pre_image;
    if (auto old = record_read(*data_, *loc)) pre_image = std::move(*old);
    registry->snapshot_record_version(name_, id, std::move(pre_image));
  }
  auto old = locations_.erase(id);
  if (!old) return {};
  note_moved(std::span(&id, 1));
  // No compaction check here, since the record is not marked yet; `finish_journal` does both.
  journal->superseded.push_back(*old);
  live_bytes_.fetch_sub(location_length(*old), std::memory_order_relaxed);
  return {};
}

// `removed` is cleared and then lists the ids that really went. It matters after a failure too:
// some documents may be gone even though an error is returned. Absent ids are skipped without
// error.
Result<void> BTreeStore::remove_many(std::span<const uint64_t> ids,
                                     std::vector<uint64_t>& removed) {
  removed.clear();
  SnapshotPreImageSink* registry = pre_image_due();
  if (layout_ == StoreLayout::Memory) {
    for (uint64_t id : ids) {
      if (registry) {
        auto current = documents_.get(id);
        if (!current) continue;
        registry->snapshot_record_version(name_, id, std::move(current));
      }
      auto old = documents_.erase(id);
      if (!old) continue;
      live_bytes_.fetch_sub(old->size(), std::memory_order_relaxed);
      removed.push_back(id);
    }
    return {};
  }

  std::shared_lock lock(store_lock_);
  if (auto r = check_not_replaced(); !r) return r;
  DataFile& f = *data_;
  // Owed marks first: once the newest record is marked, an unmarked older one would bring the
  // document back at the next open.
  if (auto r = pay_owed(ids); !r) return r;
  std::vector<std::pair<uint64_t, RecordLocation>> found;
  found.reserve(ids.size());
  for (uint64_t id : ids) {
    if (auto loc = locations_.get(id)) found.emplace_back(id, *loc);
  }
  // Gone from the map and the file together: the map follows the marks that hold.
  auto forget = [&](uint64_t id) {
    if (registry) {
      std::optional<BinaryJson> pre_image;
      if (auto loc = locations_.get(id)) {
        if (auto old = record_read(f, *loc)) pre_image = std::move(*old);
      }
      registry->snapshot_record_version(name_, id, std::move(pre_image));
    }
    if (auto old = locations_.erase(id)) {
      live_bytes_.fetch_sub(location_length(*old), std::memory_order_relaxed);
      note_moved(std::span(&id, 1));
    }
    removed.push_back(id);
  };
  yield_point("store.remove_marks");
  for (size_t k = 0; k < found.size(); ++k) {
    auto r = record_tombstone(f, found[k].second);
    if (r) continue;
    // Undoes the marks already set. Say the third of three fails: the first two are set back to
    // live and stay in the map. If that fails for the second, its record remains marked, so it is
    // forgotten and reported in `removed`, while the first and third are kept.
    for (size_t j = 0; j < k; ++j) {
      if (!record_set_flag(f, found[j].second, kRecordLive)) forget(found[j].first);
    }
    return fail(file_error(r.error()));
  }
  for (const auto& [id, loc] : found) forget(id);
  if (!found.empty()) check_compaction_due();
  return {};
}

// Ends a journaled write in two passes: first the new records become live, then the superseded
// ones are marked. Both passes go on after an error, so as many flags as possible are settled, and
// the first error is returned.
Result<void> BTreeStore::finish_journal(const WriteJournal& journal) {
  if (layout_ == StoreLayout::Memory) return {};
  std::shared_lock lock(store_lock_);
  if (auto r = check_not_replaced(); !r) return r;
  DataFile& f = *data_;
  Result<void> out;
  auto note = [&](Result<void> r) {
    if (!r && out) out = fail(file_error(r.error()));
  };
  for (RecordLocation loc : journal.written) {
    yield_point("store.finish_flag");
    note(record_set_flag(f, loc, kRecordLive));
  }
  // A written record left pending is skipped at the next open: its old version must then stay.
  if (!out) return out;
  yield_point("store.finish_tombstones");
  for (RecordLocation loc : journal.superseded) note(record_tombstone(f, loc));
  if (!journal.superseded.empty()) check_compaction_due();
  return out;
}

}  // namespace talvo
