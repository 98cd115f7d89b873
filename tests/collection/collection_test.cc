/*
 * Exercises the write-once lock log and the Collection object around it: reading lock files, the
 * starting state of an in-memory collection, cache keys, handle lifetime, the order of index locks
 * and the writing of index files. The log tests assemble raw records and put them on disk before
 * the log is opened, so they pin the byte layout without relying on a writer. Lock checks take the
 * current time as an argument, which lets the tests use exact boundary values. Index locks live in
 * IndexLocks objects, and the tests use nested blocks to release them before the next conflicting
 * request.
 */
#include "collection/collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;
using talvo::testing::json;
using talvo::testing::TempDir;

// One kind byte followed by two little-endian 64-bit numbers gives 17 bytes a record. That is why
// the second record of a file starts at byte 17, as the message about an unknown kind expects.
std::string worm_record(uint8_t kind, uint64_t id, uint64_t value) {
  std::string r(1, static_cast<char>(kind));
  append_le<uint64_t>(r, id);
  append_le<uint64_t>(r, value);
  return r;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper, so
// the calling test carries on with whatever file is there.
void write_raw(const fs::Path& p, std::string_view bytes) {
  auto f = fs::open(p, fs::OpenMode::Truncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(0, bytes));
}

// ---- WORM -------------------------------------------------------------------------------

TEST(WormLog, FileTable) {
  // A fixed time in microseconds makes the boundary cases exact; the real clock would move between
  // building the file and checking it.
  constexpr uint64_t kNow = 1'700'000'000'000'000;
  struct Expect {
    uint64_t id;
    bool locked;
    // Independent of `locked`: a lock that has run out still reports its time, while an id with no
    // entry, or one cleared or set to 0, reports nothing.
    std::optional<uint64_t> until;
  };
  struct Case {
    std::string name;
    std::string file;
    std::vector<Expect> expect;
    std::string stderr_part;  // empty: nothing printed
  };
  // Kind 1 sets a lock and kind 2 clears it, whatever value it carries. A lock holds while now is
  // less than its time, so kNow is already free and kNow + 1 is still locked. A record of another
  // kind is reported and stepped over, and the one after it still counts; an incomplete tail is
  // ignored without a message.
  const std::vector<Case> cases = {
      {"empty", "", {{5, false, std::nullopt}}, ""},
      {"for ever", worm_record(1, 5, kWormForever), {{5, true, kWormForever}, {6, false, {}}}, ""},
      {"set then clear",
       worm_record(1, 5, kWormForever) + worm_record(2, 5, 77),
       {{5, false, std::nullopt}},
       ""},
      {"past", worm_record(1, 5, 1), {{5, false, 1}}, ""},
      {"until now", worm_record(1, 5, kNow), {{5, false, kNow}}, ""},
      {"until now + 1", worm_record(1, 5, kNow + 1), {{5, true, kNow + 1}}, ""},
      {"set to 0", worm_record(1, 5, kWormForever) + worm_record(1, 5, 0), {{5, false, {}}}, ""},
      {"later record wins",
       worm_record(1, 5, 1) + worm_record(1, 5, kNow + 9),
       {{5, true, kNow + 9}},
       ""},
      {"unknown kind, then a lock",
       worm_record(1, 4, kWormForever) + worm_record(3, 5, kWormForever) +
           worm_record(1, 6, kWormForever),
       {{4, true, kWormForever}, {5, false, {}}, {6, true, kWormForever}},
       "skipping a record of unknown kind 3 at byte 17"},
      {"20 bytes: a partial tail",
       worm_record(1, 5, kWormForever) + "abc",
       {{5, true, kWormForever}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_raw(dir / "c.worm", c.file);
    ::testing::internal::CaptureStderr();
    // The path is given without its suffix: opening "c" reads the file "c.worm". Only this call
    // runs under the stderr capture, so output from elsewhere cannot disturb the comparison.
    auto log = WormLog::open(dir / "c");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(log) << log.error().display();
    if (c.stderr_part.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("[talvo] "), std::string::npos) << err;
      EXPECT_NE(err.find(c.stderr_part), std::string::npos) << err;
    }
    for (const Expect& e : c.expect) {
      EXPECT_EQ(worm_is_locked(*log, e.id, kNow), e.locked) << e.id;
      EXPECT_EQ(worm_locked_until(*log, e.id), e.until) << e.id;
    }
    // The file is read, never written.
    EXPECT_EQ(*fs::read_file(dir / "c.worm"), c.file);
  }
}

TEST(WormLog, MissingFileCreatedUnreadableRefused) {
  TempDir dir;
  auto log = WormLog::open(dir / "c");
  ASSERT_TRUE(log);
  EXPECT_TRUE(stdfs::exists(dir / "c.worm"));
  EXPECT_EQ(stdfs::file_size(dir / "c.worm"), 0u);
  EXPECT_FALSE(worm_is_locked(*log, 1, worm_now_micros()));

  // A file that exists but cannot be opened fails: its locks must not be dropped silently.
  write_raw(dir / "d.worm", worm_record(1, 1, kWormForever));
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  // Makes the first open after the install fail with EACCES although the file exists, which
  // separates this case from the missing file above, where an empty log is created.
  ffs->fail_nth(fs::FaultFs::Op::Open, 1, EACCES);
  ::testing::internal::CaptureStderr();
  auto refused = WormLog::open(dir / "d");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Comes before the assertions because a failing ASSERT returns at once and would leave the
  // faulty file layer installed for later tests.
  fs::install(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get_if<EngineError::Io>()->error.os_code(), EACCES);
  EXPECT_NE(err.find("[talvo] "), std::string::npos);
  EXPECT_NE(err.find("d.worm"), std::string::npos);
  // The refusal must print exactly one line, so a second report of the same failure would be
  // caught here.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(WormLog, CheckReportsFirstLockedTarget) {
  TempDir dir;
  write_raw(dir / "orders.worm",
            worm_record(1, 7, kWormForever) + worm_record(1, 3, 500) + worm_record(1, 9, 100));
  auto log = *WormLog::open(dir / "orders");
  // The order of the request decides which lock is named. Id 1 has no record and the lock on 9
  // ended at 100, before 123, so 7 is reported although 3 is locked too.
  const std::vector<uint64_t> ids = {1, 9, 7, 3};
  auto r = worm_check(&log, "orders", ids, 123);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "document is WORM-locked on 'orders' doc 7 until 18446744073709551615 (now 123)");
  r = worm_check(&log, "orders", std::vector<uint64_t>{1, 9, 3}, 123);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "document is WORM-locked on 'orders' doc 3 until 500 (now 123)");
  // At 500 the lock on document 3 has just ended, so the same ids that failed at 123 now pass.
  EXPECT_TRUE(worm_check(&log, "orders", std::vector<uint64_t>{1, 9, 3}, 500));
  EXPECT_TRUE(worm_check(nullptr, "orders", ids, 123));  // no table: nothing is locked
  const uint64_t now = worm_now_micros();
  // A clock counting seconds or milliseconds would stay far below this bound.
  EXPECT_GT(now, 1'600'000'000'000'000u);
}

// ---- Collection object ------------------------------------------------------------------

TEST(Collection, InMemoryCollection) {
  auto c = Collection::new_in_memory("notes");
  EXPECT_EQ(c->name(), "notes");
  EXPECT_TRUE(c->in_memory());
  EXPECT_TRUE(c->data_dir().empty());
  EXPECT_EQ(c->wal(), nullptr);
  EXPECT_EQ(c->worm(), nullptr);
  // fetch_add returns the value before the addition, so the first id handed out is 1.
  EXPECT_EQ(c->next_id().fetch_add(1), 1u);
  EXPECT_FALSE(c->store().disk_first());
  EXPECT_TRUE(c->store().options().compress);
  EXPECT_FALSE(c->catalogue().path());
  EXPECT_TRUE(c->check_worm(std::vector<uint64_t>{1}));
  {
    // The locks are released at the end of this block, before the persist calls that follow.
    IndexLocks locks = c->lock_indexes({.field = Hold::Shared,
                                        .composite = Hold::Shared,
                                        .text = Hold::Shared,
                                        .vector = Hold::Shared,
                                        .geo = Hold::Shared});
    EXPECT_TRUE(locks.fields().empty());
    EXPECT_TRUE(locks.composites().empty());
    EXPECT_FALSE(locks.text().has_value());
    EXPECT_TRUE(locks.vectors().empty());
    EXPECT_TRUE(locks.geo().empty());
  }
  // Writing index files does nothing for a collection without files.
  c->persist_indexes();
  c->persist_mapped_indexes();
  // The collection has an empty data folder, so a file written by mistake would land under this
  // relative name in the working directory.
  EXPECT_FALSE(stdfs::exists("notes.fidx"));
}

TEST(Collection, CacheKeysDifferAndHandlesOutliveTheMap) {
  auto a = Collection::new_in_memory("a");
  auto b = Collection::new_in_memory("b");
  // Four keys, from two caches in each of two collections, are compared pair by pair. The key is
  // part of a cache lookup, so two equal keys could return one collection's document for the
  // other.
  const std::vector<uint64_t> keys = {
      a->doc_cache().collection_key, a->doc_bytes_cache().collection_key,
      b->doc_cache().collection_key, b->doc_bytes_cache().collection_key};
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]);
  }
  // Equal ids in two collections never share a cache entry.
  auto doc = std::make_shared<const JsonValue>(json(R"({"_id": 1})"));
  a->doc_cache().cache->put(1, a->doc_cache().collection_key, doc);
  EXPECT_EQ(b->doc_cache().cache->get(1, b->doc_cache().collection_key), nullptr);

  // A running operation's handle keeps the collection usable after the engine drops its own.
  std::shared_ptr<Collection> running = a;
  // Gives up one of the references; the copy in `running` keeps the object alive, and the put and
  // read below use its store.
  a.reset();
  running->store().put(4, *running->store().encode(*encode_document(json(R"({"_id": 4})"))));
  EXPECT_TRUE(running->store().get_bytes(4));
}

// The lock order is checked: a nested shared read of the field indexes is the one exception.
TEST(Collection, IndexLockOrder) {
  auto c = Collection::new_in_memory("n");
  {
    // The inner request asks for the field indexes while geo is already held, an order otherwise
    // refused. It passes because the field indexes are already held shared by the same thread.
    IndexLocks outer = c->lock_indexes({.field = Hold::Shared, .geo = Hold::Shared});
    IndexLocks nested = c->lock_indexes({.field = Hold::Shared});
    EXPECT_TRUE(nested.fields().empty());
  }
  {
    // The block ends the exclusive hold before the shared request after it.
    IndexLocks w = c->lock_indexes({.field = Hold::Exclusive, .vector = Hold::Exclusive});
    w.fields_mut().emplace("x", FieldIndex::create_paged("x", false));
  }
  IndexLocks r = c->lock_indexes({.field = Hold::Shared});
  EXPECT_EQ(r.fields().size(), 1u);
#ifndef NDEBUG
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The thread-safe style runs the test again in a child process up to the death statement. The
  // order check is expected only where NDEBUG is not defined.
  auto d = Collection::new_in_memory("d");
  EXPECT_DEATH(
      {
        IndexLocks composite = d->lock_indexes({.composite = Hold::Shared});
        IndexLocks field = d->lock_indexes({.field = Hold::Shared});
      },
      "out of order");
  // Repeating a shared hold is refused for geo, which shows that the exception for nested reads
  // does not cover it.
  EXPECT_DEATH(
      {
        IndexLocks geo = d->lock_indexes({.geo = Hold::Shared});
        IndexLocks again = d->lock_indexes({.geo = Hold::Shared});
      },
      "out of order");
#endif
}

TEST(Collection, PersistIndexes) {
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first);
    TempDir dir;
    StorageOptions o;
    o.disk_first = disk_first;
    Collection::Parts parts;
    parts.store = *open_btree_store("c", dir.path(), nullptr, o);
    parts.name = "c";
    parts.data_dir = dir.path();
    auto c = Collection::assemble(std::move(parts));
    for (uint64_t id = 1; id <= 3; ++id) {
      c->store().put(id, *c->store().encode(*encode_document(
                             json(R"({"_id": )" + std::to_string(id) + R"(, "a": 1})"))));
    }
    // The store is filled directly under chosen ids, so the counter has to be set by hand. The
    // files are loaded below against an expectation of 3 documents and a next id of 4.
    c->next_id().store(4);
    const std::vector<std::string> a_fields = {"a"};
    const auto mfidx = *index_file_path(dir.path(), "c", a_fields, "mfidx");
    {
      IndexLocks w = c->lock_indexes({.field = Hold::Exclusive, .composite = Hold::Exclusive});
      if (disk_first) {
        FieldIndex a = FieldIndex::create("a", true, mfidx);
        // Three ids go under the same key of a unique index: insertion here does not enforce
        // uniqueness, and the count of 3 at the end of the test relies on that.
        for (uint64_t id = 1; id <= 3; ++id) a.insert_key(id, IndexValue::from_json(JsonValue(1)));
        w.fields_mut().emplace("a", std::move(a));
      } else {
        FieldIndex a = FieldIndex::create_paged("a", true);
        a.bulk_load(
            {{IndexValue::from_json(JsonValue(1)), 1}, {IndexValue::from_json(JsonValue(1)), 2}});
        w.fields_mut().emplace("a", std::move(a));
        w.composites_mut().push_back(CompositeIndex::create_resident({"a", "b"}, {}));
      }
      FieldIndex staging = FieldIndex::create_paged("s", false);
      // Marks the index as one still being built; it has to be absent from the saved file even
      // though it sits in the same map as "a".
      staging.set_staging(true);
      w.fields_mut().emplace("s", std::move(staging));
    }
    // Both passes run in both modes, so the checks below also cover the pass that has nothing to
    // write for a given mode.
    c->persist_indexes();
    c->persist_mapped_indexes();
    const SnapshotExpectation expect{3, 4, false};
    auto fields = load_field_indexes(dir / "c.fidx", expect);
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 1u);  // the staging index is left out
    EXPECT_EQ((*fields)[0].field(), "a");
    EXPECT_TRUE((*fields)[0].unique());
    auto composites = load_composite_indexes(dir / "c.cidx", expect);
    // A composite index was added in the resident branch alone, so loading has to yield no value
    // for the disk-first collection.
    EXPECT_EQ(composites.has_value(), !disk_first);
    // The mapped pass writes the disk-first collection's field file only.
    EXPECT_EQ(stdfs::exists(mfidx), disk_first);
    if (disk_first) {
      IndexLocks r = c->lock_indexes({.field = Hold::Shared});
      // The live index, not just its file, has to report the mapped mode after the pass and still
      // find all three ids.
      EXPECT_EQ(r.fields().at("a").mode(), IndexMode::Mapped);
      EXPECT_EQ(r.fields().at("a").count_eq(IndexValue::from_json(JsonValue(1))), 3u);
    }
  }
}

}  // namespace
}  // namespace talvo
