// Engine: routing of collection names to open collections, and the collection commands
// (create, drop, list, limits).
#include "engine/engine.h"

#include <set>

#include "index/index_persist.h"
#include "storage/doc_cache.h"

namespace talvo {

Engine::Engine(Private) {}

std::shared_ptr<Collection> Engine::lookup_open(std::string_view name) const {
  std::shared_lock lock(open_collections_mu_);
  auto it = open_collections_.find(name);
  return it == open_collections_.end() ? nullptr : it->second;
}

std::shared_ptr<std::mutex> Engine::collection_open_lock(std::string_view name) {
  std::lock_guard lock(collection_open_locks_mu_);
  auto it = collection_open_locks_.find(name);
  if (it == collection_open_locks_.end())
    it = collection_open_locks_.emplace(std::string(name), std::make_shared<std::mutex>()).first;
  return it->second;
}

Result<void> Engine::check_collection_limit(std::string_view name) {
  if (max_collections_ == 0) return {};
  std::shared_lock lock(open_collections_mu_);
  if (open_collections_.contains(name) || open_collections_.size() < max_collections_) return {};
  return fail(EngineError::CollectionLimit{max_collections_});
}

Result<void> Engine::check_document_limit(const Collection& collection, uint64_t incoming) {
  if (max_documents_ == 0) return {};
  const uint64_t have = collection.document_count();
  if (have <= max_documents_ && incoming <= max_documents_ - have) return {};
  return fail(EngineError::DocumentLimit{max_documents_});
}

Result<std::shared_ptr<Collection>> Engine::open_and_register(std::string_view name) {
  if (auto r = check_collection_limit(name); !r) return fail(r.error());
  auto opened = open_collection(name, data_dir_, encryption_key_, gsn_allocator_, std::nullopt,
                                committed_tx_ids_);
  if (!opened) return fail(opened.error());
  std::shared_ptr<Collection> c = std::move(*opened);
  DocCache::global()->set_capacity(doc_cache_capacity_);
  c->set_snapshot_registry(snapshot_registry_);
  if (no_wal_sync_) c->set_wal_no_sync(true);
  auto_compactor_.watch(c);
  std::unique_lock lock(open_collections_mu_);
  open_collections_.emplace(std::string(name), c);
  return c;
}

Result<std::shared_ptr<Collection>> Engine::get_or_open_collection(std::string_view name) {
  if (!is_plain_collection_name(name))
    return fail(EngineError::CollectionNotFound{std::string(name)});
  auto found = [](std::shared_ptr<Collection> c) -> Result<std::shared_ptr<Collection>> {
    if (auto r = c->check_readable(); !r) return fail(r.error());
    return c;
  };
  if (auto c = lookup_open(name)) return found(std::move(c));
  auto name_lock = collection_open_lock(name);
  std::lock_guard hold(*name_lock);
  if (auto c = lookup_open(name)) return found(std::move(c));
  // A drop that failed part way left its marker: what is left of the collection goes first.
  if (auto r = finish_drop(data_dir_, name); !r) return fail(r.error());
  return open_and_register(name);
}

Result<void> Engine::create_collection(std::string_view name) {
  if (!is_plain_collection_name(name))
    return fail(EngineError::CollectionNotFound{std::string(name)});
  if (auto r = check_writable(); !r) return fail(r.error());
  if (lookup_open(name)) return fail(EngineError::CollectionExists{std::string(name)});
  auto name_lock = collection_open_lock(name);
  std::lock_guard hold(*name_lock);
  if (lookup_open(name)) return fail(EngineError::CollectionExists{std::string(name)});
  auto c = open_and_register(name);
  if (!c) return fail(c.error());
  return {};
}

Result<void> Engine::drop_collection(std::string_view name) {
  if (!is_plain_collection_name(name))
    return fail(EngineError::CollectionNotFound{std::string(name)});
  if (auto r = check_writable(); !r) return fail(r.error());
  // The dropped log's commit marks go with it. So no commit applies while the files go, the
  // commits applied already settle first, and the other logs then state which commits are
  // whole: the next open does not take one that also wrote here for a torn one.
  std::unique_lock gate(write_gate_);
  {
    std::unique_lock lock(commit_queue_mu_);
    const uint64_t queued = commits_queued_;
    commit_progress_signal_.wait(lock, [&] { return commits_settled_ >= queued; });
  }
  {
    std::vector<std::shared_ptr<Collection>> others;
    {
      OpenCollections held = hold_open_collections();
      for (auto& c : held.collections) {
        if (c->name() != name) others.push_back(std::move(c));
      }
    }
    if (auto r = write_settled_marks(others); !r) return fail(r.error());
  }
  auto name_lock = collection_open_lock(name);
  std::lock_guard hold(*name_lock);
  std::unique_lock map_lock(open_collections_mu_);

  // Removing the files would delete documents that are still write-once locked: refuse while
  // any lock is in force, whether the collection is open or only on disk.
  auto it = open_collections_.find(name);
  const uint64_t now = worm_now_micros();
  std::optional<uint64_t> locked;
  std::optional<uint64_t> until;
  if (it != open_collections_.end()) {
    if (const WormLog* worm = it->second->worm()) {
      locked = worm->first_locked(now);
      if (locked) until = worm_locked_until(*worm, *locked);
    }
  } else if (auto path = collection_file_path(data_dir_, name, "worm")) {
    auto present = fs::exists(*path);
    if (!present) return fail(present.error());
    if (*present) {
      auto worm = WormLog::open(data_dir_ / std::string(name));
      if (!worm) return fail(worm.error());
      locked = worm->first_locked(now);
      if (locked) until = worm_locked_until(*worm, *locked);
    }
  }
  if (locked) {
    return fail(EngineError::WormLocked{std::string(name), *locked, until.value_or(0), now});
  }

  // Dropped from here on, whatever the removal of its files then gets to (open_folder.h).
  if (auto r = mark_dropped(data_dir_, name); !r) return fail(r.error());
  if (it != open_collections_.end()) open_collections_.erase(it);
  return finish_drop(data_dir_, name);
}

std::vector<std::string> Engine::list_collections() {
  std::set<std::string> names;
  {
    std::shared_lock lock(open_collections_mu_);
    for (const auto& [name, c] : open_collections_) names.insert(name);
  }
  if (auto found = list_collection_files(data_dir_)) names.insert(found->begin(), found->end());
  return {names.begin(), names.end()};
}

Engine::OpenCollections Engine::hold_open_collections() const {
  OpenCollections held{std::shared_lock(open_collections_mu_), {}};
  held.collections.reserve(open_collections_.size());
  for (const auto& [name, c] : open_collections_) held.collections.push_back(c);
  return held;
}

}  // namespace talvo
