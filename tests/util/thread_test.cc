#include "util/thread.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo {
namespace {

TEST(Thread, SpawnedThreadCarriesItsNameCutTo15Bytes) {
  struct Case {
    std::string asked;
    std::string seen;
  };
  const Case cases[] = {
      {"talvo-tx-commit", "talvo-tx-commit"},  // exactly 15 bytes: kept whole
      {"blob-gc", "blob-gc"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const auto& c : cases) {
    std::string seen;
    auto t = spawn_thread(c.asked, [&] { seen = current_thread_name(); });
    ASSERT_TRUE(t) << t.error();
    t->join();
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(Thread, EmptyNameKeepsTheCreatorsName) {
  set_current_thread_name("test-main");
  std::string seen;
  auto t = spawn_thread("", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(seen, "test-main");
}

}  // namespace
}  // namespace talvo
