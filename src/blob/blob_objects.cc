// Objects of the blob store: writes, reads, listing and deletion.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

#include "blob/blob_store.h"
#include "storage/record_codec.h"
#include "util/civil_time.h"
#include "util/file_error.h"

namespace talvo {

namespace {

constexpr uint64_t kDefaultListLimit = 1000;
constexpr size_t kCompressMinBytes = 256;
constexpr int kZstdLevel = 3;
// A reader whose object was replaced (or deleted) between its lookup and its file read looks up
// again; a few rounds settle any realistic race.
constexpr int kReadAttempts = 8;
// Data files up to this size are read by the size their record gives.
constexpr uint64_t kTrustedReadBytes = uint64_t{64} << 20;
// The most bytes one read call transfers on Linux.
constexpr size_t kOneReadCap = 0x7ffff000;

std::string md5_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

// The current UTC time in whole seconds, "YYYY-MM-DDTHH:MM:SSZ" (a clock before 1970 counts as
// 1970-01-01T00:00:00Z).
std::string created_at_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const CivilDate d = civil_from_days(secs / 86400);
  const int64_t s = secs % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, s / 3600,
                     s / 60 % 60, s % 60);
}

// Content types that are compressed already: storing them through zstd only costs time.
bool compressible_type(std::string_view content_type) {
  std::string t(content_type);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::string_view kPrefixes[] = {"image/", "video/", "audio/",
                                                   "application/vnd.openxmlformats-officedocument.",
                                                   "application/vnd.oasis.opendocument."};
  static constexpr std::string_view kExact[] = {"application/pdf",
                                                "application/zip",
                                                "application/gzip",
                                                "application/x-gzip",
                                                "application/x-xz",
                                                "application/zstd",
                                                "application/x-bzip2",
                                                "application/x-tar",
                                                "application/x-7z-compressed",
                                                "application/x-zip-compressed",
                                                "application/x-rar-compressed"};
  for (std::string_view p : kPrefixes)
    if (t.starts_with(p)) return false;
  for (std::string_view e : kExact)
    if (t == e) return false;
  return true;
}

// One zstd frame of `data` at level 3 with a content checksum (so damage to a stored frame is
// caught on read), kept only when it saves more than 5 %; nothing otherwise or on any error.
std::optional<std::string> compress_for_storage(std::string_view data) {
  ZSTD_CCtx* cctx = zstd_compressor();
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kZstdLevel)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)))
    return std::nullopt;
  std::string out;
  size_t rc = 0;
  out.resize_and_overwrite(ZSTD_compressBound(data.size()), [&](char* p, size_t n) {
    rc = ZSTD_compress2(cctx, p, n, data.data(), data.size());
    return ZSTD_isError(rc) ? 0 : rc;
  });
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(rc)) return std::nullopt;
  if (static_cast<uint64_t>(out.size()) * 100 >= static_cast<uint64_t>(data.size()) * 95)
    return std::nullopt;
  return out;
}

// Decodes the zstd frames of `in`, which the metadata says make `size` bytes: more output than
// that fails (a damaged or hostile frame cannot make the read allocate without bound), and so does
// input that ends inside a frame ("incomplete frame").
Result<std::string> zstd_decode_capped(std::string_view in, uint64_t size) {
  struct DCtxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
  };
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return fail(IoError::other("zstd decode: cannot allocate a decoder"));
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
  auto too_long = [&] {
    return fail(IoError::invalid_data(fmt::format(
        "zstd decode: the data decodes to more than the {} bytes of its metadata", size)));
  };
  const unsigned long long declared = ZSTD_getFrameContentSize(in.data(), in.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > size)
    return too_long();
  // One byte more than the metadata allows, so an over-long frame is seen, never followed. The
  // buffer grows toward that as output comes, since `size` itself is only as sound as the file.
  const uint64_t limit = size + 1;
  std::string out;
  out.resize(
      static_cast<size_t>(std::min<uint64_t>(limit, std::max<uint64_t>(in.size() * 4, 1 << 16))));
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t pos = 0;
  size_t rc = 0;
  while (true) {
    if (pos == out.size()) {
      if (out.size() >= limit) return too_long();
      out.resize(static_cast<size_t>(std::min<uint64_t>(limit, uint64_t{out.size()} * 2)));
    }
    ZSTD_outBuffer dst{out.data(), out.size(), pos};
    rc = ZSTD_decompressStream(dctx.get(), &dst, &src);
    if (ZSTD_isError(rc))
      return fail(IoError::other(fmt::format("zstd decode: {}", ZSTD_getErrorName(rc))));
    const bool progressed = dst.pos != pos;
    pos = dst.pos;
    if (pos > size) return too_long();
    // Done when the input is used up and the frame ended, or nothing more comes out of it.
    if (src.pos == src.size && (rc == 0 || (!progressed && pos < out.size()))) break;
  }
  if (rc != 0) return fail(IoError::other("zstd decode: incomplete frame"));
  out.resize(pos);
  return out;
}

// A fresh "<random>.<ext>.tmp" in `dir`, created exclusively (never through a link).
Result<std::pair<fs::Path, fs::File>> create_temp(const fs::Path& dir, std::string_view ext) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
      return fail(IoError::other("random source failed"));
    fs::Path path = dir / fmt::format("{}{}.tmp", r, ext);
    auto f = fs::open(path, fs::OpenMode::CreateNewNoFollow);
    if (f) return std::pair{std::move(path), std::move(*f)};
    if (os_code(f.error()) != EEXIST) return fail(f.error());
  }
  return fail(EngineError::io_errno(EEXIST));
}

// Writes `bytes` to a fresh temporary file, flushed when `sync` is set; removes it on failure.
Result<fs::Path> write_temp(const fs::Path& dir, std::string_view ext, std::string_view bytes,
                            bool sync) {
  auto tmp = create_temp(dir, ext);
  if (!tmp) return fail(tmp.error());
  auto& [path, file] = *tmp;
  Result<void> r = file.write_all(bytes);
  if (r && sync) r = file.sync();
  if (!r) {
    (void)fs::remove(path);
    return fail(r.error());
  }
  return std::move(path);
}

// The whole file when it holds `expected` bytes, read without asking its size first; a file of
// another size gives what it holds, up to one byte more than expected, so the caller sees the
// mismatch.
Result<std::string> read_expected(const fs::File& f, uint64_t expected) {
  std::string out;
  size_t done = 0;
  Result<void> failed;
  out.resize_and_overwrite(static_cast<size_t>(expected) + 1, [&](char* p, size_t n) {
    while (done < n) {
      const size_t want = n - done;
      auto got = f.read_at(done, std::as_writable_bytes(std::span(p + done, want)));
      if (!got) {
        failed = fail(got.error());
        break;
      }
      if (*got == 0) break;
      done += *got;
      // A short read of a regular file ends at its end (below the system's cap on one read), so
      // the expected size needs no second call to confirm.
      if (*got < want && want < kOneReadCap && done == expected) break;
    }
    return done;
  });
  if (!failed) return fail(failed.error());
  return out;
}

class KeyGuard {
 public:
  KeyGuard(KeyGuards& guards, std::string key) : guards_(guards), key_(std::move(key)) {
    guards_.lock(key_);
  }
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;
  ~KeyGuard() { guards_.unlock(key_); }

 private:
  KeyGuards& guards_;
  std::string key_;
};

}  // namespace

void KeyGuards::lock(const std::string& key) {
  std::unique_lock lock(mu_);
  released_.wait(lock, [&] { return !held_.contains(key); });
  held_.insert(key);
}

void KeyGuards::unlock(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    held_.erase(key);
  }
  released_.notify_all();
}

// ---- writes --------------------------------------------------------------------------------

Result<ObjectMeta> BlobStore::put_object(std::string_view bucket, std::string_view key,
                                         std::string_view data, std::string_view content_type,
                                         ObjectMetadata metadata) {
  if (auto r = validate_bucket_name(bucket); !r) return fail(r.error());
  auto hold = hold_bucket_for_write(bucket, true);
  if (!hold) return fail(hold.error());
  const fs::Path dir = root_ / fs::Path(bucket);
  if (auto r = fs::create_dirs(dir); !r) return fail(r.error());
  Bucket& b = *hold->bucket;

  ObjectMeta meta;
  meta.key = std::string(key);
  meta.bucket = std::string(bucket);
  meta.size = data.size();
  meta.content_type = std::string(content_type);
  meta.etag = md5_hex(data);
  meta.created_at = created_at_now();
  meta.metadata = std::move(metadata);

  std::string stored;
  std::optional<std::string> packed;
  if (compress_ && data.size() >= kCompressMinBytes && compressible_type(content_type))
    packed = compress_for_storage(data);
  if (packed) meta.storage_compression = "zstd";
  std::string_view plain_form = packed ? std::string_view(*packed) : data;
  if (key_) {
    auto sealed = crypto_seal(*key_, plain_form);
    if (!sealed) return fail(sealed.error());
    stored = std::move(*sealed);
  } else if (packed) {
    stored = std::move(*packed);
  }
  const std::string_view stored_view = key_ || packed ? std::string_view(stored) : data;
  meta.stored_size = stored_view.size();
  auto meta_bytes = meta_file_bytes(meta);
  if (!meta_bytes) return fail(meta_bytes.error());

  auto data_tmp = write_temp(dir, ".data", stored_view, sync_);
  if (!data_tmp) return fail(data_tmp.error());
  auto meta_tmp = write_temp(dir, ".meta", *meta_bytes, sync_);
  if (!meta_tmp) {
    (void)fs::remove(*data_tmp);
    return fail(meta_tmp.error());
  }

  KeyGuard guard(b.key_guards, meta.key);
  uint64_t id = 0;
  {
    std::unique_lock lock(b.mu);
    if (b.state.next_id == kNoMoreObjectIds) {
      lock.unlock();
      (void)fs::remove(*data_tmp);
      (void)fs::remove(*meta_tmp);
      return fail(IoError::other(fmt::format("bucket {} has no object ids left", bucket)));
    }
    id = b.state.next_id++;
  }
  const fs::Path data_path = blob_data_path(root_, bucket, id);
  const fs::Path meta_path = blob_meta_path(root_, bucket, id);
  // Until the metadata rename, a failure leaves nothing that names the new id but files the
  // next open would remove anyway; remove them now.
  auto abandon = [&](const EngineError& e, bool data_renamed) {
    if (data_renamed)
      (void)fs::remove(data_path);
    else
      (void)fs::remove(*data_tmp);
    (void)fs::remove(*meta_tmp);
    return fail(e);
  };
  if (auto r = fs::rename(*data_tmp, data_path); !r) return abandon(r.error(), false);
  if (sync_) {
    if (auto r = sync_dir(dir); !r) return abandon(r.error(), true);
  }
  if (auto r = fs::rename(*meta_tmp, meta_path); !r) return abandon(r.error(), true);
  Result<void> late = {};
  if (sync_) {
    late = sync_dir(dir);
    // Whether the rename is durable is unknown; undo it so memory and disk keep the previous
    // object. Only when the undo fails does the new object stand: memory then follows the disk,
    // and the put still reports the failed flush.
    if (!late && fs::remove(meta_path)) {
      (void)fs::remove(data_path);
      return fail(late.error());
    }
  }

  std::optional<uint64_t> old;
  {
    std::unique_lock lock(b.mu);
    auto [it, fresh] = b.state.keys.try_emplace(meta.key, id);
    if (!fresh) {
      old = it->second;
      it->second = id;
      b.state.metas.erase(*old);
    }
    b.state.metas.insert_or_assign(id, meta.clone());
  }
  if (old) {
    // The old id is no longer reachable: its metadata goes first, so a crash from here on
    // leaves at most an orphan data file for the next open.
    if (fs::remove_if_exists(blob_meta_path(root_, bucket, *old)))
      (void)queue_gc(b, blob_data_path(root_, bucket, *old));
  }
  if (!late) return fail(late.error());
  return meta;
}

Result<std::string> BlobStore::meta_file_bytes(const ObjectMeta& meta) const {
  std::string text = meta.to_json_text();
  if (!key_) return text;
  return crypto_seal(*key_, text);
}

bool BlobStore::restore_meta_file(std::string_view bucket, uint64_t id,
                                  const std::shared_ptr<Bucket>& b) {
  std::optional<ObjectMeta> meta;
  {
    std::shared_lock lock(b->mu);
    if (auto it = b->state.metas.find(id); it != b->state.metas.end()) meta = it->second.clone();
  }
  if (!meta) return false;
  auto bytes = meta_file_bytes(*meta);
  if (!bytes) return false;
  const fs::Path dir = root_ / fs::Path(bucket);
  auto tmp = write_temp(dir, ".meta", *bytes, sync_);
  if (!tmp) return false;
  if (!fs::rename(*tmp, blob_meta_path(root_, bucket, id))) {
    (void)fs::remove(*tmp);
    return false;
  }
  return true;
}

// ---- reads ---------------------------------------------------------------------------------

Result<BlobStore::Found> BlobStore::lookup(std::string_view bucket, std::string_view key) const {
  std::shared_lock map_lock(map_mu_);
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) return fail(EngineError::BucketNotFound{std::string(bucket)});
  Found found{it->second, 0, std::nullopt};
  std::shared_lock lock(found.bucket->mu);
  const BucketState& st = found.bucket->state;
  auto k = st.keys.find(std::string(key));
  if (k == st.keys.end())
    return fail(EngineError::BlobNotFound{std::string(bucket), std::string(key)});
  found.id = k->second;
  if (auto m = st.metas.find(found.id); m != st.metas.end()) found.meta = m->second.clone();
  return found;
}

Result<ObjectMeta> BlobStore::load_meta_file(std::string_view bucket, uint64_t id) const {
  auto f = fs::open(blob_meta_path(root_, bucket, id), fs::OpenMode::ReadNoFollow);
  if (!f) return fail(f.error());
  auto bytes = f->read_all();
  if (!bytes) return fail(bytes.error());
  if (key_) {
    auto plain = crypto_open(*key_, *bytes);
    if (!plain) return fail(plain.error());
    *bytes = std::move(*plain);
  }
  auto meta = ObjectMeta::deserialize(*bytes);
  if (!meta) return fail(meta.error());
  return std::move(*meta);
}

Result<ObjectMeta> BlobStore::meta_of(std::string_view bucket, Found& found) const {
  if (found.meta) return std::move(*found.meta);
  auto meta = load_meta_file(bucket, found.id);
  if (!meta) return fail(meta.error());
  std::unique_lock lock(found.bucket->mu);
  found.bucket->state.metas.insert_or_assign(found.id, meta->clone());
  return std::move(*meta);
}

Result<std::pair<ObjectMeta, std::string>> BlobStore::read_found(std::string_view bucket,
                                                                 Found& found) {
  auto f = fs::open(blob_data_path(root_, bucket, found.id), fs::OpenMode::ReadNoFollow);
  if (!f) return fail(f.error());
  auto meta = meta_of(bucket, found);
  if (!meta) return fail(meta.error());
  // The recorded size spares asking the file for its size, unless the record claims more than a
  // small object (a damaged record must not make the read allocate what it says).
  auto stored = meta->stored_size && *meta->stored_size <= kTrustedReadBytes
                    ? read_expected(*f, *meta->stored_size)
                    : f->read_all();
  if (!stored) return fail(stored.error());
  if (meta->stored_size && *meta->stored_size != stored->size())
    return fail(
        IoError::invalid_data(fmt::format("data file of {}/{} holds {} bytes, its metadata says {}",
                                          bucket, meta->key, stored->size(), *meta->stored_size)));
  if (key_) {
    auto plain = crypto_open(*key_, *stored);
    if (!plain) return fail(plain.error());
    *stored = std::move(*plain);
  }
  std::string bytes;
  if (!meta->storage_compression) {
    bytes = std::move(*stored);
  } else if (*meta->storage_compression == "zstd") {
    auto decoded = zstd_decode_capped(*stored, meta->size);
    if (!decoded) return fail(decoded.error());
    bytes = std::move(*decoded);
  } else {
    return fail(IoError::other(
        fmt::format("unknown storage_compression codec: {}", *meta->storage_compression)));
  }
  if (bytes.size() != meta->size)
    return fail(
        IoError::invalid_data(fmt::format("data of {}/{} decodes to {} bytes, its metadata says {}",
                                          bucket, meta->key, bytes.size(), meta->size)));
  return std::pair{std::move(*meta), std::move(bytes)};
}

Result<std::pair<ObjectMeta, std::string>> BlobStore::read_object(std::string_view bucket,
                                                                  std::string_view key) {
  for (int attempt = 1;; ++attempt) {
    auto found = lookup(bucket, key);
    if (!found) return fail(found.error());
    auto got = read_found(bucket, *found);
    if (got || attempt == kReadAttempts || os_code(got.error()) != ENOENT) return got;
    // A file of the looked-up id is gone: the object was replaced or deleted meanwhile, unless
    // the key still names the same id.
    auto again = lookup(bucket, key);
    if (again && again->id == found->id) return got;
  }
}

Result<std::pair<std::string, JsonValue>> BlobStore::get_object(std::string_view bucket,
                                                                std::string_view key) {
  auto got = read_object(bucket, key);
  if (!got) return fail(got.error());
  return std::pair{std::move(got->second), got->first.to_json()};
}

bool BlobStore::has_object(std::string_view bucket, std::string_view key) const {
  const std::shared_ptr<Bucket> b = find_bucket(bucket);
  if (!b) return false;
  std::shared_lock lock(b->mu);
  return b->state.keys.contains(std::string(key));
}

Result<JsonValue> BlobStore::head_object(std::string_view bucket, std::string_view key) {
  for (int attempt = 1;; ++attempt) {
    auto found = lookup(bucket, key);
    if (!found) return fail(found.error());
    auto meta = meta_of(bucket, *found);
    if (meta) return meta->to_json();
    if (attempt == kReadAttempts || os_code(meta.error()) != ENOENT) return fail(meta.error());
    auto again = lookup(bucket, key);
    if (again && again->id == found->id) return fail(meta.error());
  }
}

Result<std::vector<JsonValue>> BlobStore::list_objects(std::string_view bucket,
                                                       std::optional<std::string_view> prefix,
                                                       std::optional<uint64_t> limit) {
  std::vector<ObjectMeta> metas;
  {
    std::shared_lock map_lock(map_mu_);
    auto it = buckets_.find(bucket);
    if (it == buckets_.end()) return fail(EngineError::BucketNotFound{std::string(bucket)});
    const Bucket& b = *it->second;
    std::shared_lock lock(b.mu);
    std::vector<std::pair<std::string_view, uint64_t>> picked;
    const std::string_view want = prefix.value_or("");
    for (const auto& [key, id] : b.state.keys)
      if (key.starts_with(want)) picked.emplace_back(key, id);
    const size_t keep =
        static_cast<size_t>(std::min<uint64_t>(picked.size(), limit.value_or(kDefaultListLimit)));
    std::partial_sort(picked.begin(), picked.begin() + static_cast<ptrdiff_t>(keep), picked.end());
    metas.reserve(keep);
    for (size_t i = 0; i < keep; ++i) {
      const uint64_t id = picked[i].second;
      if (auto m = b.state.metas.find(id); m != b.state.metas.end()) {
        metas.push_back(m->second.clone());
        continue;
      }
      auto loaded = load_meta_file(bucket, id);
      if (!loaded) return fail(loaded.error());
      metas.push_back(std::move(*loaded));
    }
  }
  std::vector<JsonValue> out;
  out.reserve(metas.size());
  for (const ObjectMeta& m : metas) out.push_back(m.to_json());
  return out;
}

// ---- deletion ------------------------------------------------------------------------------

Result<void> BlobStore::delete_object(std::string_view bucket, std::string_view key) {
  std::shared_ptr<Bucket> b;
  std::shared_lock<std::shared_mutex> files;
  {
    std::shared_lock map_lock(map_mu_);
    auto it = buckets_.find(bucket);
    if (it == buckets_.end()) return fail(EngineError::BucketNotFound{std::string(bucket)});
    b = it->second;
    files = std::shared_lock(b->files->files_mu);
  }
  const std::string k(key);
  KeyGuard guard(b->key_guards, k);
  uint64_t id = 0;
  {
    std::shared_lock lock(b->mu);
    auto it = b->state.keys.find(k);
    if (it == b->state.keys.end()) return fail(EngineError::BlobNotFound{std::string(bucket), k});
    id = it->second;
  }
  // The metadata file is the object on disk: it goes before memory changes, so a failure leaves
  // the object where it was, in both.
  const fs::Path meta_path = blob_meta_path(root_, bucket, id);
  if (auto r = fs::remove_if_exists(meta_path); !r) return fail(r.error());
  if (sync_) {
    if (auto r = sync_dir(root_ / fs::Path(bucket)); !r) {
      // Whether the removal is durable is unknown: put the record back so the object stays,
      // in memory and on disk. Should that fail too, the object is gone from both, and its
      // data file is kept for the next open, which finds the record again if it was not lost.
      if (!restore_meta_file(bucket, id, b)) {
        std::unique_lock lock(b->mu);
        b->state.keys.erase(k);
        b->state.metas.erase(id);
      }
      return r;
    }
  }
  {
    std::unique_lock lock(b->mu);
    b->state.keys.erase(k);
    b->state.metas.erase(id);
  }
  (void)queue_gc(*b, blob_data_path(root_, bucket, id));
  return {};
}

}  // namespace talvo
