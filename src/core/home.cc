/*
 * Places the node's files: the home folder from the environment or the user's home, the fixed
 * entry names below it, the owner-only folders and known_hosts file made there, and the worker
 * program's path. Every entry path is built with join, so the entries follow whatever folder
 * resolve_node_home returns.
 */
#include "core/home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/file_io.h"
#include "platform/program_identity.h"
#include "platform/user.h"

namespace velmora::core {
namespace {

constexpr const char* kWorkerName = "velmora-worker";

// An empty folder yields the bare, relative name, and a trailing slash is not doubled: "/" and
// "config.json" give "/config.json".
std::string join(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// An empty value counts as unset, so VELMORA_NODE_HOME="" falls back to the user's home.
const char* nonempty_raw_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string resolve_node_home() {
  if (const char* explicit_home = nonempty_raw_env("VELMORA_NODE_HOME")) return explicit_home;
  return join(platform::user_home(), ".velmora-node");
}

std::string config_path(const std::string& home) { return join(home, "config.json"); }
std::string workspaces_dir(const std::string& home) { return join(home, "workspaces"); }
std::string runs_dir(const std::string& home) { return join(home, "runs"); }
std::string providers_path(const std::string& home) { return join(home, "providers.json"); }
std::string known_hosts_path(const std::string& home) { return join(home, "known_hosts"); }

Status ensure_home_dirs(const std::string& home) {
  for (const char* name : {"agents", "workflows", "runs", "workspaces"}) {
    std::string folder = join(home, name);
    Status made = create_directories(folder, 0700);
    if (!made) return fail(folder + ": " + made.error());
  }
  return {};
}

Status ensure_known_hosts_file(const std::string& home) {
  std::string path = known_hosts_path(home);
  struct stat info {};
  // lstat is used, so an existing entry of any kind, a dangling link included, is left as it is
  // and never replaced.
  if (::lstat(path.c_str(), &info) == 0) return {};
  Status written = write_file_atomic(path, "", AtomicWriteOptions{.mode = 0600});
  if (!written) return fail(path + ": " + written.error());
  return {};
}

std::string worker_program_path() {
  if (const char* configured = nonempty_raw_env("VELMORA_WORKER")) return configured;
  Result<std::string> running = platform::current_program_path();
  if (running && !running->empty()) {
    const std::string& program = *running;
    std::string folder = parent_path(program);
    std::string beside = join(folder, kWorkerName);
    if (is_regular_file(beside)) return beside;
    std::string above = join(parent_path(folder), kWorkerName);
    if (!folder.empty() && folder != "/" && is_regular_file(above)) return above;
  }
  // When neither candidate is a regular file, or the running program's path is unknown, the bare
  // name is returned.
  return kWorkerName;
}

}  // namespace velmora::core
