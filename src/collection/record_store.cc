// The record store: probes of sealed files, construction, open (record-file scan or image
// load), flush and the saved id map. Reads and writes: record_store_write.cc; walks:
// record_store_walk.cc; compaction: record_store_compact.cc.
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

#include "storage/file_stamp.h"
#include "storage/wal.h"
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

// What one stored record says under `key` (`probe_store_sealing`): a verdict, or nothing, with
// `sealed` set when the record may be sealed under another key.
std::optional<StoreSealing> record_says(const EncryptionKey* key, std::string_view stored,
                                        bool& sealed) {
  const RecordReading r = read_stored_record(key, stored);
  if (r.opened) return key ? StoreSealing::OpensUnderKey : StoreSealing::Plain;
  if (key && read_stored_record(nullptr, stored).opened) return StoreSealing::Plain;
  sealed = sealed || r.maybe_sealed;
  return std::nullopt;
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
      if (auto says = record_says(key, stored, sealed)) return *says;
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
  // A store that tells nothing may have its documents in its logs alone (a memory-layout store
  // writes its image at the clean close; a killed session leaves only the log).
  const fs::Path live = folder / (base + ".wal");
  std::vector<fs::Path> logs{live};
  for (auto& [number, path] : wal_list_rotated(live)) logs.push_back(std::move(path));
  for (const fs::Path& path : logs) {
    auto kind = fs::entry_kind(path);
    if (!kind) return fail(kind.error());
    if (*kind != fs::EntryKind::File) continue;
    auto docs = wal_stored_documents(path, kProbeRecords);
    if (!docs) return fail(docs.error());
    bool sealed = false;
    for (const std::string& stored : *docs) {
      if (auto says = record_says(key, stored, sealed)) return StoreProbe{*says, path};
    }
    if (sealed) return StoreProbe{StoreSealing::Sealed, path};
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
    std::unique_ptr<SavedIdMap> saved = store->read_id_map();
    std::unique_ptr<SavedIdMap> map;
    if (saved && may_use_id_map && store->id_map_matches_file(saved->view, data_path)) {
      map = std::move(saved);
      saved.reset();
    }
    std::optional<uint64_t> whole_up_to;
    if (map) whole_up_to = map->view.stamp.record_file.size;
    // A record file the open creates has no durable name until its folder is flushed: the first
    // flush of the store makes that flush too, before any log can let go of what it holds.
    auto existed = fs::exists(data_path);
    if (!existed) return fail(existed.error());
    store->folder_sync_owed_ = !*existed;
    // Before a record file the open creates: whenever that file's name survives a power loss,
    // so does this one's. Beside a record file already there, it is only read here.
    const fs::Path end_path = record_end_path(data_path);
    auto end_file = *existed ? RecordEndFile::read(end_path) : RecordEndFile::open(end_path);
    if (!end_file) return fail(name_file(end_file.error(), end_path));
    store->end_file_ = std::move(*end_file);
    const DataFile::DurableEnd durable_end = [&](const fs::File& file, uint64_t len) {
      return store->end_file_->durable_end(file, len);
    };
    auto data = DataFile::open(data_path, store->key_, options.compress, before_cut, whole_up_to,
                               durable_end);
    if (!data) return fail(data.error());
    // A new record file was flushed empty (the flush of its folder made it so): nothing in it
    // is durable yet, whatever a power loss leaves in it later. Should this record fail, the
    // first flush makes it, and meanwhile the file is walked whole as before.
    if (!*existed) (void)store->end_file_->record((*data)->read_handle(), 0);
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
    if (map && store->data_->len() == map->view.stamp.record_file.size) {
      // Everything the scan below would set up: the places (each id once, so nothing is
      // superseded), the live bytes and the records it would skip. The map's removal, whose
      // folder flush may take as long, runs meanwhile.
      Result<void> forgotten;
      run_on_pool([&] {
        tbb::parallel_invoke([&] { forgotten = forget_map(); },
                             [&] {
                               // Straight from the file's bytes, checked already.
                               const IdMapView& view = map->view;
                               store->locations_.reserve(view.count());
                               store->locations_.put_many(
                                   view.count(), [&](size_t i) { return view.id(i); },
                                   [&](size_t i) { return view.location(i); });
                             });
      });
      if (!forgotten) return fail(forgotten.error());
      store->live_bytes_.store(map->view.live_bytes, std::memory_order_relaxed);
      store->skipped_at_open_ = map->view.skipped_records;
      store->opened_from_id_map_ = true;
    } else {
      if (auto r = store->scan_record_file(superseded); !r) return fail(r.error());
      if (saved && store->places_differ_from(saved->view)) {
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

Result<void> BTreeStore::cut_unflushed_at_open() {
  if (layout_ != StoreLayout::DiskFirst) return {};
  if (auto r = data_->cut_unflushed(); !r) return fail(file_error(r.error()));
  return {};
}

std::unique_ptr<SavedIdMap> BTreeStore::read_id_map() const {
  const fs::Path path = id_map_path(folder_, name_);
  auto present = fs::exists(path);
  if (!present || !*present) return nullptr;
  auto saved = std::make_unique<SavedIdMap>();
  std::optional<IdMapView> view;
  // A map this build wrote ends in the stamp of its write; anything else is not one.
  if (key_) {
    auto bytes = fs::read_file(path);
    if (!bytes || !file_stamp_of(*bytes)) return nullptr;
    auto opened = crypto_open(*key_, without_file_stamp(*bytes));
    if (!opened) return nullptr;
    saved->opened = std::move(*opened);
    view = check_id_map(saved->opened);
  } else {
    // Checked and used where the page cache holds it: the file is read once, by the checks.
    auto mapped = fs::MappedFile::open(path);
    if (!mapped) return nullptr;
    mapped->populate();
    saved->mapped = std::move(*mapped);
    if (!file_stamp_of(saved->mapped.view())) return nullptr;
    view = check_id_map(without_file_stamp(saved->mapped.view()));
  }
  // A plain map of a sealed collection, or the reverse, was not written by this store.
  if (!view || view->sealed != (key_ != nullptr)) return nullptr;
  saved->view = *view;
  return saved;
}

bool BTreeStore::id_map_matches_file(const IdMapView& map, const fs::Path& data_path) const {
  auto file = fs::open(data_path, fs::OpenMode::Read);
  if (!file) return false;
  auto stamp = stamp_record_file(*file);
  return stamp && *stamp == map.stamp;
}

bool BTreeStore::places_differ_from(const IdMapView& map) const {
  if (skipped_at_open_ != map.skipped_records || locations_.size() != map.count()) return true;
  for (size_t i = 0; i < map.count(); ++i) {
    if (locations_.get(map.id(i)) != map.location(i)) return true;
  }
  return false;
}

Result<void> BTreeStore::scan_record_file(
    std::vector<std::pair<uint64_t, RecordLocation>>& superseded) {
  DataFile& f = *data_;
  auto guard = f.lock_file();
  // Up to the tracked end: bytes past it were never flushed, and the open left them out.
  const uint64_t total = guard->end;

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
    run_on_pool([&] {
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

// ---- Flush --------------------------------------------------------------------------------

Result<void> BTreeStore::flush() {
  if (layout_ == StoreLayout::Memory && folder_.empty()) return {};
  std::lock_guard flush_guard(flush_lock_);
  if (layout_ == StoreLayout::DiskFirst) {
    std::shared_lock lock(store_lock_);
    if (auto r = check_not_replaced(); !r) return r;
    auto synced = data_->sync_and_remap();
    if (!synced) return fail(file_error(synced.error()));
    // Before any log lets go of what the flush made durable. A record file of an earlier build
    // gets its record at its first flush.
    if (end_file_) {
      const fs::Path end_path = record_end_path(data_->path());
      if (!end_file_->has_file()) {
        auto made = RecordEndFile::open(end_path);
        if (!made) return fail(name_file(made.error(), end_path));
        *end_file_ = std::move(*made);
      }
      if (auto r = end_file_->record(data_->read_handle(), *synced); !r) {
        return fail(name_file(r.error(), end_path));
      }
    }
    // The record file's name is durable only once its folder is: until then a power loss would
    // take away a file the open created, or bring back the file a compaction replaced, without
    // what was written since.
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
  image += file_stamp_bytes(new_file_stamp());
  if (auto r = fs::write_file_durable(path, id_map_tmp_path(folder_, name_), image); !r) {
    return drop(r.error());
  }
  return {};
}

}  // namespace talvo
