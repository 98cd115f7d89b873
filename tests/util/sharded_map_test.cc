#include "util/sharded_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace talvo {
namespace {

// Random puts and erases against an ordered map, over id patterns that share their low bits or
// cluster, so probe runs grow, wrap around and shift back on erase.
TEST(ShardedIdMap, MatchesAModel) {
  for (uint64_t stride : {uint64_t{1}, uint64_t{1} << 16, uint64_t{1} << 40, uint64_t{64}}) {
    SCOPED_TRACE(stride);
    ShardedIdMap<std::string> map;
    std::map<uint64_t, std::string> model;
    std::mt19937_64 rng(stride);
    for (int step = 0; step < 60000; ++step) {
      const uint64_t id = (rng() % 3000) * stride;
      const int op = static_cast<int>(rng() % 10);
      if (op < 6) {
        std::string v = std::to_string(rng());
        auto old = map.put(id, v);
        auto it = model.find(id);
        ASSERT_EQ(old.has_value(), it != model.end());
        if (old) {
          ASSERT_EQ(*old, it->second);
        }
        model[id] = v;
      } else if (op < 9) {
        auto old = map.erase(id);
        auto it = model.find(id);
        ASSERT_EQ(old.has_value(), it != model.end());
        if (old) {
          ASSERT_EQ(*old, it->second);
          model.erase(it);
        }
      } else {
        auto got = map.get(id);
        auto it = model.find(id);
        ASSERT_EQ(got.has_value(), it != model.end());
        if (got) {
          ASSERT_EQ(*got, it->second);
        }
      }
    }
    ASSERT_EQ(map.size(), model.size());
    std::map<uint64_t, std::string> walked;
    map.for_each([&](uint64_t id, const std::string& v) { walked.emplace(id, v); });
    EXPECT_EQ(walked, model);
    for (const auto& [id, v] : model) ASSERT_TRUE(map.contains(id));
    EXPECT_FALSE(map.contains(UINT64_MAX));
  }
  ShardedIdMap<int> edge;
  edge.put(0, 1);
  edge.put(UINT64_MAX, 2);
  EXPECT_EQ(edge.get(0), 1);
  EXPECT_EQ(edge.get(UINT64_MAX), 2);
  EXPECT_EQ(edge.erase(0), 1);
  EXPECT_FALSE(edge.contains(0));
}

// A batch put leaves the map as puts one by one would, also for a batch large enough to fill its
// shards in parallel, for an id given twice (the later value stays), and for ascending runs that
// go straight into blocks while the map holds loose entries and blocks of the same ids.
TEST(ShardedIdMap, PutManyMatchesPutsInTurn) {
  for (size_t n : {size_t{10}, size_t{5000}}) {
    for (bool ascending : {false, true}) {
      SCOPED_TRACE(::testing::Message() << n << (ascending ? " ascending" : " random"));
      ShardedIdMap<uint64_t> map;
      std::map<uint64_t, uint64_t> model;
      std::mt19937_64 rng(n);
      for (uint64_t id = 0; id < 3 * n; id += 97) {  // loose entries among the runs' ids
        map.put(id, 1);
        model[id] = 1;
      }
      for (int round = 0; round < 3; ++round) {
        std::vector<uint64_t> ids;
        for (size_t i = 0; i < n; ++i) ids.push_back(rng() % (2 * n));
        if (ascending) {
          std::sort(ids.begin(), ids.end());
          ids.insert(ids.begin() + static_cast<ptrdiff_t>(n / 2), ids[n / 2]);
        }
        ids.push_back(ids.front());
        map.put_many(ids, [&](size_t i) { return ids[i] * 1000 + i; });
        for (size_t i = 0; i < ids.size(); ++i) model[ids[i]] = ids[i] * 1000 + i;
        for (size_t i = 0; i < n / 4; ++i) {  // erasures that send blocks back to the loose table
          const uint64_t id = rng() % (2 * n);
          EXPECT_EQ(map.erase(id).has_value(), model.erase(id) == 1) << id;
        }
      }
      ASSERT_EQ(map.size(), model.size());
      for (const auto& [id, v] : model) EXPECT_EQ(map.get(id), v) << id;
      std::vector<std::pair<uint64_t, uint64_t>> walked;
      map.for_each_in_id_order([&](uint64_t id, uint64_t v) { walked.emplace_back(id, v); });
      const std::vector<std::pair<uint64_t, uint64_t>> expected(model.begin(), model.end());
      EXPECT_EQ(walked, expected);
    }
  }
}

// The ordered walk gives every entry once, in ascending id order, whatever mix of dense runs
// (kept in blocks) and scattered ids (kept loose) the map holds, also after erasures that send
// blocks back to the loose table.
TEST(ShardedIdMap, WalksInIdOrder) {
  ShardedIdMap<uint64_t> map;
  std::map<uint64_t, uint64_t> model;
  std::mt19937_64 rng(7);
  auto put = [&](uint64_t id) {
    map.put(id, id ^ 0x5555);
    model[id] = id ^ 0x5555;
  };
  for (uint64_t id = 1; id <= 20000; ++id) put(id);          // a dense run
  for (int i = 0; i < 3000; ++i) put(rng());                 // scattered
  for (int i = 0; i < 3000; ++i) put(5000 + rng() % 40000);  // loose beside blocks
  for (uint64_t id = (uint64_t{1} << 40); id < (uint64_t{1} << 40) + 9000; id += 3) put(id);
  put(0);
  put(UINT64_MAX);
  for (int i = 0; i < 8000; ++i) {
    const uint64_t id = rng() % 25000;
    map.erase(id);
    model.erase(id);
  }
  std::vector<std::pair<uint64_t, uint64_t>> walked;
  map.for_each_in_id_order([&](uint64_t id, uint64_t v) { walked.emplace_back(id, v); });
  const std::vector<std::pair<uint64_t, uint64_t>> expected(model.begin(), model.end());
  EXPECT_EQ(walked, expected);
  ShardedIdMap<uint64_t> empty;
  empty.for_each_in_id_order([](uint64_t, uint64_t) { ADD_FAILURE(); });
}

// A dense run of ids costs about its values; scattered ids one hash slot each.
TEST(ShardedIdMap, DenseRunsAreCompact) {
  ShardedIdMap<uint64_t> dense;
  constexpr uint64_t kN = 200000;
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= kN; ++id) ids.push_back(id);
  for (size_t from = 0; from < ids.size(); from += 1000) {
    dense.put_many(std::span(ids).subspan(from, 1000), [&](size_t i) { return ids[from + i]; });
  }
  ASSERT_EQ(dense.size(), kN);
  EXPECT_LE(dense.memory_bytes(), kN * 10) << dense.memory_bytes() / kN << " bytes per entry";

  ShardedIdMap<uint64_t> scattered;
  std::mt19937_64 rng(3);
  for (uint64_t i = 0; i < kN; ++i) scattered.put(rng(), i);
  EXPECT_LE(scattered.memory_bytes(), kN * 48) << scattered.memory_bytes() / kN;
}

// Writers of disjoint ids race a walker; every id ends as its writer left it.
TEST(ShardedIdMap, WritersRaceWalks) {
  ShardedIdMap<uint64_t> map;
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop) {
      uint64_t n = 0;
      map.for_each([&](uint64_t id, uint64_t v) {
        if (v != id * 2) ADD_FAILURE() << id;
        ++n;
      });
      (void)n;
    }
  });
  std::vector<std::thread> writers;
  for (uint64_t w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (uint64_t i = 0; i < 20000; ++i) {
        const uint64_t id = i * 4 + w;
        map.put(id, id * 2);
        if (i % 3 == 0) map.erase(id);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  walker.join();
  uint64_t expected = 0;
  for (uint64_t i = 0; i < 20000; ++i) expected += i % 3 == 0 ? 0 : 4;
  EXPECT_EQ(map.size(), expected);
}

}  // namespace
}  // namespace talvo
