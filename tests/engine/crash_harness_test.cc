// The crash harness (crash_harness.h) over a fixed list of seeds, and its checks against faults
// planted in a folder that is otherwise whole.
#include "crash_harness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace talvo::crash {
namespace {

using testing::json;

// Chosen to cover both layouts (and the two side by side), point-in-time recovery on and off,
// power cuts at a flush (unflushed writes lost, or torn) and failing calls (once, from some point
// on, a full disk, full metadata), each ended by a kill, a power loss or a clean close.
constexpr uint64_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8};

class CrashHarness : public ::testing::TestWithParam<uint64_t> {};

TEST_P(CrashHarness, ScheduleHolds) {
  testing::TempDir dir;
  const Schedule s = Schedule::from_seed(GetParam());
  RunOptions options;
  options.work_dir = dir.path();
  const Outcome out = run_schedule(s, options);
  EXPECT_TRUE(out.passed) << s.describe() << "\n" << out.failure;
}

INSTANTIATE_TEST_SUITE_P(Seeds, CrashHarness, ::testing::ValuesIn(kSeeds));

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
    testing::TempDir dir;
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
