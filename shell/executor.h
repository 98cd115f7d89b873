// The embedded executor and the command protocol: one command object to one engine call,
// wrapped in a reply envelope.
//
// `EngineApi` is what the executor needs of the engine, one operation per command; the engine
// implements it over its own operations (every call that names a collection resolves it through
// the engine's get-or-open, which checks the name). `Executor` owns its `EngineApi` — the only
// engine handle the shell keeps — so destroying the executor releases the engine.
//
// The executor's one piece of state is its active transaction: absent, or the id of the one
// transaction this shell began. While it is set, "find", "insert", "insert_many", "update" and
// "delete" go to that transaction; "update_one" and "delete_one" are refused (they would write
// at once, beyond the reach of a rollback); every other command runs on committed data. "commit_tx"
// and "rollback_tx" clear it before they call the engine, whatever the engine then answers.
// `end_session` rolls back a transaction still open and says so, with the number of writes it
// had queued; destroying the executor sends nothing for it (the engine drops it at close).
//
// Before a command runs, every number of its "doc", "docs", "query", "update" and "pipeline"
// members is checked (check_numbers_in_range): one beyond the double range is refused with an
// error envelope and no engine call.
//
// Envelopes are objects with exactly two members, "ok" first, then "data" or "error". The
// executor never fails and prints nothing: every failure, its own or the engine's, becomes an
// envelope with "ok" false. One caller at a time (the shell's thread).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blob/blob_store.h"
#include "collection/collection.h"
#include "error.h"
#include "index/index_persist.h"
#include "index/vector_index.h"
#include "query/find_options.h"
#include "shell/backend.h"
#include "util/json.h"

namespace talvo::shell {

// What a finished backup reports: the archive's path as text, its size and the collections in it.
struct BackupSummary {
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t collections = 0;
};

// The engine operations the executor calls. Every one that fails returns its `EngineError`,
// whose display text becomes the reply's error message unchanged.
class EngineApi {
 public:
  EngineApi() = default;
  EngineApi(const EngineApi&) = delete;
  EngineApi& operator=(const EngineApi&) = delete;
  virtual ~EngineApi() = default;

  // The matching documents after sort, skip and limit.
  virtual Result<std::vector<JsonValue>> find(const std::string& collection, const JsonValue& query,
                                              const FindOptions& options) = 0;
  // The first matching document, or nothing.
  virtual Result<std::optional<JsonValue>> find_one(const std::string& collection,
                                                    const JsonValue& query) = 0;
  virtual Result<uint64_t> count(const std::string& collection, const JsonValue& query) = 0;
  // The assigned "_id".
  virtual Result<uint64_t> insert(const std::string& collection, JsonValue document) = 0;
  // The assigned ids in input order.
  virtual Result<std::vector<uint64_t>> insert_many(const std::string& collection,
                                                    std::vector<JsonValue> documents) = 0;
  // The number of documents modified.
  virtual Result<uint64_t> update(const std::string& collection, const JsonValue& query,
                                  const JsonValue& update) = 0;
  virtual Result<uint64_t> update_one(const std::string& collection, const JsonValue& query,
                                      const JsonValue& update) = 0;
  // The number of documents deleted (at most one with `only_first`).
  virtual Result<uint64_t> remove(const std::string& collection, const JsonValue& query,
                                  bool only_first) = 0;
  virtual Result<void> create_collection(const std::string& collection) = 0;
  virtual Result<void> drop_collection(const std::string& collection) = 0;
  // Sorted names; cannot fail.
  virtual std::vector<std::string> list_collections() = 0;
  virtual Result<void> create_index(const std::string& collection, const std::string& field) = 0;
  virtual Result<void> create_unique_index(const std::string& collection,
                                           const std::string& field) = 0;
  // The new index's name.
  virtual Result<std::string> create_composite_index(const std::string& collection,
                                                     std::vector<std::string> fields) = 0;
  virtual Result<void> create_text_index(const std::string& collection,
                                         std::vector<std::string> fields) = 0;
  virtual Result<void> create_vector_index(const std::string& collection, const std::string& field,
                                           uint64_t dimension, VectorMetric metric) = 0;
  virtual Result<std::vector<IndexInfo>> list_indexes(const std::string& collection) = 0;
  virtual Result<void> drop_index(const std::string& collection, const std::string& name) = 0;
  // Best first, each with "_score".
  virtual Result<std::vector<JsonValue>> text_search(const std::string& collection,
                                                     const std::string& query, uint64_t limit) = 0;
  // Nearest first, each with "_similarity" and "_distance".
  virtual Result<std::vector<JsonValue>> vector_search(const std::string& collection,
                                                       const std::string& field,
                                                       std::vector<float> vector,
                                                       uint64_t limit) = 0;
  // The record file's length before and after, and the documents kept.
  virtual Result<CompactResult> compact(const std::string& collection) = 0;
  // The output documents of `pipeline` run over the collection, consistent as of one moment.
  virtual Result<std::vector<JsonValue>> aggregate(const std::string& collection,
                                                   const JsonValue& pipeline) = 0;
  // Full-text search over stored objects: {"bucket", "key", "score"} objects, best first.
  virtual Result<std::vector<JsonValue>> blob_search(const std::optional<std::string>& bucket,
                                                     const std::string& query, uint64_t limit) = 0;

  // ---- Transactions ----
  // A new transaction's id; cannot fail.
  virtual uint64_t begin_transaction() = 0;
  // The matching documents after sort, skip and limit; every match, the ones they leave out
  // included, is recorded as read in the transaction.
  virtual Result<std::vector<JsonValue>> tx_find(uint64_t tx_id, const std::string& collection,
                                                 const JsonValue& query,
                                                 const FindOptions& options) = 0;
  // Queues the insert; returns the id reserved for it.
  virtual Result<uint64_t> tx_insert(uint64_t tx_id, const std::string& collection,
                                     JsonValue document) = 0;
  virtual Result<void> tx_update(uint64_t tx_id, const std::string& collection,
                                 const JsonValue& query, const JsonValue& update) = 0;
  virtual Result<void> tx_delete(uint64_t tx_id, const std::string& collection,
                                 const JsonValue& query) = 0;
  // Commits; the transaction is gone afterwards whatever the outcome.
  virtual Result<void> commit_and_release_locks(uint64_t tx_id) = 0;
  virtual Result<void> rollback_transaction(uint64_t tx_id) = 0;

  // ---- Buckets and objects ----
  virtual Result<void> create_bucket(const std::string& bucket) = 0;
  // Also drops the bucket's objects from the blob search index.
  virtual Result<void> delete_bucket(const std::string& bucket) = 0;
  // Ascending names; cannot fail.
  virtual std::vector<std::string> list_buckets() = 0;
  // Stores the object and queues its text indexing; returns its metadata as JSON.
  virtual Result<JsonValue> put_object(const std::string& bucket, const std::string& key,
                                       std::string data, const std::string& content_type,
                                       ObjectMetadata metadata) = 0;
  // (the object's bytes, its metadata as JSON).
  virtual Result<std::pair<std::string, JsonValue>> get_object(const std::string& bucket,
                                                               const std::string& key) = 0;
  virtual Result<JsonValue> head_object(const std::string& bucket, const std::string& key) = 0;
  // Removes the object and queues its removal from the blob search index.
  virtual Result<void> delete_object(const std::string& bucket, const std::string& key) = 0;
  // Metadata of the objects whose key starts with `prefix`, ascending keys, at most `limit`
  // (the store's default when absent).
  virtual Result<std::vector<JsonValue>> list_objects(const std::string& bucket,
                                                      const std::optional<std::string>& prefix,
                                                      std::optional<uint64_t> limit) = 0;

  // ---- Backup ----
  // Writes a gzip-compressed tar archive of the database directory to the new file `path`.
  virtual Result<BackupSummary> backup(const std::string& path) = 0;
};

// {"ok": true, "data": value}.
JsonValue ok_envelope(JsonValue value);
// {"ok": false, "error": message}.
JsonValue error_envelope(std::string_view message);

// The elements that are numbers reading as finite doubles, each rounded to the nearest float
// (beyond the float range: an infinity of its sign); other elements are skipped.
std::vector<float> json_to_vector(const JsonValue::Array& array);
// The element strings in order, or nothing when an element is not a string.
std::optional<std::vector<std::string>> json_to_string_list(const JsonValue::Array& array);
// One object per entry: "name", "index_type", "fields", "unique", then "dimension", "metric"
// and "expire_after_seconds" when the entry has them.
JsonValue index_list_to_json(const std::vector<IndexInfo>& indexes);
// No member is cosine; a string names its metric as `vector_metric_from_name` reads it (the
// library's names). Anything else is nothing.
std::optional<VectorMetric> vector_metric_of(const JsonValue* metric);
// The members whose values are strings; members of any other type are skipped.
ObjectMetadata json_to_string_map(const JsonObject& object);

// The help's note in embedded mode: the commands of the help that only a server serves.
inline constexpr std::string_view kEmbeddedHelpNote =
    "Needs a server (--host): SQL, show databases, show schedules, db.create/drop/useDatabase()";

class Executor final : public Backend {
 public:
  explicit Executor(std::unique_ptr<EngineApi> engine) : engine_(std::move(engine)) {}

  // The reply envelope of one command; never a transport error. A command that runs out of
  // memory (a std::bad_alloc escapes it) gets an error envelope saying so, and the shell goes on.
  std::expected<JsonValue, std::string> execute(CommandObject command) override;
  JsonValue run(CommandObject command);
  std::string_view help_note() const override { return kEmbeddedHelpNote; }

  // The active transaction's id, or nothing.
  std::optional<uint64_t> active_tx() const { return active_tx_; }

  // Rolls back the active transaction, if any, and returns "an open transaction was rolled back:
  // N queued writes" (the inserts, updates and deletes it queued), else an empty text.
  std::string end_session() override;

 private:
  std::optional<uint64_t> active_tx_;
  // The writes the active transaction queued.
  uint64_t queued_writes_ = 0;
  std::unique_ptr<EngineApi> engine_;
};

}  // namespace talvo::shell
