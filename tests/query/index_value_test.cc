/*
 * Pins down the index key type: how JSON and text become keys, how keys of different kinds order,
 * what they feed to a hasher, and how they turn back into JSON. The central rule is that equality,
 * ordering and hashing agree, even between an integer and a float of the same value. Hand-written
 * tables fix the known cases; a shared pool of boundary values then checks the order and the hash
 * feeds pair by pair. The calendar functions behind the date values are tested near the end,
 * followed by a check that numbers held as doubles give the same keys as their text.
 */
#include "query/index_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "test_util.h"
#include "util/civil_time.h"
#include "util/json.h"

namespace talvo {

// Readable failures.
void PrintTo(const IndexValue& v, std::ostream* os) {
  // GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
  // IndexValue and outside the anonymous one. Floats print in hexadecimal, which shows
  // neighbouring doubles as different, and the stream is then set back so that later output is not
  // affected.
  switch (v.kind()) {
    case IndexValue::Kind::Null:
      *os << "Null";
      break;
    case IndexValue::Kind::Bool:
      *os << "Bool(" << v.as_bool() << ")";
      break;
    case IndexValue::Kind::Int:
      *os << "Int(" << v.as_int() << ")";
      break;
    case IndexValue::Kind::Float:
      *os << "Float(" << std::hexfloat << v.as_float() << std::defaultfloat << ")";
      break;
    case IndexValue::Kind::Date:
      *os << "Date(" << v.as_date() << ")";
      break;
    case IndexValue::Kind::String:
      *os << "String(\"" << v.as_string() << "\")";
      break;
  }
}

namespace {

using K = IndexValue::Kind;

using talvo::testing::json;

// Same kind and same payload bits (stricter than compare-Equal).
bool identical(const IndexValue& a, const IndexValue& b) {
  // Kinds are compared first because an Int 1 and a Float 1.0 are equal to the normal comparison,
  // and a table that expects one must not accept the other.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Null:
      return true;
    case K::Bool:
      return a.as_bool() == b.as_bool();
    case K::Int:
      return a.as_int() == b.as_int();
    case K::Float:
      // Comparing bits tells -0.0 from 0.0 and lets a NaN match itself; the built-in == on doubles
      // does neither.
      return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
    case K::Date:
      return a.as_date() == b.as_date();
    case K::String:
      return a.as_string() == b.as_string();
  }
  // The kinds listed above have returned by now; this covers a value outside the enumeration.
  return false;
}

IndexValue I(int64_t i) { return IndexValue::integer(i); }
IndexValue F(double d) { return IndexValue::floating(d); }
IndexValue D(int64_t ms) { return IndexValue::date(ms); }
// Builds a String key directly, without the date recognition of from_text, so a text that looks
// like a date stays a String.
IndexValue S(std::string s) { return IndexValue::string(std::move(s)); }

// Base for the expected times below, which add the time of day in milliseconds. The CivilTime test
// checks it against days_from_civil.
constexpr int64_t kJan15 = 1705276800000;  // 2024-01-15T00:00:00Z

TEST(IndexValueFromJson, Table) {
  struct Case {
    const char* json;
    IndexValue want;
  };
  // Integer text that fits int64_t becomes an Int; one step outside the range it becomes the
  // nearest Float. A fraction or exponent makes a Float even for a whole value, so 1e0 is not an
  // Int. Overflow to infinity gives Null: 1234567890e300 is about 1.2e309 and too large, while
  // 123456789e300 still fits. Underflow gives a zero that keeps its sign. Arrays and objects
  // become a String of their compact JSON, with member order and number spelling kept, so [1,2]
  // and the string "[1,2]" end up as the same key.
  const Case cases[] = {
      {"null", IndexValue::null()},
      {"true", IndexValue::boolean(true)},
      {"false", IndexValue::boolean(false)},
      {"1", I(1)},
      {"-0", I(0)},
      {"9223372036854775807", I(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", I(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", F(9223372036854775808.0)},
      {"-9223372036854775809", F(-9223372036854775808.0)},
      {"1.0", F(1.0)},
      {"1e0", F(1.0)},
      {"1.5", F(1.5)},
      {"-0.0", F(-0.0)},
      {"0.1", F(0.1)},
      {"1e400", IndexValue::null()},
      {"-1e400", IndexValue::null()},
      {"1234567890e300", IndexValue::null()},
      {"123456789e300", F(123456789e300)},
      {"1e-400", F(0.0)},
      {"-1e-400", F(-0.0)},
      {"0.0000000000000000000000000000001e-300", F(0.0)},
      {"5e-324", F(5e-324)},
      {"[1,2]", S("[1,2]")},
      {"[ 1 , \"a\\u0001\" , {\"k\" : 1.50} ]", S("[1,\"a\\u0001\",{\"k\":1.50}]")},
      {"{\"b\": 1, \"a\": [ ]}", S("{\"b\":1,\"a\":[]}")},
      {"{}", S("{}")},
      {"\"[1,2]\"", S("[1,2]")},
      {"\"plain\"", S("plain")},
      {"\"\"", S("")},
  };
  for (const auto& c : cases) {
    // Checked with identical rather than ==, which would let a Float 1.0 pass where an Int 1 is
    // wanted.
    IndexValue got = IndexValue::from_json(json(c.json));
    EXPECT_TRUE(identical(got, c.want)) << c.json << " gave " << ::testing::PrintToString(got);
  }
}

TEST(IndexValueFromText, DateFormsAndLookalikes) {
  struct Case {
    const char* text;
    bool is_date;
    int64_t ms;  // when is_date
  };
  // The zone offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00, or 28800000 ms after
  // midnight. Fractions are cut to milliseconds and not rounded, so .123999999999 gives 123. The
  // form with a space and no zone allows a one-digit hour: 9:05:07 is 32707 seconds. The year
  // limit applies to the written date, so 9999-12-31 at -23:59 is accepted although its instant
  // falls in the following year.
  const Case cases[] = {
      // Form 4: a plain date, midnight UTC.
      {"2024-01-15", true, kJan15},
      {"2024-02-29", true, 1709164800000},
      {"1969-12-31", true, -86400000},
      {"0000-01-01", true, -62167219200000},
      // RFC 3339 with a zone; 'T', 't' or a space; fractions only here.
      {"2024-01-15T10:00:00Z", true, kJan15 + 36000000},
      {"2024-01-15t10:00:00+00:00", true, kJan15 + 36000000},
      {"2024-01-15 10:00:00z", true, kJan15 + 36000000},
      {"2024-01-15T10:00:00+02:00", true, kJan15 + 28800000},
      {"2024-01-15T10:00:00-00:30", true, kJan15 + 37800000},
      {"2024-01-15T00:30:00+01:00", true, kJan15 - 1800000},
      {"2024-01-15T10:00:00.250Z", true, kJan15 + 36000250},
      {"2024-01-15T10:00:00.2Z", true, kJan15 + 36000200},
      {"2024-01-15T10:00:00.123999999999Z", true, kJan15 + 36000123},
      {"1969-12-31T23:59:59.999Z", true, -1},
      // Leap second: same instant as the next minute's start.
      {"2016-12-31T23:59:60Z", true, 1483228800000},
      {"2016-12-31T23:59:60.5Z", true, 1483228800500},
      {"9999-12-31T23:59:59-23:59", true, 253402300799000 + 86340000},
      // Forms 2 and 3: no zone, no fraction, read as UTC.
      {"2024-01-15T10:00:00", true, kJan15 + 36000000},
      {"2024-01-15 10:00:00", true, kJan15 + 36000000},
      {"2016-12-31 23:59:60", true, 1483228800000},
      {"2024-01-15 9:05:07", true, kJan15 + 32707000},
      // Not dates.
      {"2024-01-15T10:00:00.250", false, 0},  // fraction without a zone
      {"2024-01-15 10:00:00.250", false, 0},
      {"2024-01-15t10:00:00", false, 0},  // 't' only with a zone
      {"2024-1-15", false, 0},            // byte 6 is '-'
      {"2024/01/15", false, 0},
      {"15-01-2024", false, 0},
      {"2024-01", false, 0},  // too short
      {"2024-13-01", false, 0},
      {"2024-00-10", false, 0},
      {"2023-02-29", false, 0},
      {"2024-04-31", false, 0},
      {"2024-01-00", false, 0},
      {"2024-01-15x", false, 0},  // trailing bytes
      {"2024-01-15 ", false, 0},
      {"2024-01-15T", false, 0},
      {"2024-01-15T10:00", false, 0},
      {"2024-01-15T24:00:00Z", false, 0},
      {"2024-01-15T10:60:00Z", false, 0},
      {"2024-01-15T10:00:61Z", false, 0},
      {"2024-01-15T10:00:00+24:00", false, 0},
      {"2024-01-15T10:00:00+02", false, 0},
      {"2024-01-15T10:00:00+0200", false, 0},
      {"2024-01-15T10:00:00.Z", false, 0},
      {"2024-01-15T10:00:00ZZ", false, 0},
      {"2024-01-15T1:00:00Z", false, 0},  // RFC 3339 fields are two digits
      {"2024-01-15T10:00:00 Z", false, 0},
      {"20240-01-15", false, 0},
      {"+2024-01-15", false, 0},
      {"2024-01-15\n", false, 0},
  };
  for (const auto& c : cases) {
    IndexValue v = IndexValue::from_text(c.text);
    if (c.is_date) {
      ASSERT_EQ(v.kind(), K::Date) << c.text;
      EXPECT_EQ(v.as_date(), c.ms) << c.text;
    } else {
      // A failed date is no error: the text stays as a String, byte for byte, including any
      // trailing space or newline.
      ASSERT_EQ(v.kind(), K::String) << c.text;
      EXPECT_EQ(v.as_string(), c.text);
    }
    // A JSON string goes the same way.
    EXPECT_TRUE(identical(IndexValue::from_json(JsonValue(c.text)), v)) << c.text;
  }
}

TEST(IndexValueCompare, Table) {
  using W = std::weak_ordering;
  // Around 2^53 doubles stop holding every integer, and the int64_t limits are where a conversion
  // between the two types can leave the range.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t k53 = int64_t{1} << 53;
  const double inf = std::numeric_limits<double>::infinity();
  // Negating the quiet NaN sets its sign bit, which places it at the far low end of the order; the
  // positive NaN goes above infinity.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    IndexValue a, b;
    W want;
  };
  // Kinds rank Null, Bool, numbers, Date, String, with Int and Float sharing one rank and
  // comparing by value. The rank decides before the content: the date 1999-12-31 sorts before the
  // string "0", though its text would sort after it. An Int must not be rounded to a double first:
  // 2^53 + 1 would round to 2^53 and look equal to the Float 9007199254740992.0. Negative zero
  // sits just below zero, whether that zero is an Int or a Float.
  const Case cases[] = {
      // Ranks.
      {IndexValue::null(), IndexValue::null(), W::equivalent},
      {IndexValue::null(), IndexValue::boolean(false), W::less},
      {IndexValue::boolean(true), I(kMin), W::less},
      {IndexValue::boolean(true), F(-inf), W::less},
      {F(inf), D(kMin), W::less},
      {I(kMax), D(kMin), W::less},
      {D(kMax), S(""), W::less},
      {IndexValue::from_text("1999-12-31"), S("0"), W::less},
      {IndexValue::from_text("1999-12-31"), F(1e300), W::greater},
      {IndexValue::boolean(false), IndexValue::boolean(true), W::less},
      // Numbers.
      {I(1), F(1.0), W::equivalent},
      {I(0), F(0.0), W::equivalent},
      {I(0), F(-0.0), W::greater},
      {F(-0.0), F(0.0), W::less},
      {F(-0.0), I(-1), W::greater},
      {F(-0.0), I(1), W::less},
      {I(-1), F(-0.5), W::less},
      {I(-1), F(-1.5), W::greater},
      {I(2), F(1.5), W::greater},
      {I(1), F(1.5), W::less},
      {I(-3), I(2), W::less},
      {I(k53), F(9007199254740992.0), W::equivalent},
      {I(k53 + 1), F(9007199254740992.0), W::greater},  // exact values, not the nearest double
      {I(k53 - 1), F(9007199254740992.0), W::less},
      {I(k53 + 1), F(9007199254740994.0), W::less},
      {I(k53 + 1), I(k53), W::greater},
      {I(-k53 - 1), F(-9007199254740992.0), W::less},
      {I(kMax), F(9223372036854775808.0), W::less},     // 2^63 - 1 < 2^63
      {I(kMax), F(9223372036854774784.0), W::greater},  // largest double below 2^63
      {I(kMin), F(-9223372036854775808.0), W::equivalent},
      {I(kMin), F(-9223372036854777856.0), W::greater},  // next double below -2^63
      {I(kMin), F(-inf), W::greater},
      {I(kMax), F(inf), W::less},
      {I(kMax), F(nan), W::less},
      {I(kMin), F(-nan), W::greater},
      {F(-nan), F(-inf), W::less},
      {F(inf), F(nan), W::less},
      {F(1e-300), F(2e-300), W::less},
      {F(-1e-300), F(-2e-300), W::greater},
      {F(0.5), F(0.5), W::equivalent},
      // Dates.
      {D(-1), D(0), W::less},
      {IndexValue::from_text("2024-01-15T10:00:00+02:00"),
       IndexValue::from_text("2024-01-15T08:00:00Z"), W::equivalent},
      // Strings: bytewise, unsigned, prefix shorter.
      {S("ab"), S("abc"), W::less},
      {S("abc"), S("abd"), W::less},
      {S("B"), S("a"), W::less},
      {S("\xc3\xa9"), S("z"), W::greater},
      {S(std::string("a\0b", 3)), S("a"), W::greater},
      {S(std::string("a\0b", 3)), S(std::string("a\0c", 3)), W::less},
      {S(""), S(""), W::equivalent},
      {IndexValue::from_json(json("[1,2]")), IndexValue::from_json(json("\"[1,2]\"")),
       W::equivalent},
      {IndexValue::from_json(json("1e400")), IndexValue::from_json(json("null")), W::equivalent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IndexValue::compare(c.a, c.b), c.want)
        << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
    // Antisymmetry on the table itself.
    const W rev = c.want == W::less ? W::greater : c.want == W::greater ? W::less : W::equivalent;
    // The reversed pair must give the mirrored answer, so a mistake that depends on which side
    // holds the Int or the Float is caught.
    EXPECT_EQ(IndexValue::compare(c.b, c.a), rev)
        << ::testing::PrintToString(c.b) << " vs " << ::testing::PrintToString(c.a);
  }
  // Equality operators follow compare.
  EXPECT_TRUE(IndexValue::from_json(json("1")) == IndexValue::from_json(json("1e0")));
  // The second value is an Int, since "0" has no fraction, so this also covers negative zero
  // across the two number kinds.
  EXPECT_FALSE(IndexValue::from_json(json("-0.0")) == IndexValue::from_json(json("0")));
  EXPECT_TRUE(IndexValue::from_json(json("-0.0")) < IndexValue::from_json(json("0")));
}

// A pool rich in boundary values, where a compare that goes through the nearest double would
// break transitivity.
std::vector<IndexValue> boundary_pool(std::mt19937_64& rng) {
  std::vector<IndexValue> pool;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t centres[] = {0,
                             1,
                             -1,
                             int64_t{1} << 53,
                             -(int64_t{1} << 53),
                             int64_t{1} << 62,
                             std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min()};
  for (int64_t c : centres) {
    for (int64_t d = -3; d <= 3; ++d) {
      int64_t i;
      // The builtin reports overflow instead of wrapping, and such sums are left out. Around the
      // int64_t maximum, only the offsets -3 to 0 yield an Int.
      if (!__builtin_add_overflow(c, d, &i)) pool.push_back(I(i));
      // The cast may round: the maximum, 2^63 - 1, becomes 2^63, a Float just above the largest
      // Int. These floats do not depend on d, so the pool holds repeated values and equal pairs
      // get tested too.
      const double f = static_cast<double>(c);
      pool.push_back(F(f));
      pool.push_back(F(std::nextafter(f, inf)));
      pool.push_back(F(std::nextafter(f, -inf)));
      // Gives halves between the integers for small centres. Near 2^62 the step is smaller than
      // the spacing of doubles and rounds away, which adds another duplicate.
      pool.push_back(F(f + 0.5 * static_cast<double>(d)));
    }
  }
  for (double f : {0.0, -0.0, inf, -inf, nan, -nan, 0.25, -0.25, 1e300, -1e300, 5e-324})
    pool.push_back(F(f));
  pool.push_back(IndexValue::null());
  pool.push_back(IndexValue::boolean(false));
  pool.push_back(IndexValue::boolean(true));
  for (int64_t ms : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, kJan15})
    pool.push_back(D(ms));
  // Lengths of seven, eight and nine bytes, and pairs that differ in or after the eighth byte,
  // reach both sides of a comparison that looks at the first eight bytes separately.
  for (const char* s : {"", "a", "ab", "abc", "B", "\xc3\xa9", "0", "abcdefg", "abcdefgh",
                        "abcdefghi", "abcdefgh\xff", "abcdefgi"})
    pool.push_back(S(s));
  // The explicit length keeps the final zero byte, which a plain C string would lose. This key
  // differs from "abcdefgh" only in its length if short strings are padded with zeros.
  pool.push_back(S(std::string("abcdefgh\0", 9)));
  pool.push_back(S(std::string("\0", 1)));
  // Small draws make Int and Float meet often: an even draw halved is a whole number from -2 to 2.
  std::uniform_int_distribution<int64_t> small(-5, 5);
  for (int k = 0; k < 20; ++k) {
    pool.push_back(I(small(rng)));
    pool.push_back(F(static_cast<double>(small(rng)) / 2));
  }
  return pool;
}

TEST(IndexValueCompare, StrictWeakOrderOnBoundaryValues) {
  // A fixed seed gives the same pool on each run, so a reported failure can be repeated.
  std::mt19937_64 rng(20240115);
  const auto pool = boundary_pool(rng);
  const size_t n = pool.size();
  // Compare matrix; then check every triple (n is a few hundred).
  std::vector<int8_t> m(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      // Results are stored as -1, 0 or 1, so the triple loop below reads numbers instead of
      // calling compare about n * n * n times.
      const auto c = IndexValue::compare(pool[i], pool[j]);
      m[i * n + j] = c < 0 ? -1 : c > 0 ? 1 : 0;
    }
  size_t failures = 0;
  // The limit of five is looked at between rows, so a single bad row can still report more.
  for (size_t i = 0; i < n && failures < 5; ++i) {
    // A value must equal itself. This is the check a NaN would fail under the built-in comparison
    // of doubles.
    ASSERT_EQ(m[i * n + i], 0) << ::testing::PrintToString(pool[i]);
    for (size_t j = 0; j < n; ++j) {
      if (m[i * n + j] != -m[j * n + i]) {
        ++failures;
        ADD_FAILURE() << "antisymmetry: " << ::testing::PrintToString(pool[i]) << " "
                      << ::testing::PrintToString(pool[j]);
      }
      for (size_t k = 0; k < n; ++k) {
        // For example, ij = 0 and jk = -1 demand ik = -1. If both are 0, ik must be 0 as well,
        // which makes equivalence transitive, as sorting and ordered containers require.
        const int ij = m[i * n + j], jk = m[j * n + k], ik = m[i * n + k];
        // a <= b and b <= c imply a <= c, strictly if either step was strict.
        if (ij <= 0 && jk <= 0 && ik != ((ij < 0 || jk < 0) ? -1 : 0)) {
          ++failures;
          ADD_FAILURE() << "transitivity: " << ::testing::PrintToString(pool[i]) << " "
                        << ::testing::PrintToString(pool[j]) << " "
                        << ::testing::PrintToString(pool[k]);
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

TEST(IndexValueCompare, RandomSortIsConsistent) {
  // Random values of every kind, sorted; every adjacent pair and random pairs must agree with
  // their positions.
  std::mt19937_64 rng(7);
  auto pool = boundary_pool(rng);
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  std::vector<IndexValue> v;
  // Drawing 20000 times from a few hundred values gives long runs of equal keys, so ties are
  // sorted as well.
  for (int k = 0; k < 20000; ++k) v.push_back(pool[pick(rng)]);
  // std::sort requires a strict weak order and its behaviour is undefined without one, which is
  // why the triple check on the same kind of pool matters.
  std::sort(v.begin(), v.end());
  for (size_t i = 1; i < v.size(); ++i) ASSERT_TRUE(IndexValue::compare(v[i - 1], v[i]) <= 0);
  std::uniform_int_distribution<size_t> any(0, v.size() - 1);
  for (int k = 0; k < 20000; ++k) {
    size_t a = any(rng), b = any(rng);
    // Puts the two positions in ascending order, so the earlier key must not compare greater.
    // Distant pairs can reveal a break in transitivity that neighbouring pairs hide.
    if (a > b) std::swap(a, b);
    ASSERT_TRUE(IndexValue::compare(v[a], v[b]) <= 0);
  }
}

TEST(IndexValueCompare, StringsOrderBytewiseAcrossTheInlineBoundary) {
  // Small alphabets with 0x00 and 0xFF and lengths around 8 hit every prefix/tail case.
  std::mt19937_64 rng(99);
  // The braces add no terminating zero, so sizeof minus one is the last valid index. The bytes
  // 0x80 and 0xFF are negative where char is signed and would sort too low in a signed comparison.
  const char alphabet[] = {'\0', '\x01', 'a', '\x7f', '\x80', '\xff'};
  std::uniform_int_distribution<size_t> len(0, 20), ch(0, sizeof(alphabet) - 1);
  std::vector<std::string> raw;
  for (int k = 0; k < 400; ++k) {
    std::string s(len(rng), ' ');
    for (char& c : s) c = alphabet[ch(rng)];
    raw.push_back(s);
    // A near neighbour sharing a long prefix.
    if (!s.empty()) {
      // Differs from s in the last byte at most. When the same byte is drawn again the two are
      // equal, which tests equality of separately built keys.
      std::string t = s;
      t.back() = alphabet[ch(rng)];
      raw.push_back(t);
      // One byte shorter than s, so the shorter key is a prefix and must sort first, even when the
      // missing byte is zero.
      raw.push_back(s.substr(0, s.size() - 1));
    }
  }
  std::vector<IndexValue> keys;
  for (const auto& x : raw) keys.push_back(S(x));
  for (size_t i = 0; i < raw.size(); ++i) {
    // Shows that the key holds the text unchanged, zero bytes included, before its order is
    // trusted.
    ASSERT_EQ(keys[i].as_string(), raw[i]);
    for (size_t j = 0; j < raw.size(); ++j) {
      const int want = raw[i].compare(raw[j]);  // char_traits<char> compares bytes as unsigned
      const auto got = IndexValue::compare(keys[i], keys[j]);
      // Only the sign of the string comparison is defined, so the two results are compared as
      // "less" and "equal" and not as numbers.
      ASSERT_EQ(got < 0, want < 0)
          << ::testing::PrintToString(raw[i]) << " " << ::testing::PrintToString(raw[j]);
      ASSERT_EQ(got == 0, want == 0)
          << ::testing::PrintToString(raw[i]) << " " << ::testing::PrintToString(raw[j]);
    }
  }
}

TEST(IndexValue, CopiesAndMovesKeepTheBytes) {
  // The lengths are 0, 5, 8 and 27 bytes, on both sides of the eight-byte boundary.
  for (const std::string& s : {std::string(), std::string("short"), std::string("exactly8"),
                               std::string("a longer string on the heap")}) {
    IndexValue a = S(s);
    // Copied before a is moved from, so the final comparisons use a value with its own history of
    // assignments.
    IndexValue b = a;  // copy
    EXPECT_EQ(b.as_string(), s);
    IndexValue c = std::move(a);
    EXPECT_EQ(c.as_string(), s);
    EXPECT_EQ(a.kind(), K::Null);  // NOLINT(bugprone-use-after-move): moved-from is Null
    EXPECT_TRUE(IndexValue::compare(a, IndexValue::null()) == 0);
    a = c;  // assign into a moved-from value
    EXPECT_EQ(a.as_string(), s);
    b = IndexValue::integer(3);  // kinds change on assignment
    EXPECT_EQ(b.kind(), K::Int);
    // After the change to Int nothing of the old string may show: as_string gives an empty text
    // for this kind.
    EXPECT_EQ(b.as_string(), "");
    // Goes back from Int to String, the opposite change of kind.
    b = c;
    EXPECT_TRUE(IndexValue::compare(b, c) == 0);
  }
}

// Stands in for a hasher by recording the bytes it is given. Pieces are joined, so the tests fix
// the byte sequence but not how it is split into update calls.
struct ByteSink {
  std::string bytes;
  void update(const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); }
};

std::string feed(const IndexValue& v) {
  ByteSink s;
  v.hash(s);
  return s.bytes;
}

// Builds the eight bytes of x with the lowest first by shifting, so the expected text does not
// depend on the byte order of the machine. le(1) is 0x01 followed by seven zero bytes.
std::string le(uint64_t x) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(x >> (8 * i)));
  return s;
}

TEST(IndexValueHash, FeedBytes) {
  // A feed starts with an eight-byte kind number and then the payload: nothing for Null, one byte
  // for Bool, eight for Int, Float and Date.
  EXPECT_EQ(feed(IndexValue::null()), le(0));
  // The zero byte is built by count, because appending the literal "\0" as a C string would add
  // nothing.
  EXPECT_EQ(feed(IndexValue::boolean(false)), le(1) + std::string(1, '\0'));
  EXPECT_EQ(feed(IndexValue::boolean(true)), le(1) + "\x01");
  EXPECT_EQ(feed(I(-2)), le(2) + le(0xFFFFFFFFFFFFFFFEull));
  EXPECT_EQ(feed(F(1.5)), le(3) + le(0x3FF8000000000000ull));
  EXPECT_EQ(feed(F(-0.0)), le(3) + le(0x8000000000000000ull));
  EXPECT_EQ(feed(F(1.0)), feed(I(1)));  // an integral Float feeds as the Int it equals
  EXPECT_EQ(feed(D(kJan15)), le(4) + le(static_cast<uint64_t>(kJan15)));
  // String bytes are followed by one 0xFF, which is there for an empty string too. A 0xFF inside
  // the text is passed on as it is.
  EXPECT_EQ(feed(S("ab")), le(5) + "ab\xFF");
  EXPECT_EQ(feed(S("")), le(5) + "\xFF");
  EXPECT_EQ(feed(S("a longer string")), le(5) + "a longer string\xFF");
  EXPECT_EQ(feed(S(std::string("\0\xff", 2))), le(5) + std::string("\0\xff\xff", 3));
  // Equal keys of one kind hash alike; the stored-form spellings of a date agree.
  EXPECT_EQ(feed(IndexValue::from_text("2024-01-15T10:00:00+02:00")),
            feed(IndexValue::from_text("2024-01-15T08:00:00Z")));
  EXPECT_EQ(feed(IndexValue::from_json(json("[1,2]"))),
            feed(IndexValue::from_json(json("\"[1,2]\""))));
}

TEST(IndexValueHash, EqualAcrossKindsHashesAlikeNeighboursApart) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t k253 = int64_t{1} << 53;
  // Each Float here is a whole number that int64_t can hold exactly, including -2^63, so it must
  // feed the same bytes as the Int.
  const std::pair<IndexValue, IndexValue> equal[] = {
      {I(1), F(1.0)},
      {I(-5), F(-5.0)},
      {I(0), F(0.0)},
      {I(k253), F(9007199254740992.0)},
      {I(kMin), F(-9223372036854775808.0)},
      {I(int64_t{1} << 62), F(4611686018427387904.0)},
  };
  for (const auto& [a, b] : equal) {
    SCOPED_TRACE(::testing::PrintToString(a) + " " + ::testing::PrintToString(b));
    ASSERT_TRUE(IndexValue::compare(a, b) == 0);
    // Hash containers rely on this: keys that are equal but hash differently would be looked up in
    // the wrong bucket and missed.
    EXPECT_EQ(feed(a), feed(b));
  }
  // Near misses on which a careless conversion would merge two keys. For 2^53 + 1 that is rounding
  // to a double; for Int 1 and Date 1 the payload is the same number and the kind alone tells them
  // apart.
  const std::pair<IndexValue, IndexValue> apart[] = {
      {I(k253 + 1), F(9007199254740992.0)},
      {I(0), F(-0.0)},
      {F(0.0), F(-0.0)},
      {I(1), F(std::nextafter(1.0, 2.0))},
      {I(std::numeric_limits<int64_t>::max()), F(9223372036854775808.0)},  // 2^63 is no i64
      {I(1), D(1)},
  };
  for (const auto& [a, b] : apart) {
    SCOPED_TRACE(::testing::PrintToString(a) + " " + ::testing::PrintToString(b));
    EXPECT_FALSE(IndexValue::compare(a, b) == 0);
    // Stronger than a hash container needs, since unequal keys may share a hash; here the feeds
    // themselves have to differ.
    EXPECT_NE(feed(a), feed(b));
  }
}

TEST(IndexValueHash, FeedsAgreeExactlyWhenCompareSaysEqual) {
  // The feeds are whole byte strings, so equal feeds mean equal hashes for any hasher, and
  // different feeds let a hasher tell the keys apart.
  std::mt19937_64 rng(7);
  const auto pool = boundary_pool(rng);
  std::vector<std::string> feeds;
  // Computed once per value, so the loop over pairs only compares stored strings.
  for (const auto& v : pool) feeds.push_back(feed(v));
  for (size_t i = 0; i < pool.size(); ++i)
    for (size_t j = 0; j < pool.size(); ++j)
      ASSERT_EQ(IndexValue::compare(pool[i], pool[j]) == 0, feeds[i] == feeds[j])
          << ::testing::PrintToString(pool[i]) << " " << ::testing::PrintToString(pool[j]);
}

// Adapts the recorded feed to the interface of an unordered container. The container also uses ==
// on the keys, so the set test depends on both working together.
struct SinkHash {
  size_t operator()(const IndexValue& v) const { return std::hash<std::string>()(feed(v)); }
};

TEST(IndexValueHash, HashedSetKeepsOneKeyPerEqualValue) {
  std::unordered_set<IndexValue, SinkHash> keys;
  // Eight inserts leave five keys: the two Int 1 and the Float 1.0 become one, Int 0 and Float 0.0
  // another, while -0.0, 1.5 and the string "1" stand alone.
  for (const IndexValue& v : {I(1), F(1.0), I(0), F(0.0), F(-0.0), F(1.5), S("1"), I(1)})
    keys.insert(v);
  EXPECT_EQ(keys.size(), 5u);  // 1, 0, -0.0, 1.5, "1"
  // The stored key is the Int 1 that went in first; a Float of the same value has to find it.
  EXPECT_TRUE(keys.contains(F(1.0)));
  EXPECT_TRUE(keys.contains(I(0)));
  EXPECT_FALSE(keys.contains(I(2)));
}

TEST(IndexValueToJson, Table) {
  // A whole Float keeps its ".0", so it reads back as a Float. Infinity and NaN have no JSON form
  // and become null. Dates are written in UTC, with three fraction digits only when the
  // milliseconds are not zero. Times before 1970 round down to the second: -1500 ms is two seconds
  // before the epoch plus 500 ms, hence 23:59:58.500.
  const struct {
    IndexValue key;
    const char* want;
  } cases[] = {
      {IndexValue::null(), "null"},
      {IndexValue::boolean(true), "true"},
      {IndexValue::integer(-42), "-42"},
      {IndexValue::integer(INT64_MIN), "-9223372036854775808"},
      {IndexValue::floating(2.0), "2.0"},
      {IndexValue::floating(0.1), "0.1"},
      {IndexValue::floating(-0.0), "-0.0"},
      {IndexValue::floating(1e300), "1e+300"},
      {IndexValue::floating(std::numeric_limits<double>::infinity()), "null"},
      {IndexValue::floating(std::numeric_limits<double>::quiet_NaN()), "null"},
      {IndexValue::string("2024-01-15"), "\"2024-01-15\""},
      {IndexValue::date(0), "\"1970-01-01T00:00:00+00:00\""},
      {IndexValue::date(-1), "\"1969-12-31T23:59:59.999+00:00\""},
      {IndexValue::date(-1500), "\"1969-12-31T23:59:58.500+00:00\""},
      {IndexValue::date(1705314600000), "\"2024-01-15T10:30:00+00:00\""},
      {IndexValue::date(1705314600250), "\"2024-01-15T10:30:00.250+00:00\""},
      {IndexValue::date(1705314600007), "\"2024-01-15T10:30:00.007+00:00\""},
      // Beyond the calendar years the key is the millisecond count.
      {IndexValue::date(INT64_MAX), "9223372036854775807"},
      {IndexValue::date(INT64_MIN), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_compact(c.key.to_json()), c.want) << c.want;
  // Dates within the calendar read back as the same key.
  for (const int64_t ms : {int64_t{0}, int64_t{-1}, int64_t{951782400123}, int64_t{-62135596800000}}) {
    const JsonValue text = IndexValue::date(ms).to_json();
    // Rules out the plain millisecond number used for dates beyond the calendar years; that form
    // would read back as an Int.
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(IndexValue::from_json(text), IndexValue::date(ms)) << text.as_string();
  }
}

TEST(CivilTime, KnownDatesAndRoundTrip) {
  // Day zero is 1970-01-01. The calendar has a year 0, which is a leap year, and runs on into
  // negative years, so -1-12-31 is the day before 0000-01-01.
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2024, 1, 15) * 86400000, kJan15);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719529);
  EXPECT_EQ(civil_from_days(-719529), (CivilDate{-1, 12, 31}));
  EXPECT_EQ(civil_from_days(days_from_civil(2000, 2, 29)), (CivilDate{2000, 2, 29}));
  // Century years are leap years only when divisible by 400, so 1900 has 28 days in February and
  // 2000 has 29. A month outside the year gives 0 days.
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(-4, 2), 29u);
  EXPECT_EQ(days_in_month(2000, 13), 0u);
  // Days of the whole millisecond range, far beyond ±9999 years.
  std::mt19937_64 rng(1);
  // The division drops the partial last day, and adding one brings it back into the range. The
  // result is about 1.07e11, so z + 1 below cannot overflow.
  const int64_t kMaxDays = std::numeric_limits<int64_t>::max() / 86400000 + 1;
  std::uniform_int_distribution<int64_t> day(-kMaxDays, kMaxDays);
  for (int k = 0; k < 100000; ++k) {
    const int64_t z = day(rng);
    const CivilDate c = civil_from_days(z);
    ASSERT_GE(c.month, 1u);
    ASSERT_LE(c.day, days_in_month(c.year, c.month));
    // The round trip shows that two different day numbers cannot give the same date.
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), z);
    // Consecutive days step through the calendar.
    const CivilDate next = civil_from_days(z + 1);
    // Three cases cover a step of one day: within a month, into the next month, and from December
    // to January. 2000-02-28, for example, must lead to 2000-02-29 and that day to 2000-03-01.
    if (c.day < days_in_month(c.year, c.month))
      ASSERT_EQ(next, (CivilDate{c.year, c.month, c.day + 1}));
    else if (c.month < 12)
      ASSERT_EQ(next, (CivilDate{c.year, c.month + 1, 1}));
    else
      ASSERT_EQ(next, (CivilDate{c.year + 1, 1, 1}));
  }
}

}  // namespace
// A decoded float (a double-form number) gives the key its text gives: same kind, order, bytes
// and hash, so indexes, sorts and filters agree whichever form a document's number is in.
TEST(IndexValue, DoubleFormNumbersKeyAsTheirText) {
  // Whole values such as 3.0 and -100.0 are here because they must stay Float and not turn into
  // Int. 0.1f is the float nearest to 0.1 widened to double, so its text needs more digits than
  // "0.1". The literal 9007199254740993.0 has no exact double and is stored as 9007199254740992.
  const std::vector<double> values = {0.5,
                                      -0.0,
                                      0.0,
                                      3.0,
                                      -100.0,
                                      1e16,
                                      1e300,
                                      5e-324,
                                      1e-7,
                                      0.1f,
                                      9007199254740993.0,
                                      -1.2345678806304932};
  for (const double a : values) {
    // One key comes from a number held as a double, the other from the text that format_float
    // gives for the same double; the two must not be distinguishable.
    const IndexValue dbl = IndexValue::from_json(JsonValue(JsonNumber::of_double(a)));
    const IndexValue txt = IndexValue::from_json(JsonValue::number(format_float(a)));
    EXPECT_EQ(dbl, txt) << a;
    // Needed besides the equality above, which would also accept an Int of the same value.
    EXPECT_EQ(dbl.kind(), txt.kind()) << a;
    std::string eb, tb;
    dbl.encode(eb);
    txt.encode(tb);
    // Equal keys must also have equal encoded bytes, or an index entry written from one form would
    // not be found with the other.
    EXPECT_EQ(eb, tb) << a;
    for (const double b : values) {
      const IndexValue other = IndexValue::from_json(JsonValue::number(format_float(b)));
      // The third key is always built from text, so both forms are measured against the same
      // value. When a and b are the same, equality between the two forms is tested as well.
      EXPECT_EQ(IndexValue::compare(dbl, other), IndexValue::compare(txt, other)) << a << " " << b;
    }
  }
}

}  // namespace talvo
