// The engine's object commands: the store's answer, and the full-text job each change queues.
#include "engine/blob_commands.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "test_util.h"

namespace talvo {
namespace {

using testing::TempDir;

// Records the jobs queued; fails every job once `closed` is set.
class RecordingQueue : public FtsJobQueue {
 public:
  std::expected<void, std::string> enqueue(FtsJob job) override {
    if (closed) return std::unexpected(std::string("sending on a closed channel"));
    jobs.push_back(std::move(job));
    return {};
  }
  std::vector<FtsJob> jobs;
  bool closed = false;
};

TEST(BlobCommands, JobsFollowPutsAndDeletions) {
  TempDir dir;
  auto store = *BlobStore::open(dir.path(), nullptr);
  RecordingQueue q;
  auto meta = blob_put_object(*store, q, "b", "k", "abc", "Text/Plain", {{"a", "1"}});
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->get("etag")->as_string(), "900150983cd24fb0d6963f7d28e17f72");  // MD5 of "abc"
  ASSERT_TRUE(blob_put_object(*store, q, "b", "j", "x", "t", {}));
  ASSERT_TRUE(blob_delete_object(*store, q, "b", "k"));
  ASSERT_TRUE(blob_put_object(*store, q, "c", "z", "x", "t", {}));
  EXPECT_FALSE(blob_put_object(*store, q, "bad name", "z", "x", "t", {}));
  EXPECT_FALSE(blob_delete_object(*store, q, "b", "missing"));
  ASSERT_TRUE(blob_delete_bucket(*store, q, "b"));
  EXPECT_EQ(q.jobs, (std::vector<FtsJob>{FtsJob::index("Text/Plain", "b", "k"),
                                         FtsJob::index("t", "b", "j"), FtsJob::remove("b", "k"),
                                         FtsJob::index("t", "c", "z"), FtsJob::remove("b", "j")}));

  // Workers gone: the commands still succeed and say so once each.
  q.closed = true;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(blob_put_object(*store, q, "c", "y", "x", "t", {}));
  EXPECT_TRUE(blob_delete_object(*store, q, "c", "y"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[fts] failed to queue index job: sending on a closed channel\n"
            "[fts] failed to queue remove job: sending on a closed channel\n");
}

}  // namespace
}  // namespace talvo
