#include "storage/doc_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "settings.h"
#include "storage/doc_bytes_cache.h"

namespace talvo {
namespace {

SharedDocument doc(int64_t n) { return std::make_shared<const JsonValue>(JsonValue(n)); }

int64_t value_of(const SharedDocument& d) { return d ? *d->as_i64() : -1; }

TEST(DocCache, DefaultShardEvictsItsLeastRecentlyUsedOnly) {
  auto cache = DocCache::create(kDefaultDocCacheSize);
  ASSERT_EQ(cache->per_shard_capacity(), 2048u);
  const uint64_t ck = 7;
  // A few entries in every other shard.
  for (uint64_t id = 0; id < 16; ++id)
    if ((id & 15) != 3) cache->put(id, ck, doc(static_cast<int64_t>(id)));
  // 2049 distinct ids of shard 3.
  for (uint64_t k = 0; k < 2049; ++k) cache->put(3 + 16 * k, ck, doc(static_cast<int64_t>(k)));
  EXPECT_EQ(cache->shard_size(3), 2048u);
  EXPECT_EQ(cache->get(3, ck), nullptr);  // the first one in, never read again
  EXPECT_EQ(value_of(cache->get(3 + 16, ck)), 1);
  EXPECT_EQ(value_of(cache->get(3 + 16 * 2048, ck)), 2048);
  for (uint64_t id = 0; id < 16; ++id) {
    if ((id & 15) == 3) continue;
    EXPECT_EQ(cache->shard_size(id), 1u);
    EXPECT_EQ(value_of(cache->get(id, ck)), static_cast<int64_t>(id));
  }
}

// A reader's fill is refused once a writer put or removed the id after the reader's ticket,
// so a version read before the write never replaces the writer's entry.
TEST(DocCache, FillLosesToWritesMadeAfterItsTicket) {
  auto cache = DocCache::create(1024);
  const uint64_t ck = 3;
  const uint64_t fresh = cache->write_ticket(5);
  EXPECT_TRUE(cache->fill(5, ck, doc(1), fresh));
  EXPECT_EQ(value_of(cache->get(5, ck)), 1);

  const uint64_t before_put = cache->write_ticket(5);
  cache->put(5, ck, doc(2));  // the writer's new version
  EXPECT_FALSE(cache->fill(5, ck, doc(1), before_put));
  EXPECT_EQ(value_of(cache->get(5, ck)), 2);

  const uint64_t before_remove = cache->write_ticket(5);
  cache->remove(5, ck);
  EXPECT_FALSE(cache->fill(5, ck, doc(2), before_remove));
  EXPECT_EQ(cache->get(5, ck), nullptr);

  // A ticket taken after the writes fills; writes to ids of other stripes do not refuse it.
  const uint64_t after = cache->write_ticket(5);
  cache->put(6, ck, doc(6));        // another shard
  cache->put(5 + 16, ck, doc(21));  // same shard, next stripe
  EXPECT_TRUE(cache->fill(5, ck, doc(3), after));
  EXPECT_EQ(value_of(cache->get(5, ck)), 3);
}

TEST(DocCache, RecencyReplacementAndKeys) {
  auto cache = DocCache::create(32);  // 2 per shard
  // A get makes the entry the most recently used.
  cache->put(0, 1, doc(10));
  cache->put(16, 1, doc(11));
  EXPECT_EQ(value_of(cache->get(0, 1)), 10);
  cache->put(32, 1, doc(12));
  EXPECT_EQ(cache->get(16, 1), nullptr);
  EXPECT_EQ(value_of(cache->get(0, 1)), 10);
  EXPECT_EQ(value_of(cache->get(32, 1)), 12);

  // Putting an existing key replaces the document and keeps the count; it also refreshes it.
  cache->put(32, 1, doc(13));
  EXPECT_EQ(cache->shard_size(0), 2u);
  EXPECT_EQ(value_of(cache->get(32, 1)), 13);
  cache->put(0, 1, doc(14));
  cache->put(48, 1, doc(15));  // evicts 32, read before 0 was put again
  EXPECT_EQ(cache->get(32, 1), nullptr);
  EXPECT_EQ(value_of(cache->get(0, 1)), 14);

  // Ids 5 and 21 share a shard; one id under two collection keys is two entries.
  cache->put(5, 1, doc(1));
  cache->put(21, 1, doc(2));
  EXPECT_EQ(cache->shard_size(5), 2u);
  cache->put(6, 1, doc(3));
  cache->put(6, 2, doc(4));
  EXPECT_EQ(cache->shard_size(6), 2u);
  EXPECT_EQ(value_of(cache->get(6, 1)), 3);
  EXPECT_EQ(value_of(cache->get(6, 2)), 4);
}

// A batch put leaves the cache as one put per document in turn would, and hands back exactly the
// documents that left it: with full shards, ids already cached, an id twice in the batch and
// ids of several shards in mixed order; once small on one thread and once large, shared by
// three threads running the same batch.
TEST(DocCache, BatchPutMatchesPutsInTurn) {
  for (const bool large : {false, true}) {
    auto one_by_one = DocCache::create(64);  // 4 per shard
    auto batched = DocCache::create(64);
    const uint64_t ck = 2;
    std::vector<std::weak_ptr<const JsonValue>> put_in_batched;  // every document ever put
    auto batched_doc = [&](int64_t v) {
      SharedDocument d = doc(v);
      put_in_batched.push_back(d);
      return d;
    };
    for (uint64_t id = 0; id < 40; ++id) {  // shards 0-7 hold 3 entries, 8-15 hold 2
      one_by_one->put(id, ck, doc(static_cast<int64_t>(id)));
      batched->put(id, ck, batched_doc(static_cast<int64_t>(id)));
    }
    std::vector<uint64_t> ids = {100, 3, 19, 116, 35, 100, 132, 148, 7, 64, 2, 18, 9, 9};
    if (large) {
      for (uint64_t k = 0; k < 400; ++k) ids.push_back((k * 7919) % 1000);
    }
    std::vector<SharedDocument> docs;
    for (size_t i = 0; i < ids.size(); ++i) {
      one_by_one->put(ids[i], ck, doc(1000 + static_cast<int64_t>(i)));
      docs.push_back(batched_doc(1000 + static_cast<int64_t>(i)));
    }
    std::vector<SharedDocument> released;
    if (large) {
      auto batch = batched->batch_put(ids, ck, docs);
      std::vector<SharedDocument> released_by[3];
      std::vector<std::thread> runners;
      for (auto& r : released_by) runners.emplace_back([&batch, &r] { batch->run(r); });
      for (auto& t : runners) t.join();
      for (auto& r : released_by) {
        for (auto& d : r) released.push_back(std::move(d));
      }
    } else {
      batched->put_batch(ids, ck, docs, released);
    }
    docs.clear();
    // What left is in `released` and nowhere else: dropping it frees those documents.
    std::multiset<int64_t> left;
    for (const auto& d : released) left.insert(value_of(d));
    released.clear();

    std::multiset<int64_t> cached;
    for (uint64_t id = 0; id < 1200; ++id) {
      const int64_t v = value_of(batched->get(id, ck));
      EXPECT_EQ(value_of(one_by_one->get(id, ck)), v) << id;
      if (v >= 0) cached.insert(v);
    }
    for (size_t shard = 0; shard < 16; ++shard) {
      EXPECT_EQ(one_by_one->shard_size(shard), batched->shard_size(shard)) << shard;
    }
    // Whatever the cache no longer holds has been freed; what it holds is alive.
    std::multiset<int64_t> alive;
    size_t freed = 0;
    for (const auto& w : put_in_batched) {
      if (SharedDocument d = w.lock()) {
        alive.insert(value_of(d));
      } else {
        ++freed;
      }
    }
    EXPECT_EQ(alive, cached) << large;
    EXPECT_EQ(freed, left.size());
    EXPECT_GT(freed, 0u);
  }
}

// Random gets, puts, removes and capacity changes against a plain least-recently-used model of
// one shard: the cache must hold exactly the model's entries after every step, through index
// growth, removals in the middle of probe runs and shrinking.
TEST(DocCache, OneShardFollowsAPlainLruModel) {
  auto cache = DocCache::create(16 * 40);  // 40 per shard
  std::mt19937 rng(3);
  std::vector<std::pair<uint64_t, int64_t>> model;  // most recently used first, shard 5 only
  size_t cap = 40;
  auto find = [&](uint64_t id) {
    return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == id; });
  };
  for (int step = 0; step < 20000; ++step) {
    const uint64_t id = 5 + 16 * (rng() % 120);
    const int op = static_cast<int>(rng() % 100);
    if (op < 45) {
      const int64_t v = step;
      cache->put(id, 1, doc(v));
      if (auto it = find(id); it != model.end())
        model.erase(it);
      else if (model.size() >= cap)
        model.pop_back();
      model.insert(model.begin(), {id, v});
    } else if (op < 85) {
      const int64_t got = value_of(cache->get(id, 1));
      auto it = find(id);
      ASSERT_EQ(got, it == model.end() ? -1 : it->second) << "step " << step;
      if (it != model.end()) std::rotate(model.begin(), it, it + 1);
    } else if (op < 98) {
      cache->remove(id, 1);
      if (auto it = find(id); it != model.end()) model.erase(it);
    } else {
      cap = 1 + rng() % 60;
      cache->set_capacity(16 * cap);
      if (model.size() > cap) model.resize(cap);
    }
    ASSERT_EQ(cache->shard_size(5), model.size()) << "step " << step;
  }
  for (const auto& [id, v] : model) EXPECT_EQ(value_of(cache->get(id, 1)), v);
}

// A document whose memory is mostly one string of `n` bytes.
SharedDocument text_doc(size_t n, int64_t tag) {
  JsonObject o;
  o.set("tag", JsonValue(tag));
  o.set("text", JsonValue(std::string(n, 'x')));
  return std::make_shared<const JsonValue>(JsonValue(std::move(o)));
}

int64_t tag_of(const SharedDocument& d) { return d ? *d->get("tag")->as_i64() : -1; }

TEST(DocCache, FootprintCountsTheTreesMemory) {
  EXPECT_EQ(document_footprint(JsonValue(true)), sizeof(JsonValue));
  JsonValue::Array items;
  for (int i = 0; i < 100; ++i) items.emplace_back(std::string(200, 'y'));
  JsonObject inner;
  inner.set("s", JsonValue(std::string(5000, 'z')));
  inner.set("n", JsonValue::number(std::string(40, '7')));  // past the inline number text
  JsonObject o;
  o.set("items", JsonValue(std::move(items)));
  o.set("inner", JsonValue(std::move(inner)));
  const uint64_t least = 100 * (200 + sizeof(JsonValue)) + 5000 + 40;
  const uint64_t got = document_footprint(JsonValue(std::move(o)));
  EXPECT_GE(got, least);
  EXPECT_LE(got, least + 2000);  // the containers' own slots, not a multiple of the content
}

// A stream of large documents through every way in (put, batch put, reader fill) against a
// small budget: no shard is ever charged more than its share, the newest document stays, and a
// shard holds a handful of such documents instead of its 2048 entries.
TEST(DocCache, LargeDocumentsStayWithinTheByteBudget) {
  constexpr uint64_t kBudget = 1 << 20;
  auto cache = DocCache::create(kDefaultDocCacheSize, kBudget);
  ASSERT_EQ(cache->per_shard_bytes(), kBudget / 16);
  const uint64_t ck = 1;
  std::mt19937_64 rng(11);
  auto within = [&](uint64_t step) {
    for (size_t k = 0; k < 16; ++k) ASSERT_LE(cache->shard_bytes(k), kBudget / 16) << step;
    ASSERT_LE(cache->bytes(), kBudget) << step;
  };
  uint64_t id = 0;
  for (; id < 1500; ++id) {
    cache->put(id, ck, text_doc(1000 + rng() % 30000, static_cast<int64_t>(id)));
    ASSERT_EQ(tag_of(cache->get(id, ck)), static_cast<int64_t>(id));
    within(id);
  }
  for (int round = 0; round < 20; ++round, id += 100) {
    std::vector<uint64_t> ids;
    std::vector<SharedDocument> docs;
    for (uint64_t i = id; i < id + 100; ++i) {
      ids.push_back(i);
      docs.push_back(text_doc(1000 + rng() % 30000, static_cast<int64_t>(i)));
    }
    std::vector<SharedDocument> released;
    cache->put_batch(ids, ck, docs, released);
    within(id);
    EXPECT_EQ(tag_of(cache->get(id + 99, ck)), static_cast<int64_t>(id + 99));
  }
  for (uint64_t end = id + 1000; id < end; ++id) {
    const uint64_t ticket = cache->write_ticket(id);
    ASSERT_TRUE(cache->fill(id, ck, text_doc(1000 + rng() % 30000, 0), ticket));
    within(id);
  }
  EXPECT_LT(cache->size(), 16u * 64);
  EXPECT_GT(cache->bytes(), kBudget / 2);  // the budget is used, not left empty

  // A document over a whole shard's budget is not kept, and its id's older entry goes.
  cache->put(7, ck, text_doc(1000, 1));
  ASSERT_EQ(tag_of(cache->get(7, ck)), 1);
  cache->put(7, ck, text_doc(100000, 2));
  EXPECT_EQ(cache->get(7, ck), nullptr);
  EXPECT_FALSE(cache->fill(7, ck, text_doc(100000, 3), cache->write_ticket(7)));
  EXPECT_EQ(cache->get(7, ck), nullptr);
  within(7);
}

// One shard against a least-recently-used model that evicts by count and by bytes: the cache
// holds exactly the model's entries after every put, replacement, read and removal.
TEST(DocCache, ByteBudgetFollowsAnLruModel) {
  constexpr uint64_t kBudget = 16 * 40000;  // 40,000 bytes per shard
  auto cache = DocCache::create(16 * 30, kBudget);
  struct Entry {
    uint64_t id;
    int64_t tag;
    uint64_t cost;
  };
  std::vector<Entry> model;  // most recently used first, shard 9 only
  auto find = [&](uint64_t id) {
    return std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.id == id; });
  };
  auto bytes = [&] {
    uint64_t n = 0;
    for (const Entry& e : model) n += e.cost;
    return n;
  };
  std::mt19937 rng(5);
  for (int step = 0; step < 20000; ++step) {
    const uint64_t id = 9 + 16 * (rng() % 80);
    const int op = static_cast<int>(rng() % 100);
    if (op < 50) {
      // Mostly small documents (the count binds), some large (the bytes bind), a few too large.
      const size_t n = rng() % 10 < 7 ? rng() % 400 : rng() % 45000;
      SharedDocument d = text_doc(n, step);
      const uint64_t cost = cache_detail::entry_cost(d);
      cache->put(id, 1, d);
      if (auto it = find(id); it != model.end()) model.erase(it);
      if (cost <= kBudget / 16) {
        while (!model.empty() && (model.size() >= 30 || bytes() + cost > kBudget / 16)) {
          model.pop_back();
        }
        model.insert(model.begin(), Entry{id, step, cost});
      }
    } else if (op < 90) {
      const int64_t got = tag_of(cache->get(id, 1));
      auto it = find(id);
      ASSERT_EQ(got, it == model.end() ? -1 : it->tag) << "step " << step;
      if (it != model.end()) std::rotate(model.begin(), it, it + 1);
    } else {
      cache->remove(id, 1);
      if (auto it = find(id); it != model.end()) model.erase(it);
    }
    ASSERT_EQ(cache->shard_size(9), model.size()) << "step " << step;
    ASSERT_EQ(cache->shard_bytes(9), bytes()) << "step " << step;
  }
}

TEST(DocCache, CountersAndRemove) {
  auto cache = DocCache::create(1600);
  cache->put(1, 9, doc(1));
  EXPECT_NE(cache->get(1, 9), nullptr);
  EXPECT_EQ(cache->get(2, 9), nullptr);
  EXPECT_EQ(cache->get(1, 8), nullptr);
  EXPECT_EQ(cache->hits(), 1u);
  EXPECT_EQ(cache->misses(), 2u);
  cache->remove(1, 9);
  cache->remove(1, 9);   // absent: nothing happens
  cache->remove(77, 3);  // shard without a map
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(cache->hits(), 1u);
  EXPECT_EQ(cache->misses(), 2u);
}

TEST(DocCache, ReturnedDocumentOutlivesEviction) {
  auto cache = DocCache::create(16);  // 1 per shard
  cache->put(0, 1, doc(42));
  SharedDocument held = cache->get(0, 1);
  cache->put(16, 1, doc(43));  // evicts id 0
  cache->remove(16, 1);
  EXPECT_EQ(cache->get(0, 1), nullptr);
  EXPECT_EQ(value_of(held), 42);
}

TEST(DocCache, SetCapacityTrimsToTheMostRecentlyUsed) {
  auto cache = DocCache::create(160);  // 10 per shard
  for (uint64_t k = 0; k < 10; ++k) cache->put(16 * k, 1, doc(static_cast<int64_t>(k)));
  for (uint64_t k = 0; k < 3; ++k) cache->put(1 + 16 * k, 1, doc(static_cast<int64_t>(k)));
  cache->get(0, 1);  // id 0 becomes the most recently used of shard 0
  cache->set_capacity(100);
  EXPECT_EQ(cache->per_shard_capacity(), 6u);
  EXPECT_EQ(cache->shard_size(0), 6u);
  EXPECT_EQ(cache->shard_size(1), 3u);
  EXPECT_NE(cache->get(0, 1), nullptr);
  for (uint64_t k = 1; k <= 4; ++k) EXPECT_EQ(cache->get(16 * k, 1), nullptr) << k;
  for (uint64_t k = 5; k < 10; ++k) EXPECT_NE(cache->get(16 * k, 1), nullptr) << k;

  cache->set_capacity(10);
  EXPECT_EQ(cache->per_shard_capacity(), 1u);
  EXPECT_EQ(cache->shard_size(0), 1u);
  EXPECT_NE(cache->get(16 * 9, 1), nullptr);  // the last one read
  EXPECT_EQ(cache->shard_size(1), 1u);

  // Growing again lets existing maps hold more.
  cache->set_capacity(64);
  cache->put(0, 1, doc(0));
  cache->put(16, 1, doc(1));
  EXPECT_EQ(cache->shard_size(0), 3u);
  cache->set_capacity(0);
  EXPECT_EQ(cache->per_shard_capacity(), 1u);
}

TEST(DocCache, HandlesTakeFreshKeysFromOneCounter) {
  auto cache = DocCache::create(1600);
  auto bytes = DocBytesCache::create(1600);
  DocCacheHandle first = cache->handle();
  DocBytesCacheHandle first_bytes = bytes->handle();
  DocCacheHandle second = cache->handle();  // the same collection, opened again
  EXPECT_GE(first.collection_key, 1u);
  EXPECT_LT(first.collection_key, first_bytes.collection_key);
  EXPECT_LT(first_bytes.collection_key, second.collection_key);
  EXPECT_EQ(first.hits.load(), 0u);
  EXPECT_EQ(first.misses.load(), 0u);
  EXPECT_EQ(first.cache, cache);

  first.cache->put(1, first.collection_key, doc(5));
  EXPECT_EQ(second.cache->get(1, second.collection_key), nullptr);
  EXPECT_NE(first.cache->get(1, first.collection_key), nullptr);

  // Handles move (a collection may take them after construction).
  first.hits = 3;
  DocCacheHandle moved = std::move(first);
  EXPECT_EQ(moved.hits.load(), 3u);
  EXPECT_EQ(moved.cache, cache);
}

TEST(DocCache, GlobalCachesTakeTheirSizesFromTheSettings) {
  const auto& docs = DocCache::global();
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(&docs, &DocCache::global());
  EXPECT_EQ(docs->per_shard_capacity(), per_shard_capacity(doc_cache_size()));
  EXPECT_EQ(docs->per_shard_bytes(), doc_cache_bytes() / 16);
  const auto& bytes = DocBytesCache::global();
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->per_shard_capacity(), per_shard_capacity(doc_bytes_cache_size()));
  EXPECT_EQ(per_shard_capacity(kDefaultDocCacheSize), 2048u);
  EXPECT_EQ(per_shard_capacity(kDefaultDocBytesCacheSize), 10922u);
  // Nothing fills the bytes cache: removing is all the system does with it.
  auto h = bytes->handle();
  bytes->remove(1, h.collection_key);
  EXPECT_EQ(bytes->size(), 0u);
  EXPECT_EQ(bytes->hits(), 0u);
  EXPECT_EQ(bytes->misses(), 0u);
}

TEST(DocBytesCache, SameStructureOverBytes) {
  auto cache = DocBytesCache::create(16);  // 1 per shard
  cache->put(4, 1, std::make_shared<const std::string>("ab"));
  cache->put(20, 1, std::make_shared<const std::string>("cd"));  // same shard: evicts id 4
  EXPECT_EQ(cache->get(4, 1), nullptr);
  ASSERT_NE(cache->get(20, 1), nullptr);
  EXPECT_EQ(*cache->get(20, 1), "cd");
  cache->remove(20, 1);
  EXPECT_EQ(cache->size(), 0u);
}

TEST(DocCache, ConcurrentUseLosesNothingWithinCapacity) {
  constexpr int kThreads = 8;
  constexpr uint64_t kPerShard = 64;
  auto cache = DocCache::create(16 * kPerShard);
  std::barrier start(kThreads);

  // Phase 1: each thread (its own collection key) keeps 64 ids, 4 per shard, so every shard
  // holds 8 x 4 = 32 kept entries; meanwhile it puts, reads and removes scratch entries, at most
  // one per shard at a time, so the kept ones never need to be evicted.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint64_t ck = 100 + static_cast<uint64_t>(t);
      std::mt19937_64 rng(static_cast<uint64_t>(t));
      start.arrive_and_wait();
      for (uint64_t id = 0; id < 64; ++id) {
        cache->put(id, ck, doc(static_cast<int64_t>(id * 1000 + static_cast<uint64_t>(t))));
        const uint64_t scratch = 1'000'000 + id;
        cache->put(scratch, ck, doc(-1));
        for (int r = 0; r < 20; ++r) {
          uint64_t probe = rng() % 64;
          auto d = cache->get(probe, ck);
          if (d && value_of(d) != static_cast<int64_t>(probe * 1000 + static_cast<uint64_t>(t)))
            ADD_FAILURE() << "wrong document for " << probe;
        }
        cache->remove(scratch, ck);
      }
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    const uint64_t ck = 100 + static_cast<uint64_t>(t);
    for (uint64_t id = 0; id < 64; ++id)
      ASSERT_EQ(value_of(cache->get(id, ck)),
                static_cast<int64_t>(id * 1000 + static_cast<uint64_t>(t)));
  }
  EXPECT_EQ(cache->size(), kThreads * 64u);

  // Phase 2: far more entries than fit, with capacity changes racing the puts; no shard ever
  // ends above its capacity.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(1000 + static_cast<uint64_t>(t));
      start.arrive_and_wait();
      for (int i = 0; i < 4000; ++i) {
        uint64_t id = rng() % 5000;
        switch (rng() % 8) {
          case 0:
            cache->remove(id, 1);
            break;
          case 1:
            cache->get(id, 1);
            break;
          default:
            cache->put(id, 1, doc(static_cast<int64_t>(id)));
        }
        if (t == 0 && i % 1000 == 999)
          cache->set_capacity(i % 2000 == 999 ? 16 * 32 : 16 * kPerShard);
      }
    });
  }
  for (auto& th : threads) th.join();
  cache->set_capacity(16 * kPerShard);
  for (size_t s = 0; s < 16; ++s) EXPECT_LE(cache->shard_size(s), kPerShard);
  // Once the racing capacity changes are over, every shard can fill up to the larger capacity
  // again (how full the threads left them depends on scheduling, so refill deterministically).
  for (uint64_t id = 0; id < 16 * kPerShard * 2; ++id) cache->put(10'000 + id, 2, doc(1));
  for (size_t s = 0; s < 16; ++s) EXPECT_EQ(cache->shard_size(s), kPerShard);
}

}  // namespace
}  // namespace talvo
