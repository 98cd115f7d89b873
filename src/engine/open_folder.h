// The opening steps of a database folder that stand on their own (open_folder.cc): the folder's
// lock, the logs that need a replay, the refusal of the older layout, the blob search index, the
// listing of collection files and the end of drops cut short. `Engine::open` runs them in order;
// backup, key checks and the drop reuse some.
//
// Each is a plain function of the folder: it owns nothing beyond what it returns and takes no
// engine lock, so it may run on any thread. Failures are the file gate's `Io` errors, as each
// states.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "storage/crypto.h"
#include "text/blob_search.h"
#include "util/fs.h"

namespace talvo {

// The lock file in the database folder. An engine holds an exclusive advisory lock on it from
// the start of its opening to the end of its release; no collection is ever named after it.
inline constexpr char kLockFileName[] = "_lock";

// Opens (creating when missing) "<data_dir>/_lock" and takes its lock without waiting; the lock
// lasts as long as the returned file and goes with the process. Fails with the `Io` variant: kind
// WouldBlock and a message naming the folder when another process or another open in this one
// holds it, or the error of opening or locking the file.
Result<fs::File> lock_database_folder(const fs::Path& data_dir);

// The names of the collections whose live log holds more than its 8-byte header or that have
// rotated log files, in ascending byte order, each once. A stem that cannot name a collection is
// skipped with one "[talvo] " line. Never fails: an unreadable folder gives an empty list.
std::vector<std::string> wal_collection_names(const fs::Path& data_dir);

// Refuses non-empty "<stem>.dat" files that have no "<stem>.btree" beside them (the older layout,
// which this engine cannot read), unless TALVO_ALLOW_LEGACY_DAT is exactly "1". Fails with the
// `Io` variant: the listing's error, or the legacy message naming the stems.
Result<void> check_legacy_dat(const fs::Path& data_dir);

// The blob search index under "<data_dir>/_fts": "index.mtidx" when it opens (a leftover
// "index.json" is then removed), else the older "index.json", which is written out as
// "index.mtidx" when it holds documents. A corrupt "index.json" is set aside as
// "index.json.corrupt" with one "[fts] " line. Fails with the `Io` variant when "_fts" cannot be
// made or an existing "index.json" cannot be read. `needs_rebuild` (optional) is set when no
// index file could be used although objects may exist (no usable "index.mtidx", no legacy file).
Result<BlobTextIndex> load_blob_text_index(const fs::Path& data_dir, EncryptionKeyPtr key,
                                           bool* needs_rebuild = nullptr);

// The stems of the entries of `dir` whose extension is "wal", "dat", "bdat" or "btree", unordered,
// but those with a drop marker. A folder that does not exist gives an empty list; fails with the
// `Io` variant when it cannot be listed.
Result<std::vector<std::string>> list_collection_files(const fs::Path& dir);

// A drop removes a dozen files one by one, and a failing call or a crash can stop it after any of
// them: with its log gone and its record file left, a collection would come back with part of its
// documents. So a drop first makes "<name>.dropping" durable, and removes it only after every
// other file of the collection is gone for good: a marked collection is dropped, whatever is left
// of it. The listing skips it, and its next use or the next open finishes the removal.
inline constexpr std::string_view kDropMarkerExtension = "dropping";

// Makes the drop marker of collection `name` durable in `dir`. On failure the marker is taken
// away again where that can be done (the collection then stays as it was) and the error is the
// file gate's `Io` error.
Result<void> mark_dropped(const fs::Path& dir, std::string_view name);

// Finishes the drop of collection `name` when its marker is in `dir`: removes every other file of
// the collection, flushes the folder, then removes the marker and flushes the folder again.
// Nothing to do without a marker. Fails with the `Io` variant of the first call that failed; the
// marker then stays, and the drop is finished at a later call.
Result<void> finish_drop(const fs::Path& dir, std::string_view name);

// Finishes every drop whose marker is in `dir` (an opening runs it before it reads any
// collection). Fails as `finish_drop` does, or when `dir` cannot be listed.
Result<void> finish_interrupted_drops(const fs::Path& dir);

}  // namespace talvo
