// The folder's lock: one engine at a time per database folder. A second open, in this process or
// another, is refused at once with an error naming the folder and changes nothing; the holder goes
// on reading and writing; the lock goes when the holder is released, fails to open, or is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "crash_child.h"
#include "engine/engine.h"
#include "engine_test_util.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

std::string in_use(const stdfs::path& dir) {
  return "io error: database folder '" + dir.string() +
         "' is in use (locked by another process or another open engine): " +
         (dir / "_lock").string();
}

// Every file under `dir` with its size: what a refused open must leave alone.
std::map<std::string, uintmax_t> sizes(const stdfs::path& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    out[stdfs::relative(e.path(), dir).string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

uint64_t count_all(Engine& engine) {
  auto n = engine.count("c", json("{}"));
  EXPECT_TRUE(n.has_value()) << n.error().display();
  return n.value_or(0);
}

void expect_refused(const Result<std::shared_ptr<Engine>>& opened, const stdfs::path& dir) {
  ASSERT_FALSE(opened.has_value()) << "a second engine opened " << dir;
  const auto* io = opened.error().get_if<EngineError::Io>();
  ASSERT_NE(io, nullptr) << opened.error().display();
  EXPECT_EQ(io->error.kind(), IoError::Kind::WouldBlock);
  EXPECT_EQ(opened.error().display(), in_use(dir));
}

TEST(EngineLock, SecondOpenInTheSameProcessIsRefused) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db";
  auto first = open_engine(dir);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->insert("c", json(R"({"a": 1})")).has_value());
  const auto before = sizes(dir);
  EXPECT_TRUE(before.contains("_lock"));

  // The same folder, also under another spelling and through a link: refused every time, and the
  // refusals release nothing of the holder's.
  stdfs::create_directory_symlink(dir, tmp / "link");
  for (const stdfs::path& again : {dir, dir / ".", tmp / "link", dir}) {
    SCOPED_TRACE(again.string());
    expect_refused(Engine::open(again, nullptr), again);
    EXPECT_EQ(sizes(dir), before);
  }

  // The holder reads and writes on, and lists no collection for the lock file.
  EXPECT_EQ(count_all(*first), 1u);
  ASSERT_TRUE(first->insert("c", json(R"({"a": 2})")).has_value());
  EXPECT_EQ(count_all(*first), 2u);
  EXPECT_EQ(first->list_collections(), std::vector<std::string>{"c"});

  // Released, the folder opens again with every write.
  first.reset();
  auto second = open_engine(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(count_all(*second), 2u);
}

// The lock is taken before anything in the folder is read or written: a failure to take it
// leaves nothing behind, and names the lock file.
TEST(EngineLock, FailureToLockChangesNothing) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db";
  {
    auto fault = std::make_shared<fs::FaultFs>();
    fs::install(fault);
    fault->fail_nth(fs::FaultFs::Op::Lock, 1, ENOLCK);
    auto refused = Engine::open(dir, nullptr);
    fs::install(nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "io error: " + (dir / "_lock").string() + ": No locks available (os error 37)");
  }
  EXPECT_EQ(listing(dir), std::set<std::string>{"_lock"});
  EXPECT_FALSE(engine_threads_running());
  auto engine = open_engine(dir);
  ASSERT_TRUE(engine);
}

// The shutdown writes the stores, index files and logs with the lock still held: at every flush
// it makes, another open would still be refused.
TEST(EngineLock, HeldUntilTheShutdownHasWrittenEverything) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db";
  auto engine = open_engine(dir);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->create_index("c", "a").has_value());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(engine->insert("c", json("{\"a\": " + std::to_string(i) + "}")).has_value());
  }
  auto fault = std::make_shared<fs::FaultFs>();
  std::atomic<int> flushes{0};
  std::atomic<int> free_at_a_flush{0};
  fault->on_fsync([&] {
    ++flushes;
    auto lock = lock_database_folder(dir);
    if (lock.has_value()) ++free_at_a_flush;
  });
  fs::install(fault);
  engine.reset();
  fs::install(nullptr);
  EXPECT_GT(flushes.load(), 0);
  EXPECT_EQ(free_at_a_flush.load(), 0);
  EXPECT_TRUE(lock_database_folder(dir).has_value());
}

// ---- Another process -------------------------------------------------------------------------

constexpr const char* kHolderDirVar = "TALVO_LOCK_HOLDER_DIR";
constexpr const char* kHolderReadyFdVar = "TALVO_LOCK_HOLDER_READY_FD";
constexpr const char* kHolderGoFdVar = "TALVO_LOCK_HOLDER_GO_FD";

// The holder of the two-process tests, run as a process of its own (this binary started again
// with the variables set): opens the engine, inserts one document, says so, then waits for the
// parent; when told to go on, inserts a second document and ends with a clean release.
TEST(EngineLock, Holder) {
  const char* dir = std::getenv(kHolderDirVar);
  if (dir == nullptr) GTEST_SKIP() << "the holder process of EngineLock.AnotherProcess*";
  const int ready = std::atoi(std::getenv(kHolderReadyFdVar));
  const int go = std::atoi(std::getenv(kHolderGoFdVar));
  auto engine = Engine::open(dir, nullptr);
  if (!engine) ::_exit(2);
  if (!(*engine)->insert("c", json(R"({"by": "holder", "n": 1})"))) ::_exit(3);
  if (::write(ready, "r", 1) != 1) ::_exit(4);
  char byte;
  if (::read(go, &byte, 1) != 1) ::_exit(5);
  if (!(*engine)->insert("c", json(R"({"by": "holder", "n": 2})"))) ::_exit(6);
  engine->reset();
  ::_exit(0);
}

// The holder, with a second pipe on which the parent tells it to go on.
struct HolderProcess {
  int go = -1;  // write end
  std::optional<CrashChild> child;

  explicit HolderProcess(const stdfs::path& dir) {
    int g[2];
    if (::pipe(g) != 0) std::abort();
    child.emplace([&](int ready) {
      ::close(g[1]);
      exec_self("EngineLock.Holder",
                {{kHolderDirVar, dir.string()},
                 {kHolderReadyFdVar, std::to_string(ready)},
                 {kHolderGoFdVar, std::to_string(g[0])}},
                /*quiet=*/true);
    });
    if (!child->started()) std::abort();
    ::close(g[0]);
    go = g[1];
  }
  ~HolderProcess() {
    child.reset();  // kills a holder still running
    ::close(go);
  }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  bool wait_ready() {
    char byte;
    return child->read(byte);
  }
  // The wait status once it has ended.
  int end() { return child->wait(); }
};

TEST(EngineLock, AnotherProcessIsRefusedWhileTheHolderWritesOn) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db";
  HolderProcess holder(dir);
  ASSERT_TRUE(holder.wait_ready()) << "the holder did not open the folder";
  const auto before = sizes(dir);
  expect_refused(Engine::open(dir, nullptr), dir);
  EXPECT_EQ(sizes(dir), before);

  // The holder writes on after the refusal and ends cleanly; then the folder opens here with
  // both of its documents.
  ASSERT_EQ(::write(holder.go, "g", 1), 1);
  const int ws = holder.end();
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "holder ended with status " << ws;
  auto engine = open_engine(dir);
  ASSERT_TRUE(engine);
  EXPECT_EQ(count_all(*engine), 2u);
  auto second = engine->count("c", json(R"({"n": 2})"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 1u);
}

TEST(EngineLock, AKilledHolderLeavesTheFolderFree) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db";
  HolderProcess holder(dir);
  ASSERT_TRUE(holder.wait_ready()) << "the holder did not open the folder";
  expect_refused(Engine::open(dir, nullptr), dir);
  const int ws = holder.child->kill_after();
  ASSERT_TRUE(WIFSIGNALED(ws));

  // No stale lock: the folder opens, its acknowledged document recovered, and takes writes.
  auto engine = open_engine(dir);
  ASSERT_TRUE(engine);
  EXPECT_EQ(count_all(*engine), 1u);
  ASSERT_TRUE(engine->insert("c", json(R"({"by": "parent"})")).has_value());
  EXPECT_EQ(count_all(*engine), 2u);
}

}  // namespace
}  // namespace talvo
