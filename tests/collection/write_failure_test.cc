// Writes on a disk that runs full: a write that fails at any step (log append, log flush,
// record write, deleted mark) returns an error naming the file and the system's reason and
// leaves nothing behind, at once and after a reopen; whatever was acknowledged reads back at
// once and after a reopen; a failed checkpoint (store flush, index files) names its file and
// loses nothing; an open that cannot apply its log says so once and keeps the log.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collection/collection.h"
#include "collection/find_one_delete.h"
#include "file_faults.h"
#include "storage/document.h"
#include "test_util.h"

namespace talvo::testing {
namespace {

const std::unordered_set<uint64_t> kNoTx;
using Call = FileFaults::Call;

// A collection in its own folder, opened as the engine opens it.
struct Db {
  TempDir dir;
  StorageOptions options;
  std::shared_ptr<Collection> c;

  explicit Db(bool disk_first) {
    options.disk_first = disk_first;
    reopen();
  }

  // A restart without any flush or checkpoint, as after a kill.
  void reopen() {
    c.reset();
    auto r = open_collection("c", dir.path(), nullptr, nullptr, options, kNoTx);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    c = *r;
  }

  // What the engine's insert_many hands the collection.
  Result<std::vector<uint64_t>> insert_many(const std::vector<std::string>& texts) {
    const uint64_t first = c->next_id().fetch_add(texts.size());
    std::vector<BatchRecord> records;
    for (size_t i = 0; i < texts.size(); ++i) {
      JsonValue d = json(texts[i]);
      set_insert_members(d.as_object(), first + i);
      records.push_back({first + i, *encode_document(d), std::move(d)});
    }
    return c->insert_batch(std::move(records));
  }

  // Every document a find returns (caches and store), as compact JSON by id.
  std::map<uint64_t, std::string> docs() const {
    std::map<uint64_t, std::string> out;
    auto found = c->find(json("{}"), {});
    EXPECT_TRUE(found.has_value());
    if (!found) return out;
    for (const JsonValue& d : *found) out[*d.get("_id")->as_u64()] = to_json_compact(d);
    return out;
  }

  // The documents with a "g" as the index on "g" finds them.
  uint64_t indexed() const { return *count_matching(*c, json(R"({"g": {"$gte": 0}})")); }

  fs::Path file(const std::string& name) const { return dir / name; }
};

std::string doc_text(uint64_t id, int g, bool h = false) {
  return fmt::format(R"({{"_id":{},"_version":{},"g":{}{}}})", id, h ? 2 : 1, g,
                     h ? R"(,"h":1)" : "");
}

enum class Op : uint8_t { Insert, Batch, IndexedBatch, UniqueBatch, Update, Delete };

struct OpCase {
  Op op;
  const char* name;
};

const OpCase kOps[] = {
    {Op::Insert, "insert"},
    {Op::Batch, "insert_many without indexes"},
    {Op::IndexedBatch, "insert_many with an index"},
    {Op::UniqueBatch, "insert_many with a unique index"},
    {Op::Update, "update"},
    {Op::Delete, "delete"},
};

// Four documents g = 0..3 (ids 1..4), with the index the operation needs.
void seed(Db& db, Op op) {
  if (op == Op::UniqueBatch) {
    ASSERT_TRUE(create_unique_index(*db.c, "g"));
  } else if (op != Op::Batch) {
    ASSERT_TRUE(create_index(*db.c, "g"));
  }
  for (int g = 0; g < 4; ++g) ASSERT_TRUE(db.c->insert(json(fmt::format(R"({{"g": {}}})", g))));
}

Result<void> run(Db& db, Op op) {
  switch (op) {
    case Op::Insert: {
      auto id = db.c->insert(json(R"({"g": 10})"));
      if (!id) return fail(id.error());
      return {};
    }
    case Op::Batch:
    case Op::IndexedBatch:
    case Op::UniqueBatch: {
      auto ids = db.insert_many({R"({"g": 10})", R"({"g": 11})", R"({"g": 12})"});
      if (!ids) return fail(ids.error());
      return {};
    }
    case Op::Update: {
      auto r = db.c->apply_update(json(R"({"g": {"$lt": 2}})"), json(R"({"$set": {"h": 1}})"),
                                  false, false);
      if (!r) return fail(r.error());
      return {};
    }
    case Op::Delete: {
      auto r = collection_delete(*db.c, json(R"({"g": {"$lt": 2}})"), false, false);
      if (!r) return fail(r.error());
      return {};
    }
  }
  return {};
}

// The documents after the operation succeeded.
std::map<uint64_t, std::string> after_success(Op op) {
  std::map<uint64_t, std::string> out;
  for (int g = 0; g < 4; ++g) out[g + 1] = doc_text(g + 1, g);
  switch (op) {
    case Op::Insert:
      out[5] = doc_text(5, 10);
      break;
    case Op::Batch:
    case Op::IndexedBatch:
    case Op::UniqueBatch:
      for (int i = 0; i < 3; ++i) out[5 + i] = doc_text(5 + i, 10 + i);
      break;
    case Op::Update:
      out[1] = doc_text(1, 0, true);
      out[2] = doc_text(2, 1, true);
      break;
    case Op::Delete:
      out.erase(1);
      out.erase(2);
      break;
  }
  return out;
}

// How many ids the operation takes from the counter.
uint64_t ids_taken(Op op) {
  switch (op) {
    case Op::Insert:
      return 1;
    case Op::Batch:
    case Op::IndexedBatch:
    case Op::UniqueBatch:
      return 3;
    default:
      return 0;
  }
}

struct Step {
  const char* name;
  Call call;
  const char* file;
  uint64_t nth;  // which call on that file, from the operation's start
};

// The steps of a write that touch the disk, and whether the operation must then fail.
std::vector<std::pair<Step, bool>> steps_of(Op op, bool disk_first) {
  std::vector<std::pair<Step, bool>> out = {{{"log append", Call::Write, "c.wal", 1}, true},
                                            {{"log flush", Call::Flush, "c.wal", 1}, true}};
  if (!disk_first) return out;  // the memory layout writes its store only at a checkpoint
  if (op == Op::Delete) {
    out.push_back({{"deleted mark", Call::Write, "c.bdat", 1}, true});
    out.push_back({{"second deleted mark", Call::Write, "c.bdat", 2}, true});
  } else {
    out.push_back({{"record write", Call::Write, "c.bdat", 1}, true});
  }
  // The old record of a replaced document: its mark is owed, the update stands.
  if (op == Op::Update) out.push_back({{"old record's mark", Call::Write, "c.bdat", 2}, false});
  return out;
}

// ENOSPC at each step of each write, in both store layouts: a failed write names its file and
// the reason and leaves the collection as it was (documents, index, cache), at once and after a
// reopen; a write that stands reads back at once and after a reopen.
TEST(WriteFailures, EachStepOfEachWrite) {
  for (bool disk_first : {true, false}) {
    for (const OpCase& k : kOps) {
      for (const auto& [step, fails] : steps_of(k.op, disk_first)) {
        SCOPED_TRACE(fmt::format("{}, {}, ENOSPC at the {}", disk_first ? "disk-first" : "memory",
                                 k.name, step.name));
        Db db(disk_first);
        seed(db, k.op);
        const auto before = db.docs();
        const uint64_t indexed_before = db.indexed();
        auto faults = std::make_shared<FileFaults>();
        fs::install(faults);
        faults->fail_file(step.call, step.file, step.nth);
        Result<void> r = run(db, k.op);
        fs::install(nullptr);
        const auto expected = fails ? before : after_success(k.op);
        if (fails) {
          ASSERT_FALSE(r.has_value());
          const std::string shown = r.error().display();
          EXPECT_NE(shown.find(db.file(step.file).string()), std::string::npos) << shown;
          EXPECT_NE(shown.find("No space left on device (os error 28)"), std::string::npos)
              << shown;
          EXPECT_EQ(db.indexed(), indexed_before);
          for (uint64_t id = 5; id < 8; ++id) EXPECT_EQ(db.c->get_doc(id), nullptr) << id;
        } else {
          ASSERT_TRUE(r.has_value()) << r.error().display();
        }
        EXPECT_EQ(db.docs(), expected);
        EXPECT_EQ(db.c->store().len(), expected.size());
        // A new write lands under a fresh id: the ids of a failed insert stay used.
        auto next = db.c->insert(json(R"({"g": 20})"));
        ASSERT_TRUE(next.has_value()) << next.error().display();
        EXPECT_EQ(*next, 5 + ids_taken(k.op));
        auto with_next = expected;
        with_next[*next] = doc_text(*next, 20);
        db.reopen();
        EXPECT_EQ(db.docs(), with_next);
        EXPECT_EQ(db.indexed(), with_next.size());
        if (!fails && k.op == Op::Update) {
          // The owed mark of the old record is made before the delete's: the deleted
          // documents stay deleted.
          ASSERT_TRUE(collection_delete(*db.c, json(R"({"h": 1})"), false, false));
          db.reopen();
          EXPECT_EQ(db.c->store().len(), with_next.size() - 2);
        }
      }
    }
  }
}

// A batch without indexes whose record write fails (its cache fill runs beside the write)
// leaves none of its documents in the cache, however large.
TEST(WriteFailures, FailedLargeBatchLeavesNothingCached) {
  Db db(true);
  std::vector<std::string> texts(1000, R"({"x": 1})");
  auto faults = std::make_shared<FileFaults>();
  fs::install(faults);
  faults->fail_file(Call::Write, "c.bdat");
  auto r = db.insert_many(texts);
  fs::install(nullptr);
  ASSERT_FALSE(r.has_value());
  for (uint64_t id = 1; id <= texts.size(); ++id) {
    ASSERT_EQ(db.c->get_doc(id), nullptr) << id;
  }
  EXPECT_EQ(db.c->store().len(), 0u);
  db.reopen();
  EXPECT_EQ(db.c->store().len(), 0u);
}

// Concurrent writers on a disk that is full for the record file: every acknowledged document is
// there at once and after a reopen, and no refused one comes back (their log records were cut
// off or voided, whichever other writers had appended after them).
TEST(WriteFailures, ConcurrentWritersOnAFullRecordFile) {
  Db db(true);
  db.c->set_wal_no_sync(true);
  auto faults = std::make_shared<FileFaults>();
  fs::install(faults);
  faults->fail_file(Call::Write, "c.bdat", 40, /*every_later=*/true);
  constexpr int kThreads = 4, kRounds = 30;
  std::mutex mu;
  std::map<uint64_t, std::string> acked;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int g = t * 1000 + i;
        if (i % 2 == 0) {
          auto id = db.c->insert(json(fmt::format(R"({{"g": {}}})", g)));
          if (!id) continue;
          std::lock_guard lock(mu);
          acked[*id] = doc_text(*id, g);
        } else {
          auto ids = db.insert_many(
              {fmt::format(R"({{"g": {}}})", g), fmt::format(R"({{"g": {}}})", g + 500)});
          if (!ids) continue;
          std::lock_guard lock(mu);
          acked[(*ids)[0]] = doc_text((*ids)[0], g);
          acked[(*ids)[1]] = doc_text((*ids)[1], g + 500);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  fs::install(nullptr);
  EXPECT_FALSE(acked.empty());
  EXPECT_LT(acked.size(), size_t{kThreads * kRounds * 3 / 2});  // the disk did fill
  EXPECT_EQ(db.docs(), acked);
  db.reopen();
  EXPECT_EQ(db.docs(), acked);
}

// A checkpoint whose store flush or index file cannot be written returns the error naming the
// file. As the engine's shutdown does, the log is emptied only after a successful store flush;
// either way the next open finds every document, through the index too.
TEST(WriteFailures, CheckpointFailuresNameTheFileAndLoseNothing) {
  struct Case {
    const char* name;
    bool disk_first;
    Call call;
    const char* file;   // the file whose write or flush fails
    const char* named;  // the file the error names (the one being written)
    bool store_flush_fails;
  };
  for (const Case& k :
       {Case{"disk-first store flush", true, Call::Flush, "c.bdat", "c.bdat", true},
        Case{"memory image write", false, Call::Write, "c.btree", "c.btree", true},
        Case{"disk-first index file", true, Call::Write, "c.g.", "c.g.fidx2.tmp", false},
        Case{"memory index snapshot", false, Call::Write, "c.tmp", "c.tmp", false}}) {
    SCOPED_TRACE(k.name);
    Db db(k.disk_first);
    seed(db, Op::Update);
    ASSERT_TRUE(run(db, Op::Update));
    auto faults = std::make_shared<FileFaults>();
    fs::install(faults);
    faults->fail_file(k.call, k.file);
    Result<void> flushed = db.c->flush_store();
    Result<void> indexes = k.disk_first ? db.c->persist_mapped_indexes() : db.c->persist_indexes();
    fs::install(nullptr);
    const Result<void>& failed = k.store_flush_fails ? flushed : indexes;
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(flushed.has_value(), !k.store_flush_fails);
    const std::string shown = failed.error().display();
    EXPECT_NE(shown.find(db.file(k.named).string()), std::string::npos) << shown;
    EXPECT_NE(shown.find("No space left on device (os error 28)"), std::string::npos) << shown;
    if (flushed) ASSERT_TRUE(db.c->wal()->truncate());
    db.reopen();
    EXPECT_EQ(db.docs(), after_success(Op::Update));
    EXPECT_EQ(db.indexed(), 4u);
    EXPECT_EQ(*count_matching(*db.c, json(R"({"g": 1})")), 1u);
  }
}

// An open whose log replay cannot write to a full disk fails once, with one error naming the
// file and the reason (no line per record), and leaves the log as it was: the open after room
// came back replays it whole.
TEST(WriteFailures, OpenOnAFullDiskFailsOnceAndKeepsTheLog) {
  for (bool disk_first : {true, false}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory layout");
    Db db(disk_first);
    seed(db, Op::Update);
    ASSERT_TRUE(db.insert_many(std::vector<std::string>(200, R"({"many": true})")));
    const auto expected = db.docs();
    db.c.reset();  // a kill: everything is still in the log
    const std::string log = *fs::read_file(db.file("c.wal"));
    const char* full = disk_first ? "c.bdat" : "c.btree";

    auto faults = std::make_shared<FileFaults>();
    fs::install(faults);
    faults->fail_file(Call::Write, full, 1, /*every_later=*/true);
    ::testing::internal::CaptureStderr();
    auto r = open_collection("c", db.dir.path(), nullptr, nullptr, db.options, kNoTx);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    fs::install(nullptr);
    ASSERT_FALSE(r.has_value());
    const std::string shown = r.error().display();
    EXPECT_TRUE(shown.starts_with("io error: " + db.file(full).string())) << shown;
    EXPECT_TRUE(shown.ends_with(
        "No space left on device (os error 28); collection 'c' cannot apply its write-ahead log, "
        "which is kept for the next open"))
        << shown;
    // One line at most: the records the killed run never flushed are cut off before the replay.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), disk_first ? 1 : 0) << printed;
    if (disk_first) {
      EXPECT_NE(printed.find("which were never flushed"), std::string::npos) << printed;
    }
    EXPECT_EQ(*fs::read_file(db.file("c.wal")), log);

    db.reopen();
    EXPECT_EQ(db.docs(), expected);
    EXPECT_EQ(db.indexed(), 4u);
  }
}

}  // namespace
}  // namespace talvo::testing
