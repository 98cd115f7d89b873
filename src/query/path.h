// Dotted paths: reading and writing a member of a JsonValue by a name such as "address.city"
// or "items.2.price".
//
// A path splits at every '.' into components, with no escaping and no trimming: the empty path
// is the one component "", "a." is "a" and "", "a..b" is "a", "" and "b". On an object a
// component is a member key, byte for byte; on an array it is an index when it reads as an
// unsigned decimal (see parse_array_index). The functions are free functions over a JsonValue
// the caller owns; the readers borrow and copy nothing, and the usual rules for a JsonValue
// shared between threads apply (concurrent reads are safe, a write needs exclusive access).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "storage/document.h"
#include "util/json.h"

namespace talvo {

// The most elements one write may append to an array by padding (the gap index - length
// must stay below it). One update counts all its writes against the same limit.
inline constexpr uint64_t kMaxArrayPad = 1500000;

// The most components a path that writes may have: a write creates one level per component, and
// a document nests at most this deep (kMaxDocumentDepth).
inline constexpr size_t kMaxPathComponents = kMaxDocumentDepth;

// Whether `path` has more components than kMaxPathComponents; counts without splitting.
bool path_too_deep(std::string_view path);

// The message that refuses such a path (the path shortened when long).
std::string path_too_deep_message(std::string_view path);

// The array index of a path component: one or more ASCII digits, optionally after a single
// '+', leading zeros allowed, within u64 ("007" is 7, "+3" is 3). Anything else (a '-', other
// characters, a lone '+', the empty component, an overflow) gives nothing.
std::optional<uint64_t> parse_array_index(std::string_view component);

// What the empty path means to get_object_path.
enum class EmptyPath : uint8_t {
  // The empty path is the one component "": the member with the empty key (every caller but
  // the filter matcher).
  EmptyKey,
  // The empty path is the value itself, whatever its kind (the filter matcher, which is also
  // handed single array elements in place of documents).
  Self,
};

// Walks nested objects only: any non-object on the way (an array included) ends the walk with
// nothing. Returns the value reached, borrowed from `doc`, or nullptr.
const JsonValue* get_object_path(const JsonValue& doc, std::string_view path,
                                 EmptyPath empty = EmptyPath::EmptyKey);

// Walks objects by key and arrays by index. Returns the value reached, borrowed from `doc`, or
// nullptr for a missing member, an index out of range or malformed, or a scalar on the way.
const JsonValue* get_path(const JsonValue& doc, std::string_view path);
JsonValue* get_path(JsonValue& doc, std::string_view path);

// A copy of what get_path finds, or null when it finds nothing (so a missing member and a null
// member read alike).
JsonValue get_path_or_null(const JsonValue& doc, std::string_view path);

// Removes the member `path` names, walking nested objects only: each component but the last
// must name a member holding an object (an array on the way ends the walk; a numeric component
// is an ordinary member name), and the last names the member removed. The object's last member
// takes the removed member's position. Returns whether a member was removed.
bool remove_object_path(JsonValue& doc, std::string_view path);

// A path write's failure: the message text users see.
using PathResult = std::expected<void, std::string>;

// Writes `value` at `path`, taking ownership of it (moved into the document when written,
// dropped otherwise). Missing members on the way are created as empty objects and scalar
// object members on the way are replaced by empty objects in place; arrays are padded with
// nulls up to a written index. A write that cannot land (through a scalar array element or a
// scalar root, or a non-index component on an array) succeeds and writes nothing. Fails, before
// changing anything, for a path of more than kMaxPathComponents components; and when padding
// would reach kMaxArrayPad elements, with the message of pad_array_to_index; members created by
// earlier steps of the call then stay. `padded`, when given, carries the padding earlier writes
// of the same request did, and the limit holds for the sum.
PathResult set_path(JsonValue& doc, std::string_view path, JsonValue value,
                    uint64_t* padded = nullptr);

// Makes sure `array` has an element at `index`, appending nulls. Fails, leaving the array
// unchanged, when index - size() >= kMaxArrayPad, with "cannot write '<path>': index <index>
// would pad the array past 1500000 elements"; and, with `padded` (the padding done so far by
// the request), when the sum would reach kMaxArrayPad, with "cannot write '<path>': index
// <index> would pad arrays past 1500000 elements in one update". `path` is used only in the
// messages.
PathResult pad_array_to_index(JsonValue::Array& array, uint64_t index, std::string_view path,
                              uint64_t* padded = nullptr);

// The check of pad_array_to_index alone, for an array of `size` elements after `padded` elements
// of padding by the same request: nothing when writing at `index` may pad, else its message.
PathResult padding_allowed(uint64_t size, uint64_t index, std::string_view path,
                           uint64_t padded = 0);

}  // namespace talvo
