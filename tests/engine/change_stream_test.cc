/*
 * Checks that a change hub takes its replay capacity from the environment or its constructor, and
 * that publishing numbers events from 1 and drops the oldest beyond that capacity.
 */
#include "engine/change_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace talvo {
namespace {

TEST(ChangeHub, StartsEmptyWithTheReplayCapacityFromTheEnvironment) {
  ::setenv("TALVO_CHANGE_REPLAY_EVENTS", "+10", 1);
  ChangeHub ten;
  EXPECT_EQ(ten.replay_capacity(), 10u);
  ::setenv("TALVO_CHANGE_REPLAY_EVENTS", " 10", 1);  // not trimmed
  // A rejected value gives the same 4096 as an unset variable.
  EXPECT_EQ(ChangeHub().replay_capacity(), 4096u);
  ::unsetenv("TALVO_CHANGE_REPLAY_EVENTS");
  ChangeHub hub;
  EXPECT_EQ(hub.replay_capacity(), 4096u);
  EXPECT_EQ(hub.subscriber_count(), 0u);
  EXPECT_EQ(hub.next_seq(), 1u);
  EXPECT_TRUE(hub.replay_events().empty());
}

TEST(ChangeHub, PublishNumbersEventsAndKeepsTheNewest) {
  ChangeHub hub(2);
  for (uint64_t id = 1; id <= 3; ++id) {
    hub.publish(ChangeEvent{std::nullopt, "c", std::nullopt, 0, id, ChangeOp::Delete});
  }
  EXPECT_EQ(hub.next_seq(), 4u);
  // Three events into a capacity of 2: event 1 is gone, 2 and 3 remain, oldest first, while
  // numbering carries on to 4.
  auto events = hub.replay_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].seq, 2u);
  EXPECT_EQ(events[0].doc_id, 2u);
  EXPECT_EQ(events[1].seq, 3u);
  EXPECT_EQ(events[1].doc_id, 3u);
}

}  // namespace
}  // namespace talvo
