/*
 * Keeps a small checksummed record that ties file names to the stamps the files end in. `add`
 * collects entries, `write_saved_files` encodes and stores them, and `read_saved_files` decodes
 * them again for `vouches_for` to compare with the files as they are. Reading turns failures into
 * an empty record, while writing and forgetting report theirs.
 */
#include "collection/saved_files.h"

#include <limits>

#include "storage/file_stamp.h"
#include "util/bytes.h"
#include "util/file_error.h"

namespace talvo {

void SavedFiles::add(const fs::Path& path) {
  std::string name = path.filename().string();
  // The image stores the name's length in 16 bits; a longer name is left out, and `vouches_for`
  // then answers false for it.
  if (name.size() > std::numeric_limits<uint16_t>::max()) return;
  auto stamp = read_file_stamp(path);
  if (!stamp || !*stamp) return;
  stamps.insert_or_assign(std::move(name), **stamp);
}

bool SavedFiles::vouches_for(const fs::Path& path) const {
  const auto it = stamps.find(path.filename().string());
  if (it == stamps.end()) return false;
  auto stamp = read_file_stamp(path);
  return stamp && *stamp && **stamp == it->second;
}

fs::Path saved_files_path(const fs::Path& dir, std::string_view collection) {
  return dir / (std::string(collection) + ".saved");
}

std::string encode_saved_files(const SavedFiles& files) {
  std::string out(kSavedFilesMagic);
  append_le<uint16_t>(out, kSavedFilesVersion);
  append_le<uint16_t>(out, 0);
  append_le<uint32_t>(out, static_cast<uint32_t>(files.stamps.size()));
  for (const auto& [name, stamp] : files.stamps) {
    append_le<uint16_t>(out, static_cast<uint16_t>(name.size()));
    out += name;
    append_le<uint64_t>(out, stamp);
  }
  // The checksum is computed before it is appended, so it covers everything but itself.
  append_le<uint32_t>(out, crc32_ieee(out));
  return out;
}

std::optional<SavedFiles> decode_saved_files(std::string_view image) {
  // Magic 4, version 2, zero 2, count 4. With the checksum, the shortest image, one naming no
  // file, has 16 bytes.
  constexpr size_t kHead = 12;
  if (image.size() < kHead + 4 || image.substr(0, 4) != kSavedFilesMagic) return std::nullopt;
  const std::string_view body = image.substr(0, image.size() - 4);
  if (load_le<uint32_t>(image.data() + body.size()) != crc32_ieee(body)) return std::nullopt;
  if (load_le<uint16_t>(body.data() + 4) != kSavedFilesVersion ||
      load_le<uint16_t>(body.data() + 6) != 0) {
    return std::nullopt;
  }
  const uint32_t count = load_le<uint32_t>(body.data() + 8);
  SavedFiles out;
  size_t at = kHead;
  for (uint32_t i = 0; i < count; ++i) {
    if (body.size() - at < 2) return std::nullopt;
    const uint16_t len = load_le<uint16_t>(body.data() + at);
    at += 2;
    // `at` never passes the end of `body`, so the subtraction cannot wrap. A 5-byte name needs 5 +
    // 8 = 13 bytes here.
    if (body.size() - at < size_t{len} + 8) return std::nullopt;
    std::string name(body.substr(at, len));
    at += len;
    // A name listed twice spoils the whole image.
    if (!out.stamps.emplace(std::move(name), load_le<uint64_t>(body.data() + at)).second) {
      return std::nullopt;
    }
    at += 8;
  }
  if (at != body.size()) return std::nullopt;
  return out;
}

SavedFiles read_saved_files(const fs::Path& path) {
  auto present = fs::exists(path);
  if (!present || !*present) return {};
  auto bytes = fs::read_file(path);
  if (!bytes) return {};
  return decode_saved_files(*bytes).value_or(SavedFiles{});
}

Result<void> write_saved_files(const fs::Path& path, const SavedFiles& files) {
  if (auto r = fs::write_file_durable(path, encode_saved_files(files)); !r) {
    return fail(name_file(r.error(), path));
  }
  return {};
}

Result<void> forget_saved_files(const fs::Path& path) {
  auto present = fs::exists(path);
  if (!present) return fail(present.error());
  if (!*present) return {};
  if (auto r = fs::remove(path); !r) return r;
  const fs::Path dir = path.parent_path();
  // A bare file name has an empty parent, which means the current folder.
  return fs::sync_dir(dir.empty() ? fs::Path(".") : dir);
}

}  // namespace talvo
