#include "base/strict_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace velmora {
namespace {

std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(StrictJsonReader, KeepsMembersInDocumentOrderWithDuplicates) {
  Result<StrictValue> v = parse_strict_json(R"({"b":1,"a":[true,null],"b":"x"})");
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[2].key, "b");
  EXPECT_EQ(v->members[0].value.text, "1");
  EXPECT_EQ(v->members[2].value.text, "x");
  ASSERT_EQ(v->members[1].value.items.size(), 2u);
  EXPECT_TRUE(v->members[1].value.items[0].boolean);
  EXPECT_TRUE(v->members[1].value.items[1].is_null());
}

TEST(StrictJsonReader, PositionsAreLineAndByteColumn) {
  Result<StrictValue> v = parse_strict_json("{\n  \"a\": 1,\n\t\"b\" : [ 2 ]\n}");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->members[0].position.line, 2u);
  EXPECT_EQ(v->members[0].position.column, 3u);
  EXPECT_EQ(v->members[0].value.position.column, 8u);
  EXPECT_EQ(v->members[1].position.line, 3u);
  EXPECT_EQ(v->members[1].position.column, 2u);
  EXPECT_EQ(v->members[1].value.items[0].position.column, 10u);
  EXPECT_EQ(v->end_position.line, 4u);
  EXPECT_EQ(v->end_position.column, 1u);
}

TEST(StrictJsonReader, DecodesEscapes) {
  Result<StrictValue> v =
      parse_strict_json(R"("q\" b\\ s\/ \b\f\n\r\t \u00e9 \ud83d\ude00 \u0000")");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->text,
            std::string("q\" b\\ s/ \b\f\n\r\t \xc3\xa9 \xf0\x9f\x98\x80 ") + std::string(1, '\0'));
}

TEST(StrictJsonReader, DepthLimit) {
  EXPECT_TRUE(parse_strict_json(nested_arrays(127)));
  Result<StrictValue> deep = parse_strict_json(nested_arrays(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "arrays and objects nest deeper than 127 levels at line 1 column 128");
  // Objects count the same as arrays; a hostile text far deeper fails the same way.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse_strict_json(objects));
  EXPECT_FALSE(parse_strict_json(std::string(100000, '[')));
}

TEST(StrictJsonReader, RefusalsNameTheFaultAndWhereItStands) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "unexpected end of text, expected a JSON value at line 1 column 1"},
      {" \n\t ", "unexpected end of text, expected a JSON value at line 2 column 3"},
      {"{} x", "trailing characters after the JSON value at line 1 column 4"},
      {"{}{}", "trailing characters after the JSON value at line 1 column 3"},
      {"[1,]", "unexpected character `]`, expected a JSON value at line 1 column 4"},
      {"{\"a\":1,}", "unexpected character `}`, expected a member name at line 1 column 8"},
      {"{\"a\" 1}", "unexpected character `1`, expected `:` at line 1 column 6"},
      {"[1 2]", "unexpected character `2`, expected `,` or `]` at line 1 column 4"},
      {"[tru]", "invalid literal, expected `true` at line 1 column 2"},
      {"[01]", "unexpected character `1`, expected `,` or `]` at line 1 column 3"},
      {"[1.]", "expected a digit after `.` in a number at line 1 column 4"},
      {"[1e]", "expected a digit in the exponent of a number at line 1 column 4"},
      {"[-]", "unexpected character `]` in a number at line 1 column 3"},
      {"[\"a\nb\"]", "unescaped control byte 0x0a in a string at line 1 column 4"},
      {"[\"\\x\"]", "invalid escape with character `x` in a string at line 1 column 4"},
      {"[\"\\ud800\"]", "lone high surrogate in a \\u escape at line 1 column 3"},
      {"[\"\\udc00\"]", "lone low surrogate in a \\u escape at line 1 column 3"},
      {"[\"\\ud800\\u0041\"]", "lone high surrogate in a \\u escape at line 1 column 3"},
      {"[\"\\u12g4\"]", "unexpected character `g` in a \\u escape at line 1 column 7"},
      {"[\"abc", "unexpected end of text inside a string at line 1 column 6"},
      {"\xef\xbb\xbf{}", "unexpected byte 0xef, expected a JSON value at line 1 column 1"},
      {"[\"\xff\"]", "invalid UTF-8 (byte 0xff) in a string at line 1 column 3"},
      {"[NaN]", "unexpected character `N`, expected a JSON value at line 1 column 2"},
  };
  for (const Case& c : cases) {
    Result<StrictValue> v = parse_strict_json(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

// What a refused text held before its fault, written back compactly; an open container
// ends in "~" instead of its closing bracket.
std::string shown(const StrictValue& v) {
  switch (v.kind) {
    case StrictKind::null:
      return "null";
    case StrictKind::boolean:
      return v.boolean ? "true" : "false";
    case StrictKind::number:
      return v.text;
    case StrictKind::string:
      return "\"" + v.text + "\"";
    case StrictKind::array: {
      std::string out = "[";
      for (const StrictValue& item : v.items) out += (out.size() > 1 ? "," : "") + shown(item);
      return out + (v.end_position.line == 0 ? "~" : "]");
    }
    case StrictKind::object: {
      std::string out = "{";
      for (const StrictMember& m : v.members) {
        out += (out.size() > 1 ? "," : "") + ("\"" + m.key + "\":") + shown(m.value);
      }
      return out + (v.end_position.line == 0 ? "~" : "}");
    }
  }
  return "?";
}

TEST(StrictJsonReader, AFaultLeavesWhatWasReadBeforeIt) {
  struct Case {
    std::string text;
    std::string read;
  };
  const Case cases[] = {
      {R"({"a":1} {"b":2})", R"({"a":1})"},
      {R"("s" x)", R"("s")"},
      {R"({"a":1,"a":2,"b":[1,2)", R"({"a":1,"a":2,"b":[1,2~~)"},
      {R"({"a":"x","b":"y)", R"({"a":"x"~)"},
      {"{\"a\":\"x\",\"b\":\"y\xff\"}", R"({"a":"x"~)"},
      {R"({"a":"x","b":-})", R"({"a":"x"~)"},
      {R"({"a":"x","b")", R"({"a":"x"~)"},
      {R"({"a":"x" "b"})", R"({"a":"x"~)"},
      {R"([1,tru])", "[1~"},
      {R"({"a":{"b":1},"c":)" + nested_arrays(130) + R"(,"d":2})",
       R"({"a":{"b":1},"c":)" + std::string(127, '[') + std::string(128, '~')},
      {R"("cut)", "null"},
      {"", "null"},
  };
  for (const Case& c : cases) {
    StrictValue read;
    EXPECT_FALSE(parse_strict_json(c.text, read)) << c.text;
    EXPECT_EQ(shown(read), c.read) << c.text;
  }
  StrictValue read;
  Result<StrictValue> whole = parse_strict_json(R"({"a":[1]})", read);
  ASSERT_TRUE(whole);
  EXPECT_EQ(shown(*whole), R"({"a":[1]})");
}

TEST(StrictJsonReader, AcceptsWhiteSpaceAroundTheValueOnly) {
  EXPECT_TRUE(parse_strict_json(" \t\r\n{}\r\n \t"));
  EXPECT_FALSE(parse_strict_json("{}\f"));
  EXPECT_FALSE(parse_strict_json("{}\v"));
  EXPECT_FALSE(parse_strict_json(std::string("{}\0", 3)));
}

Result<StrictValue> number(const char* literal) {
  Result<StrictValue> v = parse_strict_json(literal);
  EXPECT_TRUE(v) << literal;
  return v;
}

TEST(StrictJsonTake, UnsignedWidths) {
  struct Case {
    const char* literal;
    std::uint64_t max;
    bool ok;
    std::uint64_t value;
  };
  const std::uint64_t u16 = 65535, u32 = 4294967295u,
                      u64 = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"0", u16, true, 0},
      {"65535", u16, true, 65535},
      {"65536", u16, false, 0},
      {"4294967295", u32, true, 4294967295u},
      {"4294967296", u32, false, 0},
      {"18446744073709551615", u64, true, u64},
      {"18446744073709551616", u64, false, 0},
      {"99999999999999999999999", u64, false, 0},
      {"-1", u64, false, 0},
      {"-0", u64, false, 0},
      {"1.0", u64, false, 0},
      {"1e3", u64, false, 0},
      {"1E3", u64, false, 0},
      {"0.0", u64, false, 0},
  };
  for (const Case& c : cases) {
    Result<StrictValue> v = number(c.literal);
    ASSERT_TRUE(v);
    Result<std::uint64_t> n = json_take_unsigned(*v, c.max, "a whole number");
    EXPECT_EQ(n.has_value(), c.ok) << c.literal;
    if (n && c.ok) {
      EXPECT_EQ(*n, c.value) << c.literal;
    }
    if (!n) {
      EXPECT_EQ(n.error(), std::string("invalid value: number `") + c.literal +
                               "`, expected a whole number at line 1 column 1");
    }
  }
}

TEST(StrictJsonTake, SignedRange) {
  struct Case {
    const char* literal;
    bool ok;
    std::int64_t value;
  };
  const Case cases[] = {
      {"-1", true, -1},
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"-1.5", false, 0},
      {"1e2", false, 0},
  };
  for (const Case& c : cases) {
    Result<StrictValue> v = number(c.literal);
    ASSERT_TRUE(v);
    Result<std::int64_t> n = json_take_signed(*v, "a signed whole number");
    EXPECT_EQ(n.has_value(), c.ok) << c.literal;
    if (n && c.ok) {
      EXPECT_EQ(*n, c.value) << c.literal;
    }
  }
}

TEST(StrictJsonTake, WrongKindsNameWhatStands) {
  Result<StrictValue> v = parse_strict_json(R"([null, "22", true, {}, [], 1.5])");
  ASSERT_TRUE(v);
  const char* expected[] = {
      "invalid type: null, expected a string at line 1 column 2",
      nullptr,
      "invalid type: boolean `true`, expected a string at line 1 column 14",
      "invalid type: object, expected a string at line 1 column 20",
      "invalid type: array, expected a string at line 1 column 24",
      "invalid type: number `1.5`, expected a string at line 1 column 28",
  };
  for (std::size_t i = 0; i < v->items.size(); ++i) {
    Result<std::string> s = json_take_string(v->items[i]);
    if (!expected[i]) {
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, "22");
      EXPECT_EQ(json_take_unsigned(v->items[i], 100, "a port").error(),
                "invalid type: string \"22\", expected a port at line 1 column 8");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), expected[i]);
  }
  EXPECT_FALSE(json_take_bool(v->items[0]));
  EXPECT_TRUE(json_take_bool(v->items[2]));
}

TEST(StrictJsonTake, NumbersBeyondADoubleAreKeptUntilRead) {
  Result<StrictValue> v = parse_strict_json("[1e400, -1e400, 1e308]");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json_take_double(v->items[0]).error(),
            "invalid value: number `1e400`, expected a number within the range of a 64-bit "
            "float at line 1 column 2");
  EXPECT_FALSE(json_take_double(v->items[1]));
  EXPECT_TRUE(json_take_double(v->items[2]));
}

TEST(StrictJsonTake, Doubles) {
  struct Case {
    const char* literal;
    double value;
  };
  const Case cases[] = {{"1", 1.0},
                        {"-0.5", -0.5},
                        {"2.5e3", 2500.0},
                        {"1e-400", 0.0},
                        {"18446744073709551616", 18446744073709551616.0}};
  for (const Case& c : cases) {
    Result<StrictValue> v = number(c.literal);
    ASSERT_TRUE(v);
    Result<double> d = json_take_double(*v);
    ASSERT_TRUE(d) << c.literal;
    EXPECT_EQ(*d, c.value) << c.literal;
  }
}

}  // namespace
}  // namespace velmora
