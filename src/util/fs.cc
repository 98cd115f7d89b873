/*
 * Carries out file work through a replaceable gate: operations on an open file or a path call
 * `current()`, whose default methods wrap POSIX calls and turn `errno` into a result. Calls that
 * know only a descriptor fail without a name, and the layer that holds the path adds it on the way
 * up. The one piece of shared state is the atomic pointer to the gate, looked up anew at each
 * call, so a swap takes effect at the next one. Durable replacement rests on a fixed order: write
 * a temporary file, flush it, rename it, flush the folder.
 */
#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "util/free_memory.h"

namespace talvo::fs {

namespace {

// The failure of the last system call, about `path`.
EngineError last_error(const Path& path) { return errno_about(errno, path); }

// `r`, its error naming `path`.
template <class T>
Result<T> about(Result<T> r, const Path& path) {
  // `error_about` leaves an error that already has a subject alone, so passing a result through
  // here twice does not rename it.
  if (!r) return fail(error_about(std::move(r.error()), path));
  return r;
}

// Whether a map failed for want of address space (ENOMEM).
bool out_of_address_space(const EngineError& e) {
  // `get_if` gives null for an error that is not an I/O error, so such an error is never taken for
  // ENOMEM.
  const auto* io = e.get_if<EngineError::Io>();
  return io != nullptr && io->error.os_code() == ENOMEM;
}

// The gate in force. A gate once installed is kept alive to the end of the process: an engine
// thread may have fetched it just before a test replaces it and still be inside one of its calls,
// and an engine released at exit (kept in a static object) closes its files through it. So none
// of them is ever destroyed.
FileSystem& posix() {
  static FileSystem& fs = *new FileSystem;
  return fs;
}

// Starts out pointing at the POSIX gate, so a call made before any `install` already finds one.
std::atomic<FileSystem*>& installed() {
  static std::atomic<FileSystem*> fs{&posix()};
  return fs;
}

// The list only grows. The mutex guards the list alone; `install` publishes the pointer separately
// through the atomic.
void keep_alive(std::shared_ptr<FileSystem> fs) {
  static std::mutex mu;
  static auto& kept = *new std::vector<std::shared_ptr<FileSystem>>;
  std::lock_guard lock(mu);
  kept.push_back(std::move(fs));
}

}  // namespace

// The first name given wins: a subject set nearer to the failure, such as the "a -> b" of a
// rename, is not overwritten by a caller further up.
EngineError error_about(EngineError e, const Path& path) {
  if (const auto* io = e.get_if<EngineError::Io>()) {
    if (io->error.subject().empty()) return io->error.about(path.string());
  }
  return e;
}

// Takes the code as a value, so a caller can save `errno` before cleanup calls that may change it.
EngineError errno_about(int code, const Path& path) {
  return IoError::from_errno(code).about(path.string());
}

std::string rename_subject(const Path& from, const Path& to) {
  return from.string() + " -> " + to.string();
}

// ---- File ------------------------------------------------------------------------------

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

// Closes the descriptor held so far before taking over the other one. Without the self-check, a
// self-move would close the file and keep its dead number.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { close(); }

// Descriptor 0 is valid, hence `>= 0`; the reset to -1 makes a second call do nothing. The close
// goes to the gate in force now, which may differ from the one that opened the file.
void File::close() {
  if (fd_ >= 0) {
    (void)current().close(fd_);
    fd_ = -1;
  }
}

// One read only, which may return fewer bytes than asked before the end of the file;
// `read_exact_at` and `read_all` loop for the rest.
Result<size_t> File::read_at(uint64_t offset, std::span<std::byte> buf) const {
  return about(current().pread(fd_, buf.data(), buf.size(), offset), path_);
}

Result<void> File::read_exact_at(uint64_t offset, std::span<std::byte> buf) const {
  // A short read continues where it stopped: of 10 bytes at offset 100, a first read of 6 leaves 4
  // to read at offset 106.
  size_t done = 0;
  while (done < buf.size()) {
    auto n = current().pread(fd_, buf.data() + done, buf.size() - done, offset + done);
    if (!n) return fail(error_about(std::move(n.error()), path_));
    // Zero bytes while some are still wanted means the file has ended; without this exit the loop
    // would never finish.
    if (*n == 0) return fail(IoError::bare(IoError::Kind::UnexpectedEof).about(path_.string()));
    done += *n;
  }
  return {};
}

// Loops over partial writes, so a failure can leave the first `done` bytes in the file.
// `write_with_zeros_ahead` cuts the file back for that reason.
Result<void> File::write_at(uint64_t offset, std::span<const std::byte> data) {
  size_t done = 0;
  while (done < data.size()) {
    auto n = current().pwrite(fd_, data.data() + done, data.size() - done, offset + done);
    if (!n) return fail(error_about(std::move(n.error()), path_));
    // A write that takes nothing makes no progress, so it ends as an error instead of looping
    // forever.
    if (*n == 0) return fail(IoError::bare(IoError::Kind::WriteZero).about(path_.string()));
    done += *n;
  }
  return {};
}

Result<void> File::write_at(uint64_t offset, std::string_view data) {
  return write_at(offset, std::as_bytes(std::span(data.data(), data.size())));
}

// Passes no offset: the system advances the open file's position after each piece, and a handle
// from `duplicate` shares that position.
Result<void> File::write_all(std::span<const std::byte> data) {
  size_t done = 0;
  while (done < data.size()) {
    auto n = current().write(fd_, data.data() + done, data.size() - done);
    if (!n) return fail(error_about(std::move(n.error()), path_));
    if (*n == 0) return fail(IoError::bare(IoError::Kind::WriteZero).about(path_.string()));
    done += *n;
  }
  return {};
}

Result<void> File::write_all(std::string_view data) {
  return write_all(std::as_bytes(std::span(data.data(), data.size())));
}

Result<void> File::set_len(uint64_t len) { return about(current().truncate(fd_, len), path_); }
Result<uint64_t> File::size() const { return about(current().file_size(fd_), path_); }
Result<FileIdentity> File::identity() const { return about(current().identity(fd_), path_); }
Result<void> File::sync() { return about(current().fsync(fd_, false), path_); }
Result<void> File::sync_data() { return about(current().fsync(fd_, true), path_); }
Result<bool> File::try_lock() { return about(current().try_lock(fd_), path_); }
Result<bool> File::is_regular() const { return about(current().is_regular(fd_), path_); }

Result<File> File::duplicate() const {
  auto fd = current().dup(fd_);
  if (!fd) return fail(error_about(std::move(fd.error()), path_));
  // The new handle owns its own descriptor, so either one can be closed without closing the other.
  return File(*fd, path_);
}

Result<std::string> File::read_all() const {
  // The size is read once and bounds the result: bytes appended to the file after this are not
  // included.
  auto sz = size();
  if (!sz) return fail(sz.error());
  // Filled by the reads alone: zeroing a large buffer first costs as much as reading it.
  std::string out;
  Result<void> status;
  out.resize_and_overwrite(*sz, [&](char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
      auto n = read_at(done, std::as_writable_bytes(std::span(buf + done, len - done)));
      if (!n) {
        status = fail(n.error());
        // The callback's return value becomes the string's length, so a failed read leaves it
        // empty and the error travels out through `status`. The explicit type matches the other
        // return, as the lambda's deduced type requires.
        return size_t{0};
      }
      if (*n == 0) break;  // the file shrank meanwhile
      done += *n;
    }
    return done;
  });
  if (!status) return fail(status.error());
  return out;
}

// ---- MappedFile ------------------------------------------------------------------------

MappedFile::MappedFile(MappedFile&& o) noexcept : addr_(o.addr_), len_(o.len_) {
  // The source forgets the mapping, otherwise both destructors would unmap the same pages.
  o.addr_ = nullptr;
  o.len_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    // Spans and views taken from the old mapping dangle from here on.
    if (addr_) ::munmap(addr_, len_);
    addr_ = o.addr_;
    len_ = o.len_;
    o.addr_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (addr_) ::munmap(addr_, len_);
}

void MappedFile::populate() const {
#ifdef MADV_POPULATE_READ
  // Headers may offer the flag while the running kernel refuses it; the result is ignored because
  // the pages are then mapped on first access.
  if (addr_ != nullptr) (void)::madvise(addr_, len_, MADV_POPULATE_READ);
#endif
}

Result<MappedFile> MappedFile::map(const File& file, size_t len) {
  auto m = current().map(file.fd(), len);
  // Address space the allocator holds free is given back and the map tried once more: a
  // process under an address-space limit must still map its files after a large query.
  if (!m && out_of_address_space(m.error()) && return_free_memory()) {
    // Reached only when free memory was really returned. There is one retry, and its result
    // stands, even a second ENOMEM.
    m = current().map(file.fd(), len);
  }
  return about(std::move(m), file.path());
}

Result<MappedFile> MappedFile::open(const Path& path) {
  // Qualified because the plain name would find `MappedFile::open` itself.
  auto f = fs::open(path, OpenMode::Read);
  if (!f) return fail(f.error());
  auto sz = f->size();
  if (!sz) return fail(sz.error());
  // The file closes when this returns, but the mapping stays valid without its descriptor.
  return map(*f, static_cast<size_t>(*sz));
}

// ---- FileSystem (POSIX) ----------------------------------------------------------------

Result<File> FileSystem::open(const Path& path, OpenMode mode) {
  // Close-on-exec keeps the descriptor from leaking into a program the process starts.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::ReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::Truncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case OpenMode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case OpenMode::ReadNoFollow: flags |= O_RDONLY | O_NOFOLLOW; break;
    case OpenMode::CreateNewNoFollow: flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case OpenMode::ReadNonBlocking: flags |= O_RDONLY | O_NONBLOCK; break;
  }
  int fd;
  do {
    // The mode matters only when the file is created, and the process's umask is taken off it. An
    // open that waits, as on a FIFO, can be interrupted by a signal and is retried.
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_error(path));
  return File(fd, path);
}

// The descriptor-based operations cannot name their file: `File` and `MappedFile`, which know
// it, add it to the error.

Result<void> FileSystem::close(int fd) {
  // Not retried on EINTR, unlike the reads and writes: Linux has released the descriptor by then,
  // and another thread may already have been given the same number.
  if (::close(fd) != 0) return fail(EngineError::io_errno(errno));
  return {};
}

// Retries interruptions only. A short count is passed on as it is, for the loops in `File` to
// complete.
Result<size_t> FileSystem::pread(int fd, void* buf, size_t len, uint64_t offset) {
  while (true) {
    ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(EngineError::io_errno(errno));
  }
}

// On Linux a file opened with `O_APPEND` receives the data at its end whatever the offset, so
// positioned writes need another open mode.
Result<size_t> FileSystem::pwrite(int fd, const void* buf, size_t len, uint64_t offset) {
  while (true) {
    ssize_t n = ::pwrite(fd, buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(EngineError::io_errno(errno));
  }
}

Result<size_t> FileSystem::write(int fd, const void* buf, size_t len) {
  while (true) {
    ssize_t n = ::write(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(EngineError::io_errno(errno));
  }
}

Result<void> FileSystem::truncate(int fd, uint64_t len) {
  // Growing a file this way fills the new part with zeros; shrinking drops what lay beyond.
  if (::ftruncate(fd, static_cast<off_t>(len)) != 0) return fail(EngineError::io_errno(errno));
  return {};
}

Result<void> FileSystem::fsync(int fd, bool data_only) {
  // `fdatasync` may leave out metadata such as timestamps, but still flushes a changed length,
  // which reading the data back needs.
  int rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
  if (rc != 0) return fail(EngineError::io_errno(errno));
  return {};
}

Result<uint64_t> FileSystem::file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(EngineError::io_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<FileIdentity> FileSystem::identity(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(EngineError::io_errno(errno));
  FileIdentity out;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<uint64_t>(st.st_size);
  // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
  out.modified_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  out.changed_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return out;
}

Result<bool> FileSystem::is_regular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(EngineError::io_errno(errno));
  return S_ISREG(st.st_mode);
}

Result<int> FileSystem::dup(int fd) {
  // Sets close-on-exec in the same call; a plain `dup` would return a descriptor without it.
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return fail(EngineError::io_errno(errno));
  return d;
}

Result<MappedFile> FileSystem::map(int fd, size_t len) {
  MappedFile m;
  // `mmap` rejects a length of zero, so an empty file gets the empty map, whose null address the
  // destructor skips.
  if (len == 0) return m;
  // Shared, so later writes to the file show through the map. Touching a page wholly past the end
  // of the file raises SIGBUS, so `len` must not exceed the file's size and the file must not
  // shrink while mapped.
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(EngineError::io_errno(errno));
  m.addr_ = p;
  m.len_ = len;
  return m;
}

Result<bool> FileSystem::try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere is an answer, not a failure.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(EngineError::io_errno(errno));
  }
  return true;
}

Result<void> FileSystem::rename(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(IoError::from_errno(errno).about(rename_subject(from, to)));
  }
  return {};
}

// Tries three ways in turn, from an atomic refusal by the system, through a hard link, to a look
// followed by a rename.
Result<void> FileSystem::rename_no_replace(const Path& from, const Path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL can mean that the file system lacks the flag, and ENOSYS that the kernel lacks the
  // call; other codes are final.
  if (errno != EINVAL && errno != ENOSYS) {
    return fail(IoError::from_errno(errno).about(rename_subject(from, to)));
  }
  // The file system cannot refuse atomically: a hard link can, where there are links.
  if (::link(from.c_str(), to.c_str()) == 0) {
    // The link gave the file a second name, so dropping the old one completes the move. If that
    // fails, the new name is taken away again.
    if (::unlink(from.c_str()) != 0) {
      // Saved because the next `unlink` may overwrite `errno`.
      const int err = errno;
      (void)::unlink(to.c_str());
      return fail(IoError::from_errno(err).about(rename_subject(from, to)));
    }
    return {};
  }
  // Something is at the target, which settles it. Other link errors, as for a folder, only mean
  // that this way is closed.
  if (errno == EEXIST) return fail(IoError::from_errno(EEXIST).about(rename_subject(from, to)));
  // Neither: the look and the rename are two steps.
  struct stat st;
  // `lstat` sees a link itself, so even a dangling one counts as occupying the target.
  if (::lstat(to.c_str(), &st) == 0) {
    return fail(IoError::from_errno(EEXIST).about(rename_subject(from, to)));
  }
  return rename(from, to);
}

Result<void> FileSystem::remove(const Path& path) {
  if (::unlink(path.c_str()) != 0) {
    // Linux answers EISDIR for `unlink` on a folder and POSIX names EPERM, so both lead to
    // `rmdir`, which removes only an empty folder. When it fails too, the error reported below is
    // its own, such as ENOTEMPTY.
    if (errno == EISDIR || errno == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
    }
    return fail(last_error(path));
  }
  return {};
}

Result<std::vector<std::string>> FileSystem::list(const Path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(last_error(dir));
  std::vector<std::string> names;
  // `readdir` returns null both at the end and on failure; only an `errno` cleared beforehand
  // tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Read before `closedir`, which may change it.
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(errno_about(err, dir));
  return names;
}

Result<void> FileSystem::sync_dir(const Path& dir) {
  const Path target = dir.empty() ? Path(".") : dir;
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_error(target));
  int rc = ::fsync(fd);
  // Kept before the descriptor is closed, since closing may change `errno`.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(errno_about(err, target));
  return {};
}

Result<void> FileSystem::create_dirs(const Path& dir) {
  std::error_code ec;
  // The overload with an error code reports instead of throwing, and folders that already exist
  // are no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(errno_about(ec.value(), dir));
  return {};
}

Result<void> FileSystem::remove_all(const Path& path) {
  std::error_code ec;
  // A missing path is success here too, and a symbolic link is removed without touching what it
  // points to.
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(errno_about(ec.value(), path));
  return {};
}

Result<bool> FileSystem::exists(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a folder, so nothing can exist below it. `stat`
  // follows links: a dangling one is absent here but a Symlink to `entry_kind`.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(last_error(path));
}

Result<uint64_t> FileSystem::path_size(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(last_error(path));
  return static_cast<uint64_t>(st.st_size);
}

Result<bool> FileSystem::is_dir(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent here; a path that leads through a regular file comes back as an
    // ENOTDIR error.
    if (errno == ENOENT) return false;
    return fail(last_error(path));
  }
  return S_ISDIR(st.st_mode);
}

Result<EntryKind> FileSystem::entry_kind(const Path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
    return fail(last_error(path));
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::Symlink;
  if (S_ISDIR(st.st_mode)) return EntryKind::Dir;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

// Pairs with the release store in `install`, so a thread that sees a new gate also sees it fully
// built.
FileSystem& current() { return *installed().load(std::memory_order_acquire); }

void install(std::shared_ptr<FileSystem> fs) {
  // The raw pointer is taken before `fs` is moved away, and ownership is recorded before the
  // pointer is published, so no thread can fetch a gate that nothing keeps alive.
  FileSystem* raw = fs ? fs.get() : &posix();
  if (fs) keep_alive(std::move(fs));
  installed().store(raw, std::memory_order_release);
}

// ---- Conveniences ----------------------------------------------------------------------

Result<File> open(const Path& path, OpenMode mode) { return current().open(path, mode); }
Result<void> rename(const Path& from, const Path& to) { return current().rename(from, to); }
Result<void> rename_no_replace(const Path& from, const Path& to) {
  return current().rename_no_replace(from, to);
}
Result<void> remove(const Path& path) { return current().remove(path); }

Result<void> remove_if_exists(const Path& path) {
  auto r = current().remove(path);
  if (!r) {
    const auto* io = r.error().get_if<EngineError::Io>();
    // Only a missing file is forgiven; any other failure is returned unchanged.
    if (io && io->error.os_code() == ENOENT) return {};
  }
  return r;
}

Result<std::vector<std::string>> list(const Path& dir) { return current().list(dir); }
Result<void> sync_dir(const Path& dir) { return current().sync_dir(dir); }
Result<void> create_dirs(const Path& dir) { return current().create_dirs(dir); }
Result<bool> exists(const Path& path) { return current().exists(path); }
Result<EntryKind> entry_kind(const Path& path) { return current().entry_kind(path); }
Result<uint64_t> file_size(const Path& path) { return current().path_size(path); }

Result<void> sync_parent(const Path& path) { return sync_dir(parent_dir(path)); }

Result<void> write_with_zeros_ahead(File& file, uint64_t at, std::string_view bytes,
                                    uint64_t ahead, uint64_t& zeroed_end) {
  // With `at` 100, 20 bytes, `ahead` 1000 and `zeroed_end` 100, the end 120 passes the zeros, so
  // 1020 bytes are written and `zeroed_end` becomes 1120. The next 20 bytes at 120 end at 140 and
  // are written alone over zeros.
  const uint64_t end = at + bytes.size();
  if (end > zeroed_end && ahead != 0) {
    std::string with_zeros;
    with_zeros.reserve(bytes.size() + ahead);
    with_zeros.append(bytes);
    with_zeros.resize(bytes.size() + ahead, '\0');
    if (file.write_at(at, with_zeros)) {
      zeroed_end = at + with_zeros.size();
      return {};
    }
    (void)file.set_len(at);
    // The cut dropped whatever part of the long write got through, so no zeros are counted any
    // more and the bytes alone are tried next.
    zeroed_end = at;
  }
  if (auto r = file.write_at(at, bytes); !r) {
    // Nothing half written may stay behind to be read as data.
    (void)file.set_len(at);
    zeroed_end = at;
    return r;
  }
  // Inside the zeros the mark stays where it is; a write that went past them without new zeros
  // moves it to its own end.
  zeroed_end = std::max(zeroed_end, end);
  return {};
}

Result<File> open_or_create_durable(const Path& path) {
  // Asked before the open, because an open that creates when missing does not tell whether it did.
  // If another process creates the file in between, the only cost is a folder flush that was not
  // needed.
  auto present = current().exists(path);
  if (!present) return fail(present.error());
  auto f = open(path, OpenMode::ReadWriteCreate);
  if (!f) return f;
  if (!*present) {
    if (auto r = sync_parent(path); !r) return fail(r.error());
  }
  return f;
}

Result<std::string> read_file(const Path& path) {
  auto f = open(path, OpenMode::Read);
  if (!f) return fail(f.error());
  return f->read_all();
}

Path tmp_sibling(const Path& path) {
  Path p = path;
  // Appended to the whole name: "a/b.json" gives "a/b.json.tmp". Staying in the same folder lets
  // the rename replace the target in one step.
  p += ".tmp";
  return p;
}

Result<void> replace_file(const Path& path, const Path& tmp, std::string_view data) {
  auto write_tmp = [&]() -> Result<void> {
    // Truncating discards what an interrupted earlier attempt may have left under this name.
    auto f = open(tmp, OpenMode::Truncate);
    if (!f) return fail(f.error());
    if (auto r = f->write_at(0, data); !r) return r;
    // The flush must come before the rename, or a power loss could leave the final name on a file
    // whose data never reached the disk. The file closes when the lambda returns.
    return f->sync();
  };
  if (auto r = write_tmp(); !r) {
    (void)remove_if_exists(tmp);
    return r;
  }
  // Qualified because argument-dependent lookup on `Path` would also find
  // `std::filesystem::rename` and make the plain name ambiguous.
  if (auto r = fs::rename(tmp, path); !r) {
    (void)remove_if_exists(tmp);
    return r;
  }
  return {};
}

Path parent_dir(const Path& path) {
  Path dir = path.parent_path();
  // A bare name such as "x" has an empty parent path, which cannot be opened; "." names the same
  // folder.
  return dir.empty() ? Path(".") : dir;
}

Result<void> write_file_durable(const Path& path, const Path& tmp, std::string_view data) {
  if (auto r = replace_file(path, tmp, data); !r) return r;
  // Comes after the rename, so when only this flush fails, `path` already holds the new data.
  return sync_parent(path);
}

Result<void> write_file_durable(const Path& path, std::string_view data) {
  // The temporary name depends on `path` alone, so callers must keep two writers of the same path
  // apart.
  return write_file_durable(path, tmp_sibling(path), data);
}

}  // namespace talvo::fs
