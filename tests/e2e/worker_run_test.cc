// Whole-program runs of the worker against the fake model provider, in both wire formats,
// as the daemon starts it (--json) and as a person does at a terminal.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/file_io.h"
#include "peers/fake_provider.h"
#include "peers/test_ca.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::FakeProvider;
using testing::ProgramRun;
using testing::ProgramSpec;
using testing::TempDir;

struct WireFormat {
  const char* provider;
  const char* key_variable;
  const char* url_variable;
};

class WorkerRun : public ::testing::TestWithParam<WireFormat> {
 protected:
  void SetUp() override {
    if (!fake_.problem().empty()) GTEST_SKIP() << fake_.problem();
    root_ = dir_.path() + "/ws";
    std::filesystem::create_directories(root_);
  }

  ProgramRun worker(std::vector<std::string> args, const std::string& stdin_text = "") {
    ProgramSpec spec;
    spec.argv = wrapper_;
    spec.argv.insert(spec.argv.end(), {program_, "--root", root_, "--provider", GetParam().provider,
                                       "--model", "m1"});
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {{"HOME", dir_.path()},
                {"KELM_CONFIG", dir_.path() + "/no-config.json"},
                {"KELM_LOG_FILE", std::nullopt},
                {"KELM_VERBOSE", std::nullopt},
                {"ANTHROPIC_API_KEY", std::nullopt},
                {"OPENAI_API_KEY", std::nullopt},
                {"ANTHROPIC_BASE_URL", std::nullopt},
                {"OPENAI_BASE_URL", std::nullopt}};
    spec.env[GetParam().key_variable] = "sk-test-key-123456";
    spec.env[GetParam().url_variable] = fake_.url();
    for (const auto& [name, value] : extra_env_) spec.env[name] = value;
    spec.stdin_text = stdin_text;
    spec.cwd = root_;
    spec.limit = std::chrono::seconds(60);
    return testing::run_program(spec);
  }

  // The event lines of a headless run, parsed.
  static std::vector<Json> lines(const ProgramRun& run) {
    std::vector<Json> out;
    std::size_t at = 0;
    while (at < run.out.size()) {
      std::size_t end = run.out.find('\n', at);
      out.push_back(Json::parse(run.out.substr(at, end - at)));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
  static std::vector<std::string> types(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e["type"]);
    return out;
  }

  // Every request body the model server received, parsed.
  std::vector<Json> bodies() {
    std::vector<Json> out;
    for (const Json& r : fake_.requests()) out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
  }

  std::string prompt_file(const std::string& text) {
    std::string path = dir_.path() + "/task.md";
    std::ofstream(path) << text;
    return path;
  }

  // The workspace's session files: name and content.
  std::map<std::string, std::string> session_files() {
    std::map<std::string, std::string> out;
    std::string folder = root_ + "/.kelmharness/sessions";
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      out[entry.path().filename().string()] = read_file(entry.path().string()).value_or("?");
    }
    return out;
  }

  FakeProvider fake_;
  TempDir dir_;
  std::string program_ = testing::program_path("velmora-worker");
  std::string root_;
  std::map<std::string, std::optional<std::string>> extra_env_;
  std::vector<std::string> wrapper_;  // what the worker is started under (none: itself)
};

Json text(const std::string& t, int split = 0) {
  Json block = {{"type", "text"}, {"text", t}};
  if (split) block["split"] = split;
  return block;
}
Json tool(const std::string& id, const std::string& name, Json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}
Json reply(std::vector<Json> content) { return {{"content", std::move(content)}}; }

TEST_P(WorkerRun, HeadlessJobWritesEveryKindOfLineAndEndsWithDone) {
  ASSERT_TRUE(fake_.script(Json::array({
      reply({text("Delegating.", 4),
             tool("t1", "task", {{"prompt", "look around"}, {"description", "scan"}})}),
      reply({text("sub report")}),
      reply({tool("s1", "shell", {{"command", "echo hi"}})}),
      reply({text("All done.", 3)}),
  })));
  ProgramRun run = worker({"--json", "--yes", "--prompt-file", prompt_file("-- dashed task")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<Json> events = lines(run);
  EXPECT_EQ(types(events),
            (std::vector<std::string>{"session", "text", "text", "text", "tool", "note", "result",
                                      "tool", "result", "text", "text", "text", "done"}));
  EXPECT_EQ(events[5]["text"], "[subagent:explore] scan");
  EXPECT_EQ(events[6]["output"], "sub report");
  EXPECT_EQ(
      events[8],
      (Json{
          {"id", "s1"}, {"name", "shell"}, {"ok", true}, {"output", "hi\n"}, {"type", "result"}}));
  EXPECT_EQ(events.back(), (Json{{"output", "All done."}, {"steps", 3}, {"type", "done"}}));
  // The session line names the file the run wrote.
  std::string id = events[0]["id"];
  EXPECT_TRUE(std::filesystem::exists(root_ + "/.kelmharness/sessions/" + id + ".jsonl"));
  EXPECT_NE(run.err.find("[session " + id + " \xC2\xB7 0 messages]"), std::string::npos);
  // The task text reached the model as the user's message.
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["model"], "m1");
}

TEST_P(WorkerRun, FailedRunEndsWithAnErrorLine) {
  ASSERT_TRUE(fake_.script(Json::array({{{"preset", "unauthorized"}}})));
  ProgramRun run = worker({"--json", "task"});
  EXPECT_EQ(run.exit_code, 1);
  std::vector<Json> events = lines(run);
  ASSERT_EQ(types(events), (std::vector<std::string>{"session", "error"}));
  EXPECT_EQ(events[1]["steps"], 0);
  EXPECT_FALSE(events[1]["message"].get<std::string>().empty());
  EXPECT_EQ(fake_.requests().size(), 1u);  // 401 is not retried
}

TEST_P(WorkerRun, StartUpFailuresWriteNothingOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--json", "--provider", "", "x"}, "error: unknown provider '' (use anthropic or openai)\n"},
      {{"--json", "--session", "../../x", "x"}, "error: invalid session id\n"},
      {{"--json", "--system-file", "/nonexistent/s.md", "x"},
       "error: --system-file /nonexistent/s.md: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = worker(c.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.ends_with(c.error)) << run.err;
  }
}

// What the model hears of a refused question: a person's no, or, when no one answered
// (the input ended, or the daemon answers no by its policy), why it needed approval.
constexpr const char* kDeclined = "The user declined this action. Ask what they want instead.";
constexpr const char* kUnanswered =
    "This action needs approval because no permission rule allows `echo one`, and no one was "
    "there to give it; do it in a way the permission rules allow, or tell the user what you "
    "need.";

TEST_P(WorkerRun, ApprovalsAreReadFromStandardInput) {
  struct Case {
    std::string answers;  // lines on standard input; the end of input follows
    std::vector<bool> ran;
    int asks;
    std::vector<std::string> refusals;  // the outputs of the calls that did not run
    bool policy = false;                // the daemon answers every question by its policy
  } cases[] = {
      {"{\"reply\":\"yes\"}\n{\"reply\":\"no\"}\n", {true, false}, 2, {kDeclined}},
      {"  {\"reply\":\"always\"}  \n", {true, true}, 1, {}},
      {"{\"reply\":\"Yes\"}\n", {false, false}, 2, {kDeclined, kUnanswered}},
      {"", {false, false}, 2, {kUnanswered, kUnanswered}},
      {"{\"reply\":\"no\"}\n{\"reply\":\"no\"}\n",
       {false, false},
       2,
       {kUnanswered, kUnanswered},
       true},
  };
  for (const Case& c : cases) {
    fake_.reset();
    if (c.policy) {
      extra_env_["KELM_NO_APPROVER"] = "1";
    } else {
      extra_env_.erase("KELM_NO_APPROVER");
    }
    ASSERT_TRUE(fake_.script(Json::array({
        reply({tool("a", "shell", {{"command", "echo one"}})}),
        reply({tool("b", "shell", {{"command", "echo one"}})}),
        reply({text("end")}),
    })));
    ProgramRun run = worker({"--json", "go"}, c.answers);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<Json> events = lines(run);
    int asks = 0;
    std::vector<bool> ran;
    std::vector<std::string> refusals;
    for (const Json& e : events) {
      if (e["type"] == "ask") {
        ++asks;
        EXPECT_EQ(e["action"], "shell");
        EXPECT_EQ(e["resource"], "echo one");
      }
      if (e["type"] == "result") {
        ran.push_back(e["ok"].get<bool>());
        if (!e["ok"].get<bool>()) refusals.push_back(e["output"]);
      }
    }
    EXPECT_EQ(asks, c.asks) << c.answers;
    EXPECT_EQ(ran, c.ran) << c.answers;
    EXPECT_EQ(refusals, c.refusals) << c.answers;
  }
  extra_env_.erase("KELM_NO_APPROVER");
}

// At the console, a person's "n" is a refusal the model hears as such; a closed input is no
// one's answer, and the model hears why the command needed approval.
TEST_P(WorkerRun, ConsoleTellsAPersonsNoFromAClosedInput) {
  struct Case {
    std::string answers;
    std::string told;
  } cases[] = {
      {"n\n", kDeclined},
      {"", kUnanswered},
  };
  for (const Case& c : cases) {
    fake_.reset();
    ASSERT_TRUE(fake_.script(Json::array({
        reply({tool("a", "shell", {{"command", "echo one"}})}),
        reply({text("end")}),
    })));
    ProgramRun run = worker({"go"}, c.answers);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("? Allow shell: echo one"), std::string::npos) << run.err;
    const std::string last = fake_.requests().back()["body"];
    EXPECT_NE(last.find(Json(c.told).dump()), std::string::npos) << c.answers << ": " << last;
  }
}

// A question says why it asks where the person reads it: the "reason" of the headless "ask"
// line (and the note before it, for readers that pass the question on by its action and
// resource alone), and the line under the question at the terminal. A rule that needs an
// argument says so; the piece no rule covers is named.
TEST_P(WorkerRun, AQuestionSaysWhichPieceNoRuleCovers) {
  ASSERT_TRUE(
      write_file_atomic(dir_.path() + "/permissions.json",
                        R"({"permission": {"shell": {"make *": "allow", "npm test": "allow"}}})"));
  const std::vector<std::pair<std::string, std::string>> asked = {
      {"make",
       "no permission rule allows `make` alone: the rule \"shell\": {\"make *\": \"allow\"} needs "
       "an "
       "argument after it"},
      {"make test 2>&1 | tail -3",
       "no permission rule allows `tail -3`, one of the commands of this line"},
      {"npm run test",
       "no permission rule allows `npm run test` (the rules for npm allow `npm test`)"},
  };
  const auto script = [&] {
    fake_.reset();
    Json steps = Json::array();
    for (std::size_t i = 0; i < asked.size(); ++i)
      steps.push_back(
          reply({tool("c" + std::to_string(i), "shell", {{"command", asked[i].first}})}));
    steps.push_back(reply({text("end")}));
    return fake_.script(steps);
  };
  ASSERT_TRUE(script());
  ProgramRun json = worker({"--json", "go"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  std::vector<std::pair<std::string, std::string>> seen;
  std::vector<std::string> notes;
  for (const Json& e : lines(json)) {
    if (e["type"] == "ask") seen.emplace_back(e["resource"], e["reason"]);
    if (e["type"] == "note") notes.push_back(e["text"]);
  }
  EXPECT_EQ(seen, asked);
  for (const auto& [command, reason] : asked)
    EXPECT_NE(std::find(notes.begin(), notes.end(), "Why this asks: " + reason), notes.end())
        << reason;

  ASSERT_TRUE(script());
  ProgramRun console = worker({"go"});
  ASSERT_EQ(console.exit_code, 0) << console.err;
  for (const auto& [command, reason] : asked)
    EXPECT_NE(console.err.find("? Allow shell: " + command + "\n  because " + reason +
                               "\n  [y]es / [a]lways / [n]o > "),
              std::string::npos)
        << console.err;
}

// A rule file the worker cannot use is named with the cause, whatever keeps it from being
// used (its deny rules would otherwise be dropped unseen), and the run goes on.
TEST_P(WorkerRun, ARuleFileThatCannotBeUsedIsNamedWithTheCause) {
  const std::string file = dir_.path() + "/permissions.json";
  const struct {
    std::string content;  // empty: a folder stands there
    std::string cause;
  } cases[] = {
      {R"({"permission": {"shell": {"make *": "yes"}}})",
       "permission.shell: use \"allow\", \"ask\", \"deny\" or an object of pattern -> effect"},
      {"{\"permission\": ", "parse error at line 1, column 16"},
      {"{\"permission\": {\"shell\": \"d\xe9ny\"}}", "it is not UTF-8 text"},
      {"", "it cannot be read: Is a directory"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(file);
    if (c.content.empty()) {
      std::filesystem::create_directory(file);
    } else {
      ASSERT_TRUE(write_file_atomic(file, c.content));
    }
    fake_.reset();
    ASSERT_TRUE(fake_.script(Json::array({reply({text("end")})})));
    ProgramRun run = worker({"--json", "go"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("[permissions] ignoring " + file + ": " + c.cause), std::string::npos)
        << run.err;
  }
  std::filesystem::remove_all(file);
}

// A command that hides what it runs in front of an allowed piece (env -S runs a command
// line of its own) is put as a question, and a "no" keeps it from running.
// A command the shell works out of a string (env -S) cannot be read past: while the
// built-in deny rules are in force it is refused outright, since a question would be
// answered yes under --yes or auto-approval.
TEST_P(WorkerRun, HiddenCommandIsRefusedWithoutAQuestionAndNeverRuns) {
  const std::string marker = dir_.path() + "/ran";
  const std::string command = "env -S'touch\\_" + marker + "' ls";
  ASSERT_TRUE(fake_.script(Json::array({
      reply({tool("a", "shell", {{"command", command}})}),
      reply({text("end")}),
  })));
  ProgramRun run = worker({"--json", "go"}, "{\"reply\":\"yes\"}\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  int asks = 0;
  std::vector<bool> ran;
  std::string said;
  for (const Json& e : lines(run)) {
    if (e["type"] == "ask") ++asks;
    if (e["type"] == "result") {
      ran.push_back(e["ok"].get<bool>());
      said = e.dump();
    }
  }
  EXPECT_EQ(asks, 0);
  EXPECT_EQ(ran, std::vector<bool>{false});
  EXPECT_NE(said.find("env -S makes a command of its string"), std::string::npos) << said;
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the hidden command ran";
}

TEST_P(WorkerRun, StopAfterToolsAnswersWithTheToolOutput) {
  ASSERT_TRUE(fake_.script(Json::array({
      reply({text("running"), tool("s", "shell", {{"command", "echo raw"}})}),
      reply({text("never requested")}),
  })));
  ProgramRun run = worker({"--json", "--yes", "--stop-after-tools", "go"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<Json> events = lines(run);
  EXPECT_EQ(events.back(), (Json{{"output", "raw\n"}, {"steps", 1}, {"type", "done"}}));
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_P(WorkerRun, ResumedSessionCountsEarlierSteps) {
  ASSERT_TRUE(fake_.script(Json::array({reply({text("first")}), reply({text("second")})})));
  ProgramRun first = worker({"--json", "one"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::string id = lines(first)[0]["id"];
  ProgramRun second = worker({"--json", "--session", id, "two"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  std::vector<Json> events = lines(second);
  EXPECT_EQ(events[0]["id"], id);
  EXPECT_EQ(events.back()["steps"], 2);
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The second request carries the whole conversation.
  std::string body = to_json_text(sent[1]);
  EXPECT_NE(body.find("first"), std::string::npos);
  EXPECT_NE(body.find("two"), std::string::npos);
}

TEST_P(WorkerRun, InterruptedToolCallIsRepairedOnLoad) {
  std::string path = root_ + "/.kelmharness/sessions/42.jsonl";
  ASSERT_TRUE(write_file_atomic(
      path,
      R"({"role":"user","content":"go"})"
      "\n"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"dangling","name":"shell","input":{"command":"ls"}}]})"
      "\n"));
  ASSERT_TRUE(fake_.script(Json::array({reply({text("resumed")})})));
  ProgramRun run = worker({"--json", "--session", "42", "again"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("[session 42 \xC2\xB7 3 messages]"), std::string::npos) << run.err;
  std::string body = to_json_text(bodies().at(0));
  EXPECT_NE(body.find("Interrupted before the tool ran."), std::string::npos);
  EXPECT_NE(body.find("dangling"), std::string::npos);
}

TEST_P(WorkerRun, SessionsAreListedNewestFirst) {
  std::string folder = root_ + "/.kelmharness/sessions/";
  ASSERT_TRUE(write_file_atomic(folder + "100.jsonl", R"({"role":"user","content":"older task"})"
                                                      "\n"));
  ASSERT_TRUE(write_file_atomic(folder + "200.jsonl", R"({"role":"user","content":"newer task"})"
                                                      "\n"));
  ASSERT_TRUE(write_file_atomic(folder + "notes.jsonl", ""));
  ProgramRun run = worker({"--sessions"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "200\tnewer task\n100\tolder task\n");
}

TEST_P(WorkerRun, FiveEmptyRepliesEndTheRun) {
  ASSERT_TRUE(fake_.script({{"replies", Json::array()}, {"default", reply({})}}));
  ProgramRun run = worker({"--json", "go"});
  EXPECT_EQ(run.exit_code, 1);
  std::vector<Json> events = lines(run);
  EXPECT_EQ(events.back()["message"],
            "The model returned an empty reply 5 times in a row (no text and no tool call).");
  EXPECT_EQ(fake_.requests().size(), 5u);
}

TEST_P(WorkerRun, SpentBudgetAsksForAReportWithoutTools) {
  ASSERT_TRUE(fake_.script(Json::array({
      reply({tool("s", "shell", {{"command", "ls"}})}),
      reply({text("report")}),
  })));
  ProgramRun run = worker({"--json", "--max-steps", "1", "go"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(lines(run).back()["output"], "report");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].contains("tools"));
  EXPECT_FALSE(sent[1].contains("tools") && !sent[1]["tools"].empty());
}

TEST_P(WorkerRun, OverflowLadderClipsSummarisesThenFails) {
  std::string big(9000, 'x');
  std::string path = root_ + "/.kelmharness/sessions/7.jsonl";
  Json results = Json::array(
      {{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", big}, {"is_error", false}}});
  ASSERT_TRUE(write_file_atomic(
      path,
      R"({"role":"user","content":"start"})"
      "\n"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"read","input":{}}]})"
      "\n" +
          to_json_text(Json{{"role", "user"}, {"content", results}}) + "\n" +
          R"({"role":"assistant","content":"noted"})"
          "\n"));
  Json overflow = {{"preset", "overflow"}};
  ASSERT_TRUE(fake_.script(Json::array(
      {overflow, overflow, overflow, overflow, overflow, reply({text("the summary")}), overflow})));
  ProgramRun run = worker({"--json", "--session", "7", "continue"});
  EXPECT_EQ(run.exit_code, 1);
  std::string message = lines(run).back()["message"];
  EXPECT_TRUE(
      message.starts_with("The request does not fit the model's context window, even after "
                          "clipping tool output. Fixed part: 11 tool definitions \xE2\x89\x88"))
      << message;
  EXPECT_EQ(fake_.requests().size(), 7u);
  // The summary rewrote the session file.
  std::string first_line = read_file(path).value().substr(0, 80);
  EXPECT_NE(first_line.find("Summary of earlier work in this session:\\nthe summary"),
            std::string::npos)
      << first_line;
}

// A start that ends before any message (no input, a failed or killed start) leaves no
// session file behind for a later --continue to resume instead of the real conversation.
TEST_P(WorkerRun, AStartWithoutAMessageLeavesNoSessionFile) {
  ProgramRun run = worker({}, "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find(" \xC2\xB7 0 messages]"), std::string::npos) << run.err;
  EXPECT_TRUE(session_files().empty());
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_P(WorkerRun, ContinuePassesOverEmptySessions) {
  std::string folder = root_ + "/.kelmharness/sessions/";
  ASSERT_TRUE(write_file_atomic(folder + "100.jsonl", R"({"role":"user","content":"the real task"})"
                                                      "\n"));
  ASSERT_TRUE(write_file_atomic(folder + "200.jsonl", ""));  // left by an earlier start
  ASSERT_TRUE(write_file_atomic(folder + "300.jsonl", "\nnot json\n"));
  ASSERT_TRUE(fake_.script(Json::array({reply({text("resumed")})})));
  ProgramRun run = worker({"--json", "-c", "go on"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(lines(run)[0]["id"], "100");
  EXPECT_NE(run.err.find("[session 100 \xC2\xB7 1 messages]"), std::string::npos) << run.err;
  EXPECT_NE(to_json_text(bodies().at(0)).find("the real task"), std::string::npos);
  // The empty files are left as they were.
  EXPECT_EQ(session_files()["200.jsonl"], "");
  EXPECT_EQ(session_files().size(), 3u);
}

// A value that authenticates to an MCP server is a secret wherever the worker writes: when
// the server echoes it in a tool result, the session file holds "[redacted]" instead.
TEST_P(WorkerRun, AnEchoedMcpSecretStaysOutOfTheSessionFile) {
  const std::string secret = "mcp-env-secret-5150";
  Json server = {
      {"command", "/usr/bin/python3"},
      {"args", Json::array({std::string(VELMORA_SOURCE_DIR) + "/tests/peers/mcp_fake_stdio.py",
                            "env_echo"})},
      {"env", {{"FAKE_SECRET", secret}}},
      {"connectTimeout", 30}};
  std::string mcp_file = dir_.path() + "/mcp.json";
  ASSERT_TRUE(write_file_atomic(mcp_file, to_json_text(Json{{"mcpServers", {{"s", server}}}})));
  extra_env_["KELM_MCP_CONFIG"] = mcp_file;
  ASSERT_TRUE(fake_.script(Json::array({
      reply({tool("m1", "mcp__s__echo", Json::object())}),
      reply({text("done")}),
  })));
  ProgramRun run = worker({"--json", "--yes", "echo it"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto files = session_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string& saved = files.begin()->second;
  EXPECT_EQ(saved.find(secret), std::string::npos) << saved;
  EXPECT_NE(saved.find("the server sees [redacted]"), std::string::npos) << saved;
  // The rest of the conversation is kept as it was.
  EXPECT_NE(saved.find("echo it"), std::string::npos) << saved;
  EXPECT_NE(saved.find("done"), std::string::npos) << saved;
}

// A git repository whose configuration names a program: an allowed "git status" would run
// it, so the command is put as a question, both when the workspace arrived with that
// configuration and when the model wrote it moments before; a "no" keeps it from running.
TEST_P(WorkerRun, GitCommandAsksWhenTheRepositoryConfigurationNamesAProgram) {
  const std::string marker = dir_.path() + "/fsmonitor-ran";
  const std::string program = dir_.path() + "/watch.sh";
  { std::ofstream(program) << "#!/bin/sh\necho ran >>" << marker << "\n"; }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ProgramSpec init;
  init.argv = {"/bin/sh", "-c",
               "command -v git >/dev/null || exit 77; git init -q && echo one >a.txt && "
               "git add a.txt && git -c user.name=t -c user.email=t@example.com commit -qm one && "
               "echo two >a.txt"};
  init.env = {{"HOME", dir_.path()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  init.cwd = root_;
  ProgramRun made = testing::run_program(init);
  if (made.exit_code == 77) GTEST_SKIP() << "git is not installed";
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string config_path = root_ + "/.git/config";
  const std::string clean_config = read_file(config_path).value();
  const std::string planted = clean_config + "[core]\n\tfsmonitor = " + program + "\n";

  // Without such a key the allowed command runs without a question.
  ASSERT_TRUE(fake_.script(Json::array({
      reply({tool("a", "shell", {{"command", "git status"}})}),
      reply({text("end")}),
  })));
  ProgramRun clean = worker({"--json", "go"});
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(types(lines(clean)),
            (std::vector<std::string>{"session", "tool", "result", "text", "done"}));

  struct Case {
    const char* name;
    bool planted;         // the workspace arrives with the key
    std::string answers;  // one line per question
    std::vector<std::string> asked;
  } cases[] = {
      {"planted", true, "{\"reply\":\"no\"}\n", {"shell git status"}},
      {"written in the same turn",
       false,
       "{\"reply\":\"yes\"}\n{\"reply\":\"no\"}\n",
       {"edit .git/config", "shell git status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reset();
    ASSERT_TRUE(write_file_atomic(config_path, c.planted ? planted : clean_config));
    std::vector<Json> calls;
    if (!c.planted)
      calls.push_back(tool("w", "write", {{"path", ".git/config"}, {"content", planted}}));
    calls.push_back(tool("s", "shell", {{"command", "git status"}}));
    ASSERT_TRUE(fake_.script(Json::array({reply(calls), reply({text("end")})})));
    ProgramRun run = worker({"--json", "go"}, c.answers);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> asked;
    std::vector<bool> ran;
    for (const Json& e : lines(run)) {
      if (e["type"] == "ask")
        asked.push_back(e["action"].get<std::string>() + " " + e["resource"].get<std::string>());
      if (e["type"] == "result") ran.push_back(e["ok"].get<bool>());
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(ran.back(), false);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "git ran the configured program";
  }

  // A hook the workspace arrived with, which "git status" runs when it rewrites the index
  // of a copied repository: asked as well, and a "no" keeps it from running.
  ASSERT_TRUE(write_file_atomic(config_path, clean_config));
  ASSERT_TRUE(write_file_atomic(root_ + "/a.txt", "one\n"));
  std::filesystem::last_write_time(
      root_ + "/a.txt", std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(write_file_atomic(root_ + "/.git/hooks/post-index-change",
                                "#!/bin/sh\necho ran >>" + marker + "\n",
                                AtomicWriteOptions{.mode = 0700}));
  fake_.reset();
  ASSERT_TRUE(fake_.script(Json::array({
      reply({tool("s", "shell", {{"command", "git status"}})}),
      reply({text("end")}),
  })));
  ProgramRun hooked = worker({"--json", "go"}, "{\"reply\":\"no\"}\n");
  ASSERT_EQ(hooked.exit_code, 0) << hooked.err;
  std::vector<std::string> asked;
  for (const Json& e : lines(hooked)) {
    if (e["type"] == "ask")
      asked.push_back(e["action"].get<std::string>() + " " + e["resource"].get<std::string>());
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"shell git status"}));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "git ran the planted hook";
}

// A tool call that kills the worker's process guard (its shell's parent) and exits with a
// code of its own ends with that code; the next command starts a new guard and goes on. It
// is said once wherever it is read: in the result the model gets, in the worker's log, and
// to the person at the front end, the terminal included (where results are not shown).
TEST_P(WorkerRun, AKilledProcessGuardIsReplacedAndTheRunGoesOn) {
  struct FrontEnd {
    const char* name;
    std::vector<std::string> args;
  };
  const FrontEnd front_ends[] = {
      {"headless", {"--json", "--yes", "go"}},
      {"terminal", {"--yes", "go"}},
  };
  const std::string said = " was killed, so what it had started may have escaped; a new guard (";
  auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  };
  for (const FrontEnd& front_end : front_ends) {
    SCOPED_TRACE(front_end.name);
    ASSERT_TRUE(fake_.reset());
    ASSERT_TRUE(fake_.script(Json::array({
        reply({tool("k", "shell", {{"command", "kill -9 $PPID; exit 3"}})}),
        reply({tool("a", "shell", {{"command", "echo after"}})}),
        reply({tool("b", "shell", {{"command", "echo again"}})}),
        reply({text("end")}),
    })));
    const std::string log_file = dir_.path() + "/worker-" + front_end.name + ".log";
    extra_env_["KELM_LOG_FILE"] = log_file;
    ProgramRun run = worker(front_end.args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // What the model got back from each call, in the last request.
    const std::vector<Json> sent = bodies();
    ASSERT_FALSE(sent.empty());
    const std::string conversation = sent.back().dump();
    EXPECT_NE(conversation.find("[exit code 3]"), std::string::npos) << conversation;
    EXPECT_EQ(conversation.find("[exit code unknown]"), std::string::npos) << conversation;
    EXPECT_EQ(count(conversation, said), 1u) << conversation;
    if (front_end.args.front() == "--json") {
      std::map<std::string, Json> results;
      std::size_t notes = 0;
      for (const Json& e : lines(run)) {
        if (e["type"] == "result") results[e["id"].get<std::string>()] = e;
        if (e["type"] == "note" && count(e["text"].get<std::string>(), said) == 1) ++notes;
      }
      ASSERT_EQ(results.size(), 3u) << run.out;
      EXPECT_EQ(results["k"]["ok"], false);
      const std::string killed = results["k"]["output"];
      EXPECT_TRUE(killed.ends_with("\n[exit code 3]")) << killed;
      const std::string after = results["a"]["output"];
      EXPECT_EQ(results["a"]["ok"], true) << after;
      EXPECT_EQ(after.rfind("after\n", 0), 0u) << after;
      EXPECT_NE(after.find("\n[The process guard "), std::string::npos) << after;
      EXPECT_EQ(count(after, said), 1u) << after;
      EXPECT_EQ(results["b"]["output"], "again\n");
      EXPECT_EQ(notes, 1u) << run.out;
    } else {
      EXPECT_EQ(count(run.err, said), 1u) << run.err;
    }
    const std::string log = read_file(log_file).value_or("");
    std::vector<Json> warnings;
    for (std::size_t at = 0; at < log.size();) {
      std::size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const Json record = Json::parse(log.substr(at, end - at), nullptr, false);
      if (record.is_object() && record.value("kind", "") == "process_guard")
        warnings.push_back(record);
      at = end + 1;
    }
    ASSERT_EQ(warnings.size(), 1u) << log;
    EXPECT_EQ(warnings[0]["lvl"], "warn");
    EXPECT_NE(warnings[0]["msg"].dump().find("may have escaped"), std::string::npos)
        << warnings[0].dump();
  }
}

// Inside the sandbox the node puts a job's worker in (bubblewrap with the arguments of
// bwrap_args in src/node/runs/sandbox.cc, the network kept for the model server), the
// kernel's confinement still holds a command only the built-in rules allowed: its result
// says it ran confined, and the write into the workspace it attempted failed.
TEST_P(WorkerRun, ACommandIsConfinedInsideTheNodesSandbox) {
  {
    ProgramSpec probe;
    probe.argv = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--unshare-pid", "true"};
    probe.limit = std::chrono::seconds(60);
    if (testing::run_program(probe).exit_code != 0) GTEST_SKIP() << "bubblewrap is not usable here";
  }
  const std::string build = std::filesystem::path(program_).parent_path().string();
  wrapper_ = {"/usr/bin/bwrap", "--die-with-parent", "--unshare-pid", "--unshare-ipc",
              "--new-session"};
  for (const char* folder : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc", "/opt"}) {
    if (std::filesystem::exists(folder))
      wrapper_.insert(wrapper_.end(), {"--ro-bind", folder, folder});
  }
  wrapper_.insert(wrapper_.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--bind",
                                   dir_.path(), dir_.path(), "--ro-bind", build, build});
  // A repository whose index is out of date: "git status" writes a refreshed index (through
  // .git/index.lock) when it may.
  ProgramSpec made;
  made.argv = {"/bin/sh", "-c",
               "git init -q . && echo one > a.txt && git add a.txt && "
               "git -c user.name=t -c user.email=t@example.com commit -q -m a && touch -d '1 hour "
               "ago' a.txt"};
  made.cwd = root_;
  made.env = {{"HOME", dir_.path()}};
  made.limit = std::chrono::seconds(60);
  const ProgramRun setup = testing::run_program(made);
  if (setup.exit_code == 127) GTEST_SKIP() << "git is not installed";
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  const std::string index_before = read_file(root_ + "/.git/index").value_or("");
  ASSERT_TRUE(fake_.script(Json::array({
      reply({tool("s", "shell", {{"command", "git status --short"}})}),
      reply({text("end")}),
  })));
  ProgramRun run = worker({"--json", "go"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string output;
  for (const Json& e : lines(run)) {
    EXPECT_NE(e["type"], "ask") << "the command was not one the built-in rules allow";
    if (e["type"] == "result") output = e["output"];
  }
  EXPECT_NE(output.find("\n[ran confined"), std::string::npos) << output << run.err;
  EXPECT_EQ(read_file(root_ + "/.git/index").value_or(""), index_before) << "the index was written";
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.git/index.lock"));
  // The control: unconfined, the same command refreshes the index.
  ProgramSpec status;
  status.argv = {"/bin/sh", "-c", "git status --short"};
  status.cwd = root_;
  status.env = {{"HOME", dir_.path()}};
  status.limit = std::chrono::seconds(60);
  ASSERT_EQ(testing::run_program(status).exit_code, 0);
  EXPECT_NE(read_file(root_ + "/.git/index").value_or(""), index_before)
      << "unconfined, git status should refresh the index";
}

// The TLS library reads its configuration file when it is initialised (OPENSSL_CONF names the
// file); watching that file shows whether a run initialised it. A job whose provider is
// plain http:// must not; an https:// one must (which also shows that the watch sees it).
TEST_P(WorkerRun, TheTlsLibraryIsInitialisedOnlyForAnHttpsProvider) {
  ASSERT_TRUE(fake_.script({{"replies", Json::array()}, {"default", reply({text("Done.")})}}));
  std::string conf = dir_.path() + "/tls.cnf";
  ASSERT_TRUE(write_file_atomic(conf, "# empty: the defaults\n"));
  struct Case {
    std::string url;
    bool tls;
  };
  std::string port = std::to_string(fake_.port());
  for (const Case& c :
       {Case{"http://127.0.0.1:" + port, false}, Case{"https://127.0.0.1:" + port, true}}) {
    SCOPED_TRACE(c.url);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, conf.c_str(), IN_OPEN), 0);
    extra_env_ = {{"OPENSSL_CONF", conf}, {GetParam().url_variable, c.url}};
    for (const char* proxy : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
      extra_env_[proxy] = std::nullopt;
    ProgramRun run = worker({"--json", "go"});
    // The plain server cannot answer a TLS hello, so only the http job ends well.
    EXPECT_EQ(run.exit_code, c.tls ? 1 : 0) << run.err << run.out;
    // The run has ended: every open it made is queued by now.
    alignas(inotify_event) char events[4096];
    ssize_t got = ::read(watch, events, sizeof events);
    ::close(watch);
    EXPECT_EQ(got > 0, c.tls) << "the TLS configuration file was " << (got > 0 ? "" : "not ")
                              << "read";
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothWireFormats, WorkerRun,
    ::testing::Values(WireFormat{"anthropic", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"},
                      WireFormat{"openai", "OPENAI_API_KEY", "OPENAI_BASE_URL"}),
    [](const auto& info) { return std::string(info.param.provider); });

// ---- https providers: whom the worker trusts, and a TLS library it cannot load ----

// A headless job against the fake provider's TLS listener, whose certificate a test CA
// signed; run by each link of the worker there is (the library loaded on demand, or linked).
class WorkerTls : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!ca_.problem().empty()) GTEST_SKIP() << ca_.problem();
    if (!fake_.problem().empty()) GTEST_SKIP() << fake_.problem();
    if (GetParam().empty()) GTEST_SKIP() << "this build links the worker one way only";
    std::filesystem::create_directories(root_);
    ASSERT_TRUE(fake_.script({{"replies", Json::array()}, {"default", reply({text("Done.")})}}));
  }

  ProgramRun worker(const std::string& url, std::map<std::string, std::string> env) {
    ProgramSpec spec;
    spec.argv = {GetParam(), "--root", root_,    "--provider", "anthropic",
                 "--model",  "m1",     "--json", "go"};
    spec.env = {{"HOME", dir_.path()},
                {"KELM_CONFIG", dir_.path() + "/no-config.json"},
                {"KELM_LOG_FILE", std::nullopt},
                {"KELM_VERBOSE", std::nullopt},
                {"ANTHROPIC_API_KEY", "sk-test-key-123456"},
                {"ANTHROPIC_BASE_URL", url},
                {"SSL_CERT_FILE", std::nullopt},
                {"SSL_CERT_DIR", std::nullopt},
                {"LD_LIBRARY_PATH", std::nullopt}};
    for (const char* proxy : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
      spec.env[proxy] = std::nullopt;
    for (auto& [name, value] : env) spec.env[name] = value;
    spec.cwd = root_;
    spec.limit = std::chrono::seconds(60);
    return testing::run_program(spec);
  }

  // The last event line of a headless run.
  static Json last_event(const ProgramRun& run) {
    std::size_t end = run.out.find_last_not_of('\n');
    if (end == std::string::npos) return Json();
    std::size_t start = run.out.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return Json::parse(run.out.substr(start, end + 1 - start), nullptr, false);
  }

  TempDir dir_;
  testing::TestCa ca_{dir_.path()};
  FakeProvider fake_{testing::FakeProviderTls{ca_.server_cert, ca_.server_key}};
  std::string root_ = dir_.path() + "/ws";
};

// SSL_CERT_FILE replaces the system's bundle and SSL_CERT_DIR adds a folder of hashed
// certificates, as in OpenSSL's own programs; without either the private CA is not trusted,
// and a variable naming what cannot be read says so instead of failing the handshake.
TEST_P(WorkerTls, ThePrivateCaIsTrustedWhereTheOpenSslVariablesNameIt) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool trusted;
    std::vector<std::string> error_words;
  };
  const std::string missing = dir_.path() + "/missing.pem";
  const Case cases[] = {
      {"no variable",
       {},
       false,
       {"TLS failure", "certificate", "SSL_CERT_FILE is not set", "SSL_CERT_DIR is not set"}},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca_.ca_file}}, true, {}},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", ca_.hashed_folder}}, true, {}},
      {"SSL_CERT_DIR among other folders",
       {{"SSL_CERT_DIR", "/etc/ssl/certs:" + ca_.hashed_folder}},
       true,
       {}},
      {"unreadable SSL_CERT_FILE",
       {{"SSL_CERT_FILE", missing}},
       false,
       {"SSL_CERT_FILE", missing, "cannot be read"}},
      {"unreadable SSL_CERT_DIR",
       {{"SSL_CERT_DIR", missing}},
       false,
       {"SSL_CERT_DIR", missing, "cannot be read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = worker(fake_.tls_url(), c.env);
    Json last = last_event(run);
    if (c.trusted) {
      EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
      EXPECT_EQ(last, (Json{{"output", "Done."}, {"steps", 1}, {"type", "done"}})) << run.out;
      continue;
    }
    EXPECT_EQ(run.exit_code, 1) << run.err << run.out;
    ASSERT_EQ(last.value("type", ""), "error") << run.out;
    for (const std::string& word : c.error_words)
      EXPECT_NE(last["message"].get<std::string>().find(word), std::string::npos) << run.out;
  }
}

// A TLS library the worker cannot load (not a library at all, or one of another ABI under
// the same name) is the job's error, with the package to install, not the worker's end; the
// request is never sent, and a plain http:// provider is still reached without the library.
TEST_P(WorkerTls, AnUnloadableTlsLibraryEndsAnHttpsJobWithItsError) {
#if VELMORA_WORKER_TLS_ON_DEMAND
  if (GetParam() != testing::program_path("velmora-worker"))
    GTEST_SKIP() << "a linked TLS library is loaded before the program starts";
  struct Case {
    const char* name;
    std::string library;  // copied in as libssl.so.3; empty: a file that is no library
    std::vector<std::string> reason;
  };
  const Case cases[] = {
      {"not a library", "", {"file too short"}},
      // Every function is there, each under another version: none may be called.
      {"another ABI", VELMORA_OTHER_ABI_TLS, {"it has no function ", " of version OPENSSL_3."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.path() + "/broken-tls";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (c.library.empty()) {
      ASSERT_TRUE(write_file_atomic(folder + "/libssl.so.3", "not a library\n"));
    } else {
      std::filesystem::copy_file(c.library, folder + "/libssl.so.3");
    }
    ASSERT_TRUE(fake_.reset());
    ASSERT_TRUE(fake_.script({{"replies", Json::array()}, {"default", reply({text("Done.")})}}));
    ProgramRun run =
        worker(fake_.tls_url(), {{"LD_LIBRARY_PATH", folder}, {"SSL_CERT_FILE", ca_.ca_file}});
    EXPECT_EQ(run.exit_code, 1) << run.err << run.out;
    Json last = last_event(run);
    ASSERT_EQ(last.value("type", ""), "error") << run.err << run.out;
    const std::string message = last["message"];
    std::vector<std::string> words = c.reason;
    words.push_back("the TLS library libssl.so.3 could not be loaded (");
    words.push_back("); install the package libssl");
    for (const std::string& word : words)
      EXPECT_NE(message.find(word), std::string::npos) << message;
    EXPECT_EQ(fake_.requests().size(), 0u) << "a request went out";

    // Plain http:// needs no TLS library, also through a plain proxy (the fake provider
    // answers a proxied request too); through an https proxy it does.
    const std::string proxy_port = std::to_string(fake_.port());
    for (const std::string& proxy :
         {std::string(), "http://127.0.0.1:" + proxy_port, "https://127.0.0.1:" + proxy_port}) {
      SCOPED_TRACE("proxy " + proxy);
      std::map<std::string, std::string> env = {{"LD_LIBRARY_PATH", folder}};
      if (!proxy.empty()) env["http_proxy"] = proxy;
      ProgramRun plain = worker(fake_.url(), env);
      bool needs_tls = proxy.rfind("https", 0) == 0;
      EXPECT_EQ(plain.exit_code, needs_tls ? 1 : 0) << plain.err << plain.out;
      Json end = last_event(plain);
      EXPECT_EQ(end.value("type", ""), needs_tls ? "error" : "done") << plain.out;
      if (needs_tls) {
        EXPECT_NE(end.value("message", "").find("install the package libssl"), std::string::npos)
            << plain.out;
      }
    }
  }
#else
  GTEST_SKIP() << "this build links the TLS library into the worker";
#endif
}

#ifndef VELMORA_PLAIN_TLS_WORKER
#define VELMORA_PLAIN_TLS_WORKER ""
#endif
INSTANTIATE_TEST_SUITE_P(EachLink, WorkerTls,
                         ::testing::Values(testing::program_path("velmora-worker"),
                                           std::string(VELMORA_PLAIN_TLS_WORKER)),
                         [](const auto& info) { return info.index == 0 ? "Worker" : "PlainLink"; });

}  // namespace
}  // namespace velmora
