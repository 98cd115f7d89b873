/*
 * Scans a data directory and judges each recognized file by its name and its leading bytes, or by
 * its JSON for blob metadata, then prints the findings or sums them up. Both commands start from
 * `scan_data_dir`: `walk_dir` recurses, `kind_of` picks the kind, `header_status` or
 * `blob_meta_status` gives the status, and the reports are sorted. A file that cannot be read
 * still yields a report, with the reason in its status, while a folder that cannot be listed ends
 * the whole scan. Nothing here writes to the scanned directory. The results of `emit` and
 * `fail_with` become the exit status.
 */
#include "shell/migrate.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "engine/key_check.h"
#include "shell/console.h"
#include "shell/display.h"
#include "storage/wal.h"
#include "util/bytes.h"
#include "util/utf8.h"

namespace talvo::shell {

namespace {

// How much of a file with a header the scan reads: the magic and the widest version field.
constexpr size_t kHeaderBytes = 8;

// The system's text of a gate failure, with the path it names when `with_subject`.
std::string system_message(const EngineError& e, bool with_subject) {
  if (const auto* io = e.get_if<EngineError::Io>()) {
    return with_subject ? io->error.display() : io->error.detail();
  }
  return e.display();
}

// The first match wins, so the order matters: "_tx_commit_log.wal" is a Wal, not a TxCommitLog.
// The ".wal." test catches names with something after the suffix, such as "users.wal.3". A name
// that matches nothing is left out of the reports.
std::optional<FileKind> kind_of(std::string_view name, const fs::Path& path) {
  if (name.ends_with(".wal") || name.find(".wal.") != std::string_view::npos) {
    return FileKind::Wal;
  }
  if (name.starts_with("_tx_commit_log")) return FileKind::TxCommitLog;
  if (name == kKeyCheckFileName) return FileKind::KeyCheck;
  if (name.ends_with(".btree")) return FileKind::Btree;
  if (name.ends_with(".fidx") || name.ends_with(".cidx")) return FileKind::Index;
  if (name.ends_with(".meta") && in_blobs_dir(path)) return FileKind::BlobMeta;
  return std::nullopt;
}

// `header_status` compares the result with exactly four bytes, so a magic of another length would
// never match. BlobMeta has none, because `walk_dir` sends that kind to `blob_meta_status`.
std::string_view magic_of(FileKind kind) {
  switch (kind) {
    case FileKind::Wal: return "TLWA";
    case FileKind::TxCommitLog: return "TLTX";
    case FileKind::Btree: return "TLBT";
    case FileKind::Index: return "TLIX";
    case FileKind::KeyCheck: return kKeyCheckMagic;
    case FileKind::BlobMeta: break;
  }
  return {};
}

// Opens a file the scan found, without waiting on a FIFO or device and only when it is a
// regular file (a link to one included): anything else is unreadable, and is never read.
std::expected<fs::File, FormatStatus> open_regular(const fs::Path& path) {
  auto f = fs::open(path, fs::OpenMode::ReadNonBlocking);
  // The path is left out of the message because the file's report carries it already.
  if (!f) return std::unexpected(FormatStatus::unreadable(system_message(f.error(), false)));
  auto regular = f->is_regular();
  if (!regular) {
    return std::unexpected(FormatStatus::unreadable(system_message(regular.error(), false)));
  }
  // Checked on the opened file rather than on its path, so the answer holds for the very file that
  // is read next.
  if (!*regular) return std::unexpected(FormatStatus::unreadable("not a regular file"));
  return std::move(*f);
}

// Reads from `offset` until `buf` is full or the file ends; the count read.
std::expected<size_t, FormatStatus> read_prefix(const fs::File& f, uint64_t offset,
                                                std::span<std::byte> buf) {
  // One read may return fewer bytes than asked for, hence the loop. A count below the buffer's
  // size therefore means the file ended, which both callers rely on.
  size_t got = 0;
  while (got < buf.size()) {
    auto n = f.read_at(offset + got, buf.subspan(got));
    if (!n) return std::unexpected(FormatStatus::unreadable(system_message(n.error(), false)));
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

FormatStatus header_status(const fs::Path& path, FileKind kind) {
  auto f = open_regular(path);
  if (!f) return std::move(f.error());
  std::array<std::byte, kHeaderBytes> head{};
  auto got = read_prefix(*f, 0, head);
  if (!got) return std::move(got.error());
  if (*got == 0) return FormatStatus::empty();
  // One to seven bytes cannot hold the full prefix, so the file counts as legacy without a look at
  // its magic.
  if (*got < kHeaderBytes) return FormatStatus::legacy();
  const char* p = reinterpret_cast<const char*>(head.data());
  if (std::string_view(p, 4) != magic_of(kind)) return FormatStatus::legacy();
  // The version starts at byte 4, little-endian, and is 32 bits wide for an index but 16 bits for
  // the other kinds. With the bytes 02 00 01 00 there, an index reads 65538 and a btree reads 2;
  // the wrong width would take in bytes that are not part of the version.
  const uint64_t version =
      kind == FileKind::Index ? uint64_t{load_le<uint32_t>(p + 4)} : load_le<uint16_t>(p + 4);
  // A log has a range of accepted versions: both bounds and whatever lies between them are
  // reported as current.
  if (kind == FileKind::Wal) {
    return FormatStatus::of_version(version, kWalOldestVersion, kWalRecycledVersion);
  }
  return FormatStatus::of_version(version);
}

FormatStatus blob_meta_status(const fs::Path& path) {
  auto f = open_regular(path);
  if (!f) return std::move(f.error());
  // One byte past the limit tells a file at the limit from a larger one, without reading more.
  // The buffer starts at the file's size (only a hint: the file may change meanwhile) and grows
  // while the file goes on.
  const size_t limit = kMaxBlobMetaBytes + 1;
  auto size = f->size();
  // The extra byte lets an unchanged file finish in one pass: 300 bytes go into a buffer of 301,
  // and the short read shows the end. When the size is unknown, 4096 is the starting point.
  std::string text(size ? std::clamp<uint64_t>(*size + 1, 1, limit) : 4096, '\0');
  size_t got = 0;
  for (;;) {
    auto n = read_prefix(*f, got, std::as_writable_bytes(std::span(text).subspan(got)));
    if (!n) return std::move(n.error());
    got += *n;
    // Room left in the buffer means the file ended. A buffer full at the limit means the file is
    // too large, which the check after the loop reports.
    if (got < text.size() || text.size() == limit) break;
    // Doubling always makes progress since the buffer has at least one byte, and the next read
    // continues at `got`, keeping what was read.
    text.resize(std::min(limit, text.size() * 2));
  }
  if (got > kMaxBlobMetaBytes) return FormatStatus::unreadable("file larger than 1 MiB");
  if (got == 0) return FormatStatus::empty();
  // Cuts the unused zero bytes off the end, which would otherwise be parsed as part of the JSON.
  text.resize(got);
  auto value = parse_json_raw(text);
  if (!value) return FormatStatus::unreadable("invalid JSON: " + value.error().display());
  const JsonValue* version = value->get("format_version");
  if (version == nullptr) return FormatStatus::legacy();
  // "-0" reads as 0 for as_u64, but is no non-negative integer as written.
  if (version->is_number()) {
    const NumberString text = version->number_text();
    if (text.view().starts_with('-')) return FormatStatus::legacy();
  }
  auto v = version->as_u64();
  // A version that does not read as an unsigned integer makes the file legacy; unreadable is kept
  // for failed reads, oversized files and invalid JSON.
  return v ? FormatStatus::of_version(*v) : FormatStatus::legacy();
}

// Orders by whole components, not by the path's text, so a folder's files stay together: "a/z"
// comes before "a.b/c", although '.' sorts before '/' as a byte.
bool path_less(const fs::Path& a, const fs::Path& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::Path& x, const fs::Path& y) { return x.native() < y.native(); });
}

// Whether a stream is a terminal, so that control characters in paths are shown escaped.
bool stdout_console() { return process_display_mode().console; }
bool stderr_console() { return ::isatty(STDERR_FILENO) == 1; }

// "Error: <text>" on standard error.
int fail_with(std::string_view text) {
  std::string line = fmt::format("Error: {}", text);
  (void)print_err(stderr_console() ? escape_terminal_controls(line) : line);
  return 1;
}

// Writes `text` to standard output; on failure reports the system's message and returns 1.
int emit(std::string_view text) {
  const bool written =
      stdout_console() ? write_out(escape_terminal_controls(text)) : write_out(text);
  if (written) return 0;
  // Read before any other call can change errno. EIO stands in when the failed write left no code,
  // so the message never describes a success.
  const int code = errno != 0 ? errno : EIO;
  return fail_with(IoError::from_errno(code).display());
}

// "  <path> (<kind>)": one file in `run`'s messages.
std::string file_line(const FileReport& r) {
  return fmt::format("  {} ({})", path_text(r.path), file_kind_name(r.kind));
}

}  // namespace

std::string_view file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::Wal: return "wal";
    case FileKind::TxCommitLog: return "tx-commit-log";
    case FileKind::Btree: return "btree";
    case FileKind::Index: return "index";
    case FileKind::BlobMeta: return "blob-meta";
    case FileKind::KeyCheck: return "key-check";
  }
  return "unknown";
}

// Both bounds are inclusive: with oldest 2 and current 4, version 1 is older, 2 to 4 are current
// and 5 is newer.
FormatStatus FormatStatus::of_version(uint64_t version, uint64_t oldest, uint64_t current) {
  FormatStatus s;
  s.version = version;
  if (version >= oldest && version <= current) {
    s.state = State::Current;
  } else if (version < oldest) {
    s.state = State::Older;
  } else {
    s.state = State::Newer;
  }
  return s;
}

FormatStatus FormatStatus::unreadable(std::string message) {
  FormatStatus s;
  s.state = State::Unreadable;
  s.message = std::move(message);
  return s;
}

// The reason for an unreadable file is left out to keep the column short; `to_json` gives it.
std::string FormatStatus::table_text() const {
  switch (state) {
    case State::Current: return fmt::format("current v{}", version);
    case State::Older: return fmt::format("older v{}", version);
    case State::Newer: return fmt::format("newer v{}", version);
    case State::Legacy: return "legacy";
    case State::Empty: return "empty";
    case State::Unreadable: return "unreadable";
  }
  return {};
}

// States with a detail become an object with one member, such as {"current": 2}, and the others a
// bare string, so a reader of the JSON must accept both shapes.
JsonValue FormatStatus::to_json() const {
  JsonObject o;
  switch (state) {
    case State::Current: o.push_back_unchecked("current", JsonValue(version)); break;
    case State::Older: o.push_back_unchecked("older", JsonValue(version)); break;
    case State::Newer: o.push_back_unchecked("newer", JsonValue(version)); break;
    case State::Legacy: return JsonValue("legacy");
    case State::Empty: return JsonValue("empty");
    case State::Unreadable: o.push_back_unchecked("unreadable", JsonValue(message)); break;
  }
  return JsonValue(std::move(o));
}

// Compares whole components at any depth: "_blobs/b/k.meta" matches, "my_blobs/k.meta" does not.
bool in_blobs_dir(const fs::Path& path) {
  return std::any_of(path.begin(), path.end(),
                     [](const fs::Path& part) { return part.native() == "_blobs"; });
}

std::string path_text(const fs::Path& path) { return utf8_lossy(path.native()); }

// On failure `out` keeps the reports gathered so far; `scan_data_dir` drops them and returns only
// the error.
std::expected<void, std::string> walk_dir(const fs::Path& dir, std::vector<FileReport>& out) {
  auto names = fs::list(dir);
  if (!names) {
    return std::unexpected(fmt::format("read_dir {}: {}", path_text(dir),
                                       system_message(names.error(), false)));
  }
  for (const std::string& name : *names) {
    fs::Path path = dir / name;
    auto entry = fs::entry_kind(path);
    if (!entry) return std::unexpected(system_message(entry.error(), true));
    // A link is never a folder here, whatever it points to: the walk cannot loop or leave `dir`.
    if (*entry == fs::EntryKind::Dir) {
      if (auto walked = walk_dir(path, out); !walked) return walked;
      continue;
    }
    // Comes after the folder branch, so a folder with a short name is still walked. Files skipped
    // here get no report.
    if (name.size() < 4 || !is_valid_utf8(name)) continue;
    const auto kind = kind_of(name, path);
    if (!kind) continue;
    // Must be computed before `path` is moved into the report.
    FormatStatus status =
        *kind == FileKind::BlobMeta ? blob_meta_status(path) : header_status(path, *kind);
    out.push_back(FileReport{std::move(path), *kind, std::move(status)});
  }
  return {};
}

std::expected<std::vector<FileReport>, std::string> scan_data_dir(const fs::Path& dir) {
  auto present = fs::exists(dir);
  if (!present || !*present) {
    return std::unexpected("data directory does not exist: " + path_text(dir));
  }
  std::vector<FileReport> reports;
  if (auto walked = walk_dir(dir, reports); !walked) return std::unexpected(walked.error());
  std::sort(reports.begin(), reports.end(),
            [](const FileReport& a, const FileReport& b) { return path_less(a.path, b.path); });
  return reports;
}

std::string inspect_table(const std::vector<FileReport>& reports) {
  if (reports.empty()) return "no format-versioned files found\n";
  std::string out = fmt::format("{:<14}  {:<10}  {}\n", "KIND", "STATUS", "PATH");
  for (const FileReport& r : reports) {
    // The widths are minimums: a longer status, such as "current v100", pushes its path to the
    // right and is not cut.
    out += fmt::format("{:<14}  {:<10}  {}\n", file_kind_name(r.kind), r.status.table_text(),
                       path_text(r.path));
  }
  return out;
}

std::string inspect_json(const std::vector<FileReport>& reports) {
  JsonValue::Array rows;
  rows.reserve(reports.size());
  for (const FileReport& r : reports) {
    JsonObject row;
    row.push_back_unchecked("path", JsonValue(path_text(r.path)));
    row.push_back_unchecked("kind", JsonValue(file_kind_name(r.kind)));
    row.push_back_unchecked("status", r.status.to_json());
    rows.emplace_back(std::move(row));
  }
  return to_json_pretty(JsonValue(std::move(rows))) + "\n";
}

// Returns 0 even when files are legacy, newer or unreadable; only a failed scan or a failed write
// gives 1.
int migrate_inspect(const Inspect& args) {
  auto reports = scan_data_dir(args.data);
  if (!reports) return fail_with(reports.error());
  return emit(args.json ? inspect_json(*reports) : inspect_table(*reports));
}

int migrate_run(const Run& args) {
  // Nothing is ever converted, so --no-backup, --in-place and --out change nothing.
  auto reports = scan_data_dir(args.data);
  if (!reports) return fail_with(reports.error());
  uint64_t current = 0, older = 0, newer = 0, legacy = 0, empty = 0, unreadable = 0;
  // These point into `*reports`, which must not be changed or resorted while they are in use.
  std::vector<const FileReport*> older_files, newer_files;
  for (const FileReport& r : *reports) {
    switch (r.status.state) {
      case FormatStatus::State::Current: ++current; break;
      case FormatStatus::State::Older:
        ++older;
        older_files.push_back(&r);
        break;
      case FormatStatus::State::Newer:
        ++newer;
        newer_files.push_back(&r);
        break;
      case FormatStatus::State::Legacy: ++legacy; break;
      case FormatStatus::State::Empty: ++empty; break;
      case FormatStatus::State::Unreadable: ++unreadable; break;
    }
  }
  // Newer files are refused first, even with --dry-run, so with two older files and one newer,
  // only the newer one is named.
  if (newer > 0) {
    std::string text =
        fmt::format("{} file(s) use a format newer than this CLI knows how to read:", newer);
    // Appended piece by piece: "\n" + file_line(...) copies the line once more, and g++ 12
    // at -O3 warns (-Wrestrict) on the insert that operator+ does.
    for (const FileReport* r : newer_files) {
      text += '\n';
      text += file_line(*r);
    }
    return fail_with(text);
  }
  if (older > 0 && !args.dry_run) {
    return fail_with(fmt::format(
        "{} older-format file(s) detected, but no migration paths are registered for the current "
        "engine. Run with --dry-run to see the file list.",
        older));
  }
  std::string out =
      fmt::format("migrate: current={} older={} newer={} legacy={} empty={} unreadable={}\n",
                  current, older, newer, legacy, empty, unreadable);
  if (args.dry_run) {
    for (const FileReport* r : older_files) out += file_line(*r) + "\n";
  }
  // Legacy, empty and unreadable files do not hold this line back; they show only in the counts
  // above it.
  if (older == 0 && newer == 0) out += "no migration needed\n";
  return emit(out);
}

}  // namespace talvo::shell
