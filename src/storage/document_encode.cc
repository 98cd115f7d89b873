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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "storage/document_form.h"
#include "util/bytes.h"
#include "util/float_text.h"
#include "util/utf8.h"

namespace talvo {

using stored_form::classify_number;
using stored_form::key_less;
using stored_form::NumberClass;
using stored_form::normalise_sized;
using stored_form::text_fault;

namespace {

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
  // The size the output must stay below.
  size_t limit() const { return limit_; }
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
        if (!number(v.as_number())) return fail(Fault::BadText);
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

  bool number(const JsonNumber& n) {
    NumberClass c;
    if (!classify_number(n, c)) return false;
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
      return document_too_large(enc.limit(), enc.limit(), /*exact=*/false);
    default:
      return text_fault(doc);
  }
}

// ---- JSON text straight into the stored form -------------------------------------------

// Copies `n` bytes, sizeof(W) <= n <= 2 * sizeof(W), as the first and the last word of them
// (which may overlap each other).
template <typename W>
inline void copy_first_and_last_word(char* d, const char* s, size_t n) {
  W a, b;
  std::memcpy(&a, s, sizeof(W));
  std::memcpy(&b, s + n - sizeof(W), sizeof(W));
  std::memcpy(d, &a, sizeof(W));
  std::memcpy(d + n - sizeof(W), &b, sizeof(W));
}

// Copies `n` bytes between buffers that do not overlap. Keys and values are mostly a few bytes,
// where a call to memcpy costs more than the copy: up to 16 bytes go as two loads and two
// stores.
inline void copy_bytes(char* d, const char* s, size_t n) {
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    copy_first_and_last_word<uint64_t>(d, s, n);
  } else if (n >= 4) {
    copy_first_and_last_word<uint32_t>(d, s, n);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// Where the plain run of string bytes from `i` ends: at the first quote, backslash, control
// character or byte of a multi-byte sequence, else at the end of `t`. Sixteen bytes at a time
// while that many remain (as signed bytes, those from 0x80 are below 0x20 too).
size_t plain_run_end(std::string_view t, size_t i) {
  const size_t n = t.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    i += 16;
  }
#endif
  while (i < n) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}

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
    // The key's first 8 bytes as a big-endian number, zero-padded: members sort by it, and by
    // the whole key only when it ties (most keys differ within their first bytes).
    uint64_t prefix = 0;
  };

  static uint64_t key_prefix(std::string_view k) {
    const size_t n = std::min<size_t>(k.size(), 8);
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < n ? static_cast<unsigned char>(k[i]) : 0u);
    return v;
  }

  // The same for a key that lies in the text: one load while 8 bytes of text follow its start.
  uint64_t text_key_prefix(size_t off, size_t len) const {
    if (len == 0) return 0;
    if (off + 8 > t_.size()) return key_prefix(t_.substr(off, len));
    const uint64_t v = load_be<uint64_t>(t_.data() + off);
    return len >= 8 ? v : v & (~uint64_t{0} << (8 * (8 - len)));
  }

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
      const size_t run = plain_run_end(t_, pos_);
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
    const size_t i = plain_run_end(t_, start);
    if (i < t_.size() && t_[i] == '"') {
      if (i - start > kMaxStoredElementBytes) return false;
      slot.key_in_text = true;
      slot.key_off = start;
      slot.key_len = static_cast<uint32_t>(i - start);
      slot.prefix = text_key_prefix(start, i - start);
      pos_ = i + 1;
      return true;
    }
    slot.key_in_text = false;
    slot.key_off = keys_->size();
    if (!string(*keys_)) return false;
    if (keys_->size() - slot.key_off > kMaxStoredElementBytes) return false;
    slot.key_len = static_cast<uint32_t>(keys_->size() - slot.key_off);
    slot.prefix = key_prefix(key_of(slot));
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
        slot.prefix = key_prefix(e.key);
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
      const Slot& x = (*slots_)[a];
      const Slot& y = (*slots_)[b];
      if (x.prefix != y.prefix) return x.prefix < y.prefix;
      return key_less(key_of(x), key_of(y));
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
      copy_bytes(key_at, k.data(), k.size());
      key_at += k.size();
      copy_bytes(data_at, buf_->data() + s.data_off, s.data_len);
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
      if (!classify_number(v.as_number(), c)) return false;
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

}  // namespace

EngineError stored_form::text_fault(const JsonValue& doc) {
  std::string text;
  append_reader_text(text, doc, 1);
  auto r = parse_json_raw(text);
  if (!r) return EngineError::Codec{r.error().display()};
  return EngineError::Codec{"document cannot be written as JSON text"};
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
  if (out.size() >= max_bytes) return fail(document_too_large(out.size(), max_bytes));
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
