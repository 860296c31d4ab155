/*
 * Sets up serve mode in two steps: prepare_serve settles the access token, the sign-in credentials
 * and a bound listener before any agent exists, and make_web_server then moves that plan, the
 * agent and the settings into one shared WebServer. announce_serve is separate so that it can run
 * once the server can answer; it reads the real port back from the listener, so asking for port 0
 * shows the port the system chose.
 */
#include "harness/web/serve.h"

#include <unistd.h>

#include "base/utf8.h"
#include "harness/console.h"
#include "harness/log.h"
#include "harness/web/assets.h"
#include "harness/web/server.h"
#include "harness/web/silent_ui.h"
#include "harness/web/token.h"
#include "platform/env.h"

namespace velmora::harness {
namespace {

// Sign-in is on only when both variables are set, the password is not empty and the user name is
// not blank once trimmed; the password is kept exactly as given, untrimmed.
std::optional<SignInCredentials> credentials_from_env() {
  auto user = platform::env_text("KELM_USER");
  auto password = platform::env_text("KELM_PASSWORD");
  if (!user || !password || password->empty()) return std::nullopt;
  std::string trimmed(trim(*user));
  if (trimmed.empty()) return std::nullopt;
  return SignInCredentials{trimmed, *password};
}

}  // namespace

void announce_serve(const ServeMode& mode, const ServePlan& plan) {
  if (!plan.loopback) {
    write_stderr(
        "warning: listening on " + mode.host +
        " without TLS; anyone on the network with the token can run commands on this device\n");
  }
  std::string address = "http://" + address_host(mode.host) + ":" +
                        std::to_string(listener_port(plan.listener_fd)) + "/";
  if (!plan.credentials) {
    write_stderr("sign-in is off (set KELM_USER and KELM_PASSWORD to enable the login page)\n");
  } else {
    if (plan.credentials->password.size() < 8) {
      write_stderr("warning: KELM_PASSWORD is shorter than 8 characters\n");
    }
    write_stderr("kelmharness web UI: " + address + "   (sign in as '" + plan.credentials->user +
                 "'; the token URL below also works)\n");
  }
  // The token line is written in every case, whether sign-in is on or off.
  write_stderr("kelmharness web UI: " + address + "?token=" + plan.token + "\n");
}

Result<std::string> access_token_from_env() {
  // A KELM_TOKEN shorter than 16 bytes is ignored without a warning, and a random token is used in
  // its place.
  if (auto given = platform::env_text("KELM_TOKEN"); given && given->size() >= 16) return *given;
  return random_token();
}

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

Result<ServePlan> prepare_serve(const ServeMode& mode) {
  ServePlan plan;
  auto token = access_token_from_env();
  if (!token) return fail(std::move(token).error());
  plan.token = std::move(token).value();
  register_secret(plan.token);
  plan.loopback = is_loopback_host(mode.host);
  plan.credentials = credentials_from_env();
  if (plan.credentials) register_secret(plan.credentials->password);
  auto listener = bind_listener(mode.host, mode.port);
  if (!listener) return fail(std::move(listener).error());
  plan.listener_fd = *listener;
  return plan;
}

std::shared_ptr<WebServer> make_web_server(ServePlan plan, WorkerAgent agent,
                                           const RunOptions& options, const std::string& root,
                                           std::vector<RuleFileReading> rule_files) {
  auto server = std::make_shared<WebServer>();
  server->rule_files = std::move(rule_files);
  server->token = std::move(plan.token);
  server->loopback = plan.loopback;
  server->root = root;
  server->settings_file = options.settings_path;
  server->trust_project = options.trust_project;
  server->assets = page_assets();
  // The agent's interface is replaced by a silent one, and the server keeps the agent's stop
  // token, which the provider test also hands to its provider.
  agent.context.ui = std::make_unique<SilentUi>();
  server->stop = agent.context.stop;
  // Nobody else holds the server yet; the locks are taken all the same, as for any change.
  {
    MutexLock lock(server->credentials_mutex);
    server->credentials = std::move(plan.credentials);
  }
  {
    MutexLock lock(server->settings_mutex);
    server->settings = clone_worker_settings(options.settings);
  }
  {
    MutexLock lock(server->session_mutex);
    server->current_session = session_id(agent.session);
  }
  MutexLock lock(server->agent_mutex);
  server->agent = std::move(agent);
  return server;
}

}  // namespace velmora::harness
