// The node's data folder ("node home"): where it is, the names of the entries several
// modules share, and the worker program the daemon starts. The daemon, the desktop window
// and the installer all find the folder through resolve_node_home, so they always agree.
#pragma once

#include <string>

#include "base/result.h"

namespace velmora::core {

// VELMORA_NODE_HOME when set and not empty (used as the folder itself); else ".velmora-node"
// below the user's home folder: HOME when set and not empty, else USERPROFILE when set and
// not empty, else the account's home folder from the password database; "." as last resort.
// An empty HOME counts as unset, so no program ends up with a relative ".velmora-node".
std::string resolve_node_home();

std::string config_path(const std::string& home);
std::string workspaces_dir(const std::string& home);
std::string runs_dir(const std::string& home);
std::string providers_path(const std::string& home);
std::string known_hosts_path(const std::string& home);

// Creates agents, workflows, runs and workspaces (owner-only), in that order, stopping at
// the first failure with "{path}: {error}".
Status ensure_home_dirs(const std::string& home);

// Creates an empty owner-only known_hosts unless an entry of that name exists already.
Status ensure_known_hosts_file(const std::string& home);

// VELMORA_WORKER when set and not empty (not checked); else velmora-worker beside the
// running program or in its parent folder when that is a regular file; else the bare name,
// left to the program search of the spawn.
std::string worker_program_path();

}  // namespace velmora::core
