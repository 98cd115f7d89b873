#include "aggregate/lookup_stage.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "aggregate/stage_options.h"
#include "query/index_value.h"
#include "query/path.h"

namespace talvo {
namespace {

using Docs = std::vector<JsonValue>;

// The key a document files under for `path`: a missing value reads as null.
IndexValue key_at(const JsonValue& doc, std::string_view path) {
  const JsonValue* v = get_path(doc, path);
  return v != nullptr ? IndexValue::from_json(*v) : IndexValue::null();
}

bool pairs_hold(const JsonValue& local, const JsonValue& foreign,
                const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const JsonValue kNull;
  for (const auto& [local_path, foreign_path] : pairs) {
    const JsonValue* a = get_path(local, local_path);
    const JsonValue* b = get_path(foreign, foreign_path);
    if (!json_value_eq(a != nullptr ? *a : kNull, b != nullptr ? *b : kNull)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_lookup_field_pairs(
    const JsonValue::Array& local_fields, const JsonValue::Array& foreign_fields) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const size_t n = std::min(local_fields.size(), foreign_fields.size());
  for (size_t i = 0; i < n; ++i) {
    if (local_fields[i].is_string() && foreign_fields[i].is_string()) {
      pairs.emplace_back(local_fields[i].as_string(), foreign_fields[i].as_string());
    }
  }
  return pairs;
}

Result<LookupSpec> parse_lookup_spec(const JsonValue& options) {
  const JsonObject* obj = options.if_object();
  if (obj == nullptr) return stage_option_error("$lookup must be an object");
  LookupSpec spec;
  auto read = option_required_strings(*obj, "$lookup",
                                      {{"from", &spec.from},
                                       {"localField", &spec.local_field},
                                       {"foreignField", &spec.foreign_field},
                                       {"as", &spec.as}});
  if (!read) return std::unexpected(std::move(read.error()));
  const JsonValue* local = obj->find("localFields");
  const JsonValue* foreign = obj->find("foreignFields");
  if (local != nullptr && foreign != nullptr && local->is_array() && foreign->is_array()) {
    spec.field_pairs = parse_lookup_field_pairs(local->as_array(), foreign->as_array());
  }
  return spec;
}

Result<Docs> exec_lookup(Docs documents, const LookupSpec& spec, ForeignReader& reader) {
  if (documents.empty()) return documents;

  // One slot per distinct local key, in first-seen order: the value that goes into the $in
  // list, how many input documents still want the key's matches, and the chain of found
  // documents filed under it (indexes into `found`, in the order the read gave them).
  constexpr uint32_t kEnd = UINT32_MAX;
  struct Slot {
    size_t wanted = 0;
    uint32_t head = kEnd;
    uint32_t tail = kEnd;
  };
  std::unordered_map<IndexValue, uint32_t, IndexValueHash> slot_of;
  slot_of.reserve(documents.size());
  std::vector<Slot> slots;
  std::vector<uint32_t> slot_for(documents.size());
  JsonValue::Array values;
  for (size_t i = 0; i < documents.size(); ++i) {
    const JsonValue* v = get_path(documents[i], spec.local_field);
    IndexValue key = v != nullptr ? IndexValue::from_json(*v) : IndexValue::null();
    auto [it, fresh] = slot_of.try_emplace(std::move(key), static_cast<uint32_t>(slots.size()));
    if (fresh) {
      slots.emplace_back();
      values.push_back(v != nullptr ? *v : JsonValue());
    }
    ++slots[it->second].wanted;
    slot_for[i] = it->second;
  }
  JsonValue::Object in;
  in.push_back_unchecked("$in", JsonValue(std::move(values)));
  JsonValue::Object filter;
  filter.push_back_unchecked(spec.foreign_field, JsonValue(std::move(in)));

  auto found = reader.find(spec.from, JsonValue(std::move(filter)));
  if (!found) return std::unexpected(std::move(found.error()));

  // File each found document under its foreignField key; one whose key no input document has
  // (an array the $in matched by an element, say) is attached to none.
  std::vector<uint32_t> next(found->size(), kEnd);
  for (size_t j = 0; j < found->size(); ++j) {
    auto it = slot_of.find(key_at((*found)[j], spec.foreign_field));
    if (it == slot_of.end()) continue;
    Slot& slot = slots[it->second];
    (slot.head == kEnd ? slot.head : next[slot.tail]) = static_cast<uint32_t>(j);
    slot.tail = static_cast<uint32_t>(j);
  }

  // Each found document's size, charged once per input document that receives a copy of it.
  MemoryBudget& budget = reader.budget();
  std::vector<uint64_t> found_bytes(found->size());
  for (size_t j = 0; j < found->size(); ++j) found_bytes[j] = approx_json_bytes((*found)[j]);

  for (size_t i = 0; i < documents.size(); ++i) {
    JsonValue& doc = documents[i];
    Slot& slot = slots[slot_for[i]];
    // The key's last input document takes the found documents themselves: each belongs to one
    // key, so nothing later reads them.
    const bool last = --slot.wanted == 0;
    JsonValue::Array matches;
    for (uint32_t j = slot.head; j != kEnd; j = next[j]) {
      JsonValue& candidate = (*found)[j];
      if (!spec.field_pairs.empty() && !pairs_hold(doc, candidate, spec.field_pairs)) continue;
      if (!budget.charge(found_bytes[j], "$lookup")) return std::unexpected(budget.error());
      matches.push_back(last ? std::move(candidate) : candidate);
    }
    // A path the document cannot take (too deep, an array in the way) leaves it as it was.
    (void)set_path(doc, spec.as, JsonValue(std::move(matches)));
  }
  return documents;
}

}  // namespace talvo
