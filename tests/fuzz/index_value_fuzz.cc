// Feeds arbitrary bytes to the key readers and the path functions: date detection must give a
// Date only for the date shape and otherwise keep the bytes; number texts must give the kind
// their text calls for; two strings must order exactly as their bytes do; paths must read and
// write without faulting, and a path of more than kMaxPathComponents components is refused.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "query/index_value.h"
#include "query/path.h"
#include "util/json.h"

namespace {

using namespace talvo;

void check(bool ok) {
  if (!ok) std::abort();
}

void date_detection(std::string_view text) {
  const IndexValue v = IndexValue::from_text(text);
  if (v.kind() == IndexValue::Kind::String) {
    check(v.as_string() == text);
    return;
  }
  check(v.kind() == IndexValue::Kind::Date);
  check(text.size() >= 10 && text[4] == '-');
  // Years 0000..9999 with offsets of under a day either way.
  check(v.as_date() >= -62167219200000 - 86400000 && v.as_date() < 253402300800000 + 86400000);
}

void string_order(std::string_view data) {
  const std::string_view a = data.substr(0, data.size() / 2), b = data.substr(data.size() / 2);
  const int want = a.compare(b);
  const auto got = IndexValue::compare(IndexValue::string(a), IndexValue::string(b));
  check((got < 0) == (want < 0) && (got == 0) == (want == 0));
}

void number_kind(std::string_view text) {
  if (!is_json_number_text(text)) return;
  const IndexValue v = IndexValue::from_json(JsonValue::number(std::string(text)));
  if (v.kind() == IndexValue::Kind::Int) {
    int64_t i;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    check(ec == std::errc() && p == text.data() + text.size() && i == v.as_int());
  } else if (v.kind() == IndexValue::Kind::Float) {
    check(std::isfinite(v.as_float()));
  } else {
    check(v.kind() == IndexValue::Kind::Null);
  }
}

void paths(std::string_view path) {
  auto doc =
      parse_json(R"({"a":[1,{"b":[[],{"":2}]},"s"],"":{"":{"0":3}},"n":null,"o":{"0":[4]}})");
  check(doc.has_value());
  const JsonValue* g = get_path(*doc, path);
  const JsonValue* o = get_object_path(*doc, path);
  (void)get_object_path(*doc, path, EmptyPath::Self);
  check(get_path_or_null(*doc, path) == (g ? *g : JsonValue()));
  // Whatever the object walk finds, the general walk finds too.
  if (o) check(g == o);
  // Keep padding small so each run stays fast.
  std::string_view rest = path;
  while (true) {
    const size_t dot = rest.find('.');
    auto idx = parse_array_index(rest.substr(0, dot));
    if (idx && *idx > 4096) return;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A path deeper than a document may nest is refused before anything is written; any other
  // path is written.
  const JsonValue before = *doc;
  auto r = set_path(*doc, path, JsonValue("v"));
  if (path_too_deep(path)) {
    check(!r.has_value() && r.error() == path_too_deep_message(path) && *doc == before);
    return;
  }
  check(r.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  date_detection(text);
  string_order(text);
  number_kind(text);
  paths(text);
  return 0;
}
