#include "aggregate/lookup_stage.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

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

constexpr uint32_t kEnd = UINT32_MAX;

struct LookupSlot {
  IndexValue key;
  size_t wanted = 0;
  uint32_t head = kEnd;
  uint32_t tail = kEnd;
};

// How many keys ahead a probe's place is requested.
constexpr size_t kProbeAhead = 8;

// The slots' keys, filed by hash: open addressing with linear probing over (hash, slot) pairs.
// A join's keys number as many as its input documents, so the table lies outside the caches;
// unlike a node-based map, each key costs one probe whose place is requested ahead of it.
class KeyTable {
 public:
  explicit KeyTable(size_t keys)
      : entries_(places_for(keys), Entry{0, kEnd}),
        shift_(64 - std::countr_zero(entries_.size())) {}

  // What a table for `keys` keys takes.
  static size_t bytes_for(size_t keys) { return places_for(keys) * sizeof(Entry); }

  // The slot whose key equals `key` (hashed to `hash`), or kEnd.
  uint32_t find(uint64_t hash, const IndexValue& key, const std::vector<LookupSlot>& slots) const {
    for (size_t i = home(hash);; i = (i + 1) & (entries_.size() - 1)) {
      const Entry& e = entries_[i];
      if (e.slot == kEnd) return kEnd;
      if (e.hash == hash && slots[e.slot].key == key) return e.slot;
    }
  }

  // Files `slot` under `hash`; its key is not in the table yet, and the table is never full
  // (it holds at least twice as many places as keys).
  void insert(uint64_t hash, uint32_t slot) {
    size_t i = home(hash);
    while (entries_[i].slot != kEnd) i = (i + 1) & (entries_.size() - 1);
    entries_[i] = Entry{hash, slot};
  }

  // Finds each of `keys` in turn, hashing them all first and requesting each probe's place
  // kProbeAhead keys early. `visit(i, hash, slot)` gets kEnd for a key not filed, and may file it.
  template <class Visit>
  void find_each(const std::vector<IndexValue>& keys, const std::vector<LookupSlot>& slots,
                 Visit visit) {
    std::vector<uint64_t> hashes(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) hashes[i] = IndexValueHash()(keys[i]);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i + kProbeAhead < keys.size()) prefetch(hashes[i + kProbeAhead]);
      visit(i, hashes[i], find(hashes[i], keys[i], slots));
    }
  }

 private:
  void prefetch(uint64_t hash) const { __builtin_prefetch(&entries_[home(hash)]); }
  static size_t places_for(size_t keys) { return std::bit_ceil(std::max<size_t>(16, 2 * keys)); }

  struct Entry {
    uint64_t hash;
    uint32_t slot;
  };
  // Fibonacci hashing: the hash's bits all reach the place.
  size_t home(uint64_t hash) const { return (hash * 0x9E3779B97F4A7C15ull) >> shift_; }

  std::vector<Entry> entries_;
  int shift_;
};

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
  MemoryBudget& budget = reader.budget();
  // The join's tables while it runs: per input document its key (twice while the table is
  // filled), its slot, its place in the key table and its value in the $in list; the values'
  // own heap is charged once the list is made.
  const size_t n = documents.size();
  BudgetHold tables(budget,
                    n * (2 * sizeof(IndexValue) + sizeof(LookupSlot) + sizeof(uint32_t) +
                         sizeof(const JsonValue*) + sizeof(JsonValue)) +
                        KeyTable::bytes_for(n),
                    "$lookup");
  if (!tables.ok()) return fail(budget.error());

  // One slot per distinct local key, in first-seen order, filed in a KeyTable: the key, the
  // value that goes into the $in list, how many input documents still want the key's matches,
  // and the chain of found documents filed under it (indexes into `found`, in read order).
  std::vector<LookupSlot> slots;
  KeyTable table(documents.size());
  std::vector<uint32_t> slot_for(documents.size());
  JsonValue::Array values;
  {
    std::vector<const JsonValue*> local(documents.size());
    std::vector<IndexValue> keys(documents.size());
    for (size_t i = 0; i < documents.size(); ++i) {
      local[i] = get_path(documents[i], spec.local_field);
      keys[i] = local[i] != nullptr ? IndexValue::from_json(*local[i]) : IndexValue::null();
    }
    table.find_each(keys, slots, [&](size_t i, uint64_t hash, uint32_t s) {
      if (s == kEnd) {
        s = static_cast<uint32_t>(slots.size());
        table.insert(hash, s);
        slots.push_back(LookupSlot{std::move(keys[i]), 0, kEnd, kEnd});
        values.push_back(local[i] != nullptr ? *local[i] : JsonValue());
      }
      ++slots[s].wanted;
      slot_for[i] = s;
    });
  }
  uint64_t values_heap = 0;
  for (const JsonValue& v : values) values_heap += approx_json_bytes(v) - sizeof(JsonValue);
  if (!tables.add(values_heap, "$lookup")) return fail(budget.error());
  JsonValue::Object in;
  in.push_back_unchecked("$in", JsonValue(std::move(values)));
  JsonValue::Object filter;
  filter.push_back_unchecked(spec.foreign_field, JsonValue(std::move(in)));

  // The foreign documents are charged as they are read: they end up in the matches, and a read
  // past the budget stops where it passes it.
  ReadCharge read(budget, "$lookup");
  auto found = reader.find_charged(spec.from, JsonValue(std::move(filter)), read);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!tables.add(found->size() * (sizeof(IndexValue) + sizeof(uint32_t)), "$lookup")) {
    return fail(budget.error());
  }

  // File each found document under its foreignField key; one whose key no input document has
  // (an array the $in matched by an element, say) is attached to none.
  std::vector<uint32_t> next(found->size(), kEnd);
  {
    std::vector<IndexValue> keys(found->size());
    for (size_t j = 0; j < found->size(); ++j) keys[j] = key_at((*found)[j], spec.foreign_field);
    table.find_each(keys, slots, [&](size_t j, uint64_t, uint32_t s) {
      if (s == kEnd) return;
      LookupSlot& slot = slots[s];
      (slot.head == kEnd ? slot.head : next[slot.tail]) = static_cast<uint32_t>(j);
      slot.tail = static_cast<uint32_t>(j);
    });
  }

  // Each found document's size, charged again for every input document that receives a copy of
  // it (the last one takes the document the read charged).
  std::vector<uint64_t> found_bytes(found->size());
  for (size_t j = 0; j < found->size(); ++j) found_bytes[j] = approx_json_bytes((*found)[j]);

  for (size_t i = 0; i < documents.size(); ++i) {
    JsonValue& doc = documents[i];
    LookupSlot& slot = slots[slot_for[i]];
    // The key's last input document takes the found documents themselves: each belongs to one
    // key, so nothing later reads them.
    const bool last = --slot.wanted == 0;
    JsonValue::Array matches;
    for (uint32_t j = slot.head; j != kEnd; j = next[j]) {
      JsonValue& candidate = (*found)[j];
      if (!spec.field_pairs.empty() && !pairs_hold(doc, candidate, spec.field_pairs)) continue;
      if (last) {
        matches.push_back(std::move(candidate));
        continue;
      }
      if (!budget.charge(found_bytes[j], "$lookup")) return std::unexpected(budget.error());
      matches.push_back(candidate);
    }
    // A path the document cannot take (too deep, an array in the way) leaves it as it was.
    (void)set_path(doc, spec.as, JsonValue(std::move(matches)));
  }
  return documents;
}

}  // namespace talvo
