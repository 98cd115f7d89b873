#include "util/free_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvo {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

struct Sample {
  uint64_t in_use_mib;
  uint64_t free_mib;
  bool returns;
};

// Feeds the samples in order to a watch that wants 4 quiet periods, checking each answer.
void expect_answers(const std::string& name, const std::vector<Sample>& samples) {
  FreeMemoryWatch watch(4);
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    EXPECT_EQ(watch.sample(s.in_use_mib * kMiB, s.free_mib * kMiB), s.returns)
        << name << ", sample " << i;
  }
}

TEST(FreeMemoryWatch, ReturnsOnlyMemoryThatNothingReuses) {
  // A large query ends (its 900 MiB go free), then the process is quiet: the memory goes back
  // once the in-use figure stood still for the whole window, and only once.
  expect_answers("quiet after a large query", {{950, 0, false},
                                               {50, 900, false},
                                               {50, 900, false},
                                               {50, 900, false},
                                               {51, 900, false},
                                               {50, 900, true},
                                               {50, 0, false},
                                               {50, 0, false},
                                               {50, 0, false},
                                               {50, 0, false},
                                               {50, 0, false}});
  // A steady load of queries that each take 200 MiB and give them back: the free pages are the
  // next query's, whatever moment the samples catch.
  expect_answers("steady reuse", {{50, 200, false},
                                  {250, 0, false},
                                  {150, 100, false},
                                  {50, 200, false},
                                  {250, 0, false},
                                  {50, 200, false},
                                  {200, 50, false},
                                  {50, 200, false},
                                  {250, 0, false}});
  // Small queries go on beside 500 MiB left free by an earlier large one: they reuse far less
  // than a quarter of it, so it goes back.
  expect_answers("small traffic beside a large remainder", {{60, 500, false},
                                                            {70, 500, false},
                                                            {55, 500, false},
                                                            {75, 500, false},
                                                            {60, 500, true},
                                                            {70, 10, false}});
  // Little lies free: left as it is, however quiet the process.
  expect_answers("too little to return", {{50, 3, false},
                                          {50, 3, false},
                                          {50, 3, false},
                                          {50, 3, false},
                                          {50, 3, false},
                                          {50, 3, false}});
  // Quiet again after a return: a full window must pass before the next one.
  expect_answers("a full window between returns", {{50, 100, false},
                                                   {50, 100, false},
                                                   {50, 100, false},
                                                   {50, 100, false},
                                                   {50, 100, true},
                                                   {50, 100, false},
                                                   {50, 100, false},
                                                   {50, 100, false},
                                                   {50, 100, false},
                                                   {50, 100, true}});
}

}  // namespace
}  // namespace talvo
