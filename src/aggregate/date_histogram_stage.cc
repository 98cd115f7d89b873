/*
 * Turns $dateHistogram options into a group specification and an optional fill specification that
 * share one interval and one count name, then carries out the fill on the grouped documents. The
 * fill splits its input into dated and undated documents, indexes the dated ones by time, and
 * walks the calendar twice from the earliest time. The first walk only counts buckets and enforces
 * the limit; the second repeats the same steps and emits a stored or a zero-count document. Stored
 * documents are referred to by their index in `dated`, so they stay put until they are moved to
 * the output.
 */
#include "aggregate/date_histogram_stage.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "aggregate/accumulator.h"
#include "aggregate/stage_options.h"
#include "query/index_value.h"
#include "query/timestamp.h"

namespace talvo {

namespace {

// Ends a chain in `next_same`; it is not a usable index into `dated`.
constexpr uint32_t kNoDoc = std::numeric_limits<uint32_t>::max();

// The bucket time of a document, when it is a bucket document.
std::optional<int64_t> bucket_time(const JsonValue& doc, const std::string& id_field) {
  const JsonObject* obj = doc.if_object();
  if (obj == nullptr) return std::nullopt;
  const JsonValue* id = obj->find(id_field);
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return parse_rfc3339_millis(id->as_string());
}

}  // namespace

Result<DateHistogramStages> parse_date_histogram_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return stage_option_error("$dateHistogram must be an object");
  auto field = option_required_string(*obj, "$dateHistogram", "field");
  if (!field) return std::unexpected(std::move(field.error()));
  auto interval_text = option_required_string(*obj, "$dateHistogram", "interval");
  if (!interval_text) return std::unexpected(std::move(interval_text.error()));
  const auto interval = parse_time_interval(*interval_text);
  if (!interval) {
    return stage_option_error(
        "$dateHistogram: unsupported interval '" + *interval_text +
        "' (try '1m', '5m', '1h', '1d', '1w', '1M', '1y', or 'minute'/'hour'/...)");
  }
  std::string count_field = option_string(*obj, "count_field").value_or("count");
  const JsonValue* min_doc_count = obj->find("min_doc_count");
  // An optional without a value never equals 0, so a min_doc_count the helper refuses leaves the
  // fill off instead of raising an error.
  const bool gap_fill =
      min_doc_count != nullptr && option_non_negative_integer(*min_doc_count) == uint64_t{0};

  DateHistogramStages out;
  out.group.id.form = GroupId::Form::Expression;
  out.group.id.expr = Expr::date_bucket(*interval, Expr::field_path(*field));
  out.group.accumulators.emplace_back(
      count_field, Accumulator{AccumulatorKind::Count, Expr::literal(JsonValue()), {}});
  if (const JsonValue* accumulators = obj->find("accumulators")) {
    if (!accumulators->is_object()) {
      return stage_option_error("$dateHistogram 'accumulators' must be an object");
    }
    for (const auto& [name, value] : accumulators->as_object()) {
      auto acc = parse_accumulator(value);
      if (!acc) return std::unexpected(std::move(acc.error()));
      out.group.accumulators.emplace_back(name, std::move(*acc));
    }
  }
  // The name was copied into the accumulator above, so it can be moved here. Interval, count name
  // and id member must match what the group writes, or the walk would miss its buckets.
  if (gap_fill) out.fill = DateHistogramFillSpec{*interval, std::move(count_field), "_id"};
  return out;
}

Result<std::vector<JsonValue>> exec_date_histogram_fill(std::vector<JsonValue> docs,
                                                        const DateHistogramFillSpec& spec) {
  if (docs.empty()) return docs;

  // Bucket documents in input order with their times; the file maps a time to its first
  // document, and `next_same` chains further documents of the same time (a $group gives each
  // time once, but two labels of one instant in other hands must not lose a document).
  std::vector<JsonValue> dated;
  std::vector<int64_t> times;
  std::vector<uint32_t> next_same;
  std::vector<JsonValue> undated;
  std::unordered_map<int64_t, std::pair<uint32_t, uint32_t>> file;  // time -> (first, last)
  file.reserve(docs.size());
  // The extremes start inverted, so the first dated document sets both.
  int64_t first = std::numeric_limits<int64_t>::max();
  int64_t last = std::numeric_limits<int64_t>::min();
  for (JsonValue& doc : docs) {
    const auto t = bucket_time(doc, spec.id_field);
    if (!t) {
      undated.push_back(std::move(doc));
      continue;
    }
    const auto index = static_cast<uint32_t>(dated.size());
    dated.push_back(std::move(doc));
    times.push_back(*t);
    next_same.push_back(kNoDoc);
    auto [slot, fresh] = file.try_emplace(*t, index, index);
    // Appending at the chain's last entry keeps input order. If documents 0, 2 and 5 share a time,
    // the entry becomes (0, 5), with next_same[0] = 2, next_same[2] = 5 and next_same[5] = kNoDoc.
    if (!fresh) {
      next_same[slot->second.second] = index;
      slot->second.second = index;
    }
    first = std::min(first, *t);
    last = std::max(last, *t);
  }
  // Past this point `first` and `last` hold real times with first <= last, which both walks rely
  // on.
  if (dated.empty()) return undated;

  // Count the walk before building anything, so a run past the budget fails at once.
  uint64_t buckets = 1;
  // The count starts at 1 for `first` itself. With a one-day interval, a first bucket on 1 January
  // and a last on 4 January, the walk steps to the 2nd, 3rd and 4th and ends with 4 buckets. It
  // also stops when the time cannot be advanced or does not move forward, so it cannot loop in
  // place.
  for (int64_t t = first;;) {
    const auto next = advance_timestamp(t, spec.interval);
    if (!next || *next <= t || *next > last) break;
    // Tested before the increment, so a walk of exactly the maximum passes and only a further
    // bucket fails.
    if (buckets == kDateHistogramFillMaxBuckets) {
      return stage_limit_exceeded(
          "$dateHistogram gap fill would walk more than 1000000 buckets; widen the interval or "
          "narrow the time range");
    }
    ++buckets;
    t = *next;
  }

  std::vector<JsonValue> out;
  out.reserve(buckets + dated.size() + undated.size());
  std::vector<bool> taken(dated.size(), false);
  int64_t t = first;
  for (uint64_t step = 0; step < buckets; ++step) {
    // The counting walk took the same steps from the same start, so the optional holds a value
    // here. Changing the stop conditions of one walk means changing the other.
    if (step != 0) t = *advance_timestamp(t, spec.interval);
    if (auto found = file.find(t); found != file.end()) {
      for (uint32_t i = found->second.first; i != kNoDoc; i = next_same[i]) {
        out.push_back(std::move(dated[i]));
        taken[i] = true;
      }
    } else if (auto label = bucket_start_label(t, spec.interval)) {
      // A gap document has only the label and the count; the group's other accumulators get no
      // member in it.
      JsonObject gap;
      gap.set(spec.id_field, JsonValue(std::move(*label)));
      gap.set(spec.count_field, JsonValue(0));
      out.push_back(JsonValue(std::move(gap)));
    }
  }

  // What the walk did not reach, oldest first (ties in input order).
  std::vector<uint32_t> rest;
  for (uint32_t i = 0; i < dated.size(); ++i) {
    // Moved-from documents still occupy their slots in `dated`, so `taken` is what tells them from
    // those left over. Indices are sorted rather than documents because `times` is parallel to
    // `dated`.
    if (!taken[i]) rest.push_back(i);
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [&](uint32_t a, uint32_t b) { return times[a] < times[b]; });
  for (uint32_t i : rest) out.push_back(std::move(dated[i]));
  for (JsonValue& doc : undated) out.push_back(std::move(doc));
  return out;
}

}  // namespace talvo
