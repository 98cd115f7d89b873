// Backup: the archive's bytes (gzip header, one member, the tar stream's end), its names and
// contents as the system's tar reads them, base.meta, what is at the output path, links under the
// directory, an output inside the directory, failures of the output through the file gate, a
// collection that fails to open, and transactions committed while backups run.
#include "engine/backup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "crash_child.h"
#include "engine/engine.h"
#include "engine/tx_commit.h"
#include "engine_test_util.h"
#include "storage/gsn.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using testing::CrashChild;
using testing::EnvGuard;
using testing::exec_self;
using testing::json;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
namespace stdfs = std::filesystem;

constexpr const char* kLayouts[] = {R"({"disk_first": false})", R"({"disk_first": true})"};

// The one gzip member that `gz` must consist of, decompressed; why not, when it is not one whole
// member.
std::expected<std::string, std::string> gunzip(const std::string& gz) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::unexpected("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  std::vector<char> buf(1 << 16);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return std::unexpected(fmt::format("inflate: {}", rc));
    }
    out.append(buf.data(), buf.size() - z.avail_out);
  }
  const uInt left = z.avail_in;
  inflateEnd(&z);
  if (left != 0) return std::unexpected("bytes after the gzip member");
  return out;
}

std::string gunzip_one_member(const std::string& gz) {
  auto out = gunzip(gz);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : std::string();
}

struct TarEntry {
  std::string name;
  char type = 0;
  std::string data;
};

// The entries of a tar stream (a GNU long-name entry gives the next entry its name), up to the
// first zero record, whose offset goes to `end`.
std::vector<TarEntry> read_tar(const std::string& tar, size_t& end) {
  std::vector<TarEntry> entries;
  std::string long_name;
  size_t pos = 0;
  while (pos + 512 <= tar.size()) {
    const char* h = tar.data() + pos;
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;
    TarEntry e;
    e.name.assign(h, strnlen(h, 100));
    const std::string size_field(h + 124, 12);
    const uint64_t size = std::strtoull(size_field.c_str(), nullptr, 8);
    e.type = h[156];
    e.data = tar.substr(pos + 512, size);
    pos += 512 + (size + 511) / 512 * 512;
    if (e.type == 'L') {
      long_name.assign(e.data.c_str());
      continue;
    }
    if (!long_name.empty()) e.name = std::exchange(long_name, {});
    entries.push_back(std::move(e));
  }
  end = pos;
  return entries;
}

// Runs a shell command and returns its standard output; the command must succeed.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command << "\n" << out;
  return out;
}

// The names the system's tar lists, in archive order.
std::vector<std::string> system_tar_list(const stdfs::path& archive) {
  std::vector<std::string> names;
  std::string out = run(fmt::format("tar -tzf '{}'", archive.string()));
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    names.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return names;
}

void system_tar_extract(const stdfs::path& archive, const stdfs::path& into) {
  stdfs::create_directories(into);
  run(fmt::format("tar -xzf '{}' -C '{}'", archive.string(), into.string()));
}

std::set<std::string> names_in(const stdfs::path& archive) {
  auto list = system_tar_list(archive);
  return {list.begin(), list.end()};
}

// Restores the POSIX gate when it goes.
struct GateGuard {
  explicit GateGuard(std::shared_ptr<fs::FileSystem> gate) { fs::install(std::move(gate)); }
  ~GateGuard() { fs::install(nullptr); }
};

TEST(Backup, ArchiveBytesNamesAndContents) {
  TempDir tmp;
  // The blob search index is written at open and close only, so that the copy can be compared
  // with the folder after the backup.
  EnvGuard fts_flush("TALVO_FTS_FLUSH_INTERVAL_MS", "3600000");
  const stdfs::path data = tmp / "db";
  // "stored" exists only as files when the backup starts, without its field-index snapshot.
  {
    auto engine = testing::open_engine(data);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->insert("stored", json(R"({"age": 3})")));
    ASSERT_TRUE(engine->create_index("stored", "age"));
  }
  stdfs::remove(data / "stored.fidx");
  auto engine = testing::open_engine(data);
  ASSERT_TRUE(engine);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(engine->insert("people", json(fmt::format(R"({{"age": {}}})", i))));
  }
  ASSERT_TRUE(engine->blob_store()->create_bucket("b"));
  for (const char* key : {"k0", "k1"}) {
    ASSERT_TRUE(engine->blob_store()->put_object("b", key, "object bytes", "text/plain", {}));
  }
  ASSERT_TRUE(stdfs::is_regular_file(data / "_blobs" / "b" / "1.meta"));

  const std::string long_name = "deep/" + std::string(120, 'n') + ".txt";
  stdfs::create_directories(data / "deep");
  stdfs::create_directories(data / "x.tmp");
  stdfs::create_directories(data / "empty" / "below");
  const std::map<std::string, std::string> planted = {{"junk.tmp", "left out"},
                                                      {"x.tmp/inside", "left out with its folder"},
                                                      {"KEEP.TMP", "kept"},
                                                      {".tmp", "kept"},
                                                      {"a.tmp.b", "kept"},
                                                      {long_name, "a long name"},
                                                      {"base.meta", "an older marker"}};
  for (const auto& [name, bytes] : planted) write_bytes(data / name, bytes);

  const stdfs::path output = tmp / "out" / "sub" / "b.tar.gz";
  auto info = backup_to_tar_gz(*engine, output);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->path, output.string());
  EXPECT_EQ(info->size_bytes, stdfs::file_size(output));
  EXPECT_EQ(info->collections, 2u);  // "people" and "stored"

  const std::string gz = read_bytes(output);
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  const std::string tar = gunzip_one_member(gz);
  size_t end = 0;
  const std::vector<TarEntry> entries = read_tar(tar, end);
  EXPECT_EQ(tar.size() - end, 1024u);
  EXPECT_EQ(tar.find_first_not_of('\0', end), std::string::npos);

  const std::vector<std::string> listed = system_tar_list(output);
  ASSERT_EQ(listed.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, listed[i]);
    // Regular files, and folders named with a final "/", each folder ahead of what it holds.
    const bool folder = listed[i].ends_with("/");
    EXPECT_EQ(entries[i].type, folder ? '5' : '0') << entries[i].name;
    EXPECT_TRUE(entries[i].data.empty() || !folder) << entries[i].name;
    const size_t slash = listed[i].rfind('/', listed[i].size() - 2);
    if (slash != std::string::npos) {
      const std::string parent = listed[i].substr(0, slash + 1);
      EXPECT_NE(std::find(listed.begin(), listed.begin() + i, parent), listed.begin() + i)
          << listed[i] << " comes before its folder";
    }
    EXPECT_FALSE(listed[i].starts_with("/") || listed[i].starts_with("./")) << listed[i];
  }
  const std::set<std::string> names(listed.begin(), listed.end());
  EXPECT_EQ(names.size(), listed.size());
  for (const char* kept :
       {"KEEP.TMP", ".tmp", "a.tmp.b", "base.meta", "_blobs/b/1.meta", "people.wal", "stored.fidx",
        "stored.idx", "empty/", "empty/below/", "_blobs/", "_blobs/b/"}) {
    EXPECT_TRUE(names.contains(kept)) << kept;
  }
  EXPECT_TRUE(names.contains(long_name));
  for (const std::string& name : names) {
    EXPECT_FALSE(name == "junk.tmp" || name.starts_with("x.tmp")) << name;
  }

  // Every regular file of the directory is in the archive, byte for byte, every folder (empty
  // ones included) comes back, and nothing else.
  const stdfs::path extracted = tmp / "extracted";
  system_tar_extract(output, extracted);
  std::set<std::string> originals;
  for (const auto& e : stdfs::recursive_directory_iterator(data)) {
    const std::string rel = stdfs::relative(e.path(), data).string();
    if (rel == "junk.tmp" || rel.starts_with("x.tmp")) continue;
    if (e.is_directory()) {
      originals.insert(rel + "/");
      EXPECT_TRUE(stdfs::is_directory(extracted / rel)) << rel;
      continue;
    }
    if (!e.is_regular_file()) continue;
    originals.insert(rel);
    EXPECT_EQ(read_bytes(extracted / rel), read_bytes(e.path())) << rel;
  }
  EXPECT_EQ(names, originals);
  // Without point-in-time recovery the marker is an ordinary file: copied, not written.
  EXPECT_EQ(read_bytes(data / "base.meta"), "an older marker");
}

TEST(Backup, BaseMetaWithPointInTimeRecovery) {
  TempDir tmp;
  EnvGuard pitr("TALVO_PITR", "1");
  auto engine = testing::open_engine(tmp / "db");
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->gsn_allocator());
  const std::regex form(
      "\\{\n  \"format_version\": 1,\n  \"base_gsn\": (\\d+),\n  \"base_wall_clock\": (\\d+)\n\\}");
  uint64_t last_gsn = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(engine->insert("c", json(R"({"v": 1})")));
    const uint64_t next = engine->gsn_allocator()->next();
    const uint64_t before = wall_clock_micros();
    const stdfs::path output = tmp / fmt::format("b{}.tar.gz", round);
    auto info = backup_to_tar_gz(*engine, output);
    ASSERT_TRUE(info) << info.error().display();
    const uint64_t after = wall_clock_micros();

    const std::string meta = read_bytes(tmp / "db" / "base.meta");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(meta, m, form)) << meta;
    EXPECT_EQ(std::stoull(m[1].str()), next);  // read, not taken
    EXPECT_EQ(engine->gsn_allocator()->next(), next);
    EXPECT_GT(next, last_gsn);
    last_gsn = next;
    EXPECT_GE(std::stoull(m[2].str()), before);
    EXPECT_LE(std::stoull(m[2].str()), after);
    EXPECT_FALSE(stdfs::exists(tmp / "db" / "base.meta.tmp"));

    system_tar_extract(output, tmp / fmt::format("x{}", round));
    EXPECT_EQ(read_bytes(tmp / fmt::format("x{}", round) / "base.meta"), meta);
  }
}

// A gate that plants a link at the output path just before the backup renames its archive there,
// as another process could between the backup's look at the path and the end of the backup.
class PlantLinkFs : public fs::FaultFs {
 public:
  PlantLinkFs(stdfs::path output, stdfs::path target)
      : output_(std::move(output)), target_(std::move(target)) {}
  Result<void> rename_no_replace(const fs::Path& from, const fs::Path& to) override {
    if (to == output_ && !stdfs::is_symlink(output_)) stdfs::create_symlink(target_, output_);
    return FaultFs::rename_no_replace(from, to);
  }

 private:
  stdfs::path output_;
  stdfs::path target_;
};

TEST(Backup, RefusesAnythingAtTheOutputPath) {
  TempDir tmp;
  auto engine = testing::open_engine(tmp / "db");
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->insert("c", json(R"({"v": 1})")));
  const stdfs::path output = tmp / "b.tar.gz";
  const stdfs::path victim = tmp / "victim";
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool race = false;
  };
  const Case cases[] = {
      {"a file", [&] { write_bytes(output, "mine"); }},
      {"a dangling link", [&] { stdfs::create_symlink(victim, output); }},
      {"a link to a file",
       [&] {
         write_bytes(victim, "mine");
         stdfs::create_symlink(victim, output);
       }},
      {"a link planted after the look", [] {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const bool had_victim = stdfs::exists(victim);
    const auto before = testing::folder_bytes(tmp.path());
    Result<BackupInfo> r;
    if (c.race) {
      GateGuard gate(std::make_shared<PlantLinkFs>(output, victim));
      r = backup_to_tar_gz(*engine, output);
      EXPECT_TRUE(stdfs::is_symlink(output));
      // The archive written for the name went with the refusal.
      EXPECT_EQ(testing::listing(tmp.path()), (std::set<std::string>{"b.tar.gz", "db"}));
    } else {
      r = backup_to_tar_gz(*engine, output);
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<EngineError::Backup>());
    EXPECT_EQ(r.error().display(), "backup error: output path already exists: " + output.string());
    if (!c.race) {
      EXPECT_EQ(testing::folder_bytes(tmp.path()), before);
    }
    // Nothing was written through the link: its target is as it was, or still absent.
    if (had_victim) {
      EXPECT_EQ(read_bytes(victim), "mine");
    } else {
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(victim)));
    }
    stdfs::remove(output);
    stdfs::remove(victim);
  }
}

TEST(Backup, LinksAreLeftOut) {
  TempDir tmp;
  const stdfs::path data = tmp / "db";
  auto engine = testing::open_engine(data);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->insert("c", json(R"({"v": 1})")));
  stdfs::create_directories(tmp / "outside");
  write_bytes(tmp / "outside" / "secret", "not part of the database");
  stdfs::create_directories(data / "sub");
  write_bytes(data / "sub" / "real", "inside");
  stdfs::create_directory_symlink(data, data / "loop");
  stdfs::create_directory_symlink("..", data / "sub" / "up");
  stdfs::create_directory_symlink(tmp / "outside", data / "outside_dir");
  stdfs::create_symlink(tmp / "outside" / "secret", data / "outside_file");
  stdfs::create_symlink(data / "sub" / "real", data / "inside_file");
  ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0600), 0);

  const stdfs::path output = tmp / "b.tar.gz";
  auto info = backup_to_tar_gz(*engine, output);
  ASSERT_TRUE(info) << info.error().display();
  const auto names = names_in(output);
  EXPECT_TRUE(names.contains("sub/real"));
  EXPECT_TRUE(names.contains("c.wal"));
  for (const std::string& name : names) {
    for (const char* left_out : {"loop", "sub/up", "outside", "inside_file", "fifo"}) {
      EXPECT_FALSE(name.starts_with(left_out)) << name;
    }
  }
}

TEST(Backup, OutputInsideTheDirectoryIsLeftOut) {
  TempDir tmp;
  const stdfs::path data = tmp / "db";
  auto engine = testing::open_engine(data);
  ASSERT_TRUE(engine);
  std::vector<JsonValue> docs;
  for (int i = 0; i < 2000; ++i) docs.push_back(json(fmt::format(R"({{"v": {}}})", i)));
  ASSERT_TRUE(engine->insert_many("c", std::move(docs)));

  const stdfs::path output = data / "backups" / "b.tar.gz";
  auto info = backup_to_tar_gz(*engine, output);
  ASSERT_TRUE(info) << info.error().display();
  const auto names = names_in(output);
  EXPECT_FALSE(names.contains("backups/b.tar.gz"));
  EXPECT_TRUE(names.contains("c.wal"));
  const stdfs::path extracted = tmp / "x";
  system_tar_extract(output, extracted);
  EXPECT_EQ(read_bytes(extracted / "c.wal"), read_bytes(data / "c.wal"));

  // A second backup beside it carries the first one as an ordinary file.
  auto second = backup_to_tar_gz(*engine, data / "backups" / "c.tar.gz");
  ASSERT_TRUE(second) << second.error().display();
  const auto again = names_in(data / "backups" / "c.tar.gz");
  EXPECT_TRUE(again.contains("backups/b.tar.gz"));
  EXPECT_FALSE(again.contains("backups/c.tar.gz"));
}

// A gate that fails one kind of operation on the backup's output file (written under a temporary
// name beside the output, then renamed), or the flush of its folder.
class FailOutputFs : public fs::FaultFs {
 public:
  enum class What { Create, Write, FileFlush, Rename, FolderFlush };
  FailOutputFs(stdfs::path output, What what) : output_(std::move(output)), what_(what) {}

  Result<fs::File> open(const fs::Path& path, fs::OpenMode mode) override {
    const bool temp = is_temp(path);
    if (temp && what_ == What::Create) return fail(fs::errno_about(ENOSPC, path));
    auto f = FaultFs::open(path, mode);
    if (f && temp) out_fd_ = f->fd();
    return f;
  }
  Result<size_t> write(int fd, const void* buf, size_t len) override {
    if (what_ == What::Write && fd == out_fd_) return fail(fs::errno_about(ENOSPC, output_));
    return FaultFs::write(fd, buf, len);
  }
  Result<size_t> pwrite(int fd, const void* buf, size_t len, uint64_t offset) override {
    if (what_ == What::Write && fd == out_fd_) return fail(fs::errno_about(ENOSPC, output_));
    return FaultFs::pwrite(fd, buf, len, offset);
  }
  Result<void> fsync(int fd, bool data_only) override {
    if (what_ == What::FileFlush && fd == out_fd_) return fail(fs::errno_about(EIO, output_));
    return FaultFs::fsync(fd, data_only);
  }
  Result<void> rename_no_replace(const fs::Path& from, const fs::Path& to) override {
    if (what_ == What::Rename && to == output_) {
      return fail(IoError::from_errno(EXDEV).about(fs::rename_subject(from, to)));
    }
    return FaultFs::rename_no_replace(from, to);
  }
  Result<void> sync_dir(const fs::Path& dir) override {
    if (what_ == What::FolderFlush && dir == output_.parent_path()) {
      return fail(fs::errno_about(EIO, dir));
    }
    return FaultFs::sync_dir(dir);
  }

 private:
  bool is_temp(const fs::Path& path) const {
    const std::string p = path.string();
    return p.starts_with(output_.string() + ".") && p.ends_with(".tmp");
  }

  stdfs::path output_;
  What what_;
  int out_fd_ = -1;
};

// Whatever step fails, the error names the output, and neither the output nor a temporary file
// is left.
TEST(Backup, FailuresOfTheOutputAreErrors) {
  TempDir tmp;
  auto engine = testing::open_engine(tmp / "db");
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->insert("c", json(R"({"v": 1})")));
  // Random bytes do not compress: the archive's first write comes in the middle of this file.
  std::string noise(1 << 20, '\0');
  uint32_t x = 12345;
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  write_bytes(tmp / "db" / "noise", noise);

  using What = FailOutputFs::What;
  const std::pair<What, const char*> cases[] = {
      {What::Create, "No space left on device"}, {What::Write, "No space left on device"},
      {What::FileFlush, "Input/output error"},   {What::Rename, "Invalid cross-device link"},
      {What::FolderFlush, "Input/output error"},
  };
  int n = 0;
  for (const auto& [what, text] : cases) {
    const stdfs::path out_dir = tmp / fmt::format("out{}", n++);
    const stdfs::path output = out_dir / "b.tar.gz";
    SCOPED_TRACE(output.string());
    Result<BackupInfo> r;
    {
      GateGuard gate(std::make_shared<FailOutputFs>(output, what));
      r = backup_to_tar_gz(*engine, output);
    }
    ASSERT_FALSE(r);
    const std::string shown = r.error().display();
    EXPECT_TRUE(r.error().is<EngineError::Backup>()) << shown;
    EXPECT_TRUE(shown.starts_with("backup error: cannot write " + output.string() + ": ")) << shown;
    EXPECT_EQ(shown.find("backup error", 1), std::string::npos) << shown;  // said once
    EXPECT_NE(shown.find(text), std::string::npos) << shown;
    EXPECT_TRUE(stdfs::is_empty(out_dir)) << testing::listing(out_dir).size();
  }
  // The engine is still usable, and a backup with a sound gate succeeds.
  ASSERT_TRUE(engine->insert("c", json(R"({"v": 2})")));
  auto ok = backup_to_tar_gz(*engine, tmp / "ok.tar.gz");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(testing::listing(tmp.path()),
            (std::set<std::string>{"db", "ok.tar.gz", "out0", "out1", "out2", "out3", "out4"}));
}

// An empty path is refused before anything is done.
TEST(Backup, EmptyPathIsRefused) {
  TempDir tmp;
  auto engine = testing::open_engine(tmp / "db");
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->insert("c", json(R"({"v": 1})")));
  const auto before = testing::folder_bytes(tmp.path());
  auto r = backup_to_tar_gz(*engine, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "backup error: no output path given (the path is empty)");
  EXPECT_EQ(testing::folder_bytes(tmp.path()), before);
}

// A bucket without objects is a folder only: it comes back from the archive, and the restored
// database lists it.
TEST(Backup, EmptyBucketComesBack) {
  TempDir tmp;
  auto engine = testing::open_engine(tmp / "db");
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->blob_store()->create_bucket("empty"));
  ASSERT_TRUE(engine->blob_store()->create_bucket("full"));
  ASSERT_TRUE(engine->blob_store()->put_object("full", "k", "bytes", "text/plain", {}));
  auto info = backup_to_tar_gz(*engine, tmp / "b.tar.gz");
  ASSERT_TRUE(info) << info.error().display();
  system_tar_extract(tmp / "b.tar.gz", tmp / "restored");
  auto restored = testing::open_engine(tmp / "restored");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->blob_store()->list_buckets(), engine->blob_store()->list_buckets());
  auto buckets = restored->blob_store()->list_buckets();
  EXPECT_NE(std::find(buckets.begin(), buckets.end(), "empty"), buckets.end());
}

TEST(Backup, CollectionThatFailsToOpenWritesNothing) {
  TempDir tmp;
  EnvGuard pitr("TALVO_PITR", "1");
  const stdfs::path data = tmp / "db";
  auto engine = testing::open_engine(data);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->insert("good", json(R"({"v": 1})")));
  // A log header of a format version this engine does not read, and no record: the opening of
  // the database leaves the collection alone, and the backup is the first to open it.
  write_bytes(data / "bad.bopts", read_bytes(data / "good.bopts"));
  write_bytes(data / "bad.bdat", "");
  write_bytes(data / "bad.wal", std::string("TLWA\x09\x00\x00\x00", 8));

  const auto before = testing::folder_bytes(tmp.path());
  auto r = backup_to_tar_gz(*engine, tmp / "b.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::folder_bytes(tmp.path()), before);  // no archive, no base.meta
  auto direct = engine->get_or_open_collection("bad");
  ASSERT_FALSE(direct);
  EXPECT_EQ(r.error().display(), "backup error: cannot write " + (tmp / "b.tar.gz").string() +
                                     ": " + direct.error().display());
}

TEST(Backup, AfterAFailedCommitNoIndexFileIsWritten) {
  TempDir tmp;
  const stdfs::path data = tmp / "db";
  auto engine = testing::open_engine(data);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->insert("c", json(R"({"v": 1})")));
  ASSERT_TRUE(engine->create_index("c", "v"));
  set_commit_seams_for_testing(
      {.persist = [](CommitLog&, std::span<const uint64_t>) -> Result<void> {
         return fail(EngineError::io_other("commit log unreachable"));
       },
       .queued = {},
       .before_gate = {},
       .settled = {},
       .waits_for_finish = {}});
  const uint64_t tx = engine->begin_transaction();
  ASSERT_TRUE(engine->tx_insert(tx, "c", json(R"({"v": 2})")));
  EXPECT_FALSE(engine->commit_transaction(tx));
  set_commit_seams_for_testing({});

  // The collection holds writes of a commit that failed: it cannot be read, so it cannot be
  // backed up either, and nothing of it is written.
  auto r = backup_to_tar_gz(*engine, tmp / "b.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("reads are refused until the database is reopened"),
            std::string::npos)
      << r.error().display();
  EXPECT_FALSE(stdfs::exists(data / "c.fidx"));
  EXPECT_FALSE(stdfs::exists(tmp / "b.tar.gz"));
}

// A slow disk for one thread: each of its reads takes a few milliseconds more, so that much can
// happen elsewhere between two files a backup copies, and its folder listings come in descending
// name order, so that the commit log is read after the collections' files (the order in which
// commits landing meanwhile would show in the logs but not, or in only one of them, in the
// stores and logs read earlier).
class SlowReadsFs : public fs::FaultFs {
 public:
  void slow_down(std::optional<std::thread::id> thread) {
    std::lock_guard hold(mu_);
    slow_ = thread;
  }
  Result<size_t> pread(int fd, void* buf, size_t len, uint64_t offset) override {
    if (slow()) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return FaultFs::pread(fd, buf, len, offset);
  }
  Result<std::vector<std::string>> list(const fs::Path& dir) override {
    auto names = FaultFs::list(dir);
    if (names && slow()) std::sort(names->begin(), names->end(), std::greater<>());
    return names;
  }

 private:
  bool slow() {
    std::lock_guard hold(mu_);
    return slow_ == std::this_thread::get_id();
  }
  std::mutex mu_;
  std::optional<std::thread::id> slow_;
};

// Every archive taken while transactions commit, extracted and opened, holds each transaction
// whole or not at all.
TEST(Backup, TransactionsAreWholeInEveryArchive) {
  for (const char* layout : kLayouts) {
    SCOPED_TRACE(layout);
    TempDir tmp;
    const stdfs::path data = tmp / "db";
    stdfs::create_directories(data);
    for (const char* name : {"a", "b"}) write_bytes(data / (std::string(name) + ".bopts"), layout);
    // The backups read slowly, which widens the moments in which a backup that let commits run
    // would take one collection's files before a commit and the other's after it.
    auto slow = std::make_shared<SlowReadsFs>();
    GateGuard gate(slow);
    auto engine = testing::open_engine(data);
    ASSERT_TRUE(engine);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> committed{0};
    std::atomic<bool> failed{false};
    std::thread committer([&] {
      for (uint64_t i = 1; !stop.load(); ++i) {
        const uint64_t tx = engine->begin_transaction();
        const JsonValue marker = json(fmt::format(R"({{"m": {}}})", i));
        if (!engine->tx_insert(tx, "a", marker) || !engine->tx_insert(tx, "b", marker) ||
            !engine->tx_update(tx, "a", json(R"({"m": 1})"),
                               json(fmt::format(R"({{"$set": {{"last": {}}}}})", i))) ||
            !engine->commit_transaction(tx)) {
          failed = true;
          return;
        }
        committed = i;
      }
    });
    std::vector<stdfs::path> archives;
    for (int round = 0; round < 4; ++round) {
      const uint64_t seen = committed.load();
      while (committed.load() < seen + 10 && !failed.load()) std::this_thread::yield();
      archives.push_back(tmp / fmt::format("b{}.tar.gz", round));
      slow->slow_down(std::this_thread::get_id());
      auto info = backup_to_tar_gz(*engine, archives.back());
      slow->slow_down(std::nullopt);
      ASSERT_TRUE(info) << info.error().display();
    }
    stop = true;
    committer.join();
    ASSERT_FALSE(failed.load());

    uint64_t previous = 0;
    for (size_t i = 0; i < archives.size(); ++i) {
      const stdfs::path copy = tmp / fmt::format("x{}", i);
      system_tar_extract(archives[i], copy);
      auto restored = testing::open_engine(copy);
      ASSERT_TRUE(restored);
      std::map<std::string, std::set<uint64_t>> markers;
      for (const char* name : {"a", "b"}) {
        auto docs = restored->find_matching(name, json("{}"));
        ASSERT_TRUE(docs) << docs.error().display();
        for (const JsonValue& d : *docs) markers[name].insert(*d.get("m")->as_u64());
      }
      EXPECT_EQ(markers["a"], markers["b"]) << "archive " << i;
      // The last transaction's update of document 1 came with its inserts.
      auto first = restored->find_one("a", json(R"({"m": 1})"));
      ASSERT_TRUE(first);
      const uint64_t newest = markers["a"].empty() ? 0 : *markers["a"].rbegin();
      ASSERT_TRUE(first->has_value());
      EXPECT_EQ((*first)->get("last")->as_u64(), newest) << "archive " << i;
      EXPECT_EQ(markers["a"].size(), newest) << "archive " << i;  // none missing in between
      EXPECT_GE(newest, previous + 10);
      previous = newest;
    }
  }
}

// A backup removes, from its output's folder, the temporary archives a killed backup left there,
// and only those: never one of a process that still runs, nor a file that is no archive.
TEST(Backup, RemovesTemporaryArchivesOfGoneProcesses) {
  TempDir tmp;
  auto engine = testing::open_engine(tmp / "db");
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->insert("c", json(R"({"v": 1})")));
  // The id of a process that has ended and been waited for.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(::kill(child, 0), -1);
  const stdfs::path out = tmp / "out";
  stdfs::create_directories(out);
  const std::string gzip_head("\x1f\x8b\x08\x00 partial", 12);
  struct Planted {
    std::string name;
    std::string bytes;
    bool removed;
  };
  const std::vector<Planted> planted = {
      {fmt::format("old.tar.gz.{}-0.tmp", child), gzip_head, true},
      {fmt::format("other.tar.gz.{}-7.tmp", child), "", true},
      {fmt::format("old.tar.gz.{}-1.tmp", ::getppid()), gzip_head, false},
      {fmt::format("old.tar.gz.{}-2.tmp", ::getpid()), gzip_head, false},
      {fmt::format("notes.{}-0.tmp", child), "not an archive", false},
      {fmt::format(".{}-0.tmp", child), gzip_head, false},
      {fmt::format("old.tar.gz.{}-x.tmp", child), gzip_head, false},
      {fmt::format("old.tar.gz.{}-0.tmp.keep", child), gzip_head, false},
  };
  for (const auto& p : planted) write_bytes(out / p.name, p.bytes);
  // A link of the name of a gone process's archive is no archive of a backup's.
  const std::string link = fmt::format("link.tar.gz.{}-0.tmp", child);
  stdfs::create_symlink(out / planted[0].name, out / link);

  auto info = backup_to_tar_gz(*engine, out / "new.tar.gz");
  ASSERT_TRUE(info) << info.error().display();
  std::set<std::string> expected = {"new.tar.gz", link};
  for (const auto& p : planted) {
    if (!p.removed) expected.insert(p.name);
  }
  EXPECT_EQ(testing::listing(out), expected);
}

// ---- A backup killed with SIGKILL --------------------------------------------------------------

constexpr const char* kKillDirVar = "TALVO_BACKUP_KILL_DIR";
constexpr const char* kKillFdVar = "TALVO_BACKUP_KILL_FD";

// The backup process of the kill test, run as a process of its own (this binary started again
// with the variables set): opens the database, says so on the pipe, then writes backups
// "<dir>/out/b<n>.tar.gz" one after the other until it is killed, reporting each finished one.
TEST(BackupKill, Writer) {
  const char* dir = std::getenv(kKillDirVar);
  if (dir == nullptr) GTEST_SKIP() << "the backup process of BackupKill.NoCutArchive";
  const int fd = std::atoi(std::getenv(kKillFdVar));
  auto engine = Engine::open(stdfs::path(dir) / "db", nullptr);
  if (!engine) ::_exit(2);
  for (uint32_t n = 0;; ++n) {
    if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(3);
    auto info = backup_to_tar_gz(**engine, stdfs::path(dir) / "out" / fmt::format("b{}.tar.gz", n));
    if (!info) ::_exit(4);
  }
}

// A backup killed at six random moments leaves, at each output path, either nothing or a whole
// archive: one gzip member holding a tar stream that ends with its two zero records.
TEST(BackupKill, NoCutArchive) {
  TempDir tmp;
  {
    auto engine = testing::open_engine(tmp / "db");
    ASSERT_TRUE(engine);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(engine->insert("c", json(R"({"v": 1})")));
  }
  // Random bytes do not compress: each backup takes a while to write them.
  std::string noise(4 << 20, '\0');
  std::mt19937_64 rng(std::random_device{}());
  for (char& ch : noise) ch = static_cast<char>(rng());
  write_bytes(tmp / "db" / "noise", noise);

  int cut_short = 0;  // kills that struck while an archive was being written
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const stdfs::path out = tmp / "out";
    stdfs::remove_all(out);
    CrashChild writer([&](int fd) {
      exec_self("BackupKill.Writer",
                {{kKillDirVar, tmp.path().string()}, {kKillFdVar, std::to_string(fd)}});
    });
    ASSERT_TRUE(writer.started());
    uint32_t started = 0;
    ASSERT_TRUE(writer.read(started)) << "the backup process did not start";
    const int status = writer.kill_after(std::chrono::microseconds(rng() % 400000));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the backup process exited with " << WEXITSTATUS(status);
    while (writer.read(started)) {
    }

    // Backups 0 to `started` - 1 finished; `started` was under way.
    for (uint32_t n = 0; n <= started; ++n) {
      const stdfs::path archive = out / fmt::format("b{}.tar.gz", n);
      if (!stdfs::exists(archive)) {
        EXPECT_EQ(n, started) << "a finished backup is missing";
        continue;
      }
      auto tar = gunzip(read_bytes(archive));
      ASSERT_TRUE(tar) << archive << ": " << tar.error();
      size_t end = 0;
      const auto entries = read_tar(*tar, end);
      EXPECT_EQ(tar->size() - end, 1024u) << archive;
      EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const TarEntry& e) {
        return e.name == "noise" && e.data == noise;
      })) << archive;
    }
    if (!stdfs::exists(out / fmt::format("b{}.tar.gz", started))) ++cut_short;
  }
  // Most kills strike while an archive is written; otherwise the test proved nothing.
  EXPECT_GT(cut_short, 0);
}

}  // namespace
}  // namespace talvo
