/*
 * Loads the JSON list of registered SSH machines and runs the "ssh" tool's remote commands through
 * the local ssh client. ssh_tool first judges the remote command against the same shell rules as a
 * local one. It then builds an SshTarget: a registered server chosen by name when context.machines
 * has any, otherwise a host the model names itself. A permission question is asked for that
 * user@host:port plus the command. ssh_process wraps the words from ssh_command_args in sh, and
 * run_shell_command runs them. Known failure texts get a hint appended.
 */
#include "harness/tools/ssh.h"

#include <chrono>
#include <utility>

#include "base/file_io.h"
#include "base/json.h"
#include "base/utf8.h"
#include "harness/log.h"
#include "harness/perm/rules.h"
#include "harness/tools/arguments.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/run_child.h"

namespace velmora::harness {
namespace {

// The nesting bound handed to parse_json_bounded; config_problem quotes it when a parse fails for
// depth.
constexpr int kMaxConfigDepth = 64;
constexpr std::uint64_t kSshDefaultTimeoutMs = 120000;

std::string trimmed_member(const Json& entry, const char* key) {
  return std::string(trim(json_str(entry, key)));
}

// The bounded parse says why it failed in a sentence of its own; the target file's error
// shows the parser's description without its "[json.exception...] " tag, or the depth.
std::string config_problem(std::string_view reason) {
  // A reason without this prefix is taken to be the depth failure. Otherwise the prefix, the final
  // character and any leading "[...] " tag are cut: "the text is not valid JSON: [x] bad token."
  // becomes "bad token".
  constexpr std::string_view kNotJson = "the text is not valid JSON: ";
  if (!reason.starts_with(kNotJson))
    return "nesting deeper than " + std::to_string(kMaxConfigDepth) + " levels";
  reason.remove_prefix(kNotJson.size());
  reason.remove_suffix(1);  // the sentence's full stop
  if (reason.starts_with('[')) {
    std::size_t close = reason.find("] ");
    if (close != std::string_view::npos) reason.remove_prefix(close + 2);
  }
  return std::string(reason);
}

// Failures carry the shortened reason; load_ssh_config adds the file's path in front.
Result<Json> parse_config_text(const std::string& text) {
  Result<Json> parsed = parse_json_bounded(text, kMaxConfigDepth);
  if (!parsed) return fail(config_problem(parsed.error()));
  return parsed;
}

// A path as one quoted ssh option value: ssh splits option values at blanks and expands
// "%" tokens in this option, so the path is quoted (its quotes and backslashes escaped)
// and every "%" doubled.
std::string quoted_option_path(std::string_view path) {
  // Example: a"b%c becomes "a\"b%%c". The quote gains a backslash, the percent is doubled and the
  // whole is wrapped in quotes.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// Comma-separated server names for the error texts; empty when nothing is registered.
std::string joined_names(const SshConfig& config) {
  std::string out;
  for (const SshServer& s : config.servers) {
    if (!out.empty()) out += ", ";
    out += s.name;
  }
  return out;
}

}  // namespace

// A root that is not an object, or a missing "servers" array, yields an empty config rather than
// an error. The first invalid server fails the whole load, and duplicate names are kept, so
// find_server later returns the first of them.
Result<SshConfig> load_ssh_config(const std::string& path) {
  Result<std::string> text = read_file(path);
  if (!text) return fail("--ssh-config " + path + ": " + text.error());
  Result<Json> parsed = parse_config_text(*text);
  if (!parsed) return fail("--ssh-config " + path + ": " + parsed.error());
  SshConfig config;
  const Json& root = *parsed;
  if (!root.is_object()) return config;
  config.known_hosts = std::string(json_str(root, "known_hosts"));
  const Json& sandboxed = json_member(root, "sandboxed");
  config.sandboxed = sandboxed.is_boolean() && sandboxed.get<bool>();
  const Json& servers = json_member(root, "servers");
  if (!servers.is_array()) return config;
  for (const Json& entry : servers) {
    SshServer server;
    server.name = trimmed_member(entry, "name");
    server.host = trimmed_member(entry, "host");
    server.user = trimmed_member(entry, "user");
    server.auth = trimmed_member(entry, "auth");
    // An empty or absent auth means agent login.
    if (server.auth.empty()) server.auth = "agent";
    server.identity_file = trimmed_member(entry, "identity_file");
    server.description = trimmed_member(entry, "description");
    // Unlike the other members the password is not trimmed, so surrounding blanks stay part of it.
    server.password = std::string(json_str(entry, "password"));
    // The range is checked before the narrowing cast below, so a port such as 70000 fails here
    // instead of wrapping.
    const std::uint64_t port = non_negative(json_member(entry, "port")).value_or(22);
    if (server.name.empty() || !valid_ssh_name(server.host) || port == 0 || port > 65535 ||
        !valid_ssh_name(server.user)) {
      return fail("ssh server '" + server.name + "': invalid name, host, user or port");
    }
    if (server.auth != "key" && server.auth != "agent" && server.auth != "password")
      return fail("ssh server '" + server.name + "': auth must be key, agent or password");
    server.port = static_cast<std::uint16_t>(port);
    if (!server.password.empty()) register_secret(server.password);
    config.servers.push_back(std::move(server));
  }
  return config;
}

// Accepts 1 to 255 characters from letters, digits and "%-.:[]_"; a leading '-' is refused. Both
// host and user must pass this before they reach the ssh argument list.
bool valid_ssh_name(std::string_view text) {
  if (text.empty() || text.size() > 255 || text.front() == '-') return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '%' || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Word order: optional "sshpass -e", then ssh options, port, user, "--", the host and the command
// as one last word. With "-e", sshpass takes the password from SSHPASS, which ssh_process sets.
// Without a password BatchMode=yes keeps ssh from prompting. accept-new records an unseen host key
// but rejects a changed one. Example: port 2222, user deploy, host h gives "... -p 2222 -l deploy
// -- h <command>".
std::vector<std::string> ssh_command_args(const SshArgs& args, std::string_view command) {
  std::vector<std::string> words;
  if (args.password_login) words.insert(words.end(), {"sshpass", "-e"});
  words.push_back("ssh");
  words.insert(words.end(), {"-o", "ConnectTimeout=" + std::to_string(args.connect_timeout)});
  words.insert(words.end(), {"-o", "StrictHostKeyChecking=accept-new"});
  words.insert(words.end(), {"-o", "ServerAliveInterval=15"});
  words.push_back("-o");
  words.push_back(args.password_login ? "PreferredAuthentications=password,keyboard-interactive"
                                      : "BatchMode=yes");
  if (args.known_hosts && !args.known_hosts->empty())
    words.insert(words.end(),
                 {"-o", "UserKnownHostsFile=" + quoted_option_path(*args.known_hosts)});
  // IdentitiesOnly makes ssh offer only this key file.
  if (args.identity_file && !args.identity_file->empty())
    words.insert(words.end(), {"-i", *args.identity_file, "-o", "IdentitiesOnly=yes"});
  words.insert(words.end(), {"-p", std::to_string(args.port)});
  words.insert(words.end(), {"-l", args.user});
  words.insert(words.end(), {"--", args.host});
  words.emplace_back(command);
  return words;
}

// True only when sshpass could not be started at all. A non-zero exit or hitting the 5-second
// deadline still counts as present.
bool sshpass_missing() {
  platform::ProcessSpec spec;
  spec.argv = {"sshpass", "-V"};
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kNull;
  spec.stderr_mode = platform::Stream::kNull;
  // Only whether it started counts; never leave it behind.
  platform::RunChildOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  Result<platform::RunChildResult> ran = platform::run_program(spec, options);
  return !ran && ran.error_kind() == platform::kNotStarted;
}

// Checks run in order and the first match wins. In a sandbox any "Permission denied" gets the
// sandbox hint, even a publickey one. A resolve failure gets a hint only when no machines are
// registered. Anything else adds nothing.
std::string classify_ssh_failure(std::string_view text, bool sandboxed, bool registered) {
  auto has = [&](std::string_view what) { return text.find(what) != std::string_view::npos; };
  if (sandboxed && has("Permission denied")) {
    return "\n[This server uses ssh-agent / default-key login, which is not available inside "
           "this agent's sandbox, so there is no key to offer. Tell the user to edit the server "
           "in Velmora and choose \"SSH key file\" or password login (or turn the sandbox off).]";
  }
  if (has("Permission denied (publickey"))
    return "\n[ssh key login failed; the user must fix the key or the server's login settings]";
  if (!registered && (has("Could not resolve hostname") || has("Name or service not known"))) {
    return "\n[No SSH machines are registered for this agent, so the host name was a guess. "
           "Tell the user to add the machine (name, host/IP, user, login) in Velmora: Agents → "
           "edit this agent → + SSH server.]";
  }
  return {};
}

namespace {

// Where a call's command goes and how it logs in there.
struct SshTarget {
  SshArgs ssh;
  // Set only for password auth or from KELM_SSH_PASSWORD; ssh_tool turns its presence into
  // password_login.
  std::optional<std::string> password;
  // Stays false for model-named targets.
  bool sandboxed = false;  // agent login inside the sandbox, where no key can be offered
};

// Exact, case-sensitive name match.
const SshServer* find_server(const SshConfig& machines, std::string_view name) {
  for (const SshServer& s : machines.servers) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The target among the registered machines: the model must name one of them.
Result<SshTarget> registered_target(ToolContext& context, const Json& args,
                                    const std::string& command) {
  const SshConfig& machines = context.machines;
  const std::string names = joined_names(machines);
  std::string_view wanted = json_str(args, "server");
  if (wanted.empty()) {
    return fail("This agent can only use its registered servers. Pass `server` (one of: " + names +
                ").");
  }
  const SshServer* server = find_server(machines, wanted);
  if (server == nullptr)
    return fail("Unknown server '" + std::string(wanted) + "'. Registered servers: " + names);
  const std::string resource = server->name + " " + server->user + "@" + server->host + ":" +
                               std::to_string(server->port) + " " + command;
  if (auto denied = ask_permission(context, "ssh", resource)) return fail(*denied);
  if (server->auth == "password" && sshpass_missing()) {
    return fail(
        "This server uses password login but `sshpass` is not installed on the machine "
        "running the agent. Install it or switch the server to key login.");
  }
  SshTarget target;
  target.ssh.user = server->user;
  target.ssh.host = server->host;
  target.ssh.port = server->port;
  if (server->auth == "key") target.ssh.identity_file = server->identity_file;
  target.ssh.known_hosts = machines.known_hosts;
  if (server->auth == "password") target.password = server->password;
  target.sandboxed = machines.sandboxed && server->auth == "agent";
  return target;
}

// The target the model names itself when no machine is registered; a password comes only
// from KELM_SSH_PASSWORD.
Result<SshTarget> named_target(ToolContext& context, const Json& args, const std::string& command) {
  // The user defaults to $USER, then "root"; the port defaults to 22. No identity file or
  // known_hosts path is set, so ssh's own defaults apply.
  const Json& host = json_member(args, "host");
  if (!host.is_string()) return fail("Missing `host` (or `server`)");
  const Json& user_arg = json_member(args, "user");
  const std::string user = user_arg.is_string() ? user_arg.get<std::string>()
                                                : platform::env_text("USER").value_or("root");
  const std::uint64_t port = non_negative(json_member(args, "port")).value_or(22);
  const std::string host_text = host.get<std::string>();
  if (!valid_ssh_name(host_text) || !valid_ssh_name(user) || port == 0 || port > 65535)
    return fail("Invalid host, user or port");
  const std::string resource = user + "@" + host_text + ":" + std::to_string(port) + " " + command;
  if (auto denied = ask_permission(context, "ssh", resource)) return fail(*denied);
  SshTarget target;
  std::optional<std::string> env_password = platform::env_text("KELM_SSH_PASSWORD");
  if (env_password && !env_password->empty()) {
    // The password is passed to register_secret before the sshpass check, whichever way that check
    // ends.
    register_secret(*env_password);
    if (sshpass_missing()) {
      return fail(
          "KELM_SSH_PASSWORD is set but `sshpass` is not installed. Install it or use "
          "key-based login.");
    }
    target.password = std::move(env_password);
  }
  target.ssh.user = user;
  target.ssh.host = host_text;
  target.ssh.port = static_cast<std::uint16_t>(port);
  return target;
}

// The local process that runs the command on the target.
platform::ProcessSpec ssh_process(const SshTarget& target, const std::string& command) {
  // "sh" becomes $0 and the ssh words become "$@", so each is passed whole without further
  // splitting. exec replaces sh with the first word, and the error stream joins the standard
  // output. The password travels in the environment, never in argv.
  platform::ProcessSpec process;
  // sh joins the error output to the standard output and runs the words as they are.
  process.argv = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  for (std::string& word : ssh_command_args(target.ssh, command))
    process.argv.push_back(std::move(word));
  if (target.password) process.set_environment.emplace_back("SSHPASS", *target.password);
  return process;
}

}  // namespace

// The command is required. A deny ends the call before any target is chosen or permission asked.
// Whether any machine is registered decides between the registered and model-named paths, and it
// also gates the resolve hint.
ToolOutput ssh_tool(ToolContext& context, const Json& args, const ShellRunOptions& options) {
  Result<std::string_view> given = string_argument(args, "command");
  if (!given) return ToolOutput::error(given.error());
  const std::string command(*given);
  // The remote command obeys the same rules as a local one; a deny needs no question. One
  // that no rule denies (a script the gate cannot read) says why.
  const perm::ShellJudgement judged = perm::judge_shell_rules(context.permissions, command);
  if (judged.effect == RuleEffect::kDeny) {
    // A deny not from a rule carries its own reason text.
    if (!judged.by_rule) return ToolOutput::error(refused_text(judged.why));
    return ToolOutput::error("Permission denied by rule: remote command " + command);
  }
  const std::uint64_t timeout_ms =
      non_negative(json_member(args, "timeout")).value_or(kSshDefaultTimeoutMs);

  const bool registered = !context.machines.servers.empty();
  Result<SshTarget> target =
      registered ? registered_target(context, args, command) : named_target(context, args, command);
  if (!target) return ToolOutput::error(target.error());
  // These two are set after the target is chosen, so both paths share them.
  target->ssh.connect_timeout = kSshToolConnectTimeout;
  target->ssh.password_login = target->password.has_value();

  ToolOutput out = run_shell_command(ssh_process(*target, command), context, timeout_ms, options);
  // The failure text searched includes the status line that run_shell_command appended.
  if (!out.ok) out.text += classify_ssh_failure(out.text, target->sandboxed, registered);
  return out;
}

}  // namespace velmora::harness
