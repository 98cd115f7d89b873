// The embedded backend: the engine opened in this process, behind the executor.
//
// `EngineAdapter` holds the shell's one handle on the engine and forwards each executor call to
// the engine operation of the same name; every call that names a collection goes through the
// engine's routing, which checks the name. Object writes go through the engine's object commands
// (engine/blob_commands.h), so the full-text workers hear of every put and deletion; object
// reads and bucket listings go to the blob store directly.
#include <string_view>

#include "engine/backup.h"
#include "engine/blob_commands.h"
#include "engine/engine.h"
#include "shell/backend.h"
#include "shell/executor.h"
#include "text/blob_search.h"

namespace talvo::shell {

namespace {

// Keeps no state but the engine handle. Which transaction is open, and how many writes it holds,
// is the executor's concern, so the tx_ calls here take the id from the caller each time.
class EngineAdapter final : public EngineApi {
 public:
  // The pointer must not be null: the methods below dereference it without a test.
  // open_embedded_backend builds the adapter after a successful open.
  explicit EngineAdapter(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  Result<std::vector<JsonValue>> find(const std::string& collection, const JsonValue& query,
                                      const FindOptions& options) override {
    return engine_->find(collection, query, options);
  }
  Result<std::optional<JsonValue>> find_one(const std::string& collection,
                                            const JsonValue& query) override {
    return engine_->find_one(collection, query);
  }
  Result<uint64_t> count(const std::string& collection, const JsonValue& query) override {
    return engine_->count(collection, query);
  }
  Result<uint64_t> insert(const std::string& collection, JsonValue doc) override {
    // The document is moved on, so the caller's value is given up even when the insert fails. The
    // number returned is what the executor reports as "id".
    return engine_->insert(collection, std::move(doc));
  }
  Result<std::vector<uint64_t>> insert_many(const std::string& collection,
                                            std::vector<JsonValue> docs) override {
    return engine_->insert_many(collection, std::move(docs));
  }
  Result<uint64_t> update(const std::string& collection, const JsonValue& query,
                          const JsonValue& update) override {
    return engine_->update(collection, query, update);
  }
  Result<uint64_t> update_one(const std::string& collection, const JsonValue& query,
                              const JsonValue& update) override {
    return engine_->update_one(collection, query, update);
  }
  // One method covers both deletes, where updates have two: only_first is true for "delete_one"
  // and false for "delete".
  Result<uint64_t> remove(const std::string& collection, const JsonValue& query,
                          bool only_first) override {
    return engine_->remove(collection, query, only_first);
  }
  Result<void> create_collection(const std::string& collection) override {
    return engine_->create_collection(collection);
  }
  Result<void> drop_collection(const std::string& collection) override {
    return engine_->drop_collection(collection);
  }
  // Returns a plain list with no Result around it, so the caller has no error to handle.
  std::vector<std::string> list_collections() override { return engine_->list_collections(); }
  Result<void> create_index(const std::string& collection, const std::string& field) override {
    return engine_->create_index(collection, field);
  }
  Result<void> create_unique_index(const std::string& collection,
                                   const std::string& field) override {
    return engine_->create_unique_index(collection, field);
  }
  // Unlike the other create calls this one returns a string, which the executor sends back under
  // "index" as the name to use for the new index.
  Result<std::string> create_composite_index(const std::string& collection,
                                             std::vector<std::string> fields) override {
    return engine_->create_composite_index(collection, std::move(fields));
  }
  Result<void> create_text_index(const std::string& collection,
                                 std::vector<std::string> fields) override {
    return engine_->create_text_index(collection, std::move(fields));
  }
  Result<void> create_vector_index(const std::string& collection, const std::string& field,
                                   uint64_t dimension, VectorMetric metric) override {
    return engine_->create_vector_index(collection, field, dimension, metric);
  }
  Result<std::vector<IndexInfo>> list_indexes(const std::string& collection) override {
    return engine_->list_indexes(collection);
  }
  Result<void> drop_index(const std::string& collection, const std::string& name) override {
    return engine_->drop_index(collection, name);
  }
  Result<std::vector<JsonValue>> text_search(const std::string& collection,
                                             const std::string& query, uint64_t limit) override {
    return engine_->text_search(collection, query, limit);
  }
  Result<std::vector<JsonValue>> vector_search(const std::string& collection,
                                               const std::string& field, std::vector<float> vector,
                                               uint64_t limit) override {
    return engine_->vector_search(collection, field, vector, limit);
  }
  Result<CompactResult> compact(const std::string& collection) override {
    return engine_->compact(collection);
  }
  Result<std::vector<JsonValue>> aggregate(const std::string& collection,
                                           const JsonValue& pipeline) override {
    return engine_->aggregate(collection, pipeline);
  }
  Result<std::vector<JsonValue>> blob_search(const std::optional<std::string>& bucket,
                                             const std::string& query, uint64_t limit) override {
    // Qualified with talvo:: because the member of the same name hides the free function inside
    // this class. The optional view points into `bucket`, which outlives the call; an absent
    // bucket stays nullopt and is not turned into an empty name.
    return talvo::blob_search(*engine_->blob_search_index(),
                              bucket ? std::optional<std::string_view>(*bucket) : std::nullopt,
                              query, limit);
  }

  // Returns the bare id, without a Result. The executor stores it and hands it back with each
  // later tx_ call until the transaction ends.
  uint64_t begin_transaction() override { return engine_->begin_transaction(); }
  Result<std::vector<JsonValue>> tx_find(uint64_t tx_id, const std::string& collection,
                                         const JsonValue& query,
                                         const FindOptions& options) override {
    return engine_->tx_find(tx_id, collection, query, options);
  }
  // Returns an id at once even though the write belongs to a transaction, while tx_update and
  // tx_delete give back no count. That is why the executor can answer an insert with an id but an
  // update or delete with just "buffered".
  Result<uint64_t> tx_insert(uint64_t tx_id, const std::string& collection,
                             JsonValue document) override {
    return engine_->tx_insert(tx_id, collection, std::move(document));
  }
  Result<void> tx_update(uint64_t tx_id, const std::string& collection, const JsonValue& query,
                         const JsonValue& update) override {
    return engine_->tx_update(tx_id, collection, query, update);
  }
  Result<void> tx_delete(uint64_t tx_id, const std::string& collection,
                         const JsonValue& query) override {
    return engine_->tx_delete(tx_id, collection, query);
  }
  // The executor has forgotten the id by the time it calls this, so a failed commit is reported
  // but cannot be tried again from the shell.
  Result<void> commit_and_release_locks(uint64_t tx_id) override {
    return engine_->commit_and_release_locks(tx_id);
  }
  // Both callers in the executor discard the result, so an error returned here does not reach the
  // user.
  Result<void> rollback_transaction(uint64_t tx_id) override {
    return engine_->rollback_transaction(tx_id);
  }

  Result<void> create_bucket(const std::string& bucket) override {
    // Goes straight to the blob store without the full-text pool, since a new bucket brings no
    // object for the workers to hear of.
    return engine_->blob_store()->create_bucket(bucket);
  }
  Result<void> delete_bucket(const std::string& bucket) override {
    // Takes the pool as well as the store, because the objects that go with the bucket concern the
    // full-text workers. Calling the store's own deletion here would leave them uninformed.
    return blob_delete_bucket(*engine_->blob_store(), engine_->fts_pool(), bucket);
  }
  std::vector<std::string> list_buckets() override { return engine_->blob_store()->list_buckets(); }
  Result<JsonValue> put_object(const std::string& bucket, const std::string& key, std::string data,
                               const std::string& content_type, ObjectMetadata metadata) override {
    // The store and the pool go in together, so storing and telling the workers stay one step.
    // `data` is passed as an lvalue and lives until the call returns; the metadata is moved.
    return blob_put_object(*engine_->blob_store(), engine_->fts_pool(), bucket, key, data,
                           content_type, std::move(metadata));
  }
  // The first half of the pair is the object's raw content and the second its metadata. The
  // executor encodes the content as base64 for the reply, so no encoding belongs here.
  Result<std::pair<std::string, JsonValue>> get_object(const std::string& bucket,
                                                       const std::string& key) override {
    return engine_->blob_store()->get_object(bucket, key);
  }
  Result<JsonValue> head_object(const std::string& bucket, const std::string& key) override {
    return engine_->blob_store()->head_object(bucket, key);
  }
  Result<void> delete_object(const std::string& bucket, const std::string& key) override {
    // As with puts, deleting through the store alone would bypass the full-text workers.
    return blob_delete_object(*engine_->blob_store(), engine_->fts_pool(), bucket, key);
  }
  Result<std::vector<JsonValue>> list_objects(const std::string& bucket,
                                              const std::optional<std::string>& prefix,
                                              std::optional<uint64_t> limit) override {
    // The prefix view borrows from the caller's string for the length of this call. No prefix and
    // an empty prefix remain two different inputs, and an absent limit is passed on as absent,
    // with no default filled in.
    return engine_->blob_store()->list_objects(
        bucket, prefix ? std::optional<std::string_view>(*prefix) : std::nullopt, limit);
  }

  Result<BackupSummary> backup(const std::string& path) override {
    // Reads from the open engine, so the shell does not have to close the database for a backup.
    auto info = backup_to_tar_gz(*engine_, fs::Path(path));
    if (!info) return fail(std::move(info.error()));
    // Copies the engine's result into the type shared by the shell's backends; the path is moved
    // out, as `info` is not used again.
    return BackupSummary{std::move(info->path), info->size_bytes, info->collections};
  }

 private:
  // Shared ownership: the engine stays alive at least as long as this adapter.
  std::shared_ptr<Engine> engine_;
};

}  // namespace

// On success the caller owns the whole chain: the backend is an Executor, which owns the adapter,
// which holds the engine. On failure nothing of it is built and the caller gets a text ready to
// show.
std::expected<std::unique_ptr<Backend>, std::string> open_embedded_backend(
    const std::filesystem::path& data, EncryptionKeyPtr key) {
  // The key is moved into the engine and cannot be used here afterwards.
  auto engine = Engine::open(data, std::move(key));
  // Flattens the engine's error to text: a display of "no such directory" becomes "failed to open
  // database: no such directory".
  if (!engine) return std::unexpected("failed to open database: " + engine.error().display());
  return std::make_unique<Executor>(std::make_unique<EngineAdapter>(std::move(*engine)));
}

}  // namespace talvo::shell
