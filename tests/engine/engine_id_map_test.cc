// The saved id map across engine runs: the shutdown writes it before emptying the logs, and the
// next open takes the record places from it and answers as a full open does; after a crash (the
// logs kept, or a process killed without its shutdown) the next open reads the record file; a
// drop removes the map with the collection's other files; a record file that is no longer the one
// the map describes is not trusted with the index files saved beside the map.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "collection/id_map_file.h"
#include "crash_child.h"
#include "engine_test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

constexpr const char* kWriterDirVar = "TALVO_IDMAP_WRITER_DIR";
constexpr const char* kWriterFdVar = "TALVO_IDMAP_WRITER_FD";

// What a program sees of collection "users": its documents in id order, its count, one find by
// "_id", and the id the next insert takes (that insert is the last step).
struct Answers {
  std::vector<std::string> documents;
  uint64_t count = 0;
  std::string found;
  uint64_t next_insert = 0;
  bool operator==(const Answers&) const = default;
};

Answers answers(Engine& e) {
  Answers out;
  auto all = e.find("users", json(R"({})"), FindOptions{});
  EXPECT_TRUE(all.has_value());
  if (all) {
    for (const JsonValue& d : *all) out.documents.push_back(to_json_compact(d));
  }
  out.count = e.count("users", json("{}")).value_or(UINT64_MAX);
  auto one = e.find_one("users", json(R"({"_id": 17})"));
  EXPECT_TRUE(one.has_value());
  if (one && *one) out.found = to_json_compact(**one);
  out.next_insert = e.insert("users", json(R"({"n": "after"})")).value_or(0);
  return out;
}

// Inserts, updates and removals whose log records the shutdown empties.
void write_some(Engine& e) {
  std::vector<JsonValue> docs;
  for (int i = 1; i <= 60; ++i) docs.push_back(json(fmt::format(R"({{"n": {}}})", i)));
  ASSERT_TRUE(e.insert_many("users", std::move(docs)).has_value());
  ASSERT_TRUE(e.update("users", json(R"({"n": {"$lt": 10}})"), json(R"({"$set": {"n": -1}})")));
  ASSERT_EQ(e.remove("users", json(R"({"n": {"$gt": 50}})"), false).value(), 10u);
}

bool opened_from_map(Engine& e) {
  auto c = e.get_or_open_collection("users");
  EXPECT_TRUE(c.has_value());
  return c && (*c)->store().opened_from_id_map();
}

TEST(EngineIdMap, ShutdownSavesItAndTheNextOpenAnswersAsAFullOne) {
  TempDir tmp;
  {
    auto e = open_engine(tmp.path());
    ASSERT_TRUE(e);
    write_some(*e);
  }
  ASSERT_TRUE(stdfs::exists(tmp / "users.idmap"));
  // A copy of the folder is other files: its map's stamp cannot match, so it is read whole.
  TempDir copy;
  stdfs::copy(tmp.path(), copy.path(), stdfs::copy_options::recursive);
  stdfs::remove(copy / "_lock");
  Answers full;
  {
    auto e = open_engine(copy.path());
    ASSERT_TRUE(e);
    EXPECT_FALSE(opened_from_map(*e));
    full = answers(*e);
  }
  {
    auto e = open_engine(tmp.path());
    ASSERT_TRUE(e);
    EXPECT_TRUE(opened_from_map(*e));
    EXPECT_FALSE(stdfs::exists(tmp / "users.idmap"));
    EXPECT_EQ(answers(*e), full);
  }
  // Saved again; a drop of the closed collection removes it with the rest.
  ASSERT_TRUE(stdfs::exists(tmp / "users.idmap"));
  auto e = open_engine(tmp.path());
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->drop_collection("users").has_value());
  for (const std::string& name : listing(tmp.path())) EXPECT_FALSE(name.starts_with("users."));
}

// The shutdown wrote the map but could not empty the log, as a crash between the two leaves the
// folder: the next open replays the log over a full read.
TEST(EngineIdMap, KeptLogMeansAFullRead) {
  TempDir tmp;
  Answers expected;
  {
    auto e = open_engine(tmp.path());
    ASSERT_TRUE(e);
    write_some(*e);
    auto ffs = std::make_shared<fs::FaultFs>();
    fs::install(ffs);
    ffs->fail_from(fs::FaultFs::Op::Truncate, 1, EIO);
    ::testing::internal::CaptureStderr();
    e.reset();
    const std::string said = ::testing::internal::GetCapturedStderr();
    fs::install(nullptr);
    EXPECT_NE(said.find("write-ahead log is kept"), std::string::npos) << said;
  }
  ASSERT_TRUE(stdfs::exists(tmp / "users.idmap"));
  ASSERT_GT(stdfs::file_size(tmp / "users.wal"), kWalHeaderBytes);
  TempDir copy;
  stdfs::copy(tmp.path(), copy.path(), stdfs::copy_options::recursive);
  stdfs::remove(copy / "_lock");
  stdfs::remove(copy / "users.idmap");
  {
    auto e = open_engine(copy.path());
    ASSERT_TRUE(e);
    expected = answers(*e);
  }
  auto e = open_engine(tmp.path());
  ASSERT_TRUE(e);
  EXPECT_FALSE(opened_from_map(*e));
  EXPECT_EQ(answers(*e), expected);
}

// The offsets at which the records of the record file `bytes` start, then its end.
std::vector<uint64_t> record_starts(std::string_view bytes) {
  std::vector<uint64_t> starts;
  uint64_t p = 0;
  while (p + 5 <= bytes.size()) {
    starts.push_back(p);
    p += 5 + load_le<uint32_t>(bytes.data() + p + 1);
  }
  starts.push_back(p);
  return starts;
}

// The inode and modification time of `path`: a rewrite (through a temporary file) changes both.
std::pair<uint64_t, int64_t> file_identity(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A record file cut at a record boundary after a clean close reads without damage; the index
// files saved at that close list documents it no longer holds, so they are not used: counts
// agree with finds, and a unique value that went with the cut can be inserted again. A clean
// reopen of the untouched folder keeps using the saved files.
TEST(EngineIdMap, RecordFileCutAtARecordBoundaryRebuildsTheIndexes) {
  TempDir tmp;
  {
    auto e = open_engine(tmp.path());
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->create_index("c", "g").has_value());
    ASSERT_TRUE(e->create_unique_index("c", "k").has_value());
    std::vector<JsonValue> docs;
    for (int i = 0; i < 200; ++i) docs.push_back(json(fmt::format(R"({{"g":{},"k":{}}})", i % 10, i)));
    ASSERT_TRUE(e->insert_many("c", std::move(docs)).has_value());
  }
  const stdfs::path g_file = tmp / "c.g.mfidx";
  const stdfs::path k_file = tmp / "c.k.mfidx";
  const auto g_before = file_identity(g_file);
  const auto k_before = file_identity(k_file);
  {
    ::testing::internal::CaptureStderr();
    auto e = open_engine(tmp.path());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->count("c", json(R"({"g":3})")).value(), 20u);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("rebuilding"), std::string::npos) << said;
  }
  EXPECT_EQ(file_identity(g_file), g_before);
  EXPECT_EQ(file_identity(k_file), k_before);

  const std::string bdat = read_bytes(tmp / "c.bdat");
  const std::vector<uint64_t> starts = record_starts(bdat);
  ASSERT_EQ(starts.back(), bdat.size());
  const uint64_t cut = *std::prev(std::upper_bound(starts.begin(), starts.end(), bdat.size() * 3 / 4));
  ASSERT_LT(cut, bdat.size());
  stdfs::resize_file(tmp / "c.bdat", cut);

  ::testing::internal::CaptureStderr();
  auto e = open_engine(tmp.path());
  ASSERT_TRUE(e);
  auto all = e->find("c", json("{}"), FindOptions{});
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("'c': the record file is not the one its last clean close left; rebuilding "
                      "its indexes"),
            std::string::npos)
      << said;
  ASSERT_TRUE(all.has_value());
  ASSERT_LT(all->size(), 200u);
  std::set<int64_t> kept;
  uint64_t g3 = 0;
  for (const JsonValue& d : *all) {
    kept.insert(std::stoll(d.get("k")->number_text().str()));
    if (d.get("g")->number_text() == "3") ++g3;
  }
  auto found = e->find("c", json(R"({"g":3})"), FindOptions{});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), g3);
  EXPECT_EQ(e->count("c", json(R"({"g":3})")).value(), g3);
  int64_t gone = 0;
  while (kept.contains(gone)) ++gone;
  ASSERT_LT(gone, 200);
  auto again = e->insert("c", json(fmt::format(R"({{"g":3,"k":{}}})", gone)));
  EXPECT_TRUE(again.has_value()) << again.error().display();
  auto dup = e->insert("c", json(fmt::format(R"({{"k":{}}})", *kept.begin())));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is<EngineError::UniqueViolation>());
}

// The child of the test below: opens the folder, inserts one document, says so and waits to be
// killed. Skipped when run on its own.
TEST(EngineIdMapCrash, Writer) {
  const char* dir = std::getenv(kWriterDirVar);
  const char* fd = std::getenv(kWriterFdVar);
  if (dir == nullptr || fd == nullptr) GTEST_SKIP() << "run by KilledProcessMeansAFullRead";
  auto e = open_engine(dir);
  if (!e || !opened_from_map(*e)) ::_exit(3);
  auto id = e->insert("users", json(R"({"n": "killed"})"));
  if (!id) ::_exit(4);
  const uint64_t acked = *id;
  if (::write(std::atoi(fd), &acked, sizeof acked) != sizeof acked) ::_exit(5);
  for (;;) ::pause();
}

// A process killed after an open through the map, with writes in its log: the next open finds no
// map (the first open removed it) and reads the record file, then replays the log.
TEST(EngineIdMapCrash, KilledProcessMeansAFullRead) {
  TempDir tmp;
  uint64_t count = 0;
  {
    auto e = open_engine(tmp.path());
    ASSERT_TRUE(e);
    write_some(*e);
    count = e->count("users", json("{}")).value();
  }
  ASSERT_TRUE(stdfs::exists(tmp / "users.idmap"));
  CrashChild writer([&](int fd) {
    exec_self("EngineIdMapCrash.Writer",
              {{kWriterDirVar, tmp.path().string()}, {kWriterFdVar, std::to_string(fd)}},
              /*quiet=*/true);
  });
  ASSERT_TRUE(writer.started());
  uint64_t acked = 0;
  const bool got = writer.read(acked);
  const int status = writer.kill_after();
  ASSERT_TRUE(got) << "the writer acknowledged nothing (exit " << WEXITSTATUS(status) << ")";
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_FALSE(stdfs::exists(tmp / "users.idmap"));
  auto e = open_engine(tmp.path());
  ASSERT_TRUE(e);
  EXPECT_FALSE(opened_from_map(*e));
  EXPECT_EQ(e->count("users", json("{}")).value(), count + 1);
  auto doc = e->find_one("users", json(fmt::format(R"({{"_id": {}}})", acked)));
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  EXPECT_EQ(to_json_compact(**doc),
            fmt::format(R"({{"_id":{},"_version":1,"n":"killed"}})", acked));
}

}  // namespace
}  // namespace talvo
