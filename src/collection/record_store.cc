// The record store: open, single-document reads and writes, id pages and flush.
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

namespace talvo {

namespace {

constexpr size_t kImageHeaderBytes = 8;
constexpr size_t kImageRecordHeaderBytes = 12;
// The open scan of a record file reads this much at a time (more for one larger record).
constexpr size_t kScanChunkBytes = 8 << 20;
constexpr size_t kFirstPage = 4096;
// Memory layout: batches above this many documents go into the map on the work pool.
constexpr size_t kSequentialBatchPuts = 1000;

// The id a rebuild takes from a stored document: its top-level "_id" when that is a
// non-negative integer within 64 bits.
std::optional<uint64_t> id_of_document(const JsonValue& doc) {
  const JsonValue* id = doc.get("_id");
  if (!id) return std::nullopt;
  return id->as_u64();
}

// Whether headerless image records fill `image` exactly.
bool reads_whole_as_records(std::string_view image) {
  size_t p = 0;
  while (image.size() - p >= kImageRecordHeaderBytes) {
    const uint64_t n = load_le<uint32_t>(image.data() + p + 8);
    if (n > image.size() - p - kImageRecordHeaderBytes) return false;
    p += kImageRecordHeaderBytes + n;
  }
  return p == image.size();
}

// Whether an image without the magic that does not read whole as records is most likely sealed:
// long enough to hold a sealed header, and not even its first record's length fits (a torn or
// damaged plain image still starts with a record that does).
bool looks_sealed_image(std::string_view image) {
  if (image.size() < kSealOverhead + kImageHeaderBytes) return false;
  return load_le<uint32_t>(image.data() + 8) > image.size() - kImageRecordHeaderBytes;
}

// How one stored record reads under an open's key.
struct RecordReading {
  // The id it is filed under (none: it decodes but has no usable "_id"), or why it cannot be read.
  Result<std::optional<uint64_t>> id = std::optional<uint64_t>();
  // With a key: its seal opened (whatever it held); without one: it decodes as a document.
  bool opened = false;
  // It did not open, and is long enough to carry a seal.
  bool maybe_sealed = false;
};

RecordReading read_stored_record(const EncryptionKey* key, std::string_view bytes) {
  RecordReading r;
  const bool sealable = bytes.size() >= kSealOverhead;
  auto payload = record_decode(key, bytes);
  if (!payload) {
    r.id = fail(payload.error());
    if (key && !payload.error().is<EngineError::Decryption>()) {
      r.opened = true;  // the seal opened; what it held did not
    } else {
      r.maybe_sealed = sealable;
    }
    return r;
  }
  if (key) r.opened = true;
  // Binary records are checked and their id read in place, with no document built; legacy text
  // is decoded.
  const std::string_view stored(*payload);
  bool decodes = false;
  if (!stored.empty() && stored[0] != '{' && stored[0] != '[') {
    decodes = document_decodes(stored);
    if (decodes) r.id = stored_record_id(stored);
  } else if (auto doc = decode_document(stored)) {
    decodes = true;
    r.id = id_of_document(*doc);
  }
  if (!key) {
    r.opened = decodes;
    r.maybe_sealed = !decodes && sealable;
  }
  return r;
}

// The most of a record file the probe reads: its first record whatever its size, and further
// records while they lie within this many bytes.
constexpr size_t kProbeBytes = size_t{1} << 20;
constexpr size_t kProbeRecords = 16;

// What the first records of a record file say (`probe_store_sealing`).
Result<StoreSealing> probe_record_file(const fs::Path& path, const EncryptionKey* key) {
  auto file = fs::open(path, fs::OpenMode::ReadNoFollow);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  if (*size < kRecordHeaderBytes) return StoreSealing::Unknown;
  char head[kRecordHeaderBytes];
  if (auto r = file->read_exact_at(0, std::as_writable_bytes(std::span(head))); !r) {
    return fail(r.error());
  }
  const uint64_t first = kRecordHeaderBytes + load_le<uint32_t>(head + 1);
  // The first record alone tells in all but damaged files: more is read only when it does not.
  bool sealed = false;
  std::string buf;
  for (const uint64_t limit : {first, std::max<uint64_t>(kProbeBytes, first)}) {
    if (limit == first && limit > *size) continue;
    buf.resize(static_cast<size_t>(std::min<uint64_t>(*size, limit)));
    if (auto r = file->read_exact_at(0, std::as_writable_bytes(std::span(buf))); !r) {
      return fail(r.error());
    }
    size_t p = 0;
    for (size_t n = 0; n < kProbeRecords && buf.size() - p >= kRecordHeaderBytes; ++n) {
      const uint64_t len = load_le<uint32_t>(buf.data() + p + 1);
      if (len > buf.size() - p - kRecordHeaderBytes) break;
      // Deleted records keep their payload: they tell as much as live ones.
      const std::string_view stored = std::string_view(buf).substr(p + kRecordHeaderBytes, len);
      p += kRecordHeaderBytes + len;
      const RecordReading r = read_stored_record(key, stored);
      if (r.opened) return key ? StoreSealing::OpensUnderKey : StoreSealing::Plain;
      if (key && read_stored_record(nullptr, stored).opened) return StoreSealing::Plain;
      sealed = sealed || r.maybe_sealed;
    }
    if (buf.size() == *size) break;
  }
  return sealed ? StoreSealing::Sealed : StoreSealing::Unknown;
}

// What a memory-layout image says (`probe_store_sealing`). Without a key only its magic is read
// when it has one.
Result<StoreSealing> probe_image(const fs::Path& path, const EncryptionKey* key) {
  auto file = fs::open(path, fs::OpenMode::ReadNoFollow);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  if (*size == 0) return StoreSealing::Unknown;
  const auto plain_image = [](std::string_view image) {
    return image.substr(0, kBtreeMagic.size()) == kBtreeMagic || reads_whole_as_records(image);
  };
  if (!key && *size >= kImageHeaderBytes) {
    char head[kImageHeaderBytes];
    if (auto r = file->read_exact_at(0, std::as_writable_bytes(std::span(head))); !r) {
      return fail(r.error());
    }
    if (std::string_view(head, 4) == kBtreeMagic) return StoreSealing::Plain;
  }
  auto image = file->read_all();
  if (!image) return fail(image.error());
  if (key) {
    if (crypto_open(*key, *image)) return StoreSealing::OpensUnderKey;
    if (plain_image(*image)) return StoreSealing::Plain;
    return image->size() >= kSealOverhead ? StoreSealing::Sealed : StoreSealing::Unknown;
  }
  if (plain_image(*image)) return StoreSealing::Plain;
  return looks_sealed_image(*image) ? StoreSealing::Sealed : StoreSealing::Unknown;
}

}  // namespace

Result<StoreProbe> probe_store_sealing(const fs::Path& folder, std::string_view name,
                                       const EncryptionKey* key) {
  const std::string base(name);
  for (const bool record_file : {true, false}) {
    const fs::Path path = folder / (base + (record_file ? ".bdat" : ".btree"));
    auto kind = fs::entry_kind(path);
    if (!kind) return fail(kind.error());
    if (*kind != fs::EntryKind::File) continue;
    auto found = record_file ? probe_record_file(path, key) : probe_image(path, key);
    if (!found) return fail(found.error());
    if (*found != StoreSealing::Unknown) return StoreProbe{*found, path};
  }
  return StoreProbe{};
}

EngineError sealed_collection_error(std::string_view collection, const fs::Path& file,
                                    bool key_given) {
  return EngineError::Decryption{
      key_given ? fmt::format("collection '{}' cannot be opened: the encryption key does not "
                              "open {}",
                              collection, file.string())
                : fmt::format("collection '{}' cannot be opened: {} is sealed and no encryption "
                              "key was given",
                              collection, file.string())};
}

BTreeStore::BTreeStore(Made, StoreLayout layout, std::string name, fs::Path folder,
                       StorageOptions options, EncryptionKeyPtr key)
    : layout_(layout),
      name_(std::move(name)),
      folder_(std::move(folder)),
      options_(options),
      key_(std::move(key)) {}

BTreeStore::~BTreeStore() = default;

std::unique_ptr<BTreeStore> BTreeStore::in_memory(std::string name) {
  StorageOptions options;  // fixed, whatever the environment says
  options.disk_first = false;
  options.compress = true;
  return std::make_unique<BTreeStore>(Made{}, StoreLayout::Memory, std::move(name), fs::Path(),
                                      options, nullptr);
}

void BTreeStore::set_snapshot_registry(std::shared_ptr<SnapshotPreImageSink> registry) {
  std::lock_guard lock(registry_mu_);
  if (registry_owner_ || !registry) return;
  registry_owner_ = std::move(registry);
  registry_.store(registry_owner_.get(), std::memory_order_release);
}

SnapshotPreImageSink* BTreeStore::pre_image_due() const {
  SnapshotPreImageSink* r = registry_.load(std::memory_order_acquire);
  return r != nullptr && r->open_snapshot_count() != 0 ? r : nullptr;
}

EngineError BTreeStore::file_error(EngineError error) const {
  return name_file(std::move(error), data_ ? data_->path() : fs::Path());
}

Result<void> BTreeStore::check_not_replaced() const {
  if (!replaced_) return {};
  return fail(file_error(EngineError::io_other(std::string(kRecordFileReplacedMessage))));
}

void BTreeStore::retire(uint64_t id, RecordLocation old) {
  if (record_tombstone(*data_, old)) return;
  std::lock_guard lock(owed_mu_);
  owed_[id].push_back(old);
  any_owed_.store(true, std::memory_order_release);
}

Result<void> BTreeStore::pay_owed(std::span<const uint64_t> ids) {
  if (!any_owed_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(owed_mu_);
  Result<void> out;
  for (uint64_t id : ids) {
    auto it = owed_.find(id);
    if (it == owed_.end()) continue;
    std::vector<RecordLocation>& locs = it->second;
    while (!locs.empty()) {
      if (auto r = record_tombstone(*data_, locs.back()); !r) {
        out = fail(file_error(r.error()));
        break;
      }
      locs.pop_back();
    }
    if (!out) break;
    owed_.erase(it);
  }
  if (owed_.empty()) any_owed_.store(false, std::memory_order_release);
  return out;
}

size_t BTreeStore::owed_tombstones() const {
  std::lock_guard lock(owed_mu_);
  size_t n = 0;
  for (const auto& [id, locs] : owed_) n += locs.size();
  return n;
}

// ---- Open ---------------------------------------------------------------------------------

Result<std::unique_ptr<BTreeStore>> open_btree_store(
    std::string_view name, const fs::Path& folder, EncryptionKeyPtr key,
    const StorageOptions& options, const std::function<Result<void>()>& before_cut,
    bool may_use_id_map) {
  const StoreLayout layout = options.disk_first ? StoreLayout::DiskFirst : StoreLayout::Memory;
  auto store = std::make_unique<BTreeStore>(BTreeStore::Made{}, layout, std::string(name), folder,
                                            options, std::move(key));
  if (layout == StoreLayout::DiskFirst) {
    if (auto r = fs::create_dirs(folder); !r) return fail(r.error());
    const std::string base(name);
    const fs::Path data_path = folder / (base + ".bdat");
    // The map left by the last clean close, whatever the record file is now: it stands in for
    // the read of the file when its stamp matches and the open may use it; otherwise it is the
    // record of what the file held then, which the read below is checked against.
    std::optional<IdMapImage> saved = store->read_id_map();
    std::optional<IdMapImage> map;
    if (saved && may_use_id_map && store->id_map_matches_file(*saved, data_path)) {
      map = std::move(saved);
      saved.reset();
    }
    std::optional<uint64_t> whole_up_to;
    if (map) whole_up_to = map->stamp.record_file.size;
    auto data = DataFile::open(data_path, store->key_, options.compress, before_cut, whole_up_to);
    if (!data) return fail(data.error());
    store->cut_at_open_ = (*data)->cut_at_open();
    store->data_ = std::move(*data);
    // The map describes the file only until something writes to it: it goes before that,
    // durably. A leftover temporary file of an interrupted save goes with it.
    const auto forget_map = [&]() -> Result<void> {
      (void)fs::remove_if_exists(id_map_tmp_path(folder, name));
      const fs::Path map_path = id_map_path(folder, name);
      auto present = fs::exists(map_path);
      if (!present) return fail(present.error());
      if (!*present) return {};
      if (auto r = fs::remove(map_path); !r) return r;
      return fs::sync_dir(folder);
    };
    std::vector<std::pair<uint64_t, RecordLocation>> superseded;
    if (map && store->data_->len() == map->stamp.record_file.size) {
      // Everything the scan below would set up: the places (each id once, so nothing is
      // superseded), the live bytes and the records it would skip. The map's removal, whose
      // folder flush may take as long, runs meanwhile.
      Result<void> forgotten;
      work_arena().execute([&] {
        tbb::parallel_invoke([&] { forgotten = forget_map(); },
                             [&] {
                               store->locations_.reserve(map->ids.size());
                               store->locations_.put_many(
                                   map->ids, [&](size_t i) { return map->locations[i]; });
                             });
      });
      if (!forgotten) return fail(forgotten.error());
      store->live_bytes_.store(map->live_bytes, std::memory_order_relaxed);
      store->skipped_at_open_ = map->skipped_records;
      store->opened_from_id_map_ = true;
    } else {
      if (auto r = store->scan_record_file(superseded); !r) return fail(r.error());
      if (saved && store->places_differ_from(*saved)) {
        store->changed_since_id_map_ = true;
        if (before_cut) {
          if (auto r = before_cut(); !r) return fail(r.error());
        }
      }
      if (auto r = forget_map(); !r) return fail(r.error());
    }
    // Left by a write that stopped between its append and the old record's mark: marked now, so
    // that a later remove, which marks only the newest record, cannot bring the old one back.
    for (const auto& [id, loc] : superseded) store->retire(id, loc);
    // Only once the records are known to open: a refused open leaves the folder as it was.
    save_storage_options(folder / (base + ".bopts"), options);
  } else {
    if (auto r = store->load_image(); !r) return fail(r.error());
  }
  return store;
}

std::optional<IdMapImage> BTreeStore::read_id_map() const {
  const fs::Path path = id_map_path(folder_, name_);
  auto present = fs::exists(path);
  if (!present || !*present) return std::nullopt;
  std::optional<IdMapImage> map;
  if (key_) {
    auto bytes = fs::read_file(path);
    if (!bytes) return std::nullopt;
    auto opened = crypto_open(*key_, *bytes);
    if (opened) map = decode_id_map(*opened);
  } else {
    // Decoded straight from the page cache: the file is read once, into the map.
    auto mapped = fs::MappedFile::open(path);
    if (!mapped) return std::nullopt;
    map = decode_id_map(mapped->view());
  }
  // A plain map of a sealed collection, or the reverse, was not written by this store.
  if (!map || map->sealed != (key_ != nullptr)) return std::nullopt;
  return map;
}

bool BTreeStore::id_map_matches_file(const IdMapImage& map, const fs::Path& data_path) const {
  auto file = fs::open(data_path, fs::OpenMode::Read);
  if (!file) return false;
  auto stamp = stamp_record_file(*file);
  return stamp && *stamp == map.stamp;
}

bool BTreeStore::places_differ_from(const IdMapImage& map) const {
  if (skipped_at_open_ != map.skipped_records || locations_.size() != map.ids.size()) return true;
  for (size_t i = 0; i < map.ids.size(); ++i) {
    if (locations_.get(map.ids[i]) != map.locations[i]) return true;
  }
  return false;
}

Result<void> BTreeStore::scan_record_file(
    std::vector<std::pair<uint64_t, RecordLocation>>& superseded) {
  DataFile& f = *data_;
  auto guard = f.lock_file();
  auto size = guard->file.size();
  if (!size) return fail(size.error());
  const uint64_t total = *size;

  // One live record of the current chunk: where it starts and its payload in `buf`.
  struct Live {
    uint64_t offset;
    std::string_view stored;
  };
  std::string buf;
  std::vector<Live> live;
  std::vector<Result<std::optional<uint64_t>>> ids;
  // Per live record of the chunk: whether it opened (with a key: its seal opened; without: it
  // decodes as a document), and else whether it may be sealed (long enough to carry a seal).
  std::vector<uint8_t> opened, maybe_sealed;
  // Over the whole file. A store of which no record opens while some may be sealed is refused as
  // a key problem; otherwise the first failure is damage and fails the open with its own error.
  uint64_t opened_total = 0, maybe_sealed_total = 0;
  std::optional<EngineError> first_error;
  uint64_t p = 0;
  bool stop = false;
  while (!stop && p + kRecordHeaderBytes <= total && !(first_error && opened_total > 0)) {
    // Fill the buffer from p: a whole chunk, or at least the record that starts there.
    char head[kRecordHeaderBytes];
    if (auto r = guard->file.read_exact_at(p, std::as_writable_bytes(std::span(head))); !r) {
      return fail(r.error());
    }
    const uint64_t first_len = kRecordHeaderBytes + load_le<uint32_t>(head + 1);
    const uint64_t want =
        std::min<uint64_t>(total - p, std::max<uint64_t>(kScanChunkBytes, first_len));
    buf.resize(static_cast<size_t>(want));
    if (auto r = guard->file.read_exact_at(p, std::as_writable_bytes(std::span(buf))); !r) {
      return fail(r.error());
    }
    const uint64_t buf_off = p;

    live.clear();
    while (p + kRecordHeaderBytes <= total) {
      const size_t at = static_cast<size_t>(p - buf_off);
      if (at + kRecordHeaderBytes > buf.size()) break;  // header in the next chunk
      const uint8_t flag = static_cast<uint8_t>(buf[at]);
      const uint64_t n = load_le<uint32_t>(buf.data() + at + 1);
      if (p + kRecordHeaderBytes + n > total) {
        stop = true;  // a torn tail the record file's open left (it normally cuts it)
        cut_at_open_ += total - p;
        break;
      }
      if (at + kRecordHeaderBytes + n > buf.size()) break;  // payload in the next chunk
      if (flag == kRecordLive) {
        live.push_back({p, std::string_view(buf).substr(at + kRecordHeaderBytes, n)});
      }
      p += kRecordHeaderBytes + n;
    }

    // Opening and decoding dominate the scan; they run in parallel, and the results are then
    // applied in file order so a later record of an id wins.
    ids.assign(live.size(), std::optional<uint64_t>());
    opened.assign(live.size(), 0);
    maybe_sealed.assign(live.size(), 0);
    const EncryptionKey* key = key_.get();
    work_arena().execute([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, live.size()),
                        [&](const tbb::blocked_range<size_t>& range) {
                          for (size_t i = range.begin(); i != range.end(); ++i) {
                            RecordReading r = read_stored_record(key, live[i].stored);
                            ids[i] = std::move(r.id);
                            opened[i] = r.opened;
                            maybe_sealed[i] = r.maybe_sealed;
                          }
                        });
    });
    for (size_t i = 0; i < live.size(); ++i) {
      opened_total += opened[i];
      maybe_sealed_total += maybe_sealed[i];
      if (!ids[i]) {
        if (!first_error) first_error = ids[i].error();
        continue;
      }
      if (first_error) continue;  // the open fails: nothing more to map
      if (!*ids[i]) {
        ++skipped_at_open_;
        continue;
      }
      const uint64_t len = live[i].stored.size();
      auto old = locations_.put(**ids[i], pack_location(live[i].offset, len));
      if (old) {
        live_bytes_.fetch_sub(location_length(*old), std::memory_order_relaxed);
        superseded.emplace_back(**ids[i], *old);
      }
      live_bytes_.fetch_add(len, std::memory_order_relaxed);
    }
  }
  if (opened_total == 0 && maybe_sealed_total > 0) {
    return fail(sealed_collection_error(name_, data_->path(), key_ != nullptr));
  }
  if (first_error) return fail(*first_error);
  return {};
}

Result<void> BTreeStore::load_image() {
  const std::string base = name_;
  const fs::Path path = folder_ / (base + ".btree");
  auto present = fs::exists(path);
  if (!present) return fail(present.error());
  // Without an image, a leftover of an unfinished first flush stays until the next flush
  // replaces it: the collection's open may yet be refused, and a refused open writes nothing.
  if (!*present) return {};
  auto content = fs::read_file(path);
  if (!content) return fail(content.error());

  std::string image;
  if (key_) {
    // An image that does not open under this key is left as it is and the open fails: starting
    // empty would let the next flush write the empty store over the real one.
    auto opened = crypto_open(*key_, *content);
    if (!opened) return fail(sealed_collection_error(name_, path, true));
    image = std::move(*opened);
  } else {
    image = std::move(*content);
  }

  size_t p = 0;
  const bool has_magic =
      image.size() >= kImageHeaderBytes && std::string_view(image).substr(0, 4) == kBtreeMagic;
  if (has_magic) {
    const uint16_t version = load_le<uint16_t>(image.data() + 4);
    if (version != kBtreeVersion) {
      return fail(EngineError::io_invalid_data(fmt::format(
          "unsupported .btree format version {} at {}; this binary understands version {}", version,
          path.string(), kBtreeVersion)));
    }
    p = kImageHeaderBytes;
  } else if (!key_ && !reads_whole_as_records(image)) {
    if (looks_sealed_image(image)) return fail(sealed_collection_error(name_, path, false));
    return fail(EngineError::io_invalid_data(
        fmt::format("{} is not a readable .btree image (no header, and its records do not fill "
                    "the file); refusing to open it",
                    path.string())));
  }
  // The image is accepted: a leftover of an unfinished flush goes.
  (void)fs::remove_if_exists(folder_ / (base + ".btree.tmp"));

  uint64_t loaded = 0;
  while (image.size() - p >= kImageRecordHeaderBytes) {
    const uint64_t id = load_le<uint64_t>(image.data() + p);
    const uint64_t n = load_le<uint32_t>(image.data() + p + 8);
    if (n > image.size() - p - kImageRecordHeaderBytes) {
      fmt::print(stderr,
                 "[btree] {}.btree partially loaded ({} records, {} bytes total) before error: {} "
                 "— WAL replay will reconcile\n",
                 name_, loaded, image.size(),
                 EngineError(EngineError::Codec{"truncated btree file"}).display());
      break;
    }
    auto old = documents_.put(id, image.substr(p + kImageRecordHeaderBytes, n));
    if (old) live_bytes_.fetch_sub(old->size(), std::memory_order_relaxed);
    live_bytes_.fetch_add(n, std::memory_order_relaxed);
    ++loaded;
    p += kImageRecordHeaderBytes + n;
  }
  cut_at_open_ = image.size() - p;  // also an end too short for a record header
  return {};
}

// ---- Reads and writes ---------------------------------------------------------------------

Result<EncodedRecord> BTreeStore::encode(BinaryJson bytes) const {
  if (layout_ == StoreLayout::Memory) return EncodedRecord(std::move(bytes));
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
  if (stored.size() >= kRecordPayloadLimit) {
    return fail(EngineError::io_invalid_data(
        "record exceeds packed offset-index limits (1 TiB file offset / 16 MiB document)"));
  }
  return EncodedRecord(std::move(stored));
}

// The largest batch write buffer a store keeps for its next batch.
constexpr size_t kKeptBatchBufferBytes = 1024 * 1024;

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
    if (len >= kRecordPayloadLimit || end + at >= kRecordOffsetLimit) {
      return fail(EngineError::io_invalid_data(std::string(kRecordLimitMessage)));
    }
    out.starts_.push_back(at);
    at += kRecordHeaderBytes + len;
    out.stored_bytes_ += len;
  }
  out.file_len_ = at;
  if (encoded) {
    lay_out(out, *encoded);
  } else if (defer_layout) {
    out.unlaid_ = bytes;
  } else {
    lay_out(out, bytes);
  }
  return out;
}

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
  batch.unlaid_ = {};
}

void BTreeStore::lay_out(EncodedBatch& batch) const {
  if (!batch.unlaid_.empty()) lay_out(batch, batch.unlaid_);
}

Result<void> BTreeStore::put_batch(std::span<const uint64_t> ids, EncodedBatch batch) {
  assert(ids.size() == batch.size());
  if (ids.empty()) return {};
  const uint64_t total = batch.stored_bytes_;
  SnapshotPreImageSink* registry = pre_image_due();

  if (layout_ == StoreLayout::Memory) {
    if (registry) {
      for (uint64_t id : ids) registry->snapshot_record_version(name_, id, std::nullopt);
    }
    std::span<std::string> values =
        batch.borrowed_.empty() ? std::span<std::string>(batch.values_) : batch.borrowed_;
    auto put_range = [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) documents_.put(ids[i], std::move(values[i]));
    };
    if (ids.size() <= kSequentialBatchPuts) {
      documents_.put_many(ids, [&](size_t i) { return std::move(values[i]); });
    } else {
      work_arena().execute([&] {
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
  if (auto r = check_not_replaced(); !r) {
    keep_batch_buffer(std::move(batch.file_bytes_));
    return r;
  }
  DataFile& f = *data_;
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

void BTreeStore::keep_batch_buffer(std::string buffer) const {
  if (buffer.size() > kKeptBatchBufferBytes) return;
  std::lock_guard spare(spare_mu_);
  if (spare_batch_buffer_.size() < buffer.size()) spare_batch_buffer_.swap(buffer);
}

std::optional<BinaryJson> BTreeStore::get_bytes(uint64_t id) const {
  if (layout_ == StoreLayout::Memory) return documents_.get(id);
  std::shared_lock lock(store_lock_);
  auto loc = locations_.get(id);
  if (!loc) return std::nullopt;
  auto bytes = record_read(*data_, *loc);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool BTreeStore::contains(uint64_t id) const {
  return layout_ == StoreLayout::Memory ? documents_.contains(id) : locations_.contains(id);
}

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
  if (journal) {
    journal->written.push_back(*appended);
    if (old) journal->superseded.push_back(*old);
  } else if (old) {
    retire(id, *old);
  }
  if (old) live_bytes_.fetch_sub(location_length(*old), std::memory_order_relaxed);
  live_bytes_.fetch_add(location_length(*appended), std::memory_order_relaxed);
  return {};
}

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
      if (buf.size() >= kKeptBatchBufferBytes || i + 1 == ids.size()) r = write();
    }
    if (!r) {
      (void)guard->file.set_len(start);
      return r;
    }
    guard->end = at;
    return {};
  }();
  if (!written) return fail(file_error(written.error()));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (registry) registry->snapshot_record_version(name_, ids[i], std::move(pre_images[i]));
    auto old = locations_.put(ids[i], placed[i]);
    if (old) {
      retire(ids[i], *old);
      live_bytes_.fetch_sub(location_length(*old), std::memory_order_relaxed);
    }
    live_bytes_.fetch_add(location_length(placed[i]), std::memory_order_relaxed);
  }
  note_moved(ids);
  return {};
}

Result<void> BTreeStore::remove(uint64_t id, WriteJournal* journal) {
  std::vector<uint64_t> removed;
  if (!journal) return remove_many(std::span(&id, 1), removed);
  if (layout_ == StoreLayout::Memory) return remove_many(std::span(&id, 1), removed);

  std::shared_lock lock(store_lock_);
  if (auto r = check_not_replaced(); !r) return r;
  if (auto r = pay_owed(std::span(&id, 1)); !r) return r;
  if (SnapshotPreImageSink* registry = pre_image_due()) {
    auto loc = locations_.get(id);
    if (!loc) return {};
    std::optional<BinaryJson> pre_image;
    if (auto old = record_read(*data_, *loc)) pre_image = std::move(*old);
    registry->snapshot_record_version(name_, id, std::move(pre_image));
  }
  auto old = locations_.erase(id);
  if (!old) return {};
  note_moved(std::span(&id, 1));
  journal->superseded.push_back(*old);
  live_bytes_.fetch_sub(location_length(*old), std::memory_order_relaxed);
  return {};
}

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
  for (size_t k = 0; k < found.size(); ++k) {
    auto r = record_tombstone(f, found[k].second);
    if (r) continue;
    for (size_t j = 0; j < k; ++j) {
      if (!record_set_flag(f, found[j].second, kRecordLive)) forget(found[j].first);
    }
    return fail(file_error(r.error()));
  }
  for (const auto& [id, loc] : found) forget(id);
  return {};
}

Result<void> BTreeStore::finish_journal(const WriteJournal& journal) {
  if (layout_ == StoreLayout::Memory) return {};
  std::shared_lock lock(store_lock_);
  if (auto r = check_not_replaced(); !r) return r;
  DataFile& f = *data_;
  Result<void> out;
  auto note = [&](Result<void> r) {
    if (!r && out) out = fail(file_error(r.error()));
  };
  for (RecordLocation loc : journal.written) note(record_set_flag(f, loc, kRecordLive));
  // A written record left pending is skipped at the next open: its old version must then stay.
  if (!out) return out;
  for (RecordLocation loc : journal.superseded) note(record_tombstone(f, loc));
  return out;
}

// ---- Walks --------------------------------------------------------------------------------

IdBatch BTreeStore::scan_id_batch(std::optional<uint64_t> cursor, std::optional<uint64_t> bound,
                                  size_t n) const {
  IdBatch out;
  // The smallest ids met so far, kept to at most 2n: past that they are cut back to the n
  // smallest, and ids at or above the cut can no longer make the batch (ids are distinct).
  std::vector<uint64_t>& kept = out.ids;
  const size_t trim_at = n <= SIZE_MAX / 2 ? 2 * n : SIZE_MAX;
  uint64_t cut = UINT64_MAX;
  bool cut_set = false;
  auto trim = [&] {
    std::nth_element(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(n), kept.end());
    cut = kept[n];
    cut_set = true;
    kept.resize(n);
  };
  auto visit = [&](uint64_t x) {
    out.largest = std::max(out.largest, x);
    if ((cursor && x <= *cursor) || (bound && x > *bound) || n == 0) return;
    if (cut_set && x >= cut) return;
    kept.push_back(x);
    if (kept.size() >= trim_at) trim();
  };
  if (layout_ == StoreLayout::Memory) {
    documents_.for_each([&](uint64_t id, const BinaryJson&) { visit(id); });
  } else {
    locations_.for_each([&](uint64_t id, RecordLocation) { visit(id); });
  }
  if (kept.size() > n) trim();
  std::sort(kept.begin(), kept.end());
  return out;
}

namespace {

// Sorts (id, location) pairs by id: a least-significant-digit radix sort over the bits the ids
// use (two passes of 11 bits below 2^22 ids), linear where a comparison sort is not; the id
// listings of whole-store scans are sorted on every scan.
void sort_by_id(std::vector<std::pair<uint64_t, RecordLocation>>& v) {
  if (v.size() < 4096) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return;
  }
  uint64_t any = 0;
  for (const auto& p : v) any |= p.first;
  constexpr unsigned kDigit = 11;
  constexpr uint64_t kMask = (uint64_t{1} << kDigit) - 1;
  std::vector<std::pair<uint64_t, RecordLocation>> moved(v.size());
  std::vector<size_t> start(kMask + 2);
  for (unsigned shift = 0; shift < static_cast<unsigned>(std::bit_width(any)); shift += kDigit) {
    std::fill(start.begin(), start.end(), 0);
    for (const auto& p : v) ++start[((p.first >> shift) & kMask) + 1];
    for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    for (const auto& p : v) moved[start[(p.first >> shift) & kMask]++] = p;
    v.swap(moved);
  }
}

}  // namespace

std::vector<uint64_t> BTreeStore::list_ids() const {
  std::vector<uint64_t> ids;
  ids.reserve(len());
  if (layout_ == StoreLayout::Memory) {
    documents_.for_each([&](uint64_t id, const BinaryJson&) { ids.push_back(id); });
  } else {
    locations_.for_each([&](uint64_t id, RecordLocation) { ids.push_back(id); });
  }
  // Large listings sort on the work pool.
  if (ids.size() >= 65536) {
    work_arena().execute([&] { tbb::parallel_sort(ids.begin(), ids.end()); });
  } else {
    std::sort(ids.begin(), ids.end());
  }
  return ids;
}

namespace {

// The walks in file order group records by the 4 KiB of the file their record starts in.
constexpr unsigned kFileOrderShift = 12;

// Record places grouped by the 4 KiB of the file their record starts in, in file order (one
// counting pass, no sort): reads then stream through the map instead of jumping about it, and
// the order within a group does not matter to the caches.

std::vector<std::pair<uint64_t, RecordLocation>> in_file_order(
    std::vector<std::pair<uint64_t, RecordLocation>> places) {
  constexpr unsigned kShift = kFileOrderShift;
  uint64_t last = 0;
  for (const auto& p : places) last = std::max(last, location_offset(p.second) >> kShift);
  std::vector<size_t> starts(last + 2, 0);
  for (const auto& p : places) ++starts[(location_offset(p.second) >> kShift) + 1];
  for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  std::vector<std::pair<uint64_t, RecordLocation>> out(places.size());
  for (const auto& p : places) out[starts[location_offset(p.second) >> kShift]++] = p;
  return out;
}

}  // namespace

void BTreeStore::peek_all_parallel(
    const std::function<void(uint64_t id, std::string_view stored)>& fn) const {
  constexpr size_t kGrain = 1024;
  if (layout_ == StoreLayout::Memory) {
    std::vector<uint64_t> ids;
    ids.reserve(documents_.size());
    documents_.for_each([&](uint64_t id, const BinaryJson&) { ids.push_back(id); });
    work_arena().execute([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, ids.size(), kGrain),
                        [&](const tbb::blocked_range<size_t>& r) {
                          const std::span<const uint64_t> batch(ids.data() + r.begin(), r.size());
                          peek_many(batch, [&](size_t k, std::string_view b) { fn(batch[k], b); });
                        });
    });
    return;
  }
  std::shared_lock lock(store_lock_);
  std::vector<std::pair<uint64_t, RecordLocation>> places = in_file_order(places_locked());
  work_arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, places.size(), kGrain),
                      [&](const tbb::blocked_range<size_t>& r) {
                        std::vector<size_t> decode;  // read after the map lock is let go
                        data_->with_map([&](std::string_view map) {
                          for (size_t i = r.begin(); i != r.end(); ++i) {
                            const auto& [id, loc] = places[i];
                            if (const auto payload = data_->plain_payload(map, loc)) {
                              fn(id, *payload);
                            } else {
                              decode.push_back(i);
                            }
                          }
                        });
                        for (size_t i : decode) {
                          const auto& [id, loc] = places[i];
                          if (auto bytes = record_read(*data_, loc))
                            fn(id, std::string_view(*bytes));
                        }
                      });
  });
}

std::vector<std::pair<uint64_t, RecordLocation>> BTreeStore::places_locked() const {
  std::vector<std::pair<uint64_t, RecordLocation>> places;
  places.reserve(locations_.size());
  locations_.for_each([&](uint64_t id, RecordLocation loc) { places.emplace_back(id, loc); });
  return places;
}

std::vector<std::pair<uint64_t, RecordLocation>> BTreeStore::places_in_file_order_locked() const {
  // Grouped by 4 KiB of the file first, then each group sorted: offsets are unique, so the
  // order is exact, and the groups are small enough that sorting them costs little.
  std::vector<std::pair<uint64_t, RecordLocation>> places = in_file_order(places_locked());
  const auto by_offset = [](const auto& a, const auto& b) {
    return location_offset(a.second) < location_offset(b.second);
  };
  constexpr unsigned kShift = kFileOrderShift;
  for (size_t from = 0; from < places.size();) {
    const uint64_t group = location_offset(places[from].second) >> kShift;
    size_t to = from + 1;
    while (to < places.size() && location_offset(places[to].second) >> kShift == group) ++to;
    std::sort(places.begin() + static_cast<ptrdiff_t>(from),
              places.begin() + static_cast<ptrdiff_t>(to), by_offset);
    from = to;
  }
  return places;
}

StoreListing BTreeStore::list_records() const {
  StoreListing out;
  if (layout_ == StoreLayout::Memory) {
    out.ids = list_ids();
    return out;
  }
  std::vector<std::pair<uint64_t, RecordLocation>> pairs;
  {
    // The file is read under the same lock as the locations, so they belong together.
    std::shared_lock lock(store_lock_);
    out.file = data_;
    pairs = places_locked();
  }
  sort_by_id(pairs);
  out.ids.reserve(pairs.size());
  out.locations.reserve(pairs.size());
  for (const auto& [id, loc] : pairs) {
    out.ids.push_back(id);
    out.locations.push_back(loc);
  }
  return out;
}

uint64_t BTreeStore::len() const {
  return layout_ == StoreLayout::Memory ? documents_.size() : locations_.size();
}

uint64_t BTreeStore::max_stored_id() const {
  // The highest readable id: walking down from the top stops at the first one that reads.
  const std::vector<uint64_t> ids = list_ids();
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (get_bytes(*it)) return *it;
  }
  return 0;
}

uint64_t BTreeStore::max_key() const {
  return scan_id_batch(std::nullopt, std::nullopt, 0).largest;
}

Result<void> BTreeStore::for_each_document(
    const std::function<Result<bool>(uint64_t id, std::string_view bytes)>& step) const {
  std::vector<uint64_t> ids;
  ids.reserve(len());
  if (layout_ == StoreLayout::Memory) {
    documents_.for_each([&](uint64_t id, const BinaryJson&) { ids.push_back(id); });
  } else {
    locations_.for_each([&](uint64_t id, RecordLocation) { ids.push_back(id); });
  }
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) {
    auto bytes = get_bytes(id);  // looked up again: gone or unreadable means skipped
    if (!bytes) continue;
    auto go_on = step(id, *bytes);
    if (!go_on) return fail(go_on.error());
    if (!*go_on) break;
  }
  return {};
}

std::optional<uint64_t> stored_record_id(std::string_view stored) {
  StoredContainer c;
  if (StoredContainer::open(stored, c) != StoredFault::None ||
      c.kind() != StoredContainer::Kind::Object) {
    return std::nullopt;
  }
  StoredElement e;
  bool found = false;
  if (c.find("_id", e, found) != StoredFault::None || !found || e.type != StoredType::Number) {
    return std::nullopt;
  }
  StoredNumber n;
  if (read_stored_number(e.data, n) != StoredFault::None) return std::nullopt;
  switch (n.tag) {
    case NumberTag::Zero:
      return 0;
    case NumberTag::Signed:
      if (n.i < 0) return std::nullopt;
      return static_cast<uint64_t>(n.i);
    case NumberTag::Unsigned:
      return n.u;
    default:
      // A float reads back as float text (never digits only) and the rest as null: decided by
      // that text, as for the decoded document.
      if (!std::isfinite(n.f)) return std::nullopt;
      return parse_unsigned(format_float(n.f));
  }
}

IdPager::IdPager(const BTreeStore& store)
    : store_(store), cap_(std::max<uint64_t>(kFirstPage, store.len() / 4)) {}

std::vector<uint64_t> IdPager::next() {
  if (done_) return {};
  const size_t n = n_ == 0 ? kFirstPage : static_cast<size_t>(std::min<uint64_t>(8 * n_, cap_));
  IdBatch batch = store_.scan_id_batch(cursor_, bound_, n);
  if (n_ == 0) bound_ = batch.largest;
  n_ = n;
  if (batch.ids.size() < n) done_ = true;
  if (!batch.ids.empty()) cursor_ = batch.ids.back();
  return std::move(batch.ids);
}

// ---- Flush --------------------------------------------------------------------------------

Result<void> BTreeStore::flush() {
  if (layout_ == StoreLayout::Memory && folder_.empty()) return {};
  std::lock_guard flush_guard(flush_lock_);
  if (layout_ == StoreLayout::DiskFirst) {
    std::shared_lock lock(store_lock_);
    if (auto r = check_not_replaced(); !r) return r;
    if (auto r = data_->sync_and_remap(); !r) return fail(file_error(r.error()));
    // The record file's name is durable only once its folder is: until then a power loss would
    // bring back the file a compaction replaced, without what was written since.
    if (folder_sync_owed_) {
      if (auto r = fs::sync_dir(folder_); !r) return fail(name_file(r.error(), folder_));
      folder_sync_owed_ = false;
    }
  } else if (auto r = flush_image(); !r) {
    return fail(name_file(r.error(), folder_ / (name_ + ".btree")));
  }
  return {};
}

Result<void> BTreeStore::flush_image() {
  // A reservation only: writers are not stopped, so the image may outgrow it.
  std::string image;
  image.reserve(live_bytes() + kImageRecordHeaderBytes * len() + kImageHeaderBytes);
  image.append(kBtreeMagic);
  append_le<uint16_t>(image, kBtreeVersion);
  append_le<uint16_t>(image, 0);
  documents_.for_each([&](uint64_t id, const BinaryJson& bytes) {
    append_le<uint64_t>(image, id);
    append_le<uint32_t>(image, static_cast<uint32_t>(bytes.size()));
    image.append(bytes);
  });
  if (key_) {
    auto sealed = crypto_seal(*key_, image);
    if (!sealed) return fail(sealed.error());
    image = std::move(*sealed);
  }
  const std::string base = name_;
  return fs::write_file_durable(folder_ / (base + ".btree"), folder_ / (base + ".btree.tmp"),
                                image);
}

// ---- Saved id map -------------------------------------------------------------------------

Result<void> BTreeStore::save_id_map() {
  if (layout_ != StoreLayout::DiskFirst || folder_.empty()) return {};
  const fs::Path path = id_map_path(folder_, name_);
  // A map that cannot be written must not stay behind from an earlier save.
  auto drop = [&](EngineError e) -> Result<void> {
    (void)fs::remove_if_exists(path);
    return fail(name_file(std::move(e), path));
  };
  std::lock_guard flush_guard(flush_lock_);
  std::unique_lock lock(store_lock_);
  if (auto r = check_not_replaced(); !r) {
    (void)fs::remove_if_exists(path);
    return r;
  }
  bool owed;
  {
    std::lock_guard owed_lock(owed_mu_);
    owed = !owed_.empty();
  }
  IdMapStamp stamp;
  {
    auto guard = data_->lock_file();
    if (auto r = guard->file.sync(); !r) return drop(file_error(r.error()));
    auto stamp_now = stamp_record_file(guard->file);
    if (!stamp_now) return drop(file_error(stamp_now.error()));
    // An owed mark or a pending commit means the file holds live records the map does not
    // list, and bytes past the tracked end are no record at all: a full open would see more.
    if (owed || pending_commits_.load() != 0 || stamp_now->record_file.size != guard->end) {
      (void)fs::remove_if_exists(path);
      return {};
    }
    stamp = *stamp_now;
  }
  // Straight from the map in id order: a copy of the entries to sort would double what the
  // image itself takes, at the moment a large store is closing.
  IdMapEncoder encoder(key_ != nullptr, stamp, skipped_at_open_, locations_.size());
  locations_.for_each_in_id_order([&](uint64_t id, RecordLocation loc) { encoder.add(id, loc); });
  std::string image = std::move(encoder).finish();
  if (key_) {
    auto sealed = crypto_seal(*key_, image);
    if (!sealed) return drop(sealed.error());
    image = std::move(*sealed);
  }
  if (auto r = fs::write_file_durable(path, id_map_tmp_path(folder_, name_), image); !r) {
    return drop(r.error());
  }
  return {};
}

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
constexpr uint64_t kCompactFlushBytes = 16 << 20;
// How long the swap waits, a millisecond at a time, for pending commits to finish before the
// compaction gives up and leaves the file as it is.
constexpr int kSwapWaitRounds = 2000;

std::function<void()> g_compact_copied_hook;

using Places = std::vector<std::pair<uint64_t, RecordLocation>>;

// Appends the records of `old_file` at `places`, in order and live, after the end of `out`
// (whose file lock `guard` holds), and writes where each landed to `moved` (beside `places`) and
// the sum of their stored lengths to `live`. With `flush_every`, flushes `out` after each step
// that brings the bytes written since the last flush to that many. Plain records are copied as they lie in the old
// file's map; the others are decoded and encoded again for `out`. Sets `unreadable` when the
// failure is an old record that cannot be read.
Result<void> copy_records(const DataFile& old_file, const EncryptionKey* key,
                          DataFile::FileGuard& guard, const RecordSettings& settings,
                          std::span<const std::pair<uint64_t, RecordLocation>> places,
                          std::span<RecordLocation> moved, uint64_t& live, bool& unreadable,
                          uint64_t flush_every = 0) {
  uint64_t flushed_at = guard->end;
  const bool plain = !settings.compress && !settings.key;
  std::string raw;              // the step's records as they lie in the old file
  std::vector<size_t> starts;   // where each starts in `raw` (kNotMapped: not copied)
  std::vector<uint8_t> recode;  // whether it must be decoded and encoded again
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
    if (to_recode >= kParallelEncodeMin) {
      // Isolated: the caller may hold the store lock, and must not pick up pool work of a
      // reader that waits for it.
      work_arena().execute([&] {
        tbb::this_task_arena::isolate([&] {
          tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const auto& r) {
            for (size_t k = r.begin(); k != r.end(); ++k) {
              if (recode[k]) recode_one(k);
            }
          });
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

Result<CompactSizes> BTreeStore::compact_record_file(const std::function<Result<void>()>& may_swap) {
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
  {
    auto guard = out->lock_file();
    Result<void> copied = [&]() -> Result<void> {
      if (guard->end != 0) {
        // A leftover that could not be removed: none of its records may come back with the file.
        if (auto r = guard->file.set_len(0); !r) return r;
        guard->end = 0;
      }
      if (auto r = copy_records(old_file, key_.get(), guard, settings, places, moved, live,
                                unreadable, kCompactFlushBytes);
          !r) {
        return r;
      }
      return guard->file.sync_data();
    }();
    if (!copied) return failed(copied.error());
  }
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
    Result<void> copied = [&]() -> Result<void> {
      if (auto r = copy_records(old_file, key_.get(), guard, settings, fresh, fresh_moved, live,
                                unreadable);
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
    if (!copied) {
      lock.unlock();
      return failed(copied.error());
    }
    sizes.new_size = guard->end;
  }
  out.reset();

  if (auto r = fs::rename(compact_path, data_path); !r) return fail(r.error());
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
  // Owed to the next flush when it fails: until the folder is flushed, a power loss brings the
  // old name back. Flushes wait for this (the flush lock).
  if (!fs::sync_dir(folder_)) folder_sync_owed_ = true;
  return sizes;
}

}  // namespace talvo
