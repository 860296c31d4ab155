/*
 * Checks the text the node prepares for a job's worker: environment references expanded inside MCP
 * server settings and SSH passwords, the JSON those settings are wrapped in, home-relative key
 * paths, questions asked of a list of SSH servers, and the hints appended to model errors. The
 * expansion tests first load one reference environment into an EnvGuard, so every case reads the
 * same values. Expansion reports unresolved names into a list the caller supplies. The expansion
 * results carry both a value and that list, and the SSH case shows the value is null whenever the
 * list is not empty.
 */
#include "node/runs/worker_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env_guard.h"

namespace velmora::node {
namespace {

using velmora::testing::EnvGuard;
using Names = std::vector<std::string>;

// The variables every expansion test relies on; the names it expects missing are unset.
void set_reference_env(EnvGuard& env) {
  // NESTED holds a reference itself, so its case shows whether an expanded value is expanded
  // again.
  env.set("A", "1");
  env.set("B", "2");
  env.set("TOKEN", "abc");
  env.set("NESTED", "${A}");
  env.set("_x1", "u");
  env.set("PW", "secret");
  // Both VELMORA_ names are set, yet the cases expect them reported missing: for these names a
  // value in the environment is never used.
  env.set("VELMORA_NODE_KEY", "master");
  env.set("VELMORA_CREDENTIAL", "cred");
  // Bytes that are not valid UTF-8; the case for NOT_TEXT expects it reported missing, so such a
  // value is treated as absent rather than put into JSON text.
  env.set("NOT_TEXT", "\xff\xfe");
  // Unset explicitly so that a variable of the same name in the test's own environment cannot turn
  // an expected-missing case into a replacement.
  for (const char* name : {"UNSET_A", "UNSET_B", "Z"}) env.unset(name);
}

TEST(ExpandEnvRefs, ReplacesOnlyWellFormedReferences) {
  EnvGuard env;
  set_reference_env(env);
  struct Case {
    std::string in;
    std::string out;
    // Names in the order their references occur; the fourth case expects UNSET_B before UNSET_A,
    // so this list is not sorted.
    Names missing;
  };
  // Only "${", a name of letters, digits and underscores, then "}" is replaced, in one pass. An
  // empty name, a hyphen, dot or space, or no closing brace leaves the text as written. In
  // "${${A}}" only the inner reference matches, giving "${1}". In "$${A}" the lone "$" stays,
  // giving "$1".
  const std::vector<Case> cases = {
      {"Bearer ${TOKEN}", "Bearer abc", {}},
      {"${A}${B}", "12", {}},
      {"${A}${UNSET_B}", "1", {"UNSET_B"}},
      {"x${UNSET_B}y${UNSET_A}z", "xyz", {"UNSET_B", "UNSET_A"}},
      {"${", "${", {}},
      {"open ${A and more", "open ${A and more", {}},
      {"${}", "${}", {}},
      {"${A-B}", "${A-B}", {}},
      {"${A.B}", "${A.B}", {}},
      {"${NAME WITH SPACE}", "${NAME WITH SPACE}", {}},
      {"${_x1}", "u", {}},
      {"${NESTED}", "${A}", {}},
      {"${${A}}", "${1}", {}},
      {"$A {A} $${A}", "$A {A} $1", {}},
      {"${NOT_TEXT}", "", {"NOT_TEXT"}},
      {"héllo ${B} wörld", "héllo 2 wörld", {}},
      // The daemon's own secrets are never handed to a job.
      {"${VELMORA_NODE_KEY}", "", {"VELMORA_NODE_KEY"}},
      {"k=${VELMORA_CREDENTIAL};", "k=;", {"VELMORA_CREDENTIAL"}},
  };
  // Each case gets a fresh list, so names reported by one case cannot appear in the next.
  for (const Case& c : cases) {
    Names missing;
    const Json out = expand_env_refs(Json(c.in), missing);
    EXPECT_EQ(out, Json(c.out)) << c.in;
    EXPECT_EQ(missing, c.missing) << c.in;
  }
}

TEST(ExpandEnvRefs, WalksArraysAndObjectValuesButNotNames) {
  EnvGuard env;
  set_reference_env(env);
  // The env key "${A}" must stay as written while its value becomes "2"; numbers, booleans and
  // null pass through.
  const Json in = Json::parse(R"({
    "srv": {"command": "run-${A}", "args": ["--token", "${TOKEN}", 3, true, null],
            "env": {"${A}": "${B}"}, "timeout": 1.5, "disabled": false}
  })");
  Names missing;
  const Json out = expand_env_refs(in, missing);
  EXPECT_TRUE(missing.empty());
  // The expected text has its keys sorted and no spaces, which is how to_json_text is relied on to
  // write objects here.
  EXPECT_EQ(to_json_text(out),
            R"({"srv":{"args":["--token","abc",3,true,null],"command":"run-1","disabled":false,)"
            R"("env":{"${A}":"2"},"timeout":1.5}})");
  // Non-string values at the top level come back equal and add no names, which the reused list
  // would show.
  EXPECT_EQ(expand_env_refs(Json(7), missing), Json(7));
  EXPECT_EQ(expand_env_refs(Json(nullptr), missing), Json(nullptr));
}

TEST(ExpandMcpServers, GivesTheValueOrTheSortedMissingNames) {
  EnvGuard env;
  set_reference_env(env);
  Expanded ok = expand_mcp_servers(Json::parse(R"({"s":{"headers":{"x":"${A}"}}})"));
  EXPECT_TRUE(ok.missing.empty());
  EXPECT_EQ(to_json_text(ok.value), R"({"s":{"headers":{"x":"1"}}})");

  // Z occurs twice and before UNSET_A, yet it is reported once and after it: these names are
  // deduplicated and sorted, unlike those of expand_env_refs.
  Expanded bad = expand_mcp_servers(Json::parse(R"({"s":["${Z}",{"k":"${UNSET_A}${Z}"}]})"));
  EXPECT_EQ(bad.missing, (Names{"UNSET_A", "Z"}));
  // Each name is wrapped back in "${}" and joined with ", "; an empty list gives empty text.
  EXPECT_EQ(format_missing_names(bad.missing), "${UNSET_A}, ${Z}");
  EXPECT_EQ(format_missing_names({}), "");
  EXPECT_EQ(format_missing_names({"B"}), "${B}");
}

TEST(BuildMcpJson, WrapsTheServersWhateverTheirForm) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), R"({"mcpServers":{}})"},
      {Json(nullptr), R"({"mcpServers":null})"},
      {Json::parse(R"({"b":{"port":8080,"on":true},"a":{}})"),
       R"({"mcpServers":{"a":{},"b":{"on":true,"port":8080}}})"},
  };
  // Whatever is passed, an empty object or null included, is placed under "mcpServers" unchecked.
  for (const auto& [servers, text] : cases) EXPECT_EQ(to_json_text(build_mcp_json(servers)), text);
}

TEST(ExpandHome, ReplacesOnlyALeadingTildeSlash) {
  EnvGuard env;
  struct Case {
    std::optional<std::string> home;
    std::string in;
    std::string out;
  };
  // Only a leading "~/" is replaced, and only by a usable HOME. Trailing slashes are trimmed, so
  // "/home/me//" gives "/home/me/.ssh/id_ed25519". A HOME of "/", empty, unset or not valid UTF-8
  // leaves the path untouched, as do "~", "~\\key" and "~bob/key".
  const std::vector<Case> cases = {
      {"/home/me", "~/.ssh/id_ed25519", "/home/me/.ssh/id_ed25519"},
      {"/home/me//", "~/.ssh/id_ed25519", "/home/me/.ssh/id_ed25519"},
      {"/home/me", "~/", "/home/me/"},
      {"/home/me", "~", "~"},
      {"/home/me", "~\\key", "~\\key"},
      {"/home/me", "~bob/key", "~bob/key"},
      {"/home/me", "/etc/key", "/etc/key"},
      {"/home/me", "", ""},
      {"/", "~/.ssh/id", "~/.ssh/id"},
      {"", "~/.ssh/id", "~/.ssh/id"},
      {"/home/\xff", "~/.ssh/id", "~/.ssh/id"},
      {std::nullopt, "~/.ssh/id", "~/.ssh/id"},
  };
  // One EnvGuard serves every case, so each case sets or unsets HOME itself.
  for (const Case& c : cases) {
    if (c.home) {
      env.set("HOME", *c.home);
    } else {
      env.unset("HOME");
    }
    EXPECT_EQ(expand_home(c.in), c.out) << c.home.value_or("(unset)") << " " << c.in;
  }
}

// Host, user and description are fixed on top of the default server, so entries differ only in
// name, auth, password and identity file.
SshServer server(std::string name, std::string auth, std::string password = "",
                 std::string identity = "") {
  SshServer s = proto::default_ssh_server();
  s.name = std::move(name);
  s.host = "10.0.0.5";
  s.user = "ops";
  s.auth = std::move(auth);
  s.password = std::move(password);
  s.identity_file = std::move(identity);
  s.description = "box";
  return s;
}

TEST(BuildSshConfig, ResolvesPasswordsAndKeyPathsInSortedKeys) {
  EnvGuard env;
  set_reference_env(env);
  env.set("HOME", "/home/me");
  // The key and agent servers carry passwords that their expected entries show empty: only
  // password logins keep one. The password server's unused identity file is still expanded from
  // "~/".
  std::vector<SshServer> servers = {
      server("pw", "password", "pre-${PW}", "~/.ssh/unused"),
      server("key", "key", "leaked", "~/.ssh/id_ed25519"),
      server("agent", "agent", "also-leaked"),
      server("literal", "password", "${NAME WITH SPACE}${}"),
  };
  // Only the key server leaves the default port; the other entries expect 22.
  servers[1].port = 2222;
  Expanded config = build_ssh_config(servers, "/home/me/.velmora-node/known_hosts");
  ASSERT_TRUE(config.missing.empty());
  // Set here so the expected text does not depend on what build_ssh_config put in this field.
  config.value["sandboxed"] = false;
  const std::string entry =
      R"({"auth":"%a","description":"box","host":"10.0.0.5","identity_file":"%i","name":"%n",)"
      R"("password":"%p","port":%o,"user":"ops"})";
  // Replaces each two-character placeholder once, so one template yields every entry with its keys
  // in sorted order.
  auto expect_entry = [&](const char* auth, const char* identity, const char* name,
                          const char* password, const char* port) {
    std::string out = entry;
    for (auto [key, value] :
         {std::pair{"%a", auth}, {"%i", identity}, {"%n", name}, {"%p", password}, {"%o", port}}) {
      out.replace(out.find(key), 2, value);
    }
    return out;
  };
  // The servers keep their given order in the array, and the literal password shows that malformed
  // references survive unchanged.
  EXPECT_EQ(to_json_text(config.value),
            R"({"known_hosts":"/home/me/.velmora-node/known_hosts","sandboxed":false,"servers":[)" +
                expect_entry("password", "/home/me/.ssh/unused", "pw", "pre-secret", "22") + "," +
                expect_entry("key", "/home/me/.ssh/id_ed25519", "key", "", "2222") + "," +
                expect_entry("agent", "", "agent", "", "22") + "," +
                expect_entry("password", "", "literal", "${NAME WITH SPACE}${}", "22") + "]}");
}

TEST(BuildSshConfig, ReportsEveryMissingPasswordVariableOnce) {
  EnvGuard env;
  set_reference_env(env);
  const std::vector<SshServer> servers = {
      server("one", "password", "${Z}"), server("two", "password", "x${Z}${UNSET_A}"),
      server("three", "password", "${VELMORA_NODE_KEY}"),
      server("four", "key", "${UNSET_B}"),  // not a password login: never looked at
  };
  Expanded config = build_ssh_config(servers, "/kh");
  // Z is named once though two servers use it, and UNSET_B is absent because the key login's
  // password is never expanded.
  EXPECT_EQ(config.missing, (Names{"UNSET_A", "VELMORA_NODE_KEY", "Z"}));
  // With any name missing there is no value at all, so no partial config can be written.
  EXPECT_TRUE(config.value.is_null());
}

TEST(SshQuestions, KeyFilesAgentWarningsAndAgentUse) {
  EnvGuard env;
  env.set("HOME", "/home/me");
  const std::vector<SshServer> servers = {
      server("k1", "key", "", "~/.ssh/a"),
      server("ag", "agent"),
      server("k2", "key"),
      server("pw", "password"),
      server("odd", "Agent"),
      server("ag2", "agent"),
  };
  // One path per key login, in order: k1 expanded from "~/", k2 empty since it names no file.
  EXPECT_EQ(ssh_key_files(servers), (Names{"/home/me/.ssh/a", ""}));
  // "odd" has auth "Agent" and gets no warning, since the comparison is case-sensitive; two of the
  // six servers warn.
  const auto warnings = ssh_agent_sandbox_warnings(servers);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].first, "ag");
  EXPECT_EQ(warnings[0].second,
            "SSH server 'ag' uses ssh-agent / default-key login, which is not available inside "
            "the sandbox (it hides your home folder and agent). Choose \"SSH key file\" (e.g. "
            "/home/you/.ssh/id_ed25519) or password login, or set Sandbox to none.");
  EXPECT_EQ(warnings[1].first, "ag2");
  EXPECT_TRUE(any_ssh_agent_auth(servers));
  EXPECT_FALSE(any_ssh_agent_auth({server("k", "key"), server("o", "Agent")}));
  EXPECT_FALSE(any_ssh_agent_auth({}));
}

TEST(ExplainModelError, AppendsTheHintOfTheFirstFittingRule) {
  const std::string vllm =
      "The model server (vLLM + gpt-oss) failed to parse the model's tool call. It is a sampling "
      "glitch on the server and usually works on a retry; if it keeps happening, update vLLM or "
      "restart it with --enable-auto-tool-choice --tool-call-parser openai.";
  const std::string reach =
      "Cannot reach the model server. Check the provider's Base URL under Providers and that the "
      "server is running.";
  const std::string key =
      "The model server rejected the API key. Check the provider's key under Providers.";
  const std::string empty =
      "The model produced no answer. Try again, use a different model, or give the agent a more "
      "specific task.";
  // Rules are tried in order and the first match wins: connection refused with a 401, in either
  // order, gets the reach hint. Matching ignores case under full Unicode lowercasing, as the
  // Kelvin case shows. "connect timed out" gets the reach hint, while "operation timed out" gets
  // none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Unexpected tokens remaining in message header", vllm},
      {"Error sending request for url (http://x/v1)", reach},
      {"CONNECTION REFUSED", reach},
      {"dns error: failed to lookup", reach},
      {"connect timed out", reach},
      {"operation timed out", ""},
      {"status 401 Unauthorized", key},
      {"POST http://localhost:4010/v1 failed", key},
      {"HTTP 403", key},
      {"Incorrect API key provided", key},
      // U+212A KELVIN SIGN lower-cases to a plain "k" under full Unicode rules.
      {"INVALID API \u212AEY", key},
      {"connection refused (status 401)", reach},
      {"401 and connection refused", reach},
      {"Empty reply from the model", empty},
      {"worker error", ""},
      {"", ""},
      {"bad \xff bytes: connection refused", reach},
  };
  for (const auto& [error, hint] : cases) {
    // With no hint the error comes back unchanged; otherwise the hint follows a blank line and
    // "Hint: ".
    const std::string expected = hint.empty() ? error : error + "\n\nHint: " + hint;
    EXPECT_EQ(explain_model_error(error), expected) << error;
  }
}

// The worker's https failures all begin "error sending request": the hint follows what
// went wrong on the way (the TLS library, the trust variables, the certificate, the
// handshake), and only a server that cannot be reached gets the advice about its address.
TEST(ExplainModelError, TheHintOfAnHttpsFailureFollowsItsCause) {
  const std::string library =
      "This node cannot load the TLS library that https needs. Install the package the error "
      "names on this machine, then run the job again.";
  const std::string unreadable =
      "The certificate file or folder that SSL_CERT_FILE or SSL_CERT_DIR names in Velmora's "
      "environment cannot be read. Correct the variable or the file, then restart Velmora.";
  const std::string untrusted =
      "The model server's certificate is not trusted on this node. If a private certificate "
      "authority signed it, start Velmora with SSL_CERT_FILE (the authority's certificate file) "
      "or SSL_CERT_DIR (a folder of hashed certificates) set; its jobs trust what it names.";
  const std::string handshake =
      "The secure connection to the model server failed. Check that the server speaks https at "
      "that address and that its certificate names that host.";
  const std::string reach =
      "Cannot reach the model server. Check the provider's Base URL under Providers and that the "
      "server is running.";
  // This prefix, shared by every case, does not decide the hint; the text after it does.
  const std::string at = "error sending request to https://10.0.0.7:8443/v1/messages: ";
  // A certificate problem that names neither variable still gets the untrusted hint. A host name
  // mismatch and a failed SSL_connect both get the handshake hint, and only "connection refused"
  // gets the reach hint.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {at + "the TLS library libssl.so.3 could not be loaded (libssl.so.3: cannot open shared "
            "object file: No such file or directory); install the package libssl3.",
       library},
      {at + "the certificate file /srv/ca.pem named by SSL_CERT_FILE cannot be read: No such "
            "file or directory.",
       unreadable},
      {at + "the certificate folder /srv/hashed named by SSL_CERT_DIR cannot be read: "
            "Permission denied.",
       unreadable},
      {at + "TLS failure: SSL certificate problem: unable to get local issuer certificate. No "
            "authority trusted here signed it: to trust a private certificate authority, name "
            "its certificate with SSL_CERT_FILE (a bundle file) or SSL_CERT_DIR (a folder of "
            "hashed certificates) in the environment (now SSL_CERT_FILE is not set and "
            "SSL_CERT_DIR is not set).",
       untrusted},
      // A worker of an earlier build names neither variable.
      {at + "TLS failure: SSL certificate problem: self-signed certificate in certificate chain.",
       untrusted},
      {at + "TLS failure: SSL: no alternative certificate subject name matches target host "
            "name '10.0.0.7'. The certificate does not name the host of the URL.",
       handshake},
      {at + "TLS failure: OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to 10.0.0.7:8443.",
       handshake},
      {at + "connection refused.", reach},
  };
  for (const auto& [error, hint] : cases) {
    EXPECT_EQ(explain_model_error(error), error + "\n\nHint: " + hint) << error;
  }
}

}  // namespace
}  // namespace velmora::node
