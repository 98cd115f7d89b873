#include "storage/document.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "util/float_text.h"
#include "util/utf8.h"

namespace talvo {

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

// Byte order of keys; keys are short and mostly differ in their first byte, so this beats a
// library compare call.
inline bool key_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What the encoder stores for a number text.
struct NumberClass {
  NumberTag tag = NumberTag::Zero;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0.0;
};

// Reads a float text the way the encoder stores it: nearest binary64, ties to even; beyond the
// range infinity of the text's sign, below the smallest subnormal zero of its sign.
// `int_begin` .. `int_end` is the integer part, `frac_begin` .. `frac_end` the fraction digits
// (empty when absent) and `exp` the exponent's value (clamped).
double read_float(std::string_view t, bool neg, size_t int_begin, size_t int_end, size_t frac_begin,
                  size_t frac_end, int64_t exp) {
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc()) return d;
  // Out of range: the decimal exponent of the first non-zero digit tells overflow from
  // underflow (both are far from 10^0, so its sign decides).
  int64_t lead = 0;
  bool found = false;
  for (size_t k = int_begin; k < int_end; ++k) {
    if (t[k] != '0') {
      lead = static_cast<int64_t>(int_end - k) - 1;
      found = true;
      break;
    }
  }
  if (!found) {
    for (size_t k = frac_begin; k < frac_end; ++k) {
      if (t[k] != '0') {
        lead = -static_cast<int64_t>(k - frac_begin) - 1;
        found = true;
        break;
      }
    }
  }
  double mag = (found && lead + exp >= 0) ? HUGE_VAL : 0.0;
  return neg ? -mag : mag;
}

// Classifies a number text; false when it is not a JSON number text.
bool classify_number(std::string_view t, NumberClass& out) {
  const size_t n = t.size();
  size_t i = 0;
  bool neg = false;
  if (i < n && t[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= n || !is_digit(t[i])) return false;
  const size_t int_begin = i;
  if (t[i] == '0') {
    ++i;
    if (i < n && is_digit(t[i])) return false;
  } else {
    while (i < n && is_digit(t[i])) ++i;
  }
  const size_t int_end = i;
  bool integral = true;
  size_t frac_begin = i, frac_end = i;
  int64_t exp = 0;
  if (i < n && t[i] == '.') {
    integral = false;
    ++i;
    frac_begin = i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
    frac_end = i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    integral = false;
    ++i;
    bool eneg = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) {
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (eneg) exp = -exp;
  }
  if (i != n) return false;

  if (integral && int_end - int_begin <= 20) {
    uint64_t v = 0;
    bool fits = true;
    for (size_t k = int_begin; k < int_end; ++k) {
      uint64_t d = static_cast<uint64_t>(t[k] - '0');
      if (v > (UINT64_MAX - d) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + d;
    }
    if (fits) {
      if (v == 0) {
        out.tag = NumberTag::Zero;
        return true;
      }
      if (!neg) {
        out.tag = NumberTag::Unsigned;
        out.u = v;
        return true;
      }
      if (v <= (1ull << 63)) {
        out.tag = NumberTag::Signed;
        out.i = static_cast<int64_t>(0 - v);  // two's complement wrap gives INT64_MIN for 2^63
        return true;
      }
    }
  }
  double d = read_float(t, neg, int_begin, int_end, frac_begin, frac_end, exp);
  if (std::isinf(d)) {
    out.tag = d > 0 ? NumberTag::PosInf : NumberTag::NegInf;
  } else {
    out.tag = NumberTag::Float;
    out.f = d;
  }
  return true;
}

// Writes the stored data of a classified number (its tag, then the narrowest big-endian value
// that holds it) to `buf` and returns its length (1 to 9).
size_t number_data(const NumberClass& c, char* buf) {
  buf[0] = static_cast<char>(c.tag);
  switch (c.tag) {
    case NumberTag::Signed:
      if (c.i >= INT8_MIN && c.i <= INT8_MAX) {
        buf[1] = static_cast<char>(static_cast<int8_t>(c.i));
        return 2;
      }
      if (c.i >= INT16_MIN && c.i <= INT16_MAX) {
        store_be<uint16_t>(buf + 1, static_cast<uint16_t>(c.i));
        return 3;
      }
      if (c.i >= INT32_MIN && c.i <= INT32_MAX) {
        store_be<uint32_t>(buf + 1, static_cast<uint32_t>(c.i));
        return 5;
      }
      store_be<uint64_t>(buf + 1, static_cast<uint64_t>(c.i));
      return 9;
    case NumberTag::Unsigned:
      if (c.u <= UINT8_MAX) {
        buf[1] = static_cast<char>(c.u);
        return 2;
      }
      if (c.u <= UINT16_MAX) {
        store_be<uint16_t>(buf + 1, static_cast<uint16_t>(c.u));
        return 3;
      }
      if (c.u <= UINT32_MAX) {
        store_be<uint32_t>(buf + 1, static_cast<uint32_t>(c.u));
        return 5;
      }
      store_be<uint64_t>(buf + 1, c.u);
      return 9;
    case NumberTag::Float:
      store_be<uint64_t>(buf + 1, std::bit_cast<uint64_t>(c.f));
      return 9;
    default:  // zero and the infinities: the tag alone
      return 1;
  }
}

// ---- Encoder ---------------------------------------------------------------------------

class Encoder {
 public:
  // `normalised`: the value went through `normalise` just before, so its texts are valid UTF-8
  // and its members sorted with no key twice; those checks are skipped.
  // `expected`: the output's size when known (normalising computes it), so the output is
  // allocated once at its size; otherwise room for a typical document.
  explicit Encoder(std::string& out, size_t limit = SIZE_MAX, bool normalised = false,
                   size_t expected = 0)
      : out_(out), limit_(limit), normalised_(normalised) {
    // Growing copies what was written so far.
    out_.resize(std::max<size_t>(out_.capacity(), expected != 0 ? expected : 512));
  }

  // Cuts the output to what was written.
  void finish() { out_.resize(pos_); }

  // Writes the whole document; false on a fault (see fault_).
  bool document(const JsonValue& v) {
    if (v.is_array() || v.is_object()) return container(v, 1);
    append_u32(kStoredScalar);
    size_t entry = pos_;
    append_u32(0);
    return element(v, 1, entry);
  }

  enum class Fault : uint8_t { None, BadText, DuplicateKey, TooLarge, TooMany, OverLimit };
  Fault fault_ = Fault::None;
  std::string duplicate_;

 private:
  // Output goes through a cursor over a pre-sized string: std::string appends check and grow on
  // every call, which showed up as a large share of encoding time.
  char* reserve(size_t n) {
    if (out_.size() - pos_ < n) out_.resize(std::max(out_.size() * 2, pos_ + n));
    char* p = out_.data() + pos_;
    pos_ += n;
    return p;
  }
  void append_bytes(const char* p, size_t n) {
    if (n != 0) std::memcpy(reserve(n), p, n);
  }
  void append_u32(uint32_t v) { store_be<uint32_t>(reserve(4), v); }

  bool fail(Fault f) {
    fault_ = f;
    return false;
  }

  // Writes the data of `v` and fills its entry word at `entry`. `depth` is the depth of the
  // container holding `v`.
  bool element(const JsonValue& v, int depth, size_t entry) {
    // A caller's size limit stops the encoding as soon as the output reaches it.
    if (pos_ >= limit_) return fail(Fault::OverLimit);
    uint32_t type;
    const size_t start = pos_;
    switch (v.kind()) {
      case JsonValue::Kind::Null:
        type = 0;
        break;
      case JsonValue::Kind::Bool:
        type = v.as_bool() ? 4 : 3;
        break;
      case JsonValue::Kind::String: {
        const std::string& s = v.as_string();
        if (s.size() > kMaxStoredElementBytes) return fail(Fault::TooLarge);
        if (s.size() >= limit_ - pos_) return fail(Fault::OverLimit);
        if (!normalised_ && !is_valid_utf8(s)) return fail(Fault::BadText);
        append_bytes(s.data(), s.size());
        type = 1;
        break;
      }
      case JsonValue::Kind::Number:
        if (!number(v.number_text())) return fail(Fault::BadText);
        type = 2;
        break;
      case JsonValue::Kind::Array:
      case JsonValue::Kind::Object:
        if (!container(v, depth + 1)) return false;
        type = 5;
        break;
      default:
        return fail(Fault::BadText);
    }
    const size_t len = pos_ - start;
    if (len > kMaxStoredElementBytes) return fail(Fault::TooLarge);
    store_be<uint32_t>(out_.data() + entry, (type << 28) | static_cast<uint32_t>(len));
    return true;
  }

  bool number(std::string_view text) {
    NumberClass c;
    if (!classify_number(text, c)) return false;
    char buf[9];
    append_bytes(buf, number_data(c, buf));
    return true;
  }

  bool container(const JsonValue& v, int depth) {
    if (depth > kMaxDocumentDepth) return fail(Fault::BadText);
    if (const auto* a = v.if_array()) {
      const size_t n = a->size();
      if (n > kMaxStoredElements) return fail(Fault::TooMany);
      if (4 * n >= limit_ - pos_) return fail(Fault::OverLimit);
      append_u32(kStoredArray | static_cast<uint32_t>(n));
      const size_t entries = pos_;
      reserve(4 * n);
      for (size_t i = 0; i < n; ++i)
        if (!element((*a)[i], depth, entries + 4 * i)) return false;
      return true;
    }
    const JsonObject& o = v.as_object();
    const size_t n = o.size();
    if (n > kMaxStoredElements) return fail(Fault::TooMany);
    if (8 * n >= limit_ - pos_) return fail(Fault::OverLimit);
    append_u32(kStoredObject | static_cast<uint32_t>(n));
    const size_t entries = pos_;
    reserve(8 * n);

    if (normalised_) {  // members already in key order
      for (size_t i = 0; i < n; ++i) {
        const std::string& k = o.at_index(i).first;
        if (k.size() > kMaxStoredElementBytes) return fail(Fault::TooLarge);
        append_bytes(k.data(), k.size());
        store_be<uint32_t>(out_.data() + entries + 4 * i,
                           (1u << 28) | static_cast<uint32_t>(k.size()));
      }
      for (size_t i = 0; i < n; ++i)
        if (!element(o.at_index(i).second, depth, entries + 4 * (n + i))) return false;
      return true;
    }
    // Member order by key bytes. The scratch stack is shared by all levels: this level's
    // segment stays below the segments of the levels it calls.
    const size_t base = order_.size();
    for (const auto& m : o) order_.push_back(&m);
    auto begin = order_.begin() + static_cast<std::ptrdiff_t>(base);
    if (!std::is_sorted(begin, order_.end(), by_key)) std::sort(begin, order_.end(), by_key);
    for (size_t i = 1; i < n; ++i) {
      if (!key_less(order_[base + i - 1]->first, order_[base + i]->first)) {
        duplicate_ = order_[base + i]->first;
        return fail(Fault::DuplicateKey);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string& k = order_[base + i]->first;
      if (k.size() > kMaxStoredElementBytes) return fail(Fault::TooLarge);
      if (!is_valid_utf8(k)) return fail(Fault::BadText);
      append_bytes(k.data(), k.size());
      store_be<uint32_t>(out_.data() + entries + 4 * i,
                         (1u << 28) | static_cast<uint32_t>(k.size()));
    }
    for (size_t i = 0; i < n; ++i)
      if (!element(order_[base + i]->second, depth, entries + 4 * (n + i))) return false;
    order_.resize(base);
    return true;
  }

  static bool by_key(const JsonObject::Member* a, const JsonObject::Member* b) {
    return key_less(a->first, b->first);
  }

  std::string& out_;
  size_t pos_ = 0;
  const size_t limit_;
  const bool normalised_;
  std::vector<const JsonObject::Member*> order_;
};

// The compact text of `v` as far as the JSON reader will read it: containers nested past the
// depth limit are written empty, because the reader stops at their opening bracket anyway. This
// keeps the rendering's recursion (and its output) bounded however deep the value is.
void append_reader_text(std::string& out, const JsonValue& v, int depth) {
  const bool deeper = depth > kMaxDocumentDepth;
  if (const auto* a = v.if_array()) {
    out.push_back('[');
    for (size_t i = 0; !deeper && i < a->size(); ++i) {
      if (i != 0) out.push_back(',');
      append_reader_text(out, (*a)[i], depth + 1);
    }
    out.push_back(']');
  } else if (const auto* o = v.if_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : *o) {
      if (deeper) break;
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, k);
      out.push_back(':');
      append_reader_text(out, e, depth + 1);
    }
    out.push_back('}');
  } else {
    append_json_compact(out, v);
  }
}

// The error the encoder gives for a fault of the value itself: what the JSON reader says about
// the value's compact text, position included. The text is only built on this failure path.
EngineError text_fault(const JsonValue& doc) {
  std::string text;
  append_reader_text(text, doc, 1);
  auto r = parse_json_raw(text);
  if (!r) return EngineError::Codec{r.error().display()};
  return EngineError::Codec{"document cannot be written as JSON text"};
}

EngineError encode_fault(const Encoder& enc, const JsonValue& doc) {
  switch (enc.fault_) {
    case Encoder::Fault::DuplicateKey: {
      std::string msg = "duplicate key ";
      append_json_string(msg, enc.duplicate_);
      return EngineError::Codec{std::move(msg)};
    }
    case Encoder::Fault::TooLarge:
      return EngineError::Codec{"document element of 2^28 bytes or more"};
    case Encoder::Fault::TooMany:
      return EngineError::Codec{"document container of 2^29 elements or more"};
    case Encoder::Fault::OverLimit:
      return EngineError::io_invalid_data(std::string(kRecordLimitMessage));
    default:
      return text_fault(doc);
  }
}

// ---- JSON text straight into the stored form -------------------------------------------

// Reads JSON text by the reader's grammar and writes the stored form as it goes, without a
// value tree: each container's element data is gathered on a scratch stack in text order, and
// at its closing bracket the container is laid out once (an object's members sorted by key
// bytes). Anything out of the ordinary — a reader error, a duplicate key, a limit of the form —
// makes `run` give up, and the caller then takes the tree path, which yields the exact bytes or
// error; so this reader only has to agree with the tree path on the texts it accepts.
class TextEncoder {
 public:
  // A top-level member that replaces the text's member of that key, or is added.
  struct Extra {
    std::string_view key;
    uint32_t type = 0;
    std::string_view data;
  };

  // `normalised`: the bytes of the value as `normalise` leaves it (an infinite number is null).
  TextEncoder(std::string_view text, std::span<const Extra> extras, bool normalised)
      : t_(text), extras_(extras), normalised_(normalised) {}

  // The stored bytes into `out`; false when the tree path must decide.
  bool run(std::string& out) {
    Scratch& s = scratch();
    s.clear();
    buf_ = &s.buf;
    slots_ = &s.slots;
    keys_ = &s.keys;
    tmp_ = &s.tmp;
    order_ = &s.order;
    out_ = &out;
    skip_ws();
    if (pos_ >= t_.size()) return false;
    const char c = t_[pos_];
    if (!extras_.empty() && c != '{') return false;
    bool ok;
    if (c == '{') {
      ok = object(1);
    } else if (c == '[') {
      ok = array(1);
    } else {
      uint32_t type;
      ok = value(0, type);
      if (ok && buf_->size() <= kMaxStoredElementBytes) {
        out.clear();
        out.reserve(8 + buf_->size());
        char head[8];
        store_be<uint32_t>(head, kStoredScalar);
        store_be<uint32_t>(head + 4, (type << 28) | static_cast<uint32_t>(buf_->size()));
        out.append(head, 8);
        out.append(*buf_);
      } else {
        ok = false;
      }
    }
    if (ok) {
      skip_ws();
      ok = pos_ == t_.size();
    }
    s.release();
    return ok;
  }

 private:
  // A member or element of a container still open: its key (members only) and where its data
  // lies in the scratch bytes.
  struct Slot {
    size_t key_off = 0;  // into the text, or into the decoded keys when `key_in_text` is false
    uint32_t key_len = 0;
    bool key_in_text = true;
    uint32_t type = 0;
    size_t data_off = 0;
    size_t data_len = 0;
  };

  // Per-thread scratch, kept between documents so its capacity is reused; a large document's
  // scratch is let go after it so one such document does not pin its size per thread.
  struct Scratch {
    std::string buf;          // element data of the open containers, in text order
    std::vector<Slot> slots;  // their members and elements
    std::string keys;         // keys that held escapes, decoded
    std::string tmp;          // a nested container laid out before it replaces its elements' data
    // The sort order of the object being laid out (members are sorted only once their nested
    // containers are done, so one vector serves every level).
    std::vector<uint32_t> order;
    void clear() {
      buf.clear();
      slots.clear();
      keys.clear();
    }
    void release() {
      constexpr size_t kKeep = 1 << 20;
      if (buf.capacity() > kKeep) std::string().swap(buf);
      if (tmp.capacity() > kKeep) std::string().swap(tmp);
      if (keys.capacity() > kKeep) std::string().swap(keys);
      if (slots.capacity() > kKeep / sizeof(Slot)) std::vector<Slot>().swap(slots);
      if (order.capacity() > kKeep / sizeof(uint32_t)) std::vector<uint32_t>().swap(order);
    }
  };
  static Scratch& scratch() {
    static thread_local Scratch s;
    return s;
  }

  void skip_ws() {
    while (pos_ < t_.size()) {
      const char c = t_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Appends the data of the value at pos_ to the scratch bytes; `depth` is the depth of the
  // container holding it.
  bool value(int depth, uint32_t& type) {
    if (pos_ >= t_.size()) return false;
    const char c = t_[pos_];
    switch (c) {
      case 'n':
        type = static_cast<uint32_t>(StoredType::Null);
        return literal("null");
      case 't':
        type = static_cast<uint32_t>(StoredType::True);
        return literal("true");
      case 'f':
        type = static_cast<uint32_t>(StoredType::False);
        return literal("false");
      case '"':
        type = static_cast<uint32_t>(StoredType::String);
        return string(*buf_);
      case '[':
        type = static_cast<uint32_t>(StoredType::Container);
        return array(depth + 1);
      case '{':
        type = static_cast<uint32_t>(StoredType::Container);
        return object(depth + 1);
      default:
        return number(type);
    }
  }

  bool number(uint32_t& type) {
    const size_t start = pos_;
    const size_t n = t_.size();
    auto digit = [&](size_t i) { return i < n && t_[i] >= '0' && t_[i] <= '9'; };
    if (t_[pos_] == '-') ++pos_;
    if (!digit(pos_)) return false;
    if (t_[pos_] == '0') {
      ++pos_;
      if (digit(pos_)) return false;
    } else {
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < n && t_[pos_] == '.') {
      ++pos_;
      if (!digit(pos_)) return false;
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < n && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < n && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (!digit(pos_)) return false;
      while (digit(pos_)) ++pos_;
    }
    NumberClass c;
    if (!classify_number(t_.substr(start, pos_ - start), c)) return false;
    if (normalised_ && (c.tag == NumberTag::PosInf || c.tag == NumberTag::NegInf)) {
      type = static_cast<uint32_t>(StoredType::Null);
      return true;
    }
    type = static_cast<uint32_t>(StoredType::Number);
    char data[9];
    buf_->append(data, number_data(c, data));
    return true;
  }

  bool hex4(uint32_t& v) {
    const Hex4 h = read_hex4(t_, pos_);
    if (!h.ok) return false;
    v = h.value;
    pos_ += 4;
    return true;
  }

  // The string at pos_ (its opening quote), decoded onto the end of `s`.
  bool string(std::string& s) {
    ++pos_;
    const size_t n = t_.size();
    while (true) {
      size_t run = pos_;
      while (run < n) {
        const auto c = static_cast<unsigned char>(t_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      s.append(t_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= n) return false;
      const auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t len = utf8_sequence_length(t_, pos_);
        if (len == 0) return false;
        s.append(t_.data() + pos_, len);
        pos_ += len;
        continue;
      }
      ++pos_;
      if (pos_ >= n) return false;
      switch (t_[pos_++]) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= n || t_[pos_] != '\\' || t_[pos_ + 1] != 'u') return false;
            pos_ += 2;
            uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(s, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // A member's key at pos_: a view of the text when it is plain ASCII, else decoded.
  bool key(Slot& slot) {
    const size_t start = pos_ + 1;
    size_t i = start;
    while (i < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    if (i < t_.size() && t_[i] == '"') {
      if (i - start > kMaxStoredElementBytes) return false;
      slot.key_in_text = true;
      slot.key_off = start;
      slot.key_len = static_cast<uint32_t>(i - start);
      pos_ = i + 1;
      return true;
    }
    slot.key_in_text = false;
    slot.key_off = keys_->size();
    if (!string(*keys_)) return false;
    if (keys_->size() - slot.key_off > kMaxStoredElementBytes) return false;
    slot.key_len = static_cast<uint32_t>(keys_->size() - slot.key_off);
    return true;
  }

  std::string_view key_of(const Slot& s) const {
    return s.key_in_text ? t_.substr(s.key_off, s.key_len)
                         : std::string_view(keys_->data() + s.key_off, s.key_len);
  }

  // Reads one element into a new slot; false on anything the tree path must decide.
  bool element(int depth, Slot& slot) {
    slot.data_off = buf_->size();
    if (!value(depth, slot.type)) return false;
    slot.data_len = buf_->size() - slot.data_off;
    return slot.data_len <= kMaxStoredElementBytes;
  }

  // Where a finished container goes: the output for the document itself, else back over its
  // elements' data at `start`.
  std::string& layout_target(int depth) {
    std::string& dest = depth == 1 ? *out_ : *tmp_;
    dest.clear();
    return dest;
  }
  void place(int depth, size_t start, size_t base) {
    slots_->resize(base);
    if (depth == 1) return;
    buf_->replace(start, buf_->size() - start, *tmp_);
  }

  bool array(int depth) {
    if (depth > kMaxDocumentDepth) return false;
    ++pos_;
    skip_ws();
    const size_t start = buf_->size();
    const size_t base = slots_->size();
    if (pos_ < t_.size() && t_[pos_] == ']') {
      ++pos_;
    } else {
      while (true) {
        Slot slot;
        if (!element(depth, slot)) return false;
        slots_->push_back(slot);
        skip_ws();
        if (pos_ >= t_.size()) return false;
        const char c = t_[pos_++];
        if (c == ']') break;
        if (c != ',') return false;
        skip_ws();
      }
    }
    const size_t n = slots_->size() - base;
    if (n > kMaxStoredElements) return false;
    std::string& dest = layout_target(depth);
    const size_t data = buf_->size() - start;
    dest.resize(4 + 4 * n + data);
    char* p = dest.data();
    store_be<uint32_t>(p, kStoredArray | static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
      const Slot& s = (*slots_)[base + i];
      store_be<uint32_t>(p + 4 + 4 * i, (s.type << 28) | static_cast<uint32_t>(s.data_len));
    }
    if (data != 0) std::memcpy(p + 4 + 4 * n, buf_->data() + start, data);
    place(depth, start, base);
    return true;
  }

  bool object(int depth) {
    if (depth > kMaxDocumentDepth) return false;
    ++pos_;
    skip_ws();
    const size_t start = buf_->size();
    const size_t base = slots_->size();
    const bool top_extras = depth == 1 && !extras_.empty();
    if (pos_ < t_.size() && t_[pos_] == '}') {
      ++pos_;
    } else {
      while (true) {
        if (pos_ >= t_.size() || t_[pos_] != '"') return false;
        Slot slot;
        if (!key(slot)) return false;
        skip_ws();
        if (pos_ >= t_.size() || t_[pos_] != ':') return false;
        ++pos_;
        skip_ws();
        if (!element(depth, slot)) return false;
        if (top_extras && replaced(key_of(slot))) {
          buf_->resize(slot.data_off);  // the value is read, and then given way
        } else {
          slots_->push_back(slot);
        }
        skip_ws();
        if (pos_ >= t_.size()) return false;
        const char c = t_[pos_++];
        if (c == '}') break;
        if (c != ',') return false;
        skip_ws();
      }
    }
    if (top_extras) {
      for (const Extra& e : extras_) {
        Slot slot;
        slot.key_in_text = false;
        slot.key_off = keys_->size();
        keys_->append(e.key);
        slot.key_len = static_cast<uint32_t>(e.key.size());
        slot.type = e.type;
        slot.data_off = buf_->size();
        buf_->append(e.data);
        slot.data_len = e.data.size();
        slots_->push_back(slot);
      }
    }
    const size_t n = slots_->size() - base;
    if (n > kMaxStoredElements) return false;

    // Member order by key bytes; most objects are small and many come sorted or nearly so.
    std::vector<uint32_t>& order = *order_;
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(base + i);
    const auto less = [&](uint32_t a, uint32_t b) {
      return key_less(key_of((*slots_)[a]), key_of((*slots_)[b]));
    };
    if (n <= 16) {
      for (size_t i = 1; i < n; ++i) {
        const uint32_t p = order[i];
        size_t j = i;
        for (; j > 0 && less(p, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = p;
      }
    } else {
      std::sort(order.begin(), order.end(), less);
    }
    size_t keys_total = 0, data_total = 0;
    for (size_t i = 0; i < n; ++i) {
      const Slot& s = (*slots_)[order[i]];
      // A key twice: the tree path decides which value stays.
      if (i > 0 && !less(order[i - 1], order[i])) return false;
      keys_total += s.key_len;
      data_total += s.data_len;
    }
    std::string& dest = layout_target(depth);
    dest.resize(4 + 8 * n + keys_total + data_total);
    char* p = dest.data();
    store_be<uint32_t>(p, kStoredObject | static_cast<uint32_t>(n));
    char* key_at = p + 4 + 8 * n;
    char* data_at = key_at + keys_total;
    for (size_t i = 0; i < n; ++i) {
      const Slot& s = (*slots_)[order[i]];
      store_be<uint32_t>(p + 4 + 4 * i, (1u << 28) | s.key_len);
      store_be<uint32_t>(p + 4 + 4 * (n + i), (s.type << 28) | static_cast<uint32_t>(s.data_len));
      const std::string_view k = key_of(s);
      if (!k.empty()) std::memcpy(key_at, k.data(), k.size());
      key_at += k.size();
      if (s.data_len != 0) std::memcpy(data_at, buf_->data() + s.data_off, s.data_len);
      data_at += s.data_len;
    }
    if (depth > 1 && dest.size() > kMaxStoredElementBytes) return false;
    place(depth, start, base);
    return true;
  }

  bool replaced(std::string_view key) const {
    for (const Extra& e : extras_)
      if (e.key == key) return true;
    return false;
  }

  std::string_view t_;
  std::span<const Extra> extras_;
  const bool normalised_;
  size_t pos_ = 0;
  std::string* buf_ = nullptr;
  std::vector<Slot>* slots_ = nullptr;
  std::string* keys_ = nullptr;
  std::string* tmp_ = nullptr;
  std::vector<uint32_t>* order_ = nullptr;
  std::string* out_ = nullptr;
};

// The data of a top-level member to set, as the encoder writes it; false when the tree path
// must decide (text that is not valid UTF-8, a number text that is not a JSON number).
bool extra_data(const JsonValue& v, bool normalised, std::string& data, uint32_t& type) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      type = static_cast<uint32_t>(StoredType::Null);
      return true;
    case JsonValue::Kind::Bool:
      type = static_cast<uint32_t>(v.as_bool() ? StoredType::True : StoredType::False);
      return true;
    case JsonValue::Kind::String:
      type = static_cast<uint32_t>(StoredType::String);
      data = v.as_string();
      return data.size() <= kMaxStoredElementBytes && is_valid_utf8(data);
    case JsonValue::Kind::Number: {
      type = static_cast<uint32_t>(StoredType::Number);
      NumberClass c;
      if (!classify_number(v.number_text(), c)) return false;
      if (normalised && (c.tag == NumberTag::PosInf || c.tag == NumberTag::NegInf)) {
        type = static_cast<uint32_t>(StoredType::Null);
        return true;
      }
      char buf[9];
      data.assign(buf, number_data(c, buf));
      return true;
    }
    default: {
      if (normalised) return false;  // rare: the tree path normalises it
      type = static_cast<uint32_t>(StoredType::Container);
      auto bytes = encode_document(v);
      if (!bytes || bytes->size() > kMaxStoredElementBytes) return false;
      data = std::move(*bytes);
      return true;
    }
  }
}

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
    if (StoredFault f = read_stored_number(data, n); f != StoredFault::None) return failed(f);
    char buf[24];
    switch (n.tag) {
      // Integer texts go straight into the number's inline text, with no string between.
      case NumberTag::Zero:
        make(JsonNumber{NumberText(std::string_view("0"))});
        return true;
      case NumberTag::Signed: {
        auto r = std::to_chars(buf, buf + sizeof buf, n.i);
        make(JsonNumber{NumberText(std::string_view(buf, r.ptr))});
        return true;
      }
      case NumberTag::Unsigned: {
        auto r = std::to_chars(buf, buf + sizeof buf, n.u);
        make(JsonNumber{NumberText(std::string_view(buf, r.ptr))});
        return true;
      }
      default:
        // NaN and the infinities read back as null: JSON has no text for them.
        if (!std::isfinite(n.f)) {
          make();
        } else {
          char text[kFloatTextMax];
          make(JsonNumber{NumberText(std::string_view(text, write_float(text, n.f)))});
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

Result<BinaryJson> encode_document(const JsonValue& doc) {
  BinaryJson out;
  Encoder enc(out);
  if (!enc.document(doc)) return fail(encode_fault(enc, doc));
  enc.finish();
  return out;
}

Result<BinaryJson> encode_document(const JsonValue& doc, size_t max_bytes) {
  BinaryJson out;
  Encoder enc(out, max_bytes);
  if (!enc.document(doc)) return fail(encode_fault(enc, doc));
  enc.finish();
  if (out.size() >= max_bytes)
    return fail(EngineError::io_invalid_data(std::string(kRecordLimitMessage)));
  return out;
}

Result<BinaryJson> encode_json_text(std::string_view text,
                                    std::span<const JsonObject::Member> set, bool normalised) {
  // Up to a few members are set (an insert sets two); their data is made once here.
  constexpr size_t kInlineExtras = 4;
  std::array<TextEncoder::Extra, kInlineExtras> extras;
  std::array<std::string, kInlineExtras> data;
  bool fast = set.size() <= kInlineExtras;
  for (size_t i = 0; fast && i < set.size(); ++i) {
    extras[i].key = set[i].first;
    fast = extra_data(set[i].second, normalised, data[i], extras[i].type);
    extras[i].data = data[i];
    // A key set twice: the later value wins, which the tree path settles.
    for (size_t j = 0; fast && j < i; ++j) fast = set[j].first != set[i].first;
  }
  if (fast) {
    BinaryJson out;
    if (TextEncoder(text, std::span(extras.data(), set.size()), normalised).run(out)) return out;
  }
  // The tree path: the reader's error, or the encoder's bytes or error.
  auto doc = parse_json(text);
  if (!doc) return fail(doc.error());
  if (!set.empty()) {
    JsonObject* obj = doc->if_object();
    if (obj == nullptr) return fail(EngineError::NotAnObject{});
    for (const auto& [key, value] : set) obj->set(key, value);
  }
  return normalised ? normalise_and_encode(*doc) : encode_document(*doc);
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

// ---- Normalisation ---------------------------------------------------------------------

std::optional<JsonValue> normalise_number(std::string_view text) {
  NumberClass c;
  if (!classify_number(text, c)) return std::nullopt;
  switch (c.tag) {
    case NumberTag::Zero:
      return JsonValue(JsonNumber{"0"});
    case NumberTag::Signed:
      return JsonValue(c.i);
    case NumberTag::Unsigned:
      return JsonValue(c.u);
    case NumberTag::Float:
      return JsonValue(JsonNumber{format_float(c.f)});
    default:
      return JsonValue();
  }
}

namespace {

class Normaliser {
 public:
  enum class Fault : uint8_t { None, BadText, DuplicateKey, TooLarge, TooMany, OverLimit };
  Fault fault_ = Fault::None;
  std::string duplicate_;

  // Normalises `v` in place and returns the size of its stored data; 0 on a fault (a stored
  // element of size 0 is never a container, so callers only test it for containers).
  bool value(JsonValue& v, int depth, uint64_t& size) {
    switch (v.kind()) {
      case JsonValue::Kind::Null:
      case JsonValue::Kind::Bool:
        size = 0;
        return true;
      case JsonValue::Kind::String: {
        const std::string& s = v.as_string();
        if (s.size() > kMaxStoredElementBytes) return fail(Fault::TooLarge);
        if (!is_valid_utf8(s)) return fail(Fault::BadText);
        size = s.size();
        return true;
      }
      case JsonValue::Kind::Number:
        return number(v, size);
      case JsonValue::Kind::Array: {
        if (depth + 1 > kMaxDocumentDepth) return fail(Fault::BadText);
        auto& a = v.as_array();
        if (a.size() > kMaxStoredElements) return fail(Fault::TooMany);
        uint64_t total = 4 + 4 * static_cast<uint64_t>(a.size());
        for (auto& e : a) {
          uint64_t s;
          if (!value(e, depth + 1, s)) return false;
          total += s;
        }
        if (depth > 0 && total > kMaxStoredElementBytes) return fail(Fault::TooLarge);
        size = total;
        return true;
      }
      case JsonValue::Kind::Object: {
        if (depth + 1 > kMaxDocumentDepth) return fail(Fault::BadText);
        auto& o = v.as_object();
        if (o.size() > kMaxStoredElements) return fail(Fault::TooMany);
        bool sorted = true;
        for (size_t i = 1; i < o.size() && sorted; ++i)
          sorted = key_less(o.at_index(i - 1).first, o.at_index(i).first);
        if (!sorted) {
          o.sort_by_key();
          for (size_t i = 1; i < o.size(); ++i) {
            if (o.at_index(i - 1).first == o.at_index(i).first) {
              duplicate_ = o.at_index(i).first;
              return fail(Fault::DuplicateKey);
            }
          }
        }
        uint64_t total = 4 + 8 * static_cast<uint64_t>(o.size());
        for (auto& [k, e] : o) {
          if (k.size() > kMaxStoredElementBytes) return fail(Fault::TooLarge);
          if (!is_valid_utf8(k)) return fail(Fault::BadText);
          uint64_t s;
          if (!value(e, depth + 1, s)) return false;
          total += k.size() + s;
        }
        if (depth > 0 && total > kMaxStoredElementBytes) return fail(Fault::TooLarge);
        size = total;
        return true;
      }
    }
    return fail(Fault::BadText);
  }

 private:
  bool fail(Fault f) {
    fault_ = f;
    return false;
  }

  bool number(JsonValue& v, uint64_t& size) {
    std::string_view t = v.number_text();
    NumberClass c;
    if (!classify_number(t, c)) return fail(Fault::BadText);
    switch (c.tag) {
      case NumberTag::Zero:
        if (t != "0") v = JsonValue(JsonNumber{"0"});
        size = 1;
        return true;
      case NumberTag::Signed:
        // A JSON integer text that fits already is its canonical decimal.
        size = c.i >= INT8_MIN ? 2 : c.i >= INT16_MIN ? 3 : c.i >= INT32_MIN ? 5 : 9;
        return true;
      case NumberTag::Unsigned:
        size = c.u <= UINT8_MAX ? 2 : c.u <= UINT16_MAX ? 3 : c.u <= UINT32_MAX ? 5 : 9;
        return true;
      case NumberTag::Float: {
        // Most float texts are already in the stored form: keep them rather than replace them.
        std::string text = format_float(c.f);
        if (text != t) v = JsonValue(JsonNumber{std::move(text)});
        size = 9;
        return true;
      }
      default:
        v = JsonValue();
        size = 1;
        return true;
    }
  }
};

// Normalises `doc` and returns the size of its stored data (what the encoder then writes for a
// top-level container).
Result<uint64_t> normalise_sized(JsonValue& doc) {
  Normaliser n;
  uint64_t size;
  // The document itself sits at depth 0: a top-level container is level 1, like the encoder's.
  JsonValue* target = &doc;
  if (n.value(*target, 0, size)) return size;
  switch (n.fault_) {
    case Normaliser::Fault::DuplicateKey: {
      std::string msg = "duplicate key ";
      append_json_string(msg, n.duplicate_);
      return fail(EngineError::Codec{std::move(msg)});
    }
    case Normaliser::Fault::TooLarge:
      return fail(EngineError::Codec{"document element of 2^28 bytes or more"});
    case Normaliser::Fault::TooMany:
      return fail(EngineError::Codec{"document container of 2^29 elements or more"});
    default:
      return fail(text_fault(doc));
  }
}

}  // namespace

Result<void> normalise(JsonValue& doc) {
  if (auto r = normalise_sized(doc); !r) return fail(r.error());
  return {};
}

Result<BinaryJson> normalise_and_encode(JsonValue& doc) {
  auto size = normalise_sized(doc);
  if (!size) return fail(size.error());
  BinaryJson out;
  const bool container = doc.is_object() || doc.is_array();
  Encoder enc(out, SIZE_MAX, true, container ? static_cast<size_t>(*size) : 0);
  if (!enc.document(doc)) return fail(encode_fault(enc, doc));
  enc.finish();
  return out;
}

}  // namespace talvo
