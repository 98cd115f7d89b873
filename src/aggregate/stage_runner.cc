#include "aggregate/stage_runner.h"

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include "aggregate/sort_stage.h"

namespace talvo {
namespace {

using Docs = std::vector<JsonValue>;

// Whether a stage's output replaces its input list rather than extending its documents: the
// charges made for the input are then no longer held once the stage is done.
bool replaces_list(StageKind kind) {
  switch (kind) {
    case StageKind::Group:
    case StageKind::Count:
    case StageKind::Project:
    case StageKind::Unwind:
    case StageKind::Facet:
      return true;
    default:
      return false;
  }
}

// Each kind's payload, as the dispatch below hands it to its executor.
template <StageKind K>
struct PayloadOf;
#define TALVO_STAGE_PAYLOAD(kind, type) \
  template <>                           \
  struct PayloadOf<StageKind::kind> {   \
    using Type = type;                  \
  }
TALVO_STAGE_PAYLOAD(Match, MatchStage);
TALVO_STAGE_PAYLOAD(GeoNear, GeoNearSpec);
TALVO_STAGE_PAYLOAD(Group, GroupSpec);
TALVO_STAGE_PAYLOAD(Sort, SortSpec);
TALVO_STAGE_PAYLOAD(Skip, SkipStage);
TALVO_STAGE_PAYLOAD(Limit, LimitStage);
TALVO_STAGE_PAYLOAD(Project, ProjectSpec);
TALVO_STAGE_PAYLOAD(Count, CountStage);
TALVO_STAGE_PAYLOAD(Unwind, UnwindSpec);
TALVO_STAGE_PAYLOAD(AddFields, AddFieldsSpec);
TALVO_STAGE_PAYLOAD(Lookup, LookupSpec);
TALVO_STAGE_PAYLOAD(GraphLookup, GraphLookupSpec);
TALVO_STAGE_PAYLOAD(ShortestPath, ShortestPathSpec);
TALVO_STAGE_PAYLOAD(Out, OutStage);
TALVO_STAGE_PAYLOAD(Facet, FacetSpec);
TALVO_STAGE_PAYLOAD(SetWindowFields, SetWindowFieldsSpec);
TALVO_STAGE_PAYLOAD(DateHistogramFill, DateHistogramFillSpec);
TALVO_STAGE_PAYLOAD(Densify, DensifySpec);
TALVO_STAGE_PAYLOAD(Fill, FillSpec);
TALVO_STAGE_PAYLOAD(Ohlcv, OhlcvSpec);
#undef TALVO_STAGE_PAYLOAD

// Every payload index is a kind whose number names that payload: a kind renumbered, two kinds on
// one number or a payload added without its kind stops the build here (a kind with no
// PayloadOf is an incomplete type).
template <size_t... I>
constexpr bool kinds_name_their_payloads(std::index_sequence<I...>) {
  return (std::is_same_v<typename PayloadOf<static_cast<StageKind>(I)>::Type,
                         std::variant_alternative_t<I, Stage::Payload>> &&
          ...);
}
static_assert(
    kinds_name_their_payloads(std::make_index_sequence<std::variant_size_v<Stage::Payload>>{}),
    "a StageKind number does not name its payload");

// The payload of `stage`, which is of kind K.
template <StageKind K>
const typename PayloadOf<K>::Type& payload(const Stage& stage) {
  return *std::get_if<static_cast<size_t>(K)>(&stage.payload);
}

// A kind without a case here stops the build too.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
Result<Docs> run_stage(const Stage& stage, Docs docs, ForeignReader& reader) {
  MemoryBudget* budget = &reader.budget();
  using enum StageKind;
  switch (stage.kind()) {
    case Match:
      return exec_match(std::move(docs), payload<Match>(stage).filter);
    case GeoNear:
      return exec_geo_near(std::move(docs), payload<GeoNear>(stage));
    case Group:
      return exec_group(std::move(docs), payload<Group>(stage), budget);
    case Sort:
      return exec_sort(std::move(docs), payload<Sort>(stage), budget);
    case Skip:
      return exec_skip(std::move(docs), payload<Skip>(stage).count);
    case Limit:
      return exec_limit(std::move(docs), payload<Limit>(stage).count);
    case Project:
      return exec_project(std::move(docs), payload<Project>(stage), budget);
    case Count:
      return exec_count(std::move(docs), payload<Count>(stage).field);
    case Unwind: {
      const UnwindSpec& spec = payload<Unwind>(stage);
      return exec_unwind(std::move(docs), spec.path, spec.preserveNullAndEmptyArrays, budget);
    }
    case AddFields:
      return exec_add_fields(std::move(docs), payload<AddFields>(stage), budget);
    case Lookup:
      return exec_lookup(std::move(docs), payload<Lookup>(stage), reader);
    case GraphLookup:
      return exec_graph_lookup(std::move(docs), payload<GraphLookup>(stage), reader);
    case ShortestPath:
      return exec_shortest_path(std::move(docs), payload<ShortestPath>(stage), reader);
    case Out:
      // The target is written by whoever runs the whole pipeline; here the list passes.
      return docs;
    case Facet:
      return exec_facet(std::move(docs), payload<Facet>(stage), reader);
    case SetWindowFields:
      return exec_set_window_fields(std::move(docs), payload<SetWindowFields>(stage), budget);
    case DateHistogramFill:
      return exec_date_histogram_fill(std::move(docs), payload<DateHistogramFill>(stage));
    case Densify:
      return exec_densify(std::move(docs), payload<Densify>(stage), budget);
    case Fill:
      return exec_fill(std::move(docs), payload<Fill>(stage), budget);
    case Ohlcv:
      return exec_ohlcv(std::move(docs), payload<Ohlcv>(stage));
  }
  return docs;  // unreachable: a Stage's kind is always one of the above
}
#pragma GCC diagnostic pop

}  // namespace

const char* stage_name(StageKind kind) {
  using enum StageKind;
  switch (kind) {
    case Match:
      return "$match";
    case GeoNear:
      return "$geoNear";
    case Group:
      return "$group";
    case Sort:
      return "$sort";
    case Skip:
      return "$skip";
    case Limit:
      return "$limit";
    case Project:
      return "$project";
    case Count:
      return "$count";
    case Unwind:
      return "$unwind";
    case AddFields:
      return "$addFields";
    case Lookup:
      return "$lookup";
    case GraphLookup:
      return "$graphLookup";
    case ShortestPath:
      return "$shortestPath";
    case Out:
      return "$out";
    case Facet:
      return "$facet";
    case SetWindowFields:
      return "$setWindowFields";
    case DateHistogramFill:
      return "$dateHistogram";
    case Densify:
      return "$densify";
    case Fill:
      return "$fill";
    case Ohlcv:
      return "$ohlcv";
  }
  return "a stage";
}

Result<Docs> run_stages(const Pipeline& stages, size_t start, Docs documents, ForeignReader& reader,
                        uint64_t documents_charge) {
  MemoryBudget& budget = reader.budget();
  // A route that built the input (a $group answered before the runner) may have gone past it.
  if (auto within = budget.check(); !within) return std::unexpected(within.error());
  ExprBudgetScope expressions(budget);
  // What the budget counts for `documents`: their read's charge, then what this run's stages
  // added to them.
  uint64_t list_share = documents_charge;
  for (size_t i = start; i < stages.size(); ++i) {
    const uint64_t before = budget.used();
    Result<Docs> next;
    try {
      next = run_stage(stages[i], std::move(documents), reader);
    } catch (const std::bad_alloc&) {
      // What the stage built is freed as this unwinds; the run ends with its error.
      return fail(out_of_memory_error(stage_name(stages[i].kind())));
    }
    if (!next) return std::unexpected(std::move(next.error()));
    // Stages that cannot fail stop growing at the budget's refusal; it is reported here.
    if (auto within = budget.check(); !within) return std::unexpected(within.error());
    const uint64_t after = budget.used();
    const uint64_t added = after > before ? after - before : 0;
    if (replaces_list(stages[i].kind())) {
      budget.release(list_share);
      list_share = added;
    } else {
      list_share += added;
    }
    documents = std::move(*next);
  }
  return documents;
}

}  // namespace talvo
