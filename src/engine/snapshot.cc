/*
 * Keeps earlier states of changed documents while an open snapshot may need them. Registration
 * hands out the current version counter as the id and each change recorded later takes a higher
 * number, so comparing the two tells whether a change came after the snapshot. Releasing prunes
 * what the oldest remaining snapshot cannot ask for. Lookups of saved versions test an atomic
 * count first and take the mutex only when something is held.
 */
#include "engine/snapshot.h"

#include <algorithm>

#include "settings.h"

namespace talvo {

SnapshotRegistry::SnapshotRegistry(std::chrono::seconds max_age) : max_age_(max_age) {}

std::shared_ptr<SnapshotRegistry> SnapshotRegistry::create() {
  uint64_t secs = snapshot_max_secs();
  // Beyond what a seconds count holds, keep the largest one: the deadline is never compared.
  auto max = static_cast<uint64_t>(std::chrono::seconds::max().count());
  // The minimum is taken before the cast: a larger count would turn negative and put deadlines in
  // the past.
  return std::make_shared<SnapshotRegistry>(
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, max))));
}

// Reads the counter without raising it: at 5, two registrations both get id 5, and the next
// recorded change takes 6, which is above both.
uint64_t SnapshotRegistry::snapshot_register() {
  std::lock_guard lock(mu_);
  uint64_t id = version_counter_;
  Clock::time_point now = Clock::now();
  // A deadline past the clock's range is kept at its last instant.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  // Compared with the room left before adding, since the sum itself could overflow.
  Clock::time_point deadline = max_age_ >= room ? Clock::time_point::max() : now + max_age_;
  // A joined snapshot keeps one entry, counts its holders and takes the later deadline.
  auto [it, inserted] = open_snapshots_.try_emplace(id, OpenSnapshot{1, deadline});
  if (!inserted) {
    ++it->second.ref_count;
    it->second.deadline = std::max(it->second.deadline, deadline);
  }
  open_snapshot_count_.fetch_add(1, std::memory_order_release);
  return id;
}

void SnapshotRegistry::snapshot_release(uint64_t snapshot_id) {
  std::lock_guard lock(mu_);
  auto it = open_snapshots_.find(snapshot_id);
  if (it != open_snapshots_.end()) {
    // Both counts drop only for an id that was found; an unknown one would otherwise wrap the
    // unsigned total.
    if (--it->second.ref_count == 0) open_snapshots_.erase(it);
    open_snapshot_count_.fetch_sub(1, std::memory_order_release);
  }
  uint64_t removed = prune_locked();
  saved_version_count_.fetch_sub(removed, std::memory_order_release);
}

// With snapshots 5 and 9 open and versions 4, 6 and 8 saved, only 4 goes; once 5 is released, 6
// and 8 go too. The caller must subtract the result from saved_version_count_.
uint64_t SnapshotRegistry::prune_locked() {
  uint64_t removed = 0;
  if (open_snapshots_.empty()) {
    // Counted before the clear, because the caller needs the number removed.
    for (const auto& [name, docs] : saved_versions_) {
      for (const auto& [id, list] : docs) removed += list.size();
    }
    saved_versions_.clear();
    return removed;
  }
  // The map is ordered by id, so its first key is the oldest open snapshot.
  const uint64_t oldest = open_snapshots_.begin()->first;
  for (auto c = saved_versions_.begin(); c != saved_versions_.end();) {
    DocVersions& docs = c->second;
    for (auto d = docs.begin(); d != docs.end();) {
      auto& list = d->second;
      // Lists rise in version: the entries no snapshot needs form a prefix.
      auto keep = std::find_if(list.begin(), list.end(),
                               [&](const SavedVersion& v) { return v.version > oldest; });
      removed += static_cast<uint64_t>(keep - list.begin());
      list.erase(list.begin(), keep);
      // erase returns the following iterator, which keeps the walk valid when an emptied list is
      // dropped.
      d = list.empty() ? docs.erase(d) : std::next(d);
    }
    c = docs.empty() ? saved_versions_.erase(c) : std::next(c);
  }
  return removed;
}

void SnapshotRegistry::snapshot_record_version(std::string_view collection, uint64_t id,
                                               std::optional<BinaryJson> pre_image) {
  // A snapshot opened just after this load would miss the change, which is why registration needs
  // the write gate held exclusively.
  if (open_snapshot_count_.load(std::memory_order_acquire) == 0) return;
  // Runs outside the mutex, so a hook that blocks here does not stall other registry calls.
  if (record_hook_) record_hook_(collection, id);
  // Copied into its shared buffer before the lock, so the lock covers only the bookkeeping.
  std::shared_ptr<const BinaryJson> saved;
  if (pre_image) saved = std::make_shared<const BinaryJson>(std::move(*pre_image));
  std::lock_guard lock(mu_);
  // A release may have closed the last snapshot since the load above.
  if (open_snapshots_.empty()) return;
  // Number and append share one lock hold, which keeps every list rising in version; pruning and
  // the lookups rely on that order.
  uint64_t version = ++version_counter_;
  auto c = saved_versions_.find(collection);
  if (c == saved_versions_.end())
    c = saved_versions_.emplace(std::string(collection), DocVersions{}).first;
  c->second[id].push_back(SavedVersion{version, std::move(saved)});
  saved_version_count_.fetch_add(1, std::memory_order_release);
}

uint64_t SnapshotRegistry::open_snapshot_count() const {
  return open_snapshot_count_.load(std::memory_order_acquire);
}

bool SnapshotRegistry::snapshot_collection_changed(std::string_view collection,
                                                   uint64_t snapshot_id) const {
  if (saved_version_count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mu_);
  auto c = saved_versions_.find(collection);
  if (c == saved_versions_.end()) return false;
  for (const auto& [id, list] : c->second) {
    // The last entry is the newest, so one comparison settles each document.
    if (!list.empty() && list.back().version > snapshot_id) return true;
  }
  return false;
}

// For versions 4, 6 and 8 and snapshot 5, the answer is the pre-image saved with 6: the state just
// before the first later change. The shared pointer keeps those bytes alive even if a prune drops
// the entry. An empty optional means no later change is saved, while a null pre_image means the
// document did not exist.
std::optional<SnapshotPreImage> SnapshotRegistry::snapshot_saved_version(
    std::string_view collection, uint64_t id, uint64_t snapshot_id) const {
  if (saved_version_count_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto c = saved_versions_.find(collection);
  if (c == saved_versions_.end()) return std::nullopt;
  auto d = c->second.find(id);
  if (d == c->second.end()) return std::nullopt;
  const auto& list = d->second;
  auto first_after =
      std::upper_bound(list.begin(), list.end(), snapshot_id,
                       [](uint64_t snap, const SavedVersion& v) { return snap < v.version; });
  if (first_after == list.end()) return std::nullopt;
  return SnapshotPreImage{first_after->pre_image};
}

// Versions are not compared here, so a caller must still ask snapshot_saved_version about each id.
std::vector<uint64_t> SnapshotRegistry::snapshot_changed_ids(std::string_view collection) const {
  std::vector<uint64_t> ids;
  if (saved_version_count_.load(std::memory_order_acquire) == 0) return ids;
  std::lock_guard lock(mu_);
  auto c = saved_versions_.find(collection);
  if (c == saved_versions_.end()) return ids;
  ids.reserve(c->second.size());
  for (const auto& [id, list] : c->second) ids.push_back(id);
  return ids;
}

uint64_t SnapshotRegistry::saved_version_count() const {
  return saved_version_count_.load(std::memory_order_acquire);
}

// The counter is not atomic, so even this read takes the mutex.
uint64_t SnapshotRegistry::version_counter() const {
  std::lock_guard lock(mu_);
  return version_counter_;
}

// find_at_snapshot uses the presence of a value as its test that the snapshot is still open.
std::optional<SnapshotRegistry::Clock::time_point> SnapshotRegistry::snapshot_deadline(
    uint64_t snapshot_id) const {
  std::lock_guard lock(mu_);
  auto it = open_snapshots_.find(snapshot_id);
  if (it == open_snapshots_.end()) return std::nullopt;
  return it->second.deadline;
}

void SnapshotRegistry::set_record_hook_for_testing(
    std::function<void(std::string_view, uint64_t)> hook) {
  record_hook_ = std::move(hook);
}

}  // namespace talvo
