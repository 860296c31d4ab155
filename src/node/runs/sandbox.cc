// The bubblewrap sandbox around a worker: whether bwrap works here, and the argument list
// put in front of the worker's command line.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "node/runs/runner.h"
#include "node/runs/worker_files.h"
#include "platform/process.h"
#include "platform/run_child.h"

namespace velmora::node {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_file_not_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void add_bind(std::vector<std::string>& args, const char* kind, const std::string& path) {
  args.insert(args.end(), {kind, path, path});
}

constexpr const char* kSystemFolders[] = {"/usr",   "/bin", "/sbin", "/lib",
                                          "/lib64", "/etc", "/opt"};

// The absolute file and folders that the daemon's trust variables name: SSL_CERT_FILE one
// file, SSL_CERT_DIR folders separated by ':'.
std::vector<std::string> trust_paths() {
  std::vector<std::string> paths;
  for (const char* name : kTrustVariables) {
    const char* value = std::getenv(name);
    std::string_view rest = value ? value : "";
    const bool folders = std::string_view(name) == "SSL_CERT_DIR";
    while (!rest.empty()) {
      std::string_view path = folders ? rest.substr(0, rest.find(':')) : rest;
      rest.remove_prefix(std::min(rest.size(), path.size() + 1));
      if (path.starts_with('/')) paths.emplace_back(path);
    }
  }
  return paths;
}

}  // namespace

bool bwrap_usable() {
  platform::ProcessSpec spec;
  spec.argv = {"bwrap", "--ro-bind", "/", "/", "--unshare-user", "true"};
  spec.stdout_mode = platform::Stream::kNull;
  spec.stderr_mode = platform::Stream::kNull;
  // The probe runs `true`; one that hangs is as unusable as one that fails.
  platform::RunChildOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Result<platform::RunChildResult> ran = platform::run_program(spec, options);
  return ran && !ran->timed_out && ran->status && !ran->status->signaled && ran->status->code == 0;
}

std::string bwrap_unusable_error() {
  return "sandbox 'bwrap' requested but bubblewrap is not usable on this machine (install "
         "bubblewrap and allow user namespaces, or set sandbox to none)";
}

std::vector<std::string> bwrap_args(const proto::AgentSpec& spec, const std::string& workspace,
                                    const std::string& worker_path, const std::string& run_dir,
                                    const std::string& known_hosts) {
  std::vector<std::string> args = {"bwrap", "--die-with-parent", "--unshare-pid", "--unshare-ipc",
                                   "--new-session"};
  for (const char* system_folder : kSystemFolders) {
    if (exists(system_folder)) add_bind(args, "--ro-bind", system_folder);
  }
  args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
  add_bind(args, "--bind", workspace);
  // The run folder's inputs stay read-only; only its output folder is writable.
  add_bind(args, "--ro-bind", run_dir);
  add_bind(args, "--bind", run_dir + "/out");
  if (!starts_with(worker_path, "/usr/") && !starts_with(worker_path, "/bin/") &&
      !starts_with(worker_path, "/opt/"))
    add_bind(args, "--ro-bind", worker_path);
  // The trust the worker is told of is readable inside too (read-only), wherever it lies.
  for (const std::string& path : trust_paths()) {
    if (exists(path)) add_bind(args, "--ro-bind", path);
  }
  if (!spec.ssh_servers.empty()) {
    for (const std::string& key : ssh_key_files(spec.ssh_servers)) {
      if (is_file_not_folder(key)) add_bind(args, "--ro-bind", key);
    }
    add_bind(args, "--bind", known_hosts);
  }
  if (!spec.network) args.push_back("--unshare-net");
  return args;
}

std::vector<std::string> bwrap_ssh_warnings(const std::string& sandbox,
                                            const std::vector<proto::SshServer>& servers) {
  std::vector<std::string> out;
  if (sandbox != "bwrap") return out;
  for (auto& [name, warning] : ssh_agent_sandbox_warnings(servers)) out.push_back(warning);
  return out;
}

}  // namespace velmora::node
