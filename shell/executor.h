// The embedded executor and the command protocol: one command object to one engine call,
// wrapped in a reply envelope.
//
// `EngineApi` is what the executor needs of the engine, one operation per command; the engine
// implements it over its own operations (every call that names a collection resolves it through
// the engine's get-or-open, which checks the name). `Executor` owns its `EngineApi` — the only
// engine handle the shell keeps — so destroying the executor releases the engine.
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
#include <vector>

#include "collection/collection.h"
#include "error.h"
#include "index/index_persist.h"
#include "index/vector_index.h"
#include "query/find_options.h"
#include "shell/backend.h"
#include "util/json.h"

namespace talvo::shell {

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
  // Full-text search over stored objects: {"bucket", "key", "score"} objects, best first.
  virtual Result<std::vector<JsonValue>> blob_search(const std::optional<std::string>& bucket,
                                                     const std::string& query, uint64_t limit) = 0;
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
// "euclidean" and "dot_product"/"dot" name their metrics; anything else (or no text) is cosine.
VectorMetric vector_metric_of(const JsonValue* metric);

class Executor final : public Backend {
 public:
  explicit Executor(std::unique_ptr<EngineApi> engine) : engine_(std::move(engine)) {}

  // The reply envelope of one command; never a transport error.
  std::expected<JsonValue, std::string> execute(CommandObject command) override {
    return run(std::move(command));
  }
  JsonValue run(CommandObject command);

 private:
  std::unique_ptr<EngineApi> engine_;
};

}  // namespace talvo::shell
