// The key check file and the judgement of folders written before it.
#include "engine/key_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "collection/record_store.h"
#include "engine/engine.h"
#include "util/bytes.h"

namespace talvo {

namespace {

// The text sealed in the check file. Only whether it opens matters: the seal's tag proves the key.
constexpr std::string_view kKeyCheckText = "talvo database key check";
constexpr size_t kKeyCheckHeaderBytes = 8;

EngineError no_key_given(const fs::Path& dir, const fs::Path* sealed) {
  return EngineError::Decryption{
      sealed == nullptr
          ? fmt::format("database folder '{}' is encrypted and no encryption key was given",
                        dir.string())
          : fmt::format("database folder '{}' is encrypted ({} is sealed) and no encryption key "
                        "was given",
                        dir.string(), sealed->string())};
}

EngineError wrong_key(const fs::Path& dir, const fs::Path& file) {
  return EngineError::Decryption{fmt::format(
      "the encryption key does not open database folder '{}' ({})", dir.string(), file.string())};
}

// What the check file holds.
enum class CheckFile : uint8_t {
  Missing,
  Opens,    // well formed, and it opens under the key
  Refuses,  // well formed, and it does not open under the key (or no key was given)
  Damaged,  // too short or without the magic: no verdict of its own
};

Result<CheckFile> read_check_file(const fs::Path& path, const EncryptionKey* key) {
  auto kind = fs::entry_kind(path);
  if (!kind) return fail(kind.error());
  if (*kind == fs::EntryKind::Missing) return CheckFile::Missing;
  auto file = fs::open(path, fs::OpenMode::ReadNoFollow);
  if (!file) return fail(file.error());
  auto bytes = file->read_all();
  if (!bytes) return fail(bytes.error());
  const std::string_view b(*bytes);
  if (b.size() < kKeyCheckHeaderBytes + kSealOverhead || !b.starts_with(kKeyCheckMagic)) {
    return CheckFile::Damaged;
  }
  const uint16_t version = load_le<uint16_t>(b.data() + 4);
  if (version != kKeyCheckVersion) {
    return fail(EngineError::IncompatibleFormat{fmt::format(
        "unsupported key check format version {} at {}; this binary understands version {}",
        version, path.string(), kKeyCheckVersion)});
  }
  if (key == nullptr) return CheckFile::Refuses;
  auto opened = crypto_open(*key, b.substr(kKeyCheckHeaderBytes));
  return opened && *opened == kKeyCheckText ? CheckFile::Opens : CheckFile::Refuses;
}

// The verdict of the folder's stores on `key`: the first store that tells of each kind.
struct StoresSay {
  std::optional<StoreProbe> opens, sealed, plain;
  std::string plain_name;  // the collection of `plain` (its file may be a rotated log)
};

// Probes the stores in name order. Stops at the first store that opens under the key, or without
// a key at the first sealed one: nothing later can change the verdict.
Result<StoresSay> probe_stores(const fs::Path& dir, const EncryptionKey* key) {
  auto names = list_collection_files(dir);
  if (!names) return fail(names.error());
  std::sort(names->begin(), names->end());
  StoresSay say;
  for (const std::string& name : *names) {
    auto probe = probe_store_sealing(dir, name, key);
    if (!probe) return fail(probe.error());
    switch (probe->sealing) {
      case StoreSealing::Unknown:
        break;
      case StoreSealing::OpensUnderKey:
        say.opens = std::move(*probe);
        return say;
      case StoreSealing::Sealed:
        say.sealed = std::move(*probe);
        if (key == nullptr) return say;
        break;
      case StoreSealing::Plain:
        if (!say.plain) {
          say.plain = std::move(*probe);
          say.plain_name = name;
        }
        break;
    }
  }
  return say;
}

}  // namespace

Result<bool> check_folder_key(const fs::Path& data_dir, const EncryptionKey* key) {
  const fs::Path path = data_dir / kKeyCheckFileName;
  auto check = read_check_file(path, key);
  if (!check) return fail(check.error());
  // The file is only ever written by an open with a key: whatever it holds, the folder is
  // encrypted.
  if (key == nullptr && *check != CheckFile::Missing) return fail(no_key_given(data_dir, nullptr));
  if (*check == CheckFile::Opens) return false;
  if (*check == CheckFile::Refuses) return fail(wrong_key(data_dir, path));

  // No usable check file: the stores decide.
  auto say = probe_stores(data_dir, key);
  if (!say) return fail(say.error());
  if (key == nullptr) {
    if (say->sealed) return fail(no_key_given(data_dir, &say->sealed->file));
    return false;
  }
  if (!say->opens) {
    if (say->sealed) return fail(wrong_key(data_dir, say->sealed->file));
    if (say->plain) {
      return fail(sealed_collection_error(say->plain_name, say->plain->file, true));
    }
  }
  if (*check == CheckFile::Damaged) {
    std::fprintf(stderr, "[talvo] %s is damaged; writing it again for the key that opens %s\n",
                 path.c_str(), say->opens ? say->opens->file.c_str() : "this new folder");
  }
  return true;
}

Result<void> write_key_check_file(const fs::Path& data_dir, const EncryptionKey& key) {
  auto sealed = crypto_seal(key, kKeyCheckText);
  if (!sealed) return fail(sealed.error());
  std::string bytes(kKeyCheckMagic);
  append_le<uint16_t>(bytes, kKeyCheckVersion);
  append_le<uint16_t>(bytes, 0);
  bytes += *sealed;
  return fs::write_file_durable(data_dir / kKeyCheckFileName, bytes);
}

}  // namespace talvo
