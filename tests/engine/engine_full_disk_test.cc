// The engine on a disk that really fills up: a 1 MiB tmpfs mounted for the test (skipped where
// the machine does not allow the mount). Bulk inserts until the disk is full: the refused batch
// says which file and why, every acknowledged document reads back at once, after a clean
// restart and after a kill; the open after the kill, on the still-full disk, finds exactly what
// was acknowledged (the records appended since the last flush go, which gives back the room the
// replay of the log needs).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "crash_child.h"
#include "engine_test_util.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

constexpr const char* kDirVar = "TALVO_FULL_DISK_DIR";
constexpr const char* kFdVar = "TALVO_FULL_DISK_FD";

// A tmpfs of 1 MiB mounted on a fresh folder, unmounted at the end.
class SmallDisk {
 public:
  SmallDisk() { mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=1m") == 0; }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const stdfs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// A batch of 100 documents of about 1 KiB each, numbered from `first`.
std::vector<JsonValue> batch(uint64_t first) {
  std::vector<JsonValue> docs;
  for (uint64_t i = first; i < first + 100; ++i) {
    docs.push_back(json(fmt::format(R"({{"n": {}, "pad": "{}"}})", i, std::string(1000, 'p'))));
  }
  return docs;
}

// Bulk inserts into "c" until one is refused: the acknowledged ids, and the refusal.
std::pair<std::set<uint64_t>, std::optional<EngineError>> fill(Engine& engine) {
  std::set<uint64_t> acked;
  for (uint64_t round = 0; round < 200; ++round) {
    auto ids = engine.insert_many("c", batch(round * 100));
    if (!ids) return {acked, ids.error()};
    acked.insert(ids->begin(), ids->end());
  }
  return {acked, std::nullopt};
}

// The ids a find of every document in "c" returns; also checks that count agrees.
std::set<uint64_t> found(Engine& engine) {
  std::set<uint64_t> out;
  auto docs = engine.find("c", json("{}"), FindOptions{});
  EXPECT_TRUE(docs.has_value()) << docs.error().display();
  if (!docs) return out;
  for (const JsonValue& d : *docs) out.insert(*d.get("_id")->as_u64());
  EXPECT_EQ(engine.count("c", json("{}")).value(), out.size());
  return out;
}

void expect_full_disk_error(const EngineError& e, const stdfs::path& dir) {
  const std::string shown = e.display();
  EXPECT_NE(shown.find("No space left on device (os error 28)"), std::string::npos) << shown;
  EXPECT_NE(shown.find(dir.string() + "/c."), std::string::npos) << shown;  // the log or records
}

TEST(EngineFullDisk, AcknowledgedBatchesReadBackAndTheRefusalNamesTheFile) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  std::set<uint64_t> acked;
  {
    auto engine = open_engine(disk.path());
    ASSERT_TRUE(engine);
    auto [ids, refusal] = fill(*engine);
    acked = ids;
    ASSERT_TRUE(refusal.has_value()) << "the disk never filled";
    ASSERT_FALSE(acked.empty());
    expect_full_disk_error(*refusal, disk.path());
    EXPECT_EQ(found(*engine), acked);
    // Single inserts on the full disk: answered or refused, never lost.
    for (int i = 0; i < 5; ++i) {
      auto id = engine->insert("c", json(R"({"late": true})"));
      if (id) {
        acked.insert(*id);
      } else {
        expect_full_disk_error(id.error(), disk.path());
      }
    }
    EXPECT_EQ(found(*engine), acked);
  }
  // A clean restart, the disk still full.
  auto engine = open_engine(disk.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(found(*engine), acked);
}

// The writer of the kill test, run as a process of its own: fills the disk, reports the
// acknowledged ids on the pipe, and kills itself with no shutdown.
TEST(EngineFullDisk, Writer) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "the writer process of EngineFullDisk.KilledWriter";
  const int fd = std::atoi(std::getenv(kFdVar));
  auto engine = Engine::open(dir, nullptr);
  if (!engine) ::_exit(2);
  auto [acked, refusal] = fill(**engine);
  if (!refusal) ::_exit(3);
  for (uint64_t id : acked) {
    if (::write(fd, &id, sizeof id) != sizeof id) ::_exit(4);
  }
  ::raise(SIGKILL);
}

TEST(EngineFullDisk, KilledWriter) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  CrashChild writer([&](int fd) {
    exec_self("EngineFullDisk.Writer",
              {{kDirVar, disk.path().string()}, {kFdVar, std::to_string(fd)}});
  });
  ASSERT_TRUE(writer.started());
  std::set<uint64_t> acked;
  for (uint64_t id; writer.read(id);) acked.insert(id);
  const int status = writer.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
  ASSERT_FALSE(acked.empty());
  const std::string log = read_bytes(disk.path() / "c.wal");
  // Whatever room the refused batch gave back is taken by another file.
  {
    std::FILE* other = std::fopen((disk.path() / "other").c_str(), "wb");
    ASSERT_NE(other, nullptr);
    const std::string block(4096, 'o');
    while (std::fwrite(block.data(), 1, block.size(), other) == block.size() &&
           std::fflush(other) == 0) {
    }
    std::fclose(other);
  }

  // The disk is still full. The open cuts off the records the writer appended after its last
  // flush (their writes are in the log), which gives their room back, and applies the log in
  // it: exactly the acknowledged documents, and the log emptied.
  ::testing::internal::CaptureStderr();
  auto reopened = Engine::open(disk.path(), nullptr);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display() << "\n" << printed;
  EXPECT_NE(printed.find("which were never flushed"), std::string::npos) << printed;
  EXPECT_EQ(found(**reopened), acked);
  reopened = Result<std::shared_ptr<Engine>>(nullptr);
  EXPECT_LE(read_bytes(disk.path() / "c.wal").size(), kWalHeaderBytes);
  EXPECT_LT(read_bytes(disk.path() / "c.wal").size(), log.size());
}

}  // namespace
}  // namespace talvo
