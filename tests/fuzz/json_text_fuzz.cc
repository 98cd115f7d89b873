// Feeds arbitrary bytes to the reader that turns JSON text straight into the stored form, as a
// batch insert of texts does. Whatever it gives, stored bytes or an error, must be what the text
// read into a value tree and encoded gives: plain, with an insert's members set, and normalised.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "storage/document.h"
#include "util/json.h"

namespace {

using namespace talvo;

Result<BinaryJson> by_tree(std::string_view text, std::span<const JsonObject::Member> set,
                           bool normalised) {
  auto doc = parse_json(text);
  if (!doc) return fail(doc.error());
  if (!set.empty()) {
    if (!doc->is_object()) return fail(EngineError::NotAnObject{});
    for (const auto& [k, v] : set) doc->as_object().set(k, v);
  }
  return normalised ? normalise_and_encode(*doc) : encode_document(*doc);
}

bool same(const Result<BinaryJson>& a, const Result<BinaryJson>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().display() == b.error().display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<JsonObject::Member> set = {{"_id", JsonValue(uint64_t{42})},
                                               {"_version", JsonValue(1)}};
  for (const bool normalised : {false, true}) {
    if (!same(encode_json_text(text, {}, normalised), by_tree(text, {}, normalised))) std::abort();
    if (!same(encode_json_text(text, set, normalised), by_tree(text, set, normalised))) {
      std::abort();
    }
  }
  return 0;
}
