#include "util/bytes.h"

#include <isa-l/crc.h>

namespace talvo {

// The same checksum as zlib's crc32, computed with carry-less multiplication: every log frame
// and archive entry is checksummed on the write path, where zlib's table-driven loop showed.
uint32_t crc32_ieee(const void* data, size_t len, uint32_t crc) {
  return ::crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), len);
}

}  // namespace talvo
