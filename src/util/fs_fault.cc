#include "util/fs_fault.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace talvo::fs {

namespace {

// Reads a file's current content straight from the system. It bypasses the gate on purpose:
// it runs under mu_, and the gate's File would call back into this object on close.
std::optional<std::string> snapshot(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

void restore(const std::string& path, const std::string& content) {
  // Rewrites in place, so descriptors still open on the file see the reverted content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::ftruncate(fd, 0) == 0) {
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}

}  // namespace

void FaultFs::fail_nth(Op op, uint64_t n, int err) {
  std::lock_guard lk(mu_);
  auto& p = plans_[static_cast<int>(op)];
  p.nth = p.calls + n;
  p.from = false;
  p.err = err;
}

void FaultFs::fail_from(Op op, uint64_t n, int err) {
  std::lock_guard lk(mu_);
  auto& p = plans_[static_cast<int>(op)];
  p.nth = p.calls + n;
  p.from = true;
  p.err = err;
}

void FaultFs::clear_failures() {
  std::lock_guard lk(mu_);
  for (auto& p : plans_) {
    p.nth = 0;
    p.from = false;
  }
}

uint64_t FaultFs::count(Op op) const {
  std::lock_guard lk(mu_);
  return plans_[static_cast<int>(op)].calls;
}

int FaultFs::tick(Op op) {
  std::lock_guard lk(mu_);
  auto& p = plans_[static_cast<int>(op)];
  ++p.calls;
  if (p.nth != 0 && (p.calls == p.nth || (p.from && p.calls > p.nth))) return p.err;
  return 0;
}

void FaultFs::remember(const std::string& path) {
  // Caller holds mu_.
  if (unsynced_.contains(path)) return;
  unsynced_.emplace(path, snapshot(path));
}

std::string FaultFs::path_of(int fd) {
  std::lock_guard lk(mu_);
  auto it = fd_paths_.find(fd);
  return it == fd_paths_.end() ? std::string() : it->second;
}

void FaultFs::simulate_power_loss() {
  std::lock_guard lk(mu_);
  for (auto& [path, content] : unsynced_) {
    std::error_code ec;
    if (!content) {
      std::filesystem::remove(path, ec);
      continue;
    }
    restore(path, *content);
  }
  unsynced_.clear();
}

Result<File> FaultFs::open(const Path& path, OpenMode mode) {
  if (int e = tick(Op::Open)) return fail(EngineError::io_errno(e));
  std::string p = std::filesystem::absolute(path).lexically_normal().string();
  bool changes = mode == OpenMode::Truncate || mode == OpenMode::CreateNew ||
                 mode == OpenMode::CreateNewNoFollow ||
                 mode == OpenMode::Append || mode == OpenMode::ReadWriteCreate;
  if (changes) {
    std::lock_guard lk(mu_);
    remember(p);
  }
  auto f = FileSystem::open(path, mode);
  if (f) {
    std::lock_guard lk(mu_);
    fd_paths_[f->fd()] = p;
  }
  return f;
}

Result<void> FaultFs::close(int fd) {
  {
    std::lock_guard lk(mu_);
    fd_paths_.erase(fd);
  }
  return FileSystem::close(fd);
}

Result<size_t> FaultFs::pwrite(int fd, const void* buf, size_t len, uint64_t offset) {
  if (int e = tick(Op::Write)) return fail(EngineError::io_errno(e));
  std::string p = path_of(fd);
  {
    std::lock_guard lk(mu_);
    if (!p.empty()) remember(p);
  }
  return FileSystem::pwrite(fd, buf, len, offset);
}

Result<size_t> FaultFs::write(int fd, const void* buf, size_t len) {
  if (int e = tick(Op::Write)) return fail(EngineError::io_errno(e));
  std::string p = path_of(fd);
  {
    std::lock_guard lk(mu_);
    if (!p.empty()) remember(p);
  }
  return FileSystem::write(fd, buf, len);
}

Result<void> FaultFs::truncate(int fd, uint64_t len) {
  if (int e = tick(Op::Truncate)) return fail(EngineError::io_errno(e));
  std::string p = path_of(fd);
  {
    std::lock_guard lk(mu_);
    if (!p.empty()) remember(p);
  }
  return FileSystem::truncate(fd, len);
}

Result<void> FaultFs::fsync(int fd, bool data_only) {
  if (int e = tick(Op::Fsync)) return fail(EngineError::io_errno(e));
  auto r = FileSystem::fsync(fd, data_only);
  if (r) {
    std::string p = path_of(fd);
    std::lock_guard lk(mu_);
    unsynced_.erase(p);
  }
  return r;
}

Result<int> FaultFs::dup(int fd) {
  auto d = FileSystem::dup(fd);
  if (d) {
    std::lock_guard lk(mu_);
    auto it = fd_paths_.find(fd);
    if (it != fd_paths_.end()) fd_paths_[*d] = it->second;
  }
  return d;
}

Result<void> FaultFs::rename(const Path& from, const Path& to) {
  if (int e = tick(Op::Rename)) return fail(EngineError::io_errno(e));
  std::string f = std::filesystem::absolute(from).lexically_normal().string();
  std::string t = std::filesystem::absolute(to).lexically_normal().string();
  {
    std::lock_guard lk(mu_);
    remember(t);
    // The target's durable content becomes whatever of the source was durable: a source with
    // unflushed changes reverts, after a power loss, to its flushed content under the new name.
    auto it = unsynced_.find(f);
    if (it != unsynced_.end()) {
      unsynced_[t] = std::move(it->second);
      unsynced_.erase(it);
      unsynced_[f] = std::nullopt;
    } else {
      unsynced_.erase(t);
    }
    for (auto& [fd, p] : fd_paths_)
      if (p == f) p = t;
  }
  return FileSystem::rename(from, to);
}

Result<void> FaultFs::remove(const Path& path) {
  if (int e = tick(Op::Remove)) return fail(EngineError::io_errno(e));
  return FileSystem::remove(path);
}

Result<void> FaultFs::sync_dir(const Path& dir) {
  if (int e = tick(Op::Fsync)) return fail(EngineError::io_errno(e));
  return FileSystem::sync_dir(dir);
}

}  // namespace talvo::fs
