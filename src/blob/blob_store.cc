#include "blob/blob_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "settings.h"
#include "util/file_error.h"
#include "util/strings.h"
#include "util/thread.h"
#include "util/utf8.h"

namespace talvo {

namespace {

constexpr std::string_view kMetaExt = ".meta";
constexpr std::string_view kDataExt = ".data";
constexpr std::string_view kCorruptExt = ".meta.corrupt";
constexpr std::string_view kTmpExt = ".tmp";

std::string id_file_name(uint64_t id, std::string_view ext) {
  std::string name = std::to_string(id);
  name += ext;
  return name;
}

// The id of "<id><ext>": an optional '+' then one or more ASCII digits (leading zeros allowed)
// within 64 bits; nothing for any other name.
std::optional<uint64_t> id_of(std::string_view name, std::string_view ext) {
  if (name.size() <= ext.size() || !name.ends_with(ext)) return std::nullopt;
  return parse_unsigned(name.substr(0, name.size() - ext.size()));
}

void note(const std::string& line) { fmt::print(stderr, "[blob] {}\n", line); }

// Raises `next` past `id`; a bucket holding the largest id has no ids left (next stays at
// kNoMoreObjectIds, which is never handed out).
void raise_next_id(uint64_t& next, uint64_t id) {
  if (id >= next) next = id == kNoMoreObjectIds ? kNoMoreObjectIds : id + 1;
}

// Renames "<id>.meta" to "<id>.meta.corrupt"; a failure leaves it to be met at the next open.
void set_aside(const fs::Path& meta) {
  fs::Path corrupt = meta;
  corrupt += ".corrupt";
  (void)fs::rename(meta, corrupt);
}

// What the first pass made of one bucket folder.
struct ScannedBucket {
  BucketState state;
  std::unordered_set<uint64_t> seen;  // ids with a metadata file of any kind
  // Loaded records whose key a higher id also holds: (id, metadata file name).
  std::vector<std::pair<uint64_t, std::string>> superseded;
  std::unordered_map<std::string, std::string> key_file;  // key -> file name of its record
};

// Loads one metadata file into `b`. Fails the open only for an unreadable file, a file that is
// sealed under another key (or sealed while the store has no key) and a newer format.
Result<void> load_meta(const fs::Path& dir, const fs::Path& path, uint64_t id,
                       const EncryptionKey* key, ScannedBucket& b) {
  b.seen.insert(id);
  raise_next_id(b.state.next_id, id);

  auto file = fs::open(path, fs::OpenMode::ReadNoFollow);
  if (!file && os_code(file.error()) == ELOOP) {
    // A link is not a metadata file of ours; its id stays reserved so nothing is removed.
    note(fmt::format("{}: symbolic link skipped", path.string()));
    return {};
  }
  if (!file) return fail(file.error());
  auto bytes = file->read_all();
  if (!bytes) return fail(bytes.error());

  std::string text;
  if (key) {
    if (bytes->size() < kSealOverhead) {
      // Too short to have been sealed under any key: damage, not a wrong key.
      note(fmt::format("{}: undecryptable meta ({}); quarantining", path.string(),
                       EngineError(EngineError::Decryption{"sealed data too short"}).display()));
      set_aside(path);
      return {};
    }
    auto plain = crypto_open(*key, *bytes);
    if (!plain) {
      // Sealed under another key (or never sealed): refuse rather than set aside the store.
      const auto* d = plain.error().get_if<EngineError::Decryption>();
      return fail(EngineError::Decryption{
          fmt::format("blob metadata {} does not open with this key ({})", path.string(),
                      d ? d->detail : plain.error().display())});
    }
    text = std::move(*plain);
  } else {
    // Every metadata text is UTF-8 JSON; a sealed record of that size or more is not.
    if (bytes->size() >= kSealOverhead && !is_valid_utf8(*bytes))
      return fail(EngineError::Decryption{fmt::format(
          "blob metadata {} is sealed; open the database with its encryption key", path.string())});
    text = std::move(*bytes);
  }

  auto meta = ObjectMeta::deserialize(text);
  if (!meta) {
    note(fmt::format("{}: corrupt meta ({}); quarantining", path.string(), meta.error().display()));
    set_aside(path);
    return {};
  }
  if (meta->format_version > kObjectMetaFormatVersion)
    return fail(EngineError::IncompatibleFormat{fmt::format(
        "blob meta for id {} has format_version={} which is newer than this engine supports "
        "(max {}). Refusing to open to prevent silent corruption.",
        id, meta->format_version, kObjectMetaFormatVersion)});
  if (!meta->stored_size) {
    auto data = fs::open(dir / id_file_name(id, kDataExt), fs::OpenMode::ReadNoFollow);
    if (data) {
      if (auto size = data->size()) meta->stored_size = *size;
    }
  }
  // Every put writes under a fresh id, so of two records of one key the higher id is the newer.
  const std::string name = path.filename().string();
  auto [it, fresh] = b.state.keys.try_emplace(meta->key, id);
  if (!fresh && it->second != id) {
    std::string& winner_file = b.key_file[meta->key];
    if (it->second < id) {
      b.superseded.emplace_back(it->second, std::exchange(winner_file, name));
      it->second = id;
    } else {
      b.superseded.emplace_back(id, name);
      return {};
    }
  } else {
    b.key_file[meta->key] = name;
  }
  b.state.metas.insert_or_assign(id, std::move(*meta));
  return {};
}

Result<ScannedBucket> scan_bucket(const fs::Path& dir, const EncryptionKey* key) {
  ScannedBucket b;
  auto names = fs::list(dir);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    if (auto id = id_of(name, kMetaExt)) {
      if (auto r = load_meta(dir, dir / name, *id, key, b); !r) return fail(r.error());
    } else if (auto set_aside_id = id_of(name, kCorruptExt)) {
      // A set-aside record still owns its data file and its id.
      b.seen.insert(*set_aside_id);
      raise_next_id(b.state.next_id, *set_aside_id);
    }
  }

  uint64_t cleaned = 0;
  // An interrupted overwrite leaves the old record beside the new one: retire the old one, its
  // metadata first, as the put would have done.
  for (const auto& [id, name] : b.superseded) {
    b.state.metas.erase(id);
    b.seen.erase(id);  // its data file goes as an orphan below
    (void)fs::remove(dir / name);
    ++cleaned;
  }

  names = fs::list(dir);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    bool leftover = name.ends_with(kTmpExt);
    if (!leftover) {
      auto id = id_of(name, kDataExt);
      leftover = id && !b.seen.contains(*id);
    }
    if (!leftover) continue;
    (void)fs::remove(dir / name);
    ++cleaned;
  }
  if (cleaned > 0) note(fmt::format("cleaned {} orphan/temp files from {}", cleaned, dir.string()));
  return b;
}

Result<std::thread> start(const char* name, std::function<void()> body) {
  auto t = spawn_thread(name, std::move(body));
  if (!t) {
    const auto* io = t.error().get_if<EngineError::Io>();
    return fail(IoError::other(fmt::format("failed to spawn {} thread: {}", name,
                                           io ? io->error.display() : t.error().display())));
  }
  return std::move(*t);
}

}  // namespace

namespace {

// Joined as one text and parsed once: reads form these paths on every call.
fs::Path object_path(const fs::Path& root, std::string_view bucket, uint64_t id,
                     std::string_view ext) {
  std::string p = root.native();
  p.reserve(p.size() + bucket.size() + 32);
  if (!p.empty() && p.back() != '/') p += '/';
  p.append(bucket);
  p += '/';
  p += std::to_string(id);
  p.append(ext);
  return fs::Path(std::move(p));
}

}  // namespace

fs::Path blob_data_path(const fs::Path& root, std::string_view bucket, uint64_t id) {
  return object_path(root, bucket, id, kDataExt);
}

fs::Path blob_meta_path(const fs::Path& root, std::string_view bucket, uint64_t id) {
  return object_path(root, bucket, id, kMetaExt);
}

Result<void> validate_bucket_name(std::string_view name) {
  auto refuse = [&](const char* reason) {
    return fail(EngineError::InvalidName{"bucket", utf8_lossy(name), reason});
  };
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (name.empty() || name.size() > 63) return refuse("must be 1-63 characters");
  if (name.find("..") != std::string_view::npos ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return refuse("contains invalid characters");
  if (!alnum(name.front()) || !alnum(name.back()))
    return refuse("must start and end with an alphanumeric character");
  for (char c : name)
    if (!alnum(c) && c != '-' && c != '.' && c != '_')
      return refuse("must be alphanumeric, hyphens, dots, or underscores");
  return {};
}

Result<std::shared_ptr<BlobStore>> BlobStore::open(const fs::Path& data_dir, EncryptionKeyPtr key) {
  auto store = std::make_shared<BlobStore>(Private{});
  store->root_ = data_dir / "_blobs";
  store->key_ = std::move(key);
  if (auto r = fs::create_dirs(store->root_); !r) return fail(r.error());

  auto root_kind = fs::entry_kind(store->root_);
  if (root_kind) {
    auto names = fs::list(store->root_);
    if (!names) return fail(names.error());
    for (const std::string& name : *names) {
      auto kind = fs::entry_kind(store->root_ / name);
      if (!kind) return fail(kind.error());
      if (*kind != fs::EntryKind::Dir) continue;  // plain files and links are not buckets
      if (!is_valid_utf8(name)) {
        // Its name could not be spelled back to this folder: leave it alone.
        note(fmt::format("skipping folder {}: its name is not valid UTF-8",
                         (store->root_ / utf8_lossy(name)).string()));
        continue;
      }
      auto scanned = scan_bucket(store->root_ / name, store->key_.get());
      if (!scanned) return fail(scanned.error());
      auto bucket = std::make_shared<Bucket>();
      bucket->state = std::move(scanned->state);
      store->buckets_.insert_or_assign(name, std::move(bucket));
    }
  }

  // From here a failure returns with the threads already started; the destructor stops them.
  auto [gc_tx, gc_rx] = Channel<GcEntry>::unbounded();
  store->gc_sender_ = std::move(gc_tx);
  auto gc = start("blob-gc", [rx = std::make_shared<Receiver<GcEntry>>(std::move(gc_rx))] {
    blob_gc_loop(std::move(*rx));
  });
  if (!gc) return fail(gc.error());
  store->gc_thread_ = std::move(*gc);

  auto [stop_tx, stop_rx] = Channel<int>::unbounded();
  store->sync_stop_ = std::move(stop_tx);
  auto sync = start(
      "blob-sync", [root = store->root_, rx = std::make_shared<Receiver<int>>(std::move(stop_rx))] {
        blob_sync_loop(root, std::move(*rx), std::chrono::seconds(1));
      });
  if (!sync) return fail(sync.error());
  store->sync_thread_ = std::move(*sync);

  store->compress_ = env_flag("TALVO_BLOB_COMPRESS");
  store->sync_ = env_flag("TALVO_BLOB_SYNC");
  if (store->sync_) {
    auto [tx, rx] = Channel<DirSyncRequest>::unbounded();
    store->dir_sync_sender_ = std::move(tx);
    auto dir_sync =
        start("blob-dir-sync", [rx = std::make_shared<Receiver<DirSyncRequest>>(std::move(rx))] {
          blob_dir_sync_loop(std::move(*rx));
        });
    if (!dir_sync) return fail(dir_sync.error());
    store->dir_sync_thread_ = std::move(*dir_sync);
  }
  return store;
}

BlobStore::~BlobStore() {
  gc_sender_.reset();  // blob-gc drains what is queued, then ends
  if (gc_thread_.joinable()) gc_thread_.join();
  sync_stop_.reset();
  if (sync_thread_.joinable()) sync_thread_.join();
  dir_sync_sender_.reset();
  if (dir_sync_thread_.joinable()) dir_sync_thread_.join();
}

std::shared_ptr<Bucket> BlobStore::find_bucket(std::string_view name) const {
  std::shared_lock lock(map_mu_);
  auto it = buckets_.find(name);
  return it == buckets_.end() ? nullptr : it->second;
}

Result<BlobStore::WriteHold> BlobStore::hold_bucket_for_write(std::string_view name, bool create) {
  std::unique_lock lock(map_mu_);
  removal_done_.wait(lock, [&] { return !removing_.contains(std::string(name)); });
  auto it = buckets_.find(name);
  if (it == buckets_.end()) {
    if (!create) return fail(EngineError::BucketNotFound{std::string(name)});
    // The first writer of a bucket makes its folder before the bucket is visible, so a failure
    // registers nothing. Done under the map lock: it is one mkdir, once per bucket.
    if (auto r = fs::create_dirs(root_ / fs::Path(name)); !r) return fail(r.error());
    it = buckets_.emplace(std::string(name), std::make_shared<Bucket>()).first;
  }
  WriteHold hold{it->second, std::shared_lock(it->second->files->files_mu)};
  return hold;
}

Result<void> BlobStore::create_bucket(std::string_view name) {
  if (auto r = validate_bucket_name(name); !r) return r;
  auto hold = hold_bucket_for_write(name, true);
  if (!hold) return fail(hold.error());
  // An existing bucket whose folder went missing gets it back.
  return fs::create_dirs(root_ / fs::Path(name));
}

std::vector<std::string> BlobStore::list_buckets() const {
  std::vector<std::string> names;
  {
    std::shared_lock lock(map_mu_);
    names.reserve(buckets_.size());
    for (const auto& [name, bucket] : buckets_) names.push_back(name);
  }
  return names;  // the map's order is ascending byte order
}

Result<std::vector<std::string>> BlobStore::delete_bucket(std::string_view name) {
  std::shared_ptr<Bucket> bucket;
  {
    std::unique_lock lock(map_mu_);
    auto it = buckets_.find(name);
    if (it == buckets_.end()) return fail(EngineError::BucketNotFound{std::string(name)});
    bucket = std::move(it->second);
    buckets_.erase(it);
    removing_.insert(std::string(name));
  }
  // Every writer still holding the bucket finishes first; later ones (gc removals included) see
  // it removed, and no bucket of this name is registered again until the folder is gone.
  Result<void> removed;
  {
    std::unique_lock files(bucket->files->files_mu);
    bucket->files->removed = true;
    const fs::Path dir = root_ / fs::Path(name);
    auto kind = fs::entry_kind(dir);
    if (kind && *kind != fs::EntryKind::Missing) removed = fs::current().remove_all(dir);
  }
  {
    std::unique_lock lock(map_mu_);
    removing_.erase(std::string(name));
  }
  removal_done_.notify_all();
  if (!removed) return fail(removed.error());

  std::vector<std::string> keys;
  std::shared_lock state(bucket->mu);
  keys.reserve(bucket->state.keys.size());
  for (const auto& [key, id] : bucket->state.keys) keys.push_back(key);
  return keys;
}

Result<void> BlobStore::sync_dir(const fs::Path& dir) {
  auto [reply_tx, reply_rx] = make_reply_channel<Result<void>>();
  if (!dir_sync_sender_.send(DirSyncRequest{dir, std::move(reply_tx)}))
    return fail(IoError::other("blob dir-syncer thread is gone"));
  auto answer = reply_rx.recv();
  if (!answer) return fail(IoError::other("blob dir-syncer dropped the reply"));
  return std::move(*answer);
}

bool BlobStore::queue_gc(const Bucket& bucket, fs::Path path) {
  return gc_sender_.send(GcEntry{bucket.files, std::move(path)}).has_value();
}

}  // namespace talvo
