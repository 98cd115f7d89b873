// Commit marks at the opening: which commits the collections' logs show whole.
//
// A commit's id reaches the commit log once its logs are flushed, without a flush of its own, so a
// crash can leave a commit whose logs are all flushed but whose id the commit log lost, or (a
// power loss in the middle of a group's flushes) a commit that reached only some of its logs. Each
// log a commit writes ends its batch with a commit mark that says how many logs carry the
// commit's marks (storage/wal.h). The opening reads the marks of every log it is about to replay
// and judges the commits before any log is replayed or emptied:
// - a commit is whole when its marks are all found, or a settled mark covers it, and none
//   revokes it;
// - commits are replayed in the order they were applied up to the first one that is not whole:
//   a later commit may have read or overwritten what that one wrote (its logged documents carry
//   those values), so it is not replayed either. No commit after that point was acknowledged: a
//   commit is acknowledged only with every commit applied before it.
// It then takes out of the commit log each id not to replay and adds each whole one it lacks, and
// writes into those logs a mark that states every id held whole and the first id cut, so that an
// opening that stops half way (some logs already emptied) does not judge the same ids again on
// fewer marks. A mark of transaction 0 carries that cut in place of the number of logs.
//
// Logs of version 1 (written by the build before logs marked every commit) did not order the
// acknowledgements by commit: a commit there is judged by its own marks alone, and never cuts
// the commits after it. Such a log is read by those rules until it is replayed and emptied, so
// the opening adds to it only a mark that states the ids held whole (which version 1 read the
// same way) and leaves its version as it is.
//
// Plain functions of the folder and of values; they take no engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/commit_log.h"
#include "error.h"
#include "storage/crypto.h"
#include "storage/gsn.h"
#include "storage/wal.h"
#include "util/fs.h"

namespace talvo {

// The number of logs a revoking mark names: its commit failed, and no opening replays it.
inline constexpr uint64_t kCommitMarkRevoked = kWalMarkRevoked;

// What the logs to replay say of the commits: their marks, and the ids whose records a log that
// marks every commit (version 2) holds without their mark. `unordered_marks` are the marks of
// version 1 logs: they tell whether their own commit is whole, and cut nothing after it.
struct CommitTraces {
  std::vector<WalMark> marks;
  std::vector<uint64_t> unmarked;
  std::vector<WalMark> unordered_marks = {};
};

// What the marks say of the commit log's ids.
struct CommitMarkVerdict {
  // Ids of the commit log not to replay, ascending: a mark revokes them, or they lie above every
  // settled id and either did not reach all their logs (marks found in fewer logs than they name,
  // records without their mark) or follow one that did not.
  std::vector<uint64_t> torn;
  // Ids missing from the commit log whose marks are all found (or that a settled mark covers)
  // and none revokes, ascending, that follow no commit judged torn: their commit reached all its
  // logs before the commit log's write did.
  std::vector<uint64_t> whole;
  // The first id above every settled one not to replay (0: none). The opening writes it into the
  // logs with the settled id: once the marks that tore it are emptied with a log, the commits
  // after it must still stay out.
  uint64_t cut_from = 0;
  bool marks_found = false;
};

// Judges `ids` by `traces` (of every log, in any order). An id with no mark at all is left as it
// is unless it follows a torn commit: its commit wrote no log (or was written before logs carried
// marks).
CommitMarkVerdict judge_commit_marks(const CommittedTxIds& ids, const CommitTraces& traces);

// The traces of the logs of the collections `names` in `data_dir`: each one's rotated logs and
// live log. What the collection's replay checkpoint covers is left out: it belongs to commits an
// earlier session settled (ids start again at 1 in each session, so its marks must not count
// with this one's). The checkpoint is read where it counts, as the replay reads it: with
// point-in-time recovery on (`pitr`), or where rotated logs are left. Fails when a log or such a
// checkpoint cannot be read.
Result<CommitTraces> read_commit_marks(const fs::Path& data_dir, std::span<const std::string> names,
                                       bool pitr);

// Takes the torn ids out of `ids` and of the commit log and puts the whole ones into both
// (flushed), then appends a mark stating the highest id held and the cut to the live log of each
// collection of `names` (flushed; stamped by `gsn` when set), after cutting a damaged tail off
// that log (a copy of it kept) so that the mark is read back; a version 1 log gets the highest id
// only and keeps its version. Does nothing when no mark was found. Fails with the commit log's or a log's error: the opening must then stop before
// anything is replayed.
Result<void> settle_commit_marks(const fs::Path& data_dir, std::span<const std::string> names,
                                 const EncryptionKeyPtr& key,
                                 const std::shared_ptr<GsnAllocator>& gsn, CommitLog& log,
                                 CommittedTxIds& ids);

}  // namespace talvo
