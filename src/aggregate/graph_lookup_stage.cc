/*
 * Parses $graphLookup options and runs the level-by-level search for each input document.
 * exec_graph_lookup makes one ValueReads for the whole run and calls traverse per document;
 * traverse turns startWith into a first frontier, reads the documents matching it, and collects
 * their connectFromField values as the next frontier until none are left or the depth limit is
 * reached. The sets of queued values and visited documents live for one input document, while the
 * reads and the memory budget are shared by all of them.
 */
#include "aggregate/graph_lookup_stage.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "aggregate/stage_options.h"
#include "aggregate/value_reads.h"
#include "query/index_value.h"
#include "query/path.h"

namespace talvo {

namespace {

using KeySet = std::unordered_set<IndexValue, IndexValueHash>;

// Appends `value` to the next frontier when its key has never been queued.
void queue_value(const JsonValue& value, KeySet& queued, JsonValue::Array& next) {
  // The key is recorded when the value is queued, not when it is read, so two documents of one
  // level that lead to the same value add it once.
  if (queued.insert(IndexValue::from_json(value)).second) next.push_back(value);
}

// The documents reachable from one input document, in the order they were taken.
Result<JsonValue::Array> traverse(const JsonValue& input, const GraphLookupSpec& spec,
                                  ValueReads& reads, MemoryBudget& budget) {
  JsonValue start = eval_expression(spec.start_with, input);
  JsonValue::Array frontier;
  // An array spreads into its elements, so [1, 2] starts from two values. A null start leaves the
  // frontier empty: nothing is read and the result is an empty array.
  if (start.is_array()) {
    frontier = std::move(start.as_array());
  } else if (!start.is_null()) {
    frontier.push_back(std::move(start));
  }
  KeySet queued;
  // Recording the start values keeps a cycle that leads back to them from reading them again.
  // Repeats within the start array stay in the frontier, but visited still takes each document
  // once.
  for (const JsonValue& v : frontier) queued.insert(IndexValue::from_json(v));
  KeySet visited;
  JsonValue::Array found;

  for (uint64_t level = 0; !frontier.empty(); ++level) {
    // With maxDepth 0, level 0 is read and the loop ends at level 1, dropping the values gathered
    // for it.
    if (spec.max_depth && level > *spec.max_depth) break;
    auto docs = reads.find(std::move(frontier));
    if (!docs) return std::unexpected(std::move(docs.error()));
    JsonValue::Array next;
    for (JsonValue& doc : *docs) {
      if (!visited.insert(IndexValue::from_json(get_path_or_null(doc, "_id"))).second) continue;
      // The connecting values are copied out before the level is written, since depth_field may
      // name the same member, and before the document is moved into found.
      if (const JsonValue* from = get_path(doc, spec.connect_from_field)) {
        if (const auto* list = from->if_array()) {
          for (const JsonValue& v : *list) queue_value(v, queued, next);
        } else if (!from->is_null()) {
          queue_value(*from, queued, next);
        }
      }
      if (spec.depth_field) {
        if (auto* obj = doc.if_object()) obj->set(*spec.depth_field, JsonValue(level));
      }
      if (!budget.charge(approx_json_bytes(doc), "$graphLookup")) return fail(budget.error());
      found.push_back(std::move(doc));
      // The check follows the append, so exactly kGraphLookupMaxDocuments documents are accepted
      // and one more fails the stage.
      if (found.size() > kGraphLookupMaxDocuments) {
        return fail(EngineError::InvalidPipeline{
            "$graphLookup found more than " + std::to_string(kGraphLookupMaxDocuments) +
            " documents for one input document \u2014 narrow the traversal with maxDepth or "
            "restrictSearchWithMatch"});
      }
    }
    frontier = std::move(next);
  }
  return found;
}

}  // namespace

Result<std::string> graph_lookup_required_string(const JsonObject& options,
                                                 std::string_view option) {
  return option_required_string(options, "$graphLookup", option);
}

Result<GraphLookupSpec> parse_graph_lookup_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return stage_option_error("$graphLookup must be an object");
  GraphLookupSpec spec;
  const JsonValue* start = obj->find("startWith");
  if (start == nullptr) return stage_option_error("$graphLookup requires 'startWith'");
  auto start_expr = parse_expression(*start);
  if (!start_expr) return std::unexpected(std::move(start_expr.error()));
  spec.start_with = std::move(*start_expr);
  auto restrict = option_restrict_search_filter(*obj);
  if (!restrict) return std::unexpected(std::move(restrict.error()));
  spec.restrict_search_with_match = std::move(*restrict);
  if (const JsonValue* depth = obj->find("maxDepth")) {
    // An empty result here means a bad value. It must fail, because an unset max_depth would
    // otherwise mean a search without a limit.
    spec.max_depth = option_non_negative_integer(*depth);
    if (!spec.max_depth)
      return stage_option_error("$graphLookup maxDepth must be a non-negative integer");
  }
  auto read = option_required_strings(*obj, "$graphLookup",
                                      {{"from", &spec.from},
                                       {"connectFromField", &spec.connect_from_field},
                                       {"connectToField", &spec.connect_to_field},
                                       {"as", &spec.as}});
  if (!read) return std::unexpected(std::move(read.error()));
  spec.depth_field = option_string(*obj, "depthField");
  return spec;
}

Result<std::vector<JsonValue>> exec_graph_lookup(std::vector<JsonValue> docs,
                                                 const GraphLookupSpec& spec,
                                                 ForeignReader& reader) {
  ValueReads reads(reader, spec.from, spec.connect_to_field, spec.restrict_search_with_match,
                   "$graphLookup");
  for (JsonValue& doc : docs) {
    auto found = traverse(doc, spec, reads, reader.budget());
    if (!found) return std::unexpected(std::move(found.error()));
    // The search has already run for an input that is not an object, so its errors still fail the
    // stage; just its result is dropped.
    if (auto* obj = doc.if_object()) obj->set(spec.as, JsonValue(std::move(*found)));
  }
  return docs;
}

}  // namespace talvo
