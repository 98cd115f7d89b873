// Keeps the layering of the source tree: a file may include its own folder and lower layers
// only. Layers, lowest first: the root (error, settings) and util → storage → query → index →
// blob → text → collection → aggregate → engine → shell. Text sits above blob because the
// full-text workers read objects back through the blob store; the commands that change objects
// and queue full-text jobs live in engine.
// Tests keep the rule too: tests/<folder>/ ranks as src/<folder>/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

const std::map<std::string, int> kRank = {
    {"", 0},     {"util", 0},       {"storage", 1},   {"query", 2},  {"index", 3}, {"blob", 4},
    {"text", 5}, {"collection", 6}, {"aggregate", 7}, {"engine", 8}, {"shell", 9},
};

// The layer folder of a path relative to a root ("" for files at the root).
std::string layer_of(const fs::path& rel) {
  auto it = rel.begin();
  if (std::next(it) == rel.end()) return "";
  return it->string();
}

bool may_include(const std::string& from, const std::string& to) {
  if (from == to) return true;
  auto f = kRank.find(from);
  auto t = kRank.find(to);
  if (f == kRank.end() || t == kRank.end()) return false;
  if (t->second < f->second) return true;
  // Same rank, other folder: only the root and util, which form one layer.
  return t->second == f->second;
}

// Every upward include under the given roots, as "file:line: includes \"x\" ...". `roots` maps
// a folder on disk to its layer: "" or "tests" = each subfolder names its layer, else fixed.
std::vector<std::string> upward_includes(
    const fs::path& src_root, const std::vector<std::pair<fs::path, std::string>>& roots) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> faults;
  for (const auto& [root, fixed_layer] : roots) {
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      auto ext = entry.path().extension();
      if (ext != ".h" && ext != ".cc") continue;
      auto rel = fs::relative(entry.path(), root);
      std::string from = fixed_layer;
      if (fixed_layer.empty() || fixed_layer == "tests") from = layer_of(rel);
      if (fixed_layer == "tests" && from == "fuzz") from = "shell";  // fuzz targets drive any layer
      std::ifstream in(entry.path());
      std::string line;
      int n = 0;
      while (std::getline(in, line)) {
        ++n;
        std::smatch m;
        if (!std::regex_search(line, m, kInclude)) continue;
        fs::path target(m[1].str());
        std::string to;
        if (fs::exists(entry.path().parent_path() / target) && !target.has_parent_path()) {
          to = from;  // a header beside the file
        } else if (fs::exists(src_root / target)) {
          to = layer_of(target);
        } else {
          continue;  // not one of ours (a test helper, a generated file)
        }
        if (!may_include(from, to)) {
          faults.push_back(entry.path().string() + ":" + std::to_string(n) + ": includes \"" +
                           m[1].str() + "\" from a higher layer");
        }
      }
    }
  }
  return faults;
}

TEST(Layering, NoFileIncludesAHigherLayer) {
  fs::path top(TALVO_SOURCE_DIR);
  auto faults = upward_includes(
      top / "src", {{top / "src", ""}, {top / "shell", "shell"}, {top / "tests", "tests"}});
  std::string all;
  for (const auto& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

TEST(Layering, ReportsAnUpwardIncludeWithFileAndLine) {
  talvo::testing::TempDir dir;
  fs::path src = dir.path() / "src";
  fs::create_directories(src / "storage");
  fs::create_directories(src / "index");
  std::ofstream(src / "error.h") << "#pragma once\n";
  std::ofstream(src / "index" / "field_index.h") << "#pragma once\n#include \"error.h\"\n";
  std::ofstream(src / "storage" / "wal.cc")
      << "#include <vector>\n#include \"error.h\"\n\n#include \"index/field_index.h\"\n";
  auto faults = upward_includes(src, {{src, ""}});
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0], (src / "storage" / "wal.cc").string() +
                           ":4: includes \"index/field_index.h\" from a higher layer");
}

// The full-text side reads objects through the blob store; the blob store never reaches up into
// the full-text side (a job queue it included would tie the two into a loop again).
TEST(Layering, TextMayIncludeBlobButBlobNotText) {
  talvo::testing::TempDir dir;
  fs::path src = dir.path() / "src";
  fs::create_directories(src / "text");
  fs::create_directories(src / "blob");
  std::ofstream(src / "blob" / "store.h") << "#pragma once\n#include \"text/fts_job.h\"\n";
  std::ofstream(src / "text" / "fts_job.h") << "#pragma once\n";
  std::ofstream(src / "text" / "fts_worker.h") << "#pragma once\n#include \"blob/store.h\"\n";
  auto faults = upward_includes(src, {{src, ""}});
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0], (src / "blob" / "store.h").string() +
                           ":2: includes \"text/fts_job.h\" from a higher layer");
}

}  // namespace
