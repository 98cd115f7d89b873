#include "storage/document.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "storage/document_form.h"
#include "test_util.h"

namespace talvo {
namespace {

const std::string kNotADoc =
    "payload is not a document \xE2\x80\x94 wrong encryption key, or a corrupt record";

// "40 00 00 01 ..." -> bytes; blanks are ignored, ASCII in '...' is copied.
std::string hex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
    } else if (h[i] == '\'') {
      size_t end = h.find('\'', i + 1);
      out.append(h.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

std::string to_hex(std::string_view b) {
  std::string out;
  char buf[4];
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

using talvo::testing::json;

std::string codec_text(const Result<JsonValue>& r) {
  if (r) return "<ok: " + to_json_compact(*r) + ">";
  const auto* c = r.error().get_if<EngineError::Codec>();
  return c ? c->detail : "<not codec: " + r.error().display() + ">";
}

std::string hex_of_double(double d) {
  std::string b;
  append_be<uint64_t>(b, std::bit_cast<uint64_t>(d));
  return to_hex(b);
}

// Golden bytes and read-back text of documents given as JSON text. An empty `bytes` skips the
// byte comparison (the read-back still runs).
struct Golden {
  const char* input;
  std::string bytes;
  const char* read_back;
};

std::vector<Golden> golden_cases() {
  const std::string scalar = "20 00 00 00 ";
  return {
      {R"({"a":"xy"})", "40 00 00 01 10 00 00 01 10 00 00 02 61 78 79", R"({"a":"xy"})"},
      {"{}", "40 00 00 00", "{}"},
      {"[]", "80 00 00 00", "[]"},
      {R"("hi")", "20 00 00 00 10 00 00 02 68 69", R"("hi")"},
      {"null", scalar + "00 00 00 00", "null"},
      {"false", scalar + "30 00 00 00", "false"},
      {"true", scalar + "40 00 00 00", "true"},
      // Keys in byte order: B (0x42) < a < ab.
      {R"({"ab":1,"a":2,"B":3})",
       "40 00 00 03 10 00 00 01 10 00 00 01 10 00 00 02 20 00 00 02 20 00 00 02 20 00 00 02 "
       "'Baab' 50 03 50 02 50 01",
       R"({"B":3,"a":2,"ab":1})"},
      {R"([null,false,true,"s",[1],{}])",
       "80 00 00 06 00 00 00 00 30 00 00 00 40 00 00 00 10 00 00 01 50 00 00 0A 50 00 00 04 "
       "'s' 80 00 00 01 20 00 00 02 50 01 40 00 00 00",
       R"([null,false,true,"s",[1],{}])"},
      {R"({"b":1,"a":{"d":null,"c":true}})", "", R"({"a":{"c":true,"d":null},"b":1})"},
      // Integers: the narrowest width, big-endian.
      {"5", scalar + "20 00 00 02 50 05", "5"},
      {"-5", scalar + "20 00 00 02 40 FB", "-5"},
      {"0", scalar + "20 00 00 01 00", "0"},
      {"-0", scalar + "20 00 00 01 00", "0"},
      {"255", scalar + "20 00 00 02 50 FF", "255"},
      {"256", scalar + "20 00 00 03 50 01 00", "256"},
      {"65535", scalar + "20 00 00 03 50 FF FF", "65535"},
      {"65536", scalar + "20 00 00 05 50 00 01 00 00", "65536"},
      {"4294967296", scalar + "20 00 00 09 50 00 00 00 01 00 00 00 00", "4294967296"},
      {"-128", scalar + "20 00 00 02 40 80", "-128"},
      {"-129", scalar + "20 00 00 03 40 FF 7F", "-129"},
      {"-32769", scalar + "20 00 00 05 40 FF FF 7F FF", "-32769"},
      {"-2147483649", scalar + "20 00 00 09 40 FF FF FF FF 7F FF FF FF", "-2147483649"},
      {"18446744073709551615", scalar + "20 00 00 09 50 FF FF FF FF FF FF FF FF",
       "18446744073709551615"},
      {"-9223372036854775808", scalar + "20 00 00 09 40 80 00 00 00 00 00 00 00",
       "-9223372036854775808"},
      {"18446744073709551616", scalar + "20 00 00 09 60 43 F0 00 00 00 00 00 00",
       "1.8446744073709552e+19"},
      {"-9223372036854775809", "", "-9.223372036854776e+18"},
      // Floats: binary64 bits, read back by the float rule.
      {"1.50", scalar + "20 00 00 09 60 3F F8 00 00 00 00 00 00", "1.5"},
      {"1e2", scalar + "20 00 00 09 60 40 59 00 00 00 00 00 00", "100.0"},
      {"-0.0", scalar + "20 00 00 09 60 80 00 00 00 00 00 00 00", "-0.0"},
      {"0e5", scalar + "20 00 00 09 60 00 00 00 00 00 00 00 00", "0.0"},
      {"1E400", scalar + "20 00 00 01 20", "null"},
      {"-1e400", scalar + "20 00 00 01 30", "null"},
      {"1e-400", scalar + "20 00 00 09 60 00 00 00 00 00 00 00 00", "0.0"},
      {"-1e-400", scalar + "20 00 00 09 60 80 00 00 00 00 00 00 00", "-0.0"},
      {"1000000000000000000000000000000e-330", "", "1e-300"},
      {"100e-400", "", "0.0"},
      {"0.01e311", "", "null"},
      {"-0.001e-322", "", "-0.0"},
      {"0.00001", scalar + "20 00 00 09 60 " + hex_of_double(0.00001), "0.00001"},
      {"0.000001", "", "1e-6"},
      {"0.001234", "", "0.001234"},
      {"123.456", "", "123.456"},
      {"1e15", "", "1000000000000000.0"},
      {"1e16", "", "1e+16"},
      {"1.5e-7", "", "1.5e-7"},
      {"123456789012345678901234567890", "", "1.2345678901234568e+29"},
      {"5e-324", "", "5e-324"},
      {"[1.7976931348623157e308,1.7976931348623159e308]", "", "[1.7976931348623157e+308,null]"},
  };
}

TEST(DocumentCodec, GoldenBytesAndReadBack) {
  const std::vector<Golden> cases = golden_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    JsonValue doc = json(c.input);
    auto enc = encode_document(doc);
    ASSERT_TRUE(enc.has_value()) << enc.error().display();
    if (!c.bytes.empty()) {
      EXPECT_EQ(to_hex(*enc), to_hex(hex(c.bytes)));
    }
    auto dec = decode_document(*enc);
    ASSERT_TRUE(dec.has_value()) << dec.error().display();
    EXPECT_EQ(to_json_compact(*dec), c.read_back);
    // normalise gives the stored form's value without the round trip.
    JsonValue n = doc;
    ASSERT_TRUE(normalise(n).has_value());
    EXPECT_EQ(to_json_compact(n), c.read_back);
    // Both at once: the bytes of the normalised value, which is left normalised.
    JsonValue both = doc;
    auto both_bytes = normalise_and_encode(both);
    ASSERT_TRUE(both_bytes.has_value());
    EXPECT_EQ(to_hex(*both_bytes), to_hex(encode_document(n).value()));
    EXPECT_EQ(to_json_compact(both), c.read_back);
  }
}

TEST(DocumentCodec, DecodeRefusesDamagedInput) {
  const std::string ok = hex("40 00 00 01 10 00 00 01 10 00 00 02 61 78 79");
  struct Bad {
    std::string bytes;
    std::string text;
  };
  const std::vector<Bad> cases = {
      {"", "empty payload"},
      {hex("80 00 00"), kNotADoc},
      {hex("80 00 00 02 00 00 00 00"), kNotADoc},
      {hex("00 00 00 00"), kNotADoc},
      {hex("E0 00 00 00"), kNotADoc},
      // JSON text with a leading blank is read as a binary header.
      {R"( {"a":1})", kNotADoc},
      {R"({"a":1}x)", "trailing characters at line 1 column 8"},
      {ok + "x", "malformed container"},
      // Count bits above the low 24 pass the first check and then run out of input.
      {hex("81 00 00 00"), "end of input"},
      {hex("80 00 00 01 50 00 00 00"), "end of input"},
      {hex("80 00 00 01 50 00 00 04 80 00 00 05"), "end of input"},
      {hex("80 00 00 01 50 00 00 04 00 00 00 00"), "malformed container"},
      {hex("80 00 00 01 50 00 00 09 20 00 00 00 00 00 00 00 00"), "malformed container"},
      {hex("80 00 00 01 70 00 00 00"), "malformed container"},
      {hex("80 00 00 01 60 00 00 00"), "malformed container"},
      {hex("80 00 00 02 50 00 00 05 00 00 00 00 80 00 00 00 00"), "malformed container"},
      {hex("40 00 00 01 20 00 00 01 00 00 00 00 00"), "unexpected type"},
      {hex("20 00 00 00 20 00 00 02 80 00"), "malformed number"},
      {hex("20 00 00 00 20 00 00 02 45 00"), "malformed number"},
      {hex("20 00 00 00 20 00 00 04 50 00 00 01"), "malformed number"},
      {hex("20 00 00 00 20 00 00 02 00 00"), "malformed number"},
      {hex("20 00 00 00 20 00 00 00"), "malformed number"},
      {hex("20 00 00 00 20 00 00 05 60 00 00 00 00"), "malformed number"},
      {hex("20 00 00 00 20 00 00 0B 70 00 00 00 00 00 00 00 00 00 00"), "malformed number"},
      {hex("20 00 00 00 10 00 00 05 68 69"), "element data runs past the end of its container"},
      {hex("40 00 00 01 10 00 00 09 00 00 00 00 61"),
       "element data runs past the end of its container"},
      {hex("20 00 00 00 20 00 00 09 60 00 00"), "element data runs past the end of its container"},
      {hex("20 00 00 01 10 00 00 00"), "malformed container"},
      {hex("40 00 00 01 10 00 00 01 00 00 00 00 FF"), "invalid UTF-8 in a stored string"},
      {hex("20 00 00 00 10 00 00 02 C3 28"), "invalid UTF-8 in a stored string"},
      {hex("40 00 00 02 10 00 00 01 10 00 00 01 00 00 00 00 00 00 00 00 'aa'"),
       "duplicate key in a stored object"},
      // Keys " ", "\0\0\x02", " ": the repeat is not next to its twin.
      {hex("40 00 00 03 10 00 00 01 10 00 00 03 10 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 "
           "20 00 00 02 20"),
       "duplicate key in a stored object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_hex(c.bytes));
    EXPECT_EQ(codec_text(decode_document(c.bytes)), c.text);
    EXPECT_FALSE(document_decodes(c.bytes));
  }
  // Keys out of order without a repeat still decode: the check must not refuse them.
  const std::string unordered =
      hex("40 00 00 02 10 00 00 01 10 00 00 01 00 00 00 00 00 00 00 00 'ba'");
  EXPECT_TRUE(decode_document(unordered).has_value());
  EXPECT_TRUE(document_decodes(unordered));
  EXPECT_TRUE(document_decodes(ok));
  EXPECT_TRUE(document_decodes(R"({"a":1})"));
}

TEST(DocumentCodec, DecodeReadsNumberKindsTheWriterNeverMakes) {
  const std::string scalar = "20 00 00 00 ";
  auto zeros = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " 00";
    return s;
  };
  struct Case {
    std::string bytes;
    const char* text;
  };
  const std::vector<Case> cases = {
      {scalar + "20 00 00 01 10", "null"},  // not a number
      {scalar + "20 00 00 01 20", "null"},
      {scalar + "20 00 00 09 60 7F F8 00 00 00 00 00 00", "null"},  // a stored NaN
      // Decimals: two's complement value, then the scale (an ignored byte before it in the
      // 19- and 35-byte forms).
      {scalar + "20 00 00 0A 70 00 00 00 00 00 00 00 7B 02", "1.23"},
      {scalar + "20 00 00 12 70 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FB 01", "-0.5"},
      {scalar + "20 00 00 13 70 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A EE 00", "10.0"},
      {scalar + "20 00 00 22 70" + zeros(31) + " 01 00", "1.0"},
      {scalar + "20 00 00 23 70 80" + zeros(31) + " AA 00", "-5.78960446186581e+76"},
      {scalar + "20 00 00 0A 70 00 00 00 00 00 00 00 01 FF", "1e-255"},  // scale byte 255
      // Bit 31 of an entry word is ignored.
      {"80 00 00 02 80 00 00 00 C0 00 00 00", "[null,true]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(codec_text(decode_document(hex(c.bytes))), std::string("<ok: ") + c.text + ">");
  }
}

TEST(DocumentCodec, LegacyJsonText) {
  // Text order and number texts are kept; trailing blanks are allowed.
  auto r = decode_document(std::string(R"({"b":1.50,"a":[1E2, -0]})") + " \t\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_json_compact(*r), R"({"b":1.50,"a":[1E2,-0]})");
  EXPECT_EQ(codec_text(decode_document("[1,2")), "EOF while parsing a list at line 1 column 5");
  EXPECT_EQ(codec_text(decode_document(R"({"a":1} )")), R"(<ok: {"a":1}>)");
}

// Builds `levels` nested arrays around an empty array.
JsonValue nested_arrays(int levels) {
  JsonValue v = JsonValue::array();
  for (int i = 1; i < levels; ++i) {
    JsonValue::Array a;
    a.push_back(std::move(v));
    v = JsonValue(std::move(a));
  }
  return v;
}

TEST(DocumentCodec, NestingIsBoundedTheSameWayBothWays) {
  auto deep_ok = encode_document(nested_arrays(kMaxDocumentDepth));
  ASSERT_TRUE(deep_ok.has_value());
  auto back = decode_document(*deep_ok);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, nested_arrays(kMaxDocumentDepth));

  JsonValue too_deep = nested_arrays(kMaxDocumentDepth + 1);
  auto enc = encode_document(too_deep);
  ASSERT_FALSE(enc.has_value());
  ASSERT_TRUE(enc.error().is<EngineError::Codec>());
  EXPECT_EQ(enc.error().display(), "codec error: recursion limit exceeded at line 1 column 128");
  EXPECT_FALSE(normalise(too_deep).has_value());
  // Far deeper, the message is the same: only what the reader would read is rendered for it.
  EXPECT_EQ(encode_document(nested_arrays(3000)).error().display(),
            "codec error: recursion limit exceeded at line 1 column 128");

  // Hand-made bytes one level deeper than the writer allows: refused, not recursed into.
  std::string bytes = "80 00 00 00";
  for (int i = 0; i < kMaxDocumentDepth; ++i) {
    std::string inner = hex(bytes);
    std::string outer;
    append_be<uint32_t>(outer, 0x80000001u);
    append_be<uint32_t>(outer, 0x50000000u | static_cast<uint32_t>(inner.size()));
    bytes = to_hex(outer + inner);
  }
  EXPECT_EQ(codec_text(decode_document(hex(bytes))), "containers nested too deep");
}

TEST(DocumentCodec, EncoderRefusesValuesTheFormCannotHold) {
  JsonValue bad_utf8 = JsonValue::object();
  bad_utf8.as_object().set("k", JsonValue(std::string("a\xFF")));
  JsonValue bad_key = JsonValue::object();
  bad_key.as_object().set(std::string("\xC3"), JsonValue(1));
  JsonValue bad_number = JsonValue::array();
  bad_number.as_array().push_back(JsonValue::number("01"));
  JsonValue duplicate = JsonValue::object();
  duplicate.as_object().push_back_unchecked("a", JsonValue(1));
  duplicate.as_object().push_back_unchecked("a", JsonValue(2));

  struct Case {
    JsonValue doc;
    std::string text;
  };
  const std::vector<Case> cases = {
      {bad_utf8, "invalid unicode code point at line 1 column 8"},
      {bad_key, "invalid unicode code point at line 1 column 3"},
      {bad_number, "invalid number at line 1 column 3"},
      {duplicate, R"(duplicate key "a")"},
  };
  for (const auto& c : cases) {
    auto enc = encode_document(c.doc);
    ASSERT_FALSE(enc.has_value());
    ASSERT_TRUE(enc.error().is<EngineError::Codec>());
    EXPECT_EQ(enc.error().get_if<EngineError::Codec>()->detail, c.text);
    JsonValue n = c.doc;
    auto nr = normalise(n);
    ASSERT_FALSE(nr.has_value());
    EXPECT_TRUE(nr.error().is<EngineError::Codec>());
    JsonValue both = c.doc;
    auto br = normalise_and_encode(both);
    ASSERT_FALSE(br.has_value());
    ASSERT_TRUE(br.error().is<EngineError::Codec>());
    EXPECT_EQ(br.error().get_if<EngineError::Codec>()->detail, c.text);
  }
}

// With a size limit the encoder stops where the output reaches it.
// What a command takes in is refused when a number of it would be stored as an infinity (and so
// read back as null); a number that rounds to a double, or to zero, keeps its reading.
TEST(DocumentCodec, NumbersBeyondTheDoubleRangeAreNamed) {
  const std::string digits310 = "1" + std::string(309, '0');
  const struct {
    std::string value;
    std::string refused;  // the number named, empty when the value passes
  } cases[] = {
      {R"({"a":1e400})", "1e400"},
      {R"({"a":-1e999})", "-1e999"},
      {R"({"a":1E+309})", "1E+309"},
      {R"({"a":1.7976931348623159e308})", "1.7976931348623159e308"},
      {R"({"a":)" + digits310 + "}", digits310.substr(0, 32) + "..."},
      {R"({"a":0.001e312})", "0.001e312"},
      // Deep inside, and the first one in member and element order is the one named.
      {R"({"q":{"$or":[{"a":1},{"b":{"$gt":[2,-2e400]}}]},"z":3e400})", "-2e400"},
      {R"([[1,[2,[3e999]]],4e999])", "3e999"},
      // Within the range, or below it: kept as they read.
      {R"({"a":1.7976931348623157e308,"b":-1.7976931348623158e308})", ""},
      {R"({"a":1e-400,"b":-2e-324,"c":4.9e-324})", ""},
      {R"({"a":0e999999999999999999999,"b":10000000000000000000000000000000000000000})", ""},
      {R"({"a":"1e400","b":[null,true,{}]})", ""},
      {R"({"a":)" + std::string(308, '9') + "}", ""},
  };
  for (const auto& c : cases) {
    auto r = check_numbers_in_range(json(c.value));
    if (c.refused.empty()) {
      EXPECT_TRUE(r.has_value()) << c.value << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_TRUE(r.error().is<EngineError::Json>());
    EXPECT_EQ(r.error().display(), "json error: number " + c.refused +
                                       " is out of range: its magnitude is beyond what a 64-bit "
                                       "float holds (about 1.8e308)")
        << c.value;
  }
  // The refused numbers are exactly those the stored form keeps as an infinity.
  for (const auto& c : cases) {
    auto normalised = json(c.value);
    ASSERT_TRUE(normalise(normalised).has_value());
    EXPECT_EQ(to_json_compact(normalised).find("null") != std::string::npos &&
                  c.value.find("null") == std::string::npos,
              !c.refused.empty())
        << c.value;
  }
  // A double-form number is finite by construction.
  JsonValue dbl = JsonValue::array();
  dbl.as_array().emplace_back(JsonNumber::kDouble, 1.7976931348623157e308);
  EXPECT_TRUE(check_numbers_in_range(dbl).has_value());
}

TEST(DocumentCodec, SizeLimitedEncoding) {
  JsonValue doc = JsonValue::object();
  doc.as_object().set("s", JsonValue(std::string(1000, 'x')));
  const size_t full = encode_document(doc)->size();
  EXPECT_EQ(encode_document(doc, full + 1).value(), encode_document(doc).value());
  for (size_t limit : {full, full - 1, size_t{10}}) {
    auto r = encode_document(doc, limit);
    ASSERT_FALSE(r.has_value()) << limit;
    // The document is the caller's mistake: invalid input, with the size reached and the limit.
    EXPECT_EQ(r.error().display(), fmt::format("io error: document too large: at least {} bytes, "
                                               "the limit is {} bytes",
                                               limit, limit - 1));
    EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::InvalidInput);
  }
  EXPECT_FALSE(encode_document(doc, 0).has_value());
  // Many small elements stop the walk too.
  JsonValue wide = JsonValue::array();
  for (int i = 0; i < 100000; ++i) wide.as_array().push_back(JsonValue(i));
  EXPECT_FALSE(encode_document(wide, 4096).has_value());
  // Faults of the value itself still win when they come first.
  JsonValue bad = JsonValue::array();
  bad.as_array().push_back(JsonValue::number("01"));
  EXPECT_TRUE(encode_document(bad, 1 << 20).error().is<EngineError::Codec>());
}

TEST(DocumentCodec, ElementOfTwoTo28BytesIsRefused) {
  // The entry word's length field has 28 bits: a longer element must not spill into the type.
  JsonValue doc = JsonValue::object();
  doc.as_object().set("big", JsonValue(std::string(1u << 28, 'x')));
  auto enc = encode_document(doc);
  ASSERT_FALSE(enc.has_value());
  EXPECT_TRUE(enc.error().is<EngineError::Codec>());
  EXPECT_FALSE(normalise(doc).has_value());
}

// The float rule spelled out from the shortest round-trip digits, as an oracle for
// format_float (which takes shortcuts for short decimals).
std::string float_rule(double d) {
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string out;
  if (sci[0] == '-') {
    out = "-";
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int n = static_cast<int>(digits.size());
  if (exp < -5 || exp > 15) {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (n > exp + 1) {
    out += digits.substr(0, static_cast<size_t>(exp + 1)) + "." +
           digits.substr(static_cast<size_t>(exp + 1));
  } else {
    out += digits + std::string(static_cast<size_t>(exp + 1 - n), '0') + ".0";
  }
  return out;
}

TEST(DocumentCodec, FloatRuleMatchesShortestDigits) {
  std::vector<double> values = {0.1,
                                0.2,
                                0.3,
                                1.0 / 3,
                                2.0 / 3,
                                1e-5,
                                9.99999e-6,
                                1e-5 * 1.0000001,
                                1e15,
                                1e15 - 1,
                                999999999999999.9,
                                1e14 + 0.5,
                                123.456,
                                0.001234,
                                5e-324,
                                1.7976931348623157e308,
                                4.35,
                                2.675,
                                1.005,
                                100.0,
                                1234567.125,
                                0.30000000000000004};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    switch (i % 4) {
      case 0: {
        double d = std::bit_cast<double>(rng());
        if (std::isfinite(d)) values.push_back(d);
        break;
      }
      case 1: {  // short decimals: m / 10^k
        double m = static_cast<double>(rng() % 100000000);
        values.push_back(m / std::pow(10.0, static_cast<double>(rng() % 16)));
        break;
      }
      case 2:  // neighbours of short decimals
        values.push_back(std::nextafter(static_cast<double>(rng() % 100000) / 1000.0, 1e300));
        break;
      default:
        values.push_back(static_cast<double>(rng() % (1ull << 53)) /
                         static_cast<double>(1ull << (rng() % 60)));
    }
  }
  for (double d : values) {
    ASSERT_EQ(format_float(d), float_rule(d)) << std::bit_cast<uint64_t>(d);
    ASSERT_EQ(format_float(-d), float_rule(-d)) << std::bit_cast<uint64_t>(d);
  }
}

// A float text reads as the nearest double, ties to even, however it is read (short texts take a
// quicker way than long ones): each agrees bit for bit with the full read.
TEST(DocumentCodec, FloatTextsReadAsTheNearestDouble) {
  std::vector<std::string> texts = {
      "0.0",   "-0.0",  "0e5",    "1e22",   "1e23",  "1e-22",  "1e-23", "9007199254740992.0",
      "9007199254740993.0",   "9007199254740993e-5", "0.1",    "0.30000000000000004",
      "123456789012345.6",    "1234567890123456.7",  "2.675",  "4.35",   "1.005",
      "0.000001", "1.7976931348623157e308", "5e-324", "8.5e-323", "00.5e1"};
  std::mt19937_64 rng(23);
  for (int i = 0; i < 200000; ++i) {
    std::string t = rng() % 2 ? "-" : "";
    const int int_digits = 1 + static_cast<int>(rng() % 12);
    const int frac_digits = static_cast<int>(rng() % 12);
    t += static_cast<char>('1' + rng() % 9);
    for (int k = 1; k < int_digits; ++k) t += static_cast<char>('0' + rng() % 10);
    if (frac_digits > 0 || rng() % 2) {
      t += '.';
      for (int k = 0; k < std::max(frac_digits, 1); ++k) t += static_cast<char>('0' + rng() % 10);
    }
    if (t.find('.') == std::string::npos || rng() % 2) {
      t += rng() % 2 ? 'e' : 'E';
      const int e = static_cast<int>(rng() % 61) - 30;
      if (e >= 0 && rng() % 2) t += '+';
      t += std::to_string(e);
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    if (t == "00.5e1") {  // not a JSON number
      stored_form::NumberClass c;
      EXPECT_FALSE(stored_form::classify_number(std::string_view(t), c));
      continue;
    }
    stored_form::NumberClass c;
    ASSERT_TRUE(stored_form::classify_number(std::string_view(t), c)) << t;
    double want = 0;
    std::from_chars(t.data(), t.data() + t.size(), want);
    ASSERT_EQ(c.tag, NumberTag::Float) << t;
    ASSERT_EQ(std::bit_cast<uint64_t>(c.f), std::bit_cast<uint64_t>(want)) << t;
  }
}

// Number-heavy arrays (vectors of 32-bit values widened, random doubles, integral, tiny and huge
// values, both zeros) read back with the float rule's texts, in the whole document and through the
// single-element reader, as normalising gives them.
TEST(DocumentCodec, NumberHeavyArraysReadBackWithTheFloatRuleTexts) {
  std::mt19937_64 rng(11);
  std::vector<double> values = {0.0, -0.0, 1.0, -100.0, 1e15, 1e16, 1e-5, 1e-6, 5e-324, 1e308};
  for (int i = 0; i < 4000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) values.push_back(d);
    const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (std::isfinite(f)) values.push_back(f);
    values.push_back(static_cast<float>(std::normal_distribution<double>(0.0, 1.0)(rng)));
  }
  for (size_t from = 0; from < values.size(); from += 128) {
    JsonValue arr = JsonValue::array();
    for (size_t i = from; i < std::min(values.size(), from + 128); ++i) {
      arr.as_array().push_back(JsonValue(values[i]));
    }
    JsonValue doc = JsonValue::object();
    doc.as_object().set("emb", arr);
    doc.as_object().set("n", JsonValue(values[from]));
    auto enc = encode_document(doc);
    ASSERT_TRUE(enc.has_value());
    auto dec = decode_document(*enc);
    ASSERT_TRUE(dec.has_value());
    JsonValue n = doc;
    ASSERT_TRUE(normalise(n).has_value());
    ASSERT_EQ(*dec, n);
    const JsonValue::Array& got = dec->get("emb")->as_array();
    ASSERT_EQ(got.size(), arr.as_array().size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].number_text(), float_rule(values[from + i])) << values[from + i];
    }
    StoredContainer top;
    ASSERT_EQ(StoredContainer::open(*enc, top), StoredFault::None);
    StoredElement e;
    bool found = false;
    ASSERT_EQ(top.find("emb", e, found), StoredFault::None);
    ASSERT_TRUE(found);
    auto one = decode_stored_element(e);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, *dec->get("emb"));
  }
}

// Each leaf number of `a` and `b`, side by side (same shape assumed).
void for_each_number_pair(const JsonValue& a, const JsonValue& b,
                          const std::function<void(const JsonValue&, const JsonValue&)>& fn) {
  if (a.is_number()) {
    fn(a, b);
  } else if (a.is_array()) {
    for (size_t i = 0; i < a.as_array().size(); ++i) {
      for_each_number_pair(a.as_array()[i], b.as_array()[i], fn);
    }
  } else if (a.is_object()) {
    for (const auto& [k, v] : a.as_object()) for_each_number_pair(v, *b.get(k), fn);
  }
}

// Decoded floats are doubles standing for their texts: the decoded document equals the same
// document read from its JSON text (all numbers as text), number by number and whole, writes the
// same JSON, reads the same, is normalised as it stands, and encodes to the same bytes.
TEST(DocumentCodec, DecodedFloatsAgreeWithTheirTextForm) {
  const std::vector<std::string> docs = {
      R"({"emb":[0.30000001192092896,-1.2345678806304932,1e-07,12.5,-0.0,0.0,1e+16,1e+300]})",
      R"({"n":[3,-7,0,18446744073709551615,-9223372036854775808,2.5,100.0,1e15,1e-5,1e-6]})",
      R"({"a":{"b":[{"x":5e-324},{"y":1.7976931348623157e308}],"s":"t","t":true,"z":null},)"
      R"("c":[[0.1,[0.2,[-0.3]]],"4.5",4.5]})",
      R"({"k":1.0,"big":123456789012345680000.0,"small":-0.000001})",
  };
  for (const std::string& text : docs) {
    SCOPED_TRACE(text);
    JsonValue parsed = parse_json(text).value();
    ASSERT_TRUE(normalise(parsed).has_value());
    const BinaryJson enc = encode_document(parsed).value();
    const JsonValue dec = decode_document(enc).value();
    const JsonValue as_text = parse_json(to_json_compact(dec)).value();
    EXPECT_EQ(dec, parsed);
    EXPECT_EQ(parsed, dec);
    EXPECT_EQ(dec, as_text);
    EXPECT_EQ(to_json_compact(dec), to_json_compact(parsed));
    EXPECT_EQ(to_json_pretty(dec), to_json_pretty(parsed));
    size_t doubles = 0;
    for_each_number_pair(dec, as_text, [&](const JsonValue& d, const JsonValue& t) {
      doubles += d.as_number().is_double();
      EXPECT_EQ(d.number_text(), t.number_text().str());
      EXPECT_EQ(d.as_i64(), t.as_i64());
      EXPECT_EQ(d.as_u64(), t.as_u64());
      ASSERT_TRUE(d.as_f64());
      EXPECT_EQ(std::bit_cast<uint64_t>(*d.as_f64()), std::bit_cast<uint64_t>(*t.as_f64()));
    });
    EXPECT_GT(doubles, 0u);
    // A decoded document is in stored form already, and encodes back to its bytes.
    JsonValue again = dec;
    ASSERT_TRUE(normalise(again).has_value());
    EXPECT_EQ(again, dec);
    EXPECT_EQ(encode_document(dec).value(), enc);
    JsonValue to_encode = dec;
    EXPECT_EQ(normalise_and_encode(to_encode).value(), enc);
  }
}

TEST(DocumentCodec, NormaliseNumber) {
  EXPECT_EQ(normalise_number("-0"), JsonValue::number("0"));
  EXPECT_EQ(normalise_number("1E2"), JsonValue::number("100.0"));
  EXPECT_EQ(normalise_number("1e999"), JsonValue());
  EXPECT_EQ(normalise_number("42"), JsonValue::number("42"));
  EXPECT_EQ(normalise_number("4x"), std::nullopt);
}

TEST(DocumentReader, WalksStoredBytesWithoutDecoding) {
  auto enc = encode_document(json(R"({"b":{"c":null},"a":[7,"x",-300,2.5]})"));
  ASSERT_TRUE(enc.has_value());
  StoredContainer doc;
  ASSERT_EQ(StoredContainer::open(*enc, doc), StoredFault::None);
  EXPECT_EQ(doc.kind(), StoredContainer::Kind::Object);
  EXPECT_EQ(doc.size(), 2u);

  std::vector<std::string> keys;
  auto members = doc.members();
  std::string_view key;
  StoredElement value;
  while (members.next(key, value)) keys.emplace_back(key);
  EXPECT_TRUE(members.done());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

  bool found = false;
  StoredElement a;
  ASSERT_EQ(doc.find("a", a, found), StoredFault::None);
  ASSERT_TRUE(found);
  ASSERT_EQ(a.type, StoredType::Container);
  StoredContainer arr;
  ASSERT_EQ(StoredContainer::open(a.data, arr), StoredFault::None);
  EXPECT_EQ(arr.kind(), StoredContainer::Kind::Array);
  auto elems = arr.elements();
  StoredElement e;
  std::vector<std::string> seen;
  while (elems.next(e)) {
    if (e.type == StoredType::String) {
      seen.emplace_back(e.data);
      continue;
    }
    ASSERT_EQ(e.type, StoredType::Number);
    StoredNumber n;
    ASSERT_EQ(read_stored_number(e.data, n), StoredFault::None);
    if (n.tag == NumberTag::Unsigned) seen.push_back("u" + std::to_string(n.u));
    if (n.tag == NumberTag::Signed) seen.push_back("i" + std::to_string(n.i));
    if (n.tag == NumberTag::Float) seen.push_back("f" + format_float(n.f));
  }
  EXPECT_TRUE(elems.done());
  EXPECT_EQ(seen, (std::vector<std::string>{"u7", "x", "i-300", "f2.5"}));

  ASSERT_EQ(doc.find("zz", a, found), StoredFault::None);
  EXPECT_FALSE(found);

  // A truncated nested element is reported, not read past.
  std::string cut = enc->substr(0, enc->size() - 3);
  StoredContainer damaged;
  ASSERT_EQ(StoredContainer::open(cut, damaged), StoredFault::None);
  ASSERT_NE(damaged.find("b", a, found), StoredFault::None);
}

// What looking `key` up answers: the fault, whether it was found, and the bytes of its value
// (compared by position, so the element must be the very one in the record).
struct FindAnswer {
  StoredFault fault = StoredFault::None;
  bool found = false;
  StoredType type = StoredType::Null;
  const char* data = nullptr;
  size_t size = 0;

  bool operator==(const FindAnswer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FindAnswer& a) {
  return os << "{fault " << static_cast<int>(a.fault) << ", found " << a.found << ", type "
            << static_cast<int>(a.type) << ", size " << a.size << "}";
}

// The answer of a walk in stored order with members(): the first member with that key.
FindAnswer walked(const StoredContainer& c, std::string_view key) {
  auto cur = c.members();
  std::string_view k;
  StoredElement e;
  while (cur.next(k, e))
    if (k == key) return {StoredFault::None, true, e.type, e.data.data(), e.data.size()};
  return {cur.fault(), false};
}

FindAnswer found_by(StoredFault fault, bool found, const StoredElement& e) {
  if (!found) return {fault, false};
  return {fault, true, e.type, e.data.data(), e.data.size()};
}

// Checks both lookups against the walk for every key of `keys` on `bytes` (when they open as an
// object).
void expect_find_walks(std::string_view bytes, const std::vector<std::string>& keys,
                       const std::string& what) {
  StoredContainer c;
  if (StoredContainer::open(bytes, c) != StoredFault::None ||
      c.kind() != StoredContainer::Kind::Object)
    return;
  const StoredContainer::KeyCheck checked = c.check_keys();
  for (const std::string& key : keys) {
    const FindAnswer want = walked(c, key);
    StoredElement e;
    bool found = false;
    const StoredFault f = c.find(key, e, found);
    EXPECT_EQ(found_by(f, found, e), want) << what << ", key '" << key << "'";
    const StoredFault g = c.find(key, checked, e, found);
    EXPECT_EQ(found_by(g, found, e), want) << what << ", key '" << key << "' (keys checked once)";
  }
}

TEST(DocumentReader, FindAnswersAsTheWalkInStoredOrder) {
  // Keys of one length that differ only in the last byte, keys around the 16 bytes compared
  // inline, the empty key, and values of every type.
  std::vector<std::string> names = {"", "a", "b", "ab", "ba"};
  for (int i = 0; i < 12; ++i) names.push_back("k" + std::to_string(10 + i));
  names.push_back("sixteen_bytes_01");
  names.push_back("sixteen_bytes_02");
  names.push_back("seventeen_bytes_1");
  names.push_back("seventeen_bytes_2");
  names.push_back("a_member_name_longer_than_the_rest_x");
  names.push_back("a_member_name_longer_than_the_rest_y");
  const char* values[] = {"null", "true", "false", "7", "-3.5", R"("text")", R"({"n": [1, 2]})",
                          "[]",   R"("")"};
  std::vector<std::string> lookups = names;
  for (const char* miss : {"c", "k1", "k100", "k22", "sixteen_bytes_03", "seventeen_bytes_3",
                           "a_member_name_longer_than_the_rest_z", "A", "k10 "})
    lookups.emplace_back(miss);

  // Every member count from 0 up, so both even and odd counts are walked.
  for (size_t n = 0; n <= names.size(); ++n) {
    std::string text = "{";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) text += ",";
      text += "\"" + names[i] + "\":" + values[i % std::size(values)];
    }
    text += "}";
    auto enc = encode_document(json(text));
    ASSERT_TRUE(enc.has_value()) << text;
    expect_find_walks(*enc, lookups, text);
    // Every member is found with the value the decoder gives it.
    auto decoded = decode_document(*enc);
    ASSERT_TRUE(decoded.has_value());
    StoredContainer c;
    ASSERT_EQ(StoredContainer::open(*enc, c), StoredFault::None);
    for (size_t i = 0; i < n; ++i) {
      StoredElement e;
      bool found = false;
      ASSERT_EQ(c.find(names[i], e, found), StoredFault::None);
      ASSERT_TRUE(found) << names[i];
      auto v = decode_stored_element(e);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, *decoded->get(names[i])) << names[i];
    }
  }

  // Damaged records: every entry word of a 7-member object given an unknown type, another type
  // or a length past the end, and every truncation. Faults must be the walk's, met in its order.
  std::string text = "{";
  for (size_t i = 0; i < 7; ++i) {
    if (i > 0) text += ",";
    text += "\"" + names[i + 1] + "\":" + values[i];
  }
  text += "}";
  const BinaryJson good = *encode_document(json(text));
  for (size_t word = 0; word < 14; ++word) {
    const size_t at = 4 + 4 * word;
    const uint32_t e = load_be<uint32_t>(good.data() + at);
    for (uint32_t changed : {(e & 0x8FFFFFFFu) | 0x70000000u, (e & 0x8FFFFFFFu) | 0x60000000u,
                             (e & 0x8FFFFFFFu) | 0x30000000u, (e & 0x8FFFFFFFu), e + 1000,
                             (e & 0xF0000000u) | 0x0FFFFFFFu}) {
      BinaryJson bad = good;
      store_be<uint32_t>(bad.data() + at, changed);
      if (word < 7 && ((changed >> 28) & 7) != static_cast<uint32_t>(StoredType::String)) {
        // A key entry that is no string spoils every lookup, whichever member it belongs to.
        StoredContainer c;
        ASSERT_EQ(StoredContainer::open(bad, c), StoredFault::None);
        StoredElement e;
        bool found = false;
        for (const std::string& key : lookups)
          EXPECT_EQ(c.find(key, e, found), StoredFault::UnexpectedType) << word << " " << key;
      }
      expect_find_walks(bad, lookups,
                        "entry " + std::to_string(word) + " set to " + std::to_string(changed));
    }
  }
  for (size_t len = 0; len < good.size(); ++len)
    expect_find_walks(std::string_view(good).substr(0, len), lookups,
                      "cut at " + std::to_string(len));
}

// ---- Randomised round trip -------------------------------------------------------------

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  JsonValue value(int depth) {
    int pick = static_cast<int>(rng_() % (depth >= 5 ? 5 : 7));
    switch (pick) {
      case 0:
        return JsonValue();
      case 1:
        return JsonValue(rng_() % 2 == 0);
      case 2:
        return JsonValue(string());
      case 3:
      case 4:
        return JsonValue::number(number());
      case 5: {
        JsonValue::Array a;
        size_t n = rng_() % 6;
        for (size_t i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return JsonValue(std::move(a));
      }
      default: {
        JsonObject o;
        size_t n = rng_() % (rng_() % 8 == 0 ? 40 : 6);
        for (size_t i = 0; i < n; ++i) o.set(string(), value(depth + 1));
        return JsonValue(std::move(o));
      }
    }
  }

  std::string string() {
    static const std::vector<std::string> parts = {
        "a", "b", "B", "ab", "_id", "z\"q", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "",  "0", "A"};
    std::string s;
    size_t n = rng_() % 4;
    for (size_t i = 0; i < n; ++i) s += parts[rng_() % parts.size()];
    return s;
  }

  std::string number() {
    switch (rng_() % 8) {
      case 0:
        return std::to_string(static_cast<int64_t>(rng_()));
      case 1:
        return std::to_string(rng_());
      case 2:
        return std::to_string(static_cast<int64_t>(rng_() % 70000) - 35000);
      case 3:
        return std::to_string(rng_() >> (rng_() % 64));
      case 4: {
        double d = std::bit_cast<double>(rng_());
        if (!std::isfinite(d)) d = 1.25;
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        return std::string(buf, r.ptr);
      }
      case 5:
        return std::to_string(rng_() % 1000) + "." + std::to_string(rng_() % 1000);
      case 6:
        return std::to_string(rng_() % 100) + "e" +
               std::to_string(static_cast<int>(rng_() % 700) - 350);
      default:
        return rng_() % 2 ? "-0" : "18446744073709551616" + std::string(rng_() % 3, '0');
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Checks that `stored` is the stored form of `orig`: same structure, members in key-byte
// order, numbers with the value of the original text. Independent of the codec's own helpers.
void expect_stored_form(const JsonValue& orig, const JsonValue& stored) {
  if (orig.is_number()) {
    ASSERT_TRUE(stored.is_number() || stored.is_null());
  } else {
    ASSERT_EQ(orig.kind(), stored.kind());
  }
  switch (orig.kind()) {
    case JsonValue::Kind::Number: {
      double want = *orig.as_f64();
      if (auto i = orig.as_i64(); i) {
        EXPECT_EQ(stored.number_text(), std::to_string(*i));
      } else if (auto u = orig.as_u64(); u) {
        EXPECT_EQ(stored.number_text(), std::to_string(*u));
      } else if (std::isinf(want)) {
        EXPECT_TRUE(stored.is_null());
      } else {
        ASSERT_TRUE(stored.is_number());
        double got = *stored.as_f64();
        EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
            << orig.number_text().str();
      }
      break;
    }
    case JsonValue::Kind::Array:
      ASSERT_EQ(orig.as_array().size(), stored.as_array().size());
      for (size_t i = 0; i < orig.as_array().size(); ++i)
        expect_stored_form(orig.as_array()[i], stored.as_array()[i]);
      break;
    case JsonValue::Kind::Object: {
      const auto& so = stored.as_object();
      ASSERT_EQ(orig.as_object().size(), so.size());
      for (size_t i = 1; i < so.size(); ++i)
        EXPECT_LT(std::string_view(so.at_index(i - 1).first),
                  std::string_view(so.at_index(i).first));
      for (const auto& [k, v] : orig.as_object()) {
        const JsonValue* w = so.find(k);
        ASSERT_NE(w, nullptr) << k;
        expect_stored_form(v, *w);
      }
      break;
    }
    default:
      EXPECT_EQ(orig, stored);
  }
}

TEST(DocumentCodec, RandomRoundTrip) {
  Gen gen(20261214);
  for (int i = 0; i < 3000; ++i) {
    JsonValue doc = gen.value(0);
    auto enc = encode_document(doc);
    ASSERT_TRUE(enc.has_value()) << enc.error().display() << " " << to_json_compact(doc);
    auto dec = decode_document(*enc);
    ASSERT_TRUE(dec.has_value()) << dec.error().display();
    JsonValue n = doc;
    ASSERT_TRUE(normalise(n).has_value());
    // Equal member by member and in the same order.
    ASSERT_EQ(to_json_compact(*dec), to_json_compact(n)) << to_json_compact(doc);
    ASSERT_NO_FATAL_FAILURE(expect_stored_form(doc, *dec)) << to_json_compact(doc);
    // Storing the stored form again reads back the same.
    auto again = encode_document(*dec);
    ASSERT_TRUE(again.has_value());
    auto dec2 = decode_document(*again);
    ASSERT_TRUE(dec2.has_value());
    ASSERT_EQ(to_json_compact(*dec2), to_json_compact(*dec));
  }
}

// The in-place check answers exactly what the decoder does, on documents damaged at random:
// bytes changed, cut short, or a string's bytes made invalid.
TEST(DocumentCodec, InPlaceCheckAgreesWithTheDecoder) {
  Gen gen(20261215);
  std::mt19937_64 rng(7);
  size_t refused = 0;
  for (int i = 0; i < 3000; ++i) {
    JsonValue doc = gen.value(0);
    auto enc = encode_document(doc);
    ASSERT_TRUE(enc.has_value());
    ASSERT_TRUE(document_decodes(*enc)) << to_json_compact(doc);
    for (int m = 0; m < 8; ++m) {
      std::string bytes = *enc;
      switch (rng() % 3) {
        case 0:
          bytes[rng() % bytes.size()] = static_cast<char>(rng());
          break;
        case 1:
          bytes.resize(rng() % bytes.size());
          break;
        default:
          bytes[rng() % bytes.size()] = '\xFF';
          break;
      }
      const bool decodes = decode_document(bytes).has_value();
      refused += decodes ? 0 : 1;
      ASSERT_EQ(document_decodes(bytes), decodes) << to_hex(bytes);
    }
  }
  EXPECT_GT(refused, 1000u);  // the damage reached the refusing paths, not only harmless bytes
}

// ---- JSON text read straight into the stored form ------------------------------------

// What `encode_json_text` must equal: the text parsed into a tree, the members set, encoded
// (normalised first, with `normalised`).
Result<BinaryJson> by_tree(std::string_view text, std::span<const JsonObject::Member> set,
                           bool normalised = false) {
  auto doc = parse_json(text);
  if (!doc) return fail(doc.error());
  if (!set.empty()) {
    if (!doc->is_object()) return fail(EngineError::NotAnObject{});
    for (const auto& [k, v] : set) doc->as_object().set(k, v);
  }
  return normalised ? normalise_and_encode(*doc) : encode_document(*doc);
}

std::string outcome(const Result<BinaryJson>& r) {
  return r ? to_hex(*r) : "error: " + r.error().display();
}

// The members an insert sets.
std::vector<JsonObject::Member> insert_members(uint64_t id) {
  return {{"_id", JsonValue(id)}, {"_version", JsonValue(1)}};
}

TEST(DocumentText, GoldenCasesGiveTheTreeBytes) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.input);
    auto from_text = encode_json_text(c.input);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().display();
    EXPECT_EQ(to_hex(*from_text), to_hex(encode_document(json(c.input)).value()));
    if (!c.bytes.empty()) {
      EXPECT_EQ(to_hex(*from_text), to_hex(hex(c.bytes)));
    }
    // With an insert's members set: the same as setting them on the tree (or NotAnObject).
    const auto set = insert_members(300);
    EXPECT_EQ(outcome(encode_json_text(c.input, set)), outcome(by_tree(c.input, set)));
    // Normalised: the bytes of normalise_and_encode (an infinite number stored as null).
    EXPECT_EQ(outcome(encode_json_text(c.input, {}, true)), outcome(by_tree(c.input, {}, true)));
    EXPECT_EQ(outcome(encode_json_text(c.input, set, true)), outcome(by_tree(c.input, set, true)));
  }
}

// Texts at the edges of the reader and of the form: each gives exactly the tree path's bytes or
// error, message included.
TEST(DocumentText, EdgesAndErrorsAsTheTreePath) {
  std::string deep_ok(126, '[');
  deep_ok += "{}" + std::string(126, ']');
  std::string too_deep(127, '[');
  too_deep += "{}" + std::string(127, ']');
  std::string many = "{";
  for (int i = 40; i > 0; --i)
    many += "\"k" + std::to_string(i % 30) + "\":" + std::to_string(i) + ",";
  many += "\"last\":[1,2]}";
  const std::vector<std::string> texts = {
      // Accepted.
      " \t\r\n{ \"b\" : 1 , \"a\" : [ true , false , null ] } \n",
      R"({"a":{"y":1,"x":{"d":[{"q":1,"p":2}],"c":"\u00e9\ud83d\ude00\n\/"}},"":0})",
      R"({"\u0061":1,"b":2,"\"":3,"\n":4,"é":5,"€":6})",
      R"({"a":1,"a":2})",                      // a key twice: the last value stays
      R"({"a":{"x":1,"x":[2]},"b":0})",        // the same, nested
      R"({"_id":"mine","_version":7,"v":1})",  // the members an insert sets
      R"({"\u005fid":"escaped","v":1})",       // a key that reads as "_id"
      R"({"_id":1,"_id":2})",
      many,  // more than 16 members, keys given twice
      deep_ok,
      "[1,[2,[3,{}]],\"x\",-0,0.0,1e400,-1e-400,123456789012345678901234567890]",
      "\"just text\"",
      "-12",
      "[]",
      "{}",
      // Refused by the reader.
      "",
      "   ",
      "{",
      "{\"a\":1,}",
      "[1,]",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "{a:1}",
      "[01]",
      "[1.]",
      "[1e]",
      "[-]",
      "[.5]",
      "[tru]",
      "[nul",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\\udc00\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"\xC3\"}",
      "{\"\xFF\":1}",
      "{\"a\":1}x",
      "{\"a\":1}{}",
      too_deep,
      "[\"unterminated",
  };
  const auto set = insert_members(42);
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.size() > 80 ? t.substr(0, 80) : t);
    EXPECT_EQ(outcome(encode_json_text(t)), outcome(by_tree(t, {})));
    EXPECT_EQ(outcome(encode_json_text(t, set)), outcome(by_tree(t, set)));
    EXPECT_EQ(outcome(encode_json_text(t, set, true)), outcome(by_tree(t, set, true)));
  }
  // The reader's message itself, position included.
  EXPECT_EQ(encode_json_text("{\"a\":1,}").error().display(),
            parse_json("{\"a\":1,}").error().display());
  EXPECT_EQ(encode_json_text("[1]", set).error().display(), "document must be a JSON object");
}

// Generated documents written as compact and as indented text, with and without an insert's
// members: byte for byte what the tree path stores.
TEST(DocumentText, GeneratedDocumentsGiveTheTreeBytes) {
  Gen gen(20261216);
  for (int i = 0; i < 10000; ++i) {
    JsonValue doc = gen.value(0);
    if (i % 2 == 0 && !doc.is_object()) {
      JsonObject o;
      o.set("v", std::move(doc));
      doc = JsonValue(std::move(o));
    }
    const std::string text = i % 3 == 0 ? to_json_pretty(doc) : to_json_compact(doc);
    const auto set = insert_members(static_cast<uint64_t>(i) * 977);
    auto plain = encode_json_text(text);
    ASSERT_TRUE(plain.has_value()) << plain.error().display() << " " << text;
    ASSERT_EQ(to_hex(*plain), to_hex(encode_document(doc).value())) << text;
    ASSERT_EQ(outcome(encode_json_text(text, set)), outcome(by_tree(text, set))) << text;
    ASSERT_EQ(outcome(encode_json_text(text, set, true)), outcome(by_tree(text, set, true)))
        << text;
  }
}

}  // namespace
}  // namespace talvo
