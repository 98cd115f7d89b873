// FaultFs: a file gate for tests that fails chosen operations and simulates a power loss.
//
// Install with `fs::install(std::make_shared<FaultFs>())`. It forwards to the POSIX gate and
// records, for every file changed since its last flush, the content it had at that flush. A
// simulated power loss puts every such file back to that content (or removes it when it did not
// exist then), which is what stable storage would hold after a crash. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/fs.h"

namespace talvo::fs {

class FaultFs : public FileSystem {
 public:
  enum class Op : uint8_t { Open, Write, Fsync, Rename, Truncate, Remove };

  // The `n`th call (1-based, counted from now) of `op` fails with `err` (errno). Write covers
  // positioned and plain writes; Fsync covers file and folder flushes.
  void fail_nth(Op op, uint64_t n, int err);
  // Every call of `op` from the `n`th on fails with `err`.
  void fail_from(Op op, uint64_t n, int err);
  // Forgets all planned failures.
  void clear_failures();
  // Calls of `op` seen so far.
  uint64_t count(Op op) const;
  // Reverts every file changed since its last flush to its content at that flush.
  void simulate_power_loss();

  Result<File> open(const Path& path, OpenMode mode) override;
  Result<void> close(int fd) override;
  Result<size_t> pwrite(int fd, const void* buf, size_t len, uint64_t offset) override;
  Result<size_t> write(int fd, const void* buf, size_t len) override;
  Result<void> truncate(int fd, uint64_t len) override;
  Result<void> fsync(int fd, bool data_only) override;
  Result<int> dup(int fd) override;
  Result<void> rename(const Path& from, const Path& to) override;
  Result<void> remove(const Path& path) override;
  Result<void> sync_dir(const Path& dir) override;

 private:
  struct Plan {
    uint64_t calls = 0;
    uint64_t nth = 0;  // 0: none
    bool from = false;
    int err = 0;
  };
  // Counts the call and returns the errno to fail with, or 0.
  int tick(Op op);
  // Notes the durable content of `path` before its first unflushed change.
  void remember(const std::string& path);
  std::string path_of(int fd);

  mutable std::mutex mu_;
  Plan plans_[6];
  std::map<int, std::string> fd_paths_;
  // Path -> content at its last flush (nothing: the file did not exist then).
  std::map<std::string, std::optional<std::string>> unsynced_;
};

}  // namespace talvo::fs
