#include "storage/document.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "storage/document_form.h"
#include "util/float_text.h"
#include "util/utf8.h"

namespace talvo {

EngineError document_too_large(uint64_t bytes, uint64_t payload_limit, bool exact) {
  return IoError::with_message(
      IoError::Kind::InvalidInput,
      fmt::format("document too large: {}{} bytes, the limit is {} bytes", exact ? "" : "at least ",
                  bytes, payload_limit == 0 ? 0 : payload_limit - 1));
}

using stored_form::key_less;

namespace {

// Whether `n` bytes at `a` and `b` are equal. Member keys are short: a byte loop beats calling
// memcmp for them, and most keys of the right length already differ in the first byte.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

constexpr std::string_view kNotADocument =
    "payload is not a document \xE2\x80\x94 wrong encryption key, or a corrupt record";

// ---- Decoder ---------------------------------------------------------------------------

// Builds every value where it is kept: an element's constructor arguments go straight to the
// member or array slot that holds it (`build`), so no value is made first and moved after.
// Decoding is dominated by constructing the tree, so every saved move counts. After a fault
// the values built are placeholders and `fault_` says what went wrong.
class Decoder {
 public:
  StoredFault fault_ = StoredFault::None;

  // A whole document (the top-level container, `depth` 1).
  JsonValue container(std::string_view bytes, int depth) {
    JsonValue out;
    const auto make = [&](auto&&... a) { out = JsonValue(std::forward<decltype(a)>(a)...); };
    if (depth > kMaxDocumentDepth) return fail(StoredFault::TooDeep);
    StoredContainer c;
    if (StoredFault f = StoredContainer::open(bytes, c); f != StoredFault::None) return fail(f);
    if (c.kind() == StoredContainer::Kind::Scalar) {
      // Only a whole document uses the scalar form.
      if (depth != 1) return fail(StoredFault::MalformedContainer);
      auto cur = c.elements();
      StoredElement e;
      if (!cur.next(e)) return fail(cur.fault());
      if (cur.end_offset() != bytes.size()) return fail(StoredFault::MalformedContainer);
      build(e, depth, make);
    } else {
      opened(c, depth, make);
    }
    if (fault_ != StoredFault::None) return JsonValue();
    return out;
  }

  // Also the entry of decode_stored_element; `depth` is the level of the container holding `e`.
  JsonValue element(const StoredElement& e, int depth) {
    JsonValue out;
    build(e, depth, [&](auto&&... a) { out = JsonValue(std::forward<decltype(a)>(a)...); });
    if (fault_ != StoredFault::None) return JsonValue();
    return out;
  }

 private:
  JsonValue fail(StoredFault f) {
    fault_ = f;
    return JsonValue();
  }
  bool failed(StoredFault f) {
    fault_ = f;
    return false;
  }

  // Decodes `e` and calls `make` once with the arguments of its JsonValue constructor (none for
  // null). False on a fault (`make` may not have been called).
  template <class Make>
  bool build(const StoredElement& e, int depth, Make&& make) {
    switch (e.type) {
      case StoredType::Null:
        make();
        return true;
      case StoredType::False:
        make(false);
        return true;
      case StoredType::True:
        make(true);
        return true;
      case StoredType::String:
        if (!is_valid_utf8(e.data)) return failed(StoredFault::InvalidUtf8);
        make(e.data);
        return true;
      case StoredType::Number:
        return number(e.data, make);
      case StoredType::Container: {
        if (depth + 1 > kMaxDocumentDepth) return failed(StoredFault::TooDeep);
        StoredContainer c;
        if (StoredFault f = StoredContainer::open(e.data, c); f != StoredFault::None) {
          return failed(f);
        }
        // Only a whole document uses the scalar form.
        if (c.kind() == StoredContainer::Kind::Scalar) {
          return failed(StoredFault::MalformedContainer);
        }
        return opened(c, depth + 1, make);
      }
    }
    return failed(StoredFault::MalformedContainer);
  }

  // An opened array or object at `depth`, handed to `make` whole. (`array` and `object` are not
  // templates, so the element builders they pass down are the same few types at every depth.)
  template <class Make>
  bool opened(const StoredContainer& c, int depth, Make&& make) {
    if (c.kind() == StoredContainer::Kind::Object) {
      JsonObject obj;
      if (!object(c, depth, obj)) return false;
      make(std::move(obj));
      return true;
    }
    JsonValue::Array arr;
    if (!array(c, depth, arr)) return false;
    make(std::move(arr));
    return true;
  }

  bool array(const StoredContainer& c, int depth, JsonValue::Array& arr) {
    arr.reserve(c.size());
    auto cur = c.elements();
    StoredElement e;
    const auto put = [&](auto&&... a) { arr.emplace_back(std::forward<decltype(a)>(a)...); };
    while (cur.next(e)) {
      if (!build(e, depth, put)) return false;
    }
    if (!cur.done()) return failed(cur.fault());
    if (cur.end_offset() != c.bytes().size()) return failed(StoredFault::MalformedContainer);
    return true;
  }

  bool object(const StoredContainer& c, int depth, JsonObject& obj) {
    obj.reserve(c.size());
    auto cur = c.members();
    std::string_view key, greatest;
    StoredElement e;
    bool first = true;
    const auto put = [&](auto&&... a) {
      obj.emplace_back_unchecked(key, std::forward<decltype(a)>(a)...);
    };
    while (cur.next(key, e)) {
      if (!is_valid_utf8(key)) return failed(StoredFault::InvalidUtf8);
      // Well-formed objects come in strictly ascending key order, so a key above every earlier
      // one is new; any other key is looked up, so damaged bytes never give a JsonObject that
      // holds a key twice.
      if (first || key_less(greatest, key)) {
        greatest = key;
      } else if (obj.contains(key)) {
        return failed(StoredFault::DuplicateKey);
      }
      first = false;
      if (!build(e, depth, put)) return false;
    }
    if (!cur.done()) return failed(cur.fault());
    if (cur.end_offset() != c.bytes().size()) return failed(StoredFault::MalformedContainer);
    return true;
  }

  template <class Make>
  bool number(std::string_view data, Make&& make) {
    StoredNumber n;
    if (data.size() == 9 &&
        static_cast<uint8_t>(data[0]) == static_cast<uint8_t>(NumberTag::Float)) {
      // The floats of number-heavy documents (vectors, series) skip the general reader.
      n.tag = NumberTag::Float;
      n.f = std::bit_cast<double>(load_be<uint64_t>(data.data() + 1));
    } else if (StoredFault f = read_stored_number(data, n); f != StoredFault::None) {
      return failed(f);
    }
    char buf[kFloatTextMax];
    switch (n.tag) {
      // Integer texts go straight into the number's inline text, with no string between.
      case NumberTag::Zero:
        make(JsonNumber(std::string_view("0")));
        return true;
      case NumberTag::Signed: {
        auto r = std::to_chars(buf, buf + sizeof buf, n.i);
        make(JsonNumber(std::string_view(buf, r.ptr)));
        return true;
      }
      case NumberTag::Unsigned: {
        auto r = std::to_chars(buf, buf + sizeof buf, n.u);
        make(JsonNumber(std::string_view(buf, r.ptr)));
        return true;
      }
      default:
        // NaN and the infinities read back as null: JSON has no text for them. A finite float
        // stays a double; its text is written only if someone asks for it.
        if (!std::isfinite(n.f)) {
          make();
        } else {
          make(JsonNumber::kDouble, n.f);
        }
        return true;
    }
  }
};

// The decoder's checks without its values: whatever `Decoder` refuses, this refuses too.
// Well-formed objects have strictly ascending keys; an object whose keys are not is Undecided
// (the decoder then looks each such key up among the ones before it).
class Checker {
 public:
  enum class Answer : uint8_t { Yes, No, Undecided };

  Answer container(std::string_view bytes, int depth) {
    if (depth > kMaxDocumentDepth) return Answer::No;
    StoredContainer c;
    if (StoredContainer::open(bytes, c) != StoredFault::None) return Answer::No;
    StoredElement e;
    switch (c.kind()) {
      case StoredContainer::Kind::Object: {
        auto cur = c.members();
        std::string_view key, greatest;
        bool first = true;
        while (cur.next(key, e)) {
          if (!is_valid_utf8(key)) return Answer::No;
          if (!first && !key_less(greatest, key)) return Answer::Undecided;
          greatest = key;
          first = false;
          if (Answer a = element(e, depth); a != Answer::Yes) return a;
        }
        return cur.done() && cur.end_offset() == bytes.size() ? Answer::Yes : Answer::No;
      }
      case StoredContainer::Kind::Array: {
        auto cur = c.elements();
        while (cur.next(e)) {
          if (Answer a = element(e, depth); a != Answer::Yes) return a;
        }
        return cur.done() && cur.end_offset() == bytes.size() ? Answer::Yes : Answer::No;
      }
      case StoredContainer::Kind::Scalar: {
        if (depth != 1) return Answer::No;
        auto cur = c.elements();
        if (!cur.next(e) || cur.end_offset() != bytes.size()) return Answer::No;
        return element(e, depth);
      }
    }
    return Answer::No;
  }

 private:
  Answer element(const StoredElement& e, int depth) {
    switch (e.type) {
      case StoredType::Null:
      case StoredType::False:
      case StoredType::True:
        return Answer::Yes;
      case StoredType::String:
        return is_valid_utf8(e.data) ? Answer::Yes : Answer::No;
      case StoredType::Number: {
        StoredNumber n;
        return read_stored_number(e.data, n) == StoredFault::None ? Answer::Yes : Answer::No;
      }
      case StoredType::Container:
        return container(e.data, depth + 1);
    }
    return Answer::No;
  }
};

// 10^k as the nearest binary64 (infinity past the range), for the decimal scale.
double power_of_ten(unsigned k) {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (unsigned i = 0; i < t.size(); ++i) {
      std::string s = "1e" + std::to_string(i);
      double d = HUGE_VAL;
      std::from_chars(s.data(), s.data() + s.size(), d);  // leaves HUGE_VAL on overflow
      t[i] = d;
    }
    return t;
  }();
  return table[k];
}

// A big-endian two's complement integer of `n` bytes as the nearest binary64.
double twos_complement_to_double(const unsigned char* p, size_t n) {
  bool neg = (p[0] & 0x80) != 0;
  unsigned char mag[32];
  std::memcpy(mag, p, n);
  if (neg) {
    // Magnitude = -value: invert and add one.
    unsigned carry = 1;
    for (size_t k = n; k-- > 0;) {
      unsigned v = static_cast<unsigned char>(~mag[k]) + carry;
      mag[k] = static_cast<unsigned char>(v);
      carry = v >> 8;
    }
  }
  size_t first = 0;
  while (first < n && mag[first] == 0) ++first;
  if (first == n) return 0.0;
  // Take the top 64 bits with a sticky bit for everything below, so the one rounding of the
  // uint64 -> double conversion is the correct one.
  const size_t bytes = n - first;
  uint64_t top = 0;
  size_t used = std::min<size_t>(bytes, 8);
  for (size_t k = 0; k < used; ++k) top = (top << 8) | mag[first + k];
  bool sticky = false;
  for (size_t k = first + used; k < n; ++k) sticky |= mag[k] != 0;
  int shift = static_cast<int>(8 * (bytes - used));
  if (shift > 0) {
    int lead = std::countl_zero(top);
    if (lead > 0) {
      // Pull bits up from the next byte so `top` is full (keeps 64 significant bits).
      size_t next = first + used;
      unsigned char nb = next < n ? mag[next] : 0;
      top = (top << lead) | (static_cast<uint64_t>(nb) >> (8 - lead));
      shift -= lead;
      unsigned char rest = static_cast<unsigned char>(nb << lead);
      sticky = rest != 0;
      for (size_t k = next + 1; k < n; ++k) sticky |= mag[k] != 0;
    }
    if (sticky) top |= 1;
  }
  double d = std::ldexp(static_cast<double>(top), shift);
  return neg ? -d : d;
}

}  // namespace

// ---- Public face -----------------------------------------------------------------------

std::string_view stored_fault_text(StoredFault f) {
  switch (f) {
    case StoredFault::None:
      return "no fault";
    case StoredFault::EndOfInput:
      return "end of input";
    case StoredFault::MalformedContainer:
      return "malformed container";
    case StoredFault::MalformedNumber:
      return "malformed number";
    case StoredFault::UnexpectedType:
      return "unexpected type";
    case StoredFault::DataOutOfBounds:
      return "element data runs past the end of its container";
    case StoredFault::InvalidUtf8:
      return "invalid UTF-8 in a stored string";
    case StoredFault::DuplicateKey:
      return "duplicate key in a stored object";
    case StoredFault::TooDeep:
      return "containers nested too deep";
  }
  return "unknown fault";
}

StoredFault read_stored_number(std::string_view data, StoredNumber& out) {
  if (data.empty()) return StoredFault::MalformedNumber;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  out = StoredNumber{};
  switch (p[0]) {
    case 0x00:
    case 0x10:
    case 0x20:
    case 0x30:
      if (n != 1) return StoredFault::MalformedNumber;
      out.tag = static_cast<NumberTag>(p[0]);
      if (p[0] == 0x10) out.f = std::numeric_limits<double>::quiet_NaN();
      if (p[0] == 0x20) out.f = HUGE_VAL;
      if (p[0] == 0x30) out.f = -HUGE_VAL;
      return StoredFault::None;
    case 0x40:
      out.tag = NumberTag::Signed;
      switch (n) {
        case 2:
          out.i = static_cast<int8_t>(p[1]);
          break;
        case 3:
          out.i = static_cast<int16_t>(load_be<uint16_t>(p + 1));
          break;
        case 5:
          out.i = static_cast<int32_t>(load_be<uint32_t>(p + 1));
          break;
        case 9:
          out.i = static_cast<int64_t>(load_be<uint64_t>(p + 1));
          break;
        default:
          return StoredFault::MalformedNumber;
      }
      out.f = static_cast<double>(out.i);
      return StoredFault::None;
    case 0x50:
      out.tag = NumberTag::Unsigned;
      switch (n) {
        case 2:
          out.u = p[1];
          break;
        case 3:
          out.u = load_be<uint16_t>(p + 1);
          break;
        case 5:
          out.u = load_be<uint32_t>(p + 1);
          break;
        case 9:
          out.u = load_be<uint64_t>(p + 1);
          break;
        default:
          return StoredFault::MalformedNumber;
      }
      out.f = static_cast<double>(out.u);
      return StoredFault::None;
    case 0x60:
      if (n != 9) return StoredFault::MalformedNumber;
      out.tag = NumberTag::Float;
      out.f = std::bit_cast<double>(load_be<uint64_t>(p + 1));
      return StoredFault::None;
    case 0x70: {
      size_t value_len;
      switch (n) {
        case 10:
          value_len = 8;
          break;
        case 18:
        case 19:
          value_len = 16;
          break;
        case 34:
        case 35:
          value_len = 32;
          break;
        default:
          return StoredFault::MalformedNumber;
      }
      out.tag = NumberTag::Decimal;
      // The scale is the last byte; a 19- or 35-byte form has one ignored byte before it.
      unsigned scale = p[n - 1];
      out.f = twos_complement_to_double(p + 1, value_len) / power_of_ten(scale);
      return StoredFault::None;
    }
    default:
      return StoredFault::MalformedNumber;
  }
}

StoredFault StoredContainer::open(std::string_view bytes, StoredContainer& out) {
  if (bytes.size() < 4) return StoredFault::EndOfInput;
  const uint32_t header = load_be<uint32_t>(bytes.data());
  const uint32_t count = header & kStoredCountMask;
  uint64_t entries;
  switch (header & kStoredKindMask) {
    case kStoredArray:
      out.kind_ = Kind::Array;
      entries = count;
      break;
    case kStoredObject:
      out.kind_ = Kind::Object;
      entries = 2ull * count;
      break;
    case kStoredScalar:
      if (count != 0) return StoredFault::MalformedContainer;
      out.kind_ = Kind::Scalar;
      entries = 1;
      break;
    default:
      return StoredFault::MalformedContainer;
  }
  const uint64_t data_start = 4 + 4 * entries;
  if (data_start > bytes.size()) return StoredFault::EndOfInput;
  out.bytes_ = bytes;
  out.count_ = out.kind_ == Kind::Scalar ? 1 : count;
  out.data_start_ = static_cast<size_t>(data_start);
  return StoredFault::None;
}

StoredContainer::KeyCheck StoredContainer::check_keys() const {
  // Entry words two at a time: their type bits are tested together and their lengths summed.
  constexpr uint64_t kTypes = (7ull << 60) | (7ull << 28);
  constexpr uint64_t kStrings = (static_cast<uint64_t>(StoredType::String) << 60) |
                                (static_cast<uint64_t>(StoredType::String) << 28);
  const char* entries = bytes_.data() + 4;
  const uint32_t n = count_;
  uint64_t not_string = 0;
  uint64_t keys = 0;
  uint32_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const uint64_t pair = load_be<uint64_t>(entries + 4 * static_cast<size_t>(i));
    not_string |= (pair & kTypes) ^ kStrings;
    keys += ((pair >> 32) & kStoredLengthMask) + (pair & kStoredLengthMask);
  }
  if (i < n) {
    const uint32_t e = load_be<uint32_t>(entries + 4 * static_cast<size_t>(i));
    not_string |= ((e >> 28) & 7) ^ static_cast<uint32_t>(StoredType::String);
    keys += e & kStoredLengthMask;
  }
  KeyCheck out;
  if (not_string != 0)
    out.fault = StoredFault::UnexpectedType;
  else if (keys > bytes_.size() - data_start_)
    out.fault = StoredFault::DataOutOfBounds;
  else
    out.values_start = data_start_ + static_cast<size_t>(keys);
  return out;
}

StoredContainer::MemberCursor StoredContainer::members() const {
  MemberCursor c;
  c.c_ = this;
  c.key_off_ = data_start_;
  const KeyCheck keys = check_keys();
  c.fault_ = keys.fault;
  c.n_ = keys.fault == StoredFault::None ? count_ : 0;
  c.value_off_ = keys.values_start;
  return c;
}

StoredFault StoredContainer::find(std::string_view key, StoredElement& out, bool& found) const {
  return find(key, check_keys(), out, found);
}

StoredFault StoredContainer::find(std::string_view key, const KeyCheck& keys, StoredElement& out,
                                  bool& found) const {
  // The walk of members() without its cursor: each member's value entry is checked before its
  // key is compared, so the answer (and the fault) is the one that walk gives.
  found = false;
  if (keys.fault != StoredFault::None) return keys.fault;
  const uint32_t n = count_;
  const char* base = bytes_.data();
  const char* key_entries = base + 4;
  const char* value_entries = key_entries + 4 * static_cast<size_t>(n);
  const size_t size = bytes_.size();
  size_t key_off = data_start_;
  size_t value_off = keys.values_start;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t key_len =
        load_be<uint32_t>(key_entries + 4 * static_cast<size_t>(i)) & kStoredLengthMask;
    const uint32_t ve = load_be<uint32_t>(value_entries + 4 * static_cast<size_t>(i));
    const uint32_t type = (ve >> 28) & 7;  // bit 31 is ignored
    const size_t value_len = ve & kStoredLengthMask;
    if (type > 5) return StoredFault::MalformedContainer;
    if (value_len > size - value_off) return StoredFault::DataOutOfBounds;
    if (key_len == key.size() && same_bytes(base + key_off, key.data(), key_len)) {
      out.type = static_cast<StoredType>(type);
      out.data = std::string_view(base + value_off, value_len);
      found = true;
      return StoredFault::None;
    }
    key_off += key_len;
    value_off += value_len;
  }
  return StoredFault::None;
}

Result<JsonValue> decode_stored_element(const StoredElement& element) {
  Decoder dec;
  JsonValue out = dec.element(element, 1);
  if (dec.fault_ != StoredFault::None)
    return fail(EngineError::Codec{std::string(stored_fault_text(dec.fault_))});
  return out;
}

namespace {

bool is_legacy_text(std::string_view bytes) {
  return !bytes.empty() && (bytes[0] == '{' || bytes[0] == '[');
}

// The first look at binary bytes: too short, or a header no document has.
bool looks_like_binary_document(std::string_view bytes) {
  if (bytes.size() < 4) return false;
  const uint32_t header = load_be<uint32_t>(bytes.data());
  const uint32_t kind = header & kStoredKindMask;
  const uint64_t c = header & 0x00FFFFFFu;
  return (kind == kStoredArray || kind == kStoredObject || kind == kStoredScalar) &&
         bytes.size() >= 4 + 4 * c;
}

}  // namespace

bool document_decodes(std::string_view bytes) {
  if (bytes.empty()) return false;
  if (is_legacy_text(bytes)) return decode_document(bytes).has_value();
  if (!looks_like_binary_document(bytes)) return false;
  switch (Checker().container(bytes, 1)) {
    case Checker::Answer::Yes:
      return true;
    case Checker::Answer::No:
      return false;
    case Checker::Answer::Undecided:
      break;
  }
  return decode_document(bytes).has_value();
}

Result<JsonValue> decode_document(std::string_view bytes) {
  if (bytes.empty()) return fail(EngineError::Codec{"empty payload"});
  if (is_legacy_text(bytes)) {
    // A legacy document stored as JSON text.
    auto r = parse_json_raw(bytes);
    if (!r) return fail(EngineError::Codec{r.error().display()});
    return std::move(*r);
  }
  if (!looks_like_binary_document(bytes)) {
    return fail(EngineError::Codec{std::string(kNotADocument)});
  }
  Decoder dec;
  JsonValue out = dec.container(bytes, 1);
  if (dec.fault_ != StoredFault::None)
    return fail(EngineError::Codec{std::string(stored_fault_text(dec.fault_))});
  return out;
}

}  // namespace talvo
