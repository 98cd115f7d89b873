/*
 * Reduces documents to ticks, ticks to bars, and bars to output documents, in that order. The
 * first pass gives each symbol text a dense number, which then indexes both the key list and the
 * bar lists. Once the ticks are in time order, one pass builds the bars, and output visits the
 * series through a sorted list of those numbers. The gap walk exists twice, first to count and
 * then to emit, and both loops must keep the same stepping and stopping rules, or the budget and
 * the reserved size no longer describe what is emitted.
 */
#include "aggregate/ohlcv_stage.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string_view>
#include <utility>

#include "aggregate/stage_options.h"
#include "query/path.h"
#include "query/timestamp.h"
#include "util/civil_time.h"

namespace talvo {

namespace {

struct Tick {
  int64_t ms;
  double price;
  double volume;
  uint32_t series;  // index into the run's series keys
};

// Looks a series key up by view, so a tick's symbol text is copied only for a new series.
struct KeyHash {
  using is_transparent = void;
  // Lookup by view needs both a transparent hash and a transparent equality, hence std::equal_to<>
  // beside this type in exec_ohlcv. A string and a view of the same text hash alike, which the map
  // requires.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The start of the bucket holding `ms`; nothing when it cannot be computed (a fixed width past
// the millisecond range, a start below it, a date outside the calendar range).
class BucketStart {
 public:
  explicit BucketStart(const TimeInterval& interval) : interval_(interval) {
    // The bound keeps the multiplication by 1000 from overflowing. A width left at 0 makes the
    // call operator return before it divides.
    if (interval.kind == TimeInterval::Kind::FixedSeconds &&
        interval.seconds <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000)) {
      width_ = static_cast<int64_t>(interval.seconds) * 1000;
    }
  }

  std::optional<int64_t> operator()(int64_t ms) const {
    if (interval_.kind == TimeInterval::Kind::FixedSeconds) {
      if (width_ == 0) return std::nullopt;
      // With a width of 60000, ms 125000 gives quotient 2 and start 120000, while ms -1 gives
      // quotient -1 and start -60000. Rounding down can take the start below the int64_t range for
      // times near its minimum, so the product is formed in 128 bits and tested before it is
      // narrowed.
      const __int128 start = static_cast<__int128>(floor_div(ms, width_)) * width_;
      if (start < std::numeric_limits<int64_t>::min()) return std::nullopt;
      return static_cast<int64_t>(start);
    }
    // Flooring at both steps puts times before 1970 in the right day. For 1970-03-15 the day
    // number is 73, and the month start is day 59, or 5097600000 ms.
    const int64_t days = floor_div(floor_div(ms, 1000), 86400);
    const CivilDate date = civil_from_days(days);
    if (date.year < kMinCalendarYear || date.year > kMaxCalendarYear) return std::nullopt;
    const unsigned month = interval_.kind == TimeInterval::Kind::Month ? date.month : 1;
    return days_from_civil(date.year, month, 1) * 86'400'000;
  }

 private:
  TimeInterval interval_;
  int64_t width_ = 0;  // fixed intervals: the width in milliseconds; 0 when it does not fit
};

}  // namespace

Result<std::string> ohlcv_required_string(const JsonObject& options, std::string_view option) {
  return option_required_string(options, "$ohlcv", option);
}

Result<OhlcvSpec> parse_ohlcv_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return stage_option_error("$ohlcv must be an object");
  OhlcvSpec spec;
  // Each required option returns on its own failure, so the order of these blocks decides which
  // error options with several faults produce.
  auto time = ohlcv_required_string(*obj, "time");
  if (!time) return std::unexpected(std::move(time.error()));
  spec.time = std::move(*time);
  auto price = ohlcv_required_string(*obj, "price");
  if (!price) return std::unexpected(std::move(price.error()));
  spec.price = std::move(*price);
  auto interval_text = ohlcv_required_string(*obj, "interval");
  if (!interval_text) return std::unexpected(std::move(interval_text.error()));
  const auto interval = parse_time_interval(*interval_text);
  if (!interval) {
    return stage_option_error("$ohlcv: unsupported interval '" + *interval_text +
                              "' (try '1s', '1m', '5m', '1h', '1d', '1w', '1M', '1y')");
  }
  spec.interval = *interval;
  spec.volume = option_string(*obj, "volume");
  spec.symbol = option_string(*obj, "symbol");
  if (auto fill = option_string(*obj, "fill")) {
    if (*fill == "previous") {
      spec.fill_previous = true;
    } else if (*fill != "none") {
      return stage_option_error("$ohlcv: unknown fill mode '" + *fill +
                                "' (expected 'previous' or 'none')");
    }
  }
  return spec;
}

std::optional<JsonValue> build_ohlcv_document(
    const OhlcvSpec& spec, const std::string& series_key, int64_t bucket_start, const OhlcvBar& bar,
    const std::unordered_map<std::string, JsonValue>& symbol_values) {
  auto label = bucket_start_label(bucket_start, spec.interval);
  if (!label) return std::nullopt;
  JsonObject doc;
  // Eight is the full set of members; without symbol and volume, six are written.
  doc.reserve(8);
  if (spec.symbol) {
    const auto found = symbol_values.find(series_key);
    doc.push_back_unchecked("symbol", found != symbol_values.end() ? found->second : JsonValue());
  }
  doc.push_back_unchecked("time", JsonValue(std::move(*label)));
  // JsonValue(double) writes the float form (100.0) and null for a value that is not finite.
  doc.push_back_unchecked("open", JsonValue(bar.open));
  doc.push_back_unchecked("high", JsonValue(bar.high));
  doc.push_back_unchecked("low", JsonValue(bar.low));
  doc.push_back_unchecked("close", JsonValue(bar.close));
  if (spec.volume) doc.push_back_unchecked("volume", JsonValue(bar.volume));
  doc.push_back_unchecked("count", JsonValue(bar.count));
  return JsonValue(std::move(doc));
}

Result<std::vector<JsonValue>> exec_ohlcv(std::vector<JsonValue> docs, const OhlcvSpec& spec) {
  std::unordered_map<std::string, uint32_t, KeyHash, std::equal_to<>> series_of;
  std::vector<std::string> series_keys;
  std::unordered_map<std::string, JsonValue> symbol_values;
  // Without a symbol option no key is ever registered below, so the single series must exist up
  // front for index 0 to be valid in the bar lists.
  if (!spec.symbol) series_keys.emplace_back();
  std::vector<Tick> ticks;
  ticks.reserve(docs.size());
  std::string key_text;
  for (const JsonValue& doc : docs) {
    const JsonValue* time = get_path(doc, spec.time);
    if (time == nullptr) continue;
    const auto ms = value_to_millis(*time);
    if (!ms) continue;
    const auto price = value_as_number(get_path(doc, spec.price), false);
    if (!price) continue;
    double volume = 0;
    // Unlike a bad price, a missing or unusable volume does not drop the tick; it adds 0 to the
    // sum.
    if (spec.volume) volume = value_as_number(get_path(doc, *spec.volume), false).value_or(0.0);
    uint32_t series = 0;
    if (spec.symbol) {
      const JsonValue* symbol = get_path(doc, *spec.symbol);
      // The view points into the document or into key_text, which the next document may overwrite,
      // so whatever outlives this iteration is copied. Keys compare as text only: the string "5"
      // and the number 5 share a series, as do a missing field, null and the string "null".
      std::string_view key;
      if (symbol != nullptr && symbol->is_string()) {
        key = symbol->as_string();
      } else {
        key_text.clear();
        if (symbol == nullptr) {
          key_text = "null";
        } else {
          append_json_compact(key_text, *symbol);
        }
        key = key_text;
      }
      auto found = series_of.find(key);
      if (found == series_of.end()) {
        // The new number is the size of series_keys before the append below, so the map entry has
        // to be made first.
        found =
            series_of.emplace(std::string(key), static_cast<uint32_t>(series_keys.size())).first;
        series_keys.emplace_back(key);
        symbol_values.emplace(std::string(key), symbol != nullptr ? *symbol : JsonValue());
      }
      series = found->second;
    }
    ticks.push_back(Tick{*ms, *price, volume, series});
  }
  // Keys and symbol values were copied and ticks hold only numbers, so nothing refers to the
  // documents from here on.
  docs.clear();
  const auto by_time = [](const Tick& a, const Tick& b) { return a.ms < b.ms; };
  // Stability matters for equal times: prices 10 then 12 at the same millisecond must give open 10
  // and close 12. Input already in order skips the sort.
  if (!std::is_sorted(ticks.begin(), ticks.end(), by_time)) {
    std::stable_sort(ticks.begin(), ticks.end(), by_time);
  }

  // Each series' bars ascending by bucket start: ticks come in time order and the bucket start
  // never decreases with the time, so a tick either extends the series' last bar or opens the
  // next one.
  std::vector<std::vector<std::pair<int64_t, OhlcvBar>>> bars(series_keys.size());
  const BucketStart bucket_start(spec.interval);
  for (const Tick& tick : ticks) {
    const auto start = bucket_start(tick.ms);
    // A tick without a computable bucket is dropped silently, so a series can end up with no bars.
    if (!start) continue;
    auto& series = bars[tick.series];
    // With one-minute buckets, prices 10, 14 and 9 at 1000, 30000 and 59000 ms make one bar with
    // open 10, high 14, low 9, close 9 and count 3; a tick at 61000 opens the bar at 60000.
    if (series.empty() || series.back().first != *start) {
      series.emplace_back(*start,
                          OhlcvBar{tick.price, tick.price, tick.price, tick.price, tick.volume, 1});
      continue;
    }
    OhlcvBar& bar = series.back().second;
    bar.high = std::max(bar.high, tick.price);
    bar.low = std::min(bar.low, tick.price);
    bar.close = tick.price;
    bar.volume += tick.volume;
    ++bar.count;
  }

  // Sorting numbers instead of the keys keeps series_keys and bars aligned. Keys are distinct, so
  // no stable sort is needed.
  std::vector<uint32_t> order(series_keys.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return series_keys[a] < series_keys[b]; });

  // Count the gap walks before building a bar, so a run past the budget fails at once.
  uint64_t walked = 0;
  if (spec.fill_previous) {
    for (const auto& series : bars) {
      if (series.size() < 2) continue;
      const int64_t last = series.back().first;
      for (int64_t t = series.front().first;;) {
        // Testing before the increment lets a run of exactly the budget pass. Buckets that hold
        // bars count too: one-minute bars at 0, 60000 and 240000 use 5 visits.
        if (walked == kOhlcvMaxGapBuckets) {
          return stage_limit_exceeded(
              "$ohlcv gap fill would walk more than 1000000 buckets; widen the interval or "
              "narrow the time range");
        }
        ++walked;
        const auto next = advance_timestamp(t, spec.interval);
        // The walk ends when no next start exists, when a step makes no progress, which would
        // otherwise loop forever, or when it passes the last bar.
        if (!next || *next <= t || *next > last) break;
        t = *next;
      }
    }
  }

  std::vector<JsonValue> out;
  size_t bar_count = 0;
  for (const auto& series : bars) bar_count += series.size();
  // The walked count already includes the real bars of filled series, so this sum is an upper
  // bound.
  out.reserve(bar_count + walked);
  const auto emit = [&](const std::string& key, int64_t start, const OhlcvBar& bar) {
    if (auto doc = build_ohlcv_document(spec, key, start, bar, symbol_values)) {
      out.push_back(std::move(*doc));
    }
  };
  for (const uint32_t s : order) {
    const auto& series = bars[s];
    const std::string& key = series_keys[s];
    if (!spec.fill_previous || series.size() < 2) {
      for (const auto& [start, bar] : series) emit(key, start, bar);
      continue;
    }
    const int64_t last = series.back().first;
    size_t next_bar = 0;
    std::optional<double> previous_close;
    for (int64_t t = series.front().first;;) {
      // The cursor moves only when t equals a bar's start, so advance_timestamp has to step
      // through the same starts that BucketStart produces.
      if (next_bar < series.size() && series[next_bar].first == t) {
        const OhlcvBar& bar = series[next_bar++].second;
        emit(key, t, bar);
        previous_close = bar.close;
      } else if (previous_close) {
        // The walk begins on a real bar, so a close is known before the first gap. Flat bars leave
        // it unchanged: a close of 10 at 60000 repeats at 120000 and 180000 until the bar at
        // 240000.
        const double c = *previous_close;
        emit(key, t, OhlcvBar{c, c, c, c, 0, 0});
      }
      const auto next = advance_timestamp(t, spec.interval);
      if (!next || *next <= t || *next > last) break;
      t = *next;
    }
  }
  return out;
}

}  // namespace talvo
