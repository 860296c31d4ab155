#include <gtest/gtest.h>

#include "harness/tools/builtin.h"
#include "harness/tools/tool_fixture.h"

namespace velmora::harness {
namespace {

using testing::ToolBench;

TEST(BuiltinDefinitions, TenToolsInOrderWithTheirSchemas) {
  Json defs = builtin_tool_definitions();
  ASSERT_TRUE(defs.is_array());
  std::vector<std::string> names;
  for (const Json& d : defs) {
    names.push_back(d["name"].get<std::string>());
    EXPECT_EQ(d["input_schema"]["type"], "object");
    EXPECT_TRUE(d["description"].is_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "multiedit", "glob", "grep",
                                             "webfetch", "todo", "shell", "ssh"}));
  EXPECT_EQ(defs[7]["input_schema"]["properties"]["todos"]["items"]["properties"]["status"]["enum"],
            Json::array({"pending", "in_progress", "completed"}));
  EXPECT_EQ(defs[3]["input_schema"]["properties"]["edits"]["items"]["required"],
            Json::array({"oldString", "newString"}));
  EXPECT_EQ(defs[0]["input_schema"]["properties"]["offset"],
            (Json{{"type", "integer"}, {"description", "1-based first line"}}));
  EXPECT_EQ(defs[0]["input_schema"]["properties"]["limit"], (Json{{"type", "integer"}}));
  EXPECT_EQ(defs[9]["input_schema"]["required"], Json::array({"command"}));
  EXPECT_NE(defs[5]["description"].get<std::string>().find("^ $ \\d \\w \\s \\b)"),
            std::string::npos);
  // Keys come out in ascending byte order.
  EXPECT_EQ(
      to_json_text(defs[4]),
      R"({"description":"Find files by glob pattern such as src/**/*.rs. Returns up to 200 paths.","input_schema":{"properties":{"pattern":{"type":"string"}},"required":["pattern"],"type":"object"},"name":"glob"})");
}

struct DispatchCase {
  std::string name;
  Json args;
  bool ok;
  std::string text;
};

class DispatchTable : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTable, RoutesByExactName) {
  ToolBench bench;
  ToolOutput out = run_builtin_tool(bench.context, GetParam().name, GetParam().args);
  EXPECT_EQ(out.ok, GetParam().ok) << out.text;
  EXPECT_EQ(out.text, GetParam().text);
  EXPECT_TRUE(bench.ui->questions.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, DispatchTable,
    ::testing::Values(
        DispatchCase{"Read", Json::object(), false, "Unknown tool: Read"},
        DispatchCase{"read ", Json::object(), false, "Unknown tool: read "},
        DispatchCase{"task", Json::object(), false, "Unknown tool: task"},
        DispatchCase{"shell", Json::array({"ls"}), false,
                     "Missing or non-string argument: command"},
        DispatchCase{"shell", Json{{"command", 5}}, false,
                     "Missing or non-string argument: command"},
        DispatchCase{"todo", Json{{"todos", Json::array()}}, true, "Task list cleared"},
        DispatchCase{"read", Json{{"path", "../x"}}, false, "Path is outside the workspace: ../x"},
        DispatchCase{"glob", Json{{"pattern", 1}}, false,
                     "Missing or non-string argument: pattern"},
        DispatchCase{"grep", Json{{"pattern", "("}, {"literal", false}}, false,
                     "Bad regex: missing ). Fix it or set literal=true."}));

TEST(StringArgument, BorrowsStringsOnly) {
  Json args = {{"a", ""}, {"b", 1}, {"c", nullptr}};
  ASSERT_TRUE(string_argument(args, "a"));
  EXPECT_EQ(*string_argument(args, "a"), "");
  for (const char* key : {"b", "c", "missing"}) {
    auto got = string_argument(args, key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::string("Missing or non-string argument: ") + key);
  }
}

}  // namespace
}  // namespace velmora::harness
