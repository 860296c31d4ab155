/*
 * Turns the node's argument list into a CommandOutcome holding an exit code and the text for
 * standard output and error. The first word picks the command. Help and status are answered here.
 * Login, run, policy and provider go to their own modules. Policy and provider only have their
 * --home options taken out, while every other command goes through parse_options. Usage errors and
 * failures of a command end with exit code 2 and an "error: " line on standard error, with the
 * usage text appended where the arguments could not be read.
 */
#include "node/commands/daemon.h"

#include <cstdlib>

#include "base/file_io.h"
#include "base/text.h"
#include "core/home.h"
#include "core/nodelog.h"
#include "core/settings.h"
#include "node/commands/local_commands.h"
#include "node/commands/login.h"
#include "node/commands/run_loop.h"

namespace velmora::node {
namespace {

// The usage text follows the message after one blank line, so a reader sees the mistake first and
// the full usage below it.
std::string with_usage(const std::string& message) { return message + "\n\n" + kUsageText; }

// `policy` and `provider` read their own words and options, but the home they work on is
// chosen as for every other command: the last "--home DIR" anywhere among their arguments
// is taken out of them.
Result<std::optional<std::string>> take_home_option(std::vector<std::string>& args) {
  std::optional<std::string> home;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--home") {
      kept.push_back(args[i]);
      continue;
    }
    // A trailing "--home" with no word after it fails the whole command rather than being ignored.
    if (i + 1 >= args.size()) return fail("--home needs a value");
    // A later "--home" overwrites an earlier one, so ["show", "--home", "a", "--home", "b"] yields
    // home "b" and leaves ["show"].
    home = args[++i];
  }
  args = std::move(kept);
  return home;
}

}  // namespace

const char* const kUsageText =
    "velmora-node \u2014 run Velmora agents on this machine\n"
    "\n"
    "usage:\n"
    "  velmora-node login --server URL --enroll CODE [--id NAME] [--labels a,b] [--slots N] "
    "[--ca-file CA.pem]\n"
    "        redeem the one-time enrolment code (from `velmora node enroll NAME` on the server), "
    "save this node's own\n"
    "        credential and the server's job-signing key (owner-only file), and check the "
    "connection\n"
    "  velmora-node run [--server URL] [--id NAME] [--labels a,b] [--slots N]\n"
    "        connect to the server and run its jobs; reconnects by itself\n"
    "  velmora-node status                   show the saved settings (secrets are never printed)\n"
    "  velmora-node policy init|show         create or show policy.json, the rules this machine "
    "applies to every job\n"
    "  velmora-node provider set ID --key K [--key-env VAR]   keep a model API key on this "
    "machine (jobs do not carry keys)\n"
    "  velmora-node provider list\n"
    "\n"
    "The server is started with `velmora serve --remote`. A job runs only if it is signed by the "
    "server whose key was pinned at\n"
    "enrolment and the node's policy allows it (by default: only inside <home>/workspaces).\n"
    "Environment: VELMORA_NODE_HOME (default ~/.velmora-node), VELMORA_SERVER, "
    "VELMORA_NODE_CREDENTIAL, VELMORA_NODE_ID,\n"
    "             VELMORA_NODE_LABELS, VELMORA_NODE_SLOTS, VELMORA_NODE_CA (a CA certificate to "
    "trust for https), VELMORA_WORKER (path of velmora-worker), VELMORA_MASTER_KEY (encrypts "
    "keys at rest)\n"
    "Exit codes: 0 stopped, 1 failed, 2 usage error, 3 the server rejected this node";

// Reads the settings file and lets the environment override it. The credential and server key are
// reported only as set or not set.
std::string status_text(const std::string& home) {
  core::Settings s = core::apply_env(core::load_settings(home));
  std::string out;
  out += "home:    " + home + "\n";
  out += "server:  " + (s.server.empty() ? std::string("(not set)") : s.server) + "\n";
  out += "node id: " + (s.node_id.empty() ? std::string("(host name)") : s.node_id) + "\n";
  out += "labels:  " + join_texts(s.labels, ",") + "\n";
  // A stored slot count of 0 is shown as 1.
  out += "slots:   " + std::to_string(s.slots == 0 ? 1 : s.slots) + "\n";
  out += std::string("credential: ") +
         (s.credential.empty() ? "(not set: run login --enroll)" : "(set)") + "\n";
  out += std::string("server key: ") +
         (s.server_key.empty() ? "(not pinned: unsigned jobs are accepted)"
                               : "(pinned: only signed jobs run)") +
         "\n";
  return out;
}

CommandOutcome run_command(const std::vector<std::string>& args) {
  CommandOutcome outcome;
  // Every error exits with code 2 and returns a copy of outcome, so any text already in out goes
  // with it.
  auto error = [&](const std::string& message) {
    outcome.exit_code = 2;
    outcome.err = "error: " + message + "\n";
    return outcome;
  };
  // No arguments at all print the usage to standard output and exit 0, the same as help.
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    outcome.out = std::string(kUsageText) + "\n";
    return outcome;
  }
  const std::string& command = args[0];
  Options options;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // These two commands parse their own words and options, so only --home is taken out of them here
  // and the rest reach them untouched.
  if (command == "policy" || command == "provider") {
    Result<std::optional<std::string>> home_option = take_home_option(rest);
    if (!home_option) return error(with_usage(home_option.error()));
    if (*home_option) options.emplace_back("home", **home_option);
  } else {
    Result<Options> parsed = parse_options(rest);
    if (!parsed) return error(with_usage(parsed.error()));
    options = std::move(*parsed);
  }
  // An explicit --home wins; otherwise core::resolve_node_home supplies the folder.
  std::string home = find_option(options, "home").value_or(core::resolve_node_home());
  if (command == "status") {
    outcome.out = status_text(home);
    return outcome;
  }
  if (command == "policy" || command == "provider") {
    Status done = command == "policy" ? policy_command(rest, home, outcome.out)
                                      : provider_command(rest, home, outcome.out);
    if (!done) {
      // Partial text written by a failing policy or provider command is dropped, so only the error
      // is reported.
      outcome.out.clear();
      return error(done.error());
    }
    return outcome;
  }
  if (command == "login") {
    // Written at once: a caller that merges both streams must see these lines before the
    // warnings of the connection check and before a final error.
    Status done =
        login_command(home, options, [](std::string_view text) { (void)write_all(1, text); });
    if (!done) return error(done.error());
    return outcome;
  }
  if (command == "run") {
    Status failed = run_daemon(home, options);  // returns only for settings errors
    // Any return from run_daemon is reported as an error: a success status becomes "ended
    // unexpectedly", and a failure passes its own message on.
    return error(failed ? std::string("the run command ended unexpectedly") : failed.error());
  }
  return error(with_usage("unknown command '" + command + "'"));
}

}  // namespace velmora::node
