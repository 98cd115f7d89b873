// Feeds arbitrary bytes to the shell's line parser. It must never crash or read outside the
// line, must give either a command object whose first member is a string "cmd" or a non-empty
// error text, must not care about surrounding white space, and for valid UTF-8 input its command
// object must survive a compact-JSON round trip unchanged (it is what the client sends).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/parser.h"
#include "util/json.h"
#include "util/utf8.h"

namespace {

using namespace talvo;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so reading one byte past the line is caught.
  std::string line(reinterpret_cast<const char*>(data), size);
  auto r = shell::parse_command(line);
  auto padded = shell::parse_command(" \t" + line + "\u3000\n");
  check(r.has_value() == padded.has_value());
  if (!r) {
    check(!r.error().empty());
    check(r.error() == padded.error());
    return 0;
  }
  check(to_json_compact(*r) == to_json_compact(*padded));
  const auto* obj = r->if_object();
  check(obj != nullptr && !obj->empty());
  check(obj->at_index(0).first == "cmd" && obj->at_index(0).second.is_string());
  if (is_valid_utf8(line)) {
    auto back = parse_json(to_json_compact(*r));
    check(back.has_value() && to_json_compact(*back) == to_json_compact(*r));
  }
  return 0;
}
