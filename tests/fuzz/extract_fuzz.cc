// Feeds arbitrary bytes to the in-process text extractors (JSON, markup, plain text and the two
// ZIP-based document kinds; PDF runs in its helper program and is left out). Extraction must
// never fail abnormally on damaged input, and any text it gives is valid UTF-8 within the limit.
// The first byte picks the kind and the extraction limit; seed the corpus with
// tests/fixtures/extract to start from real archives.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "blob/text_helpers.h"
#include "text/extract.h"
#include "util/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvo;
  if (size == 0) return 0;
  static const char* const kTypes[] = {
      "application/json",
      "text/html",
      "text/plain",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  };
  const uint8_t pick = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  TextExtractorOptions o;
  o.max_extract_bytes = (pick & 0x80) ? 64 : 1 << 20;
  o.pdf.program.clear();
  TextExtractor ex(o);
  Extraction r = ex.extract(kTypes[(pick & 0x7F) % 5], in);
  check(r.status != ExtractStatus::Aborted);
  if (r.status == ExtractStatus::Text) {
    check(is_valid_utf8(r.text));
    check(r.text.size() <= o.max_extract_bytes);
  }
  check(strip_markup(in).size() <= in.size());
  return 0;
}
