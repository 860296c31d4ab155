#include "core/proto/node_policy.h"

#include "core/proto/helpers.h"

namespace velmora::proto {
namespace {

using testing::expect_error;

TEST(NodePolicy, Default) {
  NodePolicy d = default_node_policy();
  EXPECT_TRUE(d.allowed_workspace_roots.empty());
  EXPECT_TRUE(d.deny_tools.empty());
  EXPECT_EQ(d.force_sandbox, "");
  EXPECT_EQ(d.min_approval, "auto");
  EXPECT_EQ(d.max_timeout_secs, 0u);
  EXPECT_TRUE(d.allowed_agents.empty());
}

TEST(NodePolicy, LeftOutKeysTakeTheDefault) {
  Result<NodePolicy> empty = parse_node_policy("{}\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, default_node_policy());
  Result<NodePolicy> ask = parse_node_policy(R"({"min_approval":"ask","other":1})");
  ASSERT_TRUE(ask);
  NodePolicy expected = default_node_policy();
  expected.min_approval = "ask";
  EXPECT_EQ(*ask, expected);
  Result<NodePolicy> array = parse_node_policy(R"([["/srv"],["shell"]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->deny_tools, std::vector<std::string>{"shell"});
  EXPECT_EQ(array->min_approval, "auto");
}

TEST(NodePolicy, Refusals) {
  for (const char* text :
       {"", "  ", R"({"deny_tools":"shell"})", R"({"max_timeout_secs":-1})",
        R"({"max_timeout_secs":1.5})", R"({"min_approval":null})",
        R"({"deny_tools":[],"deny_tools":[]})", "{} {}", R"([[],[],"","auto",0,[],1])"}) {
    EXPECT_FALSE(parse_node_policy(text)) << text;
  }
  expect_error(parse_node_policy(R"({"allowed_agents":[1]})"), "agents", {"number `1`", "line 1"});
}

TEST(NodePolicy, WrittenDefaultReadsBack) {
  JsonWriter pretty(true);
  write_node_policy(pretty, default_node_policy());
  EXPECT_EQ(pretty.text(),
            "{\n  \"allowed_workspace_roots\": [],\n  \"deny_tools\": [],\n"
            "  \"force_sandbox\": \"\",\n  \"min_approval\": \"auto\",\n"
            "  \"max_timeout_secs\": 0,\n  \"allowed_agents\": []\n}");
  Result<NodePolicy> back = parse_node_policy(pretty.text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, default_node_policy());
}

}  // namespace
}  // namespace velmora::proto
