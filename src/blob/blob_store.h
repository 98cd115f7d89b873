// BlobStore: buckets of binary objects under the `_blobs` folder of the database directory.
//
// Each bucket is a folder named after it; each object is a data file "<id>.data" and a metadata
// file "<id>.meta" (its `ObjectMeta` as compact JSON, sealed when the store has a key) named by a
// numeric object id unique within the bucket. Open rebuilds every bucket's key map and metadata
// cache from the metadata files, sets aside damaged metadata as "<id>.meta.corrupt", refuses
// metadata of a newer format or sealed under another key, removes leftovers of interrupted
// writes and starts the store's three threads (blob_threads.h).
//
// Ownership: the engine owns exactly one store behind a shared handle. Closing the store (its
// destructor) closes the gc channel and lets blob-gc drain it, stops blob-sync, closes the
// dir-sync channel, and joins all three threads, so nothing outlives the store.
//
// Concurrency: every public operation may run on any thread at once. Locks, always taken in this
// order and never waited for in the other: the bucket map lock (the map from name to bucket and
// the set of buckets being removed); a bucket's files lock (`BucketFiles::files_mu`, shared by
// writers of the bucket's files, exclusive while the bucket's folder is removed); a bucket's own
// lock over its `BucketState`. File reads, writes, renames and flushes run with the map lock and
// the bucket locks released (listing excepted). A put or bucket creation that meets a removal of
// its bucket's name in progress waits for it to end, so it never writes into a folder that is
// being removed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blob/blob_threads.h"
#include "blob/object_meta.h"
#include "error.h"
#include "storage/crypto.h"
#include "util/channel.h"
#include "util/fs.h"

namespace talvo {

// "<root>/<bucket>/<id>.data" and "<root>/<bucket>/<id>.meta". Join only; never touch the disk.
fs::Path blob_data_path(const fs::Path& root, std::string_view bucket, uint64_t id);
fs::Path blob_meta_path(const fs::Path& root, std::string_view bucket, uint64_t id);

// Checks a bucket name for create and put: 1 to 63 bytes of ASCII letters, digits, '-', '.' and
// '_', starting and ending with a letter or digit, without "..". Fails with `InvalidName`
// ("bucket", the name, the first rule broken). Pure.
Result<void> validate_bucket_name(std::string_view name);

// The id a bucket cannot hand out: reaching it means the bucket's ids are used up.
inline constexpr uint64_t kNoMoreObjectIds = UINT64_MAX;

// One bucket's in-memory state, behind its bucket's lock.
struct BucketState {
  std::unordered_map<std::string, uint64_t> keys;  // object key -> object id
  std::unordered_map<uint64_t, ObjectMeta> metas;  // object id -> metadata (the cache)
  uint64_t next_id = 0;                            // the id of the next object written
};

// Serialises the writers of one key (puts and deletions) from the choice of the object's id to
// its publication, so their renames and map changes never interleave. Keys are independent.
class KeyGuards {
 public:
  void lock(const std::string& key);
  void unlock(const std::string& key);

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::unordered_set<std::string> held_;
};

// A bucket: its lock and state, its key guards, and its files' lifecycle. The map holds one
// shared handle per bucket; operations keep theirs after the map lock is released, so a bucket
// removed from the map stays usable by them until they finish.
struct Bucket {
  mutable std::shared_mutex mu;  // guards `state`
  BucketState state;
  KeyGuards key_guards;
  std::shared_ptr<BucketFiles> files = std::make_shared<BucketFiles>();
};

// User metadata of an object.
using ObjectMetadata = std::unordered_map<std::string, std::string>;

class BlobStore {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Opens (creating when missing) "<data_dir>/_blobs" with the engine's optional key, reads
  // TALVO_BLOB_COMPRESS and TALVO_BLOB_SYNC, and starts the threads. Fails with: Io (the root
  // cannot be created, a folder cannot be listed, a metadata file cannot be read, a thread
  // cannot be started: "failed to spawn blob-gc thread: <reason>"); Decryption (with a key, a
  // metadata file that does not open under it; without a key, one that is sealed); and
  // IncompatibleFormat (a record with format_version above 1). What the open already did on disk
  // (root created, metadata set aside, leftovers removed) stays.
  static Result<std::shared_ptr<BlobStore>> open(const fs::Path& data_dir, EncryptionKeyPtr key);

  explicit BlobStore(Private) {}
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;
  ~BlobStore();

  const fs::Path& root() const { return root_; }
  const EncryptionKeyPtr& encryption_key() const { return key_; }
  bool compress() const { return compress_; }
  bool sync() const { return sync_; }

  // Creates the bucket's folder and registers the bucket; an existing bucket is left as it is.
  // Fails with the name check's error or an Io error (nothing registered then).
  Result<void> create_bucket(std::string_view name);
  // Every bucket name, in ascending byte order.
  std::vector<std::string> list_buckets() const;
  // Unregisters the bucket and removes its folder with everything in it (without following
  // links); returns the keys it held. Fails with BucketNotFound for a name not registered (any
  // name, checked or not: nothing on disk is touched then) and with Io when the removal fails
  // (the bucket is unregistered anyway; what is left is found again at the next open).
  Result<std::vector<std::string>> delete_bucket(std::string_view name);

  // ---- Objects ------------------------------------------------------------------------------

  // Stores `data` under (bucket, key), creating the bucket (and its folder) on first use, and
  // returns its metadata. The bytes are compressed (TALVO_BLOB_COMPRESS, 256 bytes or more, a
  // content type that is not already compressed, at least 5 % saved) and sealed (with a key),
  // written to temporary files, then renamed to a fresh id's data and metadata files; the
  // metadata rename is the commit point. Only then does the key point at the new id, and the old
  // id's files are retired. Any key is valid. Fails with the bucket name's error, Io (folder,
  // temporary file, rename, folder flush, or a bucket without ids left), Encryption; the previous
  // object, if any, is then unchanged in memory and on disk.
  Result<ObjectMeta> put_object(std::string_view bucket, std::string_view key,
                                std::string_view data, std::string_view content_type,
                                ObjectMetadata metadata);
  // The metadata and plain bytes of an object. Fails with BucketNotFound, BlobNotFound, Io (a
  // missing or unreadable file, a data file whose size or decoded size disagrees with its
  // metadata, a damaged zstd frame: "zstd decode: ...", an unknown codec), Decryption, Json.
  Result<std::pair<ObjectMeta, std::string>> read_object(std::string_view bucket,
                                                         std::string_view key);
  // `read_object` with the metadata as JSON: (bytes, metadata).
  Result<std::pair<std::string, JsonValue>> get_object(std::string_view bucket,
                                                       std::string_view key);
  // True when (bucket, key) names a stored object now. Never touches the disk.
  bool has_object(std::string_view bucket, std::string_view key) const;
  // The metadata as JSON, without touching the data file.
  Result<JsonValue> head_object(std::string_view bucket, std::string_view key);
  // The metadata of the bucket's objects whose key starts with `prefix` (bytewise), in
  // ascending key order, at most `limit` of them (default 1000; 0 gives none). Fails with
  // BucketNotFound, or the first failure to load a metadata file (no partial list).
  Result<std::vector<JsonValue>> list_objects(std::string_view bucket,
                                              std::optional<std::string_view> prefix,
                                              std::optional<uint64_t> limit);
  // Removes the object: its metadata file first (the commit point), then its entries; its data
  // file goes to blob-gc. Fails with BucketNotFound, BlobNotFound, Io (the metadata file cannot
  // be removed, for any reason but its absence: the object then stays, in memory and on disk)
  // or the folder flush's error (sync on: the object is then gone from memory, its data file is
  // kept for the next open to judge).
  Result<void> delete_object(std::string_view bucket, std::string_view key);

  // Flushes `dir` to stable storage through the blob-dir-sync thread, in a batch that began after
  // this call; blocks until it is done. Fails with Io: the flush's error, "blob dir-syncer thread
  // is gone" (no thread: sync is off or the store is closing) or "blob dir-syncer dropped the
  // reply".
  Result<void> sync_dir(const fs::Path& dir);

  // The bucket registered under `name`, or nullptr.
  std::shared_ptr<Bucket> find_bucket(std::string_view name) const;

  // Hands a data file of `bucket` to blob-gc; never blocks. False when the channel is closed.
  bool queue_gc(const Bucket& bucket, fs::Path path);

  // A bucket held for changing its files: the handle, with its files lock held shared.
  struct WriteHold {
    std::shared_ptr<Bucket> bucket;
    std::shared_lock<std::shared_mutex> files;
  };
  // Registers the bucket when missing (creating its folder first) or finds it, waiting while a
  // removal of the name is in progress, and holds it for writing. `create` false: a missing
  // bucket fails with BucketNotFound. The name is not checked here.
  Result<WriteHold> hold_bucket_for_write(std::string_view name, bool create);

 private:
  // The id and cached metadata of (bucket, key), looked up under the read locks.
  struct Found {
    std::shared_ptr<Bucket> bucket;
    uint64_t id = 0;
    std::optional<ObjectMeta> meta;
  };
  Result<Found> lookup(std::string_view bucket, std::string_view key) const;
  // Reads, opens and parses "<id>.meta".
  Result<ObjectMeta> load_meta_file(std::string_view bucket, uint64_t id) const;
  // `found.meta`, or the metadata file's record, then cached.
  Result<ObjectMeta> meta_of(std::string_view bucket, Found& found) const;
  Result<std::pair<ObjectMeta, std::string>> read_found(std::string_view bucket, Found& found);
  // The metadata file's content for `meta`: its compact JSON, sealed with a key.
  Result<std::string> meta_file_bytes(const ObjectMeta& meta) const;
  // Writes the cached record of `id` back to its metadata file; false when that fails.
  bool restore_meta_file(std::string_view bucket, uint64_t id, const std::shared_ptr<Bucket>& b);

  fs::Path root_;
  EncryptionKeyPtr key_;
  bool compress_ = false;
  bool sync_ = false;

  // The bucket map lock and what it guards.
  mutable std::shared_mutex map_mu_;
  std::map<std::string, std::shared_ptr<Bucket>, std::less<>> buckets_;
  std::unordered_set<std::string> removing_;  // names whose folder is being removed
  std::condition_variable_any removal_done_;  // waited on with map_mu_ held exclusively

  Sender<GcEntry> gc_sender_;
  Sender<int> sync_stop_;
  Sender<DirSyncRequest> dir_sync_sender_;  // no channel when sync is off
  std::thread gc_thread_;
  std::thread sync_thread_;
  std::thread dir_sync_thread_;
};

}  // namespace talvo
