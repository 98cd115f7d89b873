#include "util/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace talvo {
namespace {

using namespace std::chrono_literals;
using End = ChildRun::End;

constexpr uint64_t kNoCap = UINT64_MAX;

Result<ChildRun> shell(const std::string& script, std::string_view input = {},
                       uint64_t cap = kNoCap, ChildLimits limits = {}) {
  return run_child("/bin/sh", {"-c", script}, input, cap, limits);
}

TEST(ChildProcess, FeedsInputCollectsOutputAndReportsTheExitStatus) {
  auto r = shell("tr a-z A-Z; exit 3", "hello\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->end, End::Exited);
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->output, "HELLO\n");
}

TEST(ChildProcess, LargeInputAndOutputFlowAtOnce) {
  // 8 MiB each way: more than both pipe buffers, so writing all input before reading any
  // output would block for ever.
  std::string input(8 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  auto r = shell("cat", input, kNoCap, {0, 0, 60s});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->end, End::Exited);
  EXPECT_EQ(r->output, input);
}

TEST(ChildProcess, AChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  // The child exits without reading: writing the rest must fail quietly (no SIGPIPE here).
  auto r = shell("echo gone", std::string(4 << 20, 'x'));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->end, End::Exited);
  EXPECT_EQ(r->output, "gone\n");
}

TEST(ChildProcess, AbnormalEnds) {
  {
    auto r = shell("kill -SEGV $$");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->end, End::Signalled);
    EXPECT_EQ(r->code, SIGSEGV);
  }
  {
    const auto start = std::chrono::steady_clock::now();
    auto r = shell("echo started; exec sleep 30", {}, kNoCap, {0, 0, 300ms});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->end, End::TimedOut);
    EXPECT_EQ(r->output, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // killed, not waited for
  }
  {
    // A busy loop stops at the CPU limit (SIGXCPU, or SIGKILL at the hard limit).
    auto r = shell("while :; do :; done", {}, kNoCap, {0, 1, 60s});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->end, End::Signalled);
    EXPECT_TRUE(r->code == SIGXCPU || r->code == SIGKILL) << r->code;
  }
  {
    auto r = shell("yes", {}, 100000, {0, 0, 60s});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->end, End::OutputFull);
    EXPECT_EQ(r->output.size(), 100000u);
  }
}

TEST(ChildProcess, AddressSpaceLimitRefusesLargeAllocations) {
  // 64 MiB of address space: dd's 256 MiB buffer cannot be had.
  auto r = run_child("/bin/dd", {"if=/dev/zero", "of=/dev/null", "bs=256M", "count=1"}, {}, kNoCap,
                     {64ull << 20, 0, 60s});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->end, End::Exited);
  EXPECT_NE(r->code, 0);
  auto fine = run_child("/bin/dd", {"if=/dev/zero", "of=/dev/null", "bs=1M", "count=1"}, {}, kNoCap,
                        {64ull << 20, 0, 60s});
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->code, 0);
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
  auto r = run_child("/nonexistent/helper", {}, "input", kNoCap, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "io error: cannot start /nonexistent/helper: No such file or directory");
  auto dir = run_child("/tmp", {}, {}, kNoCap, {});
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().display(), "io error: cannot start /tmp: Permission denied");
}

}  // namespace
}  // namespace talvo
