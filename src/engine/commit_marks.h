// Commit marks at the opening: which ids of the commit log the collections' logs show whole.
//
// A commit persists its id in the commit log while its logs flush, so a crash can leave an id in
// the commit log whose records reached only some of its logs. Each log a commit flushes ends its
// batch with a commit mark that says how many logs carry the commit's marks (storage/wal.h). The
// opening reads the marks of every log it is about to replay and takes out of the commit log each
// id whose marks are not all there, before any log is replayed or emptied; it then writes into
// those logs a mark that states every id left whole, so that an opening that stops half way (some
// logs already emptied) does not judge the same ids again on fewer marks.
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

// What the marks say of the commit log's ids.
struct CommitMarkVerdict {
  // Ids of the commit log above every settled id whose marks are found in fewer logs than they
  // name, ascending: their commit did not reach all its logs.
  std::vector<uint64_t> torn;
  bool marks_found = false;
};

// Judges `ids` by `marks` (of every log, in any order). An id with no mark at all is left as it
// is: its commit flushed no log (or was written before logs carried marks).
CommitMarkVerdict judge_commit_marks(const CommittedTxIds& ids, std::span<const WalMark> marks);

// The marks of the logs of the collections `names` in `data_dir`: each one's rotated logs and
// live log. With point-in-time recovery (`stamped`), a mark that the collection's replay
// checkpoint covers is left out, as its replay leaves out the records there. Fails when a log or
// a checkpoint cannot be read.
Result<std::vector<WalMark>> read_commit_marks(const fs::Path& data_dir,
                                               std::span<const std::string> names, bool stamped);

// Takes the torn ids out of `ids` and of the commit log, then appends a mark stating the highest
// id left to the live log of each collection of `names` (flushed; stamped by `gsn` when set).
// Does nothing when no mark was found. Fails with the commit log's or a log's error: the
// opening must then stop before anything is replayed.
Result<void> settle_commit_marks(const fs::Path& data_dir, std::span<const std::string> names,
                                 const EncryptionKeyPtr& key,
                                 const std::shared_ptr<GsnAllocator>& gsn, CommitLog& log,
                                 CommittedTxIds& ids);

}  // namespace talvo
