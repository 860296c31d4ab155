// The sandbox every job's worker runs in, as a confinement the platform applies (Landlock,
// else bubblewrap, whichever this process found working): the policy is written here, the
// mechanism is the platform's, the same a confined shell line gets.
//
// Whatever its approval mode and sandbox setting, a job reaches nothing of the node's home
// folder but its own workspace and run folder (and, for an agent with SSH servers, the
// known_hosts file it keeps up to date): not the node's credential, policy.json, the other
// runs nor the logs. The worker and everything it starts see the daemon through nothing
// either: under bubblewrap they have process ids of their own, under Landlock they may
// neither trace (read /proc/<pid>/environ) nor signal a process outside the sandbox.
//
// Two profiles, by the agent's `sandbox`:
// - "bwrap", the closed one: the system's folders (as a confined line sees /etc), /opt, the
//   workspace, the run folder read-only with its `out` folder writable, the worker program
//   (and the run shepherd it starts under),
//   the daemon's trust files, the agent's SSH key files; the network only when the agent
//   allows it;
// - anything else, the open one: the machine as the account sees it, less the node's home,
//   with the folders of the node's programs read-only, and the network.
// Both give the job a temporary folder of its own (TMPDIR), dropped after the run.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "node/runs/runner.h"
#include "node/runs/worker_files.h"

namespace velmora::node {
namespace {

bool is_file_not_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Whether `path` is `folder` or lies below it, by whole components.
bool is_within(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string joined(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

// The entries of the root folder that the platform's own part of every confinement covers
// (the programs' folders, /etc as any user may read it, /proc and the harmless devices):
// granting them whole would undo it.
constexpr std::string_view kSystemEntries[] = {"usr",   "bin",    "sbin", "lib",  "lib32",
                                               "lib64", "libx32", "etc",  "proc", "dev"};

bool system_entry(const std::string& folder, std::string_view name) {
  return folder == "/" && std::find(std::begin(kSystemEntries), std::end(kSystemEntries), name) !=
                              std::end(kSystemEntries);
}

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

bool within_any(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders)
    if (is_within(path, folder)) return true;
  return false;
}

// The machine as the account sees it, less the `hidden` folders, below `folder`: each entry
// writable and executable (/sys readable), but the system's entries of the root (which the
// platform grants itself), the hidden folders and what leads into one (a link to it); an
// entry holding one is gone through the same way. What is added later to a folder gone
// through is not reached: such a folder is not granted itself, since a grant holds for
// everything below.
void add_all_but(platform::Confinement& c, const std::string& folder,
                 const std::vector<std::string>& hidden) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> holding;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || system_entry(folder, name)) continue;
    const std::string path = joined(folder, name);
    const std::string real = canonical_or_same(path);
    if (within_any(real, hidden) || within_any(path, hidden)) continue;
    bool holds = false;
    for (const std::string& folder_hidden : hidden)
      holds = holds || is_within(folder_hidden, real) || is_within(folder_hidden, path);
    if (holds) {
      if (real == path) holding.push_back(path);  // a link holding one is left out
    } else if (folder == "/" && name == "sys") {
      c.readable.push_back(path);
    } else {
      c.writable.push_back(path);
      c.executable.push_back(path);
    }
  }
  ::closedir(dir);
  for (const std::string& inner : holding) add_all_but(c, inner, hidden);
}

}  // namespace

std::string canonical_or_same(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Status check_job_place(const JobPlace& place) {
  const std::string home = canonical_or_same(place.node_home);
  const std::string workspace = canonical_or_same(place.workspace);
  if (is_within(home, workspace))
    return fail("the workspace " + workspace + " holds the node's home folder " + home +
                ", which a job must not reach");
  if (is_within(workspace, home) &&
      !is_within(workspace, canonical_or_same(join_path(home, "workspaces"))))
    return fail("the workspace " + workspace + " lies inside the node's home folder " + home +
                " but outside its workspaces folder, which a job must not reach");
  return {};
}

platform::Confinement job_confinement(const proto::AgentSpec& spec, const JobPlace& place) {
  platform::Confinement c;
  const bool closed = spec.sandbox == "bwrap";
  const std::string home = canonical_or_same(place.node_home);
  // The node's programs' folders are shown, read-only: a job must not change what the
  // daemon runs next.
  std::vector<std::string> kept;
  for (const std::string& folder : place.program_folders) {
    const std::string real = canonical_or_same(folder);
    if (!is_within(home, real) && !is_within(real, home)) kept.push_back(real);
  }
  if (!closed) {
    std::vector<std::string> hidden = kept;
    hidden.push_back(home);
    add_all_but(c, "/", hidden);
    // The places of the machine's sockets are granted with the rest (entry by entry where
    // one holds the node's home): there is nothing left for a cover to hide.
    c.socket_cover = false;
    for (const std::string& folder : kept) c.executable.push_back(folder);
  }
  c.writable.push_back(place.workspace);
  c.executable.push_back(place.workspace);
  if (!place.temp.empty()) {
    c.writable.push_back(place.temp);
    c.executable.push_back(place.temp);
  }
  // The run folder's inputs stay read-only; only its output folder is writable.
  c.readable.push_back(place.run_dir);
  c.writable.push_back(join_path(place.run_dir, "out"));
  for (const std::string& program : place.programs) c.executable.push_back(program);
  if (closed) c.executable.push_back("/opt");
  // The trust the worker is told of is readable inside too, wherever it lies.
  for (std::string& path : trust_paths()) c.readable.push_back(std::move(path));
  if (!spec.ssh_servers.empty()) {
    for (const std::string& key : ssh_key_files(spec.ssh_servers))
      if (is_file_not_folder(key)) c.readable.push_back(key);
    c.writable.push_back(place.known_hosts);
  }
  c.network = closed ? spec.network : true;
  // The worker starts each line, tool and server in a session of its own, and confines the
  // lines further itself.
  c.leads_sessions = true;
  c.never_unconfined = true;
  return c;
}

std::string no_sandbox_error() {
  return "this machine offers no sandbox for a job's worker (neither Landlock nor bubblewrap "
         "works here), and a job must not run where it could reach the node's home folder: "
         "install bubblewrap or allow user namespaces";
}

std::vector<std::string> bwrap_ssh_warnings(const std::string& sandbox,
                                            const std::vector<proto::SshServer>& servers) {
  std::vector<std::string> out;
  if (sandbox != "bwrap") return out;
  for (auto& [name, warning] : ssh_agent_sandbox_warnings(servers)) out.push_back(warning);
  return out;
}

}  // namespace velmora::node
