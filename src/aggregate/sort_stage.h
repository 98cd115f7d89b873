// The $sort stage: the documents of the stream reordered by a SortSpec.
//
// The stage argument is parsed by parse_sort_spec and the order is compare_sort_keys over the
// keys sort_key_values gives (query/sort_spec.h), the same comparison every sorted result uses.
// exec_sort runs on the caller's thread over documents it takes over; it keeps no state.
#pragma once

#include <vector>

#include "query/sort_spec.h"
#include "util/json.h"
#include "util/memory_budget.h"

namespace talvo {

// Returns `docs` (taken over) in the order of compare_sort_keys of their sort_key_values under
// `spec`. The sort is stable: documents whose keys compare equal keep their input order, under
// descending fields too. Each key is computed once per document; the documents are moved, never
// copied. An empty `spec` returns the input order. Never fails.
// With `budget`, the keys and the order are held against it while the stage runs; when they do
// not fit the documents come back unsorted (the runner reports the budget's error).
std::vector<JsonValue> exec_sort(std::vector<JsonValue> docs, const SortSpec& spec,
                                 MemoryBudget* budget = nullptr);

}  // namespace talvo
