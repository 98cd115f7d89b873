// Feeds arbitrary JSON to the expression parser and evaluator, and arbitrary texts and instants
// to the interval and bucket functions. Parsing must fail with an invalid-pipeline error or give
// a tree; evaluation must give a value whose compact text reads back as the same value (number
// results are valid number texts). An interval that parses steps to a later instant that is its
// own bucket start, and the instant before it lies in the bucket of the step's origin.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "query/expr.h"
#include "query/timestamp.h"
#include "util/json.h"

namespace {

using namespace talvo;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_value(const JsonValue& v) {
  const auto back = parse_json(to_json_compact(v));
  check(back.has_value() && *back == v);
}

void check_interval(std::string_view text, int64_t ms) {
  const auto interval = parse_time_interval(text);
  if (!interval) return;
  check(interval->kind != TimeInterval::Kind::FixedSeconds || interval->seconds >= 1);
  const auto label = bucket_start_label(ms, *interval);
  if (!label) return;
  // Labels read back as dates only for the years 0 to 9999 (four digits, no sign).
  const auto start = value_to_millis(JsonValue(*label));
  if (!start) return;
  check(*start <= ms);
  const auto next = advance_timestamp(*start, *interval);
  if (!next) return;
  check(*next > ms);
  const auto next_label = bucket_start_label(*next, *interval);
  if (!next_label) return;
  const auto next_start = value_to_millis(JsonValue(*next_label));
  check(!next_start || next_start == next);
  check(bucket_start_label(*next - 1, *interval) == label);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size >= 8) {
    int64_t ms;
    std::memcpy(&ms, data, sizeof ms);
    check_interval(text.substr(8), ms);
  }
  // [expression, document]
  const auto input = parse_json(text);
  if (!input || !input->is_array() || input->as_array().size() != 2) return 0;
  const auto& pair = input->as_array();
  auto e = parse_expression(pair[0]);
  if (!e) {
    check(e.error().get_if<EngineError::InvalidPipeline>() != nullptr);
    return 0;
  }
  check_value(eval_expression(*e, pair[1]));
  const Expr bucket = Expr::date_bucket(TimeInterval::fixed(3600), *e);
  check_value(eval_expression(bucket, pair[1]));
  return 0;
}
