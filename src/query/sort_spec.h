// SortSpec and SortField: the sort keys of a find or of a $sort stage, in priority order.
//
// Plain value types shared by the find options and the pipeline; made once per request and
// then only read, so they may be shared between threads.
#pragma once

#include <string>
#include <vector>

namespace talvo {

// One sort key: the dotted path as written and the direction.
struct SortField {
  std::string path;
  bool descending = false;  // set for direction -1, clear for 1

  bool operator==(const SortField&) const = default;
};

// The sort keys, highest priority first.
using SortSpec = std::vector<SortField>;

}  // namespace talvo
