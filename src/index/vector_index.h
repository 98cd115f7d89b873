// VectorIndex: nearest-neighbour search over one field of a collection's documents.
//
// The index keeps every indexed document's vector in memory (VectorStore, one contiguous float
// array so distance loops run over plain memory) and, once it holds `graph_threshold` vectors,
// a hierarchical navigable small-world graph (HnswGraph) for approximate search. Below that size,
// and whenever no graph exists, searches are exact scans. Nothing of it is written to disk.
//
// Ownership and concurrency: the collection owns its vector indexes and guards them with one
// reader-writer lock; nothing here locks. `insert_doc`, `remove` and `hnsw_rebuild` need
// exclusive access. `search`, `exact_search`, `hnsw_descend`, `hnsw_search_layer` and the
// distance functions only read the index and may run on many threads at once: their scratch
// space (visited marks, candidate heaps) and the random generator of the level draws belong to
// the calling thread.
//
// Distances are 32-bit float arithmetic; a smaller distance is nearer for every metric. Every
// ordering of distances here puts NaN after all numbers, so heaps and sorts stay well defined
// when a vector holds infinities.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "util/json.h"

namespace talvo {

// The distance kind of a vector index; the byte value is fixed.
enum class VectorMetric : uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

// The catalogue name: "cosine", "euclidean" or "dotproduct".
std::string_view vector_metric_name(VectorMetric metric);
// The metric a caller names, in the library and the shell alike: "cosine", "euclidean" and
// "dot_product", which is also spelt "dotproduct" (the catalogue name) and "dot". Nothing for
// any other text: a misspelt metric must not build an index that measures another way.
std::optional<VectorMetric> vector_metric_from_name(std::string_view name);
// The names to suggest when `vector_metric_from_name` refuses one.
inline constexpr std::string_view kVectorMetricNames = "cosine, euclidean or dot_product";

// Every document's vector, keyed by document id, all of one dimension. The vectors live in one
// float array, a row per slot: a 16-byte header (the document id and a live mark) then the
// floats, so checking that a slot still holds a document touches the same memory as reading its
// vector. A removed vector's slot is reused by a later one. Iteration goes in slot order.
class VectorStore {
 public:
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  explicit VectorStore(size_t dimension = 0) : dim_(dimension), stride_(dimension + kHeader) {}

  size_t dimension() const { return dim_; }
  size_t size() const { return slot_of_.size(); }
  bool empty() const { return slot_of_.empty(); }
  bool contains(uint64_t id) const { return slot_of_.contains(id); }

  // The id's vector, or nothing.
  std::optional<std::span<const float>> find(uint64_t id) const;
  // The id's slot, or kNoSlot.
  uint32_t slot_of(uint64_t id) const;
  // True when `slot` currently holds the vector of `id` (any slot number is accepted).
  bool slot_holds(uint32_t slot, uint64_t id) const {
    if (slot >= slot_count()) return false;
    const float* row = slot_row(slot);
    uint64_t held;
    uint32_t live;
    std::memcpy(&held, row, sizeof held);
    std::memcpy(&live, row + 2, sizeof live);
    return live != 0 && held == id;
  }
  // The floats of a slot. Precondition: slot < slot_count().
  const float* slot_data(uint32_t slot) const { return slot_row(slot) + kHeader; }
  // The whole row of a slot (header and floats), `row_floats()` long. Precondition: slot <
  // slot_count().
  const float* slot_row(uint32_t slot) const { return data_.data() + size_t{slot} * stride_; }
  size_t row_floats() const { return stride_; }
  size_t slot_count() const { return data_.empty() ? 0 : data_.size() / stride_; }

  // Stores `v` under `id`, replacing an earlier vector in place. Precondition:
  // v.size() == dimension().
  void put(uint64_t id, std::span<const float> v);
  // Removes the id's vector; false when there was none.
  bool erase(uint64_t id);

  // Calls f(id, std::span<const float>) for every vector, in slot order.
  template <class F>
  void for_each(F&& f) const {
    const size_t n = slot_count();
    for (size_t s = 0; s < n; ++s) {
      const float* row = data_.data() + s * stride_;
      uint64_t id;
      uint32_t live;
      std::memcpy(&id, row, sizeof id);
      std::memcpy(&live, row + 2, sizeof live);
      if (live != 0) f(id, std::span<const float>(row + kHeader, dim_));
    }
  }

 private:
  static constexpr size_t kHeader = 4;  // floats: id (8 bytes), live mark (4), padding (4)
  void set_header(uint32_t slot, uint64_t id, uint32_t live);

  size_t dim_;
  size_t stride_;
  std::vector<float> data_;
  std::vector<uint32_t> free_;
  std::unordered_map<uint64_t, uint32_t> slot_of_;
};

// One graph node: a document id and one neighbour list per layer 0 ... level (nearest first
// after pruning). A deleted node has no lists. `slot` remembers where the document's vector was
// when the node was made; it is only a shortcut and is checked before use.
struct HnswNode {
  uint64_t doc_id = 0;
  uint32_t slot = VectorStore::kNoSlot;
  std::vector<std::vector<uint32_t>> layers;
};

struct HnswGraph {
  std::optional<uint32_t> entry;
  // Every node added since the graph was built, deleted ones included; node indices fit 32 bits.
  std::vector<HnswNode> nodes;
  // The current node of each document. A search result walk reports a node only when node_of
  // maps its document to that very node: an updated document's older nodes can still be reached
  // through links that were never removed.
  std::unordered_map<uint64_t, uint32_t> node_of;
  uint64_t max_level = 0;
  uint64_t m = 16;
  uint64_t m0 = 32;
  uint64_t ef_construction = 200;
  double level_mult = 0.36067376022224085;
  uint64_t deleted = 0;  // nodes deleted since the build
};

// A (distance, node index) pair of a graph search.
struct HnswCandidate {
  float distance;
  uint32_t node;
};

// A search result: a document id and its distance from the query.
struct VectorMatch {
  uint64_t id;
  float distance;
  bool operator==(const VectorMatch&) const = default;
};

struct VectorIndex {
  static constexpr uint64_t kGraphThreshold = 1000;
  static constexpr uint64_t kM = 16;
  static constexpr uint64_t kM0 = 32;
  static constexpr uint64_t kEfConstruction = 200;
  static constexpr double kLevelMult = 0.36067376022224085;  // 1 / ln 16
  static constexpr uint64_t kSearchEf = 50;                  // least ef of a graph search

  VectorIndex(std::string field_path, uint64_t dim, VectorMetric vector_metric)
      : field(std::move(field_path)), vectors(dim), dimension(dim), metric(vector_metric) {}

  std::optional<HnswGraph> graph;
  std::string field;
  VectorStore vectors;
  uint64_t dimension;
  uint64_t graph_threshold = kGraphThreshold;
  uint64_t m = kM;
  uint64_t m0 = kM0;
  uint64_t ef_construction = kEfConstruction;
  double level_mult = kLevelMult;
  VectorMetric metric;

  // Indexes the vector found at `field` (a dotted path through nested objects) of `doc`. A
  // document without a usable vector (missing path, not an array, an element that is not a
  // finite number) is left out and the call succeeds. Fails with EngineError::InvalidQuery
  // "vector dimension mismatch: expected {dimension}, got {length}", changing nothing, when the
  // array has another length. Builds the graph when the count reaches `graph_threshold`; while
  // a graph exists, every stored vector is added to it.
  Result<void> insert_doc(uint64_t id, const JsonValue& doc);

  // Forgets the id's vector and graph node (nothing when absent). Rebuilds the graph when more
  // than a fifth of its nodes are deleted and drops it below graph_threshold / 2 vectors.
  void remove(uint64_t id);

  // The k nearest documents, nearest first: an exact scan below `graph_threshold` vectors or
  // without a graph (equal distances by id), else a graph search with ef = max(k, 50) (equal
  // distances by node index), each document at most once.
  // Precondition: query.size() == dimension (the caller refuses other queries); a query of
  // another length finds nothing.
  std::vector<VectorMatch> search(std::span<const float> query, uint64_t k) const;
};

// Exact k nearest of `vectors` by scanning them all in slot order with a bounded queue; among
// vectors at the k-th distance the ones met first are kept. Result ascending by (distance, id).
// Precondition: query.size() == vectors.dimension().
std::vector<VectorMatch> exact_search(const VectorStore& vectors, std::span<const float> query,
                                      uint64_t k, VectorMetric metric);

// The metric's distance of `a` and `b` in 32-bit floats. Precondition: equal lengths (only the
// common prefix is read otherwise).
float vector_distance(std::span<const float> a, std::span<const float> b, VectorMetric metric);

// Distance from `query` to the vector of node `node`'s document; +infinity when that document
// has no vector (or `node` is not a node).
float node_distance(std::span<const HnswNode> nodes, std::span<const float> query, uint32_t node,
                    const VectorStore& vectors, VectorMetric metric);

// Replaces index.graph with a graph built from every vector of index.vectors, in slot order.
void hnsw_rebuild(VectorIndex& index);

// Adds a node for document `id` (its vector is looked up in `vectors`) to the graph. On each
// layer it joins, the node links to up to m0 (layer 0) or m (above) of the ef_construction
// nearest nodes found, chosen nearest first but skipping any node that lies nearer to an already
// chosen one than to the new node, so the links spread over directions rather than all pointing
// into one dense cluster. Each chosen node links back; a list that overflows is cut by the same
// rule, seen from its owner.
void hnsw_insert(HnswGraph& graph, uint64_t id, const VectorStore& vectors, VectorMetric metric);

// Greedy walk from `start` through the layers max_level ... target_layer; returns the node
// reached (`start` when the graph's top layer is below target_layer).
uint32_t hnsw_descend(const HnswGraph& graph, std::span<const float> query, uint32_t start,
                      uint64_t target_layer, const VectorStore& vectors, VectorMetric metric);

// Best-first search of one layer from `entries`, keeping the ef nearest nodes met; returns them
// ascending by (distance, node index). Entries that are not nodes are ignored.
std::vector<HnswCandidate> hnsw_search_layer(std::span<const HnswNode> nodes,
                                             std::span<const float> query,
                                             std::span<const uint32_t> entries, uint64_t ef,
                                             uint64_t layer, const VectorStore& vectors,
                                             VectorMetric metric);

// Reseeds the calling thread's generator of level draws, so a build can be repeated exactly
// (tests and benchmarks). Without it each thread seeds itself from the system's random source.
void seed_vector_level_rng(uint64_t seed);

}  // namespace talvo
