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

#include "storage/document_form.h"
#include "util/float_text.h"
#include "util/utf8.h"

namespace talvo {

using stored_form::classify_number;
using stored_form::key_less;
using stored_form::normalise_sized;
using stored_form::NumberClass;
using stored_form::text_fault;

// ---- Normalisation ---------------------------------------------------------------------

std::optional<JsonValue> normalise_number(std::string_view text) {
  NumberClass c;
  if (!classify_number(text, c)) return std::nullopt;
  switch (c.tag) {
    case NumberTag::Zero:
      return JsonValue(JsonNumber("0"));
    case NumberTag::Signed:
      return JsonValue(c.i);
    case NumberTag::Unsigned:
      return JsonValue(c.u);
    case NumberTag::Float:
      return JsonValue(JsonNumber(format_float(c.f)));
    default:
      return JsonValue();
  }
}

Result<void> check_numbers_in_range(const JsonValue& value) {
  // An explicit stack: the value may nest as deep as its maker allowed.
  std::vector<const JsonValue*> pending{&value};
  while (!pending.empty()) {
    const JsonValue& v = *pending.back();
    pending.pop_back();
    if (const JsonNumber* n = v.if_number()) {
      if (n->is_double()) continue;  // finite by construction
      NumberClass c;
      if (!classify_number(n->text_view(), c)) continue;
      if (c.tag != NumberTag::PosInf && c.tag != NumberTag::NegInf) continue;
      std::string text(n->text_view());
      // A number of hundreds of digits is named by its start.
      if (text.size() > 40) text = text.substr(0, 32) + "...";
      return fail(JsonError{"number " + text +
                            " is out of range: its magnitude is beyond what a 64-bit float holds "
                            "(about 1.8e308)"});
    }
    // Pushed in reverse, so the first number met in member and element order is the one named.
    if (const auto* a = v.if_array()) {
      for (auto it = a->rbegin(); it != a->rend(); ++it) pending.push_back(&*it);
    } else if (const auto* o = v.if_object()) {
      for (size_t i = o->size(); i-- > 0;) pending.push_back(&o->at_index(i).second);
    }
  }
  return {};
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
    const JsonNumber& n = v.as_number();
    if (n.is_double()) {
      // A double form is its float's stored text already.
      size = 9;
      return true;
    }
    const std::string_view t = n.text_view();
    NumberClass c;
    if (!classify_number(t, c)) return fail(Fault::BadText);
    switch (c.tag) {
      case NumberTag::Zero:
        if (t != "0") v = JsonValue(JsonNumber("0"));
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
        if (text != t) v = JsonValue(JsonNumber(text));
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


}  // namespace

Result<uint64_t> stored_form::normalise_sized(JsonValue& doc) {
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


Result<void> normalise(JsonValue& doc) {
  if (auto r = normalise_sized(doc); !r) return fail(r.error());
  return {};
}

}  // namespace talvo
