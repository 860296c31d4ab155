// Chat turns streamed to a raw socket: the events in order with the exact head, permission
// questions answered from another connection, stop, busy, and a browser that goes away.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "harness/web/chat.h"
#include "harness/web/stream.h"
#include "peers/fake_provider.h"
#include "web_fixture.h"

namespace velmora::harness::testing {
namespace {

class ChatTest : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    start();
  }

  // The request goes out with the default call arguments, and the socket is returned unread. The
  // caller reads the stream and closes the socket.
  int open_chat(const std::string& text) {
    int fd = connect_to(port_);
    send_text(fd, request_text("POST", "/api/chat", to_json_text(Json{{"text", text}})));
    return fd;
  }

  // The events of a stream body, in order.
  static std::vector<Json> events_of(const std::string& body) {
    std::vector<Json> events;
    std::size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
      std::size_t end = body.find("\n\n", at);
      if (end == std::string::npos) break;
      if (auto value = parse_json(body.substr(at + 6, end - at - 6))) events.push_back(*value);
      at = end + 2;
    }
    return events;
  }

  static std::vector<std::string> kinds(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e["t"]);
    return out;
  }

  // try_lock succeeds only when no turn holds agent_mutex, and it is released at once.
  bool agent_free() {
    if (!server_->agent_mutex.try_lock()) return false;
    server_->agent_mutex.unlock();
    return true;
  }
};

TEST_F(ChatTest, ATurnStreamsTextToolPermissionResultAndDone) {
  Json write_input{{"path", "a.txt"}, {"content", "hi"}};
  // The two chunks stream as two text events before the tool event.
  provider_->replies.push_back(
      {std::vector<ContentBlock>{text_block("Let me write"), tool_use("t1", "write", write_input)},
       {"Let me ", "write"}});
  provider_->text_reply("written", {"written"});
  int fd = open_chat("make a file");
  ASSERT_GE(fd, 0);
  std::string seen;
  read_until(fd, seen, "\"t\":\"permission\"}\n\n");
  ASSERT_EQ(seen.rfind(std::string(kEventStreamHead), 0), 0u) << seen;
  // The head length is pinned, so any change to kEventStreamHead shows up here.
  ASSERT_EQ(kEventStreamHead.size(), 119u);
  std::vector<Json> so_far = events_of(seen.substr(kEventStreamHead.size()));
  ASSERT_FALSE(so_far.empty());
  ASSERT_EQ(so_far.back()["t"], "permission");
  EXPECT_EQ(so_far.back()["action"], "edit");
  // The question says why it asks, for the card to show.
  EXPECT_EQ(so_far.back()["reason"], "no permission rule allows edit on a.txt");

  // While the question waits the agent is busy.
  HttpReply busy = call("POST", "/api/chat", "{\"text\":\"another\"}");
  // The waiting question still holds the turn, so a second chat gets 409.
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"error\":\"agent is busy with another turn\"}");

  std::uint64_t id = so_far.back()["id"];
  EXPECT_EQ(
      call("POST", "/api/permission", to_json_text(Json{{"id", id}, {"reply", "always"}})).status,
      200);
  std::string rest = read_to_end(fd);
  ::close(fd);
  std::vector<Json> events = events_of((seen + rest).substr(kEventStreamHead.size()));
  // The write asks once and, after "always", runs. Its result is followed by the second reply's
  // text and the final done event.
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"text", "text", "tool", "permission", "result",
                                                     "text", "done"}));
  EXPECT_EQ(events[0], (Json{{"d", "Let me "}, {"t", "text"}}));
  EXPECT_EQ(events[2],
            (Json{{"id", "t1"}, {"input", write_input}, {"name", "write"}, {"t", "tool"}}));
  EXPECT_EQ(events[4]["ok"], true);
  EXPECT_EQ(events[6]["session"], "ephemeral");
  EXPECT_GT(events[6]["tokens"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/a.txt"));
  EXPECT_TRUE(agent_free());

  // "always" holds for the identical action: the next turn asks nothing.
  provider_->blocks_reply({tool_use("t2", "write", write_input)});
  provider_->text_reply("again", {"again"});
  int again = open_chat("once more");
  std::vector<Json> second = events_of(read_to_end(again));
  ::close(again);
  // "always" covers the identical write input, so no permission event appears.
  EXPECT_EQ(kinds(second), (std::vector<std::string>{"tool", "result", "text", "done"}));
  // Question ids keep growing across turns.
  EXPECT_EQ(server_->next_approval_id.load(), id + 1);
}

TEST_F(ChatTest, AWholeReplyIsShownWhenNotStreamed) {
  velmora::testing::FakeProvider model;
  if (!model.problem().empty()) GTEST_SKIP() << model.problem();
  // Skipped when the fake provider cannot run. With stream false, the reply arrives whole as one
  // text event.
  ASSERT_TRUE(model.script(Json::array(
      {{{"content", Json::array({{{"type", "text"}, {"text", "the whole answer"}}})}}})));
  WorkerSettings settings;
  settings.base_url = model.url();
  settings.api_key = "sk-chat-test-0001";
  settings.stream = false;
  ASSERT_TRUE(apply_settings_to_agent(*server_, settings));
  int fd = open_chat("hello");
  std::vector<Json> events = events_of(read_to_end(fd));
  ::close(fd);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"text", "done"}));
  EXPECT_EQ(events[0]["d"], "the whole answer");
}

TEST_F(ChatTest, AFailedTurnEndsWithAnErrorEvent) {
  provider_->error_reply("the model is down");
  int fd = open_chat("hello");
  std::vector<Json> events = events_of(read_to_end(fd));
  ::close(fd);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["t"], "error");
  EXPECT_NE(events.back()["d"].get<std::string>().find("the model is down"), std::string::npos);
}

TEST_F(ChatTest, StopEndsAWaitingQuestionAndTheTurn) {
  // A stop sent before the chat is cleared by it.
  EXPECT_EQ(call("POST", "/api/stop").status, 200);
  provider_->blocks_reply({tool_use("t1", "write", {{"path", "b.txt"}, {"content", "x"}})});
  // Answers any model call after the scripted replies are used up.
  provider_->fallback = ScriptedProvider::Reply{std::vector<ContentBlock>{text_block("after")}, {}};
  int fd = open_chat("write b");
  std::string seen;
  read_until(fd, seen, "\"t\":\"permission\"}\n\n");
  ASSERT_NE(seen.find("\"t\":\"permission\""), std::string::npos) << seen;
  // Stopping during the question ends the turn with an error event before the write runs.
  EXPECT_EQ(call("POST", "/api/stop").status, 200);
  std::string rest = read_to_end(fd);
  ::close(fd);
  std::vector<Json> events = events_of(seen + rest);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["t"], "error");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/b.txt"));
  EXPECT_TRUE(agent_free());
}

TEST_F(ChatTest, ABrowserThatGoesAwayStopsTheTurn) {
  provider_->blocks_reply({tool_use("t1", "write", {{"path", "c.txt"}, {"content", "x"}})});
  provider_->fallback = ScriptedProvider::Reply{std::vector<ContentBlock>{text_block("after")}, {}};
  int fd = open_chat("write c");
  std::string seen;
  read_until(fd, seen, "\"t\":\"permission\"}\n\n");
  ASSERT_NE(seen.find("\"t\":\"permission\""), std::string::npos) << seen;
  ::close(fd);
  // Closing the socket must free the agent and request a stop, leaving no pending approvals and no
  // file.
  EXPECT_TRUE(wait_for([&] { return agent_free(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(server_->agent.context.stop.requested());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/c.txt"));
  MutexLock lock(server_->approvals_mutex);
  EXPECT_TRUE(server_->approvals.empty());
}

// A tool that tells the person something (a killed process guard, say) repeats it for the
// model as a bracketed line of its result: the page shows it once, as the note. A result
// line that no note of this call said, or that a note of an earlier call said, stays.
TEST_F(ChatTest, ANoteIsNotShownAgainInsideTheToolsResult) {
  const std::string guard =
      "The process guard 41 was killed, so what it had started may have escaped; a new guard "
      "(42) now guards the programs started from here on.";
  int pair[2];
  // WebUi writes straight into one end of the pair. The inner scope ends the WebUi before
  // read_to_end reads the other end.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  {
    WebUi ui(pair[0], server_);
    ui.tool("t1", "bash", Json{{"command", "ls"}});
    ui.note(guard);
    // The result line that repeats this call's note in brackets is dropped, leaving "a.txt".
    ui.result("t1", "bash", true, "a.txt\n[" + guard + "]");
    ui.tool("t2", "bash", Json{{"command", "ls"}});
    // t2 had no note, so its bracketed lines stay, though they match t1's note.
    ui.result("t2", "bash", false, "[" + guard + "]\nb.txt\n[" + guard + "]\n[exit code 1]");
  }
  std::string body = read_to_end(pair[1]);
  ::close(pair[1]);
  std::vector<Json> events = events_of(body);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"tool", "note", "result", "tool", "result"}));
  EXPECT_EQ(events[1]["d"], guard);
  EXPECT_EQ(events[2]["out"], "a.txt");
  EXPECT_EQ(events[4]["out"], "[" + guard + "]\nb.txt\n[" + guard + "]\n[exit code 1]");
}

TEST_F(ChatTest, EmptyMessagesAreRefusedBeforeTheBusyCheck) {
  // Whitespace-only, non-string and non-object bodies all get 400 "empty message". No turn is
  // running here, so no 409 can appear.
  for (std::string body : {"{}", "{\"text\":\"  \\n\\t \"}", "{\"text\":5}", "[]"}) {
    HttpReply reply = call("POST", "/api/chat", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, "{\"error\":\"empty message\"}") << body;
  }
}

}  // namespace
}  // namespace velmora::harness::testing
