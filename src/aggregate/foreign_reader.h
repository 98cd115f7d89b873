// ForeignReader: how a stage reads documents of another collection ($graphLookup's foreign
// collection, $shortestPath's edge collection).
//
// The aggregate layer sits below the engine, so a stage cannot call the engine's find itself:
// whoever runs the pipeline hands the stage a reader. A live run's reader adds the collection's
// name to the run's read set before each read and then reads the current documents; a run at a
// snapshot reads the documents as of that snapshot and records nothing. The stage neither knows
// nor cares which one it has.
//
// The reader is also the run's context beside the documents: it lends the run's memory budget
// (util/memory_budget.h) to every stage, unlimited until the run sets one with use_budget.
//
// A reader belongs to the run that made it and is used by one stage at a time, on the thread
// that runs the pipeline; it need not be safe for concurrent use. It is not copied: stages take
// it by reference for the length of one call.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "error.h"
#include "util/json.h"
#include "util/memory_budget.h"

namespace talvo {

class ForeignReader {
 public:
  ForeignReader() = default;
  ForeignReader(const ForeignReader&) = delete;
  ForeignReader& operator=(const ForeignReader&) = delete;
  virtual ~ForeignReader() = default;

  // The documents of `collection` that match the filter document `filter`, whole ("_id" and
  // "_version" included), in the order the collection's find returns them. Fails with the error
  // of opening the collection or of the find (an InvalidQuery error when the filter does not
  // compile; a snapshot that is gone for a run at a snapshot); the caller passes it on.
  virtual Result<std::vector<JsonValue>> find(std::string_view collection,
                                              const JsonValue& filter) = 0;

  // `find` with the documents charged to `charge` (a charge on this run's budget, naming the
  // stage that reads): a reader over a collection charges while it reads and stops with the
  // budget's error once the read passes it; this default, for readers over data already in
  // memory, charges what `find` returned. The documents carry the charge to the caller.
  virtual Result<std::vector<JsonValue>> find_charged(std::string_view collection,
                                                      const JsonValue& filter, ReadCharge& charge) {
    auto found = find(collection, filter);
    if (!found) return found;
    for (const JsonValue& doc : *found) {
      if (!charge.charge(doc)) return fail(charge.budget().error());
    }
    return found;
  }

  // Whether a read of {"<path>": {"$in": [...]}} on `collection` costs about what it returns (an
  // index answers it) rather than a pass over the whole collection. The traversal stages read
  // level by level only when it does; otherwise they read the collection once per stage run and
  // file it by that path themselves. The default suits readers over small in-memory data, which
  // answer such reads directly. Never fails: a collection that cannot be opened answers true, so
  // that the read itself reports the error.
  virtual bool reads_by_value(std::string_view collection, std::string_view path) {
    (void)collection;
    (void)path;
    return true;
  }

  // The run's memory budget.
  MemoryBudget& budget() { return *budget_; }
  // Lends `budget` (which must outlive the run) to the stages from now on.
  void use_budget(MemoryBudget& budget) { budget_ = &budget; }

 private:
  MemoryBudget unlimited_{UINT64_MAX};
  MemoryBudget* budget_ = &unlimited_;
};

}  // namespace talvo
