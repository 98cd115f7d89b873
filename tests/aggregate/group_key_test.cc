/*
 * Pins the group hash to exact values by comparing it with OpenSSL's SipHash-1-3. The hasher is
 * first checked alone against that reference; the byte table then feeds the same reference
 * hand-built byte strings, so a changed tag, width or byte order shows up as a mismatch. The later
 * tests compare hashes with each other: which keys must share one, which must not, and that
 * undecoded inputs and numbers held as doubles hash like their decoded or textual forms.
 */
#include "aggregate/group_key.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "query/index_value.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;

// SipHash-1-3 with a 64-bit result through OpenSSL's MAC, the reference for our own hasher.
uint64_t openssl_siphash13(uint64_t k0, uint64_t k1, const std::string& data) {
  // SipHash reads its key as two little-endian words, k0 first. With k0 = 0x0706050403020100 and
  // k1 = 0x0f0e0d0c0b0a0908 the array becomes 00, 01, ... 0f.
  unsigned char key[16];
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<unsigned char>(k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EXPECT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // OpenSSL defaults to a 16-byte result and 2-4 rounds, so all three must be set. The params hold
  // pointers to these variables, which must stay alive until EVP_MAC_init has read them.
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  unsigned char out[8];
  size_t out_len = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, out, &out_len, sizeof out), 1);
  EXPECT_EQ(out_len, 8u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(out[i]) << (8 * i);
  return v;
}

TEST(SipHasher13, MatchesOpenSslForEveryLengthAndSplit) {
  std::mt19937_64 rng(7);
  for (const auto& [k0, k1] :
       {std::pair<uint64_t, uint64_t>{0, 0}, {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull}}) {
    // 67 is eight 8-byte blocks plus 3, so each tail length from 0 to 7 occurs with and without
    // full blocks before it.
    for (size_t len = 0; len <= 67; ++len) {
      std::string data(len, '\0');
      for (char& c : data) c = static_cast<char>(rng());
      const uint64_t want = openssl_siphash13(k0, k1, data);
      SipHasher13 whole(k0, k1);
      whole.update(data.data(), data.size());
      EXPECT_EQ(whole.finish(), want) << "length " << len;
      // The same bytes fed in uneven pieces, with 8-byte writes among them.
      SipHasher13 pieces(k0, k1);
      size_t pos = 0;
      while (pos < len) {
        // Pieces are 0 to 10 bytes, cut to what is left. A zero-length piece leaves pos alone and
        // must not disturb the hasher, and an 8-byte one can start in the middle of a block.
        const size_t n = std::min<size_t>(len - pos, rng() % 11);
        if (n == 8) {
          uint64_t v = 0;
          for (int i = 0; i < 8; ++i)
            v |= static_cast<uint64_t>(static_cast<unsigned char>(data[pos + i])) << (8 * i);
          // The word was assembled little-endian, so this must equal an update with the same eight
          // bytes.
          pieces.write_u64(v);
        } else {
          pieces.update(data.data() + pos, n);
        }
        pos += n;
      }
      EXPECT_EQ(pieces.finish(), want) << "length " << len << " in pieces";
    }
  }
}

// The bytes of a u64, little-endian.
std::string u64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Takes the bit pattern, not the numeric value, so -0.0 and 0.0 give different bytes.
std::string f64(double d) { return u64(std::bit_cast<uint64_t>(d)); }

// 5 is the tag of the text row. The closing 0xFF occurs in no UTF-8 text, so it marks where the
// string ends.
std::string str(std::string_view s) { return u64(5) + std::string(s) + "\xFF"; }

// group_key_hash is SipHash-1-3 (keys 0) over u64 1 and these bytes.
TEST(GroupKeyHash, FeedsTheByteTable) {
  // Each row opens with a u64 tag: 0 null, 1 bool, 2 integer, 3 float, 4 date as UTC milliseconds,
  // 5 text. Integers beyond int64 fall to the float row, 1e-400 underflows to 0.0, and 1e400 feeds
  // nothing, not even a tag. Strings that fail to read as a date stay text.
  const struct {
    const char* value;
    std::string bytes;
  } cases[] = {
      {"null", u64(0)},
      {"false", u64(1) + std::string(1, '\0')},
      {"true", u64(1) + "\x01"},
      {"1", u64(2) + u64(1)},
      {"-0", u64(2) + u64(0)},
      {"-7", u64(2) + u64(static_cast<uint64_t>(-7))},
      {"9223372036854775807", u64(2) + u64(INT64_MAX)},
      // Integral floats keep their float row.
      {"2.0", u64(3) + f64(2.0)},
      {"1e0", u64(3) + f64(1.0)},
      {"9223372036854775808", u64(3) + f64(9223372036854775808.0)},
      {"-0.0", u64(3) + f64(-0.0)},
      {"2.5", u64(3) + f64(2.5)},
      {"1e-400", u64(3) + f64(0.0)},
      {"1e400", ""},
      {"\"1\"", str("1")},
      {"\"2024-05-0\"", str("2024-05-0")},
      {"\"2024-05-06\"", u64(4) + u64(1714953600000)},
      {"\"2024-05-06T00:00:00Z\"", u64(4) + u64(1714953600000)},
      {"\"2024-13-06 nope\"", str("2024-13-06 nope")},
      {"[1,2]", str("[1,2]")},
      {"{\"a\":1,\"b\":[true]}", str("{\"a\":1,\"b\":[true]}")},
  };
  for (const auto& c : cases) {
    const uint64_t want = openssl_siphash13(0, 0, u64(1) + c.bytes);
    EXPECT_EQ(group_key_hash(json(c.value)), want) << c.value;
  }
}

TEST(GroupKeyHash, DistinctKindsApartNumberFormsAsTheTableSays) {
  const auto h = [](const char* v) { return group_key_hash(json(v)); };
  const std::vector<uint64_t> apart = {h("null"),  h("false"), h("1"), h("1.0"),
                                       h("\"1\""), h("true"),  h("0")};
  for (size_t i = 0; i < apart.size(); ++i)
    for (size_t j = i + 1; j < apart.size(); ++j) EXPECT_NE(apart[i], apart[j]) << i << "," << j;
  EXPECT_NE(h("1"), h("1e0"));  // integer against double
  EXPECT_EQ(h("1.0"), h("1e0"));
  // Equal hashes do not merge groups: the table still compares keys, and 1.0 and 1.00 end up
  // apart.
  EXPECT_EQ(h("1.0"), h("1.00"));
  // IndexValue::hash feeds an Int for an integral Float; the group hash does not.
  SipHasher13 via_index_value;
  // group_key_hash starts with this 1, so it has to go in first for the results to be comparable.
  // finish() is called twice below and must return the same value both times.
  via_index_value.write_u64(1);
  IndexValue::floating(2.0).hash(via_index_value);
  EXPECT_NE(h("2.0"), via_index_value.finish());
  EXPECT_EQ(h("2"), via_index_value.finish());
  // A date and another text of its instant hash alike; an array like the string of its text.
  EXPECT_EQ(h("\"2024-01-01\""), h("\"2024-01-01T00:00:00Z\""));
  // 01:00 at offset +01:00 is midnight UTC, so all these texts feed 1704067200000.
  EXPECT_EQ(h("\"2024-01-01\""), h("\"2024-01-01T01:00:00+01:00\""));
  EXPECT_EQ(h("[1,2]"), h("\"[1,2]\""));
  // Member order changes the text, so the hash.
  EXPECT_NE(h("{\"x\":1,\"y\":2}"), h("{\"y\":2,\"x\":1}"));
}

TEST(GroupKeyHash, StoredFormInputFeedsWhatTheDecodedValueFeeds) {
  using K = GroupHashInput::Kind;
  // The bool counts only for Bool. The text is the number as written, the string without its
  // quotes, or the compact JSON of an array or object.
  const struct {
    const char* value;
    GroupHashInput in;
  } cases[] = {
      {"null", {K::Null, false, {}}},
      {"true", {K::Bool, true, {}}},
      {"12", {K::Number, false, "12"}},
      {"1.5e3", {K::Number, false, "1.5e3"}},
      {"\"2024-05-06\"", {K::String, false, "2024-05-06"}},
      {"\"plain\"", {K::String, false, "plain"}},
      {"[1,{\"a\":null}]", {K::Composite, false, "[1,{\"a\":null}]"}},
  };
  for (const auto& c : cases) {
    SipHasher13 a, b;
    hash_group_value(json(c.value), a);
    hash_group_value(c.in, b);
    EXPECT_EQ(a.finish(), b.finish()) << c.value;
  }
}

}  // namespace
// A decoded float groups with the same number read from text.
TEST(GroupKeyHash, DoubleFormNumbersHashAsTheirText) {
  // 3.0 needs a text that still reads as a float, since "3" would feed the integer row. 0.1f
  // widens to a double that is not 0.1, so its text needs more digits.
  for (const double d : {0.5, -0.0, 0.0, 3.0, 1e16, 1e-7, 5e-324, static_cast<double>(0.1f)}) {
    EXPECT_EQ(group_key_hash(JsonValue(JsonNumber::of_double(d))),
              group_key_hash(JsonValue::number(format_float(d))))
        << d;
  }
  // Only the sign bit differs, and it reaches the hash; the integer text -0, by contrast, feeds
  // plain 0.
  EXPECT_NE(group_key_hash(JsonValue(JsonNumber::of_double(-0.0))),
            group_key_hash(JsonValue(JsonNumber::of_double(0.0))));
}

}  // namespace talvo
