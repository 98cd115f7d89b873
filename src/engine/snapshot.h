// SnapshotRegistry: lets an aggregation read collections as they were at one moment while
// writes go on.
//
// While at least one snapshot is open, every change to a stored document also leaves the
// document's previous stored bytes (its pre-image), or a note that it did not exist, under a
// rising version number. A read as of snapshot S takes the current documents and replaces each
// one that changed after S by the pre-image of its first change after S. Snapshot ids are the
// version counter at registration, so two registrations with no change between them share an id.
// Nothing is saved while no snapshot is open, and releasing a snapshot drops every saved version
// no open snapshot still needs. The state lives in memory only.
//
// The engine owns one registry and hands a shared handle on it to every collection's record
// store, which calls in through `SnapshotPreImageSink`.
//
// Concurrency: every operation may run on any thread at once. One mutex guards the saved
// versions, the version counter and the open snapshots, and is held only for each operation's
// own steps. The two counters are atomics read without the mutex as fast paths (a write with no
// snapshot open, a lookup with nothing saved, each pay one atomic load); they change only under
// the mutex. `snapshot_register` expects the caller to hold the engine's write gate exclusively,
// so that no write is half-way through when the id is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collection/record_store.h"
#include "storage/document.h"

namespace talvo {

// One saved pre-image of a document.
struct SavedVersion {
  // The version counter's value taken for this entry.
  uint64_t version = 0;
  // The stored bytes before the change; null when the document did not exist before it.
  std::shared_ptr<const BinaryJson> pre_image;
};

// The answer of `snapshot_saved_version` when a saved version applies: the document as the
// snapshot saw it (`pre_image` null: it did not exist then).
struct SnapshotPreImage {
  std::shared_ptr<const BinaryJson> pre_image;
};

class SnapshotRegistry final : public SnapshotPreImageSink {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty registry whose snapshots record `max_age` as their deadline.
  explicit SnapshotRegistry(std::chrono::seconds max_age);
  // An empty registry with the maximum age from TALVO_SNAPSHOT_MAX_SECS.
  static std::shared_ptr<SnapshotRegistry> create();

  SnapshotRegistry(const SnapshotRegistry&) = delete;
  SnapshotRegistry& operator=(const SnapshotRegistry&) = delete;

  // Opens (or joins) the snapshot of the current version and returns its id. The caller holds
  // the engine's write gate exclusively.
  uint64_t snapshot_register();

  // Ends one registration of `snapshot_id` (an id that is not open changes nothing) and drops
  // the saved versions no open snapshot needs.
  void snapshot_release(uint64_t snapshot_id);

  // Saves `pre_image` as the state of document `id` of `collection` before a change, when a
  // snapshot is open. Never fails.
  void snapshot_record_version(std::string_view collection, uint64_t id,
                               std::optional<BinaryJson> pre_image) override;

  // Registrations not yet released.
  uint64_t open_snapshot_count() const override;

  // True when a document of `collection` changed after snapshot `snapshot_id`.
  bool snapshot_collection_changed(std::string_view collection, uint64_t snapshot_id) const;

  // The state of document `id` of `collection` as of `snapshot_id` when it changed after that
  // snapshot: the pre-image of its first change after it (a shared reference, not a copy).
  // Nothing when it has not changed since (the current document is the snapshot's).
  std::optional<SnapshotPreImage> snapshot_saved_version(std::string_view collection, uint64_t id,
                                                         uint64_t snapshot_id) const;

  // The ids of the documents of `collection` with at least one saved version, in no defined
  // order (also those whose saved versions are older than any given snapshot).
  std::vector<uint64_t> snapshot_changed_ids(std::string_view collection) const;

  // Saved versions held.
  uint64_t saved_version_count() const;
  // The number the next saved version takes minus one (the id a snapshot opened now gets).
  uint64_t version_counter() const;
  std::chrono::seconds max_age() const { return max_age_; }
  // The deadline recorded for an open snapshot; nothing when it is not open. The deadline is
  // recorded only: a snapshot ends when its registrations are released, never by the clock.
  std::optional<Clock::time_point> snapshot_deadline(uint64_t snapshot_id) const;

  // Tests only: called by `snapshot_record_version` while a snapshot is open, with the
  // collection and the document id, before anything is saved (empty: no hook). Lets a test hold
  // a write at the moment its pre-image is handed over. Set it while no write runs.
  void set_record_hook_for_testing(std::function<void(std::string_view, uint64_t)> hook);

 private:
  struct OpenSnapshot {
    uint64_t ref_count = 0;
    Clock::time_point deadline;
  };
  using DocVersions = std::unordered_map<uint64_t, std::vector<SavedVersion>>;

  // Removes every saved version that no open snapshot needs: all of them when none is open,
  // else those not above the smallest open id. Returns how many went. Mutex held.
  uint64_t prune_locked();

  const std::chrono::seconds max_age_;
  std::atomic<uint64_t> open_snapshot_count_{0};
  std::atomic<uint64_t> saved_version_count_{0};
  mutable std::mutex mu_;
  std::map<std::string, DocVersions, std::less<>> saved_versions_;
  uint64_t version_counter_ = 0;
  std::map<uint64_t, OpenSnapshot> open_snapshots_;
  std::function<void(std::string_view, uint64_t)> record_hook_;
};

}  // namespace talvo
