#include "util/free_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvo {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// One period: the processor time the process used in it (ms), then the bytes in use and free
// at its end (MiB), and whether the watch says to return the free memory.
struct Period {
  uint64_t cpu_ms;
  uint64_t in_use_mib;
  uint64_t free_mib;
  bool returns;
};

// Feeds the periods in order to a watch that calls 4 periods under 5 ms of processor time idle
// and 8 periods quiet, checking each answer.
void expect_answers(const std::string& name, const std::vector<Period>& periods) {
  FreeMemoryWatch watch({.idle_periods = 4, .idle_cpu_ns = 5'000'000, .quiet_periods = 8});
  uint64_t cpu_ns = 0;
  for (size_t i = 0; i < periods.size(); ++i) {
    const Period& p = periods[i];
    cpu_ns += p.cpu_ms * 1'000'000;
    EXPECT_EQ(watch.sample(p.in_use_mib * kMiB, p.free_mib * kMiB, cpu_ns), p.returns)
        << name << ", period " << i;
  }
}

TEST(FreeMemoryWatch, ReturnsOnlyMemoryThatNothingReuses) {
  // A large query ends and leaves 900 MiB free, then the process is idle: the memory goes back
  // once four idle periods have passed, and only once.
  expect_answers("idle after a large query", {{200, 950, 0, false},
                                              {200, 50, 900, false},
                                              {1, 50, 900, false},
                                              {1, 50, 900, false},
                                              {1, 50, 900, false},
                                              {1, 50, 900, true},
                                              {1, 50, 0, false},
                                              {1, 50, 0, false},
                                              {1, 50, 0, false},
                                              {1, 50, 0, false},
                                              {1, 50, 0, false}});
  // A steady load of queries that each take 200 MiB and give them back: busy, and the free pages
  // are the next query's, whatever moment the samples catch.
  expect_answers("steady reuse", {{200, 50, 200, false},
                                  {200, 250, 0, false},
                                  {200, 150, 100, false},
                                  {200, 50, 200, false},
                                  {200, 250, 0, false},
                                  {200, 50, 200, false},
                                  {200, 200, 50, false},
                                  {200, 50, 200, false},
                                  {200, 250, 0, false},
                                  {200, 50, 200, false},
                                  {200, 250, 10, false}});
  // A query busy in a long stretch that allocates nothing (or starved of processor time) keeps
  // the pages it freed earlier and may take again before it ends.
  expect_answers("a busy stretch within a query", {{200, 300, 200, false},
                                                   {200, 300, 200, false},
                                                   {200, 300, 200, false},
                                                   {200, 300, 200, false},
                                                   {200, 300, 200, false},
                                                   {200, 300, 200, false}});
  // Small queries keep the process busy beside 500 MiB left free by an earlier large one: they
  // reuse far less than a quarter of it, so it goes back once the longer window has passed.
  expect_answers("busy with small work beside a large remainder", {{100, 60, 500, false},
                                                                   {100, 70, 500, false},
                                                                   {100, 55, 500, false},
                                                                   {100, 75, 500, false},
                                                                   {100, 60, 500, false},
                                                                   {100, 70, 500, false},
                                                                   {100, 55, 500, false},
                                                                   {100, 75, 500, false},
                                                                   {100, 60, 500, true},
                                                                   {100, 70, 10, false}});
  // Little lies free: left as it is, however idle the process.
  expect_answers("too little to return", {{0, 50, 3, false},
                                          {0, 50, 3, false},
                                          {0, 50, 3, false},
                                          {0, 50, 3, false},
                                          {0, 50, 3, false},
                                          {0, 50, 3, false}});
  // Idle again after a return: a full window passes before the next one.
  expect_answers("a full window between returns", {{0, 50, 100, false},
                                                   {0, 50, 100, false},
                                                   {0, 50, 100, false},
                                                   {0, 50, 100, false},
                                                   {0, 50, 100, true},
                                                   {0, 50, 100, false},
                                                   {0, 50, 100, false},
                                                   {0, 50, 100, false},
                                                   {0, 50, 100, false},
                                                   {0, 50, 100, true}});
}

}  // namespace
}  // namespace talvo
