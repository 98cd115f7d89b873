// Group accumulation on stored bytes: folds one stored record into a GroupTable exactly as
// accumulate_group_doc folds the document the record decodes to, reading the group key and the
// accumulator inputs straight from the stored binary form (storage/document.h) where it can.
//
// Only single values are decoded: the key's value (to compare it with the groups under its hash)
// and the inputs the accumulators keep; null, booleans, numbers and plain strings are hashed, and
// numbers summed, from their bytes. Hashes go through the rows of group_key.h, so a key read
// from bytes and the same key taken from a decoded document always find the same group.
// Groupings whose key or inputs are expressions, and $percentile, are folded by decoding
// the record (the fallback); so is a record kept as JSON text. A record that does not decode
// changes nothing, whichever way it is read: every route leaves such a record out.
//
// A RawGroupPlan borrows the GroupSpec it was made from (its paths and literals), which must
// outlive it; it is immutable and may be shared between threads. The fold changes only the table it is given (one thread at
// a time, as every GroupTable); stored bytes are borrowed for the call only and never read
// outside their bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "aggregate/group.h"
#include "util/json.h"

namespace talvo {

// What the fold needs of a GroupSpec, worked out once per grouping: whether the grouping is served
// from the bytes and, when it is, where each key value and input comes from.
class RawGroupPlan {
 public:
  explicit RawGroupPlan(const GroupSpec& spec);

  // True when the key is null, a literal, a field path, or fields of literals and field paths,
  // and every accumulator is $count or reads a literal or a field path ($percentile never is).
  bool served() const { return served_; }

 private:
  friend class RawGroupFold;

  // Where one key value or accumulator input comes from.
  struct Source {
    const JsonValue* literal = nullptr;  // a literal; otherwise a field path
    // The path's components; an index for each one that reads as an array index.
    std::vector<std::string_view> components;
    std::vector<std::optional<uint64_t>> indexes;
  };
  static Source source_of(const Expr& e);

  bool served_ = true;
  Source key_;                  // expression form
  std::vector<Source> fields_;  // fields form, in field order
  uint64_t key_hash_ = 0;       // expression form, a literal key: its group hash
  uint64_t null_key_hash_ = 0;  // expression form: the group hash of null
  std::vector<Source> inputs_;  // one per accumulator ($count: unused)
};

// Folds one stored record (binary form, or JSON text when it begins with '{' or '['; borrowed)
// into `table`, which must have been made for the GroupSpec `plan` was made from. Changes the table
// exactly as accumulate_group_doc with decode_document(stored) would, and not at all when the
// record does not decode. Never fails.
void accumulate_group_raw(GroupTable& table, const RawGroupPlan& plan, std::string_view stored);

// The same, with the plan worked out for this one record.
void accumulate_group_raw(GroupTable& table, std::string_view stored);

}  // namespace talvo
