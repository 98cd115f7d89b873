// Helpers shared by the tests: a temporary directory removed at the end of the test, JSON texts,
// and a crash at a chosen flush through the fault-injecting file gate.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "util/fs_fault.h"
#include "util/json.h"

namespace talvo::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvo-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Every file under `dir` (folders included, recursively) by its path relative to `dir`, with
// its bytes (empty for a folder): two of these compared tell whether anything in the folder was
// created, removed or written.
inline std::map<std::string, std::string> folder_bytes(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string& bytes = out[std::filesystem::relative(e.path(), dir).string()];
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Parses a JSON text that a test spells out; a typo fails the test instead of passing silently.
inline JsonValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue();
}

// Installs a FaultFs on which the machine loses power, with the process on it, at the `at`th
// flush of a file or a folder (counted from construction): that flush and everything after it
// never reach the disk, and every later call that writes fails. `crashed` tells a test which of
// its acknowledgements came too late to count. The POSIX gate is back when this goes. A test
// typically loops `at` from 1 until its work finishes without reaching the crash.
struct CrashAt {
  std::shared_ptr<fs::FaultFs> fault = std::make_shared<fs::FaultFs>();
  std::atomic<bool> crashed{false};
  std::atomic<uint64_t> flushes{0};

  explicit CrashAt(uint64_t at) {
    fault->on_fsync([this, at] {
      if (++flushes == at) {
        crashed = true;
        fault->simulate_crash();
      }
    });
    fs::install(fault);
  }
  ~CrashAt() { fs::install(nullptr); }
  CrashAt(const CrashAt&) = delete;
  CrashAt& operator=(const CrashAt&) = delete;
};

}  // namespace talvo::testing
