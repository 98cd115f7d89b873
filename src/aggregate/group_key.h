// Group keys of $group: the 64-bit hash that picks the candidate groups of a key.
//
// The hash is SipHash-1-3 with both keys zero over a byte stream made from the key value. It only
// narrows the search: the grouping still compares keys with json_value_eq, so two keys that hash
// alike (1.0 and 1e0, a date and another text of the same instant, an array and the string of its
// JSON text) stay two groups. Every route that groups documents (the executor over decoded
// documents, the index and stored-byte routes) must feed exactly the bytes `hash_group_value`
// feeds, so that its groups meet the executor's; they all call it rather than re-deriving it.
//
// `SipHasher13` is a plain value: one hasher per key being hashed, owned by its caller. The free
// functions keep no state and may run on any thread; the hash has fixed keys and no random seed,
// so equal keys hash alike across threads, runs and processes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/bytes.h"
#include "util/json.h"

namespace talvo {

// Incremental SipHash-1-3 with a 64-bit result: one compression round per 8-byte block and three
// finalisation rounds. Feeding the same bytes in any split gives the same result. It satisfies the
// ByteHasher concept of query/index_value.h, so IndexValue::hash can feed it.
class SipHasher13 {
 public:
  SipHasher13() : SipHasher13(0, 0) {}
  SipHasher13(uint64_t k0, uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ull),
        v1_(k1 ^ 0x646f72616e646f6dull),
        v2_(k0 ^ 0x6c7967656e657261ull),
        v3_(k1 ^ 0x7465646279746573ull) {}

  void update(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    length_ += size;
    if (ntail_ != 0) {
      while (size != 0 && ntail_ < 8) {
        tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_++);
        --size;
      }
      if (ntail_ < 8) return;
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
    for (; size >= 8; size -= 8, p += 8) compress(load_le<uint64_t>(p));
    for (size_t i = 0; i < size; ++i) tail_ |= static_cast<uint64_t>(p[i]) << (8 * i);
    ntail_ = size;
  }

  // Feeds `v` as 8 bytes, little-endian.
  void write_u64(uint64_t v) {
    if (ntail_ == 0) {
      length_ += 8;
      compress(v);
      return;
    }
    unsigned char b[8];
    store_le(b, v);
    update(b, 8);
  }

  // The hash of everything fed so far; the hasher may be fed further afterwards.
  uint64_t finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const uint64_t b = (static_cast<uint64_t>(length_) << 56) | tail_;
    v3 ^= b;
    round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;    // bytes not yet compressed, little-endian
  size_t ntail_ = 0;     // how many (0..7)
  uint64_t length_ = 0;  // bytes fed in all; only its low byte enters the hash
};

// One group key value as the hash reads it, whether it comes from a decoded document or from
// stored bytes: its JSON kind and, for a number its decimal text, for a string its UTF-8 bytes,
// for an array or object its compact JSON text.
struct GroupHashInput {
  enum class Kind : uint8_t { Null, Bool, Number, String, Composite };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string_view text;
};

// Feeds one key value to `h`; every integer below is 8 bytes little-endian:
//   null                                          u64 0
//   boolean                                       u64 1, one byte 0 or 1
//   number whose text is a signed 64-bit integer  u64 2, the integer
//   other number reading as a finite double      u64 3, the double's bits (2.0 and 1e0 too)
//   number overflowing a double                   nothing
//   string of 10 or more bytes opening with four  its IndexValue::from_text fed by
//   digits, '-' and two digits                    IndexValue::hash (a date: u64 4, milliseconds)
//   any other string                              u64 5, the bytes, one byte 0xFF
//   array or object                               u64 5, its compact JSON text, one byte 0xFF
// Numbers are not fed through IndexValue::hash, which feeds an Int's bytes for an equal Float.
void hash_group_value(const GroupHashInput& v, SipHasher13& h);
// The same for a decoded value (borrowed).
void hash_group_value(const JsonValue& v, SipHasher13& h);

// The number rows of that table for a value already read: what hash_group_value feeds for a
// number whose text reads as the signed 64-bit integer `i`, and for one that reads as the finite
// double `d` (not as an integer). For readers of stored numbers, which then need no text.
void hash_group_integer(int64_t i, SipHasher13& h);
void hash_group_float(double d, SipHasher13& h);

// The hash of a single-value key: SipHash-1-3 (keys 0, 0) over u64 1 then hash_group_value.
// A compound key of n values hashes u64 n then each value the same way.
uint64_t group_key_hash(const JsonValue& v);

}  // namespace talvo
