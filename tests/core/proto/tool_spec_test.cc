/*
 * Tests parse_tool_spec, which reads a tool call record into a ToolSpec from JSON text written
 * either as an object with named members or as a positional array. The cases cover defaults for
 * empty input, reading each field, an mcp member that holds any JSON value, and the exact pieces
 * of the error text for refused input.
 */
#include "core/proto/tool_spec.h"

#include "core/proto/helpers.h"

namespace velmora::proto {
namespace {

using testing::expect_error;

TEST(ToolSpec, EmptyObjectReadsAsDefaults) {
  // An empty object and an empty array both give defaults. Members with unknown names are skipped
  // whatever they hold, including "Kind", which differs from "kind" only in case.
  for (const char* text : {"{}", "[]", " {} \n", R"({"Kind":"x","other":[{"deep":null}]})"}) {
    Result<ToolSpec> t = parse_tool_spec(text);
    ASSERT_TRUE(t) << text << ": " << t.error();
    EXPECT_EQ(*t, ToolSpec{}) << text;
    // The default mcp is a null Json, not an empty object.
    EXPECT_TRUE(t->mcp.is_null());
  }
}

TEST(ToolSpec, UnknownMembersAreReadOverWhateverNumberTheyHold) {
  // 1e99999 overflows a double, yet an unknown member holding it does not fail the parse. In
  // Refusals, the same kind of number inside a kept mcp value is refused.
  Result<ToolSpec> t = parse_tool_spec(R"({"other":1e99999,"call_id":"c"})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->call_id, "c");
}

TEST(ToolSpec, ReadsEveryField) {
  Result<ToolSpec> t = parse_tool_spec(
      R"({"mcp":{"server":"fs","args":[1,{"a":null}]},"timeout_secs":100000,"command":"",)"
      R"("kind":"rm -rf","expires_at":18446744073709551615,"node_id":"n","call_id":"c"})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->call_id, "c");
  EXPECT_EQ(t->node_id, "n");
  // 18446744073709551615 is 2^64-1, the largest value a 64-bit unsigned integer can hold.
  EXPECT_EQ(t->expires_at, 18446744073709551615u);
  EXPECT_EQ(t->kind, "rm -rf");
  EXPECT_EQ(t->timeout_secs, 100000u);
  EXPECT_EQ(t->mcp, Json::parse(R"({"server":"fs","args":[1,{"a":null}]})"));
  // In the array form the fifth position is command and the seventh is mcp. Refusals shows that
  // seven positions is the most allowed.
  Result<ToolSpec> array = parse_tool_spec(R"(["c","n",5,"command","ls",0,[1,"x"]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->command, "ls");
  EXPECT_EQ(array->mcp, Json::parse(R"([1,"x"])"));
}

TEST(ToolSpec, McpKeepsAnyValue) {
  for (const char* mcp : {"null", "5", "\"s\"", "[]", "true", R"({"a":{"b":{"c":[]}}})"}) {
    Result<ToolSpec> t = parse_tool_spec(std::string(R"({"mcp":)") + mcp + "}");
    ASSERT_TRUE(t) << mcp << ": " << t.error();
    EXPECT_EQ(t->mcp, Json::parse(mcp));
  }
}

TEST(ToolSpec, Refusals) {
  struct Case {
    std::string text;
    const char* piece;
  };
  // 18446744073709551616 is 2^64, one past the largest expires_at. Duplicate names are refused
  // here but skipped in settings files. 128 opening brackets pass the 127-level nesting limit.
  const Case cases[] = {
      {R"({"expires_at":1.0})", "1.0"},
      {R"({"expires_at":-1})", "-1"},
      {R"({"expires_at":"5"})", "string \"5\""},
      {R"({"expires_at":18446744073709551616})", "18446744073709551616"},
      {R"({"timeout_secs":null})", "invalid type: null"},
      {R"({"mcp":{"n":[1e999]}})", "number out of range at line 1 column 14"},
      {R"({"command":null})", "invalid type: null"},
      {R"({"call_id":"a","call_id":"a"})", "duplicate field `call_id`"},
      {R"(["c","n",5,"command","ls",0,null,1])", "invalid length 8, expected at most 7"},
      {R"({} x)", "trailing characters"},
      {R"({}{})", "trailing characters"},
      {R"("x")", "expected a tool call record"},
      {"", "unexpected end of text"},
      {std::string(128, '[') + std::string(128, ']'), "nest deeper than 127 levels"},
  };
  // Besides each case's own piece, every error must also contain "at line", so each refusal
  // reports a position.
  for (const Case& c : cases) expect_error(parse_tool_spec(c.text), c.text, {c.piece, "at line"});
}

}  // namespace
}  // namespace velmora::proto
