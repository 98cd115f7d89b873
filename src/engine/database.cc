// Database: the public face of the engine (talvo.h) for programs that link the library. Each
// call reads its JSON text arguments, runs the engine operation of the same name and writes the
// documents it returns as compact JSON text; the engine's errors pass through unchanged.
#include <new>
#include <utility>

#include "engine/backup.h"
#include "engine/blob_commands.h"
#include "engine/engine.h"
#include "index/vector_index.h"
#include "query/find_options.h"
#include "storage/crypto.h"
#include "storage/document.h"
#include "talvo.h"
#include "text/blob_search.h"
#include "util/json.h"
#include "util/memory_budget.h"
#include "util/saturating.h"

namespace talvo {

namespace {

// A closed handle and a moved-from one both end here: `close` resets the shared pointer and a move
// leaves it null.
EngineError closed_error() { return IoError::other("the database is closed"); }

// The engine behind a handle, or the closed error.
Result<Engine*> engine_of(const std::shared_ptr<Engine>& engine) {
  // The pointer returned holds no share of the engine. It stays valid only while the handle or
  // another owner keeps its own, so a handle must not be closed, moved from or destroyed while a
  // call on it is running.
  if (!engine) return fail(closed_error());
  return engine.get();
}

// The header promises that nothing is thrown: a result too large to write out is the
// command's out-of-memory error, as in the engine.
EngineError out_of_memory() {
  return IoError::with_message(IoError::Kind::OutOfMemory,
                               "out of memory while writing the result; the command was abandoned");
}

// Takes the result by value, so a command can pass the engine's return straight in and its error
// goes out unchanged. The answer is all or nothing: when memory runs out at the third of five
// documents, the two texts already written are dropped and the caller gets only the error. Order
// is kept.
Result<std::vector<std::string>> texts_of(Result<std::vector<JsonValue>> values) {
  if (!values) return fail(std::move(values.error()));
  try {
    std::vector<std::string> out;
    // The reservation allocates too, so it has to stand inside the `try` along with the writing of
    // the texts.
    out.reserve(values->size());
    for (const JsonValue& v : *values) out.push_back(to_json_compact(v));
    return out;
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
}

}  // namespace

// Looks the engine up or returns the closed error from the calling function.
#define TALVO_ENGINE(var)                                  \
  auto var##_or = engine_of(engine_);                      \
  if (!var##_or) return fail(std::move(var##_or.error())); \
  Engine& var = **var##_or

// A JSON text argument as a command takes it in: a number beyond the double range is refused
// here, as the shell refuses it, rather than stored or matched as null.
Result<JsonValue> read_argument(std::string_view text) {
  // A syntax error is returned before the range check, which needs a parsed value to walk.
  auto value = parse_json(text);
  if (!value) return value;
  if (auto r = check_numbers_in_range(*value); !r) return fail(std::move(r.error()));
  return value;
}

// A pipeline's text (an aggregation's, or a pipeline update's: a text that opens an array) is
// measured before it is read: one whose value would not fit the query memory budget, counted
// as the engine counts it (as given and parsed), is refused without being parsed.
Result<void> pipeline_text_fits(const Engine& engine, std::string_view text, bool update) {
  // An update is either an object or a pipeline, and only the pipeline is measured. For `
  // [{"a":1}]` the first non-blank character is at 2 and is `[`, so the text is measured;
  // `{"a":1}` returns at once. A blank text passes here too and is left to the parser.
  if (update) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '[') return {};
  }
  // The measure is fed the text itself and no `JsonValue` is built, so an oversized pipeline is
  // refused before its parsed form takes up memory.
  JsonTextMeasure measure;
  measure.feed(text);
  // This budget is local and starts empty on each call. It serves as a test of this one text
  // against the engine's limit, and nothing stays charged after the return.
  MemoryBudget budget(engine.query_memory_bytes());
  // The doubling counts the pipeline once as given and once parsed: a measure of 40 MB is charged
  // as 80 MB. The product must saturate, because a wrapped one could come out small and pass.
  return budget.charge_or_fail(saturating_mul(measure.bytes(), 2), "the pipeline");
}

// Refuses a pipeline text too large for the budget from the calling function.
#define TALVO_PIPELINE_FITS(engine, text, update)                    \
  if (auto fits = pipeline_text_fits(engine, text, update); !fits) { \
    return fail(std::move(fits.error()));                            \
  }

// Reads a JSON text argument or returns its error from the calling function.
#define TALVO_JSON(var, text)                              \
  auto var##_or = read_argument(text);                     \
  if (!var##_or) return fail(std::move(var##_or.error())); \
  JsonValue& var = *var##_or

// The steps run from the cheapest to undo: the key is loaded first, so a key file that cannot be
// read ends the opening before `Engine::open` is given the folder. An empty `key_file` leaves the
// key null.
Result<Database> Database::open(const std::string& folder, const Options& options) {
  EncryptionKeyPtr key;
  if (!options.key_file.empty()) {
    auto loaded = EncryptionKey::load(options.key_file);
    if (!loaded) return fail(std::move(loaded.error()));
    key = std::move(*loaded);
  }
  EngineOptions engine_options;
  engine_options.extract_program = options.extract_program;
  auto engine = Engine::open(fs::Path(folder), std::move(key), engine_options);
  if (!engine) return fail(std::move(engine.error()));
  // Set before the handle exists, so no command sent through it runs under another limit. Without
  // the option the engine keeps the limit it opened with.
  if (options.query_memory_bytes) (*engine)->set_query_memory_bytes(*options.query_memory_bytes);
  return Database(std::move(*engine));
}

Result<Database> Database::open(const std::string& folder) { return open(folder, Options{}); }

Database::Database(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

// Drops only this handle's share. Each `Transaction` holds its own, so the engine lives on until
// the last of them is gone, and an open transaction can still be used after this. Closing twice is
// harmless.
void Database::close() { engine_.reset(); }

// ---- Collections

Result<void> Database::create_collection(std::string_view name) {
  TALVO_ENGINE(e);
  return e.create_collection(name);
}

Result<void> Database::drop_collection(std::string_view name) {
  TALVO_ENGINE(e);
  return e.drop_collection(name);
}

Result<std::vector<std::string>> Database::list_collections() {
  TALVO_ENGINE(e);
  return e.list_collections();
}

// ---- Documents

Result<uint64_t> Database::insert(std::string_view collection, std::string_view document) {
  // The engine is looked up before the text is read, here and in the other commands, so a closed
  // handle reports that it is closed even when the JSON is bad as well.
  TALVO_ENGINE(e);
  TALVO_JSON(doc, document);
  return e.insert(collection, std::move(doc));
}

Result<std::vector<uint64_t>> Database::insert_many(std::string_view collection,
                                                    const std::vector<std::string>& documents) {
  TALVO_ENGINE(e);
  // These views point into the caller's strings, which must stay unchanged until the call returns.
  // Unlike `insert`, the texts go to the engine unparsed and do not pass through `read_argument`,
  // so their checks are the engine's.
  std::vector<std::string_view> texts(documents.begin(), documents.end());
  return e.insert_many_text(collection, texts);
}

namespace {

// The engine's find options of a caller's: it reads them from a request object, as a find
// command carries them.
Result<::talvo::FindOptions> engine_find_options(const Database::FindOptions& options) {
  JsonValue request = JsonValue::object();
  // An empty text means no sort and leaves the key out of the request. It must not reach the
  // parser, since an empty text is not valid JSON.
  if (!options.sort.empty()) {
    TALVO_JSON(sort, options.sort);
    // Valid JSON of another kind, such as `["a"]` or `1`, is refused here with a message that
    // shows the expected shape.
    if (!sort.is_object()) {
      return fail(EngineError::InvalidQuery{"sort must be an object such as {\"field\": 1}"});
    }
    request.as_object().set("sort", std::move(sort));
  }
  // A skip of 0 is the same as none and is left out. The limit is optional instead, so a limit of
  // 0 is still passed on and stays distinct from no limit.
  if (options.skip != 0) request.as_object().set("skip", JsonValue(options.skip));
  if (options.limit) request.as_object().set("limit", JsonValue(*options.limit));
  return ::talvo::FindOptions::from_json(request);
}

}  // namespace

Result<std::vector<std::string>> Database::find(std::string_view collection,
                                                std::string_view filter,
                                                const FindOptions& options) {
  TALVO_ENGINE(e);
  TALVO_JSON(query, filter);
  auto find_options = engine_find_options(options);
  // Bad options end the call before the engine runs the query.
  if (!find_options) return fail(std::move(find_options.error()));
  return texts_of(e.find(collection, query, *find_options));
}

Result<std::vector<std::string>> Database::find(std::string_view collection,
                                                std::string_view filter) {
  return find(collection, filter, FindOptions{});
}

// There are three outcomes: an error, success with an empty optional when no document matches, and
// success with the document's text. Callers must test both layers.
Result<std::optional<std::string>> Database::find_one(std::string_view collection,
                                                      std::string_view filter) {
  TALVO_ENGINE(e);
  TALVO_JSON(query, filter);
  auto found = e.find_one(collection, query);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<std::string>();
  // Writing the text can run out of memory after the engine has succeeded. The guard is the one in
  // `texts_of`, repeated because this path writes a single document.
  try {
    return std::optional<std::string>(to_json_compact(**found));
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
}

Result<uint64_t> Database::count(std::string_view collection, std::string_view filter) {
  TALVO_ENGINE(e);
  TALVO_JSON(query, filter);
  return e.count(collection, query);
}

Result<uint64_t> Database::update(std::string_view collection, std::string_view filter,
                                  std::string_view update) {
  TALVO_ENGINE(e);
  // Must stand before `change` is parsed, or the memory it guards would already be spent. It also
  // comes before the filter, so an oversized pipeline is reported even when the filter is
  // malformed.
  TALVO_PIPELINE_FITS(e, update, true);
  TALVO_JSON(query, filter);
  TALVO_JSON(change, update);
  return e.update(collection, query, change);
}

Result<uint64_t> Database::update_one(std::string_view collection, std::string_view filter,
                                      std::string_view update) {
  TALVO_ENGINE(e);
  TALVO_PIPELINE_FITS(e, update, true);
  TALVO_JSON(query, filter);
  TALVO_JSON(change, update);
  return e.update_one(collection, query, change);
}

Result<uint64_t> Database::remove(std::string_view collection, std::string_view filter) {
  TALVO_ENGINE(e);
  TALVO_JSON(query, filter);
  // The last argument tells the two removals apart: `remove` passes false, `remove_one` passes
  // true to stop at one document.
  return e.remove(collection, query, false);
}

Result<uint64_t> Database::remove_one(std::string_view collection, std::string_view filter) {
  TALVO_ENGINE(e);
  TALVO_JSON(query, filter);
  return e.remove(collection, query, true);
}

// ---- Indexes

Result<void> Database::create_index(std::string_view collection, std::string_view field) {
  TALVO_ENGINE(e);
  return e.create_index(collection, field);
}

Result<void> Database::create_unique_index(std::string_view collection, std::string_view field) {
  TALVO_ENGINE(e);
  return e.create_unique_index(collection, field);
}

Result<std::string> Database::create_composite_index(std::string_view collection,
                                                     std::vector<std::string> fields) {
  TALVO_ENGINE(e);
  return e.create_composite_index(collection, std::move(fields));
}

Result<void> Database::create_text_index(std::string_view collection,
                                         std::vector<std::string> fields) {
  TALVO_ENGINE(e);
  return e.create_text_index(collection, std::move(fields));
}

Result<void> Database::create_vector_index(std::string_view collection, std::string_view field,
                                           uint64_t dimension, std::string_view metric) {
  TALVO_ENGINE(e);
  // The metric name is resolved here, because the engine takes the enumerated value. An unknown
  // name fails with the accepted ones listed, before the engine sees the collection or field.
  const auto m = vector_metric_from_name(metric);
  if (!m) {
    return fail(EngineError::InvalidQuery{"unknown vector metric '" + std::string(metric) +
                                          "' (use " + std::string(kVectorMetricNames) + ")"});
  }
  return e.create_vector_index(collection, field, dimension, *m);
}

Result<void> Database::drop_index(std::string_view collection, std::string_view index_name) {
  TALVO_ENGINE(e);
  return e.drop_index(collection, index_name);
}

Result<std::vector<Database::IndexDescription>> Database::list_indexes(
    std::string_view collection) {
  TALVO_ENGINE(e);
  auto list = e.list_indexes(collection);
  if (!list) return fail(std::move(list.error()));
  std::vector<IndexDescription> out;
  out.reserve(list->size());
  for (IndexInfo& info : *list) {
    // The members are filled by position, so this order must follow the declaration of
    // `IndexDescription`. The moves leave `list` emptied of its strings, and it is not read again.
    out.push_back({std::move(info.name), std::move(info.index_type), std::move(info.fields)});
  }
  return out;
}

// ---- Search and aggregation

Result<std::vector<std::string>> Database::text_search(std::string_view collection,
                                                       std::string_view query, uint64_t limit) {
  TALVO_ENGINE(e);
  return texts_of(e.text_search(collection, query, limit));
}

Result<std::vector<std::string>> Database::vector_search(std::string_view collection,
                                                         std::string_view field,
                                                         std::span<const float> query,
                                                         uint64_t limit) {
  TALVO_ENGINE(e);
  return texts_of(e.vector_search(collection, field, query, limit));
}

Result<std::vector<std::string>> Database::aggregate(std::string_view collection,
                                                     std::string_view pipeline) {
  TALVO_ENGINE(e);
  // With `update` false the text is measured whatever it opens with, whereas an update given as an
  // object skips the measure.
  TALVO_PIPELINE_FITS(e, pipeline, false);
  TALVO_JSON(stages, pipeline);
  return texts_of(e.aggregate(collection, stages));
}

// ---- Objects

Result<void> Database::create_bucket(std::string_view bucket) {
  TALVO_ENGINE(e);
  return e.blob_store()->create_bucket(bucket);
}

Result<void> Database::put_object(std::string_view bucket, std::string_view key,
                                  std::string_view data, std::string_view content_type) {
  TALVO_ENGINE(e);
  // The returned metadata is checked only for an error and then dropped; the caller learns just
  // that the object was stored.
  auto meta = blob_put_object(*e.blob_store(), e.fts_pool(), bucket, key, data, content_type, {});
  if (!meta) return fail(std::move(meta.error()));
  return {};
}

Result<std::string> Database::get_object(std::string_view bucket, std::string_view key) {
  TALVO_ENGINE(e);
  auto object = e.blob_store()->read_object(bucket, key);
  if (!object) return fail(std::move(object.error()));
  // The read gives a pair and only its second part, the data, is handed out. The move avoids a
  // second copy of what may be a large object.
  return std::move(object->second);
}

Result<void> Database::delete_object(std::string_view bucket, std::string_view key) {
  TALVO_ENGINE(e);
  return blob_delete_object(*e.blob_store(), e.fts_pool(), bucket, key);
}

Result<std::vector<std::string>> Database::search_objects(std::string_view bucket,
                                                          std::string_view query, uint64_t limit) {
  TALVO_ENGINE(e);
  // An empty bucket name is turned into no bucket at all, so the search is then not tied to one.
  return texts_of(blob_search(*e.blob_search_index(),
                              bucket.empty() ? std::nullopt : std::optional(bucket), query, limit));
}

// ---- Transactions and backup

Result<Database::Transaction> Database::begin_transaction() {
  TALVO_ENGINE(e);
  // The transaction gets its own share of the engine, which keeps its id usable and lets its
  // destructor roll back even after the `Database` is closed or destroyed.
  return Transaction(engine_, e.begin_transaction());
}

Result<Database::BackupInfo> Database::backup(const std::string& output) {
  TALVO_ENGINE(e);
  auto info = backup_to_tar_gz(e, fs::Path(output));
  if (!info) return fail(std::move(info.error()));
  return BackupInfo{std::move(info->path), info->size_bytes, info->collections};
}

Database::Transaction::Transaction(std::shared_ptr<Engine> engine, uint64_t id)
    : engine_(std::move(engine)), id_(id) {}
// Moving the shared pointer leaves the source's null, and that is what stops the source's
// destructor from rolling back the transaction now held here. The id is merely copied.
Database::Transaction::Transaction(Transaction&&) noexcept = default;

// Not defaulted, because the transaction this object already holds must be rolled back before its
// id is overwritten; afterwards nothing here could name it. The self-assignment test keeps an
// object from rolling back its own live transaction.
Database::Transaction& Database::Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    if (engine_) (void)engine_->rollback_transaction(id_);
    // Empties `other`, so its destructor skips the rollback of the transaction taken over.
    engine_ = std::move(other.engine_);
    id_ = other.id_;
  }
  return *this;
}

// A finished transaction's id names none: the rollback then does nothing.
Database::Transaction::~Transaction() {
  // A destructor has no way to report the result, so it is discarded; a caller who needs to know
  // calls `rollback`. A moved-from object has no engine and does nothing.
  if (engine_) (void)engine_->rollback_transaction(id_);
}

Result<std::vector<std::string>> Database::Transaction::find(std::string_view collection,
                                                             std::string_view filter,
                                                             const FindOptions& options) {
  TALVO_ENGINE(e);
  TALVO_JSON(query, filter);
  auto find_options = engine_find_options(options);
  if (!find_options) return fail(std::move(find_options.error()));
  // Takes the same path as `Database::find`, with the id added so that the engine runs the query
  // within this transaction.
  return texts_of(e.tx_find(id_, collection, query, *find_options));
}

Result<std::vector<std::string>> Database::Transaction::find(std::string_view collection,
                                                             std::string_view filter) {
  return find(collection, filter, FindOptions{});
}

Result<uint64_t> Database::Transaction::insert(std::string_view collection,
                                               std::string_view document) {
  TALVO_ENGINE(e);
  TALVO_JSON(doc, document);
  return e.tx_insert(id_, collection, std::move(doc));
}

Result<void> Database::Transaction::update(std::string_view collection, std::string_view filter,
                                           std::string_view update) {
  TALVO_ENGINE(e);
  TALVO_PIPELINE_FITS(e, update, true);
  TALVO_JSON(query, filter);
  TALVO_JSON(change, update);
  return e.tx_update(id_, collection, query, change);
}

Result<void> Database::Transaction::remove(std::string_view collection, std::string_view filter) {
  TALVO_ENGINE(e);
  TALVO_JSON(query, filter);
  return e.tx_delete(id_, collection, query);
}

Result<void> Database::Transaction::commit() {
  TALVO_ENGINE(e);
  // The handle keeps its engine and id whatever the outcome, so the destructor still calls the
  // rollback later, and further calls reach the engine with the same id.
  return e.commit_and_release_locks(id_);
}

Result<void> Database::Transaction::rollback() {
  TALVO_ENGINE(e);
  // The same engine call as in the destructor, but here its result goes back to the caller.
  return e.rollback_transaction(id_);
}

#undef TALVO_ENGINE
#undef TALVO_JSON

}  // namespace talvo
