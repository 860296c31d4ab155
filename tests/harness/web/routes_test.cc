// The API routes over real sockets: dispatch, the busy rule, sessions, settings, the
// provider test (against the fake provider peer), the MCP file (against a fake stdio MCP
// server), stop and permission answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file_io.h"
#include "harness/provider/select.h"
#include "harness/web/routes.h"
#include "peers/fake_provider.h"
#include "support/env_guard.h"
#include "web_fixture.h"

namespace velmora::harness::testing {
namespace {

class RoutesTest : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    env_.set("KELM_MCP_CONFIG", root_ + "/home/mcp.json");
    start();
  }
  velmora::testing::EnvGuard env_;
};

TEST_F(RoutesTest, UnknownMethodsAndPathsAnswerNotFound) {
  std::vector<std::pair<std::string, std::string>> misses = {
      {"GET", "/api/chat"},   {"GET", "/api/stop"},      {"GET", "/api/session"},
      {"POST", "/api/state"}, {"POST", "/api/sessions"}, {"POST", "/api/sys"},
      {"PUT", "/api/state"},  {"GET", "/api/state/"},    {"GET", "/api/nothing"},
      {"GET", "/api/State"},
  };
  for (const auto& [method, path] : misses) {
    HttpReply reply = call(method, path);
    EXPECT_EQ(reply.status, 404) << method << " " << path;
    EXPECT_EQ(reply.body, "{\"error\":\"not found\"}") << method << " " << path;
  }
  // The body is read before the route is chosen, on every method and path.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/state"}, {"PUT", "/api/nowhere"}}) {
    HttpReply reply = call(method, path, "{bad");
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_EQ(json_of(reply)["error"].get<std::string>().rfind("invalid JSON: ", 0), 0u)
        << reply.body;
  }
}

TEST_F(RoutesTest, RoutesThatNeedTheAgentRefuseWhileItIsHeld) {
  MutexLock held(server_->agent_mutex);
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  std::vector<Case> refused = {
      {"POST", "/api/config", "{}", 409, "agent is busy; stop or wait for the current turn"},
      {"POST", "/api/session", "{\"new\":true}", 409, "agent is busy"},
      {"POST", "/api/mcp", "{\"text\":\"{}\"}", 409, "agent is busy"},
      {"POST", "/api/chat", "{\"text\":\"hi\"}", 409, "agent is busy with another turn"},
      {"POST", "/api/chat", "{\"text\":\" \\n \"}", 400, "empty message"},
      {"POST", "/api/mcp", "{\"text\":\"[]\"}", 400,
       "config must be a JSON object like {\"mcpServers\": {...}}"},
  };
  for (const Case& c : refused) {
    HttpReply reply = call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(json_of(reply)["error"], c.error) << c.path;
  }
  Json state = json_of(call("GET", "/api/state"));
  EXPECT_EQ(state["busy"], true);
  EXPECT_EQ(state["messages"], Json::array());
  Json mcp = json_of(call("GET", "/api/mcp"));
  EXPECT_EQ(mcp["log"], Json::array());
  EXPECT_EQ(mcp["status"], Json::array());
  EXPECT_EQ(mcp["text"], std::string(kDefaultMcpText));
  EXPECT_EQ(json_of(call("GET", "/api/sys"))["busy"], true);
  EXPECT_EQ(call("POST", "/api/stop").status, 200);
  EXPECT_EQ(call("GET", "/api/config").status, 200);
}

TEST_F(RoutesTest, SessionsAreCreatedSwitchedAndDeleted) {
  // A new chat is the current one on the page but has no file (nothing for the session
  // lists) until its first message.
  Json created = json_of(call("POST", "/api/session", "{\"new\":true}"));
  std::string first = created["session"];
  EXPECT_EQ(created["messages"], Json::array());
  ASSERT_EQ(created["sessions"].size(), 1u);
  EXPECT_EQ(created["sessions"][0], (Json{{"current", true}, {"id", first}, {"preview", ""}}));
  EXPECT_FALSE(std::filesystem::exists(session_file_path(root_, first)));
  EXPECT_TRUE(list_session_ids(root_).empty());

  provider_->text_reply("hello back", {"hello back"});
  HttpReply turn = call("POST", "/api/chat", R"({"text":"hello from now"})");
  EXPECT_NE(turn.body.find("\"t\":\"done\""), std::string::npos) << turn.body;
  EXPECT_TRUE(std::filesystem::exists(session_file_path(root_, first)));
  EXPECT_EQ(json_of(call("GET", "/api/sessions")),
            Json::array({Json{{"current", true}, {"id", first}, {"preview", "hello from now"}}}));

  // A second session beside it, with one user message, to switch to.
  std::string other_id = "1000";
  {
    std::ofstream other(session_file_path(root_, other_id));
    other << R"({"role":"user","content":"hello from the past"})"
          << "\n";
  }
  Json switched = json_of(call("POST", "/api/session", "{\"id\":\"1000\"}"));
  EXPECT_EQ(switched["session"], other_id);
  ASSERT_EQ(switched["messages"].size(), 1u);
  EXPECT_EQ(current_session_id(*server_), other_id);
  bool logged = false;
  for (const auto& entry : worker_log().wait_events_since(0, std::chrono::milliseconds(0))) {
    logged =
        logged || entry.second.find("switched to session 1000 (1 message)\"") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  std::vector<Case> refused = {
      {R"({"delete":"1000"})", 400, "cannot delete that session"},  // the active one
      {R"({"delete":"../x"})", 400, "cannot delete that session"},
      {R"({"delete":"1.2"})", 400, "cannot delete that session"},
      {R"({"delete":"abc"})", 400, "cannot delete that session"},
      {R"({"delete":""})", 400, "cannot delete that session"},
      {R"({"new":false})", 400, "unknown session"},
      {R"({})", 400, "unknown session"},
      {R"({"id":"99999"})", 400, "unknown session"},
      {R"({"id":")" + std::string(40, '1') + R"("})", 400, "unknown session"},
      {R"({"id":"../1000"})", 400, "unknown session"},
  };
  for (const Case& c : refused) {
    HttpReply reply = call("POST", "/api/session", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(json_of(reply)["error"], c.error) << c.body;
  }
  Json missing = json_of(call("POST", "/api/session", R"({"delete":"424242"})"));
  EXPECT_EQ(missing["sessions"].size(), 2u);
  Json deleted = json_of(call("POST", "/api/session", R"({"delete":")" + first + R"("})"));
  ASSERT_EQ(deleted["sessions"].size(), 1u);
  EXPECT_EQ(deleted["sessions"][0]["preview"], "hello from the past");
  EXPECT_FALSE(std::filesystem::exists(session_file_path(root_, first)));

  Json fresh = json_of(call("POST", "/api/session", R"({"delete":5,"new":true})"));
  EXPECT_NE(fresh["session"], other_id);
  EXPECT_EQ(json_of(call("GET", "/api/sessions")).size(), 2u);

  // Leaving a new chat without a message leaves nothing behind.
  Json back = json_of(call("POST", "/api/session", "{\"id\":\"1000\"}"));
  EXPECT_EQ(back["sessions"].size(), 1u) << back["sessions"];
  EXPECT_FALSE(
      std::filesystem::exists(session_file_path(root_, fresh["session"].get<std::string>())));
}

// Beside the fields, the settings say what the worker uses when a field is empty and where
// that comes from, for both wire formats; credentials in a variable's URL are not shown.
TEST_F(RoutesTest, SettingsShowTheAddressAndModelInUse) {
  env_.set("ANTHROPIC_BASE_URL", "http://user:secret@127.0.0.1:9/v1?key=hidden");
  env_.unset("OPENAI_BASE_URL");
  env_.set("KELM_MODEL", "model-from-env");
  Json view = json_of(call("GET", "/api/config"));
  EXPECT_EQ(view["base_url"], "");
  EXPECT_EQ(view["in_use"]["anthropic"], (Json{{"base_url", "http://127.0.0.1:9/v1"},
                                               {"base_url_from", "ANTHROPIC_BASE_URL"},
                                               {"model", "model-from-env"},
                                               {"model_from", "KELM_MODEL"}}));
  EXPECT_EQ(view["in_use"]["openai"]["base_url"], "http://localhost:11434");
  EXPECT_EQ(view["in_use"]["openai"]["base_url_from"], "default");

  env_.unset("KELM_MODEL");
  std::string body = R"({"base_url":"http://127.0.0.1:8/own","api_key":"sk-in-use-1234"})";
  Json saved = json_of(call("POST", "/api/config", body));
  EXPECT_EQ(saved["settings"]["in_use"]["anthropic"], (Json{{"base_url", "http://127.0.0.1:8/own"},
                                                            {"base_url_from", "settings"},
                                                            {"model", kAnthropicDefaultModel},
                                                            {"model_from", "default"}}));
  EXPECT_EQ(json_of(call("GET", "/api/state"))["settings"]["in_use"]["anthropic"]["base_url_from"],
            "settings");
}

// The settings name the rule files the worker read at start: where each is, how many rules
// it added, and for one it had to ignore the sentence naming the file and the cause; the
// workspace's file is listed as read only with --trust-project.
TEST_F(RoutesTest, SettingsNameTheRuleFilesAndWhyOneIsIgnored) {
  const std::string bad = root_ + "/bad-permissions.json";
  const std::string good = root_ + "/good-permissions.json";
  ASSERT_TRUE(write_file_atomic(bad, "{\"permission\": {\"shell\": {\"make *\": \"yes\"}}}"));
  ASSERT_TRUE(write_file_atomic(good, "{\"permission\": {\"shell\": {\"make *\": \"allow\"}}}"));
  server_->rule_files = {load_rule_file(bad), load_rule_file(good),
                         load_rule_file(root_ + "/absent.json")};
  const Json expected = Json::array(
      {Json{{"found", true},
            {"no_rules_object", false},
            {"path", bad},
            {"problem", "The rule file " + bad +
                            " is ignored, so none of its rules apply: permission.shell: use "
                            "\"allow\", \"ask\", \"deny\" or an object of pattern -> effect."},
            {"read", true},
            {"rules", 0}},
       Json{{"found", true},
            {"no_rules_object", false},
            {"path", good},
            {"problem", ""},
            {"read", true},
            {"rules", 1}},
       Json{{"found", false},
            {"no_rules_object", false},
            {"path", root_ + "/absent.json"},
            {"problem", ""},
            {"read", true},
            {"rules", 0}},
       Json{{"found", false},
            {"no_rules_object", false},
            {"path", root_ + "/.kelmharness/permissions.json"},
            {"problem", ""},
            {"read", false},
            {"rules", 0}}});
  EXPECT_EQ(json_of(call("GET", "/api/config"))["rule_files"], expected);
  // The page learns of them with its first state, before the settings open.
  EXPECT_EQ(json_of(call("GET", "/api/state"))["settings"]["rule_files"], expected);
}

TEST_F(RoutesTest, SettingsAreAppliedSavedAndNeverShowTheKey) {
  std::string body =
      R"({"provider":"openai","base_url":"http://127.0.0.1:9","api_key":"sk-route-secret-7788","max_steps":7})";
  HttpReply reply = call("POST", "/api/config", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json answer = json_of(reply);
  EXPECT_EQ(answer["saved"], true);
  EXPECT_EQ(answer["save_error"], nullptr);
  EXPECT_EQ(answer["settings"]["key_hint"], "7788");
  EXPECT_EQ(reply.body.find("sk-route-secret"), std::string::npos);
  EXPECT_EQ(server_->agent.max_steps, 7u);
  struct stat info {};
  ASSERT_EQ(::stat(server_->settings_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(json_of(call("GET", "/api/config"))["provider"], "openai");

  // The key never reaches the log once it was set.
  auto entries = worker_log().wait_events_since(0, std::chrono::milliseconds(0));
  for (const auto& entry : entries)
    EXPECT_EQ(entry.second.find("sk-route-secret-7788"), std::string::npos);

  HttpReply bad = call("POST", "/api/config", R"({"max_steps":0})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json_of(call("GET", "/api/config"))["max_steps"], 7);
}

TEST_F(RoutesTest, AFailedSaveKeepsTheNewSettingsInMemory) {
  std::ofstream(root_ + "/blocker") << "a file, not a folder";
  server_->settings_file = root_ + "/blocker/config.json";
  HttpReply reply = call("POST", "/api/config",
                         R"({"provider":"openai","base_url":"http://127.0.0.1:9","model":"m1"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json answer = json_of(reply);
  EXPECT_EQ(answer["saved"], false);
  EXPECT_TRUE(answer["save_error"].is_string());
  EXPECT_EQ(json_of(call("GET", "/api/config"))["model"], "m1");
}

TEST_F(RoutesTest, TheProviderTestSendsOneSmallRequest) {
  velmora::testing::FakeProvider provider;
  if (!provider.problem().empty()) GTEST_SKIP() << provider.problem();
  ASSERT_TRUE(provider.script(
      Json::array({{{"content", Json::array({{{"type", "text"}, {"text", "OK"}}})}}})));
  // A stop pressed earlier, with no turn running since, does not fail the test request.
  EXPECT_EQ(call("POST", "/api/stop").status, 200);
  std::string body = R"({"provider":"anthropic","api_key":"sk-test-key-1234","base_url":")" +
                     provider.url() + "\"}";
  HttpReply reply = call("POST", "/api/test", body);
  EXPECT_EQ(reply.body, "{\"ok\":true,\"reply\":\"OK\"}");
  Json requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  Json sent = *parse_json(requests[0]["body"].get<std::string>());
  EXPECT_EQ(sent["max_tokens"], 16);
  EXPECT_EQ(sent["system"], "You are a connectivity test.");
  // Nothing was stored.
  EXPECT_EQ(json_of(call("GET", "/api/config"))["base_url"], "");

  ASSERT_TRUE(provider.script(Json::array({{{"preset", "unauthorized"}}})));
  Json failed = json_of(call("POST", "/api/test", body));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["error"].is_string());
  EXPECT_EQ(call("POST", "/api/test", R"({"provider":"other"})").status, 400);
}

TEST_F(RoutesTest, TheMcpFileIsReplacedAndTheServersReloaded) {
  std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/peers/mcp_fake_stdio.py";
  Json file{
      {"mcpServers", {{"fake", {{"command", "/usr/bin/python3"}, {"args", {script, "plain"}}}}}}};
  std::string text = to_pretty_json(file);
  HttpReply saved = call("POST", "/api/mcp", to_json_text(Json{{"text", text}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json answer = json_of(saved);
  EXPECT_EQ(answer["ok"], true);
  ASSERT_EQ(answer["status"].size(), 1u);
  EXPECT_EQ(answer["status"][0]["state"], "ok") << answer.dump();
  EXPECT_FALSE(server_->agent.mcp.tool_index.empty());

  Json read = json_of(call("GET", "/api/mcp"));
  EXPECT_EQ(read["text"], text);
  EXPECT_EQ(read["path"], root_ + "/home/mcp.json");
  EXPECT_EQ(read["status"].size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat((root_ + "/home/mcp.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  struct Case {
    std::string body;
    std::string error;
  };
  std::vector<Case> refused = {
      {R"({})", "missing text"},
      {R"({"text":5})", "missing text"},
      {R"({"text":"[]"})", "config must be a JSON object like {\"mcpServers\": {...}}"},
      {R"({"text":"{oops"})", "config must be a JSON object like {\"mcpServers\": {...}}"},
  };
  for (const Case& c : refused) {
    HttpReply reply = call("POST", "/api/mcp", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(json_of(reply)["error"], c.error) << c.body;
  }

  HttpReply emptied = call("POST", "/api/mcp", R"({"text":"{}"})");
  EXPECT_EQ(emptied.status, 200);
  EXPECT_EQ(read_file(root_ + "/home/mcp.json").value(), "{}");
  EXPECT_TRUE(server_->agent.mcp.tool_index.empty());
}

// One answer read as soon as all of it has come (by its length), while the server may
// still be busy behind it: the connection is not waited on to end.
HttpReply read_answer(int fd) {
  std::string seen;
  read_until(fd, seen, "\r\n\r\n");
  HttpReply head = parse_reply(seen);
  auto length = head.headers.find("Content-Length");
  if (length == head.headers.end()) return head;
  std::size_t whole = head.head.size() + std::stoul(length->second);
  while (seen.size() < whole) {
    // The wait is bounded only so that a broken server fails the test instead of hanging it.
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 20000) <= 0) break;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_reply(seen);
}

// A save that replaces the MCP servers has ended the old ones when its answer comes: their
// process is gone, and a request sent the moment the answer has come (the second "Add" in
// a row in the page) finds the agent free.
TEST_F(RoutesTest, AnMcpSaveEndsTheOldServersBeforeItAnswers) {
  std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/peers/mcp_fake_stdio.py";
  std::string pid_file = root_ + "/old-server.pid";
  Json file{{"mcpServers",
             {{"old", {{"command", "/usr/bin/python3"}, {"args", {script, "pid", pid_file}}}}}}};
  ASSERT_EQ(call("POST", "/api/mcp", to_json_text(Json{{"text", to_pretty_json(file)}})).status,
            200);
  auto pid_text = read_file(pid_file);
  ASSERT_TRUE(pid_text) << pid_text.error();
  pid_t old_server = std::stoi(*pid_text);
  ASSERT_EQ(::kill(old_server, 0), 0);

  int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  send_text(fd, request_text("POST", "/api/mcp", R"({"text":"{}"})"));
  HttpReply saved = read_answer(fd);
  bool old_server_gone = ::kill(old_server, 0) != 0;
  HttpReply next = call("POST", "/api/mcp", R"({"text":"{}"})");
  ::close(fd);
  EXPECT_EQ(saved.status, 200) << saved.raw;
  EXPECT_TRUE(old_server_gone);
  EXPECT_EQ(next.status, 200) << next.body;
}

// The page's second "Add" in a row: its save comes while the first one still connects its
// server (held here until the test lets it answer). It waits for the first and is applied
// after it, so both servers end up saved and connected, and neither save is refused.
TEST_F(RoutesTest, AnMcpSaveThatComesWhileAnotherConnectsIsAppliedAfterIt) {
  std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/peers/mcp_fake_stdio.py";
  std::string gate = root_ + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  Json first{{"command", "/usr/bin/python3"}, {"args", {script, "gated", gate}}};
  Json second{{"command", "/usr/bin/python3"}, {"args", {script, "single"}}};
  Json one{{"mcpServers", {{"first", first}}}};
  Json both{{"mcpServers", {{"first", first}, {"second", second}}}};

  int first_save = connect_to(port_);
  ASSERT_GE(first_save, 0);
  send_text(first_save,
            request_text("POST", "/api/mcp", to_json_text(Json{{"text", to_pretty_json(one)}})));
  // The first server has started and waits at the gate: the first save is connecting.
  int opener = -1;
  ASSERT_TRUE(wait_for(
      [&] { return (opener = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
  int second_save = connect_to(port_);
  ASSERT_GE(second_save, 0);
  send_text(second_save,
            request_text("POST", "/api/mcp", to_json_text(Json{{"text", to_pretty_json(both)}})));
  // Both saves are under way before the first server may answer.
  bool both_under_way = wait_for([&] { return server_->mcp_saves.load() == 2; });
  ::close(opener);
  HttpReply one_saved = read_answer(first_save);
  HttpReply both_saved = read_answer(second_save);
  ::close(first_save);
  ::close(second_save);
  ASSERT_TRUE(both_under_way) << server_->mcp_saves.load() << " saves under way";
  ASSERT_EQ(one_saved.status, 200) << one_saved.raw;
  ASSERT_EQ(both_saved.status, 200) << both_saved.raw;
  Json status = json_of(both_saved)["status"];
  ASSERT_EQ(status.size(), 2u) << status.dump();
  for (const Json& server : status) EXPECT_EQ(server["state"], "ok") << status.dump();
  Json read = json_of(call("GET", "/api/mcp"));
  EXPECT_EQ(read["text"], to_pretty_json(both));
  EXPECT_EQ(read["status"].size(), 2u) << read.dump();
  ::unlink(gate.c_str());
  ::unlink((gate + ".passed").c_str());
}

TEST_F(RoutesTest, AnMcpFileThatCannotBeWrittenKeepsTheServers) {
  std::ofstream(root_ + "/blocker") << "a file";
  env_.set("KELM_MCP_CONFIG", root_ + "/blocker/mcp.json");
  HttpReply reply = call("POST", "/api/mcp", R"({"text":"{}"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json_of(reply)["error"].get<std::string>().rfind(
                "cannot write " + root_ + "/blocker/mcp.json: ", 0),
            0u)
      << reply.body;
}

TEST_F(RoutesTest, StopAndPermissionAnswersReachTheTurn) {
  EXPECT_EQ(call("POST", "/api/stop").body, "{\"ok\":true}");
  EXPECT_TRUE(server_->agent.context.stop.requested());
  server_->agent.context.stop.reset();

  struct Case {
    std::string body;
    std::optional<Approval> stored;
  };
  std::vector<Case> cases = {
      {R"({"id":1,"reply":"yes"})", Approval::kYes},
      {R"({"id":1,"reply":"always"})", Approval::kAlways},
      {R"({"id":1,"reply":"Yes"})", Approval::kNo},
      {R"({"id":1,"reply":5})", Approval::kNo},
      {R"({"id":1})", Approval::kNo},
      {R"({"reply":"always"})", std::nullopt},
      {R"({"id":-1,"reply":"yes"})", std::nullopt},
      {R"({"id":1.5,"reply":"yes"})", std::nullopt},
      {R"({"id":"1","reply":"yes"})", std::nullopt},
  };
  for (const Case& c : cases) {
    {
      MutexLock lock(server_->approvals_mutex);
      server_->approvals[1] = std::nullopt;
    }
    EXPECT_EQ(call("POST", "/api/permission", c.body).body, "{\"ok\":true}");
    MutexLock lock(server_->approvals_mutex);
    EXPECT_EQ(server_->approvals[1], c.stored) << c.body;
  }
  EXPECT_EQ(call("POST", "/api/permission", R"({"id":77,"reply":"yes"})").status, 200);
  MutexLock lock(server_->approvals_mutex);
  EXPECT_EQ(server_->approvals.count(77), 0u);
}

TEST(BrowserSessionIds, DigitsAndDashesOnly) {
  struct Case {
    std::string id;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {"1700000000-2", true},
                                         {std::string(39, '9'), true},
                                         {std::string(40, '9'), false},
                                         {"", false},
                                         {"a1", false},
                                         {"1/2", false},
                                         {"1.2", false}}) {
    EXPECT_EQ(is_browser_session_id(c.id), c.valid) << c.id;
  }
}

}  // namespace
}  // namespace velmora::harness::testing
