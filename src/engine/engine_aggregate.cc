// Aggregation through the engine: the live run checked against a snapshot registered before it,
// the run as of that snapshot, and the `$out` write.
#include <utility>
#include <variant>

#include "aggregate/aggregate_entry.h"
#include "aggregate/pipeline.h"
#include "aggregate/stage_runner.h"
#include "engine/engine.h"
#include "engine/out_of_memory.h"
#include "engine/pipeline_context.h"
#include "engine/snapshot_read.h"

namespace talvo {
namespace {

using Docs = std::vector<JsonValue>;

// One registration of a snapshot, released when this goes, on every path.
class SnapshotRegistration {
 public:
  explicit SnapshotRegistration(Engine& engine) : registry_(*engine.snapshot_registry()) {
    // Exclusive for the registration alone: it waits for the writes under way, and the writes
    // that start meanwhile wait for it, so the snapshot falls between two writes.
    std::unique_lock gate(engine.write_gate());
    id_ = registry_.snapshot_register();
  }
  SnapshotRegistration(const SnapshotRegistration&) = delete;
  SnapshotRegistration& operator=(const SnapshotRegistration&) = delete;
  ~SnapshotRegistration() { registry_.snapshot_release(id_); }

  uint64_t id() const { return id_; }

 private:
  SnapshotRegistry& registry_;
  uint64_t id_ = 0;
};

// The memory budget of one run. The parsed pipeline keeps copies of its values (a literal may be
// megabytes) for as long as the run goes, so every budget counts them from the start.
class RunBudget : public MemoryBudget {
 public:
  RunBudget(Engine& engine, uint64_t pipeline_bytes) : MemoryBudget(engine.query_memory_bytes()) {
    charge(pipeline_bytes, "the pipeline");
  }
};

bool ends_in_out(const Pipeline& p) { return !p.empty() && p.back().kind() == StageKind::Out; }

// The filter a leading $match hands the collection read, and the stage the run starts at.
std::pair<JsonValue, size_t> leading_filter(const Pipeline& p) {
  if (!p.empty() && p.front().kind() == StageKind::Match) {
    return {std::get<MatchStage>(p.front().payload).filter, 1};
  }
  return {JsonValue::object(), 0};
}

// The live run: the aggregate entry over the open collection, with every route it has, recording
// each foreign collection read in `reads`.
Result<Docs> run_live(Engine& engine, std::string_view name, const Pipeline& p,
                      uint64_t pipeline_bytes, ReadSet& reads) {
  auto c = engine.get_or_open_collection(name);
  if (!c) return std::unexpected(c.error());
  PipelineContext context(engine, &reads);
  RunBudget budget(engine, pipeline_bytes);
  context.use_budget(budget);
  return aggregate_collection(**c, p, context);
}

// The stages of `p` over `name` as of the snapshot. While the collection has no change after the
// snapshot its current documents are the snapshot's, so the run takes the live run's routes, its
// indexes included, reading foreign collections as of the snapshot; every write saves its
// pre-image before the change is visible, so a collection still unchanged after the run was read
// as the snapshot saw it. Otherwise, or when the collection changed during that run, the
// collection is read as the snapshot saw it and the stages run on that.
Result<Docs> stages_at_snapshot(Engine& engine, std::string_view name, const Pipeline& p,
                                uint64_t pipeline_bytes, uint64_t snapshot_id) {
  const SnapshotRegistry& registry = *engine.snapshot_registry();
  if (registry.snapshot_deadline(snapshot_id) &&
      !registry.snapshot_collection_changed(name, snapshot_id)) {
    auto c = engine.get_or_open_collection(name);
    if (!c) return std::unexpected(c.error());
    RunBudget budget(engine, pipeline_bytes);
    SnapshotContext context(engine, snapshot_id);
    context.use_budget(budget);
    auto out = aggregate_collection(**c, p, context);
    if (!registry.snapshot_collection_changed(name, snapshot_id)) return out;
  }
  // Its own budget: the live run's documents are gone by now.
  RunBudget budget(engine, pipeline_bytes);
  auto [filter, start] = leading_filter(p);
  // The leading $match goes into the read: it tests each document as the snapshot saw it, so
  // the documents are those the stage would keep from the whole collection, in the order the
  // live run's find gives them.
  // Charged as the live run's read is, under the name of the stage that takes the documents.
  ReadCharge read(budget, start < p.size() ? stage_name(p[start].kind())
                          : start > 0      ? "$match"
                                           : "the pipeline");
  auto docs = find_at_snapshot(engine, snapshot_id, name, filter, &read);
  if (!docs) return docs;
  SnapshotContext context(engine, snapshot_id);
  context.use_budget(budget);
  return run_stages_at_snapshot(p, start, std::move(*docs), context, read.charged());
}

Result<Docs> run_at_snapshot(Engine& engine, std::string_view name, const Pipeline& p,
                             uint64_t pipeline_bytes, uint64_t snapshot_id) {
  // A target no collection may take is refused before the run, also when the run gives nothing
  // to write.
  if (ends_in_out(p)) {
    const std::string& target = std::get<OutStage>(p.back().payload).collection;
    if (auto r = check_collection_name(engine.data_dir(), target); !r) {
      return std::unexpected(r.error());
    }
  }
  auto out = stages_at_snapshot(engine, name, p, pipeline_bytes, snapshot_id);
  if (!out || !ends_in_out(p)) return out;

  const std::string& target = std::get<OutStage>(p.back().payload).collection;
  for (const JsonValue& doc : *out) {
    JsonValue copy = doc;
    if (JsonValue::Object* o = copy.if_object()) {
      o->erase("_id");
      o->erase("_version");
    }
    if (auto id = engine.insert(target, std::move(copy)); !id) return std::unexpected(id.error());
  }
  return out;
}

// What `pipeline` holds through a run, about: the value as given (the caller's, in this process
// all the same) and its parsed copy. Fails with the budget's error, before anything is parsed,
// when that alone goes past the budget.
Result<uint64_t> pipeline_bytes_within(Engine& engine, const JsonValue& pipeline) {
  const uint64_t bytes = 2 * approx_json_bytes(pipeline);
  MemoryBudget budget(engine.query_memory_bytes());
  if (!budget.charge(bytes, "the pipeline")) return std::unexpected(budget.error());
  return bytes;
}

}  // namespace

Result<Docs> Engine::aggregate(std::string_view name, const JsonValue& pipeline) {
  return catch_out_of_memory("aggregate", [&] { return aggregate_guarded(name, pipeline); });
}

Result<Docs> Engine::aggregate_guarded(std::string_view name, const JsonValue& pipeline) {
  auto pipeline_bytes = pipeline_bytes_within(*this, pipeline);
  if (!pipeline_bytes) return std::unexpected(pipeline_bytes.error());
  auto parsed = parse_pipeline(pipeline);
  if (!parsed) return std::unexpected(parsed.error());
  SnapshotRegistration snapshot(*this);

  if (!ends_in_out(*parsed)) {
    ReadSet reads{std::string(name)};
    auto live = run_live(*this, name, *parsed, *pipeline_bytes, reads);
    if (!live) return live;
    if (aggregate_seam_) aggregate_seam_();
    bool changed = false;
    for (const std::string& read : reads) {
      if (snapshot_registry_->snapshot_collection_changed(read, snapshot.id())) {
        changed = true;
        break;
      }
    }
    if (!changed) return live;
  }
  snapshot_aggregation_runs_.fetch_add(1, std::memory_order_relaxed);
  return run_at_snapshot(*this, name, *parsed, *pipeline_bytes, snapshot.id());
}

Result<Docs> Engine::aggregate_at_snapshot(std::string_view name, const JsonValue& pipeline,
                                           uint64_t snapshot_id) {
  return catch_out_of_memory("aggregate", [&]() -> Result<Docs> {
    auto pipeline_bytes = pipeline_bytes_within(*this, pipeline);
    if (!pipeline_bytes) return std::unexpected(pipeline_bytes.error());
    auto parsed = parse_pipeline(pipeline);
    if (!parsed) return std::unexpected(parsed.error());
    snapshot_aggregation_runs_.fetch_add(1, std::memory_order_relaxed);
    return run_at_snapshot(*this, name, *parsed, *pipeline_bytes, snapshot_id);
  });
}

}  // namespace talvo
