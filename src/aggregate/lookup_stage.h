// The $lookup stage: its options (LookupSpec, parse_lookup_spec) and its executor (exec_lookup),
// which attaches to each input document the documents of another collection whose foreignField
// key equals its localField key.
//
// The foreign collection is read through the ForeignReader the runner hands in, once per stage
// run, with every distinct local value in one "$in" list. A LookupSpec is immutable once parsed
// and may be shared between threads; the parser is a pure function. exec_lookup runs on the
// caller's thread over documents it takes over and keeps no state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "error.h"
#include "util/json.h"

namespace talvo {

struct LookupSpec {
  std::string from;           // the foreign collection
  std::string local_field;    // dotted path in the input documents
  std::string foreign_field;  // dotted path in the foreign documents
  std::string as;             // receives the array of matches
  // Further (local path, foreign path) pairs that must hold equal values; may be empty.
  std::vector<std::pair<std::string, std::string>> field_pairs;
};

// The (local, foreign) pairs of the arrays localFields and foreignFields: position by position
// up to the shorter one's length, a position kept only when both elements are strings. Never
// fails.
std::vector<std::pair<std::string, std::string>> parse_lookup_field_pairs(
    const JsonValue::Array& local_fields, const JsonValue::Array& foreign_fields);

// Reads, in this order: "$lookup must be an object"; from, localField, foreignField and as
// (option_required_string); the extra pairs when localFields and foreignFields are both arrays.
// Fails with InvalidPipeline.
Result<LookupSpec> parse_lookup_spec(const JsonValue& options);

// One read of `spec.from` per stage (none for an empty input) with the distinct local values in
// an $in list; each input document gets at `as` the array of the found documents whose
// foreignField key equals its localField key (IndexValue order: 1 and 1.0 meet, a missing value
// reads as null), kept only when every extra (local, foreign) pair holds JSON-equal values. A
// path `set_path` refuses leaves the document as it was. Fails only with the reader's error.
Result<std::vector<JsonValue>> exec_lookup(std::vector<JsonValue> documents, const LookupSpec& spec,
                                           ForeignReader& reader);

}  // namespace talvo
