// Update operators and the record update.
//
// apply_update_operators applies an update document such as {"$set": {"a.b": 1}, "$inc": {"n": 2}}
// to one decoded document in place: twelve operators ($set, $unset, $inc, $mul, $min, $max,
// $rename, $currentDate, $push, $pull, $addToSet, $pop), members taken in the order they stand,
// operators as well as paths. update_record computes what one update request does to one stored
// document: it re-reads the document, checks that it still matches, applies the update to a
// copy, raises "_version" and encodes the result; it writes nothing itself.
//
// Everything here works on values the caller owns. update_record only reads shared state (the
// record store through RecordBytesReader, the compiled filter, the update value), so it may run
// for many candidates of one request at once; the reader must allow concurrent calls.
//
// Every failure of the operators is EngineError::InvalidQuery whose detail is the message users
// see.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "query/query.h"
#include "storage/document.h"
#include "util/json.h"
#include "util/memory_budget.h"

namespace talvo {

// ---- Update operators ---------------------------------------------------------------------

// Applies `update` (an object of operators) to `doc`. Fails with "update must be an object" for
// a non-object, with check_update_operator_names' failure for a member that is not an operator
// (nothing changed), and otherwise with the first operator's failure met in member order; the
// document then keeps the changes of the operators and paths processed before the failing one
// (callers that must not expose them work on a copy). An empty object changes nothing. An
// update that would leave "_id" changed, added or removed fails with "cannot modify '_id'" and
// leaves the document as it was: a document's "_id" must keep naming its record.
Result<void> apply_update_operators(JsonValue& doc, const JsonValue& update);

// Fails with "update takes operators ($set, $unset, $inc, ...) or a pipeline ..., not a
// replacement document: '<name>' is not an operator ..." for the first member of `ops` whose name
// does not begin with '$'. apply_update_operators checks it first; callers that refuse an update
// before looking at any document call it themselves.
Result<void> check_update_operator_names(const JsonObject& ops);

// Removes what `path` names: an object member (the object's last member takes its place), or an
// array element below the length, which becomes null so the array keeps its length. A path that
// leads nowhere changes nothing. A single-component path only removes members of an object root.
void unset_path(JsonValue& doc, std::string_view path);

// The values a $push or $addToSet operand adds at `path` (`op` is "$push" or "$addToSet"): the
// elements of {"$each": [...]}, or the operand itself. Fails when "$each" is not an array, when
// another member stands beside "$each", or when an object without "$each" has a '$' key.
Result<std::vector<JsonValue>> apply_push_values(const JsonValue& operand, std::string_view path,
                                                 std::string_view op);

// Applies the members (path, 1 or -1) of a $pop object in order: 1 removes the last element,
// -1 the first. Fails on an operand other than the integer 1 or -1, or on a value that is
// neither an array nor null/missing.
Result<void> apply_pop(JsonValue& doc, const JsonObject& members);

// The elements of `array` that `filter` does not match, tested with each element itself as the
// document, in their order.
JsonValue::Array pull_matching(JsonValue::Array array, const Filter& filter);
// The elements of `array` not JSON-equal to `operand`, in their order.
JsonValue::Array pull_equal(JsonValue::Array array, const JsonValue& operand);

// The current UTC time as $currentDate writes it, e.g. "2024-05-01T12:30:45.123+00:00".
std::string current_date_string();
// The same text for a time given as nanoseconds since the Unix epoch: the fraction is left out
// when zero, else written with 3, 6 or 9 digits (whole milliseconds, microseconds, else).
std::string format_current_date(int64_t unix_nanos);

// ---- Pipeline-style updates ---------------------------------------------------------------

// Applies a pipeline-style update (an array of one-member stage objects) to `doc` in place
// (pipeline_update.cc). The stages: $set and its alias $addFields (every value computed against
// the document as the stage found it, then written through objects only, an array or scalar on
// the way becoming an object), $unset (a path or an array of paths, removed through objects
// only), $project (its own rules: keys are member names, true or a non-zero integer keeps a
// member, a string, object, null or array computes one), $replaceRoot {newRoot: expr} and
// $replaceWith expr (the result must be an object). "_id" is saved before the first stage and
// put back after every stage: in place when still present, appended when a stage removed it. An
// empty array changes nothing.
// Fails with InvalidQuery: "pipeline update must be an array", "each update pipeline stage must
// be a single-key object", "stage <name> is not allowed in an update pipeline", "<name> requires
// an object", "$unset requires a string or array of strings", "$unset paths must be strings",
// "$project requires an object", "$replaceRoot requires newRoot", "$replaceRoot newRoot must
// evaluate to a document", and "update pipeline stage <name> nests the document deeper than 127
// levels" for a stage after which the document could not be stored; an expression that does not
// parse (an unknown operator included) fails with its InvalidPipeline error. Every stage is read,
// and every expression parsed, before the first stage runs, so only the failures that depend on
// the document ("must evaluate to a document", the depth, the budget) leave earlier stages'
// changes in `doc`: callers apply it to a copy. With `budget` the stages run under it as an
// aggregation's do (ExprBudgetScope), and the document's size is charged to it while the stages
// grow it (released when this returns: the caller charges what it keeps); past it the update
// fails with the budget's InvalidQuery error.
Result<void> apply_pipeline_update(JsonValue& doc, const JsonValue& update,
                                   MemoryBudget* budget = nullptr);

// Whether `update` is a pipeline update apply_pipeline_update can run: fails with the first of
// its failures that does not depend on the document, as apply_pipeline_update would give it. For
// refusing a pipeline before any document is looked at.
Result<void> check_pipeline_update(const JsonValue& update);

// ---- Record update ------------------------------------------------------------------------

// What the record update reads from a collection's record store. get_bytes returns an owned
// copy of the document's current stored bytes (decompressed and decrypted), or nothing when the
// store holds no document with that id or it cannot be read. It is called concurrently.
class RecordBytesReader {
 public:
  virtual ~RecordBytesReader() = default;
  virtual std::optional<BinaryJson> get_bytes(uint64_t id) const = 0;
};

// Shared by all candidates of one request; read-only while they are updated. The referenced
// objects must outlive every update_record call made with it.
struct UpdateContext {
  const RecordBytesReader& store;
  const Filter& filter;
  // The request's update value is an array (a pipeline-style update).
  bool is_pipeline = false;
  const JsonValue& update;
  // The request's memory budget for a pipeline-style update (apply_pipeline_update), or none.
  MemoryBudget* budget = nullptr;
};

// One document the candidate scan selected: its id, the stored bytes the scan tested and, when
// the scan had to decode them, the decoded document.
struct UpdateCandidate {
  uint64_t id = 0;
  BinaryJson bytes;
  std::shared_ptr<const JsonValue> doc;
};

// What the collection is to write for one candidate.
struct UpdatedRecord {
  // The new stored bytes; empty when the update left the document equal to the old one.
  BinaryJson bytes;
  JsonValue doc;
  std::shared_ptr<const JsonValue> old_doc;
  uint64_t id = 0;

  bool unchanged() const { return bytes.empty(); }
};

// Computes the new version of one candidate. Returns nothing (skip) when the document is gone or
// changed since the scan and no longer matches the filter, or the updated record. Fails with the
// error of decoding, of the update, or of encoding; also with InvalidQuery "cannot modify '_id'"
// when the update would change, add or remove "_id". A failure changes nothing.
Result<std::optional<UpdatedRecord>> update_record(const UpdateContext& ctx,
                                                   UpdateCandidate candidate);

// The "_version" a changed document gets: one more than `doc`'s "_version" when that is a JSON
// number written as an optional '+' and decimal digits that fits in 64 unsigned bits (and one
// more still fits), else 1.
uint64_t next_document_version(const JsonValue& doc);

// Fails with InvalidQuery "cannot modify '_id'" when `after` has a different "_id" than
// `before` (JSON equality; present in one only counts as different). For every caller that
// applies updates to stored documents, since a document's "_id" must keep naming its record.
Result<void> check_id_unchanged(const JsonValue& before, const JsonValue& after);

}  // namespace talvo
