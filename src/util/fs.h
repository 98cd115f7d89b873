// The file gate: the only code of the engine that calls the operating system for files.
//
// Everything goes through the process-wide `FileSystem` returned by `fs::current()`. Production
// uses the POSIX implementation; tests install a `FaultFs` (fs_fault.h) to fail chosen
// operations and to simulate a power loss. `File` owns one descriptor (RAII, movable only).
// Distinct `File`s may be used from different threads; one `File` needs external locking only
// for `write_all`'s implied position (positioned calls are thread-safe).
//
// Every failure an operation of the gate reports names the file or folder it was about (see
// `IoError::about`): the path-based operations name their path (a rename both of its paths), the
// operations of a `File` its path. Kind and system code stay as the system gave them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace talvo::fs {

using Path = std::filesystem::path;

enum class OpenMode : uint8_t {
  Read,             // existing file, read only
  ReadWrite,        // existing file, read and write
  ReadWriteCreate,  // create when missing, read and write, keep contents
  Truncate,      // create or empty, read and write
  Append,        // create when missing, writes go to the end
  CreateNew,     // create, fail when it exists; read and write
  // The same as Read and CreateNew, but a symbolic link as the last path component fails the
  // open (ELOOP, or EEXIST for CreateNewNoFollow) instead of being followed.
  ReadNoFollow,
  CreateNewNoFollow,
  // Existing file, read only, without waiting for a writer or a device: a FIFO or a device
  // opens at once (check `File::is_regular` before reading what nobody vouched for).
  ReadNonBlocking,
};

// What a path names, without following a symbolic link in its last component.
enum class EntryKind : uint8_t { Missing, File, Dir, Symlink, Other };

class FileSystem;

// What the system says of an open file beyond its bytes: which file it is (device and inode) and
// when it last changed. The change time moves at every write, length change, rename or metadata
// change, and no call can set it back, unlike the modification time.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// An open file. Closing happens in the destructor (errors on close are ignored: data safety
// comes from `sync`, never from close).
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const Path& path() const { return path_; }

  // Reads up to `buf.size()` bytes at `offset`; returns the count (0 at end of file).
  Result<size_t> read_at(uint64_t offset, std::span<std::byte> buf) const;
  // Reads exactly `buf.size()` bytes at `offset`; a short file is an UnexpectedEof Io error.
  Result<void> read_exact_at(uint64_t offset, std::span<std::byte> buf) const;
  // Writes all bytes at `offset`.
  Result<void> write_at(uint64_t offset, std::span<const std::byte> data);
  Result<void> write_at(uint64_t offset, std::string_view data);
  // Writes all bytes at the current position (the end for Append).
  Result<void> write_all(std::span<const std::byte> data);
  Result<void> write_all(std::string_view data);
  Result<void> set_len(uint64_t len);
  Result<uint64_t> size() const;
  // Which file this is and when it last changed.
  Result<FileIdentity> identity() const;
  // Flushes data and metadata to stable storage.
  Result<void> sync();
  // Flushes data (not necessarily metadata) to stable storage.
  Result<void> sync_data();
  // A second handle on the same open file (shares position, flush state and lock).
  Result<File> duplicate() const;
  // Takes an exclusive advisory lock on the file without waiting. Returns true when taken, false
  // when another open of the file holds it, in this process or another (the lock belongs to the
  // open file, not to the process). The lock lasts until this open file's last handle closes, and
  // the system drops it when the process ends, however it ends.
  Result<bool> try_lock();
  // Reads the whole file from offset 0.
  Result<std::string> read_all() const;
  // Whether the open file is a regular file (not a folder, FIFO, socket or device).
  Result<bool> is_regular() const;

 private:
  friend class FileSystem;
  File(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  void close();
  int fd_ = -1;
  Path path_;
};

// A read-only memory map of a file's first `len` bytes (RAII, movable only). An empty map has
// no bytes and maps nothing.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  ~MappedFile();

  // Maps `len` bytes of `file` (len 0 gives an empty map).
  static Result<MappedFile> map(const File& file, size_t len);
  // Opens `path` read only and maps it whole.
  static Result<MappedFile> open(const Path& path);

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(addr_), len_}; }
  std::string_view view() const { return {static_cast<const char*>(addr_), len_}; }
  const uint8_t* data() const { return static_cast<const uint8_t*>(addr_); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Asks the system to map every page now, for a caller about to read the whole file: one call
  // in place of a page fault every few pages. A hint only: where the system does not offer it,
  // the pages are mapped as they are read.
  void populate() const;

 private:
  friend class FileSystem;
  void* addr_ = nullptr;
  size_t len_ = 0;
};

// The operations the gate offers. Every method may be overridden by a test implementation.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<File> open(const Path& path, OpenMode mode);
  virtual Result<void> close(int fd);
  virtual Result<size_t> pread(int fd, void* buf, size_t len, uint64_t offset);
  virtual Result<size_t> pwrite(int fd, const void* buf, size_t len, uint64_t offset);
  virtual Result<size_t> write(int fd, const void* buf, size_t len);
  virtual Result<void> truncate(int fd, uint64_t len);
  virtual Result<void> fsync(int fd, bool data_only);
  virtual Result<uint64_t> file_size(int fd);
  virtual Result<FileIdentity> identity(int fd);
  // Whether the open file is a regular file (fstat).
  virtual Result<bool> is_regular(int fd);
  virtual Result<int> dup(int fd);
  virtual Result<MappedFile> map(int fd, size_t len);
  // An exclusive advisory lock on the open file, without waiting: false when it is held through
  // another open of the file (flock semantics).
  virtual Result<bool> try_lock(int fd);

  virtual Result<void> rename(const Path& from, const Path& to);
  // `rename` that fails with EEXIST when anything, a link included, is at `to` (never replacing
  // it), also where the file system cannot make that check atomic.
  virtual Result<void> rename_no_replace(const Path& from, const Path& to);
  virtual Result<void> remove(const Path& path);
  // Names (not paths) of the entries of a folder, unsorted.
  virtual Result<std::vector<std::string>> list(const Path& dir);
  virtual Result<void> sync_dir(const Path& dir);
  virtual Result<void> create_dirs(const Path& dir);
  virtual Result<void> remove_all(const Path& path);
  // Nothing for a missing path; an Io error only for other failures.
  virtual Result<bool> exists(const Path& path);
  virtual Result<uint64_t> path_size(const Path& path);
  virtual Result<bool> is_dir(const Path& path);
  // The kind of `path` itself (lstat): a link is Symlink whatever it points to; Missing for a
  // path that does not exist; an Io error only for other failures.
  virtual Result<EntryKind> entry_kind(const Path& path);

 protected:
  // For implementations that wrap descriptors they opened themselves.
  static File make_file(int fd, Path path) { return File(fd, std::move(path)); }
  static int release_fd(File& f) {
    int fd = f.fd_;
    f.fd_ = -1;
    return fd;
  }
};

// `e` naming `path` when it is an I/O error that names nothing yet (see `IoError::about`).
EngineError error_about(EngineError e, const Path& path);
// A system error `code` about `path`.
EngineError errno_about(int code, const Path& path);
// The subject that names both paths of a rename.
std::string rename_subject(const Path& from, const Path& to);

// The gate in force. Never null.
FileSystem& current();
// Installs `fs` (nullptr restores the POSIX one). For tests. Calls in flight on other threads
// finish on the gate they started with: a replaced gate is never freed, but what its hooks
// refer to must outlive the threads that may still call them.
void install(std::shared_ptr<FileSystem> fs);

// ---- Conveniences over current() --------------------------------------------------------

Result<File> open(const Path& path, OpenMode mode);
Result<void> rename(const Path& from, const Path& to);
Result<void> rename_no_replace(const Path& from, const Path& to);
Result<void> remove(const Path& path);
// Removes when present; a missing file is success.
Result<void> remove_if_exists(const Path& path);
Result<std::vector<std::string>> list(const Path& dir);
Result<void> sync_dir(const Path& dir);
Result<void> create_dirs(const Path& dir);
Result<bool> exists(const Path& path);
Result<EntryKind> entry_kind(const Path& path);
Result<uint64_t> file_size(const Path& path);
// Flushes the folder that holds `path` (the current folder for a bare name), which makes the
// creation, renaming or removal of `path` durable.
Result<void> sync_parent(const Path& path);
// Writes `bytes` at `at` in an append-only file whose end is overwritten in place: past
// `zeroed_end` the file holds nothing yet. When the bytes would pass it, the same write carries
// `ahead` zeros behind them, so that later appends overwrite zeros (a flush that records no new
// file length is markedly cheaper); a disk too full for the zeros still takes the bytes alone. A
// failed write cuts the file back to `at`. `zeroed_end` is kept to what the file holds.
Result<void> write_with_zeros_ahead(File& file, uint64_t at, std::string_view bytes,
                                    uint64_t ahead, uint64_t& zeroed_end);
// Opens `path` for reading and writing, creating it when missing. A file it creates has its name
// made durable (its folder is flushed) before it is returned, so whatever is later flushed into
// it cannot vanish with the name in a power loss. Fails with EngineError::Io when the open or
// that flush fails.
Result<File> open_or_create_durable(const Path& path);
// Reads a whole file.
Result<std::string> read_file(const Path& path);

// Durable replace: writes `data` to "<path>.tmp", flushes it, renames it over `path` and
// flushes the containing folder. On failure the target is untouched and the temporary file
// is removed.
Result<void> write_file_durable(const Path& path, std::string_view data);
// The same with an explicit temporary path.
Result<void> write_file_durable(const Path& path, const Path& tmp, std::string_view data);
// The durable replace without its folder flush: writes `data` to `tmp`, flushes it and renames
// it over `path`, for callers that treat a failed folder flush differently. On failure the
// target is untouched and the temporary file is removed.
Result<void> replace_file(const Path& path, const Path& tmp, std::string_view data);
// The folder that holds `path` ("." for a bare name).
Path parent_dir(const Path& path);

// "<path>.tmp": the temporary sibling used by durable replace.
Path tmp_sibling(const Path& path);

}  // namespace talvo::fs
