#include "query/update.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "query/index_value.h"
#include "query/path.h"
#include "query/timestamp.h"
#include "storage/record_file.h"
#include "util/invalid.h"

namespace talvo {

namespace {

// set_path's failures are user-facing texts; they become the operator's error. `padded` is the
// padding the update's earlier writes did: one limit holds for the whole update.
Result<void> write_path(JsonValue& doc, std::string_view path, JsonValue value, uint64_t& padded) {
  if (auto r = set_path(doc, path, std::move(value), &padded); !r)
    return invalid_query(std::move(r.error()));
  return {};
}

// ---- Path helpers -------------------------------------------------------------------------

// The parent of the last component of `path` as get_path walks it, and that last component;
// nullptr when the walk ends early.
JsonValue* walk_to_parent(JsonValue& doc, std::string_view path, std::string_view& last) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) {
    last = path;
    return &doc;
  }
  last = path.substr(dot + 1);
  return get_path(doc, path.substr(0, dot));
}

// What unset removed, kept so that a $rename whose target cannot be written puts it back.
struct Removal {
  enum class Kind : uint8_t { None, Member, Element };
  Kind kind = Kind::None;
  JsonValue* container = nullptr;
  size_t pos = 0;
  std::string key;  // Member only
  JsonValue value;
};

Removal unset_impl(JsonValue& doc, std::string_view path) {
  Removal r;
  std::string_view last;
  const bool single = path.find('.') == std::string_view::npos;
  JsonValue* parent = walk_to_parent(doc, path, last);
  if (!parent) return r;
  if (auto* obj = parent->if_object()) {
    const size_t pos = obj->index_of(last);
    if (pos == obj->size()) return r;
    r.kind = Removal::Kind::Member;
    r.container = parent;
    r.pos = pos;
    r.key = std::string(last);
    r.value = std::move(*obj->erase(last));
  } else if (auto* arr = parent->if_array(); arr && !single) {
    const auto idx = parse_array_index(last);
    if (!idx || *idx >= arr->size()) return r;
    r.kind = Removal::Kind::Element;
    r.container = parent;
    r.pos = static_cast<size_t>(*idx);
    r.value = std::exchange((*arr)[r.pos], JsonValue());
  }
  return r;
}

// Puts back what unset_impl removed, with the original member order. Only called before
// anything else has touched the container.
void undo_removal(Removal& r) {
  if (r.kind == Removal::Kind::Element) {
    r.container->as_array()[r.pos] = std::move(r.value);
    return;
  }
  if (r.kind != Removal::Kind::Member) return;
  JsonObject& obj = r.container->as_object();
  if (r.pos == obj.size()) {  // it was the last member
    obj.set(std::move(r.key), std::move(r.value));
    return;
  }
  // The erase moved the last member into the hole: rebuild the original order.
  JsonObject rebuilt;
  rebuilt.reserve(obj.size() + 1);
  for (size_t i = 0; i < obj.size(); ++i) {
    if (i == r.pos) {
      rebuilt.push_back_unchecked(std::move(r.key), std::move(r.value));
      continue;
    }
    auto& m = obj.at_index(i);
    rebuilt.push_back_unchecked(m.first, std::move(m.second));
  }
  auto& moved = obj.at_index(r.pos);
  rebuilt.push_back_unchecked(moved.first, std::move(moved.second));
  obj = std::move(rebuilt);
}

// Whether set_path would write at `path` without changing anything: true when the write would
// land, false when set_path would silently skip it, or the padding failure set_path would give.
std::expected<bool, std::string> path_writable(const JsonValue& doc, std::string_view path,
                                               uint64_t padded) {
  if (path_too_deep(path)) return std::unexpected(path_too_deep_message(path));
  const JsonValue* cur = &doc;
  std::string_view rest = path;
  while (true) {
    const size_t dot = rest.find('.');
    const bool last = dot == std::string_view::npos;
    const std::string_view c = last ? rest : rest.substr(0, dot);
    if (cur->is_object()) {
      if (last) return true;
      const JsonValue* member = cur->as_object().find(c);
      // A missing or scalar member becomes an empty object, where every further step lands.
      if (!member || (!member->is_object() && !member->is_array())) return true;
      cur = member;
    } else if (const auto* arr = cur->if_array()) {
      const auto idx = parse_array_index(c);
      if (!idx) return false;
      if (*idx >= arr->size()) {
        if (auto r = padding_allowed(arr->size(), *idx, path, padded); !r)
          return std::unexpected(std::move(r.error()));
        return true;
      }
      if (last) return true;
      cur = &(*arr)[*idx];
    } else {
      return false;
    }
    rest.remove_prefix(dot + 1);
  }
}

// ---- Numbers --------------------------------------------------------------------------------

// A float result: integral values within the i64 range become integers, everything else goes
// through the shared float formatter. 2^63 itself does not fit and stays a float.
JsonValue float_result(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (x == std::trunc(x) && x >= -kTwo63 && x < kTwo63) return JsonValue(static_cast<int64_t>(x));
  return JsonValue(x);
}

Result<void> apply_arith(JsonValue& doc, std::string_view op, bool multiply,
                         const JsonObject& members, uint64_t& padded) {
  for (const auto& [path, operand] : members) {
    if (!operand.is_number())
      return invalid_query(fmt::format("{} value for '{}' must be numeric", op, path));
    const JsonValue* cur = get_path(doc, path);
    if (!cur) {
      if (auto r = write_path(doc, path, multiply ? JsonValue(0) : operand, padded); !r) return r;
      continue;
    }
    if (!cur->is_number())
      return invalid_query(fmt::format("{} cannot be applied to non-numeric field '{}'", op, path));
    JsonValue result;
    const auto a = cur->as_i64();
    const auto b = operand.as_i64();
    if (a && b) {
      int64_t r;
      const bool overflow =
          multiply ? __builtin_mul_overflow(*a, *b, &r) : __builtin_add_overflow(*a, *b, &r);
      if (overflow)
        return invalid_query(fmt::format("{} on '{}' overflows a 64-bit integer", op, path));
      result = JsonValue(r);
    } else {
      const auto x = cur->as_f64();
      const auto y = operand.as_f64();
      if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y))
        return invalid_query(
            fmt::format("{} cannot be applied to non-numeric field '{}'", op, path));
      const double r = multiply ? *x * *y : *x + *y;
      if (!std::isfinite(r))
        return invalid_query(fmt::format("{} on '{}' produced a non-finite number", op, path));
      result = float_result(r);
    }
    if (auto r = write_path(doc, path, std::move(result), padded); !r) return r;
  }
  return {};
}

// ---- Operators ------------------------------------------------------------------------------

Result<void> apply_set(JsonValue& doc, const JsonObject& members, uint64_t& padded) {
  for (const auto& [path, operand] : members)
    if (auto r = write_path(doc, path, operand, padded); !r) return r;
  return {};
}

Result<void> apply_min_max(JsonValue& doc, bool is_max, const JsonObject& members,
                           uint64_t& padded) {
  for (const auto& [path, operand] : members) {
    const JsonValue* cur = get_path(doc, path);
    bool write = cur == nullptr;
    if (cur) {
      const auto order =
          IndexValue::compare(IndexValue::from_json(operand), IndexValue::from_json(*cur));
      write = is_max ? order > 0 : order < 0;
    }
    if (write)
      if (auto r = write_path(doc, path, operand, padded); !r) return r;
  }
  return {};
}

Result<void> apply_rename(JsonValue& doc, const JsonObject& members, uint64_t& padded) {
  for (const auto& [path, target_value] : members) {
    if (!target_value.is_string())
      return invalid_query(fmt::format("$rename target for '{}' must be a string", path));
    const std::string& target = target_value.as_string();
    const JsonValue* found = get_path(doc, path);
    if (!found) continue;
    Removal removed = unset_impl(doc, path);
    // A path the removal does not reach (one component on an array root) leaves the source.
    JsonValue value = removed.kind == Removal::Kind::None ? *found : std::move(removed.value);
    // The target is checked on the document as it stands after the removal (the removal can
    // make it writable, e.g. 'a' to 'a.b' on an array a), and the source is put back when the
    // value could not land: a rename never drops its value.
    auto writable = path_writable(doc, target, padded);
    if (!writable || !*writable) {
      removed.value = std::move(value);
      undo_removal(removed);
      if (!writable) return invalid_query(std::move(writable.error()));
      return invalid_query(
          fmt::format("$rename target '{}' for '{}' cannot be written", target, path));
    }
    if (auto r = write_path(doc, target, std::move(value), padded); !r) return r;
  }
  return {};
}

Result<void> apply_current_date(JsonValue& doc, const JsonObject& members, uint64_t& padded) {
  const std::string now = current_date_string();
  for (const auto& member : members)
    if (auto r = write_path(doc, member.first, JsonValue(now), padded); !r) return r;
  return {};
}

Result<void> apply_push(JsonValue& doc, bool add_to_set, const JsonObject& members,
                        uint64_t& padded) {
  const std::string_view op = add_to_set ? "$addToSet" : "$push";
  for (const auto& [path, operand] : members) {
    auto values = apply_push_values(operand, path, op);
    if (!values) return std::unexpected(std::move(values.error()));
    // The array is grown where it stands: set_path would write to the same place get_path found.
    JsonValue* cur = get_path(doc, path);
    JsonValue::Array fresh;
    JsonValue::Array* arr = &fresh;
    if (cur && !cur->is_null()) {
      arr = cur->if_array();
      if (!arr)
        return invalid_query(fmt::format("{} requires field '{}' to be an array", op, path));
    }
    for (auto& v : *values) {
      if (add_to_set) {
        bool present = false;
        for (const auto& e : *arr)
          if (e == v) {
            present = true;
            break;
          }
        if (present) continue;
      }
      arr->push_back(std::move(v));
    }
    if (arr == &fresh)
      if (auto r = write_path(doc, path, JsonValue(std::move(fresh)), padded); !r) return r;
  }
  return {};
}

Result<void> apply_pull(JsonValue& doc, const JsonObject& members) {
  for (const auto& [path, operand] : members) {
    std::optional<Filter> filter;
    if (operand.is_object()) {
      auto f = parse_element_filter(operand);
      if (!f) return std::unexpected(std::move(f.error()));
      filter = std::move(*f);
    }
    JsonValue* cur = get_path(doc, path);
    if (!cur || cur->is_null()) continue;
    auto* arr = cur->if_array();
    if (!arr) return invalid_query(fmt::format("$pull requires field '{}' to be an array", path));
    // Written back in place (the same place set_path would write).
    *arr = filter ? pull_matching(std::move(*arr), *filter) : pull_equal(std::move(*arr), operand);
  }
  return {};
}

bool under_id(std::string_view path) { return path.substr(0, path.find('.')) == "_id"; }

// Whether some path of the update (or a $rename target) starts at the "_id" member.
bool may_reach_id(const JsonObject& ops) {
  for (const auto& [op, value] : ops) {
    const auto* members = value.if_object();
    if (!members) continue;
    for (const auto& [path, operand] : *members) {
      if (under_id(path)) return true;
      if (op == "$rename" && operand.is_string() && under_id(operand.as_string())) return true;
    }
  }
  return false;
}

}  // namespace

// ---- Public functions -----------------------------------------------------------------------

void unset_path(JsonValue& doc, std::string_view path) { (void)unset_impl(doc, path); }

Result<std::vector<JsonValue>> apply_push_values(const JsonValue& operand, std::string_view path,
                                                 std::string_view op) {
  std::vector<JsonValue> out;
  if (const auto* obj = operand.if_object()) {
    if (const JsonValue* each = obj->find("$each")) {
      if (!each->is_array())
        return invalid_query(fmt::format("{} $each for '{}' must be an array", op, path));
      for (const auto& [key, value] : *obj)
        if (key != "$each")
          return invalid_query(
              fmt::format("{} modifier '{}' for '{}' is not supported", op, key, path));
      out = each->as_array();
      return out;
    }
    for (const auto& member : *obj)
      if (member.first.starts_with('$'))
        return invalid_query(
            fmt::format("{} modifier '{}' for '{}' requires $each", op, member.first, path));
  }
  out.push_back(operand);
  return out;
}

Result<void> apply_pop(JsonValue& doc, const JsonObject& members) {
  for (const auto& [path, operand] : members) {
    const auto dir = operand.as_i64();
    if (!dir || (*dir != 1 && *dir != -1))
      return invalid_query(fmt::format("$pop value for '{}' must be 1 or -1", path));
    JsonValue* cur = get_path(doc, path);
    if (!cur || cur->is_null()) continue;
    auto* arr = cur->if_array();
    if (!arr) return invalid_query(fmt::format("$pop requires field '{}' to be an array", path));
    if (arr->empty()) continue;
    if (*dir == 1)
      arr->pop_back();
    else
      arr->erase(arr->begin());
  }
  return {};
}

JsonValue::Array pull_matching(JsonValue::Array array, const Filter& filter) {
  JsonValue::Array kept;
  kept.reserve(array.size());
  for (auto& e : array)
    if (!filter_matches(filter, e)) kept.push_back(std::move(e));
  return kept;
}

JsonValue::Array pull_equal(JsonValue::Array array, const JsonValue& operand) {
  JsonValue::Array kept;
  kept.reserve(array.size());
  for (auto& e : array)
    if (!(e == operand)) kept.push_back(std::move(e));
  return kept;
}

std::string format_current_date(int64_t unix_nanos) {
  constexpr int64_t kNanosPerSecond = 1000000000;
  int64_t secs = unix_nanos / kNanosPerSecond;
  int64_t frac = unix_nanos % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  std::string out;
  append_date_time_text(out, secs);
  if (frac % 1000000 == 0) {
    if (frac != 0) out += fmt::format(".{:03}", frac / 1000000);
  } else if (frac % 1000 == 0) {
    out += fmt::format(".{:06}", frac / 1000);
  } else {
    out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

std::string current_date_string() {
  // The system's real-time clock, read as whole microseconds.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return format_current_date(static_cast<int64_t>(micros) * 1000);
}

Result<void> check_update_operator_names(const JsonObject& ops) {
  for (const auto& member : ops) {
    const std::string& name = member.first;
    if (name.starts_with('$')) continue;
    // A replacement document: its fields would otherwise be read as operators.
    return invalid_query(fmt::format(
        "update takes operators ($set, $unset, $inc, ...) or a pipeline ([{{\"$set\": ...}}]), "
        "not a replacement document: '{0}' is not an operator (to set it: "
        "{{\"$set\": {{\"{0}\": ...}}}})",
        name));
  }
  return {};
}

Result<void> apply_update_operators(JsonValue& doc, const JsonValue& update) {
  const auto* ops = update.if_object();
  if (!ops) return invalid_query("update must be an object");
  if (auto r = check_update_operator_names(*ops); !r) return r;
  // Paths deeper than a document can nest are refused before anything changes: one would
  // otherwise build a value too deep to encode, render or even free without exhausting the stack.
  for (const auto& [op, value] : *ops) {
    const auto* members = value.if_object();
    if (!members) continue;
    for (const auto& [path, operand] : *members) {
      if (path_too_deep(path)) return invalid_query(path_too_deep_message(path));
      if (op == "$rename" && operand.is_string() && path_too_deep(operand.as_string()))
        return invalid_query(path_too_deep_message(operand.as_string()));
    }
  }
  uint64_t padded = 0;
  // Only an update with a path under "_id" can change it; those few pay for a copy so that a
  // refused one leaves the document as it was.
  std::optional<JsonValue> before;
  if (may_reach_id(*ops)) before = doc;
  for (const auto& [op, value] : *ops) {
    const auto* members = value.if_object();
    if (!members) return invalid_query(fmt::format("{} value must be an object", op));
    Result<void> r;
    if (op == "$set") {
      r = apply_set(doc, *members, padded);
    } else if (op == "$unset") {
      for (const auto& member : *members) unset_path(doc, member.first);
    } else if (op == "$inc") {
      r = apply_arith(doc, op, false, *members, padded);
    } else if (op == "$mul") {
      r = apply_arith(doc, op, true, *members, padded);
    } else if (op == "$min") {
      r = apply_min_max(doc, false, *members, padded);
    } else if (op == "$max") {
      r = apply_min_max(doc, true, *members, padded);
    } else if (op == "$rename") {
      r = apply_rename(doc, *members, padded);
    } else if (op == "$currentDate") {
      r = apply_current_date(doc, *members, padded);
    } else if (op == "$push") {
      r = apply_push(doc, false, *members, padded);
    } else if (op == "$addToSet") {
      r = apply_push(doc, true, *members, padded);
    } else if (op == "$pull") {
      r = apply_pull(doc, *members);
    } else if (op == "$pop") {
      r = apply_pop(doc, *members);
    } else {
      return invalid_query(fmt::format("unknown update operator: {}", op));
    }
    if (!r) return r;
  }
  if (before) {
    if (auto r = check_id_unchanged(*before, doc); !r) {
      doc = std::move(*before);
      return r;
    }
  }
  return {};
}

Result<void> check_id_unchanged(const JsonValue& before, const JsonValue& after) {
  const JsonValue* a = before.get("_id");
  const JsonValue* b = after.get("_id");
  if (a == nullptr && b == nullptr) return {};
  if (a == nullptr || b == nullptr || !(*a == *b)) return invalid_query("cannot modify '_id'");
  return {};
}

uint64_t next_document_version(const JsonValue& doc) {
  const JsonValue* v = doc.get("_version");
  if (v == nullptr || !v->is_number()) return 1;
  const NumberString text = v->number_text();
  const auto n = parse_array_index(text);
  return n && *n != UINT64_MAX ? *n + 1 : 1;
}

Result<std::optional<UpdatedRecord>> update_record(const UpdateContext& ctx,
                                                   UpdateCandidate candidate) {
  std::optional<BinaryJson> current = ctx.store.get_bytes(candidate.id);
  if (!current) return std::nullopt;  // deleted since the scan

  std::shared_ptr<const JsonValue> old;
  if (*current == candidate.bytes) {
    // Nobody changed it since the scan tested it: reuse the scan's work.
    if (candidate.doc) {
      old = std::move(candidate.doc);
    } else {
      auto decoded = decode_document(candidate.bytes);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      old = std::make_shared<const JsonValue>(std::move(*decoded));
    }
  } else {
    auto decoded = decode_document(*current);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (!filter_matches(ctx.filter, *decoded)) return std::nullopt;
    old = std::make_shared<const JsonValue>(std::move(*decoded));
  }

  JsonValue doc = *old;
  auto applied = ctx.is_pipeline ? apply_pipeline_update(doc, ctx.update, ctx.budget)
                                 : apply_update_operators(doc, ctx.update);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (auto r = check_id_unchanged(*old, doc); !r) return std::unexpected(std::move(r.error()));

  UpdatedRecord out;
  out.id = candidate.id;
  if (doc == *old) {
    out.doc = std::move(doc);
    out.old_doc = std::move(old);
    return out;
  }

  if (auto* obj = doc.if_object()) obj->set("_version", JsonValue(next_document_version(*old)));

  // A document the record file cannot hold is refused as soon as its encoding reaches the limit.
  auto bytes = encode_document(doc, kRecordPayloadLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  out.bytes = std::move(*bytes);
  out.doc = std::move(doc);
  out.old_doc = std::move(old);
  return out;
}

}  // namespace talvo
