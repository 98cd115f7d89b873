#include "engine/commit_marks.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "collection/open_steps.h"
#include "util/file_error.h"

namespace talvo {

CommitMarkVerdict judge_commit_marks(const CommittedTxIds& ids, const CommitTraces& traces) {
  CommitMarkVerdict verdict;
  verdict.marks_found = !traces.marks.empty() || !traces.unmarked.empty();
  verdict.marks_found = verdict.marks_found || !traces.unordered_marks.empty();
  uint64_t settled = 0;
  // Per id: the logs its marks name (kCommitMarkRevoked once revoked), and how many were found.
  std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> found;
  // The ids whose marks come from logs that order their commits.
  std::unordered_set<uint64_t> ordered;
  // The first id an earlier opening cut, as its marks state.
  uint64_t first_torn = UINT64_MAX;
  const auto count = [&](const WalMark& m, bool in_order) {
    settled = std::max(settled, m.settled);
    // A version 1 log's mark of transaction 0 states a settled id only.
    if (in_order && m.tx_id == 0 && m.logs != 0) first_torn = std::min(first_torn, m.logs);
    if (m.tx_id == 0 || m.tx_id == kWalVoidTxId) return;
    auto& [logs, seen] = found[m.tx_id];
    logs = std::max(logs, m.logs);
    ++seen;
    if (in_order) ordered.insert(m.tx_id);
  };
  for (const WalMark& m : traces.marks) count(m, true);
  for (const WalMark& m : traces.unordered_marks) count(m, false);
  // The first commit above the settled id that did not reach all its logs: it and every commit
  // after it stay out.
  for (const auto& [id, counts] : found) {
    const auto [logs, seen] = counts;
    if (ordered.contains(id) && id > settled && (logs == kCommitMarkRevoked || seen < logs)) {
      first_torn = std::min(first_torn, id);
    }
  }
  for (uint64_t id : traces.unmarked) {
    if (id > settled) first_torn = std::min(first_torn, id);
  }
  const auto cut = [&](uint64_t id) { return id > settled && id >= first_torn; };
  for (uint64_t id : ids) {
    const auto it = found.find(id);
    const bool revoked = it != found.end() && it->second.first == kCommitMarkRevoked;
    const bool short_of_logs = it != found.end() && it->second.second < it->second.first;
    if (revoked || cut(id) || (id > settled && short_of_logs)) verdict.torn.push_back(id);
  }
  // A settled mark states that every commit up to its id finished whole: a checkpoint wrote it
  // before it emptied a log of that commit's marks, so the marks left need not all be found.
  // The commit log was flushed then and names the commit too, unless that was lost with it.
  for (const auto& [id, counts] : found) {
    const auto [logs, seen] = counts;
    const bool all_found = seen >= logs || id <= settled;
    if (!ids.contains(id) && logs != kCommitMarkRevoked && all_found && !cut(id)) {
      verdict.whole.push_back(id);
    }
  }
  std::sort(verdict.torn.begin(), verdict.torn.end());
  std::sort(verdict.whole.begin(), verdict.whole.end());
  if (first_torn != UINT64_MAX && first_torn > settled) verdict.cut_from = first_torn;
  return verdict;
}

Result<CommitTraces> read_commit_marks(const fs::Path& data_dir, std::span<const std::string> names,
                                       bool pitr) {
  CommitTraces out;
  for (const std::string& name : names) {
    const fs::Path live = data_dir / (name + ".wal");
    std::vector<fs::Path> logs;
    for (auto& [number, path] : wal_list_rotated(live)) logs.push_back(std::move(path));
    uint64_t checkpoint = 0;
    if (pitr || rotated_logs_left(live)) {
      auto read = read_replay_checkpoint(replay_checkpoint_path(data_dir, name));
      if (!read) return fail(read.error());
      checkpoint = read->value_or(0);
    }
    logs.push_back(live);
    const auto covered = [checkpoint](uint64_t gsn) { return gsn != 0 && gsn <= checkpoint; };
    for (const fs::Path& path : logs) {
      auto trace = wal_read_commit_trace(path);
      if (!trace) return fail(name_file(trace.error(), path));
      // An empty or headerless log holds no marks.
      auto& marks = trace->version == 1 ? out.unordered_marks : out.marks;
      for (const WalMark& m : trace->marks) {
        if (!covered(m.gsn)) marks.push_back(m);
      }
      if (trace->version < 2) continue;  // older logs did not mark every commit
      for (const auto& [id, gsn] : trace->unmarked) {
        if (!covered(gsn)) out.unmarked.push_back(id);
      }
    }
  }
  return out;
}

Result<void> settle_commit_marks(const fs::Path& data_dir, std::span<const std::string> names,
                                 const EncryptionKeyPtr& key,
                                 const std::shared_ptr<GsnAllocator>& gsn, CommitLog& log,
                                 CommittedTxIds& ids) {
  auto traces = read_commit_marks(data_dir, names, gsn != nullptr);
  if (!traces) return fail(traces.error());
  const CommitMarkVerdict verdict = judge_commit_marks(ids, *traces);
  if (!verdict.marks_found) return {};
  if (!verdict.torn.empty()) {
    if (auto r = commit_log_remove(log, verdict.torn); !r) return r;
    for (uint64_t id : verdict.torn) ids.erase(id);
  }
  if (!verdict.whole.empty()) {
    if (auto r = commit_log_append(log, verdict.whole); !r) return r;
    ids.insert(verdict.whole.begin(), verdict.whole.end());
  }
  if (ids.empty() && verdict.cut_from == 0) return {};
  const uint64_t settled = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
  const std::vector<WalOp> mark{WalOp::mark(0, verdict.cut_from, settled)};
  const std::vector<WalOp> settled_only{WalOp::mark(0, 0, settled)};
  for (const std::string& name : names) {
    auto wal = Wal::open(data_dir / (name + ".wal"), key);
    if (!wal) return fail(wal.error());
    // A log without a header holds no marks; it is replayed and emptied before anything else is
    // written to it.
    if (wal->header_state() == WalHeaderState::Legacy) continue;
    // Appended behind damage, the mark would never be read back.
    if (auto r = wal->cut_damaged_tail(); !r) return fail(name_file(r.error(), wal->path()));
    wal->set_allocator(gsn);
    // A version 1 log is replayed by its own rules: raised now, its commits would be read as
    // ordered ones, and what follows a commit not replayed would be lost.
    if (wal->version() == 1) {
      if (auto r = wal->append_marks_keeping_version(settled_only); !r) {
        return fail(name_file(r.error(), wal->path()));
      }
    } else if (auto r = wal->append_batch(mark, true); !r) {
      return fail(name_file(r.error(), wal->path()));
    }
  }
  return {};
}

}  // namespace talvo
