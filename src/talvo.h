// talvo: an embedded JSON document database, as a program that links the library uses it.
//
// This is the one header such a program includes, as <talvo/talvo.h>. A `talvo::Database` is one
// open database folder: named collections of JSON documents, their indexes, objects in buckets,
// transactions and backups. Documents, filters, updates, sort objects and pipelines are passed as
// JSON text, and documents come back as compact JSON text, each with its "_id" and "_version".
//
// Errors are values: every call returns `Result<T>` (std::expected<T, EngineError>) and nothing
// is thrown. `result.error().display()` is the message to show; `error().is<EngineError::X>()`
// tells the kinds apart. The kinds these calls return: Json (JSON text that does not read, with
// its line and column), NotAnObject, InvalidQuery, InvalidPipeline, CollectionNotFound (a name
// that cannot name a collection), CollectionExists, IndexExists, IndexNotFound,
// UniqueViolation, BucketNotFound, BlobNotFound, InvalidName, TxConflict, TxNotFound, TxExpired,
// Encryption and Decryption (the key), Backup, WormLocked, and Io (files, the folder's lock, out
// of memory; `error().get_if<EngineError::Io>()->error.kind()` says which).
//
// Threads: one Database may be used from any number of threads at once (a Transaction from one
// at a time). The Database is move-only; the folder stays open while it or one of its
// Transactions lives, and is closed, every collection checkpointed, when the last of them goes.
// One program at a time may have a folder open; a second open of it fails until then.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// Where the PDF text helper `talvo-extract` is, as the build that links the library knows it:
// its CMake package and pkg-config file define it as the installed helper, a build through
// add_subdirectory as the helper in that build tree.
#ifndef TALVO_EXTRACT_PROGRAM_PATH
#define TALVO_EXTRACT_PROGRAM_PATH ""
#endif

namespace talvo {

class Engine;

class Database {
 public:
  struct Options {
    // A file of exactly 32 bytes, the database's key (no key is kept in the program); empty:
    // the folder is not encrypted. An encrypted folder opens only with its key, a plain one
    // only without (Encryption error).
    std::string key_file;
    // The PDF text helper, run in a child process to index PDF objects. By default the helper
    // the linking build names (installed with the library, or built beside it). Empty: the
    // setting TALVO_EXTRACT_PROGRAM, else `talvo-extract` beside the running program or in
    // ../libexec/talvo from its folder. Without a helper PDF objects get no text.
    std::string extract_program = TALVO_EXTRACT_PROGRAM_PATH;
    // The memory one aggregation may build, in bytes; unset: TALVO_QUERY_MEMORY_BYTES, else a
    // quarter of the machine's memory (at least 256 MiB).
    std::optional<uint64_t> query_memory_bytes;
  };

  struct FindOptions {
    // A sort object such as {"total": -1, "name": 1}; empty: the collection's order.
    std::string sort;
    uint64_t skip = 0;
    std::optional<uint64_t> limit;
  };

  struct IndexDescription {
    std::string name;
    std::string type;  // "field", "unique", "composite", "text", "vector", ...
    std::vector<std::string> fields;
  };

  struct BackupInfo {
    std::string path;
    uint64_t size_bytes = 0;
    uint64_t collections = 0;
  };

  class Transaction;

  // Opens the folder (created with its parents when missing) and recovers what the last run
  // left in its logs. Fails while another program has it open, on a wrong or missing key, or
  // with the error that stopped the recovery.
  static Result<Database> open(const std::string& folder, const Options& options);
  static Result<Database> open(const std::string& folder);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Lets go of this handle; the folder closes once no Transaction holds it either. Every later
  // call fails with an Io error "the database is closed".
  void close();
  bool is_open() const { return engine_ != nullptr; }

  // ---- Collections (a collection is also created by its first insert)
  // Fails with CollectionExists when `name` exists, or CollectionNotFound for a bad name.
  Result<void> create_collection(std::string_view name);
  // Removes the collection and its files; a name that does not exist succeeds.
  Result<void> drop_collection(std::string_view name);
  Result<std::vector<std::string>> list_collections();

  // ---- Documents
  // Inserts one JSON object and returns its new "_id" (an "_id" or "_version" given is replaced).
  Result<uint64_t> insert(std::string_view collection, std::string_view document);
  // Inserts the objects as one batch, all or none; returns their ids in order.
  Result<std::vector<uint64_t>> insert_many(std::string_view collection,
                                            const std::vector<std::string>& documents);
  // The documents matching the filter (e.g. {"total": {"$gt": 10}}), sorted, skipped, limited.
  Result<std::vector<std::string>> find(std::string_view collection, std::string_view filter,
                                        const FindOptions& options);
  Result<std::vector<std::string>> find(std::string_view collection,
                                        std::string_view filter = "{}");
  // The first matching document, or nothing.
  Result<std::optional<std::string>> find_one(std::string_view collection, std::string_view filter);
  Result<uint64_t> count(std::string_view collection, std::string_view filter = "{}");
  // Applies an update ({"$set": ...}, {"$inc": ...}, ...) to every match (`update_one`: the
  // first); returns how many documents were changed.
  Result<uint64_t> update(std::string_view collection, std::string_view filter,
                          std::string_view update);
  Result<uint64_t> update_one(std::string_view collection, std::string_view filter,
                              std::string_view update);
  // Deletes every match (`remove_one`: the first); returns how many went.
  Result<uint64_t> remove(std::string_view collection, std::string_view filter);
  Result<uint64_t> remove_one(std::string_view collection, std::string_view filter);

  // ---- Indexes (built from the documents present; kept up to date by every write)
  // Fails with IndexExists when the field has an index already.
  Result<void> create_index(std::string_view collection, std::string_view field);
  // Fails with UniqueViolation when two documents share a value; later writes that would are
  // refused with it.
  Result<void> create_unique_index(std::string_view collection, std::string_view field);
  // Returns the index's name (the fields joined with "_").
  Result<std::string> create_composite_index(std::string_view collection,
                                             std::vector<std::string> fields);
  Result<void> create_text_index(std::string_view collection, std::vector<std::string> fields);
  // `metric`: "cosine", "euclidean" or "dot_product" (also spelt "dotproduct" or "dot"; the
  // shell takes the same names); another name is refused with InvalidQuery. Vector indexes live
  // in memory only.
  Result<void> create_vector_index(std::string_view collection, std::string_view field,
                                   uint64_t dimension, std::string_view metric);
  Result<void> drop_index(std::string_view collection, std::string_view index_name);
  Result<std::vector<IndexDescription>> list_indexes(std::string_view collection);

  // ---- Search
  // Needs a text index: the best `limit` documents first, each with "_score".
  Result<std::vector<std::string>> text_search(std::string_view collection, std::string_view query,
                                               uint64_t limit);
  // Needs a vector index on `field`: the nearest first, each with "_similarity" and "_distance".
  Result<std::vector<std::string>> vector_search(std::string_view collection,
                                                 std::string_view field,
                                                 std::span<const float> query, uint64_t limit);

  // ---- Aggregation
  // Runs a pipeline (a JSON array of stages: $match, $group, $sort, $project, $lookup, ...) over
  // the collection, consistent as of one moment; returns the output documents. A pipeline text
  // whose value would not fit the query memory budget (as `update`'s pipeline text) is refused
  // before it is parsed.
  Result<std::vector<std::string>> aggregate(std::string_view collection,
                                             std::string_view pipeline);

  // ---- Objects (files of any kind in buckets; their text is searchable)
  // An existing bucket is left as it is.
  Result<void> create_bucket(std::string_view bucket);
  // Stores `data` under the key, replacing any object there; its text (plain text, JSON,
  // markup, office documents, PDF) is indexed in the background.
  Result<void> put_object(std::string_view bucket, std::string_view key, std::string_view data,
                          std::string_view content_type);
  // Fails with BlobNotFound or BucketNotFound.
  Result<std::string> get_object(std::string_view bucket, std::string_view key);
  Result<void> delete_object(std::string_view bucket, std::string_view key);
  // The objects whose text matches best, as {"bucket", "key", "score"} JSON; all buckets when
  // `bucket` is empty. Objects stored a moment ago may not be indexed yet.
  Result<std::vector<std::string>> search_objects(std::string_view bucket, std::string_view query,
                                                  uint64_t limit);

  // ---- Transactions and backup
  // A new transaction (see Transaction).
  Result<Transaction> begin_transaction();
  // Writes the whole folder as one .tar.gz to `output`, which must not exist, consistent as of
  // one moment (writes wait while it runs). Restore: unpack it into an empty folder.
  Result<BackupInfo> backup(const std::string& output);

 private:
  explicit Database(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
};

// An optimistic transaction: its writes are queued and applied together at `commit`, which
// fails with TxConflict (and applies nothing) when a document it read has changed since. A
// transaction left unfinished is rolled back when it goes, and one idle for longer than
// TALVO_TX_MAX_IDLE_SECS (300 s) expires (TxExpired). Move-only; one thread at a time.
class Database::Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // The matching documents, sorted, skipped and limited. Every match is checked at commit, the
  // ones the skip and the limit leave out too: a change to any of them is a conflict.
  Result<std::vector<std::string>> find(std::string_view collection, std::string_view filter,
                                        const FindOptions& options);
  Result<std::vector<std::string>> find(std::string_view collection, std::string_view filter);
  // Queues the insert and returns the id the document will have.
  Result<uint64_t> insert(std::string_view collection, std::string_view document);
  // Queue an update or a deletion of every match, checked and applied at commit.
  Result<void> update(std::string_view collection, std::string_view filter,
                      std::string_view update);
  Result<void> remove(std::string_view collection, std::string_view filter);
  // Applies every queued write, all or none. The transaction is finished either way: later
  // calls fail with TxNotFound.
  Result<void> commit();
  // Discards the queued writes; the transaction is finished.
  Result<void> rollback();
  uint64_t id() const { return id_; }

 private:
  friend class Database;
  Transaction(std::shared_ptr<Engine> engine, uint64_t id);
  std::shared_ptr<Engine> engine_;
  uint64_t id_ = 0;
};

}  // namespace talvo
