#include "base/strict_json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/strict_json.h"
#include "base/strict_json_generic.h"

namespace velmora {
namespace {

std::string escaped(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonWriterEscaping, MinimalEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f\x0b", 4), "\"\\u0000\\u0001\\u001f\\u000b\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

TEST(JsonWriterEscaping, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                                  // cut at the end
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate's bytes
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xe6\x97\xa5\xe6\x97", "\"\xe6\x97\xa5\xef\xbf\xbd\""},      // valid, then a cut one
      {"\xf0\x9f\x98\x80\xff\xc3\xa9", "\"\xf0\x9f\x98\x80\xef\xbf\xbd\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    std::string out = escaped(c.in);
    EXPECT_EQ(out, c.out);
    // Whatever went in, what comes out reads back as JSON.
    EXPECT_TRUE(parse_strict_json(out)) << out;
  }
}

TEST(JsonWriter, CompactPunctuation) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.unsigned_number(std::numeric_limits<std::uint64_t>::max());
  w.signed_number(std::numeric_limits<std::int64_t>::min());
  w.signed_number(0);
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("b");
  w.string("");
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"a\":[18446744073709551615,-9223372036854775808,0,true,null,{},[]],\"b\":\"\"}");
}

TEST(JsonWriter, PrettyFormIndentsByTwo) {
  JsonWriter w(true);
  w.begin_object();
  w.key("list");
  w.begin_array();
  w.string("x");
  w.unsigned_number(1);
  w.end_array();
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.key("n");
  w.unsigned_number(0);
  w.end_object();
  EXPECT_EQ(w.text(), "{\n  \"list\": [\n    \"x\",\n    1\n  ],\n  \"empty\": [],\n  \"n\": 0\n}");
}

TEST(GenericJson, KeysInAscendingByteOrder) {
  Json v = Json::parse(R"({"b":1,"a":{"z":null,"A":[1.5,-2,3]},"\u00e9":true,"B":"/"})");
  EXPECT_EQ(generic_to_compact_json(v),
            "{\"B\":\"/\",\"a\":{\"A\":[1.5,-2,3],\"z\":null},\"b\":1,\"\xc3\xa9\":true}");
}

TEST(GenericJson, InvalidUtf8AndNonFiniteNumbersStillWrite) {
  Json v = Json::object();
  v["t"] = std::string("a\xff");
  v["\xfe"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(generic_to_compact_json(v), "{\"t\":\"a\xef\xbf\xbd\",\"\xef\xbf\xbd\":null}");
}

TEST(GenericJson, FromStrictTree) {
  Result<StrictValue> tree = parse_strict_json(
      R"({"n":-5,"u":18446744073709551615,"big":18446744073709551616,"f":0.25,"d":1,"d":2})");
  ASSERT_TRUE(tree);
  Json v = strict_to_generic(*tree);
  EXPECT_TRUE(v["n"].is_number_integer());
  EXPECT_EQ(v["n"].get<std::int64_t>(), -5);
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_EQ(v["f"].get<double>(), 0.25);
  EXPECT_EQ(v["d"].get<int>(), 2);  // the last of a repeated key stays
}

TEST(GenericJson, CheckedTakeRefusesNumbersNoDoubleHolds) {
  Result<StrictValue> tree = parse_strict_json("{\"a\":[1,{\"b\":-2e999}]}");
  ASSERT_TRUE(tree);
  Result<Json> v = json_take_generic(*tree);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "number out of range at line 1 column 14");
  Result<StrictValue> fine = parse_strict_json("[1e308,-0.0,123456789012345678901234567890]");
  ASSERT_TRUE(fine);
  EXPECT_TRUE(json_take_generic(*fine));
}

}  // namespace
}  // namespace velmora
