// The full-text worker pool: settings, the jobs of one object in queue order under several
// workers, what each job does to the index, shutdown (queued jobs finished, one flush), the
// immediate-flush mode, the flusher and its retry, the rebuild of a lost index file, and
// producers racing the shutdown.
#include "text/fts_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const bool kEnvCleared = [] {
  ::unsetenv("TALVO_FTS_LANG");
  ::unsetenv("TALVO_BLOB_COMPRESS");
  ::unsetenv("TALVO_BLOB_SYNC");
  return true;
}();

constexpr uint64_t kNoFlushDuringTest = 3600000;  // an hour: the flusher never fires in a test

// A stand-in for the PDF helper, written as a shell script into `dir`.
std::string fake_helper(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = (dir / name).string();
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::shared_ptr<const TextExtractor> extractor(std::string pdf_program = "") {
  TextExtractorOptions o;
  o.pdf.program = std::move(pdf_program);
  o.pdf.memory_base_bytes = 128ull << 20;
  o.pdf.timeout = 60s;
  return std::make_shared<const TextExtractor>(o);
}

// What the engine holds: the blob store under "<dir>/_blobs" and the blob search index of
// "<dir>/_fts", opened from its file when there is one.
struct Db {
  TempDir dir;
  std::shared_ptr<BlobStore> store;
  std::shared_ptr<BlobSearchIndex> index;

  Db() {
    std::filesystem::create_directories(dir / "_fts");
    auto s = BlobStore::open(dir.path(), nullptr);
    EXPECT_TRUE(s.has_value()) << s.error();
    store = *s;
    reopen_index();
  }
  fs::Path index_path() const { return dir / "_fts" / "index.mtidx"; }
  void reopen_index() {
    auto base = MmapBlobIndex::open(index_path());
    index = std::make_shared<BlobSearchIndex>(
        BlobTextIndex(base ? std::optional<MmapBlobIndex>(std::move(*base)) : std::nullopt,
                      dir / "_fts" / "index.json", index_path(), IndexData{}));
  }
  void put(std::string_view bucket, std::string_view key, std::string_view data,
           std::string_view type) {
    auto r = store->put_object(bucket, key, data, type, {});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // What the engine's object commands do: the store's change, then the job for the workers.
  void put_queued(FtsJobQueue& jobs, std::string_view bucket, std::string_view key,
                  std::string_view data, std::string_view type) {
    put(bucket, key, data, type);
    auto r = jobs.enqueue(FtsJob::index(std::string(type), std::string(bucket), std::string(key)));
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  void delete_queued(FtsJobQueue& jobs, std::string_view bucket, std::string_view key) {
    auto d = store->delete_object(bucket, key);
    ASSERT_TRUE(d.has_value()) << d.error();
    auto r = jobs.enqueue(FtsJob::remove(std::string(bucket), std::string(key)));
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  std::unique_ptr<FtsWorkerPool> start(uint64_t workers, uint64_t interval_ms,
                                       std::shared_ptr<const TextExtractor> ex = extractor()) {
    auto pool = FtsWorkerPool::start(index, store, FtsPoolOptions{workers, interval_ms, ex});
    EXPECT_TRUE(pool.has_value()) << pool.error();
    return pool ? std::move(*pool) : nullptr;
  }
  // "bucket/key" of every hit of `query`, sorted.
  std::vector<std::string> found(std::string_view query) const {
    std::vector<std::string> out;
    for (const auto& h : blob_search_hits(*index, std::nullopt, query, 1000, Bm25Settings{}))
      out.push_back(h.bucket + "/" + h.key);
    std::sort(out.begin(), out.end());
    return out;
  }
};

void enqueue(FtsJobQueue& q, FtsJob job) {
  auto r = q.enqueue(std::move(job));
  ASSERT_TRUE(r.has_value()) << r.error();
}

void wait_idle(const FtsWorkerPool& pool) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pool.queued_jobs() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.queued_jobs(), 0u);
}

std::multiset<std::string> thread_names() {
  std::multiset<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.insert(name);
  }
  return out;
}

TEST(FtsSettings, WorkersAndFlushInterval) {
  struct Case {
    std::optional<std::string_view> value;
    uint64_t workers, interval;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 1, 1000},
                                         {"0", 1, 0},
                                         {"abc", 1, 1000},
                                         {"-1", 1, 1000},
                                         {"+2", 2, 2},
                                         {"250", 250, 250},
                                         {" 3", 1, 1000},
                                         {"18446744073709551616", 1, 1000}}) {
    EXPECT_EQ(fts_workers_from(c.value), c.workers) << c.value.value_or("unset");
    EXPECT_EQ(fts_flush_interval_ms_from(c.value), c.interval) << c.value.value_or("unset");
  }
}

// Waits until the stand-in helper of the test below has received `content` (it keeps each
// input as "in.<pid>" in `dir`).
void wait_helper_started(const TempDir& dir, const std::string& content) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (!e.path().filename().string().starts_with("in.")) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (got == content) return;
    }
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << "the helper never received " << content;
}

// Index jobs go through a helper that takes 300 ms; each Remove is queued while the Index job
// before it is inside the helper, having read the object before its deletion. On any worker
// but the object's own, the Remove would run at once and the Index would then bring the
// deleted object (or its older content) back.
TEST(FtsWorkerPool, JobsOfOneObjectRunInQueueOrderUnderSeveralWorkers) {
  Db db;
  TempDir tools;
  const std::string dir = tools.path().string();
  auto pool = db.start(
      4, kNoFlushDuringTest,
      extractor(fake_helper(tools, "slow",
                            "cat > '" + dir + "/in.$$'; sleep 0.3; cat '" + dir + "/in.$$'")));
  ASSERT_NE(pool, nullptr);
  constexpr std::string_view kPdf = "application/pdf";
  // Index, Remove: gone.
  db.put_queued(*pool, "x", "a", "needle alpha", kPdf);
  wait_helper_started(tools, "needle alpha");
  db.delete_queued(*pool, "x", "a");
  // Index, Remove, Index: the second content.
  db.put_queued(*pool, "x", "b", "needle bravo", kPdf);
  wait_helper_started(tools, "needle bravo");
  db.delete_queued(*pool, "x", "b");
  db.put_queued(*pool, "x", "b", "needle beta", kPdf);

  ASSERT_TRUE(pool->shutdown().has_value());
  EXPECT_EQ(pool->queued_jobs(), 0u);
  EXPECT_EQ(db.found("needle"), std::vector<std::string>{"x/b"});
  EXPECT_EQ(db.found("beta"), std::vector<std::string>{"x/b"});
  EXPECT_TRUE(db.found("alpha bravo").empty());
}

TEST(FtsWorker, EachJobReplacesOrDropsTheObjectsEntry) {
  Db db;
  TempDir tools;
  const auto ex = extractor(fake_helper(tools, "crash", "cat >/dev/null; kill -SEGV $$"));
  auto run = [&](const FtsJob& job) {
    ::testing::internal::CaptureStderr();
    fts_run_job(job, *db.store, *db.index, *ex);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::vector<std::string> there = {"b/k"}, none = {};
  struct Step {
    std::string type, data;
    std::vector<std::string> found;  // for "hello" after the Index job
    std::string err;
  };
  const std::vector<Step> steps = {
      {"text/plain", "hello world", there, ""},
      // A re-put whose content yields no text drops the old text.
      {"application/octet-stream", "hello world", none, ""},
      {"TEXT/PLAIN", "hello again", there, ""},
      {"text/plain", "hello \xff", none, ""},  // invalid UTF-8: no text
      {"Text/HTML; charset=UTF-8", "<p>hello</p>", there, ""},
      {"text/plain", "the and of", none, ""},  // text without terms
      {"text/plain", "hello there", there, ""},
      // An abnormal end of the extraction leaves the index as it was.
      {"application/pdf", "%PDF-1.4", there,
       "[fts] text extractor panicked on b/k \xe2\x80\x94 skipping\n"},
  };
  for (const Step& s : steps) {
    db.put("b", "k", s.data, s.type);
    EXPECT_EQ(run(FtsJob::index(s.type, "b", "k")), s.err) << s.type << " " << s.data;
    EXPECT_EQ(db.found("hello"), s.found) << s.type << " " << s.data;
  }
  // A Remove job for an object stored again since its deletion leaves the entry to the put's
  // Index job.
  EXPECT_EQ(run(FtsJob::remove("b", "k")), "");
  EXPECT_EQ(db.found("hello"), there);
  // An Index job for an object deleted before the worker reached it changes nothing; the
  // deletion's Remove job drops the entry.
  ASSERT_TRUE(db.store->delete_object("b", "k").has_value());
  EXPECT_EQ(run(FtsJob::index("text/plain", "b", "k")), "");
  EXPECT_EQ(db.found("hello"), there);
  run(FtsJob::remove("b", "k"));
  EXPECT_EQ(db.found("hello"), none);
}

TEST(FtsWorkerPool, ShutdownFinishesQueuedJobsFlushesOnceAndRefusesLaterJobs) {
  Db db;
  auto pool = db.start(3, kNoFlushDuringTest);
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(db.index->index.deferred_flush());
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "k" + std::to_string(i);
    db.put_queued(*pool, "b", key, "needle number " + key, "text/plain");
    if (i % 10 != 0) expected.push_back("b/" + key);
  }
  wait_idle(*pool);
  // Deferred: the workers leave the file to the flusher.
  EXPECT_FALSE(std::filesystem::exists(db.index_path()));
  for (int i = 0; i < 40; i += 10) db.delete_queued(*pool, "b", "k" + std::to_string(i));
  ASSERT_TRUE(pool->shutdown().has_value());
  EXPECT_FALSE(db.index->index.dirty());
  EXPECT_TRUE(pool->shutdown().has_value());  // again: nothing to do

  auto late = pool->enqueue(FtsJob::remove("b", "k1"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "sending on a closed channel");
  EXPECT_EQ(pool->queued_jobs(), 0u);

  std::sort(expected.begin(), expected.end());
  db.reopen_index();
  ASSERT_NE(db.index->index.base(), nullptr);
  EXPECT_EQ(db.found("needle"), expected);
}

TEST(FtsWorkerPool, ThreadsAreNamedAndIntervalZeroFlushesEveryChangeWithoutAFlusher) {
  const auto count = [](const std::multiset<std::string>& names, const std::string& n) {
    return names.count(n);
  };
  {
    Db db;
    auto pool = db.start(3, kNoFlushDuringTest);
    ASSERT_NE(pool, nullptr);
    const auto names = thread_names();
    for (const char* n : {"fts-worker-0", "fts-worker-1", "fts-worker-2", "fts-flusher"})
      EXPECT_EQ(count(names, n), 1u) << n;
    ASSERT_TRUE(pool->shutdown().has_value());
    const auto after = thread_names();
    for (const char* n : {"fts-worker-0", "fts-flusher"}) EXPECT_EQ(count(after, n), 0u) << n;
  }
  Db db;
  auto pool = db.start(2, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(count(thread_names(), "fts-flusher"), 0u);
  EXPECT_FALSE(db.index->index.deferred_flush());
  db.put("b", "k", "needle in a haystack", "text/plain");
  enqueue(*pool, FtsJob::index("text/plain", "b", "k"));
  wait_idle(*pool);
  // Written by the worker's own flush, before any shutdown.
  auto file = MmapBlobIndex::open(db.index_path());
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->doc_count(), 1u);
  db.delete_queued(*pool, "b", "k");
  wait_idle(*pool);
  file = MmapBlobIndex::open(db.index_path());
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->doc_count(), 0u);
  ASSERT_TRUE(pool->shutdown().has_value());
}

TEST(FtsFlusher, WritesADirtyIndexAndRetriesAFailedFlush) {
  TempDir dir;
  BlobSearchIndex index(
      BlobTextIndex(std::nullopt, dir / "index.json", dir / "index.mtidx", IndexData{}));
  index.index.set_deferred_flush(true);
  ASSERT_TRUE(index.index.index_document("b", "k", "needle").has_value());
  auto fault = std::make_shared<fs::FaultFs>();
  fault->fail_nth(fs::FaultFs::Op::Rename, 1, EIO);
  fs::install(fault);
  auto [stop, stop_rx] = Channel<bool>::bounded(1);
  std::thread flusher([&index, rx = std::move(stop_rx)]() mutable {
    fts_flusher(index, std::chrono::duration<double, std::milli>(5), std::move(rx));
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool dirty = true;
  while (dirty && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    std::shared_lock lock(index.lock);
    dirty = index.index.dirty();
  }
  stop.reset();
  flusher.join();
  fs::install(nullptr);
  EXPECT_FALSE(dirty);
  EXPECT_EQ(fault->count(fs::FaultFs::Op::Rename), 2u);  // the failed flush, then the retry
  auto file = MmapBlobIndex::open(dir / "index.mtidx");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->doc_count(), 1u);
}

TEST(FtsWorkerPool, RebuildQueuesEveryStoredObjectAfterTheIndexFileIsLost) {
  Db db;
  std::vector<std::string> texts;
  {
    auto pool = db.start(2, kNoFlushDuringTest);
    ASSERT_NE(pool, nullptr);
    for (const char* bucket : {"b2", "b1"}) {
      for (int i = 0; i < 5; ++i) {
        const std::string key = "k" + std::to_string(i);
        db.put_queued(*pool, bucket, key, "needle " + key, "text/plain");
        texts.push_back(std::string(bucket) + "/" + key);
      }
    }
    db.put_queued(*pool, "b1", "blob", "needle", "application/octet-stream");  // no text
    ASSERT_TRUE(pool->shutdown().has_value());
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(db.found("needle"), texts);

  // The file is lost: the engine opens an empty index and asks for the rebuild.
  std::filesystem::remove(db.index_path());
  db.reopen_index();
  EXPECT_TRUE(db.found("needle").empty());
  auto pool = db.start(2, kNoFlushDuringTest);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(blob_index_rebuild(*db.store, *pool), 11u);
  ASSERT_TRUE(pool->shutdown().has_value());
  db.reopen_index();
  EXPECT_EQ(db.found("needle"), texts);

  // A pool that is shut down takes no job: the rebuild stops at once.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(blob_index_rebuild(*db.store, *pool), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[fts] failed to queue index job: sending on a closed channel\n");
}

TEST(FtsWorkerPool, ProducersRacingShutdownLoseNoCountAndNeverHang) {
  Db db;
  auto pool = db.start(3, 1);
  ASSERT_NE(pool, nullptr);
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> producers;
  std::vector<std::string> last_error(4);
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (uint64_t i = 0;; ++i) {
        auto r = pool->enqueue(FtsJob::remove("b", std::to_string(t) + "-" + std::to_string(i)));
        if (!r) {
          last_error[t] = r.error();
          return;
        }
        ++sent;
      }
    });
  }
  while (sent.load() < 2000) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pool->shutdown().has_value());
  for (auto& p : producers) p.join();
  for (const auto& e : last_error) EXPECT_EQ(e, "sending on a closed channel");
  EXPECT_EQ(pool->queued_jobs(), 0u);
  EXPECT_FALSE(db.index->index.dirty());
}

}  // namespace
}  // namespace talvo
