// JsonValue: a JSON value and the in-memory form of a document, with the JSON reader and
// writers.
//
// Numbers are kept as their decimal text (or a double standing for its shortest text) and parsed
// on use; objects keep their members in insertion order with unique keys. A JsonValue is a plain
// value type: copies are deep, moves are cheap, and distinct values may be used from different
// threads. Concurrent reads of one value are safe; a write needs exclusive access.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <new>
#include <vector>

#include "error.h"
#include "util/float_text.h"

namespace talvo {

class JsonValue;

// An object's members in insertion order, with unique keys. Setting an existing key keeps its
// position; erasing a member moves the last member into its place. Lookups are linear for small
// objects and go through a hash index for large ones, so building or probing a large object
// in a loop stays linear overall.
class JsonObject {
 public:
  using Member = std::pair<std::string, JsonValue>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  JsonObject() = default;
  JsonObject(const JsonObject& o);
  JsonObject& operator=(const JsonObject& o);
  JsonObject(JsonObject&&) noexcept = default;
  JsonObject& operator=(JsonObject&&) noexcept = default;
  ~JsonObject();

  // Defined below JsonValue: these need the member type complete (clang checks it eagerly).
  size_t size() const;
  bool empty() const;
  void reserve(size_t n);
  void clear();

  // The member's value, or nullptr.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Position of the member, or size() when absent.
  size_t index_of(std::string_view key) const;

  // Sets the member: replaces the value in place, or appends a new member. Returns the value.
  JsonValue& set(std::string key, JsonValue value);
  // The member's value, appending a null member when absent.
  JsonValue& operator[](std::string_view key);
  // Removes the member (the last member moves into its position). Returns the removed value.
  std::optional<JsonValue> erase(std::string_view key);
  // Appends without checking for an existing key. Caller guarantees uniqueness.
  void push_back_unchecked(std::string key, JsonValue value);
  // The same with the value built in place from `args` (JsonValue's constructor arguments),
  // for decoders that build a tree without moving each value into it. Returns the value.
  template <class... A>
  JsonValue& emplace_back_unchecked(std::string_view key, A&&... args);

  const std::vector<Member>& members() const { return members_; }
  // Mutable member access; keys must not be changed through it (values may).
  Member& at_index(size_t i);
  const Member& at_index(size_t i) const;

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

  // Sorts members by key bytes (stable). Used by the stored-form normalisation.
  void sort_by_key();

 private:
  size_t lookup(std::string_view key) const;  // position or size()
  void index_insert(size_t pos);
  void rebuild_index() const;

  // Open-addressing table of member positions + 1 (0 empty, kTomb deleted); built lazily, only
  // past a size threshold, and never copied (a copy rebuilds it on its first lookup).
  struct Index {
    std::vector<uint32_t> slots;
    uint32_t tombs = 0;
  };

  std::vector<Member> members_;
  mutable std::unique_ptr<Index> index_;
};

class JsonNumber;

// The text of a number in a buffer of its own, for the one expression that reads it. A double-form
// number has no text to point to, so the text is written here; a text-form number's view points
// into the number. Neither copyable nor movable, and it gives no view of a temporary: name it
// (`const NumberString t = v.number_text();`) and keep it alive while its view is used.
class NumberString {
 public:
  NumberString(const NumberString&) = delete;
  NumberString& operator=(const NumberString&) = delete;

  std::string_view view() const& { return {data_, size_}; }
  std::string_view view() const&& = delete;
  operator std::string_view() const& { return view(); }  // NOLINT
  operator std::string_view() const&& = delete;
  std::string str() const { return std::string(data_, size_); }
  size_t size() const { return size_; }
  friend bool operator==(const NumberString& a, std::string_view b) {
    return std::string_view(a.data_, a.size_) == b;
  }

 private:
  friend class JsonNumber;
  explicit NumberString(const JsonNumber& n);

  const char* data_;
  size_t size_;
  char buf_[kFloatTextMax];
};

// A JSON number: its decimal text, or a finite double that stands for the text
// `format_float(d)`. The stored form's decoder makes the double form, so reading a number-heavy
// document formats nothing; text is written only where a caller asks for it. The two forms are
// one value: equality, the readings and the JSON out all go by the text (a double-form 0.5 equals
// the text "0.5"), and a double form's text always has a fraction or an exponent.
// Texts of up to 24 characters (nearly every number a document holds) live inline, so copying
// and freeing a number-heavy document does not cost a heap block per number.
class JsonNumber {
 public:
  static constexpr size_t kInline = 24;

  JsonNumber() noexcept : size_(0) {}
  JsonNumber(std::string_view s) { init(s); }               // NOLINT
  JsonNumber(const std::string& s) { init(s); }             // NOLINT
  JsonNumber(const char* s) { init(std::string_view(s)); }  // NOLINT
  // The number whose text is format_float(d). Precondition: `d` is finite.
  static JsonNumber of_double(double d) noexcept { return JsonNumber(kDouble, d); }
  // The same built where it is kept (`JsonValue(JsonNumber::kDouble, d)`, or an emplace with
  // these arguments): moving a fresh double form copies its whole buffer, of which only the
  // double was written, and that read waits for the write to reach the cache.
  struct DoubleForm {};
  static constexpr DoubleForm kDouble{};
  JsonNumber(DoubleForm, double d) noexcept : size_(kDoubleForm) { u_.d = d; }
  // An inline text or a double is copied with its whole buffer: a fixed-size copy, no call.
  JsonNumber(const JsonNumber& o) : size_(o.size_) {
    if (o.on_heap()) {
      u_.heap = std::allocator<char>().allocate(size_);
      std::memcpy(u_.heap, o.u_.heap, size_);
    } else {
      u_ = o.u_;
    }
  }
  JsonNumber(JsonNumber&& o) noexcept : u_(o.u_), size_(o.size_) { o.size_ = 0; }
  JsonNumber& operator=(const JsonNumber& o) {
    JsonNumber t(o);
    swap(t);
    return *this;
  }
  JsonNumber& operator=(JsonNumber&& o) noexcept {
    JsonNumber t(std::move(o));
    swap(t);
    return *this;
  }
  ~JsonNumber() {
    if (on_heap()) std::allocator<char>().deallocate(u_.heap, size_);
  }

  bool is_double() const { return size_ == kDoubleForm; }
  // The double of a double-form number. Precondition: is_double().
  double double_value() const { return u_.d; }
  // The text of a text-form number. Precondition: !is_double().
  std::string_view text_view() const { return {on_heap() ? u_.heap : u_.inline_text, size_}; }
  // The text, whichever the form.
  NumberString text() const { return NumberString(*this); }
  void append_text(std::string& out) const;
  // Bytes held in a heap block (a text longer than the inline buffer), else 0.
  size_t heap_bytes() const { return on_heap() ? size_ : 0; }

  void swap(JsonNumber& o) noexcept {
    std::swap(u_, o.u_);
    std::swap(size_, o.size_);
  }
  // Text equality across the forms.
  friend bool operator==(const JsonNumber& a, const JsonNumber& b);

 private:
  static constexpr size_t kDoubleForm = ~size_t{0};

  // Sizes past the inline buffer, the double form's mark excepted: one compare.
  bool on_heap() const { return size_ - (kInline + 1) < kDoubleForm - (kInline + 1); }
  void init(std::string_view s) {
    size_ = s.size();  // never kDoubleForm: no text is that long
    if (size_ > kInline) {
      u_.heap = std::allocator<char>().allocate(size_);
      std::memcpy(u_.heap, s.data(), size_);
      return;
    }
    // Two overlapping fixed-size copies per length class: a decode makes one text per number,
    // and a memcpy of a variable length is a call.
    const char* from = s.data();
    char* to = u_.inline_text;
    const size_t n = size_;
    if (n >= 8) {
      if (n > 16) {
        std::memcpy(to, from, 16);
      } else {
        std::memcpy(to, from, 8);
      }
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n != 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }

  union Storage {
    char inline_text[kInline];
    char* heap;
    double d;
  } u_;
  size_t size_;  // the text's length, or kDoubleForm
};

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Object = JsonObject;

  JsonValue() noexcept {}
  JsonValue(std::nullptr_t) noexcept {}                         // NOLINT
  JsonValue(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }  // NOLINT
  JsonValue(std::string s) : kind_(Kind::String) {              // NOLINT
    new (&u_.s) std::string(std::move(s));
  }
  JsonValue(std::string_view s) : JsonValue(std::string(s)) {}                     // NOLINT
  JsonValue(const char* s) : JsonValue(std::string(s)) {}                          // NOLINT
  JsonValue(Array a) : kind_(Kind::Array) { new (&u_.a) Array(std::move(a)); }     // NOLINT
  JsonValue(Object o) : kind_(Kind::Object) { new (&u_.o) Object(std::move(o)); }  // NOLINT
  JsonValue(JsonNumber n) noexcept : kind_(Kind::Number) {                         // NOLINT
    new (&u_.n) JsonNumber(std::move(n));
  }
  // The double-form number of `d`, built in place. Precondition: `d` is finite.
  JsonValue(JsonNumber::DoubleForm, double d) noexcept : kind_(Kind::Number) {
    new (&u_.n) JsonNumber(JsonNumber::kDouble, d);
  }
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) JsonValue(I i)
      : JsonValue(JsonNumber(std::to_string(i))) {}  // NOLINT
  // A float, written by format_float (non-finite values become null).
  JsonValue(double d);  // NOLINT

  // A number from its text; the caller guarantees it is a valid JSON number text.
  static JsonValue number(std::string_view text) { return JsonValue(JsonNumber(text)); }
  static JsonValue array() { return JsonValue(Array{}); }
  static JsonValue object() { return JsonValue(Object{}); }

  // Scalars are copied and freed in line (an array of numbers costs no call per element);
  // strings and containers out of line.
  JsonValue(const JsonValue& o) : kind_(o.kind_) {
    if (kind_ == Kind::Number) {
      new (&u_.n) JsonNumber(o.u_.n);
    } else if (kind_ == Kind::Bool) {
      u_.b = o.u_.b;
    } else if (kind_ != Kind::Null) {
      copy_from(o);
    }
  }
  JsonValue(JsonValue&& o) noexcept : kind_(o.kind_) { move_from(o); }
  JsonValue& operator=(const JsonValue& o) {
    if (this != &o) *this = JsonValue(o);
    return *this;
  }
  // `o` may live inside this value (an element or member of it): it is moved out before this
  // value's old content is freed.
  JsonValue& operator=(JsonValue&& o) noexcept {
    if (this != &o) {
      JsonValue t(std::move(o));
      release();
      kind_ = t.kind_;
      move_from(t);
    }
    return *this;
  }
  ~JsonValue() { release(); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Typed access; the caller checks the kind first (UB otherwise is avoided: these assert).
  bool as_bool() const { return expect(Kind::Bool), u_.b; }
  const std::string& as_string() const { return expect(Kind::String), u_.s; }
  std::string& as_string() { return expect(Kind::String), u_.s; }
  const JsonNumber& as_number() const { return expect(Kind::Number), u_.n; }
  // The number's text (see NumberString: name the result, do not keep a view of a temporary).
  NumberString number_text() const { return as_number().text(); }
  const Array& as_array() const { return expect(Kind::Array), u_.a; }
  Array& as_array() { return expect(Kind::Array), u_.a; }
  const Object& as_object() const { return expect(Kind::Object), u_.o; }
  Object& as_object() { return expect(Kind::Object), u_.o; }

  // Pointers, nullptr when the kind differs.
  const bool* if_bool() const { return kind_ == Kind::Bool ? &u_.b : nullptr; }
  const std::string* if_string() const { return kind_ == Kind::String ? &u_.s : nullptr; }
  const JsonNumber* if_number() const { return kind_ == Kind::Number ? &u_.n : nullptr; }
  const Array* if_array() const { return kind_ == Kind::Array ? &u_.a : nullptr; }
  Array* if_array() { return kind_ == Kind::Array ? &u_.a : nullptr; }
  const Object* if_object() const { return kind_ == Kind::Object ? &u_.o : nullptr; }
  Object* if_object() { return kind_ == Kind::Object ? &u_.o : nullptr; }

  // Number readings (nothing when not a number or the text does not fit):
  // as_i64/as_u64 accept only integer texts (no fraction, no exponent) within range;
  // as_f64 reads any number text (overflow gives ±infinity).
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  std::optional<double> as_f64() const;

  // Object member lookup; nullptr when not an object or absent.
  const JsonValue* get(std::string_view key) const;
  JsonValue* get(std::string_view key);

  // Kind-and-text equality ("JSON equality"): numbers compare by text (1 != 1.0), object
  // member order is ignored.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  // A tagged union rather than a std::variant: copying and freeing a value switches on the
  // kind in place, where a variant makes an indirect call per value, and arrays of numbers
  // (vectors, series) are copied and freed element by element.
  union Storage {
    Storage() noexcept {}
    ~Storage() {}
    bool b;
    JsonNumber n;
    std::string s;
    Array a;
    Object o;
  };

  // Typed access on the wrong kind is a caller's fault; it throws as std::get does.
  void expect(Kind k) const {
    if (kind_ != k) [[unlikely]]
      throw_wrong_kind();
  }
  [[noreturn]] static void throw_wrong_kind();

  // Copies a string, array or object `o` (of kind kind_) into this value's uninitialised
  // storage.
  void copy_from(const JsonValue& o);
  // Frees a string, array or object.
  void destroy_container() noexcept;
  // Frees the content (kind_ is left as it was).
  void release() noexcept {
    if (kind_ == Kind::Number) {
      u_.n.~JsonNumber();
    } else if (kind_ > Kind::Number) {
      destroy_container();
    }
  }
  // Moves the content of `o` (of kind kind_) into this value's uninitialised storage; `o` keeps
  // its kind with a moved-from content.
  void move_from(JsonValue& o) noexcept {
    switch (kind_) {
      case Kind::Null: break;
      case Kind::Bool: u_.b = o.u_.b; break;
      case Kind::Number: new (&u_.n) JsonNumber(std::move(o.u_.n)); break;
      case Kind::String: new (&u_.s) std::string(std::move(o.u_.s)); break;
      case Kind::Array: new (&u_.a) Array(std::move(o.u_.a)); break;
      case Kind::Object: new (&u_.o) Object(std::move(o.u_.o)); break;
    }
  }
  Storage u_;
  Kind kind_ = Kind::Null;
};

inline size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline void JsonObject::reserve(size_t n) { members_.reserve(n); }
template <class... A>
JsonValue& JsonObject::emplace_back_unchecked(std::string_view key, A&&... args) {
  Member& m = members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                    std::forward_as_tuple(std::forward<A>(args)...));
  if (index_) index_insert(members_.size() - 1);
  return m.second;
}
inline JsonObject::Member& JsonObject::at_index(size_t i) { return members_[i]; }
inline const JsonObject::Member& JsonObject::at_index(size_t i) const { return members_[i]; }

// Deep JSON equality; the same as operator==.
inline bool json_value_eq(const JsonValue& a, const JsonValue& b) { return a == b; }

// Strict RFC 8259 reader. Rejects nesting deeper than 127 arrays/objects and anything but white
// space after the value. Never reads out of bounds. A duplicate key keeps its first position and
// takes the last value.
Result<JsonValue> parse_json(std::string_view text);
// The same, returning the bare reader error (the legacy-document decoder wants the text).
std::expected<JsonValue, JsonError> parse_json_raw(std::string_view text);

// Compact text: no blanks, member order kept, number texts as held.
std::string to_json_compact(const JsonValue& v);
void append_json_compact(std::string& out, const JsonValue& v);
// Two-space indentation, ": " after keys, [] and {} for empty containers.
std::string to_json_pretty(const JsonValue& v);
// Appends `s` as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view s);

// The one float formatter of the system: the shortest round-trip digits d1..dn with decimal
// exponent E, written as: zero "0.0"/"-0.0"; E < -5 or E > 15 "d1.d2..dne±E" (1e+16, 1.5e-7);
// -5 <= E < 0 "0.000ddd"; otherwise plain with at least one fraction digit ("100.0", "123.456").
// Precondition: `d` is finite.
std::string format_float(double d);
void append_float(std::string& out, double d);
// The same rule over the shortest digits that read back as the same 32-bit float (0.1f is "0.1",
// not the digits of the double it widens to). Precondition: `f` is finite.
std::string format_float32(float f);
void append_float32(std::string& out, float f);

// True when `text` is a valid JSON number text.
bool is_json_number_text(std::string_view text);

}  // namespace talvo
