// The small rules that the $project stage of a pipeline and the $project stage of a
// pipeline-style update share. Each keeps its own mode rules; only the reading of a member's
// value as an include/exclude flag is common. Free functions without state.
#pragma once

#include <cstdint>
#include <optional>

#include "util/json.h"

namespace talvo {

// The flag a projection member's value gives: true as 1, false as 0, a number whose text reads
// as a signed 64-bit integer as that integer. Nothing for every other value (1.0, 1e0, strings,
// null, arrays, objects), which the projections read as expressions or ignore.
inline std::optional<int64_t> projection_flag(const JsonValue& v) {
  if (const bool* b = v.if_bool()) return *b ? 1 : 0;
  return v.as_i64();
}

}  // namespace talvo
