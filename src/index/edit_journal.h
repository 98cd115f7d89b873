// The edits an index takes while a checkpoint writes a copy of it (collection/checkpoint_running.cc):
// made again, in order, over the written file once it is installed as the index's base, they
// leave the content the index holds by then.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace talvo {

template <class Key>
class EditJournal {
 public:
  struct Edit {
    bool insert = false;
    uint64_t id = 0;
    Key key;
  };

  // Starts an empty journal; its token is unique in the process and never 0, so that the
  // checkpoint can tell the index it copied from one made meanwhile.
  uint64_t start() {
    static std::atomic<uint64_t> last{0};
    edits_.clear();
    token_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
    return token_;
  }
  // 0 while no journal runs.
  uint64_t token() const { return token_; }
  void note(bool insert, uint64_t id, const Key& key) {
    if (token_ != 0) edits_.push_back({insert, id, key});
  }
  // Ends the journal and hands over its edits, in the order they were made.
  std::vector<Edit> end() {
    token_ = 0;
    return std::exchange(edits_, {});
  }

 private:
  std::vector<Edit> edits_;
  uint64_t token_ = 0;
};

}  // namespace talvo
