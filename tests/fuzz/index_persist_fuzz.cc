// Feeds arbitrary bytes to the readers of the index catalogue and the index snapshots. The first
// byte picks the reader. Each must refuse damaged input or read it, never read outside its bytes;
// what reads must write back to bytes that read the same (a catalogue), or to a fixed point of
// decode-then-encode (the snapshot payloads, which merge repeated keys and ids on the way in);
// an envelope that opens must be exactly the image its header and payload describe.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "index/index_persist.h"
#include "util/bytes.h"

namespace {

using namespace talvo;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
std::vector<const T*> pointers(const std::vector<T>& v) {
  std::vector<const T*> out;
  for (const T& x : v) out.push_back(&x);
  return out;
}

void catalogue(std::string_view in) {
  auto md = parse_index_metadata(in);
  if (!md) {
    check(md.error().line > 0 && !md.error().message.empty());
    return;
  }
  const std::string text = index_metadata_json(md->indexes);
  auto again = parse_index_metadata(text);
  check(again.has_value() && again->version == 1 && again->indexes == md->indexes);
}

void field_payload(std::string_view in) {
  auto first = decode_field_snapshot(in);
  if (!first) return;
  const std::string once = encode_field_snapshot(pointers(*first));
  auto second = decode_field_snapshot(once);
  check(second.has_value());
  check(encode_field_snapshot(pointers(*second)) == once);
}

void composite_payload(std::string_view in) {
  auto first = decode_composite_snapshot(in);
  if (!first) return;
  const std::string once = encode_composite_snapshot(pointers(*first));
  auto second = decode_composite_snapshot(once);
  check(second.has_value());
  check(encode_composite_snapshot(pointers(*second)) == once);
}

void envelope(std::string_view in) {
  const uint64_t count = in.size() >= 16 ? load_le<uint64_t>(in.data() + 8) : 0;
  const uint64_t next = in.size() >= 24 ? load_le<uint64_t>(in.data() + 16) : 0;
  auto payload = index_envelope_read(in, count, next);
  if (!payload) return;
  const std::string image = index_envelope_image(*payload, count, next);
  check(in.substr(0, image.size()) == image);
  check(!index_envelope_read(in, count + 1, next));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      catalogue(in);
      break;
    case 1:
      field_payload(in);
      break;
    case 2:
      composite_payload(in);
      break;
    default:
      envelope(in);
      break;
  }
  return 0;
}
