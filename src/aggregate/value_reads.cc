#include "aggregate/value_reads.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "query/path.h"

namespace talvo {

namespace {
constexpr uint32_t kEnd = UINT32_MAX;
}  // namespace

ValueReads::ValueReads(ForeignReader& reader, std::string collection, std::string path,
                       const std::optional<JsonValue>& restriction, const char* stage)
    : reader_(reader),
      collection_(std::move(collection)),
      path_(std::move(path)),
      restriction_(restriction),
      stage_(stage) {}

ValueReads::~ValueReads() { reader_.budget().release(held_); }

JsonValue ValueReads::level_filter(JsonValue::Array values) const {
  JsonValue in = JsonValue::object();
  in.as_object().push_back_unchecked("$in", JsonValue(std::move(values)));
  JsonValue by_value = JsonValue::object();
  by_value.as_object().push_back_unchecked(path_, std::move(in));
  if (!restriction_) return by_value;
  JsonValue::Array both;
  both.reserve(2);
  both.push_back(std::move(by_value));
  both.push_back(*restriction_);
  JsonValue filter = JsonValue::object();
  filter.as_object().push_back_unchecked("$and", JsonValue(std::move(both)));
  return filter;
}

Result<void> ValueReads::load() {
  // The table's documents are charged as they are read, so a collection too large for the
  // budget is not read whole first.
  MemoryBudget& budget = reader_.budget();
  ReadCharge read(budget, stage_);
  auto all =
      reader_.find_charged(collection_, restriction_ ? *restriction_ : JsonValue::object(), read);
  held_ += read.charged();
  if (!all) return std::unexpected(std::move(all.error()));
  docs_ = std::move(*all);
  // Per document its place in a chain and its key's share of the map.
  const uint64_t filing = docs_.size() * (2 * sizeof(uint32_t) + 48);
  held_ += filing;
  if (!budget.charge(filing, stage_)) return fail(budget.error());
  next_.assign(docs_.size(), kEnd);
  chains_.reserve(docs_.size());
  // Filed the way the filter matcher reads a field: objects only, the whole value as one key.
  for (size_t i = 0; i < docs_.size(); ++i) {
    const JsonValue* v = get_object_path(docs_[i], path_, EmptyPath::Self);
    if (v == nullptr) continue;
    const auto at = static_cast<uint32_t>(i);
    auto [it, fresh] = chains_.try_emplace(IndexValue::from_json(*v), Chain{at, at});
    if (!fresh) {
      next_[it->second.tail] = at;
      it->second.tail = at;
    }
  }
  loaded_ = true;
  return {};
}

Result<std::vector<JsonValue>> ValueReads::find(JsonValue::Array values) {
  if (!by_value_) by_value_ = reader_.reads_by_value(collection_, path_);
  if (*by_value_) {
    // Charged while it is read, so one read past the budget stops there; the caller charges
    // what it keeps of the documents, so the read's own charge goes once it returns.
    ReadCharge read(reader_.budget(), stage_);
    auto found = reader_.find_charged(collection_, level_filter(std::move(values)), read);
    reader_.budget().release(read.charged());
    return found;
  }
  if (!loaded_) {
    if (auto r = load(); !r) return std::unexpected(std::move(r.error()));
  }
  std::unordered_set<IndexValue, IndexValueHash> seen;
  seen.reserve(values.size());
  std::vector<uint32_t> hits;
  for (const JsonValue& v : values) {
    IndexValue key = IndexValue::from_json(v);
    const auto it = chains_.find(key);
    if (it == chains_.end() || !seen.insert(std::move(key)).second) continue;
    for (uint32_t at = it->second.head; at != kEnd; at = next_[at]) hits.push_back(at);
  }
  // Each document is filed under one key, so the hits are distinct; the read gave them in
  // ascending position.
  std::sort(hits.begin(), hits.end());
  std::vector<JsonValue> out;
  out.reserve(hits.size());
  for (uint32_t at : hits) out.push_back(docs_[at]);
  return out;
}

}  // namespace talvo
