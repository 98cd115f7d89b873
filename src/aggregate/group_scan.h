// The storage-scan route of a leading $group (optionally after a $match): the groups computed in
// one walk of the collection's record store, without building the list of its documents.
//
// Each document is visited once. A document in the process-wide document cache is folded from
// its cached form (accumulate_group_doc); any other is folded from its stored bytes
// (accumulate_group_raw) when no filter must be tested, or decoded to test the filter. With a
// filter the field indexes can plan, only the candidate documents are visited, in ascending id
// order, their stored bytes tested first. Without such a plan the record file is read front to
// back (disk-first; the memory layout in its map's order), taking mapped records in place when
// they are neither compressed nor sealed. The groups, their values and their output are those of
// exec_group over the same documents in the same order; only the order differs from a find's,
// which decides the group order and the order-dependent accumulators.
//
// The scan runs on the caller's thread and keeps nothing between calls. Locks: the field-index
// table and then the composite-index list, shared, to plan the filter (the field-index lock stays
// held through a walk of candidates); the record store and then its record file, shared, inside
// the store's walk. The caller holds none of the collection's index locks. Writers may run
// meanwhile: a document present for the whole walk is folded once, one written or removed during
// it may or may not be.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregate/group.h"
#include "aggregate/group_raw.h"
#include "collection/collection.h"
#include "error.h"
#include "query/query.h"
#include "util/json.h"

namespace talvo {

// The output of {"$match": <filter>} (none: no $match) followed by a $group of key `id` and
// `accumulators` over the documents of `c`: one document per group in the order the walk first
// met its key, as GroupTable::finish gives it; no document for an empty collection or a filter
// that matches nothing. A filter of {} is no filter. Fails with compile_filter's InvalidQuery
// before any record is read, or, when the record file is walked, with the error of the first
// record that cannot be read or decoded as stored (an I/O, decompression or decryption error
// naming the file); the groups are then dropped. A document that is stored soundly but does not
// decode is left out, as every read leaves it out.
// With `budget`, the groups are charged to it (GroupTable::set_budget) and the budget's error is
// returned once it refuses.
Result<std::vector<JsonValue>> aggregate_group_scan(
    const Collection& c, const JsonValue* filter, const GroupId& id,
    std::span<const std::pair<std::string, Accumulator>> accumulators,
    MemoryBudget* budget = nullptr);

// The same for `spec` with the filter compiled by the caller (none, or MatchAll: every document);
// fails only with a record's error or the budget's.
Result<std::vector<JsonValue>> aggregate_group_scan(const Collection& c, const Filter* filter,
                                                    const GroupSpec& spec,
                                                    MemoryBudget* budget = nullptr);

// The one step of every walk, for one record: its cached document `cached` when the walk found
// one, else its stored bytes `stored`, folded into `table` (made for the GroupSpec `plan` was
// made from) when it passes `filter` (none: every record). Stored bytes are tested as they are
// where the raw test decides, else decoded (a record that does not decode is skipped); with
// `covered` the index lookups decided the filter and nothing is tested. Never fails.
void fold_group_record(GroupTable& table, const RawGroupPlan& plan, const Filter* filter,
                       bool covered, const JsonValue* cached, std::string_view stored);

}  // namespace talvo
