#include "engine/change_stream.h"

#include <algorithm>
#include <mutex>

#include "settings.h"

namespace talvo {

ChangeHub::ChangeHub(uint64_t replay_capacity)
    : replay_capacity_(std::max<uint64_t>(replay_capacity, 1)) {}

ChangeHub::ChangeHub() : ChangeHub(change_replay_events()) {}

void ChangeHub::publish(ChangeEvent event) {
  std::unique_lock lock(replay_mu_);
  // Numbered under the lock, so the replay buffer stays in sequence order.
  event.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  replay_.push_back(std::move(event));
  while (replay_.size() > replay_capacity_) replay_.pop_front();
}

std::deque<ChangeEvent> ChangeHub::replay_events() const {
  std::shared_lock lock(replay_mu_);
  return replay_;
}

}  // namespace talvo
