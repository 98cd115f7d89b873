// Backup: a copy of the whole database directory as one gzip-compressed tar archive.
//
// `backup_to_tar_gz` opens every collection that has files, writes their index files and, with
// point-in-time recovery on, the marker `base.meta` (the sequence number and wall clock the
// backup stands for), then writes every regular file under the directory into a new archive:
// one gzip member (deflate level 6, no name, time 0, system 255) holding a tar archive with GNU
// headers (long names in GNU long-name entries), each entry named by its path relative to the
// directory with "/" between components, and ending with two zero records. Every folder below the
// directory has its own entry ahead of its contents, so empty ones come back at a restore. Names
// with the extension "tmp" (files and folders), symbolic links and other entries that are
// neither files nor folders are left out; links are never followed, so nothing outside the
// directory is read. The archive is written under a temporary name beside the output
// ("<output>.<pid>-<n>.tmp"), flushed to stable storage, renamed to the output and its folder
// flushed before the backup reports success: a backup that fails or is killed never leaves a cut
// archive at the output path (a killed one may leave its temporary file).
//
// Concurrency: the backup holds the engine's write gate exclusively from the index files to the
// end of the archive, once no commit that already applied its writes is still unfinished: writes
// and commits wait for it, finds go on, and the archive holds every transaction whole or not at
// all. While the archive is written, collections are not opened, created or dropped either. The
// caller must not hold the write gate. Any thread may run a backup; two backups run one after the
// other.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "error.h"
#include "util/fs.h"

namespace talvo {

// The outcome of a backup.
struct BackupInfo {
  // The output path as given, as text (invalid UTF-8 replaced).
  std::string path;
  // The size of the finished archive file, as the file system reports it.
  uint64_t size_bytes = 0;
  // The number of open collections when their index files were written.
  uint64_t collections = 0;
};

// The name of the marker file written into the database directory with point-in-time recovery on.
inline constexpr char kBaseMetaFileName[] = "base.meta";

// Writes the backup of `engine`'s directory to the new file `output`, creating its missing
// parent folders. `output` may lie inside the directory: the archive leaves itself out.
// Fails, always with the `Backup` variant, with:
// - "no output path given (the path is empty)" for an empty `output` (nothing is done);
// - "output path already exists: <path>" when anything is at `output`, a dangling symbolic link
//   included, before the backup starts or when it is about to take the name (nothing is written,
//   not even through the link);
// - "cannot write <path>: <error>" with the error's own display text for every other failure:
//   the parent folder cannot be created, a collection does not open (nothing is written then),
//   `base.meta` cannot be written, the temporary file cannot be created, written, flushed,
//   measured or renamed, a folder under the directory cannot be listed or a file read, or the
//   output's folder cannot be flushed.
// Whatever fails, nothing is left at `output` and the temporary file is removed.
Result<BackupInfo> backup_to_tar_gz(Engine& engine, const fs::Path& output);

}  // namespace talvo
