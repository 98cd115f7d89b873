/*
 * Reads the $densify options and fills the holes in a numeric or date sequence, separately for
 * each partition. Dates are handled as milliseconds in a double, so one walk serves both modes and
 * only reading and writing values differ. Execution goes in phases: documents are sorted into
 * partitions or set aside, each partition's candidates are walked and the missing ones recorded as
 * bare numbers, and then existing and generated documents are merged. Documents are generated only
 * after the walks have succeeded, which keeps a run that exceeds the candidate limit from building
 * output first.
 */
#include "aggregate/densify_stage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "aggregate/stage_options.h"
#include "query/path.h"
#include "query/timestamp.h"
#include "util/civil_time.h"

namespace talvo {

namespace {

// One document with a sequence value: the value and the document's place in `kept`.
struct Row {
  // Milliseconds when the stage has a unit, otherwise the plain number.
  double value;
  uint32_t doc;
};

struct Partition {
  std::vector<JsonValue> values;  // one per partition field, from the partition's first document
  // In input order until exec_densify sorts them by value.
  std::vector<Row> rows;
};

// Rebuilds the key from scratch in the caller's buffer, which is reused from document to document.
// The separator keeps neighbouring values apart: without it the pairs 1, 12 and 11, 2 would both
// give 112.
void append_partition_key(std::string& key, const JsonValue& doc,
                          const std::vector<std::string>& paths) {
  key.clear();
  for (const std::string& path : paths) {
    const JsonValue* v = get_path(doc, path);
    if (v == nullptr) {
      key += "null";
    } else {
      append_json_compact(key, *v);
    }
    key.push_back('\x1F');
  }
}

JsonValue numeric_value(double cur) {
  // Whole values below 9e15 are exact integers in a double: written without a fraction.
  if (std::fabs(cur) < 9e15 && cur == std::trunc(cur)) {
    // The magnitude test above also keeps the cast within the range of int64_t. A value of 3.0
    // becomes 3, while 2.5 falls through to the float form.
    return JsonValue(static_cast<int64_t>(cur));
  }
  return JsonValue(cur);  // the float form; null when not finite
}

JsonValue date_value(double cur) {
  // This is 2 to the power 63, the first double above the int64_t range. Converting a double
  // outside that range is undefined, so the value is clamped before the cast.
  constexpr double kTwo63 = 9223372036854775808.0;
  const double rounded = std::round(cur);  // halves away from zero
  const int64_t ms = rounded >= kTwo63    ? std::numeric_limits<int64_t>::max()
                     : rounded <= -kTwo63 ? std::numeric_limits<int64_t>::min()
                                          : static_cast<int64_t>(rounded);
  // Rounding down keeps the fraction between 0 and 999 for times before 1970 as well. For -1500
  // ms, secs is -2 and frac is -1500 + 2000 = 500, which is written as 1969-12-31T23:59:58.500Z.
  const int64_t secs = floor_div(ms, 1000);
  const int64_t frac = ms - secs * 1000;
  const int64_t year = civil_from_days(floor_div(secs, 86400)).year;
  // A year outside the calendar range has no date text here, so the millisecond number is written
  // instead, as it was before rounding.
  if (year < kMinCalendarYear || year > kMaxCalendarYear) return JsonValue(cur);
  std::string text;
  text.reserve(24);
  append_date_time_text(text, secs);
  if (frac != 0) {
    // Three digits with leading zeros: a frac of 45 gives .045.
    const char digits[4] = {'.', static_cast<char>('0' + frac / 100),
                            static_cast<char>('0' + frac / 10 % 10),
                            static_cast<char>('0' + frac % 10)};
    text.append(digits, 4);
  }
  text.push_back('Z');
  return JsonValue(std::move(text));
}

// The partition's values are copied, not moved, because further generated documents of the same
// partition need them too.
JsonValue generated_document(double cur, const DensifySpec& spec, const Partition& part) {
  JsonValue doc = JsonValue::object();
  (void)set_path(doc, spec.field, spec.unit_millis ? date_value(cur) : numeric_value(cur));
  for (size_t i = 0; i < spec.partition_by_fields.size(); ++i) {
    (void)set_path(doc, spec.partition_by_fields[i], JsonValue(part.values[i]));
  }
  return doc;
}

}  // namespace

Result<double> parse_densify_bound(const JsonValue& value, bool has_unit) {
  if (has_unit) {
    const auto ms = value_to_millis(value);
    if (!ms) return stage_option_error("$densify bounds must be dates when 'unit' is set");
    return static_cast<double>(*ms);
  }
  const auto d = option_finite_number(value);
  if (!d) return stage_option_error("$densify bounds must be numbers");
  return *d;
}

Result<DensifySpec> parse_densify_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return stage_option_error("$densify must be an object");
  DensifySpec spec;
  auto field = option_required_string(*obj, "$densify", "field");
  if (!field) return std::unexpected(std::move(field.error()));
  spec.field = std::move(*field);
  if (const JsonValue* parts = obj->find("partitionByFields")) {
    if (!parts->is_array()) {
      return stage_option_error("$densify 'partitionByFields' must be an array of strings");
    }
    for (const JsonValue& p : parts->as_array()) {
      if (!p.is_string()) return stage_option_error("$densify partitionByFields must be strings");
      spec.partition_by_fields.push_back(p.as_string());
    }
  }
  const JsonValue* range = obj->find("range");
  if (range == nullptr || !range->is_object())
    return stage_option_error("$densify requires a 'range' object");
  const JsonValue* step = range->get("step");
  const auto step_value = step != nullptr ? option_finite_number(*step) : std::nullopt;
  // Written as a negated comparison on a finite number, so zero and negative steps are both
  // refused; with either, the walk in exec_densify would not move upward.
  if (!step_value || !(*step_value > 0))
    return stage_option_error("$densify range 'step' must be > 0");
  spec.step = *step_value;
  if (const JsonValue* unit = range->get("unit"); unit != nullptr && unit->is_string()) {
    spec.unit_millis = densify_unit_millis(unit->as_string());
    if (!spec.unit_millis) {
      return stage_option_error("$densify unit '" + unit->as_string() +
                                "' not supported (fixed units only: "
                                "millisecond/second/minute/hour/day/week)");
    }
  }
  const JsonValue* bounds = range->get("bounds");
  if (bounds != nullptr && bounds->is_string() && bounds->as_string() == "full") {
    spec.bounds.kind = DensifyBounds::Kind::Full;
  } else if (bounds != nullptr && bounds->is_string() && bounds->as_string() == "partition") {
    spec.bounds.kind = DensifyBounds::Kind::Partition;
  } else if (bounds != nullptr && bounds->is_array() && bounds->as_array().size() == 2) {
    // The unit has to be parsed before the bounds, since it decides whether they are read as dates
    // or as numbers.
    const bool has_unit = spec.unit_millis.has_value();
    auto lo = parse_densify_bound(bounds->as_array()[0], has_unit);
    if (!lo) return std::unexpected(std::move(lo.error()));
    auto hi = parse_densify_bound(bounds->as_array()[1], has_unit);
    if (!hi) return std::unexpected(std::move(hi.error()));
    // Equal bounds are accepted. As the upper bound is exclusive, they give an empty range and
    // generate nothing.
    if (*hi < *lo) return stage_option_error("$densify bounds must be [lo, hi] with lo <= hi");
    spec.bounds = DensifyBounds{DensifyBounds::Kind::Range, *lo, *hi};
  } else {
    return stage_option_error(R"($densify range 'bounds' must be "full", "partition" or [lo, hi])");
  }
  return spec;
}

Result<std::vector<JsonValue>> exec_densify(std::vector<JsonValue> docs, const DensifySpec& spec,
                                            MemoryBudget* memory) {
  // Stands in when the caller passes no budget, so the charges below need no null checks.
  MemoryBudget unlimited(UINT64_MAX);
  MemoryBudget& budget_of_run = memory != nullptr ? *memory : unlimited;
  // The rows and the documents' new places while the stage runs; the partitions' keys as they
  // are made.
  BudgetHold tables(budget_of_run, docs.size() * (sizeof(Row) + 2 * sizeof(JsonValue)), "$densify");
  if (!tables.ok()) return fail(budget_of_run.error());
  const bool date_mode = spec.unit_millis.has_value();
  // With a step of 15 and a unit of 60000 ms the stride is 900000 ms; without a unit the factor is
  // 1.
  const double stride = spec.step * spec.unit_millis.value_or(1.0);

  std::vector<JsonValue> kept;
  std::vector<JsonValue> passed;
  std::vector<Partition> parts;
  std::unordered_map<std::string, uint32_t> part_of;
  std::string key;
  // The extent over all partitions. It stays infinite only when no document has a usable value,
  // and then there is no partition to walk.
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  for (JsonValue& doc : docs) {
    const auto value = value_as_number(get_path(doc, spec.field), date_mode);
    if (!value) {
      passed.push_back(std::move(doc));
      continue;
    }
    append_partition_key(key, doc, spec.partition_by_fields);
    // The map stores an index rather than a pointer, because `parts` may move its elements as it
    // grows.
    auto [slot, fresh] = part_of.try_emplace(key, static_cast<uint32_t>(parts.size()));
    if (fresh) {
      Partition& part = parts.emplace_back();
      part.values.reserve(spec.partition_by_fields.size());
      uint64_t bytes = sizeof(Partition) + 2 * (key.size() + sizeof(std::string)) + 32;
      for (const std::string& path : spec.partition_by_fields) {
        part.values.push_back(get_path_or_null(doc, path));
        bytes += approx_json_bytes(part.values.back());
      }
      if (!tables.add(bytes, "$densify")) return fail(budget_of_run.error());
    }
    parts[slot->second].rows.push_back(Row{*value, static_cast<uint32_t>(kept.size())});
    // The move comes last: the key and the partition's values are read from `doc` above, and the
    // row's index is the size of `kept` before this push.
    kept.push_back(std::move(doc));
    lowest = std::min(lowest, *value);
    highest = std::max(highest, *value);
  }

  // Walk every partition before building a document, so a run past the budget fails at once.
  uint64_t budget = kDensifyMaxCandidates;
  std::vector<double> values;
  std::vector<std::vector<double>> generated(parts.size());
  for (size_t p = 0; p < parts.size(); ++p) {
    Partition& part = parts[p];
    // Ascending order is what the binary search and the later merge depend on; stability keeps
    // equal values in input order.
    std::stable_sort(part.rows.begin(), part.rows.end(),
                     [](const Row& a, const Row& b) { return a.value < b.value; });
    values.clear();
    for (const Row& r : part.rows) values.push_back(r.value);
    // The defaults serve full bounds, where a partition is walked over the extent of all of them,
    // not just its own.
    double start = lowest;
    double end = highest;
    const bool end_excluded = spec.bounds.kind == DensifyBounds::Kind::Range;
    // A partition is created together with its first row, so `values` is not empty here.
    if (spec.bounds.kind == DensifyBounds::Kind::Partition) {
      start = values.front();
      end = values.back();
    } else if (end_excluded) {
      start = spec.bounds.lo;
      end = spec.bounds.hi;
    }
    // With partition bounds, values 1, 3, 6 and a step of 2, the candidates are 1, 3 and 5, and
    // only 5 is generated. The 6 is off the grid but remains, because existing documents are never
    // dropped.
    for (double cur = start; end_excluded ? cur < end : cur <= end; cur += stride) {
      if (budget == 0) {
        return stage_limit_exceeded(
            "$densify would generate more than 1000000 values; narrow the bounds, raise the step "
            "or partition less");
      }
      --budget;
      // The match is exact equality of doubles, with no tolerance.
      if (!std::binary_search(values.begin(), values.end(), cur)) generated[p].push_back(cur);
    }
    // Charges the capacity, which is what the vector has allocated, rather than the number of
    // values in it.
    if (!tables.add(generated[p].capacity() * sizeof(double), "$densify")) {
      return fail(budget_of_run.error());
    }
  }

  // The output list, then each document made as it is made: what the stage adds to the run.
  const size_t made_count = kDensifyMaxCandidates - budget;
  if (!budget_of_run.charge(made_count * sizeof(JsonValue), "$densify")) {
    return fail(budget_of_run.error());
  }
  std::vector<JsonValue> out;
  out.reserve(kept.size() + passed.size() + made_count);
  for (size_t p = 0; p < parts.size(); ++p) {
    // Both lists ascend (the walk only moves up); existing documents win ties.
    const std::vector<Row>& rows = parts[p].rows;
    const std::vector<double>& made = generated[p];
    size_t i = 0;
    size_t j = 0;
    while (i < rows.size() || j < made.size()) {
      // Testing for the end of `made` first keeps made[j] from being read past its end. Once the
      // rows run out, the remaining generated values take the other branch.
      if (j == made.size() || (i < rows.size() && rows[i].value <= made[j])) {
        out.push_back(std::move(kept[rows[i++].doc]));
      } else {
        JsonValue doc = generated_document(made[j++], spec, parts[p]);
        // The list slot was charged above as part of made_count; this adds the document's own
        // content.
        if (!budget_of_run.charge(approx_json_bytes(doc), "$densify")) {
          return fail(budget_of_run.error());
        }
        out.push_back(std::move(doc));
      }
    }
  }
  for (JsonValue& doc : passed) out.push_back(std::move(doc));
  return out;
}

}  // namespace talvo
