#include "util/json.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "util/float_text.h"
#include "util/utf8.h"

namespace talvo {

// ---- JsonObject ------------------------------------------------------------------------

namespace {

constexpr size_t kIndexThreshold = 16;
constexpr uint32_t kTomb = UINT32_MAX;

inline uint64_t hash_key(std::string_view k) {
  // FNV-1a: short keys dominate, and this needs no allocation or seeding.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : k) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

JsonObject::JsonObject(const JsonObject& o) : members_(o.members_) {}

JsonObject& JsonObject::operator=(const JsonObject& o) {
  if (this != &o) {
    members_ = o.members_;
    index_.reset();
  }
  return *this;
}

JsonObject::~JsonObject() = default;

void JsonObject::clear() {
  members_.clear();
  index_.reset();
}

void JsonObject::rebuild_index() const {
  size_t cap = 32;
  while (cap < members_.size() * 2) cap <<= 1;
  if (!index_) index_ = std::make_unique<Index>();
  index_->slots.assign(cap, 0);
  index_->tombs = 0;
  const size_t mask = cap - 1;
  for (size_t i = 0; i < members_.size(); ++i) {
    size_t slot = hash_key(members_[i].first) & mask;
    while (index_->slots[slot] != 0) slot = (slot + 1) & mask;
    index_->slots[slot] = static_cast<uint32_t>(i + 1);
  }
}

size_t JsonObject::lookup(std::string_view key) const {
  const size_t n = members_.size();
  if (n <= kIndexThreshold) {
    for (size_t i = 0; i < n; ++i)
      if (members_[i].first == key) return i;
    return n;
  }
  if (!index_) rebuild_index();
  const auto& slots = index_->slots;
  const size_t mask = slots.size() - 1;
  size_t slot = hash_key(key) & mask;
  while (true) {
    uint32_t v = slots[slot];
    if (v == 0) return n;
    if (v != kTomb && members_[v - 1].first == key) return v - 1;
    slot = (slot + 1) & mask;
  }
}

void JsonObject::index_insert(size_t pos) {
  if (!index_) return;  // built on the next lookup
  if ((members_.size() + index_->tombs) * 2 > index_->slots.size()) {
    rebuild_index();
    return;
  }
  auto& slots = index_->slots;
  const size_t mask = slots.size() - 1;
  size_t slot = hash_key(members_[pos].first) & mask;
  while (slots[slot] != 0 && slots[slot] != kTomb) slot = (slot + 1) & mask;
  if (slots[slot] == kTomb) --index_->tombs;
  slots[slot] = static_cast<uint32_t>(pos + 1);
}

const JsonValue* JsonObject::find(std::string_view key) const {
  size_t i = lookup(key);
  return i < members_.size() ? &members_[i].second : nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  size_t i = lookup(key);
  return i < members_.size() ? &members_[i].second : nullptr;
}

size_t JsonObject::index_of(std::string_view key) const { return lookup(key); }

JsonValue& JsonObject::set(std::string key, JsonValue value) {
  size_t i = lookup(key);
  if (i < members_.size()) {
    members_[i].second = std::move(value);
    return members_[i].second;
  }
  members_.emplace_back(std::move(key), std::move(value));
  index_insert(members_.size() - 1);
  return members_.back().second;
}

JsonValue& JsonObject::operator[](std::string_view key) {
  size_t i = lookup(key);
  if (i < members_.size()) return members_[i].second;
  members_.emplace_back(std::string(key), JsonValue());
  index_insert(members_.size() - 1);
  return members_.back().second;
}

void JsonObject::push_back_unchecked(std::string key, JsonValue value) {
  members_.emplace_back(std::move(key), std::move(value));
  index_insert(members_.size() - 1);
}

std::optional<JsonValue> JsonObject::erase(std::string_view key) {
  size_t i = lookup(key);
  if (i >= members_.size()) return std::nullopt;
  JsonValue removed = std::move(members_[i].second);
  const size_t last = members_.size() - 1;
  if (index_) {
    auto& slots = index_->slots;
    const size_t mask = slots.size() - 1;
    // Tombstone the erased member's slot.
    size_t slot = hash_key(members_[i].first) & mask;
    while (slots[slot] != i + 1) slot = (slot + 1) & mask;
    slots[slot] = kTomb;
    ++index_->tombs;
    if (i != last) {
      // Re-point the last member's slot at its new position.
      size_t s2 = hash_key(members_[last].first) & mask;
      while (slots[s2] != last + 1) s2 = (s2 + 1) & mask;
      slots[s2] = static_cast<uint32_t>(i + 1);
    }
  }
  if (i != last) members_[i] = std::move(members_[last]);
  members_.pop_back();
  if (members_.size() <= kIndexThreshold) {
    index_.reset();
  } else if (index_ && index_->tombs > members_.size()) {
    rebuild_index();
  }
  return removed;
}

void JsonObject::sort_by_key() {
  auto less = [](const Member& a, const Member& b) { return a.first < b.first; };
  const size_t n = members_.size();
  if (n <= 16) {
    // Most objects are small: their order is found on positions (insertion sort, stable), then
    // each member moves once into a new array, which costs less than moving members (a key and
    // a value each) along the sort.
    // Filled whole rather than up to n: g++ 12 at -O3 vectorised a fill bounded by n and then
    // warned of writes past the end (-Wstringop-overflow).
    uint8_t order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    bool moved = false;
    for (size_t i = 1; i < n; ++i) {
      const uint8_t p = order[i];
      size_t j = i;
      for (; j > 0 && less(members_[p], members_[order[j - 1]]); --j) order[j] = order[j - 1];
      order[j] = p;
      moved |= j != i;
    }
    if (!moved) return;
    std::vector<Member> sorted;
    sorted.reserve(members_.capacity());
    for (size_t i = 0; i < n; ++i) sorted.push_back(std::move(members_[order[i]]));
    members_.swap(sorted);
  } else {
    std::stable_sort(members_.begin(), members_.end(), less);
  }
  if (index_) rebuild_index();
}

// ---- JsonValue -------------------------------------------------------------------------

JsonValue::JsonValue(double d) {
  if (!std::isfinite(d)) return;
  char buf[kFloatTextMax];
  kind_ = Kind::Number;
  new (&u_.n) JsonNumber(std::string_view(buf, write_float(buf, d)));
}

void JsonValue::throw_wrong_kind() { throw std::bad_variant_access(); }

void JsonValue::copy_from(const JsonValue& o) {
  switch (kind_) {
    case Kind::Null:
      break;
    case Kind::Bool:
      u_.b = o.u_.b;
      break;
    case Kind::Number:
      new (&u_.n) JsonNumber(o.u_.n);
      break;
    case Kind::String:
      new (&u_.s) std::string(o.u_.s);
      break;
    case Kind::Array:
      new (&u_.a) Array(o.u_.a);
      break;
    case Kind::Object:
      new (&u_.o) Object(o.u_.o);
      break;
  }
}

void JsonValue::destroy_container() noexcept {
  switch (kind_) {
    case Kind::Null:
    case Kind::Bool:
    case Kind::Number:
      break;
    case Kind::String:
      u_.s.~basic_string();
      break;
    case Kind::Array:
      u_.a.~Array();
      break;
    case Kind::Object:
      u_.o.~Object();
      break;
  }
}

NumberString::NumberString(const JsonNumber& n) {
  if (n.is_double()) {
    data_ = buf_;
    size_ = write_float(buf_, n.double_value());
  } else {
    const std::string_view t = n.text_view();
    data_ = t.data();
    size_ = t.size();
  }
}

void JsonNumber::append_text(std::string& out) const {
  if (is_double()) {
    append_float(out, double_value());
  } else {
    out += text_view();
  }
}

bool operator==(const JsonNumber& a, const JsonNumber& b) {
  if (a.is_double() && b.is_double()) {
    // The shortest text is unique per double, so equal texts are equal bits (and -0.0 stays
    // apart from 0.0, as their texts do).
    return std::bit_cast<uint64_t>(a.double_value()) == std::bit_cast<uint64_t>(b.double_value());
  }
  if (!a.is_double() && !b.is_double()) return a.text_view() == b.text_view();
  const NumberString ta = a.text();
  const NumberString tb = b.text();
  return ta.view() == tb.view();
}

namespace {

// Splits a number text into its parts; false when it is not an integer text.
bool integer_text(std::string_view t) {
  if (t.empty()) return false;
  size_t i = t[0] == '-' ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

}  // namespace

// A double form's text always has a fraction or an exponent (format_float writes "0.0",
// "100.0", "1e+16"), so as_i64 and as_u64 answer nothing for it.
std::optional<int64_t> JsonValue::as_i64() const {
  const auto* n = if_number();
  if (!n || n->is_double()) return std::nullopt;
  const std::string_view t = n->text_view();
  if (!integer_text(t)) return std::nullopt;
  int64_t v;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> JsonValue::as_u64() const {
  const auto* n = if_number();
  if (!n || n->is_double()) return std::nullopt;
  const std::string_view t = n->text_view();
  if (!integer_text(t)) return std::nullopt;
  if (t[0] == '-') {
    // "-0" (and "-00..") reads as 0; any other negative does not fit.
    if (t.find_first_not_of('0', 1) == std::string_view::npos) return 0;
    return std::nullopt;
  }
  uint64_t v;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> JsonValue::as_f64() const {
  const auto* n = if_number();
  if (!n) return std::nullopt;
  // The text of a double form reads back as that double: no need to write it.
  if (n->is_double()) return n->double_value();
  const std::string_view t = n->text_view();
  const char* b = t.data();
  const char* e = b + t.size();
  double v;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v untouched on range errors: overflow reads as infinity, underflow as
    // zero, each with the text's sign.
    bool neg = b != e && *b == '-';
    const char* exp = std::find_if(b, e, [](char c) { return c == 'e' || c == 'E'; });
    bool exp_negative = exp != e && exp + 1 != e && exp[1] == '-';
    // A huge mantissa with no exponent, or a positive exponent, overflows.
    double mag = exp_negative ? 0.0 : HUGE_VAL;
    return neg ? -mag : mag;
  }
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

const JsonValue* JsonValue::get(std::string_view key) const {
  const auto* o = if_object();
  return o ? o->find(key) : nullptr;
}

JsonValue* JsonValue::get(std::string_view key) {
  auto* o = if_object();
  return o ? o->find(key) : nullptr;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return a.as_bool() == b.as_bool();
    case JsonValue::Kind::Number: return a.as_number() == b.as_number();
    case JsonValue::Kind::String: return a.as_string() == b.as_string();
    case JsonValue::Kind::Array: return a.as_array() == b.as_array();
    case JsonValue::Kind::Object: {
      const auto& oa = a.as_object();
      const auto& ob = b.as_object();
      if (oa.size() != ob.size()) return false;
      for (const auto& [k, v] : oa) {
        const JsonValue* w = ob.find(k);
        if (!w || !(v == *w)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- Reader ----------------------------------------------------------------------------

namespace {

constexpr int kMaxDepth = 127;

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  std::expected<JsonValue, JsonError> run() {
    const ScratchGuard guard;
    skip_ws();
    JsonValue v;
    if (!value(v, 0)) return std::unexpected(err_);
    skip_ws();
    if (pos_ != t_.size()) {
      fail("trailing characters", pos_);
      return std::unexpected(err_);
    }
    return v;
  }

 private:
  // Records the first failure at byte offset `at`.
  bool fail(const char* msg, size_t at) {
    err_.message = msg;
    uint64_t line = 1;
    size_t line_start = 0;
    const size_t upto = std::min(at, t_.size());
    for (size_t i = 0; i < upto; ++i) {
      if (t_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    err_.line = line;
    err_.column = at - line_start + 1;
    return false;
  }

  void skip_ws() {
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++pos_;
      else break;
    }
  }

  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    // Point at the first byte that differs, or the end.
    size_t i = 0;
    while (pos_ + i < t_.size() && i < word.size() && t_[pos_ + i] == word[i]) ++i;
    if (pos_ + i >= t_.size()) return fail("EOF while parsing a value", t_.size());
    return fail("expected ident", pos_ + i);
  }

  bool value(JsonValue& out, int depth) {
    if (pos_ >= t_.size()) return fail("EOF while parsing a value", pos_);
    char c = t_[pos_];
    switch (c) {
      case 'n':
        if (!literal("null")) return false;
        out = JsonValue();
        return true;
      case 't':
        if (!literal("true")) return false;
        out = JsonValue(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = JsonValue(false);
        return true;
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = JsonValue(std::move(s));
        return true;
      }
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail("expected value", pos_);
    }
  }

  bool number(JsonValue& out) {
    const size_t start = pos_;
    auto digit = [&](size_t i) { return i < t_.size() && t_[i] >= '0' && t_[i] <= '9'; };
    if (t_[pos_] == '-') ++pos_;
    if (!digit(pos_)) {
      if (pos_ >= t_.size()) return fail("EOF while parsing a value", pos_);
      return fail("invalid number", pos_);
    }
    if (t_[pos_] == '0') {
      ++pos_;
      if (digit(pos_)) return fail("invalid number", pos_);
    } else {
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      ++pos_;
      if (!digit(pos_)) {
        if (pos_ >= t_.size()) return fail("EOF while parsing a value", pos_);
        return fail("invalid number", pos_);
      }
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (!digit(pos_)) {
        if (pos_ >= t_.size()) return fail("EOF while parsing a value", pos_);
        return fail("invalid number", pos_);
      }
      while (digit(pos_)) ++pos_;
    }
    out = JsonValue::number(t_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(uint32_t& v) {
    const Hex4 h = read_hex4(t_, pos_);
    if (!h.ok) {
      if (h.bad_at == t_.size()) return fail("EOF while parsing a string", t_.size());
      return fail("invalid escape", h.bad_at);
    }
    v = h.value;
    pos_ += 4;
    return true;
  }

  bool string(std::string& s) {
    ++pos_;  // opening quote
    while (true) {
      // Copy the run of plain bytes in one go.
      size_t run = pos_;
      while (run < t_.size()) {
        unsigned char c = static_cast<unsigned char>(t_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      s.append(t_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= t_.size()) return fail("EOF while parsing a string", t_.size());
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (c >= 0x80) {
        size_t len = utf8_sequence_length(t_, pos_);
        if (len == 0) return fail("invalid unicode code point", pos_);
        s.append(t_.data() + pos_, len);
        pos_ += len;
        continue;
      }
      // Escape.
      ++pos_;
      if (pos_ >= t_.size()) return fail("EOF while parsing a string", t_.size());
      char e = t_[pos_++];
      switch (e) {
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
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape", pos_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= t_.size() || t_[pos_] != '\\' || t_[pos_ + 1] != 'u') {
              if (pos_ >= t_.size()) return fail("EOF while parsing a string", t_.size());
              return fail("lone leading surrogate in hex escape", pos_);
            }
            pos_ += 2;
            uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(s, cp);
          break;
        }
        default: return fail("invalid escape", pos_ - 1);
      }
    }
  }

  // Elements and members are gathered on shared scratch stacks and moved into containers of
  // exactly the right size, so a container costs one allocation instead of one per doubling.
  bool array(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded", pos_);
    ++pos_;
    skip_ws();
    if (pos_ < t_.size() && t_[pos_] == ']') {
      ++pos_;
      out = JsonValue(JsonValue::Array{});
      return true;
    }
    const size_t base = elems_.size();
    auto finish = [&](bool ok) {
      if (ok) {
        JsonValue::Array arr;
        arr.reserve(elems_.size() - base);
        for (size_t i = base; i < elems_.size(); ++i) arr.push_back(std::move(elems_[i]));
        out = JsonValue(std::move(arr));
      }
      elems_.resize(base);
      return ok;
    };
    while (true) {
      // Parse into a local: nested containers grow elems_ and would move a slot under us.
      JsonValue v;
      if (!value(v, depth)) return finish(false);
      elems_.push_back(std::move(v));
      skip_ws();
      if (pos_ >= t_.size()) return finish(fail("EOF while parsing a list", t_.size()));
      char c = t_[pos_];
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (pos_ < t_.size() && t_[pos_] == ']') return finish(fail("trailing comma", pos_));
        continue;
      }
      if (c == ']') {
        ++pos_;
        return finish(true);
      }
      return finish(fail("expected `,` or `]`", pos_));
    }
  }

  bool object(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded", pos_);
    ++pos_;
    skip_ws();
    if (pos_ < t_.size() && t_[pos_] == '}') {
      ++pos_;
      out = JsonValue(JsonObject{});
      return true;
    }
    const size_t base = members_.size();
    auto finish = [&](bool ok) {
      if (ok) {
        JsonObject obj;
        obj.reserve(members_.size() - base);
        for (size_t i = base; i < members_.size(); ++i)
          obj.push_back_unchecked(std::move(members_[i].first), std::move(members_[i].second));
        out = JsonValue(std::move(obj));
      }
      members_.resize(base);
      return ok;
    };
    // Large objects check duplicates through a JsonObject's hashed lookup instead.
    std::optional<JsonObject> big;
    while (true) {
      if (pos_ >= t_.size()) return finish(fail("EOF while parsing an object", t_.size()));
      if (t_[pos_] != '"') {
        if (t_[pos_] == '}') return finish(fail("trailing comma", pos_));
        return finish(fail("key must be a string", pos_));
      }
      std::string key;
      if (!string(key)) return finish(false);
      skip_ws();
      if (pos_ >= t_.size()) return finish(fail("EOF while parsing an object", t_.size()));
      if (t_[pos_] != ':') return finish(fail("expected `:`", pos_));
      ++pos_;
      skip_ws();
      JsonValue v;
      if (!value(v, depth)) return finish(false);
      if (big) {
        big->set(std::move(key), std::move(v));
      } else {
        size_t dup = members_.size();
        for (size_t i = base; i < members_.size(); ++i) {
          if (members_[i].first == key) {
            dup = i;
            break;
          }
        }
        if (dup < members_.size()) {
          members_[dup].second = std::move(v);  // a repeated key keeps its first position
        } else {
          members_.emplace_back(std::move(key), std::move(v));
          if (members_.size() - base > 16) {
            big.emplace();
            big->reserve(members_.size() - base);
            for (size_t i = base; i < members_.size(); ++i)
              big->push_back_unchecked(std::move(members_[i].first), std::move(members_[i].second));
            members_.resize(base);
          }
        }
      }
      skip_ws();
      if (pos_ >= t_.size()) return finish(fail("EOF while parsing an object", t_.size()));
      char c = t_[pos_];
      if (c == ',') {
        ++pos_;
        skip_ws();
        continue;
      }
      if (c == '}') {
        ++pos_;
        if (big) {
          members_.resize(base);
          out = JsonValue(std::move(*big));
          return true;
        }
        return finish(true);
      }
      return finish(fail("expected `,` or `}`", pos_));
    }
  }

  // Per-thread scratch stacks, kept between parses so their capacity is reused. A parse never
  // starts another parse on the same thread, and each container pops what it pushed.
  static inline thread_local std::vector<JsonValue> elems_;
  static inline thread_local std::vector<JsonObject::Member> members_;

  // Leaves the stacks empty when a parse ends, also when it ends by an exception (an allocation
  // that failed half way through a large array): values left on them would be held for good and
  // every later array would be built on top of them. Room past what ordinary texts need is given
  // back, so one large text does not keep its element stack for the life of the thread.
  struct ScratchGuard {
    static constexpr size_t kKeptElements = 4096;
    ScratchGuard() = default;
    ScratchGuard(const ScratchGuard&) = delete;
    ScratchGuard& operator=(const ScratchGuard&) = delete;
    ~ScratchGuard() {
      elems_.clear();
      members_.clear();
      if (elems_.capacity() > kKeptElements) std::vector<JsonValue>().swap(elems_);
      if (members_.capacity() > kKeptElements) std::vector<JsonObject::Member>().swap(members_);
    }
  };
  std::string_view t_;
  size_t pos_ = 0;
  JsonError err_;
};

}  // namespace

std::expected<JsonValue, JsonError> parse_json_raw(std::string_view text) {
  return Reader(text).run();
}

Result<JsonValue> parse_json(std::string_view text) {
  auto r = parse_json_raw(text);
  if (!r) return fail(EngineError(std::move(r.error())));
  return std::move(*r);
}

bool is_json_number_text(std::string_view text) {
  if (text.empty()) return false;
  auto r = parse_json_raw(text);
  return r && r->is_number();
}

// ---- Writers ---------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void append_json_compact(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case JsonValue::Kind::Number: v.as_number().append_text(out); return;
    case JsonValue::Kind::String: append_json_string(out, v.as_string()); return;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_compact(out, e);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        append_json_compact(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_json_compact(const JsonValue& v) {
  std::string out;
  append_json_compact(out, v);
  return out;
}

namespace {

void append_pretty(std::string& out, const JsonValue& v, size_t indent) {
  switch (v.kind()) {
    case JsonValue::Kind::Array: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < a.size(); ++i) {
        out.append(indent + 2, ' ');
        append_pretty(out, a[i], indent + 2);
        if (i + 1 < a.size()) out.push_back(',');
        out.push_back('\n');
      }
      out.append(indent, ' ');
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t i = 0;
      for (const auto& [k, e] : o) {
        out.append(indent + 2, ' ');
        append_json_string(out, k);
        out += ": ";
        append_pretty(out, e, indent + 2);
        if (++i < o.size()) out.push_back(',');
        out.push_back('\n');
      }
      out.append(indent, ' ');
      out.push_back('}');
      return;
    }
    default: append_json_compact(out, v);
  }
}

}  // namespace

std::string to_json_pretty(const JsonValue& v) {
  std::string out;
  append_pretty(out, v, 0);
  return out;
}

// ---- Float formatting ------------------------------------------------------------------

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPowersOfTen[20] = {1ull,
                                       10ull,
                                       100ull,
                                       1000ull,
                                       10000ull,
                                       100000ull,
                                       1000000ull,
                                       10000000ull,
                                       100000000ull,
                                       1000000000ull,
                                       10000000000ull,
                                       100000000000ull,
                                       1000000000000ull,
                                       10000000000000ull,
                                       100000000000000ull,
                                       1000000000000000ull,
                                       10000000000000000ull,
                                       100000000000000000ull,
                                       1000000000000000000ull,
                                       10000000000000000000ull};

// Decimal digits of m > 0.
inline int digit_count(uint64_t m) {
  // bit width * log10(2) is the count or one less.
  const int t = ((64 - std::countl_zero(m)) * 1233) >> 12;
  return t + (t < 20 && m >= kPowersOfTen[t] ? 1 : 0);
}

// The eight digits of x < 10^8 as ASCII, first digit in the lowest byte: both halves, then
// their halves, are split at once in lanes of one 64-bit word, so no digit waits on another.
inline uint64_t eight_digits(uint32_t x) {
  const uint64_t halves = (x / 10000) | (static_cast<uint64_t>(x % 10000) << 32);
  const uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007Full;  // lane / 100
  const uint64_t pairs = hundreds | ((halves - 100 * hundreds) << 16);
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;  // lane / 10
  return (tens | ((pairs - 10 * tens) << 8)) | 0x3030303030303030ull;
}

// The 20 digits of m (leading zeros kept) at `to`: the same few steps for every value, so a run
// of numbers of varying lengths costs no mispredicted branch.
inline void write_twenty_digits(char* to, uint64_t m) {
  const uint64_t upper = m / 100000000;
  const uint64_t top = upper / 100000000;  // < 10^4
  uint64_t middle = eight_digits(static_cast<uint32_t>(upper - 100000000 * top));
  uint64_t lower = eight_digits(static_cast<uint32_t>(m - 100000000 * upper));
  if constexpr (std::endian::native == std::endian::big) {
    middle = std::byteswap(middle);
    lower = std::byteswap(lower);
  }
  std::memcpy(to, kDigitPairs + 2 * (top / 100), 2);
  std::memcpy(to + 2, kDigitPairs + 2 * (top % 100), 2);
  std::memcpy(to + 4, &middle, 8);
  std::memcpy(to + 12, &lower, 8);
}

// Writes the float rule's layout of m * 10^e (m > 0) after an optional minus sign. A decode
// writes one text per stored float, so this avoids calls and data-dependent loops: the digits
// are made once, then placed with fixed-size copies (the text is at most 24 characters; the
// copies may write further into `out`, within kFloatTextMax).
size_t lay_out_float(char* out, bool negative, uint64_t m, int e) {
  while (m % 10 == 0) {
    m /= 10;
    ++e;
  }
  const int n = digit_count(m);  // at most 17 for a double's shortest digits
  const int exp = e + n - 1;     // of the first digit
  // The digits end at scratch[24]; the 24 bytes after them are defined so that every fixed-size
  // read below stays within initialised bytes.
  char scratch[48];
  write_twenty_digits(scratch + 4, m);
  std::memset(scratch + 24, '0', 24);
  const char* d = scratch + 24 - n;
  char* p = out;
  if (negative) *p++ = '-';
  if (exp < -5 || exp > 15) {
    p[0] = d[0];
    if (n > 1) {
      p[1] = '.';
      std::memcpy(p + 2, d + 1, 16);
      p += n + 1;
    } else {
      p += 1;
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a >= 100) {
      *p++ = static_cast<char>('0' + a / 100);
      std::memcpy(p, kDigitPairs + 2 * (a % 100), 2);
      p += 2;
    } else if (a >= 10) {
      std::memcpy(p, kDigitPairs + 2 * a, 2);
      p += 2;
    } else {
      *p++ = static_cast<char>('0' + a);
    }
  } else if (exp < 0) {
    // "0." and up to four zeros: all four are written, the digits land over the ones not wanted.
    std::memcpy(p, "0.0000", 6);
    p += 1 - exp;
    std::memcpy(p, d, 24);
    p += n;
  } else if (n > exp + 1) {
    const int whole = exp + 1;
    std::memcpy(p, d, 16);
    p[whole] = '.';
    std::memcpy(p + whole + 1, d + whole, 16);
    p += n + 1;
  } else {
    // The digits, at most 15 zeros, then ".0".
    std::memcpy(p, d, 16);
    p += n;
    std::memset(p, '0', 16);
    p += exp + 1 - n;
    p[0] = '.';
    p[1] = '0';
    p += 2;
  }
  return static_cast<size_t>(p - out);
}

size_t write_zero(char* out, bool negative) {
  std::memcpy(out, "-0.0", 4);
  if (negative) return 4;
  std::memmove(out, out + 1, 3);
  return 3;
}

}  // namespace

// The shortest round-trip digits come from {fmt}'s Dragonbox (the nearest of the shortest
// candidates, ties to even: the digits std::to_chars gives), written straight into the caller's
// buffer. Decoding a stored float writes one text per number, so this path is hot: no string,
// no heap block, no second parse of a scientific text.
size_t write_float(char* out, double d) {
  assert(std::isfinite(d));
  if (d == 0) return write_zero(out, std::signbit(d));
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(d));
  return lay_out_float(out, std::signbit(d), dec.significand, dec.exponent);
}

size_t write_float32(char* out, float f) {
  assert(std::isfinite(f));
  if (f == 0) return write_zero(out, std::signbit(f));
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(f));
  return lay_out_float(out, std::signbit(f), dec.significand, dec.exponent);
}

void append_float(std::string& out, double d) {
  char buf[kFloatTextMax];
  out.append(buf, write_float(buf, d));
}

void append_float32(std::string& out, float f) {
  char buf[kFloatTextMax];
  out.append(buf, write_float32(buf, f));
}

std::string format_float32(float f) {
  char buf[kFloatTextMax];
  return std::string(buf, write_float32(buf, f));
}

std::string format_float(double d) {
  char buf[kFloatTextMax];
  return std::string(buf, write_float(buf, d));
}

}  // namespace talvo
