#include "engine/snapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "collection/record_store.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// The state of document `id` as snapshot `snap` reads it: "current" when unchanged since the
// snapshot, "absent" when it did not exist then, else its saved bytes.
std::string as_of(const SnapshotRegistry& r, std::string_view coll, uint64_t id, uint64_t snap) {
  auto v = r.snapshot_saved_version(coll, id, snap);
  if (!v) return "current";
  return v->pre_image ? *v->pre_image : "absent";
}

std::set<uint64_t> changed(const SnapshotRegistry& r, std::string_view coll) {
  auto ids = r.snapshot_changed_ids(coll);
  return {ids.begin(), ids.end()};
}

TEST(SnapshotRegistry, ChangesWithNoSnapshotOpenSaveNothing) {
  SnapshotRegistry r(300s);
  SnapshotPreImageSink& sink = r;  // how record stores see it
  sink.snapshot_record_version("c", 1, "old");
  sink.snapshot_record_version("c", 2, std::nullopt);
  EXPECT_EQ(sink.open_snapshot_count(), 0u);
  EXPECT_EQ(r.saved_version_count(), 0u);
  EXPECT_EQ(r.version_counter(), 0u);
  // So the next snapshot's id has not moved.
  EXPECT_EQ(r.snapshot_register(), 0u);
  EXPECT_EQ(as_of(r, "c", 1, 0), "current");
  EXPECT_FALSE(r.snapshot_collection_changed("c", 0));
}

TEST(SnapshotRegistry, RegisterRecordReleaseAndPrune) {
  SnapshotRegistry r(300s);
  const uint64_t s0 = r.snapshot_register();
  EXPECT_EQ(s0, 0u);
  r.snapshot_record_version("c", 1, "a");  // version 1
  const uint64_t s1 = r.snapshot_register();
  EXPECT_EQ(s1, 1u);
  r.snapshot_record_version("c", 1, "b");           // version 2
  r.snapshot_record_version("c", 2, std::nullopt);  // version 3: doc 2 is new
  r.snapshot_record_version("d", 7, "x");           // version 4
  EXPECT_EQ(r.open_snapshot_count(), 2u);
  EXPECT_EQ(r.saved_version_count(), 4u);
  EXPECT_EQ(r.version_counter(), 4u);

  // Each snapshot reads the first change after it.
  EXPECT_EQ(as_of(r, "c", 1, s0), "a");
  EXPECT_EQ(as_of(r, "c", 1, s1), "b");
  EXPECT_EQ(as_of(r, "c", 2, s0), "absent");
  EXPECT_EQ(as_of(r, "c", 3, s0), "current");
  EXPECT_EQ(as_of(r, "c", 1, 2), "current");
  EXPECT_EQ(as_of(r, "e", 1, s0), "current");
  EXPECT_TRUE(r.snapshot_collection_changed("c", s1));
  EXPECT_FALSE(r.snapshot_collection_changed("c", 3));
  EXPECT_TRUE(r.snapshot_collection_changed("d", 3));
  EXPECT_FALSE(r.snapshot_collection_changed("e", s0));
  EXPECT_EQ(changed(r, "c"), (std::set<uint64_t>{1, 2}));
  EXPECT_EQ(changed(r, "e"), (std::set<uint64_t>{}));

  // Releasing the older snapshot drops what only it needed (version 1) and keeps the rest.
  r.snapshot_release(s0);
  EXPECT_EQ(r.open_snapshot_count(), 1u);
  EXPECT_EQ(r.saved_version_count(), 3u);
  EXPECT_EQ(as_of(r, "c", 1, s1), "b");
  EXPECT_EQ(as_of(r, "c", 2, s1), "absent");

  // An id that is not open changes nothing.
  r.snapshot_release(s0);
  r.snapshot_release(99);
  EXPECT_EQ(r.open_snapshot_count(), 1u);
  EXPECT_EQ(r.saved_version_count(), 3u);

  // The last release empties everything; the counter keeps rising from where it was.
  r.snapshot_release(s1);
  EXPECT_EQ(r.open_snapshot_count(), 0u);
  EXPECT_EQ(r.saved_version_count(), 0u);
  EXPECT_EQ(changed(r, "c"), (std::set<uint64_t>{}));
  EXPECT_EQ(as_of(r, "c", 1, s1), "current");
  EXPECT_EQ(r.snapshot_register(), 4u);
}

TEST(SnapshotRegistry, RegistrationsWithNoChangeBetweenShareOneId) {
  SnapshotRegistry r(300s);
  r.snapshot_register();
  r.snapshot_record_version("c", 1, "a");
  const uint64_t first = r.snapshot_register();
  const uint64_t second = r.snapshot_register();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(r.open_snapshot_count(), 3u);
  r.snapshot_release(0);
  r.snapshot_record_version("c", 1, "b");
  // The first aggregation ends: the id stays open for the second, with what it needs.
  r.snapshot_release(first);
  EXPECT_EQ(r.open_snapshot_count(), 1u);
  ASSERT_TRUE(r.snapshot_deadline(second));
  EXPECT_EQ(as_of(r, "c", 1, second), "b");
  EXPECT_EQ(r.saved_version_count(), 1u);
  r.snapshot_release(second);
  EXPECT_FALSE(r.snapshot_deadline(second));
  EXPECT_EQ(r.saved_version_count(), 0u);
}

TEST(SnapshotRegistry, DeadlineIsRecordedWithoutOverflow) {
  SnapshotRegistry r(60s);
  auto before = SnapshotRegistry::Clock::now();
  uint64_t id = r.snapshot_register();
  auto d = r.snapshot_deadline(id);
  ASSERT_TRUE(d);
  EXPECT_GE(*d, before + 60s);
  EXPECT_LE(*d, SnapshotRegistry::Clock::now() + 60s);

  SnapshotRegistry forever(std::chrono::seconds::max());
  uint64_t f = forever.snapshot_register();
  EXPECT_EQ(*forever.snapshot_deadline(f), SnapshotRegistry::Clock::time_point::max());

  ::setenv("TALVO_SNAPSHOT_MAX_SECS", "18446744073709551615", 1);
  EXPECT_EQ(SnapshotRegistry::create()->max_age(), std::chrono::seconds::max());
  ::setenv("TALVO_SNAPSHOT_MAX_SECS", " 0 ", 1);
  EXPECT_EQ(SnapshotRegistry::create()->max_age(), 1s);
  ::unsetenv("TALVO_SNAPSHOT_MAX_SECS");
  EXPECT_EQ(SnapshotRegistry::create()->max_age(), 300s);
}

// Writers record while snapshots open and close, as record stores do: a write holds the gate
// shared and saves its pre-image before its new value shows; a registration holds it
// exclusively. A reader as of a snapshot looks at the current value first and then for a saved
// version, with no lock, and must always find the value the document had when it registered.
TEST(SnapshotRegistry, ConcurrentWritersAndSnapshots) {
  SnapshotRegistry r(300s);
  constexpr int kWriters = 4;
  constexpr uint64_t kDocs = 8;
  constexpr int kRounds = 2000;
  // Each writer owns its documents; value = the round it was written in (-1: absent).
  std::vector<std::atomic<int>> current(kWriters * kDocs);
  for (auto& c : current) c = -1;
  std::shared_mutex gate;  // stands in for the engine's write gate
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        for (uint64_t d = 0; d < kDocs; ++d) {
          uint64_t id = w * kDocs + d;
          std::shared_lock lock(gate);
          int old = current[id].load();
          r.snapshot_record_version("c", id,
                                    old < 0 ? std::nullopt : std::optional(std::to_string(old)));
          current[id] = round;
        }
      }
      --writers_left;
    });
  }
  auto text = [](int v) { return v < 0 ? std::string("absent") : std::to_string(v); };
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&] {
      while (writers_left > 0) {
        uint64_t snap;
        std::vector<int> seen(current.size());
        {
          std::unique_lock lock(gate);
          snap = r.snapshot_register();
          for (size_t i = 0; i < seen.size(); ++i) seen[i] = current[i].load();
        }
        for (uint64_t id = 0; id < seen.size(); ++id) {
          int now = current[id].load();
          std::string got = as_of(r, "c", id, snap);
          if (got == "current") got = text(now);
          ASSERT_EQ(got, text(seen[id])) << "doc " << id << " snapshot " << snap;
        }
        r.snapshot_release(snap);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.open_snapshot_count(), 0u);
  EXPECT_EQ(r.saved_version_count(), 0u);
  EXPECT_EQ(changed(r, "c"), (std::set<uint64_t>{}));
}

// The registry as a record store sees it: handed over once, it receives the pre-image of every
// put and removal made while a snapshot is open, and nothing otherwise.
TEST(SnapshotRegistry, RecordStoreSavesPreImagesThroughIt) {
  auto registry = std::make_shared<SnapshotRegistry>(300s);
  auto store = BTreeStore::in_memory("c");
  store->set_snapshot_registry(registry);
  auto put = [&](uint64_t id, std::string bytes) {
    auto rec = store->encode(std::move(bytes));
    ASSERT_TRUE(rec) << rec.error();
    store->put(id, std::move(*rec));
  };
  put(1, "v1");  // no snapshot open: nothing saved
  EXPECT_EQ(registry->saved_version_count(), 0u);
  const uint64_t snap = registry->snapshot_register();
  put(1, "v2");
  put(2, "new");
  store->remove(1);
  EXPECT_EQ(registry->saved_version_count(), 3u);
  EXPECT_EQ(as_of(*registry, "c", 1, snap), "v1");
  EXPECT_EQ(as_of(*registry, "c", 2, snap), "absent");
  EXPECT_EQ(store->get_bytes(1), std::nullopt);
  registry->snapshot_release(snap);
  EXPECT_EQ(registry->saved_version_count(), 0u);
}

}  // namespace
}  // namespace talvo
