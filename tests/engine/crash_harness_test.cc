// The crash harness (crash_harness.h) over a fixed list of seeds, and its checks against faults
// planted in a folder that is otherwise whole.
#include "crash_harness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_util.h"

namespace talvo::crash {
namespace {

using testing::json;

// Chosen schedules, each run once. The first ones found, before their fixes (each about a third
// to all of the times it runs, thread timing deciding), a checkpoint between a commit's settle
// and its finish (a transfer torn or a deleted document back: 126, 48, 246); an index file whose
// new version could not be written or flushed, trusted after the power went (2744, 200534,
// 206168); renames and removals failing, with the old index file left and trusted (173, 293,
// 324); standard error flooded by a failing rotation or checkpoint (351, 2901, 618); rotated logs
// kept in the folder beside the archive (135, 187); a drop whose removal failed half way, leaving
// part of the collection (615, 5489, 6254, 8071); a torn power cut leaving a record file that was
// never flushed, or flushed only in part, with zeros or half records past what was flushed,
// refused at the open (16607, 303112, 602012, 608495). The rest make every pair of choices show up in
// some schedule (memory, disk-first or mixed layout; point-in-time recovery on or off; a power
// cut at a flush, whole or torn; a call failing once, failing from some point on, a full disk,
// full metadata, or no fault; an end by a clean close, a kill, a power loss or a torn one; one
// writer or two; yield points still or shaking), with each kind of failing call (write, flush,
// rename, removal, length change) at least once, and the planned cut or failure landing within
// the run.
constexpr uint64_t kSeeds[] = {
    126,  48,   246,  2744, 200534, 206168, 173,  293,  324,  351,  2901,   618,    135,
    187,  615,  5489, 6254, 8071,   16607,  303112, 602012, 608495, 38, 199, 266, 354,
    417,  449,  460,  475,  569,    587,    594,    829,    904,    977,  1034, 1043, 1098,
    1461, 1475, 1489, 1500, 1574,   1937,   1964,   2331,   2419,   2571, 2670, 2959};

// Besides, blocks of consecutive seeds from kSweepFrom, kSweepBlock at a time: schedules nobody
// chose, for what no one thought of.
constexpr uint64_t kSweepFrom = 1000001;
constexpr uint64_t kSweepBlock = 100;
constexpr int kSweepBlocks = 8;

// A fresh folder for one schedule, in memory when the machine has a folder there: a schedule
// flushes at every write, and the fault gate models what the disk keeps wherever it runs.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::filesystem::path root = "/dev/shm";
    if (!std::filesystem::is_directory(root, ec) || ::access(root.c_str(), W_OK) != 0) {
      root = std::filesystem::temp_directory_path();
    }
    std::string tmpl = (root / "talvo-crash-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The last `n` lines of `text`.
std::string last_lines(const std::string& text, size_t n) {
  size_t at = text.size();
  for (size_t lines = 0; lines <= n; ++lines) {
    if (at == 0) return text;
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

// Runs the schedule of `seed` in `dir` and checks that it held.
void expect_schedule_holds(uint64_t seed, const ScratchDir& dir) {
  const Schedule s = Schedule::from_seed(seed);
  RunOptions options;
  options.work_dir = dir.path();
  const Outcome out = run_schedule(s, options);
  EXPECT_TRUE(out.passed) << s.describe() << "\n"
                          << out.failure << "\nWhat the run did, last lines:\n"
                          << last_lines(out.log, 60);
}

class CrashHarness : public ::testing::TestWithParam<uint64_t> {};

TEST_P(CrashHarness, ScheduleHolds) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  expect_schedule_holds(GetParam(), dir);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CrashHarness, ::testing::ValuesIn(kSeeds));

class CrashHarnessSweep : public ::testing::TestWithParam<int> {};

TEST_P(CrashHarnessSweep, SchedulesHold) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const uint64_t first = kSweepFrom + static_cast<uint64_t>(GetParam()) * kSweepBlock;
  for (uint64_t seed = first; seed < first + kSweepBlock; ++seed) expect_schedule_holds(seed, dir);
}

INSTANTIATE_TEST_SUITE_P(Blocks, CrashHarnessSweep, ::testing::Range(0, kSweepBlocks));

// The checks find what they are there for: each fault planted in the reopened folder, which the
// run left whole, fails the run with its own finding; with nothing planted it passes.
TEST(CrashHarnessChecks, FindPlantedFaults) {
  struct Case {
    const char* what;
    std::function<void(Engine&)> plant;
    const char* finding;  // the start of the failure; empty: passes
  };
  const Case cases[] = {
      {"nothing", [](Engine&) {}, ""},
      {"money from nowhere",
       [](Engine& e) {
         ASSERT_EQ(e.update_one("acct0", json(R"({"w": 0})"), json(R"({"$inc": {"bal": 10}})")),
                   1u);
       },
       "transfer torn: "},
      {"an account gone",
       [](Engine& e) { ASSERT_EQ(e.remove("acct1", json(R"({"w": 0})"), true), 1u); },
       "acknowledged document lost: "},
      {"a document nobody wrote",
       [](Engine& e) { ASSERT_TRUE(e.insert("docs", json(R"({"w": 0, "t": "0.999999"})"))); },
       "document nobody wrote: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Schedule s = Schedule::from_seed(11);
    s.fault = Fault::None;
    s.ending = Ending::Clean;
    s.second_look = false;
    s.writers = 1;
    s.ops = 30;
    RunOptions options;
    options.work_dir = dir.path();
    options.before_check = c.plant;
    const Outcome out = run_schedule(s, options);
    if (*c.finding == '\0') {
      EXPECT_TRUE(out.passed) << out.failure;
    } else {
      EXPECT_FALSE(out.passed);
      EXPECT_TRUE(out.failure.starts_with(c.finding)) << out.failure;
    }
  }
}

}  // namespace
}  // namespace talvo::crash
