/*
 * Parses the accumulators of an aggregation pipeline, folds documents into their states and turns
 * each state into a JSON result. parse_accumulator yields an Accumulator, init_accumulator_state
 * makes the matching empty state, accumulate_document evaluates the input expression and hands the
 * value to accumulate_input, and finalize_accumulator consumes the state at the end. The state is
 * a variant whose active alternative must sit at the index of the accumulator's kind. Callers that
 * track memory take a held_mark before accumulating and pass it to held_growth afterwards.
 */
#include "aggregate/accumulator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "query/path.h"
#include "util/invalid.h"

namespace talvo {

// A grouping keeps one state per accumulator and group: keep them small.
static_assert(sizeof(AccumulatorState) <= 32);

namespace {

// Order matters: parse_accumulator casts a name's position here to AccumulatorKind, so "$min" at
// position 2 must be the kind with value 2. A new name needs its enumerator and its state
// alternative at the same position.
constexpr std::string_view kNames[] = {"$sum",   "$avg",  "$min",  "$max",      "$count",
                                       "$first", "$last", "$push", "$addToSet", "$percentile"};

// Passed as the value where accumulate_input looks only at the number or at nothing.
const JsonValue kNull;

// A p value in plain decimal: no exponent, no fraction when integral (2, -0.5).
std::string plain_decimal(double d) {
  char buf[512];  // the longest fixed form of a double has about 330 characters
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(d);
  // to_chars writes no terminating zero, so the length comes from the end pointer it returned.
  return std::string(buf, end);
}

// Keeps the smaller value when `before` is true, the larger otherwise. With 5 held and `before`
// true, 3 compares less and replaces it, while 7 leaves it alone. Nulls are skipped, so a group of
// nulls ends with no best value at all. The key is stored beside the value so that the held side
// is not converted again at each comparison.
void keep_best(std::unique_ptr<BestValue>& best, const JsonValue& v, bool before) {
  if (v.is_null()) return;
  IndexValue key = IndexValue::from_json(v);
  if (!best) {
    best = std::make_unique<BestValue>(BestValue{v, std::move(key)});
    return;
  }
  const auto c = IndexValue::compare(key, best->key);
  if (before ? !(c < 0) : !(c > 0)) return;  // ties keep the earlier value
  best->value = v;
  best->key = std::move(key);
}

// Sets a held value, reusing its box.
void hold(std::unique_ptr<JsonValue>& held, const JsonValue& v) {
  if (held) {
    *held = v;
  } else {
    held = std::make_unique<JsonValue>(v);
  }
}

// Moves the value out but leaves the box in place, so a state can be taken from only once. An
// empty box gives a default JsonValue.
JsonValue take(std::unique_ptr<JsonValue>& held) { return held ? std::move(*held) : JsonValue(); }

}  // namespace

// Requires an object with an `input` expression and a non-empty array `p`. The order and any
// duplicates in `p` are kept, since the result has one entry for each of them in the same order.
Result<Accumulator> parse_percentile(const JsonValue& value) {
  const JsonObject* obj = value.if_object();
  if (!obj) return invalid_pipeline("$percentile must be an object: { input, p: [...] }");
  const JsonValue* input = obj->find("input");
  if (!input) return invalid_pipeline("$percentile requires 'input'");
  auto expr = parse_expression(*input);
  if (!expr) return std::unexpected(std::move(expr.error()));
  const JsonValue* p = obj->find("p");
  const JsonValue::Array* list = p ? p->if_array() : nullptr;
  if (!list) return invalid_pipeline("$percentile requires 'p' as an array of numbers");
  if (list->empty()) return invalid_pipeline("$percentile 'p' array must not be empty");
  Accumulator acc;
  acc.kind = AccumulatorKind::Percentile;
  acc.input = std::move(*expr);
  acc.p.reserve(list->size());
  for (const JsonValue& e : *list) {
    const auto d = e.as_f64();
    if (!d || !std::isfinite(*d)) return invalid_pipeline("$percentile 'p' values must be numbers");
    // Both ends are allowed: 0 asks for the smallest sample and 1 for the largest. A value such as
    // 1.5 is refused and quoted in the message.
    if (!(*d >= 0 && *d <= 1))
      return invalid_pipeline("$percentile 'p' values must be in [0, 1], got " + plain_decimal(*d));
    acc.p.push_back(*d);
  }
  return acc;
}

Result<Accumulator> parse_accumulator(const JsonValue& value) {
  const JsonObject* obj = value.if_object();
  if (!obj) return invalid_pipeline("accumulator must be an object");
  // This check also makes at_index(0) below valid, as an empty object stops here.
  if (obj->size() != 1) return invalid_pipeline("accumulator must have exactly one operator");
  const auto& [name, arg] = obj->at_index(0);
  const auto* it = std::find(std::begin(kNames), std::end(kNames), name);
  if (it == std::end(kNames)) return invalid_pipeline("unknown accumulator: " + name);
  const auto kind = static_cast<AccumulatorKind>(it - std::begin(kNames));
  if (kind == AccumulatorKind::Percentile) return parse_percentile(arg);
  Accumulator acc;
  acc.kind = kind;
  // The operand of $count is not looked at, so whatever was given is accepted and `input` keeps
  // its default.
  if (kind == AccumulatorKind::Count) return acc;
  auto expr = parse_expression(arg);
  if (!expr) return std::unexpected(std::move(expr.error()));
  acc.input = std::move(*expr);
  return acc;
}

AccumulatorState init_accumulator_state(const Accumulator& acc) {
  switch (acc.kind) {
    case AccumulatorKind::Sum:
      return SumState{};
    case AccumulatorKind::Avg:
      return AvgState{};
    case AccumulatorKind::Min:
      return MinState{};
    case AccumulatorKind::Max:
      return MaxState{};
    case AccumulatorKind::Count:
      return CountState{};
    case AccumulatorKind::First:
      return FirstState{};
    case AccumulatorKind::Last:
      return LastState{};
    case AccumulatorKind::Push:
      return PushState{};
    case AccumulatorKind::AddToSet:
      return AddToSetState{};
    case AccumulatorKind::Percentile:
      // The state gets its own copy of `p`, so finalize_accumulator needs no Accumulator. The
      // samples sit behind a pointer, which keeps the state within the size asserted above.
      return PercentileState{std::make_unique<PercentileSamples>(PercentileSamples{acc.p, {}})};
  }
  return CountState{};
}

// The states come out in the order of `accumulators`, so the two can be walked by the same index.
std::vector<AccumulatorState> init_accumulator_states(
    std::span<const std::pair<std::string, Accumulator>> accumulators) {
  std::vector<AccumulatorState> out;
  out.reserve(accumulators.size());
  for (const auto& entry : accumulators) out.push_back(init_accumulator_state(entry.second));
  return out;
}

std::optional<double> accumulator_numeric_input(const Expr& input, const JsonValue& doc) {
  double d;
  if (!eval_numeric(input, doc, d)) return std::nullopt;
  return d;
}

// Sum, Avg and Percentile read only `number` and ignore the input when it is absent; Count reads
// neither argument; the other kinds read only `v`. What is kept of `v` is a copy.
void accumulate_input(AccumulatorState& state, const Accumulator& acc, const JsonValue& v,
                      std::optional<double> number) {
  // A state of another kind is left untouched; past this point std::get cannot throw.
  if (state.index() != static_cast<size_t>(acc.kind)) return;
  switch (acc.kind) {
    case AccumulatorKind::Sum:
      if (number) std::get<SumState>(state).sum += *number;
      return;
    case AccumulatorKind::Avg:
      // Input that is not a number does not raise the count either: 2, "x", 4 averages to 6 / 2 =
      // 3.
      if (number) {
        auto& s = std::get<AvgState>(state);
        s.sum += *number;
        ++s.count;
      }
      return;
    case AccumulatorKind::Min:
      keep_best(std::get<MinState>(state).best, v, true);
      return;
    case AccumulatorKind::Max:
      keep_best(std::get<MaxState>(state).best, v, false);
      return;
    case AccumulatorKind::Count:
      ++std::get<CountState>(state).count;
      return;
    case AccumulatorKind::First: {
      auto& s = std::get<FirstState>(state);
      // The test is on the box, not on the value, so a null from the first document is kept and
      // later documents do not replace it.
      if (!s.value) s.value = std::make_unique<JsonValue>(v);
      return;
    }
    case AccumulatorKind::Last:
      hold(std::get<LastState>(state).value, v);
      return;
    case AccumulatorKind::Push:
      std::get<PushState>(state).values.push_back(v);
      return;
    case AccumulatorKind::AddToSet: {
      auto& values = std::get<AddToSetState>(state).values;
      // A linear search, so adding costs more as the set grows; values stay in the order they were
      // first seen.
      for (const JsonValue& held : values)
        if (json_value_eq(held, v)) return;
      values.push_back(v);
      return;
    }
    case AccumulatorKind::Percentile:
      if (number) std::get<PercentileState>(state).data->samples.push_back(*number);
      return;
  }
}

void accumulate_document(AccumulatorState& state, const Accumulator& acc, const JsonValue& doc) {
  if (state.index() != static_cast<size_t>(acc.kind)) return;
  switch (acc.kind) {
    case AccumulatorKind::Sum:
    case AccumulatorKind::Avg:
    case AccumulatorKind::Percentile: {
      double x;
      if (eval_numeric(acc.input, doc, x)) accumulate_input(state, acc, kNull, x);
      return;
    }
    case AccumulatorKind::Count:
      accumulate_input(state, acc, kNull, std::nullopt);
      return;
    default: {
      // Declared outside the call so that a result referring to it stays valid until
      // accumulate_input has copied it.
      JsonValue scratch;
      accumulate_input(state, acc, expression_value(acc.input, doc, scratch), std::nullopt);
      return;
    }
  }
}

// False for the kinds whose state is plain counters, for which held_growth gives 0.
bool holds_values(AccumulatorKind kind) {
  switch (kind) {
    case AccumulatorKind::Sum:
    case AccumulatorKind::Avg:
    case AccumulatorKind::Count:
      return false;
    default:
      return true;
  }
}

namespace {

uint64_t held_value_bytes(const JsonValue* v) { return v != nullptr ? approx_json_bytes(*v) : 0; }

// The best value and its key, which holds a copy of a string value's bytes.
uint64_t best_bytes(const std::unique_ptr<BestValue>& best) {
  if (!best) return 0;
  return approx_json_bytes(best->value) + sizeof(BestValue) + best->key.as_string().size();
}

// The values appended to `values` since it held `count`.
uint64_t appended_bytes(const std::vector<JsonValue>& values, uint64_t count) {
  uint64_t bytes = 0;
  for (size_t i = static_cast<size_t>(count); i < values.size(); ++i) {
    bytes += approx_json_bytes(values[i]);
  }
  return bytes;
}

}  // namespace

// Kinds that replace their value (Min, Max, Last) record its bytes, because the next value may be
// smaller. Kinds that only add record a count, which spares measuring again what they already
// hold.
HeldMark held_mark(const AccumulatorState& state) {
  if (const auto* s = std::get_if<MinState>(&state)) return {0, best_bytes(s->best)};
  if (const auto* s = std::get_if<MaxState>(&state)) return {0, best_bytes(s->best)};
  if (const auto* s = std::get_if<FirstState>(&state)) return {s->value ? 1u : 0u, 0};
  if (const auto* s = std::get_if<LastState>(&state)) return {0, held_value_bytes(s->value.get())};
  if (const auto* s = std::get_if<PushState>(&state)) return {s->values.size(), 0};
  if (const auto* s = std::get_if<AddToSetState>(&state)) return {s->values.size(), 0};
  if (const auto* s = std::get_if<PercentileState>(&state)) {
    return {s->data ? s->data->samples.size() : 0, 0};
  }
  return {};
}

// The change in held bytes since `mark`, which must come from the same state. It can be negative:
// a Last value going from 40 bytes to 25 gives -15.
int64_t held_growth(const AccumulatorState& state, const HeldMark& mark) {
  const auto change = [&](uint64_t now) {
    return static_cast<int64_t>(now) - static_cast<int64_t>(mark.bytes);
  };
  if (const auto* s = std::get_if<MinState>(&state)) return change(best_bytes(s->best));
  if (const auto* s = std::get_if<MaxState>(&state)) return change(best_bytes(s->best));
  if (const auto* s = std::get_if<FirstState>(&state)) {
    // A first value already present at the mark is never replaced, so nothing grew. Otherwise
    // mark.bytes is 0 and the whole value counts.
    return mark.count != 0 ? 0 : change(held_value_bytes(s->value.get()));
  }
  if (const auto* s = std::get_if<LastState>(&state)) {
    return change(held_value_bytes(s->value.get()));
  }
  if (const auto* s = std::get_if<PushState>(&state)) {
    return static_cast<int64_t>(appended_bytes(s->values, mark.count));
  }
  if (const auto* s = std::get_if<AddToSetState>(&state)) {
    return static_cast<int64_t>(appended_bytes(s->values, mark.count));
  }
  if (const auto* s = std::get_if<PercentileState>(&state)) {
    const uint64_t n = s->data ? s->data->samples.size() : 0;
    // With 3 samples at the mark and 5 now, this is 2 * sizeof(double). The min keeps the unsigned
    // subtraction from wrapping.
    return static_cast<int64_t>((n - std::min(n, mark.count)) * sizeof(double));
  }
  return 0;
}

// Interpolates linearly between the two samples nearest to each rank. `sorted` must be ascending
// and not empty, since n - 1 would wrap at zero.
std::vector<JsonValue> percentile_values(std::span<const double> p,
                                         std::span<const double> sorted) {
  std::vector<JsonValue> out;
  out.reserve(p.size());
  const size_t n = sorted.size();
  for (const double q : p) {
    if (n == 1) {
      out.push_back(number_from_double(sorted[0]));
      continue;
    }
    // For samples 10, 20, 30, 40 and q = 0.5 the rank is 3 * 0.5 = 1.5, so lo = 1, hi = 2, f =
    // 0.5, and the result is 20 + 10 * 0.5 = 25.
    const double rank = static_cast<double>(n - 1) * std::clamp(q, 0.0, 1.0);
    const size_t lo = static_cast<size_t>(std::floor(rank));
    // At q = 1, lo is already the last index; the min keeps hi from going one past it.
    const size_t hi = std::min(lo + 1, n - 1);
    const double f = rank - static_cast<double>(lo);
    const double gap = sorted[hi] - sorted[lo];
    double v;
    if (f == 0) {
      v = sorted[lo];
    } else if (std::isfinite(gap)) {
      v = sorted[lo] + gap * f;
    } else {
      // Samples near both ends of the double range: the gap overflows, the weighted sum does not.
      v = sorted[lo] * (1 - f) + sorted[hi] * f;
    }
    out.push_back(number_from_double(v));
  }
  return out;
}

JsonValue finalize_accumulator(AccumulatorState&& state) {
  struct Finish {
    JsonValue operator()(SumState& s) const { return number_from_double(s.sum); }
    JsonValue operator()(AvgState& s) const {
      if (s.count == 0) return JsonValue();
      return number_from_double(s.sum / static_cast<double>(s.count));
    }
    JsonValue operator()(MinState& s) const {
      return s.best ? std::move(s.best->value) : JsonValue();
    }
    JsonValue operator()(MaxState& s) const {
      return s.best ? std::move(s.best->value) : JsonValue();
    }
    JsonValue operator()(CountState& s) const { return JsonValue(s.count); }
    JsonValue operator()(FirstState& s) const { return take(s.value); }
    JsonValue operator()(LastState& s) const { return take(s.value); }
    JsonValue operator()(PushState& s) const { return JsonValue(std::move(s.values)); }
    JsonValue operator()(AddToSetState& s) const { return JsonValue(std::move(s.values)); }
    JsonValue operator()(PercentileState& s) const {
      if (!s.data) return JsonValue(JsonValue::Array{});
      auto& samples = s.data->samples;
      // Without samples the result still has one default value for each p, so its length does not
      // depend on the data.
      if (samples.empty()) return JsonValue(JsonValue::Array(s.data->p.size()));
      // Samples were appended in arrival order; percentile_values needs them ascending.
      std::sort(samples.begin(), samples.end());
      return JsonValue(percentile_values(s.data->p, samples));
    }
  };
  // `state` is passed as an lvalue because the handlers take non-const references and move the
  // held values out of it.
  return std::visit(Finish{}, state);
}

}  // namespace talvo
