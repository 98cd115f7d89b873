// Feeds arbitrary bytes, as a stored record, to the raw-bytes filter matchers and the raw path
// readers under a fixed set of filters. Nothing may crash or read out of bounds, and wherever the
// record decodes, every Match or NoMatch must equal filter_matches on the decoded document. A
// record that decodes is also stored again and tested in its binary form, so mutations of JSON
// text reach the binary walker with well-formed documents too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "storage/document.h"
#include "query/query.h"

namespace {

using namespace talvo;

const std::vector<Filter>& filters() {
  static const std::vector<Filter> all = [] {
    const char* texts[] = {
        R"({"a": 1})",
        R"({"a": null})",
        R"({"a": {"$ne": null}})",
        R"({"a": {"$ne": 5}})",
        R"({"a": {"$gt": 5}})",
        R"({"a": {"$lte": "m"}})",
        R"({"a": {"$in": [null, 5, "x", 1.5]}})",
        R"({"a": {"$nin": [null, 0]}})",
        R"({"a": {"$nin": [5]}})",
        R"({"a": {"$exists": true}})",
        R"({"a": {"$exists": false}})",
        R"({"a": {"$regex": "^A"}})",
        R"({"a.b": 2})",
        R"({"a.b.c": {"$gte": 0}})",
        R"({"a.b": {"$regex": "x"}})",
        R"({"a": {"x": 1, "y": 2}})",
        R"({"a": [1, 2]})",
        R"({"a": "2024-01-01"})",
        R"({"a": -0.0})",
        R"({"a": 18446744073709551615})",
        R"({"a.": 1})",
        R"({"": 1})",
        R"({"a": 1, "b": {"$lt": 3}})",
        R"({"$or": [{"a": {"$size": 1}}, {"b": 1}]})",
        R"({"$or": [{"a": 1}, {"b": {"$nin": [2]}}]})",
        R"({"$nor": [{"a": 1}]})",
        R"({"$and": [{"a": {"$exists": true}}, {"a.b": {"$ne": 1}}]})",
    };
    std::vector<Filter> out;
    for (const char* t : texts) {
      auto json = parse_json(t);
      if (!json) std::abort();
      auto f = compile_filter(*json);
      if (!f) std::abort();
      out.push_back(std::move(*f));
    }
    return out;
  }();
  return all;
}

void check(const Filter& f, std::string_view bytes, const JsonValue* decoded, bool binary) {
  const RawMatch d = match_raw_document(f, bytes);
  const RawMatch e = binary ? match_raw_extended(f, bytes) : RawMatch::Undecided;
  if (decoded == nullptr) return;
  const bool want = filter_matches(f, *decoded);
  for (RawMatch r : {d, e}) {
    if (r != RawMatch::Undecided && (r == RawMatch::Match) != want) {
      std::fprintf(stderr, "raw matcher disagrees with filter_matches\n");
      std::abort();
    }
  }
}

void check_all(std::string_view bytes, const JsonValue* decoded) {
  const bool binary = bytes.empty() || (bytes[0] != '{' && bytes[0] != '[');
  for (const Filter& f : filters()) check(f, bytes, decoded, binary);
  for (std::string_view path : {"a", "a.b", "", "b"}) {
    (void)raw_value_at_path(bytes, path);
    if (binary) {
      (void)raw_index_value_at_path(bytes, path);
      (void)raw_string_at_path(bytes, path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = decode_document(bytes);
  check_all(bytes, doc ? &*doc : nullptr);
  if (!doc) return 0;
  auto stored = encode_document(*doc);
  if (!stored) return 0;  // e.g. a legacy text whose strings are not valid UTF-8
  auto back = decode_document(*stored);
  if (!back) std::abort();
  check_all(*stored, &*back);
  return 0;
}
