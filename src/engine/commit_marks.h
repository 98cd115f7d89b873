// Commit marks at the opening: which commits the collections' logs show whole.
//
// A commit writes its id into the commit log while its logs flush, and waits for the logs alone,
// so a crash can leave an id in the commit log whose records reached only some of its logs, or a
// commit whose logs are all flushed but whose id the commit log lost. Each log a commit flushes
// ends its batch with a commit mark that says how many logs carry the commit's marks
// (storage/wal.h). The opening reads the marks of every log it is about to replay, takes out of
// the commit log each id whose marks are not all there and adds each id whose marks are, before
// any log is replayed or emptied; it then writes into those logs a mark that states every id held
// whole, so that an opening that stops half way (some logs already emptied) does not judge the
// same ids again on fewer marks.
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
inline constexpr uint64_t kCommitMarkRevoked = UINT64_MAX;

// What the marks say of the commit log's ids.
struct CommitMarkVerdict {
  // Ids of the commit log that a mark revokes, or that lie above every settled id and whose
  // marks are found in fewer logs than they name, ascending: their commit did not reach all its
  // logs.
  std::vector<uint64_t> torn;
  // Ids missing from the commit log whose marks are all found and none revokes, ascending: their
  // commit reached all its logs before the commit log's write did.
  std::vector<uint64_t> whole;
  bool marks_found = false;
};

// Judges `ids` by `marks` (of every log, in any order). An id with no mark at all is left as it
// is: its commit flushed no log (or was written before logs carried marks).
CommitMarkVerdict judge_commit_marks(const CommittedTxIds& ids, std::span<const WalMark> marks);

// The marks of the logs of the collections `names` in `data_dir`: each one's rotated logs and
// live log. A mark that the collection's replay checkpoint covers is left out, whether or not
// point-in-time recovery is on now: it belongs to a commit an earlier session settled (ids start
// again at 1 in each session, so its marks must not count with this one's). Fails when a log or
// a checkpoint cannot be read.
Result<std::vector<WalMark>> read_commit_marks(const fs::Path& data_dir,
                                               std::span<const std::string> names);

// Takes the torn ids out of `ids` and of the commit log and puts the whole ones into both
// (flushed), then appends a mark stating the highest id held to the live log of each collection
// of `names` (flushed; stamped by `gsn` when set). Does nothing when no mark was found. Fails
// with the commit log's or a log's error: the opening must then stop before anything is
// replayed.
Result<void> settle_commit_marks(const fs::Path& data_dir, std::span<const std::string> names,
                                 const EncryptionKeyPtr& key,
                                 const std::shared_ptr<GsnAllocator>& gsn, CommitLog& log,
                                 CommittedTxIds& ids);

}  // namespace talvo
