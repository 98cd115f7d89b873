// The $shortestPath stage: its options (ShortestPathSpec, parse_shortest_path_spec) and its
// executor, Dijkstra's search over an edge collection for each input document.
//
// Each edge document links the node at its edgeFrom path to the node at its edgeTo path (and
// back, when undirected) and costs the number at its weight path, or 1. Nodes are IndexValue
// keys, so 1 and 1.0 are one node. Edges are loaded lazily, once per node and input document,
// and in batches: the node being expanded takes up to 63 other queued nodes whose edges are not
// loaded yet into the same "$in" read (two reads when undirected), so a search issues about one
// read per 64 nodes settled rather than one per node. Without an index on the path read, the
// stage run reads the edge collection once per direction and answers every batch from a table of
// it (aggregate/value_reads.h), with the same edges in the same order.
//
// The queue is a binary heap in a std::vector ordered by (cost, sequence number), so the order
// of expansion is fixed by the data alone. A batch takes the expanded node and then the queued,
// unloaded, unsettled nodes in the order the queue would give them next, so which nodes share a
// read, and so which edge with a bad weight is met first, are fixed by the data alone too.
//
// The executor keeps no state between calls and runs on the caller's thread; its options are only
// read and may be shared between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "aggregate/stage_limits.h"
#include "error.h"
#include "query/expr.h"
#include "util/json.h"

namespace talvo {

struct ShortestPathSpec {
  std::optional<JsonValue> restrict_search_with_match;  // a filter that compiled, as written
  std::optional<double> max_cost;                       // finite, zero or more
  std::string from;                                     // the edge collection
  Expr source;                                          // the start node
  Expr target;                                          // the end node
  std::string edge_from;                                // an edge's start node
  std::string edge_to;                                  // an edge's end node
  std::optional<std::string> weight;                    // an edge's cost; none: each costs 1
  bool undirected = false;
  std::string as;                         // receives the path
  std::optional<std::string> cost_field;  // receives the path's cost
};

// The named member of the $shortestPath options when it is a string. Fails with InvalidPipeline
// "$shortestPath requires '<option>' string" when it is missing or of another kind.
Result<std::string> shortest_path_required_string(const JsonObject& options,
                                                  std::string_view option);

// Reads, in this order: "$shortestPath must be an object"; restrictSearchWithMatch through
// compile_filter (its InvalidQuery error unchanged); "$shortestPath maxCost must be a
// non-negative number" (a finite number not below zero; -0 is zero); from; "$shortestPath
// requires 'source'" and "$shortestPath requires 'target'" with their expressions' errors;
// edgeFrom and edgeTo; weight when a string; undirected when a boolean (false otherwise); as;
// costField when a string.
Result<ShortestPathSpec> parse_shortest_path_spec(const JsonValue& options);

// The most nodes whose edges one read loads.
inline constexpr size_t kShortestPathBatch = 64;

// Runs the stage over `docs` (taken over): one output document per input document, in order.
// An object gets the member `as` (a literal name) set to the edge documents of the cheapest path
// from the source node to the target node, source first, as the reads returned them; empty when
// there is none, when source and target are one node, or when the source or the target is null
// (no read is made then). `cost_field`, when set, gets the path's cost as a float (0.0 when
// source and target are one node), or null when no path was found or its cost overflowed. A
// node costing more than `max_cost` is not expanded. Any other input passes unchanged.
//
// Fails, with nothing returned, with the reader's error, or with InvalidPipeline:
// "$shortestPath: edge has no numeric '<weight>' weight: <edge as compact JSON>" for a loaded
// edge whose weight is missing or not a finite number; "$shortestPath: negative or non-finite
// weight <w> — Dijkstra requires non-negative weights" for one below zero (-0 is zero); and
// "$shortestPath settled more than 500000 nodes — bound the search with maxCost or
// restrictSearchWithMatch".
Result<std::vector<JsonValue>> exec_shortest_path(std::vector<JsonValue> docs,
                                                  const ShortestPathSpec& spec,
                                                  ForeignReader& reader);

}  // namespace talvo
