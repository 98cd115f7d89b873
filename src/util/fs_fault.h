// FaultFs: a file gate for tests that fails chosen operations and simulates a power loss.
//
// Install with `fs::install(std::make_shared<FaultFs>())`. It forwards to the POSIX gate and
// models what stable storage holds:
// - a file's content is durable as of its last flush (`fsync` of any descriptor on it); a write
//   or length change that starts while a flush is in flight stays pending;
// - a folder's entries are durable as of the last `sync_dir` of that folder: creating a file,
//   renaming one and removing one are pending until then, however often the file itself was
//   flushed.
// A simulated power loss puts every file and name back to that durable state: a file created
// since its folder's last flush vanishes, a rename is undone (both names get back the file they
// held, each with its flushed content), a removed file comes back with its flushed content (a
// file that lost its name meanwhile is kept under a hidden name in its folder, which listings
// leave out, so that it comes back as the same file of the system, inode and all), and
// unflushed bytes are dropped (or, once `tear_unflushed_writes` is asked for, partly kept).
// Descriptors opened before the install are found through the operating system and tracked like
// the others. Folders themselves (their creation and removal) are not modelled. Failures it makes
// name their path the way the POSIX gate's do. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "util/fs.h"

namespace talvo::fs {

class FaultFs : public FileSystem {
 public:
  enum class Op : uint8_t { Open, Write, Fsync, Rename, Truncate, Remove, Lock, List };

  FaultFs() = default;
  // Removes the hidden names of the files it still keeps.
  ~FaultFs() override;

  // The `n`th call (1-based, counted from now) of `op` fails with `err` (errno). Write covers
  // positioned and plain writes; Fsync covers file and folder flushes.
  void fail_nth(Op op, uint64_t n, int err);
  // Every call of `op` from the `n`th on fails with `err`.
  void fail_from(Op op, uint64_t n, int err);
  // Forgets all planned failures.
  void clear_failures();
  // Makes this gate as good as a new one: no planned failure, every count 0, no hook, no loss or
  // kill in force, no tearing, and every file taken as durable as it is now. For a program that
  // runs many cases one after the other: a gate once installed is kept for the life of the
  // process, and a fresh one for each case would keep what each learnt of its files. Call it
  // while no other thread uses the gate.
  void reset();
  // Calls of `op` seen so far.
  uint64_t count(Op op) const;
  // Runs `hook` inside every flush of a file or a folder, after the flush has noted what it
  // covers and before it reaches the disk, or before a planned failure is returned (nullptr
  // removes it). Lets a test land a write while a flush is in flight, or crash there.
  void on_fsync(std::function<void()> hook);
  // Puts every file and folder entry back to its durable state (see above) and forgets all
  // pending changes.
  void simulate_power_loss();
  // From the next power loss on, a file with unflushed changes keeps part of them, as a disk
  // that lost power in the middle of writing back: a prefix of them in file order (the file as
  // flushed, then its current bytes up to a random length), or random 4 KiB pages of the current
  // content over the flushed one, in a length of either, with zeros where neither has bytes.
  // A file shrunk since its flush (a length change or an open that empties it) is torn around the
  // shrink, which moves its end and writes no byte: either the shrink never reached the disk (the
  // file as flushed) or it did, and what followed it is torn over the flushed bytes it kept; the
  // bytes it cut never come back in part. Which part is kept comes from a generator seeded with
  // `seed`, so the same state torn with the same seed gives the same files. Folder entries are
  // not torn: an unflushed creation, rename or removal is still undone whole.
  void tear_unflushed_writes(uint64_t seed);
  // A power loss that takes the process down with it: from now on every call that could change a
  // file or report one durable fails with EIO, including calls already under way, so nothing
  // written after the loss reaches the disk. Reads go on working. Install another gate to go on.
  void simulate_crash();
  // The process is killed, the machine stays up: what was written stays, flushed or not, and
  // from now on every call that could change a file fails with EIO, as `simulate_crash` does.
  // Followed by `simulate_power_loss` once the threads that used the files are done, it is a
  // crash whose files are put back only then (reverted under a running thread, a mapped file
  // would fault it).
  void simulate_kill();

  Result<File> open(const Path& path, OpenMode mode) override;
  Result<void> close(int fd) override;
  Result<size_t> pwrite(int fd, const void* buf, size_t len, uint64_t offset) override;
  Result<size_t> write(int fd, const void* buf, size_t len) override;
  Result<void> truncate(int fd, uint64_t len) override;
  Result<void> fsync(int fd, bool data_only) override;
  Result<int> dup(int fd) override;
  // Passed through (a lock changes no file), unless a failure is planned for Lock.
  Result<bool> try_lock(int fd) override;
  Result<void> rename(const Path& from, const Path& to) override;
  // Counted and failed as a rename.
  Result<void> rename_no_replace(const Path& from, const Path& to) override;
  Result<void> remove(const Path& path) override;
  Result<void> sync_dir(const Path& dir) override;
  // Passed through (a listing changes nothing), unless a failure is planned for List; the
  // names of files kept for a power loss are left out.
  Result<std::vector<std::string>> list(const Path& dir) override;

 private:
  struct Plan {
    uint64_t calls = 0;
    uint64_t nth = 0;  // 0: none
    bool from = false;
    int err = 0;
  };
  using NodeId = uint64_t;
  // One file (an inode): its content as of its last flush while it has unflushed changes.
  struct Node {
    bool dirty = false;
    std::string durable;
    // Counts the changes made to the file, so a flush can tell whether one raced it.
    uint64_t changes = 0;
    // The count of changes the durable content reflects: flushes that finish out of order
    // never move it back.
    uint64_t durable_at = 0;
    // Which file of the operating system it is, to notice a file replaced behind the gate.
    uint64_t dev = 0;
    uint64_t ino = 0;
    // The lengths set since the durable content, each as (its number among the changes, the
    // length): the lowest is where the file was cut, and a torn power loss keeps the file as
    // flushed or cuts it there first.
    std::vector<std::pair<uint64_t, uint64_t>> shrinks;
  };
  // A folder entry touched since its folder's last flush: the file it names now and the one it
  // names on stable storage (nothing: no such entry).
  struct Name {
    std::optional<NodeId> current;
    std::optional<NodeId> durable;
  };

  // A rename, replacing what is at `to` or not.
  Result<void> rename_as(const Path& from, const Path& to, bool replace);
  // Counts the call and returns the errno to fail with, or 0.
  int tick(Op op);
  // Runs the `on_fsync` hook, if any, outside mu_ (a copy taken under it).
  void run_fsync_hook();

  // The following run with mu_ held.
  void power_loss();
  // What a torn write-back leaves of a file flushed as `node.durable` and holding `current` now.
  std::string torn(const Node& node, const std::string& current);
  // The same for a file that was not shrunk since its flush.
  std::string torn_writes(const std::string& durable, const std::string& current);
  // The entry `path` names (nullptr for a folder), brought up to date with the disk.
  Name* name_of(const std::string& path);
  std::optional<NodeId> node_of_fd(int fd);
  // Notes the flushed content of `id` before its first unflushed change; `fd` or, when it is
  // negative, `path` reads the current content.
  void remember(NodeId id, int fd, const std::string& path);
  // Keeps the content of a file that is about to lose its last name while a durable entry still
  // names it, and the file itself under a hidden name, so a power loss can bring it back.
  void detach(NodeId id, const std::string& path);
  // Removes the hidden names of kept files that no durable entry names any more (`all`: every
  // one).
  void drop_kept(bool all);
  // A write-like change through `fd`: notes it, then runs `op` (the system call) under mu_ so a
  // concurrent flush sees the change either whole or not at all. With `new_len`, the change sets
  // the file's length, which is noted among the shrinks.
  template <class F>
  auto change(int fd, F&& op, std::optional<uint64_t> new_len = std::nullopt) -> decltype(op());

  mutable std::mutex mu_;
  bool dead_ = false;
  std::optional<std::mt19937_64> tear_;
  Plan plans_[8];
  std::function<void()> fsync_hook_;
  NodeId next_node_ = 1;
  std::map<NodeId, Node> nodes_;
  std::map<std::string, Name> names_;
  std::map<int, NodeId> fds_;
  // Files that lost their last name while a durable entry still names them, under a hidden name.
  std::map<NodeId, std::string> kept_;
};

}  // namespace talvo::fs
