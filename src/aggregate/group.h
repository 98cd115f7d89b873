// The $group stage: its parsed form (GroupSpec), the running state of one grouping (GroupTable)
// and its executor (exec_group).
//
// Every document is filed under its key, the value of the stage's "_id" for it, and folded into
// the accumulator states of that key's group. A key is looked up by its 64-bit group hash
// (aggregate/group_key.h) and then compared with json_value_eq, so 1 and 1.0, or a date text and
// another text of the same instant, are different groups, while a missing key and a null key are
// the same. Groups come out in the order their keys first appeared, each as one document with
// "_id" first and then one member per accumulator in stage order.
//
// exec_group is the general grouping, over owned documents or over the shared handles of a find:
// any other route that answers a $group (index postings, a scan of stored bytes) gives exactly
// its groups, values and order, by folding with accumulate_group_doc or feeding the same hash.
//
// A GroupSpec is immutable once parsed and may be shared between threads. A GroupTable borrows
// its spec (which must outlive it) and is used by one thread at a time. Nothing here touches
// files or settings; running a grouping cannot fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "aggregate/accumulator.h"
#include "error.h"
#include "query/expr.h"
#include "storage/doc_cache.h"
#include "util/json.h"
#include "util/memory_budget.h"

namespace talvo {

// How a document's key is formed from the stage's "_id".
struct GroupId {
  enum class Form : uint8_t {
    Null,        // "_id": null; every document has the key null
    Expression,  // the value of `expr` (null for a missing field)
    Fields,      // an object of the named values of `fields`, in their order
  };
  Form form = Form::Null;
  Expr expr;
  std::vector<std::pair<std::string, Expr>> fields;
};

struct GroupSpec {
  GroupId id;
  // (output name, accumulator) per member other than "_id", in member order.
  std::vector<std::pair<std::string, Accumulator>> accumulators;
};

// Parses the value of a $group member. Fails with InvalidPipeline: "$group must be an object",
// "$group requires '_id' field", or the first error of the "_id" expression or an accumulator,
// unchanged. "_id" may stand anywhere; an "_id" object none of whose member names begins with
// '$' (the empty object too) is the fields form, any other "_id" but null one expression.
Result<GroupSpec> parse_group_spec(const JsonValue& value);

// The members of `object` in order, each as (name, parsed expression); the first expression error
// ends the walk and is returned.
Result<std::vector<std::pair<std::string, Expr>>> parse_named_expressions(const JsonObject& object);

// The groups of one run of a $group stage, in creation order, with an index from group hash to
// the groups under it. Groups are only appended. Movable, not copyable.
class GroupTable {
 public:
  // An empty table for `spec`, which must outlive the table; room for `expected_groups` groups
  // before the first growth.
  explicit GroupTable(const GroupSpec& spec, size_t expected_groups = 0);
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;
  GroupTable(GroupTable&&) noexcept = default;
  GroupTable& operator=(GroupTable&&) noexcept = default;

  size_t size() const { return groups_.size(); }
  // Whether the budget refused: the table takes no more documents.
  bool stopped() const { return budget_ != nullptr && budget_->exceeded(); }

  // Charges what the table holds to `budget` from now on: each new group (its key and states)
  // and what each fold adds to a state (a value a $push or $addToSet keeps, the value a $min,
  // $max, $first or $last holds, a $percentile sample). Once the budget refuses, folding stops
  // (no key is computed, no group opened or grown) and whoever made the table reports the
  // budget's error.
  void set_budget(MemoryBudget* budget);

  // One document per group in creation order: "_id" holding the key, then each accumulator's
  // finalised value under its output name (two accumulators of one name keep the first's place
  // and the last's value). Consumes the table.
  std::vector<JsonValue> finish() &&;

 private:
  friend void accumulate_group_doc(GroupTable& table, const JsonValue& doc);
  // The general grouping's fold loop, over owned or shared documents (group.cc).
  template <class DocAt>
  friend void fold_in_order(GroupTable& table, size_t n, const DocAt& doc_at);
  // The stored-bytes route (aggregate/group_raw.h): keys and folds a record read from its bytes.
  friend class RawGroupFold;

  struct Group {
    JsonValue key;
    uint32_t next_same_hash = kNone;  // the next group created under the same hash
  };
  static constexpr uint32_t kNone = UINT32_MAX;

  // The group of `hash` whose key `same_key` accepts, or kNone; `last` is set to the last group
  // listed under the hash (kNone when none is).
  template <class SameKey>
  uint32_t find(uint64_t hash, const SameKey& same_key, uint32_t& last) const;
  // Appends a group with `key` under `hash`, after `last` (the tail of the hash's list).
  Group& add(uint64_t hash, JsonValue key, uint32_t last);
  void grow_slots();
  // Expression form: the group of `key` (hashed `hash`), opened when new with a copy of the key,
  // or with `*owned` moved in when the key is that computed value.
  uint32_t group_of(uint64_t hash, const JsonValue& key, JsonValue* owned);
  // Fields form: the group of the key whose values `field_values_` points at (hashed `hash`),
  // opened when new with a key object copied from them.
  uint32_t fields_group(uint64_t hash);
  // Folds `doc` into the states of group `g`.
  void fold(uint32_t g, const JsonValue& doc);
  // Runs `fold_states` (which folds one document into group `g`) and, with a budget, charges
  // the values it appended to the group's arrays; nothing runs once the budget refused.
  template <class Fold>
  void counted_fold(uint32_t g, const Fold& fold_states);
  // Cache hints for a lookup of `hash` a few documents ahead: its slot, then its first group.
  void prefetch_slot(uint64_t hash) const;
  void prefetch_group(uint64_t hash) const;

  const GroupSpec* spec_;
  std::vector<Group> groups_;
  // The states of all groups in one run, one per accumulator for each group in group order: a
  // group's states are states_[g * n .. g * n + n) for n accumulators.
  std::vector<AccumulatorState> states_;
  // Open addressing, linear probing: (hash, first group under it + 1), 0 marking a free slot.
  std::vector<std::pair<uint64_t, uint32_t>> slots_;
  size_t used_slots_ = 0;
  // Per-document scratch of the fields form: each field's value, borrowed or computed.
  std::vector<const JsonValue*> field_values_;
  std::vector<JsonValue> field_scratch_;
  MemoryBudget* budget_ = nullptr;
  bool keeps_values_ = false;          // some accumulator holds values (holds_values)
  std::vector<HeldMark> held_before_;  // counted_fold's scratch: the states before the fold
};

template <class Fold>
void GroupTable::counted_fold(uint32_t g, const Fold& fold_states) {
  if (budget_ == nullptr) {
    fold_states();
    return;
  }
  if (budget_->exceeded()) return;
  if (!keeps_values_) {
    fold_states();
    return;
  }
  const size_t n = spec_->accumulators.size();
  const AccumulatorState* states = states_.data() + static_cast<size_t>(g) * n;
  held_before_.resize(n);
  for (size_t i = 0; i < n; ++i) held_before_[i] = held_mark(states[i]);
  fold_states();
  int64_t grown = 0;
  for (size_t i = 0; i < n; ++i) grown += held_growth(states[i], held_before_[i]);
  if (grown != 0) budget_->adjust(grown, "$group");
}

template <class SameKey>
uint32_t GroupTable::find(uint64_t hash, const SameKey& same_key, uint32_t& last) const {
  last = kNone;
  const size_t mask = slots_.size() - 1;
  // SipHash output is uniform, so the hash's low bits serve directly as the slot.
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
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

// Folds one decoded document (borrowed) into the table: computes its key, finds its group or
// opens a new one at the end (copying the key, with init_accumulator_states), and folds the
// document into each state with accumulate_document. Never fails.
void accumulate_group_doc(GroupTable& table, const JsonValue& doc);

// Runs a $group over `docs` (consumed): a table sized for floor(sqrt(n)) + 1 groups, every
// document folded in input order, then finish. No input gives no output, whatever the `GroupSpec`.
// With `budget`, the table charges it (GroupTable::set_budget).
std::vector<JsonValue> exec_group(std::vector<JsonValue> docs, const GroupSpec& spec,
                                  MemoryBudget* budget = nullptr);

// The same over borrowed shared documents (a find's handles), without copying one.
std::vector<JsonValue> exec_group(std::span<const SharedDocument> docs, const GroupSpec& spec,
                                  MemoryBudget* budget = nullptr);

}  // namespace talvo
