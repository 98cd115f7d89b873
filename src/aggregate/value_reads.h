// ValueReads: the reads of a traversal stage ($graphLookup, $shortestPath): the documents of one
// foreign collection whose value at one path is one of a list of values, optionally narrowed by
// a restricting filter.
//
// When the reader says such a read is answered by an index, each call is one read of
// {"$and": [{"<path>": {"$in": values}}, restriction]} (just the $in without a restriction).
// Otherwise the first call reads the collection once (with the restriction as the filter) and
// files every document by its value at the path, and each call answers from that table: the
// documents the read would have returned, in the order it would have returned them (the order of
// the one read), as copies. A traversal then costs one pass plus what it finds, where a read per
// level would pass over the collection once per level.
//
// A ValueReads belongs to one stage run and is used on its thread; the reader and the restriction
// are borrowed for its life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "error.h"
#include "query/index_value.h"
#include "util/json.h"

namespace talvo {

class ValueReads {
 public:
  // `stage` names the stage in a budget error (a string with static storage).
  ValueReads(ForeignReader& reader, std::string collection, std::string path,
             const std::optional<JsonValue>& restriction, const char* stage);
  ValueReads(const ValueReads&) = delete;
  ValueReads& operator=(const ValueReads&) = delete;
  // Releases the table's charge.
  ~ValueReads();

  // The documents whose value at the path equals one of `values` under IndexValue equality (a
  // missing value matches nothing) and that pass the restriction. Fails with the reader's error
  // (a restriction that does not compile included), on the read that meets it, or with the
  // run's budget error when the table does not fit in it (the table is charged while it lives).
  Result<std::vector<JsonValue>> find(JsonValue::Array values);

  // The {"$in"} filter of a level read, ANDed with the restriction (the $in first).
  JsonValue level_filter(JsonValue::Array values) const;

 private:
  Result<void> load();

  ForeignReader& reader_;
  std::string collection_;
  std::string path_;
  const std::optional<JsonValue>& restriction_;
  const char* stage_;
  std::optional<bool> by_value_;
  bool loaded_ = false;
  uint64_t held_ = 0;  // charged to the reader's budget for the table
  // The one read, and per key the chain of the documents filed under it, in read order: from
  // `head` through `next_` to `tail`.
  struct Chain {
    uint32_t head;
    uint32_t tail;
  };
  std::vector<JsonValue> docs_;
  std::unordered_map<IndexValue, Chain, IndexValueHash> chains_;
  std::vector<uint32_t> next_;
};

}  // namespace talvo
