// Compaction of a collection: the sizes it reports, what the new record file holds, the skip
// while a commit is pending, each step failing through the file gate, and writers killed while
// it runs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collection/collection.h"
#include "collection/find_one_delete.h"
#include "crash_child.h"
#include "file_faults.h"
#include "storage/document.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo::testing {
namespace {

const std::unordered_set<uint64_t> kNoTx;

// A collection opened from its files as the engine opens it.
struct Db {
  TempDir dir;
  StorageOptions options;
  EncryptionKeyPtr key;
  std::shared_ptr<Collection> c;

  explicit Db(bool disk_first = true, bool compress = false, EncryptionKeyPtr k = nullptr)
      : key(std::move(k)) {
    options.disk_first = disk_first;
    options.compress = compress;
    reopen();
  }

  // A restart: the collection is dropped without any flush and opened again from its files.
  void reopen() {
    c.reset();
    auto r = open_collection("c", dir.path(), key, nullptr, options, kNoTx);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    c = *r;
  }

  // Every document as it reads back, in compact JSON.
  std::map<uint64_t, std::string> contents() const {
    std::map<uint64_t, std::string> out;
    auto docs = c->find_shared(JsonValue::object(), {});
    EXPECT_TRUE(docs.has_value());
    if (!docs) return out;
    for (const SharedDocument& d : *docs) out[*d->get("_id")->as_u64()] = to_json_compact(*d);
    return out;
  }

  // Every document as the store holds it, cache left aside.
  std::map<uint64_t, std::string> stored() const {
    std::map<uint64_t, std::string> out;
    for (uint64_t id : c->store().list_ids()) {
      out[id] = to_json_compact(*decode_document(*c->store().get_bytes(id)));
    }
    return out;
  }

  std::string file(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir / name); }

  uint64_t insert(std::string_view text) {
    auto id = c->insert(json(text));
    EXPECT_TRUE(id.has_value()) << id.error().display();
    return id ? *id : 0;
  }
  // The documents as one batch, as the engine's bulk insert hands them over.
  void insert_many(std::vector<JsonValue> docs) {
    const uint64_t first = c->next_id().fetch_add(docs.size());
    std::vector<BatchRecord> records;
    for (size_t i = 0; i < docs.size(); ++i) {
      set_insert_members(docs[i].as_object(), first + i);
      records.push_back({first + i, *encode_document(docs[i]), std::move(docs[i])});
    }
    auto ids = c->insert_batch(std::move(records));
    ASSERT_TRUE(ids.has_value()) << ids.error().display();
  }
  void set(uint64_t id, std::string_view set) {
    auto r = c->apply_update(json(fmt::format(R"({{"_id": {}}})", id)),
                             json(fmt::format(R"({{"$set": {}}})", set)), true, false);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->modified_ids.size(), 1u);
  }
  void remove(uint64_t id) {
    auto r = collection_delete(*c, json(fmt::format(R"({{"_id": {}}})", id)), false, false);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
};

// The records of a ".bdat" file in order: (flag, payload).
std::vector<std::pair<uint8_t, std::string>> bdat_records(std::string_view file) {
  std::vector<std::pair<uint8_t, std::string>> out;
  size_t p = 0;
  while (p + kRecordHeaderBytes <= file.size()) {
    const uint32_t n = load_le<uint32_t>(file.data() + p + 1);
    EXPECT_LE(p + kRecordHeaderBytes + n, file.size());
    out.emplace_back(static_cast<uint8_t>(file[p]),
                     std::string(file.substr(p + kRecordHeaderBytes, n)));
    p += kRecordHeaderBytes + n;
  }
  EXPECT_EQ(p, file.size());
  return out;
}

Result<CompactResult> compact(Db& db) { return db.c->compact(); }

// ---- Sizes ----------------------------------------------------------------------------------

// The three numbers in each layout: a document updated three times leaves three dead records of
// its size, a second compaction finds nothing more to drop, an empty collection compacts to an
// empty file, and the memory layout reports its live bytes twice. `docs_kept` is what a find
// with an empty filter returns, and the new file holds one live record per document, in id order.
TEST(Compact, SizesTable) {
  struct Case {
    const char* name;
    bool disk_first;
    int docs;
    int updates;
  };
  for (const Case& k :
       {Case{"updated three times", true, 40, 3}, Case{"never updated", true, 25, 0},
        Case{"empty", true, 0, 0}, Case{"memory layout", false, 30, 3}}) {
    SCOPED_TRACE(k.name);
    Db db(k.disk_first);
    const std::string pad(120, 'p');
    for (int i = 0; i < k.docs; ++i) db.insert(fmt::format(R"({{"v": "a", "pad": "{}"}})", pad));
    const char* values[] = {R"({"v": "b"})", R"({"v": "c"})", R"({"v": "d"})"};
    for (int u = 0; u < k.updates; ++u) {
      for (int i = 1; i <= k.docs; ++i) db.set(static_cast<uint64_t>(i), values[u]);
    }
    const auto before = db.contents();
    const uint64_t live = db.c->store().live_bytes();

    auto first = compact(db);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->docs_kept, static_cast<uint64_t>(k.docs));
    EXPECT_EQ(first->docs_kept, before.size());
    if (k.disk_first) {
      // Every version of a document has the same length, so the file held 1 + updates of each.
      EXPECT_EQ(first->old_size, (1 + k.updates) * first->new_size);
      EXPECT_EQ(first->new_size, live + kRecordHeaderBytes * static_cast<uint64_t>(k.docs));
      const std::string bdat = db.file("c.bdat");
      EXPECT_EQ(bdat.size(), first->new_size);
      uint64_t last_id = 0;
      for (const auto& [flag, payload] : bdat_records(bdat)) {
        EXPECT_EQ(flag, kRecordLive);
        const uint64_t id = *decode_document(payload)->get("_id")->as_u64();
        EXPECT_GT(id, last_id);
        last_id = id;
      }
      EXPECT_FALSE(db.exists("c.bdat.compact"));
    } else {
      EXPECT_EQ(first->old_size, live);
      EXPECT_EQ(first->new_size, live);
      EXPECT_TRUE(db.exists("c.btree"));
    }
    EXPECT_EQ(db.c->store().live_bytes(), live);
    EXPECT_EQ(db.contents(), before);

    auto second = compact(db);
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(second->old_size, first->new_size);
    EXPECT_EQ(second->new_size, first->new_size);
    EXPECT_EQ(second->docs_kept, first->docs_kept);

    db.reopen();
    EXPECT_EQ(db.contents(), before);
  }
}

// Inserts, updates and deletes mixed, in every record form: the documents read back the same
// after compaction and after a reopen, a deleted one never comes back, indexes still answer,
// and later writes land in the new file.
TEST(Compact, DocumentsReadBackInEveryRecordForm) {
  struct Case {
    const char* name;
    bool compress;
    bool sealed;
  };
  for (const Case& k : {Case{"plain", false, false}, Case{"compressed", true, false},
                        Case{"sealed", false, true}, Case{"compressed and sealed", true, true}}) {
    SCOPED_TRACE(k.name);
    Db db(true, k.compress, k.sealed ? *EncryptionKey::from_bytes(std::string(32, 'k')) : nullptr);
    ASSERT_TRUE(create_index(*db.c, "g"));
    const std::string text(300, 'x');
    for (int i = 0; i < 300; ++i) {
      db.insert(fmt::format(R"({{"g": {}, "t": "{}{}"}})", i % 5, text, i));
    }
    for (uint64_t id = 1; id <= 300; id += 3) db.set(id, R"({"g": 9})");
    for (uint64_t id = 2; id <= 300; id += 7) db.remove(id);
    const auto before = db.contents();
    const uint64_t nines = *count_matching(*db.c, json(R"({"g": 9})"));

    auto r = compact(db);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_LT(r->new_size, r->old_size);
    EXPECT_EQ(r->docs_kept, before.size());
    EXPECT_EQ(db.contents(), before);
    EXPECT_EQ(*count_matching(*db.c, json(R"({"g": 9})")), nines);
    EXPECT_FALSE(db.c->get_doc(2));

    const uint64_t late = db.insert(R"({"g": 9, "t": "after"})");
    db.set(1, R"({"t": "changed after"})");
    auto expected = db.contents();
    ASSERT_EQ(expected.size(), before.size() + 1);
    db.reopen();
    EXPECT_EQ(db.contents(), expected);
    EXPECT_TRUE(db.c->get_doc(late));
    EXPECT_FALSE(db.c->get_doc(2));
    EXPECT_EQ(*count_matching(*db.c, json(R"({"g": 9})")), nines + 1);
  }
}

// A leftover compaction file is removed first, even one full of live records: none of them
// comes back, also when the leftover cannot be removed.
TEST(Compact, LeftoverCompactionFileIsRemovedFirst) {
  for (bool removable : {true, false}) {
    SCOPED_TRACE(removable ? "removed" : "removal fails");
    Db db;
    for (int i = 0; i < 20; ++i) db.insert(fmt::format(R"({{"n": {}}})", i));
    db.remove(5);
    // The leftover of an earlier compaction: every document, 5 included, as it was then.
    ASSERT_TRUE(db.c->store().flush());
    {
      std::string leftover;
      for (uint64_t id = 1; id <= 20; ++id) {
        const std::string payload =
            *encode_document(json(fmt::format(R"({{"_id": {}, "_version": 1, "n": "old"}})", id)));
        leftover.push_back(static_cast<char>(kRecordLive));
        append_le<uint32_t>(leftover, static_cast<uint32_t>(payload.size()));
        leftover += payload;
      }
      std::ofstream(db.dir / "c.bdat.compact", std::ios::binary) << leftover;
    }
    const auto before = db.contents();
    auto fault = std::make_shared<fs::FaultFs>();
    if (!removable) fault->fail_nth(fs::FaultFs::Op::Remove, 1, EACCES);
    fs::install(fault);
    auto r = compact(db);
    fs::install(nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->docs_kept, 19u);
    EXPECT_EQ(r->new_size, db.file("c.bdat").size());
    EXPECT_EQ(bdat_records(db.file("c.bdat")).size(), 19u);
    EXPECT_EQ(db.contents(), before);
    db.reopen();
    EXPECT_EQ(db.contents(), before);
    EXPECT_FALSE(db.c->get_doc(5));
  }
}

// While a commit has applied writes and not finished them, nothing is rewritten: both sizes are
// 0, the count is the documents', and the record file is byte for byte as it was. The store
// checks again under its lock. Once the commit is finished, compaction runs.
TEST(Compact, PendingCommitSkipsTheRewrite) {
  Db db;
  for (int i = 0; i < 10; ++i) db.insert(fmt::format(R"({{"n": {}}})", i));
  db.set(3, R"({"n": "three"})");
  BTreeStore& store = db.c->store();
  // What a commit does: raise the counter, append its record as pending.
  store.pending_commits().fetch_add(1);
  WriteJournal journal;
  const BinaryJson bytes = *encode_document(json(R"({"_id": 4, "_version": 2, "n": "tx"})"));
  ASSERT_TRUE(store.put(4, *store.encode(bytes), &journal));
  const std::string bdat = db.file("c.bdat");

  auto r = compact(db);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->old_size, 0u);
  EXPECT_EQ(r->new_size, 0u);
  EXPECT_EQ(r->docs_kept, 10u);
  auto direct = store.compact_record_file();
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->old_size, 0u);
  EXPECT_EQ(direct->new_size, 0u);
  EXPECT_EQ(db.file("c.bdat"), bdat);
  EXPECT_FALSE(db.exists("c.bdat.compact"));

  ASSERT_TRUE(store.finish_journal(journal));
  store.pending_commits().fetch_sub(1);
  r = compact(db);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->old_size, bdat.size());
  EXPECT_LT(r->new_size, r->old_size);
  const auto after = db.stored();
  EXPECT_EQ(after.at(4), R"({"_id":4,"_version":2,"n":"tx"})");
  // The commit's record went around the log here: a clean close, so the reopen reads the file.
  ASSERT_TRUE(db.c->flush_store());
  ASSERT_TRUE(db.c->wal()->truncate());
  db.reopen();
  EXPECT_EQ(db.stored(), after);
}

// ---- Writes during the copy -------------------------------------------------------------------

// Every kind of write lands while the records are being copied (the test hook runs between the
// copy and the swap): single and batch inserts, updates (one document twice), deletes (one of a
// document inserted meanwhile). After the swap the store holds exactly what it held when the
// writes ended, the new file holds one live record per document (the copies the writes made
// stale are marked deleted), and so does a reopen from the record file alone and one that also
// replays the log. Later writes land in the new file.
TEST(Compact, WritesDuringTheCopyAreSwappedIn) {
  struct Case {
    const char* name;
    bool compress;
    bool sealed;
  };
  for (const Case& k : {Case{"plain", false, false}, Case{"compressed", true, false},
                        Case{"sealed", false, true}}) {
    SCOPED_TRACE(k.name);
    Db db(true, k.compress,
          k.sealed ? *EncryptionKey::from_bytes(std::string(32, 'k')) : EncryptionKeyPtr());
    const std::string pad(300, 'p');
    for (int i = 0; i < 60; ++i) db.insert(fmt::format(R"({{"n": {}, "pad": "{}"}})", i, pad));
    for (uint64_t id = 1; id <= 60; id += 3) db.set(id, R"({"n": "old"})");

    std::map<uint64_t, std::string> expected;
    int hook_runs = 0;
    set_compact_copied_hook_for_testing([&] {
      ++hook_runs;
      const uint64_t single = db.insert(R"({"n": "single"})");
      std::vector<JsonValue> batch;
      for (int i = 0; i < 5; ++i) batch.push_back(json(fmt::format(R"({{"n": "batch {}"}})", i)));
      db.insert_many(std::move(batch));
      db.set(2, R"({"n": "updated"})");
      db.set(5, R"({"n": "once"})");
      db.set(5, R"({"n": "twice"})");
      db.remove(7);
      db.remove(8);
      db.set(9, R"({"n": "then removed"})");
      db.remove(9);
      db.remove(single);
      expected = db.stored();
    });
    auto r = compact(db);
    set_compact_copied_hook_for_testing({});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(hook_runs, 1);
    EXPECT_EQ(expected.size(), 60u + 1 + 5 - 4);
    EXPECT_FALSE(expected.contains(7));
    EXPECT_EQ(expected.at(5).find("twice") != std::string::npos, true);
    EXPECT_EQ(r->docs_kept, expected.size());
    EXPECT_EQ(db.stored(), expected);
    EXPECT_EQ(db.contents(), expected);

    const std::string bdat = db.file("c.bdat");
    EXPECT_EQ(r->new_size, bdat.size());
    size_t live = 0;
    for (const auto& [flag, payload] : bdat_records(bdat)) {
      ASSERT_TRUE(flag == kRecordLive || flag == kRecordDeleted) << int(flag);
      live += flag == kRecordLive;
    }
    EXPECT_EQ(live, expected.size());
    uint64_t live_bytes = 0;
    for (uint64_t id : db.c->store().list_ids()) {
      live_bytes += db.c->store().get_bytes(id)->size();
    }
    if (!k.compress && !k.sealed) {
      EXPECT_EQ(db.c->store().live_bytes(), live_bytes);
    }

    // The record file alone: flushed, the log emptied.
    ASSERT_TRUE(db.c->flush_store());
    ASSERT_TRUE(db.c->wal()->truncate());
    db.reopen();
    EXPECT_EQ(db.stored(), expected);

    db.set(2, R"({"n": "after"})");
    db.remove(3);
    expected = db.stored();
    db.reopen();  // the log replayed over the record file
    EXPECT_EQ(db.stored(), expected);
  }
}

// A commit pending when the copy ends holds the swap until it finishes; its record is then
// copied as the live document it became.
TEST(Compact, SwapWaitsForACommitPendingAfterTheCopy) {
  Db db;
  for (int i = 0; i < 10; ++i) db.insert(fmt::format(R"({{"n": {}}})", i));
  BTreeStore& store = db.c->store();
  std::thread finisher;
  WriteJournal journal;
  set_compact_copied_hook_for_testing([&] {
    store.pending_commits().fetch_add(1);
    const BinaryJson bytes = *encode_document(json(R"({"_id": 4, "_version": 2, "n": "tx"})"));
    ASSERT_TRUE(store.put(4, *store.encode(bytes), &journal));
    finisher = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ASSERT_TRUE(store.finish_journal(journal));
      store.pending_commits().fetch_sub(1);
    });
  });
  auto r = compact(db);
  set_compact_copied_hook_for_testing({});
  finisher.join();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_GT(r->new_size, 0u);
  EXPECT_EQ(db.stored().at(4), R"({"_id":4,"_version":2,"n":"tx"})");
  ASSERT_TRUE(db.c->flush_store());
  ASSERT_TRUE(db.c->wal()->truncate());
  db.reopen();
  EXPECT_EQ(db.stored().at(4), R"({"_id":4,"_version":2,"n":"tx"})");
  EXPECT_EQ(db.stored().size(), 10u);
}

// The caller's check at the swap (a commit failed during the copy) stops the compaction: the
// compaction file goes, the record file stays as it was.
TEST(Compact, RefusalAtTheSwapLeavesTheFile) {
  Db db;
  for (int i = 0; i < 10; ++i) db.insert(fmt::format(R"({{"n": {}}})", i));
  db.set(3, R"({"n": "three"})");
  ASSERT_TRUE(db.c->flush_store());
  const std::string bdat = db.file("c.bdat");
  const auto before = db.contents();
  int asked = 0;
  auto r = db.c->compact([&]() -> Result<void> {
    if (++asked < 2) return {};  // before the compaction; the second time is at the swap
    return fail(EngineError::io_other("commit failed meanwhile"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "io error: commit failed meanwhile");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(db.file("c.bdat"), bdat);
  EXPECT_FALSE(db.exists("c.bdat.compact"));
  EXPECT_EQ(db.contents(), before);
}

// A superseded record whose deleted mark failed is owed a mark at its place in the old file;
// after compaction that place holds another document in the new file, which a later remove must
// not mark.
TEST(Compact, OwedMarksDoNotFollowIntoTheNewFile) {
  Db db;
  for (int i = 0; i < 10; ++i) db.insert(fmt::format(R"({{"n": {}}})", i));
  db.remove(3);  // the records after it move up in the new file
  auto fault = std::make_shared<FileFaults>();
  fault->fail_file(FileFaults::Call::Write, "c.bdat", 2);  // the old record's mark, not the append
  fs::install(fault);
  db.set(7, R"({"n": 70})");
  fs::install(nullptr);
  ASSERT_EQ(db.c->store().owed_tombstones(), 1u);

  auto r = compact(db);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(db.c->store().owed_tombstones(), 0u);
  db.remove(7);
  const auto expected = db.stored();
  EXPECT_EQ(expected.size(), 8u);
  EXPECT_TRUE(expected.contains(8));
  db.reopen();
  EXPECT_EQ(db.stored(), expected);
}

// ---- Failures through the file gate ---------------------------------------------------------

// A file gate that also fails by path: the opens of the record file once a rename has put the
// compaction file in its place, and the folder flush right after that rename.
class SwapFaults : public FileFaults {
 public:
  bool fail_reopen = false;
  bool fail_folder_flush = false;

  Result<fs::File> open(const fs::Path& path, fs::OpenMode mode) override {
    if (fail_reopen && renamed_ && path.filename() == "c.bdat") {
      return fail(EngineError::io_errno(EIO));
    }
    return FileFaults::open(path, mode);
  }
  Result<void> rename(const fs::Path& from, const fs::Path& to) override {
    auto r = FileFaults::rename(from, to);
    if (r) renamed_ = true;
    return r;
  }
  Result<void> sync_dir(const fs::Path& dir) override {
    if (fail_folder_flush && renamed_ && !folder_failed_) {
      folder_failed_ = true;
      return fail(EngineError::io_errno(EIO));
    }
    return FileFaults::sync_dir(dir);
  }

 private:
  bool renamed_ = false;
  bool folder_failed_ = false;
};

// Each step of the swap failing in turn. Before the rename the store keeps its old file and
// places (the file byte for byte) and goes on writing; the compaction file is removed or left as
// the step says. After a failed reopen the renamed file is the record file, reads go on through
// the old handle, and every write and flush is refused until the collection is opened again.
// Either way a reopen finds every document with its last version, and a later compaction
// succeeds.
TEST(CompactFaults, EachStepOfTheSwap) {
  struct Case {
    const char* name;
    std::function<void(SwapFaults&)> arm;
    bool compaction_file_left;
    bool swapped;  // the rename happened
  };
  const std::vector<Case> cases = {
      {"open of the new file", [](SwapFaults& f) { f.fail_nth(fs::FaultFs::Op::Open, 1, EMFILE); },
       false, false},
      {"record write of the second step",
       [](SwapFaults& f) { f.fail_file(FileFaults::Call::Write, "c.bdat.compact", 2); }, true,
       false},
      {"flush", [](SwapFaults& f) { f.fail_file(FileFaults::Call::Flush, "c.bdat.compact"); }, true,
       false},
      {"rename", [](SwapFaults& f) { f.fail_nth(fs::FaultFs::Op::Rename, 1, EXDEV); }, true, false},
      {"reopen", [](SwapFaults& f) { f.fail_reopen = true; }, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Db db;
    db.c->set_wal_no_sync(true);
    // Two steps' worth of records (more than 4 MiB), so a write of the second step can fail too.
    const std::string pad(4000, 'p');
    std::vector<JsonValue> docs;
    for (int i = 0; i < 1300; ++i) {
      docs.push_back(json(fmt::format(R"({{"n": {}, "odd": {}, "pad": "{}"}})", i, i % 2, pad)));
    }
    db.insert_many(std::move(docs));
    ASSERT_TRUE(
        db.c->apply_update(json(R"({"odd": 1})"), json(R"({"$set": {"n": "odd"}})"), false, false));
    ASSERT_TRUE(
        collection_delete(*db.c, json(R"({"_id": {"$in": [1, 3, 5, 101, 1299]}})"), false, false));
    ASSERT_TRUE(db.c->flush_store());
    const auto before = db.contents();
    const std::string bdat = db.file("c.bdat");

    auto fault = std::make_shared<SwapFaults>();
    k.arm(*fault);
    fs::install(fault);
    auto r = compact(db);
    fs::install(nullptr);
    ASSERT_FALSE(r.has_value());
    const std::string shown = r.error().display();
    EXPECT_TRUE(shown.starts_with("io error: ")) << shown;
    EXPECT_NE(shown.find(k.swapped ? "c.bdat" : "c.bdat.compact"), std::string::npos) << shown;
    EXPECT_EQ(db.exists("c.bdat.compact"), k.compaction_file_left);
    EXPECT_EQ(db.contents(), before);

    if (!k.swapped) {
      EXPECT_EQ(db.file("c.bdat"), bdat);
      db.set(2, R"({"n": "after"})");
      ASSERT_TRUE(db.c->flush_store());
    } else {
      EXPECT_LT(db.file("c.bdat").size(), bdat.size());
      for (auto write : std::vector<std::function<Result<void>()>>{
               [&]() -> Result<void> {
                 auto id = db.c->insert(json(R"({"n": "refused"})"));
                 if (!id) return fail(id.error());
                 return {};
               },
               [&]() -> Result<void> {
                 auto u = db.c->apply_update(json(R"({"_id": 1201})"),
                                             json(R"({"$set": {"n": 0}})"), true, false);
                 if (!u) return fail(u.error());
                 return {};
               },
               [&]() -> Result<void> {
                 auto d = collection_delete(*db.c, json(R"({"_id": 1202})"), false, false);
                 if (!d) return fail(d.error());
                 return {};
               },
               [&]() { return db.c->flush_store(); },
               [&]() -> Result<void> {
                 auto again = compact(db);
                 if (!again) return fail(again.error());
                 return {};
               }}) {
        auto refused = write();
        ASSERT_FALSE(refused.has_value());
        const std::string why = refused.error().display();
        EXPECT_NE(why.find(std::string(kRecordFileReplacedMessage)), std::string::npos) << why;
        EXPECT_NE(why.find((db.dir / "c.bdat").string()), std::string::npos) << why;
      }
      EXPECT_EQ(db.contents(), before);
    }
    auto expected = db.contents();
    db.reopen();
    EXPECT_EQ(db.contents(), expected);
    auto again = compact(db);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_FALSE(db.exists("c.bdat.compact"));
    EXPECT_EQ(again->docs_kept, expected.size());
    db.reopen();
    EXPECT_EQ(db.contents(), expected);
  }
}

// A record of the old file that cannot be read fails the compaction and removes its file; the
// old file is left as it is.
TEST(CompactFaults, UnreadableRecordRemovesTheCompactionFile) {
  Db db(true, false, *EncryptionKey::from_bytes(std::string(32, 'k')));
  for (int i = 0; i < 10; ++i) db.insert(fmt::format(R"({{"n": {}}})", i));
  ASSERT_TRUE(db.c->flush_store());
  // Damage the sealed payload of the fourth record in place.
  std::string bdat = db.file("c.bdat");
  size_t p = 0;
  for (int i = 0; i < 3; ++i) p += kRecordHeaderBytes + load_le<uint32_t>(bdat.data() + p + 1);
  bdat[p + kRecordHeaderBytes + 20] ^= 0x5a;
  {
    std::fstream f(db.dir / "c.bdat", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(p + kRecordHeaderBytes + 20));
    f.put(bdat[p + kRecordHeaderBytes + 20]);
  }
  auto r = compact(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(db.exists("c.bdat.compact"));
  EXPECT_EQ(db.file("c.bdat"), bdat);
  EXPECT_EQ(db.c->store().len(), 10u);
}

// The folder flush after the rename fails: the compaction stands, and the next flush of the
// store makes the folder durable before it reports success, so a power loss after a clean close
// (log emptied) still finds what was written after the compaction.
TEST(CompactFaults, FailedFolderFlushIsMadeByTheNextFlush) {
  Db db;
  for (int i = 0; i < 50; ++i) db.insert(fmt::format(R"({{"n": {}}})", i));
  for (uint64_t id = 1; id <= 50; ++id) db.set(id, R"({"n": "second"})");
  ASSERT_TRUE(db.c->flush_store());
  ASSERT_TRUE(db.c->wal()->truncate());

  auto fault = std::make_shared<SwapFaults>();
  fault->fail_folder_flush = true;
  fs::install(fault);
  auto r = compact(db);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_LT(r->new_size, r->old_size);
  const uint64_t late = db.insert(R"({"n": "after the compaction"})");
  db.set(7, R"({"n": "changed after"})");
  const auto expected = db.contents();
  // A clean close: the store made durable, then the log emptied.
  ASSERT_TRUE(db.c->flush_store());
  ASSERT_TRUE(db.c->wal()->truncate());
  fault->simulate_power_loss();
  fs::install(nullptr);
  db.reopen();
  EXPECT_EQ(db.contents(), expected);
  EXPECT_TRUE(db.c->get_doc(late));
}

// ---- Crash: a writer killed while compactions run ----------------------------------------

constexpr const char* kCrashDirVar = "TALVO_COMPACT_CRASH_DIR";
constexpr const char* kCrashFdVar = "TALVO_COMPACT_CRASH_FD";
constexpr const char* kCrashSeqVar = "TALVO_COMPACT_CRASH_SEQ";
constexpr uint64_t kCrashDocs = 3000;

enum CrashOp : uint64_t { kUpdate = 1, kDelete = 2, kInsert = 3 };

// One message on the pipe: before an operation (`done` 0) and after its acknowledgement (1).
struct CrashNote {
  uint64_t done;
  uint64_t op;
  uint64_t id;
  uint64_t seq;
};

StorageOptions crash_options() {
  StorageOptions o;
  o.disk_first = true;
  return o;
}

std::string crash_doc(uint64_t seq) {
  return fmt::format(R"({{"s": {}, "pad": "{}"}})", seq, std::string(seq % 400, 'p'));
}

// The writer of the crash test, run as a process of its own (this binary started again with the
// variables set): compacts the collection in a loop on one thread while another updates,
// deletes and inserts documents one at a time, announcing each operation on the pipe before it
// starts and again once it is acknowledged.
TEST(CompactCrash, Writer) {
  const char* dir = std::getenv(kCrashDirVar);
  if (dir == nullptr) GTEST_SKIP() << "the writer process of CompactCrash.AcknowledgedSurvive";
  const int fd = std::atoi(std::getenv(kCrashFdVar));
  uint64_t seq = std::strtoull(std::getenv(kCrashSeqVar), nullptr, 10);
  auto opened = open_collection("c", dir, nullptr, nullptr, crash_options(), kNoTx);
  if (!opened) ::_exit(2);
  std::shared_ptr<Collection> c = *opened;
  std::thread compactor([c] {
    for (;;) {
      if (!c->compact()) ::_exit(3);
    }
  });
  compactor.detach();
  std::mt19937_64 rng(seq);
  auto note = [&](CrashNote n) {
    if (::write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(4);
  };
  for (;; ++seq) {
    const uint64_t roll = rng() % 10;
    if (roll == 0) {
      const uint64_t id = c->next_id_value();
      note({0, kInsert, id, seq});
      auto got = c->insert(json(crash_doc(seq)));
      if (!got || *got != id) ::_exit(5);
      note({1, kInsert, id, seq});
      continue;
    }
    const uint64_t id = 1 + rng() % (c->next_id_value() - 1);
    const JsonValue filter = json(fmt::format(R"({{"_id": {}}})", id));
    if (roll == 1) {
      note({0, kDelete, id, seq});
      if (!collection_delete(*c, filter, false, false)) ::_exit(6);
      note({1, kDelete, id, seq});
    } else {
      note({0, kUpdate, id, seq});
      auto u = c->apply_update(filter, json(fmt::format(R"({{"$set": {}}})", crash_doc(seq))), true,
                               false);
      if (!u) ::_exit(7);
      note({1, kUpdate, id, seq});
    }
  }
}

// A writer killed at random moments while compactions run, four times over one collection of a
// few thousand documents: after each kill the reopened collection holds exactly the
// acknowledged state (every document with its last acknowledged version, no deleted one back),
// except that the one operation under way may or may not have happened.
TEST(CompactCrash, AcknowledgedSurvive) {
  TempDir dir;
  // Each id's acknowledged version: its "s", or nothing once deleted.
  std::map<uint64_t, std::optional<uint64_t>> acked;
  {
    auto c = open_collection("c", dir.path(), nullptr, nullptr, crash_options(), kNoTx);
    ASSERT_TRUE(c.has_value()) << c.error().display();
    std::vector<BatchRecord> records;
    for (uint64_t id = 1; id <= kCrashDocs; ++id) {
      JsonValue d = json(crash_doc(id));
      set_insert_members(d.as_object(), id);
      records.push_back({id, *encode_document(d), std::move(d)});
      acked[id] = id;
    }
    (*c)->next_id().store(kCrashDocs + 1);
    ASSERT_TRUE((*c)->insert_batch(std::move(records)));
  }
  std::mt19937_64 rng(std::random_device{}());
  uint64_t seq = kCrashDocs + 1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    CrashChild writer([&](int fd) {
      exec_self("CompactCrash.Writer", {{kCrashDirVar, dir.path().string()},
                                        {kCrashFdVar, std::to_string(fd)},
                                        {kCrashSeqVar, std::to_string(seq)}});
    });
    ASSERT_TRUE(writer.started());
    std::optional<CrashNote> pending;  // announced, not acknowledged
    size_t acknowledged = 0;
    auto read_note = [&] {
      CrashNote n;
      if (!writer.read(n)) return false;
      seq = std::max(seq, n.seq + 1);
      if (n.done == 0) {
        pending = n;
        return true;
      }
      pending.reset();
      ++acknowledged;
      if (n.op == kDelete) {
        acked[n.id] = std::nullopt;
      } else if (n.op == kInsert || acked[n.id]) {
        acked[n.id] = n.seq;  // an update of a deleted id changes nothing
      }
      return true;
    };
    // A few acknowledgements before the kill, whatever the machine's load.
    while (acknowledged < 20) ASSERT_TRUE(read_note()) << "the writer stopped";
    const int status = writer.kill_after(std::chrono::microseconds(rng() % 300000));
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    while (read_note()) {
    }

    ::testing::internal::CaptureStderr();  // a torn tail may be reported
    auto c = open_collection("c", dir.path(), nullptr, nullptr, crash_options(), kNoTx);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c.has_value()) << c.error().display();
    std::map<uint64_t, uint64_t> found;  // id -> "s"
    for (uint64_t id : (*c)->store().list_ids()) {
      auto d = decode_document(*(*c)->store().get_bytes(id));
      ASSERT_TRUE(d.has_value()) << "document " << id << " does not read whole";
      EXPECT_EQ(*d->get("_id")->as_u64(), id);
      found[id] = *d->get("s")->as_u64();
    }
    for (auto& [id, version] : acked) {
      auto it = found.find(id);
      const std::optional<uint64_t> now =
          it == found.end() ? std::nullopt : std::optional<uint64_t>(it->second);
      if (pending && pending->id == id && now != version) {
        // The operation under way happened: take it as acknowledged.
        const std::optional<uint64_t> after =
            pending->op == kDelete ? std::nullopt : std::optional<uint64_t>(pending->seq);
        EXPECT_EQ(now, version ? after : std::nullopt) << "id " << id;
        version = now;
        continue;
      }
      EXPECT_EQ(now, version) << "id " << id;
    }
    if (pending && pending->op == kInsert && !acked.contains(pending->id) &&
        found.contains(pending->id)) {
      EXPECT_EQ(found[pending->id], pending->seq);
      acked[pending->id] = pending->seq;
    }
    for (const auto& [id, s] : found) {
      EXPECT_TRUE(acked.contains(id)) << "document " << id << " was never written";
    }
  }
}

}  // namespace
}  // namespace talvo::testing
