/*
 * Forwards a pipeline's foreign reads to the engine: PipelineContext reads live documents after
 * noting the collection's name, SnapshotContext goes through find_at_snapshot with its fixed id.
 * In both, the charged form differs only in passing on the caller's ReadCharge, and reads_by_value
 * shares one index test.
 */
#include "engine/pipeline_context.h"

#include "aggregate/stage_runner.h"
#include "engine/engine.h"
#include "engine/snapshot_read.h"

namespace talvo {

namespace {

// Whether the collection's find answers an $in on `path` from an index (the id route for "_id").
bool indexed_path(Engine& engine, std::string_view collection, std::string_view path) {
  if (path == "_id") return true;
  auto c = engine.get_or_open_collection(collection);
  // A bool has no room for the open error, so a failure counts as indexed; SnapshotContext::find
  // opens the collection again and returns the error if it persists.
  if (!c) return true;
  return (*c)->has_field_index(path);
}

}  // namespace

// The set compares string views directly, so a std::string is built only the first time a name is
// read.
Result<std::vector<JsonValue>> PipelineContext::find(std::string_view collection,
                                                     const JsonValue& filter) {
  // Recorded before the read: a read that fails half way still counts as one.
  if (reads_ != nullptr && !reads_->contains(collection)) reads_->emplace(collection);
  return engine_.find_matching(collection, filter);
}

Result<std::vector<JsonValue>> PipelineContext::find_charged(std::string_view collection,
                                                             const JsonValue& filter,
                                                             ReadCharge& charge) {
  if (reads_ != nullptr && !reads_->contains(collection)) reads_->emplace(collection);
  return engine_.find_matching(collection, filter, &charge);
}

bool PipelineContext::reads_by_value(std::string_view collection, std::string_view path) {
  return indexed_path(engine_, collection, path);
}

// Asks about the indexes the collection has now, not at the snapshot, because find_at_snapshot
// begins with a find on the live collection.
bool SnapshotContext::reads_by_value(std::string_view collection, std::string_view path) {
  return indexed_path(engine_, collection, path);
}

Result<std::vector<JsonValue>> SnapshotContext::find(std::string_view collection,
                                                     const JsonValue& filter) {
  return find_at_snapshot(engine_, snapshot_id_, collection, filter);
}

Result<std::vector<JsonValue>> SnapshotContext::find_charged(std::string_view collection,
                                                             const JsonValue& filter,
                                                             ReadCharge& charge) {
  return find_at_snapshot(engine_, snapshot_id_, collection, filter, &charge);
}

// Taking SnapshotContext rather than ForeignReader makes passing a live reader a compile error.
Result<std::vector<JsonValue>> run_stages_at_snapshot(const Pipeline& stages, size_t start,
                                                      std::vector<JsonValue> documents,
                                                      SnapshotContext& context,
                                                      uint64_t documents_charge) {
  return run_stages(stages, start, std::move(documents), context, documents_charge);
}

}  // namespace talvo
