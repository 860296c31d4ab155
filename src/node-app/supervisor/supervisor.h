// The background supervisor: keeps one `velmora-node run` alive for the node home,
// starting it again with a growing pause when it ends, until asked to stop (the stop
// file, or SIGTERM/SIGINT). The daemon's output reaches node.log through the supervisor,
// which also writes its own lines there and keeps the file bounded while the daemon runs.
// One supervisor per node home: it holds the home's supervisor lock for its whole life.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::app {

struct SupervisorOptions {
  std::string home;          // the node home
  std::string node_program;  // the daemon program
  // How often the stop file is looked at, while the daemon runs and during the pause.
  std::chrono::milliseconds poll_interval{400};
  // node.log is moved to node.log.1 once it is larger than this (at a line's end).
  std::uint64_t rotate_above = 5242880;
  // How long a stopped daemon gets to end its runs before its whole tree is killed.
  std::chrono::milliseconds stop_grace{4000};
  // Pauses: the first, the longest, and the run length after which the pause resets.
  std::chrono::seconds first_delay{2};
  std::chrono::seconds max_delay{60};
  std::chrono::milliseconds long_run{60000};
  // How often the settings file is looked at while the node is not connected yet.
  std::chrono::milliseconds enrolment_poll{5000};
};

// The node's data folder, found the same way by the daemon, the window and the installer.
std::string node_home();

// The options for this process: the node home, node_exe_path(), the defaults.
SupervisorOptions default_supervisor_options();

// The daemon program: VELMORA_NODE_PROGRAM when set and not empty (not checked); else
// velmora-node beside the running program when that is a regular file; else the bare
// name, found on PATH at start.
std::string node_exe_path();

// Runs the supervisor until it is asked to stop; the process exit code: 0, also when
// another supervisor already holds the home (one that was asked to stop is waited for, a
// while, and then followed); 1 when the home's supervisor lock cannot be
// taken for another reason (said in node.log and on standard error). While the node is
// not connected to a server the daemon is not started: the supervisor says so once and
// starts it when the settings show a connection.
int run_supervisor(const SupervisorOptions& options);
int run_supervisor();

}  // namespace velmora::app
