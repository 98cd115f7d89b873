#include "util/sharded_map.h"

#include <gtest/gtest.h>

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
// shards in parallel and for an id given twice (the later value stays).
TEST(ShardedIdMap, PutManyMatchesPutsInTurn) {
  for (size_t n : {size_t{10}, size_t{5000}}) {
    SCOPED_TRACE(n);
    ShardedIdMap<uint64_t> map;
    std::map<uint64_t, uint64_t> model;
    std::mt19937_64 rng(n);
    for (int round = 0; round < 3; ++round) {
      std::vector<uint64_t> ids;
      for (size_t i = 0; i < n; ++i) ids.push_back(rng() % (2 * n));
      ids.push_back(ids.front());
      map.put_many(ids, [&](size_t i) { return ids[i] * 1000 + i; });
      for (size_t i = 0; i < ids.size(); ++i) model[ids[i]] = ids[i] * 1000 + i;
    }
    ASSERT_EQ(map.size(), model.size());
    for (const auto& [id, v] : model) EXPECT_EQ(map.get(id), v) << id;
  }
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
