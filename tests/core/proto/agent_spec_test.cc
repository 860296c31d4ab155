/*
 * Checks how read_agent_spec turns JSON text into an AgentSpec and what default_agent_spec
 * supplies for anything left out. A definition is read either as an object keyed by field name or
 * as an array whose positions follow the field ids, 0 for id through 21 for updated. Unknown
 * object keys are skipped, and absent fields keep their default values. Bad input is refused with
 * an error that names the offending token and its position in the text.
 */
#include "core/proto/agent_spec.h"

#include "core/proto/helpers.h"

namespace velmora::proto {
namespace {

using testing::expect_error;
using testing::read_text;

TEST(AgentSpec, DefaultRecord) {
  AgentSpec d = default_agent_spec();
  EXPECT_EQ(d.provider, "anthropic");
  EXPECT_EQ(d.approval, "ask");
  EXPECT_EQ(d.sandbox, "none");
  EXPECT_EQ(d.placement, "local");
  EXPECT_EQ(d.max_steps, 30u);
  EXPECT_EQ(d.timeout_secs, 900u);
  EXPECT_TRUE(d.network);
  EXPECT_FALSE(d.use_registry);
  EXPECT_EQ(d.mcp_servers, Json::object());
  EXPECT_FALSE(d.temperature);
  EXPECT_FALSE(d.tool_output_limit);
  EXPECT_EQ(d.created, 0u);
  EXPECT_EQ(d.updated, 0u);
  EXPECT_TRUE(d.id.empty() && d.model.empty() && d.workspace.empty() && d.tools.empty() &&
              d.ssh_servers.empty());
}

// Ids follow the order of the array form. Any name that is not a field maps to 22, one past
// updated, and matching is case-sensitive, so "ID" is unknown.
TEST(AgentSpec, FieldIds) {
  EXPECT_EQ(agent_spec_field_id("id"), 0u);
  EXPECT_EQ(agent_spec_field_id("temperature"), 8u);
  EXPECT_EQ(agent_spec_field_id("mcp_servers"), 17u);
  EXPECT_EQ(agent_spec_field_id("updated"), 21u);
  EXPECT_EQ(agent_spec_field_id("ID"), 22u);
  EXPECT_EQ(agent_spec_field_id("output"), 22u);
}

TEST(AgentSpec, DefaultsForLeftOutKeys) {
  // An empty object, an empty array and an object holding only unknown keys all give the default
  // record, however deeply the skipped values nest.
  for (const char* text : {"{}", "[]", R"({"ID":"x","output":{"a":[1,2,{"b":null}]}})"}) {
    Result<AgentSpec> a = read_text(text, read_agent_spec);
    ASSERT_TRUE(a) << text << ": " << a.error();
    EXPECT_EQ(*a, default_agent_spec()) << text;
  }
  // A short array fills only the leading positions; here position 0 is id, and every later field
  // keeps its default.
  Result<AgentSpec> one = read_text(R"(["coder"])", read_agent_spec);
  ASSERT_TRUE(one);
  AgentSpec expected = default_agent_spec();
  expected.id = "coder";
  EXPECT_EQ(*one, expected);
}

TEST(AgentSpec, ReadsEveryField) {
  const char* text = R"({
    "id":"coder","name":"Coder","description":"d","prompt":"be brief","provider":"openai",
    "model":" gpt ","tools":["read","read",""],"max_steps":4294967295,"temperature":1,
    "tool_output_limit":0,"reasoning_effort":"high","timeout_secs":18446744073709551615,
    "approval":"deny","sandbox":"bwrap","network":false,"workspace":" /w ","placement":"x",
    "mcp_servers":{"fs":{"command":"npx","args":["-y"]}},"ssh_servers":[{"name":"m","port":2200}],
    "use_registry":true,"created":1,"updated":2})";
  Result<AgentSpec> a = read_text(text, read_agent_spec);
  ASSERT_TRUE(a) << a.error();
  // Strings are taken as written, tools keep duplicates and empty names, and values such as
  // approval "deny" or placement "x" are accepted without any check.
  EXPECT_EQ(a->model, " gpt ");  // kept untrimmed
  EXPECT_EQ(a->tools, (std::vector<std::string>{"read", "read", ""}));
  // 4294967295 is the largest 32-bit unsigned value; one more is refused below, while timeout_secs
  // accepts the 64-bit maximum.
  EXPECT_EQ(a->max_steps, 4294967295u);
  ASSERT_TRUE(a->temperature);
  EXPECT_EQ(*a->temperature, 1.0);
  // An explicit 0 is stored as present, which is different from leaving the field out.
  ASSERT_TRUE(a->tool_output_limit);
  EXPECT_EQ(*a->tool_output_limit, 0u);
  EXPECT_EQ(a->timeout_secs, 18446744073709551615u);
  EXPECT_FALSE(a->network);
  EXPECT_EQ(a->mcp_servers["fs"]["command"], "npx");
  ASSERT_EQ(a->ssh_servers.size(), 1u);
  EXPECT_EQ(a->ssh_servers[0].port, 2200);
  // The SSH record gave no auth, so it takes "agent".
  EXPECT_EQ(a->ssh_servers[0].auth, "agent");
  EXPECT_TRUE(a->use_registry);
  EXPECT_EQ(a->updated, 2u);
}

// For the optional fields null means absent. mcp_servers instead stores whatever JSON it is given,
// whether null or a bare number.
TEST(AgentSpec, NullRules) {
  Result<AgentSpec> a = read_text(
      R"({"temperature":null,"tool_output_limit":null,"mcp_servers":null})", read_agent_spec);
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->temperature);
  EXPECT_FALSE(a->tool_output_limit);
  EXPECT_TRUE(a->mcp_servers.is_null());
  Result<AgentSpec> five = read_text(R"({"mcp_servers":5})", read_agent_spec);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->mcp_servers, Json(5));
}

TEST(AgentSpec, Refusals) {
  struct Case {
    const char* text;
    const char* piece;
  };
  // max_steps accepts only a plain non-negative integer literal, so 30.0, 3e1 and -0 are refused
  // even though each equals a whole number. Null is refused for fields that are not optional. A
  // 23-element array is one longer than the 22 fields.
  const Case cases[] = {
      {R"({"name":null})", "invalid type: null"},
      {R"({"tools":null})", "invalid type: null"},
      {R"({"network":null})", "invalid type: null"},
      {R"({"max_steps":null})", "invalid type: null"},
      {R"({"max_steps":30.0})", "30.0"},
      {R"({"max_steps":3e1})", "3e1"},
      {R"({"max_steps":-1})", "-1"},
      {R"({"max_steps":-0})", "-0"},
      {R"({"max_steps":4294967296})", "4294967296"},
      {R"({"max_steps":"30"})", "string \"30\""},
      {R"({"timeout_secs":18446744073709551616})", "18446744073709551616"},
      {R"({"tool_output_limit":4294967296})", "4294967296"},
      {R"({"temperature":"hot"})", "string"},
      {R"({"temperature":1e400})", "within the range of a 64-bit float"},
      {R"({"mcp_servers":{"x":{"t":-1e400}}})", "number out of range"},
      {R"({"tools":"read"})", "expected an array of strings"},
      {R"({"tools":["read",1]})", "number `1`"},
      {R"({"id":"a","id":"a"})", "duplicate field `id`"},
      {R"({"ssh_servers":[{"port":70000}]})", "70000"},
      {R"({"ssh_servers":{}})", "expected an array of SSH server records"},
      {R"({"use_registry":0})", "number `0`"},
      {R"([1,2,3])", "number `1`"},
      {R"(["","","","","","","",30,null,null,"",900,"ask","none",true,"","local",{},[],false,0,0,0])",
       "invalid length 23"},
      {R"("agent")", "expected an agent definition"},
      {"5", "expected an agent definition"},
      {"true", "expected an agent definition"},
      {"null", "expected an agent definition"},
  };
  for (const Case& c : cases) {
    // Each error must contain both the case's own piece and the position phrase.
    expect_error(read_text(c.text, read_agent_spec), c.text, {c.piece, "at line 1 column"});
  }
}

TEST(AgentSpec, FullArrayForm) {
  // Position 18 reads an SSH server as an array of name then host; position 8 fills temperature,
  // matching its field id.
  Result<AgentSpec> a = read_text(
      R"(["i","n","d","p","openai","m",["read"],5,0.5,100,"low",60,"auto","bwrap",false,"/w","remote",{"x":{}},[["s","h"]],true,3,4])",
      read_agent_spec);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->updated, 4u);
  EXPECT_EQ(a->ssh_servers.at(0).host, "h");
  EXPECT_EQ(*a->temperature, 0.5);
  EXPECT_EQ(a->approval, "auto");
}

}  // namespace
}  // namespace velmora::proto
