#include "util/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <type_traits>

#include "refusing_allocator.h"
#include "util/float_text.h"

namespace talvo {
namespace {

// Number texts live inline up to 24 characters and on the heap beyond: every copy, move and
// assignment between the two forms keeps the text, and documents holding them compare by text.
TEST(JsonNumber, CopiesMovesAndAssignmentsAcrossTheInlineLimit) {
  const std::vector<std::string> texts = {"",
                                          "0",
                                          "-1.2345678901234567e-30",    // 23
                                          "-1.2345678901234567e-300",   // 24, the last inline
                                          "-1.23456789012345678e-300",  // 25, the first on the heap
                                          std::string(300, '7')};
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      JsonNumber x(a);
      JsonNumber y(b);
      EXPECT_EQ(x.text_view(), a);
      JsonNumber copy(x);
      EXPECT_EQ(copy.text_view(), a);
      y = x;  // copy-assign over either form
      EXPECT_EQ(y.text_view(), a);
      EXPECT_EQ(x.text_view(), a);
      JsonNumber z(b);
      z = std::move(y);  // move-assign over either form
      EXPECT_EQ(z.text_view(), a);
      JsonNumber moved(std::move(z));
      EXPECT_EQ(moved.text_view(), a);
      EXPECT_EQ(moved == JsonNumber(b), a == b);
      x = x;  // self-assignment keeps the text
      EXPECT_EQ(x.text_view(), a);
    }
  }
  // Every length up to past the inline limit, from a buffer of exactly that size (so a copy that
  // reads or writes a byte too many shows under the address sanitizer), with no two neighbouring
  // characters alike (so a misplaced byte shows).
  for (size_t len = 0; len <= JsonNumber::kInline + 2; ++len) {
    std::vector<char> exact(len);
    for (size_t i = 0; i < len; ++i) exact[i] = static_cast<char>('0' + (i * 7) % 10);
    const std::string_view text(exact.data(), len);
    JsonNumber x(text);
    EXPECT_EQ(x.text_view(), text) << len;
    JsonNumber copy(x);
    EXPECT_EQ(copy.text_view(), text) << len;
  }
  // A document of long and short numbers copies whole and compares equal.
  JsonValue::Array arr;
  for (const std::string& t : texts) {
    if (!t.empty()) arr.push_back(JsonValue::number(t));
  }
  const JsonValue doc(arr);
  JsonValue copy = doc;
  EXPECT_EQ(copy, doc);
  EXPECT_EQ(copy.as_array()[2].number_text(), "-1.2345678901234567e-300");
  EXPECT_EQ(copy.as_array()[4].number_text(), std::string(300, '7'));
}

// A number's text is owned by the NumberString that may have written it: it converts to a view
// only while named, never as a temporary (the view would dangle).
static_assert(std::is_convertible_v<const NumberString&, std::string_view>);
static_assert(!std::is_convertible_v<NumberString, std::string_view>);
static_assert(sizeof(JsonValue) <= 40);

// A double-form number is the same value as the text format_float writes for it: same text,
// equality both ways with the text form, same JSON out, same readings.
TEST(JsonNumber, DoubleFormBehavesAsItsText) {
  const std::vector<double> values = {0.5,
                                      0.0,
                                      -0.0,
                                      1.0,
                                      -100.0,
                                      3.0,
                                      1e15,
                                      1e16,
                                      -1e16,
                                      1e-5,
                                      1e-6,
                                      1.5e-7,
                                      123.456,
                                      1e300,
                                      -1e-300,
                                      5e-324,
                                      1.7976931348623157e308,
                                      2.2250738585072014e-308,
                                      0.1f,
                                      -1.2345678806304932,
                                      9007199254740993.0,
                                      4503599627370496.5,
                                      0.30000000000000004};
  for (const double d : values) {
    SCOPED_TRACE(format_float(d));
    const JsonValue dbl(JsonNumber::of_double(d));
    const JsonValue txt = JsonValue::number(format_float(d));
    ASSERT_TRUE(dbl.as_number().is_double());
    ASSERT_FALSE(txt.as_number().is_double());
    EXPECT_EQ(dbl.number_text(), format_float(d));
    EXPECT_EQ(dbl, txt);
    EXPECT_EQ(txt, dbl);
    EXPECT_EQ(dbl, JsonValue(JsonNumber::of_double(d)));
    EXPECT_EQ(to_json_compact(dbl), to_json_compact(txt));
    EXPECT_EQ(to_json_pretty(JsonValue(JsonValue::Array{dbl})),
              to_json_pretty(JsonValue(JsonValue::Array{txt})));
    // The text always has a fraction or an exponent: no integer reading, as for the text form.
    EXPECT_EQ(dbl.as_i64(), std::nullopt);
    EXPECT_EQ(dbl.as_u64(), std::nullopt);
    EXPECT_EQ(txt.as_i64(), std::nullopt);
    EXPECT_EQ(txt.as_u64(), std::nullopt);
    ASSERT_TRUE(dbl.as_f64());
    EXPECT_EQ(std::bit_cast<uint64_t>(*dbl.as_f64()), std::bit_cast<uint64_t>(d));
    EXPECT_EQ(std::bit_cast<uint64_t>(*txt.as_f64()), std::bit_cast<uint64_t>(d));
    EXPECT_EQ(dbl.as_number().heap_bytes(), 0u);
    // Copies, moves and assignments keep the form and the value.
    JsonValue copy = dbl;
    EXPECT_TRUE(copy.as_number().is_double());
    JsonValue moved = std::move(copy);
    EXPECT_EQ(moved, txt);
    JsonValue assigned = JsonValue::number(std::string(300, '7'));
    assigned = moved;
    EXPECT_EQ(assigned, txt);
    assigned = JsonValue("s");
    assigned = std::move(moved);
    EXPECT_EQ(assigned, txt);
    std::string out = "x";
    dbl.as_number().append_text(out);
    EXPECT_EQ(out, "x" + format_float(d));
  }
  // Different doubles are different numbers, in either form: -0.0 and 0.0 among them.
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      const bool same = std::bit_cast<uint64_t>(values[i]) == std::bit_cast<uint64_t>(values[j]);
      EXPECT_EQ(JsonValue(JsonNumber::of_double(values[i])) ==
                    JsonValue(JsonNumber::of_double(values[j])),
                same);
      EXPECT_EQ(
          JsonValue(JsonNumber::of_double(values[i])) == JsonValue::number(format_float(values[j])),
          same);
    }
  }
  // Texts that read as the same double but are not its shortest text are other numbers.
  EXPECT_NE(JsonValue(JsonNumber::of_double(0.5)), JsonValue::number("0.50"));
  EXPECT_NE(JsonValue(JsonNumber::of_double(0.5)), JsonValue::number("5e-1"));
  EXPECT_NE(JsonValue(JsonNumber::of_double(3.0)), JsonValue::number("3"));
  EXPECT_NE(JsonValue(JsonNumber::of_double(1e16)), JsonValue::number("10000000000000000"));
}

// Values inside a value: assigning a member or element of a value to the value itself.
TEST(JsonValue, AssigningAPartOfAValueToItKeepsThePart) {
  JsonValue v = parse_json(R"([{"a":[1,2.5]},"x"])").value();
  v = std::move(v.as_array()[0]);
  EXPECT_EQ(to_json_compact(v), R"({"a":[1,2.5]})");
  v = v.as_object().find("a")->as_array()[1];
  EXPECT_EQ(to_json_compact(v), "2.5");
  JsonValue w = parse_json(R"({"k":{"k":[3]}})").value();
  w = *w.get("k");
  EXPECT_EQ(to_json_compact(w), R"({"k":[3]})");
}

TEST(JsonReader, AcceptedTextsRoundTripCompact) {
  // input -> compact output
  const std::pair<std::string, std::string> cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"1E400", "1E400"},
      {"1.0e+2", "1.0e+2"},
      {"-12.5e-3", "-12.5e-3"},
      {"\"a\\u00e9\\n\\\"\\/\"", "\"a\xC3\xA9\\n\\\"/\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\u0001\\u001f\\b\\f\\r\\t\"", "\"\\u0001\\u001f\\b\\f\\r\\t\""},
      {"\"\x7f\"", "\"\x7f\""},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      {"{\"b\":1,\"a\":{\"d\":null,\"c\":true}}", "{\"b\":1,\"a\":{\"d\":null,\"c\":true}}"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"\r\n\t[1]\n", "[1]"},
  };
  for (const auto& [in, out] : cases) {
    auto v = parse_json(in);
    ASSERT_TRUE(v) << in << ": " << v.error().display();
    EXPECT_EQ(to_json_compact(*v), out) << in;
  }
}

TEST(JsonReader, RefusedTexts) {
  // input, message, line, column
  struct Case {
    std::string text;
    std::string message;
    uint64_t line, column;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value", 1, 1},
      {"   ", "EOF while parsing a value", 1, 4},
      {"x", "expected value", 1, 1},
      {"[1] x", "trailing characters", 1, 5},
      {"{} {}", "trailing characters", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{1:2}", "key must be a string", 1, 2},
      {"[1,\n  tru]", "expected ident", 2, 6},
      {"\"abc", "EOF while parsing a string", 1, 5},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12g4\"", "invalid escape", 1, 6},
      {"\"\\ud800\"", "lone leading surrogate in hex escape", 1, 8},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 14},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape", 1, 8},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 2},
      {"1.", "EOF while parsing a value", 1, 3},
      {"1.e5", "invalid number", 1, 3},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"NaN", "expected value", 1, 1},
      {"[", "EOF while parsing a value", 1, 2},
      {"[1", "EOF while parsing a list", 1, 3},
      {"{\"a\":1", "EOF while parsing an object", 1, 7},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_FALSE(v) << c.text;
    const auto* j = v.error().get_if<EngineError::Json>();
    ASSERT_NE(j, nullptr) << c.text;
    EXPECT_EQ(j->error.message, c.message) << c.text;
    EXPECT_EQ(j->error.line, c.line) << c.text;
    EXPECT_EQ(j->error.column, c.column) << c.text;
  }
}

// A parse that runs out of memory half way through a large array leaves nothing of it on the
// reader's scratch stacks: later texts parse as before, within the same memory.
TEST(JsonReader, AParseThatRunsOutOfMemoryLeavesNothingBehind) {
  std::string big = "[";
  for (int i = 0; i < 100000; ++i) big += i ? ",[0]" : "[0]";
  big += "]";
  testing::RefuseAllocationsAbove refuse(1 << 20);
  EXPECT_THROW((void)parse_json(big), std::bad_alloc);
  for (int i = 0; i < 3; ++i) {
    auto v = parse_json(R"([[1,2],{"a":[3,{"b":[]}]}])");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(to_json_compact(*v), R"([[1,2],{"a":[3,{"b":[]}]}])");
  }
}

TEST(JsonReader, DepthLimitIs127) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) +
           std::string(static_cast<size_t>(depth), close);
  };
  EXPECT_TRUE(parse_json(nested(127, '[', ']')));
  auto deep = parse_json(nested(128, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().get_if<EngineError::Json>()->error.message, "recursion limit exceeded");
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  objs += "1" + std::string(128, '}');
  EXPECT_FALSE(parse_json(objs));
  // A very deep text must fail cleanly, not exhaust the stack.
  EXPECT_FALSE(parse_json(std::string(1000000, '[')));
}

TEST(JsonReader, NeverCrashesOnMutatedInput) {
  const std::string seed =
      "{\"a\":[1,2.5e3,-0,{\"b\":\"x\\u00e9\\ud83d\\ude00\"}],\"c\":null,\"d\":true,\"e\":\"\"}";
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::string s = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = static_cast<char>(rng() & 0xff);
          break;
        case 1:
          s.erase(at, 1 + rng() % 3);
          break;
        default:
          s.resize(at);
          break;
      }
      if (s.empty()) break;
    }
    auto v = parse_json(s);
    // Whatever was accepted must survive a write/read round trip unchanged.
    if (v) {
      auto again = parse_json(to_json_compact(*v));
      ASSERT_TRUE(again) << s;
      EXPECT_EQ(*again, *v);
    }
  }
}

TEST(JsonWriter, PrettyForm) {
  auto v = parse_json("{\"a\":[1,{\"b\":[]},{}],\"c\":\"x\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ(
      to_json_pretty(*v),
      "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    },\n    {}\n  ],\n  \"c\": \"x\"\n}");
  EXPECT_EQ(to_json_pretty(JsonValue::array()), "[]");
  EXPECT_EQ(to_json_pretty(JsonValue::object()), "{}");
  EXPECT_EQ(to_json_pretty(JsonValue("s")), "\"s\"");
}

TEST(JsonObject, InsertionOrderSetAndErase) {
  JsonObject o;
  o.set("a", 1);
  o.set("b", 2);
  o.set("c", 3);
  o.set("a", 10);  // keeps its position
  EXPECT_EQ(to_json_compact(JsonValue(o)), "{\"a\":10,\"b\":2,\"c\":3}");
  auto removed = o.erase("a");  // the last member moves into the hole
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, JsonValue(10));
  EXPECT_EQ(to_json_compact(JsonValue(o)), "{\"c\":3,\"b\":2}");
  EXPECT_FALSE(o.erase("zz"));
}

TEST(JsonObject, LargeObjectsStayConsistentUnderEdits) {
  // Checks the hashed lookup against a plain model through inserts, overwrites and erases.
  JsonObject o;
  std::vector<std::pair<std::string, int>> model;
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    std::string key = "k" + std::to_string(rng() % 300);
    auto it = std::find_if(model.begin(), model.end(), [&](auto& m) { return m.first == key; });
    if (rng() % 3 == 0) {
      bool had = o.erase(key).has_value();
      EXPECT_EQ(had, it != model.end());
      if (it != model.end()) {
        *it = model.back();
        model.pop_back();
      }
    } else {
      int val = static_cast<int>(rng() % 1000);
      o.set(key, val);
      if (it != model.end())
        it->second = val;
      else
        model.emplace_back(key, val);
    }
  }
  ASSERT_EQ(o.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    EXPECT_EQ(o.at_index(i).first, model[i].first);
    const JsonValue* v = o.find(model[i].first);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_i64(), model[i].second);
  }
  EXPECT_EQ(o.find("absent"), nullptr);
}

// Small objects sort in place and large ones through a stable sort: both give key order, keep
// equal keys in their order and leave the hashed lookup of a large object consistent.
TEST(JsonObject, SortByKeyOrdersStablyAtEverySize) {
  std::mt19937 rng(11);
  for (size_t n : {0, 1, 2, 7, 16, 17, 40, 300}) {
    JsonObject o;
    std::vector<std::pair<std::string, int>> model;
    for (size_t i = 0; i < n; ++i) {
      std::string key = "k" + std::to_string(rng() % (n / 2 + 1));
      o.push_back_unchecked(key, JsonValue(static_cast<int>(i)));
      model.emplace_back(key, static_cast<int>(i));
    }
    o.sort_by_key();
    std::stable_sort(model.begin(), model.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(o.size(), model.size()) << n;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(o.at_index(i).first, model[i].first) << n << " at " << i;
      EXPECT_EQ(o.at_index(i).second.as_i64(), model[i].second) << n << " at " << i;
    }
    for (size_t i = 0; i < n; ++i) {
      const bool repeated = (i > 0 && model[i - 1].first == model[i].first) ||
                            (i + 1 < n && model[i + 1].first == model[i].first);
      if (repeated) continue;
      const JsonValue* v = o.find(model[i].first);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->as_i64(), model[i].second) << n << " key " << model[i].first;
    }
  }
}

TEST(JsonValue, EqualityIsByKindAndText) {
  EXPECT_NE(*parse_json("1"), *parse_json("1.0"));
  EXPECT_EQ(*parse_json("{\"a\":1,\"b\":[true]}"), *parse_json("{\"b\":[true],\"a\":1}"));
  EXPECT_NE(*parse_json("[1,2]"), *parse_json("[2,1]"));
  EXPECT_NE(JsonValue("1"), JsonValue(1));
  EXPECT_EQ(JsonValue(), JsonValue(nullptr));
}

TEST(JsonValue, NumberReadings) {
  EXPECT_EQ(parse_json("-9223372036854775808")->as_i64(), INT64_MIN);
  EXPECT_FALSE(parse_json("9223372036854775808")->as_i64());
  EXPECT_EQ(parse_json("18446744073709551615")->as_u64(), UINT64_MAX);
  EXPECT_EQ(parse_json("-0")->as_u64(), 0u);
  EXPECT_FALSE(parse_json("-1")->as_u64());
  EXPECT_FALSE(parse_json("1.0")->as_i64());
  EXPECT_FALSE(parse_json("1e2")->as_i64());
  EXPECT_EQ(parse_json("1e2")->as_f64(), 100.0);
  EXPECT_EQ(parse_json("1E400")->as_f64(), HUGE_VAL);
  EXPECT_EQ(parse_json("-1E400")->as_f64(), -HUGE_VAL);
  EXPECT_EQ(parse_json("1e-400")->as_f64(), 0.0);
  EXPECT_FALSE(JsonValue("5").as_f64());
}

TEST(FormatFloat, Rule) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.001234, "0.001234"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {1.2345678901234568e29, "1.2345678901234568e+29"},
      {-2.5, "-2.5"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_float(d), text) << text;
  EXPECT_EQ(to_json_compact(JsonValue(2.0)), "2.0");
  EXPECT_TRUE(JsonValue(std::nan("")).is_null());
}

TEST(Json, FormatFloat32UsesTheFloatsOwnShortestDigits) {
  const std::vector<std::pair<float, std::string>> cases = {
      {0.1f, "0.1"},  // the double it widens to would print 0.10000000149011612
      {0.0f, "0.0"},       {-0.0f, "-0.0"},
      {0.5f, "0.5"},       {1.0f / 3.0f, "0.33333334"},
      {100.0f, "100.0"},   {16777216.0f, "16777216.0"},
      {1e16f, "1e+16"},    {3.4028235e38f, "3.4028235e+38"},
      {1.5e-7f, "1.5e-7"}, {0.00001f, "0.00001"},
      {-2.75f, "-2.75"},   {1e-45f, "1e-45"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(format_float32(f), text) << text;
}

// The float rule laid out from std::to_chars' shortest scientific digits: an independent
// reference for the formatter, which takes its digits from another algorithm.
template <class F>
std::string reference_float_text(F x) {
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  const size_t n = digits.size();
  if (exp < -5 || exp > 15) {
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (n > static_cast<size_t>(exp) + 1) {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(exp + 1);
  } else {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - n, '0') + ".0";
  }
  return out;
}

// Every way a float text is made agrees with the reference, fits a number's inline text and
// reads back as the same value: random bit patterns (subnormals and every exponent), floats
// widened to doubles (what vector documents hold), short decimals, and the powers of 2 and 10
// around each layout boundary.
TEST(FormatFloat, AgreesWithShortestDigitsOfToChars) {
  std::mt19937_64 rng(78);
  std::vector<double> doubles;
  std::vector<float> floats;
  for (int i = 0; i < 100000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) doubles.push_back(d);
    const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (std::isfinite(f)) {
      floats.push_back(f);
      doubles.push_back(f);
    }
    doubles.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) /
                      std::pow(10.0, static_cast<double>(rng() % 12)));
  }
  for (int e = -330; e <= 308; ++e) {
    const double p = std::pow(10.0, e);
    for (double d : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), -p}) {
      doubles.push_back(d);
    }
  }
  for (int e = -1074; e <= 1023; ++e) doubles.push_back(std::ldexp(1.0, e));
  for (int e = -149; e <= 127; ++e) floats.push_back(std::ldexp(1.0f, e));
  doubles.push_back(std::numeric_limits<double>::max());
  doubles.push_back(std::numeric_limits<double>::min());
  floats.push_back(std::numeric_limits<float>::max());

  std::erase_if(doubles, [](double d) { return !std::isfinite(d); });
  char buf[kFloatTextMax];
  for (double d : doubles) {
    const size_t n = write_float(buf, d);
    const std::string_view text(buf, n);
    ASSERT_EQ(text, reference_float_text(d)) << std::hexfloat << d;
    ASSERT_LE(n, JsonNumber::kInline) << text;
    ASSERT_EQ(format_float(d), text);
    ASSERT_EQ(JsonValue(d).number_text(), text);
    double back = 0;
    std::from_chars(buf, buf + n, back);
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(d)) << text;
  }
  for (float f : floats) {
    const size_t n = write_float32(buf, f);
    const std::string_view text(buf, n);
    ASSERT_EQ(text, reference_float_text(f)) << std::hexfloat << f;
    ASSERT_EQ(format_float32(f), text);
  }
}

}  // namespace
}  // namespace talvo
