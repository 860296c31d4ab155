/*
 * Checks small helpers used by agents and the web server: joining reply text, folding lines into
 * one, which tools each agent kind may call, the silent UI's answer to approval prompts, random
 * tokens, and the writer of JSON error responses.
 */
#include "harness/agent_api.h"

#include <gtest/gtest.h>

#include "harness/agent/tool_table.h"
#include "harness/web/silent_ui.h"
#include "harness/web/token.h"

namespace velmora::harness {
namespace {

// Only object blocks whose type is "text" and whose text is a string are joined, with "\n" between
// them. Thinking blocks, a numeric text and a bare string are all skipped.
TEST(Kit, ReplyTextJoinsTextBlocks) {
  std::vector<ContentBlock> none = {Json{{"type", "tool_use"}, {"id", "1"}}};
  EXPECT_EQ(reply_text(none), "");
  std::vector<ContentBlock> two = {
      Json{{"type", "text"}, {"text", "a"}}, Json{{"type", "thinking"}, {"text", "z"}},
      Json{{"type", "text"}, {"text", 5}}, Json("text"), Json{{"type", "text"}, {"text", "b"}}};
  EXPECT_EQ(reply_text(two), "a\nb");
}

TEST(Kit, OneLineReplacesOnlyLineFeeds) {
  // Each '\n' becomes a marker with a space on each side, and '\r' passes through unchanged.
  EXPECT_EQ(one_line("a\r\nb\n"), "a\r \xE2\x8F\x8E b \xE2\x8F\x8E ");
}

TEST(Kit, AgentKindsLimitTools) {
  struct Case {
    AgentKind kind;
    const char* tool;
    bool allowed;
  } cases[] = {
      {AgentKind::kMain, "task", true},     {AgentKind::kGeneral, "task", false},
      {AgentKind::kGeneral, "shell", true}, {AgentKind::kExplore, "grep", true},
      {AgentKind::kExplore, "edit", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_allows(c.kind, c.tool), c.allowed) << c.tool;
}

TEST(Kit, SilentUiRefusesAsNoOnesAnswer) {
  SilentUi ui;
  // With no one to ask, the answer is kNobody rather than an approval or a plain refusal.
  EXPECT_EQ(ui.ask("shell", "rm -rf /", "no permission rule allows `rm -rf /`"), Approval::kNobody);
}

TEST(RandomToken, ThirtyTwoLowerHexDigitsAndFresh) {
  auto a = random_token();
  auto b = random_token();
  // Tokens come back as results that may be empty, so both are checked before they are used.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace velmora::harness

#include <sys/socket.h>
#include <unistd.h>

#include "harness/web/reply.h"

namespace velmora::harness {
namespace {

TEST(ErrorJson, WritesOneWholeResponse) {
  int fds[2];
  // A socket pair lets the test read back every byte error_json wrote. Closing the writing end
  // lets read return 0 when the data runs out.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  error_json(fds[0], 429, "too many connections");
  ::close(fds[0]);
  std::string got;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(fds[1], buffer, sizeof buffer)) > 0) got.append(buffer, n);
  ::close(fds[1]);
  // Content-Length is 32, the byte length of the body {"error":"too many connections"}.
  EXPECT_EQ(got,
            "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n"
            "Content-Length: 32\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n\r\n{\"error\":\"too many connections\"}");
}

}  // namespace
}  // namespace velmora::harness
