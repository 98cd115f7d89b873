// The two readers a pipeline run reads foreign collections with: PipelineContext for a live run
// and SnapshotContext for a run as of a registered snapshot. The stage runner (aggregate layer)
// takes either one as its ForeignReader; they are the whole difference between the two runs.
//
// PipelineContext borrows the engine and, optionally, the caller's read set: before each read it
// adds the collection's name, then reads the current documents with Engine::find_matching. The
// caller owns the set for the run, creates it before and reads it after; the run uses it on its
// own thread only, so it takes no lock. SnapshotContext borrows the engine and holds the id of a
// snapshot the caller registered and keeps registered for the run; it reads with find_at_snapshot
// and records nothing. Both find {"<path>": {"$in": [...]}} through an index when the collection
// has a field index on exactly that path, or the path is "_id".
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "aggregate/pipeline.h"
#include "error.h"
#include "util/json.h"

namespace talvo {

class Engine;

// The names of the collections a live run read.
using ReadSet = std::set<std::string, std::less<>>;

class PipelineContext final : public ForeignReader {
 public:
  // `reads` may be null: the run then records nothing.
  PipelineContext(Engine& engine, ReadSet* reads) : engine_(engine), reads_(reads) {}

  Result<std::vector<JsonValue>> find(std::string_view collection,
                                      const JsonValue& filter) override;
  Result<std::vector<JsonValue>> find_charged(std::string_view collection, const JsonValue& filter,
                                              ReadCharge& charge) override;
  bool reads_by_value(std::string_view collection, std::string_view path) override;

 private:
  Engine& engine_;
  ReadSet* reads_;
};

class SnapshotContext final : public ForeignReader {
 public:
  SnapshotContext(Engine& engine, uint64_t snapshot_id)
      : engine_(engine), snapshot_id_(snapshot_id) {}

  uint64_t snapshot_id() const { return snapshot_id_; }

  Result<std::vector<JsonValue>> find(std::string_view collection,
                                      const JsonValue& filter) override;
  Result<std::vector<JsonValue>> find_charged(std::string_view collection, const JsonValue& filter,
                                              ReadCharge& charge) override;
  bool reads_by_value(std::string_view collection, std::string_view path) override;

 private:
  Engine& engine_;
  uint64_t snapshot_id_;
};

// The run as of the context's snapshot: run_stages with the snapshot reader. Every foreign read
// sees its collection as the snapshot did; fails with SnapshotExpired when the snapshot is gone.
Result<std::vector<JsonValue>> run_stages_at_snapshot(const Pipeline& stages, size_t start,
                                                      std::vector<JsonValue> documents,
                                                      SnapshotContext& context,
                                                      uint64_t documents_charge = 0);

}  // namespace talvo
