// Format inspection of a database directory: the `migrate inspect` and `migrate run` subcommands.
//
// The scan walks a directory as it finds it and reports, for every file that carries a format
// version, its kind and whether its format is the current one, an older or newer one, a legacy
// file without a header, an empty file (which holds no format at all: a collection's log after a
// clean close is one), or unreadable. It opens no engine and takes no lock: it reads the first
// 8 bytes of each file with a header, or the JSON of each blob metadata file (at most 1 MiB), so
// it runs beside an engine or server that has the directory open, and files that change during
// the walk are read as found. It is often pointed at a directory nobody has checked (a copy, an
// extracted backup), so it finishes on any directory: links are never followed into folders, and
// a FIFO, device or folder named like a versioned file is reported unreadable without being read.
//
// Every format the scan knows is at version 1 and no conversion exists, so `run` only validates:
// it never writes, renames or removes anything. Everything goes through the file gate; the scan
// keeps no state between calls. Used from the shell's one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/cli.h"
#include "util/fs.h"
#include "util/json.h"

namespace talvo::shell {

// The format version every kind of file is at today, but the write-ahead log (2, and 1 is read
// as it stands).
inline constexpr uint64_t kCurrentFormatVersion = 1;
// The most a blob metadata file is read of; a larger one is reported unreadable.
inline constexpr uint64_t kMaxBlobMetaBytes = uint64_t{1} << 20;

// The kinds of versioned file.
enum class FileKind : uint8_t { Wal, TxCommitLog, Btree, Index, BlobMeta, KeyCheck };

// The kind's name in all output: "wal", "tx-commit-log", "btree", "index", "blob-meta",
// "key-check".
std::string_view file_kind_name(FileKind kind);

// The verdict on one file.
struct FormatStatus {
  enum class State : uint8_t { Current, Older, Newer, Legacy, Empty, Unreadable };
  State state = State::Legacy;
  uint64_t version = 0;  // for Current, Older and Newer
  std::string message;   // for Unreadable

  // The version rule: from `oldest` to `current` (the versions this build reads as they stand)
  // is Current, below it Older, above it Newer.
  static FormatStatus of_version(uint64_t version, uint64_t oldest = kCurrentFormatVersion,
                                 uint64_t current = kCurrentFormatVersion);
  static FormatStatus legacy() { return {}; }
  static FormatStatus empty() { return {State::Empty, 0, {}}; }
  static FormatStatus unreadable(std::string message);

  // "current v1", "older v0", "newer v2", "legacy", "empty", "unreadable".
  std::string table_text() const;
  // {"current": 1}, {"older": 0}, {"newer": 2}, "legacy", "empty", {"unreadable": message}.
  JsonValue to_json() const;

  bool operator==(const FormatStatus&) const = default;
};

// One entry of a scan: the directory as given joined with the folders below it and the name.
struct FileReport {
  fs::Path path;
  FileKind kind;
  FormatStatus status;

  bool operator==(const FileReport&) const = default;
};

// Every versioned file under `dir`, sorted by path component by component (each compared as
// bytes), so the files of one folder stay together. Fails with the text users see: "data
// directory does not exist: DIR" when `dir` has no metadata, "read_dir D: <system message>" when
// a folder cannot be listed (`dir` being a file included), or the system's message naming the
// entry whose kind cannot be read. A single file that cannot be opened, read or parsed is no
// failure: it is reported `Unreadable`.
std::expected<std::vector<FileReport>, std::string> scan_data_dir(const fs::Path& dir);

// Appends the versioned files under `dir` (recursively, in listing order) to `out`. Fails as
// `scan_data_dir` does; `out` then holds what was found before the failure.
std::expected<void, std::string> walk_dir(const fs::Path& dir, std::vector<FileReport>& out);

// Whether one of the path's components is exactly "_blobs" (the given directory's own included).
bool in_blobs_dir(const fs::Path& path);

// The path as text: parts that are not valid UTF-8 become U+FFFD.
std::string path_text(const fs::Path& path);

// `inspect`'s output for `reports`, line breaks included: the table ("no format-versioned files
// found" for none), or the pretty JSON array of {"path", "kind", "status"} objects.
std::string inspect_table(const std::vector<FileReport>& reports);
std::string inspect_json(const std::vector<FileReport>& reports);

// The subcommands. Each prints its report or summary on standard output and its error, if any,
// as "Error: <text>" on standard error, and returns the exit status: `inspect` 0 whatever the
// statuses found; `run` 1 when a file is newer than this program reads or, without --dry-run,
// when older files are found; both 1 when the scan fails or standard output cannot be written.
// Control characters in what they print (a file name may hold terminal escape sequences) are
// shown escaped on a console and left as they are otherwise.
int migrate_inspect(const Inspect& args);
int migrate_run(const Run& args);

}  // namespace talvo::shell
