// Feeds arbitrary bytes to the stored-document decoder. Whatever decodes must store again and
// read back as its normalised form, and equal the document read from its own JSON text; the raw
// reader must walk the same bytes without faulting where the decoder succeeded, and the in-place
// check must answer as the decoder does.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/document.h"
#include "util/json.h"

namespace {

using namespace talvo;

// Walks every element with the raw reader; returns false on the first fault.
bool walk(std::string_view bytes, int depth) {
  if (depth > kMaxDocumentDepth) return false;
  StoredContainer c;
  if (StoredContainer::open(bytes, c) != StoredFault::None) return false;
  StoredElement e;
  auto visit = [&](const StoredElement& el) {
    if (el.type == StoredType::Container) return walk(el.data, depth + 1);
    if (el.type == StoredType::Number) {
      StoredNumber n;
      return read_stored_number(el.data, n) == StoredFault::None;
    }
    return true;
  };
  if (c.kind() == StoredContainer::Kind::Object) {
    auto cur = c.members();
    std::string_view key;
    while (cur.next(key, e))
      if (!visit(e)) return false;
    return cur.done();
  }
  auto cur = c.elements();
  while (cur.next(e))
    if (!visit(e)) return false;
  return cur.done();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = decode_document(bytes);
  bool raw_ok = walk(bytes, 1);
  if (document_decodes(bytes) != doc.has_value()) std::abort();  // the in-place check disagrees
  if (!doc) return 0;
  bool legacy = bytes[0] == '{' || bytes[0] == '[';
  if (!legacy && !raw_ok) std::abort();  // the reader refused what the decoder accepted
  auto enc = encode_document(*doc);
  if (!enc) std::abort();
  auto back = decode_document(*enc);
  if (!back) std::abort();
  JsonValue norm = *doc;
  if (!normalise(norm)) std::abort();
  if (to_json_compact(*back) != to_json_compact(norm)) std::abort();
  // Decoded floats are doubles standing for their texts: the document read back from its JSON
  // text (every number as text) is the same value and stores as the same bytes.
  auto text_form = parse_json(to_json_compact(*doc));
  if (!text_form || !(*text_form == *doc) || !(*doc == *text_form)) std::abort();
  auto enc_text = encode_document(*text_form);
  if (!enc_text || *enc_text != *enc) std::abort();
  return 0;
}
