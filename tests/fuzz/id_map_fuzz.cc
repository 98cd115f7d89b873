// Feeds arbitrary bytes to the reader of the saved id map (".idmap"). The first byte picks how:
// 0 the image as it is; 1 the image with its two CRCs set right, so that the fuzzer reaches the
// entries' checks; 2 and 3 the store's open over a small record file, with the image as it is
// (it must then be ignored: the record places equal the full scan's) or with its stamp set to the
// record file's and its CRCs set right (whatever opens must list only records inside the file,
// and reading them must not fail unsafely). An image that decodes must encode back to itself.
// Every open must remove the map.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "collection/id_map_file.h"
#include "collection/record_store.h"
#include "storage/document.h"
#include "util/bytes.h"
#include "util/fs.h"
#include "util/json.h"

using namespace talvo;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Flushes to stable storage only slow the fuzzer down; nothing here needs durability.
class NoSyncFs : public fs::FileSystem {
 public:
  Result<void> fsync(int, bool) override { return {}; }
  Result<void> sync_dir(const fs::Path&) override { return {}; }
};

struct Scratch {
  std::filesystem::path dir;
  StoreListing full;  // the full scan's places
  IdMapStamp stamp;
};

const Scratch& scratch() {
  static const Scratch s = [] {
    fs::install(std::make_shared<NoSyncFs>());
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "talvo-idmap-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    Scratch out;
    out.dir = tmpl;
    std::atexit([] { std::filesystem::remove_all(scratch().dir); });
    StorageOptions o;
    auto store = open_btree_store("c", out.dir, nullptr, o);
    check(store.has_value());
    for (uint64_t id = 1; id <= 5; ++id) {
      auto doc = parse_json(R"({"_id": )" + std::to_string(id) + R"(, "n": "abc"})");
      check(doc.has_value());
      auto rec = (*store)->encode(*encode_document(*doc));
      check(rec.has_value() && (*store)->put(id, std::move(*rec)).has_value());
    }
    check((*store)->remove(3).has_value());
    check((*store)->flush().has_value());
    out.full = (*store)->list_records();
    out.full.file.reset();
    store->reset();
    auto file = fs::open(out.dir / "c.bdat", fs::OpenMode::Read);
    check(file.has_value());
    auto stamp = stamp_record_file(*file);
    check(stamp.has_value());
    out.stamp = *stamp;
    return out;
  }();
  return s;
}

// Sets both CRCs of an image long enough to hold a header.
void fix_crcs(std::string& image) {
  if (image.size() < kIdMapHeaderBytes) return;
  store_le<uint32_t>(image.data() + 80, crc32_ieee(image.data() + kIdMapHeaderBytes,
                                                   image.size() - kIdMapHeaderBytes));
  store_le<uint32_t>(image.data() + 84, crc32_ieee(image.data(), 84));
}

void decode(std::string_view in) {
  auto map = decode_id_map(in);
  if (!map) return;
  check(encode_id_map(*map) == in);
  uint64_t live = 0;
  for (size_t i = 0; i < map->ids.size(); ++i) {
    check(i == 0 || map->ids[i - 1] < map->ids[i]);
    const uint64_t end = location_offset(map->locations[i]) + kRecordHeaderBytes +
                         location_length(map->locations[i]);
    check(end <= map->stamp.record_file.size);
    live += location_length(map->locations[i]);
  }
  check(live == map->live_bytes);
}

void open_store(std::string image, bool stamped) {
  const Scratch& s = scratch();
  if (stamped && image.size() >= kIdMapHeaderBytes) {
    const fs::FileIdentity& f = s.stamp.record_file;
    store_le<uint64_t>(image.data() + 8, f.size);
    store_le<uint64_t>(image.data() + 16, f.device);
    store_le<uint64_t>(image.data() + 24, f.inode);
    store_le<uint64_t>(image.data() + 32, static_cast<uint64_t>(f.modified_ns));
    store_le<uint64_t>(image.data() + 40, static_cast<uint64_t>(f.changed_ns));
    store_le<uint32_t>(image.data() + 48, s.stamp.tail_crc);
    fix_crcs(image);
  }
  check(fs::write_file_durable(id_map_path(s.dir, "c"), image).has_value());
  StorageOptions o;
  auto store = open_btree_store("c", s.dir, nullptr, o, {}, true);
  check(store.has_value());
  check(!std::filesystem::exists(id_map_path(s.dir, "c")));
  const StoreListing listing = (*store)->list_records();
  if (!(*store)->opened_from_id_map()) {
    check(listing.ids == s.full.ids && listing.locations == s.full.locations);
    return;
  }
  // An unstamped image that opens would be a wrong map taken on trust.
  check(stamped);
  for (size_t i = 0; i < listing.ids.size(); ++i) {
    const RecordLocation loc = listing.locations[i];
    check(location_offset(loc) + kRecordHeaderBytes + location_length(loc) <=
          s.stamp.record_file.size);
    (void)(*store)->get_bytes(listing.ids[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      decode(in);
      break;
    case 1:
      fix_crcs(in);
      decode(in);
      break;
    case 2:
      open_store(std::move(in), false);
      break;
    default:
      open_store(std::move(in), true);
      break;
  }
  return 0;
}
