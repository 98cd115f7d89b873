#include "aggregate/window_stage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "aggregate/sort_stage.h"
#include "aggregate/stage_options.h"
#include "query/index_value.h"
#include "query/path.h"
#include "query/timestamp.h"

namespace talvo {

namespace {

std::unexpected<EngineError> budget_exceeded() {
  return stage_limit_exceeded("$setWindowFields would produce more than " +
                              std::to_string(kWindowValueBudget) +
                              " collected values; bound the window or partition the input");
}

Result<WindowFrame> parse_window(const JsonValue& value) {
  const JsonObject* obj = value.if_object();
  if (!obj) return stage_option_error("window must be an object");
  WindowFrame frame;
  // "range" wins when both are given.
  if (const JsonValue* range = obj->find("range")) {
    const JsonValue::Array* pair = range->if_array();
    if (!pair || pair->size() != 2)
      return stage_option_error("window 'range' must be a [lo, hi] pair");
    frame.kind = WindowFrame::Kind::Range;
    // A unit that is not a string is ignored: the window stays a numeric range.
    if (const JsonValue* unit = obj->find("unit"); unit && unit->is_string()) {
      frame.unit_millis = densify_unit_millis(unit->as_string());
      if (!frame.unit_millis) {
        return stage_option_error("window unit '" + unit->as_string() +
                                  "' not supported (fixed units only: "
                                  "millisecond/second/minute/hour/day/week)");
      }
    }
    auto lo = parse_range_bound((*pair)[0]);
    if (!lo) return std::unexpected(std::move(lo.error()));
    auto hi = parse_range_bound((*pair)[1]);
    if (!hi) return std::unexpected(std::move(hi.error()));
    frame.lo = *lo;
    frame.hi = *hi;
    return frame;
  }
  if (const JsonValue* documents = obj->find("documents")) {
    const JsonValue::Array* pair = documents->if_array();
    if (!pair || pair->size() != 2)
      return stage_option_error("window 'documents' must be a [lo, hi] pair");
    auto lo = parse_documents_bound((*pair)[0]);
    if (!lo) return std::unexpected(std::move(lo.error()));
    auto hi = parse_documents_bound((*pair)[1]);
    if (!hi) return std::unexpected(std::move(hi.error()));
    frame.lo = *lo;
    frame.hi = *hi;
    return frame;
  }
  return stage_option_error("window must be { documents: [lo, hi] } or { range: [lo, hi], unit? }");
}

Result<ShiftSpec> parse_shift(const JsonValue& value) {
  const JsonObject* obj = value.if_object();
  if (!obj) return stage_option_error("$shift must be an object { output, by, default? }");
  const JsonValue* output = obj->find("output");
  if (!output) return stage_option_error("$shift requires 'output'");
  auto expr = parse_expression(*output);
  if (!expr) return std::unexpected(std::move(expr.error()));
  const JsonValue* by = obj->find("by");
  const std::optional<int64_t> offset = by ? by->as_i64() : std::nullopt;
  if (!offset) return stage_option_error("$shift requires integer 'by'");
  ShiftSpec shift;
  shift.output = std::move(*expr);
  shift.by = *offset;
  // The default is a literal: "$x" stays that text.
  if (const JsonValue* d = obj->find("default")) shift.default_value = *d;
  return shift;
}

Result<WindowOutput> parse_output(const std::string& path, const JsonValue& value, bool has_sort) {
  const JsonObject* obj = value.if_object();
  if (!obj) return stage_option_error("$setWindowFields output '" + path + "' must be an object");
  WindowOutput out;
  out.path = path;
  WindowFunction& fn = out.function;
  // The window is checked even beside a function that does not use it.
  if (const JsonValue* window = obj->find("window")) {
    auto frame = parse_window(*window);
    if (!frame) return std::unexpected(std::move(frame.error()));
    fn.frame = *frame;
  }
  const JsonObject::Member* op = nullptr;
  size_t ops = 0;
  for (const JsonObject::Member& m : obj->members()) {
    if (m.first == "window") continue;
    if (ops++ == 0) op = &m;
  }
  if (ops == 0) return stage_option_error("$setWindowFields output '" + path + "' has no operator");
  if (ops > 1)
    return stage_option_error("$setWindowFields output '" + path +
                              "' must have exactly one operator");
  const auto& [name, arg] = *op;
  const auto needs_sort = [&]() -> Result<void> {
    if (has_sort) return {};
    return stage_option_error("$setWindowFields '" + name + "' requires 'sortBy'");
  };
  if (name == "$rank" || name == "$denseRank" || name == "$documentNumber") {
    if (auto ok = needs_sort(); !ok) return std::unexpected(std::move(ok.error()));
    fn.kind = name == "$rank"        ? WindowFunction::Kind::Rank
              : name == "$denseRank" ? WindowFunction::Kind::DenseRank
                                     : WindowFunction::Kind::DocumentNumber;
    return out;
  }
  if (name == "$shift") {
    if (auto ok = needs_sort(); !ok) return std::unexpected(std::move(ok.error()));
    auto shift = parse_shift(arg);
    if (!shift) return std::unexpected(std::move(shift.error()));
    fn.kind = WindowFunction::Kind::Shift;
    fn.shift = std::move(*shift);
    return out;
  }
  JsonValue::Object single;
  single.set(name, arg);
  auto acc = parse_accumulator(JsonValue(std::move(single)));
  if (!acc) return std::unexpected(std::move(acc.error()));
  fn.kind = WindowFunction::Kind::Accumulator;
  fn.accumulator = std::move(*acc);
  return out;
}

// A copy of a running state, for the cumulative window: each document takes the finalised value
// of the state as it stands after its own fold, and finalising consumes a state.
AccumulatorState copy_state(const AccumulatorState& state) {
  struct Copy {
    AccumulatorState operator()(const SumState& s) const { return s; }
    AccumulatorState operator()(const AvgState& s) const { return s; }
    AccumulatorState operator()(const MinState& s) const {
      return MinState{s.best ? std::make_unique<BestValue>(*s.best) : nullptr};
    }
    AccumulatorState operator()(const MaxState& s) const {
      return MaxState{s.best ? std::make_unique<BestValue>(*s.best) : nullptr};
    }
    AccumulatorState operator()(const CountState& s) const { return s; }
    AccumulatorState operator()(const FirstState& s) const {
      return FirstState{s.value ? std::make_unique<JsonValue>(*s.value) : nullptr};
    }
    AccumulatorState operator()(const LastState& s) const {
      return LastState{s.value ? std::make_unique<JsonValue>(*s.value) : nullptr};
    }
    AccumulatorState operator()(const PushState& s) const { return PushState{s.values}; }
    AccumulatorState operator()(const AddToSetState& s) const { return AddToSetState{s.values}; }
    AccumulatorState operator()(const PercentileState& s) const {
      return PercentileState{s.data ? std::make_unique<PercentileSamples>(*s.data) : nullptr};
    }
  };
  return std::visit(Copy{}, state);
}

// Takes an assigned value's array elements off the budget; false when they do not fit.
bool charge(const JsonValue& value, uint64_t& budget) {
  const JsonValue::Array* a = value.if_array();
  if (!a) return true;
  if (a->size() > budget) return false;
  budget -= a->size();
  return true;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// The documents with a key for one kind of range window, by ascending key (ties in partition
// order), and each position's key.
struct RangeIndex {
  struct Entry {
    double key;
    size_t pos;
  };
  std::vector<Entry> entries;
  std::vector<std::optional<double>> key_of;
};

// A sort value's range key is its instant in milliseconds with a unit, else its number.
RangeIndex build_range_index(std::span<const JsonValue> part, std::string_view path, bool time) {
  RangeIndex index;
  index.key_of.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    const auto key = value_as_number(get_path(part[i], path), time);
    index.key_of.push_back(key);
    if (key) index.entries.push_back({*key, i});
  }
  std::stable_sort(
      index.entries.begin(), index.entries.end(),
      [](const RangeIndex::Entry& a, const RangeIndex::Entry& b) { return a.key < b.key; });
  return index;
}

// One partition's run: fills `values` (n rows of one value per output) from `part`, which is
// already sorted and only read. Fails only on a budget: the count of collected values, or the
// run's memory, which is charged each output value as it is assigned and each window's
// accumulator as it grows, so a run stops at the value that goes past it.
class PartitionRun {
 public:
  PartitionRun(std::span<const JsonValue> part, const SetWindowFieldsSpec& spec,
               std::vector<JsonValue>& values, uint64_t& budget, MemoryBudget* memory)
      : part_(part),
        spec_(spec),
        m_(spec.outputs.size()),
        values_(values),
        budget_(budget),
        memory_(memory) {}

  Result<void> run() {
    values_.clear();
    values_.resize(part_.size() * m_);
    for (size_t k = 0; k < m_; ++k) {
      const WindowFunction& fn = spec_.outputs[k].function;
      bool ok = true;
      switch (fn.kind) {
        case WindowFunction::Kind::Accumulator:
          ok = fn.frame.kind == WindowFrame::Kind::Range ? range_window(k, fn)
                                                         : documents_window(k, fn);
          break;
        case WindowFunction::Kind::Rank:
        case WindowFunction::Kind::DenseRank:
        case WindowFunction::Kind::DocumentNumber:
          ok = ranks(k, fn.kind);
          break;
        case WindowFunction::Kind::Shift:
          ok = shift(k, fn.shift);
          break;
      }
      if (memory_ != nullptr && memory_->exceeded()) return fail(memory_->error());
      if (!ok) return budget_exceeded();
    }
    return {};
  }

 private:
  // Charges `bytes` to the run's memory; false once it refuses.
  bool charge_memory(uint64_t bytes) {
    return memory_ == nullptr || memory_->charge(bytes, "$setWindowFields");
  }

  bool put(size_t i, size_t k, JsonValue v) {
    if (!charge(v, budget_)) return false;
    if (!charge_memory(approx_json_bytes(v))) return false;
    values_[i * m_ + k] = std::move(v);
    return true;
  }

  // Folds `doc` into `state`, charging what the fold added to it to `held` (false once the
  // memory budget refuses).
  bool fold_one(AccumulatorState& state, const Accumulator& acc, const JsonValue& doc,
                int64_t& held) {
    if (memory_ == nullptr || !holds_values(acc.kind)) {
      accumulate_document(state, acc, doc);
      return true;
    }
    const HeldMark mark = held_mark(state);
    accumulate_document(state, acc, doc);
    const int64_t grown = held_growth(state, mark);
    held += grown;
    return memory_->adjust(grown, "$setWindowFields");
  }

  // Gives back what a finished window's state was charged (its value is charged as an output).
  void release_held(int64_t held) {
    if (memory_ != nullptr && held > 0) memory_->release(static_cast<uint64_t>(held));
  }

  // A window of positions [start, end] folded afresh (empty when end < start); nothing when the
  // memory budget refused on the way.
  std::optional<JsonValue> fold(const Accumulator& acc, int64_t start, int64_t end) {
    AccumulatorState state = init_accumulator_state(acc);
    int64_t held = 0;
    bool within = true;
    for (int64_t j = start; j <= end && within; ++j) within = fold_one(state, acc, part_[j], held);
    release_held(held);
    if (!within) return std::nullopt;
    return finalize_accumulator(std::move(state));
  }

  bool documents_window(size_t k, const WindowFunction& fn) {
    const Accumulator& acc = fn.accumulator;
    const WindowBound& lo = fn.frame.lo;
    const WindowBound& hi = fn.frame.hi;
    const size_t n = part_.size();
    if (lo.kind == WindowBound::Kind::Unbounded && hi.kind == WindowBound::Kind::Current) {
      // Running: one fold per document, each value finalised from a copy of the state.
      AccumulatorState state = init_accumulator_state(acc);
      int64_t held = 0;
      bool within = true;
      for (size_t i = 0; i < n && within; ++i) {
        within = fold_one(state, acc, part_[i], held) &&
                 put(i, k, finalize_accumulator(copy_state(state)));
      }
      release_held(held);
      return within;
    }
    if (lo.kind == WindowBound::Kind::Unbounded && hi.kind == WindowBound::Kind::Unbounded) {
      std::optional<JsonValue> folded = fold(acc, 0, static_cast<int64_t>(n) - 1);
      if (!folded) return false;
      JsonValue whole = std::move(*folded);
      // Every document takes a copy, each charged before it is made; the last takes the value
      // itself, which is held (and charged) from the start.
      const JsonValue::Array* array = whole.if_array();
      const uint64_t cost = array ? array->size() : 0;
      const uint64_t bytes = memory_ != nullptr ? approx_json_bytes(whole) : 0;
      if (!charge_memory(bytes)) return false;
      for (size_t i = 0; i < n; ++i) {
        if (cost > budget_) return false;
        budget_ -= cost;
        if (i + 1 == n) {
          values_[i * m_ + k] = std::move(whole);
        } else {
          if (!charge_memory(bytes)) return false;
          values_[i * m_ + k] = JsonValue(whole);
        }
      }
      return true;
    }
    const int64_t last = static_cast<int64_t>(n) - 1;
    const auto end_of = [&](const WindowBound& b, int64_t i, int64_t unbounded) {
      switch (b.kind) {
        case WindowBound::Kind::Unbounded:
          return unbounded;
        case WindowBound::Kind::Current:
          return i;
        case WindowBound::Kind::Offset:
          break;
      }
      return saturating_add(i, b.positions);
    };
    for (size_t i = 0; i < n; ++i) {
      const int64_t pos = static_cast<int64_t>(i);
      const int64_t start = std::max<int64_t>(end_of(lo, pos, 0), 0);
      const int64_t end = std::min(end_of(hi, pos, last), last);
      std::optional<JsonValue> value = fold(acc, start, end);
      if (!value || !put(i, k, std::move(*value))) return false;
    }
    return true;
  }

  bool range_window(size_t k, const WindowFunction& fn) {
    const bool time = fn.frame.unit_millis.has_value();
    std::optional<RangeIndex>& slot = time ? time_index_ : numeric_index_;
    if (!slot) slot = build_range_index(part_, spec_.sort_by.front().path, time);
    const RangeIndex& index = *slot;
    const double unit = time ? *fn.frame.unit_millis : 1.0;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const auto edge = [&](const WindowBound& b, double v, double unbounded) {
      switch (b.kind) {
        case WindowBound::Kind::Unbounded:
          return unbounded;
        case WindowBound::Kind::Current:
          return v;
        case WindowBound::Kind::Offset:
          break;
      }
      return v + b.distance * unit;
    };
    const Accumulator& acc = fn.accumulator;
    for (size_t i = 0; i < part_.size(); ++i) {
      // A document without a key gets null and lies in no window.
      if (!index.key_of[i]) continue;
      const double v = *index.key_of[i];
      const double lo = edge(fn.frame.lo, v, -kInf);
      const double hi = edge(fn.frame.hi, v, kInf);
      const auto first =
          std::lower_bound(index.entries.begin(), index.entries.end(), lo,
                           [](const RangeIndex::Entry& e, double x) { return e.key < x; });
      const auto past =
          std::upper_bound(index.entries.begin(), index.entries.end(), hi,
                           [](double x, const RangeIndex::Entry& e) { return x < e.key; });
      AccumulatorState state = init_accumulator_state(acc);
      int64_t held = 0;
      bool within = true;
      for (auto it = first; it < past && within; ++it) {
        within = fold_one(state, acc, part_[it->pos], held);
      }
      release_held(held);
      if (!within || !put(i, k, finalize_accumulator(std::move(state)))) return false;
    }
    return true;
  }

  // Numbers only: charged together, as plain values.
  bool ranks(size_t k, WindowFunction::Kind kind) {
    const size_t n = part_.size();
    if (!charge_memory(n * sizeof(JsonValue))) return false;
    if (kind == WindowFunction::Kind::DocumentNumber) {
      for (size_t i = 0; i < n; ++i) values_[i * m_ + k] = JsonValue(uint64_t{i + 1});
      return true;
    }
    if (rank_.empty() && n > 0) compute_ranks();
    const std::vector<uint64_t>& r = kind == WindowFunction::Kind::Rank ? rank_ : dense_rank_;
    for (size_t i = 0; i < n; ++i) values_[i * m_ + k] = JsonValue(r[i]);
    return true;
  }

  // Ranks of the whole partition, each sort key computed once: a document whose key equals its
  // predecessor's shares its ranks, any other takes rank i + 1 and the next dense rank.
  void compute_ranks() {
    const size_t n = part_.size();
    const SortSpec& sort = spec_.sort_by;
    const size_t w = sort.size();
    SortKey keys;
    keys.reserve(n * w);
    for (const JsonValue& doc : part_) append_sort_key_values(doc, sort, keys);
    const std::span<const IndexValue> all(keys);
    rank_.resize(n);
    dense_rank_.resize(n);
    rank_[0] = 1;
    dense_rank_[0] = 1;
    for (size_t i = 1; i < n; ++i) {
      if (compare_sort_keys(all.subspan(i * w, w), all.subspan((i - 1) * w, w), sort) == 0) {
        rank_[i] = rank_[i - 1];
        dense_rank_[i] = dense_rank_[i - 1];
      } else {
        rank_[i] = i + 1;
        dense_rank_[i] = dense_rank_[i - 1] + 1;
      }
    }
  }

  bool shift(size_t k, const ShiftSpec& s) {
    const int64_t n = static_cast<int64_t>(part_.size());
    for (int64_t i = 0; i < n; ++i) {
      int64_t j;
      // Past either end, an overflowing offset included, gives the default; a target document
      // without the field gives null.
      const bool inside = !__builtin_add_overflow(i, s.by, &j) && j >= 0 && j < n;
      if (!put(static_cast<size_t>(i), k,
               inside ? eval_expression(s.output, part_[j]) : s.default_value)) {
        return false;
      }
    }
    return true;
  }

  std::span<const JsonValue> part_;
  const SetWindowFieldsSpec& spec_;
  const size_t m_;
  std::vector<JsonValue>& values_;
  uint64_t& budget_;
  MemoryBudget* memory_;
  std::vector<uint64_t> rank_;
  std::vector<uint64_t> dense_rank_;
  std::optional<RangeIndex> time_index_;
  std::optional<RangeIndex> numeric_index_;
};

// The partition key of `doc`; a field path is read in place.
IndexValue partition_key(const Expr& by, const JsonValue& doc) {
  if (by.kind() == Expr::Op::FieldPath) {
    const JsonValue* v = get_path(doc, by.path());
    return v ? IndexValue::from_json(*v) : IndexValue();
  }
  return IndexValue::from_json(eval_expression(by, doc));
}

}  // namespace

Result<WindowBound> parse_documents_bound(const JsonValue& value) {
  if (const std::string* s = value.if_string()) {
    if (*s == "current") return WindowBound{WindowBound::Kind::Current};
    if (*s == "unbounded") return WindowBound{WindowBound::Kind::Unbounded};
    return stage_option_error(
        "window bound must be a number, \"unbounded\" or \"current\", got \"" + *s + "\"");
  }
  const std::optional<int64_t> offset = value.is_number() ? value.as_i64() : std::nullopt;
  if (!offset)
    return stage_option_error(
        "window bound must be an integer offset or \"unbounded\"/\"current\"");
  WindowBound b{WindowBound::Kind::Offset};
  b.positions = *offset;
  return b;
}

Result<WindowBound> parse_range_bound(const JsonValue& value) {
  if (const std::string* s = value.if_string()) {
    if (*s == "current") return WindowBound{WindowBound::Kind::Current};
    if (*s == "unbounded") return WindowBound{WindowBound::Kind::Unbounded};
    return stage_option_error("range bound must be a number, \"unbounded\" or \"current\", got \"" +
                              *s + "\"");
  }
  const std::optional<double> offset = value.is_number() ? value.as_f64() : std::nullopt;
  if (!offset || !std::isfinite(*offset))
    return stage_option_error("range bound must be a number or \"unbounded\"/\"current\"");
  WindowBound b{WindowBound::Kind::Offset};
  b.distance = *offset;
  return b;
}

Result<SetWindowFieldsSpec> parse_set_window_fields(const JsonValue& value) {
  const JsonObject* obj = value.if_object();
  if (!obj) return stage_option_error("$setWindowFields must be an object");
  auto order = option_partition_and_sort(*obj);
  if (!order) return std::unexpected(std::move(order.error()));
  SetWindowFieldsSpec spec;
  spec.partition_by = std::move(order->partition_by);
  spec.sort_by = std::move(order->sort_by);
  const JsonValue* output = obj->find("output");
  const JsonObject* outputs = output ? output->if_object() : nullptr;
  if (!outputs) return stage_option_error("$setWindowFields requires an 'output' object");
  if (outputs->empty())
    return stage_option_error("$setWindowFields 'output' must define at least one field");
  spec.outputs.reserve(outputs->size());
  bool has_range = false;
  for (const auto& [path, out_spec] : outputs->members()) {
    auto out = parse_output(path, out_spec, !spec.sort_by.empty());
    if (!out) return std::unexpected(std::move(out.error()));
    has_range |= out->function.kind == WindowFunction::Kind::Accumulator &&
                 out->function.frame.kind == WindowFrame::Kind::Range;
    spec.outputs.push_back(std::move(*out));
  }
  if (has_range && (spec.sort_by.size() != 1 || spec.sort_by.front().descending))
    return stage_option_error("a range window requires exactly one ascending sortBy field");
  return spec;
}

std::vector<std::vector<JsonValue>> partition_documents(std::vector<JsonValue> docs,
                                                        const std::optional<Expr>& partition_by) {
  std::vector<std::vector<JsonValue>> parts;
  if (docs.empty()) return parts;
  if (!partition_by) {
    parts.push_back(std::move(docs));
    return parts;
  }
  // IndexValueHash agrees with IndexValue::compare, so keys that compare equal meet here.
  std::unordered_map<IndexValue, uint32_t, IndexValueHash> index;
  // Each document's partition first, then every partition sized once and filled: no partition
  // grows by steps, and each document is moved once.
  std::vector<uint32_t> part_of(docs.size());
  std::vector<size_t> sizes;
  for (size_t i = 0; i < docs.size(); ++i) {
    auto [it, fresh] = index.try_emplace(partition_key(*partition_by, docs[i]),
                                         static_cast<uint32_t>(sizes.size()));
    if (fresh) sizes.push_back(0);
    ++sizes[it->second];
    part_of[i] = it->second;
  }
  parts.resize(sizes.size());
  for (size_t p = 0; p < sizes.size(); ++p) parts[p].reserve(sizes[p]);
  for (size_t i = 0; i < docs.size(); ++i) parts[part_of[i]].push_back(std::move(docs[i]));
  return parts;
}

Result<std::vector<JsonValue>> exec_set_window_fields(std::vector<JsonValue> docs,
                                                      const SetWindowFieldsSpec& spec,
                                                      MemoryBudget* memory) {
  const size_t total = docs.size();
  std::vector<std::vector<JsonValue>> parts =
      partition_documents(std::move(docs), spec.partition_by);
  uint64_t budget = kWindowValueBudget;
  const size_t m = spec.outputs.size();
  std::vector<JsonValue> values;  // one partition's values: row i holds outputs 0..m-1
  std::vector<JsonValue> out;
  out.reserve(total);
  for (std::vector<JsonValue>& unsorted : parts) {
    std::vector<JsonValue> part = exec_sort(std::move(unsorted), spec.sort_by);
    PartitionRun run(part, spec, values, budget, memory);
    if (auto ok = run.run(); !ok) return std::unexpected(std::move(ok.error()));
    // Written only now, so every value above was read from the documents as they came in.
    for (size_t i = 0; i < part.size(); ++i) {
      // Room for every output at once: growing a document's members by steps would move them
      // repeatedly into fresh memory, which dominates the stage on large inputs.
      if (JsonObject* o = part[i].if_object()) o->reserve(o->size() + m);
      for (size_t k = 0; k < m; ++k) {
        // A path set_path refuses leaves the document without that field.
        (void)set_path(part[i], spec.outputs[k].path, std::move(values[i * m + k]));
      }
      out.push_back(std::move(part[i]));
    }
  }
  return out;
}

}  // namespace talvo
