// Feeds arbitrary bytes, as a stored record, to accumulate_group_raw under a fixed set of $group
// stages. Nothing may crash or read out of bounds, and the groups must be exactly those
// accumulate_group_doc gives for the decoded record, or none when it does not decode. Each record
// is folded twice after a fixed sound record (so a damaged one meets an existing group), and a
// record that decodes is also stored again and folded in its binary form, so mutations of JSON
// text reach the byte reader with well-formed documents too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "aggregate/group.h"
#include "aggregate/group_raw.h"
#include "storage/document.h"

namespace {

using namespace talvo;

struct Spec {
  GroupSpec spec;
  RawGroupPlan plan;
  explicit Spec(GroupSpec s) : spec(std::move(s)), plan(spec) {}
  Spec(const Spec&) = delete;
};

const std::vector<std::unique_ptr<Spec>>& specs() {
  static const std::vector<std::unique_ptr<Spec>> all = [] {
    const char* texts[] = {
        R"({"_id": "$a", "n": {"$count": {}}, "s": {"$sum": "$b"}, "av": {"$avg": "$a"},
            "mn": {"$min": "$b"}, "mx": {"$max": "$a.b"}, "f": {"$first": "$b"},
            "l": {"$last": "$a.0"}, "p": {"$push": "$b"}, "u": {"$addToSet": "$a"}})",
        R"({"_id": "$a.0", "n": {"$count": {}}, "s": {"$sum": "$a.1"}})",
        R"({"_id": "$a.b.c", "p": {"$push": "$"}})",
        R"({"_id": null, "n": {"$count": {}}, "s": {"$sum": 1}, "f": {"$first": "$a"}})",
        R"({"_id": {"x": "$a", "y": "$b", "z": 3}, "n": {"$count": {}}})",
        R"({"_id": "k", "mn": {"$min": "$a"}, "mx": {"$max": "$b"}})",
        R"({"_id": "$b", "s": {"$sum": {"$add": ["$a", 1]}},
            "pc": {"$percentile": {"input": "$a", "p": [0.5]}}})",
    };
    std::vector<std::unique_ptr<Spec>> out;
    for (const char* t : texts) {
      auto json = parse_json(t);
      if (!json) std::abort();
      auto spec = parse_group_spec(*json);
      if (!spec) std::abort();
      out.push_back(std::make_unique<Spec>(std::move(*spec)));
    }
    return out;
  }();
  return all;
}

const std::string& sound_record() {
  static const std::string bytes = *encode_document(*parse_json(R"({"a": 1, "b": [1, "x"]})"));
  return bytes;
}

std::string groups(GroupTable&& table) {
  return to_json_compact(JsonValue(std::move(table).finish()));
}

void check(std::string_view bytes, const JsonValue* decoded) {
  for (const auto& s : specs()) {
    GroupTable want(s->spec);
    GroupTable got(s->spec);
    if (auto first = decode_document(sound_record())) accumulate_group_doc(want, *first);
    accumulate_group_raw(got, s->plan, sound_record());
    for (int i = 0; i < 2; ++i) {
      if (decoded != nullptr) accumulate_group_doc(want, *decoded);
      accumulate_group_raw(got, s->plan, bytes);
    }
    if (groups(std::move(want)) != groups(std::move(got))) {
      std::fprintf(stderr, "groups from bytes differ from the decoded document's\n");
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = decode_document(bytes);
  check(bytes, doc ? &*doc : nullptr);
  if (!doc) return 0;
  auto stored = encode_document(*doc);
  if (!stored) return 0;  // e.g. a legacy text whose strings are not valid UTF-8
  auto back = decode_document(*stored);
  if (!back) std::abort();
  check(*stored, &*back);
  return 0;
}
