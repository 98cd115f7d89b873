/*
 * Writes and reads the binary image that maps document ids to record locations. The encoder writes
 * a header with zeros for the totals and CRCs, appends the entries, and fills the gaps in
 * `finish`. `check_id_map` validates an image in place and returns a view into the caller's bytes,
 * which `decode_id_map` copies out. `stamp_record_file` supplies the stamp that ties a map to its
 * record file. Header offsets are plain numbers on both sides, so the writing and checking code
 * must change together.
 */
#include "collection/id_map_file.h"

#include "util/bytes.h"

namespace talvo {

fs::Path id_map_path(const fs::Path& folder, std::string_view name) {
  return folder / (std::string(name) + ".idmap");
}

fs::Path id_map_tmp_path(const fs::Path& folder, std::string_view name) {
  return folder / (std::string(name) + ".idmap.tmp");
}

IdMapEncoder::IdMapEncoder(bool sealed, const IdMapStamp& stamp, uint64_t skipped_records,
                           size_t expected) {
  // For 1000 entries this is 88 + 16,000 = 16,088 bytes. `expected` only sizes the buffer; the
  // stored count comes from the calls to `add`.
  out_.reserve(kIdMapHeaderBytes + expected * kIdMapEntryBytes);
  out_.append(kIdMapMagic);
  append_le<uint16_t>(out_, kIdMapVersion);
  append_le<uint16_t>(out_, sealed ? 1 : 0);
  const fs::FileIdentity& f = stamp.record_file;
  append_le<uint64_t>(out_, f.size);
  append_le<uint64_t>(out_, f.device);
  append_le<uint64_t>(out_, f.inode);
  // The signed times are stored as their bit pattern and cast back in `check_id_map`, so negative
  // values survive.
  append_le<uint64_t>(out_, static_cast<uint64_t>(f.modified_ns));
  append_le<uint64_t>(out_, static_cast<uint64_t>(f.changed_ns));
  append_le<uint32_t>(out_, stamp.tail_crc);
  append_le<uint32_t>(out_, 0);
  append_le<uint64_t>(out_, 0);  // the entry count, filled in by `finish`
  append_le<uint64_t>(out_, 0);  // the live bytes, likewise
  append_le<uint64_t>(out_, skipped_records);
  append_le<uint32_t>(out_, 0);  // the entries' CRC, likewise
  append_le<uint32_t>(out_, 0);  // the header's CRC, likewise
}

// The order of ids is not checked here; `check_id_map` refuses an image whose ids do not ascend.
void IdMapEncoder::add(uint64_t id, RecordLocation location) {
  append_le<uint64_t>(out_, id);
  append_le<uint64_t>(out_, location);
  ++count_;
  live_bytes_ += location_length(location);
}

std::string IdMapEncoder::finish() && {
  char* p = out_.data();
  store_le<uint64_t>(p + 56, count_);
  store_le<uint64_t>(p + 64, live_bytes_);
  store_le<uint32_t>(p + 80, crc32_ieee(p + kIdMapHeaderBytes, out_.size() - kIdMapHeaderBytes));
  // This CRC comes last because bytes 0 to 83 include the totals and the entries' CRC stored just
  // before.
  store_le<uint32_t>(p + 84, crc32_ieee(p, 84));
  return std::move(out_);
}

std::string encode_id_map(const IdMapImage& map) {
  IdMapEncoder encoder(map.sealed, map.stamp, map.skipped_records, map.ids.size());
  for (size_t i = 0; i < map.ids.size(); ++i) encoder.add(map.ids[i], map.locations[i]);
  std::string out = std::move(encoder).finish();
  // The live bytes as `map` gives them, even where they disagree with the entries' lengths.
  store_le<uint64_t>(out.data() + 64, map.live_bytes);
  // The header changed after `finish`, so its CRC must be computed again.
  store_le<uint32_t>(out.data() + 84, crc32_ieee(out.data(), 84));
  return out;
}

std::optional<IdMapView> check_id_map(std::string_view image) {
  if (image.size() < kIdMapHeaderBytes || image.substr(0, 4) != kIdMapMagic) return std::nullopt;
  const char* p = image.data();
  if (load_le<uint32_t>(p + 84) != crc32_ieee(p, 84)) return std::nullopt;
  const uint16_t flags = load_le<uint16_t>(p + 6);
  if (load_le<uint16_t>(p + 4) != kIdMapVersion || (flags & ~uint16_t{1}) != 0 ||
      load_le<uint32_t>(p + 52) != 0) {
    return std::nullopt;
  }
  const uint64_t n = load_le<uint64_t>(p + 56);
  const size_t room = image.size() - kIdMapHeaderBytes;
  // Dividing the room avoids the overflow that multiplying a huge `n` could cause. A room of 40
  // bytes is refused (remainder 8), 48 needs `n` = 3, and an empty map passes with 0.
  if (room % kIdMapEntryBytes != 0 || n != room / kIdMapEntryBytes) return std::nullopt;
  if (load_le<uint32_t>(p + 80) != crc32_ieee(p + kIdMapHeaderBytes, room)) return std::nullopt;

  IdMapView map;
  map.sealed = (flags & 1) != 0;
  fs::FileIdentity& f = map.stamp.record_file;
  f.size = load_le<uint64_t>(p + 8);
  f.device = load_le<uint64_t>(p + 16);
  f.inode = load_le<uint64_t>(p + 24);
  f.modified_ns = static_cast<int64_t>(load_le<uint64_t>(p + 32));
  f.changed_ns = static_cast<int64_t>(load_le<uint64_t>(p + 40));
  map.stamp.tail_crc = load_le<uint32_t>(p + 48);
  map.live_bytes = load_le<uint64_t>(p + 64);
  map.skipped_records = load_le<uint64_t>(p + 72);
  map.entries = image.substr(kIdMapHeaderBytes);
  // Each payload lies inside the file and is shorter than 2^24 bytes, and the file is shorter
  // than 2^64, so the sum of the lengths cannot wrap before it passes the file's length.
  uint64_t live = 0;
  uint64_t previous = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = map.id(i);
    const RecordLocation loc = map.location(i);
    // The first entry is exempt, so that id 0 is allowed there.
    if (i > 0 && id <= previous) return std::nullopt;
    previous = id;
    const uint64_t offset = location_offset(loc);
    const uint64_t len = location_length(loc);
    // The offset is tested first so that the subtraction cannot wrap. With a size of 100 and an
    // offset of 90, header and payload must fit in 10 bytes.
    if (offset >= f.size || f.size - offset < kRecordHeaderBytes + len) return std::nullopt;
    live += len;
    if (live > f.size) return std::nullopt;
  }
  if (live != map.live_bytes) return std::nullopt;
  return map;
}

std::optional<IdMapImage> decode_id_map(std::string_view image) {
  const std::optional<IdMapView> view = check_id_map(image);
  if (!view) return std::nullopt;
  IdMapImage map{.sealed = view->sealed,
                 .stamp = view->stamp,
                 .live_bytes = view->live_bytes,
                 .skipped_records = view->skipped_records,
                 .ids = {},
                 .locations = {}};
  const size_t n = view->count();
  map.ids.reserve(n);
  map.locations.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    map.ids.push_back(view->id(i));
    map.locations.push_back(view->location(i));
  }
  return map;
}

Result<IdMapStamp> stamp_record_file(const fs::File& file) {
  auto identity = file.identity();
  if (!identity) return fail(identity.error());
  IdMapStamp stamp;
  stamp.record_file = *identity;
  // A file of 100,000 bytes is read from offset 34,464; one shorter than the tail is read whole,
  // from offset 0.
  const uint64_t tail = std::min(identity->size, kIdMapTailBytes);
  std::string bytes(static_cast<size_t>(tail), '\0');
  // Size and tail are read in separate steps, so they describe one state only while nothing writes
  // to the file.
  if (auto r = file.read_exact_at(identity->size - tail, std::as_writable_bytes(std::span(bytes)));
      !r) {
    return fail(r.error());
  }
  stamp.tail_crc = crc32_ieee(bytes);
  return stamp;
}

}  // namespace talvo
