// Filter evaluation on stored document bytes: the binary form is walked in place, member by
// member, and only the value at a tested path is read (a nested array or object at that path is
// decoded, since its key is its compact JSON text). A legacy record kept as JSON text is decoded
// once per call. Each answer here mirrors a rule of filter_matches; wherever the bytes alone
// cannot settle it, the answer is Undecided.
#include <cmath>
#include <optional>

#include "storage/document.h"
#include "query/path.h"
#include "query/query.h"
#include "query/compare.h"

namespace talvo {

namespace {

bool is_legacy_text(std::string_view stored) {
  return !stored.empty() && (stored[0] == '{' || stored[0] == '[');
}

enum class Lookup : uint8_t { Found, Missing, Unreadable };

// The top-level container of a binary record, opened once for all the lookups of one test:
// `state` is Found for an object (whose keys are then checked once too), Missing for an array or
// a scalar, Unreadable for bytes that do not open.
struct StoredTop {
  explicit StoredTop(std::string_view stored) {
    if (StoredContainer::open(stored, object) != StoredFault::None) {
      state = Lookup::Unreadable;
    } else if (object.kind() != StoredContainer::Kind::Object) {
      state = Lookup::Missing;
    } else {
      keys = object.check_keys();
      state = Lookup::Found;
    }
  }

  Lookup state = Lookup::Unreadable;
  StoredContainer object;
  StoredContainer::KeyCheck keys;
};

// The rest of find_stored once `path` left the top level: `e` is the member found there.
Lookup find_nested(StoredElement& e, std::string_view path) {
  StoredContainer c;
  for (;;) {
    if (e.type != StoredType::Container) return Lookup::Missing;
    if (StoredContainer::open(e.data, c) != StoredFault::None) return Lookup::Unreadable;
    if (c.kind() != StoredContainer::Kind::Object) return Lookup::Missing;
    const size_t dot = path.find('.');
    bool found = false;
    if (c.find(path.substr(0, dot), e, found) != StoredFault::None) return Lookup::Unreadable;
    if (!found) return Lookup::Missing;
    if (dot == std::string_view::npos) return Lookup::Found;
    path.remove_prefix(dot + 1);
  }
}

// Follows `path` (split at every '.', as get_object_path splits it) from the top-level container
// through nested objects only. An array, a scalar or a missing member on the way is Missing;
// bytes that cannot be read on the way are Unreadable.
Lookup find_stored(const StoredTop& top, std::string_view path, StoredElement& out) {
  if (top.state != Lookup::Found) return top.state;
  // Paths are short: a plain scan for the dot beats a library call.
  size_t end = 0;
  while (end < path.size() && path[end] != '.') ++end;
  bool found = false;
  if (top.object.find(std::string_view(path.data(), end), top.keys, out, found) !=
      StoredFault::None)
    return Lookup::Unreadable;
  if (!found) return Lookup::Missing;
  if (end == path.size()) return Lookup::Found;
  return find_nested(out, path.substr(end + 1));
}

Lookup find_stored(std::string_view stored, std::string_view path, StoredElement& out) {
  return find_stored(StoredTop(stored), path, out);
}

// The IndexValue that IndexValue::from_json gives for the element once decoded, read from its
// stored kind. Nothing when the element's bytes cannot be read.
std::optional<IndexValue> stored_index_value(const StoredElement& e) {
  switch (e.type) {
    case StoredType::Null:
      return IndexValue::null();
    case StoredType::False:
      return IndexValue::boolean(false);
    case StoredType::True:
      return IndexValue::boolean(true);
    case StoredType::String:
      return IndexValue::from_text(e.data);
    case StoredType::Number: {
      StoredNumber n;
      if (read_stored_number(e.data, n) != StoredFault::None) return std::nullopt;
      switch (n.tag) {
        case NumberTag::Zero:
          return IndexValue::integer(0);
        case NumberTag::Signed:
          return IndexValue::integer(n.i);
        case NumberTag::Unsigned:
          // The decoded text of a value past i64 reads back as the nearest float.
          if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return IndexValue::integer(static_cast<int64_t>(n.u));
          return IndexValue::floating(static_cast<double>(n.u));
        default:
          // Floats and decimals decode to a float text, even when integral; NaN and the
          // infinities decode to null.
          if (!std::isfinite(n.f)) return IndexValue::null();
          return IndexValue::floating(n.f);
      }
    }
    case StoredType::Container: {
      auto v = decode_stored_element(e);
      if (!v) return std::nullopt;
      return IndexValue::from_json(*v);
    }
  }
  return std::nullopt;
}

// raw_string_at_path on an opened record.
RawString string_at(const StoredTop& top, std::string_view path) {
  StoredElement e;
  switch (find_stored(top, path, e)) {
    case Lookup::Missing:
      return {RawString::State::NoString, {}};
    case Lookup::Unreadable:
      return {RawString::State::Undecided, {}};
    case Lookup::Found:
      break;
  }
  switch (e.type) {
    case StoredType::String:
      return {RawString::State::Found, e.data};
    case StoredType::Null:
    case StoredType::False:
    case StoredType::True:
      return {RawString::State::NoString, {}};
    case StoredType::Number: {
      StoredNumber n;
      if (read_stored_number(e.data, n) != StoredFault::None)
        return {RawString::State::Undecided, {}};
      return {RawString::State::NoString, {}};
    }
    case StoredType::Container: {
      StoredContainer c;
      if (StoredContainer::open(e.data, c) != StoredFault::None)
        return {RawString::State::Undecided, {}};
      return {RawString::State::NoString, {}};
    }
  }
  return {RawString::State::Undecided, {}};
}

// Where the raw matchers read values from: a binary-form record walked in place, or a legacy
// JSON record decoded once.
class BinarySource {
 public:
  explicit BinarySource(std::string_view stored) : top_(stored) {}

  std::optional<IndexValue> key(std::string_view path) const {
    StoredElement e;
    if (find_stored(top_, path, e) != Lookup::Found) return std::nullopt;
    return stored_index_value(e);
  }
  // Whether the value at `path` is Equal to `operand`; nothing when the path is missing or
  // unreadable.
  std::optional<bool> equals(std::string_view path, const IndexValue& operand) const {
    StoredElement e;
    if (find_stored(top_, path, e) != Lookup::Found) return std::nullopt;
    // A string with other bytes than a String operand is never Equal to it: its key is those
    // bytes as a String, or a Date. This skips the date reading for most rejected records.
    if (e.type == StoredType::String && operand.kind() == IndexValue::Kind::String &&
        e.data != operand.as_string())
      return false;
    const auto k = stored_index_value(e);
    if (!k) return std::nullopt;
    return IndexValue::compare(*k, operand) == 0;
  }
  bool present(std::string_view path) const {
    StoredElement e;
    return find_stored(top_, path, e) == Lookup::Found;
  }
  RawString string(std::string_view path) const { return string_at(top_, path); }

 private:
  StoredTop top_;
};

class LegacySource {
 public:
  explicit LegacySource(std::string_view stored) : stored_(stored) {}

  // A record that does not decode has no values.
  std::optional<IndexValue> key(std::string_view path) {
    const JsonValue* v = lookup(path);
    if (v == nullptr) return std::nullopt;
    return IndexValue::from_json(*v);
  }
  std::optional<bool> equals(std::string_view path, const IndexValue& operand) {
    const auto k = key(path);
    if (!k) return std::nullopt;
    return IndexValue::compare(*k, operand) == 0;
  }

 private:
  const JsonValue* lookup(std::string_view path) {
    if (!doc_) {
      auto d = decode_document(stored_);
      doc_ = d ? std::move(*d) : JsonValue();
    }
    return doc_->is_object() ? get_object_path(*doc_, path) : nullptr;
  }

  std::string_view stored_;
  std::optional<JsonValue> doc_;
};

RawMatch from_bool(bool b) { return b ? RawMatch::Match : RawMatch::NoMatch; }


// match_raw_document's conditions, on either form.
template <class Source>
RawMatch document_field(const Condition& c, std::string_view path, Source& src) {
  using K = Condition::Kind;
  switch (c.kind) {
    case K::Eq: {
      const auto eq = src.equals(path, c.value());
      return from_bool(eq && *eq);
    }
    case K::Ne: {
      const auto eq = src.equals(path, c.value());
      return from_bool(eq ? !*eq : !c.value().is_null());
    }
    case K::Gt:
    case K::Gte:
    case K::Lt:
    case K::Lte: {
      const auto k = src.key(path);
      if (!k) return RawMatch::Undecided;
      return from_bool(query_detail::compare_holds(IndexValue::compare(*k, c.value()), c.kind));
    }
    case K::In: {
      const auto k = src.key(path);
      return from_bool(k && index_value_bsearch(c.values(), *k));
    }
    default:
      return RawMatch::Undecided;
  }
}

// match_raw_extended's conditions, on the binary form.
RawMatch extended_field(const Condition& c, std::string_view path, const BinarySource& src) {
  using K = Condition::Kind;
  switch (c.kind) {
    case K::Eq:
    case K::Ne:
      return document_field(c, path, src);
    case K::Gt:
    case K::Gte:
    case K::Lt:
    case K::Lte: {
      const auto k = src.key(path);
      return from_bool(k && query_detail::compare_holds(IndexValue::compare(*k, c.value()), c.kind));
    }
    case K::In: {
      const auto k = src.key(path);
      return from_bool(k && index_value_bsearch(c.values(), *k));
    }
    case K::Nin: {
      const auto k = src.key(path);
      return from_bool(!index_value_bsearch(c.values(), k ? *k : IndexValue::null()));
    }
    case K::Exists:
      return from_bool(src.present(path) == c.exists());
    case K::Regex:
      return raw_regex_match(c.regex(), src.string(path));
    default:
      return RawMatch::Undecided;
  }
}

template <bool kExtended, class Source>
RawMatch raw_field(const Filter& f, Source& src) {
  // filter_matches takes the empty path as the tested value itself while the stored form would
  // read the member with the empty key: leave it to the decoded document.
  const std::string& path = f.path();
  if (path.empty()) return RawMatch::Undecided;
  if constexpr (kExtended)
    return extended_field(f.condition(), path, src);
  else
    return document_field(f.condition(), path, src);
}

template <bool kExtended, class Source>
RawMatch raw_node(const Filter& f, Source& src);

// A child of And or Or: field conditions, the common case, are tested without going through
// raw_node again.
template <bool kExtended, class Source>
RawMatch raw_child(const Filter& f, Source& src) {
  return f.kind() == Filter::Kind::Field ? raw_field<kExtended>(f, src)
                                         : raw_node<kExtended>(f, src);
}

template <bool kExtended, class Source>
RawMatch raw_node(const Filter& f, Source& src) {
  switch (f.kind()) {
    case Filter::Kind::And:
      for (const Filter& child : f.children()) {
        const RawMatch r = raw_child<kExtended>(child, src);
        if (r != RawMatch::Match) return r;
      }
      return RawMatch::Match;
    case Filter::Kind::Or: {
      bool undecided = false;
      for (const Filter& child : f.children()) {
        const RawMatch r = raw_child<kExtended>(child, src);
        if (r == RawMatch::Match) return r;
        if (r == RawMatch::Undecided) {
          if (kExtended) return r;
          undecided = true;
        }
      }
      return undecided ? RawMatch::Undecided : RawMatch::NoMatch;
    }
    case Filter::Kind::MatchAll:
      return RawMatch::Match;
    case Filter::Kind::Field:
      return raw_field<kExtended>(f, src);
    case Filter::Kind::Nor:
    case Filter::Kind::ExprCompare:
      return RawMatch::Undecided;
  }
  return RawMatch::Undecided;
}

}  // namespace

RawMatch match_raw_document(const Filter& filter, std::string_view stored) {
  if (is_legacy_text(stored)) {
    LegacySource src(stored);
    return raw_node<false>(filter, src);
  }
  BinarySource src(stored);
  return raw_node<false>(filter, src);
}

RawMatch match_raw_extended(const Filter& filter, std::string_view stored) {
  // Callers send binary records only; a legacy text here is left to the decoder, not misread.
  if (is_legacy_text(stored)) return RawMatch::Undecided;
  const BinarySource src(stored);
  return raw_node<true>(filter, src);
}

std::optional<JsonValue> raw_value_at_path(std::string_view stored, std::string_view key) {
  if (is_legacy_text(stored)) {
    auto doc = decode_document(stored);
    if (!doc || !doc->is_object()) return std::nullopt;
    const JsonValue* v = doc->as_object().find(key);
    if (v == nullptr) return std::nullopt;
    return std::move(*v);  // NOLINT: a copy is needed anyway; the document dies here
  }
  StoredContainer c;
  if (StoredContainer::open(stored, c) != StoredFault::None) return std::nullopt;
  if (c.kind() != StoredContainer::Kind::Object) return std::nullopt;
  StoredElement e;
  bool found = false;
  if (c.find(key, e, found) != StoredFault::None || !found) return std::nullopt;
  auto v = decode_stored_element(e);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<IndexValue> raw_index_value_at_path(std::string_view stored, std::string_view path) {
  StoredElement e;
  if (find_stored(stored, path, e) != Lookup::Found) return std::nullopt;
  return stored_index_value(e);
}

RawString raw_string_at_path(std::string_view stored, std::string_view path) {
  return string_at(StoredTop(stored), path);
}

RawMatch raw_regex_match(const Condition::Regex& regex, const RawString& found) {
  switch (found.state) {
    case RawString::State::Found:
      return from_bool(regex.search(found.text));
    case RawString::State::NoString:
      return RawMatch::NoMatch;
    case RawString::State::Undecided:
      return RawMatch::Undecided;
  }
  return RawMatch::Undecided;
}

RawMatch raw_regex_match(const Condition& condition, const RawString& found) {
  return raw_regex_match(condition.regex(), found);
}

}  // namespace talvo
