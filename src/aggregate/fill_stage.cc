/*
 * Reads the $fill options and replaces missing or null members with a literal, the last value
 * seen, or a linear interpolation. Execution splits the documents into partitions, sorts each one,
 * and applies the outputs to it in place, one after another. The fill functions depend on that
 * sort: carrying forward and interpolating both work on neighbours in the partition's order. They
 * charge the budget before a write and simply stop once it refuses.
 */
#include "aggregate/fill_stage.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "aggregate/sort_stage.h"
#include "aggregate/stage_options.h"
#include "aggregate/window_stage.h"
#include "query/path.h"
#include "query/timestamp.h"

namespace talvo {

namespace {

// How an unknown method is shown: Some("text") for a string, escaped so the quotes stay
// unambiguous, None for any other value.
std::string shown_method(const JsonValue& method) {
  const std::string* text = method.if_string();
  if (!text) return "None";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "Some(\"";
  for (const char ch : *text) {
    // Plain char may be signed; the cast keeps bytes from 0x80 up from looking like control
    // characters and makes the shift below yield a valid digit index.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += "\")";
  return out;
}

bool missing_or_null(const JsonValue* v) { return v == nullptr || v->is_null(); }

// The x of a document for linear filling: a finite number, else a timestamp in milliseconds.
std::optional<double> linear_x(const JsonValue* v) {
  if (const auto d = value_as_number(v, false)) return d;
  return value_as_number(v, true);
}

// What writing a copy of `value` into a document adds: the value and a member's key.
uint64_t written_bytes(const JsonValue& value) {
  return approx_json_bytes(value) + sizeof(std::string);
}

// Charges a value about to be written; false once the budget refused (nothing more is written).
bool charge_write(MemoryBudget* budget, uint64_t bytes) {
  return budget == nullptr || budget->charge(bytes, "$fill");
}

void fill_value(std::vector<JsonValue>& part, const std::string& path, const JsonValue& value,
                MemoryBudget* budget) {
  // The same literal is written each time, so its size is measured once.
  const uint64_t bytes = written_bytes(value);
  for (JsonValue& doc : part) {
    if (!missing_or_null(get_path(doc, path))) continue;
    if (!charge_write(budget, bytes)) return;
    (void)set_path(doc, path, JsonValue(value));
  }
}

// Carries the most recent value that is neither missing nor null, whatever its kind. The sequence
// null, 5, null, 7, null becomes null, 5, 5, 7, 7: a gap at the start has nothing to take over and
// stays.
void fill_locf(std::vector<JsonValue>& part, const std::string& path, MemoryBudget* budget) {
  std::optional<JsonValue> carried;
  uint64_t bytes = 0;
  for (JsonValue& doc : part) {
    const JsonValue* v = get_path(doc, path);
    if (!missing_or_null(v)) {
      carried = *v;
      bytes = budget != nullptr ? written_bytes(*carried) : 0;
    } else if (carried) {
      if (!charge_write(budget, bytes)) return;
      (void)set_path(doc, path, JsonValue(*carried));
    }
  }
}

// Interpolates between consecutive anchors, documents where both x and y are known. Between (0,
// 10) and (4, 50), a document at x = 1 gets (1 - 0) * (50 - 10) / (4 - 0) + 10 = 20. Gaps before
// the first anchor or after the last stay as they are.
void fill_linear(std::vector<JsonValue>& part, const std::string& path, const std::string& x_path,
                 MemoryBudget* budget) {
  const size_t n = part.size();
  std::vector<std::optional<double>> x(n);
  std::vector<std::optional<double>> y(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = linear_x(get_path(part[i], x_path));
    y[i] = value_as_number(get_path(part[i], path), false);
  }
  const auto known = [&](size_t i) { return x[i] && y[i]; };
  size_t a = 0;
  while (a < n && !known(a)) ++a;
  while (a < n) {
    size_t b = a + 1;
    while (b < n && !known(b)) ++b;
    if (b == n) break;
    const double xa = *x[a], ya = *y[a], xb = *x[b], yb = *y[b];
    // Anchors with the same x would divide by zero, so the gap between them is left unfilled.
    if (xa != xb) {
      // A document between two anchors may still have a y but no x, or neither. Without an x there
      // is no position to interpolate at, so it is skipped.
      for (size_t i = a + 1; i < b; ++i) {
        // A document holding a value of another kind (a string, a boolean) is left as it is.
        if (!x[i] || y[i] || !missing_or_null(get_path(part[i], path))) continue;
        if (!charge_write(budget, sizeof(JsonValue) + sizeof(std::string))) return;
        const double v = (*x[i] - xa) * (yb - ya) / (xb - xa) + ya;
        // JsonValue(double) writes the float form, and null for a value that is not finite.
        (void)set_path(part[i], path, JsonValue(v));
      }
    }
    // The right anchor becomes the left one of the next gap, so a filled value is not used as an
    // anchor.
    a = b;
  }
}

}  // namespace

Result<FillSpec> parse_fill_spec(const JsonValue& value) {
  const JsonObject* obj = value.if_object();
  if (!obj) return stage_option_error("$fill must be an object");
  auto order = option_partition_and_sort(*obj);
  if (!order) return std::unexpected(std::move(order.error()));
  FillSpec spec;
  spec.partition_by = std::move(order->partition_by);
  spec.sort_by = std::move(order->sort_by);
  const JsonValue* output = obj->find("output");
  const JsonObject* outputs = output ? output->if_object() : nullptr;
  if (!outputs || outputs->empty())
    return stage_option_error("$fill requires a non-empty 'output' object");
  bool ordered = false;
  bool linear = false;
  spec.outputs.reserve(outputs->size());
  for (const auto& [name, out_spec] : outputs->members()) {
    const JsonObject* o = out_spec.if_object();
    if (!o) return stage_option_error("$fill output '" + name + "' must be an object");
    const JsonValue* method = o->find("method");
    const JsonValue* literal = o->find("value");
    // The two tests are equal when both members are present or both are absent. Presence is what
    // counts, so a 'value' of null is a literal like others.
    if ((method == nullptr) == (literal == nullptr))
      return stage_option_error("$fill output '" + name +
                                "' must have exactly one of 'method' or 'value'");
    FillOutput out;
    out.path = name;
    // The kind is left at its default here, which must therefore stay Kind::Value for exec_fill to
    // pick the literal.
    if (literal) {
      out.method.value = *literal;
    } else {
      const std::string* text = method->if_string();
      if (text && *text == "locf") {
        out.method.kind = FillMethod::Kind::Locf;
      } else if (text && *text == "linear") {
        out.method.kind = FillMethod::Kind::Linear;
        linear = true;
      } else {
        return stage_option_error("$fill output '" + name + "': unknown method " +
                                  shown_method(*method) + " (expected \"locf\" or \"linear\")");
      }
      ordered = true;
    }
    spec.outputs.push_back(std::move(out));
  }
  // Checked after the loop because a single ordered output is enough to need a sort; a $fill with
  // literals alone may go without one.
  if (ordered && spec.sort_by.empty())
    return stage_option_error("$fill with method locf/linear requires 'sortBy'");
  // The one sort field doubles as the x of the interpolation, and exec_fill takes it with front()
  // on the strength of this check.
  if (linear && spec.sort_by.size() != 1)
    return stage_option_error("$fill method 'linear' requires exactly one sortBy field");
  return spec;
}

// There is no error result: when a budget is passed, the caller has to look at the budget itself
// to learn of a refusal, as the documents then come back only partly filled. The output is grouped
// by partition, not in input order.
std::vector<JsonValue> exec_fill(std::vector<JsonValue> docs, const FillSpec& spec,
                                 MemoryBudget* budget) {
  // Taken before the documents are moved into the partitions.
  const size_t total = docs.size();
  std::vector<std::vector<JsonValue>> parts =
      partition_documents(std::move(docs), spec.partition_by);
  std::vector<JsonValue> out;
  out.reserve(total);
  for (std::vector<JsonValue>& unsorted : parts) {
    std::vector<JsonValue> part = exec_sort(std::move(unsorted), spec.sort_by, budget);
    // Outputs run in the order given and on the same documents, so a later one sees what an
    // earlier one wrote.
    for (const FillOutput& o : spec.outputs) {
      switch (o.method.kind) {
        case FillMethod::Kind::Value:
          fill_value(part, o.path, o.method.value, budget);
          break;
        case FillMethod::Kind::Locf:
          fill_locf(part, o.path, budget);
          break;
        case FillMethod::Kind::Linear:
          fill_linear(part, o.path, spec.sort_by.front().path, budget);
          break;
      }
    }
    for (JsonValue& doc : part) out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace talvo
