// What the window knows about the node, and the narrow set of node operations it uses.
// The page is drawn from a NodeView alone; everything that touches files, processes or the
// start-up registration goes through NodeControl, so the page and its jobs can be tested
// with a fake and the real operations can be swapped without touching the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/settings.h"

namespace velmora::app {

// The node's state as its newest log lines tell it.
enum class NodeStatus { kOnline, kConnecting, kProblem, kStarting };

// What the window reads of a running supervisor.
struct LiveState {
  std::uint32_t runner_pid = 0;
  std::uint32_t node_pid = 0;
  std::uint64_t started = 0;
  std::uint32_t restarts = 0;
};

// One reading of the node's files.
struct NodeView {
  std::optional<LiveState> live;  // present exactly while a supervisor runs
  NodeStatus status = NodeStatus::kStarting;
  std::string status_message;
  core::Settings settings;
  std::vector<std::string> lines;  // newest lines of node.log, oldest first
  std::chrono::steady_clock::time_point refreshed_at{};
};

class NodeControl {
 public:
  virtual ~NodeControl() = default;
  // Reads the node's files again into `view`; never fails (what cannot be read is absent).
  virtual void refresh(NodeView& view) = 0;
  virtual Status start_supervisor() = 0;
  virtual void stop_supervisor() = 0;
  virtual bool run_value_present() = 0;
  virtual Status set_run_value(bool on) = 0;
  virtual bool boot_task_exists() = 0;
  // The success message or the error text.
  virtual Result<std::string> set_boot_task(bool on) = 0;
  virtual void open_folder(const std::string& path) = 0;
  virtual std::string node_home() = 0;
  // The daemon program the window runs for `login`.
  virtual std::string node_program() = 0;
};

}  // namespace velmora::app
