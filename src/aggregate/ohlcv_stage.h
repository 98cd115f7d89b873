// The $ohlcv executor (exec_ohlcv): price ticks to price bars (open, high, low, close, volume,
// count) per time bucket and series, with optional flat bars repeating the previous close in the
// empty buckets between a series' first and last bar.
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
// its `OhlcvSpec` (from parse_ohlcv_spec) is read only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "aggregate/stage_options.h"
#include "error.h"
#include "util/json.h"

namespace talvo {

// The most buckets the gap walks of one run of exec_ohlcv visit, over all series together.
inline constexpr uint64_t kOhlcvMaxGapBuckets = 1'000'000;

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
