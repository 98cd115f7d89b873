// Backup: opens the collections, writes their index files and `base.meta`, then streams every
// regular file of the database directory through a tar writer and a gzip encoder into a new
// file, with writes held off throughout so that the archive is one consistent state.
#include "engine/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/gsn.h"
#include "storage/wal.h"
#include "util/json.h"
#include "util/utf8.h"

namespace talvo {

namespace {

constexpr int kGzipLevel = 6;
// Window bits 15, plus 16 for a gzip wrapper instead of a zlib one.
constexpr int kGzipWindowBits = 15 + 16;
// The operating-system byte of the gzip header: "unknown", so the archive does not depend on
// where it was written.
constexpr int kGzipOsUnknown = 255;
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr size_t kOutChunk = size_t{256} << 10;

EngineError already_exists(const fs::Path& output) {
  return EngineError::Backup{"output path already exists: " + output.string()};
}

// Every other failure names the archive it was writing, whatever file or folder it was about.
EngineError cannot_write(const fs::Path& output, const EngineError& e) {
  // A failure of the archive's own writers is a backup error already: said once.
  const auto* inner = e.get_if<EngineError::Backup>();
  return EngineError::Backup{
      fmt::format("cannot write {}: {}", output.string(), inner ? inner->detail : e.display())};
}

// The archive is written under a temporary name beside the output and renamed to it only once it
// is whole and flushed, so a backup that fails or is killed never leaves a cut archive under the
// final name. The name ends in ".tmp", so that a backup never archives another one's leftover.
// Removes the file when it goes, unless it was renamed.
class TempOutput {
 public:
  TempOutput() = default;
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  ~TempOutput() {
    if (!path_.empty()) (void)fs::remove_if_exists(path_);
  }

  // Creates a new file beside `output`, never through a link, under a name no other backup uses.
  Result<fs::File> create(const fs::Path& output) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0;; ++attempt) {
      fs::Path path = output;
      path += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
      auto file = fs::open(path, fs::OpenMode::CreateNewNoFollow);
      if (file) {
        path_ = std::move(path);
        return file;
      }
      const auto* e = file.error().get_if<EngineError::Io>();
      // A leftover of a killed process that had the same id: another name.
      if (attempt >= 100 || e == nullptr || e->error.os_code() != EEXIST) return file;
    }
  }
  const fs::Path& path() const { return path_; }
  // The file now has the output's name.
  void renamed() { path_.clear(); }

 private:
  fs::Path path_;
};

// The process id in a temporary archive's name ("<output>.<pid>-<n>.tmp"), or nothing when
// the name is not one.
std::optional<pid_t> temp_archive_pid(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const size_t dot = name.rfind('.', dash);
  // Something must come before the dot: the output's own name.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view pid_text = name.substr(dot + 1, dash - dot - 1);
  const std::string_view counter = name.substr(dash + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 19 &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid_text) || !digits(counter) || pid_text.size() > 9) return std::nullopt;
  const long pid = std::stol(std::string(pid_text));
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Removes from `folder` the temporary archives of backups whose process is gone (killed part
// way: a failed backup removes its own). A file is taken for one only by its name and its first
// bytes (none yet, or a gzip header); one of a process that still runs, or that this process
// cannot tell about, is kept. Best effort: nothing here fails the backup.
void remove_dead_temp_archives(const fs::Path& folder) {
  auto names = fs::list(folder);
  if (!names) return;
  const pid_t self = ::getpid();
  for (const std::string& name : *names) {
    const std::optional<pid_t> pid = temp_archive_pid(name);
    if (!pid || *pid == self) continue;
    // ESRCH only: EPERM means a process of another user has that id.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    const fs::Path path = folder / name;
    // Never a link, nor anything but a regular file.
    if (auto kind = fs::entry_kind(path); !kind || *kind != fs::EntryKind::File) continue;
    auto file = fs::open(path, fs::OpenMode::ReadNonBlocking);
    if (!file) continue;
    if (auto regular = file->is_regular(); !regular || !*regular) continue;
    std::array<std::byte, 2> head{};
    auto got = file->read_at(0, head);
    if (!got) continue;
    const bool gzip = *got == 2 && head[0] == std::byte{0x1f} && head[1] == std::byte{0x8b};
    if (*got != 0 && !gzip) continue;
    (void)fs::remove(path);
  }
}

// Files a crash may leave half written ("<name>.tmp") are never part of a backup, nor are
// folders so named. A name whose only dot is its first character has no extension.
bool has_tmp_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "tmp";
}

// One gzip member written into `out`: deflate level 6 with a header of time 0, no name and the
// unknown operating system.
class GzipWriter {
 public:
  explicit GzipWriter(fs::File& out) : out_(out), buf_(kOutChunk) {}
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() {
    if (ready_) deflateEnd(&z_);
  }

  Result<void> init() {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, kGzipLevel, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail(EngineError::io_other("cannot start the gzip encoder"));
    ready_ = true;
    std::memset(&header_, 0, sizeof header_);
    header_.time = 0;
    header_.os = kGzipOsUnknown;
    if (deflateSetHeader(&z_, &header_) != Z_OK)
      return fail(EngineError::io_other("cannot set the gzip header"));
    return {};
  }

  Result<void> write(const void* data, size_t len) {
    z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z_.avail_in = static_cast<uInt>(len);
    while (z_.avail_in > 0) {
      if (auto r = pump(Z_NO_FLUSH); !r) return fail(r.error());
    }
    return {};
  }

  // Ends the member (the CRC-32 and length trailer) and writes what is left.
  Result<void> finish() {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    for (;;) {
      auto done = pump(Z_FINISH);
      if (!done) return fail(done.error());
      if (*done) break;
    }
    return flush_buffer();
  }

 private:
  // One deflate call into the output buffer, written out when full. True at the member's end.
  Result<bool> pump(int flush) {
    z_.next_out = reinterpret_cast<Bytef*>(buf_.data()) + used_;
    z_.avail_out = static_cast<uInt>(buf_.size() - used_);
    const int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) return fail(EngineError::io_other("gzip encoder failed"));
    used_ = buf_.size() - z_.avail_out;
    if (used_ == buf_.size()) {
      if (auto r = flush_buffer(); !r) return fail(r.error());
    }
    return rc == Z_STREAM_END;
  }

  Result<void> flush_buffer() {
    if (used_ == 0) return {};
    auto r = out_.write_all(std::span<const std::byte>(buf_.data(), used_));
    used_ = 0;
    return r;
  }

  fs::File& out_;
  std::vector<std::byte> buf_;
  size_t used_ = 0;
  z_stream z_;
  gz_header header_;
  bool ready_ = false;
};

// The tar writer's sink: blocks go into the gzip member; the first failure is kept, since the
// tar writer only learns that the write failed.
struct TarSink {
  GzipWriter* gzip = nullptr;
  std::optional<EngineError> error;

  static la_ssize_t write(struct archive*, void* self, const void* buf, size_t len) {
    auto* sink = static_cast<TarSink*>(self);
    if (auto r = sink->gzip->write(buf, len); !r) {
      if (!sink->error) sink->error = r.error();
      return -1;
    }
    return static_cast<la_ssize_t>(len);
  }
};

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

bool is_wal_spare(std::string_view name) {
  return name.ends_with(kWalSpareSuffix) &&
         name.substr(0, name.size() - kWalSpareSuffix.size()).ends_with(".wal");
}

// The walk of the database directory into the archive.
class TarWalk {
 public:
  TarWalk(struct archive* tar, TarSink& sink, const fs::FileIdentity& output)
      : tar_(tar), sink_(sink), output_(output), buf_(kReadChunk) {}

  // Adds every regular file under `dir`, each named `prefix` + "/" + its path below `dir` (no
  // prefix for the directory itself), in the order the listings give.
  Result<void> add_folder(const fs::Path& dir, const std::string& prefix) {
    auto names = fs::list(dir);
    if (!names) return fail(names.error());
    for (const std::string& name : *names) {
      // A log's spare holds nothing to replay: only blocks for the next rotation.
      if (has_tmp_extension(name) || is_wal_spare(name)) continue;
      const fs::Path path = dir / name;
      std::string archive_name = prefix.empty() ? name : prefix + "/" + name;
      // The entry itself, never what a link points to: a link could lead outside the directory
      // or back up into it (a loop). Entries that vanished or cannot be looked at are left out.
      auto kind = fs::entry_kind(path);
      if (!kind) continue;
      if (*kind == fs::EntryKind::Dir) {
        // The folder's own entry, so that an empty one (a bucket without objects) comes back.
        if (auto r = add_dir_entry(archive_name); !r) return r;
        if (auto r = add_folder(path, archive_name); !r) return r;
      } else if (*kind == fs::EntryKind::File) {
        if (auto r = add_file(path, archive_name); !r) return r;
      }
    }
    return {};
  }

 private:
  EngineError tar_error() const {
    if (sink_.error) return EngineError::Backup{sink_.error->display()};
    const char* text = archive_error_string(tar_);
    return EngineError::Backup{text != nullptr ? text : "tar writer failed"};
  }

  Result<void> add_dir_entry(const std::string& archive_name) {
    std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
    if (!entry) return fail(EngineError::Backup{"out of memory for a tar entry"});
    archive_entry_set_pathname(entry.get(), archive_name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFDIR);
    archive_entry_set_perm(entry.get(), 0755);
    archive_entry_set_size(entry.get(), 0);
    archive_entry_set_mtime(entry.get(), now_, 0);
    const int rc = archive_write_header(tar_, entry.get());
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(tar_error());
    if (archive_write_finish_entry(tar_) != ARCHIVE_OK) return fail(tar_error());
    return {};
  }

  Result<void> add_file(const fs::Path& path, const std::string& archive_name) {
    auto file = fs::open(path, fs::OpenMode::ReadNoFollow);
    if (!file) {
      // Removed, or replaced by a link, since it was listed: as if never there.
      const IoError* io = nullptr;
      if (const auto* e = file.error().get_if<EngineError::Io>()) io = &e->error;
      if (io && (io->os_code() == ENOENT || io->os_code() == ELOOP)) return {};
      return fail(EngineError::Backup{file.error().display()});
    }
    auto id = file->identity();
    if (!id) return fail(EngineError::Backup{id.error().display()});
    // The archive being written, when its path lies inside the directory: reading it while it
    // grows would never end well.
    if (id->device == output_.device && id->inode == output_.inode) return {};
    auto regular = file->is_regular();
    if (!regular) return fail(EngineError::Backup{regular.error().display()});
    if (!*regular) return {};

    std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
    if (!entry) return fail(EngineError::Backup{"out of memory for a tar entry"});
    archive_entry_set_pathname(entry.get(), archive_name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(id->size));
    archive_entry_set_mtime(entry.get(), id->modified_ns / 1000000000,
                            static_cast<long>(id->modified_ns % 1000000000));
    const int rc = archive_write_header(tar_, entry.get());
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(tar_error());

    // Exactly the size the header states: a file that grows meanwhile is cut there, one that
    // shrinks is padded with zeros, so the entries after it stay where the headers say.
    uint64_t copied = 0;
    while (copied < id->size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), id->size - copied));
      auto got = file->read_at(copied, std::span<std::byte>(buf_.data(), want));
      if (!got) return fail(EngineError::Backup{got.error().display()});
      if (*got == 0) break;
      if (auto r = put(buf_.data(), *got); !r) return r;
      copied += *got;
    }
    if (copied < id->size) {
      std::fill(buf_.begin(), buf_.end(), std::byte{0});
      while (copied < id->size) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf_.size(), id->size - copied));
        if (auto r = put(buf_.data(), n); !r) return r;
        copied += n;
      }
    }
    if (archive_write_finish_entry(tar_) != ARCHIVE_OK) return fail(tar_error());
    return {};
  }

  Result<void> put(const std::byte* data, size_t len) {
    const la_ssize_t n = archive_write_data(tar_, data, len);
    if (n < 0 || static_cast<size_t>(n) != len) return fail(tar_error());
    return {};
  }

  struct archive* tar_;
  TarSink& sink_;
  const fs::FileIdentity output_;
  std::vector<std::byte> buf_;
  // Folders carry the time of the backup: they are made anew by a restore.
  const int64_t now_ = static_cast<int64_t>(wall_clock_micros() / 1000000);
};

// Writes "base.meta" through "base.meta.tmp": the next sequence number and the wall clock.
Result<void> write_base_meta(const fs::Path& dir, uint64_t base_gsn, uint64_t wall_clock) {
  JsonValue::Object meta;
  meta.set("format_version", JsonValue(uint64_t{1}));
  meta.set("base_gsn", JsonValue(base_gsn));
  meta.set("base_wall_clock", JsonValue(wall_clock));
  const std::string text = to_json_pretty(JsonValue(std::move(meta)));
  const fs::Path path = dir / kBaseMetaFileName;
  if (auto r = fs::replace_file(path, fs::tmp_sibling(path), text); !r) return r;
  // The marker is in place; a folder that cannot be flushed only risks the marker's name.
  (void)fs::sync_dir(dir);
  return {};
}

// Waits until no open store has a commit that applied its writes but has not finished (its
// flush, its commit-log entry, its pending records). The caller holds the write gate
// exclusively, so no commit starts applying meanwhile.
void wait_for_applied_commits(Engine& engine) {
  for (;;) {
    bool busy = false;
    {
      auto open = engine.hold_open_collections();
      for (const auto& c : open.collections) {
        if (c->commit_pending()) {
          busy = true;
          break;
        }
      }
    }
    if (!busy) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

Result<BackupInfo> backup_to_tar_gz(Engine& engine, const fs::Path& output) {
  if (output.empty()) return fail(EngineError::Backup{"no output path given (the path is empty)"});
  const fs::Path& dir = engine.data_dir();
  const auto failed = [&](const EngineError& e) { return fail(cannot_write(output, e)); };

  // 1. Anything at the path, a link whatever it points to included, is refused. The rename
  // below refuses it again, for a path that appears meanwhile.
  auto present = fs::entry_kind(output);
  if (present && *present != fs::EntryKind::Missing) return fail(already_exists(output));

  // 2. The output's folder.
  if (const fs::Path parent = output.parent_path(); !parent.empty()) {
    if (auto r = fs::create_dirs(parent); !r) return failed(r.error());
  }
  remove_dead_temp_archives(fs::parent_dir(output));

  // 3. Every collection with files is opened, so that its index files can be written.
  auto names = list_collection_files(dir);
  if (!names) return failed(names.error());
  for (const std::string& name : *names) {
    if (auto c = engine.get_or_open_collection(name); !c) return failed(c.error());
  }

  // From here to the end of the archive nothing writes, and no commit is half finished: the
  // files then hold every transaction whole or not at all. Holding the gate also means no log
  // append is in progress when the sequence number is read.
  std::unique_lock gate(engine.write_gate());
  wait_for_applied_commits(engine);

  // 4. Index files. After a commit failed once applied, the indexes in memory hold writes that
  // must never reach a file (the shutdown writes none either); the next open rebuilds them.
  // A snapshot that cannot be written is removed by its writer and rebuilt at the next open of
  // the copy, so its failure does not stop the backup.
  uint64_t collections = 0;
  {
    auto open = engine.hold_open_collections();
    const bool writable = engine.check_writable().has_value();
    for (const auto& c : open.collections) {
      if (!writable) break;
      (void)c->persist_mapped_indexes();
      (void)c->persist_indexes();
    }
    collections = open.collections.size();
  }

  // 5. The base point of point-in-time recovery.
  if (const auto& gsn = engine.gsn_allocator()) {
    const uint64_t base_gsn = gsn->next();
    const uint64_t wall_clock = wall_clock_micros();
    if (auto r = write_base_meta(dir, base_gsn, wall_clock); !r) return failed(r.error());
  }

  // 6. No collection is opened, created or dropped while the archive is written.
  auto held = engine.hold_open_collections();

  // 7. A new file beside the output, never through a link: a link planted there must not make
  // the backup overwrite whatever it points to.
  TempOutput temp;
  auto out = temp.create(output);
  if (!out) return failed(out.error());
  auto out_id = out->identity();
  if (!out_id) return failed(out_id.error());

  // 8. gzip(tar(files)).
  GzipWriter gzip(*out);
  if (auto r = gzip.init(); !r) return failed(r.error());
  TarSink sink{&gzip, std::nullopt};
  std::unique_ptr<struct archive, ArchiveFree> tar(archive_write_new());
  if (!tar) return failed(EngineError::io_other("cannot start the tar writer"));
  if (archive_write_set_format_gnutar(tar.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(tar.get()) != ARCHIVE_OK ||
      // The archive ends right after its two zero records, with no block padding.
      archive_write_set_bytes_in_last_block(tar.get(), 1) != ARCHIVE_OK ||
      archive_write_open(tar.get(), &sink, nullptr, &TarSink::write, nullptr) != ARCHIVE_OK) {
    const char* text = archive_error_string(tar.get());
    return failed(EngineError::io_other(text != nullptr ? text : "cannot start the tar writer"));
  }
  TarWalk walk(tar.get(), sink, *out_id);
  if (auto r = walk.add_folder(dir, ""); !r) return failed(r.error());

  // 9. The two zero records, the gzip trailer, the file on stable storage, then its final name
  // (never over anything that appeared there meanwhile) made durable: success is reported only
  // for an archive that survives a crash, and a crash before leaves no archive at all.
  if (archive_write_close(tar.get()) != ARCHIVE_OK) {
    if (sink.error) return failed(*sink.error);
    const char* text = archive_error_string(tar.get());
    return failed(EngineError::io_other(text != nullptr ? text : "cannot finish the tar archive"));
  }
  tar.reset();
  if (auto r = gzip.finish(); !r) return failed(r.error());
  if (auto r = out->sync(); !r) return failed(r.error());
  // 10. The size as the file system has it.
  auto size = out->size();
  if (!size) return failed(size.error());
  if (auto r = fs::rename_no_replace(temp.path(), output); !r) {
    if (const auto* e = r.error().get_if<EngineError::Io>(); e && e->error.os_code() == EEXIST) {
      return fail(already_exists(output));
    }
    return failed(r.error());
  }
  temp.renamed();
  if (auto r = fs::sync_parent(output); !r) {
    // Reported as failed, so not left behind: the name might not survive a crash.
    (void)fs::remove(output);
    return failed(r.error());
  }
  gate.unlock();
  return BackupInfo{utf8_lossy(output.string()), *size, collections};
}

}  // namespace talvo
