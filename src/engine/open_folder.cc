// The opening steps of a database folder: the folder's lock, the legacy-layout check, the blob
// search index load, the names of the collections that hold log data, the listing of
// collection files, and the removal of a dropped collection's files.
#include "engine/open_folder.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include "collection/collection.h"
#include "index/index_persist.h"
#include "settings.h"
#include "util/utf8.h"

namespace talvo {

namespace {

// The extension of a file name: the text after its last '.'; none when there is no '.', or when
// the only '.' is the first character.
std::optional<std::pair<std::string_view, std::string_view>> split_extension(
    std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The collection a log file name belongs to: "<name>.wal" when it holds more than the header,
// "<name>.wal.<digits>" whatever its size.
std::optional<std::string_view> wal_stem(const fs::Path& dir, std::string_view file) {
  constexpr std::string_view kWal = ".wal";
  if (file.ends_with(kWal)) {
    auto size = fs::file_size(dir / std::string(file));
    if (!size || *size <= 8) return std::nullopt;
    return file.substr(0, file.size() - kWal.size());
  }
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (!all_ascii_digits(file.substr(dot + 1))) return std::nullopt;
  std::string_view before = file.substr(0, dot);
  if (!before.ends_with(kWal)) return std::nullopt;
  return before.substr(0, before.size() - kWal.size());
}

}  // namespace

std::vector<std::string> wal_collection_names(const fs::Path& data_dir) {
  auto entries = fs::list(data_dir);
  if (!entries) return {};
  std::set<std::string> names;
  for (const std::string& file : *entries) {
    if (!is_valid_utf8(file)) continue;
    auto stem = wal_stem(data_dir, file);
    if (!stem) continue;
    if (!is_plain_collection_name(*stem)) {
      // Opening it would fail every time and so stop the database from opening at all.
      std::fprintf(stderr, "[talvo] skipping log file %s: '%s' cannot name a collection\n",
                   (data_dir / file).c_str(), std::string(*stem).c_str());
      continue;
    }
    names.emplace(*stem);
  }
  return {names.begin(), names.end()};
}

Result<void> check_legacy_dat(const fs::Path& data_dir) {
  if (auto allow = read_env("TALVO_ALLOW_LEGACY_DAT"); allow && *allow == "1") return {};
  auto present = fs::exists(data_dir);
  if (!present || !*present) return {};
  auto entries = fs::list(data_dir);
  if (!entries) return fail(entries.error());
  std::vector<std::string> stems;
  for (const std::string& file : *entries) {
    auto parts = split_extension(file);
    if (!parts || parts->second != "dat") continue;
    auto size = fs::file_size(data_dir / file);
    if (!size || *size == 0) continue;
    if (!is_valid_utf8(parts->first)) continue;
    auto twin = fs::exists(data_dir / (std::string(parts->first) + ".btree"));
    if (!twin || *twin) continue;
    stems.emplace_back(parts->first);
  }
  if (stems.empty()) return {};
  return fail(EngineError::io_other(fmt::format(
      "legacy .dat collection files detected without matching .btree: [{}]. The current engine "
      "is BTree-only and cannot read this layout — opening the database would silently shadow "
      "the old data with empty collections. Migrate or delete the .dat files. Set "
      "TALVO_ALLOW_LEGACY_DAT=1 to bypass (acknowledges data loss).",
      fmt::join(stems, ", "))));
}

Result<fs::File> lock_database_folder(const fs::Path& data_dir) {
  const fs::Path path = data_dir / kLockFileName;
  auto file = fs::open(path, fs::OpenMode::ReadWriteCreate);
  if (!file) return fail(file.error());
  auto taken = file->try_lock();
  if (!taken) return fail(taken.error());
  if (!*taken) {
    return fail(IoError::with_message(
        IoError::Kind::WouldBlock,
        fmt::format("database folder '{}' is in use (locked by another process or another open "
                    "engine): {}",
                    data_dir.string(), path.string())));
  }
  return std::move(*file);
}

Result<BlobTextIndex> load_blob_text_index(const fs::Path& data_dir, EncryptionKeyPtr key,
                                           bool* needs_rebuild) {
  const fs::Path dir = data_dir / "_fts";
  if (auto r = fs::create_dirs(dir); !r) return fail(r.error());
  const fs::Path mtidx = dir / "index.mtidx";
  const fs::Path json = dir / "index.json";
  if (needs_rebuild) *needs_rebuild = false;

  if (auto base = MmapBlobIndex::open(mtidx, key.get())) {
    (void)fs::remove_if_exists(json);
    return BlobTextIndex(std::move(*base), json, mtidx, IndexData{}, key);
  }
  // No usable base file: the older JSON form, when there is one, takes its place.
  IndexData delta;
  bool from_json = false;
  auto json_present = fs::exists(json);
  if (json_present && *json_present) {
    auto text = fs::read_file(json);
    if (!text) return fail(text.error());
    if (auto parsed = parse_index_data(*text)) {
      delta = std::move(*parsed);
      from_json = true;
    } else {
      std::fprintf(stderr, "[fts] %s is corrupt (%s); starting with an empty FTS index\n",
                   json.c_str(), parsed.error().display().c_str());
      fs::Path aside = json;
      aside.replace_extension("json.corrupt");
      (void)fs::rename(json, aside);
    }
  }
  BlobTextIndex index(std::nullopt, json, mtidx, std::move(delta), key);
  if (from_json && !index.delta().docs.empty()) {
    if (auto r = index.flush()) {
      (void)fs::remove_if_exists(json);
    } else {
      std::fprintf(stderr, "[fts] mtidx migration failed (%s); staying resident\n",
                   r.error().display().c_str());
    }
  }
  // Objects stored earlier are in no index file now: they must be indexed again.
  if (needs_rebuild && index.base() == nullptr && index.delta().docs.empty()) *needs_rebuild = true;
  return index;
}

Result<std::vector<std::string>> list_collection_files(const fs::Path& dir) {
  auto present = fs::exists(dir);
  if (!present || !*present) return std::vector<std::string>{};
  auto entries = fs::list(dir);
  if (!entries) return fail(entries.error());
  std::set<std::string> stems;
  for (const std::string& file : *entries) {
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string_view ext = std::string_view(file).substr(dot + 1);
    if (ext != "wal" && ext != "dat" && ext != "bdat" && ext != "btree") continue;
    std::string_view stem = std::string_view(file).substr(0, dot);
    if (!is_valid_utf8(stem)) continue;
    stems.emplace(stem);
  }
  for (const std::string& file : *entries) {
    auto split = split_extension(file);
    if (split && split->second == kDropMarkerExtension) stems.erase(std::string(split->first));
  }
  return std::vector<std::string>(stems.begin(), stems.end());
}

namespace {

// The files of a collection that a drop removes by extension, in this order.
constexpr std::string_view kDroppedExtensions[] = {
    "saved", "dat",          "wal",      "wal.spare", "idx",  "fidx", "cidx", "vidx",
    "bdat",  "bdat.compact", "bdat.end", "bopts",     "worm", "ckpt", "idmap"};

// Removes `path` when it exists.
Result<void> remove_present(const fs::Path& path) {
  auto present = fs::exists(path);
  if (!present) return fail(present.error());
  if (!*present) return {};
  return fs::remove(path);
}

// Every file of collection `name` but its drop marker, then a flush of the folder.
Result<void> remove_collection_files(const fs::Path& dir, std::string_view name) {
  for (std::string_view ext : kDroppedExtensions) {
    auto path = collection_file_path(dir, name, ext);
    if (!path) continue;
    if (auto r = remove_present(*path); !r) return r;
  }
  if (auto btree = collection_file_path(dir, name, "btree")) {
    auto kind = fs::entry_kind(*btree);
    if (!kind) return fail(kind.error());
    if (*kind == fs::EntryKind::Dir) {
      if (auto r = fs::current().remove_all(*btree); !r) return r;
    } else if (*kind != fs::EntryKind::Missing) {
      if (auto r = fs::remove(*btree); !r) return r;
    }
  }
  auto entries = fs::list(dir);
  if (!entries) return fail(entries.error());
  const std::string rotated_prefix = std::string(name) + ".wal.";
  const std::string mapped_prefix = std::string(name) + ".";
  for (const std::string& file : *entries) {
    if (!is_valid_utf8(file)) continue;
    const bool rotated = file.starts_with(rotated_prefix) &&
                         all_ascii_digits(std::string_view(file).substr(rotated_prefix.size()));
    // The mapped index files, and what a crash left of their writes.
    const bool mapped = file.starts_with(mapped_prefix) &&
                        (file.ends_with(".mfidx") || file.ends_with(".fidx2.tmp") ||
                         file.ends_with(".fidx2.ckpt.tmp"));
    if (!rotated && !mapped) continue;
    if (auto r = fs::remove(dir / file); !r) return r;
  }
  return fs::sync_dir(dir);
}

}  // namespace

Result<void> mark_dropped(const fs::Path& dir, std::string_view name) {
  auto marker = collection_file_path(dir, name, kDropMarkerExtension);
  if (!marker) return {};
  auto written = fs::write_file_durable(*marker, "");
  // The rename may have gone through before the folder flush failed: a marker left in place
  // would drop the collection while the caller is told it stays.
  if (!written) (void)remove_present(*marker);
  return written;
}

Result<void> finish_drop(const fs::Path& dir, std::string_view name) {
  auto marker = collection_file_path(dir, name, kDropMarkerExtension);
  if (!marker) return {};
  auto present = fs::exists(*marker);
  if (!present) return fail(present.error());
  if (!*present) return {};
  if (auto r = remove_collection_files(dir, name); !r) return r;
  if (auto r = fs::remove(*marker); !r) return r;
  // Until this flush a power loss brings the marker back, which only asks for the removal of
  // files that are gone; a collection of the same name made since is made of files that the
  // same flush makes durable, so it never meets the marker.
  return fs::sync_dir(dir);
}

Result<void> finish_interrupted_drops(const fs::Path& dir) {
  auto entries = fs::list(dir);
  if (!entries) return fail(entries.error());
  for (const std::string& file : *entries) {
    auto split = split_extension(file);
    if (!split || split->second != kDropMarkerExtension || !is_valid_utf8(split->first)) continue;
    if (auto r = finish_drop(dir, split->first); !r) return r;
  }
  return {};
}

}  // namespace talvo
