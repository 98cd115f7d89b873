#include "aggregate/group_index_route.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <variant>

#include "index/mmap_composite_index.h"
#include "query/path.h"

namespace talvo {

namespace {

// Below this magnitude every integer is a double, so sums of integral values that stay below it
// are exact in any order.
constexpr double kExactLimit = 9007199254740992.0;  // 2^53
constexpr double kTwoTo63 = 9223372036854775808.0;

bool integral(double d) { return std::isfinite(d) && d == std::trunc(d); }

// True when a component of `path` reads as an array index: the general grouping then walks into
// arrays where the indexes, which walk objects only, file nothing.
bool path_reads_array_index(std::string_view path) {
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view c =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (parse_array_index(c)) return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// Why a grouped key's JSON may not be the value the documents hold, so that the key's group may
// not be the general grouping's group; nothing when it is. A Date came from one of several texts
// of one instant; a String opening with '[' or '{' may be an array or object's JSON text; an
// integral number may have been written with or without a fraction (1 and 1.0 share a key but
// not a group).
std::optional<IndexGroupDecline> group_key_ambiguity(const IndexValue& key) {
  switch (key.kind()) {
    case IndexValue::Kind::Null:
    case IndexValue::Kind::Bool:
      return std::nullopt;
    case IndexValue::Kind::Int:
      return IndexGroupDecline::IntegralKey;
    case IndexValue::Kind::Date:
      return IndexGroupDecline::DateKey;
    case IndexValue::Kind::Float:
      if (std::isfinite(key.as_float()) && !integral(key.as_float())) return std::nullopt;
      return IndexGroupDecline::IntegralKey;
    case IndexValue::Kind::String: {
      const std::string_view s = key.as_string();
      if (s.empty() || (s[0] != '[' && s[0] != '{')) return std::nullopt;
      return IndexGroupDecline::JsonTextKey;
    }
  }
  return IndexGroupDecline::IntegralKey;
}

// Adds `c` to `sum` `n` times, as folding one document at a time does. While the sum and `c`
// are integral and every partial sum stays below 2^53 one multiplication gives the same double.
void add_repeated(double& sum, double c, uint64_t n) {
  if (integral(c) && integral(sum) &&
      std::fabs(sum) + std::fabs(c) * static_cast<double>(n) < kExactLimit) {
    sum += c * static_cast<double>(n);
    return;
  }
  for (uint64_t i = 0; i < n; ++i) sum += c;
}

// The literal a $sum adds per document, when it is a number reading as a finite double.
std::optional<double> sum_literal(const Accumulator& acc) {
  if (acc.kind != AccumulatorKind::Sum || acc.input.kind() != Expr::Op::Literal) return {};
  const auto& d = acc.input.literal_number();
  if (!d || !std::isfinite(*d)) return {};
  return *d;
}

}  // namespace

bool over_grouped_field(const Accumulator& acc, std::string_view path) {
  switch (acc.kind) {
    case AccumulatorKind::Sum:
    case AccumulatorKind::Avg:
    case AccumulatorKind::Min:
    case AccumulatorKind::Max:
      return acc.input.kind() == Expr::Op::FieldPath && acc.input.path() == path;
    default:
      return false;
  }
}

JsonValue counted_group_document(const GroupSpec& spec, const IndexValue& key, uint64_t count) {
  JsonObject doc;
  doc.reserve(spec.accumulators.size() + 1);
  doc.push_back_unchecked("_id", key.to_json());
  // A flag and a plain double rather than an optional: through the optional, g++ 12 at -O3
  // believed the value could be read unset.
  const bool is_number = key.is_number();
  double number = 0;
  if (is_number) {
    number =
        key.kind() == IndexValue::Kind::Int ? static_cast<double>(key.as_int()) : key.as_float();
  }
  for (const auto& [name, acc] : spec.accumulators) {
    AccumulatorState state = init_accumulator_state(acc);
    if (auto* c = std::get_if<CountState>(&state)) {
      c->count = count;
    } else if (auto* s = std::get_if<SumState>(&state)) {
      // Every document adds the same value, so any order of the additions gives one double.
      if (const auto literal = sum_literal(acc)) {
        add_repeated(s->sum, *literal, count);
      } else if (is_number) {
        add_repeated(s->sum, number, count);
      }
    } else if (auto* a = std::get_if<AvgState>(&state)) {
      if (is_number) {
        add_repeated(a->sum, number, count);
        a->count = count;
      }
    } else if (!key.is_null()) {
      // $min or $max of one value held by every document: that value.
      auto best = std::make_unique<BestValue>(BestValue{key.to_json(), key});
      if (auto* m = std::get_if<MinState>(&state)) {
        m->best = std::move(best);
      } else {
        std::get<MaxState>(state).best = std::move(best);
      }
    }
    doc.set(name, finalize_accumulator(std::move(state)));
  }
  return JsonValue(std::move(doc));
}

// ---- DistinctIdCheck --------------------------------------------------------------------------

bool DistinctIdCheck::add(std::span<const uint64_t> ids) {
  for (const uint64_t id : ids) {
    if (id >= limit_) {
      beyond_.push_back(id);
      continue;
    }
    const uint64_t word = id / 64;
    if (word >= bits_.size()) {
      const uint64_t want = std::max<uint64_t>(word + 1, bits_.size() * 2);
      bits_.resize(std::min<uint64_t>(want, (limit_ + 63) / 64));
    }
    const uint64_t bit = uint64_t{1} << (id % 64);
    if (bits_[word] & bit) return false;
    bits_[word] |= bit;
  }
  return true;
}

bool DistinctIdCheck::finish() {
  std::sort(beyond_.begin(), beyond_.end());
  return std::adjacent_find(beyond_.begin(), beyond_.end()) == beyond_.end();
}

// ---- Single-field route -------------------------------------------------------------------------

// Bitmap room for 64 bits per document (at least 2^20): ids of a collection that has not lost
// most of its documents fit, and the bitmap never outgrows a set of the ids.
FieldGroupPostings::FieldGroupPostings(uint64_t doc_count)
    : seen(std::max<uint64_t>(uint64_t{1} << 20,
                              std::min<uint64_t>(doc_count, UINT64_MAX / 128) * 64)) {}

std::optional<IndexGroupDecline> collect_entry_postings(FieldGroupPostings& postings,
                                                        const IndexValue& key,
                                                        const DocIdSet& ids) {
  if (ids.empty()) return std::nullopt;
  if (auto why = group_key_ambiguity(key)) return why;
  if (!postings.seen.add(ids.ids())) return IndexGroupDecline::IdFiledTwice;
  const uint64_t count = ids.len();
  postings.total += count;
  if (key.is_null()) postings.null_key_filed = true;
  postings.groups.emplace_back(key, count);
  return std::nullopt;
}

namespace {

// group_by_field_index with its reason for declining.
std::variant<std::vector<JsonValue>, IndexGroupDecline> field_index_groups(
    const FieldIndex& index, const GroupSpec& spec, uint64_t doc_count) {
  if (index.staging()) return IndexGroupDecline::Staging;
  if (spec.id.form != GroupId::Form::Expression || spec.id.expr.kind() != Expr::Op::FieldPath ||
      spec.id.expr.path() != index.field())
    return IndexGroupDecline::NotFieldPath;
  for (const auto& [name, acc] : spec.accumulators) {
    if (acc.kind != AccumulatorKind::Count && !sum_literal(acc) &&
        !over_grouped_field(acc, index.field()))
      return IndexGroupDecline::NotCountable;
  }
  if (path_reads_array_index(index.field())) return IndexGroupDecline::ArrayIndexPath;

  FieldGroupPostings postings(doc_count);
  if (index.mode() == IndexMode::Paged) {
    // Large entry lists keep emptied entries in place; collect_entry_postings skips them.
    for (const IndexEntry& e : index.entries()) {
      if (auto why = collect_entry_postings(postings, e.key, e.ids)) return *why;
    }
  } else {
    MergedEntryIterator it = index.merged_iterator();
    while (std::optional<IndexEntry> e = FieldIndex::next_merged_entry(it)) {
      if (auto why = collect_entry_postings(postings, e->key, e->ids)) return *why;
    }
  }
  if (postings.total > doc_count) return IndexGroupDecline::MoreIdsThanDocs;
  if (!postings.seen.finish()) return IndexGroupDecline::IdFiledTwice;
  const uint64_t missing = doc_count - postings.total;
  if (missing != 0 && postings.null_key_filed) return IndexGroupDecline::NullAndMissing;

  std::vector<JsonValue> out;
  out.reserve(postings.groups.size() + (missing != 0 ? 1 : 0));
  for (const auto& [key, count] : postings.groups)
    out.push_back(counted_group_document(spec, key, count));
  if (missing != 0) out.push_back(counted_group_document(spec, IndexValue::null(), missing));
  return out;
}

}  // namespace

std::optional<std::vector<JsonValue>> group_by_field_index(const FieldIndex& index,
                                                           const GroupSpec& spec,
                                                           uint64_t doc_count,
                                                           IndexGroupDecline* why) {
  auto groups = field_index_groups(index, spec, doc_count);
  if (auto* declined = std::get_if<IndexGroupDecline>(&groups)) {
    if (why != nullptr) *why = *declined;
    return std::nullopt;
  }
  return std::move(std::get<std::vector<JsonValue>>(groups));
}

// ---- Composite route ----------------------------------------------------------------------------

IdOrderedValues::IdOrderedValues(size_t width, uint64_t dense_limit, uint64_t expected_notes,
                                 uint64_t id_span)
    : width_(width), stride_(width + 1), limit_(dense_limit) {
  if (expected_notes != 0 && id_span != 0) {
    // A quarter more than an even spread, so few streams outgrow their first room.
    const double per_block = static_cast<double>(expected_notes) /
                             static_cast<double>(std::max<uint64_t>(id_span / kBlock, 1));
    block_room_ = static_cast<size_t>(std::min(per_block * 1.25, static_cast<double>(kBlock)) + 8) *
                  stride_;
  }
}

void IdOrderedValues::add(std::span<const uint64_t> ids, uint32_t group, const double* values) {
  for (const uint64_t id : ids) note(id, group, values);
}

void IdOrderedValues::note_beyond(uint64_t id, uint32_t group, const double* values) {
  beyond_.push_back({id, group, beyond_values_.size()});
  beyond_values_.insert(beyond_values_.end(), values, values + width_);
}

void IdOrderedValues::open_blocks(uint64_t b) {
  const size_t from = blocks_.size();
  blocks_.resize(b + 1);
  for (size_t k = from; k < blocks_.size(); ++k) blocks_[k].reserve(block_room_);
}

namespace {

// Whether a $min/$max value's JSON is the value the documents hold (besides the choice between
// equal numbers written with and without a fraction, which document order decides on every
// route). A float of magnitude 2^63 or more may have been an integer text beyond i64.
bool best_value_reads_back(const IndexValue& v) {
  switch (v.kind()) {
    case IndexValue::Kind::Date:
      return false;
    case IndexValue::Kind::Float:
      return std::fabs(v.as_float()) < kTwoTo63;
    case IndexValue::Kind::String: {
      const std::string_view s = v.as_string();
      return s.empty() || (s[0] != '[' && s[0] != '{');
    }
    default:
      return true;
  }
}

// Folds a summed key value (nothing: not a number) over `n` documents; false when the fold may
// differ from adding the documents' values one by one in their order.
bool fold_sum(double& sum, double& magnitude, std::optional<double> v, uint64_t n) {
  if (!v) return true;
  const double x = *v;
  if (!integral(x)) return false;
  magnitude += std::fabs(x) * static_cast<double>(n);
  if (!(magnitude < kExactLimit)) return false;
  sum += x * static_cast<double>(n);
  return true;
}

void keep_best(std::unique_ptr<BestValue>& best, const IndexValue& v, bool lower) {
  if (best) {
    const auto c = IndexValue::compare(v, best->key);
    if (lower ? !(c < 0) : !(c > 0)) return;
    best->value = v.to_json();
    best->key = v;
    return;
  }
  best = std::make_unique<BestValue>(BestValue{v.to_json(), v});
}

// How one accumulator folds a composite entry. `pos` is a position in the index's field list;
// `constant` the summed literal of SumConst.
struct CompositePlanStep {
  enum class Kind : uint8_t { Count, SumConst, SumField, AvgField, MinField, MaxField };
  Kind kind = Kind::Count;
  size_t pos = 0;
  double constant = 0;
};

bool summed_per_document(const CompositePlanStep& step) {
  return step.kind == CompositePlanStep::Kind::SumField ||
         step.kind == CompositePlanStep::Kind::AvgField;
}

// The group being folded: its key and one state per plan step, with per step the sum of
// |value| x n folded so far (SumField and AvgField), which must stay where doubles are exact.
struct CompositeGroup {
  IndexValue key;
  std::vector<AccumulatorState> states;
  std::vector<double> magnitude;
};

// The state of one composite walk, read and changed by `fold_composite_entry`.
struct CompositeGroupWalk {
  const GroupSpec* spec = nullptr;
  std::vector<CompositePlanStep> plan;
  size_t field_count = 0;  // the index's fields; every key tuple has this many elements
  size_t group_pos = 0;    // m: the grouped field's position
  std::vector<std::pair<size_t, IndexValue>> fixed;  // equalities after e0: (position, value)
  std::optional<size_t> range_pos;
  std::optional<GroupFilterShape::Bound> lower, upper;
  bool range_only = false;  // a range and no equality: only entries within it are counted
  uint64_t counted = 0;
  bool aborted = false;
  // A sum that folding per entry cannot reproduce made the walk stop; folding per document can.
  bool needs_document_order = false;
  std::vector<CompositeGroup> groups;  // in key order; the last is the one being folded
  // Per document folding: the plan steps it serves (SumField and AvgField, in plan order), the
  // values noted per id, and the scratch of one entry's values.
  std::vector<size_t> ordered_steps;
  std::optional<IdOrderedValues> ordered;
  std::vector<double> entry_values;
};

CompositeGroup open_group(const CompositeGroupWalk& walk, const IndexValue& key) {
  CompositeGroup g;
  g.key = key;
  g.states = init_accumulator_states(walk.spec->accumulators);
  g.magnitude.assign(walk.plan.size(), 0.0);
  return g;
}

std::optional<size_t> position_of(const std::vector<std::string>& fields, std::string_view path) {
  const auto it = std::find(fields.begin(), fields.end(), path);
  if (it == fields.end()) return std::nullopt;
  return static_cast<size_t>(it - fields.begin());
}

// The plan step of one accumulator on `index`, or nothing when the index cannot serve it.
std::optional<CompositePlanStep> plan_step(const Accumulator& acc,
                                           const std::vector<std::string>& fields) {
  using K = CompositePlanStep::Kind;
  if (acc.kind == AccumulatorKind::Count) return CompositePlanStep{K::Count};
  if (const auto c = sum_literal(acc)) return CompositePlanStep{K::SumConst, 0, *c};
  if (acc.input.kind() != Expr::Op::FieldPath) return std::nullopt;
  const auto pos = position_of(fields, acc.input.path());
  if (!pos || path_reads_array_index(acc.input.path())) return std::nullopt;
  switch (acc.kind) {
    case AccumulatorKind::Sum:
      return CompositePlanStep{K::SumField, *pos};
    case AccumulatorKind::Avg:
      return CompositePlanStep{K::AvgField, *pos};
    case AccumulatorKind::Min:
      return CompositePlanStep{K::MinField, *pos};
    case AccumulatorKind::Max:
      return CompositePlanStep{K::MaxField, *pos};
    default:
      return std::nullopt;
  }
}

// The walk over `index` that answers `spec` under `shape`, with e0's value in `first`, or
// nothing when the index does not pass the choice tests.
std::optional<CompositeGroupWalk> choose_index(const CompositeIndex& index,
                                               const GroupFilterShape& shape, const GroupSpec& spec,
                                               std::optional<IndexValue>& first,
                                               const std::string** first_path) {
  const std::vector<std::string>& fields = index.fields();
  if (fields.empty()) return std::nullopt;
  const auto m = position_of(fields, spec.id.expr.path());
  if (!m) return std::nullopt;
  CompositeGroupWalk walk;
  walk.spec = &spec;
  walk.field_count = fields.size();
  walk.group_pos = *m;

  first.reset();
  *first_path = nullptr;
  if (!shape.equalities.empty()) {
    const auto e0 = std::find_if(shape.equalities.begin(), shape.equalities.end(),
                                 [&](const auto& eq) { return eq.path == fields[0]; });
    if (e0 == shape.equalities.end()) return std::nullopt;
    first = e0->value;
    *first_path = &e0->path;
    std::vector<bool> covered(fields.size(), false);
    for (auto eq = shape.equalities.begin(); eq != shape.equalities.end(); ++eq) {
      if (eq == e0) continue;
      const auto pos = position_of(fields, eq->path);
      if (eq->value.is_null() || !pos) return std::nullopt;
      walk.fixed.emplace_back(*pos, eq->value);
      covered[*pos] = true;
    }
    for (size_t p = 1; p < *m; ++p)
      if (!covered[p]) return std::nullopt;
  } else if (*m != 0) {
    return std::nullopt;
  }

  if (shape.range) {
    const auto r = position_of(fields, shape.range->path);
    if (!r || *r < *m) return std::nullopt;
    if (!shape.range->lower && shape.range->upper && !shape.equalities.empty()) return std::nullopt;
    walk.range_pos = *r;
    walk.lower = shape.range->lower;
    walk.upper = shape.range->upper;
    walk.range_only = shape.equalities.empty();
  }

  walk.plan.reserve(spec.accumulators.size());
  for (const auto& [name, acc] : spec.accumulators) {
    auto step = plan_step(acc, fields);
    if (!step) return std::nullopt;
    if (summed_per_document(*step)) walk.ordered_steps.push_back(walk.plan.size());
    walk.plan.push_back(*step);
  }
  return walk;
}

// Whether the range element of `key` lies within the walk's bounds; nothing when it does not
// decode.
std::optional<bool> within_range(const CompositeGroupWalk& walk, const CompositeEntryRef& key) {
  if (walk.lower) {
    const auto c = key.compare(*walk.range_pos, walk.lower->value);
    if (!c) return std::nullopt;
    if (walk.lower->inclusive ? *c < 0 : *c <= 0) return false;
  }
  if (walk.upper) {
    const auto c = key.compare(*walk.range_pos, walk.upper->value);
    if (!c) return std::nullopt;
    if (walk.upper->inclusive ? *c > 0 : *c >= 0) return false;
  }
  return true;
}

// Folds one entry (key, ids; never empty) into the walk: counts it, skips it when the
// equalities or the range leave it out, else starts a new group when its grouped value differs
// from the current group's and folds every plan step with the entry's id count; with the per
// document record on, the summed steps note the entry's values under each of its ids instead.
// The key is read in place, one element at a time, and only the grouped value of a new group is
// decoded. Returns false, with `aborted` set, on a grouped value, summed value or $min/$max
// value the walk cannot reproduce exactly (`needs_document_order` also set when folding per
// document would), a key of the wrong length or one that does not decode; true to go on.
bool fold_composite_entry(CompositeGroupWalk& walk, const CompositeEntryRef& key) {
  const auto abort = [&] {
    walk.aborted = true;
    return false;
  };
  if (key.size() != walk.field_count) return abort();
  const uint64_t n = key.id_count();
  if (!walk.range_only) walk.counted += n;
  for (const auto& [pos, value] : walk.fixed) {
    const auto c = key.compare(pos, value);
    if (!c) return abort();
    if (*c != 0) return true;
  }
  if (walk.range_pos) {
    const auto inside = within_range(walk, key);
    if (!inside) return abort();
    if (!*inside) return true;
  }
  if (walk.range_only) walk.counted += n;

  // A key equal to the current group's passed the test when that group opened.
  const auto same = walk.groups.empty() ? std::nullopt
                                        : key.compare(walk.group_pos, walk.groups.back().key);
  if (!same || *same != 0) {
    IndexValue g;
    if (!key.value(walk.group_pos, g) || group_key_ambiguity(g) ||
        walk.groups.size() >= UINT32_MAX)
      return abort();
    walk.groups.push_back(open_group(walk, g));
  }
  CompositeGroup& group = walk.groups.back();
  const bool per_document = walk.ordered.has_value();
  for (size_t i = 0; i < walk.plan.size(); ++i) {
    const CompositePlanStep& step = walk.plan[i];
    AccumulatorState& state = group.states[i];
    using K = CompositePlanStep::Kind;
    switch (step.kind) {
      case K::Count:
        std::get<CountState>(state).count += n;
        break;
      case K::SumConst:
        add_repeated(std::get<SumState>(state).sum, step.constant, n);
        break;
      case K::SumField:
        if (per_document) break;
        if (!fold_sum(std::get<SumState>(state).sum, group.magnitude[i], key.number(step.pos),
                      n)) {
          walk.needs_document_order = true;
          return abort();
        }
        break;
      case K::AvgField: {
        if (per_document) break;
        auto& s = std::get<AvgState>(state);
        const std::optional<double> x = key.number(step.pos);
        if (!fold_sum(s.sum, group.magnitude[i], x, n)) {
          walk.needs_document_order = true;
          return abort();
        }
        if (x) s.count += n;
        break;
      }
      case K::MinField:
      case K::MaxField: {
        IndexValue v;
        if (!key.value(step.pos, v)) return abort();
        if (v.is_null()) break;
        if (!best_value_reads_back(v)) return abort();
        if (step.kind == K::MinField)
          keep_best(std::get<MinState>(state).best, v, true);
        else
          keep_best(std::get<MaxState>(state).best, v, false);
        break;
      }
    }
  }
  if (per_document) {
    // NaN marks a key that holds no number: the document adds nothing (no finite number is NaN).
    for (size_t j = 0; j < walk.ordered_steps.size(); ++j) {
      walk.entry_values[j] = key.number(walk.plan[walk.ordered_steps[j]].pos)
                                 .value_or(std::numeric_limits<double>::quiet_NaN());
    }
    const uint32_t ordinal = static_cast<uint32_t>(walk.groups.size() - 1);
    IdOrderedValues& ordered = *walk.ordered;
    key.for_each_id([&](uint64_t id) { ordered.note(id, ordinal, walk.entry_values.data()); });
  }
  return true;
}

// Folds the values noted per document into the summed steps' states, in ascending id order, as
// accumulate_document adds them one document at a time (from the 0 a fresh state holds; the
// walk folded nothing into these states). False when an id was noted twice (the states are then
// left as they were).
bool fold_in_document_order(CompositeGroupWalk& walk) {
  const size_t width = walk.ordered_steps.size();
  // Per group, per summed step: the running sum and the count of numbers added, kept side by
  // side in flat arrays while the documents stream past, moved into the states at the end.
  std::vector<double> sums(walk.groups.size() * width, 0.0);
  std::vector<uint64_t> counts(walk.groups.size() * width, 0);
  const bool once = walk.ordered->for_each([&](uint32_t g, const double* values) {
    double* sum = sums.data() + size_t{g} * width;
    uint64_t* count = counts.data() + size_t{g} * width;
    for (size_t j = 0; j < width; ++j) {
      if (std::isnan(values[j])) continue;
      sum[j] += values[j];
      ++count[j];
    }
  });
  if (!once) return false;
  for (size_t g = 0; g < walk.groups.size(); ++g) {
    for (size_t j = 0; j < width; ++j) {
      AccumulatorState& state = walk.groups[g].states[walk.ordered_steps[j]];
      if (auto* s = std::get_if<SumState>(&state)) {
        s->sum = sums[g * width + j];
      } else {
        auto& a = std::get<AvgState>(state);
        a.sum = sums[g * width + j];
        a.count = counts[g * width + j];
      }
    }
  }
  return true;
}

// The document of a finished group: "_id" the key's JSON, then per accumulator, in order, its
// finalised state (a repeated name keeps its first place and takes the last value, as the
// general grouping does).
JsonValue composite_group_document(
    std::span<const std::pair<std::string, Accumulator>> accumulators, CompositeGroup&& group) {
  JsonObject doc;
  doc.reserve(accumulators.size() + 1);
  doc.push_back_unchecked("_id", group.key.to_json());
  for (size_t i = 0; i < accumulators.size(); ++i)
    doc.set(accumulators[i].first, finalize_accumulator(std::move(group.states[i])));
  return JsonValue(std::move(doc));
}

// Calls `visit` with every non-empty entry of `index` whose first element is `first` (every entry
// without it), in ascending key order, until it answers false.
template <class Visit>
void walk_entries(const CompositeIndex& index, const std::optional<IndexValue>& first,
                  const Visit& visit) {
  if (index.mode() != CompositeMode::Resident) {
    index.walk_from_prefix(first, visit);
    return;
  }
  const CompositeMap& map = index.resident();
  auto it = map.begin();
  auto end = map.end();
  if (first) {
    const std::span<const IndexValue> prefix(&*first, 1);
    it = map.lower_bound(prefix);
    // The keys under a String, Date or Null e0 end where its successor's begin (no value lies
    // between the two); under a number or a boolean each key is tested.
    const auto kind = first->kind();
    const bool tight = kind == IndexValue::Kind::String || kind == IndexValue::Kind::Date ||
                       kind == IndexValue::Kind::Null;
    const auto next = tight ? index_value_successor(*first) : std::nullopt;
    if (next) {
      end = map.lower_bound(std::span<const IndexValue>(&*next, 1));
    } else {
      end = it;
      while (end != map.end() && tuple_starts_with(end->first, prefix)) ++end;
    }
  }
  // Map nodes and their key tuples lie apart in memory: the tuple of the entry a few steps ahead
  // is fetched while this one is folded.
  constexpr int kAhead = 8;
  auto ahead = it;
  for (int i = 0; i < kAhead && ahead != end; ++i) ++ahead;
  for (; it != end; ++it) {
    if (ahead != end) {
      __builtin_prefetch(ahead->first.data());
      ++ahead;
    }
    if (!it->second.empty() && !visit(CompositeEntryRef(it->first, it->second))) break;
  }
}

}  // namespace

std::optional<std::vector<JsonValue>> group_by_composite_index(const GroupFilterShape& shape,
                                                               const GroupSpec& spec,
                                                               const CompositeIndexList& composites,
                                                               const FieldIndexMap& fields,
                                                               uint64_t doc_count) {
  if (spec.id.form != GroupId::Form::Expression || spec.id.expr.kind() != Expr::Op::FieldPath ||
      path_reads_array_index(spec.id.expr.path()))
    return std::nullopt;
  // The filter reads the empty path as the whole document, the indexes as the member "".
  for (const auto& eq : shape.equalities)
    if (eq.path.empty()) return std::nullopt;
  if (shape.range && shape.range->path.empty()) return std::nullopt;

  for (const CompositeIndex& index : composites) {
    std::optional<IndexValue> first;
    const std::string* first_path = nullptr;
    if (!choose_index(index, shape, spec, first, &first_path)) continue;

    // The count the walk must reach, from an independent index.
    uint64_t expected = doc_count;
    const auto field_index = [&](const std::string& path) -> const FieldIndex* {
      const auto it = fields.find(path);
      return it == fields.end() || it->second.staging() ? nullptr : &it->second;
    };
    if (first_path != nullptr) {
      const FieldIndex* e0 = field_index(*first_path);
      if (e0 == nullptr) return std::nullopt;
      expected = e0->count_eq(*first);
    } else if (shape.range) {
      const FieldIndex* r = field_index(shape.range->path);
      if (r == nullptr) return std::nullopt;
      const auto bound = [](const std::optional<GroupFilterShape::Bound>& b) {
        if (!b) return RangeBound::unbounded();
        return b->inclusive ? RangeBound::inclusive(b->value) : RangeBound::exclusive(b->value);
      };
      expected = r->count_range(bound(shape.range->lower), bound(shape.range->upper));
    }

    // Sums are first folded per entry, which needs no record of the documents; a sum that only
    // document order reproduces walks the index again, noting each document's values.
    for (const bool per_document : {false, true}) {
      CompositeGroupWalk walk = std::move(*choose_index(index, shape, spec, first, &first_path));
      if (per_document) {
        // Dense arrays for ids up to twice the document count (at least 2^20).
        // Blocks for ids up to twice the document count (at least 2^20); the walk notes
        // `expected` documents, their ids spread over about the document count.
        walk.ordered.emplace(walk.ordered_steps.size(),
                             std::max<uint64_t>(uint64_t{1} << 20,
                                                std::min<uint64_t>(doc_count, UINT64_MAX / 4) * 2),
                             expected, doc_count);
        walk.entry_values.resize(walk.ordered_steps.size());
      }
      walk_entries(index, first,
                   [&](const CompositeEntryRef& key) { return fold_composite_entry(walk, key); });
      if (walk.aborted) {
        if (!per_document && walk.needs_document_order) continue;
        return std::nullopt;
      }
      if (walk.counted != expected) return std::nullopt;
      if (per_document && !fold_in_document_order(walk)) return std::nullopt;
      std::vector<JsonValue> out;
      out.reserve(walk.groups.size());
      for (CompositeGroup& g : walk.groups)
        out.push_back(composite_group_document(spec.accumulators, std::move(g)));
      return out;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace talvo
