// `velmora-node login` as a user meets it: the enrolment request, the connection check
// over both kinds of link, the saved file, and every failure leaving config.json alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "base/file_io.h"
#include "base/version.h"
#include "node/commands/node_program.h"
#include "node/link/fake_server.h"
#include "node/link/process.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The fake server pushes this welcome in answer to a hello. Its min_version of 1 and max_version
// of 3 become "protocol 1..3" in the program's output.
const char* const kWelcome =
    R"({"type":"welcome","session_id":"s1","heartbeat_ms":30000,"min_version":1,)"
    R"("max_version":3,"acks":[],"forget":[]})";
// This text appears on stderr when the enrolment brought no server key.
const char* const kUnpinnedWarning = "no server key is pinned";

// The fixture for login runs. NodeProgramTest sets VELMORA_NODE_HOME to home_/node, which is why
// config() looks there.
class Login : public NodeProgramTest {
 protected:
  std::string config() const { return home_.path() + "/node/config.json"; }

  // Runs login on its own thread so the test can play the server's side while the program waits.
  // The task uses this, so get() must be called on the future before the fixture goes away.
  std::future<ProgramResult> start(std::vector<std::string> args) {
    args.insert(args.begin(), {node_program(), "login"});
    return std::async(std::launch::async, [this, args] {
      return run_program(args, env_, velmora::testing::kEventWait);
    });
  }

  // Answers the hello that arrives over the long-poll link with `reply`; returns the hello.
  Json answer_long_poll(const std::string& reply) {
    // Waits for the first message the program sends over long-poll.
    Json got = server_->must({{"cmd", "lp_received"}, {"count", 1}, {"timeout", 20}});
    // An empty reply sends nothing back, which leaves the program waiting for an answer.
    if (!reply.empty()) server_->must({{"cmd", "lp_push"}, {"text", reply}});
    // A missing or unparsable message gives a null Json, so later field checks fail as
    // expectations instead of throwing.
    std::optional<Json> hello =
        got["messages"].empty() ? std::nullopt : parse_json(got["messages"][0].get<std::string>());
    return hello.value_or(Json());
  }

  std::vector<Json> enrol_requests() {
    // Returns every request the fake server recorded on the enrolment route, across all of a
    // test's runs.
    return server_->must({{"cmd", "requests"}, {"route", "/node/enroll"}})["requests"];
  }
};

TEST_F(Login, EnrolsChecksOverLongPollAndSavesOwnerOnly) {
  // The server makes a key pair, and its public key is what the enrolment answer hands over for
  // pinning.
  std::string key = server_->must({{"cmd", "keygen"}})["public_key"];
  // The scripted enrolment answer carries a credential and that key, and expect_code names the
  // code the script expects.
  server_->must({{"cmd", "enroll_script"},
                 {"body", {{"credential", "cred-from-server"}, {"server_key", key}}},
                 {"expect_code", "ONE-TIME-CODE"}});
  // The trailing "//" on the URL, the spaces and empty piece in the labels, and the "+" on the
  // slots test input handling: the URL is saved as typed, the labels become gpu and linux, and
  // slots becomes 2.
  auto login = start({"--server", server_->http_url() + "//", "--enroll", "ONE-TIME-CODE", "--id",
                      "box-1", "--labels", " gpu, ,linux", "--slots", "+2"});
  Json hello = answer_long_poll(kWelcome);
  ProgramResult r = login.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "enrolled as 'box-1': the server's job-signing key is pinned\n"
            "connected as 'box-1' (server speaks protocol 1..3)\n"
            "saved " +
                config() +
                "\n"
                "start the node with: velmora-node run\n");
  EXPECT_EQ(r.err.find(kUnpinnedWarning), std::string::npos) << r.err;

  std::vector<Json> requests = enrol_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/node/enroll");
  // The enrolment body holds only the code and the node id, and no authorization is sent, since
  // there is no credential yet.
  EXPECT_EQ(requests[0]["body"], R"({"code":"ONE-TIME-CODE","node_id":"box-1"})");
  EXPECT_EQ(requests[0]["content_type"], "application/json");
  EXPECT_TRUE(requests[0]["authorization"].is_null());

  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["credential"], "cred-from-server");
  EXPECT_EQ(hello["protocol_version"], 1);
  EXPECT_EQ(hello["agent_version"], kVersion);
  EXPECT_EQ(hello["labels"], Json::array({"gpu", "linux"}));
  EXPECT_EQ(hello["slots"], 2);
  EXPECT_EQ(hello["runs"], Json::array());
  // signed_jobs is true because a server key was pinned.
  EXPECT_EQ(hello["signed_jobs"], true);
  EXPECT_TRUE(hello["machine"].is_null());

  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  // The file holds the credential and is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file layout is exact: two-space indent, ws_url and ca_file written as empty strings, and
  // the server kept with its trailing slashes.
  EXPECT_EQ(read_file(config()).value_or(""),
            "{\n"
            "  \"server\": \"" +
                server_->http_url() +
                "//\",\n"
                "  \"credential\": \"cred-from-server\",\n"
                "  \"server_key\": \"" +
                key +
                "\",\n"
                "  \"ws_url\": \"\",\n"
                "  \"ca_file\": \"\",\n"
                "  \"node_id\": \"box-1\",\n"
                "  \"labels\": [\n"
                "    \"gpu\",\n"
                "    \"linux\"\n"
                "  ],\n"
                "  \"slots\": 2\n"
                "}");
  // Neither secret reaches the output.
  for (const char* secret : {"ONE-TIME-CODE", "cred-from-server"}) {
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;
  }
}

TEST_F(Login, ChecksOverTheOfferedWebSocketAndWarnsWhenNothingIsPinned) {
  // The answer has no server_key but offers a ws_url, and login then checks the connection over
  // that WebSocket.
  server_->must({{"cmd", "enroll_script"},
                 {"body", {{"credential", "c-ws"}, {"ws_url", server_->ws_url("/gw")}}}});
  auto login = start({"--server", server_->http_url(), "--enroll", "code", "--id", "ws-node"});
  // A hello arriving over the WebSocket shows which link the check used.
  Json got = server_->must({{"cmd", "ws_received"}, {"count", 1}, {"timeout", 20}});
  std::optional<Json> hello = parse_json(got["messages"][0].get<std::string>());
  ASSERT_TRUE(hello.has_value());
  // signed_jobs is false when no key is pinned.
  EXPECT_EQ((*hello)["signed_jobs"], false);
  server_->must({{"cmd", "ws_send"}, {"text", kWelcome}});
  ProgramResult r = login.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the lines before "saved " are compared, because the saved line holds the temporary path.
  EXPECT_EQ(r.out.substr(0, r.out.find("saved ")),
            "enrolled as 'ws-node' (this server does not sign jobs); the server offers a "
            "WebSocket connection\n"
            "connected as 'ws-node' (server speaks protocol 1..3)\n");
  // Without a pinned key login warns on stderr but still succeeds.
  EXPECT_NE(r.err.find("WARN"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(kUnpinnedWarning), std::string::npos) << r.err;
  std::string saved = read_file(config()).value_or("");
  EXPECT_NE(saved.find("\"ws_url\": \"" + server_->ws_url("/gw") + "\""), std::string::npos);
  EXPECT_NE(saved.find("\"server_key\": \"\""), std::string::npos);
}

TEST_F(Login, WithoutEnrolReChecksAndSavesNewOptions) {
  // The config describes an already enrolled node, with a credential and a key.
  ASSERT_TRUE(write_file_atomic(config(), "{\"server\": \"" + server_->http_url() +
                                              "\", \"credential\": \"kept\", \"node_id\": "
                                              "\"old\", \"server_key\": \"a2V5\"}"));
  // Without --enroll, login reuses the saved credential and only re-checks the connection.
  auto login = start({"--slots", "4"});
  Json hello = answer_long_poll(kWelcome);
  ProgramResult r = login.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(hello["credential"], "kept");
  EXPECT_EQ(hello["slots"], 4);
  EXPECT_TRUE(enrol_requests().empty());
  // The new --slots value is written back into config.json.
  EXPECT_NE(read_file(config()).value_or("").find("\"slots\": 4"), std::string::npos);
}

// Every failure exits 2 with its message and leaves the existing config.json as it was.
TEST_F(Login, FailuresLeaveTheSettingsUnchanged) {
  const std::string before = "{\"node_id\": \"before\", \"credential\": \"old\"}";
  enum class Server { untouched, hello_ignored, rejected, chatty };
  struct Case {
    std::string name;
    Json script;  // enroll_script, or null
    std::vector<std::string> args;
    Server server;
    std::string error;
    bool enrolment_sent;
    bool exact = true;  // else the error begins so and a parser's description follows
  };
  std::string url = server_->http_url();
  // enrolment_sent is false for failures found before any request: no server, an invalid node id,
  // or bad slots. "Bad_Id" is refused, and "-1" slots fails where "+2" was accepted. In the HTML
  // refusal the body is not echoed, so the message ends at ": ".
  const Case cases[] = {
      {"no server",
       nullptr,
       {"--enroll", "c"},
       Server::untouched,
       "--server URL is required to enrol",
       false},
      {"refusal with a reason",
       {{"status", 403}, {"body", {{"error", "code expired"}}}},
       {"--server", url, "--enroll", "c"},
       Server::untouched,
       "the server refused the enrolment (403): code expired",
       true},
      {"refusal without JSON",
       {{"status", 500}, {"raw", "<html>oops</html>"}},
       {"--server", url, "--enroll", "c"},
       Server::untouched,
       "the server refused the enrolment (500): ",
       true},
      {"answer without credential",
       {{"body", {{"server_key", "k"}}}},
       {"--server", url, "--enroll", "c"},
       Server::untouched,
       "the server sent no credential",
       true},
      {"credential of the wrong type",
       {{"body", {{"credential", 7}}}},
       {"--server", url, "--enroll", "c"},
       Server::untouched,
       "the server sent no credential",
       true},
      {"answer that is an array",
       {{"body", Json::array({"credential"})}},
       {"--server", url, "--enroll", "c"},
       Server::untouched,
       "the server sent no credential",
       true},
      {"answer that is no JSON",
       {{"raw", "not json"}},
       {"--server", url, "--enroll", "c"},
       Server::untouched,
       "bad answer from the server: ",
       true,
       false},
      {"node id refused before the code is used",
       {{"body", {{"credential", "c1"}}}},
       {"--server", url, "--enroll", "c", "--id", "Bad_Id"},
       Server::untouched,
       "node id 'Bad_Id' must be 1-48 chars of a-z 0-9 - _",
       false},
      {"bad slots",
       nullptr,
       {"--server", url, "--enroll", "c", "--slots", "-1"},
       Server::untouched,
       "--slots must be a number",
       false},
      {"reject of a re-check",
       nullptr,
       {"--server", url},
       Server::rejected,
       "the server rejected this node: not on the list",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default script is set first on each pass, so a script from an earlier case never carries
    // over. A case's own script then replaces it.
    server_->must({{"cmd", "enroll_script"}, {"body", {{"credential", "unused"}}}});
    if (!c.script.is_null()) {
      Json cmd = c.script;
      cmd["cmd"] = "enroll_script";
      server_->must(cmd);
    }
    // The same config.json is restored before each case, so the final comparison sees only what
    // this run did.
    ASSERT_TRUE(write_file_atomic(config(), before));
    // Enrolments are counted so far, because the fake server keeps every request across cases.
    std::size_t enrolments = enrol_requests().size();
    auto login = start(c.args);
    // In the re-check case no enrolment happens. The test waits for the hello and answers it with
    // a reject.
    if (c.server == Server::rejected) {
      Json got = server_->must({{"cmd", "lp_received"}, {"count", 1}, {"timeout", 20}});
      server_->must({{"cmd", "lp_push"},
                     {"text", R"({"type":"reject","reason":"not on the list","min_version":1,)"
                              R"("max_version":1})"}});
    }
    ProgramResult r = login.get();
    EXPECT_EQ(r.exit_code, 2);
    // stderr must hold at least one "error: ". rfind from npos searches the whole string.
    ASSERT_EQ(r.err.rfind("error: ", std::string::npos) != std::string::npos, true) << r.err;
    // Only the last error is compared, since warnings may come before it.
    std::string last = r.err.substr(r.err.rfind("error: "));
    if (!c.exact) {
      // rfind with position 0 can only match at the start, so this is a prefix check.
      EXPECT_EQ(last.rfind("error: " + c.error, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(last, "error: " + c.error + "\n");
    }
    // The file must be byte for byte what was written before the run.
    EXPECT_EQ(read_file(config()).value_or(""), before);
    // There is exactly one new enrolment request when the case reached the server, and none
    // otherwise.
    EXPECT_EQ(enrol_requests().size(), enrolments + (c.enrolment_sent ? 1 : 0));
  }
}

// The code is spent once the server answered it: a check that fails afterwards reports its
// own failure and leaves the new credential saved.
TEST_F(Login, AFailedCheckAfterEnrolmentKeepsTheNewCredential) {
  struct Case {
    std::string name;
    std::string reply;  // to the hello; empty: none, a message of another kind instead
    std::string error;
  } cases[] = {
      {"rejected",
       R"({"type":"reject","reason":"not on the list","min_version":1,"max_version":1})",
       "the server rejected this node: not on the list"},
      {"no answer", "", "no answer from the server within 10 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The config starts with only an old node id, which the enrolment replaces.
    ASSERT_TRUE(write_file_atomic(config(), "{\"node_id\": \"before\"}"));
    server_->must({{"cmd", "enroll_script"}, {"body", {{"credential", "c1"}}}});
    auto login = start({"--server", server_->http_url(), "--enroll", "c", "--id", "box-2"});
    // With an empty reply the hello is left unanswered.
    answer_long_poll(c.reply);
    // A message of another kind now and then does not end the wait.
    if (c.reply.empty()) {
      // A cancel message pushed during the wait is passed over, so the failure still reads as no
      // answer within 10 s.
      server_->must({{"cmd", "lp_push"}, {"text", R"({"type":"cancel","run_id":"r1"})"}});
    }
    ProgramResult r = login.get();
    EXPECT_EQ(r.exit_code, 2);
    // stdout shows the enrolment and the save but no connected line, because saving happens before
    // the check.
    EXPECT_EQ(r.out,
              "enrolled as 'box-2' (this server does not sign jobs)\nsaved " + config() + "\n");
    // std::min keeps substr in range when there is no "error: ". rfind then returns npos, the
    // start becomes size(), and the comparison fails instead of substr throwing.
    std::string last = r.err.substr(std::min(r.err.size(), r.err.rfind("error: ")));
    EXPECT_EQ(last, "error: " + c.error + "\n") << r.err;
    std::optional<Json> saved = parse_json(read_file(config()).value_or(""));
    ASSERT_TRUE(saved.has_value());
    // The new credential and id are kept even though the check failed.
    EXPECT_EQ((*saved)["credential"], "c1");
    EXPECT_EQ((*saved)["node_id"], "box-2");
    struct stat st {};
    ASSERT_EQ(::stat(config().c_str(), &st), 0);
    // The file saved before the failed check is still owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Runs login against a TLS fake server built from a test PKI, skipping when either cannot be set
// up.
TEST(LoginTls, TheGivenCaFileIsTrustedForEnrolmentAndCheck) {
  std::string why = fake_server_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const TestPki* pki = test_pki(&why);
  if (pki == nullptr) GTEST_SKIP() << why;
  FakeServer server(pki);
  ASSERT_TRUE(server.ok()) << server.start_error();
  testing::TempDir home;
  // VELMORA_NODE_HOME is home/node, so the config path read at the end matches.
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"HOME", home.path()},
                                            {"VELMORA_NODE_HOME", home.path() + "/node"},
                                            {"HOSTNAME", "tls-host"}};
  // Every login uses the same server URL and code; only the CA file changes.
  auto login = [&](const std::string& ca_file) {
    return run_program({node_program(), "login", "--server", server.http_url(), "--enroll", "code",
                        "--ca-file", ca_file},
                       env, velmora::testing::kEventWait);
  };
  struct Case {
    std::string name;
    std::string ca_file;
    std::string error_start;  // empty: success
  };
  // A missing CA file is reported by its path, while a CA that issued nothing fails the
  // connection.
  const Case cases[] = {
      {"missing CA file", home.path() + "/none.pem", "error: " + home.path() + "/none.pem: "},
      {"a CA that issued nothing", pki->other_ca_file, "error: cannot reach the server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = login(c.ca_file);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind(c.error_start, 0), 0u) << r.err;
  }
  // Neither failure reached the enrolment route, because the TLS failure comes before the request
  // is recorded.
  EXPECT_EQ(server.must({{"cmd", "requests"}, {"route", "/node/enroll"}})["requests"].size(), 0u);

  // Login with the right CA runs on its own thread while the test answers its hello over
  // long-poll.
  auto ok = std::async(std::launch::async, [&] { return login(pki->ca_file); });
  server.must({{"cmd", "lp_received"}, {"count", 1}, {"timeout", 20}});
  server.must({{"cmd", "lp_push"}, {"text", kWelcome}});
  ProgramResult r = ok.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The CA file's path is saved in config.json.
  EXPECT_NE(read_file(home.path() + "/node/config.json").value_or("").find(pki->ca_file),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::test
