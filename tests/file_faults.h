// A fault-injecting file gate that fails the writes, flushes, renames (onto the file) or removals
// of chosen files, told apart by a part of their path ("c.bdat", ".mfidx"), so that a test can
// fail one step of a write (the log, the record file, an index file) whatever the other files do
// meanwhile. Everything else
// is `FaultFs` (power loss, failures by count). Thread-safe.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "util/fs_fault.h"

namespace talvo::testing {

class FileFaults : public fs::FaultFs {
 public:
  enum class Call : uint8_t { Write, Flush, Rename, Remove };

  // The `nth` call of `call` (1-based, counted from now) on a file whose path holds `part`
  // fails with `err`, and with `every_later` so does each such call after it (a full disk).
  // Replaces the previous plan for `call`.
  void fail_file(Call call, std::string part, uint64_t nth = 1, bool every_later = false,
                 int err = ENOSPC) {
    std::lock_guard lock(mu_);
    plan(call) = Plan{std::move(part), nth, every_later, err, 0};
  }
  void clear_file_failures() {
    std::lock_guard lock(mu_);
    for (std::optional<Plan>& p : plans_) p.reset();
  }

  Result<size_t> pwrite(int fd, const void* buf, size_t len, uint64_t offset) override {
    if (int err = hit(Call::Write, fd)) return fail(EngineError::io_errno(err));
    return FaultFs::pwrite(fd, buf, len, offset);
  }
  Result<size_t> write(int fd, const void* buf, size_t len) override {
    if (int err = hit(Call::Write, fd)) return fail(EngineError::io_errno(err));
    return FaultFs::write(fd, buf, len);
  }
  Result<void> fsync(int fd, bool data_only) override {
    if (int err = hit(Call::Flush, fd)) return fail(EngineError::io_errno(err));
    return FaultFs::fsync(fd, data_only);
  }
  Result<void> rename(const fs::Path& from, const fs::Path& to) override {
    if (int err = hit_path(Call::Rename, to.string())) return fail(EngineError::io_errno(err));
    return FaultFs::rename(from, to);
  }
  Result<void> remove(const fs::Path& path) override {
    if (int err = hit_path(Call::Remove, path.string())) return fail(EngineError::io_errno(err));
    return FaultFs::remove(path);
  }

 private:
  struct Plan {
    std::string part;
    uint64_t nth = 1;
    bool every_later = false;
    int err = ENOSPC;
    uint64_t seen = 0;
  };

  std::optional<Plan>& plan(Call call) { return plans_[static_cast<size_t>(call)]; }

  // The errno the call on `fd` fails with, or 0.
  int hit(Call call, int fd) {
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
    if (n <= 0) return 0;
    return hit_path(call, std::string(link, static_cast<size_t>(n)));
  }

  // The errno the call on the file at `path` fails with, or 0.
  int hit_path(Call call, const std::string& path) {
    std::lock_guard lock(mu_);
    std::optional<Plan>& p = plan(call);
    if (!p || path.find(p->part) == std::string::npos) return 0;
    ++p->seen;
    if (p->seen == p->nth || (p->every_later && p->seen > p->nth)) return p->err;
    return 0;
  }

  std::mutex mu_;
  std::optional<Plan> plans_[4];  // by Call, guarded by mu_
};

}  // namespace talvo::testing
