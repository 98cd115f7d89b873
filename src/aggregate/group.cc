/*
 * Groups documents by key and folds each one into its group's accumulators. A GroupTable keeps the
 * groups in order of first appearance, their accumulator states in one flat array, and an
 * open-addressing index from a key's hash to the first group with that hash; further groups with
 * an equal hash are chained from it. For each document the key is evaluated and hashed, the group
 * found or added, and the document folded into its states. exec_group drives this over all
 * documents and then calls finish, which moves keys and results out and empties the table.
 */
#include "aggregate/group.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "aggregate/group_key.h"
#include "query/path.h"
#include "util/invalid.h"

namespace talvo {

namespace {

// How many documents ahead exec_group computes keys and prefetches their groups.
constexpr size_t kAhead = 16;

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
  if (!obj) return invalid_pipeline("$group must be an object");
  const JsonValue* id = obj->find("_id");
  if (!id) return invalid_pipeline("$group requires '_id' field");
  GroupSpec spec;
  // The shape of _id picks the form: null puts all documents in one group, {"y": "$year"} is a set
  // of named fields, and "$year" or {"$add": [...]} is one expression. An empty object counts as
  // Fields with no fields, which also gives a single group, keyed {}.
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
  // The subtraction cannot wrap: _id was found above, so the object has at least one member.
  spec.accumulators.reserve(obj->size() - 1);
  for (const auto& [name, member] : *obj) {
    if (name == "_id") continue;
    auto acc = parse_accumulator(member);
    if (!acc) return std::unexpected(std::move(acc.error()));
    spec.accumulators.emplace_back(name, std::move(*acc));
  }
  return spec;
}

// The spec is held by pointer and must outlive the table. The slot count has to be a power of two
// because its value minus one serves as the mask: 4 expected groups give bit_ceil(10) = 16 slots.
GroupTable::GroupTable(const GroupSpec& spec, size_t expected_groups) : spec_(&spec) {
  groups_.reserve(expected_groups);
  states_.reserve(expected_groups * spec.accumulators.size());
  // Keep the index at most half full for the groups expected.
  slots_.resize(std::bit_ceil(expected_groups * 2 + 2));
  if (spec.id.form == GroupId::Form::Fields) {
    field_values_.resize(spec.id.fields.size());
    field_scratch_.resize(spec.id.fields.size());
  }
}

// Doubles the index and places the entries again from their stored hashes, without touching any
// key. Each hash has one slot, so no comparison is needed, and chained groups follow their first
// group without a slot of their own.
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

// Appends a group whose key the caller has just failed to find; `last` is the end of the chain of
// groups with this hash, or kNone when there is none. The returned reference holds only until the
// next add, which may reallocate groups_.
GroupTable::Group& GroupTable::add(uint64_t hash, JsonValue key, uint32_t last) {
  // Two slots are charged per group because the index is kept at most half full. A refusal is not
  // acted on here; the folding code checks stopped() before the next document.
  if (budget_ != nullptr) {
    budget_->charge(approx_json_bytes(key) + sizeof(Group) + 2 * sizeof(slots_[0]) +
                        spec_->accumulators.size() * sizeof(AccumulatorState),
                    "$group");
  }
  const auto pos = static_cast<uint32_t>(groups_.size());
  groups_.push_back(Group{std::move(key), kNone});
  for (const auto& entry : spec_->accumulators)
    states_.push_back(init_accumulator_state(entry.second));
  // A group on an existing chain takes no slot, so used_slots_ counts distinct hashes, not groups.
  if (last != kNone) {
    groups_[last].next_same_hash = pos;
    return groups_.back();
  }
  // Growing before the insert keeps at least half the slots empty, which is what ends the probing
  // loops. With 16 slots and 8 used, (8 + 1) * 2 = 18 exceeds 16, so the index grows to 32. The
  // mask must be taken after this.
  if ((used_slots_ + 1) * 2 > slots_.size()) grow_slots();
  const size_t mask = slots_.size() - 1;
  size_t i = slot_of(hash, mask);
  while (slots_[i].second != 0) i = (i + 1) & mask;
  // The position is stored plus one, so that 0 can mark an empty slot.
  slots_[i] = {hash, pos + 1};
  ++used_slots_;
  return groups_.back();
}

// `owned` is null or points to the same value as `key`. It is moved from only after the search,
// which still compares against `key`; without it the key belongs to someone else and is copied.
uint32_t GroupTable::group_of(uint64_t hash, const JsonValue& key, JsonValue* owned) {
  uint32_t last;
  const uint32_t g = find(
      hash, [&key](const JsonValue& held) { return json_value_eq(held, key); }, last);
  if (g != kNone) return g;
  if (owned != nullptr) {
    add(hash, std::move(*owned), last);
  } else {
    add(hash, key, last);
  }
  return static_cast<uint32_t>(groups_.size() - 1);
}

// Expects field_values_ to hold the current document's key values. They are compared one by one
// with the held key object, so a new object is built only when the group is new.
uint32_t GroupTable::fields_group(uint64_t hash) {
  const auto& fields = spec_->id.fields;
  const size_t n = fields.size();
  const auto same_key = [&](const JsonValue& held) {
    const JsonObject& obj = held.as_object();
    for (size_t i = 0; i < n; ++i) {
      const JsonValue* m = obj.find(fields[i].first);
      if (!m || !json_value_eq(*m, *field_values_[i])) return false;
    }
    return true;
  };
  uint32_t last;
  const uint32_t g = find(hash, same_key, last);
  if (g != kNone) return g;
  JsonObject key;
  key.reserve(n);
  for (size_t i = 0; i < n; ++i) key.set(fields[i].first, *field_values_[i]);
  add(hash, JsonValue(std::move(key)), last);
  return static_cast<uint32_t>(groups_.size() - 1);
}

void GroupTable::fold(uint32_t g, const JsonValue& doc) {
  counted_fold(g, [&] {
    const auto& accs = spec_->accumulators;
    // The states of group g start at g times the number of accumulators: with 3 accumulators,
    // group 2 starts at index 6. The pointer is taken anew for each fold because adding a group
    // may move the array.
    AccumulatorState* states = states_.data() + static_cast<size_t>(g) * accs.size();
    for (size_t i = 0; i < accs.size(); ++i) accumulate_document(states[i], accs[i].second, doc);
  });
}

void GroupTable::set_budget(MemoryBudget* budget) {
  budget_ = budget;
  keeps_values_ = false;
  for (const auto& [name, acc] : spec_->accumulators) {
    if (holds_values(acc.kind)) keeps_values_ = true;
  }
}

void GroupTable::prefetch_slot(uint64_t hash) const {
  __builtin_prefetch(&slots_[slot_of(hash, slots_.size() - 1)]);
}

// Looks only at the hash's home slot and gives up when another entry sits there. That is enough
// for a hint: the real lookup does the probing, so results never depend on this.
void GroupTable::prefetch_group(uint64_t hash) const {
  const auto& [h, first] = slots_[slot_of(hash, slots_.size() - 1)];
  if (first == 0 || h != hash) return;
  __builtin_prefetch(&groups_[first - 1]);
  const size_t n = spec_->accumulators.size();
  // Without accumulators states_ is empty and must not be indexed.
  if (n == 0) return;
  const char* states = reinterpret_cast<const char*>(&states_[(first - 1) * n]);
  __builtin_prefetch(states);
  // The last byte is fetched as well, since the states may extend past the first cache line.
  __builtin_prefetch(states + n * sizeof(AccumulatorState) - 1);
}

void accumulate_group_doc(GroupTable& table, const JsonValue& doc) {
  // Past the budget the grouping has failed: its keys are not even computed any more.
  if (table.stopped()) return;
  const GroupId& id = table.spec_->id;
  uint32_t g = 0;
  switch (id.form) {
    case GroupId::Form::Null:
      // One group at most, whose key is null: it needs no hash.
      if (table.groups_.empty()) table.add(0, JsonValue(), GroupTable::kNone);
      break;
    case GroupId::Form::Expression: {
      JsonValue scratch;
      const JsonValue& key = expression_value(id.expr, doc, scratch);
      // When the key lies in scratch it was computed for this document and may be moved into the
      // table; otherwise it is a reference to a value held elsewhere and must be copied.
      g = table.group_of(group_key_hash(key), key, &key == &scratch ? &scratch : nullptr);
      break;
    }
    case GroupId::Form::Fields: {
      const size_t n = id.fields.size();
      SipHasher13 h;
      h.write_u64(n);
      for (size_t i = 0; i < n; ++i) {
        // Each field has its own scratch value, because the pointers in field_values_ must all
        // stay valid until fields_group has compared them.
        const JsonValue& v = expression_value(id.fields[i].second, doc, table.field_scratch_[i]);
        table.field_values_[i] = &v;
        hash_group_value(v, h);
      }
      g = table.fields_group(h.finish());
      break;
    }
  }
  table.fold(g, doc);
}

std::vector<JsonValue> GroupTable::finish() && {
  std::vector<JsonValue> out;
  out.reserve(groups_.size());
  const auto& accs = spec_->accumulators;
  // Output names repeat only in specs built by code (a parsed stage object has unique members);
  // where none repeats, the members are appended without a lookup.
  bool distinct_names = true;
  for (size_t i = 0; i < accs.size() && distinct_names; ++i) {
    // An accumulator named _id counts as a repeat too, since _id is always appended first.
    // Repeated names go through set, which replaces the earlier member.
    distinct_names = accs[i].first != "_id";
    for (size_t j = 0; j < i && distinct_names; ++j)
      distinct_names = accs[j].first != accs[i].first;
  }
  // This pointer runs on across groups, so every state must be consumed exactly once and in the
  // order add appended them.
  AccumulatorState* states = states_.data();
  for (Group& g : groups_) {
    JsonObject doc;
    doc.reserve(accs.size() + 1);
    doc.push_back_unchecked("_id", std::move(g.key));
    for (size_t i = 0; i < accs.size(); ++i) {
      if (distinct_names) {
        doc.push_back_unchecked(accs[i].first, finalize_accumulator(std::move(*states++)));
      } else {
        doc.set(accs[i].first, finalize_accumulator(std::move(*states++)));
      }
    }
    out.emplace_back(std::move(doc));
  }
  groups_.clear();
  states_.clear();
  slots_.clear();
  return out;
}

// Folds the `n` documents `doc_at(i)` gives into `table` in order. With many groups nearly every
// lookup misses the cache: for an expression key, the key and hash of a document are computed
// kAhead documents early and its slot prefetched, then its group and states half way there, so
// the memory latencies overlap. The folding order is unchanged.
template <class DocAt>
void fold_in_order(GroupTable& table, size_t n, const DocAt& doc_at) {
  const GroupSpec& spec = *table.spec_;
  // Short inputs take the plain loop because the ring is filled with kAhead documents without a
  // bounds check. The Fields form takes it too: the table has room for one document's field values
  // at a time.
  if (spec.id.form != GroupId::Form::Expression || n < kAhead) {
    for (size_t i = 0; i < n; ++i) accumulate_group_doc(table, doc_at(i));
    return;
  }
  struct Ahead {
    // May point into this entry's own scratch or into the document, so neither may move or change
    // before the document is folded.
    const JsonValue* key = nullptr;
    JsonValue scratch;
    uint64_t hash = 0;
  };
  std::array<Ahead, kAhead> ring;
  const auto prepare = [&](size_t i) {
    Ahead& a = ring[i % kAhead];
    a.key = &expression_value(spec.id.expr, doc_at(i), a.scratch);
    a.hash = group_key_hash(*a.key);
    table.prefetch_slot(a.hash);
  };
  for (size_t i = 0; i < kAhead; ++i) prepare(i);
  for (size_t i = 0; i < n; ++i) {
    if (table.stopped()) return;
    // At i = 0 this prefetches the group of document 8, whose slot was requested earlier and whose
    // ring entry is still intact.
    if (i + kAhead / 2 < n) table.prefetch_group(ring[(i + kAhead / 2) % kAhead].hash);
    Ahead& a = ring[i % kAhead];
    table.fold(table.group_of(a.hash, *a.key, a.key == &a.scratch ? &a.scratch : nullptr),
               doc_at(i));
    // Must come after the fold, because it overwrites the entry just used: document 16 takes the
    // place of document 0.
    if (i + kAhead < n) prepare(i + kAhead);
  }
}

namespace {

// A table sized for floor(sqrt(n)) + 1 groups.
GroupTable table_for(const GroupSpec& spec, size_t n, MemoryBudget* budget) {
  // For 10000 documents this expects 101 groups and so 256 slots; for none it expects one group
  // and 4 slots. A low guess costs only regrowth.
  const auto root = static_cast<size_t>(std::sqrt(static_cast<double>(n)));
  GroupTable table(spec, root + 1);
  table.set_budget(budget);
  return table;
}

}  // namespace

std::vector<JsonValue> exec_group(std::vector<JsonValue> docs, const GroupSpec& spec,
                                  MemoryBudget* budget) {
  GroupTable table = table_for(spec, docs.size(), budget);
  fold_in_order(table, docs.size(), [&](size_t i) -> const JsonValue& { return docs[i]; });
  // The documents can go before the output is built, since finish reads only the keys and states
  // held by the table.
  docs.clear();
  return std::move(table).finish();
}

std::vector<JsonValue> exec_group(std::span<const SharedDocument> docs, const GroupSpec& spec,
                                  MemoryBudget* budget) {
  GroupTable table = table_for(spec, docs.size(), budget);
  fold_in_order(table, docs.size(), [&](size_t i) -> const JsonValue& { return *docs[i]; });
  return std::move(table).finish();
}

}  // namespace talvo
