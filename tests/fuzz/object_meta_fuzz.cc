// Feeds arbitrary bytes to the blob metadata reader. It must refuse damaged input with a
// positioned message or read it, never read outside its bytes; a record that reads must write
// back to text that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "blob/object_meta.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using talvo::ObjectMeta;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = ObjectMeta::deserialize(in);
  if (!m) {
    check(m.error().line > 0 && !m.error().message.empty());
    return 0;
  }
  auto again = ObjectMeta::deserialize(m->to_json_text());
  check(again.has_value() && *again == *m);
  return 0;
}
