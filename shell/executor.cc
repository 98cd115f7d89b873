#include "shell/executor.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "engine/out_of_memory.h"
#include "shell/base64.h"
#include "util/strings.h"

namespace talvo::shell {

namespace {

constexpr uint64_t kDefaultSearchLimit = 10;
constexpr std::string_view kDefaultContentType = "application/octet-stream";

// A command's members, read by the rules of the protocol: exact names, and a member of the
// wrong JSON type counts as missing.
class Members {
 public:
  explicit Members(JsonObject& obj) : obj_(obj) {}

  // Present with any JSON type, null included.
  const JsonValue* any(std::string_view key) const { return obj_.find(key); }
  const std::string* string(std::string_view key) const {
    const JsonValue* v = obj_.find(key);
    return v != nullptr ? v->if_string() : nullptr;
  }
  const JsonValue::Array* array(std::string_view key) const {
    const JsonValue* v = obj_.find(key);
    return v != nullptr ? v->if_array() : nullptr;
  }
  // A number whose text is an unsigned decimal integer within 64 bits.
  std::optional<uint64_t> unsigned_number(std::string_view key) const {
    const JsonValue* v = obj_.find(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return parse_unsigned(v->number_text());
  }
  // Moves the member's value out, leaving null in its place.
  JsonValue take(std::string_view key) {
    JsonValue* v = obj_.find(key);
    return v != nullptr ? std::exchange(*v, JsonValue()) : JsonValue();
  }

 private:
  JsonObject& obj_;
};

JsonValue count_object(std::string_view key, uint64_t n) {
  JsonValue out = JsonValue::object();
  out.as_object().push_back_unchecked(std::string(key), JsonValue(n));
  return out;
}

JsonValue string_array(std::vector<std::string> items) {
  JsonValue::Array out;
  out.reserve(items.size());
  for (auto& s : items) out.emplace_back(std::move(s));
  return JsonValue(std::move(out));
}

JsonValue document_array(std::vector<JsonValue> docs) { return JsonValue(std::move(docs)); }

// The reply of an engine call: its error's display text, or `to_data` of its value.
template <class T, class F>
JsonValue reply(Result<T> result, F&& to_data) {
  if (!result) return error_envelope(result.error().display());
  if constexpr (std::is_void_v<T>) {
    return ok_envelope(to_data());
  } else {
    return ok_envelope(to_data(std::move(*result)));
  }
}

JsonValue done(Result<void> result, std::string_view message) {
  return reply(std::move(result), [&] { return JsonValue(message); });
}

// Commands that work on no collection and never join the active transaction.
bool is_engine_wide(std::string_view name) {
  static constexpr std::string_view kEngineWide[] = {
      "begin_tx",   "commit_tx",  "rollback_tx", "create_bucket", "delete_bucket", "list_buckets",
      "put_object", "get_object", "head_object", "delete_object", "list_objects",  "backup",
  };
  for (auto n : kEngineWide) {
    if (n == name) return true;
  }
  return false;
}

// Commands that need "collection".
bool needs_collection(std::string_view name) {
  static constexpr std::string_view kWithCollection[] = {
      "find",
      "find_one",
      "count",
      "insert",
      "insert_many",
      "update",
      "update_one",
      "delete",
      "delete_one",
      "aggregate",
      "compact",
      "create_collection",
      "drop_collection",
      "create_index",
      "create_unique_index",
      "create_composite_index",
      "create_text_index",
      "create_vector_index",
      "list_indexes",
      "drop_index",
      "text_search",
      "vector_search",
  };
  for (auto n : kWithCollection) {
    if (n == name) return true;
  }
  return false;
}

// The bucket, object and backup commands.
JsonValue run_blob_or_backup(const std::string& cmd, Members& m, EngineApi& e) {
  if (cmd == "list_buckets") return ok_envelope(string_array(e.list_buckets()));
  if (cmd == "backup") {
    const std::string* path = m.string("path");
    if (path == nullptr) return error_envelope("missing 'path'");
    return reply(e.backup(*path), [](BackupSummary b) {
      JsonValue out = JsonValue::object();
      out.as_object().push_back_unchecked("status", JsonValue("backup completed"));
      out.as_object().push_back_unchecked("path", JsonValue(std::move(b.path)));
      out.as_object().push_back_unchecked("size_bytes", JsonValue(b.size_bytes));
      out.as_object().push_back_unchecked("collections", JsonValue(b.collections));
      return out;
    });
  }
  const std::string* bucket = m.string("bucket");
  if (bucket == nullptr) return error_envelope("missing 'bucket'");
  if (cmd == "create_bucket") return done(e.create_bucket(*bucket), "bucket created");
  if (cmd == "delete_bucket") return done(e.delete_bucket(*bucket), "bucket deleted");
  if (cmd == "list_objects") {
    const std::string* prefix = m.string("prefix");
    return reply(
        e.list_objects(*bucket,
                       prefix != nullptr ? std::optional<std::string>(*prefix) : std::nullopt,
                       m.unsigned_number("limit")),
        document_array);
  }
  const std::string* key = m.string("key");
  if (key == nullptr) return error_envelope("missing 'key'");
  if (cmd == "put_object") {
    const std::string* data = m.string("data");
    if (data == nullptr) return error_envelope("missing 'data' (base64)");
    auto bytes = base64_decode(*data);
    if (!bytes) return error_envelope("invalid base64: " + bytes.error());
    const std::string* content_type = m.string("content_type");
    const JsonValue* metadata = m.any("metadata");
    const JsonObject* metadata_object = metadata != nullptr ? metadata->if_object() : nullptr;
    return reply(
        e.put_object(
            *bucket, *key, std::move(*bytes),
            content_type != nullptr ? *content_type : std::string(kDefaultContentType),
            metadata_object != nullptr ? json_to_string_map(*metadata_object) : ObjectMetadata{}),
        [](JsonValue meta) { return meta; });
  }
  if (cmd == "get_object") {
    return reply(e.get_object(*bucket, *key), [](std::pair<std::string, JsonValue> object) {
      JsonValue out = JsonValue::object();
      out.as_object().push_back_unchecked("content", JsonValue(base64_encode(object.first)));
      out.as_object().push_back_unchecked("metadata", std::move(object.second));
      return out;
    });
  }
  if (cmd == "head_object")
    return reply(e.head_object(*bucket, *key), [](JsonValue meta) { return meta; });
  return done(e.delete_object(*bucket, *key), "object deleted");
}

}  // namespace

JsonValue ok_envelope(JsonValue value) {
  JsonValue out = JsonValue::object();
  out.as_object().push_back_unchecked("ok", JsonValue(true));
  out.as_object().push_back_unchecked("data", std::move(value));
  return out;
}

JsonValue error_envelope(std::string_view message) {
  JsonValue out = JsonValue::object();
  out.as_object().push_back_unchecked("ok", JsonValue(false));
  out.as_object().push_back_unchecked("error", JsonValue(message));
  return out;
}

std::vector<float> json_to_vector(const JsonValue::Array& array) {
  std::vector<float> out;
  out.reserve(array.size());
  constexpr double kMax = std::numeric_limits<float>::max();
  for (const auto& e : array) {
    const std::optional<double> d = e.as_f64();
    if (!d || !std::isfinite(*d)) continue;
    if (std::fabs(*d) > kMax) {
      const float inf = std::numeric_limits<float>::infinity();
      out.push_back(*d < 0 ? -inf : inf);
    } else {
      out.push_back(static_cast<float>(*d));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> json_to_string_list(const JsonValue::Array& array) {
  std::vector<std::string> out;
  out.reserve(array.size());
  for (const auto& e : array) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

JsonValue index_list_to_json(const std::vector<IndexInfo>& indexes) {
  JsonValue::Array out;
  out.reserve(indexes.size());
  for (const auto& info : indexes) {
    JsonObject entry;
    entry.push_back_unchecked("name", JsonValue(info.name));
    entry.push_back_unchecked("index_type", JsonValue(info.index_type));
    entry.push_back_unchecked("fields", string_array(info.fields));
    entry.push_back_unchecked("unique", JsonValue(info.unique));
    if (info.dimension) entry.push_back_unchecked("dimension", JsonValue(*info.dimension));
    if (info.metric) entry.push_back_unchecked("metric", JsonValue(*info.metric));
    if (info.expire_after_seconds) {
      entry.push_back_unchecked("expire_after_seconds", JsonValue(*info.expire_after_seconds));
    }
    out.emplace_back(std::move(entry));
  }
  return JsonValue(std::move(out));
}

VectorMetric vector_metric_of(const JsonValue* metric) {
  const std::string* name = metric != nullptr ? metric->if_string() : nullptr;
  if (name == nullptr) return VectorMetric::Cosine;
  if (*name == "euclidean") return VectorMetric::Euclidean;
  if (*name == "dot_product" || *name == "dot") return VectorMetric::DotProduct;
  return VectorMetric::Cosine;
}

ObjectMetadata json_to_string_map(const JsonObject& object) {
  ObjectMetadata out;
  for (const auto& [key, value] : object) {
    if (const std::string* text = value.if_string()) out.insert_or_assign(key, *text);
  }
  return out;
}

std::expected<JsonValue, std::string> Executor::execute(CommandObject command) {
  std::string cmd = "the command";
  if (const JsonValue* c = command.get("cmd"); c != nullptr && c->is_string()) {
    cmd = c->as_string();
  }
  try {
    return run(std::move(command));
  } catch (const std::bad_alloc&) {
    // What the command built is freed by now; the engine's own guard covers its reads, and
    // what an earlier command wrote is untouched.
    return error_envelope(out_of_memory_error(cmd).display());
  }
}

JsonValue Executor::run(CommandObject command) {
  JsonObject* obj = command.if_object();
  const JsonValue* cmd_member = obj != nullptr ? obj->find("cmd") : nullptr;
  if (cmd_member == nullptr || !cmd_member->is_string()) {
    return error_envelope("missing or invalid 'cmd' field");
  }
  const std::string cmd = cmd_member->as_string();
  Members m(*obj);
  const std::string* collection_member = m.string("collection");
  const bool known = cmd == "ping" || cmd == "sql" || cmd == "list_collections" ||
                     cmd == "search" || needs_collection(cmd) || is_engine_wide(cmd);
  if (!known) return error_envelope("unknown command: " + cmd);
  EngineApi& e = *engine_;

  if (cmd == "begin_tx") {
    if (active_tx_) return error_envelope("transaction already active");
    active_tx_ = e.begin_transaction();
    return ok_envelope(count_object("tx_id", *active_tx_));
  }
  if (cmd == "commit_tx" || cmd == "rollback_tx") {
    // Cleared first: whatever the engine answers, this shell is done with the transaction.
    const std::optional<uint64_t> id = std::exchange(active_tx_, std::nullopt);
    if (!id) return error_envelope("no active transaction");
    if (cmd == "commit_tx") return done(e.commit_and_release_locks(*id), "committed");
    // The engine may have expired or dropped it already; either way it is gone.
    (void)e.rollback_transaction(*id);
    return ok_envelope("rolled back");
  }
  if (is_engine_wide(cmd)) return run_blob_or_backup(cmd, m, e);

  if (needs_collection(cmd) && collection_member == nullptr) {
    return error_envelope("missing 'collection'");
  }
  const std::string collection = collection_member != nullptr ? *collection_member : "";

  auto query_or_empty = [&] {
    const JsonValue* q = m.any("query");
    return q != nullptr ? *q : JsonValue::object();
  };

  if (cmd == "ping") return ok_envelope("pong");
  if (cmd == "sql") return error_envelope("SQL removed \u2014 Talvo is a document database");

  if (cmd == "find") {
    const JsonValue query = query_or_empty();
    // In a transaction the reads are recorded as found; sort, skip and limit are not read.
    if (active_tx_) return reply(e.tx_find(*active_tx_, collection, query), document_array);
    auto options = FindOptions::from_json(command);
    if (!options) return error_envelope(options.error().display());
    return reply(e.find(collection, query, *options), document_array);
  }
  if (cmd == "find_one") {
    return reply(e.find_one(collection, query_or_empty()),
                 [](std::optional<JsonValue> doc) { return doc ? std::move(*doc) : JsonValue(); });
  }
  if (cmd == "count") {
    return reply(e.count(collection, query_or_empty()),
                 [](uint64_t n) { return count_object("count", n); });
  }
  if (cmd == "insert") {
    const JsonValue* doc = m.any("doc");
    if (doc == nullptr || doc->is_null()) return error_envelope("missing 'doc'");
    auto id = active_tx_ ? e.tx_insert(*active_tx_, collection, m.take("doc"))
                         : e.insert(collection, m.take("doc"));
    return reply(std::move(id), [](uint64_t n) { return count_object("id", n); });
  }
  if (cmd == "insert_many") {
    if (m.array("docs") == nullptr) return error_envelope("missing or invalid 'docs' array");
    JsonValue docs = m.take("docs");
    if (active_tx_) {
      // Queued one by one; those before a failure stay queued in the transaction.
      for (JsonValue& doc : docs.as_array()) {
        auto id = e.tx_insert(*active_tx_, collection, std::move(doc));
        if (!id) return error_envelope(id.error().display());
      }
      return ok_envelope("buffered");
    }
    return reply(e.insert_many(collection, std::move(docs.as_array())),
                 [](std::vector<uint64_t> ids) {
                   JsonValue::Array out;
                   out.reserve(ids.size());
                   for (uint64_t id : ids) out.emplace_back(id);
                   return JsonValue(std::move(out));
                 });
  }
  if (active_tx_ && (cmd == "update_one" || cmd == "delete_one")) {
    // They would write at once, outside the transaction, and a rollback could not undo them.
    const bool update = cmd == "update_one";
    return error_envelope(fmt::format(
        "{0} does not join the active transaction and was not run: use {1} with a filter that "
        "matches only the document to change (for example {{\"_id\": 1}}), which joins it, or "
        "commit or roll back first",
        update ? "updateOne" : "deleteOne", update ? "update" : "delete"));
  }
  if (cmd == "update" || cmd == "update_one") {
    const JsonValue* query = m.any("query");
    if (query == nullptr) return error_envelope("missing 'query'");
    const JsonValue* update = m.any("update");
    if (update == nullptr) return error_envelope("missing 'update'");
    if (cmd == "update" && active_tx_) {
      return done(e.tx_update(*active_tx_, collection, *query, *update), "buffered");
    }
    auto modified = cmd == "update" ? e.update(collection, *query, *update)
                                    : e.update_one(collection, *query, *update);
    return reply(std::move(modified), [](uint64_t n) { return count_object("modified", n); });
  }
  if (cmd == "delete" || cmd == "delete_one") {
    const JsonValue* query = m.any("query");
    if (query == nullptr) return error_envelope("missing 'query'");
    if (cmd == "delete" && active_tx_) {
      return done(e.tx_delete(*active_tx_, collection, *query), "buffered");
    }
    return reply(e.remove(collection, *query, cmd == "delete_one"),
                 [](uint64_t n) { return count_object("deleted", n); });
  }
  if (cmd == "create_collection")
    return done(e.create_collection(collection), "collection created");
  if (cmd == "drop_collection") return done(e.drop_collection(collection), "collection dropped");
  if (cmd == "list_collections") return ok_envelope(string_array(e.list_collections()));
  if (cmd == "create_index" || cmd == "create_unique_index") {
    const std::string* field = m.string("field");
    if (field == nullptr) return error_envelope("missing 'field'");
    if (cmd == "create_index") return done(e.create_index(collection, *field), "index created");
    return done(e.create_unique_index(collection, *field), "unique index created");
  }
  if (cmd == "create_composite_index" || cmd == "create_text_index") {
    const JsonValue::Array* fields = m.array("fields");
    if (fields == nullptr) return error_envelope("missing 'fields' array");
    auto list = json_to_string_list(*fields);
    if (!list) return error_envelope("'fields' must be an array of strings");
    if (cmd == "create_text_index") {
      return done(e.create_text_index(collection, std::move(*list)), "text index created");
    }
    return reply(e.create_composite_index(collection, std::move(*list)), [](std::string name) {
      JsonValue out = JsonValue::object();
      out.as_object().push_back_unchecked("index", JsonValue(std::move(name)));
      return out;
    });
  }
  if (cmd == "create_vector_index") {
    const std::string* field = m.string("field");
    if (field == nullptr) return error_envelope("missing 'field'");
    const auto dimension = m.unsigned_number("dimension");
    if (!dimension) return error_envelope("missing 'dimension'");
    return done(
        e.create_vector_index(collection, *field, *dimension, vector_metric_of(m.any("metric"))),
        "vector index created");
  }
  if (cmd == "list_indexes") {
    return reply(e.list_indexes(collection),
                 [](std::vector<IndexInfo> list) { return index_list_to_json(list); });
  }
  if (cmd == "drop_index") {
    const std::string* index = m.string("index");
    if (index == nullptr) return error_envelope("missing 'index'");
    return done(e.drop_index(collection, *index), "index dropped");
  }
  if (cmd == "text_search") {
    const std::string* query = m.string("query");
    if (query == nullptr) return error_envelope("missing 'query' string");
    const uint64_t limit = m.unsigned_number("limit").value_or(kDefaultSearchLimit);
    return reply(e.text_search(collection, *query, limit), document_array);
  }
  if (cmd == "vector_search") {
    const std::string* field = m.string("field");
    if (field == nullptr) return error_envelope("missing 'field'");
    const JsonValue::Array* vector = m.array("vector");
    if (vector == nullptr) return error_envelope("missing 'vector' array");
    const uint64_t limit = m.unsigned_number("limit").value_or(kDefaultSearchLimit);
    return reply(e.vector_search(collection, *field, json_to_vector(*vector), limit),
                 document_array);
  }
  if (cmd == "compact") {
    return reply(e.compact(collection), [](CompactResult r) {
      JsonValue out = JsonValue::object();
      out.as_object().push_back_unchecked("old_size", JsonValue(r.old_size));
      out.as_object().push_back_unchecked("new_size", JsonValue(r.new_size));
      out.as_object().push_back_unchecked("docs_kept", JsonValue(r.docs_kept));
      return out;
    });
  }
  if (cmd == "search") {
    const std::string* query = m.string("query");
    if (query == nullptr) return error_envelope("missing 'query'");
    const std::string* bucket = m.string("bucket");
    const uint64_t limit = m.unsigned_number("limit").value_or(kDefaultSearchLimit);
    return reply(
        e.blob_search(bucket != nullptr ? std::optional<std::string>(*bucket) : std::nullopt,
                      *query, limit),
        document_array);
  }
  if (cmd == "aggregate") {
    const JsonValue* pipeline = m.any("pipeline");
    if (pipeline == nullptr) return error_envelope("missing 'pipeline'");
    return reply(e.aggregate(collection, *pipeline), document_array);
  }
  // Every known command is served above.
  return error_envelope("unknown command: " + cmd);
}

}  // namespace talvo::shell
