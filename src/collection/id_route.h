// The id route: a filter that fixes "_id" by equality or by $in over a list is answered by looking
// its ids up in the record store's id map, with no scan and no index. The rest of the filter is
// tested on the fetched documents.
//
// A route changes only how the documents are found: the answer is the one a scan of the store
// gives. A document's "_id" always names the record it is stored under (inserts set it and no
// update may change it), so the documents a filter's "_id" values can match are exactly those
// stored under the ids `id_route_ids` lists; every fetched document is tested against the whole
// filter. Ids come out ascending, the order in which a scan meets them; a sorted find orders them
// as the scan would (a top-K selection when a limit is given, else a stable sort). A listed
// document whose bytes do not decode is passed over, as on the index paths.
//
// Find, find-one, count, update (and update-one) and delete (and delete-one) try the route first,
// before any index plan: it costs one map lookup per listed id. The functions hold no lock of the
// collection; the store and the caches lock inside their own operations. Any number of threads
// may route at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "collection/collection.h"
#include "index/field_index.h"
#include "query/query.h"

namespace talvo {

// The ids whose documents can match `filter`, ascending, each once, when the filter itself or a
// member of its top-level $and (nested $and members included) is an "_id" $eq or $in; several
// such conditions intersect. A value can match only the ids whose "_id" compares Equal to it as
// an `IndexValue`: an integral number in [0, 2^64) (5 and 5.0 alike; ids from 2^63 on read back
// as floats, so a float there lists every id that rounds to it); strings, negative or fractional
// numbers, -0.0, null, booleans, dates, arrays and objects list none. Nothing when no condition
// fixes "_id" (the caller plans as usual) or the route is switched off for a test.
std::optional<IdSet> id_route_ids(const Filter& filter);

// The documents of `ids` (ascending) that exist and match `filter`, after the find options, in
// the order a scan of the store gives: ascending ids; with a sort and a limit (and no near
// condition), the top-K order; with a sort otherwise, a stable sort; with a near condition and no
// sort, nearest first. Reads only; the document cache may gain entries. A large set of ids is
// fetched under `charge` (parallel_fetch_filtered). Never fails.
std::vector<SharedDocument> id_route_find(const Collection& c, const Filter& filter,
                                          std::span<const uint64_t> ids, const FindOptions& options,
                                          const std::optional<NearCondition>& near,
                                          ReadCharge* charge = nullptr);

// The first document of `ids` (ascending) that exists and matches `filter`, or nothing.
std::optional<JsonValue> id_route_find_one(const Collection& c, const Filter& filter,
                                           std::span<const uint64_t> ids);

// The number of documents of `ids` (each once) that exist, decode and match `filter`.
uint64_t id_route_count(const Collection& c, const Filter& filter, std::span<const uint64_t> ids);

// Tests only: with `on` false, `id_route_ids` answers nothing, so every operation plans as if no
// filter fixed "_id" (the scan the route must agree with). Set it while no operation runs.
void set_id_route_enabled_for_testing(bool on);

}  // namespace talvo
