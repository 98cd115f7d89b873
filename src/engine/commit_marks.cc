#include "engine/commit_marks.h"

#include <algorithm>
#include <unordered_map>

#include "collection/open_steps.h"
#include "util/file_error.h"

namespace talvo {

CommitMarkVerdict judge_commit_marks(const CommittedTxIds& ids, std::span<const WalMark> marks) {
  CommitMarkVerdict verdict;
  verdict.marks_found = !marks.empty();
  uint64_t settled = 0;
  // Per id: the logs its marks name (kCommitMarkRevoked once revoked), and how many were found.
  std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> found;
  for (const WalMark& m : marks) {
    settled = std::max(settled, m.settled);
    if (m.tx_id == 0 || m.tx_id == kWalVoidTxId) continue;
    auto& [logs, seen] = found[m.tx_id];
    logs = std::max(logs, m.logs);
    ++seen;
  }
  for (const auto& [id, counts] : found) {
    const auto [logs, seen] = counts;
    const bool revoked = logs == kCommitMarkRevoked;
    if (ids.contains(id)) {
      if (revoked || (id > settled && seen < logs)) verdict.torn.push_back(id);
    } else if (!revoked && seen >= logs) {
      verdict.whole.push_back(id);
    }
  }
  std::sort(verdict.torn.begin(), verdict.torn.end());
  std::sort(verdict.whole.begin(), verdict.whole.end());
  return verdict;
}

Result<std::vector<WalMark>> read_commit_marks(const fs::Path& data_dir,
                                               std::span<const std::string> names) {
  std::vector<WalMark> out;
  for (const std::string& name : names) {
    auto read = read_replay_checkpoint(replay_checkpoint_path(data_dir, name));
    if (!read) return fail(read.error());
    const uint64_t checkpoint = read->value_or(0);
    const fs::Path live = data_dir / (name + ".wal");
    std::vector<fs::Path> logs;
    for (auto& [number, path] : wal_list_rotated(live)) logs.push_back(std::move(path));
    logs.push_back(live);
    for (const fs::Path& path : logs) {
      auto marks = wal_read_marks(path);
      if (!marks) return fail(name_file(marks.error(), path));
      for (const WalMark& m : *marks) {
        if (m.gsn != 0 && m.gsn <= checkpoint) continue;
        out.push_back(m);
      }
    }
  }
  return out;
}

Result<void> settle_commit_marks(const fs::Path& data_dir, std::span<const std::string> names,
                                 const EncryptionKeyPtr& key,
                                 const std::shared_ptr<GsnAllocator>& gsn, CommitLog& log,
                                 CommittedTxIds& ids) {
  auto marks = read_commit_marks(data_dir, names);
  if (!marks) return fail(marks.error());
  const CommitMarkVerdict verdict = judge_commit_marks(ids, *marks);
  if (!verdict.marks_found) return {};
  if (!verdict.torn.empty()) {
    if (auto r = commit_log_remove(log, verdict.torn); !r) return r;
    for (uint64_t id : verdict.torn) ids.erase(id);
  }
  if (!verdict.whole.empty()) {
    if (auto r = commit_log_append(log, verdict.whole); !r) return r;
    ids.insert(verdict.whole.begin(), verdict.whole.end());
  }
  if (ids.empty()) return {};
  const uint64_t settled = *std::max_element(ids.begin(), ids.end());
  const std::vector<WalOp> mark{WalOp::mark(0, 0, settled)};
  for (const std::string& name : names) {
    auto wal = Wal::open(data_dir / (name + ".wal"), key);
    if (!wal) return fail(wal.error());
    wal->set_allocator(gsn);
    if (auto r = wal->append_batch(mark, true); !r) return fail(name_file(r.error(), wal->path()));
  }
  return {};
}

}  // namespace talvo
