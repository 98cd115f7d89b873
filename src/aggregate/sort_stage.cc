#include "aggregate/sort_stage.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

namespace talvo {

std::vector<JsonValue> exec_sort(std::vector<JsonValue> docs, const SortSpec& spec,
                                 MemoryBudget* budget) {
  const size_t n = docs.size();
  const size_t m = spec.size();
  if (m == 0 || n < 2) return docs;
  // The keys' own storage (their string payloads are not counted), the order and the new list.
  std::optional<BudgetHold> hold;
  if (budget != nullptr) {
    hold.emplace(*budget, n * (m * sizeof(IndexValue) + sizeof(size_t) + sizeof(JsonValue)),
                 "$sort");
    if (!hold->ok()) return docs;
  }
  // All keys first, in input order and in one block, so the comparisons only read keys.
  std::vector<IndexValue> keys;
  keys.reserve(n * m);
  for (const JsonValue& doc : docs) append_sort_key_values(doc, spec, keys);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  const std::span<const IndexValue> all(keys);
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return compare_sort_keys(all.subspan(x * m, m), all.subspan(y * m, m), spec) < 0;
  });
  std::vector<JsonValue> sorted;
  sorted.reserve(n);
  for (size_t i : order) sorted.push_back(std::move(docs[i]));
  return sorted;
}

}  // namespace talvo
