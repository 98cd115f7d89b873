// Feeds arbitrary bytes to the archive's readers: the catalogue reader and the segment trailer.
// A catalogue that reads must write back to text that reads as the same catalogue and writes
// again byte for byte; a trailer that decodes must encode to the same 56 bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvo;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto m = parse_manifest(in)) {
    std::string text = manifest_to_json(*m);
    auto back = parse_manifest(text);
    if (!back || !(*back == *m) || manifest_to_json(*back) != text) std::abort();
  }

  if (size >= kSegmentTrailerBytes) {
    std::string_view tail = in.substr(size - kSegmentTrailerBytes);
    if (auto t = SegmentTrailer::decode(tail)) {
      if (t->magic != kSegmentMagic || t->encode() != tail) std::abort();
    } else if (tail.substr(52) == "SALT") {
      std::abort();
    }
  }
  return 0;
}
