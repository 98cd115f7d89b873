/*
 * Reads, writes and removes parts of a JSON value named by dotted paths. One splitter feeds loops
 * that move a pointer down from the root, some through objects alone, others through arrays by
 * index as well. Writing checks the path's depth first, then creates containers as it descends.
 * Array growth goes through one limit check, and a counter kept by the caller can carry the
 * padding total across several writes.
 */
#include "query/path.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "util/strings.h"

namespace talvo {

namespace {

// Walks the components of a path without allocating. The empty path yields one empty
// component, and a trailing '.' yields a final empty one.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {}

  // The next component, or false when all have been taken.
  bool next(std::string_view& out) {
    // An empty rest_ cannot signal the end: after "a" is taken from "a.", rest_ is empty but one
    // empty component is still due. Hence the separate flag.
    if (done_) return false;
    const size_t dot = rest_.find('.');
    if (dot == std::string_view::npos) {
      out = rest_;
      done_ = true;
    } else {
      out = rest_.substr(0, dot);
      rest_.remove_prefix(dot + 1);
    }
    return true;
  }
  bool last() const { return done_; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

template <class V>
V* walk(V& doc, std::string_view path) {
  V* cur = &doc;
  Components parts(path);
  std::string_view c;
  while (parts.next(c)) {
    if (auto* arr = cur->if_array()) {
      const auto idx = parse_array_index(c);
      if (!idx || *idx >= arr->size()) return nullptr;
      cur = &(*arr)[*idx];
    } else if (auto* obj = cur->if_object()) {
      cur = obj->find(c);
      if (!cur) return nullptr;
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Null counts as a scalar, so set_path replaces a null member on the way by an object.
bool is_scalar(const JsonValue& v) { return !v.is_array() && !v.is_object(); }

}  // namespace

std::optional<uint64_t> parse_array_index(std::string_view component) {
  return parse_unsigned(component);
}

const JsonValue* get_object_path(const JsonValue& doc, std::string_view path, EmptyPath empty) {
  if (path.empty() && empty == EmptyPath::Self) return &doc;
  const JsonValue* cur = &doc;
  Components parts(path);
  std::string_view c;
  while (parts.next(c)) {
    const auto* obj = cur->if_object();
    if (!obj) return nullptr;
    cur = obj->find(c);
    if (!cur) return nullptr;
  }
  return cur;
}

const JsonValue* get_path(const JsonValue& doc, std::string_view path) { return walk(doc, path); }

JsonValue* get_path(JsonValue& doc, std::string_view path) { return walk(doc, path); }

bool remove_object_path(JsonValue& doc, std::string_view path) {
  JsonValue* cur = &doc;
  Components parts(path);
  std::string_view c;
  while (parts.next(c)) {
    auto* obj = cur->if_object();
    if (!obj) return false;
    if (parts.last()) return obj->erase(c).has_value();
    cur = obj->find(c);
    if (!cur) return false;
  }
  return false;
}

JsonValue get_path_or_null(const JsonValue& doc, std::string_view path) {
  const JsonValue* v = get_path(doc, path);
  return v ? *v : JsonValue();
}

namespace {

// A path as messages show it: whole when short, else its start (cut on a character boundary).
std::string shown(std::string_view path) {
  constexpr size_t kShown = 200;
  if (path.size() <= kShown) return std::string(path);
  // path[n] is the first byte dropped. If it continues a UTF-8 character, n moves back to that
  // character's lead byte: for a character in bytes 199 to 201, n ends at 199 and the whole
  // character is left out.
  size_t n = kShown;
  while (n > 0 && (static_cast<unsigned char>(path[n]) & 0xC0) == 0x80) --n;
  return std::string(path.substr(0, n)) + "...";
}

}  // namespace

bool path_too_deep(std::string_view path) {
  size_t components = 1;
  for (char ch : path)
    if (ch == '.' && ++components > kMaxPathComponents) return true;
  return false;
}

std::string path_too_deep_message(std::string_view path) {
  return fmt::format("cannot use '{}': a path may have at most {} components", shown(path),
                     kMaxPathComponents);
}

// The gap leaves out the written slot itself: size 3 and index 5 give a gap of 2, though the array
// grows by 3. Plain appending has a gap of 0.
PathResult padding_allowed(uint64_t size, uint64_t index, std::string_view path, uint64_t padded) {
  if (index < size) return {};
  const uint64_t gap = index - size;
  if (gap >= kMaxArrayPad)
    return std::unexpected(
        fmt::format("cannot write '{}': index {} would pad the array past {} elements", shown(path),
                    index, kMaxArrayPad));
  // Subtracting from the limit avoids overflow in gap + padded, and the min keeps the subtraction
  // from wrapping. With 1499990 already padded, a gap of 9 passes and 10 is refused.
  if (gap >= kMaxArrayPad - std::min(padded, kMaxArrayPad))
    return std::unexpected(
        fmt::format("cannot write '{}': index {} would pad arrays past {} elements in one update",
                    shown(path), index, kMaxArrayPad));
  return {};
}

PathResult pad_array_to_index(JsonValue::Array& array, uint64_t index, std::string_view path,
                              uint64_t* padded) {
  const uint64_t size = array.size();
  if (index < size) return {};
  if (auto r = padding_allowed(size, index, path, padded ? *padded : 0); !r) return r;
  // Counted after the check, so a refused write leaves the caller's total as it was.
  if (padded != nullptr) *padded += index - size;
  array.resize(static_cast<size_t>(index) + 1);
  return {};
}

// For "a.b.c" on {"a": 5}, the 5 becomes an empty object, "b" is created inside it, and the last
// step sets "c".
PathResult set_path(JsonValue& doc, std::string_view path, JsonValue value, uint64_t* padded) {
  if (path_too_deep(path)) return std::unexpected(path_too_deep_message(path));
  JsonValue* cur = &doc;
  Components parts(path);
  std::string_view c;
  while (parts.next(c)) {
    if (parts.last()) {
      if (auto* obj = cur->if_object()) {
        obj->set(std::string(c), std::move(value));
      } else if (auto* arr = cur->if_array()) {
        const auto idx = parse_array_index(c);
        if (!idx) return {};
        if (auto r = pad_array_to_index(*arr, *idx, path, padded); !r) return r;
        (*arr)[*idx] = std::move(value);
      }
      return {};
    }
    if (auto* obj = cur->if_object()) {
      JsonValue* member = obj->find(c);
      if (!member)
        member = &obj->set(std::string(c), JsonValue::object());
      else if (is_scalar(*member))
        *member = JsonValue::object();  // keeps the member's position
      cur = member;
    } else if (auto* arr = cur->if_array()) {
      const auto idx = parse_array_index(c);
      if (!idx) return {};
      if (*idx < arr->size()) {
        // Unlike an object member, an existing scalar element is not replaced; the next step then
        // finds no container and writes nothing.
        cur = &(*arr)[*idx];
      } else {
        // Padding leaves null at the index, which would stop the next step, so an object goes
        // there. The pointer is taken after the resize, which may move the elements.
        if (auto r = pad_array_to_index(*arr, *idx, path, padded); !r) return r;
        (*arr)[*idx] = JsonValue::object();
        cur = &(*arr)[*idx];
      }
    } else {
      return {};  // a scalar on the way: nothing to write into
    }
  }
  return {};
}

}  // namespace talvo
