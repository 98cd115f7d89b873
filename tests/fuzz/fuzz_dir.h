// What the file-reading fuzz targets share: a file gate that skips flushes, and a folder of the
// process's own to write their inputs to.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/fs.h"

namespace talvo::fuzzing {

// Flushes to stable storage only slow the fuzzer down; nothing here needs durability.
class NoSyncFs : public fs::FileSystem {
 public:
  Result<void> fsync(int, bool) override { return {}; }
  Result<void> sync_dir(const fs::Path&) override { return {}; }
};

// "<temp>/talvo-<name>-fuzz-<pid>", made on the first call, which also installs `NoSyncFs`.
inline const std::filesystem::path& work_dir(std::string_view name) {
  static const std::filesystem::path dir = [name] {
    fs::install(std::make_shared<NoSyncFs>());
    auto d = std::filesystem::temp_directory_path() /
             ("talvo-" + std::string(name) + "-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace talvo::fuzzing
