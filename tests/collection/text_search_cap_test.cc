// Text search under a score cap of 1 (the cap is read once per process, so it has a binary of
// its own).
#include <gtest/gtest.h>

#include <cstdlib>

#include "collection/collection.h"
#include "index_fixture.h"

namespace talvo {
namespace {

using talvo::testing::IndexFixture;

const bool kCapSet = [] { return ::setenv("TALVO_FTS_SCORE_CAP", "1", 1) == 0; }();

TEST(TextSearchCap, OneDocumentIsScoredTheFirstMetRarestTermFirst) {
  ASSERT_TRUE(kCapSet);
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first);
    IndexFixture f(disk_first);
    f.put(1, R"({"t": "common"})");
    f.put(2, R"({"t": "common rare"})");
    f.put(3, R"({"t": "common rare"})");
    f.put(4, R"({"t": "common"})");
    ASSERT_TRUE(create_text_index(*f.c, {"t"}));
    // "rare" (df 2) is taken first: its first posting, document 2, takes the one place; the
    // other postings only add to documents already scored.
    auto r = text_search(*f.c, "common rare", 10);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(*r->at(0).get("_id")->as_u64(), 2u);
  }
}

}  // namespace
}  // namespace talvo
