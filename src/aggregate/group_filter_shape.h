// GroupFilterShape: what the composite $group route needs to know of a leading $match filter,
// reduced to equalities on dotted paths plus at most one range.
//
// A plain value built by the aggregate entry from a compiled filter and read by the composite
// index route; it owns its paths and key values. Distinct shapes may be used from different
// threads; a shape is not changed once built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/index_value.h"

namespace talvo {

// A leading $match reduced to what an index grouping can use: equalities, and at most one range
// on a field that no equality names.
struct GroupFilterShape {
  struct Equality {
    std::string path;
    IndexValue value;
  };
  struct Bound {
    IndexValue value;
    bool inclusive = false;
  };
  struct Range {
    std::string path;
    std::optional<Bound> lower;
    std::optional<Bound> upper;
  };
  // In filter order; several on one path are all kept.
  std::vector<Equality> equalities;
  std::optional<Range> range;
};

}  // namespace talvo
