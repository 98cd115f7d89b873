// Reading a collection as of a snapshot through the engine: each kind of change after (and
// before) the snapshot, in both store layouts; snapshots that are not open; the write gate that
// every write holds while it changes a collection, and that a waiting registration gets before
// new writes; and reads that must give exactly the state of their registration while writers go
// on, also while a write is held half done.
#include "engine/snapshot_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using namespace testing;  // NOLINT: the engine test helpers

constexpr const char* kLayouts[] = {R"({"disk_first": false})", R"({"disk_first": true})"};

// Registers a snapshot the way an aggregation does: with the write gate held exclusively.
uint64_t register_snapshot(Engine& engine) {
  std::unique_lock gate(engine.write_gate());
  return engine.snapshot_registry()->snapshot_register();
}

JsonValue as_array(std::vector<JsonValue> docs) { return JsonValue(std::move(docs)); }

// The documents sorted by "_id", as one array: answers compared whatever their order.
JsonValue by_id(std::vector<JsonValue> docs) {
  std::sort(docs.begin(), docs.end(), [](const JsonValue& a, const JsonValue& b) {
    return std::stoull(a.get("_id")->number_text().str()) <
           std::stoull(b.get("_id")->number_text().str());
  });
  return JsonValue(std::move(docs));
}

void must(const Result<uint64_t>& r) { ASSERT_TRUE(r.has_value()) << r.error().display(); }

// "c" in `layout` holding {"n": i} for i in 1..5, under ids 1..5.
std::shared_ptr<Engine> open_fixture(const TempDir& tmp, const char* layout) {
  write_bytes(tmp / "c.bopts", layout);
  auto engine = open_engine(tmp.path());
  if (!engine) return nullptr;
  for (int i = 1; i <= 5; ++i) {
    auto id = engine->insert("c", json("{\"n\": " + std::to_string(i) + "}"));
    EXPECT_EQ(id.value_or(0), static_cast<uint64_t>(i));
  }
  return engine;
}

TEST(SnapshotRead, EachKindOfChangeInBothLayouts) {
  struct Case {
    const char* name;
    // Run while an older snapshot is open, before the one read is registered.
    std::function<void(Engine&)> before;
    std::function<void(Engine&)> after;
    const char* filter;
    const char* expected;  // exactly, in order
  };
  auto set_n = [](uint64_t id, int n) {
    return [=](Engine& e) {
      must(e.update("c", json("{\"_id\": " + std::to_string(id) + "}"),
                    json("{\"$set\": {\"n\": " + std::to_string(n) + "}}")));
    };
  };
  auto remove = [](uint64_t id) {
    return [=](Engine& e) {
      must(e.remove("c", json("{\"_id\": " + std::to_string(id) + "}"), true));
    };
  };
  auto both = [](std::function<void(Engine&)> a, std::function<void(Engine&)> b) {
    return [=](Engine& e) {
      a(e);
      b(e);
    };
  };
  auto nothing = [](Engine&) {};
  const std::vector<Case> cases = {
      {"nothing changed", nothing, nothing, R"({"n": {"$gte": 4}})",
       R"([{"_id": 4, "_version": 1, "n": 4}, {"_id": 5, "_version": 1, "n": 5}])"},
      {"inserted after: absent although it matches now", nothing,
       [](Engine& e) {
         must(e.insert("c", json(R"({"n": 9})")));
         ASSERT_TRUE(e.insert_many("c", {json(R"({"n": 9})"), json(R"({"n": 9})")}).has_value());
       },
       R"({"n": {"$gte": 5}})", R"([{"_id": 5, "_version": 1, "n": 5}])"},
      {"deleted after: returned when its pre-image matches", nothing, both(remove(2), remove(4)),
       R"({"n": {"$gte": 3}})",
       R"([{"_id": 3, "_version": 1, "n": 3}, {"_id": 5, "_version": 1, "n": 5},
           {"_id": 4, "_version": 1, "n": 4}])"},
      {"updated twice after: the first pre-image", nothing, both(set_n(3, 30), set_n(3, 300)),
       R"({"_id": 3})", R"([{"_id": 3, "_version": 1, "n": 3}])"},
      {"changed before under an older snapshot and again after: the state at this one",
       set_n(2, 20), set_n(2, 200), R"({"_id": 2})", R"([{"_id": 2, "_version": 2, "n": 20}])"},
      {"matching now but not then: absent", nothing, set_n(1, 100), R"({"n": {"$gte": 50}})", "[]"},
      {"matching then but not now: present, after the current matches", nothing,
       both(set_n(2, -2), set_n(5, 50)), R"({"n": {"$gte": 2}})",
       R"([{"_id": 3, "_version": 1, "n": 3}, {"_id": 4, "_version": 1, "n": 4},
           {"_id": 5, "_version": 1, "n": 5}, {"_id": 2, "_version": 1, "n": 2}])"},
      // The documents that match only as they were come in ascending id order, whatever order
      // they changed in.
      {"several gone since: ascending id order", nothing,
       [&](Engine& e) {
         remove(5)(e);
         set_n(3, -3)(e);
         remove(1)(e);
         set_n(4, -4)(e);
       },
       R"({"n": {"$gt": 0}})",
       R"([{"_id": 2, "_version": 1, "n": 2}, {"_id": 1, "_version": 1, "n": 1},
           {"_id": 3, "_version": 1, "n": 3}, {"_id": 4, "_version": 1, "n": 4},
           {"_id": 5, "_version": 1, "n": 5}])"},
  };
  for (const char* layout : kLayouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(layout) + ": " + c.name);
      TempDir tmp;
      auto engine = open_fixture(tmp, layout);
      ASSERT_TRUE(engine);
      const uint64_t older = register_snapshot(*engine);
      c.before(*engine);
      const uint64_t snap = register_snapshot(*engine);
      c.after(*engine);
      auto got = find_at_snapshot(*engine, snap, "c", json(c.filter));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(to_json_compact(as_array(*got)), to_json_compact(json(c.expected)));
      // The older snapshot still reads the fixture as it was.
      auto first = find_at_snapshot(*engine, older, "c", json("{}"));
      ASSERT_TRUE(first.has_value()) << first.error().display();
      EXPECT_EQ(by_id(*first), json(R"([{"_id": 1, "_version": 1, "n": 1},
                                        {"_id": 2, "_version": 1, "n": 2},
                                        {"_id": 3, "_version": 1, "n": 3},
                                        {"_id": 4, "_version": 1, "n": 4},
                                        {"_id": 5, "_version": 1, "n": 5}])"));
      engine->snapshot_registry()->snapshot_release(snap);
      engine->snapshot_registry()->snapshot_release(older);
      EXPECT_EQ(engine->snapshot_registry()->saved_version_count(), 0u);
    }
  }
}

TEST(SnapshotRead, SnapshotThatIsNotOpen) {
  TempDir tmp;
  auto engine = open_fixture(tmp, kLayouts[1]);
  ASSERT_TRUE(engine);
  auto never = find_at_snapshot(*engine, 7, "c", json("{}"));
  ASSERT_FALSE(never.has_value());
  ASSERT_NE(never.error().get_if<EngineError::SnapshotExpired>(), nullptr);
  EXPECT_EQ(never.error().display(), "snapshot 7 has expired or ended");

  // Registered twice (one id), released twice: open until the last release.
  const uint64_t snap = register_snapshot(*engine);
  ASSERT_EQ(register_snapshot(*engine), snap);
  must(engine->insert("c", json(R"({"n": 6})")));
  engine->snapshot_registry()->snapshot_release(snap);
  auto still = find_at_snapshot(*engine, snap, "c", json("{}"));
  ASSERT_TRUE(still.has_value()) << still.error().display();
  EXPECT_EQ(still->size(), 5u);
  engine->snapshot_registry()->snapshot_release(snap);
  auto ended = find_at_snapshot(*engine, snap, "c", json("{}"));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().display(), "snapshot " + std::to_string(snap) + " has expired or ended");
}

TEST(SnapshotRead, ErrorsOfTheCollectionAndTheFilter) {
  TempDir tmp;
  auto engine = open_fixture(tmp, kLayouts[0]);
  ASSERT_TRUE(engine);
  const uint64_t snap = register_snapshot(*engine);
  EXPECT_EQ(find_at_snapshot(*engine, snap, "a/b", json("{}")).error().display(),
            "collection not found: a/b");
  auto bad = find_at_snapshot(*engine, snap, "c", json(R"({"n": {"$nope": 1}})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            compile_filter(json(R"({"n": {"$nope": 1}})")).error().display());
  // A collection never used is created, and holds nothing as of any open snapshot.
  auto fresh = find_at_snapshot(*engine, snap, "fresh", json("{}"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_TRUE(fresh->empty());
  EXPECT_TRUE(stdfs::exists(tmp / "fresh.wal"));
  engine->snapshot_registry()->snapshot_release(snap);
}

// A registration or a backup must never fall in the middle of a write: each write to a
// collection holds the engine's write gate shared while it logs and stores (a compaction while it
// rewrites), so an exclusive hold cannot be had then.
TEST(SnapshotRead, EveryWriteHoldsTheWriteGate) {
  struct Write {
    const char* name;
    std::function<bool(Engine&)> run;  // true when it wrote
  };
  const std::vector<Write> writes = {
      {"insert", [](Engine& e) { return e.insert("c", json(R"({"n": 7})")).has_value(); }},
      {"insert_many",
       [](Engine& e) {
         return e.insert_many("c", {json(R"({"n": 8})"), json(R"({"n": 9})")}).has_value();
       }},
      {"update",
       [](Engine& e) {
         return e.update("c", json(R"({"n": {"$lt": 3}})"), json(R"({"$inc": {"n": 10}})"))
                    .value_or(0) == 2;
       }},
      {"update_one",
       [](Engine& e) {
         return e.update_one("c", json(R"({"_id": 3})"), json(R"({"$set": {"n": 0}})"))
                    .value_or(0) == 1;
       }},
      {"delete one",
       [](Engine& e) { return e.remove("c", json(R"({"_id": 4})"), true).value_or(0) == 1; }},
      {"delete",
       [](Engine& e) {
         return e.remove("c", json(R"({"n": {"$gte": 5}})"), false).value_or(0) >= 1;
       }},
      // Compaction swaps the record files: a backup must not copy one before and one after.
      {"compact", [](Engine& e) { return e.compact("c").has_value(); }},
  };
  for (const char* layout : kLayouts) {
    TempDir tmp;
    auto engine = open_fixture(tmp, layout);
    ASSERT_TRUE(engine);
    for (const Write& w : writes) {
      SCOPED_TRACE(std::string(layout) + ": " + w.name);
      auto fault = std::make_shared<fs::FaultFs>();
      std::atomic<int> flushes{0};
      std::atomic<int> ungated{0};
      const std::thread::id writer = std::this_thread::get_id();
      // Inside the write's log flush, another thread tries to take the gate exclusively. Flushes
      // of the engine's own threads are not the write's.
      // `writer` by value: an engine thread may still be inside this hook after the iteration.
      fault->on_fsync([&, writer] {
        if (std::this_thread::get_id() != writer) return;
        ++flushes;
        std::thread probe([&] {
          if (engine->write_gate().try_lock()) {
            ++ungated;
            engine->write_gate().unlock();
          }
        });
        probe.join();
      });
      fs::install(fault);
      const bool wrote = w.run(*engine);
      fs::install(nullptr);
      EXPECT_TRUE(wrote);
      EXPECT_GT(flushes.load(), 0);
      EXPECT_EQ(ungated.load(), 0);
    }
  }
}

// A registration must not wait behind a stream of writes: once it waits for the writes in
// progress, a write that starts afterwards waits behind it.
TEST(SnapshotRead, NewWritesWaitBehindAWaitingRegistration) {
  TempDir tmp;
  auto engine = open_fixture(tmp, kLayouts[1]);
  ASSERT_TRUE(engine);
  // The first write is held inside its log flush, with the gate held shared, until let go.
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, go = false;
  std::thread::id held_thread;
  auto fault = std::make_shared<fs::FaultFs>();
  fault->on_fsync([&] {
    std::unique_lock lock(mu);
    if (std::this_thread::get_id() != held_thread) return;
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  fs::install(fault);
  std::thread first([&] {
    {
      std::lock_guard lock(mu);
      held_thread = std::this_thread::get_id();
    }
    must(engine->insert("c", json(R"({"n": 6})")));
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside; }));
  }
  uint64_t snap = 0;
  std::thread registration([&] { snap = register_snapshot(*engine); });
  // Once the registration waits, the gate is no longer to be had shared (bounded, so that a gate
  // that lets new writes pass fails instead of hanging).
  bool waiting = false;
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < give_up;) {
    if (!engine->write_gate().try_lock_shared()) {
      waiting = true;
      break;
    }
    engine->write_gate().unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_TRUE(waiting) << "new writes could still start while a registration waited";
  std::thread second([&] { must(engine->insert("c", json(R"({"n": 7})"))); });
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  first.join();
  registration.join();
  second.join();
  fs::install(nullptr);
  // The held write came before the registration, the later one after it.
  auto got = find_at_snapshot(*engine, snap, "c", json(R"({"n": {"$gte": 5}})"));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(to_json_compact(as_array(*got)),
            to_json_compact(json(R"([{"_id": 5, "_version": 1, "n": 5},
                                     {"_id": 6, "_version": 1, "n": 6}])")));
  engine->snapshot_registry()->snapshot_release(snap);
}

// Holds, once armed, the first write of "c" that hands a pre-image to the registry, until let go:
// a read made meanwhile meets that write half done. A store that made its change visible before
// handing over the pre-image would show the change with nothing saved for it.
class WriteTrap {
 public:
  void arm() {
    std::lock_guard lock(mu_);
    ++generation_;
    held_ = false;
    armed_ = true;
  }
  // The registry's hook, on the writer's thread.
  void at_save(std::string_view collection, uint64_t id) {
    if (collection != "c" || !armed_.load()) return;
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    held_id_ = id;
    const uint64_t mine = generation_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= mine; });
  }
  // The id of the document whose write is held; nothing when no write came within the
  // (generous) bound, as when the writers have stopped.
  std::optional<uint64_t> wait_held() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; })) return std::nullopt;
    return held_id_;
  }
  void let_go() {
    {
      std::lock_guard lock(mu_);
      armed_ = false;
      released_ = generation_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> armed_{false};
  bool held_ = false;
  uint64_t held_id_ = 0;
  uint64_t generation_ = 0;
  uint64_t released_ = 0;
};

// Writers insert, update and delete without pause while a reader repeatedly registers a snapshot
// and takes the answer of a plain find under the gate. Each read as of that snapshot must give
// exactly that answer: first while one write is held half done (its pre-image about to be
// saved), then while the writers go on.
TEST(SnapshotRead, ReadsGiveTheStateOfTheirRegistrationWhileWritersGoOn) {
  constexpr int kWriters = 3;
  constexpr int kRounds = 60;
  constexpr int kReadsPerRound = 2;
  constexpr uint64_t kDocs = 120;
  const JsonValue all = json("{}");
  const JsonValue some = json(R"({"g": {"$lt": 5}})");
  for (const char* layout : kLayouts) {
    for (bool indexed : {false, true}) {
      SCOPED_TRACE(std::string(layout) + (indexed ? ", index on g" : ", no index"));
      TempDir tmp;
      write_bytes(tmp / "c.bopts", layout);
      auto engine = open_engine(tmp.path());
      ASSERT_TRUE(engine);
      auto c = engine->get_or_open_collection("c");
      ASSERT_TRUE(c.has_value());
      // Unflushed log appends keep the writers quick, so many writes overlap each read.
      (*c)->set_wal_no_sync(true);
      if (indexed) {
        ASSERT_TRUE(engine->create_index("c", "g").has_value());
      }
      std::vector<JsonValue> seed;
      for (uint64_t i = 0; i < kDocs; ++i) {
        seed.push_back(json("{\"g\": " + std::to_string(i % 10) + "}"));
      }
      ASSERT_TRUE(engine->insert_many("c", std::move(seed)).has_value());
      WriteTrap trap;
      SnapshotRegistry& registry = *engine->snapshot_registry();
      registry.set_record_hook_for_testing(
          [&](std::string_view collection, uint64_t id) { trap.at_save(collection, id); });

      std::atomic<bool> stop{false};
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          std::mt19937_64 rng(w + 1);
          // Mostly ids that are there, now and then one that went.
          auto any_id = [&] {
            const uint64_t top = (*c)->next_id().load();
            const uint64_t back = rng() % (kDocs * 3 / 2);
            return std::to_string(top > back ? top - back : 1);
          };
          auto any_g = [&] { return std::to_string(rng() % 10); };
          while (!stop.load()) {
            uint64_t op = rng() % 6;
            // Inserts and deletes balance, so the collection stays near its first size.
            if ((op == 0 || op == 4) && (*c)->store().len() > kDocs) op = 3;
            bool ok = true;
            switch (op) {
              case 0:
                ok = engine->insert("c", json("{\"g\": " + any_g() + "}")).has_value();
                break;
              case 1:
                ok = engine
                         ->update_one("c", json("{\"_id\": " + any_id() + "}"),
                                      json("{\"$set\": {\"g\": " + any_g() + "}}"))
                         .has_value();
                break;
              case 2:
                ok = engine
                         ->update("c", json("{\"g\": " + any_g() + "}"),
                                  json(R"({"$inc": {"h": 1}})"))
                         .has_value();
                break;
              case 3:
                ok = engine->remove("c", json("{\"_id\": " + any_id() + "}"), true).has_value();
                break;
              case 4:
                ok = engine
                         ->insert_many("c", {json("{\"g\": " + any_g() + "}"),
                                             json("{\"g\": " + any_g() + "}")})
                         .has_value();
                break;
              default:
                ok = engine
                         ->remove("c", json("{\"g\": " + any_g() + ", \"h\": {\"$gt\": 3}}"), false)
                         .has_value();
                break;
            }
            if (!ok) {
              ADD_FAILURE() << "a write failed";
              return;
            }
          }
        });
      }

      auto expect_read = [&](uint64_t snap, const JsonValue& filter, const JsonValue& want,
                             const std::string& when) {
        auto got = find_at_snapshot(*engine, snap, "c", filter);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        ASSERT_EQ(to_json_compact(by_id(std::move(*got))), to_json_compact(want))
            << when << ", filter " << to_json_compact(filter) << ", snapshot " << snap;
      };
      for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        uint64_t snap;
        JsonValue want_all, want_some;
        {
          std::unique_lock gate(engine->write_gate());
          snap = registry.snapshot_register();
          want_all = by_id(engine->find("c", all, FindOptions{}).value());
          want_some = by_id(engine->find("c", some, FindOptions{}).value());
        }
        const std::string when = "round " + std::to_string(round);
        trap.arm();
        const std::optional<uint64_t> held = trap.wait_held();
        if (!held) {
          ADD_FAILURE() << "no write came";
          break;
        }
        expect_read(snap, all, want_all, when + ", a write held half done");
        // The caches may still hold the document as it was before the held write; the read must
        // be right from the stored bytes too, as after an eviction.
        (*c)->doc_cache().cache->remove(*held, (*c)->doc_cache().collection_key);
        (*c)->doc_bytes_cache().cache->remove(*held, (*c)->doc_bytes_cache().collection_key);
        expect_read(snap, all, want_all, when + ", a write held half done, its document uncached");
        trap.let_go();
        for (int read = 0; read < kReadsPerRound && !HasFailure(); ++read) {
          expect_read(snap, all, want_all, when + ", writers going on");
          expect_read(snap, some, want_some, when + ", writers going on");
        }
        registry.snapshot_release(snap);
      }
      trap.let_go();
      stop = true;
      for (auto& t : writers) t.join();
      registry.set_record_hook_for_testing(nullptr);
      EXPECT_EQ(registry.saved_version_count(), 0u);
    }
  }
}

}  // namespace
}  // namespace talvo
