#include "harness/tools/ssh_check.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "harness/tools/ssh.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace velmora::harness {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProbeCommand = "uname -sr; id -un; hostname";
// After the process has ended, how long its output may still take to arrive.
constexpr std::chrono::milliseconds kDrainWait{2000};

// The two pipes' texts, filled by their reader threads.
struct ProbeOutput {
  std::mutex mutex;  // leaf lock
  std::condition_variable finished;
  std::string text[2];
  int done = 0;
};

void read_pipe(int fd, std::shared_ptr<ProbeOutput> out, int index) {
  std::string bytes;
  bool failed = false;
  try {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (...) {
    failed = true;
  }
  ::close(fd);
  // Output that cannot be read whole, or is not text, counts as none.
  if (failed || !is_valid_utf8(bytes)) bytes.clear();
  std::lock_guard lock(out->mutex);
  out->text[index] = std::move(bytes);
  ++out->done;
  out->finished.notify_all();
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
  Result<platform::Child> child = platform::spawn_process(spec);
  if (!child) return fail("cannot run " + spec.argv.front() + ": " + child.error());

  auto output = std::make_shared<ProbeOutput>();
  platform::start_detached_thread("ssh check output",
                                  [fd = child->stdout_fd, output] { read_pipe(fd, output, 0); });
  platform::start_detached_thread("ssh check errors",
                                  [fd = child->stderr_fd, output] { read_pipe(fd, output, 1); });

  const auto start = Clock::now();
  platform::ExitStatus status;
  for (;;) {
    Result<std::optional<platform::ExitStatus>> polled = platform::poll_exit(child->pid);
    if (!polled) {
      platform::kill_process_tree(child->pid);
      return fail(polled.error());
    }
    if (polled->has_value()) {
      status = **polled;
      break;
    }
    if (Clock::now() - start > options.limit) {
      // sshpass runs ssh as its own child: end the whole tree, not a lone parent.
      platform::kill_process_tree(child->pid);
      return fail("timed out after " + seconds_text(options.limit));
    }
    std::this_thread::sleep_for(options.poll_interval);
  }

  std::string out_text, err_text;
  {
    std::unique_lock lock(output->mutex);
    output->finished.wait_for(lock, kDrainWait, [&] { return output->done == 2; });
    out_text = output->text[0];
    err_text = output->text[1];
  }

  if (!status.signaled && status.code == 0) {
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
