/*
 * Turns a $group key value into a tagged byte stream and hashes it. A decoded JsonValue is first
 * reduced to a GroupHashInput that only views its text, and the overload taking that input picks
 * the tag and the bytes. Both overloads feed a hasher the caller owns, so several values can
 * follow one another in one stream.
 */
#include "aggregate/group_key.h"

#include <string>

#include "query/index_value.h"

namespace talvo {

static_assert(ByteHasher<SipHasher13>);

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a string may read as a date: 10 bytes or more opening "DDDD-DD".
bool date_shaped(std::string_view s) {
  // The size test runs first and keeps the indexing in range. Only the shape is checked: "2024-99
  // notes" passes too and goes to IndexValue::from_text.
  return s.size() >= 10 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) &&
         s[4] == '-' && is_digit(s[5]) && is_digit(s[6]);
}

void feed_string(std::string_view bytes, SipHasher13& h) {
  h.write_u64(5);
  h.update(bytes.data(), bytes.size());
  // 0xFF occurs in no UTF-8 text, so it marks where the string ends before a compound key's next
  // value.
  const unsigned char end = 0xFF;
  h.update(&end, 1);
}

}  // namespace

void hash_group_integer(int64_t i, SipHasher13& h) {
  h.write_u64(2);
  h.write_u64(static_cast<uint64_t>(i));
}

void hash_group_float(double d, SipHasher13& h) {
  h.write_u64(3);
  h.write_u64(std::bit_cast<uint64_t>(d));
}

void hash_group_value(const GroupHashInput& v, SipHasher13& h) {
  switch (v.kind) {
    case GroupHashInput::Kind::Null:
      h.write_u64(0);
      return;
    case GroupHashInput::Kind::Bool: {
      h.write_u64(1);
      const unsigned char b = v.boolean ? 1 : 0;
      h.update(&b, 1);
      return;
    }
    case GroupHashInput::Kind::Number: {
      const IndexValue n = IndexValue::from_number_text(v.text);
      if (n.kind() == IndexValue::Kind::Int) {
        hash_group_integer(n.as_int(), h);
      } else if (n.kind() == IndexValue::Kind::Float) {
        hash_group_float(n.as_float(), h);
      }
      return;
    }
    case GroupHashInput::Kind::String:
      if (date_shaped(v.text)) {
        IndexValue::from_text(v.text).hash(h);
      } else {
        feed_string(v.text, h);
      }
      return;
    case GroupHashInput::Kind::Composite:
      feed_string(v.text, h);
      return;
  }
}

void hash_group_value(const JsonValue& v, SipHasher13& h) {
  GroupHashInput in;
  // Declared outside the switch because in.text views it until the final call.
  std::string composite;
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      break;
    case JsonValue::Kind::Bool:
      in.kind = GroupHashInput::Kind::Bool;
      in.boolean = v.as_bool();
      break;
    case JsonValue::Kind::Number: {
      // Hashed here: the text lives in this scope.
      const NumberString text = v.number_text();
      in.kind = GroupHashInput::Kind::Number;
      in.text = text;
      hash_group_value(in, h);
      return;
    }
    case JsonValue::Kind::String:
      in.kind = GroupHashInput::Kind::String;
      in.text = v.as_string();
      break;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      in.kind = GroupHashInput::Kind::Composite;
      append_json_compact(composite, v);
      // The view is taken after the append, which may reallocate the buffer.
      in.text = composite;
      break;
  }
  hash_group_value(in, h);
}

uint64_t group_key_hash(const JsonValue& v) {
  SipHasher13 h;
  // The value count comes first: the key true feeds u64 1, u64 1, then byte 1, 17 bytes in all.
  h.write_u64(1);
  hash_group_value(v, h);
  return h.finish();
}

}  // namespace talvo
