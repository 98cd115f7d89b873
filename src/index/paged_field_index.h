// Paged mode of a `FieldIndex`: one vector of entries sorted ascending by key, keys distinct.
//
// These functions edit and search such a vector; `FieldIndex` calls them for its Paged mode and
// callers that walk a Paged index's entries directly use `paged_range_bounds` and `paged_find`.
// Lookups are binary searches; a new key or a removed entry shifts the entries after it. Reads
// may run concurrently; edits need exclusive access to the vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "index/field_index.h"

namespace talvo {

// From this many entries on, an entry that loses its last id stays in place (empty) instead of
// shifting every entry after it.
inline constexpr size_t kPagedKeepEmptyFrom = 10000;

// The [start, end) positions of the entries whose keys lie within the bounds; start >= end when
// the bounds select nothing. end never exceeds entries.size().
std::pair<size_t, size_t> paged_range_bounds(std::span<const IndexEntry> entries,
                                             const RangeBound& lower, const RangeBound& upper);

// The entry whose key equals `key`, or nullptr.
const IndexEntry* paged_find(std::span<const IndexEntry> entries, const IndexValue& key);

// Files `id` under `key`, adding the entry at its sorted position when missing.
void paged_insert(std::vector<IndexEntry>& entries, uint64_t id, const IndexValue& key);

// Takes `id` out from under `key`; an emptied entry is removed while the vector holds fewer than
// kPagedKeepEmptyFrom entries.
void paged_remove(std::vector<IndexEntry>& entries, uint64_t id, const IndexValue& key);

// Replaces the entries by `pairs` sorted by key (ids of one key in any order, repeats allowed).
void paged_bulk_load(std::vector<IndexEntry>& entries,
                     std::vector<std::pair<IndexValue, uint64_t>> pairs);

}  // namespace talvo
