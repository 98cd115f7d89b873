// The $ohlcv stage: its options (OhlcvSpec, parse_ohlcv_spec) and its executor (exec_ohlcv):
// price ticks to price bars (open, high, low, close, volume, count) per time bucket and series,
// with optional flat bars repeating the previous close in the empty buckets between a series'
// first and last bar.
//
// A tick is a document with a time (value_to_millis of the time field) and a finite numeric
// price; everything else is skipped. Series are keyed by the symbol field's text (a string's own
// text, any other value's compact JSON, a missing field "null"), output in bytewise key order;
// a series' symbol member is the value the first tick in input order carried. Ticks are taken in
// time order, ties in input order, so open and close follow the timestamps. The gap walk of
// fill "previous" is bounded by one budget of kOhlcvMaxGapBuckets walked buckets shared by all
// series of a run.
//
// The executor runs on the caller's thread over the documents it is given and keeps no state;
// its `OhlcvSpec` is read only. The parser is a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aggregate/stage_limits.h"
#include "error.h"
#include "query/timestamp.h"
#include "util/json.h"

namespace talvo {

struct OhlcvSpec {
  std::string time;                   // the timestamp
  std::string price;                  // the price
  TimeInterval interval;              // the bar width
  std::optional<std::string> volume;  // the traded volume
  std::optional<std::string> symbol;  // the series key
  bool fill_previous = false;         // fill empty bars from the previous bar
};

// The named member of the $ohlcv options when it is a string. Fails with InvalidPipeline
// "$ohlcv requires '<option>' string" when it is missing or of another kind.
Result<std::string> ohlcv_required_string(const JsonObject& options, std::string_view option);

// Reads, in this order: "$ohlcv must be an object"; time, price and interval
// (ohlcv_required_string); "$ohlcv: unsupported interval '<text>' (try ...)" for a text
// parse_time_interval refuses; volume and symbol when strings; fill: "previous" or "none" when
// a string, else "$ohlcv: unknown fill mode '<text>' (expected 'previous' or 'none')"; a fill of
// another kind means none.
Result<OhlcvSpec> parse_ohlcv_spec(const JsonValue& options);

// The aggregate of one bucket of one series.
struct OhlcvBar {
  double open = 0;     // the price of the bucket's first tick
  double high = 0;     // the highest price
  double low = 0;      // the lowest price
  double close = 0;    // the price of the bucket's last tick
  double volume = 0;   // the sum of the ticks' volumes
  uint64_t count = 0;  // the number of ticks; 0 for a gap bar
};

// One bar document: symbol (only with the symbol option: the value recorded for `series_key` in
// `symbol_values`, null when none is), time (the bucket start label), open, high, low, close
// (the float form, null when not finite), volume (only with the volume option) and count, in
// this order. Nothing when the bucket start has no label.
std::optional<JsonValue> build_ohlcv_document(
    const OhlcvSpec& spec, const std::string& series_key, int64_t bucket_start, const OhlcvBar& bar,
    const std::unordered_map<std::string, JsonValue>& symbol_values);

// Runs the stage over `docs` (dropped; only the bars are returned): the bars of each series in
// key order, each series' bars ascending by bucket start, with gap bars (open, high, low and close
// the previous close, volume 0, count 0) in its empty buckets when fill "previous" is set and the
// series has more than one bar. Fails with InvalidQuery "$ohlcv gap fill would walk more than
// 1000000 buckets; widen the interval or narrow the time range" when a gap walk is about to visit
// a bucket past the budget; no bars are returned then.
Result<std::vector<JsonValue>> exec_ohlcv(std::vector<JsonValue> docs, const OhlcvSpec& spec);

}  // namespace talvo
