/*
 * Keeps the last flushed length of a record file in two checksummed slots, held on disk and
 * mirrored in memory. Opening fills the mirror, lookups answer from it without touching the disk,
 * and recording replaces one slot on disk first and in memory after the flush. The caller must
 * flush the record file before recording its length, since nothing here flushes that file or
 * checks the length against it.
 */
#include "storage/record_end.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "util/bytes.h"

namespace talvo {

fs::Path record_end_path(const fs::Path& record_file) {
  fs::Path p = record_file;
  p += ".end";
  return p;
}

std::array<char, kRecordEndSlotBytes> RecordEndFile::encode_slot(const Slot& slot) {
  std::array<char, kRecordEndSlotBytes> b{};
  std::memcpy(b.data(), kRecordEndMagic.data(), 4);
  store_le<uint32_t>(b.data() + 4, kRecordEndVersion);
  store_le<uint64_t>(b.data() + 8, slot.sequence);
  store_le<uint64_t>(b.data() + 16, slot.length);
  store_le<uint64_t>(b.data() + 24, slot.device);
  store_le<uint64_t>(b.data() + 32, slot.inode);
  store_le<uint32_t>(b.data() + 40, 0);
  // Computed last because it covers bytes 0 to 43, which the stores above must have filled.
  store_le<uint32_t>(b.data() + 44, crc32_ieee(b.data(), 44));
  return b;
}

std::optional<RecordEndFile::Slot> RecordEndFile::decode_slot(std::string_view bytes) {
  // Must come first: the loads below read at fixed offsets up to byte 47.
  if (bytes.size() != kRecordEndSlotBytes) return std::nullopt;
  if (bytes.substr(0, 4) != kRecordEndMagic) return std::nullopt;
  if (load_le<uint32_t>(bytes.data() + 4) != kRecordEndVersion) return std::nullopt;
  if (load_le<uint32_t>(bytes.data() + 40) != 0) return std::nullopt;
  if (load_le<uint32_t>(bytes.data() + 44) != crc32_ieee(bytes.data(), 44)) return std::nullopt;
  Slot s;
  s.sequence = load_le<uint64_t>(bytes.data() + 8);
  s.length = load_le<uint64_t>(bytes.data() + 16);
  s.device = load_le<uint64_t>(bytes.data() + 24);
  s.inode = load_le<uint64_t>(bytes.data() + 32);
  return s;
}

Result<RecordEndFile> RecordEndFile::open(const fs::Path& path) {
  auto file = fs::open_or_create_durable(path);
  if (!file) return fail(file.error());
  RecordEndFile out(std::move(*file));
  if (auto r = out.read_slots(); !r) return fail(r.error());
  return out;
}

Result<RecordEndFile> RecordEndFile::read(const fs::Path& path) {
  auto present = fs::exists(path);
  if (!present) return fail(present.error());
  if (!*present) return RecordEndFile(fs::File());
  auto file = fs::open(path, fs::OpenMode::ReadWrite);
  if (!file) return fail(file.error());
  RecordEndFile out(std::move(*file));
  if (auto r = out.read_slots(); !r) return fail(r.error());
  return out;
}

Result<void> RecordEndFile::read_slots() {
  std::string bytes(2 * kRecordEndSlotBytes, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    auto n = file_.read_at(have, std::as_writable_bytes(std::span(bytes).subspan(have)));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  for (size_t k = 0; k < 2; ++k) {
    // A short file yields only its whole slots: 60 bytes give slot 0 (needs 48) but not slot 1
    // (needs 96), and a new, empty file gives neither.
    if (have < (k + 1) * kRecordEndSlotBytes) break;
    slots_[k] =
        decode_slot(std::string_view(bytes).substr(k * kRecordEndSlotBytes, kRecordEndSlotBytes));
  }
  return {};
}

std::optional<uint64_t> RecordEndFile::durable_end(const fs::File& file, uint64_t len) const {
  auto id = file.identity();
  if (!id) return std::nullopt;
  std::optional<Slot> newest;
  for (const auto& slot : slots_) {
    // Filtering by identity comes before comparing sequences, so a newer slot written for another
    // file cannot hide this file's own.
    if (!slot || slot->device != id->device || slot->inode != id->inode) continue;
    if (!newest || slot->sequence > newest->sequence) newest = slot;
  }
  // A newest slot longer than the file gives no answer; the older slot is not tried instead.
  if (!newest || newest->length > len) return std::nullopt;
  return newest->length;
}

Result<void> RecordEndFile::record(const fs::File& file, uint64_t length) {
  if (!has_file()) return fail(EngineError::io_errno(EBADF));
  auto id = file.identity();
  if (!id) return fail(id.error());
  // Over the older slot (or one that holds nothing), never the newer: a torn write leaves that
  // one whole.
  size_t k = 0;
  // Sequences 5 and 4 pick slot 1, 4 and 5 pick slot 0; with both empty it is slot 0. A slot
  // emptied by a failed write is picked again.
  if (slots_[0] && (!slots_[1] || slots_[1]->sequence < slots_[0]->sequence)) k = 1;
  // The maximum spans both slots whatever file they name, so sequences keep rising when the record
  // file is replaced.
  uint64_t newest = 0;
  for (const auto& s : slots_) {
    if (s) newest = std::max(newest, s->sequence);
  }
  const Slot slot{newest + 1, length, id->device, id->inode};
  const auto bytes = encode_slot(slot);
  // Unknown until the flush says otherwise: a failed write may have spoilt it.
  slots_[k].reset();
  if (auto r = file_.write_at(k * kRecordEndSlotBytes, std::string_view(bytes.data(), bytes.size()));
      !r) {
    return r;
  }
  if (auto r = file_.sync_data(); !r) return r;
  // Set only after the flush succeeded, so `durable_end` cannot report a length whose slot may not
  // have reached the disk.
  slots_[k] = slot;
  return {};
}

}  // namespace talvo
