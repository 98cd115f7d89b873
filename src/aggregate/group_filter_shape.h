// GroupFilterShape: what the composite $group route needs to know of a leading $match filter,
// reduced to equalities on dotted paths plus at most one range.
//
// A plain value built by the aggregate entry from a compiled filter and read by the composite
// index route; it owns its paths and key values. Distinct shapes may be used from different
// threads; a shape is not changed once built.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/index_value.h"

namespace talvo {

// One end of the range: its key value and whether the value itself is inside.
struct GroupFilterBound {
  IndexValue value;
  bool inclusive = false;
};

// The one range field of a shape: a dotted path with a lower and an upper bound, either absent.
struct GroupFilterRange {
  std::string path;
  std::optional<GroupFilterBound> lower;
  std::optional<GroupFilterBound> upper;
};

struct GroupFilterShape {
  // (dotted path, value) per equality, in filter order; one path may appear more than once.
  std::vector<std::pair<std::string, IndexValue>> equalities;
  std::optional<GroupFilterRange> range;
};

}  // namespace talvo
