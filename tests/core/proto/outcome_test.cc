#include "core/proto/outcome.h"

#include "core/proto/helpers.h"

namespace velmora::proto {
namespace {

using testing::expect_error;
using testing::fixture;

TEST(Outcome, DefaultWritesNinetyFourBytes) {
  std::string text = outcome_to_json(Outcome{});
  EXPECT_EQ(text, fixture("outcome_default.json"));
  EXPECT_EQ(text.size(), 94u);
}

TEST(Outcome, EscapingAndRoundTrip) {
  Outcome o{
      true, false, true, "line\n\"q\"\ttab\x01 caf\xc3\xa9 a/b", "e\\", "s", 18446744073709551615u};
  std::string text = outcome_to_json(o);
  EXPECT_EQ(text,
            "{\"ok\":true,\"cancelled\":false,\"timed_out\":true,"
            "\"output\":\"line\\n\\\"q\\\"\\ttab\\u0001 caf\xc3\xa9 a/b\",\"error\":\"e\\\\\","
            "\"session\":\"s\",\"steps\":18446744073709551615}");
  Result<Outcome> back = parse_outcome(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, o);
}

TEST(Outcome, InvalidUtf8IsWrittenAsReplacementCharacter) {
  Outcome o;
  o.output = "bad \xff\xfe end";
  std::string text = outcome_to_json(o);
  EXPECT_NE(text.find("bad \xef\xbf\xbd\xef\xbf\xbd end"), std::string::npos);
  Result<Outcome> back = parse_outcome(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->output, "bad \xef\xbf\xbd\xef\xbf\xbd end");
}

TEST(Outcome, Reading) {
  const std::string base = fixture("outcome_default.json");
  Result<Outcome> extra = parse_outcome(
      R"({"steps":3,"x":{"y":[1]},"session":"","error":"","output":"o","timed_out":false,"cancelled":false,"ok":true})"
      "\n");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->steps, 3u);
  EXPECT_TRUE(extra->ok);
  Result<Outcome> array = parse_outcome(R"([false,true,false,"","e","",9])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_TRUE(array->cancelled);
  EXPECT_EQ(array->error, "e");

  struct Case {
    std::string text;
    const char* piece;
  };
  const Case cases[] = {
      {R"({"ok":false,"cancelled":false,"timed_out":false,"output":"","error":"","session":""})",
       "missing field `steps`"},
      {R"({"cancelled":false,"timed_out":false,"output":"","error":"","session":"","steps":0})",
       "missing field `ok`"},
      {R"({"ok":false,"cancelled":false,"timed_out":false,"output":"","error":null,"session":"","steps":0})",
       "invalid type: null"},
      {R"({"ok":0,"cancelled":false,"timed_out":false,"output":"","error":"","session":"","steps":0})",
       "invalid type: number"},
      {R"({"ok":false,"cancelled":false,"timed_out":false,"output":"","error":"","session":"","steps":-1})",
       "-1"},
      {R"({"ok":false,"ok":false,"cancelled":false,"timed_out":false,"output":"","error":"","session":"","steps":0})",
       "duplicate field `ok`"},
      {base + base, "trailing characters"},
      {base + "\n}", "trailing characters"},
      {R"([false,false,false,"","",""])", "invalid length 6, expected 7"},
      {R"([false,false,false,"","","",0,0])", "invalid length 8, expected 7"},
      {"", "unexpected end of text"},
  };
  for (const Case& c : cases) expect_error(parse_outcome(c.text), c.text, {c.piece, "at line"});
}

}  // namespace
}  // namespace velmora::proto
