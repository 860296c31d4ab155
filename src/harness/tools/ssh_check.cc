#include "harness/tools/ssh_check.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "harness/tools/ssh.h"
#include "platform/deadline.h"
#include "platform/process.h"
#include "platform/run_child.h"

namespace velmora::harness {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProbeCommand = "uname -sr; id -un; hostname";
// After the process has ended, how long its output may still take to arrive.
constexpr std::chrono::milliseconds kDrainWait{2000};

// A stream's text when it was read to its end and is text; output that cannot be read
// whole, or is not text, counts as none.
std::string whole_text(std::string bytes, bool ended) {
  if (!ended || !is_valid_utf8(bytes)) bytes.clear();
  return bytes;
}

// The probe runs until ssh exits or the limit passes (then its whole tree is killed: sshpass
// runs ssh as its own child); its output may take the drain wait more to arrive. A process
// ssh left behind keeps a reader rather than a closed pipe.
platform::RunChildOptions probe_run(const SshProbeOptions& options) {
  platform::RunChildOptions run;
  run.deadline = platform::saturating_deadline(
      Clock::now(), static_cast<std::uint64_t>(std::max<std::int64_t>(options.limit.count(), 0)));
  run.deadline_after_exit = false;
  run.collector_wait = kDrainWait;
  run.kill_holders = false;
  run.on_abandon = [](int fd) { platform::read_in_background("ssh check output", fd, {}); };
  return run;
}

// The trimmed, non-empty lines of the text.
std::vector<std::string> meaningful_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string failure_hint(const std::string& auth) {
  if (auth == "key") {
    return " (the key was rejected: check the key file and that its public key is in the "
           "server's authorized_keys)";
  }
  if (auth == "password") return " (wrong password, or the server does not allow password login)";
  return " (no usable key: add one to ssh-agent or choose the key-file option)";
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Result<std::string> ssh_probe(const SshServer& server, const std::string& known_hosts,
                              const SshProbeOptions& options) {
  const bool password = server.auth == "password";
  if (password && sshpass_missing())
    return fail("password login needs `sshpass`, which is not installed on this machine");
  SshArgs args;
  args.user = server.user;
  args.host = server.host;
  args.port = server.port;
  if (server.auth == "key") args.identity_file = server.identity_file;
  args.known_hosts = known_hosts;
  args.connect_timeout = options.connect_timeout;
  args.password_login = password;

  platform::ProcessSpec spec;
  spec.argv = ssh_command_args(args, kProbeCommand);
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.stderr_mode = platform::Stream::kPipe;
  if (password) spec.set_environment.emplace_back("SSHPASS", server.password);
  Result<platform::RunChildResult> ran = platform::run_program(spec, probe_run(options));
  if (!ran && ran.error_kind() == platform::kNotStarted)
    return fail("cannot run " + spec.argv.front() + ": " + ran.error());
  if (!ran) return fail(ran.error());
  if (ran->timed_out) return fail("timed out after " + seconds_text(options.limit));
  const std::string out_text = whole_text(std::move(ran->output), ran->output_ended);
  const std::string err_text = whole_text(std::move(ran->error_output), ran->error_output_ended);

  const std::optional<platform::ExitStatus>& status = ran->status;
  if (status && !status->signaled && status->code == 0) {
    std::vector<std::string> lines = meaningful_lines(out_text);
    lines.resize(std::max<std::size_t>(lines.size(), 3));
    return lines[0] + " · " + lines[1] + "@" + lines[2];
  }
  std::string line = "ssh failed";
  for (const std::string& l : meaningful_lines(err_text)) {
    if (l.rfind("Warning: Permanently added", 0) == 0) continue;
    line = l;
    break;
  }
  if (line.find("Permission denied") != std::string::npos) line += failure_hint(server.auth);
  return fail(line);
}

Json ssh_check_report(const SshConfig& config, const SshProbeOptions& options) {
  Json servers = Json::array();
  for (const SshServer& server : config.servers) {
    Result<std::string> probe = ssh_probe(server, config.known_hosts, options);
    Json entry = Json::object();
    entry["name"] = server.name;
    if (probe) {
      entry["state"] = "ok";
      entry["message"] = *probe;
      entry["info"] = *probe;
    } else {
      entry["state"] = "error";
      entry["message"] = probe.error();
      entry["info"] = "";
    }
    servers.push_back(std::move(entry));
  }
  return Json{{"servers", std::move(servers)}};
}

Json ssh_check_report(const SshConfig& config) { return ssh_check_report(config, {}); }

}  // namespace velmora::harness
