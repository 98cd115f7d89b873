#include "util/fs.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "test_util.h"
#include "util/fs_fault.h"

namespace talvo::fs {
namespace {

using talvo::testing::TempDir;

// Restores the POSIX gate when a test that installed a FaultFs ends.
struct FaultFsScope {
  std::shared_ptr<FaultFs> fault = std::make_shared<FaultFs>();
  FaultFsScope() { install(fault); }
  ~FaultFsScope() { install(nullptr); }
};

std::string slurp(const Path& p) {
  auto s = read_file(p);
  return s ? *s : std::string("<missing>");
}

// The I/O error of a failed result (fails the test when there is none).
template <class T>
IoError io_error_of(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return IoError::bare(IoError::Kind::Other);
  const auto* io = r.error().template get_if<EngineError::Io>();
  EXPECT_NE(io, nullptr) << r.error().display();
  return io ? io->error : IoError::bare(IoError::Kind::Other);
}

// "io error: <subject>: <strerror> (os error N)".
std::string os_text(const std::string& subject, int code) {
  return "io error: " + subject + ": " + std::strerror(code) + " (os error " +
         std::to_string(code) + ")";
}

TEST(Fs, FileReadWriteAppendLength) {
  TempDir dir;
  auto f = open(dir / "a", OpenMode::Truncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(0, "hello world"));
  ASSERT_TRUE(f->write_at(6, "WORLD"));
  EXPECT_EQ(*f->size(), 11u);
  std::string buf(5, '\0');
  ASSERT_TRUE(f->read_exact_at(6, std::as_writable_bytes(std::span(buf.data(), buf.size()))));
  EXPECT_EQ(buf, "WORLD");
  // Reading past the end is an UnexpectedEof error, not garbage.
  auto short_read = f->read_exact_at(8, std::as_writable_bytes(std::span(buf.data(), buf.size())));
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().display(),
            "io error: " + (dir / "a").string() + ": unexpected end of file");
  ASSERT_TRUE(f->set_len(5));
  EXPECT_EQ(*f->read_all(), "hello");

  auto app = open(dir / "a", OpenMode::Append);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->write_all("++"));
  auto dup = app->duplicate();
  ASSERT_TRUE(dup);
  ASSERT_TRUE(dup->write_all("!"));
  ASSERT_TRUE(dup->sync());
  EXPECT_EQ(slurp(dir / "a"), "hello++!");

  auto missing = open(dir / "nope", OpenMode::Read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::NotFound);
  EXPECT_FALSE(open(dir / "a", OpenMode::CreateNew));
}

TEST(Fs, ListRemoveExists) {
  TempDir dir;
  ASSERT_TRUE(create_dirs(dir / "x/y"));
  ASSERT_TRUE(write_file_durable(dir / "f1", "1"));
  auto names = list(dir.path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"f1", "x"}));
  EXPECT_TRUE(*fs::exists(dir / "f1"));
  ASSERT_TRUE(fs::remove(dir / "f1"));
  EXPECT_FALSE(*fs::exists(dir / "f1"));
  EXPECT_FALSE(fs::remove(dir / "f1"));
  EXPECT_TRUE(remove_if_exists(dir / "f1"));
}

TEST(Fs, NoFollowOpensAndEntryKindsSeeLinksAsLinks) {
  TempDir dir;
  ASSERT_TRUE(write_file_durable(dir / "real", "bytes"));
  ASSERT_TRUE(create_dirs(dir / "sub"));
  std::filesystem::create_symlink(dir / "real", dir / "link");
  std::filesystem::create_directory_symlink(dir / "sub", dir / "dirlink");

  EXPECT_EQ(*entry_kind(dir / "real"), EntryKind::File);
  EXPECT_EQ(*entry_kind(dir / "sub"), EntryKind::Dir);
  EXPECT_EQ(*entry_kind(dir / "link"), EntryKind::Symlink);
  EXPECT_EQ(*entry_kind(dir / "dirlink"), EntryKind::Symlink);
  EXPECT_EQ(*entry_kind(dir / "nope"), EntryKind::Missing);
  EXPECT_EQ(*entry_kind(dir / "real/below"), EntryKind::Missing);

  auto r = open(dir / "real", OpenMode::ReadNoFollow);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->read_all(), "bytes");
  auto l = open(dir / "link", OpenMode::ReadNoFollow);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().get_if<EngineError::Io>()->error.os_code(), ELOOP);
  // Creating through a planted link fails and leaves the link's target alone.
  EXPECT_FALSE(open(dir / "link", OpenMode::CreateNewNoFollow));
  auto n = open(dir / "new", OpenMode::CreateNewNoFollow);
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->write_all("x"));
  EXPECT_FALSE(open(dir / "new", OpenMode::CreateNewNoFollow));
  EXPECT_EQ(slurp(dir / "real"), "bytes");
}

// A non-blocking open returns at once on a FIFO without a writer, and the opened file tells
// whether it is a regular file, also when it was reached through a link.
TEST(Fs, NonBlockingOpenAndRegularFileCheck) {
  TempDir dir;
  ASSERT_TRUE(write_file_durable(dir / "real", "bytes"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir / "real", dir / "link");
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  ASSERT_TRUE(create_dirs(dir / "sub"));
  const std::pair<const char*, bool> cases[] = {
      {"real", true}, {"link", true}, {"fifo", false}, {"zero", false}, {"sub", false}};
  for (const auto& [name, regular] : cases) {
    SCOPED_TRACE(name);
    auto f = open(dir / name, OpenMode::ReadNonBlocking);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->is_regular(), regular);
  }
  auto real = open(dir / "real", OpenMode::ReadNonBlocking);
  EXPECT_EQ(*real->read_all(), "bytes");
  EXPECT_FALSE(open(dir / "real", OpenMode::ReadNonBlocking)->write_all("x"));
  EXPECT_FALSE(open(dir / "missing", OpenMode::ReadNonBlocking));
}

TEST(Fs, MappedFileSeesTheBytes) {
  TempDir dir;
  ASSERT_TRUE(write_file_durable(dir / "m", "mapped bytes"));
  auto m = MappedFile::open(dir / "m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->view(), "mapped bytes");
  MappedFile moved = std::move(*m);
  EXPECT_EQ(moved.size(), 12u);
  EXPECT_TRUE(m->empty());
  ASSERT_TRUE(write_file_durable(dir / "empty", ""));
  auto e = MappedFile::open(dir / "empty");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
}

TEST(Fs, DurableReplaceLeavesTargetIntactOnEveryFailure) {
  TempDir dir;
  const Path target = dir / "cfg";
  ASSERT_TRUE(write_file_durable(target, "old"));
  for (auto op : {FaultFs::Op::Open, FaultFs::Op::Write, FaultFs::Op::Fsync, FaultFs::Op::Rename}) {
    FaultFsScope scope;
    scope.fault->fail_nth(op, 1, EIO);
    auto r = write_file_durable(target, "new");
    ASSERT_FALSE(r) << static_cast<int>(op);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_FALSE(*fs::exists(tmp_sibling(target))) << "temporary file left behind";
  }
  ASSERT_TRUE(write_file_durable(target, "new"));
  EXPECT_EQ(slurp(target), "new");
}

// Appends over zeros written ahead: the file grows only when an append passes the zeroed end; a
// disk too full for the zeros takes the bytes alone; a failed write leaves nothing behind.
TEST(Fs, WritesWithZerosAheadGrowOnlyPastTheZeroedEnd) {
  TempDir dir;
  const Path path = dir / "log";
  auto f = open(path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(f);
  uint64_t zeroed_end = 0;
  ASSERT_TRUE(write_with_zeros_ahead(*f, 0, "abc", 16, zeroed_end));
  EXPECT_EQ(zeroed_end, 19u);
  EXPECT_EQ(slurp(path), std::string("abc") + std::string(16, '\0'));
  ASSERT_TRUE(write_with_zeros_ahead(*f, 3, "defg", 16, zeroed_end));  // inside the zeros
  EXPECT_EQ(zeroed_end, 19u);
  EXPECT_EQ(slurp(path), std::string("abcdefg") + std::string(12, '\0'));
  {
    // The write with zeros fails: the bytes go alone, the file ends where they do.
    FaultFsScope scope;
    scope.fault->fail_nth(FaultFs::Op::Write, 1, ENOSPC);
    ASSERT_TRUE(write_with_zeros_ahead(*f, 7, std::string(20, 'h'), 16, zeroed_end));
    EXPECT_EQ(zeroed_end, 27u);
    EXPECT_EQ(slurp(path), "abcdefg" + std::string(20, 'h'));
  }
  {
    FaultFsScope scope;
    scope.fault->fail_from(FaultFs::Op::Write, 1, ENOSPC);
    auto r = write_with_zeros_ahead(*f, 27, "ij", 16, zeroed_end);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.os_code(), ENOSPC);
    EXPECT_EQ(zeroed_end, 27u);
    EXPECT_EQ(slurp(path), "abcdefg" + std::string(20, 'h'));
  }
}

// Every failure of the gate names the path it was about, and keeps the kind and the system code
// that callers test (a missing file, a full disk).
TEST(Fs, FailuresNameTheirPath) {
  TempDir dir;
  const Path missing = dir / "missing";
  const Path plain = dir / "plain";
  ASSERT_TRUE(write_file_durable(plain, "abc"));
  const Path under_file = plain / "sub";
  auto read_only = open(plain, OpenMode::Read);
  ASSERT_TRUE(read_only);
  std::string buf(8, '\0');
  auto bytes = std::as_writable_bytes(std::span(buf.data(), buf.size()));
  struct Case {
    const char* what;
    IoError error;
    std::string subject;
    int code;
  };
  const std::vector<Case> cases = {
      {"open", io_error_of(fs::open(missing, OpenMode::Read)), missing.string(), ENOENT},
      {"read_file", io_error_of(fs::read_file(missing)), missing.string(), ENOENT},
      {"map", io_error_of(MappedFile::open(missing)), missing.string(), ENOENT},
      {"remove", io_error_of(fs::remove(missing)), missing.string(), ENOENT},
      {"rename", io_error_of(fs::rename(missing, dir / "to")),
       missing.string() + " -> " + (dir / "to").string(), ENOENT},
      {"list", io_error_of(fs::list(missing)), missing.string(), ENOENT},
      {"sync_dir", io_error_of(fs::sync_dir(missing)), missing.string(), ENOENT},
      {"file_size", io_error_of(fs::file_size(missing)), missing.string(), ENOENT},
      {"create_dirs", io_error_of(fs::create_dirs(under_file / "x")), (under_file / "x").string(),
       ENOTDIR},
      {"create on a file path", io_error_of(fs::open(under_file, OpenMode::Truncate)),
       under_file.string(), ENOTDIR},
      {"write to a read-only file", io_error_of(read_only->write_at(0, "x")), plain.string(),
       EBADF},
      {"set_len of a read-only file", io_error_of(read_only->set_len(0)), plain.string(), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.subject(), c.subject);
    EXPECT_EQ(c.error.os_code(), c.code);
    EXPECT_EQ(EngineError(c.error).display(), os_text(c.subject, c.code));
  }
  EXPECT_EQ(io_error_of(fs::open(missing, OpenMode::Read)).kind(), IoError::Kind::NotFound);
  // A short read names its file too, with the bare kind.
  const IoError eof = io_error_of(read_only->read_exact_at(0, bytes));
  EXPECT_EQ(eof.kind(), IoError::Kind::UnexpectedEof);
  EXPECT_EQ(EngineError(eof).display(), "io error: " + plain.string() + ": unexpected end of file");
  // A missing file is still success for remove_if_exists: it reads the code, not the text.
  EXPECT_TRUE(fs::remove_if_exists(missing));
}

// Failures planned through the FaultFs name their path like the system's own, with the planned
// code.
TEST(FaultFs, PlannedFailuresNameTheirPath) {
  TempDir dir;
  FaultFsScope scope;
  const Path p = dir / "f";
  auto f = open(p, OpenMode::Truncate);
  ASSERT_TRUE(f);
  using Op = FaultFs::Op;
  struct Case {
    Op op;
    int code;
    std::function<IoError()> call;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {Op::Open, EACCES, [&] { return io_error_of(fs::open(dir / "g", OpenMode::Truncate)); },
       (dir / "g").string()},
      {Op::Write, ENOSPC, [&] { return io_error_of(f->write_at(0, "x")); }, p.string()},
      {Op::Write, ENOSPC, [&] { return io_error_of(f->write_all("x")); }, p.string()},
      {Op::Truncate, EIO, [&] { return io_error_of(f->set_len(0)); }, p.string()},
      {Op::Fsync, EIO, [&] { return io_error_of(f->sync_data()); }, p.string()},
      {Op::Fsync, EIO, [&] { return io_error_of(fs::sync_dir(dir.path())); }, dir.path().string()},
      {Op::Rename, EXDEV, [&] { return io_error_of(fs::rename(p, dir / "h")); },
       p.string() + " -> " + (dir / "h").string()},
      {Op::Remove, EROFS, [&] { return io_error_of(fs::remove(p)); }, p.string()},
      {Op::Lock, ENOLCK, [&] { return io_error_of(f->try_lock()); }, p.string()},
      {Op::List, EACCES, [&] { return io_error_of(fs::list(dir.path())); }, dir.path().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    scope.fault->fail_nth(c.op, 1, c.code);
    const IoError e = c.call();
    EXPECT_EQ(e.os_code(), c.code);
    EXPECT_EQ(EngineError(e).display(), os_text(c.subject, c.code));
  }
}

// The lock is held by an open file: a second open of the same file is refused, in this process
// or another, until the holder closes; a duplicate handle shares the holder's lock.
TEST(Fs, LockIsExclusiveToOneOpenFile) {
  TempDir dir;
  const Path p = dir / "lock";
  auto holder = open(p, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->try_lock(), true);
  EXPECT_EQ(holder->try_lock(), true);  // taking it again through the holder is harmless
  auto dup = holder->duplicate();
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->try_lock(), true);
  auto other = open(p, OpenMode::ReadWrite);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->try_lock(), false);

  // Another process (only system calls between fork and exit) finds it held too.
  auto try_in_child = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) ::_exit(2);
      ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : (errno == EWOULDBLOCK ? 1 : 3));
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  };
  EXPECT_EQ(try_in_child(), 1);

  // The refused open closing does not release the holder's lock.
  other = File();
  auto third = open(p, OpenMode::ReadWrite);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->try_lock(), false);

  // Once every handle of the holder is closed, the lock is free.
  *holder = File();
  EXPECT_EQ(third->try_lock(), false);  // the duplicate still holds it
  *dup = File();
  EXPECT_EQ(third->try_lock(), true);
  third = File();
  EXPECT_EQ(try_in_child(), 0);
}

TEST(FaultFs, PowerLossDropsUnflushedBytes) {
  TempDir dir;
  FaultFsScope scope;
  {
    auto f = open(dir / "log", OpenMode::Append);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all("durable;"));
    ASSERT_TRUE(f->sync());
    ASSERT_TRUE(f->write_all("lost"));
  }
  ASSERT_TRUE(write_file_durable(dir / "replaced", "v1"));
  {
    auto f = open(dir / "never-synced", OpenMode::Truncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_at(0, "x"));
  }
  scope.fault->simulate_power_loss();
  EXPECT_EQ(slurp(dir / "log"), "durable;");
  EXPECT_EQ(slurp(dir / "replaced"), "v1");
  EXPECT_FALSE(*fs::exists(dir / "never-synced"));
}

// Each case runs with a FaultFs installed over a folder holding "a" = "A" and "b" = "B" (both
// durable), then loses power; `want` is every name the folder must hold afterwards.
TEST(FaultFs, PowerLossKeepsOnlyWhatFlushesMadeDurable) {
  auto write = [](const Path& p, std::string_view data, OpenMode mode, bool flush) {
    auto f = open(p, mode);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(data));
    if (flush) {
      ASSERT_TRUE(f->sync());
    }
  };
  struct Case {
    std::string name;
    std::function<void(const Path&)> run;
    std::map<std::string, std::string> want;
  };
  std::vector<Case> cases = {
      {"created file without a folder flush vanishes",
       [&](const Path& d) { write(d / "c", "C", OpenMode::Truncate, true); },
       {{"a", "A"}, {"b", "B"}}},
      {"created file with a folder flush stays",
       [&](const Path& d) {
         write(d / "c", "C", OpenMode::Truncate, true);
         ASSERT_TRUE(sync_dir(d));
       },
       {{"a", "A"}, {"b", "B"}, {"c", "C"}}},
      {"a durable name without flushed bytes is empty",
       [&](const Path& d) {
         write(d / "c", "C", OpenMode::Truncate, false);
         ASSERT_TRUE(sync_dir(d));
       },
       {{"a", "A"}, {"b", "B"}, {"c", ""}}},
      {"rename without a folder flush is undone",
       [&](const Path& d) { ASSERT_TRUE(fs::rename(d / "a", d / "b")); },
       {{"a", "A"}, {"b", "B"}}},
      {"rename with a folder flush stays",
       [&](const Path& d) {
         ASSERT_TRUE(fs::rename(d / "a", d / "b"));
         ASSERT_TRUE(sync_dir(d));
       },
       {{"b", "A"}}},
      {"rename of a file with unflushed bytes keeps its flushed content",
       [&](const Path& d) {
         write(d / "a", "+", OpenMode::Append, false);
         ASSERT_TRUE(fs::rename(d / "a", d / "c"));
         ASSERT_TRUE(sync_dir(d));
       },
       {{"b", "B"}, {"c", "A"}}},
      {"remove without a folder flush is undone, with the flushed content",
       [&](const Path& d) {
         write(d / "a", "+", OpenMode::Append, false);
         ASSERT_TRUE(fs::remove(d / "a"));
       },
       {{"a", "A"}, {"b", "B"}}},
      {"remove with a folder flush stays",
       [&](const Path& d) {
         ASSERT_TRUE(fs::remove(d / "a"));
         ASSERT_TRUE(sync_dir(d));
       },
       {{"b", "B"}}},
      {"replace through a temporary file without a folder flush is undone",
       [&](const Path& d) {
         write(d / "t", "T", OpenMode::Truncate, true);
         ASSERT_TRUE(fs::rename(d / "t", d / "a"));
       },
       {{"a", "A"}, {"b", "B"}}},
      {"durable replace stays",
       [&](const Path& d) { ASSERT_TRUE(write_file_durable(d / "a", "N")); },
       {{"a", "N"}, {"b", "B"}}},
      {"emptying a file without a flush is undone",
       [&](const Path& d) {
         auto f = open(d / "a", OpenMode::Truncate);
         ASSERT_TRUE(f);
       },
       {{"a", "A"}, {"b", "B"}}},
      {"a flush of another folder does not help",
       [&](const Path& d) {
         ASSERT_TRUE(create_dirs(d / "sub"));
         write(d / "c", "C", OpenMode::Truncate, true);
         ASSERT_TRUE(sync_dir(d / "sub"));
       },
       {{"a", "A"}, {"b", "B"}, {"sub", "<folder>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(write_file_durable(dir / "a", "A"));
    ASSERT_TRUE(write_file_durable(dir / "b", "B"));
    FaultFsScope scope;
    c.run(dir.path());
    scope.fault->simulate_power_loss();
    std::map<std::string, std::string> got;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      got[e.path().filename().string()] = e.is_directory() ? "<folder>" : slurp(e.path());
    EXPECT_EQ(got, c.want);
  }
}

TEST(FaultFs, DescriptorsOpenedBeforeTheInstallAreTracked) {
  TempDir dir;
  ASSERT_TRUE(write_file_durable(dir / "a", "A"));
  auto f = open(dir / "a", OpenMode::ReadWrite);
  ASSERT_TRUE(f);
  FaultFsScope scope;
  ASSERT_TRUE(f->write_at(1, "lost"));
  scope.fault->simulate_power_loss();
  EXPECT_EQ(slurp(dir / "a"), "A");
  ASSERT_TRUE(f->write_at(1, "kept"));
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(f->write_at(5, "lost"));
  scope.fault->simulate_power_loss();
  EXPECT_EQ(slurp(dir / "a"), "Akept");
}

// A write that lands while a flush is in flight is not covered by that flush.
TEST(FaultFs, WriteDuringAFlushStaysPending) {
  TempDir dir;
  FaultFsScope scope;
  auto f = open(dir / "log", OpenMode::Truncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(sync_dir(dir.path()));
  ASSERT_TRUE(f->write_at(0, "one;"));
  auto other = f->duplicate();
  ASSERT_TRUE(other);
  bool wrote = false;
  scope.fault->on_fsync([&] {
    if (!wrote) wrote = other->write_at(4, "two;").has_value();
  });
  ASSERT_TRUE(f->sync());
  scope.fault->on_fsync(nullptr);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(slurp(dir / "log"), "one;two;");
  scope.fault->simulate_power_loss();
  EXPECT_EQ(slurp(dir / "log"), "one;");

  // A flush that finishes after a later one never takes the durable content back.
  ASSERT_TRUE(f->write_at(4, "two;"));
  int depth = 0;
  scope.fault->on_fsync([&] {
    if (++depth == 1) {
      ASSERT_TRUE(other->write_at(8, "three;"));
      ASSERT_TRUE(other->sync());  // covers all three while the outer flush is in flight
      ASSERT_TRUE(other->write_at(14, "four;"));  // never flushed
    }
  });
  ASSERT_TRUE(f->sync());
  scope.fault->on_fsync(nullptr);
  scope.fault->simulate_power_loss();
  EXPECT_EQ(slurp(dir / "log"), "one;two;three;");
}

TEST(FaultFs, FailsTheNthCallOnly) {
  TempDir dir;
  FaultFsScope scope;
  auto f = open(dir / "w", OpenMode::Truncate);
  ASSERT_TRUE(f);
  scope.fault->fail_nth(FaultFs::Op::Write, 2, ENOSPC);
  EXPECT_TRUE(f->write_at(0, "a"));
  auto second = f->write_at(1, "b");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::StorageFull);
  EXPECT_TRUE(f->write_at(1, "c"));
  scope.fault->fail_from(FaultFs::Op::Fsync, 1, EIO);
  EXPECT_FALSE(f->sync());
  EXPECT_FALSE(f->sync());
  scope.fault->clear_failures();
  EXPECT_TRUE(f->sync());
  EXPECT_EQ(scope.fault->count(FaultFs::Op::Write), 3u);
}

// A torn power loss keeps part of the unflushed bytes and never the flushed ones: over many
// seeds, an appended log keeps its flushed prefix and then a part of what was appended (bytes of
// it or zeros), a file rewritten in place keeps its length choice whole, and every seed gives the
// same files again. A file that was never changed since its flush stays as it is.
TEST(FaultFs, TornPowerLossKeepsPartOfTheUnflushedBytesOnly) {
  const std::string flushed(5000, 'f');
  const std::string appended(9000, 'a');
  std::set<size_t> lengths;
  bool zeros = false;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::string first_log;
    for (int again = 0; again < 2; ++again) {
      TempDir dir;
      FaultFsScope scope;
      ASSERT_TRUE(write_file_durable(dir / "still", "kept"));
      {
        auto f = open(dir / "log", OpenMode::Append);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all(flushed));
        ASSERT_TRUE(f->sync());
        ASSERT_TRUE(sync_dir(dir.path()));
        ASSERT_TRUE(f->write_all(appended));
      }
      scope.fault->tear_unflushed_writes(seed);
      scope.fault->simulate_power_loss();
      const std::string log = slurp(dir / "log");
      EXPECT_EQ(slurp(dir / "still"), "kept");
      ASSERT_GE(log.size(), flushed.size());
      ASSERT_LE(log.size(), flushed.size() + appended.size());
      EXPECT_EQ(log.substr(0, flushed.size()), flushed);
      for (size_t i = flushed.size(); i < log.size(); ++i) {
        ASSERT_TRUE(log[i] == 'a' || log[i] == '\0') << "byte " << i;
        zeros |= log[i] == '\0';
      }
      if (again == 0) {
        first_log = log;
        lengths.insert(log.size());
      } else {
        EXPECT_EQ(log, first_log) << "the same seed tears the same way";
      }
    }
  }
  // Both modes show: prefixes of many lengths, and pages that were never written back.
  EXPECT_GT(lengths.size(), 5u);
  EXPECT_TRUE(zeros);
}

// A shrink moves a file's end and writes no byte: a torn power loss leaves the file as flushed,
// or the shrink stands and only what was written after it is torn, over the flushed bytes it
// kept. Never the cut bytes in part (a log emptied by a checkpoint coming back as an older
// prefix of itself).
TEST(FaultFs, TornPowerLossKeepsAShrinkWholeOrNotAtAll) {
  const std::string flushed(3 * 4096 + 100, 'f');
  struct Case {
    const char* name;
    bool open_empty;  // emptied by an open, not a length change
    uint64_t cut;
    size_t written_after;
  };
  for (const Case& c : {Case{"emptied", false, 0, 0}, Case{"emptied, then written", false, 0, 6000},
                        Case{"cut inside, then written", false, 5000, 3000},
                        Case{"opened empty, then written", true, 0, 6000}}) {
    SCOPED_TRACE(c.name);
    bool as_flushed = false, shrunk = false;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(seed);
      TempDir dir;
      FaultFsScope scope;
      {
        auto f = open(dir / "log", OpenMode::ReadWriteCreate);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all(flushed));
        ASSERT_TRUE(f->sync());
        ASSERT_TRUE(sync_dir(dir.path()));
        if (c.open_empty) {
          f = open(dir / "log", OpenMode::Truncate);
          ASSERT_TRUE(f);
        } else {
          ASSERT_TRUE(f->set_len(c.cut));
        }
        if (c.written_after != 0) {
          ASSERT_TRUE(f->write_at(c.cut, std::string(c.written_after, 'n')));
        }
      }
      scope.fault->tear_unflushed_writes(seed);
      scope.fault->simulate_power_loss();
      const std::string log = slurp(dir / "log");
      if (log == flushed) {
        as_flushed = true;
        continue;
      }
      shrunk = true;
      ASSERT_GE(log.size(), c.cut);
      ASSERT_LE(log.size(), c.cut + c.written_after);
      EXPECT_EQ(log.substr(0, c.cut), flushed.substr(0, c.cut));
      for (size_t i = c.cut; i < log.size(); ++i)
        ASSERT_TRUE(log[i] == 'n' || log[i] == '\0') << "byte " << i;
    }
    EXPECT_TRUE(as_flushed);
    EXPECT_TRUE(shrunk);
  }
}

// A kill keeps every byte written, flushed or not, and refuses every change from then on.
TEST(FaultFs, KillKeepsUnflushedBytesAndRefusesChanges) {
  TempDir dir;
  FaultFsScope scope;
  auto f = open(dir / "log", OpenMode::Append);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all("one;"));
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(f->write_all("two;"));
  scope.fault->simulate_kill();
  EXPECT_FALSE(f->write_all("three;"));
  EXPECT_FALSE(f->sync());
  EXPECT_FALSE(open(dir / "new", OpenMode::Truncate));
  install(nullptr);
  EXPECT_EQ(slurp(dir / "log"), "one;two;");
}

// A reset gate is as good as a new one: the planned failures, the kill and the tearing are
// gone, and what was written before it counts as durable.
TEST(FaultFs, ResetForgetsPlansLossAndFiles) {
  TempDir dir;
  FaultFsScope scope;
  auto f = open(dir / "log", OpenMode::Append);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all("unflushed;"));
  scope.fault->fail_from(FaultFs::Op::Write, 1, ENOSPC);
  scope.fault->tear_unflushed_writes(7);
  scope.fault->simulate_kill();
  scope.fault->reset();
  EXPECT_EQ(scope.fault->count(FaultFs::Op::Write), 0u);
  ASSERT_TRUE(f->write_all("after;"));
  scope.fault->simulate_power_loss();
  EXPECT_EQ(slurp(dir / "log"), "unflushed;");
}

}  // namespace
}  // namespace talvo::fs
