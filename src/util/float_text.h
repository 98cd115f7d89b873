// Float texts written into a caller's buffer: the layout of `format_float` / `format_float32`
// (util/json.h) without a string, for paths that write one text per stored number (the stored
// form's decoder) and must not take a heap block for each. Stateless; any thread.
#pragma once

#include <cstddef>

namespace talvo {

// The buffer `write_float` and `write_float32` need. The longest text is 24 characters (which
// fits a number's inline text); the writers use the rest as room for fixed-size copies.
inline constexpr size_t kFloatTextMax = 40;

// `format_float(d)` into `out` (at least kFloatTextMax chars); returns the length written.
// Precondition: `d` is finite.
size_t write_float(char* out, double d);

// `format_float32(f)` into `out` (at least kFloatTextMax chars); returns the length written.
// Precondition: `f` is finite.
size_t write_float32(char* out, float f);

}  // namespace talvo
