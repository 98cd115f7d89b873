#include "aggregate/shortest_path_stage.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "aggregate/stage_options.h"
#include "aggregate/value_reads.h"
#include "query/index_value.h"
#include "query/path.h"
#include "util/invalid.h"

namespace talvo {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// A weight in plain decimal: shortest round-trip digits, no exponent, no fraction when integral
// (-1, -2.5).
std::string plain_decimal(double d) {
  char buf[512];  // the longest fixed form of a double has about 330 characters
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buf, end);
}

struct Edge {
  uint32_t to;        // the neighbour's node number
  double weight;      // finite, not negative
  uint32_t document;  // into Search::edge_docs
};

struct Node {
  IndexValue key;
  std::optional<JsonValue> value;  // the value the node was first met under
  double distance = 0;
  bool reached = false;  // distance is set
  std::vector<Edge> edges;
  uint32_t pred = kNone;  // the node before this one on the best path so far
  uint32_t pred_edge = 0;
};

// A node's flags, kept apart from its Node so that the batch scan over the queue, which may pass
// many loaded or settled entries, touches one byte per entry.
constexpr uint8_t kLoaded = 1;   // the node's edges have been read
constexpr uint8_t kSettled = 2;  // the node's cost is final

struct Entry {
  double cost;
  uint64_t seq;
  uint32_t node;
};

// std::push_heap keeps the greatest element first; this makes it the cheapest, then the
// earliest queued.
bool later(const Entry& a, const Entry& b) {
  if (a.cost != b.cost) return a.cost > b.cost;
  return a.seq > b.seq;
}

// The working state of one input document's search.
class Search {
 public:
  // `forward` reads edges by edgeFrom; `backward` by edgeTo (used when undirected).
  Search(const ShortestPathSpec& spec, ValueReads& forward, ValueReads& backward,
         MemoryBudget& budget)
      : spec_(spec), forward_(forward), backward_(backward), edges_held_(budget, 0, "") {}

  struct Outcome {
    bool found = false;
    bool same = false;
    double cost = 0;
    JsonValue::Array path;
  };

  Result<Outcome> run(const JsonValue& input) {
    const JsonValue source = eval_expression(spec_.source, input);
    const JsonValue target = eval_expression(spec_.target, input);
    IndexValue source_key = IndexValue::from_json(source);
    const IndexValue target_key = IndexValue::from_json(target);
    Outcome out;
    out.same = !target.is_null() && source_key == target_key;

    std::optional<uint32_t> reached_target;
    if (!source_key.is_null() && !target.is_null()) {
      const uint32_t s = intern(std::move(source_key));
      nodes_[s].value = source;
      nodes_[s].reached = true;
      heap_.push_back(Entry{0, 0, s});
      auto stop = search(target_key);
      if (!stop) return std::unexpected(std::move(stop.error()));
      reached_target = *stop;
    }
    if (out.same) {
      out.found = true;
      return out;
    }
    if (!reached_target) return out;
    out.found = true;
    out.cost = nodes_[*reached_target].distance;
    for (uint32_t n = *reached_target; n != 0 && nodes_[n].pred != kNone; n = nodes_[n].pred) {
      out.path.push_back(edge_docs_[nodes_[n].pred_edge]);
    }
    std::reverse(out.path.begin(), out.path.end());
    return out;
  }

 private:
  // Dijkstra from node 0 (the source) until the target is taken from the queue: its node number,
  // or nothing when the queue runs dry or the next node costs more than max_cost.
  Result<std::optional<uint32_t>> search(const IndexValue& target) {
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      const Entry entry = heap_.back();
      heap_.pop_back();
      if (flags_[entry.node] & kSettled) continue;  // stale: a cheaper entry was taken before
      if (spec_.max_cost && entry.cost > *spec_.max_cost) return std::nullopt;
      if (nodes_[entry.node].key == target) return entry.node;
      flags_[entry.node] |= kSettled;
      if (++settled_ > kShortestPathMaxSettled) {
        return invalid_pipeline(
            "$shortestPath settled more than " + std::to_string(kShortestPathMaxSettled) +
            " nodes \u2014 bound the search with maxCost or restrictSearchWithMatch");
      }
      if (!(flags_[entry.node] & kLoaded)) {
        auto loaded = load_batch(entry.node);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
      }
      // nodes_ may have grown while loading: index it afresh from here on.
      for (size_t i = 0; i < nodes_[entry.node].edges.size(); ++i) {
        const Edge edge = nodes_[entry.node].edges[i];
        if (flags_[edge.to] & kSettled) continue;
        Node& next = nodes_[edge.to];
        const double d = entry.cost + edge.weight;
        if (next.reached && !(d < next.distance)) continue;
        next.reached = true;
        next.distance = d;
        next.pred = entry.node;
        next.pred_edge = edge.document;
        heap_.push_back(Entry{d, ++seq_, edge.to});
        std::push_heap(heap_.begin(), heap_.end(), later);
      }
    }
    return std::nullopt;
  }

  // Reads the edges of `first` and of up to 63 other queued nodes not yet loaded: those whose
  // entries the queue would give next, in that order. They are found by walking the heap's tree
  // from the root, cheapest position first, so the walk passes only entries that come before the
  // ones it takes. (Taking them in the array's storage order instead makes each batch scan past
  // the loaded entries gathered at the front, which on unweighted graphs with a wide frontier
  // grows with the queue: a billion entry visits for a 500,000-leaf star.)
  Result<void> load_batch(uint32_t first) {
    std::vector<uint32_t> batch{first};
    flags_[first] |= kLoaded;
    const auto position_later = [this](size_t a, size_t b) { return later(heap_[a], heap_[b]); };
    std::vector<size_t> walk;
    if (!heap_.empty()) walk.push_back(0);
    while (!walk.empty() && batch.size() < kShortestPathBatch) {
      std::pop_heap(walk.begin(), walk.end(), position_later);
      const size_t at = walk.back();
      walk.pop_back();
      const uint32_t node = heap_[at].node;
      if (flags_[node] == 0) {
        flags_[node] = kLoaded;
        batch.push_back(node);
      }
      for (size_t child = 2 * at + 1; child <= 2 * at + 2 && child < heap_.size(); ++child) {
        walk.push_back(child);
        std::push_heap(walk.begin(), walk.end(), position_later);
      }
    }
    JsonValue::Array values;
    values.reserve(batch.size());
    for (uint32_t n : batch) values.push_back(nodes_[n].value.value_or(JsonValue()));

    if (!spec_.undirected) {
      return load_direction(forward_, spec_.edge_from, spec_.edge_to, std::move(values));
    }
    auto loaded = load_direction(forward_, spec_.edge_from, spec_.edge_to, values);
    if (!loaded) return loaded;
    return load_direction(backward_, spec_.edge_to, spec_.edge_from, std::move(values));
  }

  // One read: the edges whose `from_path` holds one of `values`, filed under the node at
  // `from_path` as leading to the node at `to_path`.
  Result<void> load_direction(ValueReads& reads, const std::string& from_path,
                              const std::string& to_path, JsonValue::Array values) {
    auto edges = reads.find(std::move(values));
    if (!edges) return std::unexpected(std::move(edges.error()));
    for (JsonValue& edge : *edges) {
      IndexValue a = IndexValue::from_json(get_path_or_null(edge, from_path));
      JsonValue b_value = get_path_or_null(edge, to_path);
      double weight = 1;
      if (spec_.weight) {
        const JsonValue* w = get_path(edge, *spec_.weight);
        const std::optional<double> d = w != nullptr ? w->as_f64() : std::nullopt;
        if (!d || !std::isfinite(*d)) {
          return invalid_pipeline("$shortestPath: edge has no numeric '" + *spec_.weight +
                                  "' weight: " + to_json_compact(edge));
        }
        if (*d < 0) {
          return invalid_pipeline("$shortestPath: negative or non-finite weight " +
                                  plain_decimal(*d) +
                                  " \u2014 Dijkstra requires non-negative weights");
        }
        weight = *d;
      }
      const uint32_t b = intern(IndexValue::from_json(b_value));
      if (!nodes_[b].value) nodes_[b].value = std::move(b_value);
      const uint32_t from = intern(std::move(a));
      flags_[from] |= kLoaded;
      // The edges a search has read stay with it until it ends.
      if (!edges_held_.add(approx_json_bytes(edge) + sizeof(Node), "$shortestPath")) {
        return fail(reader_budget_error());
      }
      edge_docs_.push_back(std::move(edge));
      nodes_[from].edges.push_back(Edge{b, weight, static_cast<uint32_t>(edge_docs_.size() - 1)});
    }
    return {};
  }

  // The node number of `key`, adding a node the first time a key is met.
  uint32_t intern(IndexValue key) {
    auto [it, added] = index_.try_emplace(std::move(key), static_cast<uint32_t>(nodes_.size()));
    if (added) {
      nodes_.emplace_back().key = it->first;
      flags_.push_back(0);
    }
    return it->second;
  }

  EngineError reader_budget_error() const { return edges_held_.budget().error(); }

  const ShortestPathSpec& spec_;
  ValueReads& forward_;
  ValueReads& backward_;
  BudgetHold edges_held_;
  std::unordered_map<IndexValue, uint32_t, IndexValueHash> index_;
  std::vector<Node> nodes_;           // node 0 is the source
  std::vector<uint8_t> flags_;        // by node number
  std::vector<JsonValue> edge_docs_;  // every edge read, in reading order
  std::vector<Entry> heap_;
  uint64_t seq_ = 0;
  size_t settled_ = 0;
};

}  // namespace

Result<std::string> shortest_path_required_string(const JsonObject& options,
                                                  std::string_view option) {
  return option_required_string(options, "$shortestPath", option);
}

Result<ShortestPathSpec> parse_shortest_path_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return invalid_pipeline("$shortestPath must be an object");
  ShortestPathSpec spec;
  auto restrict = option_restrict_search_filter(*obj);
  if (!restrict) return std::unexpected(std::move(restrict.error()));
  spec.restrict_search_with_match = std::move(*restrict);
  if (const JsonValue* cost = obj->find("maxCost")) {
    spec.max_cost = option_finite_number(*cost);
    // -0.0 < 0 is false, so negative zero passes as the zero it equals.
    if (!spec.max_cost || *spec.max_cost < 0) {
      return invalid_pipeline("$shortestPath maxCost must be a non-negative number");
    }
  }
  auto from = shortest_path_required_string(*obj, "from");
  if (!from) return std::unexpected(std::move(from.error()));
  spec.from = std::move(*from);
  for (auto [name, slot] : {std::pair{"source", &spec.source}, std::pair{"target", &spec.target}}) {
    const JsonValue* v = obj->find(name);
    if (v == nullptr) return invalid_pipeline(std::string("$shortestPath requires '") + name + "'");
    auto expr = parse_expression(*v);
    if (!expr) return std::unexpected(std::move(expr.error()));
    *slot = std::move(*expr);
  }
  auto edges = option_required_strings(*obj, "$shortestPath",
                                       {{"edgeFrom", &spec.edge_from}, {"edgeTo", &spec.edge_to}});
  if (!edges) return std::unexpected(std::move(edges.error()));
  spec.weight = option_string(*obj, "weight");
  const JsonValue* undirected = obj->find("undirected");
  spec.undirected = undirected != nullptr && undirected->is_bool() && undirected->as_bool();
  auto as = shortest_path_required_string(*obj, "as");
  if (!as) return std::unexpected(std::move(as.error()));
  spec.as = std::move(*as);
  spec.cost_field = option_string(*obj, "costField");
  return spec;
}

Result<std::vector<JsonValue>> exec_shortest_path(std::vector<JsonValue> docs,
                                                  const ShortestPathSpec& spec,
                                                  ForeignReader& reader) {
  ValueReads forward(reader, spec.from, spec.edge_from, spec.restrict_search_with_match,
                     "$shortestPath");
  ValueReads backward(reader, spec.from, spec.edge_to, spec.restrict_search_with_match,
                      "$shortestPath");
  for (JsonValue& doc : docs) {
    Search search(spec, forward, backward, reader.budget());
    auto outcome = search.run(doc);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    auto* obj = doc.if_object();
    if (obj == nullptr) continue;
    obj->set(spec.as, JsonValue(std::move(outcome->path)));
    if (spec.cost_field) {
      const bool written = outcome->found && (outcome->same || std::isfinite(outcome->cost));
      obj->set(*spec.cost_field,
               written ? JsonValue(outcome->same ? 0.0 : outcome->cost) : JsonValue());
    }
  }
  return docs;
}

}  // namespace talvo
