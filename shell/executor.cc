/*
 * Turns one JSON command into one JSON reply. execute() guards against failed allocations and
 * calls run(), which looks the name up in a fixed table, checks the members the command needs and
 * the range of its numbers, then calls the handler. Handlers read further members through Members,
 * call EngineApi and wrap the outcome in an ok or error envelope. The active transaction's id and
 * its count of queued writes last between commands: begin_tx sets them, and find, insert,
 * insert_many, update and delete join the transaction while the id is set. Other reads go to the
 * engine without the id.
 */
#include "shell/executor.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "engine/out_of_memory.h"
#include "shell/base64.h"
#include "storage/document.h"
#include "util/strings.h"

namespace talvo::shell {

namespace {

// Used by the three search commands when "limit" is absent or unusable, so "limit": -1 and
// "limit": "5" both mean 10. list_objects has no such default.
constexpr uint64_t kDefaultSearchLimit = 10;
// Stands in when "content_type" is missing or is not a string.
constexpr std::string_view kDefaultContentType = "application/octet-stream";

// A command's members, read by the rules of the protocol: exact names, and a member of the
// wrong JSON type counts as missing.
class Members {
 public:
  explicit Members(JsonObject& obj) : obj_(obj) {}

  // Present with any JSON type, null included.
  const JsonValue* any(std::string_view key) const { return obj_.find(key); }
  // An empty string counts as present: "collection": "" passes the check in run() and is left to
  // the engine to judge.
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
    // Parsed from the number's text and not through a double, which would lose digits above 2^53:
    // 9007199254740993 would come out as 9007199254740992.
    const JsonValue* v = obj_.find(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const NumberString text = v->number_text();
    return parse_unsigned(text);
  }
  // Moves the member's value out, leaving null in its place.
  JsonValue take(std::string_view key) {
    JsonValue* v = obj_.find(key);
    // A missing member and a null one both yield null, so callers check the member before they
    // take it. Pointers obtained earlier stay valid but now see null.
    return v != nullptr ? std::exchange(*v, JsonValue()) : JsonValue();
  }

 private:
  // Borrowed from the command held by run(). The pointers returned above point into it and must
  // not outlive the handler.
  JsonObject& obj_;
};

// Builds a one-member object, such as {"modified": 3} for key "modified" and n = 3.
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

// A named function so that handlers returning a list of documents can pass it to reply() as
// `to_data`. The documents are moved, not copied.
JsonValue document_array(std::vector<JsonValue> docs) { return JsonValue(std::move(docs)); }

// The reply of an engine call: its error's display text, or `to_data` of its value.
template <class T, class F>
JsonValue reply(Result<T> result, F&& to_data) {
  if (!result) return error_envelope(result.error().display());
  // A void result has no value to dereference, so `to_data` is called without arguments in that
  // case; the other branch would not compile for it.
  if constexpr (std::is_void_v<T>) {
    return ok_envelope(to_data());
  } else {
    return ok_envelope(to_data(std::move(*result)));
  }
}

// For calls that succeed without a value: the reply's data is the fixed message. The view is used
// before this returns, so a literal or a caller's string will do.
JsonValue done(Result<void> result, std::string_view message) {
  return reply(std::move(result), [&] { return JsonValue(message); });
}

// What one command's handler works with. `collection` is the "collection" member, or empty
// where there is none; `bucket` and `key` are set where the command needs them.
struct Call {
  const std::string& cmd;
  // The whole command, needed by run_find, which reads its options from it.
  CommandObject& command;
  Members& m;
  EngineApi& e;
  // A reference to the executor's own field, so what begin_tx and the ending commands set here is
  // still there for the next command.
  std::optional<uint64_t>& active_tx;
  uint64_t& queued_writes;
  const std::string& collection;
  // Null unless the command's table row asks for it. Handlers dereference `bucket` and `key`
  // untested, so a row with the wrong Needs value would crash them.
  const std::string* bucket = nullptr;
  const std::string* key = nullptr;

  // Used by the read commands, where the filter may be left out. update and delete insist on a
  // "query" instead, so a forgotten filter does not become an empty one there. A "query" that is
  // present but null is passed on as null.
  JsonValue query_or_empty() const {
    const JsonValue* q = m.any("query");
    return q != nullptr ? *q : JsonValue::object();
  }
};

// The members a command needs before its handler runs, checked in this order.
enum class Needs : uint8_t {
  Nothing,
  Collection,  // "collection"
  Bucket,      // "bucket"
  BucketKey,   // "bucket", then "key"
};

// One row of the table. `needs` is the promise `run` relies on: run() in the executor has checked
// those members before the handler starts.
struct Command {
  std::string_view name;
  Needs needs;
  JsonValue (*run)(Call&);
};

// ---- Transactions ----

JsonValue run_begin_tx(Call& c) {
  // One transaction at a time: a second begin_tx is refused and the first stays open with its
  // count intact.
  if (c.active_tx) return error_envelope("transaction already active");
  c.active_tx = c.e.begin_transaction();
  // Reset at the start and not at the end, so the count is right for the transaction that is open;
  // end_session reads it after clearing the id.
  c.queued_writes = 0;
  return ok_envelope(count_object("tx_id", *c.active_tx));
}

// Serves both commit_tx and rollback_tx, told apart by the command's name.
JsonValue run_end_tx(Call& c) {
  // Cleared first: whatever the engine answers, this shell is done with the transaction.
  const std::optional<uint64_t> id = std::exchange(c.active_tx, std::nullopt);
  if (!id) return error_envelope("no active transaction");
  // A failed commit returns the engine's error, and since the id is gone a second commit_tx gets
  // "no active transaction".
  if (c.cmd == "commit_tx") return done(c.e.commit_and_release_locks(*id), "committed");
  // The engine may have expired or dropped it already; either way it is gone.
  (void)c.e.rollback_transaction(*id);
  return ok_envelope("rolled back");
}

// ---- Buckets, objects and backup ----

JsonValue run_list_buckets(Call& c) { return ok_envelope(string_array(c.e.list_buckets())); }

JsonValue run_backup(Call& c) {
  const std::string* path = c.m.string("path");
  if (path == nullptr) return error_envelope("missing 'path'");
  // The summary is taken by value so that its path can be moved into the reply.
  return reply(c.e.backup(*path), [](BackupSummary b) {
    JsonValue out = JsonValue::object();
    out.as_object().push_back_unchecked("status", JsonValue("backup completed"));
    out.as_object().push_back_unchecked("path", JsonValue(std::move(b.path)));
    out.as_object().push_back_unchecked("size_bytes", JsonValue(b.size_bytes));
    out.as_object().push_back_unchecked("collections", JsonValue(b.collections));
    return out;
  });
}

JsonValue run_create_bucket(Call& c) {
  return done(c.e.create_bucket(*c.bucket), "bucket created");
}

JsonValue run_delete_bucket(Call& c) {
  return done(c.e.delete_bucket(*c.bucket), "bucket deleted");
}

// Without a usable "limit" the engine receives nullopt, so the number of objects is then up to the
// store. A "prefix" that is not a string is treated as absent.
JsonValue run_list_objects(Call& c) {
  const std::string* prefix = c.m.string("prefix");
  return reply(
      c.e.list_objects(*c.bucket,
                       prefix != nullptr ? std::optional<std::string>(*prefix) : std::nullopt,
                       c.m.unsigned_number("limit")),
      document_array);
}

JsonValue run_put_object(Call& c) {
  const std::string* data = c.m.string("data");
  if (data == nullptr) return error_envelope("missing 'data' (base64)");
  // Decoded before the engine is called, so malformed base64 stores nothing.
  auto bytes = base64_decode(*data);
  if (!bytes) return error_envelope("invalid base64: " + bytes.error());
  const std::string* content_type = c.m.string("content_type");
  const JsonValue* metadata = c.m.any("metadata");
  // Metadata that is not an object is treated like missing metadata: the object is stored with an
  // empty map and no error is given.
  const JsonObject* metadata_object = metadata != nullptr ? metadata->if_object() : nullptr;
  return reply(
      c.e.put_object(
          *c.bucket, *c.key, std::move(*bytes),
          content_type != nullptr ? *content_type : std::string(kDefaultContentType),
          metadata_object != nullptr ? json_to_string_map(*metadata_object) : ObjectMetadata{}),
      [](JsonValue meta) { return meta; });
}

JsonValue run_get_object(Call& c) {
  return reply(c.e.get_object(*c.bucket, *c.key), [](std::pair<std::string, JsonValue> object) {
    JsonValue out = JsonValue::object();
    // Object content can be any bytes, which a JSON string cannot carry as they are. The two bytes
    // "hi" are sent as "aGk=".
    out.as_object().push_back_unchecked("content", JsonValue(base64_encode(object.first)));
    out.as_object().push_back_unchecked("metadata", std::move(object.second));
    return out;
  });
}

JsonValue run_head_object(Call& c) {
  return reply(c.e.head_object(*c.bucket, *c.key), [](JsonValue meta) { return meta; });
}

JsonValue run_delete_object(Call& c) {
  return done(c.e.delete_object(*c.bucket, *c.key), "object deleted");
}

// ---- Documents ----

JsonValue run_ping(Call&) { return ok_envelope("pong"); }

// Having its own row in the table gives "sql" this explanation where it would otherwise be
// answered as an unknown command.
JsonValue run_sql(Call&) {
  return error_envelope("SQL removed \u2014 Talvo is a document database");
}

JsonValue run_find(Call& c) {
  const JsonValue query = c.query_or_empty();
  // Parsed from the whole command, since the options sit beside "query". Bad options end the
  // command before the engine is asked.
  auto options = FindOptions::from_json(c.command);
  if (!options) return error_envelope(options.error().display());
  // With a transaction open the read must carry its id; the plain find below knows nothing of the
  // transaction.
  if (c.active_tx) {
    return reply(c.e.tx_find(*c.active_tx, c.collection, query, *options), document_array);
  }
  return reply(c.e.find(c.collection, query, *options), document_array);
}

JsonValue run_find_one(Call& c) {
  return reply(c.e.find_one(c.collection, c.query_or_empty()),
               [](std::optional<JsonValue> doc) { return doc ? std::move(*doc) : JsonValue(); });
}

// Runs outside an open transaction: no id is passed, so writes still queued there are not handed
// to this count.
JsonValue run_count(Call& c) {
  return reply(c.e.count(c.collection, c.query_or_empty()),
               [](uint64_t n) { return count_object("count", n); });
}

JsonValue run_insert(Call& c) {
  const JsonValue* doc = c.m.any("doc");
  // An explicit null is refused like a missing member. The check has to precede take(), which
  // gives null in both cases.
  if (doc == nullptr || doc->is_null()) return error_envelope("missing 'doc'");
  auto id = c.active_tx ? c.e.tx_insert(*c.active_tx, c.collection, c.m.take("doc"))
                        : c.e.insert(c.collection, c.m.take("doc"));
  // A write the engine refused is not counted, so the total in end_session's message covers
  // accepted writes.
  if (c.active_tx && id) ++c.queued_writes;
  return reply(std::move(id), [](uint64_t n) { return count_object("id", n); });
}

JsonValue run_insert_many(Call& c) {
  if (c.m.array("docs") == nullptr) return error_envelope("missing or invalid 'docs' array");
  // Taken out of the command so that each document can be moved to the engine. The array check
  // above guarantees that as_array() fits.
  JsonValue docs = c.m.take("docs");
  if (c.active_tx) {
    // Queued one by one; those before a failure stay queued in the transaction.
    for (JsonValue& doc : docs.as_array()) {
      auto id = c.e.tx_insert(*c.active_tx, c.collection, std::move(doc));
      if (!id) return error_envelope(id.error().display());
      // Counted per document: if the second of three fails, the count has grown by one, the third
      // is not sent, and the transaction stays open for the user to commit or roll back.
      ++c.queued_writes;
    }
    // The ids are not returned here, unlike outside a transaction. An empty array also ends up
    // here, with nothing queued.
    return ok_envelope("buffered");
  }
  return reply(c.e.insert_many(c.collection, std::move(docs.as_array())),
               [](std::vector<uint64_t> ids) {
                 JsonValue::Array out;
                 out.reserve(ids.size());
                 for (uint64_t id : ids) out.emplace_back(id);
                 return JsonValue(std::move(out));
               });
}

// The reply of a write queued in the active transaction, counted when the engine took it.
JsonValue queue(Call& c, Result<void> queued) {
  if (queued) ++c.queued_writes;
  return done(std::move(queued), "buffered");
}

// updateOne and deleteOne would write at once, outside the transaction, where a rollback could
// not undo them.
JsonValue refuse_in_transaction(bool update) {
  // The doubled braces are fmt's escape and print as single ones, so the example reads {"_id": 1}.
  // {0} is the refused command and {1} its replacement: updateOne with update, or deleteOne with
  // delete.
  return error_envelope(fmt::format(
      "{0} does not join the active transaction and was not run: use {1} with a filter that "
      "matches only the document to change (for example {{\"_id\": 1}}), which joins it, or "
      "commit or roll back first",
      update ? "updateOne" : "deleteOne", update ? "update" : "delete"));
}

JsonValue run_update(Call& c) {
  // One handler serves "update" and "update_one"; the name decides which engine call is made.
  const bool one = c.cmd == "update_one";
  // Checked before the members, so inside a transaction the user sees this refusal even when
  // "query" is missing too.
  if (one && c.active_tx) return refuse_in_transaction(true);
  const JsonValue* query = c.m.any("query");
  if (query == nullptr) return error_envelope("missing 'query'");
  const JsonValue* update = c.m.any("update");
  if (update == nullptr) return error_envelope("missing 'update'");
  // Returns "buffered" and no number, because the transactional update reports no count of
  // modified documents.
  if (!one && c.active_tx)
    return queue(c, c.e.tx_update(*c.active_tx, c.collection, *query, *update));
  auto modified = one ? c.e.update_one(c.collection, *query, *update)
                      : c.e.update(c.collection, *query, *update);
  return reply(std::move(modified), [](uint64_t n) { return count_object("modified", n); });
}

// Mirrors run_update: the single form is refused in a transaction, the plain form is queued in it,
// and outside one both go to remove() with `one` as the flag.
JsonValue run_delete(Call& c) {
  const bool one = c.cmd == "delete_one";
  if (one && c.active_tx) return refuse_in_transaction(false);
  const JsonValue* query = c.m.any("query");
  if (query == nullptr) return error_envelope("missing 'query'");
  if (!one && c.active_tx) return queue(c, c.e.tx_delete(*c.active_tx, c.collection, *query));
  return reply(c.e.remove(c.collection, *query, one),
               [](uint64_t n) { return count_object("deleted", n); });
}

// Checks just that the pipeline is there; its shape is left to the engine. It does not join an
// open transaction.
JsonValue run_aggregate(Call& c) {
  const JsonValue* pipeline = c.m.any("pipeline");
  if (pipeline == nullptr) return error_envelope("missing 'pipeline'");
  return reply(c.e.aggregate(c.collection, *pipeline), document_array);
}

// ---- Collections and indexes ----

JsonValue run_create_collection(Call& c) {
  return done(c.e.create_collection(c.collection), "collection created");
}

JsonValue run_drop_collection(Call& c) {
  return done(c.e.drop_collection(c.collection), "collection dropped");
}

JsonValue run_list_collections(Call& c) {
  return ok_envelope(string_array(c.e.list_collections()));
}

JsonValue run_compact(Call& c) {
  return reply(c.e.compact(c.collection), [](CompactResult r) {
    JsonValue out = JsonValue::object();
    out.as_object().push_back_unchecked("old_size", JsonValue(r.old_size));
    out.as_object().push_back_unchecked("new_size", JsonValue(r.new_size));
    out.as_object().push_back_unchecked("docs_kept", JsonValue(r.docs_kept));
    return out;
  });
}

// Serves create_index and create_unique_index, which read the same member and differ in the engine
// call and the message.
JsonValue run_create_field_index(Call& c) {
  const std::string* field = c.m.string("field");
  if (field == nullptr) return error_envelope("missing 'field'");
  if (c.cmd == "create_index") return done(c.e.create_index(c.collection, *field), "index created");
  return done(c.e.create_unique_index(c.collection, *field), "unique index created");
}

JsonValue run_create_fields_index(Call& c) {
  const JsonValue::Array* fields = c.m.array("fields");
  if (fields == nullptr) return error_envelope("missing 'fields' array");
  // One element that is not a string refuses the whole list, so no index is made on part of the
  // fields. An empty array passes and goes to the engine.
  auto list = json_to_string_list(*fields);
  if (!list) return error_envelope("'fields' must be an array of strings");
  if (c.cmd == "create_text_index") {
    return done(c.e.create_text_index(c.collection, std::move(*list)), "text index created");
  }
  // The composite form replies with {"index": name}, the name drop_index expects in its "index"
  // member; the text form replies with a fixed message.
  return reply(c.e.create_composite_index(c.collection, std::move(*list)), [](std::string name) {
    JsonValue out = JsonValue::object();
    out.as_object().push_back_unchecked("index", JsonValue(std::move(name)));
    return out;
  });
}

JsonValue run_create_vector_index(Call& c) {
  const std::string* field = c.m.string("field");
  if (field == nullptr) return error_envelope("missing 'field'");
  const auto dimension = c.m.unsigned_number("dimension");
  // Also the answer when the member is there but is not an unsigned integer, for example
  // "dimension": "3" as a string.
  if (!dimension) return error_envelope("missing 'dimension'");
  // any() is used, not string(), so that a missing metric, which has a default, can be told from
  // one of the wrong type, which is an error.
  const auto metric = vector_metric_of(c.m.any("metric"));
  if (!metric) {
    return error_envelope(fmt::format("unknown vector metric (use {})", kVectorMetricNames));
  }
  return done(c.e.create_vector_index(c.collection, *field, *dimension, *metric),
              "vector index created");
}

JsonValue run_list_indexes(Call& c) {
  return reply(c.e.list_indexes(c.collection),
               [](std::vector<IndexInfo> list) { return index_list_to_json(list); });
}

JsonValue run_drop_index(Call& c) {
  const std::string* index = c.m.string("index");
  if (index == nullptr) return error_envelope("missing 'index'");
  return done(c.e.drop_index(c.collection, *index), "index dropped");
}

// ---- Search ----

JsonValue run_text_search(Call& c) {
  // Here "query" is the search text, a string, while in find and its relatives the same member is
  // a filter document.
  const std::string* query = c.m.string("query");
  if (query == nullptr) return error_envelope("missing 'query' string");
  const uint64_t limit = c.m.unsigned_number("limit").value_or(kDefaultSearchLimit);
  return reply(c.e.text_search(c.collection, *query, limit), document_array);
}

JsonValue run_vector_search(Call& c) {
  const std::string* field = c.m.string("field");
  if (field == nullptr) return error_envelope("missing 'field'");
  const JsonValue::Array* vector = c.m.array("vector");
  if (vector == nullptr) return error_envelope("missing 'vector' array");
  const uint64_t limit = c.m.unsigned_number("limit").value_or(kDefaultSearchLimit);
  // The numbers are converted by json_to_vector, which leaves out unusable elements, so the engine
  // may get fewer values than were sent.
  return reply(c.e.vector_search(c.collection, *field, json_to_vector(*vector), limit),
               document_array);
}

JsonValue run_blob_search(Call& c) {
  const std::string* query = c.m.string("query");
  if (query == nullptr) return error_envelope("missing 'query'");
  // Optional, which is why the table row says Needs::Nothing and the handler reads the member
  // itself. Without it the engine gets nullopt and no bucket name.
  const std::string* bucket = c.m.string("bucket");
  const uint64_t limit = c.m.unsigned_number("limit").value_or(kDefaultSearchLimit);
  return reply(c.e.blob_search(bucket != nullptr ? std::optional<std::string>(*bucket)
                                                 : std::nullopt,
                               *query, limit),
               document_array);
}

// Every command the protocol knows; a name not here is an unknown command.
constexpr Command kCommands[] = {
    {"ping", Needs::Nothing, run_ping},
    {"sql", Needs::Nothing, run_sql},
    {"begin_tx", Needs::Nothing, run_begin_tx},
    {"commit_tx", Needs::Nothing, run_end_tx},
    {"rollback_tx", Needs::Nothing, run_end_tx},
    {"find", Needs::Collection, run_find},
    {"find_one", Needs::Collection, run_find_one},
    {"count", Needs::Collection, run_count},
    {"insert", Needs::Collection, run_insert},
    {"insert_many", Needs::Collection, run_insert_many},
    {"update", Needs::Collection, run_update},
    {"update_one", Needs::Collection, run_update},
    {"delete", Needs::Collection, run_delete},
    {"delete_one", Needs::Collection, run_delete},
    {"aggregate", Needs::Collection, run_aggregate},
    {"compact", Needs::Collection, run_compact},
    {"create_collection", Needs::Collection, run_create_collection},
    {"drop_collection", Needs::Collection, run_drop_collection},
    {"list_collections", Needs::Nothing, run_list_collections},
    {"create_index", Needs::Collection, run_create_field_index},
    {"create_unique_index", Needs::Collection, run_create_field_index},
    {"create_composite_index", Needs::Collection, run_create_fields_index},
    {"create_text_index", Needs::Collection, run_create_fields_index},
    {"create_vector_index", Needs::Collection, run_create_vector_index},
    {"list_indexes", Needs::Collection, run_list_indexes},
    {"drop_index", Needs::Collection, run_drop_index},
    {"text_search", Needs::Collection, run_text_search},
    {"vector_search", Needs::Collection, run_vector_search},
    {"search", Needs::Nothing, run_blob_search},
    {"create_bucket", Needs::Bucket, run_create_bucket},
    {"delete_bucket", Needs::Bucket, run_delete_bucket},
    {"list_buckets", Needs::Nothing, run_list_buckets},
    {"put_object", Needs::BucketKey, run_put_object},
    {"get_object", Needs::BucketKey, run_get_object},
    {"head_object", Needs::BucketKey, run_head_object},
    {"delete_object", Needs::BucketKey, run_delete_object},
    {"list_objects", Needs::Bucket, run_list_objects},
    {"backup", Needs::Nothing, run_backup},
};

// A linear, case-sensitive search. The pointer leads into the constant table, so it stays valid
// for the life of the program; nullptr means the name is unknown.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}
}  // namespace

// Success is marked by "ok": true with the payload under "data", which may itself be null, as for
// a find_one without a match. Readers must go by "ok" and not by the payload.
JsonValue ok_envelope(JsonValue value) {
  JsonValue out = JsonValue::object();
  out.as_object().push_back_unchecked("ok", JsonValue(true));
  out.as_object().push_back_unchecked("data", std::move(value));
  return out;
}

// The counterpart of ok_envelope: the text goes under "error" and there is no "data" member.
JsonValue error_envelope(std::string_view message) {
  JsonValue out = JsonValue::object();
  out.as_object().push_back_unchecked("ok", JsonValue(false));
  out.as_object().push_back_unchecked("error", JsonValue(message));
  return out;
}

std::vector<float> json_to_vector(const JsonValue::Array& array) {
  std::vector<float> out;
  out.reserve(array.size());
  // The largest finite float, about 3.4e38, held as a double so the comparison below is made in
  // double precision.
  constexpr double kMax = std::numeric_limits<float>::max();
  for (const auto& e : array) {
    const std::optional<double> d = e.as_f64();
    // An element without a finite double value is skipped and leaves no gap, so later elements
    // move up one position.
    if (!d || !std::isfinite(*d)) continue;
    // Converting a double outside the float range is undefined behaviour in C++, so such values
    // are set to infinity by hand: [0.5, 1e39, -1e39] gives 0.5, +inf and -inf.
    if (std::fabs(*d) > kMax) {
      const float inf = std::numeric_limits<float>::infinity();
      out.push_back(*d < 0 ? -inf : inf);
    } else {
      out.push_back(static_cast<float>(*d));
    }
  }
  return out;
}

// All or nothing: ["a", "b"] gives both strings, ["a", 1] gives nullopt. An empty array gives an
// empty list, which is not a failure.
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
    // The last three members are written just for indexes that have them; a reader must take their
    // absence as "does not apply", as no null is written.
    if (info.dimension) entry.push_back_unchecked("dimension", JsonValue(*info.dimension));
    if (info.metric) entry.push_back_unchecked("metric", JsonValue(*info.metric));
    if (info.expire_after_seconds) {
      entry.push_back_unchecked("expire_after_seconds", JsonValue(*info.expire_after_seconds));
    }
    out.emplace_back(std::move(entry));
  }
  return JsonValue(std::move(out));
}

std::optional<VectorMetric> vector_metric_of(const JsonValue* metric) {
  // A null pointer means the member was absent and selects cosine. A JSON null is a present value,
  // fails the string test below and yields nullopt.
  if (metric == nullptr) return VectorMetric::Cosine;
  const std::string* name = metric->if_string();
  if (name == nullptr) return std::nullopt;
  return vector_metric_from_name(*name);
}

// Keeps the string values and drops the others without an error: {"a": "x", "n": 1} becomes a map
// with just "a". Should a key occur twice, the later string wins.
ObjectMetadata json_to_string_map(const JsonObject& object) {
  ObjectMetadata out;
  for (const auto& [key, value] : object) {
    if (const std::string* text = value.if_string()) out.insert_or_assign(key, *text);
  }
  return out;
}

// Returns an empty string when there was nothing to end, otherwise a notice for the user, such as
// "an open transaction was rolled back: 2 queued writes". The id is cleared first, so a second
// call finds nothing and rolls nothing back.
std::string Executor::end_session() {
  const std::optional<uint64_t> id = std::exchange(active_tx_, std::nullopt);
  if (!id) return {};
  (void)engine_->rollback_transaction(*id);
  return fmt::format("an open transaction was rolled back: {} queued writes", queued_writes_);
}

// Both ways out return a JSON envelope, so a failing command still arrives as a value with "ok":
// false and the string side of the result goes unused here. Exceptions other than a failed
// allocation pass through.
std::expected<JsonValue, std::string> Executor::execute(CommandObject command) {
  std::string cmd = "the command";
  if (const JsonValue* c = command.get("cmd"); c != nullptr && c->is_string()) {
    // Copied before the command is moved into run(), because the handler below needs the name
    // after the command is gone.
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
  // Null when the command is not a JSON object; that case gets the same reply as a missing "cmd".
  JsonObject* obj = command.if_object();
  const JsonValue* cmd_member = obj != nullptr ? obj->find("cmd") : nullptr;
  if (cmd_member == nullptr || !cmd_member->is_string()) {
    return error_envelope("missing or invalid 'cmd' field");
  }
  const std::string cmd = cmd_member->as_string();
  const Command* found = find_command(cmd);
  if (found == nullptr) return error_envelope("unknown command: " + cmd);
  Members m(*obj);
  const std::string* collection_member = m.string("collection");
  // A copy, with an empty string for commands that have no collection. The pointer above is kept
  // because it alone tells a missing member from an empty one.
  const std::string collection = collection_member != nullptr ? *collection_member : "";
  // Holds references to locals of this function and to the executor's fields, so it must not be
  // kept beyond the handler's return.
  Call call{cmd, command, m, *engine_, active_tx_, queued_writes_, collection};
  switch (found->needs) {
    case Needs::Nothing:
      break;
    case Needs::Collection:
      if (collection_member == nullptr) return error_envelope("missing 'collection'");
      break;
    case Needs::Bucket:
    case Needs::BucketKey:
      call.bucket = m.string("bucket");
      if (call.bucket == nullptr) return error_envelope("missing 'bucket'");
      // Commands that need a bucket alone stop here; BucketKey goes on to "key". A command lacking
      // both is therefore told about "bucket" first.
      if (found->needs == Needs::Bucket) break;
      call.key = m.string("key");
      if (call.key == nullptr) return error_envelope("missing 'key'");
      break;
  }
  // A number beyond the double range would be stored, matched and computed as null: a mistake,
  // refused before it reaches a document, filter, update or pipeline.
  for (std::string_view member : {"doc", "docs", "query", "update", "pipeline"}) {
    const JsonValue* value = m.any(member);
    // Absence is no error at this point: whether the member is required is for the handler to say.
    if (value == nullptr) continue;
    // A value such as 1e400 exceeds the largest double, about 1.8e308. Refusing it here, ahead of
    // the handler, means no part of the command has run and an open transaction is as it was.
    // "vector" is not in the list, as json_to_vector does its own range handling.
    if (auto r = check_numbers_in_range(*value); !r) return error_envelope(r.error().display());
  }
  return found->run(call);
}

}  // namespace talvo::shell
