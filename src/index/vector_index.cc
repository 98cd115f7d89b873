#include "index/vector_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

namespace talvo {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Distance order with NaN after every number. A plain `<` treats NaN as equal to everything,
// which is not a strict weak order and lets heaps and sorts misbehave.
inline bool distance_less(float a, float b) {
  if (std::isnan(b)) return !std::isnan(a);
  return a < b;
}

// The (distance, id) order of exact-scan results, as a function object so heap operations
// inline it.
struct MatchLess {
  bool operator()(const VectorMatch& a, const VectorMatch& b) const {
    if (distance_less(a.distance, b.distance)) return true;
    if (distance_less(b.distance, a.distance)) return false;
    return a.id < b.id;
  }
};

// The distance kernels work on four 4-float vectors at a time with independent partial sums
// (summation order is free for these metrics). The vector type is the compiler's generic one:
// plain SSE or NEON code, and no per-element work even in unoptimised builds.
typedef float Float4 __attribute__((vector_size(16), aligned(alignof(float))));
constexpr size_t kBlock = 16;

inline Float4 load4(const float* p) { return *reinterpret_cast<const Float4*>(p); }
inline float hsum(Float4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

float dot_raw(const float* a, const float* b, size_t n) {
  Float4 s0{}, s1{}, s2{}, s3{};
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    s0 += load4(a + i) * load4(b + i);
    s1 += load4(a + i + 4) * load4(b + i + 4);
    s2 += load4(a + i + 8) * load4(b + i + 8);
    s3 += load4(a + i + 12) * load4(b + i + 12);
  }
  for (; i + 4 <= n; i += 4) s0 += load4(a + i) * load4(b + i);
  float s = hsum((s0 + s1) + (s2 + s3));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The blocks of 16 floats with 8-float registers where the processor has them: each register
// holds two of the four partial sums (s0|s1, s2|s3), so every sum sees the same operations in
// the same order as the 4-float loop and the distance is the same to the bit (no fused
// multiply-add: these targets leave products rounded apart).
typedef float Float8 __attribute__((vector_size(32), aligned(alignof(float))));

__attribute__((target("avx"))) size_t squared_l2_blocks_avx(const float* a, const float* b,
                                                              size_t n, Float4 s[4]) {
  Float8 s01{}, s23{};
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    const Float8 d01 = *reinterpret_cast<const Float8*>(a + i) -
                       *reinterpret_cast<const Float8*>(b + i);
    const Float8 d23 = *reinterpret_cast<const Float8*>(a + i + 8) -
                       *reinterpret_cast<const Float8*>(b + i + 8);
    s01 += d01 * d01;
    s23 += d23 * d23;
  }
  s[0] = Float4{s01[0], s01[1], s01[2], s01[3]};
  s[1] = Float4{s01[4], s01[5], s01[6], s01[7]};
  s[2] = Float4{s23[0], s23[1], s23[2], s23[3]};
  s[3] = Float4{s23[4], s23[5], s23[6], s23[7]};
  return i;
}

const bool kHasAvx = __builtin_cpu_supports("avx");

float squared_l2_raw(const float* a, const float* b, size_t n) {
  Float4 s0{}, s1{}, s2{}, s3{};
  size_t i = 0;
  if (kHasAvx) {
    Float4 s[4];
    i = squared_l2_blocks_avx(a, b, n, s);
    s0 = s[0];
    s1 = s[1];
    s2 = s[2];
    s3 = s[3];
  }
  for (; i + kBlock <= n; i += kBlock) {
    Float4 d0 = load4(a + i) - load4(b + i);
    Float4 d1 = load4(a + i + 4) - load4(b + i + 4);
    Float4 d2 = load4(a + i + 8) - load4(b + i + 8);
    Float4 d3 = load4(a + i + 12) - load4(b + i + 12);
    s0 += d0 * d0;
    s1 += d1 * d1;
    s2 += d2 * d2;
    s3 += d3 * d3;
  }
  for (; i + 4 <= n; i += 4) {
    Float4 d = load4(a + i) - load4(b + i);
    s0 += d * d;
  }
  float s = hsum((s0 + s1) + (s2 + s3));
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float cosine_raw(const float* a, const float* b, size_t n) {
  Float4 ab0{}, ab1{}, aa0{}, aa1{}, bb0{}, bb1{};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Float4 x0 = load4(a + i), x1 = load4(a + i + 4);
    Float4 y0 = load4(b + i), y1 = load4(b + i + 4);
    ab0 += x0 * y0;
    ab1 += x1 * y1;
    aa0 += x0 * x0;
    aa1 += x1 * x1;
    bb0 += y0 * y0;
    bb1 += y1 * y1;
  }
  float sab = hsum(ab0 + ab1), saa = hsum(aa0 + aa1), sbb = hsum(bb0 + bb1);
  for (; i < n; ++i) {
    sab += a[i] * b[i];
    saa += a[i] * a[i];
    sbb += b[i] * b[i];
  }
  float norms = std::sqrt(saa) * std::sqrt(sbb);
  if (norms == 0.0f) return 1.0f;
  return 1.0f - sab / norms;
}

inline float distance_raw(const float* a, const float* b, size_t n, VectorMetric metric) {
  switch (metric) {
    case VectorMetric::Cosine:
      return cosine_raw(a, b, n);
    case VectorMetric::Euclidean:
      return std::sqrt(squared_l2_raw(a, b, n));
    case VectorMetric::DotProduct:
      return -dot_raw(a, b, n);
  }
  return kInf;
}

// The nearest float to `d`, with values beyond the float range becoming infinities as IEEE
// rounding does; a plain cast of an out-of-range double is undefined behaviour in C++.
float to_float(double d) {
  constexpr double kMax = FLT_MAX;
  if (d > kMax || d < -kMax) {
    // Halfway between FLT_MAX and 2^128: from there on the value rounds to infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    float r = std::fabs(d) >= kOverflow ? kInf : FLT_MAX;
    return d < 0 ? -r : r;
  }
  return static_cast<float>(d);
}

// ---- Per-thread state --------------------------------------------------------------------

std::mt19937_64& level_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return rng;
}

// Visited marks of a layer search: a node is visited when its tag equals the current epoch, so
// a new search costs no clearing.
struct VisitedSet {
  std::vector<uint32_t> tags;
  uint32_t epoch = 0;

  void start(size_t n) {
    if (tags.size() < n) tags.resize(n, 0);
    if (++epoch == 0) {  // wrapped: old tags could collide with the new epoch
      std::fill(tags.begin(), tags.end(), 0);
      epoch = 1;
    }
  }
  // Marks `i`; false when it was already marked.
  bool insert(uint32_t i) {
    if (tags[i] == epoch) return false;
    tags[i] = epoch;
    return true;
  }
};

VisitedSet& thread_visited() {
  thread_local VisitedSet visited;
  return visited;
}

uint64_t draw_level(double level_mult) {
  uint64_t r = level_rng()();
  // U in (0, 1]: -ln(U) stays finite.
  double u = static_cast<double>((r >> 11) + 1) * 0x1.0p-53;
  return static_cast<uint64_t>(std::floor(-std::log(u) * level_mult));
}

// The vector of a node's document, or nullptr when it has none.
inline const float* node_vector(const HnswNode& node, const VectorStore& vectors) {
  if (vectors.slot_holds(node.slot, node.doc_id)) return vectors.slot_data(node.slot);
  uint32_t s = vectors.slot_of(node.doc_id);
  return s == VectorStore::kNoSlot ? nullptr : vectors.slot_data(s);
}

inline float node_distance_raw(const HnswNode& node, const float* q, const VectorStore& vectors,
                               VectorMetric metric) {
  const float* v = node_vector(node, vectors);
  if (v == nullptr) return kInf;
  return distance_raw(q, v, vectors.dimension(), metric);
}

// The diversity rule of neighbour selection: walks `cands` (ascending by distance to the base
// node) nearest first and keeps a node only when it is nearer to the base than to every node kept
// so far, until `limit` are kept. Keeping merely the nearest would spend every link of a node in
// a dense cluster on that cluster, and clusters would become islands a greedy search never
// leaves; this rule keeps one link per direction and so reaches out of the cluster. `skip` (the
// base itself) and nodes whose document has no vector (deleted: nothing to measure, and they
// lead nowhere) are passed over. `out` is replaced.
void select_diverse(std::span<const HnswNode> nodes, std::span<const HnswCandidate> cands,
                    uint32_t skip, size_t limit, std::vector<uint32_t>& out,
                    const VectorStore& vectors, VectorMetric metric) {
  out.clear();
  thread_local std::vector<const float*> kept;  // vectors of the nodes in `out`
  kept.clear();
  const size_t dim = vectors.dimension();
  for (const HnswCandidate& c : cands) {
    if (out.size() >= limit) break;
    if (c.node == skip) continue;
    const float* cv = node_vector(nodes[c.node], vectors);
    if (cv == nullptr) continue;
    bool diverse = true;
    for (const float* kv : kept) {
      if (distance_less(distance_raw(cv, kv, dim, metric), c.distance)) {
        diverse = false;
        break;
      }
    }
    if (diverse) {
      out.push_back(c.node);
      kept.push_back(cv);
    }
  }
}

// Cuts node y's overfull list on one layer back to at most `limit` entries with the diversity
// rule, measured from y (nearest to y first).
void prune(std::vector<HnswNode>& nodes, uint32_t y, size_t layer, size_t limit,
           const VectorStore& vectors, VectorMetric metric) {
  const float* yv = node_vector(nodes[y], vectors);
  if (yv == nullptr) return;  // nothing to measure against: the list stays as it is
  std::vector<uint32_t>& list = nodes[y].layers[layer];
  thread_local std::vector<HnswCandidate> scored;
  scored.clear();
  for (uint32_t z : list) scored.push_back({node_distance_raw(nodes[z], yv, vectors, metric), z});
  // Stable insertion sort: the list is short (limit + 1), and ties keep their list order.
  for (size_t i = 1; i < scored.size(); ++i) {
    const HnswCandidate c = scored[i];
    size_t j = i;
    for (; j > 0 && distance_less(c.distance, scored[j - 1].distance); --j)
      scored[j] = scored[j - 1];
    scored[j] = c;
  }
  select_diverse(nodes, scored, y, limit, list, vectors, metric);
}

}  // namespace

// ---- Metric names ----------------------------------------------------------------------------

std::string_view vector_metric_name(VectorMetric metric) {
  switch (metric) {
    case VectorMetric::Cosine:
      return "cosine";
    case VectorMetric::Euclidean:
      return "euclidean";
    case VectorMetric::DotProduct:
      return "dotproduct";
  }
  return "cosine";
}

std::optional<VectorMetric> vector_metric_from_name(std::string_view name) {
  if (name == "cosine") return VectorMetric::Cosine;
  if (name == "euclidean") return VectorMetric::Euclidean;
  if (name == "dot_product" || name == "dotproduct" || name == "dot") {
    return VectorMetric::DotProduct;
  }
  return std::nullopt;
}

// ---- VectorStore -----------------------------------------------------------------------------

std::optional<std::span<const float>> VectorStore::find(uint64_t id) const {
  auto it = slot_of_.find(id);
  if (it == slot_of_.end()) return std::nullopt;
  return std::span<const float>(slot_data(it->second), dim_);
}

uint32_t VectorStore::slot_of(uint64_t id) const {
  auto it = slot_of_.find(id);
  return it == slot_of_.end() ? kNoSlot : it->second;
}

void VectorStore::set_header(uint32_t slot, uint64_t id, uint32_t live) {
  float* row = data_.data() + size_t{slot} * stride_;
  std::memcpy(row, &id, sizeof id);
  std::memcpy(row + 2, &live, sizeof live);
}

void VectorStore::put(uint64_t id, std::span<const float> v) {
  auto [it, fresh] = slot_of_.try_emplace(id, kNoSlot);
  if (fresh) {
    if (!free_.empty()) {
      it->second = free_.back();
      free_.pop_back();
    } else {
      it->second = static_cast<uint32_t>(slot_count());
      data_.resize(data_.size() + stride_);
    }
    set_header(it->second, id, 1);
  }
  std::copy_n(v.data(), std::min(v.size(), dim_),
              data_.data() + size_t{it->second} * stride_ + kHeader);
}

bool VectorStore::erase(uint64_t id) {
  auto it = slot_of_.find(id);
  if (it == slot_of_.end()) return false;
  set_header(it->second, 0, 0);
  free_.push_back(it->second);
  slot_of_.erase(it);
  return true;
}

// ---- Distances -------------------------------------------------------------------------------

float vector_distance(std::span<const float> a, std::span<const float> b, VectorMetric metric) {
  return distance_raw(a.data(), b.data(), std::min(a.size(), b.size()), metric);
}

float node_distance(std::span<const HnswNode> nodes, std::span<const float> query, uint32_t node,
                    const VectorStore& vectors, VectorMetric metric) {
  if (node >= nodes.size() || query.size() < vectors.dimension()) return kInf;
  return node_distance_raw(nodes[node], query.data(), vectors, metric);
}

// ---- Graph -----------------------------------------------------------------------------------

uint32_t hnsw_descend(const HnswGraph& graph, std::span<const float> query, uint32_t start,
                      uint64_t target_layer, const VectorStore& vectors, VectorMetric metric) {
  const std::span<const HnswNode> nodes(graph.nodes);
  uint32_t c = start;
  float d = node_distance(nodes, query, c, vectors, metric);
  if (graph.max_level < target_layer) return c;
  for (uint64_t lc = graph.max_level + 1; lc-- > target_layer;) {
    for (;;) {
      uint32_t best = c;
      if (c < nodes.size() && lc < nodes[c].layers.size()) {
        for (uint32_t y : nodes[c].layers[lc]) {
          float dy = node_distance_raw(nodes[y], query.data(), vectors, metric);
          if (distance_less(dy, d)) {
            d = dy;
            best = y;
          }
        }
      }
      if (best == c) break;
      c = best;
    }
  }
  return c;
}

namespace {

// The layer search into a caller's buffer (`result` is cleared first), so inserts reuse one.
// A distance as an unsigned key with the order of distance_less: NaN above everything, -0 and
// +0 equal.
inline uint32_t distance_key(float d) {
  if (std::isnan(d)) return UINT32_MAX;
  if (d == 0.0f) d = 0.0f;  // -0 sorts with +0
  const uint32_t b = std::bit_cast<uint32_t>(d);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// A queue item of a layer search: the distance key and node index packed so that one integer
// comparison orders items by (distance, node); the distance itself rides along for the result.
struct LayerItem {
  uint64_t key;
  float distance;
  uint32_t node;
  static LayerItem make(float d, uint32_t node) {
    return {(uint64_t{distance_key(d)} << 32) | node, d, node};
  }
  uint32_t dkey() const { return static_cast<uint32_t>(key >> 32); }
};
struct ItemLess {
  bool operator()(const LayerItem& a, const LayerItem& b) const { return a.key < b.key; }
};
struct ItemGreater {
  bool operator()(const LayerItem& a, const LayerItem& b) const { return a.key > b.key; }
};

// The layer search into a caller's buffer (`out` is replaced), so inserts reuse one.
void search_layer_into(std::vector<HnswCandidate>& out, std::span<const HnswNode> nodes,
                       std::span<const float> query, std::span<const uint32_t> entries, uint64_t ef,
                       uint64_t layer, const VectorStore& vectors, VectorMetric metric) {
  out.clear();
  if (query.size() < vectors.dimension()) return;
  const float* q = query.data();
  VisitedSet& visited = thread_visited();
  visited.start(nodes.size());
  thread_local std::vector<LayerItem> cand;    // min-heap: nearest on top
  thread_local std::vector<LayerItem> result;  // max-heap: farthest on top
  thread_local std::vector<uint32_t> fresh;    // unvisited neighbours of the current node
  cand.clear();
  result.clear();
  const size_t slot_count = vectors.slot_count();
  const size_t row_bytes = vectors.row_floats() * sizeof(float);
  const uint32_t inf_key = distance_key(kInf);

  for (uint32_t e : entries) {
    if (e >= nodes.size()) continue;
    const LayerItem item = LayerItem::make(node_distance_raw(nodes[e], q, vectors, metric), e);
    visited.insert(e);
    cand.push_back(item);
    std::push_heap(cand.begin(), cand.end(), ItemGreater());
    result.push_back(item);
    std::push_heap(result.begin(), result.end(), ItemLess());
  }

  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), ItemGreater());
    const LayerItem c = cand.back();
    cand.pop_back();
    uint32_t worst = result.empty() ? inf_key : result.front().dkey();
    if (c.dkey() > worst) break;
    if (!cand.empty()) {
      // The next node to expand is likely the new top: fetch its list while this one is worked.
      const HnswNode& next = nodes[cand.front().node];
      if (layer < next.layers.size()) __builtin_prefetch(next.layers[layer].data());
    }
    const HnswNode& cn = nodes[c.node];
    if (layer >= cn.layers.size()) continue;
    // The walk is bound by memory latency, not arithmetic: collect the unvisited neighbours,
    // then request their nodes, then their vectors, so the misses overlap.
    fresh.clear();
    for (uint32_t y : cn.layers[layer]) {
      if (!visited.insert(y)) continue;
      __builtin_prefetch(&nodes[y]);
      fresh.push_back(y);
    }
    for (uint32_t y : fresh) {
      const uint32_t slot = nodes[y].slot;
      if (slot < slot_count) {
        const char* row = reinterpret_cast<const char*>(vectors.slot_row(slot));
        for (size_t off = 0; off < row_bytes; off += 64) __builtin_prefetch(row + off);
      }
    }
    for (const uint32_t y : fresh) {
      const LayerItem item = LayerItem::make(node_distance_raw(nodes[y], q, vectors, metric), y);
      if (item.dkey() < worst || result.size() < ef) {
        // y may be expanded later: start fetching its table of lists now.
        __builtin_prefetch(nodes[y].layers.data());
        cand.push_back(item);
        std::push_heap(cand.begin(), cand.end(), ItemGreater());
        result.push_back(item);
        std::push_heap(result.begin(), result.end(), ItemLess());
        if (result.size() > ef) {
          std::pop_heap(result.begin(), result.end(), ItemLess());
          result.pop_back();
        }
        worst = result.empty() ? inf_key : result.front().dkey();
      }
    }
  }
  std::sort_heap(result.begin(), result.end(), ItemLess());
  out.reserve(result.size());
  for (const LayerItem& r : result) out.push_back({r.distance, r.node});
}

}  // namespace

std::vector<HnswCandidate> hnsw_search_layer(std::span<const HnswNode> nodes,
                                             std::span<const float> query,
                                             std::span<const uint32_t> entries, uint64_t ef,
                                             uint64_t layer, const VectorStore& vectors,
                                             VectorMetric metric) {
  std::vector<HnswCandidate> result;
  search_layer_into(result, nodes, query, entries, ef, layer, vectors, metric);
  return result;
}

void hnsw_insert(HnswGraph& graph, uint64_t id, const VectorStore& vectors, VectorMetric metric) {
  const auto n = static_cast<uint32_t>(graph.nodes.size());
  const uint64_t level = draw_level(graph.level_mult);
  uint32_t slot = vectors.slot_of(id);
  graph.nodes.push_back({id, slot, std::vector<std::vector<uint32_t>>(level + 1)});
  graph.node_of[id] = n;

  if (graph.nodes.size() == 1) {
    graph.entry = n;
    graph.max_level = level;
    return;
  }
  if (!graph.entry) return;
  uint32_t ep = *graph.entry;
  if (slot == VectorStore::kNoSlot) return;
  const std::span<const float> q(vectors.slot_data(slot), vectors.dimension());

  if (level < graph.max_level) ep = hnsw_descend(graph, q, ep, level + 1, vectors, metric);

  // Scratch reused across inserts of this thread.
  thread_local std::vector<HnswCandidate> w;
  thread_local std::vector<uint32_t> entries;
  entries.assign(1, ep);
  for (uint64_t lc = std::min(level, graph.max_level) + 1; lc-- > 0;) {
    const size_t limit = lc == 0 ? graph.m0 : graph.m;
    search_layer_into(w, graph.nodes, q, entries, graph.ef_construction, lc, vectors, metric);

    std::vector<uint32_t>& chosen = graph.nodes[n].layers[lc];
    chosen.reserve(limit + 1);  // room for the one link a later insert adds before pruning
    select_diverse(graph.nodes, w, n, limit, chosen, vectors, metric);

    for (uint32_t y : graph.nodes[n].layers[lc]) {
      HnswNode& yn = graph.nodes[y];
      if (lc >= yn.layers.size()) continue;
      yn.layers[lc].push_back(n);
      if (yn.layers[lc].size() > limit) prune(graph.nodes, y, lc, limit, vectors, metric);
    }

    entries.clear();
    for (const HnswCandidate& c : w) {
      if (c.node != n) entries.push_back(c.node);
    }
    if (entries.empty()) entries.push_back(ep);
  }

  if (level > graph.max_level) {
    graph.max_level = level;
    graph.entry = n;
  }
}

void hnsw_rebuild(VectorIndex& index) {
  HnswGraph g;
  g.m = index.m;
  g.m0 = index.m0;
  g.ef_construction = index.ef_construction;
  g.level_mult = index.level_mult;
  g.nodes.reserve(index.vectors.size());
  g.node_of.reserve(index.vectors.size());
  index.vectors.for_each([&](uint64_t id, std::span<const float>) {
    hnsw_insert(g, id, index.vectors, index.metric);
  });
  index.graph = std::move(g);
}

void seed_vector_level_rng(uint64_t seed) { level_rng().seed(seed); }

// ---- Searches --------------------------------------------------------------------------------

std::vector<VectorMatch> exact_search(const VectorStore& vectors, std::span<const float> query,
                                      uint64_t k, VectorMetric metric) {
  std::vector<VectorMatch> heap;  // max-heap by (distance, id): the farthest kept on top
  if (k == 0 || query.size() < vectors.dimension()) return heap;
  heap.reserve(std::min<uint64_t>(k, vectors.size()));
  const size_t dim = vectors.dimension();
  vectors.for_each([&](uint64_t id, std::span<const float> v) {
    float d = distance_raw(query.data(), v.data(), dim, metric);
    if (heap.size() < k) {
      heap.push_back({id, d});
      std::push_heap(heap.begin(), heap.end(), MatchLess());
    } else if (distance_less(d, heap.front().distance)) {
      std::pop_heap(heap.begin(), heap.end(), MatchLess());
      heap.back() = {id, d};
      std::push_heap(heap.begin(), heap.end(), MatchLess());
    }
  });
  std::sort_heap(heap.begin(), heap.end(), MatchLess());
  return heap;
}

std::vector<VectorMatch> VectorIndex::search(std::span<const float> query, uint64_t k) const {
  if (query.size() != dimension) return {};
  if (vectors.size() < graph_threshold || !graph) {
    return exact_search(vectors, query, k, metric);
  }
  std::vector<VectorMatch> out;
  const HnswGraph& g = *graph;
  if (!g.entry || k == 0) return out;
  uint32_t ep = *g.entry;
  if (g.max_level > 0) ep = hnsw_descend(g, query, ep, 1, vectors, metric);
  const uint32_t entries[1] = {ep};
  std::vector<HnswCandidate> w =
      hnsw_search_layer(g.nodes, query, entries, std::max(k, kSearchEf), 0, vectors, metric);
  for (const HnswCandidate& c : w) {
    if (out.size() == k) break;
    uint64_t id = g.nodes[c.node].doc_id;
    // Only a document's current node speaks for it: an older node of an updated document can
    // still be reached through links that were never removed, and would list it twice.
    auto it = g.node_of.find(id);
    if (it == g.node_of.end() || it->second != c.node) continue;
    out.push_back({id, c.distance});
  }
  return out;
}

// ---- Maintenance -----------------------------------------------------------------------------

Result<void> VectorIndex::insert_doc(uint64_t id, const JsonValue& doc) {
  const JsonValue* v = &doc;
  for (size_t pos = 0;;) {
    size_t dot = field.find('.', pos);
    std::string_view seg = std::string_view(field).substr(
        pos, dot == std::string::npos ? std::string::npos : dot - pos);
    v = v->get(seg);
    if (v == nullptr) return {};
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  const JsonValue::Array* arr = v->if_array();
  if (arr == nullptr) return {};

  thread_local std::vector<float> scratch;
  scratch.clear();
  scratch.reserve(arr->size());
  for (const JsonValue& e : *arr) {
    std::optional<double> d = e.as_f64();
    if (!d || !std::isfinite(*d)) return {};
    scratch.push_back(to_float(*d));
  }
  if (scratch.size() != dimension) {
    return fail(EngineError::InvalidQuery{
        fmt::format("vector dimension mismatch: expected {}, got {}", dimension, scratch.size())});
  }

  vectors.put(id, scratch);
  // A graph, once built, takes every new vector, also while the count sits below the threshold:
  // a vector left out would stay invisible to graph searches until the next rebuild.
  if (graph) {
    hnsw_insert(*graph, id, vectors, metric);
  } else if (vectors.size() >= graph_threshold) {
    hnsw_rebuild(*this);
  }
  return {};
}

void VectorIndex::remove(uint64_t id) {
  vectors.erase(id);
  if (!graph) return;
  // Below half the threshold the graph goes anyway; no point repairing or rebuilding it first.
  if (vectors.size() < graph_threshold / 2) {
    graph.reset();
    return;
  }
  HnswGraph& g = *graph;
  auto it = g.node_of.find(id);
  if (it != g.node_of.end()) {
    const uint32_t x = it->second;
    std::vector<std::vector<uint32_t>> lists = std::move(g.nodes[x].layers);
    g.nodes[x].layers.clear();
    g.nodes[x].slot = VectorStore::kNoSlot;
    for (const auto& list : lists) {
      for (uint32_t y : list) {
        for (auto& ylist : g.nodes[y].layers) std::erase(ylist, x);
      }
    }
    g.node_of.erase(it);
    ++g.deleted;
    if (g.entry == x) {
      if (!g.node_of.empty()) {
        const uint32_t e = g.node_of.begin()->second;
        g.entry = e;
        const size_t count = g.nodes[e].layers.size();
        g.max_level = count == 0 ? 0 : count - 1;
      } else {
        g.entry.reset();
        g.max_level = 0;
      }
    }
  }
  if (!g.nodes.empty() && g.deleted * 5 > g.nodes.size()) hnsw_rebuild(*this);
}

}  // namespace talvo
