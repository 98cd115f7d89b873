#include "aggregate/group.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "aggregate/group_key.h"
#include "query/path.h"

namespace talvo {

namespace {

std::unexpected<EngineError> invalid(std::string msg) {
  return fail(EngineError::InvalidPipeline{std::move(msg)});
}

const JsonValue kNull;

// The value of a key expression for `doc`: a literal or a field path read in place (null for a
// missing field), any other expression computed into `scratch`.
const JsonValue& key_value(const Expr& e, const JsonValue& doc, JsonValue& scratch) {
  switch (e.kind()) {
    case Expr::Op::Literal:
      return e.value();
    case Expr::Op::FieldPath: {
      const JsonValue* v = get_path(doc, e.path());
      return v ? *v : kNull;
    }
    default:
      scratch = eval_expression(e, doc);
      return scratch;
  }
}

// The index slot of a hash: SipHash output is uniform, so its low bits serve directly.
size_t slot_of(uint64_t hash, size_t mask) { return static_cast<size_t>(hash) & mask; }

}  // namespace

Result<std::vector<std::pair<std::string, Expr>>> parse_named_expressions(
    const JsonObject& object) {
  std::vector<std::pair<std::string, Expr>> out;
  out.reserve(object.size());
  for (const auto& [name, value] : object) {
    auto e = parse_expression(value);
    if (!e) return std::unexpected(std::move(e.error()));
    out.emplace_back(name, std::move(*e));
  }
  return out;
}

Result<GroupSpec> parse_group_spec(const JsonValue& value) {
  const JsonObject* obj = value.if_object();
  if (!obj) return invalid("$group must be an object");
  const JsonValue* id = obj->find("_id");
  if (!id) return invalid("$group requires '_id' field");
  GroupSpec spec;
  if (id->is_null()) {
    spec.id.form = GroupId::Form::Null;
  } else if (const JsonObject* fields = id->if_object();
             fields && std::none_of(fields->begin(), fields->end(), [](const auto& m) {
               return !m.first.empty() && m.first[0] == '$';
             })) {
    auto named = parse_named_expressions(*fields);
    if (!named) return std::unexpected(std::move(named.error()));
    spec.id.form = GroupId::Form::Fields;
    spec.id.fields = std::move(*named);
  } else {
    auto e = parse_expression(*id);
    if (!e) return std::unexpected(std::move(e.error()));
    spec.id.form = GroupId::Form::Expression;
    spec.id.expr = std::move(*e);
  }
  spec.accumulators.reserve(obj->size() - 1);
  for (const auto& [name, member] : *obj) {
    if (name == "_id") continue;
    auto acc = parse_accumulator(member);
    if (!acc) return std::unexpected(std::move(acc.error()));
    spec.accumulators.emplace_back(name, std::move(*acc));
  }
  return spec;
}

GroupTable::GroupTable(const GroupSpec& spec, size_t expected_groups) : spec_(&spec) {
  groups_.reserve(expected_groups);
  // Keep the index at most half full for the groups expected.
  slots_.resize(std::bit_ceil(expected_groups * 2 + 2));
  if (spec.id.form == GroupId::Form::Fields) {
    field_values_.resize(spec.id.fields.size());
    field_scratch_.resize(spec.id.fields.size());
  }
}

template <class SameKey>
uint32_t GroupTable::find(uint64_t hash, const SameKey& same_key, uint32_t& last) const {
  last = kNone;
  const size_t mask = slots_.size() - 1;
  for (size_t i = slot_of(hash, mask);; i = (i + 1) & mask) {
    const auto& [h, first] = slots_[i];
    if (first == 0) return kNone;
    if (h != hash) continue;
    for (uint32_t g = first - 1; g != kNone; g = groups_[g].next_same_hash) {
      if (same_key(groups_[g].key)) return g;
      last = g;
    }
    return kNone;
  }
}

void GroupTable::grow_slots() {
  std::vector<std::pair<uint64_t, uint32_t>> old(slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const auto& entry : old) {
    if (entry.second == 0) continue;
    size_t i = slot_of(entry.first, mask);
    while (slots_[i].second != 0) i = (i + 1) & mask;
    slots_[i] = entry;
  }
}

GroupTable::Group& GroupTable::add(uint64_t hash, JsonValue key, uint32_t last) {
  const auto pos = static_cast<uint32_t>(groups_.size());
  groups_.push_back(Group{std::move(key), init_accumulator_states(spec_->accumulators), kNone});
  if (last != kNone) {
    groups_[last].next_same_hash = pos;
    return groups_.back();
  }
  if ((used_slots_ + 1) * 2 > slots_.size()) grow_slots();
  const size_t mask = slots_.size() - 1;
  size_t i = slot_of(hash, mask);
  while (slots_[i].second != 0) i = (i + 1) & mask;
  slots_[i] = {hash, pos + 1};
  ++used_slots_;
  return groups_.back();
}

void accumulate_group_doc(GroupTable& table, const JsonValue& doc) {
  const GroupId& id = table.spec_->id;
  GroupTable::Group* group = nullptr;
  uint32_t last = GroupTable::kNone;
  switch (id.form) {
    case GroupId::Form::Null:
      // One group at most, whose key is null: it needs no hash.
      group = table.groups_.empty() ? &table.add(0, JsonValue(), GroupTable::kNone)
                                    : &table.groups_.front();
      break;
    case GroupId::Form::Expression: {
      JsonValue scratch;
      const JsonValue& key = key_value(id.expr, doc, scratch);
      const uint64_t hash = group_key_hash(key);
      const uint32_t g = table.find(
          hash, [&key](const JsonValue& held) { return json_value_eq(held, key); }, last);
      if (g != GroupTable::kNone) {
        group = &table.groups_[g];
      } else if (&key == &scratch) {
        group = &table.add(hash, std::move(scratch), last);
      } else {
        group = &table.add(hash, key, last);
      }
      break;
    }
    case GroupId::Form::Fields: {
      const size_t n = id.fields.size();
      SipHasher13 h;
      h.write_u64(n);
      for (size_t i = 0; i < n; ++i) {
        const JsonValue& v = key_value(id.fields[i].second, doc, table.field_scratch_[i]);
        table.field_values_[i] = &v;
        hash_group_value(v, h);
      }
      const uint64_t hash = h.finish();
      const auto same_key = [&](const JsonValue& held) {
        const JsonObject& obj = held.as_object();
        for (size_t i = 0; i < n; ++i) {
          const JsonValue* m = obj.find(id.fields[i].first);
          if (!m || !json_value_eq(*m, *table.field_values_[i])) return false;
        }
        return true;
      };
      const uint32_t g = table.find(hash, same_key, last);
      if (g != GroupTable::kNone) {
        group = &table.groups_[g];
      } else {
        JsonObject key;
        key.reserve(n);
        for (size_t i = 0; i < n; ++i) key.set(id.fields[i].first, *table.field_values_[i]);
        group = &table.add(hash, JsonValue(std::move(key)), last);
      }
      break;
    }
  }
  const auto& accs = table.spec_->accumulators;
  for (size_t i = 0; i < accs.size(); ++i)
    accumulate_document(group->states[i], accs[i].second, doc);
}

std::vector<JsonValue> GroupTable::finish() && {
  std::vector<JsonValue> out;
  out.reserve(groups_.size());
  const auto& accs = spec_->accumulators;
  for (Group& g : groups_) {
    JsonObject doc;
    doc.reserve(accs.size() + 1);
    doc.push_back_unchecked("_id", std::move(g.key));
    for (size_t i = 0; i < accs.size(); ++i)
      doc.set(accs[i].first, finalize_accumulator(std::move(g.states[i])));
    out.emplace_back(std::move(doc));
  }
  groups_.clear();
  slots_.clear();
  return out;
}

std::vector<JsonValue> exec_group(std::vector<JsonValue> docs, const GroupSpec& spec) {
  const auto root = static_cast<size_t>(std::sqrt(static_cast<double>(docs.size())));
  GroupTable table(spec, root + 1);
  for (const JsonValue& doc : docs) accumulate_group_doc(table, doc);
  docs.clear();
  return std::move(table).finish();
}

}  // namespace talvo
