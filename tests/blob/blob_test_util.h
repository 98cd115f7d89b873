// Helpers shared by the blob store tests.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/fs.h"

namespace talvo::testing {

namespace stdfs = std::filesystem;

// Sets (or unsets, for nullptr) an environment variable for the life of the scope.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvScope() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void write(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file and folder under `root`, relative, sorted; folders end in '/'.
std::vector<std::string> tree(const stdfs::path& root) {
  std::vector<std::string> out;
  if (!stdfs::exists(root)) return out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::end(it); ++it) {
    std::string rel = stdfs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      rel += "@";
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      rel += "/";
    }
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Installs a file gate for the life of the scope.
struct GateScope {
  explicit GateScope(std::shared_ptr<fs::FileSystem> fs) { fs::install(std::move(fs)); }
  ~GateScope() { fs::install(nullptr); }
};

}  // namespace talvo::testing
