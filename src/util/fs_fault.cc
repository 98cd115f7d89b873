#include "util/fs_fault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace talvo::fs {

namespace {

// The bookkeeping bypasses the gate on purpose: it runs under mu_, and a gate `File` would call
// back into the FaultFs when it closes.

// A file's current content, or nothing when it cannot be read.
std::optional<std::string> read_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The content of the file behind `fd`, which may be open for writing only or already unlinked:
// reopening it through /proc reaches the same file either way.
std::optional<std::string> read_fd(int fd) {
  return read_path("/proc/self/fd/" + std::to_string(fd));
}

// Rewrites `path` with `content`. In place when `fresh` is false, so descriptors still open on
// the file see the reverted content; otherwise as a new file in place of whatever is there.
void restore(const std::string& path, const std::string& content, bool fresh) {
  if (fresh) ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::ftruncate(fd, 0) == 0) {
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n =
          ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}

std::string normal(const Path& p) {
  Path n = std::filesystem::absolute(p.empty() ? Path(".") : p).lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n.string();
}

std::string parent_of(const std::string& path) { return Path(path).parent_path().string(); }

// The hidden name under which a file that lost its name is kept for a power loss.
constexpr std::string_view kKeptPrefix = ".faultfs-kept-";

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

FaultFs::~FaultFs() {
  std::lock_guard lk(mu_);
  drop_kept(true);
}

void FaultFs::reset() {
  std::lock_guard lk(mu_);
  for (auto& p : plans_) p = Plan{};
  dead_ = false;
  tear_.reset();
  fsync_hook_ = nullptr;
  drop_kept(true);
  names_.clear();
  nodes_.clear();
  fds_.clear();
}

uint64_t FaultFs::count(Op op) const {
  std::lock_guard lk(mu_);
  return plans_[static_cast<int>(op)].calls;
}

void FaultFs::on_fsync(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  fsync_hook_ = std::move(hook);
}

void FaultFs::run_fsync_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    hook = fsync_hook_;
  }
  if (hook) hook();
}

int FaultFs::tick(Op op) {
  std::lock_guard lk(mu_);
  auto& p = plans_[static_cast<int>(op)];
  ++p.calls;
  if (dead_ && op != Op::List) return EIO;  // a listing reads, and reads go on working
  if (p.nth != 0 && (p.calls == p.nth || (p.from && p.calls > p.nth))) return p.err;
  return 0;
}

FaultFs::Name* FaultFs::name_of(const std::string& path) {
  struct stat st;
  bool present = ::lstat(path.c_str(), &st) == 0;
  if (present && !S_ISREG(st.st_mode)) return nullptr;  // folders and links are not modelled
  auto [it, added] = names_.try_emplace(path);
  Name& n = it->second;
  // Files changed behind the gate's back (a test writing directly) are taken as they are, as
  // if those changes were durable.
  auto adopt = [&](std::optional<NodeId> id) {
    if (n.durable == n.current) n.durable = id;
    n.current = id;
  };
  if (!present) {
    if (n.current) adopt(std::nullopt);
    return &n;
  }
  if (n.current) {
    const Node& node = nodes_[*n.current];
    if (node.dev == st.st_dev && node.ino == st.st_ino) return &n;
  }
  NodeId id = next_node_++;
  nodes_[id] = Node{.dirty = false,
                    .durable = {},
                    .changes = 0,
                    .durable_at = 0,
                    .dev = st.st_dev,
                    .ino = st.st_ino,
                    .shrinks = {}};
  if (added) n.durable = id;
  adopt(id);
  return &n;
}

std::optional<FaultFs::NodeId> FaultFs::node_of_fd(int fd) {
  if (auto it = fds_.find(fd); it != fds_.end()) {
    if (nodes_.contains(it->second)) return it->second;
    fds_.erase(it);
  }
  // A descriptor opened before this gate was installed, or before a power loss reset the
  // bookkeeping: find its file by name.
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t len = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (len <= 0) return std::nullopt;
  std::string path(buf, static_cast<size_t>(len));
  struct stat by_fd, by_name;
  if (::fstat(fd, &by_fd) != 0 || !S_ISREG(by_fd.st_mode)) return std::nullopt;
  if (::stat(path.c_str(), &by_name) != 0 || by_name.st_dev != by_fd.st_dev ||
      by_name.st_ino != by_fd.st_ino)
    return std::nullopt;  // unlinked or replaced meanwhile: nothing durable names it
  Name* n = name_of(normal(path));
  if (n == nullptr || !n->current) return std::nullopt;
  fds_[fd] = *n->current;
  return *n->current;
}

void FaultFs::remember(NodeId id, int fd, const std::string& path) {
  Node& node = nodes_[id];
  if (node.dirty) return;
  auto content = fd >= 0 ? read_fd(fd) : read_path(path);
  node.dirty = true;
  node.durable = content.value_or(std::string());
  node.durable_at = node.changes;
  node.shrinks.clear();
}

void FaultFs::detach(NodeId id, const std::string& path) {
  const bool named = std::any_of(names_.begin(), names_.end(),
                                 [&](const auto& entry) { return entry.second.durable == id; });
  if (!named) return;
  Node& node = nodes_[id];
  if (!node.dirty) {
    node.dirty = true;
    node.durable = read_path(path).value_or(std::string());
    node.durable_at = node.changes;
    node.shrinks.clear();
  }
  if (!kept_.contains(id)) {
    const std::string hidden = parent_of(path) + "/" + std::string(kKeptPrefix) + std::to_string(id);
    if (::link(path.c_str(), hidden.c_str()) == 0) kept_[id] = hidden;
  }
}

void FaultFs::drop_kept(bool all) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    const NodeId id = it->first;
    const bool named = std::any_of(names_.begin(), names_.end(),
                                   [&](const auto& entry) { return entry.second.durable == id; });
    if (all || !named) {
      ::unlink(it->second.c_str());
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
}

template <class F>
auto FaultFs::change(int fd, F&& op, std::optional<uint64_t> new_len) -> decltype(op()) {
  std::lock_guard lk(mu_);
  if (dead_) return fail(EngineError::io_errno(EIO));
  auto id = node_of_fd(fd);
  if (id) remember(*id, fd, {});
  auto r = op();
  if (id) {
    Node& node = nodes_[*id];
    ++node.changes;
    // Every length set is noted: the lowest one since the flush is where the file was cut, as
    // no write shortens a file.
    if (r && new_len) node.shrinks.emplace_back(node.changes, *new_len);
  }
  return r;
}

void FaultFs::simulate_power_loss() {
  std::lock_guard lk(mu_);
  power_loss();
}

void FaultFs::simulate_crash() {
  std::lock_guard lk(mu_);
  power_loss();
  dead_ = true;
}

void FaultFs::simulate_kill() {
  std::lock_guard lk(mu_);
  dead_ = true;
}

void FaultFs::tear_unflushed_writes(uint64_t seed) {
  std::lock_guard lk(mu_);
  tear_.emplace(seed);
}

std::string FaultFs::torn(const Node& node, const std::string& current) {
  uint64_t cut = UINT64_MAX;
  for (const auto& [change, len] : node.shrinks) cut = std::min(cut, len);
  if (cut >= node.durable.size()) return torn_writes(node.durable, current);
  // A shrink moves the file's end and writes no byte: the bytes it cut cannot come back as
  // zeros or in part. Either it never reached the disk (the file as flushed), or it did, and
  // what was written after it is torn over the flushed bytes it kept.
  if ((*tear_)() % 2 == 0) return node.durable;
  return torn_writes(node.durable.substr(0, cut), current);
}

std::string FaultFs::torn_writes(const std::string& durable, const std::string& current) {
  if (durable == current) return durable;
  std::mt19937_64& rng = *tear_;
  if (rng() % 2 == 0) {
    // Written back in file order up to somewhere past the last flushed byte that still holds.
    size_t same = 0;
    while (same < durable.size() && same < current.size() && durable[same] == current[same]) {
      ++same;
    }
    const size_t kept = same + rng() % (current.size() - same + 1);
    std::string out = current.substr(0, kept);
    if (durable.size() > kept) out.append(durable, kept, std::string::npos);
    return out;
  }
  constexpr size_t kPage = 4096;
  const size_t len = rng() % 2 == 0 ? durable.size() : current.size();
  std::string out(len, '\0');
  for (size_t at = 0; at < len; at += kPage) {
    const std::string& from = rng() % 2 == 0 ? durable : current;
    if (at < from.size())
      from.copy(out.data() + at, std::min({kPage, len - at, from.size() - at}), at);
  }
  return out;
}

void FaultFs::power_loss() {
  // What each durably named file holds on stable storage, read before anything is put back.
  std::map<NodeId, std::string> content;
  for (const auto& [path, n] : names_) {
    if (!n.durable || content.contains(*n.durable)) continue;
    const Node& node = nodes_[*n.durable];
    if (node.dirty) {
      std::optional<std::string> now;
      if (tear_) {
        for (const auto& [p, other] : names_) {
          if (other.current == n.durable) {
            now = read_path(p);
            break;
          }
        }
      }
      content[*n.durable] = now ? torn(node, *now) : node.durable;
      continue;
    }
    for (const auto& [p, other] : names_) {
      if (other.current == n.durable) {
        if (auto c = read_path(p)) content[*n.durable] = std::move(*c);
        break;
      }
    }
  }
  for (const auto& [path, n] : names_) {
    if (!n.durable) {
      if (n.current) ::unlink(path.c_str());
      continue;
    }
    auto c = content.find(*n.durable);
    if (c == content.end()) continue;
    if (n.current == n.durable) {
      if (nodes_[*n.durable].dirty) restore(path, c->second, false);
    } else if (auto k = kept_.find(*n.durable);
               k != kept_.end() && ::rename(k->second.c_str(), path.c_str()) == 0) {
      // The very file comes back under its name, then its flushed content.
      kept_.erase(k);
      restore(path, c->second, false);
    } else {
      restore(path, c->second, true);
    }
  }
  drop_kept(true);
  names_.clear();
  nodes_.clear();
  fds_.clear();
}

Result<File> FaultFs::open(const Path& path, OpenMode mode) {
  if (int e = tick(Op::Open)) return fail(errno_about(e, path));
  std::string p = normal(path);
  std::lock_guard lk(mu_);
  if (dead_) return fail(errno_about(EIO, path));
  Name* n = name_of(p);
  bool existed = n != nullptr && n->current.has_value();
  if (existed && mode == OpenMode::Truncate) remember(*n->current, -1, p);
  auto f = FileSystem::open(path, mode);
  if (!f || n == nullptr) return f;
  if (existed && mode == OpenMode::Truncate) {
    Node& node = nodes_[*n->current];
    ++node.changes;
    node.shrinks.emplace_back(node.changes, 0);
  }
  if (!existed) {
    // A new file: its name waits for a flush of the folder, its content for a flush of its own.
    struct stat st;
    if (::fstat(f->fd(), &st) != 0) return f;
    NodeId id = next_node_++;
    nodes_[id] = Node{.dirty = true,
                      .durable = {},
                      .changes = 0,
                      .durable_at = 0,
                      .dev = st.st_dev,
                      .ino = st.st_ino,
                      .shrinks = {}};
    n->current = id;
  }
  fds_[f->fd()] = *n->current;
  return f;
}

Result<void> FaultFs::close(int fd) {
  {
    std::lock_guard lk(mu_);
    fds_.erase(fd);
  }
  return FileSystem::close(fd);
}

Result<size_t> FaultFs::pwrite(int fd, const void* buf, size_t len, uint64_t offset) {
  if (int e = tick(Op::Write)) return fail(EngineError::io_errno(e));
  return change(fd, [&] { return FileSystem::pwrite(fd, buf, len, offset); });
}

Result<size_t> FaultFs::write(int fd, const void* buf, size_t len) {
  if (int e = tick(Op::Write)) return fail(EngineError::io_errno(e));
  return change(fd, [&] { return FileSystem::write(fd, buf, len); });
}

Result<void> FaultFs::truncate(int fd, uint64_t len) {
  if (int e = tick(Op::Truncate)) return fail(EngineError::io_errno(e));
  return change(
      fd, [&] { return FileSystem::truncate(fd, len); }, len);
}

Result<void> FaultFs::fsync(int fd, bool data_only) {
  if (int e = tick(Op::Fsync)) {
    // A planned failure still runs the hook: the flush is in flight until it fails.
    run_fsync_hook();
    return fail(EngineError::io_errno(e));
  }
  std::optional<NodeId> id;
  std::string covered;
  uint64_t changes = 0;
  {
    std::lock_guard lk(mu_);
    id = node_of_fd(fd);
    if (id && !nodes_[*id].dirty) id.reset();  // nothing pending
    if (id) {
      // What this flush makes durable: the file as it is now. Changes made from here on stay
      // pending, even those that reach the file before the flush returns.
      covered = read_fd(fd).value_or(std::string());
      changes = nodes_[*id].changes;
    }
  }
  run_fsync_hook();
  auto r = FileSystem::fsync(fd, data_only);
  std::lock_guard lk(mu_);
  if (dead_) return fail(EngineError::io_errno(EIO));
  if (r && id) {
    auto it = nodes_.find(*id);
    if (it != nodes_.end()) {
      Node& node = it->second;
      if (node.changes == changes) {
        node.dirty = false;
        node.durable.clear();
        node.durable_at = changes;
        node.shrinks.clear();
      } else if (changes > node.durable_at) {
        node.durable = std::move(covered);
        node.durable_at = changes;
        std::erase_if(node.shrinks, [&](const auto& s) { return s.first <= changes; });
      }
    }
  }
  return r;
}

Result<int> FaultFs::dup(int fd) {
  auto d = FileSystem::dup(fd);
  if (d) {
    std::lock_guard lk(mu_);
    if (auto id = node_of_fd(fd)) fds_[*d] = *id;
  }
  return d;
}

Result<bool> FaultFs::try_lock(int fd) {
  if (int e = tick(Op::Lock)) return fail(EngineError::io_errno(e));
  return FileSystem::try_lock(fd);
}

Result<std::vector<std::string>> FaultFs::list(const Path& dir) {
  if (int e = tick(Op::List)) return fail(errno_about(e, dir));
  auto names = FileSystem::list(dir);
  if (!names) return names;
  std::erase_if(*names, [](const std::string& n) { return n.starts_with(kKeptPrefix); });
  return names;
}

Result<void> FaultFs::rename(const Path& from, const Path& to) { return rename_as(from, to, true); }

Result<void> FaultFs::rename_no_replace(const Path& from, const Path& to) {
  return rename_as(from, to, false);
}

Result<void> FaultFs::rename_as(const Path& from, const Path& to, bool replace) {
  if (int e = tick(Op::Rename)) return fail(IoError::from_errno(e).about(rename_subject(from, to)));
  std::string f = normal(from);
  std::string t = normal(to);
  std::lock_guard lk(mu_);
  if (dead_) return fail(IoError::from_errno(EIO).about(rename_subject(from, to)));
  Name* nf = name_of(f);
  Name* nt = nf != nullptr ? name_of(t) : nullptr;  // map entries stay where they are
  // Without replacing, a file at `to` fails the rename and so keeps its name.
  if (replace && nf != nullptr && nt != nullptr && nt->current && nt->current != nf->current)
    detach(*nt->current, t);
  auto r = replace ? FileSystem::rename(from, to) : FileSystem::rename_no_replace(from, to);
  if (r && nf != nullptr && nt != nullptr && f != t) {
    nt->current = nf->current;
    nf->current = std::nullopt;
  }
  return r;
}

Result<void> FaultFs::remove(const Path& path) {
  if (int e = tick(Op::Remove)) return fail(errno_about(e, path));
  std::string p = normal(path);
  std::lock_guard lk(mu_);
  if (dead_) return fail(errno_about(EIO, path));
  Name* n = name_of(p);
  if (n != nullptr && n->current) detach(*n->current, p);
  auto r = FileSystem::remove(path);
  if (r && n != nullptr) n->current = std::nullopt;
  return r;
}

Result<void> FaultFs::sync_dir(const Path& dir) {
  if (int e = tick(Op::Fsync)) {
    run_fsync_hook();
    return fail(errno_about(e, dir.empty() ? Path(".") : dir));
  }
  std::string d = normal(dir);
  // The entries as they are when the flush starts; changes made while it runs stay pending.
  std::vector<std::pair<std::string, std::optional<NodeId>>> covered;
  {
    std::lock_guard lk(mu_);
    for (const auto& [path, n] : names_)
      if (n.current != n.durable && parent_of(path) == d) covered.emplace_back(path, n.current);
  }
  run_fsync_hook();
  auto r = FileSystem::sync_dir(dir);
  std::lock_guard lk(mu_);
  if (dead_) return fail(errno_about(EIO, dir.empty() ? Path(".") : dir));
  if (r) {
    for (auto& [path, id] : covered) {
      auto it = names_.find(path);
      if (it != names_.end() && (!id || nodes_.contains(*id))) it->second.durable = id;
    }
    drop_kept(false);
  }
  return r;
}

}  // namespace talvo::fs
