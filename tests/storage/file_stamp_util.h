// A helper of the tests that compare index files and saved id maps with the images they hold.
#pragma once

#include <string>
#include <string_view>

#include "storage/file_stamp.h"

namespace talvo::testing {

// The image an index file or saved id map holds: its bytes without the stamp of the write that
// made it (storage/file_stamp.h), which differs from one write to the next. A file that ends in
// no stamp gives "<no stamp>", so that it never equals an image.
inline std::string stamped_image(std::string_view file) {
  if (!file_stamp_of(file)) return "<no stamp>";
  return std::string(without_file_stamp(file));
}

}  // namespace talvo::testing
