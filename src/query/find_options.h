// FindOptions: the sort, skip and limit of a find, and their parsing from a find request.
//
// A plain value type, made once per request and then only read.
#pragma once

#include <cstdint>
#include <optional>

#include "error.h"
#include "query/sort_spec.h"
#include "util/json.h"

namespace talvo {

struct FindOptions {
  std::optional<SortSpec> sort;   // absent: no sort
  std::optional<uint64_t> skip;   // absent: skip none
  std::optional<uint64_t> limit;  // absent: no limit (0 is a present limit)

  // Reads "sort", "skip" and "limit" from a find request object; other members are ignored and
  // a value that is not an object gives the default (all absent). "sort" is used when it is a
  // non-empty object: each member, in order, is a path and a direction that must be the
  // integer 1 or -1. "skip" and "limit" are used when they are unsigned integer numbers within
  // u64; any other value is dropped silently.
  // Fails with EngineError::InvalidQuery "sort direction must be 1 (asc) or -1 (desc)" for any
  // other direction value.
  static Result<FindOptions> from_json(const JsonValue& request);

  bool operator==(const FindOptions&) const = default;
};

}  // namespace talvo
