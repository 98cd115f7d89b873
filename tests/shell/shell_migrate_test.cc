// `migrate inspect` and `migrate run` on crafted directories: what each file is reported as,
// the exact output of both subcommands, their failures, and that they never block, write or
// connect anywhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "harness.h"
#include "shell/migrate.h"
#include "test_util.h"
#include "util/fs_fault.h"

namespace talvo::testing {
namespace {

namespace sfs = std::filesystem;

// Writes `bytes` to `dir`/`rel`, making the folders on the way.
void put(const sfs::path& dir, const std::string& rel, const std::string& bytes) {
  const sfs::path p = dir / rel;
  // An ofstream makes no folders, so the parents must exist before the open. For a plain name such
  // as "a.wal" the parent is `dir` itself, and folders that exist already are no error.
  sfs::create_directories(p.parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, so a scan
  // started afterwards finds all the bytes. Inserting a std::string writes its full size, zero
  // bytes included.
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file header: four magic bytes, then the version field's bytes, padded with zeros to 8.
std::string head(const std::string& magic, std::string version) {
  // Zeros fill the field up to 4 bytes: "\x01" becomes 01 00 00 00 and "" becomes version 0. A
  // version with zeros inside must come as a std::string with an explicit length, since a plain
  // literal would end at its first zero byte.
  version.resize(4, '\0');
  return magic + version;
}
// A complete 8-byte log header of version 1. Cases also put it under names of other kinds, where
// its magic is the wrong one and the file has to count as legacy.
const std::string kWal1 = head("TLWA", "\x01");

// `text` with every "{D}" replaced by `dir` and every "{R}" by U+FFFD.
std::string at(const std::string& text, const std::string& dir) {
  std::string out = text;
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"{D}", dir}, {"{R}", "\xEF\xBF\xBD"}}) {
    // The search goes on behind the inserted text, so a directory name that happened to contain
    // the placeholder would not be replaced again without end.
    for (size_t pos = 0; (pos = out.find(from, pos)) != std::string::npos; pos += to.size()) {
      out.replace(pos, from.size(), to);
    }
  }
  return out;
}

// Runs `body` in a forked child, which a stuck scan cannot outlive: an alarm ends it.
ProcessResult in_child(const std::function<int()>& body) {
  // The alarm is set inside the child, so only the child dies of it and the test program lives on.
  // A scan stuck for 60 seconds then shows as an ended child with a signal instead of hanging the
  // whole run.
  return run_forked(
      [&] {
        ::alarm(60);
        return body();
      },
      "");
}

// Calls the library function directly, without the command line, so a test can compare the
// captured output and status. The fork also keeps whatever the call changes in its process away
// from later tests.
ProcessResult inspect(const sfs::path& dir, bool json = false) {
  return in_child([&] { return shell::migrate_inspect(shell::Inspect{dir.string(), json}); });
}

// One folder layout and the exact table expected for it. The files are keyed by path, so one path
// cannot be given twice in a case.
struct InspectCase {
  const char* what;
  std::map<std::string, std::string> files;  // path below the temporary folder → bytes
  // Empty means the temporary folder itself.
  std::string data;                          // the directory to inspect, below it
  // "{D}" is the inspected directory, not the temporary folder: with `data` set to "_blobs" it
  // ends in "/_blobs" and the row reads "{D}/b/1.meta".
  std::string out;                           // the table, "{D}" standing for the directory
};

// Each case compares the whole table, so a missing row, an extra row, a wrong order or a wrong
// column width all fail it. Rows are expected in path order, whatever their kind.
TEST(Migrate, InspectReportsEachKindAndStatus) {
  // Kinds fill 16 columns. Statuses are padded to 10 characters and followed by two spaces, so
  // "newer v4" (8) gets four spaces, "current v1" (10) gets two, and "newer v12345" (12) still
  // gets two and pushes the path right. The header is absent when nothing is found.
  const std::string h = "KIND            STATUS      PATH\n";
  // Versions are read little-endian: 39 30 00 00 is 0x3039, or 12345, and 01 00 00 01 is 1 + 2^24,
  // or 16777217. The blob version 4294967297 is 2^32 + 1, which would pass for version 1 if it
  // were cut to 32 bits. In the sorting case plain byte order would put "a.b/c.wal" before
  // "a/z.wal", because '.' is less than '/'; comparing components puts "a" before "a.b".
  const std::vector<InspectCase> cases = {
      {"empty directory", {}, "", "no format-versioned files found\n"},
      {"rotated and temporary logs, the commit log",
       {{"users.wal.3", kWal1},
        {"users.wal.tmp", kWal1},
        {"_tx_commit_log", head("TLTX", "\x01")},
        {"_tx_commit_log.tmp", head("TLTX", "\x01")}},
       "",
       h + "tx-commit-log   current v1  {D}/_tx_commit_log\n"
           "tx-commit-log   current v1  {D}/_tx_commit_log.tmp\n"
           "wal             current v1  {D}/users.wal.3\n"
           "wal             current v1  {D}/users.wal.tmp\n"},
      {"headers: short, versions 1, 2, 3 and 0, wrong magic, another kind's magic, none at all",
       {{"a.wal", "TLWA\x01"},
        {"b.wal", kWal1},
        {"c.wal", head("TLWA", "\x02")},
        {"c4.wal", head("TLWA", "\x04")},
        {"d.wal", head("TLWA", "")},
        {"e.wal", head("XLWA", "\x01")},
        {"f.btree", head("TLBT", "\x01")},
        {"g.btree", kWal1},
        {"h.wal", ""}},
       "",
       h + "wal             legacy      {D}/a.wal\n"
           "wal             current v1  {D}/b.wal\n"
           "wal             current v2  {D}/c.wal\n"
           "wal             newer v4    {D}/c4.wal\n"
           "wal             older v0    {D}/d.wal\n"
           "wal             legacy      {D}/e.wal\n"
           "btree           current v1  {D}/f.btree\n"
           "btree           legacy      {D}/g.btree\n"
           "wal             empty       {D}/h.wal\n"},
      {"index snapshots read a 32-bit version; a longer status pushes the path",
       {{"c.fidx", head("TLIX", std::string("\x01\0\0\0", 4))},
        {"c.cidx", head("TLIX", std::string("\x01\0\0\x01", 4))}},
       "",
       h + "index           newer v16777217  {D}/c.cidx\n"
           "index           current v1  {D}/c.fidx\n"},
      {"a status of 12 characters keeps two spaces before the path",
       {{"n.wal", head("TLWA", "\x39\x30")}},
       "",
       h + "wal             newer v12345  {D}/n.wal\n"},
      {"blob metadata inside _blobs only",
       {{"_blobs/b/1.meta", R"({"format_version": 1, "etag": "x"})"},
        {"_blobs/b/2.meta", R"({"format_version": "1"})"},
        {"_blobs/b/3.meta", "{}"},
        {"_blobs/b/4.meta", R"({"format_version": 4294967297})"},
        {"_blobs/b/5.meta", "not json"},
        {"_blobs/b/6.meta", "[1]"},
        {"_blobs/b/7.meta", R"({"format_version": -1})"},
        {"_blobs/b/8.meta", R"({"format_version": 1.0})"},
        {"_blobs/b/9.meta", R"({"format_version": 0})"},
        {"_blobs/b/a.meta", R"({"format_version": -0})"},
        {"_blobs/b/1.data", kWal1},
        {"_blobs/b/1.meta.corrupt", "{}"},
        {"other/1.meta", R"({"format_version": 1})"},
        {"x.meta", R"({"format_version": 1})"}},
       "",
       h + "blob-meta       current v1  {D}/_blobs/b/1.meta\n"
           "blob-meta       legacy      {D}/_blobs/b/2.meta\n"
           "blob-meta       legacy      {D}/_blobs/b/3.meta\n"
           "blob-meta       newer v4294967297  {D}/_blobs/b/4.meta\n"
           "blob-meta       unreadable  {D}/_blobs/b/5.meta\n"
           "blob-meta       legacy      {D}/_blobs/b/6.meta\n"
           "blob-meta       legacy      {D}/_blobs/b/7.meta\n"
           "blob-meta       legacy      {D}/_blobs/b/8.meta\n"
           "blob-meta       older v0    {D}/_blobs/b/9.meta\n"
           "blob-meta       legacy      {D}/_blobs/b/a.meta\n"},
      {"the key check file: its header's version; its temporary file is passed over",
       {{"_key_check", head("TLKC", "\x01") + std::string(28, 'x')},
        {"_key_check.tmp", head("TLKC", "\x01")},
        {"d/_key_check", head("TLKC", "\x02")},
        {"e/_key_check", "sealed"}},
       "",
       h + "key-check       current v1  {D}/_key_check\n"
           "key-check       newer v2    {D}/d/_key_check\n"
           "key-check       legacy      {D}/e/_key_check\n"},
      {"_blobs as the given directory",
       {{"_blobs/b/1.meta", R"({"format_version": 1})"}},
       "_blobs",
       h + "blob-meta       current v1  {D}/b/1.meta\n"},
      {"names of 3 bytes or not UTF-8 are passed over; folders with such names are walked",
       {{"abc", kWal1}, {"\xff.wal", kWal1}, {"x\xfe/k.wal", kWal1}, {"x\xfe/\xfe.wal", kWal1}},
       "",
       h + "wal             current v1  {D}/x{R}/k.wal\n"},
      {"sorted by component: a/z.wal before a.b/c.wal",
       {{"a.b/c.wal", kWal1}, {"a/z.wal", kWal1}, {"a/b/y.wal", kWal1}, {"A.wal", kWal1}},
       "",
       h + "wal             current v1  {D}/A.wal\n"
           "wal             current v1  {D}/a/b/y.wal\n"
           "wal             current v1  {D}/a/z.wal\n"
           "wal             current v1  {D}/a.b/c.wal\n"},
      {"every other file of a database folder is passed over",
       {{"_lock", ""},
        {"_links.json", "[]"},
        {"_gsn", std::string(8, '\0')},
        {"_fts/index.mtidx", "TLTB"},
        {"_fts/index.json", "{}"},
        {"_archive/manifest.json", "{}"},
        {"c.bdat", kWal1},
        {"c.bopts", "{}"},
        {"c.idmap", head("TLIM", "\x01")},
        {"c.idmap.tmp", head("TLIM", "\x01")},
        {"c.idx", "{}"},
        {"c.mtidx", "TLTI"},
        {"c.worm", ""},
        {"c.ckpt", ""},
        {"c.a.mfidx", head("TLFI", "\x02")},
        {"c.a.mcidx", "TLCX"},
        {"c.g.geoidx", "TLGE"}},
       "",
       "no format-versioned files found\n"},
  };
  for (const InspectCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, since files left by an earlier one would add rows to the table.
    TempDir dir;
    for (const auto& [rel, bytes] : c.files) put(dir.path(), rel, bytes);
    // The empty case is kept apart because appending an empty component to a std::filesystem path
    // leaves a trailing slash, which would turn up in every expected path.
    const sfs::path data = c.data.empty() ? dir.path() : dir / c.data;
    auto r = inspect(data);
    // Inspecting only reports: newer, legacy and unreadable files still give status 0, and an
    // unreadable file is told of in the table, not on standard error.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, at(c.out, data.string()));
    EXPECT_EQ(r.err, "");
  }
}

// Links to files are followed; links are never walked as folders, so a loop or a link out of the
// directory ends nothing and reports nothing twice.
TEST(Migrate, LinksAreReadButNeverWalked) {
  TempDir dir;
  // A second folder, not below the first, so that its log can be reached only through the link
  // made below.
  TempDir outside;
  put(outside.path(), "real.wal", kWal1);
  // Version 4 here against version 1 behind the file link, so the two rows cannot be taken for
  // each other.
  put(dir.path(), "sub/x.wal", head("TLWA", "\x04"));
  // Reported under the link's own path with the target's version.
  sfs::create_symlink(outside / "real.wal", dir / "l.wal");
  // If this were walked, x.wal would appear a second time as linked/x.wal.
  sfs::create_symlink(dir / "sub", dir / "linked");
  // The target is relative to the link's folder, so this points back at the scanned directory.
  // Walking it would lead to loop/loop/... until the system refuses the path.
  sfs::create_symlink(".", dir / "loop");
  // A dangling link still has a versioned name, so it gets a row with the system's "No such file"
  // message instead of vanishing or ending the scan.
  sfs::create_symlink(dir / "missing", dir / "gone.wal");
  // A real folder is walked whatever it is called, so this one has no row of its own. A link to a
  // folder under such a name does get one, as NonRegularAndOversizedFilesAreUnreadable shows with
  // f.fidx.
  sfs::create_directory(dir / "folder.wal");
  auto r = inspect(dir.path(), true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, at(R"J([
  {
    "path": "{D}/gone.wal",
    "kind": "wal",
    "status": {
      "unreadable": "No such file or directory (os error 2)"
    }
  },
  {
    "path": "{D}/l.wal",
    "kind": "wal",
    "status": {
      "current": 1
    }
  },
  {
    "path": "{D}/sub/x.wal",
    "kind": "wal",
    "status": {
      "newer": 4
    }
  }
]
)J",
                      dir.path().string()));
}

// The JSON form: members path, kind, status in that order; every status form; U+FFFD for bytes
// that are not UTF-8; an empty array for nothing.
TEST(Migrate, InspectJsonForm) {
  TempDir empty;
  auto none = inspect(empty.path(), true);
  EXPECT_EQ(none.status, 0);
  // No files gives a valid empty array here, where the table form prints a sentence, so a program
  // reading the JSON needs no special case.
  EXPECT_EQ(none.out, "[]\n");

  TempDir dir;
  put(dir.path(), "_blobs/b/1.meta", "{");
  // Only the magic, without the version field: 4 bytes are no full header, so the file is legacy
  // although the magic is right.
  put(dir.path(), "c.btree", "TLBT");
  put(dir.path(), "d\xff/c.wal", head("TLWA", ""));
  put(dir.path(), "u.fidx", head("TLIX", std::string("\x01\0\0\x01", 4)));
  put(dir.path(), "v.cidx", head("TLIX", "\x01"));
  put(dir.path(), "w.wal", "");
  auto r = inspect(dir.path(), true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Statuses without a value, "legacy" and "empty", are plain strings; those with one are objects
  // of a single member holding a number or a message. A reader of this output has to handle both
  // forms.
  EXPECT_EQ(r.out, at(R"J([
  {
    "path": "{D}/_blobs/b/1.meta",
    "kind": "blob-meta",
    "status": {
      "unreadable": "invalid JSON: EOF while parsing an object at line 1 column 2"
    }
  },
  {
    "path": "{D}/c.btree",
    "kind": "btree",
    "status": "legacy"
  },
  {
    "path": "{D}/d{R}/c.wal",
    "kind": "wal",
    "status": {
      "older": 0
    }
  },
  {
    "path": "{D}/u.fidx",
    "kind": "index",
    "status": {
      "newer": 16777217
    }
  },
  {
    "path": "{D}/v.cidx",
    "kind": "index",
    "status": {
      "current": 1
    }
  },
  {
    "path": "{D}/w.wal",
    "kind": "wal",
    "status": "empty"
  }
]
)J",
                      dir.path().string()));
}

// A FIFO, a link to a device and a folder reached through a link, named like versioned files,
// are reported at once without being read; blob metadata is read up to 1 MiB only.
TEST(Migrate, NonRegularAndOversizedFilesAreUnreadable) {
  TempDir dir;
  // Opening a FIFO for reading normally blocks until something opens it for writing, which nothing
  // does here. The scan has to settle the kind of the file without such an open.
  ASSERT_EQ(::mkfifo((dir / "x.wal").c_str(), 0644), 0);
  // Written only to create _blobs/b for the links that follow; a .data file gets no row.
  put(dir.path(), "_blobs/b/keep.data", "");
  // The device never reaches an end of file, so a reader that takes the whole of it would not
  // finish.
  sfs::create_symlink("/dev/zero", dir / "_blobs/b/1.meta");
  sfs::create_symlink("/dev/zero", dir / "z.btree");
  sfs::create_directory(dir / "folder");
  sfs::create_symlink(dir / "folder", dir / "f.fidx");
  std::string at_limit = R"({"format_version": 1})";
  // Spaces after the object keep the JSON valid, so 2.meta, of exactly the limit, still parses as
  // version 1. 3.meta is one byte longer and must be refused for its size alone.
  at_limit.resize(shell::kMaxBlobMetaBytes, ' ');
  put(dir.path(), "_blobs/b/2.meta", at_limit);
  put(dir.path(), "_blobs/b/3.meta", at_limit + " ");
  auto r = inspect(dir.path(), true);
  EXPECT_EQ(r.status, 0);
  // The alarm of in_child would end a blocked scan with a signal, so this check tells a hang from
  // an ordinary failure.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, at(R"J([
  {
    "path": "{D}/_blobs/b/1.meta",
    "kind": "blob-meta",
    "status": {
      "unreadable": "not a regular file"
    }
  },
  {
    "path": "{D}/_blobs/b/2.meta",
    "kind": "blob-meta",
    "status": {
      "current": 1
    }
  },
  {
    "path": "{D}/_blobs/b/3.meta",
    "kind": "blob-meta",
    "status": {
      "unreadable": "file larger than 1 MiB"
    }
  },
  {
    "path": "{D}/f.fidx",
    "kind": "index",
    "status": {
      "unreadable": "not a regular file"
    }
  },
  {
    "path": "{D}/x.wal",
    "kind": "wal",
    "status": {
      "unreadable": "not a regular file"
    }
  },
  {
    "path": "{D}/z.btree",
    "kind": "btree",
    "status": {
      "unreadable": "not a regular file"
    }
  }
]
)J",
                      dir.path().string()));
}

// A gate that fails, for the path that ends in a chosen text, the look at its kind, its open
// or its reads.
class ScanFaults : public fs::FaultFs {
 public:
  // Each of these three is the end of a path, and empty turns its fault off.
  std::string unreadable_entry;  // entry_kind fails with EIO
  std::string failing_open;      // the open fails with EACCES
  std::string failing_read;      // every read of the opened file fails with EIO

  Result<fs::File> open(const fs::Path& path, fs::OpenMode mode) override {
    // Fails before the real open, so no descriptor exists that would have to be closed.
    if (matches(path, failing_open)) return fail(fs::errno_about(EACCES, path));
    auto f = FaultFs::open(path, mode);
    // Reads are given a descriptor and no path, so the match is made here and the number kept.
    // There is room for one: a second matching file opened before the first is closed would take
    // its place.
    if (f && matches(path, failing_read)) bad_fd_ = f->fd();
    return f;
  }
  Result<void> close(int fd) override {
    // The system hands out closed descriptor numbers again. Without this reset the next file
    // opened could get the same number, and its reads would fail although its path does not match.
    if (fd == bad_fd_) bad_fd_ = -1;
    return FaultFs::close(fd);
  }
  Result<size_t> pread(int fd, void* buf, size_t len, uint64_t offset) override {
    // Fails at any offset, so the header cannot be had by trying again or by reading elsewhere in
    // the file.
    if (fd == bad_fd_) return fail(EngineError::io_errno(EIO));
    return FaultFs::pread(fd, buf, len, offset);
  }
  Result<fs::EntryKind> entry_kind(const fs::Path& path) override {
    // Only the look at the kind fails; the entry is still listed and could still be opened.
    if (matches(path, unreadable_entry)) return fail(fs::errno_about(EIO, path));
    return FaultFs::entry_kind(path);
  }

 private:
  static bool matches(const fs::Path& path, const std::string& end) {
    // The test for empty is needed because every string ends with the empty one, which would make
    // an unset fault hit all paths. Callers give the leading slash too: "/a.wal" matches that file
    // name but not "ba.wal".
    return !end.empty() && path.native().ends_with(end);
  }
  // No open file has the descriptor -1, so nothing fails until a matching open.
  int bad_fd_ = -1;
};

// Runs the scan in a child with `gate` installed.
ProcessResult with_gate(const std::shared_ptr<fs::FileSystem>& gate,
                        const std::function<int()>& body) {
  return in_child([&] {
    // Installed after the fork, so the gate ends with the child and the test process keeps its own
    // file system.
    fs::install(gate);
    return body();
  });
}

// These failures end the scan as a whole, unlike a file that cannot be opened or read, which only
// gets a row. Both subcommands are tried on a missing directory and on a file given as the
// directory.
TEST(Migrate, FailuresOfTheScan) {
  TempDir dir;
  const std::string d = dir.path().string();
  put(dir.path(), "db/a.wal", kWal1);
  put(dir.path(), "db/b.wal", kWal1);
  put(dir.path(), "db/sub/c.wal", kWal1);
  put(dir.path(), "file", kWal1);
  const sfs::path db = dir / "db";
  auto run_on = [](const sfs::path& p) {
    // The path is captured by value: `p` may refer to a temporary such as `dir / "missing"`, gone
    // by the time the body runs in the child.
    return [p] {
      return shell::migrate_run(shell::Run{p.string(), false, false, false, std::nullopt});
    };
  };
  auto inspect_on = [](const sfs::path& p) {
    return [p] { return shell::migrate_inspect(shell::Inspect{p.string(), false}); };
  };

  struct Case {
    const char* what;
    std::function<int()> body;
    // Null runs the case on the real file system.
    std::shared_ptr<fs::FileSystem> gate;
    std::string err;
  };
  auto list_fault = std::make_shared<fs::FaultFs>();
  // The first listing is that of db and the second that of db/sub. As db holds just one folder,
  // the second call is the same one in whatever order the entries come.
  list_fault->fail_nth(fs::FaultFs::Op::List, 2, EACCES);  // the folder below the top
  auto entry_fault = std::make_shared<ScanFaults>();
  // b.wal lies between two good logs, yet none of them is reported: without its kind the scan
  // cannot tell a file from a folder to walk.
  entry_fault->unreadable_entry = "/b.wal";
  const std::vector<Case> cases = {
      {"missing directory", inspect_on(dir / "missing"), nullptr,
       "Error: data directory does not exist: {D}/missing\n"},
      {"missing directory, run", run_on(dir / "missing"), nullptr,
       "Error: data directory does not exist: {D}/missing\n"},
      {"a file given as the directory", inspect_on(dir / "file"), nullptr,
       "Error: read_dir {D}/file: Not a directory (os error 20)\n"},
      {"a file given as the directory, run", run_on(dir / "file"), nullptr,
       "Error: read_dir {D}/file: Not a directory (os error 20)\n"},
      {"a folder that cannot be listed", inspect_on(db), list_fault,
       "Error: read_dir {D}/db/sub: Permission denied (os error 13)\n"},
      {"an entry whose kind cannot be read", run_on(db), entry_fault,
       "Error: {D}/db/b.wal: Input/output error (os error 5)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.gate ? with_gate(c.gate, c.body) : in_child(c.body);
    EXPECT_EQ(r.status, 1);
    // Nothing may be printed before the scan is complete, or a reader of the output could take a
    // partial table for the whole one.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, at(c.err, d));
  }
}

// A file that cannot be opened or read is reported and the scan goes on.
TEST(Migrate, FilesThatFailToOpenOrReadAreUnreadable) {
  TempDir dir;
  put(dir.path(), "a.wal", kWal1);
  put(dir.path(), "b.wal", kWal1);
  put(dir.path(), "c.wal", kWal1);
  auto gate = std::make_shared<ScanFaults>();
  // One file fails at the open and another at the read, with the healthy b.wal beside them. All
  // three need a row, and b.wal its true version, so neither fault may spread to another file.
  gate->failing_open = "/a.wal";
  gate->failing_read = "/c.wal";
  auto r = with_gate(gate, [&] {
    return shell::migrate_inspect(shell::Inspect{dir.path().string(), true});
  });
  // Success despite two unreadable files: the failures belong to the rows, and standard error
  // stays empty.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, at(R"J([
  {
    "path": "{D}/a.wal",
    "kind": "wal",
    "status": {
      "unreadable": "Permission denied (os error 13)"
    }
  },
  {
    "path": "{D}/b.wal",
    "kind": "wal",
    "status": {
      "current": 1
    }
  },
  {
    "path": "{D}/c.wal",
    "kind": "wal",
    "status": {
      "unreadable": "Input/output error (os error 5)"
    }
  }
]
)J",
                      dir.path().string()));
}

// Standard output that cannot be written ends the subcommand with the system's message.
TEST(Migrate, FailedOutputIsAnError) {
  TempDir dir;
  put(dir.path(), "a.wal", kWal1);
  for (bool run : {false, true}) {
    auto r = in_child([&] {
      // Every write to /dev/full fails with "No space left on device". The output here is short
      // enough to sit in a buffer, so the error can be noticed only if the buffer is flushed and
      // the result checked before returning.
      const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      // A status of 9 marks a failed setup, so it cannot pass for the expected 1.
      if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) return 9;
      return run ? shell::migrate_run(
                       shell::Run{dir.path().string(), false, false, false, std::nullopt})
                 : shell::migrate_inspect(shell::Inspect{dir.path().string(), false});
    });
    EXPECT_EQ(r.status, 1) << run;
    EXPECT_EQ(r.err, "Error: No space left on device (os error 28)\n") << run;
  }
}

// ---- run ---------------------------------------------------------------------------------

TEST(Migrate, RunOutcomes) {
  // Exactly one of `out` and `err` is filled in each case: a failing run prints no summary, and a
  // successful one no message.
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    bool dry_run;
    std::string out;
    std::string err;
    int status;
  };
  const std::string newer = head("TLWA", "\x04");
  const std::string older = head("TLWA", "");
  // Newer files are checked first: with both o.wal (older) and n.wal (newer) the message names
  // only the newer one, and --dry-run does not soften it. Older files fail only without --dry-run.
  // Legacy, empty and unreadable files are counted but ask for no migration: the second case has
  // six files, 1 + 0 + 0 + 1 + 3 + 1.
  const std::vector<Case> cases = {
      {"empty",
       {},
       false,
       "migrate: current=0 older=0 newer=0 legacy=0 empty=0 unreadable=0\nno migration needed\n",
       "",
       0},
      {"only current, legacy, empty and unreadable files",
       {{"a.wal", kWal1},
        {"b.btree", "TLBT"},
        {"_blobs/b/1.meta", "nope"},
        {"c.wal", ""},
        {"_tx_commit_log", ""},
        {"_blobs/b/2.meta", ""}},
       false,
       "migrate: current=1 older=0 newer=0 legacy=1 empty=3 unreadable=1\nno migration needed\n",
       "",
       0},
      {"newer files fail, listed in path order",
       {{"o.wal", older}, {"n.wal", newer}, {"a/m.cidx", head("TLIX", "\x07")}},
       false,
       "",
       "Error: 2 file(s) use a format newer than this CLI knows how to read:\n"
       "  {D}/a/m.cidx (index)\n  {D}/n.wal (wal)\n",
       1},
      {"newer files fail even with --dry-run",
       {{"o.wal", older}, {"n.wal", newer}},
       true,
       "",
       "Error: 1 file(s) use a format newer than this CLI knows how to read:\n  {D}/n.wal (wal)\n",
       1},
      {"older files fail without --dry-run",
       {{"o.wal", older}, {"a.wal", kWal1}},
       false,
       "",
       "Error: 1 older-format file(s) detected, but no migration paths are registered for the "
       "current engine. Run with --dry-run to see the file list.\n",
       1},
      {"older files are listed with --dry-run",
       {{"o.wal", older}, {"a.wal", kWal1}, {"_blobs/x/k.meta", R"({"format_version": 0})"}},
       true,
       "migrate: current=1 older=2 newer=0 legacy=0 empty=0 unreadable=0\n"
       "  {D}/_blobs/x/k.meta (blob-meta)\n  {D}/o.wal (wal)\n",
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [rel, bytes] : c.files) put(dir.path(), rel, bytes);
    const std::string d = dir.path().string();
    auto r = in_child([&] {
      return shell::migrate_run(shell::Run{d, c.dry_run, false, false, {}});
    });
    // A newer or older file is the reason for status 1 here; the unreadable file of the second
    // case leaves it 0.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, at(c.out, d));
    EXPECT_EQ(r.err, at(c.err, d));
  }
}

// ---- The built program ------------------------------------------------------------------

TEST(Migrate, RunOptionsWriteNothing) {
  TempDir dir;
  const sfs::path db = dir / "db";
  // An older log is what makes the options matter: without one, every run would end early with "no
  // migration needed" and writing nothing would prove little.
  put(db, "o.wal", head("TLWA", ""));
  put(db, "a.wal", kWal1);
  put(db, "_blobs/b/1.meta", R"({"format_version": 1})");
  // Taken of the folder above db, so a backup or an output folder made beside the database would
  // be noticed as well as a change inside it.
  const auto before = folder_bytes(dir.path());
  const std::string out = (dir / "out").string();
  const std::vector<std::vector<std::string>> flag_sets = {
      {"--no-backup"}, {"--in-place"}, {"--out", out}, {"--dry-run", "--no-backup", "--out", out}};
  for (const auto& flags : flag_sets) {
    std::vector<std::string> args = {"migrate", "run", "--data", db.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = run_talvo(args);
    SCOPED_TRACE(flags.front());
    // Without --dry-run the older log makes the run fail, whichever of the other options is given.
    // Only the set that starts with --dry-run succeeds.
    EXPECT_EQ(r.status, flags.front() == "--dry-run" ? 0 : 1) << r.err;
    EXPECT_EQ(folder_bytes(dir.path()), before);
  }
  auto dry = run_talvo({"migrate", "run", "--data", db.string(), "--dry-run", "--in-place"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(dry.out, "migrate: current=2 older=1 newer=0 legacy=0 empty=0 unreadable=0\n  " +
                         (db / "o.wal").string() + " (wal)\n");
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(folder_bytes(dir.path()), before);
}

// A loopback listener that records whether anyone connected.
class Listener {
 public:
  // Binds to port 0, which lets the system choose a free port, so tests running at the same time
  // do not collide. Any failed step aborts: with no working listener, "nobody connected" would be
  // true for the wrong reason.
  Listener() {
    // Non-blocking, so that connected() can answer at once when nobody came, and closed on exec,
    // so that the programs under test do not inherit the socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order counts: the port is known only after the bind, and getsockname then overwrites
    // `addr` with it. `len` goes in as the size of the buffer and comes back as the size of the
    // address.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  // Whether a connection is waiting: one made by a program that has ended is queued already.
  bool connected() {
    // With nothing queued the call fails at once instead of waiting, and that is the answer "no".
    // A waiting connection is taken off the queue, so a second call would not report it again.
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(Migrate, InspectThroughTheProgram) {
  TempDir dir;
  put(dir.path(), "c.wal", kWal1);
  // Version 2 is newer for blob metadata, while the same number is current for a log: each kind
  // has its own supported versions.
  put(dir.path(), "_blobs/b/k.meta", R"({"format_version": 2})");
  const std::string d = dir.path().string();
  auto table = run_talvo({"migrate", "inspect", "--data", d});
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.err, "");
  EXPECT_EQ(table.out, at("KIND            STATUS      PATH\n"
                          "blob-meta       newer v2    {D}/_blobs/b/k.meta\n"
                          "wal             current v1  {D}/c.wal\n",
                          d));
  auto json = run_talvo({"migrate", "inspect", "--data", d, "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, at(R"J([
  {
    "path": "{D}/_blobs/b/k.meta",
    "kind": "blob-meta",
    "status": {
      "newer": 2
    }
  },
  {
    "path": "{D}/c.wal",
    "kind": "wal",
    "status": {
      "current": 1
    }
  }
]
)J",
                         d));

  // migrate wins over --host: nothing connects.
  Listener listener;
  // The listener really accepts on this port, so a program that did try --host would connect and
  // be noticed, rather than fail unseen.
  const std::string port = std::to_string(listener.port());
  auto with_host =
      run_talvo({"--host", "127.0.0.1", "--port", port, "migrate", "inspect", "--data", d});
  EXPECT_EQ(with_host.status, 0);
  // Same text as without --host, so the option changes nothing in the result either.
  EXPECT_EQ(with_host.out, table.out);
  // --data is given twice, before and after the subcommand. The error names the missing directory,
  // which shows that the one after `migrate run` is used.
  auto run_with_host = run_talvo({"--host", "127.0.0.1", "--port", port, "--data", d, "migrate",
                                  "run", "--data", (dir / "missing").string()});
  EXPECT_EQ(run_with_host.status, 1);
  EXPECT_EQ(run_with_host.err, at("Error: data directory does not exist: {D}/missing\n", d));
  // Asked only after both programs have ended, when any connection of theirs would already be in
  // the queue.
  EXPECT_FALSE(listener.connected());
  // A run on a missing directory must not create it on the way to its error.
  EXPECT_FALSE(sfs::exists(dir / "missing"));
}

// On a console, control characters of file names are shown escaped; piped output keeps them.
TEST(Migrate, ConsoleOutputEscapesControlCharacters) {
  TempDir dir;
  // The name holds ESC and BEL bytes in sequences a terminal would obey: one sets the window
  // title, the other clears the screen.
  const std::string name = "\x1b]0;title\x07\x1b[2Jx.wal";
  put(dir.path(), name, kWal1);
  const std::string d = dir.path().string();
  auto piped = run_talvo({"migrate", "inspect", "--data", d});
  // A pipe gets the raw bytes, so a program reading the output can still open the file by the
  // printed path.
  EXPECT_NE(piped.out.find(name), std::string::npos) << piped.out;

  // A pseudo-terminal makes standard output a console for the child, which the pipes of run_talvo
  // are not.
  PtySession console([&]() -> int { exec_talvo({"migrate", "inspect", "--data", d}); });
  auto r = console.wait_exit();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(d + "/\\u001b]0;title\\u0007\\u001b[2Jx.wal"), std::string::npos) << r.out;
  // The whole output is searched, not just the row, so no raw control byte may reach the console
  // from anywhere.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
}

// The scan reads beside an engine that holds the folder (and its lock), and passes over the
// files an engine keeps that carry no version it checks (the lock, the saved id map, ...).
TEST(Migrate, InspectBesideARunningEngine) {
  TempDir dir;
  const sfs::path db = dir / "db";
  // While the engine runs, the commit log is still empty; a clean close writes its header and
  // empties the collection's log. An empty file holds no format: neither is legacy.
  const std::string running =
      at("KIND            STATUS      PATH\n"
         "tx-commit-log   empty       {D}/_tx_commit_log\n"
         "wal             current v2  {D}/c.wal\n",
         db.string());
  const std::string closed =
      at("KIND            STATUS      PATH\n"
         "tx-commit-log   current v1  {D}/_tx_commit_log\n"
         "wal             empty       {D}/c.wal\n",
         db.string());
  {
    // The inner block sets the engine's life: its destruction at the closing brace is the clean
    // close that the second half relies on.
    auto engine = Engine::open(db, nullptr);
    ASSERT_TRUE(engine) << engine.error().display();
    ASSERT_TRUE((*engine)->insert("c", json(R"({"a": 1})")));
    // Makes sure the lock is there during the inspection, so the scan is known to run beside a
    // holder.
    ASSERT_TRUE(sfs::exists(db / "_lock"));
    auto r = run_talvo({"migrate", "inspect", "--data", db.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, running);
    EXPECT_EQ(r.err, "");
  }
  // After a clean close: the saved id map is there too.
  ASSERT_TRUE(sfs::exists(db / "c.idmap"));
  auto r = run_talvo({"migrate", "inspect", "--data", db.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, closed);
  auto ran = run_talvo({"migrate", "run", "--data", db.string()});
  // One current and one empty file need no migration, so a database closed cleanly passes with
  // status 0.
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out,
            "migrate: current=1 older=0 newer=0 legacy=0 empty=1 unreadable=0\n"
            "no migration needed\n");
}

// A database the shell made and closed cleanly holds nothing legacy: its empty logs are empty.
TEST(Migrate, AFreshDatabaseHoldsNoLegacyFile) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // The commands arrive on standard input, and the program ends when that does, so the files are
  // in their closed state before the scan.
  auto made = run_talvo({"--data", db, "--json"},
                        "db.c.insert({\"a\": 1})\ndb.c.createIndex(\"a\")\n"
                        "db.createBucket(\"b\")\n");
  // A failed command could leave fewer files behind and let the checks below pass for nothing, so
  // the test stops here on any error text.
  ASSERT_EQ(made.err, "");
  auto r = run_talvo({"migrate", "inspect", "--data", db});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("legacy"), std::string::npos) << r.out;
  // The seven spaces are the table's padding: "empty" has 5 characters and the path starts 12
  // columns after the status does.
  EXPECT_NE(r.out.find("empty       " + db + "/c.wal\n"), std::string::npos) << r.out;
  auto ran = run_talvo({"migrate", "run", "--data", db});
  EXPECT_EQ(ran.status, 0);
  // Only the legacy count is fixed; the number of empty files is left open.
  EXPECT_NE(ran.out.find(" legacy=0 empty="), std::string::npos) << ran.out;
}

// The answer comes from the text of the path alone, as none of these paths is created. A component
// must equal "_blobs" exactly: another case, a longer name or a name merely ending in it does not
// count, while a last component or a trailing slash does no harm.
TEST(Migrate, InBlobsDirLooksAtEveryComponent) {
  EXPECT_TRUE(shell::in_blobs_dir("_blobs/b/1.meta"));
  EXPECT_TRUE(shell::in_blobs_dir("/x/_blobs"));
  EXPECT_TRUE(shell::in_blobs_dir("/x/_blobs/"));
  EXPECT_FALSE(shell::in_blobs_dir("/x/_Blobs/b/1.meta"));
  EXPECT_FALSE(shell::in_blobs_dir("/x/_blobs2/b/1.meta"));
  EXPECT_FALSE(shell::in_blobs_dir("/x/a_blobs/1.meta"));
}

}  // namespace
}  // namespace talvo::testing
