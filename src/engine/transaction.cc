#include "engine/transaction.h"

#include <functional>

namespace talvo {

size_t DocKeyHash::operator()(const DocKey& k) const {
  size_t h = std::hash<std::string>{}(k.collection);
  return h ^ (std::hash<uint64_t>{}(k.doc_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void DocLockTable::release_tx_locks(uint64_t tx_id) {
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(tx_id);
    if (it == held_.end()) return;
    // Each key goes, whichever transaction it names now.
    for (const DocKey& key : it->second) holders_.erase(key);
    held_.erase(it);
  }
  released_.notify_all();
}

size_t DocLockTable::held_count() const {
  std::lock_guard lock(mu_);
  return holders_.size();
}

}  // namespace talvo
