// The stored document form: `encode_document` and `decode_document` turn a JsonValue into the
// compact binary form kept in record files and log records, and back.
//
// The binary form (every integer big-endian) is one container: a 4-byte header (kind in bits
// 31-29: 100 array, 010 object, 001 scalar; element count in bits 28-0), one 4-byte entry word
// per element (type in bits 30-28, data length in bits 27-0), then the elements' data back to
// back. An object stores all key entries, then all value entries, then the keys, then the values,
// members in ascending order of key bytes. A top-level value that is not a container uses the
// scalar form: header 0x20000000 and one entry. Numbers are a tag byte and a big-endian value.
//
// Reading back normalises a document: object members come back in key-byte order and numbers
// are re-rendered from their stored kind. `normalise` produces the same result without the
// round trip, for values that must look as if they had been stored.
//
// Besides the codec, this header offers a zero-copy reader (`StoredContainer`, `StoredElement`,
// `read_stored_number`) over the binary form, so callers such as the raw-bytes filter can walk a
// stored document without decoding it. Every function here is stateless and may run on any number
// of threads at once; views borrow the caller's bytes and must not outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "util/bytes.h"
#include "util/json.h"

namespace talvo {

// Stored document bytes.
using BinaryJson = std::string;

// ---- Codec -----------------------------------------------------------------------------

// Encodes `doc` into the binary form. Fails with EngineError::Codec when a string is not valid
// UTF-8, a number text is not a JSON number, an object holds a key twice, containers nest deeper
// than 127 levels, an element's data reaches 2^28 bytes or a container 2^29 elements.
Result<BinaryJson> encode_document(const JsonValue& doc);

// What a record file says of a payload of 2^24 bytes or more.
inline constexpr std::string_view kRecordLimitMessage =
    "record exceeds packed offset-index limits (1 TiB file offset / 16 MiB document)";

// The refusal of a document whose stored record takes `bytes` bytes where records must stay
// below `payload_limit` bytes: an `EngineError::Io` of kind invalid input, "document too large: N
// bytes, the limit is L bytes" (L = payload_limit - 1; "at least N bytes" when not `exact`, for
// an encoding that stopped at the limit). The document is the caller's mistake, not damage.
EngineError document_too_large(uint64_t bytes, uint64_t payload_limit, bool exact = true);

// `encode_document` for a document that must fit in `max_bytes`: the encoding stops as soon as
// the output reaches that size, which then fails with document_too_large. Other failures are
// those of `encode_document`.
Result<BinaryJson> encode_document(const JsonValue& doc, size_t max_bytes);

// Reads JSON text straight into the stored form, without building a value tree: the bytes
// `encode_document` gives for the value `parse_json(text)` reads, with each member of `set`
// given to the top-level object as `JsonObject::set` gives it (replacing a member of that key,
// else added). Fails with the reader's error for text it refuses, `NotAnObject` when `set` is not
// empty and the text holds no object, else with `encode_document`'s error. With `normalised`
// the bytes and errors are those of `normalise_and_encode` instead (the two differ only in an
// infinite number, which normalising makes null). Texts the direct reading cannot settle
// (errors, keys given twice, limits of the form) go through the tree, so bytes and errors are
// exactly those of the tree path.
Result<BinaryJson> encode_json_text(std::string_view text,
                                    std::span<const JsonObject::Member> set = {},
                                    bool normalised = false);

// Decodes stored bytes: the binary form, or a legacy document kept as JSON text (first byte '{'
// or '['). Never reads outside `bytes`; memory use stays proportional to the input. Fails with
// EngineError::Codec on empty, damaged or foreign input.
Result<JsonValue> decode_document(std::string_view bytes);

// Whether `decode_document(bytes)` succeeds, decided without building the value: the binary form
// is checked in place and allocates nothing (legacy JSON text, and objects whose keys are out of
// order, are decoded to decide). For walks that read a few members of every document yet must
// leave out exactly the documents that do not decode.
bool document_decodes(std::string_view bytes);

// The value `decode_document(encode_document(doc))` gives, computed in place: members of every
// object sorted by key bytes, numbers re-rendered from the kind the encoder would store (an
// infinite float becomes null). Fails exactly when `encode_document` would, with the same error
// kind. On failure `doc` is left valid but partly normalised.
Result<void> normalise(JsonValue& doc);

// `normalise` and then `encode_document` of the result, which skips the checks the first made.
Result<BinaryJson> normalise_and_encode(JsonValue& doc);

// The stored text of a number: what `decode_document` gives for `text` after encoding. Nothing
// when `text` is not a JSON number text; a null JsonValue for an infinite float.
std::optional<JsonValue> normalise_number(std::string_view text);

// Fails with a JSON error naming the first number of `value` (depth first, in member and element
// order) whose magnitude is beyond the double range ("number 1e400 is out of range: ..."): the
// stored form would keep it as an infinity, which reads back as null. A number that rounds to a
// double, or underflows to zero, passes. For what a command takes in, where such a number is a
// mistake to refuse rather than a value to keep; stored documents are never checked.
Result<void> check_numbers_in_range(const JsonValue& value);

// ---- Raw reader over the binary form ---------------------------------------------------

// Deepest container nesting the codec accepts (the top-level container is level 1), the same
// bound as the JSON reader, so everything the reader accepts can be stored and read back.
inline constexpr int kMaxDocumentDepth = 127;

inline constexpr uint32_t kStoredKindMask = 0xE0000000u;
inline constexpr uint32_t kStoredArray = 0x80000000u;
inline constexpr uint32_t kStoredObject = 0x40000000u;
inline constexpr uint32_t kStoredScalar = 0x20000000u;
inline constexpr uint32_t kStoredCountMask = 0x1FFFFFFFu;
inline constexpr uint32_t kStoredLengthMask = 0x0FFFFFFFu;
// Limits of the form: an element's data stays below 2^28 bytes, a container below 2^29 elements.
inline constexpr uint64_t kMaxStoredElementBytes = (1ull << 28) - 1;
inline constexpr uint64_t kMaxStoredElements = (1ull << 29) - 1;

// Element type of an entry word (bits 30-28). Types 6 and 7 are never written.
enum class StoredType : uint8_t {
  Null = 0,
  String = 1,
  Number = 2,
  False = 3,
  True = 4,
  Container = 5
};

// First byte of a number's data.
enum class NumberTag : uint8_t {
  Zero = 0x00,
  NaN = 0x10,
  PosInf = 0x20,
  NegInf = 0x30,
  Signed = 0x40,
  Unsigned = 0x50,
  Float = 0x60,
  Decimal = 0x70,
};

// Why stored bytes could not be read. `stored_fault_text` gives the Codec message of each.
enum class StoredFault : uint8_t {
  None,
  EndOfInput,          // a header or entry word lies beyond the end of the input
  MalformedContainer,  // unknown nested kind, entry type 6 or 7, bytes left over
  MalformedNumber,     // unknown tag, or a length that does not suit the tag
  UnexpectedType,      // an object key whose entry is not a string
  DataOutOfBounds,     // an element's data runs past the end of its container
  InvalidUtf8,         // a key or string that is not valid UTF-8
  DuplicateKey,        // an object holding one key twice
  TooDeep,             // containers nested deeper than kMaxDocumentDepth
};
std::string_view stored_fault_text(StoredFault f);

// One element of a stored container: its type and its data bytes (for a container, the nested
// container's complete bytes; empty for null, false and true).
struct StoredElement {
  StoredType type = StoredType::Null;
  std::string_view data;
};

// A stored number read from its data.
struct StoredNumber {
  NumberTag tag = NumberTag::Zero;
  int64_t i = 0;   // Signed
  uint64_t u = 0;  // Unsigned
  double f = 0.0;  // Float, Decimal (converted); NaN and the infinities for those tags
};

// Reads a number element's data (tag and value). Returns MalformedNumber for an empty input, an
// unknown tag, or a length that does not suit the tag; None otherwise.
StoredFault read_stored_number(std::string_view data, StoredNumber& out);

// Decodes one element of a top-level stored container (a member's value or an array element) by
// the rules of decode_document, so a reader of single members sees exactly what the whole
// document decodes to. Fails with EngineError::Codec when the element's bytes are damaged.
Result<JsonValue> decode_stored_element(const StoredElement& element);

// A view of one stored container whose header and entry words are known to lie within its bytes.
// The elements themselves are checked as they are walked.
class StoredContainer {
 public:
  enum class Kind : uint8_t { Array, Object, Scalar };

  StoredContainer() = default;

  // Opens the container that `bytes` holds exactly (a whole document, or a nested container's
  // element data). Returns EndOfInput when the header or an entry word lies past the end, and
  // MalformedContainer for an unknown kind or a scalar header with a count.
  static StoredFault open(std::string_view bytes, StoredContainer& out);

  Kind kind() const { return kind_; }
  // Elements of an array, members of an object, 1 for the scalar form.
  uint32_t size() const { return count_; }
  std::string_view bytes() const { return bytes_; }

  // Walks the elements of an array (or the one element of the scalar form) in stored order.
  class ElementCursor {
   public:
    // The next element; false at the end or on a fault (then fault() says which).
    bool next(StoredElement& out) {
      if (i_ == n_) return false;
      uint32_t e = load_be<uint32_t>(c_->bytes_.data() + 4 + 4 * static_cast<size_t>(i_));
      if (!StoredContainer::element_at(c_->bytes_, e, off_, out, fault_)) return false;
      ++i_;
      return true;
    }
    StoredFault fault() const { return fault_; }
    // True once every element was walked without a fault.
    bool done() const { return i_ == n_ && fault_ == StoredFault::None; }
    // Offset just past the last element's data walked so far.
    size_t end_offset() const { return off_; }

   private:
    friend class StoredContainer;
    const StoredContainer* c_ = nullptr;
    uint32_t i_ = 0, n_ = 0;
    size_t off_ = 0;
    StoredFault fault_ = StoredFault::None;
  };

  // Walks the members of an object in stored order (ascending key bytes when well formed). Keys
  // are checked to be strings within bounds; their UTF-8 is not checked here.
  class MemberCursor {
   public:
    bool next(std::string_view& key, StoredElement& value) {
      if (i_ == n_) return false;
      const char* entries = c_->bytes_.data() + 4;
      uint32_t ke = load_be<uint32_t>(entries + 4 * static_cast<size_t>(i_));
      uint32_t ve = load_be<uint32_t>(entries + 4 * (static_cast<size_t>(n_) + i_));
      size_t klen = ke & kStoredLengthMask;
      key = c_->bytes_.substr(key_off_, klen);
      key_off_ += klen;
      if (!StoredContainer::element_at(c_->bytes_, ve, value_off_, value, fault_)) return false;
      ++i_;
      return true;
    }
    StoredFault fault() const { return fault_; }
    bool done() const { return i_ == n_ && fault_ == StoredFault::None; }
    size_t end_offset() const { return value_off_; }

   private:
    friend class StoredContainer;
    const StoredContainer* c_ = nullptr;
    uint32_t i_ = 0, n_ = 0;
    size_t key_off_ = 0, value_off_ = 0;
    StoredFault fault_ = StoredFault::None;
  };

  // Precondition: kind() is Array or Scalar.
  ElementCursor elements() const {
    ElementCursor c;
    c.c_ = this;
    c.n_ = count_;
    c.off_ = data_start_;
    return c;
  }

  // Precondition: kind() is Object. Sums the key lengths first, so a key entry that is not a
  // string (UnexpectedType) or keys running past the end (DataOutOfBounds) fail here.
  MemberCursor members() const;

  // What members() checks of an object's key entries: every one a string, and the keys within
  // the bytes. `values_start` is the offset just past the keys, where the values start.
  struct KeyCheck {
    StoredFault fault = StoredFault::None;
    size_t values_start = 0;
  };
  // Precondition: kind() is Object.
  KeyCheck check_keys() const;

  // Looks a member up by key with a walk in stored order. Returns None with `found` set or
  // cleared, or the fault met on the way. Precondition: kind() is Object.
  StoredFault find(std::string_view key, StoredElement& out, bool& found) const;
  // The same for an object whose keys were checked once (`keys` is what check_keys() gave), so
  // that many lookups in one object check them once.
  StoredFault find(std::string_view key, const KeyCheck& keys, StoredElement& out,
                   bool& found) const;

 private:
  // Reads the element that entry `e` describes at `off`, advancing `off`; false on a fault.
  static bool element_at(std::string_view bytes, uint32_t e, size_t& off, StoredElement& out,
                         StoredFault& fault) {
    uint32_t type = (e >> 28) & 7;  // bit 31 is ignored
    size_t len = e & kStoredLengthMask;
    if (type > 5) {
      fault = StoredFault::MalformedContainer;
      return false;
    }
    if (len > bytes.size() - off) {
      fault = StoredFault::DataOutOfBounds;
      return false;
    }
    out.type = static_cast<StoredType>(type);
    out.data = bytes.substr(off, len);
    off += len;
    return true;
  }

  std::string_view bytes_;
  Kind kind_ = Kind::Array;
  uint32_t count_ = 0;
  size_t data_start_ = 0;
};

}  // namespace talvo
