#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "refusing_allocator.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

TEST(Channel, UnboundedKeepsOrderAndClosesWhenEverySenderIsGone) {
  auto [tx, rx] = Channel<std::unique_ptr<int>>::unbounded();
  auto tx2 = tx;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(i)));
  ASSERT_TRUE(tx2.try_send(std::make_unique<int>(3)));
  EXPECT_EQ(rx.len(), 4u);
  tx.reset();
  // One sender left: an empty queue is "empty", not "closed".
  for (int i = 0; i < 4; ++i) {
    auto v = rx.recv();
    ASSERT_TRUE(v);
    EXPECT_EQ(**v, i);
  }
  EXPECT_EQ(rx.try_recv().error(), RecvFail::Empty);
  ASSERT_TRUE(tx2.send(std::make_unique<int>(4)));
  tx2.reset();
  // Queued values outlive the senders; then the channel reports closed, on every kind of receive.
  EXPECT_EQ(**rx.recv(), 4);
  EXPECT_EQ(rx.recv().error(), RecvFail::Closed);
  EXPECT_EQ(rx.try_recv().error(), RecvFail::Closed);
  EXPECT_EQ(rx.recv_timeout(1h).error(), RecvFail::Closed);
}

TEST(Channel, BoundedTrySendHandsBackTheValueWhenFull) {
  auto [tx, rx] = Channel<std::unique_ptr<int>>::bounded(2);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, SendFail::Full);
  ASSERT_NE(full.error().value, nullptr);
  EXPECT_EQ(*full.error().value, 3);
  EXPECT_EQ(**rx.recv(), 1);
  ASSERT_TRUE(tx.try_send(std::move(full.error().value)));
  EXPECT_EQ(**rx.recv(), 2);
  EXPECT_EQ(**rx.recv(), 3);
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send(2));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());  // the one slot is taken
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  producer.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, RendezvousSendReturnsOnlyAfterTheReceiverTookTheValue) {
  auto [tx, rx] = Channel<int>::bounded(0);
  // Nobody is receiving: a rendezvous has no room at all.
  auto r = tx.try_send(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendFail::Full);
  EXPECT_EQ(r.error().value, 7);
  EXPECT_EQ(rx.recv_timeout(5ms).error(), RecvFail::Timeout);

  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send(8));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(*rx.recv(), 8);
  producer.join();
  EXPECT_TRUE(sent.load());

  // A receiver that waits makes room for exactly one try_send.
  std::thread consumer([&rx = rx] { EXPECT_EQ(*rx.recv(), 9); });
  while (!tx.try_send(9)) std::this_thread::yield();
  consumer.join();
  EXPECT_EQ(rx.len(), 0u);
}

TEST(Channel, RecvTimeoutGivesTimeoutValueOrClosed) {
  auto [tx, rx] = Channel<int>::unbounded();
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvFail::Timeout);
  EXPECT_EQ(rx.recv_timeout(0ms).error(), RecvFail::Timeout);
  // A huge timeout must not overflow the deadline.
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(*rx.recv_timeout(std::chrono::hours::max()), 1);

  std::thread late([tx = tx]() mutable {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.send(2));
  });
  EXPECT_EQ(*rx.recv_timeout(10s), 2);
  late.join();

  // The last sender going away wakes a waiting receiver with Closed, long before its timeout.
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.reset();
  });
  EXPECT_EQ(rx.recv_timeout(1h).error(), RecvFail::Closed);
  closer.join();
}

TEST(Channel, ReceiverGoneFailsSendsAndDropsQueuedRequests) {
  // A queued request that carries a reply channel: once the receiving thread is gone, its
  // requester must see "closed without a reply" instead of waiting forever.
  struct Request {
    int id;
    Sender<int> reply;
  };
  auto [tx, rx] = Channel<Request>::unbounded();
  auto [reply_tx, reply_rx] = make_reply_channel<int>();
  ASSERT_TRUE(tx.send(Request{1, std::move(reply_tx)}));
  rx.reset();
  EXPECT_EQ(reply_rx.recv().error(), RecvFail::Closed);

  auto [reply_tx2, reply_rx2] = make_reply_channel<int>();
  auto r = tx.send(Request{2, std::move(reply_tx2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendFail::Closed);
  EXPECT_EQ(r.error().value.id, 2);
  EXPECT_EQ(tx.try_send(Request{3, {}}).error().kind, SendFail::Closed);
}

// A receiver may go when the process has no memory left (a worker ending at shutdown after an
// allocation failure): it closes the channel without allocating when nothing is queued, and
// still drops what is queued (and closes its reply channels) when it cannot move it out.
TEST(Channel, ReceiverGoesWithoutMemory) {
  auto [tx, rx] = Channel<std::string>::bounded(4);
  {
    testing::RefuseAllocationsAbove refuse(0);
    rx.reset();
  }
  EXPECT_EQ(tx.try_send("x").error().kind, SendFail::Closed);

  struct Request {
    int id;
    Sender<int> reply;
  };
  auto [requests, receiver] = Channel<Request>::unbounded();
  auto [reply_tx, reply_rx] = make_reply_channel<int>();
  auto [reply_tx2, reply_rx2] = make_reply_channel<int>();
  ASSERT_TRUE(requests.send(Request{1, std::move(reply_tx)}));
  ASSERT_TRUE(requests.send(Request{2, std::move(reply_tx2)}));
  {
    testing::RefuseAllocationsAbove refuse(0);
    receiver.reset();
  }
  EXPECT_EQ(reply_rx.recv().error(), RecvFail::Closed);
  EXPECT_EQ(reply_rx2.recv().error(), RecvFail::Closed);
  EXPECT_EQ(requests.try_send(Request{3, {}}).error().kind, SendFail::Closed);
}

TEST(Channel, BlockedSendersWakeWhenTheReceiverGoes) {
  for (size_t capacity : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = Channel<std::unique_ptr<int>>::bounded(capacity);
    if (capacity == 1) {
      ASSERT_TRUE(tx.send(std::make_unique<int>(0)));
    }
    std::thread producer([tx = tx]() mutable {
      auto r = tx.send(std::make_unique<int>(5));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, SendFail::Closed);
      ASSERT_NE(r.error().value, nullptr);
      EXPECT_EQ(*r.error().value, 5);
    });
    std::this_thread::sleep_for(20ms);
    rx.reset();
    producer.join();
  }
}

TEST(Channel, ReplyChannelAnswerOrClosedWithoutAnswer) {
  auto [tx, rx] = make_reply_channel<std::string>();
  ASSERT_TRUE(tx.try_send("done"));  // the answering side never waits on its one slot
  EXPECT_EQ(*rx.recv(), "done");
  tx.reset();
  EXPECT_EQ(rx.recv().error(), RecvFail::Closed);

  auto [tx2, rx2] = make_reply_channel<std::string>();
  std::thread answerer([tx2 = std::move(tx2)]() mutable { tx2.reset(); });
  EXPECT_EQ(rx2.recv_timeout(1h).error(), RecvFail::Closed);
  answerer.join();

  Sender<int> none;
  EXPECT_EQ(none.send(1).error().kind, SendFail::Closed);
}

TEST(Channel, ManyProducersDeliverEveryValueOnceInEachProducersOrder) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  for (size_t capacity : {size_t{0}, size_t{4}, SIZE_MAX}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = capacity == SIZE_MAX ? Channel<std::pair<int, int>>::unbounded()
                                         : Channel<std::pair<int, int>>::bounded(capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, tx = tx]() mutable {
        for (int i = 0; i < kPerProducer; ++i) {
          // Mix both kinds of send; a refused try_send falls back to the waiting one.
          if (i % 2 == 0) {
            auto r = tx.try_send({p, i});
            if (!r) {
              ASSERT_TRUE(tx.send(std::move(r.error().value)));
            }
          } else {
            ASSERT_TRUE(tx.send({p, i}));
          }
        }
      });
    }
    tx.reset();
    std::vector<int> next(kProducers, 0);
    int received = 0;
    while (true) {
      auto v = received % 3 == 0 ? rx.recv_timeout(1h) : rx.recv();
      if (!v) {
        EXPECT_EQ(v.error(), RecvFail::Closed);
        break;
      }
      auto [p, i] = *v;
      EXPECT_EQ(i, next[p]) << "producer " << p;
      next[p] = i + 1;
      ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, kProducers * kPerProducer);
  }
}

}  // namespace
}  // namespace talvo
