// Engine opening: `Engine::open`, which runs the opening steps of open_folder.h in order, then
// assembles and recovers the engine.
#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "engine/commit_marks.h"
#include "engine/engine.h"
#include "engine/key_check.h"
#include "settings.h"
#include "storage/crypto.h"
#include "storage/doc_cache.h"
#include "text/extract.h"
#include "util/free_memory.h"
#include "util/pool.h"
#include "util/thread.h"
#include "util/utf8.h"

namespace talvo {

Result<std::shared_ptr<Engine>> Engine::open(const fs::Path& data_dir, EncryptionKeyPtr key,
                                             const EngineOptions& options) {
  // The process's parts the close relies on are set up to outlive the engine, even when it is
  // released at exit.
  init_crypto_library();
  // 1-2: the folder and its lock, before anything in it is read or written (so a refused open
  // changes nothing), no collection files of a layout this engine cannot read, and the key.
  // Declared first, the lock outlives every other part a failed opening releases.
  if (auto r = fs::create_dirs(data_dir); !r) return fail(r.error());
  auto lock = lock_database_folder(data_dir);
  if (!lock) return fail(lock.error());
  if (auto r = check_legacy_dat(data_dir); !r) return fail(r.error());
  // An encrypted folder opens only under its key, and a plain one only without a key, decided
  // before anything is written: a session with the wrong key must not add files the right key
  // cannot open.
  auto write_key_check = check_folder_key(data_dir, key.get());
  if (!write_key_check) return fail(write_key_check.error());

  // The work pool's threads start now, while the process has memory to give them; the open does
  // not wait for them (pool.h).
  start_work_pool();
  // So does the giving back of the allocator's free memory, without waiting (free_memory.h).
  start_returning_free_memory();

  // 3-4: the blob store (its threads start here) and the blob search index.
  auto blob_store = BlobStore::open(data_dir, key);
  if (!blob_store) return fail(blob_store.error());
  bool rebuild_blob_index = false;
  auto blob_index = load_blob_text_index(data_dir, key, &rebuild_blob_index);
  if (!blob_index) return fail(blob_index.error());
  // Once the blob store has accepted the key too, and before anything is sealed: from here on the
  // folder opens only under this key.
  if (*write_key_check) {
    if (auto r = write_key_check_file(data_dir, *key); !r) return fail(r.error());
  }

  // 5-6: the commit log's writer, and the committed ids it read. From here on a failure stops
  // the writer (its destructor) before returning.
  auto commit_log = CommitLog::open(data_dir);
  if (!commit_log) return fail(commit_log.error());
  auto committed = commit_log_sync(*commit_log);
  if (!committed) return fail(committed.error());

  // 7: the full-text workers and the flusher, over the index and the store. Objects stored
  // before the index was lost are queued to be indexed again.
  auto search_index = std::make_shared<BlobSearchIndex>(std::move(*blob_index));
  FtsPoolOptions pool_options = FtsPoolOptions::from_env();
  TextExtractorOptions extractor_options = TextExtractorOptions::from_env();
  if (!options.extract_program.empty()) extractor_options.pdf.program = options.extract_program;
  pool_options.extractor = std::make_shared<const TextExtractor>(std::move(extractor_options));
  auto pool = FtsWorkerPool::start(search_index, *blob_store, std::move(pool_options));
  if (!pool) return fail(pool.error());
  if (rebuild_blob_index) blob_index_rebuild(**blob_store, **pool);

  // 8: point-in-time recovery.
  std::shared_ptr<GsnAllocator> gsn;
  if (auto pitr = read_env("TALVO_PITR"); pitr && parse_flag(*pitr)) {
    auto allocator = GsnAllocator::open(data_dir);
    if (!allocator) return fail(allocator.error());
    gsn = std::make_shared<GsnAllocator>(std::move(*allocator));
  }

  // A drop cut short: the rest of that collection goes before any log is read.
  if (auto r = finish_interrupted_drops(data_dir); !r) return fail(r.error());

  // 9: which collections must be recovered now, and which committed ids their logs hold whole:
  // after a crash the commit log may name a commit that reached only some of its logs, or miss
  // one that reached them all.
  std::vector<std::string> recover = wal_collection_names(data_dir);
  if (!recover.empty()) {
    if (auto r = settle_commit_marks(data_dir, recover, key, gsn, *commit_log, *committed); !r) {
      return fail(r.error());
    }
  }

  // 10-11: the tables (an unreadable links file stops the opening here, before anything is
  // recovered), then the engine.
  auto links = load_links(data_dir);
  if (!links) return fail(links.error());
  auto engine = std::make_shared<Engine>(Private{});
  Engine& e = *engine;
  e.lock_file_ = std::move(*lock);
  e.data_dir_ = data_dir;
  e.committed_tx_ids_ = *committed;
  e.tx_max_idle_ms_ = tx_max_idle_from_env();
  e.change_hub_ = std::make_unique<ChangeHub>();
  e.doc_cache_capacity_ = doc_cache_size();
  e.snapshot_registry_ = SnapshotRegistry::create();
  e.doc_locks_ = std::make_unique<DocLockTable>();
  e.links_ = std::make_shared<const LinkMap>(std::move(*links));
  e.encryption_key_ = std::move(key);
  e.gsn_allocator_ = std::move(gsn);
  e.blob_store_ = std::move(*blob_store);
  e.blob_search_index_ = std::move(search_index);
  e.fts_pool_ = std::move(*pool);
  e.commit_log_.emplace(std::move(*commit_log));

  // 12: recover every collection with log data, in name order. A failure releases the engine
  // without clearing the commit log, so the collections not yet opened still find their
  // committed transactions at the next open.
  for (const std::string& name : recover) {
    auto c = e.get_or_open_collection(name);
    if (!c) {
      e.opening_failed_ = true;
      return fail(c.error());
    }
  }
  // 13: every transaction the logs named has now been applied to its store.
  if (!committed->empty()) {
    if (auto r = commit_log_clear(*e.commit_log_); !r) {
      e.opening_failed_ = true;
      return fail(r.error());
    }
  }
  // 14: the checkpoints while running (log_checkpoint.cc).
  e.log_checkpoint_bytes_ =
      e.gsn_allocator_ ? e.gsn_allocator_->segment_bytes() : wal_segment_bytes();
  auto checkpoints = spawn_thread("talvo-checkpoint", [&e] { e.run_log_checkpoints(); });
  if (!checkpoints) {
    e.opening_failed_ = true;
    return fail(checkpoints.error());
  }
  e.checkpoint_thread_ = std::move(*checkpoints);
  return engine;
}

}  // namespace talvo
