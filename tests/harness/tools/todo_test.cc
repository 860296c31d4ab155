#include <gtest/gtest.h>

#include "harness/tools/todo.h"
#include "harness/tools/tool_fixture.h"

namespace velmora::harness {
namespace {

using testing::ToolBench;

// Leaves out "status" when it is null; the tool treats a missing status as pending and renders it
// as "[ ]".
Json item(const char* content, const char* status = nullptr) {
  Json j = {{"content", content}};
  if (status) j["status"] = status;
  return j;
}

TEST(TodoTool, StoresRendersAndLogs) {
  ToolBench bench;
  std::uint64_t mark = testing::log_mark();
  Json args = {{"todos", Json::array({item("ship", "completed"), item("  test", "in_progress"),
                                      Json{{"content", "plan"}, {"status", 7}, {"extra", 1}}})}};
  ToolOutput out = todo_tool(bench.context, args);
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "[x] ship\n[~]   test\n[ ] plan");
  ASSERT_EQ(bench.context.todos.size(), 3u);
  EXPECT_EQ(bench.context.todos[2], (Json{{"content", "plan"}, {"status", "pending"}}));
  EXPECT_TRUE(bench.ui->questions.empty());

  auto events = testing::records_of_kind(testing::log_records_since(mark), "todo");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json_str(events[0], "msg"), "task list updated: 3");
  EXPECT_EQ(events[0]["todos"], Json(bench.context.todos));
}

// The count in the log message is of lines, not items: "a\nb" and "c" give 3. A continuation line
// is rendered with no mark or indent.
TEST(TodoTool, MultiLineContentCountsEachLine) {
  ToolBench bench;
  std::uint64_t mark = testing::log_mark();
  ToolOutput out =
      todo_tool(bench.context, Json{{"todos", Json::array({item("a\nb"), item("c")})}});
  EXPECT_EQ(out.text, "[ ] a\nb\n[ ] c");
  auto events = testing::records_of_kind(testing::log_records_since(mark), "todo");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json_str(events[0], "msg"), "task list updated: 3");
}

// An empty array is valid. It clears the list, returns "Task list cleared" and still logs a count
// of 0.
TEST(TodoTool, EmptyListClears) {
  ToolBench bench;
  bench.context.todos = {item("old", "pending")};
  std::uint64_t mark = testing::log_mark();
  ToolOutput out = todo_tool(bench.context, Json{{"todos", Json::array()}});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "Task list cleared");
  EXPECT_TRUE(bench.context.todos.empty());
  auto events = testing::records_of_kind(testing::log_records_since(mark), "todo");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json_str(events[0], "msg"), "task list updated: 0");
}

struct BadTodoCase {
  Json args;
  std::string error;
};

class BadTodoTable : public ::testing::TestWithParam<BadTodoCase> {};

TEST_P(BadTodoTable, KeepsThePreviousListAndLogsNothing) {
  ToolBench bench;
  bench.context.todos = {Json{{"content", "old"}, {"status", "pending"}}};
  std::uint64_t mark = testing::log_mark();
  ToolOutput out = todo_tool(bench.context, GetParam().args);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, GetParam().error);
  ASSERT_EQ(bench.context.todos.size(), 1u);
  EXPECT_EQ(json_str(bench.context.todos[0], "content"), "old");
  EXPECT_TRUE(testing::records_of_kind(testing::log_records_since(mark), "todo").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadTodoTable,
    ::testing::Values(
        BadTodoCase{Json::object(), "todos must be an array"},
        BadTodoCase{Json{{"todos", "x"}}, "todos must be an array"},
        BadTodoCase{Json{{"todos", Json::array({item(" ")})}}, "each todo needs non-empty content"},
        BadTodoCase{Json{{"todos", Json::array({"text"})}}, "each todo needs non-empty content"},
        BadTodoCase{Json{{"todos", Json::array({Json{{"content", 3}}})}},
                    "each todo needs non-empty content"},
        BadTodoCase{Json{{"todos", Json::array({item("a", "done")})}},
                    "bad status 'done' (use pending, in_progress or completed)"},
        BadTodoCase{Json{{"todos", Json::array({item("a"), item("b", "Pending")})}},
                    "bad status 'Pending' (use pending, in_progress or completed)"}));

}  // namespace
}  // namespace velmora::harness
